// The orphanage: what it stores and refuses, shared announcers, eviction
// order by peer score, work sets, removal by block and by peer, and trimming
// with more peers than latency points. Every mutating step is followed by the
// orphanage's own invariant check.
#include <node/txorphanage.h>

#include <logging.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <random.h>

#include "../lib/logcapture.h"
#include "../lib/rawtx.h"
#include "../lib/sanitizers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using node::CreateTxOrphanage;
using node::TxOrphanage;
using testlib::FakeTxid;
using testlib::MakeTx;
using testlib::ShapedTx;

COutPoint Prevout(uint64_t n) { return COutPoint{FakeTxid(n), 0}; }

bool Contains(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

class TxOrphanageTest : public ::testing::Test
{
protected:
    TxOrphanageTest() { LogInstance().EnableCategory(VeltrixLog::TXPACKAGES); }
    ~TxOrphanageTest() override { LogInstance().DisableCategory(VeltrixLog::TXPACKAGES); }

    void Reset(uint32_t latency_limit, int64_t per_peer) { m_orphanage = CreateTxOrphanage(latency_limit, per_peer); }

    // The mutating operations, each followed by the invariant check.
    bool Add(const CTransactionRef& tx, NodeId peer)
    {
        const bool r{m_orphanage->AddTx(tx, peer)};
        m_orphanage->CheckInvariants();
        return r;
    }
    bool Announce(const CTransactionRef& tx, NodeId peer)
    {
        const bool r{m_orphanage->AddAnnouncer(tx->GetWitnessHash(), peer)};
        m_orphanage->CheckInvariants();
        return r;
    }
    bool Remove(const CTransactionRef& tx)
    {
        const bool r{m_orphanage->RemoveTx(tx->GetWitnessHash())};
        m_orphanage->CheckInvariants();
        return r;
    }
    void EraseForPeer(NodeId peer)
    {
        m_orphanage->EraseForPeer(peer);
        m_orphanage->CheckInvariants();
    }
    void EraseForBlock(const std::vector<CTransactionRef>& txs)
    {
        CBlock block;
        block.vtx = txs;
        m_orphanage->EraseForBlock(block);
        m_orphanage->CheckInvariants();
    }
    std::vector<std::pair<Wtxid, NodeId>> AddChildren(const CTransactionRef& parent)
    {
        auto r{m_orphanage->AddChildrenToWorkSet(*parent, m_rng)};
        m_orphanage->CheckInvariants();
        return r;
    }
    CTransactionRef Take(NodeId peer)
    {
        auto r{m_orphanage->TakeTxToReconsider(peer)};
        m_orphanage->CheckInvariants();
        return r;
    }

    bool Has(const CTransactionRef& tx) const { return m_orphanage->ContainsTx(tx->GetWitnessHash()); }
    bool Has(const CTransactionRef& tx, NodeId peer) const { return m_orphanage->ContainsAnnouncement(tx->GetWitnessHash(), peer); }

    // A fresh one-input, one-output orphan (weight 240).
    CTransactionRef Fresh() { return MakeTx({Prevout(++m_counter)}); }
    CTransactionRef Weighing(int64_t weight)
    {
        auto tx{testlib::WithWeight(ShapedTx({Prevout(++m_counter)}, 1), weight)};
        EXPECT_TRUE(tx.has_value());
        EXPECT_EQ(GetTransactionWeight(**tx), weight);
        return *tx;
    }

    testlib::LogCapture m_log;
    std::unique_ptr<TxOrphanage> m_orphanage{CreateTxOrphanage()};
    FastRandomContext m_rng{true};
    uint64_t m_counter{0};
};

TEST_F(TxOrphanageTest, WeightLimit)
{
    struct Case {
        int64_t weight;
        bool stored;
    };
    for (const Case c : {Case{400000, true}, Case{400001, false}}) {
        Reset(node::DEFAULT_ORPHAN_LATENCY_LIMIT, node::DEFAULT_ORPHAN_USAGE_PER_PEER);
        const auto tx{Weighing(c.weight)};
        m_log.Take();
        EXPECT_EQ(Add(tx, 0), c.stored) << c.weight;
        const std::string lines{m_log.Take()};
        EXPECT_EQ(Has(tx), c.stored);
        EXPECT_EQ(m_orphanage->TotalOrphanUsage(), c.stored ? c.weight : 0);
        EXPECT_EQ(m_orphanage->UsageByPeer(0), c.stored ? c.weight : 0);
        EXPECT_EQ(m_orphanage->TotalAnnouncements(), c.stored ? 1u : 0u);
        EXPECT_EQ(Contains(lines, "ignoring large orphan tx (size: 400001, txid: " + tx->GetHash().ToString()), !c.stored) << lines;
    }
}

TEST_F(TxOrphanageTest, SharedAnnouncers)
{
    const auto tx{Fresh()};
    const int64_t weight{GetTransactionWeight(*tx)};
    const Wtxid& wtxid{tx->GetWitnessHash()};
    EXPECT_TRUE(Add(tx, 0));

    // The same transaction from another peer, as a separate object: an
    // announcer is added and the stored object is shared.
    const auto copy{testlib::ToRef(CMutableTransaction{*tx})};
    m_log.Take();
    EXPECT_FALSE(Add(copy, 1));
    EXPECT_TRUE(Contains(m_log.Take(), "added peer=1 as announcer of orphan tx " + tx->GetHash().ToString() + " (wtxid=" + wtxid.ToString() + ")\n"));
    EXPECT_EQ(m_orphanage->FindTx(wtxid).get(), tx.get());
    EXPECT_EQ(m_orphanage->CountUniqueOrphans(), 1u);
    EXPECT_EQ(m_orphanage->TotalAnnouncements(), 2u);
    EXPECT_EQ(m_orphanage->TotalOrphanUsage(), weight);
    EXPECT_EQ(m_orphanage->UsageByPeer(0), weight);
    EXPECT_EQ(m_orphanage->UsageByPeer(1), weight);

    // Repeats change nothing and log nothing.
    EXPECT_FALSE(Add(tx, 1));
    EXPECT_FALSE(Announce(tx, 0));
    EXPECT_EQ(m_log.Take(), "");
    EXPECT_EQ(m_orphanage->TotalAnnouncements(), 2u);
    EXPECT_FALSE(Announce(Fresh(), 2));

    EXPECT_TRUE(Announce(tx, 2));
    EXPECT_EQ(m_orphanage->AnnouncementsByPeer(2), 1u);
    const auto list{m_orphanage->ListOrphans()};
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].announcers, (std::set<NodeId>{0, 1, 2}));

    m_log.Take();
    EXPECT_TRUE(Remove(tx));
    EXPECT_TRUE(Contains(m_log.Take(), "(3 announcements)\n"));
    EXPECT_FALSE(Has(tx));
    EXPECT_EQ(m_orphanage->UsageByPeer(1), 0);
    EXPECT_FALSE(Remove(tx));
}

