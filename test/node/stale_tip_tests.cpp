// Outbound peers that stay behind our tip, the stale-tip check and the
// eviction of surplus outbound peers, against a real node under mock time.
// Our node opens its outbound connections to listening test peers; a jump
// of mock time is at most 600 s between exchanges, so that no connection
// trips its inactivity timeout.
#include "p2p_rig.h"

#include <chainparams.h>
#include <net_processing.h>
#include <tinyformat.h>

#include <gtest/gtest.h>

#include <memory>

using namespace p2ptest;

namespace {

class StaleTipTest : public RegtestP2PTest
{
protected:
    static const std::vector<std::shared_ptr<CBlock>>& Chain25()
    {
        static const auto chain{MineChain(25)};
        return chain;
    }
    static void Feed(TestP2PNode& node, size_t from, size_t to)
    {
        const auto& chain{Chain25()};
        for (size_t i = from; i < to; ++i) ASSERT_TRUE(node.chainman->ProcessNewBlock(chain[i], true, true, nullptr));
    }
};

std::vector<CBlockHeader> Headers(size_t from, size_t to, const std::vector<std::shared_ptr<CBlock>>& chain)
{
    std::vector<CBlockHeader> out;
    for (size_t i = from; i < to; ++i) out.push_back(*chain[i]);
    return out;
}

// Our node's id of its connection to a listening peer.
NodeId NodeSideId(TestP2PNode& node, TestPeer& peer)
{
    const CService addr{ListenAddr(*peer.net.connman)};
    NodeId id{-1};
    node.ForAll([&](CNode& n) {
        if (static_cast<const CService&>(n.m_address) == addr) id = n.GetId();
    });
    return id;
}

CBlockLocator LocatorOf(const Received& getheaders)
{
    DataStream s{getheaders.payload};
    CBlockLocator locator;
    s >> locator;
    return locator;
}

std::unique_ptr<TestPeer> Listener(uint64_t seed)
{
    return std::make_unique<TestPeer>(seed, false, /*listen=*/true);
}

} // namespace

TEST_F(StaleTipTest, BehindPeerGetsGetheadersAfter1200sAndGoes120sLater)
{
    const auto& chain{Chain25()};
    SetMockTime(chain.back()->nTime + 60);
    const int64_t start{GetTime()};
    TestP2PNode node;
    Feed(node, 0, 20);
    LogLines log;
    auto peer{Listener(500)};
    const NodeId id{OpenOutbound(node, *peer, ConnectionType::OUTBOUND_FULL_RELAY)};
    ASSERT_TRUE(peer->proc.WaitCount(id, NetMsgType::GETHEADERS, 1));
    const NodeId nid{NodeSideId(node, *peer)};
    // It never answers: found behind with no best block at start.
    for (int64_t t : {600, 1200}) {
        SetMockTime(start + t);
        peer->Settle(id);
    }
    EXPECT_EQ(peer->proc.Count(id, NetMsgType::GETHEADERS), 1u);
    SetMockTime(start + 1201);
    node.Wake();
    ASSERT_TRUE(peer->proc.WaitCount(id, NetMsgType::GETHEADERS, 2));
    // Asked from the benchmark's parent, so that the benchmark itself comes.
    EXPECT_EQ(LocatorOf(peer->proc.Of(id, NetMsgType::GETHEADERS)[1]).vHave.at(0), chain[18]->GetHash());
    EXPECT_TRUE(log.Has(tinyformat::format("sending getheaders to outbound peer=%d to verify chain work (current best known "
                                    "block:<none>, benchmark blockhash: %s)",
                                    nid, chain[19]->GetHash().ToString())));
    SetMockTime(start + 1321);
    peer->Settle(id);
    EXPECT_TRUE(peer->proc.Live(id));
    EXPECT_FALSE(log.Has("Outbound peer has old chain"));
    SetMockTime(start + 1322);
    node.Wake();
    EXPECT_TRUE(peer->proc.WaitGone(id));
    EXPECT_TRUE(log.WaitFor(tinyformat::format("Outbound peer has old chain, best known block = <none>, disconnecting peer=%d", nid)));
    node.peerman->CheckInvariants();
}

