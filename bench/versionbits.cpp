// Deployment states over a long synthetic chain: 100800 blocks (50 periods
// of 2016) in which a deployment starts, locks in and activates near the end.
// The cold rows compute every period from scratch (one signal count per
// STARTED period); the warm rows are what a node pays per new block.
// No reference implementation exists to compare with.
#include <chain.h>
#include <consensus/params.h>
#include <kernel/chainparams.h>
#include <versionbits.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

constexpr int PERIOD = 2016;
constexpr int PERIODS = 50;

struct Chain {
    std::vector<std::unique_ptr<CBlockIndex>> blocks;
    Consensus::Params params;

    Chain()
    {
        // Started from period 2, locked in by the signalling of period 47.
        params.deployments[Consensus::TESTDUMMY] = {.bit = 28, .nStartTime = 1000, .nTimeout = Consensus::BIP9Deployment::TIMEOUT_NEVER,
                                                    .min_activation_height = 0, .period = PERIOD, .threshold = 1815};
        for (int h = 0; h < PERIOD * PERIODS; ++h) {
            auto b = std::make_unique<CBlockIndex>();
            b->pprev = blocks.empty() ? nullptr : blocks.back().get();
            b->nHeight = h;
            b->nTime = h < PERIOD ? 1 : 1000 + h;
            const bool signal = h / PERIOD == PERIODS - 3 || (h % 3 == 0);
            b->nVersion = VERSIONBITS_TOP_BITS | (signal ? 1 << 28 : 0);
            b->BuildSkip();
            blocks.push_back(std::move(b));
        }
    }
    const CBlockIndex* Tip() const { return blocks.back().get(); }
};

const Chain& TheChain()
{
    static const Chain chain;
    return chain;
}

void VersionBitsColdState(benchmark::State& state)
{
    const Chain& chain = TheChain();
    const VersionBitsConditionChecker checker(chain.params.deployments[Consensus::TESTDUMMY]);
    for (auto _ : state) {
        ThresholdConditionCache cache;
        benchmark::DoNotOptimize(checker.GetStateFor(chain.Tip(), cache));
    }
    state.SetItemsProcessed(state.iterations() * PERIOD * PERIODS);
}
BENCHMARK(VersionBitsColdState);

void VersionBitsWarmBlockVersion(benchmark::State& state)
{
    const Chain& chain = TheChain();
    VersionBitsCache cache;
    cache.ComputeBlockVersion(chain.Tip(), chain.params);
    for (auto _ : state) benchmark::DoNotOptimize(cache.ComputeBlockVersion(chain.Tip(), chain.params));
}
BENCHMARK(VersionBitsWarmBlockVersion);

void VersionBitsColdUnknownActivations(benchmark::State& state)
{
    const Chain& chain = TheChain();
    const auto main = CChainParams::Main();
    for (auto _ : state) {
        VersionBitsCache cache;
        benchmark::DoNotOptimize(cache.CheckUnknownActivations(chain.Tip(), *main));
    }
}
BENCHMARK(VersionBitsColdUnknownActivations);

void VersionBitsWarmUnknownActivations(benchmark::State& state)
{
    const Chain& chain = TheChain();
    const auto main = CChainParams::Main();
    VersionBitsCache cache;
    cache.CheckUnknownActivations(chain.Tip(), *main);
    for (auto _ : state) benchmark::DoNotOptimize(cache.CheckUnknownActivations(chain.Tip(), *main));
}
BENCHMARK(VersionBitsWarmUnknownActivations);

} // namespace
