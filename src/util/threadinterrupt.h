// CThreadInterrupt is a resettable stop flag with an interruptible sleep, held
// by threads that work in periodic loops: the loop sleeps with sleep_for(),
// and the owner's operator()() wakes every sleeper at once.
//
// Thread-safe: any thread may interrupt; interrupted() and reset() are
// lock-free. The flag is set under the sleepers' mutex, so a sleeper cannot
// miss an interrupt between testing the flag and starting to wait. No thread
// may still be sleeping on the object when it is destroyed.
#ifndef VELTRIX_UTIL_THREADINTERRUPT_H
#define VELTRIX_UTIL_THREADINTERRUPT_H

#include <sync.h>

#include <atomic>
#include <chrono>
#include <condition_variable>

class CThreadInterrupt
{
public:
    using Clock = std::chrono::steady_clock;

    CThreadInterrupt();
    virtual ~CThreadInterrupt() = default;
    CThreadInterrupt(const CThreadInterrupt&) = delete;
    CThreadInterrupt& operator=(const CThreadInterrupt&) = delete;

    virtual bool interrupted() const;
    // Goes through interrupted(), so an override of that changes this too.
    virtual explicit operator bool() const;
    // Sets the flag and wakes all sleepers.
    virtual void operator()();
    // Clears the flag, before a thread is started again with this object.
    virtual void reset();
    // Sleeps until the flag is set or rel_time has passed on the steady clock.
    // True when the time passed uninterrupted, false when interrupted (also
    // at once when the flag is already set). Zero or less returns at once.
    virtual bool sleep_for(Clock::duration rel_time);

private:
    std::condition_variable cond;
    Mutex mut;
    std::atomic<bool> flag;
};

#endif // VELTRIX_UTIL_THREADINTERRUPT_H
