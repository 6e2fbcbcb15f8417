// The compact block relay records (BIP152 version 2, short ids over wtxids)
// and the reconstruction of a block from one of them:
//
//   CBlockHeaderAndShortTxIDs  "cmpctblock": header, nonce, 6-byte short ids,
//                              prefilled transactions
//   BlockTransactionsRequest   "getblocktxn": block hash and wanted positions
//   BlockTransactions          "blocktxn": block hash and the transactions
//   PartiallyDownloadedBlock   matches short ids against the mempool and the
//                              extra ring, then assembles the block
//
// Transactions always travel in the witness form. Counts and indexes are
// CompactSize with the range check. Positions are absolute in memory; on the
// wire getblocktxn positions are differential (each the gap to the previous
// one minus one), and prefilled indexes are kept exactly as sent (the first
// absolute, later ones differential). A block of these records has at most
// 65536 transactions, so positions fit 16 bits.
//
// Short-id keys come from one SHA-256 of header and nonce; the sender picks
// both, so a reconstruction must survive chosen collisions: equal ids and
// crowded buckets end it with Failed, never with a wrong block.
//
// No locking of their own: an object belongs to one thread while it is
// filled. InitData takes the mempool's lock for its scan.
#ifndef VELTRIX_BLOCKENCODINGS_H
#define VELTRIX_BLOCKENCODINGS_H

#include <crypto/siphash.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <functional>
#include <ios>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

class CTxMemPool;

struct PrefilledTx {
    uint16_t m_index{0}; // as sent: absolute for the first entry, differential after
    CTransactionRef m_tx;

    SERIALIZE_METHODS(PrefilledTx, obj) { READWRITE(COMPACTSIZE(obj.m_index), TX_SER_WITH_WITNESS(obj.m_tx)); }
};

enum class ReadStatus {
    Ok,
    Invalid, // malformed or inconsistent: the sender is at fault
    Failed,  // no proof of a fault (collisions, a mutated reassembly)
};

class CBlockHeaderAndShortTxIDs
{
    std::optional<PresaltedSipHasher> m_hasher;

    void InitShortIdHasher();

public:
    static constexpr int SHORT_ID_LENGTH = 6;

    uint64_t m_nonce{0};
    std::vector<uint64_t> m_short_ids; // each below 2^48
    std::vector<PrefilledTx> m_prefilled;
    CBlockHeader m_header;

    // Empty; a receiver reads into it.
    CBlockHeaderAndShortTxIDs() = default;
    // The compact form of block (at least its coinbase): the coinbase
    // prefilled, a short id for every other transaction.
    CBlockHeaderAndShortTxIDs(const CBlock& block, uint64_t nonce);

    uint64_t GetShortID(const Wtxid& wtxid) const;
    size_t TxCount() const { return m_short_ids.size() + m_prefilled.size(); }
    // Bytes of the wire form, for log lines.
    size_t SerializedSize() const;

    SERIALIZE_METHODS(CBlockHeaderAndShortTxIDs, obj)
    {
        READWRITE(obj.m_header, obj.m_nonce, Using<VectorFormatter<CustomUintFormatter<SHORT_ID_LENGTH>>>(obj.m_short_ids),
                  obj.m_prefilled);
        SER_READ(obj, {
            if (obj.m_short_ids.size() + obj.m_prefilled.size() > std::numeric_limits<uint16_t>::max()) {
                throw std::ios_base::failure("indexes overflowed 16 bits");
            }
            obj.InitShortIdHasher();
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

    BlockTransactions() = default;
    // The answer frame of a request: its hash and one empty slot per index.
    explicit BlockTransactions(const BlockTransactionsRequest& req)
        : m_block_hash{req.m_block_hash}, m_txs(req.m_indexes.size()) {}

    SERIALIZE_METHODS(BlockTransactions, obj) { READWRITE(obj.m_block_hash, TX_SER_WITH_WITNESS(obj.m_txs)); }
};

// One use per object: InitData once, then FillBlock once.
class PartiallyDownloadedBlock
{
    std::vector<CTransactionRef> txn_available;
    size_t m_prefilled_count{0};
    size_t m_mempool_count{0};
    size_t m_extra_count{0};
    const CTxMemPool* m_pool;
    CBlockHeader m_header;

public:
    // Most short ids one table bucket may hold; the table has a power of
    // two of buckets, at least one per short id, and a bucket is the id's
    // low bits.
    static constexpr size_t MAX_SHORT_ID_BUCKET_SIZE = 12;
    static constexpr size_t MAX_COMPACT_BLOCK_TXS = 100000;

    // Replaces IsBlockMutated in FillBlock when set (tests).
    std::function<bool(const CBlock&, bool)> m_mutation_check_override;

    explicit PartiallyDownloadedBlock(const CTxMemPool* pool) : m_pool{pool} {}

    // extra_txn: recent transactions outside the mempool; slots without a
    // transaction are skipped.
    ReadStatus InitData(const CBlockHeaderAndShortTxIDs& cmpctblock,
                        const std::vector<std::pair<Wtxid, CTransactionRef>>& extra_txn);
    bool TxAvailableAt(size_t index) const;
    // vtx_missing: the transactions of the empty positions, in block order.
    ReadStatus FillBlock(CBlock& block, const std::vector<CTransactionRef>& vtx_missing, bool segwit_active);

    const CBlockHeader& Header() const { return m_header; }
};

#endif // VELTRIX_BLOCKENCODINGS_H
