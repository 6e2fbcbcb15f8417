// Moving a legacy wallet's records into SQLite: every record byte for byte,
// in each layout a legacy wallet can have, with the legacy file left intact
// by every failure before the new database is in place, and either the
// legacy file or the complete new database at the wallet's path when the
// process is killed at any moment.
#include <chainparams.h>
#include <common/args.h>
#include <lib/child.h>
#include <lib/logcapture.h>
#include <lib/sanitizers.h>
#include <lib/tempdir.h>
#include <random.h>
#include <wallet/db.h>
#include <wallet/migrate.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include "bdb_fixture.h"
#include "mockdb.h"
#include "sqlite_files.h"
#include "wallet_load_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace wallet;
using namespace wallettest;

namespace {

// Stands in for the conversion: one transaction that erases a record and
// writes another.
void Convert(CWallet& wallet)
{
    std::unique_ptr<DatabaseBatch> batch{wallet.GetDatabase().MakeBatch()};
    ASSERT_TRUE(batch->TxnBegin());
    ASSERT_TRUE(batch->EraseKey(Stream("empty")));
    ASSERT_TRUE(batch->WriteKey(Stream("converted"), Stream("1")));
    ASSERT_TRUE(batch->TxnCommit());
}

Records Converted(Records records)
{
    records.erase("empty");
    records.emplace("converted", "1");
    return records;
}

// Values of every shape: empty, with zero bytes, over several pages.
Records SampleRecords(size_t count)
{
    Records records{{std::string{"\x07version", 8}, std::string{"\x40\x9c\0\0", 4}},
                    {std::string{"\x03key\x21", 5} + std::string(33, '\x02'), std::string(279, '\0')},
                    {"empty", ""},
                    {std::string{"\0\0", 2}, std::string{"\0", 1}},
                    {"big", std::string(3 * 4096 + 17, '\xab')}};
    for (size_t i{0}; i < count; ++i) {
        records.emplace("\x02tx" + std::to_string(i * 7919 % 100003), std::string(50 + i % 150, char('a' + i % 26)));
    }
    return records;
}

struct Layout {
    const char* name;
    std::string wallet_name;
    // The legacy file, relative to the wallet directory.
    std::string legacy_file;
};

const std::vector<Layout> LAYOUTS{
    {"default wallet", "", "wallet.dat"},
    {"named directory", "my wallet", "my wallet/wallet.dat"},
    {"sub-directory", "sub/w", "sub/w/wallet.dat"},
    {"bare file", "bare.dat", "bare.dat"},
};

class StorageMigrationTest : public testing::Test
{
protected:
    void SetUp() override
    {
        SelectParams(ChainType::REGTEST);
        m_wallet_dir = m_dir.path() / "wallets";
        fs::create_directories(m_wallet_dir);
        m_args.ForceSetArg("-walletdir", fs::PathToUtf8(m_wallet_dir));
    }

    fs::path PlaceLegacyFile(const Layout& layout, const Records& records)
    {
        const fs::path file{m_wallet_dir / fs::PathFromUtf8(layout.legacy_file)};
        fs::create_directories(file.parent_path());
        const fs::path made{DbLoad(m_dir.path(), "packed.dat", records, 4096, false)};
        fs::rename(made, file);
        return file;
    }

    // The legacy wallet opened as migration opens it.
    std::shared_ptr<CWallet> OpenLegacy(const Layout& layout)
    {
        DatabaseOptions options;
        options.must_exist = true;
        options.required_format = WalletDatabaseFormat::BDB_RO;
        DatabaseStatus status;
        bilingual_str error;
        auto db{MakeDatabase(m_wallet_dir / fs::PathFromUtf8(layout.wallet_name), options, status, error)};
        EXPECT_TRUE(db) << error.original;
        return MakeLoadWallet(layout.wallet_name, std::move(db));
    }

    // The move as migration runs it, with convert in place of the
    // conversion that commits in the new database before it is moved.
    bool Migrate(CWallet& wallet, bilingual_str& error, const std::function<void(CWallet&)>& convert = {})
    {
        LOCK(wallet.m_wallet_mutex);
        if (!wallet.MigrateToSQLite(m_args, error)) return false;
        if (convert) convert(wallet);
        return wallet.FinishSQLiteMove(m_args, /*keep=*/true, error);
    }

