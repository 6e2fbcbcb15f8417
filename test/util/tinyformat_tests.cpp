#include <tinyformat.h>
#include <util/string.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>

namespace {

// The arguments of one case, formatted through the run-time entry point so
// that malformed formats reach the formatter instead of failing the build.
struct Args {
    std::function<std::string(const char*)> run;
    int count;
};

template <typename... A>
Args With(A... a)
{
    return {[=](const char* fmt) { return tinyformat::format(fmt, a...); }, static_cast<int>(sizeof...(A))};
}

struct Case {
    const char* fmt;
    Args args;
    std::string expected;
    const char* error; // format_error text, or nullptr when formatting succeeds
};

constexpr const char* TOO_MANY = "tinyformat: Too many conversion specifiers in format string";
constexpr const char* NOT_ENOUGH = "tinyformat: Not enough conversion specifiers in format string";
constexpr const char* OUT_OF_RANGE = "tinyformat: Positional argument out of range";
constexpr const char* NON_POSITIONAL = "tinyformat: Non-positional argument used after a positional one";
constexpr const char* NO_STAR_ARG = "tinyformat: Not enough arguments to read variable width or precision";
constexpr const char* PERCENT_N = "tinyformat: %n conversion spec not supported";
constexpr const char* UNTERMINATED = "tinyformat: Conversion spec incorrectly terminated by end of string";
constexpr const char* NO_INT = "tinyformat: Cannot convert from argument type to integer for use as variable width or precision";

enum TestFlags : uint64_t { FLAG_LOW = 1, FLAG_HIGH = uint64_t{1} << 40 };

const Case CASES[] = {
    // Literal text and percent signs.
    {"100%% sure", With(), "100% sure", nullptr},
    {"%%%%", With(), "%%", nullptr},
    {"%5%", With(42), "   42", nullptr},
    {"h\xc3\xa9llo %s", With("w\xc3\xb6rld"), "h\xc3\xa9llo w\xc3\xb6rld", nullptr},
    // Widths, flags and their combinations.
    {"%5s", With("ab"), "   ab", nullptr},
    {"%-5s|", With("ab"), "ab   |", nullptr},
    {"%05d", With(-42), "-0042", nullptr},
    {"%-05d", With(42), "42   ", nullptr},
    {"%0-5d", With(42), "42   ", nullptr},
    {"%+05d", With(42), "+0042", nullptr},
    {"%+d", With(5), "+5", nullptr},
    {"% d", With(5), " 5", nullptr},
    {"% d", With(-5), "-5", nullptr},
    {"%+ d", With(5), "+5", nullptr},
    {"% +d", With(5), "+5", nullptr},
    {"% 05d", With(42), " 0042", nullptr},
    {"% s", With("a+b"), "a b", nullptr},
    {"%#x", With(255), "0xff", nullptr},
    {"%#o", With(8), "010", nullptr},
    // Precision on integers is a minimum character count, sign included.
    {"%.3d", With(5), "005", nullptr},
    {"%+.3d", With(5), "+005", nullptr},
    {"%.3d", With(-5), "-05", nullptr},
    {"%8.3d", With(5), "       5", nullptr},
    {"%.3x", With(10), "00a", nullptr},
    // Precision on "s" truncates, unpadded.
    {"%.3s", With("abcdef"), "abc", nullptr},
    {"%10.3s|", With("abcdef"), "abc|", nullptr},
    {"%.0s", With("abc"), "", nullptr},
    {"%.s", With("abc"), "", nullptr},
    {"%.3s", With(true), "1", nullptr},
    {"%.2s", With(3.14159), "3.", nullptr},
    {"%.4s", With(12345), "1234", nullptr},
    {"%.3s", With(std::string("abcdef")), "abc", nullptr},
    // Variable widths and precisions.
    {"%*d", With(5, 42), "   42", nullptr},
    {"%*d", With(-5, 42), "42   ", nullptr},
    {"%*d", With(5), "", TOO_MANY},
    {"%*s", With("x", "y"), "", NO_INT},
    {"%*s", With(std::string("x"), "y"), "", NO_INT},
    {"%*d", With(uint64_t{4294967301}, 7), "    7", nullptr},
    {"%*d", With(2.9, 7), " 7", nullptr},
    {"%*d", With(FLAG_LOW, 7), "7", nullptr},
    {"%.*f", With(2, 3.14159), "3.14", nullptr},
    {"%.*f", With(-1, 3.14159), "3.141590", nullptr},
    {"%*", With(3), "", UNTERMINATED},
    {"%*d", With(), "", NO_STAR_ARG},
    // Positional arguments.
    {"%2$s %1$s", With("a", "b"), "b a", nullptr},
    {"%1$s %1$s", With("a"), "a a", nullptr},
    {"%1$s", With("a", "b"), "a", nullptr},
    {"%s %1$s", With("a"), "a a", nullptr},
    {"%1$s %s", With("a", "b"), "", NON_POSITIONAL},
    {"%1$s %5d", With(1, 2), "", NON_POSITIONAL},
    {"%0$s", With("a", "b"), "", OUT_OF_RANGE},
    {"%3$s", With("a", "b"), "", OUT_OF_RANGE},
    {"%1$*2$d", With(42, 5), "   42", nullptr},
    {"%1$.*2$f", With(3.14159, 2), "3.14", nullptr},
    {"%1$*d", With(42, 5), "", NON_POSITIONAL},
    {"%1$*2d", With(42, 5), "", NON_POSITIONAL},
    {"%1$*$d", With(42, 5), "", OUT_OF_RANGE},
    {"%1$*3$d", With(42, 5), "", OUT_OF_RANGE},
    // Length modifiers are skipped; unknown letters end the conversion.
    {"%lld %zu %hhx %Lf %jd %td", With(1LL, size_t{2}, 255, 1.5, 3, 4), "1 2 ff 1.500000 3 4", nullptr},
    {"%'d", With(42), "42d", nullptr},
    {"%qd", With(42), "42d", nullptr},
    // Argument count and syntax errors.
    {"abc%", With(), "", UNTERMINATED},
    {"%-", With(1), "", UNTERMINATED},
    {"%d", With(), "", TOO_MANY},
    {"%s", With("a", "b"), "", NOT_ENOUGH},
    {"%s %s", With("a"), "", TOO_MANY},
    {"%n", With(1), "", PERCENT_N},
    // Base and case come from the letter, the text from the type.
    {"%x %d", With(255, 255), "ff 255", nullptr},
    {"%X", With(0xabcu), "ABC", nullptr},
    {"%o", With(8), "10", nullptr},
    {"%d", With("str"), "str", nullptr},
    {"%x", With(-1), "ffffffff", nullptr},
    {"%u", With(-1), "-1", nullptr},
    {"%x", With(int64_t{-1}), "ffffffffffffffff", nullptr},
    {"%d", With(std::numeric_limits<int64_t>::min()), "-9223372036854775808", nullptr},
    {"%u", With(std::numeric_limits<uint64_t>::max()), "18446744073709551615", nullptr},
    {"%d", With(static_cast<unsigned short>(65535)), "65535", nullptr},
    {"%d %x", With(FLAG_HIGH, FLAG_HIGH), "1099511627776 10000000000", nullptr},
    {"%.1f", With(2.25f), "2.2", nullptr},
    {"%e", With(12345.678), "1.234568e+04", nullptr},
    {"%E", With(0.5), "5.000000E-01", nullptr},
    {"%g %G", With(1e-10, 1e-10), "1e-10 1E-10", nullptr},
    {"%G %f", With(std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()), "INF -inf", nullptr},
    {"%a", With(1.0), "0x1p+0", nullptr},
    // bool: words under "s" only.
    {"%s", With(true), "true", nullptr},
    {"%5s", With(true), " true", nullptr},
    {"%d %u %x", With(true, false, true), "1 0 1", nullptr},
    {"%c", With(true), std::string(1, '\x01'), nullptr},
    // "%c" of numbers: one character, the low 8 bits.
    {"%c", With(65), "A", nullptr},
    {"%c", With(321), "A", nullptr},
    {"%c", With(66.9), "B", nullptr},
    {"%3c|", With(65), "  A|", nullptr},
    // char and unsigned char: numbers under the integer letters only.
    {"%d %s %c %p", With('A', 'A', 'A', 'A'), "65 A A A", nullptr},
    {"%d", With(static_cast<char>(0xFF)), "-1", nullptr},
    {"%x", With(static_cast<char>(0xFF)), "ffffffff", nullptr},
    {"%d %x %s", With(static_cast<unsigned char>(255), static_cast<unsigned char>(255), static_cast<unsigned char>('z')),
     "255 ff z", nullptr},
    {"%.0s|%.0c", With('A', 'B'), "A|B", nullptr},
    {"%*d", With('\x03', 1), "  1", nullptr},
    {"%*d", With(static_cast<unsigned char>(200), 1), std::string(199, ' ') + "1", nullptr},
    // Strings: all bytes of a std::string; "%p" only addresses pointers.
    {"%s|", With(std::string("a\0b", 3)), std::string("a\0b|", 4), nullptr},
    {"%p", With(std::string("text")), "text", nullptr},
    {"%p", With(255), "ff", nullptr},
    {"%5.2s|", With("abcdef"), "ab|", nullptr},
    {"%s", With(std::string_view("view")), "view", nullptr},
    // A null C string prints "(null)" and the text goes on.
    {"a%sb", With(static_cast<const char*>(nullptr)), "a(null)b", nullptr},
    {"a%6sb", With(static_cast<char*>(nullptr)), "a(null)b", nullptr},
    {"a%.3sb", With(static_cast<const char*>(nullptr)), "a(nub", nullptr},
    {"%p", With(static_cast<const char*>(nullptr)), "0", nullptr},
    {"%s", With(static_cast<const int*>(nullptr)), "0", nullptr},
};

TEST(TinyformatTests, FormatTable)
{
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.fmt);
        if (c.error == nullptr) {
            EXPECT_EQ(c.args.run(c.fmt), c.expected);
        } else {
            try {
                const std::string out = c.args.run(c.fmt);
                ADD_FAILURE() << "no error, output \"" << out << "\"";
            } catch (const tinyformat::format_error& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
    }
}

// The build-time check must pass every format the formatter accepts with
// that many arguments and refuse those it rejects for count or syntax.
TEST(TinyformatTests, BuildTimeCheckAgreesWithFormatter)
{
    using util::detail::CheckFormatString;
    using util::detail::FormatCheck;
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.fmt);
        const bool count_or_syntax_error = c.error != nullptr && std::string_view(c.error) != NO_INT;
        EXPECT_EQ(CheckFormatString(c.fmt, c.args.count) == FormatCheck::OK, !count_or_syntax_error);
    }
    // Syntax errors are told apart from count errors.
    EXPECT_EQ(CheckFormatString("abc%", 0), FormatCheck::MALFORMED);
    EXPECT_EQ(CheckFormatString("%n", 1), FormatCheck::MALFORMED);
    EXPECT_EQ(CheckFormatString("%1$s %s", 2), FormatCheck::MALFORMED);
    EXPECT_EQ(CheckFormatString("%s %s", 1), FormatCheck::COUNT_MISMATCH);
    EXPECT_EQ(CheckFormatString("%2$s", 1), FormatCheck::COUNT_MISMATCH);
    // The log line with the most arguments: 18 conversions and three "%%".
    constexpr const char* FEE_LINE = "%s %d %d%% %d %d %d %s %d %d%% %d %d %d %d %d %d %d%% %d %d";
    EXPECT_EQ(CheckFormatString(FEE_LINE, 18), FormatCheck::OK);
    EXPECT_EQ(CheckFormatString(FEE_LINE, 17), FormatCheck::COUNT_MISMATCH);
    EXPECT_EQ(CheckFormatString(FEE_LINE, 19), FormatCheck::COUNT_MISMATCH);
}

