// Reading one record type out of a wallet: 10000 records by prefix cursor
// out of 20000 through the wallet's SQLite batch, against ref_ a bare
// sqlite3 range SELECT over a copy of the same file on a connection with
// the same locking mode, copying the same bytes out. The ratio is what the
// batch and cursor layer adds.
#include <chainparams.h>
#include <lib/tempdir.h>
#include <streams.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string Prefix(const std::string& type) { return std::string(1, static_cast<char>(type.size())) + type; }

const std::string kTxPrefix{Prefix("tx")};

struct WalletFile {
    testlib::TempDir dir;
    std::unique_ptr<wallet::SQLiteDatabase> db;
    std::unique_ptr<wallet::DatabaseBatch> batch;
    sqlite3* ref{nullptr};
    std::vector<std::byte> start, end;

    WalletFile()
    {
        SelectParams(ChainType::MAIN);
        wallet::DatabaseStatus status;
        bilingual_str error;
        db = wallet::MakeSQLiteDatabase(dir.path() / "w", wallet::DatabaseOptions{}, status, error);
        if (!db) std::abort();
        batch = db->MakeBatch();
        if (!batch->TxnBegin()) std::abort();
        // Two types of 10000 records each, interleaved in key order by their
        // ids: "tx" (a 32-byte id, 200-byte value) and "txextra".
        for (uint32_t i{0}; i < 10000; ++i) {
            for (const std::string& type : {kTxPrefix, Prefix("txextra")}) {
                std::string key{type};
                for (int b{0}; b < 8; ++b) key.append(reinterpret_cast<const char*>(&i), sizeof(i));
                const std::string value(200, static_cast<char>(i));
                if (!batch->WriteKey(DataStream{std::as_bytes(std::span{key})}, DataStream{std::as_bytes(std::span{value})})) std::abort();
            }
        }
        if (!batch->TxnCommit()) std::abort();
        if (!db->Backup(fs::PathToUtf8(dir.path() / "ref.dat"))) std::abort();
        if (sqlite3_open_v2(fs::PathToUtf8(dir.path() / "ref.dat").c_str(), &ref, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
        sqlite3_exec(ref, "PRAGMA locking_mode = exclusive", nullptr, nullptr, nullptr);
        start.assign(std::as_bytes(std::span{kTxPrefix}).begin(), std::as_bytes(std::span{kTxPrefix}).end());
        end = wallet::PrefixRangeEnd(start);
    }
    ~WalletFile()
    {
        // Before the last wallet database shuts SQLite down.
        sqlite3_close(ref);
        batch.reset();
        db.reset();
    }
};

WalletFile& File()
{
    // Other rows select other chains: use the one this was built on.
    SelectParams(ChainType::MAIN);
    static WalletFile file;
    return file;
}

void WalletPrefixCursor10000Of20000(benchmark::State& state)
{
    auto& f{File()};
    DataStream key, value;
    for (auto _ : state) {
        auto cursor{f.batch->GetNewPrefixCursor(std::as_bytes(std::span{kTxPrefix}))};
        int n{0};
        while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::MORE) ++n;
        if (n != 10000) state.SkipWithError("wrong record count");
        benchmark::DoNotOptimize(value.size());
    }
}
BENCHMARK(WalletPrefixCursor10000Of20000)->Unit(benchmark::kMillisecond);

void ref_WalletPrefixCursor10000Of20000(benchmark::State& state)
{
    auto& f{File()};
    std::vector<std::byte> key, value;
    for (auto _ : state) {
        sqlite3_stmt* stmt{nullptr};
        sqlite3_prepare_v2(f.ref, "SELECT key, value FROM main WHERE key >= ? AND key < ?", -1, &stmt, nullptr);
        sqlite3_bind_blob(stmt, 1, f.start.data(), static_cast<int>(f.start.size()), SQLITE_STATIC);
        sqlite3_bind_blob(stmt, 2, f.end.data(), static_cast<int>(f.end.size()), SQLITE_STATIC);
        int n{0};
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* k{static_cast<const std::byte*>(sqlite3_column_blob(stmt, 0))};
            key.assign(k, k + sqlite3_column_bytes(stmt, 0));
            const auto* v{static_cast<const std::byte*>(sqlite3_column_blob(stmt, 1))};
            value.assign(v, v + sqlite3_column_bytes(stmt, 1));
            ++n;
        }
        sqlite3_finalize(stmt);
        if (n != 10000) state.SkipWithError("wrong record count");
        benchmark::DoNotOptimize(value.size());
    }
}
BENCHMARK(ref_WalletPrefixCursor10000Of20000)->Unit(benchmark::kMillisecond);

} // namespace
