// Coins, the coins cache and its write-back protocol.
#include <coins.h>

#include <memusage.h>
#include <random.h>
#include <script/script.h>
#include <streams.h>

#include <lib/hex.h>
#include <lib/logcapture.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The tables use CLEAN for an entry with neither flag; DIRTY and FRESH are separate bits that
// combine with a bitwise or.
constexpr uint8_t CLEAN = 0;
constexpr uint8_t DIRTY = CCoinsCacheEntry::DIRTY;
constexpr uint8_t FRESH = CCoinsCacheEntry::FRESH;

// Builds a distinct outpoint from one byte. The fixed last byte keeps the hash from being all zero
// even when txid_byte is 0, as it is for the first outpoints of the random test, so no result
// looks like a null prevout.
COutPoint Outpoint(unsigned char txid_byte, uint32_t n = 0)
{
    uint256 h;
    h.data()[0] = txid_byte;
    h.data()[31] = 0xaa;
    return COutPoint{Txid::FromUint256(h), n};
}

// A script of the given size made of one repeated opcode. The size decides between inline and heap
// storage, and a fill of OP_RETURN makes the whole script unspendable, because it is then the
// first opcode.
CScript Script(size_t size, unsigned char fill = 0x51)
{
    const std::vector<unsigned char> bytes(size, fill);
    return CScript(bytes.begin(), bytes.end());
}

Coin MakeCoin(CAmount value, size_t script_size = 1, int height = 1, bool coinbase = false)
{
    return Coin{CTxOut{value, Script(script_size)}, height, coinbase};
}

// A base view over a std::map that counts its reads. Its BatchWrite acts
// like the database: every DIRTY entry is written, a spent one as an erase.
class MapView : public CCoinsView
{
public:
    std::map<COutPoint, Coin> coins;
    uint256 best;
    // The read methods are const, so the counters have to be mutable. GetCoin and PeekCoin are
    // counted apart because the tests must tell which of the two a cache used to reach its base.
    mutable int get_calls{0};
    mutable int peek_calls{0};
    mutable int best_calls{0};

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override
    {
        ++get_calls;
        return Find(outpoint);
    }
    std::optional<Coin> PeekCoin(const COutPoint& outpoint) const override
    {
        ++peek_calls;
        return Find(outpoint);
    }
    uint256 GetBestBlock() const override
    {
        ++best_calls;
        return best;
    }
    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hash) override
    {
        // The loop must step through NextAndMaybeErase even for entries it skips: that call lets
        // the cursor clear or remove the entry just handled, and a view that never steps leaves
        // the child's entries flagged.
        for (auto it = cursor.Begin(); it != cursor.End(); it = cursor.NextAndMaybeErase(*it)) {
            if (!it->second.IsDirty()) continue;
            // Erasing an outpoint that is not in the map does nothing, so a spend of a coin
            // unknown here is harmless.
            if (it->second.coin.IsSpent()) {
                coins.erase(it->first);
            } else {
                // The coin is copied, not moved out, because a Sync leaves the unspent entry in
                // the child cache, where it must still hold its coin.
                coins.insert_or_assign(it->first, it->second.coin);
            }
        }
        best = hash;
    }

private:
    std::optional<Coin> Find(const COutPoint& outpoint) const
    {
        const auto it = coins.find(outpoint);
        if (it == coins.end()) return std::nullopt;
        return it->second;
    }
};

// Exposes the cache's insides, and plants entries in any state.
class CacheProbe : public CCoinsViewCache
{
public:
    using CCoinsViewCache::CCoinsViewCache;

    size_t DirtyCount() const { return m_dirty_count; }
    size_t CoinsUsage() const { return cachedCoinsUsage; }
    size_t Buckets() const { return cacheCoins.bucket_count(); }
    size_t Chunks() const { return m_coin_pool.NumAllocatedChunks(); }

    // Puts an entry into the map without going through AddCoin, so states that normal calls would
    // refuse can be set up too. The memory and dirty counters are kept in step by hand, or
    // SanityCheck would fail later for the wrong reason.
    void Plant(const COutPoint& outpoint, CAmount value, uint8_t flags)
    {
        auto [it, inserted] = cacheCoins.try_emplace(outpoint);
        // A second Plant of the same outpoint is a mistake in the test: it would add the coin's
        // memory use twice.
        ASSERT_TRUE(inserted);
        // A negative value leaves the default-constructed coin in place, which is a spent one with
        // an nValue of -1. That is why SPENT can be planted and read back as the same number.
        if (value >= 0) it->second.coin = MakeCoin(value);
        cachedCoinsUsage += it->second.coin.DynamicMemoryUsage();
        if (flags & DIRTY) {
            CCoinsCacheEntry::SetDirty(*it, m_sentinel);
            ++m_dirty_count;
        }
        // FRESH is set independently of DIRTY, so the forbidden combination of FRESH alone can be
        // planted for the death test.
        if (flags & FRESH) CCoinsCacheEntry::SetFresh(*it, m_sentinel);
    }

    // nullopt when absent; else the value (-1 spent) and flags.
    std::optional<std::pair<CAmount, uint8_t>> State(const COutPoint& outpoint) const
    {
        // Reads the map directly. AccessCoin would fetch a missing coin from the base and so
        // change the very state being looked at.
        const auto it = cacheCoins.find(outpoint);
        if (it == cacheCoins.end()) return std::nullopt;
        const uint8_t flags = (it->second.IsDirty() ? DIRTY : 0) | (it->second.IsFresh() ? FRESH : 0);
        return std::pair{it->second.coin.out.nValue, flags};
    }
};

// An entry state in the tables: absent, or a value (SPENT for a spent
// coin) with flags.
constexpr CAmount SPENT = -1;
// Differs from SPENT and from any real amount. PlantState tests for it and then leaves the cache
// without an entry, so it never ends up in a coin.
constexpr CAmount ABSENT = -2;
constexpr CAmount V1 = 100;
constexpr CAmount V2 = 200;
// One cell of a table: the value doubles as a marker for spent or absent, and flags holds DIRTY
// and FRESH bits.
struct EntryState {
    CAmount value;
    uint8_t flags;
};
constexpr EntryState kAbsent{ABSENT, 0};
// An expected outcome only, never a planted state. The tests recognise it by flags being 0xff,
// since its value is the same as that of kAbsent.
constexpr EntryState kThrows{ABSENT, 0xff};

