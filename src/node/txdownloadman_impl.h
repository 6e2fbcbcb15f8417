// The download manager's state and logic behind TxDownloadManager, which
// forwards every call here unchanged. Its members are open to the tests and
// the fuzz target, which check the tracker's and the orphanage's books after
// each step. Same contract as TxDownloadManager: no lock, the caller holds
// m_tx_download_mutex.
#ifndef VELTRIX_NODE_TXDOWNLOADMAN_IMPL_H
#define VELTRIX_NODE_TXDOWNLOADMAN_IMPL_H

#include <common/bloom.h>
#include <node/txdownloadman.h>
#include <node/txorphanage.h>
#include <txrequest.h>

#include <cstdint>
#include <map>
#include <memory>

namespace node {

class TxDownloadManagerImpl
{
public:
    TxDownloadOptions m_opts;
    std::unique_ptr<TxOrphanage> m_orphanage;
    TxAnnouncementTracker m_txrequest;

    // Wtxids of transactions refused for good, and txids where the refusal
    // cannot depend on the witness.
    std::unique_ptr<CRollingBloomFilter> m_recent_rejects;
    // Wtxids refused only for something a package may fix (a fee rate below
    // the floor), and hashes of packages refused as a whole.
    std::unique_ptr<CRollingBloomFilter> m_recent_rejects_reconsiderable;
    // Txids of transactions in recently connected blocks, and their wtxids
    // where they carry a witness.
    std::unique_ptr<CRollingBloomFilter> m_recent_confirmed_transactions;

    struct PeerInfo {
        const TxDownloadConnectionInfo m_connection_info;
    };
    std::map<NodeId, PeerInfo> m_peer_info;
    uint32_t m_num_wtxid_peers{0};

    explicit TxDownloadManagerImpl(const TxDownloadOptions& options);

    // The filters are large, so each is built only when first needed.
    CRollingBloomFilter& RecentRejectsFilter();
    CRollingBloomFilter& RecentRejectsReconsiderableFilter();
    CRollingBloomFilter& RecentConfirmedTransactionsFilter();

    bool AlreadyHaveTx(const GenTxid& gtxid, bool include_reconsiderable);

    void ConnectedPeer(NodeId nodeid, const TxDownloadConnectionInfo& info);
    void DisconnectedPeer(NodeId nodeid);
    bool AddTxAnnouncement(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now);
    // Announces the orphan's missing parents on the peer's behalf, so they
    // are fetched from it; false (and nothing recorded) when the peer cannot
    // take them.
    bool MaybeAddOrphanResolutionCandidate(const std::vector<Txid>& unique_parents, const Wtxid& wtxid, NodeId nodeid,
                                           std::chrono::microseconds now);
    std::vector<GenTxid> GetRequestsToSend(NodeId nodeid, std::chrono::microseconds current_time);
    void ReceivedNotFound(NodeId nodeid, const std::vector<GenTxid>& gtxids);
    std::pair<bool, std::optional<PackageToValidate>> ReceivedTx(NodeId nodeid, const CTransactionRef& ptx);
    // A child that this same peer announced, paired with parent, unless the
    // pair or the child was already refused.
    std::optional<PackageToValidate> Find1P1CPackage(const CTransactionRef& ptx, NodeId nodeid);

    void MempoolAcceptedTx(const CTransactionRef& tx);
    RejectedTxTodo MempoolRejectedTx(const CTransactionRef& ptx, const TxValidationState& state, NodeId nodeid,
                                     bool first_time_failure);
    void MempoolRejectedPackage(const Package& package);

    CTransactionRef GetTxToReconsider(NodeId nodeid);
    bool HaveMoreWork(NodeId nodeid) const;
    std::vector<TxOrphanage::OrphanEntry> GetOrphanTransactions() const;

    void BlockConnected(const CBlock& block);
    void BlockDisconnected();
    void ActiveTipChange();

    void CheckIsEmpty(NodeId nodeid) const;
    void CheckIsEmpty() const;
};

// The distinct txids the transaction spends outputs of, in byte order.
std::vector<Txid> GetUniqueParents(const CTransaction& tx);

} // namespace node

#endif // VELTRIX_NODE_TXDOWNLOADMAN_IMPL_H
