// A brute-force twin of TxAnnouncementTracker for the randomized test and
// the fuzz target: a flat list of announcements, each rule applied by
// scanning it. The selected announcement of a hash is derived on demand
// (the requested one, else the ready one of highest priority), never kept,
// so a slip in the tracker's incremental bookkeeping shows as a difference.
#ifndef VELTRIX_TEST_NODE_TXREQUEST_MODEL_H
#define VELTRIX_TEST_NODE_TXREQUEST_MODEL_H

#include <crypto/siphash.h>
#include <txrequest.h>
#include <uint256.h>
#include <util/transaction_identifier.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

class TxRequestModel
{
public:
    // Ready: its time had passed at the last time step (selected or not).
    enum class State { Delayed, Ready, Requested, Completed };
    struct Ann {
        NodeId peer;
        GenTxid gtxid;
        bool preferred;
        std::chrono::microseconds time;
        State state;
        uint64_t seq;
    };
    struct Expired {
        NodeId peer;
        GenTxid gtxid;
        std::chrono::microseconds expiry;
    };

    TxRequestModel(uint64_t k0, uint64_t k1) : m_k0{k0}, m_k1{k1} {}

    uint64_t Priority(const uint256& hash, NodeId peer, bool preferred) const
    {
        const uint64_t h{CSipHasher(m_k0, m_k1).Write(hash).Write(static_cast<uint64_t>(peer)).Finalize()};
        return (h >> 1) | (uint64_t{preferred} << 63);
    }
    uint64_t Priority(const Ann& a) const { return Priority(a.gtxid.ToUint256(), a.peer, a.preferred); }

    void Add(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime)
    {
        if (Find(peer, gtxid.ToUint256())) return;
        m_anns.push_back(Ann{peer, gtxid, preferred, reqtime, State::Delayed, m_seq++});
    }

    void RemovePeer(NodeId peer)
    {
        std::erase_if(m_anns, [&](const Ann& a) { return a.peer == peer; });
        ForgetCompletedHashes();
    }

    void RemoveTxHash(const uint256& hash)
    {
        std::erase_if(m_anns, [&](const Ann& a) { return a.gtxid.ToUint256() == hash; });
    }

    std::vector<GenTxid> Select(NodeId peer, std::chrono::microseconds now, std::vector<Expired>& expired)
    {
        expired.clear();
        for (Ann& a : m_anns) {
            if (a.state == State::Requested && a.time <= now) {
                expired.push_back(Expired{a.peer, a.gtxid, a.time});
                a.state = State::Completed;
            } else if (a.state == State::Delayed || a.state == State::Ready) {
                a.state = a.time <= now ? State::Ready : State::Delayed;
            }
        }
        ForgetCompletedHashes();
        std::vector<const Ann*> best;
        for (const Ann& a : m_anns) {
            if (a.peer == peer && a.state == State::Ready && Selected(a.gtxid.ToUint256()) == &a) best.push_back(&a);
        }
        std::sort(best.begin(), best.end(), [](const Ann* x, const Ann* y) { return x->seq < y->seq; });
        std::vector<GenTxid> ret;
        for (const Ann* a : best) ret.push_back(a->gtxid);
        return ret;
    }

    void MarkRequested(NodeId peer, const uint256& hash, std::chrono::microseconds expiry)
    {
        Ann* ann{Find(peer, hash)};
        if (!ann || (ann->state != State::Delayed && ann->state != State::Ready)) return;
        for (Ann& a : m_anns) {
            if (a.gtxid.ToUint256() == hash && a.state == State::Requested) a.state = State::Completed;
        }
        ann->state = State::Requested;
        ann->time = expiry;
    }

    void MarkResponded(NodeId peer, const uint256& hash)
    {
        Ann* ann{Find(peer, hash)};
        if (!ann) return;
        ann->state = State::Completed;
        ForgetCompletedHashes();
    }

    // The requested announcement of the hash, else its best ready one.
    const Ann* Selected(const uint256& hash) const
    {
        const Ann* best{nullptr};
        for (const Ann& a : m_anns) {
            if (a.gtxid.ToUint256() != hash) continue;
            if (a.state == State::Requested) return &a;
            if (a.state == State::Ready && (!best || Priority(a) > Priority(*best))) best = &a;
        }
        return best;
    }

