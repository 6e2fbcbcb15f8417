// The shutdown signal is once per process, so every case that engages it
// runs in a forked child and reports through its exit status and a pipe.
#include <common/args.h>
#include <init.h>
#include <interfaces/chain.h>
#include <interfaces/mining.h>
#include <logging.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>

#include <lib/child.h>
#include <lib/tempdir.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using testlib::Child;
using testlib::Get;
using testlib::Put;

// A file that cannot be opened gives an empty string, since a failed stream is at its end from the
// start. A missing log therefore fails the checks that look for a line in it.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in{path};
    return {std::istreambuf_iterator<char>{in}, {}};
}

// Runs each signal once and twice, each time in a fresh child. The child's exit codes 2 to 5 name
// the step that failed.
TEST(ProcessSetupTests, InterruptSignalsRaiseTheShutdownSignalOnce)
{
    for (const int sig : {SIGINT, SIGTERM}) {
        for (const int repeats : {1, 2}) {
            Child child{[](int, int out) {
                node::NodeContext node;
                InitContext(node);
                std::atomic<int> status{0};
                if (!AppInitBasicSetup(*node.args, status)) return 2;
                if (ShutdownRequested(node)) return 3;
                // Sent after the setup, so the parent does not signal a child that would still die
                // by the signal's default action.
                Put(out, 'r');
                if (!g_shutdown->wait()) return 4;
                if (!ShutdownRequested(node)) return 5;
                // The one shutdown this process runs.
                Put(out, 's');
                return 0;
            }};
            ASSERT_EQ(child.Receive(), 'r');
            // A second signal may land before or after the wait has ended. Either way the child
            // has to send exactly one 's' and exit with 0.
            for (int i = 0; i < repeats; ++i) child.Signal(sig);
            EXPECT_EQ(child.ReceiveAll(), "s") << strsignal(sig) << " x" << repeats;
            EXPECT_EQ(child.Wait(), 0) << strsignal(sig) << " x" << repeats;
        }
    }
}

TEST(ProcessSetupTests, HangupReopensTheDebugLogAndKeepsRunning)
{
    testlib::TempDir dir;
    const fs::path log_path{dir.path() / "debug.log"};
    Child child{[&](int in, int out) {
        auto& logger{LogInstance()};
        // The forked child inherits the process-wide logger as the parent left it, so it is
        // disconnected and given its own file before logging starts.
        logger.Disconnect();
        logger.m_print_to_console = false;
        logger.m_print_to_file = true;
        logger.m_file_path = log_path;
        if (!logger.StartLogging()) return 2;
        node::NodeContext node;
        InitContext(node);
        std::atomic<int> status{0};
        if (!AppInitBasicSetup(*node.args, status)) return 3;
        Put(out, 'r');
        int line{0};
        // Each 'L' logs one numbered line and is answered with 'k'; another byte, such as 'Q',
        // ends the loop.
        for (char c; (c = Get(in)) == 'L';) {
            LogInfo("line %d", ++line);
            Put(out, 'k');
        }
        // Exit code 4 means that the hangup was taken for a shutdown request.
        return ShutdownRequested(node) ? 4 : 0;
    }};
    ASSERT_EQ(child.Receive(), 'r');
    child.Send('L');
    ASSERT_EQ(child.Receive(), 'k');
    const fs::path rotated{dir.path() / "debug.log.1"};
    fs::rename(log_path, rotated);
    // The signal is delivered before the child can read the next command.
    child.Signal(SIGHUP);
    child.Send('L');
    ASSERT_EQ(child.Receive(), 'k');
    child.Send('Q');
    EXPECT_EQ(child.Wait(), 0);

    // Read after the child has exited, when nothing writes to either file any more.
    const std::string old_log{ReadFile(rotated)}, new_log{ReadFile(log_path)};
    EXPECT_NE(old_log.find("line 1"), std::string::npos);
    EXPECT_EQ(old_log.find("line 2"), std::string::npos);
    EXPECT_NE(new_log.find("line 2"), std::string::npos);
    EXPECT_EQ(new_log.find("line 1"), std::string::npos);
}

TEST(ProcessSetupTests, ShutdownRequestWakesATipWait)
{
    Child child{[](int, int out) {
        node::NodeContext node;
        InitContext(node);
        // Made first, because the notifications are constructed from *node.warnings.
        node.warnings = std::make_unique<node::Warnings>();
        node.notifications =
            std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_code, *node.warnings);
        auto& notifications{*node.notifications};
        bool waiting{false};
        std::thread waiter{[&] {
            std::unique_lock lock{notifications.m_tip_mutex};
            waiting = true;
            // Only the shutdown request's notify can end this wait.
            notifications.m_tip_cv.wait(lock, [&] { return ShutdownRequested(node); });
        }};
        // The waiter sets the flag under this mutex and gives the mutex up only inside the wait.
        // Reading true here thus means that it found no shutdown request and went to sleep, so the
        // raise below has to wake it.
        for (;;) {
            std::lock_guard lock{notifications.m_tip_mutex};
            if (waiting) break;
        }
        // The waiter holds or waits on the mutex now; the raise itself
        // happens while it may already be asleep in the wait.
        if (!node.shutdown_request()) return 2;
        waiter.join();
        Put(out, 'w');
        return 0;
    }};
    EXPECT_EQ(child.ReceiveAll(), "w");
    EXPECT_EQ(child.Wait(), 0);
}

// The second call must stop on the assertion that g_shutdown is still unset. The death test runs
// it in a process of its own, so this one keeps g_shutdown as it was.
TEST(ProcessSetupDeathTest, InitContextRunsOncePerProcess)
{
    const auto twice = [] {
        node::NodeContext first;
        node::NodeContext second;
        InitContext(first);
        InitContext(second);
    };
    EXPECT_DEATH(twice(), "!g_shutdown");
}

TEST(ProcessSetupTests, AppInitInterfacesReplacesBothInterfaces)
{
    node::NodeContext node;
    ASSERT_TRUE(AppInitInterfaces(node));
    // Kept for comparing addresses only; both objects are gone after the second call.
    const interfaces::Chain* first_chain{node.chain.get()};
    const interfaces::Mining* first_mining{node.mining_interface.get()};
    ASSERT_TRUE(first_chain && first_mining);
    ASSERT_TRUE(AppInitInterfaces(node));
    // Each new object is made before the old one goes, so equal addresses
    // would mean nothing was replaced.
    EXPECT_NE(node.chain.get(), first_chain);
    EXPECT_NE(node.mining_interface.get(), first_mining);
    EXPECT_EQ(node.chain->context(), &node);
    EXPECT_EQ(node.mining_interface->context(), &node);
}

} // namespace
