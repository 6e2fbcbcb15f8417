/*
 * Handles the interface signals for a node without a GUI: message boxes go to the log and standard
 * error, and questions are shown the same way and answered with false. noui_connect attaches these
 * handlers, noui_redirect swaps in variants that write only to the log, and noui_reconnect swaps
 * the first set back. All three work on the same stored connections.
 */
#include <noui.h>

#include <logging.h>
#include <node/interface_ui.h>
#include <util/translation.h>

#include <boost/signals2/connection.hpp>

#include <cstdio>
#include <string>

namespace {

// Replacing a stored connection does not disconnect it.
boost::signals2::connection g_noui_message_box_conn;
boost::signals2::connection g_noui_question_conn;
boost::signals2::connection g_noui_init_message_conn;

} // namespace

bool noui_ThreadSafeMessageBox(const bilingual_str& message, unsigned int style)
{
    const bool secure{(style & UIInterface::STYLE_SECURE) != 0};
    // The switch compares the whole value, so with this bit left in, a secure error would reach
    // the default case and lose its caption. Secure text stays out of the log but is still printed
    // below.
    style &= ~UIInterface::STYLE_SECURE;
    std::string caption;
    switch (style) {
    case UIInterface::STYLE_ERROR:
        caption = "Error: ";
        if (!secure) LogError("%s\n", message.original);
        break;
    case UIInterface::STYLE_WARNING:
        caption = "Warning: ";
        if (!secure) LogWarning("%s\n", message.original);
        break;
    case UIInterface::STYLE_INFORMATION:
        caption = "Information: ";
        if (!secure) LogInfo("%s\n", message.original);
        break;
    // Any other value lands here, with the caption still empty.
    default:
        if (!secure) LogInfo("%s%s\n", caption, message.original);
    }
    std::fprintf(stderr, "%s%s\n", caption.c_str(), message.original.c_str());
    return false;
}

bool noui_ThreadSafeQuestion(const bilingual_str& /*message*/, const std::string& non_interactive_message,
                             unsigned int style)
{
    // Nobody can answer, so the non-interactive wording is shown and the false returned by the
    // message box serves as the answer.
    return noui_ThreadSafeMessageBox(Untranslated(non_interactive_message), style);
}

void noui_InitMessage(const std::string& message) { LogInfo("init message: %s", message); }

// Calling this twice in a row would leave the first handlers attached with their handles lost, and
// messages would appear twice.
void noui_connect()
{
    g_noui_message_box_conn = g_ui_interface.ThreadSafeMessageBox_connect(noui_ThreadSafeMessageBox);
    g_noui_question_conn = g_ui_interface.ThreadSafeQuestion_connect(noui_ThreadSafeQuestion);
    g_noui_init_message_conn = g_ui_interface.InitMessage_connect(noui_InitMessage);
}

bool noui_ThreadSafeMessageBoxRedirect(const bilingual_str& message, unsigned int /*style*/)
{
    LogInfo("%s", message.original);
    return false;
}

bool noui_ThreadSafeQuestionRedirect(const bilingual_str& /*message*/, const std::string& non_interactive_message,
                                     unsigned int /*style*/)
{
    LogInfo("%s", non_interactive_message);
    return false;
}

void noui_InitMessageRedirect(const std::string& message) { LogInfo("init message: %s", message); }

void noui_redirect()
{
    // Disconnecting must come before the assignments below, which overwrite the only handles to
    // the old handlers.
    g_noui_message_box_conn.disconnect();
    g_noui_question_conn.disconnect();
    g_noui_init_message_conn.disconnect();
    g_noui_message_box_conn = g_ui_interface.ThreadSafeMessageBox_connect(noui_ThreadSafeMessageBoxRedirect);
    g_noui_question_conn = g_ui_interface.ThreadSafeQuestion_connect(noui_ThreadSafeQuestionRedirect);
    g_noui_init_message_conn = g_ui_interface.InitMessage_connect(noui_InitMessageRedirect);
}

void noui_reconnect()
{
    g_noui_message_box_conn.disconnect();
    g_noui_question_conn.disconnect();
    g_noui_init_message_conn.disconnect();
    noui_connect();
}
