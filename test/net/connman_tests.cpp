// The connection manager on real loopback sockets: budgets, start and stop,
// listening, manual connections in v1 and v2, admission, inactivity, the
// upload target, outbound refusals and the address answer cache.
#include <net.h>

#include <addrdb.h>
#include <chainparams.h>
#include <logging.h>
#include <node/interface_ui.h>
#include <tinyformat.h>

#include <boost/signals2/connection.hpp>
#include <util/time.h>

#include <lib/ports.h>
#include <lib/signing.h>
#include <net/child_run.h>
#include <net/connman_test_util.h>
#include <net/net_test_util.h>

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

using namespace nettest;

namespace {

// Gives the tests a fixed chain, net logging and a clock that goes back to real time after each of
// them, since those settings belong to the process and not to one manager. A typical test builds
// TestNode managers in a child process, starts them on loopback with port 0, reads the real port
// back through ListenAddr and connects peers. It then waits on the message processor's condition
// until a count is reached and compares the manager's state or log.
class ConnmanTest : public testlib::SigningContextTest
{
protected:
    static void SetUpTestSuite()
    {
        // This static function hides the base class's one, so the base setup has to be called by
        // name. The chain must be selected before a TestNode is built, because its constructor
        // reads Params().
        testlib::SigningContextTest::SetUpTestSuite();
        SelectParams(ChainType::REGTEST);
    }
    // Several tests search a CapturedLog for net messages, so the category is switched on before
    // each test.
    void SetUp() override { LogInstance().EnableCategory(VeltrixLog::NET); }
    // Zero returns the process to the real clock; a mocked time left behind would leak into the
    // next test.
    void TearDown() override { SetMockTime(0); }
};

// Port 0 lets the kernel choose a free port at bind time, so tests do not collide; the chosen port
// is read back with ListenAddr. The address field is in network byte order, hence htonl.
CService Loopback4(uint16_t port = 0)
{
    in_addr a{};
    a.s_addr = htonl(INADDR_LOOPBACK);
    return CService{a, port};
}
CService Loopback6(uint16_t port = 0) { return CService{in6addr_loopback, port}; }

// Picks the first listening address of the wanted family, which carries the real port after a bind
// to port 0. Without a match it returns an empty CService, so ask only for a family the manager
// was told to bind.
CService ListenAddr(const CConnman& c, bool v6 = false)
{
    for (const CService& s : c.GetListenAddresses()) {
        if (s.IsIPv6() == v6) return s;
    }
    return {};
}

NetWhitelistPermissions Whitelist(const std::string& text)
{
    NetWhitelistPermissions w;
    ConnectionDirection dir;
    bilingual_str error;
    EXPECT_TRUE(NetWhitelistPermissions::TryParse(text, w, dir, error)) << error.original;
    return w;
}

} // namespace

// Reads a value that another thread changes for a moment until it shows
// `want`, for at most ten seconds; returns the last reading.
template <typename F>
int Settled(F read, int want)
{
    // The steady clock does not follow SetMockTime, so the limit also holds under a mocked time.
    // Returning the last reading, not a flag, lets the caller's EXPECT_EQ print the value that was
    // really seen.
    const auto end{std::chrono::steady_clock::now() + std::chrono::seconds{10}};
    int v{read()};
    while (v != want && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
        v = read();
    }
    return v;
}

TEST_F(ConnmanTest, BudgetFollowsMaxConnections)
{
    nettest::RunTestInChild([&] {
        struct Row {
            int m, full, block, automatic, inbound, sem;
        };
        // The columns are tied together. For m = 125: 8 full-relay, 2 block-relay and 1 more make
        // 11 automatic, 125 - 11 = 114 are left for inbound, and the semaphore gets 11 units. For
        // m = 9: 8 full-relay leave 1 for block-relay, automatic is 8 + 1 + 1 = 10, inbound stops
        // at 0 instead of going to -1, and the semaphore is capped at 9.
        const Row rows[] = {
            {0, 0, 0, 1, 0, 0},   {7, 7, 0, 8, 0, 7},     {9, 8, 1, 10, 0, 9},
            {10, 8, 2, 11, 0, 10}, {12, 8, 2, 11, 1, 11}, {125, 8, 2, 11, 114, 11},
        };
        for (const Row& r : rows) {
            // Each row needs a manager that has not been started yet, since the limits come from
            // the options handed to Start. The destructor stops it before the next row begins.
            TestNode n;
            auto o = n.Opts(false, r.m);
            o.listen = false;
            ASSERT_TRUE(n.connman->Start(n.scheduler, o));
            EXPECT_EQ(n.connman->MaxOutboundFullRelay(), r.full) << r.m;
            EXPECT_EQ(n.connman->MaxOutboundBlockRelay(), r.block) << r.m;
            EXPECT_EQ(n.connman->MaxAutomaticOutbound(), r.automatic) << r.m;
            EXPECT_EQ(n.connman->MaxInbound(), r.inbound) << r.m;
            // The added-node thread holds a unit for a moment on each pass.
            EXPECT_EQ(n.connman->OutboundSemaphoreUnits(), r.sem) << r.m;
            // The added-node units are 8 in each row, whatever m is, because they are counted
            // apart from the automatic outbound units.
            EXPECT_EQ(Settled([&] { return n.connman->AddnodeSemaphoreUnits(); }, 8), 8) << r.m;
        }
    });
}

