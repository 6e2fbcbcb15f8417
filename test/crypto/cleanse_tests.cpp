#include <support/cleanse.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// What the last deallocation handed back, read just before the memory is freed.
std::vector<unsigned char> g_returned;

template <typename T>
struct InspectingAllocator {
    using value_type = T;
    InspectingAllocator() = default;
    template <typename U>
    InspectingAllocator(const InspectingAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(std::malloc(n * sizeof(T))); }
    void deallocate(T* p, size_t n)
    {
        const auto* bytes = reinterpret_cast<const unsigned char*>(p);
        g_returned.assign(bytes, bytes + n * sizeof(T));
        std::free(p);
    }
    friend bool operator==(const InspectingAllocator&, const InspectingAllocator&) { return true; }
};

// A holder of secret bytes that wipes them when it goes away, as every
// secret holder of the system does.
struct Secret {
    std::array<unsigned char, 48> key;
    Secret() { key.fill(0x5A); }
    ~Secret() { MemoryCleanse(key.data(), key.size()); }
};

} // namespace

TEST(CleanseTests, ZerosSurviveTheFree)
{
    g_returned.clear();
    {
        using Alloc = InspectingAllocator<Secret>;
        Alloc alloc;
        Secret* s = std::allocator_traits<Alloc>::allocate(alloc, 1);
        std::allocator_traits<Alloc>::construct(alloc, s);
        ASSERT_EQ(s->key[0], 0x5A);
        std::allocator_traits<Alloc>::destroy(alloc, s);
        std::allocator_traits<Alloc>::deallocate(alloc, s, 1);
    }
    ASSERT_EQ(g_returned.size(), sizeof(Secret));
    EXPECT_TRUE(std::all_of(g_returned.begin(), g_returned.end(), [](unsigned char b) { return b == 0; }));

    // The same through a container that frees its storage on destruction.
    g_returned.clear();
    {
        std::vector<Secret, InspectingAllocator<Secret>> v(3);
    }
    ASSERT_EQ(g_returned.size(), 3 * sizeof(Secret));
    EXPECT_TRUE(std::all_of(g_returned.begin(), g_returned.end(), [](unsigned char b) { return b == 0; }));
}

TEST(CleanseTests, TouchesExactlyTheRange)
{
    std::array<unsigned char, 16> buf;
    buf.fill(0xEE);
    MemoryCleanse(buf.data() + 3, 9);
    for (size_t i = 0; i < buf.size(); ++i) EXPECT_EQ(buf[i], (i >= 3 && i < 12) ? 0 : 0xEE) << i;

    buf.fill(0xEE);
    MemoryCleanse(buf.data(), 0);
    MemoryCleanse(nullptr, 0);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](unsigned char b) { return b == 0xEE; }));
}