// States are compared as text so that a failed check prints something readable: a value of 200
// with both flags becomes "200 DIRTY FRESH", and a clean 100 becomes just "100".
std::string Describe(std::optional<std::pair<CAmount, uint8_t>> s)
{
    if (!s) return "absent";
    std::string out = s->first == SPENT ? "spent" : std::to_string(s->first);
    if (s->second & DIRTY) out += " DIRTY";
    if (s->second & FRESH) out += " FRESH";
    return out;
}

std::string Describe(EntryState e)
{
    // This has to come before the ABSENT test, because kThrows carries ABSENT as its value and
    // would otherwise be described as "absent".
    if (e.flags == 0xff) return "throws";
    if (e.value == ABSENT) return "absent";
    return Describe(std::pair{e.value, e.flags});
}

void PlantState(CacheProbe& cache, const COutPoint& outpoint, EntryState e)
{
    if (e.value != ABSENT) cache.Plant(outpoint, e.value, e.flags);
}

TEST(CoinsTests, AddCoinFlags)
{
    // FRESH promises that the layer below has no unspent coin here, so a later spend may simply
    // drop the entry. AddCoin grants it only for an absent entry and a caller who rules out an
    // overwrite. An existing FRESH survives a replacement, and an unspent coin may be replaced
    // only when possible_overwrite is true.
    struct Case {
        EntryState before;
        bool possible_overwrite;
        EntryState after;
    };
    constexpr Case kCases[] = {
        {kAbsent, false, {V2, DIRTY | FRESH}},
        {kAbsent, true, {V2, DIRTY}},
        // A spend not yet written below: the coin may exist there.
        {{SPENT, DIRTY}, false, {V2, DIRTY}},
        {{SPENT, DIRTY}, true, {V2, DIRTY}},
        {{V1, CLEAN}, false, kThrows},
        {{V1, CLEAN}, true, {V2, DIRTY}},
        {{V1, DIRTY}, false, kThrows},
        {{V1, DIRTY}, true, {V2, DIRTY}},
        {{V1, DIRTY | FRESH}, false, kThrows},
        {{V1, DIRTY | FRESH}, true, {V2, DIRTY | FRESH}},
    };
    const COutPoint op = Outpoint(1);
    for (const auto& c : kCases) {
        MapView base;
        CacheProbe cache(&base);
        PlantState(cache, op, c.before);
        const std::string name = Describe(c.before) + (c.possible_overwrite ? " overwrite" : "");
        if (c.after.flags == 0xff) {
            EXPECT_THROW(cache.AddCoin(op, MakeCoin(V2), c.possible_overwrite), std::logic_error) << name;
            // A refused add must leave the old coin and its flags exactly as they were.
            EXPECT_EQ(Describe(cache.State(op)), Describe(c.before)) << name;
        } else {
            cache.AddCoin(op, MakeCoin(V2), c.possible_overwrite);
            EXPECT_EQ(Describe(cache.State(op)), Describe(c.after)) << name;
        }
        cache.SanityCheck();
        // AddCoin never asks the base whether the coin exists, so the FRESH flag rests entirely on
        // what the caller passes as possible_overwrite.
        EXPECT_EQ(base.get_calls, 0) << name;
    }
}

TEST(CoinsTests, SpendCoinFlags)
{
    // A spent coin stays as a DIRTY entry so that the erase can be written down later. Only a
    // FRESH entry can vanish at once.
    struct Case {
        EntryState before;
        bool base_has_coin;
        bool found;
        EntryState after;
    };
    constexpr Case kCases[] = {
        {kAbsent, false, false, kAbsent},
        {kAbsent, true, true, {SPENT, DIRTY}},
        {{SPENT, DIRTY}, false, true, {SPENT, DIRTY}},
        {{V1, CLEAN}, false, true, {SPENT, DIRTY}},
        {{V1, DIRTY}, false, true, {SPENT, DIRTY}},
        // Unknown below, so the entry just goes away.
        {{V1, DIRTY | FRESH}, false, true, kAbsent},
    };
    const COutPoint op = Outpoint(1);
    for (const auto& c : kCases) {
        MapView base;
        // The base coin and the planted one share the value V1, so one expected value for the
        // moved coin fits both sources.
        if (c.base_has_coin) base.coins.emplace(op, MakeCoin(V1));
        CacheProbe cache(&base);
        PlantState(cache, op, c.before);
        const std::string name = Describe(c.before) + (c.base_has_coin ? " (below)" : "");
        Coin moved;
        // The result says whether an entry was found, not whether it was unspent: the row that
        // starts from a spent DIRTY entry also returns true.
        EXPECT_EQ(cache.SpendCoin(op, &moved), c.found) << name;
        EXPECT_EQ(Describe(cache.State(op)), Describe(c.after)) << name;
        // For an entry that was already spent, the coin handed over is a spent one and has no
        // value to compare.
        if (c.found && c.before.value != SPENT) {
            EXPECT_EQ(moved.out.nValue, V1) << name;
        }
        cache.SanityCheck();
    }
}

