// The message layer against a real node on loopback sockets: handshake,
// dispatch, misbehaviour, pings, header sync with pre-synchronisation and
// block download. Peers are scripted; mock time drives every timer.
#include "p2p_rig.h"

#include <lib/signing.h>

#include <chainparams.h>
#include <clientversion.h>
#include <common/args.h>
#include <crypto/common.h>
#include <hash.h>
#include <net_processing.h>
#include <node/timeoffsets.h>
#include <node/txreconciliation.h>
#include <node/warnings.h>
#include <scheduler.h>
#include <pow.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

using namespace p2ptest;
using namespace std::chrono_literals;

namespace {

// Adds one mined chain that the tests share. The vector is const but its pointers lead to mutable
// blocks, so a test that needs an altered header must copy it first; a change made in place would
// reach the tests that run later in the same process.
class P2PTest : public p2ptest::RegtestP2PTest
{
protected:
    // A chain of 190 blocks, mined once for the suite.
    static const std::vector<std::shared_ptr<CBlock>>& Chain190()
    {
        // A function-local static is built on the first call and kept until the process ends, so
        // mining is paid for once, and not at all when no selected test asks for the chain. Index
        // i holds the block at height i + 1, since genesis is not part of the vector.
        static const auto chain{MineChain(190)};
        return chain;
    }
};

// The node's id of the only connection it has.
NodeId OnlyPeer(TestP2PNode& node)
{
    // The visitor overwrites id at each connection: with none the result is -1, with several it is
    // the last one visited. Call it while exactly one connection is open. The value is the node's
    // own numbering, which the peer manager queries expect; the id returned by Dial belongs to the
    // peer's side and is not interchangeable with it.
    NodeId id{-1};
    node.ForAll([&](CNode& n) { id = n.GetId(); });
    return id;
}

// The chain work of genesis and n regtest blocks on it.
arith_uint256 ChainWork(int n)
{
    // GetBlockProof needs only nBits, so a bare index entry is enough. The factor is n + 1 because
    // genesis carries work too: ChainWork(151) is 152 block proofs. This holds as long as the
    // blocks keep the difficulty of genesis.
    CBlockIndex one;
    one.nBits = Params().GetGenesisBlock().nBits;
    return GetBlockProof(one) * (n + 1);
}

// Batches of 20 and a redownload buffer of one batch, so that a 190-block
// chain runs through every phase of pre-synchronisation.
const PeerManager::Options kSmallSync{.max_headers_result = 20, .headers_sync_params = HeadersSyncParams{5, 20}};

// Our node dials a listening test peer; the peer's id of the connection,
// without waiting for anything after the handshake.
NodeId OpenTo(TestP2PNode& node, TestPeer& peer, ConnectionType type)
{
    // The checks here are EXPECT because the ASSERT macros return without a value and cannot be
    // used in a function that returns an id. If no connection arrives, at(0) throws, which ends
    // the test instead of handing back a made-up id. The peer must be fresh, since its first
    // connection is the one returned.
    const std::string dest{ListenAddr(*peer.net.connman).ToStringAddrPort()};
    EXPECT_TRUE(node.net.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), type, false));
    EXPECT_TRUE(peer.proc.WaitConnections(1));
    return peer.proc.Connections().at(0);
}

} // namespace

// Runs each version row over both transports and both address families against one node per
// transport. The peer sends its messages by hand, and each row relies on message order: a later
// answer proves that the earlier messages have been handled, so no sleeping is needed to show that
// something was not sent.
TEST_F(P2PTest, InboundHandshakeByPeerVersion)
{
    struct Row {
        const char* name;
        VersionFields version;
        // Empty has two meanings, told apart by stays: the peer is disconnected without an answer,
        // or the version message is dropped and the connection lives on.
        std::vector<std::string> answer; // what the node sends before our verack
        bool stays;
    };
    const std::string ua257(257, 'a');
    // The cuts follow the payload layout: 4 bytes of version, 8 of services, 8 of time and 26 for
    // the receiver (services, address, port) make 46. Cutting at 46 keeps the required part whole
    // and is answered as usual; cutting at 45 loses the last port byte, and the message is dropped
    // without a disconnect.
    const std::vector<Row> rows{
        {"obsolete", {.version = 31799}, {}, false},
        {"oldest", {.version = 31800}, {"version", "verack", "alert"}, true},
        {"current", {.version = 70016}, {"version", "wtxidrelay", "sendaddrv2", "verack"}, true},
        {"cut after receiver", {.version = 70016, .cut = 46}, {"version", "wtxidrelay", "sendaddrv2", "verack"}, true},
        {"truncated", {.version = 70016, .cut = 45}, {}, true},
        {"long user agent", {.version = 70016, .user_agent = ua257}, {}, true},
    };
    for (bool v2 : {false, true}) {
        TestP2PNode node{{.v2 = v2}};
        for (bool v6 : {false, true}) {
            for (const Row& r : rows) {
                TestPeer peer{7, v2};
                peer.proc.version = r.version;
                peer.proc.auto_handshake = false;
                const NodeId id{peer.Dial(node, v6, v2)};
                peer.Send(id, NetMsgType::VERSION, VersionPayload(r.version));
                if (!r.stays) {
                    EXPECT_TRUE(peer.proc.WaitGone(id)) << r.name;
                    // The log of received types must stay empty: the node refuses the old version
                    // before sending a version of its own.
                    EXPECT_TRUE(peer.proc.Types(id).empty()) << r.name;
                    continue;
                }
                // A ping before the handshake is complete is dropped: the
                // pong to our second ping, after verack, orders the rest.
                peer.Send(id, NetMsgType::PING, Ser(uint64_t{1}));
                // A verack is sent only where the version was accepted. In the other rows the node
                // has no version from us yet, and the branch below tries again with a good one.
                if (!r.answer.empty()) peer.Send(id, NetMsgType::VERACK);
                peer.Send(id, NetMsgType::PING, Ser(uint64_t{2}));
                if (r.answer.empty()) {
                    // The version was dropped: nothing else is answered.
                    peer.Send(id, NetMsgType::VERSION, VersionPayload({}));
                    // The retry with default fields is what brings the verack. Since replies keep
                    // their order, a first message of type version shows that the dropped one was
                    // not answered, and a pong to either earlier ping would already have arrived.
                    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::VERACK, 1)) << r.name;
                    EXPECT_EQ(peer.proc.Types(id).front(), "version") << r.name;
                    EXPECT_EQ(peer.proc.Count(id, NetMsgType::PONG), 0u) << r.name;
                    continue;
                }
                // Peers of 60000 and older get no pong: the alert, sent
                // last, orders the rest for them.
                const bool nonce_pings{r.version.version > 60000};
                ASSERT_TRUE(peer.proc.WaitCount(id, nonce_pings ? NetMsgType::PONG : "alert", 1)) << r.name;
                const auto types{peer.proc.Types(id)};
                // The length is capped by what actually arrived, so a peer that received too
                // little fails the comparison below instead of reading past the end of the vector.
                // Only the head is compared, because further messages such as sendcmpct may
                // follow.
                const std::vector<std::string> head(types.begin(), types.begin() + std::min(types.size(), r.answer.size()));
                EXPECT_EQ(head, r.answer) << r.name << " v2=" << v2;
                EXPECT_TRUE(peer.proc.Live(id)) << r.name;
                if (!nonce_pings) continue;
                const auto pongs{peer.proc.Of(id, NetMsgType::PONG)};
                // Two pings went out but one pong comes back, and it carries nonce 2: the ping
                // sent between version and verack left no trace.
                ASSERT_EQ(pongs.size(), 1u) << r.name;
                EXPECT_EQ(pongs[0].payload, Ser(uint64_t{2})) << r.name;
                // sendcmpct follows our verack.
                EXPECT_EQ(peer.proc.Count(id, NetMsgType::SENDCMPCT), 1u) << r.name;
            }
        }
    }
}

// Pins the version message byte by byte. Reading raw offsets instead of deserialising catches a
// swapped field or a changed width that a matching reader and writer would hide between them.
TEST_F(P2PTest, OurVersionPayloadByOffset)
{
    TestP2PNode node;
    TestPeer peer{8, false, /*listen=*/true};
    peer.proc.auto_handshake = false;
    // Sets the height that the node puts in its version message, which is checked as the start
    // height near the end of the payload.
    node.peerman->SetBestBlock(0, std::chrono::seconds{GetTime()});
    const std::string dest{ListenAddr(*peer.net.connman).ToStringAddrPort()};
    ASSERT_TRUE(node.net.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), ConnectionType::MANUAL, false));
    ASSERT_TRUE(peer.proc.WaitConnections(1));
    const NodeId id{peer.proc.Connections()[0]};
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::VERSION, 1));
    uint64_t nonce{0};
    node.ForAll([&](CNode& n) { nonce = n.m_local_host_nonce; });
    const std::vector<unsigned char> p{peer.proc.Of(id, NetMsgType::VERSION)[0].payload};
    const std::string ua{FormatSubVersion(CLIENT_NAME, CLIENT_VERSION, {})};
    // The fixed fields take 80 bytes, then come 1 byte for the user agent's length, the user agent
    // itself, 4 bytes of start height and 1 relay byte: 80 + 1 + 4 + 1 = 86 plus the text.
    ASSERT_EQ(p.size(), 86 + ua.size());
    EXPECT_EQ(ReadLE32(p.data()), 70016u);
    EXPECT_EQ(ReadLE64(p.data() + 4), uint64_t{NODE_NETWORK | NODE_WITNESS});
    EXPECT_EQ(int64_t(ReadLE64(p.data() + 12)), GetTime());
    EXPECT_EQ(ReadLE64(p.data() + 20), 0u); // no services known for the address
    // A loopback receiver is not routable: the all-zero address, port 0.
    EXPECT_EQ(std::vector<unsigned char>(p.begin() + 28, p.begin() + 46), std::vector<unsigned char>(18, 0));
    // The sender's half starts here with our own services, and its 18 bytes of address and port,
    // 54 to 71, are zero as well.
    EXPECT_EQ(ReadLE64(p.data() + 46), uint64_t{NODE_NETWORK | NODE_WITNESS});
    EXPECT_EQ(std::vector<unsigned char>(p.begin() + 54, p.begin() + 72), std::vector<unsigned char>(18, 0));
    // The self-connection test reads the nonce back from this same offset, 72, so a change of
    // layout has to be made in both places.
    EXPECT_EQ(ReadLE64(p.data() + 72), nonce);
    // One length byte suffices while the user agent is shorter than 253 characters. A longer one
    // would need a wider prefix and shift every offset after it.
    EXPECT_EQ(p[80], ua.size());
    EXPECT_EQ(std::string(p.begin() + 81, p.begin() + 81 + ua.size()), ua);
    EXPECT_EQ(ReadLE32(p.data() + 81 + ua.size()), 0u); // start height
    EXPECT_EQ(p[85 + ua.size()], 1);                      // relay
}

