// The pool resource's chunks and free lists, and the allocator over it.
#include <support/allocators/pool.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

// Reads the resource's private state.
class PoolResourceTester
{
public:
    // Number of blocks on each free list, by list index (size / alignment).
    template <typename Resource>
    static std::vector<size_t> FreeListSizes(const Resource& resource)
    {
        std::vector<size_t> sizes;
        for (const auto* node : resource.m_free_lists) {
            size_t n = 0;
            for (; node != nullptr; node = node->m_next) ++n;
            sizes.push_back(n);
        }
        return sizes;
    }

    template <typename Resource>
    static size_t AvailableInChunk(const Resource& resource)
    {
        return static_cast<size_t>(resource.m_available_memory_end - resource.m_available_memory_it);
    }
};

namespace {

using Tester = PoolResourceTester;

TEST(PoolTests, BlocksAreCarvedInRoundedSizes)
{
    PoolResource<152, 8> resource(1024);
    EXPECT_EQ(resource.ChunkSizeBytes(), 1024u);
    EXPECT_EQ(resource.NumAllocatedChunks(), 1u);

    // 1, 8 and 9 bytes take 8, 8 and 16 bytes of the chunk, back to back.
    auto* a = static_cast<std::byte*>(resource.Allocate(1, 1));
    auto* b = static_cast<std::byte*>(resource.Allocate(8, 8));
    auto* c = static_cast<std::byte*>(resource.Allocate(9, 4));
    EXPECT_EQ(b, a + 8);
    EXPECT_EQ(c, b + 8);
    EXPECT_EQ(Tester::AvailableInChunk(resource), 1024u - 32);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);

    // A freed block is the next one handed out for its rounded size only.
    resource.Deallocate(c, 9, 4);
    EXPECT_EQ(Tester::FreeListSizes(resource)[2], 1u);
    auto* d = resource.Allocate(8, 8);
    EXPECT_NE(d, c);
    EXPECT_EQ(resource.Allocate(16, 8), c);
    EXPECT_EQ(Tester::FreeListSizes(resource)[2], 0u);

    // Last in, first out.
    resource.Deallocate(a, 1, 1);
    resource.Deallocate(b, 8, 8);
    EXPECT_EQ(Tester::FreeListSizes(resource)[1], 2u);
    EXPECT_EQ(resource.Allocate(5, 1), b);
    EXPECT_EQ(resource.Allocate(5, 1), a);
    resource.Deallocate(d, 8, 8);
}

TEST(PoolTests, ShortChunkTailGoesToItsFreeList)
{
    PoolResource<152, 8> resource(256);
    auto* first = static_cast<std::byte*>(resource.Allocate(120, 8));
    resource.Allocate(120, 8);
    EXPECT_EQ(Tester::AvailableInChunk(resource), 16u);

    // 24 bytes do not fit in the 16 left: those become a free 16-byte block
    // and a new chunk serves the request.
    auto* big = static_cast<std::byte*>(resource.Allocate(24, 8));
    EXPECT_EQ(resource.NumAllocatedChunks(), 2u);
    EXPECT_EQ(Tester::FreeListSizes(resource)[2], 1u);
    EXPECT_EQ(Tester::AvailableInChunk(resource), 256u - 24);
    EXPECT_NE(big, first + 240);
    EXPECT_EQ(resource.Allocate(16, 8), first + 240);

    // An exactly fitting request uses the chunk up without a new one.
    PoolResource<152, 8> exact(256);
    exact.Allocate(128, 8);
    exact.Allocate(128, 8);
    EXPECT_EQ(Tester::AvailableInChunk(exact), 0u);
    EXPECT_EQ(exact.NumAllocatedChunks(), 1u);
    exact.Allocate(8, 8);
    EXPECT_EQ(exact.NumAllocatedChunks(), 2u);
    for (size_t n : Tester::FreeListSizes(exact)) EXPECT_EQ(n, 0u);
}

TEST(PoolTests, LargeOrOveralignedRequestsBypassThePool)
{
    PoolResource<152, 8> resource(1024);
    const size_t before = Tester::AvailableInChunk(resource);
    void* large = resource.Allocate(153, 8);
    void* aligned = resource.Allocate(16, 64);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 64, 0u);
    EXPECT_EQ(Tester::AvailableInChunk(resource), before);
    resource.Deallocate(large, 153, 8);
    resource.Deallocate(aligned, 16, 64);
    for (size_t n : Tester::FreeListSizes(resource)) EXPECT_EQ(n, 0u);
    EXPECT_EQ(resource.NumAllocatedChunks(), 1u);

    // The largest pooled size still comes from the chunk.
    resource.Allocate(152, 8);
    EXPECT_EQ(Tester::AvailableInChunk(resource), before - 152);
}

TEST(PoolTests, ChunkSizeIsRoundedToTheAlignment)
{
    EXPECT_EQ((PoolResource<152, 8>(1001).ChunkSizeBytes()), 1008u);
    EXPECT_EQ((PoolResource<152, 8>().ChunkSizeBytes()), 262144u);
    // A block size that is not a multiple of the alignment still has a list.
    PoolResource<20, 8> odd(64);
    void* p = odd.Allocate(20, 8);
    odd.Deallocate(p, 20, 8);
    EXPECT_EQ(Tester::FreeListSizes(odd)[3], 1u);
    EXPECT_EQ(odd.Allocate(17, 8), p);
}

TEST(PoolTests, AllocatorInContainers)
{
    using Alloc = PoolAllocator<std::pair<const int, int>, 64, 8>;
    using Map = std::unordered_map<int, int, std::hash<int>, std::equal_to<int>, Alloc>;
    PoolResource<64, 8> resource(4096);
    PoolResource<64, 8> other(4096);

    // Copies and rebound copies share the resource and compare equal.
    const Alloc alloc{&resource};
    const PoolAllocator<double, 64, 8> rebound{alloc};
    EXPECT_EQ(rebound.resource(), &resource);
    EXPECT_TRUE(alloc == rebound);
    EXPECT_FALSE(alloc == (PoolAllocator<double, 64, 8>{&other}));

    Map map{0, std::hash<int>{}, std::equal_to<int>{}, alloc};
    std::map<int, int> model;
    for (int i = 0; i < 5000; ++i) {
        map[i * 7] = i;
        model[i * 7] = i;
    }
    const size_t chunks = resource.NumAllocatedChunks();
    EXPECT_GT(chunks, 1u);
    // Freed nodes are reused: the same number of entries again needs no
    // new chunk.
    for (int i = 0; i < 5000; i += 2) {
        map.erase(i * 7);
        model.erase(i * 7);
    }
    for (int i = 0; i < 2500; ++i) {
        map[-i - 1] = i;
        model[-i - 1] = i;
    }
    EXPECT_EQ(resource.NumAllocatedChunks(), chunks);
    const std::map<int, int> contents(map.begin(), map.end());
    EXPECT_EQ(contents, model);

    // A vector's growing buffers come from the pool while they are small.
    std::vector<int, PoolAllocator<int, 64, 8>> vec{PoolAllocator<int, 64, 8>{&other}};
    for (int i = 0; i < 100; ++i) vec.push_back(i);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(vec[i], i);
    EXPECT_GT(Tester::FreeListSizes(other)[8], 0u); // the 64-byte buffer, given back
}

TEST(PoolTests, OversizedCountThrows)
{
    PoolResource<64, 8> resource(4096);
    PoolAllocator<uint64_t, 64, 8> alloc{&resource};
    EXPECT_THROW(alloc.allocate(SIZE_MAX / 4), std::bad_array_new_length);
}

} // namespace
