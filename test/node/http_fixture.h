// A real HTTP server for tests, started as the node's start-up starts it
// (InitHTTPServer, StartRPC, StartHTTPRPC, StartHTTPServer, warm-up ended)
// on loopback at a free port, plus a small blocking HTTP/1.1 client and a
// log watcher that lets a test wait for a line without sleeping.
#ifndef VELTRIX_TEST_NODE_HTTP_FIXTURE_H
#define VELTRIX_TEST_NODE_HTTP_FIXTURE_H

#include <lib/ports.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <httprpc.h>
#include <httpserver.h>
#include <logging.h>
#include <node/context.h>
#include <rpc/server.h>
#include <util/chaintype.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <lib/tempdir.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace httptest {

// Collects every log line; Wait blocks until a line holding the text came.
class LogWatcher
{
public:
    // Takes over the process-wide logger, so one watcher should be alive at a time. The callback
    // keeps `this`, which is why the class can't be copied. Declare the watcher before the Server
    // to catch start-up lines.
    LogWatcher()
    {
        auto& logger{LogInstance()};
        logger.m_print_to_console = false;
        logger.m_print_to_file = false;
        logger.StartLogging();
        logger.EnableCategory(VeltrixLog::HTTP);
        logger.EnableCategory(VeltrixLog::RPC);
        // Runs on whichever thread writes the line. The lock is dropped before the notify, so a
        // woken Wait doesn't block at once on the mutex.
        m_handle = logger.PushBackCallback([this](const std::string& line) {
            {
                std::lock_guard lock{m_mutex};
                m_lines += line;
            }
            m_cv.notify_all();
        });
    }
    // Locals are destroyed in reverse order, so a Server declared after the watcher has already
    // stopped here and its shutdown lines were still collected.
    ~LogWatcher()
    {
        LogInstance().DisableCategory(VeltrixLog::HTTP);
        LogInstance().DisableCategory(VeltrixLog::RPC);
        LogInstance().Disconnect();
    }
    LogWatcher(const LogWatcher&) = delete;
    LogWatcher& operator=(const LogWatcher&) = delete;

