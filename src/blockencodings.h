// The compact block relay records (BIP152, short ids over wtxids):
//
//   CBlockHeaderAndShortTxIDs  "cmpctblock": header, nonce, 6-byte short ids,
//                              prefilled transactions
//   BlockTransactionsRequest   "getblocktxn": block hash and wanted positions
//   BlockTransactions          "blocktxn": block hash and the transactions
//
// Transactions always travel in the witness form. Counts and indexes are
// CompactSize with the range check. Positions are absolute in memory; on the
// wire getblocktxn positions are differential (each the gap to the previous
// one minus one), and prefilled indexes are kept exactly as sent (the first
// absolute, later ones differential). A block of these records has at most
// 65536 transactions, so positions fit 16 bits.
//
// Plain values without locking.
#ifndef VELTRIX_BLOCKENCODINGS_H
#define VELTRIX_BLOCKENCODINGS_H

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <ios>
#include <limits>
#include <vector>

struct PrefilledTx {
    uint16_t m_index{0}; // as sent: absolute for the first entry, differential after
    CTransactionRef m_tx;

    SERIALIZE_METHODS(PrefilledTx, obj) { READWRITE(COMPACTSIZE(obj.m_index), TX_SER_WITH_WITNESS(obj.m_tx)); }
};

class CBlockHeaderAndShortTxIDs
{
public:
    static constexpr int SHORT_ID_LENGTH = 6;

    uint64_t m_nonce{0};
    std::vector<uint64_t> m_short_ids; // each below 2^48
    std::vector<PrefilledTx> m_prefilled;
    CBlockHeader m_header;

    SERIALIZE_METHODS(CBlockHeaderAndShortTxIDs, obj)
    {
        READWRITE(obj.m_header, obj.m_nonce, Using<VectorFormatter<CustomUintFormatter<SHORT_ID_LENGTH>>>(obj.m_short_ids),
                  obj.m_prefilled);
        SER_READ(obj, {
            if (obj.m_short_ids.size() + obj.m_prefilled.size() > std::numeric_limits<uint16_t>::max()) {
                throw std::ios_base::failure("indexes overflowed 16 bits");
            }
        });
    }
};

struct BlockTransactionsRequest {
    uint256 m_block_hash;
    std::vector<uint16_t> m_indexes; // absolute positions, strictly increasing

    SERIALIZE_METHODS(BlockTransactionsRequest, obj)
    {
        READWRITE(obj.m_block_hash, Using<VectorFormatter<DifferentialFormatter>>(obj.m_indexes));
    }
};

struct BlockTransactions {
    uint256 m_block_hash;
    std::vector<CTransactionRef> m_txs;

    SERIALIZE_METHODS(BlockTransactions, obj) { READWRITE(obj.m_block_hash, TX_SER_WITH_WITNESS(obj.m_txs)); }
};

#endif // VELTRIX_BLOCKENCODINGS_H
