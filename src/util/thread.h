// The frame of every long-lived thread: std::thread(&util::TraceThread,
// "scheduler", [&] { scheduler.serviceQueue(); }).
#ifndef VELTRIX_UTIL_THREAD_H
#define VELTRIX_UTIL_THREAD_H

#include <functional>
#include <string_view>

namespace util {
// Names the calling thread, logs "<name> thread start", runs thread_func and
// logs "<name> thread exit". An exception that escapes thread_func is reported
// (with the thread name as context) and thrown on; as nothing above a thread
// body catches it, the process then ends. An empty thread_func counts as a
// throwing one.
void TraceThread(std::string_view thread_name, std::function<void()> thread_func);
} // namespace util

#endif // VELTRIX_UTIL_THREAD_H
