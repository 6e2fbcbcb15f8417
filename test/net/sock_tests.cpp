/*
 * Exercises the Sock wrapper over real kernel sockets: Unix socket pairs for line reading,
 * sending, waiting and closing, and TCP on loopback for listening, connecting and accepting. Most
 * tests play both peers on one thread, so data is written before the other end reads it and a zero
 * time-out is enough. Calls that give up throw, and Error turns the exception into text to
 * compare. The SIGPIPE action, the mock time and the descriptor limit belong to the whole process,
 * so the tests that change them also put them back.
 */
#include <netbase.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {
struct Pair {
    std::unique_ptr<Sock> a, b;
};

// Both ends are non-blocking, so a Recv with nothing queued returns instead of hanging the one
// thread. Resetting either pointer closes that end.
Pair SocketPair()
{
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    return {std::make_unique<Sock>(fds[0]), std::make_unique<Sock>(fds[1])};
}

// The text must fit the socket buffer, as one Send has to take it whole. A failed ASSERT here
// leaves only this helper; the calling test goes on.
void Put(const Sock& s, std::string_view text)
{
    ASSERT_EQ(s.Send(text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
}

// Returns the text of a std::runtime_error, or a fixed marker when fn returned normally.
// Exceptions of other types pass through and fail the test.
std::string Error(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

// The destructor also runs when a failed ASSERT returns early, so no later test inherits a mock
// clock.
struct MockTimeReset {
    ~MockTimeReset() { SetMockTime(0); }
};
} // namespace

TEST(SockTests, RecvUntilTerminator)
{
    CThreadInterrupt interrupt;
    {
        auto [a, b] = SocketPair();
        Put(*a, "first\nsecond\nrest");
        EXPECT_EQ(b->RecvUntilTerminator('\n', 0ms, interrupt, 100), "first");
        EXPECT_EQ(b->RecvUntilTerminator('\n', 0ms, interrupt, 100), "second");
        // Bytes after a terminator must stay in the socket: the two calls took 6 and 7 bytes,
        // newline included, which leaves exactly the 4 of "rest".
        char buf[8];
        ASSERT_EQ(b->Recv(buf, sizeof(buf), 0), 4);
        EXPECT_EQ(std::string(buf, 4), "rest");
    }
    struct Case {
        std::string sent;
        // The limit counts the terminator: nine digits and the newline fit 10, while ten digits
        // put the newline at byte 11 and throw.
        size_t max_data;
        bool close;
        std::chrono::milliseconds timeout;
        std::string result; // the line or the error text
    };
    const Case cases[] = {
        {"123456789\n", 10, false, 5s, "123456789"},
        {"1234567890\n", 10, false, 5s, "Received too many bytes without a terminator (10)"},
        {"abc\n", 0, false, 5s, "Received too many bytes without a terminator (0)"},
        {"abc", 100, true, 5s, "Connection unexpectedly closed by peer"},
        {"abc", 100, false, 0ms, "Receive timeout (received 3 bytes without terminator before that)"},
    };
    for (const auto& c : cases) {
        auto [a, b] = SocketPair();
        Put(*a, c.sent);
        // The queued bytes outlive the close: the reader gets "abc" first and then the end of the
        // stream.
        if (c.close) a.reset();
        std::string got;
        const std::string err = Error([&] { got = b->RecvUntilTerminator('\n', c.timeout, interrupt, c.max_data); });
        EXPECT_EQ(err == "(no error)" ? got : err, c.result) << c.sent;
    }
    {
        auto [a, b] = SocketPair();
        // Raised before the call and with nothing sent, so the read ends at once instead of after
        // ten seconds.
        interrupt();
        EXPECT_EQ(Error([&] { b->RecvUntilTerminator('\n', 10s, interrupt, 100); }),
                  "Receive interrupted (received 0 bytes without terminator before that)");
        interrupt.reset();
    }
}

TEST(SockTests, SendComplete)
{
    CThreadInterrupt interrupt;
    auto [a, b] = SocketPair();
    a->SendComplete(std::string_view{"hello\n"}, 0ms, interrupt);
    EXPECT_EQ(b->RecvUntilTerminator('\n', 0ms, interrupt, 100), "hello");

    // Fill the buffer: a zero time-out still tries once, then reports what it sent.
    int small = 4096;
    // Nobody reads from b, so with a small send buffer the 4 MiB (4 << 20 = 4194304 bytes) cannot
    // all go out.
    ASSERT_EQ(a->SetSockOpt(SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    const std::vector<unsigned char> big(4 << 20, 'x');
    const std::string err = Error([&] { a->SendComplete(big, 0ms, interrupt); });
    EXPECT_TRUE(err.starts_with("Send timeout (sent only ")) << err;
    EXPECT_TRUE(err.ends_with(" of 4194304 bytes before that)")) << err;

    interrupt();
    const std::string err2 = Error([&] { a->SendComplete(big, 10s, interrupt); });
    EXPECT_TRUE(err2.starts_with("Send interrupted (sent only ")) << err2;
    interrupt.reset();
}

TEST(SockTests, PeerResetCostsAnExceptionNotTheProcess)
{
    // SIGPIPE keeps its default action: a send without MSG_NOSIGNAL would kill us.
    struct sigaction old{};
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);
    CThreadInterrupt interrupt;
    auto [a, b] = SocketPair();
    b.reset();
    const std::string err = Error([&] { a->SendComplete(std::string_view{"data"}, 1s, interrupt); });
    EXPECT_TRUE(err.starts_with("send(): ")) << err;
    EXPECT_NE(err.find("(32)"), std::string::npos) << err; // EPIPE
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(SockTests, DeadlinesIgnoreMockTime)
{
    MockTimeReset reset;
    CThreadInterrupt interrupt;
    for (const int64_t mock : {int64_t{1}, int64_t{4'000'000'000}}) {
        SetMockTime(mock);
        auto [a, b] = SocketPair();
        Put(*a, "partial");
        // A mock clock frozen in the past or future must not make this hang or end early.
        EXPECT_EQ(Error([&] { b->RecvUntilTerminator('\n', 20ms, interrupt, 100); }),
                  "Receive timeout (received 7 bytes without terminator before that)");
    }
}

TEST(SockTests, IsConnectedAndClose)
{
    auto [a, b] = SocketPair();
    std::string msg;
    EXPECT_TRUE(a->IsConnected(msg));
    Put(*b, "x");
    EXPECT_TRUE(a->IsConnected(msg));
    char c;
    // The check above must have left this byte in place. Taking it out now makes the end of the
    // stream the next thing to find once b closes.
    ASSERT_EQ(a->Recv(&c, 1, 0), 1);
    b.reset();
    EXPECT_FALSE(a->IsConnected(msg));
    EXPECT_EQ(msg, "closed");

    Sock moved{std::move(*a)};
    EXPECT_FALSE(a->IsConnected(msg));
    EXPECT_EQ(msg, "not connected");
    EXPECT_TRUE(*a == INVALID_SOCKET);
    EXPECT_FALSE(moved == INVALID_SOCKET);
}

TEST(SockTests, NetworkErrorText)
{
    EXPECT_EQ(NetworkErrorString(EPIPE), "Broken pipe (32)");
    EXPECT_EQ(NetworkErrorString(100000), "Unknown error (100000)");
}

TEST(SockTests, WaitManyBeyondFdSetSize)
{
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit raised = old;
    raised.rlim_cur = std::min<rlim_t>(old.rlim_max, 4096);
    if (raised.rlim_cur < 2600) GTEST_SKIP() << "hard descriptor limit too low";
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    {
        std::vector<Pair> pairs;
        for (int i = 0; i < 1200; ++i) pairs.push_back(SocketPair());
        // Past 1024, the size of an fd_set on Linux, which select could not handle.
        ASSERT_GT(pairs.back().b->Get(), 1024);
        Sock::EventsPerSock events;
        std::vector<std::shared_ptr<const Sock>> keys;
        for (auto& p : pairs) {
            // The event map is keyed by shared pointers; keys holds them in creation order so that
            // index i still matches pairs[i].
            std::shared_ptr<const Sock> s{std::move(p.b)};
            keys.push_back(s);
            events.emplace(s, Sock::Events{Sock::RECV});
        }
        // Only every 7th socket gets data, the last one too.
        for (size_t i = 0; i < pairs.size(); ++i) {
            // 1199 leaves a remainder of 2 when divided by 7, so the last socket needs its own
            // condition.
            if (i % 7 == 0 || i == pairs.size() - 1) Put(*pairs[i].a, "z");
        }
        ASSERT_TRUE(keys.front()->WaitMany(0ms, events));
        for (size_t i = 0; i < keys.size(); ++i) {
            const bool want = i % 7 == 0 || i == keys.size() - 1;
            EXPECT_EQ(events.at(keys[i]).occurred, want ? Sock::RECV : 0) << i;
        }
        EXPECT_TRUE(keys.back()->IsSelectable());
    }
    // The block above has closed its sockets by now, before the limit drops.
    setrlimit(RLIMIT_NOFILE, &old);
}

TEST(SockTests, WaitReportsErrorWithoutRequest)
{
    auto [a, b] = SocketPair();
    b.reset();
    std::shared_ptr<const Sock> s{std::move(a)};
    // No event is requested; a closed peer must be reported all the same.
    Sock::EventsPerSock events{{s, Sock::Events{0}}};
    ASSERT_TRUE(s->WaitMany(0ms, events));
    EXPECT_TRUE(events.at(s).occurred & Sock::ERR);
}

TEST(SockTests, TcpLoopbackAndChildInheritsNothing)
{
    for (const char* host : {"127.0.0.1", "::1"}) {
        const CService bind_to = LookupNumeric(host, 0);
        auto listener = CreateSock(bind_to.GetSAFamily(), SOCK_STREAM, IPPROTO_TCP);
        ASSERT_TRUE(listener) << host;
        sockaddr_storage ss{};
        socklen_t len = sizeof(ss);
        ASSERT_TRUE(bind_to.GetSockAddr(reinterpret_cast<sockaddr*>(&ss), &len));
        // Only the bind shows whether the machine has this loopback address. The skip ends the
        // whole test, so IPv4 comes first in the list.
        if (listener->Bind(reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            GTEST_SKIP() << "no " << host << " loopback here";
        }
        ASSERT_EQ(listener->Listen(SOMAXCONN), 0);
        const CService bound = GetBindAddress(*listener);
        EXPECT_NE(bound.GetPort(), 0);
        EXPECT_EQ(static_cast<const CNetAddr&>(bound), static_cast<const CNetAddr&>(bind_to));

        auto client = CreateSock(bound.GetSAFamily(), SOCK_STREAM, IPPROTO_TCP);
        ASSERT_TRUE(client);
        len = sizeof(ss);
        ASSERT_TRUE(bound.GetSockAddr(reinterpret_cast<sockaddr*>(&ss), &len));
        const int rc = client->Connect(reinterpret_cast<sockaddr*>(&ss), len);
        // A non-blocking connect may still be in progress here; the listener's Wait below sees it
        // through.
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
        Sock::Event ev{0};
        ASSERT_TRUE(listener->Wait(5s, Sock::RECV, &ev));
        ASSERT_EQ(ev, Sock::RECV);
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof(peer);
        auto accepted = listener->Accept(reinterpret_cast<sockaddr*>(&peer), &peer_len);
        ASSERT_TRUE(accepted);
        // On Linux an accepted socket does not inherit these flags from its listener, so each one
        // is checked.
        for (const Sock* s : {listener.get(), client.get(), accepted.get()}) {
            const int fl = fcntl(s->Get(), F_GETFD);
            EXPECT_TRUE(fl & FD_CLOEXEC);
            EXPECT_TRUE(fcntl(s->Get(), F_GETFL) & O_NONBLOCK);
        }
        int nodelay = 0;
        socklen_t nl = sizeof(nodelay);
        ASSERT_EQ(client->GetSockOpt(IPPROTO_TCP, TCP_NODELAY, &nodelay, &nl), 0);
        EXPECT_NE(nodelay, 0);

        CThreadInterrupt interrupt;
        client->SendComplete(std::string_view{"ping\n"}, 5s, interrupt);
        EXPECT_EQ(accepted->RecvUntilTerminator('\n', 5s, interrupt, 100), "ping");

        // A child that runs a program sees none of these descriptors.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Descriptor numbers survive fork and exec, so the shell can look them up in its own
            // /proc/self/fd. It exits with 1 when one is open and 0 when none is; 2 means the
            // shell did not start.
            const std::string fds = std::to_string(listener->Get()) + " " + std::to_string(client->Get()) + " " +
                                    std::to_string(accepted->Get());
            const std::string script = "for fd in " + fds + "; do [ -e /proc/self/fd/$fd ] && exit 1; done; exit 0";
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            _exit(2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << host;
    }
}

TEST(SockTests, CreateSockRefusesUnspec)
{
    EXPECT_EQ(CreateSockOS(AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP), nullptr);
}
