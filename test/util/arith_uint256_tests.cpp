/*
 * Checks arith_uint256 against Boost's 256-bit integer and against hand-picked boundary values.
 * Operands draws 64-bit words, FromWords loads the same words into both halves of a Pair, and the
 * random tests apply one operation to both halves and compare the results as hex text. The
 * remaining tests pin down cases that random values seldom reach, such as wraparound, oversized
 * shifts, division by zero and rounding to double. Tests share nothing but constants, and those
 * that need random operands make their own generator, so they can run in any order.
 */
#include <arith_uint256.h>

#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using Ref = boost::multiprecision::uint256_t; // wraps modulo 2^256 like ours

// One value held in both types. Whatever changes one half must change the other in the same way,
// or later comparisons mean nothing.
struct Pair {
    arith_uint256 ours;
    Ref ref;
};

// Built through the 64-bit constructor, shifts and or; every result is then
// checked against the reference's own digits, so a fault there shows too.
Pair FromWords(const uint64_t (&w)[4])
{
    // w[3] is the most significant word, so loading starts there and each pass moves it up by 64
    // bits. The words {1, 2, 0, 0} give 2 * 2^64 + 1.
    Pair p{arith_uint256(w[3]), Ref(w[3])};
    for (int i = 2; i >= 0; --i) {
        p.ours <<= 64;
        p.ours |= w[i];
        p.ref <<= 64;
        p.ref |= w[i];
    }
    return p;
}

// Fills the string from its right end, lowest four bits first, and keeps leading zeros so that the
// length matches GetHex. For 0x1f, s[63] becomes 'f', s[62] becomes '1' and the rest stay '0'.
std::string RefHex(const Ref& r)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string s(64, '0');
    Ref x = r;
    for (int i = 63; i >= 0; --i) {
        s[i] = digits[static_cast<unsigned>(x & 15)];
        x >>= 4;
    }
    return s;
}

// Random operands of every size, with the shapes that stress carries,
// borrows and division: zero, one, all ones, powers of two and their
// neighbours, runs of equal limbs.
class Operands
{
    // The fixed seed makes each run draw the same operands, so a failure can be reproduced. Adding
    // or reordering draws changes all operands after that point.
    std::mt19937_64 m_rng{20240611};

public:
    Pair Next()
    {
        uint64_t w[4] = {m_rng(), m_rng(), m_rng(), m_rng()};
        switch (m_rng() % 8) {
        case 0: { // fewer significant words
            // keep is the index of the highest word left alone: 1 clears w[2] and w[3], while 3
            // clears nothing.
            const int keep = static_cast<int>(m_rng() % 4);
            for (int i = keep + 1; i < 4; ++i) w[i] = 0;
            break;
        }
        case 1: { // a power of two, maybe minus one
            const unsigned bit = m_rng() % 256;
            for (auto& x : w) x = 0;
            // Bit 70, for example, is bit 6 of word 1.
            w[bit / 64] = uint64_t{1} << (bit % 64);
            Pair p = FromWords(w);
            // Subtracting after the pair is built makes the borrow run through all the lower bits:
            // 2^64 becomes 64 ones. From 2^0 it gives zero.
            if (m_rng() & 1) {
                --p.ours;
                --p.ref;
            }
            return p;
        }
        case 2: // small
            for (int i = 1; i < 4; ++i) w[i] = 0;
            w[0] %= 1000;
            break;
        case 3: // all ones in some words
            for (auto& x : w) {
                if (m_rng() & 1) x = ~uint64_t{0};
            }
            break;
        default:
            break;
        }
        return FromWords(w);
    }
    // Counts run from 0 to 299, so some exceed the 256-bit width.
    unsigned Shift() { return static_cast<unsigned>(m_rng() % 300); }
    uint32_t Word32() { return static_cast<uint32_t>(m_rng() >> (m_rng() % 32)); }
    // The random shift varies the magnitude: a shift of 0 keeps the full word, a shift of 63
    // leaves 0 or 1.
    uint64_t Word64() { return m_rng() >> (m_rng() % 64); }
};

// Comparing text keeps the operators under test out of the check and prints both values on
// failure. It expands to a plain EXPECT_EQ, so a message can be streamed after it.
#define EXPECT_SAME(ours, ref) EXPECT_EQ((ours).GetHex(), RefHex(ref))

const arith_uint256 kZero;
const arith_uint256 kOne{1};
const arith_uint256 kMax = ~arith_uint256();

// Returned as a non-const value, so a test can apply ++ or -- directly to the temporary.
arith_uint256 Pow2(unsigned n) { return kOne << n; }

} // namespace

