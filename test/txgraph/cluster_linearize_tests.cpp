#include <cluster_linearize.h>

#include <random.h>
#include <util/feefrac.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <limits>
#include <vector>

using namespace cluster_linearize;

namespace {
// Position order as the fallback: lower position first.
const auto kByPosition = [](TxPosition a, TxPosition b) { return a < b ? -1 : a > b ? 1 : 0; };

bool IsTopological(const DependencyGraph& g, const std::vector<TxPosition>& lin)
{
    SetType done;
    if (lin.size() != g.TxCount()) return false;
    for (auto p : lin) {
        if (!g.Positions()[p] || done[p]) return false;
        if (!done.IsSupersetOf(g.Ancestors(p) - SetType::Singleton(p))) return false;
        done.Set(p);
    }
    return true;
}

DependencyGraph RandomGraph(XoroshiroRandomContext& rng, unsigned n, unsigned edge_per_256)
{
    DependencyGraph g;
    for (unsigned i = 0; i < n; ++i) {
        // Small ranges give many feerate ties; a few negative fees.
        const int64_t fee = int64_t(rng.RandRange(12)) - 2;
        const int32_t size = 1 + int32_t(rng.RandRange(5));
        g.PlaceTx({fee, size});
    }
    for (unsigned c = 1; c < n; ++c) {
        SetType parents;
        for (unsigned p = 0; p < c; ++p) {
            if (rng.RandRange(256) < edge_per_256) parents.Set(p);
        }
        g.AddParentSet(parents, c);
    }
    return g;
}

// The best chunk diagram over every topological order.
std::vector<FeeSizePair> BruteForceOptimum(const DependencyGraph& g)
{
    std::vector<TxPosition> order;
    for (auto p : g.Positions()) order.push_back(p);
    std::vector<FeeSizePair> best;
    bool have = false;
    // Permutations in lexicographic order from the sorted start.
    do {
        if (!IsTopological(g, order)) continue;
        auto dia = ChunkFeerates(g, order);
        if (!have || CompareFeeDiagrams(dia, best) > 0) {
            best = std::move(dia);
            have = true;
        }
    } while (std::next_permutation(order.begin(), order.end()));
    return best;
}

std::vector<TxPosition> Identity(const DependencyGraph& g)
{
    std::vector<TxPosition> ret;
    for (auto p : g.Positions()) ret.push_back(p);
    return ret;
}
} // namespace

TEST(DependencyGraphTests, PlaceRemoveAndParents)
{
    DependencyGraph g;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(g.PlaceTx({i, 1}), TxPosition(i));
    g.RemoveSet(SetType::Singleton(2));
    EXPECT_EQ(g.PositionRange(), 4u);
    EXPECT_EQ(g.PlaceTx({9, 9}), 2u);
    EXPECT_EQ(g.PositionFeerate(2), FeeSizePair(9, 9));
    EXPECT_EQ(g.PlaceTx({1, 1}), 4u);

    // Chain 0 -> 1 -> 3, plus 0 -> 3 (implied).
    g.AddParentSet(SetType::Singleton(0), 1);
    g.AddParentSet(SetType::Singleton(1) | SetType::Singleton(0), 3);
    EXPECT_EQ(g.Ancestors(3), SetType::FromWord(0b1011));
    EXPECT_EQ(g.Descendants(0), SetType::FromWord(0b1011));
    EXPECT_EQ(g.DirectParents(3), SetType::Singleton(1));
    // An existing ancestor, or the child itself, changes nothing.
    const auto before = g.Ancestors(3);
    g.AddParentSet(SetType::Singleton(0) | SetType::Singleton(3), 3);
    EXPECT_EQ(g.Ancestors(3), before);
    EXPECT_TRUE(g.IsAcyclic());
    EXPECT_EQ(g.ComponentOf(g.Positions()), SetType::FromWord(0b1011));
    EXPECT_FALSE(g.IsConnected(g.Positions()));

    // Removing the highest positions trims the slots; removing all empties.
    g.RemoveSet(SetType::Singleton(4) | SetType::Singleton(3));
    EXPECT_EQ(g.PositionRange(), 3u);
    EXPECT_EQ(g.Descendants(0), SetType::FromWord(0b011));
    g.RemoveSet(g.Positions());
    EXPECT_EQ(g.PositionRange(), 0u);
    EXPECT_EQ(g.TxCount(), 0u);
}

