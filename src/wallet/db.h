// The key-value database under every wallet, seen from the wallet: a
// database (WalletDatabase) hands out batches (DatabaseBatch), a batch reads,
// writes and erases records, runs at most one transaction and hands out
// cursors (DatabaseCursor). Keys and values are the serialized bytes of the
// record layer; the database never looks inside them.
//
// MakeDatabase decides from the files at a wallet path which backend serves
// it (SQLite for every wallet that is created or written, the read-only
// Berkeley DB reader for migration only) and reports every failure as a
// DatabaseStatus with a message. The format tests and the wallet-directory
// scan answer for a file that a database of this process holds from the
// registry below and never open it: on Linux closing any descriptor of a
// file drops the locks the process holds on it.
//
// Thread-safety: the free functions may be called from any thread. A
// database may be shared by several threads, each with its own batches; a
// batch and its cursors are used by one thread at a time. Batches and
// cursors must be gone before their database closes.
#ifndef VELTRIX_WALLET_DB_H
#define VELTRIX_WALLET_DB_H

#include <streams.h>
#include <support/allocators/secure.h>
#include <util/fs.h>
#include <util/translation.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

class ArgsManager;

namespace wallet {

// A search key among byte-string keys that every key beginning with the
// prefix compares equal to, for equal-range searches in ordered maps with a
// transparent comparator. Does not own the bytes.
struct KeyPrefix {
    std::span<const std::byte> prefix;
};
bool operator<(KeyPrefix a, std::span<const std::byte> b);
bool operator<(std::span<const std::byte> a, KeyPrefix b);

// Walks records. Next clears both streams and fills them with the next
// record's key and value (MORE), reports the end (DONE) or an error (FAIL).
class DatabaseCursor
{
public:
    enum class Status { FAIL = 0, MORE = 1, DONE = 2 };

    DatabaseCursor() = default;
    virtual ~DatabaseCursor() = default;
    DatabaseCursor(const DatabaseCursor&) = delete;
    DatabaseCursor& operator=(const DatabaseCursor&) = delete;

    virtual Status Next(DataStream& key, DataStream& value) = 0;
};

// Record access on one database. The key of ReadKey, WriteKey, EraseKey and
// HasKey is the unread part of the key stream. Failures are false or null
// results (the backend logs a warning); only making a cursor may throw.
class DatabaseBatch
{
public:
    DatabaseBatch() = default;
    DatabaseBatch(const DatabaseBatch&) = delete;
    DatabaseBatch& operator=(const DatabaseBatch&) = delete;

    // True with value replaced by the stored one when the key exists.
    virtual bool ReadKey(DataStream&& key, DataStream& value) = 0;
    // Without overwrite an existing record of the key makes the write fail.
    virtual bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite = true) = 0;
    // Erasing an absent key succeeds.
    virtual bool EraseKey(DataStream&& key) = 0;
    virtual bool HasKey(DataStream&& key) = 0;

    // Closes the batch.
    virtual ~DatabaseBatch() = default;

    // Aborts a transaction the batch began and did not finish; releases
    // prepared state.
    virtual void Close() = 0;
    // Erases every record whose key begins with prefix (every record for an
    // empty prefix).
    virtual bool ErasePrefix(std::span<const std::byte> prefix) = 0;
    // Null when the database is not open.
    virtual std::unique_ptr<DatabaseCursor> GetNewCursor() = 0;
    // The records whose keys begin with prefix; null when the database is
    // not open or the cursor could not be set up.
    virtual std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(std::span<const std::byte> prefix) = 0;
    // At most one transaction per batch.
    virtual bool TxnBegin() = 0;
    virtual bool TxnCommit() = 0;
    virtual bool TxnAbort() = 0;
    virtual bool HasActiveTxn() = 0;
};

// One wallet's database; owned by the wallet. Open throws std::runtime_error
// with a message on failure.
class WalletDatabase
{
public:
    WalletDatabase() = default;
    virtual ~WalletDatabase() = default;
    WalletDatabase(const WalletDatabase&) = delete;
    WalletDatabase& operator=(const WalletDatabase&) = delete;

    // Opens the database when it is not open.
    virtual void Open() = 0;
    // Compacts the data file.
    virtual bool Rewrite() = 0;
    // Writes a complete copy of the database to dest.
    virtual bool Backup(const std::string& dest) const = 0;
    // Its batches and cursors must be gone first.
    virtual void Close() = 0;
    // The data file's path, for messages.
    virtual std::string Filename() = 0;
    // Every file that makes up the database on disk.
    virtual std::vector<fs::path> Files() = 0;
    // "sqlite", "bdb_ro", or "mock" for the tests' database.
    virtual std::string Format() = 0;
    // The batch refers to this database and must not outlive it.
    virtual std::unique_ptr<DatabaseBatch> MakeBatch() = 0;
};

