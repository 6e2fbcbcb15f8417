/*
 * Works out what outputs and transactions are worth to the wallet. The per-output functions answer
 * from ownership or the address book, the per-transaction ones sum them with a range check at each
 * step, and the cached variants keep the sums in the CWalletTx record. Trust in an unconfirmed
 * transaction is decided by recursing through its parents. The two balance functions walk
 * m_owned_outputs, sharing one trusted_parents set over the pass, while the address groupings are
 * built from mapWallet and use neither amounts nor trust.
 */
#include <wallet/receive.h>

#include <consensus/tx_verify.h>
#include <script/script.h>
#include <wallet/wallet.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet {
namespace {

// Range checks read the value as unsigned, so a negative one fails too.
bool InMoneyRange(CAmount value) { return static_cast<uint64_t>(value) <= static_cast<uint64_t>(MAX_MONEY); }

[[noreturn]] void ThrowOutOfRange(const char* operation)
{
    throw std::runtime_error{std::string{operation} + ": value out of range"};
}

} // namespace

bool CWallet::IsChange(const CScript& script) const
{
    // Change is recognised by absence: an owned script counts unless the address book has an entry
    // for its destination. An owned script that yields no destination is change too, since no
    // entry could name it.
    if (!IsMine(script)) return false;
    CTxDestination dest;
    return !ExtractDestination(script, dest) || !LookupAddressBookEntry(dest, /*allow_change=*/false);
}

bool CWallet::IsChange(const CTxOut& txout) const { return IsChange(txout.scriptPubKey); }

CAmount OutputGetCredit(const CWallet& wallet, const CTxOut& txout)
{
    // Tested before ownership, so a bad value throws even when the output belongs to someone else.
    if (!InMoneyRange(txout.nValue)) ThrowOutOfRange("OutputGetCredit");
    LOCK(wallet.m_wallet_mutex);
    return wallet.IsMine(txout) ? txout.nValue : 0;
}

CAmount TxGetCredit(const CWallet& wallet, const CTransaction& tx)
{
    CAmount credit{0};
    for (const CTxOut& txout : tx.vout) {
        credit += OutputGetCredit(wallet, txout);
        // Checked after each addition: both terms are in range by then, so the total never exceeds
        // twice MAX_MONEY before it is tested.
        if (!InMoneyRange(credit)) ThrowOutOfRange("TxGetCredit");
    }
    return credit;
}

CAmount OutputGetChange(const CWallet& wallet, const CTxOut& txout)
{
    if (!InMoneyRange(txout.nValue)) ThrowOutOfRange("OutputGetChange");
    return wallet.IsChange(txout) ? txout.nValue : 0;
}

CAmount TxGetChange(const CWallet& wallet, const CTransaction& tx)
{
    // OutputGetChange takes no lock of its own, so it is held here, and all outputs are judged
    // against the same address book.
    LOCK(wallet.m_wallet_mutex);
    CAmount change{0};
    for (const CTxOut& txout : tx.vout) {
        change += OutputGetChange(wallet, txout);
        if (!InMoneyRange(change)) ThrowOutOfRange("TxGetChange");
    }
    return change;
}

CAmount TxGetChangeCached(const CWallet& wallet, const CWalletTx& wtx)
{
    // A separate flag marks the value as present because 0 is a valid result. It is set last, so a
    // throw from TxGetChange leaves it false and the next call computes again.
    if (wtx.m_change_cached) return wtx.m_cached_change;
    wtx.m_cached_change = TxGetChange(wallet, *wtx.tx);
    wtx.m_change_cached = true;
    return wtx.m_cached_change;
}

bool IsInputOwned(const CWallet& wallet, const CTxIn& txin)
{
    const CWalletTx* prev{wallet.GetWalletTx(txin.prevout.hash)};
    // The index comes from the spending transaction, so it is checked before use: with two outputs
    // only 0 and 1 pass. A parent the wallet does not hold makes the input foreign.
    if (!prev || txin.prevout.n >= prev->tx->vout.size()) return false;
    return wallet.IsMine(prev->tx->vout[txin.prevout.n]);
}

bool AllInputsOwned(const CWallet& wallet, const CTransaction& tx)
{
    LOCK(wallet.m_wallet_mutex);
    for (const CTxIn& txin : tx.vin) {
        if (!IsInputOwned(wallet, txin)) return false;
    }
    return true;
}

bool TxSpendsFromWalletCached(const CWallet& wallet, const CWalletTx& wtx)
{
    // Tests whether an answer is stored, not whether it is true; a stored false is returned
    // without asking the wallet again.
    if (!wtx.m_cached_spends_from_wallet) wtx.m_cached_spends_from_wallet = wallet.SpendsFromWallet(*wtx.tx);
    return *wtx.m_cached_spends_from_wallet;
}

