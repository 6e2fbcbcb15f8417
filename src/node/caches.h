// The start-up split of the -dbcache memory budget among the block tree
// database, the coins database, the coins caches and the optional indexes.
#ifndef VELTRIX_NODE_CACHES_H
#define VELTRIX_NODE_CACHES_H

#include <cstddef>

class ArgsManager;

namespace kernel {
struct CacheSizes {
    size_t block_tree_db{0};
    size_t coins_db{0};
    size_t coins{0};
};
} // namespace kernel

namespace node {

struct IndexCacheSizes {
    size_t tx_index{0};
    size_t filter_index{0};
    size_t txospender_index{0};
};

struct CacheSizes {
    IndexCacheSizes index;
    kernel::CacheSizes kernel;
};

// 1 GiB with at least 4 GiB of physical memory, else 450 MiB.
size_t GetDefaultDbCacheBytes();
// -dbcache in bytes: at least 4 MiB, saturating at the largest size_t.
size_t GetDbCacheBytes(const ArgsManager& args);
CacheSizes CalculateCacheSizes(const ArgsManager& args, size_t n_indexes = 0);
// A start-up warning when -dbcache is large for the machine's memory.
void WarnIfDbCacheTooLarge(const ArgsManager& args);

} // namespace node

#endif // VELTRIX_NODE_CACHES_H
