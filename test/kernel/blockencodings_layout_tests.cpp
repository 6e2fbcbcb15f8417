/*
 * Pins the serialized bytes of compact blocks, of requests for block transactions and of the
 * answers to them. The layout tests fill an object by hand, compare its hex with a string put
 * together field by field, then read that string back and compare the fields. The limit checks
 * feed boundary payloads through a helper that turns a stream failure into its text, with an empty
 * text meaning success. A second helper compares only the start of that text.
 */
#include <blockencodings.h>

#include <consensus/fixtures.h>
#include <lib/hex.h>
#include <lib/serhex.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testlib::SerHex;

CTransactionRef TxFromHex(std::string_view hex)
{
    DataStream ds{testlib::FromHex(hex)};
    CTransactionRef tx;
    ds >> TX_SER_WITH_WITNESS(tx);
    return tx;
}

// The error text of reading hex into T (empty when it reads).
template <typename T>
std::string ReadError(const std::string& hex)
{
    // Only stream failures become text; another exception type leaves the function and fails the
    // test. Bytes left over after the object go unnoticed, so callers that care check the stream
    // themselves.
    DataStream ds{testlib::FromHex(hex)};
    T obj;
    try {
        ds >> obj;
    } catch (const std::ios_base::failure& e) {
        return e.what();
    }
    return "";
}

// what() may carry the library's own suffix after the text.
::testing::AssertionResult StartsWith(const std::string& what, std::string_view text)
{
    // An empty what does not start with a non-empty text, so a payload that reads when it should
    // be refused fails here too.
    if (what.starts_with(text)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << what << "\" does not start with \"" << text << "\"";
}

// A hash in wire order: the given byte, then 31 zero bytes. uint256::FromHex takes the reverse
// order, which is why the tests put the same byte at the end there.
std::string HashHex(unsigned char first)
{
    return testlib::ToHex(std::vector<unsigned char>{first}) + std::string(62, '0');
}

} // namespace

TEST(BlockEncodingsTests, CompactBlockLayout)
{
    CBlockHeaderAndShortTxIDs cmpct;
    const auto header = testlib::FromHex(fixtures::kHeader);
    SpanReader{header} >> cmpct.m_header;
    // Integers go out lowest byte first: the nonce becomes efcdab8967452301 and the id
    // 0xffeeddccbbaa becomes aabbccddeeff. Unequal bytes make a swapped order visible.
    cmpct.m_nonce = 0x0123456789abcdef;
    cmpct.m_short_ids = {0xffeeddccbbaa, 1};
    cmpct.m_prefilled.push_back({0, TxFromHex(fixtures::kCoinbase.witness)});

    // header, nonce, 6-byte short ids, then index and transaction (witness form)
    const std::string hex = std::string{fixtures::kHeader} + "efcdab8967452301" + "02" + "aabbccddeeff" + "010000000000" +
                            "01" + "00" + std::string{fixtures::kCoinbase.witness};
    EXPECT_EQ(SerHex(cmpct), hex);

    DataStream ds{testlib::FromHex(hex)};
    CBlockHeaderAndShortTxIDs back;
    ds >> back;
    EXPECT_TRUE(ds.empty());
    EXPECT_EQ(back.m_header.GetHash().GetHex(), fixtures::kHeaderHash);
    EXPECT_EQ(back.m_nonce, cmpct.m_nonce);
    EXPECT_EQ(back.m_short_ids, cmpct.m_short_ids);
    ASSERT_EQ(back.m_prefilled.size(), 1u);
    EXPECT_EQ(back.m_prefilled[0].m_index, 0);
    EXPECT_EQ(back.m_prefilled[0].m_tx->GetWitnessHash().GetHex(), fixtures::kCoinbase.wtxid);

    // A prefilled index is kept as sent, written as CompactSize.
    cmpct.m_prefilled[0].m_index = 0xffff;
    // Looks for the count 01, the index 65535 as fd ffff, and the first four bytes of the
    // transaction directly after it.
    EXPECT_NE(SerHex(cmpct).find("01fdffff" + std::string{fixtures::kCoinbase.witness.substr(0, 8)}), std::string::npos);
}

