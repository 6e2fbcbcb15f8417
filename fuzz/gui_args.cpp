// The GUI's first command-line check: any argument list is accepted or
// refused with its texts, and nothing that begins with "-" is ever accepted
// after a payment URI.
#include <common/args.h>
#include <qt/guiargs.h>

#include <strings.h>

#include <cassert>
#include <string>
#include <vector>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    ArgsManager args;
    args.AddArg("-min", "", ArgsManager::ANY_VALUE, OptionsCategory::UI);
    args.AddArg("-lang=<lang>", "", ArgsManager::ANY_VALUE, OptionsCategory::UI);
    args.AddArg("-splash", "", ArgsManager::ANY_VALUE, OptionsCategory::UI);
    args.AddArg("-regtest", "", ArgsManager::ANY_VALUE, OptionsCategory::CHAIN_SELECTION);
    args.AddArg("-rpcpassword=<pw>", "", ArgsManager::ANY_VALUE | ArgsManager::MASKED_VALUE, OptionsCategory::RPC_SERVER);

    std::vector<std::string> words{"veltrix-qt"};
    while (!in.empty() && words.size() < 16) words.push_back(in.String(64));
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());

    const GuiArgsCheck check{CheckGuiArguments(args, static_cast<int>(argv.size()), argv.data())};
    if (check.ok) {
        // Accepted: every word is an option until the first payment URI, and
        // nothing after it is an option. A NUL cuts a word where argv would.
        bool uri{false};
        for (size_t i{1}; i < argv.size(); ++i) {
            if (strncasecmp(argv[i], "vtr:", 4) == 0) uri = true;
            assert(uri || argv[i][0] == '-');
            assert(!uri || argv[i][0] != '-');
        }
    } else {
        assert(!check.init_error.empty() && !check.box_text.empty());
    }
    return 0;
}
