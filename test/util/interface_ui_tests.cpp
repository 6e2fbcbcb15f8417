/*
 * Fires the signals of the global g_ui_interface and checks what comes back, what the handlers
 * receive and in which order they run. InitError and InitWarning are observed through a handler on
 * ThreadSafeMessageBox. All tests share that one object, so each must leave no handler behind:
 * scoped connections drop theirs at the end of the scope, and one handler disconnects itself.
 */
#include <node/interface_ui.h>

#include <gtest/gtest.h>

#include <boost/signals2/connection.hpp>

#include <string>
#include <vector>

namespace {

TEST(InterfaceUiTests, BoolSignalsKeepTheLastHandlersAnswer)
{
    // With no handler connected, a bool signal yields false instead of failing. This holds only
    // while no other test has left a handler connected.
    EXPECT_FALSE(g_ui_interface.ThreadSafeMessageBox(Untranslated("nobody listens"), 0));
    EXPECT_FALSE(g_ui_interface.ThreadSafeQuestion(Untranslated("q"), "q", 0));
    EXPECT_FALSE(InitError(Untranslated("still false")));

    boost::signals2::scoped_connection yes{
        g_ui_interface.ThreadSafeQuestion_connect([](const bilingual_str&, const std::string&, unsigned) { return true; })};
    EXPECT_TRUE(g_ui_interface.ThreadSafeQuestion(Untranslated("q"), "q", 0));
    boost::signals2::scoped_connection no{g_ui_interface.ThreadSafeQuestion_connect(
        [](const bilingual_str&, const std::string&, unsigned) { return false; })};
    // Handlers run in the order they were connected, so the later false replaces the earlier true.
    // Once that handler is gone, the remaining true is the last answer again.
    EXPECT_FALSE(g_ui_interface.ThreadSafeQuestion(Untranslated("q"), "q", 0));
    no.disconnect();
    EXPECT_TRUE(g_ui_interface.ThreadSafeQuestion(Untranslated("q"), "q", 0));
}

TEST(InterfaceUiTests, StartUpReportsFormatAndStyles)
{
    EXPECT_EQ(UIInterface::STYLE_ERROR, 0x10000402U);
    EXPECT_EQ(UIInterface::STYLE_WARNING, 0x10000401U);
    EXPECT_EQ(UIInterface::STYLE_ERROR | UIInterface::BTN_ABORT, 0x10040402U);

    std::vector<std::tuple<std::string, std::string, unsigned>> shown;
    // Declared after shown, which the handler captures by reference, so the connection ends before
    // the vector is destroyed.
    boost::signals2::scoped_connection conn{
        g_ui_interface.ThreadSafeMessageBox_connect([&](const bilingual_str& m, unsigned style) {
            shown.emplace_back(m.original, m.translated, style);
            return true;
        })};
    // The result is false although the handler returns true. The details are appended as a list to
    // both the original and the translated text; an empty list, as in the next call, adds not even
    // the colon.
    EXPECT_FALSE(InitError({"Bad config", "Schlecht"}, {"a", "b"}));
    EXPECT_FALSE(InitError(Untranslated("plain"), {}));
    EXPECT_FALSE(InitError(Untranslated("one")));
    // The percent sign must arrive unchanged, so the text may not be treated as a format string.
    InitWarning(Untranslated("careful 100%"));

    ASSERT_EQ(shown.size(), 4U);
    EXPECT_EQ(shown[0], std::make_tuple("Bad config:\n- a\n- b", "Schlecht:\n- a\n- b", 0x10000402U));
    EXPECT_EQ(shown[1], std::make_tuple("plain", "plain", 0x10000402U));
    EXPECT_EQ(shown[2], std::make_tuple("one", "one", 0x10000402U));
    EXPECT_EQ(shown[3], std::make_tuple("careful 100%", "careful 100%", 0x10000401U));
}

TEST(InterfaceUiTests, HandlerThatDisconnectsItselfRunsOnceAndOthersStillRun)
{
    std::vector<std::string> calls;
    // Declared ahead of the handler, which captures it by reference; it is assigned before the
    // first message fires, so the handler finds a live connection to cut.
    boost::signals2::connection self;
    self = g_ui_interface.InitMessage_connect([&](const std::string& m) {
        calls.push_back("self:" + m);
        self.disconnect();
    });
    boost::signals2::scoped_connection other{
        g_ui_interface.InitMessage_connect([&](const std::string& m) { calls.push_back("other:" + m); })};

    g_ui_interface.InitMessage("1");
    g_ui_interface.InitMessage("2");
    // Message 1 reaches both handlers, even though the first disconnects during that very call;
    // message 2 reaches only the other one.
    EXPECT_EQ(calls, (std::vector<std::string>{"self:1", "other:1", "other:2"}));
}

TEST(InterfaceUiTests, VoidSignalsReachEveryHandlerInOrder)
{
    std::string order;
    boost::signals2::scoped_connection a{g_ui_interface.NotifyNumConnectionsChanged_connect([&](int n) {
        order += "a" + std::to_string(n);
    })};
    boost::signals2::scoped_connection b{g_ui_interface.NotifyNumConnectionsChanged_connect([&](int n) {
        order += "b" + std::to_string(n);
    })};
    g_ui_interface.NotifyNumConnectionsChanged(3);
    // Handler a was connected first, so its "a3" precedes "b3".
    EXPECT_EQ(order, "a3b3");
}

} // namespace
