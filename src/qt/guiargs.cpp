/*
 * Validates the command line in two passes, first through ArgsManager and then word by word, and
 * stops at the first problem with its messages filled in.
 */
#include <qt/guiargs.h>

#include <common/args.h>
#include <tinyformat.h>

#include <strings.h>

GuiArgsCheck CheckGuiArguments(ArgsManager& args, int argc, const char* const argv[])
{
    GuiArgsCheck check;
    std::string error;
    if (!args.ParseParameters(argc, argv, error)) {
        check.ok = false;
        check.init_error = tinyformat::format("Error parsing command line arguments: %s", error);
        check.box_text = check.init_error + ".";
        return check;
    }
    bool payment_uri{false};
    for (int i{1}; i < argc; ++i) {
        const char* arg{argv[i]};
        bool unexpected{arg[0] != '-'};
        // "-x vtr:abc" passes this loop, while "vtr:abc -x" is refused because payment_uri stays
        // set for the words that follow. An empty argument does not begin with "-" either, so it
        // counts as an unexpected token.
        if (strncasecmp(arg, "vtr:", 4) == 0) {
            unexpected = false;
            payment_uri = true;
        }
        if (payment_uri && arg[0] == '-') {
            check.ok = false;
            check.init_error = tinyformat::format("Options ('%s') cannot follow a BIP-21 payment URI", arg);
            check.box_text = check.init_error;
            return check;
        }
        if (unexpected) {
            check.ok = false;
            check.init_error = tinyformat::format(
                "Command line contains unexpected token '%s', see veltrix-qt -h for a list of options.", arg);
            check.box_text = check.init_error;
            return check;
        }
    }
    return check;
}
