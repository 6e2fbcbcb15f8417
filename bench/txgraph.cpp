// Cluster linearization and the transaction graph: linearizing clusters of
// 8, 32 and 64 transactions (time and work units), inserting 100000
// transactions in chains and trees up to the cluster limit and taking a
// block's worth of mining order, and producing the mining order of a full
// 4 MWU block from a pool of 300000 transactions (about 300 MB of pool at
// ~1000 weight units each). The ref_ row does the least any miner must:
// sort the same entries by their own fee rate and take a block's worth.
#include <cluster_linearize.h>
#include <random.h>
#include <txgraph.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using namespace cluster_linearize;

constexpr uint64_t BLOCK_WEIGHT = 4000000;

DependencyGraph RandomCluster(unsigned n, uint64_t seed)
{
    XoroshiroRandomContext rng(seed);
    DependencyGraph g;
    for (unsigned i = 0; i < n; ++i) g.PlaceTx({int64_t(rng.RandRange(100000)), int32_t(400 + rng.RandRange(4000))});
    for (unsigned c = 1; c < n; ++c) {
        SetType parents;
        // About two parents each, mostly recent ones.
        for (int k = 0; k < 2; ++k) {
            const unsigned back = 1 + rng.RandRange(std::min(c, 8u));
            parents.Set(c - back);
        }
        g.AddParentSet(parents, c);
    }
    return g;
}

void TxGraphLinearize(benchmark::State& state)
{
    const auto g = RandomCluster(state.range(0), 18);
    const auto by_pos = [](TxPosition a, TxPosition b) { return int(a) - int(b); };
    uint64_t work = 0, seed = 0;
    bool optimal = true;
    for (auto _ : state) {
        const auto r = ComputeLinearization(g, uint64_t(1) << 40, ++seed, by_pos, {}, false);
        work += r.cost;
        optimal = optimal && r.optimal;
        benchmark::DoNotOptimize(r.linearization.data());
    }
    state.counters["work_units"] = benchmark::Counter(double(work) / double(state.iterations()));
    state.counters["optimal"] = optimal;
}
BENCHMARK(TxGraphLinearize)->Arg(8)->Arg(32)->Arg(64);

struct BenchTx : public TxGraph::Ref {
    uint64_t id;
    explicit BenchTx(uint64_t i) : id{i} {}
};

std::strong_ordering ById(const TxGraph::Ref& a, const TxGraph::Ref& b)
{
    return static_cast<const BenchTx&>(a).id <=> static_cast<const BenchTx&>(b).id;
}

struct PoolTx {
    FeePerWeight feerate;
    // Parents by index into the pool (earlier transactions only).
    std::vector<uint32_t> parents;
};

// Clusters of 1 to 64 transactions, chains or trees, within the pool's
// cluster size limit of 404000 weight units.
std::vector<PoolTx> MakePool(size_t count, uint64_t seed)
{
    XoroshiroRandomContext rng(seed);
    std::vector<PoolTx> pool;
    pool.reserve(count);
    while (pool.size() < count) {
        const size_t n = std::min<size_t>(1 + rng.RandRange(64), count - pool.size());
        const bool chain = rng.RandBool();
        const size_t base = pool.size();
        for (size_t i = 0; i < n; ++i) {
            PoolTx tx;
            const int32_t weight = 400 + int32_t(rng.RandRange(1600));
            tx.feerate = FeePerWeight(int64_t(weight) * int64_t(1 + rng.RandRange(200)) / 4, weight);
            if (i > 0) tx.parents.push_back(uint32_t(chain ? base + i - 1 : base + rng.RandRange(i)));
            pool.push_back(std::move(tx));
        }
    }
    return pool;
}

std::unique_ptr<TxGraph> NewGraph() { return MakeTxGraph(64, 404000, 75000, ById); }

void Fill(TxGraph& graph, const std::vector<PoolTx>& pool, std::vector<std::unique_ptr<BenchTx>>& refs)
{
    refs.clear();
    refs.reserve(pool.size());
    for (size_t i = 0; i < pool.size(); ++i) {
        refs.push_back(std::make_unique<BenchTx>(i * 0x9e3779b97f4a7c15ULL));
        graph.InsertTx(*refs.back(), pool[i].feerate);
        for (const uint32_t p : pool[i].parents) graph.DeclareDependency(*refs[p], *refs.back());
    }
}

uint64_t TakeBlock(TxGraph& graph)
{
    uint64_t used = 0, txs = 0;
    auto builder = graph.MakeBlockBuilder();
    while (auto chunk = builder->GetCurrentChunk()) {
        if (used + uint64_t(chunk->second.size) <= BLOCK_WEIGHT) {
            used += chunk->second.size;
            txs += chunk->first.size();
            builder->Include();
        } else {
            builder->Skip();
        }
        if (BLOCK_WEIGHT - used < 400) break;
    }
    return txs;
}

void TxGraphInsertAndMine100k(benchmark::State& state)
{
    const auto pool = MakePool(100000, 7);
    std::vector<std::unique_ptr<BenchTx>> refs;
    for (auto _ : state) {
        auto graph = NewGraph();
        Fill(*graph, pool, refs);
        benchmark::DoNotOptimize(TakeBlock(*graph));
        state.PauseTiming();
        refs.clear();
        graph.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(pool.size()));
}
BENCHMARK(TxGraphInsertAndMine100k)->Unit(benchmark::kMillisecond);

constexpr size_t POOL_TXS = 300000;

void TxGraphMiningOrder4MWU(benchmark::State& state)
{
    const auto pool = MakePool(POOL_TXS, 11);
    std::vector<std::unique_ptr<BenchTx>> refs;
    auto graph = NewGraph();
    Fill(*graph, pool, refs);
    graph->ImproveWithin(uint64_t(1) << 40);
    for (auto _ : state) benchmark::DoNotOptimize(TakeBlock(*graph));
}
BENCHMARK(TxGraphMiningOrder4MWU)->Unit(benchmark::kMillisecond);

void ref_TxGraphMiningOrder4MWU(benchmark::State& state)
{
    const auto pool = MakePool(POOL_TXS, 11);
    std::vector<FeePerWeight> rates;
    for (const auto& tx : pool) rates.push_back(tx.feerate);
    std::vector<FeePerWeight> work;
    for (auto _ : state) {
        work = rates;
        std::sort(work.begin(), work.end(), [](const FeePerWeight& a, const FeePerWeight& b) { return a >> b; });
        uint64_t used = 0, txs = 0;
        for (const auto& f : work) {
            if (used + uint64_t(f.size) > BLOCK_WEIGHT) break;
            used += f.size;
            ++txs;
        }
        benchmark::DoNotOptimize(txs);
    }
}
BENCHMARK(ref_TxGraphMiningOrder4MWU)->Unit(benchmark::kMillisecond);

} // namespace
