// A pool memory resource and an allocator over it, for node-based containers
// that hold millions of small equal-sized nodes (the coins cache map).
//
// PoolResource<MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES> hands out blocks of up to
// MAX_BLOCK_SIZE_BYTES whose alignment is at most ALIGN_BYTES. Sizes are
// rounded up to a multiple of ALIGN_BYTES; each rounded size has a free list
// of returned blocks, and new blocks are carved from the current chunk. When
// the chunk is too short for a request, its tail goes onto the free list of
// its size (so no byte is lost) and a fresh chunk is allocated. Larger or
// more strictly aligned requests go to the general aligned allocator. Memory
// goes back to the system only when the resource is destroyed.
//
// PoolAllocator<T, ...> is a standard allocator that forwards to one
// resource; copies (and rebound copies) share it and compare equal. The
// resource must outlive every container that uses it.
//
// Not thread-safe: a resource belongs to one owner, which serializes access.
#ifndef VELTRIX_SUPPORT_ALLOCATORS_POOL_H
#define VELTRIX_SUPPORT_ALLOCATORS_POOL_H

#include <util/check.h>

#include <array>
#include <cstddef>
#include <limits>
#include <list>
#include <new>

template <std::size_t MAX_BLOCK_SIZE_BYTES, std::size_t ALIGN_BYTES>
class PoolResource
{
    static_assert(ALIGN_BYTES > 0 && (ALIGN_BYTES & (ALIGN_BYTES - 1)) == 0, "alignment must be a power of two");
    static_assert(MAX_BLOCK_SIZE_BYTES > 0, "blocks must have a size");

    // A free block holds the link to the next free block of its size.
    struct ListNode {
        ListNode* m_next;
        explicit ListNode(ListNode* next) : m_next(next) {}
    };
    static_assert(ALIGN_BYTES >= alignof(ListNode) && ALIGN_BYTES >= sizeof(ListNode),
                  "a free block must be able to hold its link");

    // The rounding unit of block sizes.
    static constexpr std::size_t ELEM_ALIGN_BYTES = ALIGN_BYTES;

    const std::size_t m_chunk_size_bytes;
    std::list<std::byte*> m_allocated_chunks{};
    // Index i holds the free blocks of i * ELEM_ALIGN_BYTES bytes.
    std::array<ListNode*, (MAX_BLOCK_SIZE_BYTES + ELEM_ALIGN_BYTES - 1) / ELEM_ALIGN_BYTES + 1> m_free_lists{};
    // The unused part of the current chunk.
    std::byte* m_available_memory_it = nullptr;
    std::byte* m_available_memory_end = nullptr;

    static constexpr std::size_t NumElemAlignBytes(std::size_t bytes)
    {
        return (bytes + ELEM_ALIGN_BYTES - 1) / ELEM_ALIGN_BYTES + (bytes == 0);
    }

    static constexpr bool IsFreeListUsable(std::size_t bytes, std::size_t alignment)
    {
        return alignment <= ELEM_ALIGN_BYTES && bytes <= MAX_BLOCK_SIZE_BYTES;
    }

    void PlacementAddToList(void* p, ListNode*& node)
    {
        node = new (p) ListNode{node};
    }

    // Keeps the current chunk's tail on its free list, then starts a new chunk.
    // A failed allocation leaves the resource consistent (with no current
    // chunk space) and throws.
    void AllocateChunk()
    {
        if (m_available_memory_end != m_available_memory_it) {
            const std::size_t remaining = static_cast<std::size_t>(m_available_memory_end - m_available_memory_it);
            // The tail is shorter than the request that did not fit, so it is
            // a multiple of the unit no larger than the largest block.
            PlacementAddToList(m_available_memory_it, m_free_lists[remaining / ELEM_ALIGN_BYTES]);
            m_available_memory_it = m_available_memory_end;
        }
        auto* chunk = static_cast<std::byte*>(::operator new(m_chunk_size_bytes, std::align_val_t{ELEM_ALIGN_BYTES}));
        try {
            m_allocated_chunks.emplace_back(chunk);
        } catch (...) {
            ::operator delete(static_cast<void*>(chunk), std::align_val_t{ELEM_ALIGN_BYTES});
            throw;
        }
        m_available_memory_it = chunk;
        m_available_memory_end = chunk + m_chunk_size_bytes;
    }

