// The pool's data model, change sets, removals and their events, the size
// limit with the rolling minimum fee, prioritisation, the unbroadcast set,
// the queries and the mempool coins view. The consistency check runs after
// every step that changes the pool.
#include "mempool_fixture.h"

#include <lib/logcapture.h>
#include <logging.h>
#include <memusage.h>
#include <tinyformat.h>
#include <policy/feerate.h>
#include <txmempool.h>
#include <util/time.h>

#include <gtest/gtest.h>

using namespace testlib;

namespace {

// Joins the gtest fixture with PoolFixture, so each TEST_F starts with a pool, base coins and
// event recorder of its own. Tests that need other pool options use plain TEST and build a
// PoolFixture from those options, because the options have to be set before the pool exists.
class MempoolTest : public ::testing::Test, public PoolFixture
{
};

TEST(MempoolConstruction, MaxMempoolMustHoldOneClusterAndCheckRatioIsClamped)
{
    // 4,040,000 bytes: the smallest limit above zero that is accepted, although the error text
    // speaks in whole megabytes and names 5.
    const int64_t cluster_bytes = 40 * 101000;
    struct Row {
        int64_t max_bytes;
        bool error;
    };
    // The rows stand on both sides of the bound: one byte less fails and the exact value passes.
    // Zero passes too, while a negative limit is refused.
    for (const Row& row : {Row{cluster_bytes - 1, true}, Row{cluster_bytes, false}, Row{0, false}, Row{-1, true}}) {
        kernel::MemPoolOptions opts;
        opts.max_pool_bytes = row.max_bytes;
        bilingual_str error;
        CTxMemPool pool(opts, error);
        EXPECT_EQ(!error.original.empty(), row.error) << row.max_bytes;
        if (row.error) {
            EXPECT_EQ(error.original, "-maxmempool must be at least 5 MB");
        }
    }
    // The check frequency is forced into the range 0 to 1,000,000 without an error: 2,000,000
    // becomes 1,000,000, -5 becomes 0, and 7 is kept.
    for (auto [given, kept] : {std::pair{2'000'000, 1'000'000}, std::pair{-5, 0}, std::pair{7, 7}}) {
        kernel::MemPoolOptions opts;
        opts.check_frequency = given;
        bilingual_str error;
        CTxMemPool pool(opts, error);
        EXPECT_EQ(pool.Options().check_frequency, kept);
    }
}

TEST_F(MempoolTest, DiscardedChangeSetLeavesNothingAndCommitIndexesEverything)
{
    // Confirmed() coins are worth 100,000 by default, so the parent pays 100,000 - 80,000 =
    // 20,000. The child spends both outputs and pays 80,000 - 70,000 = 10,000.
    const auto parent = Tx({Confirmed()}, {40'000, 40'000});
    const auto child = Tx({COutPoint{parent->GetHash(), 0}, COutPoint{parent->GetHash(), 1}}, {70'000});
    const size_t empty_usage = pool->DynamicMemoryUsage();
    {
        LOCK(pool->m_pool_mutex);
        // The change set is never committed: leaving this scope destroys it, and that alone has to
        // undo the staging. The pool lock is taken first, so it is still held when the change set
        // goes away.
        auto cs = pool->OpenChangeSet();
        cs->StageNewEntry(parent, 20'000, GetTime(), 1, 1, false, 4, LockPoints{});
        auto staged_child = cs->StageNewEntry(child, 10'000, GetTime(), 1, 1, false, 4, LockPoints{});
        // The cluster check links the staged child to its staged parent.
        EXPECT_TRUE(cs->FitsClusterLimits());
        // The topmost level includes what is staged, and an entry counts among its own ancestors,
        // hence 2. The main level must not show either transaction after the discard.
        EXPECT_EQ(pool->Graph().AncestorsOf(*staged_child, TxGraph::Level::TOPMOST).size(), 2u);
    }
    EXPECT_EQ(pool->size(), 0u);
    EXPECT_EQ(pool->GetTotalTxSize(), 0u);
    // Usage must return to the exact figure taken before staging, so no memory may stay accounted
    // to the discarded entries.
    EXPECT_EQ(pool->DynamicMemoryUsage(), empty_usage);
    EXPECT_EQ(pool->Graph().TxCount(TxGraph::Level::MAIN), 0u);
    Check();

    Add(parent);
    auto child_it = Add(child);
    Check();
    LOCK(pool->m_pool_mutex);
    EXPECT_EQ(pool->size(), 2u);
    EXPECT_EQ(pool->GetTotalFee(), 30'000);
    EXPECT_EQ(pool->CountAncestors(*child_it), 2u);
    // The child spends both outputs of the parent and is its child once.
    EXPECT_EQ(pool->GetPoolChildren(**pool->GetIter(parent->GetHash())).size(), 1u);
    EXPECT_TRUE(pool->HasDescendants(parent->GetHash()));
    EXPECT_FALSE(pool->HasDescendants(child->GetHash()));
    // Each entry remembers its own index in the wtxid vector. The two must agree for every
    // element, so code that moves elements has to update the stored slot as well.
    for (size_t i = 0; i < pool->GetWtxidVector().size(); ++i) {
        EXPECT_EQ(pool->GetWtxidVector()[i].second->m_wtxid_vector_slot, i);
    }
    // The mining order puts the parent first.
    auto sorted = pool->GetSortedTxInfos();
    ASSERT_EQ(sorted.size(), 2u);
    EXPECT_EQ(sorted[0].m_tx, parent);
    auto diagram = pool->GetFeerateDiagram();
    // The diagram is cumulative: its last point carries the fees of the whole pool, 20,000 +
    // 10,000.
    EXPECT_EQ(diagram.back().fee, 30'000);
}

TEST_F(MempoolTest, RemovalsSendEventsWithIncreasingSequenceExceptForBlocks)
{
    // a <- a2, b; a block confirms a with another witness and spends b's input.
    const COutPoint ca = Confirmed(), cb = Confirmed(), shared = Confirmed();
    const auto a = Tx({ca}, {90'000});
    const auto a2 = Tx({COutPoint{a->GetHash(), 0}}, {80'000});
    const auto b = Tx({cb, shared}, {150'000});
    const auto c = Tx({Confirmed()}, {90'000});
    for (const auto& tx : {a, a2, b, c}) Add(tx);
    // One delta goes to the transaction the block will conflict with and one to a descendant that
    // survives the block, so the test can tell which deltas the block clears.
    pool->PrioritiseTransaction(b->GetHash(), 500);
    pool->PrioritiseTransaction(a2->GetHash(), 700);
    Check();

    // The block's copy of a gets a witness the pool's copy lacks. The txid stays the same while
    // the witness hash changes, so the pool must recognise the confirmed transaction by txid.
    CMutableTransaction a_witness{*a};
    a_witness.vin[0].scriptWitness.stack = {{1, 2, 3}};
    const auto block_a = std::make_shared<const CTransaction>(std::move(a_witness));
    ASSERT_EQ(block_a->GetHash(), a->GetHash());
    const auto block_conflict = Tx({shared}, {99'000});
    // Drops the events recorded while the pool was filled, so the indexes below count from the
    // block.
    recorder.events.clear();
    {
        LOCK(pool->m_pool_mutex);
        pool->removeForBlock({block_a, block_conflict}, 10);
    }
    // What connecting that block does to the coins.
    coins.SpendCoin(ca);
    coins.SpendCoin(shared);
    // a2 stays in the pool after its parent leaves, so the output it spends must now come from the
    // base coins. Without this step the consistency check would run against a chain state in which
    // that input does not exist.
    AddCoins(coins, *block_a, 10);
    AddCoins(coins, *block_conflict, 10);
    Check();
    // a left for the block (no event), a2 stays, b left as a conflict.
    ASSERT_EQ(recorder.events.size(), 2u);
    EXPECT_EQ(recorder.events[0].kind, "removed");
    EXPECT_EQ(recorder.events[0].txid, b->GetHash());
    EXPECT_EQ(recorder.events[0].reason, MemPoolRemovalReason::CONFLICT);
    EXPECT_EQ(recorder.events[1].kind, "block");
    // Only a counts as removed for the block; b went as a conflict and has its own event before
    // this one.
    EXPECT_EQ(recorder.events[1].count, 1u);
    EXPECT_TRUE(pool->exists(a2->GetHash()));
    EXPECT_FALSE(pool->exists(a->GetHash()));
    // The conflict's delta is gone; the unrelated descendant keeps its own.
    auto deltas = pool->GetPrioritisedTransactions();
    ASSERT_EQ(deltas.size(), 1u);
    EXPECT_EQ(deltas[0].txid, a2->GetHash());

    // Removing a transaction not in the pool takes its spenders along.
    recorder.events.clear();
    {
        LOCK(pool->m_pool_mutex);
        // a itself has already left, so its spender a2 has to be found through the outpoints of a
        // rather than through a pool entry for a.
        pool->removeRecursive(*a, MemPoolRemovalReason::REORG);
        pool->removeRecursive(*a, MemPoolRemovalReason::REORG); // nothing left to take
        pool->removeUnchecked(*pool->GetIter(c->GetHash()), MemPoolRemovalReason::BLOCK);
    }
    ASSERT_EQ(recorder.events.size(), 1u);
    EXPECT_EQ(recorder.events[0].txid, a2->GetHash());
    EXPECT_EQ(recorder.events[0].reason, MemPoolRemovalReason::REORG);
    EXPECT_EQ(pool->size(), 0u);
    // The block removal of c used a sequence number of its own.
    LOCK(pool->m_pool_mutex);
    // The removal of a2 takes number s and the silent removal of c takes s + 1, which leaves s + 2
    // as the next one. The second removeRecursive call found nothing and used no number.
    EXPECT_EQ(pool->GetSequenceNumber(), recorder.events[0].sequence + 2);
    Check();
}

TEST_F(MempoolTest, EmptyBlockStillReportsAndRestartsFeeDecay)
{
    LOCK(pool->m_pool_mutex);
    // A block without transactions still produces its event, with a count of zero. The trimming
    // test below uses the same kind of call to start the fee decay.
    pool->removeForBlock({}, 5);
    ASSERT_EQ(recorder.events.size(), 1u);
    EXPECT_EQ(recorder.events[0].kind, "block");
    EXPECT_EQ(recorder.events[0].count, 0u);
}

TEST_F(MempoolTest, TrimmingRaisesTheRollingFeeWhichDecaysOnlyAfterABlock)
{
    LogCapture log;
    // The message about the raised minimum fee belongs to this category, so it must be enabled
    // before the log is searched for it.
    LogInstance().EnableCategory(VeltrixLog::MEMPOOL);
    const auto cheap = Tx({Confirmed()}, {99'000});   // fee 1000
    const auto dear = Tx({Confirmed()}, {80'000});    // fee 20000
    Add(cheap);
    Add(dear);
    const int32_t cheap_weight = GetTransactionWeight(*cheap);
    LOCK(pool->m_pool_mutex);
    // A limit above the estimate removes nothing and logs nothing.
    pool->TrimToSize(pool->DynamicMemoryUsage());
    EXPECT_EQ(pool->size(), 2u);
    EXPECT_EQ(pool->GetMinFee(1'000'000), CFeeRate(0));

    std::vector<COutPoint> uncache;
    // One byte under the current usage forces exactly one eviction, and the entry with the lower
    // feerate goes. The outpoint it spent is handed back through the second argument, so the
    // caller can drop that coin from its cache.
    pool->TrimToSize(pool->DynamicMemoryUsage() - 1, &uncache);
    Check();
    ASSERT_EQ(pool->size(), 1u);
    EXPECT_TRUE(pool->exists(dear->GetHash()));
    EXPECT_EQ(uncache, std::vector<COutPoint>{cheap->vin[0].prevout});
    // The new minimum is the evicted feerate plus the incremental rate of 100 per kvB. Adding 3
    // before dividing by 4 rounds the weight up to whole virtual bytes: a weight of 401 gives 101.
    const CAmount removed_per_kvb = CFeeRate(1000, (cheap_weight + 3) / 4).GetFeePerKvB() + 100;
    EXPECT_EQ(pool->GetMinFee(1'000'000).GetFeePerKvB(), removed_per_kvb);
    EXPECT_NE(log.Take().find(tinyformat::format("Removed 1 txn, rolling minimum fee bumped to %s", CFeeRate(removed_per_kvb).ToString())),
              std::string::npos);

    // No decay before a block, however long it waits.
    SetMockTime(GetTime() + 100'000);
    // The pool has seen no block since the eviction, so 100,000 seconds change nothing.
    EXPECT_EQ(pool->GetMinFee(1'000'000).GetFeePerKvB(), removed_per_kvb);
    pool->removeForBlock({}, 2);
    const int64_t block_time = GetTime();
    // Five seconds after the block the fee still reads the same; decay is not yet applied over so
    // short a span.
    SetMockTime(block_time + 5);
    EXPECT_EQ(pool->GetMinFee(1'000'000).GetFeePerKvB(), removed_per_kvb);
    // Under a quarter of the limit the half-life is 3 hours.
    SetMockTime(block_time + 3 * 3600);
    // The huge limit makes the pool look almost empty. One half-life of 3 hours has passed since
    // the block, so half of the fee is left.
    EXPECT_NEAR(double(pool->GetMinFee(1'000'000'000).GetFeePerKvB()), removed_per_kvb / 2.0, 1.0);
    // At or above half the limit it is 12 hours.
    SetMockTime(block_time + 15 * 3600);
    // A limit equal to the usage counts as full, so the slow rate applies. The previous reading
    // already stored the decay up to hour 3, and the 12 hours since then halve it once more,
    // giving a quarter. Without that earlier GetMinFee call, all 15 hours would decay at the slow
    // rate and leave about 0.42 of the fee.
    EXPECT_NEAR(double(pool->GetMinFee(pool->DynamicMemoryUsage()).GetFeePerKvB()), removed_per_kvb / 4.0, 1.0);
    // Far below half the incremental rate it drops to nothing.
    SetMockTime(block_time + 30 * 24 * 3600);
    // Even at the slowest half-life, the 705 hours since the last reading are more than 58
    // halvings.
    EXPECT_EQ(pool->GetMinFee(1'000'000), CFeeRate(0));
}

TEST_F(MempoolTest, RollingFeeBetweenHalfAndFullIncrementalRateReadsAsTheIncrementalRate)
{
    const auto tx = Tx({Confirmed()}, {99'000});
    Add(tx);
    LOCK(pool->m_pool_mutex);
    // A free chunk: the raise is the incremental rate alone, 100.
    pool->PrioritiseTransaction(tx->GetHash(), -1000);
    // The delta of -1000 cancels the fee of 1000, and a limit of zero evicts the entry. Its
    // feerate adds nothing to the raise.
    pool->TrimToSize(0);
    EXPECT_EQ(pool->GetMinFee(1000).GetFeePerKvB(), 100);
    pool->removeForBlock({}, 2);
    // 3 hours' half-life: 100 * 2^(-1543/10800) = 90.6, read as the
    // incremental rate while it stays above half of it.
    SetMockTime(GetTime() + 1543);
    EXPECT_EQ(pool->GetMinFee(1'000'000'000).GetFeePerKvB(), 100);
}

TEST_F(MempoolTest, PrioritisationSaturatesWaitsForTheTransactionAndClears)
{
    LogCapture log;
    const auto tx = Tx({Confirmed()}, {90'000});
    const Txid absent = Tx({Confirmed()}, {1})->GetHash();
    // A zero delta for an unknown transaction leaves no stored record, yet the log line is still
    // written.
    pool->PrioritiseTransaction(absent, 0);
    EXPECT_TRUE(pool->GetPrioritisedTransactions().empty());
    EXPECT_NE(log.Take().find("(not in mempool) delta cleared"), std::string::npos);

    // A delta waiting for its transaction is picked up when it is staged.
    pool->PrioritiseTransaction(tx->GetHash(), 5000);
    auto it = Add(tx);
    Check();
    // The base fee of 10,000 plus the waiting 5,000. The graph must hold the same modified fee,
    // since mining order and eviction work from its feerates.
    EXPECT_EQ(it->GetModifiedFee(), 15'000);
    EXPECT_EQ(pool->Graph().TxFeerate(*it).fee, 15'000);

    const unsigned updated = pool->GetTransactionsUpdated();
    pool->PrioritiseTransaction(tx->GetHash(), 1000);
    // 5,000 + 1,000 - 6,000 = 0: a delta that returns to zero is erased instead of being kept as a
    // zero record, and the entry is back at its base fee.
    pool->PrioritiseTransaction(tx->GetHash(), -6000);
    EXPECT_EQ(pool->GetTransactionsUpdated(), updated + 2);
    EXPECT_EQ(it->GetModifiedFee(), 10'000);
    EXPECT_TRUE(pool->GetPrioritisedTransactions().empty());
    const std::string lines = log.Take();
    // The log shows amounts in whole coins of 100,000,000 units, so 1,000 reads as 0.00001 and the
    // total of 6,000 as 0.00006.
    EXPECT_NE(lines.find("(in mempool) fee += 0.00001, new delta=0.00006"), std::string::npos);
    EXPECT_NE(lines.find("(in mempool) delta cleared"), std::string::npos);

    pool->PrioritiseTransaction(tx->GetHash(), std::numeric_limits<CAmount>::max());
    // The second call would overflow a signed 64-bit sum. Both the stored delta and the entry's
    // modified fee must stop at the maximum instead of wrapping.
    pool->PrioritiseTransaction(tx->GetHash(), std::numeric_limits<CAmount>::max());
    EXPECT_EQ(pool->GetPrioritisedTransactions().at(0).fee_delta, std::numeric_limits<CAmount>::max());
    EXPECT_EQ(it->GetModifiedFee(), std::numeric_limits<CAmount>::max());
}

TEST_F(MempoolTest, FeeDeltaOfAnEntrySaturatesAtTheLowestAmount)
{
    const auto tx = Tx({Confirmed()}, {90'000});
    auto it = Add(tx);
    pool->PrioritiseTransaction(tx->GetHash(), std::numeric_limits<CAmount>::min());
    pool->PrioritiseTransaction(tx->GetHash(), std::numeric_limits<CAmount>::min());
    // Base fee plus stored delta would be the minimum plus 10,000. Reading the bare minimum shows
    // that each call is added to the modified fee itself, with saturation, and that the fee is not
    // recomputed from the base.
    ASSERT_EQ(it->GetModifiedFee(), std::numeric_limits<CAmount>::min());
    const auto infos = pool->GetSortedTxInfos();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].m_fee, 10'000);
    // Modified fee minus base fee would lie 10,000 below the lowest amount, so the reported delta
    // has to stop at that amount.
    EXPECT_EQ(infos[0].m_fee_delta, std::numeric_limits<CAmount>::min());
}

TEST_F(MempoolTest, ExpiryTakesNewDescendantsOfOldEntries)
{
    const int64_t now = GetTime();
    const auto old_parent = Tx({Confirmed()}, {90'000});
    const auto new_child = Tx({COutPoint{old_parent->GetHash(), 0}}, {80'000});
    const auto new_other = Tx({Confirmed()}, {90'000});
    Add(old_parent, now - 1000);
    Add(new_child, now);
    Add(new_other, now);
    recorder.events.clear();
    LOCK(pool->m_pool_mutex);
    // Only old_parent is older than the cutoff, but new_child cannot stay without the output it
    // spends. The return value counts both, and new_other remains.
    EXPECT_EQ(pool->ExpireOlderThan(now - 10), 2);
    Check();
    EXPECT_EQ(pool->size(), 1u);
    ASSERT_EQ(recorder.events.size(), 2u);
    for (const auto& e : recorder.events) EXPECT_EQ(e.reason, MemPoolRemovalReason::EXPIRY);
    EXPECT_LT(recorder.events[0].sequence, recorder.events[1].sequence);
}

TEST(MempoolLimits, ClusterLimitCheckLeavesThePoolUnchanged)
{
    kernel::MemPoolOptions opts;
    opts.cluster_count_limit = 3;
    PoolFixture f(opts);
    auto prev = f.Confirmed();
    for (int i = 0; i < 3; ++i) {
        // Each link pays 1,000: the outputs are 99,000, 98,000 and 97,000. The three links
        // together fill the cluster limit of 3.
        auto tx = PoolFixture::Tx({prev}, {100'000 - 1000 * (i + 1)});
        f.Add(tx);
        prev = COutPoint{tx->GetHash(), 0};
    }
    const auto fourth = PoolFixture::Tx({prev}, {90'000});
    const auto alone = PoolFixture::Tx({f.Confirmed()}, {90'000});
    // A fourth link would make a cluster of four and fails; a transaction with a confirmed input
    // forms a cluster of its own and passes. Neither call may leave anything staged or added.
    EXPECT_FALSE(f.pool->CheckPolicyLimits(fourth));
    EXPECT_TRUE(f.pool->CheckPolicyLimits(alone));
    EXPECT_EQ(f.pool->size(), 3u);
    f.Check();
}

TEST_F(MempoolTest, ClusterQueriesAndLookups)
{
    const auto p = Tx({Confirmed()}, {40'000, 40'000});
    const auto c1 = Tx({COutPoint{p->GetHash(), 0}}, {30'000});
    const auto c2 = Tx({COutPoint{p->GetHash(), 1}}, {30'000});
    const auto lone = Tx({Confirmed()}, {90'000});
    for (const auto& tx : {p, c1, c2, lone}) Add(tx);
    Check();
    LOCK(pool->m_pool_mutex);
    const Txid absent = Tx({Confirmed()}, {5})->GetHash();
    // c1 and c2 share one cluster with p, which is collected once, and the unknown txid is
    // skipped: 3 entries, not 6.
    EXPECT_EQ(pool->CollectClusters({c1->GetHash(), c2->GetHash(), absent}).size(), 3u);
    EXPECT_EQ(pool->CollectClusters({c1->GetHash(), lone->GetHash()}).size(), 4u);
    // Unlike the cluster query, this lookup is all or nothing: one unknown txid empties the
    // result.
    EXPECT_TRUE(pool->LookupEntries({p->GetHash(), absent}).empty());
    EXPECT_EQ(pool->LookupEntries({p->GetHash(), lone->GetHash()}).size(), 2u);

    // Arbitrary start values show which outputs a call writes. For an unknown transaction the two
    // counts become zero, while the ancestor size keeps its 9.
    size_t ancestors = 7, cluster = 7, anc_size = 9;
    CAmount anc_fees = 9;
    pool->GetTransactionAncestry(absent, ancestors, cluster, &anc_size, &anc_fees);
    EXPECT_EQ(ancestors, 0u);
    EXPECT_EQ(cluster, 0u);
    EXPECT_EQ(anc_size, 9u);
    pool->GetTransactionAncestry(c1->GetHash(), ancestors, cluster, &anc_size, &anc_fees);
    // The ancestor count and fees include c1 itself: p pays 20,000 and c1 pays 10,000. The cluster
    // also holds the sibling c2.
    EXPECT_EQ(ancestors, 2u);
    EXPECT_EQ(cluster, 3u);
    EXPECT_EQ(anc_fees, 20'000 + 10'000);

    EXPECT_FALSE(pool->CompareMiningScoreWithTopology(Wtxid{}, Wtxid{}));
    // A transaction the pool does not hold sorts before one it holds, and two such transactions
    // compare as equal. Between pool members a parent comes before its child.
    EXPECT_TRUE(pool->CompareMiningScoreWithTopology(Wtxid{}, p->GetWitnessHash()));
    EXPECT_FALSE(pool->CompareMiningScoreWithTopology(p->GetWitnessHash(), Wtxid{}));
    EXPECT_TRUE(pool->CompareMiningScoreWithTopology(p->GetWitnessHash(), c1->GetWitnessHash()));

    // The lookup goes from an outpoint to the pool entry that spends it, and must return that very
    // entry, hence the comparison of addresses.
    EXPECT_EQ(pool->GetConflictTx(COutPoint{p->GetHash(), 1}), &**pool->GetIter(c2->GetHash()));
    EXPECT_TRUE(pool->isSpent(lone->vin[0].prevout));
    EXPECT_FALSE(pool->SpendsNoPoolOutputs(*c1));
    EXPECT_TRUE(pool->SpendsNoPoolOutputs(*p));
}

TEST_F(MempoolTest, CollectClustersGivesUpPastFiveHundredTransactions)
{
    // Nine chains of 56: 448 transactions in eight clusters, 504 in nine.
    std::vector<Txid> tips;
    for (int c = 0; c < 9; ++c) {
        COutPoint prev = Confirmed(1'000'000);
        CAmount value = 1'000'000;
        for (int i = 0; i < 56; ++i) {
            value -= 100;
            const auto tx = Tx({prev}, {value});
            Add(tx);
            prev = COutPoint{tx->GetHash(), 0};
        }
        // After the inner loop prev points at the last transaction, so its hash is the tip. One
        // tip is enough to name the whole chain of 56.
        tips.push_back(prev.hash);
    }
    LOCK(pool->m_pool_mutex);
    EXPECT_EQ(pool->CollectClusters(std::vector<Txid>(tips.begin(), tips.begin() + 8)).size(), 448u);
    // Past 500 transactions the answer is empty rather than cut short, so a caller cannot mistake
    // part of the clusters for all of them.
    EXPECT_TRUE(pool->CollectClusters(tips).empty());
}

TEST_F(MempoolTest, UnbroadcastSetFollowsPoolMembership)
{
    const auto tx = Tx({Confirmed()}, {90'000});
    // The transaction is not in the pool yet, so this request is dropped and not remembered for
    // later.
    pool->AddUnbroadcastTx(tx->GetHash());
    EXPECT_TRUE(pool->GetUnbroadcastTxs().empty());
    Add(tx);
    pool->AddUnbroadcastTx(tx->GetHash());
    EXPECT_EQ(pool->GetUnbroadcastTxs().size(), 1u);
    LOCK(pool->m_pool_mutex);
    pool->removeRecursive(*tx, MemPoolRemovalReason::CONFLICT);
    EXPECT_TRUE(pool->GetUnbroadcastTxs().empty());
}

TEST_F(MempoolTest, CoinsViewLooksAtTemporaryCoinsThenThePoolThenTheBase)
{
    const auto in_pool = Tx({Confirmed()}, {50'000, 40'000});
    Add(in_pool);
    // The base view also has a coin under the pool transaction's txid.
    const COutPoint shadowed{in_pool->GetHash(), 5};
    // Index 5 lies beyond the two outputs of the pool transaction. Once the pool holds a txid, its
    // outputs decide the answer, so the lookup below must find nothing instead of falling through
    // to this base coin.
    coins.AddCoin(shadowed, Coin(CTxOut(1, CScript() << OP_1), 3, true), false);
    const COutPoint confirmed = Confirmed(123);

    CCoinsViewMemPool view(&coins, *pool);
    auto coin = view.GetCoin(COutPoint{in_pool->GetHash(), 1});
    ASSERT_TRUE(coin);
    // Outputs of pool transactions have no block yet and carry this marker height instead.
    EXPECT_EQ(coin->nHeight, uint32_t(MEMPOOL_COIN_HEIGHT));
    EXPECT_FALSE(coin->IsCoinBase());
    EXPECT_EQ(coin->out.nValue, 40'000);
    EXPECT_FALSE(view.GetCoin(shadowed));
    ASSERT_TRUE(view.GetCoin(confirmed));
    // Only the coin served from the pool is recorded; the base coin and the failed lookup are not.
    EXPECT_EQ(view.GetFetchedOutpoints().size(), 1u);

    const auto package_tx = Tx({confirmed}, {100, 20});
    view.AddTemporaryCoins(package_tx);
    // Adding the same transaction again must not record its outputs twice: one earlier outpoint
    // plus two new ones makes three.
    view.AddTemporaryCoins(package_tx);
    EXPECT_EQ(view.GetCoin(COutPoint{package_tx->GetHash(), 0})->out.nValue, 100);
    EXPECT_EQ(view.GetFetchedOutpoints().size(), 1u + 2u);
    view.Reset();
    EXPECT_FALSE(view.GetCoin(COutPoint{package_tx->GetHash(), 0}));
    EXPECT_TRUE(view.GetFetchedOutpoints().empty());
}

TEST(MempoolEntry, UsageCountsOnlyScriptsLongerThanInlineStorage)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid{}, 0});
    // Pushing 30 bytes makes a 31-byte script, one byte being the length, and it still fits inside
    // the script object. The push of 40 bytes further down makes 41 and needs a heap block.
    tx.vin[0].scriptSig = CScript() << std::vector<unsigned char>(30, 1);
    tx.vout.emplace_back(1, CScript() << OP_1);
    const CTransaction small{tx};
    const size_t base = TransactionUsage(small);
    EXPECT_EQ(base, 192 + memusage::MallocUsage(small.vin.capacity() * sizeof(CTxIn)) +
                        memusage::MallocUsage(small.vout.capacity() * sizeof(CTxOut)));
    tx.vin[0].scriptSig = CScript() << std::vector<unsigned char>(40, 1);
    const CTransaction large{tx};
    // Both transactions have one input and one output, so the whole difference must be the heap
    // block of the longer script.
    EXPECT_EQ(TransactionUsage(large), base + memusage::MallocUsage(large.vin[0].scriptSig.allocated_memory()));
}

TEST(MempoolDiagram, TotalsPassThirtyTwoBits)
{
    // Six unrelated entries whose sigop cost gives each a sigops-adjusted
    // weight of 400M (clusters allowed that large): the whole pool weighs
    // 2.4G, past 2^31.
    kernel::MemPoolOptions opts;
    // 150,000,000 virtual bytes are a weight of 600M, enough room for one 400M entry. The pool
    // limit must grow with it, because a pool has to be able to hold at least 40 clusters' worth.
    opts.cluster_size_limit_vbytes = 150'000'000;
    opts.max_pool_bytes = 40 * opts.cluster_size_limit_vbytes;
    PoolFixture f{opts};
    auto& pool = f.pool;
    constexpr int64_t SIGOPS{20'000'000};
    int64_t total_weight{0};
    CAmount total_fee{0};
    for (int i = 0; i < 6; ++i) {
        const auto tx = PoolFixture::Tx({f.Confirmed()}, {90'000 - i});
        LOCK(pool->m_pool_mutex);
        auto changeset = pool->OpenChangeSet();
        // Staged by hand so the sigop cost can be set: 20M sigops count as a weight of 400M, 20
        // for each. Five entries make 2.0G and still fit in 31 bits; the sixth passes the limit.
        changeset->StageNewEntry(tx, 10'000 + i, GetTime(), 1, pool->GetSequenceNumber(), false, SIGOPS, LockPoints{});
        changeset->Commit();
        total_weight += (*pool->GetIter(tx->GetHash()))->GetAdjustedWeight();
        total_fee += 10'000 + i;
    }
    ASSERT_GT(total_weight, int64_t{INT32_MAX});
    const auto diagram = WITH_LOCK(pool->m_pool_mutex, return pool->GetFeerateDiagram());
    // The diagram starts with a zero point, followed by one point for each of the six unrelated
    // entries.
    ASSERT_EQ(diagram.size(), 7u);
    EXPECT_EQ(diagram.front().size, 0);
    // A running total kept in 32 bits would wrap to a negative size at the last point and break
    // this strict growth.
    for (size_t i = 1; i < diagram.size(); ++i) EXPECT_GT(diagram[i].size, diagram[i - 1].size);
    EXPECT_EQ(diagram.back().size, total_weight);
    EXPECT_EQ(diagram.back().fee, total_fee);
}

} // namespace
