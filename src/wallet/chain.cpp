// The wallet as a chain client: the notification handlers, the block scan
// with its reservation and block-filter shortcut, attaching a created or
// loaded wallet to the chain, and handing unconfirmed transactions to the
// node again (after loading and on the periodic timer).
#include <wallet/wallet.h>

#include <chain.h>
#include <common/args.h>
#include <common/testhold.h>
#include <logging.h>
#include <node/abort.h>
#include <node/context.h>
#include <node/transaction.h>
#include <policy/truc_policy.h>
#include <util/check.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <set>
#include <utility>

namespace wallet {

using interfaces::FoundBlock;
using node::TxBroadcastMethod;

namespace {

// How far a block's time may run ahead of the clock that made it.
constexpr int64_t TIMESTAMP_WINDOW{2 * 60 * 60};
// Blocks whose maximum time lies further than this before the wallet's
// birth cannot hold its transactions.
constexpr int64_t BLOCK_BIRTH_MARGIN{2 * TIMESTAMP_WINDOW};

// The wallet's scripts for one scan, grown as key pools derive new ones.
class FastRescanFilter
{
public:
    explicit FastRescanFilter(const CWallet& wallet) : m_wallet{wallet}
    {
        LOCK(m_wallet.m_wallet_mutex);
        for (ScriptPubKeyMan* spkm : m_wallet.CollectAllScriptPubKeyMans()) {
            auto* desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(spkm)};
            assert(desc_spkm != nullptr);
            m_filter.AddManagerScripts(*desc_spkm, 0);
            if (spkm->IsHDEnabled()) m_last_range_ends.emplace(spkm->GetID(), desc_spkm->GetCachedRangeEnd());
        }
    }

    // Adds the scripts that top-ups derived since the last call.
    void UpdateIfNeeded()
    {
        LOCK(m_wallet.m_wallet_mutex);
        for (const auto& [id, last_end] : m_last_range_ends) {
            auto* desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(m_wallet.FindScriptPubKeyMan(id))};
            assert(desc_spkm != nullptr);
            const int32_t current_end{desc_spkm->GetCachedRangeEnd()};
            if (current_end > last_end) {
                m_filter.AddManagerScripts(*desc_spkm, last_end);
                m_last_range_ends.at(id) = current_end;
            }
        }
    }

    // No answer when the block has no filter.
    std::optional<bool> MatchesBlock(const uint256& block_hash) const
    {
        return m_wallet.chain().blockFilterMatchesAny(BlockFilterType::BASIC, block_hash, m_filter.m_elements);
    }

private:
    const CWallet& m_wallet;
    std::map<uint256, int32_t> m_last_range_ends;
    RescanScriptFilter m_filter;
};

// The test-only pause (see common/testhold.h) at a named point.
void HoldForTest(interfaces::Chain* chain, std::string_view point)
{
    node::NodeContext* node{chain ? chain->context() : nullptr};
    if (node && node->args) TestHold(*node->args, point);
}

const char* BroadcastMethodText(TxBroadcastMethod method)
{
    switch (method) {
    case TxBroadcastMethod::MEMPOOL_AND_RELAY_TO_ALL: return "to mempool and for broadcast to peers";
    case TxBroadcastMethod::MEMPOOL_NO_RELAY: return "to mempool without broadcast";
    case TxBroadcastMethod::PRIVATE_NO_MEMPOOL: return "for private broadcast without adding to the mempool";
    }
    assert(false);
}

// The wallet as the chain's notification thread sees it. Nothing on that
// thread catches: an exception escaping there ends the process before the
// chain state is flushed. A failed handler stops the wallet following the
// chain instead, and every later notification is dropped.
class ChainFollower final : public interfaces::Chain::Notifications
{
public:
    explicit ChainFollower(std::shared_ptr<CWallet> wallet) : m_wallet{std::move(wallet)} {}

    void transactionAddedToMempool(const CTransactionRef& tx) override
    {
        m_wallet->RunFollowingChain("a mempool transaction", [&] { m_wallet->transactionAddedToMempool(tx); });
    }
    void transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason) override
    {
        m_wallet->RunFollowingChain("a transaction leaving the mempool", [&] { m_wallet->transactionRemovedFromMempool(tx, reason); });
    }
    void blockConnected(const kernel::ChainstateRole& role, const interfaces::BlockInfo& block) override
    {
        m_wallet->RunFollowingChain("a connected block", [&] { m_wallet->blockConnected(role, block); });
    }
    void blockDisconnected(const interfaces::BlockInfo& block) override
    {
        m_wallet->RunFollowingChain("a disconnected block", [&] { m_wallet->blockDisconnected(block); });
    }
    void updatedBlockTip() override
    {
        m_wallet->RunFollowingChain("a new tip", [&] { m_wallet->updatedBlockTip(); });
    }
    void chainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator) override
    {
        m_wallet->RunFollowingChain("a chain state flush", [&] { m_wallet->chainStateFlushed(role, locator); });
    }

