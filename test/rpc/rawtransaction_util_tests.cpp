/*
 * Tests the helpers behind the raw transaction RPCs: building a transaction from JSON, reading
 * previous outputs into a coin map, signing with those coins, and the documentation list for a
 * decoded transaction. The error tables run a small piece of JSON and compare the outcome, an
 * error or its absence, as one string made by ErrorOf. The fixture makes a new key per test with
 * its regtest address and script. Coins flow from ParsePrevouts into SignTransactionForRPC, so
 * what the former stores for a missing amount decides how the latter fails.
 */
#include <rpc/fixture.h>

#include <lib/signing.h>

#include <addresstype.h>
#include <chainparams.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction_util.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <streams.h>

#include <json/univalue.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using rpctest::Json;

namespace {

// One repeated digit reads the same in either byte order, so the hex returned by GetHex can be
// compared with the input text directly.
const std::string TXID_A(64, 'a');
const std::string TXID_B(64, 'b');

// The JSON-RPC error an action throws: "code: message", or "no error".
std::string ErrorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const UniValue& e) {
        return std::to_string(e.find_value("code").get_int<int>()) + ": " + e.find_value("message").get_str();
    } catch (const std::runtime_error& e) {
        // The JSON value class reports wrong types and out-of-range integers with standard
        // exceptions; the prefix keeps them apart from RPC errors. Exceptions of unrelated types
        // pass through and fail the test.
        return std::string("runtime: ") + e.what();
    }
    return "no error";
}

// Writes one input object. vout is raw JSON text, so 0 gives a number, a quoted 0 gives a string,
// and an empty argument leaves the member out. extra has to begin with its own comma.
std::string Input(const std::string& txid, const std::string& vout, const std::string& extra = "")
{
    return "{\"txid\":\"" + txid + "\"" + (vout.empty() ? "" : ",\"vout\":" + vout) + extra + "}";
}

// Holds one key and two forms of its witness output: the address for JSON outputs and the script
// for previous outputs and comparisons. BuildError passes its arguments on to Build, so the same
// input can be checked for its result or for its error.
class RawTransactionUtilTest : public testlib::SigningContextTest
{
protected:
    CKey key;
    std::string address;
    CScript p2wpkh;

    void SetUp() override
    {
        // The chain has to be selected before the address is encoded, because the address prefix
        // comes from its parameters.
        SelectParams(ChainType::REGTEST);
        // The key is compressed, as version 0 witness key hashes require.
        key.MakeNewKey(true);
        const WitnessV0KeyHash dest{key.GetPubKey()};
        address = EncodeDestination(dest);
        p2wpkh = GetScriptForDestination(dest);
    }

    // By default there are no outputs, no lock time, an unset replaceable option and version 2. An
    // unset option is not the same as false, as the sequence test shows.
    static CMutableTransaction Build(const std::string& inputs, const std::string& outputs = "{}",
                                     const UniValue& locktime = UniValue{}, std::optional<bool> rbf = std::nullopt,
                                     uint32_t version = 2)
    {
        return ConstructTransaction(Json(inputs), Json(outputs), locktime, rbf, version);
    }
    static std::string BuildError(const std::string& inputs, const std::string& outputs = "{}",
                                  const UniValue& locktime = UniValue{}, std::optional<bool> rbf = std::nullopt,
                                  uint32_t version = 2)
    {
        return ErrorOf([&] { Build(inputs, outputs, locktime, rbf, version); });
    }
    static std::string Hex(const CMutableTransaction& tx) { return EncodeHexTx(CTransaction(tx)); }
};

