#include <util/subprocess.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

using subprocess::Popen;

struct Result {
    std::string out;
    std::string err;
    int code;
};

// The calling order of the signer client: send, communicate, wait.
Result RunArgs(const std::vector<std::string>& args, std::string_view input = {})
{
    Popen p{args};
    if (!input.empty()) p.send(input);
    auto [out, err] = p.communicate();
    EXPECT_EQ(out.buf.size(), out.length);
    EXPECT_EQ(err.buf.size(), err.length);
    Result r{{out.buf.begin(), out.buf.end()}, {err.buf.begin(), err.buf.end()}, 0};
    r.code = p.wait();
    return r;
}

Result Sh(const std::string& script, std::string_view input = {})
{
    return RunArgs({"/bin/sh", "-c", script}, input);
}

// What `seq from to` prints.
std::string Seq(int from, int to)
{
    std::string s;
    for (int i{from}; i <= to; ++i) s += std::to_string(i) + '\n';
    return s;
}

std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i{0}; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

// Compares long byte strings without printing them.
testing::AssertionResult SameBytes(const std::string& got, const std::string& want)
{
    if (got == want) return testing::AssertionSuccess();
    size_t i{0};
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at offset " << i;
}

size_t OpenFdCount()
{
    size_t n{0};
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Sets SIGPIPE's disposition for one test and restores it afterwards.
class ScopedSigpipe
{
public:
    explicit ScopedSigpipe(void (*handler)(int)) { m_old = std::signal(SIGPIPE, handler); }
    ~ScopedSigpipe() { std::signal(SIGPIPE, m_old); }

private:
    void (*m_old)(int);
};

} // namespace

TEST(SubprocessTests, ExitCodes)
{
    struct Case {
        const char* script;
        int code;
    };
    constexpr Case kCases[]{
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -KILL $$", 128 + SIGKILL},
        {"kill -TERM $$", 128 + SIGTERM},
    };
    for (const auto& c : kCases) {
        Popen p{{"/bin/sh", "-c", c.script}};
        p.communicate();
        EXPECT_EQ(p.wait(), c.code) << c.script;
        EXPECT_EQ(p.wait(), c.code) << c.script << " (second wait)";
    }
}

TEST(SubprocessTests, OutputSizesAroundBufferGrowth)
{
    for (const size_t n : {size_t{0}, size_t{1}, size_t{8191}, size_t{8192}, size_t{8193}, size_t{16384}, size_t{20000}}) {
        const auto r{Sh("head -c " + std::to_string(n) + " /dev/zero | tr '\\000' x")};
        EXPECT_TRUE(SameBytes(r.out, std::string(n, 'x'))) << n;
        EXPECT_EQ(r.err, "") << n;
        EXPECT_EQ(r.code, 0) << n;
    }
}

TEST(SubprocessTests, LargeOutputOnBothStreams)
{
    // Several MB on each stream, switching streams twice: reading one stream
    // to its end before the other would deadlock on a full pipe.
    const auto r{Sh("seq 1 600000 >&2; seq 1 800000; seq 5 400000 >&2; echo done; exit 4")};
    EXPECT_TRUE(SameBytes(r.out, Seq(1, 800000) + "done\n"));
    EXPECT_TRUE(SameBytes(r.err, Seq(1, 600000) + Seq(5, 400000)));
    EXPECT_EQ(r.code, 4);
}

TEST(SubprocessTests, InputReachesChild)
{
    // cat writes as it reads, so this also deadlocks unless the outputs are
    // drained while the input is written.
    const std::string big{Pattern(6 << 20)};
    auto r{RunArgs({"cat"}, big)};
    EXPECT_TRUE(SameBytes(r.out, big));
    EXPECT_EQ(r.code, 0);

    // One byte, then the end of input: wc sees exactly it.
    r = Sh("wc -c", "x");
    EXPECT_EQ(r.out.substr(r.out.find_first_not_of(' ')), "1\n");

    // Queued input comes before input handed to communicate.
    Popen p{{"cat"}};
    p.send("abc", 3);
    p.send("");
    auto [out, err] = p.communicate("def", 3);
    EXPECT_EQ(std::string(out.buf.begin(), out.buf.end()), "abcdef");
    p.send("late", 4); // input is closed: ignored
    EXPECT_EQ(p.wait(), 0);
}

