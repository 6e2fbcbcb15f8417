// CTxDestination: the decoded meaning of an output script (pay to this key
// hash, this script hash, this witness program, ...). Address texts, signing
// providers, script JSON, message signing, the wallet's address book and the
// descriptors all use it.
//
// The order of the alternatives is part of the interface: destinations of
// different alternatives sort in that order, and code tests them by
// position. Plain values; every function here is pure.
#ifndef VELTRIX_ADDRESSTYPE_H
#define VELTRIX_ADDRESSTYPE_H

#include <pubkey.h>
#include <script/script.h>
#include <uint256.h>

#include <algorithm>
#include <compare>
#include <variant>
#include <vector>

// An output script without an address; holds that script.
class CNoDestination
{
private:
    CScript m_script;

public:
    CNoDestination() = default;
    explicit CNoDestination(const CScript& script) : m_script(script) {}

    const CScript& GetScript() const { return m_script; }

    friend bool operator==(const CNoDestination& a, const CNoDestination& b)
    {
        return a.m_script == b.m_script;
    }
    // Shorter scripts first, then bytes.
    friend std::strong_ordering operator<=>(const CNoDestination& a, const CNoDestination& b)
    {
        if (a.m_script.size() != b.m_script.size()) return a.m_script.size() <=> b.m_script.size();
        return std::lexicographical_compare_three_way(a.m_script.begin(), a.m_script.end(), b.m_script.begin(),
                                                      b.m_script.end());
    }
};

// Pay to a raw public key; has no address text.
struct PubKeyDestination {
private:
    CPubKey m_pubkey;

public:
    explicit PubKeyDestination(const CPubKey& pubkey) : m_pubkey(pubkey) {}
    const CPubKey& GetPubKey() const { return m_pubkey; }
    friend bool operator==(const PubKeyDestination&, const PubKeyDestination&) = default;
    friend std::strong_ordering operator<=>(const PubKeyDestination& a, const PubKeyDestination& b)
    {
        return a.m_pubkey <=> b.m_pubkey;
    }
};

// The hash destinations compare as their bytes, first byte most significant.
struct PKHash : public uint160 {
    PKHash() = default;
    explicit PKHash(const uint160& hash) : uint160(hash) {}
    explicit PKHash(const CPubKey& pubkey);
    explicit PKHash(const CKeyID& pubkey_id);
};
CKeyID ToKeyID(const PKHash& key_hash);

struct ScriptHash : public uint160 {
    ScriptHash() = default;
    explicit ScriptHash(const uint160& hash) : uint160(hash) {}
    explicit ScriptHash(const CScript& script);
    explicit ScriptHash(const CScriptID& script);
};
CScriptID ToScriptID(const ScriptHash& script_hash);

struct WitnessV0ScriptHash : public uint256 {
    WitnessV0ScriptHash() = default;
    explicit WitnessV0ScriptHash(const uint256& hash) : uint256(hash) {}
    explicit WitnessV0ScriptHash(const CScript& script);
};

struct WitnessV0KeyHash : public uint160 {
    WitnessV0KeyHash() = default;
    explicit WitnessV0KeyHash(const uint160& hash) : uint160(hash) {}
    explicit WitnessV0KeyHash(const CPubKey& pubkey);
    explicit WitnessV0KeyHash(const PKHash& pubkey_hash);
};
CKeyID ToKeyID(const WitnessV0KeyHash& key_hash);

struct WitnessV1Taproot : public XOnlyPubKey {
    WitnessV1Taproot() : XOnlyPubKey() {}
    explicit WitnessV1Taproot(const XOnlyPubKey& xpk) : XOnlyPubKey(xpk) {}
};

// A witness program of any version; ordered by version, then program.
struct WitnessUnknown {
private:
    unsigned int m_version;
    std::vector<unsigned char> m_program;

public:
    WitnessUnknown(unsigned int version, const std::vector<unsigned char>& program)
        : m_version(version), m_program(program)
    {
    }
    WitnessUnknown(int version, const std::vector<unsigned char>& program)
        : m_version(static_cast<unsigned int>(version)), m_program(program)
    {
    }

    unsigned int GetWitnessVersion() const { return m_version; }
    const std::vector<unsigned char>& GetWitnessProgram() const { return m_program; }

    friend bool operator==(const WitnessUnknown&, const WitnessUnknown&) = default;
    friend std::strong_ordering operator<=>(const WitnessUnknown& a, const WitnessUnknown& b)
    {
        if (a.m_version != b.m_version) return a.m_version <=> b.m_version;
        return std::lexicographical_compare_three_way(a.m_program.begin(), a.m_program.end(),
                                                      b.m_program.begin(), b.m_program.end());
    }
};

// The 2-byte program of the pay-to-anchor output.
extern const std::vector<unsigned char> ANCHOR_PROGRAM;

// Version 1 with ANCHOR_PROGRAM.
struct PayToAnchor : public WitnessUnknown {
    PayToAnchor() : WitnessUnknown(1, ANCHOR_PROGRAM) {}
};

using CTxDestination = std::variant<CNoDestination, PubKeyDestination, PKHash, ScriptHash, WitnessV0ScriptHash,
                                    WitnessV0KeyHash, WitnessV1Taproot, PayToAnchor, WitnessUnknown>;

// True for PKHash through WitnessUnknown: the destination has an address.
bool IsValidDestination(const CTxDestination& dest);

// Classifies scriptPubKey into addressRet (always overwritten); true when the
// destination has an address. A pay-to-pubkey script yields a
// PubKeyDestination and false; scripts without a destination yield a
// CNoDestination holding them.
bool ExtractDestination(const CScript& scriptPubKey, CTxDestination& addressRet);

CScript GetScriptForDestination(const CTxDestination& dest);

// The version opcode and one push of the program; version must be 0..16.
CScript BuildWitnessProgramScript(int witness_version, const std::vector<unsigned char>& witness_program);

#endif // VELTRIX_ADDRESSTYPE_H
