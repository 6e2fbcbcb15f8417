#include <rpc/rawtransaction_psbt.h>

#include <base58.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <psbt.h>
#include <pubkey.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <script/signingprovider.h>
#include <util/bip32.h>
#include <util/strencodings.h>

#include <json/univalue.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using R = RPCResult;
using RT = RPCResult::Type;

R ScriptDoc(const std::string& key, const std::string& what)
{
    return R{RT::OBJ, key, /*optional=*/true, "",
             {
                 {RT::STR, "asm", "Disassembly of the " + what},
                 {RT::STR_HEX, "hex", "The raw " + what + " bytes, hex-encoded"},
                 {RT::STR, "type", "The type, eg 'pubkeyhash'"},
             }};
}

R Bip32DerivsDoc(const std::string& pubkey_desc)
{
    return R{RT::ARR, "bip32_derivs", /*optional=*/true, "",
             {
                 {RT::OBJ, "", "",
                  {
                      {RT::STR, "pubkey", pubkey_desc},
                      {RT::STR, "master_fingerprint", "The fingerprint of the master key"},
                      {RT::STR, "path", "The path"},
                  }},
             }};
}

R TaprootBip32DerivsDoc()
{
    return R{RT::ARR, "taproot_bip32_derivs", /*optional=*/true, "",
             {
                 {RT::OBJ, "", "",
                  {
                      {RT::STR, "pubkey", "The x-only public key this path corresponds to"},
                      {RT::STR, "master_fingerprint", "The fingerprint of the master key"},
                      {RT::STR, "path", "The path"},
                      {RT::ARR, "leaf_hashes", "The hashes of the leaves this pubkey appears in",
                       {
                           {RT::STR_HEX, "hash", "The hash of a leaf this pubkey appears in"},
                       }},
                  }},
             }};
}

R MuSig2ParticipantsDoc()
{
    return R{RT::ARR, "musig2_participant_pubkeys", /*optional=*/true, "",
             {
                 {RT::OBJ, "", "",
                  {
                      {RT::STR_HEX, "aggregate_pubkey",
                       "The compressed aggregate public key for which the participants create."},
                      {RT::ARR, "participant_pubkeys", "",
                       {
                           {RT::STR_HEX, "pubkey",
                            "The compressed public keys that are aggregated for aggregate_pubkey."},
                       }},
                  }},
             }};
}

R MuSig2PerParticipantDoc(const std::string& key, const std::string& what, const std::string& value_key,
                          const std::string& value_desc)
{
    return R{RT::ARR, key, /*optional=*/true, "",
             {
                 {RT::OBJ, "", "",
                  {
                      {RT::STR_HEX, "participant_pubkey",
                       "The compressed public key of the participant that created this " + what + "."},
                      {RT::STR_HEX, "aggregate_pubkey",
                       "The compressed aggregate public key for which this " + what + " is for."},
                      {RT::STR_HEX, "leaf_hash", /*optional=*/true,
                       "The hash of the leaf script that contains the aggregate pubkey being signed for. Omitted "
                       "when signing for the internal key."},
                      {RT::STR_HEX, value_key, value_desc},
                  }},
             }};
}

R ProprietaryDoc(const std::string& desc)
{
    return R{RT::ARR, "proprietary", /*optional=*/true, desc,
             {
                 {RT::OBJ, "", "",
                  {
                      {RT::STR_HEX, "identifier", "The hex string for the proprietary identifier"},
                      {RT::NUM, "subtype", "The number for the subtype"},
                      {RT::STR_HEX, "key", "The hex for the key"},
                      {RT::STR_HEX, "value", "The hex for the value"},
                  }},
             }};
}

R PreimagesDoc(const std::string& key)
{
    return R{RT::OBJ_DYN, key, /*optional=*/true, "",
             {
                 {RT::STR, "hash", "The hash and preimage that corresponds to it."},
             }};
}

R UnknownDoc(const std::string& desc)
{
    return R{RT::OBJ_DYN, "unknown", /*optional=*/true, desc,
             {
                 {RT::STR_HEX, "key", "(key-value pair) An unknown key-value pair"},
             }};
}

std::string PubKeyHex(const CPubKey& key)
{
    return HexStr(std::span<const unsigned char>{key.data(), key.size()});
}

std::string FingerprintHex(const KeyOriginInfo& origin)
{
    return HexStr(std::span<const unsigned char>{origin.fingerprint, 4});
}

