/*
 * Records which transaction spends an outpoint. Appending a block writes rows for its non-coinbase
 * inputs, keyed by a salted hash of the outpoint and the spender's disk position; removing it
 * rebuilds the same keys and erases them. FindSpender walks the rows with the wanted hash and
 * reads the transactions from the block files to confirm a match. The constructor must load or
 * create the salt before anything is hashed.
 */
#include <index/txospenderindex.h>

#include <crypto/siphash.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <node/interface_ui.h>
#include <primitives/block.h>
#include <random.h>
#include <util/check.h>
#include <util/translation.h>
#include <validation.h>

#include <algorithm>
#include <array>
#include <exception>

using txospenderindex::SpenderKey;

// "siphash_key" and a zero byte: 12 bytes.
static const std::string DB_SIPHASH_KEY{"siphash_key", 12};
constexpr uint8_t DB_SPENDER{'s'};
constexpr uint8_t DB_INDEX_BEST_BLOCK{'B'};

std::unique_ptr<TxoSpenderIndex> g_spender_index;

namespace {
struct SipHashKeyRecord {
    uint64_t k0{0};
    uint64_t k1{0};
    SERIALIZE_METHODS(SipHashKeyRecord, obj) { READWRITE(obj.k0, obj.k1); }
};

// The key string as stored: its bytes with no length prefix.
struct RawKey {
    const std::string& bytes;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(std::as_bytes(std::span{bytes}));
    }
};
} // namespace

TxoSpenderIndex::TxoSpenderIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory, bool f_wipe)
    : BaseIndex(std::move(chain), "txospenderindex")
{
    const fs::path path = DataDir() / "indexes" / "txospenderindex";
    fs::create_directories(path);
    m_db = std::make_unique<BaseIndex::IndexDB>(path / "db", n_cache_size, f_memory, f_wipe, DatabaseOptions());

    SipHashKeyRecord key;
    if (m_db->Read(RawKey{DB_SIPHASH_KEY}, key)) {
        m_siphash_key = {key.k0, key.k1};
        return;
    }
    // New keys only for an empty database: records hashed with lost keys
    // would otherwise all read as "no spender".
    bool has_records = false;
    std::unique_ptr<CDBIterator> it{m_db->NewIterator()};
    // The salt's key string also begins with 's', so the scan can meet it among the spender rows
    // and has to step over it.
    for (it->Seek(DB_SPENDER); it->Valid(); it->Next()) {
        uint8_t prefix = 0;
        if (!it->GetKey(prefix) || prefix != DB_SPENDER) break;
        // An unreadable key record of its own is not a spender record.
        std::array<unsigned char, 12> head{};
        if (it->GetKey(head) && std::equal(head.begin(), head.end(), DB_SIPHASH_KEY.begin())) continue;
        has_records = true;
        break;
    }
    // A best-block entry without spender rows also marks a database in use. The constructor just
    // notes the problem; CustomInit reports it and refuses to start.
    if (has_records || m_db->Exists(DB_INDEX_BEST_BLOCK)) {
        m_key_missing = true;
        return;
    }
    FastRandomContext rng{};
    key.k0 = rng.Rand64();
    key.k1 = rng.Rand64();
    CDBBatch batch(*m_db);
    batch.Write(RawKey{DB_SIPHASH_KEY}, key);
    // Synced to disk before the first row is hashed, since rows that outlive their salt could not
    // be found again.
    m_db->WriteBatch(batch, /*fSync=*/true);
    m_siphash_key = {key.k0, key.k1};
}

TxoSpenderIndex::~TxoSpenderIndex()
{
    Interrupt();
    Stop();
}

bool TxoSpenderIndex::CustomInit(const std::optional<interfaces::BlockRef>&)
{
    if (m_key_missing) {
        return InitError(Untranslated(tinyformat::format(
            "%s: the database holds spender records but no readable SipHash key. Please restart with -reindex to rebuild the index.",
            GetName())));
    }
    return true;
}

// Writing, erasing and lookup must all use this hash. It has 64 bits, so two outpoints can share a
// value and a match has to be confirmed against the transaction's inputs.
uint64_t TxoSpenderIndex::OutpointHash(const COutPoint& outpoint) const
{
    return PresaltedSipHasher(m_siphash_key.first, m_siphash_key.second)(outpoint.hash.ToUint256(), outpoint.n);
}

