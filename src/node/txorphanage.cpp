/*
 * Holds transactions as one record per (wtxid, announcing peer) pair, in a container sorted by
 * wtxid for lookups and by peer for work and eviction. Per-peer totals, totals over distinct
 * transactions, an outpoint index and a set of flagged wtxids sit beside it and must change in
 * step with it. Records enter through AddTx or AddAnnouncer and leave through EraseAnnouncement,
 * and the public methods that add or erase records finish with LimitOrphans, since either change
 * can put the totals over the limits. AddChildrenToWorkSet flags a record for one peer, and
 * TakeTxToReconsider hands it out and clears the flag.
 */
#include <node/txorphanage.h>

#include <crypto/common.h>
#include <logging.h>
#include <policy/feerate.h>
#include <random.h>
#include <util/check.h>
#include <util/feefrac.h>
#include <util/hasher.h>

#include <boost/multi_index/identity.hpp>
#include <boost/multi_index/indexed_by.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace node {
namespace {

// Rounded input score: one point per full ten inputs.
uint32_t RoundedInputScore(const CTransaction& tx) { return static_cast<uint32_t>(tx.vin.size() / 10); }

struct Announcement {
    CTransactionRef m_tx;
    NodeId m_announcer;
    // Unique per record, because the counter moves on after each insertion. It gives the age order
    // and keeps the ByPeer keys distinct.
    uint64_t m_sequence;
    // Part of the ByPeer key, so it may be changed only through modify(), which moves the record
    // to its new place. At most one record of a wtxid has it set.
    bool m_reconsider{false};

    Announcement(CTransactionRef tx, NodeId announcer, uint64_t sequence)
        : m_tx{std::move(tx)}, m_announcer{announcer}, m_sequence{sequence} {}

    const Wtxid& GetWtxid() const { return m_tx->GetWitnessHash(); }
    // Recomputed every time rather than cached, so no stored total can drift
    // from the transaction it was computed from.
    int64_t GetUsage() const { return GetTransactionWeight(*m_tx); }
    // 9 inputs score 1 and 25 inputs score 1 + 2 = 3, so a record costs at least one point
    // whatever its size.
    uint32_t GetLatencyScore() const { return 1 + RoundedInputScore(*m_tx); }
};

// Empty tags that select an index in get<>() and project<>().
struct ByWtxid {};
struct ByPeer {};

using WtxidPeer = std::pair<Wtxid, NodeId>;

// (wtxid, announcer), looked up by the pair without building an announcement.
struct ByWtxidCompare {
    using is_transparent = void;
    // The first differing word decides, and the peer id breaks ties between equal wtxids. That
    // keeps all records of one wtxid adjacent, which FirstOf, WtxidRange and IsOnlyAnnouncement
    // depend on.
    static bool Less(const Wtxid& aw, NodeId ap, const Wtxid& bw, NodeId bp)
    {
        // memcmp order, eight bytes at a time (big-endian words compare as
        // the bytes do); the hot path of every lookup.
        for (unsigned i = 0; i < Wtxid::size(); i += 8) {
            const uint64_t a{ReadBE64(aw.data() + i)}, b{ReadBE64(bw.data() + i)};
            if (a != b) return a < b;
        }
        return ap < bp;
    }
    bool operator()(const Announcement& a, const Announcement& b) const { return Less(a.GetWtxid(), a.m_announcer, b.GetWtxid(), b.m_announcer); }
    bool operator()(const Announcement& a, const WtxidPeer& b) const { return Less(a.GetWtxid(), a.m_announcer, b.first, b.second); }
    bool operator()(const WtxidPeer& a, const Announcement& b) const { return Less(a.first, a.second, b.GetWtxid(), b.m_announcer); }
};

// (announcer, in work set, sequence): a peer's announcements outside its work
// set first, then those in it, each group oldest first.
using PeerKey = std::tuple<NodeId, bool, uint64_t>;
// false sorts before true, so {peer, false, 0} is the lowest key a peer can have and {peer, true,
// 0} is where its work set starts.
struct PeerKeyExtractor {
    using result_type = PeerKey;
    result_type operator()(const Announcement& a) const { return {a.m_announcer, a.m_reconsider, a.m_sequence}; }
};

using AnnouncementMap = boost::multi_index_container<
    Announcement,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<boost::multi_index::tag<ByWtxid>, boost::multi_index::identity<Announcement>, ByWtxidCompare>,
        boost::multi_index::ordered_unique<boost::multi_index::tag<ByPeer>, PeerKeyExtractor>>>;

// What one peer is charged with. A transaction announced by several peers counts in full for each
// of them, unlike in the totals over distinct transactions. An entry exists only while the peer
// has at least one record.
struct PeerOrphanageInfo {
    int64_t m_usage{0};
    uint32_t m_announcements{0};
    uint32_t m_latency_score{0};

