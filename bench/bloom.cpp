// The rolling filter of a peer's known transactions (50000 keys at a
// false-positive rate of one in a million): insert and contains of 32-byte
// keys. The ref_ rows make only the MurmurHash3 calls those operations make,
// so the ratio shows what the filter adds to the hashing itself.
#include <common/bloom.h>
#include <hash.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

constexpr int HASH_FUNCS{20}; // of a (50000, 1e-6) rolling filter

std::vector<std::array<unsigned char, 32>> Keys()
{
    std::vector<std::array<unsigned char, 32>> keys(4096);
    uint32_t x{1};
    for (auto& k : keys) {
        for (auto& b : k) {
            x = x * 1103515245 + 12345;
            b = static_cast<unsigned char>(x >> 16);
        }
    }
    return keys;
}

void RollingBloomInsert(benchmark::State& state)
{
    CRollingBloomFilter filter{50000, 0.000001};
    const auto keys{Keys()};
    size_t i{0};
    for (auto _ : state) {
        filter.insert(keys[i++ & 4095]);
    }
}

void RollingBloomContains(benchmark::State& state)
{
    CRollingBloomFilter filter{50000, 0.000001};
    const auto keys{Keys()};
    for (size_t i = 0; i < 2048; ++i) filter.insert(keys[i]);
    size_t i{0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(filter.contains(keys[i++ & 4095]));
    }
}

void ref_RollingBloomHashes(benchmark::State& state)
{
    const auto keys{Keys()};
    size_t i{0};
    uint32_t acc{0};
    for (auto _ : state) {
        const auto& key{keys[i++ & 4095]};
        for (int n = 0; n < HASH_FUNCS; ++n) acc += MurmurHash3(n * 0xFBA4C795 + 7, key);
        benchmark::DoNotOptimize(acc);
    }
}

} // namespace

BENCHMARK(RollingBloomInsert);
BENCHMARK(RollingBloomContains);
BENCHMARK(ref_RollingBloomHashes);
