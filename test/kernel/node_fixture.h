// A regtest node over a real data directory, for the restart, reindex,
// import, pruning and verification tests: each DiskNode loads the chain
// state from disk as start-up does (LoadChainstate, VerifyLoadedChainstate),
// so a test can stop one, damage or keep the files, and start another on
// the same directory. Blocks spend matured coinbases, so the coins set
// changes with every block and a disconnect has real work to undo.
#ifndef VELTRIX_TEST_KERNEL_NODE_FIXTURE_H
#define VELTRIX_TEST_KERNEL_NODE_FIXTURE_H

#include "storage_fixture.h"

#include <consensus/merkle.h>
#include <kernel/coinstats.h>
#include <node/blockstorage.h>
#include <node/caches.h>
#include <node/chainstate.h>
#include <pow.h>
#include <script/script.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace testlib {

struct NodeConfig {
    fs::path datadir;
    const CChainParams* params{nullptr}; // regtest when null
    uint64_t prune_target{0};
    bool fast_prune{false};
    bool reindex{false};
    int crash_ratio{0};
    size_t batch_bytes{size_t{32} << 20};
    int64_t check_level{3};
    int64_t check_blocks{6};
    size_t coins_cache{size_t{8} << 20};
    CTxMemPool* mempool{nullptr}; // must outlive the node
    ValidationSignals* signals{nullptr}; // must outlive the node
};

struct DiskNode {
    NodeConfig cfg;
    const CChainParams& params;
    RecordingNotifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<ChainstateManager> chainman;
    node::ChainstateLoadResult load{};
    node::ChainstateLoadResult verify{};
    uint32_t extra_nonce{0};

    explicit DiskNode(NodeConfig c, bool activate = true)
        : cfg{std::move(c)}, params{cfg.params ? *cfg.params : RegtestParams()}
    {
        SetMockTime(int64_t{params.GetGenesisBlock().nTime} + 2'000'000);
        ChainstateManager::Options opts{
            .chainparams = params,
            .datadir = cfg.datadir,
            .check_block_index = 1,
            .coins_view = CoinsDBOptions{.batch_bytes = cfg.batch_bytes, .crash_ratio = cfg.crash_ratio},
            .notifications = notifications,
            .signals = cfg.signals,
        };
        node::BlockManager::Options bm_opts{
            .chainparams = params,
            .prune_target = cfg.prune_target,
            .fast_prune = cfg.fast_prune,
            .blocks_dir = cfg.datadir / "blocks",
            .notifications = notifications,
            .block_tree_db_params = DBParams{.path = cfg.datadir / "blocks" / "index", .cache_bytes = 1 << 20, .wipe_existing = cfg.reindex},
        };
        fs::create_directories(cfg.datadir / "blocks");
        chainman = std::make_unique<ChainstateManager>(interrupt, std::move(opts), std::move(bm_opts));
        const node::ChainstateLoadOptions load_opts{
            .mempool = cfg.mempool,
            .wipe_chainstate_db = cfg.reindex,
            .prune = cfg.prune_target != 0,
            .check_blocks = cfg.check_blocks,
            .check_level = cfg.check_level,
        };
        load = node::LoadChainstate(*chainman, kernel::CacheSizes{.coins_db = 1 << 20, .coins = cfg.coins_cache}, load_opts);
        if (std::get<0>(load) != node::ChainstateLoadStatus::SUCCESS) return;
        verify = node::VerifyLoadedChainstate(*chainman, load_opts);
        if (std::get<0>(verify) != node::ChainstateLoadStatus::SUCCESS || !activate) return;
        if (!chainman->m_blockman.m_blockfiles_indexed) {
            node::ImportBlocks(*chainman, {});
        } else {
            EXPECT_TRUE(chainman->ActivateBestChains());
        }
    }
    ~DiskNode()
    {
        if (chainman && std::get<0>(load) == node::ChainstateLoadStatus::SUCCESS) {
            LOCK(cs_main);
            for (const auto& cs : chainman->m_chainstates) {
                if (cs->CanFlushToDisk()) cs->ForceFlushStateToDisk();
            }
        }
        chainman.reset();
        SetMockTime(0);
    }
    bool Ok() const
    {
        return std::get<0>(load) == node::ChainstateLoadStatus::SUCCESS && std::get<0>(verify) == node::ChainstateLoadStatus::SUCCESS;
    }

