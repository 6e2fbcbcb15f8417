// Packages: ordered groups of unconfirmed transactions offered to the pool
// together, so the fee checks can apply to their combined fee rate.
//
// The checks here are context-free (no pool, no coins, no locks) and run on
// every package before any of its transactions is looked at; the shape
// predicates tell child-with-parents packages apart; GetPackageHash names a
// package by its set of transactions. Pure functions; any thread.
#ifndef VELTRIX_POLICY_PACKAGES_H
#define VELTRIX_POLICY_PACKAGES_H

#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/hasher.h>

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

// Parents before the transactions that spend them; never null elements.
using Package = std::vector<CTransactionRef>;

inline constexpr uint32_t PACKAGE_MAX_TX_COUNT{25};
// Above the single-transaction standard weight, so a package may hold one
// transaction of the largest standard size plus a child.
inline constexpr int32_t PACKAGE_MAX_WEIGHT{404000};

// The count, weight, duplicate, order and conflict checks, in that order;
// on false the state holds PCKG_POLICY and the first failing reason.
bool IsWellFormedPackage(const Package& txns, PackageValidationState& state);

// No transaction spends itself or one placed after it. later_txids starts
// as the txids of the whole package and is emptied as the check runs.
bool IsSortedPackage(const Package& txns, std::unordered_set<Txid, SaltedTxidHasher>& later_txids);
bool IsSortedPackage(const Package& txns);

// Every transaction has an input and no outpoint is spent by two of them
// (two inputs of one transaction spending the same outpoint are left to the
// transaction checks).
bool IsConflictFreePackage(const Package& txns);

// At least two transactions, and every one but the last is spent by the last.
bool IsChildWithParents(const Package& package);
// IsChildWithParents, and no parent spends another parent.
bool IsChildWithParentsTree(const Package& package);

// SHA-256 of the wtxids sorted in the order of their hex form: the same
// for any order of the same transactions.
uint256 GetPackageHash(std::span<const CTransactionRef> transactions);

#endif // VELTRIX_POLICY_PACKAGES_H
