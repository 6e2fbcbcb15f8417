// rescanblockchain through the wallet's command table over a regtest chain
// of 2000 blocks whose every fourth coinbase pays the wallet (500 wallet
// transactions), each time on a freshly written wallet that knows none of
// them, against ref_ bare reads of the same blocks from disk. The fast row
// runs the same scan with the basic block filter index.
#include <util/time.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench_globals.h"
#include "scan_chain.h"
#include "wallet_bench.h"
#include "wallet_rpc_env.h"

namespace {

using namespace wallet;

constexpr int KEYPOOL{10};
constexpr int HEIGHT{2000};
constexpr int WALLET_EVERY{4};
constexpr int WALLET_TXS{HEIGHT / WALLET_EVERY};

struct Env : benchutil::WalletRpcEnv {
    CScript mine;
    BlockFilterIndex* index{nullptr};

    // The clock the chain was mined under; each row runs on it.
    int64_t end_time{0};

    Env() : WalletRpcEnv(KEYPOOL)
    {
        // The scan asks whether the node is stopping.
        rn.node.shutdown_signal = &rn.interrupt;
        mine = benchutil::FirstReceiveScript(*benchutil::SetUpBenchWallet(wallet_dir / "w", benchutil::WalletMasterKey(), KEYPOOL));
        const CScript other{CScript{} << OP_1};
        end_time = benchutil::ScanChainEndTime(*rn.params, HEIGHT);
        SetMockTime(end_time);
        for (int h = 1; h <= HEIGHT; ++h) benchutil::MineOnTip(*rn.node.chainman, h, {h % WALLET_EVERY == 0 ? mine : other});
    }
    ~Env() { benchutil::StopBasicFilters(index); }

    // The wallet written afresh and loaded with the tip as its last block,
    // so only the scan finds its transactions.
    std::shared_ptr<CWallet> FreshWallet()
    {
        try {
            Call("unloadwallet", "[\"w\"]");
        } catch (const UniValue&) {
        }
        std::error_code ec;
        fs::remove_all(wallet_dir / "w", ec);
        fs::create_directories(wallet_dir / "w");
        {
            auto w{benchutil::SetUpBenchWallet(wallet_dir / "w", benchutil::WalletMasterKey(), KEYPOOL)};
            if (!w) std::abort();
            CBlockLocator locator;
            chain->findBlock(chain->getBlockHash(HEIGHT), interfaces::FoundBlock().locator(locator));
            if (!WalletBatch{w->GetDatabase()}.WriteBestBlock(locator)) std::abort();
        }
        Call("loadwallet", "[\"w\"]");
        for (const std::shared_ptr<CWallet>& w : ListLoadedWallets(context)) {
            // The chain's blocks carry old times: none may be skipped for them.
            w->m_wallet_birth_time = 0;
            if (WITH_LOCK(w->m_wallet_mutex, return w->mapWallet.size()) != 0) std::abort();
            return w;
        }
        std::abort();
    }

    void StartFilters()
    {
        if (!index) index = benchutil::StartBasicFilters(rn.node);
    }
    void StopFilters() { benchutil::StopBasicFilters(index); }
};

Env& TheEnv()
{
    // Other rows select other chains: use the one this was built on.
    SelectParams(ChainType::REGTEST);
    static Env env;
    return env;
}

void Rescan(benchmark::State& state, bool filters)
{
    Env& env{TheEnv()};
    const benchutil::MockTimeScope clock{env.end_time};
    if (filters) {
        env.StartFilters();
    } else {
        env.StopFilters();
    }
    for (auto _ : state) {
        state.PauseTiming();
        const std::shared_ptr<CWallet> w{env.FreshWallet()};
        state.ResumeTiming();
        const UniValue result{env.Call("rescanblockchain", "[]")};
        state.PauseTiming();
        if (result.find_value("stop_height").get_int<int>() != HEIGHT ||
            WITH_LOCK(w->m_wallet_mutex, return w->mapWallet.size()) != WALLET_TXS) {
            std::abort();
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * (HEIGHT + 1));
    env.StopFilters();
}

void WALLET_RPC_RESCANBLOCKCHAIN_2000_BLOCKS(benchmark::State& state) { Rescan(state, /*filters=*/false); }
void WALLET_RPC_RESCANBLOCKCHAIN_2000_BLOCKS_FILTERS(benchmark::State& state) { Rescan(state, /*filters=*/true); }

void ref_WALLET_RPC_RESCANBLOCKCHAIN_2000_BLOCKS(benchmark::State& state)
{
    Env& env{TheEnv()};
    const benchutil::MockTimeScope clock{env.end_time};
    for (auto _ : state) {
        if (benchutil::ReadChainBlocks(*env.chain, HEIGHT + 1) != HEIGHT + 1) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * (HEIGHT + 1));
}

} // namespace

BENCHMARK(WALLET_RPC_RESCANBLOCKCHAIN_2000_BLOCKS)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_WALLET_RPC_RESCANBLOCKCHAIN_2000_BLOCKS)->Unit(benchmark::kMillisecond);
BENCHMARK(WALLET_RPC_RESCANBLOCKCHAIN_2000_BLOCKS_FILTERS)->Unit(benchmark::kMillisecond);
