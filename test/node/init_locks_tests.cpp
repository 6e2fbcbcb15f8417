// Directory locks between real processes, and the PID file.
#include <chainparams.h>
#include <common/args.h>
#include <init.h>
#include <kernel/context.h>
#include <key.h>
#include <util/fs_helpers.h>

#include <lib/tempdir.h>
#include <node/init_test_util.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using testlib::MakeNodeArgs;
using testlib::TempDir;
using testlib::UIMessages;

// Another process holding the lock of a directory until it is killed.
class LockHolder
{
public:
    // Returns after the child has reported its lock attempt over the pipe, so a caller can probe
    // the directory at once, with no sleep and no race.
    explicit LockHolder(const fs::path& dir)
    {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            // The outcome travels as one byte, because an expectation that failed in the child
            // would not reach the parent's test result.
            const char ok{util::LockDirectory(dir, ".lock") == util::LockResult::Success ? '1' : '0'};
            (void)!write(ready[1], &ok, 1);
            // pause() returns after a handled signal, hence the loop. It also keeps the child from
            // running on into the test body.
            for (;;) pause();
        }
        // With the parent's write end closed, a child that dies early makes read() return 0 and
        // the expectation fails. Left open, it would block forever.
        close(ready[1]);
        char ok{0};
        EXPECT_EQ(read(ready[0], &ok, 1), 1);
        EXPECT_EQ(ok, '1');
        close(ready[0]);
    }
    ~LockHolder()
    {
        kill(m_pid, SIGKILL);
        int status{0};
        // Waiting reaps the child and guarantees it is gone, lock included, before the next
        // statement of the test runs.
        waitpid(m_pid, &status, 0);
    }

private:
    pid_t m_pid{-1};
};

// g_args over a fresh data directory on regtest.
class ProcessArgs : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectParams(ChainType::REGTEST);
        g_args.ForceSetArg("-datadir", m_dir.text());
        g_args.ForceSetArg("-blocksdir", "");
        // Paths worked out from an earlier -datadir must be dropped before GetDataDirNet() is
        // asked again.
        g_args.ClearCachedPaths();
        fs::create_directories(g_args.GetDataDirNet());
    }
    void TearDown() override
    {
        // The lock table, g_args and the selected chain are process-wide, so each is put back for
        // later tests. This runs before m_dir is destroyed.
        util::ReleaseDirectoryLocks();
        g_args.ForceSetArg("-datadir", "");
        g_args.ForceSetArg("-blocksdir", "");
        g_args.ClearCachedPaths();
        SelectParams(ChainType::MAIN);
    }
    TempDir m_dir;
};

