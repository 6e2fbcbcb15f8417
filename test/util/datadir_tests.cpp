// The option manager's directories and settings-file paths. They live with
// the consensus tests because the network data directory reads the selected
// base parameters.
#include <chainparamsbase.h>
#include <common/args.h>
#include <common/settings_file.h>

#include <lib/logcapture.h>
#include <lib/tempdir.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using testlib::ReadText;
using testlib::TempDir;
using testlib::WriteText;

// Exposes the sources so a test can see what the settings file gave.
class TestArgs : public ArgsManager
{
public:
    TestArgs()
    {
        for (const char* name : {"-datadir", "-blocksdir", "-settings", "-prune", "-wallet"}) {
            AddArg(name, "", ANY_VALUE, OptionsCategory::GENERAL);
        }
    }
    void Parse(std::vector<const char*> argv)
    {
        argv.insert(argv.begin(), "veltrixd");
        std::string error;
        ASSERT_TRUE(ParseParameters(static_cast<int>(argv.size()), argv.data(), error)) << error;
    }
    using ArgsManager::m_settings;
};

// Sets HOME for one test and puts the old value back.
class ScopedHome
{
public:
    explicit ScopedHome(const char* value)
    {
        if (const char* old = std::getenv("HOME")) m_old = old;
        if (value) {
            setenv("HOME", value, 1);
        } else {
            unsetenv("HOME");
        }
    }
    ~ScopedHome()
    {
        if (m_old) {
            setenv("HOME", m_old->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
    }

private:
    std::optional<std::string> m_old;
};

std::string Arg(const std::string& name, const fs::path& path)
{
    return name + "=" + fs::PathToUtf8(path);
}

} // namespace

TEST(DataDirTests, DefaultDataDir)
{
    TempDir dir;
    {
        ScopedHome home{dir.text().c_str()};
        EXPECT_EQ(GetDefaultDataDir(), dir.path() / ".veltrix");
    }
    for (const char* bad : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        ScopedHome home{bad};
        try {
            GetDefaultDataDir();
            ADD_FAILURE() << "no error for HOME=" << (bad ? bad : "(unset)");
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Cannot determine the default data directory: HOME is not set to an absolute "
                                   "path. Use -datadir=<dir> to choose one.");
        }
    }
}

TEST(DataDirTests, RoamingFolderWinsOnceItExists)
{
    TempDir dir;
    const fs::path roaming{dir.path() / "Roaming"}, local{dir.path() / "Local"};
    EXPECT_EQ(GetDefaultDataDirFromFolders(roaming, local), local / "Veltrix");
    fs::create_directories(roaming);
    EXPECT_EQ(GetDefaultDataDirFromFolders(roaming, local), local / "Veltrix");
    // Any kind of entry counts, and nothing is created.
    WriteText(roaming / "Veltrix", "");
    EXPECT_EQ(GetDefaultDataDirFromFolders(roaming, local), roaming / "Veltrix");
    EXPECT_FALSE(fs::exists(local));
}

TEST(DataDirTests, DataDirOption)
{
    TempDir dir;
    ScopedHome home{dir.text().c_str()};
    const fs::path datadir{dir.path() / "data"};
    fs::create_directories(datadir);
    WriteText(dir.path() / "file", "");

    struct Case {
        std::vector<std::string> args;
        fs::path base; // empty: no data directory
        bool check;
    };
    const std::vector<Case> cases{
        {{}, dir.path() / ".veltrix", true},
        {{"-nodatadir"}, dir.path() / ".veltrix", true},
        {{"-datadir="}, dir.path() / ".veltrix", true},
        {{Arg("-datadir", datadir)}, datadir, true},
        {{Arg("-datadir", datadir) + "/"}, datadir, true},
        {{Arg("-datadir", dir.path() / "file")}, {}, false},
        {{Arg("-datadir", dir.path() / "missing")}, {}, false},
    };
    SelectBaseParams(ChainType::MAIN);
    for (const auto& c : cases) {
        TestArgs args;
        std::vector<const char*> argv;
        for (const auto& a : c.args) argv.push_back(a.c_str());
        args.Parse(argv);
        const std::string label{c.args.empty() ? "(none)" : c.args[0]};
        EXPECT_EQ(CheckDataDirOption(args), c.check) << label;
        EXPECT_EQ(args.GetDataDirBase(), c.base) << label;
        // On main the network directory is the base itself.
        EXPECT_EQ(args.GetDataDirNet(), c.base) << label;
    }

    // A relative -datadir is taken against the working directory.
    const fs::path cwd{fs::current_path()};
    fs::current_path(dir.path());
    TestArgs relative;
    relative.Parse({"-datadir=data"});
    const fs::path got{relative.GetDataDirBase()};
    fs::current_path(cwd);
    EXPECT_EQ(got, datadir);
}

