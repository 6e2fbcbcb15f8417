// The transaction graph under arbitrary operation sequences (inserts,
// dependencies, erasures, fee changes, staging, improvement, handle moves
// and destruction, trimming): no crash, no failed invariant, and every
// answer equal to the reference model's.
#include <txgraph.h>

#include <cstdint>
#include <cstdlib>

#include "../test/lib/txgraph_sim.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    // Small choices take one byte, so short inputs reach deep sequences.
    auto pick = [&](uint64_t n) -> uint64_t {
        if (n <= 1) return 0;
        if (n <= 256) return in.IntegralInRange<uint8_t>(0, uint8_t(n - 1));
        return in.IntegralInRange<uint16_t>(0, uint16_t(std::min<uint64_t>(n - 1, 65535)));
    };
    const unsigned max_count = 1 + pick(64);
    const uint64_t max_size = 1 + in.IntegralInRange<uint16_t>(0, 2000);
    testlib::TxGraphSim sim(max_count, max_size, [](const char*, int) { __builtin_trap(); });
    int steps = 0;
    while (!in.empty() && steps < 300) {
        sim.Step(pick);
        if (++steps % 25 == 0) sim.CheckAll();
    }
    sim.CheckAll();
    return 0;
}
