/*
 * Compares the help text of ArgsManager with complete expected strings, so that order, headings,
 * indentation and line wrapping are all pinned. A small set of options is registered in mixed
 * order, a command line is parsed, and the message is then requested, since parsing decides
 * whether debugging options are listed. The remaining tests cover the headings of the categories
 * and which arguments count as a request for help.
 */
#include <common/args.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

// Puts a program name in front because ParseParameters, like main, treats the first entry as the
// program and not as an option. The failure text is reported here, and callers stop on the
// returned false.
bool Parse(ArgsManager& args, std::initializer_list<const char*> list)
{
    std::vector<const char*> argv{"prog"};
    argv.insert(argv.end(), list);
    std::string error;
    const bool ok{args.ParseParameters(static_cast<int>(argv.size()), argv.data(), error)};
    EXPECT_TRUE(ok) << error;
    return ok;
}

// Registered out of order and across categories on purpose.
void RegisterSmallRegistry(ArgsManager& args)
{
    // Registered first but printed last: commands form their own section after the options.
    args.AddCommand("getinfo", "Show information.");
    args.AddArg("-zeta", "Last by name.", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.AddArg("-datadir=<dir>",
                "Data directory for block files, chain state, wallets, settings and logs; a relative path is "
                "resolved against the working directory and its trailing separator is dropped.",
                ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    // The text after the newline is 72 characters long up to the word characters, so it fills a
    // line exactly and tests the limit.
    args.AddArg("-multi",
                "First line.\nAfter an explicit break the line is not indented and holds 72 characters then wraps.",
                ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.AddArg("-conf=<file>", "Specify configuration file.", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    SetupHelpOptions(args);
    // DEBUG_HELP keeps an option out of the help text unless -help-debug is on; it can still be
    // registered like the others.
    args.AddArg("-debugconn", "Connection debugging.", ArgsManager::DEBUG_HELP, OptionsCategory::CONNECTION);
    args.AddArg("-connect=<ip>", "Connect only to the specified node.", ArgsManager::ANY_VALUE,
                OptionsCategory::CONNECTION);
    // This one lacks DEBUG_HELP while its category is a debugging one, so without -help-debug the
    // option is printed but the category heading is not.
    args.AddArg("-walletplain", "Listed without its heading.", ArgsManager::ANY_VALUE,
                OptionsCategory::WALLET_DEBUGGING);
    args.AddArg("-walletdbg", "Wallet debugging.", ArgsManager::DEBUG_HELP, OptionsCategory::WALLET_DEBUGGING);
    args.AddArg("-help-debug", "Print help message with debugging options and exit", ArgsManager::ANY_VALUE,
                OptionsCategory::DEBUGGING);
    args.AddArg("-debugonly", "Only with -help-debug.", ArgsManager::DEBUG_HELP, OptionsCategory::DEBUGGING);
    // Hidden arguments appear in neither expected text, with or without -help-debug.
    args.AddHiddenArgs({"-secret"});
}

// Options are sorted by name within a category. Help text is indented by 7 and wraps at 72
// characters, not counting the indent: the first line of -datadir is exactly 72 long. A line after
// an explicit break loses the indent but gets no extra width, and the next wrapped line is
// indented again.
constexpr const char* GENERAL_PART{
    "Options:\n"
    "\n"
    "  -conf=<file>\n"
    "       Specify configuration file.\n"
    "\n"
    "  -datadir=<dir>\n"
    "       Data directory for block files, chain state, wallets, settings and logs;\n"
    "       a relative path is resolved against the working directory and its\n"
    "       trailing separator is dropped.\n"
    "\n"
    "  -help\n"
    "       Print this help message and exit (also -h or -?)\n"
    "\n"
    "  -multi\n"
    "       First line.\n"
    "After an explicit break the line is not indented and holds 72 characters\n"
    "       then wraps.\n"
    "\n"
    "  -zeta\n"
    "       Last by name.\n"
    "\n"};

constexpr const char* COMMANDS_PART{
    "Commands:\n"
    "\n"
    "  getinfo\n"
    "       Show information.\n"
    "\n"};

TEST(ArgsHelpTests, GoldenWithoutDebugOptions)
{
    // With its heading left out, -walletplain directly follows the connection options and looks
    // like one of them.
    const std::string expected{std::string{GENERAL_PART} +
                               "Connection options:\n"
                               "\n"
                               "  -connect=<ip>\n"
                               "       Connect only to the specified node.\n"
                               "\n"
                               "  -walletplain\n"
                               "       Listed without its heading.\n"
                               "\n"
                               "Debugging/Testing options:\n"
                               "\n"
                               "  -help-debug\n"
                               "       Print help message with debugging options and exit\n"
                               "\n" +
                               COMMANDS_PART};
    // Switching -help-debug off explicitly, in either form, must give the same text as not passing
    // it. Each round needs a fresh ArgsManager so that no parsed value carries over.
    for (const auto& argv : {std::initializer_list<const char*>{}, {"-help-debug=0"}, {"-nohelp-debug"}}) {
        ArgsManager args;
        RegisterSmallRegistry(args);
        ASSERT_TRUE(Parse(args, argv));
        EXPECT_EQ(args.GetHelpMessage(), expected);
    }
}

TEST(ArgsHelpTests, GoldenWithDebugOptions)
{
    // Compared with the shorter text, this one gains -debugconn, -walletdbg, -debugonly and the
    // wallet debugging heading. The new entries are sorted in among the old ones rather than
    // appended.
    const std::string expected{std::string{GENERAL_PART} +
                               "Connection options:\n"
                               "\n"
                               "  -connect=<ip>\n"
                               "       Connect only to the specified node.\n"
                               "\n"
                               "  -debugconn\n"
                               "       Connection debugging.\n"
                               "\n"
                               "Wallet debugging/testing options:\n"
                               "\n"
                               "  -walletdbg\n"
                               "       Wallet debugging.\n"
                               "\n"
                               "  -walletplain\n"
                               "       Listed without its heading.\n"
                               "\n"
                               "Debugging/Testing options:\n"
                               "\n"
                               "  -debugonly\n"
                               "       Only with -help-debug.\n"
                               "\n"
                               "  -help-debug\n"
                               "       Print help message with debugging options and exit\n"
                               "\n" +
                               COMMANDS_PART};
    ArgsManager args;
    RegisterSmallRegistry(args);
    ASSERT_TRUE(Parse(args, {"-help-debug"}));
    EXPECT_EQ(args.GetHelpMessage(), expected);
}

TEST(ArgsHelpTests, EveryCategoryHeading)
{
    // The order of this table is the expected order of the output, so a new category must be added
    // at its place in the enumeration, not at the end.
    constexpr std::pair<OptionsCategory, const char*> headings[] = {
        {OptionsCategory::GENERAL, "Options:"},
        {OptionsCategory::CONNECTION, "Connection options:"},
        {OptionsCategory::WALLET, "Wallet options:"},
        {OptionsCategory::WALLET_DEBUGGING, "Wallet debugging/testing options:"},
        {OptionsCategory::ZEROMQ, "ZeroMQ notification options:"},
        {OptionsCategory::DEBUGGING, "Debugging/Testing options:"},
        {OptionsCategory::CHAIN_SELECTION, "Chain selection options:"},
        {OptionsCategory::NODE_RELAY, "Node relay options:"},
        {OptionsCategory::BLOCK_CREATION, "Block creation options:"},
        {OptionsCategory::RPC_SERVER, "RPC server options:"},
        {OptionsCategory::UI, "UI Options:"},
        {OptionsCategory::COMMANDS, "Commands:"},
        {OptionsCategory::REGISTER_COMMANDS, "Register Commands:"},
        {OptionsCategory::CLI_COMMANDS, "CLI Commands:"},
        {OptionsCategory::IPC, "IPC interprocess connection options:"},
    };
    ArgsManager args;
    std::string expected;
    // Registered in reverse; listed in category order.
    for (auto it = std::rbegin(headings); it != std::rend(headings); ++it) {
        // Naming the option after the numeric value of its category keeps names unique and shows
        // at once which section an entry came from.
        const std::string name{"-o" + std::to_string(static_cast<int>(it->first))};
        args.AddArg(name, "x", ArgsManager::ANY_VALUE, it->first);
    }
    // Registered so that the parser accepts it, but hidden so that it adds no entry to the
    // expected text. It must be on because the wallet debugging heading is withheld otherwise.
    args.AddArg("-help-debug", "y", ArgsManager::ANY_VALUE, OptionsCategory::HIDDEN);
    for (const auto& [cat, heading] : headings) {
        expected += std::string{heading} + "\n\n  -o" + std::to_string(static_cast<int>(cat)) + "\n       x\n\n";
    }
    ASSERT_TRUE(Parse(args, {"-help-debug"}));
    EXPECT_EQ(args.GetHelpMessage(), expected);
}

TEST(ArgsHelpTests, HelpRequested)
{
    struct Case {
        std::initializer_list<const char*> argv;
        bool requested;
    };
    // What counts is that a help option was given, not its value: -nohelp and -help-debug=0 both
    // ask for help. GetHelpMessage, by contrast, does look at the value of -help-debug. A double
    // dash works like a single one, and an unrelated option such as -zeta does not count.
    const Case cases[] = {
        {{}, false},
        {{"-h"}, true},
        {{"-?"}, true},
        {{"-help"}, true},
        {{"--help"}, true},
        {{"-nohelp"}, true},
        {{"-help-debug=0"}, true},
        {{"-zeta"}, false},
    };
    for (const auto& c : cases) {
        ArgsManager args;
        RegisterSmallRegistry(args);
        ASSERT_TRUE(Parse(args, c.argv));
        // The argument list is printed on failure, since the cases share this one check.
        EXPECT_EQ(HelpRequested(args), c.requested) << testing::PrintToString(std::vector<const char*>(c.argv));
    }
}

} // namespace
