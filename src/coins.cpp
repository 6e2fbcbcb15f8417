#include <coins.h>

#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <logging.h>
#include <serialize.h>

#include <cstdlib>
#include <stdexcept>

namespace {

// Counters never go below zero: an attempt that would is skipped.
void SubtractIfPossible(size_t& counter, size_t amount)
{
    if (counter >= amount) counter -= amount;
}

} // namespace

const size_t MAX_OUTPUTS_PER_BLOCK = MAX_BLOCK_WEIGHT / (WITNESS_SCALE_FACTOR * GetSerializeSize(CTxOut()));

std::optional<Coin> CCoinsView::GetCoin(const COutPoint&) const { return std::nullopt; }
std::optional<Coin> CCoinsView::PeekCoin(const COutPoint& outpoint) const { return GetCoin(outpoint); }
bool CCoinsView::HaveCoin(const COutPoint& outpoint) const { return GetCoin(outpoint).has_value(); }
uint256 CCoinsView::GetBestBlock() const { return uint256(); }
std::vector<uint256> CCoinsView::GetHeadBlocks() const { return std::vector<uint256>(); }

void CCoinsView::BatchWrite(CoinsViewCacheCursor& cursor, const uint256&)
{
    for (auto it{cursor.Begin()}; it != cursor.End(); it = cursor.NextAndMaybeErase(*it)) {
    }
}

std::unique_ptr<CCoinsViewCursor> CCoinsView::Cursor() const { return nullptr; }

std::optional<Coin> CCoinsViewBacked::GetCoin(const COutPoint& outpoint) const { return base->GetCoin(outpoint); }
std::optional<Coin> CCoinsViewBacked::PeekCoin(const COutPoint& outpoint) const { return base->PeekCoin(outpoint); }
bool CCoinsViewBacked::HaveCoin(const COutPoint& outpoint) const { return base->HaveCoin(outpoint); }
uint256 CCoinsViewBacked::GetBestBlock() const { return base->GetBestBlock(); }
std::vector<uint256> CCoinsViewBacked::GetHeadBlocks() const { return base->GetHeadBlocks(); }
void CCoinsViewBacked::SetBackend(CCoinsView& viewIn) { base = &viewIn; }
void CCoinsViewBacked::BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock) { base->BatchWrite(cursor, hashBlock); }
std::unique_ptr<CCoinsViewCursor> CCoinsViewBacked::Cursor() const { return base->Cursor(); }
size_t CCoinsViewBacked::EstimateSize() const { return base->EstimateSize(); }

CoinsCachePair* CoinsViewCacheCursor::NextAndMaybeErase(CoinsCachePair& current) noexcept
{
    // Read the link first: erasing or cleaning current unlinks it.
    CoinsCachePair* next_entry{current.second.Next()};
    // A source that is emptied afterwards keeps its entries and its count
    // until then, so that a write that fails half-way leaves it whole.
    if (!m_will_erase) {
        if (current.second.IsDirty()) SubtractIfPossible(m_dirty_count, 1);
        if (current.second.coin.IsSpent()) {
            Assert(current.second.coin.DynamicMemoryUsage() == 0);
            m_map.erase(current.first);
        } else {
            current.second.SetClean();
        }
    }
    return next_entry;
}

CCoinsViewCache::CCoinsViewCache(CCoinsView* baseIn, bool deterministic)
    : CCoinsViewBacked(baseIn), m_deterministic(deterministic),
      m_sentinel(std::piecewise_construct, std::forward_as_tuple(), std::forward_as_tuple()),
      cacheCoins{SaltedOutpointHasher{deterministic}, CCoinsMap::key_equal{}, &m_coin_pool}
{
    m_sentinel.second.SelfRef(m_sentinel);
}

