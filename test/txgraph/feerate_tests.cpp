/*
 * Checks fee rate arithmetic and text, and the transaction sizes that rates are applied to. A
 * table pins the rounding of GetFee, and the floor and ceiling helpers are tested directly with
 * products too large for 64 bits. Later tests separate comparison by rate from equality of both
 * fields and derive weights byte by byte.
 */
#include <policy/feerate.h>

#include <primitives/transaction.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <type_traits>

namespace {
// Appends raw bytes instead of encoding a push, so the script is exactly n bytes long and the size
// sums below hold.
CScript Filled(size_t n, unsigned char byte)
{
    CScript s;
    for (size_t i = 0; i < n; ++i) s.push_back(byte);
    return s;
}

// The rate is fee over vsize, evaluated for a size of at. For -1/3 at 1 the ceiling of -0.33 would
// be 0, yet -1 is expected; for -5/3 at 2, -3.33 goes up to -3.
struct FeeCase {
    CAmount fee;
    int32_t vsize;
    int32_t at;
    CAmount expected;
};
// Rounding of CFeeRate::GetFee: up for positive rates, never 0 for a
// negative rate, 0 for 0 vbytes and for the empty rate.
constexpr FeeCase kFeeCases[] = {
    {1, 3, 1, 1},
    {1, 3, 3, 1},
    {1, 3, 4, 2},
    {-1, 3, 1, -1},
    {-1, 3, 0, 0},
    {-5, 3, 3, -5},
    {-5, 3, 1, -1},
    {-5, 3, 2, -3},
    {1000, 1000, 250, 250},
    {1000, 1000, 0, 0},
    {500, 0, 100, 0},
    {500, -7, 100, 0},
    {0, 10, 100, 0},
    // Beyond 2^33 tovins the product takes the 128-bit path.
    {int64_t{1} << 40, 3, 7, 2565527131478},
    {-(int64_t{1} << 40), 3, 7, -2565527131477},
};
} // namespace

TEST(FeeRateTests, GetFeeRounding)
{
    for (const auto& c : kFeeCases) {
        EXPECT_EQ(CFeeRate(c.fee, c.vsize).GetFee(c.at), c.expected) << c.fee << "/" << c.vsize << " at " << c.at;
    }
}

TEST(FeeRateTests, FeeAtSize128BitPath)
{
    const FeePerVSize big{int64_t{1} << 40, 3};
    // 7 * 2^40 = 7696581394432 = 3 * 2565527131477 + 1.
    EXPECT_EQ(big.FeeAtSizeFloor(7), 2565527131477);
    EXPECT_EQ(big.FeeAtSizeCeil(7), 2565527131478);
    EXPECT_EQ(CFeeRate(int64_t{1} << 40, 3).GetFee(7), 2565527131478);
    // The exact value is -2565527131477.33, so for a negative fee the floor moves away from zero
    // and the ceiling towards it.
    const FeePerVSize neg{-(int64_t{1} << 40), 3};
    EXPECT_EQ(neg.FeeAtSizeFloor(7), -2565527131478);
    EXPECT_EQ(neg.FeeAtSizeCeil(7), -2565527131477);
    // A product beyond 64 bits.
    const FeePerVSize huge{int64_t{1} << 61, 1 << 20};
    EXPECT_EQ(huge.FeeAtSizeFloor(1 << 20), int64_t{1} << 61);
    // The product is close to 2^94, but dividing by the same size gives back the fee exactly, at
    // the edge of the 64-bit range.
    EXPECT_EQ(FeePerVSize(INT64_MAX, INT32_MAX).FeeAtSizeCeil(INT32_MAX), INT64_MAX);
    EXPECT_EQ(FeePerVSize(INT64_MIN, INT32_MAX).FeeAtSizeFloor(INT32_MAX), INT64_MIN);
}

