#include <primitives/transaction.h>

#include <consensus/fixtures.h>
#include <lib/hex.h>
#include <lib/serhex.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testlib::SerHex;

CMutableTransaction ReadTx(std::string_view hex, const TransactionSerializationParams& params)
{
    const auto bytes = testlib::FromHex(hex);
    CMutableTransaction mtx;
    SpanReader{bytes} >> params(mtx);
    return mtx;
}

CScript ScriptFromHex(std::string_view hex)
{
    const auto bytes = testlib::FromHex(hex);
    return CScript(bytes.begin(), bytes.end());
}

Txid TxidWithFirstByte(unsigned char b)
{
    uint256 u;
    u.data()[0] = b;
    return Txid::FromUint256(u);
}

} // namespace

// Each fixture read in the witness form gives the ids hashlib computed, and
// writes back byte for byte in both forms; the legacy bytes give the same txid.
TEST(TransactionTests, FixturesRoundTripWithIndependentIds)
{
    for (const auto& f : fixtures::kAllTxs) {
        const CTransaction tx{ReadTx(f.witness, TX_SER_WITH_WITNESS)};
        EXPECT_EQ(tx.GetHash().GetHex(), f.txid) << f.name;
        EXPECT_EQ(tx.GetWitnessHash().GetHex(), f.wtxid) << f.name;
        EXPECT_EQ(tx.HasWitness(), f.has_witness) << f.name;
        EXPECT_EQ(SerHex(TX_SER_WITH_WITNESS(tx)), f.witness) << f.name;
        EXPECT_EQ(SerHex(TX_SER_NO_WITNESS(tx)), f.legacy) << f.name;
        EXPECT_EQ(tx.GetTotalSize(), f.total_size) << f.name;
        EXPECT_EQ(f.witness.size(), 2 * f.total_size) << f.name;
        EXPECT_EQ(CMutableTransaction{tx}.GetHash(), tx.GetHash()) << f.name;

        // The legacy form drops the witness: same txid, wtxid equal to it.
        const CTransaction stripped{ReadTx(f.legacy, TX_SER_NO_WITNESS)};
        EXPECT_EQ(stripped.GetHash(), tx.GetHash()) << f.name;
        EXPECT_FALSE(stripped.HasWitness()) << f.name;
        EXPECT_EQ(stripped.GetWitnessHash().ToUint256(), stripped.GetHash().ToUint256()) << f.name;
        // Inputs are present, so the legacy bytes also read with witness allowed.
        EXPECT_EQ(CTransaction{ReadTx(f.legacy, TX_SER_WITH_WITNESS)}.GetWitnessHash(), stripped.GetWitnessHash()) << f.name;

        // Through a shared reference, as blocks and messages carry them.
        DataStream ds{testlib::FromHex(f.witness)};
        CTransactionRef ref;
        ds >> TX_SER_WITH_WITNESS(ref);
        ASSERT_TRUE(ref) << f.name;
        EXPECT_TRUE(ds.empty()) << f.name;
        EXPECT_EQ(ref->GetWitnessHash(), tx.GetWitnessHash()) << f.name;
    }
}

