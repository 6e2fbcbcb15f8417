/*
 * Screens a group of transactions using nothing but the transactions themselves, and derives a
 * hash that names the group. The main check goes from size limits to lookups by txid and outpoint
 * and stops at the first failure. It builds one set of txids, uses it to find duplicates, then
 * hands it to the order check, which consumes it. The shape predicates take the last transaction
 * as the child and the others as its parents.
 */
#include <policy/packages.h>

#include <crypto/sha256.h>
#include <policy/feerate.h>
#include <util/check.h>

#include <algorithm>
#include <numeric>

bool IsSortedPackage(const Package& txns, std::unordered_set<Txid, SaltedTxidHasher>& later_txids)
{
    for (const auto& tx : txns) {
        for (const auto& input : tx->vin) {
            // The set still holds this transaction's own txid here, so spending itself fails as
            // well. For [A, B] with A spending B, B is still in the set when A is looked at and
            // the check fails; with B spending A, A has already been erased.
            if (later_txids.contains(input.prevout.hash)) return false;
        }
        later_txids.erase(tx->GetHash());
    }
    return true;
}

bool IsSortedPackage(const Package& txns)
{
    std::unordered_set<Txid, SaltedTxidHasher> later_txids;
    later_txids.reserve(txns.size());
    for (const auto& tx : txns) later_txids.insert(tx->GetHash());
    return IsSortedPackage(txns, later_txids);
}

bool IsConflictFreePackage(const Package& txns)
{
    std::unordered_set<COutPoint, SaltedOutpointHasher> spent;
    for (const auto& tx : txns) {
        if (tx->vin.empty()) return false;
        for (const auto& input : tx->vin) {
            if (spent.contains(input.prevout)) return false;
        }
        // Added only after all inputs were compared, so an outpoint repeated within one
        // transaction is not taken for a conflict between two.
        for (const auto& input : tx->vin) spent.insert(input.prevout);
    }
    return true;
}

bool IsWellFormedPackage(const Package& txns, PackageValidationState& state)
{
    if (txns.size() > PACKAGE_MAX_TX_COUNT) {
        return state.Invalid(PackageValidationResult::PCKG_POLICY, "package-too-many-transactions");
    }

    // Sum in 64 bits: nothing bounds a transaction's weight before this,
    // and a wrapped total could pass the limit.
    const int64_t total_weight = std::accumulate(txns.cbegin(), txns.cend(), int64_t{0},
        [](int64_t sum, const auto& tx) { return sum + GetTransactionWeight(*tx); });
    // A lone transaction skips this limit; MAX_STANDARD_TX_WEIGHT is lower anyway.
    if (txns.size() > 1 && total_weight > PACKAGE_MAX_WEIGHT) {
        return state.Invalid(PackageValidationResult::PCKG_POLICY, "package-too-large");
    }

    // A repeated txid collapses in the set, leaving it smaller than the package. The comparison
    // must come before the order check, which erases from the same set.
    std::unordered_set<Txid, SaltedTxidHasher> later_txids;
    later_txids.reserve(txns.size());
    for (const auto& tx : txns) later_txids.insert(tx->GetHash());
    // Same txid with another witness counts as a duplicate too.
    if (later_txids.size() != txns.size()) {
        return state.Invalid(PackageValidationResult::PCKG_POLICY, "package-contains-duplicates");
    }

    if (!IsSortedPackage(txns, later_txids)) {
        return state.Invalid(PackageValidationResult::PCKG_POLICY, "package-not-sorted");
    }

    if (!IsConflictFreePackage(txns)) {
        return state.Invalid(PackageValidationResult::PCKG_POLICY, "conflict-in-package");
    }
    return true;
}

bool IsChildWithParents(const Package& package)
{
    Assert(std::all_of(package.cbegin(), package.cend(), [](const auto& tx){return tx != nullptr;}));
    // Also keeps back() and cend() - 1 below valid when the package is empty.
    if (package.size() < 2) return false;

    const auto& child = package.back();
    std::unordered_set<Txid, SaltedTxidHasher> input_txids;
    for (const auto& input : child->vin) input_txids.insert(input.prevout.hash);

    return std::all_of(package.cbegin(), package.cend() - 1,
                       [&](const auto& tx) { return input_txids.contains(tx->GetHash()); });
}

bool IsChildWithParentsTree(const Package& package)
{
    if (!IsChildWithParents(package)) return false;

    std::unordered_set<Txid, SaltedTxidHasher> parent_txids;
    for (auto it = package.cbegin(); it != package.cend() - 1; ++it) parent_txids.insert((*it)->GetHash());

    return std::all_of(package.cbegin(), package.cend() - 1, [&](const auto& parent) {
        return std::all_of(parent->vin.cbegin(), parent->vin.cend(),
                           [&](const auto& input) { return !parent_txids.contains(input.prevout.hash); });
    });
}

uint256 GetPackageHash(std::span<const CTransactionRef> transactions)
{
    std::vector<Wtxid> wtxids;
    wtxids.reserve(transactions.size());
    for (const auto& tx : transactions) wtxids.push_back(tx->GetWitnessHash());

    // The order of the hex form: last byte first.
    std::sort(wtxids.begin(), wtxids.end(), [](const Wtxid& a, const Wtxid& b) {
        // Reverse iterators start at the final byte: of two wtxids with bytes 01..02 and 02..01,
        // the second sorts first, because 01 is below 02 at the end.
        return std::lexicographical_compare(std::make_reverse_iterator(a.end()), std::make_reverse_iterator(a.begin()),
                                            std::make_reverse_iterator(b.end()), std::make_reverse_iterator(b.begin()));
    });

    CSHA256 hasher;
    for (const auto& wtxid : wtxids) hasher.Write(wtxid.data(), wtxid.size());
    uint256 hash;
    hasher.Finalize(hash.begin());
    return hash;
}