TEST(FeeRateTests, PerKvBAndText)
{
    struct TextCase {
        CFeeRate rate;
        CAmount per_k;
        std::string_view coin;
        std::string_view tovin;
    };
    // One argument is a fee per 1000 vbytes, two are a fee and a size. Per-kvB values are cut, not
    // rounded: 2/3 gives 2000 / 3 = 666. The last row reaches 2.1 * 10^18, which still fits 64
    // bits.
    const TextCase cases[] = {
        {CFeeRate(1234), 1234, "0.00001234 VTR/kvB", "1.234 tov/vB"},
        {CFeeRate(100000000), 100000000, "1.00000000 VTR/kvB", "100000.000 tov/vB"},
        {CFeeRate(0), 0, "0.00000000 VTR/kvB", "0.000 tov/vB"},
        {CFeeRate(1, 3), 333, "0.00000333 VTR/kvB", "0.333 tov/vB"},
        {CFeeRate(2, 3), 666, "0.00000666 VTR/kvB", "0.666 tov/vB"},
        {CFeeRate(int64_t{21000000} * COIN, 1), int64_t{21000000} * COIN * 1000, "21000000000.00000000 VTR/kvB", "2100000000000000.000 tov/vB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.rate.GetFeePerKvB(), c.per_k);
        EXPECT_EQ(c.rate.ToString(), c.coin);
        EXPECT_EQ(c.rate.ToString(FeeRateUnit::COIN_PER_KVB), c.coin);
        EXPECT_EQ(c.rate.ToString(FeeRateUnit::TOVIN_PER_VB), c.tovin);
    }
    EXPECT_EQ(static_cast<int>(FeeRateUnit::COIN_PER_KVB), 0);
    EXPECT_EQ(static_cast<int>(FeeRateUnit::TOVIN_PER_VB), 1);
}

TEST(FeeRateTests, ComparisonsAreByRate)
{
    EXPECT_EQ(CFeeRate(1000), CFeeRate(1, 1));
    EXPECT_EQ(CFeeRate(1000), CFeeRate(300, 300));
    EXPECT_LT(CFeeRate(999), CFeeRate(1, 1));
    EXPECT_GT(CFeeRate(2, 3), CFeeRate(1, 3));
    EXPECT_NE(CFeeRate(2, 3), CFeeRate(1, 3));
    EXPECT_LE(CFeeRate(-1, 3), CFeeRate(0));
    // 1/3 is slightly above 333/1000, although GetFeePerKvB reports 333 for both.
    EXPECT_GE(CFeeRate(1, 3), CFeeRate(333));
    // Stored unreduced.
    EXPECT_EQ(CFeeRate(300, 150).GetFeePerVSize(), FeePerVSize(300, 150));
    EXPECT_EQ(CFeeRate(500, 0).GetFeePerVSize(), FeePerVSize());
}

TEST(FeeRateTests, TaggedFractions)
{
    // Same rate, different sizes: << and >> look at the rate alone, == needs both fields to match,
    // and > settles the tie in favour of the smaller size.
    const FeePerWeight a{1, 2}, b{2, 4};
    EXPECT_EQ(FeeRateCompare(a, b), std::weak_ordering::equivalent);
    EXPECT_FALSE(a << b);
    EXPECT_FALSE(a >> b);
    EXPECT_FALSE(a == b);
    EXPECT_GT(a, b);
    EXPECT_EQ(a + b, FeePerWeight(3, 6));
    EXPECT_EQ(b - a, FeePerWeight(1, 2));
    static_assert(std::is_same_v<decltype(a + b), FeePerWeight>);
    static_assert(!std::is_convertible_v<FeePerWeight, FeePerVSize>);
    static_assert(!std::is_convertible_v<FeeSizePair, FeePerWeight>);
}

TEST(FeeRateTests, VirtualSize)
{
    struct Case {
        int64_t weight, sigops;
        unsigned bytes_per_sigop;
        int64_t adjusted, vsize;
    };
    // The adjusted weight is the larger of weight and sigops * bytes_per_sigop; vsize is a quarter
    // of it, rounded up. Weight 90 with 5 sigops at 20 gives 100, then 25.
    constexpr Case cases[] = {
        {400, 0, 20, 400, 100}, {401, 0, 20, 401, 101}, {90, 5, 20, 100, 25},
        {0, 0, 20, 0, 0},       {1, 0, 20, 1, 1},       {100, 5, 0, 100, 25},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetSigOpsAdjustedWeight(c.weight, c.sigops, c.bytes_per_sigop), c.adjusted);
        EXPECT_EQ(GetVirtualTransactionSize(c.weight, c.sigops, c.bytes_per_sigop), c.vsize);
    }
}

TEST(FeeRateTests, TransactionWeight)
{
    // One input with a 72-byte witness item, one output with a 22-byte script.
    CMutableTransaction mtx;
    mtx.vin.resize(1);
    mtx.vin[0].scriptWitness.stack.push_back(std::vector<unsigned char>(72, 0x30));
    mtx.vout.emplace_back(1000, Filled(22, 0x51));
    const CTransaction tx{mtx};
    // Without witness 4 + 1 + 41 + 1 + 31 + 4 = 82 bytes; with it 82 + 2
    // (marker, flag) + 1 + 1 + 72 = 158.
    EXPECT_EQ(GetTransactionWeight(tx), 82 * 3 + 158);
    EXPECT_EQ(GetVirtualTransactionSize(tx, 0, 20), 101);
    EXPECT_EQ(GetVirtualTransactionSize(tx, 30, 20), 150);
    // The witness takes 74 bytes (count, length, 72 of data), so the input weighs 164 + 74 = 238,
    // and 238 / 4 rounds up to 60.
    EXPECT_EQ(GetTransactionInputWeight(tx.vin[0]), 4 * 41 + 74);
    EXPECT_EQ(GetVirtualTransactionSize(tx.vin[0], 0, 20), 60);

    // No witness anywhere: no marker, weight is 4 x size.
    CMutableTransaction plain;
    plain.vin.resize(2);
    plain.vin[1].scriptSig = Filled(300, 0x00);
    const CTransaction ptx{plain};
    const int32_t size = 4 + 1 + 41 + (32 + 4 + 3 + 300 + 4) + 1 + 4;
    EXPECT_EQ(GetTransactionWeight(ptx), 4 * size);
    // Weighed by itself, an input without a witness still pays one byte for its empty item count.
    EXPECT_EQ(GetTransactionInputWeight(ptx.vin[1]), 4 * 343 + 1);
}
