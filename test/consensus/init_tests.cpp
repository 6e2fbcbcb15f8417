// The start-up configuration, end to end in a temporary HOME. It selects the
// network for the process, so it runs with the consensus tests and on
// g_args, whose section selection SelectParams drives.
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <common/init.h>
#include <common/settings_file.h>

#include <lib/logcapture.h>
#include <lib/tempdir.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using common::ConfigErrorKind;
using testlib::ReadText;
using testlib::TempDir;
using testlib::WriteText;

// The ignored-file error ends with this hint; the expected text for the -allowignoredconf log line
// is built without it.
const std::string HINT{"\n- Set allowignoredconf=1 option to treat this condition as a warning, not an error."};

// Each test runs the whole start-up against its own temporary HOME, but g_args, the environment
// and the selected network belong to the process. SetUp and TearDown therefore have to put them
// back, or one test's data directory or chain would leak into the next.
class InitConfigTests : public testing::Test
{
protected:
    void SetUp() override
    {
        // g_args outlives the fixture, so the flags lookup here and in the loop below registers an
        // option only if no earlier test has done so.
        if (!g_args.GetOptionFlags("-chain")) SetupChainParamsBaseOptions(g_args);
        for (const char* name : {"-datadir", "-conf", "-settings", "-allowignoredconf", "-includeconf", "-prune"}) {
            if (!g_args.GetOptionFlags(name)) g_args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        }
        // The value is copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("HOME")) m_old_home = old;
        setenv("HOME", home.text().c_str(), 1);
        ResetConfig();
    }
    // A process runs InitConfig once; a test that runs it again first drops
    // the config values (a datadir= perhaps) that the last run left.
    void ResetConfig()
    {
        // With -noconf there is no file to load, so ReadConfigFiles leaves the config values
        // empty. The 2 passed below is the length of this array and has to change with it.
        const char* argv[]{"veltrixd", "-noconf"};
        std::string error;
        ASSERT_TRUE(g_args.ParseParameters(2, argv, error)) << error;
        ASSERT_TRUE(g_args.ReadConfigFiles(error)) << error;
    }
    void TearDown() override
    {
        if (m_old_home) {
            setenv("HOME", m_old_home->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
        // Cached paths still point below this test's HOME.
        g_args.ClearCachedPaths();
        // Tests here may end on regtest or testnet4, and the selection would otherwise hold for
        // whatever runs next in the process.
        SelectParams(ChainType::MAIN);
    }

    // Parses the arguments as a command line and runs InitConfig; nullopt means start-up
    // succeeded. Config values from an earlier call are still present when InitConfig begins,
    // which is why some tests call ResetConfig in between. The pointers in argv refer to the
    // strings in args, so args must stay unchanged until parsing is done.
    std::optional<common::ConfigError> Init(std::vector<std::string> args, common::SettingsAbortFn abort_fn = nullptr)
    {
        std::vector<const char*> argv{"veltrixd"};
        for (const auto& a : args) argv.push_back(a.c_str());
        std::string error;
        EXPECT_TRUE(g_args.ParseParameters(static_cast<int>(argv.size()), argv.data(), error)) << error;
        // A second call in the same test may bring another -datadir or network, and a path cached
        // by the first would hide it.
        g_args.ClearCachedPaths();
        return common::InitConfig(g_args, std::move(abort_fn));
    }

    // Must stay declared before datadir, whose initializer uses it: members are initialized in
    // declaration order.
    TempDir home;
    fs::path datadir{home.path() / ".veltrix"};

private:
    // Empty when HOME was not set at all, in which case TearDown unsets it rather than setting an
    // empty string.
    std::optional<std::string> m_old_home;
};

} // namespace

namespace common {
// Failures show the message, not the bytes.
void PrintTo(const ConfigError& error, std::ostream* os)
{
    *os << "kind " << static_cast<int>(error.kind) << ": " << error.message.original;
}
} // namespace common

TEST_F(InitConfigTests, FreshStartCreatesDirectoriesAndSettings)
{
    ASSERT_EQ(Init({}), std::nullopt);
    EXPECT_TRUE(fs::is_directory(datadir / "wallets"));
    // Position 0, not just any match: the warning has to be the first key of the file.
    EXPECT_EQ(ReadText(datadir / "settings.json").find("{\n    \"_warning_\": "), 0U);
    EXPECT_EQ(Params().GetNetworkType(), ChainType::MAIN);

    // The settings file is read back and rewritten at every start; the
    // network comes from the config file.
    WriteText(datadir / "veltrix.conf", "regtest=1\n");
    // Making the directory by hand turns it into an existing one, the case checked below where no
    // "wallets" is added.
    fs::create_directories(datadir / "regtest");
    WriteText(datadir / "regtest" / "settings.json", R"({"prune": 5})");
    ASSERT_EQ(Init({}), std::nullopt);
    EXPECT_EQ(Params().GetNetworkType(), ChainType::REGTEST);
    EXPECT_EQ(BaseParams().GetDataDirName(), "regtest");
    // Only the settings file sets prune, so getting 5 and not the default 0 shows that it was
    // read, and from the regtest directory.
    EXPECT_EQ(g_args.GetIntArg("-prune", 0), 5);
    EXPECT_NE(ReadText(datadir / "regtest" / "settings.json").find("\"_warning_\": "), std::string::npos);
    // An existing network directory gets no "wallets" here.
    EXPECT_FALSE(fs::exists(datadir / "regtest" / "wallets"));

    // With regtest=1 left in place, -testnet4 would be a second network choice and the run would
    // fail.
    fs::remove(datadir / "veltrix.conf");
    ASSERT_EQ(Init({"-testnet4"}), std::nullopt);
    // Unlike regtest above, this directory did not exist before the run, so it is created together
    // with its "wallets".
    EXPECT_TRUE(fs::is_directory(datadir / "testnet4" / "wallets"));
}

TEST_F(InitConfigTests, DataDirAndConfigErrors)
{
    const std::string missing{home.text() + "/missing"};
    auto error{Init({"-datadir=" + missing})};
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ConfigErrorKind::FAILED);
    EXPECT_EQ(error->message.original, "Specified data directory \"" + missing + "\" does not exist.");

