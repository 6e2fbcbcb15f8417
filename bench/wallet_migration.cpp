// A whole legacy wallet migration on a regtest node at genesis: a legacy file
// of 2000 keys (an HD seed that derived 1000 external and 499 internal keys,
// and 500 plain keys) and 5000 transactions paying them, migrated through
// MigrateWalletByName (backup, storage move, conversion, install, reload).
// The conversion row times the conversion alone (GetDescriptorsForLegacy on
// the same wallet once its storage was moved), to read its share of the
// whole. Copying the file in place and unloading the results are not timed.
#include <chainparams.h>
#include <common/args.h>
#include <interfaces/chain.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <node/context.h>
#include <util/signalinterrupt.h>
#include <util/task_runner.h>
#include <validation.h>
#include <validationinterface.h>
#include <wallet/context.h>
#include <wallet/migrate_wallet.h>
#include <wallet/wallet.h>

#include <lib/tempdir.h>
#include "regtest_node.h"
#include <wallet/legacy_wallet_fixture.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using namespace wallet;

// Builds a node and one packed legacy wallet file once per process, then converts a fresh copy of
// that file in each iteration. Both rows share the Env from TheEnv and call PlaceLegacy first,
// because a migration changes the wallet directory; each must let go of its wallets before the
// next copy is placed. A failed step or an unexpected count aborts the process, so no time is
// reported for it. InlineRunner runs validation callbacks at once on the calling thread, which is
// why it has nothing to flush or count.
struct InlineRunner : util::TaskRunnerInterface {
    void insert(std::function<void()> func) override { func(); }
    void flush() override {}
    size_t size() override { return 0; }
};

// The index fills the first four bytes, so each i gives a different key. The 0x11 bytes after them
// keep the secret above zero for i = 0 and below the curve order for i = 0xffffffff.
CKey KeyOf(uint32_t i)
{
    std::vector<unsigned char> secret(32, 0x11);
    std::memcpy(secret.data(), &i, sizeof(i));
    CKey key;
    key.Set(std::span{secret}, true);
    return key;
}

struct Env {
    testlib::TempDir dir;
    ArgsManager args;
    benchnode::RegtestNode rn{/*with_mempool=*/true};
    std::unique_ptr<interfaces::Chain> chain;
    WalletContext context;
    fs::path wallet_dir;
    // Lies outside wallet_dir, so PlaceLegacy can empty that directory and still copy from here.
    fs::path packed;

    Env()
    {
        if (secp256k1_context_sign == nullptr) InitSigningContext();
        args.ForceSetArg("-datadir", fs::PathToUtf8(dir.path()));
        wallet_dir = dir.path() / "wallets";
        fs::create_directories(wallet_dir);
        args.ForceSetArg("-walletdir", fs::PathToUtf8(wallet_dir));
        args.ForceSetArg("-unsafesqlitesync", "1");
        // The reloaded wallets attach to the chain and offer their unconfirmed
        // transactions to the mempool; no block is connected.
        rn.node.args = &args;
        rn.node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<InlineRunner>());
        chain = interfaces::MakeChain(rn.node);
        context.chain = chain.get();
        context.args = &args;

