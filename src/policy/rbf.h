// Replacement rules: a transaction that spends an outpoint a pool
// transaction already spends may enter only as a replacement that evicts
// the conflicts and their descendants, pays for what it evicts plus its own
// relay, and strictly improves the pool's fee-rate diagram. No opt-in signal
// is needed; IsRBFOptIn only reports the BIP125 signal to wallets and RPC.
//
// Each rule returns nothing when it passes, else the message; the
// acceptance code turns messages into reject reasons. Callers hold the
// pool lock.
#ifndef VELTRIX_POLICY_RBF_H
#define VELTRIX_POLICY_RBF_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <txmempool.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

// Direct conflicts may span at most this many clusters.
inline constexpr uint32_t MAX_REPLACEMENT_CANDIDATES{100};

enum class RBFTransactionState {
    UNKNOWN = 0,
    REPLACEABLE = 1,
    FINAL = 2,
};

enum class DiagramCheckFailure {
    DIAGRAM_UNAVAILABLE = 0,
    DIAGRAM_NOT_IMPROVED = 1,
};

RBFTransactionState IsRBFOptIn(const CTransaction& tx, const CTxMemPool& pool);
RBFTransactionState IsRBFOptInEmptyMempool(const CTransaction& tx);

// Fills all_conflicts with the direct conflicts and their descendants.
std::optional<std::string> CollectReplacedEntries(const CTransaction& tx, const CTxMemPool& pool,
                                                  const CTxMemPool::EntrySet& direct_conflicts,
                                                  CTxMemPool::EntrySet& all_conflicts);
// The replacement must not depend on a transaction it replaces.
std::optional<std::string> CheckNoAncestorConflicts(const CTxMemPool::EntrySet& ancestors,
                                                    const std::set<Txid>& direct_conflicts, const Txid& txid);
std::optional<std::string> CheckReplacementPaysFees(CAmount original_fees, CAmount replacement_fees,
                                                    int32_t replacement_vsize, CFeeRate relay_fee, const Txid& txid);
std::optional<std::pair<DiagramCheckFailure, std::string>> CheckDiagramImproves(CTxMemPool::ChangeSet& changeset);

#endif // VELTRIX_POLICY_RBF_H