enum class WalletDatabaseFormat {
    SQLITE = 0,
    BDB_RO = 1,
};

struct DatabaseOptions {
    bool must_exist{false};
    bool must_create{false};
    // The format an existing database must have, and that of a new one.
    std::optional<WalletDatabaseFormat> required_format;
    // Read by wallet creation only.
    uint64_t creation_flags{0};
    SecureString creation_passphrase;
    // Verify an SQLite database when it is made.
    bool verify_integrity{true};
    // Do not wait for data to reach the disk.
    bool unsafe_sync{false};
};

// The numbers are fixed: the RPC layer maps them to error codes.
enum class DatabaseStatus {
    OK = 0,
    BAD_PATH = 1,
    BAD_FORMAT = 2,
    LEGACY_NOT_SUPPORTED = 3,
    ALREADY_LOADED = 4,
    ALREADY_EXISTS = 5,
    NOT_FOUND = 6,
    CREATE_FAILED = 7,
    LOAD_FAILED = 8,
    VERIFY_FAILED = 9,
    ENCRYPT_FAILED = 10,
    BACKUP_NOT_FOUND = 11,
    EMPTY_NAME = 12,
};

// Logs the version of the SQLite library in use.
void LogDBInfo();

// Sets unsafe_sync from -unsafesqlitesync (its current value the default).
void ApplyDatabaseArgs(const ArgsManager& args, DatabaseOptions& options);

// The database at a wallet path (a wallet directory, or a legacy file), or
// null with status and error set.
std::unique_ptr<WalletDatabase> MakeDatabase(const fs::path& path, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error);

// What a wallet's creation made on disk: the directories up to the wallet
// path that were missing, and the SQLite data file when it was not there
// before. A link at the data file's place that leads nowhere yet is the
// user's: the database is written at its end, so that file is the one made.
struct MadePaths {
    std::vector<fs::path> dirs;
    std::optional<fs::path> data_file;
};

// Makes the missing directories of the path one by one, as the system
// resolves it ("a/../b" needs "a"), and the SQLite data file exclusively, so
// that a failed creation knows what is its own. Whatever cannot be made here
// is left to the database open, which reports it.
MadePaths MakeWalletPaths(const fs::path& wallet_path);
// Removes what MakeWalletPaths made, once the failed wallet has closed its
// database: the data file with its journal, never a link to it, and the
// directories. A data file that a database of this process holds is another
// creation's; a directory that is no longer empty is kept.
void RemoveMadePaths(const MadePaths& made);

// The wallets under a wallet directory: (name relative to it, "sqlite" or
// "bdb"), in the order the system lists them. Never throws for file-system
// problems; they are logged.
std::vector<std::pair<fs::path, std::string>> ListDatabases(const fs::path& wallet_dir);

// A legacy data file is the path itself when it is a regular file.
fs::path BDBDataFilePath(const fs::path& wallet_path);
fs::path SQLiteDataFilePath(const fs::path& wallet_path);
// A Berkeley DB btree file of at least 4096 bytes.
bool IsBDBFile(const fs::path& path);
// An SQLite file of at least 512 bytes whose application id is the selected
// chain's message start.
bool IsSQLiteFile(const fs::path& path);

// Process-wide registry of the data files that databases of this process
// hold open, keyed by device and inode. The format tests answer from it for
// such a file without opening it, and a database refuses to open a file that
// is held already. A holder registers when it opens and unregisters when it
// goes. Thread-safe.
class HeldWalletFile
{
public:
    // Registers the file, which must exist; nullopt when it cannot be
    // examined or another holder has it.
    static std::optional<HeldWalletFile> Hold(const fs::path& file, WalletDatabaseFormat format);
    // The format of a held file, nullopt for a file nobody here holds.
    static std::optional<WalletDatabaseFormat> FormatOf(const fs::path& file);

    HeldWalletFile(HeldWalletFile&& other) noexcept;
    HeldWalletFile& operator=(HeldWalletFile&& other) noexcept;
    HeldWalletFile(const HeldWalletFile&) = delete;
    HeldWalletFile& operator=(const HeldWalletFile&) = delete;
    ~HeldWalletFile();

private:
    HeldWalletFile(uint64_t dev, uint64_t ino) : m_dev{dev}, m_ino{ino} {}
    void Release() noexcept;
    uint64_t m_dev{0};
    uint64_t m_ino{0};
    bool m_held{false};
};

} // namespace wallet

#endif // VELTRIX_WALLET_DB_H
