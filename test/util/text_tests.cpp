// Text helpers: SanitizeString, EscapeForTerminal, case changes,
// FormatParagraph, SplitHostPort, LineReader, ReplaceAll, Vector and
// LookupInMap.
#include <util/strencodings.h>
#include <util/vector.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

// Characters outside the set chosen by the rule are dropped, with nothing put in their place. This
// does not interpret paths: under the filename rule "../x/y" keeps its dots and loses only the
// slashes, giving "..xy".
TEST(TextTests, SanitizeString)
{
    struct Case {
        std::string_view in;
        int rule;
        std::string_view out;
    };
    // The last case passes its length of 5, because a view built from the literal alone would end
    // at the zero byte and never reach the bytes after it.
    constexpr Case kCases[] = {
        {"a<b>c\n", SAFE_CHARS_DEFAULT, "abc"},
        {"abc:1.0(x; y)", SAFE_CHARS_UA_COMMENT, "abc1.0x; y"},
        {"abc:1.0(x; y)", SAFE_CHARS_DEFAULT, "abc:1.0(x; y)"},
        {"my file!.dat", SAFE_CHARS_FILENAME, "myfile.dat"},
        {"../x/y", SAFE_CHARS_FILENAME, "..xy"},
        {"/rest/tx/ab%20c?x=1#f", SAFE_CHARS_URI, "/rest/tx/ab%20c?x=1#f"},
        {"/a b\"<>\\^`{|}", SAFE_CHARS_URI, "/ab"},
        {"", SAFE_CHARS_DEFAULT, ""},
        // A forged log line loses its line breaks and control bytes.
        {"ok\r\n2026-01-01T00:00:00Z [net] fake\x1b[0m", SAFE_CHARS_DEFAULT, "ok2026-01-01T00:00:00Z net fake0m"},
        {std::string_view{"a\0b\xc3\xa9", 5}, SAFE_CHARS_DEFAULT, "ab"},
    };
    for (const auto& c : kCases) EXPECT_EQ(SanitizeString(c.in, c.rule), c.out) << '"' << c.in << "\" rule " << c.rule;
    EXPECT_EQ(SanitizeString("a<b>"), "ab");  // default rule
}

// Each safe set is exactly the letters, the digits and its listed characters.
TEST(TextTests, SanitizeStringSets)
{
    // Every byte value goes in once, in ascending order, so the output is the accepted set itself
    // and both a missing and an extra character show.
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    const std::string alnum_sorted = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // Builds the set in ascending byte order, however the extra characters are written, because
    // the sanitizer keeps the order of its input.
    const auto expected = [&](std::string extra) {
        std::string set = alnum_sorted + extra;
        std::string out;
        for (int c = 0; c < 256; ++c) {
            if (set.find(static_cast<char>(c)) != std::string::npos) out += static_cast<char>(c);
        }
        return out;
    };
    EXPECT_EQ(SanitizeString(all, SAFE_CHARS_DEFAULT), expected(" .,;-_/:?@()"));
    EXPECT_EQ(SanitizeString(all, SAFE_CHARS_UA_COMMENT), expected(" .,;-_?@"));
    EXPECT_EQ(SanitizeString(all, SAFE_CHARS_FILENAME), expected(".-_"));
    EXPECT_EQ(SanitizeString(all, SAFE_CHARS_URI), expected("!*'();:@&=+$,/?#[]-_.~%"));
}

