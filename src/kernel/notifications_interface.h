// kernel::Notifications is how block storage and the chain state report to
// whoever runs them: a new tip or best header, progress of long operations,
// warnings raised and cleared, and storage failures the node cannot survive
// (flushError, fatalError). Every operation has a default body that does
// nothing (blockTip answers "not interrupted"), so a plain Notifications
// object serves where the events must have no effect, as in option checks.
// The node's implementation is node::KernelNotifications.
//
// Called from whatever thread runs validation or storage; implementations
// must be thread-safe.
#ifndef VELTRIX_KERNEL_NOTIFICATIONS_INTERFACE_H
#define VELTRIX_KERNEL_NOTIFICATIONS_INTERFACE_H

#include <kernel/warning.h>
#include <util/translation.h>

#include <atomic>
#include <cstdint>
#include <string_view>
#include <variant>

class CBlockIndex;
enum class SynchronizationState;

namespace kernel {

// Returned by blockTip when the node asked chain activation to stop.
struct Interrupted {
};

// Either not interrupted (the default) or Interrupted.
using InterruptResult = std::variant<std::monostate, Interrupted>;

template <typename T>
bool IsInterrupted(const T& result)
{
    return std::holds_alternative<Interrupted>(result);
}

class Notifications
{
public:
    virtual ~Notifications() = default;

    [[nodiscard]] virtual InterruptResult blockTip(SynchronizationState /*state*/, const CBlockIndex& /*index*/, double /*verification_progress*/) { return {}; }
    virtual void headerTip(SynchronizationState /*state*/, int64_t /*height*/, int64_t /*timestamp*/, bool /*presync*/) {}
    virtual void progress(const bilingual_str& /*title*/, int /*progress_percent*/, bool /*resume_possible*/) {}
    virtual void warningSet(Warning /*id*/, const bilingual_str& /*message*/) {}
    virtual void warningUnset(Warning /*id*/) {}
    // A test-only pause at a named point of the chain state's work (see
    // common/testhold.h); the caller keeps its locks.
    virtual void testHold(std::string_view /*point*/) {}

    // A block or undo file could not be flushed; the node shuts down.
    void flushError(const bilingual_str& message)
    {
        m_fatal_error_raised.store(true);
        OnFlushError(message);
    }
    // A storage failure the node cannot survive (full disk, unwritable
    // files); the node aborts in order.
    void fatalError(const bilingual_str& message)
    {
        m_fatal_error_raised.store(true);
        OnFatalError(message);
    }
    // Set for good by the first of the two above, before the reaction runs:
    // from then on the chain state connects no block and writes no new tip,
    // so that what is on disk stays what a restart can resume from.
    bool FatalErrorRaised() const noexcept { return m_fatal_error_raised.load(); }

protected:
    virtual void OnFlushError(const bilingual_str& /*message*/) {}
    virtual void OnFatalError(const bilingual_str& /*message*/) {}

private:
    std::atomic<bool> m_fatal_error_raised{false};
};

} // namespace kernel

#endif // VELTRIX_KERNEL_NOTIFICATIONS_INTERFACE_H