UniValue KeyPathObject(const CPubKey& key, const KeyOriginInfo& origin)
{
    UniValue o{UniValue::VType::Object};
    o.push_kv("pubkey", PubKeyHex(key));
    o.push_kv("master_fingerprint", FingerprintHex(origin));
    o.push_kv("path", WriteHDKeypath(origin.path));
    return o;
}

UniValue ShortScript(const CScript& script)
{
    UniValue o{UniValue::VType::Object};
    ScriptToUniv(script, o, /*include_hex=*/true, /*include_address=*/false);
    return o;
}

UniValue ProprietaryArray(const std::set<PSBTProprietary>& records)
{
    UniValue arr{UniValue::VType::Array};
    for (const auto& rec : records) {
        UniValue o{UniValue::VType::Object};
        o.push_kv("identifier", HexStr(rec.identifier));
        o.push_kv("subtype", rec.subtype);
        o.push_kv("key", HexStr(rec.key));
        o.push_kv("value", HexStr(rec.value));
        arr.push_back(std::move(o));
    }
    return arr;
}

UniValue UnknownObject(const std::map<std::vector<unsigned char>, std::vector<unsigned char>>& records)
{
    UniValue o{UniValue::VType::Object};
    for (const auto& [k, v] : records) o.push_kv(HexStr(k), HexStr(v));
    return o;
}

template <typename Map>
UniValue PreimageObject(const Map& map)
{
    UniValue o{UniValue::VType::Object};
    for (const auto& [hash, preimage] : map) o.push_kv(HexStr(hash), HexStr(preimage));
    return o;
}

UniValue TaprootDerivsArray(const std::map<XOnlyPubKey, std::pair<std::set<uint256>, KeyOriginInfo>>& map)
{
    UniValue arr{UniValue::VType::Array};
    for (const auto& [xonly, leaves_origin] : map) {
        const auto& [leaf_hashes, origin] = leaves_origin;
        UniValue o{UniValue::VType::Object};
        o.push_kv("pubkey", HexStr(xonly));
        o.push_kv("master_fingerprint", FingerprintHex(origin));
        o.push_kv("path", WriteHDKeypath(origin.path));
        UniValue hashes{UniValue::VType::Array};
        for (const auto& h : leaf_hashes) hashes.push_back(HexStr(h));
        o.push_kv("leaf_hashes", std::move(hashes));
        arr.push_back(std::move(o));
    }
    return arr;
}

UniValue MuSig2ParticipantsArray(const std::map<CPubKey, std::vector<CPubKey>>& map)
{
    UniValue arr{UniValue::VType::Array};
    for (const auto& [agg, parts] : map) {
        UniValue o{UniValue::VType::Object};
        o.push_kv("aggregate_pubkey", PubKeyHex(agg));
        UniValue keys{UniValue::VType::Array};
        for (const auto& p : parts) keys.push_back(PubKeyHex(p));
        o.push_kv("participant_pubkeys", std::move(keys));
        arr.push_back(std::move(o));
    }
    return arr;
}

template <typename Map, typename ValueHex>
UniValue MuSig2PerParticipantArray(const Map& map, const std::string& value_key, ValueHex value_hex)
{
    UniValue arr{UniValue::VType::Array};
    for (const auto& [ctx, by_participant] : map) {
        const auto& [agg, leaf_hash] = ctx;
        for (const auto& [part, value] : by_participant) {
            UniValue o{UniValue::VType::Object};
            o.push_kv("participant_pubkey", PubKeyHex(part));
            o.push_kv("aggregate_pubkey", PubKeyHex(agg));
            if (!leaf_hash.IsNull()) o.push_kv("leaf_hash", HexStr(leaf_hash));
            o.push_kv(value_key, value_hex(value));
            arr.push_back(std::move(o));
        }
    }
    return arr;
}

bool InMoneyRange(CAmount v) { return v >= 0 && v <= MAX_MONEY; }

