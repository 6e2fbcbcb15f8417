// The SQLite wallet file, its lock, and its batches, cursors and
// transactions, on real files; what a file holds is read back with the bare
// sqlite3 API.
#include "sqlite_files.h"

#include <chainparams.h>
#include <lib/logcapture.h>
#include <lib/tempdir.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace wallet {
namespace {

using namespace wallettest;

// Runs the wallet's SQLite storage on files in a temporary directory of each test's own, starting
// on main-chain parameters because a file's application id is tied to the selected chain. Tests
// close the database, by reset() or the end of a scope, before the bare reader looks at its file;
// while it is open they ask its own connection, or a fresh process through OpenInOtherProcess.
// SQLiteBatchTest adds an open database with one batch, and several of its tests follow the write
// permit, which reads 1 when free and 0 while a transaction holds it.
class SQLiteTest : public ::testing::Test
{
protected:
    void SetUp() override { SelectParams(ChainType::MAIN); }
    // The selected chain is process-wide state, and a test may end on another one, as the
    // application id test does on REGTEST.
    void TearDown() override { SelectParams(ChainType::MAIN); }

    fs::path WalletPath() const { return m_dir.path() / "w"; }
    fs::path DataFile() const { return WalletPath() / "wallet.dat"; }

    testlib::TempDir m_dir;
};

TEST_F(SQLiteTest, NewFileHasTheTableAndSchemaVersion)
{
    OpenWallet(WalletPath()).reset();
    // SQLite keeps the wording of the creating statement, so even a change of spacing inside its
    // parentheses fails here.
    EXPECT_EQ(BareValue(DataFile(), "SELECT sql FROM sqlite_master WHERE type='table'"),
              "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)");
    EXPECT_EQ(BareRows(DataFile(), "SELECT name FROM sqlite_master WHERE type='table'").size(), 1U);
    EXPECT_EQ(BareValue(DataFile(), "PRAGMA user_version"), "0");
}

TEST_F(SQLiteTest, ApplicationIdIsTheChainsMessageStart)
{
    struct Case {
        ChainType chain;
        const char* id;
        std::string bytes;
    };
    // The id is the four message start bytes read as a big-endian signed 32-bit number. For MAIN,
    // cc db 5c 5f is 3436928095 unsigned, and less 2^32 that is -858039201. Only MAIN has its
    // bytes spelled out; the other chains are compared with Params() alone.
    const Case cases[]{
        {ChainType::MAIN, "-858039201", "\xcc\xdb\x5c\x5f"},
        {ChainType::TESTNET, "166480610", ""},
        {ChainType::TESTNET4, "471220008", ""},
        {ChainType::REGTEST, "39588628", ""},
    };
    for (const auto& c : cases) {
        SelectParams(c.chain);
        // One directory per chain, so that no chain opens a file made under another.
        const fs::path dir{m_dir.path() / c.id};
        OpenWallet(dir).reset();
        EXPECT_EQ(BareValue(dir / "wallet.dat", "PRAGMA application_id"), c.id);
        const std::string file{testlib::ReadText(dir / "wallet.dat")};
        const auto& start{Params().GetMessageStart()};
        // The SQLite file header holds the application id in the four bytes at offset 68, high
        // byte first.
        EXPECT_EQ(file.substr(68, 4), std::string(start.begin(), start.end())) << c.id;
        if (!c.bytes.empty()) {
            EXPECT_EQ(file.substr(68, 4), c.bytes);
        }
        EXPECT_TRUE(IsSQLiteFile(dir / "wallet.dat"));
    }
}

TEST_F(SQLiteTest, VerificationFailures)
{
    OpenWallet(WalletPath()).reset();
    DatabaseStatus status;
    bilingual_str error;

    // The file was made under MAIN, so under REGTEST its id is the wrong one.
    SelectParams(ChainType::REGTEST);
    EXPECT_FALSE(MakeSQLiteDatabase(WalletPath(), TestOptions(), status, error));
    EXPECT_EQ(status, DatabaseStatus::VERIFY_FAILED);
    // The ids are printed unsigned here: 3436928095 is MAIN's -858039201 plus 2^32.
    EXPECT_EQ(error.original, "SQLiteDatabase: Unexpected application id. Expected 39588628, got 3436928095");
    // With MAIN back the id matches again, which leaves the schema version as the only thing wrong
    // in the next open.
    SelectParams(ChainType::MAIN);

    // The refused open returned no database, so nothing holds the file and the bare reader may
    // change it.
    BareRows(DataFile(), "PRAGMA user_version = 1");
    EXPECT_FALSE(MakeSQLiteDatabase(WalletPath(), TestOptions(), status, error));
    EXPECT_EQ(status, DatabaseStatus::VERIFY_FAILED);
    EXPECT_EQ(error.original, "SQLiteDatabase: Unknown sqlite wallet schema version 1. Only version 0 is supported");
}

TEST_F(SQLiteTest, DamagedPageFailsVerificationWithEveryProblem)
{
    {
        auto db{OpenWallet(WalletPath())};
        std::map<std::string, std::string> records;
        // Keys of 7 bytes and values of 40 make 94000 bytes of content, over twenty pages if a
        // page has 4096 bytes. The damage needs a page well away from the schema page.
        for (int i{0}; i < 2000; ++i) records.emplace("k" + std::to_string(100000 + i), std::string(40, char('a' + i % 26)));
        WriteRecords(*db, records);
    }
    // A leaf page in the middle of the table: its cell pointers now point
    // nowhere sensible, the schema page stays whole.
    const int page_size{std::stoi(BareValue(DataFile(), "PRAGMA page_size"))};
    const int pages{std::stoi(BareValue(DataFile(), "PRAGMA page_count"))};
    ASSERT_GT(pages, 10);
    {
        // Opened for both reading and writing, since out alone would empty the file. The scope
        // closes the stream, and so flushes the junk, before the file is checked.
        std::fstream f{DataFile(), std::ios::in | std::ios::out | std::ios::binary};
        // Skips pages / 2 whole pages and then the 8-byte header of a leaf page, to land on its
        // array of two-byte cell pointers. With 40 pages of 4096 bytes that is offset 81928, in
        // the 21st page. The 64 junk bytes turn 32 pointers into 0x7f7f, or 32639, past the end of
        // such a page.
        f.seekp(std::streamoff{page_size} * (pages / 2) + 8);
        const std::string junk(64, '\x7f');
        f.write(junk.data(), junk.size());
    }
    std::string expected{"Failed to verify database\n"};
    // The expected message is built from SQLite's own report, one line for each row, so the test
    // does not depend on how the library words a problem.
    for (const auto& row : BareRows(DataFile(), "PRAGMA integrity_check")) expected += row.at(0) + "\n";
    // A sound file yields the single row "ok"; this makes sure the junk really did damage before
    // the open is judged.
    ASSERT_NE(expected, "Failed to verify database\nok\n");

    DatabaseStatus status;
    bilingual_str error;
    EXPECT_FALSE(MakeSQLiteDatabase(WalletPath(), TestOptions(), status, error));
    EXPECT_EQ(status, DatabaseStatus::VERIFY_FAILED);
    EXPECT_EQ(error.original, expected);
}

TEST_F(SQLiteTest, UnsafeSyncWarnsOnEveryOpenAndTurnsSyncOff)
{
    testlib::LogCapture log;
    DatabaseOptions options{TestOptions()};
    options.unsafe_sync = true;
    auto db{OpenWallet(WalletPath(), options)};
    const std::string warning{"SQLite is configured to not wait for data to be flushed to disk. Data loss and corruption may occur."};
    std::string lines{log.Take()};
    EXPECT_NE(lines.find(warning), std::string::npos);
    // Reopening the same object shows that the warning belongs to each opening of the connection,
    // not just to the creation of the file.
    db->Close();
    db->Open();
    lines = log.Take();
    EXPECT_NE(lines.find(warning), std::string::npos);
    sqlite3_stmt* stmt{nullptr};
    // The synchronous setting belongs to a connection and is not kept in the file, so it has to be
    // asked of the wallet's own connection. The value 0 means OFF.
    ASSERT_EQ(sqlite3_prepare_v2(db->m_db, "PRAGMA synchronous", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 0);
    sqlite3_finalize(stmt);
}

TEST_F(SQLiteTest, FilesFormatAndLibraryVersion)
{
    auto db{OpenWallet(WalletPath())};
    // SQLite's rollback journal lies beside the data file under the same name with -journal added,
    // so it is listed as part of the wallet.
    EXPECT_EQ(db->Files(), (std::vector<fs::path>{DataFile(), DataFile() + "-journal"}));
    EXPECT_EQ(db->Filename(), fs::PathToUtf8(DataFile()));
    EXPECT_EQ(db->Format(), "sqlite");
    testlib::LogCapture log;
    LogDBInfo();
    EXPECT_NE(log.Take().find("Using SQLite Version 3."), std::string::npos);
}

TEST_F(SQLiteTest, BackupIsAWalletThatOpensAndVerifies)
{
    // Covers an ordinary value, one too long for a 4096-byte page, which SQLite continues on
    // overflow pages, and an empty one.
    const std::map<std::string, std::string> records{{"a", "1"}, {"b", std::string(5000, 'x')}, {"c", ""}};
    const fs::path copy_dir{m_dir.path() / "copy"};
    fs::create_directories(copy_dir);
    {
        auto db{OpenWallet(WalletPath())};
        WriteRecords(*db, records);
        ASSERT_TRUE(db->Backup(fs::PathToUtf8(copy_dir / "wallet.dat")));
    }
    EXPECT_FALSE(fs::exists(copy_dir / "wallet.dat.tmp"));
    // OpenWallet throws if the copy fails verification, and the reset() closes it again for the
    // bare reader.
    OpenWallet(copy_dir).reset();
    EXPECT_EQ(BareRecords(copy_dir / "wallet.dat"), records);
}

// The disabled helper that RunHelperProcess starts in a fresh process: it
// opens the wallet named by the environment and prints status and message.
TEST(SQLiteLockHelper, DISABLED_OpenWallet)
{
    const char* path{std::getenv("VELTRIX_TEST_OPEN_WALLET")};
    // Someone running all disabled tests by hand has not set the variable, and then there is
    // nothing to open.
    if (!path) GTEST_SKIP();
    // A fresh process has no chain selected, and this test does not use the fixture that would do
    // it.
    SelectParams(ChainType::MAIN);
    DatabaseStatus status;
    bilingual_str error;
    auto db{MakeSQLiteDatabase(fs::PathFromUtf8(path), TestOptions(), status, error)};
    // The \x01 marks the end of the message. A newline could not, since kLockError itself ends in
    // one, and gtest writes to the same output.
    std::printf("status=%d\nerror=%s\x01", static_cast<int>(status), error.original.c_str());
    std::fflush(stdout);
}

constexpr char kLockError[]{"SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used by another instance of Veltrix?\n"};

std::string OpenInOtherProcess(const fs::path& wallet_path)
{
    const auto [code, text]{RunHelperProcess("SQLiteLockHelper.DISABLED_OpenWallet", "VELTRIX_TEST_OPEN_WALLET", fs::PathToUtf8(wallet_path))};
    // A refused open is a normal outcome for the helper, which still exits with 0; another code
    // means that the process itself went wrong.
    EXPECT_EQ(code, 0) << text;
    const auto start{text.find("status=")};
    const auto end{text.find('\x01')};
    // Cuts out the text from "status=" up to the \x01, such as "status=0\nerror=" for a successful
    // open. If a marker is missing the whole output is returned, so that the failed comparison
    // shows what the process printed.
    return start == std::string::npos || end == std::string::npos ? text : text.substr(start, end - start);
}

TEST_F(SQLiteTest, SecondOpenFailsFromAnotherProcessAndAnotherThread)
{
    auto db{OpenWallet(WalletPath())};
    // The helper prints the status as the number of its enumerator, so the 8 and 0 in these texts
    // change if DatabaseStatus is reordered.
    EXPECT_EQ(OpenInOtherProcess(WalletPath()), std::string{"status=8\nerror="} + kLockError);

    // POSIX file locks do not conflict within one process, so here SQLite's in-process record of
    // locks has to refuse the second open. That is a different path from the one the other process
    // meets.
    auto other_thread{std::async(std::launch::async, [&] {
        DatabaseStatus status;
        bilingual_str error;
        auto second{MakeSQLiteDatabase(WalletPath(), TestOptions(), status, error)};
        return std::make_pair(second == nullptr && status == DatabaseStatus::LOAD_FAILED, error.original);
    })};
    const auto [failed, message]{other_thread.get()};
    EXPECT_TRUE(failed);
    EXPECT_EQ(message, kLockError);

    // Once closed, another process gets in.
    db.reset();
    EXPECT_EQ(OpenInOtherProcess(WalletPath()), "status=0\nerror=");
}

TEST_F(SQLiteTest, FormatDetectionKeepsTheLockOfAnOpenWallet)
{
    auto db{OpenWallet(WalletPath())};
    WriteRecords(*db, {{"k", "v"}});
    DatabaseStatus status;
    bilingual_str error;
    EXPECT_FALSE(MakeSQLiteDatabase(WalletPath(), TestOptions(), status, error));
    // The lock is tried from a new process after each group of looks at the file, because a lock
    // lost in this process would not show here. Trying just once at the end would not tell which
    // look had dropped it.
    EXPECT_EQ(OpenInOtherProcess(WalletPath()), std::string{"status=8\nerror="} + kLockError);

    EXPECT_FALSE(MakeDatabase(WalletPath(), TestOptions(), status, error));
    EXPECT_EQ(status, DatabaseStatus::LOAD_FAILED);
    EXPECT_TRUE(IsSQLiteFile(DataFile()));
    EXPECT_FALSE(IsBDBFile(DataFile()));
    EXPECT_EQ(OpenInOtherProcess(WalletPath()), std::string{"status=8\nerror="} + kLockError);

    const auto listed{ListDatabases(m_dir.path())};
    // The path is listed relative to the directory searched, hence "w" and not the full path.
    EXPECT_EQ(listed, (std::vector<std::pair<fs::path, std::string>>{{fs::PathFromUtf8("w"), "sqlite"}}));
    EXPECT_EQ(OpenInOtherProcess(WalletPath()), std::string{"status=8\nerror="} + kLockError);

    // The wallet itself still works.
    auto batch{db->MakeBatch()};
    DataStream value;
    EXPECT_TRUE(batch->ReadKey(Stream("k"), value));
}

// Opens the wallet and one batch before each test. A test may drop either one early to provoke a
// close, since TearDown's reset() does nothing on an empty pointer.
class SQLiteBatchTest : public SQLiteTest
{
protected:
    void SetUp() override
    {
        SQLiteTest::SetUp();
        m_db = OpenWallet(WalletPath());
        m_batch = m_db->MakeBatch();
    }
    void TearDown() override
    {
        // The batch works on the database's connection, so it goes first; both are gone before the
        // temporary directory is removed.
        m_batch.reset();
        m_db.reset();
    }

    // A missing key gives nullopt, which keeps it apart from a key stored with an empty value,
    // which gives "".
    std::optional<std::string> Read(DatabaseBatch& batch, const std::string& key)
    {
        DataStream value;
        if (!batch.ReadKey(Stream(key), value)) return std::nullopt;
        return value.str();
    }
    // Takes over the cursor, so the cursor is gone when the call returns and cannot stand in the
    // way of later writes. The result is a set: tests compare which keys came, not their order.
    std::set<std::string> Keys(std::unique_ptr<DatabaseCursor> cursor)
    {
        std::set<std::string> keys;
        DataStream k, v;
        while (cursor->Next(k, v) == DatabaseCursor::Status::MORE) keys.insert(k.str());
        return keys;
    }

    std::unique_ptr<SQLiteDatabase> m_db;
    std::unique_ptr<DatabaseBatch> m_batch;
};

TEST_F(SQLiteBatchTest, ReadWriteOverwriteErase)
{
    testlib::LogCapture log;
    EXPECT_FALSE(Read(*m_batch, "k"));
    EXPECT_FALSE(m_batch->HasKey(Stream("k")));
    EXPECT_TRUE(m_batch->WriteKey(Stream("k"), Stream("one"), false));
    EXPECT_EQ(Read(*m_batch, "k"), "one");
    EXPECT_TRUE(m_batch->HasKey(Stream("k")));

    // With overwrite off, an existing key makes the insert break the primary key constraint, and
    // the old value stays.
    EXPECT_FALSE(m_batch->WriteKey(Stream("k"), Stream("two"), false));
    EXPECT_NE(log.Take().find("Unable to execute write statement: constraint failed"), std::string::npos);
    EXPECT_EQ(Read(*m_batch, "k"), "one");
    EXPECT_TRUE(m_batch->WriteKey(Stream("k"), Stream("two"), true));
    EXPECT_EQ(Read(*m_batch, "k"), "two");

    EXPECT_TRUE(m_batch->EraseKey(Stream("k")));
    EXPECT_FALSE(Read(*m_batch, "k"));
    // Erasing a key that is not there counts as success.
    EXPECT_TRUE(m_batch->EraseKey(Stream("absent")));

    // The key is the unread part of the stream.
    DataStream key{Bytes(std::string{"xxk2"})};
    // Reads past the "xx", so the record must be stored under "k2" and not "xxk2".
    key.ignore(2);
    EXPECT_TRUE(m_batch->WriteKey(std::move(key), Stream("v2")));
    EXPECT_EQ(Read(*m_batch, "k2"), "v2");

    // An empty value is a zero-length blob, not NULL.
    EXPECT_TRUE(m_batch->WriteKey(Stream("empty"), DataStream{}));
    EXPECT_EQ(Read(*m_batch, "empty"), "");
    m_batch.reset();
    m_db.reset();
    // Keys are stored as blobs, and SQLite never treats a text as equal to a blob, hence the CAST.
    // The result joins type and length: "blob" and 0 give "blob0", while a NULL value would make
    // the whole expression NULL.
    EXPECT_EQ(BareValue(DataFile(), "SELECT typeof(value) || length(value) FROM main WHERE key = CAST('empty' AS BLOB)"), "blob0");
}

TEST_F(SQLiteBatchTest, PrefixBounds)
{
    struct Case {
        std::string prefix;
        std::string end;
    };
    // The end is the prefix plus one, as a big-endian number of the same length: 01 ff carries to
    // 02 00, and "ab" becomes "ac". A prefix of nothing but ff bytes overflows and an empty one
    // has nothing to raise; both give an empty end, which means no upper bound.
    const Case cases[]{
        {"\x01\xff", std::string{"\x02\x00", 2}},
        {"\xff\xff", ""},
        {"", ""},
        {"ab", "ac"},
        {std::string{"a\xff\xff", 3}, std::string{"b\x00\x00", 3}},
    };
    for (const auto& c : cases) {
        const auto end{PrefixRangeEnd(Bytes(c.prefix))};
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(end.data()), end.size()), c.end);
    }

