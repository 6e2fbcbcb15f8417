// prevector on the work scripts do: building, copying, resizing and appending
// byte strings of 28 bytes (inline) and 900 bytes (heap). OpenSSL has no
// container, so the ref_ rows do the same work with std::vector, the
// allocation-per-value baseline that prevector exists to beat.
#include <prevector.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

using Script = prevector<36, uint8_t>;

// Both container types are fed from the same std::vector iterators, so a row and its ref_ row
// differ just in V's own work. v dies at the end of each pass, so releasing its storage is timed
// along with building it.
template <typename V>
void ConstructFromRange(benchmark::State& state)
{
    const std::vector<uint8_t> src(static_cast<size_t>(state.range(0)), 0x5a);
    for (auto _ : state) {
        V v(src.begin(), src.end());
        benchmark::DoNotOptimize(v.data());
    }
}

// orig is built once, before the loop, so a pass times one copy construction and the destruction
// of that copy.
template <typename V>
void Copy(benchmark::State& state)
{
    const std::vector<uint8_t> src(static_cast<size_t>(state.range(0)), 0x5a);
    const V orig(src.begin(), src.end());
    for (auto _ : state) {
        V copy(orig);
        benchmark::DoNotOptimize(copy.data());
    }
}

template <typename V>
void ResizeUpAndDown(benchmark::State& state)
{
    const auto n = static_cast<typename V::size_type>(state.range(0));
    // v outlives the passes. std::vector keeps its capacity on resize(0), so after the first pass
    // its row measures filling n zero bytes and no longer an allocation.
    V v;
    for (auto _ : state) {
        v.resize(n);
        benchmark::DoNotOptimize(v.data());
        // Emptied again so that the next resize(n) has n elements to add; without this, later
        // passes would find the size already right.
        v.resize(0);
        // Works with the DoNotOptimize above, which lets the buffer's address escape: the compiler
        // must assume the memory is read here and can't drop the stores.
        benchmark::ClobberMemory();
    }
}

template <typename V>
void AppendBytes(benchmark::State& state)
{
    const auto n = state.range(0);
    for (auto _ : state) {
        // Starts empty and without a reserve, so the steps of growing to n bytes are part of the
        // time. The cast keeps the low eight bits: with n = 900 the last byte pushed is 899 % 256
        // = 131.
        V v;
        for (int64_t i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(i));
        benchmark::DoNotOptimize(v.data());
    }
}

// BENCHMARK names a row after the function it is given, so these plain wrappers keep template
// arguments out of the names, and the ref_ prefix pairs the rows.
void PREVECTOR_CONSTRUCT_FROM_RANGE(benchmark::State& s) { ConstructFromRange<Script>(s); }
void ref_PREVECTOR_CONSTRUCT_FROM_RANGE(benchmark::State& s) { ConstructFromRange<std::vector<uint8_t>>(s); }
void PREVECTOR_COPY(benchmark::State& s) { Copy<Script>(s); }
void ref_PREVECTOR_COPY(benchmark::State& s) { Copy<std::vector<uint8_t>>(s); }
void PREVECTOR_RESIZE(benchmark::State& s) { ResizeUpAndDown<Script>(s); }
void ref_PREVECTOR_RESIZE(benchmark::State& s) { ResizeUpAndDown<std::vector<uint8_t>>(s); }
void PREVECTOR_APPEND(benchmark::State& s) { AppendBytes<Script>(s); }
void ref_PREVECTOR_APPEND(benchmark::State& s) { AppendBytes<std::vector<uint8_t>>(s); }

} // namespace

BENCHMARK(PREVECTOR_CONSTRUCT_FROM_RANGE)->Arg(28)->Arg(900);
BENCHMARK(ref_PREVECTOR_CONSTRUCT_FROM_RANGE)->Arg(28)->Arg(900);
BENCHMARK(PREVECTOR_COPY)->Arg(28)->Arg(900);
BENCHMARK(ref_PREVECTOR_COPY)->Arg(28)->Arg(900);
BENCHMARK(PREVECTOR_RESIZE)->Arg(28)->Arg(900);
BENCHMARK(ref_PREVECTOR_RESIZE)->Arg(28)->Arg(900);
BENCHMARK(PREVECTOR_APPEND)->Arg(28)->Arg(900);
BENCHMARK(ref_PREVECTOR_APPEND)->Arg(28)->Arg(900);
