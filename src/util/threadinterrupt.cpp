#include <util/threadinterrupt.h>

CThreadInterrupt::CThreadInterrupt() : flag(false) {}

bool CThreadInterrupt::interrupted() const
{
    return flag.load(std::memory_order_acquire);
}

CThreadInterrupt::operator bool() const
{
    return interrupted();
}

void CThreadInterrupt::operator()()
{
    {
        LOCK(mut);
        flag.store(true, std::memory_order_release);
    }
    cond.notify_all();
}

void CThreadInterrupt::reset()
{
    flag.store(false, std::memory_order_release);
}

bool CThreadInterrupt::sleep_for(Clock::duration rel_time)
{
    UniqueLock lock(mut);
    const auto is_set{[this] { return flag.load(std::memory_order_acquire); }};
    if (rel_time <= Clock::duration::zero()) return !is_set();
    // A huge duration waits "forever" rather than overflowing the deadline.
    const auto now{Clock::now()};
    const auto deadline{rel_time > Clock::time_point::max() - now ? Clock::time_point::max() : now + rel_time};
    return !cond.wait_until(lock, deadline, is_set);
}
