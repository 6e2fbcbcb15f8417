#include <merkleblock.h>

#include <consensus/fixtures.h>
#include <lib/hex.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Header, transaction count, hashes, then the flags packed least significant
// bit first: 10 flags take 2 bytes and come back as 16.
TEST(MerkleBlockTests, Layout)
{
    const auto header_bytes = testlib::FromHex(fixtures::kHeader);
    CMerkleBlock mb;
    SpanReader{header_bytes} >> mb.m_header;
    mb.m_txn.m_transactions = 7;
    uint256 a, b;
    a.data()[0] = 0xaa;
    b.data()[31] = 0xbb;
    mb.m_txn.m_hashes = {a, b};
    const std::vector<bool> flags{true, false, true, true, false, false, false, false, true, true};
    mb.m_txn.m_bits = flags;
    mb.m_matched_txn.emplace_back(3, Txid::FromUint256(a)); // not part of the bytes

    DataStream ds;
    ds << mb;
    const std::string expected = std::string{fixtures::kHeader} + "07000000" + "02" + testlib::ToHex(a.data(), 32) +
                                 testlib::ToHex(b.data(), 32) + "02" + "0d03";
    EXPECT_EQ(testlib::ToHex(ds), expected);

    CMerkleBlock back;
    EXPECT_TRUE(back.m_txn.m_bad);
    ds >> back;
    EXPECT_TRUE(ds.empty());
    EXPECT_EQ(back.m_header.GetHash(), mb.m_header.GetHash());
    EXPECT_EQ(back.m_txn.m_transactions, 7u);
    EXPECT_EQ(back.m_txn.m_hashes, mb.m_txn.m_hashes);
    std::vector<bool> padded = flags;
    padded.resize(16, false);
    EXPECT_EQ(back.m_txn.m_bits, padded);
    EXPECT_FALSE(back.m_txn.m_bad);
    EXPECT_TRUE(back.m_matched_txn.empty());

    // No flags at all: an empty byte string.
    CPartialMerkleTree empty;
    DataStream es;
    es << empty;
    EXPECT_EQ(testlib::ToHex(es), "00000000" "00" "00");
}
