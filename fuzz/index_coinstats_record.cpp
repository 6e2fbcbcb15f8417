// The coin statistics index's records: the 192-byte DBVal (alone under hash
// keys, after a block hash under height keys) and the 'M' MuHash3072 state.
// Anything shorter does not decode; what decodes round-trips byte for byte.
#include <crypto/muhash.h>
#include <index/coinstatsindex.h>
#include <streams.h>

#include <span>

#include "fuzz.h"

template <typename T>
static bool RoundTrip(std::span<const uint8_t> bytes)
{
    T value;
    SpanReader reader{bytes};
    try {
        reader >> value;
    } catch (const std::ios_base::failure&) {
        return false;
    }
    DataStream out;
    out << value;
    const size_t used = bytes.size() - reader.size();
    if (out.size() != used || std::memcmp(out.data(), bytes.data(), used) != 0) __builtin_trap();
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes{data, size};
    if (RoundTrip<coinstatsindex::DBVal>(bytes) != (size >= 192)) __builtin_trap();
    RoundTrip<std::pair<uint256, coinstatsindex::DBVal>>(bytes);
    if (RoundTrip<MuHash3072>(bytes) != (size >= 768)) __builtin_trap();
    return 0;
}
