/*
 * Checks the byte budget per source location that stops a flood of lines from reaching the log
 * file, and the reset that gives the budget back. Lines go either through a logger, whose file and
 * callback can be compared, or straight into the limiter's Consume. FakeScheduler keeps the reset
 * task, so a test ends the time window by calling it. The reset reports to the process-wide
 * logger, so GlobalLogCapture has to exist before the task runs for the report to be seen.
 */
#include <logging.h>

#include <util/fs.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using VeltrixLog::Level;
using VeltrixLog::LogRateLimiter;
using Status = VeltrixLog::LogRateLimiter::Status;
using testing::ElementsAre;

// Locations whose file names and lines are fixed below with #line.
SourceLocation LocA();
// Has the file and line of LocA and differs only in the function name, which shows that the name
// is not part of the key.
SourceLocation LocAOtherFunction();
// Has the line number of LocA in another file, which shows that the line alone is not the key
// either.
SourceLocation LocB();

namespace {

using namespace std::chrono_literals;

std::string ReadFile(const fs::path& p)
{
    std::ifstream f{p, std::ios::binary};
    return {std::istreambuf_iterator<char>{f}, {}};
}

// Records what the limiter asks its scheduler for, so a test runs the reset.
struct FakeScheduler {
    // Empty until a limiter is created with Function(). It holds one task, so a second limiter on
    // the same object would replace the first one's.
    std::function<void()> task;
    std::chrono::milliseconds period{0};

    LogRateLimiter::SchedulerFunction Function()
    {
        // The closure keeps a pointer to this object, which must therefore stay in place until the
        // limiter has been created.
        return [this](std::function<void()> f, std::chrono::milliseconds p) {
            task = std::move(f);
            period = p;
        };
    }
};

// The process-wide logger, where Reset() reports, routed into a list.
class GlobalLogCapture
{
public:
    GlobalLogCapture() : m_logger{LogInstance()}, m_saved_timestamps{m_logger.m_log_timestamps}
    {
        // Earlier outputs are dropped before the callback is added, so lines receives only what
        // this object routes there. Time stamps are off so that whole lines can be compared.
        m_logger.Disconnect();
        m_logger.m_log_timestamps = false;
        m_logger.PushBackCallback([this](const std::string& s) { lines.push_back(s); });
        m_logger.StartLogging();
    }
    ~GlobalLogCapture()
    {
        // The callback points at this object, so it must be gone before lines is destroyed. The
        // limiter is released too, or later tests would be charged against it.
        m_logger.Disconnect();
        m_logger.SetRateLimiting(nullptr);
        m_logger.m_log_timestamps = m_saved_timestamps;
    }
    std::vector<std::string> lines;

private:
    // Must stay declared before the saved switch, whose initializer reads through this reference.
    VeltrixLog::Logger& m_logger;
    const bool m_saved_timestamps;
};

class RateLimitTest : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string tmpl{fs::PathToUtf8(fs::temp_directory_path() / "ratelimit_XXXXXX")};
        // mkdtemp writes the chosen name over the six X characters in place, so the path is read
        // back from the same string.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = fs::PathFromUtf8(tmpl);
        logger.m_log_timestamps = false;
        logger.m_print_to_file = true;
        logger.m_file_path = dir / "debug.log";
        logger.PushBackCallback([this](const std::string& s) { lines.push_back(s); });
        ASSERT_TRUE(logger.StartLogging());
    }
    void TearDown() override
    {
        logger.Disconnect();
        fs::remove_all(dir);
    }
    void Log(const SourceLocation& loc, std::string_view msg, bool should_ratelimit = true)
    {
        // Category ALL at level info gives no prefix, so a line costs the length of its message
        // plus one for the newline. The location is copied, which leaves the caller's untouched.
        logger.LogPrintStr(msg, SourceLocation{loc}, VeltrixLog::ALL, Level::Info, should_ratelimit);
    }
    // Cuts off the five line feeds that StartLogging writes first. A file shorter than that makes
    // substr throw std::out_of_range.
    std::string File() const { return ReadFile(logger.m_file_path).substr(5); }

    fs::path dir;
    VeltrixLog::Logger logger;
    std::vector<std::string> lines;
};

// 59 letters and the newline: 60 bytes, as the limiter counts a line.
const std::string LINE60(59, 'x');

