// The set of unspent transaction outputs (UTXO set), reached through layered
// views.
//
// A CCoinsView answers which unspent Coin an outpoint holds and takes a
// batch of changes from a cache stacked on it (BatchWrite). The node's stack
// is: the coins database, a read-failure guard (CCoinsViewErrorCatcher), a
// large CCoinsViewCache (the chain-state tip) and short-lived caches on top
// while a block is connected or a transaction validated.
//
// CCoinsViewCache keeps every coin it has looked at in a map. An entry is
// DIRTY when it may differ from the view below (it must be written back) and
// FRESH when the view below has no unspent coin for its outpoint (a FRESH
// coin spent before the write-back simply disappears). Only DIRTY entries
// are linked in a list, so a write-back walks just the changed coins. The
// flag rules decide what reaches the database and must hold exactly;
// SanityCheck verifies them. Misuse by callers throws std::logic_error;
// broken internal invariants are fatal assertions.
//
// Not thread-safe: views have no lock of their own. The chain-state caches
// are used under cs_main, short-lived caches by one thread. Even reads
// insert into a cache, so concurrent readers are not allowed either; only
// PeekCoin leaves the map unchanged. A view never owns the view below it.
#ifndef VELTRIX_COINS_H
#define VELTRIX_COINS_H

#include <compressor.h>
#include <memusage.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <support/allocators/pool.h>
#include <uint256.h>
#include <util/check.h>
#include <util/hashmap.h>
#include <util/hasher.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

// One unspent output with the height and kind of the transaction that made it.
class Coin
{
public:
    // The null output (amount -1) when spent or absent.
    CTxOut out;

    // fCoinBase and nHeight share one 32-bit word: nHeight * 2 + fCoinBase.
    unsigned int fCoinBase : 1;
    uint32_t nHeight : 31;

    Coin(CTxOut&& outIn, int nHeightIn, bool fCoinBaseIn)
        : out(std::move(outIn)), fCoinBase(fCoinBaseIn), nHeight(static_cast<uint32_t>(nHeightIn)) {}
    Coin(const CTxOut& outIn, int nHeightIn, bool fCoinBaseIn)
        : out(outIn), fCoinBase(fCoinBaseIn), nHeight(static_cast<uint32_t>(nHeightIn)) {}
    // A spent coin.
    Coin() : fCoinBase(false), nHeight(0) {}

    // Back to the spent state; gives back the script's heap memory.
    void Clear()
    {
        out.SetNull();
        fCoinBase = false;
        nHeight = 0;
    }

    bool IsCoinBase() const { return fCoinBase; }
    bool IsSpent() const { return out.IsNull(); }

    // VARINT(nHeight * 2 + fCoinBase), then the compressed output. Only
    // unspent coins are ever stored.
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        Assert(!IsSpent());
        const uint32_t code = static_cast<uint32_t>(nHeight) * 2 + fCoinBase;
        ::Serialize(s, VARINT(code));
        ::Serialize(s, Using<TxOutCompression>(out));
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        uint32_t code = 0;
        ::Unserialize(s, VARINT(code));
        nHeight = code >> 1;
        fCoinBase = code & 1;
        ::Unserialize(s, Using<TxOutCompression>(out));
    }

    // Heap bytes of the script; 0 while it is stored inline.
    size_t DynamicMemoryUsage() const { return memusage::DynamicUsage(out.scriptPubKey); }
};

struct CCoinsCacheEntry;
using CoinsCachePair = std::pair<const COutPoint, CCoinsCacheEntry>;

// The value of the cache map: the coin, its flags and its links in the
// cache's circular list of flagged entries. The links point at map elements,
// which never move, so entries are neither copied nor moved.
struct CCoinsCacheEntry {
private:
    CoinsCachePair* m_prev{nullptr};
    CoinsCachePair* m_next{nullptr};

    // Links an unflagged entry at the end of the list (just before the
    // sentinel), then adds the flags.
    static void AddFlags(uint8_t flags, CoinsCachePair& pair, CoinsCachePair& sentinel) noexcept
    {
        Assume(&pair.second != &sentinel.second);
        if (!pair.second.m_flags) {
            Assume(!pair.second.m_prev && !pair.second.m_next);
            pair.second.m_prev = sentinel.second.m_prev;
            pair.second.m_next = &sentinel;
            sentinel.second.m_prev = &pair;
            pair.second.m_prev->second.m_next = &pair;
        }
        pair.second.m_flags |= flags;
    }

public:
    // The flags below sit in the coin's tail padding, so an entry costs no
    // more than its links and its coin.
    [[no_unique_address]] Coin coin;

private:
    uint8_t m_flags{0};

public:
    enum Flags : uint8_t {
        // May differ from the view below; written on flush.
        DIRTY = (1 << 0),
        // The view below has no unspent coin here, so a spend before the next
        // flush can drop the entry instead of writing it.
        FRESH = (1 << 1),
    };

