/*
 * Checks the block and header types by comparing exact bytes and hashes. Hex strings are decoded
 * through two local readers into objects, whose fields and hashes are compared with known values,
 * and the objects are then written back to hex to show that nothing moved. Transactions inside a
 * block follow the witness setting that wraps the stream operation, so reading and writing must
 * name the same form to agree. The genesis cases go the other way, building a block field by field
 * and hashing it.
 */
#include <primitives/block.h>

#include <consensus/fixtures.h>
#include <lib/hex.h>
#include <lib/serhex.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testlib::SerHex;

// Fails the test when bytes are left over, so a type that reads too few fields is caught even if
// the values look right. The check is not fatal and the object is still returned. The decoded
// bytes need a named variable because SpanReader only views them.
template <typename T>
T ReadHex(std::string_view hex)
{
    const auto bytes = testlib::FromHex(hex);
    T obj;
    SpanReader reader{bytes};
    reader >> obj;
    EXPECT_TRUE(reader.empty()) << hex.substr(0, 32);
    return obj;
}

// The params object wraps the block and decides whether witness data is recognised. Unlike ReadHex
// this does not look for leftover bytes, so a block read in the wrong form can still be returned
// and examined.
CBlock ReadBlock(std::string_view hex, const TransactionSerializationParams& params)
{
    const auto bytes = testlib::FromHex(hex);
    CBlock block;
    SpanReader{bytes} >> params(block);
    return block;
}

} // namespace

// Genesis blocks rebuilt from their description: the coinbase's scriptSig
// pushes the script numbers 486604799 and 4 and the timestamp text, its txid is the
// merkle root, and the header hashes to the network's genesis hash. The
// expected values were computed with Python's hashlib (testnet4's are also
// the published ones).
TEST(BlockTests, GenesisBlocksFromTheirDescription)
{
    // The merkle root and hash are written in GetHex order, last stored byte first, while the
    // script is in plain byte order.
    struct Case {
        std::string_view text;
        std::string script_pub_key;
        CAmount reward;
        uint32_t time, nonce, bits;
        std::string_view merkle_root, hash;
    };
    const Case cases[] = {
        {"Zedozir Urer",
         "41046eace0f08b350158f234aa9c95a8152835dd2c8e663c2ab0dde1ad138918ec613eaaafecb9afaeb83c016349b515c4bbd909f634c1e5"
         "32c24ad7138aeabeaed9ac",
         2000000000, 1765708687, 907421, 0x1e0ffff0,
         "655a6a0ce29f55c845496604e860bfdb06f7251bb4b9767d474396d010a80189",
         "00000172652ee93369a48d18e09c2c68893fd879021aa157625449b89a7da363"},
        {"03/May/2024 000000000000000000001ebd58c244970b3aa9d783bb001011fbe8ea8e98e00e",
         "21" + std::string(66, '0') + "ac", 5000000000, 1714777860, 393743547,
         0x1d00ffff, "7aa0a7ae1e223414cb807e40cd57e667b718e42aaf9306db9102fe28912b7b4e",
         "00000000da84f2bafbbc53dee25a72ae507ff4914b867c565be350b0da8bf043"},
    };
    for (const auto& c : cases) {
        CMutableTransaction coinbase;
        coinbase.version = 1;
        // The input's outpoint and sequence keep their defaults. They are part of the hashed
        // bytes, so a change in those defaults shows up as a wrong txid.
        coinbase.vin.resize(1);
        // 4 is pushed as data (01 04), not as OP_4.
        coinbase.vin[0].scriptSig.PushInt64(486604799) << std::vector<unsigned char>{0x04}
                                                        << std::vector<unsigned char>(c.text.begin(), c.text.end());
        const auto spk = testlib::FromHex(c.script_pub_key);
        coinbase.vout.emplace_back(c.reward, CScript(spk.begin(), spk.end()));

        CBlock genesis;
        genesis.nVersion = 1;
        genesis.nTime = c.time;
        genesis.nBits = c.bits;
        genesis.nNonce = c.nonce;
        genesis.vtx.push_back(std::make_shared<const CTransaction>(std::move(coinbase)));
        // With one transaction there is nothing to pair, so its txid is the root itself. It has to
        // be set before GetHash is called, since the header hash covers it.
        genesis.hashMerkleRoot = genesis.vtx[0]->GetHash().ToUint256();

        EXPECT_EQ(genesis.hashMerkleRoot.GetHex(), c.merkle_root) << c.text;
        EXPECT_EQ(genesis.GetHash().GetHex(), c.hash) << c.text;
        // 4 + 32 + 32 + 4 + 4 + 4 bytes.
        EXPECT_EQ(GetSerializeSize(genesis.GetBlockHeader()), 80u);

        // The block is its 80 header bytes, the count and the transaction.
        const std::string block_hex = SerHex(TX_SER_WITH_WITNESS(genesis));
        // The coinbase has no witness, so its witness form falls back to the legacy bytes and the
        // two sides can match.
        EXPECT_EQ(block_hex, SerHex(genesis.GetBlockHeader()) + "01" + SerHex(TX_SER_NO_WITNESS(*genesis.vtx[0])));
    }
}

