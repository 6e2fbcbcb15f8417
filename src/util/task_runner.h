// util::TaskRunnerInterface: a serial queue of callbacks. Whatever the
// implementation, callbacks run one at a time, in the order they were
// inserted. The validation signals queue their notifications through one.
#ifndef VELTRIX_UTIL_TASK_RUNNER_H
#define VELTRIX_UTIL_TASK_RUNNER_H

#include <cstddef>
#include <functional>

namespace util {
class TaskRunnerInterface
{
public:
    virtual ~TaskRunnerInterface() = default;

    // Queues func to run after every callback inserted before it.
    virtual void insert(std::function<void()> func) = 0;

    // Runs every waiting callback on the calling thread, including those that
    // they insert, until none waits.
    virtual void flush() = 0;

    // The number of callbacks waiting (not counting one that is running).
    virtual size_t size() = 0;
};
} // namespace util

#endif // VELTRIX_UTIL_TASK_RUNNER_H
