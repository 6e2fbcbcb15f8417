// util::SignalInterrupt is a one-shot stop request that a thread can wait for:
// the node's shutdown signal. Raising it is async-signal-safe (an atomic store
// and a write to an eventfd, no mutex), so a SIGINT or SIGTERM handler may
// raise it directly; wait() blocks on the eventfd until it is raised.
//
// Thread-safe: any thread or signal handler may raise it and read it; one
// thread at a time is expected to wait. The results of operator()(), wait()
// and reset() are false only when the eventfd itself fails; callers report
// that in their own words.
#ifndef VELTRIX_UTIL_SIGNALINTERRUPT_H
#define VELTRIX_UTIL_SIGNALINTERRUPT_H

#include <atomic>

namespace util {
class SignalInterrupt
{
public:
    // Throws std::system_error when no eventfd can be created.
    SignalInterrupt();
    ~SignalInterrupt();
    SignalInterrupt(const SignalInterrupt&) = delete;
    SignalInterrupt& operator=(const SignalInterrupt&) = delete;

    // True once raised (until reset()).
    explicit operator bool() const;
    // Raises the signal and wakes the waiter. Raising again is harmless.
    [[nodiscard]] bool operator()();
    // Withdraws a raised signal, so that wait() blocks again.
    [[nodiscard]] bool reset();
    // Blocks until the signal is raised. Does not clear it: a later wait
    // returns at once.
    [[nodiscard]] bool wait();

private:
    std::atomic<bool> m_flag{false};
    int m_event_fd{-1};
};
} // namespace util

#endif // VELTRIX_UTIL_SIGNALINTERRUPT_H
