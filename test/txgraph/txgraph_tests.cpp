/*
 * Tests a transaction graph that groups dependent transactions into clusters, limits their count
 * and size, and orders them in chunks by feerate for mining. One test runs random operations on
 * the graph beside a reference model; the others build small graphs by hand, so that chunk
 * feerates and orders can be worked out on paper. Callers own the handles, and the graph links to
 * them, returning pointers that the helpers here turn back into ids. Changes go to main directly
 * or, once staging is open, to a second level that is later applied or discarded.
 */
#include <txgraph.h>

#include <lib/txgraph_sim.h>
#include <random.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {
// The model reports a mismatch through this callback. Throwing leaves the nested loops at once,
// and the catch in the test adds the seed to the message.
void ThrowFailure(const char* what, int line)
{
    throw std::runtime_error(std::string("model mismatch: ") + what + " (txgraph_sim.h:" + std::to_string(line) + ")");
}

// The id survives in the handle itself, so a result can be recognised without a lookup table from
// pointers to transactions.
struct SimTxRef : public TxGraph::Ref {
    int id;
    explicit SimTxRef(int i) : id{i} {}
};

// Serves as the graph's fallback order. The downcast is valid because the graphs given this
// function hold SimTxRef handles exclusively; inserting a plain Ref would make it read a missing
// id.
std::strong_ordering ByIdRef(const TxGraph::Ref& a, const TxGraph::Ref& b)
{
    return static_cast<const SimTxRef&>(a).id <=> static_cast<const SimTxRef&>(b).id;
}

int Id(const TxGraph::Ref* r) { return static_cast<const SimTxRef*>(r)->id; }
} // namespace

// Long random operation sequences against the reference model, checked in
// full after every batch; the mining order is rebuilt in another insertion
// order and must come out the same.
TEST(TxGraphTests, ReferenceModel)
{
    // The environment variable lengthens or shortens the run without a rebuild.
    const uint64_t seeds = std::getenv("TXGRAPH_SEEDS") ? std::stoull(std::getenv("TXGRAPH_SEEDS")) : 48;
    for (uint64_t seed = 0; seed < seeds; ++seed) {
        // The generator starts from the seed alone, so the seed printed on failure is enough to
        // repeat the same draws. Seed 2, for example, starts from 15839.
        XoroshiroRandomContext rng(seed * 7919 + 1);
        // Yields a value from 0 to n - 1. The test for n <= 1 keeps an empty range away from
        // RandRange and uses up no random draw.
        auto pick = [&](uint64_t n) { return n <= 1 ? 0 : rng.RandRange(n); };
        // At most 1 to 10 transactions and a size of 20 to 319 per cluster: limits this tight let
        // a few random steps reach the oversized state.
        const unsigned max_count = 1 + pick(10);
        const uint64_t max_size = 20 + pick(300);
        testlib::TxGraphSim sim(max_count, max_size, ThrowFailure);
        try {
            for (int batch = 0; batch < 40; ++batch) {
                const int ops = 1 + pick(12);
                for (int i = 0; i < ops; ++i) sim.Step(pick);
                sim.CheckAll();
                // Tried after batches 7, 15, 23, 31 and 39. An oversized main or an open staging
                // level rules the comparison out for that round.
                if (batch % 8 == 7 && !sim.MainOversized() && !sim.StagingOpen()) {
                    auto other = sim.RebuildMain(pick);
                    // Both graphs get the same very large budget before they are compared. With
                    // unfinished linearizations the order could still reflect how each graph was
                    // built, and the comparison would prove nothing.
                    sim.Graph().ImproveWithin(uint64_t(1) << 40);
                    ASSERT_TRUE(other->Graph().ImproveWithin(uint64_t(1) << 40));
                    EXPECT_EQ(sim.MiningOrder(), other->MiningOrder()) << "seed " << seed << " batch " << batch;
                    other->CheckAll();
                }
            }
        } catch (const std::exception& e) {
            FAIL() << e.what() << " seed " << seed;
        }
    }
}

