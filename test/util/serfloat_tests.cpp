// EncodeDouble / DecodeDouble: IEEE 754 binary64 bit patterns.
#include <util/serfloat.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using Limits = std::numeric_limits<double>;

TEST(SerfloatTests, KnownPatterns)
{
    struct Case {
        double in;
        uint64_t bits;
    };
    // The last row shows how a subnormal maps: 2^-1060 is 2^14 steps of 2^-1074, so its pattern is
    // 1 << 14 = 0x4000 under a zero exponent field.
    const Case kCases[] = {
        {0.0, 0},
        {-0.0, 0x8000000000000000ULL},
        {1.0, 0x3ff0000000000000ULL},
        {-1.0, 0xbff0000000000000ULL},
        {2.0, 0x4000000000000000ULL},
        {0.5, 0x3fe0000000000000ULL},
        {1.5, 0x3ff8000000000000ULL},
        {0.1, 0x3fb999999999999aULL},
        {Limits::infinity(), 0x7ff0000000000000ULL},
        {-Limits::infinity(), 0xfff0000000000000ULL},
        {Limits::max(), 0x7fefffffffffffffULL},
        {Limits::lowest(), 0xffefffffffffffffULL},
        {Limits::min(), 0x0010000000000000ULL},              // smallest normal
        {Limits::denorm_min(), 1},                          // smallest subnormal
        {-Limits::denorm_min(), 0x8000000000000001ULL},
        {Limits::min() - Limits::denorm_min(), 0x000fffffffffffffULL},  // largest subnormal
        {std::ldexp(1.0, -1060), 0x0000000000004000ULL},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(EncodeDouble(c.in), c.bits) << c.in;
        // Compared as bits because -0.0 == 0.0 holds for doubles, so a lost sign would go
        // unnoticed.
        EXPECT_EQ(std::bit_cast<uint64_t>(DecodeDouble(c.bits)), std::bit_cast<uint64_t>(c.in)) << c.in;
    }
}

TEST(SerfloatTests, EveryNanIsTheOneQuietNan)
{
    constexpr uint64_t kQuietNan = 0x7ff8000000000000ULL;
    // All have a full exponent field and a nonzero mantissa, in both signs, some with the quiet
    // bit (bit 51) set and some with it clear.
    constexpr uint64_t kNans[] = {
        0x7ff8000000000000ULL, 0xfff8000000000000ULL, 0xfff8000000000001ULL, // negative quiet NaN, payload 1
        0x7ff0000000000001ULL, 0x7ff4000000000000ULL, 0xffffffffffffffffULL, 0x7fffffffffffffffULL,
    };
    for (uint64_t bits : kNans) {
        EXPECT_EQ(EncodeDouble(std::bit_cast<double>(bits)), kQuietNan) << std::hex << bits;
        const double d = DecodeDouble(bits);
        EXPECT_TRUE(std::isnan(d)) << std::hex << bits;
        // A NaN is unequal even to itself, so the bit pattern has to show which one came back.
        EXPECT_EQ(std::bit_cast<uint64_t>(d), kQuietNan) << std::hex << bits;
    }
}

// Across the whole pattern space (a fixed pseudo-random walk plus the edges of
// every exponent), the encoding is the machine's own representation.
TEST(SerfloatTests, MatchesMemoryRepresentation)
{
    const auto check = [](uint64_t bits) {
        // NaN patterns collapse into one and cannot round-trip to their own bits.
        if (((bits >> 52) & 0x7ff) == 0x7ff && (bits & 0xfffffffffffffULL) != 0) return;  // NaN
        const double d = std::bit_cast<double>(bits);
        // ASSERT_EQ returns from the lambda alone, so after a mismatch the loops below still try
        // the remaining patterns.
        ASSERT_EQ(EncodeDouble(d), bits) << std::hex << bits;
        ASSERT_EQ(std::bit_cast<uint64_t>(DecodeDouble(bits)), bits) << std::hex << bits;
    };
    // The seed must be nonzero, since the shift and xor steps map 0 to 0.
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (int i = 0; i < 100000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        check(x);
    }
    for (uint64_t exp = 0; exp < 2048; ++exp) {
        // Exponent 2047 contributes just the two infinities; its other mantissas are NaNs, which
        // check skips.
        for (uint64_t man : {0ULL, 1ULL, 0xfffffffffffffULL, 0x8000000000000ULL}) {
            check(exp << 52 | man);
            check(1ULL << 63 | exp << 52 | man);
        }
    }
}

} // namespace
