// util::Result<T>: what an operation returns when it either produces a value
// or fails with a message for the user. Reading the value of a failed result
// is a programming error and stops the process ("has_value()"); test the
// result first. util::Result<void> carries only success or the message.
//
// Not synchronised: like any value, one result is used by one thread at once.
#ifndef VELTRIX_UTIL_RESULT_H
#define VELTRIX_UTIL_RESULT_H

#include <util/check.h>
#include <util/translation.h>

#include <concepts>
#include <type_traits>
#include <utility>
#include <variant>

namespace util {

// Marks the failure message when a result is made: return util::Error{msg};
struct Error {
    bilingual_str message;
};

template <typename T>
class Result;

template <typename T>
bilingual_str ErrorString(const Result<T>& result);

template <typename T>
class Result
{
public:
    template <typename U = T>
        requires(std::is_convertible_v<U &&, T> && !std::same_as<std::remove_cvref_t<U>, Result> &&
                 !std::same_as<std::remove_cvref_t<U>, Error>)
    Result(U&& value) : m_variant{std::in_place_index<1>, std::forward<U>(value)}
    {
    }
    Result(Error error) : m_variant{std::in_place_index<0>, std::move(error.message)} {}

    bool has_value() const noexcept { return m_variant.index() == 1; }
    explicit operator bool() const noexcept { return has_value(); }

    const T& value() const&
    {
        Assert(has_value());
        return std::get<1>(m_variant);
    }
    T& value() &
    {
        Assert(has_value());
        return std::get<1>(m_variant);
    }
    T&& value() &&
    {
        Assert(has_value());
        return std::get<1>(std::move(m_variant));
    }
    const T& operator*() const& { return value(); }
    T& operator*() & { return value(); }
    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }

private:
    friend bilingual_str ErrorString<T>(const Result<T>& result);
    std::variant<bilingual_str, T> m_variant;
};

template <>
class Result<void>
{
public:
    Result() : m_variant{std::in_place_index<1>} {}
    Result(Error error) : m_variant{std::in_place_index<0>, std::move(error.message)} {}

    bool has_value() const noexcept { return m_variant.index() == 1; }
    explicit operator bool() const noexcept { return has_value(); }

private:
    friend bilingual_str ErrorString<void>(const Result<void>& result);
    std::variant<bilingual_str, std::monostate> m_variant;
};

// The failure message, or an empty text (both halves) for a success.
template <typename T>
bilingual_str ErrorString(const Result<T>& result)
{
    return result.has_value() ? bilingual_str{} : std::get<0>(result.m_variant);
}

} // namespace util

#endif // VELTRIX_UTIL_RESULT_H