private:
    const std::shared_ptr<CWallet> m_wallet;
};

} // namespace

// --- notifications -------------------------------------------------------------

void CWallet::RunFollowingChain(const char* what, const std::function<void()>& handler)
{
    if (m_chain_following_failed) return;
    std::string reason;
    {
        // A handler that throws may already have moved the last processed
        // block past what it could write. The failure is marked before the
        // wallet lock goes, so that a thread waiting for the lock to write
        // the best-block record (an unload, a backup) never records it.
        LOCK(m_wallet_mutex);
        try {
            handler();
            return;
        } catch (const std::exception& e) {
            reason = e.what();
        } catch (...) {
            reason = "unknown exception";
        }
        HoldForTest(m_chain, "follow_failed");
        if (m_chain_following_failed.exchange(true)) return;
    }
    // Without the wallet lock: in the GUI the fatal error waits for its
    // message box, and the GUI may need the lock meanwhile.
    StopFollowingChain(what, reason);
}

void CWallet::StopFollowingChain(const char* what, const std::string& reason)
{
    const std::string message{tinyformat::format(
        "Wallet [%s] could not record %s: %s. The node shuts down; once the wallet's disk has room, start it "
        "again: the wallet continues from the last block it recorded.",
        SanitizeString(GetDisplayName()), what, reason)};
    LogError("%s\n", message);
    // As when a block cannot be written: the node stops in order, its chain
    // state flushed, with exit status 1.
    if (node::NodeContext* node{m_chain ? m_chain->context() : nullptr}) {
        node::AbortNode(node->shutdown_request, node->exit_code, Untranslated(message), node->warnings.get());
    }
}

void CWallet::transactionAddedToMempool(const CTransactionRef& tx)
{
    LOCK(m_wallet_mutex);
    ApplyChainTransaction(tx, TxStateInMempool{}, /*update_tx=*/true, /*rescanning_old_block=*/false);
    if (const auto it{mapWallet.find(tx->GetHash())}; it != mapWallet.end()) FollowMempool(it->second);

    const Txid& txid{tx->GetHash()};
    for (const CTxIn& txin : tx->vin) {
        std::vector<Txid> spenders;
        const auto range{m_spends.equal_range(txin.prevout)};
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second != txid) spenders.push_back(it->second);
        }
        for (const Txid& spender : spenders) {
            PropagateTxStateUpdate(/*batch=*/nullptr, spender, [&](CWalletTx& wtx) {
                return wtx.m_mempool_conflicts.insert(txid).second ? TxStateUpdateResult::Changed
                                                                   : TxStateUpdateResult::Unchanged;
            });
        }
    }

    if (tx->version == TRUC_VERSION) {
        for (const CTxIn& txin : tx->vin) {
            const auto parent_it{mapWallet.find(txin.prevout.hash)};
            if (parent_it == mapWallet.end()) continue;
            CWalletTx& parent{parent_it->second};
            if (parent.isConfirmed() || parent.isBlockConflicted() || parent.isAbandoned() ||
                !parent.m_mempool_conflicts.empty()) {
                continue;
            }
            parent.m_truc_child_in_mempool = txid;
            UpdateTrucSiblingConflicts(parent, txid, /*add_conflict=*/true);
        }
    }
}

void CWallet::transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason)
{
    LOCK(m_wallet_mutex);
    const Txid& txid{tx->GetHash()};
    if (const auto it{mapWallet.find(txid)}; it != mapWallet.end()) FollowMempool(it->second);
    if (reason == MemPoolRemovalReason::CONFLICT) {
        ApplyChainTransaction(tx, LeftMempoolState(*tx), /*update_tx=*/true, /*rescanning_old_block=*/false);
    }

    for (const CTxIn& txin : tx->vin) {
        std::vector<Txid> spenders;
        const auto range{m_spends.equal_range(txin.prevout)};
        for (auto it = range.first; it != range.second; ++it) spenders.push_back(it->second);
        for (const Txid& spender : spenders) {
            PropagateTxStateUpdate(/*batch=*/nullptr, spender, [&](CWalletTx& wtx) {
                return wtx.m_mempool_conflicts.erase(txid) != 0 ? TxStateUpdateResult::Changed
                                                                : TxStateUpdateResult::Unchanged;
            });
        }
    }

    if (tx->version == TRUC_VERSION) {
        for (const CTxIn& txin : tx->vin) {
            const auto parent_it{mapWallet.find(txin.prevout.hash)};
            if (parent_it == mapWallet.end()) continue;
            CWalletTx& parent{parent_it->second};
            if (parent.m_truc_child_in_mempool != txid) continue;
            parent.m_truc_child_in_mempool.reset();
            UpdateTrucSiblingConflicts(parent, txid, /*add_conflict=*/false);
        }
    }
}