    void Add(const Announcement& ann, int64_t usage)
    {
        m_usage += usage;
        ++m_announcements;
        m_latency_score += ann.GetLatencyScore();
    }

    friend bool operator==(const PeerOrphanageInfo&, const PeerOrphanageInfo&) = default;
};

// A peer's share of its allowances as an exact fraction (the fee/size pair
// serves as the fraction type: by value, then the smaller denominator ranks
// higher).
using Score = FeeSizePair;

// Strict, and equal values are still ranked by denominator: 100/100 is below 1/1, so a peer
// exactly at its allowance does not count as above a threshold of 1/1.
bool ScoreAbove(const Score& a, const Score& b) { return (a <=> b) > 0; }

} // namespace

class TxOrphanageImpl final : public TxOrphanage
{
    uint64_t m_next_sequence{0};
    AnnouncementMap m_orphans;
    const uint32_t m_global_latency_limit;
    const int64_t m_usage_reserved_per_peer;
    // This and the next two totals count a transaction once, however many peers announced it. They
    // change when its first record arrives and when its last one leaves.
    uint32_t m_unique_orphans{0};
    int64_t m_unique_orphan_usage{0};
    uint32_t m_unique_rounded_input_scores{0};
    // Maps each outpoint spent by a held transaction to the wtxids spending it. Entries whose set
    // becomes empty are removed, and CheckInvariants compares the sizes on that basis.
    std::unordered_map<COutPoint, std::set<Wtxid>, SaltedOutpointHasher> m_outpoint_to_orphan_wtxids;
    // Mirrors the m_reconsider flags: a wtxid is in here exactly while one of its records is
    // flagged.
    std::set<Wtxid> m_reconsiderable_wtxids;
    std::unordered_map<NodeId, PeerOrphanageInfo> m_peer_orphanage_info;

    using WtxidIter = AnnouncementMap::index<ByWtxid>::type::iterator;

    // Counts peers that have records here, not connected peers. The floor of 1 keeps the division
    // in PeerLatencyLimit defined when nothing is held.
    uint32_t PeerCount() const { return std::max<uint32_t>(1, static_cast<uint32_t>(m_peer_orphanage_info.size())); }

    // The first announcement of wtxid, or end.
    WtxidIter FirstOf(const Wtxid& wtxid) const
    {
        const auto& index{m_orphans.get<ByWtxid>()};
        // The lowest possible peer id makes the search land on the wtxid's first record, or on a
        // later wtxid if it has none, hence the equality test below.
        const auto it{index.lower_bound(WtxidPeer{wtxid, std::numeric_limits<NodeId>::min()})};
        return it != index.end() && it->GetWtxid() == wtxid ? it : index.end();
    }

    // All announcements of one wtxid.
    std::pair<WtxidIter, WtxidIter> WtxidRange(const Wtxid& wtxid) const
    {
        const auto& index{m_orphans.get<ByWtxid>()};
        return {index.lower_bound(WtxidPeer{wtxid, std::numeric_limits<NodeId>::min()}),
                index.upper_bound(WtxidPeer{wtxid, std::numeric_limits<NodeId>::max()})};
    }

    // Looking at the two neighbours is enough because records of one wtxid are adjacent.
    bool IsOnlyAnnouncement(WtxidIter it) const
    {
        const auto& index{m_orphans.get<ByWtxid>()};
        if (it != index.begin() && std::prev(it)->GetWtxid() == it->GetWtxid()) return false;
        const auto next{std::next(it)};
        return next == index.end() || next->GetWtxid() != it->GetWtxid();
    }

