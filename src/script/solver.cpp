/*
 * Recognises the standard output script templates and builds two of them, bare public key and bare
 * multisig. ClassifyScript tries the templates in a fixed order and returns at the first match,
 * handing the embedded keys, hashes or counts back as byte vectors. The helpers above it each
 * match one template, and both threshold matchers read their counts through ScriptNumberInRange.
 * No state is kept between calls, but a helper that answers false may already have written to its
 * out parameters.
 */
#include <script/solver.h>

#include <script/verify_flags.h>
#include <util/check.h>

namespace {

// Compares the length with the one the header byte implies; whether the bytes are a point on the
// curve is not tested. The empty test must come first because bytes[0] is read next.
bool IsValidSizeKey(std::span<const unsigned char> bytes)
{
    return !bytes.empty() && CPubKey::SizeFromHeader(bytes[0]) == bytes.size();
}

// The small number an opcode pushes, when minimally pushed and in [min, max].
std::optional<int> ScriptNumberInRange(OpcodeType opcode, const std::vector<unsigned char>& data, int min, int max)
{
    int count;
    if (opcode >= OP_1 && opcode <= OP_16) {
        // OP_1 to OP_16 are consecutive, so OP_3 (0x53) minus 0x50 gives 3.
        count = opcode - (OP_1 - 1);
    } else if (opcode >= 1 && opcode <= OP_PUSHDATA4) {
        // A number with its own opcode must use it: 5 pushed as the bytes 01 05 is refused, while
        // 17 has no such opcode and is accepted as 01 11. OP_0 reaches neither branch and gives no
        // value.
        if (!CheckMinimalPush(data, opcode)) return std::nullopt;
        try {
            count = CScriptNum(data, /*fRequireMinimal=*/true).getint();
        } catch (const scriptnum_error&) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    if (count < min || count > max) return std::nullopt;
    return count;
}

bool MatchPayToPubkey(const CScript& script, std::vector<unsigned char>& pubkey)
{
    // 67 bytes: the push length 65, the key, then OP_CHECKSIG. The length doubles as the push
    // opcode.
    if (script.size() == CPubKey::SIZE + 2 && script[0] == CPubKey::SIZE && script.back() == OP_CHECKSIG) {
        pubkey.assign(script.begin() + 1, script.begin() + CPubKey::SIZE + 1);
        return IsValidSizeKey(pubkey);
    }
    if (script.size() == CPubKey::COMPRESSED_SIZE + 2 && script[0] == CPubKey::COMPRESSED_SIZE &&
        script.back() == OP_CHECKSIG) {
        pubkey.assign(script.begin() + 1, script.begin() + CPubKey::COMPRESSED_SIZE + 1);
        return IsValidSizeKey(pubkey);
    }
    return false;
}

bool MatchPayToPubkeyHash(const CScript& script, std::vector<unsigned char>& pubkeyhash)
{
    if (script.size() == 25 && script[0] == OP_DUP && script[1] == OP_HASH160 && script[2] == 20 &&
        script[23] == OP_EQUALVERIFY && script[24] == OP_CHECKSIG) {
        pubkeyhash.assign(script.begin() + 3, script.begin() + 23);
        return true;
    }
    return false;
}

bool MatchMultisig(const CScript& script, int& required, std::vector<std::vector<unsigned char>>& pubkeys)
{
    OpcodeType opcode;
    std::vector<unsigned char> data;
    CScript::const_iterator it = script.begin();
    // Testing the last byte first rejects most other scripts before any opcode is parsed.
    if (script.size() < 1 || script.back() != OP_CHECKMULTISIG) return false;

    if (!script.GetOp(it, opcode, data)) return false;
    const auto req = ScriptNumberInRange(opcode, data, 1, MAX_PUBKEYS_PER_MULTISIG);
    if (!req) return false;
    required = *req;
    while (script.GetOp(it, opcode, data) && IsValidSizeKey(data)) pubkeys.emplace_back(std::move(data));
    // The loop stops at the first item that is not a key, so opcode and data now hold the key
    // count. Using required as the lower bound refuses a script asking for 3 signatures from 2
    // keys.
    const auto num_keys = ScriptNumberInRange(opcode, data, required, MAX_PUBKEYS_PER_MULTISIG);
    if (!num_keys) return false;
    if (pubkeys.size() != static_cast<size_t>(*num_keys)) return false;
    // Only the final byte, already known to be OP_CHECKMULTISIG, may remain; anything between the
    // key count and it fails here.
    return it + 1 == script.end();
}

} // namespace

std::string TxoutTypeToString(TxoutType t)
{
    switch (t) {
    case TxoutType::NONSTANDARD: return "nonstandard";
    case TxoutType::ANCHOR: return "anchor";
    case TxoutType::PUBKEY: return "pubkey";
    case TxoutType::PUBKEYHASH: return "pubkeyhash";
    case TxoutType::SCRIPTHASH: return "scripthash";
    case TxoutType::MULTISIG: return "multisig";
    case TxoutType::NULL_DATA: return "nulldata";
    case TxoutType::WITNESS_V0_SCRIPTHASH: return "witness_v0_scripthash";
    case TxoutType::WITNESS_V0_KEYHASH: return "witness_v0_keyhash";
    case TxoutType::WITNESS_V1_TAPROOT: return "witness_v1_taproot";
    case TxoutType::WITNESS_UNKNOWN: return "witness_unknown";
    }
    Assert(false);
    return {};
}

TxoutType ClassifyScript(const CScript& scriptPubKey, std::vector<std::vector<unsigned char>>& vSolutionsRet)
{
    vSolutionsRet.clear();

    if (scriptPubKey.IsPayToScriptHash()) {
        vSolutionsRet.emplace_back(scriptPubKey.begin() + 2, scriptPubKey.begin() + 22);
        return TxoutType::SCRIPTHASH;
    }

    int witnessversion;
    std::vector<unsigned char> witnessprogram;
    // Every path in this block returns, so a witness program is never tried against the later
    // templates.
    if (scriptPubKey.IsWitnessProgram(witnessversion, witnessprogram)) {
        if (witnessversion == 0 && witnessprogram.size() == 20) {
            vSolutionsRet.push_back(std::move(witnessprogram));
            return TxoutType::WITNESS_V0_KEYHASH;
        }
        if (witnessversion == 0 && witnessprogram.size() == 32) {
            vSolutionsRet.push_back(std::move(witnessprogram));
            return TxoutType::WITNESS_V0_SCRIPTHASH;
        }
        if (witnessversion == 1 && witnessprogram.size() == 32) {
            vSolutionsRet.push_back(std::move(witnessprogram));
            return TxoutType::WITNESS_V1_TAPROOT;
        }
        // Must precede the unknown-version case: an anchor is a version 1 program of two bytes and
        // would otherwise be reported as WITNESS_UNKNOWN.
        if (scriptPubKey.IsPayToAnchor()) return TxoutType::ANCHOR;
        if (witnessversion != 0) {
            vSolutionsRet.push_back(std::vector<unsigned char>{static_cast<unsigned char>(witnessversion)});
            vSolutionsRet.push_back(std::move(witnessprogram));
            return TxoutType::WITNESS_UNKNOWN;
        }
        // Version 0 with a program of neither 20 nor 32 bytes ends here.
        return TxoutType::NONSTANDARD;
    }

    if (scriptPubKey.size() >= 1 && scriptPubKey[0] == OP_RETURN && scriptPubKey.IsPushOnly(scriptPubKey.begin() + 1)) {
        return TxoutType::NULL_DATA;
    }

    std::vector<unsigned char> data;
    if (MatchPayToPubkey(scriptPubKey, data)) {
        vSolutionsRet.push_back(std::move(data));
        return TxoutType::PUBKEY;
    }

    if (MatchPayToPubkeyHash(scriptPubKey, data)) {
        vSolutionsRet.push_back(std::move(data));
        return TxoutType::PUBKEYHASH;
    }

    int required;
    std::vector<std::vector<unsigned char>> keys;
    if (MatchMultisig(scriptPubKey, required, keys)) {
        // Both counts fit one byte because MatchMultisig caps them at MAX_PUBKEYS_PER_MULTISIG. A
        // 2-of-3 script yields five entries: {2}, three keys, {3}.
        vSolutionsRet.push_back({static_cast<unsigned char>(required)});
        vSolutionsRet.insert(vSolutionsRet.end(), keys.begin(), keys.end());
        vSolutionsRet.push_back({static_cast<unsigned char>(keys.size())});
        return TxoutType::MULTISIG;
    }

    vSolutionsRet.clear();
    return TxoutType::NONSTANDARD;
}

CScript GetScriptForRawPubKey(const CPubKey& pubkey)
{
    return CScript() << std::span<const unsigned char>{pubkey.begin(), pubkey.end()} << OP_CHECKSIG;
}

// Emits the threshold, keys and key count in the order MatchMultisig reads them back.
CScript GetScriptForMultisig(int nRequired, const std::vector<CPubKey>& keys)
{
    CScript script;
    script.PushInt64(nRequired);
    for (const CPubKey& key : keys) script << std::span<const unsigned char>{key.begin(), key.end()};
    script.PushInt64(static_cast<int64_t>(keys.size()));
    script << OP_CHECKMULTISIG;
    return script;
}

std::optional<std::pair<int, std::vector<std::span<const unsigned char>>>> MatchMultiA(const CScript& script)
{
    std::vector<std::span<const unsigned char>> keyspans;
    if (script.empty() || script[0] != 0x20 || script.back() != OP_NUMEQUAL) return std::nullopt;

    auto it = script.begin();
    // Each key takes 34 bytes: push length, 32 key bytes, opcode. That bound keeps the reads below
    // inside the script. With two keys and a one-byte threshold the script has 70 bytes, so 70,
    // 36, then 2 remain and the loop stops at the threshold.
    while (script.end() - it >= 34) {
        if (*it != 32) return std::nullopt;
        ++it;
        keyspans.emplace_back(&*it, 32);
        it += 32;
        // The current key is already counted, so a size of 1 means the first key, which takes
        // OP_CHECKSIG.
        if (*it != (keyspans.size() == 1 ? OP_CHECKSIG : OP_CHECKSIGADD)) return std::nullopt;
        ++it;
    }
    if (keyspans.empty() || keyspans.size() > 999) return std::nullopt;

    OpcodeType opcode;
    std::vector<unsigned char> data;
    if (!script.GetOp(it, opcode, data)) return std::nullopt;
    // The threshold push may have swallowed the last byte as data, so the end is tested before
    // dereferencing.
    if (it == script.end()) return std::nullopt;
    if (*it != OP_NUMEQUAL) return std::nullopt;
    ++it;
    if (it != script.end()) return std::nullopt;
    const auto threshold = ScriptNumberInRange(opcode, data, 1, static_cast<int>(keyspans.size()));
    if (!threshold) return std::nullopt;
    return std::pair{*threshold, std::move(keyspans)};
}