TEST_F(StaleTipTest, ReachingTheBenchmarkRestartsTheTimerAgainstTheNewTip)
{
    const auto& chain{Chain25()};
    SetMockTime(chain.back()->nTime + 60);
    const int64_t start{GetTime()};
    TestP2PNode node;
    Feed(node, 0, 20);
    LogLines log;
    auto peer{Listener(501)};
    const NodeId id{OpenOutbound(node, *peer, ConnectionType::OUTBOUND_FULL_RELAY)};
    ASSERT_TRUE(peer->proc.WaitCount(id, NetMsgType::GETHEADERS, 1));
    // Behind at height 10 against the benchmark 20; then our tip moves to 25.
    peer->Send(id, NetMsgType::HEADERS, HeadersPayload(Headers(0, 10, chain)));
    peer->Settle(id);
    Feed(node, 20, 25);
    peer->Settle(id);
    // At 600 s it reaches the benchmark, not our tip: 1200 s from then.
    SetMockTime(start + 600);
    peer->Send(id, NetMsgType::HEADERS, HeadersPayload(Headers(10, 20, chain)));
    peer->Settle(id);
    for (int64_t t : {1200, 1201, 1800}) {
        SetMockTime(start + t);
        node.Wake();
        peer->Settle(id);
        EXPECT_EQ(peer->proc.Count(id, NetMsgType::GETHEADERS), 1u) << t;
    }
    SetMockTime(start + 1801);
    node.Wake();
    ASSERT_TRUE(peer->proc.WaitCount(id, NetMsgType::GETHEADERS, 2));
    EXPECT_EQ(LocatorOf(peer->proc.Of(id, NetMsgType::GETHEADERS)[1]).vHave.at(0), chain[23]->GetHash());
    EXPECT_TRUE(log.Has(tinyformat::format("current best known block:%s, benchmark blockhash: %s)", chain[19]->GetHash().ToString(),
                                    chain[24]->GetHash().ToString())));
    node.peerman->CheckInvariants();
}

// A block-relay-only peer (never protected) that catches up with our tip
// stops its timer: no getheaders at 1201 s, still connected at 1322 s.
TEST_F(StaleTipTest, CaughtUpPeerStopsItsTimer)
{
    const auto& chain{Chain25()};
    SetMockTime(chain.back()->nTime + 60);
    const int64_t start{GetTime()};
    TestP2PNode node;
    Feed(node, 0, 20);
    LogLines log;
    auto peer{Listener(505)};
    const NodeId id{OpenOutbound(node, *peer, ConnectionType::BLOCK_RELAY)};
    ASSERT_TRUE(peer->proc.WaitCount(id, NetMsgType::GETHEADERS, 1));
    SetMockTime(start + 600);
    peer->Send(id, NetMsgType::HEADERS, HeadersPayload(Headers(0, 20, chain)));
    peer->Settle(id);
    for (int64_t t : {1200, 1201, 1321, 1322}) {
        SetMockTime(start + t);
        node.Wake();
        peer->Settle(id);
    }
    EXPECT_EQ(peer->proc.Count(id, NetMsgType::GETHEADERS), 1u);
    EXPECT_TRUE(peer->proc.Live(id));
    EXPECT_FALSE(log.Has("sending getheaders to outbound peer="));
}

// Every peer is behind our tip for 1322 s. Only the outbound full-relay and
// block-relay-only ones are timed out; inbound, manual and protected peers
// stay.
TEST_F(StaleTipTest, ExcludedConnectionsNeverGetTheTimeout)
{
    const auto& chain{Chain25()};
    SetMockTime(chain.back()->nTime + 60);
    const int64_t start{GetTime()};
    TestP2PNode node;
    Feed(node, 0, 20);
    LogLines log;
    struct Case {
        const char* name;
        std::unique_ptr<TestPeer> peer;
        NodeId id;
        bool timed_out;
    };
    std::vector<Case> cases;
    const auto add{[&](const char* name, ConnectionType type, bool timed_out) {
        auto peer{Listener(510 + cases.size())};
        const NodeId id{type == ConnectionType::INBOUND ? peer->Dial(node) : OpenOutbound(node, *peer, type)};
        EXPECT_TRUE(peer->WaitHandshake(id));
        EXPECT_TRUE(peer->proc.WaitCount(id, NetMsgType::GETHEADERS, 1)) << name;
        cases.push_back({name, std::move(peer), id, timed_out});
    }};
    add("outbound-full-relay", ConnectionType::OUTBOUND_FULL_RELAY, true);
    add("block-relay-only", ConnectionType::BLOCK_RELAY, true);
    add("inbound", ConnectionType::INBOUND, false);
    add("manual", ConnectionType::MANUAL, false);
    add("protected", ConnectionType::OUTBOUND_FULL_RELAY, false);
    // It reaches our tip of 20 and is protected; then we move to 25.
    TestPeer& prot{*cases.back().peer};
    prot.Send(cases.back().id, NetMsgType::HEADERS, HeadersPayload(Headers(0, 20, chain)));
    ASSERT_TRUE(log.WaitFor("Protecting outbound peer="));
    Feed(node, 20, 25);
    for (int64_t t : {600, 1200, 1201, 1321, 1322}) {
        SetMockTime(start + t);
        node.Wake();
        // Each step's send cycles have run before the next; the timed-out
        // peers go at the last one.
        for (Case& c : cases) {
            if (t != 1322 || !c.timed_out) c.peer->Settle(c.id);
        }
    }
    for (Case& c : cases) {
        if (c.timed_out) {
            EXPECT_TRUE(c.peer->proc.WaitGone(c.id)) << c.name;
            EXPECT_EQ(c.peer->proc.Count(c.id, NetMsgType::GETHEADERS), 2u) << c.name;
        } else {
            EXPECT_TRUE(c.peer->proc.Live(c.id)) << c.name;
            EXPECT_EQ(c.peer->proc.Count(c.id, NetMsgType::GETHEADERS), 1u) << c.name;
        }
    }
    EXPECT_EQ(log.CountOf("Outbound peer has old chain"), 2u);
    node.peerman->CheckInvariants();
}

