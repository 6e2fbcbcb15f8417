// Test-only miniscript key context and satisfier: keys are single capital
// letters mapped to fixed throw-away CKeys (or hex), and signatures are made
// for input 0 of a real spending transaction so that the witnesses can be
// checked with VerifyScript.
#ifndef VELTRIX_TEST_COMMON_MINISCRIPT_CONTEXT_H
#define VELTRIX_TEST_COMMON_MINISCRIPT_CONTEXT_H

#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <key.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/miniscript.h>
#include <util/strencodings.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mstest {

using valtype = std::vector<unsigned char>;

// Keys "A" .. "Z" from the secrets 1 .. 26.
struct Keyring {
    // The index is the letter minus 'A', so keys[0] belongs to "A" and keys[25] to "Z".
    // SignWithKey reads the private keys here directly.
    std::vector<CKey> keys;
    Keyring()
    {
        for (int i = 0; i < 26; ++i) {
            unsigned char secret[32] = {};
            // Only the last byte differs between keys: it is 1 for "A" and 26 for "Z", while the
            // first byte is 0x5a in all of them. Fixed bytes give the same keys, and so the same
            // scripts, on each run.
            secret[31] = static_cast<unsigned char>(i + 1);
            secret[0] = 0x5a;
            CKey k;
            // The last argument asks for a compressed public key, the 33-byte form that
            // FromPKBytes accepts under P2WSH.
            k.Set(std::span<const unsigned char>{secret, 32}, true);
            keys.push_back(k);
        }
    }
    // A character outside 'A' to 'Z' gives an index out of range, and at() throws instead of
    // reading past the ring.
    CPubKey Pub(char name) const { return keys.at(name - 'A').GetPubKey(); }
    XOnlyPubKey XOnly(char name) const { return XOnlyPubKey(Pub(name)); }
};

inline const Keyring& Ring()
{
    // Built at the first call and not during static initialisation, when the signing context does
    // not exist yet.
    static const Keyring ring;
    return ring;
}

inline valtype PushBytes(const CPubKey& k) { return valtype(k.begin(), k.end()); }
inline valtype PushBytes(const XOnlyPubKey& k) { return valtype(k.begin(), k.end()); }

// Key type K: CPubKey under P2WSH, XOnlyPubKey under tapscript.
template <typename K>
struct Context {
    using Key = K;
    static constexpr bool TAP = std::is_same_v<K, XOnlyPubKey>;

    // Satisfier state: the spend being signed.
    const CMutableTransaction* tx = nullptr;
    CAmount amount = 0;
    // The witness script or tapscript leaf being spent. Its bytes go into the signature hash, so
    // they must equal the script in the witness.
    CScript script;
    // Read only by the tapscript branch of SignWithKey, which dereferences it without a null
    // check: set it together with tx.
    const PrecomputedTransactionData* txdata = nullptr;
    std::set<char> can_sign; // empty: all ring keys
    std::map<valtype, valtype> preimages;
    // Counts attempts, refused ones included. It is mutable because the satisfier calls
    // SignWithKey on a const context.
    mutable int sign_calls = 0;

    miniscript::MiniscriptContext MsContext() const
    {
        return TAP ? miniscript::MiniscriptContext::TAPSCRIPT : miniscript::MiniscriptContext::P2WSH;
    }

    static K FromName(char c)
    {
        if constexpr (TAP) {
            return Ring().XOnly(c);
        } else {
            return Ring().Pub(c);
        }
    }

    std::optional<K> KeyFromText(std::span<const char> text) const
    {
        const std::string s(text.begin(), text.end());
        // Letters are tried before hex. There is no clash with the hex digits A to F, since a hex
        // string needs an even number of digits.
        if (s.size() == 1 && s[0] >= 'A' && s[0] <= 'Z') return FromName(s[0]);
        if (!IsHex(s)) return {};
        return FromPKBytes(ParseHex(s));
    }

    std::optional<std::string> ToString(const K& key) const
    {
        // Ring keys print as their letter even when they were parsed from hex; other keys print as
        // hex, so a result is always returned.
        for (char c = 'A'; c <= 'Z'; ++c) {
            if (FromName(c) == key) return std::string(1, c);
        }
        return HexStr(PushBytes(key));
    }

    valtype KeyPushBytes(const K& key) const { return PushBytes(key); }
    valtype KeyHashBytes(const K& key) const
    {
        // Hashes the bytes as pushed, 33 or 32 of them, so one letter has different key hashes in
        // the two contexts.
        const uint160 h = Hash160(PushBytes(key));
        return valtype(h.begin(), h.end());
    }

    std::optional<K> FromPKBytes(const valtype& bytes) const
    {
        if constexpr (TAP) {
            if (bytes.size() != 32) return {};
            return XOnlyPubKey(std::span<const unsigned char>{bytes});
        } else {
            // Accepts only the compressed form: 33 bytes starting with 2 or 3. A 65-byte key is
            // refused by its length.
            if (bytes.size() != 33 || (bytes[0] != 2 && bytes[0] != 3)) return {};
            return CPubKey(std::span<const unsigned char>{bytes});
        }
    }

