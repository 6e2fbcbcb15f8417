/*
 * Drives a ThreadPool through starting, submitting, interrupting, stopping and destruction, and
 * checks what it accepts and which thread runs each task. Timing is pinned with latches and
 * promises instead of sleeps: WorkerNames holds several workers at once, and Blocker occupies a
 * single one so that later tasks stay queued. Tasks capture locals by reference, so those locals
 * must outlive the tasks.
 */
#include <util/threadpool.h>
#include <util/threadnames.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Names of the threads that ran num_workers tasks at the same time, so each
// worker ran exactly one of them.
std::set<std::string> WorkerNames(ThreadPool& pool, int num_workers)
{
    // The pool needs at least num_workers free workers: with fewer, the latch would never open and
    // the get() calls below would block forever.
    std::latch all_running{num_workers};
    std::mutex mutex;
    std::set<std::string> names;
    std::vector<std::future<void>> futures;
    for (int i = 0; i < num_workers; ++i) {
        futures.push_back(pool.Submit([&] {
            all_running.arrive_and_wait();
            std::lock_guard lock{mutex};
            names.insert(util::ThreadGetInternalName());
        }).value());
    }
    // Waiting for every task lets names be read without the mutex and keeps the captured locals
    // alive until the last use.
    for (auto& f : futures) f.get();
    return names;
}

// Blocks the pool's single worker until released.
class Blocker
{
public:
    explicit Blocker(ThreadPool& pool)
    {
        m_future = pool.Submit([this] {
            m_started.set_value();
            m_release.get_future().wait();
        }).value();
        // Returning only once the task is running means it has already left the queue, so tests
        // can count later tasks exactly.
        m_started.get_future().wait();
    }
    // Call this once, since a second set_value() throws, and before anything that waits for the
    // worker to end.
    void Release() { m_release.set_value(); }
    void Wait() { m_future.get(); }

private:
    std::promise<void> m_started, m_release;
    std::future<void> m_future;
};

TEST(ThreadPoolTests, WorkerNamesAndRestart)
{
    ThreadPool pool{"http"};
    pool.Start(3);
    EXPECT_EQ(WorkerNames(pool, 3), (std::set<std::string>{"http_pool_0", "http_pool_1", "http_pool_2"}));

    try {
        pool.Start(3);
        ADD_FAILURE() << "second Start accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Thread pool already started");
    }
    // The running workers are untouched.
    EXPECT_EQ(WorkerNames(pool, 3).size(), 3U);

    // Stop() has to come before the next Start(), which would otherwise throw as above.
    pool.Stop();
    pool.Start(2); // a fresh set, numbered from 0 again
    EXPECT_EQ(WorkerNames(pool, 2), (std::set<std::string>{"http_pool_0", "http_pool_1"}));
}

TEST(ThreadPoolTests, FuturesCarryResultsAndExceptions)
{
    ThreadPool pool{"test"};
    pool.Start(2);
    // The submission itself succeeds; the exception is stored in the future and comes out of
    // get().
    auto failing{pool.Submit([] { throw std::invalid_argument("task failed"); })};
    ASSERT_TRUE(failing);
    try {
        failing.value().get();
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "task failed");
    }
    // The workers go on serving.
    std::atomic<int> count{0};
    std::vector<std::future<void>> futures;
    for (int i = 0; i < 50; ++i) futures.push_back(pool.Submit([&] { ++count; }).value());
    for (auto& f : futures) f.get();
    EXPECT_EQ(count, 50);

    auto answer{pool.Submit([] { return 42; })};
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer.value().get(), 42);
}

TEST(ThreadPoolTests, SubmitAndStartRefusalsByState)
{
    using E = ThreadPool::SubmitError;
    ThreadPool pool{"test"};
    // Expects a refusal and returns its reason. If the task is accepted there is no error to read,
    // so a placeholder is returned.
    const auto submit_error{[&] {
        bool ran{false};
        auto r{pool.Submit([&] { ran = true; })};
        EXPECT_FALSE(r);
        EXPECT_FALSE(ran);
        return r ? static_cast<E>(-1) : r.error();
    }};
    // Returns the text of the exception, or an empty string when Start succeeds, which leaves the
    // pool running with one worker.
    const auto start_error{[&] {
        try {
            pool.Start(1);
        } catch (const std::runtime_error& e) {
            return std::string{e.what()};
        }
        return std::string{};
    }};
    const std::string interrupted_text{"Thread pool has been interrupted or is stopping"};

    EXPECT_EQ(submit_error(), E::Inactive); // never started

    pool.Start(1);
    pool.Interrupt();
    EXPECT_EQ(submit_error(), E::Interrupted);
    // The worker has not been stopped yet, but the interruption is reported rather than "already
    // started", so that check takes precedence.
    EXPECT_EQ(start_error(), interrupted_text);

    pool.Stop();
    EXPECT_EQ(submit_error(), E::Inactive);

    // Interrupted without workers: still Inactive, and Stop clears the flag.
    pool.Interrupt();
    EXPECT_EQ(submit_error(), E::Inactive);
    EXPECT_EQ(start_error(), interrupted_text);
    pool.Stop();
    // This call really starts the pool, and the submission below relies on its worker.
    EXPECT_EQ(start_error(), "");
    auto accepted{pool.Submit([] {})};
    ASSERT_TRUE(accepted);
    accepted.value().get();

    EXPECT_EQ(SubmitErrorString(E::Inactive), "No active workers");
    EXPECT_EQ(SubmitErrorString(E::Interrupted), "Interrupted");
    EXPECT_EQ(SubmitErrorString(static_cast<E>(7)), "Unknown error");
}

