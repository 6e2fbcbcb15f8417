// A loopback TCP port that was free a moment ago, for servers that tests,
// fuzz targets and benchmarks start (the kernel does not hand it out again
// at once). 0 when no socket could be bound.
#ifndef VELTRIX_TEST_LIB_PORTS_H
#define VELTRIX_TEST_LIB_PORTS_H

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testlib {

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

} // namespace testlib

#endif // VELTRIX_TEST_LIB_PORTS_H
