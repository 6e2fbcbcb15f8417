// Loopback TCP ports for tests, fuzz targets and benchmarks.
//
// ClaimPort() is the one way a test takes a port for a server it starts.
// Its ports lie below the kernel's ephemeral range, so no outgoing
// connection on the machine and no socket bound to port 0 is ever given one;
// and each is claimed, for as long as the claiming process lives, by an
// flock on a file named after it in a directory shared by every test of
// this user, C++ and Python alike (test/functional/framework/util.py keeps
// the same scheme). A port freed by closing a socket bound to 0 can be handed
// to another process before the server binds it; a claimed one cannot.
// Thread-safe.
#ifndef VELTRIX_TEST_LIB_PORTS_H
#define VELTRIX_TEST_LIB_PORTS_H

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace testlib {

namespace ports_detail {

// The claims' directory: the same for every tree and run of this user.
inline std::string ClaimDir() { return "/tmp/veltrix-test-ports-" + std::to_string(getuid()); }

// [low, high): 11000 ports ending 1000 below the ephemeral range.
inline std::pair<int, int> ClaimRange()
{
    int low{32768};
    if (FILE* f{std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")}) {
        if (std::fscanf(f, "%d", &low) != 1) low = 32768;
        std::fclose(f);
    }
    if (low > 65536) low = 65536;
    const int from{low - 12000 < 1024 ? 1024 : low - 12000};
    return {from, from + 11000};
}

// Whether nothing is bound to 127.0.0.1:port now.
inline bool Bindable(uint16_t port)
{
    const int fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok{bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0};
    close(fd);
    return ok;
}

// The claims this process holds: each a locked file, unlinked (while still
// locked) and closed as the process ends. A killed process's locks go with
// it; the files it leaves are taken over by the next claimer.
class Claims
{
public:
    ~Claims()
    {
        // A forked child that exits shares the locks but not the claims.
        if (getpid() != m_owner) return;
        for (const auto& [path, fd] : m_held) {
            unlink(path.c_str());
            close(fd);
        }
    }
    // Whether this process now holds `port`; false when another does.
    bool Take(uint16_t port)
    {
        const std::string dir{ClaimDir()};
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
        const std::string path{dir + "/" + std::to_string(port)};
        const std::lock_guard<std::mutex> lock{m_mutex};
        if (!m_swept) Sweep(dir);
        for (const auto& held : m_held) {
            if (held.first == path) return false;
        }
        for (int attempt{0}; attempt < 3; ++attempt) {
            const int fd{open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
            if (fd < 0) return false;
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                close(fd);
                return false;
            }
            // The file may have been released (unlinked) between the open and
            // the lock: a lock on it claims nothing.
            struct stat opened{}, named{};
            if (fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 && opened.st_ino == named.st_ino &&
                opened.st_dev == named.st_dev) {
                m_held.emplace_back(path, fd);
                return true;
            }
            close(fd);
        }
        return false;
    }

private:
    // Removes the files of claims whose process is gone (killed, or a child
    // that left by _exit): a file this process can lock is nobody's.
    void Sweep(const std::string& dir)
    {
        m_swept = true;
        DIR* d{opendir(dir.c_str())};
        if (!d) return;
        while (const dirent* e{readdir(d)}) {
            if (e->d_name[0] == '.') continue;
            const std::string path{dir + "/" + e->d_name};
            const int fd{open(path.c_str(), O_RDWR | O_CLOEXEC)};
            if (fd < 0) continue;
            struct stat opened{}, named{};
            if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 &&
                opened.st_ino == named.st_ino && opened.st_dev == named.st_dev) {
                unlink(path.c_str());
            }
            close(fd);
        }
        closedir(d);
    }

    const pid_t m_owner{getpid()};
    bool m_swept{false};
    std::mutex m_mutex;
    std::vector<std::pair<std::string, int>> m_held;
};

inline Claims& ProcessClaims()
{
    static Claims claims;
    return claims;
}

// The ports from 1024 on that the node warns about when it binds one
// (IsBadPort, src/netbase.cpp; test/functional/framework/util.py keeps the
// same list): the GUI shows that warning in a box that holds its start-up.
inline bool IsWarnedPort(uint16_t port)
{
    static constexpr uint16_t warned[]{1719, 1720, 1723, 2049, 3306, 3389, 3659, 4045, 5060, 5061, 5432,
                                       5900, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6697, 10080, 27017};
    for (const uint16_t w : warned) {
        if (w == port) return true;
    }
    return false;
}

} // namespace ports_detail

// A loopback port no other test holds and nothing is bound to, claimed for
// the rest of this process's life. Throws when none can be found.
inline uint16_t ClaimPort()
{
    const auto [low, high]{ports_detail::ClaimRange()};
    static std::mutex mutex;
    static std::mt19937 rng{std::random_device{}()};
    for (int tries{0}; tries < 2000; ++tries) {
        uint16_t port;
        {
            const std::lock_guard<std::mutex> lock{mutex};
            port = static_cast<uint16_t>(std::uniform_int_distribution<int>{low, high - 1}(rng));
        }
        if (ports_detail::IsWarnedPort(port) || !ports_detail::ProcessClaims().Take(port)) continue;
        // Claimed, but something outside the scheme may still sit on it: the
        // claim stays, so no one tries it again.
        if (ports_detail::Bindable(port)) return port;
    }
    throw std::runtime_error("no loopback port could be claimed in " + ports_detail::ClaimDir());
}

// A loopback port that refuses connections for as long as this lives: its
// socket is bound but never listens, so no other process can take the port
// and start answering on it.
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
