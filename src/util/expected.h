// util::Expected<T, E>: a value or an error of any type. value() on an error
// throws util::BadExpectedAccess; error() on a value is a programming error
// and fails the assertion "std::get_if<1>(&m_data)". Expected<void, E> holds
// only success or the error.
//
// Not synchronised: like any value, one object is used by one thread at once.
#ifndef VELTRIX_UTIL_EXPECTED_H
#define VELTRIX_UTIL_EXPECTED_H

#include <util/check.h>

#include <concepts>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace util {

// Marks the error when an Expected is made: return util::Unexpected{err};
template <typename E>
class Unexpected
{
public:
    constexpr explicit Unexpected(E e) : m_error(std::move(e)) {}

    constexpr const E& error() const& noexcept { return m_error; }
    constexpr E& error() & noexcept { return m_error; }
    constexpr E&& error() && noexcept { return std::move(m_error); }

private:
    E m_error;
};

class BadExpectedAccess : public std::exception
{
public:
    const char* what() const noexcept override { return "Bad util::Expected access"; }
};

template <typename T, typename E>
class Expected
{
    using ValueType = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

public:
    constexpr Expected()
        requires std::is_void_v<T>
        : m_data{std::in_place_index<0>}
    {
    }
    template <typename U = ValueType>
        requires(!std::is_void_v<T> && std::is_convertible_v<U &&, T> &&
                 !std::same_as<std::remove_cvref_t<U>, Expected>)
    constexpr Expected(U&& value) : m_data{std::in_place_index<0>, std::forward<U>(value)}
    {
    }
    template <typename Err>
    constexpr Expected(Unexpected<Err> u) : m_data{std::in_place_index<1>, std::move(u).error()}
    {
    }

    constexpr bool has_value() const noexcept { return m_data.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    constexpr void value() const&
        requires std::is_void_v<T>
    {
        if (!has_value()) throw BadExpectedAccess{};
    }
    constexpr const ValueType& value() const&
        requires(!std::is_void_v<T>)
    {
        if (!has_value()) throw BadExpectedAccess{};
        return std::get<0>(m_data);
    }
    constexpr ValueType& value() &
        requires(!std::is_void_v<T>)
    {
        if (!has_value()) throw BadExpectedAccess{};
        return std::get<0>(m_data);
    }
    constexpr ValueType&& value() &&
        requires(!std::is_void_v<T>)
    {
        if (!has_value()) throw BadExpectedAccess{};
        return std::get<0>(std::move(m_data));
    }
    constexpr const ValueType& operator*() const&
        requires(!std::is_void_v<T>)
    {
        return value();
    }
    constexpr ValueType& operator*() &
        requires(!std::is_void_v<T>)
    {
        return value();
    }
    constexpr const ValueType* operator->() const
        requires(!std::is_void_v<T>)
    {
        return &value();
    }
    constexpr ValueType* operator->()
        requires(!std::is_void_v<T>)
    {
        return &value();
    }

    constexpr const E& error() const& { return *Assert(std::get_if<1>(&m_data)); }
    constexpr E& error() & { return *Assert(std::get_if<1>(&m_data)); }

private:
    // Index 0 the value, index 1 the error.
    std::variant<ValueType, E> m_data;
};

} // namespace util

#endif // VELTRIX_UTIL_EXPECTED_H
