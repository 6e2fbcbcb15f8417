// The configuration file: line grammar, sections, error texts and includes.
// With the consensus tests because the reader asks the selected network.
#include <chainparamsbase.h>
#include <common/args.h>

#include <lib/logcapture.h>
#include <lib/tempdir.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using testlib::TempDir;
using testlib::WriteText;

class TestArgs : public ArgsManager
{
public:
    TestArgs()
    {
        for (const char* name : {"-a", "-rpcport", "-rpcuser", "-rpcpassword", "-debug", "-reindex", "-conf",
                                 "-includeconf", "-datadir", "-testnet", "-regtest", "-chain"}) {
            AddArg(name, "", ANY_VALUE, OptionsCategory::GENERAL);
        }
    }
    void Parse(std::vector<std::string> args)
    {
        std::vector<const char*> argv{"veltrixd"};
        for (const auto& a : args) argv.push_back(a.c_str());
        std::string error;
        ASSERT_TRUE(ParseParameters(static_cast<int>(argv.size()), argv.data(), error)) << error;
    }
    // The config source as text: "section.name=value" per value, in order;
    // negations as false.
    std::string Config() const
    {
        LOCK(m_lock);
        std::string out;
        for (const auto& [section, options] : m_settings.ro_config) {
            for (const auto& [name, values] : options) {
                for (const auto& value : values) {
                    if (!out.empty()) out += " ";
                    out += (section.empty() ? "" : section + ".") + name + "=" +
                           (value.is_bool() ? value.write() : value.get_str());
                }
            }
        }
        return out;
    }
    std::string Sections() const
    {
        LOCK(m_lock);
        std::string out;
        for (const auto& s : m_config_sections) out += "[" + s.name + "@" + s.file + ":" + std::to_string(s.line) + "]";
        return out;
    }
};

struct ReadResult {
    bool ok;
    std::string error;
};

ReadResult ReadStream(TestArgs& args, const std::string& text, bool ignore_invalid_keys = false)
{
    std::istringstream stream{text};
    std::string error;
    const bool ok{args.ReadConfigStream(stream, "f.conf", error, ignore_invalid_keys)};
    return {ok, error};
}

} // namespace

TEST(ConfigFileTests, LineGrammar)
{
    struct Case {
        std::string text;
        std::string config; // what is stored, when the read succeeds
        std::string error;  // empty: success
    };
    const std::vector<Case> cases{
        {"a = b = c", "a=b = c", ""},
        {"\n# only a comment\n\n a=1 # trailing\n", "a=1", ""},
        {"a=1\r\nrpcport=2\r\n", "a=1 rpcport=2", ""},
        {"a=", "a=", ""},
        {"rpcuser=a#b", "rpcuser=a", ""},
        {"noa=1", "a=false", ""},
        {"a=1\nnoa=0", "a=1 a=true", ""},
        {" [test] \nrpcport=1\n[]\na=2", "a=2 test.rpcport=1", ""},
        {"[ te st ]\nrpcport=1", " te st .rpcport=1", ""},
        {"regtest.rpcport=5\n[test]\na=1", "regtest.rpcport=5 test.a=1", ""},
        {"[test", "", "parse error on line 1: [test"},
        {"[test]=1", "", "Invalid configuration value [test]"},
        {"\n# c\n-rpcport=1", "",
         "parse error on line 3: -rpcport, options in configuration file must be specified without leading -"},
        {"nodebug", "", "parse error on line 1: nodebug, if you intended to specify a negated option, use nodebug=1 "
                        "instead"},
        {"n", "", "parse error on line 1: n"},
        {"rpcpassword=ab#cd", "", "parse error on line 1, using # in rpcpassword can be ambiguous and should be avoided"},
        {"[test]\nrpcpassword=x#", "", "parse error on line 2, using # in rpcpassword can be ambiguous and should be "
                                       "avoided"},
        {"foo.bar.baz=1", "", "Invalid configuration value foo.bar.baz"},
        {"\xEF\xBB\xBF" "a=1", "", "Invalid configuration value \xEF\xBB\xBF" "a"},
        {"conf=x", "", "conf cannot be set in the configuration file; use includeconf= if you want to include "
                       "additional config files"},
        {"noconf=1", "", "conf cannot be set in the configuration file; use includeconf= if you want to include "
                         "additional config files"},
        {"[test]\nconf=x", "", "conf cannot be set in the configuration file; use includeconf= if you want to "
                               "include additional config files"},
    };
    for (const auto& c : cases) {
        TestArgs args;
        const auto [ok, error] = ReadStream(args, c.text);
        EXPECT_EQ(ok, c.error.empty()) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        if (ok) {
            EXPECT_EQ(args.Config(), c.config) << c.text;
        }
    }
}

