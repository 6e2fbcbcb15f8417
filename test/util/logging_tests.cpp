/*
 * Checks the logger from its category table through line layout, outputs, early buffer and file
 * shrinking to the logging macros. Most tests give a logger of their own some lines and compare
 * what arrives at a callback, the console or the file. Until StartLogging succeeds the lines are
 * buffered, so whether a test logs before or after that call decides which path it exercises. The
 * macros write to the process-wide logger, so their tests go through GlobalLogCapture, which
 * resets it afterwards.
 */
#include <logging.h>

#include <util/fs.h>
#include <util/threadnames.h>
#include <util/time.h>

#include <lib/tempdir.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using VeltrixLog::Level;
using VeltrixLog::LogFlags;
using testing::ElementsAre;
using testing::HasSubstr;

// Locations whose file names are fixed below with #line.
SourceLocation LocInSrcTree();
// The counterpart whose file name has no leading "./", so there is nothing to strip.
SourceLocation LocWithoutDotSlash();

namespace {

// An unopenable file gives an empty string. Binary mode matters because the shrinking tests
// compare contents byte for byte.
std::string ReadFile(const fs::path& p)
{
    std::ifstream f{p, std::ios::binary};
    return {std::istreambuf_iterator<char>{f}, {}};
}

using testlib::TempDir;

// Sets the calling thread's name for one scope.
class ThreadNameScope
{
public:
    // The old name is read in the initializer, before the body replaces it. Only the calling
    // thread is affected, so the object must be destroyed on the thread that created it.
    explicit ThreadNameScope(const std::string& name) : m_old{util::ThreadGetInternalName()}
    {
        util::ThreadSetInternalName(name);
    }
    ~ThreadNameScope() { util::ThreadSetInternalName(m_old); }

private:
    std::string m_old;
};

// Zero means no mock time, so leaving the scope returns to the real clock and not to an earlier
// mock value. Scopes therefore must not be nested.
class MockTimeScope
{
public:
    explicit MockTimeScope(int64_t t) { SetMockTime(t); }
    ~MockTimeScope() { SetMockTime(0); }
};

// A logger of its own with time stamps off and a callback collecting lines.
struct TestLogger {
    // The callback keeps a pointer to the surrounding object, so a TestLogger must not be copied
    // or moved.
    VeltrixLog::Logger logger;
    std::vector<std::string> lines;

    // StartLogging is left to the test, so a new object is still buffering and lines stays empty
    // until then.
    TestLogger()
    {
        logger.m_log_timestamps = false;
        logger.PushBackCallback([this](const std::string& s) { lines.push_back(s); });
    }
    void Log(std::string_view msg, Level level = Level::Info, LogFlags category = VeltrixLog::ALL,
             SourceLocation loc = SourceLocation{})
    {
        // Uncharged, so no rate limit can interfere. With the default category and level the
        // message gets no prefix.
        logger.LogPrintStr(msg, std::move(loc), category, level, /*should_ratelimit=*/false);
    }
};

// Routes the process-wide logger into a list for one test, and puts it back
// (buffering, no outputs, no categories) afterwards.
class GlobalLogCapture
{
public:
    // The saved switch is read before the body turns time stamps off. Categories are cleared so
    // that a test sees only the debug lines it has enabled itself.
    GlobalLogCapture() : m_logger{LogInstance()}, m_saved_timestamps{m_logger.m_log_timestamps}
    {
        m_logger.Disconnect();
        m_logger.DisableCategory(VeltrixLog::ALL);
        m_logger.m_log_timestamps = false;
        m_logger.PushBackCallback([this](const std::string& s) { lines.push_back(s); });
        m_logger.StartLogging();
    }
    // The callback points at this object and has to go before lines does. Levels set for single
    // categories are not reset here, so a test that sets one has to put it back itself.
    ~GlobalLogCapture()
    {
        m_logger.Disconnect();
        m_logger.SetRateLimiting(nullptr);
        m_logger.DisableCategory(VeltrixLog::ALL);
        m_logger.SetLogLevel("debug");
        m_logger.m_log_timestamps = m_saved_timestamps;
        m_logger.m_log_sourcelocations = false;
        m_logger.m_always_print_category_level = false;
    }
    VeltrixLog::Logger& logger() { return m_logger; }