TEST(ChunkingTests, ChunksAndPostProcessing)
{
    DependencyGraph g;
    g.PlaceTx({1, 1});
    g.PlaceTx({1, 1});
    // Equal feerates stay two chunks.
    std::vector<TxPosition> lin{0, 1};
    EXPECT_EQ(ChunkSets(g, lin).size(), 2u);
    EXPECT_TRUE(ChunkSets(g, {}).empty());
    std::vector<TxPosition> empty;
    PostProcessLinearization(g, empty);
    EXPECT_TRUE(empty.empty());

    // A fee at the 64-bit minimum (saturated prioritisation) still sorts
    // last; its negation in the backward pass must not overflow.
    DependencyGraph low;
    low.PlaceTx({std::numeric_limits<int64_t>::min(), 1});
    low.PlaceTx({5, 1});
    std::vector<TxPosition> low_lin{0, 1};
    PostProcessLinearization(low, low_lin);
    EXPECT_EQ(low_lin, (std::vector<TxPosition>{1, 0}));

    // Independent [A, B] with B better: post-processing puts B first.
    DependencyGraph h;
    h.PlaceTx({1, 1});
    h.PlaceTx({5, 1});
    std::vector<TxPosition> ab{0, 1};
    PostProcessLinearization(h, ab);
    EXPECT_EQ(ab, (std::vector<TxPosition>{1, 0}));
    // B a child of A: the order stays, one chunk of both.
    h.AddParentSet(SetType::Singleton(0), 1);
    ab = {0, 1};
    PostProcessLinearization(h, ab);
    EXPECT_EQ(ab, (std::vector<TxPosition>{0, 1}));
    const auto chunks = ChunkSets(h, ab);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].feerate, FeeSizePair(6, 2));
    EXPECT_EQ(ChunkFeerates(h, ab), std::vector<FeeSizePair>{FeeSizePair(6, 2)});
}

TEST(LinearizerTests, OneTransactionWorkCount)
{
    DependencyGraph g;
    g.PlaceTx({5, 3});
    const std::vector<TxPosition> old{0};
    const auto full = ComputeLinearization(g, 1000, 1, kByPosition, old, false);
    EXPECT_EQ(full.cost, 162u);
    EXPECT_TRUE(full.optimal);
    EXPECT_EQ(full.linearization, old);
    struct Case {
        uint64_t max_cost, cost;
        bool optimal;
    };
    // 87 construction; 13 + 5 + 17 improvement; 18 + 22 refinement; the
    // next refinement call finds the queue empty only if budget remains.
    constexpr Case cases[] = {{0, 87, false}, {87, 87, false}, {88, 122, false}, {100, 122, false},
                              {122, 122, false}, {123, 162, false}, {162, 162, false}, {163, 162, true}};
    for (const auto& c : cases) {
        const auto r = ComputeLinearization(g, c.max_cost, 7, kByPosition, old, false);
        EXPECT_EQ(r.cost, c.cost) << c.max_cost;
        EXPECT_EQ(r.optimal, c.optimal) << c.max_cost;
        EXPECT_EQ(r.linearization, old);
    }
}

TEST(LinearizerTests, SmallShapes)
{
    // Low-fee parent, high-fee child: one chunk, parent first.
    DependencyGraph g;
    g.PlaceTx({1, 10});
    g.PlaceTx({100, 1});
    g.AddParentSet(SetType::Singleton(0), 1);
    auto r = ComputeLinearization(g, 100000, 3, kByPosition, {}, false);
    EXPECT_TRUE(r.optimal);
    EXPECT_EQ(r.linearization, (std::vector<TxPosition>{0, 1}));
    EXPECT_EQ(ChunkSets(g, r.linearization).size(), 1u);

    // Two unrelated equal transactions: the smaller under the fallback first.
    DependencyGraph h;
    h.PlaceTx({4, 2});
    h.PlaceTx({4, 2});
    const auto reversed = [](TxPosition a, TxPosition b) { return a > b ? -1 : a < b ? 1 : 0; };
    for (uint64_t seed = 0; seed < 8; ++seed) {
        EXPECT_EQ(ComputeLinearization(h, 100000, seed, kByPosition, {}, false).linearization, (std::vector<TxPosition>{0, 1}));
        EXPECT_EQ(ComputeLinearization(h, 100000, seed, reversed, {}, false).linearization, (std::vector<TxPosition>{1, 0}));
    }
}

