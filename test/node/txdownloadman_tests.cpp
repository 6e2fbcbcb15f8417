// The transaction download manager: request delays and the per-peer cap,
// expiry and notfound hand-over, the reject and confirmed filters and their
// resets, orphan storage and resolution by other announcers, reconsiderable
// rejects paired with a same-peer child into a package, and the emptiness
// checks. Most cases construct the validation results; one runs a real chain
// and mempool through the whole orphan-to-package road. The tracker's and
// the orphanage's invariant checks run after the mutating steps.
#include <node/txdownloadman.h>
#include <node/txdownloadman_impl.h>

#include <consensus/validation.h>
#include <logging.h>
#include <primitives/block.h>
#include <random.h>
#include <util/time.h>

#include <kernel/mempool_accept_fixture.h>
#include <kernel/mempool_fixture.h>

#include "../lib/logcapture.h"
#include "../lib/rawtx.h"
#include "../lib/signing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using node::TxDownloadConnectionInfo;
using node::TxDownloadManagerImpl;
using testlib::FakeTxid;
using testlib::MakeTx;

// A's value matters: the package test spells out "sender=1" in the expected text, so A must stay
// 1. D is the peer that no test connects; the tests that use it check that an unknown peer leaves
// no trace.
constexpr NodeId A{1}, B{2}, C{3}, D{4};

// Calls with the same n and another index name two outputs of one parent, which is how a test gets
// more inputs than distinct parents.
COutPoint Prevout(uint64_t n, uint32_t index = 0) { return COutPoint{FakeTxid(n), index}; }
COutPoint Spending(const CTransactionRef& tx, uint32_t n = 0) { return COutPoint{tx->GetHash(), n}; }

// A transaction whose wtxid differs from its txid; tag picks the witness.
CTransactionRef WitnessTx(const std::vector<COutPoint>& prevouts, unsigned char tag = 1)
{
    CMutableTransaction mtx{testlib::ShapedTx(prevouts, 2)};
    // The txid does not cover the witness, so two tags over the same prevouts give one txid and
    // two wtxids. Only input 0 gets a witness, so prevouts must not be empty.
    mtx.vin[0].scriptWitness.stack = {{tag}};
    return testlib::ToRef(std::move(mtx));
}

TxValidationState Refusal(TxValidationResult result)
{
    TxValidationState state;
    state.Invalid(result, "test-refusal");
    return state;
}

std::chrono::microseconds ClockNow()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
}

// Holds the manager's implementation class rather than its public wrapper, so that tests can reach
// the request tracker and the orphanage directly. The helpers Requests and Reject run both
// invariant checks after the call; a test that calls m directly has to call Check itself.
class TxDownloadTest : public ::testing::Test
{
protected:
    // Member order matters here. The manager's options refer to the pool and the random context,
    // so both must be built before m and destroyed after it, and m_t0 must be read once the
    // fixture has pinned the clock.
    testlib::PoolFixture m_pool; // pins the clock
    FastRandomContext m_rng{true};
    TxDownloadManagerImpl m{{*m_pool.pool, m_rng, /*m_deterministic_txrequest=*/true}};
    const std::chrono::microseconds m_t0{ClockNow()};

    void Connect(NodeId peer, bool preferred = true, bool relay = false, bool wtxid = true)
    {
        m.ConnectedPeer(peer, TxDownloadConnectionInfo{preferred, relay, wtxid});
    }
    void Check() const
    {
        m.m_txrequest.CheckInvariants();
        m.m_orphanage->CheckInvariants();
    }
    // This is not a pure query: what it returns counts as requested from that peer from then on.
    // Asking again at the same time does not give the same answer, and asking one peer first can
    // leave nothing for another.
    std::vector<GenTxid> Requests(NodeId peer, std::chrono::microseconds at)
    {
        auto r{m.GetRequestsToSend(peer, at)};
        Check();
        return r;
    }
    // With first set to false, a reconsiderable refusal does not look for a child to build a
    // package with.
    node::RejectedTxTodo Reject(const CTransactionRef& tx, TxValidationResult result, NodeId peer, bool first = true)
    {
        auto todo{m.MempoolRejectedTx(tx, Refusal(result), peer, first)};
        Check();
        return todo;
    }
    // By default a reconsiderable reject does not count as had, since a child may still pay for
    // it. Pass true to count those rejects too.
    bool Have(const GenTxid& gtxid, bool include_reconsiderable = false)
    {
        return m.AlreadyHaveTx(gtxid, include_reconsiderable);
    }
};

