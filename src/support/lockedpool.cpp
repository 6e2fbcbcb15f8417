/*
 * Serves small chunks of locked memory from a process-wide pool. LockedPoolManager::Instance
 * builds the pool once. LockedPool::alloc then tries its arenas in creation order and calls
 * add_arena when none can serve the request, while LockedPool::free finds the owning arena by
 * address. The page allocator maps, locks, wipes and unmaps whole regions, and Arena only divides
 * them. An Arena's free chunks are indexed by size, by start and by end, and these three maps must
 * change together.
 */
#include <support/lockedpool.h>

#include <support/cleanse.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {
// a must be a power of two.
size_t align_up(size_t x, size_t a) { return (x + a - 1) & ~(a - 1); }
} // namespace

Arena::Arena(void* base_in, size_t size_in, size_t alignment_in)
    : base{static_cast<char*>(base_in)}, end{static_cast<char*>(base_in) + size_in}, alignment{alignment_in}
{
    // The region starts as one free chunk. The address maps store iterators into the size map,
    // which works because multimap iterators stay valid while other entries come and go.
    auto it = size_to_free_chunk.emplace(size_in, base);
    chunks_free.emplace(base, it);
    chunks_free_end.emplace(end, it);
}

Arena::~Arena() = default;

void* Arena::alloc(size_t size)
{
    // With an alignment of 16, a request for 20 bytes becomes 32. A size so close to the maximum
    // that the rounding wraps becomes 0 and is refused below.
    size = align_up(size, alignment);
    if (size == 0) return nullptr;

    auto size_ptr_it = size_to_free_chunk.lower_bound(size);
    if (size_ptr_it == size_to_free_chunk.end()) return nullptr;

    char* const free_start{size_ptr_it->second};
    const size_t free_size{size_ptr_it->first};
    const size_t remaining{free_size - size};
    // Cutting from the end leaves the remainder's start, and so its key in chunks_free, unchanged.
    // Taking 32 bytes from a free chunk of 256 at offset 0 returns offset 224 and leaves 224 bytes
    // free at offset 0.
    char* const used_start{free_start + remaining};
    chunks_used.emplace(used_start, size);

    chunks_free_end.erase(free_start + free_size);
    if (remaining == 0) {
        chunks_free.erase(free_start);
    } else {
        auto it_remaining = size_to_free_chunk.emplace(remaining, free_start);
        chunks_free[free_start] = it_remaining;
        chunks_free_end.emplace(free_start + remaining, it_remaining);
    }
    // Erased last, once neither address map refers to this entry any more.
    size_to_free_chunk.erase(size_ptr_it);
    return used_start;
}

void Arena::free(void* ptr)
{
    if (ptr == nullptr) return;

    // Only the exact start of a used chunk matches, so a pointer into the middle of one is refused
    // too.
    auto used = chunks_used.find(static_cast<char*>(ptr));
    if (used == chunks_used.end()) {
        throw std::runtime_error("Arena: invalid or double free");
    }
    char* start{used->first};
    size_t size{used->second};
    chunks_used.erase(used);

    // A free chunk ending where this one starts is absorbed. Freeing 64..96 beside a free 0..64
    // gives start 0 and size 96.
    if (auto prev = chunks_free_end.find(start); prev != chunks_free_end.end()) {
        const auto prev_size_it = prev->second;
        start -= prev_size_it->first;
        size += prev_size_it->first;
        size_to_free_chunk.erase(prev_size_it);
        chunks_free_end.erase(prev);
    }
    // After a merge to the left, start + size is still the freed chunk's old end, because start
    // fell by as much as size grew.
    if (auto next = chunks_free.find(start + size); next != chunks_free.end()) {
        const auto next_size_it = next->second;
        size += next_size_it->first;
        size_to_free_chunk.erase(next_size_it);
        chunks_free.erase(next);
    }

    auto it = size_to_free_chunk.emplace(size, start);
    // Assignment matters here: after a merge, the key may still hold an iterator to an erased size
    // entry, which emplace would leave in place. The same goes for the end map.
    chunks_free[start] = it;
    chunks_free_end[start + size] = it;
}

Arena::Stats Arena::stats() const
{
    Stats r{0, 0, 0, chunks_used.size(), chunks_free.size()};
    for (const auto& [start, size] : chunks_used) r.used += size;
    for (const auto& [start, it] : chunks_free) r.free += it->first;
    r.total = r.used + r.free;
    return r;
}

PosixLockedPageAllocator::PosixLockedPageAllocator()
{
    const long sz{sysconf(_SC_PAGESIZE)};
    page_size = sz > 0 ? static_cast<size_t>(sz) : 4096;
}

void* PosixLockedPageAllocator::AllocateLocked(size_t len, bool* locking_success)
{
    len = align_up(len, page_size);
    void* addr = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // locking_success is not written on this path, so callers must check the address first.
    if (addr == MAP_FAILED) return nullptr;
    *locking_success = mlock(addr, len) == 0;
    // Best effort: a kernel without MADV_DONTDUMP still gives usable memory.
    madvise(addr, len, MADV_DONTDUMP);
    return addr;
}

