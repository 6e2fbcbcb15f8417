/*
 * Implements the JSON-RPC commands that create, decode, merge, update, sign and finalize partially
 * signed transactions, plus one that merges the signatures of raw hex transactions. A command is a
 * function returning an RPCHelpMan, which pairs the help text with a lambda that does the work.
 * PSBT text is decoded into a PartiallySignedTransaction, then changed or reported on, and where a
 * PSBT is the result it leaves through EncodePSBT. UpdatePSBTFromNode is the common path of the
 * two commands that look up spent outputs in the node. The lambdas capture nothing and keep no
 * state between calls.
 */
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
#include <coins.h>
#include <common/messages.h>
#include <index/txindex.h>
#include <node/coin.h>
#include <node/context.h>
#include <node/psbt.h>
#include <policy/feerate.h>
#include <random.h>
#include <rpc/rawtransaction.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/server_util.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <support/cleanse.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <validation.h>

#include <json/univalue.h>

#include <algorithm>
#include <any>
#include <map>
#include <numeric>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using R = RPCResult;
using RT = RPCResult::Type;

// Describes the object that ShortScript writes, so the three keys here have to follow what
// ScriptToUniv emits without an address. It is optional because DecodeInput and DecodeOutput leave
// out an empty script.
R ScriptDoc(const std::string& key, const std::string& what)
{
    return R{RT::OBJ, key, /*optional=*/true, "",
             {
                 {RT::STR, "asm", "Disassembly of the " + what},
                 {RT::STR_HEX, "hex", "The raw " + what + " bytes, hex-encoded"},
                 {RT::STR, "type", "The type, eg 'pubkeyhash'"},
             }};
}

// Matches the array built from KeyPathObject. Only the wording for the public key differs between
// inputs and outputs, which is why that text is a parameter.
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

// Counterpart of TaprootDerivsArray. The array as a whole may be absent, but leaf_hashes inside an
// entry is not optional, since the writer pushes it even when it is empty.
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

// Counterpart of MuSig2ParticipantsArray; inputs and outputs use the same layout.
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

// Describes the flat list that MuSig2PerParticipantArray writes. The value_key given here must
// equal the one DecodeInput passes to the writer: "pubnonce" for the nonces and "partial_sig" for
// the partial signatures. The what text only fills in the descriptions.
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

// For the per-input and per-output maps, which are left out when empty. The global map in
// decodepsbt is always written and therefore has its own entry there, not marked optional.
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

// The key is the hash and the value its preimage, both in hex, as PreimageObject writes them. One
// description serves the four hash kinds.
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

// CPubKey holds a fixed buffer, and size() tells how much of it is the key, so the span has to be
// cut to that size. A compressed key of 33 bytes gives 66 hex digits.
std::string PubKeyHex(const CPubKey& key)
{
    return HexStr(std::span<const unsigned char>{key.data(), key.size()});
}

// The fingerprint is a bare four-byte array with no length of its own, hence the explicit 4. The
// result is 8 hex digits in stored byte order.
std::string FingerprintHex(const KeyOriginInfo& origin)
{
    return HexStr(std::span<const unsigned char>{origin.fingerprint, 4});
}

// Writes one bip32_derivs entry for inputs and outputs alike. The keys must stay in step with
// Bip32DerivsDoc.
UniValue KeyPathObject(const CPubKey& key, const KeyOriginInfo& origin)
{
    UniValue o{UniValue::VType::Object};
    o.push_kv("pubkey", PubKeyHex(key));
    o.push_kv("master_fingerprint", FingerprintHex(origin));
    o.push_kv("path", WriteHDKeypath(origin.path));
    return o;
}

// With include_address false the object has just asm, hex and type, the keys ScriptDoc lists. The
// scriptPubKey of a witness_utxo is written with the flag true instead, and its help entry lists
// desc and address as well.
UniValue ShortScript(const CScript& script)
{
    UniValue o{UniValue::VType::Object};
    ScriptToUniv(script, o, /*include_hex=*/true, /*include_address=*/false);
    return o;
}

// The records come from a std::set, so the output order follows their sort order and not the order
// in which they were added. An empty set gives an empty array; callers that want the key left out
// check for that first.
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

// Map keys are unique and hex encoding keeps them distinct, so no pair can overwrite another in
// the JSON object.
UniValue UnknownObject(const std::map<std::vector<unsigned char>, std::vector<unsigned char>>& records)
{
    UniValue o{UniValue::VType::Object};
    for (const auto& [k, v] : records) o.push_kv(HexStr(k), HexStr(v));
    return o;
}

// A template so that one body serves the four preimage maps. The map's keys and values only need
// to be something HexStr accepts.
template <typename Map>
UniValue PreimageObject(const Map& map)
{
    UniValue o{UniValue::VType::Object};
    for (const auto& [hash, preimage] : map) o.push_kv(HexStr(hash), HexStr(preimage));
    return o;
}

// Each map value is a pair: the set of leaf hashes the key appears in, then its key origin. A key
// that appears in no leaf, such as one used only as the internal key, still gets leaf_hashes, as
// an empty array.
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

// The participants are written in the order of the stored vector. MuSig2 key aggregation depends
// on the order of the keys, so sorting them here would lose information a reader needs to
// recompute the aggregate.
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

// Flattens a two-level map into one array. The outer key is the pair of aggregate key and leaf
// hash, the inner key is the participant, and each output object repeats the outer key. Two outer
// entries with three participants each become six objects. The value_hex callback turns the stored
// value into hex, because nonces and partial signatures have different types.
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
            // A null leaf hash stands for signing with the key path, where no leaf script is
            // involved. Leaving the key out lets a client tell that case from a real leaf, and the
            // help text promises it.
            if (!leaf_hash.IsNull()) o.push_kv("leaf_hash", HexStr(leaf_hash));
            o.push_kv(value_key, value_hex(value));
            arr.push_back(std::move(o));
        }
    }
    return arr;
}

// Both ends count as valid, so 0 and MAX_MONEY pass. The callers test a single amount before they
// test a sum with it: two values that each lie in the range cannot overflow a CAmount when added.
bool InMoneyRange(CAmount v) { return v >= 0 && v <= MAX_MONEY; }

