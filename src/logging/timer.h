// VeltrixLog::Timer times one long step (a database write, a flush) and logs
// around it, as a local object for the length of the step:
//
//     VeltrixLog::Timer<std::chrono::seconds> timer{__func__, "Flush 12 addresses", VeltrixLog::NET};
//
// in DumpAnchors() logs "DumpAnchors: Flush 12 addresses started" when made and
// "DumpAnchors: Flush 12 addresses completed (0.25s)" when it goes. With the
// category ALL the lines are info lines; otherwise debug lines of that
// category, written only when it is enabled. Log() adds lines in between,
// each with the time since the start. TimeType picks the unit printed:
// std::chrono::milliseconds ("(%.2fms)") or std::chrono::seconds ("(%.2fs)").
// Clock is the steady clock; tests put in their own.
//
// A timer belongs to the thread that made it.
#ifndef VELTRIX_LOGGING_TIMER_H
#define VELTRIX_LOGGING_TIMER_H

#include <logging.h>

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace VeltrixLog {

template <typename TimeType, typename Clock = std::chrono::steady_clock>
class Timer
{
    static_assert(std::is_same_v<TimeType, std::chrono::milliseconds> || std::is_same_v<TimeType, std::chrono::seconds>,
                  "a timer prints milliseconds or seconds");

public:
    Timer(std::string prefix, std::string title, LogFlags category = ALL, bool title_on_completion = true)
        : m_prefix{std::move(prefix)}, m_title{std::move(title)}, m_category{category},
          m_title_on_completion{title_on_completion}
    {
        Log(tinyformat::format("%s started", m_title));
        // Set only now, so the start line carries no duration.
        m_start_time = Clock::now();
    }

    ~Timer()
    {
        try {
            Log(m_title_on_completion ? tinyformat::format("%s completed", m_title) : std::string{"completed"});
        } catch (...) {
            // The end of a scope is no place to fail; the line is lost.
        }
    }

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void Log(const std::string& msg)
    {
        const auto now{Clock::now()};
        std::string text;
        if (!m_start_time) {
            text = tinyformat::format("%s: %s", m_prefix, msg);
        } else {
            const auto elapsed_ns{
                static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - *m_start_time).count())};
            if constexpr (std::is_same_v<TimeType, std::chrono::milliseconds>) {
                text = tinyformat::format("%s: %s (%.2fms)", m_prefix, msg, elapsed_ns / 1e6);
            } else {
                text = tinyformat::format("%s: %s (%.2fs)", m_prefix, msg, elapsed_ns / 1e9);
            }
        }
        if (m_category == ALL) {
            LogInfo("%s\n", text);
        } else {
            LogDebug(m_category, "%s\n", text);
        }
    }

private:
    std::optional<typename Clock::time_point> m_start_time;
    const std::string m_prefix;
    const std::string m_title;
    const LogFlags m_category;
    const bool m_title_on_completion;
};

} // namespace VeltrixLog

#endif // VELTRIX_LOGGING_TIMER_H