    fs::create_directories(datadir);
    WriteText(datadir / "veltrix.conf", "datadir=" + missing + "\n");
    error = Init({});
    ASSERT_TRUE(error);
    // The path is the same as in the command line case; the prefix tells the user that the config
    // file supplied it.
    EXPECT_EQ(error->message.original,
              "Error reading configuration file: specified data directory \"" + missing + "\" does not exist.");

    // The datadir= value of the failed run is still in g_args and would make the next run stop at
    // the missing directory before it reached chain=foo.
    ResetConfig();
    WriteText(datadir / "veltrix.conf", "chain=foo\n");
    error = Init({});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ConfigErrorKind::FAILED);
    EXPECT_EQ(error->message.original, "Unknown chain foo.");
    EXPECT_TRUE(error->details.empty());

    // Emptied so that the next error can come from the command line alone.
    WriteText(datadir / "veltrix.conf", "");
    // Both options name the same network and are still refused: what counts is how many are given,
    // not whether they disagree.
    error = Init({"-regtest", "-chain=regtest"});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message.original,
              "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one.");
}

// Covers three ways in which a veltrix.conf in the data directory goes unused: -noconf, which is
// only logged; -conf naming another file, an error unless -allowignoredconf is given; and a
// datadir= line that leads to a directory with a file of its own.
TEST_F(InitConfigTests, IgnoredConfigFile)
{
    fs::create_directories(datadir);
    WriteText(datadir / "veltrix.conf", "");

    // -noconf: an information line only.
    {
        testlib::LogCapture log;
        ASSERT_EQ(Init({"-noconf"}), std::nullopt);
        EXPECT_NE(log.Take().find("Data directory \"" + fs::PathToUtf8(datadir) +
                                  "\" contains a \"veltrix.conf\" file which is explicitly ignored using -noconf."),
                  std::string::npos);
    }

    // -conf elsewhere, with quote and ampersand in its path.
    const fs::path odd{home.path() / "a&b\"c"};
    fs::create_directories(odd);
    const std::string other{fs::PathToUtf8(odd / "other.conf")};
    // Messages quote paths with & as the escape character, so & becomes && and a quote becomes &".
    // The directory a&b"c is thus shown as a&&b&"c.
    const std::string other_quoted{home.text() + "/a&&b&\"c/other.conf"};
    WriteText(odd / "other.conf", "");
    // The quoted path occurs twice, as the file in use and inside the -conf argument. Both the
    // error and the log check below are derived from this text.
    const std::string text{"Data directory \"" + fs::PathToUtf8(datadir) +
                           "\" contains a \"veltrix.conf\" file which is ignored, because a different configuration "
                           "file \"" + other_quoted + "\" from command line argument \"-conf=" + other_quoted +
                           "\" is being used instead. Possible ways to address this would be to:\n"
                           "- Delete or rename the \"veltrix.conf\" file in data directory \"" +
                           fs::PathToUtf8(datadir) + "\".\n"
                           "- Change datadir= or conf= options to specify one configuration file, not two, and use "
                           "includeconf= to include any other configuration files."};
    auto error{Init({"-conf=" + other})};
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ConfigErrorKind::FAILED);
    EXPECT_EQ(error->message.original, text + HINT);

    {
        // The log line has the paths sanitized: no quote or ampersand left.
        testlib::LogCapture log;
        ASSERT_EQ(Init({"-conf=" + other, "-allowignoredconf"}), std::nullopt);
        // Sanitizing drops the characters instead of escaping them: a&b"c turns into abc.
        const std::string sanitized{home.text() + "/abc/other.conf"};
        std::string logged{text};
        // Replaces both occurrences. The loop ends because the sanitized path does not contain the
        // quoted one.
        for (size_t pos; (pos = logged.find(other_quoted)) != std::string::npos;) {
            logged.replace(pos, other_quoted.size(), sanitized);
        }
        EXPECT_NE(log.Take().find(logged), std::string::npos) << logged;
    }

    // The default file moves the data directory to one with its own file.
    const fs::path moved{home.path() / "moved"};
    fs::create_directories(moved);
    WriteText(moved / "veltrix.conf", "");
    // The default file is read first and switches the data directory to one whose own veltrix.conf
    // is then the ignored file.
    WriteText(datadir / "veltrix.conf", "datadir=" + fs::PathToUtf8(moved) + "\n");
    error = Init({});
    ASSERT_TRUE(error);
    EXPECT_NE(error->message.original.find("is being used instead"), std::string::npos);
    // No -conf was given, so the message has to name the original data directory as the source of
    // the file in use.
    EXPECT_NE(error->message.original.find("from data directory \"" + fs::PathToUtf8(datadir) + "\""),
              std::string::npos)
        << error->message.original;
}

