// The wallet dump file of a new wallet with 100000 more records (34-byte
// keys, 100-byte values) of a kind the wallet does not read:
// WriteWalletDump against ref_ a bare sqlite3 SELECT of the same rows on a
// copy of the file, hex-encoding each; CreateWalletFromDump of that dump
// against ref_ a bare insert of the same rows, already decoded, in one
// transaction into a new table of the same layout. Both sides skip waiting
// for the disk on SQLite; the dump writer still makes its file durable.
#include <chainparams.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <lib/tempdir.h>
#include <span.h>
#include <streams.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/dump.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/wallettool.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// A static DumpFixture builds the source wallet once, then derives from it a copy for bare sqlite3
// reads, the decoded rows for bare inserts and a dump file for the import row. The write rows read
// the source or its copy, and the import rows build a new database in each iteration. Output paths
// come from Fresh, and their choice and the clean-up are kept out of the timing. Set-up failures
// abort the process, while a failure in a loop marks the row as skipped.
constexpr int kRecords{100000};

struct DumpFixture {
    testlib::TempDir dir;
    std::unique_ptr<wallet::SQLiteDatabase> db;
    sqlite3* ref{nullptr};
    // Each record of the copied file, the wallet's own included; its size is also the row count
    // the ref_ write row expects.
    std::vector<std::pair<std::vector<unsigned char>, std::vector<unsigned char>>> rows;
    fs::path dump;
    // Shared by all of Fresh's prefixes, so the numbers keep rising across rows.
    int runs{0};

    DumpFixture()
    {
        SelectParams(ChainType::REGTEST);
        // Creating a descriptor wallet makes keys, which needs the signing context. Another row
        // may have set it up already.
        if (secp256k1_context_sign == nullptr) InitSigningContext();
        wallet::DatabaseOptions options;
        options.unsafe_sync = true;
        {
            // A wallet that loads: the dump reader keeps only such a wallet.
            wallet::DatabaseOptions create{options};
            create.must_create = true;
            create.creation_flags = wallet::WALLET_FLAG_DESCRIPTORS;
            create.required_format = wallet::WalletDatabaseFormat::SQLITE;
            // The returned wallet is not kept, so the file can be opened again below as a plain
            // database.
            if (!wallet::WalletTool::OpenToolWallet("src", dir.path() / "src", create)) std::abort();
        }
        wallet::DatabaseStatus status;
        bilingual_str error;
        db = wallet::MakeSQLiteDatabase(dir.path() / "src", options, status, error);
        if (!db) std::abort();
        auto batch{db->MakeBatch()};
        // One transaction for the whole fill, which spares a commit per record.
        if (!batch->TxnBegin()) std::abort();
        // Records of a kind the wallet does not read, so their contents
        // cannot make it fail to load.
        for (uint32_t i{0}; i < kRecords; ++i) {
            // A length byte and a two-letter type, 3 bytes in all; the 31 added below make 34.
            std::vector<unsigned char> key{2, 'z', 'z'};
            // Repeats the four bytes of a 32-bit product, lowest first. The multiplier is odd, so
            // different i give different products and no two keys collide. For i = 1 the product
            // is 0x9E3779B1 and the bytes run B1 79 37 9E B1 and so on. Neighbouring i land far
            // apart in key order.
            for (int b{0}; b < 31; ++b) key.push_back(static_cast<unsigned char>((i * 2654435761u) >> (b % 4 * 8)));
            std::vector<unsigned char> value(100, static_cast<unsigned char>(i));
            if (!batch->WriteKey(DataStream{std::span{key}}, DataStream{std::span{value}})) std::abort();
        }
        if (!batch->TxnCommit()) std::abort();
        batch.reset();
        // The bare connection gets its own file, so its lock and the wallet database's cannot
        // block each other.
        if (!db->Backup(fs::PathToUtf8(dir.path() / "ref.dat"))) std::abort();
        if (sqlite3_open_v2(fs::PathToUtf8(dir.path() / "ref.dat").c_str(), &ref, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
        // In this mode SQLite keeps its file lock between statements, so the ref_ row does not
        // take it again for each SELECT.
        sqlite3_exec(ref, "PRAGMA locking_mode = exclusive", nullptr, nullptr, nullptr);
        // The ref_ rows handle the same records, the wallet's own included.
        sqlite3_stmt* stmt{nullptr};
        sqlite3_prepare_v2(ref, "SELECT key, value FROM main", -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* k{static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 0))};
            const auto* v{static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 1))};
            // Copied at once, because SQLite's column pointers do not outlive the next step.
            rows.emplace_back(std::vector<unsigned char>(k, k + sqlite3_column_bytes(stmt, 0)),
                              std::vector<unsigned char>(v, v + sqlite3_column_bytes(stmt, 1)));
        }
        sqlite3_finalize(stmt);
        // A lower bound, not an exact count, since the wallet's own records come on top of
        // kRecords.
        if (rows.size() < size_t{kRecords}) std::abort();
        dump = dir.path() / "fixture.dump";
        ArgsManager args;
        args.ForceSetArg("-dumpfile", fs::PathToUtf8(dump));
        // This dump is written once and is the input of each import iteration.
        if (!wallet::WriteWalletDump(args, *db, error)) std::abort();
    }
    ~DumpFixture()
    {
        // Closed before db, since destroying the last wallet database may shut SQLite down. The
        // directory is the first member, so it goes last, after both files are closed.
        sqlite3_close(ref);
        db.reset();
    }
    // Returns an unused path without creating anything. Successive calls might give out0, out1,
    // w2.
    fs::path Fresh(const std::string& what) { return dir.path() / fs::PathFromUtf8(what + std::to_string(runs++)); }
};