TEST_F(TxOrphanageTest, ListOrphansByWtxid)
{
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(Add(Fresh(), i % 3));
    const auto list{m_orphanage->ListOrphans()};
    ASSERT_EQ(list.size(), 20u);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a.tx->GetWitnessHash() < b.tx->GetWitnessHash();
    }));
}

// With the default limits, one peer over its budget loses its oldest
// announcement, its work set last; a second peer within its share is spared
// even while the global usage limit it brings is exceeded.
TEST_F(TxOrphanageTest, EvictsOldestOfPeerOverBudget)
{
    struct Case {
        bool small_peer;
        size_t fit; // orphans of weight 100000 that fit before the next evicts
    };
    for (const Case c : {Case{false, 4}, Case{true, 8}}) {
        Reset(node::DEFAULT_ORPHAN_LATENCY_LIMIT, node::DEFAULT_ORPHAN_USAGE_PER_PEER);
        const auto parent{MakeTx({Prevout(++m_counter)}, 1)};
        const auto small{Fresh()};
        if (c.small_peer) {
            ASSERT_TRUE(Add(small, 9));
        }
        std::vector<CTransactionRef> heavy;
        // The oldest spends the parent, so it can be put into the work set.
        heavy.push_back(testlib::WithWeight(ShapedTx({COutPoint{parent->GetHash(), 0}}, 1), 100000).value());
        while (heavy.size() < c.fit + 2) heavy.push_back(Weighing(100000));
        for (size_t i = 0; i < c.fit; ++i) ASSERT_TRUE(Add(heavy[i], 1));
        ASSERT_EQ(AddChildren(parent).size(), 1u);
        EXPECT_EQ(m_orphanage->TotalAnnouncements(), c.fit + c.small_peer);

        EXPECT_TRUE(Add(heavy[c.fit], 1));
        EXPECT_TRUE(Has(heavy[0])) << "work set goes last";
        EXPECT_FALSE(Has(heavy[1]));
        EXPECT_TRUE(Add(heavy[c.fit + 1], 1));
        EXPECT_FALSE(Has(heavy[2]));
        EXPECT_TRUE(Has(heavy[0]));
        EXPECT_TRUE(Has(heavy[c.fit + 1]));
        EXPECT_EQ(Has(small), c.small_peer);
        EXPECT_EQ(m_orphanage->AnnouncementsByPeer(1), c.fit);
    }
}