// Turns one input record into JSON and also feeds the fee calculation of decodepsbt through the
// two reference parameters. The total_in sum grows by the value of the spent output, and
// have_all_utxos is cleared when that value is unknown or out of range. The flag is never set back
// to true here, so one bad input is enough to suppress the fee. Fields that are empty or null are
// left out of the object.
UniValue DecodeInput(const PSBTInput& input, const CTxIn& txin, bool& have_all_utxos, CAmount& total_in)
{
    UniValue in{UniValue::VType::Object};
    // Holds the output used for the sum, whichever field it came from. It stays empty when the
    // input carries neither kind of UTXO.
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
    // The full previous transaction is looked at second, so when both fields are present its
    // output replaces the one from witness_utxo. The amount is therefore counted once per input,
    // not twice.
    if (input.non_witness_utxo) {
        UniValue tx{UniValue::VType::Object};
        // The null block hash means no block context is added to the decoded previous transaction,
        // and the hex is left out as well.
        TxToUniv(*input.non_witness_utxo, uint256{}, tx, /*include_hex=*/false);
        in.push_kv("non_witness_utxo", std::move(tx));
        // The decoder checked that the previous transaction has this output.
        spent = input.non_witness_utxo->vout.at(txin.prevout.n);
    }
    // Keeps total_in inside the money range at every step. With total_in at MAX_MONEY, a further
    // input worth 1 fails the second range test: the sum stays at MAX_MONEY, the flag drops, and
    // decodepsbt reports no fee instead of a wrong one. The order of the two tests matters,
    // because the addition is only evaluated once the single value has passed.
    if (!spent) {
        have_all_utxos = false;
    } else if (InMoneyRange(spent->nValue) && InMoneyRange(total_in + spent->nValue)) {
        total_in += spent->nValue;
    } else {
        have_all_utxos = false;
    }

    if (!input.partial_signatures.empty()) {
        UniValue sigs{UniValue::VType::Object};
        // The map is keyed by an id, but the JSON uses the full public key, which is stored beside
        // the signature in the mapped pair.
        for (const auto& [id, key_sig] : input.partial_signatures) {
            sigs.push_kv(PubKeyHex(key_sig.first), HexStr(key_sig.second));
        }
        in.push_kv("partial_signatures", std::move(sigs));
    }
    // The stored value is narrowed to the single byte SighashToStr takes, so only its low eight
    // bits choose the name. For example 0x81 is SIGHASH_ALL (1) combined with SIGHASH_ANYONECANPAY
    // (0x80).
    if (input.sighash) in.push_kv("sighash", SighashToStr(static_cast<unsigned char>(*input.sighash)));
    if (!input.redeem_script.empty()) in.push_kv("redeem_script", ShortScript(input.redeem_script));
    if (!input.witness_script.empty()) in.push_kv("witness_script", ShortScript(input.witness_script));
    if (!input.bip32_derivs.empty()) {
        UniValue arr{UniValue::VType::Array};
        for (const auto& [key, origin] : input.bip32_derivs) arr.push_back(KeyPathObject(key, origin));
        in.push_kv("bip32_derivs", std::move(arr));
    }
    // ShortScript is not used here because a signature script is not an output script and has no
    // type to report. With the sighash decode on, the asm text may show a signature's trailing
    // hash type byte as a name, while hex keeps the raw bytes.
    if (!input.final_scriptSig.empty()) {
        UniValue o{UniValue::VType::Object};
        o.push_kv("asm", ScriptToAsmStr(input.final_scriptSig, /*fAttemptSighashDecode=*/true));
        o.push_kv("hex", HexStr(input.final_scriptSig));
        in.push_kv("final_scriptSig", std::move(o));
    }
    // The witness items keep their stack order, which is part of their meaning. An empty item is
    // written as an empty string and must not be dropped, or the items after it would shift.
    if (!input.final_scriptwitness.IsNull()) {
        UniValue arr{UniValue::VType::Array};
        for (const auto& item : input.final_scriptwitness.stack) arr.push_back(HexStr(item));
        in.push_kv("final_scriptwitness", std::move(arr));
    }
    // The hash functions get separate keys in the JSON because the digest alone does not say which
    // function made it: RIPEMD160 and HASH160 both give 20 bytes, SHA256 and HASH256 both give 32.
    if (!input.ripemd160_preimages.empty()) in.push_kv("ripemd160_preimages", PreimageObject(input.ripemd160_preimages));
    if (!input.sha256_preimages.empty()) in.push_kv("sha256_preimages", PreimageObject(input.sha256_preimages));
    if (!input.hash160_preimages.empty()) in.push_kv("hash160_preimages", PreimageObject(input.hash160_preimages));
    if (!input.hash256_preimages.empty()) in.push_kv("hash256_preimages", PreimageObject(input.hash256_preimages));
    if (!input.taproot_key_path_sig.empty()) in.push_kv("taproot_key_path_sig", HexStr(input.taproot_key_path_sig));
    // A script path signature is identified by key and leaf together, since the same key may sign
    // for several leaves. Both parts of the map key are therefore written out next to the
    // signature.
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
    // The map goes from a script and its leaf version to all control blocks known for it. The same
    // script placed at two spots in the tree thus yields one object with two control_blocks
    // entries. The version is written as a decimal number, so the tapscript version 0xc0 appears
    // as 192.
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
    // For the x-only key and the merkle root, null means not set, so the keys are missing from the
    // JSON in that case instead of showing zeros.
    if (!input.taproot_internal_key.IsNull()) in.push_kv("taproot_internal_key", HexStr(input.taproot_internal_key));
    if (!input.taproot_merkle_root.IsNull()) in.push_kv("taproot_merkle_root", HexStr(input.taproot_merkle_root));
    if (!input.musig2_participant_pubkeys.empty()) {
        in.push_kv("musig2_participant_pubkeys", MuSig2ParticipantsArray(input.musig2_participant_pubkeys));
    }
    // Nonces are stored as byte vectors and partial signatures as uint256, so each call passes its
    // own small lambda. The key names must match the ones given to MuSig2PerParticipantDoc in
    // DecodePSBTInputsResult.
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

// Writes only what the PSBT output record holds. Amount and script of the output belong to the
// unsigned transaction, so decodepsbt reports them under "tx" and sums the amounts itself. Empty
// and null fields are left out, as in DecodeInput.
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
        // The tuples are kept in stored depth-first order, because depth and order together define
        // the shape of the tree. Depths 1, 2, 2 mean one leaf directly below the root on one side
        // and a pair of leaves on the other. Sorting the tuples would describe a different tree.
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

// Help entry for the array that DecodeInput fills, one object per input. A key added to or renamed
// in DecodeInput has to be changed here too, and it must be marked optional if it is only written
// under a condition.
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

// Help entry for the objects DecodeOutput writes. It reuses the same building blocks as the
// inputs, so a change to one of the helper functions alters the help of both.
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

// Decodes a PSBT and reports it without changing anything or asking the node for data. The work is
// split: the lambda writes the global fields and the fee, while DecodeInput and DecodeOutput write
// the per-record objects. The fee depends solely on UTXO data carried inside the PSBT itself.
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
            // Text that is not base64 or not a well-formed PSBT stops here with the decoder's own
            // message attached, so the code below can rely on psbtx.tx being set.
            if (!DecodeBase64PSBT(psbtx, request.params[0].get_str(), error)) {
                throw JSONRPCError(RPC_ERR_DECODE, "TX decode failed " + error);
            }
            // The PSBT holds a mutable transaction, and CTransaction is the immutable form that
            // TxToUniv takes. The input and output loops read the same copy.
            const CTransaction tx{*psbtx.tx};

            UniValue result{UniValue::VType::Object};
            UniValue tx_univ{UniValue::VType::Object};
            TxToUniv(tx, uint256{}, tx_univ, /*include_hex=*/false);
            result.push_kv("tx", std::move(tx_univ));

            UniValue xpubs{UniValue::VType::Array};
            // The extended keys are grouped by origin, and one origin may have several. The nested
            // loop flattens this to one object per key, repeating fingerprint and path.
            for (const auto& [origin, keys] : psbtx.global_xpubs) {
                for (const CExtPubKey& key : keys) {
                    // EncodeWithVersion writes through a bare pointer, so the buffer must already
                    // have the full size. Reserving capacity would not be enough, as
                    // EncodeBase58Check reads the vector's size.
                    std::vector<unsigned char> ser(BIP32_EXTKEY_WITH_VERSION_SIZE);
                    key.EncodeWithVersion(ser.data());
                    UniValue o{UniValue::VType::Object};
                    o.push_kv("xpub", EncodeBase58Check(ser));
                    o.push_kv("master_fingerprint", FingerprintHex(origin));
                    o.push_kv("path", WriteHDKeypath(origin.path));
                    xpubs.push_back(std::move(o));
                }
            }
            // The global keys are written even when they are empty, and the help text does not
            // mark them optional. This differs from the per-input and per-output fields, which
            // vanish when empty.
            result.push_kv("global_xpubs", std::move(xpubs));
            result.push_kv("psbt_version", static_cast<uint64_t>(psbtx.GetVersion()));
            result.push_kv("proprietary", ProprietaryArray(psbtx.proprietary));
            result.push_kv("unknown", UnknownObject(psbtx.unknown));

            // These two are shared by both loops below. The flag starts true and can only be
            // lowered, so a PSBT without inputs keeps it and reports a fee calculated from a
            // total_in of 0.
            bool have_all_utxos{true};
            CAmount total_in{0};
            UniValue inputs{UniValue::VType::Array};
            // Record i describes tx.vin[i], and the index is not checked here. The loop depends on
            // a decoded PSBT having exactly one record per transaction input; the output loop has
            // the same precondition for vout.
            for (size_t i = 0; i < psbtx.inputs.size(); ++i) {
                inputs.push_back(DecodeInput(psbtx.inputs[i], tx.vin[i], have_all_utxos, total_in));
            }
            result.push_kv("inputs", std::move(inputs));

            CAmount total_out{0};
            UniValue outputs{UniValue::VType::Array};
            for (size_t i = 0; i < psbtx.outputs.size(); ++i) {
                outputs.push_back(DecodeOutput(psbtx.outputs[i]));
                const CAmount value{tx.vout[i].nValue};
                // The output sum is guarded like the input sum. An amount outside the money range
                // lowers have_all_utxos too, although no UTXO is missing, because this flag is the
                // one switch that decides whether a fee can be reported.
                if (InMoneyRange(value) && InMoneyRange(total_out + value)) {
                    total_out += value;
                } else {
                    have_all_utxos = false;
                }
            }
            result.push_kv("outputs", std::move(outputs));

            // Reached with a valid difference only when each input's amount was known and no sum
            // left the range. With inputs of 70000 and 30000 units and outputs of 99000, the fee
            // is 100000 - 99000 = 1000 units, which ValueFromAmount then formats as a coin amount.
            if (have_all_utxos) result.push_kv("fee", ValueFromAmount(total_in - total_out));
            return result;
        }};
}