TEST(TxGraphTests, OversizedTransactionAndErase)
{
    auto graph = MakeTxGraph(4, 100, 75000, ByIdRef);
    SimTxRef big(1), small(2);
    graph->InsertTx(small, {10, 50});
    EXPECT_FALSE(graph->IsOversized(TxGraph::Level::MAIN));
    // One transaction of size 101 breaks the limit of 100 by itself, with no dependency involved.
    graph->InsertTx(big, {10, 101});
    EXPECT_TRUE(graph->IsOversized(TxGraph::Level::MAIN));
    graph->EraseTx(big);
    EXPECT_FALSE(graph->IsOversized(TxGraph::Level::MAIN));
    // Erasing twice changes nothing more.
    graph->EraseTx(big);
    EXPECT_EQ(graph->TxCount(TxGraph::Level::MAIN), 1u);
    EXPECT_TRUE(graph->ContainsTx(small, TxGraph::Level::MAIN));
    EXPECT_FALSE(graph->ContainsTx(big, TxGraph::Level::MAIN));
    graph->CheckConsistency();
}

TEST(TxGraphTests, ClusterCountLimitExactlyReached)
{
    // Two dependencies joining three singletons into exactly the limit.
    auto graph = MakeTxGraph(3, 1000, 75000, ByIdRef);
    SimTxRef a(0), b(1), c(2), d(3);
    graph->InsertTx(a, {1, 10});
    graph->InsertTx(b, {2, 10});
    graph->InsertTx(c, {3, 10});
    graph->DeclareDependency(a, b);
    graph->DeclareDependency(b, c);
    // The limit is inclusive: a, b and c make a cluster of exactly 3. The parent is the first
    // argument of DeclareDependency, so d below becomes the fourth link of the chain.
    EXPECT_FALSE(graph->IsOversized(TxGraph::Level::MAIN));
    EXPECT_EQ(graph->ClusterTxs(a, TxGraph::Level::MAIN).size(), 3u);
    graph->InsertTx(d, {4, 10});
    graph->DeclareDependency(c, d);
    EXPECT_TRUE(graph->IsOversized(TxGraph::Level::MAIN));
    // Trimming removes the worst tail: d (it depends on everything).
    const auto removed = graph->TrimToLimits();
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(Id(removed[0]), 3);
    EXPECT_FALSE(graph->IsOversized(TxGraph::Level::MAIN));
    EXPECT_EQ(graph->TxCount(TxGraph::Level::MAIN), 3u);
    graph->CheckConsistency();
}

TEST(TxGraphTests, StagingIsolation)
{
    auto graph = MakeTxGraph(64, 100000, 75000, ByIdRef);
    SimTxRef a(0), b(1);
    graph->InsertTx(a, {100, 10});
    graph->BeginStaging();
    graph->EraseTx(a);
    // TOPMOST means staging while it is open and main otherwise, so the same query on a changes
    // its answer after DiscardStaging.
    EXPECT_FALSE(graph->ContainsTx(a, TxGraph::Level::TOPMOST));
    EXPECT_TRUE(graph->ContainsTx(a, TxGraph::Level::MAIN));
    EXPECT_EQ(graph->TxCount(TxGraph::Level::MAIN), 1u);
    EXPECT_EQ(graph->TxCount(TxGraph::Level::TOPMOST), 0u);
    graph->InsertTx(b, {5, 10});
    EXPECT_FALSE(graph->ContainsTx(b, TxGraph::Level::MAIN));
    graph->CheckConsistency();
    graph->DiscardStaging();
    EXPECT_TRUE(graph->ContainsTx(a, TxGraph::Level::TOPMOST));
    // The staged addition is gone but its handle is still linked.
    EXPECT_FALSE(graph->ContainsTx(b, TxGraph::Level::TOPMOST));
    EXPECT_FALSE(graph->ContainsTx(b, TxGraph::Level::MAIN));
    // A handle that is in no level yields the empty feerate instead of failing.
    EXPECT_EQ(graph->TxFeerate(b), FeePerWeight());
    graph->CheckConsistency();
}

TEST(TxGraphTests, DependencyOnErasedTransactionIsDropped)
{
    auto graph = MakeTxGraph(64, 100000, 75000, ByIdRef);
    SimTxRef a(0), b(1);
    graph->InsertTx(a, {1, 10});
    graph->InsertTx(b, {100, 10});
    graph->DeclareDependency(a, b);
    graph->EraseTx(a);
    // The ancestors of a transaction include itself, so 1 means that b stands alone. Had a stayed,
    // the pair would have merged into one chunk of 101/20 instead of 100/10.
    EXPECT_EQ(graph->AncestorsOf(b, TxGraph::Level::MAIN).size(), 1u);
    EXPECT_EQ(graph->MainChunkFeerate(b), FeePerWeight(100, 10));
    graph->CheckConsistency();
}

