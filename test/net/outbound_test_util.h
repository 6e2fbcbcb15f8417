// Helpers of the outbound policy tests: a replaced resolver, chain
// parameters with the test's own DNS and fixed seeds, a log capture that a
// test can wait on while the network threads write to it, and a network
// namespace for connections to routable addresses.
#ifndef VELTRIX_TEST_NET_OUTBOUND_TEST_UTIL_H
#define VELTRIX_TEST_NET_OUTBOUND_TEST_UTIL_H

#include <kernel/chainparams.h>
#include <logging.h>
#include <net.h>
#include <netbase.h>

#include <net/connman_test_util.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nettest {

// Names answer the listed addresses (a name may be listed more than once);
// numeric texts are parsed as usual; every other name answers nothing.
class FakeNames
{
public:
    explicit FakeNames(const std::vector<std::pair<std::string, std::string>>& answers)
    {
        for (const auto& [name, ip] : answers) {
            for (const CNetAddr& a : ResolveWithGetAddrInfo(ip, false)) m_answers[name].push_back(a);
        }
        m_saved = g_dns_lookup;
        g_dns_lookup = [this](const std::string& name, bool allow) -> std::vector<CNetAddr> {
            auto numeric = ResolveWithGetAddrInfo(name, false);
            if (!numeric.empty()) return numeric;
            ++m_queries;
            if (!allow) return {};
            auto it = m_answers.find(name);
            return it == m_answers.end() ? std::vector<CNetAddr>{} : it->second;
        };
    }
    ~FakeNames() { g_dns_lookup = m_saved; }
    FakeNames(const FakeNames&) = delete;
    FakeNames& operator=(const FakeNames&) = delete;
    size_t Queries() const { return m_queries; }

private:
    std::map<std::string, std::vector<CNetAddr>> m_answers;
    std::atomic<size_t> m_queries{0};
    DnsLookupFunction m_saved;
};

// Regtest with the test's DNS seed names and fixed seed bytes.
class TestChainParams : public CChainParams
{
public:
    TestChainParams(std::vector<std::string> dns_seeds, std::vector<uint8_t> fixed_seeds)
        : CChainParams(*CChainParams::RegTest({}))
    {
        dnsSeeds = std::move(dns_seeds);
        fixedSeedBytes = std::move(fixed_seeds);
    }
};

// Peers whose handshake is done: they are on the peer list by then.
inline size_t VerackedPeers(TestMsgProc& p)
{
    size_t n{0};
    for (const auto& [id, msgs] : p.m_received) {
        n += std::any_of(msgs.begin(), msgs.end(), [](const auto& m) { return m.first == NetMsgType::VERACK; });
    }
    return n;
}

// A fresh connection manager of the node on other chain parameters.
inline void UseParams(TestNode& n, const CChainParams& params, uint64_t seed = 1)
{
    n.connman = std::make_unique<CConnman>(seed, seed + 1, n.addrman, n.netgroup, params);
    n.msgproc.connman = n.connman.get();
}

// The logger's lines as they come, from any thread.
class WaitLog
{
public:
    WaitLog()
    {
        auto& logger{LogInstance()};
        logger.m_print_to_console = false;
        logger.m_print_to_file = false;
        logger.StartLogging();
        logger.PushBackCallback([this](const std::string& line) {
            std::lock_guard l{m_mutex};
            m_text += line;
            m_cv.notify_all();
        });
    }
    ~WaitLog() { LogInstance().Disconnect(); }
    WaitLog(const WaitLog&) = delete;
    WaitLog& operator=(const WaitLog&) = delete;

    // Waits for the text to appear n times; false only if it never does.
    bool WaitFor(const std::string& s, size_t n = 1)
    {
        std::unique_lock l{m_mutex};
        return m_cv.wait_for(l, std::chrono::seconds{60}, [&] { return CountLocked(s) >= n; });
    }
    bool Contains(const std::string& s) { return Count(s) > 0; }
    size_t Count(const std::string& s)
    {
        std::lock_guard l{m_mutex};
        return CountLocked(s);
    }
    std::string Text()
    {
        std::lock_guard l{m_mutex};
        return m_text;
    }

private:
    size_t CountLocked(const std::string& s) const
    {
        size_t n{0};
        for (size_t pos = m_text.find(s); pos != std::string::npos; pos = m_text.find(s, pos + 1)) ++n;
        return n;
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_text;
};

// Queues a "verack" to an outbound onion peer (on one end of a socket
// pair), as the handshake with a Tor peer does.
inline void SendVerackToOnionPeer(CConnman& connman)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    CNetAddr onion;
    onion.SetSpecial("pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion");
    CNodeOptions opts;
    CNode node{999, std::make_shared<Sock>(fds[0]), CAddress{CService{onion, 8333}, NODE_NONE}, 0, 0, CService{}, "",
               ConnectionType::OUTBOUND_FULL_RELAY, false, 0, std::move(opts)};
    connman.PushMessage(&node, Msg(NetMsgType::VERACK));
    close(fds[1]);
}