    // The only way an announcement leaves the container.
    void EraseAnnouncement(WtxidIter it)
    {
        const Announcement& ann{*it};
        const Wtxid& wtxid{ann.GetWtxid()};
        const int64_t usage{ann.GetUsage()};
        auto peer_it{m_peer_orphanage_info.find(ann.m_announcer)};
        // When the last record goes, the entry goes too. That lowers PeerCount and with it
        // GlobalUsageLimit, so erasing can itself leave the rest over the limit.
        if (Assume(peer_it != m_peer_orphanage_info.end())) {
            auto& info{peer_it->second};
            info.m_usage -= usage;
            info.m_latency_score -= ann.GetLatencyScore();
            if (--info.m_announcements == 0) m_peer_orphanage_info.erase(peer_it);
        }
        // Must be asked while the record is still in the container, as the answer comes from its
        // neighbours.
        if (IsOnlyAnnouncement(it)) {
            --m_unique_orphans;
            m_unique_rounded_input_scores -= RoundedInputScore(*ann.m_tx);
            m_unique_orphan_usage -= usage;
            for (const CTxIn& in : ann.m_tx->vin) {
                auto out_it{m_outpoint_to_orphan_wtxids.find(in.prevout)};
                // If a transaction names the same prevout twice, the first pass may already have
                // removed the entry.
                if (out_it == m_outpoint_to_orphan_wtxids.end()) continue;
                out_it->second.erase(wtxid);
                if (out_it->second.empty()) m_outpoint_to_orphan_wtxids.erase(out_it);
            }
        }
        // Only the flagged record takes the wtxid out of the set. Erasing another peer's record of
        // the same transaction leaves the pending work in place.
        if (ann.m_reconsider) m_reconsiderable_wtxids.erase(wtxid);
        // Comes last because ann and wtxid refer into the record being erased.
        m_orphans.get<ByWtxid>().erase(it);
    }

    // Drops the records of every announcer of wtxid and returns false if there were none. It does
    // not trim, so callers can erase several transactions and call LimitOrphans once.
    bool EraseTxInternal(const Wtxid& wtxid)
    {
        auto [it, end] = WtxidRange(wtxid);
        if (it == end) return false;
        // Keeps the transaction alive for the log line after its last record is gone.
        const CTransactionRef tx{it->m_tx};
        uint32_t count{0};
        while (it != end) {
            // The iterator moves on before its record is destroyed. The end stays valid, since it
            // lies outside the erased range.
            EraseAnnouncement(it++);
            ++count;
        }
        LogDebug(VeltrixLog::TXPACKAGES, "removed orphan tx %s (wtxid=%s) (%u announcements)\n",
                 tx->GetHash().ToString(), wtxid.ToString(), count);
        return true;
    }

    // Both comparisons are strict, so totals exactly at a limit are left alone.
    bool NeedsTrim() const
    {
        return TotalOrphanLatencyScore() > m_global_latency_limit || m_unique_orphan_usage > GlobalUsageLimit();
    }

    void LimitOrphans();

    void AddToPeer(const Announcement& ann, int64_t usage) { m_peer_orphanage_info[ann.m_announcer].Add(ann, usage); }

public:
    TxOrphanageImpl(uint32_t max_global_latency_score, int64_t reserved_peer_usage)
        : m_global_latency_limit{max_global_latency_score}, m_usage_reserved_per_peer{reserved_peer_usage}
    {
        // Both serve as 32-bit denominators of the eviction scores.
        Assert(m_global_latency_limit <= uint32_t{std::numeric_limits<int32_t>::max()});
        // The lower bound also rules out a zero denominator in the memory score.
        Assert(m_usage_reserved_per_peer >= 1 && m_usage_reserved_per_peer <= std::numeric_limits<int32_t>::max());
    }

