// The wallet's transaction store: adding and committing transactions, their
// state changes and how they reach descendants, order, smart time and depth,
// the spends index, removal, debits and the address-reuse marks.
#include <wallet/wallet.h>

#include <common/system.h>
#include <consensus/amount.h>
#include <consensus/tx_verify.h>
#include <key_io.h>
#include <node/transaction.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>

#include <algorithm>
#include <cassert>
#include <thread>
#include <vector>

namespace wallet {

// --- loading -------------------------------------------------------------------

bool CWallet::InsertLoadedTx(const Txid& txid, const std::function<bool(CWalletTx&, bool)>& fill,
                             std::vector<std::pair<int64_t, CWalletTx*>>* unordered)
{
    LOCK(m_wallet_mutex);
    // A new entry starts with a null transaction, so fill has to set wtx.tx before it returns
    // true: the spends index and the input loop below dereference it.
    const auto [it, is_new]{mapWallet.try_emplace(txid, nullptr, TxStateInactive{})};
    CWalletTx& wtx{it->second};
    bool filled;
    try {
        filled = fill(wtx, is_new);
    } catch (...) {
        // Without this, an exception from fill would leave an entry with a null transaction in the
        // map.
        if (is_new) mapWallet.erase(it);
        throw;
    }
    if (!filled) {
        // An entry made for this record must not stay holding another
        // transaction: the rescan would count it twice.
        if (is_new) mapWallet.erase(it);
        // An entry that existed before the call stays in the map when fill refuses the record.
        return false;
    }
    // A wallet being read from its file has no tip yet: it checks the states
    // it read as it attaches, against the tip it starts following from.
    if (m_chain && !m_last_block_processed_hash.IsNull()) RefreshTxState(wtx);
    // After fill: a copied record must not keep another wallet's entry.
    if (is_new) {
        // The bulk path leaves m_order_entry unset until IndexLoadedOrder runs, so nothing may
        // erase the record through that iterator before then.
        if (unordered) {
            unordered->emplace_back(wtx.nOrderPos, &wtx);
        } else {
            wtx.m_order_entry = m_tx_order.emplace(wtx.nOrderPos, &wtx);
        }
    }
    // Must follow the insertion into mapWallet, because IndexSpend looks its spenders up there
    // with at().
    IndexSpends(wtx);
    for (const CTxIn& txin : wtx.tx->vin) {
        const auto funding{mapWallet.find(txin.prevout.hash)};
        if (funding == mapWallet.end()) continue;
        if (const auto* conflicted{std::get_if<TxStateBlockConflicted>(&funding->second.m_state)}) {
            // A spender of a conflicted transaction is conflicted by the same block.
            // MarkConflicted returns at once while that block's height is -1, as it is when read
            // from disk.
            MarkConflicted(conflicted->conflicting_block_hash, conflicted->conflicting_block_height, txid);
        }
    }
    LowerBirthTime(wtx.GetDisplayTime());
    RecordOwnedOutputs(wtx);
    return true;
}

void CWallet::IndexLoadedOrder(std::vector<std::pair<int64_t, CWalletTx*>>& loaded)
{
    // Records arrive in key order, their positions at random: a sorted pass
    // appends at the end of the index instead of searching it per record.
    // Stable, so equal positions keep the order they were loaded in, as
    // one insertion each would.
    std::stable_sort(loaded.begin(), loaded.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Gives each record the iterator by which ForgetWalletTx and RenumberTransactionOrder later
    // erase it. The pointers in loaded must still refer to live map entries here.
    for (const auto& [pos, wtx] : loaded) wtx->m_order_entry = m_tx_order.emplace_hint(m_tx_order.end(), pos, wtx);
    loaded.clear();
}

// The returned function holds a reference, so source must outlive it. It fills new entries and
// refuses existing ones, which keeps a record the wallet already has from being overwritten.
CWallet::UpdateWalletTxFn CWallet::CopyFromRecord(const CWalletTx& source)
{
    return [&source](CWalletTx& wtx, bool is_new) {
        if (!is_new) return false;
        wtx.AssignFrom(source);
        return true;
    };
}

// Gives a position to records that have none (-1) by walking all records in the order they were
// received and moving later ones up to make room. With received order A(-1), B(0), C(1), A takes 0
// and enters offsets, then B becomes 1 and C becomes 2, and the next free position ends at 3.
DBErrors CWallet::RenumberTransactionOrder()
{
    LOCK(m_wallet_mutex);
    WalletBatch batch{GetDatabase()};
    std::multimap<unsigned int, CWalletTx*> by_time;
    for (auto& [_, wtx] : mapWallet) by_time.emplace(wtx.nTimeReceived, &wtx);

    m_order_pos_next = 0;
    std::vector<int64_t> offsets;
    for (auto& [_, wtx] : by_time) {
        const int64_t old_pos{wtx->nOrderPos};
        if (old_pos == -1) {
            wtx->nOrderPos = m_order_pos_next++;
            offsets.push_back(wtx->nOrderPos);
            if (!batch.WriteTx(*wtx)) return DBErrors::LOAD_ERROR;
        } else {
            // One step up for each newly assigned position at or below the old one. The comparison
            // uses the old position, not the partly shifted one.
            int64_t shift{0};
            for (const int64_t offset : offsets) {
                if (offset <= old_pos) ++shift;
            }
            wtx->nOrderPos = old_pos + shift;
            // Keeps the counter past the highest position seen so far, so that the next record
            // without one is placed after it.
            m_order_pos_next = std::max(m_order_pos_next, wtx->nOrderPos + 1);
            // A record that did not move is already correct in the file and is not written again.
            if (shift != 0 && !batch.WriteTx(*wtx)) return DBErrors::LOAD_ERROR;
        }
        // The key of an index entry cannot be changed in place, so a moved record is taken out and
        // inserted again. This relies on m_order_entry being valid, hence on IndexLoadedOrder
        // having run.
        if (wtx->nOrderPos != old_pos) {
            m_tx_order.erase(wtx->m_order_entry);
            wtx->m_order_entry = m_tx_order.emplace(wtx->nOrderPos, wtx);
        }
    }
    batch.WriteOrderPosNext(m_order_pos_next);
    return DBErrors::LOADED;
}

// --- adding ------------------------------------------------------------------------

const CWalletTx* CWallet::GetWalletTx(const Txid& txid) const
{
    const auto it{mapWallet.find(txid)};
    return it == mapWallet.end() ? nullptr : &it->second;
}

// Creates or updates the record of a transaction, writes it, and then tells listeners. Memory is
// changed first and taken back if the write fails; a null result means that a database write
// failed. The returned pointer refers to the entry inside mapWallet.
CWalletTx* CWallet::AddToWallet(CTransactionRef tx, const TxState& state, const UpdateWalletTxFn& update_wtx,
                                bool rescanning_old_block)
{
    LOCK(m_wallet_mutex);
    WalletBatch batch{GetDatabase()};
    const Txid txid{tx->GetHash()};

    // Marks the owned addresses this transaction spends from as used. It runs before mapWallet is
    // touched, so a failure here leaves no entry to take back.
    if (IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)) {
        std::set<CTxDestination> changed;
        for (const CTxIn& txin : tx->vin) {
            if (!SetSpentDestinationState(batch, txin.prevout.hash, txin.prevout.n, /*used=*/true, changed)) {
                return nullptr;
            }
        }
        InvalidateDestinationCaches(changed);
    }

    // For a txid already present, try_emplace ignores the given transaction and state; the else
    // branch below merges them into the entry.
    const auto [it, is_new]{mapWallet.try_emplace(txid, tx, state)};
    CWalletTx& wtx{it->second};
    // What the file holds of an existing entry, for a write that fails.
    std::optional<CWalletTx> stored;
    if (!is_new) stored.emplace(wtx);
    // Runs before the times and the position of a new entry are set, so values the callback gives
    // those fields are overwritten. Its result tells whether an existing entry needs a write.
    bool updated{update_wtx ? update_wtx(wtx, is_new) : false};
    if (is_new) {
        wtx.nTimeReceived = static_cast<unsigned int>(GetTime());
        // Must precede IndexSpends. That call takes the metadata of the spender with the lowest
        // position, and a record still at -1 would win over the older copies it should follow.
        wtx.nOrderPos = NextOrderPosition(&batch);
        wtx.m_order_entry = m_tx_order.emplace(wtx.nOrderPos, &wtx);
        // Needs nTimeReceived, and comes before IndexSpends because that may replace the smart
        // time with the one of an older copy of the same payment.
        wtx.nTimeSmart = ComputeTimeSmart(wtx, rescanning_old_block);
        IndexSpends(wtx);
        LowerBirthTime(wtx.GetDisplayTime());
    } else {
        // Blocks, the mempool and scans report in any order: the state told
        // is the state, whatever the entry held.
        if (state.index() != wtx.m_state.index() ||
            TxStateSerializedIndex(state) != TxStateSerializedIndex(wtx.m_state) ||
            TxStateSerializedBlockHash(state) != TxStateSerializedBlockHash(wtx.m_state)) {
            updated = true;
        }
        // Assigned even when the comparison found no difference: it leaves out the heights, which
        // the record does not store, so a change of height alone reaches memory without causing a
        // write.
        wtx.m_state = state;
        // The txid does not cover the witness, so the same transaction can first arrive stripped.
        // A full copy replaces a stripped one, and a stripped copy does not replace a full one.
        if (tx->HasWitness() && !wtx.tx->HasWitness()) {
            wtx.tx = tx;
            // At once: the owned-output index must not outlive the old copy,
            // even when the record write below fails.
            RecordOwnedOutputs(wtx);
            updated = true;
        }
    }

    // A coinbase out of the chain can only return with its block's
    // replacement holding the same transaction.
    if (wtx.IsCoinBase() && wtx.isInactive() && !wtx.isAbandoned()) {
        // The abandoned state also triggers the pass over the spenders further down, which tests
        // isAbandoned.
        wtx.m_state = TxStateInactive{/*abandoned=*/true};
        updated = true;
    }

    WalletLogPrintf("AddToWallet %s  %s%s %s\n", txid.ToString(), is_new ? "new" : "", updated ? "update" : "",
                    TxStateDescription(state));
    if ((is_new || updated) && !batch.WriteTx(wtx)) {
        // Memory must not hold what the file does not: a committed
        // transaction that stayed would be broadcast later although the
        // caller was told it failed. A new entry goes with what was indexed
        // for it; an existing one returns to its stored form.
        if (is_new) {
            // Erases through m_order_entry, which the branch for new entries has set. The position
            // handed out is not taken back, so the order keeps a gap.
            ForgetWalletTx(txid);
        } else {
            // The stored copy was taken before the callback ran, so annotations, state and
            // transaction all go back. Its order entry is still the entry's own.
            wtx.AssignFrom(*stored);
            wtx.ResetCaches();
            RecordOwnedOutputs(wtx);
        }
        return nullptr;
    }

    wtx.ResetCaches();
    RecordOwnedOutputs(wtx);
    NotifyWalletTxChanged(txid, is_new ? CT_NEW : CT_UPDATED);

    // An abandoned coinbase passes its state on at each call. A confirmed one does so only when
    // the entry was unconfirmed before, because a new or already confirmed coinbase has no
    // spenders to bring back.
    if (wtx.IsCoinBase() && (wtx.isAbandoned() || (wtx.isConfirmed() && stored && !stored->isConfirmed()))) {
        // Written after the coinbase itself, so that a spender's record never
        // says more than the coinbase's does.
        const bool confirmed{wtx.isConfirmed()};
        if (!PropagateToSpenders(&batch, wtx, [&](CWalletTx& spender) {
                return confirmed ? ReviveInMempool(spender) : AbandonOutsideChain(spender);
            })) {
            return nullptr;
        }
    }

    // Substitutes the txid, block hash and height into the user's command. Every state other than
    // confirmed, a conflict included, yields "unconfirmed" and -1.
    if (!m_wallet_notify_command.empty()) {
        std::string command{m_wallet_notify_command};
        ReplaceAll(command, "%s", txid.GetHex());
        if (const auto* conf{std::get_if<TxStateConfirmed>(&wtx.m_state)}) {
            ReplaceAll(command, "%b", conf->confirmed_block_hash.GetHex());
            ReplaceAll(command, "%h", util::ToString(conf->confirmed_block_height));
        } else {
            ReplaceAll(command, "%b", "unconfirmed");
            ReplaceAll(command, "%h", "-1");
        }
        // Runs detached so that a slow command does not hold up the wallet, whose lock is held
        // here. The string is moved into the thread because it has to outlive this call.
        std::thread{runCommand, std::move(command)}.detach();
    }
    return &wtx;
}

void CWallet::CommitTransaction(CTransactionRef tx, mapValue_t map_value,
                                std::vector<std::pair<std::string, std::string>> order_form)
{
    LOCK(m_wallet_mutex);
    std::string text{tx->ToString()};
    if (!text.empty() && text.back() == '\n') text.pop_back();
    WalletLogPrintf("CommitTransaction:\n%s\n", text);

    // Stored as inactive before any broadcast, so the record is in the file by the time the
    // network can see the transaction. The callback expects an entry without annotations, and the
    // checks throw if a known transaction already carries some.
    CWalletTx* added{AddToWallet(tx, TxStateInactive{}, [&](CWalletTx& wtx, bool) {
        CHECK_NONFATAL(wtx.mapValue.empty());
        CHECK_NONFATAL(wtx.vOrderForm.empty());
        wtx.mapValue = std::move(map_value);
        wtx.vOrderForm = std::move(order_form);
        return true;
    })};
    // Thrown before the submission below, so a transaction the wallet could not record is not
    // sent.
    if (!added) throw std::runtime_error{std::string{__func__} + ": Wallet db error, transaction commit failed"};

    for (const CTxIn& txin : tx->vin) {
        // An input of another owner has no record here.
        const auto funding{mapWallet.find(txin.prevout.hash)};
        if (funding == mapWallet.end()) continue;
        // The new transaction spends an output of this record, so amounts cached while that output
        // was unspent no longer hold.
        funding->second.ResetCaches();
        NotifyWalletTxChanged(funding->first, CT_UPDATED);
    }

    if (!m_broadcast_transactions) return;
    std::string err_string;
    // A rejected submission is logged and not reported to the caller; the transaction remains in
    // the wallet as inactive.
    if (!SubmitWalletTx(*added, err_string, node::TxBroadcastMethod::MEMPOOL_AND_RELAY_TO_ALL)) {
        WalletLogPrintf("CommitTransaction(): Transaction cannot be broadcast immediately, %s\n", err_string);
    }
}

bool CWallet::MarkReplaced(const Txid& original_hash, const Txid& new_hash)
{
    LOCK(m_wallet_mutex);
    const auto mi{mapWallet.find(original_hash)};
    assert(mi != mapWallet.end());
    CWalletTx& wtx{mi->second};
    // A transaction can be marked as replaced once; a second mark stops the program, and so does
    // an unknown original above.
    assert(!wtx.mapValue.contains("replaced_by_txid"));
    wtx.mapValue["replaced_by_txid"] = new_hash.ToString();

    // Brings the state into line with what the mempool holds now. Confirmed, conflicted and
    // inactive records that are not in the mempool keep their state.
    if (chain().isInMempool(original_hash)) {
        if (!wtx.InMempool()) wtx.m_state = TxStateInMempool{};
    } else if (wtx.InMempool()) {
        wtx.m_state = TxStateInactive{};
    }

    const bool written{WalletBatch{GetDatabase()}.WriteTx(wtx)};
    if (!written) WalletLogPrintf("%s: Updating batch tx %s failed\n", __func__, original_hash.ToString());
    NotifyWalletTxChanged(original_hash, CT_UPDATED);
    // On a failed write the mark stays in memory and listeners are told all the same; the result
    // is how the caller learns of the failure.
    return written;
}

// Records a transaction reported by the chain or the mempool if it concerns the wallet. False
// means that nothing was stored for it, although wallet transactions it conflicts with may have
// been marked. Failed database writes are thrown, so the caller does not take the block as
// recorded.
bool CWallet::AddTxIfRelevant(const CTransactionRef& ptx, const SyncTxState& state, bool update_tx,
                              bool rescanning_old_block)
{
    const CTransaction& tx{*ptx};
    const auto* conf{std::get_if<TxStateConfirmed>(&state)};
    // Asked only of a transaction with something to write: a chain lookup
    // for every transaction of every block would slow a scan down.
    std::optional<bool> stale;
    // Evaluates the chain lookup at most once per call and remembers the answer, so the log line
    // also appears once at most.
    const auto stale_scan{[&] {
        if (!stale) {
            stale = rescanning_old_block && conf && !InProcessedChain(*conf);
            if (*stale) {
                WalletLogPrintf("Scanned block %s left the wallet's chain: transaction %s keeps the state the "
                                "chain gave it\n",
                                conf->confirmed_block_hash.ToString(), tx.GetHash().ToString());
            }
        }
        return *stale;
    }};
    // Done before asking whether the transaction is the wallet's own. A stranger's transaction in
    // a block can spend the same coin as a wallet transaction, which then cannot confirm on this
    // chain.
    if (conf) {
        for (const CTxIn& txin : tx.vin) {
            const auto range{m_spends.equal_range(txin.prevout)};
            std::vector<Txid> others;
            for (auto it = range.first; it != range.second; ++it) {
                if (it->second != tx.GetHash()) others.push_back(it->second);
            }
            // Checked before any mark is made: a block that has left the chain must not turn
            // wallet transactions into conflicted ones.
            if (!others.empty() && stale_scan()) return false;
            for (const Txid& other : others) {
                WalletLogPrintf("Transaction %s (in block %s) conflicts with wallet transaction %s (both spend %s:%i)\n",
                                tx.GetHash().ToString(), conf->confirmed_block_hash.ToString(), other.ToString(),
                                txin.prevout.hash.ToString(), txin.prevout.n);
                MarkConflicted(conf->confirmed_block_hash, conf->confirmed_block_height, other);
            }
        }
    }

    const bool known{mapWallet.contains(tx.GetHash())};
    if (known && !update_tx) return false;
    // An unknown transaction matters if it pays the wallet or spends one of its outputs.
    if (!known && !IsMine(tx) && !SpendsFromWallet(tx)) return false;
    if (stale_scan()) return false;

    for (const CTxOut& txout : tx.vout) {
        for (ScriptPubKeyMan* spkm : GetScriptPubKeyMansForScript(txout.scriptPubKey)) {
            // Each receive entry is written before its index is marked used:
            // a marked index is never handed over again, so an entry that
            // cannot be written leaves the index unmarked and the block
            // unrecorded, as a failed transaction write does, for the next
            // scan of the block.
            for (const WalletDestination& wdest : spkm->DestinationsMarkedBy(txout.scriptPubKey)) {
                // The manager is asked when the destination does not say whether it is internal.
                // If that is still unknown, or the address is for change, no receive entry is
                // made.
                std::optional<bool> internal{wdest.internal};
                if (!internal) internal = IsInternalScriptPubKeyMan(spkm);
                if (!internal || *internal) continue;
                if (!LookupAddressBookEntry(wdest.dest, /*allow_change=*/false) &&
                    !SetAddressBook(wdest.dest, "", AddressPurpose::RECEIVE)) {
                    throw std::runtime_error{"DB error adding address book entry to wallet, write failed"};
                }
            }
            spkm->MarkUnusedAddresses(txout.scriptPubKey);
        }
    }

    // SyncTxState is a variant of its own; the visit rewraps whichever alternative it holds as a
    // TxState.
    const TxState wallet_state{std::visit([](const auto& s) -> TxState { return s; }, state)};
    if (!AddToWallet(std::make_shared<const CTransaction>(tx), wallet_state, /*update_wtx=*/nullptr,
                     rescanning_old_block)) {
        throw std::runtime_error{"DB error adding transaction to wallet, write failed"};
    }
    return true;
}

bool CWallet::InProcessedChain(const TxStateConfirmed& conf) const
{
    return InProcessedChain(conf.confirmed_block_hash, conf.confirmed_block_height);
}

bool CWallet::InProcessedChain(const uint256& block_hash, int block_height) const
{
    // Without a tip (a reindex under way) no block is on it.
    uint256 hash;
    // Looks up the ancestor of the wallet's own tip at the given height and compares hashes. With
    // the tip at 100 and a block claimed at 90, the block passes if it is the tip's ancestor at
    // 90. Starting from the wallet's tip keeps the answer right when the node has already moved
    // further.
    return block_height >= 0 && block_height <= m_last_block_processed_height &&
           chain().findAncestorByHeight(m_last_block_processed_hash, block_height,
                                        interfaces::FoundBlock().hash(hash)) &&
           hash == block_hash;
}

// Fills in the height that a state read from disk lacks, or makes the record inactive if its block
// is unknown or not on the chain the wallet has processed.
void CWallet::RefreshTxState(CWalletTx& wtx)
{
    uint256 block_hash;
    // Points into the alternative held by m_state. Assigning a new state destroys that
    // alternative, which is why the inactive path returns before the height is written.
    int* height{nullptr};
    if (auto* conf{std::get_if<TxStateConfirmed>(&wtx.m_state)}) {
        block_hash = conf->confirmed_block_hash;
        height = &conf->confirmed_block_height;
    } else if (auto* conflicted{std::get_if<TxStateBlockConflicted>(&wtx.m_state)}) {
        block_hash = conflicted->conflicting_block_hash;
        height = &conflicted->conflicting_block_height;
    } else {
        return;
    }
    int block_height{-1};
    if (!chain().findBlock(block_hash, interfaces::FoundBlock().height(block_height)) ||
        !InProcessedChain(block_hash, block_height)) {
        wtx.m_state = TxStateInactive{};
        wtx.ResetCaches();
        return;
    }
    *height = block_height;
}

bool CWallet::ApplyChainTransaction(const CTransactionRef& tx, const SyncTxState& state, bool update_tx,
                                    bool rescanning_old_block)
{
    if (!AddTxIfRelevant(tx, state, update_tx, rescanning_old_block)) return false;
    // The funding records' cached amounts depend on whether their outputs are spent, and the
    // stored transaction may have changed that.
    InvalidateFundingTxCaches(*tx);
    return true;
}

void CWallet::InvalidateFundingTxCaches(const CTransaction& tx)
{
    for (const CTxIn& txin : tx.vin) {
        const auto it{mapWallet.find(txin.prevout.hash)};
        if (it != mapWallet.end()) it->second.ResetCaches();
    }
}

void CWallet::InvalidateAllTxCaches()
{
    LOCK(m_wallet_mutex);
    for (const auto& [_, wtx] : mapWallet) wtx.ResetCaches();
}

// --- state changes ---------------------------------------------------------------

bool CWallet::AbandonTransaction(const Txid& txid)
{
    LOCK(m_wallet_mutex);
    const auto it{mapWallet.find(txid)};
    assert(it != mapWallet.end());
    return AbandonTransaction(it->second);
}

bool CWallet::AbandonTransaction(CWalletTx& wtx)
{
    // The depth is positive in a block and negative under a conflict, so 0 leaves transactions
    // that are pending, and of those the ones in the mempool are refused.
    if (GetTxChainDepth(wtx) != 0 || wtx.InMempool()) return false;
    // An abandon the file does not hold would be undone by the next load,
    // which resubmits the transaction.
    return PropagateTxStateUpdate(wtx.GetHash(), [this](CWalletTx& entry) { return AbandonOutsideChain(entry); });
}

CWallet::TxStateUpdateResult CWallet::AbandonOutsideChain(CWalletTx& wtx)
{
    if (wtx.InMempool() || wtx.isConfirmed()) {
        // The node holds it, or the wallet has not yet heard that it went:
        // it leaves the mempool abandoned (see LeftMempoolState), and a block
        // is disconnected before the block of its inputs.
        WalletLogPrintf("Transaction %s spends from an abandoned one but keeps its state, %s\n",
                        wtx.GetHash().ToString(), TxStateDescription(wtx.m_state));
        return TxStateUpdateResult::Unchanged;
    }
    // Either state already stops the transaction from counting as a spend in IsOutpointSpent.
    // Returning Unchanged also ends the walk here, so spenders of this record are not visited
    // through it.
    if (wtx.isBlockConflicted() || wtx.isAbandoned()) return TxStateUpdateResult::Unchanged;
    wtx.m_state = TxStateInactive{/*abandoned=*/true};
    return TxStateUpdateResult::NotifyChanged;
}

// Undoes an abandon for a transaction the mempool holds again, used when a coinbase returns to the
// chain. Without a chain interface there is no mempool to ask, and the record stays as it is.
CWallet::TxStateUpdateResult CWallet::ReviveInMempool(CWalletTx& wtx)
{
    if (!wtx.isAbandoned() || !m_chain || !m_chain->isInMempool(wtx.GetHash())) return TxStateUpdateResult::Unchanged;
    wtx.m_state = TxStateInMempool{};
    return TxStateUpdateResult::NotifyChanged;
}

TxStateInactive CWallet::LeftMempoolState(const CTransaction& tx) const
{
    for (const CTxIn& txin : tx.vin) {
        const CWalletTx* funding{GetWalletTx(txin.prevout.hash)};
        // One abandoned funding transaction is enough, since this one cannot confirm without it.
        // Inputs with no record in the wallet are passed over.
        if (funding && funding->isAbandoned()) return TxStateInactive{/*abandoned=*/true};
    }
    return TxStateInactive{};
}

void CWallet::FollowMempool(CWalletTx& wtx)
{
    TxState state{TxStateInMempool{}};
    if (chain().isInMempool(wtx.GetHash())) {
        // Already in step, so the walk and its database write are skipped.
        if (wtx.InMempool()) return;
    } else {
        // Any other state is the chain's to change.
        if (!wtx.InMempool()) return;
        state = LeftMempoolState(*wtx.tx);
    }
    // Its spenders outside the chain follow an abandon, as they follow one
    // by the user.
    const Txid txid{wtx.GetHash()};
    // The walk starts with the transaction itself, so by the time a spender is visited wtx already
    // has its new state and isAbandoned answers for that. If it was not abandoned, the direct
    // spenders return Unchanged and the walk ends with them.
    PropagateChainTxStateUpdate(txid, [&](CWalletTx& entry) {
        if (entry.GetHash() != txid) {
            return wtx.isAbandoned() ? AbandonOutsideChain(entry) : TxStateUpdateResult::Unchanged;
        }
        entry.m_state = state;
        return TxStateUpdateResult::NotifyChanged;
    });
}

// Applies a rule to the descendants of a transaction but not to the transaction itself, whose
// state the caller has already set.
bool CWallet::PropagateToSpenders(WalletBatch* batch, const CWalletTx& wtx, const TxStateUpdateRule& rule)
{
    std::vector<Txid> spenders;
    for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
        const auto range{m_spends.equal_range(COutPoint{wtx.GetHash(), i})};
        for (auto spend = range.first; spend != range.second; ++spend) spenders.push_back(spend->second);
    }
    // A transaction spending two outputs is listed twice. AbandonOutsideChain and ReviveInMempool
    // answer Unchanged the second time, so nothing is written twice.
    for (const Txid& spender : spenders) {
        if (!PropagateTxStateUpdate(batch, spender, rule)) return false;
    }
    return true;
}