TEST(TextTests, EscapeForTerminal)
{
    struct Case {
        std::string_view text;
        size_t max_bytes;
        bool keep_line_feeds;
        std::string_view shown;
    };
    using namespace std::string_view_literals;
    // In "ab" plus the euro sign, the sign takes offsets 2 to 4. A limit of 4 would split it, so
    // the cut moves back to 2; a limit of 5 takes the whole text and no note is added. The
    // literals are split after \x9b because a hex escape swallows all hex digits that follow, the
    // "2" included.
    const Case kCases[]{
        {"plain text"sv, 100, false, "plain text"sv},
        {"a\nb"sv, 100, false, "a\\x0ab"sv},
        {"a\nb"sv, 100, true, "a\nb"sv},
        {"\r\t\0\x7f"sv, 100, true, "\\x0d\\x09\\x00\\x7f"sv},
        {"\x1b[31mred\x1b[0m"sv, 100, false, "\\x1b[31mred\\x1b[0m"sv},
        // C1 CSI is escaped; a no-break space (U+00A0) and other text is not.
        {"\xc2\x9b" "2J\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"sv, 100, false,
         "\\xc2\\x9b" "2J\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"sv},
        // Not UTF-8: each byte escaped.
        {"\xff\xc0\xaf\xed\xa0\x80z\xe2\x82"sv, 100, false,
         "\\xff\\xc0\\xaf\\xed\\xa0\\x80z\\xe2\\x82"sv},
        {"abc"sv, 3, false, "abc"sv},
        {"abcdef"sv, 3, false, "abc... (6 bytes in all)"sv},
        // Never cut inside a character; the limit counts the input's bytes.
        {"ab\xe2\x82\xac"sv, 4, false, "ab... (5 bytes in all)"sv},
        {"ab\xe2\x82\xac"sv, 5, false, "ab\xe2\x82\xac"sv},
        {"\n\n\n\n"sv, 2, false, "\\x0a\\x0a... (4 bytes in all)"sv},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(EscapeForTerminal(c.text, c.max_bytes, c.keep_line_feeds), c.shown)
            << testing::PrintToString(std::string{c.text});
    }
    // A cut text costs what its kept part costs, however long the rest is.
    const std::string huge(10'000'000, '\x1b');
    // Nothing here measures time; work proportional to the whole input would only show as a slower
    // test.
    EXPECT_EQ(EscapeForTerminal(huge, 2), "\\x1b\\x1b... (10000000 bytes in all)");
}

// Only ASCII letters may change. The characters next to the letter ranges, @ [ ` and {, catch a
// range that is off by one at either end.
TEST(TextTests, CaseChanges)
{
    EXPECT_EQ(Capitalize("abc"), "Abc");
    EXPECT_EQ(Capitalize("zZ"), "ZZ");
    EXPECT_EQ(Capitalize("1abc"), "1abc");
    EXPECT_EQ(Capitalize("Abc"), "Abc");
    EXPECT_EQ(Capitalize(""), "");
    EXPECT_EQ(Capitalize("\xe9t\xe9"), "\xe9t\xe9");
    EXPECT_EQ(ToLower("AbC-Z"), "abc-z");
    EXPECT_EQ(ToUpper("economical"), "ECONOMICAL");
    EXPECT_EQ(ToUpper("a-z@[`{"), "A-Z@[`{");
    EXPECT_EQ(ToLower("@AZ[\xc3\x89"), "@az[\xc3\x89");  // bytes above 127 untouched
    EXPECT_EQ(ToLower(""), "");
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    // For each byte value, upper-casing first must make no difference to the lower-case result, so
    // a non-letter altered by ToUpper alone would show.
    EXPECT_EQ(ToLower(ToUpper(all)), ToLower(all));
    EXPECT_EQ(ToUpper(all).size(), 256u);
}

TEST(TextTests, FormatParagraph)
{
    struct Case {
        std::string_view in;
        // Longest line allowed, indent included; only a single word too long for it may stick out.
        size_t width;
        // Spaces put before the lines that wrapping starts; the first line gets none.
        size_t indent;
        std::string_view out;
    };
    // In the first case "aaaa bbbb" takes 9 of 10 columns and " cccc" would make 14, so the line
    // breaks there. The indent of 2 then leaves 8 columns, too few for the 9 of "cccc dddd", so
    // dddd gets a line of its own. The line feed takes the place of the one space at the break.
    constexpr Case kCases[] = {
        {"aaaa bbbb cccc dddd", 10, 2, "aaaa bbbb\n  cccc\n  dddd"},
        {"abcdefgh ij", 5, 0, "abcdefgh\nij"},
        {"abcdef", 3, 0, "abcdef"},
        {"ab\ncd", 10, 0, "ab\ncd"},
        {"aaaa bbbb", 4, 0, "aaaa\nbbbb"},
        {"", 10, 0, ""},
        {"aaaa bbbb", 9, 0, "aaaa bbbb"},        // a line of exactly the width
        {"aa bb cc", 5, 0, "aa bb\ncc"},         // space exactly at the width
        {"aa  bb", 3, 0, "aa \nbb"},             // other spaces are copied
        {"a\nb\n", 5, 3, "a\nb\n"},
        {"aaaa bbbb\ncc dd ee", 6, 1, "aaaa\n bbbb\ncc dd\n ee"},  // no indent after an input line feed
        {"aaaaaa\nbb", 3, 0, "aaaaaa\nbb"},      // long word ended by a line feed
        {"xx yy", 2, 2, "xx\n  yy"},             // no room at all after the indent
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(FormatParagraph(c.in, c.width, c.indent), c.out) << '"' << c.in << "\" " << c.width << '/' << c.indent;
    }
}

