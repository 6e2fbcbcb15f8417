// Moving a legacy wallet's records into SQLite: 100000 records of a 20 MB
// legacy file (values of 50 to 249 bytes, every hundredth of 5000 bytes and
// so on overflow pages) through MigrateToSQLite, against ref_ a bare insert
// of the same pairs into a new SQLite file in one transaction. Opening the
// legacy file is outside the timed part of both rows; the ratio is what
// reading the records back, the temporary path, the renames and the
// reopening add.
#include <chainparams.h>
#include <common/args.h>
#include <lib/tempdir.h>
#include <streams.h>
#include <util/fs.h>
#include <wallet/db.h>
#include <wallet/migrate.h>
#include <wallet/wallet.h>

#include <wallet/bdb_fixture.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct LegacyFixture {
    testlib::TempDir dir;
    wallettest::Records records;
    fs::path packed;
    fs::path wallet_dir;
    ArgsManager args;

    LegacyFixture()
    {
        SelectParams(ChainType::REGTEST);
        for (uint32_t i{0}; i < 100000; ++i) {
            std::string key{"\x02tx"};
            for (int b{0}; b < 4; ++b) key.append(reinterpret_cast<const char*>(&i), sizeof(i));
            records.emplace(std::move(key), std::string(i % 100 == 0 ? 5000 : 50 + i % 200, static_cast<char>(i)));
        }
        packed = wallettest::DbLoad(dir.path(), "legacy.dat", records, 4096, false);
        wallet_dir = dir.path() / "wallets";
        args.ForceSetArg("-walletdir", fs::PathToUtf8(wallet_dir));
    }
};

LegacyFixture& Fixture()
{
    // Other rows select other chains: use the one this was built on.
    SelectParams(ChainType::REGTEST);
    static LegacyFixture fixture;
    return fixture;
}

void WalletMigrateToSQLite100000Records(benchmark::State& state)
{
    auto& f{Fixture()};
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(f.wallet_dir);
        fs::create_directories(f.wallet_dir / "w");
        fs::copy_file(f.packed, f.wallet_dir / "w" / "wallet.dat");
        wallet::DatabaseOptions options;
        options.must_exist = true;
        options.required_format = wallet::WalletDatabaseFormat::BDB_RO;
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db{wallet::MakeDatabase(f.wallet_dir / "w", options, status, error)};
        if (!db) std::abort();
        std::shared_ptr<wallet::CWallet> w(new wallet::CWallet(nullptr, "w", std::move(db)), wallet::ReleaseWallet);
        state.ResumeTiming();
        {
            LOCK(w->m_wallet_mutex);
            if (!w->MigrateToSQLite(f.args, error)) {
                fprintf(stderr, "%s\n", error.original.c_str());
                std::abort();
            }
        }
        state.PauseTiming();
        w.reset();
        state.ResumeTiming();
    }
    fs::remove_all(f.wallet_dir);
}
BENCHMARK(WalletMigrateToSQLite100000Records)->Unit(benchmark::kMillisecond)->Iterations(3);

std::unique_ptr<wallet::WalletDatabase> OpenLegacy(const fs::path& file)
{
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db{wallet::MakeBerkeleyRODatabase(file, wallet::DatabaseOptions{}, status, error)};
    if (!db) std::abort();
    return db;
}

// A field of /proc/self/status in kB, -1 when missing.
int64_t ProcStatusKB(const std::string& field)
{
    std::FILE* status{std::fopen("/proc/self/status", "r")};
    if (!status) return -1;
    char line[256];
    int64_t kb{-1};
    while (std::fgets(line, sizeof(line), status)) {
        if (std::strncmp(line, field.c_str(), field.size()) == 0 && line[field.size()] == ':') kb = std::strtoll(line + field.size() + 1, nullptr, 10);
    }
    std::fclose(status);
    return kb;
}

// The most memory that Open has in use at once beyond what the process held
// before: the free heap goes back to the system and the peak resident size is
// reset first. -1 where the kernel cannot reset the peak.
double OpenPeakMB(const fs::path& file)
{
    malloc_trim(0);
    std::FILE* clear{std::fopen("/proc/self/clear_refs", "w")};
    if (!clear) return -1;
    const bool reset{std::fputs("5", clear) >= 0};
    if (std::fclose(clear) != 0 || !reset) return -1;
    const int64_t before{ProcStatusKB("VmRSS")};
    auto db{OpenLegacy(file)};
    const int64_t peak{ProcStatusKB("VmHWM")};
    if (before < 0 || peak < 0) return -1;
    return double(peak - before) * 1024 / 1e6;
}

// Opening the legacy file reads and checks every page and holds every record,
// against ref_ a bare sequential read of the same file. Freeing the records
// is not part of opening and is left out of the time.
void BerkeleyROOpen100000Records(benchmark::State& state)
{
    auto& f{Fixture()};
    for (auto _ : state) {
        auto db{OpenLegacy(f.packed)};
        benchmark::DoNotOptimize(db);
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    const double file_mb{double(fs::file_size(f.packed)) / 1e6};
    const double peak_mb{OpenPeakMB(f.packed)};
    state.counters["file_MB"] = file_mb;
    state.counters["peak_MB"] = peak_mb;
    state.counters["peak_per_file"] = peak_mb / file_mb;
}
BENCHMARK(BerkeleyROOpen100000Records)->Unit(benchmark::kMillisecond)->Iterations(5);

void ref_BerkeleyROOpen100000Records(benchmark::State& state)
{
    auto& f{Fixture()};
    std::vector<char> page(4096);
    for (auto _ : state) {
        std::FILE* file{fsbridge::fopen(f.packed, "rb")};
        if (!file) std::abort();
        size_t sum{0};
        while (const size_t got{std::fread(page.data(), 1, page.size(), file)}) sum += size_t(page[got - 1]);
        std::fclose(file);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(ref_BerkeleyROOpen100000Records)->Unit(benchmark::kMillisecond)->Iterations(5);

void ref_WalletMigrateToSQLite100000Records(benchmark::State& state)
{
    auto& f{Fixture()};
    const fs::path file{f.dir.path() / "ref.dat"};
    for (auto _ : state) {
        sqlite3* db{nullptr};
        if (sqlite3_open(fs::PathToUtf8(file).c_str(), &db) != SQLITE_OK) std::abort();
        sqlite3_exec(db, "PRAGMA locking_mode = exclusive", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* stmt{nullptr};
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO main VALUES (?, ?)", -1, &stmt, nullptr);
        for (const auto& [key, value] : f.records) {
            sqlite3_bind_blob(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
            sqlite3_bind_blob(stmt, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
            if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
            sqlite3_reset(stmt);
        }
        sqlite3_finalize(stmt);
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
        sqlite3_close(db);
        state.PauseTiming();
        // The wallet's databases configure the library before it starts.
        sqlite3_shutdown();
        fs::remove(file);
        fs::remove(file + "-journal");
        state.ResumeTiming();
    }
}
BENCHMARK(ref_WalletMigrateToSQLite100000Records)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
