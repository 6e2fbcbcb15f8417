// The daemon's entry steps and init object. ParseArgs and the init object
// use the process-wide option manager and shutdown signal, so each case runs
// in a forked child.
#include <common/args.h>
#include <init.h>
#include <init/veltrixd.h>
#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/init.h>
#include <interfaces/mining.h>
#include <interfaces/wallet.h>
#include <node/context.h>
#include <util/fs.h>

#include <lib/child.h>
#include <lib/tempdir.h>
#include <node/init_test_util.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using testlib::Child;

struct ParseResult {
    bool ok;
    std::string errors;
};

// ParseArgs over a fresh copy of the process's options, as main runs it.
ParseResult ParseInChild(const std::vector<std::string>& cmdline)
{
    Child child{[&](int, int out) {
        node::NodeContext node;
        node.args = &g_args;
        testlib::UIMessages ui;
        std::vector<std::string> words{"veltrixd"};
        words.insert(words.end(), cmdline.begin(), cmdline.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        const bool ok{ParseArgs(node, static_cast<int>(argv.size()), argv.data())};
        std::string errors;
        for (const auto& e : ui.Errors()) errors += e + "\n";
        testlib::PutAll(out, errors);
        return ok ? 0 : 1;
    }};
    std::string errors{child.ReceiveAll()};
    return {child.Wait() == 0, errors};
}

TEST(DaemonEntryTests, ParseArgsRefusesLooseTokensAndBadConfiguration)
{
    testlib::TempDir dir;
    const std::string datadir{"-datadir=" + fs::PathToUtf8(dir.path())};
    {
        std::ofstream conf{dir.path() / "veltrix.conf"};
        conf << "regtest=1\n";
    }
    testlib::TempDir bad_dir;
    {
        std::ofstream conf{bad_dir.path() / "veltrix.conf"};
        conf << "[unclosed\n";
    }
    const std::string bad_datadir{"-datadir=" + fs::PathToUtf8(bad_dir.path())};
    const auto token_error{[](const std::string& token) {
        return "Command line contains unexpected token '" + token + "', see veltrixd -h for a list of options.\n";
    }};
    struct Case {
        std::vector<std::string> cmdline;
        bool ok;
        std::string errors;
    };
    const Case cases[]{
        {{datadir}, true, ""},
        // Hidden options parse; only their use is refused later.
        {{datadir, "-daemon", "-daemonwait"}, true, ""},
        {{datadir, "foo"}, false, token_error("foo")},
        // Linux has no "/" options.
        {{datadir, "/help"}, false, token_error("/help")},
        // Only the first loose token is named, wherever it stands.
        {{"bar", datadir, "baz"}, false, token_error("bar")},
        {{datadir, "-nosuchoption"}, false, "Error parsing command line arguments: Invalid parameter -nosuchoption\n"},
        // The configuration is read before -help is answered.
        {{bad_datadir, "-help"}, false, "Error reading configuration file: parse error on line 1: [unclosed\n"},
    };
    for (const auto& c : cases) {
        const ParseResult got{ParseInChild(c.cmdline)};
        const std::string label{c.cmdline.empty() ? "" : c.cmdline.back()};
        EXPECT_EQ(got.ok, c.ok) << label;
        EXPECT_EQ(got.errors, c.errors) << label;
    }
}

TEST(DaemonEntryTests, InfoTextForVersionAndHelp)
{
    const auto text{[](const std::vector<std::string>& cmdline, const char* exe) {
        return DaemonInfoText(*testlib::MakeNodeArgs(cmdline), exe);
    }};
    const std::string version_line{"Veltrix daemon version v31.0.1 veltrixd\n"};

    const std::string version{text({"-version"}, "veltrixd")};
    EXPECT_EQ(version.substr(0, version_line.size()), version_line);
    EXPECT_NE(version.find("Copyright (C)"), std::string::npos);
    EXPECT_EQ(version.find("Usage:"), std::string::npos);
    // -version wins over -help.
    EXPECT_EQ(text({"-help", "-version"}, "veltrixd"), version);

    const std::string help{text({"-help"}, "veltrixd")};
    const std::string preamble{
        version_line +
        "\nThe Veltrix daemon (veltrixd) is a headless program that connects to the Veltrix network to validate and "
        "relay transactions and blocks, as well as relaying addresses.\n\n"
        "It provides the backbone of the Veltrix network and its RPC, REST and ZMQ services can provide various "
        "transaction, block and address-related services.\n\n"
        "There is an optional wallet component which provides transaction services.\n\n"
        "It can be used in a headless environment or as part of a server setup.\n\n"
        "Usage: veltrixd [options]\n\n"};
    EXPECT_EQ(help.substr(0, preamble.size()), preamble);
    EXPECT_NE(help.find("  -datadir=<dir>"), std::string::npos);
    EXPECT_EQ(help.find("Copyright (C)"), std::string::npos);

    // Without a name the version line ends after the version.
    EXPECT_EQ(text({"-version"}, nullptr).substr(0, 32), "Veltrix daemon version v31.0.1\nC");
}

TEST(DaemonInitTests, BaseObjectMakesNothing)
{
    interfaces::Init base;
    EXPECT_EQ(base.exeName(), nullptr);
    EXPECT_EQ(base.ipc(), nullptr);
    EXPECT_FALSE(base.canListenIpc());
    EXPECT_EQ(base.makeChain(), nullptr);
    EXPECT_EQ(base.makeMining(), nullptr);
    EXPECT_EQ(base.makeEcho(), nullptr);
    try {
        (void)base.makeMiningOld2();
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Old mining interface (@2) not supported. Please update your client!");
    }
}

TEST(DaemonInitTests, DaemonObjectSetsUpTheContextAndNamesItself)
{
    Child child{[](int, int) {
        node::NodeContext node;
        int exit_status{0};
        auto init{interfaces::MakeNodeInit(node, 0, nullptr, exit_status)};
        if (!init || node.init_interface != init.get()) return 2;
        if (node.args != &g_args || !node.shutdown_signal || !node.shutdown_request) return 3;
        if (std::string{init->exeName()} != "veltrixd" || init->canListenIpc() || init->ipc()) return 4;
        auto chain{init->makeChain()};
        if (!chain || chain->context() != &node) return 5;
        if (init->makeWalletLoader(*chain)) return 6;
        auto echo{init->makeEcho()};
        const std::string text{"a\0b", 3};
        if (!echo || echo->echo(text) != text) return 7;
        try {
            (void)init->makeMiningOld2();
            return 8;
        } catch (const std::runtime_error& e) {
            if (std::string{e.what()} != "Old mining interface (@2) not supported. Please update your client!") {
                return 9;
            }
        }
        return 0;
    }};
    EXPECT_EQ(child.Wait(), 0);
}

} // namespace

