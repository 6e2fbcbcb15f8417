// Proof of work: which target a block must meet, and whether a hash meets it.
//
// Two eras, split at the network's ASERT anchor height A. Below A the legacy
// rule retargets once every RetargetInterval blocks, clamping each change to
// a factor of four (test networks may mine minimum-difficulty blocks when a
// block is late). Block A carries a fixed target from the parameters. Above
// A every target is computed from the anchor block alone by the aserti3-2d
// exponential rule, in fixed-point arithmetic that every node reproduces bit
// for bit.
//
// Called by header validation ("bad-diffbits"), block template creation,
// low-work header sync (PermittedDifficultyTransition) and everything that
// accepts a header (CheckProofOfWork). Pure functions; the callers hold
// cs_main while they pass block index entries.
#ifndef VELTRIX_POW_H
#define VELTRIX_POW_H

#include <arith_uint256.h>

#include <cstdint>
#include <optional>

class CBlockHeader;
class CBlockIndex;
class uint256;

namespace Consensus {
struct Params;
} // namespace Consensus

// nBits required of the block that follows pindexLast (never null). Of the
// new header only nTime is read (minimum-difficulty exception).
uint32_t GetNextWorkRequired(const CBlockIndex* pindexLast, const CBlockHeader& block, const Consensus::Params& params);

// The legacy retarget from the period's first block time to pindexLast.
uint32_t CalculateNextWorkRequired(const CBlockIndex* pindexLast, int64_t nFirstBlockTime, const Consensus::Params& params);

// The ASERT target of the block whose parent stands nHeightDiff blocks above
// the anchor, nTimeDiff seconds after the anchor's virtual parent (placed one
// spacing before the anchor). Exact on schedule; each half-life late doubles
// refTarget, each half-life early halves it. Requires
// 0 < refTarget <= powLimit, refTarget below 2^239, nHeightDiff >= 0 and a
// schedule offset below 2^47 seconds; these hold for validated headers.
arith_uint256 CalculateASERT(const arith_uint256& refTarget, int64_t nPowTargetSpacing, int64_t nTimeDiff,
                             int64_t nHeightDiff, const arith_uint256& powLimit, int64_t nHalfLife);

// Whether a header at `height` may carry new_nbits after a parent with
// old_nbits, judged from headers alone (a superset of what
// GetNextWorkRequired can return).
bool PermittedDifficultyTransition(const Consensus::Params& params, int64_t height, uint32_t old_nbits, uint32_t new_nbits);

// The target of nBits, or nothing when it is negative, zero, overflowing or
// above pow_limit.
std::optional<arith_uint256> DeriveTarget(uint32_t nBits, const uint256& pow_limit);

// nBits is a valid target and the hash, as a number, is at or below it.
bool CheckProofOfWork(const uint256& hash, uint32_t nBits, const Consensus::Params& params);

#endif // VELTRIX_POW_H
