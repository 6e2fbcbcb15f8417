/*
 * Checks the name kept for each thread and util::TraceThread, which runs a callable under a given
 * name, logs its start and exit, and reports an exception before passing it on. A name stays with
 * its thread, so tests use short-lived threads or clear the name afterwards. Captured text is
 * compared once the traced calls have ended.
 */
#include <logging.h>
#include <util/thread.h>
#include <util/threadnames.h>

#include <lib/logcapture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace {

TEST(ThreadNameTests, SetAndGet)
{
    struct Case {
        std::string name;
        std::string expected;
    };
    const std::string long_name(200, 'x');
    // A cut inside a two-byte character keeps its first byte.
    const std::string utf8_cut{std::string(126, 'a') + "\xc3\xa9"};
    // Names are cut to 127 bytes: 200 become 127, exactly 127 stay whole, and the 128 of utf8_cut
    // lose one. A zero byte ends the stored name, so five input bytes give "ab".
    const Case kCases[] = {
        {"scheduler", "scheduler"},
        {long_name, long_name.substr(0, 127)},
        {std::string(127, 'y'), std::string(127, 'y')},
        {utf8_cut, utf8_cut.substr(0, 127)},
        {std::string{"ab\0cd", 5}, "ab"},
        {"", ""},
    };
    std::thread{[&] {
        EXPECT_EQ(util::ThreadGetInternalName(), "");
        for (const auto& c : kCases) {
            util::ThreadSetInternalName(c.name);
            EXPECT_EQ(util::ThreadGetInternalName(), c.expected);
        }
        util::ThreadRename("renamed");
        EXPECT_EQ(util::ThreadGetInternalName(), "renamed");
        // Another thread keeps its own (empty) name.
        std::thread{[] { EXPECT_EQ(util::ThreadGetInternalName(), ""); }}.join();
        EXPECT_EQ(util::ThreadGetInternalName(), "renamed");
    }}.join();
}

using testlib::LogCapture;

// Occurrences of needle in text.
int CountLines(const std::string& text, const std::string& needle)
{
    int n{0};
    // Matches do not overlap, as pos jumps past each one. The needle must not be empty, or pos
    // would stand still and the loop would not end.
    for (size_t pos{0}; (pos = text.find(needle, pos)) != std::string::npos; pos += needle.size()) ++n;
    return n;
}

TEST(TraceThreadTests, NamesThreadAndLogsStartAndExit)
{
    std::string seen_name;
    LogCapture capture;
    // Joining first means the thread has finished writing seen_name and the log before either is
    // read.
    std::thread{&util::TraceThread, "tracetest", [&] { seen_name = util::ThreadGetInternalName(); }}.join();
    const std::string log{capture.Take()};
    EXPECT_EQ(seen_name, "tracetest");
    EXPECT_EQ(CountLines(log, "tracetest thread start\n"), 1) << log;
    EXPECT_EQ(CountLines(log, "tracetest thread exit\n"), 1) << log;
    EXPECT_LT(log.find("tracetest thread start"), log.find("tracetest thread exit"));
}

TEST(TraceThreadTests, ReportsAndRethrowsTheSameObject)
{
    LogCapture capture;
    testing::internal::CaptureStderr();
    const std::runtime_error error{"boom"};
    try {
        util::TraceThread("doomed", [&] { throw error; });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
    EXPECT_THROW(util::TraceThread("doomed2", [] { throw 42; }), int);
    EXPECT_THROW(util::TraceThread("doomed3", std::function<void()>{}), std::bad_function_call);
    const std::string report{testing::internal::GetCapturedStderr()};
    const std::string log{capture.Take()};
    // TraceThread ran on the test's own thread here, so its name is cleared for later tests.
    util::ThreadSetInternalName("");

    // The report goes to standard error and to the log.
    EXPECT_THAT(report, testing::ContainsRegex("EXCEPTION: .*runtime_error.*boom.* in doomed"));
    EXPECT_THAT(log, testing::ContainsRegex("doomed thread start.*EXCEPTION: .*runtime_error.*boom.* in doomed"));
    EXPECT_THAT(log, testing::ContainsRegex("UNKNOWN EXCEPTION.* in doomed2"));
    EXPECT_THAT(log, testing::ContainsRegex("EXCEPTION: .*bad_function_call.* in doomed3"));
    EXPECT_EQ(log.find("thread exit"), std::string::npos) << log;
}

TEST(TraceThreadDeathTest, EscapedExceptionEndsTheProcess)
{
    // An exception that leaves a thread's function calls std::terminate, so the report must be
    // written before the rethrow.
    EXPECT_DEATH(std::thread(&util::TraceThread, "doomed", [] { throw std::runtime_error("boom"); }).join(),
                 "EXCEPTION: .*boom.* in doomed");
}

} // namespace