    // The keys sit on and around the bounds. For the prefix 01 ff, 01 fe lies just below the range
    // and 02 00 is exactly its end, which must be left out. Lengths are given explicitly because a
    // plain literal would stop at its first zero byte.
    const std::set<std::string> all{std::string{"\x01\xfe", 2}, std::string{"\x01\xff", 2}, std::string{"\x01\xff\x00", 3},
                                    std::string{"\x01\xff\xff\xff", 4}, std::string{"\x02\x00", 2}, std::string{"\xff\xfe", 2},
                                    std::string{"\xff\xff", 2}, std::string{"\xff\xff\x01", 3}, "a"};
    for (const auto& k : all) ASSERT_TRUE(m_batch->WriteKey(Stream(k), Stream("v")));
    EXPECT_EQ(Keys(m_batch->GetNewPrefixCursor(Bytes(std::string{"\x01\xff"}))),
              (std::set<std::string>{std::string{"\x01\xff", 2}, std::string{"\x01\xff\x00", 3}, std::string{"\x01\xff\xff\xff", 4}}));
    EXPECT_EQ(Keys(m_batch->GetNewPrefixCursor(Bytes(std::string{"\xff\xff"}))),
              (std::set<std::string>{std::string{"\xff\xff", 2}, std::string{"\xff\xff\x01", 3}}));
    // An empty prefix matches every key, the same as a cursor without a prefix.
    EXPECT_EQ(Keys(m_batch->GetNewPrefixCursor({})), all);
    EXPECT_EQ(Keys(m_batch->GetNewCursor()), all);