namespace {

// Common exit for the commands that return a PSBT. The serialized bytes are wiped once the text
// exists; the wipe has to come after EncodeBase64, which reads directly from the same buffer. The
// returned string is an ordinary copy that is not wiped.
std::string EncodePSBT(const PartiallySignedTransaction& psbtx)
{
    DataStream ss;
    psbtx.Serialize(ss);
    const std::string out{EncodeBase64(std::span{reinterpret_cast<const unsigned char*>(ss.data()), ss.size()})};
    MemoryCleanse(ss.data(), ss.size());
    return out;
}

// Turns a decode failure into the RPC error that clients see, so callers get either a complete
// PSBT or an exception and need no check of their own.
PartiallySignedTransaction DecodePSBTOrThrow(const std::string& text)
{
    PartiallySignedTransaction psbtx;
    std::string error;
    if (!DecodeBase64PSBT(psbtx, text, error)) throw JSONRPCError(RPC_ERR_DECODE, "TX decode failed " + error);
    return psbtx;
}

// A new PSBT of tx with one empty record per input and output.
std::string NewPSBT(const CMutableTransaction& tx)
{
    return EncodePSBT(PartiallySignedTransaction{tx});
}

// Keeps the order of the request, so element i of the result belongs to txs[i]. The first element
// that is not a string or does not decode aborts the whole call, and nothing is returned for the
// ones before it.
std::vector<PartiallySignedTransaction> DecodePSBTArray(const UniValue& txs)
{
    std::vector<PartiallySignedTransaction> out;
    out.reserve(txs.size());
    for (size_t i = 0; i < txs.size(); ++i) out.push_back(DecodePSBTOrThrow(txs[i].get_str()));
    return out;
}

// Descriptor items go into one provider, before the PSBT is looked at.
FlatSigningProvider ExpandDescriptors(const UniValue& descriptors, bool expand_priv)
{
    FlatSigningProvider provider;
    // An omitted argument gives an empty provider, with which utxoupdatepsbt can still attach UTXO
    // data. In descriptorprocesspsbt the argument is required and goes through get_array first, so
    // a null never arrives here from there.
    if (descriptors.is_null()) return provider;
    // All descriptors add to the same provider, so an input may be solved with a script from one
    // and a key from another. With expand_priv set, private keys found in the descriptors are
    // added too.
    for (size_t i = 0; i < descriptors.size(); ++i) ExpandScanObject(descriptors[i], provider, expand_priv);
    return provider;
}

// Shared by utxoupdatepsbt and descriptorprocesspsbt, which both hand their array to
// ExpandDescriptors. The two entries are alternatives: an array element is either a plain string
// or an object with a range.
std::vector<RPCArg> DescriptorItemsDoc()
{
    return {
        {"", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "An output descriptor"},
        {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTABLE, "An object with an output descriptor and extra information",
         {
             {"desc", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "An output descriptor"},
             {"range", RPCArg::Type::RANGE, RPCArg::Default{1000},
              "Up to what index HD chains should be explored (either end or [begin,end])"},
         }},
    };
}

// Writes key hashes, not keys: for a missing key or signature the analysis knows just the hash160
// of the public key, 20 bytes or 40 hex digits.
UniValue KeyIds(const std::vector<CKeyID>& ids)
{
    UniValue out{UniValue::VType::Array};
    for (const CKeyID& id : ids) out.push_back(HexStr(id));
    return out;
}

} // namespace