void CWallet::MarkConflicted(const uint256& block_hash, int conflicting_height, const Txid& txid)
{
    LOCK(m_wallet_mutex);
    const int last_height{m_last_block_processed_height};
    if (last_height < 0 || conflicting_height < 0) return;
    // The depth the conflict would give, as a negative number: with the tip at 100 and the
    // conflicting block at 98 it is -(100 - 98 + 1) = -3. A block at 101 gives 0 and is ignored by
    // the next check.
    const int conflict_depth{-(last_height - conflicting_height + 1)};
    if (conflict_depth >= 0) return;
    PropagateChainTxStateUpdate(txid, [&](CWalletTx& wtx) {
        // The deeper conflict wins. At -3, a pending transaction (0) is marked, while one already
        // conflicted at -6 keeps its block. Equality also counts as unchanged, so repeating the
        // same report writes nothing.
        if (conflict_depth >= GetTxChainDepth(wtx)) return TxStateUpdateResult::Unchanged;
        wtx.m_state = TxStateBlockConflicted{block_hash, conflicting_height};
        return TxStateUpdateResult::Changed;
    });
}

bool CWallet::PropagateTxStateUpdate(const Txid& txid, const TxStateUpdateRule& rule)
{
    WalletBatch batch{GetDatabase()};
    return PropagateTxStateUpdate(&batch, txid, rule);
}