size_t CCoinsViewCache::DynamicMemoryUsage() const
{
    // Each chunk also has its bookkeeping node (a list node of 48 bytes).
    constexpr size_t CHUNK_BOOKKEEPING = 48;
    return m_coin_pool.NumAllocatedChunks() * (memusage::MallocUsage(m_coin_pool.ChunkSizeBytes()) + CHUNK_BOOKKEEPING) +
           memusage::MallocUsage(sizeof(void*) * cacheCoins.bucket_count()) + cachedCoinsUsage;
}

std::optional<Coin> CCoinsViewCache::GetCoinFromBase(const COutPoint& outpoint) const { return base->GetCoin(outpoint); }

CCoinsMap::iterator CCoinsViewCache::FetchCoin(const COutPoint& outpoint) const
{
    const auto [ret, inserted] = cacheCoins.try_emplace(outpoint);
    if (inserted) {
        std::optional<Coin> coin;
        try {
            coin = GetCoinFromBase(outpoint);
        } catch (...) {
            // A failed base read must not leave an unflagged spent entry.
            cacheCoins.erase(ret);
            throw;
        }
        if (!coin) {
            cacheCoins.erase(ret);
            return cacheCoins.end();
        }
        ret->second.coin = std::move(*coin);
        cachedCoinsUsage += ret->second.coin.DynamicMemoryUsage();
        Assert(!ret->second.coin.IsSpent());
    }
    return ret;
}

std::optional<Coin> CCoinsViewCache::GetCoin(const COutPoint& outpoint) const
{
    if (auto it{FetchCoin(outpoint)}; it != cacheCoins.end() && !it->second.coin.IsSpent()) return it->second.coin;
    return std::nullopt;
}

std::optional<Coin> CCoinsViewCache::PeekCoin(const COutPoint& outpoint) const
{
    if (auto it{cacheCoins.find(outpoint)}; it != cacheCoins.end()) {
        if (it->second.coin.IsSpent()) return std::nullopt;
        return it->second.coin;
    }
    return base->PeekCoin(outpoint);
}

void CCoinsViewCache::AddCoin(const COutPoint& outpoint, Coin&& coin, bool possible_overwrite)
{
    Assert(!coin.IsSpent());
    // Such outputs never enter the set.
    if (coin.out.scriptPubKey.IsUnspendable()) return;
    const auto [it, inserted] = cacheCoins.try_emplace(outpoint);
    bool fresh = false;
    if (!possible_overwrite) {
        if (!it->second.coin.IsSpent()) {
            throw std::logic_error("Attempted to overwrite an unspent coin (when possible_overwrite is false)");
        }
        // A spent DIRTY entry records a spend not yet written below, where
        // the coin may still exist: then the new coin cannot be FRESH.
        fresh = !it->second.IsDirty();
    }
    if (!inserted) {
        if (it->second.IsDirty()) SubtractIfPossible(m_dirty_count, 1);
        SubtractIfPossible(cachedCoinsUsage, it->second.coin.DynamicMemoryUsage());
    }
    it->second.coin = std::move(coin);
    CCoinsCacheEntry::SetDirty(*it, m_sentinel);
    ++m_dirty_count;
    if (fresh) CCoinsCacheEntry::SetFresh(*it, m_sentinel);
    cachedCoinsUsage += it->second.coin.DynamicMemoryUsage();
}

void CCoinsViewCache::EmplaceCoinUnchecked(COutPoint&& outpoint, Coin&& coin)
{
    // try_emplace leaves coin alone when the outpoint is already there.
    const auto [it, inserted] = cacheCoins.try_emplace(std::move(outpoint), std::move(coin));
    if (!inserted) return;
    CCoinsCacheEntry::SetDirty(*it, m_sentinel);
    ++m_dirty_count;
    cachedCoinsUsage += it->second.coin.DynamicMemoryUsage();
}

