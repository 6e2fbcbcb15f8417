// Option checks with their derived settings, and the host and port checks.
#include <init.h>
#include <netbase.h>
#include <net_permissions.h>
#include <util/time.h>

#include <lib/tempdir.h>
#include <node/init_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <optional>
#include <string>
#include <vector>

namespace {

using testlib::MakeNodeArgs;
using testlib::UIMessages;

// Expected values of the settings globals after a row that passes. The flags are spelled out as a
// raw mask, so a row pins every bit and not only the one its option touches. Block filter types
// default to none, which lets most rows leave the last member out.
struct Derived {
    uint64_t service_flags;
    int max_connections;
    int connect_timeout_ms;
    int64_t peer_timeout;
    int bytes_per_sigop;
    size_t filter_types{0};
};

// Puts the process-wide settings that these tests read back to fixed values. The globals outlive a
// single call, so without this a row could pass on what an earlier row left behind. It has to run
// before each call of the checked function, and once more at the end of a test so that later tests
// start from the same state.
void ResetSettings()
{
    // The starting mask is 0x400 + 0x8 = 0x408. The default expectation of 0xC08 therefore needs
    // the checked function to add 0x800 itself, and -nov2transport with -peerbloomfilters gives
    // 0x408 + 0x4 = 0x40C.
    g_local_service_flags = ServiceFlags(NODE_NETWORK_LIMITED | NODE_WITNESS);
    g_enabled_block_filter_types.clear();
    // Zero differs from the usual result of 125, so a call that forgets to store the connection
    // limit is noticed in most rows.
    g_max_peer_connections = 0;
    g_available_fds = 0;
    g_kept_block_files = 0;
    g_peer_connect_timeout = 0;
    g_bytes_per_sigop = DEFAULT_BYTES_PER_SIGOP;
    nBytesPerSigOp = DEFAULT_BYTES_PER_SIGOP;
    g_connect_timeout_ms = DEFAULT_CONNECT_TIMEOUT;
    // Zero switches the mock clock off, so time runs normally again after a case that set it.
    SetMockTime(0);
}

// Runs the whole option check once per table row, then compares the verdict, the error, the
// warnings and the derived globals. Mismatches are reported with EXPECT, so one bad row does not
// hide the rows after it.
TEST(AppInitParameterInteraction, ChecksOptionsAndDerivesSettings)
{
    // One temporary data directory serves all rows; it must live until the loop ends because each
    // command line points to it.
    testlib::TempDir dir;
    const std::string datadir{"-datadir=" + dir.text()};
    // In order: 0xC08 = 0x800 + 0x400 + 0x8, 125 connections, a 5000 ms connect time-out, a peer
    // time-out of 60 and 20 bytes per sigop. Rows whose options must not alter any of these reuse
    // this value.
    const Derived defaults{0xC08, 125, 5000, 60, 20};
    struct Case {
        std::vector<std::string> cmdline;
        // Configuration text for the row. The same top-level port and rpcport lines are accepted
        // on the main chain but refused with -testnet, where they would have to stand in the
        // [test] section.
        std::string config;
        // Empty means the check must succeed. Otherwise it is the expected start of the error, so
        // a row may give just enough text to identify the message.
        std::string error;
        // Compared in full and in order, for failing rows too: an error row with no warnings
        // listed also demands that none were raised.
        std::vector<std::string> warnings;
        // Left empty in rows that expect an error, because the globals are not compared after a
        // refused start.
        std::optional<Derived> derived;
        int fd_answer{2048};
    };
    // Shared start of the out-of-range errors. Several of those rows use values that would look
    // harmless after wrapping to 32 bits: 4294967297 would become 1 and 4294967396 would become
    // 100. -maxsendbuffer=4294968 fits by itself, but times 1000 it is 4294968000, just above the
    // 32-bit unsigned maximum of 4294967295.
    const std::string range{"Invalid value for "};
    // Limits are tested on both sides where possible: a reserved weight of 2000 passes and 1999
    // fails, a maximum weight of 4000000 passes and 4000001 fails. A zero or negative -timeout is
    // no error but falls back to 5000, whereas -peertimeout=0 is refused. In the prune rows the
    // conflicting options are dropped one at a time, which shows the order in which they are
    // checked.
    const Case cases[]{
        {{}, "", "", {}, defaults},
        {{"-nov2transport", "-peerbloomfilters"}, "", "", {}, Derived{0x40C, 125, 5000, 60, 20}},
        // Block filters: none by default, every type for "" or 1, or by name.
        {{"-blockfilterindex"}, "", "", {}, Derived{0xC08, 125, 5000, 60, 20, 1}},
        {{"-blockfilterindex=1"}, "", "", {}, Derived{0xC08, 125, 5000, 60, 20, 1}},
        {{"-blockfilterindex=0"}, "", "", {}, Derived{0xC08, 125, 5000, 60, 20, 0}},
        {{"-blockfilterindex=basic"}, "", "", {}, Derived{0xC08, 125, 5000, 60, 20, 1}},
        {{"-blockfilterindex=basic", "-blockfilterindex=extended"}, "", "Unknown -blockfilterindex value extended.", {}, {}},
        {{"-peerblockfilters"}, "", "Cannot set -peerblockfilters without -blockfilterindex.", {}, {}},
        {{"-peerblockfilters", "-blockfilterindex=basic"}, "", "", {}, Derived{0xC48, 125, 5000, 60, 20, 1}},
        // Descriptors: 1024 usable, 9 reserved plus one per bound address (at least one).
        {{"-maxconnections=2000"},
         "",
         "",
         {"Reducing -maxconnections from 2000 to 1014, because of system limitations."},
         Derived{0xC08, 1014, 5000, 60, 20}},
        {{"-maxconnections=2000", "-bind=127.0.0.1", "-bind=127.0.0.2"},
         "",
         "",
         {"Reducing -maxconnections from 2000 to 1013, because of system limitations."},
         Derived{0xC08, 1013, 5000, 60, 20}},
        {{"-maxconnections=0"}, "", "", {}, Derived{0xC08, 0, 5000, 60, 20}},
        {{"-maxconnections=-1"}, "", "-maxconnections must be greater or equal than zero", {}, {}},
        {{}, "", "Not enough file descriptors available. 9 available, 10 required.", {}, {}, 9},
        {{"-maxconnections=20"}, "", "", {"Reducing -maxconnections from 20 to 5, because of system limitations."},
         Derived{0xC08, 5, 5000, 60, 20}, 15},
        // Time-outs.
        {{"-timeout=0"}, "", "", {}, Derived{0xC08, 125, 5000, 60, 20}},
        {{"-timeout=-7"}, "", "", {}, Derived{0xC08, 125, 5000, 60, 20}},
        {{"-timeout=1", "-peertimeout=1"}, "", "", {}, Derived{0xC08, 125, 1, 1, 20}},
        {{"-peertimeout=0"}, "", "peertimeout must be a positive integer.", {}, {}},
        {{"-bytespersigop=5"}, "", "", {}, Derived{0xC08, 125, 5000, 60, 5}},
        {{"-bytespersigop=-5"}, "", "", {}, Derived{0xC08, 125, 5000, 60, -5}},
        // Integers that do not fit the type they are stored in.
        {{"-timeout=4294967296"}, "", range + "-timeout: it must be an integer from -2147483648 to 2147483647.", {}, {}},
        {{"-maxconnections=4294967297"},
         "",
         range + "-maxconnections: it must be an integer from -2147483648 to 2147483647.",
         {},
         {}},
        {{"-peertimeout=99999999999999999999"}, "", range + "-peertimeout", {}, {}},
        {{"-bytespersigop=2147483648"}, "", range + "-bytespersigop", {}, {}},
        {{"-stopatheight=4294967396"}, "", range + "-stopatheight", {}, {}},
        {{"-maxsendbuffer=4294968"}, "", range + "-maxsendbuffer", {}, {}},
        {{"-mocktime=-1"}, "", range + "-mocktime: it must be an integer from 0 to 9223372036854775807.", {}, {}},
        // Block weights at and beyond their limits.
        {{"-blockreservedweight=2000", "-blockmaxweight=4000000"}, "", "", {}, defaults},
        {{"-blockreservedweight=1999"},
         "",
         "Specified -blockreservedweight (1999) is lower than minimum safety value of (2000)",
         {},
         {}},
        {{"-blockreservedweight=4000001"},
         "",
         "Specified -blockreservedweight (4000001) exceeds consensus maximum block weight (4000000)",
         {},
         {}},
        {{"-blockmaxweight=4000001"},
         "",
         "Specified -blockmaxweight (4000001) exceeds consensus maximum block weight (4000000)",
         {},
         {}},
        // The first prune incompatibility wins.
        {{"-prune=550", "-txindex", "-txospenderindex", "-reindex-chainstate"},
         "",
         "Prune mode is incompatible with -txindex.",
         {},
         {}},
        {{"-prune=550", "-txospenderindex", "-reindex-chainstate"},
         "",
         "Prune mode is incompatible with -txospenderindex.",
         {},
         {}},
        {{"-prune=550", "-reindex-chainstate"},
         "",
         "Prune mode is incompatible with -reindex-chainstate. Use full -reindex instead.",
         {},
         {}},
        {{"-prune=550"}, "", "", {}, defaults},
        // The chain-state and block storage readers run on throwaway records.
        {{"-prune=-1"}, "", "Prune cannot be configured with a negative value.", {}, {}},
        {{"-prune=549"}, "", "Prune configured below the minimum of 550 MiB.  Please use a higher number.", {}, {}},
        {{"-assumevalid=xyz"}, "", "Invalid assumevalid block hash specified (xyz)", {}, {}},
        {{"-minimumchainwork=0x10"}, "", "", {}, defaults},
        {{"-limitclustercount=65"}, "", "limitclustercount must be less than or equal to 64", {}, {}},
        {{"-limitclustercount=-1"}, "", range + "-limitclustercount: it must be an integer from 0 to 4294967295.", {}, {}},
        {{"-checkmempool=2147483648"}, "", range + "-checkmempool", {}, {}},
        {{"-dustrelayfee=x"}, "", "Invalid amount for -dustrelayfee=<amount>: 'x'", {}, {}},
        {{"-forcednsseed", "-nodnsseed"}, "", "Cannot set -forcednsseed to true when setting -dnsseed to false.", {}, {}},
        {{"-bind=127.0.0.1", "-listen=0"}, "", "Cannot set -bind or -whitebind together with -listen=0", {}, {}},
        {{"-listen=0"}, "", "Cannot set -listen=0 together with -listenonion=1", {}, {}},
        {{"-listen=0", "-listenonion=0"}, "", "", {}, defaults},
        {{"-blockmintxfee=abc"}, "", "Invalid amount for -blockmintxfee=<amount>: 'abc'", {}, {}},
        {{"-blocksdir=/nonexistent/veltrix"}, "", "Specified blocks directory \"/nonexistent/veltrix\" does not exist.",
         {}, {}},
        {{"-debug=nosuchcategory"}, "", "Unsupported logging category -debug=nosuchcategory.", {}, {}},
        // Test-only options.
        {{"-regtest", "-test=addrman"}, "", "", {}, defaults},
        {{"-test=addrman"}, "", "-test=<option> can only be used with regtest", {}, {}},
        {{"-regtest", "-test=nosuch", "-test=bip94"},
         "",
         "",
         {"Unrecognised option \"nosuch\" provided in -test=<option>."},
         defaults},
        // Configuration the selected network never reads.
        {{"-testnet"},
         "port=1\nrpcport=2\n",
         "Config setting for -port only applied on test network when in [test] section.\n"
         "Config setting for -rpcport only applied on test network when in [test] section.\n",
         {},
         {}},
        {{}, "port=1\nrpcport=2\n", "", {}, defaults},
        {{}, "[nosuch]\nport=3\n", "", {"veltrix.conf:1 Section [nosuch] is not recognized.\n"}, defaults},
        {{"-checkpoints", "-limitancestorsize=5"},
         "",
         "",
         {"Option '-checkpoints' is set but checkpoints were removed. This option has no effect.",
          "Option '-limitancestorsize' is given but ancestor size limits have been replaced with cluster size limits "
          "(see -limitclustersize). This option has no effect."},
         defaults},
    };
    for (const auto& c : cases) {
        // The table is const, so the row's options are copied before the data directory is added.
        std::vector<std::string> cmdline{c.cmdline};
        cmdline.push_back(datadir);
        auto args{MakeNodeArgs(cmdline, c.config)};
        // Must come directly before the checked call, so that the values compared below can only
        // stem from this row.
        ResetSettings();
        // Created anew for each row and before the call, so that the messages read below belong to
        // this row alone.
        UIMessages ui;
        // The callback ignores the requested count and returns the row's answer, which makes the
        // result independent of the descriptor limit of the machine running the test.
        const bool ok{AppInitParameterInteraction(*args, [&](int) { return c.fd_answer; })};
        // Label for failure output. Calling front() on an empty command line would be undefined,
        // so such rows are named by their configuration text.
        const std::string name{c.cmdline.empty() ? c.config : c.cmdline.front()};
        EXPECT_EQ(ok, c.error.empty()) << name;
        if (c.error.empty()) {
            EXPECT_EQ(ui.Error(), "") << name;
        } else {
            // Cuts the actual message to the expected length, which makes this a prefix match. A
            // message shorter than expected still fails, since substr then returns all of it.
            EXPECT_EQ(ui.Error().substr(0, c.error.size()), c.error) << name;
        }
        EXPECT_EQ(ui.Warnings(), c.warnings) << name;
        if (c.derived) {
            EXPECT_EQ(uint64_t(g_local_service_flags), c.derived->service_flags) << name;
            EXPECT_EQ(g_max_peer_connections, c.derived->max_connections) << name;
            EXPECT_EQ(g_connect_timeout_ms, c.derived->connect_timeout_ms) << name;
            EXPECT_EQ(g_peer_connect_timeout, c.derived->peer_timeout) << name;
            EXPECT_EQ(g_bytes_per_sigop, c.derived->bytes_per_sigop) << name;
            // The unsigned copy cannot hold a negative number, so it is clamped: -bytespersigop=-5
            // leaves -5 in the signed setting and 0 here, while 5 gives 5 in both.
            EXPECT_EQ(nBytesPerSigOp, static_cast<unsigned int>(std::max(c.derived->bytes_per_sigop, 0))) << name;
            EXPECT_EQ(g_enabled_block_filter_types.size(), c.derived->filter_types) << name;
            // Together with the size check, an expected count of 1 means the set holds exactly the
            // basic type.
            if (c.derived->filter_types) { EXPECT_TRUE(g_enabled_block_filter_types.contains(BlockFilterType::BASIC)); }
        }
    }
    ResetSettings();
    // The table has -regtest and -testnet rows, so the global chain parameters are put back to
    // main for tests that run later.
    SelectParams(ChainType::MAIN);
}

// Kept block file descriptors use only what the platform grants beyond the
// peers and the reserved descriptors.
TEST(AppInitParameterInteraction, KeptBlockFilesFitBesideTheDescriptorBudget)
{
    testlib::TempDir dir;
    struct Case {
        std::vector<std::string> cmdline;
        int fd_answer;
        int kept;
    };
    // The kept count is what the answer leaves after peers and reserved descriptors, at most 8.
    // With 2000 peers asked for, the budget stops at 1024, so 1024 leaves 0, 1029 leaves 5, and
    // 1100 leaves 76, cut to 8. With private broadcast the need is 10 + 10 + 64 = 84, so 86 leaves
    // 2.
    const Case cases[]{
        {{}, 2048, 8},
        {{"-maxconnections=20"}, 15, 0},
        {{"-maxconnections=2000"}, 1024, 0},
        {{"-maxconnections=2000"}, 1029, 5},
        {{"-maxconnections=2000"}, 1100, 8},
        {{"-maxconnections=10", "-privatebroadcast"}, 86, 2},
    };
    for (const auto& c : cases) {
        std::vector<std::string> cmdline{c.cmdline};
        cmdline.push_back("-datadir=" + dir.text());
        auto args{MakeNodeArgs(cmdline)};
        ResetSettings();
        UIMessages ui;
        // A refused start would make the kept count meaningless, hence ASSERT. The answer serves
        // as the label because it differs in every row.
        ASSERT_TRUE(AppInitParameterInteraction(*args, [&](int) { return c.fd_answer; })) << c.fd_answer;
        EXPECT_EQ(g_kept_block_files, c.kept) << c.fd_answer;
    }
    ResetSettings();
    SelectParams(ChainType::MAIN);
}

TEST(AppInitParameterInteraction, MocktimeSetsTheMockClockAndTheRequestCountsPrivateBroadcast)
{
    testlib::TempDir dir;
    auto args{MakeNodeArgs({"-datadir=" + dir.text(), "-mocktime=1700000000", "-privatebroadcast",
                            "-maxconnections=7", "-whitebind=127.0.0.1:8335"})};
    ResetSettings();
    UIMessages ui;
    // Starts at zero so that the check below also fails if the callback is never called.
    int requested{0};
    ASSERT_TRUE(AppInitParameterInteraction(*args, [&](int wanted) {
        requested = wanted;
        return 2048;
    }));
    EXPECT_EQ(GetMockTime(), std::chrono::seconds{1700000000});
    // Seven peers, ten reserved descriptors (nine plus one for the single bound address) and 64
    // more for -privatebroadcast, 81 in total.
    EXPECT_EQ(requested, 7 + 10 + 64);
    // The platform offered 2048, but no more than 1024 are counted as usable.
    EXPECT_EQ(g_available_fds, 1024);
    // Also clears the mock time, which would otherwise stay at 1700000000 for later tests.
    ResetSettings();
}

// Checks the port syntax option by option. Unlike the first test, the error must match in full,
// including the quoted value exactly as the user typed it.
TEST(HostPortOptions, RefusesMalformedPorts)
{
    struct Case {
        std::vector<std::string> cmdline;
        std::string error;
    };
    // Signs, spaces, 0 and 65536 are refused, but a leading zero is accepted. Prefixes and
    // suffixes depend on the option: "=onion" passes for -bind and "=tor" for -proxy, while
    // -rpcbind takes no suffix. A bare ::1 counts as an address without a port, but a trailing
    // colon with nothing behind it is an error. -port is reported ahead of -rpcport even when it
    // comes later on the command line. -externalip is not covered by this check, so its port 0
    // passes.
    const Case cases[]{
        {{"-port=0"}, "Invalid port specified in -port: '0'"},
        {{"-port=65536"}, "Invalid port specified in -port: '65536'"},
        {{"-port=+8333"}, "Invalid port specified in -port: '+8333'"},
        {{"-port= 8333"}, "Invalid port specified in -port: ' 8333'"},
        {{"-port=08333"}, ""},
        {{"-rpcport=abc"}, "Invalid port specified in -rpcport: 'abc'"},
        // Only the first bad value is reported.
        {{"-rpcport=abc", "-port=0", "-bind=127.0.0.1:0"}, "Invalid port specified in -port: '0'"},
        {{"-bind=127.0.0.1:8334=onion"}, ""},
        {{"-bind=127.0.0.1:0=onion"}, "Invalid port specified in -bind: '127.0.0.1:0=onion'"},
        {{"-rpcbind=127.0.0.1:8332=x"}, "Invalid port specified in -rpcbind: '127.0.0.1:8332=x'"},
        {{"-proxy=127.0.0.1:9050=tor"}, ""},
        {{"-proxy=127.0.0.1:0"}, "Invalid port specified in -proxy: '127.0.0.1:0'"},
        {{"-bind=::1"}, ""},
        {{"-bind=[::1]:0"}, "Invalid port specified in -bind: '[::1]:0'"},
        {{"-bind=127.0.0.1:"}, "Invalid port specified in -bind: '127.0.0.1:'"},
        {{"-whitebind=noban@127.0.0.1:8335"}, ""},
        {{"-whitebind=noban@127.0.0.1:x"}, "Invalid port specified in -whitebind: 'noban@127.0.0.1:x'"},
        {{"-torcontrol=127.0.0.1:65536"}, "Invalid port specified in -torcontrol: '127.0.0.1:65536'"},
        {{"-onion=127.0.0.1:9050", "-i2psam=127.0.0.1:7656", "-zmqpubrawtx=tcp://127.0.0.1:28332"}, ""},
        {{"-zmqpubhashblock=127.0.0.1:0"}, "Invalid port specified in -zmqpubhashblock: '127.0.0.1:0'"},
        {{"-externalip=127.0.0.1:0"}, ""},
    };
    for (const auto& c : cases) {
        auto args{MakeNodeArgs(c.cmdline)};
        UIMessages ui;
        // Each row has at least one option, so front() is valid here without the guard used in the
        // first test.
        EXPECT_EQ(CheckHostPortOptions(*args), c.error.empty()) << c.cmdline.front();
        EXPECT_EQ(ui.Error(), c.error) << c.cmdline.front();
    }
}

TEST(HostPortOptions, DuplicateBindingsAndBadPorts)
{
    // The first two differ only in port and the first and third only in address, so the checks
    // below show that a duplicate needs both to match.
    const CService a{LookupNumeric("127.0.0.1", 8333)};
    const CService a_other_port{LookupNumeric("127.0.0.1", 8334)};
    const CService b{LookupNumeric("::1", 8333)};
    NetWhitebindPermissions white;
    bilingual_str error;
    // The whitelisted binding has the same address and port as the first service above. ASSERT is
    // used because the later expectations depend on it being parsed.
    ASSERT_TRUE(NetWhitebindPermissions::TryParse("noban@127.0.0.1:8333", white, error));

    CConnman::Options options;
    // With no bindings at all there is nothing to collide.
    EXPECT_EQ(FindDuplicateBinding(options), std::nullopt);
    options.binds = {a_other_port, b};
    options.onion_binds = {LookupNumeric("127.0.0.1", 8335)};
    options.white_binds = {white};
    EXPECT_EQ(FindDuplicateBinding(options), std::nullopt);
    // Now the plain list repeats the whitelisted endpoint, so the search has to compare across
    // lists, and it returns the endpoint that occurs twice.
    options.binds.push_back(a);
    EXPECT_EQ(FindDuplicateBinding(options), a);
    // Replacing the list removes the first collision, so the next result can only come from the
    // plain and onion lists sharing port 8334.
    options.binds = {a_other_port};
    options.onion_binds = {b, a_other_port};
    EXPECT_EQ(FindDuplicateBinding(options), a_other_port);

    // Compares the untranslated text, so the result does not depend on the language in use.
    EXPECT_EQ(BadListenPortWarning("-bind", 22).original,
              "-bind request to listen on port 22. This port is considered \"bad\" and thus it is unlikely that any "
              "peer will connect to it. See doc/p2p-bad-ports.md for details and a full list.");
}

} // namespace
