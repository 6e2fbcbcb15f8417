#include <prevector.h>

#include <lib/sanitizers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <random>
#include <vector>

namespace {

// Every prevector is driven beside a std::vector with the same contents and
// beside the capacity the growth rules predict, so a wrong element, a wrong
// growth step or a missed move between inline and heap storage shows at once.
template <unsigned N, typename T>
struct Tracked {
    prevector<N, T> real;
    std::vector<T> model;
    uint32_t cap{N};

    // A growing append or insert: the new size plus half of it.
    void ExpectAppend(size_t added)
    {
        const uint32_t new_size = static_cast<uint32_t>(model.size() + added);
        if (new_size > cap) cap = new_size + new_size / 2;
    }
    // Every other growth is exact.
    void ExpectExact(size_t n)
    {
        if (n > cap) cap = static_cast<uint32_t>(n);
    }
};

template <unsigned N, typename T>
void ExpectSame(const Tracked<N, T>& t)
{
    const auto& v = t.real;
    ASSERT_EQ(v.size(), t.model.size());
    ASSERT_EQ(v.empty(), t.model.empty());
    ASSERT_EQ(v.capacity(), t.cap);
    const bool heap = t.cap > N;
    ASSERT_EQ(v.allocated_memory(), heap ? t.cap * sizeof(T) : 0);
    // Inline contents live inside the object itself.
    const auto* obj = reinterpret_cast<const unsigned char*>(&v);
    const auto* data = reinterpret_cast<const unsigned char*>(v.data());
    ASSERT_EQ(data >= obj && data < obj + sizeof(v), !heap);
    ASSERT_TRUE(std::equal(v.begin(), v.end(), t.model.begin(), t.model.end()));
    ASSERT_TRUE(std::equal(v.rbegin(), v.rend(), t.model.rbegin(), t.model.rend()));
    for (size_t i = 0; i < t.model.size(); ++i) ASSERT_EQ(v[i], t.model[i]) << "at " << i;
    if (!t.model.empty()) {
        ASSERT_EQ(v.front(), t.model.front());
        ASSERT_EQ(v.back(), t.model.back());
    }
    ASSERT_EQ(v.end() - v.begin(), static_cast<std::ptrdiff_t>(t.model.size()));
}

template <unsigned N, typename T>
void RunRandomOperations(uint32_t seed, int steps)
{
    std::mt19937 rng{seed};
    auto below = [&](size_t n) { return n == 0 ? size_t{0} : std::uniform_int_distribution<size_t>{0, n - 1}(rng); };
    auto value = [&] { return static_cast<T>(rng()); };
    // Sizes around the inline capacity, where the forms change.
    auto some_size = [&] { return below(3 * N + 8); };
    auto values = [&](size_t n) {
        std::vector<T> out(n);
        for (auto& x : out) x = value();
        return out;
    };

    // Half the time a value is handed in by reference to one of the
    // prevector's own elements, which must survive the growth and the moves
    // it causes.
    T fresh{};
    auto source = [&](Tracked<N, T>& t) -> const T& {
        if (!t.model.empty() && below(2)) return t.real[static_cast<uint32_t>(below(t.model.size()))];
        fresh = value();
        return fresh;
    };

    std::array<Tracked<N, T>, 2> pair;
    for (int step = 0; step < steps; ++step) {
        auto& t = pair[below(2)];
        auto& other = pair[&t == &pair[0] ? 1 : 0];
        const int op = static_cast<int>(below(22));
        SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step << " op " << op);
        switch (op) {
        case 0: case 1: { // push_back / emplace_back
            const T& src = source(t);
            const T x = src;
            t.ExpectAppend(1);
            if (op == 0) t.real.push_back(src); else t.real.emplace_back(src);
            t.model.push_back(x);
            break;
        }
        case 2: { // insert one value anywhere, end included
            const size_t pos = below(t.model.size() + 1);
            const T& src = source(t);
            const T x = src;
            t.ExpectAppend(1);
            auto it = t.real.insert(t.real.begin() + pos, src);
            t.model.insert(t.model.begin() + pos, x);
            ASSERT_EQ(it, t.real.begin() + pos);
            break;
        }
        case 3: { // insert n copies (n may be 0)
            const size_t pos = below(t.model.size() + 1);
            const size_t n = below(N + 4);
            const T& src = source(t);
            const T x = src;
            t.ExpectAppend(n);
            t.real.insert(t.real.begin() + pos, static_cast<uint32_t>(n), src);
            t.model.insert(t.model.begin() + pos, n, x);
            break;
        }
        case 4: { // insert a range from a contiguous source
            const size_t pos = below(t.model.size() + 1);
            const auto src = values(below(N + 4));
            t.ExpectAppend(src.size());
            t.real.insert(t.real.begin() + pos, src.begin(), src.end());
            t.model.insert(t.model.begin() + pos, src.begin(), src.end());
            break;
        }
        case 5: { // insert a range from a list (forward iterators only)
            const size_t pos = below(t.model.size() + 1);
            const auto vec = values(below(N + 4));
            const std::list<T> src(vec.begin(), vec.end());
            t.ExpectAppend(src.size());
            t.real.insert(t.real.begin() + pos, src.begin(), src.end());
            t.model.insert(t.model.begin() + pos, src.begin(), src.end());
            break;
        }
        case 6: { // erase one
            if (t.model.empty()) break;
            const size_t pos = below(t.model.size());
            auto it = t.real.erase(t.real.begin() + pos);
            t.model.erase(t.model.begin() + pos);
            ASSERT_EQ(it, t.real.begin() + pos);
            break;
        }
        case 7: { // erase a range, possibly empty
            const size_t first = below(t.model.size() + 1);
            const size_t last = first + below(t.model.size() - first + 1);
            t.real.erase(t.real.begin() + first, t.real.begin() + last);
            t.model.erase(t.model.begin() + first, t.model.begin() + last);
            break;
        }
        case 8: { // pop_back
            if (t.model.empty()) break;
            t.real.pop_back();
            t.model.pop_back();
            break;
        }
        case 9: { // resize: new elements are zero, even over stale bytes
            const size_t n = some_size();
            t.ExpectExact(n);
            t.real.resize(static_cast<uint32_t>(n));
            t.model.resize(n);
            break;
        }
        case 10: { // resize_uninitialized, then fill the new part
            const size_t old = t.model.size();
            const size_t n = some_size();
            t.ExpectExact(n);
            t.real.resize_uninitialized(static_cast<uint32_t>(n));
            t.model.resize(n);
            for (size_t i = old; i < n; ++i) t.real[i] = t.model[i] = value();
            break;
        }
        case 11: { // reserve
            const size_t n = some_size();
            t.ExpectExact(n);
            t.real.reserve(static_cast<uint32_t>(n));
            break;
        }
        case 12: { // shrink_to_fit goes back inline when the contents fit
            t.real.shrink_to_fit();
            t.cap = std::max<uint32_t>(N, static_cast<uint32_t>(t.model.size()));
            break;
        }
        case 13: { // clear keeps the heap array
            t.real.clear();
            t.model.clear();
            break;
        }
        case 14: { // assign n copies
            const size_t n = some_size();
            const T& src = source(t);
            const T x = src;
            t.ExpectExact(n);
            t.real.assign(static_cast<uint32_t>(n), src);
            t.model.assign(n, x);
            break;
        }
        case 15: { // assign a range
            const auto src = values(some_size());
            t.ExpectExact(src.size());
            t.real.assign(src.begin(), src.end());
            t.model.assign(src.begin(), src.end());
            break;
        }
        case 16: { // copy assignment grows only when needed
            t.ExpectExact(other.model.size());
            t.real = other.real;
            t.model = other.model;
            ExpectSame(other);
            break;
        }
        case 17: { // copy construction: capacity exactly the size, inline when it fits
            prevector<N, T> copy(other.real);
            Tracked<N, T> c;
            c.real = std::move(copy);
            c.model = other.model;
            c.cap = std::max<uint32_t>(N, static_cast<uint32_t>(other.model.size()));
            ExpectSame(c);
            EXPECT_TRUE(copy.empty());
            EXPECT_EQ(copy.capacity(), N);
            // Construction from a range behaves the same.
            const prevector<N, T> ranged(other.model.begin(), other.model.end());
            EXPECT_EQ(ranged.capacity(), c.cap);
            EXPECT_TRUE(ranged == other.real);
            t = std::move(c);
            break;
        }
        case 18: { // move construction and move assignment hand over the storage
            prevector<N, T> moved(std::move(t.real));
            EXPECT_TRUE(t.real.empty());
            EXPECT_EQ(t.real.capacity(), N);
            t.real = std::move(moved);
            EXPECT_TRUE(moved.empty());
            break;
        }
        case 19: { // swap, both member and free
            if (below(2)) t.real.swap(other.real); else swap(t.real, other.real);
            std::swap(t.model, other.model);
            std::swap(t.cap, other.cap);
            ExpectSame(other);
            break;
        }
        case 20: { // self-assignment, copy and move, through an alias
            auto& alias = t.real;
            if (below(2)) {
                t.real = alias;
            } else {
                t.real = std::move(alias);
            }
            break;
        }
        case 21: { // writes through iterators and algorithms
            for (auto it = t.real.begin(); it != t.real.end(); ++it) *it = static_cast<T>(*it + 1);
            for (auto& x : t.model) x = static_cast<T>(x + 1);
            std::reverse(t.real.begin(), t.real.end());
            std::reverse(t.model.begin(), t.model.end());
            break;
        }
        }
        ExpectSame(t);
        if (testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(t.real == other.real, t.model == other.model);
    }
}

TEST(PrevectorTests, RandomOperationsMatchVector)
{
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        RunRandomOperations<8, uint8_t>(seed, 3000);
        RunRandomOperations<36, uint8_t>(seed, 2000);
        RunRandomOperations<4, int32_t>(seed, 3000);
        RunRandomOperations<1, uint64_t>(seed, 2000);
        if (HasFatalFailure()) return;
    }
}

