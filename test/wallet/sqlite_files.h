// Test-only helpers for wallet database files: reading a file with the bare
// sqlite3 API (never through the code under test), raw records, faults kept
// in the file, and making real wallet files in temporary directories.
//
// The bare reader may only look at files that no database of this process
// holds: a second descriptor of a held file would drop its lock when it
// closes. It leaves SQLite as it found it: a library it started is shut down
// again, since the wallet configures SQLite before it first starts it.
#ifndef VELTRIX_TEST_WALLET_SQLITE_FILES_H
#define VELTRIX_TEST_WALLET_SQLITE_FILES_H

#include <lib/hex.h>
#include <lib/tempdir.h>
#include <streams.h>
#include <util/fs.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <thread>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace wallettest {

// Every row of the statement, each column as its bytes (numbers as text).
inline std::vector<std::vector<std::string>> BareRows(const fs::path& file, const std::string& sql)
{
    // Succeeds only while the library is not started, that is while no
    // wallet database is alive.
    const bool started_here{sqlite3_config(SQLITE_CONFIG_SINGLETHREAD) == SQLITE_OK};
    sqlite3* db{nullptr};
    std::vector<std::vector<std::string>> rows;
    std::string failure;
    if (sqlite3_open_v2(fs::PathToUtf8(file).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        failure = "open";
    } else {
        sqlite3_stmt* stmt{nullptr};
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            failure = sqlite3_errmsg(db);
        } else {
            int res;
            while ((res = sqlite3_step(stmt)) == SQLITE_ROW) {
                auto& row{rows.emplace_back()};
                for (int i{0}; i < sqlite3_column_count(stmt); ++i) {
                    const auto* data{static_cast<const char*>(sqlite3_column_blob(stmt, i))};
                    row.emplace_back(data ? std::string(data, static_cast<size_t>(sqlite3_column_bytes(stmt, i))) : std::string{});
                }
            }
            if (res != SQLITE_DONE) failure = sqlite3_errmsg(db);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    if (started_here) sqlite3_shutdown();
    if (!failure.empty()) throw std::runtime_error("bare sqlite: " + failure);
    return rows;
}

inline std::string BareValue(const fs::path& file, const std::string& sql)
{
    const auto rows{BareRows(file, sql)};
    if (rows.size() != 1 || rows[0].size() != 1) throw std::runtime_error("bare sqlite: not one value: " + sql);
    return rows[0][0];
}

// All records of a closed wallet file.
inline std::map<std::string, std::string> BareRecords(const fs::path& file)
{
    std::map<std::string, std::string> records;
    for (const auto& row : BareRows(file, "SELECT key, value FROM main")) records.emplace(row.at(0), row.at(1));
    return records;
}

inline std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span{s.data(), s.size()}); }
inline DataStream Stream(const std::string& s) { return DataStream{Bytes(s)}; }

// A record type as the record layer writes it: its length byte, then the
// text.
inline std::string TypePrefix(const std::string& type) { return std::string(1, static_cast<char>(type.size())) + type; }
// The same as bytes, for the refusals of the mock database.
inline std::vector<std::byte> TypeBytes(const std::string& type)
{
    const std::string prefix{TypePrefix(type)};
    const auto bytes{Bytes(prefix)};
    return {bytes.begin(), bytes.end()};
}

// Faults kept in the wallet file itself. A trigger on the record table
// makes every insert of a record of the type fail, as a write fails on a full
// disk, while the transaction it runs in goes on. Run on a closed file with
// the bare reader, or on a held one with ExecOnConnection.
inline std::string RefuseRecordsSql(const std::string& type)
{
    const std::string prefix{TypePrefix(type)};
    return "CREATE TRIGGER refuse_" + type + " BEFORE INSERT ON main WHEN substr(NEW.key, 1, " +
           std::to_string(prefix.size()) + ") = X'" + testlib::ToHex(prefix) +
           "' BEGIN SELECT RAISE(ABORT, 'refused'); END";
}
inline std::string AllowRecordsSql(const std::string& type) { return "DROP TRIGGER refuse_" + type; }

// Runs a statement on the connection of a database this process holds.
inline void ExecOnConnection(wallet::WalletDatabase& db, const std::string& sql)
{
    sqlite3* connection{dynamic_cast<wallet::SQLiteDatabase&>(db).m_db};
    ASSERT_EQ(sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(connection);
}

// Lets the file grow by at most extra pages on the database's connection: a
// write that needs more fails with SQLITE_FULL, and SQLite then ends the
// transaction that write was in.
inline void LimitFileGrowth(wallet::WalletDatabase& db, int extra_pages)
{
    sqlite3* connection{dynamic_cast<wallet::SQLiteDatabase&>(db).m_db};
    bilingual_str error;
    const std::optional<int> pages{wallet::ReadIntegerPragma(connection, "page_count", "page count", error)};
    ASSERT_TRUE(pages) << error.original;
    wallet::ApplyPragma(connection, "max_page_count", std::to_string(*pages + extra_pages), "limit the file");
}

inline wallet::DatabaseOptions TestOptions()
{
    wallet::DatabaseOptions options;
    options.verify_integrity = true;
    return options;
}

inline std::unique_ptr<wallet::SQLiteDatabase> OpenWallet(const fs::path& dir, wallet::DatabaseOptions options = TestOptions())
{
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db{wallet::MakeSQLiteDatabase(dir, options, status, error)};
    if (!db) throw std::runtime_error("open wallet: " + error.original);
    return db;
}

// Writes records in one transaction.
inline void WriteRecords(wallet::WalletDatabase& db, const std::map<std::string, std::string>& records)
{
    auto batch{db.MakeBatch()};
    ASSERT_TRUE(batch->TxnBegin());
    for (const auto& [k, v] : records) ASSERT_TRUE(batch->WriteKey(Stream(k), Stream(v)));
    ASSERT_TRUE(batch->TxnCommit());
}

// Runs this test binary afresh (not a fork: a forked copy shares SQLite's
// record of the locks this process holds) with one disabled helper test,
// which reads what to do from the environment. Returns its exit status and
// standard output.
inline std::pair<int, std::string> RunHelperProcess(const std::string& test_name, const std::string& env_name, const std::string& env_value)
{
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    const pid_t pid{fork()};
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        close(out[0]);
        dup2(out[1], STDOUT_FILENO);
        setenv(env_name.c_str(), env_value.c_str(), 1);
        const std::string filter{"--gtest_filter=" + test_name};
        execl("/proc/self/exe", "wallet_tests", filter.c_str(), "--gtest_also_run_disabled_tests", "--gtest_brief=1", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status{0};
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Waits, up to a deadline, until the thread sleeps (blocked in the kernel);
// false when it finished instead.
template <typename Future>
bool WaitUntilSleeping(pid_t tid, const Future& done)
{
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{30}};
    const std::string stat_path{"/proc/self/task/" + std::to_string(tid) + "/stat"};
    while (std::chrono::steady_clock::now() < deadline) {
        if (done.wait_for(std::chrono::seconds{0}) == std::future_status::ready) return false;
        const std::string stat{testlib::ReadText(fs::PathFromUtf8(stat_path))};
        const auto close_paren{stat.rfind(')')};
        if (close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] == 'S') return true;
        std::this_thread::yield();
    }
    return false;
}

} // namespace wallettest

#endif // VELTRIX_TEST_WALLET_SQLITE_FILES_H