    CCoinsCacheEntry() noexcept = default;
    explicit CCoinsCacheEntry(Coin&& coin_) noexcept : coin(std::move(coin_)) {}
    ~CCoinsCacheEntry() { SetClean(); }

    CCoinsCacheEntry(const CCoinsCacheEntry&) = delete;
    CCoinsCacheEntry& operator=(const CCoinsCacheEntry&) = delete;

    // An entry is never FRESH without being DIRTY: callers SetDirty first.
    static void SetDirty(CoinsCachePair& pair, CoinsCachePair& sentinel) noexcept { AddFlags(DIRTY, pair, sentinel); }
    static void SetFresh(CoinsCachePair& pair, CoinsCachePair& sentinel) noexcept { AddFlags(FRESH, pair, sentinel); }

    // Unlinks a flagged entry and clears both flags.
    void SetClean() noexcept
    {
        if (!m_flags) return;
        m_next->second.m_prev = m_prev;
        m_prev->second.m_next = m_next;
        m_flags = 0;
        m_prev = m_next = nullptr;
    }

    bool IsDirty() const noexcept { return m_flags & DIRTY; }
    bool IsFresh() const noexcept { return m_flags & FRESH; }

    // Neighbours in the flagged list; only for flagged entries.
    CoinsCachePair* Next() const noexcept
    {
        Assume(m_flags);
        return m_next;
    }
    CoinsCachePair* Prev() const noexcept
    {
        Assume(m_flags);
        return m_prev;
    }

    // Empties the list headed by sentinel, clearing each entry's flags and
    // links in list order, no entry touched twice: a cache about to drop all
    // its entries calls it first, so that their destructors, which run in the
    // map's order, need not reach their neighbours in the list (in a large
    // cache, two cache misses an entry).
    static void ClearList(CoinsCachePair& sentinel) noexcept
    {
        for (CoinsCachePair* pair{sentinel.second.m_next}; pair != &sentinel;) {
            CoinsCachePair* next{pair->second.m_next};
            pair->second.m_flags = 0;
            pair->second.m_prev = pair->second.m_next = nullptr;
            pair = next;
        }
        sentinel.second.m_prev = sentinel.second.m_next = &sentinel;
    }

    // Makes the sentinel: DIRTY, and linked to itself (an empty list).
    void SelfRef(CoinsCachePair& pair) noexcept
    {
        Assume(&pair.second == this);
        m_prev = &pair;
        m_next = &pair;
        m_flags = DIRTY;
    }
};

static_assert(sizeof(CCoinsCacheEntry) == 2 * sizeof(void*) + sizeof(Coin), "the flags must fit in the coin's padding");

// Map nodes (next link, key, entry; the hash is not stored) come from a pool;
// larger requests (the bucket array) from the general allocator. The chained
// map hashes a key once a lookup and never rehashes the elements on its way,
// which matters with SipHash over a large, mostly cold map.
inline constexpr size_t COINS_MAP_POOL_MAX_BLOCK_SIZE = 152;
inline constexpr size_t COINS_MAP_POOL_ALIGN = 8;
inline constexpr size_t COINS_MAP_POOL_CHUNK_SIZE = 262144;

using CCoinsMap = ChainedHashMap<COutPoint, CCoinsCacheEntry, SaltedOutpointHasher, std::equal_to<COutPoint>,
                                 PoolAllocator<CoinsCachePair, COINS_MAP_POOL_MAX_BLOCK_SIZE, COINS_MAP_POOL_ALIGN>>;
using CCoinsMapMemoryResource = CCoinsMap::allocator_type::ResourceType;
static_assert(sizeof(CoinsCachePair) + sizeof(void*) <= COINS_MAP_POOL_MAX_BLOCK_SIZE, "map nodes must come from the pool");

// Iterates over all coins of a view, for the database.
class CCoinsViewCursor
{
public:
    explicit CCoinsViewCursor(const uint256& hashBlockIn) : hashBlock(hashBlockIn) {}
    virtual ~CCoinsViewCursor() = default;

    virtual bool GetKey(COutPoint& key) const = 0;
    virtual bool GetValue(Coin& coin) const = 0;

    virtual bool Valid() const = 0;
    virtual void Next() = 0;