TEST(BlockTests, HeaderLayout)
{
    const CBlockHeader header = ReadHex<CBlockHeader>(fixtures::kHeader);
    EXPECT_EQ(header.nVersion, 0x20000000);
    EXPECT_EQ(header.hashPrevBlock.GetHex(), "08328dc1adb267f73b04312f134b31946335ff92d51c23f662c8eda5d8948c37");
    EXPECT_EQ(header.nTime, 1765708987u);
    EXPECT_EQ(header.nBits, 0x1e0ffff0u);
    EXPECT_EQ(header.nNonce, 42u);
    EXPECT_EQ(header.GetHash().GetHex(), fixtures::kHeaderHash);
    EXPECT_EQ(SerHex(header), fixtures::kHeader);
    EXPECT_FALSE(header.IsNull());
    EXPECT_TRUE(CBlockHeader{}.IsNull());

    // Offsets 0, 4, 36, 68, 72, 76.
    CBlockHeader marked;
    marked.nVersion = -2;
    marked.hashPrevBlock.data()[0] = 0xaa;
    // The root starts at byte 36, so its last byte lands at 36 + 31 = 67, which is hex digit 134.
    marked.hashMerkleRoot.data()[31] = 0xbb;
    marked.nTime = 0x01020304;
    marked.nBits = 0x05060708;
    marked.nNonce = 0x090a0b0c;
    const std::string hex = SerHex(marked);
    // Fatal on a wrong length, because the substr calls below throw when they start past the end.
    ASSERT_EQ(hex.size(), 160u);
    EXPECT_EQ(hex.substr(0, 8), "feffffff");
    EXPECT_EQ(hex.substr(8, 2), "aa");
    EXPECT_EQ(hex.substr(2 * 67, 2), "bb");
    // The last twelve bytes are time, bits and nonce, each little-endian: 0x01020304 becomes
    // 04030201.
    EXPECT_EQ(hex.substr(2 * 68), "04030201" "08070605" "0c0b0a09");
}

