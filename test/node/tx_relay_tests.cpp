// Transaction relay between our nodes and scripted peers over loopback:
// announcements by wtxid or txid, download, orphans and one-parent-one-child
// packages, the trickle and its order, what may be served, the fee filter
// both ways, blocks-only mode, oversized notfound replies, and the
// unbroadcast re-announcement. Mock time drives every timer; each wait
// moves it on in whole seconds with a bound.
#include "tx_relay_util.h"

#include <consensus/amount.h>
#include <core_io.h>
#include <node/context.h>
#include <rpc/mempool.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <policy/fees/fee_filter_rounder.h>
#include <primitives/transaction.h>
#include <random.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace p2ptest;

namespace {

// Submits and announces as the node's own broadcast does.
void Broadcast(TestP2PNode& node, const CTransactionRef& tx)
{
    const MempoolAcceptResult result{Submit(node, tx)};
    ASSERT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::VALID) << result.m_state.ToString();
    node.peerman->RelayTransaction(tx->GetHash(), tx->GetWitnessHash());
}

std::vector<CInv> Invs(const Received& r)
{
    DataStream s{r.payload};
    std::vector<CInv> out;
    s >> out;
    return out;
}

// Every transaction entry the peer was sent in "inv" messages, in order.
std::vector<CInv> TxInvs(ScriptedPeer& proc, NodeId id)
{
    std::vector<CInv> out;
    for (const auto& r : proc.Of(id, NetMsgType::INV)) {
        for (const CInv& inv : Invs(r)) {
            if (inv.IsGenTxMsg()) out.push_back(inv);
        }
    }
    return out;
}

bool Announced(ScriptedPeer& proc, NodeId id, const CInv& want)
{
    for (const CInv& inv : TxInvs(proc, id)) {
        if (inv.type == want.type && inv.hash == want.hash) return true;
    }
    return false;
}



// Dials the node and runs the handshake by hand, so that wtxidrelay goes
// before verack; returns the peer-side id.
NodeId Connect(TestPeer& peer, TestP2PNode& node, bool wtxid)
{
    peer.proc.auto_handshake = false;
    const NodeId id{peer.Dial(node)};
    peer.Send(id, NetMsgType::VERSION, VersionPayload(peer.proc.version));
    if (wtxid) peer.Send(id, NetMsgType::WTXIDRELAY);
    peer.Send(id, NetMsgType::VERACK);
    EXPECT_TRUE(peer.WaitHandshake(id));
    peer.Settle(id);
    return id;
}

// The node's id of its only connection with this inbound peer.
NodeId OnlyPeer(TestP2PNode& node)
{
    const auto ids{node.Peers()};
    EXPECT_EQ(ids.size(), 1u);
    return ids.empty() ? -1 : ids.front();
}

class TxRelayTest : public RegtestP2PTest
{
};

TEST_F(TxRelayTest, ReachesTwoNodesByWtxidAndATxidPeerByTxid)
{
    Wallet w;
    TestP2PNode a{RelayNode()}, b{RelayNode()}, c{RelayNode()};
    ASSERT_TRUE(Load(a, w));
    ASSERT_TRUE(Load(b, w));
    ASSERT_TRUE(Load(c, w));
    LogLines log;
    // b takes from a, c takes from b.
    ASSERT_TRUE(b.net.connman->OpenNetworkConnection(CAddress{}, false, {}, ListenAddr(*a.net.connman).ToStringAddrPort().c_str(),
                                                     ConnectionType::MANUAL, false));
    ASSERT_TRUE(c.net.connman->OpenNetworkConnection(CAddress{}, false, {}, ListenAddr(*b.net.connman).ToStringAddrPort().c_str(),
                                                     ConnectionType::MANUAL, false));
    TestPeer old{31};
    const NodeId old_id{Connect(old, a, /*wtxid=*/false)};
    ScriptedPeer clock;
    ASSERT_TRUE(clock.WaitFor([&] { return a.Peers().size() == 2 && c.Peers().size() == 1; }));
    bool connected{false};
    ASSERT_TRUE(Drive({&a, &b, &c}, [&] {
        size_t full{0};
        for (TestP2PNode* n : {&a, &b, &c}) {
            n->ForAll([&](CNode& node) { full += node.m_fully_connected; });
        }
        return connected = full == 5;
    }));
    ASSERT_TRUE(connected);

    const CTransactionRef tx{w.Pay(w.coinbases[0], 1000)};
    Broadcast(a, tx);
    ASSERT_TRUE(Drive({&a, &b, &c}, [&] { return InPool(c, tx); }));
    EXPECT_TRUE(InPool(b, tx));
    // Between our nodes by wtxid, requested by wtxid.
    EXPECT_TRUE(log.Has("got inv: wtx " + tx->GetWitnessHash().ToString() + "  new peer="));
    // The old peer hears the txid and gets the transaction without witness
    // when it asks by MSG_TX.
    const CInv by_txid{MSG_TX, tx->GetHash().ToUint256()};
    ASSERT_TRUE(Drive({&a}, [&] { return Announced(old.proc, old_id, by_txid); }));
    EXPECT_FALSE(Announced(old.proc, old_id, CInv{MSG_WTX, tx->GetWitnessHash().ToUint256()}));
    old.Send(old_id, NetMsgType::GETDATA, InvPayload({by_txid}));
    ASSERT_TRUE(old.proc.WaitCount(old_id, NetMsgType::TX, 1));
    EXPECT_EQ(old.proc.Of(old_id, NetMsgType::TX)[0].payload, Ser(TX_SER_NO_WITNESS(*tx)));
    a.peerman->CheckInvariants();
    b.peerman->CheckInvariants();
}

