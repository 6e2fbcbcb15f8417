// The coins cache (adding, reading and flushing 100000 coins), the merkle
// root of a 4000-transaction block, and pool-allocated map inserts against
// the standard allocator. ref_MerkleRoot4000 builds the same root with
// OpenSSL's SHA-256, one pair at a time.
#include <coins.h>
#include <consensus/merkle.h>
#include <support/allocators/pool.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#ifdef HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

// NthOutpoint and P2WPKHCoin turn an index into a repeatable key and coin, which the cache rows
// add, read back or flush; building them is part of the timed work in the add row. Txids supplies
// the leaves for both merkle rows, and FillMap does the same inserts for both allocator rows. Most
// rows report items processed, so results can be compared per coin, leaf or insert.
constexpr uint32_t NUM_COINS = 100000;

// The index fills the first four bytes of the txid, so outpoints differ by txid alone; the output
// number just cycles through 0, 1 and 2.
COutPoint NthOutpoint(uint32_t i)
{
    uint256 h;
    std::memcpy(h.data(), &i, sizeof(i));
    h.data()[31] = 0x5a;
    return COutPoint{Txid::FromUint256(h), i % 3};
}

// The program byte repeats every 256 coins, but the value differs for each. The height equals i
// here, since 100000 stays below the modulus.
Coin P2WPKHCoin(uint32_t i)
{
    CScript script;
    script << OP_0;
    const std::vector<unsigned char> program(20, static_cast<unsigned char>(i));
    script << std::span<const unsigned char>{program};
    return Coin{CTxOut{546 + i, script}, static_cast<int>(i % 800000), false};
}

std::vector<uint256> Txids(size_t n)
{
    std::vector<uint256> leaves(n);
    for (size_t i = 0; i < n; ++i) {
        // The multiplier is odd, so the product modulo 2^64 differs for each index and no two
        // leaves are equal.
        const uint64_t v = i * 0x9e3779b97f4a7c15ULL;
        std::memcpy(leaves[i].data(), &v, sizeof(v));
    }
    return leaves;
}

void CoinsCacheAddCoin(benchmark::State& state)
{
    CCoinsView empty;
    for (auto _ : state) {
        // Created and destroyed inside the loop, so freeing the coins is timed as well as adding
        // them.
        CCoinsViewCache cache(&empty);
        for (uint32_t i = 0; i < NUM_COINS; ++i) cache.AddCoin(NthOutpoint(i), P2WPKHCoin(i), false);
        benchmark::DoNotOptimize(cache.GetCacheSize());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * NUM_COINS);
}

void CoinsCacheAccessCoin(benchmark::State& state)
{
    CCoinsView empty;
    CCoinsViewCache cache(&empty);
    for (uint32_t i = 0; i < NUM_COINS; ++i) cache.AddCoin(NthOutpoint(i), P2WPKHCoin(i), false);
    for (auto _ : state) {
        CAmount sum = 0;
        // Every lookup hits, as the same outpoints were added above. The sum is 100000 * 546 +
        // 4999950000 = 5054550000, too large for 32 bits.
        for (uint32_t i = 0; i < NUM_COINS; ++i) sum += cache.AccessCoin(NthOutpoint(i)).out.nValue;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * NUM_COINS);
}

// A child cache written into its parent, as when a connected block is
// written into the tip.
void CoinsCacheFlush(benchmark::State& state)
{
    CCoinsView empty;
    for (auto _ : state) {
        // Filling the child is left out of the timing; only the flush and the size read are
        // measured.
        state.PauseTiming();
        auto parent = std::make_unique<CCoinsViewCache>(&empty);
        auto child = std::make_unique<CCoinsViewCache>(parent.get());
        for (uint32_t i = 0; i < NUM_COINS; ++i) child->AddCoin(NthOutpoint(i), P2WPKHCoin(i), false);
        state.ResumeTiming();
        child->Flush();
        benchmark::DoNotOptimize(parent->GetCacheSize());
        state.PauseTiming();
        // The child holds a pointer to the parent, so it goes first. The unique_ptrs let both be
        // destroyed while the clock is stopped.
        child.reset();
        parent.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * NUM_COINS);
}

