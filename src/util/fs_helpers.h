// File helpers and the data-directory lock.
//
// The file helpers wrap the system calls that block files, dump files and the
// settings file need: commit to the device, truncation, pre-allocation, the
// disk-space check, renaming a fresh file over an old one, whole-file reads
// and writes. They keep no state and may run on any thread; a FILE* passed in
// belongs to the caller, who keeps other threads off it.
//
// util::LockDirectory keeps a second process out of a directory in use: it
// holds an exclusive flock() on a lock file there for as long as the process
// keeps the lock in its table. The table is process-wide and guarded by its
// own mutex; a repeated lock of the same path text in one process succeeds
// from the table without touching the file.
#ifndef VELTRIX_UTIL_FS_HELPERS_H
#define VELTRIX_UTIL_FS_HELPERS_H

#include <util/fs.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace fsbridge {

// An exclusive lock on one existing file, released when the object goes.
class FileLock
{
public:
    // Opens the file (never creates it); on failure TryLock fails and
    // GetReason says why.
    explicit FileLock(const fs::path& file);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Takes the lock without waiting; false when another open of the file
    // holds it, in this process or another.
    bool TryLock();
    const std::string& GetReason() const { return reason; }

private:
    std::string reason;
    int fd{-1};
};

} // namespace fsbridge

namespace util {

enum class LockResult {
    Success = 0,
    ErrorWrite = 1, // the lock file could not be created
    ErrorLock = 2,  // someone else holds the lock
};

// Locks directory / lockfile_name, creating the (empty) lock file when it is
// missing. With probe_only the lock is released again at once.
[[nodiscard]] LockResult LockDirectory(const fs::path& directory, const fs::path& lockfile_name,
                                       bool probe_only = false);
void UnlockDirectory(const fs::path& directory, const fs::path& lockfile_name);
void ReleaseDirectoryLocks();

} // namespace util

// At most maxsize bytes of the file. (false, empty) when it cannot be opened
// or a read fails; part of a file is never returned as success.
std::pair<bool, std::string> ReadBinaryFile(const fs::path& filename,
                                            size_t maxsize = std::numeric_limits<size_t>::max());
// Creates or truncates the file and writes data; false on a short write or a
// failed close. Does not commit to the device.
bool WriteBinaryFile(const fs::path& filename, const std::string& data);
// The file's size, counting no further than max; 0 when it cannot be opened.
size_t MeasureFileSize(const std::string& name, size_t max);

// Flushes the stream and then the system's buffers to the device (fsync).
// Logs and returns false on failure.
bool FileCommit(FILE* file);
// Makes the directory's entries durable (call after FileCommit of a file in
// it, e.g. after a rename). Failures are not reported.
void CommitDirectory(const fs::path& dirname);
// Sets the file's size to length. The stream's buffer is not flushed.
bool TruncateFile(FILE* file, unsigned int length);
// Reserves [offset, offset + length) on disk and leaves the file exactly
// offset + length bytes long. Failures are not reported.
void AllocateFileRange(FILE* file, unsigned int offset, unsigned int length);

// True when the volume holding dir has at least 50 MiB plus additional_bytes
// available to this user. A failed query throws fs::filesystem_error.
bool CheckDiskSpace(const fs::path& dir, uint64_t additional_bytes = 0);
// Renames src over dest, replacing a file there; false on any error.
bool RenameOver(const fs::path& src, const fs::path& dest);
// Creates p with its missing parents. True when something was created, false
// when p already was a directory; other failures throw fs::filesystem_error.
bool TryCreateDirectories(const fs::path& p);
// Raises the soft limit of open descriptors towards min_fd (never lowering
// it) and returns the limit now in force.
int RaiseOpenFileLimit(int min_fd);
// The start-up's request for descriptors: raises the soft limit towards
// `wanted`, at most to the hard limit, and returns the soft limit.
inline int RequestFileDescriptorLimit(int wanted) { return RaiseOpenFileLimit(wanted); }

// Nine characters "rwxrwxrwx", '-' for each bit not set.
std::string PermsToString(fs::perms p);
// "owner" 0600, "group" 0640, "all" 0644; anything else gives nothing.
std::optional<fs::perms> InterpretPermString(const std::string& s);

#endif // VELTRIX_UTIL_FS_HELPERS_H
