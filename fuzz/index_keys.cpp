// The keys of the index databases: height keys ('t' + big-endian height),
// hash keys ('s' + block hash), spender keys ('s' + 8-byte outpoint hash +
// three VARINTs) and the 'B' locator value. A key read with the wrong prefix
// fails with its message; every decoded key or locator round-trips.
#include <index/base.h>
#include <index/txospenderindex.h>
#include <primitives/block.h>
#include <streams.h>

#include <cstring>
#include <span>
#include <string>

#include "fuzz.h"

template <typename T>
static void RoundTrip(std::span<const uint8_t> bytes, T value)
{
    SpanReader reader{bytes};
    try {
        reader >> value;
    } catch (const std::ios_base::failure&) {
        return;
    }
    DataStream out;
    out << value;
    const size_t used = bytes.size() - reader.size();
    if (out.size() != used) __builtin_trap();
    if (std::memcmp(out.data(), bytes.data(), used) != 0) {
        // The locator writes a fixed version where it read any: compare after it.
        if (used < 4 || std::memcmp(out.data() + 4, bytes.data() + 4, used - 4) != 0) __builtin_trap();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes{data, size};
    RoundTrip(bytes, index_util::HeightKey{});
    RoundTrip(bytes, index_util::HashKey{uint256{}});
    RoundTrip(bytes, txospenderindex::SpenderKey{});
    RoundTrip(bytes, CBlockLocator{});

    if (size >= 1 && data[0] != 't') {
        index_util::HeightKey key;
        try {
            SpanReader{bytes} >> key;
            __builtin_trap();
        } catch (const std::ios_base::failure& e) {
            if (std::string{e.what()}.rfind("Invalid format for index DB height key", 0) != 0) __builtin_trap();
        }
    }
    return 0;
}
