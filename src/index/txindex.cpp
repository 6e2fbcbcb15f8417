#include <index/txindex.h>

#include <consensus/tx_check.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <util/check.h>
#include <streams.h>
#include <validation.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

constexpr uint8_t DB_TXINDEX{'t'};

namespace {
constexpr size_t HEADER_SIZE{80};
// A transaction this close to its block's start is read with the header.
constexpr uint64_t NEAR_HEADER{8 * 1024};
// Room for most transactions; MAX_TX_WINDOW for any in a block.
constexpr size_t TX_WINDOW{2048};
constexpr size_t MAX_TX_WINDOW{MAX_BLOCK_WEIGHT + NEAR_HEADER};
} // namespace

std::unique_ptr<TxIndex> g_transaction_index;

TxIndex::TxIndexDB::TxIndexDB(const fs::path& path, size_t n_cache_size, bool f_memory, bool f_wipe,
                              const DBUserOptions& db_options)
    : BaseIndex::IndexDB(path, n_cache_size, f_memory, f_wipe, db_options)
{
}

bool TxIndex::TxIndexDB::ReadTxPosition(const Txid& txid, TxDiskPos& pos) const
{
    // The serialized (DB_TXINDEX, txid) pair, built in place.
    std::array<std::byte, 1 + uint256::size()> key;
    key[0] = std::byte{DB_TXINDEX};
    std::memcpy(key.data() + 1, txid.data(), uint256::size());
    return ReadSerializedKey(key, pos);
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

    const node::BlockFileReader file{m_chainstate->m_blockman.OpenBlockFileReader(FlatFilePos{postx.nFile, postx.nPos})};
    if (!file.IsOpen()) {
        LogError("OpenBlockFile failed");
        return false;
    }
    // The transaction's length is not stored: one read of a window that holds
    // most transactions (with the header, when the two lie close together),
    // a larger one only for a transaction the window cuts short.
    const uint64_t tx_start{HEADER_SIZE + uint64_t{postx.nTxOffset}};
    const uint64_t first{tx_start <= NEAR_HEADER ? 0 : tx_start};
    std::array<std::byte, HEADER_SIZE> header_bytes;
    node::RawBlockBytes window(tx_start - first + TX_WINDOW);
    CBlockHeader header;
    try {
        if (first != 0 && !file.ReadExact(postx.nPos, header_bytes)) throw std::ios_base::failure{"header not read"};
        for (;;) {
            const std::optional<size_t> got{file.Read(postx.nPos + first, window)};
            if (!got) throw std::ios_base::failure{"read failed"};
            const std::span<const std::byte> data{std::span{window}.first(*got)};
            try {
                SpanReader s{data};
                if (first == 0) {
                    s.read(header_bytes);
                    s.ignore(postx.nTxOffset);
                }
                s >> TX_SER_WITH_WITNESS(tx);
                break;
            } catch (const std::ios_base::failure&) {
                // Short only if the window was filled; past a block's limit the record is bad.
                if (*got < window.size() || window.size() >= MAX_TX_WINDOW) throw;
                window.resize(std::min(window.size() * 4, MAX_TX_WINDOW));
            }
        }
        SpanReader{header_bytes} >> header;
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
