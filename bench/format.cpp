// Formatting of a typical log line: a few integers and strings.
#include <tinyformat.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#ifdef HAVE_OPENSSL
#include <openssl/bio.h>
#endif

namespace {
// Length modifiers are for the C formatters; ours takes the type from the
// argument and skips them.
constexpr const char* LOG_LINE_FMT = "%s: peer=%lld, received %s (%u bytes), %d blocks in flight, height %d\n";
const std::string FUNC{"ProcessMessage"};
const std::string MSG{"headers"};
constexpr int64_t PEER{1234};
constexpr unsigned BYTES{162003};
constexpr int IN_FLIGHT{16};
constexpr int HEIGHT{871234};

void FormatLogLine(benchmark::State& state)
{
    for (auto _ : state) {
        std::string line = tinyformat::format("%s: peer=%lld, received %s (%u bytes), %d blocks in flight, height %d\n",
                                              FUNC, PEER, MSG, BYTES, IN_FLIGHT, HEIGHT);
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(FormatLogLine);

// The C library's formatter doing the same work, for scale.
void FormatLogLineLibcSnprintf(benchmark::State& state)
{
    for (auto _ : state) {
        char buf[256];
        const int n = std::snprintf(buf, sizeof(buf), LOG_LINE_FMT, FUNC.c_str(), static_cast<long long>(PEER),
                                    MSG.c_str(), BYTES, IN_FLIGHT, HEIGHT);
        std::string line(buf, n);
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(FormatLogLineLibcSnprintf);

#ifdef HAVE_OPENSSL
void ref_FormatLogLine(benchmark::State& state)
{
    for (auto _ : state) {
        char buf[256];
        const int n = BIO_snprintf(buf, sizeof(buf), LOG_LINE_FMT, FUNC.c_str(), static_cast<long long>(PEER),
                                   MSG.c_str(), BYTES, IN_FLIGHT, HEIGHT);
        std::string line(buf, n);
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(ref_FormatLogLine);
#endif
} // namespace