// The delays add up: 2 s for a peer that is not preferred, 2 s for a txid announcement while some
// peer relays by wtxid, and 2 s for a peer with 100 requests in flight. The row with all three
// therefore expects 6 s, and a preferred peer with only the last expects 2 s.
TEST_F(TxDownloadTest, RequestDelays)
{
    struct Case {
        const char* name;
        bool preferred;
        bool relay_permission;
        bool by_txid;
        bool wtxid_peer_elsewhere;
        bool overloaded;
        std::chrono::seconds delay;
    };
    constexpr Case kCases[]{
        {"preferred txid, no wtxid peer", true, false, true, false, false, 0s},
        {"preferred wtxid, wtxid peer", true, false, false, true, false, 0s},
        {"non-preferred wtxid", false, false, false, true, false, 2s},
        {"non-preferred txid, wtxid peer", false, false, true, true, false, 4s},
        {"non-preferred txid, wtxid peer, overloaded", false, false, true, true, true, 6s},
        {"preferred overloaded", true, false, false, false, true, 2s},
        {"relay permission is never overloaded", true, true, false, false, true, 0s},
    };
    uint64_t n{0};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh manager, so that neither the 100 requests in flight nor the
        // wtxid-relaying peer of one row changes the delays of the next.
        TxDownloadManagerImpl dm{{*m_pool.pool, m_rng, true}};
        constexpr NodeId peer{7}, other{8};
        // The peer under test never relays by wtxid itself, so whether such a peer exists depends
        // only on the optional second connection.
        dm.ConnectedPeer(peer, {c.preferred, c.relay_permission, /*m_wtxid_relay=*/false});
        if (c.wtxid_peer_elsewhere) dm.ConnectedPeer(other, {true, false, true});
        auto t{m_t0};
        if (c.overloaded) {
            // Ten seconds is past the delay of these announcements but short of the 60 s expiry,
            // so all 100 are handed out at once and are still in flight when the announcement
            // under test arrives.
            for (int i = 0; i < 100; ++i) dm.AddTxAnnouncement(peer, Wtxid::FromUint256(FakeTxid(++n).ToUint256()), t);
            t += 10s;
            ASSERT_EQ(dm.GetRequestsToSend(peer, t).size(), 100u);
            ASSERT_EQ(dm.m_txrequest.CountRequested(peer), 100u);
        }
        const uint256 hash{FakeTxid(++n).ToUint256()};
        const GenTxid gtxid{c.by_txid ? GenTxid{Txid::FromUint256(hash)} : GenTxid{Wtxid::FromUint256(hash)}};
        EXPECT_FALSE(dm.AddTxAnnouncement(peer, gtxid, t));
        if (c.delay > 0s) {
            // One microsecond early must give nothing and the exact time must give the request,
            // which pins the delay from both sides. With no delay there is no earlier moment after
            // the announcement to try.
            EXPECT_TRUE(dm.GetRequestsToSend(peer, t + c.delay - 1us).empty());
        }
        EXPECT_EQ(dm.GetRequestsToSend(peer, t + c.delay), std::vector<GenTxid>{gtxid});
        dm.m_txrequest.CheckInvariants();
    }
}

TEST_F(TxDownloadTest, AnnouncementCapLiftedByRelayPermission)
{
    Connect(A);
    Connect(B, true, /*relay=*/true);
    for (uint64_t i = 0; i < 5000; ++i) {
        m.AddTxAnnouncement(A, FakeTxid(i), m_t0);
        m.AddTxAnnouncement(B, FakeTxid(i), m_t0);
    }
    // The return value says whether we already have the transaction, not whether the announcement
    // was recorded. It is false for both peers here, and only the counts tell them apart: A stays
    // at 5000 and B reaches 5001.
    EXPECT_FALSE(m.AddTxAnnouncement(A, FakeTxid(5000), m_t0));
    EXPECT_FALSE(m.AddTxAnnouncement(B, FakeTxid(5000), m_t0));
    EXPECT_EQ(m.m_txrequest.Count(A), 5000u);
    EXPECT_EQ(m.m_txrequest.Count(B), 5001u);
    // Peers that never finished the handshake record nothing.
    EXPECT_FALSE(m.AddTxAnnouncement(C, FakeTxid(1), m_t0));
    EXPECT_EQ(m.m_txrequest.Count(C), 0u);
    Check();
}

