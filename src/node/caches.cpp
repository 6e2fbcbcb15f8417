/*
 * Splits one byte budget by carving shares off a running total: the optional indexes first, then
 * the block tree database, then the coins database, with the in-memory coins cache taking the
 * rest. Each share is a fraction of what is still left, capped by a constant, so the order of the
 * steps affects the sizes. The shares always add up to the budget.
 */
#include <node/caches.h>

#include <common/args.h>
#include <common/system.h>
#include <node/interface_ui.h>
#include <util/translation.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace node {
namespace {
constexpr uint64_t MiB{1 << 20};
constexpr uint64_t MIN_DB_CACHE{4 * MiB};
constexpr uint64_t DEFAULT_DB_CACHE_SMALL{450 * MiB};
constexpr uint64_t DEFAULT_DB_CACHE_LARGE{1024 * MiB};
constexpr uint64_t MAX_INDEX_CACHE{1024 * MiB};
constexpr uint64_t MAX_BLOCK_DB_CACHE{2 * MiB};
constexpr uint64_t MAX_COINS_DB_CACHE{8 * MiB};
} // namespace

size_t GetDefaultDbCacheBytes()
{
    const auto ram{GetTotalRAM()};
    // Unknown memory counts as small.
    return ram && *ram >= 4096 * MiB ? DEFAULT_DB_CACHE_LARGE : DEFAULT_DB_CACHE_SMALL;
}

size_t GetDbCacheBytes(const ArgsManager& args)
{
    const auto mib{args.GetIntArg<int64_t>("-dbcache")};
    if (!mib) return GetDefaultDbCacheBytes();
    if (*mib <= 0) return MIN_DB_CACHE;
    // The product in bytes would not fit: saturate.
    if (uint64_t(*mib) > std::numeric_limits<size_t>::max() / MiB) return std::numeric_limits<size_t>::max();
    return std::max<uint64_t>(uint64_t(*mib) * MiB, MIN_DB_CACHE);
}

CacheSizes CalculateCacheSizes(const ArgsManager& args, size_t n_indexes)
{
    uint64_t total{GetDbCacheBytes(args)};
    CacheSizes sizes;
    sizes.index.tx_index = std::min(total / 8, args.GetBoolArg("-txindex", false) ? MAX_INDEX_CACHE : 0);
    total -= sizes.index.tx_index;
    sizes.index.txospender_index = std::min(total / 8, args.GetBoolArg("-txospenderindex", false) ? MAX_INDEX_CACHE : 0);
    total -= sizes.index.txospender_index;
    if (n_indexes > 0) {
        // Dividing before subtracting leaves the rounding remainder in the total. With 450 MiB and
        // two filter indexes alone, each gets 28.125 MiB and 393.75 MiB remain.
        sizes.index.filter_index = std::min(total / 8, MAX_INDEX_CACHE) / n_indexes;
        total -= sizes.index.filter_index * n_indexes;
    }
    sizes.kernel.block_tree_db = std::min(total / 8, MAX_BLOCK_DB_CACHE);
    total -= sizes.kernel.block_tree_db;
    sizes.kernel.coins_db = std::min(total / 2, MAX_COINS_DB_CACHE);
    total -= sizes.kernel.coins_db;
    // Without indexes, 450 MiB becomes 2 for the block tree, 8 for the coins database and 440
    // here.
    sizes.kernel.coins = total;
    return sizes;
}

void WarnIfDbCacheTooLarge(const ArgsManager& args)
{
    const auto ram{GetTotalRAM()};
    if (!ram) return;
    // Neither default budget exceeds this limit, so only an explicit -dbcache can warn.
    const uint64_t limit{*ram < 2048 * MiB ? DEFAULT_DB_CACHE_SMALL : *ram / 100 * 75};
    const uint64_t dbcache{GetDbCacheBytes(args)};
    if (dbcache > limit) {
        InitWarning(tinyformat::format(_("A %zu MiB dbcache may be too large for a system memory of only %zu MiB."),
                              size_t(dbcache >> 20), size_t(*ram >> 20)));
    }
}

} // namespace node
