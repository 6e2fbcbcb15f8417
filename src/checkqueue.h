// CCheckQueue runs deferred checks (script checks of a block) on a pool of
// worker threads ("scriptch.0", "scriptch.1", ...) while the validating
// thread keeps handing in more. The thread that calls Complete() joins in as
// master and returns once every check handed in has finished, with the first
// failure any thread recorded (nothing when all passed). Once one failure is
// recorded, the remaining checks are drained without running.
//
// Checks are taken from the end of the queue in batches of at most the batch
// size; batches shrink as the queue empties so all threads finish together.
//
// A run is one series of Add() calls ended by Complete(); CheckQueueScope
// holds the control mutex for one run so no other user mixes its checks in.
//
// T is a movable callable returning std::optional<R>: nothing on success,
// the failure otherwise. Checks are moved into and out of the queue.
//
// Thread-safety: Add() and Complete() may be called from any thread, but a
// run belongs to one user at a time (take a CheckQueueScope). The queue's
// mutex is never held while a check runs.
#ifndef VELTRIX_CHECKQUEUE_H
#define VELTRIX_CHECKQUEUE_H

#include <logging.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/threadnames.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

template <typename T, typename R = std::remove_cvref_t<decltype(std::declval<T>()().value())>>
class CCheckQueue
{
private:
    Mutex m_mutex;
    std::condition_variable m_worker_cv;
    std::condition_variable m_master_cv;

    // Pending checks; used as a stack (batches come off the end).
    std::vector<T> queue;
    // Threads (workers and master) waiting for work.
    int nIdle{0};
    // Threads (workers and master) inside the work loop.
    int nTotal{0};
    // The first failure of the current run.
    std::optional<R> m_result;
    // Checks handed in and not finished, those inside a batch included.
    unsigned int nTodo{0};

    const unsigned int nBatchSize;
    std::vector<std::thread> m_worker_threads;
    bool m_request_stop{false};

    // One pass of the master, or a worker's whole life.
    std::optional<R> Loop(bool fMaster)
    {
        std::condition_variable& cond = fMaster ? m_master_cv : m_worker_cv;
        std::vector<T> vChecks;
        vChecks.reserve(nBatchSize);
        unsigned int nNow = 0;
        std::optional<R> local_result;
        bool do_work;
        do {
            {
                UniqueLock lock(m_mutex);
                if (nNow) {
                    if (local_result.has_value() && !m_result.has_value()) {
                        std::swap(local_result, m_result);
                    }
                    // Counted (or beaten by an earlier one): never carry it on.
                    local_result.reset();
                    nTodo -= nNow;
                    if (nTodo == 0 && !fMaster) {
                        m_master_cv.notify_one();
                    }
                } else {
                    nTotal++;
                }
                while (queue.empty() && !m_request_stop) {
                    if (fMaster && nTodo == 0) {
                        nTotal--;
                        std::optional<R> to_return = std::move(m_result);
                        m_result = std::nullopt;
                        return to_return;
                    }
                    nIdle++;
                    cond.wait(lock);
                    nIdle--;
                }
                if (m_request_stop) {
                    return std::nullopt;
                }
                // Share what is left among everyone, but at least one each.
                nNow = std::max(1U, std::min(nBatchSize, static_cast<unsigned int>(queue.size()) /
                                                             static_cast<unsigned int>(nTotal + nIdle + 1)));
                auto start_it = queue.end() - nNow;
                vChecks.assign(std::make_move_iterator(start_it), std::make_move_iterator(queue.end()));
                queue.erase(start_it, queue.end());
                do_work = !m_result.has_value();
            }
            if (do_work) {
                for (T& check : vChecks) {
                    local_result = check();
                    if (local_result.has_value()) break;
                }
            }
            vChecks.clear();
        } while (true);
    }

public:
    // Held by a CheckQueueScope for the length of one run.
    Mutex m_control_mutex;

    // Starts worker_threads_num threads; 0 leaves all work to the master.
    CCheckQueue(unsigned int batch_size, int worker_threads_num) : nBatchSize(batch_size)
    {
        Assert(batch_size > 0);
        LogInfo("Script verification uses %d additional threads\n", worker_threads_num);
        m_worker_threads.reserve(worker_threads_num);
        for (int n = 0; n < worker_threads_num; ++n) {
            m_worker_threads.emplace_back([this, n]() {
                util::ThreadRename(tinyformat::format("scriptch.%i", n));
                Loop(/*fMaster=*/false);
            });
        }
    }

    CCheckQueue(const CCheckQueue&) = delete;
    CCheckQueue& operator=(const CCheckQueue&) = delete;

    // Runs checks on the calling thread too until all are done; returns the
    // run's first failure and leaves the result empty for the next run.
    std::optional<R> Complete() { return Loop(/*fMaster=*/true); }

    void Add(std::vector<T>&& vChecks)
    {
        if (vChecks.empty()) return;
        const size_t n = vChecks.size();
        {
            LOCK(m_mutex);
            queue.insert(queue.end(), std::make_move_iterator(vChecks.begin()),
                         std::make_move_iterator(vChecks.end()));
            nTodo += static_cast<unsigned int>(n);
        }
        if (n == 1) {
            m_worker_cv.notify_one();
        } else {
            m_worker_cv.notify_all();
        }
    }

    ~CCheckQueue()
    {
        WITH_LOCK(m_mutex, m_request_stop = true);
        m_worker_cv.notify_all();
        for (std::thread& t : m_worker_threads) t.join();
    }

    bool HasThreads() const { return !m_worker_threads.empty(); }
};

// One run of a check queue: waits for the queue's control mutex, and on
// destruction completes the run (discarding its result) if Complete() was
// not called. Belongs to the thread that made it.
template <typename T, typename R = std::remove_cvref_t<decltype(std::declval<T>()().value())>>
class CheckQueueScope
{
    CCheckQueue<T, R>& m_queue;
    UniqueLock<Mutex> m_lock;
    bool fDone{false};

public:
    CheckQueueScope() = delete;
    CheckQueueScope(const CheckQueueScope&) = delete;
    CheckQueueScope& operator=(const CheckQueueScope&) = delete;
    explicit CheckQueueScope(CCheckQueue<T, R>& queue) : m_queue(queue), m_lock(queue.m_control_mutex) {}

    std::optional<R> Complete()
    {
        auto result = m_queue.Complete();
        fDone = true;
        return result;
    }

    void Add(std::vector<T>&& vChecks) { m_queue.Add(std::move(vChecks)); }

    ~CheckQueueScope()
    {
        if (!fDone) Complete();
    }
};

#endif // VELTRIX_CHECKQUEUE_H