TEST_F(TxRelayTest, OrphanParentIsFetchedFromTheAnnouncer)
{
    Wallet w;
    TestP2PNode a{RelayNode()};
    ASSERT_TRUE(Load(a, w));
    TestPeer p{32};
    const NodeId id{Connect(p, a, /*wtxid=*/true)};
    const CTransactionRef parent{w.Pay(w.coinbases[0], 1000)};
    const CTransactionRef child{w.Pay(testlib::AcceptSetup::Out(parent, 0), 1000)};

    p.Send(id, NetMsgType::TX, TxPayload(child));
    p.Settle(id);
    EXPECT_FALSE(InPool(a, child));
    const auto orphans{a.peerman->GetOrphanTransactions()};
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_EQ(orphans[0].tx->GetHash(), child->GetHash());
    EXPECT_EQ(orphans[0].announcers, std::set<NodeId>{OnlyPeer(a)});

    // The parent is asked for by txid (the child only names its txid), with
    // witness since the peer offers it.
    ASSERT_TRUE(Drive({&a}, [&] {
        for (const CInv& inv : Requested(p.proc, id)) {
            if (inv.type == MSG_WITNESS_TX && inv.hash == parent->GetHash().ToUint256()) return true;
        }
        return false;
    }));
    p.Send(id, NetMsgType::TX, TxPayload(parent));
    ASSERT_TRUE(Drive({&a}, [&] { return InPool(a, parent) && InPool(a, child); }));
    EXPECT_TRUE(a.peerman->GetOrphanTransactions().empty());
}

TEST_F(TxRelayTest, ParentBelowTheFloorIsAcceptedWithItsChildAsAPackage)
{
    Wallet w;
    TestP2PNode a{RelayNode()};
    ASSERT_TRUE(Load(a, w));
    LogLines log;
    LogInstance().EnableCategory(VeltrixLog::TXPACKAGES);
    TestPeer p{33};
    const NodeId id{Connect(p, a, /*wtxid=*/true)};
    const CTransactionRef parent{w.Pay(w.coinbases[0], 0)};
    const CTransactionRef child{w.Pay(testlib::AcceptSetup::Out(parent, 0), 20000)};

    p.Send(id, NetMsgType::TX, TxPayload(parent));
    p.Settle(id);
    EXPECT_FALSE(InPool(a, parent));
    // The child is an orphan; its parent, refused alone, is asked for again
    // from the child's announcer, and with the child it forms a package.
    p.Send(id, NetMsgType::TX, TxPayload(child));
    p.Settle(id);
    EXPECT_FALSE(InPool(a, child));
    ASSERT_EQ(a.peerman->GetOrphanTransactions().size(), 1u);
    ASSERT_TRUE(Drive({&a}, [&] {
        for (const CInv& inv : Requested(p.proc, id)) {
            if (inv.hash == parent->GetHash().ToUint256()) return true;
        }
        return false;
    }));
    p.Send(id, NetMsgType::TX, TxPayload(parent));
    p.Settle(id);
    EXPECT_TRUE(InPool(a, parent));
    EXPECT_TRUE(InPool(a, child));
    EXPECT_TRUE(log.Has("package evaluation for parent " + parent->GetHash().ToString()));
    EXPECT_TRUE(log.Has(": package accepted"));
    EXPECT_TRUE(a.peerman->GetOrphanTransactions().empty());
}

