/*
 * Checks how command-line options select a chain and which RPC port, data directory and config
 * section follow from that choice. ChainArgs parses an argument list into an ArgsManager of its
 * own, so the option tests leave global state alone. SelectBaseParams() changes process-wide
 * state, so it is called only inside death tests, whose child process reports back through its
 * exit code. BaseParams() may be used only after a selection.
 */
#include <chainparamsbase.h>

#include <common/args.h>
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace {

// An option manager with the network options, parsed from args.
struct ChainArgs {
    ArgsManager args;
    std::string error;
    // Stored for the caller to assert on, since gtest's ASSERT macros return from the enclosing
    // function and cannot be used in a constructor.
    bool ok;

    explicit ChainArgs(const std::vector<std::string>& argv)
    {
        // Options must be registered before parsing, or the parser would not know them.
        SetupChainParamsBaseOptions(args);
        // Takes the place of the program name, which the parser skips. Without it the first real
        // option would be lost.
        std::vector<const char*> ptrs{"veltrixd"};
        // Iterates by reference because the pointers borrow the strings' storage; a pointer into a
        // loop copy would dangle.
        for (const auto& a : argv) ptrs.push_back(a.c_str());
        ok = args.ParseParameters(static_cast<int>(ptrs.size()), ptrs.data(), error);
    }
};

// Being a string_view, it is compared with e.what() by content and not by address.
constexpr std::string_view kConflict{
    "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one."};

} // namespace

TEST(ChainParamsBaseTests, BaseParamsOfEveryNetwork)
{
    struct Case {
        ChainType chain;
        uint16_t port;
        // Empty for MAIN alone; each of the other chains has a name of its own, which keeps their
        // data apart.
        std::string dir;
    };
    const Case cases[] = {
        {ChainType::MAIN, 29347, ""},          {ChainType::TESTNET, 18332, "testnet3"},
        {ChainType::SIGNET, 38332, "signet"},  {ChainType::REGTEST, 18443, "regtest"},
        {ChainType::TESTNET4, 48332, "testnet4"},
    };
    for (const auto& c : cases) {
        const auto base{CreateBaseChainParams(c.chain)};
        EXPECT_EQ(base->GetRpcPort(), c.port) << ChainTypeToString(c.chain);
        EXPECT_EQ(base->GetDataDirName(), c.dir) << ChainTypeToString(c.chain);
    }
}

TEST(ChainParamsBaseDeathTest, MisuseStopsTheProcess)
{
    // Each death test runs in a fresh process, where nothing is selected yet.
    EXPECT_DEATH(BaseParams(), "globalChainBaseParams");
    // 5 lies outside the five chains, so no case matches it. The expected text is glibc's assert
    // wording.
    EXPECT_DEATH(CreateBaseChainParams(static_cast<ChainType>(5)), "Assertion `false' failed");
}

