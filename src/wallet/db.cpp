/*
 * Turns a wallet path into an open-able database by examining the bytes of the files found there,
 * and makes or removes the files of a new wallet. The two format tests feed both MakeDatabase,
 * which picks a backend or an error status, and ListDatabases, which names the wallets under a
 * directory. Both tests first consult a mutex-guarded table of held files, which HeldWalletFile
 * objects fill and empty as they come and go. For a new wallet MakeWalletPaths runs before
 * MakeDatabase, and RemoveMadePaths undoes it after a failure, once the table no longer lists the
 * data file.
 */
#include <wallet/db.h>

#include <chainparams.h>
#include <common/args.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <wallet/migrate.h>
#include <wallet/sqlite.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wallet {

// Compares just the bytes both sides have, so a key that begins with the prefix is not greater.
// For prefix "ab", "abc" gives false here and in the reverse operator, which makes the two
// equivalent.
bool operator<(KeyPrefix a, std::span<const std::byte> b)
{
    const size_t n{std::min(a.prefix.size(), b.size())};
    // With an empty prefix or key there is nothing to compare, and memcmp must not be handed the
    // null pointer an empty span may carry.
    return n != 0 && std::memcmp(a.prefix.data(), b.data(), n) < 0;
}

bool operator<(std::span<const std::byte> a, KeyPrefix b)
{
    const size_t n{std::min(a.size(), b.prefix.size())};
    const int c{n == 0 ? 0 : std::memcmp(a.data(), b.prefix.data(), n)};
    // A key that runs out while still matching sorts before the prefix: "a" is less than "ab". An
    // empty prefix has no key below it, so it matches every key.
    return c < 0 || (c == 0 && a.size() < b.prefix.size());
}

