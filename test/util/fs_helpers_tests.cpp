/*
 * Runs the file and directory helpers against a real temporary directory, plus /dev/full and a
 * pipe for failures that ordinary files do not give. The fixture creates the directory, and its
 * teardown drops the directory locks before deleting it, because locks are kept per process and
 * would carry over into later tests. Whether a lock is really held can be seen from another
 * process, so the lock tests fork children that report back through an exit status or a pipe.
 * Several expectations spell out Linux error texts and numbers.
 */
#include <util/fs_helpers.h>

#include <lib/logcapture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using util::LockResult;

namespace util {
// GoogleTest finds this through the namespace of its argument, so it has to sit in util. Failed
// comparisons then print a name.
void PrintTo(LockResult r, std::ostream* os)
{
    *os << (r == LockResult::Success ? "Success" : r == LockResult::ErrorWrite ? "ErrorWrite" : "ErrorLock");
}
} // namespace util

namespace {

class FsHelpersTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the trailing X characters in place, so the name needs a writable
        // buffer and is turned into a path afterwards.
        std::string tmpl{fs::PathToUtf8(fs::temp_directory_path() / "fs_helpers_XXXXXX")};
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = fs::PathFromUtf8(tmpl);
    }
    void TearDown() override
    {
        util::ReleaseDirectoryLocks();
        fs::remove_all(dir);
    }

    // Replaces any old content. The temporary stream is destroyed at the end of its statement, so
    // the bytes are in the file before the path is returned.
    fs::path Write(const char* name, const std::string& content)
    {
        const fs::path p{dir / name};
        std::ofstream{p, std::ios::binary} << content;
        return p;
    }
    // Drops the success flag, so a failed read looks like an empty file.
    static std::string Read(const fs::path& p) { return ReadBinaryFile(p).second; }

    fs::path dir;
};

// LockDirectory(dir, ".lock") in a fresh process: a forked child that first
// closes the lock descriptors it inherited.
LockResult LockInChild(const fs::path& dir, bool probe)
{
    const pid_t pid{fork()};
    if (pid == 0) {
        // Keeps the child's lock error message out of the test output.
        dup2(open("/dev/null", O_WRONLY), STDERR_FILENO);
        // The child starts with a copy of the parent's lock table. Without this call LockDirectory
        // would find the parent's entry there and report success.
        util::ReleaseDirectoryLocks();
        // _exit skips exit handlers and stdio flushing, so output buffered by the parent is not
        // written twice. The result travels as the exit status, which carries 8 bits.
        _exit(static_cast<int>(util::LockDirectory(dir, ".lock", probe)));
    }
    int status{0};
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only if the child exited by itself and was not killed by a
    // signal.
    EXPECT_TRUE(WIFEXITED(status));
    return static_cast<LockResult>(WEXITSTATUS(status));
}

// Another process that holds the lock on dir until this object goes.
class LockHolder
{
public:
    // Forks a child that takes the lock, sends its result as one byte through the ready pipe and
    // then blocks on the release pipe. Waiting for that byte means the lock attempt is over when
    // the constructor returns.
    explicit LockHolder(const fs::path& dir)
    {
        int ready[2], release[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(release), 0);
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            // The child must drop its own copy of the write end, or its read below would never see
            // end of file.
            close(release[1]);
            util::ReleaseDirectoryLocks();
            const char result{static_cast<char>(util::LockDirectory(dir, ".lock"))};
            (void)!write(ready[1], &result, 1);
            char c;
            (void)!read(release[0], &c, 1); // returns once the parent closes its end
            _exit(0);
        }
        // With the parent's write end closed, a child that dies early makes the read below return
        // 0 and does not leave it hanging.
        close(ready[1]);
        close(release[0]);
        m_release = release[1];
        char result{-1};
        EXPECT_EQ(read(ready[0], &result, 1), 1);
        close(ready[0]);
        m_result = static_cast<LockResult>(result);
    }
    ~LockHolder() { Release(); }
    // Closing the write end ends the child's read, and the child exits. Waiting for it ensures
    // that its lock is gone on return. The -1 mark makes a second call, such as the destructor's,
    // do nothing.
    void Release()
    {
        if (m_release == -1) return;
        close(m_release);
        m_release = -1;
        int status;
        waitpid(m_pid, &status, 0);
    }
    LockResult Result() const { return m_result; }