// The write-back table: a child entry (always DIRTY unless stated) meets
// the receiving cache's entry for the same outpoint.
TEST(CoinsTests, WriteBackFlags)
{
    // A FRESH child entry claims that the parent has no unspent coin, so meeting one is an error.
    // Otherwise the parent takes the child's coin and keeps its own FRESH flag. For example, a
    // spend onto 100 DIRTY FRESH removes the entry, as the base never knew the coin, while 200
    // DIRTY FRESH onto a spent DIRTY entry ends as 200 DIRTY, because the base may still hold the
    // old coin.
    struct Case {
        EntryState child;
        EntryState parent;
        EntryState after;
    };
    constexpr Case kCases[] = {
        {{SPENT, DIRTY}, kAbsent, {SPENT, DIRTY}},
        {{SPENT, DIRTY}, {SPENT, DIRTY}, {SPENT, DIRTY}},
        {{SPENT, DIRTY}, {V1, CLEAN}, {SPENT, DIRTY}},
        {{SPENT, DIRTY}, {V1, DIRTY}, {SPENT, DIRTY}},
        {{SPENT, DIRTY}, {V1, DIRTY | FRESH}, kAbsent},
        {{SPENT, DIRTY | FRESH}, kAbsent, kAbsent},
        {{SPENT, DIRTY | FRESH}, {SPENT, DIRTY}, {SPENT, DIRTY}},
        {{SPENT, DIRTY | FRESH}, {V1, CLEAN}, kThrows},
        {{SPENT, DIRTY | FRESH}, {V1, DIRTY}, kThrows},
        {{SPENT, DIRTY | FRESH}, {V1, DIRTY | FRESH}, kThrows},
        {{V2, DIRTY}, kAbsent, {V2, DIRTY}},
        {{V2, DIRTY}, {SPENT, DIRTY}, {V2, DIRTY}},
        {{V2, DIRTY}, {V1, CLEAN}, {V2, DIRTY}},
        {{V2, DIRTY}, {V1, DIRTY}, {V2, DIRTY}},
        {{V2, DIRTY}, {V1, DIRTY | FRESH}, {V2, DIRTY | FRESH}},
        {{V2, DIRTY | FRESH}, kAbsent, {V2, DIRTY | FRESH}},
        {{V2, DIRTY | FRESH}, {SPENT, DIRTY}, {V2, DIRTY}},
        {{V2, DIRTY | FRESH}, {V1, CLEAN}, kThrows},
        {{V2, DIRTY | FRESH}, {V1, DIRTY}, kThrows},
        {{V2, DIRTY | FRESH}, {V1, DIRTY | FRESH}, kThrows},
        // Clean child entries are not written.
        {{V2, CLEAN}, kAbsent, kAbsent},
        {{V2, CLEAN}, {V1, DIRTY}, {V1, DIRTY}},
    };
    const COutPoint op = Outpoint(1);
    // Both calls must have the same effect on the parent; they differ only in what remains in the
    // child.
    for (const bool flush : {true, false}) {
        for (const auto& c : kCases) {
            const std::string name = (flush ? "flush " : "sync ") + Describe(c.child) + " onto " + Describe(c.parent);
            MapView base;
            CacheProbe parent(&base);
            PlantState(parent, op, c.parent);
            CacheProbe child(&parent);
            PlantState(child, op, c.child);
            if (c.after.flags == 0xff) {
                // A try block is used instead of EXPECT_THROW so that the message can be checked
                // as well as the type.
                try {
                    flush ? child.Flush() : child.Sync();
                    ADD_FAILURE() << name;
                } catch (const std::logic_error& e) {
                    EXPECT_STREQ(e.what(), "FRESH flag misapplied to coin that exists in parent cache") << name;
                }
                // The clash is detected before the parent's entry is changed.
                EXPECT_EQ(Describe(parent.State(op)), Describe(c.parent)) << name;
                continue;
            }
            flush ? child.Flush() : child.Sync();
            EXPECT_EQ(Describe(parent.State(op)), Describe(c.after)) << name;
            parent.SanityCheck();
            EXPECT_EQ(child.DirtyCount(), 0u) << name;
            if (flush) {
                EXPECT_EQ(child.GetCacheSize(), 0u) << name;
            } else {
                // Sync keeps unspent coins, clean; spent ones go.
                const bool kept = c.child.value >= 0;
                // The clean row shows the difference: a child holding 200 without flags writes
                // nothing, yet Sync still keeps it as "200". A child holding a spent coin is gone
                // after either call.
                EXPECT_EQ(Describe(child.State(op)), kept ? Describe(std::pair{c.child.value, CLEAN}) : "absent") << name;
            }
        }
    }
}

// The flags share a word with the coin's height and coinbase bit: replacing
// or spending a coin whose word is all ones must leave them as they were.
TEST(CoinsTests, FlagsSurviveCoinsThatFillTheirLastWord)
{
    // The height takes 31 bits, so the largest height together with the coinbase bit sets all 32
    // bits of the coin's word.
    constexpr int MAX_HEIGHT{0x7fffffff};
    // FRESH alone is left out because an entry may be FRESH only when it is also DIRTY.
    for (const uint8_t flags : {CLEAN, DIRTY, uint8_t(DIRTY | FRESH)}) {
        MapView base;
        CacheProbe cache(&base);
        const COutPoint op = Outpoint(1);
        cache.Plant(op, V1, flags);
        cache.AddCoin(op, MakeCoin(V2, 20, MAX_HEIGHT, true), /*possible_overwrite=*/true);
        // Overwriting adds DIRTY and leaves FRESH as it was: CLEAN becomes DIRTY, and DIRTY with
        // FRESH stays both.
        const uint8_t after_add = flags | DIRTY;
        EXPECT_EQ(Describe(cache.State(op)), Describe(EntryState{V2, after_add})) << int(flags);
        EXPECT_EQ(cache.AccessCoin(op).nHeight, uint32_t(MAX_HEIGHT));
        EXPECT_TRUE(cache.AccessCoin(op).IsCoinBase());
        Coin moved;
        ASSERT_TRUE(cache.SpendCoin(op, &moved));
        EXPECT_EQ(moved.nHeight, uint32_t(MAX_HEIGHT));
        // With FRESH the spend erases the entry; without it a spent DIRTY entry remains. A FRESH
        // bit lost or gained while the coin was replaced would give the wrong one of the two.
        EXPECT_EQ(Describe(cache.State(op)), Describe(after_add & FRESH ? kAbsent : EntryState{SPENT, DIRTY}))
            << int(flags);
        cache.SanityCheck();
    }
}

TEST(CoinsTests, UnspendableOutputsNeverEnter)
{
    MapView base;
    CacheProbe cache(&base);
    // OP_RETURN as the first opcode makes an output unspendable.
    cache.AddCoin(Outpoint(1), Coin{CTxOut{V1, CScript() << OP_RETURN}, 1, false}, false);
    // One byte over the script size limit of 10000, so this output can never be spent either.
    cache.AddCoin(Outpoint(2), Coin{CTxOut{V1, Script(10001)}, 1, false}, false);
    EXPECT_EQ(cache.GetCacheSize(), 0u);
    EXPECT_EQ(cache.DirtyCount(), 0u);
    // Returning early must not leave any memory use or dirty count behind.
    EXPECT_EQ(cache.CoinsUsage(), 0u);
    // 10000 bytes are still spendable.
    cache.AddCoin(Outpoint(3), Coin{CTxOut{V1, Script(10000)}, 1, false}, false);
    EXPECT_EQ(cache.GetCacheSize(), 1u);
}

