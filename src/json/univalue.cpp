/*
 * Builds, edits and queries a JSON value whose kind, scalar text, keys and children sit in four
 * fields. For an object, m_keys[i] names m_values[i], so the editing code here keeps both vectors
 * the same length; an array uses m_values alone. Setters call clear() and then fill in the new
 * kind, while the building methods and most typed getters go through check_type first. Numbers
 * arrive as text made by std::to_chars or checked by GetJsonToken, and get_real turns that text
 * back into a double. Lookups return references into the tree, so a later change to the tree can
 * leave them dangling.
 */
#include <json/univalue.h>

#include <json/univalue_text.h>
#include <util/check.h>

#include <charconv>
#include <istream>
#include <locale>
#include <sstream>
#include <system_error>

// Constant-initialized, so other files' static initializers may return it.
// Clang cannot constant-evaluate libstdc++'s empty std::string; there (the
// fuzz builds) it is initialized first in this file instead.
#if defined(__clang__) && defined(__GLIBCXX__)
const UniValue NullUniValue;
#else
constinit const UniValue NullUniValue;
#endif

// Being noexcept matters for speed: a growing std::vector of children then moves them, where it
// would otherwise deep-copy each subtree.
UniValue::UniValue(UniValue&& other) noexcept
    : m_type{other.m_type}, m_text{std::move(other.m_text)}, m_keys{std::move(other.m_keys)},
      m_values{std::move(other.m_values)}
{
    // A moved-from string or vector is valid but has unspecified content, so the clears are what
    // make the source reliably empty.
    other.m_text.clear();
    other.m_keys.clear();
    other.m_values.clear();
}

UniValue& UniValue::operator=(UniValue&& other) noexcept
{
    // Without this test a self-move would run the clears below on its own data and lose the value.
    if (this != &other) {
        m_type = other.m_type;
        m_text = std::move(other.m_text);
        m_keys = std::move(other.m_keys);
        m_values = std::move(other.m_values);
        other.m_text.clear();
        other.m_keys.clear();
        other.m_values.clear();
    }
    return *this;
}

void UniValue::clear()
{
    m_type = VType::Null;
    m_text.clear();
    m_keys.clear();
    m_values.clear();
}

void UniValue::set_array()
{
    clear();
    m_type = VType::Array;
}

void UniValue::set_object()
{
    clear();
    m_type = VType::Object;
}

void UniValue::set_str(std::string str)
{
    clear();
    m_type = VType::String;
    m_text = std::move(str);
}

void UniValue::set_bool(bool val)
{
    clear();
    m_type = VType::Bool;
    // True is stored as the text "1" and false as empty text; get_bool, is_true and is_false
    // depend on this encoding.
    if (val) m_text.push_back('1');
}

namespace {
template <typename T>
std::string IntText(T val)
{
    // The longest results, -9223372036854775808 and 18446744073709551615, take 20 characters, so
    // the conversion cannot run out of room and ec needs no check. No terminator is written, hence
    // the string built from a pointer range.
    char buf[24];
    const auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), val);
    return std::string(buf, ptr);
}
} // namespace

// An integer's decimal text is always one JSON number: no token check.
void UniValue::set_int(int64_t val)
{
    clear();
    m_type = VType::Number;
    m_text = IntText(val);
}

void UniValue::set_int(uint64_t val)
{
    clear();
    m_type = VType::Number;
    m_text = IntText(val);
}

void UniValue::set_float(double val)
{
    // Same text as %.16g in the classic locale.
    char buf[32];
    // Sixteen significant digits give 0.1 as "0.1" and 1e20 as "1e+20". The result goes through
    // set_num_str because "nan" and "inf" are possible outputs and are not JSON numbers.
    const auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), val, std::chars_format::general, 16);
    set_num_str(std::string(buf, ptr));
}

void UniValue::set_num_str(std::string str)
{
    // The text must be one number token and nothing else: no whitespace or
    // trailing bytes that would make the written JSON invalid.
    std::string token_text;
    uint32_t consumed;
    const JsonToken tok = GetJsonToken(token_text, consumed, str.data(), str.data() + str.size());
    // The tokenizer skips leading whitespace and stops at the first byte that cannot continue the
    // number. Comparing lengths catches both: " 1" and "1x" each give a one-character token for a
    // two-character string.
    if (tok != JsonToken::Number || token_text.size() != str.size()) {
        throw std::runtime_error{"The string '" + str + "' is not a valid JSON number"};
    }
    // Clearing waits until the check has passed, so a throw leaves the old value in place.
    clear();
    m_type = VType::Number;
    m_text = std::move(str);
}

void UniValue::push_back(UniValue val)
{
    check_type(VType::Array);
    // val is already a separate object, so appending a copy of one of this array's own children is
    // not disturbed when the vector reallocates.
    m_values.push_back(std::move(val));
}

void UniValue::push_back_all(const std::vector<UniValue>& vec)
{
    check_type(VType::Array);
    if (&vec == &m_values) {
        // Inserting a vector's own range into it is undefined.
        const std::vector<UniValue> copy{vec};
        m_values.insert(m_values.end(), copy.begin(), copy.end());
    } else {
        m_values.insert(m_values.end(), vec.begin(), vec.end());
    }
}

void UniValue::push_kv(std::string key, UniValue val)
{
    check_type(VType::Object);
    size_t idx;
    // The search is linear, so building n members this way takes quadratic time; push_kv_end
    // avoids that when the keys are known to differ.
    if (find_key(key, idx)) {
        m_values[idx] = std::move(val);
    } else {
        m_keys.push_back(std::move(key));
        m_values.push_back(std::move(val));
    }
}

