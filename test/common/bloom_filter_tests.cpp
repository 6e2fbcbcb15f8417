// BIP37 filters and the rolling filter: sizes from the published formulas,
// limits, and what matching adds to a filter under each update mode.
#include <common/bloom.h>

#include <primitives/transaction.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {
// A 32-byte item filled with i, so different numbers give different items.
std::vector<unsigned char> Key(uint8_t i) { return std::vector<unsigned char>(32, i); }

// Builds a transaction with one input and one output. Without a prevout argument the input spends
// the null outpoint, so such a transaction can match through its txid or its output script.
CTransactionRef PayTo(const CScript& script, const COutPoint& prevout = {})
{
    CMutableTransaction tx;
    tx.vin.emplace_back(prevout);
    tx.vout.emplace_back(1000, script);
    return std::make_shared<const CTransaction>(std::move(tx));
}
} // namespace

TEST(BloomFilterSizes, FollowTheFormulas)
{
    struct Row {
        uint32_t n;
        double p;
        size_t bytes;
        uint32_t funcs;
    };
    // For n = 1000 and p = 0.0001 the formula gives about 19170 bits, cut to 2396 bytes, and 19168
    // / 1000 * ln 2 = 13.29 gives 13 functions. The last row would need far more than 36000 bytes;
    // it is capped there, and 288000 / 100000 * ln 2 = 1.996 is cut to 1.
    constexpr Row rows[]{{1000, 0.0001, 2396, 13}, {10, 0.000001, 35, 19}, {100000, 0.0001, 36000, 1}};
    for (const Row& r : rows) {
        const CBloomFilter f{r.n, r.p, 0, 0};
        EXPECT_EQ(f.m_data.size(), r.bytes) << r.n;
        EXPECT_EQ(f.m_hash_funcs, r.funcs) << r.n;
        EXPECT_TRUE(f.IsWithinSizeLimits());
    }
    struct Rolling {
        uint32_t n;
        double p;
        int funcs;
        size_t words;
    };
    // The function count is log2(1 / p) rounded to the nearest integer: 19.93 becomes 20 and 9.97
    // becomes 10.
    constexpr Rolling rolling[]{{50000, 0.000001, 20, 67396}, {5000, 0.001, 10, 3370}};
    for (const Rolling& r : rolling) {
        const CRollingBloomFilter f{r.n, r.p};
        EXPECT_EQ(f.HashFuncs(), r.funcs) << r.n;
        EXPECT_EQ(f.Words(), r.words) << r.n;
    }
    // The known-inventory filter of one peer: 539,168 bytes of words.
    EXPECT_EQ(CRollingBloomFilter(50000, 0.000001).Words() * 8, 539168u);
}

TEST(BloomFilterSizes, NetworkLimits)
{
    CBloomFilter f;
    for (auto [bytes, funcs, ok] : std::array<std::tuple<size_t, uint32_t, bool>, 3>{{{36000, 50, true}, {36001, 50, false}, {36000, 51, false}}}) {
        // Writes the members directly, because the constructor caps its sizes and could not
        // produce the oversized rows. Both limits are inclusive, and each failing row exceeds just
        // one of them.
        f.m_data.assign(bytes, 0);
        f.m_hash_funcs = funcs;
        EXPECT_EQ(f.IsWithinSizeLimits(), ok) << bytes << " " << funcs;
    }
}

TEST(BloomFilterMatch, EmptyFilterMatchesEverythingAndHoldsNothing)
{
    CBloomFilter f;
    // With no bytes to set, the insert has no effect, and lookups still answer true.
    f.insert(Key(1));
    EXPECT_TRUE(f.m_data.empty());
    EXPECT_TRUE(f.contains(Key(2)));
    EXPECT_TRUE(f.IsRelevantAndUpdate(*PayTo(CScript() << OP_1)));
    EXPECT_TRUE(f.m_data.empty());
}