// The latency budget counts one point per announcement plus one per full ten
// inputs of each distinct orphan. (With the default limits one peer's
// usage binds long before its latency, so the usage budget is raised.)
TEST_F(TxOrphanageTest, EvictsOnLatencyScore)
{
    struct Case {
        size_t inputs;
        bool evicts;
    };
    for (const Case c : {Case{9, false}, Case{10, true}}) {
        Reset(30, 10000000);
        std::vector<CTransactionRef> singles;
        for (int i = 0; i < 29; ++i) {
            singles.push_back(Fresh());
            ASSERT_TRUE(Add(singles.back(), 0));
        }
        std::vector<COutPoint> prevouts;
        while (prevouts.size() < c.inputs) prevouts.push_back(Prevout(++m_counter));
        const auto wide{MakeTx(prevouts)};
        EXPECT_TRUE(Add(wide, 0));
        EXPECT_EQ(Has(singles[0]), !c.evicts) << c.inputs;
        EXPECT_TRUE(Has(singles[1]));
        EXPECT_TRUE(Has(wide));
        EXPECT_EQ(m_orphanage->TotalOrphanLatencyScore(), 30u);
        EXPECT_EQ(m_orphanage->LatencyScoreByPeer(0), c.evicts ? 28u + 2u : 29u + 1u);
    }
}

