/*
 * Reacts to events from block processing and storage: it publishes the new tip, forwards progress
 * to the UI, runs the operator's alert command and starts a shutdown on fatal errors or at a
 * chosen height. For a tip, the hash is stored and waiters are woken first, then the UI is told,
 * and the stop height is tested last. Errors take another path: the first message is kept under
 * its own mutex before the node is aborted.
 */
#include <node/kernel_notifications.h>

#include <chain.h>
#include <common/args.h>
#include <common/system.h>
#include <common/testhold.h>
#include <logging.h>
#include <node/abort.h>
#include <node/interface_ui.h>
#include <node/warnings.h>
#include <util/strencodings.h>
#include <validation.h>

#include <string>
#include <thread>

namespace {

// The command runs on a detached thread, so a slow one does not hold up the caller, and its
// outcome is not looked at here. With the option echo %s and the text Disk low, the shell gets
// echo 'Disk low'.
void RunAlertCommand(const std::string& message)
{
    std::string command = g_args.GetArg("-alertnotify", "");
    if (command.empty()) return;

    // The text only ever reaches the shell as one single-quoted word made of
    // the safe characters, none of which can end the quoting.
    const std::string quoted = "'" + SanitizeString(message) + "'";
    ReplaceAll(command, "%s", quoted);
    std::thread{runCommand, command}.detach();
}

} // namespace

namespace node {

kernel::InterruptResult KernelNotifications::blockTip(SynchronizationState state, const CBlockIndex& index,
                                                      double verification_progress)
{
    {
        std::lock_guard lock{m_tip_mutex};
        m_tip_hash = index.GetBlockHash();
        m_tip_cv.notify_all();
    }
    g_ui_interface.NotifyBlockTip(state, index, verification_progress);
    // A tip above the height stops too: with 100 set, a tip at 105 ends processing. Interrupted is
    // returned even when the shutdown request fails.
    if (m_stop_height != 0 && index.nHeight >= m_stop_height) {
        if (!m_shutdown_request || !m_shutdown_request()) {
            LogError("Failed to send shutdown signal after reaching stop height\n");
        }
        return kernel::Interrupted{};
    }
    return {};
}

void KernelNotifications::headerTip(SynchronizationState state, int64_t height, int64_t timestamp, bool presync)
{
    g_ui_interface.NotifyHeaderTip(state, height, timestamp, presync);
}

void KernelNotifications::progress(const bilingual_str& title, int progress_percent, bool resume_possible)
{
    g_ui_interface.ShowProgress(title.translated, progress_percent, resume_possible);
}

void KernelNotifications::warningSet(kernel::Warning id, const bilingual_str& message)
{
    // The result of Set decides whether the command runs. The shell gets the untranslated text.
    if (m_warning_set.Set(id, message)) RunAlertCommand(message.original);
}

void KernelNotifications::warningUnset(kernel::Warning id) { m_warning_set.Unset(id); }

void KernelNotifications::testHold(std::string_view point)
{
    if (m_hold_args) TestHold(*m_hold_args, point);
}

void KernelNotifications::RecordFatalError(const bilingual_str& message)
{
    std::lock_guard lock{m_fatal_mutex};
    // Later errors leave the first message in place.
    if (!m_first_fatal_error) m_first_fatal_error = message;
}

std::optional<bilingual_str> KernelNotifications::FirstFatalError() const
{
    std::lock_guard lock{m_fatal_mutex};
    return m_first_fatal_error;
}

void KernelNotifications::OnFlushError(const bilingual_str& message)
{
    RecordFatalError(message);
    AbortNode(m_shutdown_request, m_exit_code, message, &m_warning_set);
}

void KernelNotifications::OnFatalError(const bilingual_str& message)
{
    RecordFatalError(message);
    // With the flag off an empty function is passed instead of the shutdown request. Flush errors
    // do not consult this flag.
    AbortNode(m_fatal_error_requests_shutdown ? m_shutdown_request : std::function<bool()>{}, m_exit_code, message,
              &m_warning_set);
}

void ApplyNotificationOptions(const ArgsManager& args, KernelNotifications& notifications)
{
    if (const auto value{args.GetIntArg<int64_t>("-stopatheight")}) {
        notifications.m_stop_height = static_cast<int32_t>(*value);
    }
    // Only the address is kept, so args has to outlive its use by notifications.
    if (args.HasTestOption("hold")) notifications.m_hold_args = &args;
}

} // namespace node
