// A regtest chain state for the validation tests: an in-memory coins and
// block tree database over a temporary blocks directory, the block index
// consistency check on every call, and a block builder that mines at
// regtest difficulty.
#ifndef VELTRIX_TEST_KERNEL_CHAIN_FIXTURE_H
#define VELTRIX_TEST_KERNEL_CHAIN_FIXTURE_H

#include "storage_fixture.h"

#include <consensus/merkle.h>
#include <hash.h>
#include <pow.h>
#include <script/script.h>
#include <streams.h>
#include <lib/tempdir.h>
#include <txdb.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace testlib {

// Gives tests a chain they can grow block by block without a node around it. The ChainSetup
// constructor brings up the manager, its coins storage and the genesis block; Build then assembles
// a block on any parent, Finish fixes its merkle root and solves it, and Extend submits the mined
// blocks one after another. SpendTrue makes transactions for such blocks, and UtxoHash condenses
// the resulting coins into one value for comparison. Outputs paying to kTrue need no signature, so
// an empty input script spends them.
inline const CScript kTrue{CScript() << OP_1};

struct ChainSetup {
    TempDir dir;
    RecordingNotifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<ChainstateManager> chainman;
    // Raised before each use, so two blocks built on the same parent with the same contents still
    // differ in coinbase and hash.
    uint32_t extra_nonce{0};
    // Seconds between a block and its parent.
    uint32_t time_step{1};