// Dials peers with different services and connection types. The node speaks first on an outbound
// connection, so its version arrives even in the rows that end in a disconnect; the decision falls
// once the peer's version has told it which services are offered.
TEST_F(P2PTest, OutboundPeersMustOfferDesirableServices)
{
    struct Row {
        const char* name;
        ConnectionType type;
        uint64_t services;
        int64_t tip_age;
        bool stays;
    };
    // 144 blocks of 600 s are 86400 s, one day. At that age the limited peer is no longer enough,
    // because a node this far behind may need blocks such a peer does not keep.
    constexpr int64_t old_tip{144 * 600};
    // The limited and network rows differ in tip age or services only, so each change of outcome
    // has a single cause. The feeler offers everything and still goes, which comes from its
    // connection type and not from its services.
    const Row rows[]{
        {"limited, recent tip", ConnectionType::OUTBOUND_FULL_RELAY, NODE_NETWORK_LIMITED | NODE_WITNESS, 0, true},
        {"limited, old tip", ConnectionType::OUTBOUND_FULL_RELAY, NODE_NETWORK_LIMITED | NODE_WITNESS, old_tip, false},
        {"network, old tip", ConnectionType::OUTBOUND_FULL_RELAY, NODE_NETWORK | NODE_WITNESS, old_tip, true},
        {"no witness", ConnectionType::BLOCK_RELAY, NODE_NETWORK, 0, false},
        {"manual: not checked", ConnectionType::MANUAL, NODE_NONE, 0, true},
        {"feeler", ConnectionType::FEELER, NODE_NETWORK | NODE_WITNESS, 0, false},
    };
    for (const Row& r : rows) {
        TestP2PNode node;
        TestPeer peer{30, false, /*listen=*/true};
        peer.proc.version.services = r.services;
        // The tip's age is made by moving its time back from the mock clock; the height stays 0
        // and no block is needed.
        node.peerman->SetBestBlock(0, std::chrono::seconds{GetTime() - r.tip_age});
        const std::string dest{ListenAddr(*peer.net.connman).ToStringAddrPort()};
        ASSERT_TRUE(node.net.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), r.type, false)) << r.name;
        ASSERT_TRUE(peer.proc.WaitConnections(1)) << r.name;
        const NodeId id{peer.proc.Connections()[0]};
        ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::VERSION, 1)) << r.name;
        if (!r.stays) {
            EXPECT_TRUE(peer.proc.WaitGone(id)) << r.name;
            continue;
        }
        ASSERT_TRUE(peer.WaitHandshake(id)) << r.name;
        // The pong shows that the connection still works after the handshake, past the point where
        // an unwanted peer would have been dropped.
        peer.Send(id, NetMsgType::PING, Ser(uint64_t{8}));
        EXPECT_TRUE(peer.proc.WaitCount(id, NetMsgType::PONG, 1)) << r.name;
        EXPECT_TRUE(peer.proc.Live(id)) << r.name;
    }
}

TEST_F(P2PTest, MarkedPeerIsDisconnectedBeforeItsHandshake)
{
    TestP2PNode node;
    TestPeer peer{31};
    peer.proc.auto_handshake = false;
    const NodeId id{peer.Dial(node)};
    // Nothing but the connection: the node knows the peer, which sent nothing.
    NodeId nid{-1};
    // The connection can exist on the peer's side before the node has set up its state, so this
    // polls until a query succeeds. The node has just been created, so trying the ids 0 to 3 finds
    // its first connection without knowing the number.
    ASSERT_TRUE(peer.proc.WaitFor([&] {
        CNodeStateStats stats;
        for (NodeId i = 0; i < 4 && nid == -1; ++i) {
            if (node.peerman->GetNodeStateStats(i, stats)) nid = i;
        }
        return nid != -1;
    }));
    node.peerman->UnitTestMisbehaving(nid);
    // Marking does not close the connection by itself here. The message handler acts on the mark
    // in its next pass, and waking it avoids waiting for that pass.
    node.Wake();
    EXPECT_TRUE(peer.proc.WaitGone(id));
    // No message at all may have been sent: the mark is honoured although neither side has started
    // the handshake.
    EXPECT_TRUE(peer.proc.Types(id).empty());
}

// Plays both ends: one peer accepts the node's outbound connection and reads the nonce from its
// version, and a second one dials in with that nonce. Automatic handshakes are off on both, so the
// outbound connection is still waiting for its answer while the nonce comes back.
TEST_F(P2PTest, InboundConnectionToOurselvesIsDropped)
{
    TestP2PNode node;
    TestPeer relay{32, false, /*listen=*/true};
    relay.proc.auto_handshake = false;
    // Our own outbound connection, its version not yet answered.
    const std::string dest{ListenAddr(*relay.net.connman).ToStringAddrPort()};
    ASSERT_TRUE(node.net.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), ConnectionType::MANUAL, false));
    ASSERT_TRUE(relay.proc.WaitConnections(1));
    const NodeId out{relay.proc.Connections()[0]};
    ASSERT_TRUE(relay.proc.WaitCount(out, NetMsgType::VERSION, 1));
    // The nonce starts at byte 72 of the version payload, the offset checked in the layout test
    // above.
    const uint64_t our_nonce{ReadLE64(relay.proc.Of(out, NetMsgType::VERSION)[0].payload.data() + 72)};

    // The same nonce coming back in: a connection to ourselves.
    LogLines log;
    TestPeer back{33};
    back.proc.auto_handshake = false;
    const NodeId in{back.Dial(node)};
    back.Send(in, NetMsgType::VERSION, VersionPayload({.nonce = our_nonce}));
    EXPECT_TRUE(back.proc.WaitGone(in));
    EXPECT_TRUE(back.proc.Types(in).empty());
    EXPECT_TRUE(log.Has("connected to self at 127.0.0.1"));
    // Only the inbound end is dropped. The outbound connection, whose nonce was matched, stays up.
    EXPECT_TRUE(relay.proc.Live(out));
}

TEST_F(P2PTest, FeaturesAfterVerackDisconnect)
{
    TestP2PNode node;
    for (const char* type : {NetMsgType::WTXIDRELAY, NetMsgType::SENDADDRV2}) {
        // A fresh peer per message type, because the one before was disconnected.
        TestPeer peer{9};
        const NodeId id{peer.Dial(node)};
        ASSERT_TRUE(peer.WaitHandshake(id));
        // Accepted after verack: sendheaders and sendcmpct.
        peer.Send(id, NetMsgType::SENDHEADERS);
        peer.Send(id, NetMsgType::SENDCMPCT, Ser(false, uint64_t{2}));
        peer.Send(id, NetMsgType::PING, Ser(uint64_t{5}));
        // The pong proves that sendheaders and sendcmpct were handled without harm, so the
        // disconnect that follows can only come from the type sent next.
        ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::PONG, 1));
        peer.Send(id, type);
        EXPECT_TRUE(peer.proc.WaitGone(id)) << type;
    }
}

TEST_F(P2PTest, MalformedPayloadLeavesNextMessageProcessed)
{
    TestP2PNode node;
    TestPeer peer{10};
    const NodeId id{peer.Dial(node)};
    ASSERT_TRUE(peer.WaitHandshake(id));
    LogLines log;
    // Each throws inside its handler; none is punished.
    const std::vector<std::pair<std::string, std::vector<unsigned char>>> bad{
        {NetMsgType::HEADERS, {0x01, 0x00}},
        {NetMsgType::GETHEADERS, {0x01}},
        {NetMsgType::GETBLOCKS, {0x7c, 0x11, 0x01, 0x00, 0x02}},
        {NetMsgType::INV, {0xfd, 0x01}},
        {NetMsgType::BLOCK, {0x01, 0x02, 0x03}},
        {NetMsgType::PING, {0x01, 0x02}},
        {"bogus", {0x01}},
    };
    // The payloads go out back to back and the valid ping last. Its pong shows that an error in
    // one message ends that message alone and that the loop goes on to the next; the type without
    // a handler is merely logged as unknown.
    for (const auto& [type, payload] : bad) peer.Send(id, type, payload);
    peer.Send(id, NetMsgType::PING, Ser(uint64_t{77}));
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::PONG, 1));
    EXPECT_EQ(peer.proc.Of(id, NetMsgType::PONG)[0].payload, Ser(uint64_t{77}));
    EXPECT_TRUE(peer.proc.Live(id));
    EXPECT_TRUE(log.Has("ProcessMessages(headers, 2 bytes): Exception"));
    EXPECT_TRUE(log.Has("Unknown message type \"bogus\""));
    EXPECT_FALSE(log.Has("Misbehaving"));
}

TEST_F(P2PTest, MisbehaviourPunishesOnceAndSparesLoopbackAddresses)
{
    TestP2PNode node;
    TestPeer peer{11};
    const NodeId id{peer.Dial(node)};
    ASSERT_TRUE(peer.WaitHandshake(id));
    LogLines log;
    // Two offences in one message burst: one disconnect.
    std::vector<CBlockHeader> too_many(2001);
    // 2001 headers is one more than the default limit of 2000. The headers are blank, which does
    // not matter because the count alone is refused. The second copy is sent at once, before the
    // first can have closed the connection for certain.
    peer.Send(id, NetMsgType::HEADERS, HeadersPayload(too_many));
    peer.Send(id, NetMsgType::HEADERS, HeadersPayload(too_many));
    EXPECT_TRUE(peer.proc.WaitGone(id));
    // The peer sits on loopback, where one address may stand for many local peers. It is therefore
    // disconnected, but its address is not marked; the ban manager is asked about the same address
    // at the end.
    EXPECT_TRUE(log.WaitFor("Warning: disconnecting but not discouraging local peer"));
    EXPECT_TRUE(log.Has("headers message size = 2001"));
    // Each handled punishment would log this line, so a count of one shows that the burst did not
    // lead to a second.
    EXPECT_EQ(log.CountOf("disconnecting but not discouraging"), 1u);
    EXPECT_FALSE(node.net.banman.IsDiscouraged(Loopback4()));
}