void PosixLockedPageAllocator::FreeLocked(void* addr, size_t len)
{
    len = align_up(len, page_size);
    // Wiped while the pages are still locked and mapped; after munlock they could be swapped out
    // with their contents.
    MemoryCleanse(addr, len);
    munlock(addr, len);
    munmap(addr, len);
}

size_t PosixLockedPageAllocator::GetLimit()
{
    struct rlimit rlim;
    // An unlimited or unreadable limit gives the maximum, so add_arena makes no cut.
    if (getrlimit(RLIMIT_MEMLOCK, &rlim) == 0 && rlim.rlim_cur != RLIM_INFINITY) {
        return static_cast<size_t>(rlim.rlim_cur);
    }
    return std::numeric_limits<size_t>::max();
}

LockedPool::LockedPool(std::unique_ptr<LockedPageAllocator> allocator_in, LockingFailed_Callback lf_cb_in)
    : allocator{std::move(allocator_in)}, lf_cb{lf_cb_in}
{
}

LockedPool::~LockedPool() = default;

void* LockedPool::alloc(size_t size)
{
    std::lock_guard<std::mutex> lock{mutex};

    if (size == 0 || size > ARENA_SIZE) return nullptr;

    for (auto& arena : arenas) {
        if (void* addr = arena.alloc(size)) return addr;
    }
    if (add_arena(ARENA_SIZE, ARENA_ALIGN)) {
        return arenas.back().alloc(size);
    }
    return nullptr;
}

void LockedPool::free(void* ptr)
{
    std::lock_guard<std::mutex> lock{mutex};
    for (auto& arena : arenas) {
        if (arena.addressInArena(ptr)) {
            arena.free(ptr);
            return;
        }
    }
    throw std::runtime_error("LockedPool: invalid address not pointing to any arena");
}

LockedPool::Stats LockedPool::stats() const
{
    std::lock_guard<std::mutex> lock{mutex};
    Stats r{0, 0, 0, cumulative_bytes_locked, 0, 0};
    for (const auto& arena : arenas) {
        const Arena::Stats i{arena.stats()};
        r.used += i.used;
        r.free += i.free;
        r.total += i.total;
        r.chunks_used += i.chunks_used;
        r.chunks_free += i.chunks_free;
    }
    return r;
}

bool LockedPool::add_arena(size_t size, size_t align)
{
    bool locked;
    // The first arena is cut to what the process may lock, so that at least
    // it is locked; later arenas are full size.
    if (arenas.empty()) {
        const size_t limit{allocator->GetLimit()};
        // A limit of 65000 gives an arena of 64992 bytes, and a limit of 10 gives 16. A limit of 0
        // leaves the size uncut.
        if (limit > 0 && limit < size) {
            // Kept a multiple of the alignment: chunks are cut from the end,
            // so an odd size would misalign every chunk.
            size = std::max(limit & ~(align - 1), align);
        }
    }
    void* addr = allocator->AllocateLocked(size, &locked);
    if (!addr) return false;
    // Without a callback, unlocked pages are kept, just as when the callback returns true.
    if (locked) {
        cumulative_bytes_locked += size;
    } else if (lf_cb && !lf_cb()) {
        allocator->FreeLocked(addr, size);
        return false;
    }
    arenas.emplace_back(allocator.get(), addr, size, align);
    return true;
}

LockedPool::LockedPageArena::LockedPageArena(LockedPageAllocator* alloc_in, void* base_in, size_t size_in, size_t align_in)
    : Arena{base_in, size_in, align_in}, base{base_in}, size{size_in}, allocator{alloc_in}
{
}

LockedPool::LockedPageArena::~LockedPageArena()
{
    // Any chunks still in use are wiped and unmapped with the region.
    allocator->FreeLocked(base, size);
}

LockedPoolManager* LockedPoolManager::_instance{nullptr};
std::once_flag LockedPoolManager::init_flag;

LockedPoolManager::LockedPoolManager(std::unique_ptr<LockedPageAllocator> allocator_in)
    : LockedPool{std::move(allocator_in), &LockedPoolManager::ReportLockingFailure}
{
}

bool LockedPoolManager::ReportLockingFailure()
{
    return true;
}

void LockedPoolManager::CreateInstance()
{
    // A function-local static is destroyed after every static created later,
    // so secrets held by those are given back before the pool goes.
    static LockedPoolManager instance{std::make_unique<PosixLockedPageAllocator>()};
    _instance = &instance;
}

LockedPoolManager& LockedPoolManager::Instance()
{
    // Concurrent first callers wait here until _instance is set.
    std::call_once(init_flag, LockedPoolManager::CreateInstance);
    return *_instance;
}