TEST(ArithUint256Tests, MatchesReferenceOnRandomOperands)
{
    Operands gen;
    for (int round = 0; round < 3000; ++round) {
        const Pair a = gen.Next();
        const Pair b = gen.Next();
        SCOPED_TRACE(a.ours.GetHex() + " " + b.ours.GetHex());
        // Stops the whole test if the operand itself disagrees, since the comparisons below would
        // then only add noise.
        ASSERT_EQ(a.ours.GetHex(), RefHex(a.ref));

        EXPECT_SAME(a.ours + b.ours, Ref(a.ref + b.ref));
        EXPECT_SAME(a.ours - b.ours, Ref(a.ref - b.ref));
        EXPECT_SAME(a.ours * b.ours, Ref(a.ref * b.ref));
        // Boost throws on a zero divisor; the Division test covers that case for our type.
        if (b.ref != 0) {
            EXPECT_SAME(a.ours / b.ours, Ref(a.ref / b.ref));
        }
        EXPECT_SAME(a.ours & b.ours, Ref(a.ref & b.ref));
        EXPECT_SAME(a.ours | b.ours, Ref(a.ref | b.ref));
        EXPECT_SAME(a.ours ^ b.ours, Ref(a.ref ^ b.ref));
        EXPECT_SAME(~a.ours, Ref(~a.ref));
        EXPECT_SAME(-a.ours, Ref(Ref(0) - a.ref));

        const unsigned n = gen.Shift();
        // From 256 up the expected zero is spelled out instead of being asked of the reference.
        EXPECT_SAME(a.ours << n, Ref(n < 256 ? Ref(a.ref << n) : Ref(0))) << n;
        EXPECT_SAME(a.ours >> n, Ref(n < 256 ? Ref(a.ref >> n) : Ref(0))) << n;

        const uint32_t m32 = gen.Word32();
        const uint64_t m64 = gen.Word64();
        EXPECT_SAME(a.ours * m32, Ref(a.ref * m32));
        EXPECT_SAME(a.ours + m64, Ref(a.ref + m64));
        EXPECT_SAME(a.ours - m64, Ref(a.ref - m64));
        EXPECT_SAME(a.ours | m64, Ref(a.ref | m64));
        EXPECT_SAME(a.ours ^ m64, Ref(a.ref ^ m64));

        const int cmp = a.ref < b.ref ? -1 : (a.ref > b.ref ? 1 : 0);
        EXPECT_EQ(a.ours.CompareTo(b.ours), cmp);
        EXPECT_EQ(a.ours < b.ours, a.ref < b.ref);
        EXPECT_EQ(a.ours == b.ours, a.ref == b.ref);
        EXPECT_TRUE(a.ours == a.ours);

        // msb has no answer for zero, so that case is given apart. Otherwise the length is the top
        // bit's index plus one: 2^32 has 33 bits.
        EXPECT_EQ(a.ours.bits(), a.ref == 0 ? 0u : static_cast<unsigned>(boost::multiprecision::msb(a.ref)) + 1);
        EXPECT_EQ(a.ours.GetLow64(), static_cast<uint64_t>(a.ref & std::numeric_limits<uint64_t>::max()));
        // A value equals its own low word exactly when nothing is set from bit 64 up.
        EXPECT_EQ(a.ours.EqualTo(a.ours.GetLow64()), a.ref <= std::numeric_limits<uint64_t>::max());

        // Summed limb by limb, so within an ulp or two of the exact value,
        // and exact while it fits in a double's mantissa.
        const double exact = a.ref.convert_to<double>();
        const double ours = a.ours.getdouble();
        if (a.ours.bits() <= 53) {
            EXPECT_EQ(ours, exact);
        } else {
            // The bound scales with the value: for 2^200 it is 2^149, two steps between
            // neighbouring doubles.
            EXPECT_LE(std::fabs(ours - exact), std::ldexp(std::fabs(exact), -51));
        }
    }
}

TEST(ArithUint256Tests, CompoundOperatorsAlias)
{
    Operands gen;
    for (int round = 0; round < 200; ++round) {
        const Pair a = gen.Next();
        arith_uint256 x = a.ours;
        // Each operand is the object itself; through a reference, since
        // clang flags "x -= x" as a slip.
        const arith_uint256& self = x;
        x += x;
        EXPECT_SAME(x, Ref(a.ref + a.ref));
        x = a.ours;
        x -= self;
        EXPECT_TRUE(x == 0);
        x = a.ours;
        x *= x;
        EXPECT_SAME(x, Ref(a.ref * a.ref));
        x = a.ours;
        if (a.ref != 0) {
            // The Division test shows that a failed division leaves the dividend cleared, so a
            // divisor read from x after such clearing would be zero here.
            x /= self;
            EXPECT_TRUE(x == 1);
        }
    }
}

