// Backing up a wallet file of 10000 transactions and the eight default
// descriptors with a key pool of 1000, as backupwallet does it: the wallet
// lock held for the whole copy, the copy written beside the destination and
// renamed into place. The row's time is the time the lock is held. The ref_
// row is a bare SQLite online backup of the same file in one step.
#include <lib/tempdir.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_skip.h"
#include "wallet_bench.h"

namespace {

using namespace wallet;

constexpr int KEYPOOL{1000};
constexpr int TXS{10000};

// The file, written once per process.
struct BackupFile {
    testlib::TempDir dir;
    bool ok{false};

    BackupFile()
    {
        auto w{benchutil::SetUpBenchWallet(dir.path() / "w", benchutil::WalletMasterKey(), KEYPOOL)};
        if (!w) return;
        LOCK(w->m_wallet_mutex);
        auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(w->FindActiveScriptPubKeyMan(OutputType::BECH32, false))};
        if (!spkm) return;
        const WalletDescriptor desc{WITH_LOCK(spkm->m_desc_mutex, return spkm->GetWalletDescriptor())};
        ok = RunWithinTxn(w->GetDatabase(), "bench transactions", [&](WalletBatch& batch) {
            for (int i = 0; i < TXS; ++i) {
                std::vector<CScript> scripts;
                FlatSigningProvider keys;
                if (!desc.descriptor->ExpandFromCache(i % KEYPOOL, desc.cache, scripts, keys)) return false;
                CMutableTransaction mtx;
                uint256 prev;
                prev.data()[0] = static_cast<unsigned char>(i);
                prev.data()[1] = static_cast<unsigned char>(i >> 8);
                prev.data()[2] = 2;
                mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
                mtx.vout.emplace_back(100000 + i, scripts.at(0));
                mtx.vout.emplace_back(50000, CScript{} << OP_1);
                CWalletTx wtx{std::make_shared<const CTransaction>(std::move(mtx)), TxStateInactive{}};
                wtx.nOrderPos = i;
                wtx.nTimeReceived = 1700000000 + i;
                if (!batch.WriteTx(wtx)) return false;
            }
            return batch.WriteOrderPosNext(TXS);
        });
    }
    fs::path WalletDir() const { return dir.path() / "w"; }
    fs::path Destination() const { return dir.path() / "backup.dat"; }
};

const BackupFile& File()
{
    // Other rows select other chains: use the one this was built on.
    SelectParams(ChainType::REGTEST);
    static const BackupFile file;
    return file;
}

void WALLET_BACKUP_10000_TXS(benchmark::State& state)
{
    const BackupFile& file{File()};
    if (!file.ok) return benchutil::SkipRow(state, "file set-up failed");
    std::shared_ptr<CWallet> w(new CWallet(nullptr, "bench", benchutil::OpenBenchWallet(file.WalletDir())),
                               ReleaseWallet);
    const std::string dest{fs::PathToUtf8(file.Destination())};
    for (auto _ : state) {
        bool ok;
        {
            LOCK(w->m_wallet_mutex);
            ok = w->BackupWallet(dest);
        }
        state.PauseTiming();
        fs::remove(file.Destination());
        // The library refuses a timing call after an error.
        if (!ok) {
            state.SkipWithError("backup failed");
            break;
        }
        state.ResumeTiming();
    }
}

void ref_WALLET_BACKUP_10000_TXS(benchmark::State& state)
{
    const BackupFile& file{File()};
    if (!file.ok) return benchutil::SkipRow(state, "file set-up failed");
    const std::string source{fs::PathToUtf8(file.WalletDir() / "wallet.dat")};
    const std::string dest{fs::PathToUtf8(file.Destination())};
    for (auto _ : state) {
        sqlite3* from{nullptr};
        sqlite3* to{nullptr};
        bool ok{sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                sqlite3_open(dest.c_str(), &to) == SQLITE_OK};
        sqlite3_backup* backup{ok ? sqlite3_backup_init(to, "main", from, "main") : nullptr};
        ok = backup && sqlite3_backup_step(backup, -1) == SQLITE_DONE;
        if (backup) ok = sqlite3_backup_finish(backup) == SQLITE_OK && ok;
        sqlite3_close(to);
        sqlite3_close(from);
        state.PauseTiming();
        fs::remove(file.Destination());
        // The wallet configures SQLite before it starts it: leave it
        // stopped, as no wallet database is open.
        sqlite3_shutdown();
        if (!ok) {
            state.SkipWithError("sqlite");
            break;
        }
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(WALLET_BACKUP_10000_TXS)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_WALLET_BACKUP_10000_TXS)->Unit(benchmark::kMillisecond);
