/*
 * Exercises a time-ordered task queue and a runner that executes callbacks one at a time on top of
 * it. Tasks are queued with a due time, and serviceQueue runs them on whichever thread calls it:
 * the scheduler's own thread, one made by the test, or the test thread itself when exceptions are
 * to be caught. Promises mark the moment a task has run, so the tests wait for events and not for
 * fixed delays. Stopping or joining comes before plain variables written by tasks are read.
 */
#include <scheduler.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

// What tasks did, in order, from whichever thread ran them.
class Recorder
{
public:
    // The task keeps its own copy of the name but only a pointer to this recorder, so the recorder
    // must still exist whenever the task runs.
    CScheduler::Function Add(std::string name)
    {
        return [this, name] {
            std::lock_guard lock{m_mutex};
            m_events.push_back(name);
        };
    }
    std::vector<std::string> Events()
    {
        std::lock_guard lock{m_mutex};
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// The thread is stored in the scheduler, which lets stop() wait for it. The task captures s by
// reference, so s must stay in place while it runs.
void StartServiceThread(CScheduler& s)
{
    s.m_service_thread = std::thread{[&s] { s.serviceQueue(); }};
}

TEST(SchedulerTests, RunsByTimeThenByQueueOrder)
{
    CScheduler s;
    Recorder rec;
    std::promise<void> done;
    const auto t0{SteadyClock::now() - 10s}; // all due at once
    s.schedule(rec.Add("A"), t0 + 1s);
    s.schedule(rec.Add("B"), t0 + 1s);
    s.schedule(rec.Add("D"), t0 + 2s);
    s.schedule(rec.Add("C"), t0); // earliest, queued last
    // Due last, so once this promise is set the four recorded tasks have run. A and B share a due
    // time and must keep the order in which they were queued.
    s.schedule([&] { done.set_value(); }, t0 + 3s);

    SteadyClock::time_point first, last;
    EXPECT_EQ(s.GetQueueInfo(first, last), 5U);
    EXPECT_EQ(first, t0);
    EXPECT_EQ(last, t0 + 3s);
    EXPECT_FALSE(s.AreThreadsServicingQueue());

    StartServiceThread(s);
    done.get_future().wait();
    EXPECT_TRUE(s.AreThreadsServicingQueue());
    s.stop();
    EXPECT_FALSE(s.AreThreadsServicingQueue());
    EXPECT_EQ(rec.Events(), (std::vector<std::string>{"C", "A", "B", "D"}));
}

TEST(SchedulerTests, EarlierTaskWakesTheWaitingLoop)
{
    CScheduler s;
    auto far_token{std::make_shared<int>(0)};
    bool far_ran{false};
    s.schedule([&far_ran, far_token] { far_ran = true; }, SteadyClock::now() + 1h);
    StartServiceThread(s);

    // The loop is (or will be) waiting an hour for the first task; a new
    // earlier task must cut that wait short.
    std::promise<void> done;
    s.schedule([&] { done.set_value(); }, SteadyClock::now());
    done.get_future().wait();

    s.stop();
    SteadyClock::time_point first, last;
    EXPECT_EQ(s.GetQueueInfo(first, last), 1U);
    EXPECT_FALSE(far_ran);
    // The queued task's copy is alive until the scheduler is destroyed.
    EXPECT_EQ(far_token.use_count(), 2);
}

TEST(SchedulerTests, QueuedTasksAreDestroyedUnrun)
{
    auto token{std::make_shared<int>(0)};
    bool ran{false};
    {
        CScheduler s;
        s.schedule([&ran, token] { ran = true; }, SteadyClock::now());
        s.stop();
        // A servicing call after the stop returns at once without running it.
        s.serviceQueue();
        EXPECT_FALSE(s.AreThreadsServicingQueue());
    }
    EXPECT_FALSE(ran);
    // Only the local owner is left: destroying the scheduler released the task's copy without
    // calling it.
    EXPECT_EQ(token.use_count(), 1);
}

TEST(SchedulerTests, StopLetsTheRunningTaskFinish)
{
    CScheduler s;
    std::promise<void> started, release;
    bool finished{false}, later_ran{false};
    s.schedule([&] {
        started.set_value();
        release.get_future().wait();
        finished = true;
    }, SteadyClock::now());
    s.schedule([&] { later_ran = true; }, SteadyClock::now());

    // Serviced by a thread the scheduler does not own, so stop() only asks.
    std::thread service{[&] { s.serviceQueue(); }};
    // The order matters: the first task is known to be running and blocked when stop() is called,
    // and it is released only afterwards. A stop() that waited for this thread would hang here.
    // The second task is already due, yet must stay in the queue.
    started.get_future().wait();
    s.stop();
    release.set_value();
    service.join();

    EXPECT_TRUE(finished);
    EXPECT_FALSE(later_ran);
    SteadyClock::time_point first, last;
    EXPECT_EQ(s.GetQueueInfo(first, last), 1U);
}

TEST(SchedulerTests, GetQueueInfoOnEmptyQueueLeavesOutputs)
{
    CScheduler s;
    const SteadyClock::time_point marker{123s};
    SteadyClock::time_point first{marker}, last{marker};
    EXPECT_EQ(s.GetQueueInfo(first, last), 0U);
    EXPECT_EQ(first, marker);
    EXPECT_EQ(last, marker);
}

TEST(SchedulerTests, MockForwardShiftsEveryTaskAndKeepsOrder)
{
    CScheduler s;
    Recorder rec;
    std::promise<void> done;
    const auto now{SteadyClock::now()};
    s.schedule(rec.Add("A"), now + 1h);
    s.schedule(rec.Add("B"), now + 1h);
    s.schedule(rec.Add("C"), now + 1h);
    s.schedule([&] { done.set_value(); }, now + 1h + 1ms);
    s.schedule(rec.Add("far"), now + 2h);

    // Moves each due time one hour nearer: the three tasks at now + 1h become due at now, and the
    // one at now + 2h ends up at now + 1h, still too far off to run.
    s.MockForward(1h);
    SteadyClock::time_point first, last;
    EXPECT_EQ(s.GetQueueInfo(first, last), 5U);
    EXPECT_EQ(first, now);
    EXPECT_EQ(last, now + 1h);

    StartServiceThread(s);
    done.get_future().wait();
    s.stop();
    EXPECT_EQ(rec.Events(), (std::vector<std::string>{"A", "B", "C"}));
}

TEST(SchedulerTests, ScheduleEveryMeasuresFromTheEndOfEachRun)
{
    CScheduler s;
    std::atomic<int> runs{0};
    SteadyClock::time_point run_ended;
    std::promise<void> first_run;
    s.scheduleEvery([&] {
        if (++runs == 1) {
            run_ended = SteadyClock::now();
            first_run.set_value();
        }
    }, 500ms);

    SteadyClock::time_point first, last;
    // Taken after scheduleEvery has returned, so the due time it computed cannot be later than
    // this plus 500 ms.
    const auto after_call{SteadyClock::now()};
    ASSERT_EQ(s.GetQueueInfo(first, last), 1U);
    EXPECT_LE(first, after_call + 500ms);

    s.MockForward(1s);
    StartServiceThread(s);
    first_run.get_future().wait();
    // The next run is queued once the task has returned, 500 ms after that.
    while (s.GetQueueInfo(first, last) == 0) std::this_thread::yield();
    const auto observed{SteadyClock::now()};
    // The due time is worked out between run_ended and observed, so these two bounds enclose it. A
    // period measured from the start of the run could fall below the lower one.
    EXPECT_GE(first, run_ended + 500ms);
    EXPECT_LE(first, observed + 500ms);

    // Shifting again makes it due at once: it keeps repeating.
    s.MockForward(1s);
    while (runs < 2) std::this_thread::yield();
    s.stop();
}

TEST(SchedulerTests, ThrowingTaskEndsServiceAndIsNotRepeated)
{
    CScheduler s;
    int runs{0};
    s.scheduleEvery([&] {
        ++runs;
        throw std::runtime_error("task failed");
    }, 1ms);
    s.MockForward(1s);
    // Serviced on this thread: the exception leaves serviceQueue unchanged.
    EXPECT_THROW(s.serviceQueue(), std::runtime_error);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(s.AreThreadsServicingQueue());
    SteadyClock::time_point first, last;
    // A repeating task is queued again only after it returns normally, so the exception leaves the
    // queue empty.
    EXPECT_EQ(s.GetQueueInfo(first, last), 0U);

    // An empty function is accepted into the queue and throws only when it is called. This also
    // shows that servicing can start again after an earlier exception.
    s.schedule(CScheduler::Function{}, SteadyClock::now());
    EXPECT_THROW(s.serviceQueue(), std::bad_function_call);
    EXPECT_FALSE(s.AreThreadsServicingQueue());
}

TEST(SchedulerDeathTest, ProgrammingErrors)
{
    const char* mock_range{"Assertion `delta_seconds > 0s && delta_seconds <= 1h' failed"};
    for (const auto step : {0s, -1s, 3601s}) {
        EXPECT_DEATH(CScheduler{}.MockForward(step), mock_range) << step.count();
    }
    // Waiting for the promise makes sure the other thread is inside serviceQueue, and so counted,
    // when the scheduler is destroyed.
    EXPECT_DEATH(
        {
            auto s{std::make_unique<CScheduler>()};
            std::promise<void> running;
            s->schedule([&] { running.set_value(); }, SteadyClock::now());
            std::thread service{[&] { s->serviceQueue(); }};
            running.get_future().wait();
            s.reset();
        },
        "Assertion `nThreadsServicingQueue == 0' failed");
    EXPECT_DEATH(
        {
            CScheduler s;
            SerialTaskRunner runner{s};
            std::promise<void> running;
            s.schedule([&] { running.set_value(); }, SteadyClock::now());
            std::thread service{[&] { s.serviceQueue(); }};
            running.get_future().wait();
            runner.flush();
        },
        "Assertion `!m_scheduler.AreThreadsServicingQueue\\(\\)' failed");
}

TEST(SerialTaskRunnerTests, KeepsInsertionOrderAcrossProducersAndServicingThreads)
{
    CScheduler s;
    SerialTaskRunner runner{s};
    // Two servicing threads: only the runner keeps its callbacks apart.
    std::thread second_service{[&] { s.serviceQueue(); }};
    StartServiceThread(s);

    constexpr int PRODUCERS{4}, PER_PRODUCER{250}, TOTAL{PRODUCERS * PER_PRODUCER};
    std::mutex order_mutex; // makes "insertion order" one observable sequence
    int next_seq{0};
    // Deliberately has no lock of its own: the runner must keep callbacks apart and make each
    // one's writes visible to the next.
    std::vector<int> ran;
    std::atomic<int> in_flight{0};
    std::atomic<bool> overlapped{false};
    std::promise<void> all_done;

    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < PER_PRODUCER; ++i) {
                // Held across both the numbering and the insert. Without it, a producer could take
                // number 5 and insert after the one holding 6, and the order check would fail for
                // no fault of the runner.
                std::lock_guard lock{order_mutex};
                const int seq{next_seq++};
                runner.insert([&, seq] {
                    // fetch_add returns the previous count, so anything but 0 means another
                    // callback was still running.
                    if (in_flight.fetch_add(1) != 0) overlapped = true;
                    ran.push_back(seq);
                    in_flight.fetch_sub(1);
                    if (seq == TOTAL - 1) all_done.set_value();
                });
            }
        });
    }
    for (auto& t : producers) t.join();
    all_done.get_future().wait();
    s.stop();
    second_service.join();

    EXPECT_FALSE(overlapped);
    ASSERT_EQ(ran.size(), size_t{TOTAL});
    for (int i = 0; i < TOTAL; ++i) ASSERT_EQ(ran[i], i);
    EXPECT_EQ(runner.size(), 0U);
}

