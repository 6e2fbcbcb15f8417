// The "tx" record: the stored form of a wallet transaction and of its state.
#include <primitives/transaction.h>
#include <streams.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>

#include "mockdb.h"
#include "wallet_rig.h"
#include "walletrec_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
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
// Stored in place of a block hash when the transaction is in the mempool or merely inactive. With
// index 0 it reads back as inactive.
const std::string ZERO{"0000000000000000000000000000000000000000000000000000000000000000"};
// The number one with its low byte first, which is how the record lays out a hash. Paired with
// index -1 it marks an abandoned transaction.
const std::string ONE{"0100000000000000000000000000000000000000000000000000000000000000"};
const std::string BLOCK{"b10cb10cb10cb10cb10cb10cb10cb10cb10cb10cb10cb10cb10cb10cb10cb10c"};
// Four bytes, low byte first, so 0x5f5e1000 becomes 00 10 5e 5f.
const std::string TIME{"00105e5f"}; // received at 0x5f5e1000

// A stored value: transaction, block hash, no hashes, index, no prior
// transactions, the annotations, no order form, zero, time, zero, zero.
std::string Value(const std::string& hash, const std::string& index, const std::string& map)
{
    // The caller passes index as four bytes, low byte first ("05000000" is 5), and map with its
    // own leading entry count. Neither is checked here, so a wrong length shifts the fields behind
    // it.
    return TX + hash + "00" + index + "00" + map + "00" "00000000" + TIME + "00" "00";
}

CTransactionRef Tx()
{
    // Goes through the transaction's own deserializer, so the txid is computed from the parsed
    // bytes and can be compared with the separately computed TXID.
    DataStream s{FromHex(TX)};
    CTransactionRef tx;
    s >> TX_SER_WITH_WITNESS(tx);
    return tx;
}

// Parses a record value without a database or loader. Stream errors pass through to the caller,
// which the tests of cut and malformed values rely on when they use the same steps inline.
CWalletTx Read(const std::string& hex)
{
    DataStream s{FromHex(hex)};
    // The null transaction and the inactive state are placeholders; the read below replaces both.
    CWalletTx wtx{nullptr, TxStateInactive{}};
    s >> wtx;
    return wtx;
}

// Counterpart of Read, but not an exact inverse: old fields are emptied and "fromaccount" is
// added, so a value survives Read and Write unchanged only if it already has the current form.
std::string Write(const CWalletTx& wtx)
{
    DataStream s;
    s << wtx;
    return ToHex(s);
}

// Takes the bytes in the order written, without the reversal used when a hash is displayed, so
// constants here match the record bytes. The input must be 64 hex digits. The temporary from
// FromHex lives until the hash has copied it.
uint256 Hash(const std::string& hex) { return uint256{std::span<const unsigned char>{FromHex(hex)}}; }

class WalletTxRecordTest : public SQLiteWalletTest
{
};

} // namespace

