// The node's option table and the soft-set interactions between options.
#include <common/args.h>
#include <init.h>

#include <lib/logcapture.h>
#include <node/init_test_util.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testlib::MakeNodeArgs;
using testlib::NodeArgs;

// Returns the parser's error, or an empty string when the command line is accepted.
std::string ParseError(const std::vector<std::string>& cmdline, bool can_listen_ipc = false)
{
    NodeArgs args;
    SetupServerArgs(args, can_listen_ipc);
    // The first entry stands for the program name, which the parser skips. The others point into
    // cmdline, which outlives the call.
    std::vector<const char*> argv{"veltrixd"};
    for (const auto& a : cmdline) argv.push_back(a.c_str());
    std::string error;
    return args.ParseParameters(static_cast<int>(argv.size()), argv.data(), error) ? "" : error;
}

TEST(NodeOptionTable, RegistersEveryNameOnce)
{
    NodeArgs args;
    SetupServerArgs(args);
    size_t registrations{0};
    std::set<std::string> names;
    std::set<std::string> hidden;
    for (const auto& [category, options] : args.m_options) {
        registrations += options.size();
        for (const auto& [name, option] : options) {
            // Options are grouped by category, so one name could be registered in two groups. A
            // single set across all groups catches that.
            EXPECT_TRUE(names.insert(name).second) << name;
            if (category == OptionsCategory::HIDDEN) hidden.insert(name);
        }
    }
    // 146 of the table, 3 help, 13 logging and 9 chain-selection options.
    // The no-wallet build's stand-in adds the hidden -signer.
    EXPECT_EQ(registrations, 172U);
    EXPECT_EQ(hidden.size(), 23U + 2U + 1U); // the table's hidden names, plus -h and -?, plus -signer
    for (const char* name : {"-checkpoints", "-limitancestorsize", "-splash", "-zmqpubrawtx", "-daemon", "-daemonwait",
                             "-signer"}) {
        EXPECT_TRUE(hidden.contains(name)) << name;
    }
    // The option exists just for programs that can listen on IPC, so the default table must lack
    // it and the second table must have it.
    EXPECT_FALSE(names.contains("-ipcbind"));

    NodeArgs ipc_args;
    SetupServerArgs(ipc_args, /*can_listen_ipc=*/true);
    EXPECT_TRUE(ipc_args.GetOptionFlags("-ipcbind").has_value());
}

TEST(NodeOptionTable, HelpShowsDebugOptionsOnlyOnRequestAndHiddenNamesNever)
{
    const std::string plain{MakeNodeArgs({})->GetHelpMessage()};
    const std::string debug{MakeNodeArgs({"-help-debug"})->GetHelpMessage()};
    // Option lines in the help start with two spaces. Searching with them finds the option's own
    // entry and not a mention inside another description.
    for (const char* name : {"-fastprune", "-dbbatchsize", "-peertimeout", "-blockmaxweight", "-mocktime", "-test="}) {
        EXPECT_EQ(plain.find(std::string{"  "} + name), std::string::npos) << name;
        EXPECT_NE(debug.find(std::string{"  "} + name), std::string::npos) << name;
    }
    for (const char* name : {"-checkpoints", "-limitdescendantsize", "-splash", "-zmqpubhashblock", "-daemon", "-lang",
                             "-dbcrashratio"}) {
        EXPECT_EQ(plain.find(std::string{"  "} + name), std::string::npos) << name;
        EXPECT_EQ(debug.find(std::string{"  "} + name), std::string::npos) << name;
    }
    EXPECT_NE(plain.find("  -maxconnections=<n>"), std::string::npos);
    EXPECT_NE(plain.find("Connection options:"), std::string::npos);

    // The cache default follows the machine's memory.
    const uint64_t memory{uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGE_SIZE))};
    // The border is 4 << 30 bytes, that is 4 GiB, and belongs to the larger default: a machine
    // with 8 GiB expects 1024, one with 2 GiB expects 450.
    const std::string dbcache_default{memory >= (uint64_t{4} << 30) ? "default: 1024)" : "default: 450)"};
    const size_t dbcache{plain.find("-dbcache=<n>")};
    // substr() throws when given npos, so a missing entry has to end the test here.
    ASSERT_NE(dbcache, std::string::npos);
    // The window of 200 characters ties the default to this option, as the same text elsewhere in
    // the help would prove nothing.
    EXPECT_NE(plain.substr(dbcache, 200).find(dbcache_default), std::string::npos);
}

