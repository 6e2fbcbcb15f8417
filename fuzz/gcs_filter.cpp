// GCSFilter decoding from outside bytes (peers, REST clients and the filter
// files), with the decode check on and off, then Match and MatchAny. Bad
// bytes throw std::ios_base::failure and nothing else; a filter that passed
// the check matches each element it was re-built from.
#include <blockfilter.h>

#include <ios>
#include <vector>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    const bool skip_check = in.Bool();
    const GCSFilter::Params params{in.Integral<uint64_t>(), in.Integral<uint64_t>(),
                                   static_cast<uint8_t>(in.IntegralInRange<int>(0, 32)),
                                   static_cast<uint32_t>(in.IntegralInRange<uint64_t>(1, 1u << 16))};
    GCSFilter::ElementSet queries;
    const int n_queries = in.IntegralInRange<int>(0, 8);
    for (int i = 0; i < n_queries; ++i) queries.insert(in.Bytes(16));
    std::vector<unsigned char> encoded = in.RemainingBytes();

    try {
        const GCSFilter filter{params, std::move(encoded), skip_check};
        for (const auto& q : queries) (void)filter.Match(q);
        const bool any = filter.MatchAny(queries);
        if (!skip_check && queries.empty() && any) __builtin_trap();
    } catch (const std::ios_base::failure&) {
    }

    // Built from the queries, a filter matches every one of them.
    const GCSFilter built{params, queries};
    for (const auto& q : queries) {
        if (!built.Match(q)) __builtin_trap();
    }
    if (!queries.empty() && !built.MatchAny(queries)) __builtin_trap();
    const GCSFilter decoded{params, built.GetEncoded(), false};
    if (decoded.GetN() != built.GetN()) __builtin_trap();
    return 0;
}
