// The UniValue value type: kinds and texts from every constructor and setter,
// the typed getters' checks and exact error texts, building and lookups.
#include <json/univalue.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using VType = UniValue::VType;

// This constructor stores the text unchecked, unlike set_num_str. The getter tests rely on that to
// put malformed text such as "0x10" inside a value of kind Number.
UniValue Num(std::string text) { return UniValue{VType::Number, std::move(text)}; }

// The message of the exception fn throws as E, or nullopt when it throws
// nothing.
template <typename E>
std::optional<std::string> ThrownMessage(const std::function<void()>& fn)
{
    // Only E and types derived from it are caught. Any other exception leaves this function and
    // fails the calling test.
    try {
        fn();
    } catch (const E& e) {
        // The message is copied into the returned string, because the exception object is gone
        // once the handler ends.
        return e.what();
    }
    return std::nullopt;
}

// True is stored as the text "1" and false as empty text. Floats follow %.16g: 1e15 has 16 digits
// and is written in full, while 1e16 needs 17 and switches to an exponent. On the small side
// 0.0001 stays fixed and 1e-5 becomes 1e-05.
TEST(UniValueTests, ConstructionKindsAndTexts)
{
    struct Case {
        UniValue val;
        VType type;
        std::string text;
    };
    const Case cases[] = {
        {UniValue{}, VType::Null, ""},
        {UniValue{true}, VType::Bool, "1"},
        {UniValue{false}, VType::Bool, ""},
        {UniValue{int8_t{-5}}, VType::Number, "-5"},
        {UniValue{uint8_t{200}}, VType::Number, "200"},
        {UniValue{0}, VType::Number, "0"},
        {UniValue{std::numeric_limits<int64_t>::min()}, VType::Number, "-9223372036854775808"},
        {UniValue{std::numeric_limits<uint64_t>::max()}, VType::Number, "18446744073709551615"},
        {UniValue{1.0 / 3}, VType::Number, "0.3333333333333333"},
        {UniValue{1e21}, VType::Number, "1e+21"},
        {UniValue{1e16}, VType::Number, "1e+16"},
        {UniValue{1e15}, VType::Number, "1000000000000000"},
        {UniValue{0.1}, VType::Number, "0.1"},
        {UniValue{1e-5}, VType::Number, "1e-05"},
        {UniValue{0.0001}, VType::Number, "0.0001"},
        {UniValue{100.0}, VType::Number, "100"},
        {UniValue{-0.0}, VType::Number, "-0"},
        {UniValue{1.5f}, VType::Number, "1.5"},
        {UniValue{std::string{"a\0b", 3}}, VType::String, std::string{"a\0b", 3}},
        {UniValue{"text"}, VType::String, "text"},
        {UniValue{VType::Number, "1.50"}, VType::Number, "1.50"},
        {UniValue{VType::Number, "not checked"}, VType::Number, "not checked"},
        {UniValue{VType::Object}, VType::Object, ""},
        {UniValue{VType::Array}, VType::Array, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.val.get_type(), c.type) << c.text;
        EXPECT_EQ(c.val.get_val_str(), c.text);
        // Holds for each row, including those with text, because empty() looks at children and
        // none of these constructors adds one.
        EXPECT_TRUE(c.val.empty());
    }
}

TEST(UniValueTests, FloatTextMatchesPrintf)
{
    // Doubles across the whole exponent range, against the C library's %.16g.
    std::mt19937_64 rng{42};
    // The generator has a fixed seed, so each run tries the same values and a failure can be
    // reproduced.
    for (int i = 0; i < 2000; ++i) {
        // Reinterpreting 64 random bits spreads the values over all exponents, subnormals
        // included. A uniform distribution over a numeric range would hardly ever give tiny
        // magnitudes.
        const double d = std::bit_cast<double>(rng());
        // Patterns with all exponent bits set are infinities or NaNs, about one in 2048. They have
        // no JSON form and are refused on construction, which a separate test covers.
        if (!std::isfinite(d)) continue;
        // The longest result has a sign, 16 digits, a point and a five-character exponent such as
        // e-308: 23 characters plus the terminator, well within 40.
        char expected[40];
        std::snprintf(expected, sizeof(expected), "%.16g", d);
        EXPECT_EQ(UniValue{d}.get_val_str(), expected);
    }
}

