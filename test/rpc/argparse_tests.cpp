/*
 * Feeds JSON text through the RPC argument parsers and compares the typed value or the exact
 * error, then checks the helpers that shape results. Json builds the input and ErrorOf flattens a
 * thrown error object to "code message", so one comparison covers success and failure. Two kinds
 * of failure are kept apart: error objects, compared word for word, and C++ exceptions such as
 * UniValue::type_error or NonFatalCheckError, matched by type.
 */
#include <rpc/util.h>

#include <addresstype.h>
#include <chain.h>
#include <common/messages.h>
#include <rpc/fixture.h>
#include <rpc/protocol.h>
#include <uint256.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using rpctest::Json;

namespace {

// "code message" of the error object a call throws; "" when it returns.
std::string ErrorOf(const std::function<void()>& f)
{
    // Only UniValue is caught. A std::exception passes through and fails the test, so calls
    // expected to throw one sit in EXPECT_THROW instead.
    try {
        f();
    } catch (const UniValue& e) {
        return std::to_string(e["code"].get_int<int>()) + " " + e["message"].get_str();
    }
    return "";
}

// 66 hex digits, so 33 bytes with prefix 02. PublicKeys also builds bad keys from it by swapping
// the prefix or appending digits.
const std::string G_HEX{"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};

} // namespace

TEST(RpcArgParse, Amounts)
{
    struct Case {
        const char* json;
        int decimals;
        CAmount amount;
        const char* error;
    };
    // The upper bound is inclusive: 21000000 * 10^8 = 2100000000000000 passes and one unit more
    // does not. Digits beyond the allowed decimals are rejected, not rounded, so 0.0001 fails at 3
    // decimals. In rows with an error the amount is not compared.
    const Case cases[]{
        {R"("0.00000001")", 8, 1, ""},
        {"21000000", 8, 2100000000000000, ""},
        {"21000000.00000001", 8, 0, "-3 Amount out of range"},
        {"0.000000001", 8, 0, "-3 Invalid amount"},
        {"-0.1", 8, 0, "-3 Amount out of range"},
        {R"("1e-8")", 8, 1, ""},
        {"1E+1", 8, 1000000000, ""},
        // The number's own text: no double would keep these exactly.
        {"20999999.99999999", 8, 2099999999999999, ""},
        {"0.29999999", 8, 29999999, ""},
        {"0.001", 3, 1, ""},
        {"0.0001", 3, 0, "-3 Invalid amount"},
        {"true", 8, 0, "-3 Amount is not a number or string"},
        {"null", 8, 0, "-3 Amount is not a number or string"},
        {"[1]", 8, 0, "-3 Amount is not a number or string"},
        {R"("")", 8, 0, "-3 Invalid amount"},
        {R"(" 1")", 8, 0, "-3 Invalid amount"},
        {R"("01")", 8, 0, "-3 Invalid amount"},
        {R"("1e20")", 8, 0, "-3 Invalid amount"},
    };
    for (const auto& c : cases) {
        CAmount got{-1};
        EXPECT_EQ(ErrorOf([&] { got = AmountFromValue(Json(c.json), c.decimals); }), c.error) << c.json;
        if (!*c.error) {
            EXPECT_EQ(got, c.amount) << c.json;
        }
    }
}

TEST(RpcArgParse, FeeRateCap)
{
    // The cap is exclusive: 0.99999999 gives 99999999 units and passes, 1 would give 100000000 and
    // is refused. A value of the wrong type keeps the error of amount parsing.
    EXPECT_EQ(ParseFeeRate(Json("0.99999999")), CFeeRate{99999999});
    EXPECT_EQ(ErrorOf([] { ParseFeeRate(Json("1")); }), "-8 Fee rates larger than or equal to 1VTR/kvB are not accepted");
    EXPECT_EQ(ErrorOf([] { ParseFeeRate(Json("true")); }), "-3 Amount is not a number or string");
}

TEST(RpcArgParse, HashesAndHex)
{
    const std::string h64{"00000000000000000000000000000000000000000000000000000000000000Ab"};
    EXPECT_EQ(ParseHashValue(UniValue{h64}, "txid").GetHex(), "00000000000000000000000000000000000000000000000000000000000000ab");
    // A hash is written in reverse byte order, so the last hex pair, Ab, is byte 0 in memory.
    EXPECT_EQ(ParseHashValue(UniValue{h64}, "txid").data()[0], 0xab);
    const std::string h63(63, 'a');
    EXPECT_EQ(ErrorOf([&] { ParseHashValue(UniValue{h63}, "txid"); }),
              "-8 txid must be of length 64 (not 63, for '" + h63 + "')");
    const std::string g{std::string(63, 'a') + "g"};
    EXPECT_EQ(ErrorOf([&] { ParseHashValue(UniValue{g}, "txid"); }), "-8 txid must be hexadecimal string (not '" + g + "')");
    // A value that is not a string raises a C++ exception here, not an RPC error object.
    EXPECT_THROW(ParseHashValue(UniValue{5}, "txid"), UniValue::type_error);
    // With a duplicate key the first one counts: the second h, "x", would fail the length check.
    EXPECT_EQ(ParseHashField(Json(R"({"h":")" + h64 + R"(","h":"x"})"), "h").GetHex().substr(62), "ab");
    EXPECT_THROW(ParseHashField(Json("{}"), "h"), UniValue::type_error);

    // Unlike a hash, hex data keeps its written order, so 00 stays the first byte.
    EXPECT_EQ(ParseHexValue(UniValue{"00fF"}, "data"), (std::vector<unsigned char>{0x00, 0xff}));
    for (const char* json : {R"("")", R"("abc")", R"("zz")"}) {
        const UniValue v{Json(json)};
        EXPECT_EQ(ErrorOf([&] { ParseHexValue(v, "data"); }), "-8 data must be hexadecimal string (not '" + v.get_str() + "')");
    }
    // A number or a missing field still gives an RPC error, in contrast to ParseHashValue. There
    // is no string to show, so the quotes are empty.
    EXPECT_EQ(ErrorOf([] { ParseHexValue(UniValue{12}, "data"); }), "-8 data must be hexadecimal string (not '')");
    EXPECT_EQ(ErrorOf([] { ParseHexField(Json("{}"), "hex"); }), "-8 hex must be hexadecimal string (not '')");
    EXPECT_EQ(ParseHexField(Json(R"({"hex":"01"})"), "hex"), std::vector<unsigned char>{1});
}

TEST(RpcArgParse, ConfirmTargetAndSighash)
{
    EXPECT_EQ(ParseConfirmTarget(UniValue{1}, 1008), 1u);
    EXPECT_EQ(ParseConfirmTarget(UniValue{1008}, 1008), 1008u);
    for (int bad : {0, -1, 1009}) {
        EXPECT_EQ(ErrorOf([&] { ParseConfirmTarget(UniValue{bad}, 1008); }), "-8 Invalid conf_target, must be between 1 and 1008")
            << bad;
    }
    // These fail in the conversion to an integer. 4294967297 is 2^32 + 1, which would pass as a
    // valid 1 if it were cut to 32 bits.
    EXPECT_THROW(ParseConfirmTarget(Json("2.5"), 1008), std::runtime_error);
    EXPECT_THROW(ParseConfirmTarget(Json("4294967297"), 1008), std::runtime_error);
    EXPECT_THROW(ParseConfirmTarget(UniValue{"2"}, 1008), UniValue::type_error);

    // Null means no value, while DEFAULT is a value of 0. Test the result for presence, not for
    // non-zero.
    EXPECT_EQ(ParseSighashString(UniValue{}), std::nullopt);
    EXPECT_EQ(ParseSighashString(UniValue{"ALL|ANYONECANPAY"}), 0x81);
    EXPECT_EQ(ParseSighashString(UniValue{"DEFAULT"}), 0);
    EXPECT_EQ(ErrorOf([] { ParseSighashString(UniValue{"all"}); }), "-8 'all' is not a valid sighash parameter.");
    EXPECT_THROW(ParseSighashString(UniValue{1}), UniValue::type_error);
}

TEST(RpcArgParse, PublicKeys)
{
    EXPECT_EQ(HexToPubKey(G_HEX).size(), 33u);
    struct Case {
        std::string hex;
        const char* ending;
    };
    // The first three rows are not whole hex bytes, and 64 digits are 32 bytes, a wrong length.
    // Prefix 04 on 33 bytes and prefix 02 on 33 + 32 = 65 bytes have an allowed length that does
    // not fit the prefix. The last row's x coordinate exceeds the secp256k1 field prime.
    const Case cases[]{
        {"zz", " must be a hex string"},
        {"", " must be a hex string"},
        {"abc", " must be a hex string"},
        {std::string(64, 'a'), " must have a length of either 33 or 65 bytes"},
        {"04" + G_HEX.substr(2), " must be cryptographically valid."},
        {G_HEX + std::string(64, '0'), " must be cryptographically valid."},
        {"02" + std::string(64, 'f'), " must be cryptographically valid."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorOf([&] { HexToPubKey(c.hex); }), "-5 Pubkey \"" + c.hex + "\"" + c.ending) << c.hex;
    }
}

TEST(RpcArgParse, DescriptorRanges)
{
    struct Case {
        const char* json;
        std::pair<int64_t, int64_t> range;
        const char* error;
    };
    // A single number n means [0,n]. [0,999999] holds 1000000 indexes, the most allowed;
    // [0,1000000] holds one more. The highest end is 2147483647, or 2^31 - 1. A bare -1 becomes an
    // end below begin 0, yet it is reported as too high, because the begin-after-end message
    // belongs to the pair form.
    const Case cases[]{
        {"5", {0, 5}, ""},
        {"[0,999999]", {0, 999999}, ""},
        {"[2147000000,2147483647]", {2147000000, 2147483647}, ""},
        {"[3,3]", {3, 3}, ""},
        {"[2,1]", {}, "-8 Range specified as [begin,end] must not have begin after end"},
        {"[-1,5]", {}, "-8 Range should be greater or equal than 0"},
        {"-1", {}, "-8 End of range is too high"},
        {"2147483648", {}, "-8 End of range is too high"},
        {"[0,1000000]", {}, "-8 Range is too large"},
        {"[1,2,3]", {}, "-8 Range must be specified as end or as [begin,end]"},
        {R"("5")", {}, "-8 Range must be specified as end or as [begin,end]"},
        {R"([1,"2"])", {}, "-8 Range must be specified as end or as [begin,end]"},
    };
    for (const auto& c : cases) {
        std::pair<int64_t, int64_t> got;
        EXPECT_EQ(ErrorOf([&] { got = ParseDescriptorRange(Json(c.json)); }), c.error) << c.json;
        if (!*c.error) {
            EXPECT_EQ(got, c.range) << c.json;
        }
    }
    EXPECT_THROW(ParseDescriptorRange(Json("1.5")), std::runtime_error);
}

TEST(RpcArgParse, BlockTarget)
{
    const uint256 pow_limit{*uint256::FromHex("7fffff0000000000000000000000000000000000000000000000000000000000")};
    CBlockIndex index;
    index.nBits = 0x1d00ffff;
    // The top byte of nBits is a size and the rest a mantissa: 0x1d is 29 bytes, so 0xffff is
    // followed by 29 - 3 = 26 zero bytes.
    EXPECT_EQ(GetTarget(index, pow_limit).GetHex(), "00000000ffff0000000000000000000000000000000000000000000000000000");
    // Three of these expand to zero: 0 itself, 0x01803456, whose low bits are shifted out at size
    // 1, and 0x20800000, where only the sign bit is left. 0x2100ffff expands to a target above
    // pow_limit.
    for (uint32_t bits : {0u, 0x01803456u, 0x2100ffffu, 0x207fffffu + 1}) {
        index.nBits = bits;
        EXPECT_THROW(GetTarget(index, pow_limit), NonFatalCheckError) << bits;
    }
}

TEST(RpcResultHelpers, DescribeAddress)
{
    // Bytes 1 to 32 are all different, so a reversed or shifted witness program would show in the
    // hex.
    std::vector<unsigned char> bytes(32);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i + 1);
    const uint160 h20{std::span{bytes}.first(20)};
    const uint256 h32{std::span{bytes}};
    const std::string p20{"0102030405060708090a0b0c0d0e0f1011121314"};
    const std::string p32{p20 + "15161718191a1b1c1d1e1f20"};
    // The text is compared whole, so key order counts too. PayToAnchor reports no version or
    // program, and WitnessUnknown leaves out isscript because the kind of program is not known.
    const struct {
        CTxDestination dest;
        std::string json;
    } cases[]{
        {CNoDestination{}, "{}"},
        {PKHash{h20}, R"({"isscript":false,"iswitness":false})"},
        {ScriptHash{h20}, R"({"isscript":true,"iswitness":false})"},
        {WitnessV0KeyHash{h20}, R"({"isscript":false,"iswitness":true,"witness_version":0,"witness_program":")" + p20 + "\"}"},
        {WitnessV0ScriptHash{h32}, R"({"isscript":true,"iswitness":true,"witness_version":0,"witness_program":")" + p32 + "\"}"},
        {PayToAnchor{}, R"({"isscript":true,"iswitness":true})"},
        {WitnessUnknown{2, {0x01, 0x02}}, R"({"iswitness":true,"witness_version":2,"witness_program":"0102"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(DescribeAddress(c.dest).write(), c.json);
}

