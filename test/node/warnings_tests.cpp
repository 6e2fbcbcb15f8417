/*
 * Checks that a warnings list signals through g_ui_interface only when an entry is really added or
 * removed, that a handler can read the list from inside that signal, and in what order and JSON
 * shape the messages come out. Each test builds its own list while the signal is global, so
 * connections are scoped and end with their test.
 */
#include <json/univalue.h>
#include <node/interface_ui.h>
#include <node/warnings.h>

#include <gtest/gtest.h>

#include <boost/signals2/connection.hpp>

namespace {

// The lambda captures this, so the object must stay where it was built while connected.
struct AlertCounter {
    int count{0};
    boost::signals2::scoped_connection conn{g_ui_interface.NotifyAlertChanged_connect([this] { ++count; })};
};

TEST(WarningsTests, SetAndUnsetSignalOnlyOnChange)
{
    node::Warnings warnings;
    AlertCounter alerts;

    EXPECT_TRUE(warnings.Set(node::Warning::CLOCK_OUT_OF_SYNC, Untranslated("first")));
    // The id is already set: the second text is dropped, and the count stays at 1.
    EXPECT_FALSE(warnings.Set(node::Warning::CLOCK_OUT_OF_SYNC, Untranslated("second")));
    EXPECT_EQ(alerts.count, 1);
    ASSERT_EQ(warnings.GetMessages().size(), 1U);
    EXPECT_EQ(warnings.GetMessages()[0].original, "first");

    EXPECT_FALSE(warnings.Unset(node::Warning::FATAL_INTERNAL_ERROR));
    EXPECT_EQ(alerts.count, 1);
    EXPECT_TRUE(warnings.Unset(node::Warning::CLOCK_OUT_OF_SYNC));
    EXPECT_EQ(alerts.count, 2);
    EXPECT_TRUE(warnings.GetMessages().empty());
}

TEST(WarningsTests, HandlerMayReadTheListWhileNotified)
{
    node::Warnings warnings;
    size_t seen{0};
    boost::signals2::scoped_connection conn{
        g_ui_interface.NotifyAlertChanged_connect([&] { seen = warnings.GetMessages().size(); })};
    // Seeing 1 means the entry is stored before the handlers run.
    warnings.Set(node::Warning::CLOCK_OUT_OF_SYNC, Untranslated("clock"));
    EXPECT_EQ(seen, 1U);
}

TEST(WarningsTests, KernelWarningsComeFirstAndRpcForms)
{
    node::Warnings warnings;
    EXPECT_EQ(node::GetWarningsForRpc(warnings, false).write(), "[]");
    EXPECT_EQ(node::GetWarningsForRpc(warnings, true).write(), R"("")");

    // Raised in the opposite of their sort order.
    warnings.Set(node::Warning::FATAL_INTERNAL_ERROR, Untranslated("fatal"));
    warnings.Set(node::Warning::CLOCK_OUT_OF_SYNC, Untranslated("clock"));
    warnings.Set(kernel::Warning::INVALID_CHAIN_AHEAD, Untranslated("fork"));
    // Original text first, translation second; the RPC forms below print the original.
    warnings.Set(kernel::Warning::UNKNOWN_RULES_ACTIVATED, {"rules", "regles"});

    const auto messages{warnings.GetMessages()};
    ASSERT_EQ(messages.size(), 4U);
    EXPECT_EQ(messages[0].translated, "regles");
    EXPECT_EQ(messages[1].original, "fork");
    EXPECT_EQ(messages[2].original, "clock");
    EXPECT_EQ(messages[3].original, "fatal");

    EXPECT_EQ(node::GetWarningsForRpc(warnings, false).write(), R"(["rules","fork","clock","fatal"])");
    // With true the result is one string, the last message in the order.
    EXPECT_EQ(node::GetWarningsForRpc(warnings, true).write(), R"("fatal")");
}

} // namespace
