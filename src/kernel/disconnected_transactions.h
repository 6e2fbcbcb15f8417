// DisconnectedBlockTransactions keeps the transactions of blocks a
// reorganisation disconnects, so the ones still valid can return to the
// mempool once the new chain is connected.
//
// Blocks are added tip first and each block's transactions last first, so
// the queue runs from the highest disconnected block down, and eviction
// (when the pool outgrows its memory limit) starts with the first block
// disconnected, last transaction first. The caller drops evicted
// transactions and their descendants from the mempool.
//
// The owner must empty the pool (take() or clear()) before destroying it.
//
// Thread-safety: none; used by the thread that activates or invalidates the
// chain, under cs_main.
#ifndef VELTRIX_KERNEL_DISCONNECTED_TRANSACTIONS_H
#define VELTRIX_KERNEL_DISCONNECTED_TRANSACTIONS_H

#include <primitives/transaction.h>
#include <util/hasher.h>
#include <util/transaction_identifier.h>

#include <cstddef>
#include <list>
#include <unordered_map>
#include <vector>

// The pool chain activation and invalidation use for one reorganisation.
inline constexpr size_t MAX_DISCONNECTED_TX_POOL_BYTES{20'000'000};

class DisconnectedBlockTransactions
{
private:
    // Usage of the queued transactions themselves.
    size_t cachedInnerUsage{0};
    const size_t m_max_mem_usage;
    // Front: the oldest entry.
    std::list<CTransactionRef> queuedTx;
    using TxList = decltype(queuedTx);
    std::unordered_map<Txid, TxList::iterator, SaltedTxidHasher> iters_by_txid;

    // Evicts from the front until the pool fits its limit.
    std::vector<CTransactionRef> LimitMemoryUsage();

public:
    explicit DisconnectedBlockTransactions(size_t max_mem_usage) : m_max_mem_usage{max_mem_usage} {}

    DisconnectedBlockTransactions(const DisconnectedBlockTransactions&) = delete;
    DisconnectedBlockTransactions& operator=(const DisconnectedBlockTransactions&) = delete;

    ~DisconnectedBlockTransactions();

    size_t DynamicMemoryUsage() const;

    // Queues a disconnected block's transactions (given in block order);
    // returns those evicted to stay within the limit, in eviction order.
    [[nodiscard]] std::vector<CTransactionRef> AddTransactionsFromBlock(const std::vector<CTransactionRef>& vtx);

    // Drops the queued transactions that a connected block confirms.
    void removeForBlock(const std::vector<CTransactionRef>& vtx);

    size_t size() const { return queuedTx.size(); }

    void clear();

    // Everything queued, in queue order; the pool is empty afterwards.
    std::list<CTransactionRef> take();
};

#endif // VELTRIX_KERNEL_DISCONNECTED_TRANSACTIONS_H
