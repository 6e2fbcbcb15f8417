// Writing 10000 descriptor cache records in one transaction through the
// wallet batch into a fresh SQLite wallet; the ref_ row writes the same
// bytes with the bare sqlite3 API, with the connection set up by the same
// pragmas, in one transaction. Both without waiting for the disk
// (synchronous OFF), so that the rows time the work rather than fsync.
#include <chainparams.h>
#include <key_io.h>
#include <lib/tempdir.h>
#include <pubkey.h>
#include <streams.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t RECORDS{10000};

// BIP32 test vector 1, chain m.
CExtPubKey TestXpub()
{
    SelectParams(ChainType::MAIN);
    return DecodeExtPubKey("xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8");
}

const uint256 DESC_ID{std::vector<unsigned char>(32, 0xd1)};

wallet::DatabaseOptions Options()
{
    wallet::DatabaseOptions options;
    options.unsafe_sync = true;
    options.verify_integrity = false;
    return options;
}

std::unique_ptr<wallet::SQLiteDatabase> OpenWallet(const fs::path& dir)
{
    wallet::DatabaseStatus status;
    bilingual_str error;
    return wallet::MakeSQLiteDatabase(dir, Options(), status, error);
}

void WALLET_BATCH_WRITE_10000(benchmark::State& state)
{
    const CExtPubKey xpub{TestXpub()};
    for (auto _ : state) {
        state.PauseTiming();
        auto dir{std::make_unique<testlib::TempDir>()};
        auto db{OpenWallet(dir->path())};
        if (!db) {
            state.SkipWithError("cannot open wallet");
            return;
        }
        state.ResumeTiming();

        bool ok;
        {
            wallet::WalletBatch batch{*db};
            ok = batch.TxnBegin();
            for (uint32_t i = 0; i < RECORDS && ok; ++i) ok = batch.WriteDescriptorDerivedCache(xpub, DESC_ID, 0, i);
            ok = ok && batch.TxnCommit();
        }

        state.PauseTiming();
        db.reset();
        dir.reset();
        if (!ok) {
            state.SkipWithError("write failed");
            break;
        }
        state.ResumeTiming();
    }
}

// The key and value bytes the batch writes, made outside the timing.
std::vector<std::pair<DataStream, DataStream>> RecordBytes()
{
    const CExtPubKey xpub{TestXpub()};
    std::vector<unsigned char> code(BIP32_EXTKEY_SIZE);
    xpub.Encode(code.data());
    std::vector<std::pair<DataStream, DataStream>> records;
    for (uint32_t i = 0; i < RECORDS; ++i) {
        DataStream key, value;
        key << std::make_pair(std::string{"walletdescriptorcache"}, std::make_pair(DESC_ID, std::make_pair(uint32_t{0}, i)));
        value << code;
        records.emplace_back(std::move(key), std::move(value));
    }
    return records;
}

bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// A connection set up as the wallet sets up a new one.
sqlite3* OpenBare(const fs::path& file)
{
    sqlite3* db{nullptr};
    if (sqlite3_open_v2(fs::PathToUtf8(file).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    const bool ok{Exec(db, "PRAGMA locking_mode = exclusive") && Exec(db, "BEGIN EXCLUSIVE TRANSACTION") &&
                  Exec(db, "COMMIT") && Exec(db, "PRAGMA fullfsync = true") && Exec(db, "PRAGMA secure_delete = ON") &&
                  Exec(db, "PRAGMA journal_size_limit = 0") && Exec(db, "PRAGMA synchronous = OFF") &&
                  Exec(db, "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)") &&
                  Exec(db, "PRAGMA application_id = -858039201") && Exec(db, "PRAGMA user_version = 0")};
    if (!ok) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

void ref_WALLET_BATCH_WRITE_10000(benchmark::State& state)
{
    const auto records{RecordBytes()};
    // The library as the wallet configures it; shut down again at the end,
    // since the wallet configures it before it first starts it.
    struct Library {
        Library()
        {
            sqlite3_config(SQLITE_CONFIG_SERIALIZED);
            sqlite3_initialize();
        }
        ~Library() { sqlite3_shutdown(); }
    } library;
    for (auto _ : state) {
        state.PauseTiming();
        auto dir{std::make_unique<testlib::TempDir>()};
        sqlite3* db{OpenBare(dir->path() / "wallet.dat")};
        if (!db) {
            state.SkipWithError("cannot open bare database");
            return;
        }
        state.ResumeTiming();

        sqlite3_stmt* stmt{nullptr};
        bool ok{sqlite3_prepare_v2(db, "INSERT or REPLACE into main values(?, ?)", -1, &stmt, nullptr) == SQLITE_OK &&
                Exec(db, "BEGIN TRANSACTION")};
        for (const auto& [key, value] : records) {
            if (!ok) break;
            ok = sqlite3_bind_blob(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC) == SQLITE_OK &&
                 sqlite3_bind_blob(stmt, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC) == SQLITE_OK &&
                 sqlite3_step(stmt) == SQLITE_DONE;
            sqlite3_clear_bindings(stmt);
            sqlite3_reset(stmt);
        }
        ok = ok && Exec(db, "COMMIT TRANSACTION");
        sqlite3_finalize(stmt);

        state.PauseTiming();
        sqlite3_close(db);
        dir.reset();
        if (!ok) {
            state.SkipWithError("write failed");
            break;
        }
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(WALLET_BATCH_WRITE_10000)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_WALLET_BATCH_WRITE_10000)->Unit(benchmark::kMillisecond);