TEST(DataDirTests, NetworkDirAndCaching)
{
    TempDir dir;
    const std::string datadir_arg{Arg("-datadir", dir.path() / "later")};
    TestArgs args;
    args.Parse({datadir_arg.c_str()});
    SelectBaseParams(ChainType::REGTEST);

    // A failed lookup is not remembered: once the directory exists it is found.
    EXPECT_EQ(args.GetDataDirBase(), fs::path{});
    fs::create_directories(dir.path() / "later");
    EXPECT_EQ(args.GetDataDirBase(), dir.path() / "later");
    EXPECT_EQ(args.GetDataDirNet(), dir.path() / "later" / "regtest");
    EXPECT_FALSE(fs::exists(dir.path() / "later" / "regtest")); // nothing created

    // A found one is, until the cache is cleared.
    SelectBaseParams(ChainType::TESTNET);
    EXPECT_EQ(args.GetDataDirNet(), dir.path() / "later" / "regtest");
    args.ClearCachedPaths();
    EXPECT_EQ(args.GetDataDirNet(), dir.path() / "later" / "testnet3");
    SelectBaseParams(ChainType::MAIN);
}

TEST(DataDirTests, BlocksDir)
{
    TempDir dir;
    const fs::path datadir{dir.path() / "data"}, blocksdir{dir.path() / "blk"};
    fs::create_directories(datadir);
    fs::create_directories(blocksdir);
    const std::string d{Arg("-datadir", datadir)}, b{Arg("-blocksdir", blocksdir)};
    const std::string missing{Arg("-blocksdir", dir.path() / "missing")};

    struct Case {
        std::vector<const char*> args;
        ChainType chain;
        fs::path expected;
    };
    const std::vector<Case> cases{
        {{d.c_str()}, ChainType::MAIN, datadir / "blocks"},
        {{d.c_str()}, ChainType::REGTEST, datadir / "regtest" / "blocks"},
        {{d.c_str(), b.c_str()}, ChainType::REGTEST, blocksdir / "regtest" / "blocks"},
        {{d.c_str(), b.c_str()}, ChainType::MAIN, blocksdir / "blocks"},
        // Empty or negated: the default, as for -datadir.
        {{d.c_str(), "-blocksdir="}, ChainType::SIGNET, datadir / "signet" / "blocks"},
        {{d.c_str(), "-noblocksdir"}, ChainType::MAIN, datadir / "blocks"},
        {{d.c_str(), missing.c_str()}, ChainType::MAIN, {}},
    };
    for (const auto& c : cases) {
        TestArgs args;
        args.Parse(c.args);
        SelectBaseParams(c.chain);
        const fs::path got{args.GetBlocksDirPath()};
        EXPECT_EQ(got, c.expected) << c.args.back() << " on " << ChainTypeToString(c.chain);
        if (!c.expected.empty()) {
            EXPECT_TRUE(fs::is_directory(c.expected));
        }
    }

    // A missing data directory gives no blocks directory at all, never a
    // relative "blocks" in the working directory.
    const fs::path cwd{fs::current_path()};
    fs::current_path(dir.path());
    TestArgs args;
    const std::string bad{Arg("-datadir", dir.path() / "nodir")};
    args.Parse({bad.c_str()});
    const fs::path got{args.GetBlocksDirPath()};
    fs::current_path(cwd);
    EXPECT_EQ(got, fs::path{});
    EXPECT_FALSE(fs::exists(dir.path() / "blocks"));
    SelectBaseParams(ChainType::MAIN);
}

