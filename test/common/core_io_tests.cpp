/*
 * Checks the conversions between hex text and transactions, headers and blocks, and the rendering
 * of amounts, scripts and transactions as JSON objects. The decoding tests build byte strings by
 * hand or take them from a data file, then look at both the verdict and what was left in the
 * target. The rendering tests compare key lists in order, since the position of a key is part of
 * the expected output. Transactions that read correctly both with and without witness data get
 * their own helper, which shapes the bytes so that both readings end exactly at the last byte.
 */
#include <core_io.h>

#include <crypto/hex_base.h>
#include <json/univalue.h>
#include <kernel/chainparams.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <streams.h>
#include <undo.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <lib/hex.h>

#include "fixture.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

using testlib::FromHex;

namespace {

// The tests read the genesis block from Params() and expect addresses with that chain's prefix, so
// a chain has to be selected first.
class CoreIoTest : public testlib::MainNetTest
{
};

std::string Rep(const std::string& unit, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
}

// A legacy transaction without inputs whose single output is shaped so that
// the witness reading also consumes every byte: after "00 01" the witness
// reading sees one input (prevout, script_sig, sequence), no outputs, one
// witness item 0xaa and the lock time; the legacy reading sees an 8-byte
// amount, a script of the length at byte 8, and the same lock time.
std::string AmbiguousTx(const std::string& script_sig)
{
    // Lays the bytes out for the witness reading first. With script_sig "00" this is 1 + 32 + 4 +
    // 1 + 4 + 1 + 3 + 4 = 50 bytes.
    std::string w = "01" + Rep("51", 32) + Rep("51", 4) + script_sig + Rep("51", 4) + "00" + "0101aa" + "00000000";
    const size_t len = w.size() / 2;
    // What is left for the legacy script after the amount (8), the length byte (1) and the lock
    // time (4): 50 - 13 = 37, written as 25 in hex.
    const size_t script_len = len - 8 - 1 - 4;
    char buf[3];
    // Two digits and the terminator fill the buffer, so the length must fit in one byte. It must
    // also stay below 0xfd, where a longer length encoding would begin.
    std::snprintf(buf, sizeof(buf), "%02zx", script_len);
    // Byte 8 lies inside the previous transaction's hash in the witness reading, so overwriting it
    // does not disturb that reading.
    w.replace(16, 2, buf); // byte 8
    return "02000000" "0001" + w;
}

// Tells an absent key from one that is present, which indexing does not, as indexing a missing key
// gives a null value. The index that find_key writes is not needed.
bool Has(const UniValue& obj, std::string_view key)
{
    size_t idx;
    return obj.find_key(key, idx);
}

// Returns the data rows of the fixture and skips empty lines and those starting with '#'. A row
// holds the transaction hex followed by its txid, witness hash, size, virtual size and weight.
std::vector<std::string> ReadSignedTxFixture()
{
    std::vector<std::string> lines;
    std::istringstream in(testlib::ReadDataFile("common/signed_tx_ids.txt"));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    }
    return lines;
}

} // namespace

TEST_F(CoreIoTest, ValueFromAmount)
{
    struct Case {
        CAmount in;
        const char* out;
    };
    // The minimum is the edge case: its magnitude does not fit in the signed type, so it cannot
    // simply be negated before printing. Small negative amounts must keep their sign although the
    // whole part is 0.
    constexpr Case cases[] = {
        {0, "0.00000000"},
        {1, "0.00000001"},
        {-1, "-0.00000001"},
        {-100000000, "-1.00000000"},
        {123456789, "1.23456789"},
        {2100000000000000, "21000000.00000000"},
        {std::numeric_limits<CAmount>::max(), "92233720368.54775807"},
        {std::numeric_limits<CAmount>::min(), "-92233720368.54775808"},
    };
    for (const auto& c : cases) {
        const UniValue v = ValueFromAmount(c.in);
        EXPECT_TRUE(v.is_num());
        // Compares the stored number text, so no digit can be lost through a floating-point
        // conversion.
        EXPECT_EQ(v.get_val_str(), c.out) << c.in;
    }
}

