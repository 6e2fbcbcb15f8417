// Address relay against a real node under mock time: the token bucket, what
// is stored, what is forwarded and to whom, the getaddr answer and its cache,
// self-advertisement, and the connection types that never take part. The
// addresses are data only: nothing is ever dialled.
#include "p2p_rig.h"

#include <addrman.h>
#include <chainparams.h>
#include <net_processing.h>
#include <netbase.h>
#include <tinyformat.h>

#include <gtest/gtest.h>

#include <memory>

#include <netinet/in.h>

using namespace p2ptest;
using namespace std::chrono_literals;

namespace {

constexpr ServiceFlags kFull{ServiceFlags(NODE_NETWORK | NODE_WITNESS)};

NodeSeconds At(int64_t t) { return NodeSeconds{std::chrono::seconds{t}}; }

// Distinct public IPv4 addresses, spread over many /16 groups.
CAddress V4(uint32_t n, int64_t time)
{
    in_addr a{};
    a.s_addr = htonl(((20 + n % 60) << 24) | (((n / 60) % 256) << 16) | ((n / 15360) << 8) | 1);
    return CAddress{CService{a, 8333}, kFull, At(time)};
}

CAddress V6(uint8_t n, int64_t time)
{
    in6_addr a{};
    a.s6_addr[0] = 0x2a;
    a.s6_addr[2] = n;
    a.s6_addr[15] = 1;
    return CAddress{CService{a, 8333}, kFull, At(time)};
}

// A v3 onion address, read from its BIP155 form (network 4, 32 bytes).
CAddress Onion(uint8_t fill, int64_t time)
{
    DataStream s;
    s << uint32_t(time);
    WriteCompactSize(s, uint64_t{kFull});
    s << uint8_t{4};
    WriteCompactSize(s, 32);
    for (int i = 0; i < 32; ++i) s << fill;
    s << uint8_t{0x20} << uint8_t{0x8d};
    CAddress addr;
    s >> CAddress::V2_NETWORK(addr);
    return addr;
}

std::vector<unsigned char> AddrPayload(const std::vector<CAddress>& addrs, bool v2 = false)
{
    return v2 ? Ser(CAddress::V2_NETWORK(addrs)) : Ser(CAddress::V1_NETWORK(addrs));
}

std::vector<CAddress> Decode(const Received& r)
{
    DataStream s{r.payload};
    std::vector<CAddress> out;
    if (r.type == NetMsgType::ADDRV2) {
        s >> CAddress::V2_NETWORK(out);
    } else {
        s >> CAddress::V1_NETWORK(out);
    }
    return out;
}

// Every address the peer was sent, over all its addr and addrv2 messages.
std::vector<CAddress> AllReceived(TestPeer& peer, NodeId id)
{
    std::vector<CAddress> out;
    for (const Received& r : peer.proc.OfTypes(id, {NetMsgType::ADDR, NetMsgType::ADDRV2})) {
        for (const CAddress& a : Decode(r)) out.push_back(a);
    }
    return out;
}

bool Got(TestPeer& peer, NodeId id, const CService& addr)
{
    for (const CAddress& a : AllReceived(peer, id)) {
        if (static_cast<const CService&>(a) == addr) return true;
    }
    return false;
}

// The node's newest connection.
NodeId Newest(TestP2PNode& node)
{
    NodeId id{-1};
    node.ForAll([&](CNode& n) { id = std::max(id, n.GetId()); });
    return id;
}

CNodeStateStats Stats(TestP2PNode& node, NodeId nid)
{
    CNodeStateStats stats;
    EXPECT_TRUE(node.peerman->GetNodeStateStats(nid, stats));
    return stats;
}

// A test peer that dialled the node, with its id and the node's.
struct Inbound {
    std::unique_ptr<TestPeer> peer;
    NodeId id{-1};
    NodeId nid{-1};
};

Inbound Connect(TestP2PNode& node, uint64_t seed, bool addrv2 = false)
{
    Inbound in{std::make_unique<TestPeer>(seed)};
    if (addrv2) {
        in.peer->proc.auto_handshake = false;
        in.id = in.peer->Dial(node);
        in.peer->Send(in.id, NetMsgType::VERSION, VersionPayload(in.peer->proc.version));
        in.peer->Send(in.id, NetMsgType::SENDADDRV2);
        in.peer->Send(in.id, NetMsgType::VERACK);
    } else {
        in.id = in.peer->Dial(node);
    }
    EXPECT_TRUE(in.peer->WaitHandshake(in.id));
    in.nid = Newest(node);
    return in;
}

// The reachable set for one test; every network again afterwards.
class ReachableNetworks
{
public:
    explicit ReachableNetworks(std::initializer_list<Network> nets)
    {
        g_reachable_nets.RemoveAll();
        for (Network n : nets) g_reachable_nets.Add(n);
    }
    ~ReachableNetworks()
    {
        for (Network n : {NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS, NET_INTERNAL}) {
            g_reachable_nets.Add(n);
        }
    }
};

const std::initializer_list<Network> kAllNets{NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS, NET_INTERNAL};

// Queues are flushed at random intervals of 30 s on average: 600 s later
// every due flush has happened (each peer's next send cycle runs it).
void Flush(int64_t& now, std::initializer_list<Inbound*> peers)
{
    now += 600;
    SetMockTime(now);
    for (Inbound* p : peers) p->peer->Settle(p->id);
}

// Fills the book with n fresh addresses from a few sources.
void FillBook(AddrMan& book, uint32_t first, uint32_t n, int64_t time)
{
    for (uint32_t i = first; i < first + n; i += 100) {
        std::vector<CAddress> batch;
        for (uint32_t j = i; j < std::min(first + n, i + 100); ++j) batch.push_back(V4(j, time));
        book.Add(batch, V4(1'000'000 + i, time));
    }
}

class AddrRelayTest : public RegtestP2PTest
{
};

} // namespace

