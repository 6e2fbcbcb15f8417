#include <chain.h>
#include <common/args.h>
#include <node/abort.h>
#include <node/interface_ui.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <uint256.h>
#include <validation.h>

#include <lib/logcapture.h>
#include <lib/tempdir.h>

#include <gtest/gtest.h>

#include <boost/signals2/connection.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct NotificationsSetup {
    int shutdown_requests{0};
    bool shutdown_answer{true};
    std::function<bool()> shutdown_request{[this] {
        ++shutdown_requests;
        return shutdown_answer;
    }};
    std::atomic<int> exit_code{0};
    node::Warnings warnings;
    node::KernelNotifications notifications{shutdown_request, exit_code, warnings};
};

struct MessageBoxes {
    std::vector<std::pair<std::string, unsigned>> shown;
    boost::signals2::scoped_connection conn{g_ui_interface.ThreadSafeMessageBox_connect(
        [this](const bilingual_str& message, unsigned style) {
            shown.emplace_back(message.original, style);
            return false;
        })};
};

TEST(KernelNotificationsTests, BlockTipSetsHashWakesWaitersAndStopsAtHeight)
{
    NotificationsSetup s;
    ArgsManager args;
    args.ForceSetArg("-stopatheight", "100");
    node::ApplyNotificationOptions(args, s.notifications);
    ASSERT_EQ(s.notifications.m_stop_height, 100);

    const uint256 hash{*uint256::FromHex("00000000000000000000000000000000000000000000000000000000000000aa")};
    CBlockIndex index;
    index.phashBlock = &hash;
    index.nHeight = 99;

    int ui_tips{0};
    boost::signals2::scoped_connection conn{g_ui_interface.NotifyBlockTip_connect(
        [&](SynchronizationState, const CBlockIndex& tip, double) { ui_tips += tip.nHeight; })};

    // A waiter for the first tip is woken by the notification.
    std::thread waiter{[&] {
        std::unique_lock lock{s.notifications.m_tip_mutex};
        s.notifications.m_tip_cv.wait(lock, [&] { return s.notifications.TipHash().has_value(); });
    }};
    EXPECT_FALSE(kernel::IsInterrupted(s.notifications.blockTip(SynchronizationState::POST_INIT, index, 1.0)));
    waiter.join();
    {
        std::lock_guard lock{s.notifications.m_tip_mutex};
        EXPECT_EQ(s.notifications.TipHash(), hash);
    }
    EXPECT_EQ(s.shutdown_requests, 0);
    EXPECT_EQ(ui_tips, 99);

    index.nHeight = 100;
    EXPECT_TRUE(kernel::IsInterrupted(s.notifications.blockTip(SynchronizationState::POST_INIT, index, 1.0)));
    EXPECT_EQ(s.shutdown_requests, 1);

    // A failed request is logged; the tip still interrupts.
    testlib::LogCapture log;
    s.shutdown_answer = false;
    index.nHeight = 101;
    EXPECT_TRUE(kernel::IsInterrupted(s.notifications.blockTip(SynchronizationState::POST_INIT, index, 1.0)));
    EXPECT_NE(log.Take().find("Failed to send shutdown signal after reaching stop height"), std::string::npos);
}

TEST(KernelNotificationsTests, StopHeightOptionForms)
{
    struct Case {
        const char* value;
        int32_t height;
    };
    // The low 32 bits of the value; a negative height stops at the first tip.
    for (const Case c : {Case{nullptr, 7}, Case{"0", 0}, Case{"-1", -1}, Case{"4294967397", 101}}) {
        NotificationsSetup s;
        s.notifications.m_stop_height = 7;
        ArgsManager args;
        if (c.value) args.ForceSetArg("-stopatheight", c.value);
        node::ApplyNotificationOptions(args, s.notifications);
        EXPECT_EQ(s.notifications.m_stop_height, c.height) << (c.value ? c.value : "unset");
    }
    NotificationsSetup s;
    s.notifications.m_stop_height = -1;
    const uint256 hash;
    CBlockIndex index;
    index.phashBlock = &hash;
    EXPECT_TRUE(kernel::IsInterrupted(s.notifications.blockTip(SynchronizationState::POST_INIT, index, 0.0)));
}

TEST(KernelNotificationsTests, ProgressForwardsTheTranslatedTitle)
{
    NotificationsSetup s;
    std::string title;
    boost::signals2::scoped_connection conn{
        g_ui_interface.ShowProgress_connect([&](const std::string& t, int, bool) { title = t; })};
    s.notifications.progress({"Verifying", "Verifizieren"}, 50, false);
    EXPECT_EQ(title, "Verifizieren");
}

