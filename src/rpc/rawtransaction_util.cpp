#include <rpc/rawtransaction_util.h>

#include <util/moneystr.h>

#include <core_io.h>
#include <crypto/hex_base.h>
#include <hash.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <tinyformat.h>
#include <util/strencodings.h>

#include <json/univalue.h>

#include <limits>
#include <set>

namespace {

constexpr uint32_t MAX_BIP125_RBF_SEQUENCE{CTxIn::SEQUENCE_FINAL - 2};
constexpr uint32_t TX_MIN_STANDARD_VERSION{1};
constexpr uint32_t TX_MAX_STANDARD_VERSION{3};
// The amount of a "prevtxs" coin given without one: the money supply.
constexpr CAmount PREVOUT_UNKNOWN_AMOUNT{2'100'000'000'000'000};

bool SignalsRbf(const CMutableTransaction& tx)
{
    for (const CTxIn& in : tx.vin) {
        if (in.nSequence <= MAX_BIP125_RBF_SEQUENCE) return true;
    }
    return false;
}

} // namespace

void AddInputs(CMutableTransaction& rawTx, const UniValue& inputs_in, std::optional<bool> rbf)
{
    if (inputs_in.is_null()) return;
    const UniValue& inputs = inputs_in.get_array();
    for (const UniValue& input : inputs.get_values()) {
        const UniValue& o = input.get_obj();
        const Txid txid = Txid::FromUint256(ParseHashField(o, "txid"));
        const UniValue& vout_v = o.find_value("vout");
        if (!vout_v.is_num()) throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid parameter, missing vout key");
        const int n_output = vout_v.get_int<int>();
        if (n_output < 0) throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid parameter, vout cannot be negative");

        uint32_t sequence;
        if (!rbf.has_value() || *rbf) {
            sequence = MAX_BIP125_RBF_SEQUENCE;
        } else if (rawTx.nLockTime) {
            sequence = CTxIn::SEQUENCE_FINAL - 1;
        } else {
            sequence = CTxIn::SEQUENCE_FINAL;
        }
        const UniValue& sequence_v = o.find_value("sequence");
        if (sequence_v.is_num()) {
            const int64_t seq = sequence_v.get_int<int64_t>();
            if (seq < 0 || seq > CTxIn::SEQUENCE_FINAL) {
                throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid parameter, sequence number is out of range");
            }
            sequence = uint32_t(seq);
        }
        rawTx.vin.emplace_back(COutPoint(txid, uint32_t(n_output)), CScript(), sequence);
    }
}

UniValue NormalizeOutputs(const UniValue& outputs_in)
{
    if (outputs_in.is_null()) throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid parameter, output argument must be non-null");
    if (outputs_in.is_object()) return outputs_in;
    const UniValue& outputs = outputs_in.get_array();
    UniValue merged{UniValue::VType::Object};
    for (const UniValue& output : outputs.get_values()) {
        if (!output.is_object()) {
            throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid parameter, key-value pair not an object as expected");
        }
        if (output.size() != 1) {
            throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid parameter, key-value pair must contain exactly one key");
        }
        merged.push_kvs(output);
    }
    return merged;
}

std::vector<std::pair<CTxDestination, CAmount>> ParseOutputs(const UniValue& outputs)
{
    std::vector<std::pair<CTxDestination, CAmount>> parsed;
    std::set<CTxDestination> seen;
    bool has_data = false;
    for (const std::string& name : outputs.get_keys()) {
        if (name == "data") {
            if (has_data) throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid parameter, duplicate key: data");
            has_data = true;
            const UniValue& value = outputs.find_value(name);
            const UniValue text{value.is_str() || value.is_num() ? value.get_val_str() : std::string{}};
            const std::vector<unsigned char> data = ParseHexValue(text, "Data");
            parsed.emplace_back(CNoDestination{CScript() << OP_RETURN << data}, 0);
            continue;
        }
        const CAmount amount = AmountFromValue(outputs.find_value(name));
        const CTxDestination dest = DecodeDestination(name);
        if (!IsValidDestination(dest)) {
            throw JSONRPCError(RPC_ERR_NOT_FOUND, std::string("Invalid Veltrix address: ") + name);
        }
        if (!seen.insert(dest).second) {
            throw JSONRPCError(RPC_ERR_PARAMETER, std::string("Invalid parameter, duplicated address: ") + name);
        }
        parsed.emplace_back(dest, amount);
    }
    return parsed;
}

void AddOutputs(CMutableTransaction& rawTx, const UniValue& outputs_in)
{
    for (const auto& [dest, amount] : ParseOutputs(NormalizeOutputs(outputs_in))) {
        rawTx.vout.emplace_back(amount, GetScriptForDestination(dest));
    }
}

CMutableTransaction ConstructTransaction(const UniValue& inputs_in, const UniValue& outputs_in, const UniValue& locktime,
                                         std::optional<bool> rbf, uint32_t version)
{
    CMutableTransaction rawTx;
    if (!locktime.is_null()) {
        const int64_t n_lock_time = locktime.get_int<int64_t>();
        if (n_lock_time < 0 || n_lock_time > int64_t{std::numeric_limits<uint32_t>::max()}) {
            throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid parameter, locktime out of range");
        }
        rawTx.nLockTime = uint32_t(n_lock_time);
    }
    if (version < TX_MIN_STANDARD_VERSION || version > TX_MAX_STANDARD_VERSION) {
        throw JSONRPCError(RPC_ERR_PARAMETER, tinyformat::format("Invalid parameter, version out of range(%d~%d)",
                                                                 TX_MIN_STANDARD_VERSION, TX_MAX_STANDARD_VERSION));
    }
    rawTx.version = version;
    AddInputs(rawTx, inputs_in, rbf);
    AddOutputs(rawTx, outputs_in);
    if (rbf.value_or(false) && !rawTx.vin.empty() && !SignalsRbf(rawTx)) {
        throw JSONRPCError(RPC_ERR_PARAMETER,
                           "Invalid parameter combination: Sequence number(s) contradict replaceable option");
    }
    return rawTx;
}

void ParsePrevouts(const UniValue& prevTxsUnival, FlatSigningProvider* keystore, std::map<COutPoint, Coin>& coins)
{
    if (prevTxsUnival.is_null()) return;
    const UniValue& prev_txs = prevTxsUnival.get_array();
    for (const UniValue& p : prev_txs.get_values()) {
        if (!p.is_object()) {
            throw JSONRPCError(RPC_ERR_DECODE, "expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}");
        }
        const UniValue& prev_out = p.get_obj();
        CheckObjectFieldTypes(prev_out, {
                                            {"txid", ExpectedFieldType{false, UniValue::VType::String}},
                                            {"vout", ExpectedFieldType{false, UniValue::VType::Number}},
                                            {"scriptPubKey", ExpectedFieldType{false, UniValue::VType::String}},
                                        });
        const Txid txid = Txid::FromUint256(ParseHashField(prev_out, "txid"));
        const int n_out = prev_out.find_value("vout").get_int<int>();
        if (n_out < 0) throw JSONRPCError(RPC_ERR_DECODE, "vout cannot be negative");
        const COutPoint out(txid, uint32_t(n_out));
        const std::vector<unsigned char> pk_data = ParseHexField(prev_out, "scriptPubKey");
        const CScript script_pub_key(pk_data.begin(), pk_data.end());

        {
            auto it = coins.find(out);
            if (it != coins.end() && !it->second.IsSpent() && it->second.out.scriptPubKey != script_pub_key) {
                throw JSONRPCError(RPC_ERR_DECODE, "Previous output scriptPubKey mismatch:\n" +
                                                       ScriptToAsmStr(it->second.out.scriptPubKey) + "\nvs:\n" +
                                                       ScriptToAsmStr(script_pub_key));
            }
            Coin newcoin;
            newcoin.out.scriptPubKey = script_pub_key;
            newcoin.out.nValue = PREVOUT_UNKNOWN_AMOUNT;
            size_t amount_index;
            if (prev_out.find_key("amount", amount_index)) {
                newcoin.out.nValue = AmountFromValue(prev_out.find_value("amount"));
                // A signature over another amount than the coin's is invalid
                // although signing would report it complete. A coin of an
                // earlier entry without amount has none to contradict.
                if (it != coins.end() && !it->second.IsSpent() && it->second.out.nValue != PREVOUT_UNKNOWN_AMOUNT &&
                    it->second.out.nValue != newcoin.out.nValue) {
                    throw JSONRPCError(RPC_ERR_DECODE, "Previous output amount mismatch:\n" +
                                                           FormatMoney(it->second.out.nValue) + "\nvs:\n" +
                                                           FormatMoney(newcoin.out.nValue));
                }
            }
            newcoin.nHeight = 1;
            newcoin.fCoinBase = false;
            coins[out] = std::move(newcoin);
        }

        const bool is_p2sh = script_pub_key.IsPayToScriptHash();
        const bool is_p2wsh = script_pub_key.IsPayToWitnessScriptHash();
        if (!keystore || !(is_p2sh || is_p2wsh)) continue;

        CheckObjectFieldTypes(prev_out,
                              {
                                  {"redeemScript", ExpectedFieldType{false, UniValue::VType::String}},
                                  {"witnessScript", ExpectedFieldType{false, UniValue::VType::String}},
                              },
                              /*allow_null=*/true);
        const UniValue& rs = prev_out.find_value("redeemScript");
        const UniValue& ws = prev_out.find_value("witnessScript");
        if (rs.is_null() && ws.is_null()) {
            throw JSONRPCError(RPC_ERR_PARAMETER, "Missing redeemScript/witnessScript");
        }
        const std::vector<unsigned char> script_data =
            !ws.is_null() ? ParseHexValue(ws, "witnessScript") : ParseHexValue(rs, "redeemScript");
        const CScript script(script_data.begin(), script_data.end());
        keystore->scripts.emplace(CScriptID(script), script);
        const CScript witness_output_script = GetScriptForDestination(WitnessV0ScriptHash(script));
        keystore->scripts.emplace(CScriptID(witness_output_script), witness_output_script);

        if (!rs.is_null() && !ws.is_null() && rs.get_str() != ws.get_str()) {
            const std::vector<unsigned char> redeem_data = ParseHexValue(rs, "redeemScript");
            if (CScript(redeem_data.begin(), redeem_data.end()) != witness_output_script) {
                throw JSONRPCError(RPC_ERR_PARAMETER, "redeemScript does not correspond to witnessScript");
            }
        }

        if (is_p2sh) {
            const CScript p2sh = GetScriptForDestination(ScriptHash(CScriptID(script)));
            const CScript p2sh_p2wsh = GetScriptForDestination(ScriptHash(CScriptID(witness_output_script)));
            if (script_pub_key != p2sh && script_pub_key != p2sh_p2wsh) {
                throw JSONRPCError(RPC_ERR_PARAMETER, "redeemScript/witnessScript does not match scriptPubKey");
            }
        } else if (script_pub_key != witness_output_script) {
            throw JSONRPCError(RPC_ERR_PARAMETER, "redeemScript/witnessScript does not match scriptPubKey");
        }
    }
}

void SignTransactionForRPC(CMutableTransaction& mtx, const SigningProvider* keystore,
                           const std::map<COutPoint, Coin>& coins, const UniValue& hashType, UniValue& result)
{
    const int n_hash_type = ParseSighashString(hashType).value_or(0);
    std::map<int, bilingual_str> input_errors;
    const bool complete = SignTransaction(mtx, keystore, coins, n_hash_type, input_errors);
    SignTransactionResultToJSON(mtx, complete, coins, input_errors, result);
}

void SignTransactionResultToJSON(CMutableTransaction& mtx, bool complete, const std::map<COutPoint, Coin>& coins,
                                 const std::map<int, bilingual_str>& input_errors, UniValue& result)
{
    UniValue errors{UniValue::VType::Array};
    for (const auto& [index, error] : input_errors) {
        const CTxIn& txin = mtx.vin.at(index);
        if (error.original == "Missing amount") {
            const auto coin = coins.find(txin.prevout);
            const std::string spent = coin != coins.end() ? coin->second.out.ToString() : txin.prevout.ToString();
            throw JSONRPCError(RPC_ERR_TYPE, tinyformat::format("Missing amount for %s", spent));
        }
        UniValue entry{UniValue::VType::Object};
        entry.push_kv("txid", txin.prevout.hash.GetHex());
        entry.push_kv("vout", uint64_t{txin.prevout.n});
        UniValue witness{UniValue::VType::Array};
        for (const auto& item : txin.scriptWitness.stack) witness.push_back(HexStr(item));
        entry.push_kv("witness", std::move(witness));
        entry.push_kv("scriptSig", HexStr(txin.scriptSig));
        entry.push_kv("sequence", uint64_t{txin.nSequence});
        entry.push_kv("error", error.original);
        errors.push_back(std::move(entry));
    }
    result.push_kv("hex", EncodeHexTx(CTransaction(mtx)));
    result.push_kv("complete", complete);
    if (!errors.empty()) {
        const UniValue& old = result.find_value("errors");
        if (old.is_array()) {
            for (const UniValue& e : old.get_values()) errors.push_back(e);
        }
        result.push_kv("errors", std::move(errors));
    }
}

RPCResult SignedRawTransactionResultDoc()
{
    return RPCResult{
        RPCResult::Type::OBJ, "", "",
        {
            {RPCResult::Type::STR_HEX, "hex", "The hex-encoded raw transaction with signature(s)"},
            {RPCResult::Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
            {RPCResult::Type::ARR, "errors", /*optional=*/true, "Script verification errors (if there are any)",
             {
                 {RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR_HEX, "txid", "The hash of the referenced, previous transaction"},
                      {RPCResult::Type::NUM, "vout", "The index of the output to spent and used as input"},
                      {RPCResult::Type::ARR, "witness", "",
                       {
                           {RPCResult::Type::STR_HEX, "witness", ""},
                       }},
                      {RPCResult::Type::STR_HEX, "scriptSig", "The hex-encoded signature script"},
                      {RPCResult::Type::NUM, "sequence", "Script sequence number"},
                      {RPCResult::Type::STR, "error", "Verification or signing error related to the input"},
                  }},
             }},
        }};
}