    friend class PoolResourceTester;

public:
    // The chunk size must be a multiple of the unit and hold the largest block.
    explicit PoolResource(std::size_t chunk_size_bytes) : m_chunk_size_bytes(NumElemAlignBytes(chunk_size_bytes) * ELEM_ALIGN_BYTES)
    {
        Assert(m_chunk_size_bytes >= NumElemAlignBytes(MAX_BLOCK_SIZE_BYTES) * ELEM_ALIGN_BYTES);
        AllocateChunk();
    }
    PoolResource() : PoolResource(262144) {}

    PoolResource(const PoolResource&) = delete;
    PoolResource& operator=(const PoolResource&) = delete;
    PoolResource(PoolResource&&) = delete;
    PoolResource& operator=(PoolResource&&) = delete;

    ~PoolResource()
    {
        for (std::byte* chunk : m_allocated_chunks) {
            ::operator delete(static_cast<void*>(chunk), std::align_val_t{ELEM_ALIGN_BYTES});
        }
    }

    void* Allocate(std::size_t bytes, std::size_t alignment)
    {
        if (IsFreeListUsable(bytes, alignment)) {
            const std::size_t num_alignments = NumElemAlignBytes(bytes);
            if (ListNode* node = m_free_lists[num_alignments]) {
                m_free_lists[num_alignments] = node->m_next;
                // The caller builds its object here; end the link's lifetime.
                node->~ListNode();
                return static_cast<void*>(node);
            }
            const std::size_t round_bytes = num_alignments * ELEM_ALIGN_BYTES;
            if (round_bytes > static_cast<std::size_t>(m_available_memory_end - m_available_memory_it)) {
                AllocateChunk();
            }
            void* p = m_available_memory_it;
            m_available_memory_it += round_bytes;
            return p;
        }
        return ::operator new(bytes, std::align_val_t{alignment});
    }

    void Deallocate(void* p, std::size_t bytes, std::size_t alignment) noexcept
    {
        if (IsFreeListUsable(bytes, alignment)) {
            PlacementAddToList(p, m_free_lists[NumElemAlignBytes(bytes)]);
        } else {
            ::operator delete(p, std::align_val_t{alignment});
        }
    }

    std::size_t NumAllocatedChunks() const { return m_allocated_chunks.size(); }
    std::size_t ChunkSizeBytes() const { return m_chunk_size_bytes; }
};

template <class T, std::size_t MAX_BLOCK_SIZE_BYTES, std::size_t ALIGN_BYTES = alignof(std::max_align_t)>
class PoolAllocator
{
    PoolResource<MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>* m_resource;

    template <typename U, std::size_t M, std::size_t A>
    friend class PoolAllocator;

public:
    using value_type = T;
    using ResourceType = PoolResource<MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>;

    // Implicit, so a container can be given the resource directly.
    PoolAllocator(ResourceType* resource) noexcept : m_resource(resource) {}

    PoolAllocator(const PoolAllocator& other) noexcept = default;
    PoolAllocator& operator=(const PoolAllocator& other) noexcept = default;

    template <class U>
    PoolAllocator(const PoolAllocator<U, MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>& other) noexcept : m_resource(other.resource())
    {
    }

    template <typename U>
    struct rebind {
        using other = PoolAllocator<U, MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>;
    };

    T* allocate(std::size_t n)
    {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(m_resource->Allocate(n * sizeof(T), alignof(T)));
    }

    void deallocate(T* p, std::size_t n) noexcept
    {
        m_resource->Deallocate(p, n * sizeof(T), alignof(T));
    }

    ResourceType* resource() const noexcept { return m_resource; }
};

template <class T1, class T2, std::size_t MAX_BLOCK_SIZE_BYTES, std::size_t ALIGN_BYTES>
bool operator==(const PoolAllocator<T1, MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>& a,
                const PoolAllocator<T2, MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>& b) noexcept
{
    return a.resource() == b.resource();
}

#endif // VELTRIX_SUPPORT_ALLOCATORS_POOL_H