UniValue DecodeInput(const PSBTInput& input, const CTxIn& txin, bool& have_all_utxos, CAmount& total_in)
{
    UniValue in{UniValue::VType::Object};
    std::optional<CTxOut> spent;
    if (!input.witness_utxo.IsNull()) {
        UniValue out{UniValue::VType::Object};
        out.push_kv("amount", ValueFromAmount(input.witness_utxo.nValue));
        UniValue spk{UniValue::VType::Object};
        ScriptToUniv(input.witness_utxo.scriptPubKey, spk, /*include_hex=*/true, /*include_address=*/true);
        out.push_kv("scriptPubKey", std::move(spk));
        in.push_kv("witness_utxo", std::move(out));
        spent = input.witness_utxo;
    }
    if (input.non_witness_utxo) {
        UniValue tx{UniValue::VType::Object};
        TxToUniv(*input.non_witness_utxo, uint256{}, tx, /*include_hex=*/false);
        in.push_kv("non_witness_utxo", std::move(tx));
        // The decoder checked that the previous transaction has this output.
        spent = input.non_witness_utxo->vout.at(txin.prevout.n);
    }
    if (!spent) {
        have_all_utxos = false;
    } else if (InMoneyRange(spent->nValue) && InMoneyRange(total_in + spent->nValue)) {
        total_in += spent->nValue;
    } else {
        have_all_utxos = false;
    }

    if (!input.partial_signatures.empty()) {
        UniValue sigs{UniValue::VType::Object};
        for (const auto& [id, key_sig] : input.partial_signatures) {
            sigs.push_kv(PubKeyHex(key_sig.first), HexStr(key_sig.second));
        }
        in.push_kv("partial_signatures", std::move(sigs));
    }
    if (input.sighash) in.push_kv("sighash", SighashToStr(static_cast<unsigned char>(*input.sighash)));
    if (!input.redeem_script.empty()) in.push_kv("redeem_script", ShortScript(input.redeem_script));
    if (!input.witness_script.empty()) in.push_kv("witness_script", ShortScript(input.witness_script));
    if (!input.bip32_derivs.empty()) {
        UniValue arr{UniValue::VType::Array};
        for (const auto& [key, origin] : input.bip32_derivs) arr.push_back(KeyPathObject(key, origin));
        in.push_kv("bip32_derivs", std::move(arr));
    }
    if (!input.final_scriptSig.empty()) {
        UniValue o{UniValue::VType::Object};
        o.push_kv("asm", ScriptToAsmStr(input.final_scriptSig, /*fAttemptSighashDecode=*/true));
        o.push_kv("hex", HexStr(input.final_scriptSig));
        in.push_kv("final_scriptSig", std::move(o));
    }
    if (!input.final_scriptwitness.IsNull()) {
        UniValue arr{UniValue::VType::Array};
        for (const auto& item : input.final_scriptwitness.stack) arr.push_back(HexStr(item));
        in.push_kv("final_scriptwitness", std::move(arr));
    }
    if (!input.ripemd160_preimages.empty()) in.push_kv("ripemd160_preimages", PreimageObject(input.ripemd160_preimages));
    if (!input.sha256_preimages.empty()) in.push_kv("sha256_preimages", PreimageObject(input.sha256_preimages));
    if (!input.hash160_preimages.empty()) in.push_kv("hash160_preimages", PreimageObject(input.hash160_preimages));
    if (!input.hash256_preimages.empty()) in.push_kv("hash256_preimages", PreimageObject(input.hash256_preimages));
    if (!input.taproot_key_path_sig.empty()) in.push_kv("taproot_key_path_sig", HexStr(input.taproot_key_path_sig));
    if (!input.taproot_script_path_sigs.empty()) {
        UniValue arr{UniValue::VType::Array};
        for (const auto& [key_leaf, sig] : input.taproot_script_path_sigs) {
            UniValue o{UniValue::VType::Object};
            o.push_kv("pubkey", HexStr(key_leaf.first));
            o.push_kv("leaf_hash", HexStr(key_leaf.second));
            o.push_kv("sig", HexStr(sig));
            arr.push_back(std::move(o));
        }
        in.push_kv("taproot_script_path_sigs", std::move(arr));
    }
    if (!input.taproot_scripts.empty()) {
        UniValue arr{UniValue::VType::Array};
        for (const auto& [script_ver, control_blocks] : input.taproot_scripts) {
            UniValue o{UniValue::VType::Object};
            o.push_kv("script", HexStr(script_ver.first));
            o.push_kv("leaf_ver", script_ver.second);
            UniValue blocks{UniValue::VType::Array};
            for (const auto& cb : control_blocks) blocks.push_back(HexStr(cb));
            o.push_kv("control_blocks", std::move(blocks));
            arr.push_back(std::move(o));
        }
        in.push_kv("taproot_scripts", std::move(arr));
    }
    if (!input.taproot_bip32_derivs.empty()) {
        in.push_kv("taproot_bip32_derivs", TaprootDerivsArray(input.taproot_bip32_derivs));
    }
    if (!input.taproot_internal_key.IsNull()) in.push_kv("taproot_internal_key", HexStr(input.taproot_internal_key));
    if (!input.taproot_merkle_root.IsNull()) in.push_kv("taproot_merkle_root", HexStr(input.taproot_merkle_root));
    if (!input.musig2_participant_pubkeys.empty()) {
        in.push_kv("musig2_participant_pubkeys", MuSig2ParticipantsArray(input.musig2_participant_pubkeys));
    }
    if (!input.musig2_pubnonces.empty()) {
        in.push_kv("musig2_pubnonces",
                  MuSig2PerParticipantArray(input.musig2_pubnonces, "pubnonce",
                                            [](const std::vector<unsigned char>& v) { return HexStr(v); }));
    }
    if (!input.musig2_partial_sigs.empty()) {
        in.push_kv("musig2_partial_sigs", MuSig2PerParticipantArray(input.musig2_partial_sigs, "partial_sig",
                                                                   [](const uint256& v) { return HexStr(v); }));
    }
    if (!input.proprietary.empty()) in.push_kv("proprietary", ProprietaryArray(input.proprietary));
    if (!input.unknown.empty()) in.push_kv("unknown", UnknownObject(input.unknown));
    return in;
}