// The text must be one whole number token. Reading just the first token is not enough, as 12abc
// begins with the valid number 12.
TEST(UniValueTests, NumberCheck)
{
    struct Case {
        std::string_view text;
        bool ok;
    };
    constexpr Case kCases[] = {
        {"0", true}, {"-0", true}, {"-0.50E+007", true}, {"1e-5", true}, {"123456789012345678901234567890", true},
        {"", false}, {"-", false}, {"01", false}, {"1.", false}, {"1e", false}, {".5", false}, {"+1", false},
        {"nan", false}, {"inf", false}, {"-inf", false}, {"true", false}, {"\"1\"", false},
        // Exactly one number and nothing else: these would write invalid JSON.
        {"12abc", false}, {" 1", false}, {"1 ", false}, {"1 2", false}, {"1,", false},
    };
    for (const auto& c : kCases) {
        // Starting from an object with a member makes both outcomes visible: success has to remove
        // the member, failure has to keep it.
        UniValue val{VType::Object};
        val.push_kv("k", 1);
        const auto msg = ThrownMessage<std::runtime_error>([&] { val.set_num_str(std::string{c.text}); });
        if (c.ok) {
            EXPECT_EQ(msg, std::nullopt) << c.text;
            EXPECT_TRUE(val.is_num());
            EXPECT_EQ(val.get_val_str(), c.text);
            // The old member "k" is gone, so the setter replaced the contents and not just the
            // kind and text.
            EXPECT_TRUE(val.empty());
        } else {
            // The rejected text goes into the message as it is, so the empty string gives two
            // adjacent quotes.
            EXPECT_EQ(msg, "The string '" + std::string{c.text} + "' is not a valid JSON number");
            // A failed check leaves the value as it was.
            EXPECT_TRUE(val.is_object());
            EXPECT_EQ(val["k"].get_val_str(), "1");
        }
    }
}

// The message quotes the text the float was formatted to, so the spelling of nan, inf and -inf is
// part of what is pinned here.
TEST(UniValueTests, NonFiniteFloatsThrow)
{
    UniValue val;
    EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { val.set_float(std::numeric_limits<double>::quiet_NaN()); }),
              "The string 'nan' is not a valid JSON number");
    EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { val.set_float(std::numeric_limits<double>::infinity()); }),
              "The string 'inf' is not a valid JSON number");
    EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { val.set_float(-std::numeric_limits<double>::infinity()); }),
              "The string '-inf' is not a valid JSON number");
    // Three failed setters in a row have left the value in its initial null state.
    EXPECT_TRUE(val.is_null());
}

// Turns the range error into nullopt, so that the boundary checks below can be written as plain
// comparisons. A parsed 0 stays distinct from a failure.
template <typename T>
std::optional<T> GetInt(const std::string& text)
{
    const UniValue val{Num(text)};
    try {
        return val.get_int<T>();
    } catch (const std::runtime_error& e) {
        // type_error is also a runtime_error and would land in this handler, so the exact text is
        // checked to make sure the failure came from the integer conversion.
        EXPECT_STREQ(e.what(), "JSON integer out of range") << text;
        return std::nullopt;
    }
}