void CWallet::blockConnected(const kernel::ChainstateRole& role, const interfaces::BlockInfo& block)
{
    // A background chain state validating old blocks says nothing new.
    if (role.historical) return;
    assert(block.data);
    LOCK(m_wallet_mutex);
    m_last_block_processed_hash = block.hash;
    m_last_block_processed_height = block.height;
    // An owed block counts whatever the birth time says: a scan was asked
    // for it.
    const bool owed{m_rescan_debt && block.height >= m_rescan_debt->next && block.height <= m_rescan_debt->through};
    if (!owed && int64_t{block.max_time} < m_wallet_birth_time.load() - BLOCK_BIRTH_MARGIN) return;

    bool changed{false};
    for (size_t i = 0; i < block.data->vtx.size(); ++i) {
        const CTransactionRef& tx{block.data->vtx[i]};
        changed |= ApplyChainTransaction(tx, TxStateConfirmed{block.hash, block.height, static_cast<int>(i)},
                                         /*update_tx=*/true, /*rescanning_old_block=*/false);
        transactionRemovedFromMempool(tx, MemPoolRemovalReason::BLOCK);
    }
    if (owed && block.height == m_rescan_debt->next) {
        // The blocks owed past the tip of a scan, as they connect.
        RescanDebt debt{*m_rescan_debt};
        debt.next = block.height + 1;
        if (debt.next > debt.through) {
            SetRescanDebt(std::nullopt);
            return;
        }
        if (changed || block.height % 144 == 0) debt.record = block.height;
        SetRescanDebt(debt);
        return;
    }
    if (changed || block.height % 144 == 0) PersistBestBlock();
}

void CWallet::blockDisconnected(const interfaces::BlockInfo& block)
{
    assert(block.data);
    LOCK(m_wallet_mutex);
    const int disconnect_height{block.height};
    for (size_t i = 0; i < block.data->vtx.size(); ++i) {
        const CTransactionRef& tx{block.data->vtx[i]};
        // A disconnected coinbase can never come back.
        ApplyChainTransaction(tx, TxStateInactive{/*abandoned=*/i == 0}, /*update_tx=*/true,
                              /*rescanning_old_block=*/false);
        for (const CTxIn& txin : tx->vin) {
            std::vector<Txid> conflicted;
            const auto range{m_spends.equal_range(txin.prevout)};
            for (auto it = range.first; it != range.second; ++it) {
                if (mapWallet.at(it->second).isBlockConflicted()) conflicted.push_back(it->second);
            }
            // Only conflicts by this block or a later one end with it.
            for (const Txid& txid : conflicted) {
                PropagateChainTxStateUpdate(txid, [&](CWalletTx& wtx) {
                    const auto* state{std::get_if<TxStateBlockConflicted>(&wtx.m_state)};
                    if (!state || state->conflicting_block_height < disconnect_height) {
                        return TxStateUpdateResult::Unchanged;
                    }
                    wtx.m_state = TxStateInactive{};
                    return TxStateUpdateResult::Changed;
                });
            }
        }
    }
    m_last_block_processed_hash = *Assert(block.prev_hash);
    m_last_block_processed_height = block.height - 1;
    // The block that replaces it is owed in full. The record on the file
    // names the old chain, which a load finds the fork of.
    if (m_rescan_debt && disconnect_height < m_rescan_debt->next) {
        m_rescan_debt->next = disconnect_height;
        m_rescan_debt->record = std::min(m_rescan_debt->record, disconnect_height);
    }
    PersistBestBlock();
}

// --- scanning ----------------------------------------------------------------------

WalletRescanReserver::~WalletRescanReserver()
{
    if (m_could_reserve) {
        m_wallet.m_rescanning = false;
        m_wallet.m_rescan_with_passphrase = false;
    }
}

bool WalletRescanReserver::reserve(bool with_passphrase)
{
    if (m_wallet.m_rescanning.exchange(true)) return false;
    m_wallet.m_rescan_with_passphrase = with_passphrase;
    m_wallet.m_rescan_start_time = std::chrono::steady_clock::now();
    m_wallet.m_rescan_progress = 0;
    m_wallet.m_abort_rescan = false;
    m_could_reserve = true;
    return true;
}