TEST(ArithUint256Tests, IncrementAndDecrement)
{
    // x goes max, 0, max, 0, max. The prefix forms must yield the new value and the postfix forms
    // the old one.
    arith_uint256 x = kMax;
    EXPECT_TRUE(++x == 0);
    EXPECT_TRUE(x-- == 0);
    EXPECT_EQ(x, kMax);
    EXPECT_EQ(x++, kMax);
    EXPECT_TRUE(x == 0);
    EXPECT_EQ(--x, kMax);

    // Carries and borrows that run across limbs.
    arith_uint256 y = (uint64_t{1} << 32) - 1;
    ++y;
    EXPECT_TRUE(y == uint64_t{1} << 32);
    --y;
    EXPECT_TRUE(y == 0xffffffffULL);
    // The borrow has to cross five zero limbs, bits 0 to 159, before it finds the set bit.
    EXPECT_EQ(--Pow2(160), Pow2(160) - 1);
    EXPECT_EQ(++(Pow2(160) - 1), Pow2(160));
}

TEST(ArithUint256Tests, WrapsModulo2To256)
{
    EXPECT_TRUE(Pow2(255) * 2 == 0);
    EXPECT_TRUE(Pow2(255) * arith_uint256(2) == 0);
    EXPECT_TRUE(kMax + 1 == 0);
    EXPECT_TRUE(kMax + kOne == 0);
    EXPECT_EQ(kZero - 1, kMax);
    EXPECT_EQ(kZero - kOne, kMax);
    EXPECT_TRUE(-kZero == 0);
    EXPECT_EQ(-kOne, kMax);
    // The maximum is -1 modulo 2^256, and its square is therefore 1.
    EXPECT_EQ(kMax * kMax, kOne);
}

TEST(ArithUint256Tests, Division)
{
    const arith_uint256 v = (arith_uint256(0x123456789abcdefULL) << 130) + 77;
    EXPECT_TRUE(kZero / v == 0);
    EXPECT_TRUE(v / v == 1);
    EXPECT_TRUE(v / (v + 1) == 0);
    EXPECT_EQ(kMax / kOne, kMax);
    EXPECT_EQ(kMax / kMax, kOne);
    EXPECT_EQ(kMax / Pow2(255), kOne);
    EXPECT_EQ(kMax / 2, kMax >> 1);

    arith_uint256 x = v;
    // Caught by hand because the message and the state of x are both checked afterwards.
    try {
        x /= kZero;
        FAIL() << "no exception";
    } catch (const uint_error& e) {
        EXPECT_STREQ(e.what(), "Division by zero");
    }
    EXPECT_TRUE(x == 0); // the dividend is already cleared when it throws
    EXPECT_THROW(kZero / kZero, uint_error);
    static_assert(std::is_base_of_v<std::runtime_error, uint_error>);
}

TEST(ArithUint256Tests, Shifts)
{
    const arith_uint256 v = (arith_uint256(0xdeadbeefcafef00dULL) << 100) | 0x0123456789abcdefULL;
    EXPECT_EQ(v << 0, v);
    EXPECT_EQ(v >> 0, v);
    // A count cut to its low 8 bits would turn 256 into 0 and return v unchanged; 0xffffffff would
    // expose a sum such as n + 31 that wraps.
    for (unsigned n : {256u, 257u, 300u, 1000u, 0xffffffffu}) {
        EXPECT_TRUE((v << n) == 0) << n;
        EXPECT_TRUE((v >> n) == 0) << n;
        EXPECT_TRUE((kMax << n) == 0) << n;
        EXPECT_TRUE((kMax >> n) == 0) << n;
    }
    // Whole limbs move at multiples of 32.
    EXPECT_EQ((arith_uint256(0x89abcdefULL) << 32).GetHex(), std::string(48, '0') + "89abcdef00000000");
    EXPECT_TRUE((arith_uint256(0x89abcdef00000000ULL) >> 32) == 0x89abcdefULL);
    EXPECT_TRUE((kOne << 255 >> 255) == 1);
    EXPECT_TRUE((kMax >> 255) == 1);
    EXPECT_EQ(kMax << 255, Pow2(255));
}

