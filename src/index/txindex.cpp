#include <index/txindex.h>

#include <logging.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <util/check.h>
#include <validation.h>

constexpr uint8_t DB_TXINDEX{'t'};

std::unique_ptr<TxIndex> g_transaction_index;

TxIndex::TxIndexDB::TxIndexDB(const fs::path& path, size_t n_cache_size, bool f_memory, bool f_wipe,
                              const DBUserOptions& db_options)
    : BaseIndex::IndexDB(path, n_cache_size, f_memory, f_wipe, db_options)
{
}

bool TxIndex::TxIndexDB::ReadTxPosition(const Txid& txid, TxDiskPos& pos) const
{
    return Read(std::make_pair(DB_TXINDEX, txid.ToUint256()), pos);
}

void TxIndex::TxIndexDB::WriteTxPositions(const std::vector<std::pair<Txid, TxDiskPos>>& v_pos)
{
    CDBBatch batch(*this);
    for (const auto& [txid, pos] : v_pos) batch.Write(std::make_pair(DB_TXINDEX, txid.ToUint256()), pos);
    WriteBatch(batch);
}

TxIndex::TxIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory, bool f_wipe)
    : BaseIndex(std::move(chain), "txindex"),
      m_db(std::make_unique<TxIndexDB>(DataDir() / "indexes" / "txindex", n_cache_size, f_memory, f_wipe, DatabaseOptions()))
{
}

TxIndex::~TxIndex()
{
    // The framework must no longer call in before the database goes.
    Interrupt();
    Stop();
}

bool TxIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    // The genesis coinbase cannot be spent and is not indexed.
    if (block.height == 0) return true;
    Assert(block.data);

    uint32_t offset = GetSizeOfCompactSize(block.data->vtx.size());
    std::vector<std::pair<Txid, TxDiskPos>> positions;
    positions.reserve(block.data->vtx.size());
    for (const auto& tx : block.data->vtx) {
        positions.emplace_back(tx->GetHash(), TxDiskPos{block.file_number, block.data_pos, offset});
        offset += tx->GetTotalSize();
    }
    m_db->WriteTxPositions(positions);
    return true;
}

BaseIndex::IndexDB& TxIndex::GetDB() const { return *m_db; }

bool TxIndex::FindTx(const Txid& tx_hash, uint256& block_hash, CTransactionRef& tx) const
{
    TxDiskPos postx;
    if (!m_db->ReadTxPosition(tx_hash, postx)) return false;

    AutoFile file{m_chainstate->m_blockman.OpenBlockFile(FlatFilePos{postx.nFile, postx.nPos}, true)};
    if (file.IsNull()) {
        LogError("OpenBlockFile failed");
        return false;
    }
    CBlockHeader header;
    try {
        file >> header;
        file.seek(postx.nTxOffset, SEEK_CUR);
        file >> TX_SER_WITH_WITNESS(tx);
    } catch (const std::exception& e) {
        LogError("Deserialize or I/O error - %s", e.what());
        return false;
    }
    if (tx->GetHash() != tx_hash) {
        LogError("txid mismatch");
        return false;
    }
    block_hash = header.GetHash();
    return true;
}