CWallet::ScanResult CWallet::ScanForWalletTransactions(const uint256& start_block, int start_height,
                                                       std::optional<int> max_height,
                                                       const WalletRescanReserver& reserver, bool update,
                                                       bool save_progress)
{
    assert(reserver.isReserved());
    const auto start_time{reserver.now()};
    auto current_time{start_time};
    ScanResult result;

    std::unique_ptr<FastRescanFilter> fast_filter;
    if (chain().hasBlockFilterIndex(BlockFilterType::BASIC)) fast_filter = std::make_unique<FastRescanFilter>(*this);
    WalletLogPrintf("Rescan started from block %s... (%s)\n", start_block.ToString(),
                    fast_filter ? "fast variant using block filters" : "slow variant inspecting all blocks");

    const std::string title{tinyformat::format("[%s] %s",
                                               m_wallet_name.empty() ? _("default wallet").Translate() : m_wallet_name,
                                               _("Rescanning…").Translate())};
    NotifyScanProgress(title, 0);

    uint256 tip_hash{WITH_LOCK(m_wallet_mutex, return GetLastBlockHash())};
    uint256 end_hash{tip_hash};
    if (max_height) chain().findAncestorByHeight(tip_hash, *max_height, FoundBlock().hash(end_hash));
    const double progress_begin{chain().guessVerificationProgress(start_block)};
    double progress_end{chain().guessVerificationProgress(end_hash)};
    double progress_current{progress_begin};
    uint256 block_hash{start_block};
    int block_height{start_height};
    bool stopped{false};

    while (true) {
        if (m_abort_rescan || chain().shutdownRequested()) {
            stopped = true;
            break;
        }
        if (progress_end - progress_begin > 0.0) {
            m_rescan_progress = (progress_current - progress_begin) / (progress_end - progress_begin);
            if (block_height % 100 == 0) {
                NotifyScanProgress(title, std::clamp(static_cast<int>(m_rescan_progress * 100), 1, 99));
            }
        } else {
            m_rescan_progress = 0;
        }
        const auto now{reserver.now()};
        const bool next_interval{now >= current_time + std::chrono::seconds{60}};
        if (next_interval) {
            current_time = now;
            WalletLogPrintf("Still rescanning. At block %d. Progress=%f\n", block_height, progress_current);
        }

        bool fetch_block{true};
        if (fast_filter) {
            fast_filter->UpdateIfNeeded();
            const std::optional<bool> matches{fast_filter->MatchesBlock(block_hash)};
            if (!matches) {
                LogDebug(VeltrixLog::SCAN, "Fast rescan: inspect block %d [%s] (WARNING: block filter not found!)\n",
                         block_height, block_hash.ToString());
            } else if (*matches) {
                LogDebug(VeltrixLog::SCAN, "Fast rescan: inspect block %d [%s] (filter matched)\n", block_height,
                         block_hash.ToString());
            } else {
                result.last_scanned_block = block_hash;
                result.last_scanned_height = block_height;
                fetch_block = false;
            }
        }

        // The successor comes from the index, without the block's data.
        bool block_still_active{false};
        bool next_block{false};
        uint256 next_block_hash;
        chain().findBlock(block_hash, FoundBlock().inActiveChain(block_still_active).nextBlock(
                                          FoundBlock().inActiveChain(next_block).hash(next_block_hash)));

        if (fetch_block) {
            CBlock block;
            CBlockLocator locator;
            FoundBlock request;
            request.data(block);
            // Once a block has failed, the saved position stays before it:
            // a scan started past it would never look at it again.
            if (save_progress && next_interval && result.last_failed_block.IsNull()) request.locator(locator);
            chain().findBlock(block_hash, request);
            // Where the chain may move before the block's transactions are
            // written.
            HoldForTest(m_chain, "scan_block");
            if (!block.IsNull()) {
                LOCK(m_wallet_mutex);
                if (!block_still_active) {
                    result.MarkFailed(block_hash, block_height);
                    break;
                }
                try {
                    for (size_t i = 0; i < block.vtx.size(); ++i) {
                        ApplyChainTransaction(block.vtx[i],
                                              TxStateConfirmed{block_hash, block_height, static_cast<int>(i)}, update,
                                              /*rescanning_old_block=*/true);
                    }
                } catch (const std::exception& e) {
                    // Returned, not thrown: the caller settles what the scan
                    // covered, the blocks before this one, before it answers.
                    result.MarkFailed(block_hash, block_height);
                    result.write_error = e.what();
                    break;
                }
                result.last_scanned_block = block_hash;
                result.last_scanned_height = block_height;
                // Written after the block's transactions: a scan stopped here
                // starts again at this block, never after it.
                if (!locator.IsNull()) {
                    WalletLogPrintf("Saving scan progress %d.\n", block_height);
                    WalletBatch{GetDatabase()}.WriteBestBlock(locator);
                }
            } else {
                result.MarkFailed(block_hash, block_height);
                if (!result.first_unreadable_height) result.first_unreadable_height = block_height;
            }
        }

        if (max_height && block_height >= *max_height) break;
        if (block_height >= WITH_LOCK(m_wallet_mutex, return GetLastBlockHeight())) break;
        if (!next_block) break;

        block_hash = next_block_hash;
        ++block_height;
        progress_current = chain().guessVerificationProgress(block_hash);
        const uint256 last_tip{tip_hash};
        tip_hash = WITH_LOCK(m_wallet_mutex, return GetLastBlockHash());
        if (!max_height && last_tip != tip_hash) progress_end = chain().guessVerificationProgress(tip_hash);
    }

    if (!max_height && !result.write_error) {
        WalletLogPrintf("Scanning current mempool transactions.\n");
        LOCK(m_wallet_mutex);
        try {
            chain().requestMempoolTransactions(*this);
        } catch (const std::exception& e) {
            // Every block was scanned; the load hands the mempool over again.
            result.write_error = e.what();
        }
    }
    NotifyScanProgress(title, 100);

    if (result.write_error) {
        WalletLogPrintf("Rescan stopped at block %d: %s\n", block_height, *result.write_error);
    } else if (stopped && m_abort_rescan) {
        WalletLogPrintf("Rescan aborted at block %d. Progress=%f\n", block_height, progress_current);
        result.status = ScanResult::Aborted;
    } else if (stopped) {
        WalletLogPrintf("Rescan interrupted by shutdown request at block %d. Progress=%f\n", block_height,
                        progress_current);
        result.status = ScanResult::Aborted;
    } else {
        WalletLogPrintf("Rescan completed in %15dms\n",
                        std::chrono::duration_cast<std::chrono::milliseconds>(reserver.now() - start_time).count());
    }
    return result;
}