// The limits are tried with their nearest outside neighbour, for example 255 and 256 for uint8_t.
// The texts are not limited to JSON grammar: 007 converts to 7, although reading a number with a
// leading zero fails.
TEST(UniValueTests, GetIntChecksTextAndRange)
{
    EXPECT_EQ(GetInt<uint8_t>("255"), uint8_t{255});
    EXPECT_EQ(GetInt<uint8_t>("256"), std::nullopt);
    EXPECT_EQ(GetInt<uint8_t>("-0"), std::nullopt); // unsigned types take no sign
    EXPECT_EQ(GetInt<uint16_t>("65535"), uint16_t{65535});
    EXPECT_EQ(GetInt<uint16_t>("65536"), std::nullopt);
    EXPECT_EQ(GetInt<uint32_t>("4294967295"), uint32_t{4294967295});
    EXPECT_EQ(GetInt<uint32_t>("-1"), std::nullopt);
    EXPECT_EQ(GetInt<uint64_t>("18446744073709551615"), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(GetInt<uint64_t>("18446744073709551616"), std::nullopt);
    EXPECT_EQ(GetInt<int32_t>("-2147483648"), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(GetInt<int32_t>("2147483647"), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(GetInt<int32_t>("2147483648"), std::nullopt);
    EXPECT_EQ(GetInt<int32_t>("-2147483649"), std::nullopt);
    EXPECT_EQ(GetInt<int64_t>("-9223372036854775808"), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(GetInt<int64_t>("9223372036854775808"), std::nullopt);
    EXPECT_EQ(GetInt<int32_t>("-0"), 0);
    EXPECT_EQ(GetInt<int32_t>("007"), 7);
    // Malformed texts give the same error as out-of-range ones.
    for (const std::string bad : {"1.0", "1e3", "+1", " 1", "1 ", "", "-", "0x10", "1-", "--1"}) {
        EXPECT_EQ(GetInt<int64_t>(bad), std::nullopt) << bad;
    }
    // A value read from JSON keeps its text, so 1.0 stays non-integral.
    UniValue read_val;
    ASSERT_TRUE(read_val.read("1.0"));
    // The conversion works on the stored text "1.0" and does not go through a double, which would
    // have turned it into the integer 1.
    EXPECT_THROW(read_val.get_int<int>(), std::runtime_error);
}

// The whole text has to be a decimal number within double range. Whitespace on either side, hex
// forms and an embedded NUL are refused, and 1e400 is refused because the largest double is about
// 1.8e308.
TEST(UniValueTests, GetRealChecksText)
{
    struct Case {
        std::string text;
        std::optional<double> out;
    };
    // The 30-digit integer is accepted and rounded to the nearest double, so precision may be lost
    // without an error. The row with a NUL passes its length explicitly, since otherwise the
    // string would end at "1".
    const Case cases[] = {
        {"1.5", 1.5}, {"-0.5e2", -50.0}, {"0", 0.0}, {"1E+5", 1e5}, {"1e-5", 1e-5},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"1e400", std::nullopt}, {"-1e400", std::nullopt}, {"0x10", std::nullopt}, {"0x", std::nullopt},
        {"", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"\t1", std::nullopt}, {"1\n", std::nullopt},
        {"1\r", std::nullopt}, {std::string{"1\0", 2}, std::nullopt}, {"abc", std::nullopt}, {"1x", std::nullopt},
        {"-", std::nullopt},
    };
    for (const auto& c : cases) {
        const UniValue val{Num(c.text)};
        // Stays empty if get_real throws, so one comparison after the handler covers both
        // outcomes.
        std::optional<double> got;
        try {
            got = val.get_real();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "JSON double out of range") << c.text;
        }
        EXPECT_EQ(got, c.out) << '"' << c.text << '"';
    }
}

// Messages name the actual kind first and the expected kind second. In obj.push_kvs(arr) the
// receiver is fine and the argument is at fault, so the actual kind is array. The push_back_all
// row passes an empty list to show that the kind is checked even when there is nothing to add.
TEST(UniValueTests, KindMismatchesThrowTypeError)
{
    UniValue obj{VType::Object};
    UniValue arr{VType::Array};
    UniValue str{"s"};
    UniValue num{1};
    UniValue null;
    struct Case {
        // The lambdas capture the five values above by reference, so all rows act on the same
        // objects, and the checks after the loop see any change they made.
        std::function<void()> fn;
        std::string msg;
    };
    const Case cases[] = {
        {[&] { (void)str.get_int<int>(); }, "JSON value of type string is not of expected type number"},
        {[&] { (void)null.get_real(); }, "JSON value of type null is not of expected type number"},
        {[&] { (void)num.get_str(); }, "JSON value of type number is not of expected type string"},
        {[&] { (void)str.get_bool(); }, "JSON value of type string is not of expected type bool"},
        {[&] { (void)arr.get_obj(); }, "JSON value of type array is not of expected type object"},
        {[&] { (void)obj.get_array(); }, "JSON value of type object is not of expected type array"},
        {[&] { (void)arr.get_keys(); }, "JSON value of type array is not of expected type object"},
        {[&] { obj.push_back(1); }, "JSON value of type object is not of expected type array"},
        {[&] { null.push_back_all({}); }, "JSON value of type null is not of expected type array"},
        {[&] { arr.push_kv("k", 1); }, "JSON value of type array is not of expected type object"},
        {[&] { str.push_kv_end("k", 1); }, "JSON value of type string is not of expected type object"},
        {[&] { obj.push_kvs(arr); }, "JSON value of type array is not of expected type object"},
        // The receiving value is checked before the argument.
        {[&] { null.push_kvs(arr); }, "JSON value of type null is not of expected type object"},
        {[&] { num.check_type(VType::Bool); }, "JSON value of type number is not of expected type bool"},
    };
    // Asks for type_error itself. A plain runtime_error with the same text would not be caught and
    // would fail the test.
    for (const auto& c : cases) EXPECT_EQ(ThrownMessage<UniValue::type_error>(c.fn), c.msg);
    // Nothing was added by the failed calls.
    EXPECT_TRUE(obj.empty());
    EXPECT_TRUE(arr.empty());
    // type_error is a runtime_error, which is how callers above catch it.
    EXPECT_THROW(str.get_int<int>(), std::runtime_error);
}

// get_values accepts both objects and arrays, so no single expected kind fits its message, and it
// throws a different exception type from the other accessors.
TEST(UniValueTests, GetValuesHasItsOwnCheck)
{
    for (const UniValue& val : {UniValue{}, UniValue{"s"}, UniValue{1}, UniValue{true}}) {
        try {
            (void)val.get_values();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "JSON value is not an object or array as expected");
            // Catching by reference keeps the dynamic type, so this cast would give a non-null
            // pointer if a type_error had been thrown.
            EXPECT_EQ(dynamic_cast<const UniValue::type_error*>(&e), nullptr); // a plain runtime_error
        }
    }
    UniValue obj{VType::Object};
    obj.push_kv("a", 1);
    EXPECT_EQ(obj.get_values().size(), 1U);
}

// push_kv looks for an existing key and overwrites the value at its position, while push_kv_end
// appends without looking. Duplicates therefore come from push_kv_end, and lookups then find the
// first one.
TEST(UniValueTests, PushKvReplacesPushKvEndAppends)
{
    UniValue obj{VType::Object};
    obj.push_kv("a", 1);
    obj.push_kv("b", 2);
    obj.push_kv("a", "x"); // replaces in place
    ASSERT_EQ(obj.get_keys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(obj["a"].get_str(), "x");
    // The index shows that the new value took the old position. Its kind changed from number to
    // string on the way.
    EXPECT_EQ(obj[0].get_str(), "x");

    obj.push_kv_end("a", 3); // a second member named a
    ASSERT_EQ(obj.get_keys(), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(obj.find_value("a").get_str(), "x");
    // A value no lookup here could give, so the 0 checked below must have been written by
    // find_key.
    size_t idx = 99;
    ASSERT_TRUE(obj.find_key("a", idx));
    EXPECT_EQ(idx, 0U);
    // push_kv still replaces only the first match.
    obj.push_kv("a", 4);
    EXPECT_EQ(obj[0].get_int<int>(), 4);
    // The later duplicate at index 2 keeps its 3. After push_kv on a key with duplicates, both the
    // new and an old value remain in the object.
    EXPECT_EQ(obj[2].get_int<int>(), 3);
}

// Members are appended as push_kv_end would do it: the "a" already in obj is not replaced, and the
// two "b" members of the source both arrive.
TEST(UniValueTests, PushKvsAppendsInOrderWithDuplicates)
{
    UniValue obj{VType::Object};
    obj.push_kv("a", 1);
    UniValue other{VType::Object};
    other.push_kv_end("b", 2);
    other.push_kv_end("a", 3);
    other.push_kv_end("b", 4);
    obj.push_kvs(other);
    EXPECT_EQ(obj.get_keys(), (std::vector<std::string>{"a", "b", "a", "b"}));
    EXPECT_EQ(obj.write(), R"({"a":1,"b":2,"a":3,"b":4})");
}

TEST(UniValueTests, PushBackAll)
{
    UniValue arr{VType::Array};
    arr.push_back(1);
    arr.push_back_all({UniValue{"x"}, UniValue{true}});
    EXPECT_EQ(arr.write(), R"([1,"x",true])");
    // Appending the array's own elements to itself copies them first.
    arr.push_back_all(arr.get_values());
    // The argument refers to the array's own storage, which may be reallocated while growing.
    // Three elements must become six, with the originals intact.
    EXPECT_EQ(arr.write(), R"([1,"x",true,1,"x",true])");
}

// Comparing addresses tells a missing entry from a stored null, which have the same kind. Failed
// lookups return a reference to the shared NullUniValue and do not throw, also on scalars and when
// the kind of container does not fit.
TEST(UniValueTests, LookupsReturnNullUniValue)
{
    UniValue obj{VType::Object};
    obj.push_kv("a", 1);
    obj.push_kv("b", UniValue{VType::Null});
    UniValue arr{VType::Array};
    arr.push_back("x");

    EXPECT_EQ(&obj.find_value("zz"), &NullUniValue);
    EXPECT_EQ(&obj["zz"], &NullUniValue);
    EXPECT_EQ(&obj[2], &NullUniValue); // index equal to the size
    EXPECT_EQ(obj[1].get_type(), VType::Null);
    EXPECT_NE(&obj[1], &NullUniValue); // a stored null member is its own value
    EXPECT_EQ(obj[0].get_val_str(), "1");
    EXPECT_EQ(arr[0].get_str(), "x");
    EXPECT_EQ(&arr[1], &NullUniValue);
    EXPECT_EQ(&arr["x"], &NullUniValue);
    EXPECT_EQ(&arr.find_value("x"), &NullUniValue);
    // The string value is a temporary, but the reference returned points to the shared null
    // object, so its address can be used here.
    EXPECT_EQ(&UniValue{"s"}[0], &NullUniValue);
    EXPECT_EQ(&UniValue{5}[0], &NullUniValue);
    EXPECT_TRUE(NullUniValue.is_null());

    size_t idx = 7;
    EXPECT_FALSE(obj.find_key("zz", idx));
    // A failed find_key leaves the output as it was, so callers must test the returned bool before
    // using the index.
    EXPECT_EQ(idx, 7U);
    ASSERT_TRUE(obj.find_key("b", idx)); // present with a null value
    EXPECT_EQ(idx, 1U);
    EXPECT_FALSE(arr.find_key("x", idx));
    // Keys compare by length and bytes: embedded NULs count.
    UniValue nul_keys{VType::Object};
    // The explicit length keeps all three bytes. Built from the bare literal, both keys would be
    // "k" and the second push would replace the first.
    nul_keys.push_kv(std::string{"k\0a", 3}, 1);
    nul_keys.push_kv(std::string{"k\0b", 3}, 2);
    EXPECT_EQ(nul_keys.size(), 2U);
    EXPECT_EQ((nul_keys[std::string_view{"k\0b", 3}].get_int<int>()), 2);
    // A lookup that compared as C strings would match here, since both stored keys begin with "k"
    // followed by a NUL.
    EXPECT_EQ(&nul_keys["k"], &NullUniValue);
}

// The map lists required members and their kinds, and members it does not mention are ignored. An
// empty map therefore accepts any object, but still refuses other kinds.
TEST(UniValueTests, CheckObject)
{
    UniValue obj{VType::Object};
    obj.push_kv("n", 1);
    obj.push_kv("s", "x");
    obj.push_kv_end("n", "dup"); // first match decides
    struct Case {
        std::map<std::string, VType> types;
        bool ok;
    };
    // The row with "missing" matters because looking up an absent name yields a null value.
    // Comparing only the kind would then accept it, so presence has to be checked separately.
    const Case cases[] = {
        {{}, true},
        {{{"n", VType::Number}}, true},
        {{{"n", VType::Number}, {"s", VType::String}}, true},
        {{{"n", VType::String}}, false},
        {{{"missing", VType::Null}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(obj.check_object(c.types), c.ok);
    EXPECT_TRUE(UniValue{VType::Object}.check_object({}));
    EXPECT_FALSE(UniValue{VType::Array}.check_object({}));
    EXPECT_FALSE(UniValue{}.check_object({}));
}

TEST(UniValueTests, GetObjMap)
{
    UniValue obj{VType::Object};
    obj.push_kv_end("k", 1);
    obj.push_kv_end("j", 2);
    obj.push_kv_end("k", 3);
    // The old entry shows that the map is cleared first: without that, its size after the call
    // would be 3 and not 2.
    std::map<std::string, UniValue> kv{{"stale", UniValue{0}}};
    obj.get_obj_map(kv);
    ASSERT_EQ(kv.size(), 2U);
    // This is the opposite of obj["k"], which would give the first value, 1. Code that switches
    // between the map and direct lookup can see different values for duplicate keys.
    EXPECT_EQ(kv.at("k").get_int<int>(), 3); // the later duplicate wins
    EXPECT_EQ(kv.at("j").get_int<int>(), 2);

    UniValue arr{VType::Array};
    arr.push_back(1);
    arr.get_obj_map(kv);
    // On a value that is not an object the call neither throws nor clears, so the map still holds
    // the entries of the previous object.
    EXPECT_EQ(kv.size(), 2U); // untouched
}

// Truth is decided by kind and text together. A Bool with any text other than "1" reads as false,
// whether empty or "0".
TEST(UniValueTests, BoolTexts)
{
    const UniValue t{true};
    const UniValue f{false};
    const UniValue zero{VType::Bool, "0"};
    EXPECT_TRUE(t.get_bool());
    EXPECT_TRUE(t.is_true());
    EXPECT_FALSE(t.is_false());
    EXPECT_FALSE(f.get_bool());
    EXPECT_TRUE(f.is_false());
    EXPECT_FALSE(zero.get_bool()); // only the text "1" is true
    EXPECT_TRUE(zero.is_false());
    // The number 1 has the same text as true, so a check on the text alone would be wrong here.
    EXPECT_FALSE(UniValue{1}.is_true()); // not a bool
    // Null has empty text just like false, and again the kind tells them apart.
    EXPECT_FALSE(UniValue{}.is_false());
}

// The same value goes through a chain of kinds, each step starting from contents that the next
// setter has to remove: members, then text, then elements.
TEST(UniValueTests, SettersClearPreviousContents)
{
    UniValue val{VType::Object};
    val.push_kv("a", 1);
    val.set_str("s");
    EXPECT_TRUE(val.is_str());
    EXPECT_TRUE(val.empty());
    EXPECT_THROW(val.get_keys(), UniValue::type_error);
    val.set_array();
    // The text "s" from the string step must not survive in the array.
    EXPECT_EQ(val.get_val_str(), "");
    val.push_back(1);
    val.set_object();
    EXPECT_TRUE(val.empty());
    val.push_kv("a", 2);
    val.set_int(int64_t{-3});
    EXPECT_TRUE(val.empty());
    EXPECT_EQ(val.get_val_str(), "-3");
    val.set_bool(false);
    // False is stored as empty text, so this also shows that the earlier "-3" was overwritten.
    EXPECT_EQ(val.get_val_str(), "");
    val.set_null();
    EXPECT_TRUE(val.is_null());
}

TEST(UniValueTests, CopyIsDeepMoveEmptiesSource)
{
    UniValue inner{VType::Array};
    inner.push_back("deep");
    UniValue obj{VType::Object};
    // Passes inner as an lvalue, so the object holds its own copy of the nested array.
    obj.push_kv("arr", inner);

    UniValue copy{obj};
    // Replaces the nested array in the copy. If the two shared their children, the original would
    // now write 0 in its place.
    copy.push_kv("arr", 0);
    EXPECT_EQ(obj.write(), R"({"arr":["deep"]})");

    UniValue moved{std::move(obj)};
    EXPECT_EQ(moved.write(), R"({"arr":["deep"]})");
    // The standard library in general promises only a valid but unspecified state after a move.
    // Here more is pinned: the source keeps its kind and has no keys, values or text.
    EXPECT_TRUE(obj.is_object()); // keeps its kind
    EXPECT_TRUE(obj.empty());
    EXPECT_TRUE(obj.get_keys().empty());

    UniValue str{"text"};
    UniValue target{5};
    target = std::move(str);
    EXPECT_EQ(target.get_str(), "text");
    EXPECT_TRUE(str.is_str());
    // Even a text this short, which std::string may store inside the object itself, has to be gone
    // from the source.
    EXPECT_EQ(str.get_val_str(), "");

    UniValue& self = target;
    // A move onto itself. An assignment that took the text and then cleared the source without
    // checking for this would lose "text".
    target = std::move(self);
    EXPECT_EQ(target.get_str(), "text");
}

TEST(UniValueTests, ReserveKeepsContents)
{
    UniValue obj{VType::Object};
    obj.push_kv("a", 1);
    // Affects capacity only: the size stays 1, and a later push_kv still appends right after "a".
    obj.reserve(100);
    obj.push_kv("b", 2);
    EXPECT_EQ(obj.write(), R"({"a":1,"b":2})");
}

TEST(UniValueTests, TypeNames)
{
    EXPECT_STREQ(UniValueTypeName(VType::Null), "null");
    EXPECT_STREQ(UniValueTypeName(VType::Object), "object");
    EXPECT_STREQ(UniValueTypeName(VType::Array), "array");
    EXPECT_STREQ(UniValueTypeName(VType::String), "string");
    EXPECT_STREQ(UniValueTypeName(VType::Number), "number");
    EXPECT_STREQ(UniValueTypeName(VType::Bool), "bool");
    // A number outside the six kinds gives a null pointer and not a placeholder name, so a caller
    // must not print the result unchecked for such a value.
    EXPECT_EQ(UniValueTypeName(VType(6)), nullptr);
}

} // namespace