void CWallet::PropagateChainTxStateUpdate(const Txid& txid, const TxStateUpdateRule& rule)
{
    // As for a transaction of the block that cannot be written: the wallet
    // must not go on past a block it could not record.
    if (!PropagateTxStateUpdate(txid, rule)) {
        throw std::runtime_error{"DB error updating wallet transaction state, write failed"};
    }
}

// Applies the rule to a transaction and then to its spenders, going past a record only if the rule
// changed it. False means that a write failed and the walk stopped there. A null batch changes
// memory alone.
bool CWallet::PropagateTxStateUpdate(WalletBatch* batch, const Txid& txid, const TxStateUpdateRule& rule)
{
    // Two sets keep the walk finite and visit each record at most once, even when it is reached
    // through several parents. The next record is the lowest txid, so apart from the starting one,
    // a spender may come before another of its parents.
    std::set<Txid> todo{txid};
    std::set<Txid> done;
    while (!todo.empty()) {
        const Txid now{*todo.begin()};
        todo.erase(todo.begin());
        done.insert(now);
        const auto it{mapWallet.find(now)};
        // The starting txid must be in the wallet, and those added later come from m_spends, which
        // is filled from wallet records.
        assert(it != mapWallet.end());
        CWalletTx& wtx{it->second};
        // Rules that are written change only the state.
        const TxState stored{wtx.m_state};
        const TxStateUpdateResult result{rule(wtx)};
        // A record the rule leaves alone is neither written nor announced, and its own spenders
        // are not queued from here.
        if (result == TxStateUpdateResult::Unchanged) continue;
        wtx.ResetCaches();
        if (batch && !batch->WriteTx(wtx)) {
            // Stops here with memory as the file has it: the records written
            // so far keep their new state, this one and the rest their old.
            wtx.m_state = stored;
            return false;
        }
        for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
            const auto range{m_spends.equal_range(COutPoint{now, i})};
            for (auto spend = range.first; spend != range.second; ++spend) {
                if (!done.contains(spend->second)) todo.insert(spend->second);
            }
        }
        if (result == TxStateUpdateResult::NotifyChanged) NotifyWalletTxChanged(now, CT_UPDATED);
        // Whether this transaction counts as a spend depends on its state, so the cached amounts
        // of the records it spends from are out of date as well.
        InvalidateFundingTxCaches(*wtx.tx);
    }
    return true;
}

