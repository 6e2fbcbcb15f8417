/*
 * Tests the decodepsbt RPC from base64 text to JSON reply, and the result trees that document its
 * inputs and outputs. The helpers build a PSBT in memory and serialize it, so the command has to
 * parse it back from text as it would for a caller. The DecodePsbt fixture runs the command
 * through its own RPC table with the documentation check switched on, and resets the arguments
 * afterwards. The last test needs none of that and matches hand-written replies straight against
 * the trees.
 */
#include <rpc/fixture.h>

#include <chainparams.h>
#include <consensus/amount.h>
#include <crypto/hex_base.h>
#include <psbt.h>
#include <pubkey.h>
#include <rpc/rawtransaction_psbt.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/script.h>
#include <streams.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <json/univalue.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using rpctest::Json;

namespace {

const std::string G_HEX{"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};
const std::string H_HEX{"03c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"};

CPubKey Key(const std::string& hex)
{
    auto bytes{ParseHex(hex)};
    return CPubKey{bytes};
}

std::string Base64(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    psbt.Serialize(s);
    std::vector<unsigned char> bytes;
    for (auto b : s) bytes.push_back(static_cast<unsigned char>(b));
    return EncodeBase64(bytes);
}

// Builds the same transaction on every call, so its hash is stable: TwoByTwo puts that hash in
// input 0, and the fee test attaches a second copy whose txid has to match. Output 1, worth 50000,
// is the one spent; output 0 holds 1000, so a lookup at the wrong index would change the fee.
CMutableTransaction PrevTx()
{
    CMutableTransaction prev;
    prev.vin.resize(1);
    prev.vin[0].prevout = COutPoint(Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0x07)}), 3);
    prev.vout.emplace_back(1000, CScript{} << OP_1);
    prev.vout.emplace_back(50000, CScript{} << OP_0 << std::vector<unsigned char>(20, 0x11));
    return prev;
}

// Two inputs (the first spends output 1 of PrevTx) and two outputs.
PartiallySignedTransaction TwoByTwo(CAmount out0, CAmount out1)
{
    CMutableTransaction tx;
    tx.vin.resize(2);
    tx.vin[0].prevout = COutPoint(CTransaction{PrevTx()}.GetHash(), 1);
    tx.vin[1].prevout = COutPoint(Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0x09)}), 0);
    tx.vout.emplace_back(out0, CScript{} << OP_0 << std::vector<unsigned char>(20, 0x22));
    tx.vout.emplace_back(out1, CScript{} << OP_RETURN);
    return PartiallySignedTransaction{tx};
}

// GoogleTest builds a new fixture object, and so a new table, for every test, while the warmup
// state and the selected chain belong to the process.
class DecodePsbt : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The warmup flag outlasts a test, so it is cleared by whichever test runs first; a table
        // refuses to execute commands while it is set.
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
        SelectParams(ChainType::REGTEST);
        // Has the command compare its reply with its documented result, so a successful Decode
        // also tests the documentation. TearDown passes an empty list to keep the option out of
        // later tests.
        rpctest::SetArgs({"-rpcdoccheck"});
        RegisterPSBTRPCCommands(m_table);
    }
    void TearDown() override { rpctest::SetArgs({}); }

    // Executes the command by name with one positional parameter. A failure leaves here as a
    // thrown UniValue with code and message, which the error test catches.
    UniValue Decode(const std::string& b64)
    {
        JSONRPCRequest req;
        req.method = "decodepsbt";
        req.params = UniValue{UniValue::VType::Array};
        req.params.push_back(b64);
        return m_table.execute(req);
    }

    CRPCTable m_table;
};

TEST_F(DecodePsbt, EmptyRecordsAndMissingUtxoGiveNoFee)
{
    const UniValue r{Decode(Base64(TwoByTwo(1, 2)))};
    std::vector<std::string> keys;
    for (const auto& k : r.get_keys()) keys.push_back(k);
    // The member order is checked too. No fee is listed because neither input has a UTXO, so the
    // input total is unknown.
    EXPECT_EQ(keys, (std::vector<std::string>{"tx", "global_xpubs", "psbt_version", "proprietary", "unknown", "inputs",
                                              "outputs"}));
    EXPECT_EQ(r["global_xpubs"].write(), "[]");
    EXPECT_EQ(r["proprietary"].write(), "[]");
    EXPECT_EQ(r["unknown"].write(), "{}");
    EXPECT_EQ(r["psbt_version"].write(), "0");
    EXPECT_EQ(r["inputs"].write(), "[{},{}]");
    EXPECT_EQ(r["outputs"].write(), "[{},{}]");
    // Passes when hex is null, which is what find_value returns for an absent key: the decoded
    // transaction does not repeat its own hex.
    EXPECT_FALSE(!r["tx"].find_value("hex").is_null());
}

