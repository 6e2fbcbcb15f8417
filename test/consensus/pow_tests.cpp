// Targets and proof-of-work checks: the ASERT rule, the legacy retarget with
// its clamps and minimum-difficulty exception, header-only transition checks.
#include <pow.h>

#include <chain.h>
#include <consensus/params.h>
#include <crypto/common.h>
#include <primitives/block.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

namespace {

constexpr uint32_t MAIN_LIMIT_BITS = 0x1e0fffff;
constexpr uint32_t ANCHOR_BITS = 0x1a431b9b;

uint256 Hex(std::string_view s) { return *uint256::FromHex(s); }

const uint256 MAIN_POW_LIMIT = Hex("00000fffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
const uint256 REGTEST_POW_LIMIT = Hex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");

Consensus::Params MainLike()
{
    Consensus::Params p;
    p.powLimit = MAIN_POW_LIMIT;
    p.nPowTargetSpacing = 600;
    p.nRetargetTimespan = 7200;
    p.nAsertAnchorHeight = 5570;
    p.nAsertAnchorBits = ANCHOR_BITS;
    p.nAsertHalfLife = 7200;
    return p;
}

arith_uint256 FromBits(uint32_t bits) { return arith_uint256().SetCompact(bits); }

// The legacy rule's arithmetic, for expected values: scale, then compact.
uint32_t Scaled(uint32_t bits, uint32_t span) { return arith_uint256(FromBits(bits) * span / 7200).GetCompact(); }

// A synthetic branch with stable addresses, linked like the block index.
class Chain
{
    std::deque<CBlockIndex> m_entries;
    std::deque<uint256> m_hashes;

public:
    CBlockIndex* Tip() { return m_entries.empty() ? nullptr : &m_entries.back(); }

    CBlockIndex* Add(uint32_t time, uint32_t bits)
    {
        CBlockIndex* prev = Tip();
        uint256& hash = m_hashes.emplace_back();
        WriteLE64(hash.data(), m_hashes.size());
        CBlockIndex& e = m_entries.emplace_back();
        e.phashBlock = &hash;
        e.pprev = prev;
        e.nHeight = prev ? prev->nHeight + 1 : 0;
        e.nTime = time;
        e.nBits = bits;
        e.BuildSkip();
        return &e;
    }

    // Extends to `height` with blocks `spacing` seconds apart.
    CBlockIndex* Grow(int height, uint32_t bits, int64_t spacing = 600)
    {
        while (!Tip() || Tip()->nHeight < height) Add(Tip() ? static_cast<uint32_t>(Tip()->nTime + spacing) : 1'600'000'000, bits);
        return Tip();
    }
};

CBlockHeader HeaderAt(int64_t time)
{
    CBlockHeader h;
    h.nTime = static_cast<uint32_t>(time);
    return h;
}

TEST(PowTests, AsertVectors)
{
    struct Case {
        int64_t height_diff;
        int64_t time_diff;
        uint32_t bits;
    };
    const Case cases[] = {
        {0, 600, 0x1a431b9b},            // the anchor's child, on schedule
        {12, 7800, 0x1a431b9b},          // on schedule
        {12, 15000, 0x1b008637},         // one half-life late: doubled
        {12, 600, 0x1a218dcd},           // one half-life early: halved
        {12, 7799, 0x1a431a08},          // exponent -9: truncation toward zero
        {12, 7801, 0x1a431d2d},          // exponent 9
        {0, 4200, 0x1a5ee58f},           // half a half-life
        {0, 1000000000, MAIN_LIMIT_BITS}, // bits lost off the top: the limit
        {100000, -1000000000, 0x01010000}, // everything shifted out: target 1
    };
    const arith_uint256 ref = FromBits(ANCHOR_BITS);
    const arith_uint256 limit = UintToArith256(MAIN_POW_LIMIT);
    for (const auto& c : cases) {
        EXPECT_EQ(CalculateASERT(ref, 600, c.time_diff, c.height_diff, limit, 7200).GetCompact(), c.bits)
            << c.height_diff << "/" << c.time_diff;
    }
}

// Whole half-lives scale the reference exactly; in between, the cubic must
// never make a later block's target smaller than an earlier one's.
TEST(PowTests, AsertScalesByHalfLivesAndIsMonotone)
{
    const arith_uint256 ref = FromBits(ANCHOR_BITS);
    const arith_uint256 limit = UintToArith256(MAIN_POW_LIMIT);
    for (int k = -20; k <= 20; ++k) {
        const arith_uint256 got = CalculateASERT(ref, 600, 7800 + 7200 * k, 12, limit, 7200);
        EXPECT_EQ(got, k >= 0 ? ref << k : ref >> -k) << k;
    }
    arith_uint256 last = 0;
    for (int64_t t = 7800 - 3 * 7200; t <= 7800 + 3 * 7200; t += 7) {
        const arith_uint256 got = CalculateASERT(ref, 600, t, 12, limit, 7200);
        EXPECT_GE(got, last) << t;
        last = got;
    }
}

TEST(PowTests, AsertEraThroughTheChain)
{
    Consensus::Params params = MainLike();
    params.nAsertAnchorHeight = 24;
    params.fAllowMinDifficultyBlocks = true; // plays no part from the anchor on
    Chain chain;
    chain.Grow(23, 0x1c0ffff0);
    const int64_t far_future = chain.Tip()->nTime + 100000;

    // The anchor block takes the fixed bits whatever its parent had ...
    EXPECT_EQ(GetNextWorkRequired(chain.Tip(), HeaderAt(far_future), params), ANCHOR_BITS);
    // ... or, without them, its parent's.
    Consensus::Params parent_bits = params;
    parent_bits.nAsertAnchorBits = 0;
    EXPECT_EQ(GetNextWorkRequired(chain.Tip(), HeaderAt(far_future), parent_bits), 0x1c0ffff0u);

    CBlockIndex* anchor = chain.Add(chain.Tip()->nTime + 600, ANCHOR_BITS);
    // Its child: the anchor's virtual parent lies one spacing back.
    EXPECT_EQ(GetNextWorkRequired(anchor, HeaderAt(far_future), params), ANCHOR_BITS);

    // Twelve blocks on schedule, then the same with the last one a half-life late.
    Chain late;
    late.Grow(24, ANCHOR_BITS);
    chain.Grow(36, ANCHOR_BITS);
    EXPECT_EQ(GetNextWorkRequired(chain.Tip(), HeaderAt(far_future), params), ANCHOR_BITS);
    late.Grow(35, ANCHOR_BITS);
    late.Add(late.Tip()->nTime + 600 + 7200, ANCHOR_BITS);
    EXPECT_EQ(GetNextWorkRequired(late.Tip(), HeaderAt(far_future), params), 0x1b008637u);

    // Only the anchor's bits are the reference, not the parent's.
    Chain odd;
    odd.Grow(24, ANCHOR_BITS);
    odd.Grow(36, 0x1c0ffff0);
    EXPECT_EQ(GetNextWorkRequired(odd.Tip(), HeaderAt(far_future), params), ANCHOR_BITS);
}

TEST(PowTests, LegacyRetargetClamps)
{
    const Consensus::Params params = MainLike();
    struct Case {
        uint32_t bits;
        int64_t span;
        uint32_t expected;
    };
    const Case cases[] = {
        {0x1c0ffff0, 1000, 0x1c03fffc},  // clamped to 1800: a quarter
        {0x1c0ffff0, 1800, 0x1c03fffc},
        {0x1c0ffff0, 3600, 0x1c07fff8},
        {0x1c0ffff0, 7200, 0x1c0ffff0},
        {0x1c0ffff0, 28800, 0x1c3fffc0},
        {0x1c0ffff0, 40000, 0x1c3fffc0}, // clamped to 28800: four times
        {0x1c0ffff0, -5000, 0x1c03fffc}, // a negative span clamps too
        {0x1b0404cb, 3600, 0x1b020265},
        {0x1e07ffff, 1000, 0x1e01ffff},
        {0x1e07ffff, 28800, MAIN_LIMIT_BITS}, // capped at the limit
        {0x02008000, 1000, 0x01200000},       // multiply before dividing
    };
    for (const auto& c : cases) {
        CBlockIndex last;
        last.nTime = 1'600'000'000;
        last.nBits = c.bits;
        EXPECT_EQ(CalculateNextWorkRequired(&last, last.nTime - c.span, params), c.expected) << std::hex << c.bits << std::dec << " " << c.span;
    }

    Consensus::Params frozen = params;
    frozen.fNoRetargeting = true;
    CBlockIndex last;
    last.nTime = 1'600'000'000;
    last.nBits = 0x1c0ffff0;
    EXPECT_EQ(CalculateNextWorkRequired(&last, last.nTime - 1000, frozen), 0x1c0ffff0u);
}

TEST(PowTests, LegacyRetargetThroughTheChain)
{
    const Consensus::Params params = MainLike();
    Chain chain;
    // Period 0..11 took 11 x 100 s: clamped, the target shrinks to a quarter.
    chain.Grow(11, 0x1c0ffff0, 100);
    EXPECT_EQ(GetNextWorkRequired(chain.Tip(), HeaderAt(chain.Tip()->nTime + 600), params), 0x1c03fffcu);

    // Heights 12..23: the span runs from block 12 (the period's first), not
    // from block 11; block 12 comes 100000 s after block 11.
    chain.Add(chain.Tip()->nTime + 100000, 0x1c03fffc);
    chain.Grow(23, 0x1c03fffc, 327); // 11 x 327 = 3597 s
    EXPECT_EQ(GetNextWorkRequired(chain.Tip(), HeaderAt(chain.Tip()->nTime + 600), params), Scaled(0x1c03fffc, 3597));

    // Between retargets the parent's bits stand, however late the block.
    Chain mid;
    mid.Grow(16, 0x1c0ffff0);
    EXPECT_EQ(GetNextWorkRequired(mid.Tip(), HeaderAt(mid.Tip()->nTime + 100000), params), 0x1c0ffff0u);

    Consensus::Params frozen = params;
    frozen.fNoRetargeting = true;
    EXPECT_EQ(GetNextWorkRequired(chain.Tip(), HeaderAt(chain.Tip()->nTime + 600), frozen), 0x1c03fffcu);
}

TEST(PowTests, Bip94StartsFromThePeriodsFirstTarget)
{
    Consensus::Params params = MainLike();
    Chain chain;
    chain.Grow(11, 0x1c0ffff0);
    chain.Add(chain.Tip()->nTime + 600, 0x1b0404cb); // height 12: first of the period
    chain.Grow(23, 0x1c0ffff0);                      // 12..23 span 6600 s
    const CBlockHeader next = HeaderAt(chain.Tip()->nTime + 600);

    EXPECT_EQ(GetNextWorkRequired(chain.Tip(), next, params), Scaled(0x1c0ffff0, 6600));
    params.fEnforceBip94 = true;
    EXPECT_EQ(GetNextWorkRequired(chain.Tip(), next, params), Scaled(0x1b0404cb, 6600));
}

TEST(PowTests, MinimumDifficultyExceptionAndWalkBack)
{
    Consensus::Params params = MainLike();
    params.fAllowMinDifficultyBlocks = true;
    constexpr uint32_t NORMAL = 0x1c0ffff0;
    constexpr uint32_t OTHER = 0x1c0abcde;

    Chain chain;
    chain.Grow(11, NORMAL);
    chain.Add(chain.Tip()->nTime + 600, NORMAL);          // 12: period start
    chain.Add(chain.Tip()->nTime + 600, OTHER);           // 13
    chain.Add(chain.Tip()->nTime + 1300, MAIN_LIMIT_BITS); // 14: an exception
    chain.Add(chain.Tip()->nTime + 1300, MAIN_LIMIT_BITS); // 15: another
    const CBlockIndex* last = chain.Tip();

    // More than two spacings late: the limit. Exactly two: not yet.
    EXPECT_EQ(GetNextWorkRequired(last, HeaderAt(last->nTime + 1201), params), MAIN_LIMIT_BITS);
    // Otherwise the last target that was not the limit.
    EXPECT_EQ(GetNextWorkRequired(last, HeaderAt(last->nTime + 1200), params), OTHER);
    EXPECT_EQ(GetNextWorkRequired(last, HeaderAt(last->nTime - 5000), params), OTHER);

    // The walk stops at the period's first block even when that is the limit.
    Chain all_min;
    all_min.Grow(11, NORMAL);
    all_min.Grow(15, MAIN_LIMIT_BITS);
    EXPECT_EQ(GetNextWorkRequired(all_min.Tip(), HeaderAt(all_min.Tip()->nTime + 600), params), MAIN_LIMIT_BITS);

    // At a retarget height the exception does not apply, however late.
    Chain retarget;
    retarget.Grow(11, NORMAL);
    EXPECT_EQ(GetNextWorkRequired(retarget.Tip(), HeaderAt(retarget.Tip()->nTime + 100000), params), Scaled(NORMAL, 6600));
}

// Regtest's shape: no retargeting and the minimum-difficulty exception below
// height 200, fixed bits at 200, ASERT above, which turns harder when blocks
// come faster than the spacing.
TEST(PowTests, NoRetargetingStopsAtTheAnchor)
{
    Consensus::Params params;
    params.powLimit = REGTEST_POW_LIMIT;
    params.fNoRetargeting = true;
    params.nPowTargetSpacing = 600;
    params.nRetargetTimespan = 7200;
    params.nAsertAnchorHeight = 200;
    params.nAsertAnchorBits = MAIN_LIMIT_BITS;
    params.nAsertHalfLife = 7200;
    constexpr uint32_t EASY = 0x207fffff;

    Chain chain;
    for (int h : {10, 11, 23, 198}) {
        chain.Grow(h, EASY, 1);
        EXPECT_EQ(GetNextWorkRequired(chain.Tip(), HeaderAt(chain.Tip()->nTime + 1), params), EASY) << h;
    }
    chain.Grow(199, EASY, 1);
    EXPECT_EQ(GetNextWorkRequired(chain.Tip(), HeaderAt(chain.Tip()->nTime + 1), params), MAIN_LIMIT_BITS);

    chain.Add(chain.Tip()->nTime + 600, MAIN_LIMIT_BITS); // 200
    chain.Grow(212, MAIN_LIMIT_BITS, 60); // ten times too fast
    const uint32_t fast = GetNextWorkRequired(chain.Tip(), HeaderAt(chain.Tip()->nTime + 60), params);
    EXPECT_LT(FromBits(fast), FromBits(MAIN_LIMIT_BITS));
    const arith_uint256 expected = CalculateASERT(FromBits(MAIN_LIMIT_BITS), 600, 12 * 60 + 600, 12, UintToArith256(REGTEST_POW_LIMIT), 7200);
    EXPECT_EQ(fast, expected.GetCompact());

    // Regtest's real shape adds the exception; it has no say above the anchor.
    params.fAllowMinDifficultyBlocks = true;
    EXPECT_EQ(GetNextWorkRequired(chain.Tip(), HeaderAt(chain.Tip()->nTime + 100000), params), fast);
}

TEST(PowTests, LargestAnchorHeightStaysLegacy)
{
    Consensus::Params params = MainLike();
    params.nAsertAnchorHeight = std::numeric_limits<int>::max();
    Chain chain;
    chain.Grow(11, 0x1c0ffff0, 100);
    EXPECT_EQ(GetNextWorkRequired(chain.Tip(), HeaderAt(chain.Tip()->nTime + 600), params), 0x1c03fffcu);
    EXPECT_FALSE(PermittedDifficultyTransition(params, 1'000'000'001, 0x1c0ffff0, 0x1c0ffff1));
    EXPECT_TRUE(PermittedDifficultyTransition(params, 1'000'000'001, 0x1c0ffff0, 0x1c0ffff0));
}

TEST(PowTests, PermittedDifficultyTransition)
{
    const Consensus::Params params = MainLike();
    Consensus::Params min_diff = params;
    min_diff.fAllowMinDifficultyBlocks = true;
    struct Case {
        const Consensus::Params& params;
        int64_t height;
        uint32_t old_bits;
        uint32_t new_bits;
        bool permitted;
    };
    const Case cases[] = {
        // Between retargets: unchanged only.
        {params, 13, 0x1c0ffff0, 0x1c0ffff0, true},
        {params, 13, 0x1c0ffff0, 0x1c0ffff1, false},
        {params, 5569, 0x1c0ffff0, ANCHOR_BITS, false},
        // At a retarget: within a factor of four either way.
        {params, 12, 0x1c0ffff0, 0x1c3fffc0, true},
        {params, 12, 0x1c0ffff0, 0x1c3fffc1, false},
        {params, 12, 0x1c0ffff0, 0x1c03fffc, true},
        {params, 12, 0x1c0ffff0, 0x1c03fffb, false},
        {params, 24, 0x1c0ffff0, 0x1c0ffff0, true},
        // The lower bound is compared after compact rounding.
        {params, 12, 0x1c7fffff, 0x1c1fffff, true},
        {params, 12, 0x1c7fffff, 0x1c1ffffe, false},
        // The upper bound is capped at the limit.
        {params, 12, 0x1e07ffff, MAIN_LIMIT_BITS, true},
        {params, 12, 0x1e07ffff, 0x1e100000, false},
        // Networks with the exception accept anything below the anchor.
        {min_diff, 13, 0x1c0ffff0, 0x1d00ffff, true},
        {min_diff, 12, 0x1c0ffff0, 0x00000000, true},
        // From the anchor on: any valid target up to the limit.
        {params, 5570, 0x1c0ffff0, 0x1d00ffff, true},
        {params, 5571, 0x1c0ffff0, 0x03000001, true},
        {params, 5571, 0x03000001, MAIN_LIMIT_BITS, true},
        {params, 5571, ANCHOR_BITS, 0x1e100000, false},
        {params, 5571, ANCHOR_BITS, 0x00000000, false},
        {params, 5571, ANCHOR_BITS, 0x04923456, false}, // negative
        {params, 5571, ANCHOR_BITS, 0xff123456, false}, // overflow
        {min_diff, 6000, ANCHOR_BITS, 0x00000000, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PermittedDifficultyTransition(c.params, c.height, c.old_bits, c.new_bits), c.permitted)
            << c.height << " " << std::hex << c.old_bits << " -> " << c.new_bits;
    }
}

TEST(PowTests, DeriveTargetAndCheckProofOfWork)
{
    const Consensus::Params params = MainLike();
    const arith_uint256 limit_target = FromBits(MAIN_LIMIT_BITS); // 0x0fffff x 256^27
    const uint256 at_target = ArithToUint256(limit_target);
    const uint256 above_target = ArithToUint256(limit_target + 1);
    EXPECT_TRUE(CheckProofOfWork(at_target, MAIN_LIMIT_BITS, params));
    EXPECT_FALSE(CheckProofOfWork(above_target, MAIN_LIMIT_BITS, params));
    EXPECT_TRUE(CheckProofOfWork(uint256{}, MAIN_LIMIT_BITS, params));

    // Hash bytes are little-endian numbers: byte 31 is the most significant.
    uint256 high_byte;
    high_byte.data()[31] = 0x01;
    EXPECT_FALSE(CheckProofOfWork(high_byte, MAIN_LIMIT_BITS, params));
    uint256 low_byte;
    low_byte.data()[0] = 0xff;
    EXPECT_TRUE(CheckProofOfWork(low_byte, 0x1d00ffff, params));

    struct Case {
        uint32_t bits;
        std::optional<arith_uint256> target;
    };
    const Case cases[] = {
        {MAIN_LIMIT_BITS, limit_target},
        {0x1d00ffff, FromBits(0x1d00ffff)},
        {0x03000001, 1},
        {0x1e100000, std::nullopt}, // 2^236: above the limit
        {0x00000000, std::nullopt},
        {0x01003456, std::nullopt}, // decodes to zero
        {0x1d80ffff, std::nullopt}, // negative
        {0x23000001, std::nullopt}, // overflow
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeriveTarget(c.bits, MAIN_POW_LIMIT), c.target) << std::hex << c.bits;
        if (!c.target) {
            EXPECT_FALSE(CheckProofOfWork(uint256{}, c.bits, params)) << std::hex << c.bits;
        }
    }
}

TEST(PowTests, BrokenInvariantsStop)
{
    const Consensus::Params params = MainLike();
    EXPECT_DEATH(GetNextWorkRequired(nullptr, CBlockHeader{}, params), "Assertion `pindexLast != nullptr' failed");
    const arith_uint256 limit = UintToArith256(MAIN_POW_LIMIT);
    EXPECT_DEATH(CalculateASERT(0, 600, 600, 0, limit, 7200), "Assertion `refTarget > 0 && refTarget <= powLimit' failed");
    EXPECT_DEATH(CalculateASERT(limit + 1, 600, 600, 0, limit, 7200), "refTarget <= powLimit");
    EXPECT_DEATH(CalculateASERT(1, 600, 600, -1, limit, 7200), "Assertion `nHeightDiff >= 0' failed");
}

} // namespace