// A notfound from the peer a transaction was requested from lets the next
// announcer be asked at once; one over 5016 entries answers nothing, so the
// next announcer waits for the request to time out.
TEST_F(TxRelayTest, NotFoundOf5016EntriesIsTakenAndOf5017Ignored)
{
    for (const size_t entries : {size_t{5016}, size_t{5017}}) {
        SCOPED_TRACE(entries);
        Wallet w;
        TestP2PNode a{RelayNode()};
        ASSERT_TRUE(Load(a, w));
        TestPeer first{34}, second{35};
        const NodeId f{Connect(first, a, true)};
        const NodeId s{Connect(second, a, true)};
        const CTransactionRef tx{w.Pay(w.coinbases[0], 1000)};
        const CInv inv{MSG_WTX, tx->GetWitnessHash().ToUint256()};
        first.Send(f, NetMsgType::INV, InvPayload({inv}));
        ASSERT_TRUE(Drive({&a}, [&] { return !Requested(first.proc, f).empty(); }));
        second.Send(s, NetMsgType::INV, InvPayload({inv}));
        second.Settle(s);

        std::vector<CInv> reply{inv};
        FastRandomContext rng{/*deterministic=*/true};
        while (reply.size() < entries) reply.emplace_back(MSG_WTX, rng.Rand256());
        first.Send(f, NetMsgType::NOTFOUND, InvPayload(reply));
        first.Settle(f);
        // Well inside the 60 s request timeout, a mock second at a time, each
        // settled on the second peer's connection: its send cycle at every
        // step is in before the clock moves on, however slow the node runs.
        bool asked{false};
        for (int step = 0; step <= 30 && !asked; ++step) {
            second.Settle(s);
            asked = !Requested(second.proc, s).empty();
            if (!asked) {
                SetMockTime(GetTime() + 1);
                a.Wake();
            }
        }
        EXPECT_EQ(asked, entries == 5016);
        EXPECT_TRUE(first.proc.Live(f));
    }
}

TEST_F(TxRelayTest, BlocksOnlyMode)
{
    Wallet w;
    const CTransactionRef tx{w.Pay(w.coinbases[0], 1000)};
    LogLines log;
    {
        // Transactions announced or sent to a node that asked for none:
        // the peer is disconnected, not punished.
        const struct {
            std::string type;
            std::vector<unsigned char> payload;
            std::string line;
        } rows[]{
            {NetMsgType::INV, InvPayload({CInv{MSG_TX, tx->GetHash().ToUint256()}}),
             "transaction (" + tx->GetHash().ToString() + ") inv sent in violation of protocol"},
            {NetMsgType::TX, TxPayload(tx), "transaction sent in violation of protocol"},
        };
        TestP2PNode a{RelayNode({.ignore_incoming_txs = true})};
        ASSERT_TRUE(Load(a, w));
        for (const auto& row : rows) {
            TestPeer p{36};
            const NodeId id{Connect(p, a, false)};
            p.Send(id, row.type, row.payload);
            EXPECT_TRUE(p.proc.WaitGone(id)) << row.type;
            EXPECT_TRUE(log.Has(row.line)) << row.type;
            EXPECT_FALSE(log.Has("Misbehaving")) << row.type;
        }
        EXPECT_FALSE(InPool(a, tx));
    }
    {
        // A forcerelay peer's transaction that is already in the pool goes
        // out again.
        NodeOptions o{RelayNode({.ignore_incoming_txs = true})};
        o.whitelist = NetPermissionFlags::ForceRelay;
        TestP2PNode a{o};
        ASSERT_TRUE(Load(a, w));
        ASSERT_EQ(Submit(a, tx).m_result_type, MempoolAcceptResult::ResultType::VALID);
        TestPeer watcher{37}, forcer{38};
        const NodeId wid{Connect(watcher, a, true)};
        const NodeId fid{Connect(forcer, a, true)};
        forcer.Send(fid, NetMsgType::TX, TxPayload(tx));
        ASSERT_TRUE(log.WaitFor("Force relaying tx " + tx->GetHash().ToString()));
        EXPECT_TRUE(Drive({&a}, [&] { return Announced(watcher.proc, wid, CInv{MSG_WTX, tx->GetWitnessHash().ToUint256()}); }));
        EXPECT_TRUE(forcer.proc.Live(fid));
    }
}