    ASSERT_TRUE(m_batch->ErasePrefix(Bytes(std::string{"\x01\xff"})));
    std::set<std::string> rest{all};
    // Walks all while erasing from the copy, so no iterator in use is invalidated.
    for (const auto& k : all) {
        if (k.starts_with("\x01\xff")) rest.erase(k);
    }
    EXPECT_EQ(Keys(m_batch->GetNewCursor()), rest);
    ASSERT_TRUE(m_batch->ErasePrefix({}));
    EXPECT_TRUE(Keys(m_batch->GetNewCursor()).empty());
}

TEST_F(SQLiteBatchTest, TwoPrefixCursorsAtOnce)
{
    for (const std::string k : {"a1", "a2", "b1", "b2", "b3"}) ASSERT_TRUE(m_batch->WriteKey(Stream(k), Stream("v" + k)));
    auto first{m_batch->GetNewPrefixCursor(Bytes(std::string{"a"}))};
    DataStream k, v;
    ASSERT_EQ(first->Next(k, v), DatabaseCursor::Status::MORE);
    // The loader opens a second cursor while the first one walks.
    EXPECT_EQ(Keys(m_batch->GetNewPrefixCursor(Bytes(std::string{"b"}))), (std::set<std::string>{"b1", "b2", "b3"}));
    std::set<std::string> seen{k.str()};
    EXPECT_EQ(v.str(), "v" + k.str());
    while (first->Next(k, v) == DatabaseCursor::Status::MORE) seen.insert(k.str());
    EXPECT_EQ(seen, (std::set<std::string>{"a1", "a2"}));
}

