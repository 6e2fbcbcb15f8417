// UniValue::write and JsonEscape: the compact and indented layouts, the
// escape table, and the round trip of generated trees through write and read.
#include <json/univalue.h>
#include <json/univalue_text.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>

namespace {

using VType = UniValue::VType;

// An array inside an object, with a number, a bool and a null as members, so one value shows both
// bracket kinds and two levels of indentation.
UniValue Sample()
{
    UniValue arr{VType::Array};
    arr.push_back(1);
    arr.push_back(true);
    arr.push_back(UniValue{});
    UniValue obj{VType::Object};
    obj.push_kv("a", arr);
    return obj;
}

TEST(UniValueWriteTests, CompactAndIndentedLayouts)
{
    const UniValue obj = Sample();
    EXPECT_EQ(obj.write(), R"({"a":[1,true,null]})");
    // With width 4 the object's member sits at 4 spaces and the array's members at 8. Each closing
    // bracket goes back to the indentation of the line that opened it.
    const std::string indented = "{\n    \"a\": [\n        1,\n        true,\n        null\n    ]\n}";
    EXPECT_EQ(obj.write(4), indented);
    EXPECT_EQ(obj.write(4, 1), indented); // level 0 writes as level 1
    EXPECT_EQ(obj.write(1), "{\n \"a\": [\n  1,\n  true,\n  null\n ]\n}");
    // A deeper starting level indents members by width x level and the
    // closing bracket by one level less.
    EXPECT_EQ(obj["a"].write(2, 3), "[\n      1,\n      true,\n      null\n    ]");

    // With a width set, an empty container still gets a line break between its brackets; the
    // compact form has nothing between them.
    EXPECT_EQ(UniValue{VType::Object}.write(4), "{\n}");
    EXPECT_EQ(UniValue{VType::Array}.write(), "[]");
    UniValue with_empty{VType::Object};
    with_empty.push_kv("a", UniValue{VType::Array});
    with_empty.push_kv("o", UniValue{VType::Object});
    EXPECT_EQ(with_empty.write(4), "{\n    \"a\": [\n    ],\n    \"o\": {\n    }\n}");
    // Scalars ignore the width.
    EXPECT_EQ(UniValue{"x"}.write(4), "\"x\"");
}

TEST(UniValueWriteTests, ScalarsWriteTheirText)
{
    // A number is held as text and written back unchanged, so trailing zeros, the case of the
    // exponent letter and its leading zeros all survive.
    EXPECT_EQ(UniValue(VType::Number, "1.50").write(), "1.50");
    EXPECT_EQ(UniValue(VType::Number, "-0.50E+007").write(), "-0.50E+007");
    EXPECT_EQ(UniValue(VType::Bool, "0").write(), "false");
    EXPECT_EQ(UniValue(VType::Bool, "1").write(), "true");
    EXPECT_EQ(UniValue{false}.write(), "false");
    EXPECT_EQ(UniValue{}.write(), "null");
    // The lowest int64_t has no positive counterpart, so code that negated it before printing
    // would overflow.
    EXPECT_EQ(UniValue{std::numeric_limits<int64_t>::min()}.write(), "-9223372036854775808");
    // The length is given because a string built from the bare literal would end at the NUL and
    // hold only "a".
    EXPECT_EQ(UniValue(std::string("a\0b", 3)).write(), R"("a\u0000b")");
    UniValue obj{VType::Object};
    obj.push_kv("k\"\n", "v");
    EXPECT_EQ(obj.write(), R"({"k\"\n":"v"})"); // keys are escaped too
}