TEST(DataDirTests, SettingsPaths)
{
    TempDir dir;
    const std::string d{Arg("-datadir", dir.path())};
    const std::string absolute{Arg("-settings", dir.path() / "elsewhere" / "s.json")};
    SelectBaseParams(ChainType::REGTEST);
    const fs::path net{dir.path() / "regtest"};

    struct Case {
        std::vector<const char*> args;
        bool temp, backup;
        fs::path expected;
    };
    const std::vector<Case> cases{
        {{d.c_str()}, false, false, net / "settings.json"},
        {{d.c_str()}, true, false, net / "settings.json.tmp"},
        {{d.c_str()}, false, true, net / "settings.json.bak"},
        {{d.c_str()}, true, true, net / "settings.json.bak.tmp"},
        {{d.c_str(), "-settings=custom.json"}, false, true, net / "custom.json.bak"},
        {{d.c_str(), "-settings="}, false, false, net / "settings.json"},
        {{d.c_str(), absolute.c_str()}, true, false, dir.path() / "elsewhere" / "s.json.tmp"},
    };
    for (const auto& c : cases) {
        TestArgs args;
        args.Parse(c.args);
        fs::path got;
        EXPECT_TRUE(args.GetSettingsPath(&got, c.temp, c.backup));
        EXPECT_EQ(got, c.expected) << c.args.back();
    }

    TestArgs disabled;
    disabled.Parse({d.c_str(), "-nosettings"});
    fs::path untouched{"x"};
    EXPECT_FALSE(disabled.GetSettingsPath(&untouched));
    EXPECT_EQ(untouched, fs::path{"x"});
    disabled.m_settings.rw_settings["prune"] = SettingsValue{"1"};
    EXPECT_TRUE(disabled.ReadSettingsFile());
    EXPECT_EQ(disabled.m_settings.rw_settings.size(), 1U);
    EXPECT_THROW(disabled.WriteSettingsFile(), std::logic_error);
    SelectBaseParams(ChainType::MAIN);
}

TEST(DataDirTests, ReadSettingsFileWarnsAndDrops)
{
    TempDir dir;
    const std::string d{Arg("-datadir", dir.path())};
    SelectBaseParams(ChainType::MAIN);
    TestArgs args;
    args.Parse({d.c_str()});
    WriteText(dir.path() / "settings.json",
              R"({"prune": 550, "wallet": ["a", "b"], "unknown": "u", "test.prune": 1,)"
              R"( "dbcache": {"x": 1}, "listen": [["nested"]]})");

    testlib::LogCapture log;
    ASSERT_TRUE(args.ReadSettingsFile());
    const std::string lines{log.Take()};
    const auto& rw{args.m_settings.rw_settings};
    // Values the lookups cannot read are dropped, each named in the log.
    EXPECT_FALSE(rw.contains("dbcache"));
    EXPECT_FALSE(rw.contains("listen"));
    EXPECT_NE(lines.find("Dropping rw_settings value dbcache: a value of kind object cannot be read"),
              std::string::npos) << lines;
    EXPECT_NE(lines.find("Dropping rw_settings value listen: a value of kind array"), std::string::npos);
    // Unknown names stay, with one warning each.
    EXPECT_EQ(rw.at("unknown").get_str(), "u");
    EXPECT_NE(lines.find("Ignoring unknown rw_settings value unknown"), std::string::npos);
    EXPECT_EQ(lines.find("Ignoring unknown rw_settings value test.prune"), std::string::npos);
    EXPECT_EQ(args.GetIntArg("-prune", 0), 550);
    EXPECT_EQ(args.GetArgs("-wallet"), (std::vector<std::string>{"a", "b"}));

    // A failed read empties the source and reports through the list.
    WriteText(dir.path() / "settings.json", "[1]");
    std::vector<std::string> errors;
    EXPECT_FALSE(args.ReadSettingsFile(&errors));
    EXPECT_TRUE(rw.empty());
    EXPECT_EQ(errors, std::vector<std::string>{"Found non-object value [1] in settings file " +
                                               fs::PathToUtf8(dir.path() / "settings.json")});
    // Without a list the errors go to the log.
    EXPECT_FALSE(args.ReadSettingsFile());
    EXPECT_NE(log.Take().find("Found non-object value [1] in settings file"), std::string::npos);
}

