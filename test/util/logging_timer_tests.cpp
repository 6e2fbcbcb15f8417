/*
 * Drives the scoped log timers from a clock that the tests advance by hand and compares the exact
 * lines they emit. Each test first builds a GlobalLogCapture, which points the process-wide logger
 * at a list, then runs timers in inner blocks whose closing brace brings out the completion line.
 * Expected durations come only from the amounts added to the fake clock, so no real waiting is
 * involved. Clock and logger are shared state, so these tests can't run side by side in one
 * process.
 */
#include <logging/timer.h>

#include <logging.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using testing::ElementsAre;

namespace {

using namespace std::chrono_literals;

// A steady clock that moves only when the test says so.
struct FakeSteadyClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<FakeSteadyClock>;
    static constexpr bool is_steady{true};

    // Carries over from one test to the next, so expectations may rest on differences between
    // readings but not on absolute values.
    static inline time_point t{};
    static time_point now() { return t; }
};
static_assert(FakeSteadyClock::is_steady, "the timers take a steady clock");

// The process-wide logger, where timers write, routed into a list.
class GlobalLogCapture
{
public:
    GlobalLogCapture() : m_logger{LogInstance()}, m_saved_timestamps{m_logger.m_log_timestamps}
    {
        m_logger.Disconnect();
        m_logger.DisableCategory(VeltrixLog::ALL);
        m_logger.m_log_timestamps = false;
        m_logger.PushBackCallback([this](const std::string& s) { lines.push_back(s); });
        m_logger.StartLogging();
    }
    ~GlobalLogCapture()
    {
        // The callback captured this, so the logger has to drop it before lines is destroyed; a
        // destructor body runs ahead of member destruction.
        m_logger.Disconnect();
        m_logger.DisableCategory(VeltrixLog::ALL);
        m_logger.m_log_timestamps = m_saved_timestamps;
    }
    VeltrixLog::Logger& logger() { return m_logger; }
    std::vector<std::string> lines;

private:
    // Must stay declared before m_saved_timestamps, whose initialiser reads through this
    // reference; members are initialised in declaration order.
    VeltrixLog::Logger& m_logger;
    const bool m_saved_timestamps;
};

using MillisTimer = VeltrixLog::Timer<std::chrono::milliseconds, FakeSteadyClock>;
using SecondsTimer = VeltrixLog::Timer<std::chrono::seconds, FakeSteadyClock>;

TEST(LogTimerTests, MillisecondsWithAndWithoutTitle)
{
    GlobalLogCapture capture;
    {
        MillisTimer timer{"P", "T"};
        // 1234567 ns is 1.234567 ms, shown as 1.23ms. The next 1 ms gives 2.23ms at completion,
        // which shows that Log does not restart the measurement.
        FakeSteadyClock::t += 1234567ns;
        timer.Log("step");
        FakeSteadyClock::t += 1ms;
    }
    {
        // Turning the title off affects the completion line only. The unit is fixed by the timer
        // type, so 42 s appears as 42000.00ms.
        MillisTimer timer{"P", "T", VeltrixLog::ALL, /*title_on_completion=*/false};
        FakeSteadyClock::t += 42s;
    }
    EXPECT_THAT(capture.lines, ElementsAre("P: T started\n", "P: step (1.23ms)\n", "P: T completed (2.23ms)\n",
                                           "P: T started\n", "P: completed (42000.00ms)\n"));
}

TEST(LogTimerTests, SecondsAndCategories)
{
    GlobalLogCapture capture;
    {
        SecondsTimer timer{"DumpAnchors", "Flush 2 outbound block-relay-only peer addresses to anchors.dat"};
        FakeSteadyClock::t += 1500ms;
    }
    {
        // Switched off: neither line.
        SecondsTimer timer{"Flush", "coins", VeltrixLog::COINDB};
        FakeSteadyClock::t += 1s;
    }
    // With the category on, both lines gain its [coindb] prefix, and 250 ms reads as 0.25s.
    capture.logger().EnableCategory(VeltrixLog::COINDB);
    {
        SecondsTimer timer{"Flush", "coins", VeltrixLog::COINDB};
        FakeSteadyClock::t += 250ms;
    }
    EXPECT_THAT(capture.lines,
                ElementsAre("DumpAnchors: Flush 2 outbound block-relay-only peer addresses to anchors.dat started\n",
                            "DumpAnchors: Flush 2 outbound block-relay-only peer addresses to anchors.dat "
                            "completed (1.50s)\n",
                            "[coindb] Flush: coins started\n", "[coindb] Flush: coins completed (0.25s)\n"));
}

} // namespace
