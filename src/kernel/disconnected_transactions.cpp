/*
 * Keeps a queue of transactions plus a txid index of iterators into it, so removal by txid needs
 * no scan. Adding, evicting and removing must change the queue, the index and the usage counter
 * together.
 */
#include <kernel/disconnected_transactions.h>

#include <core_memusage.h>
#include <memusage.h>
#include <util/check.h>

#include <utility>

namespace {
// The heap nodes of the list and of the map, as the allocator sees them.
struct ListNodeModel {
    void* prev;
    void* next;
    CTransactionRef tx;
};
struct MapNodeModel {
    void* next;
    std::pair<const Txid, std::list<CTransactionRef>::iterator> value;
};
} // namespace

DisconnectedBlockTransactions::~DisconnectedBlockTransactions()
{
    Assert(queuedTx.empty());
    Assert(iters_by_txid.empty());
    Assert(cachedInnerUsage == 0);
}

size_t DisconnectedBlockTransactions::DynamicMemoryUsage() const
{
    // Adds estimated node and bucket costs to the cached transaction usage.
    return cachedInnerUsage + memusage::MallocUsage(sizeof(ListNodeModel)) * queuedTx.size() +
           memusage::MallocUsage(sizeof(MapNodeModel)) * iters_by_txid.size() +
           memusage::MallocUsage(sizeof(void*) * iters_by_txid.bucket_count());
}

std::vector<CTransactionRef> DisconnectedBlockTransactions::LimitMemoryUsage()
{
    std::vector<CTransactionRef> evicted;
    // Erasing entries does not shrink the bucket array, so usage may stay above a tiny limit; the
    // empty check then ends the loop.
    while (!queuedTx.empty() && DynamicMemoryUsage() > m_max_mem_usage) {
        evicted.emplace_back(queuedTx.front());
        cachedInnerUsage -= RecursiveDynamicUsage(queuedTx.front());
        iters_by_txid.erase(queuedTx.front()->GetHash());
        queuedTx.pop_front();
    }
    return evicted;
}

std::vector<CTransactionRef> DisconnectedBlockTransactions::AddTransactionsFromBlock(
    const std::vector<CTransactionRef>& vtx)
{
    iters_by_txid.reserve(iters_by_txid.size() + vtx.size());
    // A block holding c, a, b is queued as b, a, c, so a spender is evicted before its in-block
    // parent.
    for (auto block_it = vtx.rbegin(); block_it != vtx.rend(); ++block_it) {
        auto it = queuedTx.insert(queuedTx.end(), *block_it);
        const auto [_, inserted] = iters_by_txid.emplace((*block_it)->GetHash(), it);
        // A duplicate txid would leave a queue entry the index cannot reach.
        Assert(inserted);
        cachedInnerUsage += RecursiveDynamicUsage(*block_it);
    }
    return LimitMemoryUsage();
}

void DisconnectedBlockTransactions::removeForBlock(const std::vector<CTransactionRef>& vtx)
{
    // Outside a reorganisation the pool is empty: nothing to look up.
    if (queuedTx.empty()) return;
    for (const auto& tx : vtx) {
        auto iter = iters_by_txid.find(tx->GetHash());
        if (iter != iters_by_txid.end()) {
            // Copied out first, because erasing the index entry destroys the stored iterator.
            auto list_iter = iter->second;
            iters_by_txid.erase(iter);
            cachedInnerUsage -= RecursiveDynamicUsage(*list_iter);
            queuedTx.erase(list_iter);
        }
    }
}

void DisconnectedBlockTransactions::clear()
{
    cachedInnerUsage = 0;
    iters_by_txid.clear();
    queuedTx.clear();
}

std::list<CTransactionRef> DisconnectedBlockTransactions::take()
{
    std::list<CTransactionRef> ret = std::move(queuedTx);
    // A moved-from list has unspecified contents, and the index still points at the moved nodes,
    // so everything is reset.
    clear();
    return ret;
}