TEST_F(StaleTipTest, StaleTipNeedsThreeSpacingsAndNothingInFlight)
{
    const auto& chain{Chain25()};
    const int64_t start{GetTime()};
    NodeOptions o;
    o.addrman_outgoing = true; // with an empty address book nothing is dialled
    TestP2PNode node{o};
    LogLines log;
    CConnman& connman{*node.net.connman};
    // No block connected since start: the first check only starts the clock.
    node.peerman->CheckForStaleTipAndEvictPeers();
    // 1800 s is not more than three spacings.
    SetMockTime(start + 1800);
    node.peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_FALSE(log.Has("Potential stale tip detected"));
    EXPECT_FALSE(connman.GetTryNewOutboundPeer());
    // Checks come 600 s apart: none at 2399.
    SetMockTime(start + 2399);
    node.peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_FALSE(log.Has("Potential stale tip detected"));
    SetMockTime(start + 2401);
    node.peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_TRUE(log.Has("Potential stale tip detected, will try using extra outbound peer (last tip update: 2401 seconds ago)"));
    EXPECT_TRUE(connman.GetTryNewOutboundPeer());

    // A block in flight: not stale, and the flag goes down again.
    SetMockTime(start + 3002);
    TestPeer peer{520};
    const NodeId id{peer.Dial(node)};
    ASSERT_TRUE(peer.WaitHandshake(id));
    peer.Send(id, NetMsgType::HEADERS, HeadersPayload(Headers(0, 1, chain)));
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::GETDATA, 1));
    node.peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_EQ(log.CountOf("Potential stale tip detected"), 1u);
    EXPECT_FALSE(connman.GetTryNewOutboundPeer());
}

TEST_F(StaleTipTest, ExtraBlockRelayPeersAreEnabledOnceNearTheTip)
{
    const int64_t genesis{Params().GetGenesisBlock().nTime};
    TestP2PNode node;
    LogLines log;
    // The tip is 20 spacings old: not yet.
    SetMockTime(genesis + 20 * 600);
    node.peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_FALSE(node.net.connman->GetStartExtraBlockRelayPeers());
    SetMockTime(genesis + 20 * 600 - 1);
    for (int i = 0; i < 3; ++i) node.peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_TRUE(node.net.connman->GetStartExtraBlockRelayPeers());
    EXPECT_EQ(log.CountOf("enabling extra block-relay-only peers"), 1u);
}

