// The "tx" record: the stored form of a wallet transaction and of its state.
#include <primitives/transaction.h>
#include <streams.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>

#include "walletrec_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

using namespace wallet;
using namespace wallettest;
using testlib::FromHex;
using testlib::ToHex;

namespace {

// Version 2, one input spending 0101..01:0 with an empty script, one output
// of 1000 to OP_TRUE, lock time 0; no witness.
const std::string TX{"02000000" "01" "0101010101010101010101010101010101010101010101010101010101010101" "00000000" "00"
                     "ffffffff" "01" "e803000000000000" "0151" "00000000"};
// sha256(sha256(TX bytes)), Python's hashlib.
const std::string TXID{"a9d79c6232b065069876af60d693436ed1d8136419ef3fc8d28dd31919ff1ac0"};
const std::string ZERO{"0000000000000000000000000000000000000000000000000000000000000000"};
const std::string ONE{"0100000000000000000000000000000000000000000000000000000000000000"};
const std::string BLOCK{"b10cb10cb10cb10cb10cb10cb10cb10cb10cb10cb10cb10cb10cb10cb10cb10c"};
const std::string TIME{"00105e5f"}; // received at 0x5f5e1000

// A stored value: transaction, block hash, no hashes, index, no prior
// transactions, the annotations, no order form, zero, time, zero, zero.
std::string Value(const std::string& hash, const std::string& index, const std::string& map)
{
    return TX + hash + "00" + index + "00" + map + "00" "00000000" + TIME + "00" "00";
}

CTransactionRef Tx()
{
    DataStream s{FromHex(TX)};
    CTransactionRef tx;
    s >> TX_SER_WITH_WITNESS(tx);
    return tx;
}

CWalletTx Read(const std::string& hex)
{
    DataStream s{FromHex(hex)};
    CWalletTx wtx{nullptr, TxStateInactive{}};
    s >> wtx;
    return wtx;
}

std::string Write(const CWalletTx& wtx)
{
    DataStream s;
    s << wtx;
    return ToHex(s);
}

uint256 Hash(const std::string& hex) { return uint256{std::span<const unsigned char>{FromHex(hex)}}; }

class WalletTxRecordTest : public SQLiteWalletTest
{
};

} // namespace

TEST_F(WalletTxRecordTest, MempoolTransactionWorkedVector)
{
    CWalletTx wtx{Tx(), TxStateInMempool{}};
    wtx.nOrderPos = 7;
    wtx.nTimeReceived = 0x5f5e1000;
    {
        WalletBatch batch{*m_db};
        ASSERT_TRUE(batch.WriteTx(wtx));
    }
    // "fromaccount" with the empty value, "n" with "7".
    const std::string value{Value(ZERO, "00000000", "02" "0b66726f6d6163636f756e74" "00" "016e" "0137")};
    const Records records{CloseAndReadHex()};
    EXPECT_EQ(records, (Records{{"027478" + TXID, value}}));

    const CWalletTx back{Read(value)};
    ASSERT_TRUE(std::holds_alternative<TxStateInactive>(back.m_state));
    EXPECT_FALSE(std::get<TxStateInactive>(back.m_state).abandoned);
    EXPECT_EQ(back.nOrderPos, 7);
    EXPECT_EQ(back.nTimeSmart, 0U);
    EXPECT_EQ(back.nTimeReceived, 0x5f5e1000U);
    EXPECT_TRUE(back.mapValue.empty());
    EXPECT_EQ(back.GetHash().ToUint256(), Hash(TXID));
}

TEST(WalletTxStateTests, StatesAsStoredPairs)
{
    struct Case {
        TxState state;
        std::string hash;
        int index;
    };
    const Case cases[] = {
        {TxStateConfirmed{Hash(BLOCK), 100, 3}, BLOCK, 3},
        {TxStateInMempool{}, ZERO, 0},
        {TxStateBlockConflicted{Hash(BLOCK), 100}, BLOCK, -1},
        {TxStateInactive{false}, ZERO, 0},
        {TxStateInactive{true}, ONE, -1},
        {TxStateUnrecognized{Hash(BLOCK), -7}, BLOCK, -7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToHex(TxStateSerializedBlockHash(c.state)), c.hash) << c.state.index();
        EXPECT_EQ(TxStateSerializedIndex(c.state), c.index) << c.state.index();
    }
}