TEST_F(ConnmanTest, StopJoinsInOrderAndWritesFilesOnce)
{
    nettest::RunTestInChild([&] {
        CapturedLog log;
        TestNode n;
        auto o = n.Opts();
        o.listen = false;
        // Opts leaves address-book connections and DNS seeding off. With these three options on,
        // six threads exist, so the join order below covers the complete list.
        o.use_addrman_outgoing = true;
        o.private_broadcast = true;
        o.dns_seed = true;
        ASSERT_TRUE(n.connman->Start(n.scheduler, o));
        // Interrupt tells the threads to leave, StopThreads joins them and StopNodes drops the
        // peers. The order matters: a join without the interrupt would wait for threads that have
        // no reason to end.
        n.connman->Interrupt();
        n.connman->StopThreads();
        EXPECT_EQ(n.connman->JoinedThreadOrder(),
                  (std::vector<std::string>{"privbcast", "msghand", "opencon", "addcon", "dnsseed", "net"}));
        n.connman->StopNodes();
        // "regtest" is the chain's subdirectory, which TestNode creates below its data directory.
        EXPECT_TRUE(fs::exists(n.dir.path() / "regtest" / "peers.dat"));
        EXPECT_TRUE(fs::exists(n.dir.path() / "regtest" / "anchors.dat"));
        // With the files removed, a second write would show up as a file that exists again.
        fs::remove(n.dir.path() / "regtest" / "peers.dat");
        fs::remove(n.dir.path() / "regtest" / "anchors.dat");
        // The destructor's repeat writes nothing.
        n.connman->Interrupt();
        n.connman->StopThreads();
        n.connman->StopNodes();
        EXPECT_FALSE(fs::exists(n.dir.path() / "regtest" / "peers.dat"));
        EXPECT_FALSE(fs::exists(n.dir.path() / "regtest" / "anchors.dat"));
        // Still six: the repeated StopThreads adds no name to the record. The destructor runs the
        // same three calls once more, so they have to stay repeatable.
        EXPECT_EQ(n.connman->JoinedThreadOrder().size(), 6u);
    });
}

// An interrupt ends the message handler's idle wait by itself: nothing
// arrives and nothing else wakes it, and its wait is made far longer than the
// bound here, so a stop that only waited out the timeout would never end.
TEST_F(ConnmanTest, InterruptEndsTheIdleMessageHandler)
{
    nettest::RunTestInChild([&] {
        TestNode n;
        // Set before Start, while no handler thread is there to read it.
        n.connman->m_pauses.msghand_idle = std::chrono::hours{1};
        auto o = n.Opts();
        o.binds = {Loopback4()};
        ASSERT_TRUE(n.connman->Start(n.scheduler, o));
        RawPeer peer{ListenAddr(*n.connman)};
        ASSERT_TRUE(peer.connected());
        // One message, so the handler has made a pass and waits again, idle.
        ASSERT_TRUE(peer.Send(V1Wire(NetMsgType::VERSION)));
        // WaitFor evaluates its predicate with m_mutex held, which is what makes reading
        // m_received from this thread correct.
        ASSERT_TRUE(n.msgproc.WaitFor([&] { return !n.msgproc.m_received.empty(); }));

        std::mutex m;
        std::condition_variable cv;
        bool stopped{false};
        // The interrupt is sent from here, so the second thread does nothing but join. A join
        // cannot time out; running it on its own thread and waiting on a condition puts a bound of
        // 60 seconds on it.
        n.connman->Interrupt();
        std::thread stopper{[&] {
            n.connman->StopThreads();
            std::lock_guard l{m};
            stopped = true;
            cv.notify_all();
        }};
        bool ended;
        {
            std::unique_lock l{m};
            // The predicate also covers a stopper that finishes before this wait begins: the flag
            // is already set and no notification is needed.
            ended = cv.wait_for(l, std::chrono::seconds{60}, [&] { return stopped; });
        }
        // Let a handler still waiting go, so the child can end.
        if (!ended) n.connman->WakeMessageHandler();
        // Joined while m, cv and stopped still exist, because the thread refers to them.
        // Destroying a thread that is still joinable would end the process.
        stopper.join();
        EXPECT_TRUE(ended);
        // The message handler comes first here because neither private broadcast nor address-book
        // connections are switched on, so the threads that would be joined before it were not
        // started.
        EXPECT_EQ(n.connman->JoinedThreadOrder().front(), "msghand");
    });
}

// A new outbound connection's handshake runs on events: with both message
// handlers' idle waits far longer than the bound here, the versions and
// veracks still go both ways (v1 and v2).
TEST_F(ConnmanTest, NewConnectionHandshakesWithoutWaitingOutTheIdlePause)
{
    for (const bool v2 : {false, true}) {
        nettest::RunTestInChild([&] {
            // b is built and started first because a needs its port. Locals are destroyed in
            // reverse, so a, the connecting side, stops before b.
            TestNode b{2};
            b.connman->m_pauses.msghand_idle = std::chrono::hours{1};
            auto ob = b.Opts(v2);
            ob.binds = {Loopback4()};
            ASSERT_TRUE(b.connman->Start(b.scheduler, ob));
            TestNode a{1};
            a.connman->m_pauses.msghand_idle = std::chrono::hours{1};
            auto oa = a.Opts(v2);
            oa.listen = false;
            ASSERT_TRUE(a.connman->Start(a.scheduler, oa));
            const std::string dest{ListenAddr(*b.connman).ToStringAddrPort()};
            // With an empty CAddress the destination comes from the text. The {} is an empty
            // grant: this manual peer holds no unit of the outbound semaphore.
            ASSERT_TRUE(a.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), ConnectionType::MANUAL, v2));
            // True once some peer of the processor has received a message of the type. It looks
            // through the peers because the caller does not know which id the connection got.
            const auto got{[](TestMsgProc& proc, const std::string& type) {
                return proc.WaitFor([&] {
                    for (const auto& [_, msgs] : proc.m_received) {
                        for (const auto& [t, _p] : msgs) {
                            if (t == type) return true;
                        }
                    }
                    return false;
                });
            }};
            // In TestMsgProc the outbound side sends the version and the receiver answers with
            // verack. The version at b and the verack at a therefore show one message in each
            // direction, with both handlers woken by events.
            EXPECT_TRUE(got(b.msgproc, NetMsgType::VERSION)) << v2;
            EXPECT_TRUE(got(a.msgproc, NetMsgType::VERACK)) << v2;
        });
    }
}

TEST_F(ConnmanTest, SpecifiedAndAddrmanOutgoingRefused)
{
    nettest::RunTestInChild([&] {
        TestNode n;
        auto o = n.Opts();
        o.listen = false;
        o.use_addrman_outgoing = true;
        o.specified_outgoing = {"127.0.0.1"};
        // The two sources of outbound targets exclude each other, and Start reports that by
        // returning false instead of choosing one. The destructor still runs the stop calls, so
        // they must cope with a failed start.
        EXPECT_FALSE(n.connman->Start(n.scheduler, o));
    });
}