    // Waits until the text appears `count` times in all lines so far; gives
    // up after two minutes, naming the text and the last lines seen.
    void Wait(const std::string& text, size_t count = 1)
    {
        std::unique_lock lock{m_mutex};
        // The condition is tested before sleeping, so text logged before the call counts too. The
        // wait gives up the mutex while it sleeps, or the callback could never append.
        if (m_cv.wait_for(lock, std::chrono::seconds{WAIT_SECONDS}, [&] { return Count(text) >= count; })) return;
        // The lock is still held here, as Count and m_lines need. The failure is non-fatal: the
        // test goes on after it.
        ADD_FAILURE() << "timed out after " << WAIT_SECONDS << " s waiting for \"" << text << "\" (" << Count(text)
                      << " of " << count << " seen); last lines:\n"
                      << m_lines.substr(m_lines.size() - std::min<size_t>(m_lines.size(), 2000));
    }
    static constexpr int WAIT_SECONDS{120};
    size_t CountOf(const std::string& text)
    {
        std::lock_guard lock{m_mutex};
        return Count(text);
    }
    std::string Lines()
    {
        // Hands out a copy, so the caller can search it while other threads keep logging.
        std::lock_guard lock{m_mutex};
        return m_lines;
    }

private:
    // The caller must hold m_mutex; taking it here would lock it twice. The search moves on by one
    // character, so overlapping hits count: "aa" is found twice in "aaa".
    size_t Count(const std::string& text) const
    {
        size_t n{0};
        for (size_t pos{m_lines.find(text)}; pos != std::string::npos; pos = m_lines.find(text, pos + 1)) ++n;
        return n;
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Never trimmed, so counts cover the whole life of the watcher.
    std::string m_lines;
    VeltrixLog::Logger::CallbackHandle m_handle;
};

// The defaults describe a connection that gave no complete header: status 0, answered false.
struct Reply {
    int status{0};
    // The status line as sent, "HTTP/1.1 200 OK".
    std::string status_line;
    // Names in lower case.
    std::map<std::string, std::string> headers;
    // Shorter than Content-Length says if the connection ended early.
    std::string body;
    // False when the server closed the connection without an answer.
    bool answered{false};
};

// One TCP connection; requests on it are keep-alive unless the server closes.
class Client
{
public:
    // bind_address: the local IPv4 address to send from ("" for any).
    explicit Client(uint16_t port, const std::string& address = "127.0.0.1", const std::string& bind_address = "")
    {
        // A colon in the address selects IPv6. A bind_address is IPv4 and so fits an IPv4
        // destination only.
        const bool v6{address.find(':') != std::string::npos};
        m_fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) throw std::runtime_error("socket");
        if (!bind_address.empty()) {
            // The port stays zero, which lets the kernel pick a free local one.
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, bind_address.c_str(), &local.sin_addr);
            if (bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) throw std::runtime_error("bind");
        }
        int rc;
        if (v6) {
            sockaddr_in6 sa{};
            sa.sin6_family = AF_INET6;
            sa.sin6_port = htons(port);
            inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr);
            rc = connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        } else {
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
            rc = connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        }
        if (rc != 0) throw std::runtime_error("connect");
        // A server that never answers fails the test instead of holding it.
        const timeval limit{.tv_sec = READ_SECONDS, .tv_usec = 0};
        // Set after connect, so the limit covers reads but not the connection attempt.
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
    static constexpr int READ_SECONDS{120};
    ~Client() { close(m_fd); }
    // A copy would close the same descriptor a second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void SendRaw(const std::string& data)
    {
        size_t done{0};
        while (done < data.size()) {
            // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
            // closed connection into an error instead of a SIGPIPE that would kill the test
            // process.
            const ssize_t n{send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL)};
            if (n <= 0) return; // the server may have closed already
            done += size_t(n);
        }
    }

    // Extra headers go out as given: complete "Name: value" lines without a line end. A POST with
    // an empty body still sends "Content-Length: 0", so the server knows that nothing follows.
    void Send(const std::string& method, const std::string& target, const std::string& body = "",
              const std::vector<std::string>& headers = {})
    {
        std::string req{method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"};
        for (const auto& h : headers) req += h + "\r\n";
        if (method != "GET" && method != "HEAD") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        req += "\r\n" + body;
        SendRaw(req);
    }

    // Reads one response and leaves later bytes in m_buf for the next call, which makes several
    // requests on one connection work. Pass true after a HEAD: its answer may announce a length
    // for a body that never comes.
    Reply Read(bool head_request = false)
    {
        Reply reply;
        size_t end;
        while ((end = m_buf.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill()) return reply;
        }
        const std::string head{m_buf.substr(0, end)};
        m_buf.erase(0, end + 4);
        reply.answered = true;
        // pos marks the line end before the next header. For "HTTP/1.1 200 OK\r\nA: b" it is 15,
        // so the first header starts at 17. Without headers it is npos and the loop below is
        // skipped.
        size_t pos{head.find("\r\n")};
        reply.status_line = head.substr(0, pos);
        const size_t space{reply.status_line.find(' ')};
        // atoi stops at the blank after the code, so "HTTP/1.1 200 OK" gives 200.
        if (space != std::string::npos) reply.status = std::atoi(reply.status_line.c_str() + space + 1);
        while (pos != std::string::npos) {
            const size_t next{head.find("\r\n", pos + 2)};
            const std::string line{head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2)};
            // The first colon splits, so values may hold colons. A repeated header keeps its last
            // value.
            const size_t colon{line.find(':')};
            if (colon != std::string::npos) {
                std::string name{ToLower(line.substr(0, colon))};
                reply.headers[name] = util::TrimString(line.substr(colon + 1));
            }
            pos = next;
        }
        // These answers have no body. Without this return a missing length would mean reading
        // until the server closes, which a keep-alive connection may not do before the timeout.
        if (head_request || reply.status == 204 || reply.status == 304) return reply;
        if (auto it{reply.headers.find("content-length")}; it != reply.headers.end()) {
            // With length 3 and "[]\nHTTP" buffered, the body is "[]\n" and "HTTP" stays for the
            // next Read.
            const size_t len{std::stoul(it->second)};
            while (m_buf.size() < len) {
                if (!Fill()) break;
            }
            reply.body = m_buf.substr(0, len);
            m_buf.erase(0, std::min(len, m_buf.size()));
        } else {
            // Without a length the body ends where the connection does.
            while (Fill()) {
            }
            reply.body = std::exchange(m_buf, {});
        }
        return reply;
    }

    Reply Request(const std::string& method, const std::string& target, const std::string& body = "",
                  const std::vector<std::string>& headers = {})
    {
        Send(method, target, body, headers);
        return Read(method == "HEAD");
    }

    // True once the server closed its side (after the bytes already read).
    bool Closed()
    {
        // Drains what is left, adding it to m_buf. A timeout gives false, and so does one from an
        // earlier read, since the flag is never reset.
        while (Fill()) {
        }
        return !m_timed_out;
    }