TEST_F(AddrRelayTest, TokenBucketLimitsAnInboundPeer)
{
    const int64_t start{GetTime()};
    ReachableNetworks nets{kAllNets};
    TestP2PNode node;
    LogLines log;
    Inbound a{Connect(node, 600)};
    EXPECT_FALSE(Stats(node, a.nid).m_addr_relay_enabled);
    std::vector<CAddress> five;
    for (uint32_t i = 0; i < 5; ++i) five.push_back(V4(i, start));
    a.peer->Send(a.id, NetMsgType::ADDR, AddrPayload(five));
    a.peer->Settle(a.id);
    EXPECT_TRUE(log.Has(tinyformat::format("Received addr: 5 addresses (1 processed, 4 rate-limited) from peer=%d", a.nid)));
    // 0.1 tokens a second: none at 9 s, one at 10 s.
    for (auto [t, n] : std::vector<std::pair<int64_t, uint32_t>>{{9, 10}, {10, 11}}) {
        SetMockTime(start + t);
        a.peer->Send(a.id, NetMsgType::ADDR, AddrPayload({V4(n, start + t)}));
        a.peer->Settle(a.id);
    }
    const CNodeStateStats stats{Stats(node, a.nid)};
    EXPECT_TRUE(stats.m_addr_relay_enabled);
    EXPECT_EQ(stats.m_addr_processed, 2u);
    EXPECT_EQ(stats.m_addr_rate_limited, 5u);
    EXPECT_EQ(node.net.addrman.Size(), 2u);
}