TEST_F(ConnmanTest, PortTakenFailsStartWithTexts)
{
    nettest::RunTestInChild([&] {
        TestNode a;
        auto oa = a.Opts();
        oa.binds = {Loopback4()};
        ASSERT_TRUE(a.connman->Start(a.scheduler, oa));
        // The first manager keeps this port open for the whole test, so the second one's bind to
        // the same address and port has to fail.
        const CService taken = ListenAddr(*a.connman);
        ASSERT_TRUE(taken.IsValid());

        UIInterface ui;
        std::vector<std::string> boxes;
        // The signals are process-wide: disconnect when this test's state goes.
        const boost::signals2::scoped_connection box{
            ui.ThreadSafeMessageBox_connect([&](const bilingual_str& msg, unsigned int style) {
                EXPECT_EQ(style, UIInterface::MSG_ERROR);
                boxes.push_back(msg.original);
                return false;
            })};
        TestNode b;
        auto ob = b.Opts();
        ob.binds = {taken};
        ob.client_interface = &ui;
        EXPECT_FALSE(b.connman->Start(b.scheduler, ob));
        // One box for the failed bind and one for ending up without a listening socket. The count
        // is asserted because the next checks index into the vector.
        ASSERT_EQ(boxes.size(), 2u);
        EXPECT_EQ(boxes[0], tinyformat::format("Unable to bind to %s on this computer. Veltrix is probably already running.",
                                      taken.ToStringAddrPort()));
        EXPECT_EQ(boxes[1], "Failed to listen on any port. Use -listen=0 if you want this.");
    });
}

// Manual connections both ways, each direction carrying 10000 pings in
// order, answered with pongs; statistics match the bytes moved.
class ConnmanPairTest : public ConnmanTest, public ::testing::WithParamInterface<std::pair<bool, bool>>
{
};

TEST_P(ConnmanPairTest, ManualConnectionsCarryMessagesInOrder)
{
    nettest::RunTestInChild([&] {
        // The pair says whether a and whether b uses v2, both as its local service and for the
        // connections it opens.
        const auto [v2_a, v2_b] = GetParam();
        // Declared before the managers, so it outlives their threads and keeps what they log while
        // stopping.
        CapturedLog log;
        TestNode a{11}, b{22};
        auto oa = a.Opts(v2_a);
        oa.binds = {Loopback4(), Loopback6()};
        auto ob = b.Opts(v2_b);
        ob.binds = {Loopback4(), Loopback6()};
        // A short pause makes the added-node thread pick up a queued retry quickly. Only a needs
        // it, because only a can be the v2 side facing a v1 peer.
        a.connman->m_pauses.addcon_idle = std::chrono::milliseconds{20};
        ASSERT_TRUE(a.connman->Start(a.scheduler, oa));
        ASSERT_TRUE(b.connman->Start(b.scheduler, ob));

        // a -> b over IPv4 and b -> a over IPv6.
        const std::string to_b = ListenAddr(*b.connman).ToStringAddrPort();
        const std::string to_a = ListenAddr(*a.connman, /*v6=*/true).ToStringAddrPort();
        ASSERT_TRUE(a.connman->OpenNetworkConnection(CAddress{}, false, {}, to_b.c_str(), ConnectionType::MANUAL, v2_a));
        ASSERT_TRUE(b.connman->OpenNetworkConnection(CAddress{}, false, {}, to_a.c_str(), ConnectionType::MANUAL, v2_b));
        // Each manager ends up with one peer it opened and one that came in.
        const size_t expect_peers = 2;
        // Waits until ForEachNode visits exactly the wanted number. The comparison is ==, so a
        // surplus connection makes the wait fail just as a missing one does.
        auto fully = [](TestNode& n, size_t want) {
            return n.msgproc.WaitFor([&] {
                size_t c{0};
                n.connman->ForEachNode([&](CNode*) { ++c; });
                return c == want;
            });
        };
        // Only a's connection is affected: b opens its own one in v1, which a accepts without a
        // retry. That is why exactly one finalized node is expected at a.
        if (v2_a && !v2_b) {
            // b reads a's key as a v1 header with the wrong magic and hangs up;
            // a, having heard nothing, queues a v1 retry of the same destination.
            ASSERT_TRUE(a.msgproc.WaitFor([&] { return a.msgproc.m_finalized == 1; }));
            EXPECT_TRUE(log.Contains("retrying with v1 transport protocol for peer=")) << log.Text();
            // The added-node thread opens the queued retry on its next pass;
            // opening it here as well would race it into a second connection.
        }
        ASSERT_TRUE(fully(a, expect_peers));
        ASSERT_TRUE(fully(b, expect_peers));

        constexpr int N = 10000;
        std::vector<NodeId> a_out;
        // The pings go out on the connection each manager opened itself, so its id is looked up
        // first. The size is asserted to be 1 before element 0 is used.
        a.connman->ForEachNode([&](CNode* n) {
            if (!n->IsInboundConn()) a_out.push_back(n->GetId());
        });
        ASSERT_EQ(a_out.size(), 1u);
        std::vector<NodeId> b_out;
        b.connman->ForEachNode([&](CNode* n) {
            if (!n->IsInboundConn()) b_out.push_back(n->GetId());
        });
        ASSERT_EQ(b_out.size(), 1u);
        // Two threads load both directions at the same time. The payload is the loop counter in 8
        // little-endian bytes, which the pong returns, so the order can be checked from the
        // payloads alone. ForNode finds the peer by id on each pass, so no node pointer is kept
        // between passes.
        std::thread ta([&] {
            for (int i = 0; i < N; ++i) {
                std::vector<unsigned char> p(8);
                WriteLE64(p.data(), i);
                a.connman->ForNode(a_out[0], [&](CNode* n) {
                    a.connman->PushMessage(n, Msg(NetMsgType::PING, p));
                    return true;
                });
            }
        });
        std::thread tb([&] {
            for (int i = 0; i < N; ++i) {
                std::vector<unsigned char> p(8);
                WriteLE64(p.data(), i);
                b.connman->ForNode(b_out[0], [&](CNode* n) {
                    b.connman->PushMessage(n, Msg(NetMsgType::PING, p));
                    return true;
                });
            }
        });
        ta.join();
        tb.join();
        // CountOf takes no lock itself; it has to run where m_mutex is held, as it is inside
        // WaitFor.
        ASSERT_TRUE(a.msgproc.WaitFor([&] { return a.msgproc.CountOf(a_out[0], NetMsgType::PONG) == N; }));
        ASSERT_TRUE(b.msgproc.WaitFor([&] { return b.msgproc.CountOf(b_out[0], NetMsgType::PONG) == N; }));
        {
            std::lock_guard l{a.msgproc.m_mutex};
            uint64_t next{0};
            for (const auto& [type, payload] : a.msgproc.m_received[a_out[0]]) {
                if (type != NetMsgType::PONG) continue;
                // The pongs must carry 0, 1, 2 and so on up to 9999. A lost, repeated or swapped
                // one breaks the sequence at the first place where it differs.
                ASSERT_EQ(ReadLE64(payload.data()), next++);
            }
        }
        // Pings received by b's inbound peer (from a), in order.
        {
            std::lock_guard l{b.msgproc.m_mutex};
            // The entry for b's own outbound peer holds pongs and is skipped. An id appears in
            // this map only after a message from it was processed, so the first attempt that b
            // hung up on in the mixed case has no entry and cannot fail the count below.
            for (const auto& [id, msgs] : b.msgproc.m_received) {
                if (id == b_out[0]) continue;
                uint64_t next{0};
                for (const auto& [type, payload] : msgs) {
                    if (type == NetMsgType::PING) { ASSERT_EQ(ReadLE64(payload.data()), next++); }
                }
                EXPECT_EQ(next, uint64_t{N});
            }
        }
        // Let the last pongs leave before comparing byte counts across the ends.
        std::vector<CNodeStats> sa, sb;
        // The two snapshots are taken one after the other, so a difference may only mean that
        // bytes are still on the way. The predicate tries again until what each side sent equals
        // what the other received, and leaves its last snapshot in sa for the checks below.
        ASSERT_TRUE(a.msgproc.WaitFor([&] {
            a.connman->GetNodeStats(sa);
            b.connman->GetNodeStats(sb);
            uint64_t sent_a{0}, recv_a{0}, sent_b{0}, recv_b{0};
            for (auto& s : sa) sent_a += s.m_bytes_sent, recv_a += s.m_bytes_received;
            for (auto& s : sb) sent_b += s.m_bytes_sent, recv_b += s.m_bytes_received;
            return sent_a == recv_b && sent_b == recv_a;
        }));
        uint64_t sent_a{0}, recv_a{0};
        for (const auto& s : sa) {
            sent_a += s.m_bytes_sent;
            recv_a += s.m_bytes_received;
            // v2 needs both ends. In the mixed case a's retry and b's own connection are both v1,
            // so both of a's peers must report V1 and an empty session id.
            EXPECT_EQ(s.m_transport_type, v2_a && v2_b ? TransportProtocol::V2 : TransportProtocol::V1);
            EXPECT_EQ(s.m_session_id.empty(), !(v2_a && v2_b));
            uint64_t per_type{0};
            for (const auto& [t, c] : s.m_bytes_received_per_type) per_type += c;
            // Between two v1 managers the counts per message type add up to the bytes received.
            // With v2 on either side the sum is not compared.
            if (!(v2_a || v2_b)) { EXPECT_EQ(per_type, s.m_bytes_received); }
        }
        // The totals also hold what a peer dropped on the way moved.
        EXPECT_EQ(a.connman->GetTotalBytesSent(), sent_a + a.msgproc.m_finalized_bytes_sent);
        EXPECT_EQ(a.connman->GetTotalBytesRecv(), recv_a + a.msgproc.m_finalized_bytes_received);
    });
}