TEST(BloomFilterMatch, UpdateModes)
{
    std::vector<unsigned char> pubkey(33, 0x11);
    pubkey[0] = 0x02;
    const std::vector<unsigned char> hash20(20, 0x22);
    const CScript p2pk{CScript() << pubkey << OP_CHECKSIG};
    const CScript p2pkh{CScript() << OP_DUP << OP_HASH160 << hash20 << OP_EQUALVERIFY << OP_CHECKSIG};
    struct Row {
        uint8_t flags;
        const CScript* script;
        std::vector<unsigned char> matched_push;
        bool spend_matches;
    };
    // Mode 1 adds the outpoint of a matched output, mode 2 does so for pay-to-pubkey but not for
    // pay-to-pubkey-hash, and modes 0 and 3 add nothing. 0xfd & 3 is 1, so the last row behaves
    // like mode 1.
    const Row rows[]{
        {0, &p2pk, pubkey, false}, {1, &p2pk, pubkey, true}, {2, &p2pk, pubkey, true}, {3, &p2pk, pubkey, false},
        {1, &p2pkh, hash20, true}, {2, &p2pkh, hash20, false},
        // Only the low two bits choose the mode.
        {0xfd, &p2pk, pubkey, true},
    };
    for (const Row& r : rows) {
        CBloomFilter f{10, 0.000001, 5, r.flags};
        f.insert(r.matched_push);
        const CTransactionRef funding{PayTo(*r.script)};
        // Has to run before the spend is checked: this call is what may add the funding outpoint
        // to the filter.
        EXPECT_TRUE(f.IsRelevantAndUpdate(*funding)) << int{r.flags};
        // A spend of the matched output, with nothing else in the filter.
        const CTransactionRef spend{PayTo(CScript() << OP_1, COutPoint{funding->GetHash(), 0})};
        // The spend's output pushes no data and its own txid was not inserted, so the outpoint is
        // its link to the filter.
        EXPECT_EQ(f.IsRelevantAndUpdate(*spend), r.spend_matches) << int{r.flags};
        EXPECT_EQ(f.contains(COutPoint{funding->GetHash(), 0}), r.spend_matches) << int{r.flags};
    }
}

TEST(BloomFilterMatch, TxidMatchStillScansOutputsAndMalformedPushStopsTheScan)
{
    std::vector<unsigned char> pubkey(33, 0x33);
    pubkey[0] = 0x03;
    const CTransactionRef tx{PayTo(CScript() << pubkey << OP_CHECKSIG)};
    CBloomFilter f{10, 0.000001, 9, 1};
    f.insert(tx->GetHash().ToUint256());
    f.insert(pubkey);
    EXPECT_TRUE(f.IsRelevantAndUpdate(*tx));
    // Finding the outpoint proves that the outputs were scanned even though the txid had already
    // matched.
    EXPECT_TRUE(f.contains(COutPoint{tx->GetHash(), 0}));

    // A push that runs past the script's end ends the scan before the key.
    CBloomFilter g{10, 0.000001, 9, 1};
    g.insert(pubkey);
    CScript bad;
    // 0x4c is OP_PUSHDATA1 and 0xff its length, 255 bytes. Just 34 bytes follow, so reading this
    // push fails before the key behind it is seen.
    bad.insert(bad.end(), 0x4c);
    bad.insert(bad.end(), 0xff);
    CScript tail{CScript() << pubkey};
    bad.insert(bad.end(), tail.begin(), tail.end());
    EXPECT_FALSE(g.IsRelevantAndUpdate(*PayTo(bad)));
    // An empty push never matches.
    CBloomFilter h{10, 0.000001, 9, 1};
    h.insert(std::vector<unsigned char>{});
    EXPECT_FALSE(h.IsRelevantAndUpdate(*PayTo(CScript() << OP_0)));
}

TEST(RollingBloomFilter, GenerationWalkOfFour)
{
    CRollingBloomFilter f{4, 0.001};
    // A filter for 4 items fills generations of 2 and cycles through three of them. The seventh
    // insert returns to generation 1 and wipes what it held, keys 1 and 2. Keys 3 to 7 remain,
    // which is more than the 4 latest items the filter promises.
    const int expected_generation[]{1, 1, 2, 2, 3, 3, 1};
    for (int i = 0; i < 7; ++i) {
        f.insert(Key(i + 1));
        EXPECT_EQ(f.Generation(), expected_generation[i]) << i + 1;
    }
    for (int k = 3; k <= 7; ++k) EXPECT_TRUE(f.contains(Key(k))) << k;
    EXPECT_FALSE(f.contains(Key(1)));
    EXPECT_FALSE(f.contains(Key(2)));
    // Resetting forgets the items of all generations, not just the current one.
    f.reset();
    for (int k = 3; k <= 7; ++k) EXPECT_FALSE(f.contains(Key(k))) << k;
}