// Which peer is evicted from first when two are above their allowance.
TEST_F(TxOrphanageTest, EvictionOrderByScore)
{
    struct Step {
        NodeId peer;
        int64_t weight; // 0: a fresh 240-weight orphan; < 0: announce orphan number -weight - 1
    };
    struct Case {
        const char* name;
        uint32_t latency_limit;
        int64_t per_peer;
        std::vector<Step> steps;
        std::map<NodeId, uint32_t> announcements_after;
    };
    const std::vector<Case> cases{
        // 5/4 each, identical: the higher id goes first, though the lower
        // id triggered the trim.
        {"identical scores", 9, 1000000,
         {{7, 0}, {7, 0}, {7, 0}, {7, 0}, {7, 0}, {3, 0}, {3, 0}, {3, 0}, {3, 0}, {3, 0}},
         {{7, 4}, {3, 5}}},
        // Peer 2's latency 6/4 equals peer 9's usage 12000/8000 in value;
        // the smaller denominator ranks higher.
        {"equal values", 8, 8000,
         {{2, 0}, {2, 0}, {2, 0}, {2, 0}, {2, 0}, {2, 0}, {9, 4000}, {9, 4000}, {9, 4000}},
         {{2, 5}, {9, 3}}},
        // Peer 2's own fractions are 6/4 and 12000/8000; its score is 6/4,
        // above peer 9's 12000/8000.
        {"own fractions", 8, 8000,
         {{2, 1000}, {2, 1000}, {2, 1000}, {2, 1000}, {9, 4000}, {9, 4000}, {2, -5}, {2, -6}, {9, 4000}},
         {{2, 5}, {9, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset(c.latency_limit, c.per_peer);
        std::vector<CTransactionRef> made;
        for (const Step& s : c.steps) {
            if (s.weight < 0) {
                ASSERT_TRUE(Announce(made.at(size_t(-s.weight - 1)), s.peer));
            } else {
                made.push_back(s.weight == 0 ? Fresh() : Weighing(s.weight));
                ASSERT_TRUE(Add(made.back(), s.peer));
            }
        }
        for (const auto& [peer, count] : c.announcements_after) EXPECT_EQ(m_orphanage->AnnouncementsByPeer(peer), count) << peer;
        // In every case the evicted announcement is the first peer's oldest.
        EXPECT_FALSE(Has(made[0], c.steps[0].peer));
        EXPECT_TRUE(Has(made[1], c.steps[1].peer));
    }
}

TEST_F(TxOrphanageTest, WorkSets)
{
    // c spends both outputs of the parent and is announced by three peers.
    const auto parent{MakeTx({Prevout(++m_counter)}, 2)};
    const auto c{MakeTx({COutPoint{parent->GetHash(), 0}, COutPoint{parent->GetHash(), 1}})};
    const auto d{MakeTx({COutPoint{parent->GetHash(), 1}})};
    ASSERT_TRUE(Add(c, 0));
    ASSERT_TRUE(Announce(c, 1));
    ASSERT_TRUE(Announce(c, 2));
    ASSERT_TRUE(Add(d, 5));

    const auto added{AddChildren(parent)};
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].first, c->GetWitnessHash());
    EXPECT_EQ(added[1], (std::pair{d->GetWitnessHash(), NodeId{5}}));
    const NodeId chosen{added[0].second};
    for (NodeId p : {0, 1, 2}) EXPECT_EQ(m_orphanage->HasWorkForPeer(p), p == chosen) << p;
    EXPECT_TRUE(AddChildren(parent).empty());

    EXPECT_EQ(Take(chosen), c);
    EXPECT_FALSE(m_orphanage->HasWorkForPeer(chosen));
    EXPECT_EQ(Take(chosen), nullptr);
    EXPECT_TRUE(Has(c));
    // Out of every work set, it can be put into one again.
    const auto again{AddChildren(parent)};
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].first, c->GetWitnessHash());
}

TEST_F(TxOrphanageTest, WorkSetIsConsumedOldestFirst)
{
    const auto parent{MakeTx({Prevout(++m_counter)}, 3)};
    std::vector<CTransactionRef> children;
    for (uint32_t i = 0; i < 3; ++i) children.push_back(MakeTx({COutPoint{parent->GetHash(), i}}));
    // Added in descending wtxid order, so age and wtxid order disagree.
    std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a->GetWitnessHash() > b->GetWitnessHash(); });
    for (const auto& child : children) ASSERT_TRUE(Add(child, 4));
    ASSERT_EQ(AddChildren(parent).size(), 3u);
    for (const auto& child : children) EXPECT_EQ(Take(4), child);
    EXPECT_FALSE(m_orphanage->HasWorkForPeer(4));
}