TEST(TransactionTests, MalformedAndEdgeForms)
{
    const std::string in = std::string(64, '1') + "02000000" + "00" + "ffffffff"; // one input, empty scriptSig
    const std::string out = "0100000000000000" "0151";                              // value 1, script OP_1
    struct Case {
        std::string bytes;
        bool with_witness;
        std::optional<std::string_view> error; // none: reads with the counts below
        size_t vin = 0, vout = 0;
    };
    const Case cases[] = {
        // flag 1 with every stack empty, also with no inputs at all
        {"01000000" "0001" "01" + in + "01" + out + "00" + "00000000", true, "Superfluous witness record"},
        {"01000000" "0001" "00" "00" "00000000", true, "Superfluous witness record"},
        // unknown flag bits fail right after the outputs (nothing more is read)
        {"01000000" "0002" "01" + in + "01" + out, true, "Unknown transaction optional data"},
        // with bit 0 too, after the witness stacks; the witness check comes first
        {"01000000" "0003" "01" + in + "01" + out + "0101ab", true, "Unknown transaction optional data"},
        {"01000000" "0003" "01" + in + "01" + out + "00", true, "Superfluous witness record"},
        // version, 00, 00, lock time: the empty transaction either way
        {"01000000" "00" "00" "00000000", true, std::nullopt, 0, 0},
        {"01000000" "00" "00" "00000000", false, std::nullopt, 0, 0},
        // without witness, 00 01 is no inputs and one output
        {"01000000" "00" "01" + out + "00000000", false, std::nullopt, 0, 1},
        {"01000000" "0001" "01" + in + "01" + out + "0101ab" + "00000000", true, std::nullopt, 1, 1},
        // framework errors on the way
        {"01000000" "fdfc00", true, "non-canonical ReadCompactSize()"},
        {"01000000" "fe01000002", true, "ReadCompactSize(): size too large"},
        {"01000000" "01" + in + "01" + out, false, "SpanReader::read(): end of data"},
        // a huge declared count on a short stream fails at the data, it does
        // not reserve memory for 33554432 inputs first
        {"01000000" "fe00000002" + in, true, "SpanReader::read(): end of data"},
    };
    for (const auto& c : cases) {
        const auto params = c.with_witness ? TX_SER_WITH_WITNESS : TX_SER_NO_WITNESS;
        if (c.error) {
            try {
                ReadTx(c.bytes, params);
                ADD_FAILURE() << "no error for " << c.bytes;
            } catch (const std::ios_base::failure& e) {
                EXPECT_EQ(std::string_view{e.what()}.substr(0, c.error->size()), *c.error) << c.bytes;
            }
        } else {
            const CMutableTransaction mtx = ReadTx(c.bytes, params);
            EXPECT_EQ(mtx.vin.size(), c.vin) << c.bytes;
            EXPECT_EQ(mtx.vout.size(), c.vout) << c.bytes;
        }
    }

    // DataStream reports running out in its own words.
    DataStream ds{testlib::FromHex("0100000001")};
    CMutableTransaction mtx;
    try {
        ds >> TX_SER_WITH_WITNESS(mtx);
        ADD_FAILURE();
    } catch (const std::ios_base::failure& e) {
        EXPECT_EQ(std::string_view{e.what()}.substr(0, 31), "DataStream::read(): end of data");
    }
}

TEST(TransactionTests, InputlessLegacyFormMisreadsWithWitness)
{
    CMutableTransaction mtx;
    mtx.vout.emplace_back(1, ScriptFromHex("51"));
    const std::string legacy = SerHex(TX_SER_NO_WITNESS(mtx));
    EXPECT_EQ(legacy, "02000000" "00" "01" "0100000000000000" "0151" "00000000");
    // The empty input count is taken as the marker and the output count as
    // the flag, so the rest is misread.
    EXPECT_THROW(ReadTx(legacy, TX_SER_WITH_WITNESS), std::ios_base::failure);
    EXPECT_EQ(ReadTx(legacy, TX_SER_NO_WITNESS).vout.size(), 1u);

    // Only with no outputs either does it happen to read back unchanged.
    const std::string empty = SerHex(TX_SER_NO_WITNESS(CMutableTransaction{}));
    const CMutableTransaction back = ReadTx(empty, TX_SER_WITH_WITNESS);
    EXPECT_TRUE(back.vin.empty() && back.vout.empty());
    EXPECT_EQ(back.version, 2u);
}

// The size formula against an actual serialization, across CompactSize
// boundaries of counts, scripts and witness items.
TEST(TransactionTests, TotalSizeMatchesSerialization)
{
    CMutableTransaction mtx;
    for (size_t script_len : {0, 252, 253}) {
        mtx.vin.emplace_back(TxidWithFirstByte(1), 7, ScriptFromHex(std::string(2 * script_len, '5')));
    }
    for (int i = 0; i < 253; ++i) mtx.vout.emplace_back(i, CScript());
    mtx.vout.back().scriptPubKey << std::vector<unsigned char>(70000, 0x00);
    const CTransaction plain{mtx};
    EXPECT_EQ(plain.GetTotalSize(), SerHex(TX_SER_WITH_WITNESS(plain)).size() / 2);
    EXPECT_EQ(plain.GetTotalSize(), GetSerializeSize(TX_SER_NO_WITNESS(plain)));

    mtx.vin[1].scriptWitness.stack = {{}, std::vector<unsigned char>(252), std::vector<unsigned char>(253),
                                      std::vector<unsigned char>(70000)};
    const CTransaction witness{mtx};
    EXPECT_EQ(witness.GetTotalSize(), GetSerializeSize(TX_SER_WITH_WITNESS(witness)));
    EXPECT_GT(witness.GetTotalSize(), GetSerializeSize(TX_SER_NO_WITNESS(witness)));
}

