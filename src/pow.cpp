#include <pow.h>

#include <chain.h>
#include <consensus/params.h>
#include <primitives/block.h>
#include <uint256.h>
#include <util/check.h>

#include <algorithm>
#include <cstdlib>

namespace {

// Shift counts past the width mean "everything shifted out"; keep them from
// wrapping when narrowed to the operators' unsigned int.
unsigned int ShiftCount(int64_t n) { return static_cast<unsigned int>(std::min<int64_t>(n, 256)); }

} // namespace

uint32_t GetNextWorkRequired(const CBlockIndex* pindexLast, const CBlockHeader& block, const Consensus::Params& params)
{
    Assert(pindexLast != nullptr);
    const uint32_t nProofOfWorkLimit = UintToArith256(params.powLimit).GetCompact();
    const int64_t interval = params.RetargetInterval();
    const int64_t height = int64_t{pindexLast->nHeight} + 1;
    const int64_t anchor = params.nAsertAnchorHeight;

    if (height < anchor) {
        if (height % interval != 0) {
            if (params.fAllowMinDifficultyBlocks) {
                // A block more than two spacings late may be mined at the limit.
                if (int64_t{block.nTime} > int64_t{pindexLast->nTime} + params.nPowTargetSpacing * 2) {
                    return nProofOfWorkLimit;
                }
                // Otherwise the last target that was not such an exception,
                // looking no further back than the start of the period.
                const CBlockIndex* pindex = pindexLast;
                while (pindex->pprev && pindex->nHeight % interval != 0 && pindex->nBits == nProofOfWorkLimit) {
                    pindex = pindex->pprev;
                }
                return pindex->nBits;
            }
            return pindexLast->nBits;
        }

        const int64_t nHeightFirst = pindexLast->nHeight - (interval - 1);
        Assert(nHeightFirst >= 0);
        const CBlockIndex* pindexFirst = pindexLast->GetAncestor(static_cast<int>(nHeightFirst));
        Assert(pindexFirst);
        if (params.fNoRetargeting) return pindexLast->nBits;
        return CalculateNextWorkRequired(pindexLast, pindexFirst->nTime, params);
    }

    if (height == anchor) return params.nAsertAnchorBits != 0 ? params.nAsertAnchorBits : pindexLast->nBits;

    const CBlockIndex* pAnchor = pindexLast->GetAncestor(static_cast<int>(anchor));
    Assert(pAnchor != nullptr);
    arith_uint256 refTarget;
    refTarget.SetCompact(pAnchor->nBits);
    // Time since a virtual parent of the anchor, one spacing before it.
    const int64_t nTimeDiff = int64_t{pindexLast->nTime} - int64_t{pAnchor->nTime} + params.nPowTargetSpacing;
    const int64_t nHeightDiff = pindexLast->nHeight - anchor;
    const arith_uint256 powLimit = UintToArith256(params.powLimit);
    return CalculateASERT(refTarget, params.nPowTargetSpacing, nTimeDiff, nHeightDiff, powLimit, params.nAsertHalfLife).GetCompact();
}

uint32_t CalculateNextWorkRequired(const CBlockIndex* pindexLast, int64_t nFirstBlockTime, const Consensus::Params& params)
{
    if (params.fNoRetargeting) return pindexLast->nBits;

    // From the period's first block: I - 1 intervals are measured. That is
    // the rule, not an off-by-one to fix.
    int64_t nActualTimespan = int64_t{pindexLast->nTime} - nFirstBlockTime;
    nActualTimespan = std::clamp(nActualTimespan, params.nRetargetTimespan / 4, params.nRetargetTimespan * 4);

    const arith_uint256 bnPowLimit = UintToArith256(params.powLimit);
    arith_uint256 bnNew;
    if (params.fEnforceBip94) {
        // Starting from the first block's target keeps a timewarp in the
        // period's last block from compounding across periods.
        const CBlockIndex* pindexFirst = pindexLast->GetAncestor(static_cast<int>(pindexLast->nHeight - params.RetargetInterval() + 1));
        Assert(pindexFirst);
        bnNew.SetCompact(pindexFirst->nBits);
    } else {
        bnNew.SetCompact(pindexLast->nBits);
    }
    bnNew *= static_cast<uint32_t>(nActualTimespan);
    bnNew /= arith_uint256(static_cast<uint64_t>(params.nRetargetTimespan));
    if (bnNew > bnPowLimit) bnNew = bnPowLimit;
    return bnNew.GetCompact();
}

