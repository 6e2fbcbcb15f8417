// The GUI's transaction list: getWalletTxs over a wallet of 10000 one-input,
// two-output transactions, one output of each paying to the wallet, with
// the eight default managers. The ref_ row walks mapWallet and asks IsMine
// of every output without building any record.
#include <chainparams.h>
#include <interfaces/wallet.h>
#include <key.h>
#include <lib/tempdir.h>
#include <random.h>
#include <wallet/context.h>
#include <wallet/interfaces.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace wallet;

// Fills a wallet's transaction map in memory and times two ways of reading it back. Each row
// builds its own TxWallet before its loop, and the loops only read, so every iteration sees the
// same 10000 entries. The fixed random sequence gives both rows the same made-up inputs and
// foreign outputs. The first row goes through the interface object; the second takes the wallet
// lock and walks the map itself.
struct TxWallet {
    // Declared before the wallet so that it is destroyed after it: the wallet's database file lies
    // in this directory.
    testlib::TempDir dir;
    WalletContext context;
    std::shared_ptr<CWallet> wallet;
    TxWallet()
    {
        SelectParams(ChainType::REGTEST);
        // The signing context is shared by the whole process, so it is made only when no earlier
        // row has; creating the wallet's keys below needs it.
        if (secp256k1_context_sign == nullptr) InitSigningContext();
        DatabaseOptions options;
        options.unsafe_sync = true;
        options.verify_integrity = false;
        DatabaseStatus status;
        bilingual_str error;
        wallet = std::shared_ptr<CWallet>(new CWallet(nullptr, "bench", MakeSQLiteDatabase(dir.path(), options, status, error)),
                                          ReleaseWallet);
        LOCK(wallet->m_wallet_mutex);
        wallet->m_key_pool_target = 100;
        wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        wallet->SetupDescriptorScriptPubKeyMans();
        const CScript mine{GetScriptForDestination(*wallet->GetNewDestination(OutputType::BECH32, ""))};
        FastRandomContext rng{/*fDeterministic=*/true};
        for (int i = 0; i < 10000; ++i) {
            CMutableTransaction mtx;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(rng.Rand256()), 0});
            mtx.vout.emplace_back(1000, mine);
            const uint256 other{rng.Rand256()};
            mtx.vout.emplace_back(2000, CScript() << OP_0 << std::vector<unsigned char>(other.begin(), other.begin() + 20));
            const CTransactionRef tx{std::make_shared<const CTransaction>(std::move(mtx))};
            // Built in place in the map rather than through AddToWallet, so no transaction record
            // is written to the database.
            wallet->mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(tx->GetHash()),
                                      std::forward_as_tuple(tx, TxStateInactive{}));
        }
    }
};

void WALLET_GET_WALLET_TXS_10000(benchmark::State& state)
{
    TxWallet w;
    const auto iface{interfaces::MakeWallet(w.context, w.wallet)};
    for (auto _ : state) {
        // The list is destroyed inside the loop, so freeing its records is timed too.
        const auto txs{iface->getWalletTxs()};
        benchmark::DoNotOptimize(txs.size());
    }
}

void ref_WALLET_GET_WALLET_TXS_10000(benchmark::State& state)
{
    TxWallet w;
    for (auto _ : state) {
        LOCK(w.wallet->m_wallet_mutex);
        size_t mine{0};
        for (const auto& [txid, wtx] : w.wallet->mapWallet) {
            for (const CTxOut& txout : wtx.tx->vout) mine += w.wallet->IsMine(txout);
        }
        benchmark::DoNotOptimize(mine);
    }
}

} // namespace

BENCHMARK(WALLET_GET_WALLET_TXS_10000)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_WALLET_GET_WALLET_TXS_10000)->Unit(benchmark::kMillisecond);
