// A loopback TCP server for client tests: each accepted connection runs the
// test's handler on its own thread with a blocking descriptor. Connections
// stay open until the handler closes them or the server stops.
#ifndef VELTRIX_TEST_NET_SCRIPTED_SERVER_H
#define VELTRIX_TEST_NET_SCRIPTED_SERVER_H

#include <netaddress.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nettest {

// Blocking helpers for handlers; false / short result when the peer went away.
inline bool ReadExact(int fd, std::string& out, size_t n)
{
    out.clear();
    while (out.size() < n) {
        char buf[4096];
        const ssize_t r{read(fd, buf, std::min(sizeof(buf), n - out.size()))};
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        out.append(buf, static_cast<size_t>(r));
    }
    return true;
}

inline bool ReadLine(int fd, std::string& line)
{
    line.clear();
    for (;;) {
        char c;
        const ssize_t r{read(fd, &c, 1)};
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        if (c == '\n') return true;
        line += c;
    }
}

inline bool WriteAll(int fd, const std::string& data)
{
    size_t done{0};
    while (done < data.size()) {
        const ssize_t w{send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL)};
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// Half of the endings a client can meet: the peer closes its end.
inline void CloseWrite(int fd) { shutdown(fd, SHUT_RDWR); }

class ScriptedServer
{
public:
    // index: the connection's number, from 0.
    using Handler = std::function<void(size_t index, int fd)>;

    explicit ScriptedServer(Handler handler) : m_handler{std::move(handler)}
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        listen(m_listen, 64);
        socklen_t len = sizeof(sa);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&sa), &len);
        m_port = ntohs(sa.sin_port);
        m_accept_thread = std::thread{[this] { AcceptLoop(); }};
    }
    ~ScriptedServer() { Stop(); }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    CService Address() const
    {
        in_addr a{};
        a.s_addr = htonl(INADDR_LOOPBACK);
        return CService{CNetAddr{a}, m_port};
    }
    uint16_t Port() const { return m_port; }

    // Joins every thread; afterwards whatever the handlers recorded is safe to read.
    void Stop()
    {
        if (m_stopped) return;
        m_stopped = true;
        shutdown(m_listen, SHUT_RDWR);
        m_accept_thread.join();
        close(m_listen);
        {
            std::lock_guard lock{m_mutex};
            for (const int fd : m_fds) shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : m_threads) t.join();
        for (const int fd : m_fds) close(fd);
    }

    size_t Accepted()
    {
        std::lock_guard lock{m_mutex};
        return m_fds.size();
    }

private:
    void AcceptLoop()
    {
        for (;;) {
            const int fd{accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC)};
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            std::lock_guard lock{m_mutex};
            const size_t index{m_fds.size()};
            m_fds.push_back(fd);
            m_threads.emplace_back([this, index, fd] { m_handler(index, fd); });
        }
    }

    Handler m_handler;
    int m_listen{-1};
    uint16_t m_port{0};
    bool m_stopped{false};
    std::thread m_accept_thread;
    std::mutex m_mutex;
    std::vector<int> m_fds;
    std::vector<std::thread> m_threads;
};

} // namespace nettest

#endif // VELTRIX_TEST_NET_SCRIPTED_SERVER_H
