// fundrawtransaction of a one-output transaction and sendtoaddress, each over
// a loaded wallet of 3000 confirmed coins, through the wallet's command table
// on a regtest chain with a mempool, at a fixed fee rate. The ref_ rows call
// the wallet directly with the same recipient and coin control: funding with
// FundTransactionWithCoinControl, and sending with CreateTransaction then
// CommitTransaction. The made-up coins have no parents in the chain, so each
// broadcast fails in the mempool in every row alike.
//
// WALLET_LOCK_HOLD_FUNDRAW reports, as counters, how long another thread
// waited for the wallet lock while fundrawtransaction ran: the longest wait
// and the mean, which is how long the command holds the lock at a stretch.
#include <addresstype.h>
#include <core_io.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <sync.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_skip.h"
#include "wallet_bench.h"
#include "wallet_rpc_env.h"

namespace {

using namespace wallet;

constexpr int KEYPOOL{10};
constexpr int COINS{3000};
constexpr CAmount PAY{3000000};

// A fresh wallet for every run of a row: a send spends coins and adds
// transactions, so rows must not see each other's.
struct Env : benchutil::WalletRpcEnv {
    std::shared_ptr<CWallet> w;
    std::string address;
    std::string fund_params;
    std::string send_params;
    bool ok{false};

    Env() : WalletRpcEnv(KEYPOOL) { ok = SetUp(); }

    bool SetUp()
    {
        if (!benchutil::SetUpBenchWallet(wallet_dir / "w", benchutil::WalletMasterKey(), KEYPOOL)) return false;
        try {
            Call("loadwallet", "[\"w\"]");
        } catch (const UniValue&) {
            return false;
        }
        w = FindLoadedWallet(context, "w");
        if (!w) return false;
        LOCK(w->m_wallet_mutex);
        const CBlockIndex* tip{WITH_LOCK(cs_main, return rn.node.chainman->ActiveChain().Tip())};
        const CScript mine{benchutil::FirstReceiveScript(*w)};
        for (int i = 0; i < COINS; ++i) {
            if (!w->AddToWallet(benchutil::MadeUpPayment(i, 7, 100000 + 37 * i, mine),
                                TxStateConfirmed{tip->GetBlockHash(), tip->nHeight, i})) {
                return false;
            }
        }
        address = EncodeDestination(WitnessV0KeyHash{uint160{}});
        CMutableTransaction mtx;
        mtx.vout.emplace_back(PAY, GetScriptForDestination(DecodeDestination(address)));
        fund_params = "[\"" + EncodeHexTx(CTransaction(mtx)) + "\",{\"fee_rate\":10}]";
        send_params = "[\"" + address + "\",0.03,\"\",\"\",false,null,null,null,null,10]";
        return w->m_owned_outputs.size() == COINS;
    }

    ~Env()
    {
        w.reset();
    }

    std::vector<CRecipient> Recipients() const { return {{DecodeDestination(address), PAY, false}}; }
    static CCoinControl FixedRate()
    {
        CCoinControl cc;
        cc.m_fee_rate = CFeeRate{10000};
        return cc;
    }
};

void WALLET_FUNDRAW_3000_COINS(benchmark::State& state)
{
    Env env;
    if (!env.ok) return benchutil::SkipRow(state, "set-up failed");
    for (auto _ : state) {
        const UniValue v{env.Call("fundrawtransaction", env.fund_params)};
        benchmark::DoNotOptimize(v);
    }
}

void ref_WALLET_FUNDRAW_3000_COINS(benchmark::State& state)
{
    Env env;
    if (!env.ok) return benchutil::SkipRow(state, "set-up failed");
    const std::vector<CRecipient> recipients{env.Recipients()};
    const CCoinControl cc{Env::FixedRate()};
    for (auto _ : state) {
        auto res{FundTransactionWithCoinControl(*env.w, CMutableTransaction{}, recipients, std::nullopt,
                                                /*lock_inputs=*/false, cc)};
        if (!res) {
            state.SkipWithError(util::ErrorString(res).original.c_str());
            break;
        }
        benchmark::DoNotOptimize(res->fee);
    }
}

void WALLET_SENDTOADDRESS_3000_COINS(benchmark::State& state)
{
    Env env;
    if (!env.ok) return benchutil::SkipRow(state, "set-up failed");
    for (auto _ : state) {
        const UniValue v{env.Call("sendtoaddress", env.send_params)};
        benchmark::DoNotOptimize(v);
    }
}

void ref_WALLET_SENDTOADDRESS_3000_COINS(benchmark::State& state)
{
    Env env;
    if (!env.ok) return benchutil::SkipRow(state, "set-up failed");
    const std::vector<CRecipient> recipients{env.Recipients()};
    const CCoinControl cc{Env::FixedRate()};
    for (auto _ : state) {
        auto res{CreateTransaction(*env.w, recipients, std::nullopt, cc, /*sign=*/true)};
        if (!res) {
            state.SkipWithError(util::ErrorString(res).original.c_str());
            break;
        }
        env.w->CommitTransaction(res->tx, {}, {});
    }
}

void WALLET_LOCK_HOLD_FUNDRAW(benchmark::State& state)
{
    Env env;
    if (!env.ok) return benchutil::SkipRow(state, "set-up failed");
    benchutil::LockWaitProbe probe;
    probe.Start(*env.w);
    for (auto _ : state) {
        const UniValue v{env.Call("fundrawtransaction", env.fund_params)};
        benchmark::DoNotOptimize(v);
    }
    probe.Stop();
    state.counters["longest_wait_ms"] = probe.LongestMs();
    state.counters["mean_wait_ms"] = probe.MeanMs();
}

} // namespace

BENCHMARK(WALLET_FUNDRAW_3000_COINS)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_WALLET_FUNDRAW_3000_COINS)->Unit(benchmark::kMillisecond);
BENCHMARK(WALLET_SENDTOADDRESS_3000_COINS)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_WALLET_SENDTOADDRESS_3000_COINS)->Unit(benchmark::kMillisecond);
BENCHMARK(WALLET_LOCK_HOLD_FUNDRAW)->Unit(benchmark::kMillisecond)->UseRealTime();