TEST_F(RawTransactionUtilTest, SequenceDefaultsAndTheReplaceableContradiction)
{
    struct Case {
        const char* name;
        std::string input;
        UniValue locktime;
        std::optional<bool> rbf;
        uint32_t sequence;
    };
    // The default sequence depends on the replaceable option and the lock time. 4294967293 signals
    // replaceability and is used when the option is absent or true. With false it is 4294967294 if
    // the lock time is nonzero, because a transaction whose inputs all carry the maximum,
    // 4294967295, ignores its lock time; with lock time 0 it is the maximum. A numeric sequence in
    // the input overrides this, while one given as a string is passed over and the default
    // applies.
    const std::vector<Case> cases{
        {"replaceable absent", Input(TXID_A, "0"), UniValue{}, std::nullopt, 4294967293},
        {"replaceable true", Input(TXID_A, "0"), UniValue{}, true, 4294967293},
        {"not replaceable, lock time 0", Input(TXID_A, "0"), Json("0"), false, 4294967295},
        {"not replaceable, lock time 1", Input(TXID_A, "0"), Json("1"), false, 4294967294},
        {"explicit sequence wins", Input(TXID_A, "0", ",\"sequence\":7"), Json("1"), false, 7},
        {"string sequence ignored", Input(TXID_A, "0", ",\"sequence\":\"7\""), UniValue{}, std::nullopt, 4294967293},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CMutableTransaction tx = Build("[" + c.input + "]", "{}", c.locktime, c.rbf);
        ASSERT_EQ(tx.vin.size(), 1u);
        EXPECT_EQ(tx.vin[0].nSequence, c.sequence);
        EXPECT_EQ(tx.vin[0].prevout.hash.GetHex(), TXID_A);
    }

    // Raised when replaceability is asked for and no input signals it. One signalling input out of
    // two is enough, and an empty input list has nothing to contradict.
    const std::string contradiction =
        "-8: Invalid parameter combination: Sequence number(s) contradict replaceable option";
    const std::string final_a = Input(TXID_A, "0", ",\"sequence\":4294967295");
    const std::string final_b = Input(TXID_B, "1", ",\"sequence\":4294967295");
    EXPECT_EQ(BuildError("[" + final_a + "," + final_b + "]", "{}", UniValue{}, true), contradiction);
    EXPECT_EQ(BuildError("[" + final_a + "," + Input(TXID_B, "1", ",\"sequence\":4294967293") + "]", "{}", UniValue{}, true),
              "no error");
    EXPECT_EQ(BuildError("[]", "{}", UniValue{}, true), "no error");

    // Nothing given: no inputs, no outputs, the version passed.
    const CMutableTransaction empty = ConstructTransaction(UniValue{}, Json("{}"), UniValue{}, std::nullopt, 3);
    EXPECT_TRUE(empty.vin.empty());
    EXPECT_TRUE(empty.vout.empty());
    EXPECT_EQ(empty.version, 3u);
}

