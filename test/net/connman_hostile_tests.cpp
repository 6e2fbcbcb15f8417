// Hostile and heavy peers against a connection manager on loopback: floods,
// a peer that never reads, garbage, a stalled v2 handshake, a trickle under a
// large announcement, a reset in the middle of a send, and 1100 peers.
#include <net.h>

#include <chainparams.h>
#include <crypto/common.h>
#include <logging.h>
#include <random.h>

#include <lib/signing.h>
#include <net/child_run.h>
#include <net/connman_test_util.h>
#include <net/net_test_util.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <memory>
#include <thread>

using namespace nettest;

namespace {

// Puts a listening CConnman under load and abuse from loopback peers, with each scenario run
// through RunTestInChild. Listen starts the manager and returns the address it really bound,
// RawPeer then connects as a bare socket, and WaitFor bridges the gap until the manager's threads
// have reacted. OnlyPeer hands out a node pointer that stays valid only while the snapshot beside
// it lives, so a test that expects the peer to be finalized must release its snapshot first.
// Several results are read from the net log, which is why SetUp enables that category.
class ConnmanHostileTest : public testlib::SigningContextTest
{
protected:
    static void SetUpTestSuite()
    {
        // This static function hides the one in the base class, so the base set-up has to be
        // called by hand.
        testlib::SigningContextTest::SetUpTestSuite();
        SelectParams(ChainType::REGTEST);
    }
    void SetUp() override { LogInstance().EnableCategory(VeltrixLog::NET); }
    // Mock time is global; zero returns to the real clock.
    void TearDown() override { SetMockTime(0); }

