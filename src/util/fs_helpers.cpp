/*
 * Wraps POSIX and standard library file calls for locking, reading, writing, committing and sizing
 * files. Directory locks live in one process-wide table: locking adds an entry that owns an open
 * descriptor, and removing the entry closes it, which releases the lock. To replace a file
 * durably, a caller writes the new one, runs FileCommit, then RenameOver, then CommitDirectory.
 */
#include <util/fs_helpers.h>

#include <logging.h>
#include <util/syserror.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

namespace fsbridge {

FileLock::FileLock(const fs::path& file)
{
    // Without O_CLOEXEC an executed child would inherit the descriptor and keep the lock held
    // after this process closes its own.
    fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd == -1) {
        reason = SysErrorString(errno);
    }
}

FileLock::~FileLock()
{
    if (fd != -1) {
        close(fd);
    }
}

bool FileLock::TryLock()
{
    if (fd == -1) {
        return false;
    }
    // flock, not fcntl: a record lock is shared by every descriptor of the
    // process, so closing a second descriptor of the file would drop it.
    if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
        reason = SysErrorString(errno);
        return false;
    }
    return true;
}

} // namespace fsbridge

namespace {

// Entries still here at exit are closed when the table is destroyed.
std::mutex g_dir_locks_mutex;
// Keyed by the path text of the lock file, so two spellings of one directory are separate entries.
std::map<std::string, std::unique_ptr<fsbridge::FileLock>> g_dir_locks;

} // namespace

namespace util {

LockResult LockDirectory(const fs::path& directory, const fs::path& lockfile_name, bool probe_only)
{
    std::lock_guard<std::mutex> lock{g_dir_locks_mutex};
    const fs::path lock_path{directory / lockfile_name};
    const std::string key{fs::PathToUtf8(lock_path)};

    // flock treats a second open of the same file as a rival even within one process, so without
    // this test a repeated lock would fail.
    if (g_dir_locks.contains(key)) {
        return LockResult::Success;
    }

    // Append mode creates a missing file but leaves existing content alone, and fails where
    // writing is not permitted. It must come before FileLock, which opens without creating.
    FILE* file{fsbridge::fopen(lock_path, "a")};
    if (!file) {
        return LockResult::ErrorWrite;
    }
    std::fclose(file);

    auto file_lock{std::make_unique<fsbridge::FileLock>(lock_path)};
    if (!file_lock->TryLock()) {
        LogError("Error while attempting to lock directory %s: %s\n", fs::PathToUtf8(directory),
                 file_lock->GetReason());
        return LockResult::ErrorLock;
    }
    // On a probe, file_lock still owns the descriptor at return, and its destructor drops the
    // lock.
    if (!probe_only) {
        g_dir_locks.emplace(key, std::move(file_lock));
    }
    return LockResult::Success;
}

void UnlockDirectory(const fs::path& directory, const fs::path& lockfile_name)
{
    std::lock_guard<std::mutex> lock{g_dir_locks_mutex};
    // Erasing destroys the FileLock and so closes its descriptor; a key that is not in the table
    // is ignored. The lock file itself stays on disk.
    g_dir_locks.erase(fs::PathToUtf8(directory / lockfile_name));
}

void ReleaseDirectoryLocks()
{
    std::lock_guard<std::mutex> lock{g_dir_locks_mutex};
    g_dir_locks.clear();
}

} // namespace util

std::pair<bool, std::string> ReadBinaryFile(const fs::path& filename, size_t maxsize)
{
    FILE* f{fsbridge::fopen(filename, "rb")};
    if (!f) {
        return {false, {}};
    }
    std::string data;
    char buffer[128];
    // Each read is capped by what maxsize leaves: with maxsize 200, the reads ask for 128 and then
    // 72 bytes. End of file shows only once a read comes up short, so a 128-byte file read without
    // a limit takes a second, empty read.
    while (data.size() < maxsize && !std::feof(f)) {
        const size_t n{std::fread(buffer, 1, std::min(sizeof(buffer), maxsize - data.size()), f)};
        if (std::ferror(f)) {
            std::fclose(f);
            return {false, {}};
        }
        data.append(buffer, n);
    }
    std::fclose(f);
    return {true, std::move(data)};
}

bool WriteBinaryFile(const fs::path& filename, const std::string& data)
{
    FILE* f{fsbridge::fopen(filename, "wb")};
    if (!f) {
        return false;
    }
    if (std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
        std::fclose(f);
        return false;
    }
    // fclose writes out what is still buffered, so a full disk may show up only here.
    return std::fclose(f) == 0;
}