UniValue DecodeOutput(const PSBTOutput& output)
{
    UniValue out{UniValue::VType::Object};
    if (!output.redeem_script.empty()) out.push_kv("redeem_script", ShortScript(output.redeem_script));
    if (!output.witness_script.empty()) out.push_kv("witness_script", ShortScript(output.witness_script));
    if (!output.bip32_derivs.empty()) {
        UniValue arr{UniValue::VType::Array};
        for (const auto& [key, origin] : output.bip32_derivs) arr.push_back(KeyPathObject(key, origin));
        out.push_kv("bip32_derivs", std::move(arr));
    }
    if (!output.taproot_internal_key.IsNull()) out.push_kv("taproot_internal_key", HexStr(output.taproot_internal_key));
    if (!output.taproot_tree.empty()) {
        UniValue arr{UniValue::VType::Array};
        for (const auto& [depth, leaf_ver, script] : output.taproot_tree) {
            UniValue o{UniValue::VType::Object};
            o.push_kv("depth", int{depth});
            o.push_kv("leaf_ver", int{leaf_ver});
            o.push_kv("script", HexStr(script));
            arr.push_back(std::move(o));
        }
        out.push_kv("taproot_tree", std::move(arr));
    }
    if (!output.taproot_bip32_derivs.empty()) {
        out.push_kv("taproot_bip32_derivs", TaprootDerivsArray(output.taproot_bip32_derivs));
    }
    if (!output.musig2_participant_pubkeys.empty()) {
        out.push_kv("musig2_participant_pubkeys", MuSig2ParticipantsArray(output.musig2_participant_pubkeys));
    }
    if (!output.proprietary.empty()) out.push_kv("proprietary", ProprietaryArray(output.proprietary));
    if (!output.unknown.empty()) out.push_kv("unknown", UnknownObject(output.unknown));
    return out;
}

} // namespace

