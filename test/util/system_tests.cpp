/*
 * Tests process-level helpers against the running Linux system: percent decoding, signal and umask
 * setup, processor and memory counts, uptime and shell commands. Where a value varies by machine,
 * the expected one is taken from the system itself, such as the affinity mask or /proc/meminfo.
 * The umask, the SIGPIPE action and the mock clocks belong to the whole process, so the tests that
 * change them put them back before their checks.
 */
#include <common/system.h>
#include <common/url.h>
#include <logging.h>
#include <util/time.h>

#include <lib/logcapture.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::string_literals;

TEST(SystemTests, PercentDecode)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // A percent sign without two hex digits after it is kept, and decoding goes on at the next
    // character: in "%%41" the first % stays and %41 becomes A.
    const Case kCases[]{
        {"", ""},
        {"a%20b", "a b"},
        {"%41%4a%4A", "AJJ"},
        {"%zz%41", "%zzA"},
        {"%%41", "%A"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%+1", "%+1"},
        {"%4g", "%4g"},
        {"%00x", "\0x"s},
        {"%ff%C3%A9", "\xff\xc3\xa9"},
        {"wallet%2Fname%", "wallet/name%"},
    };
    for (const auto& c : kCases) EXPECT_EQ(PercentDecode(c.in), c.out) << c.in;
}

TEST(SystemTests, SetupEnvironment)
{
    struct sigaction old_action{};
    sigaction(SIGPIPE, nullptr, &old_action);
    // The umask can only be read by setting it. The 022 put in here differs from the 077 expected
    // below, so a SetupEnvironment that left it alone would fail.
    const mode_t old_mask{umask(022)};

    SetupEnvironment();
    // This call and the sigaction below each read what SetupEnvironment left and restore the
    // earlier value in one step.
    const mode_t mask{umask(old_mask)};
    struct sigaction action{};
    sigaction(SIGPIPE, &old_action, &action);

    EXPECT_EQ(mask, 077);
    EXPECT_EQ(action.sa_handler, SIG_IGN);
    EXPECT_TRUE(SetupNetworking());
}

TEST(SystemTests, GetNumCoresFollowsAffinity)
{
    // The count is of the processors this thread may run on, not of the
    // machine's; pin a thread to one processor and ask there.
    int pinned{-1};
    std::thread t{[&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        // A failed ASSERT only leaves the lambda; pinned then stays -1 and the check after the
        // join fails as well.
        ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
        int first{0};
        while (!CPU_ISSET(first, &set)) ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        // Pid 0 means the calling thread, so the pinning ends with it and the test's own thread
        // keeps its mask.
        ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
        pinned = GetNumCores();
    }};
    t.join();
    EXPECT_EQ(pinned, 1);
    EXPECT_GE(GetNumCores(), 1);
}

TEST(SystemTests, GetTotalRAMMatchesMeminfo)
{
    std::ifstream meminfo{"/proc/meminfo"};
    std::string key;
    uint64_t kib{0};
    while (meminfo >> key) {
        if (key == "MemTotal:") {
            meminfo >> kib;
            break;
        }
        // Skips the value and unit, so the next extraction starts at a key again.
        meminfo.ignore(1 << 20, '\n');
    }
    ASSERT_GT(kib, 0U);
    const auto total{GetTotalRAM()};
    ASSERT_TRUE(total.has_value());
    EXPECT_EQ(*total / 1024, kib);
}

TEST(SystemTests, GetUptimeIgnoresMockTime)
{
    const auto first{GetUptime()};
    // A steady mock time far beyond the real clock would show in the uptime
    // if it were read.
    const auto real_now{std::chrono::steady_clock::now().time_since_epoch()};
    MockableSteadyClock::SetMockTime(std::chrono::duration_cast<std::chrono::milliseconds>(real_now) + 1000000h);
    SetMockTime(1700000000);
    const auto second{GetUptime()};
    MockableSteadyClock::ClearMockTime();
    SetMockTime(0);
    EXPECT_GE(first.count(), 0);
    EXPECT_GE(second, first);
    EXPECT_LT(second, std::chrono::steady_clock::now().time_since_epoch());
}

using testlib::LogCapture;

TEST(SystemTests, RunCommand)
{
    const auto dir{std::filesystem::temp_directory_path() / ("veltrix_runcommand_" + std::to_string(getpid()))};
    std::filesystem::create_directories(dir);
    const auto ran{dir / "ran"};
    const std::string touch{"touch '" + ran.string() + "'"};

    struct Case {
        std::string command;
        std::string log; // the expected warning, empty for none
        // Whether the marker file must exist afterwards; also false for commands that run but
        // never touch it, such as "exit 256".
        bool runs;
    };
    // SIGKILL is 9, so a killed shell is reported as 128 + 9 = 137; 127 is the shell's status for
    // a command it cannot find. The last two must be refused as a whole, so even the touch before
    // the bad byte leaves no marker.
    const Case kCases[]{
        {"", "", false},
        {touch, "", true},
        {touch + "; exit 3", "runCommand error: system(" + touch + "; exit 3) returned 3", true},
        {touch + "; kill -KILL $$", "runCommand error: system(" + touch + "; kill -KILL $$) returned 137", true},
        {"exit 256", "", false}, // the shell keeps 8 bits: 0
        {"/nonexistent/veltrix-no-such-program", "runCommand error: system(/nonexistent/veltrix-no-such-program) returned 127", false},
        {touch + " \xff", "runCommand error: command is not valid UTF-8, not run: touch", false},
        {touch + "\0; true"s, "runCommand error: command holds a zero byte, not run: touch", false},
    };
    LogCapture capture;
    for (const auto& c : kCases) {
        // Removes the previous case's marker, so its presence tells about this command alone.
        std::filesystem::remove(ran);
        runCommand(c.command);
        const std::string log{capture.Take()};
        if (c.log.empty()) {
            EXPECT_EQ(log, "") << c.command;
        } else {
            EXPECT_NE(log.find(c.log), std::string::npos) << c.command << "\nlogged: " << log;
            EXPECT_EQ(log.find('\xff'), std::string::npos) << "raw bytes in the log";
        }
        EXPECT_EQ(std::filesystem::exists(ran), c.runs) << c.command;
    }
    std::filesystem::remove_all(dir);
}
