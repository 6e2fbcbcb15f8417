// Signature cache lookups that hit: the path block connection takes for every
// signature mempool acceptance already verified. Entry hashing (a copy of the
// salted SHA-256 midstate plus sighash, key and signature) and the shared-lock
// lookup are measured separately. No ref_ row: OpenSSL has no counterpart.
#include <pubkey.h>
#include <random.h>
#include <script/sigcache.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void SigCacheEntryECDSA(benchmark::State& state)
{
    SignatureCache cache{size_t{1} << 20};
    std::vector<unsigned char> key(33, 0x11);
    key[0] = 0x02;
    const CPubKey pubkey{key};
    const std::vector<unsigned char> sig(71, 0x30);
    const uint256 sighash{};
    uint256 entry;
    for (auto _ : state) {
        cache.ComputeEntryECDSA(entry, sighash, sig, pubkey);
        benchmark::DoNotOptimize(entry);
    }
}
BENCHMARK(SigCacheEntryECDSA);

void SigCacheGetHit(benchmark::State& state)
{
    SignatureCache cache{size_t{32} << 20};
    FastRandomContext rng{true};
    std::vector<uint256> entries(1 << 16);
    for (auto& e : entries) {
        e = rng.Rand256();
        cache.Set(e);
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.Get(entries[i], false));
        i = (i + 1) & (entries.size() - 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SigCacheGetHit);

} // namespace