DumpFixture& Fixture()
{
    // Other rows select other chains: use the one this was built on.
    SelectParams(ChainType::REGTEST);
    static DumpFixture fixture;
    return fixture;
}

void WalletDumpWrite100000(benchmark::State& state)
{
    auto& f{Fixture()};
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path out{f.Fresh("out")};
        ArgsManager args;
        args.ForceSetArg("-dumpfile", fs::PathToUtf8(out));
        bilingual_str error;
        state.ResumeTiming();
        const bool ok{wallet::WriteWalletDump(args, *f.db, error)};
        state.PauseTiming();
        // Removed before the result is checked, so a failed run leaves no file behind either.
        fs::remove(out);
        if (!ok) {
            state.SkipWithError(error.original.c_str());
            break;
        }
        // The timer must be running again here, because the next iteration begins by pausing it.
        state.ResumeTiming();
    }
}
BENCHMARK(WalletDumpWrite100000)->Unit(benchmark::kMillisecond);

void ref_WalletDumpWrite100000(benchmark::State& state)
{
    auto& f{Fixture()};
    for (auto _ : state) {
        sqlite3_stmt* stmt{nullptr};
        sqlite3_prepare_v2(f.ref, "SELECT key, value FROM main", -1, &stmt, nullptr);
        size_t bytes{0};
        int n{0};
        std::string line;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* k{static_cast<const uint8_t*>(sqlite3_column_blob(stmt, 0))};
            const auto* v{static_cast<const uint8_t*>(sqlite3_column_blob(stmt, 1))};
            line = HexStr(std::span{k, size_t(sqlite3_column_bytes(stmt, 0))});
            line += ',';
            line += HexStr(std::span{v, size_t(sqlite3_column_bytes(stmt, 1))});
            // Adding up the lengths gives the encoding a result that is used; no file is written
            // here. A 34-byte key and 100-byte value make 68 + 1 + 200 = 269 characters.
            bytes += line.size();
            ++n;
        }
        sqlite3_finalize(stmt);
        if (size_t(n) != f.rows.size()) state.SkipWithError("wrong record count");
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(ref_WalletDumpWrite100000)->Unit(benchmark::kMillisecond);

void WalletDumpRead100000(benchmark::State& state)
{
    auto& f{Fixture()};
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path wallet_path{f.Fresh("w")};
        ArgsManager args;
        args.ForceSetArg("-dumpfile", fs::PathToUtf8(f.dump));
        // Matches the synchronous = OFF of the ref_ row, so neither import waits for the disk.
        args.ForceSetArg("-unsafesqlitesync", "1");
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        state.ResumeTiming();
        const bool ok{wallet::CreateWalletFromDump(args, "w", wallet_path, error, warnings)};
        state.PauseTiming();
        // The wallet path may be a directory with several files, so the removal is recursive.
        fs::remove_all(wallet_path);
        if (!ok) {
            state.SkipWithError(error.original.c_str());
            break;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(WalletDumpRead100000)->Unit(benchmark::kMillisecond);

void ref_WalletDumpRead100000(benchmark::State& state)
{
    auto& f{Fixture()};
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path file{f.Fresh("ref")};
        state.ResumeTiming();
        sqlite3* db{nullptr};
        if (sqlite3_open_v2(fs::PathToUtf8(file).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) std::abort();
        sqlite3_exec(db, "PRAGMA locking_mode = exclusive; PRAGMA synchronous = OFF; "
                         "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL); BEGIN TRANSACTION",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* stmt{nullptr};
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO main VALUES(?, ?)", -1, &stmt, nullptr);
        bool ok{true};
        for (const auto& [key, value] : f.rows) {
            // SQLITE_STATIC makes SQLite use the bytes in place; f.rows keeps them alive and
            // unchanged through the step.
            sqlite3_bind_blob(stmt, 1, key.data(), int(key.size()), SQLITE_STATIC);
            sqlite3_bind_blob(stmt, 2, value.data(), int(value.size()), SQLITE_STATIC);
            // After the first failure ok stays false and the remaining rows are bound but not
            // inserted.
            ok = ok && sqlite3_step(stmt) == SQLITE_DONE;
            // A statement that has been stepped must be reset before new values can be bound to
            // it.
            sqlite3_reset(stmt);
        }
        // Finalized before the close below, which SQLite refuses while a statement is still open.
        // Commit and close are timed, as they belong to producing the file.
        sqlite3_finalize(stmt);
        sqlite3_exec(db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        state.PauseTiming();
        fs::remove(file);
        if (!ok) {
            state.SkipWithError("insert failed");
            break;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(ref_WalletDumpRead100000)->Unit(benchmark::kMillisecond);

} // namespace
