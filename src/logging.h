// Minimal logging calls that write to standard error. The process-wide logger
// with categories, levels, the debug log file and rate limiting replaces this
// file; call sites keep these names.
#ifndef VELTRIX_LOGGING_H
#define VELTRIX_LOGGING_H

#include <tinyformat.h>

#include <cstdio>
#include <string>

namespace VeltrixLog::detail {
template <typename... Args>
void LogToStderr(const char* level, const char* fmt, const Args&... args)
{
    std::string msg;
    try {
        msg = tinyformat::format(fmt, args...);
    } catch (const tinyformat::format_error& e) {
        msg = std::string{"Error \""} + e.what() + "\" while formatting log message: " + fmt;
    }
    if (msg.empty() || msg.back() != '\n') msg += '\n';
    std::fprintf(stderr, "%s%s", level, msg.c_str());
}
} // namespace VeltrixLog::detail

#define LogInfo(...) ::VeltrixLog::detail::LogToStderr("", __VA_ARGS__)
#define LogWarning(...) ::VeltrixLog::detail::LogToStderr("[warning] ", __VA_ARGS__)
#define LogError(...) ::VeltrixLog::detail::LogToStderr("[error] ", __VA_ARGS__)

#endif // VELTRIX_LOGGING_H
