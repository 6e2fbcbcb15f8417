// Records that travel with the mempool's validation signals. Each holds a
// shared reference to its transaction; queued events keep their own copy.
#ifndef VELTRIX_KERNEL_MEMPOOL_ENTRY_H
#define VELTRIX_KERNEL_MEMPOOL_ENTRY_H

#include <consensus/amount.h>
#include <primitives/transaction.h>

#include <cstdint>

// A transaction the pool accepted.
struct NewMempoolTransactionInfo {
    CTransactionRef m_tx;
    CAmount m_fee;            // base fee
    int64_t m_vsize;          // virtual size
    uint32_t m_height;        // entry height
    bool m_limits_bypassed;   // accepted with limits ignored (re-added after a reorganisation)
    bool m_submitted_in_package;
    bool m_chainstate_current; // the chain state was current for fee estimation
    bool m_no_pool_parents;    // spends no output of a pool transaction
};

// A transaction a connected block took out of the pool.
struct RemovedMempoolTransactionInfo {
    CTransactionRef m_tx;
    CAmount m_fee;
    int64_t m_vsize;
    uint32_t m_height; // entry height
};

#endif // VELTRIX_KERNEL_MEMPOOL_ENTRY_H
