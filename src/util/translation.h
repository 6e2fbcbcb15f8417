// Texts that users see, carried twice: as written (English) and in the user's
// language.
//
// G_TRANSLATION_FUN is the process-wide translation hook. It is empty in the
// daemon and the command-line tools; the GUI program defines it with its own
// catalogue lookup (its definition replaces the library's empty one at link
// time), so it is set before main() and never changes afterwards. That is why
// every thread may read it without a lock.
//
// _("text") marks a literal for translation and gives a TranslatableLiteral;
// tinyformat::format(_("... %s ..."), args...) fills both halves of a
// bilingual_str, the format checked against the arguments at build time.
// Untranslated(text) gives a bilingual_str whose two halves are the same.
#ifndef VELTRIX_UTIL_TRANSLATION_H
#define VELTRIX_UTIL_TRANSLATION_H

#include <tinyformat.h>
#include <util/string.h>

#include <functional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

struct bilingual_str {
    std::string original;
    std::string translated;

    bilingual_str& operator+=(const bilingual_str& rhs)
    {
        original += rhs.original;
        translated += rhs.translated;
        return *this;
    }
};

inline bilingual_str operator+(bilingual_str lhs, const bilingual_str& rhs)
{
    lhs += rhs;
    return lhs;
}

inline bilingual_str Untranslated(std::string original)
{
    return {original, std::move(original)};
}

using TranslateFn = std::function<std::string(const char*)>;

extern const TranslateFn G_TRANSLATION_FUN;

// A literal of the program marked for translation, with the hook that
// translates it. Owns nothing; passed by value.
struct TranslatableLiteral {
    const char* literal;
    const TranslateFn* translate_fn;

    // The hook's text for the literal, or the literal when there is no hook.
    std::string Translate() const
    {
        if (translate_fn != nullptr && *translate_fn) return (*translate_fn)(literal);
        return literal;
    }

    operator bilingual_str() const { return {literal, Translate()}; }
};

// The translation is made of the literal alone, never of the concatenation.
inline bilingual_str operator+(const TranslatableLiteral& lhs, const bilingual_str& rhs)
{
    return {lhs.literal + rhs.original, lhs.Translate() + rhs.translated};
}

inline bilingual_str operator+(bilingual_str lhs, const TranslatableLiteral& rhs)
{
    lhs += bilingual_str(rhs);
    return lhs;
}

// As a format argument a translatable literal prints its translation.
inline std::ostream& operator<<(std::ostream& os, const TranslatableLiteral& lit)
{
    return os << lit.Translate();
}

consteval TranslatableLiteral _(const char* literal)
{
    return {literal, &G_TRANSLATION_FUN};
}

namespace util {
// The format of the bilingual entry point: the English text, checked at build
// time against N arguments, and the literal with its hook for the translated
// half. Made from _("...") at the call site.
template <unsigned N>
struct BilingualFmt {
    const ConstevalFormatString<N> original;
    const char* const literal;
    const TranslateFn* const translate_fn;

    consteval BilingualFmt(TranslatableLiteral lit)
        : original{lit.literal}, literal{lit.literal}, translate_fn{lit.translate_fn} {}
};
} // namespace util

namespace tinyformat {
namespace detail {
template <typename T>
const T& OriginalHalf(const T& arg) { return arg; }
inline const std::string& OriginalHalf(const bilingual_str& arg) { return arg.original; }
template <typename T>
const T& TranslatedHalf(const T& arg) { return arg; }
inline const std::string& TranslatedHalf(const bilingual_str& arg) { return arg.translated; }
} // namespace detail

// Both halves filled: the English format with the English halves of
// bilingual arguments, the translated format with their translated halves.
// A translation that does not fit the arguments falls back to the English
// format, so a bad catalogue entry cannot turn a message into an exception.
template <typename... Args>
bilingual_str format(const util::BilingualFmt<sizeof...(Args)>& fmt, const Args&... args)
{
    bilingual_str result;
    result.original = detail::formatToString(fmt.original.fmt, detail::OriginalHalf(args)...);
    const std::string translated_fmt = TranslatableLiteral{fmt.literal, fmt.translate_fn}.Translate();
    try {
        result.translated = detail::formatToString(translated_fmt.c_str(), detail::TranslatedHalf(args)...);
    } catch (const format_error&) {
        result.translated = detail::formatToString(fmt.original.fmt, detail::TranslatedHalf(args)...);
    }
    return result;
}
} // namespace tinyformat

#endif // VELTRIX_UTIL_TRANSLATION_H
