#include <txdb.h>

#include <logging.h>
#include <logging/timer.h>
#include <random.h>
#include <util/check.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace {

// The key of a coin record: 'C', the txid, the output index as a VARINT.
struct CoinEntry {
    COutPoint* outpoint;
    uint8_t key{DB_COIN};
    explicit CoinEntry(const COutPoint* ptr) : outpoint(const_cast<COutPoint*>(ptr)) {}

    SERIALIZE_METHODS(CoinEntry, obj) { READWRITE(obj.key, obj.outpoint->hash, VARINT(obj.outpoint->n)); }
};

const char* const INCONSISTENT_STATE_MESSAGE{
    "The coins database detected an inconsistent state, likely due to a previous crash or shutdown. "
    "You will need to restart veltrixd with the -reindex-chainstate or -reindex configuration option.\n"};

} // namespace

CCoinsViewDB::CCoinsViewDB(DBParams db_params, CoinsDBOptions options)
    : m_db_params{std::move(db_params)},
      m_options{std::move(options)},
      m_db{std::make_unique<CDBWrapper>(m_db_params)} {}

void CCoinsViewDB::ResizeCache(size_t new_cache_size)
{
    if (m_db_params.in_memory) return;
    // The old handle must be closed first: LevelDB locks its directory.
    m_db.reset();
    m_db_params.cache_bytes = new_cache_size;
    m_db_params.wipe_existing = false;
    m_db = std::make_unique<CDBWrapper>(m_db_params);
}

std::optional<Coin> CCoinsViewDB::GetCoin(const COutPoint& outpoint) const
{
    if (Coin coin; m_db->Read(CoinEntry(&outpoint), coin)) {
        Assert(!coin.IsSpent());
        return coin;
    }
    return std::nullopt;
}

bool CCoinsViewDB::HaveCoin(const COutPoint& outpoint) const
{
    return m_db->Exists(CoinEntry(&outpoint));
}

uint256 CCoinsViewDB::GetBestBlock() const
{
    uint256 hashBestChain;
    if (!m_db->Read(DB_BEST_BLOCK, hashBestChain)) return uint256();
    return hashBestChain;
}

std::vector<uint256> CCoinsViewDB::GetHeadBlocks() const
{
    std::vector<uint256> vhashHeadBlocks;
    if (!m_db->Read(DB_HEAD_BLOCKS, vhashHeadBlocks)) return std::vector<uint256>();
    return vhashHeadBlocks;
}

void CCoinsViewDB::BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock)
{
    CDBBatch batch(*m_db);
    size_t count = 0;
    const size_t changed{cursor.GetDirtyCount()};
    Assert(!hashBlock.IsNull());

    uint256 old_tip = GetBestBlock();
    if (old_tip.IsNull()) {
        // A cut-off flush may only be finished towards the block it was for.
        const std::vector<uint256> old_heads = GetHeadBlocks();
        if (old_heads.size() == 2) {
            if (old_heads[0] != hashBlock) {
                LogError("%s", INCONSISTENT_STATE_MESSAGE);
                throw std::runtime_error(INCONSISTENT_STATE_MESSAGE);
            }
            old_tip = old_heads[1];
        }
    }

    if (changed > 10'000'000) {
        LogWarning("Flushing large (%d entries) UTXO set to disk, it may take several minutes", changed);
    }
    VeltrixLog::Timer<std::chrono::milliseconds> timer{
        "BatchWrite",
        tinyformat::format("write coins cache to disk (%d out of %d cached coins)", changed, cursor.GetTotalCount()),
        VeltrixLog::BENCH};

    // From here until the final batch the database says {new, old}.
    batch.Erase(DB_BEST_BLOCK);
    batch.Write(DB_HEAD_BLOCKS, std::vector<uint256>{hashBlock, old_tip});

    // The cursor steps past an entry (which cleans or drops it in the cache)
    // only once the batch holding it is written: when a write throws, every
    // entry not on disk yet is still dirty and unchanged, and a later write
    // writes it again.
    CoinsCachePair* unwritten{cursor.Begin()};
    const auto release_written = [&](const CoinsCachePair* end) {
        while (unwritten != end) unwritten = cursor.NextAndMaybeErase(*unwritten);
    };
    for (auto it{cursor.Begin()}; it != cursor.End();) {
        if (it->second.IsDirty()) {
            CoinEntry entry(&it->first);
            if (it->second.coin.IsSpent()) {
                batch.Erase(entry);
            } else {
                batch.Write(entry, it->second.coin);
            }
        }
        count++;
        it = it->second.Next();
        if (batch.ApproximateSize() > m_options.batch_bytes) {
            LogDebug(VeltrixLog::COINDB, "Writing partial batch of %.2f MiB\n", batch.ApproximateSize() * (1.0 / 1048576.0));
            m_db->WriteBatch(batch);
            release_written(it);
            batch.Clear();
            if (m_options.crash_ratio > 0) {
                static FastRandomContext rng;
                if (rng.RandRange(m_options.crash_ratio) == 0) {
                    LogError("Simulating a crash. Goodbye.");
                    std::_Exit(0);
                }
            }
        }
    }

    batch.Erase(DB_HEAD_BLOCKS);
    batch.Write(DB_BEST_BLOCK, hashBlock);

    LogDebug(VeltrixLog::COINDB, "Writing final batch of %.2f MiB\n", batch.ApproximateSize() * (1.0 / 1048576.0));
    m_db->WriteBatch(batch);
    release_written(cursor.End());
    LogDebug(VeltrixLog::COINDB, "Committed %u changed transaction outputs (out of %u) to coin database...\n", (unsigned int)changed, (unsigned int)count);
}

size_t CCoinsViewDB::EstimateSize() const
{
    return m_db->EstimateSize(DB_COIN, uint8_t(DB_COIN + 1));
}

std::unique_ptr<CCoinsViewCursor> CCoinsViewDB::Cursor() const
{
    auto i = std::make_unique<CCoinsViewDBCursor>(
        const_cast<CDBWrapper&>(*m_db).NewIterator(), GetBestBlock());
    i->pcursor->Seek(DB_COIN);
    // The prefix byte is kept even when the rest of the key does not decode.
    if (i->pcursor->Valid()) {
        CoinEntry entry(&i->keyTmp.second);
        i->pcursor->GetKey(entry);
        i->keyTmp.first = entry.key;
    } else {
        i->keyTmp.first = 0;
    }
    return i;
}

bool CCoinsViewDB::NeedsUpgrade()
{
    std::unique_ptr<CDBIterator> cursor{m_db->NewIterator()};
    cursor->Seek(std::make_pair(DB_COINS, uint256{}));
    return cursor->Valid();
}

bool CCoinsViewDBCursor::GetKey(COutPoint& key) const
{
    if (keyTmp.first == DB_COIN) {
        key = keyTmp.second;
        return true;
    }
    return false;
}

bool CCoinsViewDBCursor::GetValue(Coin& coin) const
{
    return pcursor->GetValue(coin);
}

bool CCoinsViewDBCursor::Valid() const
{
    return keyTmp.first == DB_COIN;
}

void CCoinsViewDBCursor::Next()
{
    pcursor->Next();
    CoinEntry entry(&keyTmp.second);
    if (!pcursor->Valid()) {
        keyTmp.first = 0;
    } else {
        // As in Cursor(): the prefix byte counts even when the rest fails.
        pcursor->GetKey(entry);
        keyTmp.first = entry.key;
    }
}