// Option help is wrapped at 72 with indent 7: every line fits, continuation
// lines carry the indent, and no word is lost or split.
TEST(TextTests, FormatParagraphWrapsLongText)
{
    std::string text;
    // Word lengths run from 1 to 9, far below the 65 columns left after the indent, so no word can
    // force a line past 72.
    for (int i = 0; i < 60; ++i) text += std::string(1 + i % 9, static_cast<char>('a' + i % 26)) + ' ';
    text += "end";
    const std::string out = FormatParagraph(text, 72, 7);
    std::string rejoined;
    size_t lines = 0;
    for (const auto& line : util::Split(out, "\n")) {
        EXPECT_LE(line.size(), 72u) << line;
        std::string_view body{line};
        if (lines++ > 0) {
            ASSERT_TRUE(body.starts_with("       ")) << line;
            body.remove_prefix(7);
        }
        // Each break replaced exactly one space, so joining the stripped lines with single spaces
        // must give the input back.
        if (!rejoined.empty()) rejoined += ' ';
        rejoined += body;
    }
    // The text has 291 letters in 60 words, 60 spaces and "end", 354 characters in all. Four lines
    // hold at most 72 + 3 * 65 plus the three spaces at the breaks, which is 270.
    EXPECT_GT(lines, 4u);
    EXPECT_EQ(rejoined, text);
}

// An indent larger than the width breaks a precondition and ends the process with an assertion.
// Equal values are allowed, as the case with width 2 and indent 2 above shows.
TEST(TextTestsDeathTest, FormatParagraphWidthBelowIndent)
{
    EXPECT_DEATH(FormatParagraph("abc", 2, 3), "width >= indent");
}

// A port is split off only at a last colon that is either the sole one or directly preceded by a
// closing bracket. Other text with several colons, such as "::1" or "a:b:c", is taken whole as the
// host. Brackets around the host are removed, with or without a port.
TEST(TextTests, SplitHostPort)
{
    struct Case {
        std::string_view in;
        // The expected return value. False does not mean that the outputs were left alone:
        // "host:0" returns false but still stores "host" and port 0, while an unparsable port
        // leaves the port untouched and the whole input in host.
        bool valid;
        std::string_view host;
        uint16_t port;  // 9999: left untouched
    };
    constexpr Case kCases[] = {
        {"127.0.0.1:80", true, "127.0.0.1", 80},
        {"[::1]:80", true, "::1", 80},
        {"::1", true, "::1", 9999},
        {"[::1]", true, "::1", 9999},
        {"a:b:c", true, "a:b:c", 9999},
        {":80", true, "", 80},
        {"host:0", false, "host", 0},
        {"host:65536", false, "host:65536", 9999},
        {"host:+80", false, "host:+80", 9999},
        {"host:-1", false, "host:-1", 9999},
        {"host: 80", false, "host: 80", 9999},
        {"host:", false, "host:", 9999},
        {"host:080", true, "host", 80},
        {"host:65535", true, "host", 65535},
        {"host", true, "host", 9999},
        {"", true, "", 9999},
        {"[]:1", true, "", 1},
        {"[", true, "[", 9999},
        {"[::1]:x", false, "[::1]:x", 9999},
        {"[1:2]x:3", true, "[1:2]x:3", 9999},  // not bracketed before the colon: bare address
        {"example.com:8333", true, "example.com", 8333},
    };
    for (const auto& c : kCases) {
        uint16_t port = 9999;
        // Starts with text that no case expects, so a host that is never written shows even where
        // the expected one is empty.
        std::string host = "stale";
        EXPECT_EQ(SplitHostPort(c.in, port, host), c.valid) << '"' << c.in << '"';
        EXPECT_EQ(host, c.host) << '"' << c.in << '"';
        EXPECT_EQ(port, c.port) << '"' << c.in << '"';
    }
}

// The span points at the view's own memory without a copy. The tests below pass string literals or
// views of them, whose storage lasts for the whole program.
std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span{s.data(), s.size()}); }

