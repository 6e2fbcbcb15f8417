/*
 * Converts doubles to and from their stored bit patterns with frexp and ldexp instead of copying
 * memory. Each direction splits off the sign and settles the special values, then treats subnormal
 * and normal magnitudes separately. The two functions share only the bit masks and keep no state.
 */
#include <util/serfloat.h>

#include <cmath>
#include <limits>

namespace {
constexpr uint64_t SIGN_BIT = 0x8000000000000000ULL;
constexpr uint64_t QUIET_NAN = 0x7ff8000000000000ULL;
constexpr uint64_t INFINITY_BITS = 0x7ff0000000000000ULL;
constexpr uint64_t FRACTION_MASK = 0xfffffffffffffULL;
} // namespace

uint64_t EncodeDouble(double f) noexcept
{
    const int cls = std::fpclassify(f);
    if (cls == FP_NAN) return QUIET_NAN;
    uint64_t sign = 0;
    if (std::signbit(f)) {
        sign = SIGN_BIT;
        f = -f;
    }
    if (cls == FP_INFINITE) return sign | INFINITY_BITS;
    if (cls == FP_ZERO) return sign;
    int exp;
    // f = m * 2^exp with 0.5 <= m < 1; m * 2^53 is exact, 53 bits wide.
    const uint64_t man = static_cast<uint64_t>(std::round(std::frexp(f, &exp) * 9007199254740992.0));
    // Subnormals have a zero exponent field, so the mantissa is shifted down instead: for 2^-1074
    // frexp gives exp -1073 and man 2^52, and the shift by 52 leaves 1. The cut-off at -1084 keeps
    // the shift below 64.
    if (exp < -1021) {
        if (exp < -1084) return sign;
        return sign | (man >> (-1021 - exp));
    }
    if (exp > 1024) return sign | INFINITY_BITS;
    // 1.0 is 0.5 * 2^1, so the exponent field becomes 1023 and the mask drops the implicit leading
    // bit of man.
    return sign | (static_cast<uint64_t>(exp + 1022) << 52) | (man & FRACTION_MASK);
}

double DecodeDouble(uint64_t v) noexcept
{
    const bool negative = v & SIGN_BIT;
    v &= ~SIGN_BIT;
    if (v == 0) return negative ? -0.0 : 0.0;
    if (v == INFINITY_BITS) return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    const int exp = static_cast<int>(v >> 52);
    const uint64_t man = v & FRACTION_MASK;
    if (exp == 2047) return std::numeric_limits<double>::quiet_NaN();
    double ret;
    if (exp == 0) {
        ret = std::ldexp(static_cast<double>(man), -1074);
    } else {
        // The implicit bit goes back in; 1075 is the bias 1023 plus the 52 fraction bits.
        ret = std::ldexp(static_cast<double>(man + (uint64_t{1} << 52)), exp - 1075);
    }
    return negative ? -ret : ret;
}
