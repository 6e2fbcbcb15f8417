// The block filter index's database values: the DBVal (filter hash, header,
// FlatFilePos) stored under height keys (with the block hash in front) and
// hash keys, and the 'P' next-write position. Decoded records round-trip.
#include <index/blockfilterindex.h>
#include <streams.h>

#include <span>

#include "fuzz.h"

template <typename T>
static void RoundTrip(std::span<const uint8_t> bytes)
{
    T value;
    SpanReader reader{bytes};
    try {
        reader >> value;
    } catch (const std::ios_base::failure&) {
        return;
    }
    DataStream out;
    out << value;
    const size_t used = bytes.size() - reader.size();
    if (out.size() != used || std::memcmp(out.data(), bytes.data(), used) != 0) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes{data, size};
    RoundTrip<blockfilterindex::DBVal>(bytes);
    RoundTrip<std::pair<uint256, blockfilterindex::DBVal>>(bytes);
    RoundTrip<FlatFilePos>(bytes);
    return 0;
}