TEST(CoinsTests, CallerErrors)
{
    MapView base;
    CacheProbe cache(&base);
    cache.AddCoin(Outpoint(1), MakeCoin(V1), false);
    try {
        cache.AddCoin(Outpoint(1), MakeCoin(V2), false);
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Attempted to overwrite an unspent coin (when possible_overwrite is false)");
    }
    // The failed add did not replace the first coin.
    EXPECT_EQ(cache.AccessCoin(Outpoint(1)).out.nValue, V1);

    try {
        cache.Cursor();
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "CCoinsViewCache cursor iteration not supported.");
    }

    // A base that takes the batch without stepping through it leaves the
    // entries flagged, which Sync reports.
    struct IgnoringView : CCoinsView {
        void BatchWrite(CoinsViewCacheCursor&, const uint256&) override {}
    } ignoring;
    // The view below is a plain CCoinsView whose BatchWrite returns at once, so the one added coin
    // is still DIRTY and FRESH when control returns to Sync.
    CacheProbe over_ignoring(&ignoring);
    over_ignoring.AddCoin(Outpoint(2), MakeCoin(V1), false);
    try {
        over_ignoring.Sync();
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Not all unspent flagged entries were cleared");
    }
    // Flush empties the cache whatever the base did with the batch.
    over_ignoring.Flush();
    EXPECT_EQ(over_ignoring.DirtyCount(), 0u);
    over_ignoring.SanityCheck();
}

TEST(CoinsTests, ReadsAndWhatTheyCache)
{
    MapView base;
    base.coins.emplace(Outpoint(1), MakeCoin(V1));
    CacheProbe cache(&base);

    // PeekCoin never inserts; GetCoin caches a found coin only.
    EXPECT_EQ(cache.PeekCoin(Outpoint(1))->out.nValue, V1);
    EXPECT_EQ(cache.GetCacheSize(), 0u);
    EXPECT_FALSE(cache.PeekCoin(Outpoint(2)));
    // The first peek left nothing in the cache, and peeks go to the base's PeekCoin rather than
    // GetCoin, so both show up in this counter.
    EXPECT_EQ(base.peek_calls, 2);
    EXPECT_FALSE(cache.HaveCoinInCache(Outpoint(1)));
    EXPECT_FALSE(cache.GetCoin(Outpoint(2)));
    // A miss is not remembered, so asking again for the same unknown outpoint would reach the base
    // again.
    EXPECT_EQ(cache.GetCacheSize(), 0u);
    EXPECT_EQ(cache.GetCoin(Outpoint(1))->out.nValue, V1);
    EXPECT_EQ(cache.GetCacheSize(), 1u);
    EXPECT_TRUE(cache.HaveCoinInCache(Outpoint(1)));
    EXPECT_EQ(Describe(cache.State(Outpoint(1))), "100");

    // Now answered from the cache.
    const int calls = base.get_calls;
    EXPECT_TRUE(cache.HaveCoin(Outpoint(1)));
    EXPECT_EQ(cache.AccessCoin(Outpoint(1)).out.nValue, V1);
    EXPECT_EQ(cache.PeekCoin(Outpoint(1))->out.nValue, V1);
    EXPECT_EQ(base.get_calls, calls);

    // A spent entry answers "no coin", but AccessCoin shows the spent coin.
    cache.SpendCoin(Outpoint(1));
    // The base still holds this coin, since the spend has not been written. The spent entry hides
    // it and keeps the cache from asking below.
    EXPECT_FALSE(cache.GetCoin(Outpoint(1)));
    EXPECT_FALSE(cache.PeekCoin(Outpoint(1)));
    EXPECT_FALSE(cache.HaveCoin(Outpoint(1)));
    EXPECT_FALSE(cache.HaveCoinInCache(Outpoint(1)));
    EXPECT_TRUE(cache.AccessCoin(Outpoint(1)).IsSpent());
    // For an outpoint that exists nowhere, AccessCoin returns a reference to an empty coin, so
    // callers test IsSpent and not for null.
    EXPECT_TRUE(cache.AccessCoin(Outpoint(9)).IsSpent());
    // The one extra read is for outpoint 9; the lookups of the spent coin stayed in the cache.
    EXPECT_EQ(base.get_calls, calls + 1);

    // Uncache drops clean entries only.
    base.coins.emplace(Outpoint(3), MakeCoin(V2));
    // Reading the coin puts it into the cache clean, which makes it one that Uncache may drop.
    cache.AccessCoin(Outpoint(3));
    cache.Uncache(Outpoint(3));
    // This entry is a spend still to be written. Dropping it would lose the spend and make the
    // coin below visible again.
    cache.Uncache(Outpoint(1));
    EXPECT_EQ(cache.State(Outpoint(3)), std::nullopt);
    EXPECT_EQ(Describe(cache.State(Outpoint(1))), "spent DIRTY");
    cache.SanityCheck();
}

TEST(CoinsTests, FlushSyncAndBestBlock)
{
    MapView base;
    base.coins.emplace(Outpoint(1), MakeCoin(V1));
    base.coins.emplace(Outpoint(2), MakeCoin(V1));
    CacheProbe cache(&base);

    // Zero is "not known yet", so the base is asked again every time.
    EXPECT_TRUE(cache.GetBestBlock().IsNull());
    EXPECT_TRUE(cache.GetBestBlock().IsNull());
    EXPECT_EQ(base.best_calls, 2);
    uint256 block;
    block.data()[0] = 7;
    cache.SetBestBlock(block);
    EXPECT_EQ(cache.GetBestBlock(), block);
    // Once a non-null hash is set, it is answered from the cache and the count stays at 2.
    EXPECT_EQ(base.best_calls, 2);

    cache.SpendCoin(Outpoint(1));
    cache.AddCoin(Outpoint(3), MakeCoin(V2), false);
    cache.AccessCoin(Outpoint(2));
    cache.AddCoin(Outpoint(4), MakeCoin(V2), false);
    cache.SpendCoin(Outpoint(4)); // created and spent here: never written
    // Outpoint 1 is a spend and 3 a new coin. Outpoint 2 was only read, and 4 was FRESH when
    // spent, so its entry is already gone.
    EXPECT_EQ(cache.DirtyCount(), 2u);

    cache.Sync();
    EXPECT_EQ(base.best, block);
    EXPECT_EQ(base.coins.count(Outpoint(1)), 0u);
    EXPECT_EQ(base.coins.at(Outpoint(3)).out.nValue, V2);
    EXPECT_EQ(cache.DirtyCount(), 0u);
    // The spent entry for 1 was removed once it was written.
    EXPECT_EQ(cache.GetCacheSize(), 2u); // 2 and 3, both clean
    EXPECT_EQ(Describe(cache.State(Outpoint(3))), "200");
    cache.SanityCheck();

    // After the Sync this coin is clean and no longer FRESH, because the base now has it. The
    // spend therefore has to leave a DIRTY entry, which the Flush turns into an erase.
    cache.SpendCoin(Outpoint(3));
    cache.Flush();
    EXPECT_EQ(cache.GetCacheSize(), 0u);
    EXPECT_EQ(base.coins.count(Outpoint(3)), 0u);
    // Only coin 2 remains, the one that was read but never changed.
    EXPECT_EQ(base.coins.size(), 1u);
    cache.SanityCheck();

    // Reset forgets everything, written or not.
    cache.AddCoin(Outpoint(5), MakeCoin(V2), false);
    cache.Reset();
    EXPECT_EQ(cache.GetCacheSize(), 0u);
    EXPECT_EQ(cache.DirtyCount(), 0u);
    cache.SanityCheck();
    cache.GetBestBlock();
    // Reset also cleared the stored block hash, so the cache had to ask the base a third time.
    EXPECT_EQ(base.best_calls, 3);
}

