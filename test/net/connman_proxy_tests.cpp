// Outbound connections of the connection manager through a SOCKS5 proxy and
// through I2P sessions of a scripted SAM bridge, and inbound I2P peers.
#include <net.h>

#include <addrman_impl.h>
#include <chainparams.h>
#include <logging.h>
#include <netbase.h>

#include <lib/ports.h>
#include <lib/signing.h>
#include <net/child_run.h>
#include <net/connman_test_util.h>
#include <net/net_test_util.h>
#include <net/sam_bridge.h>
#include <net/scripted_server.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <thread>

using namespace nettest;

namespace {

// Dials peers through proxies that run inside the test process, then compares the manager's list
// of peers with what the proxy was asked for. RelayProxy speaks just enough SOCKS5 to record the
// target, connect to it and pump bytes both ways, so two managers can complete a real exchange
// through it. FakeBridge answers I2P session and stream requests from a script and keeps them for
// counting. Tests that pass the proxy as an argument run through RunTestInChild, while those that
// change global proxies or the resolver are free functions started by InChild. The raw SOCKS5
// replies are spelled out as integers because they contain zero bytes, which a C string would cut
// short.
std::string Bytes(std::initializer_list<int> b)
{
    std::string s;
    for (const int c : b) s += static_cast<char>(c);
    return s;
}

// A SOCKS5 proxy that connects to the requested IPv4 host and relays bytes
// both ways until either end closes.
class RelayProxy
{
public:
    RelayProxy() : m_server{[this](size_t, int fd) { Run(fd); }} {}
    CService Address() const { return m_server.Address(); }
    // Run fills the list on a server thread, so callers get a copy made under the lock.
    std::vector<std::pair<std::string, uint16_t>> Targets()
    {
        std::lock_guard l{m_mutex};
        return m_targets;
    }
    std::string Greeting()
    {
        std::lock_guard l{m_mutex};
        return m_greeting;
    }

private:
    // Copies one direction until end of stream, a receive error or a failed write. Only the
    // writing half of the target is shut down, so the end of stream is passed on while the
    // opposite direction may still carry data.
    static void Pump(int from, int to)
    {
        char buf[65536];
        for (;;) {
            const ssize_t n = recv(from, buf, sizeof(buf), 0);
            if (n <= 0 || !WriteAll(to, std::string(buf, n))) break;
        }
        shutdown(to, SHUT_WR);
    }
    // Serves one client: greeting, request, connect, then relaying until both directions have
    // ended. Any short read or failed write in the handshake ends the session without relaying.
    void Run(int fd)
    {
        std::string greeting, req, host, port;
        if (!ReadExact(fd, greeting, 3) || !WriteAll(fd, Bytes({5, 0}))) return;
        // The first five bytes are version, command, a reserved byte, address type and name
        // length; the name and two port bytes follow. The cast matters because char may be signed,
        // and a length above 127 would turn negative.
        if (!ReadExact(fd, req, 5) || !ReadExact(fd, host, static_cast<uint8_t>(req[4])) || !ReadExact(fd, port, 2)) return;
        // The port arrives high byte first: 0x20 0x8d gives 32 * 256 + 141 = 8333.
        const uint16_t p = static_cast<uint8_t>(port[0]) << 8 | static_cast<uint8_t>(port[1]);
        {
            // Recording comes before the connect and the reply, so a client that has its answer
            // can read the target without waiting, even if the connect failed.
            std::lock_guard l{m_mutex};
            m_greeting = greeting;
            m_targets.emplace_back(host, p);
        }
        const int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(p);
        // Names all live on loopback here.
        if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            // Reply code 5 means connection refused. The remaining bytes are the reserved byte,
            // address type 1 for IPv4, and an empty address and port that fill the reply to its
            // fixed ten bytes.
            WriteAll(fd, Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
            close(up);
            return;
        }
        WriteAll(fd, Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 0}));
        // Each direction needs its own thread since recv blocks. The join must come before
        // close(up), as the other thread may still be using that descriptor.
        std::thread back{[&] { Pump(up, fd); }};
        Pump(fd, up);
        back.join();
        close(up);
    }

    std::mutex m_mutex;
    std::string m_greeting;
    std::vector<std::pair<std::string, uint16_t>> m_targets;
    // Declared last so that it is built last and destroyed first; its handler uses the mutex and
    // the lists above, which must outlive it.
    ScriptedServer m_server;
};