TEST_F(SQLiteBatchTest, TransactionCommitAndAbort)
{
    ASSERT_TRUE(m_batch->TxnBegin());
    // Refused while a transaction is open, without harm to that transaction: the write and commit
    // below still succeed.
    EXPECT_FALSE(m_batch->TxnBegin());
    EXPECT_TRUE(m_batch->HasActiveTxn());
    ASSERT_TRUE(m_batch->WriteKey(Stream("kept"), Stream("1")));
    ASSERT_TRUE(m_batch->TxnCommit());
    EXPECT_FALSE(m_batch->TxnCommit());
    ASSERT_TRUE(m_batch->TxnBegin());
    ASSERT_TRUE(m_batch->WriteKey(Stream("dropped"), Stream("1")));
    // Erases the record committed above, so the abort has to bring back an erased record as well
    // as drop a new one.
    ASSERT_TRUE(m_batch->EraseKey(Stream("kept")));
    ASSERT_TRUE(m_batch->TxnAbort());
    EXPECT_FALSE(m_batch->TxnAbort());
    EXPECT_EQ(Read(*m_batch, "kept"), "1");
    EXPECT_FALSE(Read(*m_batch, "dropped"));
    // The refused begin and the refused second commit and abort must leave the count alone: one
    // permit too many would let two transactions overlap, one too few would block the next writer.
    EXPECT_EQ(m_db->m_write_permit.value(), 1);
}

