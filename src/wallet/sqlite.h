// The SQLite storage of a wallet: one file ("wallet.dat") with one table of
// key-value records, held under an exclusive file lock as long as its
// connection is open. All batches of a database share its one connection;
// the write permit admits one writer at a time: a batch's transaction holds
// it from begin to a successful commit or abort, a write outside a
// transaction for its statement, and a backup while it copies. Reads and
// cursors never take it, so a thread holding a transaction on one batch must
// not write through another batch of the same database.
//
// Every connection runs with secure_delete and a journal cut back to nothing
// after each commit, so the bytes of an erased or overwritten record are
// gone from both the data file and its journal once the commit returns.
#ifndef VELTRIX_WALLET_SQLITE_H
#define VELTRIX_WALLET_SQLITE_H

#include <util/semaphore.h>
#include <wallet/db.h>

#include <memory>
#include <optional>
#include <span>
#include <string>

struct bilingual_str;
struct sqlite3;
struct sqlite3_stmt;

namespace wallet {

class SQLiteDatabase;

// Runs the transaction statements of a batch; tests replace it to make
// them fail.
class SQliteExecHandler
{
public:
    virtual ~SQliteExecHandler() = default;
    virtual int Exec(SQLiteDatabase& database, const std::string& statement);
};

class SQLiteCursor : public DatabaseCursor
{
public:
    sqlite3_stmt* m_stmt{nullptr};
    // The statement refers to these bytes without copying them.
    std::vector<std::byte> m_range_start;
    std::vector<std::byte> m_range_end;

    explicit SQLiteCursor() = default;
    explicit SQLiteCursor(std::vector<std::byte> start, std::vector<std::byte> end)
        : m_range_start{std::move(start)}, m_range_end{std::move(end)} {}
    ~SQLiteCursor() override;
    Status Next(DataStream& key, DataStream& value) override;
};

// The exclusive end of the keys that begin with prefix, empty when there is
// none (every byte 0xff, or an empty prefix).
std::vector<std::byte> PrefixRangeEnd(std::span<const std::byte> prefix);

class SQLiteBatch : public DatabaseBatch
{
public:
    explicit SQLiteBatch(SQLiteDatabase& database);
    ~SQLiteBatch() override;

    bool ReadKey(DataStream&& key, DataStream& value) override;
    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite = true) override;
    bool EraseKey(DataStream&& key) override;
    bool HasKey(DataStream&& key) override;
    void Close() override;
    bool ErasePrefix(std::span<const std::byte> prefix) override;
    std::unique_ptr<DatabaseCursor> GetNewCursor() override;
    std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(std::span<const std::byte> prefix) override;
    bool TxnBegin() override;
    bool TxnCommit() override;
    bool TxnAbort() override;
    bool HasActiveTxn() override { return m_txn_active; }

    // For tests that make transaction statements fail.
    void SetExecHandler(std::unique_ptr<SQliteExecHandler>&& handler) { m_exec_handler = std::move(handler); }

private:
    void PrepareStatements();
    bool ExecStatement(sqlite3_stmt* stmt, std::span<const std::byte> blob);
    // Runs a bound write statement; refused once SQLite has ended the
    // batch's transaction by itself, until the batch ends it too.
    bool StepWrite(sqlite3_stmt* stmt, const char* kind);
    // Commits or rolls back; on failure the transaction and the permit stay.
    bool EndTxn(const char* statement, const char* action);

    SQLiteDatabase& m_database;
    std::unique_ptr<SQliteExecHandler> m_exec_handler;
    sqlite3_stmt* m_read_stmt{nullptr};
    sqlite3_stmt* m_insert_stmt{nullptr};
    sqlite3_stmt* m_overwrite_stmt{nullptr};
    sqlite3_stmt* m_delete_stmt{nullptr};
    sqlite3_stmt* m_delete_prefix_stmt{nullptr};
    bool m_txn_active{false};
};

class SQLiteDatabase : public WalletDatabase
{
public:
    // Opens the database (see Open); throws std::runtime_error on failure.
    SQLiteDatabase(const fs::path& dir_path, const fs::path& file_path, const DatabaseOptions& options);
    ~SQLiteDatabase() override;

    // Creates the directory and the file when missing, takes the exclusive
    // lock and makes the table of a new database.
    void Open() override;
    bool Rewrite() override;
    // Holds the write permit while it copies, so that the copy never holds
    // half of another batch's transaction; so the thread must not hold a
    // transaction of this database itself. The copy is written beside dest
    // and renamed over it when complete.
    bool Backup(const std::string& dest) const override;
    // Throws std::runtime_error when the connection does not close.
    void Close() override;
    std::string Filename() override { return m_data_file; }
    std::vector<fs::path> Files() override;
    std::string Format() override { return "sqlite"; }
    std::unique_ptr<DatabaseBatch> MakeBatch() override;

    // Application id, schema version and SQLite's integrity check.
    bool Verify(bilingual_str& error);
    // The connection is inside a transaction.
    bool HasActiveTxn();
    // Closes and, for the last live database, shuts SQLite down. Never throws.
    void Cleanup() noexcept;

    const fs::path m_directory;
    const std::string m_data_file;
    // Binary: one writer at a time.
    mutable CSemaphore m_write_permit{1};
    sqlite3* m_db{nullptr};
    const bool m_unsafe_sync;

private:
    std::optional<HeldWalletFile> m_held;
};

std::unique_ptr<SQLiteDatabase> MakeSQLiteDatabase(const fs::path& path, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error);

// For the wallet's start-up log line.
std::string SQLiteLibraryVersion();

// Binds bytes (an empty span as a zero-length blob, never NULL) without
// copying them; on failure logs, clears the bindings and resets.
bool BindBlobToStatement(sqlite3_stmt* stmt, int index, std::span<const std::byte> blob, const std::string& description);

// Only ever called with constants of the code: the texts become SQL.
std::optional<int> ReadIntegerPragma(sqlite3* db, const std::string& key, const std::string& description, bilingual_str& error);
void ApplyPragma(sqlite3* db, const std::string& key, const std::string& value, const std::string& err_msg);

} // namespace wallet

#endif // VELTRIX_WALLET_SQLITE_H