// Follows one transaction from WriteTx to the bytes in the file and back through Read, which shows
// what the stored form keeps and what it loses.
TEST_F(WalletTxRecordTest, MempoolTransactionWorkedVector)
{
    CWalletTx wtx{Tx(), TxStateInMempool{}};
    wtx.nOrderPos = 7;
    wtx.nTimeReceived = 0x5f5e1000;
    {
        // The inner scope destroys the batch before CloseAndReadHex closes the database the batch
        // refers to.
        WalletBatch batch{*m_db};
        ASSERT_TRUE(batch.WriteTx(wtx));
    }
    // "fromaccount" with the empty value, "n" with "7".
    const std::string value{Value(ZERO, "00000000", "02" "0b66726f6d6163636f756e74" "00" "016e" "0137")};
    const Records records{CloseAndReadHex()};
    // Comparing the whole map also proves that WriteTx added no other record. The key is the
    // length 2, the letters "tx" and then the txid bytes.
    EXPECT_EQ(records, (Records{{"027478" + TXID, value}}));

    // Mempool membership is not stored: the state is written as the zero hash with index 0, the
    // same pair as for an inactive transaction, and so comes back as inactive and not abandoned.
    const CWalletTx back{Read(value)};
    ASSERT_TRUE(std::holds_alternative<TxStateInactive>(back.m_state));
    EXPECT_FALSE(std::get<TxStateInactive>(back.m_state).abandoned);
    EXPECT_EQ(back.nOrderPos, 7);
    // No "timesmart" annotation was written for a zero nTimeSmart, and a missing one reads as 0.
    EXPECT_EQ(back.nTimeSmart, 0U);
    EXPECT_EQ(back.nTimeReceived, 0x5f5e1000U);
    // "fromaccount" and "n" exist only in the stored map. Reading moves "n" into nOrderPos and
    // removes both names.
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
    // The block height 100 appears in neither expected column, since a stored pair has room for
    // just a hash and an index. Conflicted and abandoned both use index -1 and are told apart by
    // the hash.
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
    // Zero hash: inactive at index 0, otherwise unrecognized. Hash one: abandoned at -1, otherwise
    // unrecognized. Another hash: confirmed from index 0 upwards, conflicted at -1, unrecognized
    // below that. So {ONE, 0} is not taken for a confirmation in block "one".
    const Case cases[] = {
        {ZERO, 0, 3, false}, {ZERO, 5, 4, false}, {ZERO, -1, 4, false},
        {ONE, -1, 3, true},  {ONE, 0, 4, false},  {ONE, 2, 4, false},
        {BLOCK, 0, 0, false}, {BLOCK, 9, 0, false}, {BLOCK, -1, 2, false}, {BLOCK, -2, 4, false},
    };
    for (const Case& c : cases) {
        const TxState state{TxStateInterpretSerialized(Hash(c.hash), c.index)};
        // An assertion rather than an expectation, because the checks below pick their branch by
        // the state and would silently be skipped for a wrong one.
        ASSERT_EQ(state.index(), c.state) << c.hash << " " << c.index;
        if (const auto* confirmed{std::get_if<TxStateConfirmed>(&state)}) {
            // The record holds no height, so -1 stands for unknown until something else supplies
            // it.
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
    // Text that is not a number gives position 0, unlike a missing "n", which gives -1 in the
    // plain case below.
    EXPECT_EQ(odd.nOrderPos, 0);
    // The text is 5000000000, and the member keeps its low 32 bits: 5000000000 - 4294967296 =
    // 705032704.
    EXPECT_EQ(odd.nTimeSmart, 705032704U);
    // "spent" is dropped on reading along with the names that have members, so just the ordinary
    // comment remains.
    EXPECT_EQ(odd.mapValue, (mapValue_t{{"comment", "x"}}));

    const CWalletTx plain{Read(Value(ZERO, "00000000", "00"))};
    EXPECT_EQ(plain.nOrderPos, -1);
    EXPECT_EQ(plain.nTimeSmart, 0U);

    // A caller's "fromaccount" is written empty; "n" and "timesmart" come
    // from the members.
    CWalletTx wtx{Tx(), TxStateInactive{}};
    wtx.nTimeReceived = 0x5f5e1000;
    wtx.mapValue = {{"fromaccount", "abc"}, {"comment", "x"}};
    // Position -1 means unset, so no "n" is written. That leaves three entries, sorted by name:
    // comment, fromaccount, timesmart.
    wtx.nOrderPos = -1;
    wtx.nTimeSmart = 7;
    EXPECT_EQ(Write(wtx), Value(ZERO, "00000000",
                                "03" "07636f6d6d656e74" "0178" "0b66726f6d6163636f756e74" "00"
                                "0974696d65736d617274" "0137"));
    // The annotations are adjusted on the way out without touching the caller's map, so "abc" is
    // still there after the write.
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
    // The rewrite keeps the transaction, block hash, index and received time. The hash list and
    // prior transactions become empty counts, 05000000 and the two 01 bytes become zero, and the
    // map gains "fromaccount".
    EXPECT_EQ(Write(wtx), TX + BLOCK + "00" "02000000" "00" "01" "0b66726f6d6163636f756e74" "00" "00" "00000000" +
                              TIME + "00" "00");
}

TEST(WalletTxStateTests, CutValueFails)
{
    const auto value{FromHex(Value(ZERO, "00000000", "01" "0b66726f6d6163636f756e74" "00"))};
    // Tries each proper prefix, from no bytes up to one byte short, so a cut at any field boundary
    // or inside a field has to throw.
    for (size_t len = 0; len < value.size(); ++len) {
        DataStream s{std::span{value.data(), len}};
        CWalletTx wtx{nullptr, TxStateInactive{}};
        try {
            s >> wtx;
            ADD_FAILURE() << "read " << len << " bytes";
        } catch (const std::ios_base::failure& e) {
            // Only the start of the message is compared, because the standard library may append
            // its own error text to what().
            EXPECT_EQ(std::string{e.what()}.rfind("DataStream::read(): end of data", 0), 0U) << len << ": " << e.what();
        }
    }
}

TEST(WalletTxStateTests, AnnotationReadingEdgeCases)
{
    // "n" with blanks and a plus sign; "comment" and "n" twice: the first
    // value of each stays.
    const CWalletTx padded{Read(Value(ZERO, "00000000", "01" "016e" "04202b3720"))};
    EXPECT_EQ(padded.nOrderPos, 7);
    const CWalletTx twice{Read(Value(ZERO, "00000000",
                                     "04" "07636f6d6d656e74" "0161" "07636f6d6d656e74" "0162" "016e" "0133"
                                     "016e" "0139"))};
    // Later duplicates are ignored, not merged or overwritten: "a" wins over "b", and position 3
    // over 9.
    EXPECT_EQ(twice.mapValue, (mapValue_t{{"comment", "a"}}));
    EXPECT_EQ(twice.nOrderPos, 3);
    const CWalletTx smart_twice{
        Read(Value(ZERO, "00000000", "02" "0974696d65736d617274" "0135" "0974696d65736d617274" "0139"))};
    EXPECT_EQ(smart_twice.nTimeSmart, 5U);
    EXPECT_TRUE(smart_twice.mapValue.empty());
}

TEST(WalletTxStateTests, BadCountsFailWithTheStreamsError)
{
    struct Case {
        std::string map;
        std::string error;
    };
    // fe01000002 encodes 0x02000001, one above the stream limit of 0x02000000. fd0100 spells the
    // value 1 in three bytes, though values below 253 must use one. The last case has a valid
    // entry count and puts the oversized number in the key length.
    const Case cases[] = {
        {"fe01000002", "ReadCompactSize(): size too large"},
        {"fd0100", "non-canonical ReadCompactSize()"},
        {"01" "fe01000002", "ReadCompactSize(): size too large"},
    };
    for (const Case& c : cases) {
        // The stream ends right after the bad number, so the expected error must come from the
        // number itself and not from running out of data.
        DataStream s{FromHex(TX + ZERO + "00" "00000000" "00" + c.map)};
        CWalletTx wtx{nullptr, TxStateInactive{}};
        try {
            s >> wtx;
            ADD_FAILURE() << c.map;
        } catch (const std::ios_base::failure& e) {
            EXPECT_NE(std::string{e.what()}.find(c.error), std::string::npos) << c.map << ": " << e.what();
        }
    }
}

namespace {

// The hex of a fixture file of test/data: comments and blanks dropped.
std::string FixtureHex(const std::string& name)
{
    std::ifstream in{std::string{VELTRIX_TEST_DATA_DIR} + "/wallet/" + name};
    std::string hex, line;
    while (std::getline(in, line)) {
        // A comment is recognized only with # in the first column. Below, blanks are dropped but
        // other characters are kept, so the data lines must hold nothing but hex digits and
        // blanks.
        if (line.starts_with("#")) continue;
        for (char c : line) {
            if (c != ' ') hex += c;
        }
    }
    return hex;
}

// "tx" records put into the rig wallet's file, then loaded through the
// real loader.
class TxRecordLoadTest : public WalletRig
{
protected:
    void PutRecords(const Records& hex_records)
    {
        // The loaded wallet has the file open, so it is unloaded before the file is opened
        // directly. The local db closes it again on return, leaving it free for the next Load.
        if (m_wallet) Unload(std::move(m_wallet));
        auto db{OpenWallet(WalletDir() / WALLET_NAME)};
        WriteRecords(*db, RawRecords(hex_records));
    }
    // Builds the key in hex: length 2, "tx", then the txid in record byte order. Callers strip the
    // same six digits with substr(6) to get the txid back.
    static std::string Key(const std::string& txid_hex) { return "027478" + txid_hex; }
};

} // namespace

TEST_F(TxRecordLoadTest, OldRecordLoadsThroughTheLoader)
{
    const std::string old{FixtureHex("old_tx_record.hex")};
    const CWalletTx direct{Read(old)};
    // Confirms that the fixture holds the transaction its key will name; a mismatch would keep it
    // out of the wallet, as a later test shows.
    ASSERT_EQ(direct.GetHash().ToUint256(), Hash(TXID));
    PutRecords({{Key(TXID), old}});
    m_wallet = Load(WALLET_NAME);
    ASSERT_TRUE(m_wallet);
    LOCK(W().m_wallet_mutex);
    const CWalletTx* wtx{W().GetWalletTx(direct.GetHash())};
    ASSERT_TRUE(wtx);
    // Its block is unknown to this chain.
    EXPECT_TRUE(wtx->isInactive());
    EXPECT_EQ(wtx->nTimeReceived, 0x5f5e1000U);
    EXPECT_TRUE(wtx->mapValue.empty());
}

TEST_F(TxRecordLoadTest, DamagedRecordsThroughTheLoader)
{
    const std::string value{Value(ZERO, "00000000", "01" "0b66726f6d6163636f756e74" "00")};
    // Inside the transaction, inside the annotations, the last byte, and a
    // count past the limit.
    const std::vector<std::string> damaged{value.substr(0, 20), value.substr(0, value.size() - 24),
                                           value.substr(0, value.size() - 2),
                                           TX + ZERO + "00" "00000000" "00" "fe01000002"};
    for (const std::string& bad : damaged) {
        PutRecords({{Key(TXID), bad}});
        bilingual_str error;
        EXPECT_FALSE(Load(WALLET_NAME, &error)) << bad;
        EXPECT_NE(error.original.find("Wallet corrupted"), std::string::npos) << error.original;
        // Load reports failure as a message, so a wallet is also built by hand to see the exact
        // error code. It is released at the end of the round, before PutRecords opens the file
        // again.
        auto wallet{std::shared_ptr<CWallet>(new CWallet(m_chain.get(), "direct", OpenWallet(WalletDir() / WALLET_NAME)),
                                             ReleaseWallet)};
        std::vector<bilingual_str> warnings;
        EXPECT_EQ(wallet->PopulateWalletFromDB(error, warnings), DBErrors::WALLET_CORRUPTED);
    }
}

TEST_F(TxRecordLoadTest, RecordOfAnotherTransactionLeavesNothingUnderItsKey)
{
    // Replaces the first byte a9 with 77, so the key names a different txid than the value hashes
    // to.
    const std::string other{"77" + TXID.substr(2)};
    PutRecords({{Key(other), Value(ZERO, "00000000", "01" "0b66726f6d6163636f756e74" "00")}});
    m_wallet = Load(WALLET_NAME);
    // The mismatch does not make the load fail; the record is just not taken in.
    ASSERT_TRUE(m_wallet);
    LOCK(W().m_wallet_mutex);
    EXPECT_FALSE(W().GetWalletTx(Txid::FromUint256(Hash(other))));
    EXPECT_FALSE(W().GetWalletTx(Txid::FromUint256(Hash(TXID))));
    // Looks at both indexes, since an entry left behind in either one would refer to a transaction
    // the wallet does not have.
    EXPECT_TRUE(W().mapWallet.empty());
    EXPECT_TRUE(W().m_tx_order.empty());
}

namespace {
// A record of a transaction spending a made-up outpoint numbered tag.
std::pair<std::string, std::string> OrderRecord(uint8_t tag, unsigned int received, int64_t pos)
{
    // The tag becomes the first byte of the spent txid, so different tags give different
    // transactions and therefore different keys. A pos of -1 leaves "n" out of the record.
    CMutableTransaction mtx;
    uint256 prev;
    *prev.begin() = tag;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
    mtx.vout.emplace_back(1000, CScript() << OP_1);
    CWalletTx wtx{std::make_shared<const CTransaction>(mtx), TxStateInactive{}};
    wtx.nTimeReceived = received;
    wtx.nOrderPos = pos;
    return {"027478" + ToHex(wtx.GetHash().ToUint256()), Write(wtx)};
}
} // namespace

TEST_F(TxRecordLoadTest, RenumberingSlotsMissingPositionsInByTime)
{
    // By received time: d (none), a (0), c (1), b (none).
    const auto a{OrderRecord(1, 100, 0)}, b{OrderRecord(2, 300, -1)}, c{OrderRecord(3, 200, 1)},
        d{OrderRecord(4, 50, -1)};
    PutRecords({a, b, c, d});
    m_wallet = Load(WALLET_NAME);
    ASSERT_TRUE(m_wallet);
    // Walking by time, d takes 0 and pushes a from 0 to 1 and c from 1 to 2; b comes last and gets
    // 3. The next free position is then 4.
    const std::map<std::string, int64_t> want{{a.first, 1}, {b.first, 3}, {c.first, 2}, {d.first, 0}};
    {
        LOCK(W().m_wallet_mutex);
        EXPECT_EQ(W().m_order_pos_next, 4);
        for (const auto& [key, pos] : want) {
            const CWalletTx* wtx{W().GetWalletTx(Txid::FromUint256(Hash(key.substr(6))))};
            ASSERT_TRUE(wtx);
            EXPECT_EQ(wtx->nOrderPos, pos);
            // The order index is keyed by position, so a renumbered transaction must also be moved
            // there; changing nOrderPos alone would leave the entry under the old key.
            EXPECT_EQ(wtx->m_order_entry->first, pos);
        }
    }
    // Closes the file so it can be read with the bare API. The scope above has already released
    // the mutex, which belongs to the wallet being unloaded.
    Unload(std::move(m_wallet));
    const Records records{HexRecords(BareRecords(WalletFile()))};
    // Proves that the new positions were saved and not merely corrected in memory.
    for (const auto& [key, pos] : want) EXPECT_EQ(Read(records.at(key)).nOrderPos, pos) << key;
    // The key is the length 12 and "orderposnext"; the value is 4 as eight bytes, low byte first.
    EXPECT_EQ(records.at("0c6f72646572706f736e657874"), "0400000000000000");
}

TEST_F(TxRecordLoadTest, RenumberingWithAFailedWriteFails)
{
    auto db{std::make_unique<MockableDatabase>()};
    // Ownership of the database moves into the wallet on the next line, so this reference is what
    // remains for setting up the refusal.
    MockableDatabase& mock{*db};
    auto wallet{std::shared_ptr<CWallet>(new CWallet(m_chain.get(), "mock", std::move(db)), ReleaseWallet)};
    LOCK(wallet->m_wallet_mutex);
    // The earlier transaction has no position, so it takes 0 and the other moves to 1. Renumbering
    // therefore has changed records to write.
    for (const auto& [key, value] : {OrderRecord(1, 100, 0), OrderRecord(2, 50, -1)}) {
        ASSERT_TRUE(wallet->InsertLoadedTx(Txid::FromUint256(Hash(key.substr(6))), [&](CWalletTx& wtx, bool) {
            DataStream s{FromHex(value)};
            s >> wtx;
            return true;
        }));
    }
    // The refusal is set up after the inserts and aimed at the "tx" records, so the failure arises
    // in the renumbering itself.
    const std::string prefix{TypePrefix("tx")};
    mock.Refuse(MockCall::WRITE, {reinterpret_cast<const std::byte*>(prefix.data()),
                                  reinterpret_cast<const std::byte*>(prefix.data()) + prefix.size()});
    EXPECT_EQ(wallet->RenumberTransactionOrder(), DBErrors::LOAD_ERROR);
}

TEST_F(TxRecordLoadTest, OrderIndexAfterLoadFollowsPositions)
{
    // Key order differs from position order, and two records share a
    // position. The last record is cut: the load throws after the others
    // were taken in, and each of them still has its own order entry.
    std::vector<std::pair<std::string, std::string>> records;
    // Tags 2 and 4 share position 3, which the order index has to hold as two separate entries.
    for (const auto& [tag, pos] : std::vector<std::pair<uint8_t, int64_t>>{{1, 9}, {2, 3}, {3, 5}, {4, 3}, {5, 0}}) {
        records.push_back(OrderRecord(tag, 100, pos));
    }
    // The map announces one entry and gives the name "n", then the data ends where the value's
    // length should be.
    const std::string cut{TX + ZERO + "00" "00000000" "00" "01" "016e"};
    for (const bool damaged : {false, true}) {
        Records put{records.begin(), records.end()};
        // A txid of all f digits sorts behind the five real ones, so the loader reaches the cut
        // record last.
        if (damaged) put.emplace(Key(std::string(64, 'f')), cut);
        PutRecords(put);
        auto wallet{std::shared_ptr<CWallet>(new CWallet(m_chain.get(), "direct", OpenWallet(WalletDir() / WALLET_NAME)),
                                             ReleaseWallet)};
        // LoadTxRecords is called directly on the batch, so the indexes can be inspected even
        // after it throws, without the rest of the load acting on them.
        auto batch{wallet->GetDatabase().MakeBatch()};
        bool any_unordered{false};
        if (damaged) {
            EXPECT_THROW(LoadTxRecords(wallet.get(), *batch, any_unordered), std::ios_base::failure);
        } else {
            EXPECT_EQ(LoadTxRecords(wallet.get(), *batch, any_unordered), DBErrors::LOADED);
        }
        LOCK(wallet->m_wallet_mutex);
        ASSERT_EQ(wallet->mapWallet.size(), records.size()) << damaged;
        ASSERT_EQ(wallet->m_tx_order.size(), records.size()) << damaged;
        // Checks the link in both directions: the entry a transaction points to must point back to
        // that same object in mapWallet, not to a copy.
        for (const auto& [_, wtx] : wallet->mapWallet) EXPECT_EQ(wtx.m_order_entry->second, &wtx) << damaged;
        std::vector<int64_t> positions;
        for (const auto& [pos, wtx] : wallet->m_tx_order) {
            EXPECT_EQ(wtx->nOrderPos, pos);
            positions.push_back(pos);
        }
        EXPECT_EQ(positions, (std::vector<int64_t>{0, 3, 3, 5, 9})) << damaged;
        // Equal positions keep the order the loader met them in: by key.
        const auto [first, second]{wallet->m_tx_order.equal_range(3)};
        ASSERT_EQ(std::distance(first, second), 2);
        // The txid bytes follow the common "tx" prefix in the key, so comparing txids compares the
        // order in which the records were read.
        EXPECT_LT(first->second->GetHash().ToUint256(), std::next(first)->second->GetHash().ToUint256());
    }
}