TEST(UniValueWriteTests, EscapeTable)
{
    EXPECT_EQ(JsonEscape("\"\\\t\x01\x7f"), R"(\"\\\t\u0001\u007f)");
    // The slash and the bytes of multi-byte UTF-8 sequences pass through unescaped.
    EXPECT_EQ(JsonEscape("/ \xc3\xa9 \xf0\x9f\x98\x80"), "/ \xc3\xa9 \xf0\x9f\x98\x80");
    EXPECT_EQ(JsonEscape("\b\f\n\r\x0b\x1f"), R"(\b\f\n\r\u000b\u001f)");
    EXPECT_EQ(JsonEscape(std::string_view{"\0", 1}), R"(\u0000)");
    EXPECT_EQ(JsonEscape(""), "");
    // Each byte is tried alone. From 0x80 up a single byte is not valid UTF-8, so there only the
    // escaping is checked and the read is skipped.
    for (int b = 0; b < 256; ++b) {
        const std::string byte(1, char(b));
        const std::string esc = JsonEscape(byte);
        const bool escaped = b < 0x20 || b == '"' || b == '\\' || b == 0x7f;
        EXPECT_EQ(esc != byte, escaped) << b;
        // Every single-byte ASCII text reads back from its escaped form.
        if (b < 0x80) {
            UniValue val;
            ASSERT_TRUE(val.read("\"" + esc + "\"")) << b;
            EXPECT_EQ(val.get_str(), byte) << b;
        }
    }
}

// Generated trees: strings of valid UTF-8 with every kind of byte that
// needs an escape, JSON number texts, duplicate keys.
class TreeGen
{
public:
    // The seed fixes the sequence of raw draws, so a failing tree comes back on the next run with
    // the same build.
    explicit TreeGen(uint32_t seed) : m_rng{seed} {}