TEST_F(P2PTest, NobanPeerIsOnlyWarned)
{
    // The permission comes from the whitelist entry and takes effect when the peer connects, so it
    // has to be set before the node starts.
    TestP2PNode node{{.whitelist = NetPermissionFlags::NoBan}};
    TestPeer peer{12};
    const NodeId id{peer.Dial(node)};
    ASSERT_TRUE(peer.WaitHandshake(id));
    LogLines log;
    std::vector<CBlockHeader> too_many(2001);
    peer.Send(id, NetMsgType::HEADERS, HeadersPayload(too_many));
    // The warning shows that the offence has been judged. The ping comes after it, so its pong
    // proves that the connection outlived the judgement and not merely the sending.
    ASSERT_TRUE(log.WaitFor("Not punishing noban peer"));
    peer.Send(id, NetMsgType::PING, Ser(uint64_t{3}));
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::PONG, 1));
    EXPECT_TRUE(peer.proc.Live(id));
}

// Walks the pong handler through its outcomes on one connection. The steps depend on each other:
// each leaves either an outstanding ping or none, and the next step needs exactly that. Automatic
// pongs are off so that each answer is chosen here.
TEST_F(P2PTest, PongTable)
{
    TestP2PNode node;
    TestPeer peer{13};
    peer.proc.answer_pings = false;
    const NodeId id{peer.Dial(node)};
    ASSERT_TRUE(peer.WaitHandshake(id));
    const NodeId nid{OnlyPeer(node)};
    // The first send cycle after the handshake pings.
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::PING, 1));
    LogLines log;
    // Kept for the whole first part, because the log lines and the later pongs are compared with
    // this nonce.
    const uint64_t nonce{ReadLE64(peer.proc.Of(id, NetMsgType::PING)[0].payload.data())};
    CNodeStateStats stats;

    // A wrong nonce leaves the ping outstanding.
    peer.Send(id, NetMsgType::PONG, Ser(nonce + 1));
    ASSERT_TRUE(log.WaitFor("Nonce mismatch"));
    ASSERT_TRUE(node.peerman->GetNodeStateStats(nid, stats));
    // A 7-byte pong finishes it.
    peer.Send(id, NetMsgType::PONG, std::vector<unsigned char>(7, 1));
    ASSERT_TRUE(log.WaitFor(tinyformat::format("Short payload, %x expected, 0 received, 7 bytes", nonce)));
    // The nonce is the right one, but the short pong has already ended the ping, so it now counts
    // as unsolicited. The mismatch before it did not have that effect.
    peer.Send(id, NetMsgType::PONG, Ser(nonce));
    ASSERT_TRUE(log.WaitFor("Unsolicited pong without ping"));

    // Queued pings replace the outstanding nonce; zero finishes it.
    node.peerman->SendPings();
    // SendPings only queues the request. The ping itself goes out in the peer's next send cycle,
    // which this brings forward.
    node.Wake();
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::PING, 2));
    peer.Send(id, NetMsgType::PONG, Ser(uint64_t{0}));
    ASSERT_TRUE(log.WaitFor("Nonce zero"));
    peer.Send(id, NetMsgType::PONG, Ser(uint64_t{9}));
    // The expected value prints as 0, which shows that the zero pong cleared the outstanding nonce
    // and did not just get logged.
    ASSERT_TRUE(log.WaitFor("Unsolicited pong without ping, 0 expected, 9 received"));

    // A matching pong records the round trip.
    node.peerman->SendPings();
    node.Wake();
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::PING, 3));
    // Index 2 is the third ping. Each ping carries its own nonce, so an earlier one would be a
    // mismatch here.
    const uint64_t third{ReadLE64(peer.proc.Of(id, NetMsgType::PING)[2].payload.data())};
    peer.Send(id, NetMsgType::PONG, Ser(third));
    // A ping of our own after the matching pong: its answer proves that the round trip has been
    // recorded before the statistics are read.
    peer.Send(id, NetMsgType::PING, Ser(uint64_t{4}));
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::PONG, 1));
    std::chrono::microseconds min_ping{0};
    node.ForAll([&](CNode& n) { min_ping = n.m_min_ping_time.load(); });
    // The minimum starts at the largest possible duration, so any other value means that a pong
    // was accepted.
    EXPECT_NE(min_ping, std::chrono::microseconds::max());
    EXPECT_EQ(min_ping, 0us); // mock time stood still
    ASSERT_TRUE(node.peerman->GetNodeStateStats(nid, stats));
    EXPECT_EQ(stats.m_ping_wait, 0us);
    EXPECT_TRUE(peer.proc.Live(id));
}

// Tests both sides of two limits with mock time: no new ping at exactly 120 s but one at 121 s,
// and a disconnect once a ping has gone unanswered for more than 20 minutes. Automatic pongs are
// off so that the second ping stays open.
TEST_F(P2PTest, PingIntervalIsStrictAndTimeoutDisconnects)
{
    TestP2PNode node;
    TestPeer peer{14};
    peer.proc.answer_pings = false;
    const NodeId id{peer.Dial(node)};
    ASSERT_TRUE(peer.WaitHandshake(id));
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::PING, 1));
    const int64_t t0{GetTime()};
    const uint64_t nonce{ReadLE64(peer.proc.Of(id, NetMsgType::PING)[0].payload.data())};
    // The first ping must be answered, or it would still be outstanding and the interval for the
    // next one could not be observed.
    peer.Send(id, NetMsgType::PONG, Ser(nonce));

    // Exactly 120 s later: no ping. The round trip orders the node's cycles.
    SetMockTime(t0 + 120);
    peer.Send(id, NetMsgType::PING, Ser(uint64_t{100}));
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::PONG, 1));
    // A second round trip, because the first pong may leave before the send cycle that would ping.
    // When the second arrives, a whole cycle at t0 + 120 lies behind it, and a ping count of 1
    // then means that none was due.
    peer.Send(id, NetMsgType::PING, Ser(uint64_t{101}));
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::PONG, 2));
    EXPECT_EQ(peer.proc.Count(id, NetMsgType::PING), 1u);
    // One second later: a ping.
    SetMockTime(t0 + 121);
    node.Wake();
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::PING, 2));

    // Unanswered for more than 20 minutes: disconnected.
    LogLines log;
    // The open ping left at t0 + 121, so it has now waited 1201 s, one second past the limit. The
    // incoming ping below makes the node handle this peer again.
    SetMockTime(t0 + 121 + 20 * 60 + 1);
    peer.Send(id, NetMsgType::PING, Ser(uint64_t{102}));
    EXPECT_TRUE(peer.proc.WaitGone(id));
}

// The plain path of a sync: the peer answers getheaders and getdata from the shared chain, and the
// node reaches the peer's tip without further help from the test.
TEST_F(P2PTest, SyncsChainFromOnePeer)
{
    const auto& chain{Chain190()};
    // One minute after the last block, so the tip counts as recent when the sync ends and no block
    // lies in the future.
    SetMockTime(chain.back()->nTime + 60);
    TestP2PNode node;
    TestPeer peer{15};
    peer.proc.SetChain(chain);
    peer.proc.serve_headers = true;
    peer.proc.serve_blocks = true;
    peer.proc.version.height = 190;
    const NodeId id{peer.Dial(node)};
    ASSERT_TRUE(peer.proc.WaitFor([&] { return node.Height() == 190; }));
    // Sixteen is the limit of blocks in flight per peer, so no single getdata may ask for more.
    EXPECT_LE(LargestGetdata(peer.proc, id), 16u);
    EXPECT_GE(peer.proc.Count(id, NetMsgType::GETHEADERS), 1u);
    // The peer's chain has enough work: it is asked for header
    // announcements, once.
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::SENDHEADERS, 1));
    // The round trip gives the node a chance to send sendheaders again; the count is checked once
    // that chance has passed.
    peer.Send(id, NetMsgType::PING, Ser(uint64_t{1}));
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::PONG, 1));
    EXPECT_EQ(peer.proc.Count(id, NetMsgType::SENDHEADERS), 1u);
    node.peerman->CheckInvariants();
}

// Five outbound peers show the same good chain one after another, and the log must record
// protection from eviction exactly four times. The blocks are handed to the node directly, so
// there is no download to interfere.
TEST_F(P2PTest, AtMostFourOutboundPeersAreProtected)
{
    const auto& chain{Chain190()};
    SetMockTime(chain.back()->nTime + 60);
    TestP2PNode node;
    for (const auto& b : chain) ASSERT_TRUE(node.chainman->ProcessNewBlock(b, true, true, nullptr));
    // The new tips reach the peer manager through the queue: let them pass,
    // or a late one is announced to the peer dialled next.
    node.signals.SyncWithValidationInterfaceQueue();
    LogLines log;
    // Holds the peers until the end. Had they disconnected, their protected places could be given
    // out again and the count would no longer show the limit. The reference taken below stays
    // valid when the vector grows, because it points to the heap object and not into the vector.
    std::vector<std::unique_ptr<TestPeer>> peers;
    for (int i = 0; i < 5; ++i) {
        peers.push_back(std::make_unique<TestPeer>(40 + i, false, /*listen=*/true));
        TestPeer& p{*peers.back()};
        p.proc.SetChain(chain);
        p.proc.serve_headers = true;
        const std::string dest{ListenAddr(*p.net.connman).ToStringAddrPort()};
        ASSERT_TRUE(node.net.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), ConnectionType::OUTBOUND_FULL_RELAY, false));
        ASSERT_TRUE(p.proc.WaitConnections(1));
        // Its answer to our getheaders names our tip.
        ASSERT_TRUE(p.proc.WaitCount(p.proc.Connections()[0], NetMsgType::GETHEADERS, 1));
        const NodeId id{p.proc.Connections()[0]};
        // Waiting for the pong finishes one peer before the next is dialled, so the first four are
        // protected in order and the fifth finds no place left.
        p.Send(id, NetMsgType::PING, Ser(uint64_t{1}));
        ASSERT_TRUE(p.proc.WaitCount(id, NetMsgType::PONG, 1));
    }
    EXPECT_EQ(log.CountOf("from eviction"), 4u);
    node.peerman->CheckInvariants();
}

