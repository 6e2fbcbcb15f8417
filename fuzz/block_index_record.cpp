// The records of the block tree database: a block index entry value and a
// block file record. Whatever decodes re-encodes to bytes that decode to the
// same fields (the version field is rewritten as the constant).
#include <node/blockstorage.h>
#include <streams.h>
#include <util/check.h>

#include <span>

#include "fuzz.h"

namespace {
template <typename T>
bool Decode(std::span<const uint8_t> bytes, T& out)
{
    try {
        SpanReader{bytes} >> out;
    } catch (const std::ios_base::failure&) {
        return false;
    }
    return true;
}

template <typename T>
DataStream Encode(const T& v)
{
    DataStream s;
    s << v;
    return s;
}

std::span<const uint8_t> Bytes(const DataStream& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    const bool file_record{in.Bool()};
    const auto bytes{in.RemainingBytes()};
    if (file_record) {
        CBlockFileInfo info;
        if (!Decode(bytes, info)) return 0;
        CBlockFileInfo again;
        Assert(Decode(Bytes(Encode(info)), again));
        Assert(again.nBlocks == info.nBlocks && again.nSize == info.nSize && again.nUndoSize == info.nUndoSize &&
               again.nHeightFirst == info.nHeightFirst && again.nHeightLast == info.nHeightLast &&
               again.nTimeFirst == info.nTimeFirst && again.nTimeLast == info.nTimeLast);
        (void)info.ToString();
        return 0;
    }
    CStoredBlockIndex entry;
    if (!Decode(bytes, entry)) return 0;
    CStoredBlockIndex again;
    Assert(Decode(Bytes(Encode(entry)), again));
    Assert(again.nHeight == entry.nHeight && again.nStatus == entry.nStatus && again.nTx == entry.nTx &&
           again.nFile == entry.nFile && again.nDataPos == entry.nDataPos && again.nUndoPos == entry.nUndoPos &&
           again.hashPrev == entry.hashPrev && again.ConstructBlockHash() == entry.ConstructBlockHash());
    return 0;
}