    // Returns true only when the transaction itself was not held yet. A further announcer of a
    // held one is recorded but yields false. The result says nothing about whether the record
    // survived the trimming at the end.
    bool AddTx(const CTransactionRef& tx, NodeId peer) override
    {
        const Wtxid& wtxid{tx->GetWitnessHash()};
        const Txid& txid{tx->GetHash()};
        const int64_t weight{GetTransactionWeight(*tx)};
        // A weight equal to the maximum is still accepted.
        if (weight > MAX_ORPHAN_TX_WEIGHT) {
            LogDebug(VeltrixLog::TXPACKAGES, "ignoring large orphan tx (size: %u, txid: %s, wtxid: %s)\n",
                     weight, txid.ToString(), wtxid.ToString());
            return false;
        }
        // One descent finds both the place of (wtxid, peer) and its
        // neighbours, which hold the stored object if there is one:
        // announcements of one wtxid share one transaction object.
        auto& index{m_orphans.get<ByWtxid>()};
        // With peers 2 and 7 already stored for this wtxid, peer 5 lands on 7 and shares its
        // object, peer 9 lands past the group and finds 7 just before it, and peer 7 hits its own
        // record and is turned away.
        const auto pos{index.lower_bound(WtxidPeer{wtxid, peer})};
        CTransactionRef stored;
        if (pos != index.end() && pos->GetWtxid() == wtxid) {
            if (pos->m_announcer == peer) return false;
            stored = pos->m_tx;
        } else if (pos != index.begin() && std::prev(pos)->GetWtxid() == wtxid) {
            stored = std::prev(pos)->m_tx;
        }
        const bool brand_new{stored == nullptr};
        // Further announcers must point at the stored object, because its usage is counted only
        // once. The checks above have ruled out a duplicate key, so the insertion succeeds.
        const auto it{index.emplace_hint(pos, brand_new ? tx : stored, peer, m_next_sequence)};
        ++m_next_sequence;
        AddToPeer(*it, weight);
        if (brand_new) {
            for (const CTxIn& in : tx->vin) m_outpoint_to_orphan_wtxids[in.prevout].insert(wtxid);
            ++m_unique_orphans;
            m_unique_orphan_usage += weight;
            m_unique_rounded_input_scores += RoundedInputScore(*tx);
            LogDebug(VeltrixLog::TXPACKAGES, "stored orphan tx %s (wtxid=%s), weight: %u (mapsz %u outsz %u)\n",
                     txid.ToString(), wtxid.ToString(), weight, m_orphans.size(), m_outpoint_to_orphan_wtxids.size());
        } else {
            LogDebug(VeltrixLog::TXPACKAGES, "added peer=%d as announcer of orphan tx %s (wtxid=%s)\n",
                     peer, txid.ToString(), wtxid.ToString());
        }
        // May erase the record just added, so the iterator must not be used after this.
        LimitOrphans();
        return brand_new;
    }

    // Adds a peer to a transaction already held, and returns false if the wtxid is unknown or the
    // peer is already recorded. The totals over distinct transactions stay as they are, but the
    // extra record costs one point of global latency, so trimming may follow.
    bool AddAnnouncer(const Wtxid& wtxid, NodeId peer) override
    {
        const auto first{FirstOf(wtxid)};
        if (first == m_orphans.get<ByWtxid>().end()) return false;
        const CTransactionRef tx{first->m_tx};
        const auto [it, inserted] = m_orphans.get<ByWtxid>().emplace(tx, peer, m_next_sequence);
        if (!inserted) return false;
        ++m_next_sequence;
        AddToPeer(*it, it->GetUsage());
        LogDebug(VeltrixLog::TXPACKAGES, "added peer=%d as announcer of orphan tx %s (wtxid=%s)\n",
                 peer, tx->GetHash().ToString(), wtxid.ToString());
        LimitOrphans();
        return true;
    }

    CTransactionRef FindTx(const Wtxid& wtxid) const override
    {
        const auto it{FirstOf(wtxid)};
        return it == m_orphans.get<ByWtxid>().end() ? nullptr : it->m_tx;
    }

    bool ContainsTx(const Wtxid& wtxid) const override { return FirstOf(wtxid) != m_orphans.get<ByWtxid>().end(); }

    bool ContainsAnnouncement(const Wtxid& wtxid, NodeId peer) const override
    {
        const auto& index{m_orphans.get<ByWtxid>()};
        return index.find(WtxidPeer{wtxid, peer}) != index.end();
    }

    // Gives the peer's oldest flagged transaction, or null if it has none. The record stays held
    // with its original sequence and returns to the peer's group outside the work set.
    CTransactionRef TakeTxToReconsider(NodeId peer) override
    {
        auto& index{m_orphans.get<ByPeer>()};
        const auto it{index.lower_bound(PeerKey{peer, true, 0})};
        if (it == index.end() || it->m_announcer != peer || !it->m_reconsider) return nullptr;
        // The record changes place in this index, but the iterator still refers to it, so it can
        // be used below.
        index.modify(it, [](Announcement& ann) { ann.m_reconsider = false; });
        m_reconsiderable_wtxids.erase(it->GetWtxid());
        return it->m_tx;
    }