TEST_F(P2PTest, SyncsChainFromTwoPeersWithSixteenInFlightEach)
{
    const auto& chain{Chain190()};
    SetMockTime(chain.back()->nTime + 60);
    TestP2PNode node;
    TestPeer a{16}, b{17};
    for (TestPeer* p : {&a, &b}) {
        p->proc.SetChain(chain);
        p->proc.serve_headers = true;
        p->proc.serve_blocks = true;
    }
    const NodeId ida{a.Dial(node)};
    const NodeId idb{b.Dial(node, /*v6=*/true)};
    // The height is the node's and does not depend on which peer is asked to wait. How the blocks
    // were shared out between the two is left open.
    ASSERT_TRUE(a.proc.WaitFor([&] { return node.Height() == 190; }));
    // Pairs each peer with its own connection id. The ids are given by the two peers separately
    // and may be equal, so swapping them would go unnoticed.
    for (auto [p, id] : {std::pair{&a, ida}, std::pair{&b, idb}}) {
        EXPECT_LE(LargestGetdata(p->proc, id), 16u);
    }
    node.peerman->CheckInvariants();
}

// Runs statistics and block fetches from a second thread while two peers feed the sync. There is
// little to check in the results: the point is that the calls overlap with the message handler,
// and that the bookkeeping is consistent when both have finished.
TEST_F(P2PTest, QueriesFromOtherThreadsDuringSync)
{
    const auto& chain{Chain190()};
    SetMockTime(chain.back()->nTime + 60);
    TestP2PNode node;
    TestPeer a{25}, b{26};
    for (TestPeer* p : {&a, &b}) {
        p->proc.SetChain(chain);
        p->proc.serve_headers = true;
        p->proc.serve_blocks = true;
    }
    std::atomic<bool> done{false};
    // An RPC-like thread: statistics all along, one fetch per peer.
    std::thread rpc{[&] {
        std::set<NodeId> fetched;
        while (!done) {
            for (NodeId id = 0; id < 4; ++id) {
                CNodeStateStats stats;
                (void)node.peerman->GetNodeStateStats(id, stats);
                // Block 101 of the chain, null until its header has arrived. cs_main is held for
                // the lookup only and released before FetchBlock, which has locks of its own to
                // take.
                const CBlockIndex* idx{WITH_LOCK(cs_main, return node.chainman->m_blockman.LookupBlockIndex(chain[100]->GetHash()))};
                // A failed fetch is tried again in the next round, since the id enters the set
                // only after success. Ids without a peer simply keep failing.
                if (idx && !fetched.contains(id) && node.peerman->FetchBlock(id, *idx)) fetched.insert(id);
            }
            (void)node.peerman->GetInfo();
            std::this_thread::yield();
        }
    }};
    a.Dial(node);
    b.Dial(node, /*v6=*/true);
    // EXPECT and not ASSERT: a fatal failure would return with the thread still running, and
    // destroying a joinable std::thread ends the process. The flag and the join must come first on
    // every path.
    EXPECT_TRUE(a.proc.WaitFor([&] { return node.Height() == 190; }));
    done = true;
    rpc.join();
    node.peerman->CheckInvariants();
}

TEST_F(P2PTest, FullBatchIsFollowedAtOnceByAnotherGetheaders)
{
    const auto& chain{Chain190()};
    SetMockTime(chain.back()->nTime + 60);
    // Sets the limit of headers per message to 20 on the node, and the peer below answers with the
    // same number. The two must agree, because the node takes a batch for full, and asks on, when
    // it reaches its own limit.
    TestP2PNode node{{.peerman = {.max_headers_result = 20}}};
    TestPeer peer{18};
    peer.proc.SetChain(chain);
    peer.proc.serve_headers = true;
    peer.proc.headers_per_answer = 20;
    const NodeId id{peer.Dial(node)};
    // Ten full batches of 20 (the last short): every answer gets the next
    // request without waiting out the 120 s limit.
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::GETHEADERS, 10));
    ASSERT_TRUE(peer.proc.WaitFor([&] {
        return WITH_LOCK(cs_main, return node.chainman->m_best_header->nHeight) == 190;
    }));
    // 21 headers are over the limit: punished unread.
    LogLines log;
    peer.Send(id, NetMsgType::HEADERS, HeadersPayload(std::vector<CBlockHeader>(21)));
    EXPECT_TRUE(peer.proc.WaitGone(id));
    EXPECT_TRUE(log.Has("headers message size = 21"));
}

// The peer holds no chain and serves nothing, so each headers message is sent by hand. Their
// parents are unknown to the node, which asks for the gap but must not do so once per message.
TEST_F(P2PTest, UnconnectingHeadersAreNotPunishedAndRateLimited)
{
    const auto& chain{Chain190()};
    SetMockTime(chain.back()->nTime + 60);
    TestP2PNode node;
    TestPeer peer{19};
    const NodeId id{peer.Dial(node)};
    ASSERT_TRUE(peer.WaitHandshake(id));
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::GETHEADERS, 1));
    // Headers far ahead of what the node has: a getheaders at most every
    // 120 s, never a penalty. The empty answer lifts the limit.
    peer.Send(id, NetMsgType::HEADERS, HeadersPayload({}));
    // Ten messages with one header each, heights 101 to 110. None of them connects to genesis.
    for (int i = 100; i < 110; ++i) peer.Send(id, NetMsgType::HEADERS, HeadersPayload({*chain[i]}));
    peer.Send(id, NetMsgType::PING, Ser(uint64_t{1}));
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::PONG, 1));
    // One request came after the handshake and one for the first of the ten headers. The other
    // nine fall into the 120 s window that this second request opened.
    EXPECT_EQ(peer.proc.Count(id, NetMsgType::GETHEADERS), 2u);
    EXPECT_TRUE(peer.proc.Live(id));
}

TEST_F(P2PTest, GetheadersAnswers)
{
    const auto& chain{Chain190()};
    SetMockTime(chain.back()->nTime + 60);
    TestP2PNode node;
    for (const auto& b : chain) ASSERT_TRUE(node.chainman->ProcessNewBlock(b, true, true, nullptr));
    // The new tips reach the peer manager through the queue: let them pass,
    // or a late one is announced to the peer dialled next.
    node.signals.SyncWithValidationInterfaceQueue();
    ASSERT_EQ(node.Height(), 190);
    TestPeer peer{20};
    const NodeId id{peer.Dial(node)};
    ASSERT_TRUE(peer.WaitHandshake(id));
    // Separates a missing answer from an empty one: nullopt means that no headers message arrives,
    // an empty vector that one arrives with a count of 0.
    struct Row {
        const char* name;
        CBlockLocator locator;
        uint256 stop;
        std::optional<std::vector<uint256>> answer; // nothing: no answer
    };
    const uint256 genesis{Params().GetGenesisBlock().GetHash()};
    std::vector<uint256> from_genesis;
    for (const auto& b : chain) from_genesis.push_back(b->GetHash());
    // With an empty locator the stop hash alone names the one header wanted. In the last row the
    // locator ends at height 5 and the stop is height 7, so heights 6 and 7 are returned: unlike
    // getblocks, the stop itself is included.
    const std::vector<Row> rows{
        {"empty locator, unknown stop", CBlockLocator{}, ArithToUint256(arith_uint256{1}), std::nullopt},
        {"empty locator, known stop", CBlockLocator{}, chain[9]->GetHash(), std::vector<uint256>{chain[9]->GetHash()}},
        {"at tip", CBlockLocator{{chain.back()->GetHash()}}, uint256{}, std::vector<uint256>{}},
        {"from genesis", CBlockLocator{{genesis}}, uint256{}, from_genesis},
        {"with stop", CBlockLocator{{chain[4]->GetHash()}}, chain[6]->GetHash(),
         std::vector<uint256>{chain[5]->GetHash(), chain[6]->GetHash()}},
    };
    uint64_t nonce{1000};
    for (const Row& r : rows) {
        // Forgetting what came before lets each row wait for a first pong and count its headers
        // messages from zero.
        peer.proc.Clear(id);
        peer.Send(id, NetMsgType::GETHEADERS, Ser(r.locator, r.stop));
        // The pong follows the answer on the same connection, so when it arrives a missing headers
        // message is known to be missing and not merely late.
        peer.Send(id, NetMsgType::PING, Ser(++nonce));
        ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::PONG, 1)) << r.name;
        const auto got{peer.proc.Of(id, NetMsgType::HEADERS)};
        if (!r.answer) {
            EXPECT_TRUE(got.empty()) << r.name;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << r.name;
        DataStream s{got[0].payload};
        const uint64_t n{ReadCompactSize(s)};
        std::vector<uint256> hashes;
        for (uint64_t i = 0; i < n; ++i) {
            CBlockHeader h;
            s >> h;
            // Each header in the message is followed by a transaction count, which is 0 here
            // because no transactions are sent. Skipping this byte would shift the next header.
            EXPECT_EQ(ReadCompactSize(s), 0u);
            hashes.push_back(h.GetHash());
        }
        EXPECT_EQ(hashes, *r.answer) << r.name;
    }
    // More than 101 locator hashes: disconnected without penalty.
    LogLines log;
    // 102 hashes is one over the limit. The connection closes, but the log must not show a
    // penalty.
    peer.Send(id, NetMsgType::GETHEADERS, Ser(CBlockLocator{std::vector<uint256>(102)}, uint256{}));
    EXPECT_TRUE(peer.proc.WaitGone(id));
    EXPECT_FALSE(log.Has("Misbehaving"));
}

