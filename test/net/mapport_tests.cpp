// The "mapport" thread's start and stop, and the renewal delay. With no
// default gateway known, a run ends at once and the thread sits in its
// five-minute pause, which an interrupt must end.
#include <net/child_run.h>

#include <mapport.h>

#include <chainparams.h>
#include <random.h>
#include <util/chaintype.h>

#include <net.h>

#include <lib/logcapture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

TEST(MapPort, StartInterruptStopAndStartAgain)
{
    SelectParams(ChainType::REGTEST); // the thread reads the listening port
    // Stopping without a thread does nothing.
    StartMapPort(false);
    InterruptMapPort();
    StopMapPort();
    for (int round = 0; round < 2; ++round) {
        StartMapPort(true);
        StartMapPort(true); // still one thread: a second would trip the interrupt assertion
        InterruptMapPort();
        StopMapPort(); // joins: the pause ended on the interrupt
    }
    StartMapPort(true);
    StartMapPort(false);
    StartMapPort(true);
    InterruptMapPort();
    StopMapPort();
}

TEST(MapPort, RenewalDelay)
{
    FastRandomContext rng{/*fDeterministic=*/true};
    using std::chrono::milliseconds;
    // The shortest granted lifetime of a pass decides: 3600 s and 1800 s give 1800.
    for (int i = 0; i < 1000; ++i) {
        const auto d{PortMapRenewalDelay(std::min<uint32_t>(3600, 1800), rng)};
        EXPECT_GE(d, milliseconds{900'000});
        EXPECT_LT(d, milliseconds{1'125'000});
    }
    for (int i = 0; i < 1000; ++i) {
        const auto d{PortMapRenewalDelay(2400, rng)};
        EXPECT_GE(d, milliseconds{1'200'000});
        EXPECT_LT(d, milliseconds{1'500'000});
    }
    // Integer halves and five eighths: 31 s gives [15 s, 19 s).
    for (int i = 0; i < 200; ++i) {
        const auto d{PortMapRenewalDelay(31, rng)};
        EXPECT_GE(d, milliseconds{15'000});
        EXPECT_LT(d, milliseconds{19'000});
    }
}

// Port mapping inside a network namespace made for the test, whose default
// routes point at a gateway the test runs there: NAT-PMP only for IPv4 and
// PCP for IPv6, where the second routable address finds its port taken.
namespace {

struct NsGateway {
    int fd4{-1}, fd6{-1};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> pcp6_requests;
    std::vector<std::vector<uint8_t>> v4_requests;
    std::thread thread;

    static void Put(std::vector<uint8_t>& b, size_t at, uint32_t v, int n)
    {
        for (int i = 0; i < n; ++i) b[at + i] = (v >> (8 * (n - 1 - i))) & 0xff;
    }

    std::vector<uint8_t> Answer4(const std::vector<uint8_t>& req)
    {
        if (req.size() == 60) return {0, 0x81, 0, 1, 0, 0, 0, 0}; // NAT-PMP only
        if (req.size() == 2) {
            std::vector<uint8_t> b(12, 0);
            b[1] = 0x80;
            b[8] = 5, b[9] = 6, b[10] = 7, b[11] = 8; // routable, so the table takes it
            return b;
        }
        std::vector<uint8_t> b(16, 0);
        b[1] = 0x82;
        b[8] = req[4], b[9] = req[5], b[10] = req[4], b[11] = req[5];
        Put(b, 12, 3600, 4);
        return b;
    }

    std::vector<uint8_t> Answer6(const std::vector<uint8_t>& req)
    {
        std::vector<uint8_t> b(60, 0);
        b[0] = 2;
        b[1] = 0x81;
        // The second address's port is taken.
        const bool second{req[59] == 5};
        b[3] = second ? 8 : 0;
        Put(b, 4, 1800, 4);
        std::copy(req.begin() + 24, req.begin() + 60, b.begin() + 24);
        return b;
    }

    void Run()
    {
        while (!stop) {
            pollfd p[2]{{fd4, POLLIN, 0}, {fd6, POLLIN, 0}};
            if (poll(p, 2, 10) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                uint8_t buf[2000];
                sockaddr_storage from{};
                socklen_t len{sizeof(from)};
                const ssize_t n{recvfrom(p[i].fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len)};
                if (n <= 0) continue;
                std::vector<uint8_t> req(buf, buf + n);
                std::vector<uint8_t> ans;
                {
                    std::lock_guard lock{mutex};
                    (i == 0 ? v4_requests : pcp6_requests).push_back(req);
                }
                ans = i == 0 ? Answer4(req) : Answer6(req);
                sendto(p[i].fd, ans.data(), ans.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    }
};

std::string MapPortInNamespace()
{
    std::ostringstream out;
    if (unshare(CLONE_NEWNET) != 0) return "SKIP unshare(CLONE_NEWNET) refused\n";
    const char* setup[]{
        "ip link set lo up",
        "ip link add veth0 type veth peer name veth1",
        "ip link set veth0 addrgenmode none",
        "ip link set veth1 addrgenmode none",
        "ip addr add 100.64.24.2/24 dev veth0",
        "ip -6 addr add 2a01:db9::4/64 dev veth0 nodad",
        "ip -6 addr add 2a01:db9::5/64 dev veth0 nodad",
        "ip -6 addr add fd00::4/64 dev veth0 nodad",
        "ip -6 addr add fe80::4/64 dev veth0 nodad",
        "ip link set veth0 up",
        "ip link set veth1 up",
        "ip route add default via 100.64.24.1",
        // The kernel takes no local address as a next hop: the gateway's
        // addresses are added after the routes, on lo so that they are not
        // the node's own addresses.
        "ip -6 route add default via 2a01:db9::1 dev veth0",
        "ip addr add 100.64.24.1/32 dev lo",
        "ip -6 addr add 2a01:db9::1/128 dev lo nodad",
    };
    for (const char* cmd : setup) {
        if (std::system((std::string{cmd} + " >/dev/null 2>&1").c_str()) != 0) return std::string{"SKIP cannot run: "} + cmd + "\n";
    }
    NsGateway gw;
    gw.fd4 = socket(AF_INET, SOCK_DGRAM, 0);
    gw.fd6 = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(5351);
    inet_pton(AF_INET, "100.64.24.1", &a4.sin_addr);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(5351);
    inet_pton(AF_INET6, "2a01:db9::1", &a6.sin6_addr);
    if (bind(gw.fd4, reinterpret_cast<sockaddr*>(&a4), sizeof(a4)) != 0 ||
        bind(gw.fd6, reinterpret_cast<sockaddr*>(&a6), sizeof(a6)) != 0) {
        return "FAIL gateway bind\n";
    }
    gw.thread = std::thread([&] { gw.Run(); });

    SelectParams(ChainType::REGTEST);
    testlib::LogCapture log;
    StartMapPort(true);
    // The pass is over once its closing warning is logged: both families
    // are through, the second IPv6 address too (the table fills earlier).
    std::string logged;
    for (int i = 0; i < 30000 && logged.find("At least one mapping failed") == std::string::npos; ++i) {
        usleep(1000);
        logged += log.Take();
    }
    // The thread is in its renewal sleep now (or about to be); it must end at once.
    InterruptMapPort();
    StopMapPort();
    gw.stop = true;
    gw.thread.join();

    for (const auto& [addr, info] : CopyLocalAddressTable()) out << "local " << addr.ToStringAddr() << "/" << info.score << "/" << info.port << "\n";
    out << "v4requests " << gw.v4_requests.size() << "\n";
    out << "pcp6requests " << gw.pcp6_requests.size() << "\n";
    if (gw.pcp6_requests.size() == 2) {
        out << "samenonce " << std::equal(gw.pcp6_requests[0].begin() + 24, gw.pcp6_requests[0].begin() + 36,
                                          gw.pcp6_requests[1].begin() + 24) << "\n";
    }
    out << "LOG\n" << logged << log.Take();
    return out.str();
}

} // namespace

TEST(MapPort, MapsThroughTheNamespaceGateways)
{
    if (geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
    const nettest::ChildResult child{nettest::RunInChild(MapPortInNamespace)};
    const std::string& text{child.text};
    ASSERT_TRUE(child.Succeeded()) << text;
    if (text.starts_with("SKIP")) GTEST_SKIP() << text;

    EXPECT_NE(text.find("local 5.6.7.8/3/18444\n"), std::string::npos) << text;
    EXPECT_NE(text.find("local 2a01:db9::4/3/18444\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("local 2a01:db9::5"), std::string::npos) << text;
    EXPECT_NE(text.find("v4requests 3\n"), std::string::npos) << text; // PCP, then NAT-PMP's two
    EXPECT_NE(text.find("pcp6requests 2\n"), std::string::npos) << text; // not fd00::4 nor fe80::4
    EXPECT_NE(text.find("samenonce 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("portmap: Added mapping natpmp:5.6.7.8:18444 -> 100.64.24."), std::string::npos) << text;
    EXPECT_NE(text.find("portmap: Added mapping pcp:[2a01:db9::4]:18444 -> [2a01:db9::4]:18444 (for 1800s)"), std::string::npos) << text;
    EXPECT_NE(text.find("[warning] portmap: At least one mapping failed because of a NO_RESOURCES error. This usually indicates "
                        "that the port is already used on the router. If this is the only instance of veltrix running on the "
                        "network, this will resolve itself automatically. Otherwise, you might want to choose a different P2P "
                        "port to prevent this conflict.\n"),
              std::string::npos) << text;
}