private:
    // Adds at least one byte to m_buf or returns false, for an orderly close, an error or a
    // timeout alike.
    bool Fill()
    {
        char chunk[65536];
        const ssize_t n{recv(m_fd, chunk, sizeof(chunk), 0)};
        // An expired SO_RCVTIMEO shows up as one of these two codes. Other errors, such as a
        // reset, count as a closed connection and don't fail the test here.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            m_timed_out = true;
            ADD_FAILURE() << "timed out after " << READ_SECONDS << " s waiting for the server; unread so far: \""
                          << m_buf.substr(0, 300) << "\"";
        }
        if (n <= 0) return false;
        m_buf.append(chunk, size_t(n));
        return true;
    }
    int m_fd{-1};
    std::string m_buf;
    bool m_timed_out{false};
};

// Gives a whole header line for Send: ":f" becomes "Authorization: Basic OmY=".
inline std::string BasicAuth(const std::string& user_pass) { return "Authorization: Basic " + EncodeBase64(user_pass); }

// Server options the tests use; registered once per process.
inline void RegisterServerOptions()
{
    static std::once_flag once;
    std::call_once(once, [] {
        g_args.AddHiddenArgs({"-rpcallowip", "-rpcbind", "-rpcport", "-rpcservertimeout", "-rpcworkqueue",
                              "-rpcthreads", "-rpcuser", "-rpcpassword", "-rpccookieperms", "-rpcauth",
                              "-rpcwhitelist", "-rpcwhitelistdefault", "-rpccookiefile", "-cjdnsreachable"});
        SelectBaseParams(ChainType::REGTEST);
    });
}

// The server of one test; Start() with the options, the destructor stops it
// in shutdown's order.
class Server
{
public:
    Server() { RegisterServerOptions(); }
    // Also runs when a failed ASSERT leaves the test early.
    ~Server() { Stop(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // False when a start-up step failed (what InitHTTPServer or
    // StartHTTPRPC said is in the log).
    bool Start(std::vector<std::string> options = {})
    {
        port = testlib::ClaimPort();
        std::vector<std::string> argv{"veltrixd", "-rpcport=" + std::to_string(port),
                                      "-rpccookiefile=" + fs::PathToUtf8(cookie_path())};
        argv.insert(argv.end(), options.begin(), options.end());
        // Holds pointers into the strings of argv, which must not change from here until parsing
        // is done.
        std::vector<const char*> cargv;
        for (const auto& a : argv) cargv.push_back(a.c_str());
        std::string error;
        if (!g_args.ParseParameters(int(cargv.size()), cargv.data(), error)) throw std::runtime_error(error);

        node.shutdown_signal = &interrupt;
        // Just counts, so a `stop` call leaves the test process running. The counter is atomic
        // because server threads raise it while the test reads it.
        node.shutdown_request = [this] {
            ++shutdown_requests;
            return true;
        };
        if (!InitHTTPServer(interrupt)) return false;
        // Set before the later steps, so that Stop still cleans up when StartHTTPRPC fails.
        m_initialized = true;
        StartRPC();
        node.rpc_interruption_point = RpcInterruptionPoint;
        if (!StartHTTPRPC(std::any{&node})) return false;
        m_rpc_started = true;
        StartHTTPServer();
        // The warm-up state belongs to the process, so a later Server finds it already ended.
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
        return true;
    }

    // Does nothing before a successful InitHTTPServer or on a second call, so a test may stop
    // early and leave the rest to the destructor. StopRPC isn't called, as it works once per
    // process and later tests need RPC.
    void Stop()
    {
        if (!m_initialized) return;
        InterruptHTTPServer();
        InterruptHTTPRPC();
        if (m_rpc_started) StopHTTPRPC();
        StopHTTPServer();
        m_initialized = m_rpc_started = false;
    }

    fs::path cookie_path() const { return dir.path() / "cookie"; }
    // Reads the file anew on each call, so it needs a started server that wrote one; with
    // -rpcpassword there is none.
    std::string Cookie() const { return testlib::ReadText(cookie_path()); }
    std::string CookieAuth() const { return BasicAuth(Cookie()); }

    // Opens a new connection per call and closes it on return. auth is a complete header line, as
    // BasicAuth builds it.
    Reply Call(const std::string& body, const std::string& auth)
    {
        Client client{port};
        return client.Request("POST", "/", body, {auth});
    }
    Reply CallCookie(const std::string& body) { return Call(body, CookieAuth()); }

    // Members are destroyed after the destructor's Stop, so node and interrupt outlive the running
    // server that was given them.
    testlib::TempDir dir;
    util::SignalInterrupt interrupt;
    node::NodeContext node;
    std::atomic<int> shutdown_requests{0};
    uint16_t port{0};

private:
    bool m_initialized{false};
    bool m_rpc_started{false};
};

} // namespace httptest

#endif