void UniValue::push_kv_end(std::string key, UniValue val)
{
    check_type(VType::Object);
    m_keys.push_back(std::move(key));
    m_values.push_back(std::move(val));
}

void UniValue::push_kvs(UniValue obj)
{
    check_type(VType::Object);
    // Both kinds are checked before anything is appended, so a mismatch leaves this object as it
    // was.
    obj.check_type(VType::Object);
    m_keys.reserve(m_keys.size() + obj.m_keys.size());
    m_values.reserve(m_values.size() + obj.m_values.size());
    for (size_t i = 0; i < obj.m_keys.size(); ++i) {
        m_keys.push_back(std::move(obj.m_keys[i]));
        m_values.push_back(std::move(obj.m_values[i]));
    }
}

void UniValue::reserve(size_t n)
{
    // n is the total capacity wanted, not an addition to the current size.
    m_values.reserve(n);
    if (m_type == VType::Object) m_keys.reserve(n);
}

// ret_idx is written only on a match; callers pass it uninitialized and must read it only after a
// true result.
bool UniValue::find_key(std::string_view key, size_t& ret_idx) const
{
    for (size_t i = 0; i < m_keys.size(); ++i) {
        if (m_keys[i] == key) {
            ret_idx = i;
            return true;
        }
    }
    return false;
}

const UniValue& UniValue::find_value(std::string_view key) const
{
    size_t idx;
    // A stored null and a missing key look the same to the caller; find_key tells them apart.
    if (m_type == VType::Object && find_key(key, idx)) return m_values[idx];
    return NullUniValue;
}

const UniValue& UniValue::operator[](std::string_view key) const { return find_value(key); }

const UniValue& UniValue::operator[](size_t index) const
{
    // For an object the index is the member's position, and the result is its value without the
    // key.
    if ((m_type == VType::Object || m_type == VType::Array) && index < m_values.size()) return m_values[index];
    return NullUniValue;
}

// Members not listed are ignored, so an empty map accepts any object. With duplicate keys only the
// first one's kind is compared.
bool UniValue::check_object(const std::map<std::string, VType>& member_types) const
{
    if (m_type != VType::Object) return false;
    for (const auto& [key, type] : member_types) {
        size_t idx;
        if (!find_key(key, idx) || m_values[idx].get_type() != type) return false;
    }
    return true;
}

void UniValue::get_obj_map(std::map<std::string, UniValue>& kv) const
{
    if (m_type != VType::Object) return;
    kv.clear();
    // For {"a":1,"a":2} the map ends up with 2, whereas find_value("a") gives 1.
    for (size_t i = 0; i < m_keys.size(); ++i) kv[m_keys[i]] = m_values[i];
}

const std::string& UniValue::get_str() const
{
    check_type(VType::String);
    return m_text;
}

bool UniValue::get_bool() const
{
    check_type(VType::Bool);
    return m_text == "1";
}

double UniValue::get_real() const
{
    check_type(VType::Number);
    const auto fail = [] { return std::runtime_error{"JSON double out of range"}; };
    const std::string& s = m_text;
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    // The kind-and-text constructor does not check its text, so odd forms are refused here.
    // Leading whitespace in particular would be skipped silently by the stream.
    if (s.empty() || is_space(s.front()) || is_space(s.back()) || s.find('\0') != std::string::npos ||
        (s.size() >= 2 && s[0] == '0' && s[1] == 'x')) {
        throw fail();
    }
    std::istringstream stream{s};
    // A new stream takes the global locale, which might expect a decimal comma; the classic one
    // fixes the point.
    stream.imbue(std::locale::classic());
    double result;
    stream >> result;
    // Requiring end of input rejects leftovers such as "1.5;", and fail() covers overflow such as
    // "1e400".
    if (stream.fail() || !stream.eof()) throw fail();
    return result;
}

const UniValue& UniValue::get_obj() const
{
    check_type(VType::Object);
    return *this;
}

const UniValue& UniValue::get_array() const
{
    check_type(VType::Array);
    return *this;
}

const std::vector<std::string>& UniValue::get_keys() const
{
    check_type(VType::Object);
    return m_keys;
}

const std::vector<UniValue>& UniValue::get_values() const
{
    if (m_type != VType::Object && m_type != VType::Array) {
        throw std::runtime_error{"JSON value is not an object or array as expected"};
    }
    return m_values;
}

void UniValue::check_type(VType expected) const
{
    // Asking a string for a number gives "JSON value of type string is not of expected type
    // number".
    if (m_type != expected) {
        // Only a caller's bad cast can give a kind without a name.
        throw type_error{std::string{"JSON value of type "} + Assert(UniValueTypeName(m_type)) +
                         " is not of expected type " + Assert(UniValueTypeName(expected))};
    }
}

const char* UniValueTypeName(UniValue::VType type)
{
    // With no default label, a compiler that warns about unhandled enumerators can point out a new
    // kind that lacks a name.
    switch (type) {
    case UniValue::VType::Null: return "null";
    case UniValue::VType::Object: return "object";
    case UniValue::VType::Array: return "array";
    case UniValue::VType::String: return "string";
    case UniValue::VType::Number: return "number";
    case UniValue::VType::Bool: return "bool";
    }
    return nullptr;
}
