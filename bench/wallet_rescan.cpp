// The wallet's block scan over a regtest chain of 10000 blocks whose
// coinbases pay a wallet's scripts. A wallet of another key scans the first
// 2000 blocks and finds nothing: the slow variant against ref_ reading the
// same blocks through the chain adapter, and the fast variant with the basic
// filter index (its blocks_read counter is the blocks whose filter matched).
// The paying wallet's scan of all blocks adds 10000 payments, with the
// default synchronous writes and with -unsafesqlitesync.
#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <kernel/notifications_interface.h>
#include <node/context.h>
#include <util/signalinterrupt.h>
#include <util/task_runner.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "bench_globals.h"
#include "scan_chain.h"
#include "wallet_bench.h"

namespace {

using namespace wallet;

// Measures how long a wallet takes to find its payments, or their absence, in blocks that a local
// regtest node serves. One Env, built on first use and shared by the rows, mines the chain once;
// the wallet rows then put fresh wallets on it and rescan from genesis. A new wallet is told the
// chain's tip without being given any block, so only the scan can add transactions. The filter
// index is shared state as well, so a wallet row starts or stops it before its loop. A result that
// differs from the known one aborts the program.
constexpr int CHAIN_HEIGHT{10000};
constexpr int SCANNED{2000};
constexpr int PAID_SCRIPTS{100};

// Runs a callback inside insert, on the notifying thread, so nothing is ever queued: flush has no
// work to do and size is 0.
struct InlineRunner : util::TaskRunnerInterface {
    void insert(std::function<void()> func) override { func(); }
    void flush() override {}
    size_t size() override { return 0; }
};
struct QuietNotifications : kernel::Notifications {
};

// Takes the scripts the active bech32 receive descriptor has derived from index 0 on and keeps n
// of them. It aborts when fewer exist, so the wallet's key pool must be at least n.
std::vector<CScript> ReceiveScripts(CWallet& w, int n)
{
    LOCK(w.m_wallet_mutex);
    auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(w.FindActiveScriptPubKeyMan(OutputType::BECH32, false))};
    if (!spkm) std::abort();
    const auto all{spkm->GetScriptPubKeysFrom(0)};
    std::vector<CScript> scripts(all.begin(), all.end());
    if (static_cast<int>(scripts.size()) < n) std::abort();
    scripts.resize(n);
    return scripts;
}

// The seed is fixed, so each run derives the same key and the scan meets the same non-matching
// scripts.
CExtKey OtherMasterKey()
{
    (void)benchutil::WalletMasterKey();
    const std::vector<unsigned char> seed(16, 0x5a);
    CExtKey master;
    master.SetSeed(std::as_bytes(std::span{seed}));
    return master;
}

// Member order matters: node keeps plain pointers to args and interrupt, and chainman is built on
// params and notifications, so these are declared first and destroyed last. Wallets hold a plain
// pointer to chain and must be released before it.
struct Env {
    fs::path dir;
    ArgsManager args;
    QuietNotifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    node::NodeContext node;
    std::unique_ptr<interfaces::Chain> chain;
    std::vector<CScript> paid;
    BlockFilterIndex* index{nullptr};

    // The clock the chain was mined under; each row runs on it.
    int64_t end_time{0};

