// TxIndex: transaction id -> position in the block files ('t' + txid ->
// TxDiskPos), so that any confirmed transaction can be read back by id.
//
// Entries are written one batch per block and never removed: after a
// reorganisation an entry may point into a block that left the active chain
// until the transaction is indexed again. FindTx reads only the block header
// and the one transaction from disk.
// Thread-safety: FindTx may run on any thread alongside the index writer.
#ifndef VELTRIX_INDEX_TXINDEX_H
#define VELTRIX_INDEX_TXINDEX_H

#include <index/base.h>
#include <index/disktxpos.h>
#include <primitives/transaction.h>

#include <memory>
#include <utility>
#include <vector>

static constexpr bool DEFAULT_TXINDEX{false};

class TxIndex : public BaseIndex
{
public:
    class TxIndexDB : public BaseIndex::IndexDB
    {
    public:
        TxIndexDB(const fs::path& path, size_t n_cache_size, bool f_memory, bool f_wipe, const DBUserOptions& db_options);

        // False when the key is absent or its value does not decode.
        bool ReadTxPosition(const Txid& txid, TxDiskPos& pos) const;
        void WriteTxPositions(const std::vector<std::pair<Txid, TxDiskPos>>& v_pos);
    };

private:
    const std::unique_ptr<TxIndexDB> m_db;

    bool AllowPrune() const override { return false; }

protected:
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    BaseIndex::IndexDB& GetDB() const override;

public:
    TxIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory = false, bool f_wipe = false);
    ~TxIndex() override;

    // The transaction and the hash of the block whose position was recorded.
    bool FindTx(const Txid& tx_hash, uint256& block_hash, CTransactionRef& tx) const;
};

extern std::unique_ptr<TxIndex> g_transaction_index;

#endif // VELTRIX_INDEX_TXINDEX_H
