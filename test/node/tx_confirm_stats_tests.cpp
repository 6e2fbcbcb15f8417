// One statistics table on three buckets, where every count can be worked
// out by hand.
#include <policy/fees/tx_confirm_stats.h>

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

struct Small {
    std::vector<double> buckets{1000, 2000, 1e99};
    std::map<double, unsigned int> map{{1000, 0}, {2000, 1}, {1e99, 2}};
    // 2 periods of 1 block; threshold 1 / (1 - 0.5) = 2 transactions.
    TxConfirmStats stats{buckets, map, 2, 0.5, 1};
};

} // namespace

TEST(TxConfirmStatsTests, BucketsAndCounts)
{
    Small s;
    EXPECT_EQ(s.stats.MaxConfirms(), 2u);
    EXPECT_EQ(s.stats.AddUnconfirmedTx(1, 1000), 0u); // a boundary is its own bucket's
    EXPECT_EQ(s.stats.AddUnconfirmedTx(1, 1000.5), 1u);
    EXPECT_EQ(s.stats.AddUnconfirmedTx(1, 5e98), 2u);
    s.stats.RecordConfirmation(0, 1500);
    s.stats.RecordConfirmation(-3, 1500);
    EXPECT_EQ(s.stats.GetTxCountAvg()[1], 0);
    s.stats.RecordConfirmation(1, 1500);
    EXPECT_EQ(s.stats.GetConfAvg()[0][1], 1);
    EXPECT_EQ(s.stats.GetConfAvg()[1][1], 1);
    s.stats.RecordConfirmation(2, 1500);
    EXPECT_EQ(s.stats.GetConfAvg()[0][1], 1);
    EXPECT_EQ(s.stats.GetConfAvg()[1][1], 2);
    EXPECT_EQ(s.stats.GetFeerateAvg()[1], 3000);
    s.stats.DecayAverages();
    EXPECT_EQ(s.stats.GetConfAvg()[1][1], 1);
    EXPECT_EQ(s.stats.GetTxCountAvg()[1], 1);

    // Waited 3 blocks unconfirmed: a failure in both periods; in a block never.
    s.stats.removeTx(1, 4, 1, /*inBlock=*/false);
    EXPECT_EQ(s.stats.GetFailAvg()[0][1], 1);
    EXPECT_EQ(s.stats.GetFailAvg()[1][1], 1);
    // Already removed: the counter stays at 0 and the failure still counts.
    s.stats.removeTx(1, 4, 1, false);
    EXPECT_EQ(s.stats.GetFailAvg()[0][1], 2);
    s.stats.removeTx(1, 4, 0, /*inBlock=*/true);
    EXPECT_EQ(s.stats.GetFailAvg()[0][0], 0);
    // Fewer blocks than the scale: no failure.
    s.stats.removeTx(4, 4, 2, false);
    EXPECT_EQ(s.stats.GetFailAvg()[0][2], 0);
}

TEST(TxConfirmStatsTests, MedianAndRanges)
{
    {
        Small s;
        EstimationResult r;
        EXPECT_EQ(s.stats.EstimateMedianVal(1, 1, 0.85, 10, &r), -1);
        EXPECT_EQ(r.pass.start, -1);
        EXPECT_EQ(r.pass.end, -1);
        EXPECT_EQ(r.fail.start, 0);
        EXPECT_EQ(r.fail.end, 1e99);
        EXPECT_EQ(r.decay, 0.5);
        EXPECT_EQ(r.scale, 1u);
    }
    {
        Small s;
        for (int i = 0; i < 3; ++i) s.stats.RecordConfirmation(1, 1500);
        EstimationResult r;
        EXPECT_EQ(s.stats.EstimateMedianVal(1, 1, 0.85, 10, &r), 1500);
        EXPECT_EQ(r.pass.start, 1000);
        EXPECT_EQ(r.pass.end, 1e99);
        EXPECT_EQ(r.pass.withinTarget, 3);
        EXPECT_EQ(r.pass.totalConfirmed, 3);
        // Bucket 0 never gathers enough: the leftover fail range.
        EXPECT_EQ(r.fail.start, 0);
        EXPECT_EQ(r.fail.end, 1000);
    }
    {
        // The top bucket fails on its own (confirmed in 2 blocks, target 1);
        // with bucket 1 added the range passes at 50%.
        Small s;
        for (int i = 0; i < 3; ++i) s.stats.RecordConfirmation(2, 5000);
        for (int i = 0; i < 3; ++i) s.stats.RecordConfirmation(1, 1500);
        EstimationResult r;
        EXPECT_EQ(s.stats.EstimateMedianVal(1, 1, 0.85, 10, &r), -1);
        EXPECT_EQ(r.fail.start, 2000);
        EXPECT_EQ(r.fail.end, 1e99);
        EXPECT_EQ(r.fail.totalConfirmed, 3);
        EXPECT_EQ(s.stats.EstimateMedianVal(1, 1, 0.5, 10, &r), 1500);
        EXPECT_EQ(r.pass.start, 1000);
        EXPECT_EQ(r.pass.end, 1e99);
        EXPECT_EQ(r.pass.withinTarget, 3);
        EXPECT_EQ(r.pass.totalConfirmed, 6);
        // Transactions still waiting count against the range.
        for (int i = 0; i < 6; ++i) s.stats.AddUnconfirmedTx(9, 5000);
        EXPECT_EQ(s.stats.EstimateMedianVal(1, 1, 0.5, 10, &r), -1);
        EXPECT_EQ(r.fail.inMempool, 6);
    }
    {
        // Targets outside the table answer nothing rather than index past it.
        Small s;
        EXPECT_EQ(s.stats.EstimateMedianVal(3, 1, 0.5, 10), -1);
        EXPECT_EQ(s.stats.EstimateMedianVal(0, 1, 0.5, 10), -1);
    }
}
