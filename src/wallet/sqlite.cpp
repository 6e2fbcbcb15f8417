/*
 * Keeps wallet records as key and value blobs in the one table `main` of an SQLite file, opened
 * under an exclusive lock and marked with the chain's message start. A database object owns the
 * connection; the batches and cursors made from it prepare their own statements on that same
 * connection, so they must be gone before it can close. Because the connection is shared, a write
 * permit keeps one batch's transaction apart from other batches' writes and from backups:
 * beginning a transaction takes it, and ending the transaction gives it back. Setup errors are
 * thrown as runtime errors, while record operations log and return false. A mutex-guarded count of
 * databases starts and shuts down the SQLite library.
 */
#include <wallet/sqlite.h>

#include <chainparams.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/translation.h>

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace wallet {

// Written to user_version when the table is created, and Verify accepts no other number, so a new
// value here makes it reject files made under the old one.
static constexpr int32_t WALLET_DB_SCHEMA_VERSION{0};

namespace {

// Guards the count below and the library calls tied to it, so that one thread cannot shut SQLite
// down while another is starting it.
std::mutex g_sqlite_init_mutex;
// Counts database objects, including one whose constructor is still running. The step from 0 to 1
// configures the library and the step back to 0 shuts it down.
int g_sqlite_db_count{0};

// Registered for the whole library and not for one connection, so a message cannot be tied to a
// wallet here. SQLite forbids calling back into it from this function.
void ErrorLogCallback(void* arg, int code, const char* msg)
{
    // Configured with a null context; anything else is a programming error.
    Assume(arg == nullptr);
    // SQLite's messages may name files.
    LogWarning("SQLite Error. Code: %d. Message: %s\n", code, SanitizeString(msg ? msg : ""));
}

// Open registers this with the database object as context, so that object must stay at its address
// while the connection lives. The return value is ignored by SQLite.
int TraceSqlCallback(unsigned code, void* context, void* param1, void*)
{
    if (code != SQLITE_TRACE_STMT) return 0;
    auto* db{static_cast<SQLiteDatabase*>(context)};
    // For a statement event the first parameter is the prepared statement itself.
    auto* stmt{static_cast<sqlite3_stmt*>(param1)};
    // Only read-only statements show their bound values, so that what is
    // written to the wallet never reaches the log.
    char* expanded{sqlite3_stmt_readonly(stmt) ? sqlite3_expanded_sql(stmt) : nullptr};
    // With no expanded text, because the statement writes or SQLite could not build it, the log
    // shows the SQL with its question marks in place of the values.
    LogTrace(VeltrixLog::WALLETDB, "[%s] SQLite Statement: %s\n", SanitizeString(db->Filename()), expanded ? expanded : sqlite3_sql(stmt));
    if (expanded) sqlite3_free(expanded);
    return 0;
}

// Copies the column out, since SQLite's pointer is valid only until the statement is stepped,
// reset or finalized. Callers must therefore call this before their reset. A zero-length blob
// comes back as a null pointer and leaves the stream empty.
void SetBlob(DataStream& stream, sqlite3_stmt* stmt, int column)
{
    const auto* data{static_cast<const std::byte*>(sqlite3_column_blob(stmt, column))};
    const int size{sqlite3_column_bytes(stmt, column)};
    stream.clear();
    if (data && size > 0) stream.write({data, static_cast<size_t>(size)});
}

std::span<const std::byte> Unread(const DataStream& s) { return {s.data(), s.size()}; }

} // namespace

std::string SQLiteLibraryVersion() { return std::string{sqlite3_libversion()}; }

void LogDBInfo() { LogInfo("Using SQLite Version %s\n", SQLiteLibraryVersion()); }

// Binds without copying: SQLITE_STATIC makes SQLite keep the caller's pointer, so the bytes must
// stay alive and unchanged until the bindings are cleared. Parameter indexes start at 1. A failure
// also drops parameters bound earlier, so a write whose value cannot be bound does not keep a
// pointer to its key.
bool BindBlobToStatement(sqlite3_stmt* stmt, int index, std::span<const std::byte> blob, const std::string& description)
{
    // An empty span may have a null pointer, which SQLite would bind as NULL.
    static const char empty[1]{};
    // The table's columns are NOT NULL, so binding NULL for an empty value would make the insert
    // fail; a real pointer with length 0 stores an empty blob.
    const void* data{blob.data() ? static_cast<const void*>(blob.data()) : empty};
    const int res{sqlite3_bind_blob(stmt, index, data, static_cast<int>(blob.size()), SQLITE_STATIC)};
    if (res != SQLITE_OK) {
        LogWarning("Unable to bind %s to statement: %s\n", description, sqlite3_errstr(res));
        sqlite3_clear_bindings(stmt);
        sqlite3_reset(stmt);
        return false;
    }
    return true;
}

std::optional<int> ReadIntegerPragma(sqlite3* db, const std::string& key, const std::string& description, bilingual_str& error)
{
    const std::string stmt_text{tinyformat::format("PRAGMA %s", key)};
    sqlite3_stmt* pragma_read_stmt{nullptr};
    int ret{sqlite3_prepare_v2(db, stmt_text.c_str(), -1, &pragma_read_stmt, nullptr)};
    if (ret != SQLITE_OK) {
        // Finalizing is harmless here even if the failed prepare left the pointer null.
        sqlite3_finalize(pragma_read_stmt);
        error = Untranslated(tinyformat::format("SQLiteDatabase: Failed to prepare the statement to fetch %s: %s", description, sqlite3_errstr(ret)));
        return std::nullopt;
    }
    ret = sqlite3_step(pragma_read_stmt);
    if (ret != SQLITE_ROW) {
        sqlite3_finalize(pragma_read_stmt);
        error = Untranslated(tinyformat::format("SQLiteDatabase: Failed to fetch %s: %s", description, sqlite3_errstr(ret)));
        return std::nullopt;
    }
    const int result{sqlite3_column_int(pragma_read_stmt, 0)};
    sqlite3_finalize(pragma_read_stmt);
    return result;
}

void ApplyPragma(sqlite3* db, const std::string& key, const std::string& value, const std::string& err_msg)
{
    const std::string stmt_text{tinyformat::format("PRAGMA %s = %s", key, value)};
    const int ret{sqlite3_exec(db, stmt_text.c_str(), nullptr, nullptr, nullptr)};
    if (ret != SQLITE_OK) {
        throw std::runtime_error(tinyformat::format("SQLiteDatabase: %s: %s\n", err_msg, sqlite3_errstr(ret)));
    }
}

// Counts itself in, brings the library up if needed, then opens the file. A constructor that
// throws gets no destructor call, so each failing path has to undo the count itself, either
// directly or through Cleanup.
SQLiteDatabase::SQLiteDatabase(const fs::path& dir_path, const fs::path& file_path, const DatabaseOptions& options)
    : m_directory{dir_path}, m_data_file{fs::PathToUtf8(file_path)}, m_unsafe_sync{options.unsafe_sync}
{
    {
        std::lock_guard lock{g_sqlite_init_mutex};
        // sqlite3_config is accepted only while the library is not initialized, which is why a
        // second or third live database skips this block.
        if (++g_sqlite_db_count == 1) {
            // The first live database configures the library before it starts.
            int ret{sqlite3_config(SQLITE_CONFIG_LOG, ErrorLogCallback, nullptr)};
            if (ret != SQLITE_OK) {
                --g_sqlite_db_count;
                throw std::runtime_error(tinyformat::format("SQLiteDatabase: Failed to setup error log: %s\n", sqlite3_errstr(ret)));
            }
            ret = sqlite3_config(SQLITE_CONFIG_SERIALIZED);
            if (ret != SQLITE_OK) {
                --g_sqlite_db_count;
                throw std::runtime_error(tinyformat::format("SQLiteDatabase: Failed to configure serialized threading mode: %s\n", sqlite3_errstr(ret)));
            }
        }
        // Does nothing when the library is already running, so later databases may call it too.
        const int ret{sqlite3_initialize()};
        if (ret != SQLITE_OK) {
            // If this was the sole database, the shutdown returns the library to the state in
            // which the next attempt can configure it again.
            if (--g_sqlite_db_count == 0) sqlite3_shutdown();
            throw std::runtime_error(tinyformat::format("SQLiteDatabase: Failed to initialize SQLite: %s\n", sqlite3_errstr(ret)));
        }
    }
    try {
        Open();
    } catch (const std::runtime_error&) {
        // Open may fail with the handle already open; this closes it and gives back the count
        // taken above.
        Cleanup();
        throw;
    }
}

SQLiteDatabase::~SQLiteDatabase() { Cleanup(); }

// Runs once per object, from the destructor or from a constructor whose Open failed, so the count
// drops once for each successful start. With two databases open, destroying one takes the count
// from 2 to 1 and leaves the library running for the other.
void SQLiteDatabase::Cleanup() noexcept
{
    try {
        Close();
    } catch (const std::runtime_error& e) {
        // Unusable from here on; SQLite closes the handle once the last
        // statement on it is finalized.
        LogWarning("%s", e.what());
        // Unlike sqlite3_close, this does not refuse when statements are still open.
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        m_held.reset();
    }
    std::lock_guard lock{g_sqlite_init_mutex};
    if (--g_sqlite_db_count == 0) {
        const int ret{sqlite3_shutdown()};
        if (ret != SQLITE_OK) {
            LogWarning("SQLiteDatabase: Failed to shutdown SQLite: %s\n", sqlite3_errstr(ret));
        }
    }
}

// Opens the file, takes the exclusive lock, applies the settings and creates the table if it is
// missing. The constructor runs it first, and a batch that could not roll back runs it again after
// Close. When it throws, the handle may still be open, and the caller has to close it.
void SQLiteDatabase::Open()
{
    static constexpr char lock_error[]{"SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used by another instance of Veltrix?\n"};
    if (m_db == nullptr) {
        // A second descriptor of a file this process holds would drop its
        // lock when it closes.
        if (HeldWalletFile::FormatOf(fs::PathFromUtf8(m_data_file))) throw std::runtime_error(lock_error);
        // SQLite creates a missing file but not a missing directory.
        if (!m_directory.empty()) TryCreateDirectories(m_directory);
        int ret{sqlite3_open_v2(m_data_file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr)};
        if (ret != SQLITE_OK) {
            // A handle may come back even when the open failed.
            sqlite3_close(m_db);
            m_db = nullptr;
            throw std::runtime_error(tinyformat::format("SQLiteDatabase: Failed to open database: %s\n", sqlite3_errstr(ret)));
        }
        // Later result codes then carry detail above their low eight bits, which is why the lock
        // check further down masks them before comparing.
        ret = sqlite3_extended_result_codes(m_db, 1);
        if (ret != SQLITE_OK) {
            throw std::runtime_error(tinyformat::format("SQLiteDatabase: Failed to enable extended result codes: %s\n", sqlite3_errstr(ret)));
        }
        // Decided when the connection opens: turning trace logging on later has no effect on a
        // connection that is already open.
        if (LogAcceptCategory(VeltrixLog::WALLETDB, VeltrixLog::Level::Trace)) {
            ret = sqlite3_trace_v2(m_db, SQLITE_TRACE_STMT, TraceSqlCallback, this);
            if (ret != SQLITE_OK) {
                LogWarning("Failed to enable SQL tracing for %s\n", SanitizeString(Filename()));
            }
        }
    }

    // SQLite falls back to read-only access when the file is write-protected, and the open still
    // succeeds, so the mode has to be asked for.
    if (sqlite3_db_readonly(m_db, "main") != 0) {
        throw std::runtime_error("SQLiteDatabase: Database opened in readonly mode but read-write permissions are needed");
    }

    // The file lock of the empty transaction below stays with the connection
    // until it closes.
    ApplyPragma(m_db, "locking_mode", "exclusive", "Unable to change database locking mode to exclusive");
    int ret{sqlite3_exec(m_db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr)};
    if (ret != SQLITE_OK) {
        // Only a lock that someone else holds is answered as one: a full
        // disk or an I/O error fails here too.
        const int primary{ret & 0xff};
        // For example, SQLITE_BUSY is 5 and its extended form SQLITE_BUSY_RECOVERY is 261; 261 &
        // 0xff is 5, so both are reported as a lock.
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) throw std::runtime_error(lock_error);
        throw std::runtime_error(tinyformat::format("SQLiteDatabase: Unable to begin exclusive lock transaction: %s\n", sqlite3_errstr(ret)));
    }
    ret = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    if (ret != SQLITE_OK) {
        throw std::runtime_error(tinyformat::format("SQLiteDatabase: Unable to end exclusive lock transaction: %s\n", sqlite3_errstr(ret)));
    }
    // Recorded after the lock is won, so a failed attempt does not mark the file as held. From
    // here on the check at the top of this function refuses a second open of it in this process.
    if (!m_held) m_held = HeldWalletFile::Hold(fs::PathFromUtf8(m_data_file), WalletDatabaseFormat::SQLITE);

    ApplyPragma(m_db, "fullfsync", "true", "Failed to enable fullfsync");
    // In exclusive locking mode the journal stays on disk after a commit
    // with only its header zeroed; cut back to nothing it keeps no page
    // images of past transactions. Erased and overwritten records are
    // zeroed in the data file.
    ApplyPragma(m_db, "secure_delete", "ON", "Failed to enable secure delete");
    ApplyPragma(m_db, "journal_size_limit", "0", "Failed to limit the journal size");

    if (m_unsafe_sync) {
        LogWarning("SQLite is configured to not wait for data to be flushed to disk. Data loss and corruption may occur.\n");
        ApplyPragma(m_db, "synchronous", "OFF", "Failed to set synchronous mode to OFF");
    }

    sqlite3_stmt* check_main_stmt{nullptr};
    ret = sqlite3_prepare_v2(m_db, "SELECT name FROM sqlite_master WHERE type='table' AND name='main'", -1, &check_main_stmt, nullptr);
    if (ret != SQLITE_OK) {
        throw std::runtime_error(tinyformat::format("SQLiteDatabase: Failed to prepare statement to check table existence: %s\n", sqlite3_errstr(ret)));
    }
    ret = sqlite3_step(check_main_stmt);
    // Finalizing also returns the error of a failed step, so a failed read of the schema is
    // normally thrown here; ret still holds the step's own result for the branches below.
    if (sqlite3_finalize(check_main_stmt) != SQLITE_OK) {
        throw std::runtime_error(tinyformat::format("SQLiteDatabase: Failed to finalize statement checking table existence: %s\n", sqlite3_errstr(ret)));
    }
    bool table_exists;
    if (ret == SQLITE_DONE) {
        table_exists = false;
    } else if (ret == SQLITE_ROW) {
        table_exists = true;
    } else {
        throw std::runtime_error(tinyformat::format("SQLiteDatabase: Failed to execute statement to check table existence: %s\n", sqlite3_errstr(ret)));
    }

    // A file that already has the table keeps the id and version in its header, whatever they are;
    // Verify is what judges them.
    if (!table_exists) {
        // The primary key allows one row per key: a plain INSERT of an existing key fails, while
        // INSERT or REPLACE swaps the row.
        ret = sqlite3_exec(m_db, "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)", nullptr, nullptr, nullptr);
        if (ret != SQLITE_OK) {
            throw std::runtime_error(tinyformat::format("SQLiteDatabase: Failed to create new database: %s\n", sqlite3_errstr(ret)));
        }
        // The message start read as a big-endian number, set as its signed
        // value, puts the message start's bytes into the file header.
        const auto& start{Params().GetMessageStart()};
        // Message start bytes 01 02 03 04 would give 0x01020304. A first byte of 0x80 or more
        // makes the signed value negative: 0xf0000000 is written as -268435456, and Verify casts
        // it back to unsigned before comparing.
        const uint32_t app_id{uint32_t{start[0]} << 24 | uint32_t{start[1]} << 16 | uint32_t{start[2]} << 8 | uint32_t{start[3]}};
        ApplyPragma(m_db, "application_id", tinyformat::format("%d", static_cast<int32_t>(app_id)), "Failed to set the application id");
        ApplyPragma(m_db, "user_version", tinyformat::format("%d", WALLET_DB_SCHEMA_VERSION), "Failed to set the wallet schema version");
    }
}