    Env()
    {
        SelectParams(ChainType::REGTEST);
        std::string templ{fs::PathToUtf8(fs::temp_directory_path() / "veltrix_bench_XXXXXX")};
        // mkdtemp replaces the X characters in place, so from here on templ holds the name of the
        // directory it created.
        if (!mkdtemp(templ.data())) std::abort();
        dir = fs::PathFromUtf8(templ);
        args.ForceSetArg("-datadir", templ);
        node.args = &args;
        node.shutdown_signal = &interrupt;
        node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<InlineRunner>());
        node.chainman = std::make_unique<ChainstateManager>(
            interrupt,
            ChainstateManager::Options{.chainparams = *params, .datadir = dir, .notifications = notifications, .signals = node.validation_signals.get()},
            node::BlockManager::Options{.chainparams = *params,
                                        .blocks_dir = dir / "blocks",
                                        .notifications = notifications,
                                        .block_tree_db_params = DBParams{.path = dir / "bt", .cache_bytes = 1 << 20, .in_memory = true}});
        {
            // The lock covers only this block, because ActivateBestChain below takes cs_main
            // itself and must be called without it.
            LOCK(cs_main);
            Chainstate& cs = node.chainman->InitializeChainstate(nullptr);
            cs.InitCoinsDB(8 << 20, /*in_memory=*/false, /*should_wipe=*/false);
            cs.InitCoinsCache(8 << 20);
            if (!cs.LoadGenesisBlock()) std::abort();
        }
        BlockValidationState state;
        // Connects genesis, which gives the chain a tip at height 0; the payer wallet reads that
        // height and block 1 is mined on it.
        if (!node.chainman->ActiveChainstate().ActivateBestChain(state)) std::abort();
        chain = interfaces::MakeChain(node);
        {
            // This wallet is needed only for its scripts and is released before mining starts. A
            // later wallet of the same master key derives the same scripts, which is how the
            // payments row recognises the coinbases.
            auto payer{Wallet("payer", benchutil::WalletMasterKey(), /*unsafe_sync=*/true)};
            paid = ReceiveScripts(*payer, PAID_SCRIPTS);
        }
        end_time = benchutil::ScanChainEndTime(*params, CHAIN_HEIGHT);
        SetMockTime(end_time);
        // The payments rotate through the scripts: height 1 pays paid[1], height 100 pays paid[0],
        // and over 10000 blocks each of the 100 scripts is paid 100 times.
        for (int h = 1; h <= CHAIN_HEIGHT; ++h) benchutil::MineOnTip(*node.chainman, h, {paid[h % PAID_SCRIPTS]});
    }
    ~Env()
    {
        // The order runs from user to used: the index, then the chain adapter, then the chainstate
        // with its open files, and only then the directory. The error code keeps remove_all from
        // throwing out of a destructor.
        StopFilters();
        chain.reset();
        node.chainman.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void StartFilters() { index = benchutil::StartBasicFilters(node); }
    void StopFilters() { benchutil::StopBasicFilters(index); }

    // A wallet on the chain in a fresh directory, its tip the chain's.
    std::shared_ptr<CWallet> Wallet(const std::string& name, const CExtKey& master, bool unsafe_sync)
    {
        const fs::path wdir{dir / fs::PathFromUtf8(name)};
        std::error_code ec;
        // Wipes what an earlier wallet of this name left, so that wallet must have been released
        // before the name is used again.
        fs::remove_all(wdir, ec);
        DatabaseOptions options;
        options.unsafe_sync = unsafe_sync;
        options.verify_integrity = false;
        DatabaseStatus status;
        bilingual_str error;
        std::shared_ptr<CWallet> w(new CWallet(chain.get(), name, MakeSQLiteDatabase(wdir, options, status, error)),
                                   ReleaseWallet);
        LOCK(w->m_wallet_mutex);
        // Twice PAID_SCRIPTS, so the 100 paid scripts are already derived when the scan starts.
        w->m_key_pool_target = 200;
        w->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
        if (!RunWithinTxn(w->GetDatabase(), "setup", [&](WalletBatch& batch) {
                w->SetupDescriptorsFromMasterKey(batch, master);
                return true;
            })) {
            std::abort();
        }
        const int tip{*chain->getHeight()};
        w->UpdateLastBlockProcessedInMemory(chain->getBlockHash(tip), tip);
        return w;
    }

    // Scans from genesis up to and including max_height, or to the tip when it is empty. The
    // reserver marks the wallet as rescanning and has to be held for the whole scan; it gives the
    // mark back on return.
    CWallet::ScanResult Scan(CWallet& w, std::optional<int> max_height)
    {
        WalletRescanReserver reserver{w};
        if (!reserver.reserve()) std::abort();
        return w.ScanForWalletTransactions(chain->getBlockHash(0), 0, max_height, reserver, /*update=*/true,
                                           /*save_progress=*/false);
    }
};

Env& TheEnv()
{
    // Other rows select other chains: use the one this was built on.
    SelectParams(ChainType::REGTEST);
    // Mining happens in the first call, which each row makes before its loop, so it is not timed.
    static Env env;
    return env;
}

