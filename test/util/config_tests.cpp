// The configuration file: line grammar, sections, error texts and includes.
// With the consensus tests because the reader asks the selected network.
#include <chainparamsbase.h>
#include <common/args.h>
#include <util/subprocess.h>

#include <lib/logcapture.h>
#include <lib/tempdir.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>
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
        // A NUL byte outside a comment is named: shown, the line would be nothing.
        {std::string{"a=1\n\n\0\0\0\n", 9}, "", "parse error on line 3: the line holds a NUL byte (a configuration "
                                                "file is text)"},
        {std::string{"\0=1", 3}, "", "parse error on line 1: the line holds a NUL byte (a configuration file is text)"},
        {std::string{"rpcuser=a\0b", 11}, "", "parse error on line 1: the line holds a NUL byte (a configuration "
                                             "file is text)"},
        {std::string{"a=1 # \0", 7}, "a=1", ""},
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

namespace {

// Hands out its text, then fails as a disk with a bad sector does.
class FailingBuf : public std::streambuf
{
public:
    explicit FailingBuf(std::string text) : m_text{std::move(text)} {}

protected:
    int_type underflow() override
    {
        if (m_given) throw std::ios_base::failure("read error");
        m_given = true;
        setg(m_text.data(), m_text.data(), m_text.data() + m_text.size());
        return traits_type::to_int_type(m_text[0]);
    }

private:
    std::string m_text;
    bool m_given{false};
};

} // namespace

TEST(ConfigFileTests, LineBoundAndStreamFailure)
{
    const std::string longest{"a=" + std::string(MAX_CONFIG_LINE_LENGTH - 2, 'x')};
    {
        TestArgs args;
        const auto [ok, error] = ReadStream(args, "rpcport=1\n" + longest + "\n" + longest);
        EXPECT_TRUE(ok) << error;
        EXPECT_EQ(args.GetArgs("-a").size(), 2U);
    }
    {
        TestArgs args;
        const auto [ok, error] = ReadStream(args, "rpcport=1\n" + longest + "x\nrpcuser=u\n");
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, "Config file \"f.conf\": line 2 is longer than 65536 bytes.");
    }
    {
        // A stream that fails is an error, not the end of the file.
        TestArgs args;
        FailingBuf buf{"rpcport=1\n"};
        std::istream stream{&buf};
        std::string error;
        EXPECT_FALSE(args.ReadConfigStream(stream, "f.conf", error));
        EXPECT_EQ(error, "Config file \"f.conf\" could not be read.");
    }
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

    // A double negative stores true, which names no file: the type error,
    // never a read of a file that happens to be called "1".
    Write("1", "a=from-1\n");
    Write("veltrix.conf", "noincludeconf=0\n");
    r = ReadFiles({});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "JSON value of type bool is not of expected type string");
    EXPECT_FALSE(args.IsArgSet("-a"));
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

namespace {

// Feeds a FIFO from its own thread: opens it for writing (which waits for
// the reader), writes `head` and then `fill` up to `total` bytes, runs
// while_open and closes. SIGPIPE is blocked in that thread, so a reader that
// stops early only ends the writing; a reader that never opens the FIFO is
// stood in for at destruction, so the test cannot hang.
class FifoWriter
{
public:
    FifoWriter(fs::path path, std::string head, char fill, size_t total, std::function<void()> while_open = {})
        : m_path{std::move(path)}
    {
        if (mkfifo(m_path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        m_thread = std::thread{[this, head = std::move(head), fill, total, while_open = std::move(while_open)] {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            const int fd{open(m_path.c_str(), O_WRONLY | O_CLOEXEC)};
            if (fd < 0) {
                m_done = true;
                return;
            }
            std::string chunk{head};
            size_t written{0};
            while (written < total) {
                chunk.resize(std::min<size_t>(64 << 10, total - written), fill);
                const ssize_t n{write(fd, chunk.data(), chunk.size())};
                if (n <= 0) break;
                written += static_cast<size_t>(n);
                chunk.clear();
            }
            if (while_open) while_open();
            close(fd);
            m_done = true;
        }};
    }
    ~FifoWriter()
    {
        // Opening a read end wakes a writer waiting in open(); closing it at
        // once makes blocked and later writes fail with EPIPE. Repeated until
        // the writer is done, since it may not have reached open() yet; a read
        // end held across the join would let it fill the pipe and wait forever.
        while (!m_done.load()) {
            const int fd{open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
            if (fd >= 0) close(fd);
            std::this_thread::yield();
        }
        m_thread.join();
    }

private:
    fs::path m_path;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

} // namespace

TEST_F(ConfigFileReadTests, SizeBoundAndReadFailures)
{
    // A regular file: up to the bound, and one byte past it.
    const std::string comment(1023, '#');
    std::string text;
    while (text.size() < MAX_CONFIG_FILE_SIZE) text += comment + "\n";
    Write("big.conf", text);
    auto r{ReadFiles({"-conf=big.conf"})};
    EXPECT_TRUE(r.ok) << r.error;
    Write("big.conf", text + "a=1\n");
    r = ReadFiles({"-conf=big.conf"});
    EXPECT_EQ(r.error, "Config file \"" + dir.text() + "/big.conf\" is larger than 4194304 bytes.");

    // An endless device.
    r = ReadFiles({"-conf=/dev/zero"});
    EXPECT_EQ(r.error, "Config file \"/dev/zero\" is larger than 4194304 bytes.");

    // A device whose read fails (EIO at address 0): never a clean end of file.
    r = ReadFiles({"-conf=/proc/self/mem"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Config file \"/proc/self/mem\" could not be read: Input/output error (5)");

    // An included FIFO whose writer goes on far past the bound, one line.
    Write("veltrix.conf", "includeconf=fifo\n");
    {
        FifoWriter writer{dir.path() / "fifo", "a=", 'z', 8 * MAX_CONFIG_FILE_SIZE};
        r = ReadFiles({});
    }
    EXPECT_EQ(r.error, "Included config file \"" + dir.text() + "/fifo\" is larger than 4194304 bytes.");
    EXPECT_FALSE(args.IsArgSet("-a"));
}

TEST_F(ConfigFileReadTests, ChildrenInheritNoConfigFile)
{
    // A descriptor left open on purpose, to show the listing sees inherited ones.
    const int marker{open((dir.path() / "marker").c_str(), O_WRONLY | O_CREAT, 0600)};
    ASSERT_GE(marker, 0);

    // While the reader is blocked in the included FIFO, with the main file
    // read before it, a child lists the descriptors it was given.
    Write("veltrix.conf", "includeconf=fifo\n");
    std::string listing;
    {
        // More than a pipe holds: the write returns only once the reader
        // has the FIFO open and is reading.
        std::string head{"rpcport=1\n"};
        while (head.size() < (256 << 10)) head += std::string(1023, '#') + "\n";
        FifoWriter writer{dir.path() / "fifo", head, '\n', head.size(), [&] {
                              subprocess::Popen child{{"/bin/sh", "-c", "ls -l /proc/$$/fd"}};
                              auto [out, err] = child.communicate();
                              listing.assign(out.buf.data(), out.length);
                              child.wait();
                          }};
        const auto r{ReadFiles({})};
        EXPECT_TRUE(r.ok) << r.error;
    }
    close(marker);
    EXPECT_EQ(args.GetArg("-rpcport", ""), "1");
    EXPECT_NE(listing.find(dir.text() + "/marker"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(dir.text() + "/fifo"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(dir.text() + "/veltrix.conf"), std::string::npos) << listing;
}