CAmount GetCachedAmount(const CWallet& wallet, const CWalletTx& wtx, CWalletTx::AmountType type, bool avoid_reuse)
{
    CachableAmount& slot{wtx.m_cached_amounts[type]};
    if (slot.IsCached(avoid_reuse)) return slot.Get(avoid_reuse);
    // DEBIT is what the inputs take from the wallet; any other type is computed as credit. The
    // slot is written only after this succeeds.
    const CAmount amount{type == CWalletTx::DEBIT ? wallet.GetDebit(*wtx.tx) : TxGetCredit(wallet, *wtx.tx)};
    slot.Set(avoid_reuse, amount);
    wtx.m_cache_empty = false;
    return amount;
}

CAmount GetCachedCredit(const CWallet& wallet, const CWalletTx& wtx, bool avoid_reuse)
{
    // Answered before the cache is touched: a coinbase matures as the chain grows, and a stored 0
    // would outlast that.
    if (wallet.IsImmatureCoinbase(wtx)) return 0;
    return GetCachedAmount(wallet, wtx, CWalletTx::CREDIT, avoid_reuse);
}

CAmount GetCachedDebit(const CWallet& wallet, const CWalletTx& wtx, bool avoid_reuse)
{
    if (wtx.tx->vin.empty()) return 0;
    return GetCachedAmount(wallet, wtx, CWalletTx::DEBIT, avoid_reuse);
}

bool IsTxTrustedWithParents(const CWallet& wallet, const CWalletTx& wtx, std::set<Txid>& trusted_parents)
{
    // Confirmed first: both answer true, and it spares most records the
    // set lookup.
    if (wtx.isConfirmed()) return true;
    if (trusted_parents.contains(wtx.GetHash())) return true;
    if (wtx.isBlockConflicted()) return false;
    if (!wallet.m_spend_unconfirmed_change) return false;
    if (!TxSpendsFromWalletCached(wallet, wtx)) return false;
    if (!wtx.InMempool()) return false;
    // Recursion ends at confirmed ancestors. If C spends B and B spends confirmed A, the call for
    // C descends to A, adds A and then B to the set, and returns true for C. One foreign or
    // untrusted parent fails the whole transaction.
    for (const CTxIn& txin : wtx.tx->vin) {
        const CWalletTx* parent{wallet.GetWalletTx(txin.prevout.hash)};
        if (!parent || txin.prevout.n >= parent->tx->vout.size()) return false;
        if (!wallet.IsMine(parent->tx->vout[txin.prevout.n])) return false;
        if (trusted_parents.contains(parent->GetHash())) continue;
        if (!IsTxTrustedWithParents(wallet, *parent, trusted_parents)) return false;
        trusted_parents.insert(parent->GetHash());
    }
    return true;
}

bool IsTxTrusted(const CWallet& wallet, const CWalletTx& wtx)
{
    LOCK(wallet.m_wallet_mutex);
    // A fresh set for each call, because trust changes as blocks and mempool change.
    std::set<Txid> trusted_parents;
    return IsTxTrustedWithParents(wallet, wtx, trusted_parents);
}

void CWalletTx::GetAmounts(const CWallet& wallet, std::vector<OutputEntry>& received, std::vector<OutputEntry>& sent,
                           CAmount& fee, bool include_change) const
{
    fee = 0;
    received.clear();
    sent.clear();
    const CAmount debit{tx->vin.empty() ? 0 : GetCachedAmount(wallet, *this, DEBIT, /*avoid_reuse=*/false)};
    // A positive debit means the wallet funded the transaction. With owned inputs of 10 and
    // outputs of 6 and 3, the fee is 1; with no debit it stays 0.
    if (debit > 0) fee = debit - tx->GetValueOut();

    LOCK(wallet.m_wallet_mutex);
    for (size_t i = 0; i < tx->vout.size(); ++i) {
        const CTxOut& txout{tx->vout[i]};
        const bool owned{wallet.IsMine(txout)};
        // For a funded transaction all outputs matter, less change unless asked for; otherwise
        // only the owned ones do.
        if (debit > 0) {
            if (!include_change && wallet.IsChange(txout)) continue;
        } else if (!owned) {
            continue;
        }
        CTxDestination dest;
        // An unspendable output, such as a data carrier, is expected to have no destination and is
        // not logged.
        if (!ExtractDestination(txout.scriptPubKey, dest) && !txout.scriptPubKey.IsUnspendable()) {
            wallet.WalletLogPrintf("CWalletTx::GetAmounts: Unknown transaction type found, txid %s\n",
                                   GetHash().ToString());
            dest = CNoDestination{};
        }
        const OutputEntry entry{dest, txout.nValue, static_cast<int>(i)};
        // A payment from the wallet to itself lands in both lists.
        if (debit > 0) sent.push_back(entry);
        if (owned) received.push_back(entry);
    }
}

