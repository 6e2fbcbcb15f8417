// The console answers to the UI signals: what reaches standard error and what
// reaches the log, for each message style.
#include <node/interface_ui.h>
#include <noui.h>

#include <lib/logcapture.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// What one UI signal did: the boolean its handler returned, the text on standard error and the
// text in the log.
struct Output {
    bool answer;
    std::string err;
    std::string log;
};

// Runs fn once with both captures open. The braced result is evaluated left to right, so standard
// error is restored before the log is taken. Googletest allows a single standard error capture at
// a time, so calls must not nest.
template <typename Fn>
Output Capture(Fn fn)
{
    testlib::LogCapture log;
    testing::internal::CaptureStderr();
    const bool answer{fn()};
    return {answer, testing::internal::GetCapturedStderr(), log.Take()};
}

// One test walks through connect, redirect and reconnect, because the handlers hang on the global
// g_ui_interface and each stage starts from the state the one before it left.
TEST(ConsoleUI, MessageStylesReachStderrAndTheLog)
{
    noui_connect();
    struct Case {
        unsigned int style;
        std::string err;
        std::string log; // "" when nothing may be logged
    };
    // The message holds "% d", which printf would read as a conversion, so these rows also show
    // that the text is printed as it stands. With STYLE_SECURE the caption stays but the log must
    // not receive the text.
    const Case cases[]{
        {UIInterface::STYLE_ERROR, "Error: 50% done\n", "[error] 50% done\n"},
        {UIInterface::STYLE_WARNING, "Warning: 50% done\n", "[warning] 50% done\n"},
        {UIInterface::STYLE_INFORMATION, "Information: 50% done\n", "50% done\n"},
        // The start-up question's style is none of the three: no caption.
        {UIInterface::STYLE_ERROR | UIInterface::BTN_ABORT, "50% done\n", "50% done\n"},
        {UIInterface::STYLE_ERROR | UIInterface::STYLE_SECURE, "Error: 50% done\n", ""},
        {UIInterface::STYLE_WARNING | UIInterface::STYLE_SECURE, "Warning: 50% done\n", ""},
    };
    for (const auto& c : cases) {
        const Output out{Capture([&] { return g_ui_interface.ThreadSafeMessageBox(Untranslated("50% done"), c.style); })};
        EXPECT_FALSE(out.answer) << c.style;
        EXPECT_EQ(out.err, c.err) << c.style;
        if (c.log.empty()) {
            EXPECT_EQ(out.log.find("50% done"), std::string::npos) << c.style;
        } else {
            // Only the tail of the log is compared, so a prefix before the message does no harm.
            // The size check comes first because the unsigned subtraction below would wrap on a
            // shorter log.
            ASSERT_GE(out.log.size(), c.log.size()) << c.style;
            EXPECT_EQ(out.log.substr(out.log.size() - c.log.size()), c.log) << c.style << ": " << out.log;
            EXPECT_EQ(out.log.find("Error:"), std::string::npos);
        }
    }

    // A question is never accepted; the console shows the non-interactive text.
    const Output question{Capture([] {
        return g_ui_interface.ThreadSafeQuestion(Untranslated("Rebuild now?"), "Rebuild needed, exiting",
                                                 UIInterface::STYLE_ERROR | UIInterface::BTN_ABORT);
    })};
    EXPECT_FALSE(question.answer);
    EXPECT_EQ(question.err, "Rebuild needed, exiting\n");
    EXPECT_EQ(question.log.find("Rebuild now?"), std::string::npos);
    EXPECT_NE(question.log.find("Rebuild needed, exiting"), std::string::npos);

    // InitMessage gives no answer, so the lambda returns false merely to suit Capture.
    const Output init{Capture([] {
        g_ui_interface.InitMessage("Loading P2P addresses…");
        return false;
    })};
    EXPECT_EQ(init.err, "");
    EXPECT_NE(init.log.find("init message: Loading P2P addresses…"), std::string::npos);

    // Redirected: the log only, without caption.
    noui_redirect();
    const Output redirected{
        Capture([] { return g_ui_interface.ThreadSafeMessageBox(Untranslated("disk full"), UIInterface::STYLE_ERROR); })};
    EXPECT_EQ(redirected.err, "");
    EXPECT_NE(redirected.log.find("disk full"), std::string::npos);
    EXPECT_EQ(redirected.log.find("Error"), std::string::npos);

    // Puts the console handler back, so the caption and standard error output return.
    noui_reconnect();
    const Output back{
        Capture([] { return g_ui_interface.ThreadSafeMessageBox(Untranslated("again"), UIInterface::STYLE_ERROR); })};
    EXPECT_EQ(back.err, "Error: again\n");
}

} // namespace