TEST(TxGraphTests, HandlesOutliveGraphAndMove)
{
    SimTxRef a(0);
    auto graph = MakeTxGraph(64, 100000, 75000, ByIdRef);
    EXPECT_EQ(graph->MainMemoryUsage(), 0u);
    graph->InsertTx(a, {1, 10});
    // Moving a handle carries its link along: the graph now answers with the address of moved, and
    // a counts as belonging to no transaction.
    SimTxRef moved(std::move(a));
    EXPECT_FALSE(graph->ContainsTx(a, TxGraph::Level::MAIN));
    EXPECT_TRUE(graph->ContainsTx(moved, TxGraph::Level::MAIN));
    EXPECT_EQ(graph->ClusterTxs(moved, TxGraph::Level::MAIN), std::vector<TxGraph::Ref*>{&moved});
    // Matched exactly, from 0 for the empty graph to 216 for one transaction, so a change in what
    // the graph counts shows up here.
    EXPECT_EQ(graph->MainMemoryUsage(), 72u + 80u + 64u);
    graph->CheckConsistency();
    // Locals are destroyed in reverse order, so moved would otherwise go before the graph. The
    // explicit reset makes the graph go first, which is the case under test.
    graph.reset();
    // moved is now empty; destroying it touches nothing.
}

TEST(TxGraphTests, ReleasedHandleDropsClusterChunks)
{
    auto graph = MakeTxGraph(64, 100000, 75000, ByIdRef);
    std::vector<std::unique_ptr<SimTxRef>> txs;
    for (int i = 0; i < 5; ++i) {
        txs.push_back(std::make_unique<SimTxRef>(i));
        // Fees rise along the chain (1, 11, 21, 31, 41 at equal size), so each child pays for its
        // parents and the whole chain forms one chunk.
        graph->InsertTx(*txs.back(), {10 * i + 1, 10});
        if (i > 0) graph->DeclareDependency(*txs[i - 1], *txs[i]);
    }
    SimTxRef lone(9);
    graph->InsertTx(lone, {1, 1});
    // Making a builder gets the chunks of main ready before a handle is released. The temporary
    // builder is destroyed at the end of this statement, before the graph changes.
    EXPECT_EQ(graph->MakeBlockBuilder() != nullptr, true);
    // Destroying a handle removes its transaction from the graph, with no call to EraseTx.
    txs[2].reset();
    // Only the untouched cluster keeps its chunk until the removal applies.
    graph->CheckConsistency();
    auto builder = graph->MakeBlockBuilder();
    int seen = 0;
    while (auto chunk = builder->GetCurrentChunk()) {
        seen += chunk->first.size();
        builder->Include();
    }
    // Four transactions left of the chain plus the lone one.
    EXPECT_EQ(seen, 5);
    builder.reset();
    graph->CheckConsistency();
}

TEST(TxGraphTests, BlockBuilderSkipExcludesRestOfCluster)
{
    auto graph = MakeTxGraph(64, 100000, 75000, ByIdRef);
    SimTxRef a(0), b(1), c(2);
    // a (high) then b (low) in one cluster; c alone in between.
    graph->InsertTx(a, {100, 10});
    graph->InsertTx(b, {1, 10});
    graph->InsertTx(c, {50, 10});
    graph->DeclareDependency(a, b);
    auto builder = graph->MakeBlockBuilder();
    auto chunk = builder->GetCurrentChunk();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(Id(chunk->first[0]), 0);
    // Skipping a drops the later chunks of its cluster too, since they may depend on it. Other
    // clusters are unaffected, so c at 50/10 comes next.
    builder->Skip();
    chunk = builder->GetCurrentChunk();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(Id(chunk->first[0]), 2);
    builder->Include();
    // b depends on the skipped a: excluded.
    EXPECT_FALSE(builder->GetCurrentChunk().has_value());
}

namespace {
// Takes each chunk in turn until none is left, which gives the full mining order of main. Include
// is what moves the builder on; without it the loop would see the same chunk forever. The builder
// dies on return, so the graph can be changed again.
std::vector<int> MiningIds(TxGraph& graph)
{
    std::vector<int> ret;
    auto builder = graph.MakeBlockBuilder();
    while (auto chunk = builder->GetCurrentChunk()) {
        for (auto* r : chunk->first) ret.push_back(Id(r));
        builder->Include();
    }
    return ret;
}
} // namespace