size_t MeasureFileSize(const std::string& name, size_t max)
{
    FILE* f{fsbridge::fopen(fs::PathFromUtf8(name), "rb")};
    if (!f) {
        return 0;
    }
    size_t total{0};
    char buffer[4096];
    while (total < max) {
        // Counts bytes by reading them, so the work grows with the file up to max.
        const size_t n{std::fread(buffer, 1, std::min(sizeof(buffer), max - total), f)};
        if (n == 0) break;
        total += n;
    }
    std::fclose(f);
    return total;
}

bool FileCommit(FILE* file)
{
    // The stream's buffer goes first, since fsync sees only data already handed to the system.
    if (std::fflush(file) != 0) {
        LogError("fflush failed: %s", SysErrorString(errno));
        return false;
    }
    if (fsync(fileno(file)) != 0) {
        LogError("FlushFileBuffers failed: %s", SysErrorString(errno));
        return false;
    }
    return true;
}

void CommitDirectory(const fs::path& dirname)
{
    // A new or renamed file is durable only once its directory entry is.
    const int fd{open(dirname.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (fd != -1) {
        fsync(fd);
        close(fd);
    }
}

bool TruncateFile(FILE* file, unsigned int length)
{
    return ftruncate(fileno(file), static_cast<off_t>(length)) == 0;
}

void AllocateFileRange(FILE* file, unsigned int offset, unsigned int length)
{
    const int fd{fileno(file)};
    // Widened to off_t before adding, so that two large unsigned values do not wrap at 32 bits.
    const off_t end{static_cast<off_t>(offset) + static_cast<off_t>(length)};
    // posix_fallocate reserves the blocks and grows the file; ftruncate then
    // sets the exact size, and alone still sets it where reserving fails.
    if (length > 0) {
        posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
    }
    [[maybe_unused]] const int ignored{ftruncate(fd, end)};
}

bool CheckDiskSpace(const fs::path& dir, uint64_t additional_bytes)
{
    constexpr uint64_t min_disk_space{52428800}; // 50 MiB
    const uint64_t available{fs::space(dir).available};
    // Written so that a huge additional_bytes cannot wrap around.
    return available >= min_disk_space && available - min_disk_space >= additional_bytes;
}

bool RenameOver(const fs::path& src, const fs::path& dest)
{
    std::error_code error;
    // The error_code overload reports failure through error instead of throwing filesystem_error.
    fs::rename(src, dest, error);
    return !error;
}

bool TryCreateDirectories(const fs::path& p)
{
    try {
        return fs::create_directories(p);
    } catch (const fs::filesystem_error&) {
        // An error is swallowed only if p is now a directory; a plain file in its place still
        // throws.
        if (!fs::exists(p) || !fs::is_directory(p)) throw;
    }
    // Someone else created it meanwhile.
    return false;
}

int RaiseOpenFileLimit(int min_fd)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == -1) {
        return min_fd;
    }
    // The min_fd > 0 test comes first because a negative value cast to the unsigned rlim_t would
    // look like a huge request.
    if (min_fd > 0 && limit.rlim_cur < static_cast<rlim_t>(min_fd)) {
        struct rlimit raised{limit};
        // An unprivileged process cannot pass the hard limit: with soft 1024, hard 4096 and min_fd
        // 8192, the soft limit becomes 4096.
        raised.rlim_cur = std::min(static_cast<rlim_t>(min_fd), limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    // An unlimited soft limit does not fit an int, so the result is capped at INT_MAX.
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
}

std::string PermsToString(fs::perms p)
{
    // The order of this table is the order of the output letters: 0640 gives "rw-r-----".
    static constexpr std::pair<fs::perms, char> bits[]{
        {fs::perms::owner_read, 'r'}, {fs::perms::owner_write, 'w'}, {fs::perms::owner_exec, 'x'},
        {fs::perms::group_read, 'r'}, {fs::perms::group_write, 'w'}, {fs::perms::group_exec, 'x'},
        {fs::perms::others_read, 'r'}, {fs::perms::others_write, 'w'}, {fs::perms::others_exec, 'x'},
    };
    std::string s;
    for (const auto& [bit, letter] : bits) {
        s += (p & bit) != fs::perms::none ? letter : '-';
    }
    return s;
}

std::optional<fs::perms> InterpretPermString(const std::string& s)
{
    using fs::perms;
    // No choice grants execute, or write to anyone but the owner; matching is exact, so "Owner"
    // gives nothing.
    if (s == "owner") return perms::owner_read | perms::owner_write;
    if (s == "group") return perms::owner_read | perms::owner_write | perms::group_read;
    if (s == "all") return perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
    return std::nullopt;
}
