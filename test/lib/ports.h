// Loopback TCP ports for tests, fuzz targets and benchmarks.
#ifndef VELTRIX_TEST_LIB_PORTS_H
#define VELTRIX_TEST_LIB_PORTS_H

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testlib {

// A port that was free a moment ago, for servers that tests start (the
// kernel does not hand it out again at once). 0 when no socket could be bound.
inline uint16_t FreeLoopbackPort()
{
    const int fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(addr)};
    const bool ok{bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0};
    close(fd);
    return ok ? ntohs(addr.sin_port) : 0;
}

// A loopback port that refuses connections for as long as this lives: its
// socket is bound but never listens, so no other process can take the port
// and start answering on it, as a port merely freed can be.
class RefusingPort
{
public:
    RefusingPort() : m_fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)}
    {
        if (m_fd < 0) return;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len{sizeof(addr)};
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            m_port = ntohs(addr.sin_port);
        }
    }
    ~RefusingPort()
    {
        if (m_fd >= 0) close(m_fd);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    // 0 when no socket could be bound.
    uint16_t Port() const { return m_port; }

private:
    int m_fd;
    uint16_t m_port{0};
};

} // namespace testlib

#endif // VELTRIX_TEST_LIB_PORTS_H
