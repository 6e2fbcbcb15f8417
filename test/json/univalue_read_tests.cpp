// The JSON tokenizer and UniValue::read: structure, numbers, strings and
// their UTF-8 check, the nesting limit and trailing data. Inputs are read
// from exact-size heap copies, so the sanitizer build catches any byte read
// past the end of the input.
#include <json/univalue.h>
#include <json/univalue_text.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using VType = UniValue::VType;

// Reads text from a buffer that ends exactly where the text does.
bool ReadExact(UniValue& val, std::string_view text)
{
    // For empty text this is a zero-length allocation with a non-null pointer, so reading even one
    // byte is out of bounds. The buffer is freed on return, so anything val keeps has to be its
    // own copy.
    const auto buf = std::make_unique<char[]>(text.size());
    std::copy(text.begin(), text.end(), buf.get());
    return val.read(std::string_view{buf.get(), text.size()});
}

// The compact re-written form of a successful read, nullopt on failure.
std::optional<std::string> Reread(std::string_view text)
{
    // A fresh value for each call, so no result can leak from one table row into the next.
    UniValue val;
    if (!ReadExact(val, text)) {
        // These are EXPECT rather than ASSERT checks because a fatal assertion needs a function
        // returning void. They run on each failing input, so every rejected row in the tables
        // below also checks the reset to null.
        EXPECT_TRUE(val.is_null()) << "failed read left a value: " << text;
        EXPECT_TRUE(val.empty());
        return std::nullopt;
    }
    // The input null comes back as the four-letter text "null", which stays distinct from the
    // nullopt of a failed read.
    return val.write();
}

// Accepted rows pin the compact output, for example "[ 1 , 2 ]" becomes "[1,2]". Rejected rows
// cover separators, keys, brackets, trailing data and literals, and a row passes only if the whole
// input is one value with optional whitespace around it.
TEST(UniValueReadTests, Structure)
{
    struct Case {
        std::string_view in;
        std::optional<std::string_view> out;
    };
    constexpr Case kCases[] = {
        {"[]", "[]"},
        {"{}", "{}"},
        {" \t\r\n[ 1 , 2 ]\n ", "[1,2]"},
        {"42", "42"},
        {"\"s\"", "\"s\""},
        {"true", "true"},
        {"false", "false"},
        {"null", "null"},
        {R"({"a":{"b":[{}, [], null]},"c":"d"})", R"({"a":{"b":[{},[],null]},"c":"d"})"},
        {"[[[]]]", "[[[]]]"},
        {"", std::nullopt},
        {" \t\r\n", std::nullopt},
        {"\f[]", std::nullopt}, // form feed is not JSON whitespace
        {"\v1", std::nullopt},
        {"[1,]", std::nullopt},
        {R"({"a":1,})", std::nullopt},
        {"[,1]", std::nullopt},
        {"[,]", std::nullopt},
        {R"({,"a":1})", std::nullopt},
        {"{,}", std::nullopt},
        {"[1 2]", std::nullopt},
        {"[1,,2]", std::nullopt},
        {R"({"a" 1})", std::nullopt},
        {R"({"a":})", std::nullopt},
        {R"({"a"})", std::nullopt},
        {R"({"a":1 "b":2})", std::nullopt},
        {R"({"a"::1})", std::nullopt},
        {R"({"a":1:2})", std::nullopt},
        {R"({1:2})", std::nullopt},
        {R"({null:2})", std::nullopt},
        {R"(["a":1])", std::nullopt},
        {":", std::nullopt},
        {",", std::nullopt},
        {"[]]", std::nullopt},
        {"]", std::nullopt},
        {"}", std::nullopt},
        {"[}", std::nullopt},
        {R"({"a":1])", std::nullopt},
        {"[", std::nullopt},
        {R"({"a":1)", std::nullopt},
        {R"({"a":[})", std::nullopt},
        {"[][]", std::nullopt},
        {"1 2", std::nullopt},
        {"[] x", std::nullopt},
        {"\"a\" \"b\"", std::nullopt},
        {"NaN", std::nullopt},
        {"Infinity", std::nullopt},
        {"-Infinity", std::nullopt},
        {"nul", std::nullopt},
        {"nullx", std::nullopt},
        {"truefalse", std::nullopt},
        {"True", std::nullopt},
        {"'a'", std::nullopt},
        {"[1] // comment", std::nullopt},
        {"/* c */ 1", std::nullopt},
    };
    for (const auto& c : kCases) {
        // Comparing the optionals checks first that both are set or both empty, and then the text,
        // so one line covers accepted and rejected rows.
        EXPECT_EQ(Reread(c.in), c.out) << '"' << c.in << '"';
    }
    // A NUL byte inside the view is input like any other.
    EXPECT_EQ(Reread(std::string_view{"[1]\0", 4}), std::nullopt);
}

