// Private broadcast: the queue's pick order, staleness and counts, and the
// exchange on a private-broadcast connection against a real peer over
// loopback (our version, inv, getdata, tx, ping, pong, disconnect) with the
// connection manager's counter of connections still to open.
#include "p2p_rig.h"

#include <lib/signing.h>

#include <net_processing.h>
#include <private_broadcast.h>

#include <gtest/gtest.h>

using namespace p2ptest;

namespace {

// A transaction of its own (prevout n), witness data tagged by w when w > 0.
CTransactionRef MakeTx(uint32_t n, unsigned char w = 1)
{
    CMutableTransaction m;
    m.vin.emplace_back(COutPoint(Txid::FromUint256(*uint256::FromUserHex("01")), n));
    if (w) m.vin[0].scriptWitness.stack = {std::vector<unsigned char>(3, w)};
    m.vout.emplace_back(1000, CScript() << OP_1);
    return std::make_shared<const CTransaction>(std::move(m));
}

const CService& Addr()
{
    static const CService addr{LookupNumeric("127.0.0.1", 8333)};
    return addr;
}

class PrivateBroadcastQueueTest : public ::testing::Test
{
protected:
    void SetUp() override { SetMockTime(1'700'000'000); }
    void TearDown() override { SetMockTime(0); }
    static void Advance(int64_t seconds) { SetMockTime(GetTime() + seconds); }
};

TEST_F(PrivateBroadcastQueueTest, AddRemoveAndLookupsByConnection)
{
    PrivateBroadcastQueue q;
    const auto a{MakeTx(0)};
    EXPECT_FALSE(q.HavePendingTransactions());
    EXPECT_FALSE(q.PickTxForSend(1, Addr()));
    EXPECT_TRUE(q.Add(a));
    EXPECT_FALSE(q.Add(a));
    // Same wtxid, another object: still the same entry.
    EXPECT_FALSE(q.Add(MakeTx(0)));
    EXPECT_TRUE(q.HavePendingTransactions());

    EXPECT_EQ(*q.PickTxForSend(7, Addr()), a);
    EXPECT_EQ(*q.GetTxForNode(7), a);
    EXPECT_FALSE(q.GetTxForNode(8));
    EXPECT_FALSE(q.DidNodeConfirmReception(7));
    EXPECT_FALSE(q.DidNodeConfirmReception(8));
    q.NodeConfirmedReception(8); // unknown: nothing
    q.NodeConfirmedReception(7);
    EXPECT_TRUE(q.DidNodeConfirmReception(7));
    EXPECT_EQ(*q.PickTxForSend(9, Addr()), a);

    const auto info{q.GetBroadcastInfo()};
    ASSERT_EQ(info.size(), 1u);
    ASSERT_EQ(info[0].peers.size(), 2u);
    EXPECT_TRUE(info[0].peers[0].received.has_value());
    EXPECT_FALSE(info[0].peers[1].received.has_value());
    EXPECT_EQ(info[0].peers[0].address, Addr());

    EXPECT_EQ(q.Remove(a), std::optional<size_t>{1});
    EXPECT_EQ(q.Remove(a), std::nullopt);
    EXPECT_FALSE(q.GetTxForNode(7));
    EXPECT_FALSE(q.HavePendingTransactions());
}

TEST_F(PrivateBroadcastQueueTest, PickOrderPrefersFewerPicksThenFewerConfirmations)
{
    {
        // A picked once and unconfirmed; B never picked: B goes next.
        PrivateBroadcastQueue q;
        const auto a{MakeTx(1)}, b{MakeTx(2)};
        q.Add(a);
        EXPECT_EQ(*q.PickTxForSend(1, Addr()), a);
        q.Add(b);
        EXPECT_EQ(*q.PickTxForSend(2, Addr()), b);
    }
    {
        // Both picked once, A confirmed: B goes next, whichever was picked last.
        PrivateBroadcastQueue q;
        const auto a{MakeTx(1)}, b{MakeTx(2)};
        q.Add(a);
        q.Add(b);
        const auto first{*q.PickTxForSend(1, Addr())};
        Advance(1);
        const auto second{*q.PickTxForSend(2, Addr())};
        ASSERT_NE(first, second);
        q.NodeConfirmedReception(first == a ? 1 : 2);
        EXPECT_EQ(*q.PickTxForSend(3, Addr()), b);
        // Now B has two picks, A one: A.
        EXPECT_EQ(*q.PickTxForSend(4, Addr()), a);
    }
    {
        // Equal counts: the one picked earlier.
        PrivateBroadcastQueue q;
        const auto a{MakeTx(1)}, b{MakeTx(2)};
        q.Add(a);
        q.Add(b);
        const auto first{*q.PickTxForSend(1, Addr())};
        Advance(1);
        const auto second{*q.PickTxForSend(2, Addr())};
        Advance(1);
        EXPECT_EQ(*q.PickTxForSend(3, Addr()), first);
        EXPECT_NE(first, second);
    }
}

TEST_F(PrivateBroadcastQueueTest, StaleWithoutAConfirmationInTheLastMinute)
{
    PrivateBroadcastQueue q;
    const auto a{MakeTx(1)}, b{MakeTx(2)};
    q.Add(a);
    q.Add(b);
    q.PickTxForSend(1, Addr());
    q.PickTxForSend(2, Addr());
    // Never confirmed is stale at once, even just picked.
    EXPECT_EQ(q.GetStale().size(), 2u);
    q.NodeConfirmedReception(1);
    q.NodeConfirmedReception(2);
    Advance(30);
    EXPECT_TRUE(q.GetStale().empty());
    Advance(30); // exactly 60 s: not yet
    EXPECT_TRUE(q.GetStale().empty());
    Advance(1);
    EXPECT_EQ(q.GetStale().size(), 2u);
}

// --- the peer manager's side, over real sockets ----------------------------------

class PrivateBroadcastTest : public RegtestP2PTest
{
protected:
    // Opens a private-broadcast connection from the node to a listening
    // test peer; returns the peer-side id.
    static NodeId Open(TestP2PNode& node, TestPeer& peer)
    {
        const size_t before{peer.proc.Connections().size()};
        const std::string dest{ListenAddr(*peer.net.connman).ToStringAddrPort()};
        EXPECT_TRUE(node.net.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(),
                                                            ConnectionType::PRIVATE_BROADCAST, false));
        EXPECT_TRUE(peer.proc.WaitConnections(before + 1));
        return peer.proc.Connections().at(before);
    }
    static std::vector<CInv> Invs(const Received& r)
    {
        DataStream s{r.payload};
        std::vector<CInv> invs;
        s >> invs;
        return invs;
    }
    static size_t ToOpen(TestP2PNode& node) { return node.net.connman->PrivateBroadcastToOpen(); }
};

TEST_F(PrivateBroadcastTest, OneTransactionIsAnnouncedServedPingedAndConfirmed)
{
    TestP2PNode node;
    LogLines log;
    LogInstance().EnableCategory(VeltrixLog::PRIVATEBROADCAST);
    const auto tx{MakeTx(5)};
    node.peerman->InitiateTxBroadcastPrivate(tx);
    EXPECT_EQ(ToOpen(node), 3u);
    node.peerman->InitiateTxBroadcastPrivate(tx);
    EXPECT_EQ(ToOpen(node), 3u);
    EXPECT_TRUE(log.Has("Requesting 3 new connections due to txid=" + tx->GetHash().ToString()));
    EXPECT_TRUE(log.Has("Ignoring unnecessary request to schedule an already scheduled transaction: txid="));

    TestPeer peer{71, false, /*listen=*/true};
    const NodeId id{Open(node, peer)};
    ASSERT_TRUE(peer.WaitHandshake(id));
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::INV, 1));

