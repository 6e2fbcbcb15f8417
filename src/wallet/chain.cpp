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

void HoldForTest(interfaces::Chain* chain, std::string_view point)
{
    node::NodeContext* node{chain ? chain->context() : nullptr};
    if (node && node->args) TestHold(*node->args, point);
}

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
    // An owed block counts in full whatever the birth time says: a scan was
    // asked for it.
    const bool owed{m_rescan_debt && m_rescan_debt->Owes(block.height)};
    // A block older than the wallet's birth can pay none of its scripts, but
    // it still confirms, or conflicts with, what the wallet holds.
    const bool old{!owed && int64_t{block.max_time} < m_wallet_birth_time.load() - BLOCK_BIRTH_MARGIN};
    const auto held{[&](const CTransaction& tx) {
        if (mapWallet.contains(tx.GetHash())) return true;
        return std::ranges::any_of(tx.vin, [&](const CTxIn& txin) {
            return m_spends.contains(txin.prevout) || mapWallet.contains(txin.prevout.hash);
        });
    }};

    bool changed{false};
    for (size_t i = 0; i < block.data->vtx.size(); ++i) {
        const CTransactionRef& tx{block.data->vtx[i]};
        if (!old || held(*tx)) {
            changed |= ApplyChainTransaction(tx, TxStateConfirmed{block.hash, block.height, static_cast<int>(i)},
                                             /*update_tx=*/true, /*rescanning_old_block=*/false);
        }
        transactionRemovedFromMempool(tx, MemPoolRemovalReason::BLOCK);
    }
    if (owed) {
        UpdateRescanDebt([&](RescanDebt& debt) { debt.Processed(block.height); },
                         /*write_forward=*/changed || block.height % 144 == 0);
        return;
    }
    if (changed || block.height % 144 == 0) PersistBestBlock();
}