        wallettest::LegacyRecords r;
        std::vector<CScript> paid;
        const CExtKey master{r.Seed(KeyOf(0xffffffff), 1000, 499)};
        for (uint32_t i = 0; i < 1000; ++i) {
            // Derives m/0h/0h/ih, the external chain of a legacy HD wallet, from the seed's master
            // key, so these payments go to keys the seed covers.
            const CExtKey child{wallettest::DeriveHardened(
                master, {wallettest::HARDENED, wallettest::HARDENED, wallettest::HARDENED | i})};
            paid.push_back(GetScriptForDestination(WitnessV0KeyHash{child.key.GetPubKey()}));
        }
        for (uint32_t i = 0; i < 500; ++i) {
            const CKey key{KeyOf(i)};
            r.Key(key);
            paid.push_back(GetScriptForDestination(PKHash{key.GetPubKey()}));
        }
        for (uint32_t i = 0; i < 5000; ++i) {
            CMutableTransaction mtx;
            uint256 prev;
            std::memcpy(prev.data(), &i, sizeof(i));
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
            // paid holds 1500 scripts, 1000 from the seed and 500 plain: transaction 1500 pays
            // script 0 again, and the first 500 scripts get four payments, the others three.
            mtx.vout.emplace_back(1000 + i, paid[i % paid.size()]);
            mtx.vout.emplace_back(2000, CScript{} << OP_1);
            r.Tx(std::make_shared<const CTransaction>(std::move(mtx)), TxStateInactive{});
        }
        CBlockLocator genesis;
        genesis.vHave = {rn.params->GetGenesisBlock().GetHash()};
        // The recorded best block is genesis, the node's own tip, so a reloaded wallet has no
        // later blocks to scan.
        r.BestBlock(genesis);
        packed = wallettest::DbLoad(dir.path(), "legacy.dat", r.Take(), 4096, false);
    }
    ~Env()
    {
        // The wallets use the chain interface, so they are unloaded before it is destroyed.
        UnloadAllWallets(context);
        chain.reset();
    }

    void PlaceLegacy()
    {
        fs::remove_all(wallet_dir);
        fs::create_directories(wallet_dir / "w");
        fs::copy_file(packed, wallet_dir / "w" / "wallet.dat");
    }
};

Env& TheEnv()
{
    // Other rows select other chains: use the one this was built on.
    SelectParams(ChainType::REGTEST);
    static Env env;
    return env;
}

void WalletMigrateLegacy2000Keys5000Txs(benchmark::State& state)
{
    Env& env{TheEnv()};
    for (auto _ : state) {
        state.PauseTiming();
        env.PlaceLegacy();
        state.ResumeTiming();
        auto res{MigrateWalletByName("w", "", env.context)};
        if (!res) {
            fprintf(stderr, "%s\n", util::ErrorString(res).original.c_str());
            std::abort();
        }
        state.PauseTiming();
        // Each transaction pays a key of the wallet, so all 5000 must stay in the main wallet.
        if (WITH_LOCK(res->wallet->m_wallet_mutex, return res->wallet->mapWallet.size()) != 5000) std::abort();
        // The result shares ownership of the wallet: letting go first lets the unload close it
        // before the next PlaceLegacy deletes its files.
        res->wallet.reset();
        UnloadAllWallets(env.context);
        state.ResumeTiming();
    }
}
BENCHMARK(WalletMigrateLegacy2000Keys5000Txs)->Unit(benchmark::kMillisecond)->Iterations(3);

void WalletMigrateLegacy2000Keys5000TxsConversion(benchmark::State& state)
{
    Env& env{TheEnv()};
    for (auto _ : state) {
        state.PauseTiming();
        env.PlaceLegacy();
        // With no chain in this context, the wallet loads detached from the node.
        WalletContext empty_context;
        empty_context.args = &env.args;
        DatabaseOptions options;
        options.must_exist = true;
        options.required_format = WalletDatabaseFormat::BDB_RO;
        DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        auto w{CWallet::LoadExistingWallet(empty_context, "w", OpenWalletDatabase(env.args, "w", options, status, error),
                                           error, warnings)};
        if (!w) std::abort();
        {
            // This block ends before w is reset, so the lock is released while the wallet that
            // owns the mutex still exists.
            LOCK(w->m_wallet_mutex);
            if (!w->MigrateToSQLite(env.args, error)) std::abort();
            state.ResumeTiming();
            auto data{w->GetDescriptorsForLegacy(error)};
            state.PauseTiming();
            // There are fewer managers than the 2000 keys, so some cover several keys; a change in
            // how the conversion groups keys ends the run here.
            if (!data || data->descriptor_managers.size() != 503) std::abort();
            data.reset();
        }
        w.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(WalletMigrateLegacy2000Keys5000TxsConversion)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