// A base whose writes and reads fail: the cache must stay consistent.
class FailingView : public MapView
{
public:
    // Reads work until this is set, so a test can fill a cache first and then make the base fail.
    bool fail_reads{false};
    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override
    {
        if (fail_reads) throw std::runtime_error("read failed");
        return MapView::GetCoin(outpoint);
    }
    std::optional<Coin> PeekCoin(const COutPoint& outpoint) const override
    {
        if (fail_reads) throw std::runtime_error("read failed");
        return MapView::PeekCoin(outpoint);
    }
    // Throws before touching the cursor, so no entry has been cleared or erased when the exception
    // reaches the cache.
    void BatchWrite(CoinsViewCacheCursor&, const uint256&) override { throw std::runtime_error("inconsistent state"); }
};

TEST(CoinsTests, FailuresBelowLeaveTheCacheIntact)
{
    FailingView base;
    base.coins.emplace(Outpoint(1), MakeCoin(V1));
    CacheProbe cache(&base);
    cache.AddCoin(Outpoint(2), MakeCoin(V2), false);
    cache.AccessCoin(Outpoint(1));
    EXPECT_THROW(cache.Flush(), std::runtime_error);
    // Nothing was lost: the clean coin 1 and the unwritten coin 2 are both still there, and only
    // the latter counts as dirty.
    EXPECT_EQ(cache.GetCacheSize(), 2u);
    EXPECT_EQ(cache.DirtyCount(), 1u);
    EXPECT_EQ(Describe(cache.State(Outpoint(2))), "200 DIRTY FRESH");
    cache.SanityCheck();

    base.fail_reads = true;
    EXPECT_THROW(cache.GetCoin(Outpoint(3)), std::runtime_error);
    // The failed lookup must not leave a half-made entry behind, which would later pass for a
    // spent coin.
    EXPECT_EQ(cache.GetCacheSize(), 2u);
    cache.SanityCheck();
}

TEST(CoinsTests, EmplaceCoinUnchecked)
{
    MapView base;
    CacheProbe cache(&base);
    COutPoint op = Outpoint(1);
    // The outpoint is handed over as a temporary copy so that op itself stays usable for the
    // checks below.
    cache.EmplaceCoinUnchecked(COutPoint{op}, MakeCoin(V1, 100));
    // DIRTY without FRESH: the call does not know whether the coin exists below, so it makes no
    // claim about it.
    EXPECT_EQ(Describe(cache.State(op)), "100 DIRTY");
    EXPECT_EQ(cache.CoinsUsage(), 128u);
    // Unlike AddCoin, a second call for the same outpoint neither replaces the coin nor throws.
    // The first coin stays, and the dirty count and memory use must not be raised again.
    cache.EmplaceCoinUnchecked(COutPoint{op}, MakeCoin(V2));
    EXPECT_EQ(Describe(cache.State(op)), "100 DIRTY");
    EXPECT_EQ(cache.DirtyCount(), 1u);
    cache.SanityCheck();
}

TEST(CoinsTests, HaveInputsStopsAtTheFirstMissing)
{
    MapView base;
    base.coins.emplace(Outpoint(1), MakeCoin(V1));
    base.coins.emplace(Outpoint(3), MakeCoin(V1));
    CCoinsViewCache cache(&base);

    CMutableTransaction coinbase;
    // A single input with a null prevout is what makes a transaction a coinbase. It spends no
    // coin, so the inputs count as present without a lookup.
    coinbase.vin.emplace_back(COutPoint{});
    EXPECT_TRUE(cache.HaveInputs(CTransaction(coinbase)));
    // With no inputs there is nothing that could be missing.
    EXPECT_TRUE(cache.HaveInputs(CTransaction(CMutableTransaction{})));
    EXPECT_EQ(base.get_calls, 0);

    CMutableTransaction tx;
    for (unsigned char b : {1, 2, 3}) tx.vin.emplace_back(Outpoint(b));
    EXPECT_FALSE(cache.HaveInputs(CTransaction(tx)));
    // Outpoint 1 was found and 2 was missing, so 3 was never looked up.
    EXPECT_EQ(base.get_calls, 2);
    // Without the missing middle input, the rest all exist.
    tx.vin.erase(tx.vin.begin() + 1);
    EXPECT_TRUE(cache.HaveInputs(CTransaction(tx)));
}

TEST(CoinsTests, AccessByTxidProbesInOrder)
{
    EXPECT_EQ(MAX_OUTPUTS_PER_BLOCK, 111111u);
    MapView base;
    base.coins.emplace(Outpoint(1, 5), MakeCoin(V1));
    CCoinsViewCache cache(&base);
    // Only the txid is given, so the outputs are tried from index 0 upwards. The coin sits at
    // index 5, which takes the six reads 0 to 5.
    const Coin& coin = AccessByTxid(cache, Outpoint(1).hash);
    EXPECT_EQ(coin.out.nValue, V1);
    EXPECT_EQ(base.get_calls, 6);
    // A txid without any coin ends in an empty spent coin, not in an error.
    EXPECT_TRUE(AccessByTxid(cache, Outpoint(2).hash).IsSpent());
}