TEST_F(TxOrphanageTest, WorkSetAnnouncerChoice)
{
    // A single announcer draws no randomness.
    const auto parent{MakeTx({Prevout(++m_counter)}, 1)};
    ASSERT_TRUE(Add(MakeTx({COutPoint{parent->GetHash(), 0}}), 3));
    FastRandomContext rng{true};
    ASSERT_EQ(m_orphanage->AddChildrenToWorkSet(*parent, rng).size(), 1u);
    EXPECT_EQ(rng.Rand64(), FastRandomContext{true}.Rand64());

    // Among three announcers each is chosen under some seed.
    std::set<NodeId> chosen;
    for (uint64_t seed = 0; seed < 40; ++seed) {
        Reset(node::DEFAULT_ORPHAN_LATENCY_LIMIT, node::DEFAULT_ORPHAN_USAGE_PER_PEER);
        const auto child{MakeTx({COutPoint{parent->GetHash(), 0}})};
        for (NodeId p : {10, 11, 12}) ASSERT_TRUE(p == 10 ? Add(child, p) : Announce(child, p));
        FastRandomContext seeded{FakeTxid(seed).ToUint256()};
        const auto added{m_orphanage->AddChildrenToWorkSet(*parent, seeded)};
        ASSERT_EQ(added.size(), 1u);
        chosen.insert(added[0].second);
    }
    EXPECT_EQ(chosen, (std::set<NodeId>{10, 11, 12}));
}

TEST_F(TxOrphanageTest, EraseForBlock)
{
    m_log.Take();
    EraseForBlock({Fresh()});
    EXPECT_EQ(m_log.Take(), "");

    const COutPoint shared{Prevout(++m_counter)};
    const auto x{MakeTx({shared})};
    const auto y{MakeTx({shared, Prevout(++m_counter)})}; // conflicts with x
    const auto z{Fresh()};
    const COutPoint other{Prevout(++m_counter)};
    const auto w{MakeTx({other})};
    ASSERT_TRUE(Add(x, 0));
    ASSERT_TRUE(Add(y, 1));
    ASSERT_TRUE(Add(z, 0));
    ASSERT_TRUE(Add(w, 0));
    ASSERT_TRUE(Announce(w, 1));

    // The block holds x itself and a spend that conflicts with w.
    const auto conflict{MakeTx({other}, 2)};
    m_log.Take();
    EraseForBlock({x, conflict});
    EXPECT_TRUE(Contains(m_log.Take(), "Erased 3 orphan transaction(s) included or conflicted by block\n"));
    EXPECT_FALSE(Has(x));
    EXPECT_FALSE(Has(y));
    EXPECT_FALSE(Has(w));
    EXPECT_TRUE(Has(z));
    EXPECT_EQ(m_orphanage->TotalAnnouncements(), 1u);
}

TEST_F(TxOrphanageTest, EraseForPeer)
{
    const auto mine1{Fresh()}, mine2{Fresh()}, shared{Fresh()};
    ASSERT_TRUE(Add(mine1, 1));
    ASSERT_TRUE(Add(shared, 2));
    ASSERT_TRUE(Add(mine2, 1));
    ASSERT_TRUE(Announce(shared, 1));

    m_log.Take();
    EraseForPeer(7);
    EXPECT_EQ(m_log.Take(), "");
    EraseForPeer(1);
    EXPECT_TRUE(Contains(m_log.Take(), "Erased 3 orphan transaction(s) from peer=1\n"));
    EXPECT_FALSE(Has(mine1));
    EXPECT_FALSE(Has(mine2));
    EXPECT_TRUE(Has(shared, 2));
    EXPECT_EQ(m_orphanage->AnnouncementsByPeer(1), 0u);
    EXPECT_EQ(m_orphanage->TotalOrphanUsage(), GetTransactionWeight(*shared));
}

