// The printf-style formatter behind log lines, messages, thread and file
// names. A format text is walked once; each conversion sets the state of a
// standard output stream (base, notation, case, width, precision, fill,
// boolean words) and the argument then writes itself with its own text form.
// The argument's type, not the conversion letter, decides what is printed:
// "%s" prints any value, "%d" of a string prints the string.
//
// Entry points, all named tinyformat::format:
//   format(fmt, args...)        -> std::string, fmt checked at build time
//   format(out, fmt, args...)   -> writes into the caller's stream
//   format(runtime_text, args...) (a const char* variable) -> std::string,
//                                  checked only when it runs
//   format(bilingual_fmt, args...) -> bilingual_str (see util/translation.h)
// A malformed format or a wrong argument raises tinyformat::format_error.
//
// Argument kinds: numbers, bool, char kinds, C strings, character arrays,
// std::string(_view), object pointers, atomics of these, and any type with an
// operator<< (its text form). A new kind plugs in by giving it operator<<
// beside the type; "%c" and "*" widths work for it when it is an enumeration.
//
// Stateless and re-entrant: calls on different streams run in parallel; one
// stream must not be used by two calls at once. Arguments are referenced, not
// copied; the argument list lives on the caller's stack for one call.
#ifndef VELTRIX_TINYFORMAT_H
#define VELTRIX_TINYFORMAT_H

#include <util/string.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <locale>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

struct bilingual_str;

namespace tinyformat {

// Every text begins with "tinyformat:".
class format_error : public std::runtime_error
{
public:
    explicit format_error(const std::string& what) : std::runtime_error(what) {}
};

// A "%.Ns" precision on an argument that is neither a C string nor a
// character: the value's text in a fresh stream (default state), cut to
// ntrunc characters and written without padding.
template <typename T>
void formatTruncated(std::ostream& out, const T& value, int ntrunc)
{
    std::ostringstream tmp;
    tmp.imbue(out.getloc());
    tmp << value;
    const std::string text = std::move(tmp).str();
    out.write(text.data(), std::min<std::streamsize>(ntrunc, static_cast<std::streamsize>(text.size())));
}

namespace detail {
template <typename T>
struct IsAtomic : std::false_type {};
template <typename T>
struct IsAtomic<std::atomic<T>> : std::true_type {};

template <typename T>
inline constexpr bool IS_CHAR_KIND = std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>;

template <typename T>
inline constexpr bool IS_C_STRING = std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

template <typename T>
inline constexpr bool IS_CHAR_ARRAY = std::rank_v<T> == 1 && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>;

// Pointers to objects other than C strings print as addresses.
template <typename T>
inline constexpr bool IS_OBJECT_POINTER = std::is_pointer_v<T> && !IS_C_STRING<T> && !std::is_function_v<std::remove_pointer_t<T>>;

// Kinds that "%c" prints as one character.
template <typename T>
inline constexpr bool CONVERTS_TO_CHAR = std::is_arithmetic_v<T> || std::is_enum_v<T>;

template <typename T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };

template <typename T>
inline constexpr bool IS_FORMATTABLE = IsAtomic<T>::value || IS_CHAR_KIND<T> || IS_C_STRING<T> || IS_CHAR_ARRAY<T> || IS_OBJECT_POINTER<T> || Streamable<T>;

[[noreturn]] void ThrowNoIntConversion();

// C strings and character arrays: up to the first NUL (or the array's end);
// "%p" prints the address; a null pointer prints "(null)".
void formatCString(std::ostream& out, const char* str, size_t bound, char letter, int ntrunc);

template <typename T>
char ToChar(const T& value)
{
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(value)) return '\0';
        // Toward zero, then the low 8 bits, without an out-of-range cast.
        return static_cast<char>(static_cast<int>(std::fmod(std::trunc(static_cast<double>(value)), 256.0)));
    } else {
        return static_cast<char>(value);
    }
}

template <typename T>
void formatValue(std::ostream& out, const char* fmtEnd, int ntrunc, const T& value)
{
    const char letter = fmtEnd[-1];
    if constexpr (IsAtomic<T>::value) {
        formatValue(out, fmtEnd, ntrunc, value.load());
    } else if constexpr (IS_CHAR_KIND<T>) {
        // The number under the integer letters, the character otherwise.
        switch (letter) {
        case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
            out << static_cast<int>(value);
            break;
        default:
            out << static_cast<char>(value);
        }
    } else if constexpr (IS_C_STRING<T>) {
        formatCString(out, value, SIZE_MAX, letter, ntrunc);
    } else if constexpr (IS_CHAR_ARRAY<T>) {
        formatCString(out, value, std::extent_v<T>, letter, ntrunc);
    } else if constexpr (IS_OBJECT_POINTER<T>) {
        const void* p = static_cast<const void*>(value);
        if (ntrunc >= 0) {
            formatTruncated(out, p, ntrunc);
        } else {
            out << p;
        }
    } else {
        static_assert(Streamable<T>, "tinyformat: this argument type has no text form (operator<<)");
        if constexpr (CONVERTS_TO_CHAR<T>) {
            if (letter == 'c') {
                out << ToChar(value);
                return;
            }
        }
        if (ntrunc >= 0) {
            formatTruncated(out, value, ntrunc);
        } else {
            out << value;
        }
    }
}

