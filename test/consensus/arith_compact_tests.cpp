// The compact target form and the blob <-> number conversions.
#include <arith_uint256.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

arith_uint256 Shl(uint64_t v, unsigned bytes) { return arith_uint256(v) << (8 * bytes); }

struct SetCase {
    uint32_t compact;
    arith_uint256 value;
    bool negative;
    bool overflow;
};

TEST(ArithCompactTests, SetCompact)
{
    const SetCase cases[] = {
        {0x00000000, 0, false, false},
        {0x00123456, 0, false, false}, // size 0 shifts the whole mantissa away
        {0x01003456, 0, false, false},
        {0x01123456, 0x12, false, false},
        {0x02123456, 0x1234, false, false},
        {0x03123456, 0x123456, false, false},
        {0x04123456, 0x12345600, false, false},
        {0x05009234, 0x92340000, false, false},
        {0x04923456, 0x12345600, true, false}, // magnitude kept, sign reported
        {0x01803456, 0, false, false},         // sign bit on a mantissa shifted away
        {0x02800056, 0, false, false},
        {0x03800000, 0, false, false}, // zero word: never negative
        {0x20123456, Shl(0x123456, 29), false, false},
        {0x207fffff, Shl(0x7fffff, 29), false, false},
        // Overflow boundaries: each size admits just the words that still fit.
        {0x2100ffff, Shl(0xffff, 30), false, false},
        {0x21010000, Shl(0x10000, 30), false, true},
        {0x220000ff, Shl(0xff, 31), false, false},
        {0x22000100, 0, false, true},
        {0x23000001, 0, false, true},
        {0xff123456, 0, false, true},
        {0xff800001, 0, true, true},
        {0xff000000, 0, false, false}, // zero word: never overflows
        {0xff800000, 0, false, false},
    };
    for (const auto& c : cases) {
        bool negative = !c.negative;
        bool overflow = !c.overflow;
        arith_uint256 v;
        v.SetCompact(c.compact, &negative, &overflow);
        const std::string where = "nBits " + std::to_string(c.compact);
        EXPECT_EQ(v.GetHex(), c.value.GetHex()) << where;
        EXPECT_EQ(negative, c.negative) << where;
        EXPECT_EQ(overflow, c.overflow) << where;

        // The flags are optional and never change the value.
        arith_uint256 w = 7;
        EXPECT_EQ(w.SetCompact(c.compact), v) << where;
    }
}

struct GetCase {
    arith_uint256 value;
    uint32_t compact;
    uint32_t negative_compact;
};

TEST(ArithCompactTests, GetCompact)
{
    const GetCase cases[] = {
        {0, 0x00000000, 0x00000000}, // no sign on a zero mantissa
        {0x12, 0x01120000, 0x01920000},
        {0x80, 0x02008000, 0x02808000}, // bit 23 would be set: size bumped
        {0x1234, 0x02123400, 0x02923400},
        {0x123456, 0x03123456, 0x03923456},
        {0x800000, 0x04008000, 0x04808000},
        {0x12345600, 0x04123456, 0x04923456},
        {0x92340000, 0x05009234, 0x05809234},
        {0x123456789aULL, 0x05123456, 0x05923456}, // low bytes truncated
        {Shl(0x123456, 29), 0x20123456, 0x20923456},
        {~arith_uint256(), 0x2100ffff, 0x2180ffff},
        {(arith_uint256(1) << 236) - 1, 0x1e0fffff, 0x1e8fffff},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.GetCompact(), c.compact) << c.value.GetHex();
        EXPECT_EQ(c.value.GetCompact(true), c.negative_compact) << c.value.GetHex();
    }
}

// Decoding an encoding gives the value cut to its top three bytes, or two
// when the top byte has its high bit set (the size bump drops one byte).
TEST(ArithCompactTests, RoundTripTruncates)
{
    const uint64_t patterns[] = {1, 0x7f, 0x80, 0xff, 0x1234, 0x7fffff, 0x800000, 0xabcdef, 0xffffffffffffffffULL, 0x8000000000000001ULL};
    for (uint64_t p : patterns) {
        for (unsigned shift = 0; shift < 256; ++shift) {
            const arith_uint256 x = arith_uint256(p) << shift;
            if (x == 0) continue;
            const unsigned size = (x.bits() + 7) / 8;
            const bool top_high = ((x >> (8 * (size - 1))).GetLow64() & 0x80) != 0;
            const unsigned keep = top_high ? 2 : 3;
            const unsigned drop = size > keep ? 8 * (size - keep) : 0;
            const arith_uint256 expected = (x >> drop) << drop;

            const uint32_t compact = x.GetCompact();
            EXPECT_EQ(compact & 0x00800000, 0u);
            bool negative = true, overflow = true;
            arith_uint256 back;
            back.SetCompact(compact, &negative, &overflow);
            EXPECT_EQ(back.GetHex(), expected.GetHex()) << p << " << " << shift;
            EXPECT_FALSE(negative);
            EXPECT_FALSE(overflow);
        }
    }
}

TEST(ArithCompactTests, BlobConversionsKeepByteOrder)
{
    uint256 blob;
    blob.data()[0] = 0x01;
    EXPECT_EQ(UintToArith256(blob), arith_uint256(1));
    blob.data()[0] = 0;
    blob.data()[31] = 0x80;
    EXPECT_EQ(UintToArith256(blob), arith_uint256(1) << 255);
    blob.data()[5] = 0xab; // limb 1, second byte
    EXPECT_EQ(UintToArith256(blob), (arith_uint256(1) << 255) + (arith_uint256(0xab) << 40));

    const auto limit = uint256::FromHex("00000fffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
    ASSERT_TRUE(limit);
    const arith_uint256 n = UintToArith256(*limit);
    EXPECT_EQ(n, (arith_uint256(1) << 236) - 1);
    EXPECT_EQ(n.GetHex(), limit->GetHex());
    EXPECT_EQ(ArithToUint256(n), *limit);

    const auto sample = uint256::FromHex("0123456789abcdeffedcba9876543210f0e1d2c3b4a5968778695a4b3c2d1e0f");
    ASSERT_TRUE(sample);
    EXPECT_EQ(UintToArith256(*sample).GetHex(), sample->GetHex());
    EXPECT_EQ(ArithToUint256(UintToArith256(*sample)), *sample);
    const arith_uint256 a = (arith_uint256(0xdeadbeefcafef00dULL) << 170) | 0x1234;
    EXPECT_EQ(UintToArith256(ArithToUint256(a)), a);
}

} // namespace