TEST_F(DecodePsbt, InputRecordsInEmissionOrderAndFeeFromFullPreviousTx)
{
    PartiallySignedTransaction psbt{TwoByTwo(30000, 0)};
    PSBTInput& in0{psbt.inputs[0]};
    // The witness UTXO claims more than the full transaction holds: the fee
    // must come from the full transaction.
    in0.witness_utxo = CTxOut(90000, CScript{} << OP_0 << std::vector<unsigned char>(20, 0x11));
    // Input 0 spends output 1 of this transaction, worth 50000. With the 90000 above, the fee
    // would be 90000 + 5000 - 30000 = 65000, written 0.00065000.
    in0.non_witness_utxo = std::make_shared<const CTransaction>(PrevTx());
    // Zero is a set value, not an absent one, so the sighash member must still appear in the
    // reply.
    in0.sighash = 0;
    KeyOriginInfo origin;
    origin.fingerprint[0] = 0xd3;
    origin.fingerprint[3] = 0x01;
    // The top bit marks a hardened step, printed with an h: 0x80000054 is 0x54 = 84 plus that bit,
    // hence 84h, while 0 and 7 print bare.
    origin.path = {0x80000054, 0x80000001, 0x80000000, 0, 7};
    in0.bip32_derivs[Key(G_HEX)] = origin;
    const CPubKey agg{Key(H_HEX)};
    const uint256 leaf{std::vector<unsigned char>(32, 0xab)};
    // Two nonces under one aggregate key, told apart by leaf hash. The null hash sorts before the
    // 0xab one, so its entry comes first, and it is written with no leaf_hash member.
    in0.musig2_pubnonces[{agg, uint256{}}][Key(G_HEX)] = std::vector<unsigned char>(66, 0x01);
    in0.musig2_pubnonces[{agg, leaf}][Key(G_HEX)] = std::vector<unsigned char>(66, 0x02);
    psbt.inputs[1].witness_utxo = CTxOut(5000, CScript{} << OP_1);

    const UniValue r{Decode(Base64(psbt))};
    const UniValue& i0{r["inputs"][0]};
    std::vector<std::string> keys;
    for (const auto& k : i0.get_keys()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"witness_utxo", "non_witness_utxo", "sighash", "bip32_derivs",
                                              "musig2_pubnonces"}));
    EXPECT_EQ(i0["sighash"].get_str(), "");
    EXPECT_EQ(i0["bip32_derivs"][0]["path"].get_str(), "m/84h/1h/0h/0/7");
    EXPECT_EQ(i0["bip32_derivs"][0]["master_fingerprint"].get_str(), "d3000001");
    EXPECT_EQ(i0["bip32_derivs"][0]["pubkey"].get_str(), G_HEX);
    ASSERT_EQ(i0["musig2_pubnonces"].size(), 2u);
    EXPECT_FALSE(!i0["musig2_pubnonces"][0].find_value("leaf_hash").is_null());
    EXPECT_EQ(i0["musig2_pubnonces"][1]["leaf_hash"].get_str(), std::string{"abababababababababababababababababababababababababababababababab"});
    EXPECT_EQ(i0["musig2_pubnonces"][0]["aggregate_pubkey"].get_str(), H_HEX);
    // 50000 + 5000 in, 30000 out.
    EXPECT_EQ(r["fee"].write(), "0.00025000");
}