TEST(ThreadPoolTests, WorkQueueSizeCountsOnlyWaitingTasks)
{
    ThreadPool pool{"test"};
    pool.Start(1);
    // Without the blocker the worker could take f1 or f2 before the size is read.
    Blocker blocker{pool};
    EXPECT_EQ(pool.WorkQueueSize(), 0U); // the running task does not count
    auto f1{pool.Submit([] {}).value()};
    auto f2{pool.Submit([] {}).value()};
    EXPECT_EQ(pool.WorkQueueSize(), 2U);

    // Interrupt alone: the worker still drains the queue, then ends.
    pool.Interrupt();
    // The release comes after Interrupt(), so both tasks are still queued when the flag is set.
    blocker.Release();
    f1.get();
    f2.get();
    EXPECT_EQ(pool.WorkQueueSize(), 0U);
    pool.Stop();
}

TEST(ThreadPoolTests, StopRunsEveryQueuedTaskAndHelpsDrain)
{
    ThreadPool pool{"test"};
    pool.Start(1);
    Blocker blocker{pool};

    constexpr int TASKS{100};
    std::latch all_ran{TASKS};
    std::atomic<int> on_stopper{0};
    std::thread::id stopper_id;
    std::promise<void> stopper_known;
    auto stopper_known_future{stopper_known.get_future()};
    for (int i = 0; i < TASKS; ++i) {
        // Dropped futures: the tasks must run all the same.
        (void)pool.Submit([&] {
            // Makes each task wait until stopper_id has been written, as the stopper may start
            // running tasks before the assignment below.
            stopper_known_future.wait();
            if (std::this_thread::get_id() == stopper_id) ++on_stopper;
            all_ran.count_down();
        });
    }

    // With the only worker blocked, Stop must run the queue itself.
    std::thread stopper{[&] { pool.Stop(); }};
    stopper_id = stopper.get_id();
    stopper_known.set_value();
    all_ran.wait();
    // The count is final although the worker is still blocked: each task increments it before
    // counting down the latch, so all 100 ran on the stopper.
    EXPECT_EQ(on_stopper, TASKS);
    // The worker must be let go before the join, because Stop() cannot finish while it is blocked.
    blocker.Release();
    stopper.join();
    blocker.Wait();
    EXPECT_EQ(pool.WorkQueueSize(), 0U);

    pool.Stop(); // twice is harmless
    ThreadPool never_started{"idle"};
    never_started.Stop();
    EXPECT_EQ(SubmitErrorString(never_started.Submit([] {}).error()), "No active workers");
}

TEST(ThreadPoolTests, DestructionRunsQueuedTasks)
{
    // Declared outside the block so that it outlives the pool, whose destructor may still be
    // running tasks that increment it.
    std::atomic<int> count{0};
    {
        ThreadPool pool{"test"};
        pool.Start(2);
        for (int i = 0; i < 200; ++i) (void)pool.Submit([&] { ++count; });
    }
    EXPECT_EQ(count, 200);
}

TEST(ThreadPoolDeathTest, ProgrammingErrors)
{
    EXPECT_DEATH(ThreadPool{"test"}.Start(0), "Assertion `num_workers > 0' failed");
    EXPECT_DEATH(ThreadPool{"test"}.Start(-1), "Assertion `num_workers > 0' failed");
    // The task runs on the very thread that Stop() would have to wait for, so the pool asserts
    // that the caller is not one of its workers.
    EXPECT_DEATH(
        {
            ThreadPool pool{"test"};
            pool.Start(1);
            pool.Submit([&] { pool.Stop(); }).value().get();
        },
        "Assertion `worker.get_id\\(\\) != id' failed");
}

} // namespace
