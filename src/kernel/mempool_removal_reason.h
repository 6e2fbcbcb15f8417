// Why a transaction left the mempool. The values are fixed; the texts are
// what listeners, logs and RPC see.
#ifndef VELTRIX_KERNEL_MEMPOOL_REMOVAL_REASON_H
#define VELTRIX_KERNEL_MEMPOOL_REMOVAL_REASON_H

#include <string>

enum class MemPoolRemovalReason {
    EXPIRY,    // expired from the pool
    SIZELIMIT, // evicted by the pool's size limit
    REORG,     // removed by a reorganisation, or evicted from the disconnected pool
    BLOCK,     // included in a block
    CONFLICT,  // conflicts with a block's transaction
    REPLACED,  // replaced by a higher-paying transaction
};

// "expiry", "sizelimit", "reorg", "block", "conflict", "replaced". Any other
// value is a program error.
std::string RemovalReasonToString(const MemPoolRemovalReason& r) noexcept;

#endif // VELTRIX_KERNEL_MEMPOOL_REMOVAL_REASON_H