TEST(TransactionTests, GetValueOut)
{
    struct Case {
        std::vector<CAmount> values;
        std::optional<CAmount> sum; // none: throws
    };
    const Case cases[] = {
        {{}, 0},
        {{1, 2, 3}, 6},
        {{MAX_MONEY}, MAX_MONEY},
        {{MAX_MONEY - 1, 1}, MAX_MONEY},
        {{MAX_MONEY, 1}, std::nullopt},
        {{-1}, std::nullopt},
        {{5, -1}, std::nullopt},
        {{MAX_MONEY + 1}, std::nullopt},
        {{INT64_MAX, INT64_MAX}, std::nullopt},
    };
    for (const auto& c : cases) {
        CMutableTransaction mtx;
        for (CAmount v : c.values) mtx.vout.emplace_back(v, CScript());
        const CTransaction tx{mtx};
        if (c.sum) {
            EXPECT_EQ(tx.GetValueOut(), *c.sum);
        } else {
            try {
                tx.GetValueOut();
                ADD_FAILURE() << c.values.size();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "GetValueOut: value out of range");
            }
        }
    }
}

TEST(TransactionTests, CoinbaseAndNullRecords)
{
    const COutPoint null_point;
    EXPECT_TRUE(null_point.IsNull());
    EXPECT_EQ(null_point.n, COutPoint::NULL_INDEX);
    COutPoint p{TxidWithFirstByte(1), 0};
    EXPECT_FALSE(p.IsNull());
    p.SetNull();
    EXPECT_TRUE(p.IsNull());
    EXPECT_FALSE(COutPoint(Txid{}, 0).IsNull());

    struct Case {
        std::vector<COutPoint> prevouts;
        bool coinbase;
    };
    const Case cases[] = {
        {{COutPoint{}}, true},
        {{COutPoint{}, COutPoint{}}, false},
        {{COutPoint{}, COutPoint{TxidWithFirstByte(1), 0}}, false},
        {{COutPoint{Txid{}, 0}}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        CMutableTransaction mtx;
        for (const auto& prevout : c.prevouts) mtx.vin.emplace_back(prevout);
        EXPECT_EQ(CTransaction{mtx}.IsCoinBase(), c.coinbase) << c.prevouts.size();
    }

    const CTxOut null_out;
    EXPECT_TRUE(null_out.IsNull());
    EXPECT_EQ(null_out.nValue, -1);
    EXPECT_FALSE(CTxOut(0, CScript()).IsNull());

    const CMutableTransaction fresh;
    EXPECT_EQ(fresh.version, 2u);
    EXPECT_EQ(fresh.nLockTime, 0u);
}

// Outpoints order by the txid's stored bytes (not its hex text), then index.
TEST(TransactionTests, OutPointOrder)
{
    uint256 last_byte;
    last_byte.data()[31] = 1; // hex text "01000...": large as text, small as bytes
    const Txid low = Txid::FromUint256(last_byte);
    const Txid high = TxidWithFirstByte(1);
    EXPECT_GT(low.GetHex(), high.GetHex());
    EXPECT_EQ(low.Compare(high), -1);
    EXPECT_EQ(high.Compare(low), 1);
    EXPECT_EQ(low.Compare(low), 0);

    EXPECT_LT(COutPoint(low, 5), COutPoint(high, 0));
    EXPECT_LT(COutPoint(high, 0), COutPoint(high, 1));
    EXPECT_LT(COutPoint(high, 1), COutPoint(high, COutPoint::NULL_INDEX));
    EXPECT_EQ(COutPoint(high, 1), COutPoint(high, 1));
    EXPECT_NE(COutPoint(high, 1), COutPoint(low, 1));

    // 32 hash bytes, then the index, little-endian.
    EXPECT_EQ(SerHex(COutPoint(high, 0x01020304)), "01" + std::string(62, '0') + "04030201");
}

TEST(TransactionTests, TextForms)
{
    const Txid txid = *Txid::FromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    EXPECT_EQ(COutPoint(txid, 7).ToString(), "COutPoint(0011223344, 7)");

    const CScript sig = ScriptFromHex("0102030405060708090a0b0c0d0e0f1011121314");
    EXPECT_EQ(CTxIn(COutPoint(txid, 7), sig).ToString(), "CTxIn(COutPoint(0011223344, 7), scriptSig=0102030405060708090a0b0c)");
    EXPECT_EQ(CTxIn(COutPoint(txid, 7), sig, 5).ToString(),
              "CTxIn(COutPoint(0011223344, 7), scriptSig=0102030405060708090a0b0c, nSequence=5)");
    EXPECT_EQ(CTxIn(COutPoint(), sig).ToString(),
              "CTxIn(COutPoint(0000000000, 4294967295), coinbase 0102030405060708090a0b0c0d0e0f1011121314)");

    EXPECT_EQ(CTxOut(5000000000, sig).ToString(), "CTxOut(nValue=50.00000000, scriptPubKey=0102030405060708090a0b0c0d0e0f)");
    EXPECT_EQ(CTxOut(150000000, ScriptFromHex("51")).ToString(), "CTxOut(nValue=1.50000000, scriptPubKey=51)");
    EXPECT_EQ(CTxOut().ToString(), "CTxOut(nValue=0.-0000001, scriptPubKey=)");

    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint(txid, 1), ScriptFromHex("0102"), 0xfffffffe);
    mtx.vin.emplace_back(COutPoint(txid, 2));
    mtx.vin[0].scriptWitness.stack = {{0xab}};
    mtx.vout.emplace_back(150000000, ScriptFromHex("51"));
    mtx.nLockTime = 7;
    const CTransaction tx{mtx};
    EXPECT_EQ(tx.ToString(), "CTransaction(hash=" + tx.GetHash().ToString().substr(0, 10) +
                                 ", ver=2, vin.size=2, vout.size=1, nLockTime=7)\n"
                                 "    CTxIn(COutPoint(0011223344, 1), scriptSig=0102, nSequence=4294967294)\n"
                                 "    CTxIn(COutPoint(0011223344, 2), scriptSig=)\n"
                                 "    CScriptWitness(ab)\n"
                                 "    CScriptWitness()\n"
                                 "    CTxOut(nValue=1.50000000, scriptPubKey=51)\n");
}

