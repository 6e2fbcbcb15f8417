// The start-up sequence, its failures and the shutdown that follows them,
// run the way main runs them. The shutdown signal, the option manager and
// the servers are process-wide, so each run is a forked child on its own
// regtest data directory, without peers and (unless asked) without RPC.
#include <common/args.h>
#include <init.h>
#include <init/veltrixd.h>
#include <interfaces/chain.h>
#include <interfaces/init.h>
#include <logging.h>
#include <node/chainstate.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>

#include <lib/child.h>
#include <lib/ports.h>
#include <lib/logcapture.h>
#include <lib/tempdir.h>
#include <node/init_test_util.h>

#include <boost/signals2/connection.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testlib::Child;

// A file that is missing or can't be opened gives an empty string, not an error: the stream
// iterator of a failed stream starts at its end. The debug.log check in the start-up test relies
// on this.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in{path};
    return {std::istreambuf_iterator<char>{in}, {}};
}

// Searches on from one character past the last hit, so overlapping matches count too: "aa" is
// found in "aaa" at 0 and 1, giving 2.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n{0};
    for (size_t pos{text.find(what)}; pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

using testlib::ClaimPort;

// Status is what the child's function returned: 9 when ParseArgs refused the command line,
// otherwise the node's exit code, which is 1 after a failed AppInit. Errors holds the collected UI
// messages, one per line.
struct NodeRun {
    int status;
    std::string errors;
};

// main's steps in a child: the init object, ParseArgs, AppInit, then (after
// a successful start) an immediate shutdown request, Interrupt and Shutdown.
NodeRun RunNode(const fs::path& datadir, const std::vector<std::string>& extra)
{
    Child child{[&](int, int out) {
        node::NodeContext node;
        int unused{0};
        auto init{interfaces::MakeNodeInit(node, 0, nullptr, unused)};
        // Has to exist before ParseArgs and AppInit run, so that the messages they raise are
        // collected.
        testlib::UIMessages ui;
        std::vector<std::string> words{"veltrixd", "-regtest", "-datadir=" + fs::PathToUtf8(datadir),
                                       "-printtoconsole=0", "-connect=0", "-natpmp=0", "-server=0"};
        // The case's own arguments go last so that they override the defaults above: the rpcauth
        // case turns "-server=0" back on with its "-server=1".
        words.insert(words.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        // The pointers refer to the strings' own buffers, so words must not grow or change from
        // here on.
        for (auto& w : words) argv.push_back(w.data());
        // Leaves without Interrupt, Shutdown or any error text. No case in the table expects 9, so
        // a command line refused here can't pass for a failure of AppInit.
        if (!ParseArgs(node, static_cast<int>(argv.size()), argv.data())) return 9;
        if (!AppInit(node)) {
            // A failed start still falls through to Interrupt and Shutdown below; how they cope
            // with a half-built node is what the failing cases examine.
            node.exit_code.exchange(1);
        } else {
            // Let the initial load finish, so that the mempool counts as loaded.
            while (!node.mempool->GetLoadTried()) std::this_thread::yield();
            // Raised before the wait, so the wait finds the signal already set and returns.
            node.shutdown_request();
            (void)node.shutdown_signal->wait();
        }
        Interrupt(node);
        Shutdown(node);
        // Collected after Shutdown, so that errors reported during the shutdown are part of the
        // text as well.
        std::string errors;
        for (const auto& e : ui.Errors()) errors += e + "\n";
        testlib::PutAll(out, errors);
        return node.exit_code.load();
    }};
    // Read to the end before waiting for the exit: if the parent waited first, a child with much
    // to write could block on its output and neither side would go on.
    std::string errors{child.ReceiveAll()};
    return {child.Wait(), errors};
}

// Each row starts a node in a fresh directory and checks the exit code, the error text and which
// files remain. The failing rows stop at different depths of the start, and none of them may leave
// a mempool.dat, although only the last row turns its saving off.
TEST(StartupFailureTests, ShutdownSkipsWhatWasNeverBuilt)
{
    // Stands for the pid file of another process. A run that fails before writing its own must
    // leave both the file and its content as they were.
    const std::string foreign_pid{"4242\n"};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Written before the run, as another process would have.
        bool foreign_pid_file;
        int status;
        // Empty means the text is not compared, not that no error is expected: the index case
        // fails with status 1 and leaves its message open.
        std::string errors;
        bool pid_file_after;
        bool mempool_file_after;
    };
    const std::string rpc_port{"-rpcport=" + std::to_string(ClaimPort())};
    const Case cases[]{
        {"bad upload target", {"-maxuploadtarget=abc"}, true, 1, "Unable to parse -maxuploadtarget: 'abc'\n", true, false},
        {"bad rpcauth",
         {"-server=1", rpc_port, "-rpcauth=nocolon"},
         false,
         1,
         "Unable to start HTTP server. See debug log for details.\n",
         false,
         false},
        {"refused -daemon", {"-daemon"}, false, 1, "-daemon is not supported on this operating system\n", false, false},
        {"index that cannot open", {"-txindex=1"}, false, 1, "", false, false},
        {"clean run", {}, false, 0, "", false, true},
        {"clean run without mempool file", {"-persistmempool=0"}, false, 0, "", false, false},
    };
    for (const auto& c : cases) {
        // Made anew for each row, so a pid file, log or mempool.dat of an earlier run can't
        // satisfy or spoil a later check.
        testlib::TempDir dir;
        const fs::path net_dir{dir.path() / "regtest"};
        fs::create_directories(net_dir);
        if (c.foreign_pid_file) std::ofstream{net_dir / "veltrixd.pid"} << foreign_pid;
        // A file where the index wants its database directory.
        if (std::string{c.name} == "index that cannot open") {
            fs::create_directories(net_dir / "indexes");
            std::ofstream{net_dir / "indexes" / "txindex"} << "x";
        }

        const NodeRun run{RunNode(dir.path(), c.args)};
        EXPECT_EQ(run.status, c.status) << c.name;
        if (!c.errors.empty()) {
            EXPECT_EQ(run.errors, c.errors) << c.name;
        }
        EXPECT_EQ(fs::exists(net_dir / "veltrixd.pid"), c.pid_file_after) << c.name;
        if (c.foreign_pid_file) {
            EXPECT_EQ(ReadFile(net_dir / "veltrixd.pid"), foreign_pid) << c.name;
        }
        EXPECT_EQ(fs::exists(net_dir / "mempool.dat"), c.mempool_file_after) << c.name;

        // Once the log file is open, it shows one complete shutdown.
        const std::string log{ReadFile(net_dir / "debug.log")};
        if (!log.empty()) {
            EXPECT_EQ(Count(log, "Shutdown in progress..."), 1U) << c.name;
            EXPECT_EQ(Count(log, "Shutdown done"), 1U) << c.name;
        }
    }
}

// A chain client whose stop holds the first Shutdown until a second one,
// started meanwhile, has returned.
class BlockingClient : public interfaces::ChainClient
{
public:
    // Can be fulfilled once only; a second stop of the same client would throw std::future_error
    // from set_value.
    std::promise<void> entered;
    std::shared_future<void> release;
    explicit BlockingClient(std::shared_future<void> r) : release{std::move(r)} {}
    void registerRpcs() override {}
    bool verify() override { return true; }
    bool load() override { return true; }
    void start(CScheduler&) override {}
    void stop() override
    {
        // Announced before blocking. The other way round, the test would wait for entered while
        // this waits for release, and neither would end.
        entered.set_value();
        release.wait();
    }
    void setMockTime(int64_t) override {}
    void schedulerMockForward(std::chrono::seconds) override {}
    const CScheduler* scheduler() const override { return nullptr; }
};

// The expected "2 2" comes from three calls: the first logs one start and one end, the second
// arrives while the first is held and logs nothing, and the third, after both are over, logs one
// more pair.
TEST(ShutdownTests, TwoCallersRunItOnce)
{
    Child child{[](int, int out) {
        testlib::LogCapture log;
        node::NodeContext node;
        node.args = &g_args;
        std::promise<void> second_done;
        auto client{std::make_unique<BlockingClient>(second_done.get_future().share())};
        // The future is taken before the client is moved into the list, since the pointer is null
        // afterwards.
        auto entered{client->entered.get_future()};
        node.chain_client_list.push_back(std::move(client));

        std::thread first{[&] { Shutdown(node); }};
        // From here the first Shutdown is known to be inside the client's stop, so the next call
        // surely overlaps it. That call must return at once: if it waited for the first,
        // second_done would never be set and the test would hang instead of failing.
        entered.wait();
        Shutdown(node);
        second_done.set_value();
        first.join();
        // Free again after a completed run.
        Shutdown(node);
        const std::string lines{log.Take()};
        testlib::PutAll(out, std::to_string(Count(lines, "Shutdown in progress...")) + " " +
                                 std::to_string(Count(lines, "Shutdown done")));
        return 0;
    }};
    EXPECT_EQ(child.ReceiveAll(), "2 2");
    EXPECT_EQ(child.Wait(), 0);
}

TEST(ShutdownTests, RemovedPidFileLeavesAWarning)
{
    testlib::TempDir dir;
    Child child{[&](int, int out) {
        testlib::LogCapture log;
        auto args{testlib::MakeNodeArgs({"-regtest", "-datadir=" + fs::PathToUtf8(dir.path())})};
        fs::create_directories(args->GetDataDirNet());
        // The file must really have been created, so that its removal on the next line is what
        // RemovePidFile stumbles over.
        if (!CreatePidFile(*args)) return 2;
        fs::remove(GetPidFile(*args));
        RemovePidFile(*args);
        testlib::PutAll(out, log.Take());
        return 0;
    }};
    const std::string lines{child.ReceiveAll()};
    EXPECT_NE(lines.find("Unable to remove PID file (" + fs::PathToUtf8(dir.path() / "regtest" / "veltrixd.pid") +
                         "): File does not exist"),
              std::string::npos)
        << lines;
    EXPECT_EQ(child.Wait(), 0);
}

// Each command can only finish when the other runs at the same time (they
// meet through two named pipes), so a run one after the other never ends.
TEST(InterruptTests, ShutdownNotifyCommandsRunTogetherAndAreAwaited)
{
    testlib::TempDir dir;
    const std::string a{fs::PathToUtf8(dir.path() / "a")}, b{fs::PathToUtf8(dir.path() / "b")};
    ASSERT_EQ(mkfifo(a.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(b.c_str(), 0600), 0);
    // Opening a named pipe blocks until its other end is opened. So the first command waits at
    // pipe a for the second to read, then the second writes to b, which the first reads. The &&
    // chain creates each .done file only after that command's exchanges succeeded.
    const std::string first{"echo x > " + a + " && cat " + b + " > /dev/null && touch " + a + ".done"};
    const std::string second{"cat " + a + " > /dev/null && echo y > " + b + " && touch " + b + ".done"};
    Child child{[&](int, int) {
        auto args{testlib::MakeNodeArgs({"-regtest", "-shutdownnotify=" + first, "-shutdownnotify=" + second})};
        node::NodeContext node;
        // The node only borrows the arguments; args is declared before node and so is destroyed
        // after it.
        node.args = args.get();
        Interrupt(node);
        // Checked directly after Interrupt returns, with no waiting here: a missing .done file
        // means that Interrupt did not await its commands.
        return fs::exists(a + ".done") && fs::exists(b + ".done") ? 0 : 2;
    }};
    EXPECT_EQ(child.Wait(), 0);
    // A failed run leaves a command blocked on a pipe, holding our output
    // open; meeting it lets it end.
    for (const std::string& fifo : {a, b}) close(open(fifo.c_str(), O_RDWR | O_NONBLOCK));
}

TEST(InitialTipWaitTests, ShutdownEndsTheWait)
{
    // Through the context's request (which wakes the waiters), and straight on
    // the signal, as the SIGINT and SIGTERM handlers raise it.
    for (const bool through_request : {true, false}) {
        Child child{[&](int, int) {
            node::NodeContext node;
            // Has to come first, because the shutdown request handed to the notifications and the
            // global signal used below are both needed ready. The warnings follow before the
            // notifications, which take a reference to them.
            InitContext(node);
            node.warnings = std::make_unique<node::Warnings>();
            node.notifications = std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_code,
                                                                             *node.warnings);
            // Nothing orders the waiter against the shutdown below, so the signal may be raised
            // before the wait begins or during it. Both must end the wait; otherwise join never
            // returns.
            std::thread waiter{[&] { WaitForInitialTip(node); }};
            if (through_request) {
                (void)node.shutdown_request();
            } else {
                (void)(*g_shutdown)();
            }
            waiter.join();
            return ShutdownRequested(node) ? 0 : 2;
        }};
        EXPECT_EQ(child.Wait(), 0) << through_request;
    }
}

// The rebuild offer after a failed chain-state load, with a question handler
// that answers as told and may raise the shutdown signal meanwhile (Ctrl-C
// while the question is shown).
TEST(RebuildRetryTests, OfferResetAndRetry)
{
    using node::ChainstateLoadStatus;
    struct Case {
        const char* name;
        ChainstateLoadStatus first;
        bool reindex_already;
        bool shutdown_before;
        bool test_option;
        // What the question handler returns. It has no effect in rows that expect no question:
        // "test option" says false here and still expects one reload.
        bool answer;
        bool ctrl_c_during_question;
        // Expected:
        int questions;
        int reloads;
        // No value stands for a declined offer; otherwise it is the status of the first load, of
        // the retry, or INTERRUPTED.
        std::optional<ChainstateLoadStatus> result;
        bool shutdown_after;
    };
    constexpr auto S{ChainstateLoadStatus::SUCCESS};
    constexpr auto F{ChainstateLoadStatus::FAILURE};
    constexpr auto FF{ChainstateLoadStatus::FAILURE_FATAL};
    constexpr auto I{ChainstateLoadStatus::INTERRUPTED};
    // In "ctrl-c during question" the handler answers yes but also raises the signal, and the
    // signal wins: one question, no reload, INTERRUPTED. In "failure after ctrl-c" the signal was
    // up beforehand, so no question is asked and the failure comes back unchanged.
    const Case cases[]{
        {"success", S, false, false, false, true, false, 0, 0, S, false},
        {"fatal", FF, false, false, false, true, false, 0, 0, FF, false},
        {"failure while reindexing", F, true, false, false, true, false, 0, 0, F, false},
        {"failure after ctrl-c", F, false, true, false, true, false, 0, 0, F, true},
        {"declined", F, false, false, false, false, false, 1, 0, std::nullopt, false},
        {"accepted", F, false, false, false, true, false, 1, 1, S, false},
        {"test option", F, false, false, true, false, false, 0, 1, S, false},
        {"ctrl-c during question", F, false, false, false, true, true, 1, 0, I, true},
    };
    for (const auto& c : cases) {
        // One signal per row, so a raised one doesn't carry over. It is declared before node,
        // which keeps a pointer to it.
        util::SignalInterrupt signal;
        node::NodeContext node;
        node.shutdown_signal = &signal;
        std::vector<std::string> cmdline{"-regtest"};
        if (c.test_option) cmdline.push_back("-test=reindex_after_failure_noninteractive_yes");
        auto args{testlib::MakeNodeArgs(cmdline)};
        if (c.shutdown_before) {
            ASSERT_TRUE(signal());
        }

        int questions{0};
        std::string noninteractive;
        // The interface is global and the handler refers to this iteration's locals. The scoped
        // connection removes it at the end of the row; left connected, it would be called in later
        // rows with dangling references.
        boost::signals2::scoped_connection conn{g_ui_interface.ThreadSafeQuestion_connect(
            [&](const bilingual_str&, const std::string& text, unsigned int) {
                ++questions;
                noninteractive = text;
                if (c.ctrl_c_during_question) {
                    EXPECT_TRUE(signal());
                }
                return c.answer;
            })};
        int reloads{0};
        bool reindex{c.reindex_already};
        // No database is loaded: the first result is made up from the row, and the callback stands
        // for the second load, which succeeds whenever it is reached.
        const auto result{RebuildAfterFailedLoad(node, *args, {c.first, Untranslated("Error opening coins database")},
                                                 reindex, [&]() -> node::ChainstateLoadResult {
                                                     ++reloads;
                                                     return {S, {}};
                                                 })};
        EXPECT_EQ(questions, c.questions) << c.name;
        EXPECT_EQ(reloads, c.reloads) << c.name;
        EXPECT_EQ(result.has_value(), c.result.has_value()) << c.name;
        if (result && c.result) {
            EXPECT_EQ(std::get<0>(*result), *c.result) << c.name;
        }
        EXPECT_EQ(bool{signal}, c.shutdown_after) << c.name;
        // The flag is passed by reference and must have been turned on for the retry, as a reload
        // without it would meet the same broken state again.
        if (c.reloads) {
            EXPECT_TRUE(reindex) << c.name;
        }
        if (questions) {
            EXPECT_EQ(noninteractive,
                      "Error opening coins database.\nPlease restart with -reindex or -reindex-chainstate to recover.")
                << c.name;
        }
    }
}

} // namespace
