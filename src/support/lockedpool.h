// Memory for secrets: pages locked in RAM (never written to swap, left out of
// core dumps) and wiped when given back.
//
// LockedPool hands out small 16-byte aligned chunks from arenas of 256 KiB,
// each one region from a LockedPageAllocator. Within an arena, Arena does
// best-fit allocation and merges freed chunks with free neighbours. The pool
// grows by one arena whenever no arena can serve a request and gives arenas
// back only when it is destroyed. LockedPoolManager::Instance is the one pool
// of the process, used through secure_allocator (support/allocators/secure.h).
//
// When pages cannot be locked (RLIMIT_MEMLOCK reached), the process-wide pool
// still uses them, as ordinary memory, and leaves them out of stats().locked.
//
// Thread-safe: LockedPool's members may be called from any thread; Arena has
// no locking of its own and is only touched under the pool's mutex.
#ifndef VELTRIX_SUPPORT_LOCKEDPOOL_H
#define VELTRIX_SUPPORT_LOCKEDPOOL_H

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

// The page source of a pool. Called only under the pool's mutex.
class LockedPageAllocator
{
public:
    virtual ~LockedPageAllocator() = default;
    // A fresh region of at least len bytes, or null when there is no memory.
    // On success *locking_success says whether its pages are locked.
    virtual void* AllocateLocked(size_t len, bool* locking_success) = 0;
    // Wipes, unlocks and releases a region from AllocateLocked (same len).
    virtual void FreeLocked(void* addr, size_t len) = 0;
    // Bytes the process may lock; the maximum size_t when unknown.
    virtual size_t GetLimit() = 0;
};

// Anonymous private mappings, locked with mlock and excluded from core dumps.
class PosixLockedPageAllocator : public LockedPageAllocator
{
public:
    PosixLockedPageAllocator();
    void* AllocateLocked(size_t len, bool* locking_success) override;
    void FreeLocked(void* addr, size_t len) override;
    // The soft RLIMIT_MEMLOCK.
    size_t GetLimit() override;

private:
    size_t page_size;
};

// Best-fit chunk allocator over [base, base + size). Chunk bookkeeping lives
// outside the region, so the managed memory is never read or written here.
class Arena
{
public:
    Arena(void* base, size_t size, size_t alignment);
    virtual ~Arena();

    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    struct Stats {
        size_t used;
        size_t free;
        size_t total;
        size_t chunks_used;
        size_t chunks_free;
    };

    // A chunk of at least size bytes (rounded up to the alignment), cut from
    // the end of the smallest free chunk that fits; null for 0 or no fit.
    void* alloc(size_t size);
    // Returns a chunk from alloc; null does nothing. Anything else throws
    // std::runtime_error("Arena: invalid or double free") and changes nothing.
    void free(void* ptr);
    Stats stats() const;

    bool addressInArena(void* ptr) const { return ptr >= base && ptr < end; }

private:
    // Equal sizes keep their insertion order, so best fit takes the oldest.
    using SizeToChunkSortedMap = std::multimap<size_t, char*>;
    using ChunkToSizeMap = std::unordered_map<char*, SizeToChunkSortedMap::const_iterator>;

    SizeToChunkSortedMap size_to_free_chunk;
    ChunkToSizeMap chunks_free;     // by start
    ChunkToSizeMap chunks_free_end; // by one past the end
    std::unordered_map<char*, size_t> chunks_used;

    char* base;
    char* end;
    size_t alignment;
};

class LockedPool
{
public:
    // Also the largest request the pool serves.
    static constexpr size_t ARENA_SIZE{256 * 1024};
    static constexpr size_t ARENA_ALIGN{16};

    // Asked when a new arena's pages could not be locked: true uses them
    // unlocked, false gives them back and fails the request. It must not call
    // into the pool.
    using LockingFailed_Callback = bool (*)();

    struct Stats {
        size_t used;
        size_t free;
        size_t total;
        size_t locked;
        size_t chunks_used;
        size_t chunks_free;
    };

    explicit LockedPool(std::unique_ptr<LockedPageAllocator> allocator, LockingFailed_Callback lf_cb_in = nullptr);
    ~LockedPool();

    LockedPool(const LockedPool&) = delete;
    LockedPool& operator=(const LockedPool&) = delete;

    // A 16-byte aligned chunk of at least size bytes, or null for 0, for more
    // than ARENA_SIZE, or when no memory can be had.
    void* alloc(size_t size);
    // Throws std::runtime_error("LockedPool: invalid address not pointing to
    // any arena") for an address outside every arena (null included), and
    // lets Arena::free's error through.
    void free(void* ptr);
    Stats stats() const;

private:
    // An arena over pages of the pool's allocator, given back on destruction.
    class LockedPageArena : public Arena
    {
    public:
        LockedPageArena(LockedPageAllocator* alloc_in, void* base_in, size_t size, size_t align);
        ~LockedPageArena() override;

    private:
        void* base;
        size_t size;
        LockedPageAllocator* allocator;
    };

    bool add_arena(size_t size, size_t align);

    // Declaration order is destruction order, reversed: arenas go before the
    // allocator that gives their pages back.
    std::unique_ptr<LockedPageAllocator> allocator;
    std::list<LockedPageArena> arenas;
    LockingFailed_Callback lf_cb;
    size_t cumulative_bytes_locked{0};
    mutable std::mutex mutex;
};

// The process-wide pool over PosixLockedPageAllocator, created on first use
// and destroyed at exit after everything created later.
class LockedPoolManager : public LockedPool
{
public:
    static LockedPoolManager& Instance();

    // The process-wide pool's locking-failed callback: uses the pages anyway.
    static bool ReportLockingFailure();

private:
    explicit LockedPoolManager(std::unique_ptr<LockedPageAllocator> allocator);
    static void CreateInstance();

    static LockedPoolManager* _instance;
    static std::once_flag init_flag;
};

#endif // VELTRIX_SUPPORT_LOCKEDPOOL_H