TEST_F(RateLimitTest, HundredByteBudget)
{
    FakeScheduler scheduler;
    auto limiter{LogRateLimiter::Create(scheduler.Function(), 100, 3600s)};
    EXPECT_EQ(scheduler.period, 3600000ms);
    logger.SetRateLimiting(limiter);

    Log(LocA(), LINE60); // 40 bytes left
    EXPECT_EQ(File(), LINE60 + "\n");
    EXPECT_FALSE(limiter->SuppressionsActive());

    // The second line does not fit: the notice, then that line, both marked.
    Log(LocA(), LINE60);
    const std::string notice{
        "[*] [warning] Excessive logging detected from a.cpp:100 (LocA): >100 bytes logged during the last time "
        "window of 3600s. Suppressing logging to disk from this source location until time window resets. Console "
        "logging unaffected. Last log entry.\n"};
    EXPECT_EQ(File(), LINE60 + "\n" + notice + "[*] " + LINE60 + "\n");
    EXPECT_TRUE(limiter->SuppressionsActive());

    // Further lines reach the callbacks only.
    Log(LocA(), "third" + LINE60.substr(5));
    // As many letters are cut as the word adds, so this line counts 60 bytes like the others, and
    // the dropped total comes to 3 times 60.
    Log(LocA(), "fourth" + LINE60.substr(6));
    const std::string file_after_suppression{File()};
    EXPECT_EQ(file_after_suppression, LINE60 + "\n" + notice + "[*] " + LINE60 + "\n");
    // The first line, the notice, the second line and the two that were kept from the file.
    EXPECT_EQ(lines.size(), 5U);
    EXPECT_EQ(lines.back(), "[*] fourth" + LINE60.substr(6) + "\n");

    // The window ends: 60 bytes of the second line, 60 of each later one.
    // The flag is cleared before the report, which carries no marker.
    {
        GlobalLogCapture global;
        // With the limiter attached, the process-wide logger would mark the report if suppression
        // were still active, so the missing marker proves the order.
        LogInstance().SetRateLimiting(limiter);
        scheduler.task();
        ASSERT_EQ(global.lines.size(), 1U);
        EXPECT_EQ(global.lines[0],
                  "[warning] Restarting logging from a.cpp:100 (LocA): 180 bytes were dropped during the last 3600s.\n");
    }
    EXPECT_FALSE(limiter->SuppressionsActive());
    Log(LocA(), "back");
    EXPECT_EQ(File(), file_after_suppression + "back\n");
    EXPECT_EQ(lines.back(), "back\n");

    // A second reset has nothing to report.
    GlobalLogCapture global;
    // The line logged since the last reset used up part of the budget, but nothing was dropped,
    // and only dropped bytes are reported.
    scheduler.task();
    EXPECT_TRUE(global.lines.empty());
}

TEST_F(RateLimitTest, SuppressedLinesStillReachTheConsole)
{
    // The fixture's logger is already running, so it is stopped and started again with the console
    // on. That adds a second block of line feeds to the file, so the checks look only at the ends.
    logger.Disconnect();
    logger.m_print_to_console = true;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(logger.StartLogging());
    logger.SetRateLimiting(std::make_shared<LogRateLimiter>(10, 60s));
    Log(LocB(), "0123456789"); // 11 bytes: over the budget at once
    Log(LocB(), "dropped");
    const std::string console{testing::internal::GetCapturedStdout()};
    EXPECT_THAT(console, testing::EndsWith("[*] 0123456789\n[*] dropped\n"));
    EXPECT_THAT(File(), testing::EndsWith("[*] 0123456789\n"));
}

TEST(RateLimiterTests, ExactFitAndKeys)
{
    LogRateLimiter limiter{120, 60s};
    // One budget per file and line: LocA and LocAOtherFunction share it, LocB
    // (same line, other file) has its own.
    EXPECT_EQ(limiter.Consume(LocA(), LINE60 + "\n"), Status::UNSUPPRESSED);
    EXPECT_EQ(limiter.Consume(LocAOtherFunction(), LINE60 + "\n"), Status::UNSUPPRESSED); // exactly 0 left
    EXPECT_EQ(limiter.Consume(LocA(), ""), Status::UNSUPPRESSED);
    EXPECT_EQ(limiter.Consume(LocB(), LINE60 + "\n"), Status::UNSUPPRESSED);
    EXPECT_FALSE(limiter.SuppressionsActive());
    // LocA and LocAOtherFunction have used 120 bytes together, so a single byte more trips the
    // budget.
    EXPECT_EQ(limiter.Consume(LocAOtherFunction(), "x"), Status::NEWLY_SUPPRESSED);
    EXPECT_TRUE(limiter.SuppressionsActive());
    // While suppressed, even an empty line is refused, though the same call passed above with a
    // budget of exactly 0. It adds nothing to the dropped count, so the report below says 1 byte.
    EXPECT_EQ(limiter.Consume(LocA(), ""), Status::STILL_SUPPRESSED);
    EXPECT_EQ(limiter.Consume(LocB(), LINE60 + "\n"), Status::UNSUPPRESSED);
    EXPECT_EQ(limiter.Consume(LocB(), "x"), Status::NEWLY_SUPPRESSED);

    GlobalLogCapture global;
    limiter.Reset();
    // One report per location, whichever of its functions it names.
    ASSERT_EQ(global.lines.size(), 2U);
    const auto reported = [&](const std::string& text) {
        return std::count(global.lines.begin(), global.lines.end(), text);
    };
    // Two functions share the entry and either name may be the one kept, so the counts of both
    // spellings must add up to one.
    EXPECT_EQ(reported("[warning] Restarting logging from a.cpp:100 (LocAOtherFunction): 1 bytes were dropped "
                       "during the last 60s.\n") +
                  reported("[warning] Restarting logging from a.cpp:100 (LocA): 1 bytes were dropped during the "
                           "last 60s.\n"),
              1);
    EXPECT_EQ(reported("[warning] Restarting logging from b.cpp:100 (LocB): 1 bytes were dropped during the last "
                       "60s.\n"),
              1);
    EXPECT_EQ(limiter.Consume(LocA(), LINE60 + "\n"), Status::UNSUPPRESSED);
}