private:
    pid_t m_pid{-1};
    int m_release{-1};
    LockResult m_result{};
};

size_t LineCount(const std::string& s) { return std::count(s.begin(), s.end(), '\n'); }

} // namespace

TEST_F(FsHelpersTest, LockHeldByThisProcess)
{
    // Existing content shows that taking the lock does not truncate the file.
    Write(".lock", "keep");
    ASSERT_EQ(util::LockDirectory(dir, ".lock"), LockResult::Success);
    // Again, and as a probe: answered from the table.
    EXPECT_EQ(util::LockDirectory(dir, ".lock"), LockResult::Success);
    EXPECT_EQ(util::LockDirectory(dir, ".lock", true), LockResult::Success);
    EXPECT_EQ(Read(dir / ".lock"), "keep");

    // Probing and locking both fail in another process. The second attempt also shows that the
    // first child, on closing its inherited descriptors, did not free the parent's lock.
    EXPECT_EQ(LockInChild(dir, true), LockResult::ErrorLock);
    EXPECT_EQ(LockInChild(dir, false), LockResult::ErrorLock);

    // Another spelling of the directory is another key: a second descriptor,
    // which cannot get the lock...
    testlib::LogCapture capture;
    EXPECT_EQ(util::LockDirectory(dir / ".", ".lock"), LockResult::ErrorLock);
    const std::string log{capture.Take()};
    EXPECT_THAT(log, testing::HasSubstr("Error while attempting to lock directory " + fs::PathToUtf8(dir / ".") +
                                        ": Resource temporarily unavailable (11)\n"));
    EXPECT_EQ(LineCount(log), 1U);
    // ...and whose closing leaves the first lock held.
    EXPECT_EQ(LockInChild(dir, true), LockResult::ErrorLock);

    // Once unlocked, a child can take the lock. It is free again when that child exits, so this
    // process can take it back.
    util::UnlockDirectory(dir, ".lock");
    EXPECT_EQ(LockInChild(dir, false), LockResult::Success);
    EXPECT_EQ(util::LockDirectory(dir, ".lock"), LockResult::Success);
}

TEST_F(FsHelpersTest, LockHeldByAnotherProcess)
{
    {
        // The inner scope ends the holder: its destructor waits for the child, so the lock is free
        // for the checks after the brace.
        LockHolder holder{dir};
        ASSERT_EQ(holder.Result(), LockResult::Success);

        testlib::LogCapture capture;
        EXPECT_EQ(util::LockDirectory(dir, ".lock", true), LockResult::ErrorLock);
        const std::string log{capture.Take()};
        // The line names the directory, not the lock file.
        EXPECT_THAT(log, testing::HasSubstr("Error while attempting to lock directory " + fs::PathToUtf8(dir) +
                                            ": Resource temporarily unavailable (11)\n"));
        EXPECT_EQ(LineCount(log), 1U);

        EXPECT_EQ(util::LockDirectory(dir, ".lock"), LockResult::ErrorLock);
    }
    // A probe with nobody holding the lock succeeds and keeps nothing.
    EXPECT_EQ(util::LockDirectory(dir, ".lock", true), LockResult::Success);
    // The file outlives its holder and is empty, since locking writes nothing into it.
    EXPECT_EQ(fs::file_size(dir / ".lock"), 0U);
    // Would fail if the successful probe had kept the lock.
    EXPECT_EQ(LockInChild(dir, false), LockResult::Success);
}

TEST_F(FsHelpersTest, LockFileCannotBeCreated)
{
    testlib::LogCapture capture;
    // The parent directory is missing, so the lock file cannot be opened. That is reported apart
    // from a lock held elsewhere, and without a log line.
    EXPECT_EQ(util::LockDirectory(dir / "missing", ".lock"), LockResult::ErrorWrite);
    EXPECT_EQ(util::LockDirectory(dir / "missing", ".lock", true), LockResult::ErrorWrite);
    EXPECT_EQ(capture.Take(), "");
}