// Our getaddr adds 1000 tokens to the one a peer starts with; while it is
// outstanding nothing is forwarded, and a message under 1000 entries ends it.
TEST_F(AddrRelayTest, OurGetaddrGrants1000TokensAndHoldsForwarding)
{
    int64_t now{GetTime()};
    TestP2PNode node;
    TestPeer out{610, false, /*listen=*/true};
    const NodeId oid{OpenOutbound(node, out, ConnectionType::OUTBOUND_FULL_RELAY)};
    ASSERT_TRUE(out.proc.WaitCount(oid, NetMsgType::GETADDR, 1));
    NodeId onid{Newest(node)};
    Inbound watcher{Connect(node, 611)};
    watcher.peer->Send(watcher.id, NetMsgType::GETADDR);
    watcher.peer->Settle(watcher.id);

    std::vector<CAddress> answer;
    for (uint32_t i = 0; i < 1000; ++i) answer.push_back(V4(i, now));
    out.Send(oid, NetMsgType::ADDR, AddrPayload(answer));
    out.Settle(oid);
    EXPECT_EQ(Stats(node, onid).m_addr_processed, 1000u);
    EXPECT_EQ(Stats(node, onid).m_addr_rate_limited, 0u);
    // The 1001st token; still outstanding, so not forwarded.
    const CAddress held{V4(5000, now)};
    out.Send(oid, NetMsgType::ADDR, AddrPayload({held}));
    out.Settle(oid);
    EXPECT_EQ(Stats(node, onid).m_addr_processed, 1001u);
    std::vector<CAddress> rest;
    for (uint32_t i = 6000; i < 6999; ++i) rest.push_back(V4(i, now));
    out.Send(oid, NetMsgType::ADDR, AddrPayload(rest));
    out.Settle(oid);
    EXPECT_EQ(Stats(node, onid).m_addr_rate_limited, 999u);
    now += 10;
    SetMockTime(now);
    const CAddress relayed{V4(7000, now)};
    out.Send(oid, NetMsgType::ADDR, AddrPayload({relayed}));
    out.Settle(oid);
    Flush(now, {&watcher});
    out.Settle(oid);
    EXPECT_TRUE(Got(*watcher.peer, watcher.id, relayed));
    EXPECT_FALSE(Got(*watcher.peer, watcher.id, held));
    // Nothing of the large answer went on either.
    EXPECT_EQ(AllReceived(*watcher.peer, watcher.id).size(), 1u);
}

TEST_F(AddrRelayTest, OversizedMessageIsPunishedAfterRelayIsOn)
{
    const int64_t now{GetTime()};
    NodeOptions o;
    o.whitelist = NetPermissionFlags::NoBan; // kept connected, to be looked at
    TestP2PNode node{o};
    LogLines log;
    for (bool v2 : {false, true}) {
        Inbound a{Connect(node, 620 + v2)};
        std::vector<CAddress> big;
        for (uint32_t i = 0; i < 1001; ++i) big.push_back(V4(i, now));
        a.peer->Send(a.id, v2 ? NetMsgType::ADDRV2 : NetMsgType::ADDR, AddrPayload(big, v2));
        a.peer->Settle(a.id);
        EXPECT_TRUE(log.Has(tinyformat::format("Misbehaving: peer=%d: %s message size = 1001", a.nid, v2 ? "addrv2" : "addr")));
        const CNodeStateStats stats{Stats(node, a.nid)};
        EXPECT_TRUE(stats.m_addr_relay_enabled) << v2;
        EXPECT_EQ(stats.m_addr_processed, 0u) << v2;
    }
    EXPECT_EQ(node.net.addrman.Size(), 0u);
}