TEST(TxGraphTests, EqualFeerateChunksInterleaveByPrefixSize)
{
    // One cluster with two chunks of feerate 2 (10/5 then 20/10: prefix
    // sizes 5 and 15) and two singletons of feerate 2 with sizes 4 and 6.
    for (int order = 0; order < 2; ++order) {
        auto graph = MakeTxGraph(64, 100000, 75000, ByIdRef);
        SimTxRef a(0), b(1), c(2), d(3);
        if (order == 0) {
            graph->InsertTx(a, {10, 5});
            graph->InsertTx(b, {20, 10});
            graph->InsertTx(c, {8, 4});
            graph->InsertTx(d, {12, 6});
        } else {
            graph->InsertTx(d, {12, 6});
            graph->InsertTx(c, {8, 4});
            graph->InsertTx(b, {20, 10});
            graph->InsertTx(a, {10, 5});
        }
        graph->DeclareDependency(a, b);
        // All four chunks have feerate 2, so the size of the cluster up to and including the chunk
        // decides: c 4, a 5, d 6, b 15. Insertion order must not matter, hence the two rounds.
        EXPECT_EQ(MiningIds(*graph), (std::vector<int>{2, 0, 3, 1})) << order;
        // A negative result means that the first argument is mined earlier.
        EXPECT_TRUE(graph->CompareInMainOrder(c, a) < 0);
        EXPECT_TRUE(graph->CompareInMainOrder(b, d) > 0);
        graph->CheckConsistency();
    }
}

TEST(TxGraphTests, FallbackOrderBreaksTies)
{
    // Equal feerate and size: the smaller id goes first, whatever the
    // insertion order.
    auto graph = MakeTxGraph(64, 100000, 75000, ByIdRef);
    SimTxRef hi(5), lo(3);
    graph->InsertTx(hi, {7, 7});
    graph->InsertTx(lo, {7, 7});
    EXPECT_EQ(MiningIds(*graph), (std::vector<int>{3, 5}));
    // The worst chunk is the last one in the mining order, so the tie that puts id 3 first makes
    // id 5 the one to evict.
    const auto [worst, rate] = graph->WorstMainChunk();
    ASSERT_EQ(worst.size(), 1u);
    EXPECT_EQ(Id(worst[0]), 5);
    EXPECT_EQ(rate, FeePerWeight(7, 7));
}

TEST(TxGraphTests, ImproveWithinBudgets)
{
    auto graph = MakeTxGraph(64, 100000, 75000, ByIdRef);
    SimTxRef a(0), b(1), c(2);
    graph->InsertTx(a, {1, 10});
    // Singletons are optimal already.
    EXPECT_TRUE(graph->ImproveWithin(0));
    graph->InsertTx(b, {30, 10});
    graph->InsertTx(c, {20, 10});
    graph->DeclareDependency(a, b);
    graph->DeclareDependency(a, c);
    // A cluster waiting for linearization: a zero budget does nothing.
    EXPECT_FALSE(graph->ImproveWithin(0));
    // True means that nothing is left to improve. The next call succeeds with a zero budget
    // because the work is already done.
    EXPECT_TRUE(graph->ImproveWithin(1000000));
    EXPECT_TRUE(graph->ImproveWithin(0));
    // Worst chunk of the one cluster, children before their parents.
    EXPECT_EQ(MiningIds(*graph), (std::vector<int>{0, 1, 2}));
    const auto [worst, rate] = graph->WorstMainChunk();
    // a and b together have 31/20 = 1.55, less than the 2 of c, so c joins them as well: 51/30.
    EXPECT_EQ(rate, FeePerWeight(51, 30));
    ASSERT_EQ(worst.size(), 3u);
    EXPECT_EQ(Id(worst.back()), 0);
    graph->CheckConsistency();
}

TEST(TxGraphTests, ReplacementDiagramsCoverOnlyChangedClusters)
{
    auto graph = MakeTxGraph(64, 100000, 75000, ByIdRef);
    SimTxRef keep(0), old_parent(1), old_child(2), repl(3);
    graph->InsertTx(keep, {50, 10});
    graph->InsertTx(old_parent, {10, 10});
    graph->InsertTx(old_child, {30, 10});
    graph->DeclareDependency(old_parent, old_child);
    graph->BeginStaging();
    graph->EraseTx(old_child);
    graph->InsertTx(repl, {40, 10});
    graph->DeclareDependency(old_parent, repl);
    const auto [main_dia, staged_dia] = graph->ReplacementDiagrams();
    // Main has 10 + 30 over size 20 and staging 10 + 40 over size 20. The cluster of keep is the
    // same in both levels and appears in neither diagram.
    EXPECT_EQ(main_dia, (std::vector<FeeSizePair>{{40, 20}}));
    EXPECT_EQ(staged_dia, (std::vector<FeeSizePair>{{50, 20}}));
    EXPECT_EQ(CompareFeeDiagrams(staged_dia, main_dia), std::partial_ordering::greater);
    // Main is untouched until the staging level is applied.
    EXPECT_EQ(MiningIds(*graph), (std::vector<int>{0, 1, 2}));
    graph->CheckConsistency();
    graph->ApplyStaging();
    EXPECT_EQ(MiningIds(*graph), (std::vector<int>{0, 1, 3}));
    EXPECT_FALSE(graph->ContainsTx(old_child, TxGraph::Level::MAIN));
    graph->CheckConsistency();
}