// A small routed network for the node and its peers. The calling thread
// (the node's) enters a new namespace holding a bridge with the node's
// addresses; each peer address gets a namespace of its own, joined to the
// bridge by a veth link with the address on its end. Only host routes exist
// (no default route anywhere), so nothing outside the machine is reachable
// and a connection to an address without a namespace fails at once.
// Namespaces are per thread: InPeer runs a function on a thread inside a
// peer's namespace, and the sockets and threads it makes stay there.
class NamespaceNet
{
public:
    static constexpr const char* NODE_V4{"100.191.255.254"};
    static constexpr const char* NODE_V6{"2a01::fffe"};

    NamespaceNet() = default;
    NamespaceNet(const NamespaceNet&) = delete;
    NamespaceNet& operator=(const NamespaceNet&) = delete;
    ~NamespaceNet()
    {
        for (const auto& [address, fd] : m_peers) close(fd);
    }

    // Empty on success, else why not ("SKIP ..." when the machine cannot).
    std::string Build(const std::vector<std::string>& addresses)
    {
        if (unshare(CLONE_NEWNET) != 0) return "SKIP unshare(CLONE_NEWNET) refused";
        std::string hub{"link set lo up\n"
                        "link add vbr type bridge mcast_snooping 0\n"
                        "link set vbr up\n"
                        "addr add " + std::string{NODE_V4} + "/32 dev vbr\n"
                        "addr add " + std::string{NODE_V6} + "/128 dev vbr nodad\n"};
        const pid_t hub_pid{getpid()};
        for (size_t i = 0; i < addresses.size(); ++i) {
            const std::string& a{addresses[i]};
            const bool v6{a.find(':') != std::string::npos};
            const std::string host{v6 ? "/128" : "/32"};
            const std::string node{v6 ? NODE_V6 : NODE_V4};
            const std::string outside{"vh" + std::to_string(i)};
            const std::string peer{"link set lo up\n"
                                   "link add eth0 type veth peer name " + outside + " netns " + std::to_string(hub_pid) + "\n"
                                   "link set eth0 up\n"
                                   "addr add " + a + host + " dev eth0" + (v6 ? " nodad" : "") + "\n"
                                   "route add " + node + host + " dev eth0\n"};
            int fd{-1};
            std::string error;
            std::thread maker{[&] {
                if (unshare(CLONE_NEWNET) != 0) {
                    error = "SKIP unshare(CLONE_NEWNET) refused";
                    return;
                }
                fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
                // The command's process starts in this thread's namespace.
                if (fd < 0 || !RunIpBatch(peer)) error = "SKIP cannot set up the namespace of " + a + " with ip";
            }};
            maker.join();
            if (fd >= 0) m_peers.emplace(a, fd);
            if (!error.empty()) return error;
            hub += "link set " + outside + " master vbr up\n";
            hub += "route add " + a + host + " dev vbr\n";
        }
        if (!RunIpBatch(hub)) return "SKIP cannot set up the bridge with ip";
        return {};
    }

    // f() on a thread inside the namespace of the address (which Build made).
    template <typename F>
    auto InPeer(const std::string& address, F f) -> decltype(f())
    {
        const int fd{m_peers.at(address)};
        std::optional<decltype(f())> result;
        std::thread peer{[&] {
            if (setns(fd, CLONE_NEWNET) == 0) result.emplace(f());
        }};
        peer.join();
        if (!result) throw std::runtime_error("setns into the namespace of " + address + " failed");
        return std::move(*result);
    }

private:
    static bool RunIpBatch(const std::string& batch)
    {
        char path[] = "/tmp/veltrix-ns-XXXXXX";
        const int fd{mkstemp(path)};
        if (fd < 0) return false;
        const bool written{write(fd, batch.data(), batch.size()) == static_cast<ssize_t>(batch.size())};
        close(fd);
        const int rc{written ? std::system((std::string{"ip -batch "} + path + " >/dev/null 2>&1").c_str()) : -1};
        unlink(path);
        return rc == 0;
    }

    std::map<std::string, int> m_peers;
};

// Enters a new network namespace with loopback up and the given addresses
// on it: nothing outside the machine is reachable from there. Empty on
// success, else why not.
inline std::string EnterNamespace(const std::vector<std::string>& addresses)
{
    if (unshare(CLONE_NEWNET) != 0) return "SKIP unshare(CLONE_NEWNET) refused";
    char path[] = "/tmp/veltrix-ns-XXXXXX";
    const int fd{mkstemp(path)};
    if (fd < 0) return "SKIP no temporary file";
    std::string batch{"link set lo up\n"};
    for (const std::string& a : addresses) {
        batch += "addr add " + a + (a.find(':') == std::string::npos ? "/32 dev lo\n" : "/128 dev lo nodad\n");
    }
    const bool written{write(fd, batch.data(), batch.size()) == static_cast<ssize_t>(batch.size())};
    close(fd);
    const int rc{written ? std::system((std::string{"ip -batch "} + path + " >/dev/null 2>&1").c_str()) : -1};
    unlink(path);
    if (rc != 0) return "SKIP cannot set up the namespace with ip";
    return {};
}

} // namespace nettest

#endif // VELTRIX_TEST_NET_OUTBOUND_TEST_UTIL_H