TEST_F(SQLiteBatchTest, ClosingWithAnOpenTransactionRollsItBack)
{
    testlib::LogCapture log;
    ASSERT_TRUE(m_batch->TxnBegin());
    ASSERT_TRUE(m_batch->WriteKey(Stream("k"), Stream("v")));
    m_batch.reset();
    EXPECT_NE(log.Take().find("SQLiteBatch: Batch closed unexpectedly without the transaction being explicitly committed or aborted"), std::string::npos);
    // Closing has to give the permit back as well as roll back, or later writers would have
    // nothing to take.
    EXPECT_EQ(m_db->m_write_permit.value(), 1);
    EXPECT_FALSE(m_db->HasActiveTxn());
    EXPECT_FALSE(Read(*m_db->MakeBatch(), "k"));
}

// Refuses the chosen transaction statements; the rest run.
class RefusingExecHandler : public SQliteExecHandler
{
public:
    explicit RefusingExecHandler(std::set<std::string> refused) : m_refused{std::move(refused)} {}
    int Exec(SQLiteDatabase& database, const std::string& statement) override
    {
        // A refused statement never reaches SQLite, so its transaction stays open just as it was.
        // Matching is by exact text, so the names in the tests must equal the statements the batch
        // issues.
        return m_refused.contains(statement) ? SQLITE_IOERR : SQliteExecHandler::Exec(database, statement);
    }

private:
    std::set<std::string> m_refused;
};

