#include <txrequest.h>

#include <crypto/common.h>
#include <crypto/siphash.h>
#include <random.h>
#include <util/check.h>

#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

namespace {

// The numeric order is the order of a hash's announcements in ByTxHash.
enum class AnnouncementState : uint8_t {
    // Requestable once m_time (the request time) has passed.
    CandidateDelayed,
    // Requestable, not selected.
    CandidateReady,
    // The selected candidate: the best ready one while nothing of the hash
    // is requested. At most one per hash.
    CandidateBest,
    // In flight; m_time is the expiry. At most one per hash, never beside a
    // CandidateBest.
    Requested,
    // Answered, expired or abandoned. Kept while the hash has uncompleted
    // announcements, so the same peer's later announcement is ignored.
    Completed,
};

using SequenceNumber = uint64_t;
constexpr SequenceNumber SEQUENCE_MASK{(uint64_t{1} << 59) - 1};

struct TxAnnouncement {
    const GenTxid m_gtxid;
    // Request time for candidates, expiry for Requested.
    std::chrono::microseconds m_time;
    const NodeId m_peer;
    const SequenceNumber m_sequence : 59;
    const bool m_preferred : 1;
    // Stored as the bare value: a bit-field of enum type draws warnings.
    uint8_t m_state : 3;

    AnnouncementState GetState() const { return static_cast<AnnouncementState>(m_state); }
    void SetState(AnnouncementState state) { m_state = static_cast<uint8_t>(state); }

    bool IsSelected() const
    {
        return GetState() == AnnouncementState::CandidateBest || GetState() == AnnouncementState::Requested;
    }
    // Waiting for a time in the future.
    bool IsWaiting() const
    {
        return GetState() == AnnouncementState::Requested || GetState() == AnnouncementState::CandidateDelayed;
    }
    // Its time has passed.
    bool IsSelectable() const
    {
        return GetState() == AnnouncementState::CandidateReady || GetState() == AnnouncementState::CandidateBest;
    }

    TxAnnouncement(const GenTxid& gtxid, NodeId peer, bool preferred, std::chrono::microseconds reqtime,
                   SequenceNumber sequence)
        : m_gtxid{gtxid}, m_time{reqtime}, m_peer{peer}, m_sequence{sequence & SEQUENCE_MASK},
          m_preferred{preferred}, m_state{static_cast<uint8_t>(AnnouncementState::CandidateDelayed)} {}
};

using Priority = uint64_t;

// Never stored: recomputed whenever a comparison needs it, so the keys
// must not change while the tracker lives.
class PriorityHasher
{
    const uint64_t m_key0, m_key1;

public:
    PriorityHasher(uint64_t k0, uint64_t k1) : m_key0{k0}, m_key1{k1} {}