    // The block the coins are current to.
    const uint256& GetBestBlock() const { return hashBlock; }

private:
    uint256 hashBlock;
};

// What a cache hands to BatchWrite of the view below: its flagged entries,
// walked from Begin to End with NextAndMaybeErase. Unless the source is
// going to be emptied afterwards (will_erase), stepping past an entry counts
// it out of the source's dirty count and erases it when spent or makes it
// clean, so that the source stays cached and consistent. A view that stores
// the entries steps past one only once it is stored.
struct CoinsViewCacheCursor {
    CoinsViewCacheCursor(size_t& dirty_count, CoinsCachePair& sentinel, CCoinsMap& map, bool will_erase) noexcept
        : m_dirty_count(dirty_count), m_sentinel(sentinel), m_map(map), m_will_erase(will_erase) {}

    CoinsCachePair* Begin() const noexcept { return m_sentinel.second.Next(); }
    CoinsCachePair* End() const noexcept { return &m_sentinel; }

    // Returns the entry after current, having dealt with current.
    CoinsCachePair* NextAndMaybeErase(CoinsCachePair& current) noexcept;

    // Whether current's coin may be moved out instead of copied.
    bool WillErase(CoinsCachePair& current) const noexcept { return m_will_erase || current.second.coin.IsSpent(); }

    size_t GetDirtyCount() const noexcept { return m_dirty_count; }
    size_t GetTotalCount() const noexcept { return m_map.size(); }

private:
    size_t& m_dirty_count;
    CoinsCachePair& m_sentinel;
    CCoinsMap& m_map;
    bool m_will_erase;
};

// The abstract view. The defaults describe an empty set.
class CCoinsView
{
public:
    // The unspent coin of outpoint, if any.
    virtual std::optional<Coin> GetCoin(const COutPoint& outpoint) const;
    // Like GetCoin, but fills no cache on the way.
    virtual std::optional<Coin> PeekCoin(const COutPoint& outpoint) const;
    virtual bool HaveCoin(const COutPoint& outpoint) const;
    // The block the view is current to (zero when unknown).
    virtual uint256 GetBestBlock() const;
    // The two blocks of an interrupted database flush, new then old; empty
    // otherwise.
    virtual std::vector<uint256> GetHeadBlocks() const;
    // Takes the flagged entries of a cache stacked above. The default
    // stores nothing but still walks the cursor to its end.
    virtual void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock);
    // Every coin of the view; null when iteration is not offered.
    virtual std::unique_ptr<CCoinsViewCursor> Cursor() const;

    virtual ~CCoinsView() = default;

    // Estimated storage size in bytes.
    virtual size_t EstimateSize() const { return 0; }
};

// Forwards everything to the view below.
class CCoinsViewBacked : public CCoinsView
{
protected:
    CCoinsView* base;

public:
    explicit CCoinsViewBacked(CCoinsView* viewIn) : base(viewIn) {}

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    std::optional<Coin> PeekCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;
    uint256 GetBestBlock() const override;
    std::vector<uint256> GetHeadBlocks() const override;
    void SetBackend(CCoinsView& viewIn);
    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock) override;
    std::unique_ptr<CCoinsViewCursor> Cursor() const override;
    size_t EstimateSize() const override;
};

// The in-memory cache over a base view.
class CCoinsViewCache : public CCoinsViewBacked
{
private:
    const bool m_deterministic;

protected:
    // The block the cache is current to; zero means the base is asked.
    mutable uint256 hashBlock;
    mutable CCoinsMapMemoryResource m_coin_pool{COINS_MAP_POOL_CHUNK_SIZE};
    // Head and tail of the flagged list; the null outpoint, spent and DIRTY.
    mutable CoinsCachePair m_sentinel;
    mutable CCoinsMap cacheCoins;

    // Sum of Coin::DynamicMemoryUsage over the map's coins.
    mutable size_t cachedCoinsUsage{0};
    // Number of DIRTY entries.
    size_t m_dirty_count{0};

public:
    explicit CCoinsViewCache(CCoinsView* baseIn, bool deterministic = false);