    Chainstate& Active() { return chainman->ActiveChainstate(); }
    CBlockIndex* Tip() { return WITH_LOCK(cs_main, return chainman->ActiveTip()); }
    int Height() { return WITH_LOCK(cs_main, return chainman->ActiveHeight()); }

    // A block on prev; from height 101 on it spends the coinbase of
    // height - 100 into two outputs, and pays the fee to its own coinbase.
    std::shared_ptr<CBlock> Mine(const CBlockIndex* prev)
    {
        auto block = std::make_shared<CBlock>();
        block->nVersion = 4;
        block->hashPrevBlock = prev->GetBlockHash();
        const int height = prev->nHeight + 1;
        // On schedule; the block after the difficulty anchor comes twenty
        // half-lives late, so the blocks after it are back at the limit.
        const Consensus::Params& consensus{chainman->GetConsensus()};
        block->nTime = prev->nTime + consensus.nPowTargetSpacing;
        if (height == consensus.nAsertAnchorHeight + 1) block->nTime += 20 * consensus.nAsertHalfLife;
        CAmount fee{0};
        std::vector<CTransactionRef> txs;
        if (height > 100) {
            const CBlockIndex* funding = prev->GetAncestor(height - 100);
            CBlock fb;
            EXPECT_TRUE(WITH_LOCK(cs_main, return chainman->m_blockman.ReadBlock(fb, *funding)));
            const CTransaction& cb = *fb.vtx[0];
            CMutableTransaction tx;
            tx.vin.emplace_back(COutPoint{cb.GetHash(), 0});
            fee = 1000;
            const CAmount value = cb.vout[0].nValue - fee;
            tx.vout.emplace_back(value / 2, CScript() << OP_1);
            tx.vout.emplace_back(value - value / 2, CScript().PushInt64(height) << OP_DROP << OP_1);
            txs.push_back(std::make_shared<const CTransaction>(std::move(tx)));
        }
        CMutableTransaction cb;
        cb.vin.resize(1);
        cb.vin[0].scriptSig = CScript().PushInt64(height).PushInt64(++extra_nonce);
        cb.vout.emplace_back(GetBlockSubsidy(height, chainman->GetConsensus()) + fee, CScript() << OP_1);
        block->vtx.push_back(std::make_shared<const CTransaction>(std::move(cb)));
        for (auto& tx : txs) block->vtx.push_back(tx);
        chainman->GenerateCoinbaseCommitment(*block, prev);
        block->nBits = GetNextWorkRequired(prev, *block, chainman->GetConsensus());
        block->hashMerkleRoot = BlockMerkleRoot(*block);
        Solve(*block, params.GetConsensus());
        return block;
    }
    std::vector<std::shared_ptr<CBlock>> Extend(int n)
    {
        std::vector<std::shared_ptr<CBlock>> out;
        for (int i = 0; i < n; ++i) {
            auto block = Mine(Tip());
            EXPECT_TRUE(chainman->ProcessNewBlock(block, true, true, nullptr));
            out.push_back(block);
        }
        return out;
    }

    // The serialized UTXO hash of the coins database after a forced write.
    uint256 UtxoHash()
    {
        LOCK(cs_main);
        Active().ForceFlushStateToDisk(/*wipe_cache=*/false);
        const auto stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::SERIALIZED_HASH, &Active().CoinsDB(), chainman->m_blockman);
        EXPECT_TRUE(stats.has_value());
        return stats ? stats->utxo_hash : uint256{};
    }
};

} // namespace testlib

#endif // VELTRIX_TEST_KERNEL_NODE_FIXTURE_H