    bool RemoveTx(const Wtxid& wtxid) override
    {
        const bool erased{EraseTxInternal(wtxid)};
        // Needed even after a plain removal, because a peer that lost its last record no longer
        // contributes to the global usage limit.
        LimitOrphans();
        return erased;
    }

    // Drops only this peer's records; a transaction that others also announced stays held through
    // theirs.
    void EraseForPeer(NodeId peer) override
    {
        auto& index{m_orphans.get<ByPeer>()};
        auto it{index.lower_bound(PeerKey{peer, false, 0})};
        if (it == index.end() || it->m_announcer != peer) return;
        unsigned count{0};
        while (it != index.end() && it->m_announcer == peer) {
            // The iterator is advanced in the peer order first, then the old position is converted
            // for EraseAnnouncement, which works on the wtxid order.
            EraseAnnouncement(m_orphans.project<ByWtxid>(it++));
            ++count;
        }
        LogDebug(VeltrixLog::TXPACKAGES, "Erased %d orphan transaction(s) from peer=%d\n", count, peer);
        LimitOrphans();
    }

    // Erases every held transaction that spends an outpoint the block also spends. One that is
    // itself in the block is found the same way, through its own inputs.
    void EraseForBlock(const CBlock& block) override
    {
        if (m_orphans.empty()) return;
        // Collected first because erasing edits the very sets being read. The set also merges a
        // wtxid reached through several inputs.
        std::set<Wtxid> to_erase;
        for (const CTransactionRef& tx : block.vtx) {
            for (const CTxIn& in : tx->vin) {
                const auto it{m_outpoint_to_orphan_wtxids.find(in.prevout)};
                if (it != m_outpoint_to_orphan_wtxids.end()) to_erase.insert(it->second.begin(), it->second.end());
            }
        }
        unsigned erased{0};
        for (const Wtxid& wtxid : to_erase) erased += EraseTxInternal(wtxid) ? 1 : 0;
        if (erased != 0) {
            LogDebug(VeltrixLog::TXPACKAGES, "Erased %d orphan transaction(s) included or conflicted by block\n", erased);
        }
        LimitOrphans();
    }

    // Flags each held transaction that spends an output of tx, for one randomly chosen announcer,
    // and returns the pairs that were newly flagged.
    std::vector<std::pair<Wtxid, NodeId>> AddChildrenToWorkSet(const CTransaction& tx, FastRandomContext& rng) override
    {
        std::vector<std::pair<Wtxid, NodeId>> added;
        auto& index{m_orphans.get<ByWtxid>()};
        for (uint32_t i = 0; i < tx.vout.size(); ++i) {
            const auto out_it{m_outpoint_to_orphan_wtxids.find(COutPoint{tx.GetHash(), i})};
            if (out_it == m_outpoint_to_orphan_wtxids.end()) continue;
            for (const Wtxid& wtxid : out_it->second) {
                // Keeps to one flagged record per wtxid. This also covers a child spending two
                // outputs of tx, which is met twice in this loop.
                if (m_reconsiderable_wtxids.contains(wtxid)) continue;
                auto [first, last] = WtxidRange(wtxid);
                const auto count{static_cast<uint64_t>(std::distance(first, last))};
                if (count == 0) continue;
                // A range of one draws nothing from the generator.
                std::advance(first, rng.RandRange(count));
                // Although called on the wtxid index, modify() also moves the record within the
                // peer index, into the chosen peer's work set.
                index.modify(first, [](Announcement& ann) { ann.m_reconsider = true; });
                added.emplace_back(wtxid, first->m_announcer);
                m_reconsiderable_wtxids.insert(wtxid);
                LogDebug(VeltrixLog::TXPACKAGES, "added %s (wtxid=%s) to peer %d workset\n",
                         first->m_tx->GetHash().ToString(), wtxid.ToString(), first->m_announcer);
            }
        }
        return added;
    }

    bool HasWorkForPeer(NodeId peer) const override
    {
        const auto& index{m_orphans.get<ByPeer>()};
        const auto it{index.lower_bound(PeerKey{peer, true, 0})};
        return it != index.end() && it->m_announcer == peer && it->m_reconsider;
    }

