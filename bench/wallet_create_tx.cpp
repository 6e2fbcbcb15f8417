// Transaction creation without signing: a two-output payment from a wallet
// of 3000 confirmed coins on a regtest chain (no mempool), at a fixed fee
// rate and without the grouped second candidate, against ref_ listing the
// spendable coins and selecting inputs for the same target with the same
// parameters, which is where creation spends its time.
#include <interfaces/chain.h>
#include <policy/policy.h>
#include <random.h>
#include <wallet/coincontrol.h>
#include <wallet/fees.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <memory>

#include "bench_skip.h"
#include "regtest_node.h"
#include "wallet_bench.h"

namespace {

using namespace wallet;

// A static CreateEnv gives one wallet 3000 coins of different sizes, two recipients and a fixed
// fee rate, and both rows work from that same state. One row calls CreateTransaction; the other
// fills in SelectionParams by hand, lists the coins and selects inputs. The hand-filled parameters
// have to follow what creation computes, or the two times stop being comparable.
constexpr int COINS{3000};

struct CreateEnv {
    benchnode::RegtestNode rnode;
    std::unique_ptr<interfaces::Chain> chain;
    std::shared_ptr<CWallet> w;
    std::vector<CRecipient> recipients;
    CCoinControl cc;
    bool ok{false};

    CreateEnv()
    {
        // This call also selects regtest and sets up the signing context if there is none yet, so
        // it comes before the wallet derives its keys.
        const CExtKey master{benchutil::WalletMasterKey()};
        chain = interfaces::MakeChain(rnode.node);
        w = benchutil::SetUpBenchWallet(rnode.dir / "w", master, 100, chain.get());
        if (!w) return;
        LOCK(w->m_wallet_mutex);
        // Minus one turns off the grouped second candidate, leaving creation with one selection to
        // make, like the ref_ row.
        w->m_max_partial_spend_fee = -1;
        const uint256 genesis{rnode.params->GetGenesisBlock().GetHash()};
        w->UpdateLastBlockProcessedInMemory(genesis, 0);
        const CScript mine{benchutil::FirstReceiveScript(*w)};
        for (int i = 0; i < COINS; ++i) {
            // Coins run from 100000 to 100000 + 37 * 2999 = 210963 satoshis. The payments total
            // 8000000, so at least 38 inputs are needed.
            if (!w->AddToWallet(benchutil::MadeUpPayment(i, 9, 100000 + 37 * i, mine), TxStateConfirmed{genesis, 0, i})) {
                return;
            }
        }
        CTxDestination a, b;
        ExtractDestination(mine, a);
        b = WitnessV0KeyHash{uint160{}};
        // The false flags leave the fee out of the recipients' amounts, so it is paid on top; the
        // ref_ row's target relies on this.
        recipients = {{a, 5000000, false}, {b, 3000000, false}};
        cc.m_fee_rate = CFeeRate{10000};
        cc.m_override_fee_rate = true;
        ok = w->m_owned_outputs.size() == COINS;
    }
    ~CreateEnv()
    {
        // The wallet uses the chain interface and that uses the node, so they go in this order;
        // rnode follows as a member.
        w.reset();
        chain.reset();
    }
};

CreateEnv& Env()
{
    // Other rows select other chains: use the one this was built on.
    SelectParams(ChainType::REGTEST);
    static CreateEnv env;
    return env;
}

void WALLET_CREATE_TX_3000_COINS(benchmark::State& state)
{
    CreateEnv& env{Env()};
    if (!env.ok) return benchutil::SkipRow(state, "set-up failed");
    for (auto _ : state) {
        // The result is not committed to the wallet, so the coins stay unspent and the next
        // iteration has the same choice.
        auto res{CreateTransaction(*env.w, env.recipients, std::nullopt, env.cc, /*sign=*/false)};
        if (!res) {
            state.SkipWithError(util::ErrorString(res).original.c_str());
            break;
        }
        benchmark::DoNotOptimize(res->fee);
    }
}

// The listing and the selection alone, with the parameters creation would
// use for this payment.
void ref_WALLET_CREATE_TX_3000_COINS(benchmark::State& state)
{
    CreateEnv& env{Env()};
    if (!env.ok) return benchutil::SkipRow(state, "set-up failed");
    CWallet& w{*env.w};
    for (auto _ : state) {
        LOCK(w.m_wallet_mutex);
        FastRandomContext rng;
        SelectionParams params{rng};
        params.m_tx_version = env.cc.m_version;
        params.m_max_tx_weight = MAX_STANDARD_TX_WEIGHT;
        params.m_long_term_rate = w.m_consolidate_fee_rate;
        params.m_base_size = 10 + 1;
        CAmount sum{0};
        for (const CRecipient& r : env.recipients) {
            params.m_base_size += static_cast<int>(RecipientOutputSize(r));
            sum += r.nAmount;
        }
        // The wallet's own receiving script stands in for a change script: its size is what
        // counts, and the wallet must know the script to estimate a signed input for it.
        const CTxOut change{0, GetScriptForDestination(env.recipients[0].dest)};
        params.m_change_output_size = static_cast<int>(GetSerializeSize(change));
        params.m_change_input_size = EstimateSignedInputSize(change, w, nullptr);
        params.m_discard_rate = DiscardRate(w);
        params.m_effective_rate = ChooseFeeRate(w, env.cc);
        params.m_change_fee = params.m_effective_rate.GetFee(params.m_change_output_size);
        // Change costs a fee now for its output and another later, at the discard rate, to spend
        // it.
        params.m_cost_of_change = params.m_discard_rate.GetFee(params.m_change_input_size) + params.m_change_fee;
        // Half the sum is the average of the two payments. The draw is random, so the target can
        // differ between iterations.
        params.m_min_change_target = DrawChangeTarget(sum / 2, params.m_change_fee, rng);
        // Change has to be worth more than spending it costs, and must reach the dust threshold.
        params.m_min_viable_change = std::max(params.m_discard_rate.GetFee(params.m_change_input_size) + 1,
                                              GetDustThreshold(change, params.m_discard_rate));
        // Covers the payments and the fee for everything but the inputs. With two 31-byte outputs
        // the base size is 11 + 62 = 73, and at 10 satoshis per byte the target is 8000730.
        const CAmount target{sum + params.m_effective_rate.GetFee(params.m_base_size)};
        // Listed afresh in the loop because the listing is part of what is measured.
        CoinsResult coins{FindSpendableCoins(w, &env.cc, params.m_effective_rate, SpendableCoinFilter{})};
        auto res{SelectInputsForTarget(w, coins, CoinsResult{}, target, env.cc, params)};
        if (!res) {
            state.SkipWithError("selection failed");
            break;
        }
        benchmark::DoNotOptimize(res->GetWaste());
    }
}

} // namespace

BENCHMARK(WALLET_CREATE_TX_3000_COINS)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_WALLET_CREATE_TX_3000_COINS)->Unit(benchmark::kMillisecond);