TEST(CoinsTests, AddCoinsOfTransactions)
{
    MapView base;
    CacheProbe cache(&base);
    CMutableTransaction coinbase;
    // The null prevout makes this a coinbase, which AddCoins treats differently: its outputs may
    // overwrite existing coins.
    coinbase.vin.emplace_back(COutPoint{}, Script(4));
    coinbase.vout.emplace_back(V1, Script(1));
    coinbase.vout.emplace_back(V2, Script(1));
    const CTransaction cb{coinbase};
    AddCoins(cache, cb, 10);
    const COutPoint second{cb.GetHash(), 1};
    EXPECT_EQ(Describe(cache.State(second)), "200 DIRTY"); // may overwrite: never FRESH
    EXPECT_TRUE(cache.AccessCoin(second).IsCoinBase());
    EXPECT_EQ(cache.AccessCoin(second).nHeight, 10u);
    AddCoins(cache, cb, 11); // a duplicate coinbase overwrites
    EXPECT_EQ(cache.AccessCoin(second).nHeight, 11u);

    CMutableTransaction spend;
    // AddCoins only creates the outputs; it does not spend this input, so the coinbase's first
    // coin stays unspent.
    spend.vin.emplace_back(COutPoint{cb.GetHash(), 0});
    spend.vout.emplace_back(V1, Script(1));
    const CTransaction tx{spend};
    AddCoins(cache, tx, 12);
    // An ordinary transaction's outputs are added as new coins, so they are FRESH.
    EXPECT_EQ(Describe(cache.State(COutPoint{tx.GetHash(), 0})), "100 DIRTY FRESH");
    EXPECT_FALSE(cache.AccessCoin(COutPoint{tx.GetHash(), 0}).IsCoinBase());
    // The output from the first call is still unspent, and without the check AddCoin is told that
    // no overwrite is possible.
    EXPECT_THROW(AddCoins(cache, tx, 12), std::logic_error);
    // Checking first turns the clash into an overwrite.
    AddCoins(cache, tx, 13, /*check_for_overwrite=*/true);
    EXPECT_EQ(cache.AccessCoin(COutPoint{tx.GetHash(), 0}).nHeight, 13u);
    cache.SanityCheck();
}

TEST(CoinsTests, OverlayDoesNotFillTheCacheBelow)
{
    MapView base;
    base.coins.emplace(Outpoint(1), MakeCoin(V1));
    CCoinsViewCache tip(&base);
    CoinsViewOverlay overlay(&tip);
    // The overlay fetches with PeekCoin, which the tip passes on to the base without storing the
    // result. Only the overlay keeps the coin.
    EXPECT_EQ(overlay.AccessCoin(Outpoint(1)).out.nValue, V1);
    EXPECT_EQ(overlay.GetCacheSize(), 1u);
    EXPECT_EQ(tip.GetCacheSize(), 0u);
    EXPECT_EQ(base.peek_calls, 1);
    EXPECT_EQ(base.get_calls, 0);
    // A plain cache on top does fill the tip.
    CCoinsViewCache plain(&tip);
    // A plain cache fetches with GetCoin, and the tip stores whatever it finds on that path.
    plain.AccessCoin(Outpoint(1));
    EXPECT_EQ(tip.GetCacheSize(), 1u);
}

TEST(CoinsTests, MemoryUsage)
{
    // Script heap use: nothing inline (up to 36 bytes), else the malloc
    // usage of the buffer.
    EXPECT_EQ(MakeCoin(V1, 36).DynamicMemoryUsage(), 0u);
    // One byte past the inline limit moves the script to the heap, where the allocator's overhead
    // and rounding turn 37 bytes into 64.
    EXPECT_EQ(MakeCoin(V1, 37).DynamicMemoryUsage(), 64u);
    EXPECT_EQ(MakeCoin(V1, 100).DynamicMemoryUsage(), 128u);

    MapView base;
    base.coins.emplace(Outpoint(9), MakeCoin(V1, 100));
    CacheProbe cache(&base);
    // Total use has three parts: the pool's chunks with their bookkeeping, the bucket array at 8
    // bytes for each bucket, and the heap use of the coins. It is a lambda because the chunk and
    // bucket counts change during the test.
    const auto expected = [&] {
        return cache.Chunks() * (memusage::MallocUsage(262144) + 48) + memusage::MallocUsage(8 * cache.Buckets()) +
               cache.CoinsUsage();
    };
    // The pool takes its first chunk when the cache is built, so even an empty cache is not free.
    EXPECT_EQ(cache.Chunks(), 1u);
    EXPECT_EQ(cache.DynamicMemoryUsage(), expected());
    // A chunk of 262144 bytes costs 262160 from the allocator, and 48 more make 262208. There are
    // no coins yet to add.
    EXPECT_EQ(cache.DynamicMemoryUsage(), 262208u + memusage::MallocUsage(8 * cache.Buckets()));

    cache.AddCoin(Outpoint(1), MakeCoin(V1, 100), false);
    cache.AccessCoin(Outpoint(9));
    // Two scripts of 100 bytes at 128 each, one from an added coin and one fetched from the base.
    EXPECT_EQ(cache.CoinsUsage(), 256u);
    // The coin was added FRESH, so spending it removes the entry; the fetched coin is clean, so
    // Uncache can drop it. Both ways out must give back their 128 bytes.
    cache.SpendCoin(Outpoint(1));
    cache.Uncache(Outpoint(9));
    EXPECT_EQ(cache.CoinsUsage(), 0u);
    cache.SanityCheck();

    // A map node takes 120 bytes: 4000 of them need two chunks.
    for (uint32_t i = 0; i < 4000; ++i) cache.AddCoin(Outpoint(1, i), MakeCoin(V1), false);
    // 4000 nodes of 120 bytes are 480000 bytes, more than one chunk of 262144 and less than two.
    EXPECT_EQ(cache.Chunks(), 2u);
    EXPECT_EQ(cache.DynamicMemoryUsage(), expected());
    cache.Flush(/*reallocate_cache=*/false);
    // Without reallocation the map is emptied but the pool keeps its chunks for the next coins.
    EXPECT_EQ(cache.Chunks(), 2u);
    for (uint32_t i = 0; i < 4000; ++i) cache.AddCoin(Outpoint(2, i), MakeCoin(V1), false);
    EXPECT_EQ(cache.Chunks(), 2u); // the freed nodes are reused
    cache.Flush(/*reallocate_cache=*/true);
    // Reallocation replaces the pool, which brings it back to the single starting chunk.
    EXPECT_EQ(cache.Chunks(), 1u);
    EXPECT_EQ(cache.DynamicMemoryUsage(), expected());
    // Two batches of 4000 and the coin put there at the start. The coin added and spent in the
    // cache earlier was never written.
    EXPECT_EQ(base.coins.size(), 8001u);
    cache.SanityCheck();
}