TEST(SubprocessTests, ChildIgnoringItsInput)
{
    // SIGPIPE at its default, as in a program that never set it up: the
    // runner must survive writing to a child that has gone.
    ScopedSigpipe sigpipe{SIG_DFL};
    const std::string big{Pattern(8 << 20)};
    auto r{Sh("echo bye; exit 7", big)};
    EXPECT_EQ(r.out, "bye\n");
    EXPECT_EQ(r.code, 7);
    r = Sh("head -c 10; exit 0", big);
    EXPECT_EQ(r.out, big.substr(0, 10));
    EXPECT_EQ(r.code, 0);

    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(SubprocessTests, ArgumentsPassedVerbatim)
{
    const std::vector<std::string> args{"", "a b", "x\"y", "back\\slash\\", "\t\n", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e", "-c"};
    std::vector<std::string> argv{"/bin/sh", "-c", "printf '[%s]' \"$@\"", "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string expected;
    for (const auto& a : args) expected += "[" + a + "]";
    EXPECT_EQ(RunArgs(argv).out, expected);
}

TEST(SubprocessTests, UnpassableArgumentStartsNothing)
{
    const auto marker{std::filesystem::temp_directory_path() / ("veltrix_subprocess_marker_" + std::to_string(getpid()))};
    std::filesystem::remove(marker);
    const size_t fds_before{OpenFdCount()};
    for (const std::string& bad : {std::string{"\xff"}, std::string{"\xed\xa0\x80"}, std::string{"a\0b", 3}}) {
        EXPECT_THROW(Popen({"/bin/sh", "-c", "touch \"$1\"", "sh", marker.string(), bad}), std::range_error);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(OpenFdCount(), fds_before);
}

TEST(SubprocessTests, Utf8Validation)
{
    struct Case {
        std::string_view text;
        bool valid;
    };
    using namespace std::string_view_literals;
    const Case kCases[]{
        {""sv, true},
        {"plain ASCII"sv, true},
        {"\0"sv, true},
        {"\xc2\x80\xdf\xbf"sv, true},          // U+0080, U+07FF
        {"\xe0\xa0\x80\xed\x9f\xbf"sv, true},  // U+0800, U+D7FF
        {"\xee\x80\x80\xef\xbf\xbf"sv, true},  // U+E000, U+FFFF
        {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"sv, true}, // U+10000, U+10FFFF
        {"\x80"sv, false},                     // lone continuation byte
        {"\xc0\xaf"sv, false},                 // overlong "/"
        {"\xe0\x9f\xbf"sv, false},             // overlong U+07FF
        {"\xf0\x8f\xbf\xbf"sv, false},         // overlong U+FFFF
        {"\xed\xa0\x80"sv, false},             // surrogate U+D800
        {"\xed\xbf\xbf"sv, false},             // surrogate U+DFFF
        {"\xf4\x90\x80\x80"sv, false},         // U+110000
        {"\xf5\x80\x80\x80"sv, false},
        {"\xff"sv, false},
        {"\xe2\x82"sv, false},                 // cut short at the end
        {"\xe2\x28\xa1"sv, false},             // bad second byte
        {"\xf0\x9d\x84x"sv, false},            // bad last byte
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(subprocess::detail::IsValidUtf8(c.text), c.valid) << testing::PrintToString(std::string{c.text});
    }
}

TEST(SubprocessTests, MissingProgram)
{
    const size_t fds_before{OpenFdCount()};
    for (const char* program : {"/nonexistent/veltrix-no-such-program", "veltrix-no-such-program-on-path"}) {
        try {
            Popen p{{program, "arg"}};
            ADD_FAILURE() << program << " started";
        } catch (const subprocess::CalledProcessError& e) {
            EXPECT_EQ(e.retcode, ENOENT);
            EXPECT_STREQ(e.what(), "CreateProcess failed: No such file or directory");
        }
    }
    EXPECT_EQ(OpenFdCount(), fds_before);
    EXPECT_EQ(subprocess::get_last_error(0), "");
    EXPECT_EQ(std::string{subprocess::OSError("CreatePipe", ENOENT).what()}, "CreatePipe: No such file or directory (2)");
}

TEST(SubprocessTests, OutputHeldOpenByGrandchild)
{
    // The shell exits at once; its background child keeps the pipes and
    // echoes our input only after it ends. Nothing may be lost.
    const auto r{Sh("exec 3<&0; (cat <&3; echo tail >&2) & exit 5", "from the grandchild")};
    EXPECT_EQ(r.out, "from the grandchild");
    EXPECT_EQ(r.err, "tail\n");
    EXPECT_EQ(r.code, 5);
}

TEST(SubprocessTests, ChildStartsWithDefaultSignals)
{
    // Ignored signals and the signal mask survive exec; the child must get
    // neither our ignored SIGPIPE nor this thread's blocked SIGUSR1.
    ScopedSigpipe sigpipe{SIG_IGN};
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old);
    const auto r{RunArgs({"grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status"})};
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    ASSERT_EQ(r.code, 0) << r.err;
    for (const std::string_view field : {"SigBlk:", "SigIgn:"}) {
        const auto pos{r.out.find(field)};
        ASSERT_NE(pos, std::string::npos) << r.out;
        const uint64_t mask{std::stoull(r.out.substr(pos + field.size()), nullptr, 16)};
        EXPECT_EQ(mask & (uint64_t{1} << (SIGPIPE - 1)), 0U) << field;
        EXPECT_EQ(mask & (uint64_t{1} << (SIGUSR1 - 1)), 0U) << field;
    }
}

TEST(SubprocessTests, DestroyWithoutCommunicate)
{
    // Neither child ends by itself: cat waits for its input, yes writes
    // forever. Destruction closes both sides so they end, and leaks nothing.
    const size_t fds_before{OpenFdCount()};
    {
        Popen cat{{"cat"}};
        cat.send("never written");
    }
    {
        Popen yes{{"yes"}};
    }
    EXPECT_EQ(OpenFdCount(), fds_before);
}

TEST(SubprocessTests, OwnStandardStreamsClosed)
{
    // A daemon may run with descriptors 0 to 2 closed, so new pipes land
    // there; the child must still get its pipes as its standard streams.
    int saved[3];
    for (int fd{0}; fd < 3; ++fd) saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    for (int fd{0}; fd < 3; ++fd) close(fd);
    Result r{};
    std::string error;
    try {
        r = Sh("cat; echo err >&2", "in");
    } catch (const std::exception& e) {
        error = e.what();
    }
    for (int fd{0}; fd < 3; ++fd) {
        dup2(saved[fd], fd);
        close(saved[fd]);
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(r.out, "in");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.code, 0);
}

TEST(SubprocessTests, ConcurrentRunners)
{
    // A pipe end inherited by another runner's child would keep that child's
    // cat from ever seeing the end of its input.
    const size_t fds_before{OpenFdCount()};
    std::vector<std::thread> threads;
    std::vector<int> ok(8, 0);
    for (int t{0}; t < 8; ++t) {
        threads.emplace_back([t, &ok] {
            for (int i{0}; i < 5; ++i) {
                const std::string input(1000 + t * 100 + i, static_cast<char>('a' + t));
                const auto r{RunArgs({"cat"}, input)};
                ok[t] += (r.out == input && r.code == 0);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t{0}; t < 8; ++t) EXPECT_EQ(ok[t], 5) << "thread " << t;
    EXPECT_EQ(OpenFdCount(), fds_before);
}