void CWallet::UpdateTrucSiblingConflicts(const CWalletTx& parent_wtx, const Txid& child_txid, bool add_conflict)
{
    for (uint32_t i = 0; i < parent_wtx.tx->vout.size(); ++i) {
        const auto range{m_spends.equal_range(COutPoint{parent_wtx.GetHash(), i})};
        std::vector<Txid> siblings;
        for (auto it = range.first; it != range.second; ++it) {
            // The child does not conflict with itself; what remains are the wallet's other
            // spenders of this output.
            if (it->second != child_txid) siblings.push_back(it->second);
        }
        for (const Txid& sibling : siblings) {
            // Memory only, because m_mempool_conflicts is not part of the stored record. Inserting
            // a txid already present, or erasing an absent one, reports Unchanged and ends the
            // walk there. While the set is not empty, IsOutpointSpent disregards the sibling.
            PropagateTxStateUpdate(/*batch=*/nullptr, sibling, [&](CWalletTx& wtx) {
                const bool changed{add_conflict ? wtx.m_mempool_conflicts.insert(child_txid).second
                                                : wtx.m_mempool_conflicts.erase(child_txid) != 0};
                return changed ? TxStateUpdateResult::Changed : TxStateUpdateResult::Unchanged;
            });
        }
    }
}

