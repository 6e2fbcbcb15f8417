// The node's own transactions waiting for private broadcast, with every
// connection each one was handed to and whether that peer confirmed it.
//
// Thread-safety: every operation takes the queue's mutex for its whole
// length and never across calls; callers that combine a snapshot with a
// removal accept that the queue may change in between.
#ifndef VELTRIX_PRIVATE_BROADCAST_H
#define VELTRIX_PRIVATE_BROADCAST_H

#include <net.h>
#include <netaddress.h>
#include <primitives/transaction.h>
#include <sync.h>
#include <util/time.h>

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <vector>

class PrivateBroadcastQueue
{
public:
    struct PeerSendInfo {
        CService address;
        NodeClock::time_point sent;
        std::optional<NodeClock::time_point> received;
    };
    struct TxBroadcastInfo {
        CTransactionRef tx;
        std::vector<PeerSendInfo> peers;
    };

    // False when a transaction with the same wtxid is already queued.
    bool Add(const CTransactionRef& tx);
    // None when it was not queued; otherwise how many of its attempts were
    // confirmed.
    std::optional<size_t> Remove(const CTransactionRef& tx);
    // The most urgent transaction, recorded as picked for this connection now.
    std::optional<CTransactionRef> PickTxForSend(NodeId nodeid, const CService& address);
    std::optional<CTransactionRef> GetTxForNode(NodeId nodeid) const;
    void NodeConfirmedReception(NodeId nodeid);
    bool DidNodeConfirmReception(NodeId nodeid) const;
    bool HavePendingTransactions() const;
    // Transactions with no confirmation in the last minute (or none at all).
    std::vector<CTransactionRef> GetStale() const;
    std::vector<TxBroadcastInfo> GetBroadcastInfo() const;

    static constexpr size_t CONNECTIONS_PER_TX{3};
    static constexpr std::chrono::seconds STALE_AGE{60};

private:
    struct SendAttempt {
        NodeId m_nodeid;
        CService m_address;
        NodeClock::time_point m_picked;
        std::optional<NodeClock::time_point> m_confirmed;
    };
    struct SendPriority {
        size_t num_picked{0};
        NodeClock::time_point last_picked{};
        size_t num_confirmed{0};
        NodeClock::time_point last_confirmed{};
    };
    // Wtxids are already uniform: their first eight bytes are the hash.
    struct TxHasher {
        size_t operator()(const CTransactionRef& tx) const;
    };
    struct TxEqual {
        bool operator()(const CTransactionRef& a, const CTransactionRef& b) const
        {
            return a->GetWitnessHash() == b->GetWitnessHash();
        }
    };
    using Map = std::unordered_map<CTransactionRef, std::vector<SendAttempt>, TxHasher, TxEqual>;

    static SendPriority DerivePriority(const std::vector<SendAttempt>& attempts);
    // The attempt of this connection, searching every transaction's list;
    // the first match counts.
    template <typename M>
    static auto FindAttempt(M& map, NodeId nodeid, CTransactionRef* tx) -> decltype(&map.begin()->second.front());

    mutable Mutex m_mutex;
    // Guarded by m_mutex.
    Map m_transactions;
};

#endif // VELTRIX_PRIVATE_BROADCAST_H
