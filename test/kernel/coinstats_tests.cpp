#include <kernel/coinstats.h>

#include <coins.h>
#include <node/blockstorage.h>
#include <streams.h>
#include <txdb.h>
#include <validation.h>

#include <kernel/storage_fixture.h>
#include <lib/hex.h>
#include <lib/logcapture.h>
#include <lib/tempdir.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

using kernel::CCoinsStats;
using kernel::CoinStatsHashType;
using kernel::ComputeUTXOStats;

namespace {

uint256 Filled(uint8_t b)
{
    uint256 h;
    std::memset(h.data(), b, h.size());
    return h;
}

Txid TxidA()
{
    uint256 h;
    // Bytes 0x01 to 0x20 in storage order, so a record that starts with this id can be read off
    // easily and it sorts before the 0x80 and 0xff ids.
    for (int i{0}; i < 32; ++i) h.data()[i] = uint8_t(i + 1);
    return Txid::FromUint256(h);
}

CScript Script(std::vector<unsigned char> bytes) { return CScript(bytes.begin(), bytes.end()); }

struct FixtureCoin {
    COutPoint outpoint;
    Coin coin;
};

// The coins of test/data/kernel/coinstats_fixture.py, in an order that is not
// the database's key order.
std::vector<FixtureCoin> FixtureCoins()
{
    std::vector<unsigned char> p2pkh{0x76, 0xa9, 0x14};
    p2pkh.insert(p2pkh.end(), 20, 0xab);
    p2pkh.insert(p2pkh.end(), {0x88, 0xac});
    // Five coins under three transaction ids. The 252 and 253 byte scripts sit on either side of
    // the step from a one-byte to a three-byte length prefix.
    return {
        {COutPoint{Txid::FromUint256(Filled(0xff)), 2}, Coin{CTxOut{42, Script({0x51})}, 0, true}},
        {COutPoint{TxidA(), 5}, Coin{CTxOut{123456789, Script(std::vector<unsigned char>(253, 0x51))}, 7, false}},
        {COutPoint{TxidA(), 0}, Coin{CTxOut{5000000000, Script(p2pkh)}, 100, true}},
        {COutPoint{Txid::FromUint256(Filled(0x80)), 0}, Coin{CTxOut{7, Script(std::vector<unsigned char>(252, 0x00))}, 200000, false}},
        {COutPoint{TxidA(), 1}, Coin{CTxOut{1, CScript{}}, 100, false}},
    };
}

// Display hex, as coinstats_fixture.py prints it.
uint256 U(const char* hex) { return *uint256::FromHex(hex); }
const uint256 kFixtureSerialized{U("b7b30385b5bdb55aa7a1431661ebffe56ca961cb77e19361badd2419a83bdfd4")};
const uint256 kFixtureMuHash{U("dafa0d04294e66add19891ad6ddcec32c721608650dec7c27e756c273baf3523")};
const uint256 kEmptySerialized{U("56944c5d3f98413ef45cf54545538103cc9f298e0575820ad3591376e2e0f65d")};
const uint256 kEmptyMuHash{U("dd5ad2a105c2d29495f577245c357409002329b9f4d6182c0af3dc2f462555c8")};

// A block manager with a two-entry chain and a coins database beside it.
struct StatsSetup {
    // Declared first, so the directory exists before the block storage and the database open in it
    // and is removed after both have closed.
    testlib::TempDir dir;
    testlib::StorageSetup storage{dir.path()};
    CCoinsViewDB db{DBParams{.path = dir.path() / "chainstate", .cache_bytes = 1 << 20, .obfuscate_values = true}, {}};
    CBlockIndex* genesis{nullptr};
    CBlockIndex* tip{nullptr};

    StatsSetup()
    {
        LOCK(cs_main);
        CBlockIndex* best{nullptr};
        CBlockHeader header;
        header.nTime = 1000;
        header.nBits = 0x207fffff;
        genesis = storage.manager->AddToBlockIndex(header, best);
        // Linking to the first header puts the second entry at height 1; the first, with a null
        // previous hash, has height 0.
        header.hashPrevBlock = genesis->GetBlockHash();
        header.nTime = 1001;
        tip = storage.manager->AddToBlockIndex(header, best);
    }

    void Write(const std::vector<FixtureCoin>& coins, const CBlockIndex& at)
    {
        CCoinsViewCache cache{&db};
        for (const auto& c : coins) cache.AddCoin(c.outpoint, Coin{c.coin}, false);
        // Has to come before Flush(), which writes the best block along with the coins; Stats()
        // needs it to find the height.
        cache.SetBestBlock(at.GetBlockHash());
        cache.Flush();
    }

