// CScheduler runs tasks at given times of the steady clock on the threads that
// service it (the node runs one, named "scheduler"):
//
//     scheduler.m_service_thread = std::thread(&util::TraceThread, "scheduler",
//                                              [&] { scheduler.serviceQueue(); });
//     ...
//     scheduler.stop(); // lets a running task finish, then joins the thread
//
// Tasks run one at a time per servicing thread, in time order; equal times
// run in the order they were queued. Tasks still queued at stop() never run.
// A task that throws is not queued again and ends serviceQueue() with the
// exception. Thread-safe: every member may be called from any thread, also
// from inside a task (tasks run with the scheduler's mutex released).
//
// SerialTaskRunner (below) runs callbacks strictly one after another, in the
// order they were inserted, each as its own task of a CScheduler.
#ifndef VELTRIX_SCHEDULER_H
#define VELTRIX_SCHEDULER_H

#include <sync.h>
#include <util/task_runner.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <thread>

class CScheduler
{
public:
    using Function = std::function<void()>;

    CScheduler();
    // Stop (and join) first: destroying a scheduler that a thread still
    // services is fatal ("nThreadsServicingQueue == 0"). Queued tasks are
    // dropped unrun.
    ~CScheduler();
    CScheduler(const CScheduler&) = delete;
    CScheduler& operator=(const CScheduler&) = delete;

    // The thread the owner started to run serviceQueue(); stop() joins it.
    std::thread m_service_thread;

    // Queues f to run at time t (a past t means at once). For a delay, pass
    // std::chrono::steady_clock::now() + delay.
    void schedule(Function f, std::chrono::steady_clock::time_point t);

    // Runs f first after delta and then again delta after each run ended,
    // until f throws or the scheduler stops.
    void scheduleEvery(Function f, std::chrono::milliseconds delta);

    // Moves every queued task earlier by delta_seconds (1 s to 1 h, anything
    // else is fatal), keeping their order. Tests use it to skip waiting.
    void MockForward(std::chrono::seconds delta_seconds);

    // The body of a servicing thread; returns after stop().
    void serviceQueue();

    // Asks every servicing thread to leave after its current task, then joins
    // m_service_thread if it is joinable. There is no way back from a stop.
    void stop();

    // The number of queued tasks; when there are any, also their earliest
    // and latest times (otherwise first and last are left untouched).
    size_t GetQueueInfo(std::chrono::steady_clock::time_point& first,
                        std::chrono::steady_clock::time_point& last) const;

    bool AreThreadsServicingQueue() const;

private:
    mutable Mutex newTaskMutex;
    std::condition_variable newTaskScheduled;
    std::multimap<std::chrono::steady_clock::time_point, Function> taskQueue;
    int nThreadsServicingQueue{0};
    bool stopRequested{false};
};

// Posts one scheduler task per callback and never has two running at once,
// so callbacks inserted from many threads run in insertion order on the
// scheduler's thread. Other tasks may run between two callbacks. A callback
// that throws ends its scheduler task with the exception; the callbacks
// after it stay scheduled.
//
// Thread-safe. The runner's mutex is never held while a callback runs or
// while the scheduler's mutex is taken. Flush or stop the scheduler before
// destroying the runner: its queued processing tasks point at it.
class SerialTaskRunner : public util::TaskRunnerInterface
{
public:
    explicit SerialTaskRunner(CScheduler& scheduler) : m_scheduler{scheduler} {}

    void insert(std::function<void()> func) override;
    // Only once no thread services the scheduler any more (fatal otherwise).
    void flush() override;
    size_t size() override;

private:
    CScheduler& m_scheduler;

    Mutex m_callbacks_mutex;
    std::list<std::function<void()>> m_callbacks_pending;
    bool m_are_callbacks_running{false};

    void MaybeScheduleProcessQueue();
    // Runs at most one callback.
    void ProcessQueue();
};

#endif // VELTRIX_SCHEDULER_H