// Merges what several signers added to the same transaction. This is different from joinpsbts,
// which builds a new transaction out of different ones. All texts are decoded before anything is
// merged, so one bad element fails the call.
RPCHelpMan combinepsbt()
{
    return RPCHelpMan{
        "combinepsbt",
        "Combine multiple partially signed Veltrix transactions into one transaction.\n"
        "Implements the Combiner role.\n",
        {
            {"txs", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED, "The base64 strings of partially signed transactions",
             {
                 {"psbt", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "A base64 string of a PSBT"},
             }},
        },
        RPCResult{RPCResult::Type::STR, "", "The base64-encoded partially signed transaction"},
        RPCExamples{HelpExampleCli("combinepsbt", R"('["mybase64_1", "mybase64_2", "mybase64_3"]')")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& txs{request.params[0].get_array()};
            // An empty array would decode to an empty list without an error and leave CombinePSBTs
            // nothing to start from, so it is refused first.
            if (txs.empty()) throw JSONRPCError(RPC_ERR_PARAMETER, "Parameter 'txs' cannot be empty");
            const std::vector<PartiallySignedTransaction> psbtxs{DecodePSBTArray(txs)};
            PartiallySignedTransaction merged;
            // False means that the PSBTs do not describe the same unsigned transaction. Their
            // records could not be matched by index then, so the result in merged is not used.
            if (!CombinePSBTs(merged, psbtxs)) {
                throw JSONRPCError(RPC_ERR_PARAMETER, "PSBTs not compatible (different transactions)");
            }
            return EncodePSBT(merged);
        }};
}

// FinalizeAndExtractPSBT works on the decoded PSBT in place, filling the final fields of inputs
// that are ready. Even when it returns false, psbtx may hold progress, and that is why the
// incomplete case returns the PSBT again.
RPCHelpMan finalizepsbt()
{
    return RPCHelpMan{
        "finalizepsbt",
        "Finalize the inputs of a PSBT. If the transaction is fully signed, it will produce a\n"
        "network serialized transaction which can be broadcast with sendrawtransaction. Otherwise a PSBT will be\n"
        "created which has the final_scriptSig and final_scriptwitness fields filled for inputs that are complete.\n"
        "Implements the Finalizer and Extractor roles.\n",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "A base64 string of a PSBT"},
            {"extract", RPCArg::Type::BOOL, RPCArg::Default{true},
             "If true and the transaction is complete,\n"
             "                             extract and return the complete transaction in normal network serialization instead of the PSBT."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "psbt", /*optional=*/true, "The base64-encoded partially signed transaction if not extracted"},
                      {RPCResult::Type::STR_HEX, "hex", /*optional=*/true, "The hex-encoded network transaction if extracted"},
                      {RPCResult::Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
                  }},
        RPCExamples{HelpExampleCli("finalizepsbt", "\"psbt\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            PartiallySignedTransaction psbtx{DecodePSBTOrThrow(request.params[0].get_str())};
            // An omitted argument counts as true here, in agreement with the default shown in the
            // help. The default is written in both places, so they have to be changed together.
            const bool extract{request.params[1].is_null() || request.params[1].get_bool()};
            CMutableTransaction mtx;
            const bool complete{FinalizeAndExtractPSBT(psbtx, mtx)};
            UniValue result{UniValue::VType::Object};
            // Exactly one of "hex" and "psbt" is returned. Complete with extract gives hex;
            // complete without extract gives the finalized PSBT; incomplete gives the PSBT
            // whatever extract says. The value mtx is meaningful only when complete is true, so it
            // must not be read in the other branch.
            if (complete && extract) {
                result.push_kv("hex", EncodeHexTx(CTransaction{mtx}));
            } else {
                result.push_kv("psbt", EncodePSBT(psbtx));
            }
            result.push_kv("complete", complete);
            return result;
        }};
}

// Takes the same arguments as createrawtransaction through CreateTxDoc and builds the transaction
// with ConstructTransaction, then wraps it in a PSBT with empty records. The parameters are read
// by position from that shared list, so reordering it affects this lambda as well.
RPCHelpMan createpsbt()
{
    return RPCHelpMan{
        "createpsbt",
        "Creates a transaction in the Partially Signed Transaction format.\n"
        "Implements the Creator role.\n"
        "Note that the transaction's inputs are not signed, and\n"
        "it is not stored in the wallet or transmitted to the network.\n",
        CreateTxDoc(),
        RPCResult{RPCResult::Type::STR, "", "The resulting raw transaction (base64-encoded string)"},
        RPCExamples{HelpExampleCli("createpsbt", "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" \"[{\\\"address\\\":0.01}]\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            // Three states are passed on: true, false and not given. ConstructTransaction can then
            // tell an explicit false from an omitted argument, which a plain bool would hide.
            std::optional<bool> rbf;
            if (!request.params[3].is_null()) rbf = request.params[3].get_bool();
            // The version is found by its name in the shared argument list and not by a fixed
            // index. ArgValue also applies the default from the help when the caller leaves it
            // out.
            const uint32_t version{self.ArgValue<unsigned int>(self.GetParamIndex("version"))};
            const CMutableTransaction tx{
                ConstructTransaction(request.params[0], request.params[1], request.params[2], rbf, version)};
            return NewPSBT(tx);
        }};
}

// Decodes a raw transaction, removes its signature data and wraps the rest in a new PSBT. The
// unsigned transaction inside a PSBT must have empty scriptSigs and witnesses, so the data has to
// be cleared, not carried over.
RPCHelpMan converttopsbt()
{
    return RPCHelpMan{
        "converttopsbt",
        "Converts a network serialized transaction to a PSBT. This should be used only with createrawtransaction and fundrawtransaction\n"
        "createpsbt and walletcreatefundedpsbt should be used for new applications.\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The hex string of a raw transaction"},
            {"permitsigdata", RPCArg::Type::BOOL, RPCArg::Default{false},
             "If true, any signatures in the input will be discarded and conversion\n"
             "                              will continue. If false, RPC will fail if any signatures are present."},
            {"iswitness", RPCArg::Type::BOOL, RPCArg::DefaultHint{"depends on heuristic tests"},
             "Whether the transaction hex is a serialized witness transaction.\n"
             "If iswitness is not present, heuristic tests will be used in decoding.\n"
             "If true, only witness deserialization will be tried.\n"
             "If false, only non-witness deserialization will be tried.\n"
             "This boolean should reflect whether the transaction has inputs\n"
             "(e.g. fully valid, or on-chain transactions), if known by the caller."},
        },
        RPCResult{RPCResult::Type::STR, "", "The resulting raw transaction (base64-encoded string)"},
        RPCExamples{"\nCreate a transaction\n" +
                    HelpExampleCli("createrawtransaction", "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" \"[{\\\"data\\\":\\\"00010203\\\"}]\"") +
                    "\nConvert the transaction to a PSBT\n" + HelpExampleCli("converttopsbt", "\"rawtransaction\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const bool permitsigdata{!request.params[1].is_null() && request.params[1].get_bool()};
            // With iswitness omitted both decodings may be tried. An explicit value selects one:
            // true gives witness only, false gives non-witness only. At least one of the two flags
            // is therefore always set.
            bool try_witness{true};
            bool try_no_witness{true};
            if (!request.params[2].is_null()) {
                try_witness = request.params[2].get_bool();
                try_no_witness = !try_witness;
            }
            CMutableTransaction tx;
            if (!DecodeHexTx(tx, request.params[0].get_str(), try_no_witness, try_witness)) {
                throw JSONRPCError(RPC_ERR_DECODE, "TX decode failed");
            }
            for (CTxIn& input : tx.vin) {
                // Without permitsigdata, the first input that carries a scriptSig or a witness
                // ends the call, so signatures are not thrown away unasked. Inputs that pass the
                // test with the flag off are already empty, and the two clears below change
                // something only when it is on.
                if ((!input.scriptSig.empty() || !input.scriptWitness.IsNull()) && !permitsigdata) {
                    throw JSONRPCError(RPC_ERR_DECODE, "Inputs must not have scriptSigs and scriptWitnesses");
                }
                input.scriptSig.clear();
                input.scriptWitness.stack.clear();
            }
            return NewPSBT(tx);
        }};
}

