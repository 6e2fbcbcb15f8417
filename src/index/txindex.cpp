#include <index/txindex.h>

#include <consensus/tx_check.h>
#include <hash.h>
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
    // more only for a transaction the window or a short read cuts off.
    const uint64_t tx_start{HEADER_SIZE + uint64_t{postx.nTxOffset}};
    const uint64_t first{tx_start <= NEAR_HEADER ? 0 : tx_start};
    const uint64_t base{postx.nPos + first};
    const size_t skip{size_t(tx_start - first)};
    std::array<std::byte, HEADER_SIZE> header;
    // The first window always fits on the stack.
    std::array<std::byte, NEAR_HEADER + TX_WINDOW> local_window;
    node::RawBlockBytes heap_window;
    std::span<std::byte> window{std::span{local_window}.first(skip + TX_WINDOW)};
    size_t got{0};
    bool at_end{false};
    try {
        if (first != 0 && !file.ReadExact(postx.nPos, header)) throw std::ios_base::failure{"header not read"};
        for (;;) {
            if (!at_end && got < window.size()) {
                const std::optional<size_t> n{file.ReadSome(base + got, window.subspan(got))};
                if (!n) throw std::ios_base::failure{"read failed"};
                at_end = *n == 0;
                // Only the header and the transaction onwards are needed in the clear.
                const std::span<std::byte> fresh{window.subspan(got, *n)};
                if (first == 0 && got < HEADER_SIZE) {
                    file.Deobfuscate(fresh.first(std::min(*n, HEADER_SIZE - got)), base + got);
                }
                const size_t from{std::max(got, skip)};
                if (from < got + *n) file.Deobfuscate(window.subspan(from, got + *n - from), base + from);
                got += *n;
            }
            try {
                SpanReader s{window.first(got)};
                if (first == 0) {
                    s.read(header);
                    s.ignore(postx.nTxOffset);
                }
                s >> TX_SER_WITH_WITNESS(tx);
                break;
            } catch (const std::ios_base::failure&) {
                // Cut off: read on after a short read, widen a filled window
                // up to a block's limit; past the file's end the record is bad.
                if (got < window.size()) {
                    if (at_end) throw;
                    continue;
                }
                if (window.size() >= MAX_TX_WINDOW) throw;
                const bool on_stack{heap_window.empty()};
                heap_window.resize(std::min(window.size() * 4, MAX_TX_WINDOW));
                if (on_stack) std::copy_n(window.begin(), got, heap_window.begin());
                window = heap_window;
            }
        }
    } catch (const std::exception& e) {
        LogError("Deserialize or I/O error - %s", e.what());
        return false;
    }
    if (tx->GetHash() != tx_hash) {
        LogError("txid mismatch");
        return false;
    }
    // The header's stored bytes are its serialization: hash them as they are.
    block_hash = Hash(header);
    return true;
}
