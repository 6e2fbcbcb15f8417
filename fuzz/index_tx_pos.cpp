// The transaction index value: a TxDiskPos as three VARINTs. Whatever
// decodes re-encodes to the same bytes (VARINT has one encoding per number).
#include <index/disktxpos.h>
#include <streams.h>
#include <util/check.h>

#include <span>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TxDiskPos pos;
    SpanReader reader{std::span{data, size}};
    try {
        reader >> pos;
    } catch (const std::ios_base::failure&) {
        return 0;
    }
    DataStream out;
    out << pos;
    const size_t used = size - reader.size();
    if (out.size() != used || std::memcmp(out.data(), data, used) != 0) __builtin_trap();
    TxDiskPos again;
    out >> again;
    if (!(again == pos)) __builtin_trap();
    return 0;
}
