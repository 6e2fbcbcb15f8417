// Writing the chain state: the first flush only schedules the periodic
// write, forced modes write the coins with the block index, and the cache
// size states follow their budget.
#include "chain_fixture.h"

#include <lib/logcapture.h>

#include <gtest/gtest.h>

using namespace testlib;

namespace {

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
