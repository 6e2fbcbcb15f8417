// FormatMoney and ParseMoney: exact decimal coin texts and the money range.
#include <util/moneystr.h>

#include <consensus/amount.h>

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

TEST(MoneyTests, FormatMoney)
{
    struct Case {
        CAmount in;
        std::string_view out;
    };
    constexpr Case kCases[] = {
        {0, "0.00"},
        {1, "0.00000001"},
        {10, "0.0000001"},
        {1000000, "0.01"},
        {10000000, "0.10"},
        {12345678, "0.12345678"},
        {100000000, "1.00"},
        {123456789, "1.23456789"},
        {-1, "-0.00000001"},
        {-100000000, "-1.00"},
        {-123450000, "-1.2345"},
        {MAX_MONEY, "21000000.00"},
        {MAX_MONEY + 1, "21000000.00000001"},
        {std::numeric_limits<CAmount>::max(), "92233720368.54775807"},
        {std::numeric_limits<CAmount>::min(), "-92233720368.54775808"},
    };
    for (const auto& c : kCases) EXPECT_EQ(FormatMoney(c.in), c.out) << c.in;
}

TEST(MoneyTests, ParseMoney)
{
    struct Case {
        std::string_view in;
        std::optional<CAmount> out;
    };
    constexpr Case kCases[] = {
        {" 1 ", COIN},
        {"\t\n\v\f\r1\r\n", COIN},
        {".", 0},
        {".5", 50000000},
        {"5.", 500000000},
        {"0.00000001", 1},
        {"1.23456789", 123456789},
        {"0000000001", COIN},   // ten digits, leading zeros allowed
        {"21000000", MAX_MONEY},
        {"21000000.00000000", MAX_MONEY},
        {"0", 0},
        {"0.000000001", std::nullopt},
        {"21000000.00000001", std::nullopt},
        {"9999999999", std::nullopt},   // ten digits but out of range
        {"00000000001", std::nullopt},  // eleven digits
        {"99999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"+1", std::nullopt},
        {"1 .5", std::nullopt},
        {"1,5", std::nullopt},
        {"1e3", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1..", std::nullopt},
        {"1.5x", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {" \t\n", std::nullopt},
        {std::string_view{"1\0", 2}, std::nullopt},
        {std::string_view{"\0" "1", 2}, std::nullopt},
        {std::string_view{"1.5\0" "0", 5}, std::nullopt},
    };
    for (const auto& c : kCases) EXPECT_EQ(ParseMoney(c.in), c.out) << '"' << c.in << '"';
}

TEST(MoneyTests, RoundTripAcrossTheRange)
{
    for (CAmount n : {CAmount{0}, CAmount{1}, CAmount{99999999}, COIN, COIN + 1, 123456789012345, MAX_MONEY - 1, MAX_MONEY}) {
        EXPECT_EQ(ParseMoney(FormatMoney(n)), n) << n;
    }
    // Formatting works for every amount; parsing refuses those outside the range.
    EXPECT_EQ(ParseMoney(FormatMoney(MAX_MONEY + 1)), std::nullopt);
    EXPECT_EQ(ParseMoney(FormatMoney(-1)), std::nullopt);
}

TEST(MoneyTests, MoneyRange)
{
    EXPECT_TRUE(MoneyRange(0));
    EXPECT_TRUE(MoneyRange(MAX_MONEY));
    EXPECT_FALSE(MoneyRange(-1));
    EXPECT_FALSE(MoneyRange(MAX_MONEY + 1));
    EXPECT_EQ(MAX_MONEY, 2100000000000000);
}

} // namespace