TEST_F(ProcessArgs, SecondProcessFailsInTheProbe)
{
    const fs::path net_dir{g_args.GetDataDirNet()};
    kernel::Context kernel;
    InitSigningContext();
    {
        UIMessages ui;
        EXPECT_TRUE(AppInitSanityChecks(kernel));
        EXPECT_EQ(ui.Error(), "");
    }
    {
        // The probe held nothing: another process can lock at once.
        LockHolder other{net_dir};
        UIMessages ui;
        // The holder lives in this block, so its child is dead before this process takes the real
        // locks below.
        EXPECT_FALSE(AppInitSanityChecks(kernel));
        EXPECT_EQ(ui.Error(), "Cannot obtain a lock on directory " + fs::PathToUtf8(net_dir) +
                                  ". Veltrix is probably already running.");
    }
    ReleaseSigningContext();
    // Once this process holds the locks, the next one is turned away.
    ASSERT_TRUE(AppInitLockDirectories());
    const pid_t child{fork()};
    if (child == 0) {
        // Drop the table inherited through fork, as a fresh process has none.
        util::ReleaseDirectoryLocks();
        const bool locked{util::LockDirectory(net_dir, ".lock", /*probe_only=*/true) == util::LockResult::Success};
        // _exit() skips destructors, so the child leaves the parent's temporary directory alone.
        // The status is inverted: 0 means the lock was refused, as expected.
        _exit(locked ? 1 : 0);
    }
    int status{0};
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WIFEXITED rules out a child killed by a signal, whose status holds no exit code.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(ProcessArgs, BlocksDirectoryOutsideTheDataDirectoryIsLockedToo)
{
    TempDir blocks_base;
    g_args.ForceSetArg("-blocksdir", blocks_base.text());
    g_args.ClearCachedPaths();
    const fs::path blocks{g_args.GetBlocksDirPath()};
    // Two directory levels, the network's and the blocks directory itself, lie below the
    // configured base.
    ASSERT_EQ(blocks.parent_path().parent_path(), blocks_base.path());

    // The data directory stays free, so the failure has to come from the blocks directory.
    LockHolder other{blocks};
    UIMessages ui;
    EXPECT_FALSE(LockDirectories(/*probe_only=*/true));
    EXPECT_EQ(ui.Error(),
              "Cannot obtain a lock on directory " + fs::PathToUtf8(blocks) + ". Veltrix is probably already running.");
}

TEST_F(ProcessArgs, UnwritableDirectoryIsReported)
{
    const fs::path dir{m_dir.path() / "readonly"};
    fs::create_directories(dir);
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    // Dropping root cannot be undone, so the check runs in a child and its message returns through
    // this pipe. If setuid() fails, no text arrives and the comparison below fails.
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    const pid_t child{fork()};
    if (child == 0) {
        // Root writes anywhere: check as an ordinary user.
        if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
        UIMessages ui;
        const bool locked{LockDataDirectory(dir, /*probe_only=*/true)};
        const std::string text{locked ? "locked" : ui.Error()};
        (void)!write(result[1], text.data(), text.size());
        _exit(0);
    }
    close(result[1]);
    std::string text;
    char buf[256];
    // Reads until end of file, which comes once every write end is closed. That is why the parent
    // closes its own copy first.
    for (ssize_t n; (n = read(result[0], buf, sizeof(buf))) > 0;) text.append(buf, n);
    close(result[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(text, "Cannot write to directory '" + fs::PathToUtf8(dir) + "'; check permissions.");
}

TEST(PidFile, NameAndPlacement)
{
    TempDir dir;
    TempDir other;
    struct Case {
        std::string pid_arg; // "" for none
        fs::path expected;   // empty: nothing written
    };
    const fs::path net_dir{dir.path() / "regtest"};
    const Case cases[]{
        {"", net_dir / "veltrixd.pid"},
        {"-pid=my.pid", net_dir / "my.pid"},
        {"-pid=" + fs::PathToUtf8(other.path() / "abs.pid"), other.path() / "abs.pid"},
        {"-nopid", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> cmdline{"-regtest", "-datadir=" + dir.text()};
        if (!c.pid_arg.empty()) cmdline.push_back(c.pid_arg);
        auto args{MakeNodeArgs(cmdline)};
        fs::create_directories(net_dir);
        // The flag is global and would otherwise keep the previous case's value.
        g_pid_file_created = false;
        UIMessages ui;
        ASSERT_TRUE(CreatePidFile(*args)) << c.pid_arg;
        EXPECT_EQ(g_pid_file_created, !c.expected.empty()) << c.pid_arg;
        if (!c.expected.empty()) {
            EXPECT_EQ(GetPidFile(*args), c.expected);
            EXPECT_EQ(testlib::ReadText(c.expected), std::to_string(getpid()) + "\n");
            // Removed so that the two checks below see stray files alone, such as a default-named
            // file written beside my.pid.
            fs::remove(c.expected);
        }
        EXPECT_TRUE(fs::is_empty(other.path())) << c.pid_arg;
        EXPECT_FALSE(fs::exists(net_dir / "veltrixd.pid")) << c.pid_arg;
    }

    // The parent directory does not exist, so opening the file fails with ENOENT, whose number is
    // the 2 in the message.
    const fs::path missing{dir.path() / "missing" / "x.pid"};
    auto args{MakeNodeArgs({"-regtest", "-datadir=" + dir.text(), "-pid=" + fs::PathToUtf8(missing)})};
    g_pid_file_created = false;
    UIMessages ui;
    EXPECT_FALSE(CreatePidFile(*args));
    EXPECT_FALSE(g_pid_file_created);
    EXPECT_EQ(ui.Error(), "Unable to create the PID file '" + fs::PathToUtf8(missing) + "': " + std::strerror(ENOENT) + " (2)");
    SelectParams(ChainType::MAIN);
}

} // namespace