    std::optional<CCoinsStats> Stats(CoinStatsHashType type, const std::function<void()>& interrupt = {})
    {
        return ComputeUTXOStats(type, &db, *storage.manager, interrupt);
    }
};

std::vector<unsigned char> Record(const COutPoint& outpoint, const Coin& coin)
{
    DataStream ss;
    kernel::SerializeCoinForHash(ss, outpoint, coin);
    return {UCharCast(ss.data()), UCharCast(ss.data()) + ss.size()};
}

} // namespace

// The record layout, byte for byte as coinstats_fixture.py builds it; the
// height word carries the coinbase flag and scripts take 1, 3 or 5 byte
// length prefixes.
TEST(CoinStatsTests, CoinRecordLayout)
{
    const auto coins{FixtureCoins()};
    // Read from the left: 32 id bytes, index 0 in 4 bytes, the height word c9 (100 * 2 + 1 = 201)
    // in 4, the amount in 8, then 19, which is the script length 25.
    EXPECT_EQ(testlib::ToHex(Record(coins[2].outpoint, coins[2].coin)),
              "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2000000000c900000000f2052a010000001976a914abababababababababababababababababababab88ac");
    const COutPoint op{TxidA(), 0};
    // Byte 36 is the low byte of the height word, after 32 id and 4 index bytes.
    EXPECT_EQ(Record(op, Coin{CTxOut{0, CScript{}}, 100, false})[36], 200);
    EXPECT_EQ(Record(op, Coin{CTxOut{0, CScript{}}, 100, true})[36], 201);
    struct Case { size_t script; size_t prefix; };
    for (const Case c : {Case{252, 1}, {253, 3}, {65535, 3}, {65536, 5}}) {
        const Coin coin{CTxOut{1, Script(std::vector<unsigned char>(c.script, 0x51))}, 1, false};
        // 48 is the fixed part, 32 + 4 + 4 + 8, so a 253 byte script gives 48 + 3 + 253 = 304.
        EXPECT_EQ(Record(op, coin).size(), 48 + c.prefix + c.script) << c.script;
    }
    EXPECT_EQ(kernel::BogoSize(Script(std::vector<unsigned char>(25, 0))), 75U);
    EXPECT_EQ(kernel::BogoSize(CScript{}), 50U);
}

// Both hashes equal the ones computed independently over the same coins;
// counts, amount and bogo size follow the coins; NO_HASH leaves zero.
TEST(CoinStatsTests, KnownCoinsGiveKnownHashes)
{
    StatsSetup s;
    s.Write(FixtureCoins(), *s.tip);
    struct Case { CoinStatsHashType type; uint256 hash; };
    for (const Case c : {Case{CoinStatsHashType::SERIALIZED_HASH, kFixtureSerialized},
                         {CoinStatsHashType::MU_HASH, kFixtureMuHash},
                         {CoinStatsHashType::NO_HASH, uint256{}}}) {
        const auto stats{s.Stats(c.type)};
        ASSERT_TRUE(stats);
        EXPECT_EQ(stats->utxo_hash, c.hash) << int(c.type);
        EXPECT_EQ(stats->height, 1);
        EXPECT_EQ(stats->hashBlock, s.tip->GetBlockHash());
        // Distinct ids, not coins: TxidA appears three times and counts once.
        EXPECT_EQ(stats->transactions, 3U);
        EXPECT_EQ(stats->txouts, 5U);
        EXPECT_EQ(stats->coins_count, 5U);
        EXPECT_EQ(stats->total_amount, CAmount{5000000000 + 1 + 123456789 + 7 + 42});
        // 50 per coin plus its script length, in key order: 25, 0, 253, 252 and 1.
        EXPECT_EQ(stats->bogosize, 75U + 50 + 303 + 302 + 51);
        EXPECT_EQ(stats->disk_size, s.db.EstimateSize());
        EXPECT_FALSE(stats->from_index);
    }
}