    // Our version on such a connection gives nothing away.
    const auto versions{peer.proc.Of(id, NetMsgType::VERSION)};
    ASSERT_EQ(versions.size(), 1u);
    {
        DataStream s{versions[0].payload};
        int32_t version;
        uint64_t services, their_services, nonce;
        int64_t time;
        constexpr CNetAddr::SerParams v1{CNetAddr::Encoding::V1};
        CService you, me;
        std::string ua;
        int32_t height;
        bool relay;
        s >> version >> services >> time >> their_services >> v1(you) >> services >> v1(me) >> nonce >> ua >> height >> relay;
        EXPECT_EQ(services, 0u);
        EXPECT_EQ(time, 0);
        EXPECT_EQ(their_services, 0u);
        EXPECT_FALSE(you.IsValid());
        EXPECT_EQ(ua, "/pynode:0.0.1/");
        EXPECT_EQ(height, 0);
        EXPECT_FALSE(relay);
        EXPECT_TRUE(s.empty());
    }
    // Nothing but version and verack before the inv; the inv is by txid.
    const auto invs{Invs(peer.proc.Of(id, NetMsgType::INV)[0])};
    ASSERT_EQ(invs.size(), 1u);
    EXPECT_EQ(invs[0].type, MSG_TX);
    EXPECT_EQ(invs[0].hash, tx->GetHash().ToUint256());
    EXPECT_EQ(peer.proc.OfTypes(id, {NetMsgType::WTXIDRELAY, NetMsgType::SENDADDRV2, NetMsgType::SENDCMPCT,
                                     NetMsgType::GETADDR, NetMsgType::SENDHEADERS, NetMsgType::FEEFILTER})
                  .size(),
              0u);
    EXPECT_TRUE(log.Has("P2P handshake completed, sending INV for txid=" + tx->GetHash().ToString() +
                        ", wtxid=" + tx->GetWitnessHash().ToString() + ", peer="));

