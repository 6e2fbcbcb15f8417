// Time for the whole node: the wall clock (NodeClock) and a monotonic clock
// (MockableSteadyClock), each of which tests and the "setmocktime" command can
// pin to a fixed value; the UTC date texts of logs and RPC results; the one
// date format accepted as input; and a plain uninterruptible sleep.
//
// Thread-safe: the mock times are relaxed atomics that any thread may set or
// read (a reader sees the old or the new value); everything else is pure.
#ifndef VELTRIX_UTIL_TIME_H
#define VELTRIX_UTIL_TIME_H

#include <chrono> // IWYU pragma: export
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/time.h>

using namespace std::chrono_literals;

// The wall clock of the node. While a mock time is set it stands still at that
// whole second. Reading it at or before the Unix epoch is fatal ("ret > 0s").
struct NodeClock : public std::chrono::system_clock {
    using time_point = std::chrono::time_point<NodeClock>;
    static time_point now() noexcept;
    // Conversions through time_t would silently drop the mock time.
    static std::time_t to_time_t(const time_point&) = delete;
    static time_point from_time_t(std::time_t) = delete;
};
using NodeSeconds = std::chrono::time_point<NodeClock, std::chrono::seconds>;

// A monotonic clock for timeouts and rate limits that tests may pin; its mock
// time is given in milliseconds (0 means not mocked).
struct MockableSteadyClock : public std::chrono::steady_clock {
    using time_point = std::chrono::time_point<MockableSteadyClock>;
    using mock_time_point = std::chrono::time_point<MockableSteadyClock, std::chrono::duration<long long, std::milli>>;

    static time_point now() noexcept;
    // A negative value is a programming error ("mock_time_in >= 0s").
    static void SetMockTime(mock_time_point::duration mock_time_in);
    static void ClearMockTime();
};

// NodeClock::now() in whole seconds since the epoch.
int64_t GetTime();

// Pins NodeClock to the given second; 0 switches mocking off. A negative value
// is a programming error ("mock_time_in >= 0s"). Values above 9223372036 s
// (whose nanosecond count no longer fits in 64 bits) make the clock saturate.
void SetMockTime(int64_t mock_time_in);
void SetMockTime(std::chrono::seconds mock_time_in);

// The node mock time, 0 when none is set.
std::chrono::seconds GetMockTime();

// Sleeps for the whole duration; no interrupt object can cut it short and a
// signal only resumes it. Zero or negative returns at once.
void UninterruptibleSleep(const std::chrono::microseconds& n);

// Splits milliseconds into a timeval (both fields truncated toward zero, so a
// negative input gives negative fields).
struct timeval MillisecondsToTimeval(int64_t millis);
struct timeval MillisecondsToTimeval(std::chrono::milliseconds ms);

// UTC texts of a Unix time: "1970-01-01T00:00:00Z", "1970-01-01", and
// "Thu, 01 Jan 1970 00:00:00 GMT". The RFC 1123 form covers years 0000 to 9999
// and is empty outside them.
std::string FormatISO8601DateTime(int64_t nTime);
std::string FormatISO8601Date(int64_t nTime);
std::string FormatRFC1123DateTime(int64_t nTime);

// Parses exactly "YYYY-MM-DDTHH:MM:SSZ" (upper-case T and Z, a real calendar
// date; the time fields are any two digits and are simply added). Returns the
// seconds since the epoch, or nothing for any other input.
std::optional<int64_t> ParseISO8601DateTime(std::string_view str);

#endif // VELTRIX_UTIL_TIME_H
