// Moving a legacy wallet's records into SQLite. The order keeps a complete
// copy of the wallet on disk at every moment: the new database is written
// and committed at a temporary path beside the legacy file, the conversion
// to descriptors commits in it there, and only then is the legacy file
// removed and the new file renamed into place. A process killed at any
// point leaves the untouched legacy file or the complete converted database
// at the wallet's path. Where the two paths are the same file, one rename
// replaces the legacy file; a bare legacy file in the wallet directory must
// make room for the wallet's new directory, and in that short window the
// new database stands complete at its temporary name.
#include <wallet/wallet.h>

#include <util/fs.h>
#include <util/fs_helpers.h>
#include <wallet/sqlite.h>
#include <wallet/walletutil.h>

#include <system_error>
#include <utility>
#include <vector>

namespace wallet {

namespace {
// Records in the cursor's order, kept in the streams the cursor filled; the
// streams can hold private keys and are wiped when freed.
using RecordList = std::vector<std::pair<DataStream, DataStream>>;

constexpr char MIGRATING_SUFFIX[]{".migrating"};

fs::path TempPathOf(const fs::path& legacy_file) { return legacy_file + MIGRATING_SUFFIX; }

void RemoveDatabaseFiles(const fs::path& file)
{
    std::error_code ec;
    fs::remove(file, ec);
    fs::remove(file + "-journal", ec);
}

// Writes the records into a new SQLite database at file in one transaction
// and closes it, handing each record's streams over; nothing is left at file
// on failure.
bool WriteNewDatabase(const fs::path& file, RecordList& records, bilingual_str& error)
{
    RemoveDatabaseFiles(file);
    bool ok{false};
    try {
        SQLiteDatabase db{file.parent_path(), file, DatabaseOptions{}};
        {
            std::unique_ptr<DatabaseBatch> batch{db.MakeBatch()};
            if (batch->TxnBegin()) {
                ok = true;
                for (auto& [key, value] : records) {
                    if (!batch->WriteKey(std::move(key), std::move(value), /*overwrite=*/true)) {
                        ok = false;
                        break;
                    }
                }
                ok = ok ? batch->TxnCommit() : (batch->TxnAbort(), false);
            }
            if (!ok) error = _("Error: Unable to write the records to the new database");
        }
        db.Close();
    } catch (const std::runtime_error& e) {
        error = tinyformat::format(_("Error: Unable to create the new database: %s"), e.what());
        ok = false;
    }
    if (!ok) RemoveDatabaseFiles(file);
    return ok;
}
} // namespace

bool CWallet::MigrateToSQLite(const ArgsManager& args, bilingual_str& error)
{
    LOCK(m_wallet_mutex);
    WalletLogPrintf("Migrating wallet storage database from BerkeleyDB to SQLite.\n");
    if (m_database->Format() == "sqlite") {
        error = _("Error: This wallet already uses SQLite");
        return false;
    }

    RecordList records;
    {
        std::unique_ptr<DatabaseBatch> batch{m_database->MakeBatch()};
        std::unique_ptr<DatabaseCursor> cursor{batch->GetNewCursor()};
        if (!cursor) {
            error = _("Error: Unable to begin reading all records in the database");
            return false;
        }
        DatabaseCursor::Status status;
        while (true) {
            DataStream key, value;
            status = cursor->Next(key, value);
            if (status != DatabaseCursor::Status::MORE) break;
            records.emplace_back(std::move(key), std::move(value));
        }
        if (status != DatabaseCursor::Status::DONE) {
            error = _("Error: Unable to read all records in the database");
            return false;
        }
    }

    if (ResolveWalletDir(args).empty()) {
        // Joined to nothing the name would lead relative to the working directory.
        error = _("Error: The wallet directory does not exist");
        return false;
    }
    const fs::path legacy_file{fs::PathFromUtf8(m_database->Filename()).lexically_normal()};
    const fs::path temp_file{TempPathOf(legacy_file)};

    // Every failure here leaves the wallet exactly as it was.
    if (!WriteNewDatabase(temp_file, records, error)) return false;
    CommitDirectory(temp_file.parent_path());
    std::unique_ptr<WalletDatabase> database;
    try {
        database = std::make_unique<SQLiteDatabase>(temp_file.parent_path(), temp_file, DatabaseOptions{});
    } catch (const std::runtime_error& e) {
        RemoveDatabaseFiles(temp_file);
        error = tinyformat::format(_("Error: Unable to create the new database: %s"), e.what());
        return false;
    }
    m_database->Close();
    m_database = std::move(database);
    return true;
}

bool CWallet::FinishSQLiteMove(const ArgsManager& args, bool keep, bilingual_str& error)
{
    LOCK(m_wallet_mutex);
    const fs::path temp_file{fs::PathFromUtf8(m_database->Filename())};
    const std::string temp_text{fs::PathToUtf8(temp_file)};
    if (m_database->Format() != "sqlite" || !temp_text.ends_with(MIGRATING_SUFFIX)) {
        error = Untranslated(StrFormatInternalBug("Error: The wallet's database is not a migration's new database",
                                                  std::source_location::current()));
        return false;
    }
    const std::string_view suffix{MIGRATING_SUFFIX};
    const fs::path legacy_file{fs::PathFromUtf8(temp_text.substr(0, temp_text.size() - suffix.size()))};
    const fs::path wallet_dir{ResolveWalletDir(args)};
    if (wallet_dir.empty()) {
        // Joined to nothing the name would lead relative to the working directory.
        error = _("Error: The wallet directory does not exist");
        return false;
    }
    const fs::path wallet_path{AbsPathJoin(wallet_dir, fs::PathFromUtf8(m_wallet_name))};
    const fs::path new_file{SQLiteDataFilePath(wallet_path).lexically_normal()};

    std::error_code ec;
    if (!keep) {
        // Everything went to the companions: the legacy file just goes.
        if (!fs::remove(legacy_file, ec) || ec) {
            error = tinyformat::format(_("Error: Unable to remove the legacy wallet file: %s"),
                                       ec ? ec.message() : std::string{"not found"});
            return false;
        }
        CommitDirectory(legacy_file.parent_path());
        return true;
    }

    m_database->Close();
    // A clean close leaves at most an empty journal, which does not move.
    fs::remove(temp_file + "-journal", ec);
    if (new_file == legacy_file) {
        // One rename replaces the legacy file: the path never stands empty.
        fs::rename(temp_file, new_file, ec);
        if (ec) {
            error = tinyformat::format(_("Error: Unable to move the new database into place: %s"), ec.message());
            return false;
        }
    } else {
        if (!fs::remove(legacy_file, ec) || ec) {
            error = tinyformat::format(_("Error: Unable to remove the legacy wallet file: %s"),
                                       ec ? ec.message() : std::string{"not found"});
            return false;
        }
        CommitDirectory(legacy_file.parent_path());
        // A bare legacy file stood where the wallet's directory now goes.
        fs::create_directories(new_file.parent_path(), ec);
        if (!ec) fs::rename(temp_file, new_file, ec);
        if (ec) {
            error = tinyformat::format(_("Error: The legacy wallet file was removed, but the new database could not "
                                         "be moved into place and remains at %s: %s"),
                                       temp_text, ec.message());
            return false;
        }
    }
    CommitDirectory(new_file.parent_path());

    DatabaseOptions options;
    options.must_exist = true;
    options.required_format = WalletDatabaseFormat::SQLITE;
    // Just written and committed: a full integrity pass would read it all again.
    options.verify_integrity = false;
    DatabaseStatus status;
    bilingual_str open_error;
    std::unique_ptr<WalletDatabase> database{MakeDatabase(wallet_path, options, status, open_error)};
    if (!database) {
        error = tinyformat::format(_("Error: The new database could not be opened: %s"), open_error.original);
        return false;
    }
    m_database = std::move(database);
    return true;
}

} // namespace wallet
