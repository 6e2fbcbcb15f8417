// Version-3 (TRUC) topology: a version-3 transaction has at most one
// unconfirmed parent and one unconfirmed child, both version 3, and a child
// is small; version-3 and other unconfirmed outputs are never mixed. Both
// checks return nothing when the rules hold, else the message. Callers hold
// the pool lock.
#ifndef VELTRIX_POLICY_TRUC_POLICY_H
#define VELTRIX_POLICY_TRUC_POLICY_H

#include <policy/packages.h>
#include <primitives/transaction.h>
#include <txmempool.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

inline constexpr uint32_t TRUC_VERSION{3};
inline constexpr unsigned int TRUC_ANCESTOR_LIMIT{2};
inline constexpr unsigned int TRUC_DESCENDANT_LIMIT{2};
inline constexpr int64_t TRUC_MAX_VSIZE{10000};
inline constexpr int64_t TRUC_CHILD_MAX_VSIZE{1000};

// The message, and a sibling the caller may evict instead of failing.
std::optional<std::pair<std::string, CTransactionRef>> SingleTRUCChecks(
    const CTxMemPool& pool, const CTransactionRef& ptx, const std::vector<CTxMemPool::txiter>& mempool_parents,
    const std::set<Txid>& direct_conflicts, int64_t vsize);

std::optional<std::string> PackageTRUCChecks(const CTxMemPool& pool, const CTransactionRef& ptx, int64_t vsize,
                                             const Package& package,
                                             const std::vector<CTxMemPool::txiter>& mempool_parents);

// Positions of the package members before ptx that it spends from.
std::vector<size_t> FindPackageParentIndices(const Package& package, const CTransactionRef& ptx);

#endif // VELTRIX_POLICY_TRUC_POLICY_H