// A peer leaving shrinks the global usage limit, so every way of removing its
// last orphan trims the one that is left over its own reservation.
TEST_F(TxOrphanageTest, RemovalTrimsRemainingPeer)
{
    enum class How { Block, Peer, Tx };
    for (How how : {How::Block, How::Peer, How::Tx}) {
        Reset(node::DEFAULT_ORPHAN_LATENCY_LIMIT, node::DEFAULT_ORPHAN_USAGE_PER_PEER);
        const auto a1{Weighing(300000)}, a2{Weighing(300000)}, b{Fresh()};
        ASSERT_TRUE(Add(a1, 1));
        ASSERT_TRUE(Add(b, 2));
        ASSERT_TRUE(Add(a2, 1));
        ASSERT_TRUE(Has(a1));
        switch (how) {
        case How::Block: EraseForBlock({b}); break;
        case How::Peer: EraseForPeer(2); break;
        case How::Tx: EXPECT_TRUE(Remove(b)); break;
        }
        EXPECT_FALSE(Has(b));
        EXPECT_FALSE(Has(a1)) << int(how);
        EXPECT_TRUE(Has(a2)) << int(how);
    }
}

// The counters behind the eviction scores, through every way an announcement
// goes: a 25-input orphan scores 1 + 25 / 10 = 3 for its announcer, and its
// rounded input score of 2 counts once however many peers announce it.
TEST_F(TxOrphanageTest, ScoresFollowEachAnnouncementRemoval)
{
    Reset(/*latency_limit=*/300, node::DEFAULT_ORPHAN_USAGE_PER_PEER);
    std::vector<COutPoint> inputs;
    for (int i = 0; i < 25; ++i) inputs.push_back(Prevout(++m_counter));
    const auto wide{MakeTx(inputs)};
    const auto narrow{MakeTx({inputs[0], Prevout(++m_counter)})}; // shares an outpoint with wide
    const int64_t wide_weight{GetTransactionWeight(*wide)};

    struct Row {
        const char* step;
        uint32_t unique, announcements, total_score, score0, score1, peer_limit;
        int64_t global_usage_limit;
    };
    const int64_t per_peer{node::DEFAULT_ORPHAN_USAGE_PER_PEER};
    const auto check = [&](const Row& r) {
        SCOPED_TRACE(r.step);
        EXPECT_EQ(m_orphanage->CountUniqueOrphans(), r.unique);
        EXPECT_EQ(m_orphanage->TotalAnnouncements(), r.announcements);
        EXPECT_EQ(m_orphanage->TotalOrphanLatencyScore(), r.total_score);
        EXPECT_EQ(m_orphanage->LatencyScoreByPeer(0), r.score0);
        EXPECT_EQ(m_orphanage->LatencyScoreByPeer(1), r.score1);
        EXPECT_EQ(m_orphanage->PeerLatencyLimit(), r.peer_limit);
        EXPECT_EQ(m_orphanage->GlobalUsageLimit(), r.global_usage_limit);
    };

    ASSERT_TRUE(Add(wide, 0));
    check({"one announcement", 1, 1, 3, 3, 0, 300, per_peer});
    ASSERT_TRUE(Announce(wide, 1));
    check({"two announcements", 1, 2, 4, 3, 3, 150, 2 * per_peer});
    ASSERT_TRUE(Add(narrow, 1));
    check({"second orphan", 2, 3, 5, 3, 4, 150, 2 * per_peer});

    // Peer 0's only announcement goes: its record goes with it (the limits are
    // shared by one peer again), the orphan and its input score stay.
    EraseForPeer(0);
    check({"first announcer gone", 2, 2, 4, 0, 4, 300, per_peer});
    EXPECT_EQ(m_orphanage->UsageByPeer(1), wide_weight + GetTransactionWeight(*narrow));

    // The outpoint both orphans spend still leads to the one that is left
    // after the other is removed: a block spending it finds narrow.
    EXPECT_TRUE(Remove(wide));
    check({"wide removed", 1, 1, 1, 0, 1, 300, per_peer});
    const auto conflict{MakeTx({inputs[0]}, 2)};
    EraseForBlock({conflict});
    EXPECT_FALSE(Has(narrow));
    check({"empty", 0, 0, 0, 0, 0, 300, per_peer});
    EXPECT_EQ(m_orphanage->TotalOrphanUsage(), 0);
}