TEST_F(FsHelpersTest, UnlockAndRelease)
{
    const fs::path a{dir / "a"}, b{dir / "b"};
    fs::create_directory(a);
    fs::create_directory(b);
    ASSERT_EQ(util::LockDirectory(a, ".lock"), LockResult::Success);
    ASSERT_EQ(util::LockDirectory(b, ".lock"), LockResult::Success);

    util::UnlockDirectory(dir, ".lock"); // never locked
    // The file name is part of the key, so naming another file in a locked directory releases
    // nothing.
    util::UnlockDirectory(a, "other");
    EXPECT_EQ(LockInChild(a, true), LockResult::ErrorLock);
    EXPECT_EQ(LockInChild(b, true), LockResult::ErrorLock);

    util::ReleaseDirectoryLocks();
    EXPECT_EQ(LockInChild(a, false), LockResult::Success);
    EXPECT_EQ(LockInChild(b, false), LockResult::Success);
    EXPECT_TRUE(fs::exists(a / ".lock")); // lock files are never deleted
}

TEST_F(FsHelpersTest, FileLockReasons)
{
    // FileLock does not create the file, so the failure to open it becomes the reason.
    fsbridge::FileLock missing{dir / "nothing"};
    EXPECT_FALSE(missing.TryLock());
    EXPECT_EQ(missing.GetReason(), "No such file or directory (2)");

    const fs::path p{Write("f", "")};
    // Two objects on one file conflict even within one process, so the lock belongs to the open
    // file and not to the process.
    fsbridge::FileLock first{p}, second{p};
    EXPECT_TRUE(first.TryLock());
    EXPECT_FALSE(second.TryLock());
    EXPECT_EQ(second.GetReason(), "Resource temporarily unavailable (11)");
}

TEST_F(FsHelpersTest, ReadBinaryFile)
{
    std::string content;
    // 7 is odd, so 1000 steps run through all 256 byte values, zero included.
    for (int i = 0; i < 1000; ++i) content += static_cast<char>(i * 7);
    const fs::path p{Write("data", content)};

    // size is the smaller of maxsize and the 1000 bytes in the file.
    struct Case {
        size_t maxsize;
        size_t size;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{128, 128}, Case{200, 200}, Case{1000, 1000}, Case{5000, 1000},
                         Case{SIZE_MAX, 1000}}) {
        const auto [ok, data] = ReadBinaryFile(p, c.maxsize);
        EXPECT_TRUE(ok) << c.maxsize;
        EXPECT_EQ(data, content.substr(0, c.size)) << c.maxsize;
    }
    EXPECT_EQ(ReadBinaryFile(dir / "missing"), std::make_pair(false, std::string{}));
    // A directory opens but fails to read: nothing is returned as success.
    EXPECT_EQ(ReadBinaryFile(dir), std::make_pair(false, std::string{}));
}

TEST_F(FsHelpersTest, WriteBinaryFile)
{
    // The old content is longer than the new, so leftover bytes would show if the file were not
    // truncated.
    const fs::path p{Write("out", "a much longer old content")};
    // The explicit length of 8 keeps the zero byte and what follows it.
    EXPECT_TRUE(WriteBinaryFile(p, std::string{"new\0data", 8}));
    EXPECT_EQ(Read(p), std::string("new\0data", 8));
    EXPECT_FALSE(WriteBinaryFile(dir / "missing" / "out", "x"));
    // The write is buffered; the device refuses it when the file is closed.
    EXPECT_FALSE(WriteBinaryFile(fs::path{"/dev/full"}, "x"));
}

TEST_F(FsHelpersTest, MeasureFileSize)
{
    const std::string name{fs::PathToUtf8(Write("m", std::string(10000, 'z')))};
    // The result is the file's size capped at the second argument, and 0 for a file that cannot be
    // opened.
    EXPECT_EQ(MeasureFileSize(name, 100), 100U);
    EXPECT_EQ(MeasureFileSize(name, 10000), 10000U);
    EXPECT_EQ(MeasureFileSize(name, SIZE_MAX), 10000U);
    EXPECT_EQ(MeasureFileSize(name + ".missing", 100), 0U);
}