void WalletRescanSlow(benchmark::State& state)
{
    Env& env{TheEnv()};
    const benchutil::MockTimeScope clock{env.end_time};
    env.StopFilters();
    auto w{env.Wallet("empty", OtherMasterKey(), /*unsafe_sync=*/true)};
    for (auto _ : state) {
        const CWallet::ScanResult result{env.Scan(*w, SCANNED)};
        // The scan must reach the last height and leave the wallet empty, which also lets one
        // wallet serve all iterations unchanged.
        if (result.last_scanned_height != SCANNED || !WITH_LOCK(w->m_wallet_mutex, return w->mapWallet.empty())) std::abort();
    }
    // Heights 0 to 2000 are both included, hence 2001 blocks per iteration.
    state.SetItemsProcessed(state.iterations() * (SCANNED + 1));
}

void ref_WalletRescanSlow(benchmark::State& state)
{
    Env& env{TheEnv()};
    const benchutil::MockTimeScope clock{env.end_time};
    for (auto _ : state) {
        if (benchutil::ReadChainBlocks(*env.chain, SCANNED + 1) != SCANNED + 1) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * (SCANNED + 1));
}

void WalletRescanFast(benchmark::State& state)
{
    Env& env{TheEnv()};
    const benchutil::MockTimeScope clock{env.end_time};
    env.StartFilters();
    auto w{env.Wallet("empty", OtherMasterKey(), /*unsafe_sync=*/true)};
    RescanScriptFilter filter;
    {
        LOCK(w->m_wallet_mutex);
        for (ScriptPubKeyMan* spkm : w->CollectAllScriptPubKeyMans()) {
            // The reference cast throws if a manager is not a descriptor one, so no scripts can be
            // left out of the count unnoticed.
            filter.AddManagerScripts(*dynamic_cast<DescriptorScriptPubKeyMan*>(spkm), 0);
        }
    }
    int64_t read{0};
    for (int h = 0; h <= SCANNED; ++h) {
        // Counted once, outside the timed loop. A block for which the index gives no answer counts
        // as read.
        read += env.chain->blockFilterMatchesAny(BlockFilterType::BASIC, env.chain->getBlockHash(h), filter.m_elements)
                    .value_or(true);
    }
    for (auto _ : state) {
        const CWallet::ScanResult result{env.Scan(*w, SCANNED)};
        if (result.last_scanned_height != SCANNED || !WITH_LOCK(w->m_wallet_mutex, return w->mapWallet.empty())) std::abort();
    }
    state.counters["blocks_read"] = static_cast<double>(read);
    state.SetItemsProcessed(state.iterations() * (SCANNED + 1));
    env.StopFilters();
}

// Each iteration needs a wallet that knows no payment, so creating and releasing it happen with
// the clock stopped. Every coinbase is a transaction of its own, so a full scan leaves exactly
// 10000 entries; genesis is scanned but not counted as an item.
void WalletRescanPayments(benchmark::State& state, bool unsafe_sync)
{
    Env& env{TheEnv()};
    const benchutil::MockTimeScope clock{env.end_time};
    env.StopFilters();
    for (auto _ : state) {
        state.PauseTiming();
        auto w{env.Wallet("payer", benchutil::WalletMasterKey(), unsafe_sync)};
        state.ResumeTiming();
        env.Scan(*w, std::nullopt);
        if (WITH_LOCK(w->m_wallet_mutex, return w->mapWallet.size()) != CHAIN_HEIGHT) std::abort();
        state.PauseTiming();
        // Releases the wallet before the next iteration deletes its directory.
        w.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * CHAIN_HEIGHT);
}

void WalletRescanPaymentsSync(benchmark::State& state) { WalletRescanPayments(state, false); }
void WalletRescanPaymentsUnsafeSync(benchmark::State& state) { WalletRescanPayments(state, true); }

} // namespace

BENCHMARK(WalletRescanSlow)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_WalletRescanSlow)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletRescanFast)->Unit(benchmark::kMillisecond);
// One iteration is already a scan of the whole chain; fixing the count stops the library from
// repeating it to fill its minimum time.
BENCHMARK(WalletRescanPaymentsSync)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(WalletRescanPaymentsUnsafeSync)->Unit(benchmark::kMillisecond)->Iterations(1);