void CWallet::blockDisconnected(const interfaces::BlockInfo& block)
{
    assert(block.data);
    LOCK(m_wallet_mutex);
    const int disconnect_height{block.height};
    // The record moves back below the block before any state it held is
    // written: a process killed in between, its chain state still on the
    // block, then scans the block again instead of finding the record at
    // the tip and keeping what was taken off the chain here.
    m_last_block_processed_hash = *Assert(block.prev_hash);
    m_last_block_processed_height = block.height - 1;
    if (!m_rescan_debt) {
        PersistBestBlock();
    } else if (!UpdateRescanDebt([&](RescanDebt& debt) { debt.Disconnected(disconnect_height); },
                                 /*write_forward=*/false)) {
        // The block that replaces it is owed in full; the record on the file
        // moves back below it at once, for the same reason.
        throw std::runtime_error{"DB error writing the wallet's best block record, write failed"};
    }
    // Between the two writes.
    HoldForTest(m_chain, "disconnect_" + m_wallet_name);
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
    const node::NodeContext* node{m_chain ? m_chain->context() : nullptr};
    const ArgsManager* hold_args{node && node->args && node->args->HasTestOption("hold") ? node->args : nullptr};
    const auto save_interval{node && node->args && node->args->HasTestOption("scanprogress") ? std::chrono::seconds{0}
                                                                                             : std::chrono::seconds{60}};
    auto last_save{start_time};

    while (true) {
        // Before the block is looked at, the wallet lock free unless the
        // caller holds it (a load).
        if (hold_args) TestHold(*hold_args, tinyformat::format("scan_%s_%d", m_wallet_name, block_height));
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
        if (now >= current_time + std::chrono::seconds{60}) {
            current_time = now;
            WalletLogPrintf("Still rescanning. At block %d. Progress=%f\n", block_height, progress_current);
        }
        const bool save_now{save_progress && now >= last_save + save_interval};
        if (save_now) last_save = now;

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
                fetch_block = false;
            }
        }

        CBlock block;
        if (fetch_block) {
            chain().findBlock(block_hash, FoundBlock().data(block));
            // Where the chain may move before the block's transactions are
            // written.
            if (hold_args) TestHold(*hold_args, "scan_block");
        }
        // Asked under the wallet lock: a block active now whose disconnection
        // the wallet has yet to hear of is owed again when it does.
        bool moved{false};
        if (!fetch_block || !block.IsNull()) {
            LOCK(m_wallet_mutex);
            bool active{false};
            chain().findBlock(block_hash, FoundBlock().inActiveChain(active));
            moved = !active;
            if (active) {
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
                // A block the wallet has yet to hear of wrote nothing (see
                // AddTxIfRelevant): it stays owed, to count in full as it
                // connects.
                const bool heard{!m_rescan_debt || InProcessedChain(block_hash, block_height)};
                if (heard && !UpdateRescanDebt([&](RescanDebt& debt) { debt.Processed(block_height); },
                                               /*write_forward=*/false)) {
                    result.MarkFailed(block_hash, block_height);
                    result.write_error = "DB error writing the wallet's best block record, write failed";
                    break;
                }
                // Written after the block's transactions, and never past a
                // block left owed: a block the scan wrote nothing for, or
                // could not read, is scanned again by a scan started later.
                if (save_now && m_rescan_debt) {
                    const int saved{m_rescan_debt->record};
                    if (SetRescanDebt(*m_rescan_debt, /*write_forward=*/true) && m_rescan_debt &&
                        m_rescan_debt->record != saved) {
                        WalletLogPrintf("Saving scan progress %d.\n", m_rescan_debt->record);
                    }
                }
            }
        } else {
            result.MarkFailed(block_hash, block_height);
            if (!result.first_unreadable_height) result.first_unreadable_height = block_height;
        }

        // The successor comes from the index, without the block's data.
        bool block_still_active{false};
        bool next_block{false};
        uint256 next_block_hash;
        if (!moved) {
            chain().findBlock(block_hash, FoundBlock().inActiveChain(block_still_active).nextBlock(
                                              FoundBlock().inActiveChain(next_block).hash(next_block_hash)));
        }
        if (moved || !block_still_active) {
            // A reorganisation took the block off the active chain: the scan
            // follows the chain from the last block both share. What it took
            // from the old branch leaves with the disconnections.
            CBlockLocator here;
            chain().findBlock(block_hash, FoundBlock().locator(here));
            const std::optional<int> fork{here.IsNull() ? std::nullopt : chain().findLocatorFork(here)};
            uint256 fork_hash;
            if (!fork || !chain().findAncestorByHeight(block_hash, *fork, FoundBlock().hash(fork_hash))) {
                result.MarkFailed(block_hash, block_height);
                break;
            }
            WalletLogPrintf("Rescan follows the chain back from block %d to block %d.\n", block_height, *fork);
            block_hash = fork_hash;
            block_height = *fork;
            continue;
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

CWallet::RescanDebt::RescanDebt(int from, int through, int record_height)
    : record{record_height}, m_through{through}
{
    Owe(from, through);
}

void CWallet::RescanDebt::Owe(int from, int through)
{
    m_through = std::max(m_through, through);
    if (from > through) return;
    std::vector<std::pair<int, int>> owed;
    for (const auto& run : m_owed) {
        // Runs that overlap or touch the new one merge with it.
        if (run.second + 1 < from || run.first > through + 1) {
            owed.push_back(run);
        } else {
            from = std::min(from, run.first);
            through = std::max(through, run.second);
        }
    }
    owed.emplace_back(from, through);
    std::ranges::sort(owed);
    m_owed = std::move(owed);
}

void CWallet::RescanDebt::Processed(int height)
{
    const auto it{std::ranges::find_if(m_owed, [&](const auto& run) { return run.first <= height && height <= run.second; })};
    if (it == m_owed.end()) return;
    const auto [first, last]{*it};
    const auto at{m_owed.erase(it)};
    std::vector<std::pair<int, int>> rest;
    if (first < height) rest.emplace_back(first, height - 1);
    if (height < last) rest.emplace_back(height + 1, last);
    m_owed.insert(at, rest.begin(), rest.end());
}

void CWallet::RescanDebt::Disconnected(int height)
{
    if (height <= m_through) Owe(height, height);
}

bool CWallet::RescanDebt::Owes(int height) const
{
    return std::ranges::any_of(m_owed, [&](const auto& run) { return run.first <= height && height <= run.second; });
}

int CWallet::RescanDebt::First() const
{
    return m_owed.empty() ? std::numeric_limits<int>::max() : m_owed.front().first;
}

std::optional<int> CWallet::OweRescan(int height, std::optional<int> through)
{
    LOCK(m_wallet_mutex);
    height = ScannableHeight(height);
    const int owed_through{std::max(height, through.value_or(GetLastBlockHeight()))};
    RescanDebt debt{m_rescan_debt.value_or(RescanDebt{height, owed_through, height})};
    debt.Owe(height, owed_through);
    if (!SetRescanDebt(debt, /*write_forward=*/false)) return std::nullopt;
    return height;
}

bool CWallet::SetRescanDebt(std::optional<RescanDebt> debt, bool write_forward)
{
    LOCK(m_wallet_mutex);
    if (debt && debt->Settled()) debt.reset();
    if (!debt) {
        m_rescan_debt.reset();
        PersistBestBlock();
        return true;
    }
    // Past the tip the record stays at the tip: blocks owed beyond it are
    // yet to connect.
    const int wanted{std::min(debt->First(), GetLastBlockHeight())};
    const bool back{!m_rescan_debt || wanted < m_rescan_debt->record || debt->Through() > m_rescan_debt->Through()};
    debt->record = m_rescan_debt ? m_rescan_debt->record : wanted;
    if (back || (write_forward && wanted != debt->record)) {
        if (WriteOwedBestBlockAt(wanted, debt->Through())) {
            debt->record = wanted;
        } else if (back) {
            return false;
        }
    }
    m_rescan_debt = debt;
    return true;
}

bool CWallet::UpdateRescanDebt(const std::function<void(RescanDebt&)>& event, bool write_forward)
{
    LOCK(m_wallet_mutex);
    if (!m_rescan_debt) return true;
    RescanDebt debt{*m_rescan_debt};
    event(debt);
    return SetRescanDebt(debt, write_forward);
}

void CWallet::RestoreRescanDebt(std::optional<RescanDebt> prior)
{
    LOCK(m_wallet_mutex);
    if (!prior) {
        m_rescan_debt.reset();
        PersistBestBlock();
        return;
    }
    // The record the file held before; while it cannot be written the
    // larger debt stays.
    if (WriteOwedBestBlockAt(prior->record, prior->Through())) m_rescan_debt = prior;
}

void CWallet::SettleRescan()
{
    LOCK(m_wallet_mutex);
    if (m_rescan_debt && !m_chain_following_failed) {
        SetRescanDebt(*m_rescan_debt, /*write_forward=*/true);
        return;
    }
    PersistBestBlock();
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

    // Registered before the scan: whatever changes in the chain after the
    // tip read here queues behind the wallet lock and is applied after it,
    // in order, and nothing that led to it comes.
    std::optional<interfaces::BlockRef> tip;
    walletInstance->m_chain_notifications =
        chain.handleNotificationsFromTip(std::make_shared<ChainFollower>(walletInstance), tip);
    // The tip is held in memory only: the best-block record moves with the
    // scan's progress, so a process killed during the catch-up starts it
    // again from where it was, not from the tip.
    if (tip) {
        walletInstance->UpdateLastBlockProcessedInMemory(tip->hash, tip->height);
    } else {
        walletInstance->UpdateLastBlockProcessedInMemory(uint256{}, -1);
    }
    int rescan_height{0};
    // A scan owed from a height (see OweRescan) starts there, whatever the
    // birth time says: it was asked for from there.
    std::optional<int> owed_height;
    std::optional<int> owed_through;
    // The height of the record on the file, as the next load would read it.
    int record_height{0};
    // The record names a block the chain followed from does not hold: a
    // chain cut below it, or a chain state behind the file after a crash.
    bool record_off_chain{false};
    {
        WalletBatch batch{walletInstance->GetDatabase()};
        CBlockLocator locator;
        std::optional<int> fork_height;
        if (tip && batch.ReadBestBlock(locator)) {
            // The last block of the record on the chain followed from.
            for (const uint256& hash : locator.vHave) {
                int height;
                if (chain.findAncestorByHash(tip->hash, hash, FoundBlock().height(height))) {
                    fork_height = height;
                    record_off_chain = hash != locator.vHave.front();
                    break;
                }
            }
        }
        record_height = fork_height.value_or(0);
        if (!rescan_required && fork_height) rescan_height = *fork_height;
        owed_through = batch.ReadRescanOwed();
        walletInstance->m_rescan_owed_on_disk = owed_through.has_value();
        if (owed_through) owed_height = fork_height.value_or(0);
    }
    // The record moves back to the fork, its owed mark as it was, before any
    // state read from the file changes: the blocks above may return, and a
    // record left on them would keep every later load from scanning them
    // again, whatever was written for them meanwhile.
    if (record_off_chain) {
        CBlockLocator fork;
        if (!chain.findAncestorByHeight(tip->hash, record_height, FoundBlock().locator(fork)) || fork.IsNull() ||
            !WriteBestBlockOwing(walletInstance->GetDatabase(), fork, owed_through)) {
            throw std::runtime_error{"DB error writing the wallet's best block record, write failed"};
        }
    }
    // The states read from the file, checked against the tip followed from:
    // the chain may have moved since the file was read.
    for (auto& [_, wtx] : walletInstance->mapWallet) walletInstance->RefreshTxState(wtx);

    // The debt holds the record until the blocks owed are processed, the
    // load's scan reaching only the tip of now: during a reindex, or on a
    // chain cut back, the rest connect later. A mark that does not say how
    // far it owes owes to the tip. In memory the load owes through the tip
    // as well: its scan goes there before anything is settled.
    walletInstance->m_rescan_debt.reset();
    if (owed_height) {
        const int through{std::max({*owed_height, *owed_through >= 0 ? *owed_through : 0, tip ? tip->height : 0})};
        walletInstance->m_rescan_debt = RescanDebt{*owed_height, through, *owed_height};
    }

    // A plain record is the last block processed; an owed one the first
    // block not processed, the tip included.
    if (tip && (tip->height != rescan_height || owed_height)) {
        // Blocks older than the wallet's first key cannot pay it, but they
        // may confirm what it holds unconfirmed: a payment that a
        // disconnection put back before the wallet was unloaded.
        const bool holds_unconfirmed{std::ranges::any_of(
            walletInstance->mapWallet, [](const auto& entry) { return !entry.second.isConfirmed(); })};
        if (!holds_unconfirmed) {
            // Only a block of the chain followed from counts: the active
            // chain may have moved since.
            const int64_t birth{walletInstance->m_wallet_birth_time.load() - TIMESTAMP_WINDOW};
            uint256 first_hash;
            int first_height;
            int64_t tip_max_time;
            if (chain.findFirstBlockWithTimeAndHeight(birth, rescan_height,
                                                      FoundBlock().hash(first_hash).height(first_height))) {
                uint256 ancestor;
                if (first_height <= tip->height &&
                    chain.findAncestorByHeight(tip->hash, first_height, FoundBlock().hash(ancestor)) &&
                    ancestor == first_hash) {
                    rescan_height = first_height;
                }
            } else if (chain.findBlock(tip->hash, FoundBlock().maxTime(tip_max_time)) && tip_max_time < birth) {
                rescan_height = tip->height;
            }
        }
        if (owed_height) rescan_height = std::min(rescan_height, *owed_height);
        rescan_height = std::min(rescan_height, tip->height);

        if (chain.havePruned() || chain.isChainstateFromSnapshot()) {
            int block_height{tip->height};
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

        // The scan runs as an owed one: a block it meets before the wallet
        // hears of it writes nothing, so the record must stay below it until
        // its connection is applied.
        if (!walletInstance->m_rescan_debt) {
            walletInstance->m_rescan_debt = RescanDebt{rescan_height, tip->height, record_height};
        }

        chain.initMessage(_("Rescanning…").Translate());
        walletInstance->WalletLogPrintf("Rescanning last %i blocks (from block %i)...\n", tip->height - rescan_height,
                                        rescan_height);

        WalletRescanReserver reserver{*walletInstance};
        if (!reserver.reserve()) {
            error = _("Failed to acquire rescan reserver during wallet initialization");
            return false;
        }
        uint256 start_block;
        CHECK_NONFATAL(chain.findAncestorByHeight(tip->hash, rescan_height, FoundBlock().hash(start_block)));
        const ScanResult scan_result{walletInstance->ScanForWalletTransactions(
            start_block, rescan_height, /*max_height=*/{}, reserver, /*update=*/true, /*save_progress=*/true)};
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
        // The tip stays the one followed from: blocks the chain switched to
        // under the scan reach the wallet with their notifications, and
        // stay owed until then.
        walletInstance->SettleRescan();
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