// The common conversions match the C library's printf.
TEST(TinyformatTests, MatchesSnprintf)
{
    auto c_format = [](const char* fmt, auto value) {
        char buf[256];
        const int n = std::snprintf(buf, sizeof(buf), fmt, value);
        return std::string(buf, n);
    };
    for (const char* fmt : {"%d", "%i", "%5d", "%-5d|", "%05d", "%+d", "% d", "%+.3d", "%x", "%X", "%#x", "%o", "%#o",
                            "%08x", "%-8X|", "%c", "%3c"}) {
        for (const int v : {0, 7, 65, 255, -1, -42, 123456, INT_MAX, INT_MIN}) {
            if (std::string_view(fmt).find('c') != std::string_view::npos && (v < 32 || v > 126)) continue;
            if (std::string_view(fmt) == "%+.3d" && v < 0) continue; // sign counts toward the precision here
            EXPECT_EQ(tinyformat::format(fmt, v), c_format(fmt, v)) << fmt << " " << v;
        }
    }
    for (const char* fmt : {"%lu", "%lx", "%lX", "%20lu", "%-20lu|"}) {
        for (const unsigned long v : {0UL, 1UL, 4294967296UL, std::numeric_limits<unsigned long>::max()}) {
            EXPECT_EQ(tinyformat::format(fmt, v), c_format(fmt, v)) << fmt << " " << v;
        }
    }
    for (const char* fmt : {"%lld", "%+lld", "%llx", "%020lld"}) {
        for (const long long v : {0LL, -1LL, 1LL << 40, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max()}) {
            EXPECT_EQ(tinyformat::format(fmt, v), c_format(fmt, v)) << fmt << " " << v;
        }
    }
    for (const char* fmt : {"%f", "%.2f", "%10.3f", "%-10.1f|", "%+.1f", "% .1f", "%08.3f", "%.0f", "%#.0f", "%e", "%.3e",
                            "%E", "%g", "%.10g", "%G", "%#g", "%5.1e"}) {
        for (const double v : {0.0, 1.0, -2.5, 3.14159265, 1e-5, 123456789.0, 1e20, -0.0001234}) {
            EXPECT_EQ(tinyformat::format(fmt, v), c_format(fmt, v)) << fmt << " " << v;
        }
    }
    for (const char* fmt : {"%s", "%10s", "%-10s|", "%.2s", "%.0s|"}) {
        for (const char* v : {"", "a", "hello", "hello, world"}) {
            EXPECT_EQ(tinyformat::format(fmt, v), c_format(fmt, v)) << fmt << " " << v;
        }
    }
    int object = 0;
    EXPECT_EQ(tinyformat::format("%p", &object), c_format("%p", static_cast<void*>(&object)));
    const char* text = "abc";
    EXPECT_EQ(tinyformat::format("%p", text), c_format("%p", text));
    char buf[64];
    const int n = std::snprintf(buf, sizeof(buf), "%p %p", static_cast<void*>(&object), static_cast<void*>(&object));
    EXPECT_EQ(tinyformat::format("%s %d", &object, &object), std::string(buf, n));
}

