// Number parsing: ToIntegral, LocaleIndependentAtoi, ParseFixedPoint,
// ParseByteUnits and IsDigit; none depends on the locale or throws.
#include <util/moneystr.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <limits>
#include <locale>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kTwoTo64 = "18446744073709551616";

TEST(ParseTests, ToIntegralInt32)
{
    struct Case {
        std::string_view in;
        std::optional<int32_t> out;
    };
    constexpr Case kCases[] = {
        {"0", 0}, {"-0", 0}, {"007", 7}, {"-1", -1},
        {"2147483647", 2147483647}, {"-2147483648", std::numeric_limits<int32_t>::min()},
        {"2147483648", std::nullopt}, {"-2147483649", std::nullopt},
        {"+1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1\n", std::nullopt},
        {"1x", std::nullopt}, {"-", std::nullopt}, {"", std::nullopt}, {"--1", std::nullopt},
        {"1.0", std::nullopt}, {"0x1", std::nullopt}, {"١", std::nullopt},
    };
    for (const auto& c : kCases) EXPECT_EQ(ToIntegral<int32_t>(c.in), c.out) << '"' << c.in << '"';
}

TEST(ParseTests, ToIntegralOtherTypesAndBases)
{
    EXPECT_EQ(ToIntegral<uint8_t>("255"), uint8_t{255});
    EXPECT_EQ(ToIntegral<uint8_t>("256"), std::nullopt);
    EXPECT_EQ(ToIntegral<uint8_t>("-1"), std::nullopt);
    EXPECT_EQ(ToIntegral<uint8_t>("-0"), std::nullopt);  // no sign at all for unsigned types
    EXPECT_EQ(ToIntegral<uint16_t>("65535"), uint16_t{65535});
    EXPECT_EQ(ToIntegral<uint16_t>("65536"), std::nullopt);
    EXPECT_EQ(ToIntegral<uint32_t>("4294967295"), uint32_t{4294967295});
    EXPECT_EQ(ToIntegral<uint32_t>("4294967296"), std::nullopt);
    EXPECT_EQ(ToIntegral<int64_t>("-9223372036854775808"), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(ToIntegral<int64_t>("9223372036854775808"), std::nullopt);
    EXPECT_EQ(ToIntegral<uint64_t>("18446744073709551615"), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(ToIntegral<uint64_t>(kTwoTo64), std::nullopt);

    EXPECT_EQ(ToIntegral<uint8_t>("ff", 16), uint8_t{255});
    EXPECT_EQ(ToIntegral<uint8_t>("FF", 16), uint8_t{255});
    EXPECT_EQ(ToIntegral<uint8_t>("0xff", 16), std::nullopt);
    EXPECT_EQ(ToIntegral<uint8_t>("fg", 16), std::nullopt);
    EXPECT_EQ(ToIntegral<int32_t>("-zZ", 36), -(35 * 36 + 35));
    EXPECT_EQ(ToIntegral<uint32_t>("102", 2), std::nullopt);
}

TEST(ParseTests, LocaleIndependentAtoi)
{
    struct Case {
        std::string_view in;
        int32_t out;
    };
    constexpr Case kCases[] = {
        {" \t+42\n", 42}, {"42abc", 42}, {"4 2", 4}, {"-7", -7}, {"\v\f\r-7 ", -7},
        {"+-5", 0}, {"-+5", 0}, {"++5", 0}, {"+", 0}, {"abc", 0}, {"-", 0}, {"", 0}, {"+ 5", 0},
        {"99999999999", std::numeric_limits<int32_t>::max()},
        {"-99999999999", std::numeric_limits<int32_t>::min()},
        {"+99999999999x", std::numeric_limits<int32_t>::max()},
        {"-2147483648", std::numeric_limits<int32_t>::min()},
    };
    for (const auto& c : kCases) EXPECT_EQ(LocaleIndependentAtoi<int32_t>(c.in), c.out) << '"' << c.in << '"';

    EXPECT_EQ(LocaleIndependentAtoi<int8_t>("200"), 127);
    EXPECT_EQ(LocaleIndependentAtoi<int8_t>("-200"), -128);
    EXPECT_EQ(LocaleIndependentAtoi<uint8_t>("300"), 255);
    EXPECT_EQ(LocaleIndependentAtoi<uint8_t>("-1"), 0);
    EXPECT_EQ(LocaleIndependentAtoi<int16_t>("-40000"), -32768);
    EXPECT_EQ(LocaleIndependentAtoi<uint16_t>("70000"), 65535);
    EXPECT_EQ(LocaleIndependentAtoi<uint32_t>("4294967296"), 4294967295u);
    EXPECT_EQ(LocaleIndependentAtoi<int64_t>("-9223372036854775809"), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(LocaleIndependentAtoi<uint64_t>(kTwoTo64), std::numeric_limits<uint64_t>::max());
}

TEST(ParseTests, ParseFixedPointEightDecimals)
{
    struct Case {
        std::string_view in;
        std::optional<int64_t> out;
    };
    constexpr Case kCases[] = {
        {"0", 0}, {"-0", 0}, {"1", 100000000}, {"1.10", 110000000}, {"-1.5", -150000000},
        {"0.00000001", 1}, {"1e-3", 100000}, {"1E+3", 100000000000}, {"1e3", 100000000000},
        {"0.5e1", 500000000}, {"12.3456e-2", 12345600}, {"-0.00000001", -1},
        {"9999999999.99999999", 999999999999999999}, {"-9999999999.99999999", -999999999999999999},
        {"1000000000e-0", 100000000000000000},
        {"0.000000001", std::nullopt}, {"1e-9", std::nullopt}, {"10000000000", std::nullopt},
        {"0e9", 0}, {"0.0e9", 0}, {"0e10", std::nullopt}, {"0.0e10", std::nullopt}, {"00", std::nullopt}, {"01", std::nullopt}, {"-01", std::nullopt},
        {".5", std::nullopt}, {"1.", std::nullopt}, {"1e", std::nullopt}, {"1e+", std::nullopt},
        {"1e-", std::nullopt}, {"+1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
        {"", std::nullopt}, {"-", std::nullopt}, {"1.2.3", std::nullopt}, {"1,5", std::nullopt},
        {"1e1e1", std::nullopt}, {"1x", std::nullopt},
        // Exponents that would overflow when accumulated.
        {"1e99999999999999999999", std::nullopt}, {"1e-99999999999999999999", std::nullopt},
    };
    for (const auto& c : kCases) {
        int64_t out = 424242;
        const bool ok = ParseFixedPoint(c.in, 8, &out);
        EXPECT_EQ(ok, c.out.has_value()) << '"' << c.in << '"';
        EXPECT_EQ(out, c.out.value_or(424242)) << '"' << c.in << '"';  // untouched on failure
        EXPECT_EQ(ParseFixedPoint(c.in, 8, nullptr), ok) << '"' << c.in << '"';
    }
}

TEST(ParseTests, ParseFixedPointBounds)
{
    struct Case {
        std::string_view in;
        int decimals;
        std::optional<int64_t> out;
    };
    constexpr Case kCases[] = {
        {"100000000000000000", 0, 100000000000000000},
        {"1000000000000000000", 0, std::nullopt},
        {"999999999999999999", 0, 999999999999999999},
        {"-999999999999999999", 0, -999999999999999999},
        {"9999999999999999999", 0, std::nullopt},
        {"100000000000000000000e-20", 0, 1},
        {"99999999999999999999e-2", 0, std::nullopt},  // the mantissa alone exceeds the bound
        {"0.0000000000000000000000000001e28", 0, 1},
        {"1e17", 0, 100000000000000000},
        {"1e18", 0, std::nullopt},
        {"12", 2, 1200},
        {"12", -1, std::nullopt},
        {"120", -1, 12},
    };
    for (const auto& c : kCases) {
        int64_t out = 0;
        EXPECT_EQ(ParseFixedPoint(c.in, c.decimals, &out), c.out.has_value()) << c.in;
        if (c.out) {
            EXPECT_EQ(out, *c.out) << c.in;
        }
    }
}

TEST(ParseTests, ParseByteUnits)
{
    struct Case {
        std::string_view in;
        std::optional<uint64_t> out;
    };
    constexpr Case kCases[] = {
        {"5", 5242880}, {"5k", 5000}, {"5K", 5120}, {"5m", 5000000}, {"5M", 5242880},
        {"1g", 1000000000}, {"1G", 1073741824}, {"1t", 1000000000000}, {"1T", 1099511627776},
        {"0", 0}, {"0T", 0}, {"007k", 7000},
        {"K", std::nullopt}, {"5KB", std::nullopt}, {"5b", std::nullopt}, {"-5", std::nullopt},
        {"+5", std::nullopt}, {" 5", std::nullopt}, {"5 ", std::nullopt}, {"5 K", std::nullopt},
        {"", std::nullopt}, {"5.5M", std::nullopt},
        {"17592186044415", ((uint64_t{1} << 44) - 1) << 20},  // 2^44 - 1 megabytes
        {"17592186044416", std::nullopt},                   // 2^44 megabytes overflow
        {"26388279066624", std::nullopt},                   // (2^44 + 2^43) M wraps to a larger-looking 2^63
        {"18446744073709551615k", std::nullopt},
        {"16777215T", uint64_t{16777215} << 40},
        {"16777216T", std::nullopt},
    };
    for (const auto& c : kCases) EXPECT_EQ(ParseByteUnits(c.in, ByteUnit::M), c.out) << '"' << c.in << '"';
    EXPECT_EQ(ParseByteUnits("18446744073709551615", ByteUnit::NOOP), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(ParseByteUnits("3", ByteUnit::k), 3000u);
}

TEST(ParseTests, IsDigit)
{
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(IsDigit(static_cast<char>(c)), c >= '0' && c <= '9') << c;
    }
}

// Arbitrary short texts over the characters the parsers care about: nothing
// throws, and the parsers agree with each other where their grammars overlap.
TEST(ParseTests, ShortTextsAreHandledConsistently)
{
    constexpr char kAlphabet[] = {'0', '1', '9', '-', '+', '.', 'e', ' ', '\n', 'k', 'T', 'x', ':', '\0', '\xff'};
    std::string s;
    const auto check = [&] {
        const std::string_view sv{s};
        const auto strict = ToIntegral<int64_t>(sv);
        if (strict) {
            EXPECT_EQ(LocaleIndependentAtoi<int64_t>(sv), *strict) << s;
            int64_t fixed;
            if (ParseFixedPoint(sv, 0, &fixed)) {
                EXPECT_EQ(fixed, *strict) << s;
            }
        }
        int64_t fixed8;
        if (ParseFixedPoint(sv, 8, &fixed8)) {
            // An unsigned amount without exponent and with at most eight
            // decimals is also a money text of the same value.
            const size_t point = sv.find('.');
            const bool short_fraction = point == std::string_view::npos || sv.size() - point - 1 <= 8;
            if (MoneyRange(fixed8) && short_fraction && sv.find_first_of("-eE") == std::string_view::npos) {
                EXPECT_EQ(ParseMoney(sv), fixed8) << s;
            }
        }
        if (const auto money = ParseMoney(sv)) {
            EXPECT_EQ(ParseMoney(FormatMoney(*money)), money) << s;
        }
        (void)ParseByteUnits(sv, ByteUnit::NOOP);
        (void)LocaleIndependentAtoi<uint8_t>(sv);
        (void)ToIntegral<uint16_t>(sv, 16);
    };
    constexpr size_t n = std::size(kAlphabet);
    for (size_t len = 0; len <= 4; ++len) {
        size_t combinations = 1;
        for (size_t i = 0; i < len; ++i) combinations *= n;
        for (size_t idx = 0; idx < combinations; ++idx) {
            s.clear();
            for (size_t i = 0, rest = idx; i < len; ++i, rest /= n) s += kAlphabet[rest % n];
            ASSERT_NO_THROW(check()) << s;
        }
    }
}

// The parsers and money formatting ignore the C and C++ global locales. Runs
// only where a locale with a ',' decimal point or digit grouping is installed.
// A C++ locale that groups digits and uses a comma as decimal point; built
// here so the test runs on machines without any installed locale.
struct GroupingPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(ParseTests, IndependentOfLocale)
{
    const std::locale old_cpp = std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
    // The C library's locale as well, where one with a different decimal
    // point is installed.
    const std::string old_c = std::setlocale(LC_ALL, nullptr);
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8", "ru_RU.UTF-8"}) {
        if (std::setlocale(LC_ALL, name)) break;
    }

    EXPECT_EQ(FormatMoney(123456789012345), "1234567.89012345");
    EXPECT_EQ(ParseMoney("1234567.89012345"), 123456789012345);
    EXPECT_EQ(ParseMoney("1,5"), std::nullopt);
    int64_t v = 0;
    EXPECT_TRUE(ParseFixedPoint("1.5", 8, &v));
    EXPECT_EQ(v, 150000000);
    EXPECT_FALSE(ParseFixedPoint("1,5", 8, &v));
    EXPECT_EQ(ToIntegral<int32_t>("1234567"), 1234567);
    EXPECT_EQ(ToIntegral<int32_t>("1.234.567"), std::nullopt);
    EXPECT_EQ(LocaleIndependentAtoi<int32_t>("1.234"), 1);

    std::setlocale(LC_ALL, old_c.c_str());
    std::locale::global(old_cpp);
}

} // namespace