class ConnmanProxyTest : public testlib::SigningContextTest
{
protected:
    static void SetUpTestSuite()
    {
        testlib::SigningContextTest::SetUpTestSuite();
        SelectParams(ChainType::REGTEST);
    }
    void SetUp() override
    {
        LogInstance().EnableCategory(VeltrixLog::NET);
        LogInstance().EnableCategory(VeltrixLog::PROXY);
        LogInstance().EnableCategory(VeltrixLog::I2P);
    }
    void TearDown() override { LogInstance().DisableCategory(VeltrixLog::I2P); }
};

// With the default port 0 the kernel chooses, and the real port is then read from
// GetListenAddresses.
CService Loopback4(uint16_t port = 0)
{
    in_addr a{};
    a.s_addr = htonl(INADDR_LOOPBACK);
    return CService{a, port};
}

TEST_F(ConnmanProxyTest, ManualConnectionThroughSocks5Proxy)
{
    nettest::RunTestInChild([&] {
        CapturedLog log;
        // The relay is declared before the nodes, so both nodes are destroyed while it still
        // exists.
        RelayProxy relay;
        TestNode srv{3}, cli{4};
        auto os = srv.Opts();
        os.binds = {Loopback4()};
        ASSERT_TRUE(srv.connman->Start(srv.scheduler, os));
        auto oc = cli.Opts();
        oc.listen = false;
        ASSERT_TRUE(cli.connman->Start(cli.scheduler, oc));

        const CService target{srv.connman->GetListenAddresses().at(0)};
        const std::string dest{target.ToStringAddrPort()};
        // The proxy is given for this one call, so no global proxy setting is touched.
        ASSERT_TRUE(cli.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), ConnectionType::MANUAL, false,
                                                       Proxy{relay.Address()}));
        // Exactly one visited node makes the id picked up by the next loop unambiguous.
        ASSERT_TRUE(cli.msgproc.WaitFor([&] {
            size_t n{0};
            cli.connman->ForEachNode([&](CNode*) { ++n; });
            return n == 1;
        }));
        NodeId id{-1};
        cli.connman->ForEachNode([&](CNode* n) { id = n->GetId(); });
        // Only the id is kept outside the callbacks; the node pointer is used just inside them.
        cli.connman->ForNode(id, [&](CNode* n) {
            cli.connman->PushMessage(n, Msg(NetMsgType::PING, {1, 2, 3, 4, 5, 6, 7, 8}));
            return true;
        });
        // The ping goes from cli through the relay to srv and the pong comes back the same way, so
        // both pumps are exercised.
        ASSERT_TRUE(cli.msgproc.WaitFor([&] { return cli.msgproc.CountOf(id, NetMsgType::PONG) == 1; }));
        // Version 5, one method offered, and that method is 0, no authentication.
        EXPECT_EQ(relay.Greeting(), Bytes({5, 1, 0}));
        ASSERT_EQ(relay.Targets().size(), 1u);
        // A numeric target also reaches the proxy as text in the host-name form, which is the form
        // Run parses.
        EXPECT_EQ(relay.Targets()[0], std::make_pair(std::string{"127.0.0.1"}, target.GetPort()));
        EXPECT_TRUE(log.Contains("Using proxy: " + relay.Address().ToStringAddrPort() + " to connect to " + dest));
    });
}