// Offsets count from the end of the block header, so they start after the transaction count. With
// two transactions the count takes 1 byte, and a 200-byte coinbase puts the second at 201. The
// coinbase adds no entry but still advances the offset.
std::vector<std::pair<COutPoint, TxDiskPos>> BuildSpenderPositions(const interfaces::BlockInfo& block)
{
    const CBlock& data = *Assert(block.data);
    std::vector<std::pair<COutPoint, TxDiskPos>> items;
    uint32_t offset = GetSizeOfCompactSize(data.vtx.size());
    for (const auto& tx : data.vtx) {
        if (!tx->IsCoinBase()) {
            for (const CTxIn& input : tx->vin) {
                items.emplace_back(input.prevout, TxDiskPos{block.file_number, block.data_pos, offset});
            }
        }
        offset += tx->GetTotalSize();
    }
    return items;
}

// Hash and position both sit in the key and the value is a dummy byte, so outpoints with equal
// hashes spent by different transactions keep separate rows.
void TxoSpenderIndex::WriteSpenderInfos(const std::vector<std::pair<COutPoint, TxDiskPos>>& items)
{
    CDBBatch batch(*m_db);
    for (const auto& [outpoint, pos] : items) batch.Write(SpenderKey{OutpointHash(outpoint), pos}, uint8_t{0});
    m_db->WriteBatch(batch);
}

// The position in the key confines this to the given block's rows: a row for the same outpoint
// spent in another block stays.
void TxoSpenderIndex::EraseSpenderInfos(const std::vector<std::pair<COutPoint, TxDiskPos>>& items)
{
    CDBBatch batch(*m_db);
    for (const auto& [outpoint, pos] : items) batch.Erase(SpenderKey{OutpointHash(outpoint), pos});
    m_db->WriteBatch(batch);
}

bool TxoSpenderIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    WriteSpenderInfos(BuildSpenderPositions(block));
    return true;
}

bool TxoSpenderIndex::CustomRemove(const interfaces::BlockInfo& block)
{
    EraseSpenderInfos(BuildSpenderPositions(block));
    return true;
}

// Reading the header yields the block hash and also brings the file to the point from which
// nTxOffset counts.
util::Expected<TxoSpender, std::string> TxoSpenderIndex::ReadTransaction(const TxDiskPos& pos) const
{
    AutoFile file{m_chainstate->m_blockman.OpenBlockFile(FlatFilePos{pos.nFile, pos.nPos}, true)};
    if (file.IsNull()) return util::Unexpected{std::string{"cannot open block"}};
    TxoSpender spender;
    try {
        CBlockHeader header;
        file >> header;
        file.ignore(pos.nTxOffset);
        file >> TX_SER_WITH_WITNESS(spender.tx);
        spender.block_hash = header.GetHash();
    } catch (const std::exception& e) {
        return util::Unexpected{std::string{e.what()}};
    }
    return spender;
}

util::Expected<std::optional<TxoSpender>, std::string> TxoSpenderIndex::FindSpender(const COutPoint& txo) const
{
    const uint64_t hash = OutpointHash(txo);
    std::unique_ptr<CDBIterator> it{m_db->NewIterator()};
    // Rows with equal hashes are adjacent, so the scan can stop at the first key with another
    // hash.
    it->Seek(std::make_pair(DB_SPENDER, hash));
    for (; it->Valid(); it->Next()) {
        SpenderKey key;
        if (!it->GetKey(key) || key.hash != hash) break;
        auto spender = ReadTransaction(key.pos);
        // The unreadable row might be the true spender, so the search ends in an error and does
        // not report the outpoint as unspent.
        if (!spender) {
            LogError("Deserialize or I/O error - %s", spender.error());
            return util::Unexpected{tinyformat::format("IO error finding spending tx for outpoint %s:%d.", txo.hash.GetHex(), txo.n)};
        }
        // If no input matches, the row belongs to another outpoint with the same hash and the scan
        // goes on.
        for (const CTxIn& input : spender->tx->vin) {
            if (input.prevout == txo) return std::optional<TxoSpender>{std::move(*spender)};
        }
    }
    return std::optional<TxoSpender>{};
}