// Asks for inventory from different locators and compares the announced hashes in order. The
// answer is only queued when getblocks is handled and leaves in a later send cycle, which is why
// each row needs more than one round trip.
TEST_F(P2PTest, GetblocksQueuesInventory)
{
    const auto& chain{Chain190()};
    SetMockTime(chain.back()->nTime + 60);
    TestP2PNode node;
    for (const auto& b : chain) ASSERT_TRUE(node.chainman->ProcessNewBlock(b, true, true, nullptr));
    // The new tips reach the peer manager through the queue: let them pass,
    // or a late one is announced to the peer dialled next.
    node.signals.SyncWithValidationInterfaceQueue();
    TestPeer peer{27};
    const NodeId id{peer.Dial(node)};
    ASSERT_TRUE(peer.WaitHandshake(id));
    struct Row {
        CBlockLocator locator;
        uint256 stop;
        size_t first, count; // heights first .. first + count - 1
    };
    const uint256 genesis{Params().GetGenesisBlock().GetHash()};
    // In the second row the locator's best hash is height 10 and the stop is height 21, so heights
    // 11 to 20 are announced, ten blocks. A locator at the tip leaves nothing, hence a count of 0,
    // and the value of first is then not used.
    const Row rows[]{
        {CBlockLocator{{genesis}}, uint256{}, 1, 190},
        // The stop block itself is not announced.
        {CBlockLocator{{chain[9]->GetHash(), genesis}}, chain[20]->GetHash(), 11, 10},
        {CBlockLocator{{chain.back()->GetHash()}}, uint256{}, 0, 0},
    };
    uint64_t nonce{0};
    for (const Row& r : rows) {
        peer.proc.Clear(id);
        peer.Send(id, NetMsgType::GETBLOCKS, Ser(r.locator, r.stop));
        // The inventory goes out in the next send cycle, before a later pong.
        peer.Send(id, NetMsgType::PING, Ser(++nonce));
        ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::PONG, 1));
        // The first pong can overtake the queued inventory. The second comes from a later pass,
        // after the send cycle that carries it.
        peer.Send(id, NetMsgType::PING, Ser(++nonce));
        ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::PONG, 2));
        std::vector<CInv> got;
        // The hashes may be split over several inv messages, so they are joined before counting.
        for (const auto& m : peer.proc.Of(id, NetMsgType::INV)) {
            DataStream s{m.payload};
            std::vector<CInv> invs;
            s >> invs;
            got.insert(got.end(), invs.begin(), invs.end());
        }
        ASSERT_EQ(got.size(), r.count) << r.first;
        for (size_t i = 0; i < r.count; ++i) {
            EXPECT_EQ(got[i].type, uint32_t{MSG_BLOCK});
            // Height h sits at index h - 1 of the chain, so first = 11 starts at chain[10].
            EXPECT_EQ(got[i].hash, chain[r.first - 1 + i]->GetHash());
        }
    }
    peer.Send(id, NetMsgType::GETBLOCKS, Ser(CBlockLocator{std::vector<uint256>(102)}, uint256{}));
    EXPECT_TRUE(peer.proc.WaitGone(id));
}

// The chain is valid but can never reach the demanded work. The node should follow it to the end
// without adding a header to its index, asking for a block or punishing the peer, which is inbound
// and so may stay.
TEST_F(P2PTest, LowWorkChainIsNeverStored)
{
    const auto& chain{Chain190()};
    SetMockTime(chain.back()->nTime + 60);
    // More work than the whole chain has.
    TestP2PNode node{{.minimum_chain_work = arith_uint256{1} << 20, .peerman = {.max_headers_result = 20}}};
    TestPeer peer{21};
    peer.proc.SetChain(chain);
    peer.proc.serve_headers = true;
    peer.proc.serve_blocks = true;
    peer.proc.headers_per_answer = 20;
    // Taken before the peer connects. Comparing sizes shows that nothing was stored, without
    // looking up 190 hashes.
    const size_t index_before{node.IndexSize()};
    LogLines log;
    const NodeId id{peer.Dial(node)};
    // Computed in a lambda so that the id can be const. The node knows only one connection at this
    // point, as OnlyPeer requires.
    const NodeId nid{[&] {
        EXPECT_TRUE(peer.WaitHandshake(id));
        return OnlyPeer(node);
    }()};
    // Presync walks the whole chain: the last batch is short and ends it.
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::GETHEADERS, 10));
    peer.Send(id, NetMsgType::PING, Ser(uint64_t{1}));
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::PONG, 1));
    EXPECT_EQ(node.IndexSize(), index_before);
    EXPECT_EQ(node.Height(), 0);
    EXPECT_EQ(peer.proc.Count(id, NetMsgType::GETDATA), 0u);
    EXPECT_TRUE(peer.proc.Live(id));
    EXPECT_FALSE(log.Has("Misbehaving"));
    // Progress was reported from the first batch on.
    EXPECT_TRUE(log.Has("Initial headers sync started with peer="));
    CNodeStateStats stats;
    ASSERT_TRUE(node.peerman->GetNodeStateStats(nid, stats));
    EXPECT_EQ(stats.presync_height, -1); // the short last batch ended it
}

// The same mechanism with a target that can be reached: the headers are first counted without
// being stored, then fetched again and accepted, and only then are the blocks downloaded.
TEST_F(P2PTest, LowWorkChainPassesPresyncAndRedownload)
{
    const auto& full{Chain190()};
    const std::vector<std::shared_ptr<CBlock>> chain(full.begin(), full.begin() + 100);
    SetMockTime(chain.back()->nTime + 60);
    // The work of 60 blocks on genesis.
    CBlockIndex one;
    one.nBits = Params().GetGenesisBlock().nBits;
    // 61 proofs stand for genesis and 60 blocks, so the third batch of 20 brings the chain to the
    // required work while 40 more headers are still to come.
    const arith_uint256 work60{GetBlockProof(one) * 61};
    TestP2PNode node{{.minimum_chain_work = work60, .peerman = {.max_headers_result = 20}}};
    TestPeer peer{22};
    peer.proc.SetChain(chain);
    peer.proc.serve_headers = true;
    peer.proc.serve_blocks = true;
    peer.proc.headers_per_answer = 20;
    LogLines log;
    const NodeId id{peer.Dial(node)};
    // On failure the start of the log is printed, cut at 20000 characters so that the report stays
    // readable.
    ASSERT_TRUE(peer.proc.WaitFor([&] { return node.Height() == 100; })) << log.Text().substr(0, 20000);
    // Presync took the chain once, redownload again.
    EXPECT_GE(peer.proc.Count(id, NetMsgType::GETHEADERS), 8u);
    node.peerman->CheckInvariants();
}

TEST_F(P2PTest, OutboundSyncPeerIsKeptThroughTheRedownload)
{
    const auto& chain{Chain190()};
    SetMockTime(chain.back()->nTime + 60);
    // The work reaches the minimum at block 151: the redownload releases
    // full batches long before the peer's chain shows enough work.
    TestP2PNode node{{.minimum_chain_work = ChainWork(151), .peerman = kSmallSync}};
    // The peer listens because the node has to dial it: the check for insufficient work applies to
    // outbound peers, and an inbound one would prove nothing here.
    TestPeer peer{130, false, /*listen=*/true};
    peer.proc.SetChain(chain);
    peer.proc.serve_headers = true;
    peer.proc.serve_blocks = true;
    peer.proc.headers_per_answer = 20;
    LogLines log;
    const NodeId id{OpenTo(node, peer, ConnectionType::OUTBOUND_FULL_RELAY)};
    // The wait also ends when the peer is dropped, so that a failure shows at once and not after
    // the full timeout.
    ASSERT_TRUE(peer.proc.WaitFor([&] { return node.Height() == 190 || !peer.proc.Live(id); }));
    EXPECT_EQ(node.Height(), 190);
    EXPECT_TRUE(peer.proc.Live(id));
    EXPECT_FALSE(log.Has("insufficient work"));
    // One start and one completion: the sync was not given up and begun again with the same peer
    // on the way.
    EXPECT_EQ(log.CountOf("Initial headers sync started"), 1u);
    EXPECT_TRUE(log.Has("Initial headers sync complete"));
    node.peerman->CheckInvariants();
}

// Answers each getheaders by hand in order to stop at one moment, when the redownload has released
// its first headers and the next request is already out. A block announcement at that point must
// not cause another request, as its answer would arrive in the middle of the running sequence.
TEST_F(P2PTest, BlockInvDuringTheRedownloadSendsNoSecondGetheaders)
{
    const auto& chain{Chain190()};
    SetMockTime(chain.back()->nTime + 60);
    TestP2PNode node{{.minimum_chain_work = ChainWork(151), .peerman = kSmallSync}};
    TestPeer peer{131};
    // Maps a block hash to the index of the header that follows it: genesis leads to 0 and
    // chain[i] to i + 1. For the tip this is chain.size(), which gives an empty batch.
    std::map<uint256, size_t> next{{Params().GetGenesisBlock().GetHash(), 0}};
    for (size_t i = 0; i < chain.size(); ++i) next[chain[i]->GetHash()] = i + 1;
    LogLines log;
    const NodeId id{peer.Dial(node)};
    // Answers the node's n-th getheaders by hand, once it is the last one.
    const auto answer{[&](size_t n) {
        if (!peer.proc.WaitCount(id, NetMsgType::GETHEADERS, n)) return false;
        const auto got{peer.proc.Of(id, NetMsgType::GETHEADERS)};
        // More requests than expected make this fail, so a surplus getheaders is noticed at the
        // next step even where it is not counted directly.
        if (got.size() != n) return false;
        DataStream s{got.back().payload};
        CBlockLocator locator;
        uint256 stop;
        s >> locator >> stop;
        size_t start{0};
        // Locator hashes run from the newest to the oldest, so the first one known marks where the
        // batch starts. If none is known the batch starts after genesis.
        for (const uint256& h : locator.vHave) {
            if (auto it = next.find(h); it != next.end()) {
                start = it->second;
                break;
            }
        }
        std::vector<CBlockHeader> batch;
        for (size_t i = start; i < std::min(start + 20, chain.size()); ++i) batch.push_back(*chain[i]);
        peer.Send(id, NetMsgType::HEADERS, HeadersPayload(batch));
        // Lets the node finish with the batch, so the index size and the request count read
        // afterwards belong to this answer.
        peer.Settle(id);
        return true;
    }};
    const size_t index_before{node.IndexSize()};
    bool announced{false};
    const auto best{[&] { return WITH_LOCK(cs_main, return node.chainman->m_best_header->nHeight); }};
    // The limit of 40 only stops a sync that makes no progress. Eight batches of 20 pass block 151
    // and ten more fetch the chain again, so about 18 answers are enough.
    for (size_t n = 1; n < 40 && best() < 190; ++n) {
        ASSERT_TRUE(answer(n)) << n;
        // The index cannot grow while headers are merely counted, so growth marks the first
        // release from the redownload buffer. The flag keeps the announcement to one.
        if (!announced && node.IndexSize() > index_before) {
            // The first headers left the redownload buffer, and the
            // pre-synchronisation has asked for its next batch.
            announced = true;
            ASSERT_EQ(peer.proc.Count(id, NetMsgType::GETHEADERS), n + 1);
            // Announces the tip, whose header the node has not stored yet. Such an inv would
            // normally prompt a getheaders towards it.
            peer.Send(id, NetMsgType::INV, Ser(std::vector<CInv>{{MSG_BLOCK, chain.back()->GetHash()}}));
            peer.Settle(id);
            EXPECT_EQ(peer.proc.Count(id, NetMsgType::GETHEADERS), n + 1);
        }
    }
    EXPECT_TRUE(announced);
    EXPECT_EQ(best(), 190);
    EXPECT_FALSE(log.Has("non-continuous"));
    EXPECT_EQ(log.CountOf("Initial headers sync started"), 1u);
    EXPECT_TRUE(log.Has("Initial headers sync complete"));
}