TEST_F(TxRelayTest, TransactionDuringInitialDownloadIsDropped)
{
    Wallet w;
    const CTransactionRef tx{w.Pay(w.coinbases[0], 1000)};
    // The tip is two days old: initial download again for a new node.
    SetMockTime(GetTime() + 2 * 24 * 3600);
    TestP2PNode ibd{RelayNode()};
    ASSERT_TRUE(Load(ibd, w));
    ASSERT_TRUE(ibd.chainman->IsInitialBlockDownload());
    TestPeer p{39};
    const NodeId id{Connect(p, ibd, true)};
    p.Send(id, NetMsgType::TX, TxPayload(tx));
    p.Settle(id);
    EXPECT_FALSE(InPool(ibd, tx));
    EXPECT_TRUE(ibd.peerman->GetOrphanTransactions().empty());
    EXPECT_TRUE(p.proc.Live(id));
    EXPECT_EQ(p.proc.Count(id, NetMsgType::GETDATA), 0u);
}

TEST_F(TxRelayTest, OneTrickleAnnouncesAtMost85Of3000AndNeverOver1000InMiningOrder)
{
    constexpr size_t N{3000};
    Wallet w;
    const CTransactionRef fan{w.FanOut(N, 1'000'000, 0)};
    TestP2PNode a{RelayNode()};
    ASSERT_TRUE(Load(a, w));
    std::vector<CTransactionRef> txs;
    for (size_t i = 0; i < N; ++i) {
        // Fee rates rise with i: mining order is descending i.
        txs.push_back(w.Pay(testlib::AcceptSetup::Out(fan, i), 200 + 10 * CAmount(i)));
        ASSERT_EQ(Submit(a, txs.back()).m_result_type, MempoolAcceptResult::ResultType::VALID) << i;
    }
    TestPeer p{40};
    const NodeId id{Connect(p, a, true)};
    // Queued in an order unrelated to the fees.
    std::vector<size_t> order(N);
    for (size_t i = 0; i < N; ++i) order[i] = (i * 7919) % N;
    for (size_t i : order) a.peerman->RelayTransaction(txs[i]->GetHash(), txs[i]->GetWitnessHash());
    // Rounds: 3000 queued give 70 + 5 * 3; 2915 give 70 + 5 * 2; with
    // 190000 more entries that are not in the pool (they are popped first
    // and skipped) the rule would give 1030: 1000 is the most.
    const struct {
        size_t extra;
        size_t expected;
    } rounds[]{{0, 85}, {0, 80}, {190'000, 1000}};
    size_t announced{0};
    for (const auto& round : rounds) {
        FastRandomContext rng{/*deterministic=*/true};
        for (size_t i = 0; i < round.extra; ++i) {
            a.peerman->RelayTransaction(Txid::FromUint256(rng.Rand256()), Wtxid::FromUint256(rng.Rand256()));
        }
        const size_t before{p.proc.Count(id, NetMsgType::INV)};
        SetMockTime(GetTime() + 60);
        a.Wake();
        ASSERT_TRUE(p.proc.WaitCount(id, NetMsgType::INV, before + 1));
        p.Settle(id);
        const auto invs{p.proc.Of(id, NetMsgType::INV)};
        ASSERT_EQ(invs.size(), before + 1) << "one trickle, one message";
        const auto got{Invs(invs.back())};
        ASSERT_EQ(got.size(), round.expected);
        // What follows the earlier rounds' announcements in mining order.
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].type, MSG_WTX);
            EXPECT_EQ(got[k].hash, txs[N - 1 - announced - k]->GetWitnessHash().ToUint256()) << k;
        }
        announced += got.size();
    }
    CNodeStateStats stats;
    ASSERT_TRUE(a.peerman->GetNodeStateStats(OnlyPeer(a), stats));
    EXPECT_EQ(stats.m_inv_to_send, N - announced);
}

TEST_F(TxRelayTest, InboundPeersOfOneNetworkKeyShareOneSchedule)
{
    Wallet w{103};
    TestP2PNode a{RelayNode()};
    ASSERT_TRUE(Load(a, w));
    TestPeer p1{41}, p2{42};
    const NodeId id1{Connect(p1, a, true)};
    const NodeId id2{Connect(p2, a, true)};
    uint64_t key1{0}, key2{0};
    size_t seen{0};
    a.ForAll([&](CNode& n) { (seen++ == 0 ? key1 : key2) = n.m_network_key; });
    ASSERT_EQ(key1, key2);
    // Three rounds: independent schedules would part in one of them.
    for (int round = 0; round < 3; ++round) {
        const CTransactionRef tx{w.Pay(w.coinbases[round], 1000)};
        Broadcast(a, tx);
        const CInv inv{MSG_WTX, tx->GetWitnessHash().ToUint256()};
        bool got1{false}, got2{false};
        for (int s = 0; s < 120 && !(got1 && got2); ++s) {
            p1.Settle(id1);
            p2.Settle(id2);
            got1 = Announced(p1.proc, id1, inv);
            got2 = Announced(p2.proc, id2, inv);
            ASSERT_EQ(got1, got2) << "round " << round << " second " << s;
            SetMockTime(GetTime() + 1);
            a.Wake();
        }
        EXPECT_TRUE(got1 && got2);
    }
}