TEST(NodeOptionTable, ParserRulesFollowTheFlags)
{
    struct Case {
        std::vector<std::string> cmdline;
        std::string error;
    };
    // A negated option counts as having a value, so -noproxy passes where a bare -proxy is
    // refused. The hidden names in the fourth row are accepted without an error.
    const Case cases[]{
        {{"-nodatadir"}, "Negating of -datadir is meaningless and therefore forbidden"},
        {{"-proxy"}, "Can not set -proxy with no value. Please specify value with -proxy=value."},
        {{"-noproxy"}, ""},
        {{"-splash", "-zmqpubrawtx=tcp://127.0.0.1:28332", "-daemon"}, ""},
        {{"-ipcbind=unix"}, "Invalid parameter -ipcbind"},
    };
    for (const auto& c : cases) {
        const std::string error{ParseError(c.cmdline)};
        // Searching for an empty string succeeds in any text, so the rows that expect no error
        // need an exact comparison.
        if (c.error.empty()) {
            EXPECT_EQ(error, "") << c.cmdline.front();
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.cmdline.front() << ": " << error;
        }
    }
    EXPECT_EQ(ParseError({"-ipcbind=unix"}, /*can_listen_ipc=*/true), "");
}

TEST(NodeOptionTable, ConfigurationSectionsAndMaskedValues)
{
    // Lines above the first section header apply to main; [test] applies to testnet.
    const std::string config{"splash=1\nzmqpubrawtx=tcp://127.0.0.1:28332\nport=1111\nrpcpassword=hunter2\n"
                             "rpcauth=alice:salt$hash\n[test]\nport=2222\n"};
    EXPECT_EQ(MakeNodeArgs({}, config)->GetArg("-port"), "1111");
    EXPECT_EQ(MakeNodeArgs({"-testnet"}, config)->GetArg("-port"), "2222");
    // On testnet a port outside the [test] section is ignored, not used as a fallback, so the
    // option stays unset.
    EXPECT_EQ(MakeNodeArgs({"-testnet"}, "port=1111\n")->GetArg("-port"), std::nullopt);

    testlib::LogCapture log;
    // The password is given both on the command line and in the configuration, so masking is
    // checked for both sources.
    MakeNodeArgs({"-rpcpassword=secret1"}, config)->LogArgs();
    const std::string lines{log.Take()};
    EXPECT_EQ(lines.find("hunter2"), std::string::npos);
    EXPECT_EQ(lines.find("secret1"), std::string::npos);
    EXPECT_EQ(lines.find("salt$hash"), std::string::npos);
    EXPECT_NE(lines.find("rpcpassword=****"), std::string::npos) << lines;
    EXPECT_NE(lines.find("rpcauth=****"), std::string::npos) << lines;
    SelectParams(ChainType::MAIN);
}

// The "parameter interaction:" lines of one run, without the prefix.
std::vector<std::string> InteractionLines(const std::string& log)
{
    static const std::string prefix{"parameter interaction: "};
    std::vector<std::string> out;
    std::istringstream stream{log};
    for (std::string line; std::getline(stream, line);) {
        // Whatever the logger puts before the prefix is cut off with it, so the expected lines do
        // not depend on the log format. Lines without the prefix are skipped.
        if (const size_t pos{line.find(prefix)}; pos != std::string::npos) out.push_back(line.substr(pos + prefix.size()));
    }
    return out;
}

