// Loading a wallet file of 10000 transactions (one input, two outputs each,
// one of them the wallet's) and the eight default descriptors with a key
// pool of 1000 into a fresh wallet; the ref_ row reads every row of the same
// file with one bare SELECT and deserializes every "tx" row's transaction.
// A third row times the integrity check that verification runs on the file.
#include <lib/tempdir.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <streams.h>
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

// Writes one wallet file through the wallet's own code, then times reading it through a new
// CWallet, through plain SQLite calls and through the database's own check. File builds the file
// on its first call and gives every row the same one. If a write step fails, ok stays false and
// the rows skip themselves. The plain row stops SQLite after each pass, so no wallet database may
// be open while it runs.
constexpr int KEYPOOL{1000};
constexpr int TXS{10000};

// The file, written once per process.
struct LoadFile {
    testlib::TempDir dir;
    bool ok{false};

    LoadFile()
    {
        auto w{benchutil::SetUpBenchWallet(dir.path(), benchutil::WalletMasterKey(), KEYPOOL)};
        if (!w) return;
        // Taken after w is declared, so on return it is released before the wallet, which owns the
        // mutex, is destroyed.
        LOCK(w->m_wallet_mutex);
        // Null both when no such manager is active and when it is of another type; the scripts
        // below are expanded from a descriptor manager's descriptor.
        auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(w->FindActiveScriptPubKeyMan(OutputType::BECH32, false))};
        if (!spkm) return;
        const WalletDescriptor desc{WITH_LOCK(spkm->m_desc_mutex, return spkm->GetWalletDescriptor())};
        // One database transaction holds all the records: a false from the callback drops them and
        // leaves ok false, so a half-filled file is not timed.
        ok = RunWithinTxn(w->GetDatabase(), "bench transactions", [&](WalletBatch& batch) {
            for (int i = 0; i < TXS; ++i) {
                std::vector<CScript> scripts;
                FlatSigningProvider keys;
                // Ten transactions pay each script: i = 1000 wraps to index 0 again, which keeps
                // the index within the key pool.
                if (!desc.descriptor->ExpandFromCache(i % KEYPOOL, desc.cache, scripts, keys)) return false;
                CMutableTransaction mtx;
                uint256 prev;
                // Two bytes of i tell all 10000 inputs apart, as i stays below 65536; i = 300
                // gives the bytes 44 and 1, then the fixed 1.
                prev.data()[0] = static_cast<unsigned char>(i);
                prev.data()[1] = static_cast<unsigned char>(i >> 8);
                prev.data()[2] = 1;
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
    fs::path File() const { return dir.path() / "wallet.dat"; }
};

const LoadFile& File()
{
    // Other rows select other chains: use the one this was built on.
    SelectParams(ChainType::REGTEST);
    static const LoadFile file;
    return file;
}

void WALLET_LOAD_10000_TXS(benchmark::State& state)
{
    const LoadFile& file{File()};
    if (!file.ok) return benchutil::SkipRow(state, "file set-up failed");
    for (auto _ : state) {
        state.PauseTiming();
        std::shared_ptr<CWallet> w(new CWallet(nullptr, "bench", benchutil::OpenBenchWallet(file.dir.path())),
                                   ReleaseWallet);
        w->m_key_pool_target = KEYPOOL;
        state.ResumeTiming();
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        const DBErrors result{w->PopulateWalletFromDB(error, warnings)};
        state.PauseTiming();
        if (result != DBErrors::LOADED || w->mapWallet.size() != TXS) {
            state.SkipWithError("load failed");
            break;
        }
        // Closing the database and freeing the map are kept out of the timing.
        w.reset();
        state.ResumeTiming();
    }
}

void ref_WALLET_LOAD_10000_TXS(benchmark::State& state)
{
    const LoadFile& file{File()};
    if (!file.ok) return benchutil::SkipRow(state, "file set-up failed");
    // A record key starts with its type, written as a length byte and the characters, so a
    // transaction's starts with byte 2, then t and x.
    const std::string tx_prefix{std::string(1, 2) + "tx"};
    for (auto _ : state) {
        sqlite3* db{nullptr};
        sqlite3_stmt* stmt{nullptr};
        // If opening fails, the statement stays null, and finalizing null does nothing; the handle
        // has to be closed even then.
        if (sqlite3_open_v2(fs::PathToUtf8(file.File()).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db, "SELECT key, value FROM main", -1, &stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            sqlite3_close(db);
            state.SkipWithError("sqlite");
            break;
        }
        size_t txs{0};
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* key{static_cast<const std::byte*>(sqlite3_column_blob(stmt, 0))};
            const auto* value{static_cast<const std::byte*>(sqlite3_column_blob(stmt, 1))};
            DataStream k{std::span{key, static_cast<size_t>(sqlite3_column_bytes(stmt, 0))}};
            DataStream v{std::span{value, static_cast<size_t>(sqlite3_column_bytes(stmt, 1))}};
            if (k.size() > tx_prefix.size() && std::memcmp(k.data(), tx_prefix.data(), tx_prefix.size()) == 0) {
                CWalletTx wtx{nullptr, TxStateInactive{}};
                v >> wtx;
                ++txs;
            }
        }
        // The statement goes first: sqlite3_close refuses a connection that still has one.
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        // The wallet configures SQLite before it starts it: leave it
        // stopped, as no wallet database is open.
        state.PauseTiming();
        sqlite3_shutdown();
        // A stepping error ends the loop just as the last row does, so the count is what tells a
        // full read from a broken one.
        if (txs != TXS) {
            state.SkipWithError("rows");
            break;
        }
        state.ResumeTiming();
    }
}

void WALLET_LOAD_INTEGRITY_CHECK(benchmark::State& state)
{
    const LoadFile& file{File()};
    if (!file.ok) return benchutil::SkipRow(state, "file set-up failed");
    auto db{benchutil::OpenBenchWallet(file.dir.path())};
    for (auto _ : state) {
        bilingual_str error;
        if (!db->Verify(error)) state.SkipWithError("verify failed");
    }
}

} // namespace

BENCHMARK(WALLET_LOAD_10000_TXS)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_WALLET_LOAD_10000_TXS)->Unit(benchmark::kMillisecond);
BENCHMARK(WALLET_LOAD_INTEGRITY_CHECK)->Unit(benchmark::kMillisecond);