TEST(TinyformatTests, ArgumentKinds)
{
    // Character arrays print up to their NUL, and never past their end.
    char buf[8] = "ab";
    EXPECT_EQ(tinyformat::format("[%s]", buf), "[ab]");
    const char full[3] = {'x', 'y', 'z'};
    EXPECT_EQ(tinyformat::format("[%s]", full), "[xyz]");
    EXPECT_EQ(tinyformat::format("%.2s|%5.1s|", buf, buf), "ab|a|");
    EXPECT_EQ(tinyformat::format("%p", "lit").substr(0, 2), "0x");

    // Atomics are loaded once and printed as their plain kind.
    const std::atomic<int> ai{-7};
    const std::atomic<uint64_t> au{std::numeric_limits<uint64_t>::max()};
    const std::atomic<TestFlags> af{FLAG_HIGH};
    EXPECT_EQ(tinyformat::format("%d %u %d %c", ai, au, af, std::atomic<int>{65}), "-7 18446744073709551615 1099511627776 A");
    EXPECT_EQ(tinyformat::format("%*d|", ai, 1), "1      |");

    // The standard quoted view: escapes the delimiter and the escape character
    // and pads as one piece.
    const std::string raw{"x\"y&z"};
    EXPECT_EQ(tinyformat::format("%s", std::quoted(raw, '"', '&')), "\"x&\"y&&z\"");
    EXPECT_EQ(tinyformat::format("%12s", std::quoted(raw, '"', '&')), "   \"x&\"y&&z\"");
    EXPECT_EQ(tinyformat::format("%.3s", std::quoted(raw, '"', '&')), "\"x&");
    EXPECT_THROW(tinyformat::format("%*d", std::quoted(raw, '"', '&'), 1), tinyformat::format_error);

    // Many arguments of mixed kinds.
    EXPECT_EQ(tinyformat::format("%s %d %u %s %.1f %s %c %x %s %d %s %d %s %d %s %d %s %d", "a", -1, 2u, std::string("b"), 0.25, true,
                                 'c', 255u, std::string_view("d"), int64_t{-5}, "e", 6, "f", 7, "g", 8, "h", 9),
              "a -1 2 b 0.2 true c ff d -5 e 6 f 7 g 8 h 9");
}

