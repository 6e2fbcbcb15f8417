// Ends a row that cannot run (a failed set-up) with an error. The error is
// raised in the row's first iteration, so the repetition reports the same
// iteration count as the others: the library's statistics over repetitions
// abort the whole program on an errored repetition of another count.
#ifndef VELTRIX_BENCH_BENCH_SKIP_H
#define VELTRIX_BENCH_BENCH_SKIP_H

#include <benchmark/benchmark.h>

namespace benchutil {

inline void SkipRow(benchmark::State& state, const char* error)
{
    for (auto _ : state) {
        state.SkipWithError(error);
        break;
    }
}

} // namespace benchutil

#endif // VELTRIX_BENCH_BENCH_SKIP_H
