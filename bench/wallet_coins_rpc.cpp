// getbalances over a wallet of 10000 owned confirmed outputs in 2000
// transactions and listunspent over a wallet of 5000 spendable outputs, both
// through the wallet's command table on a regtest chain. ref_ rows: one bare
// pass over the same owned outputs computing the three sums without JSON,
// and the bare FindSpendableCoins search with listunspent's filter. The
// LOCKED row is the part of getbalances run under the wallet lock.
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <wallet/coincontrol.h>
#include <wallet/receive.h>
#include <wallet/rpc/wallet.h>
#include <wallet/spend.h>
#include <wallet/transaction.h>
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

// One static Env builds two wallets on a regtest node and registers them in an RPC context, and
// the rows then query them. The two RPC rows go through CallOn, which finds the command by method
// and names the wallet in the URI; the other three use the wallet pointers and call wallet
// functions directly under m_wallet_mutex. A failure during set-up is kept in ok, which the rows
// test before their timed loops start.
constexpr int OUTPUTS_PER_TX{5};

// The chain, context, wallet directory and node used below are inherited, so they exist before the
// wallets are made, and these two pointers are dropped before the base is destroyed.
struct Env : benchutil::WalletRpcEnv {
    std::shared_ptr<CWallet> balance_wallet;
    std::shared_ptr<CWallet> coins_wallet;
    bool ok{false};

    Env() : WalletRpcEnv(100)
    {
        balance_wallet = Make("b", 2000, 1);
        coins_wallet = Make("c", 1000, 2);
        // 2000 and 1000 transactions of OUTPUTS_PER_TX outputs give 10000 and 5000. The pointers
        // are tested first because Make returns null on failure; the exact counts catch an output
        // the wallet did not take as its own.
        ok = balance_wallet && coins_wallet && balance_wallet->m_owned_outputs.size() == 10000 &&
             coins_wallet->m_owned_outputs.size() == 5000;
    }

    // A wallet of txs confirmed transactions at the tip, each paying the
    // wallet in OUTPUTS_PER_TX outputs, registered in the context.
    std::shared_ptr<CWallet> Make(const std::string& name, int txs, unsigned char tag)
    {
        const fs::path path{wallet_dir / fs::PathFromUtf8(name)};
        fs::create_directories(path);
        std::shared_ptr<CWallet> w(new CWallet(chain.get(), name, benchutil::OpenBenchWallet(path)),
                                   ReleaseWallet);
        {
            // This lock ends with the block because FirstReceiveScript, called next, takes the
            // same mutex itself.
            LOCK(w->m_wallet_mutex);
            w->m_key_pool_target = 100;
            w->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
            // The callback returns true unconditionally, so a false result comes from running the
            // transaction.
            if (!RunWithinTxn(w->GetDatabase(), "setup descriptors", [&](WalletBatch& batch) {
                    w->SetupDescriptorsFromMasterKey(batch, benchutil::WalletMasterKey());
                    return true;
                })) {
                return nullptr;
            }
        }
        const CScript mine{benchutil::FirstReceiveScript(*w)};
        // cs_main is held just long enough to copy the tip's hash and is released before the
        // wallet mutex is taken.
        const uint256 tip{WITH_LOCK(cs_main, return rn.node.chainman->ActiveTip()->GetBlockHash())};
        // Declared after w, so an early return unlocks the mutex before the wallet that holds it
        // can be destroyed.
        LOCK(w->m_wallet_mutex);
        // The hash and height given here must match those in TxStateConfirmed below, which puts
        // the transactions in the wallet's last processed block.
        w->UpdateLastBlockProcessedInMemory(tip, 0);
        for (int i = 0; i < txs; ++i) {
            CMutableTransaction mtx{*benchutil::MadeUpPayment(i, tag, 100000 + i, mine)};
            // Output 0 came with MadeUpPayment, so the loop starts at 1 and adds four more.
            // Transaction 7 pays 100007, 100001, 100002, 100003 and 100004.
            for (int o = 1; o < OUTPUTS_PER_TX; ++o) mtx.vout.emplace_back(100000 + o, mine);
            if (!w->AddToWallet(std::make_shared<const CTransaction>(std::move(mtx)), TxStateConfirmed{tip, 0, i + 1})) {
                return nullptr;
            }
        }
        // Registration lets CallOn reach the wallet by name.
        if (!AddWallet(context, w)) return nullptr;
        return w;
    }

    UniValue CallOn(const std::string& name, std::string_view method, const std::string& params)
    {
        // The first command with the wanted name runs and its result is returned; an unknown
        // method gives a null value, not an error.
        for (const CRPCCommand& c : WalletRpcCommands()) {
            if (c.name != method) continue;
            JSONRPCRequest request;
            request.context = &context;
            request.uri = "/wallet/" + name;
            request.params.read(params);
            UniValue result;
            c.actor(request, result, true);
            return result;
        }
        return {};
    }
};