template <typename T>
int toIntValue(const T& value)
{
    if constexpr (IsAtomic<T>::value) {
        return toIntValue(value.load());
    } else if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(value)) return 0;
        if (value >= static_cast<T>(INT_MAX)) return INT_MAX;
        if (value <= static_cast<T>(INT_MIN)) return INT_MIN;
        return static_cast<int>(value);
    } else if constexpr (std::is_integral_v<T>) {
        // Wider kinds keep their low 32 bits, as a signed value.
        return static_cast<int>(value);
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<int>(static_cast<std::underlying_type_t<T>>(value));
    } else {
        ThrowNoIntConversion();
    }
}
} // namespace detail

// One type-erased argument: the caller's object and the writer and integer
// conversion of its type. It neither copies nor owns the object.
class FormatArg
{
public:
    template <typename T>
    explicit FormatArg(const T& value)
        : m_value(static_cast<const void*>(std::addressof(value))),
          m_formatImpl(&formatImpl<T>),
          m_toIntImpl(&toIntImpl<T>)
    {
        static_assert(!std::is_same_v<T, bilingual_str>,
                      "tinyformat: a bilingual_str argument needs a translatable format (util::BilingualFmt)");
        static_assert(detail::IS_FORMATTABLE<T>, "tinyformat: this argument type has no text form (operator<<)");
    }

    // fmtBegin is the '%' of the conversion, fmtEnd one past its letter;
    // ntrunc is the "%.Ns" truncation length, -1 for none.
    void format(std::ostream& out, const char* fmtBegin, const char* fmtEnd, int ntrunc) const;
    // The value as a "*" width or precision; throws format_error for kinds
    // that are not numbers.
    int toInt() const;

private:
    template <typename T>
    static void formatImpl(std::ostream& out, const char* /*fmtBegin*/, const char* fmtEnd, int ntrunc, const void* value)
    {
        detail::formatValue(out, fmtEnd, ntrunc, *static_cast<const T*>(value));
    }
    template <typename T>
    static int toIntImpl(const void* value)
    {
        return detail::toIntValue(*static_cast<const T*>(value));
    }

    const void* m_value;
    void (*m_formatImpl)(std::ostream& out, const char* fmtBegin, const char* fmtEnd, int ntrunc, const void* value);
    int (*m_toIntImpl)(const void* value);
};

// Writes fmt, filled from the numArgs arguments, to out. The stream's width,
// precision, flags and fill are the same afterwards as before, also when a
// format_error leaves the call (the text written so far stays). An argument
// whose own text form refuses (sets failbit) writes nothing and the rest of
// the text goes on.
void formatImpl(std::ostream& out, const char* fmt, const FormatArg* args, int numArgs);

namespace detail {
template <typename... Args>
void formatToStream(std::ostream& out, const char* fmt, const Args&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        formatImpl(out, fmt, nullptr, 0);
    } else {
        const FormatArg list[]{FormatArg(args)...};
        formatImpl(out, fmt, list, static_cast<int>(sizeof...(Args)));
    }
}

template <typename... Args>
std::string formatToString(const char* fmt, const Args&... args)
{
    std::ostringstream oss;
    oss.imbue(std::locale::classic());
    formatToStream(oss, fmt, args...);
    return std::move(oss).str();
}
} // namespace detail

template <typename... Args>
std::string format(util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args)
{
    return detail::formatToString(fmt.fmt, args...);
}

template <typename... Args>
void format(std::ostream& out, util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args)
{
    detail::formatToStream(out, fmt.fmt, args...);
}

// A format text known only at run time (a translation, a text handed on by
// pointer). Literals never bind here: they take the checked overload above.
template <typename Fmt, typename... Args>
    requires(std::same_as<Fmt, const char*> || std::same_as<Fmt, char*>)
std::string format(const Fmt& fmt, const Args&... args)
{
    return detail::formatToString(fmt, args...);
}

} // namespace tinyformat

#endif // VELTRIX_TINYFORMAT_H