    // Our getdata gets the transaction with its witness, then a ping; the
    // scripted peer answers it and the node hangs up.
    peer.Send(id, NetMsgType::GETDATA, Ser(std::vector<CInv>{{MSG_TX, tx->GetHash().ToUint256()}}));
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::TX, 1));
    {
        DataStream s{peer.proc.Of(id, NetMsgType::TX)[0].payload};
        CMutableTransaction got;
        s >> TX_SER_WITH_WITNESS(got);
        EXPECT_EQ(CTransaction{got}.GetWitnessHash(), tx->GetWitnessHash());
    }
    EXPECT_TRUE(peer.proc.WaitCount(id, NetMsgType::PING, 1));
    EXPECT_TRUE(peer.proc.WaitGone(id));
    EXPECT_TRUE(log.WaitFor("Got a PONG (the transaction will probably reach the network), marking for disconnect, peer="));
    const auto info{node.peerman->GetPrivateBroadcastInfo()};
    ASSERT_EQ(info.size(), 1u);
    ASSERT_EQ(info[0].peers.size(), 1u);
    EXPECT_TRUE(info[0].peers[0].received.has_value());
    // A confirmed end asks for no replacement. (The node's own thread opens
    // nothing in this rig: the counter moves only by the peer manager.)
    EXPECT_EQ(ToOpen(node), 3u);
}

TEST_F(PrivateBroadcastTest, ProtocolDeviationsDisconnectAndUnconfirmedEndsAskForAReplacement)
{
    const auto tx{MakeTx(6)};
    struct Row {
        const char* name;
        std::function<void(TestPeer&, NodeId)> act;
        const char* log_line;
        size_t replacement; // connections asked for when the connection ends
    };
    const std::vector<Row> rows{
        {"witness getdata", [&](TestPeer& p, NodeId id) {
             p.Send(id, NetMsgType::GETDATA, Ser(std::vector<CInv>{{MSG_WITNESS_TX, tx->GetHash().ToUint256()}}));
         }, "Disconnecting: got an unexpected GETDATA message, peer=", 1},
        {"two items", [&](TestPeer& p, NodeId id) {
             p.Send(id, NetMsgType::GETDATA, Ser(std::vector<CInv>{{MSG_TX, tx->GetHash().ToUint256()},
                                                                   {MSG_TX, tx->GetHash().ToUint256()}}));
         }, "Disconnecting: got an unexpected GETDATA message, peer=", 1},
        {"by wtxid", [&](TestPeer& p, NodeId id) {
             p.Send(id, NetMsgType::GETDATA, Ser(std::vector<CInv>{{MSG_WTX, tx->GetWitnessHash().ToUint256()}}));
         }, "Disconnecting: got an unexpected GETDATA message, peer=", 1},
        {"lifetime", [&](TestPeer&, NodeId) { SetMockTime(GetTime() + 181); },
         "Disconnecting: did not complete the transaction send within 180 seconds, peer=", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestP2PNode node;
        LogLines log;
        LogInstance().EnableCategory(VeltrixLog::PRIVATEBROADCAST);
        node.peerman->InitiateTxBroadcastPrivate(tx);
        TestPeer peer{72, false, /*listen=*/true};
        const NodeId id{Open(node, peer)};
        ASSERT_TRUE(peer.WaitHandshake(id));
        ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::INV, 1));
        row.act(peer, id);
        node.Wake();
        EXPECT_TRUE(peer.proc.WaitGone(id));
        EXPECT_TRUE(log.WaitFor(row.log_line));
        EXPECT_EQ(peer.proc.Count(id, NetMsgType::TX), 0u);
        EXPECT_TRUE(peer.proc.WaitFor([&] { return ToOpen(node) == 3 + row.replacement; }));
    }
}