// A proxy that cannot be reached says nothing about the target: no attempt
// is recorded. Once the proxy was reached, a failed handshake counts one.
TEST_F(ConnmanProxyTest, AttemptRecordedOnlyWhenTheProxyWorked)
{
    nettest::RunTestInChild([&] {
        // UNREACHABLE never gets to the scripted handler, HANGS_UP ends before answering the
        // greeting, and HOST_UNREACHABLE completes the greeting and then refuses the request.
        enum class Proxying { UNREACHABLE, HANGS_UP, HOST_UNREACHABLE };
        struct Row {
            const char* name;
            Proxying mode;
            int attempts;
        };
        for (const Row& r : {Row{"proxy unreachable", Proxying::UNREACHABLE, 0}, Row{"proxy hangs up", Proxying::HANGS_UP, 1},
                             Row{"host unreachable", Proxying::HOST_UNREACHABLE, 1}}) {
            ScriptedServer proxy{[&](size_t, int fd) {
                if (r.mode == Proxying::HANGS_UP) return CloseWrite(fd);
                std::string buf;
                ReadExact(fd, buf, 3);
                WriteAll(fd, Bytes({5, 0}));
                ReadExact(fd, buf, 5);
                ReadExact(fd, buf, static_cast<uint8_t>(buf[4]) + 2);
                // Reply code 4 means host unreachable: the proxy worked and the target did not.
                WriteAll(fd, Bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0}));
            }};
            // A stopped server's port can be taken by another process at once:
            // an unreachable proxy is a port held bound that never listens.
            const testlib::RefusingPort refusing;
            ASSERT_NE(refusing.Port(), 0);
            const CService proxy_address{r.mode == Proxying::UNREACHABLE ? CService{proxy.Address(), refusing.Port()}
                                                                         : proxy.Address()};
            TestNode n;
            auto o = n.Opts();
            o.listen = false;
            ASSERT_TRUE(n.connman->Start(n.scheduler, o));
            const CAddress target{LookupNumeric("1.2.3.4", 8333), NODE_NETWORK, NodeSeconds{std::chrono::seconds{GetTime() - 60}}};
            // The attempt count is read from the address manager's entry, so the target has to be
            // stored there before it is dialled.
            ASSERT_TRUE(n.addrman.Add({target}, LookupNumeric("5.6.7.8")));
            EXPECT_FALSE(n.connman->OpenNetworkConnection(target, true, {}, nullptr, ConnectionType::OUTBOUND_FULL_RELAY, false,
                                                          Proxy{proxy_address}))
                << r.name;
            const auto entries = n.addrman.GetEntries(false);
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].first.nAttempts, r.attempts) << r.name;
            proxy.Stop();
        }
    });
}