TEST_F(SQLiteBatchTest, FailedCommitKeepsTransactionAndPermitUntilClose)
{
    testlib::LogCapture log;
    auto& batch{static_cast<SQLiteBatch&>(*m_batch)};
    // Only the commit is refused, so the rollback that the batch makes on closing can still go
    // through.
    batch.SetExecHandler(std::make_unique<RefusingExecHandler>(std::set<std::string>{"COMMIT TRANSACTION"}));
    ASSERT_TRUE(batch.TxnBegin());
    ASSERT_TRUE(batch.WriteKey(Stream("k"), Stream("v")));
    EXPECT_FALSE(batch.TxnCommit());
    EXPECT_NE(log.Take().find("SQLiteBatch: Failed to commit the transaction"), std::string::npos);
    EXPECT_TRUE(batch.HasActiveTxn());
    EXPECT_TRUE(m_db->HasActiveTxn());
    // The transaction is still open after the failed commit, so the permit must stay taken and
    // keep other batches out.
    EXPECT_EQ(m_db->m_write_permit.value(), 0);
    m_batch.reset();
    EXPECT_NE(log.Take().find("SQLiteBatch: Batch closed unexpectedly without the transaction being explicitly committed or aborted"), std::string::npos);
    EXPECT_EQ(m_db->m_write_permit.value(), 1);
    EXPECT_FALSE(Read(*m_db->MakeBatch(), "k"));
}

