// One peer connection over a socketpair: receive statistics, flow control,
// the optimistic write, partial writes, private-broadcast filtering and
// message capture.
#include <net.h>

#include <chainparams.h>
#include <hash.h>
#include <logging.h>
#include <protocol.h>

#include <lib/signing.h>
#include <net/child_run.h>
#include <net/connman_test_util.h>
#include <net/net_test_util.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

using namespace nettest;

namespace {

// Holds one end of a socket pair as the remote peer and gives the other to the CNode under test.
// Test bodies run through InChild, which fills the members in the forked process; in the parent
// they stay unset.
class CNodeTest : public testlib::SigningContextTest
{
protected:
    static void SetUpTestSuite()
    {
        // This function hides the base class's version, so the signing setup has to be called
        // explicitly.
        testlib::SigningContextTest::SetUpTestSuite();
        SelectParams(ChainType::REGTEST);
    }
    void SetUp() override
    {
        // The tests search the log for lines in these categories, which have to be enabled to be
        // written.
        LogInstance().EnableCategory(VeltrixLog::NET);
        LogInstance().EnableCategory(VeltrixLog::PRIVATEBROADCAST);
    }
    // The node and the socket pair are made in the test's child: destroying
    // the connection manager raises the process-wide SOCKS5 abort, and the
    // peer's end must close for real when a test drops it.
    void InChild(const std::function<void()>& body)
    {
        nettest::RunTestInChild([&] {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0);
            m_peer = std::make_unique<Sock>(m_fds[1]);
            m_node.emplace();
            m_opts = m_node->Opts();
            m_opts.send_buffer_max_size = 100000;
            m_node->connman->Init(m_opts);
            body();
        });
    }
    std::unique_ptr<CNode> MakeNode(ConnectionType type, bool v2 = false, size_t flood = 5000000)
    {
        CNodeOptions o;
        o.use_v2_transport = v2;
        o.receive_flood_size = flood;
        in_addr a{};
        a.s_addr = htonl(0x7f000001);
        return std::make_unique<CNode>(7, std::make_shared<Sock>(dup(m_fds[0])), CAddress{CService{a, 18444}, NODE_NONE}, 0, 0,
                                       CService{}, "", type, false, 0, std::move(o));
    }
    // Serializes a message with a real V1 transport: a 24-byte header followed by the payload. A
    // one-byte payload therefore gives 25 bytes.
    static std::vector<uint8_t> V1Bytes(const std::string& type, std::vector<uint8_t> payload)
    {
        V1Transport t{0};
        CSerializedNetMsg m = Msg(type, payload);
        EXPECT_TRUE(t.SetMessageToSend(m));
        std::vector<uint8_t> out;
        while (true) {
            const auto& [bytes, more, _] = t.GetBytesToSend(false);
            if (bytes.empty()) break;
            out.insert(out.end(), bytes.begin(), bytes.end());
            // Without this the transport would offer the same bytes again and the loop would not
            // end. The copy comes first because the span refers to the transport's own storage.
            t.MarkBytesSent(bytes.size());
        }
        return out;
    }
    // Takes whatever has reached the peer's end and returns the byte count. It does not block: an
    // empty buffer, a closed connection and an error all end the loop.
    size_t Drain()
    {
        size_t total{0};
        uint8_t buf[65536];
        while (true) {
            const ssize_t r = m_peer->Recv(buf, sizeof(buf), MSG_DONTWAIT);
            if (r <= 0) return total;
            total += r;
        }
    }

    int m_fds[2];
    std::unique_ptr<Sock> m_peer;
    std::optional<TestNode> m_node;
    CConnman::Options m_opts;
};

} // namespace

TEST_F(CNodeTest, UnknownAndRejectedTypesCountUnderOther)
{
    InChild([&] {
        auto node = MakeNode(ConnectionType::INBOUND);
        // Remembered to show later that a type name chosen by the peer adds no new key to the map.
        const size_t keys = node->mapRecvBytesPerMsgType.size();
        std::vector<uint8_t> wire = V1Bytes("ping", {1, 2, 3, 4, 5, 6, 7, 8});
        const auto unknown = V1Bytes("zzzunknown", {9});
        wire.insert(wire.end(), unknown.begin(), unknown.end());
        auto bad = V1Bytes("pong", {1, 2, 3});
        bad[20] ^= 1; // checksum: the transport rejects the message, not the peer
        wire.insert(wire.end(), bad.begin(), bad.end());
        bool complete{false};
        // All three messages arrive in one call, which succeeds despite the bad checksum in the
        // last.
        ASSERT_TRUE(node->ReceiveMsgBytes(wire, complete));
        EXPECT_TRUE(complete);
        EXPECT_EQ(node->mapRecvBytesPerMsgType.at("ping"), 32u);
        // The unknown type accounts for 24 + 1 bytes and the rejected pong for 24 + 3, so rejected
        // traffic is counted as well.
        EXPECT_EQ(node->mapRecvBytesPerMsgType.at("*other*"), 25u + 27u);
        EXPECT_EQ(node->mapRecvBytesPerMsgType.size(), keys);
        // The ping and the unknown message are kept for processing; the one with the bad checksum
        // is not.
        EXPECT_EQ(node->m_received_messages.size(), 2u);
        // Random bytes: a wrong magic ends the connection.
        std::vector<uint8_t> junk(64, 0xab);
        EXPECT_FALSE(node->ReceiveMsgBytes(junk, complete));
    });
}

