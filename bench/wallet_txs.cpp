// The wallet's transaction records: loading the "tx" records of a file of
// 20000 transactions (one input, two outputs, one of them the wallet's)
// through the record loader into a fresh wallet, against ref_ a bare SQLite
// read of the same rows with each row's transaction deserialized; and adding
// new transactions one after another with AddToWallet, with the default
// synchronous writes and with -unsafesqlitesync.
#include <lib/tempdir.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <streams.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_skip.h"
#include "wallet_bench.h"

namespace {

using namespace wallet;

// Two pairs of rows share the helpers here. The load rows read one wallet file that TxFile builds
// once and keeps for the whole process, first through LoadTxRecords and then, as the reference,
// through plain SQLite. The add rows each set up their own wallet in a temporary directory and
// time only the AddToWallet calls. BenchTx makes the transactions for both. A set-up that fails is
// reported on the row, not timed.
constexpr int KEYPOOL{100};
constexpr int TXS{20000};

// The index goes into the first three bytes of the previous txid, low byte first, so indexes below
// 2^24 spend different outpoints and no two transactions conflict. For i = 300 the bytes are 44,
// 1, 0 and then the constant 2, which keeps the hash from being all zero at i = 0.
CTransactionRef BenchTx(int i, const CScript& mine)
{
    CMutableTransaction mtx;
    uint256 prev;
    prev.data()[0] = static_cast<unsigned char>(i);
    prev.data()[1] = static_cast<unsigned char>(i >> 8);
    prev.data()[2] = static_cast<unsigned char>(i >> 16);
    prev.data()[3] = 2;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
    mtx.vout.emplace_back(100000 + i, mine);
    mtx.vout.emplace_back(50000, CScript{} << OP_1);
    return std::make_shared<const CTransaction>(std::move(mtx));
}

// ok stays false if the wallet could not be set up or a write failed, so a row must test it before
// it reads the file.
struct TxFile {
    testlib::TempDir dir;
    CScript mine;
    bool ok{false};