// Fills in UTXO, script and key path data but signs nothing. Most of the work is done by
// UpdatePSBTFromNode, which descriptorprocesspsbt calls with other settings.
RPCHelpMan utxoupdatepsbt()
{
    return RPCHelpMan{
        "utxoupdatepsbt",
        "Updates all segwit inputs and outputs in a PSBT with data from output descriptors, the UTXO set, txindex, or the mempool.\n",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "A base64 string of a PSBT"},
            {"descriptors", RPCArg::Type::ARR, RPCArg::Optional::OMITTABLE, "An array of either strings or objects",
             DescriptorItemsDoc()},
        },
        RPCResult{RPCResult::Type::STR, "", "The base64-encoded partially signed transaction with inputs updated"},
        RPCExamples{HelpExampleCli("utxoupdatepsbt", "\"psbt\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Private keys are not expanded here, and the wrapper below hides secrets as well, so
            // the shared signing step can only add public data. Key origins stay visible and end
            // up as derivation paths. The wrapper keeps a pointer to provider, so provider must be
            // declared first and outlive it.
            const FlatSigningProvider provider{ExpandDescriptors(request.params[1], /*expand_priv=*/false)};
            const HidingSigningProvider hiding{&provider, /*hide_secret=*/true, /*hide_origin=*/false};
            const PartiallySignedTransaction psbtx{UpdatePSBTFromNode(request.params[0].get_str(), request.context,
                                                                      hiding, /*sighash_type=*/std::nullopt,
                                                                      /*finalize=*/false)};
            return EncodePSBT(psbtx);
        }};
}