TEST_F(CoreIoTest, DecodeHexTxRejectsBadText)
{
    const std::vector<std::string> lines = ReadSignedTxFixture();
    const std::string good = lines[0].substr(0, lines[0].find(' '));
    // In order: no text, a single digit, an odd number of digits, characters that are not hex, one
    // byte too many and one byte too few.
    for (const std::string& bad : {std::string{}, std::string{"0"}, good + "0", "zz" + good.substr(2), good + "00",
                                   good.substr(0, good.size() - 2)}) {
        CMutableTransaction tx;
        // A marker value, so that a decoder which writes to its target before failing is noticed.
        tx.version = 77;
        EXPECT_FALSE(DecodeHexTx(tx, bad, true, true)) << bad.substr(0, 20);
        EXPECT_EQ(tx.version, 77u) << "target changed on failure";
        EXPECT_TRUE(tx.vin.empty());
    }
    CMutableTransaction tx;
    // Leaves out the two flags, so the defaults must accept the same text too.
    EXPECT_TRUE(DecodeHexTx(tx, good));
}

TEST_F(CoreIoTest, DecodeHexTxWitnessRecords)
{
    // version, marker, flag, one input, no outputs, then the witness record.
    const std::string input = "01" + Rep("11", 32) + "00000000" "00" "ffffffff";
    // The marker and flag promise witness data, but the one input has an empty stack. Such a
    // record is refused, because the same transaction has a shorter encoding without it.
    const std::string superfluous = "02000000" "0001" + input + "00" "00" "00000000";
    // Flag 2 has no defined meaning, so the transaction cannot be read on.
    const std::string unknown_flag = "02000000" "0002" + input + "00" "00000000";
    const std::string with_witness = "02000000" "0001" + input + "00" "0101aa" "00000000";
    CMutableTransaction tx;
    EXPECT_FALSE(DecodeHexTx(tx, superfluous, false, true));
    EXPECT_FALSE(DecodeHexTx(tx, unknown_flag, false, true));
    ASSERT_TRUE(DecodeHexTx(tx, with_witness, false, true));
    EXPECT_EQ(tx.vin.size(), 1u);
    EXPECT_EQ(HexStr(tx.vin[0].scriptWitness.stack.at(0)), "aa");
    // A witness transaction is not a legacy one.
    EXPECT_FALSE(DecodeHexTx(tx, with_witness, true, false));
    // The refused decode just above left tx alone, so it still holds the witness transaction and
    // must encode to the same text.
    EXPECT_EQ(EncodeHexTx(CTransaction(tx)), with_witness);
}

TEST_F(CoreIoTest, DecodeHexTxZeroInputAmbiguity)
{
    // No inputs, one output: the witness reading fails, the legacy one holds.
    const std::string no_inputs = "02000000" "00" "01" "0100000000000000" "0151" "00000000";
    CMutableTransaction tx;
    // Read with a witness, "00 01" is marker and flag and the next "01" an input count. That input
    // needs 36 bytes for its outpoint and 13 are left, so this reading fails.
    ASSERT_TRUE(DecodeHexTx(tx, no_inputs, true, true));
    EXPECT_TRUE(tx.vin.empty());
    EXPECT_EQ(tx.vout.size(), 1u);
    // The last two arguments permit the legacy and the witness reading. With the legacy one
    // switched off nothing is left to try.
    EXPECT_FALSE(DecodeHexTx(tx, no_inputs, false, true));

    // Both readings consume every byte and both pass the script test: the
    // witness reading wins.
    const std::string both_plausible = AmbiguousTx("00");
    ASSERT_TRUE(DecodeHexTx(tx, both_plausible, true, true));
    // One input shows that the witness reading was chosen; the legacy reading of the same bytes
    // has none. The tests below tell the two apart in the same way.
    EXPECT_EQ(tx.vin.size(), 1u);
    ASSERT_TRUE(DecodeHexTx(tx, both_plausible, true, false));
    EXPECT_TRUE(tx.vin.empty());

    // The witness reading has an input script with 0xff (not a valid op); the
    // legacy reading sees that byte as pushed data: the legacy reading wins.
    const std::string legacy_plausible = AmbiguousTx("01ff");
    ASSERT_TRUE(DecodeHexTx(tx, legacy_plausible, true, true));
    EXPECT_TRUE(tx.vin.empty());
    EXPECT_EQ(tx.vout.size(), 1u);
    // Without the legacy form the implausible witness reading is still taken.
    ASSERT_TRUE(DecodeHexTx(tx, legacy_plausible, false, true));
    EXPECT_EQ(tx.vin.size(), 1u);
}

