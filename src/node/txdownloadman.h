// TxDownloadManager decides which announced transactions to request, from
// which peer and when; remembers what was recently rejected or confirmed so
// it is not fetched again; keeps orphans and asks their announcers for the
// missing parents; and pairs a parent refused only for its fee rate with a
// child from the orphanage, so the two can be tried as one package.
//
// The peer manager owns the one instance. Not thread-safe and takes no lock
// of its own: every call is made under the peer manager's
// m_tx_download_mutex, which is never taken while the mempool lock is held
// (lookups here take the mempool lock). Times are microseconds.
#ifndef VELTRIX_NODE_TXDOWNLOADMAN_H
#define VELTRIX_NODE_TXDOWNLOADMAN_H

#include <node/txorphanage.h>
#include <policy/packages.h>
#include <primitives/transaction.h>
#include <util/transaction_identifier.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CBlock;
class CTxMemPool;
class FastRandomContext;
class TxValidationState;

namespace node {

// A peer without the relay permission may hold at most this many
// announcements in the tracker; more are dropped.
inline constexpr size_t MAX_PEER_TX_ANNOUNCEMENTS{5000};
// At this many unanswered requests a peer without the relay permission
// counts as overloaded.
inline constexpr size_t MAX_PEER_TX_REQUEST_IN_FLIGHT{100};
// Delays added to an announcement's request time, so preferred peers and
// wtxid announcements win the race for the same transaction.
inline constexpr std::chrono::microseconds NONPREF_PEER_TX_DELAY{std::chrono::seconds{2}};
inline constexpr std::chrono::microseconds TXID_RELAY_DELAY{std::chrono::seconds{2}};
inline constexpr std::chrono::microseconds OVERLOADED_PEER_TX_DELAY{std::chrono::seconds{2}};
// A request not answered by then expires and another announcer is asked.
inline constexpr std::chrono::microseconds GETDATA_TX_INTERVAL{std::chrono::seconds{60}};

struct TxDownloadOptions {
    const CTxMemPool& m_mempool;
    // Draws the announcer whose work set receives an orphan.
    FastRandomContext& m_rng;
    // The tracker then uses fixed priority keys, so tests can predict it.
    bool m_deterministic_txrequest{false};
};

// What the download manager needs to know of a peer, fixed at the end of the
// handshake.
struct TxDownloadConnectionInfo {
    bool m_preferred{false};
    bool m_relay_permissions{false};
    bool m_wtxid_relay{false};
};

// A parent and one child of it, to be validated together.
struct PackageToValidate {
    Package m_txns;
    std::array<NodeId, 2> m_senders;

    PackageToValidate(const CTransactionRef& parent, const CTransactionRef& child, NodeId parent_sender,
                      NodeId child_sender)
        : m_txns{parent, child}, m_senders{parent_sender, child_sender}
    {
    }

    // "parent <txid> (wtxid=<wtxid>, sender=<id>) + child ..." for the logs.
    std::string ToString() const;
};

// What the caller should do after a transaction was refused.
struct RejectedTxTodo {
    // Keep it for compact-block reconstruction.
    bool m_should_add_extra_compact_tx{false};
    // Parents the announcing peer must know of (an orphan's missing ones).
    std::vector<Txid> m_unique_parents;
    std::optional<PackageToValidate> m_package_to_validate;
};

class TxDownloadManagerImpl;

class TxDownloadManager
{
    const std::unique_ptr<TxDownloadManagerImpl> m_impl;

public:
    explicit TxDownloadManager(const TxDownloadOptions& options);
    ~TxDownloadManager();
    TxDownloadManager(const TxDownloadManager&) = delete;
    TxDownloadManager& operator=(const TxDownloadManager&) = delete;

    // At the end of the handshake; announcements of unknown peers are
    // ignored. A second call for the same peer changes nothing.
    void ConnectedPeer(NodeId nodeid, const TxDownloadConnectionInfo& info);
    void DisconnectedPeer(NodeId nodeid);

    // True when we already have the transaction or it is an orphan being
    // resolved; false otherwise, whether or not it was recorded.
    bool AddTxAnnouncement(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now);
    // What to ask the peer for now; each is marked requested.
    std::vector<GenTxid> GetRequestsToSend(NodeId nodeid, std::chrono::microseconds current_time);
    void ReceivedNotFound(NodeId nodeid, const std::vector<GenTxid>& gtxids);
    // (whether to validate the transaction alone, a package to try instead).
    std::pair<bool, std::optional<PackageToValidate>> ReceivedTx(NodeId nodeid, const CTransactionRef& ptx);

    void MempoolAcceptedTx(const CTransactionRef& tx);
    RejectedTxTodo MempoolRejectedTx(const CTransactionRef& ptx, const TxValidationState& state, NodeId nodeid,
                                     bool first_time_failure);
    void MempoolRejectedPackage(const Package& package);

    // The peer's next orphan worth trying again, or null.
    CTransactionRef GetTxToReconsider(NodeId nodeid);
    bool HaveMoreWork(NodeId nodeid) const;
    std::vector<TxOrphanage::OrphanEntry> GetOrphanTransactions() const;

    void BlockConnected(const CBlock& block);
    void BlockDisconnected();
    void ActiveTipChange();

    // Abort unless nothing is recorded for the peer (a new peer) or nothing
    // at all (after the last peer left).
    void CheckIsEmpty(NodeId nodeid) const;
    void CheckIsEmpty() const;
};

} // namespace node

#endif // VELTRIX_NODE_TXDOWNLOADMAN_H
