/*
 * Converts between output scripts and typed destinations. ExtractDestination first tries a cheap
 * byte match for the common fixed-size scripts and falls back to ClassifyScript for the rest,
 * while GetScriptForDestination goes the other way by visiting the variant. Both directions must
 * agree on each template, because a destination taken from a script is expected to rebuild that
 * script. The small constructors and conversions at the top move hashes between key, script and
 * destination types.
 */
#include <addresstype.h>

#include <crypto/sha256.h>
#include <hash.h>
#include <script/solver.h>
#include <util/check.h>

const std::vector<unsigned char> ANCHOR_PROGRAM{0x4e, 0x73};

// The ID is the Hash160 of the key as serialized, so the compressed and uncompressed forms of one
// key give different destinations.
PKHash::PKHash(const CPubKey& pubkey) : uint160(pubkey.GetID()) {}
PKHash::PKHash(const CKeyID& pubkey_id) : uint160(pubkey_id) {}
CKeyID ToKeyID(const PKHash& key_hash) { return CKeyID{static_cast<const uint160&>(key_hash)}; }

ScriptHash::ScriptHash(const CScript& in) : uint160(Hash160(in)) {}
// A script ID is already a hash, so it is copied and not hashed again.
ScriptHash::ScriptHash(const CScriptID& in) : uint160(static_cast<const uint160&>(in)) {}
CScriptID ToScriptID(const ScriptHash& script_hash) { return CScriptID{static_cast<const uint160&>(script_hash)}; }

WitnessV0ScriptHash::WitnessV0ScriptHash(const CScript& in)
{
    // A single SHA-256 of the script, written straight into this object's 32 bytes; ScriptHash
    // uses the 20-byte Hash160 instead.
    CSHA256().Write(in.data(), in.size()).Finalize(begin());
}

WitnessV0KeyHash::WitnessV0KeyHash(const CPubKey& pubkey) : uint160(pubkey.GetID()) {}
// Both types hold the same 20-byte key hash, so a key hash destination turns into its witness
// counterpart without the public key.
WitnessV0KeyHash::WitnessV0KeyHash(const PKHash& pubkey_hash) : uint160(static_cast<const uint160&>(pubkey_hash)) {}
CKeyID ToKeyID(const WitnessV0KeyHash& key_hash) { return CKeyID{static_cast<const uint160&>(key_hash)}; }

namespace {

// The fixed-size templates read from their bytes, as ClassifyScript would
// classify them, without building its solutions: wallets extract the
// destination of every output they list.
bool ExtractFixedTemplate(const CScript& script, CTxDestination& dest)
{
    const size_t size{script.size()};
    const unsigned char* b{script.data()};
    // The size is tested first, so no byte is read from a script too short to have it. 22 is the
    // version opcode, the push length and 20 program bytes.
    if (size == 22 && b[0] == OP_0 && b[1] == 20) {
        dest = WitnessV0KeyHash(uint160{std::span{b + 2, 20}});
    } else if (size == 34 && b[1] == 32 && b[0] == OP_0) {
        dest = WitnessV0ScriptHash(uint256{std::span{b + 2, 32}});
    } else if (size == 34 && b[1] == 32 && b[0] == OP_1) {
        dest = WitnessV1Taproot(XOnlyPubKey{std::span{b + 2, 32}});
    } else if (script.IsPayToScriptHash()) {
        // This template is OP_HASH160, a push length, 20 hash bytes and OP_EQUAL, so the hash
        // starts at offset 2.
        dest = ScriptHash(uint160{std::span{b + 2, 20}});
    } else if (size == 25 && b[0] == OP_DUP && b[1] == OP_HASH160 && b[2] == 20 && b[23] == OP_EQUALVERIFY &&
               b[24] == OP_CHECKSIG) {
        // Three bytes precede the hash, which fills offsets 3 to 22; the two closing opcodes at 23
        // and 24 make up the 25 bytes.
        dest = PKHash(uint160{std::span{b + 3, 20}});
    } else {
        // Nothing has been assigned to dest on this path; the caller has to fill it.
        return false;
    }
    return true;
}

} // namespace