TEST_F(CoreIoTest, DecodeHeaderAndBlock)
{
    const CBlock& genesis = Params().GetGenesisBlock();
    DataStream ss;
    ss << TX_SER_WITH_WITNESS(genesis);
    const std::string block_hex = HexStr(MakeUCharSpan(ss));
    // A serialized header is 80 bytes, which makes 160 hex digits at the front of the block.
    const std::string header_hex = block_hex.substr(0, 160);

    CBlockHeader header;
    ASSERT_TRUE(DecodeHexBlockHeader(header, header_hex));
    EXPECT_EQ(header.GetHash(), genesis.GetHash());
    EXPECT_FALSE(DecodeHexBlockHeader(header, header_hex.substr(0, 158)));
    // The header decoder ignores bytes after the 80th, unlike the block decoder, so a longer text
    // is accepted here.
    ASSERT_TRUE(DecodeHexBlockHeader(header, header_hex + "ab"));
    EXPECT_EQ(header.GetHash(), genesis.GetHash());
    // 159 digits do not form whole bytes.
    EXPECT_FALSE(DecodeHexBlockHeader(header, header_hex.substr(0, 159)));
    EXPECT_FALSE(DecodeHexBlockHeader(header, ""));

    CBlock block;
    ASSERT_TRUE(DecodeHexBlk(block, block_hex));
    EXPECT_EQ(block.GetHash(), genesis.GetHash());
    ASSERT_EQ(block.vtx.size(), 1u);
    EXPECT_EQ(block.vtx[0]->GetHash(), genesis.vtx[0]->GetHash());
    // Anything after the last transaction is refused, like a transaction's.
    for (const std::string& bad : {block_hex + "00", block_hex + "ff", block_hex + block_hex,
                                   block_hex.substr(0, block_hex.size() - 2), header_hex + "fd",
                                   std::string{"xx"}}) {
        // The refused texts also cover a block short of its last byte and a header followed by
        // "fd", a transaction count whose two further bytes are absent.
        CBlock refused;
        EXPECT_FALSE(DecodeHexBlk(refused, bad)) << bad.size();
    }
}

TEST_F(CoreIoTest, TxToUnivOfSignedTransactions)
{
    const std::vector<std::string> lines = ReadSignedTxFixture();
    ASSERT_EQ(lines.size(), 6u);
    for (const std::string& line : lines) {
        std::istringstream in(line);
        std::string hex, txid, hash;
        int64_t size, vsize, weight;
        in >> hex >> txid >> hash >> size >> vsize >> weight;
        CMutableTransaction mtx;
        ASSERT_TRUE(DecodeHexTx(mtx, hex));
        const CTransaction tx(mtx);
        UniValue entry{UniValue::VType::Object};
        TxToUniv(tx, uint256(), entry);
        // No blockhash and no fee appear, because the block hash passed in is null and no undo
        // data is given.
        const std::vector<std::string> keys{"txid", "hash", "version", "size", "vsize", "weight", "locktime",
                                            "vin", "vout", "hex"};
        EXPECT_EQ(entry.get_keys(), keys);
        EXPECT_EQ(entry["txid"].get_str(), txid);
        EXPECT_EQ(entry["hash"].get_str(), hash);
        EXPECT_EQ(entry["size"].get_int<int64_t>(), size);
        EXPECT_EQ(entry["vsize"].get_int<int64_t>(), vsize);
        EXPECT_EQ(entry["weight"].get_int<int64_t>(), weight);
        EXPECT_EQ(entry["hex"].get_str(), hex);
        EXPECT_EQ(entry["vin"].size(), tx.vin.size());
        const UniValue& in0 = entry["vin"][0];
        // Starting with "txid" shows that the input is a normal spend; a coinbase input has no
        // such key.
        EXPECT_EQ(in0.get_keys().front(), "txid");
        EXPECT_EQ(in0.get_keys().back(), "sequence");
        EXPECT_EQ(entry["vout"][0].get_keys(), (std::vector<std::string>{"value", "n", "scriptPubKey"}));
    }
}