// The I2P proxy entry, the name proxy and the resolver are process-wide:
// tests that set them run in a child process of their own.
class ConnmanChildDeathTest : public ConnmanProxyTest
{
protected:
    template <typename Body>
    void InChild(Body body)
    {
        // In this style the child runs the test binary afresh up to this statement, instead of
        // going on from a fork of a process that may have threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // A failed ASSERT only returns from the body, so HasFailure is turned into exit code 1,
        // which the parent then sees as a mismatch with 0.
        EXPECT_EXIT(
            {
                body();
                std::exit(::testing::Test::HasFailure() ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), "");
    }
};

void InboundI2PPeer()
{
    FakeBridge bridge;
    // One accepted stream and no more, so the count of inbound peers settles at exactly 1.
    bridge.m_accept_limit = 1;
    ASSERT_TRUE(SetProxy(NET_I2P, bridge.Get()));
    TestNode n;
    auto o = n.Opts();
    o.listen = false;
    // Inbound I2P peers come through the bridge, so this works with ordinary listening switched
    // off.
    o.i2p_accept_incoming = true;
    ASSERT_TRUE(n.connman->Start(n.scheduler, o));
    ASSERT_TRUE(n.msgproc.WaitFor([&] { return n.connman->GetNodeCount(ConnectionDirection::IN) == 1; }));
    CService own;
    {
        CConnman::NodesSnapshot snap{*n.connman, false};
        const CNode* peer = snap.Nodes().at(0);
        EXPECT_TRUE(peer->IsInboundConn());
        // The expected address is derived from the same key the bridge presents as the remote
        // destination; the port is 0.
        EXPECT_EQ(peer->m_address.ToStringAddrPort(), i2p::DestB64ToAddr(I2PBase64(MakeKey(9))).ToStringAddr() + ":0");
        EXPECT_TRUE(peer->m_bind_address.IsI2P());
        EXPECT_EQ(peer->ConnectedThroughNetwork(), NET_I2P);
        // Copied out because the peer is only held until the snapshot ends, while the address is
        // needed for the table checks and the clean-up.
        own = peer->m_bind_address;
    }
    // While listening works, our own I2P address is advertised.
    const auto table = CopyLocalAddressTable();
    ASSERT_TRUE(table.count(own));
    EXPECT_EQ(table.at(own).score, LOCAL_SCORE_MANUAL);
    struct stat st{};
    ASSERT_EQ(stat(fs::PathToUtf8(n.dir.path() / "regtest" / "i2p_private_key").c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Interrupt comes first so that threads waiting on something are told to leave before
    // StopThreads joins them.
    n.connman->Interrupt();
    n.connman->StopThreads();
    EXPECT_EQ(n.connman->JoinedThreadOrder().at(0), "i2paccept");
    RemoveLocal(own);
    bridge.Stop();
}

void OutboundI2PThroughTransientSessions()
{
    FakeBridge bridge;
    ASSERT_TRUE(SetProxy(NET_I2P, bridge.Get()));
    TestNode n;
    auto o = n.Opts();
    o.listen = false;
    ASSERT_TRUE(n.connman->Start(n.scheduler, o));
    // The same seed yields the same destination, so the three calls with 5 all dial one address.
    auto target = [](uint8_t seed) { return CAddress{CService{i2p::DestB64ToAddr(I2PBase64(MakeKey(seed))), 0}, NODE_NONE}; };
    // The results are used up in order, one for each connect. The later connection to target 6 has
    // no entry left and still succeeds.
    bridge.QueueConnectResults({"CANT_REACH_PEER", "CANT_REACH_PEER", "OK"});
    auto open = [&](const CAddress& a) {
        return n.connman->OpenNetworkConnection(a, false, {}, nullptr, ConnectionType::OUTBOUND_FULL_RELAY, false);
    };
    EXPECT_FALSE(open(target(5)));
    EXPECT_FALSE(open(target(5)));
    ASSERT_TRUE(open(target(5)));
    // One session served the two failures and the connection.
    EXPECT_EQ(bridge.Count("SESSION CREATE"), 1u);
    // Two failures and one success make three connects, all over the single session counted above.
    EXPECT_EQ(bridge.Count("STREAM CONNECT"), 3u);
    {
        CConnman::NodesSnapshot snap{*n.connman, false};
        CNode* peer = snap.Nodes().at(0);
        EXPECT_TRUE(peer->m_address.IsI2P());
        // The peer's session is read under the socket lock, like the socket it belongs with.
        LOCK(peer->m_socket_lock);
        EXPECT_TRUE(peer->m_i2p_session);
    }
    // That session now belongs to the peer: the next connection makes one.
    ASSERT_TRUE(open(target(6)));
    // The first session went to peer 5 along with its connection, so none was left over for peer
    // 6.
    EXPECT_EQ(bridge.Count("SESSION CREATE"), 2u);
    n.connman->Interrupt();
    n.connman->StopThreads();
    // Nodes are removed only after the threads that work on them have been joined.
    n.connman->StopNodes();
    bridge.Stop();
}

// With a session of our own, outbound I2P peers use it, except private
// broadcast, which always takes a transient session.
void PrivateBroadcastNeverUsesOurOwnSession()
{
    FakeBridge bridge;
    // No inbound stream is accepted, so the snapshot below holds just the two outbound peers.
    bridge.m_accept_limit = 0;
    ASSERT_TRUE(SetProxy(NET_I2P, bridge.Get()));
    TestNode n;
    auto o = n.Opts();
    o.listen = false;
    o.i2p_accept_incoming = true;
    ASSERT_TRUE(n.connman->Start(n.scheduler, o));
    auto target = [](uint8_t seed) { return CAddress{CService{i2p::DestB64ToAddr(I2PBase64(MakeKey(seed))), 0}, NODE_NONE}; };
    // Counts only session requests that ask for a transient destination; creating our own
    // persistent session does not add to it.
    auto transient = [&] {
        size_t t{0};
        for (const std::string& r : bridge.Requests()) {
            t += r.starts_with("SESSION CREATE") && r.find("DESTINATION=TRANSIENT") != std::string::npos;
        }
        return t;
    };
    ASSERT_TRUE(n.connman->OpenNetworkConnection(target(5), false, {}, nullptr, ConnectionType::OUTBOUND_FULL_RELAY, false));
    EXPECT_EQ(transient(), 0u);
    ASSERT_TRUE(n.connman->OpenNetworkConnection(target(6), false, {}, nullptr, ConnectionType::PRIVATE_BROADCAST, false));
    EXPECT_EQ(transient(), 1u);
    {
        CConnman::NodesSnapshot snap{*n.connman, false};
        for (CNode* peer : snap.Nodes()) {
            LOCK(peer->m_socket_lock);
            // The ordinary peer has a null pointer because it shares the manager's session, while
            // the private broadcast peer owns the one made for it.
            EXPECT_EQ(peer->m_i2p_session != nullptr, peer->IsPrivateBroadcastConn());
        }
    }
    n.connman->Interrupt();
    n.connman->StopThreads();
    n.connman->StopNodes();
    bridge.Stop();
}

// A name resolving to three loopback addresses that share a port: they are
// tried in random order and the first that connects becomes the peer.
void NameWithThreeAddresses()
{
    std::vector<int> listeners;
    const uint16_t port{testlib::ClaimPort()};
    for (const char* ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, ip, &sa.sin_addr);
        // Bound but not yet listening, a socket keeps the port reserved on its address while
        // connections to it are refused. Listening can then be switched on one address at a time.
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << ip;
        listeners.push_back(fd);
    }
    g_allow_name_lookup = true;
    g_dns_lookup = [](const std::string& name, bool allow) -> std::vector<CNetAddr> {
        // Other names, or a call that forbids lookups, resolve to nothing.
        if (name != "three.example" || !allow) return {};
        std::vector<CNetAddr> out;
        for (const char* ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
            in_addr a{};
            inet_pton(AF_INET, ip, &a);
            out.emplace_back(a);
        }
        return out;
    };
    TestNode n;
    // Init without Start leaves the manager without its threads, so the test itself decides when a
    // disconnected peer is removed.
    n.connman->Init(n.Opts());
    const std::string dest = "three.example:" + std::to_string(port);
    // Connects once, notes which address won and clears the peer away, so the next round starts
    // with no nodes. The snapshot has to close before DisconnectNodes, as a held peer is not
    // deleted.
    auto open = [&] {
        const bool ok = n.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), ConnectionType::MANUAL, false);
        std::string peer;
        n.connman->DisconnectNode(dest);
        {
            CConnman::NodesSnapshot snap{*n.connman, false};
            for (const CNode* p : snap.Nodes()) peer = p->m_address.ToStringAddr();
        }
        n.connman->DisconnectNodes();
        return ok ? peer : std::string{"none"};
    };
    // Only the last address listens: every attempt ends there.
    listen(listeners[2], 64);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(open(), "127.0.0.3");
    // All listen: each is sometimes first.
    listen(listeners[0], 64);
    listen(listeners[1], 64);
    std::set<std::string> winners;
    // The loop stops once all three have won. With equal chances, 60 rounds miss one of them less
    // than once in a billion runs.
    for (int i = 0; i < 60 && winners.size() < 3; ++i) winners.insert(open());
    EXPECT_EQ(winners, (std::set<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
    for (int fd : listeners) close(fd);
}

// A name that resolves to nothing connects only through a name proxy.
void NameOnlyThroughTheNameProxy()
{
    RelayProxy relay;
    TestNode srv{3}, cli{4};
    auto os = srv.Opts();
    os.binds = {Loopback4()};
    ASSERT_TRUE(srv.connman->Start(srv.scheduler, os));
    cli.connman->Init(cli.Opts());
    g_allow_name_lookup = true;
    // The resolver finds nothing for any name, so only a proxy that takes the name itself can
    // help.
    g_dns_lookup = [](const std::string&, bool) { return std::vector<CNetAddr>{}; };
    const std::string dest = "node.example:" + std::to_string(srv.connman->GetListenAddresses().at(0).GetPort());
    EXPECT_FALSE(cli.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), ConnectionType::MANUAL, false));
    ASSERT_TRUE(SetNameProxy(Proxy{relay.Address()}));
    // The relay receives the name, fails to parse it as an IPv4 address and falls back to
    // loopback, where srv listens on the port given in dest.
    EXPECT_TRUE(cli.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), ConnectionType::MANUAL, false));
    // A single target also shows that the failed first try never reached the relay.
    ASSERT_EQ(relay.Targets().size(), 1u);
    EXPECT_EQ(relay.Targets()[0].first, "node.example");
    EXPECT_EQ(cli.connman->GetNodeCount(ConnectionDirection::OUT), 1u);
    cli.connman->StopNodes();
}

TEST_F(ConnmanChildDeathTest, InboundI2PPeerThroughThePersistentSession) { InChild(InboundI2PPeer); }

TEST_F(ConnmanChildDeathTest, OutboundI2PReusesTransientSessions) { InChild(OutboundI2PThroughTransientSessions); }

TEST_F(ConnmanChildDeathTest, PrivateBroadcastNeverUsesOurOwnI2PSession) { InChild(PrivateBroadcastNeverUsesOurOwnSession); }

TEST_F(ConnmanChildDeathTest, NameWithThreeAddressesTriedInRandomOrder) { InChild(NameWithThreeAddresses); }

// The body leaves its resolver and name proxy in place; they vanish with the child process.
TEST_F(ConnmanChildDeathTest, UnresolvedNameOnlyThroughTheNameProxy) { InChild(NameOnlyThroughTheNameProxy); }

} // namespace