void CWallet::ScanResult::MarkFailed(const uint256& block_hash, int height)
{
    status = Failed;
    last_failed_block = block_hash;
    if (!failed_runs.empty() && failed_runs.back().second + 1 == height) {
        failed_runs.back().second = height;
    } else {
        failed_runs.emplace_back(height, height);
    }
}

int CWallet::ScanResult::FirstFailedFrom(int height) const
{
    for (const auto& [first, last] : failed_runs) {
        if (last >= height) return std::max(first, height);
    }
    return std::numeric_limits<int>::max();
}

int64_t CWallet::RescanFromTime(int64_t start_time, const WalletRescanReserver& reserver, bool update,
                               ScanResult* result_out)
{
    int start_height{0};
    uint256 start_block;
    const bool start{chain().findFirstBlockWithTimeAndHeight(start_time - TIMESTAMP_WINDOW, 0,
                                                             FoundBlock().hash(start_block).height(start_height))};
    WalletLogPrintf("%s: Rescanning last %i blocks\n", __func__,
                    start ? WITH_LOCK(m_wallet_mutex, return GetLastBlockHeight()) - start_height + 1 : 0);
    if (start) {
        const ScanResult result{ScanForWalletTransactions(start_block, start_height, /*max_height=*/{}, reserver,
                                                          update, /*save_progress=*/false)};
        if (result_out) *result_out = result;
        if (result.status == ScanResult::Failed) {
            int64_t time_max;
            CHECK_NONFATAL(chain().findBlock(result.last_failed_block, FoundBlock().maxTime(time_max)));
            return time_max + TIMESTAMP_WINDOW + 1;
        }
    }
    return start_time;
}

bool CWallet::WriteOwedBestBlockAt(int height, int through)
{
    CBlockLocator locator;
    if (!chain().findAncestorByHeight(GetLastBlockHash(), std::min(height, GetLastBlockHeight()),
                                      FoundBlock().locator(locator))) {
        return false;
    }
    if (locator.IsNull() || !WriteBestBlockOwing(GetDatabase(), locator, through)) return false;
    m_rescan_owed_on_disk = true;
    return true;
}

int CWallet::ScannableHeight(int height)
{
    const int tip_height{GetLastBlockHeight()};
    height = std::clamp(height, 0, tip_height);
    // The blocks a load checks, as it checks them.
    if (!chain().havePruned() && !chain().isChainstateFromSnapshot()) return height;
    int lowest{tip_height};
    while (lowest > height && chain().haveBlockOnDisk(lowest - 1)) --lowest;
    return lowest;
}