// One message of five entries stamped around the present: only fresh ones
// (less than 600 s old, at most 600 s ahead) are forwarded; unset and too
// far ahead times are stored as five days old; an eleven-entry message is
// stored but never forwarded.
TEST_F(AddrRelayTest, TimesDecideWhatIsStoredAndForwarded)
{
    int64_t now{GetTime()};
    ReachableNetworks nets{kAllNets};
    NodeOptions o;
    o.whitelist = NetPermissionFlags::Addr;
    TestP2PNode node{o};
    Inbound sender{Connect(node, 630)}, w1{Connect(node, 631)}, w2{Connect(node, 632)};
    for (Inbound* w : {&w1, &w2}) {
        w->peer->Send(w->id, NetMsgType::GETADDR);
        w->peer->Settle(w->id);
    }
    struct Row {
        int64_t time;
        int64_t stored; // before the book's 2 h penalty
        bool forwarded;
    };
    const int64_t five_days{5 * 24 * 3600};
    const std::vector<Row> rows{
        {now - 599, now - 599, true},
        {now - 600, now - 600, false},
        {0, now - five_days, false},
        {now + 601, now - five_days, false},
        {now + 600, now + 600, true},
    };
    std::vector<CAddress> small;
    for (uint32_t i = 0; i < rows.size(); ++i) small.push_back(V4(i, rows[i].time));
    std::vector<CAddress> eleven;
    for (uint32_t i = 100; i < 111; ++i) eleven.push_back(V4(i, now));
    sender.peer->Send(sender.id, NetMsgType::ADDR, AddrPayload(small));
    sender.peer->Send(sender.id, NetMsgType::ADDR, AddrPayload(eleven));
    sender.peer->Settle(sender.id);
    Flush(now, {&w1, &w2, &sender});

    const auto stored{node.net.addrman.GetAddr(0, 0, std::nullopt, /*filtered=*/false)};
    EXPECT_EQ(stored.size(), rows.size() + eleven.size());
    for (uint32_t i = 0; i < rows.size(); ++i) {
        const auto it{std::find_if(stored.begin(), stored.end(), [&](const CAddress& a) { return static_cast<const CService&>(a) == small[i]; })};
        ASSERT_NE(it, stored.end()) << i;
        EXPECT_EQ(it->nTime, At(rows[i].stored - 7200)) << i;
        for (Inbound* w : {&w1, &w2}) EXPECT_EQ(Got(*w->peer, w->id, small[i]), rows[i].forwarded) << i;
    }
    for (Inbound* w : {&w1, &w2}) EXPECT_EQ(AllReceived(*w->peer, w->id).size(), 2u);
}

TEST_F(AddrRelayTest, OnionAddressesGoOnlyToAddrv2Peers)
{
    int64_t now{GetTime()};
    ReachableNetworks nets{kAllNets};
    NodeOptions o;
    o.whitelist = NetPermissionFlags::Addr;
    TestP2PNode node{o};
    Inbound sender{Connect(node, 640)}, v1{Connect(node, 641)}, v2{Connect(node, 642, /*addrv2=*/true)};
    for (Inbound* w : {&v1, &v2}) {
        w->peer->Send(w->id, NetMsgType::GETADDR);
        w->peer->Settle(w->id);
    }
    const CAddress onion{Onion(7, now)};
    ASSERT_TRUE(onion.IsTor());
    ASSERT_TRUE(onion.IsRoutable());
    // Taken from a peer that never asked for addrv2 messages.
    sender.peer->Send(sender.id, NetMsgType::ADDRV2, AddrPayload({onion}, /*v2=*/true));
    sender.peer->Settle(sender.id);
    Flush(now, {&v1, &v2});
    const auto to_v2{v2.peer->proc.Of(v2.id, NetMsgType::ADDRV2)};
    ASSERT_EQ(to_v2.size(), 1u);
    ASSERT_EQ(Decode(to_v2[0]).size(), 1u);
    EXPECT_EQ(static_cast<const CService&>(Decode(to_v2[0])[0]), onion);
    EXPECT_TRUE(AllReceived(*v1.peer, v1.id).empty());
    EXPECT_EQ(node.net.addrman.Size(NET_ONION), 1u);
}