// --- time, order and depth -----------------------------------------------------

unsigned int CWallet::ComputeTimeSmart(const CWalletTx& wtx, bool rescanning_old_block) const
{
    const unsigned int received{wtx.nTimeReceived};
    const uint256* block_hash{nullptr};
    if (const auto* conf{std::get_if<TxStateConfirmed>(&wtx.m_state)}) {
        block_hash = &conf->confirmed_block_hash;
    } else if (const auto* conflicted{std::get_if<TxStateBlockConflicted>(&wtx.m_state)}) {
        // The block of a conflict also dates the transaction, as a confirming block does.
        block_hash = &conflicted->conflicting_block_hash;
    }
    if (!block_hash) return received;

    int64_t block_time{0};
    int64_t block_max_time{0};
    if (!m_chain ||
        !m_chain->findBlock(*block_hash, interfaces::FoundBlock().time(block_time).maxTime(block_max_time))) {
        WalletLogPrintf("%s: found %s in block %s not in index\n", __func__, wtx.GetHash().ToString(),
                        block_hash->ToString());
        return received;
    }
    // In a rescan of old blocks the present time says nothing about when the transaction happened,
    // so the chain's time is taken without looking at other records.
    if (rescanning_old_block) return static_cast<unsigned int>(block_max_time);

    int64_t latest_now{received};
    int64_t latest_entry{0};
    const int64_t latest_tolerated{latest_now + 300};
    // Walks back from the newest position to the first other record dated at most 300 seconds
    // after now. Records further in the future are skipped, so one badly dated entry does not push
    // later ones forward.
    for (auto it = m_tx_order.rbegin(); it != m_tx_order.rend(); ++it) {
        const CWalletTx* other{it->second};
        if (other == &wtx) continue;
        const int64_t other_time{other->GetDisplayTime()};
        if (other_time <= latest_tolerated) {
            latest_entry = other_time;
            if (other_time > latest_now) latest_now = other_time;
            break;
        }
    }
    // The block time, limited above by now and below by the previous entry. Received at 1000 after
    // an entry at 990, a block time of 950 gives 990 and one of 2000 gives 1000. If the entry is
    // at 1200, it raises now to 1200 and the result is 1200, so times follow the order of the
    // records.
    return static_cast<unsigned int>(std::max(latest_entry, std::min(block_time, latest_now)));
}