TEST_F(TxDownloadTest, OrphanResolutionCountsEachMissingParentAgainstTheCap)
{
    Connect(A);
    Connect(B);
    Connect(C);
    // Three inputs but two distinct parents, because outputs 0 and 1 of the first one are both
    // spent. The cap must therefore count two requests: 4999 + 2 = 5001 is over 5000, while 4998 +
    // 2 = 5000 just fits.
    const auto orphan{MakeTx({Prevout(1), Prevout(2), Prevout(1, 1)})};
    ASSERT_EQ(Reject(orphan, TxValidationResult::TX_MISSING_INPUTS, A).m_unique_parents,
              (std::vector<Txid>{FakeTxid(1), FakeTxid(2)}));
    // B at 4999 cannot take two more; C at 4998 can.
    for (uint64_t i = 0; i < 4999; ++i) m.AddTxAnnouncement(B, FakeTxid(100 + i), m_t0);
    for (uint64_t i = 0; i < 4998; ++i) m.AddTxAnnouncement(C, FakeTxid(100 + i), m_t0);
    // Both calls return true because the orphan is already stored, whether or not the peer was
    // taken on as an announcer. B's refusal is all or nothing: its count stays at 4999 instead of
    // taking one parent to reach 5000.
    EXPECT_TRUE(m.AddTxAnnouncement(B, orphan->GetWitnessHash(), m_t0));
    EXPECT_TRUE(m.AddTxAnnouncement(C, orphan->GetWitnessHash(), m_t0));
    EXPECT_FALSE(m.m_orphanage->ContainsAnnouncement(orphan->GetWitnessHash(), B));
    EXPECT_TRUE(m.m_orphanage->ContainsAnnouncement(orphan->GetWitnessHash(), C));
    EXPECT_EQ(m.m_txrequest.Count(B), 4999u);
    EXPECT_EQ(m.m_txrequest.Count(C), 5000u);
    Check();
}

TEST_F(TxDownloadTest, OrphanAnnouncedByOthers)
{
    for (NodeId p : {A, B, C}) Connect(p);
    const auto parent{MakeTx({Prevout(1)})}, parent2{MakeTx({Prevout(2)})};
    const auto orphan{MakeTx({Spending(parent), Spending(parent2)})};
    Reject(orphan, TxValidationResult::TX_MISSING_INPUTS, A);
    ASSERT_TRUE(m.m_orphanage->ContainsAnnouncement(orphan->GetWitnessHash(), A));
    // The orphan's parents were announced on A's behalf, by txid.
    EXPECT_EQ(m.m_txrequest.Count(A), 2u);

    // Another announcer of the orphan is asked for the parents too.
    EXPECT_TRUE(m.AddTxAnnouncement(B, orphan->GetWitnessHash(), m_t0));
    EXPECT_TRUE(m.m_orphanage->ContainsAnnouncement(orphan->GetWitnessHash(), B));
    EXPECT_EQ(m.m_txrequest.Count(B), 2u);
    // A second announcement by an announcer adds nothing.
    EXPECT_TRUE(m.AddTxAnnouncement(A, orphan->GetWitnessHash(), m_t0));
    EXPECT_EQ(m.m_txrequest.Count(A), 2u);
    // An unknown peer's announcement is "have", and records nothing.
    EXPECT_TRUE(m.AddTxAnnouncement(D, orphan->GetWitnessHash(), m_t0));
    EXPECT_FALSE(m.m_orphanage->ContainsAnnouncement(orphan->GetWitnessHash(), D));

    // Once every parent is had, a new announcer is not added.
    CBlock block;
    block.vtx = {parent, parent2};
    m.BlockConnected(block);
    Check();
    ASSERT_TRUE(m.m_orphanage->ContainsTx(orphan->GetWitnessHash())) << "a block of its parents keeps the orphan";
    EXPECT_TRUE(m.AddTxAnnouncement(C, orphan->GetWitnessHash(), m_t0));
    EXPECT_FALSE(m.m_orphanage->ContainsAnnouncement(orphan->GetWitnessHash(), C));
    EXPECT_EQ(m.m_txrequest.Count(C), 0u);
    Check();
}