TEST_F(SQLiteBatchTest, FailedCommitAndAbortResetTheConnection)
{
    testlib::LogCapture log;
    auto& batch{static_cast<SQLiteBatch&>(*m_batch)};
    // With the rollback refused too, the batch cannot end its transaction by statement. Closing
    // the connection is what remains, and SQLite drops uncommitted work when that happens.
    batch.SetExecHandler(std::make_unique<RefusingExecHandler>(std::set<std::string>{"COMMIT TRANSACTION", "ROLLBACK TRANSACTION"}));
    ASSERT_TRUE(batch.TxnBegin());
    ASSERT_TRUE(batch.WriteKey(Stream("k"), Stream("v")));
    EXPECT_FALSE(batch.TxnCommit());
    EXPECT_FALSE(batch.TxnAbort());
    m_batch.reset();
    EXPECT_NE(log.Take().find("SQLiteBatch: Batch closed and failed to abort transaction, resetting db connection.."), std::string::npos);
    EXPECT_EQ(m_db->m_write_permit.value(), 1);
    // The connection was opened again after the reset, so a new batch can read and write without
    // reopening the wallet.
    ASSERT_TRUE(m_db->m_db);
    EXPECT_FALSE(m_db->HasActiveTxn());
    auto again{m_db->MakeBatch()};
    EXPECT_FALSE(Read(*again, "k"));
    EXPECT_TRUE(again->WriteKey(Stream("k2"), Stream("v")));
    again.reset();
    // The reopened connection holds the lock again.
    EXPECT_EQ(OpenInOtherProcess(WalletPath()), std::string{"status=8\nerror="} + kLockError);
}