TEST(BlockEncodingsTests, CompactBlockLimits)
{
    // A short id must fit 48 bits.
    CBlockHeaderAndShortTxIDs cmpct;
    cmpct.m_short_ids = {uint64_t{1} << 48};
    DataStream ds;
    try {
        ds << cmpct;
        ADD_FAILURE();
    } catch (const std::ios_base::failure& e) {
        EXPECT_TRUE(StartsWith(e.what(), "CustomUintFormatter value out of range"));
    }
    cmpct.m_short_ids = {(uint64_t{1} << 48) - 1};
    // The header takes 80 bytes and the nonce 8, so hex digit 176 is where the count of short ids
    // starts. After it come the six ff bytes of the largest id and a zero count of prefilled
    // transactions.
    EXPECT_EQ(SerHex(cmpct).substr(176), "01ffffffffffff00");

    const std::string head = std::string{fixtures::kHeader} + "0000000000000000";
    const std::string coinbase{fixtures::kCoinbase.witness};
    // A prefilled index above 16 bits.
    EXPECT_TRUE(StartsWith(ReadError<CBlockHeaderAndShortTxIDs>(head + "00" + "01" + "fe00000100" + coinbase),
                           "CompactSize exceeds limit of type"));
    // More than 65535 transactions in all; exactly 65535 is fine.
    std::string ids;
    for (int i = 0; i < 65535; ++i) ids += "000000000000";
    // fdffff is the count 65535 in its three-byte form. One prefilled transaction on top of it
    // makes 65536, the first total to be refused.
    EXPECT_EQ(ReadError<CBlockHeaderAndShortTxIDs>(head + "fdffff" + ids + "00"), "");
    EXPECT_TRUE(StartsWith(ReadError<CBlockHeaderAndShortTxIDs>(head + "fdffff" + ids + "01" + "00" + coinbase),
                           "indexes overflowed 16 bits"));
}

TEST(BlockEncodingsTests, BlockTransactionsRequestIsDifferential)
{
    BlockTransactionsRequest req;
    req.m_block_hash = *uint256::FromHex(std::string(62, '0') + "aa");
    req.m_indexes = {0, 1, 5};
    // Each index is written as its distance from the one before, less one: 0, then 1 - 0 - 1 = 0,
    // then 5 - 1 - 1 = 3.
    const std::string hex = HashHex(0xaa) + "03" "00" "00" "03";
    EXPECT_EQ(SerHex(req), hex);

    DataStream ds{testlib::FromHex(hex)};
    BlockTransactionsRequest back;
    ds >> back;
    EXPECT_EQ(back.m_block_hash, req.m_block_hash);
    EXPECT_EQ(back.m_indexes, req.m_indexes);

    // Positions must increase strictly when written, and fit 16 bits when read.
    req.m_indexes = {3, 3};
    DataStream out;
    try {
        out << req;
        ADD_FAILURE();
    } catch (const std::ios_base::failure& e) {
        EXPECT_TRUE(StartsWith(e.what(), "differential value overflow"));
    }
    const std::string h = HashHex(0);
    // 65535 is the highest index. A following gap of 0 means 65536 and is refused. With 0x8000
    // first, a gap of 0x7fff gives 32768 + 32767 + 1 = 65536, also refused, while 0x7ffe lands on
    // 65535 and reads.
    EXPECT_EQ(ReadError<BlockTransactionsRequest>(h + "01" "fdffff"), "");
    EXPECT_TRUE(StartsWith(ReadError<BlockTransactionsRequest>(h + "02" "fdffff" "00"), "differential value overflow"));
    EXPECT_TRUE(StartsWith(ReadError<BlockTransactionsRequest>(h + "02" "fd0080" "fdff7f"), "differential value overflow"));
    EXPECT_EQ(ReadError<BlockTransactionsRequest>(h + "02" "fd0080" "fdfe7f"), "");
}

TEST(BlockEncodingsTests, BlockTransactionsLayout)
{
    BlockTransactions txs;
    txs.m_block_hash = *uint256::FromHex(std::string(62, '0') + "bb");
    txs.m_txs = {TxFromHex(fixtures::kCoinbase.witness), TxFromHex(fixtures::kSegwit.witness)};
    // The transactions follow the count with no positions of their own, so their order is all that
    // ties them to the request.
    const std::string hex =
        HashHex(0xbb) + "02" + std::string{fixtures::kCoinbase.witness} + std::string{fixtures::kSegwit.witness};
    EXPECT_EQ(SerHex(txs), hex);

    DataStream ds{testlib::FromHex(hex)};
    BlockTransactions back;
    ds >> back;
    EXPECT_TRUE(ds.empty());
    EXPECT_EQ(back.m_block_hash, txs.m_block_hash);
    ASSERT_EQ(back.m_txs.size(), 2u);
    // The witness hash is compared because the txid would stay the same if the witness were lost.
    EXPECT_EQ(back.m_txs[1]->GetWitnessHash().GetHex(), fixtures::kSegwit.wtxid);
}
