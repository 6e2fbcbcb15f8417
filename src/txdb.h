// CCoinsViewDB is the on-disk bottom of a chain state's coin views: the UTXO
// set in a LevelDB database ("chainstate"), one record per unspent output,
// plus the hash of the block the contents are consistent with.
//
// A flush (BatchWrite) may span several LevelDB batches. Its first batch
// replaces the best-block record by a head-blocks record {new, old} and only
// its last batch restores the best block, so a flush cut off at any point
// leaves a database that says exactly which blocks to replay: GetBestBlock
// is zero and GetHeadBlocks is {new, old}.
//
// No lock of its own: callers serialize writes and ResizeCache (flushes hold
// cs_main).
#ifndef VELTRIX_TXDB_H
#define VELTRIX_TXDB_H

#include <coins.h>
#include <dbwrapper.h>
#include <primitives/transaction.h>
#include <uint256.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

// Batches of a flush are written once they pass this many bytes.
static constexpr size_t DEFAULT_DB_BATCH_SIZE{32 << 20};
static constexpr int DEFAULT_DB_CRASH_RATIO{0};

struct CoinsDBOptions {
    // -dbbatchsize: a partial batch is written once it exceeds this size.
    size_t batch_bytes = DEFAULT_DB_BATCH_SIZE;
    // -dbcrashratio: 0 off; otherwise the process ends with probability
    // 1/crash_ratio after every partial batch (crash testing).
    int crash_ratio = DEFAULT_DB_CRASH_RATIO;
};

// Record prefixes of the coins database.
static constexpr uint8_t DB_COIN{'C'};
static constexpr uint8_t DB_BEST_BLOCK{'B'};
static constexpr uint8_t DB_HEAD_BLOCKS{'H'};
// Per-transaction records of an older layout; never read.
static constexpr uint8_t DB_COINS{'c'};

class CCoinsViewDB final : public CCoinsView
{
protected:
    DBParams m_db_params;
    CoinsDBOptions m_options;
    std::unique_ptr<CDBWrapper> m_db;

public:
    // Throws dbwrapper_error when the database cannot be opened.
    explicit CCoinsViewDB(DBParams db_params, CoinsDBOptions options);

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;
    uint256 GetBestBlock() const override;
    std::vector<uint256> GetHeadBlocks() const override;
    // Throws std::runtime_error, writing nothing, when an earlier flush to
    // another block was cut off and not repaired.
    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock) override;
    std::unique_ptr<CCoinsViewCursor> Cursor() const override;

    // Whether records of the older per-transaction layout exist.
    bool NeedsUpgrade();
    // Stored size of the coin records.
    size_t EstimateSize() const override;

    // Reopens the database with a new cache size (nothing for in-memory).
    void ResizeCache(size_t new_cache_size);
};

// Walks the coin records in key order.
class CCoinsViewDBCursor : public CCoinsViewCursor
{
public:
    CCoinsViewDBCursor(CDBIterator* pcursorIn, const uint256& in_block_hash)
        : CCoinsViewCursor(in_block_hash), pcursor(pcursorIn) {}
    ~CCoinsViewDBCursor() override = default;

    bool GetKey(COutPoint& key) const override;
    bool GetValue(Coin& coin) const override;

    bool Valid() const override;
    void Next() override;

private:
    std::unique_ptr<CDBIterator> pcursor;
    std::pair<uint8_t, COutPoint> keyTmp;

    friend class CCoinsViewDB;
};

#endif // VELTRIX_TXDB_H