// A package here is one parent and one child, so an orphan can pay for one reconsiderable parent
// but not for two. One parent rejected for good is enough to refuse the orphan, even when the
// other is unknown.
TEST_F(TxDownloadTest, OrphanWithRejectedParents)
{
    enum Parent { UNKNOWN, RECONSIDERABLE, REJECTED };
    struct Case {
        const char* name;
        Parent first, second;
        bool kept;
    };
    constexpr Case kCases[]{
        {"unknown parents", UNKNOWN, UNKNOWN, true},
        {"one reconsiderable parent", RECONSIDERABLE, UNKNOWN, true},
        {"two reconsiderable parents", RECONSIDERABLE, RECONSIDERABLE, false},
        {"one rejected parent", UNKNOWN, REJECTED, false},
    };
    uint64_t n{0};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TxDownloadManagerImpl dm{{*m_pool.pool, m_rng, true}};
        dm.ConnectedPeer(A, {true, false, true});
        // Parents without witness: the reconsiderable filter holds wtxids and
        // an orphan names its parents by txid.
        const auto p1{MakeTx({Prevout(++n)})}, p2{MakeTx({Prevout(++n)})};
        for (const auto& [parent, kind] : {std::pair{p1, c.first}, std::pair{p2, c.second}}) {
            if (kind == UNKNOWN) continue;
            const auto result{kind == RECONSIDERABLE ? TxValidationResult::TX_RECONSIDERABLE
                                                     : TxValidationResult::TX_CONSENSUS};
            dm.MempoolRejectedTx(parent, Refusal(result), A, true);
        }
        const auto orphan{WitnessTx({Spending(p1), Spending(p2)})};
        // The orphan is announced first so that the later count also covers its own entry. For an
        // orphan that is not kept, the count must fall to zero, meaning that this announcement
        // went too.
        dm.AddTxAnnouncement(A, orphan->GetWitnessHash(), m_t0);
        const auto todo{dm.MempoolRejectedTx(orphan, Refusal(TxValidationResult::TX_MISSING_INPUTS), A, true)};
        dm.m_txrequest.CheckInvariants();
        dm.m_orphanage->CheckInvariants();

        EXPECT_EQ(dm.m_orphanage->ContainsTx(orphan->GetWitnessHash()), c.kept);
        EXPECT_EQ(dm.m_txrequest.Count(A) > 0, c.kept) << "only a kept orphan's parents are fetched";
        EXPECT_EQ(todo.m_unique_parents.empty(), !c.kept);
        if (c.kept) {
            // A reconsiderable parent stays wanted: this orphan may pay for it.
            EXPECT_EQ(todo.m_unique_parents.size(), 2u);
        }
        // Rejected for good: both ids, so neither form is fetched again.
        dm.m_orphanage->RemoveTx(orphan->GetWitnessHash());
        // The orphan had to leave the orphanage before these checks, because a stored orphan
        // counts as had by its wtxid. What remains is the answer of the filters alone.
        EXPECT_EQ(dm.AlreadyHaveTx(orphan->GetHash(), false), !c.kept);
        EXPECT_EQ(dm.AlreadyHaveTx(orphan->GetWitnessHash(), false), !c.kept);
    }
}

// A refusal normally marks only the wtxid, since the same txid may come back with another witness.
// TX_INPUTS_NOT_STANDARD concerns the outputs being spent, which the txid commits to, so it marks
// both ids. TX_WITNESS_STRIPPED marks neither, as the complete transaction may still arrive.
TEST_F(TxDownloadTest, RejectionCodesFillTheRightFilters)
{
    struct Case {
        TxValidationResult result;
        bool wtxid_rejected, txid_rejected, reconsiderable, extra;
    };
    constexpr Case kCases[]{
        {TxValidationResult::TX_CONSENSUS, true, false, false, true},
        {TxValidationResult::TX_NOT_STANDARD, true, false, false, true},
        {TxValidationResult::TX_INPUTS_NOT_STANDARD, true, true, false, true},
        {TxValidationResult::TX_RECONSIDERABLE, false, false, true, true},
        {TxValidationResult::TX_WITNESS_STRIPPED, false, false, false, false},
    };
    for (NodeId p : {A, B}) Connect(p);
    uint64_t n{0};
    for (const Case& c : kCases) {
        SCOPED_TRACE(static_cast<int>(c.result));
        const auto tx{WitnessTx({Prevout(++n)})};
        // Stored as an orphan earlier, waiting under both ids.
        m.m_orphanage->AddTx(tx, B);
        m.AddTxAnnouncement(A, tx->GetHash(), m_t0);
        const auto todo{Reject(tx, c.result, A)};
        EXPECT_EQ(todo.m_should_add_extra_compact_tx, c.extra);
        EXPECT_FALSE(todo.m_package_to_validate);
        EXPECT_FALSE(m.m_orphanage->ContainsTx(tx->GetWitnessHash())) << "only missing inputs keep an orphan";
        EXPECT_EQ(Have(tx->GetWitnessHash()), c.wtxid_rejected);
        EXPECT_EQ(Have(tx->GetHash()), c.txid_rejected);
        // Asked this way, a reconsiderable reject counts as had as well, so the TX_RECONSIDERABLE
        // row is false in the check by wtxid above and true here.
        EXPECT_EQ(Have(tx->GetWitnessHash(), true), c.wtxid_rejected || c.reconsiderable);
        // A txid still wanted stays announced.
        EXPECT_EQ(m.m_txrequest.Count(A), c.txid_rejected ? 0u : 1u);
        // Drops what is left of A's announcements so that the next row counts from zero. A stays
        // connected to the manager, and its next announcement is recorded as usual.
        m.m_txrequest.RemovePeer(A);
    }
    // Without a witness the txid is the wtxid: any refusal covers both forms.
    const auto plain{MakeTx({Prevout(++n)})};
    Reject(plain, TxValidationResult::TX_CONSENSUS, A);
    EXPECT_TRUE(Have(plain->GetHash()));
}