int64_t CWallet::NextOrderPosition(WalletBatch* batch)
{
    // Hands out the current value and stores the following one, so that a restart does not give
    // the same position to another transaction.
    const int64_t pos{m_order_pos_next++};
    if (batch) {
        batch->WriteOrderPosNext(m_order_pos_next);
    } else {
        WalletBatch{GetDatabase()}.WriteOrderPosNext(m_order_pos_next);
    }
    return pos;
}

int CWallet::GetTxChainDepth(const CWalletTx& wtx) const
{
    // A block above the wallet's tip, or without a height, is not on the
    // chain the wallet has processed: the transaction counts as unconfirmed.
    const auto depth{[&](int height) { return height < 0 || height > GetLastBlockHeight() ? 0 : GetLastBlockHeight() - height + 1; }};
    // With the tip at 100, a block at 100 gives depth 1, one at 98 gives 3, and one at 101 or at
    // -1 gives 0. A conflict gives the same number negated, so the sign tells the two states
    // apart.
    if (const auto* conf{std::get_if<TxStateConfirmed>(&wtx.m_state)}) return depth(conf->confirmed_block_height);
    if (const auto* conf{std::get_if<TxStateBlockConflicted>(&wtx.m_state)}) return -depth(conf->conflicting_block_height);
    return 0;
}

int CWallet::BlocksUntilMature(const CWalletTx& wtx) const
{
    if (!wtx.IsCoinBase()) return 0;
    // A coinbase off the chain never matures while it is.
    const int chain_depth{std::max(GetTxChainDepth(wtx), 0)};
    // At depth 1 this leaves COINBASE_MATURITY blocks, and it reaches 0 at depth COINBASE_MATURITY
    // + 1. Off the chain, with the depth taken as 0, the full count is returned.
    return std::max(0, (COINBASE_MATURITY + 1) - chain_depth);
}

