// Counting semaphore and the grant of one unit. A grant gives its unit back
// when released or destroyed, exactly once, and moves with its owner, so an
// outbound slot cannot leak on an error path nor be returned twice.
#ifndef VELTRIX_UTIL_SEMAPHORE_H
#define VELTRIX_UTIL_SEMAPHORE_H

#include <condition_variable>
#include <mutex>
#include <utility>

// After construction m_value, the number of free units, is touched only under m_mutex. Both
// acquire paths need at least 1 before they subtract, so a semaphore built with 0 blocks acquire()
// until someone calls release().
class CSemaphore
{
public:
    explicit CSemaphore(int init) noexcept : m_value{init} {}

    void acquire()
    {
        std::unique_lock lock{m_mutex};
        // The condition is tested again after each wake-up: try_acquire() may have taken the unit
        // in the meantime, and then this thread goes back to sleep.
        m_cv.wait(lock, [&] { return m_value >= 1; });
        --m_value;
    }
    bool try_acquire() noexcept
    {
        std::lock_guard lock{m_mutex};
        if (m_value < 1) return false;
        --m_value;
        return true;
    }
    void release() noexcept
    {
        {
            std::lock_guard lock{m_mutex};
            ++m_value;
        }
        // One unit can serve one waiter. The lock is dropped first, so the woken thread need not
        // block on it again.
        m_cv.notify_one();
    }
    int value() const noexcept
    {
        std::lock_guard lock{m_mutex};
        return m_value;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_value;
};

class SemaphoreGrant
{
public:
    SemaphoreGrant() noexcept = default;
    // With try_only the grant may come out empty, so test it with operator bool; the default form
    // blocks until it holds a unit. The semaphore must outlive the grant.
    explicit SemaphoreGrant(CSemaphore& sem, bool try_only = false) : m_sem{&sem}
    {
        if (try_only) {
            m_have_grant = m_sem->try_acquire();
        } else {
            m_sem->acquire();
            m_have_grant = true;
        }
    }
    SemaphoreGrant(const SemaphoreGrant&) = delete;
    SemaphoreGrant& operator=(const SemaphoreGrant&) = delete;
    SemaphoreGrant(SemaphoreGrant&& other) noexcept
        : m_sem{std::exchange(other.m_sem, nullptr)}, m_have_grant{std::exchange(other.m_have_grant, false)} {}
    SemaphoreGrant& operator=(SemaphoreGrant&& other) noexcept
    {
        if (this != &other) {
            // The unit held so far goes back first; overwriting m_have_grant would lose it for
            // good.
            Release();
            m_sem = std::exchange(other.m_sem, nullptr);
            m_have_grant = std::exchange(other.m_have_grant, false);
        }
        return *this;
    }
    ~SemaphoreGrant() { Release(); }

    void Release() noexcept
    {
        // This test also covers a null m_sem: a grant holds a unit only while m_sem is set.
        if (!m_have_grant) return;
        m_sem->release();
        m_have_grant = false;
    }
    bool TryAcquire() noexcept
    {
        if (!m_have_grant && m_sem && m_sem->try_acquire()) m_have_grant = true;
        return m_have_grant;
    }
    explicit operator bool() const noexcept { return m_have_grant; }

private:
    CSemaphore* m_sem{nullptr};
    bool m_have_grant{false};
};

#endif // VELTRIX_UTIL_SEMAPHORE_H