arith_uint256 CalculateASERT(const arith_uint256& refTarget, int64_t nPowTargetSpacing, int64_t nTimeDiff,
                             int64_t nHeightDiff, const arith_uint256& powLimit, int64_t nHalfLife)
{
    Assert(refTarget > 0 && refTarget <= powLimit);
    Assert(powLimit > 0);
    // Room for the 17-bit factor below without overflow.
    Assert(refTarget.bits() <= 256 - 17);
    Assert(nHeightDiff >= 0);
    Assert(llabs(nTimeDiff - nPowTargetSpacing * nHeightDiff) < (1ll << (63 - 16)));

    // Schedule offset in half-lives, 16.16 fixed point. nHeightDiff + 1
    // blocks are scheduled between the anchor's virtual parent and the new
    // block. The division truncates toward zero; that is consensus.
    const int64_t exponent = ((nTimeDiff - nPowTargetSpacing * (nHeightDiff + 1)) * 65536) / nHalfLife;

    // exponent == shifts * 65536 + frac, shifts rounded toward minus infinity.
    int64_t shifts = exponent >> 16;
    const uint64_t frac = static_cast<uint16_t>(exponent);

    // 65536 * 2^(frac / 65536) by a cubic scaled by 2^48, rounded to nearest.
    // Stays below 2^64 for every 16-bit frac; factor is in [65536, 131071].
    const uint32_t factor = 65536 + static_cast<uint32_t>(
        (195766423245049ull * frac + 971821376ull * frac * frac + 5127ull * frac * frac * frac + (1ull << 47)) >> 48);
    // At most 239 + 17 bits: no overflow.
    arith_uint256 next = refTarget * factor;

    shifts -= 16; // the factor's own scale
    if (shifts <= 0) {
        next >>= ShiftCount(-shifts);
    } else {
        const arith_uint256 shifted = next << ShiftCount(shifts);
        // Bits lost off the top mean the target is beyond any limit.
        if ((shifted >> ShiftCount(shifts)) != next) {
            next = powLimit;
        } else {
            next = shifted;
        }
    }

    if (next == 0) return arith_uint256(1); // the smallest valid target
    if (next > powLimit) return powLimit;
    return next;
}

bool PermittedDifficultyTransition(const Consensus::Params& params, int64_t height, uint32_t old_nbits, uint32_t new_nbits)
{
    const int32_t h = static_cast<int32_t>(height);
    if (h < params.nAsertAnchorHeight) {
        if (params.fAllowMinDifficultyBlocks) return true;
        if (h % params.RetargetInterval() != 0) return new_nbits == old_nbits;

        // A retarget height: the new target must lie within what the clamped
        // timespans can reach from the old one, after compact rounding.
        const arith_uint256 pow_limit = UintToArith256(params.powLimit);
        const uint32_t largest_timespan = static_cast<uint32_t>(params.nRetargetTimespan * 4);
        const uint32_t smallest_timespan = static_cast<uint32_t>(params.nRetargetTimespan / 4);
        const arith_uint256 timespan(static_cast<uint64_t>(params.nRetargetTimespan));

        arith_uint256 observed_new_target;
        observed_new_target.SetCompact(new_nbits);

        arith_uint256 largest_difficulty_target;
        largest_difficulty_target.SetCompact(old_nbits);
        largest_difficulty_target *= largest_timespan;
        largest_difficulty_target /= timespan;
        if (largest_difficulty_target > pow_limit) largest_difficulty_target = pow_limit;
        arith_uint256 maximum_new_target;
        maximum_new_target.SetCompact(largest_difficulty_target.GetCompact());
        if (maximum_new_target < observed_new_target) return false;

        arith_uint256 smallest_difficulty_target;
        smallest_difficulty_target.SetCompact(old_nbits);
        smallest_difficulty_target *= smallest_timespan;
        smallest_difficulty_target /= timespan;
        if (smallest_difficulty_target > pow_limit) smallest_difficulty_target = pow_limit;
        arith_uint256 minimum_new_target;
        minimum_new_target.SetCompact(smallest_difficulty_target.GetCompact());
        if (minimum_new_target > observed_new_target) return false;
        return true;
    }

    // ASERT era: any valid target up to the limit; the anchor's fixed bits are
    // left to the full contextual check.
    return DeriveTarget(new_nbits, params.powLimit).has_value();
}

std::optional<arith_uint256> DeriveTarget(uint32_t nBits, const uint256& pow_limit)
{
    bool fNegative;
    bool fOverflow;
    arith_uint256 bnTarget;
    bnTarget.SetCompact(nBits, &fNegative, &fOverflow);
    if (fNegative || bnTarget == 0 || fOverflow || bnTarget > UintToArith256(pow_limit)) return std::nullopt;
    return bnTarget;
}

bool CheckProofOfWork(const uint256& hash, uint32_t nBits, const Consensus::Params& params)
{
    const auto bnTarget = DeriveTarget(nBits, params.powLimit);
    if (!bnTarget) return false;
    return UintToArith256(hash) <= *bnTarget;
}