    TxFile()
    {
        auto w{benchutil::SetUpBenchWallet(dir.path(), benchutil::WalletMasterKey(), KEYPOOL)};
        if (!w) return;
        mine = benchutil::FirstReceiveScript(*w);
        // Declared after w, so the mutex is released before the constructor lets go of the wallet
        // that holds it.
        LOCK(w->m_wallet_mutex);
        // One database transaction covers all the writes, so the file is committed once and not
        // 20000 times. A false from the callback ends up in ok.
        ok = RunWithinTxn(w->GetDatabase(), "bench transactions", [&](WalletBatch& batch) {
            for (int i = 0; i < TXS; ++i) {
                CWalletTx wtx{BenchTx(i, mine), TxStateInactive{}};
                // Positions run from 0 to 19999, which agrees with the next free position of 20000
                // stored after the loop.
                wtx.nOrderPos = i;
                wtx.nTimeReceived = 1700000000 + i;
                if (!batch.WriteTx(wtx)) return false;
            }
            return batch.WriteOrderPosNext(TXS);
        });
    }
    fs::path File() const { return dir.path() / "wallet.dat"; }
};

const TxFile& File()
{
    // Other rows select other chains: use the one this was built on.
    SelectParams(ChainType::REGTEST);
    // Built on the first call, after the chain is selected, because the wallet set-up in the
    // constructor depends on the chain. Later calls only select the chain again and return the
    // same file.
    static const TxFile file;
    return file;
}

void WALLET_LOAD_20000_TX_RECORDS(benchmark::State& state)
{
    const TxFile& file{File()};
    if (!file.ok) return benchutil::SkipRow(state, "file set-up failed");
    for (auto _ : state) {
        state.PauseTiming();
        std::shared_ptr<CWallet> w(new CWallet(nullptr, "bench", benchutil::OpenBenchWallet(file.dir.path())),
                                   ReleaseWallet);
        // Opening the wallet and making the batch stay outside the timed part, which holds the
        // record loader alone.
        auto batch{w->GetDatabase().MakeBatch()};
        state.ResumeTiming();
        bool any_unordered{false};
        const DBErrors result{LoadTxRecords(w.get(), *batch, any_unordered)};
        state.PauseTiming();
        // The count is checked as well as the result, since a load that dropped records would
        // otherwise show up as a fast one.
        if (result != DBErrors::LOADED || w->mapWallet.size() != TXS) {
            state.SkipWithError("load failed");
            break;
        }
        // The batch came from the wallet's database, so it goes first. Both are released with the
        // clock stopped.
        batch.reset();
        w.reset();
        state.ResumeTiming();
    }
}

void ref_WALLET_LOAD_20000_TX_RECORDS(benchmark::State& state)
{
    const TxFile& file{File()};
    if (!file.ok) return benchutil::SkipRow(state, "file set-up failed");
    const std::string tx_prefix{std::string(1, 2) + "tx"};
    for (auto _ : state) {
        // Unlike in the wallet row, opening and closing the database are inside the timed part
        // here.
        sqlite3* db{nullptr};
        sqlite3_stmt* stmt{nullptr};
        if (sqlite3_open_v2(fs::PathToUtf8(file.File()).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db, "SELECT key, value FROM main WHERE key >= ?1 AND key < ?2", -1, &stmt,
                               nullptr) != SQLITE_OK) {
            // SQLite can hand back a handle even when the open fails, so it is closed here too.
            // Both calls accept null.
            sqlite3_finalize(stmt);
            sqlite3_close(db);
            state.SkipWithError("sqlite");
            break;
        }
        // A record key is the three prefix bytes and a 32-byte txid, 35 in all. This exclusive
        // bound has 33 bytes of 0xff after the prefix, so even a txid of all 0xff sorts below it.
        const std::string end{std::string(1, 2) + "tx" + std::string(32, '\xff') + '\xff'};
        // SQLITE_STATIC means SQLite keeps the pointers and makes no copy, so both strings must
        // live until the statement is finalized.
        sqlite3_bind_blob(stmt, 1, tx_prefix.data(), static_cast<int>(tx_prefix.size()), SQLITE_STATIC);
        sqlite3_bind_blob(stmt, 2, end.data(), static_cast<int>(end.size()), SQLITE_STATIC);
        size_t txs{0};
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            // The column pointer is good only until the next step, so the row is decoded before
            // the loop moves on.
            const auto* value{static_cast<const std::byte*>(sqlite3_column_blob(stmt, 1))};
            DataStream v{std::span{value, static_cast<size_t>(sqlite3_column_bytes(stmt, 1))}};
            CTransactionRef tx;
            v >> TX_SER_WITH_WITNESS(tx);
            benchmark::DoNotOptimize(tx);
            ++txs;
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        // The wallet configures SQLite before it starts it: leave it
        // stopped, as no wallet database is open.
        state.PauseTiming();
        sqlite3_shutdown();
        if (txs != TXS) {
            state.SkipWithError("rows");
            break;
        }
        state.ResumeTiming();
    }
}

// AddToWallet of new records, one after another; each writes its record
// and the next order position.
void AddToWalletRows(benchmark::State& state, bool unsafe_sync)
{
    // Declared before w, so the wallet is released before its directory goes away.
    testlib::TempDir dir;
    std::shared_ptr<CWallet> w;
    {
        DatabaseOptions options;
        options.unsafe_sync = unsafe_sync;
        options.verify_integrity = false;
        DatabaseStatus status;
        bilingual_str error;
        w.reset(new CWallet(nullptr, "bench", MakeSQLiteDatabase(dir.path(), options, status, error)), ReleaseWallet);
        LOCK(w->m_wallet_mutex);
        // Set before the descriptors are created, so that their key pools are filled to this size.
        w->m_key_pool_target = KEYPOOL;
        w->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
        if (!RunWithinTxn(w->GetDatabase(), "setup descriptors", [&](WalletBatch& batch) {
                w->SetupDescriptorsFromMasterKey(batch, benchutil::WalletMasterKey());
                return true;
            })) {
            state.SkipWithError("set-up failed");
            return;
        }
    }
    const CScript mine{benchutil::FirstReceiveScript(*w)};
    // Counts across iterations so that every call adds a new transaction. Starting again at 0 for
    // another run is fine, because each run has a fresh wallet.
    int i{0};
    for (auto _ : state) {
        if (!w->AddToWallet(BenchTx(i++, mine), TxStateInMempool{})) state.SkipWithError("write failed");
    }
}

void WALLET_ADD_TO_WALLET(benchmark::State& state) { AddToWalletRows(state, /*unsafe_sync=*/false); }
void WALLET_ADD_TO_WALLET_UNSAFE_SYNC(benchmark::State& state) { AddToWalletRows(state, /*unsafe_sync=*/true); }

} // namespace

BENCHMARK(WALLET_LOAD_20000_TX_RECORDS)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_WALLET_LOAD_20000_TX_RECORDS)->Unit(benchmark::kMillisecond);
BENCHMARK(WALLET_ADD_TO_WALLET)->Unit(benchmark::kMicrosecond);
BENCHMARK(WALLET_ADD_TO_WALLET_UNSAFE_SYNC)->Unit(benchmark::kMicrosecond);
