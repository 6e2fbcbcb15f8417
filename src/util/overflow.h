// Integer helpers that saturate instead of wrapping: option values scaled or
// stored narrower than the option manager reads them, times and amounts that
// outside input can push to the 64-bit limits.
#ifndef VELTRIX_UTIL_OVERFLOW_H
#define VELTRIX_UTIL_OVERFLOW_H

#include <algorithm>
#include <cstdint>
#include <limits>

// value limited to the range of Int.
template <typename Int>
constexpr Int ClampTo(int64_t value)
{
    return Int(std::clamp<int64_t>(value, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max()));
}

// value * factor (factor > 0), pinned at the 64-bit limits.
constexpr int64_t SaturatingMul(int64_t value, int64_t factor)
{
    int64_t product;
    if (!__builtin_mul_overflow(value, factor, &product)) return product;
    return value < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// a + b, pinned at the 64-bit limits.
constexpr int64_t SaturatingAdd(int64_t a, int64_t b)
{
    int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// a - b, pinned at the 64-bit limits.
constexpr int64_t SaturatingSub(int64_t a, int64_t b)
{
    int64_t difference;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

#endif // VELTRIX_UTIL_OVERFLOW_H