TEST(ChainParamsBaseDeathTest, SelectionReplacesTheBaseParams)
{
    // The statement has to end the child itself, as returning from it counts as a failure. Both
    // comparisons are folded into the exit code because an EXPECT in the child would not reach the
    // parent.
    EXPECT_EXIT(
        {
            SelectBaseParams(ChainType::SIGNET);
            const bool signet{BaseParams().GetRpcPort() == 38332};
            SelectBaseParams(ChainType::MAIN);
            std::exit(signet && BaseParams().GetRpcPort() == 29347 && BaseParams().GetDataDirName().empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// foo is set only inside sections, so it is invisible until a chain is selected, then reads r for
// REGTEST and s for SIGNET without reading the config again. Exit code 2 means the config did not
// parse, 1 a wrong value.
TEST(ChainParamsBaseDeathTest, SelectionChoosesTheConfigSection)
{
    EXPECT_EXIT(
        {
            g_args.AddArg("-foo", "", ArgsManager::ANY_VALUE, OptionsCategory::HIDDEN);
            std::istringstream conf{"[regtest]\nfoo=r\n[signet]\nfoo=s\n"};
            std::string error;
            if (!g_args.ReadConfigStream(conf, "test.conf", error)) std::exit(2);
            const bool unseen{!g_args.GetArg("-foo")};
            SelectBaseParams(ChainType::REGTEST);
            const bool regtest{g_args.GetArg("-foo") == "r"};
            SelectBaseParams(ChainType::SIGNET);
            std::exit(unseen && regtest && g_args.GetArg("-foo") == "s" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ChainParamsBaseTests, OptionsAreRegisteredWithTheirFlags)
{
    ArgsManager args;
    SetupChainParamsBaseOptions(args);
    struct Case {
        const char* name;
        uint32_t flags;
    };
    const Case cases[] = {
        {"-chain", ArgsManager::ANY_VALUE},
        {"-regtest", ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP},
        {"-testactivationheight", ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP},
        {"-testnet", ArgsManager::ANY_VALUE},
        {"-testnet4", ArgsManager::ANY_VALUE},
        {"-vbparams", ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP},
        {"-signet", ArgsManager::ANY_VALUE},
        {"-signetchallenge", ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION},
        {"-signetseednode", ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION},
    };
    // Whole flag words are compared, so an extra flag fails as well as a missing one, and so does
    // a nullopt result.
    for (const auto& c : cases) EXPECT_EQ(args.GetOptionFlags(c.name), std::optional<uint32_t>{c.flags}) << c.name;
}

TEST(ChainParamsBaseTests, ChainChoice)
{
    struct Case {
        std::vector<std::string> argv;
        // Either the network or the -chain text that names none.
        std::variant<ChainType, std::string> want;
    };
    // A negated flag is no choice: -regtest=0 with -chain=test gives TESTNET. The last -chain wins
    // when it is repeated, names are case-sensitive, and -nochain leaves the text "0", which names
    // no chain.
    const Case cases[] = {
        {{}, ChainType::MAIN},
        {{"-regtest"}, ChainType::REGTEST},
        {{"-signet"}, ChainType::SIGNET},
        {{"-testnet"}, ChainType::TESTNET},
        {{"-testnet4"}, ChainType::TESTNET4},
        {{"-testnet4=1"}, ChainType::TESTNET4},
        {{"-noregtest"}, ChainType::MAIN},
        {{"-regtest=0", "-chain=test"}, ChainType::TESTNET},
        {{"-chain=regtest"}, ChainType::REGTEST},
        {{"-chain=signet"}, ChainType::SIGNET},
        {{"-chain=main", "-chain=testnet4"}, ChainType::TESTNET4},
        {{"-chain=foo"}, std::string{"foo"}},
        {{"-chain=Main"}, std::string{"Main"}},
        {{"-nochain"}, std::string{"0"}},
    };
    for (const auto& c : cases) {
        ChainArgs a{c.argv};
        ASSERT_TRUE(a.ok) << a.error;
        const std::string label{c.argv.empty() ? "(none)" : c.argv.back()};
        // Variant equality needs the same alternative as well as the same value, so a chain and
        // its name never compare equal.
        EXPECT_EQ(a.args.GetChainArg(), c.want) << label;
        if (const auto* chain = std::get_if<ChainType>(&c.want)) {
            EXPECT_EQ(a.args.GetChainType(), *chain) << label;
            EXPECT_EQ(a.args.GetChainTypeString(), ChainTypeToString(*chain)) << label;
        } else {
            const std::string& text{std::get<std::string>(c.want)};
            // An unknown name comes back unchanged as text; only GetChainType(), which needs an
            // enumerator, throws for it.
            EXPECT_EQ(a.args.GetChainTypeString(), text) << label;
            try {
                (void)a.args.GetChainType();
                ADD_FAILURE() << "no exception for " << label;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string{e.what()}, "Unknown chain " + text + ".");
            }
        }
    }
}

// Giving two choices is an error even when they agree, as in -regtest with -chain=regtest.
// -nochain counts as a use of -chain here, so with -regtest it reports the conflict and not an
// unknown chain "0".
TEST(ChainParamsBaseTests, AtMostOneChainChoice)
{
    const std::vector<std::vector<std::string>> cases{
        {"-regtest", "-chain=regtest"},
        {"-testnet", "-testnet4"},
        {"-signet", "-regtest"},
        {"-testnet4", "-chain=main"},
        {"-nochain", "-regtest"},
        {"-regtest", "-signet", "-testnet", "-testnet4", "-chain=main"},
    };
    for (const auto& argv : cases) {
        ChainArgs a{argv};
        ASSERT_TRUE(a.ok) << a.error;
        // One getter per round, so that each must throw by itself; in a shared try block the first
        // exception would hide the other two.
        for (int i = 0; i < 3; ++i) {
            try {
                if (i == 0) (void)a.args.GetChainArg();
                if (i == 1) (void)a.args.GetChainType();
                if (i == 2) (void)a.args.GetChainTypeString();
                // Reads two entries, so every row above needs at least two arguments.
                ADD_FAILURE() << "no exception for " << argv[0] << " " << argv[1];
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), kConflict);
            }
        }
    }
}
