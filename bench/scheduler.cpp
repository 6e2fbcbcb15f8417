// The scheduler's cost per task: queue many due tasks and run them all on the
// calling thread, plain and through a serial task runner (one scheduler task
// per callback, as validation notifications are delivered). No OpenSSL
// counterpart exists for this work.
#include <scheduler.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace {

void SCHEDULER_SCHEDULE_AND_RUN(benchmark::State& state)
{
    const int64_t tasks{state.range(0)};
    for (auto _ : state) {
        CScheduler scheduler;
        int64_t ran{0};
        const auto now{std::chrono::steady_clock::now()};
        for (int64_t i = 0; i < tasks; ++i) {
            // Spread over times in the past: inserts land all over the queue.
            scheduler.schedule([&ran] { ++ran; }, now - std::chrono::microseconds{(i * 7919) % tasks});
        }
        // No service thread to join: stop() only ends the loop below.
        scheduler.schedule([&scheduler] { scheduler.stop(); }, now);
        scheduler.serviceQueue();
        benchmark::DoNotOptimize(ran);
    }
    state.SetItemsProcessed(state.iterations() * tasks);
}
BENCHMARK(SCHEDULER_SCHEDULE_AND_RUN)->Arg(1000)->Arg(100000);

void SERIAL_TASK_RUNNER_INSERT_AND_FLUSH(benchmark::State& state)
{
    const int64_t tasks{state.range(0)};
    for (auto _ : state) {
        // Fresh each round: flush leaves the processing tasks it no longer
        // needs in the (unserviced) scheduler's queue.
        CScheduler scheduler;
        SerialTaskRunner runner{scheduler};
        int64_t ran{0};
        for (int64_t i = 0; i < tasks; ++i) runner.insert([&ran] { ++ran; });
        runner.flush();
        benchmark::DoNotOptimize(ran);
    }
    state.SetItemsProcessed(state.iterations() * tasks);
}
BENCHMARK(SERIAL_TASK_RUNNER_INSERT_AND_FLUSH)->Arg(1000);

} // namespace
