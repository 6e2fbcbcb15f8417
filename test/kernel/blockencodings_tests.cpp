// Compact block records: their wire forms against bytes worked out
// independently, the refusals of malformed payloads, and the rebuilding of a
// block from short ids, the mempool and the extra ring.
//
// Expected bytes and short ids come from test/data/compact_blocks_fixture.py
// (Python hashlib for SHA-256, a SipHash-2-4 checked against the published
// vector of its paper). The colliding pair was found by a birthday search
// over 2^25 transactions under the fixed header with nonce 42; the script
// checks it.
#include "mempool_fixture.h"

#include <blockencodings.h>
#include <consensus/merkle.h>
#include <primitives/block.h>
#include <streams.h>
#include <txmempool.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace testlib;

namespace {

constexpr const char* kHeaderHex =
    "00000020111111111111111111111111111111111111111111111111111111111111111122222222222222222222222222222222222222222222"
    "2222222222222222222200f15365ffff7f2007000000";
// Eight different bytes, so a wrong byte order shows. On the wire they are efcdab8967452301.
constexpr uint64_t kNonce{0x0123456789abcdefULL};
constexpr const char* kCoinbaseHex =
    "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff0403010203ffffffff0100f2052a010000"
    "00015100000000";
constexpr const char* kTx1Hex =
    "020000000133333333333333333333333333333333333333333333333333333333333333330000000000feffffff01e803000000000000015100"
    "000000";
// With a witness: its wtxid is not its txid.
constexpr const char* kTx2Hex =
    "0200000000010144444444444444444444444444444444444444444444444444444444444444440100000000ffffffff01d00700000000000016"
    "001455555555555555555555555555555555555555550102abcd00000000";
// After header and nonce come the count 02 and two six-byte ids, lowest byte first: 2a9bb4d9b6ab
// is 0xabb6d9b49b2a and 8907acc64944 is 0x4449c6ac0789. Then one prefilled transaction, the
// coinbase, at index 0.
constexpr const char* kCmpctHex =
    "00000020111111111111111111111111111111111111111111111111111111111111111122222222222222222222222222222222222222222222"
    "2222222222222222222200f15365ffff7f2007000000efcdab8967452301022a9bb4d9b6ab8907acc64944010001000000010000000000000000"
    "000000000000000000000000000000000000000000000000ffffffff0403010203ffffffff0100f2052a01000000015100000000";

CTransactionRef TxFromHex(const std::string& hex)
{
    DataStream s{ParseHex(hex)};
    CMutableTransaction mtx;
    s >> TX_SER_WITH_WITNESS(mtx);
    return std::make_shared<const CTransaction>(std::move(mtx));
}

CBlockHeader FixtureHeader()
{
    DataStream s{ParseHex(kHeaderHex)};
    CBlockHeader h;
    s >> h;
    return h;
}

template <typename T>
std::string Hex(const T& obj)
{
    DataStream s;
    s << obj;
    return HexStr(std::span{UCharCast(s.data()), s.size()});
}

// Stream failures pass through to the caller, and bytes left after the object are not reported.
template <typename T>
T FromHex(const std::string& hex)
{
    DataStream s{ParseHex(hex)};
    T obj;
    s >> obj;
    return obj;
}

TEST(CompactBlockTest, WireFormsMatchKnownBytes)
{
    // The header's merkle root does not belong to these transactions. That does no harm here,
    // because short ids depend only on header, nonce and wtxid, and nothing is rebuilt.
    CBlock block{FixtureHeader()};
    block.vtx = {TxFromHex(kCoinbaseHex), TxFromHex(kTx1Hex), TxFromHex(kTx2Hex)};
    // Checked first, so that a wrong short id further down cannot come from a misread transaction.
    ASSERT_EQ(block.vtx[1]->GetWitnessHash().GetHex(), "b2a9b51643345c51dc4f275306999f75e71a03f2cbf57d255bdb6fc62495725b");
    ASSERT_EQ(block.vtx[2]->GetWitnessHash().GetHex(), "be6c49dbd99c7b9fef830eeb2b965809864e9c2d052db34c829cb226fae347d8");

    // The constructor prefills the coinbase and makes a short id for each of the other two
    // transactions, hence the total of 3 below.
    const CBlockHeaderAndShortTxIDs cmpct{block, kNonce};
    EXPECT_EQ(cmpct.GetShortID(block.vtx[1]->GetWitnessHash()), 0xabb6d9b49b2aULL);
    EXPECT_EQ(cmpct.GetShortID(block.vtx[2]->GetWitnessHash()), 0x4449c6ac0789ULL);
    EXPECT_EQ(cmpct.GetShortID(Wtxid::FromUint256(uint256{})), 0xbbf5a7456b98ULL);
    EXPECT_EQ(Hex(cmpct), kCmpctHex);
    EXPECT_EQ(cmpct.SerializedSize(), std::string{kCmpctHex}.size() / 2);
    EXPECT_EQ(cmpct.TxCount(), 3u);

    // Read back, the keys are derived again from header and nonce.
    const auto read{FromHex<CBlockHeaderAndShortTxIDs>(kCmpctHex)};
    EXPECT_EQ(read.m_short_ids, (std::vector<uint64_t>{0xabb6d9b49b2aULL, 0x4449c6ac0789ULL}));
    ASSERT_EQ(read.m_prefilled.size(), 1u);
    EXPECT_EQ(read.m_prefilled[0].m_index, 0);
    EXPECT_EQ(read.m_prefilled[0].m_tx->GetHash(), block.vtx[0]->GetHash());
    EXPECT_EQ(read.GetShortID(block.vtx[2]->GetWitnessHash()), 0x4449c6ac0789ULL);

    const std::string hash_hex(64, 'a');
    BlockTransactionsRequest req;
    req.m_block_hash = uint256::FromHex(hash_hex).value();
    // Written as the count 4 and the gaps 0, 0, 5 - 1 - 1 = 3 and 7 - 5 - 1 = 1.
    req.m_indexes = {0, 1, 5, 7};
    EXPECT_EQ(Hex(req), hash_hex + "0400000301");
    EXPECT_EQ(FromHex<BlockTransactionsRequest>(hash_hex + "020000").m_indexes, (std::vector<uint16_t>{0, 1}));
    EXPECT_EQ(FromHex<BlockTransactionsRequest>(hash_hex + "0400000301").m_indexes, req.m_indexes);

    // An answer built from a request takes over its block hash and gets one slot per requested
    // index. The slots are replaced by a single transaction before writing.
    BlockTransactions answer{req};
    EXPECT_EQ(answer.m_txs.size(), 4u);
    answer.m_txs = {block.vtx[2]};
    EXPECT_EQ(Hex(answer), hash_hex + "01" + kTx2Hex);
    EXPECT_EQ(FromHex<BlockTransactions>(hash_hex + "01" + kTx2Hex).m_txs[0]->GetWitnessHash(), block.vtx[2]->GetWitnessHash());
}

TEST(CompactBlockTest, MalformedPayloadsAreRefused)
{
    const std::string hash_hex(64, '0');
    const std::string head{std::string{kHeaderHex} + "efcdab8967452301"};
    // 65535 ids of six zero bytes each, then one prefilled transaction at index 0: 65536 in all,
    // one more than 16-bit positions allow.
    std::string many_ids{head + "fdffff"};
    many_ids.append(65535 * 12, '0');
    many_ids += std::string{"0100"} + kCoinbaseHex;

    struct Case {
        std::string what;
        std::string hex;
        bool cmpct; // else getblocktxn
        std::string error;
    };
    // In the first case index 65535 is followed by a gap of 0, which means 65536. The
    // non-canonical count spells 1 in the three-byte form although one byte would do. The
    // truncated payload keeps 100 bytes: 80 of header, 8 of nonce, 1 of count and 11 of the 12 id
    // bytes, so it ends inside the second id.
    const Case cases[] = {
        {"a gap past 65535", hash_hex + "02fdffff00", false, "differential value overflow"},
        {"a first index of 65536", hash_hex + "01fe00000100", false, "differential value overflow"},
        {"a huge gap", hash_hex + "01ffffffffffffffffff", false, "ReadCompactSize(): size too large"},
        {"65535 ids and one prefilled", many_ids, true, "indexes overflowed 16 bits"},
        {"a prefilled index of 65536", head + "0001fe00000100" + kCoinbaseHex, true, "CompactSize exceeds limit of type"},
        {"a non-canonical count", head + "fd0100", true, "non-canonical ReadCompactSize()"},
        {"truncated", std::string{kCmpctHex}.substr(0, 200), true, "end of data"},
    };
    for (const auto& c : cases) {
        DataStream s{ParseHex(c.hex)};
        try {
            if (c.cmpct) {
                CBlockHeaderAndShortTxIDs cmpct;
                s >> cmpct;
            } else {
                BlockTransactionsRequest req;
                s >> req;
            }
            // Reached only when the read did not throw.
            ADD_FAILURE() << c.what << ": read";
        } catch (const std::ios_base::failure& e) {
            // The text is searched for rather than compared whole, because what() may carry an
            // addition from the library.
            EXPECT_NE(std::string{e.what()}.find(c.error), std::string::npos) << c.what << ": " << e.what();
        }
    }

    // Writing refuses what could not be read back.
    BlockTransactionsRequest unordered;
    unordered.m_indexes = {3, 3};
    DataStream out;
    // The inner handler checks the text and throws again, so that EXPECT_THROW still sees the
    // exception.
    EXPECT_THROW(
        {
            try {
                out << unordered;
            } catch (const std::ios_base::failure& e) {
                EXPECT_NE(std::string{e.what()}.find("differential value overflow"), std::string::npos);
                throw;
            }
        },
        std::ios_base::failure);
    CBlockHeaderAndShortTxIDs wide{FromHex<CBlockHeaderAndShortTxIDs>(kCmpctHex)};
    // The smallest value that needs a 49th bit, one more than six bytes can hold.
    wide.m_short_ids[0] = uint64_t{1} << 48;
    EXPECT_THROW(out << wide, std::ios_base::failure);
}

// Joins the gtest fixture with PoolFixture, whose pool and helpers for making and adding
// transactions the tests use. Extra mirrors the ring that InitData takes: pairs of wtxid and
// transaction, where the transaction may be null.
class CompactRebuildTest : public ::testing::Test, public PoolFixture
{
protected:
    using Extra = std::vector<std::pair<Wtxid, CTransactionRef>>;

