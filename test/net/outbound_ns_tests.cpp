// The outbound threads against real peers at routable addresses. Each test
// runs in a forked child with a network of namespaces of its own: the node
// sits on a bridge, every peer address (distinct /16s of 100.128.0.0/10, two
// IPv6 /32s) lives in a namespace joined to it by a veth link, there is no
// route out, and every peer is a connection manager with the tests' message
// processor, started and listening inside its own namespace.
#include <net.h>

#include <addrman_impl.h>

#include <chainparams.h>
#include <common/args.h>
#include <logging.h>
#include <netbase.h>
#include <util/time.h>

#include <lib/signing.h>
#include <net/child_run.h>
#include <net/connman_test_util.h>
#include <net/outbound_test_util.h>
#include <net/scripted_server.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <set>
#include <sstream>

using namespace nettest;

namespace {

constexpr int64_t T0{1700000000};
constexpr ServiceFlags BOOK_SERVICES{ServiceFlags(NODE_NETWORK | NODE_WITNESS)};
// Mock time jumps hours ahead; the peers must not time each other out.
constexpr int64_t NO_PEER_TIMEOUT{10LL * 365 * 86400};

// Distinct /16s for the first 64, then more hosts in the same groups.
std::string V4(int i) { return tinyformat::format("100.%d.%d.1", 128 + i % 64, i / 64); }
std::string V6(int i) { return tinyformat::format("2a01:4f%d::1", 8 + i); }

// The network of the running test's child (InNamespace).
NamespaceNet* g_net{nullptr};

// Peers listening on port 18444 of the given addresses, each started in the
// namespace of its address.
struct Peers {
    std::vector<std::unique_ptr<TestNode>> nodes;
    std::string Start(const std::vector<std::string>& ips, bool v2 = false)
    {
        for (const std::string& ip : ips) {
            nodes.push_back(std::make_unique<TestNode>(10 + nodes.size()));
            TestNode& peer{*nodes.back()};
            auto o = peer.Opts(v2);
            o.binds = {LookupNumeric(ip, 18444)};
            o.peer_connect_timeout = NO_PEER_TIMEOUT;
            if (!g_net->InPeer(ip, [&] { return peer.connman->Start(peer.scheduler, o); })) {
                return "peer " + ip + " did not start";
            }
        }
        return {};
    }
};

void AddToBook(AddrMan& addrman, const std::vector<std::string>& ips, ServiceFlags services = BOOK_SERVICES)
{
    for (const std::string& ip : ips) {
        addrman.Add({CAddress{LookupNumeric(ip, 18444), services, NodeSecondsNow()}}, LookupNumeric("100.250.0.1"));
    }
}

// The node under test, made after the peers so that its directory holds
// the process's network data directory.
CConnman::Options NodeOpts(TestNode& n, bool v2 = false)
{
    auto o = n.Opts(v2);
    o.listen = false;
    o.use_addrman_outgoing = true;
    o.peer_connect_timeout = NO_PEER_TIMEOUT;
    n.connman->m_pauses.pass = std::chrono::milliseconds{2};
    return o;
}

std::vector<CNodeStats> Stats(const CConnman& c)
{
    std::vector<CNodeStats> s;
    c.GetNodeStats(s);
    return s;
}

int CountType(const std::vector<CNodeStats>& stats, ConnectionType t)
{
    return static_cast<int>(std::count_if(stats.begin(), stats.end(), [&](const CNodeStats& s) { return s.m_conn_type == t; }));
}

ChildResult InNamespace(const std::vector<std::string>& ips, const std::function<std::string()>& body)
{
    return RunInChild([&]() -> std::string {
        NamespaceNet net;
        if (std::string e{net.Build(ips)}; !e.empty()) return e;
        g_net = &net;
        SelectParams(ChainType::REGTEST);
        LogInstance().EnableCategory(VeltrixLog::NET);
        LogInstance().EnableCategory(VeltrixLog::PRIVATEBROADCAST);
        SetMockTime(T0);
        g_args.ForceSetArg("-fixedseeds", "0");
        // The peers share this process: their bound addresses must not
        // become the node's own local addresses.
        g_discover = false;
        return body();
    });
}

#define WITH_LOCK_STD(m, expr) [&] { std::lock_guard l{m}; return expr; }()

#define CHECK_OR_RETURN(cond, what) \
    do {                            \
        if (!(cond)) return what;   \
    } while (0)

void ExpectChild(const ChildResult& child)
{
    ASSERT_TRUE(child.Succeeded()) << child.text;
    if (child.text.starts_with("SKIP")) GTEST_SKIP() << child.text;
    EXPECT_EQ(child.text, "OK");
}

class OutboundNsTest : public testlib::SigningContextTest
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
    }
};