bool ExtractDestination(const CScript& scriptPubKey, CTxDestination& addressRet)
{
    if (ExtractFixedTemplate(scriptPubKey, addressRet)) return true;
    std::vector<std::vector<unsigned char>> vSolutions;
    const TxoutType whichType = ClassifyScript(scriptPubKey, vSolutions);

    switch (whichType) {
    case TxoutType::PUBKEY: {
        const CPubKey pubKey(vSolutions[0]);
        if (!pubKey.IsValid()) {
            // The script itself is kept, so GetScriptForDestination can still return it unchanged.
            addressRet = CNoDestination(scriptPubKey);
        } else {
            addressRet = PubKeyDestination(pubKey);
        }
        // False even for a valid key: addressRet is filled, but the destination has no address.
        return false;
    }
    case TxoutType::PUBKEYHASH:
        addressRet = PKHash(uint160(vSolutions[0]));
        return true;
    case TxoutType::SCRIPTHASH:
        addressRet = ScriptHash(uint160(vSolutions[0]));
        return true;
    case TxoutType::WITNESS_V0_KEYHASH:
        addressRet = WitnessV0KeyHash(uint160(vSolutions[0]));
        return true;
    case TxoutType::WITNESS_V0_SCRIPTHASH:
        addressRet = WitnessV0ScriptHash(uint256(vSolutions[0]));
        return true;
    case TxoutType::WITNESS_V1_TAPROOT:
        addressRet = WitnessV1Taproot(XOnlyPubKey(vSolutions[0]));
        return true;
    case TxoutType::ANCHOR:
        addressRet = PayToAnchor();
        return true;
    case TxoutType::WITNESS_UNKNOWN:
        // The first solution holds the version in its first byte and the second holds the program.
        addressRet = WitnessUnknown{static_cast<unsigned int>(vSolutions[0][0]), vSolutions[1]};
        return true;
    case TxoutType::MULTISIG:
    case TxoutType::NULL_DATA:
    case TxoutType::NONSTANDARD:
        addressRet = CNoDestination(scriptPubKey);
        return false;
    }
    // Each case returns, so only a value without a case gets here. With no default label,
    // compilers can warn when a new TxoutType is not handled.
    Assert(false);
    return false;
}

namespace {

// std::visit needs a match for each alternative. PayToAnchor has no overload of its own and binds
// to the one for its base, WitnessUnknown.
class CScriptVisitor
{
public:
    CScript operator()(const CNoDestination& dest) const { return dest.GetScript(); }

    CScript operator()(const PubKeyDestination& dest) const
    {
        const CPubKey& key = dest.GetPubKey();
        // Streaming a span adds a push with its length, so a 33-byte key gives a 35-byte script:
        // length, key and OP_CHECKSIG.
        return CScript() << std::span<const unsigned char>{key.begin(), key.end()} << OP_CHECKSIG;
    }

    CScript operator()(const PKHash& keyID) const
    {
        return CScript() << OP_DUP << OP_HASH160 << std::span<const unsigned char>{keyID.begin(), keyID.end()}
                         << OP_EQUALVERIFY << OP_CHECKSIG;
    }

    CScript operator()(const ScriptHash& scriptID) const
    {
        return CScript() << OP_HASH160 << std::span<const unsigned char>{scriptID.begin(), scriptID.end()}
                         << OP_EQUAL;
    }

    CScript operator()(const WitnessV0KeyHash& id) const
    {
        return CScript() << OP_0 << std::span<const unsigned char>{id.begin(), id.end()};
    }

    CScript operator()(const WitnessV0ScriptHash& id) const
    {
        return CScript() << OP_0 << std::span<const unsigned char>{id.begin(), id.end()};
    }

    CScript operator()(const WitnessV1Taproot& tap) const
    {
        return CScript() << OP_1 << std::span<const unsigned char>{tap.begin(), tap.end()};
    }

    CScript operator()(const WitnessUnknown& id) const
    {
        return BuildWitnessProgramScript(static_cast<int>(id.GetWitnessVersion()), id.GetWitnessProgram());
    }
};

// Tells whether a destination has an address, not whether it has a script: a PubKeyDestination
// yields a usable script but still counts as false.
class ValidDestinationVisitor
{
public:
    bool operator()(const CNoDestination&) const { return false; }
    bool operator()(const PubKeyDestination&) const { return false; }
    bool operator()(const PKHash&) const { return true; }
    bool operator()(const ScriptHash&) const { return true; }
    bool operator()(const WitnessV0KeyHash&) const { return true; }
    bool operator()(const WitnessV0ScriptHash&) const { return true; }
    bool operator()(const WitnessV1Taproot&) const { return true; }
    bool operator()(const WitnessUnknown&) const { return true; }
};

} // namespace

CScript BuildWitnessProgramScript(int witness_version, const std::vector<unsigned char>& witness_program)
{
    const int n = witness_version;
    // A version outside this range has no opcode and aborts here, which also applies to a
    // WitnessUnknown built with a larger version.
    Assert(n >= 0 && n <= 16);
    CScript result;
    // OP_0 does not sit directly below OP_1 in the opcode values, so zero needs its own branch.
    // Version 1 gives OP_1 and version 16 gives OP_1 + 15, which is OP_16.
    result << static_cast<OpcodeType>(n == 0 ? OP_0 : OP_1 + n - 1);
    result << std::span<const unsigned char>{witness_program};
    return result;
}

CScript GetScriptForDestination(const CTxDestination& dest) { return std::visit(CScriptVisitor(), dest); }

bool IsValidDestination(const CTxDestination& dest) { return std::visit(ValidDestinationVisitor(), dest); }