TEST(RpcResultHelpers, WarningsAndErrorMappings)
{
    UniValue obj{UniValue::VType::Object};
    // Empty warnings add no key at all, for either overload. Below, a second push replaces the old
    // list instead of extending it.
    PushWarnings(UniValue{UniValue::VType::Array}, obj);
    PushWarnings(std::vector<bilingual_str>{}, obj);
    EXPECT_EQ(obj.write(), "{}");
    obj.push_kv("warnings", "old");
    PushWarnings(Json(R"(["a"])"), obj);
    EXPECT_EQ(obj.write(), R"({"warnings":["a"]})");
    PushWarnings(std::vector<bilingual_str>{Untranslated("x"), {"y", "translated y"}}, obj);
    EXPECT_EQ(obj.write(), R"({"warnings":["x","y"]})");
    // The conversion itself refuses an empty vector, although PushWarnings accepts one.
    EXPECT_THROW(BilingualStringsToUniValue({}), NonFatalCheckError);

    using common::PSBTError;
    using common::TransactionError;
    EXPECT_EQ(JSONRPCPSBTError(PSBTError::SighashMismatch).write(),
              R"({"code":-22,"message":"Specified sighash value does not match value stored in PSBT"})");
    EXPECT_EQ(JSONRPCPSBTError(PSBTError::Unsupported).write(), R"({"code":-8,"message":"Signer does not support PSBT"})");
    for (auto e : {PSBTError::MissingInputs, PSBTError::ExternalSignerNotFound, PSBTError::ExternalSignerFailed, PSBTError::Incomplete}) {
        EXPECT_EQ(RPCErrorFromPSBTError(e), RPC_ERR_TX_FAILED);
    }
    EXPECT_EQ(JSONRPCTransactionError(TransactionError::REJECTED_BY_MEMPOOL).write(),
              R"({"code":-26,"message":"Transaction rejected by mempool"})");
    // A message passed in replaces the standard text; the code still comes from the error.
    EXPECT_EQ(JSONRPCTransactionError(TransactionError::REJECTED_BY_MEMPOOL, "bad-txns").write(), R"({"code":-26,"message":"bad-txns"})");
    EXPECT_EQ(JSONRPCTransactionError(TransactionError::OUTPUTS_ALREADY_IN_UTXO_SET).write(),
              R"({"code":-27,"message":"Transaction outputs already in utxo set"})");
    for (auto e : {TransactionError::OK, TransactionError::INPUTS_MISSING_OR_SPENT, TransactionError::MEMPOOL_INTERNAL_ERROR,
                   TransactionError::FEE_EXCEEDS_MAXIMUM, TransactionError::BURN_EXCEEDS_MAXIMUM, TransactionError::INVALID_PACKAGE}) {
        EXPECT_EQ(RPCErrorFromTransactionError(e), RPC_ERR_TX_FAILED);
    }
}

TEST(RpcResultHelpers, OutputTypesAndScriptDoc)
{
    const std::string all{"nonstandard, anchor, pubkey, pubkeyhash, scripthash, multisig, nulldata, "
                          "witness_v0_scripthash, witness_v0_keyhash, witness_v1_taproot, witness_unknown"};
    EXPECT_EQ(GetAllOutputTypes(), all);
    const auto doc{ScriptPubKeyDoc()};
    // ASSERT ends the test on a wrong size, before the fixed indexes below could run past the end.
    ASSERT_EQ(doc.size(), 5u);
    EXPECT_EQ(doc[3].m_key, "address");
    EXPECT_TRUE(doc[3].m_optional);
    EXPECT_EQ(doc[2].m_type, RPCResult::Type::STR_HEX);
    EXPECT_EQ(doc[4].m_description, "The type (one of: " + all + ")");
    EXPECT_EQ(EPOCH_TIME_TEXT, "UNIX epoch time");
}