// Compares the header's chain and schema version before running the slower integrity check, and
// stops at the first of the three that fails, with error set. The database must be open.
bool SQLiteDatabase::Verify(bilingual_str& error)
{
    Assert(m_db);
    const auto read_app_id{ReadIntegerPragma(m_db, "application_id", "the application id", error)};
    if (!read_app_id) return false;
    const auto& start{Params().GetMessageStart()};
    const uint32_t app_id{uint32_t{start[0]} << 24 | uint32_t{start[1]} << 16 | uint32_t{start[2]} << 8 | uint32_t{start[3]}};
    // A mismatch means the file was not created for the chain now selected.
    if (static_cast<uint32_t>(*read_app_id) != app_id) {
        error = tinyformat::format(_("SQLiteDatabase: Unexpected application id. Expected %u, got %u"), app_id, static_cast<uint32_t>(*read_app_id));
        return false;
    }

    const auto user_ver{ReadIntegerPragma(m_db, "user_version", "sqlite wallet schema version", error)};
    if (!user_ver) return false;
    if (*user_ver != WALLET_DB_SCHEMA_VERSION) {
        error = tinyformat::format(_("SQLiteDatabase: Unknown sqlite wallet schema version %d. Only version %d is supported"), *user_ver, WALLET_DB_SCHEMA_VERSION);
        return false;
    }

    sqlite3_stmt* stmt{nullptr};
    int ret{sqlite3_prepare_v2(m_db, "PRAGMA integrity_check", -1, &stmt, nullptr)};
    if (ret != SQLITE_OK) {
        sqlite3_finalize(stmt);
        error = tinyformat::format(_("SQLiteDatabase: Failed to prepare statement to verify database: %s"), sqlite3_errstr(ret));
        return false;
    }
    bilingual_str problems;
    while (true) {
        // The check yields one row per problem, or a single row "ok" for a sound file.
        ret = sqlite3_step(stmt);
        if (ret == SQLITE_DONE) break;
        if (ret != SQLITE_ROW) {
            problems = tinyformat::format(_("SQLiteDatabase: Failed to execute statement to verify database: %s"), sqlite3_errstr(ret));
            break;
        }
        const char* msg{reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))};
        if (!msg) {
            problems = tinyformat::format(_("SQLiteDatabase: Failed to read database verification error: %s"), sqlite3_errstr(ret));
            break;
        }
        const std::string str_msg{msg};
        if (str_msg == "ok") continue;
        // Every problem row is kept.
        if (problems.original.empty()) problems = _("Failed to verify database") + Untranslated("\n");
        problems += Untranslated(tinyformat::format("%s\n", str_msg));
    }
    sqlite3_finalize(stmt);
    // Judged by what this check found, not by what the caller's error held.
    if (problems.original.empty()) return true;
    error = problems;
    return false;
}

