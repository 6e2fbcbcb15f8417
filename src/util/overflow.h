// Integer helpers for option values that are scaled or stored narrower than
// the option manager reads them: they saturate instead of wrapping.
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

#endif // VELTRIX_UTIL_OVERFLOW_H
