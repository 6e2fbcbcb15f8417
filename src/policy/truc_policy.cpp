/*
 * Enforces the narrow family shape of version 3 transactions: versions may not mix between parent
 * and child, and a parent has room for one child. One check judges a transaction against the pool
 * and may name the sibling standing in its way; the other also judges it against its package,
 * whose members may be its relatives. Both test the ancestor count before they rely on the first
 * parent being the only one.
 */
#include <policy/truc_policy.h>

#include <tinyformat.h>

#include <algorithm>

namespace {

std::string Ids(const CTransaction& tx)
{
    return tinyformat::format("%s (wtxid=%s)", tx.GetHash().ToString(), tx.GetWitnessHash().ToString());
}

std::string NonTrucSpendsTruc(const CTransaction& tx, const CTransaction& parent)
{
    return tinyformat::format("non-version=3 tx %s cannot spend from version=3 tx %s", Ids(tx), Ids(parent));
}
std::string TrucSpendsNonTruc(const CTransaction& tx, const CTransaction& parent)
{
    return tinyformat::format("version=3 tx %s cannot spend from non-version=3 tx %s", Ids(tx), Ids(parent));
}
std::string TooBig(const CTransaction& tx, int64_t vsize)
{
    return tinyformat::format("version=3 tx %s is too big: %u > %u virtual bytes", Ids(tx), vsize, TRUC_MAX_VSIZE);
}
std::string ChildTooBig(const CTransaction& tx, int64_t vsize)
{
    return tinyformat::format("version=3 child tx %s is too big: %u > %u virtual bytes", Ids(tx), vsize, TRUC_CHILD_MAX_VSIZE);
}
std::string TooManyAncestors(const Txid& txid, const Wtxid& wtxid)
{
    return tinyformat::format("tx %s (wtxid=%s) would have too many ancestors", txid.ToString(), wtxid.ToString());
}
std::string TooManyDescendants(const Txid& txid, const Wtxid& wtxid)
{
    return tinyformat::format("tx %s (wtxid=%s) would exceed descendant count limit", txid.ToString(), wtxid.ToString());
}

} // namespace

std::vector<size_t> FindPackageParentIndices(const Package& package, const CTransactionRef& ptx)
{
    std::set<Txid> inputs;
    for (const CTxIn& in : ptx->vin) inputs.insert(in.prevout.hash);
    std::vector<size_t> out;
    for (size_t i = 0; i < package.size(); ++i) {
        // Relies on parents being placed before their children, so the search can stop at the
        // transaction itself. The set makes a parent spent by several inputs count once: in [A, B,
        // C] with C spending A twice and B once, the result is 0 and 1.
        if (package[i] == ptx) break;
        if (inputs.count(package[i]->GetHash())) out.push_back(i);
    }
    return out;
}

std::optional<std::pair<std::string, CTransactionRef>> SingleTRUCChecks(
    const CTxMemPool& pool, const CTransactionRef& ptx, const std::vector<CTxMemPool::txiter>& mempool_parents,
    const std::set<Txid>& direct_conflicts, int64_t vsize)
{
    const CTransaction& tx = *ptx;
    // For other versions the one rule here is that no pool parent is version 3.
    if (tx.version != TRUC_VERSION) {
        for (const auto& parent : mempool_parents) {
            if (parent->GetTx().version == TRUC_VERSION) {
                return std::make_pair(NonTrucSpendsTruc(tx, parent->GetTx()), nullptr);
            }
        }
        return std::nullopt;
    }
    for (const auto& parent : mempool_parents) {
        if (parent->GetTx().version != TRUC_VERSION) {
            return std::make_pair(TrucSpendsNonTruc(tx, parent->GetTx()), nullptr);
        }
    }
    if (vsize > TRUC_MAX_VSIZE) return std::make_pair(TooBig(tx, vsize), nullptr);
    // The added one is the transaction itself. The code below reads only mempool_parents[0], so it
    // depends on this limit.
    if (mempool_parents.size() + 1 > TRUC_ANCESTOR_LIMIT) {
        return std::make_pair(TooManyAncestors(tx.GetHash(), tx.GetWitnessHash()), nullptr);
    }
    if (mempool_parents.empty()) return std::nullopt;

    const auto& parent = mempool_parents[0];
    // The count includes the parent, so more than 1 means it has a parent of its own and this
    // transaction would be a third generation.
    if (pool.CountAncestors(*parent) > 1) {
        return std::make_pair(TooManyAncestors(tx.GetHash(), tx.GetWitnessHash()), nullptr);
    }
    if (vsize > TRUC_CHILD_MAX_VSIZE) return std::make_pair(ChildTooBig(tx, vsize), nullptr);

    CTxMemPool::EntrySet descendants;
    pool.CalculateDescendants(parent, descendants);
    descendants.erase(parent);
    for (const auto& child : descendants) {
        // A descendant that this transaction conflicts with is due to be replaced, which frees its
        // place under the parent.
        if (direct_conflicts.count(child->GetTx().GetHash())) return std::nullopt;
    }
    const size_t parent_descendants = pool.CountDescendants(*parent);
    if (parent_descendants > 1) {
        CTransactionRef sibling;
        // A sibling is named only when it is the parent's sole descendant and has no other
        // ancestor: the parent and sibling make 2 in both counts. Otherwise the pointer stays null
        // beside the message.
        if (parent_descendants == 2 && !descendants.empty() && pool.CountAncestors(**descendants.begin()) == 2) {
            sibling = (*descendants.begin())->GetSharedTx();
        }
        const CTransaction& p = parent->GetTx();
        return std::make_pair(TooManyDescendants(p.GetHash(), p.GetWitnessHash()), sibling);
    }
    return std::nullopt;
}