TEST(ArithUint256Tests, BitsCompareAndEquality)
{
    EXPECT_EQ(kZero.bits(), 0u);
    EXPECT_EQ(kOne.bits(), 1u);
    EXPECT_EQ(Pow2(32).bits(), 33u);
    EXPECT_EQ(Pow2(255).bits(), 256u);
    EXPECT_EQ(kMax.bits(), 256u);

    // The higher limb decides.
    EXPECT_EQ(Pow2(32).CompareTo(Pow2(32) - 1), 1);
    EXPECT_EQ((Pow2(32) - 1).CompareTo(Pow2(32)), -1);
    EXPECT_EQ(Pow2(200).CompareTo(Pow2(200)), 0);
    // kMax >> 32 is 2^224 - 1, just one below the left side.
    EXPECT_GT(Pow2(224), kMax >> 32);
    EXPECT_LE(Pow2(5), arith_uint256(32));

    EXPECT_TRUE(kZero.EqualTo(0));
    EXPECT_FALSE(kOne.EqualTo(0));
    EXPECT_FALSE(Pow2(64).EqualTo(0));
    EXPECT_TRUE(arith_uint256(0xfedcba9876543210ULL).EqualTo(0xfedcba9876543210ULL));
    // Steps through bits 64, 83 and so on to 254, touching each of the six upper limbs at least
    // once. The low word stays 5, so just the high bit can make the values differ.
    for (unsigned bit = 64; bit < 256; bit += 19) {
        const arith_uint256 high = Pow2(bit) | 5;
        EXPECT_FALSE(high.EqualTo(5)) << bit;
        EXPECT_FALSE(high.EqualTo(high.GetLow64())) << bit;
    }
    EXPECT_EQ(Pow2(100).GetLow64(), 0u);
    EXPECT_EQ((Pow2(100) | 0x1122334455667788ULL).GetLow64(), 0x1122334455667788ULL);

    arith_uint256 assigned = Pow2(200);
    // Assigning a word must also clear the upper limbs, or 2^200 would survive.
    assigned = 0xabcdULL;
    EXPECT_TRUE(assigned == 0xabcdULL);
    EXPECT_EQ(arith_uint256::size(), 32u);
}

TEST(ArithUint256Tests, OrAndXorWithWordTouchOnlyLow64)
{
    // The low 64 bits are clear, so or and xor with all ones both amount to adding 2^64 - 1, and a
    // spill past bit 63 would show.
    const arith_uint256 v = Pow2(64) | Pow2(200);
    EXPECT_EQ(v | ~uint64_t{0}, Pow2(200) + Pow2(64) + (Pow2(64) - 1));
    EXPECT_EQ(v ^ ~uint64_t{0}, v + (Pow2(64) - 1));
    EXPECT_EQ((kMax ^ ~uint64_t{0}) >> 64, kMax >> 64);
    EXPECT_TRUE(((kMax ^ ~uint64_t{0}) & (Pow2(64) - 1)) == 0);
}

TEST(ArithUint256Tests, GetdoubleSumsLeastSignificantLimbFirst)
{
    EXPECT_EQ(kZero.getdouble(), 0.0);
    EXPECT_EQ(Pow2(64).getdouble(), 18446744073709551616.0);
    EXPECT_EQ(kMax.getdouble(), std::ldexp(1.0, 256));

    // 2^95 + 2^63 + 2^42 + 1: limb 0 is lost when limb 1 joins, leaving a tie
    // that rounds to even when limb 2 joins. Correct rounding would give
    // 2^95 + 2^63 + 2^43; the limb-order result is 2^95 + 2^63.
    const arith_uint256 tie = Pow2(95) + Pow2(63) + Pow2(42) + 1;
    // Doubles just above 2^95 lie 2^43 apart, so 2^42 is exactly half a step.
    EXPECT_EQ(tie.getdouble(), std::ldexp(1.0, 95) + std::ldexp(1.0, 63));

    // 2^95 + 2^42 + 2^10: summed from the top this would tie and round down
    // to 2^95; from limb 0 up the sum is above the midpoint: 2^95 + 2^43.
    const arith_uint256 above = Pow2(95) + Pow2(42) + Pow2(10);
    EXPECT_EQ(above.getdouble(), std::ldexp(1.0, 95) + std::ldexp(1.0, 43));
}

TEST(ArithUint256Tests, HexIsMostSignificantFirst)
{
    EXPECT_EQ(kOne.GetHex(), std::string(63, '0') + "1");
    EXPECT_EQ(kZero.ToString(), std::string(64, '0'));
    EXPECT_EQ(kMax.GetHex(), std::string(64, 'f'));
    EXPECT_EQ(Pow2(255).ToString(), "8" + std::string(63, '0'));
    // The shift binds tighter than the or. The values fill the top and bottom limbs, and the six
    // zero limbs between them give 48 digits.
    EXPECT_EQ((arith_uint256(0xabcdef01ULL) << 224 | 0x23456789ULL).GetHex(), "abcdef01" + std::string(48, '0') + "23456789");
}