// Reading checks the grammar and keeps the text, without converting to a double. That is why
// 123456789012345678901234567890e-400 is accepted although its magnitude, about 1.2e-371, is below
// the smallest positive double.
TEST(UniValueReadTests, Numbers)
{
    struct Case {
        std::string_view in;
        bool ok;
    };
    constexpr Case kCases[] = {
        {"0", true}, {"-0", true}, {"0.5", true}, {"1E+5", true}, {"1e-5", true}, {"-0.50E+007", true},
        {"1.50", true}, {"10", true}, {"123456789012345678901234567890e-400", true}, {"0e0", true},
        {"01", false}, {"-01", false}, {"00", false}, {"1.", false}, {"1.e5", false}, {"1e", false},
        {"1e+", false}, {"1E-", false}, {".5", false}, {"+1", false}, {"-", false}, {"- 1", false},
        {"--1", false}, {"1x", false}, {"0x10", false}, {"1e5.0", false}, {"1..2", false},
    };
    for (const auto& c : kCases) {
        const auto out = Reread(c.in);
        // A number keeps the text it was read with.
        EXPECT_EQ(out, c.ok ? std::optional<std::string>{c.in} : std::nullopt) << c.in;
        // The same number again inside an array, where a byte follows it. Here the scan has to
        // stop at the bracket, while in the bare form it has to stop at the end of the buffer.
        EXPECT_EQ(Reread("[" + std::string{c.in} + "]").has_value(), c.ok) << c.in;
    }
    UniValue val;
    EXPECT_FALSE(val.read("[-]"));
    ASSERT_TRUE(val.read("1E+5"));
    EXPECT_TRUE(val.is_num());
    // Exact comparison is fine here because 100000 is represented exactly in a double.
    EXPECT_EQ(val.get_real(), 1e5);
}

