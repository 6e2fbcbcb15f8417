#include <util/time.h>

#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>

namespace {
std::atomic<int64_t> g_mock_time{0};        // seconds; 0 = not mocked
std::atomic<int64_t> g_mock_steady_time{0}; // milliseconds; 0 = not mocked

// count * factor, saturated at the largest int64 (mock values are never
// negative), so an oversized mock time pins the clock instead of wrapping.
constexpr int64_t SaturatingScale(int64_t count, int64_t factor)
{
    if (count > std::numeric_limits<int64_t>::max() / factor) return std::numeric_limits<int64_t>::max();
    return count * factor;
}

struct CivilDate {
    int64_t year;
    unsigned month; // 1..12
    unsigned day;   // 1..31
};

// Days since 1970-01-01 to a proleptic Gregorian date and back, exact over the
// whole range of int64 seconds (eras of 400 years, March-based years).
constexpr CivilDate CivilFromDays(int64_t z)
{
    z += 719468;
    const int64_t era{(z >= 0 ? z : z - 146096) / 146097};
    const int64_t doe{z - era * 146097};
    const int64_t yoe{(doe - doe / 1460 + doe / 36524 - doe / 146096) / 365};
    const int64_t doy{doe - (365 * yoe + yoe / 4 - yoe / 100)};
    const int64_t mp{(5 * doy + 2) / 153};
    const auto day{static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1)};
    const auto month{static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9)};
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2 ? 1 : 0;
    const int64_t era{(y >= 0 ? y : y - 399) / 400};
    const int64_t yoe{y - era * 400};
    const int64_t doy{(153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1};
    const int64_t doe{yoe * 365 + yoe / 4 - yoe / 100 + doy};
    return era * 146097 + doe - 719468;
}

static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(2000, 3, 1) == 11017);
static_assert(CivilFromDays(-1).year == 1969 && CivilFromDays(-1).month == 12 && CivilFromDays(-1).day == 31);

constexpr bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr unsigned DaysInMonth(int64_t y, unsigned m)
{
    constexpr std::array<unsigned, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : days[m - 1];
}

struct BrokenDownTime {
    int64_t day_number; // days since 1970-01-01, floored
    CivilDate date;
    int hours, minutes, seconds;
};

constexpr BrokenDownTime BreakDown(int64_t t)
{
    int64_t days{t / 86400};
    int64_t tod{t % 86400};
    if (tod < 0) {
        tod += 86400;
        --days;
    }
    const int tod_i{static_cast<int>(tod)};
    return {days, CivilFromDays(days), tod_i / 3600, tod_i % 3600 / 60, tod_i % 60};
}
} // namespace

NodeClock::time_point NodeClock::now() noexcept
{
    const int64_t mocktime{g_mock_time.load(std::memory_order_relaxed)};
    const auto ret{mocktime ? std::chrono::nanoseconds{SaturatingScale(mocktime, 1'000'000'000)} :
                              std::chrono::system_clock::now().time_since_epoch()};
    Assert(ret > 0s);
    return time_point{ret};
}

int64_t GetTime()
{
    return std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now().time_since_epoch()).count();
}

void SetMockTime(int64_t mock_time_in)
{
    SetMockTime(std::chrono::seconds{mock_time_in});
}

void SetMockTime(std::chrono::seconds mock_time_in)
{
    Assert(mock_time_in >= 0s);
    g_mock_time.store(mock_time_in.count(), std::memory_order_relaxed);
}

std::chrono::seconds GetMockTime()
{
    return std::chrono::seconds{g_mock_time.load(std::memory_order_relaxed)};
}

MockableSteadyClock::time_point MockableSteadyClock::now() noexcept
{
    const int64_t mocktime_ms{g_mock_steady_time.load(std::memory_order_relaxed)};
    if (mocktime_ms) return time_point{std::chrono::nanoseconds{SaturatingScale(mocktime_ms, 1'000'000)}};
    return time_point{std::chrono::steady_clock::now().time_since_epoch()};
}

void MockableSteadyClock::SetMockTime(mock_time_point::duration mock_time_in)
{
    Assert(mock_time_in >= 0s);
    g_mock_steady_time.store(mock_time_in.count(), std::memory_order_relaxed);
}

void MockableSteadyClock::ClearMockTime()
{
    g_mock_steady_time.store(0, std::memory_order_relaxed);
}

void UninterruptibleSleep(const std::chrono::microseconds& n)
{
    if (n <= 0us) return;
    const auto secs{std::chrono::duration_cast<std::chrono::seconds>(n)};
    timespec req{};
    req.tv_sec = static_cast<time_t>(secs.count());
    req.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(n - secs).count());
    timespec rem{};
    while (nanosleep(&req, &rem) == -1 && errno == EINTR) {
        req = rem;
    }
}

struct timeval MillisecondsToTimeval(int64_t millis)
{
    struct timeval tv{};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(millis / 1000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>((millis % 1000) * 1000);
    return tv;
}

struct timeval MillisecondsToTimeval(std::chrono::milliseconds ms)
{
    return MillisecondsToTimeval(static_cast<int64_t>(ms.count()));
}

std::string FormatISO8601DateTime(int64_t nTime)
{
    const BrokenDownTime t{BreakDown(nTime)};
    return tinyformat::format("%04i-%02u-%02uT%02i:%02i:%02iZ", t.date.year, t.date.month, t.date.day, t.hours, t.minutes, t.seconds);
}

std::string FormatISO8601Date(int64_t nTime)
{
    const BrokenDownTime t{BreakDown(nTime)};
    return tinyformat::format("%04i-%02u-%02u", t.date.year, t.date.month, t.date.day);
}

std::string FormatRFC1123DateTime(int64_t nTime)
{
    // 0000-01-01 00:00:00 to 9999-12-31 23:59:59 UTC.
    if (nTime < -62167219200 || nTime > 253402300799) return {};
    constexpr std::array<const char*, 7> weekdays{"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const BrokenDownTime t{BreakDown(nTime)};
    const int64_t weekday{((t.day_number % 7) + 7) % 7};
    return tinyformat::format("%03s, %02u %03s %04i %02i:%02i:%02i GMT", weekdays[weekday], t.date.day, months[t.date.month - 1],
                              t.date.year, t.hours, t.minutes, t.seconds);
}

std::optional<int64_t> ParseISO8601DateTime(std::string_view str)
{
    constexpr size_t FORMAT_LEN{20}; // "YYYY-MM-DDTHH:MM:SSZ"
    if (str.size() != FORMAT_LEN || str[4] != '-' || str[7] != '-' || str[10] != 'T' || str[13] != ':' || str[16] != ':' ||
        str[19] != 'Z') {
        return std::nullopt;
    }
    const auto year{ToIntegral<uint16_t>(str.substr(0, 4))};
    const auto month{ToIntegral<uint8_t>(str.substr(5, 2))};
    const auto day{ToIntegral<uint8_t>(str.substr(8, 2))};
    const auto hours{ToIntegral<uint8_t>(str.substr(11, 2))};
    const auto minutes{ToIntegral<uint8_t>(str.substr(14, 2))};
    const auto seconds{ToIntegral<uint8_t>(str.substr(17, 2))};
    if (!year || !month || !day || !hours || !minutes || !seconds) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > DaysInMonth(*year, *month)) return std::nullopt;
    const int64_t days{DaysFromCivil(*year, *month, *day)};
    return days * 86400 + int64_t{*hours} * 3600 + int64_t{*minutes} * 60 + int64_t{*seconds};
}