// Both v1, both v2, and a mixed pair in which a is the v2 side, so that the retry branch of the
// test runs.
INSTANTIATE_TEST_SUITE_P(Transports, ConnmanPairTest,
                         ::testing::Values(std::pair{false, false}, std::pair{true, true}, std::pair{true, false}));

TEST_F(ConnmanTest, InboundAdmission)
{
    nettest::RunTestInChild([&] {
        struct Row {
            const char* name;
            bool banned, discouraged, noban_bind;
            int max_conn; // 11 automatic outbound + inbound slots
            bool admitted;
            const char* log;
        };
        // The limit sets the inbound slots: 125 leaves 114, 12 leaves 1 and 11 leaves none. A
        // discouraged address is let in while there is room but not into the last slot, so the
        // same peer passes with 114 slots and is dropped with 1. A ban is refused even with room,
        // unless the listener grants NoBan.
        const Row rows[] = {
            {"banned", true, false, false, 125, false, "dropped (banned)"},
            {"banned noban", true, false, true, 125, true, "accepted"},
            {"discouraged, room", false, true, false, 125, true, "accepted"},
            {"discouraged, last slot", false, true, false, 12, false, "dropped (discouraged)"},
            {"full, nobody to evict", false, false, false, 11, false, "failed to find an eviction candidate"},
        };
        for (const Row& r : rows) {
            CapturedLog log;
            TestNode srv;
            auto o = srv.Opts(false, r.max_conn);
            if (r.noban_bind) {
                // The permission belongs to the listening socket, not to the source address:
                // whoever connects to this port gets NoBan.
                NetWhitebindPermissions wb;
                wb.m_service = Loopback4();
                wb.m_flags = NetPermissionFlags::NoBan;
                o.white_binds = {wb};
            } else {
                o.binds = {Loopback4()};
            }
            // Clients connect from loopback, so that is the address to ban or discourage. The
            // entry is made before Start, so it is in place for the first connection.
            if (r.banned) srv.banman.Ban(CNetAddr{Loopback4()}, 3600);
            if (r.discouraged) srv.banman.Discourage(CNetAddr{Loopback4()});
            ASSERT_TRUE(srv.connman->Start(srv.scheduler, o)) << r.name;
            TestNode cli{77};
            auto oc = cli.Opts();
            oc.listen = false;
            ASSERT_TRUE(cli.connman->Start(cli.scheduler, oc));
            const std::string dest = ListenAddr(*srv.connman).ToStringAddrPort();
            // This succeeds in the refused rows too: the kernel completes the TCP connection
            // before the server decides about it. The refusal only shows later, as a closed
            // socket.
            ASSERT_TRUE(cli.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), ConnectionType::MANUAL, false));
            if (r.admitted) {
                ASSERT_TRUE(srv.msgproc.WaitFor([&] { return srv.msgproc.m_initialized == 1; })) << r.name;
            } else {
                // The refused socket closes: the client sees its peer go.
                ASSERT_TRUE(cli.msgproc.WaitFor([&] { return cli.msgproc.m_finalized == 1; })) << r.name;
                // A refused connection never became a node at the server, so its processor was not
                // told of one.
                EXPECT_EQ(srv.msgproc.m_initialized, 0) << r.name;
            }
            // Joining the server's threads first makes sure that what they had to log is in the
            // capture before it is searched.
            srv.connman->Interrupt();
            srv.connman->StopThreads();
            EXPECT_TRUE(log.Contains(r.log)) << r.name << "\n" << log.Text();
        }
    });
}