TEST_F(RawTransactionUtilTest, LimitsAndInputErrors)
{
    struct Case {
        std::string inputs;
        UniValue locktime;
        uint32_t version;
        std::string error;
    };
    const std::string lock_range = "-8: Invalid parameter, locktime out of range";
    const std::string version_range = "-8: Invalid parameter, version out of range(1~3)";
    // Rows stand on either side of the limits: lock time 4294967295 passes and 4294967296 fails,
    // versions 1 and 3 pass, 0 and 4 fail. A vout given as a string counts as missing. 2147483648
    // does not fit an int, so reading it throws before the sign check can run, which is why that
    // row expects a runtime error without an RPC code.
    const std::vector<Case> cases{
        {"[]", Json("-1"), 2, lock_range},
        {"[]", Json("4294967296"), 2, lock_range},
        {"[]", Json("4294967295"), 2, "no error"},
        {"[]", UniValue{}, 0, version_range},
        {"[]", UniValue{}, 4, version_range},
        {"[]", UniValue{}, 3, "no error"},
        {"[]", UniValue{}, 1, "no error"},
        {"[" + Input(TXID_A, "") + "]", UniValue{}, 2, "-8: Invalid parameter, missing vout key"},
        {"[" + Input(TXID_A, "\"0\"") + "]", UniValue{}, 2, "-8: Invalid parameter, missing vout key"},
        {"[" + Input(TXID_A, "-1") + "]", UniValue{}, 2, "-8: Invalid parameter, vout cannot be negative"},
        {"[" + Input(TXID_A, "2147483648") + "]", UniValue{}, 2, "runtime: JSON integer out of range"},
        {"[" + Input(TXID_A, "0", ",\"sequence\":-1") + "]", UniValue{}, 2,
         "-8: Invalid parameter, sequence number is out of range"},
        {"[" + Input(TXID_A, "0", ",\"sequence\":4294967296") + "]", UniValue{}, 2,
         "-8: Invalid parameter, sequence number is out of range"},
        {"[" + Input("xyz", "0") + "]", UniValue{}, 2, "-8: txid must be of length 64 (not 3, for 'xyz')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputs + " " + c.locktime.write() + " v" + std::to_string(c.version));
        EXPECT_EQ(BuildError(c.inputs, "{}", c.locktime, std::nullopt, c.version), c.error);
    }
    // The table shows that the maximum is accepted; this shows that it is stored without wrapping
    // or truncation.
    EXPECT_EQ(Build("[]", "{}", Json("4294967295")).nLockTime, 4294967295u);
}

TEST_F(RawTransactionUtilTest, OutputsArrayEqualsObjectAndErrors)
{
    const std::string pair_a = "\"" + address + "\":0.5";
    // The array form holds one pair per object and the object form holds them side by side; both
    // must give the same outputs in the same order.
    const CMutableTransaction from_array = Build("[" + Input(TXID_A, "0") + "]", "[{" + pair_a + "},{\"data\":\"00ff\"}]");
    const CMutableTransaction from_object = Build("[" + Input(TXID_A, "0") + "]", "{" + pair_a + ",\"data\":\"00ff\"}");
    EXPECT_EQ(Hex(from_array), Hex(from_object));
    ASSERT_EQ(from_object.vout.size(), 2u);
    EXPECT_EQ(from_object.vout[0].nValue, 50'000'000);
    EXPECT_EQ(from_object.vout[0].scriptPubKey, p2wpkh);
    EXPECT_EQ(from_object.vout[1].nValue, 0);
    // 6a is OP_RETURN, 02 pushes two bytes, and 00ff is the data, carried by an output of value 0.
    EXPECT_EQ(HexStr(from_object.vout[1].scriptPubKey), "6a0200ff");

    // Number data: its text is the hex.
    EXPECT_EQ(HexStr(Build("[]", "{\"data\":1234}").vout.at(0).scriptPubKey), "6a021234");

    // Bech32 addresses may be written wholly in upper case. This copy names the same destination,
    // so the duplicate check has to compare destinations, not text, while the message quotes the
    // spelling that was given.
    std::string upper = address;
    for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    // Repeated keys have to survive parsing, or the duplicate checks would have nothing to find in
    // the object form.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"null", "-8: Invalid parameter, output argument must be non-null"},
        {"\"x\"", "runtime: JSON value of type string is not of expected type array"},
        {"[{" + pair_a + ",\"data\":\"00\"}]", "-8: Invalid parameter, key-value pair must contain exactly one key"},
        {"[\"" + address + "\"]", "-8: Invalid parameter, key-value pair not an object as expected"},
        {"{\"data\":\"00\",\"data\":\"01\"}", "-8: Invalid parameter, duplicate key: data"},
        {"[{\"data\":\"00\"},{\"data\":\"01\"}]", "-8: Invalid parameter, duplicate key: data"},
        {"{\"data\":\"\"}", "-8: Data must be hexadecimal string (not '')"},
        {"{\"data\":\"0g\"}", "-8: Data must be hexadecimal string (not '0g')"},
        // The amount is judged before the address.
        {"{\"notanaddress\":\"x\"}", "-3: Invalid amount"},
        {"{\"notanaddress\":1}", "-5: Invalid Veltrix address: notanaddress"},
        {"{" + pair_a + "," + pair_a + "}", "-8: Invalid parameter, duplicated address: " + address},
        {"{" + pair_a + ",\"" + upper + "\":1}", "-8: Invalid parameter, duplicated address: " + upper},
    };
    for (const auto& [outputs, error] : cases) {
        SCOPED_TRACE(outputs);
        // Build is bypassed because it would parse the text itself, and the first row needs a
        // plain null value. The inputs are null as well, so an error can come from the outputs
        // alone.
        const UniValue parsed = outputs == "null" ? UniValue{} : Json(outputs);
        EXPECT_EQ(ErrorOf([&] { ConstructTransaction(UniValue{}, parsed, UniValue{}, std::nullopt, 2); }), error);
    }
}

