// Estimates of the heap memory that containers hold, for the cache size
// limits. MallocUsage models what the allocator really takes for a request
// (16-byte granules plus one granule of bookkeeping), so a cache limit
// tracks the process's real footprint rather than the bytes asked for.
//
// Pure functions; thread-safe.
#ifndef VELTRIX_MEMUSAGE_H
#define VELTRIX_MEMUSAGE_H

#include <prevector.h>

#include <cstddef>

namespace memusage {

// 0 for nothing; otherwise alloc + 31 with the low four bits cleared.
constexpr std::size_t MallocUsage(std::size_t alloc)
{
    if (alloc == 0) return 0;
    return ((alloc + 31) >> 4) << 4;
}

// Inline contents cost nothing beyond the object itself.
template <unsigned int N, typename T>
std::size_t DynamicUsage(const prevector<N, T>& v)
{
    return MallocUsage(v.allocated_memory());
}

} // namespace memusage

#endif // VELTRIX_MEMUSAGE_H
