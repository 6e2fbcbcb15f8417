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

} // namespace
