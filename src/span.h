// Byte views over objects. Streams move std::byte; hashers and codecs take
// unsigned char. These helpers convert between the two without copying, and
// view any contiguous container of byte-sized elements as bytes.
// Pure functions over caller memory; no state.
#ifndef VELTRIX_SPAN_H
#define VELTRIX_SPAN_H

#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

// Byte-sized element types that may be reinterpreted as bytes and back.
template <typename T>
concept ByteType = std::is_same_v<std::remove_cv_t<T>, unsigned char> || std::is_same_v<std::remove_cv_t<T>, char> ||
                   std::is_same_v<std::remove_cv_t<T>, signed char> || std::is_same_v<std::remove_cv_t<T>, std::byte>;

template <typename T, size_t N>
std::span<const std::byte> AsBytes(std::span<T, N> s) noexcept
{
    return std::as_bytes(std::span<T>{s});
}

template <typename T, size_t N>
std::span<std::byte> AsWritableBytes(std::span<T, N> s) noexcept
{
    return std::as_writable_bytes(std::span<T>{s});
}

// Any contiguous range (vector, string, array, prevector, uint256, ...).
template <typename V>
std::span<const std::byte> MakeByteSpan(const V& v) noexcept
{
    return AsBytes(std::span{v});
}

template <typename V>
std::span<std::byte> MakeWritableByteSpan(V&& v) noexcept
{
    return AsWritableBytes(std::span{v});
}

inline unsigned char* UCharCast(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }
inline const unsigned char* UCharCast(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
inline unsigned char* UCharCast(char* p) { return reinterpret_cast<unsigned char*>(p); }
inline const unsigned char* UCharCast(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
inline unsigned char* UCharCast(unsigned char* p) { return p; }
inline const unsigned char* UCharCast(const unsigned char* p) { return p; }

template <ByteType T, size_t N>
auto UCharSpanCast(std::span<T, N> s)
{
    using U = std::conditional_t<std::is_const_v<T>, const unsigned char, unsigned char>;
    return std::span<U, N>{reinterpret_cast<U*>(s.data()), s.size()};
}

// Any contiguous range of byte-sized elements as unsigned char.
template <typename V>
auto MakeUCharSpan(V&& v)
{
    return UCharSpanCast(std::span{v});
}

#endif // VELTRIX_SPAN_H
