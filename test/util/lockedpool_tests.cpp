#include <support/allocators/secure.h>
#include <support/lockedpool.h>

#include <lib/sanitizers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr size_t KiB{1024};

// Runs f and expects it to throw std::runtime_error with exactly this text.
template <typename F>
void ExpectRuntimeError(F f, const std::string& text)
{
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}, text);
    }
}

bool SameStats(const Arena::Stats& a, const Arena::Stats& b)
{
    return a.used == b.used && a.free == b.free && a.total == b.total && a.chunks_used == b.chunks_used &&
           a.chunks_free == b.chunks_free;
}

// A region the arena tests can point into; the arena never touches it.
struct ArenaFixture {
    alignas(16) std::array<char, 4096> region{};
    char* B{region.data()};
};

// A page source on the heap that records what the pool asks of it.
class FakePageAllocator : public LockedPageAllocator
{
public:
    struct Log {
        std::vector<size_t> allocated;
        std::vector<size_t> freed;
    };
    FakePageAllocator(Log& log, size_t limit, bool lock_ok, bool out_of_memory = false)
        : m_log{log}, m_limit{limit}, m_lock_ok{lock_ok}, m_oom{out_of_memory} {}

    void* AllocateLocked(size_t len, bool* locking_success) override
    {
        if (m_oom) return nullptr;
        m_log.allocated.push_back(len);
        *locking_success = m_lock_ok;
        return std::aligned_alloc(4096, (len + 4095) / 4096 * 4096);
    }
    void FreeLocked(void* addr, size_t len) override
    {
        m_log.freed.push_back(len);
        std::free(addr);
    }
    size_t GetLimit() override { return m_limit; }

private:
    Log& m_log;
    size_t m_limit;
    bool m_lock_ok;
    bool m_oom;
};

bool RefuseLocking() { return false; }

// The VmFlags of the mapping that holds p ("lo" locked, "dd" not dumped).
std::string VmFlagsOf(const void* p)
{
    std::ifstream smaps{"/proc/self/smaps"};
    std::string line;
    bool in_mapping{false};
    const auto addr{reinterpret_cast<uintptr_t>(p)};
    while (std::getline(smaps, line)) {
        unsigned long lo, hi;
        char dash;
        std::istringstream head{line};
        if (line.find(':') == std::string::npos || line.find('-') < line.find(':')) {
            if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
                in_mapping = lo <= addr && addr < hi;
                continue;
            }
        }
        if (in_mapping && line.rfind("VmFlags:", 0) == 0) return line.substr(8) + " ";
    }
    return {};
}

bool HasFlag(const std::string& flags, const std::string& flag) { return flags.find(" " + flag + " ") != std::string::npos; }

// AddressSanitizer turns mlock into a no-op that reports success.
#if defined(VELTRIX_TEST_ASAN)
constexpr bool MLOCK_IS_REAL{false};
#else
constexpr bool MLOCK_IS_REAL{true};
#endif

} // namespace

TEST(ArenaTests, ChunksAreCutFromTheEndOfTheFreeChunk)
{
    ArenaFixture f;
    constexpr size_t S{4096};
    Arena arena{f.B, S, 16};
    EXPECT_EQ(arena.alloc(0), nullptr);
    EXPECT_EQ(arena.alloc(S + 1), nullptr);

    EXPECT_EQ(arena.alloc(1), f.B + S - 16);
    EXPECT_EQ(arena.alloc(16), f.B + S - 32);
    EXPECT_EQ(arena.alloc(17), f.B + S - 64);
    const Arena::Stats s{arena.stats()};
    EXPECT_TRUE(SameStats(s, {64, S - 64, S, 3, 1}));
    // What is left is exactly the free chunk at the bottom.
    EXPECT_EQ(arena.alloc(S - 64 + 1), nullptr);
    EXPECT_EQ(arena.alloc(S - 64), f.B);
    EXPECT_EQ(arena.alloc(1), nullptr);
    EXPECT_TRUE(SameStats(arena.stats(), {S, 0, S, 4, 0}));

    EXPECT_TRUE(arena.addressInArena(f.B));
    EXPECT_TRUE(arena.addressInArena(f.B + S - 1));
    EXPECT_FALSE(arena.addressInArena(f.B + S));
    EXPECT_FALSE(arena.addressInArena(f.B - 1));
}