    // Walks the peer's records backwards, so flagged ones come first and each group runs newest
    // first. A child matches if any input names the parent's txid; the output index is not
    // checked.
    std::vector<CTransactionRef> ListChildrenFromPeer(const CTransactionRef& parent, NodeId peer) const override
    {
        std::vector<CTransactionRef> children;
        const auto& index{m_orphans.get<ByPeer>()};
        const auto first{index.lower_bound(PeerKey{peer, false, 0})};
        const auto last{index.upper_bound(PeerKey{peer, true, std::numeric_limits<uint64_t>::max()})};
        const Txid& parent_txid{parent->GetHash()};
        for (auto it = std::make_reverse_iterator(last); it != std::make_reverse_iterator(first); ++it) {
            const auto& vin{it->m_tx->vin};
            // Stops at the first match, so a child spending several outputs of the parent is
            // listed once.
            if (std::any_of(vin.begin(), vin.end(), [&](const CTxIn& in) { return in.prevout.hash == parent_txid; })) {
                children.push_back(it->m_tx);
            }
        }
        return children;
    }

    std::vector<OrphanEntry> ListOrphans() const override
    {
        std::vector<OrphanEntry> result;
        result.reserve(m_unique_orphans);
        for (const Announcement& ann : m_orphans.get<ByWtxid>()) {
            // A new entry starts when the wtxid changes, which is enough because records of one
            // wtxid are adjacent.
            if (result.empty() || result.back().tx->GetWitnessHash() != ann.GetWtxid()) {
                result.push_back(OrphanEntry{ann.m_tx, {}});
            }
            result.back().announcers.insert(ann.m_announcer);
        }
        return result;
    }

    int64_t TotalOrphanUsage() const override { return m_unique_orphan_usage; }

    int64_t UsageByPeer(NodeId peer) const override
    {
        const auto it{m_peer_orphanage_info.find(peer)};
        return it == m_peer_orphanage_info.end() ? 0 : it->second.m_usage;
    }

    void CheckInvariants() const override;

    uint32_t TotalAnnouncements() const override { return static_cast<uint32_t>(m_orphans.size()); }
    uint32_t CountUniqueOrphans() const override { return m_unique_orphans; }

    uint32_t AnnouncementsByPeer(NodeId peer) const override
    {
        const auto it{m_peer_orphanage_info.find(peer)};
        return it == m_peer_orphanage_info.end() ? 0 : it->second.m_announcements;
    }

    uint32_t LatencyScoreByPeer(NodeId peer) const override
    {
        const auto it{m_peer_orphanage_info.find(peer)};
        return it == m_peer_orphanage_info.end() ? 0 : it->second.m_latency_score;
    }

    uint32_t GlobalLatencyLimit() const override { return m_global_latency_limit; }

    uint32_t TotalOrphanLatencyScore() const override
    {
        // A 25-input transaction announced by three peers counts 3 + 2 = 5 here, while the three
        // peers' own scores add up to 3 * 3 = 9.
        return static_cast<uint32_t>(m_orphans.size()) + m_unique_rounded_input_scores;
    }

    int64_t UsageReservedPerPeer() const override { return m_usage_reserved_per_peer; }

    // With more peers than latency points the share would be 0; 1 keeps the
    // scores defined and still evicts from the peers holding the most.
    uint32_t PeerLatencyLimit() const override { return std::max<uint32_t>(1, m_global_latency_limit / PeerCount()); }

    // Grows and shrinks with the number of peers. With 1000 reserved, two peers holding separate
    // transactions of 1500 and 400 fit in 2000; once the second is gone the limit is 1000 and the
    // first must be trimmed.
    int64_t GlobalUsageLimit() const override { return m_usage_reserved_per_peer * PeerCount(); }
};