TEST_F(ConnmanTest, InactivityTexts)
{
    nettest::RunTestInChild([&] {
        CapturedLog log;
        TestNode n;
        auto o = n.Opts();
        o.listen = false;
        ASSERT_TRUE(n.connman->Start(n.scheduler, o));
        // The manager is started to take its options and then stopped, so no thread of its own
        // touches the clock or the nodes while InactivityCheck is called by hand.
        n.connman->Interrupt();
        n.connman->StopThreads();
        const int64_t t0 = 1700000000;
        // Set before the node is made, so that its connection time is t0 and the offsets below
        // count from there.
        SetMockTime(t0);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        auto make = [&](bool v2) {
            // The Sock takes over fds[0] and closes it together with the node, so this helper can
            // be used for one node only.
            return std::make_unique<CNode>(1, std::make_shared<Sock>(fds[0]), CAddress{Loopback4(8333), NODE_NONE}, 0, 0,
                                           CService{}, "", ConnectionType::INBOUND, false, 0,
                                           CNodeOptions{.use_v2_transport = v2});
        };
        using namespace std::chrono;
        auto node = make(false);
        const auto at = [&](int64_t s) { return duration_cast<microseconds>(seconds{s}); };
        // The limit is strict: exactly 60 seconds after connecting is still accepted, 61 is not.
        EXPECT_FALSE(n.connman->InactivityCheck(*node, at(t0 + 60)));
        EXPECT_TRUE(n.connman->InactivityCheck(*node, at(t0 + 61)));
        EXPECT_TRUE(log.Contains("socket no message in first 60 seconds, never received from peer, never sent to peer"));
        // Each step removes the cause that was just reported, so the next check has its turn:
        // first nothing received, then nothing sent, then an unfinished handshake.
        node->m_last_receive_time = seconds{t0};
        EXPECT_TRUE(n.connman->InactivityCheck(*node, at(t0 + 61)));
        // The log keeps the earlier lines, so the searched text must not occur in them. The first
        // message has "never received from peer" after the comma, so this longer piece matches
        // only the second one.
        EXPECT_TRUE(log.Contains("socket no message in first 60 seconds, never sent to peer, disconnecting peer=1"));
        node->m_last_send_time = seconds{t0};
        EXPECT_TRUE(n.connman->InactivityCheck(*node, at(t0 + 61)));
        EXPECT_TRUE(log.Contains("version handshake timeout, disconnecting peer=1"));
        node->m_fully_connected = true;
        // After the handshake the limit is 20 minutes, again strict: 1200 seconds pass and 1201 do
        // not.
        EXPECT_FALSE(n.connman->InactivityCheck(*node, at(t0 + 1200)));
        EXPECT_TRUE(n.connman->InactivityCheck(*node, at(t0 + 1201)));
        EXPECT_TRUE(log.Contains("socket sending timeout: 1201s"));
        // A fresh send time leaves only the receive time at t0, now 1201 seconds old, so the
        // receive text appears. Until here the sending check had come first.
        node->m_last_send_time = seconds{t0 + 1201};
        EXPECT_TRUE(n.connman->InactivityCheck(*node, at(t0 + 1201)));
        EXPECT_TRUE(log.Contains("socket receive timeout: 1201s"));
        node.reset();
        // The node closed this descriptor when it went; only fds[1] is left to close at the end.
        fds[0] = -1;
        // The times match those that gave the version handshake text above, but here the transport
        // is v2 and its own handshake is unfinished, which has a separate text. The id 2 tells its
        // line apart from the earlier ones.
        auto v2 = std::make_unique<CNode>(2, nullptr, CAddress{Loopback4(8333), NODE_NONE}, 0, 0, CService{}, "",
                                          ConnectionType::INBOUND, false, 0, CNodeOptions{.use_v2_transport = true});
        v2->m_last_receive_time = seconds{t0};
        v2->m_last_send_time = seconds{t0};
        EXPECT_TRUE(n.connman->InactivityCheck(*v2, at(t0 + 61)));
        EXPECT_TRUE(log.Contains("V2 handshake timeout, disconnecting peer=2"));
        close(fds[1]);
    });
}

TEST_F(ConnmanTest, UploadTarget)
{
    nettest::RunTestInChild([&] {
        TestNode n;
        auto o = n.Opts();
        o.listen = false;
        o.max_outbound_limit = 1000000000;
        ASSERT_TRUE(n.connman->Start(n.scheduler, o));
        const int64_t t0 = 1700000000;
        SetMockTime(t0);
        // Before a byte is recorded no cycle is running, and the answer is a full day. The first
        // byte starts the cycle at t0, and as the mocked clock stands still the answer stays the
        // same.
        EXPECT_EQ(n.connman->GetMaxOutboundTimeLeftInCycle().count(), 86400);
        n.connman->RecordBytesSent(1);
        EXPECT_EQ(n.connman->GetMaxOutboundTimeLeftInCycle().count(), 86400);
        // 144 ten-minute slots of 4000000 bytes kept back: 576000000 of room.
        n.connman->RecordBytesSent(424000000 - 2);
        // Sent so far: 1 + 423999998 = 423999999. The threshold is 1000000000 - 576000000 =
        // 424000000, so one byte is missing, and the next record reaches it.
        EXPECT_FALSE(n.connman->OutboundTargetReached(true));
        n.connman->RecordBytesSent(1);
        EXPECT_TRUE(n.connman->OutboundTargetReached(true));
        // Without the room kept back for blocks the full 1000000000 counts, of which 576000000 are
        // still left.
        EXPECT_FALSE(n.connman->OutboundTargetReached(false));
        EXPECT_EQ(n.connman->GetOutboundTargetBytesLeft(), 576000000u);
        SetMockTime(t0 + 3600); // 138 slots: 552000000 of room
        n.connman->RecordBytesSent(0);
        EXPECT_EQ(n.connman->GetMaxOutboundTimeLeftInCycle().count(), 82800);
        // An hour later less room is kept back, so the threshold rises to 1000000000 - 552000000 =
        // 448000000. The 424000000 already sent are below it again: a reached target can become
        // unreached as time passes.
        EXPECT_FALSE(n.connman->OutboundTargetReached(true));
        // Adds 24000000, which brings the count to exactly 448000000.
        n.connman->RecordBytesSent(1000000000 - 552000000 - 424000000);
        EXPECT_TRUE(n.connman->OutboundTargetReached(true));
        // One second past the end of the cycle. The next record starts a new one, so only its 5
        // bytes count against the limit and a full day is left again.
        SetMockTime(t0 + 86401);
        n.connman->RecordBytesSent(5);
        EXPECT_EQ(n.connman->GetOutboundTargetBytesLeft(), 1000000000u - 5);
        EXPECT_EQ(n.connman->GetMaxOutboundTimeLeftInCycle().count(), 86400);
        // The lifetime total is not reset with the cycle: 448000000 from the first one plus 5.
        EXPECT_EQ(n.connman->GetTotalBytesSent(), 1000000000u - 552000000 + 5);
    });
}