    // Entries link to the sentinel inside this object.
    CCoinsViewCache(const CCoinsViewCache&) = delete;
    CCoinsViewCache& operator=(const CCoinsViewCache&) = delete;

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    // Never inserts: the cached state if present, else the base's PeekCoin.
    std::optional<Coin> PeekCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;
    uint256 GetBestBlock() const override;
    void SetBestBlock(const uint256& hashBlock);
    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock) override;
    // Throws std::logic_error: a cache cannot be iterated.
    std::unique_ptr<CCoinsViewCursor> Cursor() const override;

    // Whether the map already holds an unspent coin for outpoint; never
    // asks the base.
    bool HaveCoinInCache(const COutPoint& outpoint) const;

    // The coin of outpoint, fetched into the cache if needed. It may be a
    // spent coin (a spend not yet written below); a static spent coin when
    // none exists. The reference is valid until the cache is next changed.
    const Coin& AccessCoin(const COutPoint& outpoint) const;

    // Adds an unspent coin. Outputs that can never be spent are ignored.
    // Without possible_overwrite, replacing an unspent coin is a logic
    // error; with it, the coin may already exist below (duplicate coinbase
    // transactions), so the entry never becomes FRESH.
    void AddCoin(const COutPoint& outpoint, Coin&& coin, bool possible_overwrite);

    // Bulk loading (snapshot coins): inserts only when the outpoint is not
    // in the map yet, DIRTY, never FRESH, without further checks.
    void EmplaceCoinUnchecked(COutPoint&& outpoint, Coin&& coin);

    // Spends a coin; moveto, when given, receives it. False when there is
    // no coin. Spending an already spent entry returns true.
    bool SpendCoin(const COutPoint& outpoint, Coin* moveto = nullptr);

    // Writes every flagged entry to the base and empties the cache. Throws
    // what the base throws (the cache then keeps its entries).
    void Flush(bool reallocate_cache = true);

    // Writes every flagged entry to the base and keeps the unspent coins
    // cached, clean; spent entries are dropped.
    void Sync();

    // Drops an entry that is not DIRTY, to bound memory use.
    void Uncache(const COutPoint& outpoint);

    // Hints that these outpoints are about to be looked up here: starts
    // fetching their entries from memory, all at once rather than one lookup
    // after the other. Changes nothing.
    void Prefetch(std::span<const COutPoint> outpoints) const;

    // Number of map entries.
    unsigned int GetCacheSize() const;

    // Bytes held: pool chunks, bucket array and script memory.
    size_t DynamicMemoryUsage() const;

    // True for a coinbase; otherwise whether every input's coin exists,
    // stopping at the first missing one.
    bool HaveInputs(const CTransaction& tx) const;

    // Empties the cache without writing anything.
    void Reset() noexcept;

    // Gives the pool's memory back and starts over with a fresh pool and
    // map. The map must be empty. A failed allocation here stops the process.
    void ReallocateCache() noexcept;

    // Verifies the flag, list, count and usage invariants; a failure stops
    // the process.
    void SanityCheck() const;

protected:
    // The cached entry of outpoint, fetched from the base (and cached
    // without flags) when absent; end() when no coin exists.
    CCoinsMap::iterator FetchCoin(const COutPoint& outpoint) const;
    // Asks the base for a coin missing from the map.
    virtual std::optional<Coin> GetCoinFromBase(const COutPoint& outpoint) const;
};

// A cache that asks its base with PeekCoin, so lookups through it do not
// fill the caches below (blocks are connected on it over the tip cache).
class CoinsViewOverlay : public CCoinsViewCache
{
public:
    using CCoinsViewCache::CCoinsViewCache;

protected:
    std::optional<Coin> GetCoinFromBase(const COutPoint& outpoint) const override;
};

// Adds every output of tx. Coinbase outputs may always overwrite (duplicate
// coinbases of early history); with check_for_overwrite, each output may
// overwrite exactly when the cache already has its coin.
void AddCoins(CCoinsViewCache& cache, const CTransaction& tx, int nHeight, bool check_for_overwrite = false);

// Any unspent output of txid, probing indexes 0 up to MAX_OUTPUTS_PER_BLOCK
// (each probe may fetch from the base); a static spent coin when none.
const Coin& AccessByTxid(const CCoinsViewCache& cache, const Txid& txid);

// The most outputs a block can hold: block weight over the weight of the
// smallest output (9 bytes at 4 weight units each).
extern const size_t MAX_OUTPUTS_PER_BLOCK;

// A guard over the database view: a read that throws std::runtime_error
// (a database failure) runs the registered callbacks, logs "Error reading
// from database: ..." and aborts the process, since the node cannot go on
// with a coins set it cannot read.
class CCoinsViewErrorCatcher : public CCoinsViewBacked
{
public:
    explicit CCoinsViewErrorCatcher(CCoinsView* view) : CCoinsViewBacked(view) {}

    void AddReadErrCallback(std::function<void()> f) { m_err_callbacks.emplace_back(std::move(f)); }

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    std::optional<Coin> PeekCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;

private:
    std::vector<std::function<void()>> m_err_callbacks;
};

#endif // VELTRIX_COINS_H
