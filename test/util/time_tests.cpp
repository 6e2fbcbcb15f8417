#include <util/time.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Expected texts come from Python's datetime (years 1 to 9999) and, outside
// its range, from the same computation shifted by whole 400-year cycles.
struct FormatCase {
    int64_t t;
    std::string_view iso;
    std::string_view rfc1123;
};
constexpr FormatCase kFormatCases[] = {
    {0, "1970-01-01T00:00:00Z", "Thu, 01 Jan 1970 00:00:00 GMT"},
    {-1, "1969-12-31T23:59:59Z", "Wed, 31 Dec 1969 23:59:59 GMT"},
    {68169600, "1972-02-29T00:00:00Z", "Tue, 29 Feb 1972 00:00:00 GMT"},
    {951868799, "2000-02-29T23:59:59Z", "Tue, 29 Feb 2000 23:59:59 GMT"},
    {1234567890, "2009-02-13T23:31:30Z", "Fri, 13 Feb 2009 23:31:30 GMT"},
    {1700000000, "2023-11-14T22:13:20Z", "Tue, 14 Nov 2023 22:13:20 GMT"},
    {-2208988800, "1900-01-01T00:00:00Z", "Mon, 01 Jan 1900 00:00:00 GMT"},
    {4102444800, "2100-01-01T00:00:00Z", "Fri, 01 Jan 2100 00:00:00 GMT"},
    {-62135596800, "0001-01-01T00:00:00Z", "Mon, 01 Jan 0001 00:00:00 GMT"},
    // The ends of the RFC 1123 range, and one second beyond each.
    {253402300799, "9999-12-31T23:59:59Z", "Fri, 31 Dec 9999 23:59:59 GMT"},
    {-62167219200, "0000-01-01T00:00:00Z", "Sat, 01 Jan 0000 00:00:00 GMT"},
    {253402300800, "10000-01-01T00:00:00Z", ""},
    {-62167219201, "-001-12-31T23:59:59Z", ""},
    // Far outside any calendar in use: still exact, never a failure.
    {std::numeric_limits<int64_t>::max(), "292277026596-12-04T15:30:07Z", ""},
    {std::numeric_limits<int64_t>::min(), "-292277022657-01-27T08:29:52Z", ""},
};

TEST(TimeFormatTests, KnownDates)
{
    for (const auto& c : kFormatCases) {
        EXPECT_EQ(FormatISO8601DateTime(c.t), c.iso) << c.t;
        EXPECT_EQ(FormatISO8601Date(c.t), c.iso.substr(0, c.iso.find('T'))) << c.t;
        EXPECT_EQ(FormatRFC1123DateTime(c.t), c.rfc1123) << c.t;
    }
    // The date of a negative time is floored, not truncated toward zero.
    EXPECT_EQ(FormatISO8601Date(-86401), "1969-12-30");
    EXPECT_EQ(FormatISO8601Date(-86400), "1969-12-31");
}

struct ParseCase {
    std::string_view in;
    std::optional<int64_t> out;
};
constexpr ParseCase kParseCases[] = {
    {"1970-01-01T00:00:00Z", 0},
    {"1970-01-02T00:00:00Z", 86400},
    {"0000-01-01T00:00:00Z", -62167219200},
    {"9999-12-31T23:59:59Z", 253402300799},
    {"1969-12-31T23:59:59Z", -1},
    {"2000-02-29T12:00:00Z", 951825600},
    {"1900-02-29T00:00:00Z", std::nullopt}, // not a leap year
    {"2023-02-29T00:00:00Z", std::nullopt},
    {"2023-04-31T00:00:00Z", std::nullopt},
    {"2023-13-01T00:00:00Z", std::nullopt},
    {"2023-00-01T00:00:00Z", std::nullopt},
    {"2023-01-00T00:00:00Z", std::nullopt},
    // Time fields are only added up, never range-checked.
    {"2023-01-01T24:00:00Z", 1672617600},
    {"2023-01-01T99:99:99Z", 1672531200 + 99 * 3600 + 99 * 60 + 99},
    // Wrong shapes.
    {"2023-01-01t00:00:00Z", std::nullopt},
    {"2023-01-01T00:00:00z", std::nullopt},
    {"2023-01-01T00:00:00", std::nullopt},
    {"2023-01-01T00:00:00ZZ", std::nullopt},
    {"+023-01-01T00:00:00Z", std::nullopt},
    {"-023-01-01T00:00:00Z", std::nullopt},
    {"2023-+1-01T00:00:00Z", std::nullopt},
    {"2023-01-01T 1:00:00Z", std::nullopt},
    {"2023/01/01T00:00:00Z", std::nullopt},
    {"2023-01-01 00:00:00Z", std::nullopt},
    {"20230101T000000Z", std::nullopt},
    {"", std::nullopt},
};