TEST_F(ConnmanTest, NoUploadTarget)
{
    nettest::RunTestInChild([&] {
        TestNode n;
        // The manager is neither initialised nor started and has no limit. Zero bytes left then
        // means "no target", not "used up"; OutboundTargetReached is what tells the two apart.
        EXPECT_FALSE(n.connman->OutboundTargetReached(true));
        EXPECT_FALSE(n.connman->OutboundTargetReached(false));
        EXPECT_EQ(n.connman->GetOutboundTargetBytesLeft(), 0u);
        EXPECT_EQ(n.connman->GetMaxOutboundTimeLeftInCycle().count(), 0);
    });
}

TEST_F(ConnmanTest, OpenNetworkConnectionRefusalsGiveGrantsBack)
{
    nettest::RunTestInChild([&] {
        TestNode srv;
        auto os = srv.Opts();
        os.binds = {Loopback4()};
        ASSERT_TRUE(srv.connman->Start(srv.scheduler, os));
        const CService target = ListenAddr(*srv.connman);

        TestNode n;
        auto o = n.Opts(false, 125);
        o.listen = false;
        ASSERT_TRUE(n.connman->Start(n.scheduler, o));
        CSemaphore& sem = *n.connman->OutboundSemaphore();
        // Eleven units at a limit of 125. The checks below compare with this starting value.
        const int units = sem.value();
        // Takes one unit without blocking and hands it over with the call. On success the new peer
        // keeps it; on a refusal it has to come back when the grant is destroyed.
        auto open = [&](const CAddress& a, const char* dest) {
            SemaphoreGrant g{sem, /*try_only=*/true};
            EXPECT_TRUE(g);
            return n.connman->OpenNetworkConnection(a, false, std::move(g), dest, ConnectionType::OUTBOUND_FULL_RELAY, false);
        };
        // Nothing listens on port 1 of loopback: 1000 failed attempts.
        for (int i = 0; i < 1000; ++i) ASSERT_FALSE(open(CAddress{}, "127.0.0.1:1"));
        // With 11 units, an attempt that kept its unit would already make the helper's own check
        // fail at the twelfth try.
        EXPECT_EQ(sem.value(), units);

        // Without a destination text a loopback target is local: refused.
        EXPECT_FALSE(open(CAddress{target, NODE_NONE}, nullptr));
        const std::string name = target.ToStringAddrPort();
        ASSERT_TRUE(open(CAddress{}, name.c_str()));
        EXPECT_EQ(sem.value(), units - 1); // held by the peer
        EXPECT_FALSE(open(CAddress{}, name.c_str())); // same host name
        EXPECT_EQ(sem.value(), units - 1);
        n.connman->SetNetworkActive(false);
        EXPECT_FALSE(open(CAddress{}, name.c_str())); // network off
        // Switching the network off drops the peer and gives its unit back once.
        ASSERT_TRUE(n.msgproc.WaitFor([&] { return n.msgproc.m_finalized == 1; }));
        // Exactly the starting value: the peer's unit was neither lost nor returned twice.
        EXPECT_EQ(sem.value(), units);
        // The network is switched on again so that the last refusal can only come from the
        // interrupt.
        n.connman->SetNetworkActive(true);
        n.connman->Interrupt();
        EXPECT_FALSE(open(CAddress{}, name.c_str())); // interrupted
    });
}

// Permissions, network and network key of inbound peers: a plain bind with a
// whitelisted range, an onion bind (no address-based permissions, counted as
// onion) and a range without explicit permissions (the implicit set).
TEST_F(ConnmanTest, InboundPermissionsOnionBindAndImplicitWhitelist)
{
    nettest::RunTestInChild([&] {
        TestNode srv;
        auto o = srv.Opts();
        // Fixed ports are claimed here instead of port 0, because the test has to know which
        // listener is the plain one and which the onion one.
        const CService plain{Loopback4(testlib::ClaimPort())};
        const CService onion{Loopback4(testlib::ClaimPort())};
        o.binds = {plain};
        o.onion_binds = {onion};
        o.whitelist_incoming = {Whitelist("bloomfilter@127.0.0.1"), Whitelist("127.0.0.2")};
        ASSERT_TRUE(srv.connman->Start(srv.scheduler, o));

        RawPeer p1{plain}, p2{onion}, p3{plain, "127.0.0.2"};
        ASSERT_TRUE(srv.msgproc.WaitFor([&] { return srv.connman->GetNodeCount(ConnectionDirection::IN) == 3; }));
        // Neither part of the key is enough alone: the first two peers share the source address,
        // the first and third share the port. The map holds plain pointers, which are used only
        // while the snapshot below is alive.
        std::map<std::pair<std::string, uint16_t>, const CNode*> by;
        CConnman::NodesSnapshot snap{*srv.connman, false};
        for (const CNode* n : snap.Nodes()) by[{n->m_address.ToStringAddr(), n->m_bind_address.GetPort()}] = n;
        ASSERT_EQ(by.size(), 3u);
        const CNode* n1 = by.at({"127.0.0.1", plain.GetPort()});
        const CNode* n2 = by.at({"127.0.0.1", onion.GetPort()});
        const CNode* n3 = by.at({"127.0.0.2", plain.GetPort()});

        EXPECT_EQ(n1->m_permissions, NetPermissionFlags::BloomFilter);
        EXPECT_EQ(n1->ConnectedThroughNetwork(), NET_UNROUTABLE); // loopback's class
        EXPECT_EQ(n2->m_permissions, NetPermissionFlags::None);
        EXPECT_EQ(n2->ConnectedThroughNetwork(), NET_ONION);
        EXPECT_TRUE(n2->IsConnectedThroughPrivacyNet());
        EXPECT_EQ(n3->m_permissions, NetPermissionFlags::Relay | NetPermissionFlags::Mempool | NetPermissionFlags::NoBan);
        // The network key is per network and bind: the onion bind has its own.
        EXPECT_EQ(n1->m_network_key, n3->m_network_key);
        EXPECT_NE(n1->m_network_key, n2->m_network_key);
        std::vector<CNodeStats> stats;
        srv.connman->GetNodeStats(stats);
        size_t onion_count{0};
        for (const auto& st : stats) onion_count += st.m_network == NET_ONION;
        EXPECT_EQ(onion_count, 1u);
    });
}