bool CWallet::IsImmatureCoinbase(const CWalletTx& wtx) const { return BlocksUntilMature(wtx) > 0; }

void CWallet::UpdateLastBlockProcessedInMemory(const uint256& hash, int height)
{
    LOCK(m_wallet_mutex);
    // Hash and height change together under the lock, because InProcessedChain uses them as a
    // pair: the height as a bound and the hash as the start of its search.
    m_last_block_processed_hash = hash;
    m_last_block_processed_height = height;
}

void CWallet::WaitForChainSync()
{
    uint256 last_block;
    {
        // The lock covers just the copy. Waiting while holding it could block forever, since
        // processing a block takes the same lock to add transactions and move the tip.
        LOCK(m_wallet_mutex);
        last_block = m_last_block_processed_hash;
    }
    chain().waitForNotificationsIfTipChanged(last_block);
}

// --- removal and debits -------------------------------------------------------------

util::Result<void> CWallet::RemoveWalletTxs(const std::vector<Txid>& txids)
{
    std::optional<bilingual_str> error;
    // RunWithinTxn reports plain success or failure, so the reason is carried out in error.
    // Returning false keeps the removals from being committed.
    const bool ok{RunWithinTxn(GetDatabase(), "remove transactions", [&](WalletBatch& batch) {
        util::Result<void> result{RemoveWalletTxs(batch, txids)};
        if (!result) {
            error = util::ErrorString(result);
            return false;
        }
        return true;
    })};
    // The specific reason comes first. A failure without one means that the callback succeeded or
    // did not run, which leaves the start or the commit of the transaction.
    if (error) return util::Error{*error};
    if (!ok) return util::Error{_("Error starting/committing db txn for wallet transactions removal process")};
    return {};
}

util::Result<void> CWallet::RemoveWalletTxs(WalletBatch& batch, const std::vector<Txid>& txids)
{
    // Memory is changed by a commit listener, so without a database transaction the records would
    // go from the file and stay in the map.
    if (!batch.HasActiveTxn()) {
        return util::Error{_("The transactions removal process can only be executed within a db txn")};
    }
    // A txid listed twice would be erased twice at commit.
    assert(std::set<Txid>(txids.begin(), txids.end()).size() == txids.size());
    std::vector<Txid> removed;
    for (const Txid& txid : txids) {
        if (!mapWallet.contains(txid)) {
            return util::Error{tinyformat::format(_("Transaction %s does not belong to this wallet"), txid.GetHex())};
        }
        // Erased within the open transaction. If a later txid fails, the early return leaves it to
        // the caller to abort, which brings these records back.
        if (!batch.EraseTx(txid)) return util::Error{tinyformat::format(_("Failure removing transaction: %s"), txid.GetHex())};
        removed.push_back(txid);
    }
    // The map, indexes and listeners learn of the removal once the file has it. The list is copied
    // into the callback because the local vector is gone by then. An abort has nothing to undo in
    // memory.
    batch.AddTxnListener(TxnListener{
        .on_commit =
            [this, removed] {
                for (const Txid& txid : removed) {
                    ForgetWalletTx(txid);
                    NotifyWalletTxChanged(txid, CT_DELETED);
                }
                // A removal changes the amounts of records it spent from as well as of those that
                // spent from it, so all caches are dropped.
                InvalidateAllTxCaches();
            },
        .on_abort = [] {},
    });
    return {};
}

// Takes a record out of memory together with its order entry, its spends and its owned outputs.
// The file is not touched, and the txid must be known.
void CWallet::ForgetWalletTx(const Txid& txid)
{
    const auto it{mapWallet.find(txid)};
    assert(it != mapWallet.end());
    const CWalletTx& wtx{it->second};
    m_tx_order.erase(wtx.m_order_entry);
    for (const CTxIn& txin : wtx.tx->vin) {
        const auto range{m_spends.equal_range(txin.prevout)};
        for (auto spend = range.first; spend != range.second; ++spend) {
            if (spend->second == txid) {
                // Erasing invalidates the iterator, so the loop must end here. Entries of other
                // transactions spending the same outpoint stay.
                m_spends.erase(spend);
                if (const auto owned{m_owned_outputs.find(txin.prevout)}; owned != m_owned_outputs.end()) {
                    // Balances the increment in IndexSpend, keeping the count equal to the indexed
                    // spends of this output.
                    --owned->second.spenders;
                }
                break;
            }
        }
    }
    for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) m_owned_outputs.erase(COutPoint{txid, i});
    // Comes last, since wtx refers into this entry and is used up to here.
    mapWallet.erase(it);
}

CAmount CWallet::GetInputDebit(const CTxIn& txin) const
{
    LOCK(m_wallet_mutex);
    const auto it{m_owned_outputs.find(txin.prevout)};
    // An input that spends someone else's output adds nothing to the debit.
    return it == m_owned_outputs.end() ? 0 : it->second.txout.nValue;
}

CAmount CWallet::GetDebit(const CTransaction& tx) const
{
    CAmount debit{0};
    for (const CTxIn& txin : tx.vin) {
        debit += GetInputDebit(txin);
        // Checked after each addition, so the sum is within the money range before the next value
        // is added to it.
        if (!MoneyRange(debit)) throw std::runtime_error{std::string{__func__} + ": value out of range"};
    }
    return debit;
}

bool CWallet::SpendsFromWallet(const CTransaction& tx) const
{
    LOCK(m_wallet_mutex);
    for (const CTxIn& txin : tx.vin) {
        // Tests ownership and not the amount, so spending an owned output of value 0 counts
        // although GetDebit returns 0 for it.
        if (m_owned_outputs.contains(txin.prevout)) return true;
    }
    return false;
}

// --- spends and conflicts -------------------------------------------------------------

void CWallet::IndexSpends(const CWalletTx& wtx)
{
    // All coinbases share the same null outpoint as their input; indexed, they would appear to
    // conflict with one another.
    if (wtx.IsCoinBase()) return;
    for (const CTxIn& txin : wtx.tx->vin) IndexSpend(txin.prevout, wtx.GetHash());
}