    explicit ChainSetup(int workers = 0, ValidationSignals* signals = nullptr, const CChainParams& params = RegtestParams())
    {
        // Fixes the clock well past the block times: with a time_step of 1, the block at height
        // 130 is stamped genesis + 130 seconds, far below genesis + 100,000, so it is not rejected
        // as coming from the future.
        SetMockTime(int64_t{RegtestParams().GetGenesisBlock().nTime} + 100'000);
        ChainstateManager::Options opts{
            .chainparams = params,
            .datadir = dir.path(),
            .check_block_index = 1,
            .notifications = notifications,
            .signals = signals,
            .worker_threads_num = workers,
        };
        node::BlockManager::Options bm_opts{
            .chainparams = params,
            .blocks_dir = dir.path() / "blocks",
            .notifications = notifications,
            .block_tree_db_params = DBParams{.path = dir.path() / "blocks" / "index", .cache_bytes = 1 << 20, .in_memory = true},
        };
        chainman = std::make_unique<ChainstateManager>(interrupt, std::move(opts), std::move(bm_opts));
        {
            // The inner scope drops cs_main before ActivateBestChain runs below.
            LOCK(cs_main);
            Chainstate& cs = chainman->InitializeChainstate(nullptr);
            // The database must exist before the cache that is layered on it, and both before
            // genesis is loaded.
            cs.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
            cs.InitCoinsCache(1 << 22);
            EXPECT_TRUE(cs.LoadGenesisBlock());
        }
        BlockValidationState state;
        // LoadGenesisBlock only stores the block and its index entry; this connects it and makes
        // it the tip at height 0.
        EXPECT_TRUE(Active().ActivateBestChain(state));
    }
    ~ChainSetup()
    {
        // The manager goes first, while the directory, notifications and interrupt it uses are
        // still alive and the mocked clock still holds.
        chainman.reset();
        SetMockTime(0);
    }

    Chainstate& Active() { return chainman->ActiveChainstate(); }
    CBlockIndex* Tip() { return WITH_LOCK(cs_main, return chainman->ActiveTip()); }
    int Height() { return WITH_LOCK(cs_main, return chainman->ActiveHeight()); }
    CBlockIndex* Lookup(const uint256& hash) { return WITH_LOCK(cs_main, return chainman->m_blockman.LookupBlockIndex(hash)); }

    // An unsolved block on prev: coinbase paying subsidy + fees to
    // cb_script, the given transactions, the witness commitment.
    std::shared_ptr<CBlock> Build(const CBlockIndex* prev, std::vector<CTransactionRef> txs = {}, CAmount fees = 0,
                                  const CScript& cb_script = kTrue)
    {
        auto block = std::make_shared<CBlock>();
        // Lower versions are refused once the height, strict DER and locktime soft forks are
        // active.
        block->nVersion = 4;
        block->hashPrevBlock = prev->GetBlockHash();
        block->nTime = prev->nTime + time_step;
        const int height = prev->nHeight + 1;
        CMutableTransaction cb;
        cb.vin.resize(1);
        // The height must come first in a coinbase script. The second push also keeps the script
        // at the required minimum of 2 bytes when a small height takes just one.
        cb.vin[0].scriptSig = CScript().PushInt64(height).PushInt64(++extra_nonce);
        // fees is not derived from txs: the caller passes inputs minus outputs. A larger amount
        // makes the coinbase overpay and the block invalid.
        cb.vout.emplace_back(GetBlockSubsidy(height, chainman->GetConsensus()) + fees, cb_script);
        block->vtx.push_back(std::make_shared<const CTransaction>(std::move(cb)));
        for (auto& tx : txs) block->vtx.push_back(tx);
        // Covers the witness data of the whole list and adds an output to the coinbase, so it has
        // to follow the last push to vtx.
        chainman->GenerateCoinbaseCommitment(*block, prev);
        block->nBits = GetNextWorkRequired(prev, *block, chainman->GetConsensus());
        return block;
    }
    static void Finish(CBlock& block)
    {
        // Goes before Solve, because the proof of work covers the header that holds this root.
        // Tests that alter a block do so between Build and Finish.
        block.hashMerkleRoot = BlockMerkleRoot(block);
        Solve(block, RegtestParams().GetConsensus());
    }
    std::shared_ptr<CBlock> Mine(const CBlockIndex* prev, std::vector<CTransactionRef> txs = {}, CAmount fees = 0)
    {
        auto block = Build(prev, std::move(txs), fees);
        Finish(*block);
        return block;
    }
    // Mines n blocks on prev, each through ProcessNewBlock; returns them.
    std::vector<std::shared_ptr<CBlock>> Extend(const CBlockIndex* prev, int n)
    {
        std::vector<std::shared_ptr<CBlock>> out;
        for (int i = 0; i < n; ++i) {
            auto block = Mine(prev);
            EXPECT_TRUE(chainman->ProcessNewBlock(block, true, true, nullptr));
            prev = Lookup(block->GetHash());
            out.push_back(block);
        }
        return out;
    }

    // A hash over every coin of the chain state, after writing the cache.
    uint256 UtxoHash()
    {
        LOCK(cs_main);
        BlockValidationState state;
        // The cursor below reads the database alone, so coins still sitting in the cache would be
        // left out of the hash without this flush.
        EXPECT_TRUE(Active().FlushStateToDisk(state, FlushStateMode::FORCE_SYNC));
        HashWriter hw{};
        // Ties the hash to the tip as well: equal coins under different best blocks give different
        // results.
        hw << Active().CoinsDB().GetBestBlock();
        auto cursor = Active().CoinsDB().Cursor();
        for (; cursor->Valid(); cursor->Next()) {
            COutPoint key;
            Coin coin;
            EXPECT_TRUE(cursor->GetKey(key));
            EXPECT_TRUE(cursor->GetValue(coin));
            hw << key << coin;
        }
        return hw.GetHash();
    }
};

// A transaction spending an anyone-can-spend output to new ones.
inline CTransactionRef SpendTrue(const COutPoint& prevout, CAmount value, int outputs = 1)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(prevout);
    // Integer division leaves any remainder as fee: 100 over 3 outputs pays 33 each and leaves 1.
    for (int i = 0; i < outputs; ++i) tx.vout.emplace_back(value / outputs, kTrue);
    return std::make_shared<const CTransaction>(std::move(tx));
}

} // namespace testlib

#endif // VELTRIX_TEST_KERNEL_CHAIN_FIXTURE_H