// Each row is tried both as a string value and as a member name, so the two paths cannot drift
// apart in escapes, surrogates, control bytes or UTF-8 checks.
TEST(UniValueReadTests, Strings)
{
    using namespace std::string_literals;
    struct Case {
        std::string in; // without the surrounding quotes
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
        {R"(\u00e9)", "\xc3\xa9"},
        {R"(\u00E9)", "\xc3\xa9"},
        {R"(\u0000)", "\0"s},
        {R"(\u007f\u0080\u07ff\u0800\uffff)", "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
        {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
        {R"(\ud840\udc00)", "\xf0\xa0\x80\x80"},
        {R"(\uDBFF\uDFFF)", "\xf4\x8f\xbf\xbf"},
        {R"(\uD834\uDD1E)", "\xf0\x9d\x84\x9e"}, // RFC 8259 section 7: G clef
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"\x7f", "\x7f"},
        {"\xc0\x80", "\0"s}, // overlong forms are re-encoded, not rejected
        {R"(\ud800)", std::nullopt},
        {R"(\udc00)", std::nullopt},
        {R"(\udc00\ud800)", std::nullopt},
        {R"(\ud800\ud800)", std::nullopt},
        {R"(\ud800x)", std::nullopt},
        {R"(\ud800x\udc00)", std::nullopt}, // the low half must follow at once
        {"\\ud800\xc3\xa9\\udc00", std::nullopt},
        {R"(\ud800\u0041)", std::nullopt},
        {R"(\u12)", std::nullopt},
        {R"(\u12g4)", std::nullopt},
        {R"(\x41)", std::nullopt},
        {R"(\')", std::nullopt},
        {R"(\U00e9)", std::nullopt},
        {"\t", std::nullopt},
        {"\n", std::nullopt},
        {"\x01", std::nullopt},
        {"\x1f", std::nullopt},
        {"\xc3", std::nullopt},
        {"\x80", std::nullopt},
        {"\xbf", std::nullopt},
        {"\xf8\x80\x80\x80\x80", std::nullopt},
        {"\xff", std::nullopt},
        {"\xc3\x28", std::nullopt},
        {"\xe2\x82", std::nullopt},
        {"\xe2\\u0041\x82", std::nullopt}, // an escape inside a UTF-8 sequence
    };
    for (const auto& c : cases) {
        UniValue val;
        const bool ok = ReadExact(val, "\"" + c.in + "\"");
        EXPECT_EQ(ok, c.out.has_value()) << c.in;
        // Both conditions are needed: if a row that should fail is accepted, c.out is empty and
        // must not be dereferenced. The mismatch is already recorded above, and the loop goes on
        // to the other rows.
        if (ok && c.out) {
            EXPECT_TRUE(val.is_str());
            EXPECT_EQ(val.get_str(), *c.out) << c.in;
        }
        // The same rules apply to member names.
        UniValue obj;
        const bool key_ok = ReadExact(obj, "{\"" + c.in + "\":1}");
        EXPECT_EQ(key_ok, c.out.has_value()) << c.in;
        if (key_ok && c.out) {
            // at(0) throws on an empty key list instead of reading outside it, so a read that
            // succeeded without storing the key shows up as a test failure.
            EXPECT_EQ(obj.get_keys().at(0), *c.out);
        }
    }
}

TEST(UniValueReadTests, TruncatedInputs)
{
    // Each ends inside a token; none may read past the end of its buffer.
    for (const std::string_view in : {"\"", "\"abc", "\"abc\\", "\"\\u", "\"\\u00e", "\"\\u00e9", "\"\xc3", "t",
                                      "tru", "n", "fals", "-", "1.", "1e", "1e+", "[1", "{\"a\"", "{\"a\":"}) {
        EXPECT_EQ(Reread(in), std::nullopt) << in;
    }
    // Only the view counts: the bytes after it are never read.
    UniValue val;
    // A named string keeps the bytes alive for the view taken from it.
    const std::string longer = "[1,2]xyz";
    // The view holds the five bytes "[1,2]". If the reader went on to "xyz" it would find trailing
    // data and fail.
    ASSERT_TRUE(val.read(std::string_view{longer}.substr(0, 5)));
    EXPECT_EQ(val.size(), 2U);
    // A number has no closing delimiter, so only the view's length ends it. A scan that ran on
    // would give "123" instead of "12".
    ASSERT_TRUE(val.read(std::string_view{"123"}.substr(0, 2)));
    EXPECT_EQ(val.get_val_str(), "12");
    ASSERT_TRUE(val.read(std::string_view{"truex"}.substr(0, 4)));
    EXPECT_TRUE(val.is_true());
}

// Puts all the opening pieces before all the closing ones, so Nested(2, "[", "]") is "[[]]". When
// a piece opens two containers, as "{\"k\":[" does, each repetition adds two levels.
std::string Nested(size_t depth, std::string_view open, std::string_view close)
{
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
}

TEST(UniValueReadTests, NestingLimit)
{
    // The literals 511, 512, 513 and 256 below are chosen around this limit. Changing the constant
    // stops the build here, as a reminder that they must change with it.
    static_assert(MAX_JSON_NESTING == 512);
    UniValue val;
    ASSERT_TRUE(val.read(Nested(512, "[", "]")));
    size_t depth = 0;
    // Follows element 0 down to the innermost array. That one is empty, so indexing it yields a
    // null value, which is not an array and ends the loop after counting 512.
    for (const UniValue* v = &val; v->is_array(); v = &(*v)[0]) ++depth;
    EXPECT_EQ(depth, 512U);
    EXPECT_FALSE(val.read(Nested(513, "[", "]")));
    // Objects count the same as arrays.
    EXPECT_TRUE(val.read(Nested(256, "{\"k\":[", "]}")));
    // The 256 repetitions already use 2 * 256 = 512 levels, so one more array around them makes
    // 513.
    EXPECT_FALSE(val.read("[" + Nested(256, "{\"k\":[", "]}") + "]"));
    // Open containers count, not all containers: 1000 siblings are fine.
    std::string wide = "[" + Nested(511, "[", "]");
    // Each sibling reaches 1 + 511 = 512 open containers and closes back to 1 before the next
    // begins. A counter that was not lowered on closing would reject the second sibling.
    for (int i = 0; i < 1000; ++i) wide += "," + Nested(511, "[", "]");
    EXPECT_TRUE(val.read(wide + "]"));

    // Hostile depth fails cleanly instead of exhausting the stack, closed or
    // not.
    EXPECT_FALSE(val.read(Nested(100000, "[", "]")));
    // The closing brackets are absent here, so rejection cannot depend on finding the matching end
    // first.
    EXPECT_FALSE(val.read(std::string(100000, '[')));
    EXPECT_FALSE(val.read(Nested(100000, "{\"a\":", "}")));
    // The wide document had been read into this same value, so null here shows that the failed
    // reads also dropped the earlier contents.
    EXPECT_TRUE(val.is_null());
}

TEST(UniValueReadTests, DuplicateKeysKeptInOrder)
{
    UniValue val;
    ASSERT_TRUE(val.read(R"({"k":1,"j":2,"k":"two"})"));
    EXPECT_EQ(val.get_keys(), (std::vector<std::string>{"k", "j", "k"}));
    // Lookup by name finds the first "k". The second can be reached by position, here index 2, and
    // writing puts out both.
    EXPECT_EQ(val["k"].get_int<int>(), 1);
    EXPECT_EQ(val[2].get_str(), "two");
    EXPECT_EQ(val.write(), R"({"k":1,"j":2,"k":"two"})");
}

TEST(UniValueReadTests, ReadReplacesPreviousContents)
{
    // Starts as an object with a member, so that leftover keys or children would show after the
    // reads below.
    UniValue val{VType::Object};
    val.push_kv("old", 1);
    ASSERT_TRUE(val.read("[true]"));
    EXPECT_EQ(val.write(), "[true]");
    ASSERT_TRUE(val.read("\"s\""));
    EXPECT_TRUE(val.is_str());
    // empty() is about children, not text: a string has none, so this holds although the value's
    // text is "s".
    EXPECT_TRUE(val.empty());
    // A failure part-way through (a key read, its value not yet) leaves
    // nothing half-built behind.
    EXPECT_FALSE(val.read(R"({"a":1,"b")"));
    EXPECT_TRUE(val.is_null());
    // Null alone would not show this: text left over from an earlier read could remain behind the
    // null kind, so it is checked separately.
    EXPECT_TRUE(val.get_val_str().empty());
    EXPECT_EQ(val.write(), "null");
}

// RFC 8259, section 13.
constexpr std::string_view kRfcImage = R"(
      {
        "Image": {
            "Width":  800,
            "Height": 600,
            "Title":  "View from 15th Floor",
            "Thumbnail": {
                "Url":    "http://www.example.com/image/481989943",
                "Height": 125,
                "Width":  100
            },
            "Animated" : false,
            "IDs": [116, 943, 234, 38793]
          }
      }
)";
// An array of two objects from the same section. The raw string begins and ends with a newline, so
// whitespace around the document is read as well.
constexpr std::string_view kRfcPlaces = R"(
      [
        {
           "precision": "zip",
           "Latitude":  37.7668,
           "Longitude": -122.3959,
           "Address":   "",
           "City":      "SAN FRANCISCO",
           "State":     "CA",
           "Zip":       "94107",
           "Country":   "US"
        },
        {
           "precision": "zip",
           "Latitude":  37.371991,
           "Longitude": -122.026020,
           "Address":   "",
           "City":      "SUNNYVALE",
           "State":     "CA",
           "Zip":       "94085",
           "Country":   "US"
        }
      ]
)";

