/*
 * Checks how command-line options become chain parameters, and that the list of network message
 * types is complete, ordered and free of duplicates. The option tests parse an argument list into
 * a private option manager, pass it to one of the option readers, and compare either the resulting
 * options struct or the text of the exception thrown. Several then run the same kind of arguments
 * through CreateChainParams, to show that the values reach the finished parameters. Tests that
 * change the process-wide selection do so in a child process, so the selection in the parent stays
 * unset.
 */
#include <chainparams.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <consensus/params.h>
#include <lib/logcapture.h>
#include <protocol.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// An option manager that knows the network options and the two others the
// regtest reader looks at, parsed from argv.
class NetArgs
{
public:
    // Parses once, on construction. The options must be registered before ParseParameters runs,
    // because an unregistered name is a parse error.
    explicit NetArgs(const std::vector<std::string>& argv)
    {
        SetupChainParamsBaseOptions(args);
        args.AddArg("-fastprune", "", ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING);
        args.AddArg("-test=<option>", "", ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING);
        // ParseParameters takes arguments in the form main() gets them, so slot 0 holds a program
        // name and the options start at slot 1.
        std::vector<const char*> ptrs{"veltrixd"};
        // These pointers borrow the strings' own buffers. That holds because argv outlives the
        // constructor body and is not changed while they are in use.
        for (const auto& a : argv) ptrs.push_back(a.c_str());
        std::string error;
        if (!args.ParseParameters(static_cast<int>(ptrs.size()), ptrs.data(), error)) {
            // Googletest's fatal assertions cannot be used in a constructor, so this records a
            // failure and lets construction finish.
            ADD_FAILURE() << "parse failed: " << error;
        }
    }

    // Separate for each instance, so options given in one test do not leak into the next through
    // g_args.
    ArgsManager args;
};

// The message of the std::runtime_error that f throws, or nothing.
template <typename F>
std::optional<std::string> ErrorOf(F&& f)
{
    // Only std::runtime_error is turned into text. An exception of another type passes through and
    // fails the calling test, rather than being taken for an option error.
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return std::nullopt;
}

// For arguments expected to be valid: an exception from the reader is not caught here and fails
// the test.
CChainParams::RegTestOptions RegTestOf(const std::vector<std::string>& argv)
{
    NetArgs a{argv};
    CChainParams::RegTestOptions opts;
    ReadRegTestArgs(a.args, opts);
    return opts;
}

// For arguments expected to be rejected. Whatever the reader stored in opts before throwing is
// dropped, and an empty result means nothing was thrown.
std::optional<std::string> RegTestError(const std::vector<std::string>& argv)
{
    NetArgs a{argv};
    CChainParams::RegTestOptions opts;
    return ErrorOf([&] { ReadRegTestArgs(a.args, opts); });
}

CChainParams::SigNetOptions SigNetOf(const std::vector<std::string>& argv)
{
    NetArgs a{argv};
    CChainParams::SigNetOptions opts;
    ReadSigNetArgs(a.args, opts);
    return opts;
}

} // namespace

TEST(NetOptsTests, TestActivationHeightErrors)
{
    const std::string suffix{" for -testactivationheight=name@height."};
    struct Case {
        const char* value;
        std::string error;
    };
    // The order of checks is format, then height, then name. The split is at the first "@":
    // "a@b@5" gives the name "a" and the height text "b@5", which is no number, so the height is
    // blamed. A split at the last "@" would give height 5 and blame the name instead. 2147483647
    // is refused although it fits in an int32_t; the next test accepts 2147483646.
    const Case cases[] = {
        {"segwit@2147483647", "Invalid height value (segwit@2147483647)" + suffix},
        {"segwit@-1", "Invalid height value (segwit@-1)" + suffix},
        {"segwit@+5", "Invalid height value (segwit@+5)" + suffix},
        {"segwit@ 5", "Invalid height value (segwit@ 5)" + suffix},
        {"segwit@", "Invalid height value (segwit@)" + suffix},
        {"segwit@99999999999", "Invalid height value (segwit@99999999999)" + suffix},
        // The height is checked before the name.
        {"foo@bar", "Invalid height value (foo@bar)" + suffix},
        {"a@b@5", "Invalid height value (a@b@5)" + suffix},
        {"foo@5", "Invalid name (foo@5)" + suffix},
        {"SEGWIT@5", "Invalid name (SEGWIT@5)" + suffix},
        {"bip65@5", "Invalid name (bip65@5)" + suffix},
        {"segwit", "Invalid format (segwit)" + suffix},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RegTestError({std::string{"-testactivationheight="} + c.value}), c.error) << c.value;
    }
    // Given without a value: the empty text, which has no "@".
    EXPECT_EQ(RegTestError({"-testactivationheight"}), "Invalid format ()" + suffix);
}

