#include <util/threadpool.h>

#include <tinyformat.h>
#include <util/check.h>
#include <util/thread.h>

#include <stdexcept>

ThreadPool::ThreadPool(std::string name) : m_name{std::move(name)} {}

ThreadPool::~ThreadPool()
{
    Stop();
}

void ThreadPool::Start(int num_workers)
{
    Assert(num_workers > 0);
    LOCK(m_mutex);
    if (m_interrupt) throw std::runtime_error("Thread pool has been interrupted or is stopping");
    if (!m_workers.empty()) throw std::runtime_error("Thread pool already started");

    // The workers block on m_mutex until every one of them is started.
    m_workers.reserve(num_workers);
    for (int i = 0; i < num_workers; ++i) {
        m_workers.emplace_back(&util::TraceThread, tinyformat::format("%s_pool_%d", m_name, i), [this] { WorkerThread(); });
    }
}

void ThreadPool::WorkerThread()
{
    UniqueLock lock(m_mutex);
    while (true) {
        m_cv.wait(lock, [this] { return m_interrupt || !m_work_queue.empty(); });
        // An interrupted worker still drains the queue before it ends.
        if (m_interrupt && m_work_queue.empty()) return;

        auto task{std::move(m_work_queue.front())};
        m_work_queue.pop();
        {
            reverse_lock unlocked(lock, m_mutex);
            task();
            // Release the callable's captures here too: their destructors
            // must not run under the pool's mutex.
            task = {};
        }
    }
}

size_t ThreadPool::WorkQueueSize()
{
    LOCK(m_mutex);
    return m_work_queue.size();
}

void ThreadPool::Interrupt()
{
    WITH_LOCK(m_mutex, m_interrupt = true);
    m_cv.notify_all();
}

void ThreadPool::Stop()
{
    std::vector<std::thread> threads_to_join;
    {
        LOCK(m_mutex);
        // Joining itself would hang: a worker must never stop its own pool.
        const auto id{std::this_thread::get_id()};
        for (const auto& worker : m_workers) Assert(worker.get_id() != id);
        threads_to_join.swap(m_workers);
        m_interrupt = true;
    }
    m_cv.notify_all();

    // Help drain the queue while the workers do the same.
    while (true) {
        std::packaged_task<void()> task;
        {
            LOCK(m_mutex);
            if (m_work_queue.empty()) break;
            task = std::move(m_work_queue.front());
            m_work_queue.pop();
        }
        task();
    }

    for (auto& worker : threads_to_join) worker.join();
    WITH_LOCK(m_mutex, m_interrupt = false);
}

std::string SubmitErrorString(ThreadPool::SubmitError err)
{
    switch (err) {
    case ThreadPool::SubmitError::Inactive:
        return "No active workers";
    case ThreadPool::SubmitError::Interrupted:
        return "Interrupted";
    }
    return "Unknown error";
}