TEST_F(TxDownloadTest, ReconsiderableRejectPairsWithSamePeerChild)
{
    testlib::LogCapture log;
    // The message checked below is written only while its category is on. The logger is shared by
    // the whole process, so the category is switched off again at the end.
    LogInstance().EnableCategory(VeltrixLog::TXPACKAGES);
    for (NodeId p : {A, B, C}) Connect(p);
    const auto parent{WitnessTx({Prevout(1)})};
    // No package yet: the parent lands in the reconsiderable filter, but no child of it is stored.
    EXPECT_FALSE(Reject(parent, TxValidationResult::TX_RECONSIDERABLE, A).m_package_to_validate);

    // Not requested again...
    EXPECT_TRUE(m.AddTxAnnouncement(B, parent->GetWitnessHash(), m_t0));
    EXPECT_TRUE(Requests(B, m_t0 + 10s).empty());
    // ...and when sent anyway, not validated alone.
    auto [validate, package]{m.ReceivedTx(A, parent)};
    EXPECT_FALSE(validate);
    EXPECT_FALSE(package);

    // A's child of it becomes an orphan, and the parent is asked of A again.
    const auto child{WitnessTx({Spending(parent), Prevout(2)})};
    const auto todo{Reject(child, TxValidationResult::TX_MISSING_INPUTS, A)};
    std::vector<Txid> parents{FakeTxid(2), parent->GetHash()};
    // The parents come back in ascending txid order, and where the parent's real hash falls
    // relative to the made-up one is not known beforehand, so the expected list is sorted too.
    std::sort(parents.begin(), parents.end());
    EXPECT_EQ(todo.m_unique_parents, parents);
    // MempoolRejectedTx takes no time argument, so the parents' requests are timed from the node
    // clock. They are made by txid while wtxid-relaying peers are connected, which costs even a
    // preferred peer 2 s.
    const auto requested{Requests(A, ClockNow() + 2s)};
    EXPECT_NE(std::find(requested.begin(), requested.end(), GenTxid{parent->GetHash()}), requested.end());

    // The same delivery as before now finds A's child in the orphanage. The parent is still not to
    // be validated alone; the pair is returned in its place, parent first.
    std::tie(validate, package) = m.ReceivedTx(A, parent);
    EXPECT_FALSE(validate);
    ASSERT_TRUE(package);
    EXPECT_EQ(package->m_txns, (Package{parent, child}));
    EXPECT_EQ(package->m_senders, (std::array<NodeId, 2>{A, A}));
    EXPECT_EQ(package->ToString(), "parent " + parent->GetHash().ToString() + " (wtxid=" +
                                       parent->GetWitnessHash().ToString() + ", sender=1) + child " +
                                       child->GetHash().ToString() + " (wtxid=" + child->GetWitnessHash().ToString() +
                                       ", sender=1)");
    EXPECT_NE(log.Take().find("found tx " + parent->GetHash().ToString() + " (wtxid=" +
                              parent->GetWitnessHash().ToString() +
                              ") in reconsiderable rejects, looking for child in orphanage"),
              std::string::npos);

    // Another peer's orphans are not offered with its copy of the parent.
    EXPECT_FALSE(m.ReceivedTx(C, parent).second);

    // Refused as a package: that pair is never offered again.
    m.MempoolRejectedPackage(package->m_txns);
    EXPECT_FALSE(m.ReceivedTx(A, parent).second);
    // A second child from A still pairs, and a reconsiderable refusal of the
    // parent itself finds it at once.
    const auto child2{WitnessTx({Spending(parent, 1)})};
    // This child spends output 1 and the first one output 0, so they do not conflict. The first
    // child's pair is already refused, which leaves child2 as the one to be offered.
    Reject(child2, TxValidationResult::TX_MISSING_INPUTS, A);
    EXPECT_EQ(m.ReceivedTx(A, parent).second->m_txns.back(), child2);
    EXPECT_EQ(Reject(parent, TxValidationResult::TX_RECONSIDERABLE, A).m_package_to_validate->m_txns.back(), child2);
    EXPECT_FALSE(Reject(parent, TxValidationResult::TX_RECONSIDERABLE, A, /*first=*/false).m_package_to_validate);
    LogInstance().DisableCategory(VeltrixLog::TXPACKAGES);
}

