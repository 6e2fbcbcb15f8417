// Compact block filters. GCS_BUILD encodes a 5000-element set; its ref_ row
// is the bare SipHash-2-4 of the same elements plus a sort of the results.
// GCS_MATCH_ANY runs 100 queries against that filter; its ref_ row is one
// Golomb-Rice decoding pass over the same encoded bytes.
#include <blockfilter.h>
#include <crypto/siphash.h>
#include <serialize.h>
#include <streams.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

// Elements builds both the filter's set and the query set, and kParams keys the filter with the
// same K0 and K1 that the bare hashing uses, so each pair of rows works on the same data. Sets and
// the filters to be queried are built before the timing loops. Only GCS_BUILD constructs a filter
// inside its loop, because construction is what it measures.
constexpr uint64_t K0 = 0x0706050403020100ULL;
constexpr uint64_t K1 = 0x0f0e0d0c0b0a0908ULL;

// The index goes into the first four bytes, lowest first (258 gives 2, 1, 0, 0), and the tag fills
// the rest. Different tags therefore give disjoint sets, so a query can match the filter only
// through a hash collision.
GCSFilter::ElementSet Elements(int n, unsigned char tag)
{
    GCSFilter::ElementSet elements;
    for (int i = 0; i < n; ++i) {
        GCSFilter::Element e(32, tag);
        for (int b = 0; b < 4; ++b) e[b] = static_cast<unsigned char>(i >> (8 * b));
        elements.insert(std::move(e));
    }
    return elements;
}

const GCSFilter::Params kParams{K0, K1, BASIC_FILTER_P, BASIC_FILTER_M};

void GCS_BUILD(benchmark::State& state)
{
    const auto elements = Elements(5000, 1);
    for (auto _ : state) {
        GCSFilter filter{kParams, elements};
        benchmark::DoNotOptimize(filter.GetEncoded().data());
    }
}

void ref_GCS_BUILD(benchmark::State& state)
{
    const auto elements = Elements(5000, 1);
    const uint64_t F = uint64_t{5000} * BASIC_FILTER_M;
    for (auto _ : state) {
        std::vector<uint64_t> hashed;
        hashed.reserve(elements.size());
        for (const auto& e : elements) {
            const uint64_t h = CSipHasher(K0, K1).Write(e).Finalize();
            // Scales the 64-bit hash into [0, F) without a division: h = 2^63 gives F / 2. The
            // product needs 128 bits.
            hashed.push_back(static_cast<uint64_t>((static_cast<unsigned __int128>(h) * F) >> 64));
        }
        std::sort(hashed.begin(), hashed.end());
        benchmark::DoNotOptimize(hashed.data());
    }
}

void GCS_MATCH_ANY(benchmark::State& state)
{
    const GCSFilter filter{kParams, Elements(5000, 1)};
    const auto queries = Elements(100, 2);
    for (auto _ : state) benchmark::DoNotOptimize(filter.MatchAny(queries));
}

void ref_GCS_MATCH_ANY(benchmark::State& state)
{
    const GCSFilter filter{kParams, Elements(5000, 1)};
    const std::vector<unsigned char>& encoded = filter.GetEncoded();
    for (auto _ : state) {
        // Reading consumes the stream, so each pass starts a new reader, with the element count
        // ahead of the coded bits.
        SpanReader stream{encoded};
        const uint64_t n = ReadCompactSize(stream);
        BitStreamReader bits{stream};
        uint64_t value = 0;
        for (uint64_t i = 0; i < n; ++i) value += GolombRiceDecode(bits, BASIC_FILTER_P);
        benchmark::DoNotOptimize(value);
    }
}

BENCHMARK(GCS_BUILD);
BENCHMARK(ref_GCS_BUILD);
BENCHMARK(GCS_MATCH_ANY);
BENCHMARK(ref_GCS_MATCH_ANY);

} // namespace
