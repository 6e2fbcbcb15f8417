#include <scheduler.h>

#include <util/check.h>

#include <utility>

using namespace std::chrono_literals;

CScheduler::CScheduler() = default;

CScheduler::~CScheduler()
{
    Assert(nThreadsServicingQueue == 0);
}

void CScheduler::serviceQueue()
{
    UniqueLock lock(newTaskMutex);
    ++nThreadsServicingQueue;

    try {
        while (!stopRequested) {
            while (!stopRequested && taskQueue.empty()) {
                newTaskScheduled.wait(lock);
            }

            // Wait for the earliest task; a new task, a shift or a spurious
            // wake-up makes us look again at whatever is earliest then.
            while (!stopRequested && !taskQueue.empty()) {
                const auto time_to_wait_for{taskQueue.begin()->first};
                // Already due: spare the wait (a futex call) and take it now.
                if (std::chrono::steady_clock::now() >= time_to_wait_for) break;
                if (newTaskScheduled.wait_until(lock, time_to_wait_for) == std::cv_status::timeout) {
                    break;
                }
            }

            // Another servicing thread may have taken the task meanwhile.
            if (stopRequested || taskQueue.empty()) continue;

            Function f{std::move(taskQueue.begin()->second)};
            taskQueue.erase(taskQueue.begin());

            {
                reverse_lock unlocked(lock, newTaskMutex);
                f();
            }
        }
    } catch (...) {
        --nThreadsServicingQueue;
        throw;
    }
    --nThreadsServicingQueue;
    newTaskScheduled.notify_one();
}

void CScheduler::schedule(Function f, std::chrono::steady_clock::time_point t)
{
    {
        LOCK(newTaskMutex);
        // A multimap puts a new key after all equal ones.
        taskQueue.insert(std::make_pair(t, std::move(f)));
    }
    newTaskScheduled.notify_one();
}

void CScheduler::MockForward(std::chrono::seconds delta_seconds)
{
    Assert(delta_seconds > 0s && delta_seconds <= 1h);

    {
        LOCK(newTaskMutex);
        // A uniform shift keeps the order; inserting each node at the end of
        // the new map keeps equal times in their queue order as well.
        decltype(taskQueue) shifted;
        while (!taskQueue.empty()) {
            auto node{taskQueue.extract(taskQueue.begin())};
            node.key() -= delta_seconds;
            shifted.insert(shifted.end(), std::move(node));
        }
        taskQueue = std::move(shifted);
    }

    newTaskScheduled.notify_one();
}

static void Repeat(CScheduler& s, CScheduler::Function f, std::chrono::milliseconds delta)
{
    f();
    s.schedule([=, &s] { Repeat(s, f, delta); }, std::chrono::steady_clock::now() + delta);
}

void CScheduler::scheduleEvery(Function f, std::chrono::milliseconds delta)
{
    schedule([this, f, delta] { Repeat(*this, f, delta); }, std::chrono::steady_clock::now() + delta);
}

void CScheduler::stop()
{
    WITH_LOCK(newTaskMutex, stopRequested = true);
    newTaskScheduled.notify_all();
    if (m_service_thread.joinable()) m_service_thread.join();
}

size_t CScheduler::GetQueueInfo(std::chrono::steady_clock::time_point& first,
                                std::chrono::steady_clock::time_point& last) const
{
    LOCK(newTaskMutex);
    const size_t result{taskQueue.size()};
    if (!taskQueue.empty()) {
        first = taskQueue.begin()->first;
        last = taskQueue.rbegin()->first;
    }
    return result;
}

bool CScheduler::AreThreadsServicingQueue() const
{
    LOCK(newTaskMutex);
    return nThreadsServicingQueue != 0;
}

void SerialTaskRunner::MaybeScheduleProcessQueue()
{
    {
        LOCK(m_callbacks_mutex);
        if (m_are_callbacks_running || m_callbacks_pending.empty()) return;
    }
    m_scheduler.schedule([this] { ProcessQueue(); }, std::chrono::steady_clock::now());
}

void SerialTaskRunner::ProcessQueue()
{
    std::function<void()> callback;
    {
        LOCK(m_callbacks_mutex);
        if (m_are_callbacks_running || m_callbacks_pending.empty()) return;
        m_are_callbacks_running = true;
        callback = std::move(m_callbacks_pending.front());
        m_callbacks_pending.pop_front();
    }

    // Whether the callback returns or throws, the next one gets its turn.
    const auto finish{[this] {
        WITH_LOCK(m_callbacks_mutex, m_are_callbacks_running = false);
        MaybeScheduleProcessQueue();
    }};
    try {
        callback();
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

void SerialTaskRunner::insert(std::function<void()> func)
{
    WITH_LOCK(m_callbacks_mutex, m_callbacks_pending.emplace_back(std::move(func)));
    MaybeScheduleProcessQueue();
}

void SerialTaskRunner::flush()
{
    Assert(!m_scheduler.AreThreadsServicingQueue());
    bool should_continue{true};
    while (should_continue) {
        ProcessQueue();
        should_continue = WITH_LOCK(m_callbacks_mutex, return !m_callbacks_pending.empty());
    }
}

size_t SerialTaskRunner::size()
{
    LOCK(m_callbacks_mutex);
    return m_callbacks_pending.size();
}