// Random DAGs against the best diagram over all topological orders.
TEST(LinearizerTests, RandomGraphsAgainstBruteForce)
{
    XoroshiroRandomContext rng(0x5eed);
    int optimal_seen = 0;
    for (int iter = 0; iter < 400; ++iter) {
        const unsigned n = rng.RandRange(9);
        const auto g = RandomGraph(rng, n, rng.RandRange(256));
        const auto best = BruteForceOptimum(g);
        // Budgets from none to plenty; old linearizations empty, the
        // identity (topological) or reversed (not topological).
        const uint64_t budgets[] = {0, rng.RandRange(2000), 1000000};
        for (const uint64_t budget : budgets) {
            for (int old_kind = 0; old_kind < 3; ++old_kind) {
                std::vector<TxPosition> old;
                if (old_kind > 0) old = Identity(g);
                if (old_kind == 2) std::reverse(old.begin(), old.end());
                const auto r = ComputeLinearization(g, budget, rng.Rand64(), kByPosition, old, old_kind == 2);
                ASSERT_TRUE(IsTopological(g, r.linearization)) << iter;
                if (budget == 0) {
                    EXPECT_FALSE(r.optimal);
                }
                const auto dia = ChunkFeerates(g, r.linearization);
                if (r.optimal) {
                    ++optimal_seen;
                    ASSERT_EQ(CompareFeeDiagrams(dia, best), std::partial_ordering::equivalent) << iter;
                }
                if (budget == 1000000) {
                    EXPECT_TRUE(r.optimal) << iter;
                }
                // Post-processing keeps it topological, never worsens it,
                // and leaves every chunk connected.
                auto post = r.linearization;
                PostProcessLinearization(g, post);
                ASSERT_TRUE(IsTopological(g, post));
                const auto post_dia = ChunkFeerates(g, post);
                const auto cmp = CompareFeeDiagrams(post_dia, dia);
                EXPECT_TRUE(cmp == std::partial_ordering::greater || cmp == std::partial_ordering::equivalent) << iter;
                for (const auto& chunk : ChunkSets(g, post)) EXPECT_TRUE(g.IsConnected(chunk.transactions)) << iter;
            }
        }
        // Post-processing a topological but poor order also never worsens.
        auto ident = Identity(g);
        const auto ident_dia = ChunkFeerates(g, ident);
        PostProcessLinearization(g, ident);
        ASSERT_TRUE(IsTopological(g, ident));
        const auto cmp = CompareFeeDiagrams(ChunkFeerates(g, ident), ident_dia);
        EXPECT_TRUE(cmp == std::partial_ordering::greater || cmp == std::partial_ordering::equivalent) << iter;
    }
    EXPECT_GT(optimal_seen, 400);
}

// Larger clusters: always topological, optimal with a large budget, and an
// optimal result never loses to a bounded one.
TEST(LinearizerTests, LargeClusters)
{
    XoroshiroRandomContext rng(42);
    for (int iter = 0; iter < 60; ++iter) {
        const unsigned n = 10 + rng.RandRange(55);
        const auto g = RandomGraph(rng, n, 2 + rng.RandRange(40));
        const auto bounded = ComputeLinearization(g, rng.RandRange(20000), rng.Rand64(), kByPosition, {}, false);
        ASSERT_TRUE(IsTopological(g, bounded.linearization));
        const auto full = ComputeLinearization(g, 100000000, rng.Rand64(), kByPosition, bounded.linearization, false);
        ASSERT_TRUE(IsTopological(g, full.linearization));
        EXPECT_TRUE(full.optimal);
        const auto cmp = CompareFeeDiagrams(ChunkFeerates(g, full.linearization), ChunkFeerates(g, bounded.linearization));
        EXPECT_TRUE(cmp == std::partial_ordering::greater || cmp == std::partial_ordering::equivalent) << iter;
        // Any two optimal runs agree on the diagram.
        const auto again = ComputeLinearization(g, 100000000, rng.Rand64(), kByPosition, {}, false);
        EXPECT_EQ(CompareFeeDiagrams(ChunkFeerates(g, again.linearization), ChunkFeerates(g, full.linearization)),
                  std::partial_ordering::equivalent);
    }
}