TEST(TxGraphTests, RemovalKeepsAncestryAndSplits)
{
    auto graph = MakeTxGraph(64, 100000, 75000, ByIdRef);
    SimTxRef a(0), b(1), c(2), d(3), e(4), f(5);
    for (auto* r : {&a, &b, &c, &d, &e, &f}) graph->InsertTx(*r, {10, 10});
    // Chain a -> b -> c; d with children e and f.
    graph->DeclareDependency(a, b);
    graph->DeclareDependency(b, c);
    graph->DeclareDependency(d, e);
    graph->DeclareDependency(d, f);
    EXPECT_EQ(graph->CountClustersOf({&a, &d}, TxGraph::Level::MAIN), 2u);
    // Removing the middle of the chain keeps a among c's ancestors.
    graph->EraseTx(b);
    // Ancestry outlives the link that carried it: with b gone, c still needs a, so the two stay in
    // one cluster.
    EXPECT_EQ(graph->AncestorsOf(c, TxGraph::Level::MAIN), (std::vector<TxGraph::Ref*>{&a, &c}));
    EXPECT_EQ(graph->CountClustersOf({&a, &c}, TxGraph::Level::MAIN), 1u);
    // Removing the common parent leaves two singletons.
    graph->EraseTx(d);
    // e and f were joined through d alone and do not depend on each other, so the cluster falls
    // apart.
    EXPECT_EQ(graph->CountClustersOf({&e, &f}, TxGraph::Level::MAIN), 2u);
    EXPECT_EQ(graph->ClusterTxs(e, TxGraph::Level::MAIN), std::vector<TxGraph::Ref*>{&e});
    graph->CheckConsistency();
}

TEST(TxGraphTests, FeeChangesRequeueOnlyWhenTheFeeChanges)
{
    auto graph = MakeTxGraph(64, 100000, 75000, ByIdRef);
    SimTxRef a(0), b(1);
    graph->InsertTx(a, {10, 10});
    graph->InsertTx(b, {20, 10});
    graph->DeclareDependency(a, b);
    EXPECT_TRUE(graph->ImproveWithin(1000000));
    // Setting the fee it already has must not throw away the finished linearization.
    graph->ChangeTxFee(a, 10);
    EXPECT_TRUE(graph->ImproveWithin(0));
    graph->ChangeTxFee(a, 50);
    EXPECT_FALSE(graph->ImproveWithin(0));
    // At 50/10 the parent beats its child, so the former chunk of 30/20 splits into 50/10 and
    // 20/10.
    EXPECT_EQ(graph->MainChunkFeerate(b), FeePerWeight(20, 10));
    EXPECT_EQ(graph->MainChunkFeerate(a), FeePerWeight(50, 10));
    EXPECT_EQ(graph->TxFeerate(a), FeePerWeight(50, 10));
    // A fee change reaches every level that holds the transaction.
    graph->BeginStaging();
    graph->EraseTx(b);
    graph->ChangeTxFee(a, 7);
    EXPECT_EQ(graph->TxFeerate(a), FeePerWeight(7, 10));
    graph->DiscardStaging();
    // Staging was discarded, but the new fee also reached main, where b still exists: 7 + 20 over
    // size 20.
    EXPECT_EQ(graph->MainChunkFeerate(a), FeePerWeight(27, 20));
    graph->CheckConsistency();
}