TEST_F(PrivateBroadcastTest, RelayFlagOffOrNothingQueuedEndsTheConnectionInVain)
{
    {
        TestP2PNode node;
        LogLines log;
        LogInstance().EnableCategory(VeltrixLog::PRIVATEBROADCAST);
        node.peerman->InitiateTxBroadcastPrivate(MakeTx(7));
        TestPeer peer{73, false, /*listen=*/true};
        peer.proc.version.relay = false;
        const NodeId id{Open(node, peer)};
        EXPECT_TRUE(peer.proc.WaitGone(id));
        EXPECT_TRUE(log.WaitFor("Disconnecting: does not support transaction relay (connected in vain), peer="));
        EXPECT_EQ(peer.proc.Count(id, NetMsgType::INV), 0u);
        // Nothing was picked for it.
        EXPECT_TRUE(node.peerman->GetPrivateBroadcastInfo().at(0).peers.empty());
    }
    {
        // The queue is empty: no inv, and an unconfirmed end with nothing
        // left asks for no replacement.
        TestP2PNode node;
        LogLines log;
        LogInstance().EnableCategory(VeltrixLog::PRIVATEBROADCAST);
        TestPeer peer{74, false, /*listen=*/true};
        const NodeId id{Open(node, peer)};
        EXPECT_TRUE(peer.proc.WaitGone(id));
        EXPECT_TRUE(log.WaitFor("Disconnecting: no more transactions for private broadcast (connected in vain), peer="));
        EXPECT_EQ(peer.proc.Count(id, NetMsgType::INV), 0u);
        EXPECT_EQ(ToOpen(node), 0u);
    }
}

TEST_F(PrivateBroadcastTest, AbortBySharedTxidRemovesEveryWitnessVariant)
{
    TestP2PNode node;
    const auto a{MakeTx(8, 1)}, b{MakeTx(8, 2)}, other{MakeTx(9)};
    ASSERT_EQ(a->GetHash(), b->GetHash());
    ASSERT_NE(a->GetWitnessHash(), b->GetWitnessHash());
    for (const auto& tx : {a, b, other}) node.peerman->InitiateTxBroadcastPrivate(tx);
    EXPECT_EQ(ToOpen(node), 9u);
    const auto removed{node.peerman->AbortPrivateBroadcast(a->GetHash().ToUint256())};
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(ToOpen(node), 3u);
    EXPECT_EQ(node.peerman->GetPrivateBroadcastInfo().size(), 1u);
    // By wtxid: only that one; an unknown id removes nothing.
    EXPECT_TRUE(node.peerman->AbortPrivateBroadcast(*uint256::FromUserHex("01")).empty());
    EXPECT_EQ(node.peerman->AbortPrivateBroadcast(other->GetWitnessHash().ToUint256()).size(), 1u);
    EXPECT_EQ(ToOpen(node), 0u);
    EXPECT_TRUE(node.peerman->GetPrivateBroadcastInfo().empty());
}

TEST_F(PrivateBroadcastTest, StaleTransactionsThatFailTheMempoolTestAreDropped)
{
    NodeOptions o;
    o.peerman.private_broadcast = true;
    TestP2PNode node{o};
    LogLines log;
    LogInstance().EnableCategory(VeltrixLog::PRIVATEBROADCAST);
    // Its input exists nowhere: the test acceptance fails.
    const auto tx{MakeTx(10)};
    node.peerman->InitiateTxBroadcastPrivate(tx);
    node.peerman->StartScheduledTasks(node.scheduler);
    EXPECT_TRUE(log.WaitFor("Giving up broadcast attempts for txid=" + tx->GetHash().ToString() + " wtxid=" +
                            tx->GetWitnessHash().ToString() + ": "));
    EXPECT_TRUE(node.peerman->GetPrivateBroadcastInfo().empty());
    // The counter still holds the three asked for when it was queued.
    EXPECT_EQ(ToOpen(node), 3u);
}

} // namespace