namespace {

struct ProcessResult {
    int status;
    std::string out;
    std::string err;
};

// The built veltrixd with args, its output streams read to the end.
ProcessResult RunDaemon(const std::vector<std::string>& args)
{
    testlib::TempDir io;
    std::string command{VELTRIX_DAEMON_PATH};
    for (const auto& a : args) command += " '" + a + "'";
    command += " >" + fs::PathToUtf8(io.path() / "out") + " 2>" + fs::PathToUtf8(io.path() / "err") + " </dev/null";
    const int raw{std::system(command.c_str())};
    const auto read{[](const fs::path& p) {
        std::ifstream in{p};
        return std::string{std::istreambuf_iterator<char>{in}, {}};
    }};
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read(io.path() / "out"), read(io.path() / "err")};
}

TEST(DaemonProcessTests, InformationAndRefusalsLeaveTheDataDirectoryAlone)
{
    testlib::TempDir dir;
    const std::string datadir{"-datadir=" + fs::PathToUtf8(dir.path())};
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_prefix;
        std::string err;
        // Start-up went as far as the sanity checks, which probe the lock.
        bool started{false};
    };
    const Case cases[]{
        {{datadir, "-regtest", "-version"}, 0, "Veltrix daemon version v31.0.1 veltrixd\nCopyright (C)", ""},
        {{datadir, "-regtest", "-help"}, 0, "Veltrix daemon version v31.0.1 veltrixd\n\nThe Veltrix daemon", ""},
        {{datadir, "-regtest", "/version"},
         1,
         "",
         "Error: Command line contains unexpected token '/version', see veltrixd -h for a list of options.\n"},
        {{datadir, "-regtest", "-daemon"}, 1, "", "Error: -daemon is not supported on this operating system\n", true},
    };
    for (const auto& c : cases) {
        const ProcessResult got{RunDaemon(c.args)};
        EXPECT_EQ(got.status, c.status) << c.args.back();
        EXPECT_EQ(got.out.substr(0, c.out_prefix.size()), c.out_prefix) << c.args.back();
        EXPECT_EQ(got.err, c.err) << c.args.back();
        // No log, no PID file and (unless start-up began) no lock.
        EXPECT_FALSE(fs::exists(dir.path() / "regtest" / "debug.log")) << c.args.back();
        EXPECT_FALSE(fs::exists(dir.path() / "regtest" / "veltrixd.pid")) << c.args.back();
        if (!c.started) {
            EXPECT_FALSE(fs::exists(dir.path() / "regtest" / ".lock")) << c.args.back();
        }
    }
}

} // namespace