// Over three listeners: an address of a network we do not reach goes to one
// or two, and is not stored; a reachable one goes to exactly two and is
// stored, and the same address again in its window goes to the same two, whose
// filters stop it.
TEST_F(AddrRelayTest, ReachabilityDecidesFanOutAndStorage)
{
    int64_t now{GetTime()};
    ReachableNetworks nets{NET_UNROUTABLE, NET_IPV4, NET_ONION, NET_I2P, NET_CJDNS, NET_INTERNAL};
    NodeOptions o;
    o.whitelist = NetPermissionFlags::Addr;
    TestP2PNode node{o};
    Inbound sender{Connect(node, 650)};
    std::vector<Inbound> ws;
    for (uint64_t s : {651, 652, 653}) ws.push_back(Connect(node, s));
    for (Inbound& w : ws) {
        w.peer->Send(w.id, NetMsgType::GETADDR);
        w.peer->Settle(w.id);
    }
    std::vector<CAddress> v6s;
    for (uint8_t i = 1; i <= 8; ++i) v6s.push_back(V6(i, now));
    const CAddress v4{V4(1, now)};
    sender.peer->Send(sender.id, NetMsgType::ADDR, AddrPayload(v6s));
    sender.peer->Send(sender.id, NetMsgType::ADDR, AddrPayload({v4}));
    sender.peer->Settle(sender.id);
    Flush(now, {&ws[0], &ws[1], &ws[2], &sender});
    const auto receivers{[&](const CService& a) {
        size_t n{0};
        for (Inbound& w : ws) n += Got(*w.peer, w.id, a);
        return n;
    }};
    for (const CAddress& a : v6s) {
        EXPECT_GE(receivers(a), 1u) << a.ToStringAddrPort();
        EXPECT_LE(receivers(a), 2u) << a.ToStringAddrPort();
    }
    EXPECT_EQ(node.net.addrman.Size(NET_IPV6), 0u);
    EXPECT_EQ(receivers(v4), 2u);
    EXPECT_EQ(node.net.addrman.Size(NET_IPV4), 1u);

    std::vector<size_t> before;
    for (Inbound& w : ws) before.push_back(AllReceived(*w.peer, w.id).size());
    sender.peer->Send(sender.id, NetMsgType::ADDR, AddrPayload({V4(1, now)}));
    sender.peer->Settle(sender.id);
    Flush(now, {&ws[0], &ws[1], &ws[2], &sender});
    for (size_t i = 0; i < ws.size(); ++i) EXPECT_EQ(AllReceived(*ws[i].peer, ws[i].id).size(), before[i]) << i;
    EXPECT_EQ(receivers(v4), 2u);
}

// getaddr: ignored from outbound peers; one answer per inbound connection,
// 23% of the book at most, from a cache shared by the listening address.
TEST_F(AddrRelayTest, GetaddrIsAnsweredOncePerInboundPeerFromTheCache)
{
    int64_t now{GetTime()};
    TestP2PNode node;
    LogLines log;
    FillBook(node.net.addrman, 0, 200, now);
    const size_t book{node.net.addrman.Size()};
    ASSERT_GT(book, 150u);
    TestPeer out{660, false, /*listen=*/true};
    const NodeId oid{OpenOutbound(node, out, ConnectionType::OUTBOUND_FULL_RELAY)};
    const NodeId onid{Newest(node)};
    out.Send(oid, NetMsgType::GETADDR);
    out.Settle(oid);
    EXPECT_TRUE(log.Has(tinyformat::format("Ignoring \"getaddr\" from outbound-full-relay connection. peer=%d", onid)));

    Inbound a{Connect(node, 661)};
    a.peer->Send(a.id, NetMsgType::GETADDR);
    a.peer->Send(a.id, NetMsgType::GETADDR);
    a.peer->Settle(a.id);
    EXPECT_TRUE(log.Has(tinyformat::format("Ignoring repeated \"getaddr\". peer=%d", a.nid)));
    Flush(now, {&a});
    out.Settle(oid);
    const auto first{a.peer->proc.Of(a.id, NetMsgType::ADDR)};
    ASSERT_EQ(first.size(), 1u);
    const auto answer{Decode(first[0])};
    EXPECT_EQ(answer.size(), book * 23 / 100);
    EXPECT_TRUE(AllReceived(out, oid).empty());

    // A later requester on the same listening address gets the same cached
    // answer, though the book has grown.
    FillBook(node.net.addrman, 1000, 200, now);
    Inbound b{Connect(node, 662)};
    b.peer->Send(b.id, NetMsgType::GETADDR);
    b.peer->Settle(b.id);
    const auto second{b.peer->proc.Of(b.id, NetMsgType::ADDR)};
    ASSERT_EQ(second.size(), 1u);
    std::vector<CService> x, y;
    for (const CAddress& c : answer) x.push_back(c);
    for (const CAddress& c : Decode(second[0])) y.push_back(c);
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    EXPECT_EQ(x, y);
}