// Builds one transaction from the inputs and outputs of several. It runs in three steps: decode
// all and pick version and lock time, collect everything in merged, then copy merged into a second
// PSBT in random order. Calling it twice with the same arguments can therefore give different
// texts.
RPCHelpMan joinpsbts()
{
    return RPCHelpMan{
        "joinpsbts",
        "Joins multiple distinct PSBTs with different inputs and outputs into one PSBT with inputs and outputs from all of the PSBTs\n"
        "No input in any of the PSBTs can be in more than one of the PSBTs.\n",
        {
            {"txs", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED, "The base64 strings of partially signed transactions",
             {
                 {"psbt", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "A base64 string of a PSBT"},
             }},
        },
        RPCResult{RPCResult::Type::STR, "", "The base64-encoded partially signed transaction"},
        RPCExamples{HelpExampleCli("joinpsbts", "\"psbt\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& txs{request.params[0].get_array()};
            // Checked before decoding, so an empty array or a single PSBT fails with this message
            // even if its text is invalid.
            if (txs.size() <= 1) {
                throw JSONRPCError(RPC_ERR_PARAMETER, "At least two PSBTs are required to join PSBTs.");
            }
            // The start values are neutral for the max and min below: the joined version is the
            // highest found, but at least 1, and the lock time is the lowest found. Versions 1 and
            // 2 with lock times 500 and 0 give version 2 and lock time 0.
            uint32_t best_version{1};
            uint32_t best_locktime{0xffffffff};
            std::vector<PartiallySignedTransaction> psbtxs;
            psbtxs.reserve(txs.size());
            for (size_t i = 0; i < txs.size(); ++i) {
                psbtxs.push_back(DecodePSBTOrThrow(txs[i].get_str()));
                best_version = std::max(best_version, psbtxs.back().tx->version);
                best_locktime = std::min(best_locktime, psbtxs.back().tx->nLockTime);
            }

            PartiallySignedTransaction merged{};
            // A default PSBT has no transaction in its optional tx, so one must be assigned before
            // the fields are set and before AddInput or AddOutput append to it.
            merged.tx = CMutableTransaction{};
            merged.tx->version = best_version;
            merged.tx->nLockTime = best_locktime;
            for (PartiallySignedTransaction& psbtx : psbtxs) {
                for (size_t i = 0; i < psbtx.tx->vin.size(); ++i) {
                    // AddInput appends the transaction input and its record together, so that both
                    // keep the same index. If it refuses a duplicate, the whole join fails;
                    // otherwise the new transaction could spend one coin twice and would be
                    // invalid.
                    if (!merged.AddInput(psbtx.tx->vin[i], psbtx.inputs[i])) {
                        const COutPoint& prevout{psbtx.tx->vin[i].prevout};
                        throw JSONRPCError(RPC_ERR_PARAMETER, tinyformat::format("Input %s:%d exists in multiple PSBTs",
                                                                        prevout.hash.ToString(), prevout.n));
                    }
                }
                for (size_t i = 0; i < psbtx.tx->vout.size(); ++i) {
                    merged.AddOutput(psbtx.tx->vout[i], psbtx.outputs[i]);
                }
                for (const auto& [origin, keys] : psbtx.global_xpubs) {
                    // Keys with the same origin are united into one set, so an extended key that
                    // several PSBTs carry appears once.
                    merged.global_xpubs[origin].insert(keys.begin(), keys.end());
                }
                // Inserting into a map does not replace existing entries. If two PSBTs hold the
                // same unknown key with different values, the value of the one given earlier
                // stays.
                merged.unknown.insert(psbtx.unknown.begin(), psbtx.unknown.end());
            }

            // Index lists are shuffled instead of the data, because vin and inputs are parallel
            // vectors, as are vout and outputs. Shuffling them separately would attach records to
            // the wrong entries. With an input_order of 2, 0, 1, merged input 2 comes first in the
            // result, together with its own record. Inputs and outputs get independent orders, so
            // a position no longer shows which PSBT an entry came from.
            std::vector<size_t> input_order(merged.inputs.size());
            std::iota(input_order.begin(), input_order.end(), size_t{0});
            std::vector<size_t> output_order(merged.outputs.size());
            std::iota(output_order.begin(), output_order.end(), size_t{0});
            std::shuffle(input_order.begin(), input_order.end(), FastRandomContext{});
            std::shuffle(output_order.begin(), output_order.end(), FastRandomContext{});

            // The second PSBT starts out empty, so whatever should survive must be copied
            // explicitly. A global field added to the merge loop above also needs a line here, or
            // it is lost at this point.
            PartiallySignedTransaction shuffled{};
            shuffled.tx = CMutableTransaction{};
            shuffled.tx->version = merged.tx->version;
            shuffled.tx->nLockTime = merged.tx->nLockTime;
            // The return value can be ignored here: these inputs already passed the duplicate test
            // when merged was filled, and each index occurs once.
            for (size_t i : input_order) shuffled.AddInput(merged.tx->vin[i], merged.inputs[i]);
            for (size_t i : output_order) shuffled.AddOutput(merged.tx->vout[i], merged.outputs[i]);
            shuffled.global_xpubs = merged.global_xpubs;
            shuffled.unknown = merged.unknown;
            return EncodePSBT(shuffled);
        }};
}

// Reports what node::AnalyzePSBT finds and calculates nothing itself. It works on the PSBT alone,
// without a lookup in the node, so a UTXO counts as present only if the PSBT contains it.
RPCHelpMan analyzepsbt()
{
    return RPCHelpMan{
        "analyzepsbt",
        "Analyzes and provides information about the current status of a PSBT and its inputs\n",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "A base64 string of a PSBT"},
        },
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::ARR, "inputs", /*optional=*/true, "",
                 {
                     {RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::BOOL, "has_utxo", "Whether a UTXO is provided"},
                          {RPCResult::Type::BOOL, "is_final", "Whether the input is finalized"},
                          {RPCResult::Type::OBJ, "missing", /*optional=*/true, "Things that are missing that are required to complete this input",
                           {
                               {RPCResult::Type::ARR, "pubkeys", /*optional=*/true, "",
                                {
                                    {RPCResult::Type::STR_HEX, "keyid", "Public key ID, hash160 of the public key, of a public key whose BIP 32 derivation path is missing"},
                                }},
                               {RPCResult::Type::ARR, "signatures", /*optional=*/true, "",
                                {
                                    {RPCResult::Type::STR_HEX, "keyid", "Public key ID, hash160 of the public key, of a public key whose signature is missing"},
                                }},
                               {RPCResult::Type::STR_HEX, "redeemscript", /*optional=*/true, "Hash160 of the redeem script that is missing"},
                               {RPCResult::Type::STR_HEX, "witnessscript", /*optional=*/true, "SHA256 of the witness script that is missing"},
                           }},
                          {RPCResult::Type::STR, "next", /*optional=*/true, "Role of the next person that this input needs to go to"},
                      }},
                 }},
                {RPCResult::Type::NUM, "estimated_vsize", /*optional=*/true, "Estimated vsize of the final signed transaction"},
                {RPCResult::Type::STR_AMOUNT, "estimated_feerate", /*optional=*/true,
                 std::string{"Estimated feerate of the final signed transaction in "} + CURRENCY_TICKER +
                     "/kvB. Shown only if all UTXO slots in the PSBT have been filled"},
                {RPCResult::Type::STR_AMOUNT, "fee", /*optional=*/true, "The transaction fee paid. Shown only if all UTXO slots in the PSBT have been filled"},
                {RPCResult::Type::STR, "next", "Role of the next person that this psbt needs to go to"},
                {RPCResult::Type::STR, "error", /*optional=*/true, "Error message (if there is one)"},
            }},
        RPCExamples{HelpExampleCli("analyzepsbt", "\"psbt\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const PartiallySignedTransaction psbtx{DecodePSBTOrThrow(request.params[0].get_str())};
            const node::PSBTAnalysis analysis{node::AnalyzePSBT(psbtx)};

            UniValue result{UniValue::VType::Object};
            UniValue inputs{UniValue::VType::Array};
            for (const node::PSBTInputAnalysis& input : analysis.inputs) {
                UniValue in{UniValue::VType::Object};
                in.push_kv("has_utxo", input.has_utxo);
                in.push_kv("is_final", input.is_final);
                in.push_kv("next", node::PSBTRoleName(input.next));
                // The details are collected in a separate object, so that "missing" can be left
                // out altogether when nothing is missing. An empty object would suggest to a
                // client that the input still needs something.
                UniValue missing{UniValue::VType::Object};
                if (!input.missing_pubkeys.empty()) missing.push_kv("pubkeys", KeyIds(input.missing_pubkeys));
                if (!input.missing_redeemscript.IsNull()) missing.push_kv("redeemscript", HexStr(input.missing_redeemscript));
                if (!input.missing_witnessscript.IsNull()) missing.push_kv("witnessscript", HexStr(input.missing_witnessscript));
                if (!input.missing_signatures.empty()) missing.push_kv("signatures", KeyIds(input.missing_signatures));
                if (!missing.empty()) in.push_kv("missing", std::move(missing));
                inputs.push_back(std::move(in));
            }
            // An analysis without input entries has the key left out, in line with the help, which
            // marks it optional.
            if (!inputs.empty()) result.push_kv("inputs", std::move(inputs));
            // Size, feerate and fee are optionals that are tested one by one, so a client may see
            // any of them missing. For those, an absent key means unknown, not zero.
            if (analysis.estimated_vsize) result.push_kv("estimated_vsize", static_cast<uint64_t>(*analysis.estimated_vsize));
            if (analysis.estimated_feerate) {
                result.push_kv("estimated_feerate", ValueFromAmount(analysis.estimated_feerate->GetFeePerKvB()));
            }
            if (analysis.fee) result.push_kv("fee", ValueFromAmount(*analysis.fee));
            result.push_kv("next", node::PSBTRoleName(analysis.next));
            if (!analysis.error.empty()) result.push_kv("error", analysis.error);
            return result;
        }};
}