// After a failed write SQLite may end the transaction itself (a full disk, a
// file-size limit): the batch must then release its permit instead of
// asserting, a commit must fail and an abort succeed.
TEST_F(SQLiteBatchTest, TransactionEndedBySQLiteItself)
{
    testlib::LogCapture log;
    for (const bool commit : {true, false}) {
        ASSERT_TRUE(m_batch->TxnBegin());
        ASSERT_TRUE(m_batch->WriteKey(Stream("k"), Stream("v")));
        // Runs on the raw connection behind the batch's back, so the batch still believes in a
        // transaction that SQLite no longer has.
        ASSERT_EQ(sqlite3_exec(m_db->m_db, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr), SQLITE_OK);
        // A commit must give false because the write is lost, and an abort true because nothing is
        // left to undo: hence !commit.
        EXPECT_EQ(commit ? m_batch->TxnCommit() : m_batch->TxnAbort(), !commit);
        EXPECT_NE(log.Take().find("SQLiteBatch: The transaction was rolled back after a failed write"), std::string::npos);
        EXPECT_FALSE(m_batch->HasActiveTxn());
        EXPECT_EQ(m_db->m_write_permit.value(), 1);
        EXPECT_FALSE(Read(*m_batch, "k"));
    }
    // The same batch must still be able to run a whole transaction after both rounds.
    ASSERT_TRUE(m_batch->TxnBegin());
    ASSERT_TRUE(m_batch->TxnCommit());
}

TEST_F(SQLiteBatchTest, SecondBatchWaitsForTheFirstsTransaction)
{
    for (const bool commit : {true, false}) {
        auto second{m_db->MakeBatch()};
        const std::string key{commit ? "after_commit" : "after_abort"};
        ASSERT_TRUE(m_batch->TxnBegin());
        ASSERT_TRUE(m_batch->WriteKey(Stream("txn_" + key), Stream("1")));
        // Passes out the kernel's thread id, which WaitUntilSleeping needs for its path under
        // /proc; a std::thread::id would not serve.
        std::promise<pid_t> tid;
        auto writer{std::async(std::launch::async, [&] {
            tid.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
            return second->WriteKey(Stream(key), Stream("2"));
        })};
        // Watchdog: a writer that never sleeps nor finishes fails the test.
        const pid_t writer_tid{tid.get_future().get()};
        const bool waiting{WaitUntilSleeping(writer_tid, writer)};
        // An EXPECT and not an ASSERT: the future of std::async waits for its thread when
        // destroyed, so returning here, with the transaction still open, could hang the test
        // instead of failing it.
        EXPECT_TRUE(waiting);
        EXPECT_NE(writer.wait_for(std::chrono::seconds{0}), std::future_status::ready) << "the write did not wait";
        // Both batches use one connection, so a write that had not waited would have joined the
        // first transaction and been visible here.
        EXPECT_FALSE(Read(*m_batch, key));
        ASSERT_TRUE(commit ? m_batch->TxnCommit() : m_batch->TxnAbort());
        ASSERT_EQ(writer.wait_for(std::chrono::seconds{30}), std::future_status::ready);
        EXPECT_TRUE(writer.get());
        // The second write landed outside the first transaction.
        EXPECT_EQ(Read(*m_batch, key), "2");
        // The first batch's own record is there only in the round that commits, while the waiting
        // write lands in both.
        EXPECT_EQ(Read(*m_batch, "txn_" + key).has_value(), commit);
    }
}

} // namespace
} // namespace wallet