// Waits for one run of the alert command: it opens the FIFO for writing
// when done, which ends the blocking open and the read here.
void WaitForRun(const fs::path& fifo)
{
    const int fd{open(fifo.c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(fd, 0);
    char buf[64];
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
    close(fd);
}

TEST(KernelNotificationsTests, AlertCommandRunsOncePerNewWarningWithQuotedSafeText)
{
    testlib::TempDir dir;
    const fs::path out{dir.path() / "alerts.txt"};
    const fs::path fifo{dir.path() / "done"};
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Two "%s": every one is replaced; "$#" shows the text stayed one word.
    g_args.ForceSetArg("-alertnotify", "set -- %s %s; echo \"$#|$1|$2\" >> " + fs::PathToUtf8(out) + "; echo x > " +
                                           fs::PathToUtf8(fifo));

    NotificationsSetup s;
    const bilingual_str message{Untranslated("It's $HOME; rm -rf /\nnext `id` (ok)")};
    s.notifications.warningSet(kernel::Warning::INVALID_CHAIN_AHEAD, message);
    WaitForRun(fifo);
    s.notifications.warningSet(kernel::Warning::INVALID_CHAIN_AHEAD, message);
    s.notifications.warningUnset(kernel::Warning::INVALID_CHAIN_AHEAD);
    EXPECT_TRUE(s.warnings.GetMessages().empty());
    s.notifications.warningSet(kernel::Warning::INVALID_CHAIN_AHEAD, Untranslated("again"));
    WaitForRun(fifo);
    g_args.ForceSetArg("-alertnotify", "");

    EXPECT_EQ(testlib::ReadText(out), "2|Its HOME; rm -rf /next id (ok)|Its HOME; rm -rf /next id (ok)\n"
                                      "2|again|again\n");
}

TEST(KernelNotificationsTests, FatalAndFlushErrorsAbortTheNode)
{
    for (const bool requests_shutdown : {true, false}) {
        NotificationsSetup s;
        MessageBoxes boxes;
        s.notifications.m_fatal_error_requests_shutdown = requests_shutdown;
        s.notifications.fatalError(Untranslated("disk full"));
        EXPECT_EQ(s.exit_code, 1);
        EXPECT_EQ(s.shutdown_requests, requests_shutdown ? 1 : 0);
        ASSERT_EQ(s.warnings.GetMessages().size(), 1U);
        EXPECT_EQ(s.warnings.GetMessages()[0].original, "disk full");
        ASSERT_EQ(boxes.shown.size(), 1U);
        EXPECT_EQ(boxes.shown[0].first, "A fatal internal error occurred, see debug.log for details: disk full");
        EXPECT_EQ(boxes.shown[0].second, UIInterface::STYLE_ERROR);
    }
    NotificationsSetup s;
    s.notifications.m_fatal_error_requests_shutdown = false;
    EXPECT_FALSE(s.notifications.FatalErrorRaised());
    EXPECT_FALSE(s.notifications.FirstFatalError());
    s.notifications.flushError(Untranslated("flush"));
    EXPECT_EQ(s.shutdown_requests, 1);
    EXPECT_EQ(s.exit_code, 1);
    // Latched for good; the first message is the one the shutdown explains.
    s.notifications.fatalError(Untranslated("later"));
    EXPECT_TRUE(s.notifications.FatalErrorRaised());
    EXPECT_EQ(s.notifications.FirstFatalError()->original, "flush");
}

TEST(AbortNodeTests, NullWarningsAndFailedShutdownRequest)
{
    std::atomic<int> exit_code{0};
    MessageBoxes boxes;
    testlib::LogCapture log;
    int requests{0};
    node::AbortNode(
        [&] {
            ++requests;
            return false;
        },
        exit_code, {"broken", "kaputt"}, nullptr);
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(exit_code, 1);
    ASSERT_EQ(boxes.shown.size(), 1U);
    EXPECT_EQ(boxes.shown[0].first, "A fatal internal error occurred, see debug.log for details: broken");
    EXPECT_NE(log.Take().find("Failed to send shutdown signal"), std::string::npos);

    // An empty request function is not called and nothing is logged.
    exit_code = 0;
    node::AbortNode({}, exit_code, Untranslated("again"), nullptr);
    EXPECT_EQ(exit_code, 1);
    EXPECT_EQ(log.Take().find("Failed to send shutdown signal"), std::string::npos);
}

} // namespace