// Compares what happens when a chain ends below the required work. An outbound peer takes up a
// limited place and is dropped for it, without counting as misbehaving; an inbound peer is left
// alone and just has its header sync ended.
TEST_F(P2PTest, LowWorkChainEndingInPresyncDropsOnlyOutboundPeers)
{
    const auto& full{Chain190()};
    struct Row {
        const char* name;
        std::optional<ConnectionType> outbound; // none: the peer dials in
        // 190 headers end in a tenth batch of 10. 180 are nine full batches, and only an empty
        // tenth answer shows that nothing follows. Both lengths therefore take ten requests.
        size_t length;                          // 180: the last answer is empty
        bool dropped;
    };
    const Row rows[]{
        {"full relay, short last batch", ConnectionType::OUTBOUND_FULL_RELAY, 190, true},
        {"full relay, empty last answer", ConnectionType::OUTBOUND_FULL_RELAY, 180, true},
        {"block relay", ConnectionType::BLOCK_RELAY, 190, true},
        {"inbound, short last batch", std::nullopt, 190, false},
        {"inbound, empty last answer", std::nullopt, 180, false},
    };
    uint64_t seed{132};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<std::shared_ptr<CBlock>> chain(full.begin(), full.begin() + r.length);
        // The time comes from the full chain, so the clock is the same for both lengths.
        SetMockTime(full.back()->nTime + 60);
        // More work than the whole chain has.
        TestP2PNode node{{.minimum_chain_work = arith_uint256{1} << 20, .peerman = kSmallSync}};
        TestPeer peer{seed++, false, /*listen=*/true};
        peer.proc.SetChain(chain);
        peer.proc.serve_headers = true;
        peer.proc.headers_per_answer = 20;
        LogLines log;
        // The peer listens in each row, but only the outbound rows use that; in the others it
        // dials the node.
        const NodeId id{r.outbound ? OpenTo(node, peer, *r.outbound) : peer.Dial(node)};
        // Ten requests walk the chain; the answer to the tenth ends it.
        ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::GETHEADERS, 10));
        peer.Send(id, NetMsgType::PING, Ser(uint64_t{1}));
        // Accepts either outcome first. Waiting for the pong alone would run into the timeout in
        // the rows where the connection is closed.
        ASSERT_TRUE(peer.proc.WaitFor([&] { return !peer.proc.Live(id) || peer.proc.Count(id, NetMsgType::PONG) > 0; }));
        if (r.dropped) {
            EXPECT_TRUE(peer.proc.WaitGone(id));
            EXPECT_TRUE(log.Has("outbound peer headers chain has insufficient work"));
        } else {
            EXPECT_TRUE(peer.proc.Live(id));
            EXPECT_FALSE(log.Has("insufficient work"));
        }
        // No eleventh request: the end of the chain is recognised from the tenth answer, and the
        // sync does not start over with this peer.
        EXPECT_EQ(peer.proc.Count(id, NetMsgType::GETHEADERS), 10u);
        EXPECT_FALSE(log.Has("Misbehaving"));
        EXPECT_EQ(node.Height(), 0);
        CNodeStateStats stats;
        if (!r.dropped) {
            // Asked only where the peer is still connected, since a dropped one has no state left
            // to query.
            ASSERT_TRUE(node.peerman->GetNodeStateStats(OnlyPeer(node), stats));
            EXPECT_EQ(stats.presync_height, -1);
        }
    }
}

// Puts one fault at the end of an otherwise good batch. The index must not grow at all, which
// shows that the whole batch is examined before its first header is accepted.
TEST_F(P2PTest, HeadersFailingProofOfWorkOrContinuityArePunishedUnstored)
{
    const auto& chain{Chain190()};
    SetMockTime(chain.back()->nTime + 60);
    std::vector<CBlockHeader> batch;
    for (int i = 0; i < 5; ++i) batch.push_back(*chain[i]);
    // A copy, because the chain is shared. Its nonce is raised until the hash lies above the
    // target, the reverse of mining; the parent hash stays the same, so proof of work is the only
    // fault.
    CBlockHeader bad_pow{*chain[4]};
    const arith_uint256 target{*DeriveTarget(bad_pow.nBits, Params().GetConsensus().powLimit)};
    while (UintToArith256(bad_pow.GetHash()) <= target) ++bad_pow.nNonce;
    struct Row {
        const char* name;
        std::vector<CBlockHeader> headers;
        const char* reason;
    };
    std::vector<Row> rows{
        {"proof of work of the last header", batch, "header with invalid proof of work"},
        {"gap before the last header", batch, "non-continuous headers sequence"},
    };
    rows[0].headers.back() = bad_pow;
    // Block 6 takes the place of block 5. Its own work is valid, but its parent is not the header
    // before it.
    rows[1].headers.back() = *chain[5];
    TestP2PNode node;
    const size_t index_before{node.IndexSize()};
    uint64_t seed{140};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The node is shared by the rows but the peer is not, as each one ends disconnected.
        TestPeer peer{seed++};
        LogLines log;
        const NodeId id{peer.Dial(node)};
        ASSERT_TRUE(peer.WaitHandshake(id));
        peer.Send(id, NetMsgType::HEADERS, HeadersPayload(r.headers));
        EXPECT_TRUE(peer.proc.WaitGone(id));
        EXPECT_TRUE(log.Has(r.reason));
        // Checked before validation: not even the good headers are stored.
        EXPECT_EQ(node.IndexSize(), index_before);
    }
}

// Goes through the refusals of FetchBlock, from no such peer to a peer that has not finished its
// handshake, and ends with a request that succeeds. The last peer is used for both of the final
// cases, so success also shows that the refusal before it left nothing behind.
TEST_F(P2PTest, FetchBlockErrors)
{
    const auto& chain{Chain190()};
    SetMockTime(chain.back()->nTime + 60);
    TestP2PNode node;
    std::vector<CBlockHeader> headers;
    for (int i = 0; i < 5; ++i) headers.push_back(*chain[i]);
    BlockValidationState state;
    // Only headers are given to the node. The fifth block then has an index entry to pass to
    // FetchBlock while its data is still missing.
    ASSERT_TRUE(node.chainman->ProcessNewBlockHeaders(headers, true, state));
    const CBlockIndex* target{WITH_LOCK(cs_main, return node.chainman->m_blockman.LookupBlockIndex(chain[4]->GetHash()))};
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(node.peerman->FetchBlock(12345, *target).error(), "Peer does not exist");
    // While block files are imported or not yet indexed nothing is requested, from any peer.
    for (std::atomic_bool* loading : {&node.chainman->m_blockman.m_importing, &node.chainman->m_blockman.m_blockfiles_indexed}) {
        // The two flags have opposite resting values, so flipping whichever value is found
        // produces the loading state for both. The peer id is still unknown, yet the answer is
        // about loading: that check comes first. The old value is put back so that the next case
        // sees one cause only.
        const bool before{*loading};
        *loading = !before;
        EXPECT_EQ(node.peerman->FetchBlock(12345, *target).error(), "Loading blocks ...");
        *loading = before;
    }

    TestPeer old{23};
    // NODE_NETWORK without NODE_WITNESS: the peer has blocks but cannot serve them with witness
    // data.
    old.proc.version.services = NODE_NETWORK;
    const NodeId id_old{old.Dial(node)};
    ASSERT_TRUE(old.WaitHandshake(id_old));
    // Has to be read now, while this is the only connection. The second peer's id is found later
    // by excluding this one.
    NodeId nid_old{OnlyPeer(node)};
    EXPECT_EQ(node.peerman->FetchBlock(nid_old, *target).error(), "Pre-SegWit peer");

    // Version received but no verack yet: the request cannot go out, and it
    // leaves no in-flight mark behind.
    TestPeer good{24};
    // The handshake is done by hand so that it can be held between version and verack.
    good.proc.auto_handshake = false;
    const NodeId id_good{good.Dial(node)};
    good.Send(id_good, NetMsgType::VERSION, VersionPayload({}));
    ASSERT_TRUE(good.proc.WaitCount(id_good, NetMsgType::VERACK, 1));
    NodeId nid_good{-1};
    node.ForAll([&](CNode& n) {
        if (n.GetId() != nid_old) nid_good = n.GetId();
    });
    EXPECT_EQ(node.peerman->FetchBlock(nid_good, *target).error(), "Peer not fully connected");
    CNodeStateStats stats;
    ASSERT_TRUE(node.peerman->GetNodeStateStats(nid_good, stats));
    // A mark left by the refused call would make the block look requested, and the later fetch
    // from the same peer could not be told from a duplicate.
    EXPECT_TRUE(stats.vHeightInFlight.empty());
    node.peerman->CheckInvariants();

    // The pong comes after the node took our verack.
    good.Send(id_good, NetMsgType::VERACK);
    good.Send(id_good, NetMsgType::PING, Ser(uint64_t{1}));
    ASSERT_TRUE(good.proc.WaitCount(id_good, NetMsgType::PONG, 1));
    const auto fetched{node.peerman->FetchBlock(nid_good, *target)};
    ASSERT_TRUE(fetched.has_value()) << fetched.error();
    ASSERT_TRUE(good.proc.WaitFor([&] {
        for (const auto& r : good.proc.Of(id_good, NetMsgType::GETDATA)) {
            // Compares the whole payload, so the getdata must hold exactly one entry, with the
            // witness flag and the hash of block 5. Other getdata messages may come before it.
            if (r.payload == Ser(std::vector<CInv>{CInv{MSG_WITNESS_BLOCK, chain[4]->GetHash()}})) return true;
        }
        return false;
    }));
    node.peerman->CheckInvariants();
}

// Tables which validation results are held against the peer that sent the block. A bad header or
// parent counts in all four cases, while a consensus failure or a mutated block is excused for
// compact blocks, and a result cached as invalid counts only for a full block from an outbound
// peer.
TEST(MisbehaviourTest, BlockResultsThatMarkTheSender)
{
    using R = BlockValidationResult;
    // Marks for: outbound full block, outbound compact, inbound full, inbound compact.
    struct Row {
        R result;
        std::array<bool, 4> marks;
    };
    const Row rows[]{
        {R::BLOCK_RESULT_UNSET, {false, false, false, false}},   {R::BLOCK_CONSENSUS, {true, false, true, false}},
        {R::BLOCK_CACHED_INVALID, {true, false, false, false}},  {R::BLOCK_INVALID_HEADER, {true, true, true, true}},
        {R::BLOCK_MUTATED, {true, false, true, false}},          {R::BLOCK_MISSING_PREV, {true, true, true, true}},
        {R::BLOCK_INVALID_PREV, {true, true, true, true}},       {R::BLOCK_TIME_FUTURE, {false, false, false, false}},
        {R::BLOCK_HEADER_LOW_WORK, {false, false, false, false}},
    };
    for (const Row& r : rows) {
        for (int i = 0; i < 4; ++i) {
            // The index encodes both flags: the upper half is inbound and odd numbers are compact.
            // Index 2, for example, is an inbound full block and index 3 an inbound compact one.
            EXPECT_EQ(BlockResultMarksPeer(r.result, /*inbound=*/i >= 2, /*compact=*/i % 2 == 1), r.marks[i])
                << int(r.result) << " case " << i;
        }
    }
}

