// TxAnnouncementTracker decides from which peer, and when, each announced
// transaction is requested. Every (peer, hash) announcement is one record;
// per hash at most one record is selected: the best candidate not yet
// requested, or the one in flight. Among ready candidates preferred peers
// win, then a keyed hash of (hash, peer) decides, so a peer cannot choose to
// be picked by choosing what it announces.
//
// It has no clock: every time-dependent call takes "now". It sends nothing;
// it only answers which hashes to request from a peer and keeps the books.
// Calls that do not apply change nothing. Internal inconsistencies are fatal
// assertions.
//
// Not thread-safe, no lock: the transaction download manager serialises
// every call under its own lock.
#ifndef VELTRIX_TXREQUEST_H
#define VELTRIX_TXREQUEST_H

#include <uint256.h>
#include <util/transaction_identifier.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

// The connection manager's peer id (net.h), without its header.
using NodeId = int64_t;

class TxAnnouncementTracker
{
public:
    // Deterministic trackers use the keys (0, 0), so tests can predict who
    // is chosen; otherwise the keys are drawn at random.
    explicit TxAnnouncementTracker(bool deterministic = false);
    ~TxAnnouncementTracker();
    TxAnnouncementTracker(const TxAnnouncementTracker&) = delete;
    TxAnnouncementTracker& operator=(const TxAnnouncementTracker&) = delete;

    // Tracks the announcement, requestable from reqtime on, unless the peer
    // already has one of the same hash (of either kind, in any state).
    void AddAnnouncement(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime);
    // Forgets all of the peer's announcements, selecting other peers for the
    // hashes it held.
    void RemovePeer(NodeId peer);
    // Forgets every announcement of the hash, whatever its state.
    void RemoveTxHash(const uint256& hash);
    // Appends the peers of the hash's uncompleted announcements: waiting
    // ones, ready ones by ascending priority, then the selected one.
    void ListCandidatePeers(const uint256& hash, std::vector<NodeId>& out) const;

    // Moves the tracker to time now (expired requests go to *expired, which
    // is cleared first) and returns what to request from the peer, in the
    // order it announced them.
    std::vector<GenTxid> SelectRequestable(NodeId peer, std::chrono::microseconds now,
                                           std::vector<std::pair<NodeId, GenTxid>>* expired = nullptr);
    // The hash was requested from the peer; the request expires at expiry.
    // Any other outstanding request for the hash is abandoned.
    void MarkRequested(NodeId peer, const uint256& hash, std::chrono::microseconds expiry);
    // The peer answered with the transaction or a notfound.
    void MarkResponded(NodeId peer, const uint256& hash);

    size_t CountRequested(NodeId peer) const;
    // Waiting, ready and selected-but-not-requested announcements.
    size_t CountUnrequested(NodeId peer) const;
    // All of the peer's announcements, completed ones included.
    size_t Count(NodeId peer) const;
    size_t Size() const;

    // Higher is better: the preferred flag on top, then the keyed hash.
    uint64_t CalculatePriority(const uint256& hash, NodeId peer, bool preferred) const;

    // Abort the process when the books disagree with themselves.
    void CheckInvariants() const;
    // Abort unless the states agree with a SelectRequestable at now.
    void CheckTimeInvariants(std::chrono::microseconds now) const;

    class Impl;

private:
    const std::unique_ptr<Impl> m_impl;
};

#endif // VELTRIX_TXREQUEST_H
