/*
 * Holds the separate tests a replacement must pass: how much it may evict, what it may depend on,
 * what it must pay, and whether the pool gains by it. Each test takes its inputs from the caller
 * and hands back a message on failure, keeping no result for the next one. The reporting of opt-in
 * signals stands apart from these tests.
 */
#include <policy/rbf.h>

#include <tinyformat.h>
#include <util/check.h>
#include <util/feefrac.h>
#include <util/moneystr.h>
#include <util/rbf.h>

#include <limits>

RBFTransactionState IsRBFOptIn(const CTransaction& tx, const CTxMemPool& pool)
{
    if (SignalsOptInRBF(tx)) return RBFTransactionState::REPLACEABLE;
    // Outside the pool its ancestors are not known, so an inherited signal cannot be ruled out.
    // FINAL is given only after all pool ancestors were looked at.
    if (!pool.exists(tx.GetHash())) return RBFTransactionState::UNKNOWN;
    const CTxMemPoolEntry* entry = Assert(pool.GetEntry(tx.GetHash()));
    for (const auto& ancestor : pool.GetAncestorEntries(*entry)) {
        if (SignalsOptInRBF(ancestor->GetTx())) return RBFTransactionState::REPLACEABLE;
    }
    return RBFTransactionState::FINAL;
}

RBFTransactionState IsRBFOptInEmptyMempool(const CTransaction& tx)
{
    return SignalsOptInRBF(tx) ? RBFTransactionState::REPLACEABLE : RBFTransactionState::UNKNOWN;
}

std::optional<std::string> CollectReplacedEntries(const CTransaction& tx, const CTxMemPool& pool,
                                                  const CTxMemPool::EntrySet& direct_conflicts,
                                                  CTxMemPool::EntrySet& all_conflicts)
{
    // Tested before any descendants are gathered, so a refusal leaves all_conflicts untouched and
    // spares the walk.
    const size_t clusters = pool.CountClusters(direct_conflicts);
    if (clusters > MAX_REPLACEMENT_CANDIDATES) {
        return tinyformat::format("rejecting replacement %s; too many conflicting clusters (%u > %d)",
                                  tx.GetHash().ToString(), clusters, MAX_REPLACEMENT_CANDIDATES);
    }
    for (const auto& it : direct_conflicts) pool.CalculateDescendants(it, all_conflicts);
    return std::nullopt;
}

std::optional<std::string> CheckNoAncestorConflicts(const CTxMemPool::EntrySet& ancestors,
                                                    const std::set<Txid>& direct_conflicts, const Txid& txid)
{
    for (const auto& ancestor : ancestors) {
        const Txid& hash = ancestor->GetTx().GetHash();
        // Evicting such an ancestor would take away an output the replacement needs, directly or
        // through its other ancestors.
        if (direct_conflicts.count(hash)) {
            return tinyformat::format("%s spends conflicting transaction %s", txid.ToString(), hash.ToString());
        }
    }
    return std::nullopt;
}

std::optional<std::string> CheckReplacementPaysFees(CAmount original_fees, CAmount replacement_fees,
                                                    int32_t replacement_vsize, CFeeRate relay_fee, const Txid& txid)
{
    if (replacement_fees < original_fees) {
        return tinyformat::format("rejecting replacement %s, less fees than conflicting txs; %s < %s", txid.ToString(),
                                  FormatMoney(replacement_fees), FormatMoney(original_fees));
    }
    // Modified fees can sit at the 64-bit minimum (a large negative
    // prioritisation); the difference then saturates instead of wrapping.
    CAmount additional;
    // The replacement's fees are at least the original ones here, so the difference can only
    // overflow upwards and the maximum is the right bound.
    if (__builtin_sub_overflow(replacement_fees, original_fees, &additional)) {
        additional = std::numeric_limits<CAmount>::max();
    }
    const CAmount required = relay_fee.GetFee(replacement_vsize);
    // The surplus must cover the replacement's own size at the relay rate. With original fees of
    // 1000, 200 virtual bytes and a rate of 1000 per 1000 virtual bytes, 1200 passes and 1199
    // fails.
    if (additional < required) {
        return tinyformat::format("rejecting replacement %s, not enough additional fees to relay; %s < %s",
                                  txid.ToString(), FormatMoney(additional), FormatMoney(required));
    }
    return std::nullopt;
}

std::optional<std::pair<DiagramCheckFailure, std::string>> CheckDiagramImproves(CTxMemPool::ChangeSet& changeset)
{
    const auto diagrams = changeset.BuildFeerateDiagrams();
    if (!diagrams) return std::make_pair(DiagramCheckFailure::DIAGRAM_UNAVAILABLE, util::ErrorString(diagrams).original);
    // The second diagram must be strictly better than the first; an equal one fails too.
    if (!(CompareFeeDiagrams(diagrams->second, diagrams->first) > 0)) {
        return std::make_pair(DiagramCheckFailure::DIAGRAM_NOT_IMPROVED,
                              std::string{"insufficient feerate: does not improve feerate diagram"});
    }
    return std::nullopt;
}
