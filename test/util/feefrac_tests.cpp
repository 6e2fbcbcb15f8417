/*
 * Checks how fee/size pairs are ordered, how a feerate is evaluated at a given size with rounding,
 * and how two diagrams built from chunks compare. Tables of worked cases cover the edges: empty
 * pairs, negative fees, products wider than 64 bits and diagrams that cross. The last test works
 * without a table. It evaluates pseudo-random diagrams as exact fractions, derives the expected
 * order from them and holds CompareFeeDiagrams to it.
 */
#include <util/feefrac.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <vector>

namespace {
// Gives the order expected once the two operands are swapped. Equivalent and unordered read the
// same from both sides, so they pass through.
std::partial_ordering Mirror(std::partial_ordering o)
{
    if (o == std::partial_ordering::less) return std::partial_ordering::greater;
    if (o == std::partial_ordering::greater) return std::partial_ordering::less;
    return o;
}

const char* Name(std::partial_ordering o)
{
    if (o == std::partial_ordering::less) return "less";
    if (o == std::partial_ordering::greater) return "greater";
    if (o == std::partial_ordering::equivalent) return "equivalent";
    return "unordered";
}
} // namespace

TEST(FeeSizePairTests, FeerateComparisons)
{
    const FeeSizePair half{1, 2}, two_quarters{2, 4}, third{1, 3}, empty{};
    EXPECT_EQ(FeeRateCompare(half, two_quarters), std::weak_ordering::equivalent);
    EXPECT_FALSE(half << two_quarters);
    EXPECT_FALSE(half >> two_quarters);
    // Equality looks at fee and size themselves, not at their ratio, so 1/2 and 2/4 tie in feerate
    // and still differ.
    EXPECT_NE(half, two_quarters);
    // The full order breaks the tie by size: the smaller chunk ranks higher.
    EXPECT_GT(half, two_quarters);
    EXPECT_LT(two_quarters, half);

    EXPECT_TRUE(third << half);
    EXPECT_TRUE(half >> third);
    EXPECT_LT(third, half);
    // The sign of the fee takes part: the cross products are -1 * 5 = -5 and 0 * 2 = 0, so the
    // negative rate is lower.
    EXPECT_TRUE(FeeSizePair(-1, 2) << FeeSizePair(0, 5));

    // The empty fraction is equivalent in feerate to everything.
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_FALSE(half.IsEmpty());
    // With 0/0 on one side both cross products are 0, whatever the other pair holds.
    EXPECT_EQ(FeeRateCompare(empty, half), std::weak_ordering::equivalent);
    EXPECT_EQ(FeeRateCompare(FeeSizePair(-7, 3), empty), std::weak_ordering::equivalent);
    // A fee over size 0 is empty but not feerate-neutral: the cross products decide.
    EXPECT_TRUE(FeeSizePair(500, 0) >> FeeSizePair(-7, 3));

    // Cross products beyond 64 bits are exact: (2^62 + 1)/2^30 against
    // 2^32/1 differ only in the last unit of the first fee.
    const FeeSizePair big{(int64_t{1} << 62) + 1, int32_t{1} << 30};
    const FeeSizePair rate{int64_t{1} << 32, 1};
    EXPECT_TRUE(big >> rate);
    EXPECT_TRUE(FeeSizePair(int64_t{1} << 62, int32_t{1} << 30) == FeeSizePair(int64_t{1} << 62, int32_t{1} << 30));
    // Without the extra unit both products are 2^62, so the feerates tie.
    EXPECT_EQ(FeeRateCompare(FeeSizePair(int64_t{1} << 62, int32_t{1} << 30), rate), std::weak_ordering::equivalent);
    // Here the products are near 2^94 in magnitude, with opposite signs.
    EXPECT_TRUE(FeeSizePair(INT64_MIN, INT32_MAX) << FeeSizePair(INT64_MAX, INT32_MAX));

    // Sorting from the greatest down: higher feerates first, then smaller chunks.
    std::vector<FeeSizePair> chunks{{1, 3}, {2, 4}, {5, 1}, {1, 2}, {0, 7}};
    // Uses the full order, not the feerate alone. 1/2 and 2/4 tie in feerate, and the size rule is
    // what fixes their places in the expected list.
    std::sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a > b; });
    const std::vector<FeeSizePair> sorted{{5, 1}, {1, 2}, {2, 4}, {1, 3}, {0, 7}};
    EXPECT_EQ(chunks, sorted);

    EXPECT_EQ(FeeSizePair(3, 4) + FeeSizePair(-5, 6), FeeSizePair(-2, 10));
    // A difference may have a negative size: 4 - 6 = -2.
    EXPECT_EQ(FeeSizePair(3, 4) - FeeSizePair(-5, 6), FeeSizePair(8, -2));
}