TEST(WalletTxStateTests, StoredPairsAsStates)
{
    // Variant index: 0 confirmed, 2 conflicted, 3 inactive, 4 unrecognized.
    struct Case {
        std::string hash;
        int index;
        size_t state;
        bool abandoned;
    };
    const Case cases[] = {
        {ZERO, 0, 3, false}, {ZERO, 5, 4, false}, {ZERO, -1, 4, false},
        {ONE, -1, 3, true},  {ONE, 0, 4, false},  {ONE, 2, 4, false},
        {BLOCK, 0, 0, false}, {BLOCK, 9, 0, false}, {BLOCK, -1, 2, false}, {BLOCK, -2, 4, false},
    };
    for (const Case& c : cases) {
        const TxState state{TxStateInterpretSerialized(Hash(c.hash), c.index)};
        ASSERT_EQ(state.index(), c.state) << c.hash << " " << c.index;
        if (const auto* confirmed{std::get_if<TxStateConfirmed>(&state)}) {
            EXPECT_EQ(confirmed->confirmed_block_height, -1);
            EXPECT_EQ(confirmed->position_in_block, c.index);
        }
        if (const auto* conflicted{std::get_if<TxStateBlockConflicted>(&state)}) {
            EXPECT_EQ(conflicted->conflicting_block_height, -1);
        }
        if (const auto* inactive{std::get_if<TxStateInactive>(&state)}) {
            EXPECT_EQ(inactive->abandoned, c.abandoned);
        }
        // Whatever it reads as, it is written back as it came.
        EXPECT_EQ(ToHex(TxStateSerializedBlockHash(state)), c.hash);
        EXPECT_EQ(TxStateSerializedIndex(state), c.index);
    }

    // Through the whole value: an unrecognized pair survives a rewrite.
    const std::string stored{Value(ZERO, "05000000", "01" "0b66726f6d6163636f756e74" "00")};
    EXPECT_EQ(Write(Read(stored)), stored);
}

TEST(WalletTxStateTests, SpecialAnnotations)
{
    // "n" not a number, "spent", "timesmart" beyond 32 bits, and a comment.
    const CWalletTx odd{Read(Value(ZERO, "00000000",
                                   "04" "016e" "03616263" "057370656e74" "0131" "0974696d65736d617274"
                                   "0a35303030303030303030" "07636f6d6d656e74" "0178"))};
    EXPECT_EQ(odd.nOrderPos, 0);
    EXPECT_EQ(odd.nTimeSmart, 705032704U);
    EXPECT_EQ(odd.mapValue, (mapValue_t{{"comment", "x"}}));

    const CWalletTx plain{Read(Value(ZERO, "00000000", "00"))};
    EXPECT_EQ(plain.nOrderPos, -1);
    EXPECT_EQ(plain.nTimeSmart, 0U);

    // A caller's "fromaccount" is written empty; "n" and "timesmart" come
    // from the members.
    CWalletTx wtx{Tx(), TxStateInactive{}};
    wtx.nTimeReceived = 0x5f5e1000;
    wtx.mapValue = {{"fromaccount", "abc"}, {"comment", "x"}};
    wtx.nOrderPos = -1;
    wtx.nTimeSmart = 7;
    EXPECT_EQ(Write(wtx), Value(ZERO, "00000000",
                                "03" "07636f6d6d656e74" "0178" "0b66726f6d6163636f756e74" "00"
                                "0974696d65736d617274" "0137"));
    EXPECT_EQ(wtx.mapValue.at("fromaccount"), "abc");
}

TEST(WalletTxStateTests, OldFieldsAreReadAndDropped)
{
    // One hash in field 3; one prior transaction (itself, a hash, one
    // branch hash, an index) in field 5; non-zero bytes in fields 8, 10, 11.
    const std::string old{TX + BLOCK + "01" + ZERO + "02000000" + "01" + TX + BLOCK + "01" + BLOCK + "03000000" +
                          "00" "00" "05000000" + TIME + "01" "01"};
    const CWalletTx wtx{Read(old)};
    ASSERT_TRUE(std::holds_alternative<TxStateConfirmed>(wtx.m_state));
    EXPECT_EQ(std::get<TxStateConfirmed>(wtx.m_state).position_in_block, 2);
    EXPECT_EQ(wtx.nTimeReceived, 0x5f5e1000U);
    EXPECT_EQ(Write(wtx), TX + BLOCK + "00" "02000000" "00" "01" "0b66726f6d6163636f756e74" "00" "00" "00000000" +
                              TIME + "00" "00");
}

TEST(WalletTxStateTests, CutValueFails)
{
    const auto value{FromHex(Value(ZERO, "00000000", "01" "0b66726f6d6163636f756e74" "00"))};
    for (size_t len = 0; len < value.size(); ++len) {
        DataStream s{std::span{value.data(), len}};
        CWalletTx wtx{nullptr, TxStateInactive{}};
        try {
            s >> wtx;
            ADD_FAILURE() << "read " << len << " bytes";
        } catch (const std::ios_base::failure& e) {
            EXPECT_EQ(std::string{e.what()}.rfind("DataStream::read(): end of data", 0), 0U) << len << ": " << e.what();
        }
    }
}
