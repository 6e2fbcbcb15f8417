// The chained hash map against std::unordered_map as a model, with chains
// forced long; element lifetimes, pointer stability and a throwing element.
#include <support/allocators/pool.h>
#include <util/hashmap.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace {

// Few distinct hashes, so most buckets hold chains and most chains several
// keys; the low bits still differ between hashes.
struct ClumpedHash {
    size_t operator()(uint32_t key) const noexcept { return (key % 13) * 0x9E3779B97F4A7C15ull; }
};

// Counts live values, so a leak or a double destruction shows.
struct Tracked {
    static inline int live{0};
    int value;
    explicit Tracked(int v) : value(v) { ++live; }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    ~Tracked() { --live; }
};

using Map = ChainedHashMap<uint32_t, Tracked, ClumpedHash, std::equal_to<uint32_t>, std::allocator<std::pair<const uint32_t, Tracked>>>;

void ExpectSame(const Map& map, const std::unordered_map<uint32_t, int>& model)
{
    ASSERT_EQ(map.size(), model.size());
    ASSERT_EQ(Tracked::live, static_cast<int>(model.size()));
    // Iteration visits every element once.
    std::map<uint32_t, int> seen;
    for (const auto& [key, value] : map) {
        ASSERT_TRUE(seen.emplace(key, value.value).second) << "visited twice: " << key;
    }
    ASSERT_EQ(seen.size(), model.size());
    for (const auto& [key, value] : model) {
        const auto it = map.find(key);
        ASSERT_NE(it, map.end()) << key;
        EXPECT_EQ(it->second.value, value);
    }
    // At most one element a bucket on average, and a power of two of them.
    EXPECT_LE(map.size(), map.bucket_count());
    EXPECT_EQ(map.bucket_count() & (map.bucket_count() - 1), 0u);
}

} // namespace

TEST(HashMapTests, MatchesTheStandardMapUnderRandomOperations)
{
    std::mt19937 rng{42};
    {
        Map map{ClumpedHash{}, std::equal_to<uint32_t>{}, {}};
        std::unordered_map<uint32_t, int> model;
        EXPECT_EQ(map.begin(), map.end());
        EXPECT_EQ(map.find(1), map.end());
        EXPECT_EQ(map.erase(1), 0u);
        Map::PrefetchRun prefetch{map};
        prefetch.Add(1);
        prefetch.Finish();
        for (int step = 0; step < 20000; ++step) {
            // Keys from a small range, so inserts meet present keys and
            // erases meet missing ones.
            const uint32_t key = rng() % 600;
            const int value = static_cast<int>(rng());
            switch (rng() % 8) {
            case 0:
            case 1:
            case 2: {
                const auto [it, inserted] = map.try_emplace(key, value);
                const auto [mit, minserted] = model.try_emplace(key, value);
                ASSERT_EQ(inserted, minserted);
                ASSERT_EQ(it->first, key);
                ASSERT_EQ(it->second.value, mit->second);
                break;
            }
            case 3: {
                uint32_t moved = key;
                const bool inserted = map.try_emplace(std::move(moved), value).second;
                ASSERT_EQ(inserted, model.try_emplace(key, value).second);
                break;
            }
            case 4:
            case 5: {
                const auto it = map.find(key);
                ASSERT_EQ(it != map.end(), model.count(key) == 1);
                if (it != map.end()) map.erase(it);
                model.erase(key);
                break;
            }
            case 6:
                ASSERT_EQ(map.erase(key), model.erase(key));
                break;
            case 7:
                // Hints, their buckets taken before the table grows.
                prefetch.Add(key);
                if (rng() % 50 == 0) prefetch.Finish();
                if (rng() % 500 == 0) {
                    const size_t buckets = map.bucket_count();
                    map.clear();
                    model.clear();
                    EXPECT_EQ(map.bucket_count(), buckets); // kept for reuse
                }
                break;
            }
            if (step % 500 == 0) ExpectSame(map, model);
        }
        ExpectSame(map, model);
    }
    EXPECT_EQ(Tracked::live, 0); // the destructor destroyed what was left
}

TEST(HashMapTests, ElementsStayPutWhileTheTableGrows)
{
    Map map{ClumpedHash{}, std::equal_to<uint32_t>{}, {}};
    std::vector<const Tracked*> addresses;
    for (uint32_t i = 0; i < 5000; ++i) addresses.push_back(&map.try_emplace(i, static_cast<int>(i)).first->second);
    EXPECT_GE(map.bucket_count(), 5000u);
    for (uint32_t i = 0; i < 5000; ++i) {
        ASSERT_EQ(&map.find(i)->second, addresses[i]);
        ASSERT_EQ(addresses[i]->value, static_cast<int>(i));
    }
    // Erasing one element leaves its neighbours in the chain reachable.
    for (uint32_t i = 0; i < 5000; i += 2) map.erase(map.find(i));
    for (uint32_t i = 1; i < 5000; i += 2) ASSERT_EQ(&map.find(i)->second, addresses[i]);
    EXPECT_EQ(map.size(), 2500u);
    map.clear();
    EXPECT_EQ(Tracked::live, 0);
}

TEST(HashMapTests, AThrowingElementLeavesTheMapAsItWas)
{
    struct Picky {
        explicit Picky(int v)
        {
            if (v < 0) throw std::runtime_error("negative");
        }
    };
    using PoolMap = ChainedHashMap<uint32_t, Picky, std::hash<uint32_t>, std::equal_to<uint32_t>,
                                   PoolAllocator<std::pair<const uint32_t, Picky>, 64, 8>>;
    PoolMap::allocator_type::ResourceType pool{4096};
    PoolMap map{std::hash<uint32_t>{}, std::equal_to<uint32_t>{}, &pool};
    for (uint32_t i = 0; i < 7; ++i) map.try_emplace(i, 1);
    const size_t buckets = map.bucket_count();
    EXPECT_THROW(map.try_emplace(100, -1), std::runtime_error);
    EXPECT_EQ(map.size(), 7u);
    EXPECT_EQ(map.find(100), map.end());
    EXPECT_EQ(map.bucket_count(), buckets);
    // Nodes come from the pool, and the failed one went back to it.
    EXPECT_EQ(pool.NumAllocatedChunks(), 1u);
    for (uint32_t i = 0; i < 7; ++i) EXPECT_NE(map.find(i), map.end());
}