TEST(TextTests, LineReaderLimitAndRecovery)
{
    const std::string_view buf = "abc\nabcd";
    LineReader reader(AsBytes(buf), 3);
    EXPECT_EQ(reader.ReadLine(), "abc");
    EXPECT_EQ(reader.Remaining(), 4u);
    // "abcd" has no line feed, but its 4 bytes already exceed the limit of 3, so this throws
    // instead of returning nullopt as a shorter unfinished line does.
    try {
        (void)reader.ReadLine();
        ADD_FAILURE() << "expected a throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "max_line_length exceeded by LineReader");
    }
    // The cursor is back before "abcd": it can still be read by length.
    EXPECT_EQ(reader.Remaining(), 4u);
    EXPECT_EQ(reader.ReadLength(4), "abcd");
    // At the end of the buffer ReadLine returns nullopt and a read of zero bytes succeeds; only
    // asking for a byte that is not there throws.
    EXPECT_EQ(reader.ReadLine(), std::nullopt);
    EXPECT_EQ(reader.ReadLength(0), "");
    try {
        (void)reader.ReadLength(1);
        ADD_FAILURE() << "expected a throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Not enough data in buffer");
    }
}

TEST(TextTests, LineReaderLines)
{
    {
        LineReader reader(AsBytes("ab"), 10);
        EXPECT_EQ(reader.ReadLine(), std::nullopt);  // no line feed: nothing consumed
        EXPECT_EQ(reader.Remaining(), 2u);
        try {
            (void)reader.ReadLength(3);
            ADD_FAILURE() << "expected a throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Not enough data in buffer");
        }
        // A refused read leaves the cursor where it was, so both bytes can still be taken.
        EXPECT_EQ(reader.Remaining(), 2u);
        EXPECT_EQ(reader.ReadLength(2), "ab");
    }
    {
        // HTTP-style: trimmed lines, an empty line, then a body read by length
        // that max_line_length does not limit.
        const std::string_view buf = " x \r\n\nHost: a\r\n\r\nBODY-LONGER-THAN-LIMIT\nmore";
        // The longest line here, "Host: a" with its carriage return, is 8 bytes and fits the limit
        // of 9; the body is 22 bytes.
        LineReader reader(AsBytes(buf), 9);
        EXPECT_EQ(reader.ReadLine(), "x");
        EXPECT_EQ(reader.ReadLine(), "");
        EXPECT_EQ(reader.ReadLine(), "Host: a");
        EXPECT_EQ(reader.ReadLine(), "");
        EXPECT_EQ(reader.ReadLength(22), "BODY-LONGER-THAN-LIMIT");
        // ReadLength stopped right behind the body, so the line feed that follows it reads as an
        // empty line. "more" has no line feed and stays as the 4 remaining bytes.
        EXPECT_EQ(reader.ReadLine(), "");
        EXPECT_EQ(reader.ReadLine(), std::nullopt);
        EXPECT_EQ(reader.Remaining(), 4u);
    }
    {
        // Exactly max_line_length bytes before the line feed is accepted, one more is not.
        LineReader reader(AsBytes("abc\nabc\r\n"), 3);
        EXPECT_EQ(reader.ReadLine(), "abc");
        // The carriage return counts towards the limit although trimming would remove it: "abc\r"
        // is 4 bytes against 3. The throw consumes nothing, so all 5 bytes of the line remain.
        EXPECT_THROW((void)reader.ReadLine(), std::runtime_error);
        EXPECT_EQ(reader.Remaining(), 5u);
    }
    {
        LineReader reader(AsBytes(""), 3);
        EXPECT_EQ(reader.ReadLine(), std::nullopt);
        EXPECT_EQ(reader.ReadLength(0), "");
    }
    {
        // A zero byte is ordinary content within a line. The explicit lengths keep the literals
        // from ending at it.
        LineReader reader(AsBytes(std::string_view{"a\0b\n", 4}), 3);
        EXPECT_EQ(reader.ReadLine(), std::string("a\0b", 3));
    }
}