void AddCoins(CCoinsViewCache& cache, const CTransaction& tx, int nHeight, bool check_for_overwrite)
{
    const bool fCoinbase = tx.IsCoinBase();
    const Txid& txid = tx.GetHash();
    for (size_t i = 0; i < tx.vout.size(); ++i) {
        const COutPoint outpoint{txid, static_cast<uint32_t>(i)};
        const bool overwrite = check_for_overwrite ? cache.HaveCoin(outpoint) : fCoinbase;
        cache.AddCoin(outpoint, Coin(tx.vout[i], nHeight, fCoinbase), overwrite);
    }
}

bool CCoinsViewCache::SpendCoin(const COutPoint& outpoint, Coin* moveout)
{
    const CCoinsMap::iterator it = FetchCoin(outpoint);
    if (it == cacheCoins.end()) return false;
    if (it->second.IsDirty()) SubtractIfPossible(m_dirty_count, 1);
    SubtractIfPossible(cachedCoinsUsage, it->second.coin.DynamicMemoryUsage());
    if (moveout) *moveout = std::move(it->second.coin);
    if (it->second.IsFresh()) {
        // Nothing below knows the coin: forget it entirely.
        cacheCoins.erase(it);
    } else {
        CCoinsCacheEntry::SetDirty(*it, m_sentinel);
        ++m_dirty_count;
        it->second.coin.Clear();
    }
    return true;
}

static const Coin coinEmpty;

const Coin& CCoinsViewCache::AccessCoin(const COutPoint& outpoint) const
{
    const CCoinsMap::const_iterator it = FetchCoin(outpoint);
    if (it == cacheCoins.end()) return coinEmpty;
    return it->second.coin;
}

bool CCoinsViewCache::HaveCoin(const COutPoint& outpoint) const
{
    const CCoinsMap::const_iterator it = FetchCoin(outpoint);
    return it != cacheCoins.end() && !it->second.coin.IsSpent();
}

bool CCoinsViewCache::HaveCoinInCache(const COutPoint& outpoint) const
{
    const CCoinsMap::const_iterator it = cacheCoins.find(outpoint);
    return it != cacheCoins.end() && !it->second.coin.IsSpent();
}

uint256 CCoinsViewCache::GetBestBlock() const
{
    if (hashBlock.IsNull()) hashBlock = base->GetBestBlock();
    return hashBlock;
}

void CCoinsViewCache::SetBestBlock(const uint256& hashBlockIn) { hashBlock = hashBlockIn; }

void CCoinsViewCache::Prefetch(std::span<const COutPoint> outpoints) const
{
    CCoinsMap::PrefetchRun prefetch{cacheCoins};
    for (const COutPoint& outpoint : outpoints) prefetch.Add(outpoint);
    prefetch.Finish();
}