TEST(TimeFormatTests, ParseISO8601DateTime)
{
    for (const auto& c : kParseCases) EXPECT_EQ(ParseISO8601DateTime(c.in), c.out) << c.in;
    // An embedded zero byte is just a wrong character.
    EXPECT_EQ(ParseISO8601DateTime(std::string_view{"2023-01-01T00:00:0\0Z", 20}), std::nullopt);
}

TEST(TimeFormatTests, ParseInvertsFormatOverFourDigitYears)
{
    // Steps that are prime to every calendar period visit all month, leap
    // year and time-of-day shapes.
    for (int64_t t = -62167219200; t <= 253402300799; t += 7'777'777 + 13) {
        const std::string text{FormatISO8601DateTime(t)};
        ASSERT_EQ(ParseISO8601DateTime(text), t) << text;
    }
}

TEST(TimeFormatTests, MillisecondsToTimeval)
{
    struct Case {
        int64_t ms;
        long sec;
        long usec;
    };
    constexpr Case kCases[] = {{0, 0, 0}, {1500, 1, 500000}, {-1500, -1, -500000}, {999, 0, 999000}, {-1, 0, -1000}, {86400000, 86400, 0}};
    for (const auto& c : kCases) {
        const timeval tv{MillisecondsToTimeval(c.ms)};
        EXPECT_EQ(tv.tv_sec, c.sec) << c.ms;
        EXPECT_EQ(tv.tv_usec, c.usec) << c.ms;
        const timeval tv2{MillisecondsToTimeval(std::chrono::milliseconds{c.ms})};
        EXPECT_EQ(tv2.tv_sec, c.sec) << c.ms;
        EXPECT_EQ(tv2.tv_usec, c.usec) << c.ms;
    }
}

class MockTimeTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        SetMockTime(0);
        MockableSteadyClock::ClearMockTime();
    }
};

TEST_F(MockTimeTest, NodeClockFollowsMockTime)
{
    EXPECT_EQ(GetMockTime(), 0s);
    SetMockTime(1700000000);
    EXPECT_EQ(GetMockTime(), 1700000000s);
    EXPECT_EQ(GetTime(), 1700000000);
    // The clock stands still at that whole second.
    EXPECT_EQ(NodeClock::now().time_since_epoch(), 1700000000s);
    EXPECT_EQ(NodeClock::now().time_since_epoch(), 1700000000s);

    SetMockTime(std::chrono::seconds{1});
    EXPECT_EQ(GetTime(), 1);

    // Off again: the system clock shows through.
    SetMockTime(0);
    EXPECT_EQ(GetMockTime(), 0s);
    const auto before{std::chrono::system_clock::now()};
    const auto now{NodeClock::now()};
    const auto after{std::chrono::system_clock::now()};
    EXPECT_GE(now.time_since_epoch(), before.time_since_epoch());
    EXPECT_LE(now.time_since_epoch(), after.time_since_epoch());
}

TEST_F(MockTimeTest, OversizedMockTimeSaturates)
{
    // The largest second count whose nanoseconds fit, and anything above it.
    SetMockTime(9223372036);
    EXPECT_EQ(GetTime(), 9223372036);
    SetMockTime(std::numeric_limits<int64_t>::max());
    EXPECT_EQ(NodeClock::now().time_since_epoch().count(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(GetTime(), 9223372036);
}

TEST_F(MockTimeTest, MockableSteadyClock)
{
    MockableSteadyClock::SetMockTime(5000ms);
    EXPECT_EQ(MockableSteadyClock::now().time_since_epoch(), 5000ms);
    MockableSteadyClock::SetMockTime(std::chrono::milliseconds{std::numeric_limits<int64_t>::max()});
    EXPECT_EQ(MockableSteadyClock::now().time_since_epoch().count(), std::numeric_limits<int64_t>::max());
    // The two mock times are independent.
    EXPECT_EQ(GetMockTime(), 0s);

    MockableSteadyClock::ClearMockTime();
    const auto before{std::chrono::steady_clock::now()};
    const auto now{MockableSteadyClock::now()};
    const auto after{std::chrono::steady_clock::now()};
    EXPECT_GE(now.time_since_epoch(), before.time_since_epoch());
    EXPECT_LE(now.time_since_epoch(), after.time_since_epoch());
}

TEST(MockTimeDeathTest, NegativeMockTimeIsFatal)
{
    EXPECT_DEATH(SetMockTime(-1), "void SetMockTime\\(std::chrono::seconds\\): Assertion `mock_time_in >= 0s' failed");
    EXPECT_DEATH(SetMockTime(std::chrono::seconds{-1}), "Assertion `mock_time_in >= 0s' failed");
    EXPECT_DEATH(MockableSteadyClock::SetMockTime(-1ms),
                 // The signature as each compiler spells it.
                 "static void MockableSteadyClock::SetMockTime\\(.*\\): Assertion `mock_time_in >= 0s' failed");
}

} // namespace