    Priority operator()(const uint256& hash, NodeId peer, bool preferred) const
    {
        // The hash's 32 bytes as four little-endian words: the same SipHash
        // input as the bytes, without the byte-wise path.
        const unsigned char* p{hash.data()};
        const uint64_t low{CSipHasher(m_key0, m_key1)
                               .Write(ReadLE64(p))
                               .Write(ReadLE64(p + 8))
                               .Write(ReadLE64(p + 16))
                               .Write(ReadLE64(p + 24))
                               .Write(static_cast<uint64_t>(peer))
                               .Finalize() >>
                           1};
        return low | (Priority{preferred} << 63);
    }
    Priority operator()(const TxAnnouncement& ann) const
    {
        return (*this)(ann.m_gtxid.ToUint256(), ann.m_peer, ann.m_preferred);
    }
};

// Hashes in byte order from the first stored byte, as uint256 orders them:
// four big-endian words, which the comparisons of every index run on.
int CompareHash(const uint256& a, const uint256& b)
{
    for (unsigned i = 0; i < uint256::size(); i += 8) {
        const uint64_t x{ReadBE64(a.data() + i)}, y{ReadBE64(b.data() + i)};
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

struct ByPeer {};
// (peer, is CandidateBest, hash): unique, so a peer has one announcement
// per hash; a peer's best candidates lie together.
struct ByPeerView {
    NodeId peer;
    bool best;
    const uint256& hash;
};
struct ByPeerViewExtractor {
    using result_type = ByPeerView;
    result_type operator()(const TxAnnouncement& ann) const
    {
        return ByPeerView{ann.m_peer, ann.GetState() == AnnouncementState::CandidateBest, ann.m_gtxid.ToUint256()};
    }
};
struct ByPeerViewCompare {
    bool operator()(const ByPeerView& a, const ByPeerView& b) const
    {
        if (a.peer != b.peer) return a.peer < b.peer;
        if (a.best != b.best) return a.best < b.best;
        return CompareHash(a.hash, b.hash) < 0;
    }
};

struct ByTxHash {};
// (hash, state, priority of a ready candidate, else 0): per hash the
// waiting ones, the ready ones by ascending priority right before the
// selected one, then the completed ones. The priority is only computed when
// hash and state tie; a lookup key carries no announcement and priority 0.
struct ByTxHashView {
    const uint256& hash;
    AnnouncementState state;
    const TxAnnouncement* ann;
};
struct ByTxHashViewExtractor {
    using result_type = ByTxHashView;
    result_type operator()(const TxAnnouncement& ann) const
    {
        return ByTxHashView{ann.m_gtxid.ToUint256(), ann.GetState(), &ann};
    }
};
class ByTxHashViewCompare
{
    const PriorityHasher& m_priority_hasher;

    Priority Prio(const ByTxHashView& v) const
    {
        return v.state == AnnouncementState::CandidateReady && v.ann ? m_priority_hasher(*v.ann) : 0;
    }

public:
    explicit ByTxHashViewCompare(const PriorityHasher& hasher) : m_priority_hasher{hasher} {}
    bool operator()(const ByTxHashView& a, const ByTxHashView& b) const
    {
        if (const int c{CompareHash(a.hash, b.hash)}; c != 0) return c < 0;
        if (a.state != b.state) return a.state < b.state;
        if (a.state != AnnouncementState::CandidateReady) return false;
        return Prio(a) < Prio(b);
    }
};

// Waiting announcements first (by time), completed ones in the middle,
// selectable ones last (by time), so both ends of ByTime are what the clock
// acts on.
enum class TimeClass : uint8_t { FutureTime, NoTime, PastTime };
TimeClass GetTimeClass(const TxAnnouncement& ann)
{
    if (ann.IsWaiting()) return TimeClass::FutureTime;
    if (ann.IsSelectable()) return TimeClass::PastTime;
    return TimeClass::NoTime;
}

struct ByTime {};
using ByTimeView = std::pair<TimeClass, std::chrono::microseconds>;
struct ByTimeViewExtractor {
    using result_type = ByTimeView;
    result_type operator()(const TxAnnouncement& ann) const { return ByTimeView{GetTimeClass(ann), ann.m_time}; }
};

using Index = boost::multi_index_container<
    TxAnnouncement,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<boost::multi_index::tag<ByPeer>, ByPeerViewExtractor, ByPeerViewCompare>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByTxHash>, ByTxHashViewExtractor,
                                               ByTxHashViewCompare>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByTime>, ByTimeViewExtractor>>>;

template <typename Tag>
using Iter = typename Index::index<Tag>::type::iterator;

struct PeerInfo {
    size_t m_total{0};
    size_t m_completed{0};
    size_t m_requested{0};

    friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

// The per-hash facts CheckInvariants tests.
struct TxHashInfo {
    size_t m_candidate_delayed{0};
    size_t m_candidate_ready{0};
    size_t m_candidate_best{0};
    size_t m_requested{0};
    Priority m_priority_candidate_best{std::numeric_limits<Priority>::max()};
    Priority m_priority_best_candidate_ready{std::numeric_limits<Priority>::min()};
    std::vector<NodeId> m_peers;
};

std::unordered_map<NodeId, PeerInfo> RecomputePeerInfo(const Index& index)
{
    std::unordered_map<NodeId, PeerInfo> ret;
    for (const TxAnnouncement& ann : index) {
        PeerInfo& info{ret[ann.m_peer]};
        ++info.m_total;
        info.m_requested += ann.GetState() == AnnouncementState::Requested;
        info.m_completed += ann.GetState() == AnnouncementState::Completed;
    }
    return ret;
}

const uint256 ZERO_HASH{};

} // namespace

class TxAnnouncementTracker::Impl
{
    SequenceNumber m_next_sequence{0};
    const PriorityHasher m_priority_hasher;
    Index m_index;
    std::unordered_map<NodeId, PeerInfo> m_peerinfo;

    std::map<uint256, TxHashInfo> ComputeTxHashInfo() const
    {
        std::map<uint256, TxHashInfo> ret;
        for (const TxAnnouncement& ann : m_index) {
            TxHashInfo& info{ret[ann.m_gtxid.ToUint256()]};
            info.m_candidate_delayed += ann.GetState() == AnnouncementState::CandidateDelayed;
            info.m_candidate_ready += ann.GetState() == AnnouncementState::CandidateReady;
            info.m_candidate_best += ann.GetState() == AnnouncementState::CandidateBest;
            info.m_requested += ann.GetState() == AnnouncementState::Requested;
            if (ann.GetState() == AnnouncementState::CandidateBest) {
                info.m_priority_candidate_best = m_priority_hasher(ann);
            }
            if (ann.GetState() == AnnouncementState::CandidateReady) {
                info.m_priority_best_candidate_ready =
                    std::max(info.m_priority_best_candidate_ready, m_priority_hasher(ann));
            }
            info.m_peers.push_back(ann.m_peer);
        }
        return ret;
    }

    template <typename Tag>
    Iter<Tag> EraseAnnouncement(Iter<Tag> it)
    {
        auto peerit{m_peerinfo.find(it->m_peer)};
        peerit->second.m_completed -= it->GetState() == AnnouncementState::Completed;
        peerit->second.m_requested -= it->GetState() == AnnouncementState::Requested;
        if (--peerit->second.m_total == 0) m_peerinfo.erase(peerit);
        return m_index.get<Tag>().erase(it);
    }

    // Every change of a record goes through here, so m_peerinfo follows it.
    template <typename Tag, typename Modifier>
    void ModifyAnnouncement(Iter<Tag> it, Modifier modifier)
    {
        auto peerit{m_peerinfo.find(it->m_peer)};
        peerit->second.m_completed -= it->GetState() == AnnouncementState::Completed;
        peerit->second.m_requested -= it->GetState() == AnnouncementState::Requested;
        m_index.get<Tag>().modify(it, std::move(modifier));
        peerit->second.m_completed += it->GetState() == AnnouncementState::Completed;
        peerit->second.m_requested += it->GetState() == AnnouncementState::Requested;
    }

    void SetState(Iter<ByTxHash> it, AnnouncementState state)
    {
        ModifyAnnouncement<ByTxHash>(it, [state](TxAnnouncement& ann) { ann.SetState(state); });
    }

    // it (CandidateDelayed) reached its request time.
    void PromoteToReady(Iter<ByTxHash> it)
    {
        // As a ready candidate it would sort right before the selected one
        // (if it outranks every ready one), so the selected one decides. It
        // follows the hash's waiting and ready ones; finding it first lets
        // the record change state once, to where it ends up.
        const uint256& hash{it->m_gtxid.ToUint256()};
        const auto it_sel{
            m_index.get<ByTxHash>().lower_bound(ByTxHashView{hash, AnnouncementState::CandidateBest, nullptr})};
        if (it_sel == m_index.get<ByTxHash>().end() || it_sel->m_gtxid.ToUint256() != hash ||
            it_sel->GetState() == AnnouncementState::Completed) {
            // Nothing of the hash is selected.
            SetState(it, AnnouncementState::CandidateBest);
        } else if (it_sel->GetState() == AnnouncementState::CandidateBest &&
                   m_priority_hasher(*it) > m_priority_hasher(*it_sel)) {
            // It outranks the best one; on equal priority the current best
            // stays.
            SetState(it_sel, AnnouncementState::CandidateReady);
            SetState(it, AnnouncementState::CandidateBest);
        } else {
            SetState(it, AnnouncementState::CandidateReady);
        }
    }

    // Moves it to Completed or CandidateDelayed; when it was selected, the
    // best ready candidate of the hash takes its place.
    void ChangeStateAndReselect(Iter<ByTxHash> it, AnnouncementState new_state)
    {
        Assert(it != m_index.get<ByTxHash>().end());
        if (it->IsSelected() && it != m_index.get<ByTxHash>().begin()) {
            auto it_prev{std::prev(it)};
            if (it_prev->m_gtxid.ToUint256() == it->m_gtxid.ToUint256() &&
                it_prev->GetState() == AnnouncementState::CandidateReady) {
                SetState(it_prev, AnnouncementState::CandidateBest);
            }
        }
        SetState(it, new_state);
    }

    // For an uncompleted it: are all other announcements of its hash completed?
    bool IsLastUncompleted(Iter<ByTxHash> it)
    {
        // Completed ones sort last, so a predecessor of the hash is not one.
        if (it != m_index.get<ByTxHash>().begin() &&
            std::prev(it)->m_gtxid.ToUint256() == it->m_gtxid.ToUint256()) {
            return false;
        }
        auto it_next{std::next(it)};
        if (it_next != m_index.get<ByTxHash>().end() && it_next->m_gtxid.ToUint256() == it->m_gtxid.ToUint256() &&
            it_next->GetState() != AnnouncementState::Completed) {
            return false;
        }
        return true;
    }

    // Returns whether it still exists: completing the last uncompleted
    // announcement of a hash forgets the hash.
    bool MarkCompleted(Iter<ByTxHash> it)
    {
        Assert(it != m_index.get<ByTxHash>().end());
        if (it->GetState() == AnnouncementState::Completed) return true;
        if (IsLastUncompleted(it)) {
            const uint256 hash{it->m_gtxid.ToUint256()};
            do {
                it = EraseAnnouncement<ByTxHash>(it);
            } while (it != m_index.get<ByTxHash>().end() && it->m_gtxid.ToUint256() == hash);
            return false;
        }
        ChangeStateAndReselect(it, AnnouncementState::Completed);
        return true;
    }

    void AdvanceTime(std::chrono::microseconds now, std::vector<std::pair<NodeId, GenTxid>>* expired)
    {
        if (expired) expired->clear();
        // Waiting announcements whose time has come.
        while (!m_index.empty()) {
            auto it{m_index.get<ByTime>().begin()};
            if (it->GetState() == AnnouncementState::CandidateDelayed && it->m_time <= now) {
                PromoteToReady(m_index.project<ByTxHash>(it));
            } else if (it->GetState() == AnnouncementState::Requested && it->m_time <= now) {
                if (expired) expired->emplace_back(it->m_peer, it->m_gtxid);
                MarkCompleted(m_index.project<ByTxHash>(it));
            } else {
                break;
            }
        }
        // The clock went backwards: selectable ones whose time is again in
        // the future wait once more.
        while (!m_index.empty()) {
            auto it{std::prev(m_index.get<ByTime>().end())};
            if (it->IsSelectable() && it->m_time > now) {
                ChangeStateAndReselect(m_index.project<ByTxHash>(it), AnnouncementState::CandidateDelayed);
            } else {
                break;
            }
        }
    }

    Iter<ByPeer> FindByPeer(NodeId peer, bool best, const uint256& hash)
    {
        return m_index.get<ByPeer>().find(ByPeerView{peer, best, hash});
    }

public:
    explicit Impl(bool deterministic)
        : m_priority_hasher{deterministic ? 0 : FastRandomContext().Rand64(),
                            deterministic ? 0 : FastRandomContext().Rand64()},
          m_index{boost::make_tuple(
              boost::make_tuple(ByPeerViewExtractor(), ByPeerViewCompare()),
              boost::make_tuple(ByTxHashViewExtractor(), ByTxHashViewCompare(m_priority_hasher)),
              boost::make_tuple(ByTimeViewExtractor(), std::less<ByTimeView>()))}
    {
    }

    void AddAnnouncement(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime)
    {
        // A hash has at most one best candidate, so looking it up by hash
        // finds the pair as best candidate; it walks the path the insertion
        // takes next. The uniqueness of ByPeer catches the other states on
        // insertion.
        const uint256& hash{gtxid.ToUint256()};
        const auto it_best{
            m_index.get<ByTxHash>().lower_bound(ByTxHashView{hash, AnnouncementState::CandidateBest, nullptr})};
        if (it_best != m_index.get<ByTxHash>().end() && it_best->m_gtxid.ToUint256() == hash &&
            it_best->GetState() == AnnouncementState::CandidateBest && it_best->m_peer == peer) {
            return;
        }
        const auto [it, inserted]{m_index.get<ByPeer>().emplace(gtxid, peer, preferred, reqtime, m_next_sequence)};
        if (!inserted) return;
        ++m_peerinfo[peer].m_total;
        ++m_next_sequence;
    }

    void RemovePeer(NodeId peer)
    {
        auto& index{m_index.get<ByPeer>()};
        auto it{index.lower_bound(ByPeerView{peer, false, ZERO_HASH})};
        while (it != index.end() && it->m_peer == peer) {
            // Completing it can erase or move other peers' records of the
            // same hash, never this peer's other records.
            auto it_next{std::next(it)};
            if (it_next != index.end() && it_next->m_peer != peer) it_next = index.end();
            if (MarkCompleted(m_index.project<ByTxHash>(it))) EraseAnnouncement<ByPeer>(it);
            it = it_next;
        }
    }

    void RemoveTxHash(const uint256& hash)
    {
        auto it{m_index.get<ByTxHash>().lower_bound(ByTxHashView{hash, AnnouncementState::CandidateDelayed, nullptr})};
        while (it != m_index.get<ByTxHash>().end() && it->m_gtxid.ToUint256() == hash) {
            it = EraseAnnouncement<ByTxHash>(it);
        }
    }

    void ListCandidatePeers(const uint256& hash, std::vector<NodeId>& out) const
    {
        auto it{m_index.get<ByTxHash>().lower_bound(ByTxHashView{hash, AnnouncementState::CandidateDelayed, nullptr})};
        while (it != m_index.get<ByTxHash>().end() && it->m_gtxid.ToUint256() == hash &&
               it->GetState() != AnnouncementState::Completed) {
            out.push_back(it->m_peer);
            ++it;
        }
    }

    std::vector<GenTxid> SelectRequestable(NodeId peer, std::chrono::microseconds now,
                                           std::vector<std::pair<NodeId, GenTxid>>* expired)
    {
        AdvanceTime(now, expired);

        std::vector<const TxAnnouncement*> selected;
        auto it{m_index.get<ByPeer>().lower_bound(ByPeerView{peer, true, ZERO_HASH})};
        while (it != m_index.get<ByPeer>().end() && it->m_peer == peer &&
               it->GetState() == AnnouncementState::CandidateBest) {
            selected.push_back(&*it);
            ++it;
        }
        std::sort(selected.begin(), selected.end(),
                  [](const TxAnnouncement* a, const TxAnnouncement* b) { return a->m_sequence < b->m_sequence; });

        std::vector<GenTxid> ret;
        ret.reserve(selected.size());
        for (const TxAnnouncement* ann : selected) ret.push_back(ann->m_gtxid);
        return ret;
    }

    void MarkRequested(NodeId peer, const uint256& hash, std::chrono::microseconds expiry)
    {
        auto it{FindByPeer(peer, true, hash)};
        if (it == m_index.get<ByPeer>().end()) {
            it = FindByPeer(peer, false, hash);
            if (it == m_index.get<ByPeer>().end() || (it->GetState() != AnnouncementState::CandidateDelayed &&
                                                      it->GetState() != AnnouncementState::CandidateReady)) {
                return;
            }
            // Another peer's record may be selected: it gives way. The
            // hash keeps this uncompleted record, so nothing is erased.
            auto it_old{
                m_index.get<ByTxHash>().lower_bound(ByTxHashView{hash, AnnouncementState::CandidateBest, nullptr})};
            if (it_old != m_index.get<ByTxHash>().end() && it_old->m_gtxid.ToUint256() == hash) {
                if (it_old->GetState() == AnnouncementState::CandidateBest) {
                    SetState(it_old, AnnouncementState::CandidateReady);
                } else if (it_old->GetState() == AnnouncementState::Requested) {
                    SetState(it_old, AnnouncementState::Completed);
                }
            }
        }
        ModifyAnnouncement<ByPeer>(it, [expiry](TxAnnouncement& ann) {
            ann.SetState(AnnouncementState::Requested);
            ann.m_time = expiry;
        });
    }

    void MarkResponded(NodeId peer, const uint256& hash)
    {
        auto it{FindByPeer(peer, false, hash)};
        if (it == m_index.get<ByPeer>().end()) it = FindByPeer(peer, true, hash);
        if (it != m_index.get<ByPeer>().end()) MarkCompleted(m_index.project<ByTxHash>(it));
    }

    size_t CountRequested(NodeId peer) const
    {
        const auto it{m_peerinfo.find(peer)};
        return it == m_peerinfo.end() ? 0 : it->second.m_requested;
    }

    size_t CountUnrequested(NodeId peer) const
    {
        const auto it{m_peerinfo.find(peer)};
        return it == m_peerinfo.end() ? 0 : it->second.m_total - it->second.m_completed - it->second.m_requested;
    }

    size_t Count(NodeId peer) const
    {
        const auto it{m_peerinfo.find(peer)};
        return it == m_peerinfo.end() ? 0 : it->second.m_total;
    }

    size_t Size() const { return m_index.size(); }

    uint64_t CalculatePriority(const uint256& hash, NodeId peer, bool preferred) const
    {
        return m_priority_hasher(hash, peer, preferred);
    }

    void CheckInvariants() const
    {
        Assert(m_peerinfo == RecomputePeerInfo(m_index));
        for (auto& [hash, info] : ComputeTxHashInfo()) {
            Assert(info.m_candidate_delayed + info.m_candidate_ready + info.m_candidate_best + info.m_requested > 0);
            Assert(info.m_candidate_best + info.m_requested <= 1);
            if (info.m_candidate_ready > 0) {
                Assert(info.m_candidate_best + info.m_requested == 1);
                if (info.m_candidate_best > 0) {
                    Assert(info.m_priority_candidate_best >= info.m_priority_best_candidate_ready);
                }
            }
            std::sort(info.m_peers.begin(), info.m_peers.end());
            Assert(std::adjacent_find(info.m_peers.begin(), info.m_peers.end()) == info.m_peers.end());
        }
    }

    void CheckTimeInvariants(std::chrono::microseconds now) const
    {
        for (const TxAnnouncement& ann : m_index) {
            if (ann.IsWaiting()) {
                Assert(ann.m_time > now);
            } else if (ann.IsSelectable()) {
                Assert(ann.m_time <= now);
            }
        }
    }
};

TxAnnouncementTracker::TxAnnouncementTracker(bool deterministic) : m_impl{std::make_unique<Impl>(deterministic)} {}

TxAnnouncementTracker::~TxAnnouncementTracker() = default;

void TxAnnouncementTracker::AddAnnouncement(NodeId peer, const GenTxid& gtxid, bool preferred,
                                            std::chrono::microseconds reqtime)
{
    m_impl->AddAnnouncement(peer, gtxid, preferred, reqtime);
}

void TxAnnouncementTracker::RemovePeer(NodeId peer) { m_impl->RemovePeer(peer); }

void TxAnnouncementTracker::RemoveTxHash(const uint256& hash) { m_impl->RemoveTxHash(hash); }

void TxAnnouncementTracker::ListCandidatePeers(const uint256& hash, std::vector<NodeId>& out) const
{
    m_impl->ListCandidatePeers(hash, out);
}

std::vector<GenTxid> TxAnnouncementTracker::SelectRequestable(NodeId peer, std::chrono::microseconds now,
                                                              std::vector<std::pair<NodeId, GenTxid>>* expired)
{
    return m_impl->SelectRequestable(peer, now, expired);
}

void TxAnnouncementTracker::MarkRequested(NodeId peer, const uint256& hash, std::chrono::microseconds expiry)
{
    m_impl->MarkRequested(peer, hash, expiry);
}

void TxAnnouncementTracker::MarkResponded(NodeId peer, const uint256& hash) { m_impl->MarkResponded(peer, hash); }

size_t TxAnnouncementTracker::CountRequested(NodeId peer) const { return m_impl->CountRequested(peer); }

size_t TxAnnouncementTracker::CountUnrequested(NodeId peer) const { return m_impl->CountUnrequested(peer); }

size_t TxAnnouncementTracker::Count(NodeId peer) const { return m_impl->Count(peer); }

size_t TxAnnouncementTracker::Size() const { return m_impl->Size(); }

uint64_t TxAnnouncementTracker::CalculatePriority(const uint256& hash, NodeId peer, bool preferred) const
{
    return m_impl->CalculatePriority(hash, peer, preferred);
}

void TxAnnouncementTracker::CheckInvariants() const { m_impl->CheckInvariants(); }

void TxAnnouncementTracker::CheckTimeInvariants(std::chrono::microseconds now) const
{
    m_impl->CheckTimeInvariants(now);
}