TEST_F(CNodeTest, PauseReceiveAboveFloodSizeNotAtIt)
{
    InChild([&] {
        // Learn one message's memory usage, then make the flood size exactly two.
        size_t one{0};
        {
            auto probe = MakeNode(ConnectionType::INBOUND);
            bool c;
            ASSERT_TRUE(probe->ReceiveMsgBytes(V1Bytes("ping", std::vector<uint8_t>(8)), c));
            one = probe->m_received_messages.front().GetMemoryUsage();
        }
        // The limit equals two messages of the same type and size as the probe, so the comparison
        // can be tested right at its boundary.
        auto node = MakeNode(ConnectionType::INBOUND, false, 2 * one);
        const auto bytes = V1Bytes("ping", std::vector<uint8_t>(8));
        bool c;
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(node->ReceiveMsgBytes(bytes, c));
        // Receiving fills m_received_messages; this call hands them over for processing and
        // updates the pause flag from the total size.
        node->MarkReceivedMsgsForProcessing();
        EXPECT_FALSE(node->m_pause_receive);
        ASSERT_TRUE(node->ReceiveMsgBytes(bytes, c));
        node->MarkReceivedMsgsForProcessing();
        EXPECT_TRUE(node->m_pause_receive);
        // Taking one of three messages brings the total back to exactly the limit, which already
        // lifts the pause.
        auto m = node->PollMessage();
        ASSERT_TRUE(m);
        // The second member tells whether more messages are waiting: true with two left, false
        // after the last one.
        EXPECT_TRUE(m->second);
        EXPECT_FALSE(node->m_pause_receive);
        ASSERT_TRUE(node->PollMessage());
        auto last = node->PollMessage();
        ASSERT_TRUE(last);
        EXPECT_FALSE(last->second);
        EXPECT_FALSE(node->PollMessage());
    });
}

TEST_F(CNodeTest, PushToIdleV1WritesAtOnceV2HandshakeOnlyQueues)
{
    InChild([&] {
        {
            auto node = MakeNode(ConnectionType::OUTBOUND_FULL_RELAY);
            m_node->connman->PushMessage(node.get(), Msg(NetMsgType::PING, std::vector<unsigned char>(8)));
            // An empty queue shows that the message was written by PushMessage itself, with no
            // separate send pass.
            EXPECT_TRUE(WITH_LOCK(node->m_send_lock, return node->m_send_queue.empty()));
            // 24 header bytes and 8 of payload.
            EXPECT_EQ(Drain(), 32u);
            EXPECT_EQ(node->mapSendBytesPerMsgType.at("ping"), 32u);
            EXPECT_EQ(m_node->connman->GetTotalBytesSent(), 32u);
        }
        {
            // The v2 responder waits for the peer's key before it sends anything.
            auto node = MakeNode(ConnectionType::INBOUND, /*v2=*/true);
            m_node->connman->PushMessage(node.get(), Msg(NetMsgType::PING, std::vector<unsigned char>(8)));
            EXPECT_EQ(WITH_LOCK(node->m_send_lock, return node->m_send_queue.size()), 1u);
            EXPECT_EQ(Drain(), 0u);
        }
    });
}