// The same broken file is met with no callback, a callback that stops and one that goes on. The
// order matters: the first two runs must leave the file untouched for the third.
TEST_F(InitConfigTests, UnreadableSettingsFile)
{
    fs::create_directories(datadir);
    const fs::path settings{datadir / "settings.json"}, backup{datadir / "settings.json.bak"};
    const std::string garbage{"{not json"};
    WriteText(settings, garbage);
    const std::string detail{"Settings file " + fs::PathToUtf8(settings) +
                             " does not contain valid JSON. This is probably caused by disk corruption or a crash, "
                             "and can be fixed by removing the file, which will reset settings to default values."};

    // No callback: the daemon stops.
    auto error{Init({})};
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ConfigErrorKind::FAILED);
    EXPECT_EQ(error->message.original, "Settings file could not be read");
    EXPECT_EQ(error->details, std::vector<std::string>{detail});
    EXPECT_EQ(ReadText(settings), garbage);

    // The callback sees the message and details and chooses to stop.
    std::vector<std::string> seen;
    // Returning true asks for the stop, reported as ABORTED to tell the user's choice from a plain
    // failure.
    error = Init({}, [&](const bilingual_str& message, const std::vector<std::string>& details) {
        EXPECT_EQ(message.original, "Settings file could not be read");
        seen = details;
        return true;
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ConfigErrorKind::ABORTED);
    EXPECT_EQ(seen, std::vector<std::string>{detail});
    EXPECT_EQ(ReadText(settings), garbage);

    // It chooses to go on: the bad file is kept as ".bak", a fresh one written.
    testlib::LogCapture log;
    ASSERT_EQ(Init({}, [](const bilingual_str&, const std::vector<std::string>&) { return false; }), std::nullopt);
    EXPECT_EQ(ReadText(backup), garbage);
    std::map<std::string, SettingsValue> values;
    std::vector<std::string> errors;
    ASSERT_TRUE(common::ReadSettings(settings, values, errors));
    // The fresh file does hold the "_warning_" key, but ReadSettings does not report it as a
    // setting.
    EXPECT_TRUE(values.empty());
    EXPECT_NE(log.Take().find("Settings file \"" + fs::PathToUtf8(settings) + "\" could not be read; moved it to \"" +
                              fs::PathToUtf8(backup) + "\""),
              std::string::npos);
}

