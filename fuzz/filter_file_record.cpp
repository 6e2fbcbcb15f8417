// A filter file record (block hash, compact-size length, encoded filter)
// read back from a real file as the block filter index reads it. A damaged
// record gives false with its log line, never an exception or a crash; an
// intact one yields the filter whose hash was expected.
#include <hash.h>
#include <index/blockfilterindex.h>
#include <streams.h>

#include <cstdio>
#include <vector>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    const bool use_matching_hash = in.Bool();
    const std::vector<uint8_t> record = in.RemainingBytes();

    // The expected hash: either that of the bytes where the filter would be,
    // so decoding proceeds past the checksum, or an arbitrary one.
    uint256 expected;
    if (use_matching_hash && record.size() > 32) {
        std::vector<uint8_t> encoded;
        try {
            SpanReader{std::span{record}.subspan(32)} >> encoded;
            expected = Hash(encoded);
        } catch (const std::ios_base::failure&) {
        }
    }

    std::FILE* f = std::tmpfile();
    if (!f) return 0;
    if (!record.empty() && std::fwrite(record.data(), 1, record.size(), f) != record.size()) {
        std::fclose(f);
        return 0;
    }
    std::rewind(f);
    AutoFile file{f};
    BlockFilter filter;
    if (blockfilterindex::ReadFilterRecord(file, expected, BlockFilterType::BASIC, filter)) {
        if (filter.GetHash() != expected) __builtin_trap();
        if (filter.GetFilterType() != BlockFilterType::BASIC) __builtin_trap();
    }
    return 0;
}
