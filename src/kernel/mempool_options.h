// The mempool's options as the node's option handling fills them. The pool
// copies the record at construction and never re-reads the options.
#ifndef VELTRIX_KERNEL_MEMPOOL_OPTIONS_H
#define VELTRIX_KERNEL_MEMPOOL_OPTIONS_H

#include <policy/feerate.h>
#include <policy/policy.h>

#include <cstdint>
#include <optional>

class ValidationSignals;

// Defaults of the pool options.
inline constexpr unsigned int DEFAULT_MAX_MEMPOOL_SIZE_MB{300};
inline constexpr unsigned int DEFAULT_MEMPOOL_EXPIRY_HOURS{336};
inline constexpr unsigned int DEFAULT_INCREMENTAL_RELAY_FEE{100};
inline constexpr unsigned int DEFAULT_MIN_RELAY_TX_FEE{100};
inline constexpr unsigned int DEFAULT_CLUSTER_LIMIT{64};
inline constexpr unsigned int DEFAULT_CLUSTER_SIZE_LIMIT_KVB{101};
inline constexpr unsigned int DEFAULT_ANCESTOR_LIMIT{25};
inline constexpr unsigned int DEFAULT_DESCENDANT_LIMIT{25};
inline constexpr bool DEFAULT_PERSIST_V1_DAT{false};
inline constexpr bool DEFAULT_ACCEPT_NON_STD_TXN{false};

namespace kernel {

struct MemPoolOptions {
    // Run the consistency check on average once per this many calls; 0 never.
    int32_t check_frequency{0};
    int64_t max_pool_bytes{int64_t{DEFAULT_MAX_MEMPOOL_SIZE_MB} * 1'000'000};
    int64_t expiry_seconds{int64_t{DEFAULT_MEMPOOL_EXPIRY_HOURS} * 3600};
    CFeeRate incremental_feerate{DEFAULT_INCREMENTAL_RELAY_FEE};
    CFeeRate min_relay_tx_feerate{DEFAULT_MIN_RELAY_TX_FEE};
    CFeeRate dust_feerate{DUST_RELAY_TX_FEE};
    // Absent: no data-carrier output is standard.
    std::optional<unsigned> datacarrier_size{MAX_OP_RETURN_RELAY};
    bool permit_bare_multisig{DEFAULT_PERMIT_BAREMULTISIG};
    bool reject_nonstandard{!DEFAULT_ACCEPT_NON_STD_TXN};
    bool persist_v1{DEFAULT_PERSIST_V1_DAT};
    int32_t cluster_count_limit{DEFAULT_CLUSTER_LIMIT};
    int64_t cluster_size_limit_vbytes{int64_t{DEFAULT_CLUSTER_SIZE_LIMIT_KVB} * 1000};
    // Carried for other users; the pool reads neither.
    int64_t ancestor_count_limit{DEFAULT_ANCESTOR_LIMIT};
    int64_t descendant_count_limit{DEFAULT_DESCENDANT_LIMIT};
    ValidationSignals* signals{nullptr};
};

} // namespace kernel

#endif // VELTRIX_KERNEL_MEMPOOL_OPTIONS_H