TEST_F(CNodeTest, PartialWriteLeavesRestAndPausesSend)
{
    InChild([&] {
        const int small{4096};
        // Set on the original descriptor before the node is made. The duplicate refers to the same
        // socket, so the small buffer applies to it too.
        ASSERT_EQ(setsockopt(m_fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
        auto node = MakeNode(ConnectionType::OUTBOUND_FULL_RELAY);
        // Larger than both the socket buffer and the send limit.
        m_node->connman->PushMessage(node.get(), Msg("block", std::vector<unsigned char>(300000)));
        // The queued data exceeds the 100000-byte send limit, so sending is paused.
        EXPECT_TRUE(node->m_pause_send);
        const uint64_t first = node->m_bytes_sent;
        EXPECT_GT(first, 0u);
        // The full message is 300000 + 24 bytes; the first write takes just a part of it.
        EXPECT_LT(first, 300024u);
        uint64_t received = Drain();
        while (true) {
            // Sending and draining alternate because the small socket buffer has to be emptied
            // before the next write can make progress. The second result says whether data is
            // still queued.
            const auto [sent, left] = WITH_LOCK(node->m_send_lock, return m_node->connman->SocketSendData(*node));
            received += Drain();
            if (!left) break;
        }
        received += Drain();
        EXPECT_EQ(received, 300024u);
        EXPECT_FALSE(node->m_pause_send);
        // A peer that has gone: a send error closes the socket with its line.
        CapturedLog log;
        // Closes the peer's end, so the next write by the node fails.
        m_peer.reset();
        m_node->connman->PushMessage(node.get(), Msg(NetMsgType::PING, std::vector<unsigned char>(8)));
        EXPECT_TRUE(node->m_disconnect);
        EXPECT_TRUE(log.Contains("socket send error, disconnecting peer=7"));
        // The message is still queued on a closed socket; the send pass then writes nothing and
        // reports data left over.
        m_node->connman->PushMessage(node.get(), Msg(NetMsgType::PING, std::vector<unsigned char>(8)));
        const auto [sent, left] = WITH_LOCK(node->m_send_lock, return m_node->connman->SocketSendData(*node));
        EXPECT_EQ(sent, 0u);
        EXPECT_TRUE(left);
    });
}

TEST_F(CNodeTest, PrivateBroadcastSendsOnlyItsTypes)
{
    InChild([&] {
        CapturedLog log;
        auto node = MakeNode(ConnectionType::PRIVATE_BROADCAST);
        m_node->connman->PushMessage(node.get(), Msg(NetMsgType::GETDATA));
        EXPECT_TRUE(log.Contains("Omitting send of message 'getdata', peer=7"));
        EXPECT_EQ(Drain(), 0u);
        for (const char* t : {NetMsgType::VERSION, NetMsgType::VERACK, NetMsgType::PING, NetMsgType::INV, NetMsgType::TX}) {
            // An empty message is just its 24-byte header. Draining inside the loop checks every
            // type separately.
            m_node->connman->PushMessage(node.get(), Msg(t));
            EXPECT_EQ(Drain(), 24u) << t;
        }
    });
}

TEST_F(CNodeTest, CaptureRecordsAndUnwritableDirectoryKeepsGoing)
{
    InChild([&] {
        m_opts.capture_messages = true;
        // Init is called again because the connection manager was first set up without capture.
        m_node->connman->Init(m_opts);
        auto node = MakeNode(ConnectionType::OUTBOUND_FULL_RELAY);
        m_node->connman->PushMessage(node.get(), Msg(NetMsgType::TX, {1, 2, 3}));
        const fs::path file = m_node->dir.path() / "regtest" / "message_capture" / "127.0.0.1_18444" / "msgs_sent.dat";
        ASSERT_TRUE(fs::exists(file));
        std::ifstream in{file, std::ios::binary};
        std::vector<char> rec((std::istreambuf_iterator<char>(in)), {});
        // The record is 8 bytes, a 12-byte type field, a 4-byte length and 3 bytes of payload: 27
        // in all.
        ASSERT_EQ(rec.size(), 27u);
        EXPECT_EQ(std::string(rec.data() + 8, 2), "tx");
        // The type field is padded with zero bytes: "tx" uses two of its twelve.
        EXPECT_EQ(std::string(rec.data() + 10, 10), std::string(10, '\0'));
        EXPECT_EQ(ReadLE32(reinterpret_cast<const uint8_t*>(rec.data() + 20)), 3u);
        // Also 27, but from a different layout: the 24-byte wire header plus 3 bytes of payload.
        EXPECT_EQ(Drain(), 27u);

        // A capture directory that cannot be made: logged, the message still goes.
        CapturedLog log;
        fs::remove_all(m_node->dir.path() / "regtest" / "message_capture");
        {
            // A regular file now holds the directory's name, so the directory cannot be created
            // again.
            std::ofstream block{m_node->dir.path() / "regtest" / "message_capture"};
        }
        m_node->connman->PushMessage(node.get(), Msg(NetMsgType::PING, std::vector<unsigned char>(8)));
        EXPECT_TRUE(log.Contains("Message capture failed for peer=7"));
        EXPECT_EQ(Drain(), 32u);
    });
}

TEST_F(CNodeTest, PongKeepsMinimum)
{
    InChild([&] {
        auto node = MakeNode(ConnectionType::INBOUND);
        using std::chrono::microseconds;
        node->PongReceived(microseconds{500});
        node->PongReceived(microseconds{300});
        node->PongReceived(microseconds{900});
        // The last value follows every pong, while the minimum stays at 300 when the slower 900
        // arrives.
        EXPECT_EQ(node->m_last_ping_time.load(), microseconds{900});
        EXPECT_EQ(node->m_min_ping_time.load(), microseconds{300});
    });
}