TEST(SerialTaskRunnerTests, FlushRunsEverythingOnTheCallingThread)
{
    CScheduler s;
    SerialTaskRunner runner{s};
    Recorder rec;
    std::vector<size_t> sizes;
    const auto caller{std::this_thread::get_id()};
    bool all_on_caller{true};
    const auto add{[&](std::string name, std::function<void()> extra = {}) {
        runner.insert([&, name, extra] {
            sizes.push_back(runner.size());
            all_on_caller &= std::this_thread::get_id() == caller;
            rec.Add(name)();
            if (extra) extra();
        });
    }};
    add("A", [&] { add("D"); }); // inserted while running: runs after the rest
    add("B");
    add("C");
    EXPECT_EQ(runner.size(), 3U);

    // Traced: A starts with B and C waiting, size 2, and then inserts D. B sees C and D, again 2;
    // C sees only D, 1; D sees 0. No thread may be servicing the scheduler during the call.
    runner.flush();
    EXPECT_EQ(rec.Events(), (std::vector<std::string>{"A", "B", "C", "D"}));
    // A no longer counts once it has started.
    EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1, 0}));
    EXPECT_TRUE(all_on_caller);
    EXPECT_EQ(runner.size(), 0U);
}

TEST(SerialTaskRunnerTests, ThrowingCallbackLeavesTheRestScheduled)
{
    CScheduler s;
    SerialTaskRunner runner{s};
    Recorder rec;
    runner.insert([] { throw std::runtime_error("listener failed"); });
    runner.insert(rec.Add("B"));
    runner.insert(std::function<void()>{});
    runner.insert(rec.Add("D"));

    // Serviced on this thread so that the exceptions surface here.
    EXPECT_THROW(s.serviceQueue(), std::runtime_error);
    // The callback that threw was taken off the list before it ran, so it is not tried again, and
    // B, the empty function and D remain.
    EXPECT_EQ(runner.size(), 3U);
    SteadyClock::time_point first, last;
    EXPECT_GE(s.GetQueueInfo(first, last), 1U); // the next run is queued

    // This run records B and then throws on the empty function, which leaves D for the flush.
    EXPECT_THROW(s.serviceQueue(), std::bad_function_call);
    EXPECT_EQ(rec.Events(), (std::vector<std::string>{"B"}));

    // The runner is not stuck: what is left still runs.
    runner.flush();
    EXPECT_EQ(rec.Events(), (std::vector<std::string>{"B", "D"}));
}

} // namespace