std::optional<int> CWallet::ScanStartHeight(int64_t start_time)
{
    int start_height{0};
    if (!chain().findFirstBlockWithTimeAndHeight(start_time - TIMESTAMP_WINDOW, 0, FoundBlock().height(start_height))) {
        return std::nullopt;
    }
    return start_height;
}

std::optional<int> CWallet::OweRescan(int height, std::optional<int> through)
{
    LOCK(m_wallet_mutex);
    height = ScannableHeight(height);
    RescanDebt debt{height, height, std::max(height, through.value_or(GetLastBlockHeight()))};
    if (m_rescan_debt) {
        debt.record = std::min(debt.record, m_rescan_debt->record);
        debt.next = std::min(debt.next, m_rescan_debt->next);
        debt.through = std::max(debt.through, m_rescan_debt->through);
    }
    SetRescanDebt(debt);
    if (m_rescan_debt != debt) return std::nullopt;
    return height;
}

void CWallet::SetRescanDebt(std::optional<RescanDebt> debt)
{
    if (!debt) {
        m_rescan_debt.reset();
        PersistBestBlock();
        return;
    }
    if (m_rescan_debt && debt->record == m_rescan_debt->record && debt->through == m_rescan_debt->through) {
        m_rescan_debt = debt;
        return;
    }
    // While the record cannot be written the debt stays where it is.
    if (WriteOwedBestBlockAt(debt->record, debt->through)) m_rescan_debt = debt;
}

void CWallet::RestoreRescanDebt(std::optional<RescanDebt> prior)
{
    LOCK(m_wallet_mutex);
    // Never raised past blocks the node lacks: no scan covered them.
    if (prior) {
        prior->record = std::clamp(prior->record, 0, GetLastBlockHeight());
        prior->next = std::clamp(prior->next, prior->record, GetLastBlockHeight() + 1);
    }
    SetRescanDebt(prior);
}

void CWallet::SettleRescan(std::optional<RescanDebt> prior, int from_height, std::optional<int> to_height,
                           const ScanResult& result)
{
    LOCK(m_wallet_mutex);
    const int tip_height{GetLastBlockHeight()};
    const int end_height{to_height.value_or(tip_height)};
    // The scan looked at every block from from_height to covered. One that
    // succeeded went to its end, which for a scan to the last processed
    // block includes the blocks connected meanwhile. Plain ints beside
    // flags: gcc's -O1 sees optionals here as maybe uninitialised.
    bool scanned{result.last_scanned_height.has_value()};
    int covered{result.last_scanned_height.value_or(0)};
    if (scanned && result.status == ScanResult::Succeeded) covered = std::max(covered, end_height);
    // A scan goes on past a block it could not read, but covers nothing
    // from there on. Blocks below from_height are owed by nobody: the node
    // lacked them when the debt began.
    covered = std::min(covered, result.FirstFailedFrom(from_height) - 1);
    if (scanned && covered < from_height) scanned = false;

    // What stays owed, from next through `through`: the scan's own blocks
    // it did not cover, and the earlier debt less what the scan covered.
    bool owing{true};
    int next{from_height};
    int through{end_height};
    if (scanned) {
        owing = covered < end_height;
        next = covered + 1;
    }
    if (prior) {
        int rest{prior->next};
        if (scanned && rest >= from_height && rest <= covered) rest = covered + 1;
        if (rest <= prior->through) {
            next = owing ? std::min(next, rest) : rest;
            through = owing ? std::max(through, prior->through) : prior->through;
            owing = true;
        }
    }
    if (!owing) {
        SetRescanDebt(std::nullopt);
        return;
    }
    // Past the tip the record stays at the tip: blocks owed beyond it are
    // yet to connect.
    SetRescanDebt(RescanDebt{std::min(next, tip_height), next, through});
}

std::optional<CWallet::RescanDebt> CWallet::OwedRescan() const
{
    LOCK(m_wallet_mutex);
    return m_rescan_debt;
}

std::optional<int> CWallet::OwedRescanHeight() const
{
    LOCK(m_wallet_mutex);
    if (!m_rescan_debt) return std::nullopt;
    return m_rescan_debt->record;
}

// --- attaching and the post-load step ------------------------------------------

