#include <validation.h>

#include <kernel/notifications_interface.h>

RecursiveMutex cs_main;

bool FatalError(kernel::Notifications& notifications, BlockValidationState& state, const bilingual_str& message)
{
    notifications.fatalError(message);
    return state.Error(message.original);
}