    // The default COutPoint is the null outpoint, which marks the transaction as a coinbase. Two
    // opcodes give its script two bytes, the least that consensus accepts for one.
    static CTransactionRef Coinbase()
    {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{});
        mtx.vin[0].scriptSig = CScript() << OP_0 << OP_0;
        mtx.vout.emplace_back(50 * COIN, CScript() << OP_1);
        return std::make_shared<const CTransaction>(std::move(mtx));
    }

    // A coinbase and n spends of made-up coins, with its real merkle root.
    CBlock MakeBlock(size_t n)
    {
        CBlock block;
        block.nVersion = 4;
        block.nBits = 0x207fffff;
        block.nTime = 1'700'000'000;
        block.vtx.push_back(Coinbase());
        for (size_t i = 0; i < n; ++i) block.vtx.push_back(Tx({Confirmed()}, {50'000}));
        // Must come after the last transaction is in place: FillBlock checks the rebuilt block
        // against this root, and a stale one would turn good fills into Failed.
        block.hashMerkleRoot = BlockMerkleRoot(block);
        return block;
    }

    // The fixture header with nonce 42, under which these two spends of
    // 66..66:n share the short id 0x42e6f2acef82.
    static constexpr uint32_t kCollideA{12957182};
    static constexpr uint32_t kCollideB{20356473};
    static constexpr uint64_t kCollidingId{0x42e6f2acef82ULL};
    // Only the output index n differs between the two transactions. The collision holds for their
    // exact bytes, so changing version, script, amount or sequence here gives other wtxids and
    // loses it.
    CTransactionRef CollidingTx(uint32_t n)
    {
        uint256 h;
        std::memset(h.begin(), 0x66, 32);
        const COutPoint out{Txid::FromUint256(h), n};
        // Puts the spent output into the coins first, so the transaction has an existing,
        // non-coinbase input when it is added to the pool.
        coins.AddCoin(out, Coin(CTxOut(100'000, CScript() << OP_1), 1, false), false);
        CMutableTransaction mtx;
        mtx.version = 2;
        mtx.vin.emplace_back(out);
        mtx.vout.emplace_back(1000, CScript() << OP_1);
        return std::make_shared<const CTransaction>(std::move(mtx));
    }
    // Header and nonce 42 fix the keys in the constructor; the ids are set by hand afterwards and
    // leave the keys alone. The prefilled coinbase holds position 0, so the colliding id stands
    // for position 1 and 0x1234 for position 2. Were the first id the only one, a scan could end
    // at the first match and never meet the second transaction.
    CBlockHeaderAndShortTxIDs CollidingCompact()
    {
        CBlock block{FixtureHeader()};
        block.vtx = {TxFromHex(kCoinbaseHex)};
        CBlockHeaderAndShortTxIDs cmpct{block, 42};
        // A second id that nothing matches keeps the pool scan going.
        cmpct.m_short_ids = {kCollidingId, 0x1234};
        return cmpct;
    }
};

TEST_F(CompactRebuildTest, InitDataAndFillBlock)
{
    const CBlock block{MakeBlock(4)};
    const CBlockHeaderAndShortTxIDs full{block, 7};
    // Starts from a copy of full, so header, nonce and keys stay valid and a case differs only in
    // its two lists.
    auto prefilled = [&](std::vector<PrefilledTx> entries, std::vector<uint64_t> ids) {
        CBlockHeaderAndShortTxIDs c{full};
        c.m_prefilled = std::move(entries);
        c.m_short_ids = std::move(ids);
        return c;
    };
    // The ids are distinct (0, 0x10000, 0x20000 and so on), so a refusal comes from the crowded
    // bucket and not from a repeated id.
    auto bucket_ids = [](uint64_t n) {
        std::vector<uint64_t> ids;
        for (uint64_t i = 0; i < n; ++i) ids.push_back(i << 16); // low 16 bits zero: all in bucket 0
        return ids;
    };
    std::vector<uint64_t> wide_ids;
    for (uint64_t i = 0; i < 65535; ++i) wide_ids.push_back(i);
    const CTransactionRef empty_tx{std::make_shared<const CTransaction>(CMutableTransaction{})};

    // Invalid is expected for records whose form is wrong, Failed for ones that short ids can run
    // into by chance, such as two equal ids. An empty available list means that no position is
    // looked at.
    struct Case {
        std::string what;
        CBlockHeaderAndShortTxIDs cmpct;
        std::vector<size_t> in_pool; // positions of block transactions entered into the pool
        ReadStatus init;
        std::vector<bool> available{};
    };
    std::vector<Case> cases;
    // Position 0 is available in each accepted case with a list, because the coinbase comes
    // prefilled and needs no pool.
    cases.push_back({"all in the pool", full, {1, 2, 3, 4}, ReadStatus::Ok, {true, true, true, true, true}});
    cases.push_back({"two in the pool", full, {2, 4}, ReadStatus::Ok, {true, false, true, false, true}});
    cases.push_back({"only a coinbase", prefilled({{0, block.vtx[0]}}, {}), {}, ReadStatus::Ok, {true}});
    // Prefilled indexes are gaps here too: the second 0 means 0 + 0 + 1 = 1. The three ids then
    // stand for positions 2, 3 and 4.
    cases.push_back({"prefilled 0, 0 is positions 0 and 1",
                     prefilled({{0, block.vtx[0]}, {0, block.vtx[1]}}, {full.m_short_ids[1], full.m_short_ids[2], full.m_short_ids[3]}),
                     {},
                     ReadStatus::Ok,
                     {true, true, false, false, false}});
    // The second entry lands on 0 + 2 + 1 = 3. Positions 1 and 2 would have to come from short
    // ids, and there is only one.
    cases.push_back({"prefilled after the last coverable position",
                     prefilled({{0, block.vtx[0]}, {2, block.vtx[3]}}, {full.m_short_ids[0]}), {}, ReadStatus::Invalid});
    // 65535 + 0 + 1 = 65536 leaves the 16-bit range. The 65535 ids fill all positions before it,
    // so a gap without ids cannot be the reason for the refusal.
    cases.push_back({"a running position past 65535",
                     prefilled({{65535, block.vtx[0]}, {0, block.vtx[1]}}, wide_ids), {}, ReadStatus::Invalid});
    cases.push_back({"a prefilled transaction without inputs and outputs", prefilled({{0, empty_tx}}, {}), {}, ReadStatus::Invalid});
    cases.push_back({"nothing at all", prefilled(std::vector<PrefilledTx>{}, {}), {}, ReadStatus::Invalid});
    cases.push_back({"a null header", CBlockHeaderAndShortTxIDs{}, {}, ReadStatus::Invalid});
    cases.push_back({"two equal short ids",
                     prefilled({{0, block.vtx[0]}}, {full.m_short_ids[0], full.m_short_ids[0]}), {1}, ReadStatus::Failed});
    // Twelve ids in a bucket are still accepted and the thirteenth is not; the two cases hold both
    // sides of that limit.
    cases.push_back({"12 ids in one bucket", prefilled({{0, block.vtx[0]}}, bucket_ids(12)), {}, ReadStatus::Ok});
    cases.push_back({"13 ids in one bucket", prefilled({{0, block.vtx[0]}}, bucket_ids(13)), {}, ReadStatus::Failed});
    {
        // 100000 different ids and the coinbase make 100001 transactions. As no id repeats, the
        // total is what gets the record refused.
        std::vector<uint64_t> too_many(100000, 0);
        for (uint64_t i = 0; i < too_many.size(); ++i) too_many[i] = i;
        cases.push_back({"more than 100000 transactions", prefilled({{0, block.vtx[0]}}, too_many), {}, ReadStatus::Invalid});
    }

    for (const auto& c : cases) {
        for (size_t pos : c.in_pool) Add(block.vtx[pos]);
        // A new object for each case, since InitData works only once on each.
        PartiallyDownloadedBlock partial{pool.get()};
        EXPECT_EQ(partial.InitData(c.cmpct, {}), c.init) << c.what;
        for (size_t i = 0; i < c.available.size(); ++i) EXPECT_EQ(partial.TxAvailableAt(i), c.available[i]) << c.what << " " << i;
        // Takes the case's transactions out again; left in the pool, they would fill positions
        // that a later case expects to be missing.
        for (size_t pos : c.in_pool) pool->removeRecursive(*block.vtx[pos], MemPoolRemovalReason::CONFLICT);
    }

    // Fills: the missing transactions in block order, exactly as many.
    Add(block.vtx[2]);
    // With 2 and 4 in the pool and the coinbase prefilled, positions 1 and 3 remain to be filled.
    Add(block.vtx[4]);
    struct Fill {
        std::string what;
        std::vector<CTransactionRef> missing;
        ReadStatus result;
    };
    // A wrong number of transactions is Invalid. With the right number they go into the gaps in
    // order, so block.vtx[4] ends up at position 3 and only the merkle root gives it away, which
    // is Failed.
    const Fill fills[] = {
        {"the missing two", {block.vtx[1], block.vtx[3]}, ReadStatus::Ok},
        {"one too few", {block.vtx[1]}, ReadStatus::Invalid},
        {"one too many", {block.vtx[1], block.vtx[3], block.vtx[3]}, ReadStatus::Invalid},
        {"a wrong transaction (merkle root mismatch)", {block.vtx[1], block.vtx[4]}, ReadStatus::Failed},
    };
    for (const auto& f : fills) {
        PartiallyDownloadedBlock partial{pool.get()};
        ASSERT_EQ(partial.InitData(full, {}), ReadStatus::Ok);
        CBlock out;
        EXPECT_EQ(partial.FillBlock(out, f.missing, false), f.result) << f.what;
        if (f.result == ReadStatus::Ok) {
            EXPECT_EQ(out.GetHash(), block.GetHash());
            ASSERT_EQ(out.vtx.size(), block.vtx.size());
            // The block hash covers just the header, so the transactions are compared one by one,
            // by wtxid to include the witnesses.
            for (size_t i = 0; i < out.vtx.size(); ++i) EXPECT_EQ(out.vtx[i]->GetWitnessHash(), block.vtx[i]->GetWitnessHash());
        }
    }
}

TEST_F(CompactRebuildTest, PoolAndRingMatches)
{
    const CBlock block{MakeBlock(3)};
    const CBlockHeaderAndShortTxIDs cmpct{block, 9};

    // From the ring alone, and with one transaction in both pool and ring:
    // that one keeps its position.
    Add(block.vtx[1]);
    // The first entry is also in the pool. Being the same wtxid, it is no collision and must not
    // clear position 1. The last entry is a slot that was never filled.
    Extra ring{{block.vtx[1]->GetWitnessHash(), block.vtx[1]}, {block.vtx[2]->GetWitnessHash(), block.vtx[2]}, {Wtxid{}, nullptr}};
    {
        PartiallyDownloadedBlock partial{pool.get()};
        ASSERT_EQ(partial.InitData(cmpct, ring), ReadStatus::Ok);
        EXPECT_TRUE(partial.TxAvailableAt(1));
        EXPECT_TRUE(partial.TxAvailableAt(2));
        EXPECT_FALSE(partial.TxAvailableAt(3));
        CBlock out;
        EXPECT_EQ(partial.FillBlock(out, {block.vtx[3]}, false), ReadStatus::Ok);
        EXPECT_EQ(out.GetHash(), block.GetHash());
    }

    // A short id aimed at a never-filled ring slot takes nothing from it.
    {
        CBlockHeaderAndShortTxIDs aimed{cmpct};
        // The third id belongs to position 3. It now equals the short id of a default Wtxid, which
        // is what the five empty slots of Extra(5) carry, so it matches them although they hold no
        // transaction.
        aimed.m_short_ids[2] = aimed.GetShortID(Wtxid{});
        PartiallyDownloadedBlock partial{pool.get()};
        ASSERT_EQ(partial.InitData(aimed, Extra(5)), ReadStatus::Ok);
        EXPECT_FALSE(partial.TxAvailableAt(3));
    }

    // Two transactions with one short id: the position stays empty and is
    // requested, whether both are in the pool or one is in the ring.
    const auto a{CollidingTx(kCollideA)};
    const auto b{CollidingTx(kCollideB)};
    const auto colliding{CollidingCompact()};
    // Stops here if the transactions or keys have changed and no longer collide; the checks below
    // would otherwise fail without showing why.
    ASSERT_EQ(colliding.GetShortID(a->GetWitnessHash()), kCollidingId);
    ASSERT_EQ(colliding.GetShortID(b->GetWitnessHash()), kCollidingId);
    Add(a);
    {
        PartiallyDownloadedBlock partial{pool.get()};
        ASSERT_EQ(partial.InitData(colliding, {}), ReadStatus::Ok);
        // With only a in the pool the id has a single match, so the position is filled. This shows
        // that it is b that empties it in the next block.
        EXPECT_TRUE(partial.TxAvailableAt(1));
    }
    {
        PartiallyDownloadedBlock partial{pool.get()};
        // Here b arrives from the ring after a has matched from the pool. The wtxids differ, so
        // neither is chosen.
        ASSERT_EQ(partial.InitData(colliding, {{b->GetWitnessHash(), b}}), ReadStatus::Ok);
        EXPECT_FALSE(partial.TxAvailableAt(1));
    }
    Add(b);
    {
        PartiallyDownloadedBlock partial{pool.get()};
        // Both are in the pool and a comes once more from the ring. The further match must not
        // fill the position that the collision has cleared.
        ASSERT_EQ(partial.InitData(colliding, {{a->GetWitnessHash(), a}}), ReadStatus::Ok);
        EXPECT_FALSE(partial.TxAvailableAt(1));
        // The fixture header's merkle root does not fit these transactions, so the mutation check
        // is replaced by one that reports nothing.
        partial.m_mutation_check_override = [](const CBlock&, bool) { return false; };
        CBlock out;
        // Positions 1 and 2 are both missing, so b goes to 1 and a to 2.
        ASSERT_EQ(partial.FillBlock(out, {b, a}, false), ReadStatus::Ok);
        EXPECT_EQ(out.vtx[1], b);
    }
    Check();
}

TEST_F(CompactRebuildTest, WitnessCommitmentIsCheckedOnlyWhenSegwitIsActive)
{
    // A coinbase with a commitment output but no witness reserved value.
    CBlock block{MakeBlock(1)};
    CMutableTransaction coinbase{*block.vtx[0]};
    std::vector<unsigned char> commitment{0xaa, 0x21, 0xa9, 0xed};
    // Four marker bytes and a 32-byte hash, left as zeros, make 36. The content hardly matters,
    // because the coinbase has no witness to check it with.
    commitment.resize(36, 0);
    coinbase.vout.emplace_back(0, CScript() << OP_RETURN << commitment);
    block.vtx[0] = std::make_shared<const CTransaction>(std::move(coinbase));
    // The added output changes the coinbase's txid and with it the root. Without this line the
    // fill would fail for segwit false as well.
    block.hashMerkleRoot = BlockMerkleRoot(block);
    const CBlockHeaderAndShortTxIDs cmpct{block, 1};
    for (const bool segwit : {false, true}) {
        PartiallyDownloadedBlock partial{pool.get()};
        ASSERT_EQ(partial.InitData(cmpct, {}), ReadStatus::Ok);
        CBlock out;
        // The same block and the same fill give both results: without segwit the matching merkle
        // root is enough, with it the missing reserved value makes the check fail.
        EXPECT_EQ(partial.FillBlock(out, {block.vtx[1]}, segwit), segwit ? ReadStatus::Failed : ReadStatus::Ok) << segwit;
    }
}

TEST_F(CompactRebuildTest, ObjectIsUsedOnce)
{
    const CBlock block{MakeBlock(2)};
    const CBlockHeaderAndShortTxIDs cmpct{block, 3};
    PartiallyDownloadedBlock partial{pool.get()};
    EXPECT_FALSE(partial.TxAvailableAt(0)); // nothing before InitData
    ASSERT_EQ(partial.InitData(cmpct, {}), ReadStatus::Ok);
    // Refused although the data is the same valid record: the object is already set up.
    EXPECT_EQ(partial.InitData(cmpct, {}), ReadStatus::Invalid);
    CBlock out;
    ASSERT_EQ(partial.FillBlock(out, {block.vtx[1], block.vtx[2]}, false), ReadStatus::Ok);
    // A successful fill uses up the object. Even the prefilled coinbase is gone, and a second fill
    // with the right transactions is Invalid.
    EXPECT_FALSE(partial.TxAvailableAt(0));
    EXPECT_EQ(partial.FillBlock(out, {block.vtx[1], block.vtx[2]}, false), ReadStatus::Invalid);
}

} // namespace