bool CWallet::AttachChain(const std::shared_ptr<CWallet>& walletInstance, interfaces::Chain& chain,
                          bool rescan_required, bilingual_str& error, std::vector<bilingual_str>& /*warnings*/)
{
    // The notification handler shares the wallet, which could never go while
    // it is registered. Every way out but success, a throw included, detaches
    // it once the wallet lock below is released: notifications queued behind
    // that lock must run first.
    struct DetachUnlessAttached {
        CWallet& wallet;
        bool attached{false};
        ~DetachUnlessAttached()
        {
            if (!attached) wallet.DetachChainNotifications();
        }
    } detach{*walletInstance};
    LOCK(walletInstance->m_wallet_mutex);
    // A wallet that fails to attach records nothing more, before the lock
    // goes: its tip in memory is past blocks it has not scanned, and a
    // notification queued behind the lock would write it over the file's
    // record, owed mark and all.
    struct StopUnlessAttached {
        CWallet& wallet;
        const bool& attached;
        ~StopUnlessAttached()
        {
            if (!attached) wallet.m_chain_following_failed = true;
        }
    } stop{*walletInstance, detach.attached};
    walletInstance->m_chain_following_failed = false;
    assert(!walletInstance->m_chain || walletInstance->m_chain == &chain);
    walletInstance->m_chain = &chain;

    if (!SettingToBool(chain.getSetting("-walletcrosschain"), false)) {
        CBlockLocator locator;
        if (WalletBatch{walletInstance->GetDatabase()}.ReadBestBlock(locator) && !locator.IsNull() &&
            chain.getHeight()) {
            if (chain.getBlockHash(0) != locator.vHave.back()) {
                error = Untranslated("Wallet files should not be reused across chains. Restart veltrixd with "
                                     "-walletcrosschain to override.");
                return false;
            }
        }
    }

    // Registered before the scan: blocks connected meanwhile queue behind
    // the wallet lock and are applied after it.
    walletInstance->m_chain_notifications = chain.handleNotifications(std::make_shared<ChainFollower>(walletInstance));

    int rescan_height{0};
    // A scan owed from a height (see OweRescan) starts there, whatever the
    // birth time says: it was asked for from there.
    std::optional<int> owed_height;
    std::optional<int> owed_through;
    {
        WalletBatch batch{walletInstance->GetDatabase()};
        CBlockLocator locator;
        std::optional<int> fork_height;
        if (batch.ReadBestBlock(locator)) fork_height = chain.findLocatorFork(locator);
        if (!rescan_required && fork_height) rescan_height = *fork_height;
        owed_through = batch.ReadRescanOwed();
        walletInstance->m_rescan_owed_on_disk = owed_through.has_value();
        if (owed_through) owed_height = fork_height.value_or(0);
    }

    // The tip is held in memory only: the best-block record moves with the
    // scan's progress, so a process killed during the catch-up starts it
    // again from where it was, not from the tip.
    const std::optional<int> tip_height{chain.getHeight()};
    if (tip_height) {
        walletInstance->UpdateLastBlockProcessedInMemory(chain.getBlockHash(*tip_height), *tip_height);
    } else {
        walletInstance->UpdateLastBlockProcessedInMemory(uint256{}, -1);
    }
    // The debt holds the record until the blocks owed are processed, the
    // load's scan reaching only the tip of now: during a reindex, or on a
    // chain cut back, the rest connect later. A mark that does not say how
    // far it owes owes to the tip.
    std::optional<RescanDebt> owed;
    if (owed_height) {
        owed = RescanDebt{*owed_height, *owed_height,
                          std::max(*owed_height, *owed_through >= 0 ? *owed_through : tip_height.value_or(0))};
    }
    walletInstance->m_rescan_debt = owed;

    // A plain record is the last block processed; an owed one the first
    // block not processed, the tip included.
    if (tip_height && (*tip_height != rescan_height || owed_height)) {
        // Blocks older than the wallet's first key cannot pay it.
        if (!chain.findFirstBlockWithTimeAndHeight(walletInstance->m_wallet_birth_time.load() - TIMESTAMP_WINDOW,
                                                   rescan_height, FoundBlock().height(rescan_height))) {
            rescan_height = *tip_height;
        }
        if (owed_height) rescan_height = std::min(rescan_height, *owed_height);

        if (chain.havePruned() || chain.isChainstateFromSnapshot()) {
            int block_height{*tip_height};
            while (block_height > 0 && chain.haveBlockOnDisk(block_height - 1) && rescan_height != block_height) {
                --block_height;
            }
            if (rescan_height != block_height) {
                if (chain.havePruned()) {
                    error = _("Prune: last wallet synchronisation goes beyond pruned data. You need to -reindex "
                              "(download the whole blockchain again in case of a pruned node)");
                } else {
                    error = tinyformat::format(
                        _("Error loading wallet. Wallet requires blocks to be downloaded, and software does not "
                          "currently support loading wallets while blocks are being downloaded out of order when "
                          "using assumeutxo snapshots. Wallet should be able to load successfully after node sync "
                          "reaches height %s"),
                        block_height);
                }
                return false;
            }
        }

        chain.initMessage(_("Rescanning…").Translate());
        walletInstance->WalletLogPrintf("Rescanning last %i blocks (from block %i)...\n", *tip_height - rescan_height,
                                        rescan_height);

        WalletRescanReserver reserver{*walletInstance};
        if (!reserver.reserve()) {
            error = _("Failed to acquire rescan reserver during wallet initialization");
            return false;
        }
        const ScanResult scan_result{walletInstance->ScanForWalletTransactions(
            chain.getBlockHash(rescan_height), rescan_height, /*max_height=*/{}, reserver, /*update=*/true,
            /*save_progress=*/true)};
        if (scan_result.write_error) throw std::runtime_error{*scan_result.write_error};
        if (scan_result.first_unreadable_height) {
            error = tinyformat::format(_("Failed to rescan the wallet during initialization: block %d could not be "
                                         "read. Restart the node with -reindex to rebuild its block files."),
                                       *scan_result.first_unreadable_height);
            return false;
        }
        if (scan_result.status != ScanResult::Succeeded) {
            error = _("Failed to rescan the wallet during initialization");
            return false;
        }
        // After a reorganisation during the scan the last scanned block is
        // not the tip.
        if (scan_result.last_scanned_height) {
            walletInstance->UpdateLastBlockProcessed(scan_result.last_scanned_block, *scan_result.last_scanned_height);
        }
        if (owed) walletInstance->SettleRescan(owed, *owed_height, /*to_height=*/std::nullopt, scan_result);
    }
    detach.attached = true;
    return true;
}