// A new tip clears both reject filters, since a refusal may no longer hold, but keeps the
// confirmed filter. A disconnected block does the reverse: its transactions may be needed again,
// while the rejects stay.
TEST_F(TxDownloadTest, FilterResets)
{
    enum Recorded { REJECTED, RECONSIDERABLE, CONFIRMED };
    struct Case {
        const char* name;
        Recorded recorded;
        bool tip_change; // else a block disconnection
        bool wanted_after;
    };
    constexpr Case kCases[]{
        {"rejected, tip change", REJECTED, true, true},
        {"reconsiderable, tip change", RECONSIDERABLE, true, true},
        {"confirmed, tip change", CONFIRMED, true, false},
        {"rejected, disconnection", REJECTED, false, false},
        {"confirmed, disconnection", CONFIRMED, false, true},
    };
    Connect(A);
    uint64_t n{0};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto tx{WitnessTx({Prevout(++n)})};
        if (c.recorded == REJECTED) Reject(tx, TxValidationResult::TX_CONSENSUS, A);
        if (c.recorded == RECONSIDERABLE) Reject(tx, TxValidationResult::TX_RECONSIDERABLE, A);
        if (c.recorded == CONFIRMED) {
            CBlock block;
            block.vtx = {tx};
            m.BlockConnected(block);
        }
        // True here means the id is filtered and nothing was recorded. The repeat of this call
        // after the reset is therefore the first announcement that can be stored.
        ASSERT_TRUE(m.AddTxAnnouncement(A, tx->GetWitnessHash(), m_t0));
        if (c.tip_change) {
            m.ActiveTipChange();
        } else {
            m.BlockDisconnected();
        }
        EXPECT_EQ(!m.AddTxAnnouncement(A, tx->GetWitnessHash(), m_t0), c.wanted_after);
        // A is preferred and announces by wtxid, so a wanted transaction is due at the very time
        // of its announcement.
        EXPECT_EQ(Requests(A, m_t0) == std::vector<GenTxid>{tx->GetWitnessHash()}, c.wanted_after);
        m.m_txrequest.RemovePeer(A);
    }
}

TEST_F(TxDownloadTest, ConfirmedFilterTakesWtxidOnlyWithWitness)
{
    Connect(A);
    Connect(B);
    const auto witness_tx{WitnessTx({Prevout(1)}, 1)};
    const auto variant{WitnessTx({Prevout(1)}, 2)}; // same txid, other witness
    const auto plain{MakeTx({Prevout(2)})};
    m.AddTxAnnouncement(A, witness_tx->GetWitnessHash(), m_t0);
    m.AddTxAnnouncement(B, witness_tx->GetHash(), m_t0);
    m.AddTxAnnouncement(A, plain->GetHash(), m_t0);
    CBlock block;
    block.vtx = {plain, witness_tx};
    // One block must clear announcements made under either id: A's by wtxid and B's by txid for
    // the same transaction, and A's for the one without witness.
    m.BlockConnected(block);
    Check();
    EXPECT_EQ(m.m_txrequest.Size(), 0u);
    EXPECT_TRUE(Have(witness_tx->GetHash()));
    EXPECT_TRUE(Have(witness_tx->GetWitnessHash()));
    EXPECT_TRUE(Have(plain->GetHash()));
    // The variant shares the confirmed txid, but lookups go by the exact id, so its wtxid is still
    // unknown.
    EXPECT_FALSE(Have(variant->GetWitnessHash()));

    // Counted by the filter's generations (a new one every 24000 insertions):
    // 12001 transactions without witness are 12001 insertions, with witness
    // 24002.
    for (const bool with_witness : {false, true}) {
        TxDownloadManagerImpl dm{{*m_pool.pool, m_rng, true}};
        CBlock big;
        for (uint64_t i = 0; i < 12001; ++i) {
            big.vtx.push_back(with_witness ? WitnessTx({Prevout(1000 + i)}) : MakeTx({Prevout(1000 + i)}));
        }
        dm.BlockConnected(big);
        EXPECT_EQ(dm.RecentConfirmedTransactionsFilter().Generation(), with_witness ? 2 : 1) << with_witness;
    }
}

