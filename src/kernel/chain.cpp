/*
 * Names a chain state's role as a word for logs and gathers a block's index data into one struct
 * for chain clients.
 */
#include <kernel/chain.h>

#include <chain.h>
#include <primitives/block.h>
#include <sync.h>
#include <uint256.h>
#include <validation.h>

#include <ostream>

namespace kernel {

std::ostream& operator<<(std::ostream& os, const ChainstateRole& role)
{
    // Tested first, so an unvalidated role prints this even when historical is set too.
    if (!role.validated) {
        os << "assumedvalid";
    } else if (role.historical) {
        os << "background";
    } else {
        os << "normal";
    }
    return os;
}

interfaces::BlockInfo MakeBlockInfo(const CBlockIndex* index, const CBlock* data)
{
    static const uint256 kZero{};
    interfaces::BlockInfo info{index ? *index->phashBlock : kZero};
    if (index) {
        info.prev_hash = index->pprev ? index->pprev->phashBlock : nullptr;
        info.height = index->nHeight;
        info.max_time = index->nTimeMax;
        LOCK(::cs_main);
        info.file_number = index->nFile;
        info.data_pos = index->nDataPos;
    }
    // Only the pointer is kept, so the block must outlive the returned info.
    info.data = data;
    return info;
}

} // namespace kernel