std::vector<RPCResult> DecodedTxDoc(const std::string& txid_field_doc, bool wallet)
{
    using T = RPCResult::Type;
    std::vector<RPCResult> vout_members{
        {T::STR_AMOUNT, "value", std::string("The value in ") + CURRENCY_TICKER},
        {T::NUM, "n", "index"},
        {T::OBJ, "scriptPubKey", "", ScriptPubKeyDoc()},
    };
    if (wallet) vout_members.push_back({T::BOOL, "ischange", /*optional=*/true, "Output script is change (only present if true)"});
    return {
        {T::STR_HEX, "txid", txid_field_doc},
        {T::STR_HEX, "hash", "The transaction hash (differs from txid for witness transactions)"},
        {T::NUM, "size", "The serialized transaction size"},
        {T::NUM, "vsize", "The virtual transaction size (differs from size for witness transactions)"},
        {T::NUM, "weight", "The transaction's weight (between vsize*4-3 and vsize*4)"},
        {T::NUM, "version", "The version"},
        {T::NUM_TIME, "locktime", "The lock time"},
        {T::ARR, "vin", "",
         {
             {T::OBJ, "", "",
              {
                  {T::STR_HEX, "coinbase", /*optional=*/true, "The coinbase value (only if coinbase transaction)"},
                  {T::STR_HEX, "txid", /*optional=*/true, "The transaction id (if not coinbase transaction)"},
                  {T::NUM, "vout", /*optional=*/true, "The output number (if not coinbase transaction)"},
                  {T::OBJ, "scriptSig", /*optional=*/true, "The script (if not coinbase transaction)",
                   {
                       {T::STR, "asm", "Disassembly of the signature script"},
                       {T::STR_HEX, "hex", "The raw signature script bytes, hex-encoded"},
                   }},
                  {T::ARR, "txinwitness", /*optional=*/true, "",
                   {
                       {T::STR_HEX, "hex", "hex-encoded witness data (if any)"},
                   }},
                  {T::NUM, "sequence", "The script sequence number"},
              }},
         }},
        {T::ARR, "vout", "",
         {
             {T::OBJ, "", "", vout_members},
         }},
    };
}
