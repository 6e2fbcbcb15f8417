#include <node/miner.h>

#include <chain.h>
#include <consensus/params.h>
#include <pow.h>
#include <primitives/block.h>
#include <util/time.h>

#include <algorithm>

namespace node {

int64_t GetMinimumTime(const CBlockIndex* prev, int64_t difficulty_adjustment_interval)
{
    int64_t min_time{prev->GetMedianTimePast() + 1};
    const int height{prev->nHeight + 1};
    if (height % difficulty_adjustment_interval == 0) {
        min_time = std::max<int64_t>(min_time, int64_t{prev->nTime} - 600);
    }
    return min_time;
}

int64_t UpdateTime(CBlockHeader* header, const Consensus::Params& consensus_params, const CBlockIndex* prev)
{
    const int64_t old_time{header->nTime};
    const int64_t new_time{std::max(GetMinimumTime(prev, consensus_params.RetargetInterval()), GetTime())};
    if (old_time < new_time) header->nTime = static_cast<uint32_t>(new_time);
    // The required difficulty depends on the block's time there.
    if (consensus_params.fAllowMinDifficultyBlocks) {
        header->nBits = GetNextWorkRequired(prev, *header, consensus_params);
    }
    return new_time - old_time;
}

} // namespace node
