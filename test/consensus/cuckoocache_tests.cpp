#include <cuckoocache.h>

#include <crypto/common.h>
#include <random.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// The eight little-endian words of the entry, as the caches hash salted keys.
struct WordHasher {
    std::array<uint32_t, 8> operator()(const uint256& e) const
    {
        std::array<uint32_t, 8> w;
        for (int i = 0; i < 8; ++i) w[i] = ReadLE32(e.data() + 4 * i);
        return w;
    }
};

using Cache = CuckooCache::cache<uint256, WordHasher>;

// An entry whose i-th candidate slot in a table of `slots` is pos[i]; `tag`
// sits in the low bits of every word and tells entries with equal slots apart.
uint256 EntryAt(uint32_t slots, const std::array<uint32_t, 8>& pos, uint32_t tag)
{
    uint256 e;
    for (int i = 0; i < 8; ++i) {
        const uint32_t word = static_cast<uint32_t>(((uint64_t{pos[i]} << 32) + slots - 1) / slots) + tag;
        WriteLE32(e.data() + 4 * i, word);
    }
    return e;
}

uint256 AllAt(uint32_t slots, uint32_t p, uint32_t tag) { return EntryAt(slots, {p, p, p, p, p, p, p, p}, tag); }

} // namespace

TEST(CuckooCache, SetupSizes)
{
    struct Case { size_t bytes; uint32_t slots; size_t used; };
    constexpr Case kCases[] = {{0, 2, 64}, {31, 2, 64}, {64, 2, 64}, {32 * 1000 + 31, 1000, 32000}, {size_t{32} << 20, 1u << 20, size_t{32} << 20}};
    for (const auto& c : kCases) {
        Cache cache;
        const auto [slots, used] = cache.setup_for_bytes(c.bytes);
        EXPECT_EQ(slots, c.slots) << c.bytes;
        EXPECT_EQ(used, c.used) << c.bytes;
    }
    Cache cache;
    EXPECT_EQ(cache.setup(0), 2u);
    EXPECT_EQ(cache.setup(1), 2u);
    EXPECT_EQ(cache.setup(3), 3u);
    // A table that was never set up holds nothing.
    EXPECT_FALSE(Cache{}.contains(uint256{}, false));
}

TEST(CuckooCache, InsertContainsErase)
{
    // Two slots, depth limit 1: an entry that finds no free candidate evicts
    // one, and the evicted entry is dropped.
    Cache cache;
    cache.setup(2);
    const uint256 a = AllAt(2, 0, 1), b = AllAt(2, 1, 2);
    const uint256 c = EntryAt(2, {0, 1, 1, 1, 1, 1, 1, 1}, 3);
    const uint256 d = EntryAt(2, {1, 0, 0, 0, 0, 0, 0, 0}, 4);
    EXPECT_FALSE(cache.contains(a, false));
    cache.insert(a);
    cache.insert(b);
    EXPECT_TRUE(cache.contains(a, false));
    EXPECT_TRUE(cache.contains(b, false));
    EXPECT_FALSE(cache.contains(c, false));

    // Erasing only marks the slot: the entry is still found until reused.
    EXPECT_TRUE(cache.contains(a, true));
    EXPECT_TRUE(cache.contains(a, false));

    // Re-inserting makes a live again in place, so c, finding both slots
    // live, evicts b through its second candidate.
    cache.insert(a);
    cache.insert(c);
    EXPECT_TRUE(cache.contains(a, false));
    EXPECT_TRUE(cache.contains(c, false));
    EXPECT_FALSE(cache.contains(b, false));

    // A marked slot is taken before any eviction: d gets c's slot, a stays.
    EXPECT_TRUE(cache.contains(c, true));
    cache.insert(d);
    EXPECT_TRUE(cache.contains(d, false));
    EXPECT_FALSE(cache.contains(c, false));
    EXPECT_TRUE(cache.contains(a, false));
}