// Registers one spend and then levels the metadata among copies of the same payment. The spender
// must already be in mapWallet with its final position.
void CWallet::IndexSpend(const COutPoint& outpoint, const Txid& txid)
{
    m_spends.emplace(outpoint, txid);
    if (const auto owned{m_owned_outputs.find(outpoint)}; owned != m_owned_outputs.end()) ++owned->second.spenders;
    // A lock on an output serves to keep it from being spent, so it has no purpose once a spender
    // is known.
    UnlockOutput(outpoint);

    // Copies of one payment that differ only in signatures show the
    // metadata of the oldest; a sole spender has nothing to share.
    const auto range{m_spends.equal_range(outpoint)};
    if (std::next(range.first) == range.second) return;
    int64_t lowest{std::numeric_limits<int32_t>::max()};
    const CWalletTx* source{nullptr};
    for (auto it = range.first; it != range.second; ++it) {
        const CWalletTx& spender{mapWallet.at(it->second)};
        // The strict comparison leaves the first of two equal positions as the source. A position
        // of -1 would beat every assigned one.
        if (spender.nOrderPos < lowest) {
            lowest = spender.nOrderPos;
            source = &spender;
        }
    }
    // No spender had a position below the 32-bit maximum the search starts from, so there is no
    // source to copy from.
    if (!source) return;
    for (auto it = range.first; it != range.second; ++it) {
        CWalletTx& spender{mapWallet.at(it->second)};
        if (&spender == source || !source->MatchesIgnoringSignatures(spender)) continue;
        // Changes memory without writing. The receiving time and the position stay each record's
        // own, so the order of the copies is kept.
        spender.mapValue = source->mapValue;
        spender.vOrderForm = source->vOrderForm;
        spender.nTimeSmart = source->nTimeSmart;
    }
}

bool CWallet::IsOutpointSpent(const COutPoint& outpoint) const
{
    const auto range{m_spends.equal_range(outpoint)};
    for (auto it = range.first; it != range.second; ++it) {
        const auto spender{mapWallet.find(it->second)};
        if (spender == mapWallet.end()) continue;
        const CWalletTx& wtx{spender->second};
        // An inactive transaction still counts, because it may yet be broadcast. Abandoned or
        // conflicted ones do not, so their inputs become spendable again.
        if (!wtx.isAbandoned() && !wtx.isBlockConflicted() && wtx.m_mempool_conflicts.empty()) return true;
    }
    return false;
}

bool CWallet::HasSpentOutputs(const CTransaction& tx) const
{
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        if (IsOutpointSpent(COutPoint{tx.GetHash(), i})) return true;
    }
    return false;
}

std::set<Txid> CWallet::FindConflicts(const Txid& txid) const
{
    std::set<Txid> result;
    const auto it{mapWallet.find(txid)};
    if (it == mapWallet.end()) return result;
    for (const CTxIn& txin : it->second.tx->vin) {
        // A single spend is the transaction's own and means no conflict. With more, the whole
        // range is added, the transaction itself included, whatever the states; FindTxConflicts
        // takes it out again.
        if (m_spends.count(txin.prevout) <= 1) continue;
        const auto range{m_spends.equal_range(txin.prevout)};
        for (auto spend = range.first; spend != range.second; ++spend) result.insert(spend->second);
    }
    return result;
}

std::set<Txid> CWallet::FindTxConflicts(const CWalletTx& wtx) const
{
    std::set<Txid> result{FindConflicts(wtx.GetHash())};
    result.erase(wtx.GetHash());
    return result;
}

bool CWallet::CanAbandonTransaction(const Txid& txid) const
{
    LOCK(m_wallet_mutex);
    const CWalletTx* wtx{GetWalletTx(txid)};
    // Adds to the conditions of AbandonTransaction that the record is known and not yet abandoned,
    // so a caller can ask without risking the assertion there.
    return wtx && !wtx->isAbandoned() && GetTxChainDepth(*wtx) == 0 && !wtx->InMempool();
}

// --- reuse marks -------------------------------------------------------------------

bool CWallet::IsAddressMarkedSpent(const CTxDestination& dest) const
{
    const auto it{m_address_book.find(dest)};
    return it != m_address_book.end() && it->second.m_previously_spent;
}

bool CWallet::WriteAddressSpentMark(WalletBatch& batch, const CTxDestination& dest, bool used)
{
    if (std::holds_alternative<CNoDestination>(dest)) return false;
    // The record first: memory keeps the mark the file has.
    if (!batch.WriteAddressPreviouslySpent(dest, used)) return false;
    // Marking creates an address book entry if there is none, while clearing leaves an absent one
    // absent.
    if (used) {
        m_address_book[dest].m_previously_spent = true;
    } else if (const auto it{m_address_book.find(dest)}; it != m_address_book.end()) {
        it->second.m_previously_spent = false;
    }
    return true;
}

bool CWallet::SetSpentDestinationState(WalletBatch& batch, const Txid& txid, unsigned int n, bool used,
                                       std::set<CTxDestination>& tx_destinations)
{
    const CWalletTx* wtx{GetWalletTx(txid)};
    // True means that nothing went wrong, not that a mark was made: unknown transactions, outputs
    // out of range and addresses of others all end this way.
    if (!wtx || n >= wtx->tx->vout.size()) return true;
    CTxDestination dest;
    if (!ExtractDestination(wtx->tx->vout[n].scriptPubKey, dest) || !IsMine(dest)) return true;
    // An address already in the wanted state costs no write and is not reported in
    // tx_destinations, so caches are dropped only for real changes.
    if (used == IsAddressMarkedSpent(dest)) return true;
    if (used) tx_destinations.insert(dest);
    return WriteAddressSpentMark(batch, dest, used);
}

void CWallet::InvalidateDestinationCaches(const std::set<CTxDestination>& destinations)
{
    if (destinations.empty()) return;
    for (const auto& [_, wtx] : mapWallet) {
        // Records without cached amounts are passed over before their scripts are decoded, which
        // is the costly part of the loop.
        if (wtx.m_cache_empty) continue;
        for (const CTxOut& txout : wtx.tx->vout) {
            CTxDestination dest;
            if (ExtractDestination(txout.scriptPubKey, dest) && destinations.contains(dest)) {
                wtx.ResetCaches();
                break;
            }
        }
    }
}

} // namespace wallet
