// TxOrphanage keeps transactions from peers that spend outputs we do not have
// yet (orphans), so they can be tried again once a parent arrives, and so the
// orphans one peer sent that spend a given parent can be found.
//
// Every (orphan, announcing peer) pair is one announcement. The orphanage is
// bounded by a latency budget (one point per announcement plus one per full
// ten inputs of each distinct orphan, at most the global latency limit) and a
// memory budget (the distinct orphans' weight, at most the per-peer
// reservation times the number of peers holding announcements). Whenever an
// operation leaves it over either budget, the announcements of the peers
// using the largest share of their allowance go first, each peer's oldest
// first and its work set last.
//
// A peer's work set holds the orphans that became worth reconsidering after a
// parent was accepted; it is consumed oldest first.
//
// Not thread-safe and takes no lock: the transaction download manager owns the
// one instance and calls it only under its own lock.
#ifndef VELTRIX_NODE_TXORPHANAGE_H
#define VELTRIX_NODE_TXORPHANAGE_H

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <util/transaction_identifier.h>

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

class FastRandomContext;

using NodeId = int64_t;

namespace node {

// Total latency score the orphanage may hold.
inline constexpr uint32_t DEFAULT_ORPHAN_LATENCY_LIMIT{3000};
// Weight reserved for each peer holding announcements: a little above the
// largest orphan we accept, so one such orphan always fits.
inline constexpr int64_t DEFAULT_ORPHAN_USAGE_PER_PEER{404000};
// Orphans heavier than this are refused outright.
inline constexpr int64_t MAX_ORPHAN_TX_WEIGHT{400000};

class TxOrphanage
{
public:
    struct OrphanEntry {
        CTransactionRef tx;
        std::set<NodeId> announcers;
    };

    virtual ~TxOrphanage() = default;

    // Stores the orphan as announced by peer. True only when the transaction
    // was not stored before, even if trimming evicted it again at once.
    virtual bool AddTx(const CTransactionRef& tx, NodeId peer) = 0;
    // Adds peer as announcer of an orphan already stored.
    virtual bool AddAnnouncer(const Wtxid& wtxid, NodeId peer) = 0;
    virtual CTransactionRef FindTx(const Wtxid& wtxid) const = 0;
    virtual bool ContainsTx(const Wtxid& wtxid) const = 0;
    virtual bool ContainsAnnouncement(const Wtxid& wtxid, NodeId peer) const = 0;
    // Takes the oldest entry of peer's work set (the orphan stays stored).
    virtual CTransactionRef TakeTxToReconsider(NodeId peer) = 0;
    // Removes every announcement of the orphan.
    virtual bool RemoveTx(const Wtxid& wtxid) = 0;
    virtual void EraseForPeer(NodeId peer) = 0;
    // Removes the orphans the block includes or conflicts with.
    virtual void EraseForBlock(const CBlock& block) = 0;
    // Puts each orphan spending an output of tx, and in no work set yet, into
    // the work set of one of its announcers chosen at random.
    virtual std::vector<std::pair<Wtxid, NodeId>> AddChildrenToWorkSet(const CTransaction& tx, FastRandomContext& rng) = 0;
    virtual bool HasWorkForPeer(NodeId peer) const = 0;
    // peer's orphans spending an output of parent: its work set newest first,
    // then its other announcements newest first.
    virtual std::vector<CTransactionRef> ListChildrenFromPeer(const CTransactionRef& parent, NodeId peer) const = 0;
    // Every orphan with its announcers, by ascending wtxid.
    virtual std::vector<OrphanEntry> ListOrphans() const = 0;
    // Weight of the distinct orphans.
    virtual int64_t TotalOrphanUsage() const = 0;
    // Weight of peer's announcements (an orphan counts for each announcer).
    virtual int64_t UsageByPeer(NodeId peer) const = 0;
    // Recomputes every cached total and aborts on a mismatch.
    virtual void CheckInvariants() const = 0;
    virtual uint32_t TotalAnnouncements() const = 0;
    virtual uint32_t CountUniqueOrphans() const = 0;
    virtual uint32_t AnnouncementsByPeer(NodeId peer) const = 0;
    virtual uint32_t LatencyScoreByPeer(NodeId peer) const = 0;
    virtual uint32_t GlobalLatencyLimit() const = 0;
    virtual uint32_t TotalOrphanLatencyScore() const = 0;
    virtual int64_t UsageReservedPerPeer() const = 0;
    // The global latency limit shared out among the peers holding
    // announcements, never below 1.
    virtual uint32_t PeerLatencyLimit() const = 0;
    virtual int64_t GlobalUsageLimit() const = 0;
};

// The default limits.
std::unique_ptr<TxOrphanage> CreateTxOrphanage() noexcept;
// Both limits must lie in [1, 2^31 - 1] (the latency limit may be 0).
std::unique_ptr<TxOrphanage> CreateTxOrphanage(uint32_t max_global_latency_score, int64_t reserved_peer_usage) noexcept;

} // namespace node

#endif // VELTRIX_NODE_TXORPHANAGE_H