// MuHash is a set hash: any insertion order, and an insert undone by a
// remove, give the same value; the serialized hash depends on the order.
TEST(CoinStatsTests, MuHashIsOrderIndependent)
{
    auto coins{FixtureCoins()};
    // next_permutation ends when it wraps past the largest order, so the list has to start at the
    // smallest one under the same comparison to reach all 5! = 120 orders. The outpoints differ,
    // so no two records compare equal and no order is merged with another.
    std::sort(coins.begin(), coins.end(), [](const auto& a, const auto& b) { return Record(a.outpoint, a.coin) < Record(b.outpoint, b.coin); });
    std::vector<uint256> seen;
    do {
        MuHash3072 muhash;
        for (const auto& c : coins) kernel::ApplyCoinHash(muhash, c.outpoint, c.coin);
        uint256 out;
        muhash.Finalize(out);
        seen.push_back(out);
    } while (std::next_permutation(coins.begin(), coins.end(), [](const auto& a, const auto& b) { return Record(a.outpoint, a.coin) < Record(b.outpoint, b.coin); }));
    ASSERT_EQ(seen.size(), 120U);
    for (const auto& h : seen) EXPECT_EQ(h, kFixtureMuHash);

    MuHash3072 muhash;
    // The last next_permutation call returned false and put the list back in sorted order.
    for (const auto& c : coins) kernel::ApplyCoinHash(muhash, c.outpoint, c.coin);
    // Index 9 is not in the fixture, so this coin is new to the set and its removal must cancel it
    // exactly.
    const Coin extra{CTxOut{9, CScript{}}, 3, false};
    kernel::ApplyCoinHash(muhash, COutPoint{TxidA(), 9}, extra);
    kernel::RemoveCoinHash(muhash, COutPoint{TxidA(), 9}, extra);
    uint256 out;
    muhash.Finalize(out);
    EXPECT_EQ(out, kFixtureMuHash);

    HashWriter forward, reversed;
    for (const auto& c : coins) kernel::SerializeCoinForHash(forward, c.outpoint, c.coin);
    for (auto it{coins.rbegin()}; it != coins.rend(); ++it) kernel::SerializeCoinForHash(reversed, it->outpoint, it->coin);
    EXPECT_NE(forward.GetHash(), reversed.GetHash());
}

// A database without coins at a known block gives zero counts and the hashes
// of nothing; one that was never written (no best block) gives no value.
TEST(CoinStatsTests, EmptySetsAndUnwrittenDatabase)
{
    StatsSetup s;
    {
        testlib::LogCapture log;
        // Nothing has been written yet, so the best block is null and has no index entry.
        EXPECT_FALSE(s.Stats(CoinStatsHashType::SERIALIZED_HASH));
        EXPECT_FALSE(s.Stats(CoinStatsHashType::NO_HASH));
        EXPECT_NE(log.Take().find("is not in the block index"), std::string::npos);
    }
    s.Write({}, *s.genesis);
    const auto ser{s.Stats(CoinStatsHashType::SERIALIZED_HASH)};
    const auto mu{s.Stats(CoinStatsHashType::MU_HASH)};
    const auto none{s.Stats(CoinStatsHashType::NO_HASH)};
    ASSERT_TRUE(ser && mu && none);
    EXPECT_EQ(ser->utxo_hash, kEmptySerialized);
    EXPECT_EQ(mu->utxo_hash, kEmptyMuHash);
    EXPECT_EQ(none->utxo_hash, uint256{});
    EXPECT_EQ(ser->height, 0);
    EXPECT_EQ(ser->transactions + ser->txouts + ser->coins_count + ser->bogosize, 0U);
    EXPECT_EQ(ser->total_amount, CAmount{0});
}

// An amount sum past the signed 64-bit range empties total_amount only.
TEST(CoinStatsTests, AmountOverflowEmptiesOnlyTheTotal)
{
    StatsSetup s;
    // Ten times 10^18 passes 2^63 - 1; such round values survive the
    // database's amount compression.
    std::vector<FixtureCoin> coins;
    // Nine coins make 9 * 10^18, still below 2^63 - 1 (about 9.22 * 10^18), so it is the tenth
    // that overflows.
    for (uint32_t n{0}; n < 10; ++n) coins.push_back({COutPoint{TxidA(), n}, Coin{CTxOut{1000000000000000000, CScript{}}, 1, false}});
    s.Write(coins, *s.tip);
    const auto stats{s.Stats(CoinStatsHashType::NO_HASH)};
    ASSERT_TRUE(stats);
    EXPECT_FALSE(stats->total_amount);
    EXPECT_EQ(stats->txouts, 10U);
    EXPECT_EQ(stats->transactions, 1U);
    EXPECT_EQ(stats->bogosize, 500U);
}

// The interruption callback runs before every coin; what it throws reaches
// the caller.
TEST(CoinStatsTests, InterruptionPassesToTheCaller)
{
    StatsSetup s;
    s.Write(FixtureCoins(), *s.tip);
    int calls{0};
    // Throws at the third of five coins; the count of 3 below shows that the scan stopped there.
    EXPECT_THROW(s.Stats(CoinStatsHashType::MU_HASH, [&] { if (++calls == 3) throw kernel::StopHashingException{}; }),
                 kernel::StopHashingException);
    EXPECT_EQ(calls, 3);
    calls = 0;
    // Five coins give five calls, so there is none after the last coin.
    EXPECT_TRUE(s.Stats(CoinStatsHashType::NO_HASH, [&] { ++calls; }));
    EXPECT_EQ(calls, 5);
    EXPECT_STREQ(kernel::StopHashingException{}.what(), "ComputeUTXOStats interrupted.");
}
