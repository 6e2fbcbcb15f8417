// Regtest chains for the scan rows: blocks mined on the active tip with old
// times, the basic filter index over them, and the bare walk that reads each
// block back (what a scan costs at the least).
#ifndef VELTRIX_BENCH_SCAN_CHAIN_H
#define VELTRIX_BENCH_SCAN_CHAIN_H

#include <chain.h>
#include <chainparams.h>
#include <consensus/merkle.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <node/context.h>
#include <pow.h>
#include <primitives/block.h>
#include <script/script.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace benchutil {

// The regtest difficulty anchor, and the jump that brings the target back
// to the easiest one right after it.
inline constexpr int SCAN_ANCHOR_HEIGHT{200};
inline constexpr int64_t SCAN_ANCHOR_JUMP{20 * 7200};

// The mock time at which a chain of `height` blocks from MineOnTip is not
// in the future.
inline int64_t ScanChainEndTime(const CChainParams& params, int height)
{
    return int64_t{params.GetGenesisBlock().nTime} + SCAN_ANCHOR_HEIGHT + SCAN_ANCHOR_JUMP + int64_t{height} * 600;
}

// The block at `height` on the active tip: its coinbase splits the subsidy
// evenly over `payees`, then `txs` follow. Returns the coinbase.
inline CTransactionRef MineOnTip(ChainstateManager& chainman, int height, const std::vector<CScript>& payees,
                                 const std::vector<CTransactionRef>& txs = {})
{
    const CBlockIndex* prev{WITH_LOCK(cs_main, return chainman.ActiveTip())};
    auto block = std::make_shared<CBlock>();
    block->nVersion = 4;
    block->hashPrevBlock = prev->GetBlockHash();
    block->nTime = prev->nTime + (height <= SCAN_ANCHOR_HEIGHT ? 1 : height == SCAN_ANCHOR_HEIGHT + 1 ? SCAN_ANCHOR_JUMP : 600);
    CMutableTransaction cb;
    cb.vin.resize(1);
    cb.vin[0].scriptSig = CScript().PushInt64(height).PushInt64(0);
    const CAmount part{GetBlockSubsidy(height, chainman.GetConsensus()) / static_cast<CAmount>(payees.size())};
    for (const CScript& payee : payees) cb.vout.emplace_back(part, payee);
    block->vtx.push_back(std::make_shared<const CTransaction>(cb));
    block->vtx.insert(block->vtx.end(), txs.begin(), txs.end());
    chainman.GenerateCoinbaseCommitment(*block, prev);
    block->nBits = GetNextWorkRequired(prev, *block, chainman.GetConsensus());
    block->hashMerkleRoot = BlockMerkleRoot(*block);
    while (!CheckProofOfWork(block->GetHash(), block->nBits, chainman.GetConsensus())) ++block->nNonce;
    if (!chainman.ProcessNewBlock(block, true, true, nullptr)) std::abort();
    if (WITH_LOCK(cs_main, return chainman.ActiveHeight()) != height) std::abort();
    return block->vtx[0];
}

// The basic filter index is one per process: a row holds it only while it
// runs, so that other rows can set up their own.
inline BlockFilterIndex* StartBasicFilters(node::NodeContext& node)
{
    if (!InitBlockFilterIndex([&node] { return interfaces::MakeChain(node); }, BlockFilterType::BASIC, 8 << 20)) std::abort();
    BlockFilterIndex* index{GetBlockFilterIndex(BlockFilterType::BASIC)};
    if (!index->Init() || !index->StartBackgroundSync()) std::abort();
    while (!index->BlockUntilSyncedToCurrentChain()) std::this_thread::yield();
    return index;
}
inline void StopBasicFilters(BlockFilterIndex*& index)
{
    if (!index) return;
    index->Stop();
    DestroyBlockFilterIndex(BlockFilterType::BASIC);
    index = nullptr;
}

// Reads the active chain's blocks from genesis, at most `max_blocks` of
// them; returns how many were read.
inline int ReadChainBlocks(interfaces::Chain& chain, int max_blocks)
{
    uint256 hash{chain.getBlockHash(0)};
    int blocks{0};
    for (;;) {
        CBlock block;
        bool has_next{false};
        uint256 next;
        chain.findBlock(hash, interfaces::FoundBlock().data(block).nextBlock(
                                  interfaces::FoundBlock().inActiveChain(has_next).hash(next)));
        benchmark::DoNotOptimize(block.vtx.size());
        if (++blocks >= max_blocks || !has_next) break;
        hash = next;
    }
    return blocks;
}

} // namespace benchutil

#endif // VELTRIX_BENCH_SCAN_CHAIN_H