TEST(NetOptsTests, TestActivationHeightSetsBuriedHeights)
{
    // Six options but five distinct names, as csv comes twice, which is why the map ends with five
    // entries.
    const auto opts{RegTestOf({"-testactivationheight=segwit@0", "-testactivationheight=bip34@7",
                               "-testactivationheight=dersig@8", "-testactivationheight=cltv@9",
                               "-testactivationheight=csv@10", "-testactivationheight=csv@2147483646"})};
    EXPECT_EQ(opts.buried_heights.size(), 5u);
    EXPECT_EQ(opts.buried_heights.at(Consensus::SEGWIT), 0);
    EXPECT_EQ(opts.buried_heights.at(Consensus::BIP34), 7);
    EXPECT_EQ(opts.buried_heights.at(Consensus::DERSIG), 8);
    EXPECT_EQ(opts.buried_heights.at(Consensus::CLTV), 9);
    // A later value for the same name wins.
    EXPECT_EQ(opts.buried_heights.at(Consensus::CSV), 2147483646);

    // The same option taken all the way: the buried heights must replace the regtest defaults in
    // the consensus parameters.
    NetArgs a{{"-testactivationheight=segwit@0", "-testactivationheight=csv@12"}};
    const auto params{CreateChainParams(a.args, ChainType::REGTEST)};
    EXPECT_EQ(params->GetConsensus().nSegwitHeight, 0);
    EXPECT_EQ(params->GetConsensus().nCsvHeight, 12);
}

TEST(NetOptsTests, VbParamsErrors)
{
    const std::string malformed{
        "Version bits parameters malformed, expecting deployment:start:end[:min_activation_height]"};
    struct Case {
        const char* value;
        std::string error;
    };
    // The number of fields is checked first and must be three or four, then the numbers from left
    // to right, then the name. "x:y:z" has three fields, so it gets past the first check and stops
    // at "y", before "z" or "x" is judged. A trailing colon, as in "testdummy:0:1:", counts as a
    // fourth, empty field, so it is a bad height and not a malformed value.
    const Case cases[] = {
        {"testdummy:0", malformed},
        {"a:b:c:d:e", malformed},
        {"", malformed},
        {"testdummy::5", "Invalid nStartTime ()"},
        {"testdummy:+1:5", "Invalid nStartTime (+1)"},
        {"testdummy:0:x", "Invalid nTimeout (x)"},
        {"testdummy:0:99999999999999999999", "Invalid nTimeout (99999999999999999999)"},
        {"testdummy:0:1:+3", "Invalid min_activation_height (+3)"},
        {"testdummy:0:1:2147483648", "Invalid min_activation_height (2147483648)"},
        {"testdummy:0:1:", "Invalid min_activation_height ()"},
        // Numbers are checked before the name.
        {"x:y:z", "Invalid nStartTime (y)"},
        {"csv:0:1", "Invalid deployment (csv)"},
        {"Taproot:0:1", "Invalid deployment (Taproot)"},
    };
    for (const auto& c : cases) EXPECT_EQ(RegTestError({std::string{"-vbparams="} + c.value}), c.error) << c.value;
}

TEST(NetOptsTests, VbParamsOverrideDeploymentsAndLog)
{
    // Must exist before the options are read, since the log lines are written during reading.
    testlib::LogCapture capture;
    // Taproot is given twice. The later value replaces the whole entry (1, 2, -7), while the log
    // still shows the earlier one (-1, 5, 3), because each value is logged as it is applied.
    const auto opts{RegTestOf({"-vbparams=testdummy:0:9999999999", "-vbparams=taproot:-1:5:3",
                               "-vbparams=taproot:1:2:-7"})};
    ASSERT_EQ(opts.deployment_overrides.size(), 2u);
    const auto& dummy{opts.deployment_overrides.at(Consensus::TESTDUMMY)};
    EXPECT_EQ(dummy.start, 0);
    EXPECT_EQ(dummy.timeout, 9999999999);
    // The fourth field was left out, so the height falls back to 0.
    EXPECT_EQ(dummy.min_activation_height, 0);
    const auto& taproot{opts.deployment_overrides.at(Consensus::TAPROOT)};
    EXPECT_EQ(taproot.start, 1);
    EXPECT_EQ(taproot.timeout, 2);
    EXPECT_EQ(taproot.min_activation_height, -7);
    const std::string log{capture.Take()};
    EXPECT_THAT(log, testing::HasSubstr("Setting version bits activation parameters for testdummy to start=0, "
                                        "timeout=9999999999, min_activation_height=0"));
    EXPECT_THAT(log, testing::HasSubstr("Setting version bits activation parameters for taproot to start=-1, "
                                        "timeout=5, min_activation_height=3"));

    NetArgs a{{"-vbparams=testdummy:10:20:30"}};
    const auto params{CreateChainParams(a.args, ChainType::REGTEST)};
    const auto& dep{params->GetConsensus().deployments[Consensus::TESTDUMMY]};
    EXPECT_EQ(dep.nStartTime, 10);
    EXPECT_EQ(dep.nTimeout, 20);
    EXPECT_EQ(dep.min_activation_height, 30);
}