// The answer is capped at 1000; an address queued after it replaces one of
// the 1000 instead of growing the queue.
TEST_F(AddrRelayTest, QueueHoldsAtMost1000)
{
    int64_t now{GetTime()};
    NodeOptions o;
    o.whitelist = NetPermissionFlags::Addr;
    TestP2PNode node{o};
    FillBook(node.net.addrman, 0, 6000, now);
    ASSERT_GE(node.net.addrman.Size() * 23 / 100, 1000u);
    // Relay on (and the first, empty, flush done) before the request, so
    // that the answer waits in the queue.
    Inbound a{Connect(node, 670)}, sender{Connect(node, 671)};
    a.peer->Send(a.id, NetMsgType::ADDR, AddrPayload({}));
    a.peer->Settle(a.id);
    a.peer->Send(a.id, NetMsgType::GETADDR);
    a.peer->Settle(a.id);
    const CAddress late{V4(50'000, now)};
    sender.peer->Send(sender.id, NetMsgType::ADDR, AddrPayload({late}));
    sender.peer->Settle(sender.id);
    Flush(now, {&a, &sender});
    const auto msgs{a.peer->proc.Of(a.id, NetMsgType::ADDR)};
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(Decode(msgs[0]).size(), 1000u);
    EXPECT_TRUE(Got(*a.peer, a.id, late));
}

TEST_F(AddrRelayTest, BlockRelayOnlyConnectionsNeverTakePart)
{
    int64_t now{GetTime()};
    NodeOptions o;
    o.whitelist = NetPermissionFlags::Addr;
    TestP2PNode node{o};
    LogLines log;
    TestPeer br{680, false, /*listen=*/true};
    const NodeId bid{OpenOutbound(node, br, ConnectionType::BLOCK_RELAY)};
    const NodeId bnid{Newest(node)};
    br.Send(bid, NetMsgType::ADDR, AddrPayload({V4(1, now)}));
    br.Send(bid, NetMsgType::GETADDR);
    br.Settle(bid);
    EXPECT_TRUE(log.Has(tinyformat::format("ignoring addr message from block-relay-only peer=%d", bnid)));
    EXPECT_TRUE(log.Has(tinyformat::format("Ignoring \"getaddr\" from block-relay-only connection. peer=%d", bnid)));
    EXPECT_FALSE(Stats(node, bnid).m_addr_relay_enabled);
    EXPECT_EQ(node.net.addrman.Size(), 0u);
    // Nor is it chosen to forward to.
    Inbound sender{Connect(node, 681)};
    for (uint32_t i = 10; i < 14; ++i) sender.peer->Send(sender.id, NetMsgType::ADDR, AddrPayload({V4(i, now)}));
    sender.peer->Settle(sender.id);
    now += 600;
    SetMockTime(now);
    br.Settle(bid);
    sender.peer->Settle(sender.id);
    EXPECT_EQ(br.proc.Count(bid, NetMsgType::GETADDR), 0u);
    EXPECT_TRUE(AllReceived(br, bid).empty());
}

TEST_F(AddrRelayTest, AddrFetchEndsAfterTwoEntriesNotOne)
{
    const int64_t now{GetTime()};
    ReachableNetworks nets{kAllNets};
    TestP2PNode node;
    LogLines log;
    TestPeer fetch{690, false, /*listen=*/true};
    const NodeId id{OpenOutbound(node, fetch, ConnectionType::ADDR_FETCH)};
    ASSERT_TRUE(fetch.proc.WaitCount(id, NetMsgType::GETADDR, 1));
    fetch.Send(id, NetMsgType::ADDR, AddrPayload({V4(1, now)}));
    fetch.Settle(id);
    EXPECT_TRUE(fetch.proc.Live(id));
    fetch.Send(id, NetMsgType::ADDR, AddrPayload({V4(2, now), V4(3, now)}));
    EXPECT_TRUE(fetch.proc.WaitGone(id));
    EXPECT_TRUE(log.Has("addrfetch connection completed"));
    EXPECT_EQ(node.net.addrman.Size(), 3u);
}

// Out of initial download, the first advertisement of our own address goes
// at once in a message of its own, ahead of the getaddr answer.
TEST_F(AddrRelayTest, FirstSelfAdvertisementGoesAlone)
{
    const auto chain{MineChain(3)};
    SetMockTime(chain.back()->nTime + 60);
    const int64_t now{GetTime()};
    TestP2PNode node;
    for (const auto& b : chain) ASSERT_TRUE(node.chainman->ProcessNewBlock(b, true, true, nullptr));
    // The new tips reach the peer manager through the queue: let them pass,
    // or a late one is announced to the peer dialled next.
    node.signals.SyncWithValidationInterfaceQueue();
    ASSERT_FALSE(node.chainman->IsInitialBlockDownload());
    FillBook(node.net.addrman, 0, 10, now);
    in_addr ours_ip{};
    ours_ip.s_addr = htonl(0x05060708);
    const CService ours{ours_ip, 18444};
    ASSERT_TRUE(AddLocal(ours, LOCAL_SCORE_MANUAL));
    Inbound a{Connect(node, 700)};
    a.peer->Send(a.id, NetMsgType::GETADDR);
    a.peer->Settle(a.id);
    RemoveLocal(ours);
    const auto msgs{a.peer->proc.Of(a.id, NetMsgType::ADDR)};
    ASSERT_EQ(msgs.size(), 2u);
    const auto self{Decode(msgs[0])};
    ASSERT_EQ(self.size(), 1u);
    EXPECT_EQ(static_cast<const CService&>(self[0]), ours);
    EXPECT_EQ(self[0].nServices, kFull);
    EXPECT_EQ(self[0].nTime, At(now));
    for (const CAddress& c : Decode(msgs[1])) EXPECT_NE(static_cast<const CService&>(c), ours);
}

// A flood of full addrv2 messages whose entries carry an unknown network id
// (read as invalid addresses and dropped) or an IPv4 id with the wrong
// length (the whole message is dropped), and getaddr again and again: the
// book takes nothing, nobody is punished, and an honest peer still gets its
// answer.
TEST_F(AddrRelayTest, MalformedFloodsLeaveTheBookAndHonestPeersAlone)
{
    int64_t now{GetTime()};
    ReachableNetworks nets{kAllNets};
    TestP2PNode node;
    LogLines log;
    FillBook(node.net.addrman, 0, 100, now);
    const size_t book{node.net.addrman.Size()};
    const auto flood{[&](uint8_t net_id, uint8_t len) {
        DataStream s;
        WriteCompactSize(s, 1000);
        for (int i = 0; i < 1000; ++i) {
            s << uint32_t(now);
            WriteCompactSize(s, uint64_t{kFull});
            s << net_id;
            WriteCompactSize(s, len);
            for (uint8_t b = 0; b < len; ++b) s << uint8_t(i + b);
            s << uint16_t{8333};
        }
        return std::vector<unsigned char>{UCharCast(s.data()), UCharCast(s.data()) + s.size()};
    }};
    Inbound hostile{Connect(node, 710)};
    for (int i = 0; i < 5; ++i) {
        hostile.peer->Send(hostile.id, NetMsgType::ADDRV2, flood(0x99, 8));
        hostile.peer->Send(hostile.id, NetMsgType::ADDRV2, flood(1, 5));
        hostile.peer->Send(hostile.id, NetMsgType::GETADDR);
    }
    hostile.peer->Settle(hostile.id);
    EXPECT_TRUE(log.Has("BIP155 IPv4 address with length 5 (should be 4)"));
    EXPECT_EQ(log.CountOf("Ignoring repeated \"getaddr\""), 4u);
    const CNodeStateStats stats{Stats(node, hostile.nid)};
    EXPECT_EQ(stats.m_addr_processed + stats.m_addr_rate_limited, 5000u);
    EXPECT_EQ(node.net.addrman.Size(), book);
    EXPECT_FALSE(log.Has("Misbehaving"));

    Inbound honest{Connect(node, 711, /*addrv2=*/true)};
    honest.peer->Send(honest.id, NetMsgType::GETADDR);
    honest.peer->Settle(honest.id);
    Flush(now, {&honest, &hostile});
    const auto answers{honest.peer->proc.Of(honest.id, NetMsgType::ADDRV2)};
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(Decode(answers[0]).size(), book * 23 / 100);
    EXPECT_TRUE(hostile.peer->proc.Live(hostile.id));
}