TEST(TransactionTests, ConstructionKeepsContent)
{
    CMutableTransaction mtx = ReadTx(fixtures::kSegwit.witness, TX_SER_WITH_WITNESS);
    const Txid id = mtx.GetHash();

    // Moving takes the vectors; copying leaves the builder as it was.
    const CTransaction copied{mtx};
    EXPECT_EQ(mtx.vin.size(), 2u);
    const CTransaction moved{std::move(mtx)};
    EXPECT_TRUE(mtx.vin.empty()); // the move is the contract
    EXPECT_TRUE(mtx.vout.empty());
    EXPECT_EQ(moved.GetHash(), id);
    EXPECT_EQ(moved, copied);

    const CTransaction again{copied}; // copies the cached ids
    EXPECT_EQ(again.GetWitnessHash(), copied.GetWitnessHash());
    EXPECT_TRUE(again.HasWitness());

    // The txid ignores witnesses; the wtxid does not.
    CMutableTransaction other{copied};
    other.vin[0].scriptWitness.stack.push_back({0x01});
    EXPECT_EQ(other.GetHash(), copied.GetHash());
    EXPECT_NE(CTransaction{other}.GetWitnessHash(), copied.GetWitnessHash());

    // Input equality ignores the witness too.
    EXPECT_EQ(other.vin[0], copied.vin[0]);
    EXPECT_FALSE(other.vin[0] == copied.vin[1]);
}