TEST_F(TxRelayTest, NothingQueuedDuringTheHandshakeUntilTheUnbroadcastReattempt)
{
    Wallet w;
    TestP2PNode a{RelayNode()};
    ASSERT_TRUE(Load(a, w));
    a.peerman->StartScheduledTasks(a.scheduler);
    TestPeer p{43};
    p.proc.auto_handshake = false;
    const NodeId id{p.Dial(a)};
    p.Send(id, NetMsgType::VERSION, VersionPayload(p.proc.version));
    p.Send(id, NetMsgType::WTXIDRELAY);
    ASSERT_TRUE(p.proc.WaitCount(id, NetMsgType::VERACK, 1));
    // The node has our version (its TxRelay exists) but not our verack.
    const CTransactionRef tx{w.Pay(w.coinbases[0], 1000)};
    Broadcast(a, tx);
    a.mempool->AddUnbroadcastTx(tx->GetHash());
    p.Send(id, NetMsgType::VERACK);
    ASSERT_TRUE(p.WaitHandshake(id));
    const CInv inv{MSG_WTX, tx->GetWitnessHash().ToUint256()};
    EXPECT_FALSE(Drive({&a}, [&] { return Announced(p.proc, id, inv); }, 30));

    // The re-announcement task runs within 15 minutes.
    a.scheduler.MockForward(std::chrono::seconds{15 * 60});
    ASSERT_TRUE(Drive({&a}, [&] { return Announced(p.proc, id, inv); }));
    // Served once asked: no longer unbroadcast.
    p.Send(id, NetMsgType::GETDATA, InvPayload({inv}));
    ASSERT_TRUE(p.proc.WaitCount(id, NetMsgType::TX, 1));
    EXPECT_FALSE(a.mempool->IsUnbroadcastTx(tx->GetHash()));
}

TEST_F(TxRelayTest, OnlyTransactionsAnnouncedBeforeTheLastTrickleAreServed)
{
    Wallet w;
    TestP2PNode a{RelayNode()};
    ASSERT_TRUE(Load(a, w));
    TestPeer p{44};
    const NodeId id{Connect(p, a, true)};
    // Entered after the peer's last trickle; mock time stands still.
    const CTransactionRef tx{w.Pay(w.coinbases[0], 1000)};
    ASSERT_EQ(Submit(a, tx).m_result_type, MempoolAcceptResult::ResultType::VALID);
    const CInv inv{MSG_WTX, tx->GetWitnessHash().ToUint256()};
    p.Send(id, NetMsgType::GETDATA, InvPayload({inv}));
    ASSERT_TRUE(p.proc.WaitCount(id, NetMsgType::NOTFOUND, 1));
    EXPECT_EQ(p.proc.Count(id, NetMsgType::TX), 0u);
    // Any later trickle moves the line, announced or not.
    SetMockTime(GetTime() + 60);
    a.Wake();
    p.Settle(id);
    p.Send(id, NetMsgType::GETDATA, InvPayload({inv}));
    ASSERT_TRUE(p.proc.WaitCount(id, NetMsgType::TX, 1));
    EXPECT_EQ(p.proc.Of(id, NetMsgType::TX)[0].payload, TxPayload(tx));
}

std::vector<CAmount> FeeFilters(ScriptedPeer& proc, NodeId id)
{
    std::vector<CAmount> out;
    for (const auto& r : proc.Of(id, NetMsgType::FEEFILTER)) {
        DataStream s{r.payload};
        s >> out.emplace_back();
    }
    return out;
}

