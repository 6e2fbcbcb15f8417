#include <util/string.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Pieces = std::vector<std::string>;

TEST(StringTests, Split)
{
    struct Case {
        std::string_view text;
        std::string_view seps;
        bool include_sep;
        Pieces expected;
    };
    const Case cases[] = {
        {"", ",", false, {""}},
        {"abc", ",", false, {"abc"}},
        {"a,b,c", ",", false, {"a", "b", "c"}},
        {"a,,b", ",", false, {"a", "", "b"}},
        {"a,,b", ",", true, {"a,", ",", "b"}},
        {",a,", ",", false, {"", "a", ""}},
        {",a,", ",", true, {",", "a,", ""}},
        {"a b\tc  d", " \t", false, {"a", "b", "c", "", "d"}},
        {"a,b", "", false, {"a,b"}},
        {"musig(a)/0)", ")", true, {"musig(a)", "/0)", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.seps));
        EXPECT_EQ(util::Split(c.text, c.seps, c.include_sep), c.expected);
    }

    // The view forms point into the text; a literal's NUL is not text.
    const std::string text{"x/y//z"};
    const auto views = util::Split<std::string_view>(text, "/");
    ASSERT_EQ(views.size(), 4u);
    EXPECT_EQ(views[3], "z");
    EXPECT_EQ(views[3].data(), text.data() + 5);
    const std::span<const char> sp{text};
    const auto spans = util::Split<std::span<const char>>(sp, "/", true);
    ASSERT_EQ(spans.size(), 4u);
    EXPECT_EQ(std::string_view(spans[0].data(), spans[0].size()), "x/");
    EXPECT_EQ(spans[2].data(), text.data() + 4);
    EXPECT_EQ(util::Split("p|q", "|"), (Pieces{"p", "q"}));
}

TEST(StringTests, Trim)
{
    struct Case {
        std::string_view text;
        std::string_view pattern;
        std::string_view expected;
    };
    const Case cases[] = {
        {" \f\n\r\t\vab c\v\t\r\n\f ", util::WHITESPACE, "ab c"},
        {"  \t ", util::WHITESPACE, ""},
        {"", util::WHITESPACE, ""},
        {" a ", "", " a "},
        {"xxaxbxx", "x", "axb"},
        {"-=a=-", "=-", "a"},
        {std::string_view("\0a\0", 3), std::string_view("\0", 1), "a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(util::TrimStringView(c.text, c.pattern), c.expected) << c.text;
        EXPECT_EQ(util::TrimString(c.text, c.pattern), c.expected) << c.text;
    }
    const std::string_view text{" mid "};
    EXPECT_EQ(util::TrimStringView(text).data(), text.data() + 1);
    EXPECT_EQ(util::TrimStringView("\n42 "), "42");
}

TEST(StringTests, HasPrefix)
{
    constexpr std::array<uint8_t, 6> prefix{0xFD, 0x87, 0xD8, 0x7E, 0xEB, 0x43};
    std::array<uint8_t, 16> addr{0xFD, 0x87, 0xD8, 0x7E, 0xEB, 0x43, 1, 2};
    EXPECT_TRUE(util::HasPrefix(addr, prefix));
    addr[5] = 0x44;
    EXPECT_FALSE(util::HasPrefix(addr, prefix));
    // Shorter than the prefix: false even though every byte it has matches.
    const std::vector<uint8_t> short_obj{0xFD, 0x87, 0xD8};
    EXPECT_FALSE(util::HasPrefix(short_obj, prefix));
    EXPECT_TRUE(util::HasPrefix(std::vector<uint8_t>(prefix.begin(), prefix.end()), prefix));
}

TEST(StringTests, ToString)
{
    EXPECT_EQ(util::ToString(0), "0");
    EXPECT_EQ(util::ToString(-42), "-42");
    EXPECT_EQ(util::ToString(uint32_t{4294967295}), "4294967295");
    EXPECT_EQ(util::ToString(int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
    // Grouping locales: see TinyformatTests.StringEntryIgnoresGlobalLocale.
}

} // namespace