void CCoinsViewCache::BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlockIn)
{
    // A large cache is mostly out of the processor's caches, and the entries
    // come in an order of their own: what each lookup here touches is
    // fetched LOOKAHEAD entries before it, so the lookups do not wait for
    // memory one after the other. Only entries ahead of the current one are
    // read early, and the cursor erases no other.
    constexpr size_t LOOKAHEAD{2 * CCoinsMap::PrefetchRun::WINDOW};
    CCoinsMap::PrefetchRun prefetch{cacheCoins};
    CoinsCachePair* ahead{cursor.Begin()};
    const auto prefetch_next = [&] {
        if (ahead == cursor.End()) return;
        prefetch.Add(ahead->first);
        ahead = ahead->second.Next();
        if (ahead == cursor.End()) prefetch.Finish();
    };
    for (size_t i{0}; i < LOOKAHEAD; ++i) prefetch_next();
    for (auto it{cursor.Begin()}; it != cursor.End(); it = cursor.NextAndMaybeErase(*it)) {
        prefetch_next();
        // Only DIRTY entries can differ from this cache.
        if (!it->second.IsDirty()) continue;
        const auto [itUs, inserted] = cacheCoins.try_emplace(it->first);
        if (inserted) {
            if (it->second.IsFresh() && it->second.coin.IsSpent()) {
                // Created and spent above, unknown here and below: nothing to keep.
                cacheCoins.erase(itUs);
            } else {
                CCoinsCacheEntry& entry{itUs->second};
                Assert(entry.coin.DynamicMemoryUsage() == 0);
                if (cursor.WillErase(*it)) {
                    entry.coin = std::move(it->second.coin);
                } else {
                    entry.coin = it->second.coin;
                }
                cachedCoinsUsage += entry.coin.DynamicMemoryUsage();
                CCoinsCacheEntry::SetDirty(*itUs, m_sentinel);
                ++m_dirty_count;
                // FRESH above and absent here: still nothing below has it.
                if (it->second.IsFresh()) CCoinsCacheEntry::SetFresh(*itUs, m_sentinel);
            }
        } else {
            if (it->second.IsFresh() && !itUs->second.coin.IsSpent()) {
                // The child claimed nothing below had the coin, but we do.
                throw std::logic_error("FRESH flag misapplied to coin that exists in parent cache");
            }
            if (itUs->second.IsFresh() && it->second.coin.IsSpent()) {
                // Unknown below and now spent: drop it here too.
                if (itUs->second.IsDirty()) SubtractIfPossible(m_dirty_count, 1);
                SubtractIfPossible(cachedCoinsUsage, itUs->second.coin.DynamicMemoryUsage());
                cacheCoins.erase(itUs);
            } else {
                // FRESH is never added here: the view below may hold the coin.
                SubtractIfPossible(cachedCoinsUsage, itUs->second.coin.DynamicMemoryUsage());
                if (cursor.WillErase(*it)) {
                    itUs->second.coin = std::move(it->second.coin);
                } else {
                    itUs->second.coin = it->second.coin;
                }
                cachedCoinsUsage += itUs->second.coin.DynamicMemoryUsage();
                if (!itUs->second.IsDirty()) {
                    CCoinsCacheEntry::SetDirty(*itUs, m_sentinel);
                    ++m_dirty_count;
                }
            }
        }
    }
    hashBlock = hashBlockIn;
}

std::unique_ptr<CCoinsViewCursor> CCoinsViewCache::Cursor() const
{
    throw std::logic_error("CCoinsViewCache cursor iteration not supported.");
}

void CCoinsViewCache::Flush(bool reallocate_cache)
{
    auto cursor{CoinsViewCacheCursor(m_dirty_count, m_sentinel, cacheCoins, /*will_erase=*/true)};
    base->BatchWrite(cursor, hashBlock);
    CCoinsCacheEntry::ClearList(m_sentinel);
    cacheCoins.clear();
    if (reallocate_cache) ReallocateCache();
    cachedCoinsUsage = 0;
    // The map is empty, so no entry is DIRTY, whether or not the base
    // walked the cursor to its end.
    m_dirty_count = 0;
}

void CCoinsViewCache::Sync()
{
    auto cursor{CoinsViewCacheCursor(m_dirty_count, m_sentinel, cacheCoins, /*will_erase=*/false)};
    base->BatchWrite(cursor, hashBlock);
    if (m_sentinel.second.Next() != &m_sentinel) {
        throw std::logic_error("Not all unspent flagged entries were cleared");
    }
}

void CCoinsViewCache::Reset() noexcept
{
    CCoinsCacheEntry::ClearList(m_sentinel);
    cacheCoins.clear();
    cachedCoinsUsage = 0;
    m_dirty_count = 0;
    SetBestBlock(uint256{});
}

void CCoinsViewCache::Uncache(const COutPoint& outpoint)
{
    const CCoinsMap::iterator it = cacheCoins.find(outpoint);
    if (it != cacheCoins.end() && !it->second.IsDirty()) {
        SubtractIfPossible(cachedCoinsUsage, it->second.coin.DynamicMemoryUsage());
        cacheCoins.erase(it);
    }
}