    std::vector<std::string> lines;

private:
    VeltrixLog::Logger& m_logger;
    const bool m_saved_timestamps;
};

// ---- Categories and levels ----

TEST(LoggingCategoryTests, TableInNameOrderWithoutBit24)
{
    std::vector<std::string> names;
    uint64_t all_bits{0};
    for (const auto& [name, flag] : LOG_CATEGORIES_BY_NAME) {
        names.push_back(name);
        // One bit per name, so masks can be combined and taken apart without one category touching
        // another.
        EXPECT_EQ(std::popcount(uint64_t{flag}), 1) << name;
        all_bits |= flag;
        // Checked before at(), which would throw for a missing key. Together the two checks show
        // that the two tables are inverse to each other.
        ASSERT_TRUE(LOG_CATEGORIES_BY_FLAG.contains(flag)) << name;
        EXPECT_EQ(LOG_CATEGORIES_BY_FLAG.at(flag), name);
    }
    EXPECT_THAT(names, ElementsAre("addrman", "bench", "blockstorage", "cmpctblock", "coindb", "estimatefee", "http",
                                   "i2p", "ipc", "kernel", "leveldb", "libevent", "mempool", "mempoolrej", "net",
                                   "privatebroadcast", "proxy", "prune", "qt", "rand", "reindex", "rpc", "scan",
                                   "selectcoins", "tor", "txpackages", "txreconciliation", "validation", "walletdb",
                                   "zmq"));
    // Thirty entries by name and thirty by flag mean that no two names share a bit. The mask below
    // agrees: bits 0 to 30 are 31 bits, less bit 24.
    EXPECT_EQ(LOG_CATEGORIES_BY_FLAG.size(), 30U);
    // Bits 0-23 and 25-30, nothing else.
    EXPECT_EQ(all_bits, ((uint64_t{1} << 31) - 1) & ~(uint64_t{1} << 24));
    // Two flags above the gap are pinned by number, so that closing the gap would fail here.
    EXPECT_EQ(uint64_t{VeltrixLog::BLOCKSTORAGE}, uint64_t{1} << 25);
    EXPECT_EQ(uint64_t{VeltrixLog::LogFlags::PRIVATEBROADCAST}, uint64_t{1} << 30);
}

TEST(LoggingCategoryTests, NamesToFlags)
{
    struct Case {
        std::string_view name;
        std::optional<LogFlags> flag;
    };
    const Case cases[]{
        {"", VeltrixLog::ALL},    {"1", VeltrixLog::ALL},    {"all", VeltrixLog::ALL},
        {"net", VeltrixLog::NET}, {"zmq", VeltrixLog::ZMQ},  {"ALL", std::nullopt},
        {"none", std::nullopt},   {"0", std::nullopt},       {"Net", std::nullopt},
        {"net ", std::nullopt},   {"netx", std::nullopt},
    };
    for (const auto& c : cases) {
        // Starts from a value that no row expects, so a refused name that still wrote to the flag
        // would be noticed. An empty name, "1" and "all" all stand for every category, and
        // matching is exact in case and spacing.
        LogFlags flag{VeltrixLog::RAND};
        EXPECT_EQ(GetLogCategory(flag, c.name), c.flag.has_value()) << c.name;
        EXPECT_EQ(flag, c.flag.value_or(VeltrixLog::RAND)) << c.name;
    }
}

TEST(LoggingCategoryTests, LevelNames)
{
    // All five names can be parsed, although only trace, debug and info are accepted as thresholds
    // by SetLogLevel.
    const std::pair<std::string_view, Level> known[]{
        {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
        {"warning", Level::Warning}, {"error", Level::Error}};
    for (const auto& [name, level] : known) {
        EXPECT_EQ(GetLogLevel(name), level) << name;
        EXPECT_EQ(LogLevelToStr(level), name);
    }
    for (const std::string_view bad : {"Info", "all", "", "warn", "debug "}) {
        EXPECT_EQ(GetLogLevel(bad), std::nullopt) << bad;
    }
}

TEST(LoggingCategoryTests, EnableAndDisable)
{
    VeltrixLog::Logger logger;
    // Shrinking is the default only while the mask is empty. It goes off below both for all
    // categories and for a single one.
    EXPECT_TRUE(logger.DefaultShrinkDebugFile());
    EXPECT_FALSE(logger.EnableCategory("nett"));
    EXPECT_FALSE(logger.DisableCategory("nett"));
    EXPECT_EQ(logger.GetCategoryMask(), 0U);

    EXPECT_TRUE(logger.EnableCategory("all"));
    // "all" sets all 64 bits and not only the thirty that have names, which is why bit 63 passes
    // below.
    EXPECT_EQ(logger.GetCategoryMask(), ~uint64_t{0});
    EXPECT_FALSE(logger.DefaultShrinkDebugFile());
    EXPECT_TRUE(logger.WillLogCategory(static_cast<LogFlags>(uint64_t{1} << 63)));

    EXPECT_TRUE(logger.DisableCategory("net"));
    EXPECT_EQ(logger.GetCategoryMask(), ~uint64_t{VeltrixLog::NET});
    EXPECT_FALSE(logger.WillLogCategory(VeltrixLog::NET));
    EXPECT_TRUE(logger.WillLogCategory(VeltrixLog::TOR));

    logger.DisableCategory(VeltrixLog::ALL);
    logger.EnableCategory(VeltrixLog::MEMPOOL);
    EXPECT_EQ(logger.GetCategoryMask(), uint64_t{VeltrixLog::MEMPOOL});
    EXPECT_FALSE(logger.DefaultShrinkDebugFile());
}

TEST(LoggingCategoryTests, LevelsPerCategory)
{
    VeltrixLog::Logger logger;
    // Info and above pass with every category off.
    for (const Level l : {Level::Info, Level::Warning, Level::Error}) {
        // A disabled category silences only its debug and trace lines.
        EXPECT_TRUE(logger.WillLogCategoryLevel(VeltrixLog::NET, l));
    }
    EXPECT_FALSE(logger.WillLogCategoryLevel(VeltrixLog::NET, Level::Debug));

    logger.EnableCategory(VeltrixLog::NET);
    logger.EnableCategory(VeltrixLog::TOR);
    EXPECT_TRUE(logger.WillLogCategoryLevel(VeltrixLog::NET, Level::Debug));
    EXPECT_FALSE(logger.WillLogCategoryLevel(VeltrixLog::NET, Level::Trace));

    // A level of its own takes the place of the global one for this category. TOR has none and
    // stays at the global debug level.
    EXPECT_TRUE(logger.SetCategoryLogLevel("net", "trace"));
    EXPECT_TRUE(logger.WillLogCategoryLevel(VeltrixLog::NET, Level::Trace));
    EXPECT_FALSE(logger.WillLogCategoryLevel(VeltrixLog::TOR, Level::Trace));

    EXPECT_TRUE(logger.SetCategoryLogLevel("net", "info"));
    EXPECT_FALSE(logger.WillLogCategoryLevel(VeltrixLog::NET, Level::Debug));
    EXPECT_TRUE(logger.WillLogCategoryLevel(VeltrixLog::NET, Level::Info));
    EXPECT_TRUE(logger.WillLogCategoryLevel(VeltrixLog::TOR, Level::Debug));

    // Refused: the levels stay as they are.
    EXPECT_FALSE(logger.SetCategoryLogLevel("nett", "trace"));
    EXPECT_FALSE(logger.SetCategoryLogLevel("tor", "error"));
    EXPECT_FALSE(logger.SetCategoryLogLevel("tor", "Trace"));
    // Thresholds above info are refused, so no setting can hide warnings and errors.
    for (const std::string_view bad : {"warning", "error", "Debug"}) EXPECT_FALSE(logger.SetLogLevel(bad)) << bad;
    EXPECT_EQ(logger.LogLevel(), Level::Debug);
    EXPECT_TRUE(logger.WillLogCategoryLevel(VeltrixLog::TOR, Level::Debug));
    EXPECT_FALSE(logger.WillLogCategoryLevel(VeltrixLog::TOR, Level::Trace));

    // The global level governs categories without an entry of their own.
    EXPECT_TRUE(logger.SetLogLevel("trace"));
    EXPECT_TRUE(logger.WillLogCategoryLevel(VeltrixLog::TOR, Level::Trace));
    // The category still has its own level of info, so the more verbose global level does not
    // reach it.
    EXPECT_FALSE(logger.WillLogCategoryLevel(VeltrixLog::NET, Level::Debug));

    // "all" is a key of its own: it does not reach single categories.
    EXPECT_TRUE(logger.SetLogLevel("info"));
    EXPECT_TRUE(logger.SetCategoryLogLevel("all", "trace"));
    EXPECT_FALSE(logger.WillLogCategoryLevel(VeltrixLog::TOR, Level::Trace));
    EXPECT_TRUE(logger.WillLogCategoryLevel(VeltrixLog::ALL, Level::Trace));
}

TEST(LoggingCategoryTests, ListsAndStrings)
{
    VeltrixLog::Logger logger;
    auto list{logger.LogCategoriesList()};
    ASSERT_EQ(list.size(), 30U);
    EXPECT_EQ(list.front().category, "addrman");
    EXPECT_EQ(list.back().category, "zmq");
    for (const auto& c : list) EXPECT_FALSE(c.active) << c.category;

    logger.EnableCategory("net");
    list = logger.LogCategoriesList();
    for (const auto& c : list) EXPECT_EQ(c.active, c.category == "net") << c.category;

    const std::string all{logger.LogCategoriesString()};
    EXPECT_TRUE(all.starts_with("addrman, bench, blockstorage, ")) << all;
    EXPECT_TRUE(all.ends_with(", validation, walletdb, zmq")) << all;
    // Thirty names have 29 separators between them, so none is doubled or left at the end.
    EXPECT_EQ(std::count(all.begin(), all.end(), ','), 29);
    EXPECT_EQ(logger.LogLevelsString(), "info, debug, trace");
}

// ---- Line composition ----

TEST(LoggingLineTests, Prefix)
{
    struct Case {
        LogFlags category;
        Level level;
        bool always;
        std::string_view prefix;
    };
    // NONE and ALL both count as no category, and the level is left out when it is the usual one:
    // info without a category, debug with one. With the switch on, both parts are printed and a
    // missing category is written as all.
    constexpr Case cases[]{
        {VeltrixLog::NONE, Level::Info, false, ""},
        {VeltrixLog::ALL, Level::Info, false, ""},
        {VeltrixLog::NONE, Level::Trace, false, "[trace] "},
        {VeltrixLog::ALL, Level::Debug, false, "[debug] "},
        {VeltrixLog::NONE, Level::Warning, false, "[warning] "},
        {VeltrixLog::ALL, Level::Error, false, "[error] "},
        {VeltrixLog::NONE, Level::Info, true, "[all:info] "},
        {VeltrixLog::ALL, Level::Debug, true, "[all:debug] "},
        {VeltrixLog::NET, Level::Debug, false, "[net] "},
        {VeltrixLog::NET, Level::Trace, false, "[net:trace] "},
        {VeltrixLog::NET, Level::Info, false, "[net:info] "},
        {VeltrixLog::BLOCKSTORAGE, Level::Warning, false, "[blockstorage:warning] "},
        {VeltrixLog::NET, Level::Error, false, "[net:error] "},
        {VeltrixLog::NET, Level::Debug, true, "[net:debug] "},
        {VeltrixLog::ZMQ, Level::Info, true, "[zmq:info] "},
    };
    VeltrixLog::Logger logger;
    for (const auto& c : cases) {
        logger.m_always_print_category_level = c.always;
        EXPECT_EQ(logger.GetLogPrefix(c.category, c.level), c.prefix)
            << c.category << " " << LogLevelToStr(c.level) << " " << c.always;
    }
}

TEST(LoggingLineTests, Escaping)
{
    // Control bytes and 0x7f come out as \x and two hex digits, except the line feed, which is
    // kept. Bytes from 0x80 up pass unchanged, so UTF-8 text survives, and so does a stray 0xff.
    // The row with a NUL gives its length, 5, because the view would otherwise end at that byte.
    const std::pair<std::string_view, std::string_view> cases[]{
        {"abc", "abc"},
        {"a\tb", "a\\x09b"},
        {"cr\r", "cr\\x0d"},
        {"del\x7f", "del\\x7f"},
        {std::string_view{"nul\0!", 5}, "nul\\x00!"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"two\nlines", "two\nlines"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xff", "\xff"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(VeltrixLog::LogEscapeMessage(in), out) << in;
}

TEST(LoggingLineTests, Timestamps)
{
    using namespace std::chrono;
    // 2026-01-02T03:04:05Z plus 123456789 ns.
    const VeltrixLog::Logger::SystemTime t{seconds{1767323045} + nanoseconds{123456789}};
    const seconds mock{1231006505}; // 2009-01-03T18:15:05Z

    VeltrixLog::Logger logger;
    // A mock time of zero counts as none, so only the real time is printed. The mock time is added
    // in parentheses and does not replace it.
    EXPECT_EQ(logger.LogTimestampStr(t, 0s), "2026-01-02T03:04:05Z ");
    EXPECT_EQ(logger.LogTimestampStr(t, mock), "2026-01-02T03:04:05Z (mocktime: 2009-01-03T18:15:05Z) ");
    logger.m_log_time_micros = true;
    EXPECT_EQ(logger.LogTimestampStr(t, 0s), "2026-01-02T03:04:05.123456Z ");
    EXPECT_EQ(logger.LogTimestampStr(t, mock), "2026-01-02T03:04:05.123456Z (mocktime: 2009-01-03T18:15:05Z) ");
    // Fractions are cut and not rounded: 999 ns gives .000000, as 123456789 ns gives .123456
    // above.
    EXPECT_EQ(logger.LogTimestampStr(VeltrixLog::Logger::SystemTime{seconds{1767323045} + nanoseconds{999}}, 0s),
              "2026-01-02T03:04:05.000000Z ");
    logger.m_log_timestamps = false;
    // Switching time stamps off also removes the mock time.
    EXPECT_EQ(logger.LogTimestampStr(t, mock), "");
}

TEST(LoggingLineTests, FullLayout)
{
    using namespace std::chrono;
    const VeltrixLog::Logger::SystemTime t{seconds{1767323045} + microseconds{42}};
    VeltrixLog::Logger logger;
    logger.m_log_time_micros = true;
    logger.m_log_threadnames = true;
    logger.m_log_sourcelocations = true;

    std::string line{"hello"};
    // With all switches on, the parts come in a fixed order: time, mock time, thread, file and
    // line, function, category and level, message. The leading "./" of the file name is stripped.
    logger.FormatLogStrInPlace(line, VeltrixLog::NET, Level::Info, LocInSrcTree(), "msghand", t, seconds{1231006505});
    EXPECT_EQ(line, "2026-01-02T03:04:05.000042Z (mocktime: 2009-01-03T18:15:05Z) [msghand] "
                    "[net/fake.cpp:100] [LocInSrcTree] [net:info] hello\n");

    // Without "./" the name stays; a location without data is empty at line
    // 0; a thread without a name is "unknown".
    logger.m_log_timestamps = false;
    line = "x";
    logger.FormatLogStrInPlace(line, VeltrixLog::ALL, Level::Info, LocWithoutDotSlash(), "", t, 0s);
    EXPECT_EQ(line, "[unknown] [fake.cpp:200] [LocWithoutDotSlash] x\n");
    line = "x";
    logger.FormatLogStrInPlace(line, VeltrixLog::ALL, Level::Warning, SourceLocation{}, "t", t, 0s);
    EXPECT_EQ(line, "[t] [:0] [] [warning] x\n");
}

TEST(LoggingLineTests, NewlinesAndPieces)
{
    TestLogger t;
    ASSERT_TRUE(t.logger.StartLogging());
    t.Log("abc");
    t.Log("ends\n");
    t.Log("");
    t.Log("", Level::Warning);
    t.Log("one\ntwo", Level::Debug, VeltrixLog::NET);
    t.Log("tab\there");
    // A newline is added only where the message does not end in one, so an empty message becomes a
    // bare newline. A line feed inside a message stays, and the text after it gets no prefix of
    // its own.
    EXPECT_THAT(t.lines, ElementsAre("abc\n", "ends\n", "\n", "[warning] \n", "[net] one\ntwo\n", "tab\\x09here\n"));
}

TEST(LoggingLineTests, ConsoleCallbacksAndFileGetTheSameBytes)
{
    TempDir dir;
    TestLogger t;
    t.logger.m_print_to_console = true;
    t.logger.m_print_to_file = true;
    t.logger.m_file_path = dir.path() / "debug.log";
    std::vector<std::string> second;
    t.logger.PushBackCallback([&](const std::string& s) { second.push_back(s); });

    // Capturing begins before the logger starts, so anything that starting itself writes to the
    // console would be seen as well.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(t.logger.StartLogging());
    t.Log("first", Level::Error);
    t.Log("second");
    const std::string console{testing::internal::GetCapturedStdout()};

    EXPECT_THAT(t.lines, ElementsAre("[error] first\n", "second\n"));
    EXPECT_EQ(second, t.lines);
    EXPECT_EQ(console, "[error] first\nsecond\n");
    // Only the file gets the five line feeds; apart from them the bytes are the same in all
    // outputs.
    EXPECT_EQ(ReadFile(t.logger.m_file_path), "\n\n\n\n\n" + console);
}

TEST(LoggingLineTests, DisabledLoggerDropsEverything)
{
    VeltrixLog::Logger logger;
    // There is no output yet, but a buffering logger counts as enabled, since its lines may still
    // be written later.
    EXPECT_TRUE(logger.Enabled()); // buffering
    logger.m_print_to_console = true;
    ASSERT_TRUE(logger.DisableLogging());
    EXPECT_FALSE(logger.m_print_to_console);
    EXPECT_FALSE(logger.Enabled());

    VeltrixLog::Logger with_callback;
    // A callback on its own is enough to keep a started logger enabled.
    with_callback.PushBackCallback([](const std::string&) {});
    ASSERT_TRUE(with_callback.StartLogging());
    EXPECT_TRUE(with_callback.Enabled());
}

TEST(LoggingLineTests, ReopenAfterTheFileWasMoved)
{
    TempDir dir;
    TestLogger t;
    t.logger.m_print_to_file = true;
    t.logger.m_file_path = dir.path() / "debug.log";
    ASSERT_TRUE(t.logger.StartLogging());
    t.Log("old");
    // The open handle follows the renamed file, so without the flag below new lines would go on
    // into debug.log.1.
    fs::rename(t.logger.m_file_path, dir.path() / "debug.log.1");
    // The flag takes effect with the next line written, which reopens the path and clears the
    // flag. Reopening adds no line feeds, so the new file starts directly with "new".
    t.logger.m_reopen_file = true;
    t.Log("new");
    t.Log("newer");
    EXPECT_EQ(ReadFile(dir.path() / "debug.log.1"), "\n\n\n\n\nold\n");
    EXPECT_EQ(ReadFile(t.logger.m_file_path), "new\nnewer\n");
    EXPECT_FALSE(t.logger.m_reopen_file);
}

// ---- Early buffer and the debug log file ----

TEST(LoggingBufferTests, BufferedLinesKeepTheirMomentAndThread)
{
    TempDir dir;
    TestLogger t;
    t.logger.m_print_to_file = true;
    t.logger.m_file_path = dir.path() / "debug.log";
    {
        std::ofstream{t.logger.m_file_path} << "previous run\n";
    }
    {
        // The mock clock runs only while the first line is logged and is off again long before the
        // buffer is written. Its appearance in the output shows that the time was stored with the
        // line.
        const MockTimeScope mock{1231006505};
        // Joined at once, so the order of the two lines is fixed. The thread is gone by the time
        // the buffer is written, so its name too must have been stored with the line.
        std::thread{[&] {
            util::ThreadSetInternalName("early");
            t.Log("first");
        }}.join();
    }
    const ThreadNameScope name{"init"};
    t.Log("second", Level::Warning);
    EXPECT_TRUE(t.lines.empty());

    // The layout in force at the start applies to the buffered lines.
    t.logger.m_log_timestamps = true;
    t.logger.m_log_threadnames = true;
    ASSERT_TRUE(t.logger.StartLogging());
    t.Log("third");

    ASSERT_EQ(t.lines.size(), 3U);
    const std::string stamp{"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z "};
    EXPECT_THAT(t.lines[0], testing::MatchesRegex(stamp + "\\(mocktime: 2009-01-03T18:15:05Z\\) \\[early\\] first\n"));
    EXPECT_THAT(t.lines[1], testing::MatchesRegex(stamp + "\\[init\\] \\[warning\\] second\n"));
    EXPECT_THAT(t.lines[2], testing::MatchesRegex(stamp + "\\[init\\] third\n"));
    // One line feed ends the previous content and five come from the start, so the existing log
    // was appended to and not overwritten.
    EXPECT_EQ(ReadFile(t.logger.m_file_path), "previous run\n\n\n\n\n\n" + t.lines[0] + t.lines[1] + t.lines[2]);
}

TEST(LoggingBufferTests, LimitDropsTheOldestLines)
{
    // Keeps the thread name, which is stored with each buffered line, empty, so that the size per
    // entry does not depend on where the test runs.
    const ThreadNameScope unnamed{""};
    TestLogger t;
    // 6250 entries of 160 estimated bytes fill the 1000000 exactly.
    for (int i{1}; i <= 6250; ++i) t.Log("line " + std::to_string(i));
    t.Log("line 6251");
    ASSERT_TRUE(t.logger.StartLogging());
    ASSERT_EQ(t.lines.size(), 6251U);
    EXPECT_EQ(t.lines[0], "Early logging buffer overflowed, 1 log lines discarded.\n");
    EXPECT_EQ(t.lines[1], "line 2\n");
    EXPECT_EQ(t.lines.back(), "line 6251\n");

    // Filling the limit exactly discards nothing and adds no notice.
    TestLogger exact;
    for (int i{0}; i < 6250; ++i) exact.Log("short");
    ASSERT_TRUE(exact.logger.StartLogging());
    EXPECT_EQ(exact.lines.size(), 6250U);
    EXPECT_EQ(exact.lines[0], "short\n");
}

TEST(LoggingBufferTests, OversizedMessageEmptiesTheBuffer)
{
    const ThreadNameScope unnamed{""};
    TestLogger t;
    t.Log("a");
    t.Log("b");
    t.Log("c");
    // Larger than the whole limit, so dropping old lines goes on until this one is gone too: three
    // short lines and this one make the 4 in the notice. The buffer is empty afterwards and takes
    // the next line as usual.
    t.Log(std::string(2000000, 'x'));
    t.Log("after");
    t.logger.m_log_sourcelocations = true;
    ASSERT_TRUE(t.logger.StartLogging());
    ASSERT_EQ(t.lines.size(), 2U);
    // The notice comes from the logger's own source, named relative to src/.
    EXPECT_THAT(t.lines[0], testing::MatchesRegex("\\[logging\\.cpp:[0-9]+\\] \\[StartLogging\\] "
                                                  "Early logging buffer overflowed, 4 log lines discarded\\.\n"));
    EXPECT_EQ(t.lines[1], "[:0] [] after\n");
}

TEST(LoggingBufferTests, StartFailsOnAnUnopenableFile)
{
    TempDir dir;
    TestLogger t;
    t.logger.m_print_to_file = true;
    // The parent directory does not exist, and opening the log does not create it.
    t.logger.m_file_path = dir.path() / "missing" / "debug.log";
    t.Log("kept");
    EXPECT_FALSE(t.logger.StartLogging());
    // After the failed start the logger is still buffering. Nothing was handed to the callback,
    // and both lines are written in order once a start succeeds.
    t.Log("also kept");
    EXPECT_TRUE(t.lines.empty());

    t.logger.m_file_path = dir.path() / "debug.log";
    ASSERT_TRUE(t.logger.StartLogging());
    EXPECT_EQ(ReadFile(t.logger.m_file_path), "\n\n\n\n\nkept\nalso kept\n");
}

TEST(LoggingBufferTests, WithoutFileTheBufferGoesToConsoleAndCallbacks)
{
    TestLogger t;
    t.logger.m_print_to_console = true;
    t.Log("early");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(t.logger.StartLogging());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "early\n");
    EXPECT_THAT(t.lines, ElementsAre("early\n"));
}

TEST(LoggingBufferTests, DisconnectReturnsToBuffering)
{
    TempDir dir;
    TestLogger t;
    t.logger.m_print_to_file = true;
    t.logger.m_file_path = dir.path() / "debug.log";
    ASSERT_TRUE(t.logger.StartLogging());
    t.Log("run one");
    t.logger.Disconnect();
    t.Log("buffered");
    EXPECT_EQ(ReadFile(t.logger.m_file_path), "\n\n\n\n\nrun one\n");
    ASSERT_TRUE(t.logger.StartLogging());
    // Lines logged between the runs go out with the second start, which appends its own five line
    // feeds to the same file.
    EXPECT_EQ(ReadFile(t.logger.m_file_path), "\n\n\n\n\nrun one\n\n\n\n\n\nbuffered\n");
    // Disconnect dropped the callback.
    EXPECT_THAT(t.lines, ElementsAre("run one\n"));
}

TEST(LoggingBufferTests, ShrinkDebugFile)
{
    TempDir dir;
    VeltrixLog::Logger logger;
    logger.m_file_path = dir.path() / "debug.log";

    logger.ShrinkDebugFile(); // missing: nothing happens
    EXPECT_FALSE(fs::exists(logger.m_file_path));

    std::string content(11000000, '\0');
    // The repeating alphabet makes a tail cut at the wrong byte differ from the expected one,
    // which a file of equal bytes would not show.
    for (size_t i{0}; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    std::ofstream{logger.m_file_path, std::ios::binary} << content;
    logger.ShrinkDebugFile();
    // Exactly at the limit the file is left alone; the one byte added below makes it shrink.
    EXPECT_EQ(fs::file_size(logger.m_file_path), 11000000U);

    content += '!';
    std::ofstream{logger.m_file_path, std::ios::binary} << content;
    logger.ShrinkDebugFile();
    const std::string shrunk{ReadFile(logger.m_file_path)};
    EXPECT_EQ(shrunk.size(), 10000000U);
    // Compared with == so that a failure does not print two strings of ten million bytes. The
    // newest bytes are the ones kept, including the final '!'.
    EXPECT_TRUE(shrunk == content.substr(content.size() - 10000000));
    // Only the log is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator{dir.path()}, fs::directory_iterator{}), 1);
}

TEST(LoggingBufferTests, ShrinkDebugFileThroughSymlink)
{
    // The log is a link to a file elsewhere with a mode of its own.
    TempDir dir;
    fs::create_directories(dir.path() / "logs");
    const fs::path target{dir.path() / "logs" / "veltrix.log"};
    std::string content(11000001, '\0');
    for (size_t i{0}; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    std::ofstream{target, std::ios::binary} << content;
    // A mode that lets the group read but not write, so a replacement file made with other
    // permissions would be noticed below.
    const fs::perms mode{fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read};
    fs::permissions(target, mode);
    VeltrixLog::Logger logger;
    logger.m_file_path = dir.path() / "debug.log";
    fs::create_symlink(target, logger.m_file_path);

    logger.ShrinkDebugFile();
    // Replacing the path itself would have turned the link into a plain file and left the target
    // at its full size.
    ASSERT_TRUE(fs::is_symlink(logger.m_file_path));
    EXPECT_EQ(fs::read_symlink(logger.m_file_path), target);
    EXPECT_EQ(fs::file_size(target), 10000000U);
    EXPECT_TRUE(ReadFile(target) == content.substr(content.size() - 10000000));
    EXPECT_EQ(fs::status(target).permissions(), mode);
    // No helper file is left beside the target either.
    EXPECT_EQ(std::distance(fs::directory_iterator{dir.path() / "logs"}, fs::directory_iterator{}), 1);
}

// ---- Log calls ----

TEST(LoggingCallTests, DisabledDebugLineEvaluatesNothing)
{
    GlobalLogCapture capture;
    int evaluated{0};
    // Counts its own calls, so the tests below see whether a macro evaluated its arguments even
    // when no line comes out.
    auto arg = [&] { return ++evaluated; };
    LogDebug(VeltrixLog::NET, "value %d", arg());
    LogTrace(VeltrixLog::NET, "value %d", arg());
    EXPECT_EQ(evaluated, 0);

    capture.logger().EnableCategory(VeltrixLog::NET);
    // The category is on, but its level is still debug, so a trace line is skipped before its
    // arguments are evaluated.
    LogTrace(VeltrixLog::NET, "value %d", arg());
    EXPECT_EQ(evaluated, 0);
    LogDebug(VeltrixLog::NET, "value %d", arg());
    EXPECT_EQ(evaluated, 1);

    // An enabled category whose own level is info skips its debug lines.
    ASSERT_TRUE(capture.logger().SetCategoryLogLevel("net", "info"));
    LogDebug(VeltrixLog::NET, "value %d", arg());
    EXPECT_EQ(evaluated, 1);
    // Also returns the category to the default level, which GlobalLogCapture does not do for
    // single categories.
    ASSERT_TRUE(capture.logger().SetCategoryLogLevel("net", "debug"));
    LogDebug(VeltrixLog::NET, "value %d", arg());
    EXPECT_EQ(evaluated, 2);
    EXPECT_THAT(capture.lines, ElementsAre("[net] value 1\n", "[net] value 2\n"));
}

TEST(LoggingCallTests, FormsCarryTheirCategoryLevelAndLocation)
{
    GlobalLogCapture capture;
    capture.logger().m_always_print_category_level = true;
    capture.logger().EnableCategory(VeltrixLog::ALL);
    // The trace line below would otherwise be filtered out, as enabling the categories leaves the
    // level at debug.
    ASSERT_TRUE(capture.logger().SetLogLevel("trace"));
    LogInfo("i");
    LogWarning("w");
    LogError("e");
    LogDebug(VeltrixLog::TOR, "d");
    LogTrace(VeltrixLog::WALLETDB, "t");
    LogPrintLevel(VeltrixLog::COINDB, Level::Error, false, "p");
    EXPECT_THAT(capture.lines, ElementsAre("[all:info] i\n", "[all:warning] w\n", "[all:error] e\n",
                                           "[tor:debug] d\n", "[walletdb:trace] t\n", "[coindb:error] p\n"));

    capture.lines.clear();
    capture.logger().m_log_sourcelocations = true;
    // Gives the line of the LogInfo call, which therefore has to stay directly below. TestBody in
    // the expected text is the name googletest gives the function that holds a test.
    const int line{__LINE__ + 1};
    LogInfo("here");
    ASSERT_EQ(capture.lines.size(), 1U);
    EXPECT_EQ(capture.lines[0], tinyformat::format("[%s:%d] [TestBody] [all:info] here\n", __FILE__, line));
}

TEST(LoggingCallTests, OnlyUnconditionalFormsAreRateLimited)
{
    GlobalLogCapture capture;
    capture.logger().EnableCategory(VeltrixLog::ALL);
    // A budget of one byte: the first charged line of a location trips it.
    capture.logger().SetRateLimiting(std::make_shared<VeltrixLog::LogRateLimiter>(1, std::chrono::seconds{60}));
    LogDebug(VeltrixLog::NET, "debug");
    LogTrace(VeltrixLog::NET, "trace"); // level debug: not written
    // The false argument says that the line is not charged, so it passes even with a budget of one
    // byte.
    LogPrintLevel(VeltrixLog::ALL, Level::Info, false, "uncharged");
    EXPECT_THAT(capture.lines, ElementsAre("[net] debug\n", "uncharged\n"));
    capture.lines.clear();
    // Both passes come from one source line and share a budget. The first trips it and adds the
    // notice; the second would be kept from a file but still reaches the callback.
    for (int i{0}; i < 2; ++i) LogWarning("charged %d", i);
    LogDebug(VeltrixLog::NET, "debug");
    ASSERT_EQ(capture.lines.size(), 4U);
    EXPECT_THAT(capture.lines[0], HasSubstr("Excessive logging detected from "));
    EXPECT_EQ(capture.lines[1], "[*] [warning] charged 0\n");
    EXPECT_EQ(capture.lines[2], "[*] [warning] charged 1\n");
    // Debug lines are not charged, but they carry the marker while any location is suppressed.
    EXPECT_EQ(capture.lines[3], "[*] [net] debug\n");
}

TEST(LoggingCallTests, FormatTextAndFormatErrors)
{
    GlobalLogCapture capture;
    // Without arguments the text is still treated as a format, so the doubled percent sign comes
    // out as one.
    LogInfo("Verification progress: 0%%");
    // Eighteen arguments of mixed types, to show that a long list keeps its order.
    LogInfo("%d%% %s%% %d %d %d %d %d %d %d %d %d %d %d %d %d %d %.1f%% %s", 1, "b", 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
            13, 14, 15, 16, 17.5, "end");
    const char* not_a_number{"x"};
    // The star takes the width from the next argument, and a string cannot serve as one. The
    // logger catches the resulting error and logs its text with the raw format, so a bad call does
    // not throw into its caller. The newline at the end of the format is not doubled.
    LogWarning("width %*s\n", not_a_number, "y");
    LogInfo("plain %*d", std::string{"w"}, 5);
    EXPECT_THAT(capture.lines,
                ElementsAre("Verification progress: 0%\n", "1% b% 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17.5% end\n",
                            "[warning] Error \"tinyformat: Cannot convert from argument type to integer for use as "
                            "variable width or precision\" while formatting log message: width %*s\n",
                            "Error \"tinyformat: Cannot convert from argument type to integer for use as variable "
                            "width or precision\" while formatting log message: plain %*d\n"));

    // With every output off the line is formatted and dropped without error.
    capture.logger().Disconnect();
    // The callback has to be dropped first, since a logger with a callback still counts as
    // enabled. The destructor of the capture later returns the logger to buffering.
    capture.logger().DisableLogging();
    LogInfo("dropped %s", "quietly");
}

} // namespace

// Fixed locations for the tests above; nothing may follow them.
#line 100 "./net/fake.cpp"
// The name starts with "./" so that the layout test can see it stripped.
SourceLocation LocInSrcTree() { return SourceLocation{__func__}; }
#line 200 "fake.cpp"
SourceLocation LocWithoutDotSlash() { return SourceLocation{__func__}; }