// With room for two full-relay outbound peers and three connected, the one
// that announced a block least recently goes (ties: the newest connection),
// never a protected one, and only once it is older than 30 s.
TEST_F(StaleTipTest, ExtraFullRelayPeerWithTheOldestAnnouncementGoes)
{
    const auto& chain{Chain25()};
    SetMockTime(chain.back()->nTime + 60);
    const int64_t start{GetTime()};
    NodeOptions o;
    o.max_connections = 2;
    TestP2PNode node{o};
    Feed(node, 0, 20);
    LogLines log;
    std::vector<std::unique_ptr<TestPeer>> peers;
    std::vector<NodeId> ids, nids;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(Listener(530 + i));
        ids.push_back(OpenOutbound(node, *peers.back(), ConnectionType::OUTBOUND_FULL_RELAY));
        nids.push_back(NodeSideId(node, *peers.back()));
    }
    for (auto [i, t] : std::vector<std::pair<int, int64_t>>{{0, 100}, {1, 50}, {2, 50}}) {
        node.peerman->UpdateLastBlockAnnounceTime(nids[i], t);
    }
    // Too young: chosen but kept, and nobody else goes.
    SetMockTime(start + 30);
    node.peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_TRUE(log.Has(tinyformat::format("keeping outbound peer=%d chosen for eviction", nids[2])));
    for (int i = 0; i < 3; ++i) peers[i]->Settle(ids[i]);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(peers[i]->proc.Live(ids[i])) << i;

    // The newest becomes protected: the other of the two oldest goes.
    peers[2]->Send(ids[2], NetMsgType::HEADERS, HeadersPayload(Headers(0, 20, chain)));
    ASSERT_TRUE(log.WaitFor(tinyformat::format("Protecting outbound peer=%d", nids[2])));
    SetMockTime(start + 31);
    node.net.connman->SetTryNewOutboundPeer(true);
    node.peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_TRUE(peers[1]->proc.WaitGone(ids[1]));
    EXPECT_TRUE(log.Has(tinyformat::format("disconnecting extra outbound peer=%d (last block announcement received at time 50)", nids[1])));
    EXPECT_FALSE(node.net.connman->GetTryNewOutboundPeer());
    for (int i : {0, 2}) {
        peers[i]->Settle(ids[i]);
        EXPECT_TRUE(peers[i]->proc.Live(ids[i])) << i;
    }
    node.peerman->CheckInvariants();
}

TEST_F(StaleTipTest, OnlyFullRelayPeerOnItsNetworkIsNeverChosen)
{
    const int64_t start{GetTime()};
    NodeOptions o;
    o.max_connections = 0; // every full-relay outbound peer is one too many
    TestP2PNode node{o};
    LogLines log;
    auto full{Listener(540)}, manual{Listener(541)};
    const NodeId id{OpenOutbound(node, *full, ConnectionType::OUTBOUND_FULL_RELAY)};
    SetMockTime(start + 60);
    full->Settle(id);
    node.peerman->CheckForStaleTipAndEvictPeers();
    full->Settle(id);
    EXPECT_TRUE(full->proc.Live(id));
    EXPECT_FALSE(log.Has("extra outbound peer="));
    // A manual connection on the same network: it is no longer the only one.
    const NodeId mid{OpenOutbound(node, *manual, ConnectionType::MANUAL)};
    node.peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_TRUE(full->proc.WaitGone(id));
    manual->Settle(mid);
    EXPECT_TRUE(manual->proc.Live(mid));
}

// Block-relay-only surplus: the newest goes once 30 s old, unless it gave
// us a block more recently than the second newest, which then goes.
TEST_F(StaleTipTest, ExtraBlockRelayOnlyPeerByAgeAndLastBlock)
{
    const int64_t start{GetTime()};
    NodeOptions o;
    o.max_connections = 2; // no block-relay-only slot
    TestP2PNode node{o};
    LogLines log;
    std::vector<std::unique_ptr<TestPeer>> peers;
    std::vector<NodeId> ids, nids;
    const auto open{[&] {
        peers.push_back(Listener(550 + peers.size()));
        ids.push_back(OpenOutbound(node, *peers.back(), ConnectionType::BLOCK_RELAY));
        nids.push_back(NodeSideId(node, *peers.back()));
    }};
    open();
    open();
    SetMockTime(start + 29);
    node.peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_TRUE(log.Has(tinyformat::format("keeping block-relay-only peer=%d chosen for eviction", nids[1])));
    for (int i = 0; i < 2; ++i) peers[i]->Settle(ids[i]);
    EXPECT_TRUE(peers[1]->proc.Live(ids[1]));
    SetMockTime(start + 30);
    node.peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_TRUE(peers[1]->proc.WaitGone(ids[1]));
    EXPECT_TRUE(log.Has(tinyformat::format("disconnecting extra block-relay-only peer=%d (last block received at time 0)", nids[1])));

    // A newer one that delivered a block: the older one goes instead.
    open();
    node.ForAll([&](CNode& n) {
        if (n.GetId() == nids[2]) n.m_last_block_time = std::chrono::seconds{start + 30};
    });
    node.peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_TRUE(peers[0]->proc.WaitGone(ids[0]));
    peers[2]->Settle(ids[2]);
    EXPECT_TRUE(peers[2]->proc.Live(ids[2]));
    node.peerman->CheckInvariants();
}