    // A listening manager on 127.0.0.1.
    CService Listen(TestNode& n, CConnman::Options o)
    {
        in_addr a{};
        a.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, so the caller must use the returned address and
        // not this one.
        o.binds = {CService{a, 0}};
        EXPECT_TRUE(n.connman->Start(n.scheduler, o));
        return n.connman->GetListenAddresses().at(0);
    }
    // The only peer of n, kept alive by the snapshot.
    static CNode* OnlyPeer(TestNode& n, std::unique_ptr<CConnman::NodesSnapshot>& snap)
    {
        // Counting both directions lets the helper serve the listening side and the dialling side
        // alike.
        EXPECT_TRUE(n.msgproc.WaitFor([&] { return n.connman->GetNodeCount(ConnectionDirection::BOTH) == 1; }));
        snap = std::make_unique<CConnman::NodesSnapshot>(*n.connman, false);
        return snap->Nodes().at(0);
    }
};

// The first eight bytes hold i in little-endian order and the rest is filler, so size must be at
// least 8. Numbered(7, 8) is 07 followed by seven zero bytes, with no filler left.
std::vector<uint8_t> Numbered(uint64_t i, size_t size)
{
    std::vector<uint8_t> p(size, 0x5a);
    WriteLE64(p.data(), i);
    return p;
}

TEST_F(ConnmanHostileTest, FloodOfValidMessagesPausesReceivingNearTheFloodSize)
{
    nettest::RunTestInChild([&] {
        TestNode srv;
        auto o = srv.Opts();
        constexpr size_t FLOOD{200000};
        // One ping takes 24 header bytes plus 1000 of payload, so the 3000 pings make 3,072,000
        // bytes, about fifteen times this limit.
        o.receive_flood_size = FLOOD;
        srv.msgproc.answer_pings = false;
        // While hold is set the received messages stay in the process queue, which is what drives
        // it over the limit.
        srv.msgproc.hold = true;
        const CService dest = Listen(srv, o);
        RawPeer peer{dest};
        constexpr int N{3000};
        std::vector<uint8_t> wire;
        for (int i = 0; i < N; ++i) {
            const auto m = V1Wire(NetMsgType::PING, Numbered(i, 1000));
            wire.insert(wire.end(), m.begin(), m.end());
        }
        // Once the manager stops reading and the socket buffers are full, this send can block. On
        // the test's own thread it would then never get to the point where hold is cleared.
        std::thread sender{[&] { peer.Send(wire); }};
        std::unique_ptr<CConnman::NodesSnapshot> snap;
        CNode* node = OnlyPeer(srv, snap);
        ASSERT_TRUE(srv.msgproc.WaitFor([&] { return node->m_pause_receive.load(); }));
        {
            // Over the flood size by less than what one receive can add.
            LOCK(node->m_process_queue_lock);
            EXPECT_GT(node->m_process_queue_size, FLOOD);
            // The upper bound is 200,000 + 262,144 = 462,144 bytes, a small part of the flood.
            EXPECT_LT(node->m_process_queue_size, FLOOD + 256 * 1024);
        }
        // The rest of the flood has not been read from the socket, so the pause holds back the
        // sender instead of growing memory.
        EXPECT_LT(WITH_LOCK(node->m_receive_lock, return node->m_bytes_received), wire.size());
        // Once processing catches up, everything arrives in order.
        srv.msgproc.hold = false;
        srv.connman->WakeMessageHandler();
        const NodeId id = node->GetId();
        // Joining the sender is left until all pings have arrived, when its send can no longer be
        // blocked.
        ASSERT_TRUE(srv.msgproc.WaitFor([&] { return srv.msgproc.CountOf(id, NetMsgType::PING) == N; }));
        sender.join();
        std::lock_guard l{srv.msgproc.m_mutex};
        uint64_t next{0};
        // With 3000 pings counted, an unbroken run from 0 shows that none was lost, doubled or
        // swapped across the pause.
        for (const auto& [type, payload] : srv.msgproc.m_received[id]) ASSERT_EQ(ReadLE64(payload.data()), next++);
    });
}

TEST_F(ConnmanHostileTest, PeerThatNeverReadsIsPausedWhileOthersAreServed)
{
    nettest::RunTestInChild([&] {
        TestNode srv{5}, cli{6};
        auto o = srv.Opts();
        // A message is 50,024 bytes on the wire, so two of them already exceed this limit; the 200
        // pushed below come to 10,004,800 bytes.
        o.send_buffer_max_size = 100000;
        const CService dest = Listen(srv, o);
        // A small receive buffer keeps the kernel from soaking up much of what the peer leaves
        // unread.
        RawPeer lazy{dest, nullptr, /*rcvbuf=*/4096};
        std::unique_ptr<CConnman::NodesSnapshot> snap;
        CNode* node = OnlyPeer(srv, snap);
        size_t pushed{0};
        for (int i = 0; i < 200; ++i) {
            auto m = Msg(NetMsgType::PING, Numbered(i, 50000));
            // The size is taken before the message is moved away; afterwards m_data could no
            // longer be relied on.
            pushed += 24 + m.m_data.size();
            srv.connman->PushMessage(node, std::move(m));
        }
        // The pause is a flag and not a refusal: what is pushed past the limit is still queued, as
        // the full read further down confirms.
        EXPECT_TRUE(node->m_pause_send);
        // Another peer is served meanwhile.
        auto oc = cli.Opts();
        oc.listen = false;
        ASSERT_TRUE(cli.connman->Start(cli.scheduler, oc));
        const std::string d = dest.ToStringAddrPort();
        ASSERT_TRUE(cli.connman->OpenNetworkConnection(CAddress{}, false, {}, d.c_str(), ConnectionType::MANUAL, false));
        std::unique_ptr<CConnman::NodesSnapshot> cli_snap;
        CNode* cli_node = OnlyPeer(cli, cli_snap);
        ASSERT_TRUE(cli.msgproc.WaitFor([&] { return cli_node->m_fully_connected.load(); }));
        cli.connman->PushMessage(cli_node, Msg(NetMsgType::PING, Numbered(7, 8)));
        // The pong has to come from srv, so its threads still serve this peer while the lazy one
        // is stuck.
        ASSERT_TRUE(cli.msgproc.WaitFor([&] { return cli.msgproc.CountOf(cli_node->GetId(), NetMsgType::PONG) == 1; }));
        EXPECT_TRUE(node->m_pause_send);
        // Reading everything brings the queue down and lifts the pause.
        EXPECT_EQ(lazy.Read(pushed).size(), pushed);
        // The flag is cleared on the manager's side, possibly a little after the last byte was
        // read here, hence the wait.
        ASSERT_TRUE(srv.msgproc.WaitFor([&] { return !node->m_pause_send; }));
        EXPECT_EQ(WITH_LOCK(node->m_send_lock, return node->m_send_queue.size()), 0u);
    });
}

// Each ends in the disconnect of the receive path with its transport's line.
TEST_F(ConnmanHostileTest, GarbageAndStalledHandshakesAreDisconnected)
{
    nettest::RunTestInChild([&] {
        FastRandomContext rng{/*fDeterministic=*/true};
        // v2 selects the transport options of the listening node, and line is the log text that
        // the bytes must provoke.
        struct Row {
            const char* name;
            bool v2;
            std::vector<uint8_t> bytes;
            const char* line;
        };
        auto random = [&](size_t n) {
            std::vector<uint8_t> v(n);
            rng.FillBytes(v);
            return v;
        };
        std::vector<uint8_t> random_bytes = random(5000);
        random_bytes[0] = 0x01; // not the network magic
        // A v2 peer sends a 64-byte key, at most 4095 bytes of garbage and a 16-byte terminator.
        // The terminator must therefore show up within 4175 bytes, and 100 more carry the stream
        // past that point.
        std::vector<uint8_t> no_terminator = random(64 + 4095 + 16 + 100);
        no_terminator[0] = 0x01;
        std::vector<uint8_t> too_large = V1Wire(NetMsgType::PING);
        // Offset 16 skips 4 bytes of magic and 12 of message type to reach the length field. The
        // value is one above the 4,000,000 that the trickle test gets accepted.
        WriteLE32(too_large.data() + 16, 4000001);
        const std::vector<Row> rows{
            {"random bytes", false, random_bytes, "Header error: Wrong MessageStart"},
            {"v2 without terminator", true, no_terminator, "V2 transport error: missing garbage terminator"},
            {"announcement over the limit", false, too_large, "Header error: Size too large (ping, 4000001 bytes)"},
        };
        for (const Row& r : rows) {
            // A new log and node for each row keep one row's lines from satisfying the next, and
            // let the peer be number 0 again.
            CapturedLog log;
            TestNode srv;
            const CService dest = Listen(srv, srv.Opts(r.v2));
            RawPeer peer{dest};
            ASSERT_TRUE(srv.msgproc.WaitFor([&] { return srv.msgproc.m_initialized == 1; })) << r.name;
            peer.Send(r.bytes);
            peer.ReadUntilClosed();
            ASSERT_TRUE(srv.msgproc.WaitFor([&] { return srv.msgproc.m_finalized == 1; })) << r.name;
            EXPECT_TRUE(log.Contains(r.line)) << r.name << "\n" << log.Text();
            EXPECT_TRUE(log.Contains("receiving message bytes failed, disconnecting peer=0")) << r.name;
        }
    });
}

// A peer announcing 4 MB and trickling it: the buffer stays close behind what
// arrived, and the handshake time-out ends it (mock time).
TEST_F(ConnmanHostileTest, TrickleUnderALargeAnnouncementEndsInTheHandshakeTimeout)
{
    nettest::RunTestInChild([&] {
        CapturedLog log;
        const int64_t t0{1700000000};
        // The clock is fixed before the node exists, so the peer's connection time is t0 as well.
        SetMockTime(t0);
        TestNode srv;
        const CService dest = Listen(srv, srv.Opts());
        RawPeer peer{dest};
        std::unique_ptr<CConnman::NodesSnapshot> snap;
        CNode* node = OnlyPeer(srv, snap);
        std::vector<uint8_t> header = V1Wire("block");
        // This is the largest length that still passes the header check, so the peer is kept and
        // its payload awaited.
        WriteLE32(header.data() + 16, 4000000);
        ASSERT_TRUE(peer.Send(header));
        const auto* v1 = dynamic_cast<const V1Transport*>(node->m_transport.get());
        // The cast gives null for another transport, so this also checks that the default options
        // use v1.
        ASSERT_TRUE(v1);
        size_t sent{0};
        for (int i = 0; i < 100; ++i) {
            ASSERT_TRUE(peer.Send(std::vector<uint8_t>(1000, 0x11)));
            sent += 1000;
            ASSERT_TRUE(srv.msgproc.WaitFor([&] { return WITH_LOCK(node->m_receive_lock, return node->m_bytes_received) >= 24 + sent; }));
            // After the first chunk the bound is 1000 + 262,144 + 1024 = 264,168 bytes, and after
            // the last 363,168, far below the 4,000,000 announced.
            EXPECT_LE(v1->GetReceiveMemoryUsage(), sent + 256 * 1024 + 1024) << i;
        }
        srv.connman->PushMessage(node, Msg(NetMsgType::PING, Numbered(1, 8)));
        EXPECT_FALSE(node->m_disconnect);
        snap.reset(); // a held peer is never deleted
        // With the snapshot gone, node and v1 may dangle, so from here on only srv and the log are
        // consulted.
        SetMockTime(t0 + 61);
        ASSERT_TRUE(srv.msgproc.WaitFor([&] { return srv.msgproc.m_finalized == 1; }));
        EXPECT_TRUE(log.Contains("version handshake timeout, disconnecting peer=0")) << log.Text();
    });
}

TEST_F(ConnmanHostileTest, ResetInTheMiddleOfASendCostsOnlyThatConnection)
{
    nettest::RunTestInChild([&] {
        CapturedLog log;
        TestNode srv;
        srv.msgproc.answer_pings = true;
        const CService dest = Listen(srv, srv.Opts());
        RawPeer a{dest, nullptr, 4096};
        // Waiting for a before b connects makes a peer 0, which the node lookup and the log lines
        // below depend on.
        ASSERT_TRUE(srv.msgproc.WaitFor([&] { return srv.connman->GetNodeCount(ConnectionDirection::IN) == 1; }));
        RawPeer b{dest};
        ASSERT_TRUE(srv.msgproc.WaitFor([&] { return srv.connman->GetNodeCount(ConnectionDirection::IN) == 2; }));
        {
            // The snapshot ends with this block; held any longer, it would keep the reset peer
            // from being finalized.
            CConnman::NodesSnapshot snap{*srv.connman, false};
            CNode* na = snap.Nodes().at(0)->GetId() == 0 ? snap.Nodes().at(0) : snap.Nodes().at(1);
            // This queues 4,000,960 bytes, far more than the 1000 that a will read, so the reset
            // hits a send still under way.
            for (int i = 0; i < 40; ++i) srv.connman->PushMessage(na, Msg(NetMsgType::PING, Numbered(i, 100000)));
        }
        EXPECT_EQ(a.Read(1000).size(), 1000u);
        a.Reset();
        ASSERT_TRUE(srv.msgproc.WaitFor([&] { return srv.msgproc.m_finalized == 1; }));
        // Whether the send or the receive notices the reset first is a race, so either line will
        // do.
        EXPECT_TRUE(log.Contains("socket send error, disconnecting peer=0") ||
                    log.Contains("socket recv error, disconnecting peer=0"))
            << log.Text();
        // b still talks: a ping comes back as a pong.
        ASSERT_TRUE(b.Send(V1Wire(NetMsgType::PING, Numbered(9, 8))));
        // 24 header bytes and 8 of payload make 32. The exact match also shows that b got nothing
        // else before its pong.
        EXPECT_EQ(b.Read(32), V1Wire(NetMsgType::PONG, Numbered(9, 8)));
        EXPECT_EQ(srv.connman->GetNodeCount(ConnectionDirection::IN), 1u);
    });
}

// More descriptors than select() could ever wait on.
TEST_F(ConnmanHostileTest, ElevenHundredInboundPeersEachExchangeAMessage)
{
    nettest::RunTestInChild([&] {
        constexpr int PEERS{1100};
        rlimit lim{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
        // Both ends of a connection live in this process, so each peer costs two descriptors: 2 *
        // 1100 + 200 = 2400.
        if (lim.rlim_max < 2 * PEERS + 200) GTEST_SKIP() << "needs " << 2 * PEERS + 200 << " descriptors";
        const rlimit saved{lim};
        lim.rlim_cur = lim.rlim_max;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
        {
            // The inner block closes the node and the peers before the old limit is put back.
            TestNode srv;
            const CService dest = Listen(srv, srv.Opts(false, 11 + PEERS + 10));
            std::vector<std::unique_ptr<RawPeer>> peers;
            for (int i = 0; i < PEERS; ++i) {
                peers.push_back(std::make_unique<RawPeer>(dest));
                ASSERT_TRUE(peers.back()->connected()) << i;
                // Keep the accept backlog short.
                if (i % 100 == 99) {
                    // At i = 99 this waits for 100 accepted peers, at i = 199 for 200, and so on.
                    ASSERT_TRUE(srv.msgproc.WaitFor([&] { return srv.connman->GetNodeCount(ConnectionDirection::IN) == size_t(i + 1); }));
                }
            }
            ASSERT_TRUE(srv.msgproc.WaitFor([&] { return srv.connman->GetNodeCount(ConnectionDirection::IN) == size_t{PEERS}; }));
            // Sending to all before reading from any leaves the whole crowd with a request open at
            // once.
            for (int i = 0; i < PEERS; ++i) ASSERT_TRUE(peers[i]->Send(V1Wire(NetMsgType::PING, Numbered(i, 8))));
            for (int i = 0; i < PEERS; ++i) ASSERT_EQ(peers[i]->Read(32), V1Wire(NetMsgType::PONG, Numbered(i, 8))) << i;
        }
        setrlimit(RLIMIT_NOFILE, &saved);
    });
}

} // namespace