TEST(TxGraphTests, BuilderSkipsAndEmptyMain)
{
    auto graph = MakeTxGraph(64, 100000, 75000, ByIdRef);
    {
        auto builder = graph->MakeBlockBuilder();
        EXPECT_FALSE(builder->GetCurrentChunk().has_value());
        // With no chunk to act on, Skip and Include must do nothing.
        builder->Skip();
        builder->Include();
    }
    // Chain a -> b -> c of falling feerates (three chunks) and d, lowest.
    SimTxRef a(0), b(1), c(2), d(3);
    graph->InsertTx(a, {90, 10});
    graph->InsertTx(b, {60, 10});
    graph->InsertTx(c, {30, 10});
    graph->InsertTx(d, {10, 10});
    graph->DeclareDependency(a, b);
    graph->DeclareDependency(b, c);
    // The builder is gone, so main may be improved again.
    EXPECT_FALSE(graph->ImproveWithin(0));
    {
        auto builder = graph->MakeBlockBuilder();
        ASSERT_EQ(Id(builder->GetCurrentChunk()->first[0]), 0);
        builder->Skip();
        ASSERT_TRUE(builder->GetCurrentChunk());
        // Skipping the first chunk of the chain takes b and c out too, so d follows although its
        // feerate is the lowest.
        EXPECT_EQ(Id(builder->GetCurrentChunk()->first[0]), 3);
        builder->Include();
        EXPECT_FALSE(builder->GetCurrentChunk().has_value());
    }
    {
        auto builder = graph->MakeBlockBuilder();
        // Chunks already included stay valid when a later one is skipped: with a and b taken,
        // skipping c leaves d.
        builder->Include();
        builder->Include();
        EXPECT_EQ(Id(builder->GetCurrentChunk()->first[0]), 2);
        builder->Skip();
        ASSERT_TRUE(builder->GetCurrentChunk());
        EXPECT_EQ(Id(builder->GetCurrentChunk()->first[0]), 3);
    }
}

TEST(TxGraphTests, WorstChunkListsChildrenFirst)
{
    auto graph = MakeTxGraph(64, 100000, 75000, ByIdRef);
    SimTxRef parent(0), child(1);
    graph->InsertTx(parent, {1, 10});
    graph->InsertTx(child, {50, 10});
    graph->DeclareDependency(parent, child);
    const auto [worst, rate] = graph->WorstMainChunk();
    // With children listed first, a caller can evict from the front without leaving a transaction
    // whose parent is gone.
    EXPECT_EQ(worst, (std::vector<TxGraph::Ref*>{&child, &parent}));
    EXPECT_EQ(rate, FeePerWeight(51, 20));
}

TEST(TxGraphTests, TrimRemovesOversizedTransactionWithDescendants)
{
    auto graph = MakeTxGraph(64, 100, 75000, ByIdRef);
    SimTxRef big(0), child(1), fine(2), fine_child(3);
    graph->InsertTx(big, {1000, 150});
    graph->InsertTx(child, {10, 10});
    graph->InsertTx(fine, {10, 40});
    graph->InsertTx(fine_child, {10, 40});
    graph->DeclareDependency(big, child);
    graph->DeclareDependency(fine, fine_child);
    EXPECT_TRUE(graph->IsOversized(TxGraph::Level::MAIN));
    auto removed = graph->TrimToLimits();
    std::vector<int> ids;
    for (auto* r : removed) ids.push_back(Id(r));
    // Sorted because the test fixes which transactions go, not the order they are reported in. The
    // child fits by itself but cannot stay without big; the other pair has size 80 of 100.
    std::sort(ids.begin(), ids.end());
    // The group that fits loses nothing.
    EXPECT_EQ(ids, (std::vector<int>{0, 1}));
    EXPECT_FALSE(graph->IsOversized(TxGraph::Level::MAIN));
    EXPECT_EQ(graph->TxCount(TxGraph::Level::MAIN), 2u);
    EXPECT_TRUE(graph->TrimToLimits().empty());
    graph->CheckConsistency();
}

TEST(TxGraphTests, ReplacementDiagramsOfPureAdditions)
{
    auto graph = MakeTxGraph(64, 100000, 75000, ByIdRef);
    SimTxRef old_tx(0), n1(1), n2(2);
    graph->InsertTx(old_tx, {5, 5});
    graph->BeginStaging();
    graph->InsertTx(n1, {10, 10});
    graph->InsertTx(n2, {30, 10});
    const auto [main_dia, staged_dia] = graph->ReplacementDiagrams();
    EXPECT_TRUE(main_dia.empty());
    // The additions are separate clusters, listed by falling feerate rather than in insertion
    // order. No existing cluster changes, so the main side is empty.
    EXPECT_EQ(staged_dia, (std::vector<FeeSizePair>{{30, 10}, {10, 10}}));
    graph->DiscardStaging();
    graph->CheckConsistency();
}
