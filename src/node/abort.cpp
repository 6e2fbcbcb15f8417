/*
 * Records and shows a fatal error and sets the exit status before requesting the shutdown, so the
 * process already counts as failed when it stops.
 */
#include <node/abort.h>

#include <logging.h>
#include <node/interface_ui.h>
#include <node/warnings.h>
#include <util/translation.h>

namespace node {

void AbortNode(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status,
               const bilingual_str& message, node::Warnings* warnings)
{
    if (warnings) warnings->Set(node::Warning::FATAL_INTERNAL_ERROR, message);
    InitError(_("A fatal internal error occurred, see debug.log for details: ") + Untranslated(message.original));
    exit_status.store(1);
    // Calling an empty std::function would throw, hence the first test.
    if (shutdown_request && !shutdown_request()) {
        LogError("Failed to send shutdown signal\n");
    }
}

} // namespace node