TEST(FeeSizePairTests, FeeAtSize)
{
    // floor and ceil are the two roundings of rate.fee * at / rate.size, and they agree when the
    // division is exact.
    struct Case {
        FeeSizePair rate;
        int32_t at;
        int64_t floor, ceil;
    };
    constexpr int64_t P40 = int64_t{1} << 40;
    // Negative fees show that floor is not truncation: -5/3 at size 1 is -1.67, so floor is -2 and
    // ceil -1. In the large cases at INT32_MAX - 1, a fee of 2^33 - 1 loses slightly more than 4,
    // which puts the result between 2^33 - 6 and 2^33 - 5.
    const Case cases[] = {
        {{1, 3}, 1, 0, 1},
        {{1, 3}, 1000, 333, 334},
        {{-1, 3}, 1, -1, 0},
        {{-5, 3}, 3, -5, -5},
        {{-5, 3}, 1, -2, -1},
        {{7, 3}, 0, 0, 0},
        {{-7, 3}, 0, 0, 0},
        {{1000, 1000}, 250, 250, 250},
        {{P40, 3}, 7, 7 * P40 / 3, 7 * P40 / 3 + 1}, // 7 * 2^40 is 1 mod 3
        {{-P40, 3}, 7, -(7 * P40 / 3) - 1, -(7 * P40 / 3)},
        // At the top of the 64-bit path the product still fits.
        {{(int64_t{1} << 33) - 1, INT32_MAX}, INT32_MAX, (int64_t{1} << 33) - 1, (int64_t{1} << 33) - 1},
        {{(int64_t{1} << 33) - 1, INT32_MAX}, INT32_MAX - 1, (int64_t{1} << 33) - 6, (int64_t{1} << 33) - 5},
        // The first fee on the 128-bit path.
        {{int64_t{1} << 33, INT32_MAX}, INT32_MAX - 1, (int64_t{1} << 33) - 5, (int64_t{1} << 33) - 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.rate.FeeAtSizeFloor(c.at), c.floor) << c.rate.fee << "/" << c.rate.size << " at " << c.at;
        EXPECT_EQ(c.rate.FeeAtSizeCeil(c.at), c.ceil) << c.rate.fee << "/" << c.rate.size << " at " << c.at;
    }
}

TEST(FeeSizePairDeathTest, FeeAtSizeNeedsPositiveSize)
{
    // The second argument is a pattern looked for in the dying child's stderr, so the text of the
    // failed condition has to match.
    EXPECT_DEATH(FeeSizePair(5, 0).FeeAtSizeFloor(1), "size > 0");
    EXPECT_DEATH(FeeSizePair(5, 2).FeeAtSizeCeil(-1), "at_size >= 0");
}

