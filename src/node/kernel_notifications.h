// node::KernelNotifications turns the chain state's and block storage's
// events into the node's reactions: UI signals for tips and progress, node
// warnings plus the -alertnotify command for kernel warnings, the
// -stopatheight stop, and the fatal-error path (exit status 1, shutdown).
// It also keeps the last tip hash and the chain-state-loaded flag under
// m_tip_mutex; start-up and mining wait on m_tip_cv for them.
//
// Thread-safe: the notifications arrive on the validation threads; the tip
// state is only read or written under m_tip_mutex, and every change wakes
// all waiters. UI signals are emitted after the mutex is released.
#ifndef VELTRIX_NODE_KERNEL_NOTIFICATIONS_H
#define VELTRIX_NODE_KERNEL_NOTIFICATIONS_H

#include <kernel/notifications_interface.h>
#include <uint256.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

class ArgsManager;

namespace node {
class Warnings;

class KernelNotifications : public kernel::Notifications
{
public:
    KernelNotifications(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_code,
                        node::Warnings& warnings)
        : m_shutdown_request{shutdown_request}, m_exit_code{exit_code}, m_warning_set{warnings}
    {
    }

    [[nodiscard]] kernel::InterruptResult blockTip(SynchronizationState state, const CBlockIndex& index,
                                                   double verification_progress) override;
    void headerTip(SynchronizationState state, int64_t height, int64_t timestamp, bool presync) override;
    void progress(const bilingual_str& title, int progress_percent, bool resume_possible) override;
    void warningSet(kernel::Warning id, const bilingual_str& message) override;
    void warningUnset(kernel::Warning id) override;
    void testHold(std::string_view point) override;

    // Caller holds m_tip_mutex.
    std::optional<uint256> TipHash() const { return m_tip_hash; }

    // The message of the first fatal or flush error, if any was raised.
    std::optional<bilingual_str> FirstFatalError() const;

    // Height at which block processing stops and shutdown is requested; 0 off.
    int32_t m_stop_height{0};
    // Set under -test=hold, which the holds read.
    const ArgsManager* m_hold_args{nullptr};
    bool m_fatal_error_requests_shutdown{true};

    std::mutex m_tip_mutex;
    std::condition_variable m_tip_cv;
    // Both guarded by m_tip_mutex; chain-state loading resets them.
    bool m_chainstate_loaded{false};
    std::optional<uint256> m_tip_hash;

protected:
    void OnFlushError(const bilingual_str& message) override;
    void OnFatalError(const bilingual_str& message) override;

private:
    void RecordFatalError(const bilingual_str& message);

    mutable std::mutex m_fatal_mutex;
    std::optional<bilingual_str> m_first_fatal_error;
    const std::function<bool()>& m_shutdown_request;
    std::atomic<int>& m_exit_code;
    node::Warnings& m_warning_set;
};

// Applies -stopatheight when it is given, and arms the holds under
// -test=hold.
void ApplyNotificationOptions(const ArgsManager& args, KernelNotifications& notifications);

} // namespace node

#endif // VELTRIX_NODE_KERNEL_NOTIFICATIONS_H