TEST_F(FsHelpersTest, FileCommit)
{
    FILE* f{fsbridge::fopen(dir / "c", "wb")};
    ASSERT_NE(f, nullptr);
    std::fputs("committed", f);
    EXPECT_TRUE(FileCommit(f));
    // Read before fclose, which would flush the buffer by itself and hide a missing flush.
    EXPECT_EQ(Read(dir / "c"), "committed"); // the stream's buffer reached the file
    std::fclose(f);
    CommitDirectory(dir);

    // The buffer flush fails: one line, and no device flush is asked for.
    f = fsbridge::fopen(fs::path{"/dev/full"}, "wb");
    ASSERT_NE(f, nullptr);
    testlib::LogCapture capture;
    std::fputs("x", f);
    EXPECT_FALSE(FileCommit(f));
    // Taking the text also has to empty the capture, or the count after the pipe case would be 2.
    std::string log{capture.Take()};
    EXPECT_THAT(log, testing::HasSubstr("fflush failed: No space left on device (28)"));
    EXPECT_EQ(LineCount(log), 1U);
    std::fclose(f);

    // The device flush fails (a pipe cannot be synced).
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Nothing is written to the stream, so its flush succeeds and the failure comes from the sync.
    f = fdopen(fds[1], "w");
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(FileCommit(f));
    log = capture.Take();
    EXPECT_THAT(log, testing::HasSubstr("FlushFileBuffers failed: Invalid argument (22)"));
    EXPECT_EQ(LineCount(log), 1U);
    // Also closes fds[1], which the stream owns, leaving the read end to close by hand.
    std::fclose(f);
    close(fds[0]);
}

TEST_F(FsHelpersTest, TruncateFile)
{
    const fs::path p{Write("t", std::string(1000, 'q'))};
    // "rb+" allows writing without truncating on open.
    FILE* f{fsbridge::fopen(p, "rb+")};
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(TruncateFile(f, 10));
    EXPECT_EQ(Read(p), std::string(10, 'q'));
    // Growing fills the gap with zero bytes.
    EXPECT_TRUE(TruncateFile(f, 20));
    EXPECT_EQ(Read(p), std::string(10, 'q') + std::string(10, '\0'));
    // The whole unsigned 32-bit range is taken as it is.
    EXPECT_TRUE(TruncateFile(f, 0xFFFFFFFFU));
    EXPECT_EQ(fs::file_size(p), 0xFFFFFFFFU);
    EXPECT_TRUE(TruncateFile(f, 0));
    EXPECT_EQ(fs::file_size(p), 0U);
    std::fclose(f);

    // A stream opened for reading only cannot change the size.
    f = fsbridge::fopen(p, "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(TruncateFile(f, 5));
    std::fclose(f);
}

TEST_F(FsHelpersTest, AllocateFileRange)
{
    const fs::path p{Write("blk", "abc")};
    FILE* f{fsbridge::fopen(p, "rb+")};
    ASSERT_NE(f, nullptr);
    // Ends the file at 3 + 1000 = 1003 bytes and leaves the first three as they were.
    AllocateFileRange(f, 3, 1000);
    EXPECT_EQ(Read(p), "abc" + std::string(1000, '\0'));
    // offset + length is summed without wrapping at 4 GiB.
    AllocateFileRange(f, 0xFFFFFFFFU, 1);
    // 4294967295 + 1 is 2^32, while a 32-bit sum would have given 0.
    EXPECT_EQ(fs::file_size(p), uint64_t{1} << 32);
    // The file ends exactly at offset + length, also when it was longer.
    AllocateFileRange(f, 2, 0);
    EXPECT_EQ(Read(p), "ab");
    std::fclose(f);
}

TEST_F(FsHelpersTest, CheckDiskSpace)
{
    constexpr uint64_t min_free{52428800};
    constexpr uint64_t margin{uint64_t{1} << 30}; // room for other writers meanwhile
    // Added to the reserve in 64 bits, this request would wrap to 52428799 and seem to fit.
    EXPECT_FALSE(CheckDiskSpace(dir, UINT64_MAX)); // must not wrap around
    const uint64_t available{fs::space(dir).available};
    // On a nearly full disk the subtractions below would wrap, so these checks are skipped.
    if (available > min_free + margin) {
        EXPECT_TRUE(CheckDiskSpace(dir));
        EXPECT_TRUE(CheckDiskSpace(dir, available - min_free - margin));
        // The reserve counts on top of the request: asking for all but the reserve, plus the
        // margin, is too much.
        EXPECT_FALSE(CheckDiskSpace(dir, available - min_free + margin));
    }
    try {
        (void)CheckDiskSpace(dir / "missing");
        ADD_FAILURE() << "no exception";
    } catch (const fs::filesystem_error& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("cannot get free space"));
    }
}