    std::optional<K> FromPKHBytes(const valtype& bytes) const
    {
        // A hash cannot be turned back into a key, so the ring's 26 keys are hashed and compared.
        // The hash of a key outside the ring finds nothing.
        for (char c = 'A'; c <= 'Z'; ++c) {
            if (KeyHashBytes(FromName(c)) == bytes) return FromName(c);
        }
        return {};
    }

    bool KeyCompare(const K& a, const K& b) const { return a < b; }

    std::optional<char> NameOf(const K& key) const
    {
        for (char c = 'A'; c <= 'Z'; ++c) {
            if (FromName(c) == key) return c;
        }
        return {};
    }

    miniscript::Availability SignWithKey(const K& key, valtype& sig) const
    {
        ++sign_calls;
        const auto name = NameOf(key);
        // With can_sign holding A and C, a request for B ends here with NO. An unknown key or a
        // missing transaction ends the same way, and sig stays untouched.
        if (!name || !tx || (!can_sign.empty() && !can_sign.count(*name))) return miniscript::Availability::NO;
        const CKey& priv = Ring().keys[*name - 'A'];
        if constexpr (TAP) {
            // During a spend the interpreter fills these fields. Here they are set by hand, with
            // their init flags, because the signature hash asserts that they were initialised.
            ScriptExecutionData e;
            e.m_annex_init = true;
            e.m_annex_present = false;
            e.m_tapleaf_hash_init = true;
            e.m_tapleaf_hash = ComputeTapleafHash(TAPROOT_LEAF_TAPSCRIPT, script);
            e.m_codeseparator_pos_init = true;
            // The value that stands for no executed OP_CODESEPARATOR.
            e.m_codeseparator_pos = 0xffffffff;
            uint256 h;
            if (!SignatureHashSchnorr(h, e, *tx, 0, SIGHASH_DEFAULT, SigVersion::TAPSCRIPT, *txdata,
                                      MissingDataBehavior::FAIL)) {
                return miniscript::Availability::NO;
            }
            // SignSchnorr writes into a 64-byte buffer and does not resize it. SIGHASH_DEFAULT
            // adds no hash type byte, so 64 is the final length.
            sig.assign(64, 0);
            // The null merkle root means the key signs untweaked, as a key inside a leaf must.
            if (!priv.SignSchnorr(h, sig, nullptr, uint256{})) return miniscript::Availability::NO;
        } else {
            const uint256 h = SignatureHash(script, *tx, 0, SIGHASH_ALL, amount, SigVersion::WITNESS_V0);
            if (!priv.Sign(h, sig)) return miniscript::Availability::NO;
            // CHECKSIG takes the last byte as the hash type, so it must follow the DER signature.
            sig.push_back(SIGHASH_ALL);
        }
        return miniscript::Availability::YES;
    }

    bool CheckRelativeLock(uint32_t k) const
    {
        if (!tx) return false;
        // Uses the interpreter's own checker, so the answer matches what CHECKSEQUENCEVERIFY will
        // decide: sequence 143 fails a lock of 144, and 144 passes.
        const MutableTransactionSignatureChecker checker(tx, 0, amount, MissingDataBehavior::FAIL);
        return checker.CheckSequence(CScriptNum(k));
    }
    bool CheckAbsoluteLock(uint32_t k) const
    {
        if (!tx) return false;
        const MutableTransactionSignatureChecker checker(tx, 0, amount, MissingDataBehavior::FAIL);
        return checker.CheckLockTime(CScriptNum(k));
    }

    miniscript::Availability Lookup(const valtype& hash, valtype& preimage) const
    {
        // One map serves the four hash kinds, because AddPreimage stores the same preimage under
        // each of its hashes.
        const auto it = preimages.find(hash);
        if (it == preimages.end()) return miniscript::Availability::NO;
        preimage = it->second;
        return miniscript::Availability::YES;
    }
    miniscript::Availability LookupSHA256Preimage(const valtype& h, valtype& p) const { return Lookup(h, p); }
    miniscript::Availability LookupHASH256Preimage(const valtype& h, valtype& p) const { return Lookup(h, p); }
    miniscript::Availability LookupRIPEMD160Preimage(const valtype& h, valtype& p) const { return Lookup(h, p); }
    miniscript::Availability LookupHASH160Preimage(const valtype& h, valtype& p) const { return Lookup(h, p); }

    // Registers a preimage under all four of its hashes.
    void AddPreimage(const valtype& pre)
    {
        valtype h(32);
        CSHA256().Write(pre.data(), pre.size()).Finalize(h.data());
        preimages[h] = pre;
        // Hash is double SHA256, unlike the single CSHA256 pass above.
        const uint256 h256 = Hash(pre);
        preimages[valtype(h256.begin(), h256.end())] = pre;
        valtype r(20);
        CRIPEMD160().Write(pre.data(), pre.size()).Finalize(r.data());
        preimages[r] = pre;
        const uint160 h160 = Hash160(pre);
        preimages[valtype(h160.begin(), h160.end())] = pre;
    }
};

using WshCtx = Context<CPubKey>;
using TapCtx = Context<XOnlyPubKey>;

} // namespace mstest

#endif // VELTRIX_TEST_COMMON_MINISCRIPT_CONTEXT_H