TEST(ConfigFileTests, SectionRecords)
{
    TestArgs args;
    ASSERT_TRUE(ReadStream(args, "regtest.rpcport=1\nfoo.bar.baz=2\n[test]\nrpcport=3\nmain.a=4\n[x]", true).ok);
    // A prefixed name records its section; a name only prefixed by the
    // header does not.
    EXPECT_EQ(args.Sections(), "[regtest@f.conf:1][foo.bar@f.conf:2][test@f.conf:3][test.main@f.conf:5][x@f.conf:6]");
}

TEST(ConfigFileTests, ErrorsNeverShowValues)
{
    for (const char* text : {"-rpcpassword=hunter2", "rpcpassword hunter2", "rpcpassword=hun#ter2",
                             "-rpcpassword hunter2=x", "rpcpassword\thunter2", "norpcpassword hunter2"}) {
        TestArgs args;
        const auto [ok, error] = ReadStream(args, text);
        EXPECT_FALSE(ok) << text;
        EXPECT_NE(error.find("rpcpassword"), std::string::npos) << error;
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
        EXPECT_EQ(error.find("hun"), std::string::npos) << error;
    }
}

TEST(ConfigFileTests, UnknownKeysAndReindexAreLogged)
{
    testlib::LogCapture log;
    TestArgs args;
    ASSERT_TRUE(ReadStream(args, "zzz=1\nreindex=0\ntest.yyy=2\na=3", /*ignore_invalid_keys=*/true).ok);
    EXPECT_EQ(args.Config(), "a=3 reindex=0");
    const std::string lines{log.Take()};
    EXPECT_NE(lines.find("Ignoring unknown configuration value zzz"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Ignoring unknown configuration value test.yyy"), std::string::npos);
    EXPECT_NE(lines.find("reindex=1 is set in the configuration file, which will significantly slow down startup."),
              std::string::npos);
}

class ConfigFileReadTests : public testing::Test
{
protected:
    void SetUp() override { SelectBaseParams(ChainType::MAIN); }
    void TearDown() override { SelectBaseParams(ChainType::MAIN); }

    ReadResult ReadFiles(std::vector<std::string> extra_args)
    {
        extra_args.insert(extra_args.begin(), "-datadir=" + dir.text());
        args.Parse(extra_args);
        std::string error;
        const bool ok{args.ReadConfigFiles(error)};
        return {ok, error};
    }
    void Write(const std::string& name, const std::string& text) { WriteText(dir.path() / fs::PathFromUtf8(name), text); }

    TempDir dir;
    TestArgs args;
};

TEST_F(ConfigFileReadTests, DefaultLocationAndConfOption)
{
    // No file at the default location: success with nothing read.
    auto r{ReadFiles({})};
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(args.Config(), "");
    EXPECT_EQ(args.GetConfigFilePath(), dir.path() / "veltrix.conf");

    // An empty -conf counts as given: the default file must be there.
    r = ReadFiles({"-conf="});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "specified config file \"" + dir.text() + "/veltrix.conf\" could not be opened.");

    r = ReadFiles({"-conf=missing.conf"});
    EXPECT_EQ(r.error, "specified config file \"" + dir.text() + "/missing.conf\" could not be opened.");

    fs::create_directories(dir.path() / "d.conf");
    r = ReadFiles({"-conf=d.conf"});
    EXPECT_EQ(r.error, "Config file \"" + dir.text() + "/d.conf\" is a directory.");

    Write("veltrix.conf", "a=1\nincludeconf=inc.conf\n");
    Write("inc.conf", "rpcport=2\n");
    r = ReadFiles({});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(args.Config(), "a=1 includeconf=inc.conf rpcport=2");

    // -noconf reads nothing and follows no include.
    r = ReadFiles({"-noconf"});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(args.Config(), "");
    EXPECT_EQ(args.GetConfigFilePath(), fs::path{});

    // A stale value from an earlier read never survives a new one.
    Write("other.conf", "rpcuser=u\n");
    r = ReadFiles({"-conf=" + dir.text() + "/other.conf"});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(args.Config(), "rpcuser=u");
}

TEST_F(ConfigFileReadTests, IncludesAreOneLevelDeep)
{
    // The network section is chosen by the main file's default section.
    Write("veltrix.conf", "testnet=1\n[test]\nincludeconf=x.conf\n[regtest]\nincludeconf=never.conf\n");
    Write("x.conf", "rpcport=5\nincludeconf=y.conf\n[test]\nincludeconf=z.conf\n");
    Write("y.conf", "a=from-y\n");
    Write("z.conf", "a=from-z\n");
    testlib::LogCapture log;
    testing::internal::CaptureStderr();
    const auto r{ReadFiles({})};
    const std::string err{testing::internal::GetCapturedStderr()};
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(args.Config(), "includeconf=y.conf rpcport=5 testnet=1 regtest.includeconf=never.conf "
                             "test.includeconf=x.conf test.includeconf=z.conf");
    EXPECT_EQ(err, "warning: -includeconf cannot be used from included files; ignoring -includeconf=z.conf\n"
                   "warning: -includeconf cannot be used from included files; ignoring -includeconf=y.conf\n");
    EXPECT_NE(log.Take().find("Included configuration file x.conf"), std::string::npos);

    // An included file that picks another network: that section's includes
    // were never read, and are reported.
    Write("veltrix.conf", "includeconf=n.conf\n[regtest]\nincludeconf=r.conf\n");
    Write("n.conf", "regtest=1\n");
    Write("r.conf", "a=from-r\n");
    testing::internal::CaptureStderr();
    const auto r2{ReadFiles({})};
    ASSERT_TRUE(r2.ok) << r2.error;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: -includeconf cannot be used from included files; ignoring -includeconf=r.conf\n");
    EXPECT_EQ(args.Config(), "includeconf=n.conf regtest=1 regtest.includeconf=r.conf");
}

TEST_F(ConfigFileReadTests, IncludeNegationsAndErrors)
{
    Write("veltrix.conf", "includeconf=a.conf\nnoincludeconf=1\nincludeconf=b.conf\n");
    Write("a.conf", "a=from-a\n");
    Write("b.conf", "a=from-b\n");
    auto r{ReadFiles({})};
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(args.GetArg("-a", ""), "from-b");

    // -noincludeconf on the command line disables every include.
    r = ReadFiles({"-noincludeconf"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(args.IsArgSet("-a"));

    Write("veltrix.conf", "includeconf=missing.conf\n");
    r = ReadFiles({});
    EXPECT_EQ(r.error, "Failed to include configuration file missing.conf");

    fs::create_directories(dir.path() / "dir.conf");
    Write("veltrix.conf", "includeconf=dir.conf\n");
    r = ReadFiles({});
    EXPECT_EQ(r.error, "Included config file \"" + dir.text() + "/dir.conf\" is a directory.");

    // An error inside an included file is the reader's own.
    Write("veltrix.conf", "includeconf=bad.conf\n");
    Write("bad.conf", "\n-rpcpassword=secret\n");
    r = ReadFiles({});
    EXPECT_EQ(r.error, "parse error on line 2: -rpcpassword, options in configuration file must be specified "
                       "without leading -");

    // A double negative reads as an include of "1", not as a type error.
    Write("veltrix.conf", "noincludeconf=0\n");
    r = ReadFiles({});
    EXPECT_EQ(r.error, "Failed to include configuration file 1");
}

TEST_F(ConfigFileReadTests, DataDirFromFile)
{
    const fs::path other{dir.path() / "other"};
    fs::create_directories(other);
    Write("veltrix.conf", "datadir=" + fs::PathToUtf8(other) + "\n");
    auto r{ReadFiles({"-conf=" + dir.text() + "/veltrix.conf"})};
    ASSERT_TRUE(r.ok) << r.error;
    // The -datadir on the command line still wins over the file.
    EXPECT_EQ(args.GetDataDirBase(), dir.path());

    TestArgs fresh;
    const std::string conf{"-conf=" + dir.text() + "/veltrix.conf"};
    fresh.Parse({conf});
    std::string error;
    ASSERT_TRUE(fresh.ReadConfigFiles(error)) << error;
    EXPECT_EQ(fresh.GetDataDirBase(), other);

    Write("veltrix.conf", "datadir=" + dir.text() + "/missing\n");
    TestArgs missing;
    missing.Parse({conf});
    EXPECT_FALSE(missing.ReadConfigFiles(error));
    EXPECT_EQ(error, "specified data directory \"" + dir.text() + "/missing\" does not exist.");

    // A -datadir that names no directory fails before any file is read.
    r = ReadFiles({"-datadir=" + dir.text() + "/nodir"});
    EXPECT_EQ(r.error, "specified data directory \"" + dir.text() + "/nodir\" does not exist.");
}