// A soft set takes effect just when the option has no value yet, and a line is logged just when it
// took effect. The order of the rules therefore decides which one wins and which lines appear.
TEST(ParameterInteraction, SoftSetsAndLogsOnlyEffectiveChanges)
{
    const std::vector<std::string> no_listen{"-listen=0 -> setting -natpmp=0", "-listen=0 -> setting -discover=0",
                                             "-listen=0 -> setting -listenonion=0",
                                             "-listen=0 -> setting -i2pacceptincoming=0"};
    // Appends the four lines that follow once -listen=0 was soft-set and the options it governs
    // are still unset. The order counts, as the lists are compared element by element.
    auto with_no_listen = [&](std::vector<std::string> lines) {
        lines.insert(lines.end(), no_listen.begin(), no_listen.end());
        return lines;
    };
    struct Case {
        std::vector<std::string> cmdline;
        std::vector<std::string> lines;
        // Option -> expected value afterwards ("" for unset).
        std::vector<std::pair<std::string, std::string>> values;
    };
    // In the second row the -bind rule runs first and sets -listen=1, so the later -listen=0 from
    // -connect has no effect and no line. With "-listen=1 -proxy=..." the user's value stands, yet
    // -natpmp and -discover are still turned off by the proxy rule itself. "-proxy=0" counts as no
    // proxy. For -onlynet the rule looks for IPv4 or IPv6 among the values, so an unknown name
    // such as "bogus" also turns -dnsseed off.
    const Case cases[]{
        {{}, {}, {{"-listen", ""}, {"-dnsseed", ""}}},
        {{"-bind=127.0.0.1", "-connect=127.0.0.2"},
         {"-bind set -> setting -listen=1", "-connect or -maxconnections=0 set -> setting -dnsseed=0"},
         {{"-listen", "1"}, {"-dnsseed", "0"}}},
        {{"-whitebind=noban@127.0.0.1:8335"}, {"-whitebind set -> setting -listen=1"}, {{"-listen", "1"}}},
        // Rule 5's -natpmp and -discover soft sets fail silently after rule 4's.
        {{"-proxy=127.0.0.1:9050"},
         {"-proxy set -> setting -listen=0", "-proxy set -> setting -natpmp=0", "-proxy set -> setting -discover=0",
          "-listen=0 -> setting -listenonion=0", "-listen=0 -> setting -i2pacceptincoming=0"},
         {{"-listen", "0"}, {"-natpmp", "0"}, {"-discover", "0"}, {"-listenonion", "0"}}},
        {{"-proxy=0"}, {}, {{"-listen", ""}}},
        {{"-maxconnections=0"},
         with_no_listen({"-connect or -maxconnections=0 set -> setting -dnsseed=0",
                         "-connect or -maxconnections=0 set -> setting -listen=0"}),
         {{"-dnsseed", "0"}, {"-listen", "0"}}},
        {{"-noconnect"},
         with_no_listen({"-connect or -maxconnections=0 set -> setting -dnsseed=0",
                         "-connect or -maxconnections=0 set -> setting -listen=0"}),
         {{"-dnsseed", "0"}}},
        {{"-listen=1", "-proxy=127.0.0.1:9050"},
         {"-proxy set -> setting -natpmp=0", "-proxy set -> setting -discover=0"},
         {{"-listen", "1"}, {"-listenonion", ""}}},
        {{"-externalip=1.2.3.4"}, {"-externalip set -> setting -discover=0"}, {{"-discover", "0"}}},
        {{"-blocksonly"},
         {"-blocksonly=1 -> setting -whitelistrelay=0", "-blocksonly=1 -> setting -maxmempool=5"},
         {{"-maxmempool", "5"}, {"-whitelistrelay", "0"}}},
        {{"-blocksonly", "-maxmempool=100"},
         {"-blocksonly=1 -> setting -whitelistrelay=0"},
         {{"-maxmempool", "100"}}},
        {{"-whitelistforcerelay"}, {"-whitelistforcerelay=1 -> setting -whitelistrelay=1"}, {{"-whitelistrelay", "1"}}},
        {{"-onlynet=onion"}, {"-onlynet excludes IPv4 and IPv6 -> setting -dnsseed=0"}, {{"-dnsseed", "0"}}},
        {{"-onlynet=onion", "-onlynet=IPv4"}, {}, {{"-dnsseed", ""}}},
        {{"-onlynet=bogus"}, {"-onlynet excludes IPv4 and IPv6 -> setting -dnsseed=0"}, {}},
        // Values the rules would choose anyway, set by the user: nothing logged.
        {{"-listen=0", "-natpmp=0", "-discover=0", "-listenonion=0", "-i2pacceptincoming=0"}, {}, {{"-natpmp", "0"}}},
    };
    for (const auto& c : cases) {
        auto args{MakeNodeArgs(c.cmdline)};
        // Started after the arguments are built, so the captured text belongs to
        // InitParameterInteraction.
        testlib::LogCapture log;
        InitParameterInteraction(*args);
        const std::string name{c.cmdline.empty() ? "(none)" : c.cmdline.front()};
        EXPECT_EQ(InteractionLines(log.Take()), c.lines) << name;
        for (const auto& [option, value] : c.values) {
            // The empty default makes an option nobody set read as "", which is how the rows
            // express "unset".
            EXPECT_EQ(args->GetArg(option, ""), value) << name << " " << option;
        }
    }
}

} // namespace