// A type whose text form refuses some values, as an enumeration's may.
enum class Shade { LIGHT, DARK, BROKEN };
std::ostream& operator<<(std::ostream& os, Shade s)
{
    switch (s) {
    case Shade::LIGHT: return os << "light";
    case Shade::DARK: return os << "dark";
    default: break;
    }
    os.setstate(std::ios_base::failbit);
    return os;
}

TEST(TinyformatTests, CallerStreamState)
{
    // A stream in hex state prints "%s" of 255 in decimal, then is in its own
    // state again.
    std::ostringstream os;
    os << std::hex << std::setfill('*') << std::setprecision(3) << std::showpos << std::left;
    const auto flags = os.flags();
    os.width(9);
    tinyformat::format(os, "%s|%08.2f|%-4s|", 255, 1.5, "ab");
    EXPECT_EQ(os.str(), "255|00001.50|ab  |");
    EXPECT_EQ(os.flags(), flags);
    EXPECT_EQ(os.width(), 9);
    EXPECT_EQ(os.precision(), 3);
    EXPECT_EQ(os.fill(), '*');
    os.width(0);
    os << 255;
    EXPECT_EQ(os.str(), "255|00001.50|ab  |ff");

    // After a format error the text written so far stays, and the state is
    // restored all the same.
    // (These formats fail the build-time check, so they go to the core.)
    std::ostringstream err_os;
    err_os << std::hex;
    const int value = 10;
    const tinyformat::FormatArg ten[]{tinyformat::FormatArg(value)};
    EXPECT_THROW(tinyformat::formatImpl(err_os, "%s %s", ten, 1), tinyformat::format_error);
    EXPECT_EQ(err_os.str(), "10 ");
    EXPECT_EQ(err_os.flags(), std::ios::hex | std::ios::skipws);
    std::ostringstream end_os;
    EXPECT_THROW(tinyformat::formatImpl(end_os, "abc%", nullptr, 0), tinyformat::format_error);
    EXPECT_EQ(end_os.str(), "abc");

    // A value that refuses to print leaves nothing and the stream usable; the
    // rest of the text goes on.
    std::ostringstream shade_os;
    tinyformat::format(shade_os, "[%s][%s][%s]", Shade::LIGHT, Shade::BROKEN, Shade::DARK);
    EXPECT_TRUE(shade_os.good());
    EXPECT_EQ(shade_os.str(), "[light][][dark]");
    std::ostringstream null_os;
    tinyformat::format(null_os, "a%sb", static_cast<const char*>(nullptr));
    EXPECT_TRUE(null_os.good());
    EXPECT_EQ(null_os.str(), "a(null)b");

    // A pending width from a truncated "%.Ns" never pads literal text.
    EXPECT_EQ(tinyformat::format("%8.1s-%s", "xyz", "q"), "x-q");
}