// An empty search text must change nothing, since it would match at every position. A substitute
// that holds the search text, as in "%s" to "%s%s", comes to an end only because the scan moves on
// past what it inserted.
TEST(TextTests, ReplaceAll)
{
    struct Case {
        std::string_view in;
        std::string_view search;
        std::string_view substitute;
        std::string_view out;
    };
    constexpr Case kCases[] = {
        {"a%sb%s", "%s", "X", "aXbX"},
        {"a%sb%s", "", "X", "a%sb%s"},
        {"", "", "X", ""},
        {"", "%s", "X", ""},
        {"abc", "%s", "X", "abc"},
        {"a.b.c", ".", "$&$&", "a$&$&b$&$&c"},  // literal: no pattern, no back-references
        {"cost %s", "%s", "$$1", "cost $$1"},
        {"aaa", "aa", "b", "ba"},               // left to right, no overlap
        {"%s", "%s", "%s%s", "%s%s"},           // the substitute is not searched again
        {"f(x)[y]*", "(", "\\", "f\\x)[y]*"},
        {"say \"hi\"", "\"", "\\\"", "say \\\"hi\\\""},
        {"xx", "x", "", ""},
        {"abcabc", "abcabc", "z", "z"},
    };
    for (const auto& c : kCases) {
        std::string s{c.in};
        EXPECT_NO_THROW(ReplaceAll(s, c.search, c.substitute));
        EXPECT_EQ(s, c.out) << '"' << c.in << "\" \"" << c.search << "\" \"" << c.substitute << '"';
    }
}

// Counts copies and moves in counters shared by all instances, so a test must reset them before
// the part it measures. A move only reads the source, so a moved-from object keeps its value.
struct Counted {
    static inline int copies = 0;
    static inline int moves = 0;
    int v;
    explicit Counted(int x) : v{x} {}
    Counted(const Counted& o) : v{o.v} { ++copies; }
    Counted(Counted&& o) noexcept : v{o.v} { ++moves; }
};

TEST(TextTests, Vector)
{
    const auto ints = Vector(1, 2, 3);
    EXPECT_EQ(ints, (std::vector<int>{1, 2, 3}));
    // A capacity of exactly 3 shows that room was made for all arguments at once; growth by
    // doubling would have ended at 4.
    EXPECT_EQ(ints.capacity(), 3u);
    const auto widened = Vector(int8_t{-1}, int64_t{1} << 40);
    // The element type is the common type of the arguments, here int64_t, so 1 << 40 is not cut to
    // the narrower type of the first one.
    static_assert(std::is_same_v<decltype(widened)::value_type, int64_t>);
    EXPECT_EQ(widened, (std::vector<int64_t>{-1, int64_t{1} << 40}));

    Counted kept{1};
    Counted::copies = Counted::moves = 0;
    // The same object is passed first as an lvalue, which is copied, and last as an rvalue, which
    // is moved. With the temporary between them that makes one copy and two moves.
    const auto v = Vector(kept, Counted{2}, std::move(kept));
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].v, 1);
    EXPECT_EQ(v[1].v, 2);
    EXPECT_EQ(Counted::copies, 1);  // only the lvalue; no reallocation copies or moves
    EXPECT_EQ(Counted::moves, 2);
}

TEST(TextTests, LookupInMap)
{
    using Bytes = std::vector<unsigned char>;
    const std::map<Bytes, Bytes> map{
        {Bytes{0x80}, Bytes{0xc0}},
        {Bytes{0x01, 0x02}, Bytes{0xb0, 0xb1}},
        {Bytes{0x01}, Bytes{0xa0}},
        {Bytes{0x05}, Bytes{}},
    };
    // The map orders keys byte by byte, whatever the order above: a prefix comes before the longer
    // key, and 0x80 comes last because the bytes are unsigned.
    std::vector<Bytes> order;
    for (const auto& [k, _] : map) order.push_back(k);
    EXPECT_EQ(order, (std::vector<Bytes>{{0x01}, {0x01, 0x02}, {0x05}, {0x80}}));

    Bytes value{0xee};
    EXPECT_TRUE(LookupInMap(map, Bytes{0x01, 0x02}, value));
    EXPECT_EQ(value, (Bytes{0xb0, 0xb1}));
    EXPECT_TRUE(LookupInMap(map, Bytes{0x01}, value));
    EXPECT_EQ(value, Bytes{0xa0});
    // Near misses: an existing key with a byte added, the tail of one, one with a zero in front,
    // and the empty key. Each must return false and leave the output as it was.
    for (const Bytes& missing : {Bytes{0x01, 0x02, 0x03}, Bytes{0x02}, Bytes{0x00, 0x01}, Bytes{}}) {
        Bytes kept{0xde, 0xad};
        EXPECT_FALSE(LookupInMap(map, missing, kept));
        EXPECT_EQ(kept, (Bytes{0xde, 0xad}));
    }
    // An empty stored value still counts as found: the result is true and the output is emptied,
    // which sets it apart from a missing key.
    EXPECT_TRUE(LookupInMap(map, Bytes{0x05}, value));
    EXPECT_TRUE(value.empty());
    EXPECT_EQ(map.size(), 4u);
}

} // namespace