TEST_F(TxRelayTest, OurFeeFilterIsTheTopDuringInitialDownloadThenTheFloor)
{
    Wallet w;
    // Two days after the tip: initial download.
    SetMockTime(GetTime() + 2 * 24 * 3600);
    TestP2PNode a{RelayNode()};
    ASSERT_TRUE(Load(a, w));
    ASSERT_TRUE(a.chainman->IsInitialBlockDownload());
    TestPeer p{45};
    const NodeId id{Connect(p, a, true)};
    // The rounder's top bucket: 50 tovins times 1.1 to the last power
    // that stays within 10^7.
    double top{50};
    while (top * 1.1 <= 1e7) top *= 1.1;
    ASSERT_TRUE(Drive({&a}, [&] { return !FeeFilters(p.proc, id).empty(); }, 5));
    EXPECT_EQ(FeeFilters(p.proc, id), std::vector<CAmount>{static_cast<CAmount>(top)});

    // A recent block ends initial download; the real filter follows at once
    // (the pool is empty: the minimum relay fee rate, 100 per kvB).
    ASSERT_TRUE(a.chainman->ProcessNewBlock(w.Mine({}, GetTime() - 10), true, true, nullptr));
    ASSERT_FALSE(a.chainman->IsInitialBlockDownload());
    a.Wake();
    p.Settle(id);
    EXPECT_EQ(FeeFilters(p.proc, id), (std::vector<CAmount>{static_cast<CAmount>(top), 100}));
}

TEST_F(TxRelayTest, LargeChangeOfThePoolMinimumBringsTheNextFilterForward)
{
    Wallet w;
    TestP2PNode a{RelayNode()};
    ASSERT_TRUE(Load(a, w));
    ASSERT_FALSE(a.chainman->IsInitialBlockDownload());
    TestPeer p{47};
    const NodeId id{Connect(p, a, true)};
    ASSERT_TRUE(Drive({&a}, [&] { return !FeeFilters(p.proc, id).empty(); }, 5));
    ASSERT_EQ(FeeFilters(p.proc, id), std::vector<CAmount>{100});
    // Evicting a transaction of about 9 tovins per vbyte lifts the pool's
    // minimum far past 4/3 of the filter sent.
    Broadcast(a, w.Pay(w.coinbases[0], 1000));
    {
        LOCK(cs_main);
        LOCK(a.mempool->m_pool_mutex);
        a.mempool->TrimToSize(0);
    }
    const CAmount minimum{a.mempool->GetMinFee().GetFeePerKvB()};
    ASSERT_GT(minimum, 4 * 100 / 3);
    // The cycle that sees the change moves the next filter to within five
    // minutes; left to the ten-minute average it would often come later.
    const int64_t changed{GetTime()};
    a.Wake();
    p.Settle(id);
    SetMockTime(changed + 5 * 60 + 1);
    a.Wake();
    p.Settle(id);
    const auto filters{FeeFilters(p.proc, id)};
    ASSERT_EQ(filters.size(), 2u);
    // The rounder's buckets are a tenth apart.
    EXPECT_GE(filters[1], minimum * 10 / 11 - 1);
    EXPECT_LE(filters[1], minimum * 11 / 10 + 1);
}

TEST_F(TxRelayTest, PeersFeeFilterIsHonouredAndOutOfRangeValuesIgnored)
{
    Wallet w;
    TestP2PNode a{RelayNode()};
    ASSERT_TRUE(Load(a, w));
    TestPeer p{46};
    const NodeId id{Connect(p, a, true)};
    const NodeId node_id{OnlyPeer(a)};
    const auto stored{[&] {
        CNodeStateStats stats;
        EXPECT_TRUE(a.peerman->GetNodeStateStats(node_id, stats));
        return stats.m_fee_filter_received;
    }};
    const struct {
        CAmount sent;
        CAmount kept;
    } rows[]{
        {5000, 5000},
        {-1, 5000},
        {MAX_MONEY + 1, 5000},
        {MAX_MONEY, MAX_MONEY},
        {0, 0},
        {5000, 5000},
    };
    for (const auto& row : rows) {
        p.Send(id, NetMsgType::FEEFILTER, Ser(row.sent));
        p.Settle(id);
        EXPECT_EQ(stored(), row.kept) << row.sent;
    }
    // About 110 vbytes each: 1000 tovins is above 5000 per kvB, 200 below.
    const CTransactionRef cheap{w.Pay(w.coinbases[0], 200)}, rich{w.Pay(w.coinbases[1], 1000)};
    Broadcast(a, cheap);
    Broadcast(a, rich);
    const CInv rich_inv{MSG_WTX, rich->GetWitnessHash().ToUint256()};
    ASSERT_TRUE(Drive({&a}, [&] { return Announced(p.proc, id, rich_inv); }));
    EXPECT_FALSE(Announced(p.proc, id, CInv{MSG_WTX, cheap->GetWitnessHash().ToUint256()}));
}

