// Writing the chain state: the first flush only schedules the periodic
// write, forced modes write the coins with the block index, and the cache
// size states follow their budget.
#include "chain_fixture.h"

#include <lib/logcapture.h>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace testlib;

namespace {

// Put between the coins tip and the database: its writes throw while
// armed, as a database write on a full disk does.
struct FailingWrites : CCoinsViewBacked {
    bool fail{false};
    using CCoinsViewBacked::CCoinsViewBacked;
    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hash) override
    {
        if (fail) throw std::runtime_error("injected write failure");
        CCoinsViewBacked::BatchWrite(cursor, hash);
    }
};

// A chain of three blocks whose every tip move writes the coins cache (a
// one-byte budget) through FailingWrites.
struct FailingFlushSetup : ChainSetup {
    std::vector<std::shared_ptr<CBlock>> blocks{Extend(Tip(), 3)};
    FailingWrites writes{&Active().CoinsErrorCatcher()};
    FailingFlushSetup()
    {
        LOCK(cs_main);
        Active().CoinsTip().SetBackend(writes);
        Active().m_coinstip_cache_size_bytes = 1;
        writes.fail = true;
    }
    ~FailingFlushSetup() { WITH_LOCK(cs_main, Active().CoinsTip().SetBackend(Active().CoinsErrorCatcher())); }

    // The chain tip and the coins tip are at block and agree on the coins.
    void ExpectAt(const CBlockIndex* block)
    {
        LOCK(cs_main);
        EXPECT_EQ(Tip(), block);
        EXPECT_EQ(Active().CoinsTip().GetBestBlock(), block->GetBlockHash());
        for (const auto& b : blocks) {
            const CBlockIndex* index{Lookup(b->GetHash())};
            EXPECT_EQ(Active().CoinsTip().HaveCoin(COutPoint{b->vtx[0]->GetHash(), 0}), index->nHeight <= block->nHeight)
                << "coinbase of height " << index->nHeight;
        }
    }
};

// A flush that fails inside ConnectTip leaves the block unconnected with
// the coins tip still at the chain tip; after the fatal error activation
// connects nothing, and no assertion is reached.
TEST(ValidationFlushTest, FailedFlushInConnectTip)
{
    FailingFlushSetup setup;
    const CBlockIndex* const tip{setup.Tip()};
    const auto next{setup.Mine(tip)};
    EXPECT_FALSE(setup.chainman->ProcessNewBlock(next, true, true, nullptr));
    EXPECT_EQ(setup.notifications.fatal_errors, std::vector<std::string>{"System error while flushing: injected write failure"});
    EXPECT_TRUE(setup.chainman->GetNotifications().FatalErrorRaised());
    setup.ExpectAt(tip);

    // Writes would work again, yet nothing more is connected or taken.
    setup.writes.fail = false;
    BlockValidationState state;
    EXPECT_FALSE(setup.Active().ActivateBestChain(state));
    EXPECT_TRUE(state.IsError());
    setup.ExpectAt(tip);
    EXPECT_FALSE(setup.chainman->ProcessNewBlock(setup.Mine(tip), true, true, nullptr));
    EXPECT_FALSE(setup.chainman->ActivateBestChains());
    setup.ExpectAt(tip);
    EXPECT_EQ(setup.notifications.fatal_errors.size(), 1u);

    // The shutdown's forced write is for the same tip.
    WITH_LOCK(cs_main, setup.Active().ForceFlushStateToDisk(/*wipe_cache=*/true));
    EXPECT_EQ(WITH_LOCK(cs_main, return setup.Active().CoinsDB().GetBestBlock()), tip->GetBlockHash());
}

// The same in DisconnectTip: a failed flush leaves chain tip and coins tip
// on the block that was not disconnected, and the next DisconnectTip (a
// reorganisation, invalidateblock) does not abort.
TEST(ValidationFlushTest, FailedFlushInDisconnectTip)
{
    FailingFlushSetup setup;
    const CBlockIndex* const tip{setup.Tip()};
    {
        LOCK(cs_main);
        BlockValidationState state;
        EXPECT_FALSE(setup.Active().DisconnectTip(state, nullptr));
        EXPECT_TRUE(state.IsError());
    }
    setup.ExpectAt(tip);
    setup.writes.fail = false;
    {
        LOCK(cs_main);
        BlockValidationState state;
        EXPECT_TRUE(setup.Active().DisconnectTip(state, nullptr));
    }
    setup.ExpectAt(tip->pprev);
    // Block invalidation, like activation, stops after the fatal error.
    BlockValidationState state;
    EXPECT_FALSE(setup.Active().InvalidateBlock(state, tip->pprev));
    setup.ExpectAt(tip->pprev);
}

