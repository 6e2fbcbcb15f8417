/*
 * Settles what to do with each transaction hash using a request tracker, an orphanage and three
 * rolling filters: plain refusals, refusals a package may overturn, and recent confirmations. A
 * new announcement is scheduled with a delay, requested when due, and on arrival sent to
 * validation, whose verdict comes back through MempoolAcceptedTx or MempoolRejectedTx. The verdict
 * ends the requests, records a refusal, or stores an orphan and schedules its parents. Blocks and
 * tip changes reset filters whose answers may be stale. The public class at the end only forwards.
 */
#include <node/txdownloadman_impl.h>

#include <consensus/validation.h>
#include <logging.h>
#include <primitives/block.h>
#include <random.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/time.h>

#include <algorithm>

namespace node {

namespace {

// A rolling filter remembers at least this many of the latest insertions, while older ones fade
// out.
constexpr unsigned int RECENT_REJECTS_ENTRIES{120'000};
constexpr unsigned int RECENT_CONFIRMED_ENTRIES{48'000};
// About one lookup in a million wrongly says yes; a transaction never seen is then taken as known
// and not fetched.
constexpr double FILTER_FP_RATE{0.000001};

const char* KindName(const GenTxid& gtxid) { return gtxid.IsWtxid() ? "wtx" : "tx"; }

} // namespace

std::string PackageToValidate::ToString() const
{
    Assume(m_txns.size() == 2);
    return tinyformat::format("parent %s (wtxid=%s, sender=%d) + child %s (wtxid=%s, sender=%d)",
                     m_txns.front()->GetHash().ToString(), m_txns.front()->GetWitnessHash().ToString(),
                     m_senders.front(), m_txns.back()->GetHash().ToString(),
                     m_txns.back()->GetWitnessHash().ToString(), m_senders.back());
}

// Several inputs can spend outputs of one parent. Sorting puts duplicates side by side, since
// unique() drops only adjacent ones: inputs from B, A, B yield A, B. The result is in txid order,
// not input order.
std::vector<Txid> GetUniqueParents(const CTransaction& tx)
{
    std::vector<Txid> parents;
    parents.reserve(tx.vin.size());
    for (const CTxIn& txin : tx.vin) parents.push_back(txin.prevout.hash);
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    return parents;
}

TxDownloadManagerImpl::TxDownloadManagerImpl(const TxDownloadOptions& options)
    : m_opts{options}, m_orphanage{CreateTxOrphanage()}, m_txrequest{options.m_deterministic_txrequest}
{
}

// Built on first use, so the pointer is null until then; go through this accessor rather than the
// field.
CRollingBloomFilter& TxDownloadManagerImpl::RecentRejectsFilter()
{
    if (!m_recent_rejects) {
        m_recent_rejects = std::make_unique<CRollingBloomFilter>(RECENT_REJECTS_ENTRIES, FILTER_FP_RATE);
    }
    return *m_recent_rejects;
}

// Holds two kinds of hash: wtxids of transactions refused on their own but open to a package, and
// package hashes of combinations that failed.
CRollingBloomFilter& TxDownloadManagerImpl::RecentRejectsReconsiderableFilter()
{
    if (!m_recent_rejects_reconsiderable) {
        m_recent_rejects_reconsiderable = std::make_unique<CRollingBloomFilter>(RECENT_REJECTS_ENTRIES, FILTER_FP_RATE);
    }
    return *m_recent_rejects_reconsiderable;
}

// Filled with txids and, where there is a witness, wtxids too, so a lookup by either kind finds a
// confirmed transaction.
CRollingBloomFilter& TxDownloadManagerImpl::RecentConfirmedTransactionsFilter()
{
    if (!m_recent_confirmed_transactions) {
        m_recent_confirmed_transactions =
            std::make_unique<CRollingBloomFilter>(RECENT_CONFIRMED_ENTRIES, FILTER_FP_RATE);
    }
    return *m_recent_confirmed_transactions;
}

// include_reconsiderable chooses the question. True suits a fresh announcement, which is not worth
// fetching alone again; false suits places where a package may still rescue the transaction, such
// as the missing parents of an orphan.
bool TxDownloadManagerImpl::AlreadyHaveTx(const GenTxid& gtxid, bool include_reconsiderable)
{
    const uint256& hash{gtxid.ToUint256()};
    // Asked by wtxid even for a txid: a transaction without a witness has
    // the two equal, and the orphanage is not indexed by txid.
    if (m_orphanage->ContainsTx(Wtxid::FromUint256(hash))) return true;
    if (include_reconsiderable && RecentRejectsReconsiderableFilter().contains(hash)) return true;
    if (RecentConfirmedTransactionsFilter().contains(hash)) return true;
    if (RecentRejectsFilter().contains(hash)) return true;
    return gtxid.IsWtxid() ? m_opts.m_mempool.exists(Wtxid::FromUint256(hash))
                           : m_opts.m_mempool.exists(Txid::FromUint256(hash));
}

void TxDownloadManagerImpl::ConnectedPeer(NodeId nodeid, const TxDownloadConnectionInfo& info)
{
    // An existing entry is left alone, and returning before the increment keeps the counter equal
    // to the number of recorded wtxid-relay peers. Counting one twice would leave the counter
    // above zero for good and keep delaying txid announcements.
    if (!m_peer_info.try_emplace(nodeid, PeerInfo{info}).second) return;
    if (info.m_wtxid_relay) ++m_num_wtxid_peers;
}

// Orphans and requests are dropped even if the peer was never recorded. The counter goes by the
// flag stored at connection, so each increment gets one matching decrement.
void TxDownloadManagerImpl::DisconnectedPeer(NodeId nodeid)
{
    m_orphanage->EraseForPeer(nodeid);
    m_txrequest.RemovePeer(nodeid);
    const auto it{m_peer_info.find(nodeid)};
    if (it == m_peer_info.end()) return;
    if (it->second.m_connection_info.m_wtxid_relay) --m_num_wtxid_peers;
    m_peer_info.erase(it);
}

bool TxDownloadManagerImpl::AddTxAnnouncement(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now)
{
    if (gtxid.IsWtxid()) {
        const Wtxid wtxid{Wtxid::FromUint256(gtxid.ToUint256())};
        if (const CTransactionRef orphan{m_orphanage->FindTx(wtxid)}) {
            // Another announcer of an orphan: ask it for the missing parents
            // too, since it must have them.
            std::vector<Txid> parents{GetUniqueParents(*orphan)};
            // Parents that arrived or were refused since then need no request. Those refused only
            // for now stay in the list, as this orphan could still pay for them.
            std::erase_if(parents, [&](const Txid& parent) { return AlreadyHaveTx(parent, false); });
            // Nothing is left to ask for. The orphan is not removed, since it may be due for
            // another try.
            if (parents.empty()) return true;
            // The order matters: the candidate check refuses a peer already listed for this
            // orphan, so adding the announcer first would keep its parents from being requested.
            if (MaybeAddOrphanResolutionCandidate(parents, wtxid, peer, now)) m_orphanage->AddAnnouncer(wtxid, peer);
            return true;
        }
    }

    // This also drops a transaction refused earlier for a reconsiderable reason: fetched again
    // without a child, it would meet the same end.
    if (AlreadyHaveTx(gtxid, /*include_reconsiderable=*/true)) return true;

    const auto it{m_peer_info.find(peer)};
    if (it == m_peer_info.end()) return false;
    const TxDownloadConnectionInfo& info{it->second.m_connection_info};
    // With 5000 announcements on record the next one is dropped.
    if (!info.m_relay_permissions && m_txrequest.Count(peer) >= MAX_PEER_TX_ANNOUNCEMENTS) return false;

    // The delays add up. A non-preferred peer announcing by txid, while some peer uses wtxid relay
    // and 100 of its own requests are unanswered, waits 2 + 2 + 2 = 6 seconds. A preferred peer
    // announcing by wtxid with fewer open requests waits none.
    std::chrono::microseconds delay{0};
    if (!info.m_preferred) delay += NONPREF_PEER_TX_DELAY;
    if (!gtxid.IsWtxid() && m_num_wtxid_peers > 0) delay += TXID_RELAY_DELAY;
    if (!info.m_relay_permissions && m_txrequest.CountRequested(peer) >= MAX_PEER_TX_REQUEST_IN_FLIGHT) {
        delay += OVERLOADED_PEER_TX_DELAY;
    }
    m_txrequest.AddAnnouncement(peer, gtxid, info.m_preferred, now + delay);
    return false;
}

// Treats the peer as if it had announced each missing parent itself. False means nothing was
// scheduled: the peer is unknown, already listed for this orphan, or out of room. Callers add the
// peer to the orphanage only on true.
bool TxDownloadManagerImpl::MaybeAddOrphanResolutionCandidate(const std::vector<Txid>& unique_parents,
                                                              const Wtxid& wtxid, NodeId nodeid,
                                                              std::chrono::microseconds now)
{
    const auto it{m_peer_info.find(nodeid)};
    if (it == m_peer_info.end()) return false;
    if (m_orphanage->ContainsAnnouncement(wtxid, nodeid)) return false;
    const TxDownloadConnectionInfo& info{it->second.m_connection_info};
    // Each missing parent is one more announcement against the peer's limit.
    if (!info.m_relay_permissions && m_txrequest.Count(nodeid) + unique_parents.size() > MAX_PEER_TX_ANNOUNCEMENTS) {
        // All parents or none: a peer with 4998 announcements can take on 2 parents, making 5000,
        // but not 3.
        return false;
    }

    std::chrono::microseconds delay{0};
    if (!info.m_preferred) delay += NONPREF_PEER_TX_DELAY;
    // The parents are asked for by txid.
    if (m_num_wtxid_peers > 0) delay += TXID_RELAY_DELAY;
    if (!info.m_relay_permissions && m_txrequest.CountRequested(nodeid) >= MAX_PEER_TX_REQUEST_IN_FLIGHT) {
        delay += OVERLOADED_PEER_TX_DELAY;
    }
    for (const Txid& parent : unique_parents) {
        m_txrequest.AddAnnouncement(nodeid, parent, info.m_preferred, now + delay);
    }
    LogDebug(VeltrixLog::TXPACKAGES, "added peer=%d as a candidate for resolving orphan %s\n", nodeid,
             wtxid.ToString());
    return true;
}

std::vector<GenTxid> TxDownloadManagerImpl::GetRequestsToSend(NodeId nodeid, std::chrono::microseconds current_time)
{
    // Each expired entry carries its own peer, because the request that timed out need not be this
    // peer's. The list is used for logging only.
    std::vector<std::pair<NodeId, GenTxid>> expired;
    const std::vector<GenTxid> requestable{m_txrequest.SelectRequestable(nodeid, current_time, &expired)};
    for (const auto& [peer, gtxid] : expired) {
        LogDebug(VeltrixLog::NET, "timeout of inflight %s %s from peer=%d\n", KindName(gtxid),
                 gtxid.ToUint256().ToString(), peer);
    }
    std::vector<GenTxid> requests;
    for (const GenTxid& gtxid : requestable) {
        // The transaction may have been pooled, confirmed or refused since it was announced; its
        // hash is then dropped for all peers. Reconsiderable refusals do not count here, because a
        // parent is requested on purpose to be tried with its child.
        if (AlreadyHaveTx(gtxid, /*include_reconsiderable=*/false)) {
            m_txrequest.RemoveTxHash(gtxid.ToUint256());
            continue;
        }
        LogDebug(VeltrixLog::NET, "Requesting %s %s peer=%d\n", KindName(gtxid), gtxid.ToUint256().ToString(), nodeid);
        requests.push_back(gtxid);
        // Marking keeps the same hash from being handed out again while the answer is open. A
        // request made at second 100 expires at second 160, so the caller should send whatever is
        // returned.
        m_txrequest.MarkRequested(nodeid, gtxid.ToUint256(), current_time + GETDATA_TX_INTERVAL);
    }
    return requests;
}

// A notfound counts as an answer, so another announcer can be asked without waiting for the 60
// seconds to pass.
void TxDownloadManagerImpl::ReceivedNotFound(NodeId nodeid, const std::vector<GenTxid>& gtxids)
{
    for (const GenTxid& gtxid : gtxids) m_txrequest.MarkResponded(nodeid, gtxid.ToUint256());
}

std::pair<bool, std::optional<PackageToValidate>> TxDownloadManagerImpl::ReceivedTx(NodeId nodeid,
                                                                                   const CTransactionRef& ptx)
{
    const Txid& txid{ptx->GetHash()};
    const Wtxid& wtxid{ptx->GetWitnessHash()};
    // The request may have gone out under either hash, so both are settled. Without a witness the
    // two are equal and one call is enough.
    m_txrequest.MarkResponded(nodeid, txid.ToUint256());
    if (ptx->HasWitness()) m_txrequest.MarkResponded(nodeid, wtxid.ToUint256());

    // Asked by wtxid, so that a copy refused for a bad witness does not shut out another copy with
    // the same txid and a good one.
    if (AlreadyHaveTx(wtxid, /*include_reconsiderable=*/false)) return {false, std::nullopt};

    // Refused alone before: only a package may get it in now.
    if (RecentRejectsReconsiderableFilter().contains(wtxid.ToUint256())) {
        LogDebug(VeltrixLog::TXPACKAGES,
                 "found tx %s (wtxid=%s) in reconsiderable rejects, looking for child in orphanage\n",
                 txid.ToString(), wtxid.ToString());
        return {false, Find1P1CPackage(ptx, nodeid)};
    }
    return {true, std::nullopt};
}

// Returns the first child, in the order the orphanage lists them, that is not already known to
// fail with this parent; nothing if there is none.
std::optional<PackageToValidate> TxDownloadManagerImpl::Find1P1CPackage(const CTransactionRef& ptx, NodeId nodeid)
{
    // Only the same peer's children: another peer could otherwise pin a
    // parent with a child of its choosing.
    for (const CTransactionRef& child : m_orphanage->ListChildrenFromPeer(ptx, nodeid)) {
        // The package hash stands for the pair, so a parent that failed with one child can still
        // be tried with another.
        const uint256 package_hash{GetPackageHash(Package{ptx, child})};
        if (RecentRejectsReconsiderableFilter().contains(package_hash)) continue;
        // A child found here by txid was refused whatever its witness, or has no witness at all,
        // so pairing it would be wasted work.
        if (RecentRejectsFilter().contains(child->GetHash().ToUint256())) continue;
        return PackageToValidate{ptx, child, nodeid, nodeid};
    }
    return std::nullopt;
}

void TxDownloadManagerImpl::MempoolAcceptedTx(const CTransactionRef& tx)
{
    // Peers may have announced it under either hash, and neither needs fetching any more.
    m_txrequest.RemoveTxHash(tx->GetHash().ToUint256());
    m_txrequest.RemoveTxHash(tx->GetWitnessHash().ToUint256());
    // Orphans that spend this transaction may now have all their inputs, so they are queued for
    // another attempt. The transaction may itself have been an orphan and therefore leaves the
    // orphanage as well.
    m_orphanage->AddChildrenToWorkSet(*tx, m_opts.m_rng);
    m_orphanage->RemoveTx(tx->GetWitnessHash());
}

RejectedTxTodo TxDownloadManagerImpl::MempoolRejectedTx(const CTransactionRef& ptx, const TxValidationState& state,
                                                        NodeId nodeid, bool first_time_failure)
{
    const CTransaction& tx{*ptx};
    const Txid& txid{tx.GetHash()};
    const Wtxid& wtxid{tx.GetWitnessHash()};
    RejectedTxTodo todo;
    todo.m_should_add_extra_compact_tx = first_time_failure;

    switch (state.GetResult()) {
    case TxValidationResult::TX_MISSING_INPUTS: {
        // Already stored, or it came from package processing.
        if (!first_time_failure) return todo;
        // A transaction already refused for good is not stored as an orphan, which would only
        // fetch parents in vain.
        if (RecentRejectsFilter().contains(wtxid.ToUint256())) break;

        std::vector<Txid> parents{GetUniqueParents(tx)};
        bool rejected_parents{false};
        bool seen_reconsiderable_parent{false};
        for (const Txid& parent : parents) {
            // One parent refused outright is enough to give up, as the child cannot be accepted
            // without it.
            if (RecentRejectsFilter().contains(parent.ToUint256())) {
                rejected_parents = true;
                break;
            }
            // This filter is filled with wtxids, so a lookup by txid matches a parent that has no
            // witness. A parent now in the mempool is no obstacle, whatever happened to it before.
            if (RecentRejectsReconsiderableFilter().contains(parent.ToUint256()) && !m_opts.m_mempool.exists(parent)) {
                // One such parent may still come in with this child as a
                // package; a second cannot.
                if (seen_reconsiderable_parent) {
                    rejected_parents = true;
                    break;
                }
                seen_reconsiderable_parent = true;
            }
        }

        if (rejected_parents) {
            LogDebug(VeltrixLog::MEMPOOL, "not keeping orphan with rejected parents %s (wtxid=%s)\n", txid.ToString(),
                     wtxid.ToString());
            // Both hashes are recorded, because no change of witness would bring the refused
            // parents back.
            RecentRejectsFilter().insert(txid.ToUint256());
            RecentRejectsFilter().insert(wtxid.ToUint256());
            m_txrequest.RemoveTxHash(txid.ToUint256());
            m_txrequest.RemoveTxHash(wtxid.ToUint256());
            break;
        }

        // Merely reconsiderable parents stay: this orphan may pay for them.
        std::erase_if(parents, [&](const Txid& parent) { return AlreadyHaveTx(parent, false); });
        const auto now{std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch())};
        // If it is an orphan already, an earlier delivery has offered it for reconstruction.
        todo.m_should_add_extra_compact_tx = !m_orphanage->ContainsTx(wtxid);

        // Whoever announced it must have its parents: the sender first,
        // then every other peer still waiting to hand it over.
        std::vector<NodeId> candidates{nodeid};
        m_txrequest.ListCandidatePeers(txid.ToUint256(), candidates);
        if (tx.HasWitness()) m_txrequest.ListCandidatePeers(wtxid.ToUint256(), candidates);
        // A candidate that is turned down is skipped. If all are, the transaction is not stored at
        // all, and its requests are still dropped below.
        for (const NodeId candidate : candidates) {
            if (MaybeAddOrphanResolutionCandidate(parents, wtxid, candidate, now)) m_orphanage->AddTx(ptx, candidate);
        }
        // From now on the orphanage answers for it.
        m_txrequest.RemoveTxHash(txid.ToUint256());
        m_txrequest.RemoveTxHash(wtxid.ToUint256());
        todo.m_unique_parents = std::move(parents);
        return todo;
    }
    case TxValidationResult::TX_WITNESS_STRIPPED:
        // Another witness may be valid: remember nothing.
        todo.m_should_add_extra_compact_tx = false;
        break;
    default:
        if (state.GetResult() == TxValidationResult::TX_RECONSIDERABLE) {
            // Kept apart from plain refusals: an entry there would make ReceivedTx return before
            // it looks for a package.
            RecentRejectsReconsiderableFilter().insert(wtxid.ToUint256());
            if (first_time_failure) {
                LogDebug(VeltrixLog::TXPACKAGES,
                         "tx %s (wtxid=%s) failed but reconsiderable, looking for child in orphanage\n",
                         txid.ToString(), wtxid.ToString());
                // A repeated failure starts no new search, so a transaction that has just failed
                // inside a package does not lead straight to the next one.
                todo.m_package_to_validate = Find1P1CPackage(ptx, nodeid);
            }
        } else {
            // Only the wtxid is recorded, since the same txid may arrive with a different, valid
            // witness.
            RecentRejectsFilter().insert(wtxid.ToUint256());
        }
        // Requests under a differing txid stay open for the same reason.
        m_txrequest.RemoveTxHash(wtxid.ToUint256());
        // Non-standard inputs fail whatever the witness, so the txid can be
        // refused too (without a witness it equals the wtxid anyway).
        if (state.GetResult() == TxValidationResult::TX_INPUTS_NOT_STANDARD && tx.HasWitness()) {
            // If an orphan later names this transaction as its parent, the lookup by txid finds
            // the refusal and the download is spared.
            RecentRejectsFilter().insert(txid.ToUint256());
            m_txrequest.RemoveTxHash(txid.ToUint256());
        }
        break;
    }

    // An orphan that failed for any other reason is finished and leaves. One still missing inputs
    // stays, waiting for its parents.
    if (state.GetResult() != TxValidationResult::TX_MISSING_INPUTS && m_orphanage->RemoveTx(wtxid)) {
        LogDebug(VeltrixLog::TXPACKAGES, "   removed orphan tx %s (wtxid=%s)\n", txid.ToString(), wtxid.ToString());
    }
    return todo;
}

// Remembers the combination and not its members, so each can still be tried in another package.
void TxDownloadManagerImpl::MempoolRejectedPackage(const Package& package)
{
    RecentRejectsReconsiderableFilter().insert(GetPackageHash(package));
}

CTransactionRef TxDownloadManagerImpl::GetTxToReconsider(NodeId nodeid)
{
    return m_orphanage->TakeTxToReconsider(nodeid);
}

bool TxDownloadManagerImpl::HaveMoreWork(NodeId nodeid) const { return m_orphanage->HasWorkForPeer(nodeid); }

std::vector<TxOrphanage::OrphanEntry> TxDownloadManagerImpl::GetOrphanTransactions() const
{
    return m_orphanage->ListOrphans();
}

void TxDownloadManagerImpl::BlockConnected(const CBlock& block)
{
    m_orphanage->EraseForBlock(block);
    for (const CTransactionRef& ptx : block.vtx) {
        // Peers may ask about either hash, so both are recorded; without a witness the second
        // would only repeat the first.
        RecentConfirmedTransactionsFilter().insert(ptx->GetHash().ToUint256());
        if (ptx->HasWitness()) RecentConfirmedTransactionsFilter().insert(ptx->GetWitnessHash().ToUint256());
        // Open requests for a confirmed transaction have no further use, under either hash.
        m_txrequest.RemoveTxHash(ptx->GetHash().ToUint256());
        m_txrequest.RemoveTxHash(ptx->GetWitnessHash().ToUint256());
    }
}

// Only confirmations are forgotten here; refusals are left to ActiveTipChange. The whole filter
// goes, because a rolling Bloom filter cannot delete single entries.
void TxDownloadManagerImpl::BlockDisconnected()
{
    // A transaction of a disconnected block may be valid again, possibly in
    // a new form.
    RecentConfirmedTransactionsFilter().reset();
}

void TxDownloadManagerImpl::ActiveTipChange()
{
    // Refusals may have depended on the old tip (lock times, spent coins).
    RecentRejectsFilter().reset();
    // Failed package hashes live in this filter too, so those combinations get a fresh chance on
    // the new tip.
    RecentRejectsReconsiderableFilter().reset();
}

// Looks at the tracker and the orphanage only; an entry for the peer in m_peer_info does not trip
// it.
void TxDownloadManagerImpl::CheckIsEmpty(NodeId nodeid) const
{
    Assert(m_txrequest.Count(nodeid) == 0);
    Assert(m_orphanage->UsageByPeer(nodeid) == 0);
}

void TxDownloadManagerImpl::CheckIsEmpty() const
{
    Assert(m_orphanage->TotalOrphanUsage() == 0);
    Assert(m_orphanage->CountUniqueOrphans() == 0);
    Assert(m_txrequest.Size() == 0);
    // Zero here shows that the counting in ConnectedPeer and DisconnectedPeer has balanced out.
    Assert(m_num_wtxid_peers == 0);
}

// From here on the methods pass their arguments unchanged to the implementation, which keeps the
// tracker and the filters out of the public header.
TxDownloadManager::TxDownloadManager(const TxDownloadOptions& options)
    : m_impl{std::make_unique<TxDownloadManagerImpl>(options)}
{
}
// Defined here because unique_ptr needs the complete TxDownloadManagerImpl type to delete it; the
// public header only declares that class.
TxDownloadManager::~TxDownloadManager() = default;

void TxDownloadManager::ConnectedPeer(NodeId nodeid, const TxDownloadConnectionInfo& info)
{
    m_impl->ConnectedPeer(nodeid, info);
}
void TxDownloadManager::DisconnectedPeer(NodeId nodeid) { m_impl->DisconnectedPeer(nodeid); }
bool TxDownloadManager::AddTxAnnouncement(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now)
{
    return m_impl->AddTxAnnouncement(peer, gtxid, now);
}
std::vector<GenTxid> TxDownloadManager::GetRequestsToSend(NodeId nodeid, std::chrono::microseconds current_time)
{
    return m_impl->GetRequestsToSend(nodeid, current_time);
}
void TxDownloadManager::ReceivedNotFound(NodeId nodeid, const std::vector<GenTxid>& gtxids)
{
    m_impl->ReceivedNotFound(nodeid, gtxids);
}
std::pair<bool, std::optional<PackageToValidate>> TxDownloadManager::ReceivedTx(NodeId nodeid,
                                                                               const CTransactionRef& ptx)
{
    return m_impl->ReceivedTx(nodeid, ptx);
}
void TxDownloadManager::MempoolAcceptedTx(const CTransactionRef& tx) { m_impl->MempoolAcceptedTx(tx); }
RejectedTxTodo TxDownloadManager::MempoolRejectedTx(const CTransactionRef& ptx, const TxValidationState& state,
                                                    NodeId nodeid, bool first_time_failure)
{
    return m_impl->MempoolRejectedTx(ptx, state, nodeid, first_time_failure);
}
void TxDownloadManager::MempoolRejectedPackage(const Package& package) { m_impl->MempoolRejectedPackage(package); }
CTransactionRef TxDownloadManager::GetTxToReconsider(NodeId nodeid) { return m_impl->GetTxToReconsider(nodeid); }
bool TxDownloadManager::HaveMoreWork(NodeId nodeid) const { return m_impl->HaveMoreWork(nodeid); }
std::vector<TxOrphanage::OrphanEntry> TxDownloadManager::GetOrphanTransactions() const
{
    return m_impl->GetOrphanTransactions();
}
void TxDownloadManager::BlockConnected(const CBlock& block) { m_impl->BlockConnected(block); }
void TxDownloadManager::BlockDisconnected() { m_impl->BlockDisconnected(); }
void TxDownloadManager::ActiveTipChange() { m_impl->ActiveTipChange(); }
void TxDownloadManager::CheckIsEmpty(NodeId nodeid) const { m_impl->CheckIsEmpty(nodeid); }
void TxDownloadManager::CheckIsEmpty() const { m_impl->CheckIsEmpty(); }

} // namespace node