TEST(BlockTests, BlockCarriesTheStreamsTransactionForm)
{
    // Both forms share one header. Reading does not compare the header's merkle root with the
    // transactions.
    const std::string witness_hex =
        std::string{fixtures::kHeader} + "02" + std::string{fixtures::kCoinbase.witness} + std::string{fixtures::kSegwit.witness};
    const std::string legacy_hex =
        std::string{fixtures::kHeader} + "02" + std::string{fixtures::kCoinbase.legacy} + std::string{fixtures::kSegwit.legacy};

    const CBlock block = ReadBlock(witness_hex, TX_SER_WITH_WITNESS);
    ASSERT_EQ(block.vtx.size(), 2u);
    EXPECT_EQ(block.GetHash().GetHex(), fixtures::kHeaderHash);
    EXPECT_EQ(block.vtx[0]->GetWitnessHash().GetHex(), fixtures::kCoinbase.wtxid);
    EXPECT_EQ(block.vtx[1]->GetWitnessHash().GetHex(), fixtures::kSegwit.wtxid);
    EXPECT_TRUE(block.vtx[0]->IsCoinBase());
    EXPECT_EQ(SerHex(TX_SER_WITH_WITNESS(block)), witness_hex);
    EXPECT_EQ(SerHex(TX_SER_NO_WITNESS(block)), legacy_hex);

    const CBlock stripped = ReadBlock(legacy_hex, TX_SER_NO_WITNESS);
    ASSERT_EQ(stripped.vtx.size(), 2u);
    // The txid leaves the witness out, so both forms of the same transaction agree on it.
    EXPECT_EQ(stripped.vtx[1]->GetHash(), block.vtx[1]->GetHash());
    EXPECT_FALSE(stripped.vtx[1]->HasWitness());
    // The block hash covers only the header, so dropping witnesses cannot change it.
    EXPECT_EQ(stripped.GetHash(), block.GetHash());

    // Witness bytes on a stream that does not allow them are misread: the
    // marker is an empty input list, the flag an output count.
    const CBlock misread = ReadBlock(witness_hex, TX_SER_NO_WITNESS);
    ASSERT_FALSE(misread.vtx.empty());
    EXPECT_TRUE(misread.vtx[0]->vin.empty());
    EXPECT_EQ(misread.vtx[0]->vout.size(), 1u);
}

TEST(BlockTests, ReadingClearsTheCheckMemos)
{
    const std::string hex = std::string{fixtures::kHeader} + "01" + std::string{fixtures::kCoinbase.witness};
    const auto bytes = testlib::FromHex(hex);
    CBlock block;
    // All three start out true, so a false afterwards can only come from the read. A memo that
    // survived would vouch for contents that have been replaced.
    block.m_checked = block.m_checked_merkle_root = block.m_checked_witness_commitment = true;
    SpanReader{bytes} >> TX_SER_WITH_WITNESS(block);
    EXPECT_FALSE(block.m_checked);
    EXPECT_FALSE(block.m_checked_merkle_root);
    EXPECT_FALSE(block.m_checked_witness_commitment);
    // The memos are never part of the bytes.
    block.m_checked = true;
    EXPECT_EQ(SerHex(TX_SER_WITH_WITNESS(block)), hex);
}

TEST(BlockTests, BlockText)
{
    // The header fields fill one line and the transaction follows, indented by two spaces. The
    // version has a 0x prefix and nBits does not, though both are hex.
    CBlock block = ReadBlock(std::string{fixtures::kHeader} + "01" + std::string{fixtures::kCoinbase.witness}, TX_SER_WITH_WITNESS);
    EXPECT_EQ(block.ToString(),
              "CBlock(hash=" + std::string{fixtures::kHeaderHash} +
                  ", ver=0x20000000, hashPrevBlock=08328dc1adb267f73b04312f134b31946335ff92d51c23f662c8eda5d8948c37"
                  ", hashMerkleRoot=" + block.hashMerkleRoot.GetHex() +
                  ", nTime=1765708987, nBits=1e0ffff0, nNonce=42, vtx=1)\n"
                  "  " + block.vtx[0]->ToString() + "\n");
}

TEST(BlockTests, LocatorLayout)
{
    CBlockLocator locator;
    EXPECT_TRUE(locator.IsNull());
    // 70016 is 0x00011180, stored little-endian as 80 11 01 00.
    EXPECT_EQ(SerHex(locator), "80110100" "00"); // version 70016, no hashes

    uint256 a, b;
    a.data()[0] = 0xaa;
    b.data()[31] = 0xbb;
    locator = CBlockLocator{std::vector<uint256>{a, b}};
    EXPECT_FALSE(locator.IsNull());
    const std::string hex = SerHex(locator);
    // The 02 is the hash count. The hashes follow in stored byte order, not in the reversed order
    // GetHex prints.
    EXPECT_EQ(hex, "80110100" "02" + testlib::ToHex(a.data(), 32) + testlib::ToHex(b.data(), 32));

    // The version field is ignored on reading.
    const CBlockLocator back = ReadHex<CBlockLocator>("ffffffff" + hex.substr(8));
    // Dropping eight hex digits removed the four version bytes, and ffffffff took their place.
    EXPECT_EQ(back.vHave, (std::vector<uint256>{a, b}));
}