// Repeatedly trims the peer with the highest score until it no longer exceeds the next one. Say
// the latency limit is 300, so three peers get 100 each, and they hold 300, 200 and 50 one-point
// records with memory no concern. The first drops to 200, then the two largest take turns down to
// 125 each, and the total of 300 fits. The third loses nothing.
void TxOrphanageImpl::LimitOrphans()
{
    if (!NeedsTrim()) return;
    const uint32_t original_unique{m_unique_orphans};
    // Fixed for the whole call, even as peers disappear.
    const uint32_t max_peer_latency_score{PeerLatencyLimit()};
    const int64_t max_peer_memory{m_usage_reserved_per_peer};

    // The larger of the latency and memory fractions; equal values go to the
    // smaller denominator.
    const auto dos_score = [&](const PeerOrphanageInfo& info) {
        Assert(max_peer_latency_score > 0);
        Assert(max_peer_memory > 0);
        const Score latency{int64_t{info.m_latency_score}, static_cast<int32_t>(max_peer_latency_score)};
        const Score memory{info.m_usage, static_cast<int32_t>(max_peer_memory)};
        return (latency <=> memory) >= 0 ? latency : memory;
    };

    // Max-heap: highest score on top; identical scores go to the higher id.
    using HeapEntry = std::pair<NodeId, Score>;
    const auto below = [](const HeapEntry& a, const HeapEntry& b) {
        if (a.second != b.second) return (a.second <=> b.second) < 0;
        return a.first < b.first;
    };
    std::vector<HeapEntry> heap;
    heap.reserve(m_peer_orphanage_info.size());
    // Only peers above their allowance are candidates. When more peers hold
    // announcements than there are latency points, every peer may sit exactly
    // at its share of 1 with the total still over the limit; then all peers
    // are candidates, so trimming still reaches the limits.
    const auto fill_heap = [&](bool above_one_only) {
        for (const auto& [peer, info] : m_peer_orphanage_info) {
            // The larger fraction is above 1 exactly when either is.
            const bool above_one{info.m_latency_score > max_peer_latency_score || info.m_usage > max_peer_memory};
            if (!above_one_only || above_one) heap.emplace_back(peer, dos_score(info));
        }
        std::make_heap(heap.begin(), heap.end(), below);
    };
    fill_heap(true);

    uint32_t total_erased{0};
    auto& index{m_orphans.get<ByPeer>()};
    while (true) {
        if (heap.empty()) {
            fill_heap(false);
            if (heap.empty()) break;
        }
        std::pop_heap(heap.begin(), heap.end(), below);
        const NodeId worst_peer{heap.back().first};
        heap.pop_back();
        // The next worst peer's score, or exactly 1 when no other candidate remains.
        const Score threshold{heap.empty() ? Score{1, 1} : heap.front().second};

        const auto info_it{m_peer_orphanage_info.find(worst_peer)};
        if (info_it == m_peer_orphanage_info.end()) continue;
        const uint32_t start_announcements{info_it->second.m_announcements};
        uint32_t erased{0};
        // Starts with the oldest records outside the work set, so flagged ones are lost only after
        // all the others of this peer.
        auto it{index.lower_bound(PeerKey{worst_peer, false, 0})};
        while (NeedsTrim() && it != index.end() && it->m_announcer == worst_peer) {
            // If other peers announced the same transaction, this frees one latency point but no
            // memory, so the total usage may need further passes to come down.
            EraseAnnouncement(m_orphans.project<ByWtxid>(it++));
            ++erased;
            ++total_erased;
            const auto now_it{m_peer_orphanage_info.find(worst_peer)};
            if (now_it == m_peer_orphanage_info.end()) break;
            // Tested after erasing, so each pass removes at least one record and the outer loop
            // makes progress even when scores are tied.
            if (!ScoreAbove(dos_score(now_it->second), threshold)) break;
        }
        LogDebug(VeltrixLog::TXPACKAGES, "peer=%d orphanage overflow, removed %u of %u announcements\n",
                 worst_peer, erased, start_announcements);
        if (!NeedsTrim()) break;
        const auto left_it{m_peer_orphanage_info.find(worst_peer)};
        if (left_it != m_peer_orphanage_info.end()) {
            // Returns with its reduced score, so it can be picked again if it is still among the
            // worst.
            heap.emplace_back(worst_peer, dos_score(left_it->second));
            std::push_heap(heap.begin(), heap.end(), below);
        }
    }
    LogDebug(VeltrixLog::TXPACKAGES, "orphanage overflow, removed %u tx (%u announcements)\n",
             original_unique - m_unique_orphans, total_erased);
}