TEST(CuckooCache, PreviousEpochBecomesCollectable)
{
    // Four slots: depth limit 2, epoch size 1, so every second insertion
    // scans the epoch and the first entry falls into the old epoch.
    Cache cache;
    cache.setup(4);
    const uint256 a = AllAt(4, 0, 1), b = AllAt(4, 1, 2), c = AllAt(4, 2, 3), d = AllAt(4, 3, 4);
    for (const auto& e : {a, b, c, d}) cache.insert(e);
    for (const auto& e : {a, b, c, d}) EXPECT_TRUE(cache.contains(e, false));

    // e's first candidate holds the live b, its second the aged a. Had a not
    // aged, e would bounce between the two full slots and be dropped.
    const uint256 e = EntryAt(4, {1, 0, 0, 0, 0, 0, 0, 0}, 5);
    cache.insert(e);
    EXPECT_TRUE(cache.contains(e, false));
    EXPECT_FALSE(cache.contains(a, false));
    for (const auto& x : {b, c, d}) EXPECT_TRUE(cache.contains(x, false));
}

TEST(CuckooCache, EvictionMovesEntriesAlongTheirCandidates)
{
    // Eight slots, depth limit 3. x sits in slot 0 and may also use slot 3.
    Cache cache;
    cache.setup(8);
    const uint256 x = EntryAt(8, {0, 3, 3, 3, 3, 3, 3, 3}, 1);
    const uint256 z = AllAt(8, 0, 2);
    const uint256 y = AllAt(8, 3, 3);
    cache.insert(x);
    // z needs slot 0: x moves on to its free slot 3 and both stay.
    cache.insert(z);
    EXPECT_TRUE(cache.contains(x, false));
    EXPECT_TRUE(cache.contains(z, false));
    // y needs slot 3: x has nowhere to go, the chain swaps x and y in slot 3
    // until the depth limit and x, in hand at the end, is dropped.
    cache.insert(y);
    EXPECT_TRUE(cache.contains(y, false));
    EXPECT_TRUE(cache.contains(z, false));
    EXPECT_FALSE(cache.contains(x, false));
}

TEST(CuckooCache, RecentEntriesSurviveOverflow)
{
    // Inserting twice the capacity keeps most of the newest entries and
    // drops most of the oldest: the old epoch is collected first.
    constexpr uint32_t kSlots = 4096;
    Cache cache;
    cache.setup(kSlots);
    FastRandomContext rng{true};
    std::vector<uint256> entries(2 * kSlots);
    for (auto& e : entries) e = rng.Rand256();
    for (const auto& e : entries) cache.insert(e);

    size_t old_hits = 0, new_hits = 0;
    for (size_t i = 0; i < kSlots / 2; ++i) old_hits += cache.contains(entries[i], false);
    for (size_t i = entries.size() - kSlots / 4; i < entries.size(); ++i) new_hits += cache.contains(entries[i], false);
    EXPECT_GT(new_hits, kSlots / 4 * 95 / 100);
    EXPECT_LT(old_hits, kSlots / 2 * 10 / 100);
}

TEST(CuckooCache, ConcurrentLookupsWithErase)
{
    // Readers mark slots while others read: the flags are atomic, nothing is
    // lost. Meaningful under ThreadSanitizer.
    constexpr uint32_t kSlots = 1024;
    Cache cache;
    cache.setup(kSlots);
    FastRandomContext rng{true};
    std::vector<uint256> entries(kSlots / 2);
    for (auto& e : entries) e = rng.Rand256();
    for (const auto& e : entries) cache.insert(e);
    std::vector<bool> present(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) present[i] = cache.contains(entries[i], false);

    std::vector<std::thread> threads;
    std::vector<size_t> hits(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (size_t i = 0; i < entries.size(); ++i) hits[t] += cache.contains(entries[i], (i + t) % 2 == 0);
        });
    }
    for (auto& th : threads) th.join();
    const size_t expected = std::count(present.begin(), present.end(), true);
    for (size_t h : hits) EXPECT_EQ(h, expected);
    // Marked entries are still readable.
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(cache.contains(entries[i], false), present[i]);
}
