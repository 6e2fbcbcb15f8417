// A chain double for the wallet rows that run without a node: every block
// is in the active chain, so confirmed records stay confirmed.
#ifndef VELTRIX_BENCH_KNOWN_BLOCKS_CHAIN_H
#define VELTRIX_BENCH_KNOWN_BLOCKS_CHAIN_H

#include <interfaces/chain.h>

#include "wallet/fee_chain_double.h"

namespace benchutil {

class KnownBlocksChain : public wallettest::FeeChainDouble
{
public:
    bool findBlock(const uint256&, const interfaces::FoundBlock& block) override
    {
        if (block.m_in_active_chain) *block.m_in_active_chain = true;
        block.found = true;
        return true;
    }
};

} // namespace benchutil

#endif // VELTRIX_BENCH_KNOWN_BLOCKS_CHAIN_H
