// The logging options drive the process-wide logger. The data directory they
// resolve paths against needs the selected base parameters, which is why
// these tests live beside the network selection.
#include <init/common.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <logging.h>
#include <util/fs.h>

#include <lib/tempdir.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

using VeltrixLog::Level;
using VeltrixLog::LogFlags;
using testing::HasSubstr;
using testing::Not;

namespace {

using testlib::TempDir;

// Binary mode keeps byte counts and line feeds as they are on disk. A file that cannot be opened
// reads as an empty string, so a log that was never written shows up later as a failed content
// check.
std::string ReadFile(const fs::path& p)
{
    std::ifstream f{p, std::ios::binary};
    return {std::istreambuf_iterator<char>{f}, {}};
}

// Saves what these functions change on the process-wide logger and puts it
// back, so that other tests see the logger of a fresh process.
class LoggingOptionsTest : public testing::Test
{
protected:
    // Disconnecting first puts the logger back to buffering, so each test begins before
    // StartLogging. The values are read before anything is changed. TearDown depends on all of
    // them having been filled in here.
    void SetUp() override
    {
        SelectBaseParams(ChainType::MAIN);
        auto& l{LogInstance()};
        l.Disconnect();
        m_saved = {l.m_print_to_console, l.m_print_to_file,   l.m_log_timestamps,
                   l.m_log_time_micros,  l.m_log_threadnames, l.m_log_sourcelocations,
                   l.m_always_print_category_level};
        m_saved_path = l.m_file_path;
        m_saved_mask = l.GetCategoryMask();
        m_saved_level = l.LogLevel();
        m_saved_log_ips = g_log_ips;
        // This has to follow the read of the mask above, or the saved mask would be zero whatever
        // it was before. The tests then start with no category enabled.
        l.DisableCategory(LogFlags::ALL);
    }

    // Disconnect runs first, so the test's outputs are gone before the switches change back. It
    // runs after a failed ASSERT too, since that only leaves the test body.
    void TearDown() override
    {
        auto& l{LogInstance()};
        l.Disconnect();
        l.m_print_to_console = m_saved[0];
        l.m_print_to_file = m_saved[1];
        l.m_log_timestamps = m_saved[2];
        l.m_log_time_micros = m_saved[3];
        l.m_log_threadnames = m_saved[4];
        l.m_log_sourcelocations = m_saved[5];
        l.m_always_print_category_level = m_saved[6];
        l.m_file_path = m_saved_path;
        // EnableCategory adds bits and does not replace the mask, so it must be emptied first.
        // With a saved mask of 0 and NET left on by a test, enabling 0 alone would leave NET on.
        l.DisableCategory(LogFlags::ALL);
        l.EnableCategory(static_cast<LogFlags>(m_saved_mask));
        // SetLogLevel takes a name and accepts only info, debug and trace, so the saved level goes
        // back through its name and has to be one of these three.
        l.SetLogLevel(LogLevelToStr(m_saved_level));
        g_log_ips = m_saved_log_ips;
    }

