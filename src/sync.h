// Lock helpers. UniqueLock is a scoped lock over a plain or recursive mutex;
// reverse_lock releases a held UniqueLock for the length of a scope and takes
// it back when the scope ends (also when it is left by an exception), for code
// that must run work without holding its lock:
//
//     UniqueLock lock(m_mutex);
//     auto task{TakeTask()};
//     {
//         reverse_lock unlocked(lock, m_mutex);
//         task();
//     }
//
// A lock object belongs to the thread that holds it; a reverse_lock is made
// and destroyed on that thread, within one scope, while the lock owns the
// mutex it is given.
#ifndef VELTRIX_SYNC_H
#define VELTRIX_SYNC_H

#include <util/check.h>

#include <memory>
#include <mutex>

using Mutex = std::mutex;
using RecursiveMutex = std::recursive_mutex;
// A mutex with static storage duration (never destroyed before its users).
using GlobalMutex = std::mutex;

template <typename MutexType>
class UniqueLock : public std::unique_lock<MutexType>
{
public:
    // Refers to no mutex (the held state of a reverse_lock).
    UniqueLock() = default;
    // Locks the mutex, or with try_lock only tries to (see owns_lock()).
    explicit UniqueLock(MutexType& mutex, bool try_lock = false)
        : std::unique_lock<MutexType>(mutex, std::defer_lock)
    {
        if (try_lock) {
            this->try_lock();
        } else {
            this->lock();
        }
    }
};

template <typename MutexType>
class reverse_lock
{
public:
    // Unlocking a lock that does not own its mutex throws std::system_error
    // (operation not permitted); the lock is then left as it was.
    reverse_lock(UniqueLock<MutexType>& lock, const MutexType& mutex) : m_lock{lock}
    {
        Assert(std::addressof(mutex) == lock.mutex());
        lock.unlock();
        lock.swap(m_templock);
    }
    ~reverse_lock()
    {
        m_templock.swap(m_lock);
        m_lock.lock();
    }
    reverse_lock(const reverse_lock&) = delete;
    reverse_lock& operator=(const reverse_lock&) = delete;

private:
    UniqueLock<MutexType>& m_lock;
    UniqueLock<MutexType> m_templock;
};

#define VELTRIX_SYNC_PASTE2(a, b) a##b
#define VELTRIX_SYNC_PASTE(a, b) VELTRIX_SYNC_PASTE2(a, b)

// Holds cs until the end of the enclosing scope.
#define LOCK(cs) UniqueLock VELTRIX_SYNC_PASTE(criticalblock, __COUNTER__)(cs)
// Evaluates code (a statement list, typically "return expr") under cs.
#define WITH_LOCK(cs, code) ([&]() -> decltype(auto) { LOCK(cs); code; }())

#endif // VELTRIX_SYNC_H