TEST_F(RawTransactionUtilTest, PrevoutsErrorsAndCoins)
{
    const std::string spk = "\"scriptPubKey\":\"" + HexStr(p2wpkh) + "\"";
    const std::string other_spk = "\"scriptPubKey\":\"51\"";
    const std::string outpoint = "\"txid\":\"" + TXID_A + "\",\"vout\":0";
    // An empty element lacks everything and is reported for scriptPubKey, so these rows also fix
    // the order of the checks. In the mismatch row the same outpoint comes twice with different
    // scripts; 51 is OP_1, which prints as 1 in the assembly text.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"[\"x\"]", "-22: expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}"},
        {"[{}]", "-3: Missing scriptPubKey"},
        {"[{\"txid\":\"" + TXID_A + "\"," + spk + "}]", "-3: Missing vout"},
        {"[{\"txid\":\"" + TXID_A + "\",\"vout\":\"0\"," + spk + "}]",
         "-3: JSON value of type string for field vout is not of expected type number"},
        {"[{\"txid\":\"" + TXID_A + "\",\"vout\":-1," + spk + "}]", "-22: vout cannot be negative"},
        {"[{" + outpoint + "," + spk + ",\"amount\":null}]", "-3: Amount is not a number or string"},
        {"[{" + outpoint + "," + spk + "},{" + outpoint + "," + other_spk + "}]",
         "-22: Previous output scriptPubKey mismatch:\n" + ScriptToAsmStr(p2wpkh) + "\nvs:\n1"},
        {"{}", "runtime: JSON value of type object is not of expected type array"},
    };
    for (const auto& [prevtxs, error] : cases) {
        SCOPED_TRACE(prevtxs);
        // New maps for each row, since the rows share an outpoint and a coin left by an earlier
        // one could cause a mismatch.
        std::map<COutPoint, Coin> coins;
        FlatSigningProvider provider;
        EXPECT_EQ(ErrorOf([&] { ParsePrevouts(Json(prevtxs), &provider, coins); }), error);
    }

    std::map<COutPoint, Coin> coins;
    ParsePrevouts(Json("[{" + outpoint + "," + spk + "}]"), nullptr, coins);
    const COutPoint op{Txid::FromUint256(*uint256::FromHex(TXID_A)), 0};
    ASSERT_EQ(coins.count(op), 1u);
    // Without an amount the coin gets 2'100'000'000'000'000, which is 21'000'000 coins of
    // 100'000'000 units. The signing test relies on such a coin being recognized as lacking an
    // amount.
    EXPECT_EQ(coins[op].out.nValue, 2'100'000'000'000'000);
    EXPECT_EQ(coins[op].nHeight, 1u);
    EXPECT_FALSE(coins[op].fCoinBase);
    // The same script again: the later amount replaces the earlier one.
    ParsePrevouts(Json("[{" + outpoint + "," + spk + ",\"amount\":0.1}]"), nullptr, coins);
    EXPECT_EQ(coins[op].out.nValue, 10'000'000);
    // Once the amount is known, another one is refused and the coin kept;
    // the same one is accepted.
    EXPECT_EQ(ErrorOf([&] { ParsePrevouts(Json("[{" + outpoint + "," + spk + ",\"amount\":0.2}]"), nullptr, coins); }),
              "-22: Previous output amount mismatch:\n0.10\nvs:\n0.20");
    EXPECT_EQ(coins[op].out.nValue, 10'000'000);
    // Amounts are compared as numbers: the string 0.10000000 and the number 0.1 both come to
    // 10'000'000.
    ParsePrevouts(Json("[{" + outpoint + "," + spk + ",\"amount\":\"0.10000000\"}]"), nullptr, coins);
    EXPECT_EQ(coins[op].out.nValue, 10'000'000);
    // The coin of an element that fails after setting it stays.
    std::map<COutPoint, Coin> partial;
    FlatSigningProvider provider;
    // This script hash output comes without its script, which is found out after the coin has been
    // stored. A caller must not take a failed call to mean an unchanged map.
    const std::string p2sh_spk = "\"scriptPubKey\":\"" + HexStr(GetScriptForDestination(ScriptHash(CScriptID(CScript() << OP_1)))) + "\"";
    EXPECT_EQ(ErrorOf([&] { ParsePrevouts(Json("[{" + outpoint + "," + p2sh_spk + "}]"), &provider, partial); }),
              "-8: Missing redeemScript/witnessScript");
    EXPECT_EQ(partial.count(op), 1u);
}