TEST(NetOptsTests, FastPruneAndBip94)
{
    EXPECT_FALSE(RegTestOf({}).fast_prune);
    EXPECT_TRUE(RegTestOf({"-fastprune"}).fast_prune);
    // The negated form comes later on the command line and overrides the earlier setting.
    EXPECT_FALSE(RegTestOf({"-fastprune", "-nofastprune"}).fast_prune);
    EXPECT_FALSE(RegTestOf({}).enforce_bip94);
    // The option may be repeated, and bip94 is found even though another value comes before it.
    EXPECT_TRUE(RegTestOf({"-test=addrman", "-test=bip94"}).enforce_bip94);

    NetArgs fast{{"-fastprune", "-test=bip94"}};
    const auto params{CreateChainParams(fast.args, ChainType::REGTEST)};
    EXPECT_EQ(params->GetPruneStartHeight(), 100u);
    EXPECT_TRUE(params->GetConsensus().fEnforceBip94);
    NetArgs plain{{}};
    EXPECT_EQ(CreateChainParams(plain.args, ChainType::REGTEST)->GetPruneStartHeight(), 1000u);
}

TEST(NetOptsTests, SigNetOptions)
{
    const auto none{SigNetOf({})};
    EXPECT_FALSE(none.challenge);
    EXPECT_FALSE(none.seeds);

    EXPECT_EQ(SigNetOf({"-signetchallenge=51"}).challenge, std::vector<uint8_t>{0x51});
    // Whitespace between whole bytes is accepted. Splitting a byte, as in "5 1", is an error, as
    // the next test shows.
    EXPECT_EQ(SigNetOf({"-signetchallenge=51 ab"}).challenge, (std::vector<uint8_t>{0x51, 0xab}));
    // Present but empty: an empty challenge, not the default one.
    EXPECT_EQ(SigNetOf({"-signetchallenge="}).challenge, std::vector<uint8_t>{});

    const auto seeded{SigNetOf({"-signetseednode=b.example:1234", "-signetseednode=a.example"})};
    // Seeds keep their command-line order; "b" before "a" would expose any sorting.
    EXPECT_EQ(seeded.seeds, (std::vector<std::string>{"b.example:1234", "a.example"}));

    NetArgs a{{"-signetseednode=b.example:1234", "-signetseednode=a.example", "-signetchallenge=51"}};
    const auto params{CreateChainParams(a.args, ChainType::SIGNET)};
    // The given seeds come first and one further entry follows them. The wildcard accepts any text
    // there but still fixes the length at three.
    EXPECT_THAT(params->GetDnsSeeds(), testing::ElementsAre("b.example:1234", "a.example", testing::_));
    EXPECT_EQ(params->GetConsensus().signet_challenge, std::vector<uint8_t>{0x51});
}

TEST(NetOptsTests, SigNetChallengeErrors)
{
    struct Case {
        std::vector<std::string> argv;
        std::string error;
    };
    // "515" fails because an odd number of digits leaves half a byte.
    const Case cases[] = {
        {{"-signetchallenge=51", "-signetchallenge=52"}, "-signetchallenge cannot be multiple values."},
        {{"-signetchallenge=zz"}, "-signetchallenge must be hex, not 'zz'."},
        {{"-signetchallenge=515"}, "-signetchallenge must be hex, not '515'."},
        {{"-signetchallenge=5 1"}, "-signetchallenge must be hex, not '5 1'."},
    };
    for (const auto& c : cases) {
        NetArgs a{c.argv};
        CChainParams::SigNetOptions opts;
        EXPECT_EQ(ErrorOf([&] { ReadSigNetArgs(a.args, opts); }), c.error) << c.argv.back();
        // The error also ends the building of the network.
        EXPECT_EQ(ErrorOf([&] { (void)CreateChainParams(a.args, ChainType::SIGNET); }), c.error);
    }
}