// A SOCKS5 proxy that really connects (inside the namespace) and relays;
// counts the connections it made.
std::atomic<int> g_forwarded{0};
void Socks5Forward(size_t, int fd)
{
    std::string b;
    if (!ReadExact(fd, b, 2) || b[0] != 5) return;
    std::string methods;
    if (!ReadExact(fd, methods, static_cast<uint8_t>(b[1]))) return;
    const bool userpass{methods.find('\x02') != std::string::npos};
    WriteAll(fd, std::string{"\x05"} + (userpass ? '\x02' : '\x00'));
    if (userpass) {
        std::string h, u, pl, p;
        if (!ReadExact(fd, h, 2) || !ReadExact(fd, u, static_cast<uint8_t>(h[1])) || !ReadExact(fd, pl, 1) ||
            !ReadExact(fd, p, static_cast<uint8_t>(pl[0]))) {
            return;
        }
        WriteAll(fd, std::string{"\x01\x00", 2});
    }
    std::string req;
    if (!ReadExact(fd, req, 4)) return;
    std::string host;
    if (req[3] == 1) {
        std::string a;
        if (!ReadExact(fd, a, 4)) return;
        char t[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, a.data(), t, sizeof(t));
        host = t;
    } else if (req[3] == 4) {
        std::string a;
        if (!ReadExact(fd, a, 16)) return;
        char t[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, a.data(), t, sizeof(t));
        host = t;
    } else if (req[3] == 3) {
        std::string l;
        if (!ReadExact(fd, l, 1) || !ReadExact(fd, host, static_cast<uint8_t>(l[0]))) return;
    }
    std::string port;
    if (!ReadExact(fd, port, 2)) return;
    const CService target{LookupNumeric(host, static_cast<uint16_t>((uint8_t)port[0] << 8 | (uint8_t)port[1]))};
    sockaddr_storage ss{};
    socklen_t len{sizeof(ss)};
    int up{-1};
    if (target.GetSockAddr(reinterpret_cast<sockaddr*>(&ss), &len)) {
        up = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(up, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            close(up);
            up = -1;
        }
    }
    WriteAll(fd, std::string{up >= 0 ? "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00" : "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10});
    if (up < 0) return;
    ++g_forwarded;
    pollfd p[2]{{fd, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    while (poll(p, 2, -1) > 0) {
        bool done{false};
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t r{read(p[i].fd, buf, sizeof(buf))};
            if (r <= 0 || !WriteAll(p[1 - i].fd, std::string{buf, static_cast<size_t>(r)})) done = true;
        }
        if (done) break;
    }
    close(up);
}

} // namespace

// Ten slots from a book of twenty, one peer per group; then a feeler, an
// extra-network and an extra block-relay-only peer as mock time passes
// their timers; after a restart the two anchors come first.
TEST_F(OutboundNsTest, SlotsFeelersExtrasAndAnchors)
{
    std::vector<std::string> v4, all;
    for (int i = 0; i < 20; ++i) v4.push_back(V4(i));
    all = v4;
    all.push_back(V6(0));
    all.push_back(V6(1));
    ExpectChild(InNamespace(all, [&]() -> std::string {
        Peers peers;
        if (auto e = peers.Start(all); !e.empty()) return e;
        auto n = std::make_unique<TestNode>(1);
        n->msgproc.mark_good = &n->addrman;
        n->msgproc.disconnect_feelers = true;
        AddToBook(n->addrman, all);
        g_reachable_nets.Remove(NET_IPV6);
        WaitLog log;
        CHECK_OR_RETURN(n->connman->Start(n->scheduler, NodeOpts(*n)), "start");
        CHECK_OR_RETURN(n->msgproc.WaitFor([&] { return VerackedPeers(n->msgproc) >= 10; }), "fill");
        auto stats = Stats(*n->connman);
        CHECK_OR_RETURN(stats.size() == 10, "fill: " + std::to_string(stats.size()) + " peers");
        CHECK_OR_RETURN(CountType(stats, ConnectionType::OUTBOUND_FULL_RELAY) == 8, "fill: full relay");
        CHECK_OR_RETURN(CountType(stats, ConnectionType::BLOCK_RELAY) == 2, "fill: block relay");
        std::set<std::vector<unsigned char>> groups;
        for (const auto& s : stats) groups.insert(n->netgroup.GetGroup(s.m_address));
        CHECK_OR_RETURN(groups.size() == 10, "fill: groups repeat");
        // Every connection leaves from the node's own address, over the bridge.
        for (const auto& s : stats) {
            CHECK_OR_RETURN(s.m_bind_address.ToStringAddr() == NamespaceNet::NODE_V4,
                            "fill: sent from " + s.m_bind_address.ToStringAddr());
        }
        CHECK_OR_RETURN(!log.Contains("Making feeler connection"), "feeler before its time");

        // Hours pass: the feeler is due first; it is let go after its handshake.
        SetMockTime(T0 + 100 * 3600);
        CHECK_OR_RETURN(n->msgproc.WaitFor([&] { return n->msgproc.m_finalized >= 1; }), "feeler");
        CHECK_OR_RETURN(log.Contains("Making feeler connection to 100."), "feeler line");
        CHECK_OR_RETURN(log.Contains("trying v1 connection (feeler) to 100."), "feeler type");

        // IPv6 becomes reachable: it has addresses but no peer.
        g_reachable_nets.Add(NET_IPV6);
        CHECK_OR_RETURN(log.WaitFor("Making network specific connection to [2a01:4f"), "extra network");
        CHECK_OR_RETURN(log.Contains(":18444 on ipv6.\n"), "extra network line");
        CHECK_OR_RETURN(n->msgproc.WaitFor([&] { return VerackedPeers(n->msgproc) >= 12; }), "extra network peer");
        stats = Stats(*n->connman);
        NodeId extra{-1};
        for (const auto& s : stats) {
            if (s.m_address.IsIPv6()) extra = s.m_id;
        }
        CHECK_OR_RETURN(extra >= 0 && CountType(stats, ConnectionType::OUTBOUND_FULL_RELAY) == 9, "extra network type");

        // Once message processing asks for them, an extra block-relay-only peer.
        n->connman->DisconnectNode(extra);
        CHECK_OR_RETURN(n->msgproc.WaitFor([&] { return n->msgproc.m_finalized >= 2; }), "extra gone");
        n->connman->StartExtraBlockRelayPeers();
        CHECK_OR_RETURN(n->msgproc.WaitFor([&] { return VerackedPeers(n->msgproc) >= 13; }), "extra block relay");
        stats = Stats(*n->connman);
        CHECK_OR_RETURN(CountType(stats, ConnectionType::BLOCK_RELAY) == 3, "extra block relay type");

        // Restart: the saved block-relay-only peers are tried first, last saved first.
        const std::vector<CAddress> anchors{n->connman->CurrentBlockRelayOnlyAddresses()};
        n->connman->Interrupt();
        n->connman->StopThreads();
        n->connman->StopNodes();
        const fs::path saved{n->dir.path() / "regtest" / "anchors.dat"};
        CHECK_OR_RETURN(fs::exists(saved), "anchors.dat");
        auto m = std::make_unique<TestNode>(2);
        fs::copy_file(saved, m->dir.path() / "regtest" / "anchors.dat");
        AddToBook(m->addrman, all);
        const size_t before{log.Count("Trying to make an anchor connection to ")};
        CHECK_OR_RETURN(m->connman->Start(m->scheduler, NodeOpts(*m)), "restart");
        CHECK_OR_RETURN(log.Contains("2 block-relay-only anchors will be tried for connections.\n"), "anchors read");
        CHECK_OR_RETURN(m->msgproc.WaitFor([&] { return VerackedPeers(m->msgproc) >= 2; }), "anchors connect");
        CHECK_OR_RETURN(log.Count("Trying to make an anchor connection to ") == before + 2, "anchor lines");
        const std::string text{log.Text()};
        const size_t second{text.rfind("Trying to make an anchor connection to " + anchors[1].ToStringAddrPort())};
        const size_t first{text.rfind("Trying to make an anchor connection to " + anchors[0].ToStringAddrPort())};
        CHECK_OR_RETURN(second != std::string::npos && first != std::string::npos && second < first, "anchor order");
        stats = Stats(*m->connman);
        for (const auto& s : stats) {
            if (s.m_id < 2) {
                CHECK_OR_RETURN(s.m_conn_type == ConnectionType::BLOCK_RELAY, "anchor type");
                CHECK_OR_RETURN(s.m_address == anchors[1 - s.m_id], "anchor address");
            }
        }
        // Every unit comes back: no pass kept one it did not hand to a peer.
        m->connman->Interrupt();
        m->connman->StopThreads();
        const int held{static_cast<int>(Stats(*m->connman).size())};
        CHECK_OR_RETURN(m->connman->OutboundSemaphoreUnits() == 2 * m->connman->MaxAutomaticOutbound() - held, "units");
        return "OK";
    }));
}

// A v2 initiator meets a v1-only peer: the same slot is tried again in v1.
TEST_F(OutboundNsTest, V2RetriedAsV1OnTheSameSlot)
{
    ExpectChild(InNamespace({V4(0)}, [&]() -> std::string {
        Peers peers;
        if (auto e = peers.Start({V4(0)}, /*v2=*/false); !e.empty()) return e;
        TestNode n;
        AddToBook(n.addrman, {V4(0)}, ServiceFlags(BOOK_SERVICES | NODE_P2P_V2));
        WaitLog log;
        CHECK_OR_RETURN(n.connman->Start(n.scheduler, NodeOpts(n, /*v2=*/true)), "start");
        CHECK_OR_RETURN(log.WaitFor("retrying with v1 transport protocol for peer=0\n"), "retry line");
        CHECK_OR_RETURN(n.msgproc.WaitFor([&] { return VerackedPeers(n.msgproc) >= 1; }), "v1 handshake");
        const auto stats = Stats(*n.connman);
        CHECK_OR_RETURN(stats.size() == 1, "one peer");
        CHECK_OR_RETURN(stats[0].m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY, "same type");
        CHECK_OR_RETURN(stats[0].m_transport_type == TransportProtocol::V1, "v1");
        CHECK_OR_RETURN(log.Contains("trying v2 connection (outbound-full-relay) to 100.128.0.1:18444"), "v2 first");
        CHECK_OR_RETURN(log.Contains("trying v1 connection (outbound-full-relay) to 100.128.0.1:18444"), "v1 then");
        return "OK";
    }));
}

// -connect: only the listed peers, never the book, never fixed seeds.
TEST_F(OutboundNsTest, ConnectListOnly)
{
    const std::vector<std::string> ips{V4(0), V4(1), V4(2)};
    ExpectChild(InNamespace(ips, [&]() -> std::string {
        Peers peers;
        if (auto e = peers.Start(ips); !e.empty()) return e;
        g_args.ForceSetArg("-fixedseeds", "1");
        TestNode n;
        AddToBook(n.addrman, {V4(0), V4(2)});
        auto o = n.Opts();
        o.listen = false;
        o.specified_outgoing = {V4(1)};
        WaitLog log;
        CHECK_OR_RETURN(n.connman->Start(n.scheduler, o), "start");
        CHECK_OR_RETURN(n.msgproc.WaitFor([&] { return VerackedPeers(n.msgproc) >= 1; }), "connect");
        // The next passes find it connected by name and open nothing else.
        CHECK_OR_RETURN(log.WaitFor("trying v1 connection (manual) to 100.129.0.1"), "trying line");
        const auto stats = Stats(*n.connman);
        CHECK_OR_RETURN(stats.size() == 1 && stats[0].m_conn_type == ConnectionType::MANUAL, "manual only");
        CHECK_OR_RETURN(stats[0].m_address.ToStringAddr() == V4(1), "listed peer");
        n.connman->Interrupt();
        n.connman->StopThreads();
        CHECK_OR_RETURN(!log.Contains("fixed seeds"), "fixed seeds");
        CHECK_OR_RETURN(Stats(*n.connman).size() == 1, "more peers");
        return "OK";
    }));
}

// Fixed seeds of a test parameter set: only for reachable networks whose
// tables are empty; at once with -dnsseed=0 and nothing else to ask, else
// after 60 s.
TEST_F(OutboundNsTest, FixedSeeds)
{
    // 100.140.0.1:18444, 100.141.0.1:18444, [2a01:4f8::1]:18444
    std::vector<uint8_t> seeds{0x01, 0x04, 100, 140, 0, 1, 0x48, 0x0c, 0x01, 0x04, 100, 141, 0, 1, 0x48, 0x0c,
                               0x02, 0x10, 0x2a, 0x01, 0x04, 0xf8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x48, 0x0c};
    struct Row {
        const char* what;
        bool dnsseed;
        std::vector<std::string> book;
        bool ipv6_reachable;
        std::string reason;
        int added;
    };
    const Row rows[]{
        {"empty book, -dnsseed=0", false, {}, true, "-dnsseed=0", 3},
        {"ipv4 known", false, {V4(5)}, true, "-dnsseed=0", 1},
        {"ipv6 unreachable", false, {}, false, "-dnsseed=0", 2},
        {"dns seeds on: after 60 s", true, {}, true, "60 seconds have passed", 3},
    };
    for (const Row& r : rows) {
        const ChildResult child{InNamespace({V4(19)}, [&]() -> std::string {
            g_args.ForceSetArg("-fixedseeds", "1");
            const TestChainParams params{{}, seeds};
            TestNode n;
            UseParams(n, params);
            AddToBook(n.addrman, r.book);
            if (!r.ipv6_reachable) g_reachable_nets.Remove(NET_IPV6);
            auto o = NodeOpts(n);
            o.dns_seed = r.dnsseed;
            WaitLog log;
            if (r.dnsseed) {
                // Two whole passes go by without fixed seeds.
                n.connman->QueueAddrFetch(V4(19) + ":1");
                n.connman->QueueAddrFetch(V4(19) + ":2");
            }
            CHECK_OR_RETURN(n.connman->Start(n.scheduler, o), "start");
            if (r.dnsseed) {
                CHECK_OR_RETURN(log.WaitFor("0 addresses found from DNS seeds\n"), "dns seeds");
                CHECK_OR_RETURN(log.WaitFor("trying v1 connection (addr-fetch) to " + V4(19) + ":2"), "passes");
                CHECK_OR_RETURN(!log.Contains("Adding fixed seeds"), "too early");
                SetMockTime(T0 + 61);
            }
            CHECK_OR_RETURN(log.WaitFor(tinyformat::format("Added %d fixed seeds from reachable networks.\n", r.added)),
                            "added line");
            CHECK_OR_RETURN(log.Contains("Adding fixed seeds as " + r.reason), "reason");
            CHECK_OR_RETURN(n.addrman.Size() == r.book.size() + r.added, "book size");
            CNetAddr source;
            source.SetInternal("fixedseeds");
            for (const auto& [info, pos] : n.addrman.GetEntries(false)) {
                if (info.ToStringAddr() != V4(5)) CHECK_OR_RETURN(info.source == source, "source");
            }
            n.connman->Interrupt();
            n.connman->StopThreads();
            CHECK_OR_RETURN(log.Count("fixed seeds from reachable networks") == 1, "added once");
            return "OK";
        })};
        SCOPED_TRACE(r.what);
        ExpectChild(child);
    }
}

// Seed nodes go to the addr-fetch queue last first: one at once with an
// empty book, the next only after 10 s with fewer than 2 full-relay peers.
TEST_F(OutboundNsTest, SeedNodesHandedOutLastFirst)
{
    ExpectChild(InNamespace({V4(19)}, [&]() -> std::string {
        TestNode n;
        auto o = NodeOpts(n);
        o.seed_nodes = {V4(19) + ":11", V4(19) + ":12"};
        WaitLog log;
        CHECK_OR_RETURN(n.connman->Start(n.scheduler, o), "start");
        CHECK_OR_RETURN(log.WaitFor("Empty addrman, adding seednode ("), "first");
        const std::string text{log.Text()};
        const std::string first{text.substr(text.find("adding seednode (") + 17, V4(19).size() + 3)};
        const std::string second{first == o.seed_nodes[0] ? o.seed_nodes[1] : o.seed_nodes[0]};
        CHECK_OR_RETURN(log.WaitFor("trying v1 connection (addr-fetch) to " + first), "fetch first");
        // Later passes hand out nothing while mock time stands still.
        n.connman->QueueAddrFetch(V4(19) + ":13");
        CHECK_OR_RETURN(log.WaitFor("trying v1 connection (addr-fetch) to " + V4(19) + ":13"), "pass");
        n.connman->QueueAddrFetch(V4(19) + ":14");
        CHECK_OR_RETURN(log.WaitFor("trying v1 connection (addr-fetch) to " + V4(19) + ":14"), "pass");
        CHECK_OR_RETURN(!log.Contains(second), "second too early");
        SetMockTime(T0 + 11);
        CHECK_OR_RETURN(log.WaitFor("Empty addrman, adding seednode (" + second + ") to addrfetch\n"), "second");
        CHECK_OR_RETURN(log.WaitFor("trying v1 connection (addr-fetch) to " + second), "fetch second");
        return "OK";
    }));
}

// Private broadcast: onion targets only until the first verack to an onion
// peer, then clearnet targets through the onion proxy; a count of 3 opens
// three connections and the thread then waits on the count.
TEST_F(OutboundNsTest, PrivateBroadcastConnections)
{
    std::vector<std::string> ips;
    for (int i = 0; i < 6; ++i) ips.push_back(V4(i));
    ExpectChild(InNamespace(ips, [&]() -> std::string {
        Peers peers;
        if (auto e = peers.Start(ips); !e.empty()) return e;
        ScriptedServer proxy{Socks5Forward};
        SetProxy(NET_ONION, Proxy{proxy.Address(), true});
        g_reachable_nets.RemoveAll();
        g_reachable_nets.Add(NET_IPV4);
        g_reachable_nets.Add(NET_ONION);
        TestNode n;
        AddToBook(n.addrman, ips);
        auto o = n.Opts();
        o.listen = false;
        o.private_broadcast = true;
        WaitLog log;
        CHECK_OR_RETURN(n.connman->Start(n.scheduler, o), "start");
        n.connman->AddPrivateBroadcastToOpen(3);
        // The book has no onion address: nothing can be picked yet.
        CHECK_OR_RETURN(log.WaitFor("Connections needed but addrman keeps returning bad addresses, will retry"), "bad");
        CHECK_OR_RETURN(WITH_LOCK_STD(n.msgproc.m_mutex, n.msgproc.m_initialized) == 0, "clearnet before a verack");
        SendVerackToOnionPeer(*n.connman);
        CHECK_OR_RETURN(log.WaitFor("remaining connections to open: 0\n"), "three");
        CHECK_OR_RETURN(log.Count("Socket connected to 100.") == 3, "three lines");
        CHECK_OR_RETURN(log.Contains(":18444 through the proxy at " + proxy.Address().ToStringAddrPort() +
                                     "; remaining connections to open: 2"),
                        "proxy line");
        CHECK_OR_RETURN(n.msgproc.WaitFor([&] { return VerackedPeers(n.msgproc) == 3; }), "peers");
        auto stats = Stats(*n.connman);
        CHECK_OR_RETURN(CountType(stats, ConnectionType::PRIVATE_BROADCAST) == 3, "type");
        CHECK_OR_RETURN(g_forwarded == 3, "not through the proxy: " + std::to_string(g_forwarded));
        CHECK_OR_RETURN(n.connman->PrivateBroadcastToOpen() == 0, "count");
        // One more wanted: exactly one more connection.
        n.connman->AddPrivateBroadcastToOpen(1);
        CHECK_OR_RETURN(n.msgproc.WaitFor([&] { return VerackedPeers(n.msgproc) == 4; }), "fourth");
        CHECK_OR_RETURN(log.WaitFor("remaining connections to open: 0\n", 2), "fourth line");
        n.connman->Interrupt();
        n.connman->StopThreads();
        CHECK_OR_RETURN(Stats(*n.connman).size() == 4, "blocked on the count");
        return "OK";
    }));
}

namespace {
// Accepts every connection to port 18444 of any address of its namespace and
// keeps it open without a word.
class SilentListener
{
public:
    SilentListener()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one{1};
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(18444);
        m_ok = bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && listen(m_fd, 256) == 0;
        m_thread = std::thread{[this] {
            for (int c; (c = accept(m_fd, nullptr, nullptr)) >= 0;) m_accepted.push_back(c);
        }};
    }
    ~SilentListener()
    {
        shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        close(m_fd);
        for (int c : m_accepted) close(c);
    }
    bool Ok() const { return m_ok; }

private:
    int m_fd{-1};
    bool m_ok{false};
    std::thread m_thread;
    std::vector<int> m_accepted;
};
} // namespace

// 70 wanted: 64 connections, the 65th only once one of them is gone.
TEST_F(OutboundNsTest, PrivateBroadcastHoldsAtMost64)
{
    std::vector<std::string> ips;
    // Plenty of addresses, so that picks of connected ones stay rare.
    for (int i = 0; i < 256; ++i) ips.push_back(V4(i));
    ExpectChild(InNamespace(ips, [&]() -> std::string {
        std::vector<std::unique_ptr<SilentListener>> listeners;
        for (const std::string& ip : ips) {
            listeners.push_back(g_net->InPeer(ip, [] { return std::make_unique<SilentListener>(); }));
            CHECK_OR_RETURN(listeners.back()->Ok(), "listener");
        }
        ScriptedServer proxy{Socks5Forward};
        SetProxy(NET_ONION, Proxy{proxy.Address(), true});
        g_reachable_nets.RemoveAll();
        g_reachable_nets.Add(NET_IPV4);
        g_reachable_nets.Add(NET_ONION);
        TestNode n;
        AddToBook(n.addrman, ips);
        SendVerackToOnionPeer(*n.connman);
        auto o = n.Opts();
        o.listen = false;
        o.private_broadcast = true;
        WaitLog log;
        CHECK_OR_RETURN(n.connman->Start(n.scheduler, o), "start");
        n.connman->AddPrivateBroadcastToOpen(70);
        CHECK_OR_RETURN(log.WaitFor("Socket connected to ", 64), "64");
        CHECK_OR_RETURN(n.msgproc.WaitFor([&] { return n.msgproc.m_initialized == 64; }), "64 peers");
        CHECK_OR_RETURN(n.connman->PrivateBroadcastToOpen() == 6, "count at 64: " + std::to_string(n.connman->PrivateBroadcastToOpen()));
        n.connman->DisconnectNode(NodeId{0});
        CHECK_OR_RETURN(n.msgproc.WaitFor([&] { return n.msgproc.m_initialized == 65; }), "65th");
        CHECK_OR_RETURN(log.WaitFor("remaining connections to open: 5\n"), "65th line");
        CHECK_OR_RETURN(n.connman->PrivateBroadcastToOpen() == 5, "count at 65");
        CHECK_OR_RETURN(log.Count("Socket connected to ") == 65, "only one more: " + std::to_string(log.Count("Socket connected to ")));
        return "OK";
    }));
}