// Checks the median of the clock offsets and the point at which it raises a warning, by way of a
// callback that records each notification.
TEST(TimeOffsetsTest, MedianAndWarning)
{
    struct Row {
        std::vector<int64_t> samples;
        int64_t median;
        bool warn;
    };
    // Four samples are too few, so the median stays 0 whatever they say. With six, the upper of
    // the two middle values counts: sorted, index 3 holds 5. The limit is strict in both
    // directions: 600 s is accepted and 601 s warns.
    const std::vector<Row> rows{
        {{3600, 3600, 3600, 3600}, 0, false},
        {{0, 0, 700, 700, 700}, 700, true},
        {{-10, -5, 0, 5, 610, 620}, 5, false},
        {{600, 600, 600, 600, 600}, 600, false},
        {{-600, -600, -600, -600, -600}, -600, false},
        {{601, 601, 601, 601, 601}, 601, true},
        {{-601, -601, -601, -601, -601}, -601, true},
    };
    for (const Row& r : rows) {
        std::vector<std::optional<bilingual_str>> notes;
        TimeOffsets offsets{[&](const std::optional<bilingual_str>& w) { notes.push_back(w); }};
        for (int64_t s : r.samples) offsets.Add(std::chrono::seconds{s});
        EXPECT_EQ(offsets.Median().count(), r.median);
        EXPECT_EQ(offsets.WarnIfOutOfSync(), r.warn);
        // One notification per check, also when all is well. An empty one then clears a warning
        // raised earlier.
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].has_value(), r.warn);
    }
    const std::string text{TimeOffsets::WarningText().original};
    // The length pins the complete text, so a change of wording has to be made here as well.
    EXPECT_EQ(text.size(), 502u);
    EXPECT_NE(text.find("more than 10 minutes out of sync"), std::string::npos);
    // The 51st sample pushes out the first.
    TimeOffsets offsets;
    offsets.Add(std::chrono::seconds{-100000});
    for (int i = 0; i < 50; ++i) offsets.Add(std::chrono::seconds{700});
    EXPECT_EQ(offsets.Median().count(), 700);
    EXPECT_TRUE(offsets.WarnIfOutOfSync());
}

// The payload is two parts, each behind a length byte: 1 + 96 + 1 + 70 = 168. The offsets checked
// here follow from that, with the second length at index 97.
TEST(FinalAlertTest, Layout)
{
    const auto& p{FinalAlertPayload()};
    ASSERT_EQ(p.size(), 168u);
    EXPECT_EQ(p[0], 96);
    EXPECT_EQ(p[97], 70);
    const std::string status{"URGENT: Alert key compromised, upgrade required"};
    // The status text is 47 characters long and fills the indexes 49 to 95. The one byte left in
    // the first part is index 96.
    EXPECT_EQ(p[48], 47);
    EXPECT_EQ(std::string(p.begin() + 49, p.begin() + 49 + 47), status);
    EXPECT_EQ(p[96], 0); // reserved: empty
}

// Scripts the messages before and after verack for each row and compares three things: what the
// node offered, whether the connection survives, and the log line that names the reason. The log
// is needed because several rows look the same from the peer's side.
TEST_F(P2PTest, ReconciliationHandshake)
{
    using Msgs = std::vector<std::pair<std::string, std::vector<unsigned char>>>;
    // The payload is a 4-byte version and an 8-byte number, 12 bytes in all, the same size that is
    // checked in the node's own offer.
    const auto rcncl{[](uint32_t version) { return std::pair{std::string{NetMsgType::SENDTXRCNCL}, Ser(version, uint64_t{9})}; }};
    const std::pair<std::string, std::vector<unsigned char>> wtxid{NetMsgType::WTXIDRELAY, {}};
    struct Row {
        const char* name;
        bool reconcile;
        bool blocks_only;
        bool relay;
        Msgs before_verack;
        Msgs after_verack;
        bool offered; // the node sent its own "sendtxrcncl"
        bool stays;
        const char* log;
    };
    // The first two rows differ only in wtxidrelay: without it the registration is undone, but the
    // peer stays. With reconciliation off the message is ignored even after verack, where an
    // enabled node would disconnect.
    const std::vector<Row> rows{
        {"registered", true, false, true, {rcncl(1), wtxid}, {}, true, true, "Register peer="},
        {"no wtxidrelay: forgotten", true, false, true, {rcncl(1)}, {}, true, true, "Forget txreconciliation state of peer="},
        {"twice", true, false, true, {rcncl(1), rcncl(1)}, {}, true, false, "sendtxrcncl received from already registered peer"},
        {"version 0", true, false, true, {rcncl(0)}, {}, true, false, "txreconciliation protocol violation, "},
        {"after verack", true, false, true, {wtxid}, {rcncl(1)}, true, false, "sendtxrcncl received after verack"},
        {"peer relays nothing", true, false, false, {rcncl(1)}, {}, false, false, "which indicated no tx relay to us"},
        {"blocks only", true, true, true, {rcncl(1)}, {}, false, false, "to which we indicated no tx relay"},
        {"reconciliation off", false, false, true, {}, {rcncl(1)}, false, true, "does not have txreconciliation enabled"},
    };
    for (const Row& r : rows) {
        NodeOptions o;
        o.peerman.reconcile_txs = r.reconcile;
        o.peerman.ignore_incoming_txs = r.blocks_only;
        TestP2PNode node{o};
        LogLines log;
        // The expected lines about registering and forgetting belong to this log category, so they
        // would be missing without it.
        LogInstance().EnableCategory(VeltrixLog::TXRECONCILIATION);
        TestPeer peer{40};
        peer.proc.auto_handshake = false;
        peer.proc.version.relay = r.relay;
        const NodeId id{peer.Dial(node)};
        // Sent by hand from the same fields, so the relay flag of the row reaches the node.
        // Waiting for the verack afterwards makes the list of types complete before it is
        // compared.
        peer.Send(id, NetMsgType::VERSION, VersionPayload(peer.proc.version));
        ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::VERACK, 1)) << r.name;
        std::vector<std::string> expected{"version", "wtxidrelay", "sendaddrv2"};
        if (r.offered) expected.push_back("sendtxrcncl");
        expected.push_back("verack");
        // The whole sequence is compared: the offer has to go out before verack, as it is not
        // accepted later.
        EXPECT_EQ(peer.proc.Types(id), expected) << r.name;
        if (r.offered) {
            const auto offer{peer.proc.Of(id, NetMsgType::SENDTXRCNCL).at(0).payload};
            ASSERT_EQ(offer.size(), 12u) << r.name;
            EXPECT_EQ(ReadLE32(offer.data()), TXRECONCILIATION_VERSION) << r.name;
        }
        for (const auto& [type, payload] : r.before_verack) peer.Send(id, type, payload);
        peer.Send(id, NetMsgType::VERACK);
        for (const auto& [type, payload] : r.after_verack) peer.Send(id, type, payload);
        // In the rows that stay, the pong confirms that the scripted messages have been processed;
        // in the others the connection closes instead.
        peer.Send(id, NetMsgType::PING, Ser(uint64_t{3}));
        if (r.stays) {
            ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::PONG, 1)) << r.name;
            EXPECT_TRUE(peer.proc.Live(id)) << r.name;
        } else {
            EXPECT_TRUE(peer.proc.WaitGone(id)) << r.name;
        }
        EXPECT_TRUE(log.WaitFor(r.log)) << r.name;
        // A registered peer keeps its state until it goes.
        if (std::string{r.name} == "registered") {
            EXPECT_FALSE(log.Has("Forget txreconciliation")) << log.Text();
        }
    }
}

// Connects peers whose clocks run an hour ahead and checks when the node starts to warn. Five
// outbound samples are needed, so the test stops at four, adds an inbound peer, and then adds the
// fifth outbound one.
TEST_F(P2PTest, OutboundClockOffsetsRaiseTheNodeWarning)
{
    TestP2PNode node;
    const auto handshake{[&](TestPeer& peer, bool outbound) {
        peer.proc.version.time = GetTime() + 3600;
        NodeId id;
        if (outbound) {
            const std::string dest{ListenAddr(*peer.net.connman).ToStringAddrPort()};
            EXPECT_TRUE(node.net.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), ConnectionType::MANUAL, false));
            EXPECT_TRUE(peer.proc.WaitConnections(1));
            id = peer.proc.Connections()[0];
        } else {
            id = peer.Dial(node);
        }
        // In a lambda ASSERT returns from the lambda only. The test itself goes on, and the
        // failure is still recorded.
        ASSERT_TRUE(peer.WaitHandshake(id));
        // The pong orders the offset sample before the check.
        peer.Send(id, NetMsgType::PING, Ser(uint64_t{4}));
        ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::PONG, 1));
    }};
    std::vector<std::unique_ptr<TestPeer>> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(std::make_unique<TestPeer>(50 + i, false, /*listen=*/true));
        handshake(*peers.back(), true);
    }
    // Inbound peers never count: four samples are too few for a median.
    peers.push_back(std::make_unique<TestPeer>(60));
    handshake(*peers.back(), false);
    // If the inbound sample counted there would be five, and the median would already be 3600 s.
    // Both the missing warning and the median of 0 show that it was left out.
    EXPECT_TRUE(node.warnings.GetMessages().empty());
    EXPECT_EQ(node.peerman->GetInfo().median_outbound_time_offset, 0s);
    peers.push_back(std::make_unique<TestPeer>(61, false, /*listen=*/true));
    handshake(*peers.back(), true);
    EXPECT_EQ(node.peerman->GetInfo().median_outbound_time_offset, 3600s);
    const auto messages{node.warnings.GetMessages()};
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].original, TimeOffsets::WarningText().original);
}