void CWallet::FinishLoading()
{
    ResubmitWalletTransactions(TxBroadcastMethod::MEMPOOL_NO_RELAY, /*force=*/true);
    LOCK(m_wallet_mutex);
    chain().requestMempoolTransactions(*this);
}

// --- submitting to the node ------------------------------------------------------

bool CWallet::SubmitWalletTx(CWalletTx& wtx, std::string& err_string, TxBroadcastMethod method)
{
    if (!m_broadcast_transactions) return false;
    if (wtx.isAbandoned() || wtx.IsCoinBase() || GetTxChainDepth(wtx) != 0) return false;
    WalletLogPrintf("Submitting wtx %s %s\n", wtx.GetHash().ToString(), BroadcastMethodText(method));
    if (!chain().broadcastTransaction(wtx.tx, m_max_tx_fee, method, err_string)) return false;
    // A private broadcast leaves the mempool as it was.
    if (method != TxBroadcastMethod::PRIVATE_NO_MEMPOOL) wtx.m_state = TxStateInMempool{};
    return true;
}

void CWallet::ResubmitWalletTransactions(TxBroadcastMethod method, bool force)
{
    if (!m_broadcast_transactions) return;
    unsigned int submitted{0};
    {
        LOCK(m_wallet_mutex);
        // Keyed by txid as well, so that two entries of one order position
        // are both submitted.
        std::set<std::pair<int64_t, Txid>> candidates;
        const int64_t tip_received{m_tip_received_time.load()};
        for (const auto& [txid, wtx] : mapWallet) {
            if (wtx.isConfirmed() || wtx.isBlockConflicted() || wtx.isAbandoned() || !wtx.m_mempool_conflicts.empty()) {
                continue;
            }
            if (!force && int64_t{wtx.nTimeReceived} >= tip_received - 299) continue;
            candidates.emplace(wtx.nOrderPos, txid);
        }
        for (const auto& [_, txid] : candidates) {
            std::string unused_err;
            if (SubmitWalletTx(mapWallet.at(txid), unused_err, method)) ++submitted;
        }
    }
    if (submitted > 0) WalletLogPrintf("%s: resubmit %u unconfirmed transactions\n", __func__, submitted);
}

bool CWallet::IsResendDue() const
{
    if (!m_broadcast_transactions) return false;
    if (!chain().isReadyToBroadcast()) return false;
    return NodeClock::now() >= m_next_resubmit;
}

void RunPeriodicWalletTasks(WalletContext& context)
{
    for (const std::shared_ptr<CWallet>& wallet : ListLoadedWallets(context)) {
        // On the scheduler thread too, where nothing catches.
        wallet->RunFollowingChain("the resubmission of its transactions", [&] {
            if (!wallet->IsResendDue()) return;
            wallet->ResubmitWalletTransactions(TxBroadcastMethod::MEMPOOL_AND_RELAY_TO_ALL, /*force=*/false);
            wallet->m_next_resubmit = GetNextResubmitTime();
        });
    }
}

} // namespace wallet