TEST_F(FsHelpersTest, RenameOver)
{
    const fs::path src{Write("src", "fresh")}, dest{Write("dest", "old and stale")};
    EXPECT_TRUE(RenameOver(src, dest));
    EXPECT_EQ(Read(dest), "fresh");
    EXPECT_FALSE(fs::exists(src));
    EXPECT_TRUE(RenameOver(dest, dir / "new")); // no file at the destination

    EXPECT_FALSE(RenameOver(dir / "missing", dest));
    const fs::path file{Write("file", "f")}, sub{dir / "sub"};
    fs::create_directory(sub);
    // A directory with something in it cannot be replaced, and the checks at the end show that
    // failed renames left both sides alone.
    fs::create_directory(sub / "inner"); // a non-empty directory
    EXPECT_FALSE(RenameOver(file, sub));
    EXPECT_FALSE(RenameOver(sub, file));
    EXPECT_EQ(Read(file), "f");
    EXPECT_TRUE(fs::is_directory(sub / "inner"));
}

TEST_F(FsHelpersTest, TryCreateDirectories)
{
    const fs::path nested{dir / "a" / "b" / "c"};
    // True means that something was created. A directory that already exists gives false, and a
    // regular file in the way throws.
    EXPECT_TRUE(TryCreateDirectories(nested));
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_FALSE(TryCreateDirectories(nested));
    EXPECT_FALSE(TryCreateDirectories(dir));

    const fs::path file{Write("file", "")};
    EXPECT_THROW(TryCreateDirectories(file), fs::filesystem_error);
    EXPECT_THROW(TryCreateDirectories(file / "below"), fs::filesystem_error);
}

TEST(FsHelpersLimitTests, RaiseOpenFileLimit)
{
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    // Limits are unsigned and may be infinite, so they are clamped to INT_MAX before they are
    // compared with the int result.
    const int cap{static_cast<int>(std::min<rlim_t>(before.rlim_max, INT_MAX))};
    const int current{static_cast<int>(std::min<rlim_t>(before.rlim_cur, INT_MAX))};

    // Never lowered.
    EXPECT_EQ(RaiseOpenFileLimit(1), current);
    EXPECT_EQ(RaiseOpenFileLimit(-5), current);
    // Raised as far as the hard limit allows, and the result is what is in force.
    const int raised{RaiseOpenFileLimit(INT_MAX)};
    EXPECT_GE(raised, current);
    EXPECT_LE(raised, cap);
    struct rlimit after;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(static_cast<int>(std::min<rlim_t>(after.rlim_cur, INT_MAX)), raised);
    // Above this hard limit the full raise is not required, and a result between current and cap
    // is accepted.
    if (before.rlim_max <= 1048576) {
        EXPECT_EQ(raised, cap);
    }
    // The limit applies to the whole process, so it is put back for the tests that follow.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
}

TEST(FsHelpersPermTests, PermsToString)
{
    // Three octal digits give owner, group and others. 0421 reads 4 as r--, 2 as -w- and 1 as --x.
    struct Case {
        unsigned mode;
        const char* text;
    };
    for (const Case c : {Case{0644, "rw-r--r--"}, Case{0600, "rw-------"}, Case{0777, "rwxrwxrwx"},
                         Case{0, "---------"}, Case{0421, "r---w---x"}, Case{0750, "rwxr-x---"}}) {
        EXPECT_EQ(PermsToString(static_cast<fs::perms>(c.mode)), c.text) << std::oct << c.mode;
    }
}

TEST(FsHelpersPermTests, InterpretPermString)
{
    EXPECT_EQ(InterpretPermString("owner"), static_cast<fs::perms>(0600));
    EXPECT_EQ(InterpretPermString("group"), static_cast<fs::perms>(0640));
    EXPECT_EQ(InterpretPermString("all"), static_cast<fs::perms>(0644));
    // Words must match exactly: other case, a trailing space or octal digits give no value.
    for (const char* word : {"Owner", "ALL", "", "all ", "0644", "others"}) {
        EXPECT_EQ(InterpretPermString(word), std::nullopt) << word;
    }
}