TEST_F(CoreIoTest, TxToUnivDetails)
{
    CMutableTransaction mtx;
    // The largest 32-bit values check that version, lock time and sequence print as unsigned
    // numbers and not as -1 or -2.
    mtx.version = 0xffffffff;
    mtx.nLockTime = 0xfffffffe;
    mtx.vin.resize(1);
    mtx.vin[0].prevout.n = 0xffffffff; // null outpoint: a coinbase
    mtx.vin[0].scriptSig = CScript() << OP_1;
    mtx.vin[0].nSequence = 0xffffffff;
    mtx.vout.emplace_back(5000, CScript() << OP_RETURN);
    mtx.vout.emplace_back(7000, CScript() << OP_1);
    const CTransaction coinbase(mtx);

    UniValue entry{UniValue::VType::Object};
    TxToUniv(coinbase, uint256(), entry, /*include_hex=*/false);
    EXPECT_EQ(entry["version"].get_val_str(), "4294967295");
    EXPECT_EQ(entry["locktime"].get_val_str(), "4294967294");
    // Without witness data the virtual size equals the size, and the weight is four times the
    // size.
    EXPECT_EQ(entry["size"].get_int<int64_t>(), entry["vsize"].get_int<int64_t>());
    EXPECT_EQ(entry["weight"].get_int<int64_t>(), 4 * entry["size"].get_int<int64_t>());
    EXPECT_FALSE(Has(entry, "hex"));
    EXPECT_FALSE(Has(entry, "blockhash"));
    EXPECT_FALSE(Has(entry, "fee"));
    EXPECT_EQ(entry["vin"][0].get_keys(), (std::vector<std::string>{"coinbase", "sequence"}));
    EXPECT_EQ(entry["vin"][0]["coinbase"].get_str(), "51");
    EXPECT_EQ(entry["vin"][0]["sequence"].get_val_str(), "4294967295");
    EXPECT_EQ(entry["vout"][1]["value"].get_val_str(), "0.00007000");

    // Change marks only where the callable says so; never "ischange": false.
    UniValue marked{UniValue::VType::Object};
    const uint256 block_hash{std::vector<unsigned char>(32, 0xab)};
    TxToUniv(coinbase, block_hash, marked, true, nullptr, TxVerbosity::SHOW_DETAILS,
             [](const CTxOut& out) { return out.nValue == 7000; });
    // Output 0 holds 5000 and output 1 holds 7000, so the callable marks just the second.
    EXPECT_FALSE(Has(marked["vout"][0], "ischange"));
    EXPECT_TRUE(marked["vout"][1]["ischange"].get_bool());
    EXPECT_EQ(marked["blockhash"].get_str(), block_hash.GetHex());
    EXPECT_EQ(marked.get_keys().back(), "hex");
    UniValue none{UniValue::VType::Object};
    TxToUniv(coinbase, uint256(), none, false, nullptr, TxVerbosity::SHOW_DETAILS,
             [](const CTxOut&) { return false; });
    for (const UniValue& out : none["vout"].get_values()) EXPECT_FALSE(Has(out, "ischange"));

    UniValue ids{UniValue::VType::Object};
    // This verbosity is not meant for whole transactions. The check fails before anything is
    // written, so the object stays empty.
    EXPECT_THROW(TxToUniv(coinbase, uint256(), ids, true, nullptr, TxVerbosity::SHOW_IDS), NonFatalCheckError);
    EXPECT_TRUE(ids.empty());
}

