// TxDiskPos: where a transaction lies in the block files: the block file,
// the position of its block's 80-byte header in it, and the transaction's
// offset counted from the first byte after that header. Stored as three
// VARINTs by the transaction and spender indexes.
#ifndef VELTRIX_INDEX_DISKTXPOS_H
#define VELTRIX_INDEX_DISKTXPOS_H

#include <serialize.h>

#include <cstdint>

struct TxDiskPos {
    int32_t nFile{-1};
    uint32_t nPos{0};
    uint32_t nTxOffset{0};

    SERIALIZE_METHODS(TxDiskPos, obj) { READWRITE(VARINT(obj.nFile), VARINT(obj.nPos), VARINT(obj.nTxOffset)); }

    TxDiskPos() = default;
    TxDiskPos(int32_t file, uint32_t pos, uint32_t tx_offset) : nFile(file), nPos(pos), nTxOffset(tx_offset) {}

    friend bool operator==(const TxDiskPos&, const TxDiskPos&) = default;
};

#endif // VELTRIX_INDEX_DISKTXPOS_H