TEST_F(DecodePsbt, FeeSignAndRange)
{
    // The second output is 0, so the fee is in0 + in1 - out0. The first row gives 1000 + 2000 -
    // 5000 = -2000: a negative fee is reported, not dropped. The member disappears when an amount
    // or a running total is outside the money range.
    struct Case {
        CAmount in0, in1, out0;
        const char* fee; // nullptr: no fee member
    } cases[]{
        {1000, 2000, 5000, "-0.00002000"},
        {1000, 2000, 3000, "0.00000000"},
        {MAX_MONEY + 1, 2000, 1000, nullptr},
        {1000, 2000, MAX_MONEY + 1, nullptr},
        {MAX_MONEY, 1, 0, nullptr}, // the running input total leaves the range
    };
    for (const auto& c : cases) {
        PartiallySignedTransaction psbt{TwoByTwo(c.out0, 0)};
        psbt.inputs[0].witness_utxo = CTxOut(c.in0, CScript{} << OP_1);
        psbt.inputs[1].witness_utxo = CTxOut(c.in1, CScript{} << OP_1);
        const UniValue r{Decode(Base64(psbt))};
        EXPECT_EQ(r["inputs"].size(), 2u);
        EXPECT_EQ(r["inputs"][0]["witness_utxo"]["scriptPubKey"]["type"].get_str(), "nonstandard");
        if (c.fee) {
            EXPECT_EQ(r["fee"].write(), c.fee) << c.in0 << " " << c.out0;
        } else {
            EXPECT_FALSE(!r.find_value("fee").is_null()) << c.in0 << " " << c.out0;
        }
    }
}

TEST_F(DecodePsbt, DecodeErrorsCarryTheDecoderText)
{
    // An empty message leaves the exact text open: the prefix and the presence of some detail
    // after it are still checked.
    const std::pair<std::string, std::string> cases[]{
        {"not base64!", "TX decode failed invalid base64"},
        {EncodeBase64(std::string{"psbt\xff\x00\x00"}) , ""},
    };
    for (const auto& [bad, message] : cases) {
        try {
            Decode(bad);
            ADD_FAILURE() << bad;
        } catch (const UniValue& e) {
            EXPECT_EQ(e["code"].get_int<int>(), -22);
            const std::string got{e["message"].get_str()};
            if (!message.empty()) { EXPECT_EQ(got, message); }
            EXPECT_EQ(got.rfind("TX decode failed ", 0), 0u) << got;
            EXPECT_GT(got.size(), std::string{"TX decode failed "}.size());
        }
    }
    // Trailing bytes after a whole PSBT.
    std::vector<unsigned char> raw{DecodeBase64(Base64(TwoByTwo(1, 2))).value()};
    raw.push_back(0x00);
    try {
        Decode(EncodeBase64(raw));
        ADD_FAILURE();
    } catch (const UniValue& e) {
        EXPECT_EQ(e["message"].get_str(), "TX decode failed extra data after PSBT");
    }
}

TEST(DecodePsbtDoc, WrongRepliesAreReportedByTheTrees)
{
    // The second element is empty and still matches, since the input members are optional. Made-up
    // names pass under partial_signatures and non_witness_utxo, whose keys the tree does not fix.
    const UniValue good{Json(R"([{"witness_utxo":{"amount":1,"scriptPubKey":{"asm":"","desc":"rawx","hex":"",)"
                             R"("type":"nonstandard"}},"partial_signatures":{"02aa":"30","03bb":"31"},)"
                             R"("non_witness_utxo":{"anything":1}},{}])")};
    EXPECT_TRUE(DecodePSBTInputsResult.MatchesType(good).is_true()) << DecodePSBTInputsResult.MatchesType(good).write();

    // Each reply breaks one rule of the tree: a missing amount, a missing desc, a misspelled key,
    // a string where a number belongs, and a string where an object belongs.
    struct Case {
        const char* reply;
        const char* expect;
    } cases[]{
        {R"([{"witness_utxo":{"scriptPubKey":{"asm":"","desc":"","hex":"","type":""}}}])",
         "key missing, despite not being optional in doc"},
        {R"([{"witness_utxo":{"amount":1,"scriptPubKey":{"asm":"","hex":"","type":""}}}])",
         "key missing, despite not being optional in doc"},
        {R"([{"witnes_utxo":{}}])", "key returned that was not in doc"},
        {R"([{"proprietary":[{"identifier":"","subtype":"1","key":"","value":""}]}])",
         "returned type is string, but declared as number in doc"},
        {R"([{"non_witness_utxo":"00"}])", "returned type is string, but declared as object in doc"},
    };
    for (const auto& c : cases) {
        const UniValue m{DecodePSBTInputsResult.MatchesType(Json(c.reply))};
        // The text is searched for in the whole written result, so the place where the tree nests
        // a mismatch does not matter.
        EXPECT_NE(m.write().find(c.expect), std::string::npos) << c.reply << " -> " << m.write();
    }
    EXPECT_NE(DecodePSBTOutputsResult.MatchesType(Json(R"([{"taproot_tree":[{"depth":0,"leaf_ver":"x","script":""}]}])"))
                  .write()
                  .find("returned type is string, but declared as number in doc"),
              std::string::npos);
}

} // namespace