TEST_F(CoreIoTest, TxToUnivWithUndo)
{
    CMutableTransaction mtx;
    mtx.vin.resize(2);
    mtx.vin[0].prevout.hash = Txid::FromUint256(uint256{std::vector<unsigned char>(32, 1)});
    mtx.vin[1].prevout.hash = Txid::FromUint256(uint256{std::vector<unsigned char>(32, 2)});
    mtx.vin[1].prevout.n = 3;
    // An empty item and a two-byte item. The empty one must show up as an empty string and not be
    // dropped.
    mtx.vin[1].scriptWitness.stack = {{}, {0x01, 0x02}};
    mtx.vout.emplace_back(60000, CScript() << OP_0 << std::vector<unsigned char>(20, 9));
    const CTransaction tx(mtx);

    CTxUndo undo;
    // Undo entries run parallel to the inputs: entry i is the output spent by input i, with its
    // height and whether it came from a coinbase.
    undo.vprevout.emplace_back(CTxOut(50000, CScript() << OP_1), 10, true);
    undo.vprevout.emplace_back(CTxOut(20000, CScript() << OP_2), 20, false);

    UniValue details{UniValue::VType::Object};
    TxToUniv(tx, uint256(), details, false, &undo, TxVerbosity::SHOW_DETAILS);
    // Inputs 50000 + 20000 less the output of 60000 leave a fee of 10000. This verbosity uses the
    // undo data for the fee but does not list the spent outputs.
    EXPECT_EQ(details["fee"].get_val_str(), "0.00010000");
    EXPECT_FALSE(Has(details["vin"][0], "prevout"));
    EXPECT_EQ(details.get_keys().back(), "fee");

    UniValue prevouts{UniValue::VType::Object};
    TxToUniv(tx, uint256(), prevouts, false, &undo, TxVerbosity::SHOW_DETAILS_WITH_PREVOUT);
    const UniValue& in1 = prevouts["vin"][1];
    EXPECT_EQ(in1.get_keys(), (std::vector<std::string>{"txid", "vout", "scriptSig", "txinwitness", "prevout", "sequence"}));
    EXPECT_EQ(in1["txinwitness"][0].get_str(), "");
    EXPECT_EQ(in1["txinwitness"][1].get_str(), "0102");
    const UniValue& prev = prevouts["vin"][0]["prevout"];
    EXPECT_EQ(prev.get_keys(), (std::vector<std::string>{"generated", "height", "value", "scriptPubKey"}));
    EXPECT_TRUE(prev["generated"].get_bool());
    EXPECT_EQ(prev["height"].get_int<int>(), 10);
    EXPECT_EQ(prev["value"].get_val_str(), "0.00050000");
    EXPECT_EQ(prevouts["vout"][0]["scriptPubKey"]["type"].get_str(), "witness_v0_keyhash");
    EXPECT_TRUE(Has(prevouts["vout"][0]["scriptPubKey"], "address"));

    // Outputs above the inputs: the fee check fails after the outputs.
    undo.vprevout[0].out.nValue = 1;
    UniValue negative{UniValue::VType::Object};
    // The inputs now add up to 1 + 20000 = 20001 against 60000, which would make the fee negative.
    // A caller that catches the error is left with a partly filled object.
    EXPECT_THROW(TxToUniv(tx, uint256(), negative, false, &undo), NonFatalCheckError);
    EXPECT_TRUE(Has(negative, "vout"));
    EXPECT_FALSE(Has(negative, "fee"));
}

TEST_F(CoreIoTest, ScriptToUniv)
{
    std::vector<unsigned char> key(33, 0x11);
    key[0] = 0x02;
    UniValue pk{UniValue::VType::Object};
    ScriptToUniv(CScript() << key << OP_CHECKSIG, pk, true, true);
    // A bare public key script has no address form, so the "address" key is left out even though
    // it was asked for.
    EXPECT_EQ(pk.get_keys(), (std::vector<std::string>{"asm", "desc", "hex", "type"}));
    EXPECT_EQ(pk["type"].get_str(), "pubkey");
    const std::string pk_desc = "pk(02" + std::string(64, '1') + ")";
    EXPECT_EQ(pk["desc"].get_str(), AddChecksum(pk_desc));

    UniValue data{UniValue::VType::Object};
    ScriptToUniv(CScript() << OP_RETURN << std::vector<unsigned char>{1, 2}, data, true, true);
    EXPECT_FALSE(Has(data, "address"));
    EXPECT_EQ(data["type"].get_str(), "nulldata");
    // Short pushes print as numbers in little-endian order: bytes 01 02 are 0x0201 = 513.
    EXPECT_EQ(data["asm"].get_str(), "OP_RETURN 513");

    const CScript p2wpkh = CScript() << OP_0 << std::vector<unsigned char>(20, 7);
    UniValue noaddr{UniValue::VType::Object};
    ScriptToUniv(p2wpkh, noaddr, false, false);
    // With both flags off, the address, hex and descriptor are all left out.
    EXPECT_EQ(noaddr.get_keys(), (std::vector<std::string>{"asm", "type"}));
    UniValue addr{UniValue::VType::Object};
    ScriptToUniv(p2wpkh, addr, true, true);
    EXPECT_EQ(addr.get_keys(), (std::vector<std::string>{"asm", "desc", "hex", "address", "type"}));
    EXPECT_EQ(addr["address"].get_str().substr(0, 4), "vtr1");
    // Without the key, the provider can only name the address.
    EXPECT_EQ(addr["desc"].get_str(), AddChecksum("addr(" + addr["address"].get_str() + ")"));
}