Balance ComputeBalance(const CWallet& wallet, int min_depth, bool avoid_reuse)
{
    Balance balance;
    const bool allow_used{!avoid_reuse || !wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)};
    LOCK(wallet.m_wallet_mutex);
    std::set<Txid> trusted_parents;
    for (const auto& [outpoint, owned] : wallet.m_owned_outputs) {
        const CWalletTx& wtx{owned.wtx};
        // Evaluated for spent outputs too: it fills the record's cache and
        // the shared set as the pass goes.
        const bool trusted{IsTxTrustedWithParents(wallet, wtx, trusted_parents)};
        // A zero spender count settles the matter without a lookup; a non-zero one is only a
        // reason to ask.
        if (owned.spenders != 0 && wallet.IsOutpointSpent(outpoint)) continue;
        const CTxOut& txout{owned.txout};
        if (!allow_used && wallet.IsDestinationReused(txout.scriptPubKey)) continue;
        const int depth{wallet.GetTxChainDepth(wtx)};
        // The depth test first: it reads only the record, where the
        // coinbase test reads the transaction's inputs.
        if (wtx.isConfirmed() && depth <= COINBASE_MATURITY && wallet.IsImmatureCoinbase(wtx)) {
            balance.m_immature += txout.nValue;
        } else if (trusted && depth >= min_depth) {
            balance.m_trusted += txout.nValue;
        } else if (!trusted && wtx.InMempool()) {
            balance.m_untrusted_pending += txout.nValue;
        }
    }
    return balance;
}

std::set<std::set<CTxDestination>> ComputeAddressGroupings(const CWallet& wallet)
{
    using Group = std::set<CTxDestination>;
    std::set<Group> raw;
    for (const auto& [_, wtx] : wallet.mapWallet) {
        Group linked;
        bool any_input_owned{false};
        for (const CTxIn& txin : wtx.tx->vin) {
            if (!IsInputOwned(wallet, txin)) continue;
            CTxDestination dest;
            const CWalletTx& prev{*wallet.GetWalletTx(txin.prevout.hash)};
            if (!ExtractDestination(prev.tx->vout[txin.prevout.n].scriptPubKey, dest)) continue;
            linked.insert(dest);
            any_input_owned = true;
        }
        // Change is linked only when the wallet spent something here; without an owned input there
        // is nothing to tie it to.
        if (any_input_owned) {
            for (const CTxOut& txout : wtx.tx->vout) {
                CTxDestination dest;
                if (wallet.IsChange(txout) && ExtractDestination(txout.scriptPubKey, dest)) linked.insert(dest);
            }
        }
        if (!linked.empty()) raw.insert(std::move(linked));
        for (const CTxOut& txout : wtx.tx->vout) {
            CTxDestination dest;
            // A group of one for each owned output, so addresses never linked to another still
            // appear.
            if (wallet.IsMine(txout) && ExtractDestination(txout.scriptPubKey, dest)) raw.insert(Group{dest});
        }
    }

    // Each raw grouping joins the groups it touches; the largest of them
    // takes the others in, so a big group is not copied once per member.
    std::map<Group*, std::unique_ptr<Group>> groups;
    std::map<CTxDestination, Group*> group_of;
    for (const Group& grouping : raw) {
        std::set<Group*> hits;
        for (const CTxDestination& dest : grouping) {
            const auto it{group_of.find(dest)};
            if (it != group_of.end()) hits.insert(it->second);
        }
        Group* target{nullptr};
        for (Group* hit : hits) {
            if (!target || hit->size() > target->size()) target = hit;
        }
        if (!target) {
            auto fresh{std::make_unique<Group>()};
            // The pointer is taken before the move; the group stays at that heap address, which
            // serves as its identity in both maps.
            target = fresh.get();
            groups.emplace(target, std::move(fresh));
        }
        // With raw groups {A,C}, {B,D} and {C,D}, the third hits the two groups made by the first
        // two, and one absorbs the other into {A,B,C,D}. Members are repointed before the erase,
        // which destroys the group they pointed to.
        for (Group* hit : hits) {
            if (hit == target) continue;
            for (const CTxDestination& dest : *hit) {
                target->insert(dest);
                group_of[dest] = target;
            }
            groups.erase(hit);
        }
        for (const CTxDestination& dest : grouping) {
            target->insert(dest);
            group_of[dest] = target;
        }
    }
    std::set<Group> result;
    for (auto& [_, group] : groups) result.insert(std::move(*group));
    return result;
}

std::map<CTxDestination, CAmount> ComputeAddressBalances(const CWallet& wallet)
{
    std::map<CTxDestination, CAmount> balances;
    LOCK(wallet.m_wallet_mutex);
    std::set<Txid> trusted_parents;
    for (const auto& [outpoint, owned] : wallet.m_owned_outputs) {
        const CWalletTx& wtx{owned.wtx};
        if (!IsTxTrustedWithParents(wallet, wtx, trusted_parents)) continue;
        if (wallet.IsImmatureCoinbase(wtx)) continue;
        const int depth{wallet.GetTxChainDepth(wtx)};
        // Transactions the wallet funded count from depth 0, others from depth 1.
        if (depth < (TxSpendsFromWalletCached(wallet, wtx) ? 0 : 1)) continue;
        CTxDestination dest;
        if (!ExtractDestination(owned.txout.scriptPubKey, dest)) continue;
        // A spent output adds 0 instead of being skipped, so its destination still gets an entry.
        balances[dest] += owned.spenders != 0 && wallet.IsOutpointSpent(outpoint) ? 0 : owned.txout.nValue;
    }
    return balances;
}

} // namespace wallet