TEST(UniValueReadTests, Rfc8259Examples)
{
    UniValue image;
    ASSERT_TRUE(ReadExact(image, kRfcImage));
    // A reference into image, so image must stay alive and unchanged while img is used.
    const UniValue& img = image["Image"];
    EXPECT_EQ(img.get_keys(), (std::vector<std::string>{"Width", "Height", "Title", "Thumbnail", "Animated", "IDs"}));
    EXPECT_EQ(img["Width"].get_int<int>(), 800);
    EXPECT_EQ(img["Title"].get_str(), "View from 15th Floor");
    EXPECT_EQ(img["Thumbnail"]["Url"].get_str(), "http://www.example.com/image/481989943");
    EXPECT_FALSE(img["Animated"].get_bool());
    EXPECT_EQ(img["IDs"][3].get_int<int>(), 38793);

    UniValue places;
    ASSERT_TRUE(ReadExact(places, kRfcPlaces));
    ASSERT_EQ(places.size(), 2U);
    EXPECT_EQ(places[1]["Longitude"].get_val_str(), "-122.026020"); // trailing zero kept
    // Compares within a few units in the last place, since 37.7668 has no exact binary form.
    EXPECT_DOUBLE_EQ(places[0]["Latitude"].get_real(), 37.7668);
    EXPECT_EQ(places[1]["City"].get_str(), "SUNNYVALE");
    EXPECT_EQ(places[0]["Address"].get_str(), "");

    // The section's three scalar texts.
    EXPECT_EQ(Reread("\"Hello world!\""), "\"Hello world!\"");
    EXPECT_EQ(Reread("42"), "42");
    EXPECT_EQ(Reread("true"), "true");
}

