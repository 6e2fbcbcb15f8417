// Undo data of a connected block: for every transaction but the coinbase,
// the coins its inputs spent, in input order, so the block can be
// disconnected again. Stored in the rev files (node/blockstorage.h).
//
// A spent coin is written as VARINT(height * 2 + coinbase), a version
// placeholder byte 0x00 when the height is above 0 (read as an ignored
// VARINT), then the compressed output.
#ifndef VELTRIX_UNDO_H
#define VELTRIX_UNDO_H

#include <coins.h>
#include <compressor.h>
#include <serialize.h>

#include <vector>

struct TxInUndoFormatter {
    template <typename Stream>
    void Ser(Stream& s, const Coin& txout)
    {
        ::Serialize(s, VARINT(txout.nHeight * uint32_t{2} + txout.fCoinBase));
        if (txout.nHeight > 0) {
            // Older layouts kept the transaction version here.
            ::Serialize(s, uint8_t{0});
        }
        ::Serialize(s, Using<TxOutCompression>(txout.out));
    }

    template <typename Stream>
    void Unser(Stream& s, Coin& txout)
    {
        uint32_t nCode = 0;
        ::Unserialize(s, VARINT(nCode));
        txout.nHeight = nCode >> 1;
        txout.fCoinBase = nCode & 1;
        if (txout.nHeight > 0) {
            unsigned int ignored_version;
            ::Unserialize(s, VARINT(ignored_version));
        }
        ::Unserialize(s, Using<TxOutCompression>(txout.out));
    }
};

// The coins one transaction spent.
class CTxUndo
{
public:
    std::vector<Coin> vprevout;

    SERIALIZE_METHODS(CTxUndo, obj) { READWRITE(Using<VectorFormatter<TxInUndoFormatter>>(obj.vprevout)); }
};

// The undo data of one block.
class CBlockUndo
{
public:
    std::vector<CTxUndo> vtxundo; // every transaction but the coinbase

    SERIALIZE_METHODS(CBlockUndo, obj) { READWRITE(obj.vtxundo); }
};

#endif // VELTRIX_UNDO_H