TEST(ArenaTests, FreedNeighboursMerge)
{
    ArenaFixture f;
    constexpr size_t S{4096};
    Arena arena{f.B, S, 16};
    void* x1{arena.alloc(16)};
    void* x2{arena.alloc(16)};
    void* x3{arena.alloc(16)};
    ASSERT_EQ(x3, f.B + S - 48);

    arena.free(x2); // between two used chunks: stays apart
    EXPECT_TRUE(SameStats(arena.stats(), {32, S - 32, S, 2, 2}));
    arena.free(x3); // joins the bottom chunk and x2
    EXPECT_TRUE(SameStats(arena.stats(), {16, S - 16, S, 1, 1}));
    EXPECT_EQ(arena.alloc(S - 16), f.B);
    arena.free(f.B);
    arena.free(x1);
    EXPECT_TRUE(SameStats(arena.stats(), {0, S, S, 0, 1}));
    EXPECT_EQ(arena.alloc(S), f.B);
}

TEST(ArenaTests, FreeingInAnyOrderRestoresOneChunk)
{
    ArenaFixture f;
    constexpr size_t S{4096};
    const std::array<size_t, 5> sizes{16, 48, 32, 160, 16};
    std::array<int, 5> order{0, 1, 2, 3, 4};
    int orders{0};
    do {
        Arena arena{f.B, S, 16};
        std::array<void*, 5> chunks{};
        for (size_t i = 0; i < sizes.size(); ++i) chunks[i] = arena.alloc(sizes[i]);
        for (int i : order) arena.free(chunks[i]);
        ASSERT_TRUE(SameStats(arena.stats(), {0, S, S, 0, 1})) << "order " << orders;
        ASSERT_EQ(arena.alloc(S), f.B);
        ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(orders, 120);
}

TEST(ArenaTests, BestFitTakesTheOldestOfEqualSizes)
{
    // Top down: a(32) s(16) c(48) s(16) e(32) s(16), then 16 bytes left over.
    ArenaFixture f;
    Arena arena{f.B, 176, 16};
    char* a{static_cast<char*>(arena.alloc(32))};
    arena.alloc(16);
    char* c{static_cast<char*>(arena.alloc(48))};
    arena.alloc(16);
    char* e{static_cast<char*>(arena.alloc(32))};
    arena.alloc(16);
    ASSERT_EQ(a, f.B + 144);
    arena.free(a);
    arena.free(c);
    arena.free(e);
    ASSERT_EQ(arena.stats().chunks_free, 4u);

    EXPECT_EQ(arena.alloc(20), a);      // the 32-byte chunk freed first, taken whole
    EXPECT_EQ(arena.alloc(20), e);      // then the other 32-byte chunk
    EXPECT_EQ(arena.alloc(20), c + 16); // then the 48, cut from its end
    EXPECT_TRUE(SameStats(arena.stats(), {144, 32, 176, 6, 2}));
}

TEST(ArenaTests, BadFreeThrowsAndChangesNothing)
{
    ArenaFixture f;
    Arena arena{f.B, 4096, 16};
    char* p{static_cast<char*>(arena.alloc(32))};
    arena.alloc(16);
    const Arena::Stats before{arena.stats()};

    arena.free(nullptr);
    ExpectRuntimeError([&] { arena.free(p + 16); }, "Arena: invalid or double free");
    ExpectRuntimeError([&] { arena.free(f.B); }, "Arena: invalid or double free"); // inside a free chunk
    EXPECT_TRUE(SameStats(arena.stats(), before));

    arena.free(p);
    const Arena::Stats after_free{arena.stats()};
    ExpectRuntimeError([&] { arena.free(p); }, "Arena: invalid or double free");
    EXPECT_TRUE(SameStats(arena.stats(), after_free));
}

TEST(LockedPoolTests, GrowsByArenasAndCountsLockedBytes)
{
    FakePageAllocator::Log log;
    {
        LockedPool pool{std::make_unique<FakePageAllocator>(log, SIZE_MAX, true)};
        LockedPool::Stats s{pool.stats()};
        EXPECT_EQ(s.used + s.free + s.total + s.locked + s.chunks_used + s.chunks_free, 0u);

        EXPECT_EQ(pool.alloc(0), nullptr);
        EXPECT_EQ(pool.alloc(LockedPool::ARENA_SIZE + 1), nullptr);
        EXPECT_TRUE(log.allocated.empty());

        void* a{pool.alloc(1)};
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
        s = pool.stats();
        EXPECT_EQ(s.total, LockedPool::ARENA_SIZE);
        EXPECT_EQ(s.used, 16u);
        EXPECT_EQ(s.free, LockedPool::ARENA_SIZE - 16);
        EXPECT_EQ(s.locked, LockedPool::ARENA_SIZE);
        EXPECT_EQ(s.chunks_used, 1u);
        EXPECT_EQ(s.chunks_free, 1u);

        // A whole arena no longer fits in the first one: a second is added
        // and taken whole.
        void* b{pool.alloc(LockedPool::ARENA_SIZE)};
        ASSERT_NE(b, nullptr);
        s = pool.stats();
        EXPECT_EQ(s.total, 2 * LockedPool::ARENA_SIZE);
        EXPECT_EQ(s.locked, 2 * LockedPool::ARENA_SIZE);
        EXPECT_EQ(s.chunks_used, 2u);
        EXPECT_EQ(s.chunks_free, 1u);

        // Emptied arenas stay.
        pool.free(a);
        pool.free(b);
        s = pool.stats();
        EXPECT_EQ(s.used, 0u);
        EXPECT_EQ(s.total, 2 * LockedPool::ARENA_SIZE);
        EXPECT_EQ(log.allocated, (std::vector<size_t>{LockedPool::ARENA_SIZE, LockedPool::ARENA_SIZE}));
        EXPECT_TRUE(log.freed.empty());
    }
    // Destroying the pool gives every arena back.
    EXPECT_EQ(log.freed, (std::vector<size_t>{LockedPool::ARENA_SIZE, LockedPool::ARENA_SIZE}));
}

TEST(LockedPoolTests, BadFreeThrows)
{
    FakePageAllocator::Log log;
    LockedPool pool{std::make_unique<FakePageAllocator>(log, SIZE_MAX, true)};
    const std::string no_arena{"LockedPool: invalid address not pointing to any arena"};
    ExpectRuntimeError([&] { pool.free(nullptr); }, no_arena);
    char* p{static_cast<char*>(pool.alloc(32))};
    ASSERT_NE(p, nullptr);
    int on_stack{0};
    ExpectRuntimeError([&] { pool.free(&on_stack); }, no_arena);
    ExpectRuntimeError([&] { pool.free(p + 16); }, "Arena: invalid or double free");
    pool.free(p);
    ExpectRuntimeError([&] { pool.free(p); }, "Arena: invalid or double free");
    EXPECT_EQ(pool.stats().used, 0u);
}

TEST(LockedPoolTests, FirstArenaFitsTheLockLimit)
{
    struct Case {
        size_t limit;
        size_t first_arena;
    };
    // An odd limit is cut to the alignment so chunks stay aligned.
    constexpr Case cases[]{{0, LockedPool::ARENA_SIZE},
                           {16 * KiB, 16 * KiB},
                           {1000, 992},
                           {8, 16},
                           {LockedPool::ARENA_SIZE + 1, LockedPool::ARENA_SIZE}};
    for (const Case& c : cases) {
        FakePageAllocator::Log log;
        LockedPool pool{std::make_unique<FakePageAllocator>(log, c.limit, true)};
        void* p{pool.alloc(1)};
        ASSERT_NE(p, nullptr) << c.limit;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << c.limit;
        EXPECT_EQ(pool.stats().total, c.first_arena) << c.limit;
        EXPECT_EQ(pool.stats().locked, c.first_arena) << c.limit;
        // A request that does not fit the capped arena gets a full one.
        EXPECT_NE(pool.alloc(LockedPool::ARENA_SIZE), nullptr) << c.limit;
        EXPECT_EQ(log.allocated, (std::vector<size_t>{c.first_arena, LockedPool::ARENA_SIZE})) << c.limit;
        pool.free(p);
    }
}

TEST(LockedPoolTests, LockingFailure)
{
    {
        // The process-wide pool's callback keeps the unlocked pages.
        FakePageAllocator::Log log;
        LockedPool pool{std::make_unique<FakePageAllocator>(log, SIZE_MAX, false), &LockedPoolManager::ReportLockingFailure};
        void* p{pool.alloc(100)};
        EXPECT_NE(p, nullptr);
        EXPECT_EQ(pool.stats().total, LockedPool::ARENA_SIZE);
        EXPECT_EQ(pool.stats().locked, 0u);
        pool.free(p);
    }
    {
        // So does a pool without callback.
        FakePageAllocator::Log log;
        LockedPool pool{std::make_unique<FakePageAllocator>(log, SIZE_MAX, false)};
        void* p{pool.alloc(100)};
        EXPECT_NE(p, nullptr);
        EXPECT_EQ(pool.stats().locked, 0u);
        pool.free(p);
    }
    {
        // A callback that refuses gives the pages straight back.
        FakePageAllocator::Log log;
        LockedPool pool{std::make_unique<FakePageAllocator>(log, SIZE_MAX, false), &RefuseLocking};
        EXPECT_EQ(pool.alloc(100), nullptr);
        EXPECT_EQ(log.allocated, std::vector<size_t>{LockedPool::ARENA_SIZE});
        EXPECT_EQ(log.freed, std::vector<size_t>{LockedPool::ARENA_SIZE});
        EXPECT_EQ(pool.stats().total, 0u);
    }
    {
        FakePageAllocator::Log log;
        LockedPool pool{std::make_unique<FakePageAllocator>(log, SIZE_MAX, true, /*out_of_memory=*/true)};
        EXPECT_EQ(pool.alloc(100), nullptr);
        EXPECT_EQ(pool.stats().total, 0u);
    }
}

TEST(LockedPoolTests, ProcessPoolUsesLockedUndumpedPages)
{
    LockedPoolManager& pool{LockedPoolManager::Instance()};
    EXPECT_EQ(&pool, &LockedPoolManager::Instance());
    void* p{pool.alloc(64)};
    ASSERT_NE(p, nullptr);
    const std::string flags{VmFlagsOf(p)};
    ASSERT_FALSE(flags.empty());
    EXPECT_TRUE(HasFlag(flags, "dd")) << flags;
    // Locked whenever the pool says so; the first arena fits the limit, so it
    // is locked unless the limit is tiny.
    if (MLOCK_IS_REAL) {
        EXPECT_EQ(HasFlag(flags, "lo"), pool.stats().locked > 0) << flags;
    }
    pool.free(p);
}

// The real page allocator with a lock limit the process cannot lift: the first
// arena is cut to the limit and locked, the next one cannot be locked and is
// used anyway by the process-wide pool's callback, or given back by a pool
// that refuses unlocked pages.
TEST(LockedPoolDeathTest, LockLimitFallsBackToUnlockedPages)
{
    if (!MLOCK_IS_REAL) GTEST_SKIP() << "mlock is not real under AddressSanitizer";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr size_t limit{64 * KiB};
    auto child = [&] {
        auto fail = [](const char* what) {
            std::fprintf(stderr, "%s\n", what);
            std::_Exit(1);
        };
        // Root ignores RLIMIT_MEMLOCK unless it gives up CAP_IPC_LOCK.
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        if (syscall(SYS_capget, &hdr, caps) == 0) {
            caps[0].effective &= ~(1u << CAP_IPC_LOCK);
            caps[0].permitted &= ~(1u << CAP_IPC_LOCK);
            syscall(SYS_capset, &hdr, caps);
        }
        const rlimit rl{limit, limit};
        if (setrlimit(RLIMIT_MEMLOCK, &rl) != 0) fail("setrlimit");

        LockedPool pool{std::make_unique<PosixLockedPageAllocator>(), &LockedPoolManager::ReportLockingFailure};
        void* a{pool.alloc(1)};
        if (!a) fail("first alloc");
        if (pool.stats().total != limit || pool.stats().locked != limit) fail("first arena not cut to the limit and locked");
        if (!HasFlag(VmFlagsOf(a), "lo")) fail("first arena pages not locked");
        void* b{pool.alloc(LockedPool::ARENA_SIZE)};
        if (!b) fail("second alloc");
        if (pool.stats().total != limit + LockedPool::ARENA_SIZE) fail("second arena missing");
        if (pool.stats().locked != limit) fail("second arena counted as locked");
        const std::string flags_b{VmFlagsOf(b)};
        if (HasFlag(flags_b, "lo") || !HasFlag(flags_b, "dd")) fail("second arena flags");
        std::memset(b, 0x5a, LockedPool::ARENA_SIZE); // usable memory
        pool.free(a);
        pool.free(b);

        // The first pool still holds the whole limit.
        LockedPool refusing{std::make_unique<PosixLockedPageAllocator>(), &RefuseLocking};
        if (refusing.alloc(1) != nullptr) fail("refusing pool served unlocked pages");
        if (refusing.stats().total != 0) fail("refused arena kept");
        std::_Exit(0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST(SecureAllocatorTests, AllocatesFromThePoolAndWipes)
{
    LockedPoolManager& pool{LockedPoolManager::Instance()};
    const size_t used_before{pool.stats().used};
    secure_allocator<uint64_t> alloc;
    uint64_t* p{alloc.allocate(8)};
    EXPECT_EQ(pool.stats().used, used_before + 64);
    std::fill(p, p + 8, ~uint64_t{0});
    alloc.deallocate(p, 8);
    EXPECT_EQ(pool.stats().used, used_before);
    // The pool's pages stay mapped; the freed bytes must be zero.
    EXPECT_TRUE(std::all_of(p, p + 8, [](uint64_t v) { return v == 0; }));

    EXPECT_THROW(alloc.allocate(LockedPool::ARENA_SIZE / 8 + 1), std::bad_alloc);
    EXPECT_THROW(alloc.allocate(SIZE_MAX / 4), std::bad_array_new_length);
    EXPECT_EQ(pool.stats().used, used_before);

    {
        SecureString s(100, 'k');
        EXPECT_GE(pool.stats().used, used_before + 100);
        s += "more";
        EXPECT_EQ(s.size(), 104u);
    }
    EXPECT_EQ(pool.stats().used, used_before);
}

namespace {
// A container destructor that frees twice ends in std::terminate with the
// pool's text.
void DeallocateTwice() noexcept
{
    secure_allocator<char> alloc;
    char* p{alloc.allocate(32)};
    alloc.deallocate(p, 32);
    alloc.deallocate(p, 32);
}
} // namespace

TEST(SecureAllocatorDeathTest, DoubleFreeEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(DeallocateTwice(), "Arena: invalid or double free");
}
