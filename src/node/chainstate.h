// Start-up of the chain state: LoadChainstate turns the data directory back
// into running chain states (block index, coins databases, the replay of an
// interrupted coins flush, the tips, candidate sets and cache budgets), and
// VerifyLoadedChainstate then checks the newest blocks against the stored
// data. Both run on the start-up thread, before the network starts, and
// hold cs_main throughout. Each returns a status and a message; SUCCESS and
// INTERRUPTED are not errors, FAILURE may be cured by rebuilding the
// databases (-reindex).
#ifndef VELTRIX_NODE_CHAINSTATE_H
#define VELTRIX_NODE_CHAINSTATE_H

#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <tuple>

class ChainstateManager;
class CTxMemPool;
namespace kernel {
struct CacheSizes;
} // namespace kernel

namespace node {

struct ChainstateLoadOptions {
    CTxMemPool* mempool{nullptr};
    bool coins_db_in_memory{false};
    // A reindex or a chain-state reindex was asked for.
    bool wipe_chainstate_db{false};
    bool prune{false};
    // -checkblocks or -checklevel was given explicitly.
    bool require_full_verification{true};
    int64_t check_blocks{6};
    int64_t check_level{3};
    std::function<void()> coins_error_cb{};
};

enum class ChainstateLoadStatus {
    SUCCESS,
    FAILURE,
    FAILURE_FATAL,
    FAILURE_INCOMPATIBLE_DB,
    FAILURE_INSUFFICIENT_DBCACHE,
    INTERRUPTED,
};

using ChainstateLoadResult = std::tuple<ChainstateLoadStatus, bilingual_str>;

ChainstateLoadResult LoadChainstate(ChainstateManager& chainman, const kernel::CacheSizes& cache_sizes,
                                    const ChainstateLoadOptions& options);
ChainstateLoadResult VerifyLoadedChainstate(ChainstateManager& chainman, const ChainstateLoadOptions& options);

} // namespace node

#endif // VELTRIX_NODE_CHAINSTATE_H