std::vector<uint8_t> Bytes(size_t n, uint8_t first = 1)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
    return out;
}

TEST(PrevectorTests, CapacityOfScriptsAndAddresses)
{
    // The object costs the inline elements plus the size word.
    static_assert(sizeof(prevector<36, uint8_t>) == 40);
    static_assert(sizeof(prevector<16, uint8_t>) == 20);
    static_assert(sizeof(prevector<4, int32_t>) == 20);

    // A 36-byte script stays inline; one more byte moves it to 55 heap bytes.
    const auto b36 = Bytes(36);
    prevector<36, uint8_t> script(b36.begin(), b36.end());
    EXPECT_EQ(script.capacity(), 36u);
    EXPECT_EQ(script.allocated_memory(), 0u);
    script.push_back(0x99);
    EXPECT_EQ(script.size(), 37u);
    EXPECT_EQ(script.capacity(), 55u);
    EXPECT_EQ(script.allocated_memory(), 55u);
    EXPECT_EQ(script[35], 36);
    EXPECT_EQ(script[36], 0x99);

    // Resizing a full 16-byte address to 17 allocates exactly 17, zeroed.
    std::vector<uint8_t> b16(16, 0xab);
    prevector<16, uint8_t> addr(b16.begin(), b16.end());
    addr.resize(17);
    EXPECT_EQ(addr.capacity(), 17u);
    EXPECT_EQ(addr[16], 0);
    // Down and up again within the heap array: nothing freed, stale bytes zeroed.
    addr.resize(5);
    EXPECT_EQ(addr.capacity(), 17u);
    addr.resize(17);
    EXPECT_EQ(addr.capacity(), 17u);
    for (uint32_t i = 5; i < 17; ++i) EXPECT_EQ(addr[i], 0) << i;
    // Assigning a shorter one keeps the heap array.
    const prevector<16, uint8_t> shorter(b16.begin(), b16.begin() + 3);
    addr = shorter;
    EXPECT_EQ(addr.capacity(), 17u);
    EXPECT_TRUE(addr == shorter);
    // A copy of a heap-held prevector that now fits is inline.
    const prevector<16, uint8_t> copy(addr);
    EXPECT_EQ(copy.capacity(), 16u);
    EXPECT_EQ(copy.allocated_memory(), 0u);

    // Networks: the fifth element gives 7 slots, the eighth 12.
    prevector<4, int32_t> nets;
    const uint32_t expected[] = {4, 4, 4, 4, 7, 7, 7, 12, 12};
    for (uint32_t want : expected) {
        nets.push_back(static_cast<int32_t>(nets.size()));
        EXPECT_EQ(nets.capacity(), want) << "after " << nets.size();
    }

    // An empty range inserted into a full prevector changes nothing.
    const auto b4 = Bytes(4);
    prevector<4, uint8_t> full(b4.begin(), b4.end());
    full.insert(full.begin() + 2, b4.begin(), b4.begin());
    EXPECT_EQ(full.capacity(), 4u);
    EXPECT_TRUE(std::equal(full.begin(), full.end(), b4.begin(), b4.end()));
}