TEST(CompareFeeDiagramsTests, Cases)
{
    using D = std::vector<FeeSizePair>;
    struct Case {
        D dia0, dia1;
        std::partial_ordering expect;
    };
    // Chunks add up to points of size and fee: (10, 100), (20, 150), (40, 160).
    const D base{{100, 10}, {50, 10}, {10, 20}};
    // A diagram stays flat past its last chunk. Appending {1, 5} to base therefore ends at fee 161
    // against a flat 160 and wins, while {0, 5} changes nothing.
    const Case cases[] = {
        {{}, {}, std::partial_ordering::equivalent},
        {base, base, std::partial_ordering::equivalent},
        {base, {{100, 10}, {50, 10}, {10, 20}, {1, 5}}, std::partial_ordering::less},
        {base, {{100, 10}, {50, 10}, {10, 20}, {-1, 5}}, std::partial_ordering::greater},
        {base, {{100, 10}, {50, 10}, {10, 20}, {0, 5}}, std::partial_ordering::equivalent},
        {{{0, 10}}, {}, std::partial_ordering::equivalent},
        {{{1, 10}}, {}, std::partial_ordering::greater},
        // (100, 10) is above the line to (150, 20), whose end is above the
        // flat tail of diagram 0.
        {{{100, 10}}, {{150, 20}}, std::partial_ordering::unordered},
        // The same points in different chunks; equal-size points meet.
        {{{10, 5}, {10, 5}}, {{20, 10}}, std::partial_ordering::equivalent},
        {{{10, 5}, {5, 5}}, {{15, 10}}, std::partial_ordering::greater},
        {{{10, 5}, {5, 5}}, {{10, 5}, {6, 5}}, std::partial_ordering::less},
        // Better early, worse late.
        {{{10, 10}, {0, 10}}, {{5, 10}, {10, 10}}, std::partial_ordering::unordered},
        // Everywhere above, breakpoints interleaved.
        {{{30, 7}, {20, 9}, {5, 11}}, {{20, 6}, {25, 13}, {1, 4}}, std::partial_ordering::greater},
    };
    for (const auto& c : cases) {
        const auto got = CompareFeeDiagrams(c.dia0, c.dia1);
        EXPECT_EQ(got, c.expect) << Name(got) << " for " << c.dia0.size() << " vs " << c.dia1.size() << " chunks";
        // Swapping the arguments must mirror the answer, which catches a comparison that treats
        // its two sides differently.
        EXPECT_EQ(CompareFeeDiagrams(c.dia1, c.dia0), Mirror(c.expect)) << "swapped";
    }
}

namespace {
// The diagram's fee at a size as the exact fraction num/den (den > 0):
// interpolated within a chunk, flat past the end.
struct Frac {
    __int128 num, den;
};
// Walks the chunks with the fee and size summed so far. For chunks (10, 5), (6, 5) and x = 7 it
// returns (10 * 5 + 6 * 2) / 5 = 62/5, or 12.4.
Frac FeeAt(const std::vector<FeeSizePair>& dia, int64_t x)
{
    int64_t fee = 0, size = 0;
    for (const auto& c : dia) {
        if (x <= size + c.size) return {__int128{fee} * c.size + __int128{c.fee} * (x - size), c.size};
        fee += c.fee;
        size += c.size;
    }
    return {fee, 1};
}
} // namespace

// Both diagrams start at 0 and are straight between breakpoints, so their difference is largest
// and smallest at a breakpoint. Checking the chunk ends of both diagrams therefore decides the
// order.
TEST(CompareFeeDiagramsTests, MatchesEvaluationAtEveryBreakpoint)
{
    uint64_t state = 0x9e3779b97f4a7c15ULL;
    // Takes the high bits, since the low bits of a generator modulo 2^64 repeat after short
    // periods.
    auto next = [&](int bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<int>((state >> 33) % static_cast<uint64_t>(bound));
    };
    for (int round = 0; round < 2000; ++round) {
        std::vector<FeeSizePair> dia[2];
        for (auto& d : dia) {
            const int chunks = next(5);
            // Fees run from -10 to 30 and sizes from 1 to 6. A positive size keeps the
            // denominators in FeeAt positive.
            for (int i = 0; i < chunks; ++i) d.emplace_back(next(41) - 10, 1 + next(6));
        }
        bool better[2] = {false, false};
        for (const auto& d : dia) {
            int64_t x = 0;
            for (const auto& c : d) {
                x += c.size;
                const Frac f0 = FeeAt(dia[0], x), f1 = FeeAt(dia[1], x);
                // Multiplying crosswise compares the fractions without rounding, and positive
                // denominators keep the direction.
                const __int128 a = f0.num * f1.den, b = f1.num * f0.den;
                if (a > b) better[0] = true;
                if (b > a) better[1] = true;
            }
        }
        const auto expect = better[0] && better[1] ? std::partial_ordering::unordered
                            : better[0]            ? std::partial_ordering::greater
                            : better[1]            ? std::partial_ordering::less
                                                   : std::partial_ordering::equivalent;
        ASSERT_EQ(CompareFeeDiagrams(dia[0], dia[1]), expect) << "round " << round;
    }
}
