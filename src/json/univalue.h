// UniValue is the one JSON value type: RPC requests and replies, REST
// replies, settings.json, option and setting values are all trees of it.
//
// A value is one of six kinds and owns its keys and children outright
// (copies are deep, there are no parent pointers). Numbers keep their decimal
// text and are converted only when a typed getter asks, so a number read from
// JSON is written back exactly as it was read. Object members stay in
// insertion order and keys need not be unique; lookups take the first match.
//
// Typed access throws type_error on a kind mismatch; bad numbers throw
// std::runtime_error. Lookups that find nothing return NullUniValue instead.
// read() and write() (univalue_read.cpp, univalue_write.cpp) turn JSON text
// into a tree and back.
//
// Thread-safety: none of its own. One thread at a time may modify a value;
// concurrent reads of an unchanging value are safe.
#ifndef VELTRIX_JSON_UNIVALUE_H
#define VELTRIX_JSON_UNIVALUE_H

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

class UniValue
{
public:
    enum class VType : uint32_t { Null = 0, Object = 1, Array = 2, String = 3, Number = 4, Bool = 5 };

    // The exception of a kind mismatch; it carries only its message.
    class type_error : public std::runtime_error
    {
    public:
        explicit type_error(const std::string& msg) : std::runtime_error{msg} {}
    };

    constexpr UniValue() = default;
    // Sets kind and text unchecked: for empty objects and arrays, and for
    // numbers whose text the caller has already formatted (amounts).
    UniValue(VType type, std::string text = {}) : m_type{type}, m_text{std::move(text)} {}
    // From a plain value: bool, any integer, floating point or std::string.
    template <typename Ref, typename T = std::remove_cvref_t<Ref>>
        requires(std::is_arithmetic_v<T> || std::is_same_v<T, std::string>)
    UniValue(Ref&& val)
    {
        if constexpr (std::is_same_v<T, bool>) {
            set_bool(val);
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            set_int(int64_t{val});
        } else if constexpr (std::is_integral_v<T>) {
            set_int(uint64_t{val});
        } else if constexpr (std::is_floating_point_v<T>) {
            set_float(double(val));
        } else {
            set_str(std::forward<Ref>(val));
        }
    }
    UniValue(const char* str) { set_str(str); }

    UniValue(const UniValue&) = default;
    UniValue& operator=(const UniValue&) = default;
    // The source keeps its kind but is left with no text, keys or children.
    UniValue(UniValue&& other) noexcept;
    UniValue& operator=(UniValue&& other) noexcept;
    ~UniValue() = default;

    // Setters start from a cleared value; a failed number check leaves the
    // value unchanged.
    void clear();
    void set_null() { clear(); }
    void set_array();
    void set_object();
    void set_str(std::string str);
    void set_bool(bool val);
    void set_int(int64_t val);
    void set_int(uint64_t val);
    template <std::integral T>
        requires(!std::is_same_v<T, bool> && !std::is_same_v<T, int64_t> && !std::is_same_v<T, uint64_t>)
    void set_int(T val)
    {
        if constexpr (std::is_signed_v<T>) {
            set_int(int64_t{val});
        } else {
            set_int(uint64_t{val});
        }
    }
    // %.16g text; NaN and infinities fail the number check and throw.
    void set_float(double val);
    // Throws std::runtime_error unless str is exactly one JSON number.
    void set_num_str(std::string str);

    // Building; each checks this value's kind first and takes the value by
    // value, moving it into the tree.
    void push_back(UniValue val);
    void push_back_all(const std::vector<UniValue>& vec);
    // Replaces the value of the first equal key in place, else appends.
    void push_kv(std::string key, UniValue val);
    // Appends without looking for an equal key.
    void push_kv_end(std::string key, UniValue val);
    // Appends every member of obj in order, duplicates kept.
    void push_kvs(UniValue obj);
    void reserve(size_t n);

    // Lookups never throw for a missing member.
    bool find_key(std::string_view key, size_t& ret_idx) const;
    const UniValue& find_value(std::string_view key) const;
    const UniValue& operator[](std::string_view key) const;
    const UniValue& operator[](size_t index) const;
    bool check_object(const std::map<std::string, VType>& member_types) const;
    // Of duplicate keys the last one wins; a non-object leaves kv untouched.
    void get_obj_map(std::map<std::string, UniValue>& kv) const;

    // Typed access.
    const std::string& get_str() const;
    bool get_bool() const;
    // The whole text must be a base-10 integer in T's range (a "-" for
    // signed T only); otherwise "JSON integer out of range".
    template <std::integral T>
        requires(!std::is_same_v<T, bool>)
    T get_int() const
    {
        check_type(VType::Number);
        T result{};
        const char* const first = m_text.data();
        const char* const last = first + m_text.size();
        const auto [ptr, ec] = std::from_chars(first, last, result, 10);
        if (ec != std::errc{} || ptr != last) throw std::runtime_error{"JSON integer out of range"};
        return result;
    }
    double get_real() const;
    const UniValue& get_obj() const;
    const UniValue& get_array() const;
    const std::vector<std::string>& get_keys() const;
    const std::vector<UniValue>& get_values() const;

    VType get_type() const { return m_type; }
    const std::string& get_val_str() const { return m_text; }
    size_t size() const { return m_values.size(); }
    bool empty() const { return m_values.empty(); }
    bool is_null() const { return m_type == VType::Null; }
    bool is_true() const { return m_type == VType::Bool && m_text == "1"; }
    bool is_false() const { return m_type == VType::Bool && m_text != "1"; }
    bool is_bool() const { return m_type == VType::Bool; }
    bool is_num() const { return m_type == VType::Number; }
    bool is_str() const { return m_type == VType::String; }
    bool is_array() const { return m_type == VType::Array; }
    bool is_object() const { return m_type == VType::Object; }

    // Throws type_error unless the value has the given kind.
    void check_type(VType expected) const;

    // True when the whole text is one JSON value, which then is this value.
    // On false the value is null.
    bool read(std::string_view text);
    // Width 0 is the compact form; otherwise width spaces per level.
    std::string write(unsigned int pretty_indent = 0, unsigned int indent_level = 0) const;

private:
    void write_to(std::string& out, unsigned int pretty_indent, unsigned int indent_level) const;

    VType m_type{VType::Null};
    std::string m_text;
    std::vector<std::string> m_keys;
    std::vector<UniValue> m_values;
};

// The kind's name ("null", "object", ...); nullptr outside the six kinds.
const char* UniValueTypeName(UniValue::VType type);

// The shared null value that failed lookups return; never modified.
extern const UniValue NullUniValue;

#endif // VELTRIX_JSON_UNIVALUE_H