TEST(PrevectorTests, OrderIsLengthFirst)
{
    using V = std::vector<uint8_t>;
    struct Case {
        V a, b;
        bool less, greater;
    };
    const Case cases[] = {
        {{0x01, 0x02}, {0x00, 0x00, 0x00}, true, false}, // shorter wins whatever the bytes
        {{0x00, 0xff}, {0x01, 0x00}, true, false},       // first differing byte, unsigned
        {{0x80}, {0x7f}, false, true},
        {{0x05, 0x06}, {0x05, 0x06}, false, false},
        {{}, {0x00}, true, false},
        {{}, {}, false, false},
    };
    for (const auto& c : cases) {
        const prevector<4, uint8_t> a(c.a.begin(), c.a.end()), b(c.b.begin(), c.b.end());
        EXPECT_EQ(a < b, c.less);
        EXPECT_EQ(b < a, c.greater);
        EXPECT_EQ(a == b, c.a == c.b);
    }
    // Equality does not depend on the form: inline against heap.
    const auto b3 = Bytes(3);
    prevector<4, uint8_t> heap(b3.begin(), b3.end());
    heap.reserve(100);
    const prevector<4, uint8_t> inl(b3.begin(), b3.end());
    EXPECT_TRUE(heap == inl);
    EXPECT_FALSE(heap < inl || inl < heap);
}

// A huge element makes any heap array impossible to allocate.
using Huge = std::array<unsigned char, 1 << 16>;

void AllocateTooMuch()
{
    auto v = std::make_unique<prevector<1, Huge>>();
    v->reserve(UINT32_MAX);
}

void ReallocateTooMuch()
{
    auto v = std::make_unique<prevector<1, Huge>>();
    v->reserve(2);
    v->reserve(UINT32_MAX);
}

TEST(PrevectorDeathTest, FailedAllocationStopsTheProcess)
{
#if defined(VELTRIX_TEST_ASAN)
    // The sanitizer's allocator reports the impossible size itself.
    EXPECT_DEATH(AllocateTooMuch(), "");
    EXPECT_DEATH(ReallocateTooMuch(), "");
#else
    EXPECT_DEATH(AllocateTooMuch(), "Assertion `new_indirect' failed");
    EXPECT_DEATH(ReallocateTooMuch(), "Assertion `_union.indirect_contents.indirect' failed");
#endif
}

} // namespace