void MerkleRoot4000(benchmark::State& state)
{
    const std::vector<uint256> leaves = Txids(4000);
    for (auto _ : state) {
        bool mutated = false;
        benchmark::DoNotOptimize(ComputeMerkleRoot(leaves, &mutated));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 4000);
}

#ifdef HAVE_OPENSSL
void ref_MerkleRoot4000(benchmark::State& state)
{
    const std::vector<uint256> leaves = Txids(4000);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const auto sha256 = [ctx](const unsigned char* in, size_t len, unsigned char* out) {
        unsigned int out_len = 0;
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        EVP_DigestUpdate(ctx, in, len);
        EVP_DigestFinal_ex(ctx, out, &out_len);
    };
    for (auto _ : state) {
        std::vector<uint256> level = leaves;
        while (level.size() > 1) {
            // An odd level repeats its last hash. From 4000 the sizes fall to 125, which becomes
            // 126 and gives 63, then 64 gives 32, and so on to 1.
            if (level.size() & 1) level.push_back(level.back());
            for (size_t i = 0; i < level.size() / 2; ++i) {
                unsigned char inner[32];
                // Hashes two neighbouring entries as one 64-byte input, relying on the vector
                // storing them back to back. Writing the result to level[i] is fine in place,
                // because entries 2 * i and 2 * i + 1 have been read by then and later pairs lie
                // further on.
                sha256(level[2 * i].data(), 64, inner);
                sha256(inner, sizeof(inner), level[i].data());
            }
            level.resize(level.size() / 2);
        }
        benchmark::DoNotOptimize(level[0]);
    }
    EVP_MD_CTX_free(ctx);
    state.SetItemsProcessed(int64_t(state.iterations()) * 4000);
}
// Registered inside the guard because the function exists only with OpenSSL.
BENCHMARK(ref_MerkleRoot4000);
#endif

template <typename Map>
void FillMap(Map& map)
{
    // Distinct keys make every step an insert. Nothing is reserved, so rehashing is timed too.
    for (uint64_t i = 0; i < NUM_COINS; ++i) map[i * 0x9e3779b97f4a7c15ULL] = i;
}

void PoolAllocatorMapInsert(benchmark::State& state)
{
    using Alloc = PoolAllocator<std::pair<const uint64_t, uint64_t>, 64, 8>;
    for (auto _ : state) {
        // Declared before the map so that it is destroyed after it: the map's nodes live in this
        // resource. Its template arguments must match those of Alloc.
        PoolResource<64, 8> resource;
        std::unordered_map<uint64_t, uint64_t, std::hash<uint64_t>, std::equal_to<uint64_t>, Alloc> map{
            0, std::hash<uint64_t>{}, std::equal_to<uint64_t>{}, Alloc{&resource}};
        FillMap(map);
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * NUM_COINS);
}

void StdAllocatorMapInsert(benchmark::State& state)
{
    for (auto _ : state) {
        // Uses the same default hash and comparison as the pool row, leaving the allocator as the
        // difference.
        std::unordered_map<uint64_t, uint64_t> map;
        FillMap(map);
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * NUM_COINS);
}

} // namespace

BENCHMARK(CoinsCacheAddCoin)->Unit(benchmark::kMillisecond);
BENCHMARK(CoinsCacheAccessCoin)->Unit(benchmark::kMillisecond);
BENCHMARK(CoinsCacheFlush)->Unit(benchmark::kMillisecond);
BENCHMARK(MerkleRoot4000);
BENCHMARK(PoolAllocatorMapInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(StdAllocatorMapInsert)->Unit(benchmark::kMillisecond);