// Calls the tokenizer directly to pin its output contract: consumed includes skipped whitespace,
// and text is filled for strings and numbers and left empty for the rest.
TEST(UniValueReadTests, TokenizerCountsAndTexts)
{
    struct Case {
        std::string_view in;
        JsonToken tok;
        uint32_t consumed;
        std::string_view text;
    };
    // For " -0.50E+007," the count is one space plus ten number bytes, 11, with the comma left
    // over. The string row consumes six bytes, quotes and escape included, but yields the three
    // bytes a, newline, b. End of input and errors both report 0, even after whitespace. Rows such
    // as 12abc succeed here and fail in a full read, because what follows a token is judged by the
    // next call.
    constexpr Case kCases[] = {
        {"{", JsonToken::ObjectOpen, 1, ""},
        {" }", JsonToken::ObjectClose, 2, ""},
        {"\t[", JsonToken::ArrayOpen, 2, ""},
        {"\r\n]", JsonToken::ArrayClose, 3, ""},
        {":x", JsonToken::Colon, 1, ""},
        {",", JsonToken::Comma, 1, ""},
        {"  null", JsonToken::Null, 6, ""},
        {"nullx", JsonToken::Null, 4, ""}, // the next byte is left for the next token
        {"true1", JsonToken::True, 4, ""},
        {"false", JsonToken::False, 5, ""},
        {" -0.50E+007,", JsonToken::Number, 11, "-0.50E+007"},
        {"12abc", JsonToken::Number, 2, "12"},
        {"0]", JsonToken::Number, 1, "0"},
        {"\"a\\nb\" ", JsonToken::String, 6, "a\nb"},
        {" ", JsonToken::None, 0, ""},
        {"", JsonToken::None, 0, ""},
        {"  x", JsonToken::Error, 0, ""},
        {"nul", JsonToken::Error, 0, ""},
        {"-a", JsonToken::Error, 0, ""},
        {"\"abc", JsonToken::Error, 0, ""},
        {"\"ab\\q\"", JsonToken::Error, 0, ""},
    };
    for (const auto& c : kCases) {
        // Both outputs start with values no row expects, so a call that left either one unset
        // would be caught, on errors too.
        std::string text = "stale";
        uint32_t consumed = 99;
        const auto buf = std::make_unique<char[]>(c.in.size());
        std::copy(c.in.begin(), c.in.end(), buf.get());
        const JsonToken tok = GetJsonToken(text, consumed, buf.get(), buf.get() + c.in.size());
        EXPECT_EQ(tok, c.tok) << c.in;
        EXPECT_EQ(consumed, c.consumed) << c.in;
        // For the row with the bad escape \q the text must be empty, although two good bytes came
        // before it.
        EXPECT_EQ(text, c.text) << c.in;
    }
}

} // namespace
