// loadwallet then unloadwallet of a wallet of 10000 transactions (one input,
// two outputs each, one of them the wallet's) and the eight default
// descriptors with a key pool of 1000, through the wallet's command table on
// a regtest chain; the ref_ row reads every row of the same file with one
// prepared SELECT and copies the values out.
#include <chainparams.h>
#include <common/args.h>
#include <interfaces/chain.h>
#include <node/context.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <util/task_runner.h>
#include <validationinterface.h>
#include <wallet/context.h>
#include <wallet/rpc/wallet.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <lib/tempdir.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_skip.h"
#include "wallet_bench.h"
#include "wallet_rpc_env.h"

namespace {

using namespace wallet;

constexpr int KEYPOOL{1000};
constexpr int TXS{10000};

struct Env : benchutil::WalletRpcEnv {
    bool ok{false};

    Env() : WalletRpcEnv(KEYPOOL) { ok = Write(); }

    bool Write()
    {
        auto w{benchutil::SetUpBenchWallet(wallet_dir / "w", benchutil::WalletMasterKey(), KEYPOOL)};
        if (!w) return false;
        LOCK(w->m_wallet_mutex);
        const CScript mine{benchutil::FirstReceiveScript(*w)};
        return RunWithinTxn(w->GetDatabase(), "bench transactions", [&](WalletBatch& batch) {
            for (int i = 0; i < TXS; ++i) {
                CMutableTransaction mtx{*benchutil::MadeUpPayment(i, 1, 100000 + i, mine)};
                mtx.vout.emplace_back(50000, CScript{} << OP_1);
                CWalletTx wtx{std::make_shared<const CTransaction>(std::move(mtx)), TxStateInactive{}};
                wtx.nOrderPos = i;
                wtx.nTimeReceived = 1700000000 + i;
                if (!batch.WriteTx(wtx)) return false;
            }
            return batch.WriteOrderPosNext(TXS);
        });
    }

};

Env& TheEnv()
{
    // Other rows select other chains: use the one this was built on.
    SelectParams(ChainType::REGTEST);
    static Env env;
    return env;
}

void WALLET_RPC_LOAD_UNLOAD_10000_TXS(benchmark::State& state)
{
    Env& env{TheEnv()};
    if (!env.ok) return benchutil::SkipRow(state, "file set-up failed");
    for (auto _ : state) {
        try {
            env.Call("loadwallet", "[\"w\"]");
            env.Call("unloadwallet", "[\"w\"]");
        } catch (const UniValue& e) {
            state.SkipWithError(e.write().c_str());
            break;
        }
    }
}

void ref_WALLET_RPC_LOAD_UNLOAD_10000_TXS(benchmark::State& state)
{
    Env& env{TheEnv()};
    if (!env.ok) return benchutil::SkipRow(state, "file set-up failed");
    const std::string file{fs::PathToUtf8(env.wallet_dir / "w" / "wallet.dat")};
    for (auto _ : state) {
        sqlite3* db{nullptr};
        sqlite3_stmt* stmt{nullptr};
        const bool opened{sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                          sqlite3_prepare_v2(db, "SELECT key, value FROM main", -1, &stmt, nullptr) == SQLITE_OK};
        std::vector<std::pair<std::vector<unsigned char>, std::vector<unsigned char>>> rows;
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* key{static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 0))};
            const auto* value{static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 1))};
            rows.emplace_back(std::vector<unsigned char>(key, key + sqlite3_column_bytes(stmt, 0)),
                              std::vector<unsigned char>(value, value + sqlite3_column_bytes(stmt, 1)));
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        benchmark::DoNotOptimize(rows);
        // The wallet configures SQLite before it starts it: leave it
        // stopped, as no wallet database is open.
        state.PauseTiming();
        sqlite3_shutdown();
        // The library refuses a timing call after an error.
        if (!opened || rows.size() < TXS) {
            state.SkipWithError(opened ? "rows" : "sqlite");
            break;
        }
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(WALLET_RPC_LOAD_UNLOAD_10000_TXS)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_WALLET_RPC_LOAD_UNLOAD_10000_TXS)->Unit(benchmark::kMillisecond);