    std::vector<std::string> FilesLeft()
    {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(m_wallet_dir)) {
            if (entry.is_regular_file()) files.push_back(fs::PathToUtf8(entry.path().lexically_relative(m_wallet_dir)));
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    testlib::TempDir m_dir;
    fs::path m_wallet_dir;
    ArgsManager m_args;
};

} // namespace

TEST_F(StorageMigrationTest, MovesEveryRecordByteForByte)
{
    const Records records{SampleRecords(3000)};
    for (const Layout& layout : LAYOUTS) {
        SCOPED_TRACE(layout.name);
        const fs::path legacy{PlaceLegacyFile(layout, records)};
        const std::string original{testlib::ReadText(legacy)};
        auto wallet{OpenLegacy(layout)};
        testlib::LogCapture log;
        bilingual_str error;
        // Until the move the legacy file stands untouched beside the new
        // database, which holds every record.
        ASSERT_TRUE(Migrate(*wallet, error, [&](CWallet& w) {
            EXPECT_EQ(testlib::ReadText(legacy), original);
            EXPECT_EQ(fs::PathFromUtf8(w.GetDatabase().Filename()), legacy + ".migrating");
            DataStream big;
            EXPECT_TRUE(w.GetDatabase().MakeBatch()->ReadKey(Stream("big"), big));
            EXPECT_EQ(big.str(), records.at("big"));
        })) << error.original;
        EXPECT_NE(log.Take().find("Migrating wallet storage database from BerkeleyDB to SQLite."), std::string::npos);

        const fs::path new_file{SQLiteDataFilePath(m_wallet_dir / fs::PathFromUtf8(layout.wallet_name))};
        EXPECT_EQ(wallet->GetDatabase().Format(), "sqlite");
        EXPECT_EQ(fs::PathFromUtf8(wallet->GetDatabase().Filename()), new_file);
        // The wallet reads and writes its new database.
        DataStream value;
        EXPECT_TRUE(wallet->GetDatabase().MakeBatch()->ReadKey(Stream("big"), value));
        EXPECT_EQ(value.str(), records.at("big"));
        EXPECT_TRUE(wallet->GetDatabase().MakeBatch()->WriteKey(Stream("after"), Stream("1")));
        wallet.reset();

        Records expected{records};
        expected.emplace("after", "1");
        EXPECT_TRUE(IsSQLiteFile(new_file));
        EXPECT_EQ(BareRecords(new_file), expected);
        // Nothing else stands in the wallet directory: no legacy file, no
        // temporary file.
        const std::string relative{fs::PathToUtf8(new_file.lexically_relative(m_wallet_dir))};
        EXPECT_EQ(FilesLeft(), std::vector<std::string>{relative});
        fs::remove_all(m_wallet_dir);
        fs::create_directories(m_wallet_dir);
    }
}

TEST_F(StorageMigrationTest, EmptyLegacyFileGivesAnEmptyDatabase)
{
    const Layout& layout{LAYOUTS[1]};
    PlaceLegacyFile(layout, {});
    auto wallet{OpenLegacy(layout)};
    bilingual_str error;
    ASSERT_TRUE(Migrate(*wallet, error)) << error.original;
    const std::string file{wallet->GetDatabase().Filename()};
    wallet.reset();
    EXPECT_TRUE(BareRecords(fs::PathFromUtf8(file)).empty());
}

// Failures up to the new database's commit leave the wallet on its legacy
// file, which is byte-identical to what it was.
TEST_F(StorageMigrationTest, FailuresLeaveTheLegacyFileIntact)
{
    const Records records{SampleRecords(50)};
    for (const Layout& layout : LAYOUTS) {
        SCOPED_TRACE(layout.name);
        const fs::path legacy{PlaceLegacyFile(layout, records)};
        const std::string original{testlib::ReadText(legacy)};
        // Something that is not ours stands at the temporary path.
        const fs::path blocker{legacy + ".migrating"};
        fs::create_directories(blocker / "x");
        auto wallet{OpenLegacy(layout)};
        bilingual_str error;
        EXPECT_FALSE(Migrate(*wallet, error));
        EXPECT_NE(error.original.find("Error: Unable to create the new database"), std::string::npos) << error.original;
        EXPECT_EQ(wallet->GetDatabase().Format(), "bdb_ro");
        EXPECT_EQ(testlib::ReadText(legacy), original);
        EXPECT_TRUE(fs::exists(blocker / "x"));

        // Once the way is clear the same wallet migrates.
        fs::remove_all(blocker);
        ASSERT_TRUE(Migrate(*wallet, error)) << error.original;
        const std::string file{wallet->GetDatabase().Filename()};
        wallet.reset();
        EXPECT_EQ(BareRecords(fs::PathFromUtf8(file)), records);
        fs::remove_all(m_wallet_dir);
        fs::create_directories(m_wallet_dir);
    }
}

TEST_F(StorageMigrationTest, RefusalsBeforeAnythingIsWritten)
{
    testlib::TempDir sqlite_dir;
    {
        auto wallet{MakeLoadWallet("s", OpenWallet(sqlite_dir.path()))};
        testlib::LogCapture log;
        bilingual_str error;
        EXPECT_FALSE(Migrate(*wallet, error));
        EXPECT_EQ(error.original, "Error: This wallet already uses SQLite");
        const std::string lines{log.Take()};
        EXPECT_NE(lines.find("Migrating wallet storage"), std::string::npos);
        EXPECT_EQ(lines.find('\n'), lines.size() - 1) << lines;
    }
    MockableData data;
    for (const std::string k : {"a", "b", "c"}) data.emplace(SerializeData{Bytes(k).begin(), Bytes(k).end()}, SerializeData{});
    struct Case {
        MockCall call;
        std::string key;
        std::string text;
    };
    for (const Case& c : {Case{MockCall::CURSOR, "", "Error: Unable to begin reading all records in the database"},
                          Case{MockCall::CURSOR_NEXT, "b", "Error: Unable to read all records in the database"}}) {
        SCOPED_TRACE(c.text);
        auto db{std::make_unique<MockableDatabase>(data)};
        db->Refuse(c.call, std::vector<std::byte>(Bytes(c.key).begin(), Bytes(c.key).end()));
        MockableDatabase& mock{*db};
        auto wallet{MakeLoadWallet("m", std::move(db))};
        bilingual_str error;
        EXPECT_FALSE(Migrate(*wallet, error));
        EXPECT_EQ(error.original, c.text);
        EXPECT_EQ(&wallet->GetDatabase(), &mock);
        EXPECT_EQ(mock.m_records, data);
    }
    EXPECT_TRUE(FilesLeft().empty());
}

// A process killed at a random moment of the move and the conversion between
// its two steps leaves the untouched legacy file or the complete converted
// database at the wallet's path, never the records without the conversion; a
// bare legacy file may instead have made room for the complete converted
// database, still at its temporary name. A second run completes.
TEST_F(StorageMigrationTest, KilledMoveLeavesOneCompleteCopy)
{
    // The kill times scale with the move, so the smaller wallet under ASan,
    // which runs the move several times slower, still spreads them over it.
#ifdef VELTRIX_TEST_ASAN
    const Records records{SampleRecords(5000)};
#else
    const Records records{SampleRecords(20000)};
#endif
    FastRandomContext rng;
    std::map<std::string, int> outcomes;
    // The kill times spread over how long a whole move takes here.
    std::chrono::microseconds move_time{0};
    {
        PlaceLegacyFile(LAYOUTS[0], records);
        testlib::Child child{[&](int, int out) {
            auto wallet{OpenLegacy(LAYOUTS[0])};
            const char ready{'r'};
            if (write(out, &ready, 1) != 1) return 2;
            bilingual_str error;
            return Migrate(*wallet, error, Convert) ? 0 : 1;
        }};
        ASSERT_EQ(child.Receive(), 'r');
        const auto start{std::chrono::steady_clock::now()};
        ASSERT_EQ(child.Wait(), 0);
        move_time = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        fs::remove_all(m_wallet_dir);
        fs::create_directories(m_wallet_dir);
    }
    for (int run{0}; run < 24; ++run) {
        const Layout& layout{run % 2 == 0 ? LAYOUTS[0] : LAYOUTS[3]};
        SCOPED_TRACE(testing::Message() << layout.name << " run " << run);
        const fs::path legacy{PlaceLegacyFile(layout, records)};
        const std::string original{testlib::ReadText(legacy)};
        const fs::path new_file{SQLiteDataFilePath(m_wallet_dir / fs::PathFromUtf8(layout.wallet_name))};
        const fs::path temp{legacy + ".migrating"};
        {
            testlib::Child child{[&](int, int out) {
                auto wallet{OpenLegacy(layout)};
                const char ready{'r'};
                if (write(out, &ready, 1) != 1) return 2;
                bilingual_str error;
                return Migrate(*wallet, error, Convert) ? 0 : 1;
            }};
            ASSERT_EQ(child.Receive(), 'r');
            std::this_thread::sleep_for(std::chrono::microseconds{
                static_cast<int64_t>(rng.RandRange(uint64_t(move_time.count()) * 11 / 10 + 1))});
            child.Signal(SIGKILL);
            child.Wait();
        }
        const bool legacy_left{fs::is_regular_file(legacy) && IsBDBFile(legacy)};
        if (legacy_left) {
            EXPECT_EQ(testlib::ReadText(legacy), original);
            ++outcomes["legacy file"];
        } else if (fs::exists(new_file)) {
            EXPECT_EQ(BareRecords(new_file), Converted(records));
            ++outcomes["new database"];
        } else {
            ASSERT_EQ(layout.wallet_name, "bare.dat");
            EXPECT_EQ(BareRecords(temp), Converted(records));
            ++outcomes["new database at its temporary name"];
            fs::create_directories(new_file.parent_path());
            fs::rename(temp, new_file);
        }
        if (legacy_left) {
            // What the killed run left beside the file does not stop another.
            testlib::Child retry{[&](int, int) {
                auto wallet{OpenLegacy(layout)};
                bilingual_str error;
                return Migrate(*wallet, error, Convert) ? 0 : 1;
            }};
            ASSERT_EQ(retry.Wait(), 0);
            EXPECT_EQ(BareRecords(new_file), Converted(records));
        }
        EXPECT_FALSE(fs::exists(temp));
        fs::remove_all(m_wallet_dir);
        fs::create_directories(m_wallet_dir);
    }
    std::cout << "a whole move took " << move_time.count() << " us\n";
    for (const auto& [what, count] : outcomes) std::cout << "killed runs leaving the " << what << ": " << count << "\n";
}