namespace {

std::mutex g_held_mutex;
// Guarded by g_held_mutex. The key is (device, inode), so hard links and different spellings of a
// path meet in one entry.
std::map<std::pair<uint64_t, uint64_t>, WalletDatabaseFormat> g_held_files;

// stat follows links, so a link and its target give the same id. A missing file or a dangling link
// gives nullopt.
std::optional<std::pair<uint64_t, uint64_t>> FileId(const fs::path& file)
{
    struct stat st;
    if (::stat(fs::PathToUtf8(file).c_str(), &st) != 0) return std::nullopt;
    return std::pair<uint64_t, uint64_t>{st.st_dev, st.st_ino};
}

std::string Sanitized(const fs::path& path) { return SanitizeString(fs::PathToUtf8(path)); }

// The size of a file for the format tests; the largest value when it cannot
// be read, so that reading the header decides.
uintmax_t FileSizeForTest(const fs::path& path)
{
    std::error_code ec;
    const uintmax_t size{fs::file_size(path, ec)};
    if (!ec) return size;
    LogWarning("Error reading file_size: %s [%s]\n", ec.message(), Sanitized(path));
    return std::numeric_limits<uintmax_t>::max();
}

// The file a path names once the links at its place are followed, as an
// open does (a relative target is read from the link's directory); nothing
// when the chain cannot be read or is longer than the system follows.
std::optional<fs::path> LinkEnd(fs::path path)
{
    // Follows at most 40 links: passes 0 to 39 can each follow one, and pass 40 can still accept
    // the end of the chain. A 41st link, or a loop, falls out to nullopt.
    for (int links{0}; links <= 40; ++links) {
        std::error_code ec;
        const fs::file_type type{fs::symlink_status(path, ec).type()};
        if (type != fs::file_type::symlink) {
            // A missing end is a valid answer even though ec may be set for it, because the caller
            // may want to create the file there.
            if (ec && type != fs::file_type::not_found) return std::nullopt;
            return path;
        }
        const fs::path target{fs::read_symlink(path, ec)};
        if (ec) return std::nullopt;
        if (target.is_absolute()) {
            path = target;
        } else {
            // A link /w/wallet.dat to ../d/x becomes /w/../d/x. The ".." is left for the system to
            // resolve, since /w may itself be a link.
            path = path.parent_path();
            path /= target;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<HeldWalletFile> HeldWalletFile::Hold(const fs::path& file, WalletDatabaseFormat format)
{
    const auto id{FileId(file)};
    if (!id) return std::nullopt;
    std::lock_guard lock{g_held_mutex};
    // emplace leaves an existing entry untouched, so a second holder is refused and the first
    // one's format stays.
    if (!g_held_files.emplace(*id, format).second) return std::nullopt;
    HeldWalletFile held{id->first, id->second};
    held.m_held = true;
    // The return moves held into the optional, which clears its m_held. Its destructor runs while
    // the lock is still taken, so Release must return early there; locking the mutex again would
    // deadlock.
    return held;
}

std::optional<WalletDatabaseFormat> HeldWalletFile::FormatOf(const fs::path& file)
{
    const auto id{FileId(file)};
    if (!id) return std::nullopt;
    std::lock_guard lock{g_held_mutex};
    const auto it{g_held_files.find(*id)};
    if (it == g_held_files.end()) return std::nullopt;
    return it->second;
}

HeldWalletFile::HeldWalletFile(HeldWalletFile&& other) noexcept
    : m_dev{other.m_dev}, m_ino{other.m_ino}, m_held{std::exchange(other.m_held, false)} {}

HeldWalletFile& HeldWalletFile::operator=(HeldWalletFile&& other) noexcept
{
    // Without this test a self-move would release the object's own entry. Otherwise the old entry
    // has to go before m_dev and m_ino are overwritten, as nothing else remembers it.
    if (this != &other) {
        Release();
        m_dev = other.m_dev;
        m_ino = other.m_ino;
        m_held = std::exchange(other.m_held, false);
    }
    return *this;
}

HeldWalletFile::~HeldWalletFile() { Release(); }

// Erases by the stored ids and does not examine the file again, so the entry goes even when the
// file was renamed or deleted meanwhile. A moved-from object does nothing.
void HeldWalletFile::Release() noexcept
{
    if (!m_held) return;
    std::lock_guard lock{g_held_mutex};
    g_held_files.erase({m_dev, m_ino});
    m_held = false;
}

fs::path BDBDataFilePath(const fs::path& wallet_path)
{
    std::error_code ec;
    // Follows links; an error counts as not a regular file and leads to the directory form.
    if (fs::is_regular_file(wallet_path, ec)) return wallet_path;
    return wallet_path / "wallet.dat";
}

fs::path SQLiteDataFilePath(const fs::path& wallet_path) { return wallet_path / "wallet.dat"; }

// Stops at the first obstacle and returns what was made up to then, so the caller can undo a
// partial result.
MadePaths MakeWalletPaths(const fs::path& wallet_path)
{
    MadePaths made;
    fs::path prefix;
    for (const std::filesystem::path& part : wallet_path) {
        // A trailing slash yields an empty last part, which names no further directory.
        if (part.empty()) continue;
        prefix /= part;
        std::error_code ec;
        const fs::file_type type{fs::symlink_status(prefix, ec).type()};
        // Whatever is already there, a dangling link included, is passed over and not recorded, so
        // it is not removed later.
        if (type != fs::file_type::not_found) {
            if (ec) return made;
            continue;
        }
        // create_directory gives false without an error when someone else made the directory in
        // between; it is then not ours to record.
        if (!fs::create_directory(prefix, ec) || ec) return made;
        made.dirs.push_back(prefix);
    }
    // Exclusive and without following a link, so only a file that was not
    // there is counted; a link changed meanwhile is not followed.
    const std::optional<fs::path> data_file{LinkEnd(SQLiteDataFilePath(wallet_path))};
    if (!data_file) return made;
    const int fd{::open(fs::PathToUtf8(*data_file).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (fd >= 0) {
        ::close(fd);
        // The file stays behind empty. At 0 bytes it fails both format tests, so MakeDatabase with
        // must_create does not take it for an existing database.
        made.data_file = *data_file;
    }
    return made;
}

void RemoveMadePaths(const MadePaths& made)
{
    std::error_code ec;
    // A registration by the caller's own database counts too: if that is still open, the data file
    // stays, and so do the directories above it.
    if (made.data_file && !HeldWalletFile::FormatOf(*made.data_file)) {
        // SQLite keeps the journal beside the file it writes, a link's target.
        fs::remove(*made.data_file + "-journal", ec);
        fs::remove(*made.data_file, ec);
    }
    // Directories were recorded parent first, so they go in reverse: a/b before a. Removing one
    // that is not empty fails, and that error is ignored.
    for (auto dir{made.dirs.rbegin()}; dir != made.dirs.rend(); ++dir) fs::remove(*dir, ec);
}

bool IsBDBFile(const fs::path& path)
{
    if (!fs::exists(path)) return false;
    // Has to come before the stream below is opened. A file held as SQLite is answered with false
    // here, whatever its bytes say.
    if (const auto held{HeldWalletFile::FormatOf(path)}) return *held == WalletDatabaseFormat::BDB_RO;
    // Lock files and other small files are never databases.
    if (FileSizeForTest(path) < 4096) return false;
    std::ifstream file{path, std::ios::binary};
    if (!file.is_open()) return false;
    std::array<unsigned char, 4> magic{};
    file.seekg(12, std::ios::beg);
    file.read(reinterpret_cast<char*>(magic.data()), magic.size());
    // A file too short for bytes 12 to 15 fails the read. This matters when its size could not be
    // determined and the size test let it through.
    if (!file) return false;
    // The btree magic, written in the byte order of the machine that made
    // the file.
    constexpr std::array<unsigned char, 4> le{0x62, 0x31, 0x05, 0x00}, be{0x00, 0x05, 0x31, 0x62};
    return magic == le || magic == be;
}

bool IsSQLiteFile(const fs::path& path)
{
    if (!fs::exists(path)) return false;
    if (const auto held{HeldWalletFile::FormatOf(path)}) return *held == WalletDatabaseFormat::SQLITE;
    if (FileSizeForTest(path) < 512) return false;
    std::ifstream file{path, std::ios::binary};
    if (!file.is_open()) return false;
    std::array<char, 16> magic{};
    std::array<unsigned char, 4> app_id{};
    file.read(magic.data(), magic.size());
    file.seekg(68, std::ios::beg);
    file.read(reinterpret_cast<char*>(app_id.data()), app_id.size());
    // One check covers both reads, because a failed first read leaves the stream failed through
    // the seek and the second read.
    if (!file) return false;
    file.close();
    static constexpr char header[16]{'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
    if (std::memcmp(magic.data(), header, sizeof(header)) != 0) return false;
    const auto& start{Params().GetMessageStart()};
    // The id's four bytes are compared as stored, with no byte-order conversion. A wallet of
    // another chain therefore counts as no wallet file here.
    return std::equal(start.begin(), start.end(), app_id.begin());
}

std::unique_ptr<WalletDatabase> MakeDatabase(const fs::path& path, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error)
{
    bool exists;
    try {
        // A dangling symbolic link exists.
        exists = fs::symlink_status(path).type() != fs::file_type::not_found;
    } catch (const fs::filesystem_error& e) {
        error = Untranslated(tinyformat::format("Failed to access database path '%s': %s", fs::PathToUtf8(path), e.code().message()));
        status = DatabaseStatus::BAD_PATH;
        return nullptr;
    }

    std::optional<WalletDatabaseFormat> format;
    if (exists) {
        // Both tests always run, so that a path in both formats is caught.
        const bool bdb{IsBDBFile(BDBDataFilePath(path))};
        // For a path that is itself a regular file this looks for wallet.dat beneath it, which
        // cannot exist, so such a path can only be a legacy wallet.
        const bool sqlite{IsSQLiteFile(SQLiteDataFilePath(path))};
        if (bdb && sqlite) {
            error = Untranslated(tinyformat::format("Failed to load database path '%s'. Data is in ambiguous format.", fs::PathToUtf8(path)));
            status = DatabaseStatus::BAD_FORMAT;
            return nullptr;
        }
        if (bdb || sqlite) {
            // Only a recognised database blocks creation; an existing directory without one is
            // accepted and gets the new wallet.
            if (options.must_create) {
                error = Untranslated(tinyformat::format("Failed to create database path '%s'. Database already exists.", fs::PathToUtf8(path)));
                status = DatabaseStatus::ALREADY_EXISTS;
                return nullptr;
            }
        }
        if (sqlite) {
            if (options.required_format && *options.required_format != WalletDatabaseFormat::SQLITE) {
                error = Untranslated(tinyformat::format("Failed to load database path '%s'. Data is not in required format.", fs::PathToUtf8(path)));
                status = DatabaseStatus::BAD_FORMAT;
                return nullptr;
            }
            format = WalletDatabaseFormat::SQLITE;
        } else if (bdb) {
            // An unset required_format also compares unequal, so a legacy file is opened only for
            // a caller that asks for BDB_RO by name.
            if (options.required_format != WalletDatabaseFormat::BDB_RO) {
                error = Untranslated(tinyformat::format("Failed to open database path '%s'. The wallet appears to be a Legacy wallet, please use the wallet migration tool (migratewallet RPC or the GUI option).", fs::PathToUtf8(path)));
                status = DatabaseStatus::LEGACY_NOT_SUPPORTED;
                return nullptr;
            }
            return MakeBerkeleyRODatabase(path, options, status, error);
        } else if (options.must_exist) {
            error = Untranslated(tinyformat::format("Failed to load database path '%s'. Data is not in recognized format.", fs::PathToUtf8(path)));
            status = DatabaseStatus::BAD_FORMAT;
            return nullptr;
        }
    } else if (options.must_exist) {
        error = Untranslated(tinyformat::format("Failed to load database path '%s'. Path does not exist.", fs::PathToUtf8(path)));
        status = DatabaseStatus::NOT_FOUND;
        return nullptr;
    }

    // Reached with an SQLite file found, or with no recognised database and must_exist unset. In
    // the second case the format is the requested one, SQLite by default.
    if (!format) format = options.required_format.value_or(WalletDatabaseFormat::SQLITE);
    switch (*format) {
    case WalletDatabaseFormat::SQLITE:
        return MakeSQLiteDatabase(path, options, status, error);
    case WalletDatabaseFormat::BDB_RO:
        return MakeBerkeleyRODatabase(path, options, status, error);
    }
    error = Untranslated(StrFormatInternalBug("Could not determine wallet format", std::source_location::current()));
    status = DatabaseStatus::BAD_FORMAT;
    return nullptr;
}

std::vector<std::pair<fs::path, std::string>> ListDatabases(const fs::path& wallet_dir)
{
    std::vector<std::pair<fs::path, std::string>> paths;
    std::error_code ec;
    // Advancing with increment(ec) reports a failure in ec, where ++ would throw. The loop then
    // ends, and the wallets found so far are still returned.
    for (auto it{fs::recursive_directory_iterator(wallet_dir, ec)}; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        try {
            const fs::path path{fs::path{it->path()}.lexically_relative(wallet_dir)};
            if (it->is_directory()) {
                // A symbolic link to a directory is examined here; the walk
                // does not follow it.
                if (IsBDBFile(BDBDataFilePath(it->path()))) {
                    paths.emplace_back(path, "bdb");
                } else if (IsSQLiteFile(SQLiteDataFilePath(it->path()))) {
                    paths.emplace_back(path, "sqlite");
                }
            } else if (it.depth() == 0 && it->symlink_status().type() == fs::file_type::regular && it->path().extension() != ".bak") {
                // Loose files count only directly in the wallet directory, when they are regular
                // files and not links, and do not end in .bak. Deeper files are found through the
                // directory that contains them.
                if (it->path().filename() == "wallet.dat") {
                    // The wallet that lives directly in the wallet directory.
                    if (IsBDBFile(it->path())) {
                        paths.emplace_back(fs::path(), "bdb");
                    } else if (IsSQLiteFile(it->path())) {
                        paths.emplace_back(fs::path(), "sqlite");
                    }
                } else if (IsBDBFile(it->path())) {
                    // Only the legacy format is tested, since an SQLite wallet is addressed by its
                    // directory and a loose file of another name could not be opened by that name.
                    paths.emplace_back(path, "bdb");
                }
            }
        } catch (const std::exception& e) {
            LogWarning("Error while scanning wallet dir item: %s [%s].\n", SanitizeString(e.what()), Sanitized(it->path()));
            // An entry that could not be examined is not descended into; the scan goes on with the
            // next one.
            it.disable_recursion_pending();
        }
    }
    if (ec) {
        LogWarning("Error scanning directory entries under %s: %s\n", Sanitized(wallet_dir), ec.message());
    }
    return paths;
}

void ApplyDatabaseArgs(const ArgsManager& args, DatabaseOptions& options)
{
    options.unsafe_sync = args.GetBoolArg("-unsafesqlitesync", options.unsafe_sync);
}

} // namespace wallet