TEST_F(InitConfigTests, SettingsWriteFailureKeepsTheFile)
{
    fs::create_directories(datadir);
    const fs::path settings{datadir / "settings.json"};
    WriteText(settings, R"({"prune": 7})");
    // Settings are written to the ".tmp" name first. On Linux each write to /dev/full fails for
    // lack of space, even for root, so the failure does not depend on file permissions.
    fs::create_symlink("/dev/full", datadir / "settings.json.tmp");

    const auto error{Init({})};
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ConfigErrorKind::SETTINGS_WRITE_FAILED);
    EXPECT_EQ(error->message.original, "Settings file could not be written");
    ASSERT_EQ(error->details.size(), 1U);
    EXPECT_NE(error->details[0].find("Unable to write settings file"), std::string::npos);
    // The failed write hit only the temporary name, so the old settings survive byte for byte.
    EXPECT_EQ(ReadText(settings), R"({"prune": 7})");

    // -nosettings: nothing read, nothing written.
    fs::remove(settings);
    // The link to /dev/full is still there, so an attempted write would make this run fail;
    // success shows that none was made.
    ASSERT_EQ(Init({"-nosettings"}), std::nullopt);
    EXPECT_FALSE(fs::exists(settings));
}

TEST_F(InitConfigTests, LoggedPathsCannotForgeLines)
{
    // Line feeds in the data directory, the -conf text and the settings path.
    const fs::path odd{home.path() / "d\n2026-01-01T00:00:00Z forged"};
    fs::create_directories(odd);
    WriteText(odd / "veltrix.conf", "");
    WriteText(odd / "other.conf", "");
    const std::string datadir_arg{"-datadir=" + fs::PathToUtf8(odd)};
    const std::string conf_arg{"-conf=" + fs::PathToUtf8(odd / "other.conf")};
    // The line feed is dropped and nothing put in its place, which joins "d" to the date.
    const std::string clean{home.text() + "/d2026-01-01T00:00:00Z forged"};
    struct Case {
        std::vector<std::string> args;
        std::string expected; // a part of the log line, paths sanitized
    };
    const std::vector<Case> cases{
        {{datadir_arg, "-noconf"}, "Data directory \"" + clean + "\" contains a \"veltrix.conf\" file which is "
                                   "explicitly ignored using -noconf."},
        {{datadir_arg, conf_arg, "-allowignoredconf"},
         "from command line argument \"-conf=" + clean + "/other.conf\" is being used instead"},
        {{datadir_arg, "-noconf", "-settings=s\n2026-01-01T00:00:00Z forged"},
         "Settings file \"" + clean + "/s2026-01-01T00:00:00Z forged\" could not be read; moved it to \"" + clean +
             "/s2026-01-01T00:00:00Z forged.bak\""},
    };
    // Only the last case names this file. A relative -settings path is resolved against the data
    // directory, and the invalid JSON triggers the log line about the backup.
    WriteText(odd / "s\n2026-01-01T00:00:00Z forged", "{not json");
    for (const auto& c : cases) {
        testlib::LogCapture log;
        ASSERT_EQ(Init(c.args, [](const bilingual_str&, const std::vector<std::string>&) { return false; }),
                  std::nullopt);
        const std::string lines{log.Take()};
        // Genuine log lines may begin with a timestamp too, so the search includes the word
        // "forged" that only the paths contain.
        EXPECT_EQ(lines.find("\n2026-01-01T00:00:00Z forged"), std::string::npos) << lines;
        EXPECT_NE(lines.find(c.expected), std::string::npos) << lines;
    }

    // The error the user is shown keeps the path as it is.
    const auto error{Init({datadir_arg, conf_arg})};
    // Without -allowignoredconf the arguments of the second case are an error again.
    ASSERT_TRUE(error);
    EXPECT_NE(error->message.original.find("-conf=" + fs::PathToUtf8(odd / "other.conf")), std::string::npos);
}