TEST(TimeOffsetsTest, SetsAndClearsTheClockWarning)
{
    node::Warnings warnings;
    TimeOffsets offsets{warnings};
    for (int i = 0; i < 5; ++i) offsets.Add(700s);
    EXPECT_TRUE(offsets.WarnIfOutOfSync());
    EXPECT_TRUE(offsets.WarnIfOutOfSync()); // raised once, kept
    ASSERT_EQ(warnings.GetMessages().size(), 1u);
    EXPECT_EQ(warnings.GetMessages()[0].original, TimeOffsets::WarningText().original);
    // Five samples of 700 s and six of 0 make eleven, and the middle one, index 5 in sorted order,
    // is now 0. Five zeros would not do: of ten samples, index 5 is still 700.
    for (int i = 0; i < 6; ++i) offsets.Add(0s);
    EXPECT_FALSE(offsets.WarnIfOutOfSync());
    EXPECT_TRUE(warnings.GetMessages().empty());
}

// Looks at the scheduler's queue before and after its tasks have run. The scheduler uses the
// steady clock, which mock time does not move, so the due times are compared with readings taken
// just before and just after the tasks were added.
TEST_F(P2PTest, ScheduledTasks)
{
    for (bool private_broadcast : {false, true}) {
        NodeOptions o;
        o.peerman.private_broadcast = private_broadcast;
        TestP2PNode node{o};
        CScheduler scheduler;
        const auto before{std::chrono::steady_clock::now()};
        node.peerman->StartScheduledTasks(scheduler);
        const auto after{std::chrono::steady_clock::now()};
        std::chrono::steady_clock::time_point first, last;
        // The stale-tip check every 45 s, the first rebroadcast within
        // 10 to 15 minutes and, with private broadcast, its retry at once.
        ASSERT_EQ(scheduler.GetQueueInfo(first, last), private_broadcast ? 3u : 2u);
        if (private_broadcast) {
            // Due at once means no later than the second reading, since the task was added between
            // the two.
            EXPECT_LE(first, after);
        } else {
            EXPECT_GE(first, before + 45s);
            EXPECT_LE(first, after + 45s);
        }
        EXPECT_GE(last, before + 10min);
        EXPECT_LT(last, after + 15min);
        // Each task puts itself back: the queue keeps its size.
        scheduler.MockForward(1h);
        // Moving the queue forward by an hour makes every task due, as the latest was set for less
        // than 15 minutes. A separate thread is needed because serviceQueue runs until it is
        // stopped.
        std::thread t{[&] { scheduler.serviceQueue(); }};
        const auto deadline{std::chrono::steady_clock::now() + 60s};
        bool settled{false};
        while (!settled && std::chrono::steady_clock::now() < deadline) {
            const size_t n{scheduler.GetQueueInfo(first, last)};
            // A running task is off the queue, so the full count alone is not enough: the earliest
            // due time must also lie in the future, which means that the due tasks have run and
            // been put back.
            settled = n == (private_broadcast ? 3u : 2u) && first > std::chrono::steady_clock::now();
            std::this_thread::yield();
        }
        // Stop first, or the join would wait forever. The result is checked after the join so that
        // no failure can leave the thread behind.
        scheduler.stop();
        t.join();
        EXPECT_TRUE(settled) << private_broadcast;
    }
}

TEST_F(P2PTest, AddrFetchConnectionEndsAfter300s)
{
    // Mock time does not move while the peer connects, so this is also the time at which the
    // connection began.
    const int64_t start{GetTime()};
    TestP2PNode node;
    LogLines log;
    TestPeer peer{98, false, /*listen=*/true};
    const std::string dest{ListenAddr(*peer.net.connman).ToStringAddrPort()};
    ASSERT_TRUE(node.net.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), ConnectionType::ADDR_FETCH, false));
    ASSERT_TRUE(peer.proc.WaitConnections(1));
    const NodeId id{peer.proc.Connections()[0]};
    ASSERT_TRUE(peer.WaitHandshake(id));
    // Still answering at 300 s: kept; one second later it goes.
    SetMockTime(start + 300);
    const size_t pongs{peer.proc.Count(id, NetMsgType::PONG)};
    // Two pings, so that a full pass of the message handler at exactly 300 s lies before the
    // second pong. The count starts from the pongs already received.
    for (uint64_t n : {1, 2}) peer.Send(id, NetMsgType::PING, Ser(n));
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::PONG, pongs + 2));
    EXPECT_TRUE(peer.proc.Live(id));
    SetMockTime(start + 301);
    node.Wake();
    EXPECT_TRUE(peer.proc.WaitGone(id));
    EXPECT_TRUE(log.Has("addrfetch connection timeout"));
}

// What the peer manager offers and expects before any message: NODE_BLOOM
// only in the version sent to a peer holding the bloomfilter permission,
// limited peers desirable only while the tip is younger than 144 spacings,
// and a peer that asked for no transactions gets none queued.
TEST_F(P2PTest, FrameServicesDesirabilityAndStats)
{
    // Returns the services that a new inbound peer reads in the node's version, at byte 4 and 8
    // bytes wide, hence the minimum size of 12. A missing or short message gives 0. The peer is
    // destroyed on return and so does not disturb the rest of the test.
    const auto their_view = [](TestP2PNode& node) {
        TestPeer peer{40};
        const NodeId id{peer.Dial(node)};
        EXPECT_TRUE(peer.WaitHandshake(id));
        const auto version{peer.proc.Of(id, NetMsgType::VERSION)};
        uint64_t services{0};
        if (!version.empty() && version[0].payload.size() >= 12) services = ReadLE64(version[0].payload.data() + 4);
        return services;
    };
    {
        TestP2PNode plain;
        EXPECT_EQ(their_view(plain) & NODE_BLOOM, 0u);
        NodeOptions o;
        o.whitelist = NetPermissionFlags::BloomFilter;
        TestP2PNode bloom{o};
        // The permission is the only difference between the two nodes, so the bit must come from
        // it.
        EXPECT_EQ(their_view(bloom) & NODE_BLOOM, uint64_t{NODE_BLOOM});
        // Offered to that peer only: the node's own services stay as they were.
        EXPECT_EQ(bloom.net.connman->GetLocalServices() & NODE_BLOOM, 0u);
    }

    TestP2PNode node;
    constexpr int64_t spacing{600};
    struct Row {
        int64_t tip_age;
        // The values are sums of service bits: 1032 is NODE_NETWORK_LIMITED (1024) with
        // NODE_WITNESS (8), and 9 is NODE_NETWORK (1) with NODE_WITNESS.
        uint64_t for_limited, for_network;
    };
    // The ages lie on both sides of the limit: 143 * 600 + 599 = 86399 s still accepts a limited
    // peer, 86400 s does not. A peer with NODE_NETWORK is measured against the same flags at any
    // age.
    for (const Row& r : {Row{0, 1032, 9}, Row{143 * spacing + spacing - 1, 1032, 9}, Row{144 * spacing, 9, 9}}) {
        node.peerman->SetBestBlock(0, std::chrono::seconds{GetTime() - r.tip_age});
        EXPECT_EQ(uint64_t{node.peerman->GetDesirableServiceFlags(NODE_NETWORK_LIMITED)}, r.for_limited) << r.tip_age;
        EXPECT_EQ(uint64_t{node.peerman->GetDesirableServiceFlags(NODE_NETWORK)}, r.for_network) << r.tip_age;
        EXPECT_EQ(node.peerman->HasAllDesirableServiceFlags(ServiceFlags(NODE_NETWORK_LIMITED | NODE_WITNESS)),
                  r.for_limited == 1032);
    }

    // A peer whose version asked for no relay: no transaction state at all.
    TestPeer quiet{41};
    quiet.proc.version.relay = false;
    const NodeId id{quiet.Dial(node)};
    ASSERT_TRUE(quiet.WaitHandshake(id));
    // Waits until the node has dealt with what followed the handshake, so that empty statistics
    // mean nothing was queued and not that nothing has happened yet.
    quiet.Settle(id);
    const NodeId nid{OnlyPeer(node)};
    CNodeStateStats stats;
    ASSERT_TRUE(node.peerman->GetNodeStateStats(nid, stats));
    EXPECT_FALSE(stats.m_relay_txs);
    EXPECT_EQ(stats.m_fee_filter_received, 0);
    EXPECT_EQ(stats.m_inv_to_send, 0u);
    EXPECT_EQ(stats.their_services, ServiceFlags(NODE_NETWORK | NODE_WITNESS));
    EXPECT_EQ(stats.m_starting_height, 0);
    node.peerman->CheckInvariants();
}

// Before the handshake the send cycle sends an outbound peer exactly one
// version and an inbound peer nothing, however many passes run before the
// connection manager's own handshake time-out.
TEST_F(P2PTest, BeforeTheHandshakeOnlyAnOutboundVersionIsSent)
{
    const int64_t start{GetTime()};
    TestP2PNode node;
    TestPeer silent_out{42, false, /*listen=*/true};
    // Without automatic answers the node's version stays unanswered, and the connection remains in
    // the state under test.
    silent_out.proc.auto_handshake = false;
    const std::string dest{ListenAddr(*silent_out.net.connman).ToStringAddrPort()};
    ASSERT_TRUE(node.net.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(),
                                                        ConnectionType::OUTBOUND_FULL_RELAY, false));
    ASSERT_TRUE(silent_out.proc.WaitConnections(1));
    const NodeId out_id{silent_out.proc.Connections()[0]};
    ASSERT_TRUE(silent_out.proc.WaitCount(out_id, NetMsgType::VERSION, 1));

    TestPeer silent_in{43};
    silent_in.proc.auto_handshake = false;
    const NodeId in_id{silent_in.Dial(node)};

    // A handshaken peer whose pongs mark passes of the message handler.
    TestPeer sentinel{44};
    const NodeId s_id{sentinel.Dial(node)};
    ASSERT_TRUE(sentinel.WaitHandshake(s_id));
    // The times stay within the first minute, below the connection manager's own time-out. Each
    // step wakes the handler and then waits for the third peer, because the two silent ones send
    // nothing that could show a pass has happened.
    for (const int64_t t : {start + 1, start + 30, start + 59}) {
        SetMockTime(t);
        node.Wake();
        sentinel.Settle(s_id);
    }
    // The comparison covers the complete list: a repeated version, or a ping sent too early, would
    // make it longer.
    EXPECT_EQ(silent_out.proc.Types(out_id), std::vector<std::string>{NetMsgType::VERSION});
    EXPECT_TRUE(silent_in.proc.Types(in_id).empty());
    EXPECT_TRUE(silent_out.proc.Live(out_id));
    EXPECT_TRUE(silent_in.proc.Live(in_id));
}