TEST(DataDirTests, FailedSettingsWriteKeepsTheGoodFile)
{
    TempDir dir;
    const std::string d{Arg("-datadir", dir.path())};
    SelectBaseParams(ChainType::MAIN);
    TestArgs args;
    args.Parse({d.c_str()});
    const fs::path path{dir.path() / "settings.json"}, tmp{dir.path() / "settings.json.tmp"};

    args.m_settings.rw_settings["prune"] = SettingsValue{"1"};
    std::vector<std::string> errors;
    ASSERT_TRUE(args.WriteSettingsFile(&errors));
    const std::string good{ReadText(path)};
    EXPECT_NE(good.find("\"prune\": \"1\""), std::string::npos);
    EXPECT_FALSE(fs::exists(tmp));

    // The temporary file cannot take the bytes: the good file stays.
    args.m_settings.rw_settings["prune"] = SettingsValue{"2"};
    fs::create_symlink("/dev/full", tmp);
    EXPECT_FALSE(args.WriteSettingsFile(&errors));
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].rfind("Error: Unable to write settings file " + fs::PathToUtf8(tmp), 0), 0U) << errors[0];
    EXPECT_EQ(ReadText(path), good);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));

    // The rename fails (a non-empty directory holds the name).
    errors.clear();
    const fs::path backup{dir.path() / "settings.json.bak"};
    fs::create_directories(backup / "occupied");
    EXPECT_FALSE(args.WriteSettingsFile(&errors, /*backup=*/true));
    EXPECT_EQ(errors, std::vector<std::string>{"Failed renaming settings file " +
                                               fs::PathToUtf8(dir.path() / "settings.json.bak.tmp") + " to " +
                                               fs::PathToUtf8(backup) + "\n"});
    EXPECT_FALSE(fs::exists(dir.path() / "settings.json.bak.tmp"));
    EXPECT_EQ(ReadText(path), good);
}

TEST(DataDirTests, AbsolutePathForConfigValue)
{
    TempDir dir;
    const std::string d{Arg("-datadir", dir.path())};
    TestArgs args;
    args.Parse({d.c_str()});
    SelectBaseParams(ChainType::SIGNET);
    EXPECT_EQ(AbsolutePathForConfigValue(args, fs::path{"x.pid"}, false), dir.path() / "x.pid");
    EXPECT_EQ(AbsolutePathForConfigValue(args, fs::path{"sub/x.log"}, true), dir.path() / "signet" / "sub" / "x.log");
    EXPECT_EQ(AbsolutePathForConfigValue(args, fs::path{"/abs/x"}, true), fs::path{"/abs/x"});
    EXPECT_EQ(AbsolutePathForConfigValue(args, fs::path{}, true), fs::path{});

    // No data directory: the path comes back as given, never an assertion.
    TestArgs bad;
    const std::string missing{Arg("-datadir", dir.path() / "missing")};
    bad.Parse({missing.c_str()});
    EXPECT_EQ(AbsolutePathForConfigValue(bad, fs::path{"x.pid"}, false), fs::path{"x.pid"});
    SelectBaseParams(ChainType::MAIN);
}
