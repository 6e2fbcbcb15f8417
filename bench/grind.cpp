// Header grinding: the tries per second of one GrindTask worker (a header
// copy, its serialization, double SHA-256 and the target comparison), and
// ref_ the bare double SHA-256 of the same 80 bytes with the nonce written
// in place. GrindWorkers runs n workers at once over disjoint strides:
// against n times the one-worker rate it shows how the search scales on the
// cores it is given (run it on several cores, not pinned to one).
#include <grind.h>

#include <common/system.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <primitives/block.h>
#include <streams.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// A target of 1: valid, and practically never met, so every nonce is tried.
constexpr uint32_t HARD_BITS{0x03000001};
constexpr uint32_t TRIES{100000};
// A step that leaves TRIES nonces below the worker's end value.
constexpr uint32_t STEP{UINT32_MAX / (TRIES + 1)};

CBlockHeader BenchHeader()
{
    CBlockHeader header;
    header.nVersion = 0x20000000;
    header.hashPrevBlock = *uint256::FromHex("0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206");
    header.hashMerkleRoot = *uint256::FromHex("4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b");
    header.nTime = 1700000000;
    header.nBits = HARD_BITS;
    return header;
}

void GrindTaskOneWorker(benchmark::State& state)
{
    SHA256AutoDetect(SHA256_ALLOW_ALL);
    const CBlockHeader header{BenchHeader()};
    for (auto _ : state) {
        std::atomic<bool> found{false};
        uint32_t nonce{0};
        GrindTask(HARD_BITS, header, 0, STEP, found, nonce);
        benchmark::DoNotOptimize(nonce);
    }
    state.SetItemsProcessed(state.iterations() * TRIES);
}
BENCHMARK(GrindTaskOneWorker)->Name("GrindTask")->Unit(benchmark::kMillisecond);

void RefSha256d80(benchmark::State& state)
{
    SHA256AutoDetect(SHA256_ALLOW_ALL);
    DataStream ss;
    ss << BenchHeader();
    unsigned char buf[80];
    std::memcpy(buf, ss.data(), sizeof(buf));
    unsigned char hash[CSHA256::OUTPUT_SIZE];
    for (auto _ : state) {
        uint32_t nonce{0};
        for (uint32_t i = 0; i < TRIES; ++i, nonce += STEP) {
            WriteLE32(buf + 76, nonce);
            CSHA256().Write(buf, sizeof(buf)).Finalize(hash);
            CSHA256().Write(hash, sizeof(hash)).Finalize(hash);
            benchmark::DoNotOptimize(hash);
        }
    }
    state.SetItemsProcessed(state.iterations() * TRIES);
}
BENCHMARK(RefSha256d80)->Name("ref_GrindTask")->Unit(benchmark::kMillisecond);

// n workers, each trying TRIES nonces of its own stride.
void GrindWorkers(benchmark::State& state)
{
    SHA256AutoDetect(SHA256_ALLOW_ALL);
    const auto workers{static_cast<uint32_t>(state.range(0))};
    const CBlockHeader header{BenchHeader()};
    const uint32_t step{STEP / workers * workers};
    for (auto _ : state) {
        std::atomic<bool> found{false};
        uint32_t nonce{0};
        std::vector<std::jthread> threads;
        for (uint32_t i = 0; i < workers; ++i) {
            threads.emplace_back(GrindTask, HARD_BITS, header, i, step, std::ref(found), std::ref(nonce));
        }
    }
    state.SetItemsProcessed(state.iterations() * TRIES * workers);
}
BENCHMARK(GrindWorkers)->Arg(1)->Arg(GetNumCores())->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