TEST_F(TxDownloadTest, ExpiryAndNotFoundHandTheRequestOver)
{
    testlib::LogCapture log;
    LogInstance().EnableCategory(VeltrixLog::NET);
    Connect(A);
    Connect(B);
    const Wtxid wtxid{Wtxid::FromUint256(FakeTxid(1).ToUint256())};
    m.AddTxAnnouncement(A, wtxid, m_t0);
    m.AddTxAnnouncement(B, wtxid, m_t0);
    // Both announcements are due at once and the tracker picks one of the two peers. The test must
    // not assume which, so it works out first and second from the answers.
    const auto from_a{Requests(A, m_t0)}, from_b{Requests(B, m_t0)};
    ASSERT_EQ(from_a.size() + from_b.size(), 1u) << "one peer at a time";
    const NodeId first{from_a.empty() ? B : A}, second{first == A ? B : A};

    // Unanswered for 60 s: the other announcer is asked, and whoever asks
    // first logs the expiry, whatever peer it belonged to.
    EXPECT_TRUE(Requests(second, m_t0 + 60s - 1us).empty());
    // Throws away what was logged so far, so that the search below sees only what the next call
    // writes.
    log.Take();
    EXPECT_EQ(Requests(second, m_t0 + 60s), std::vector<GenTxid>{wtxid});
    EXPECT_NE(log.Take().find("timeout of inflight wtx " + wtxid.ToString() + " from peer=" + std::to_string(first)),
              std::string::npos);

    // A notfound frees the next announcer at once.
    const Txid txid{FakeTxid(2)};
    m.AddTxAnnouncement(A, txid, m_t0);
    m.AddTxAnnouncement(B, txid, m_t0);
    const auto t1{m_t0 + 70s};
    // Asking A may itself make the request. If A gets nothing, B has to be asked too, or no
    // request would be in flight for the notfound to end.
    const NodeId asked{Requests(A, t1).empty() ? B : A};
    if (asked == B) {
        ASSERT_EQ(Requests(B, t1).size(), 1u);
    }
    const NodeId other{asked == A ? B : A};
    EXPECT_TRUE(Requests(other, t1).empty());
    m.ReceivedNotFound(asked, {txid});
    // The time is still t1, so the hand-over needs no expiry and no further delay.
    EXPECT_EQ(Requests(other, t1), std::vector<GenTxid>{txid});

    // What we came to have meanwhile is dropped instead of requested.
    const auto tx{MakeTx({m_pool.Confirmed()}, 1)};
    m.AddTxAnnouncement(A, tx->GetHash(), t1);
    m_pool.Add(tx);
    // The announcement became due 2 s after t1, but by then the transaction is in the pool.
    // Handing out requests checks again for what we have and forgets the announcement.
    EXPECT_TRUE(Requests(A, t1 + 2s).empty());
    std::vector<NodeId> peers;
    // An empty candidate list shows that the announcement is gone, not just held back.
    m.m_txrequest.ListCandidatePeers(tx->GetHash().ToUint256(), peers);
    EXPECT_TRUE(peers.empty());
    LogInstance().DisableCategory(VeltrixLog::NET);
}

TEST_F(TxDownloadTest, AcceptedParentQueuesItsOrphans)
{
    for (NodeId p : {A, B}) Connect(p);
    const auto parent{WitnessTx({Prevout(1)})};
    const auto child{MakeTx({Spending(parent)})};
    Reject(child, TxValidationResult::TX_MISSING_INPUTS, A);
    // The parent is now announced under both ids: by wtxid from B, and by txid from A through the
    // orphan. Accepting it must clear both.
    m.AddTxAnnouncement(B, parent->GetWitnessHash(), m_t0);
    EXPECT_FALSE(m.HaveMoreWork(A));

    m.MempoolAcceptedTx(parent);
    Check();
    EXPECT_EQ(m.m_txrequest.Size(), 0u) << "every announcement of the parent is done with";
    EXPECT_TRUE(m.HaveMoreWork(A));
    // Taking the child empties A's work set but leaves the orphan stored. It goes only once its
    // own outcome is reported, here by MempoolAcceptedTx.
    EXPECT_EQ(m.GetTxToReconsider(A), child);
    EXPECT_FALSE(m.HaveMoreWork(A));
    ASSERT_EQ(m.GetOrphanTransactions().size(), 1u);
    m.MempoolAcceptedTx(child);
    Check();
    EXPECT_TRUE(m.GetOrphanTransactions().empty());
}

TEST_F(TxDownloadTest, EmptyAfterTheLastPeerGoes)
{
    Connect(A, true, false, true);
    Connect(A, true, false, true); // twice: counted once
    Connect(B, false, true, false);
    Connect(C, false, false, true);
    for (NodeId p : {A, B, C, D}) m.CheckIsEmpty(p);
    const auto parent{WitnessTx({Prevout(1)})};
    const auto o1{WitnessTx({Spending(parent), Prevout(2)})}, o2{MakeTx({Spending(parent, 1)})};
    Reject(o1, TxValidationResult::TX_MISSING_INPUTS, A);
    Reject(o2, TxValidationResult::TX_MISSING_INPUTS, B);
    // The first orphan now has two announcers, A and C, so A's departure must remove only A's
    // share of it.
    m.AddTxAnnouncement(C, o1->GetWitnessHash(), m_t0);
    for (uint64_t i = 10; i < 20; ++i) {
        for (NodeId p : {A, B, C}) m.AddTxAnnouncement(p, FakeTxid(i), m_t0);
    }
    // Ten seconds is past every delay, so some announcements are in flight and others still wait
    // behind another peer's request. Disconnecting has to clear both kinds.
    for (NodeId p : {A, B, C}) Requests(p, m_t0 + 10s);
    m.MempoolAcceptedTx(parent); // work sets
    EXPECT_GT(m.m_txrequest.Size(), 0u);
    // A and C relay by wtxid and B does not, and A's second connection adds nothing, hence 2.
    EXPECT_EQ(m.m_num_wtxid_peers, 2u);

    for (NodeId p : {B, A, C}) {
        m.DisconnectedPeer(p);
        Check();
        m.CheckIsEmpty(p);
    }
    m.CheckIsEmpty();
    m.DisconnectedPeer(D); // never connected: no effect
    m.CheckIsEmpty();
}