const RPCResult DecodePSBTInputsResult{
    RT::ARR, "inputs", "",
    {
        {RT::OBJ, "", "",
         {
             {RT::OBJ, "non_witness_utxo", /*optional=*/true, "Decoded network transaction for non-witness UTXOs",
              {
                  {RT::ELISION, "", ""},
              }},
             {RT::OBJ, "witness_utxo", /*optional=*/true, "Transaction output for witness UTXOs",
              {
                  {RT::NUM, "amount", std::string{"The value in "} + "VTR"},
                  {RT::OBJ, "scriptPubKey", "",
                   {
                       {RT::STR, "asm", "Disassembly of the output script"},
                       {RT::STR, "desc", "Inferred descriptor for the output"},
                       {RT::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
                       {RT::STR, "type", "The type, eg 'pubkeyhash'"},
                       {RT::STR, "address", /*optional=*/true,
                        "The Veltrix address (only if a well-defined address exists)"},
                   }},
              }},
             {RT::OBJ_DYN, "partial_signatures", /*optional=*/true, "",
              {
                  {RT::STR, "pubkey", "The public key and signature that corresponds to it."},
              }},
             {RT::STR, "sighash", /*optional=*/true, "The sighash type to be used"},
             ScriptDoc("redeem_script", "redeem script"),
             ScriptDoc("witness_script", "witness script"),
             Bip32DerivsDoc("The public key with the derivation path as the value."),
             {RT::OBJ, "final_scriptSig", /*optional=*/true, "",
              {
                  {RT::STR, "asm", "Disassembly of the final signature script"},
                  {RT::STR_HEX, "hex", "The raw final signature script bytes, hex-encoded"},
              }},
             {RT::ARR, "final_scriptwitness", /*optional=*/true, "",
              {
                  {RT::STR_HEX, "", "hex-encoded witness data (if any)"},
              }},
             PreimagesDoc("ripemd160_preimages"),
             PreimagesDoc("sha256_preimages"),
             PreimagesDoc("hash160_preimages"),
             PreimagesDoc("hash256_preimages"),
             {RT::STR_HEX, "taproot_key_path_sig", /*optional=*/true,
              "hex-encoded signature for the Taproot key path spend"},
             {RT::ARR, "taproot_script_path_sigs", /*optional=*/true, "",
              {
                  {RT::OBJ, "signature", /*optional=*/true, "The signature for the pubkey and leaf hash combination",
                   {
                       {RT::STR, "pubkey", "The x-only pubkey for this signature"},
                       {RT::STR, "leaf_hash", "The leaf hash for this signature"},
                       {RT::STR, "sig", "The signature itself"},
                   }},
              }},
             {RT::ARR, "taproot_scripts", /*optional=*/true, "",
              {
                  {RT::OBJ, "", "",
                   {
                       {RT::STR_HEX, "script", "A leaf script"},
                       {RT::NUM, "leaf_ver", "The version number for the leaf script"},
                       {RT::ARR, "control_blocks", "The control blocks for this script",
                        {
                            {RT::STR_HEX, "control_block", "A hex-encoded control block for this script"},
                        }},
                   }},
              }},
             TaprootBip32DerivsDoc(),
             {RT::STR_HEX, "taproot_internal_key", /*optional=*/true, "The hex-encoded Taproot x-only internal key"},
             {RT::STR_HEX, "taproot_merkle_root", /*optional=*/true, "The hex-encoded Taproot merkle root"},
             MuSig2ParticipantsDoc(),
             MuSig2PerParticipantDoc("musig2_pubnonces", "pubnonce", "pubnonce", "The public nonce itself."),
             MuSig2PerParticipantDoc("musig2_partial_sigs", "partial signature", "partial_sig",
                                     "The partial signature itself."),
             UnknownDoc("The unknown input fields"),
             ProprietaryDoc("The input proprietary map"),
         }},
    }};

const RPCResult DecodePSBTOutputsResult{
    RT::ARR, "outputs", "",
    {
        {RT::OBJ, "", "",
         {
             ScriptDoc("redeem_script", "redeem script"),
             ScriptDoc("witness_script", "witness script"),
             Bip32DerivsDoc("The public key this path corresponds to"),
             {RT::STR_HEX, "taproot_internal_key", /*optional=*/true, "The hex-encoded Taproot x-only internal key"},
             {RT::ARR, "taproot_tree", /*optional=*/true,
              "The tuples that make up the Taproot tree, in depth first search order",
              {
                  {RT::OBJ, "tuple", /*optional=*/true, "A single leaf script in the taproot tree",
                   {
                       {RT::NUM, "depth", "The depth of this element in the tree"},
                       {RT::NUM, "leaf_ver", "The version of this leaf"},
                       {RT::STR, "script", "The hex-encoded script itself"},
                   }},
              }},
             TaprootBip32DerivsDoc(),
             MuSig2ParticipantsDoc(),
             UnknownDoc("The unknown output fields"),
             ProprietaryDoc("The output proprietary map"),
         }},
    }};

RPCHelpMan decodepsbt()
{
    return RPCHelpMan{
        "decodepsbt",
        "Return a JSON object representing the serialized, base64-encoded partially signed Veltrix transaction.",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The PSBT base64 string"},
        },
        RPCResult{
            RT::OBJ, "", "",
            {
                {RT::OBJ, "tx", "The decoded network-serialized unsigned transaction.",
                 {
                     {RT::ELISION, "", "The layout is the same as the output of decoderawtransaction."},
                 }},
                {RT::ARR, "global_xpubs", "",
                 {
                     {RT::OBJ, "", "",
                      {
                          {RT::STR, "xpub", "The extended public key this path corresponds to"},
                          {RT::STR_HEX, "master_fingerprint", "The fingerprint of the master key"},
                          {RT::STR, "path", "The path"},
                      }},
                 }},
                {RT::NUM, "psbt_version",
                 "The PSBT version number. Not to be confused with the unsigned transaction version"},
                {RT::ARR, "proprietary", "The global proprietary map",
                 {
                     {RT::OBJ, "", "",
                      {
                          {RT::STR_HEX, "identifier", "The hex string for the proprietary identifier"},
                          {RT::NUM, "subtype", "The number for the subtype"},
                          {RT::STR_HEX, "key", "The hex for the key"},
                          {RT::STR_HEX, "value", "The hex for the value"},
                      }},
                 }},
                {RT::OBJ_DYN, "unknown", "The unknown global fields",
                 {
                     {RT::STR_HEX, "key", "(key-value pair) An unknown key-value pair"},
                 }},
                DecodePSBTInputsResult,
                DecodePSBTOutputsResult,
                {RT::STR_AMOUNT, "fee", /*optional=*/true,
                 "The transaction fee paid if all UTXOs slots in the PSBT have been filled."},
            }},
        RPCExamples{HelpExampleCli("decodepsbt", "\"psbt\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            PartiallySignedTransaction psbtx;
            std::string error;
            if (!DecodeBase64PSBT(psbtx, request.params[0].get_str(), error)) {
                throw JSONRPCError(RPC_ERR_DECODE, "TX decode failed " + error);
            }
            const CTransaction tx{*psbtx.tx};

            UniValue result{UniValue::VType::Object};
            UniValue tx_univ{UniValue::VType::Object};
            TxToUniv(tx, uint256{}, tx_univ, /*include_hex=*/false);
            result.push_kv("tx", std::move(tx_univ));

            UniValue xpubs{UniValue::VType::Array};
            for (const auto& [origin, keys] : psbtx.global_xpubs) {
                for (const CExtPubKey& key : keys) {
                    std::vector<unsigned char> ser(BIP32_EXTKEY_WITH_VERSION_SIZE);
                    key.EncodeWithVersion(ser.data());
                    UniValue o{UniValue::VType::Object};
                    o.push_kv("xpub", EncodeBase58Check(ser));
                    o.push_kv("master_fingerprint", FingerprintHex(origin));
                    o.push_kv("path", WriteHDKeypath(origin.path));
                    xpubs.push_back(std::move(o));
                }
            }
            result.push_kv("global_xpubs", std::move(xpubs));
            result.push_kv("psbt_version", static_cast<uint64_t>(psbtx.GetVersion()));
            result.push_kv("proprietary", ProprietaryArray(psbtx.proprietary));
            result.push_kv("unknown", UnknownObject(psbtx.unknown));

            bool have_all_utxos{true};
            CAmount total_in{0};
            UniValue inputs{UniValue::VType::Array};
            for (size_t i = 0; i < psbtx.inputs.size(); ++i) {
                inputs.push_back(DecodeInput(psbtx.inputs[i], tx.vin[i], have_all_utxos, total_in));
            }
            result.push_kv("inputs", std::move(inputs));

            CAmount total_out{0};
            UniValue outputs{UniValue::VType::Array};
            for (size_t i = 0; i < psbtx.outputs.size(); ++i) {
                outputs.push_back(DecodeOutput(psbtx.outputs[i]));
                const CAmount value{tx.vout[i].nValue};
                if (InMoneyRange(value) && InMoneyRange(total_out + value)) {
                    total_out += value;
                } else {
                    have_all_utxos = false;
                }
            }
            result.push_kv("outputs", std::move(outputs));

            if (have_all_utxos) result.push_kv("fee", ValueFromAmount(total_in - total_out));
            return result;
        }};
}

void RegisterPSBTRPCCommands(CRPCTable& t)
{
    static const CRPCCommand commands[]{
        {"rawtransactions", &decodepsbt},
    };
    for (const auto& c : commands) t.appendCommand(c.name, &c);
}