// Rebuilds the side tables and totals from the records alone and asserts that they match the
// stored ones. It holds only between public calls, since the last check expects trimming to be
// finished.
void TxOrphanageImpl::CheckInvariants() const
{
    std::unordered_map<NodeId, PeerOrphanageInfo> reconstructed_peer_info;
    std::set<Wtxid> reconstructed_reconsiderable_wtxids;
    std::unordered_set<COutPoint, SaltedOutpointHasher> all_outpoints;
    std::map<Wtxid, std::pair<int64_t, uint32_t>> unique_wtxids_to_scores;
    reconstructed_peer_info.reserve(m_peer_orphanage_info.size());
    all_outpoints.reserve(m_outpoint_to_orphan_wtxids.size());
    for (const Announcement& ann : m_orphans.get<ByWtxid>()) {
        const int64_t usage{ann.GetUsage()};
        auto& info{reconstructed_peer_info[ann.m_announcer]};
        info.m_usage += usage;
        ++info.m_announcements;
        info.m_latency_score += ann.GetLatencyScore();
        if (ann.m_reconsider) {
            const bool added{reconstructed_reconsiderable_wtxids.insert(ann.GetWtxid()).second};
            // Fails if two records of one wtxid are flagged.
            Assert(added);
        }
        // Announcements of one wtxid are adjacent in this order.
        if (unique_wtxids_to_scores.empty() || std::prev(unique_wtxids_to_scores.end())->first != ann.GetWtxid()) {
            for (const CTxIn& in : ann.m_tx->vin) all_outpoints.insert(in.prevout);
            unique_wtxids_to_scores.emplace_hint(unique_wtxids_to_scores.end(), ann.GetWtxid(), std::pair{usage, RoundedInputScore(*ann.m_tx)});
        }
    }

    Assert(reconstructed_peer_info.size() == m_peer_orphanage_info.size());
    Assert(reconstructed_peer_info == m_peer_orphanage_info);
    Assert(m_reconsiderable_wtxids == reconstructed_reconsiderable_wtxids);
    Assert(all_outpoints.size() == m_outpoint_to_orphan_wtxids.size());
    for (const auto& [outpoint, wtxids] : m_outpoint_to_orphan_wtxids) {
        // Together with the equal sizes checked above, this shows that both sides hold the same
        // outpoints.
        Assert(all_outpoints.contains(outpoint));
        for (const Wtxid& wtxid : wtxids) Assert(unique_wtxids_to_scores.contains(wtxid));
    }
    Assert(m_orphans.size() >= m_unique_orphans);
    // A peer can have only one record per transaction, so 3 peers and 4 transactions allow at most
    // 12 records.
    Assert(m_orphans.size() <= m_peer_orphanage_info.size() * m_unique_orphans);
    Assert(unique_wtxids_to_scores.size() == m_unique_orphans);

    int64_t calculated_dedup_usage{0};
    uint32_t calculated_total_latency_score{0};
    for (const auto& [wtxid, scores] : unique_wtxids_to_scores) {
        calculated_dedup_usage += scores.first;
        calculated_total_latency_score += scores.second;
    }
    Assert(calculated_dedup_usage == m_unique_orphan_usage);
    int64_t summed_peer_usage{0};
    uint64_t summed_peer_latency_score{0};
    for (const auto& [peer, info] : m_peer_orphanage_info) {
        summed_peer_usage += info.m_usage;
        summed_peer_latency_score += info.m_latency_score;
    }
    // Shared transactions are charged to each announcer but counted once globally, so the peers'
    // sum can be larger but never smaller. The latency check below rests on the same reasoning.
    Assert(summed_peer_usage >= m_unique_orphan_usage);
    Assert(calculated_total_latency_score == m_unique_rounded_input_scores);
    Assert(summed_peer_latency_score >= m_unique_rounded_input_scores + m_orphans.size());
    Assert(!NeedsTrim());
}

std::unique_ptr<TxOrphanage> CreateTxOrphanage() noexcept
{
    return std::make_unique<TxOrphanageImpl>(DEFAULT_ORPHAN_LATENCY_LIMIT, DEFAULT_ORPHAN_USAGE_PER_PEER);
}

// Both arguments must lie within the ranges the constructor asserts.
std::unique_ptr<TxOrphanage> CreateTxOrphanage(uint32_t max_global_latency_score, int64_t reserved_peer_usage) noexcept
{
    return std::make_unique<TxOrphanageImpl>(max_global_latency_score, reserved_peer_usage);
}

} // namespace node