TEST_F(TxDownloadTest, EmptinessChecksAbort)
{
    // The threadsafe style runs each death check in a newly started copy of the test program. The
    // abort happens there, so the manager in this process stays as it was and the test can go on.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Connect(A);
    m.AddTxAnnouncement(A, FakeTxid(1), m_t0);
    // The expected text is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(m.CheckIsEmpty(A), "m_txrequest.Count\\(nodeid\\) == 0");
    m.m_txrequest.RemovePeer(A);
    m.m_orphanage->AddTx(MakeTx({Prevout(2)}), A);
    EXPECT_DEATH(m.CheckIsEmpty(A), "m_orphanage->UsageByPeer\\(nodeid\\) == 0");
    m.m_orphanage->EraseForPeer(A);
    // A now holds no announcements and no orphans, so its own check passes. It is still connected
    // and counted as a wtxid-relaying peer, which is what makes the check of the whole manager
    // abort next.
    m.CheckIsEmpty(A);
    EXPECT_DEATH(m.CheckIsEmpty(), "m_num_wtxid_peers == 0");
    m.DisconnectedPeer(A);
    m.CheckIsEmpty();
}

// A parent below the fee floor and its child, sent in the wrong order by one
// peer, through real validation: the child waits as an orphan, the parent is
// fetched again and both enter the pool as one package.
class TxDownloadChainTest : public testlib::SigningContextTest
{
};

TEST_F(TxDownloadChainTest, OrphanAndLowFeeParentBecomeAPackage)
{
    testlib::AcceptSetup setup;
    FastRandomContext rng{true};
    // This test goes through the public class, so it can judge only by returned values, the list
    // of orphans and the emptiness checks.
    node::TxDownloadManager dm{{*setup.pool, rng, true}};
    dm.ConnectedPeer(A, {true, false, true});
    // The parent pays no fee and the child pays 20,000, so the parent fails alone and the two pass
    // only when their fees are judged together.
    const auto parent{setup.Pay(setup.coinbases[0], 0)};
    const auto child{setup.Pay(testlib::AcceptSetup::Out(parent, 0), 20'000)};
    const auto now{ClockNow()};

    // The child arrives first.
    EXPECT_FALSE(dm.AddTxAnnouncement(A, child->GetWitnessHash(), now));
    ASSERT_EQ(dm.GetRequestsToSend(A, now), std::vector<GenTxid>{child->GetWitnessHash()});
    auto [validate, package]{dm.ReceivedTx(A, child)};
    ASSERT_TRUE(validate);
    const auto child_result{setup.Submit(child)};
    ASSERT_EQ(child_result.m_state.GetResult(), TxValidationResult::TX_MISSING_INPUTS);
    const auto todo{dm.MempoolRejectedTx(child, child_result.m_state, A, true)};
    EXPECT_EQ(todo.m_unique_parents, std::vector<Txid>{parent->GetHash()});
    EXPECT_TRUE(todo.m_should_add_extra_compact_tx);
    EXPECT_EQ(dm.GetOrphanTransactions().size(), 1u);

    // The parent, fetched by txid, fails alone on its fee.
    ASSERT_EQ(dm.GetRequestsToSend(A, ClockNow() + 2s), std::vector<GenTxid>{parent->GetHash()});
    std::tie(validate, package) = dm.ReceivedTx(A, parent);
    // Unlike in the constructed case above, the parent has not been refused before, so it is first
    // sent to validation alone. Its refusal then finds the waiting child.
    ASSERT_TRUE(validate);
    const auto parent_result{setup.Submit(parent)};
    ASSERT_EQ(parent_result.m_state.GetResult(), TxValidationResult::TX_RECONSIDERABLE);
    package = dm.MempoolRejectedTx(parent, parent_result.m_state, A, true).m_package_to_validate;
    ASSERT_TRUE(package);
    EXPECT_EQ(package->m_txns, (Package{parent, child}));

    const auto package_result{setup.SubmitPackage(package->m_txns)};
    ASSERT_TRUE(package_result.m_state.IsValid());
    // Each member is reported separately, parent first as in the package. The report for the child
    // is what takes it out of the orphanage.
    for (const auto& tx : package->m_txns) dm.MempoolAcceptedTx(tx);
    EXPECT_TRUE(setup.InPool(parent));
    EXPECT_TRUE(setup.InPool(child));
    EXPECT_TRUE(dm.GetOrphanTransactions().empty());
    EXPECT_TRUE(dm.AddTxAnnouncement(A, parent->GetWitnessHash(), now)) << "in the pool now";

    dm.DisconnectedPeer(A);
    dm.CheckIsEmpty(A);
    dm.CheckIsEmpty();
}

} // namespace