// Full inbound slots with enough candidates: one peer is evicted and the new
// one admitted in its place.
TEST_F(ConnmanTest, FullInboundSlotsEvictOnePeer)
{
    nettest::RunTestInChild([&] {
        CapturedLog log;
        TestNode srv;
        constexpr int SLOTS{30};
        // The 11 automatic outbound connections come off the limit first, which leaves exactly
        // SLOTS for inbound peers.
        auto o = srv.Opts(false, 11 + SLOTS);
        o.binds = {Loopback4()};
        ASSERT_TRUE(srv.connman->Start(srv.scheduler, o));
        const CService dest = ListenAddr(*srv.connman);
        // The peers are kept here because a RawPeer closes its socket when destroyed, which would
        // free a slot.
        std::vector<std::unique_ptr<RawPeer>> peers;
        for (int i = 0; i < SLOTS; ++i) {
            peers.push_back(std::make_unique<RawPeer>(dest));
            // One at a time, so that no connection meets full slots early.
            ASSERT_TRUE(srv.msgproc.WaitFor([&] { return srv.connman->GetNodeCount(ConnectionDirection::IN) == size_t(i + 1); }));
        }
        peers.push_back(std::make_unique<RawPeer>(dest));
        // All three conditions are waited for together: 31 nodes seen, one gone and 30 left. The
        // newcomer's start and the removal of the evicted peer are separate events, so one alone
        // would not show the final state.
        ASSERT_TRUE(srv.msgproc.WaitFor([&] {
            return srv.msgproc.m_initialized == SLOTS + 1 && srv.msgproc.m_finalized == 1 &&
                   srv.connman->GetNodeCount(ConnectionDirection::IN) == size_t{SLOTS};
        }));
        EXPECT_EQ(srv.msgproc.m_initialized, SLOTS + 1);
        EXPECT_TRUE(log.Contains("selected inbound connection for eviction, disconnecting peer=")) << log.Text();
        // The newcomer was not a candidate: it stays.
        CConnman::NodesSnapshot snap{*srv.connman, false};
        // Ids count up from 0 in the order of arrival. The first 30 peers have 0 to 29, so the
        // newcomer is the one with id 30, equal to SLOTS.
        EXPECT_EQ(std::count_if(snap.Nodes().begin(), snap.Nodes().end(),
                                [](const CNode* p) { return p->GetId() == SLOTS && !p->m_disconnect; }),
                  1);
    });
}

// Address answers are cached per network key for 21 to 27 hours; a ban after
// caching changes nothing until the cache expires.
TEST_F(ConnmanTest, AddressAnswersCachedPerNetworkKey)
{
    nettest::RunTestInChild([&] {
        TestNode n;
        // Init hands over the options, the ban manager among them, without a Start; the calls
        // below run on this thread.
        n.connman->Init(n.Opts());
        const int64_t t0 = 1700000000;
        SetMockTime(t0);
        auto add = [&](int first, int count) {
            std::vector<CAddress> v;
            for (int i = first; i < first + count; ++i) {
                in_addr a{};
                a.s_addr = htonl((uint32_t(i) << 24) | (uint32_t(i) << 16) | 0x0101);
                v.emplace_back(CService{a, 8333}, NODE_NETWORK, NodeSeconds{std::chrono::seconds{t0 - 3600}});
            }
            ASSERT_TRUE(n.addrman.Add(v, CNetAddr{v[0]}));
        };
        add(1, 20);
        // Nodes without a socket; what matters is the last argument, the network key. The first
        // two share 42 and the third has 43.
        auto peer = [](NodeId id, uint64_t key) {
            return std::make_unique<CNode>(id, nullptr, CAddress{Loopback4(1), NODE_NONE}, 0, 0, CService{}, "",
                                           ConnectionType::INBOUND, false, key);
        };
        auto p1 = peer(1, 42), p2 = peer(2, 42), other = peer(3, 43);
        // Turns an answer into a set, so that comparisons ignore the order in which addresses are
        // returned.
        auto text = [](const std::vector<CAddress>& v) {
            std::set<std::string> s;
            for (const auto& a : v) s.insert(a.ToStringAddrPort());
            return s;
        };
        // A maximum of 1000 and 100 percent do not cut anything from at most 40 entries, so the
        // answer can be compared with the whole address book.
        const auto first = text(n.connman->GetAddresses(*p1, 1000, 100));
        ASSERT_EQ(first, text(n.addrman.GetAddr(0, 0, std::nullopt)));
        ASSERT_GE(first.size(), 10u);
        const CAddress banned_later{n.addrman.GetAddr(1, 100, std::nullopt).at(0)};
        // A year, so that the ban is still in force after the clock has been moved by 27 hours.
        n.banman.Ban(CNetAddr{banned_later}, 365 * 86400);
        // New entries after caching make a stale answer visible by its size as well, not just by
        // the banned address.
        add(21, 20);
        auto all = text(n.addrman.GetAddr(0, 0, std::nullopt));
        ASSERT_GT(all.size(), first.size());
        // What remains is the expected fresh answer: both batches without the banned address.
        all.erase(banned_later.ToStringAddrPort());
        // Same key: the cached list, the banned address included.
        EXPECT_EQ(text(n.connman->GetAddresses(*p2, 1000, 100)), first);
        // The shortest lifetime a cached answer can have; at exactly 21 hours it must still be
        // served.
        SetMockTime(t0 + 21 * 3600);
        EXPECT_EQ(text(n.connman->GetAddresses(*p1, 1000, 100)), first);
        // Another key gets a fresh answer without the banned address.
        const auto fresh = text(n.connman->GetAddresses(*other, 1000, 100));
        EXPECT_EQ(fresh, all);
        // One second past the longest lifetime, so the entry for key 42 has expired whatever
        // lifetime was drawn. The address book has not changed since, so the new answer equals the
        // one for key 43.
        SetMockTime(t0 + 27 * 3600 + 1);
        const auto renewed = text(n.connman->GetAddresses(*p2, 1000, 100));
        EXPECT_EQ(renewed, fresh);
    });
}

