// Spendable coins and the selection driver over a wallet of 3000 confirmed
// bech32 outputs to 100 receiving scripts, attached to a chain that knows
// every block and has no mempool. FindSpendableCoins at 10 sat/vB against ref_ a bare walk of the
// owned-output index reading depth, spent state and lock; the driver
// (SelectInputsForTarget) against ref_ the four searches run once on groups
// built in advance.
#include <interfaces/chain.h>
#include <lib/tempdir.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <wallet/coincontrol.h>
#include <wallet/coinselection.h>
#include <wallet/spend.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench_skip.h"
#include "known_blocks_chain.h"
#include "wallet_bench.h"

namespace {

using namespace wallet;

// Compares coin listing and coin selection with smaller loops over the same data. SpendWallet
// fills one wallet, and Wallet() builds it once for the rows, which test its ok flag before use.
// The listing rows take the lock and walk the coins anew in each pass; the selection rows list
// them once before the loop and take their target from that list. Fixed random seeds make the coin
// values the same in every run.
constexpr int COINS{3000};
constexpr int SCRIPTS{100};
// Coins confirm at heights 1 to 200, so their depths run from 1000 - 200 + 1 = 801 to 1000.
constexpr int TIP_HEIGHT{1000};

using benchutil::KnownBlocksChain;

// The wallet is given a plain pointer to chain, so chain is declared before w and outlives it, as
// does the directory.
struct SpendWallet {
    testlib::TempDir dir;
    std::unique_ptr<interfaces::Chain> chain{std::make_unique<KnownBlocksChain>()};
    std::shared_ptr<CWallet> w;
    bool ok{false};

    SpendWallet()
    {
        w = benchutil::SetUpBenchWallet(dir.path(), benchutil::WalletMasterKey(), SCRIPTS, chain.get());
        if (!w) return;
        LOCK(w->m_wallet_mutex);
        auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(w->FindActiveScriptPubKeyMan(OutputType::BECH32, false))};
        if (!spkm) return;
        const WalletDescriptor desc{WITH_LOCK(spkm->m_desc_mutex, return spkm->GetWalletDescriptor())};
        std::vector<CScript> scripts;
        for (int i = 0; i < SCRIPTS; ++i) {
            std::vector<CScript> out;
            FlatSigningProvider keys;
            if (!desc.descriptor->ExpandFromCache(i, desc.cache, out, keys)) return;
            scripts.push_back(out.at(0));
        }
        uint256 tip;
        tip.data()[0] = 0xbb;
        // Depth is counted back from this height, so it is set before the coins are added.
        w->UpdateLastBlockProcessedInMemory(tip, TIP_HEIGHT);
        FastRandomContext draw{true};
        for (int i = 0; i < COINS; ++i) {
            uint256 prev;
            // Two bytes of i make each parent id distinct: 2999 is 0x0bb7, giving b7 and 0b.
            // Distinct parents give distinct transactions, so no coin duplicates or conflicts with
            // another.
            prev.data()[0] = static_cast<unsigned char>(i);
            prev.data()[1] = static_cast<unsigned char>(i >> 8);
            prev.data()[2] = 9;
            CMutableTransaction mtx;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
            // Values run from 1000 to 200999. Spending 68 vbytes at 10 sat/vB costs 680, so even
            // the smallest coin is worth 320 after its fee. Each script gets 30 coins.
            mtx.vout.emplace_back(1000 + static_cast<CAmount>(draw.RandRange(200000)), scripts[i % SCRIPTS]);
            uint256 block;
            // Hash and height both follow i % 200, so equal heights mean equal blocks: coins 5 and
            // 205 share the one at height 6.
            block.data()[0] = static_cast<unsigned char>(i % 200);
            block.data()[1] = 0xcd;
            // At least six confirmations.
            if (!w->AddToWallet(std::make_shared<const CTransaction>(std::move(mtx)),
                                TxStateConfirmed{block, 1 + i % 200, 1})) {
                return;
            }
        }
        // The wallet must have recognised the single output of each transaction as its own.
        ok = w->m_owned_outputs.size() == COINS;
    }
};

SpendWallet& Wallet()
{
    // Other rows select other chains: use the one this was built on.
    SelectParams(ChainType::REGTEST);
    static SpendWallet wallet;
    return wallet;
}

const CFeeRate kRate{10000};

void WALLET_FIND_SPENDABLE_COINS(benchmark::State& state)
{
    SpendWallet& sw{Wallet()};
    if (!sw.ok) return benchutil::SkipRow(state, "set-up failed");
    const CCoinControl cc;
    for (auto _ : state) {
        LOCK(sw.w->m_wallet_mutex);
        CoinsResult coins{FindSpendableCoins(*sw.w, &cc, kRate)};
        benchmark::DoNotOptimize(coins);
        if (coins.Size() != COINS) state.SkipWithError("wrong coins");
    }
}