TEST(RateLimiterTests, StatsConsume)
{
    LogRateLimiter::Stats stats{10};
    EXPECT_TRUE(stats.Consume(10));
    EXPECT_EQ(stats.m_available_bytes, 0U);
    EXPECT_TRUE(stats.Consume(0));
    EXPECT_FALSE(stats.Consume(3));
    EXPECT_FALSE(stats.Consume(4));
    // Refused amounts add up, 3 + 4, and take nothing from the available bytes.
    EXPECT_EQ(stats.m_dropped_bytes, 7U);
    EXPECT_EQ(stats.m_available_bytes, 0U);
}

TEST_F(RateLimitTest, UnchargedLinesCarryTheMarker)
{
    logger.SetRateLimiting(std::make_shared<LogRateLimiter>(5, 60s));
    for (int i{0}; i < 3; ++i) Log(LocA(), "not charged, much longer than five bytes", /*should_ratelimit=*/false);
    EXPECT_THAT(lines, testing::Each(testing::Not(testing::StartsWith("[*]"))));
    // One location over its budget is enough to mark the lines of all others. The uncharged line
    // from LocA below carries the marker but still reaches the file.
    Log(LocB(), "charged and over"); // notice and line
    Log(LocA(), "uncharged", /*should_ratelimit=*/false);
    ASSERT_EQ(lines.size(), 6U);
    EXPECT_EQ(lines[5], "[*] uncharged\n");
    EXPECT_THAT(File(), testing::EndsWith("[*] charged and over\n[*] uncharged\n"));
}

TEST(RateLimiterTests, BufferedLinesAreNotChargedAndAReplacedLimiterRestsInPeace)
{
    // Create calls the scheduler itself, so an empty function throws here and not when the window
    // ends.
    EXPECT_THROW(LogRateLimiter::Create(LogRateLimiter::SchedulerFunction{}, 1, 1s), std::bad_function_call);

    FakeScheduler scheduler;
    VeltrixLog::Logger logger;
    logger.m_log_timestamps = false;
    std::vector<std::string> lines;
    logger.PushBackCallback([&](const std::string& s) { lines.push_back(s); });
    logger.SetRateLimiting(LogRateLimiter::Create(scheduler.Function(), 1, 1s));
    // Six bytes with the newline against a budget of one, yet the line comes out without a notice.
    // Lines held in the buffer are not charged, while "late" below trips the budget at once.
    logger.LogPrintStr("early", LocA(), VeltrixLog::ALL, Level::Info, true);
    ASSERT_TRUE(logger.StartLogging());
    EXPECT_THAT(lines, ElementsAre("early\n"));
    logger.LogPrintStr("late", LocA(), VeltrixLog::ALL, Level::Info, true);
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[2], "[*] late\n");

    // With its last owner gone the limiter's task finds nothing to reset.
    logger.SetRateLimiting(nullptr);
    GlobalLogCapture global;
    scheduler.task();
    EXPECT_TRUE(global.lines.empty());
}

} // namespace

// Fixed locations for the tests above; nothing may follow them.
#line 100 "a.cpp"
SourceLocation LocA() { return SourceLocation{__func__}; } SourceLocation LocAOtherFunction() { return SourceLocation{__func__}; }
#line 100 "b.cpp"
SourceLocation LocB() { return SourceLocation{__func__}; }