TEST(NetOptsTests, CreateChainParamsGivesTheAskedNetwork)
{
    NetArgs a{{}};
    for (const auto chain : {ChainType::MAIN, ChainType::TESTNET, ChainType::SIGNET, ChainType::REGTEST,
                             ChainType::TESTNET4}) {
        EXPECT_EQ(CreateChainParams(a.args, chain)->GetNetworkType(), chain) << ChainTypeToString(chain);
    }
    // Test-network options do not touch the fixed networks.
    NetArgs bad{{"-vbparams=bad", "-signetchallenge=zz"}};
    // Both values would throw if the regtest or signet reader saw them, so getting a network back
    // shows that neither reader ran.
    EXPECT_EQ(CreateChainParams(bad.args, ChainType::MAIN)->GetNetworkType(), ChainType::MAIN);
    EXPECT_EQ(CreateChainParams(bad.args, ChainType::TESTNET4)->GetNetworkType(), ChainType::TESTNET4);
}

TEST(NetOptsDeathTest, MisuseStopsTheProcess)
{
    NetArgs a{{}};
    // Relies on no earlier test having called SelectParams in this process, since a selection
    // would let Params() return normally.
    EXPECT_DEATH(Params(), "globalChainParams");
    EXPECT_DEATH((void)CreateChainParams(a.args, static_cast<ChainType>(7)), "Assertion `false' failed");
}

// The selections are process-wide, so these run in a child process each.
TEST(NetOptsDeathTest, SelectParamsSelectsBoth)
{
    // Failed expectations inside the child would not reach the parent, so both results are folded
    // into the exit code, with 0 for success. The second selection also shows that selecting again
    // replaces both sets of parameters.
    EXPECT_EXIT(
        {
            SelectParams(ChainType::REGTEST);
            const bool regtest{Params().GetNetworkType() == ChainType::REGTEST && BaseParams().GetRpcPort() == 18443};
            SelectParams(ChainType::TESTNET4);
            const bool testnet4{Params().GetNetworkType() == ChainType::TESTNET4 &&
                                BaseParams().GetDataDirName() == "testnet4"};
            std::exit(regtest && testnet4 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(NetOptsDeathTest, FailedSelectionKeepsThePreviousChainParams)
{
    // The bad option is set only after the first selection, so there is a valid one to keep.
    // ErrorOf must catch the exception inside the child for the state to be inspected afterwards.
    // Port 18443 is the regtest one, which shows that the base parameters had already switched
    // when the chain parameters failed.
    EXPECT_EXIT(
        {
            SelectParams(ChainType::MAIN);
            g_args.ForceSetArg("-vbparams", "nosuch:0:1");
            const auto error{ErrorOf([] { SelectParams(ChainType::REGTEST); })};
            // The base parameters have moved on; the chain parameters have not.
            const bool ok{error == "Invalid deployment (nosuch)" && BaseParams().GetRpcPort() == 18443 &&
                          Params().GetNetworkType() == ChainType::MAIN};
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(NetMsgTypeTests, ListOfMessageTypes)
{
    const std::vector<std::string> expected{
        "version",    "verack",      "addr",       "addrv2",       "sendaddrv2", "inv",          "getdata",
        "merkleblock", "getblocks",  "getheaders", "tx",           "headers",    "block",        "getaddr",
        "mempool",    "ping",        "pong",       "notfound",     "filterload", "filteradd",    "filterclear",
        "sendheaders", "feefilter",  "sendcmpct",  "cmpctblock",   "getblocktxn", "blocktxn",    "getcfilters",
        "cfilter",    "getcfheaders", "cfheaders", "getcfcheckpt", "cfcheckpt",  "wtxidrelay",   "sendtxrcncl",
    };
    // Fatal on purpose: the std::equal call below takes no end for the second range and would read
    // past it if the list were shorter.
    ASSERT_EQ(ALL_NET_MESSAGE_TYPES.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), ALL_NET_MESSAGE_TYPES.begin()));
    // Compares addresses: both names must refer to one object, not to two equal copies.
    EXPECT_EQ(&NET_MESSAGE_TYPES, &ALL_NET_MESSAGE_TYPES);
    // A set drops repeats, so equal sizes prove that no type is listed twice.
    const std::set<std::string> distinct(ALL_NET_MESSAGE_TYPES.begin(), ALL_NET_MESSAGE_TYPES.end());
    EXPECT_EQ(distinct.size(), ALL_NET_MESSAGE_TYPES.size());
    // The message header's type field holds at most 12 characters.
    for (const auto& type : ALL_NET_MESSAGE_TYPES) EXPECT_LE(type.size(), 12u) << type;
    // EXPECT_STREQ compares the characters, where EXPECT_EQ on C strings would compare pointers.
    EXPECT_STREQ(NetMsgType::SENDTXRCNCL, "sendtxrcncl");
    EXPECT_STREQ(NetMsgType::CMPCTBLOCK, "cmpctblock");
}