unsigned int CCoinsViewCache::GetCacheSize() const { return static_cast<unsigned int>(cacheCoins.size()); }

bool CCoinsViewCache::HaveInputs(const CTransaction& tx) const
{
    if (!tx.IsCoinBase()) {
        for (const CTxIn& in : tx.vin) {
            if (!HaveCoin(in.prevout)) return false;
        }
    }
    return true;
}

void CCoinsViewCache::ReallocateCache() noexcept
{
    // Map and pool are rebuilt in place: the map's allocator points at the
    // pool, so neither can be replaced while the other is alive.
    Assert(cacheCoins.size() == 0);
    std::destroy_at(&cacheCoins);
    std::destroy_at(&m_coin_pool);
    std::construct_at(&m_coin_pool, COINS_MAP_POOL_CHUNK_SIZE);
    std::construct_at(&cacheCoins, SaltedOutpointHasher{m_deterministic}, CCoinsMap::key_equal{}, &m_coin_pool);
}

void CCoinsViewCache::SanityCheck() const
{
    size_t recomputed_usage = 0;
    size_t count_dirty = 0;
    for (const auto& [_, entry] : cacheCoins) {
        if (entry.coin.IsSpent()) {
            // A spent entry only exists to record the spend for the view below.
            Assert(entry.IsDirty() && !entry.IsFresh());
        } else {
            Assert(entry.IsDirty() || !entry.IsFresh());
        }
        recomputed_usage += entry.coin.DynamicMemoryUsage();
        if (entry.IsDirty()) ++count_dirty;
    }
    size_t count_linked = 0;
    for (auto it = m_sentinel.second.Next(); it != &m_sentinel; it = it->second.Next()) {
        Assert(it->second.Next()->second.Prev() == it);
        Assert(it->second.Prev()->second.Next() == it);
        Assert(it->second.IsDirty());
        ++count_linked;
    }
    Assert(count_dirty == count_linked && count_dirty == m_dirty_count);
    Assert(recomputed_usage == cachedCoinsUsage);
}

const Coin& AccessByTxid(const CCoinsViewCache& view, const Txid& txid)
{
    COutPoint iter(txid, 0);
    while (iter.n < MAX_OUTPUTS_PER_BLOCK) {
        const Coin& alternate = view.AccessCoin(iter);
        if (!alternate.IsSpent()) return alternate;
        ++iter.n;
    }
    return coinEmpty;
}

std::optional<Coin> CoinsViewOverlay::GetCoinFromBase(const COutPoint& outpoint) const { return base->PeekCoin(outpoint); }

template <typename ReturnType, typename Func>
static ReturnType ExecuteBackedWrapper(Func func, const std::vector<std::function<void()>>& err_callbacks)
{
    try {
        return func();
    } catch (const std::runtime_error& e) {
        for (const auto& f : err_callbacks) {
            f();
        }
        LogError("Error reading from database: %s\n", e.what());
        // Going on could write a wrong coins set to disk; stopping at once is
        // the only safe answer to an unreadable database.
        std::abort();
    }
}

std::optional<Coin> CCoinsViewErrorCatcher::GetCoin(const COutPoint& outpoint) const
{
    return ExecuteBackedWrapper<std::optional<Coin>>([&]() { return CCoinsViewBacked::GetCoin(outpoint); }, m_err_callbacks);
}

std::optional<Coin> CCoinsViewErrorCatcher::PeekCoin(const COutPoint& outpoint) const
{
    return ExecuteBackedWrapper<std::optional<Coin>>([&]() { return CCoinsViewBacked::PeekCoin(outpoint); }, m_err_callbacks);
}

bool CCoinsViewErrorCatcher::HaveCoin(const COutPoint& outpoint) const
{
    return ExecuteBackedWrapper<bool>([&]() { return CCoinsViewBacked::HaveCoin(outpoint); }, m_err_callbacks);
}