TEST_F(RawTransactionUtilTest, ScriptHashMatrix)
{
    // One script, reached in three ways: hashed as P2WSH, hashed as P2SH, or as P2SH around the
    // P2WSH output. p2sh_other commits to OP_2, hex 52, so this script does not fit it.
    const CScript script = CScript() << OP_1 << OP_DROP << OP_1;
    const CScript wsh = GetScriptForDestination(WitnessV0ScriptHash(script));
    const CScript p2sh = GetScriptForDestination(ScriptHash(CScriptID(script)));
    const CScript p2sh_p2wsh = GetScriptForDestination(ScriptHash(CScriptID(wsh)));
    const CScript p2sh_other = GetScriptForDestination(ScriptHash(CScriptID(CScript() << OP_2)));
    const std::string s_hex = HexStr(script);
    const std::string wsh_hex = HexStr(wsh);

    struct Case {
        const char* name;
        CScript coin;
        std::string members;
        std::string error;
    };
    const std::string mismatch = "-8: redeemScript/witnessScript does not match scriptPubKey";
    // Either member may carry the script. For nested P2SH, a redeemScript given beside a
    // witnessScript of different text must be the witness output built from that script; 52 is
    // not, so its row fails. When both texts are equal this check is passed over, and the script
    // still has to match the scriptPubKey. A null redeemScript counts as not given.
    const std::vector<Case> cases{
        {"p2sh, redeemScript", p2sh, ",\"redeemScript\":\"" + s_hex + "\"", "no error"},
        {"p2sh, witnessScript alone is the script", p2sh, ",\"witnessScript\":\"" + s_hex + "\"", "no error"},
        {"p2sh-p2wsh, witnessScript only", p2sh_p2wsh, ",\"witnessScript\":\"" + s_hex + "\"", "no error"},
        {"p2sh-p2wsh, redeemScript is the witness output", p2sh_p2wsh,
         ",\"redeemScript\":\"" + wsh_hex + "\",\"witnessScript\":\"" + s_hex + "\"", "no error"},
        {"p2sh-p2wsh, equal texts skip the cross-check", p2sh_p2wsh,
         ",\"redeemScript\":\"" + s_hex + "\",\"witnessScript\":\"" + s_hex + "\"", "no error"},
        {"p2sh-p2wsh, redeemScript unrelated", p2sh_p2wsh,
         ",\"redeemScript\":\"52\",\"witnessScript\":\"" + s_hex + "\"", "-8: redeemScript does not correspond to witnessScript"},
        {"p2wsh, witnessScript", wsh, ",\"witnessScript\":\"" + s_hex + "\"", "no error"},
        {"p2wsh, redeemScript is used alone", wsh, ",\"redeemScript\":\"" + s_hex + "\"", "no error"},
        {"p2wsh, wrong script", wsh, ",\"witnessScript\":\"52\"", mismatch},
        {"p2sh, wrong script", p2sh_other, ",\"redeemScript\":\"" + s_hex + "\"", mismatch},
        {"p2wsh, neither", wsh, ",\"redeemScript\":null", "-8: Missing redeemScript/witnessScript"},
        {"p2sh, bad type", p2sh, ",\"redeemScript\":5",
         "-3: JSON value of type number for field redeemScript is not of expected type string"},
        {"p2sh, bad hex", p2sh, ",\"redeemScript\":\"zz\"", "-8: redeemScript must be hexadecimal string (not 'zz')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<COutPoint, Coin> coins;
        FlatSigningProvider provider;
        const std::string prevtxs = "[{\"txid\":\"" + TXID_A + "\",\"vout\":0,\"scriptPubKey\":\"" + HexStr(c.coin) + "\"" +
                                    c.members + "}]";
        EXPECT_EQ(ErrorOf([&] { ParsePrevouts(Json(prevtxs), &provider, coins); }), c.error);
        if (c.error == "no error") {
            // On success the provider holds both the script and its P2WSH form, whatever the
            // output kind, so a signer can resolve either hash.
            EXPECT_EQ(provider.scripts.count(CScriptID(script)), 1u);
            EXPECT_EQ(provider.scripts.count(CScriptID(wsh)), 1u);
        }
    }
}

TEST_F(RawTransactionUtilTest, SignReportsCompletionMissingAmountAndErrorOrder)
{
    FlatSigningProvider provider;
    const CPubKey pub = key.GetPubKey();
    // The private and public halves are kept in separate maps under the same key ID, so both are
    // filled.
    provider.keys[pub.GetID()] = key;
    provider.pubkeys[pub.GetID()] = pub;
    const std::string outpoint = "\"txid\":\"" + TXID_A + "\",\"vout\":0";
    const std::string spk = "\"scriptPubKey\":\"" + HexStr(p2wpkh) + "\"";

    CMutableTransaction tx = Build("[" + Input(TXID_A, "0") + "]", "{\"" + address + "\":0.9}");
    std::map<COutPoint, Coin> coins;
    ParsePrevouts(Json("[{" + outpoint + "," + spk + ",\"amount\":1}]"), nullptr, coins);
    UniValue result{UniValue::VType::Object};
    SignTransactionForRPC(tx, &provider, coins, UniValue{}, result);
    EXPECT_TRUE(result.find_value("complete").get_bool());
    EXPECT_TRUE(result.find_value("errors").is_null());
    // tx is signed in place, so its own hex now includes the witness and equals the reported one.
    EXPECT_EQ(result.find_value("hex").get_str(), Hex(tx));
    EXPECT_EQ(tx.vin[0].scriptWitness.stack.size(), 2u);

    // No amount given: the witness would commit to a made-up one.
    CMutableTransaction unsigned_tx = Build("[" + Input(TXID_A, "0") + "]", "{\"" + address + "\":0.9}");
    std::map<COutPoint, Coin> no_amount;
    ParsePrevouts(Json("[{" + outpoint + "," + spk + "}]"), nullptr, no_amount);
    UniValue untouched{UniValue::VType::Object};
    EXPECT_EQ(ErrorOf([&] { SignTransactionForRPC(unsigned_tx, &provider, no_amount, UniValue{}, untouched); }),
              "-3: Missing amount for " + no_amount.begin()->second.out.ToString());
    // The call throws before writing to the result, so a caller gets no partial reply.
    EXPECT_TRUE(untouched.empty());

    // Two inputs without coins: two new entries, then the one already there.
    CMutableTransaction two = Build("[" + Input(TXID_A, "1") + "," + Input(TXID_B, "2") + "]", "{}");
    UniValue with_old{UniValue::VType::Object};
    UniValue old_errors{UniValue::VType::Array};
    old_errors.push_back("old");
    with_old.push_kv("errors", old_errors);
    SignTransactionForRPC(two, &provider, {}, Json("\"ALL\""), with_old);
    // In contrast to a missing amount, a missing coin does not throw: the reply is written with
    // complete false and one error entry per input.
    EXPECT_FALSE(with_old.find_value("complete").get_bool());
    const UniValue& errors = with_old.find_value("errors");
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].write(), "{\"txid\":\"" + TXID_A +
                                     "\",\"vout\":1,\"witness\":[],\"scriptSig\":\"\",\"sequence\":4294967293,"
                                     "\"error\":\"Input not found or already spent\"}");
    EXPECT_EQ(errors[1].find_value("txid").get_str(), TXID_B);
    EXPECT_EQ(errors[2].get_str(), "old");
    // errors keeps its first place because it was in the object before the call; hex and complete
    // are added after it.
    EXPECT_EQ(with_old.get_keys(), (std::vector<std::string>{"errors", "hex", "complete"}));
}

TEST_F(RawTransactionUtilTest, DecodedTxDocListsTheChangeFlagOnlyForWallets)
{
    auto output_keys = [](bool wallet) {
        const std::vector<RPCResult> doc = DecodedTxDoc("The id", wallet);
        // vout is the last entry; its first inner element describes one output, and that element's
        // inner list holds the member names collected here. A field documented after vout would
        // break this lookup.
        EXPECT_EQ(doc.back().m_key, "vout");
        std::vector<std::string> keys;
        for (const RPCResult& r : doc.back().m_inner.at(0).m_inner) keys.push_back(r.m_key);
        return keys;
    };
    EXPECT_EQ(output_keys(false), (std::vector<std::string>{"value", "n", "scriptPubKey"}));
    EXPECT_EQ(output_keys(true), (std::vector<std::string>{"value", "n", "scriptPubKey", "ischange"}));
    EXPECT_EQ(DecodedTxDoc("The id", false).at(0).m_description, "The id");
}

} // namespace