// Does the work of utxoupdatepsbt and also signs with private keys from the given descriptors. It
// then checks whether the outcome is a full transaction. The keys live only in the local provider
// of this call.
RPCHelpMan descriptorprocesspsbt()
{
    return RPCHelpMan{
        "descriptorprocesspsbt",
        "Update all segwit inputs in a PSBT with information from output descriptors, the UTXO set or the mempool. \n"
        "Then, sign the inputs we are able to with information from the output descriptors. ",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The transaction base64 string"},
            {"descriptors", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED, "An array of either strings or objects",
             DescriptorItemsDoc()},
            {"sighashtype", RPCArg::Type::STR, RPCArg::Default{"DEFAULT for Taproot, ALL otherwise"},
             "The signature hash type to sign with if not specified by the PSBT. Must be one of\n"
             "       \"DEFAULT\"\n"
             "       \"ALL\"\n"
             "       \"NONE\"\n"
             "       \"SINGLE\"\n"
             "       \"ALL|ANYONECANPAY\"\n"
             "       \"NONE|ANYONECANPAY\"\n"
             "       \"SINGLE|ANYONECANPAY\""},
            {"bip32derivs", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Include BIP 32 derivation paths for public keys if we know them"},
            {"finalize", RPCArg::Type::BOOL, RPCArg::Default{true}, "Also finalize inputs if possible"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "psbt", "The base64-encoded partially signed transaction"},
                      {RPCResult::Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
                      {RPCResult::Type::STR_HEX, "hex", /*optional=*/true, "The hex-encoded network transaction if complete"},
                  }},
        RPCExamples{HelpExampleCli("descriptorprocesspsbt", "\"psbt\" \"[\\\"descriptor1\\\", \\\"descriptor2\\\"]\"") +
                    HelpExampleCli("descriptorprocesspsbt", "\"psbt\" \"[{\\\"desc\\\":\\\"mydescriptor\\\", \\\"range\\\": 21}]\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Here expand_priv is true, which puts the private keys into the provider. The
            // get_array call rejects anything that is not an array before a descriptor is parsed.
            const FlatSigningProvider provider{ExpandDescriptors(request.params[1].get_array(), /*expand_priv=*/true)};
            // The raw argument: an omitted one is null, not the help's default text.
            const std::optional<int> sighash_type{ParseSighashString(request.params[2])};
            const bool bip32derivs{request.params[3].is_null() || request.params[3].get_bool()};
            const bool finalize{request.params[4].is_null() || request.params[4].get_bool()};

            // Secrets stay visible so that inputs can be signed. Setting bip32derivs to false
            // hides the key origins instead, which keeps derivation paths known to the provider
            // out of the result. Paths already in the submitted PSBT are not touched by this
            // wrapper.
            const HidingSigningProvider hiding{&provider, /*hide_secret=*/false, /*hide_origin=*/!bip32derivs};
            const PartiallySignedTransaction psbtx{
                UpdatePSBTFromNode(request.params[0].get_str(), request.context, hiding, sighash_type, finalize)};

            bool complete{true};
            // One unsigned input makes the result false for good. A PSBT without inputs leaves it
            // true, and the extraction below then has the last word.
            for (const PSBTInput& input : psbtx.inputs) complete &= PSBTInputSigned(input);
            // Signed inputs alone do not make a transaction: a final script
            // over a coin nobody knows cannot be extracted.
            CMutableTransaction mtx;
            if (complete) {
                // Finalizing writes into its argument, so it runs on a copy. The "psbt" returned
                // below is thus exactly what UpdatePSBTFromNode produced, and a caller who passed
                // finalize as false does not get a PSBT finalized by this check.
                PartiallySignedTransaction psbtx_copy{psbtx};
                complete = FinalizeAndExtractPSBT(psbtx_copy, mtx);
            }
            UniValue result{UniValue::VType::Object};
            result.push_kv("psbt", EncodePSBT(psbtx));
            result.push_kv("complete", complete);
            // The value mtx is filled only if the extraction succeeded, so hex is tied to the
            // final value of complete and not to the signed-input test alone.
            if (complete) result.push_kv("hex", EncodeHexTx(CTransaction{mtx}));
            return result;
        }};
}

// Works on raw transactions, not PSBTs. It collects the signatures found in the variants for each
// input and assembles them into one script. The spent outputs are needed for this, because a raw
// transaction does not carry them, so they are read from the chain state and the mempool.
RPCHelpMan combinerawtransaction()
{
    return RPCHelpMan{
        "combinerawtransaction",
        "Combine multiple partially signed transactions into one transaction.\n"
        "The combined transaction may be another partially signed transaction or a \n"
        "fully signed transaction.",
        {
            {"txs", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED, "The hex strings of partially signed transactions",
             {
                 {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, "A hex-encoded raw transaction"},
             }},
        },
        RPCResult{RPCResult::Type::STR, "", "The hex-encoded raw transaction with signature(s)"},
        RPCExamples{HelpExampleCli("combinerawtransaction", R"('["myhex1", "myhex2", "myhex3"]')")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& txs{request.params[0].get_array()};
            std::vector<CMutableTransaction> variants(txs.size());
            for (size_t i = 0; i < txs.size(); ++i) {
                // Only the witness-aware decoding is tried. In that format a transaction with no
                // inputs cannot be told from the witness marker, which is why the error message
                // mentions the number of inputs.
                if (!DecodeHexTx(variants[i], txs[i].get_str(), /*try_no_witness=*/false, /*try_witness=*/true)) {
                    throw JSONRPCError(RPC_ERR_DECODE,
                                       tinyformat::format("TX decode failed for tx %d. Make sure the tx has at least one input.", i));
                }
            }
            if (variants.empty()) throw JSONRPCError(RPC_ERR_DECODE, "Missing transactions");

            // The first variant is the base. Its version, lock time, sequences and outputs are
            // what the result contains; the others contribute signature data only.
            CMutableTransaction merged{variants[0]};

            // Copy the spent coins into our own cache so that signing runs
            // without the locks.
            CCoinsView view_dummy;
            CCoinsViewCache view(&view_dummy);
            {
                const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
                const CTxMemPool& mempool{EnsureMemPool(node)};
                ChainstateManager& chainman{EnsureChainman(node)};
                // The chain lock is taken before the mempool lock. Code that needs both must keep
                // this order, or two threads could deadlock. Both are released at the end of the
                // block, before the signing loop.
                LOCK(cs_main);
                LOCK(mempool.m_pool_mutex);
                CCoinsViewCache& tip{chainman.ActiveChainstate().CoinsTip()};
                // Puts the mempool on top of the chain state, so outputs of unconfirmed
                // transactions are found as well.
                CCoinsViewMemPool view_mempool(&tip, mempool);
                view.SetBackend(view_mempool);
                // The returned coin is ignored on purpose: the access itself pulls the coin into
                // the cache of view. A coin that is not found raises no error here and shows up as
                // spent in the loop below.
                for (const CTxIn& txin : merged.vin) view.AccessCoin(txin.prevout);
                // The mempool view is a local of this block and is about to be destroyed. Without
                // the switch back to the dummy, view would keep a dangling backend, and a later
                // miss in the cache would read through it, without the locks.
                view.SetBackend(view_dummy);
            }

            const CTransaction tx_const{merged};
            for (size_t i = 0; i < merged.vin.size(); ++i) {
                CTxIn& txin{merged.vin[i]};
                const Coin& coin{view.AccessCoin(txin.prevout)};
                // AccessCoin returns an empty coin, which counts as spent, when the lookup found
                // nothing. Without its amount and script the signatures cannot be interpreted, so
                // the call fails as a whole instead of skipping the input.
                if (coin.IsSpent()) throw JSONRPCError(RPC_ERR_TX_FAILED, "Input not found or already spent");
                SignatureData sigdata;
                for (const CMutableTransaction& variant : variants) {
                    // Variants are matched by input position. One with fewer inputs has nothing at
                    // index i and is skipped, which keeps the read inside its vector.
                    if (variant.vin.size() > i) sigdata.Merge(SignatureDataFromTransaction(variant, i, coin.out));
                }
                // The empty provider holds no keys, so no new signature can arise. The call only
                // arranges the collected signatures in the form the output script needs. The
                // result may still be incomplete; it is written back all the same, so that a
                // further signer can continue from it.
                ProduceSignature(EMPTY_PROVIDER,
                                 MutableTransactionSignatureCreator(merged, i, coin.out.nValue, SIGHASH_ALL),
                                 coin.out.scriptPubKey, sigdata);
                UpdateInput(txin, sigdata);
            }
            return EncodeHexTx(CTransaction{merged});
        }};
}

// Attaches the spent outputs known to the node, then lets the provider add scripts, paths and, if
// it exposes secrets, signatures. For each input it tries the transaction index, then the mempool,
// and last the coin lookup, which yields a single output and not a whole transaction. The order of
// the steps is fixed: UTXOs first, then the precomputed hashes, then signing. Inputs for which
// nothing is found stay in the PSBT and cause no error.
PartiallySignedTransaction UpdatePSBTFromNode(const std::string& psbt_text, const std::any& context,
                                              const HidingSigningProvider& provider, std::optional<int> sighash_type,
                                              bool finalize)
{
    PartiallySignedTransaction psbtx{DecodePSBTOrThrow(psbt_text)};

    // Gives the index time to catch up with the current tip, so that recently confirmed
    // transactions can be found. The result is ignored, because a miss in the index only leads to
    // the other sources.
    if (g_transaction_index) (void)g_transaction_index->BlockUntilSyncedToCurrentChain();
    const node::NodeContext& node{EnsureAnyNodeContext(context)};
    // Checked up front: the lookups below must not reach a missing component.
    const CTxMemPool& mempool{EnsureMemPool(node)};
    EnsureChainman(node);

    std::map<COutPoint, Coin> coins;
    // Both sizes are tested, so that neither vin nor inputs can be read past its end.
    for (size_t i = 0; i < psbtx.tx->vin.size() && i < psbtx.inputs.size(); ++i) {
        PSBTInput& input{psbtx.inputs[i]};
        // A full previous transaction already in the PSBT is kept as it is, and its input needs no
        // lookup.
        if (input.non_witness_utxo) continue;
        const COutPoint& prevout{psbtx.tx->vin[i].prevout};
        CTransactionRef tx;
        if (g_transaction_index) {
            uint256 block_hash;
            // The return value is not needed: when nothing is found, tx stays null and the mempool
            // is asked next. The block hash has to be received but is not used.
            g_transaction_index->FindTx(prevout.hash, block_hash, tx);
        }
        if (!tx) tx = mempool.get(prevout.hash);
        if (tx) {
            // A transaction without the spent index would make a PSBT
            // nobody can decode; the input then gets nothing.
            if (prevout.n < tx->vout.size()) input.non_witness_utxo = tx;
        } else {
            // The index operator creates an empty Coin under this outpoint. That is the request to
            // FindCoins, which takes the keys of the map and fills in the values.
            coins[prevout];
        }
    }

    if (!coins.empty()) {
        node::FindCoins(node, coins);
        for (size_t i = 0; i < psbtx.tx->vin.size() && i < psbtx.inputs.size(); ++i) {
            PSBTInput& input{psbtx.inputs[i]};
            // Inputs served by the first loop are skipped. One whose found transaction lacked the
            // spent index was not put into the map, so it falls out at the find below.
            if (input.non_witness_utxo) continue;
            const auto it{coins.find(psbtx.tx->vin[i].prevout)};
            if (it == coins.end()) continue;
            const Coin& coin{it->second};
            // The coin lookup gives just the output, which is enough for segwit because its
            // signature hash commits to the amount. A legacy input needs the whole previous
            // transaction, so it gets nothing here. The provider is passed along because a P2SH
            // output can be recognized as wrapped segwit only if its redeem script is known. An
            // output that is still null was not found.
            if (!coin.out.IsNull() && IsSegWitOutput(provider, coin.out.scriptPubKey)) input.witness_utxo = coin.out;
        }
    }

    // Computed once and shared by all inputs, which avoids hashing the same transaction data for
    // each of them. It must come after the UTXO loops, since it also takes in the spent outputs;
    // Taproot signatures commit to all of them.
    const PrecomputedTransactionData txdata{PrecomputePSBTData(psbtx)};
    for (size_t i = 0; i < psbtx.tx->vin.size() && i < psbtx.inputs.size(); ++i) {
        // An input that is already signed is left alone, so its existing final data is not
        // replaced.
        if (PSBTInputSigned(psbtx.inputs.at(i))) continue;
        const common::PSBTError err{SignPSBTInput(provider, psbtx, int(i), &txdata, sighash_type, nullptr, finalize)};
        // Only a conflict between the requested sighash type and the PSBT ends the call. Other
        // results are dropped, because an input that cannot be completed is normal here:
        // utxoupdatepsbt never has keys, and a PSBT usually passes through several signers.
        if (err == common::PSBTError::SighashMismatch) throw JSONRPCPSBTError(err);
    }
    // Outputs are not signed; this adds the scripts and key paths the provider knows, so that a
    // signer can recognize its own change.
    for (size_t i = 0; i < psbtx.tx->vout.size(); ++i) UpdatePSBTOutput(provider, psbtx, int(i));
    // Comes last because the signing step above may still read the full previous transactions that
    // it can remove.
    DropNonWitnessUtxos(psbtx);
    return psbtx;
}

// Adds the commands of this group to the table. A new command needs an entry in the array as well
// as its function, or it cannot be called.
void RegisterPSBTRPCCommands(CRPCTable& t)
{
    // Static because the table is given pointers to the elements. They have to stay valid after
    // this function returns, for as long as commands are served.
    static const CRPCCommand commands[]{
        {"rawtransactions", &combinerawtransaction},
        {"rawtransactions", &decodepsbt},
        {"rawtransactions", &combinepsbt},
        {"rawtransactions", &finalizepsbt},
        {"rawtransactions", &createpsbt},
        {"rawtransactions", &converttopsbt},
        {"rawtransactions", &utxoupdatepsbt},
        {"rawtransactions", &descriptorprocesspsbt},
        {"rawtransactions", &joinpsbts},
        {"rawtransactions", &analyzepsbt},
    };
    for (const auto& c : commands) t.appendCommand(c.name, &c);
}