TEST(CoinsTests, CoinSerialization)
{
    // Computed with a separate Python implementation of the format.
    struct Case {
        int height;
        bool coinbase;
        CAmount value;
        std::string script;
        std::string bytes;
    };
    // Used twice in the public key case: inside the full script, and alone in the serialized form,
    // which drops the second half of the key.
    const std::string x = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
    // The format is a varint of twice the height plus the coinbase bit, then the compressed
    // amount, then the compressed script. For the first case 2 * 120891 is 241782, written as
    // 8ddf76; the amount becomes 32 in hex; 00 marks the script type, and only the 20-byte hash
    // follows. The last script has no short form, so its size of 34 plus 6 is written as 28 in
    // hex, followed by all its bytes.
    const Case kCases[] = {
        {120891, false, 5000000000, "76a914" + std::string(40, '1') + "88ac", "8ddf763200" + std::string(40, '1')},
        {0x1234, true, 110397, "a914" + std::string(40, '2') + "87", "c769bbd12301" + std::string(40, '2')},
        {1, true, 5000000000, "4104" + x + "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8ac", "033204" + x},
        {800000, false, 546, "5120000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "e0d300a52f285120000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
    };
    for (const auto& c : kCases) {
        const auto script = testlib::FromHex(c.script);
        const Coin coin{CTxOut{c.value, CScript(script.begin(), script.end())}, c.height, c.coinbase};
        DataStream ss;
        ss << coin;
        EXPECT_EQ(testlib::ToHex(ss), c.bytes) << c.height;
        // The target starts with a script on the heap, so reading must fully replace old contents
        // and not just fill an empty coin.
        Coin back = MakeCoin(1, 50);
        ss >> back;
        EXPECT_EQ(back.out, coin.out);
        EXPECT_EQ(back.nHeight, static_cast<uint32_t>(c.height));
        EXPECT_EQ(back.IsCoinBase(), c.coinbase);
    }
    // The largest height fits the 31 bits.
    const Coin high{CTxOut{1, Script(1)}, 0x7fffffff, true};
    DataStream ss;
    ss << high;
    Coin back;
    ss >> back;
    EXPECT_EQ(back.nHeight, 0x7fffffffu);
    EXPECT_TRUE(back.IsCoinBase());
}

// A shuffled sequence of operations on a stack of caches, checked against a
// std::map per layer: each layer must show exactly the coins its model
// holds, and every layer's invariants must hold throughout.
TEST(CoinsTests, RandomStackAgainstModel)
{
    // The fixed seed makes each run perform the same sequence, so a failure can be repeated.
    FastRandomContext rng{/*fDeterministic=*/true};
    using Model = std::map<COutPoint, Coin>;
    // Only 12 * 4 = 48 outpoints, so thousands of steps keep hitting the same coins in different
    // layers and states.
    std::vector<COutPoint> outpoints;
    for (unsigned char t = 0; t < 12; ++t) {
        for (uint32_t n = 0; n < 4; ++n) outpoints.push_back(Outpoint(t, n));
    }

    for (int round = 0; round < 6; ++round) {
        MapView base;
        // Each cache points to the view below it, so the caches are held by pointer: their
        // addresses must not change when the vector grows.
        std::vector<std::unique_ptr<CacheProbe>> caches;
        // There is always one model more than there are caches, so caches[i] is checked against
        // models[i + 1], and models[i] describes the layer it writes to.
        std::vector<Model> models{Model{}}; // models[0] is the base
        const auto top_view = [&]() -> CCoinsView* { return caches.empty() ? static_cast<CCoinsView*>(&base) : caches.back().get(); };
        const auto push_cache = [&] {
            caches.push_back(std::make_unique<CacheProbe>(top_view(), /*deterministic=*/rng.RandBool()));
            // An empty cache shows just what lies below it, so its model starts as a copy of the
            // one below.
            models.push_back(models.back());
        };
        push_cache();

        for (int step = 0; step < 4000; ++step) {
            // Both references are taken again at every step, because pushing or popping a layer
            // can invalidate them.
            CacheProbe& top = *caches.back();
            Model& model = models.back();
            const COutPoint op = outpoints[rng.RandRange(outpoints.size())];
            // The ranges below set how often each action runs. A guard that fails passes its range
            // on: with five caches, 76 to 81 write a layer instead of pushing one, and with a
            // single cache 88 to 91 set the best block. From 94 up, only the invariants are
            // checked.
            const uint64_t action = rng.RandRange(100);
            if (action < 30) {
                // Add: scripts from inline to heap, some unspendable.
                const size_t size = rng.RandRange(60) + 1;
                // Sizes run from 1 to 60 bytes, so some scripts pass the 36 bytes kept inline.
                // About one in eight is filled with OP_RETURN.
                Coin coin{CTxOut{static_cast<CAmount>(rng.RandRange(1000)), Script(size, rng.RandRange(8) == 0 ? OP_RETURN : 0x51)},
                          static_cast<int>(rng.RandRange(1000)), rng.RandBool()};
                const bool exists = model.count(op) > 0;
                // If the layer shows a coin, overwrite has to be true or AddCoin throws. If it
                // shows none, either value is allowed and they lead to different flags.
                const bool overwrite = exists || rng.RandBool();
                const bool unspendable = coin.out.scriptPubKey.IsUnspendable();
                // The copy has to be made before the coin is moved into the cache.
                const Coin copy = coin;
                top.AddCoin(op, std::move(coin), overwrite);
                // An unspendable coin is ignored by AddCoin, so the model changes nothing, and a
                // coin already there stays.
                if (!unspendable) model.insert_or_assign(op, copy);
            } else if (action < 50) {
                Coin moved;
                // The pointer is optional, so both ways of calling are exercised.
                const bool found = top.SpendCoin(op, rng.RandBool() ? &moved : nullptr);
                ASSERT_EQ(found || top.AccessCoin(op).IsSpent(), true);
                // Checked in one direction only: a coin in the model must be found, but true may
                // also come back for an entry that was already spent.
                if (model.erase(op)) {
                    ASSERT_TRUE(found);
                }
            } else if (action < 70) {
                const Coin& coin = top.AccessCoin(op);
                const auto it = model.find(op);
                ASSERT_EQ(!coin.IsSpent(), it != model.end());
                if (it != model.end()) {
                    ASSERT_EQ(coin.out, it->second.out);
                }
                ASSERT_EQ(top.HaveCoin(op), it != model.end());
                ASSERT_EQ(top.PeekCoin(op).has_value(), it != model.end());
            } else if (action < 76) {
                // No model changes here: a clean entry can be fetched again from below, and
                // entries with unwritten changes are kept.
                caches[rng.RandRange(caches.size())]->Uncache(op);
            } else if (action < 82 && caches.size() < 5) {
                push_cache();
            } else if (action < 88) {
                // Write one layer into the one below; the layers above it
                // see no change, the one below now matches it.
                const size_t i = rng.RandRange(caches.size());
                if (rng.RandBool()) {
                    caches[i]->Flush(rng.RandBool());
                } else {
                    caches[i]->Sync();
                }
                // Every change in the layer has moved down one level, so the layer below now shows
                // the same coins. The models above already included those changes.
                models[i] = models[i + 1];
            } else if (action < 92 && caches.size() > 1) {
                // Drop the top layer unwritten.
                caches.pop_back();
                // The two stacks must shrink together to keep their indexes matched.
                models.pop_back();
            } else if (action < 94) {
                uint256 hash = rng.Rand256();
                top.SetBestBlock(hash);
            }
            // Every layer is checked after each step, since a write changes two layers at once and
            // an Uncache may touch one in the middle.
            for (const auto& cache : caches) cache->SanityCheck();
        }
        // Everything written down ends up in the base exactly.
        while (!caches.empty()) {
            // Layers are written from the top down to the base, and each model replaces the one
            // below it before both are popped.
            caches.back()->Flush();
            models[models.size() - 2] = models.back();
            caches.pop_back();
            models.pop_back();
        }
        // With equal sizes, finding every coin of the model in the base is enough to show that the
        // two sets are the same.
        ASSERT_EQ(base.coins.size(), models[0].size());
        for (const auto& [op, coin] : models[0]) {
            ASSERT_EQ(base.coins.count(op), 1u);
            ASSERT_EQ(base.coins.at(op).out, coin.out);
            ASSERT_EQ(base.coins.at(op).nHeight, coin.nHeight);
            ASSERT_EQ(base.coins.at(op).IsCoinBase(), coin.IsCoinBase());
        }
    }
}

// Builds the pattern for a failed assert. EXPECT_DEATH treats its text as a regular expression, so
// special characters get a backslash: !coin.IsSpent() becomes !coin\.IsSpent\(\) and matches
// literally.
std::string Quoted(std::string text)
{
    std::string out;
    for (char c : text) {
        if (std::string_view("()[]{}.*+?^$|\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return "Assertion `" + out + "' failed";
}

TEST(CoinsDeathTests, BrokenInvariantsStop)
{
    MapView base;
    // Each death test statement runs in a child process, so the abort does not end the test run
    // and changes to base do not carry over.
    EXPECT_DEATH(CCoinsViewCache(&base).AddCoin(Outpoint(1), Coin{}, false), Quoted("!coin.IsSpent()"));

    // A view must return nullopt for a coin that is spent. This one returns an empty coin instead,
    // which the cache must refuse to store.
    struct SpentView : CCoinsView {
        std::optional<Coin> GetCoin(const COutPoint&) const override { return Coin{}; }
    } spent_view;
    EXPECT_DEATH(CCoinsViewCache(&spent_view).AccessCoin(Outpoint(1)), Quoted("!ret->second.coin.IsSpent()"));

    // Reallocation replaces the map's memory, so it is allowed only when no entries are left.
    EXPECT_DEATH(
        {
            CCoinsViewCache cache(&base);
            cache.AddCoin(Outpoint(1), MakeCoin(V1), false);
            cache.ReallocateCache();
        },
        Quoted("cacheCoins.size() == 0"));

    // A FRESH entry that is not DIRTY makes no sense, because its coin would exist neither below
    // nor in the next write.
    EXPECT_DEATH(
        {
            CacheProbe cache(&base);
            cache.Plant(Outpoint(1), V1, FRESH);
            cache.SanityCheck();
        },
        Quoted("entry.IsDirty() || !entry.IsFresh()"));

    // A spent coin has no serialized form; it is stored as an erase instead.
    EXPECT_DEATH(
        {
            DataStream ss;
            ss << Coin{};
        },
        Quoted("!IsSpent()"));
}

TEST(CoinsDeathTests, ErrorCatcherRunsCallbacksThenAborts)
{
    FailingView db;
    db.coins.emplace(Outpoint(1), MakeCoin(V1));
    CCoinsViewErrorCatcher catcher(&db);
    // While the reads succeed, the catcher passes results through unchanged, including a missing
    // coin as nullopt.
    EXPECT_EQ(catcher.GetCoin(Outpoint(1))->out.nValue, V1);
    EXPECT_TRUE(catcher.HaveCoin(Outpoint(1)));
    EXPECT_FALSE(catcher.PeekCoin(Outpoint(2)));

    db.fail_reads = true;
    // The callbacks print to stderr because that is the output EXPECT_DEATH examines, and their
    // order there shows that they run in the order they were added.
    catcher.AddReadErrCallback([] { std::fputs("first callback\n", stderr); });
    catcher.AddReadErrCallback([] { std::fputs("second callback\n", stderr); });
    // The logged error has to reach stderr as well, so a log callback copies each line there
    // before the failing read is made.
    const auto read_and_report = [&](auto read) {
        testlib::LogCapture capture;
        LogInstance().PushBackCallback([](const std::string& line) { std::fputs(line.c_str(), stderr); });
        read();
    };
    // The .* leaves room for whatever stands in front of the message in the log line.
    const char* expected = "first callback\nsecond callback\n.*Error reading from database: read failed";
    EXPECT_DEATH(read_and_report([&] { catcher.GetCoin(Outpoint(1)); }), expected);
    EXPECT_DEATH(read_and_report([&] { catcher.PeekCoin(Outpoint(1)); }), expected);
    // FailingView does not define HaveCoin itself. The expected text shows that the call still
    // ends in one of its throwing reads and is caught like the others.
    EXPECT_DEATH(read_and_report([&] { catcher.HaveCoin(Outpoint(1)); }), expected);
}

} // namespace