// Relay, queries and the re-announcement from other threads while the
// node's threads exchange transactions with a peer.
TEST_F(TxRelayTest, CallsFromOtherThreadsWhileTheNodeRuns)
{
    Wallet w;
    const CTransactionRef fan{w.FanOut(40, 1'000'000, 0)};
    TestP2PNode a{RelayNode()};
    ASSERT_TRUE(Load(a, w));
    TestPeer p{47};
    const NodeId id{Connect(p, a, true)};
    const NodeId node_id{OnlyPeer(a)};
    std::vector<CTransactionRef> txs;
    for (uint32_t i = 0; i < 40; ++i) txs.push_back(w.Pay(testlib::AcceptSetup::Out(fan, i), 1000));
    std::atomic<bool> stop{false};
    std::thread relayer{[&] {
        while (!stop) {
            for (const auto& tx : txs) a.peerman->RelayTransaction(tx->GetHash(), tx->GetWitnessHash());
        }
    }};
    std::thread reader{[&] {
        while (!stop) {
            CNodeStateStats stats;
            a.peerman->GetNodeStateStats(node_id, stats);
            (void)a.peerman->GetOrphanTransactions();
        }
    }};
    // Half come from the peer, half are our own.
    for (size_t i = 0; i < txs.size(); ++i) {
        if (i % 2) {
            p.Send(id, NetMsgType::TX, TxPayload(txs[i]));
        } else {
            Broadcast(a, txs[i]);
        }
    }
    const bool all{Drive({&a}, [&] {
        for (const auto& tx : txs) {
            if (!InPool(a, tx)) return false;
        }
        return true;
    })};
    stop = true;
    relayer.join();
    reader.join();
    EXPECT_TRUE(all);
    a.peerman->CheckInvariants();
}

// Our own privately broadcast transaction coming back from the network ends
// its attempts: it leaves the queue and the connections it still needed are
// no longer opened.
TEST_F(TxRelayTest, PrivateBroadcastEndsWhenTheTransactionComesBack)
{
    Wallet w;
    TestP2PNode a{RelayNode()};
    ASSERT_TRUE(Load(a, w));
    LogLines log;
    LogInstance().EnableCategory(VeltrixLog::PRIVATEBROADCAST);
    const CTransactionRef tx{w.Pay(w.coinbases[0], 1000)};
    a.peerman->InitiateTxBroadcastPrivate(tx);
    ASSERT_EQ(a.net.connman->PrivateBroadcastToOpen(), 3u);
    EXPECT_FALSE(InPool(a, tx));
    TestPeer p{51};
    const NodeId id{Connect(p, a, true)};
    p.Send(id, NetMsgType::TX, TxPayload(tx));
    p.Settle(id);
    EXPECT_TRUE(log.Has("Received our privately broadcast transaction (txid=" + tx->GetHash().ToString() +
                        ") from the network from peer="));
    EXPECT_EQ(a.net.connman->PrivateBroadcastToOpen(), 0u);
    EXPECT_TRUE(a.peerman->GetPrivateBroadcastInfo().empty());
    EXPECT_TRUE(InPool(a, tx));
}

// Filled at load time: commands are only appended while the server is not
// marked running, and other suites leave it so.
CRPCTable& OrphanTable()
{
    static CRPCTable t;
    return t;
}
const bool g_orphan_table{[] {
    RegisterMempoolRPCCommands(OrphanTable());
    return true;
}()};

// getorphantxs over a node's peer manager, lent to a node context.
struct OrphanRpc {
    TestP2PNode& owner;
    node::NodeContext ctx;
    explicit OrphanRpc(TestP2PNode& n) : owner{n}
    {
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
        ctx.peerman = std::move(owner.peerman);
    }
    ~OrphanRpc() { owner.peerman = std::move(ctx.peerman); }
    UniValue Call(const std::string& params)
    {
        JSONRPCRequest req;
        req.method = "getorphantxs";
        EXPECT_TRUE(req.params.read(params)) << params;
        req.context = &ctx;
        return OrphanTable().execute(req);
    }
    std::pair<int, std::string> Error(const std::string& params)
    {
        try {
            Call(params);
        } catch (const UniValue& e) {
            return {e.find_value("code").get_int<int>(), e.find_value("message").get_str()};
        }
        return {0, ""};
    }
};

