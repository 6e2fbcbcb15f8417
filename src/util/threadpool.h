// ThreadPool: a named pool of worker threads (named "<name>_pool_<i>") that
// take tasks from one first-in-first-out queue. Submit() either hands back the
// task's future or says at once why the pool refused it; a refused task never
// runs. Interrupt() stops accepting tasks while the workers drain the queue;
// Stop() drains it (helping on the calling thread), joins the workers and
// leaves the pool startable again. The HTTP server's pool is the user.
//
// Thread-safe: Submit(), WorkQueueSize() and Interrupt() from any thread at
// any time; Start() and Stop() one call at a time, and Stop() never from one
// of the pool's own workers (fatal). No task runs with the pool's mutex held.
#ifndef VELTRIX_UTIL_THREADPOOL_H
#define VELTRIX_UTIL_THREADPOOL_H

#include <sync.h>
#include <util/expected.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <queue>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

class ThreadPool
{
public:
    enum class SubmitError {
        Inactive = 0,    // no worker started (or the pool is stopping)
        Interrupted = 1, // Interrupt() was called and Stop() not yet
    };

    explicit ThreadPool(std::string name);
    // Stops the pool first.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Starts num_workers threads (must be above 0, fatal otherwise). Throws
    // std::runtime_error on a started or interrupted pool, changing nothing.
    void Start(int num_workers);

    // Queues fn and wakes one worker. The future becomes ready once fn has
    // run and carries what it returned or threw; it may be dropped unwaited.
    template <typename F>
    util::Expected<std::future<std::invoke_result_t<F>>, SubmitError> Submit(F&& fn);

    // Queued tasks that no thread has taken yet (running ones do not count).
    size_t WorkQueueSize();

    // Refuses new tasks; the workers end once the queue is empty. Does not wait.
    void Interrupt();

    // Interrupts, runs every queued task (on the workers and on the calling
    // thread), joins the workers and clears the interrupt. Harmless on a pool
    // that never started.
    void Stop();

private:
    void WorkerThread();

    const std::string m_name;
    Mutex m_mutex;
    std::queue<std::packaged_task<void()>> m_work_queue;
    std::condition_variable m_cv;
    bool m_interrupt{false};
    std::vector<std::thread> m_workers;
};

// "No active workers", "Interrupted", or "Unknown error" for any other value.
std::string SubmitErrorString(ThreadPool::SubmitError err);

template <typename F>
util::Expected<std::future<std::invoke_result_t<F>>, ThreadPool::SubmitError> ThreadPool::Submit(F&& fn)
{
    using R = std::invoke_result_t<F>;
    // Built before the mutex is taken, so the lock only guards the append.
    std::packaged_task<R()> task{std::forward<F>(fn)};
    auto future{task.get_future()};
    std::packaged_task<void()> work;
    if constexpr (std::is_void_v<R>) {
        work = std::move(task);
    } else {
        work = std::packaged_task<void()>{[t = std::move(task)]() mutable { t(); }};
    }
    {
        LOCK(m_mutex);
        // Checked first: a stopping pool has no workers but the flag set.
        if (m_workers.empty()) return util::Unexpected{SubmitError::Inactive};
        if (m_interrupt) return util::Unexpected{SubmitError::Interrupted};
        m_work_queue.push(std::move(work));
    }
    m_cv.notify_one();
    return {std::move(future)};
}

#endif // VELTRIX_UTIL_THREADPOOL_H