TEST_F(TxOrphanageTest, ListChildrenFromPeer)
{
    const auto parent{MakeTx({Prevout(++m_counter)}, 2)};
    const auto other_parent{MakeTx({Prevout(++m_counter)}, 4)};
    const COutPoint p0{parent->GetHash(), 0}, p1{parent->GetHash(), 1};
    // c1 and c3 also spend the other parent, whose acceptance puts them into
    // the work set; c2 spends both outputs of the parent.
    const auto c1{MakeTx({p0, COutPoint{other_parent->GetHash(), 0}})};
    const auto c2{MakeTx({p0, p1})};
    const auto c3{MakeTx({p1, COutPoint{other_parent->GetHash(), 1}})};
    const auto c4{MakeTx({p1})};
    const auto unrelated{Fresh()};
    const auto elsewhere{MakeTx({p0}, 2)}; // another peer's child
    for (const auto& tx : {c1, c2, c3, c4, unrelated}) ASSERT_TRUE(Add(tx, 1));
    ASSERT_TRUE(Add(elsewhere, 2));
    ASSERT_EQ(AddChildren(other_parent).size(), 2u);

    EXPECT_EQ(m_orphanage->ListChildrenFromPeer(parent, 1), (std::vector<CTransactionRef>{c3, c1, c4, c2}));
    EXPECT_EQ(m_orphanage->ListChildrenFromPeer(parent, 2), (std::vector<CTransactionRef>{elsewhere}));
    EXPECT_TRUE(m_orphanage->ListChildrenFromPeer(parent, 3).empty());
}

// More peers than latency points: each peer's share is 1 and trimming still
// brings the orphanage back within its limits, from the highest peer id among
// the identical scores. The invariant check after every step makes the run
// quadratic: under ASan a tenth of the default limit shows the same.
TEST_F(TxOrphanageTest, MorePeersThanLatencyPoints)
{
#ifdef VELTRIX_TEST_ASAN
    constexpr uint32_t kLimit{node::DEFAULT_ORPHAN_LATENCY_LIMIT / 10};
#else
    constexpr uint32_t kLimit{node::DEFAULT_ORPHAN_LATENCY_LIMIT};
#endif
    constexpr NodeId kPeers{NodeId{kLimit} + 1};
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "one shared orphan" : "one orphan each");
        Reset(kLimit, node::DEFAULT_ORPHAN_USAGE_PER_PEER);
        const auto common{Fresh()};
        // Highest id first, so the highest is also the oldest.
        for (NodeId peer = kPeers - 1; peer >= 1; --peer) {
            ASSERT_TRUE(shared ? (peer == kPeers - 1 ? Add(common, peer) : Announce(common, peer)) : Add(Fresh(), peer));
        }
        EXPECT_EQ(m_orphanage->TotalOrphanLatencyScore(), kLimit);
        EXPECT_EQ(m_orphanage->PeerLatencyLimit(), 1u);
        const auto last{shared ? common : Fresh()};
        EXPECT_EQ(shared ? Announce(last, 0) : Add(last, 0), true);
        EXPECT_EQ(m_orphanage->TotalAnnouncements(), kLimit);
        EXPECT_EQ(m_orphanage->AnnouncementsByPeer(kPeers - 1), 0u);
        EXPECT_EQ(m_orphanage->AnnouncementsByPeer(kPeers - 2), 1u);
        EXPECT_TRUE(Has(last, 0));
        EXPECT_EQ(m_orphanage->CountUniqueOrphans(), shared ? 1u : kLimit);
    }
}

} // namespace
