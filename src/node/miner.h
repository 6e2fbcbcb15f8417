// Header-time rules of block templates: the earliest timestamp a block on a
// given parent may carry, and moving a header's time up to it.
#ifndef VELTRIX_NODE_MINER_H
#define VELTRIX_NODE_MINER_H

#include <cstdint>

class CBlockHeader;
class CBlockIndex;
namespace Consensus {
struct Params;
} // namespace Consensus

namespace node {
// Median time past of prev plus one; on a retarget boundary also at least
// prev's own time minus 600 s, so the first block of a period cannot pull
// the timestamp far back.
int64_t GetMinimumTime(const CBlockIndex* prev, int64_t difficulty_adjustment_interval);

// Raises the header's time to the larger of that minimum and the clock
// (never lowers it); on networks with minimum-difficulty blocks the bits
// follow the new time. Returns new time minus old time.
int64_t UpdateTime(CBlockHeader* header, const Consensus::Params& consensus_params, const CBlockIndex* prev);
} // namespace node

#endif // VELTRIX_NODE_MINER_H