    // A fresh option manager with the logging options and the few others
    // they consult, parsed from argv.
    std::unique_ptr<ArgsManager> Parse(std::vector<std::string> argv)
    {
        auto args{std::make_unique<ArgsManager>()};
        init::AddLoggingArgs(*args);
        // ANY_VALUE lets an option be given bare, negated or with a value, and the tests use all
        // three forms: -daemon, -noconf and -conf=present.conf.
        args->AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        args->AddArg("-conf=<file>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        args->AddArg("-daemon", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        // Each parse is pointed at the test's own directory, so no test reads or writes the user's
        // real one. The vector is a copy of the caller's, which lets table rows be passed in and
        // used again for messages.
        argv.insert(argv.begin(), "-datadir=" + fs::PathToUtf8(m_dir.path()));
        // The first entry stands for the program name, as in main. The others point into the
        // strings of argv, so argv must not change between here and the call to ParseParameters.
        std::vector<const char*> ptrs{"veltrixd"};
        for (const auto& a : argv) ptrs.push_back(a.c_str());
        std::string error;
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
        // After a failed parse the test goes on with the manager as it is.
        EXPECT_TRUE(args->ParseParameters(static_cast<int>(ptrs.size()), ptrs.data(), error)) << error;
        return args;
    }

    // googletest builds a new fixture object for each test, so the directory is not shared between
    // tests, while all Parse calls of one test resolve against the same one.
    TempDir m_dir;

private:
    // Filled by position in SetUp and read by index in TearDown: 0 is the console switch, 1 the
    // file switch, up to 6 for the category level switch. A switch added to one list needs the
    // same place in the other.
    std::vector<bool> m_saved;
    fs::path m_saved_path;
    uint64_t m_saved_mask{0};
    Level m_saved_level{Level::Debug};
    bool m_saved_log_ips{false};
};

} // namespace

// The flags are compared as whole numbers, so a bit too many fails as well as a missing one. The
// expected value is wrapped in an optional, which a result without a value does not equal.
TEST_F(LoggingOptionsTest, OptionsAreRegisteredWithTheirFlags)
{
    const auto args{Parse({})};
    struct Case {
        const char* name;
        uint32_t flags;
    };
    const Case cases[] = {
        {"-debuglogfile", 0x001},   {"-debug", 0x001},          {"-debugexclude", 0x001},
        {"-logips", 0x001},         {"-loglevel", 0x160},       {"-logtimestamps", 0x001},
        {"-logthreadnames", 0x001}, {"-logsourcelocations", 0x001}, {"-logtimemicros", 0x101},
        {"-loglevelalways", 0x001}, {"-logratelimit", 0x101},   {"-printtoconsole", 0x001},
        {"-shrinkdebugfile", 0x001},
    };
    for (const auto& c : cases) EXPECT_EQ(args->GetOptionFlags(c.name), std::optional<uint32_t>{c.flags}) << c.name;

    // -help-debug shows the debug-only options too; the help lists the
    // categories in name order and fills the defaults.
    const std::string help{args->GetHelpMessage()};
    EXPECT_THAT(help, HasSubstr("-debuglogfile=<file>"));
    EXPECT_THAT(help, HasSubstr("(default: debug.log)"));
    // The first three names with their separators are enough to show that the table's order
    // reaches the help text.
    EXPECT_THAT(help, HasSubstr("addrman, bench, blockstorage,"));
    EXPECT_THAT(help, HasSubstr("Include IP addresses in log output (default: 0)"));
    EXPECT_THAT(help, HasSubstr("Prepend debug output with timestamp (default: 1)"));
}

// The second set of options turns every switch checked here to the opposite of its default, so a
// switch that is not copied fails in one of the first two blocks. All calls act on the same
// logger, so later ones must overwrite what earlier ones set.
TEST_F(LoggingOptionsTest, SetLoggingOptionsCopiesTheSwitches)
{
    const fs::path datadir{fs::absolute(m_dir.path())};
    auto& l{LogInstance()};

    // The option manager is a temporary that is gone when this statement ends, so the checks below
    // see only what was stored in the logger and in g_log_ips.
    init::SetLoggingOptions(*Parse({}));
    EXPECT_TRUE(l.m_print_to_file);
    EXPECT_EQ(l.m_file_path, datadir / "debug.log");
    EXPECT_TRUE(l.m_print_to_console);
    EXPECT_TRUE(l.m_log_timestamps);
    EXPECT_FALSE(l.m_log_time_micros);
    EXPECT_FALSE(l.m_log_threadnames);
    EXPECT_FALSE(l.m_log_sourcelocations);
    EXPECT_FALSE(l.m_always_print_category_level);
    EXPECT_FALSE(g_log_ips);

    init::SetLoggingOptions(*Parse({"-nodebuglogfile", "-daemon", "-logtimestamps=0", "-logtimemicros",
                                    "-logthreadnames", "-logsourcelocations", "-loglevelalways", "-logips"}));
    EXPECT_FALSE(l.m_print_to_file);
    // Nothing here names the console. It goes off because -daemon changes the default, which is on
    // in the block above.
    EXPECT_FALSE(l.m_print_to_console);
    EXPECT_FALSE(l.m_log_timestamps);
    EXPECT_TRUE(l.m_log_time_micros);
    EXPECT_TRUE(l.m_log_threadnames);
    EXPECT_TRUE(l.m_log_sourcelocations);
    EXPECT_TRUE(l.m_always_print_category_level);
    EXPECT_TRUE(g_log_ips);

    // An explicit -printtoconsole wins over the default that -daemon implies. The relative file
    // name is resolved below the data directory, subdirectory included.
    init::SetLoggingOptions(*Parse({"-daemon", "-printtoconsole", "-debuglogfile=sub/x.log"}));
    EXPECT_TRUE(l.m_print_to_console);
    EXPECT_EQ(l.m_file_path, datadir / "sub" / "x.log");
    // An absolute path is taken as it stands. The file is opened only in StartLogging, so nothing
    // is created under /var/tmp.
    init::SetLoggingOptions(*Parse({"-debuglogfile=/var/tmp/y.log"}));
    EXPECT_EQ(l.m_file_path, fs::path{"/var/tmp/y.log"});
}

// The values of -debug are taken in order, and 0 or none wipes what came before it: net then 0
// gives an empty mask, 0 then net gives NET. The exclusions come off afterwards, so -debug=1 with
// -debugexclude=net leaves every bit but NET.
TEST_F(LoggingOptionsTest, DebugCategories)
{
    const uint64_t all{LogFlags::ALL};
    struct Case {
        std::vector<std::string> argv;
        uint64_t mask;
    };
    const Case cases[] = {
        {{}, 0},
        {{"-debug=net"}, LogFlags::NET},
        {{"-debug=net", "-debug=tor"}, LogFlags::NET | LogFlags::TOR},
        {{"-debug=net", "-debug=0"}, 0},
        {{"-debug=0", "-debug=net"}, LogFlags::NET},
        {{"-debug=none", "-debug=tor", "-debug=none"}, 0},
        {{"-debug"}, all},
        {{"-debug=all"}, all},
        {{"-debug=1"}, all},
        {{"-debug=1", "-debugexclude=net"}, all & ~uint64_t{LogFlags::NET}},
        {{"-debug=net", "-debug=tor", "-debugexclude=tor"}, LogFlags::NET},
        {{"-debug=net", "-debugexclude=all"}, 0},
        {{"-nodebug"}, 0},
    };
    for (const auto& c : cases) {
        // The options add to the mask that is already there. Without this, the NET and TOR bits of
        // one row would still be set when a later row expects NET alone.
        LogInstance().DisableCategory(LogFlags::ALL);
        const auto res{init::SetLoggingCategories(*Parse(c.argv))};
        EXPECT_TRUE(res) << util::ErrorString(res).original;
        // The last argument labels the row in a failure. The row without arguments needs its own
        // case, since back() on an empty vector is undefined.
        EXPECT_EQ(LogInstance().GetCategoryMask(), c.mask) << (c.argv.empty() ? "" : c.argv.back());
    }
}

// Handling stops at the first bad name and takes nothing back, so mask_after holds what was
// enabled up to then. Names are case-sensitive, and none has a meaning for -debug but not for
// -debugexclude.
TEST_F(LoggingOptionsTest, UnknownDebugCategoryFails)
{
    struct Case {
        std::vector<std::string> argv;
        std::string error;
        uint64_t mask_after;
    };
    const Case cases[] = {
        {{"-debug=nosuch"}, "Unsupported logging category -debug=nosuch.", 0},
        {{"-debug=NET"}, "Unsupported logging category -debug=NET.", 0},
        // Categories before the bad one stay enabled, later ones are not.
        {{"-debug=net", "-debug=nosuch", "-debug=tor"}, "Unsupported logging category -debug=nosuch.", LogFlags::NET},
        {{"-debugexclude=none"}, "Unsupported logging category -debugexclude=none.", 0},
        {{"-debug=net", "-debugexclude=x"}, "Unsupported logging category -debugexclude=x.", LogFlags::NET},
    };
    for (const auto& c : cases) {
        LogInstance().DisableCategory(LogFlags::ALL);
        const auto res{init::SetLoggingCategories(*Parse(c.argv))};
        ASSERT_FALSE(res) << c.argv.back();
        EXPECT_EQ(util::ErrorString(res).original, c.error);
        EXPECT_EQ(util::ErrorString(res).translated, c.error);
        EXPECT_EQ(LogInstance().GetCategoryMask(), c.mask_after) << c.argv.back();
    }
}

TEST_F(LoggingOptionsTest, LogLevels)
{
    auto& l{LogInstance()};
    // Each value differs from the one before it, so every pass has to change the level. The last
    // is debug, which is the level the checks at the end of this test start from.
    for (const auto& [value, level] : {std::pair{"trace", Level::Trace}, {"info", Level::Info}, {"debug", Level::Debug}}) {
        EXPECT_TRUE(init::SetLoggingLevel(*Parse({std::string{"-loglevel="} + value})));
        EXPECT_EQ(l.LogLevel(), level) << value;
    }

    const std::string global_error{"Unsupported global logging level -loglevel=%s. Valid values: info, debug, trace."};
    const std::string category_error{"Unsupported category-specific logging level -loglevel=%s. Expected "
                                     "-loglevel=<category>:<loglevel>. Valid categories: " +
                                     l.LogCategoriesString() + ". Valid loglevels: info, debug, trace."};
    struct Case {
        // Refers to one of the two message strings above, which outlive the table.
        const char* value;
        const std::string& error;
    };
    // A colon found from position 3 on selects the category message, even with nothing after it,
    // as in "net:". Without one the whole value is taken as a global level. The names warning and
    // error are real levels but are refused as thresholds, alone or after a category.
    const Case cases[] = {
        {"warning", global_error},
        {"error", global_error},
        {"TRACE", global_error},
        // The ':' at position 2 is not looked at: a global level.
        {"qt:debug", global_error},
        {"net:trace:x", category_error},
        {"nosuch:debug", category_error},
        {"net:warning", category_error},
        {"net:", category_error},
    };
    for (const auto& c : cases) {
        const auto res{init::SetLoggingLevel(*Parse({std::string{"-loglevel="} + c.value}))};
        ASSERT_FALSE(res) << c.value;
        std::string want{c.error};
        // Puts the rejected value in place of the two characters of the placeholder: for "net:"
        // the text then reads "-loglevel=net:. Expected".
        want.replace(want.find("%s"), 2, c.value);
        EXPECT_EQ(util::ErrorString(res).original, want);
        EXPECT_EQ(util::ErrorString(res).translated, want);
    }
    // A value before the bad one stays applied.
    EXPECT_FALSE(init::SetLoggingLevel(*Parse({"-loglevel=trace", "-loglevel=warning"})));
    EXPECT_EQ(l.LogLevel(), Level::Trace);
}

// Per-category levels cannot be undone, so this runs in a child process.
TEST_F(LoggingOptionsTest, CategoryLogLevelDeathTest)
{
    // Only the exit code comes back from the child, so the three findings are folded into it. Both
    // categories are enabled first because a disabled one refuses trace whatever its level, and
    // the check on TOR would then prove nothing. TOR staying at debug shows that the setting
    // reached NET alone.
    EXPECT_EXIT(
        {
            auto& l{LogInstance()};
            l.EnableCategory(LogFlags::NET);
            l.EnableCategory(LogFlags::TOR);
            const bool before{!l.WillLogCategoryLevel(LogFlags::NET, Level::Trace)};
            const bool ok{static_cast<bool>(init::SetLoggingLevel(*Parse({"-loglevel=net:trace"})))};
            const bool after{l.WillLogCategoryLevel(LogFlags::NET, Level::Trace) &&
                             !l.WillLogCategoryLevel(LogFlags::TOR, Level::Trace)};
            std::exit(before && ok && after ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(LoggingOptionsTest, StartLoggingWritesTheFirstLines)
{
    auto args{Parse({"-printtoconsole=0", "-logtimestamps=0"})};
    std::string error;
    // Reading the configuration records the path that StartLogging reports further down. The
    // default file does not exist here, and that is no error.
    ASSERT_TRUE(args->ReadConfigFiles(error)) << error;
    init::SetLoggingOptions(*args);
    // The logger is still buffering, so this line is held back and reaches the file only when
    // StartLogging opens it.
    LogInfo("logged before the start");
    std::vector<std::string> errors, warnings;
    ASSERT_TRUE(init::StartLogging(*args, [&](const bilingual_str& s) { errors.push_back(s.original); },
                                   [&](const bilingual_str& s) { warnings.push_back(s.original); }));
    // Back to buffering, so the file gets no further lines while it is read and compared.
    LogInstance().Disconnect();
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(warnings.empty());

    const fs::path datadir{fs::absolute(m_dir.path())};
    const std::string log{ReadFile(datadir / "debug.log")};
    // Starting writes five line feeds ahead of the first line, to set one run off from the last.
    // They open the file here because it is new.
    EXPECT_TRUE(log.starts_with("\n\n\n\n\n"));
    EXPECT_THAT(log, HasSubstr("logged before the start"));
    // This line appears because time stamps are off. The next test leaves them on and expects it
    // to be absent.
    EXPECT_THAT(log, HasSubstr("Startup time: "));
    EXPECT_THAT(log, HasSubstr("Default data directory "));
    EXPECT_THAT(log, HasSubstr("Using data directory " + fs::PathToUtf8(datadir) + "\n"));
    EXPECT_THAT(log, HasSubstr("Config file: " + fs::PathToUtf8(datadir / "veltrix.conf") + " (not found, skipping)"));
}

// An existing file, a directory and a disabled configuration each give a line in the log. A file
// that was named but is missing gives a warning through the callback instead, unlike a missing
// default file, which is only noted in the log.
TEST_F(LoggingOptionsTest, StartLoggingReportsTheConfigFile)
{
    const fs::path datadir{fs::absolute(m_dir.path())};
    {
        std::ofstream{datadir / "present.conf"} << "\n";
    }
    fs::create_directory(datadir / "dir.conf");
    {
        // The file really exists under a name with a line feed in it, so this row takes the same
        // way as present.conf. The logger lets line feeds through, so they have to be taken out of
        // the path before the line is logged: "odd\n2026" becomes "odd2026".
        std::ofstream{datadir / "odd\n2026-01-01T00:00:00Z forged.conf"} << "\n";
    }
    struct Case {
        std::string conf;
        std::string line;
        std::string warning;
    };
    const Case cases[] = {
        {"-noconf", "Config file: <disabled>", ""},
        {"-conf=present.conf", "Config file: " + fs::PathToUtf8(datadir / "present.conf") + "\n", ""},
        {"-conf=dir.conf", "Config file: " + fs::PathToUtf8(datadir / "dir.conf") + " (is directory, not file)", ""},
        // A line feed in the path cannot forge a log line.
        {"-conf=odd\n2026-01-01T00:00:00Z forged.conf",
         "Config file: " + fs::PathToUtf8(datadir / "odd2026-01-01T00:00:00Z forged.conf") + "\n", ""},
        {"-conf=missing.conf", "", "The specified config file " + fs::PathToUtf8(datadir / "missing.conf") + " does not exist"},
    };
    for (const auto& c : cases) {
        // StartLogging appends, so without this the lines of earlier rows would satisfy or break
        // the checks of this one. On the first pass there is nothing to remove, which fs::remove
        // does not treat as an error.
        fs::remove(datadir / "debug.log");
        auto args{Parse({"-printtoconsole=0", c.conf})};
        std::string error;
        // A missing or directory -conf is the config reader's error; the
        // path is recorded all the same.
        (void)args->ReadConfigFiles(error);
        init::SetLoggingOptions(*args);
        std::vector<std::string> warnings;
        ASSERT_TRUE(init::StartLogging(*args, {}, [&](const bilingual_str& s) { warnings.push_back(s.original); }));
        LogInstance().Disconnect();
        const std::string log{ReadFile(datadir / "debug.log")};
        if (!c.line.empty()) {
            EXPECT_THAT(log, HasSubstr(c.line)) << c.conf;
        }
        EXPECT_THAT(log, Not(HasSubstr("Startup time: "))) << c.conf;
        EXPECT_THAT(log, Not(HasSubstr("\n2026-01-01T00:00:00Z forged"))) << c.conf;
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty()) << c.conf;
        } else {
            // Exactly one warning is expected, and it takes the place of the configuration line in
            // the log.
            EXPECT_THAT(warnings, testing::ElementsAre(c.warning));
            EXPECT_THAT(log, Not(HasSubstr("Config file:")));
        }
    }
}

TEST_F(LoggingOptionsTest, StartLoggingFailsWhenTheFileCannotBeOpened)
{
    const fs::path datadir{fs::absolute(m_dir.path())};
    // Root ignores permissions, so the file's parent is made a plain file.
    {
        std::ofstream{datadir / "notadir"} << "x";
    }
    // The log's parent directory is the plain file made above, so opening fails for every user.
    // The error goes to the callback once and names the resolved path, not the relative one given
    // here.
    auto args{Parse({"-printtoconsole=0", "-debuglogfile=notadir/debug.log"})};
    std::string error;
    ASSERT_TRUE(args->ReadConfigFiles(error)) << error;
    init::SetLoggingOptions(*args);
    std::vector<std::string> errors;
    EXPECT_FALSE(init::StartLogging(*args, [&](const bilingual_str& s) { errors.push_back(s.original); }));
    EXPECT_THAT(errors, testing::ElementsAre("Could not open debug log file " +
                                             fs::PathToUtf8(datadir / "notadir" / "debug.log")));
}

TEST_F(LoggingOptionsTest, NoDebugLogFileWritesNoFile)
{
    const fs::path datadir{fs::absolute(m_dir.path())};
    auto args{Parse({"-printtoconsole=0", "-nodebuglogfile"})};
    std::string error;
    ASSERT_TRUE(args->ReadConfigFiles(error)) << error;
    init::SetLoggingOptions(*args);
    ASSERT_TRUE(init::StartLogging(*args));
    LogInstance().Disconnect();
    // Starting with neither console nor file succeeds, and not even an empty file is left behind.
    EXPECT_FALSE(fs::exists(datadir / "debug.log"));
}

TEST_F(LoggingOptionsTest, ShrinkDebugFileBeforeStart)
{
    const fs::path datadir{fs::absolute(m_dir.path())};
    // One byte more than the 11000000 up to which a log is left alone.
    const std::string big(11000001, 'a');
    struct Case {
        std::vector<std::string> argv;
        bool shrunk;
    };
    const Case cases[] = {
        {{}, true},
        {{"-shrinkdebugfile=0"}, false},
        // A debug category turns the default off.
        {{"-debug=net"}, false},
        {{"-debug=net", "-shrinkdebugfile"}, true},
    };
    for (const auto& c : cases) {
        {
            // Truncation replaces the log that the previous row left behind. The temporary stream
            // is closed at the end of the statement, so the full size is on disk before
            // StartLogging looks at it.
            std::ofstream{datadir / "debug.log", std::ios::binary | std::ios::trunc} << big;
        }
        auto argv{c.argv};
        argv.push_back("-printtoconsole=0");
        auto args{Parse(argv)};
        std::string error;
        ASSERT_TRUE(args->ReadConfigFiles(error)) << error;
        // The default for shrinking depends on the mask, so categories of an earlier row must not
        // carry over. For the same reason SetLoggingCategories has to run before StartLogging.
        LogInstance().DisableCategory(LogFlags::ALL);
        init::SetLoggingOptions(*args);
        ASSERT_TRUE(init::SetLoggingCategories(*args));
        ASSERT_TRUE(init::StartLogging(*args));
        LogInstance().Disconnect();
        const auto size{fs::file_size(datadir / "debug.log")};
        if (c.shrunk) {
            // The size cannot be compared exactly because StartLogging adds its own lines. A
            // shrunk log has 10000000 bytes plus those lines and stays under the original size; an
            // untouched one has 11000001 plus those lines and is above it.
            EXPECT_LT(size, big.size()) << testing::PrintToString(c.argv);
        } else {
            EXPECT_GT(size, big.size()) << testing::PrintToString(c.argv);
        }
    }
}
