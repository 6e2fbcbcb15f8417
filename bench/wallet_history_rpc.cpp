// listtransactions with the default window through the wallet's command
// table on a loaded wallet of 50000 transactions (one input, two outputs
// each, one of them the wallet's), against ref_ the same call on a wallet of
// 100: the walk stops at the window, so the two should be close. The
// listsinceblock row lists every transaction of a wallet of 20000.
#include <rpc/request.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_skip.h"
#include "wallet_bench.h"
#include "wallet_rpc_env.h"

namespace {

using namespace wallet;

constexpr int KEYPOOL{10};

struct Env : benchutil::WalletRpcEnv {
    bool ok{false};

    explicit Env(int txs) : WalletRpcEnv(KEYPOOL)
    {
        ok = Write(txs);
        if (!ok) return;
        try {
            Call("loadwallet", "[\"w\"]");
        } catch (const UniValue&) {
            ok = false;
        }
    }

    bool Write(int txs)
    {
        auto w{benchutil::SetUpBenchWallet(wallet_dir / "w", benchutil::WalletMasterKey(), KEYPOOL)};
        if (!w) return false;
        LOCK(w->m_wallet_mutex);
        const CScript mine{benchutil::FirstReceiveScript(*w)};
        return RunWithinTxn(w->GetDatabase(), "bench transactions", [&](WalletBatch& batch) {
            for (int i = 0; i < txs; ++i) {
                CMutableTransaction mtx{*benchutil::MadeUpPayment(i, 2, 100000 + i, mine)};
                mtx.vout.emplace_back(50000, CScript{} << OP_1);
                CWalletTx wtx{std::make_shared<const CTransaction>(std::move(mtx)), TxStateInactive{}};
                wtx.nOrderPos = i;
                wtx.nTimeReceived = 1700000000 + i;
                if (!batch.WriteTx(wtx)) return false;
            }
            return batch.WriteOrderPosNext(txs);
        });
    }
};

void Run(benchmark::State& state, Env& env, const char* method)
{
    // Other rows select other chains: use the one this was built on.
    SelectParams(ChainType::REGTEST);
    if (!env.ok) return benchutil::SkipRow(state, "wallet set-up failed");
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(env.Call(method, "[]"));
        } catch (const UniValue& e) {
            state.SkipWithError(e.write().c_str());
            break;
        }
    }
}

void WALLET_RPC_LISTTRANSACTIONS_50000_TXS(benchmark::State& state)
{
    static Env env{50000};
    Run(state, env, "listtransactions");
}

void ref_WALLET_RPC_LISTTRANSACTIONS_50000_TXS(benchmark::State& state)
{
    static Env env{100};
    Run(state, env, "listtransactions");
}

void WALLET_RPC_LISTSINCEBLOCK_20000_TXS(benchmark::State& state)
{
    static Env env{20000};
    Run(state, env, "listsinceblock");
}

} // namespace

BENCHMARK(WALLET_RPC_LISTTRANSACTIONS_50000_TXS)->Unit(benchmark::kMicrosecond);
BENCHMARK(ref_WALLET_RPC_LISTTRANSACTIONS_50000_TXS)->Unit(benchmark::kMicrosecond);
BENCHMARK(WALLET_RPC_LISTSINCEBLOCK_20000_TXS)->Unit(benchmark::kMillisecond);
