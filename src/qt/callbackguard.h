// CallbackGuard: the one way for callbacks of other threads to reach an
// object that the GUI thread may delete at any moment (the splash screen).
// The owner clears the pointer in its destructor before it tears anything
// down; a callback already inside Visit finishes first, and every later one
// finds the pointer cleared and does nothing. The state such callbacks write
// into the object is guarded by the same mutex (Visit holds it).
// Thread-safe: all members may be called concurrently. Plain C++, so that
// its tests run under ThreadSanitizer without Qt.
#ifndef VELTRIX_QT_CALLBACKGUARD_H
#define VELTRIX_QT_CALLBACKGUARD_H

#include <mutex>
#include <utility>

template <typename T>
class CallbackGuard
{
public:
    explicit CallbackGuard(T* target) : m_target{target} {}
    CallbackGuard(const CallbackGuard&) = delete;
    CallbackGuard& operator=(const CallbackGuard&) = delete;

    // Runs fn(target) under the mutex while the target is set; false once
    // cleared. fn must not call back into the guard.
    template <typename Fn>
    bool Visit(Fn&& fn)
    {
        std::lock_guard lock{m_mutex};
        if (!m_target) return false;
        std::forward<Fn>(fn)(*m_target);
        return true;
    }

    // Waits for a running Visit, then turns every later one away.
    void Clear()
    {
        std::lock_guard lock{m_mutex};
        m_target = nullptr;
    }

private:
    std::mutex m_mutex;
    T* m_target;
};

#endif // VELTRIX_QT_CALLBACKGUARD_H