// Does nothing on a closed database. SQLite refuses to close while a statement of a batch or
// cursor is unfinalized; this then throws and leaves m_db set.
void SQLiteDatabase::Close()
{
    if (!m_db) return;
    const int res{sqlite3_close(m_db)};
    if (res != SQLITE_OK) {
        throw std::runtime_error(tinyformat::format("SQLiteDatabase: Failed to close database: %s\n", sqlite3_errstr(res)));
    }
    m_db = nullptr;
    // Only once the descriptor is closed may format detection open the file.
    m_held.reset();
}

// Autocommit is off between BEGIN and the end of the transaction. This asks the connection,
// whereas a batch's m_txn_active records what that batch began; comparing the two reveals a
// rollback SQLite did by itself.
bool SQLiteDatabase::HasActiveTxn() { return m_db && sqlite3_get_autocommit(m_db) == 0; }

// VACUUM cannot run inside a transaction, so this returns false while one is open on the
// connection.
bool SQLiteDatabase::Rewrite()
{
    // Rewrites the whole file, dropping free pages.
    return m_db && sqlite3_exec(m_db, "VACUUM", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Waits for the write permit, copies the pages into the temporary file, then puts that file in
// place. A thread whose own batch has a transaction open must not call it, as it would wait for
// itself.
bool SQLiteDatabase::Backup(const std::string& dest) const
{
    // The copy goes to a file beside the destination that is renamed over it
    // once complete, so that a copy stopped half way never stands at the
    // destination.
    const fs::path dest_path{fs::PathFromUtf8(dest)};
    const fs::path temp_path{dest_path + ".tmp"};
    // Uses the error-code form of remove, so a missing file is no failure and nothing is thrown on
    // the error paths.
    const auto remove_temp{[&] {
        std::error_code ec;
        fs::remove(temp_path, ec);
        fs::remove(temp_path + "-journal", ec);
    }};

    // Never copies the pages of another batch's unfinished transaction.
    m_write_permit.acquire();
    if (!m_db) {
        m_write_permit.release();
        return false;
    }
    // Clears what an interrupted earlier backup may have left, so the copy starts from a fresh
    // file.
    remove_temp();
    sqlite3* db_copy{nullptr};
    int res{sqlite3_open(fs::PathToUtf8(temp_path).c_str(), &db_copy)};
    if (res != SQLITE_OK) {
        sqlite3_close(db_copy);
        m_write_permit.release();
        remove_temp();
        return false;
    }
    sqlite3_backup* backup{sqlite3_backup_init(db_copy, "main", m_db, "main")};
    if (!backup) {
        LogWarning("Unable to begin sqlite backup: %s\n", sqlite3_errmsg(m_db));
        sqlite3_close(db_copy);
        m_write_permit.release();
        remove_temp();
        return false;
    }
    // All pages in one step.
    res = sqlite3_backup_step(backup, -1);
    // SQLITE_DONE means the whole database was copied; even SQLITE_OK would mean that pages
    // remain.
    if (res != SQLITE_DONE) {
        LogWarning("Unable to continue sqlite backup: %s\n", sqlite3_errstr(res));
        sqlite3_backup_finish(backup);
        sqlite3_close(db_copy);
        m_write_permit.release();
        remove_temp();
        return false;
    }
    // Must come before the close, because an unfinished backup keeps its connection from closing.
    res = sqlite3_backup_finish(backup);
    sqlite3_close(db_copy);
    // The source is no longer read, so writers may go on while the file is renamed.
    m_write_permit.release();
    if (res != SQLITE_OK || !RenameOver(temp_path, dest_path)) {
        remove_temp();
        return false;
    }
    // A destination given as a bare file name has an empty parent path, which stands for the
    // current directory.
    CommitDirectory(dest_path.parent_path().empty() ? fs::path{"."} : dest_path.parent_path());
    return true;
}

std::vector<fs::path> SQLiteDatabase::Files()
{
    const fs::path file{fs::PathFromUtf8(m_data_file)};
    return {file, file + "-journal"};
}

std::unique_ptr<DatabaseBatch> SQLiteDatabase::MakeBatch() { return std::make_unique<SQLiteBatch>(*this); }

// Turns the constructor's exceptions into a status: LOAD_FAILED when opening failed, VERIFY_FAILED
// when the opened file did not pass. In the second case the database is destroyed on return, which
// closes it and drops its lock.
std::unique_ptr<SQLiteDatabase> MakeSQLiteDatabase(const fs::path& path, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error)
{
    try {
        const fs::path data_file{SQLiteDataFilePath(path)};
        auto db{std::make_unique<SQLiteDatabase>(data_file.parent_path(), data_file, options)};
        if (options.verify_integrity && !db->Verify(error)) {
            status = DatabaseStatus::VERIFY_FAILED;
            return nullptr;
        }
        status = DatabaseStatus::OK;
        return db;
    } catch (const std::runtime_error& e) {
        status = DatabaseStatus::LOAD_FAILED;
        error = Untranslated(e.what());
        return nullptr;
    }
}

// Returns SQLite's result code and does not throw; the batch sends its BEGIN, COMMIT and ROLLBACK
// through here.
int SQliteExecHandler::Exec(SQLiteDatabase& database, const std::string& statement)
{
    return sqlite3_exec(database.m_db, statement.c_str(), nullptr, nullptr, nullptr);
}

SQLiteBatch::SQLiteBatch(SQLiteDatabase& database)
    : m_database{database}, m_exec_handler{std::make_unique<SQliteExecHandler>()}
{
    // Batches are made on open databases only.
    Assert(m_database.m_db);
    PrepareStatements();
}

SQLiteBatch::~SQLiteBatch() { Close(); }

// Compiles the statements once per batch; each operation then binds, steps and resets one of them.
// Statements that already exist are skipped.
void SQLiteBatch::PrepareStatements()
{
    Assert(m_database.m_db);
    const std::pair<sqlite3_stmt**, const char*> statements[]{
        {&m_read_stmt, "SELECT value FROM main WHERE key = ?"},
        {&m_insert_stmt, "INSERT INTO main VALUES(?, ?)"},
        {&m_overwrite_stmt, "INSERT or REPLACE into main values(?, ?)"},
        {&m_delete_stmt, "DELETE FROM main WHERE key = ?"},
        {&m_delete_prefix_stmt, "DELETE FROM main WHERE instr(key, ?) = 1"},
    };
    for (const auto& [stmt, text] : statements) {
        if (*stmt) continue;
        const int res{sqlite3_prepare_v2(m_database.m_db, text, -1, stmt, nullptr)};
        if (res != SQLITE_OK) {
            throw std::runtime_error(tinyformat::format("SQLiteDatabase: Failed to setup SQL statements: %s\n", sqlite3_errstr(res)));
        }
    }
}

// Order matters: the open transaction is aborted first, then the statements are finalized, and
// only then can the connection be closed if the abort failed.
void SQLiteBatch::Close()
{
    bool force_conn_refresh{false};
    if (m_txn_active) {
        if (TxnAbort()) {
            LogWarning("SQLiteBatch: Batch closed unexpectedly without the transaction being explicitly committed or aborted\n");
        } else {
            LogWarning("SQLiteBatch: Batch closed and failed to abort transaction, resetting db connection..\n");
            force_conn_refresh = true;
        }
    }

    const std::pair<sqlite3_stmt**, const char*> statements[]{
        {&m_read_stmt, "read"},
        {&m_insert_stmt, "insert"},
        {&m_overwrite_stmt, "overwrite"},
        {&m_delete_stmt, "delete"},
        {&m_delete_prefix_stmt, "delete prefix"},
    };
    for (const auto& [stmt, description] : statements) {
        // Finalizing a null statement does nothing, so a second Close is harmless.
        const int res{sqlite3_finalize(*stmt)};
        if (res != SQLITE_OK) {
            LogWarning("SQLiteBatch: Batch closed but could not finalize %s statement: %s\n", description, sqlite3_errstr(res));
        }
        *stmt = nullptr;
    }

    if (force_conn_refresh) {
        // Closing the connection rolls the transaction back; the permit it
        // held is free again once the connection is back. Nothing throws from
        // here, since destructors come this way: a failure leaves the
        // database closed and unusable.
        m_txn_active = false;
        try {
            m_database.Close();
            try {
                m_database.Open();
            } catch (const std::runtime_error&) {
                // Open can fail after the handle exists. Closing it leaves m_db null, and that is
                // what makes later operations return false.
                m_database.Close();
                throw;
            }
            // Pairs with the acquire in TxnBegin, since the failed abort returned without
            // releasing.
            m_database.m_write_permit.release();
        } catch (const std::runtime_error& e) {
            LogWarning("SQLiteBatch: Failed to reset the database connection: %s\n", SanitizeString(e.what()));
        }
    }
}

// Returns false both for an absent key, which is not logged, and for a failed read, which is.
// Takes no permit: on the shared connection it also sees another batch's uncommitted writes.
bool SQLiteBatch::ReadKey(DataStream&& key, DataStream& value)
{
    if (!m_database.m_db) return false;
    Assert(m_read_stmt);
    if (!BindBlobToStatement(m_read_stmt, 1, Unread(key), "key")) return false;
    const int res{sqlite3_step(m_read_stmt)};
    if (res != SQLITE_ROW) {
        if (res != SQLITE_DONE) LogWarning("Unable to execute read statement: %s\n", sqlite3_errstr(res));
        sqlite3_clear_bindings(m_read_stmt);
        sqlite3_reset(m_read_stmt);
        return false;
    }
    // Must precede the reset, which invalidates the column's memory.
    SetBlob(value, m_read_stmt, 0);
    sqlite3_clear_bindings(m_read_stmt);
    sqlite3_reset(m_read_stmt);
    return true;
}

// Without overwrite, an existing key makes the insert break the primary key, so the call returns
// false and the old value stays.
bool SQLiteBatch::WriteKey(DataStream&& key, DataStream&& value, bool overwrite)
{
    if (!m_database.m_db) return false;
    Assert(m_insert_stmt && m_overwrite_stmt);
    sqlite3_stmt* stmt{overwrite ? m_overwrite_stmt : m_insert_stmt};
    if (!BindBlobToStatement(stmt, 1, Unread(key), "key")) return false;
    if (!BindBlobToStatement(stmt, 2, Unread(value), "value")) return false;
    return StepWrite(stmt, "write");
}

// Runs a statement that has a single blob parameter, as both erasing calls do. Deleting nothing
// still completes normally, so erasing an absent key returns true.
bool SQLiteBatch::ExecStatement(sqlite3_stmt* stmt, std::span<const std::byte> blob)
{
    if (!m_database.m_db) return false;
    Assert(stmt);
    if (!BindBlobToStatement(stmt, 1, blob, "key")) return false;
    return StepWrite(stmt, "exec");
}

bool SQLiteBatch::StepWrite(sqlite3_stmt* stmt, const char* kind)
{
    // SQLite rolls a transaction back by itself after some failed writes (a
    // full disk, an I/O error, a file-size limit). A later write of the
    // batch would then take effect on its own while the caller counts on
    // the transaction: refused until the batch ends the transaction.
    if (m_txn_active && !m_database.HasActiveTxn()) {
        sqlite3_clear_bindings(stmt);
        sqlite3_reset(stmt);
        LogWarning("SQLiteBatch: Write refused: the transaction was rolled back after a failed write\n");
        return false;
    }
    // A write outside a transaction of this batch waits for the writer.
    const bool take_permit{!m_txn_active};
    // On the shared connection a stray write would otherwise join another batch's open transaction
    // and be rolled back with it. A batch inside its own transaction already holds the permit and
    // would wait for itself if it asked again.
    if (take_permit) m_database.m_write_permit.acquire();
    const int res{sqlite3_step(stmt)};
    // The bindings point at the caller's bytes, which may be gone after this call, and a statement
    // must be reset before it can be bound again.
    sqlite3_clear_bindings(stmt);
    sqlite3_reset(stmt);
    if (res != SQLITE_DONE) LogWarning("Unable to execute %s statement: %s\n", kind, sqlite3_errstr(res));
    if (take_permit) m_database.m_write_permit.release();
    return res == SQLITE_DONE;
}

bool SQLiteBatch::EraseKey(DataStream&& key) { return ExecStatement(m_delete_stmt, Unread(key)); }

// Matches keys in which the prefix is found at position 1, which is how instr counts the first
// byte.
bool SQLiteBatch::ErasePrefix(std::span<const std::byte> prefix) { return ExecStatement(m_delete_prefix_stmt, prefix); }

// Shares the read statement with ReadKey but does not fetch the value. A failed read also comes
// back as false, without a log line.
bool SQLiteBatch::HasKey(DataStream&& key)
{
    if (!m_database.m_db) return false;
    Assert(m_read_stmt);
    if (!BindBlobToStatement(m_read_stmt, 1, Unread(key), "key")) return false;
    const int res{sqlite3_step(m_read_stmt)};
    sqlite3_clear_bindings(m_read_stmt);
    sqlite3_reset(m_read_stmt);
    return res == SQLITE_ROW;
}

// Finalizes in the destructor body, before the range members that the statement's bindings point
// to are destroyed. The statement is null when preparing it failed.
SQLiteCursor::~SQLiteCursor()
{
    if (!m_stmt) return;
    sqlite3_clear_bindings(m_stmt);
    sqlite3_reset(m_stmt);
    const int res{sqlite3_finalize(m_stmt)};
    if (res != SQLITE_OK) {
        LogWarning("Cursor closed but could not finalize cursor statement: %s\n", sqlite3_errstr(res));
    }
}

// Fills key and value only for MORE; at the end or on failure they keep their contents. Callers
// should stop at DONE, since stepping a finished statement starts it over.
DatabaseCursor::Status SQLiteCursor::Next(DataStream& key, DataStream& value)
{
    const int res{sqlite3_step(m_stmt)};
    if (res == SQLITE_DONE) return Status::DONE;
    if (res != SQLITE_ROW) {
        LogWarning("Unable to execute cursor step: %s\n", sqlite3_errstr(res));
        return Status::FAIL;
    }
    SetBlob(key, m_stmt, 0);
    SetBlob(value, m_stmt, 1);
    return Status::MORE;
}

// Adds one to the prefix read as a big-endian number, giving an upper bound that sorts above every
// key with that prefix. 61 02 becomes 61 03; in 61 ff the last byte turns to 00 and carries,
// giving 62 00. An empty result means there is no upper bound, as for ff ff or an empty prefix.
std::vector<std::byte> PrefixRangeEnd(std::span<const std::byte> prefix)
{
    std::vector<std::byte> end{prefix.begin(), prefix.end()};
    for (auto it{end.rbegin()}; it != end.rend(); ++it) {
        if (*it != std::byte{0xff}) {
            *it = std::byte(std::to_integer<unsigned>(*it) + 1);
            return end;
        }
        *it = std::byte{0x00};
    }
    // Every byte was 0xff: no string of that length is greater.
    return {};
}

// The query names no order, so callers must not rely on one.
std::unique_ptr<DatabaseCursor> SQLiteBatch::GetNewCursor()
{
    if (!m_database.m_db) return nullptr;
    auto cursor{std::make_unique<SQLiteCursor>()};
    const int res{sqlite3_prepare_v2(m_database.m_db, "SELECT key, value FROM main", -1, &cursor->m_stmt, nullptr)};
    if (res != SQLITE_OK) {
        throw std::runtime_error(tinyformat::format("%s: Failed to setup cursor SQL statement: %s\n", "GetNewCursor", sqlite3_errstr(res)));
    }
    return cursor;
}

// Walks a key range instead of testing each key, so the primary key's index can serve it. Returns
// null when the database is closed or a bound cannot be bound, and throws when the query cannot be
// prepared.
std::unique_ptr<DatabaseCursor> SQLiteBatch::GetNewPrefixCursor(std::span<const std::byte> prefix)
{
    if (!m_database.m_db) return nullptr;
    // The cursor owns both bounds because they are bound without copying and must last as long as
    // its statement, beyond the caller's prefix.
    auto cursor{std::make_unique<SQLiteCursor>(std::vector<std::byte>{prefix.begin(), prefix.end()}, PrefixRangeEnd(prefix))};
    // With no upper bound, the query runs from the prefix to the last key.
    const char* query{cursor->m_range_end.empty() ? "SELECT key, value FROM main WHERE key >= ?" : "SELECT key, value FROM main WHERE key >= ? AND key < ?"};
    const int res{sqlite3_prepare_v2(m_database.m_db, query, -1, &cursor->m_stmt, nullptr)};
    if (res != SQLITE_OK) {
        throw std::runtime_error(tinyformat::format("SQLiteDatabase: Failed to setup cursor SQL statement: %s\n", sqlite3_errstr(res)));
    }
    if (!BindBlobToStatement(cursor->m_stmt, 1, cursor->m_range_start, "prefix_start")) return nullptr;
    if (!cursor->m_range_end.empty()) {
        if (!BindBlobToStatement(cursor->m_stmt, 2, cursor->m_range_end, "prefix_end")) return nullptr;
    }
    return cursor;
}

// Transactions do not nest: a second begin on the same batch returns false. If another batch is in
// a transaction, this blocks until that one ends.
bool SQLiteBatch::TxnBegin()
{
    if (!m_database.m_db || m_txn_active) return false;
    m_database.m_write_permit.acquire();
    // Holding the permit means no other batch has a transaction open, so the connection must be in
    // autocommit mode here.
    Assert(!m_database.HasActiveTxn());
    Assert(m_exec_handler);
    const int res{m_exec_handler->Exec(m_database, "BEGIN TRANSACTION")};
    if (res != SQLITE_OK) {
        LogWarning("SQLiteBatch: Failed to begin the transaction\n");
        m_database.m_write_permit.release();
        return false;
    }
    m_txn_active = true;
    return true;
}

// Shared by commit and abort. Success ends the transaction and frees the permit for the next
// writer.
bool SQLiteBatch::EndTxn(const char* statement, const char* action)
{
    if (!m_database.m_db || !m_txn_active) return false;
    Assert(m_exec_handler);
    // SQLite rolls a transaction back by itself after some failed writes (a
    // full disk, an I/O error, a file-size limit): nothing is left to end, a
    // commit has failed and an abort has happened.
    if (!m_database.HasActiveTxn()) {
        LogWarning("SQLiteBatch: The transaction was rolled back after a failed write\n");
        m_txn_active = false;
        m_database.m_write_permit.release();
        // So after SQLite's own rollback a commit reports false and an abort reports true.
        return std::string_view{statement}.starts_with("ROLLBACK");
    }
    if (m_exec_handler->Exec(m_database, statement) != SQLITE_OK) {
        LogWarning("SQLiteBatch: Failed to %s the transaction\n", action);
        // The transaction and the permit are kept, so the caller may try again or abort, and Close
        // aborts whatever is still open.
        return false;
    }
    m_txn_active = false;
    m_database.m_write_permit.release();
    return true;
}

bool SQLiteBatch::TxnCommit() { return EndTxn("COMMIT TRANSACTION", "commit"); }

bool SQLiteBatch::TxnAbort() { return EndTxn("ROLLBACK TRANSACTION", "abort"); }

} // namespace wallet
