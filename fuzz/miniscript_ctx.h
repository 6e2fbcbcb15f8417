// The key context and satisfier of the miniscript fuzz targets. Keys are
// "A".."Z" (fixed byte strings that need no curve arithmetic) or hex; the
// satisfier answers from bits of the input and signs with dummy signatures
// of the largest size, so no signing context is needed.
#ifndef VELTRIX_FUZZ_MINISCRIPT_CTX_H
#define VELTRIX_FUZZ_MINISCRIPT_CTX_H

#include <crypto/sha256.h>
#include <hash.h>
#include <pubkey.h>
#include <script/miniscript.h>
#include <util/strencodings.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fuzzms {

using valtype = std::vector<unsigned char>;

// Supplies the keys and answers needed to parse, print and satisfy miniscript trees. LetterBytes
// hashes a letter into key bytes: 32 for tapscript, else 33 with a prefix of 2 or 3 from the low
// bit of the first hash byte. Ctx uses it to turn text, script bytes and hashes into keys and
// back, and answers the satisfier from its flags. CheckRoundTrips takes a tree through script and
// text and asserts that both lead back to an equal result.
inline valtype LetterBytes(char c, bool tap)
{
    unsigned char h[32];
    const unsigned char in = static_cast<unsigned char>(c);
    CSHA256().Write(&in, 1).Finalize(h);
    if (tap) return valtype(h, h + 32);
    valtype out(33);
    out[0] = 0x02 | (h[0] & 1);
    std::copy(h, h + 32, out.begin() + 1);
    return out;
}

template <typename K>
struct Ctx {
    using Key = K;
    static constexpr bool TAP = std::is_same_v<K, XOnlyPubKey>;

    uint64_t sign_mask = ~uint64_t{0}; // bit i: the i-th distinct key signs
    bool rel_ok = true;
    bool abs_ok = true;
    bool preimages = true;
    // Numbers keys in the order SignWithKey first meets them. The map outlives a single
    // satisfaction, so a second pass over the tree gets the same answers, and an empty map shows
    // that no signature was asked for. Mutable because SignWithKey is const.
    mutable std::map<K, size_t> seen;

    miniscript::MiniscriptContext MsContext() const
    {
        return TAP ? miniscript::MiniscriptContext::TAPSCRIPT : miniscript::MiniscriptContext::P2WSH;
    }
    static valtype Bytes(const K& k) { return valtype(k.begin(), k.end()); }

    std::optional<K> FromPKBytes(const valtype& b) const
    {
        if constexpr (TAP) {
            if (b.size() != 32) return {};
            return XOnlyPubKey(std::span<const unsigned char>{b});
        } else {
            // Only length and prefix are tested, not whether the point is on the curve, which
            // hashed letters need not be.
            if (b.size() != 33 || (b[0] != 2 && b[0] != 3)) return {};
            return CPubKey(std::span<const unsigned char>{b});
        }
    }
    // A hash cannot be turned back into a key, so the 26 letters are tried in turn; the hash of
    // any other key gives nullopt.
    std::optional<K> FromPKHBytes(const valtype& b) const
    {
        for (char c = 'A'; c <= 'Z'; ++c) {
            const valtype kb = LetterBytes(c, TAP);
            const uint160 h = Hash160(kb);
            if (valtype(h.begin(), h.end()) == b) return FromPKBytes(kb);
        }
        return {};
    }
    std::optional<K> KeyFromText(std::span<const char> text) const
    {
        const std::string s(text.begin(), text.end());
        if (s.size() == 1 && s[0] >= 'A' && s[0] <= 'Z') return FromPKBytes(LetterBytes(s[0], TAP));
        if (!IsHex(s)) return {};
        return FromPKBytes(ParseHex(s));
    }
    std::optional<std::string> ToString(const K& k) const
    {
        // Letters win over hex, so a key entered as the hex of a letter's bytes prints as that
        // letter and still parses to the same key.
        for (char c = 'A'; c <= 'Z'; ++c) {
            if (LetterBytes(c, TAP) == Bytes(k)) return std::string(1, c);
        }
        return HexStr(Bytes(k));
    }
    bool KeyCompare(const K& a, const K& b) const { return a < b; }
    valtype KeyPushBytes(const K& k) const { return Bytes(k); }
    valtype KeyHashBytes(const K& k) const
    {
        const uint160 h = Hash160(Bytes(k));
        return valtype(h.begin(), h.end());
    }

    miniscript::Availability SignWithKey(const K& k, valtype& sig) const
    {
        // A known key keeps its number. With sign_mask 0b101 the first and third keys sign and the
        // second does not. The modulo keeps the shift below 64, so the 65th key shares bit 0.
        const size_t idx = seen.emplace(k, seen.size()).first->second;
        if (!((sign_mask >> (idx % 64)) & 1)) return miniscript::Availability::NO;
        sig.assign(TAP ? 65 : 72, 0x30);
        return miniscript::Availability::YES;
    }
    bool CheckRelativeLock(uint32_t) const { return rel_ok; }
    bool CheckAbsoluteLock(uint32_t) const { return abs_ok; }
    miniscript::Availability Pre(valtype& p) const
    {
        if (!preimages) return miniscript::Availability::NO;
        p.assign(32, 0x01);
        return miniscript::Availability::YES;
    }
    miniscript::Availability LookupSHA256Preimage(const valtype&, valtype& p) const { return Pre(p); }
    miniscript::Availability LookupHASH256Preimage(const valtype&, valtype& p) const { return Pre(p); }
    miniscript::Availability LookupRIPEMD160Preimage(const valtype&, valtype& p) const { return Pre(p); }
    miniscript::Availability LookupHASH160Preimage(const valtype&, valtype& p) const { return Pre(p); }
};

// Text and script round trips of a parsed or decoded tree.
template <typename K>
void CheckRoundTrips(const miniscript::Node<K>& node, const Ctx<K>& ctx)
{
    const CScript script = node.ToScript(ctx);
    Assert(script.size() == node.ScriptSize());
    const auto text = node.ToString(ctx);
    Assert(text);
    const auto reparsed = miniscript::FromString(*text, ctx);
    Assert(reparsed);
    Assert(*reparsed == node);
    Assert(reparsed->GetType() == node.GetType());
    // Decoding is required only of trees valid at the top level and within the work bound; the
    // result is compared by script and type, not by node.
    if (node.IsValidTopLevel() && node.ThresholdWork() <= miniscript::MAX_THRESHOLD_WORK) {
        const auto decoded = miniscript::FromScript(script, ctx);
        Assert(decoded);
        Assert(decoded->ToScript(ctx) == script);
        Assert(decoded->GetType() == node.GetType());
    }
}

} // namespace fuzzms

#endif // VELTRIX_FUZZ_MINISCRIPT_CTX_H