    // Empty when the tracker agrees on every count and on the candidate
    // list (which ends with the selected announcement) of every hash.
    std::string Compare(const TxAnnouncementTracker& tracker, const std::vector<NodeId>& peers,
                        const std::vector<uint256>& hashes) const
    {
        if (tracker.Size() != m_anns.size()) return "Size";
        for (NodeId p : peers) {
            size_t total{0}, requested{0}, unrequested{0};
            for (const Ann& a : m_anns) {
                if (a.peer != p) continue;
                ++total;
                requested += a.state == State::Requested;
                unrequested += a.state == State::Delayed || a.state == State::Ready;
            }
            if (tracker.Count(p) != total) return "Count of peer " + std::to_string(p);
            if (tracker.CountRequested(p) != requested) return "CountRequested of peer " + std::to_string(p);
            if (tracker.CountUnrequested(p) != unrequested) return "CountUnrequested of peer " + std::to_string(p);
        }
        for (const uint256& h : hashes) {
            std::vector<NodeId> got{-1};
            tracker.ListCandidatePeers(h, got);
            if (got != ExpectedCandidates(h, got)) return "ListCandidatePeers of " + h.GetHex();
        }
        return {};
    }

    // The tracker's expired list: the expected entries, in expiry order.
    static bool ExpiredMatches(const std::vector<std::pair<NodeId, GenTxid>>& got, const std::vector<Expired>& want)
    {
        if (got.size() != want.size()) return false;
        std::chrono::microseconds last{std::chrono::microseconds::min()};
        std::set<std::pair<NodeId, uint256>> seen;
        for (const auto& [peer, gtxid] : got) {
            const auto w{std::find_if(want.begin(), want.end(),
                                      [&](const Expired& e) { return e.peer == peer && e.gtxid == gtxid; })};
            if (w == want.end() || w->expiry < last || !seen.emplace(peer, gtxid.ToUint256()).second) return false;
            last = w->expiry;
        }
        return true;
    }

private:
    uint64_t m_k0, m_k1;
    uint64_t m_seq{0};
    std::vector<Ann> m_anns;

    Ann* Find(NodeId peer, const uint256& hash)
    {
        for (Ann& a : m_anns) {
            if (a.peer == peer && a.gtxid.ToUint256() == hash) return &a;
        }
        return nullptr;
    }

    void ForgetCompletedHashes()
    {
        std::set<uint256> live;
        for (const Ann& a : m_anns) {
            if (a.state != State::Completed) live.insert(a.gtxid.ToUint256());
        }
        std::erase_if(m_anns, [&](const Ann& a) { return !live.count(a.gtxid.ToUint256()); });
    }

    // A leading -1 (kept, to see that the list is appended to), the waiting
    // peers (in the tracker's order: they tie), the ready unselected ones by
    // ascending priority, then the selected one.
    std::vector<NodeId> ExpectedCandidates(const uint256& hash, const std::vector<NodeId>& got) const
    {
        std::vector<NodeId> delayed;
        std::vector<const Ann*> ready;
        const Ann* selected{Selected(hash)};
        for (const Ann& a : m_anns) {
            if (a.gtxid.ToUint256() != hash) continue;
            if (a.state == State::Delayed) delayed.push_back(a.peer);
            if (a.state == State::Ready && &a != selected) ready.push_back(&a);
        }
        std::vector<NodeId> ret{-1};
        if (got.size() > delayed.size()) {
            std::vector<NodeId> got_delayed(got.begin() + 1, got.begin() + 1 + delayed.size());
            std::sort(got_delayed.begin(), got_delayed.end());
            std::sort(delayed.begin(), delayed.end());
            // Same peers: take the tracker's order for them.
            if (got_delayed == delayed) delayed.assign(got.begin() + 1, got.begin() + 1 + delayed.size());
        }
        ret.insert(ret.end(), delayed.begin(), delayed.end());
        std::sort(ready.begin(), ready.end(), [&](const Ann* x, const Ann* y) { return Priority(*x) < Priority(*y); });
        for (const Ann* a : ready) ret.push_back(a->peer);
        if (selected) ret.push_back(selected->peer);
        return ret;
    }
};

#endif // VELTRIX_TEST_NODE_TXREQUEST_MODEL_H
