// Test-only: a loopback TCP port that was free a moment ago, for servers a
// test starts (the kernel does not hand it out again at once).
#ifndef VELTRIX_TEST_LIB_PORTS_H
#define VELTRIX_TEST_LIB_PORTS_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testlib {

inline uint16_t FreeLoopbackPort()
{
    const int fd{socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(addr)};
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    close(fd);
    return ntohs(addr.sin_port);
}

} // namespace testlib

#endif // VELTRIX_TEST_LIB_PORTS_H