std::optional<std::string> PackageTRUCChecks(const CTxMemPool& pool, const CTransactionRef& ptx, int64_t vsize,
                                             const Package& package,
                                             const std::vector<CTxMemPool::txiter>& mempool_parents)
{
    const CTransaction& tx = *ptx;
    const auto in_package_parents = FindPackageParentIndices(package, ptx);
    if (tx.version == TRUC_VERSION) {
        if (vsize > TRUC_MAX_VSIZE) return TooBig(tx, vsize);
        if (mempool_parents.size() + in_package_parents.size() + 1 > TRUC_ANCESTOR_LIMIT) {
            return TooManyAncestors(tx.GetHash(), tx.GetWitnessHash());
        }
        // The test above saw direct parents only. A pool parent with one parent of its own counts
        // 2, so this transaction makes 3.
        if (!mempool_parents.empty() &&
            pool.CountAncestors(*mempool_parents[0]) + in_package_parents.size() + 1 > TRUC_ANCESTOR_LIMIT) {
            return TooManyAncestors(tx.GetHash(), tx.GetWitnessHash());
        }
        if (mempool_parents.empty() && in_package_parents.empty()) return std::nullopt;
        if (vsize > TRUC_CHILD_MAX_VSIZE) return ChildTooBig(tx, vsize);

        const CTransaction* parent;
        bool has_pool_descendant{false};
        if (!mempool_parents.empty()) {
            parent = &mempool_parents[0]->GetTx();
            has_pool_descendant = pool.CountDescendants(*mempool_parents[0]) > 1;
        } else {
            parent = package[in_package_parents[0]].get();
        }
        if (parent->version != TRUC_VERSION) return TrucSpendsNonTruc(tx, *parent);

        // Looks for relatives within the package. In [P, A, B] with A and B both spending P,
        // checking A finds B as a second child. With P in the pool and [A, B] where B spends A,
        // checking A finds B as a grandchild of P.
        for (const auto& member : package) {
            if (member == ptx) continue;
            for (const CTxIn& in : member->vin) {
                if (in.prevout.hash == parent->GetHash()) return TooManyDescendants(parent->GetHash(), parent->GetWitnessHash());
                if (in.prevout.hash == tx.GetHash()) return TooManyAncestors(member->GetHash(), member->GetWitnessHash());
            }
        }
        // Unlike the single check, this refuses a descendant already in the pool without looking
        // at conflicts or naming a sibling.
        if (has_pool_descendant) return TooManyDescendants(parent->GetHash(), parent->GetWitnessHash());
        return std::nullopt;
    }
    for (const auto& parent : mempool_parents) {
        if (parent->GetTx().version == TRUC_VERSION) return NonTrucSpendsTruc(tx, parent->GetTx());
    }
    for (size_t i : in_package_parents) {
        if (package[i]->version == TRUC_VERSION) return NonTrucSpendsTruc(tx, *package[i]);
    }
    return std::nullopt;
}