// Three managers: a keeps three block-relay-only peers (b over IPv4 and
// IPv6, c); its orderly stop saves two of them as anchors.
TEST_F(ConnmanTest, ThreeManagersAnchorsHoldAtMostTwoBlockRelayPeers)
{
    nettest::RunTestInChild([&] {
        TestNode c{33}, b{22}, a{11}; // the newest one's directory is the data directory
        for (TestNode* n : {&b, &c}) {
            auto o = n->Opts();
            o.binds = {Loopback4(), Loopback6()};
            ASSERT_TRUE(n->connman->Start(n->scheduler, o));
        }
        auto oa = a.Opts();
        oa.listen = false;
        oa.use_addrman_outgoing = true;
        ASSERT_TRUE(a.connman->Start(a.scheduler, oa));
        std::set<std::string> targets;
        // b's IPv4 and IPv6 listeners count as two destinations, so two managers supply three
        // peers.
        for (const CService& s : {ListenAddr(*b.connman), ListenAddr(*b.connman, true), ListenAddr(*c.connman)}) {
            const std::string dest = s.ToStringAddrPort();
            targets.insert(dest);
            ASSERT_TRUE(a.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), ConnectionType::BLOCK_RELAY, false));
        }
        ASSERT_TRUE(a.msgproc.WaitFor([&] {
            size_t n{0};
            a.connman->ForEachNode([&](CNode*) { ++n; });
            return n == 3;
        }));
        EXPECT_EQ(a.connman->CurrentBlockRelayOnlyAddresses().size(), 3u);
        // The connections are still open when the stop begins; the anchors read below come from
        // this stop.
        a.connman->Interrupt();
        a.connman->StopThreads();
        a.connman->StopNodes();
        const std::vector<CAddress> anchors = ReadAnchors(a.dir.path() / "regtest" / "anchors.dat");
        // Which two of the three are saved is left open. The checks only ask that both are known
        // targets and that they differ.
        ASSERT_EQ(anchors.size(), 2u);
        for (const CAddress& anchor : anchors) EXPECT_TRUE(targets.count(anchor.ToStringAddrPort())) << anchor.ToStringAddrPort();
        EXPECT_NE(anchors[0], anchors[1]);
    });
}

// AddConnection: full-relay peers stop at their limit while units remain;
// feelers and addr-fetches need only a free unit.
TEST_F(ConnmanTest, AddConnectionLimitsByTypeAndUnits)
{
    nettest::RunTestInChild([&] {
        TestNode srv;
        auto os = srv.Opts();
        // Eleven binds to port 0 give eleven different ports. Separate destinations are needed
        // because a second connection to one already in use would be refused for that reason
        // instead of a limit.
        os.binds.assign(11, Loopback4());
        ASSERT_TRUE(srv.connman->Start(srv.scheduler, os));
        std::vector<std::string> dests;
        for (const CService& s : srv.connman->GetListenAddresses()) dests.push_back(s.ToStringAddrPort());
        ASSERT_EQ(dests.size(), 11u);

        TestNode n;
        auto o = n.Opts(false, 9); // 8 full-relay, 9 units
        o.listen = false;
        ASSERT_TRUE(n.connman->Start(n.scheduler, o));
        // These three types are not opened through AddConnection. The unit count checked further
        // down shows that the refusals took nothing.
        EXPECT_FALSE(n.connman->AddConnection(dests[0], ConnectionType::MANUAL, false));
        EXPECT_FALSE(n.connman->AddConnection(dests[0], ConnectionType::INBOUND, false));
        EXPECT_FALSE(n.connman->AddConnection(dests[0], ConnectionType::PRIVATE_BROADCAST, false));
        for (int i = 0; i < 8; ++i) EXPECT_TRUE(n.connman->AddConnection(dests[i], ConnectionType::OUTBOUND_FULL_RELAY, false)) << i;
        bool at_capacity{false};
        // The ninth is refused although one of the 9 units is free, so the limit of 8 for the type
        // decides. The optional flag lets a caller tell a capacity refusal from a failed open.
        EXPECT_FALSE(n.connman->AddConnection(dests[8], ConnectionType::OUTBOUND_FULL_RELAY, false, &at_capacity));
        EXPECT_TRUE(at_capacity) << "the type's limit";
        EXPECT_EQ(n.connman->OutboundSemaphoreUnits(), 1);
        n.connman->DisconnectNode(dests[0]);
        n.connman->DisconnectNode(dests[1]);
        // Disconnecting happens on another thread, so the units come back later: 1 that was free
        // plus 2 from the dropped peers.
        ASSERT_TRUE(n.msgproc.WaitFor([&] { return n.connman->OutboundSemaphoreUnits() == 3; }));
        // A failed open reports false and keeps the unit.
        EXPECT_FALSE(n.connman->AddConnection("127.0.0.1:1", ConnectionType::FEELER, false, &at_capacity));
        // The flag was still true from the refusal above, so this also shows that the call sets it
        // back.
        EXPECT_FALSE(at_capacity) << "a failed open is no capacity refusal";
        EXPECT_EQ(n.connman->OutboundSemaphoreUnits(), 3);
        // Three destinations not connected so far use up the three units. The limit of the
        // full-relay type plays no part for them.
        EXPECT_TRUE(n.connman->AddConnection(dests[8], ConnectionType::FEELER, false));
        EXPECT_TRUE(n.connman->AddConnection(dests[9], ConnectionType::FEELER, false));
        EXPECT_TRUE(n.connman->AddConnection(dests[10], ConnectionType::ADDR_FETCH, false));
        // This destination was disconnected above, so the refusal is not about a duplicate.
        EXPECT_FALSE(n.connman->AddConnection(dests[0], ConnectionType::FEELER, false, &at_capacity)); // no unit left
        EXPECT_TRUE(at_capacity);
        EXPECT_EQ(n.connman->OutboundSemaphoreUnits(), 0);
    });
}