void ref_WALLET_FIND_SPENDABLE_COINS(benchmark::State& state)
{
    SpendWallet& sw{Wallet()};
    if (!sw.ok) return benchutil::SkipRow(state, "set-up failed");
    for (auto _ : state) {
        LOCK(sw.w->m_wallet_mutex);
        size_t listed{0};
        for (const auto& [outpoint, owned] : sw.w->m_owned_outputs) {
            // Depth 0 is unconfirmed and a negative depth is conflicted; both are passed over.
            if (sw.w->GetTxChainDepth(owned.wtx) < 1) continue;
            if (sw.w->IsOutpointSpent(outpoint) || sw.w->IsOutputLocked(outpoint)) continue;
            ++listed;
        }
        benchmark::DoNotOptimize(listed);
    }
}

// 10 sat/vB now and 3 later: every search runs, the lowest-weight one too.
void SetParams(SelectionParams& params)
{
    params.m_effective_rate = kRate;
    params.m_long_term_rate = CFeeRate{3000};
    params.m_change_output_size = 31;
    params.m_change_input_size = 68;
    // Creating 31 vbytes of change at 10 sat/vB costs 310 now, and spending it later as 68 vbytes
    // at 3 sat/vB costs 204; the cost of change is the sum, 514.
    params.m_change_fee = 310;
    params.m_cost_of_change = 310 + 204;
    params.m_min_change_target = 50000;
    params.m_min_viable_change = 204;
    params.m_base_size = 11;
    params.m_max_tx_weight = 400000;
}

// A fiftieth of the value after fees, about what 60 of the 3000 coins hold. The total must be set,
// so the coins have to be listed with a fee rate.
CAmount Target(const CoinsResult& coins) { return *coins.total_effective_amount / 50; }

void WALLET_SELECT_INPUTS(benchmark::State& state)
{
    SpendWallet& sw{Wallet()};
    if (!sw.ok) return benchutil::SkipRow(state, "set-up failed");
    const CCoinControl cc;
    FastRandomContext rng{true};
    SelectionParams params{rng};
    SetParams(params);
    LOCK(sw.w->m_wallet_mutex);
    CoinsResult coins{FindSpendableCoins(*sw.w, &cc, kRate)};
    const CoinsResult preset;
    const CAmount target{Target(coins)};
    for (auto _ : state) {
        auto r{SelectInputsForTarget(*sw.w, coins, preset, target, cc, params)};
        benchmark::DoNotOptimize(r);
        if (!r) state.SkipWithError("no selection");
    }
}

void ref_WALLET_SELECT_INPUTS(benchmark::State& state)
{
    SpendWallet& sw{Wallet()};
    if (!sw.ok) return benchutil::SkipRow(state, "set-up failed");
    const CCoinControl cc;
    FastRandomContext rng{true};
    SelectionParams params{rng};
    SetParams(params);
    LOCK(sw.w->m_wallet_mutex);
    const CoinsResult coins{FindSpendableCoins(*sw.w, &cc, kRate)};
    const CAmount target{Target(coins)};
    std::vector<OutputGroup> groups;
    for (const COutput& coin : coins.AllOutputs()) {
        OutputGroup g{params};
        // One coin per group, with zero ancestors and descendants since the coins are confirmed.
        g.AddOutput(std::make_shared<COutput>(coin), 0, 0);
        groups.push_back(std::move(g));
    }
    // A non-witness byte weighs four: 400000 - 44 = 399956 is left without change, and 124 less,
    // 399832, with it.
    const int budget{400000 - 4 * params.m_base_size};
    const int change_budget{budget - 4 * params.m_change_output_size};
    for (auto _ : state) {
        // The searches reorder the groups they are given, so each pass starts from copies, whose
        // cost is timed too.
        auto positive{groups}, mixed{groups};
        // Branch and bound looks for a set without change, at most 514 above the target, and so
        // gets the full budget; the other three leave room for a change output.
        auto bnb{SelectCoinsBranchAndBound(positive, target, params.m_cost_of_change, budget)};
        auto knapsack{KnapsackSolver(mixed, target, params.m_min_change_target, rng, change_budget)};
        auto cg{SelectCoinsLowestWeight(positive, target, params.m_min_change_target, change_budget)};
        auto srd{SelectCoinsRandomDraw(positive, target, params.m_change_fee, rng, change_budget)};
        benchmark::DoNotOptimize(bnb);
        benchmark::DoNotOptimize(knapsack);
        benchmark::DoNotOptimize(cg);
        benchmark::DoNotOptimize(srd);
    }
}

} // namespace

BENCHMARK(WALLET_FIND_SPENDABLE_COINS)->Unit(benchmark::kMicrosecond);
BENCHMARK(ref_WALLET_FIND_SPENDABLE_COINS)->Unit(benchmark::kMicrosecond);
BENCHMARK(WALLET_SELECT_INPUTS)->Unit(benchmark::kMicrosecond);
BENCHMARK(ref_WALLET_SELECT_INPUTS)->Unit(benchmark::kMicrosecond);