    // The selector is 4 or 5 (array or object) for a container and 0 to 3 for a scalar. Each
    // container passes depth - 1 down, and at depth 0 only scalars are drawn, which ends the
    // recursion: Value(5) nests at most five containers.
    UniValue Value(int depth)
    {
        // Containers half the time until the depth runs out.
        switch (depth > 0 && Below(2) == 0 ? 4 + Below(2) : Below(4)) {
        case 0: return UniValue{};
        case 1: return UniValue{Below(2) == 0};
        case 2: return UniValue{VType::Number, NumberText()};
        case 3: return UniValue{Text()};
        case 4: {
            UniValue arr{VType::Array};
            // Zero to five members, so empty containers turn up as well.
            for (uint32_t n = Below(6); n > 0; --n) arr.push_back(Value(depth - 1));
            return arr;
        }
        default: {
            UniValue obj{VType::Object};
            for (uint32_t n = Below(6); n > 0; --n) {
                // One key in three is just "a" or "b", which makes repeated keys within an object
                // common; the other keys are arbitrary text and exercise key escaping.
                obj.push_kv_end(Below(3) == 0 ? std::string(1, char('a' + Below(2))) : Text(), Value(depth - 1));
            }
            return obj;
        }
        }
    }

private:
    // Gives 0 to n - 1, both included. n must be at least 1, since 0 - 1 wraps and would open the
    // whole 32-bit range.
    uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>{0, n - 1}(m_rng); }

    // Gives min_len to min_len + 3 digits, possibly with leading zeros. JSON forbids those at the
    // start of an integer, so callers use this only after a non-zero digit, in a fraction or in an
    // exponent.
    std::string Digits(uint32_t min_len)
    {
        std::string s;
        for (uint32_t n = min_len + Below(4); n > 0; --n) s.push_back(char('0' + Below(10)));
        return s;
    }

    std::string NumberText()
    {
        std::string s = Below(2) ? "-" : "";
        // The integer part is a lone 0 or a non-zero digit with up to three more. The fraction and
        // exponent ask for at least one digit, as the JSON grammar does; "-0.50E+007" is a
        // possible result.
        s += Below(3) == 0 ? std::string{"0"} : std::string(1, char('1' + Below(9))) + Digits(0);
        if (Below(2)) s += "." + Digits(1);
        if (Below(3) == 0) s += std::string{"eE"[Below(2)]} + (Below(2) ? std::string{"+-"[Below(2)]} : "") + Digits(1);
        return s;
    }

    // Lead byte first, then six bits in each following byte. U+00E9 gives 0xc0 | 3 and 0x80 |
    // 0x29, that is c3 a9; U+1F600 gives f0 9f 98 80.
    void AppendUtf8(std::string& s, uint32_t cp)
    {
        if (cp < 0x80) {
            s.push_back(char(cp));
        } else if (cp < 0x800) {
            s.push_back(char(0xc0 | (cp >> 6)));
            s.push_back(char(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            s.push_back(char(0xe0 | (cp >> 12)));
            s.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
            s.push_back(char(0x80 | (cp & 0x3f)));
        } else {
            s.push_back(char(0xf0 | (cp >> 18)));
            s.push_back(char(0x80 | ((cp >> 12) & 0x3f)));
            s.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
            s.push_back(char(0x80 | (cp & 0x3f)));
        }
    }

    std::string Text()
    {
        std::string s;
        for (uint32_t n = Below(12); n > 0; --n) {
            switch (Below(4)) {
            case 0: s.push_back(char(Below(0x20))); break; // control bytes
            case 1: s.push_back("\"\\/\x7f"[Below(4)]); break;
            case 2: s.push_back(char(0x20 + Below(0x5f))); break;
            default: {
                uint32_t cp;
                // Draws again for 0xd800 to 0xdfff: these are surrogates, which valid UTF-8 cannot
                // contain.
                do {
                    cp = 0x80 + Below(0x10ffff - 0x80 + 1);
                } while (cp >= 0xd800 && cp < 0xe000);
                AppendUtf8(s, cp);
            }
            }
        }
        return s;
    }

    std::mt19937 m_rng;
};

// Same kinds, texts, keys in order and children, recursively.
::testing::AssertionResult TreesEqual(const UniValue& a, const UniValue& b)
{
    // Equal sizes are settled here, before the loop below indexes both trees with the same i.
    if (a.get_type() != b.get_type() || a.get_val_str() != b.get_val_str() || a.size() != b.size()) {
        return ::testing::AssertionFailure() << a.write() << " != " << b.write();
    }
    if (a.is_object() && a.get_keys() != b.get_keys()) {
        return ::testing::AssertionFailure() << "keys differ: " << a.write() << " != " << b.write();
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // A failure deep in the tree is passed up unchanged, so the message shows the smallest
        // subtree that differs.
        if (auto r = TreesEqual(a[i], b[i]); !r) return r;
    }
    return ::testing::AssertionSuccess();
}

TEST(UniValueWriteTests, GeneratedTreesRoundTrip)
{
    TreeGen gen{20240917};
    for (int i = 0; i < 400; ++i) {
        const UniValue tree = gen.Value(5);
        for (const auto& [width, level] : {std::pair{0U, 0U}, {4U, 0U}, {1U, 3U}}) {
            const std::string text = tree.write(width, level);
            UniValue back;
            ASSERT_TRUE(back.read(text)) << text;
            ASSERT_TRUE(TreesEqual(tree, back)) << text;
            // Writing the parsed tree must give the same bytes again, which also covers number
            // texts and key order.
            EXPECT_EQ(back.write(width, level), text);
        }
    }
}

TEST(UniValueWriteTests, DeepTreesAtTheNestingLimit)
{
    // Builds from the inside out: the innermost array plus depth - 1 wrappers, objects for odd i
    // and arrays for even i. chain(3) is [{"k":["leaf"]}].
    const auto chain = [](size_t depth) {
        UniValue v{VType::Array};
        v.push_back("leaf");
        for (size_t i = 1; i < depth; ++i) {
            UniValue outer{i % 2 ? VType::Object : VType::Array};
            if (outer.is_object()) {
                outer.push_kv("k", std::move(v));
            } else {
                outer.push_back(std::move(v));
            }
            v = std::move(outer);
        }
        return v;
    };
    const UniValue at_limit = chain(MAX_JSON_NESTING);
    // One target for both reads, so the second must replace what the first left behind.
    UniValue back;
    for (const unsigned width : {0U, 4U}) {
        ASSERT_TRUE(back.read(at_limit.write(width)));
        EXPECT_TRUE(TreesEqual(at_limit, back));
    }
    // Written fine, but one level too deep to read.
    EXPECT_FALSE(back.read(chain(MAX_JSON_NESTING + 1).write()));
}

} // namespace