TEST(ValidationFlushTest, ModesAndCacheStates)
{
    ChainSetup setup;
    setup.Extend(setup.Tip(), 3);
    LOCK(cs_main);
    Chainstate& cs = setup.Active();
    // Activation already scheduled the periodic write, 50 to 70 minutes out.
    ASSERT_NE(cs.m_next_write, NodeClock::time_point::max());
    const auto now = NodeClock::now();
    EXPECT_GE(cs.m_next_write, now + std::chrono::minutes{50} - std::chrono::seconds{1});
    EXPECT_LE(cs.m_next_write, now + std::chrono::minutes{70});

    // Nothing has reached the database yet; a forced sync writes the coins
    // and keeps them cached.
    EXPECT_TRUE(cs.CoinsDB().GetBestBlock().IsNull());
    BlockValidationState state;
    ASSERT_TRUE(cs.FlushStateToDisk(state, FlushStateMode::IF_NEEDED));
    EXPECT_TRUE(cs.CoinsDB().GetBestBlock().IsNull());
    const unsigned cached = cs.CoinsTip().GetCacheSize();
    ASSERT_TRUE(cs.FlushStateToDisk(state, FlushStateMode::FORCE_SYNC));
    EXPECT_EQ(cs.CoinsDB().GetBestBlock(), setup.Tip()->GetBlockHash());
    EXPECT_EQ(cs.CoinsTip().GetCacheSize(), cached);
    ASSERT_TRUE(cs.FlushStateToDisk(state, FlushStateMode::FORCE_FLUSH));
    EXPECT_EQ(cs.CoinsTip().GetCacheSize(), 0u);

    // Usage above the budget is critical; within the top tenth (or 10 MiB)
    // it is large.
    const size_t usage = cs.CoinsTip().DynamicMemoryUsage();
    EXPECT_EQ(cs.GetCoinsCacheSizeState(usage - 1, 0), CoinsCacheSizeState::CRITICAL);
    EXPECT_EQ(cs.GetCoinsCacheSizeState(usage, 0), CoinsCacheSizeState::LARGE);
    EXPECT_EQ(cs.GetCoinsCacheSizeState(usage + 10 * 1024 * 1024 + 1, 0), CoinsCacheSizeState::OK);
    EXPECT_EQ(FlushStateModeToString(FlushStateMode::FORCE_SYNC), "FORCE_SYNC");

    // Pruning never reaches the last 288 blocks.
    EXPECT_EQ(cs.GetPruneRange(1000), (std::pair<int, int>{0, 0}));
}

TEST(ValidationFlushTest, WritesAreTimedSteps)
{
    ChainSetup setup;
    setup.Extend(setup.Tip(), 1);
    LogCapture capture;
    LogInstance().EnableCategory(VeltrixLog::BENCH);
    {
        LOCK(cs_main);
        BlockValidationState state;
        ASSERT_TRUE(setup.Active().FlushStateToDisk(state, FlushStateMode::FORCE_SYNC));
    }
    LogInstance().DisableCategory(VeltrixLog::BENCH);
    const std::string log = capture.Take();
    size_t at = 0;
    for (const char* line : {"FlushStateToDisk: write block and undo data to disk started",
                             "FlushStateToDisk: write block and undo data to disk completed (",
                             "FlushStateToDisk: write block index to disk started",
                             "FlushStateToDisk: write block index to disk completed ("}) {
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    }
}

TEST(ValidationFlushTest, DisconnectLowersPruneLocks)
{
    ChainSetup setup;
    setup.Extend(setup.Tip(), 5);
    LogCapture capture;
    LogInstance().EnableCategory(VeltrixLog::PRUNE);
    {
        LOCK(cs_main);
        auto& blockman = setup.chainman->m_blockman;
        blockman.UpdatePruneLock("above", {10});
        blockman.UpdatePruneLock("at", {4});
        blockman.UpdatePruneLock("below", {2});
        BlockValidationState state;
        ASSERT_TRUE(setup.Active().DisconnectTip(state, nullptr));
        // The block at height 5 went: nothing above 4 may stay locked out.
        EXPECT_EQ(blockman.m_prune_locks.at("above").height_first, 4);
        EXPECT_EQ(blockman.m_prune_locks.at("at").height_first, 4);
        EXPECT_EQ(blockman.m_prune_locks.at("below").height_first, 2);
        ASSERT_TRUE(setup.Active().DisconnectTip(state, nullptr));
        EXPECT_EQ(blockman.m_prune_locks.at("above").height_first, 3);
        EXPECT_EQ(blockman.m_prune_locks.at("below").height_first, 2);
    }
    LogInstance().DisableCategory(VeltrixLog::PRUNE);
    const std::string log = capture.Take();
    EXPECT_NE(log.find("above prune lock moved back to 4"), std::string::npos) << log;
    EXPECT_NE(log.find("above prune lock moved back to 3"), std::string::npos);
    EXPECT_EQ(log.find("below prune lock moved back"), std::string::npos);
    EXPECT_EQ(log.find("at prune lock moved back to 4"), std::string::npos);
}

} // namespace