TEST_F(TxRelayTest, GetOrphanTxsListsEachOrphanWithItsAnnouncers)
{
    Wallet w;
    TestP2PNode a{RelayNode()};
    ASSERT_TRUE(Load(a, w));
    TestPeer sender{48}, second{49}, third{50};
    const NodeId s{Connect(sender, a, true)};
    const NodeId id2{Connect(second, a, true)};
    const NodeId id3{Connect(third, a, true)};
    std::vector<NodeId> node_ids{a.Peers()};
    std::sort(node_ids.begin(), node_ids.end());
    {
        OrphanRpc rpc{a};
        EXPECT_EQ(rpc.Call("[]").write(), "[]");
        EXPECT_EQ(rpc.Error("[3]"), std::make_pair(-8, std::string{"Invalid verbosity value 3"}));
    }

    const CTransactionRef parent{w.Pay(w.coinbases[0], 1000)};
    const CTransactionRef child{w.Pay(testlib::AcceptSetup::Out(parent, 0), 1000)};
    // The same txid with another (unchecked) signature.
    CMutableTransaction m{*child};
    m.vin[0].scriptWitness.stack[0].assign(72, 0x30);
    const CTransactionRef twin{std::make_shared<const CTransaction>(std::move(m))};
    ASSERT_EQ(twin->GetHash(), child->GetHash());
    sender.Send(s, NetMsgType::TX, TxPayload(child));
    sender.Send(s, NetMsgType::TX, TxPayload(twin));
    sender.Settle(s);
    // A repeated tx is already had; only an inv adds an announcer.
    const CInv inv{MSG_WTX, child->GetWitnessHash().ToUint256()};
    second.Send(id2, NetMsgType::INV, InvPayload({inv}));
    third.Send(id3, NetMsgType::INV, InvPayload({inv}));
    second.Settle(id2);
    third.Settle(id3);

    OrphanRpc rpc{a};
    const std::string txid{child->GetHash().ToString()};
    EXPECT_EQ(rpc.Call("[]").write(), "[\"" + txid + "\",\"" + txid + "\"]");
    EXPECT_EQ(rpc.Call("[null]").write(), rpc.Call("[0]").write());
    const UniValue one{rpc.Call("[1]")};
    ASSERT_EQ(one.size(), 2u);
    for (size_t i = 0; i < one.size(); ++i) {
        const UniValue& o{one[i]};
        const bool is_child{o.find_value("wtxid").get_str() == child->GetWitnessHash().ToString()};
        EXPECT_EQ(o.get_keys(), (std::vector<std::string>{"txid", "wtxid", "bytes", "vsize", "weight", "from"}));
        EXPECT_EQ(o.find_value("txid").get_str(), txid);
        // One input and one output, both P2WPKH: 82 bytes without the
        // witness, 192 with it.
        EXPECT_EQ(o.find_value("bytes").get_int<int>(), 192);
        EXPECT_EQ(o.find_value("weight").get_int<int>(), 438);
        EXPECT_EQ(o.find_value("vsize").get_int<int>(), 110);
        const std::vector<NodeId> from{is_child ? node_ids : std::vector<NodeId>{node_ids[0]}};
        UniValue want{UniValue::VType::Array};
        for (NodeId n : from) want.push_back(n);
        EXPECT_EQ(o.find_value("from").write(), want.write()) << is_child;
    }
    const UniValue two{rpc.Call("[2]")};
    ASSERT_EQ(two.size(), 2u);
    for (size_t i = 0; i < two.size(); ++i) {
        EXPECT_EQ(two[i].get_keys().back(), "hex");
        const bool is_child{two[i].find_value("wtxid").get_str() == child->GetWitnessHash().ToString()};
        EXPECT_EQ(two[i].find_value("hex").get_str(), EncodeHexTx(is_child ? *child : *twin));
    }

    const struct {
        std::string params;
        int code;
        std::string message;
    } errors[]{
        {"[true]", -3, "Verbosity was boolean but only integer allowed"},
        {"[false]", -3, "Verbosity was boolean but only integer allowed"},
        {"[-1]", -8, "Invalid verbosity value -1"},
        {"[\"1\"]", -3, "JSON value of type string is not of expected type number"},
        {"[2147483648]", -1, "JSON integer out of range"},
        {"[1.5]", -1, "JSON integer out of range"},
    };
    for (const auto& e : errors) EXPECT_EQ(rpc.Error(e.params), std::make_pair(e.code, e.message)) << e.params;
    rpc.ctx.peerman.swap(a.peerman);
    EXPECT_EQ(rpc.Error("[]"), std::make_pair(-31, std::string{"Error: Peer-to-peer functionality missing or disabled"}));
    rpc.ctx.peerman.swap(a.peerman);
}

} // namespace