// A locale that groups digits in threes, as many user locales do.
struct GroupingPunct : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
    char do_decimal_point() const override { return '#'; }
};

TEST(TinyformatTests, StringEntryIgnoresGlobalLocale)
{
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
    std::ostringstream grouped;
    grouped << 1234567;
    EXPECT_EQ(grouped.str(), "1,234,567"); // the locale does group
    EXPECT_EQ(tinyformat::format("%d %.1f %.5s %s", 1234567, 2.5, 1234567, 1234567u), "1234567 2.5 12345 1234567");
    EXPECT_EQ(util::ToString(4294967295u), "4294967295");
    EXPECT_EQ(util::ToString(-2147483647 - 1), "-2147483648");
    std::locale::global(previous);
}

TEST(TinyformatTests, RuntimeFormatText)
{
    // A text known only at run time binds to the unchecked entry point and is
    // checked when it runs.
    const char* fmt = "%s=%d";
    EXPECT_EQ(tinyformat::format(fmt, "n", 3), "n=3");
    EXPECT_THROW(tinyformat::format(fmt, "n"), tinyformat::format_error);
    std::string owned = "%d%%";
    EXPECT_EQ(tinyformat::format(owned.data(), 50), "50%");
    EXPECT_EQ(tinyformat::format("100%%"), "100%");
}

} // namespace
