// Small text helpers shared by every layer, and the build-time checked format
// literal that the formatter and the log calls take.
//
// Split, TrimStringView, HasPrefix and ToString are pure functions of their
// arguments: no state, no locks, safe on any thread. Nothing here depends on
// the process locale.
#ifndef VELTRIX_UTIL_STRING_H
#define VELTRIX_UTIL_STRING_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <locale>
#include <ranges>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace util {
namespace detail {
// Called only when a format literal fails its build-time check. Neither is
// constexpr, so reaching one makes the consteval constructor ill-formed and
// the compiler names the function in its diagnostic.
void FormatStringArgumentCountMismatch();
void FormatStringMalformed();

enum class FormatCheck { OK, COUNT_MISMATCH, MALFORMED };

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Walks the format exactly as tinyformat::formatImpl does and reports whether
// it would run out of or leave over arguments, or reject the text itself, when
// given num_args arguments. In positional mode arguments that no conversion
// names are allowed, as they are when formatting.
constexpr FormatCheck CheckFormatString(std::string_view fmt, int num_args)
{
    int arg_index = 0;
    bool positional = false;
    size_t i = 0;
    const auto at = [&](size_t k) { return k < fmt.size() ? fmt[k] : '\0'; };
    const auto read_number = [&](size_t& k) {
        long long v = 0;
        while (IsDigit(at(k))) {
            if (v < 1'000'000'000'000LL) v = v * 10 + (at(k) - '0');
            ++k;
        }
        return v;
    };
    // A "*" width or precision: consumes an argument, or names one with "*n$".
    const auto star = [&](size_t& k) -> FormatCheck {
        ++k;
        if (!positional) {
            if (arg_index >= num_args) return FormatCheck::COUNT_MISMATCH;
            ++arg_index;
            return FormatCheck::OK;
        }
        if (!IsDigit(at(k))) return at(k) == '$' ? FormatCheck::COUNT_MISMATCH : FormatCheck::MALFORMED;
        const long long v = read_number(k);
        if (at(k) != '$') return FormatCheck::MALFORMED;
        ++k;
        return (v < 1 || v > num_args) ? FormatCheck::COUNT_MISMATCH : FormatCheck::OK;
    };
    while (i < fmt.size()) {
        if (fmt[i] != '%') {
            ++i;
            continue;
        }
        if (at(i + 1) == '%') {
            i += 2;
            continue;
        }
        size_t c = i + 1;
        bool skip_to_precision = false;
        if (IsDigit(at(c))) {
            const long long v = read_number(c);
            if (at(c) == '$') {
                if (v < 1 || v > num_args) return FormatCheck::COUNT_MISMATCH;
                arg_index = static_cast<int>(v - 1);
                positional = true;
                ++c;
            } else if (positional) {
                return FormatCheck::MALFORMED;
            } else if (v != 0) {
                // "%05d": the digit run is the width; no flags follow.
                skip_to_precision = true;
            }
        } else if (positional) {
            return FormatCheck::MALFORMED;
        }
        if (!skip_to_precision) {
            while (at(c) == '#' || at(c) == '0' || at(c) == '-' || at(c) == ' ' || at(c) == '+') ++c;
            if (IsDigit(at(c))) {
                read_number(c);
            } else if (at(c) == '*') {
                if (const FormatCheck r = star(c); r != FormatCheck::OK) return r;
            }
        }
        if (at(c) == '.') {
            ++c;
            if (IsDigit(at(c))) {
                read_number(c);
            } else if (at(c) == '*') {
                if (const FormatCheck r = star(c); r != FormatCheck::OK) return r;
            }
        }
        while (at(c) == 'h' || at(c) == 'l' || at(c) == 'L' || at(c) == 'j' || at(c) == 'z' || at(c) == 't') ++c;
        if (at(c) == '\0' || at(c) == 'n') return FormatCheck::MALFORMED;
        if (arg_index >= num_args) return FormatCheck::COUNT_MISMATCH;
        if (!positional) ++arg_index;
        i = c + 1;
    }
    if (!positional && arg_index < num_args) return FormatCheck::COUNT_MISMATCH;
    return FormatCheck::OK;
}
} // namespace detail

// A format literal for exactly N arguments. The consteval constructor rejects,
// when the program is built, a literal that would run out of arguments, leave
// some over, or fail to parse ("%%" is not a conversion; each "*" takes an
// argument; positional conversions must name arguments 1 to N). At run time
// it is only the pointer to the literal.
template <unsigned N>
struct ConstevalFormatString {
    const char* const fmt;

    consteval ConstevalFormatString(const char* str) : fmt{str}
    {
        switch (detail::CheckFormatString(str, static_cast<int>(N))) {
        case detail::FormatCheck::OK: break;
        case detail::FormatCheck::COUNT_MISMATCH: detail::FormatStringArgumentCountMismatch(); break;
        case detail::FormatCheck::MALFORMED: detail::FormatStringMalformed(); break;
        }
    }
};

namespace detail {
template <typename T>
std::string_view AsTextView(const T& text)
{
    if constexpr (std::is_array_v<T>) {
        // A literal: its last element is the terminating NUL, not text.
        return std::string_view(text, std::find(std::begin(text), std::end(text), '\0'));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string_view(text);
    } else {
        return std::string_view(std::ranges::data(text), std::ranges::size(text));
    }
}
} // namespace detail

// Cuts the text at every character that occurs in separators. Pieces are not
// merged: n separators give n + 1 pieces, an empty text one empty piece. With
// include_sep each piece but the last keeps its separator. T is std::string
// (owned copies), std::string_view or std::span<const char> (both view into
// the text, which must outlive them).
template <typename T = std::string, typename Text>
std::vector<T> Split(const Text& text, std::string_view separators, bool include_sep = false)
{
    const std::string_view sv = detail::AsTextView(text);
    std::vector<T> pieces;
    size_t start = 0;
    for (size_t i = 0; i < sv.size(); ++i) {
        if (separators.find(sv[i]) == std::string_view::npos) continue;
        const size_t end = include_sep ? i + 1 : i;
        pieces.emplace_back(sv.data() + start, sv.data() + end);
        start = i + 1;
    }
    pieces.emplace_back(sv.data() + start, sv.data() + sv.size());
    return pieces;
}

// The six white-space characters the parsers trim.
inline constexpr std::string_view WHITESPACE = " \f\n\r\t\v";

// The text without the leading and trailing characters that occur in pattern.
std::string_view TrimStringView(std::string_view text, std::string_view pattern = WHITESPACE);

inline std::string TrimString(std::string_view text, std::string_view pattern = WHITESPACE)
{
    return std::string(TrimStringView(text, pattern));
}

// True when obj holds at least the prefix's bytes and begins with them.
template <typename T, size_t PREFIX_LEN>
bool HasPrefix(const T& obj, const std::array<uint8_t, PREFIX_LEN>& prefix)
{
    return std::size(obj) >= PREFIX_LEN && std::equal(prefix.begin(), prefix.end(), std::begin(obj));
}

// Decimal text in the classic locale, whatever the process locale is: no
// digit grouping.
template <typename T>
std::string ToString(const T& t)
{
    std::ostringstream oss;
    oss.imbue(std::locale::classic());
    oss << t;
    return oss.str();
}
} // namespace util

#endif // VELTRIX_UTIL_STRING_H