Env& TheEnv()
{
    // Other rows select other chains: use the one this was built on.
    SelectParams(ChainType::REGTEST);
    // Built on the first call, before that row's loop, and then shared, so a row that changed a
    // wallet would affect the rows after it.
    static Env env;
    return env;
}

void WALLET_RPC_GETBALANCES_10000_OUTPUTS(benchmark::State& state)
{
    Env& env{TheEnv()};
    if (!env.ok) return benchutil::SkipRow(state, "set-up failed");
    for (auto _ : state) {
        const UniValue result{env.CallOn("b", "getbalances", "[]")};
        // The amounts add up to 1000000000 + 1999000 + 20000 = 1002019000 satoshis, or
        // 10.02019000, so a zero here means the outputs were not counted.
        if (result["mine"]["trusted"].get_val_str() == "0.00000000") state.SkipWithError("no balance");
        benchmark::DoNotOptimize(result);
    }
}

void WALLET_RPC_GETBALANCES_10000_OUTPUTS_LOCKED(benchmark::State& state)
{
    Env& env{TheEnv()};
    if (!env.ok) return benchutil::SkipRow(state, "set-up failed");
    CWallet& w{*env.balance_wallet};
    for (auto _ : state) {
        // Taken inside the loop, so locking and unlocking are part of the measured time.
        LOCK(w.m_wallet_mutex);
        const Balance balance{ComputeBalance(w, /*min_depth=*/0, /*avoid_reuse=*/true)};
        benchmark::DoNotOptimize(balance);
    }
}

void ref_WALLET_RPC_GETBALANCES_10000_OUTPUTS(benchmark::State& state)
{
    Env& env{TheEnv()};
    if (!env.ok) return benchutil::SkipRow(state, "set-up failed");
    CWallet& w{*env.balance_wallet};
    for (auto _ : state) {
        LOCK(w.m_wallet_mutex);
        Balance sums;
        for (const auto& [outpoint, owned] : w.m_owned_outputs) {
            // The spenders test comes first, so an output without any skips the IsOutpointSpent
            // call.
            if (owned.spenders && w.IsOutpointSpent(outpoint)) continue;
            // Immature coinbases must be tested before depth: they are confirmed too and would
            // otherwise land in the trusted sum. An output that is neither confirmed nor in the
            // mempool is added to no sum.
            if (w.IsImmatureCoinbase(owned.wtx)) {
                sums.m_immature += owned.txout.nValue;
            } else if (w.GetTxChainDepth(owned.wtx) > 0) {
                sums.m_trusted += owned.txout.nValue;
            } else if (owned.wtx.InMempool()) {
                sums.m_untrusted_pending += owned.txout.nValue;
            }
        }
        benchmark::DoNotOptimize(sums);
    }
}

void WALLET_RPC_LISTUNSPENT_5000_OUTPUTS(benchmark::State& state)
{
    Env& env{TheEnv()};
    if (!env.ok) return benchutil::SkipRow(state, "set-up failed");
    for (auto _ : state) {
        const UniValue result{env.CallOn("c", "listunspent", "[]")};
        if (result.size() != 5000) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(result);
    }
}

void ref_WALLET_RPC_LISTUNSPENT_5000_OUTPUTS(benchmark::State& state)
{
    Env& env{TheEnv()};
    if (!env.ok) return benchutil::SkipRow(state, "set-up failed");
    CWallet& w{*env.coins_wallet};
    for (auto _ : state) {
        CCoinControl coin_control;
        coin_control.m_min_depth = 1;
        coin_control.m_include_unsafe = true;
        SpendableCoinFilter filter;
        // These settings must let through all 1000 * 5 outputs, or the count below fails. No fee
        // rate is passed to the search.
        filter.min_amount = 0;
        filter.match_truc_version = false;
        LOCK(w.m_wallet_mutex);
        const CoinsResult coins{FindSpendableCoins(w, &coin_control, std::nullopt, filter)};
        if (coins.Size() != 5000) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(coins);
    }
}

} // namespace

BENCHMARK(WALLET_RPC_GETBALANCES_10000_OUTPUTS)->Unit(benchmark::kMicrosecond);
BENCHMARK(WALLET_RPC_GETBALANCES_10000_OUTPUTS_LOCKED)->Unit(benchmark::kMicrosecond);
BENCHMARK(ref_WALLET_RPC_GETBALANCES_10000_OUTPUTS)->Unit(benchmark::kMicrosecond);
BENCHMARK(WALLET_RPC_LISTUNSPENT_5000_OUTPUTS)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_WALLET_RPC_LISTUNSPENT_5000_OUTPUTS)->Unit(benchmark::kMillisecond);
