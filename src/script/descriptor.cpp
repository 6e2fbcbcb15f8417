/*
 * Turns output descriptor text into objects that yield scripts, keys and size estimates, and
 * describes existing scripts as descriptors. Parsing checks and strips the checksum, then
 * ParseScript recurses through script expressions and ParsePubkey through key expressions;
 * multipath alternatives travel up as a vector and become separate descriptors. Expansion goes
 * down the same tree: ExpandHelper asks the key providers for public keys at a position, expands
 * inner descriptors and hands both to MakeScripts. Key expression indices, given out in parse
 * order, are the keys under which a DescriptorCache files extended public keys, so that order must
 * stay stable.
 */
#include <script/descriptor.h>

#include <addresstype.h>
#include <base58.h>
#include <crypto/hex_base.h>
#include <crypto/ripemd160.h>
#include <primitives/transaction.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <musig.h>
#include <script/miniscript.h>
#include <script/parsing.h>
#include <script/solver.h>
#include <tinyformat.h>
#include <util/bip32.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

using script::ConsumeExpr;
using script::ConsumeFunc;

// Orders extended keys field by field so that they can live in a std::set such as the one
// GetPubKeys fills. Two keys that agree in the five fields count as one entry; a difference in
// depth, fingerprint or child number alone keeps them apart, although they would derive the same
// child keys.
bool operator<(const CExtPubKey& a, const CExtPubKey& b)
{
    if (a.pubkey != b.pubkey) return a.pubkey < b.pubkey;
    if (a.chaincode != b.chaincode) return a.chaincode < b.chaincode;
    if (a.nDepth != b.nDepth) return a.nDepth < b.nDepth;
    const int c = std::memcmp(a.vchFingerprint, b.vchFingerprint, 4);
    if (c != 0) return c < 0;
    return a.nChild < b.nChild;
}

// ---------------------------------------------------------------------------
// Checksum

namespace {

// Feeds one value into the checksum state, a 40-bit remainder held in the low bits of c. The top
// five bits are taken off before the shift, and each one that was set folds its generator constant
// back in. val may be a symbol (up to 31) or a packed group of classes (up to 26), and must stay
// below 32.
uint64_t PolyMod(uint64_t c, int val)
{
    const uint8_t c0 = c >> 35;
    // Masking to 35 bits before shifting by 5 is what keeps the state within 40 bits; the bits cut
    // off here are the ones already saved in c0.
    c = ((c & 0x7ffffffffULL) << 5) ^ val;
    if (c0 & 1) c ^= 0xf5dee51989;
    if (c0 & 2) c ^= 0xa9fdca3312;
    if (c0 & 4) c ^= 0x1bab10e32d;
    if (c0 & 8) c ^= 0x3706b1677a;
    if (c0 & 16) c ^= 0x644d626ffd;
    return c;
}

// A character's position here carries two numbers: the low five bits are its checksum symbol, and
// position / 32 is its class, 0 to 2. Both cases of a letter share the symbol: 'a' is at 18 and
// 'A' at 82, and 82 & 31 is also 18, so a case slip changes just the class. Reordering the string
// would change the checksums of existing descriptors.
const std::string& InputCharset()
{
    // A function-local static is built at the first call and initialised once even with several
    // threads, so it does not depend on the order in which globals are set up.
    static const std::string charset{"0123456789()[],'/*abcdefgh@:$%{}"
                                     "IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~"
                                     "ijklmnopqrstuvwxyzABCDEFGH`#\"\\ "};
    return charset;
}

// One output character per 5-bit value. DescriptorChecksum indexes this with a number masked by
// 31, so the string has to keep 32 characters.
const std::string& ChecksumCharset()
{
    static const std::string charset{"qpzry9x8gf2tvdw0s3jn54khce6mua7l"};
    return charset;
}

} // namespace

// Returns the eight checksum characters, or an empty string when a character lies outside
// InputCharset, which callers take as the error signal. Symbols are fed one by one, while classes
// are gathered three at a time in base 3 and fed as one extra value: classes 2, 0, 1 give 2 * 9 +
// 0 * 3 + 1 = 19.
std::string DescriptorChecksum(std::span<const char> span)
{
    const std::string& input = InputCharset();
    const std::string& output = ChecksumCharset();
    // Starting from 1 makes leading zero symbols count: from a state of 0, a leading '0' (position
    // 0) would leave the state at 0 and could be dropped unnoticed.
    uint64_t c = 1;
    int cls = 0;
    int clscount = 0;
    for (const char ch : span) {
        const auto pos = input.find(ch);
        if (pos == std::string::npos) return "";
        c = PolyMod(c, pos & 31);
        cls = cls * 3 + (pos >> 5);
        if (++clscount == 3) {
            c = PolyMod(c, cls);
            cls = 0;
            clscount = 0;
        }
    }
    // One or two leftover classes still have to enter the sum, or a case change in the last
    // characters of a text whose length is no multiple of three would not show.
    if (clscount > 0) c = PolyMod(c, cls);
    // Eight zero symbols push the text's influence through the whole 40-bit state and make room
    // for the eight checksum characters. This and the xor with 1 are part of the format, so other
    // software computes the same checksum only if both stay.
    for (int j = 0; j < 8; ++j) c = PolyMod(c, 0);
    c ^= 1;
    std::string ret(8, ' ');
    // The state is read from the top: j = 0 takes bits 35 to 39, j = 7 takes bits 0 to 4.
    for (int j = 0; j < 8; ++j) ret[j] = output[(c >> (5 * (7 - j))) & 31];
    return ret;
}

// Verifies the checksum if the text has one and, on success, narrows sp to the part before the
// '#', so that the caller goes on with the bare expression. out_checksum, if given, receives the
// computed checksum. On failure error is set, and sp and out_checksum are left as they were.
bool CheckDescriptorChecksum(std::span<const char>& sp, bool require_checksum, std::string& error,
                             std::string* out_checksum)
{
    auto check_split = util::Split<std::span<const char>>(sp, "#");
    if (check_split.size() > 2) {
        error = "Multiple '#' symbols";
        return false;
    }
    if (check_split.size() == 1 && require_checksum) {
        error = "Missing checksum";
        return false;
    }
    // A trailing '#' with nothing after it also ends here, as a checksum of 0 characters.
    if (check_split.size() == 2 && check_split[1].size() != 8) {
        error = tinyformat::format("Expected 8 character checksum, not %u characters", check_split[1].size());
        return false;
    }
    const std::string checksum = DescriptorChecksum(check_split[0]);
    if (checksum.empty()) {
        error = "Invalid characters in payload";
        return false;
    }
    if (check_split.size() == 2) {
        const std::string given(check_split[1].begin(), check_split[1].end());
        if (given != checksum) {
            error = tinyformat::format("Provided checksum '%s' does not match computed checksum '%s'", given, checksum);
            return false;
        }
    }
    if (out_checksum) *out_checksum = checksum;
    sp = check_split[0];
    return true;
}

// Runs the same check as parsing, with the checksum optional: a text with a wrong checksum gives
// an empty string, one with a right checksum or none gives the computed value.
std::string GetDescriptorChecksum(const std::string& descriptor)
{
    std::string ret;
    std::string error;
    std::span<const char> sp{descriptor};
    if (!CheckDescriptorChecksum(sp, false, error, &ret)) return "";
    return ret;
}

// str has to consist of InputCharset characters; for others DescriptorChecksum is empty and the
// result ends in a bare '#'.
std::string AddChecksum(const std::string& str) { return str + "#" + DescriptorChecksum(str); }

// ---------------------------------------------------------------------------
// Cache

void DescriptorCache::CacheParentExtPubKey(uint32_t key_exp_pos, const CExtPubKey& xpub)
{
    // Overwrites an earlier entry for the same key expression. MergeAndDiff is the place that
    // compares before storing.
    m_parent_xpub_map[key_exp_pos] = xpub;
}

// On a miss xpub keeps its value and false is returned, so callers must test the result and not
// the key. The two other getters behave the same way.
bool DescriptorCache::GetCachedParentExtPubKey(uint32_t key_exp_pos, CExtPubKey& xpub) const
{
    const auto it = m_parent_xpub_map.find(key_exp_pos);
    if (it == m_parent_xpub_map.end()) return false;
    xpub = it->second;
    return true;
}

void DescriptorCache::CacheDerivedExtPubKey(uint32_t key_exp_pos, uint32_t der_index, const CExtPubKey& xpub)
{
    // Derived keys need two levels, expression and position, because a hardened wildcard gives a
    // key per position that no cached parent could yield. The first entry for an expression
    // creates its inner map here.
    m_derived_xpubs[key_exp_pos][der_index] = xpub;
}

// Looks up with find on both levels, so that a miss does not leave an empty inner map behind as
// operator[] would.
bool DescriptorCache::GetCachedDerivedExtPubKey(uint32_t key_exp_pos, uint32_t der_index, CExtPubKey& xpub) const
{
    const auto outer = m_derived_xpubs.find(key_exp_pos);
    if (outer == m_derived_xpubs.end()) return false;
    const auto inner = outer->second.find(der_index);
    if (inner == outer->second.end()) return false;
    xpub = inner->second;
    return true;
}

void DescriptorCache::CacheLastHardenedExtPubKey(uint32_t key_exp_pos, const CExtPubKey& xpub)
{
    m_last_hardened_xpub_map[key_exp_pos] = xpub;
}

bool DescriptorCache::GetCachedLastHardenedExtPubKey(uint32_t key_exp_pos, CExtPubKey& xpub) const
{
    const auto it = m_last_hardened_xpub_map.find(key_exp_pos);
    if (it == m_last_hardened_xpub_map.end()) return false;
    xpub = it->second;
    return true;
}

// Takes over the entries of other that this cache lacks and returns just those, which lets a
// caller store only what is new. An entry that both have must be equal, otherwise
// std::runtime_error is thrown, since one key expression cannot stand for two keys. Entries merged
// before the throw stay in this cache.
DescriptorCache DescriptorCache::MergeAndDiff(const DescriptorCache& other)
{
    DescriptorCache diff;
    for (const auto& [index, xpub] : other.GetCachedParentExtPubKeys()) {
        CExtPubKey have;
        // A known key is compared and then skipped, so it does not appear in diff. Merging the
        // same cache a second time therefore returns an empty diff.
        if (GetCachedParentExtPubKey(index, have)) {
            if (xpub != have) {
                throw std::runtime_error(std::string(__func__) +
                                         ": New cached parent xpub does not match already cached parent xpub");
            }
            continue;
        }
        CacheParentExtPubKey(index, xpub);
        diff.CacheParentExtPubKey(index, xpub);
    }
    for (const auto& [index, map] : other.GetCachedDerivedExtPubKeys()) {
        for (const auto& [der_index, xpub] : map) {
            CExtPubKey have;
            if (GetCachedDerivedExtPubKey(index, der_index, have)) {
                if (xpub != have) {
                    throw std::runtime_error(std::string(__func__) +
                                             ": New cached derived xpub does not match already cached derived xpub");
                }
                continue;
            }
            CacheDerivedExtPubKey(index, der_index, xpub);
            diff.CacheDerivedExtPubKey(index, der_index, xpub);
        }
    }
    for (const auto& [index, xpub] : other.GetCachedLastHardenedExtPubKeys()) {
        CExtPubKey have;
        if (GetCachedLastHardenedExtPubKey(index, have)) {
            if (xpub != have) {
                throw std::runtime_error(std::string(__func__) + ": New cached last hardened xpub does not match "
                                                                 "already cached last hardened xpub");
            }
            continue;
        }
        CacheLastHardenedExtPubKey(index, xpub);
        diff.CacheLastHardenedExtPubKey(index, xpub);
    }
    return diff;
}

// ---------------------------------------------------------------------------
// Key expressions

namespace {

enum class DeriveType {
    NOT_RANGED,
    UNHARDENED_RANGED,
    HARDENED_RANGED,
};

// PUBLIC writes hardened steps the way the user did, COMPAT with an apostrophe whatever the input
// was. DescriptorID hashes the COMPAT text, so the same descriptor typed with h or ' keeps one
// identity.
enum class KeyStringType {
    PUBLIC,
    COMPAT,
};

// Serialized length of the key, which differs between compressed and uncompressed keys, with 0 for
// an invalid one.
size_t KeySizeOf(const CPubKey& key)
{
    if (!key.IsValid()) return 0;
    return key.size();
}

template <typename T>
std::vector<unsigned char> ToByteVector(const T& in)
{
    return std::vector<unsigned char>(in.begin(), in.end());
}

uint160 RIPEMD160(std::span<const unsigned char> data)
{
    uint160 result;
    CRIPEMD160().Write(data.data(), data.size()).Finalize(result.begin());
    return result;
}

// Key limits enforced in ParseScript. The first is for multi() and sortedmulti(), where the
// context adds tighter ones (3 keys at top level, 520 script bytes in sh()); the second is for
// multi_a() and sortedmulti_a().
constexpr size_t MAX_PUBKEYS_PER_MULTISIG_DESC = 20;
constexpr size_t MAX_PUBKEYS_PER_MULTI_A_DESC = 999;
constexpr size_t MAX_SCRIPT_ELEMENT_SIZE_DESC = 520;
constexpr int TAPROOT_CONTROL_MAX_NODE_COUNT_DESC = 128;
// Bytes outside the witness weigh 4 units each and witness bytes 1, hence the multiplication in
// the satisfaction weights of legacy scripts.
constexpr int64_t SCALE = 4;

// One key expression of a descriptor. An origin wraps another provider, musig() holds its
// participants, and constant and BIP32 keys are the leaves. Providers store public data alone:
// methods that need a private key look it up in arg, and what they find or derive goes to out.
class PubkeyProvider
{
protected:
    // Number of this expression within the descriptor, and the cache key for its extended public
    // keys. Multipath alternatives of one expression share it. Inferred keys are given 0, which
    // works because constant keys do not touch the cache.
    uint32_t m_key_expr_index;

public:
    explicit PubkeyProvider(uint32_t index) : m_key_expr_index(index) {}
    virtual ~PubkeyProvider() = default;

    // Returns the key at position pos and adds it with its origin to out, or returns nullopt when
    // it cannot be derived, for example for lack of a private key. With read_cache, extended keys
    // come from the cache and arg is not asked for private keys; with write_cache, derived
    // extended keys are recorded there.
    virtual std::optional<CPubKey> GetPubKey(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                                             const DescriptorCache* read_cache = nullptr,
                                             DescriptorCache* write_cache = nullptr) const = 0;
    virtual bool IsRange() const = 0;
    virtual size_t KeySize() const = 0;
    virtual std::string ToString(KeyStringType type = KeyStringType::PUBLIC) const = 0;
    // Writes private keys where arg has them and public text elsewhere. The result tells whether a
    // private key went in, not whether out is usable: out is filled in both cases.
    virtual bool ToPrivateString(const SigningProvider& arg, std::string& out) const = 0;
    // Moves hardened steps into an origin, so that the rest of the path can be derived from public
    // data; a hardened wildcard has to stay. Fails when the steps need a private key that neither
    // arg nor cache can replace.
    virtual bool ToNormalizedString(const SigningProvider& arg, std::string& out,
                                    const DescriptorCache* cache = nullptr) const = 0;
    // With paths, the derived path of an extended key is taken from it, or
    // derived and stored there.
    virtual void GetPrivKey(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                            PrivatePathCache* paths = nullptr) const = 0;
    // At most one of the two root getters gives a value: constant keys answer the first, extended
    // keys the second and musig() neither. DescriptorImpl::GetPubKeys sorts the keys into its two
    // sets by this.
    virtual std::optional<CPubKey> GetRootPubKey() const = 0;
    virtual std::optional<CExtPubKey> GetRootExtPubKey() const = 0;
    virtual std::unique_ptr<PubkeyProvider> Clone() const = 0;
    virtual bool IsBIP32() const = 0;
    // Counts key expressions rather than keys found; musig() overrides it to count its
    // participants as well as itself.
    virtual size_t GetKeyCount() const { return 1; }

    uint32_t GetKeyExprIndex() const { return m_key_expr_index; }
};

// Puts a [fingerprint/path] prefix in front of another key expression. Derivation is left to the
// inner provider; this class rewrites the recorded origin and the printed text, so the key is the
// same with or without the prefix.
class OriginPubkeyProvider final : public PubkeyProvider
{
    KeyOriginInfo m_origin;
    std::unique_ptr<PubkeyProvider> m_provider;
    // Whether hardened steps were typed with ' instead of h, kept so that ToString gives back the
    // user's spelling.
    bool m_apostrophe;

    std::string OriginString(KeyStringType type, bool normalized = false) const
    {
        // The normalized form drops the user's apostrophes, while COMPAT forces them even where
        // the user wrote h.
        const bool use_apostrophe = (!normalized && m_apostrophe) || type == KeyStringType::COMPAT;
        return HexStr(m_origin.fingerprint) + FormatHDKeypath(m_origin.path, use_apostrophe);
    }

public:
    OriginPubkeyProvider(uint32_t index, KeyOriginInfo info, std::unique_ptr<PubkeyProvider> provider,
                         bool apostrophe)
        : PubkeyProvider(index), m_origin(std::move(info)), m_provider(std::move(provider)), m_apostrophe(apostrophe)
    {
    }

    std::optional<CPubKey> GetPubKey(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                                     const DescriptorCache* read_cache, DescriptorCache* write_cache) const override
    {
        // The inner key records into a fresh provider so that a key written
        // twice in one descriptor gets this origin prepended once.
        FlatSigningProvider inner;
        auto pub = m_provider->GetPubKey(pos, arg, inner, read_cache, write_cache);
        if (!pub) return std::nullopt;
        const CKeyID id = pub->GetID();
        // The inner provider has to register the key it returns under its id. Otherwise
        // origins[id] would create an empty entry here, and the prefix would be attached to
        // nothing.
        Assert(inner.pubkeys.contains(id));
        auto& [pubkey, suborigin] = inner.origins[id];
        Assert(pubkey == *pub);
        std::copy(std::begin(m_origin.fingerprint), std::end(m_origin.fingerprint), suborigin.fingerprint);
        suborigin.path.insert(suborigin.path.begin(), m_origin.path.begin(), m_origin.path.end());
        // emplace keeps an entry that already exists, so when two expressions yield the same key,
        // the origin recorded first wins.
        out.origins.emplace(id, inner.origins[id]);
        out.pubkeys.emplace(id, *pub);
        return pub;
    }
    bool IsRange() const override { return m_provider->IsRange(); }
    size_t KeySize() const override { return m_provider->KeySize(); }
    std::string ToString(KeyStringType type) const override
    {
        return "[" + OriginString(type) + "]" + m_provider->ToString(type);
    }
    // The inner text is filled whether or not a private key was found, so the prefix is written in
    // both cases and the result just passes on the inner answer.
    bool ToPrivateString(const SigningProvider& arg, std::string& ret) const override
    {
        std::string sub;
        const bool has_priv = m_provider->ToPrivateString(arg, sub);
        ret = "[" + OriginString(KeyStringType::PUBLIC) + "]" + std::move(sub);
        return has_priv;
    }
    bool ToNormalizedString(const SigningProvider& arg, std::string& ret, const DescriptorCache* cache) const override
    {
        std::string sub;
        if (!m_provider->ToNormalizedString(arg, sub, cache)) return false;
        // The nine characters dropped are '[' and the eight hex digits of the inner fingerprint:
        // '[aabbccdd/0h]K' becomes '/0h]K', which continues directly after our own path. Our
        // fingerprint belongs to the key further up, so it is the one that stays.
        if (!sub.empty() && sub[0] == '[') {
            // The inner key synthesized its own origin: continue our path in it.
            sub = sub.substr(9);
            ret = "[" + OriginString(KeyStringType::PUBLIC, true) + std::move(sub);
        } else {
            ret = "[" + OriginString(KeyStringType::PUBLIC, true) + "]" + std::move(sub);
        }
        return true;
    }
    void GetPrivKey(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                    PrivatePathCache* paths = nullptr) const override
    {
        m_provider->GetPrivKey(pos, arg, out, paths);
    }
    std::optional<CPubKey> GetRootPubKey() const override { return m_provider->GetRootPubKey(); }
    std::optional<CExtPubKey> GetRootExtPubKey() const override { return m_provider->GetRootExtPubKey(); }
    std::unique_ptr<PubkeyProvider> Clone() const override
    {
        return std::make_unique<OriginPubkeyProvider>(m_key_expr_index, m_origin, m_provider->Clone(), m_apostrophe);
    }
    bool IsBIP32() const override { return m_provider->IsBIP32(); }
};

// A single fixed key, the same at each position. It ignores pos and the caches.
class ConstPubkeyProvider final : public PubkeyProvider
{
    CPubKey m_pubkey;
    // Set for keys that are used as 32 bytes. m_pubkey still has its parity byte, which ToString
    // cuts off; for a key given as 32 bytes of hex that byte is 02.
    bool m_xonly;

    // An x-only key does not tell under which parity its private key was filed, so the lookup goes
    // over the ids that GetKeyIDs lists. The key found may therefore have a public key whose first
    // byte differs from that of m_pubkey.
    std::optional<CKey> FindPrivateKey(const SigningProvider& arg) const
    {
        CKey key;
        if (m_xonly) {
            for (const auto& keyid : XOnlyPubKey(m_pubkey).GetKeyIDs()) {
                if (arg.GetKey(keyid, key)) return key;
            }
            return std::nullopt;
        }
        if (arg.GetKey(m_pubkey.GetID(), key)) return key;
        return std::nullopt;
    }

public:
    ConstPubkeyProvider(uint32_t index, const CPubKey& pubkey, bool xonly)
        : PubkeyProvider(index), m_pubkey(pubkey), m_xonly(xonly)
    {
    }
    std::optional<CPubKey> GetPubKey(int, const SigningProvider&, FlatSigningProvider& out, const DescriptorCache*,
                                     DescriptorCache*) const override
    {
        const CKeyID id = m_pubkey.GetID();
        KeyOriginInfo info;
        // Without a known origin the key counts as its own root: the fingerprint is the first four
        // bytes of its id and the path stays empty.
        std::copy(id.begin(), id.begin() + 4, info.fingerprint);
        out.origins.emplace(id, std::make_pair(m_pubkey, info));
        out.pubkeys.emplace(id, m_pubkey);
        return m_pubkey;
    }
    bool IsRange() const override { return false; }
    size_t KeySize() const override { return KeySizeOf(m_pubkey); }
    std::string ToString(KeyStringType) const override
    {
        if (!m_pubkey.IsValid()) return "";
        const std::string hex = HexStr(std::span{m_pubkey.data(), m_pubkey.size()});
        return m_xonly ? hex.substr(2) : hex;
    }
    bool ToPrivateString(const SigningProvider& arg, std::string& ret) const override
    {
        const auto key = FindPrivateKey(arg);
        if (!key) {
            ret = ToString(KeyStringType::PUBLIC);
            return false;
        }
        ret = EncodeSecret(*key);
        return true;
    }
    bool ToNormalizedString(const SigningProvider&, std::string& ret, const DescriptorCache*) const override
    {
        ret = ToString(KeyStringType::PUBLIC);
        return true;
    }
    void GetPrivKey(int, const SigningProvider& arg, FlatSigningProvider& out, PrivatePathCache* = nullptr) const override
    {
        const auto key = FindPrivateKey(arg);
        // Filed under the id of the private key's own public key and not that of m_pubkey, since
        // the two differ when an x-only lookup matched the other parity.
        if (key) out.keys.emplace(key->GetPubKey().GetID(), *key);
    }
    std::optional<CPubKey> GetRootPubKey() const override { return m_pubkey; }
    std::optional<CExtPubKey> GetRootExtPubKey() const override { return std::nullopt; }
    std::unique_ptr<PubkeyProvider> Clone() const override
    {
        return std::make_unique<ConstPubkeyProvider>(m_key_expr_index, m_pubkey, m_xonly);
    }
    bool IsBIP32() const override { return false; }
};

// An extended key with a fixed path and maybe a wildcard. Even when the text held an extended
// private key, the root kept here is the public one, and the private key is looked up by the
// root's id when needed. Steps with the top bit set are hardened and force that lookup; without
// them the public root is enough.
class BIP32PubkeyProvider final : public PubkeyProvider
{
    CExtPubKey m_root_extkey;
    std::vector<uint32_t> m_path;
    DeriveType m_derive;
    bool m_apostrophe;

    // Rebuilds the extended private root. The signing provider holds the bare key, so the chain
    // code, without which no child can be derived, and the descriptive fields come from the public
    // root. When the key is unknown, ret is unchanged and the result is false.
    bool GetExtKey(const SigningProvider& arg, CExtKey& ret) const
    {
        CKey key;
        if (!arg.GetKey(m_root_extkey.pubkey.GetID(), key)) return false;
        ret.nDepth = m_root_extkey.nDepth;
        std::copy(m_root_extkey.vchFingerprint, m_root_extkey.vchFingerprint + 4, ret.vchFingerprint);
        ret.nChild = m_root_extkey.nChild;
        ret.chaincode = m_root_extkey.chaincode;
        ret.key = key;
        return true;
    }

    // The private key at the end of the path, and the one after its last
    // hardened step (left empty when the path has none).
    bool DerivePathPrivate(const SigningProvider& arg, CExtKey& xprv, CExtKey& last_hardened) const
    {
        if (!GetExtKey(arg, xprv)) return false;
        for (const uint32_t step : m_path) {
            CExtKey next;
            if (!xprv.Derive(next, step)) return false;
            xprv = next;
            // Overwritten at each hardened step, so after the loop this is the last one: for the
            // path 1h/2/3h/4 it is the key after 3h.
            if (step >> 31) last_hardened = xprv;
        }
        return true;
    }

    // The bare key and chain code at the end of the fixed path: only the key
    // is kept, so the path is walked without the parent fingerprints, which
    // cost a point multiplication per step.
    void DerivePathEnd(const SigningProvider& arg, PrivatePathCache::PathEnd& end) const
    {
        CExtKey root;
        if (!GetExtKey(arg, root)) return;
        CKey key{root.key};
        ChainCode chaincode{root.chaincode};
        for (const uint32_t child : m_path) {
            CKey next;
            ChainCode next_chaincode;
            if (!key.Derive(next, next_chaincode, child, chaincode)) return;
            key = std::move(next);
            chaincode = next_chaincode;
        }
        // GetPrivKey passes this public key to the derivation of each unhardened child, so
        // computing it once here serves as many positions as are expanded from this path end.
        if (m_derive == DeriveType::UNHARDENED_RANGED) end.pubkey = key.GetPubKey();
        end.key = std::move(key);
        end.chaincode = chaincode;
        // Set last: the early returns above leave without it, and GetPrivKey goes on only when it
        // is set.
        end.ok = true;
    }

    // Tells GetPubKey whether it has to derive with private keys. Child numbers from 0x80000000 up
    // are hardened, and the shift by 31 leaves just that bit.
    bool IsHardened() const
    {
        if (m_derive == DeriveType::HARDENED_RANGED) return true;
        return std::any_of(m_path.begin(), m_path.end(), [](uint32_t s) { return s >> 31; });
    }

    std::string WildcardText(bool apostrophe) const
    {
        if (m_derive == DeriveType::NOT_RANGED) return "";
        std::string ret = "/*";
        if (m_derive == DeriveType::HARDENED_RANGED) ret += apostrophe ? "'" : "h";
        return ret;
    }

    std::string PublicText(KeyStringType type, bool normalized) const
    {
        const bool apostrophe = (m_apostrophe && !normalized) || type == KeyStringType::COMPAT;
        return EncodeExtPubKey(m_root_extkey) + FormatHDKeypath(m_path, apostrophe) + WildcardText(apostrophe);
    }

public:
    BIP32PubkeyProvider(uint32_t index, const CExtPubKey& extkey, std::vector<uint32_t> path, DeriveType derive,
                        bool apostrophe)
        : PubkeyProvider(index), m_root_extkey(extkey), m_path(std::move(path)), m_derive(derive),
          m_apostrophe(apostrophe)
    {
    }

    bool IsRange() const override { return m_derive != DeriveType::NOT_RANGED; }
    // BIP32 child keys are compressed, so the length is known without deriving one.
    size_t KeySize() const override { return 33; }

    // Finds the key in one of three ways: from the cache, with private keys when a step or the
    // wildcard is hardened, or from the public root. Each leaves the key for pos in final_extkey.
    // The two that derive also leave the key at the end of the fixed path in parent_extkey, for
    // write_cache to store.
    std::optional<CPubKey> GetPubKey(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                                     const DescriptorCache* read_cache, DescriptorCache* write_cache) const override
    {
        // A negative position is no derivation index.
        if (pos < 0 && IsRange()) return std::nullopt;
        const uint32_t upos = static_cast<uint32_t>(pos);

        KeyOriginInfo info;
        const CKeyID root_id = m_root_extkey.pubkey.GetID();
        std::copy(root_id.begin(), root_id.begin() + 4, info.fingerprint);
        info.path = m_path;
        if (m_derive == DeriveType::UNHARDENED_RANGED) info.path.push_back(upos);
        if (m_derive == DeriveType::HARDENED_RANGED) info.path.push_back(upos | 0x80000000UL);

        CExtPubKey final_extkey = m_root_extkey;
        CExtPubKey parent_extkey = m_root_extkey;
        CExtPubKey last_hardened_extkey;
        // Holds the outcome of the wildcard step, which can fail. It is tested after the branches
        // and before anything is recorded, so a failed derivation reaches neither out nor the
        // cache.
        bool der = true;
        if (read_cache) {
            // A derived entry is already the final key. Without one a hardened wildcard is out of
            // reach, since a public parent has no hardened children. In the other cases the parent
            // entry serves, and it is the final key itself when there is no wildcard.
            if (!read_cache->GetCachedDerivedExtPubKey(m_key_expr_index, upos, final_extkey)) {
                if (m_derive == DeriveType::HARDENED_RANGED) return std::nullopt;
                if (!read_cache->GetCachedParentExtPubKey(m_key_expr_index, parent_extkey)) return std::nullopt;
                final_extkey = parent_extkey;
                if (m_derive == DeriveType::UNHARDENED_RANGED) der = parent_extkey.Derive(final_extkey, upos);
            }
        } else if (IsHardened()) {
            CExtKey xprv;
            CExtKey lh_xprv;
            if (!DerivePathPrivate(arg, xprv, lh_xprv)) return std::nullopt;
            parent_extkey = xprv.Neuter();
            if (m_derive == DeriveType::UNHARDENED_RANGED) {
                CExtKey child;
                der = xprv.Derive(child, upos);
                xprv = child;
            }
            if (m_derive == DeriveType::HARDENED_RANGED) {
                CExtKey child;
                der = xprv.Derive(child, upos | 0x80000000UL);
                xprv = child;
            }
            // Tested here as well, because Neuter must not run on the key of a failed derivation.
            if (!der) return std::nullopt;
            final_extkey = xprv.Neuter();
            if (lh_xprv.key.IsValid()) last_hardened_extkey = lh_xprv.Neuter();
        } else {
            for (const uint32_t step : m_path) {
                CExtPubKey next;
                if (!parent_extkey.Derive(next, step)) return std::nullopt;
                parent_extkey = next;
            }
            final_extkey = parent_extkey;
            if (m_derive == DeriveType::UNHARDENED_RANGED) der = parent_extkey.Derive(final_extkey, upos);
            // IsHardened has sent hardened wildcards and paths with hardened steps into the branch
            // above, so what is left can be derived from the public root.
            Assert(m_derive != DeriveType::HARDENED_RANGED);
        }
        if (!der) return std::nullopt;

        const CKeyID id = final_extkey.pubkey.GetID();
        out.origins.emplace(id, std::make_pair(final_extkey.pubkey, info));
        out.pubkeys.emplace(id, final_extkey.pubkey);

        if (write_cache) {
            // Under a hardened wildcard a parent would not help a reader without private keys, so
            // the final key is stored for each position. Otherwise one parent entry serves all
            // positions, and the last hardened key lets ToNormalizedString work from the cache.
            if (m_derive != DeriveType::HARDENED_RANGED) {
                write_cache->CacheParentExtPubKey(m_key_expr_index, parent_extkey);
                if (last_hardened_extkey.pubkey.IsValid()) {
                    write_cache->CacheLastHardenedExtPubKey(m_key_expr_index, last_hardened_extkey);
                }
            } else {
                write_cache->CacheDerivedExtPubKey(m_key_expr_index, upos, final_extkey);
            }
        }
        return final_extkey.pubkey;
    }

    std::string ToString(KeyStringType type) const override { return PublicText(type, false); }

    // The path keeps the user's spelling behind the private root, so the text describes the same
    // expression. Without the private key out gets the public form and the result is false.
    bool ToPrivateString(const SigningProvider& arg, std::string& out) const override
    {
        CExtKey key;
        if (!GetExtKey(arg, key)) {
            out = PublicText(KeyStringType::PUBLIC, false);
            return false;
        }
        out = EncodeExtKey(key) + FormatHDKeypath(m_path, m_apostrophe) + WildcardText(m_apostrophe);
        return true;
    }

    bool ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache) const override
    {
        // A hardened wildcard needs the private key in whatever form, so root and path are kept
        // and just the spelling of hardened steps is unified to h.
        if (m_derive == DeriveType::HARDENED_RANGED) {
            out = PublicText(KeyStringType::PUBLIC, true);
            return true;
        }
        int i = static_cast<int>(m_path.size()) - 1;
        for (; i >= 0; --i) {
            if (m_path[i] >> 31) break;
        }
        // Without a hardened step the expression can already be derived publicly. Nothing in it is
        // spelled with h or ', so the plain public text is also the normalized one.
        if (i < 0) {
            out = PublicText(KeyStringType::PUBLIC, false);
            return true;
        }
        const std::vector<uint32_t> origin_path(m_path.begin(), m_path.begin() + i + 1);
        const std::vector<uint32_t> end_path(m_path.begin() + i + 1, m_path.end());
        const CKeyID id = m_root_extkey.pubkey.GetID();
        unsigned char fingerprint[4];
        std::copy(id.begin(), id.begin() + 4, fingerprint);

        CExtPubKey xpub;
        CExtKey lh_xprv;
        // A cached key makes this work without private keys. Otherwise the path is derived again;
        // lh_xprv is then set, because the search above found a hardened step on it.
        if (!cache || !cache->GetCachedLastHardenedExtPubKey(m_key_expr_index, xpub) || !xpub.pubkey.IsValid()) {
            CExtKey xprv;
            if (!DerivePathPrivate(arg, xprv, lh_xprv)) return false;
            xpub = lh_xprv.Neuter();
        }
        Assert(xpub.pubkey.IsValid());
        out = "[" + HexStr(fingerprint) + FormatHDKeypath(origin_path, false) + "]" + EncodeExtPubKey(xpub) +
              FormatHDKeypath(end_path, false);
        if (IsRange()) {
            out += "/*";
            // The other two kinds are settled by now: IsRange has excluded the missing wildcard,
            // and the hardened one returned early.
            Assert(m_derive == DeriveType::UNHARDENED_RANGED);
        }
        return true;
    }

    // Adds the private key for pos to out. There is no error result: when the key is unknown or a
    // step fails, out simply gets nothing. paths is keyed by the address of this provider and
    // stores results obtained with arg, so one cache belongs to one set of private keys and must
    // not outlive the providers it was used with.
    void GetPrivKey(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                    PrivatePathCache* paths = nullptr) const override
    {
        if (pos < 0 && IsRange()) return;
        // DerivePathEnd works on bare keys and does not count depth, which BIP32 stores in one
        // byte, so the limit is tested here. A root at depth 250 with five steps and a wildcard
        // would reach 250 + 5 + 1 = 256, above 255, and yields no key.
        if (m_root_extkey.nDepth + m_path.size() + (m_derive != DeriveType::NOT_RANGED) >
            std::numeric_limits<unsigned char>::max()) {
            return;
        }
        PrivatePathCache::PathEnd local;
        PrivatePathCache::PathEnd* end{&local};
        if (paths) {
            // inserted tells the first visit from later ones. The entry stays even if the
            // derivation fails, so a missing private key is not searched for again at the next
            // position.
            const auto [it, inserted]{paths->m_ends.try_emplace(this)};
            end = &it->second;
            if (inserted) DerivePathEnd(arg, *end);
        } else {
            DerivePathEnd(arg, local);
        }
        if (!end->ok) return;
        if (m_derive == DeriveType::NOT_RANGED) {
            out.keys.emplace(end->key.GetPubKey().GetID(), end->key);
            return;
        }
        CKey key;
        ChainCode chaincode;
        // Position 5 gives child 5, or 0x80000005 under a hardened wildcard. Negative positions
        // have been turned away above, so the top bit of pos is free.
        const uint32_t child{static_cast<uint32_t>(pos) | (m_derive == DeriveType::HARDENED_RANGED ? 0x80000000U : 0)};
        if (!end->key.Derive(key, chaincode, child, end->chaincode, end->pubkey)) return;
        out.keys.emplace(key.GetPubKey().GetID(), key);
    }
    std::optional<CPubKey> GetRootPubKey() const override { return std::nullopt; }
    std::optional<CExtPubKey> GetRootExtPubKey() const override { return m_root_extkey; }
    std::unique_ptr<PubkeyProvider> Clone() const override
    {
        return std::make_unique<BIP32PubkeyProvider>(m_key_expr_index, m_root_extkey, m_path, m_derive, m_apostrophe);
    }
    bool IsBIP32() const override { return true; }
};


// musig(): the MuSig2 aggregate of its participants, either derived further
// from its BIP328 synthetic xpub or aggregated anew from ranged participants.
class MuSigPubkeyProvider final : public PubkeyProvider
{
    const std::vector<std::unique_ptr<PubkeyProvider>> m_participants;
    const std::vector<uint32_t> m_path;
    mutable std::mutex m_mutex;
    // This and the aggregate key are filled by the first successful GetPubKey call when the
    // participants have no wildcard, and are reused from then on. They are mutable because
    // GetPubKey is const, and m_mutex guards them.
    mutable std::unique_ptr<PubkeyProvider> m_aggregate_provider;
    mutable std::optional<CPubKey> m_aggregate_pubkey;
    const DeriveType m_derive;
    const bool m_ranged_participants;

    bool IsRangedDerivation() const { return m_derive != DeriveType::NOT_RANGED; }

public:
    MuSigPubkeyProvider(uint32_t exp_index, std::vector<std::unique_ptr<PubkeyProvider>> providers,
                        std::vector<uint32_t> path, DeriveType derive)
        : PubkeyProvider(exp_index), m_participants(std::move(providers)), m_path(std::move(path)), m_derive(derive),
          m_ranged_participants(std::any_of(m_participants.begin(), m_participants.end(),
                                            [](const auto& p) { return p->IsRange(); }))
    {
        // ParseMuSig turns both cases into parse errors beforehand; the exceptions protect other
        // ways of construction. A position can either select the participants' children or a child
        // of the aggregate, not both.
        if (m_ranged_participants && IsRangedDerivation()) {
            throw std::runtime_error("musig(): Cannot have both ranged participants and ranged derivation");
        }
        if (m_derive == DeriveType::HARDENED_RANGED) {
            throw std::runtime_error("musig(): Cannot have hardened derivation");
        }
    }

    // Works in two modes. With fixed participants the aggregate is computed once and the path or
    // wildcard is derived from it; with ranged participants a new aggregate is formed at each
    // position. In both, the participants' keys go to out, and their list is filed under the
    // aggregate key for a signer to look up.
    std::optional<CPubKey> GetPubKey(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                                     const DescriptorCache* read_cache, DescriptorCache* write_cache) const override
    {
        // Takes the records of the first pass over the participants, whose purpose is the
        // aggregate; the second pass writes to out. Later it is passed as arg to the aggregate
        // provider, which needs no private key because its steps are unhardened.
        FlatSigningProvider dummy;
        // Held until the method returns, since the code after the first block reads the shared
        // aggregate too.
        std::unique_lock lock{m_mutex};
        if (!m_aggregate_provider && !m_ranged_participants) {
            std::vector<CPubKey> pubkeys;
            for (const auto& prov : m_participants) {
                // These participants have no wildcard, so position 0 gives the same key as another
                // one would.
                auto pub = prov->GetPubKey(0, arg, dummy, read_cache, write_cache);
                if (!pub) return std::nullopt;
                pubkeys.push_back(*pub);
            }
            // The aggregate depends on the order of its keys, so sorting makes musig(A,B) and
            // musig(B,A) the same key. The second sort below puts the recorded participant list
            // into the order that was aggregated.
            std::sort(pubkeys.begin(), pubkeys.end());
            m_aggregate_pubkey = MuSig2AggregatePubkeys(pubkeys);
            if (!m_aggregate_pubkey) return std::nullopt;
            if (IsRangedDerivation() || !m_path.empty()) {
                // An aggregate key has no chain code of its own, so further derivation starts from
                // a synthetic extended key built around it. It has to stay public derivation, as
                // there is no private key for the aggregate to look up.
                const CExtPubKey extpub = CreateMuSig2SyntheticXpub(*m_aggregate_pubkey);
                m_aggregate_provider =
                    std::make_unique<BIP32PubkeyProvider>(m_key_expr_index, extpub, m_path, m_derive, false);
            } else {
                m_aggregate_provider = std::make_unique<ConstPubkeyProvider>(m_key_expr_index, *m_aggregate_pubkey, false);
            }
        }
        std::vector<CPubKey> pubkeys;
        for (const auto& prov : m_participants) {
            auto pub = prov->GetPubKey(pos, arg, out, read_cache, write_cache);
            if (!pub) return std::nullopt;
            pubkeys.push_back(*pub);
        }
        std::sort(pubkeys.begin(), pubkeys.end());
        std::optional<CPubKey> pubout;
        if (m_aggregate_provider) {
            pubout = m_aggregate_provider->GetPubKey(pos, dummy, out, read_cache, write_cache);
            if (!pubout) return std::nullopt;
            // Filed under the aggregate before derivation, not under pubout, which may be a child
            // of it. In the ranged mode below the two are the same key.
            out.musig2_participants.emplace(*m_aggregate_pubkey, pubkeys);
        } else if (m_ranged_participants && m_path.empty()) {
            pubout = MuSig2AggregatePubkeys(pubkeys);
            if (!pubout) return std::nullopt;
            ConstPubkeyProvider(m_key_expr_index, *pubout, false).GetPubKey(pos, dummy, out, nullptr, nullptr);
            out.musig2_participants.emplace(*pubout, pubkeys);
        } else {
            // Reached with ranged participants and a fixed path behind musig(), a mix that
            // ParseMuSig refuses.
            return std::nullopt;
        }
        if (!pubout->IsValid()) return std::nullopt;
        return pubout;
    }
    bool IsRange() const override { return IsRangedDerivation() || m_ranged_participants; }
    // musig() is accepted in tr() and rawtr() alone, where a key takes 32 bytes in the script.
    size_t KeySize() const override { return 32; }

    std::string Suffix() const { return FormatHDKeypath(m_path, false) + (IsRangedDerivation() ? "/*" : ""); }

    std::string ToString(KeyStringType type) const override
    {
        std::string out = "musig(";
        for (size_t i = 0; i < m_participants.size(); ++i) {
            if (i) out += ",";
            out += m_participants[i]->ToString(type);
        }
        return out + ")" + Suffix();
    }
    // True as soon as one participant has a private key; the others then appear in their public
    // form in the same text.
    bool ToPrivateString(const SigningProvider& arg, std::string& out) const override
    {
        bool any_privkeys = false;
        out = "musig(";
        for (size_t i = 0; i < m_participants.size(); ++i) {
            if (i) out += ",";
            std::string tmp;
            if (m_participants[i]->ToPrivateString(arg, tmp)) any_privkeys = true;
            out += tmp;
        }
        out += ")" + Suffix();
        return any_privkeys;
    }
    bool ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache) const override
    {
        std::string ret = "musig(";
        for (size_t i = 0; i < m_participants.size(); ++i) {
            if (i) ret += ",";
            std::string tmp;
            if (!m_participants[i]->ToNormalizedString(arg, tmp, cache)) return false;
            ret += tmp;
        }
        out = ret + ")" + Suffix();
        return true;
    }
    void GetPrivKey(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                    PrivatePathCache* paths = nullptr) const override
    {
        // The aggregate itself has no private key; what can be collected are the keys of those
        // participants that arg knows.
        for (const auto& prov : m_participants) prov->GetPrivKey(pos, arg, out, paths);
    }
    std::optional<CPubKey> GetRootPubKey() const override { return std::nullopt; }
    std::optional<CExtPubKey> GetRootExtPubKey() const override { return std::nullopt; }
    std::unique_ptr<PubkeyProvider> Clone() const override
    {
        return std::make_unique<MuSigPubkeyProvider>(m_key_expr_index, CloneProviders(m_participants), m_path, m_derive);
    }
    bool IsBIP32() const override
    {
        return std::all_of(m_participants.begin(), m_participants.end(), [](const auto& p) { return p->IsBIP32(); });
    }
    size_t GetKeyCount() const override { return 1 + m_participants.size(); }

    static std::vector<std::unique_ptr<PubkeyProvider>> CloneProviders(const std::vector<std::unique_ptr<PubkeyProvider>>& v)
    {
        std::vector<std::unique_ptr<PubkeyProvider>> ret;
        ret.reserve(v.size());
        for (const auto& p : v) ret.push_back(p->Clone());
        return ret;
    }
};

// ---------------------------------------------------------------------------
// Descriptor objects

class DescriptorImpl : public Descriptor
{
protected:
    // The base class walks this list and m_subdescriptor_args for printing, expansion and key
    // queries, so a simple subclass adds little more than its name, MakeScripts and its sizes.
    // MakeScripts receives keys and inner scripts in the order of these lists.
    const std::vector<std::unique_ptr<PubkeyProvider>> m_pubkey_args;
    const std::string m_name;
    std::vector<std::string> m_warnings;
    const std::vector<std::unique_ptr<DescriptorImpl>> m_subdescriptor_args;

    virtual std::string ToStringExtra() const { return ""; }
    // Builds the output scripts for one position from keys and inner scripts that are already
    // expanded. It may add to out what a spender will need, such as the script behind a hash. An
    // empty result means that the keys or the tree do not make a valid output.
    virtual std::vector<CScript> MakeScripts(const std::vector<CPubKey>& pubkeys, std::span<const CScript> scripts,
                                             FlatSigningProvider& out) const = 0;

public:
    // PRIVATE differs from the rest in what a false result means: a missing private key is
    // replaced by public text and printing goes on, whereas in the other forms a part that cannot
    // be printed makes the whole call fail.
    enum class StringType {
        PUBLIC,
        PRIVATE,
        NORMALIZED,
        COMPAT,
    };

    DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys, const std::string& name)
        : m_pubkey_args(std::move(pubkeys)), m_name(name), m_subdescriptor_args()
    {
    }
    DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys, std::unique_ptr<DescriptorImpl> script,
                   const std::string& name)
        : m_pubkey_args(std::move(pubkeys)), m_name(name), m_subdescriptor_args(Vector(std::move(script)))
    {
    }
    DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys,
                   std::vector<std::unique_ptr<DescriptorImpl>> scripts, const std::string& name)
        : m_pubkey_args(std::move(pubkeys)), m_name(name), m_subdescriptor_args(std::move(scripts))
    {
    }

    static std::vector<std::unique_ptr<DescriptorImpl>> Vector(std::unique_ptr<DescriptorImpl> d)
    {
        std::vector<std::unique_ptr<DescriptorImpl>> ret;
        ret.push_back(std::move(d));
        return ret;
    }

    bool IsSolvable() const override
    {
        for (const auto& arg : m_subdescriptor_args) {
            if (!arg->IsSolvable()) return false;
        }
        return true;
    }

    bool IsRange() const final
    {
        for (const auto& pubkey : m_pubkey_args) {
            if (pubkey->IsRange()) return true;
        }
        for (const auto& arg : m_subdescriptor_args) {
            if (arg->IsRange()) return true;
        }
        return false;
    }

    // Joins the inner scripts with commas; TRDescriptor overrides this to write its tree. In the
    // private form the result says whether an inner script printed a private key, in the other
    // forms whether all of them could be printed.
    virtual bool ToStringSubScriptHelper(const SigningProvider* arg, std::string& ret, const StringType type,
                                         const DescriptorCache* cache = nullptr) const
    {
        size_t pos = 0;
        bool is_private = type == StringType::PRIVATE;
        bool any_success = !is_private;
        for (const auto& scriptarg : m_subdescriptor_args) {
            if (pos++) ret += ",";
            std::string tmp;
            const bool subscript_res = scriptarg->ToStringHelper(arg, tmp, type, cache);
            if (!is_private && !subscript_res) return false;
            any_success = any_success || subscript_res;
            ret += tmp;
        }
        return any_success;
    }

    // Prints name(extra,keys,scripts). pos counts the parts already written, to decide on commas:
    // for multi() the extra text is the threshold, so pos starts at 1 and multi(2,A,B) gets a
    // comma before A. For pkh(A) it starts at 0.
    virtual bool ToStringHelper(const SigningProvider* arg, std::string& out, const StringType type,
                                const DescriptorCache* cache = nullptr) const
    {
        const std::string extra = ToStringExtra();
        size_t pos = extra.size() > 0 ? 1 : 0;
        std::string ret = m_name + "(" + extra;
        const bool is_private = type == StringType::PRIVATE;
        bool any_success = !is_private;
        for (const auto& pubkey : m_pubkey_args) {
            if (pos++) ret += ",";
            std::string tmp;
            switch (type) {
            case StringType::NORMALIZED:
                if (!pubkey->ToNormalizedString(*arg, tmp, cache)) return false;
                break;
            case StringType::PRIVATE:
                // The call has to stand to the left of ||, because it also fills tmp. The other
                // way round it would be skipped once a private key was found, and the following
                // keys would be printed as empty text.
                any_success = pubkey->ToPrivateString(*arg, tmp) || any_success;
                break;
            case StringType::PUBLIC:
                tmp = pubkey->ToString(KeyStringType::PUBLIC);
                break;
            case StringType::COMPAT:
                tmp = pubkey->ToString(KeyStringType::COMPAT);
                break;
            }
            ret += tmp;
        }
        std::string subscript;
        const bool subscript_res = ToStringSubScriptHelper(arg, subscript, type, cache);
        if (!is_private && !subscript_res) return false;
        // Joins the key list and the inner scripts: tr(K,S) needs the comma, while tr(K) has no
        // inner text and sh(S) nothing before it.
        if (pos && subscript.size()) ret += ',';
        out = std::move(ret) + std::move(subscript) + ")";
        return subscript_res || any_success;
    }

    std::string ToString(bool compat_format) const final
    {
        std::string ret;
        // A null arg is allowed here because the two public spellings do not look at it; PRIVATE
        // and NORMALIZED dereference it.
        ToStringHelper(nullptr, ret, compat_format ? StringType::COMPAT : StringType::PUBLIC);
        return AddChecksum(ret);
    }

    // The result says whether a private key was printed. out receives a text with its checksum in
    // both cases.
    bool ToPrivateString(const SigningProvider& arg, std::string& out) const override
    {
        const bool ret = ToStringHelper(&arg, out, StringType::PRIVATE);
        out = AddChecksum(out);
        return ret;
    }

    bool ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache) const final
    {
        // A failure leaves out untouched.
        std::string tmp;
        if (!ToStringHelper(&arg, tmp, StringType::NORMALIZED, cache)) return false;
        out = AddChecksum(tmp);
        return true;
    }

    // Common core of Expand and ExpandFromCache, recursing into inner descriptors. Records are
    // gathered in subprovider and merged into out once all keys and inner scripts are there, so a
    // failure leaves out and output_scripts as they were. write_cache, by contrast, may already
    // have received entries.
    bool ExpandHelper(int pos, const SigningProvider& arg, const DescriptorCache* read_cache,
                      std::vector<CScript>& output_scripts, FlatSigningProvider& out,
                      DescriptorCache* write_cache) const
    {
        FlatSigningProvider subprovider;
        std::vector<CPubKey> pubkeys;
        pubkeys.reserve(m_pubkey_args.size());
        for (const auto& p : m_pubkey_args) {
            auto pubkey = p->GetPubKey(pos, arg, subprovider, read_cache, write_cache);
            if (!pubkey) return false;
            pubkeys.push_back(*pubkey);
        }
        std::vector<CScript> subscripts;
        for (const auto& subarg : m_subdescriptor_args) {
            std::vector<CScript> outscripts;
            if (!subarg->ExpandHelper(pos, arg, read_cache, outscripts, subprovider, write_cache)) return false;
            // An inner descriptor has to give one script, as a wrapper can commit to just one.
            // combo(), which gives several, is refused by the parser below top level.
            Assert(outscripts.size() == 1);
            subscripts.emplace_back(std::move(outscripts[0]));
        }
        out.Merge(std::move(subprovider));
        output_scripts = MakeScripts(pubkeys, std::span{subscripts}, out);
        return true;
    }

    bool Expand(int pos, const SigningProvider& provider, std::vector<CScript>& output_scripts,
                FlatSigningProvider& out, DescriptorCache* write_cache) const final
    {
        return ExpandHelper(pos, provider, nullptr, output_scripts, out, write_cache);
    }

    bool ExpandFromCache(int pos, const DescriptorCache& read_cache, std::vector<CScript>& output_scripts,
                         FlatSigningProvider& out) const final
    {
        // With an empty signing provider there are no private keys, so a key that is not in the
        // cache and cannot be derived from a cached parent makes this return false.
        return ExpandHelper(pos, EMPTY_PROVIDER, &read_cache, output_scripts, out, nullptr);
    }

    void ExpandPrivate(int pos, const SigningProvider& provider, FlatSigningProvider& out) const final
    {
        for (const auto& p : m_pubkey_args) p->GetPrivKey(pos, provider, out);
        for (const auto& arg : m_subdescriptor_args) arg->ExpandPrivate(pos, provider, out);
    }

    // Yields the same keys as ExpandPrivate. paths keeps the end of each fixed path between calls,
    // so expanding a row of positions walks each path once.
    void ExpandPrivateWithPaths(int pos, const SigningProvider& provider, FlatSigningProvider& out,
                                PrivatePathCache& paths) const final
    {
        for (const auto& p : m_pubkey_args) p->GetPrivKey(pos, provider, out, &paths);
        for (const auto& arg : m_subdescriptor_args) arg->ExpandPrivateWithPaths(pos, provider, out, paths);
    }

    // Tries each key expression at position 0 and asks the inner descriptors in turn; one without
    // a private key makes the answer false. A descriptor with neither keys nor inner scripts, such
    // as addr(), is answered with false up front, since the loops would let it pass.
    bool HavePrivateKeys(const SigningProvider& arg) const override
    {
        if (m_pubkey_args.empty() && m_subdescriptor_args.empty()) return false;
        for (const auto& sub : m_subdescriptor_args) {
            if (!sub->HavePrivateKeys(arg)) return false;
        }
        FlatSigningProvider tmp;
        for (const auto& pubkey : m_pubkey_args) {
            tmp.keys.clear();
            pubkey->GetPrivKey(0, arg, tmp);
            if (tmp.keys.empty()) return false;
        }
        return true;
    }

    // The defaults from here on mean "not known" rather than zero. SHDescriptor and WSHDescriptor
    // pass on an unknown inner size as unknown instead of adding to it.
    std::optional<OutputType> GetOutputType() const override { return std::nullopt; }
    std::optional<int64_t> ScriptSize() const override { return {}; }
    virtual std::optional<int64_t> MaxSatSize(bool) const { return {}; }
    std::optional<int64_t> MaxSatisfactionWeight(bool) const override { return {}; }
    std::optional<int64_t> MaxSatisfactionElems() const override { return {}; }

    void GetPubKeys(std::set<CPubKey>& pubkeys, std::set<CExtPubKey>& ext_pubs) const override
    {
        for (const auto& p : m_pubkey_args) {
            if (auto pub = p->GetRootPubKey()) pubkeys.insert(*pub);
            if (auto ext = p->GetRootExtPubKey()) ext_pubs.insert(*ext);
        }
        for (const auto& arg : m_subdescriptor_args) arg->GetPubKeys(pubkeys, ext_pubs);
    }

    std::vector<std::string> Warnings() const override
    {
        std::vector<std::string> all = m_warnings;
        for (const auto& sub : m_subdescriptor_args) {
            auto sub_w = sub->Warnings();
            all.insert(all.end(), sub_w.begin(), sub_w.end());
        }
        return all;
    }

    // Walks the descriptor tree with an explicit stack. There is no need to look inside musig():
    // ParseMuSig numbers the aggregate after its participants, so its index is already the highest
    // of them.
    uint32_t GetMaxKeyExpr() const final
    {
        uint32_t max_key_expr = 0;
        std::vector<const DescriptorImpl*> todo = {this};
        while (!todo.empty()) {
            const DescriptorImpl* desc = todo.back();
            todo.pop_back();
            for (const auto& p : desc->m_pubkey_args) max_key_expr = std::max(max_key_expr, p->GetKeyExprIndex());
            for (const auto& s : desc->m_subdescriptor_args) todo.push_back(s.get());
        }
        return max_key_expr;
    }

    size_t GetKeyCount() const final
    {
        size_t count = 0;
        std::vector<const DescriptorImpl*> todo = {this};
        while (!todo.empty()) {
            const DescriptorImpl* desc = todo.back();
            todo.pop_back();
            for (const auto& p : desc->m_pubkey_args) count += p->GetKeyCount();
            for (const auto& s : desc->m_subdescriptor_args) todo.push_back(s.get());
        }
        return count;
    }

    // A deep copy, since keys and inner descriptors have one owner. The parser uses it to repeat a
    // part with a single alternative when another part of the descriptor is multipath.
    virtual std::unique_ptr<DescriptorImpl> Clone() const = 0;
};

// addr(): a destination without keys. The output script is known but not how to spend it, so it is
// not solvable, and ToPrivateString returns false without touching its output.
class AddressDescriptor final : public DescriptorImpl
{
    const CTxDestination m_destination;

protected:
    std::string ToStringExtra() const override { return EncodeDestination(m_destination); }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript>,
                                     FlatSigningProvider&) const override
    {
        return {GetScriptForDestination(m_destination)};
    }

public:
    explicit AddressDescriptor(CTxDestination destination) : DescriptorImpl({}, "addr"), m_destination(std::move(destination)) {}
    bool IsSolvable() const final { return false; }
    std::optional<OutputType> GetOutputType() const override { return OutputTypeFromDestination(m_destination); }
    bool IsSingleType() const final { return true; }
    bool ToPrivateString(const SigningProvider&, std::string&) const final { return false; }
    std::optional<int64_t> ScriptSize() const override { return GetScriptForDestination(m_destination).size(); }
    std::unique_ptr<DescriptorImpl> Clone() const override { return std::make_unique<AddressDescriptor>(m_destination); }
};

// raw(): a script taken as it stands. Like addr() it has no keys and is not solvable; its output
// type is read off the script itself.
class RawDescriptor final : public DescriptorImpl
{
    const CScript m_script;

protected:
    std::string ToStringExtra() const override { return HexStr(m_script); }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript>,
                                     FlatSigningProvider&) const override
    {
        return {m_script};
    }

public:
    explicit RawDescriptor(CScript script) : DescriptorImpl({}, "raw"), m_script(std::move(script)) {}
    bool IsSolvable() const final { return false; }
    std::optional<OutputType> GetOutputType() const override
    {
        CTxDestination dest;
        ExtractDestination(m_script, dest);
        return OutputTypeFromDestination(dest);
    }
    bool IsSingleType() const final { return true; }
    bool ToPrivateString(const SigningProvider&, std::string&) const final { return false; }
    std::optional<int64_t> ScriptSize() const override { return m_script.size(); }
    std::unique_ptr<DescriptorImpl> Clone() const override { return std::make_unique<RawDescriptor>(m_script); }
};

// An initializer list would copy its elements, which a unique_ptr does not allow, hence the
// push_back. Vector in DescriptorImpl does the same for inner descriptors.
std::vector<std::unique_ptr<PubkeyProvider>> One(std::unique_ptr<PubkeyProvider> p)
{
    std::vector<std::unique_ptr<PubkeyProvider>> ret;
    ret.push_back(std::move(p));
    return ret;
}

// pk(): a key followed by OP_CHECKSIG. In tapscript (m_xonly) the key is pushed as 32 bytes and
// signed for with Schnorr; elsewhere the full key is pushed and the signature is ECDSA, which is
// why both size estimates branch on the flag.
class PKDescriptor final : public DescriptorImpl
{
    const bool m_xonly;

protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>,
                                     FlatSigningProvider&) const override
    {
        if (m_xonly) {
            CScript script = CScript() << ToByteVector(XOnlyPubKey(keys[0])) << OP_CHECKSIG;
            return {std::move(script)};
        }
        return {GetScriptForRawPubKey(keys[0])};
    }

public:
    PKDescriptor(std::unique_ptr<PubkeyProvider> prov, bool xonly = false)
        : DescriptorImpl(One(std::move(prov)), "pk"), m_xonly(xonly)
    {
    }
    bool IsSingleType() const final { return true; }
    std::optional<int64_t> ScriptSize() const override
    {
        // Push opcode, key and OP_CHECKSIG: 1 + 33 + 1 = 35 bytes for a compressed key, 34 for an
        // x-only one.
        return 1 + (m_xonly ? 32 : m_pubkey_args[0]->KeySize()) + 1;
    }
    std::optional<int64_t> MaxSatSize(bool use_max_sig) const override
    {
        // An ECDSA signature with its hash type byte takes up to 72 bytes, or 71 when the signer
        // looks for a small R value. Schnorr signatures take 64 bytes and an optional hash type
        // byte. The 1 added below is the length prefix.
        const auto ecdsa_sig_size = use_max_sig ? 72 : 71;
        return 1 + (m_xonly ? 65 : ecdsa_sig_size);
    }
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override
    {
        // MaxSatSize of this class returns a value in both cases, so it can be dereferenced. The
        // bytes go into the script signature and count four times.
        return *MaxSatSize(use_max_sig) * SCALE;
    }
    std::optional<int64_t> MaxSatisfactionElems() const override { return 1; }
    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        return std::make_unique<PKDescriptor>(m_pubkey_args.at(0)->Clone(), m_xonly);
    }
};

class PKHDescriptor final : public DescriptorImpl
{
protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>,
                                     FlatSigningProvider&) const override
    {
        return {GetScriptForDestination(PKHash(keys[0].GetID()))};
    }

public:
    explicit PKHDescriptor(std::unique_ptr<PubkeyProvider> prov) : DescriptorImpl(One(std::move(prov)), "pkh") {}
    std::optional<OutputType> GetOutputType() const override { return OutputType::LEGACY; }
    bool IsSingleType() const final { return true; }
    // OP_DUP, OP_HASH160, a push byte, the 20-byte hash, OP_EQUALVERIFY and OP_CHECKSIG, 25 bytes
    // in all.
    std::optional<int64_t> ScriptSize() const override { return 1 + 1 + 1 + 20 + 1 + 1; }
    std::optional<int64_t> MaxSatSize(bool use_max_sig) const override
    {
        const auto sig_size = use_max_sig ? 72 : 71;
        // Signature and public key, each with a length byte: 1 + 72 + 1 + 33 = 107 bytes with a
        // compressed key, which makes a weight of 428.
        return 1 + sig_size + 1 + m_pubkey_args[0]->KeySize();
    }
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override
    {
        return *MaxSatSize(use_max_sig) * SCALE;
    }
    std::optional<int64_t> MaxSatisfactionElems() const override { return 2; }
    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        return std::make_unique<PKHDescriptor>(m_pubkey_args.at(0)->Clone());
    }
};

// wpkh(): pays to the hash of a compressed key. Parsing in the IN_WPKH context refuses
// uncompressed keys, which is why the estimate below can count a fixed 33 bytes for the key.
class WPKHDescriptor final : public DescriptorImpl
{
protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>,
                                     FlatSigningProvider&) const override
    {
        return {GetScriptForDestination(WitnessV0KeyHash(keys[0].GetID()))};
    }

public:
    explicit WPKHDescriptor(std::unique_ptr<PubkeyProvider> prov) : DescriptorImpl(One(std::move(prov)), "wpkh") {}
    std::optional<OutputType> GetOutputType() const override { return OutputType::BECH32; }
    bool IsSingleType() const final { return true; }
    std::optional<int64_t> ScriptSize() const override { return 1 + 1 + 20; }
    std::optional<int64_t> MaxSatSize(bool use_max_sig) const override
    {
        const auto sig_size = use_max_sig ? 72 : 71;
        return 1 + sig_size + 1 + 33;
    }
    // The satisfaction sits in the witness, where a byte weighs 1, so size and weight are the same
    // number.
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override { return MaxSatSize(use_max_sig); }
    std::optional<int64_t> MaxSatisfactionElems() const override { return 2; }
    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        return std::make_unique<WPKHDescriptor>(m_pubkey_args.at(0)->Clone());
    }
};

// combo(): several scripts for one key, four for a compressed key and two for an uncompressed one.
// There is no single output type or size, so those queries keep the unknown defaults of the base
// class.
class ComboDescriptor final : public DescriptorImpl
{
protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>,
                                     FlatSigningProvider& out) const override
    {
        std::vector<CScript> ret;
        const CKeyID id = keys[0].GetID();
        ret.emplace_back(GetScriptForRawPubKey(keys[0]));
        ret.emplace_back(GetScriptForDestination(PKHash(id)));
        if (keys[0].IsCompressed()) {
            CScript p2wpkh = GetScriptForDestination(WitnessV0KeyHash(id));
            // The P2WPKH script is an output of its own and also the redeem script of the P2SH
            // output that follows. A spender of the latter needs it, so it is filed under its
            // script id.
            out.scripts.emplace(CScriptID(p2wpkh), p2wpkh);
            ret.emplace_back(p2wpkh);
            ret.emplace_back(GetScriptForDestination(ScriptHash(p2wpkh)));
        }
        return ret;
    }

public:
    explicit ComboDescriptor(std::unique_ptr<PubkeyProvider> prov) : DescriptorImpl(One(std::move(prov)), "combo") {}
    bool IsSingleType() const final { return false; }
    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        return std::make_unique<ComboDescriptor>(m_pubkey_args.at(0)->Clone());
    }
};

// Builds the push in order to measure it: 1 to 16 take a single opcode, 20 takes two bytes, and
// 999 takes three.
size_t PushSizeOfNumber(int64_t v)
{
    CScript s;
    s.PushInt64(v);
    return s.size();
}

std::vector<std::unique_ptr<PubkeyProvider>> CloneAll(const std::vector<std::unique_ptr<PubkeyProvider>>& v)
{
    std::vector<std::unique_ptr<PubkeyProvider>> ret;
    ret.reserve(v.size());
    for (const auto& p : v) ret.push_back(p->Clone());
    return ret;
}

// multi() and sortedmulti(). Sorting takes place in MakeScripts, on the keys derived for one
// position, so the order of the key expressions in the script can differ from position to
// position, while the printed descriptor keeps the user's order.
class MultisigDescriptor final : public DescriptorImpl
{
    const int m_threshold;
    const bool m_sorted;

protected:
    std::string ToStringExtra() const override { return tinyformat::format("%i", m_threshold); }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>,
                                     FlatSigningProvider&) const override
    {
        if (m_sorted) {
            std::vector<CPubKey> sorted_keys(keys);
            std::sort(sorted_keys.begin(), sorted_keys.end());
            return {GetScriptForMultisig(m_threshold, sorted_keys)};
        }
        return {GetScriptForMultisig(m_threshold, keys)};
    }

public:
    MultisigDescriptor(int threshold, std::vector<std::unique_ptr<PubkeyProvider>> providers, bool sorted = false)
        : DescriptorImpl(std::move(providers), sorted ? "sortedmulti" : "multi"), m_threshold(threshold),
          m_sorted(sorted)
    {
    }
    bool IsSingleType() const final { return true; }
    std::optional<int64_t> ScriptSize() const override
    {
        int64_t keys_size = 0;
        for (const auto& p : m_pubkey_args) keys_size += 1 + p->KeySize();
        // Threshold, key count, OP_CHECKMULTISIG and the keys with a push byte each: 2-of-3 with
        // compressed keys takes 1 + 1 + 1 + 3 * 34 = 105 bytes.
        return 1 + PushSizeOfNumber(m_pubkey_args.size()) + PushSizeOfNumber(m_threshold) + keys_size;
    }
    std::optional<int64_t> MaxSatSize(bool use_max_sig) const override
    {
        const int32_t sig_size = use_max_sig ? 72 : 71;
        // The leading 1 is the empty element that OP_CHECKMULTISIG takes off the stack in addition
        // to its arguments; MaxSatisfactionElems counts it too. Two signatures make 1 + 2 * (1 +
        // 72) = 147 bytes.
        return 1 + m_threshold * (1 + sig_size);
    }
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override
    {
        return *MaxSatSize(use_max_sig) * SCALE;
    }
    std::optional<int64_t> MaxSatisfactionElems() const override { return 1 + m_threshold; }
    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        return std::make_unique<MultisigDescriptor>(m_threshold, CloneAll(m_pubkey_args), m_sorted);
    }
};

// multi_a() and sortedmulti_a(), the threshold forms for tapscript, where OP_CHECKMULTISIG is not
// available. The first key starts a count with OP_CHECKSIG, the others add to it with
// OP_CHECKSIGADD, and OP_NUMEQUAL demands exactly the threshold.
class MultiADescriptor final : public DescriptorImpl
{
    const int m_threshold;
    const bool m_sorted;

protected:
    std::string ToStringExtra() const override { return tinyformat::format("%i", m_threshold); }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>,
                                     FlatSigningProvider&) const override
    {
        std::vector<XOnlyPubKey> xkeys;
        xkeys.reserve(keys.size());
        for (const auto& key : keys) xkeys.emplace_back(key);
        // Sorts after the conversion to x-only keys. Sorting the full keys would order them by
        // their parity byte first and give another script.
        if (m_sorted) std::sort(xkeys.begin(), xkeys.end());
        CScript ret = CScript() << ToByteVector(xkeys[0]) << OP_CHECKSIG;
        for (size_t i = 1; i < xkeys.size(); ++i) ret << ToByteVector(xkeys[i]) << OP_CHECKSIGADD;
        ret.PushInt64(m_threshold);
        ret << OP_NUMEQUAL;
        return {std::move(ret)};
    }

public:
    MultiADescriptor(int threshold, std::vector<std::unique_ptr<PubkeyProvider>> providers, bool sorted = false)
        : DescriptorImpl(std::move(providers), sorted ? "sortedmulti_a" : "multi_a"), m_threshold(threshold),
          m_sorted(sorted)
    {
    }
    bool IsSingleType() const final { return true; }
    std::optional<int64_t> ScriptSize() const override
    {
        const int64_t n = m_pubkey_args.size();
        // A push byte, 32 key bytes and an opcode make 34 bytes per key; a 2-of-3 script has 102 +
        // 1 + 1 = 104.
        return 34 * n + PushSizeOfNumber(m_threshold) + 1;
    }
    std::optional<int64_t> MaxSatSize(bool) const override
    {
        // Each key needs a stack element, an empty one where it does not sign. An empty element
        // costs its length byte and a signature up to 65 bytes more, so 2-of-3 takes 3 + 2 * 65 =
        // 133 bytes.
        return static_cast<int64_t>(m_pubkey_args.size()) + 65 * m_threshold;
    }
    std::optional<int64_t> MaxSatisfactionElems() const override { return m_pubkey_args.size(); }
    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        return std::make_unique<MultiADescriptor>(m_threshold, CloneAll(m_pubkey_args), m_sorted);
    }
};

// sh(): pays to the hash of the inner script, which is filed in out for a spender to reveal. If
// the inner script is a segwit one, the satisfaction goes into the witness and the script
// signature holds just the push of the redeem script.
class SHDescriptor final : public DescriptorImpl
{
    bool IsSegwit() const { return m_subdescriptor_args[0]->GetOutputType() == OutputType::BECH32; }

protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript> scripts,
                                     FlatSigningProvider& out) const override
    {
        auto ret = Vector(GetScriptForDestination(ScriptHash(scripts[0])));
        out.scripts.emplace(CScriptID(scripts[0]), scripts[0]);
        return ret;
    }
    static std::vector<CScript> Vector(CScript s)
    {
        std::vector<CScript> v;
        v.push_back(std::move(s));
        return v;
    }

public:
    explicit SHDescriptor(std::unique_ptr<DescriptorImpl> desc) : DescriptorImpl({}, std::move(desc), "sh") {}
    std::optional<OutputType> GetOutputType() const override
    {
        Assert(m_subdescriptor_args.size() == 1);
        if (IsSegwit()) return OutputType::P2SH_SEGWIT;
        return OutputType::LEGACY;
    }
    bool IsSingleType() const final { return true; }
    std::optional<int64_t> ScriptSize() const override { return 1 + 1 + 20 + 1; }
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override
    {
        // For 2-of-3 with compressed keys, sh(multi()) has 147 satisfaction bytes, a script of 105
        // bytes and a push of 2, so (147 + 105 + 2) * 4 = 1016. With sh(wsh(multi())) the witness
        // has 253 bytes and the redeem script 34, so 253 + (1 + 34) * 4 = 393.
        if (const auto sat_size = m_subdescriptor_args[0]->MaxSatSize(use_max_sig)) {
            if (const auto subscript_size = m_subdescriptor_args[0]->ScriptSize()) {
                // The script signature pushes the redeem script: one length byte
                // below 76 bytes, OP_PUSHDATA1 or OP_PUSHDATA2 and its length above.
                const int64_t push{*subscript_size < OP_PUSHDATA1 ? 1 : *subscript_size <= 0xff ? 2 : 3};
                if (IsSegwit()) return *sat_size + (push + *subscript_size) * SCALE;
                return (*sat_size + *subscript_size + push) * SCALE;
            }
        }
        return {};
    }
    std::optional<int64_t> MaxSatisfactionElems() const override
    {
        // The redeem script itself is one more element on top of what satisfies it.
        if (const auto sub_elems = m_subdescriptor_args[0]->MaxSatisfactionElems()) return 1 + *sub_elems;
        return {};
    }
    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        return std::make_unique<SHDescriptor>(m_subdescriptor_args.at(0)->Clone());
    }
};

// Length of the size prefix that precedes the witness script: 252 still fits in one byte, 253
// takes three.
size_t CompactSizeLen(uint64_t x)
{
    if (x <= 252) return 1;
    if (x <= 0xffff) return 3;
    if (x <= 0xffffffffULL) return 5;
    return 9;
}

// wsh(): pays to the SHA256 of the inner script. The script is filed under its CScriptID, as sh()
// does, and not under the SHA256; InferScript gets from the hash in the output to that id with one
// RIPEMD160.
class WSHDescriptor final : public DescriptorImpl
{
protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript> scripts,
                                     FlatSigningProvider& out) const override
    {
        std::vector<CScript> ret;
        ret.push_back(GetScriptForDestination(WitnessV0ScriptHash(scripts[0])));
        out.scripts.emplace(CScriptID(scripts[0]), scripts[0]);
        return ret;
    }

public:
    explicit WSHDescriptor(std::unique_ptr<DescriptorImpl> desc) : DescriptorImpl({}, std::move(desc), "wsh") {}
    std::optional<OutputType> GetOutputType() const override { return OutputType::BECH32; }
    bool IsSingleType() const final { return true; }
    std::optional<int64_t> ScriptSize() const override { return 1 + 1 + 32; }
    std::optional<int64_t> MaxSatSize(bool use_max_sig) const override
    {
        if (const auto sat_size = m_subdescriptor_args[0]->MaxSatSize(use_max_sig)) {
            if (const auto subscript_size = m_subdescriptor_args[0]->ScriptSize()) {
                // The witness script is revealed with its length prefix next to its satisfaction:
                // 2-of-3 with compressed keys takes 1 + 105 + 147 = 253 bytes.
                return CompactSizeLen(*subscript_size) + *subscript_size + *sat_size;
            }
        }
        return {};
    }
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override { return MaxSatSize(use_max_sig); }
    std::optional<int64_t> MaxSatisfactionElems() const override
    {
        if (const auto sub_elems = m_subdescriptor_args[0]->MaxSatisfactionElems()) return 1 + *sub_elems;
        return {};
    }
    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        return std::make_unique<WSHDescriptor>(m_subdescriptor_args.at(0)->Clone());
    }
};

// tr(): an internal key and an optional tree of scripts. The tree is kept as its leaves from left
// to right, with their depths in m_depths: {A,{B,C}} is A, B, C with 1, 2, 2. The depths alone
// determine the shape, so leaves and depths must stay in the same order and number.
class TRDescriptor final : public DescriptorImpl
{
    std::vector<int> m_depths;

protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript> scripts,
                                     FlatSigningProvider& out) const override
    {
        TaprootBuilder builder;
        Assert(m_depths.size() == scripts.size());
        for (size_t pos = 0; pos < m_depths.size(); ++pos) {
            builder.Add(m_depths[pos], scripts[pos], TAPROOT_LEAF_TAPSCRIPT_DESC, /*track=*/true);
        }
        // Leaves without a script when the depths do not close a tree or, below, when the key is
        // no valid point. Both are tested before Finalize, which has to work on a complete tree
        // and a usable key.
        if (!builder.IsComplete()) return {};
        Assert(keys.size() == 1);
        const XOnlyPubKey xpk(keys[0]);
        if (!xpk.IsFullyValid()) return {};
        builder.Finalize(xpk);
        const WitnessV1Taproot output = builder.GetOutput();
        // Keeps the whole builder, because a later script path spend needs the tree to prove that
        // its leaf belongs to the output.
        out.taproot_trees[output] = builder;
        std::vector<CScript> ret;
        ret.push_back(GetScriptForDestination(output));
        return ret;
    }
    // Writes the tree back with braces, from the depths alone. path has an entry for the root and
    // one for each open level, true once the left side there is written. For depths 1, 2, 2 the
    // first leaf opens one brace, the second leaf another, and after the third both close:
    // {A,{B,C}}.
    bool ToStringSubScriptHelper(const SigningProvider* arg, std::string& ret, const StringType type,
                                 const DescriptorCache* cache = nullptr) const override
    {
        // Without leaves there is no private key to report in the private form and nothing that
        // could fail in the others.
        if (m_depths.empty()) return type != StringType::PRIVATE;
        std::vector<bool> path;
        const bool is_private = type == StringType::PRIVATE;
        bool any_success = !is_private;
        for (size_t pos = 0; pos < m_depths.size(); ++pos) {
            if (pos) ret += ',';
            while ((int)path.size() <= m_depths[pos]) {
                // The first entry stands for the root and gets no brace, so a single leaf at depth
                // 0 is printed bare.
                if (path.size()) ret += '{';
                path.push_back(false);
            }
            std::string tmp;
            const bool subscript_res = m_subdescriptor_args[pos]->ToStringHelper(arg, tmp, type, cache);
            if (!is_private && !subscript_res) return false;
            any_success = any_success || subscript_res;
            ret += tmp;
            // A true entry on top means that the leaf just written completed a right side, so this
            // level closes and the one above is looked at. The first false entry met is then
            // marked: its left side is now done.
            while (!path.empty() && path.back()) {
                if (path.size() > 1) ret += '}';
                path.pop_back();
            }
            if (!path.empty()) path.back() = true;
        }
        return any_success;
    }

public:
    // The leaf version of tapscript. InferScript compares against it too, and a leaf with another
    // version is not described as a script.
    static constexpr int TAPROOT_LEAF_TAPSCRIPT_DESC = 0xc0;

    TRDescriptor(std::unique_ptr<PubkeyProvider> internal_key, std::vector<std::unique_ptr<DescriptorImpl>> descs,
                 std::vector<int> depths)
        : DescriptorImpl(One(std::move(internal_key)), std::move(descs), "tr"), m_depths(std::move(depths))
    {
        Assert(m_subdescriptor_args.size() == m_depths.size());
    }
    std::optional<OutputType> GetOutputType() const override { return OutputType::BECH32M; }
    bool IsSingleType() const final { return true; }
    std::optional<int64_t> ScriptSize() const override { return 1 + 1 + 32; }
    // Counts a key path spend: a length byte and one Schnorr signature of up to 65 bytes. Spending
    // through a leaf is not part of this figure.
    std::optional<int64_t> MaxSatisfactionWeight(bool) const override { return 1 + 65; }
    std::optional<int64_t> MaxSatisfactionElems() const override { return 1; }
    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        std::vector<std::unique_ptr<DescriptorImpl>> subdescs;
        subdescs.reserve(m_subdescriptor_args.size());
        for (const auto& s : m_subdescriptor_args) subdescs.push_back(s->Clone());
        return std::make_unique<TRDescriptor>(m_pubkey_args.at(0)->Clone(), std::move(subdescs), m_depths);
    }
};

// rawtr(): the key is the output key as it stands. MakeScripts applies no tweak to it and records
// no tree, so a spend through a leaf cannot be prepared from this descriptor.
class RawTRDescriptor final : public DescriptorImpl
{
protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>,
                                     FlatSigningProvider&) const override
    {
        Assert(keys.size() == 1);
        const XOnlyPubKey xpk(keys[0]);
        if (!xpk.IsFullyValid()) return {};
        std::vector<CScript> ret;
        ret.push_back(GetScriptForDestination(WitnessV1Taproot(xpk)));
        return ret;
    }

public:
    explicit RawTRDescriptor(std::unique_ptr<PubkeyProvider> output_key)
        : DescriptorImpl(One(std::move(output_key)), "rawtr")
    {
    }
    std::optional<OutputType> GetOutputType() const override { return OutputType::BECH32M; }
    bool IsSingleType() const final { return true; }
    std::optional<int64_t> ScriptSize() const override { return 1 + 1 + 32; }
    std::optional<int64_t> MaxSatisfactionWeight(bool) const override { return 1 + 65; }
    std::optional<int64_t> MaxSatisfactionElems() const override { return 1; }
    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        return std::make_unique<RawTRDescriptor>(m_pubkey_args.at(0)->Clone());
    }
};

// ---------------------------------------------------------------------------
// Miniscript descriptors

class ScriptMaker
{
    // Miniscript nodes name keys by their index in this list. It is a reference, so the list must
    // live as long as the maker; MakeScripts uses the maker as a temporary within a single
    // expression.
    const std::vector<CPubKey>& m_keys;
    const miniscript::MiniscriptContext m_script_ctx;

    // A pkh() fragment hashes what the spender will push, which is the 32-byte key in tapscript
    // and the full serialized key in P2WSH.
    uint160 GetHash160(uint32_t key) const
    {
        if (miniscript::IsTapscript(m_script_ctx)) return Hash160(XOnlyPubKey{m_keys[key]});
        return m_keys[key].GetID();
    }

public:
    ScriptMaker(const std::vector<CPubKey>& keys, miniscript::MiniscriptContext script_ctx)
        : m_keys(keys), m_script_ctx{script_ctx}
    {
    }
    std::vector<unsigned char> KeyPushBytes(uint32_t key) const
    {
        if (!miniscript::IsTapscript(m_script_ctx)) {
            if (!m_keys[key].IsValid()) return {};
            return {m_keys[key].begin(), m_keys[key].end()};
        }
        const XOnlyPubKey xonly_pubkey{m_keys[key]};
        return {xonly_pubkey.begin(), xonly_pubkey.end()};
    }
    std::vector<unsigned char> KeyHashBytes(uint32_t key) const { return ToByteVector(GetHash160(key)); }
};

// Turns the key indices of a miniscript node into text, in the spelling asked for. Printing the
// node gives back just a string, so whether a private key was among the keys is left in
// m_has_priv_key, for the caller to read afterwards.
class StringMaker
{
    const SigningProvider* m_arg;
    const std::vector<std::unique_ptr<PubkeyProvider>>& m_pubkeys;
    const DescriptorImpl::StringType m_type;
    const DescriptorCache* m_cache;

public:
    mutable bool m_has_priv_key{false};

    StringMaker(const SigningProvider* arg, const std::vector<std::unique_ptr<PubkeyProvider>>& pubkeys,
                DescriptorImpl::StringType type, const DescriptorCache* cache)
        : m_arg(arg), m_pubkeys(pubkeys), m_type(type), m_cache(cache)
    {
    }
    std::optional<std::string> ToString(uint32_t key) const
    {
        std::string ret;
        switch (m_type) {
        case DescriptorImpl::StringType::PUBLIC:
            ret = m_pubkeys[key]->ToString(KeyStringType::PUBLIC);
            break;
        case DescriptorImpl::StringType::PRIVATE:
            m_has_priv_key = m_pubkeys[key]->ToPrivateString(*m_arg, ret) || m_has_priv_key;
            break;
        case DescriptorImpl::StringType::NORMALIZED:
            // One key that cannot be normalized gives an empty result, which
            // MiniscriptDescriptor::ToStringHelper reports as a failure of the whole descriptor.
            if (!m_pubkeys[key]->ToNormalizedString(*m_arg, ret, m_cache)) return {};
            break;
        case DescriptorImpl::StringType::COMPAT:
            ret = m_pubkeys[key]->ToString(KeyStringType::COMPAT);
            break;
        }
        return ret;
    }
};

// A miniscript expression inside wsh() or tr(). The node refers to keys by their index in
// m_pubkey_args, so the order of that list must not change without the node. The name "?" handed
// to the base class is not printed, because ToStringHelper is overridden.
class MiniscriptDescriptor final : public DescriptorImpl
{
    miniscript::Node<uint32_t> m_node;

    // Warns of older() values that lock for less than they seem to. Consensus looks at the type
    // flag and the low 16 bits, so older(65536), whose low bits are 0, waits for no blocks at all.
    // With the flag taken out, 65536 exceeds the mask of 65535 and is reported, while the flag
    // plus 1 leaves 1 and is not.
    void ScanTimelocks()
    {
        std::vector<const miniscript::Node<uint32_t>*> todo{&m_node};
        while (!todo.empty()) {
            const auto* node = todo.back();
            todo.pop_back();
            if (node->fragment == miniscript::Fragment::OLDER) {
                const uint32_t raw = node->k;
                const uint32_t value = raw & ~CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG;
                if (value > CTxIn::SEQUENCE_LOCKTIME_MASK) {
                    if (raw & CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG) {
                        m_warnings.push_back(tinyformat::format(
                            "time-based relative locktime: older(%u) > (65535 * 512) seconds is unsafe", raw));
                    } else {
                        m_warnings.push_back(
                            tinyformat::format("height-based relative locktime: older(%u) > 65535 blocks is unsafe", raw));
                    }
                }
            }
            for (const auto& sub : node->subs) todo.push_back(&sub);
        }
    }

protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>,
                                     FlatSigningProvider& provider) const override
    {
        const auto script_ctx{m_node.ms_ctx};
        // Registers the keys under the hash that the script contains. In tapscript this is the
        // hash of the 32-byte key, which is not the id under which GetPubKey filed it, so a signer
        // that meets the hash in a pkh() fragment would not find the key otherwise.
        for (const auto& key : keys) {
            if (miniscript::IsTapscript(script_ctx)) {
                provider.pubkeys.emplace(Hash160(XOnlyPubKey{key}), key);
            } else {
                provider.pubkeys.emplace(key.GetID(), key);
            }
        }
        std::vector<CScript> ret;
        ret.push_back(m_node.ToScript(ScriptMaker(keys, script_ctx)));
        return ret;
    }

public:
    MiniscriptDescriptor(std::vector<std::unique_ptr<PubkeyProvider>> providers, miniscript::Node<uint32_t> node)
        : DescriptorImpl(std::move(providers), "?"), m_node(std::move(node))
    {
        ScanTimelocks();
    }

    // Replaces the name(keys,scripts) layout, as the node decides where keys stand. In the private
    // form false means that no private key was printed, yet out is filled; in the other forms
    // false means that a key could not be printed, and out is untouched.
    bool ToStringHelper(const SigningProvider* arg, std::string& out, const StringType type,
                        const DescriptorCache* cache = nullptr) const override
    {
        StringMaker maker(arg, m_pubkey_args, type, cache);
        if (const auto res = m_node.ToString(maker)) {
            out = *res;
            if (type == StringType::PRIVATE) return maker.m_has_priv_key;
            return true;
        }
        return false;
    }

    bool IsSolvable() const override { return true; }
    bool IsSingleType() const final { return true; }
    std::optional<int64_t> ScriptSize() const override { return m_node.ScriptSize(); }
    std::optional<int64_t> MaxSatSize(bool) const override
    {
        if (const auto ws = m_node.GetWitnessSize()) return *ws;
        return {};
    }
    std::optional<int64_t> MaxSatisfactionElems() const override
    {
        if (const auto ss = m_node.GetStackSize()) return *ss;
        return {};
    }
    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        return std::make_unique<MiniscriptDescriptor>(CloneAll(m_pubkey_args), m_node.Clone());
    }
};

// ---------------------------------------------------------------------------
// Parsing

enum class ParseScriptContext {
    // Where the parser stands, which decides on the functions and key encodings it accepts.
    // Uncompressed keys pass at top level and directly in sh(), 32-byte keys in tr(). InferScript
    // uses the same values in the other direction.
    TOP_LEVEL,
    IN_SH,
    IN_WPKH,
    IN_WSH,
    IN_TR,
    IN_MUSIG,
};

// A WIF payload (a version byte, 32 key bytes, maybe a compression flag) or
// an extended private key (a zero byte before its key), whatever the version.
bool IsPrivateKeyPayload(std::span<const unsigned char> data)
{
    const bool wif = data.size() == 33 || (data.size() == 34 && data[33] == 1);
    // Byte 45 is where the key field starts, after version, depth, fingerprint, child number and
    // chain code: 4 + 1 + 4 + 4 + 32 = 45. A compressed public key has 02 or 03 there.
    const bool xprv = data.size() == BIP32_EXTKEY_WITH_VERSION_SIZE && data[45] == 0;
    return wif || xprv;
}

// A key text that decodes as a private key (WIF or extended) under any
// network's prefix is never echoed into an error message: every substring of
// a run of base58 characters that does, at any offset, is replaced.
std::string Redacted(std::string_view text)
{
    static constexpr size_t private_key_sizes[]{33, 34, BIP32_EXTKEY_WITH_VERSION_SIZE};
    // One mark per character, because the substrings found may overlap. Each unbroken run of
    // marked characters then turns into a single placeholder.
    std::vector<bool> hidden(text.size(), false);
    for (const auto& [start, length] : FindBase58CheckSubstrings(text, private_key_sizes, IsPrivateKeyPayload)) {
        std::fill(hidden.begin() + start, hidden.begin() + start + length, true);
    }
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!hidden[i]) {
            out += text[i];
            continue;
        }
        out += "<private key>";
        while (i + 1 < text.size() && hidden[i + 1]) ++i;
    }
    return out;
}

std::string SpanStr(std::span<const char> sp) { return std::string(sp.begin(), sp.end()); }

// Brings every entry of a list of alternatives to n alternatives by cloning
// single ones; false when some entry has another count.
template <typename T>
bool SpreadAlternatives(std::vector<std::vector<std::unique_ptr<T>>>& entries, size_t n)
{
    // With n = 2, an entry of one alternative is cloned to two, an entry of two is left alone, and
    // one of three, or an empty one, fails. Entries before the failing one may have grown by then,
    // so callers give up the whole list.
    for (auto& e : entries) {
        if (e.size() == n) continue;
        if (e.size() != 1) return false;
        while (e.size() < n) e.push_back(e.at(0)->Clone());
    }
    return true;
}

// Parses one path element, a number with an optional ' or h: 5 gives 5 and 5h gives 0x80000005.
// The number itself may not exceed 0x7FFFFFFF, as the top bit carries the hardened mark.
// apostrophe follows the last marker seen, and has_hardened is set here but not cleared. Empty
// text fails as a number.
std::optional<uint32_t> ParseKeyPathStep(std::span<const char> elem, bool& apostrophe, std::string& error,
                                         bool& has_hardened)
{
    bool hardened = false;
    if (elem.size() > 0) {
        const char last = elem[elem.size() - 1];
        if (last == '\'' || last == 'h') {
            elem = elem.first(elem.size() - 1);
            hardened = true;
            apostrophe = last == '\'';
        }
    }
    const auto p = ToIntegral<uint32_t>(std::string_view(elem.data(), elem.size()));
    if (!p) {
        error = tinyformat::format("Key path value '%s' is not a valid uint32", Redacted(SpanStr(elem)));
        return std::nullopt;
    }
    if (*p > 0x7FFFFFFFUL) {
        error = tinyformat::format("Key path value %u is out of range", *p);
        return std::nullopt;
    }
    has_hardened = has_hardened || hardened;
    return std::make_optional<uint32_t>(*p | (((uint32_t)hardened) << 31));
}

// Turns the elements after split[0], which holds the key or fingerprint, into paths. K/<0;1>/5
// gives the two paths 0/5 and 1/5; without a <...> element there is one path, possibly empty. A
// second such element is an error, and so is the first where the caller does not allow it.
bool ParseKeyPath(const std::vector<std::span<const char>>& split, std::vector<std::vector<uint32_t>>& out,
                  bool& apostrophe, std::string& error, bool allow_multipath, bool& has_hardened)
{
    has_hardened = false;
    std::vector<uint32_t> path;
    std::optional<size_t> multipath_segment_index;
    std::vector<uint32_t> multipath_values;
    for (size_t i = 1; i < split.size(); ++i) {
        const std::span<const char>& elem = split[i];
        if (!elem.empty() && elem.front() == '<' && elem.back() == '>') {
            if (!allow_multipath) {
                error = tinyformat::format("Key path value '%s' specifies multipath in a section where multipath is not allowed",
                                  Redacted(SpanStr(elem)));
                return false;
            }
            if (multipath_segment_index) {
                error = "Multiple multipath key path specifiers found";
                return false;
            }
            const auto nums = util::Split<std::span<const char>>(elem.subspan(1, elem.size() - 2), ";");
            if (nums.size() < 2) {
                error = "Multipath key path specifiers must have at least two items";
                return false;
            }
            for (const auto& num : nums) {
                const auto op_num = ParseKeyPathStep(num, apostrophe, error, has_hardened);
                if (!op_num) return false;
                // Compared with the hardened bit included, so <0;0h> passes and <1;1> does not. A
                // repeated value would produce the same descriptor twice.
                if (std::find(multipath_values.begin(), multipath_values.end(), *op_num) != multipath_values.end()) {
                    error = tinyformat::format("Duplicated key path value %u in multipath specifier", *op_num);
                    return false;
                }
                multipath_values.push_back(*op_num);
            }
            // A placeholder: the steps after this one are not known yet, so the values are put in
            // at this index once the path is complete, each in a copy of its own.
            path.push_back(0);
            multipath_segment_index = path.size() - 1;
        } else {
            const auto step = ParseKeyPathStep(elem, apostrophe, error, has_hardened);
            if (!step) return false;
            path.push_back(*step);
        }
    }
    if (!multipath_segment_index) {
        out.push_back(std::move(path));
    } else {
        for (const uint32_t num : multipath_values) {
            std::vector<uint32_t> branch = path;
            branch[*multipath_segment_index] = num;
            out.push_back(std::move(branch));
        }
    }
    return true;
}

// Removes the wildcard from the end of the list, so that ParseKeyPath, which has to run
// afterwards, sees steps alone. A * further to the front stays in the list and fails there as a
// number.
DeriveType ParseWildcard(std::vector<std::span<const char>>& split, bool& apostrophe)
{
    if (split.empty()) return DeriveType::NOT_RANGED;
    const std::string last = SpanStr(split.back());
    if (last == "*") {
        split.pop_back();
        return DeriveType::UNHARDENED_RANGED;
    }
    if (last == "*'" || last == "*h") {
        apostrophe = last == "*'";
        split.pop_back();
        return DeriveType::HARDENED_RANGED;
    }
    return DeriveType::NOT_RANGED;
}

bool IsSpace(char c) { return c == ' ' || c == '\f' || c == '\n' || c == '\r' || c == '\t' || c == '\v'; }

// Parses a key without its origin. A lone key is tried as hex and then as WIF; what is neither, or
// has a path behind it, must be an extended key. Private keys go to out, while the providers
// returned hold public keys, one provider per multipath alternative. An empty result means that
// error is set.
std::vector<std::unique_ptr<PubkeyProvider>> ParsePubkeyInner(uint32_t key_exp_index, std::span<const char> sp,
                                                              ParseScriptContext ctx, FlatSigningProvider& out,
                                                              bool& apostrophe, std::string& error)
{
    std::vector<std::unique_ptr<PubkeyProvider>> ret;
    const bool permit_uncompressed = ctx == ParseScriptContext::TOP_LEVEL || ctx == ParseScriptContext::IN_SH;
    auto split = util::Split<std::span<const char>>(sp, "/");
    const std::string str = SpanStr(split[0]);
    if (str.empty()) {
        error = "No key provided";
        return {};
    }
    // Tested before the decoders run, so that what is accepted does not depend on how they treat
    // blanks.
    if (IsSpace(str.front()) || IsSpace(str.back())) {
        error = tinyformat::format("Key '%s' is invalid due to whitespace", Redacted(str));
        return {};
    }
    if (split.size() == 1) {
        if (IsHex(str)) {
            const std::vector<unsigned char> data = ParseHex(str);
            const CPubKey pubkey(data);
            // 06 and 07 start the hybrid encoding, a 65-byte key that also states its parity. Such
            // a key can belong to a valid point, so it has to be refused by its first byte, before
            // the validity test below could accept it.
            if (pubkey.IsValid() && (pubkey.data()[0] == 0x06 || pubkey.data()[0] == 0x07)) {
                error = "Hybrid public keys are not allowed";
                return {};
            }
            if (pubkey.IsFullyValid()) {
                if (permit_uncompressed || pubkey.IsCompressed()) {
                    ret.push_back(std::make_unique<ConstPubkeyProvider>(key_exp_index, pubkey, false));
                    return ret;
                }
                error = "Uncompressed keys are not allowed";
                return {};
            } else if (data.size() == 32 && ctx == ParseScriptContext::IN_TR) {
                // A 32-byte key stands for the point with even y, so the prefix 02 completes it.
                // The true passed below marks the provider as x-only, so it prints 32 bytes again.
                unsigned char fullkey[33] = {0x02};
                std::copy(data.begin(), data.end(), fullkey + 1);
                const CPubKey full(fullkey);
                if (full.IsFullyValid()) {
                    ret.push_back(std::make_unique<ConstPubkeyProvider>(key_exp_index, full, true));
                    return ret;
                }
            }
            error = tinyformat::format("Pubkey '%s' is invalid", str);
            return {};
        }
        const CKey key = DecodeSecret(str);
        if (key.IsValid()) {
            if (permit_uncompressed || key.IsCompressed()) {
                const CPubKey pubkey = key.GetPubKey();
                // Stored at once, although a later part of the descriptor may still fail to parse.
                // What out holds thus has a meaning only when the whole parse succeeds.
                out.keys.emplace(pubkey.GetID(), key);
                ret.push_back(
                    std::make_unique<ConstPubkeyProvider>(key_exp_index, pubkey, ctx == ParseScriptContext::IN_TR));
                return ret;
            }
            error = "Uncompressed keys are not allowed";
            return {};
        }
    }
    CExtKey extkey = DecodeExtKey(str);
    CExtPubKey extpubkey = DecodeExtPubKey(str);
    if (!extkey.key.IsValid() && !extpubkey.pubkey.IsValid()) {
        error = tinyformat::format("key '%s' is not valid", Redacted(str));
        return {};
    }
    std::vector<std::vector<uint32_t>> paths;
    // The wildcard has to come off first, as ParseKeyPath accepts numbers and <...> elements
    // alone.
    const DeriveType type = ParseWildcard(split, apostrophe);
    bool has_hardened = false;
    if (!ParseKeyPath(split, paths, apostrophe, error, /*allow_multipath=*/true, has_hardened)) return {};
    // Comes after the path has been parsed, so a bad path adds no key to out. From a private
    // extended key the public half is made here, since that is what the providers store.
    if (extkey.key.IsValid()) {
        extpubkey = extkey.Neuter();
        out.keys.emplace(extpubkey.pubkey.GetID(), extkey.key);
    }
    for (auto& path : paths) {
        ret.push_back(std::make_unique<BIP32PubkeyProvider>(key_exp_index, extpubkey, std::move(path), type, apostrophe));
    }
    return ret;
}


// Declared ahead because the two functions call each other: ParsePubkey hands musig() to
// ParseMuSig, which parses each participant with ParsePubkey.
std::vector<std::unique_ptr<PubkeyProvider>> ParsePubkey(uint32_t& key_exp_index, std::span<const char> sp,
                                                         ParseScriptContext ctx, FlatSigningProvider& out,
                                                         std::string& error);

// Parses musig(K,L,...) with an optional path behind it. Alternatives may come from the
// participants or from that path, but not from both, and the result has one provider per
// alternative. Participants are parsed in IN_MUSIG, so the first test below also refuses a musig()
// within a musig().
std::vector<std::unique_ptr<PubkeyProvider>> ParseMuSig(uint32_t& key_exp_index, std::span<const char> sp,
                                                        ParseScriptContext ctx, FlatSigningProvider& out,
                                                        std::string& error)
{
    if (ctx != ParseScriptContext::IN_TR) {
        error = "musig() is only allowed in tr() and rawtr()";
        return {};
    }
    auto split = util::Split<std::span<const char>>(sp, ")", /*include_sep=*/true);
    if (split.size() > 2) {
        error = "Too many ')' in musig() expression";
        return {};
    }
    std::span<const char> expr = split.at(0);
    if (!ConsumeFunc("musig", expr)) {
        error = "Invalid musig() expression";
        return {};
    }
    if (expr.empty()) {
        error = "musig(): Must contain key expressions";
        return {};
    }
    std::vector<std::vector<std::unique_ptr<PubkeyProvider>>> providers;
    bool any_ranged = false;
    bool all_bip32 = true;
    size_t max_multipath_len = 0;
    while (!expr.empty()) {
        auto arg = ConsumeExpr(expr);
        auto pk = ParsePubkey(key_exp_index, arg, ParseScriptContext::IN_MUSIG, out, error);
        if (pk.empty()) {
            error = tinyformat::format("musig(): %s", error);
            return {};
        }
        // The alternatives of one expression share their key type and wildcard and differ in path
        // numbers alone, so the first can speak for the others.
        any_ranged = any_ranged || pk.at(0)->IsRange();
        all_bip32 = all_bip32 && pk.at(0)->IsBIP32();
        max_multipath_len = std::max(max_multipath_len, pk.size());
        providers.emplace_back(std::move(pk));
        if (expr.empty()) break;
        if (!script::ConsumeConst(",", expr)) {
            error = tinyformat::format("musig(): expected ',', got '%c'", expr[0]);
            return {};
        }
    }
    std::vector<std::vector<uint32_t>> derivation_multipaths;
    DeriveType deriv_type = DeriveType::NOT_RANGED;
    if (split.size() == 2 && !split[1].empty()) {
        // Anything after the aggregate must be a derivation path.
        if (split[1][0] != '/') {
            error = "Invalid musig() expression";
            return {};
        }
        if (!all_bip32) {
            error = "musig(): derivation requires all participants to be xpubs or xprvs";
            return {};
        }
        if (any_ranged) {
            error = "musig(): Cannot have ranged participant keys if musig() also has derivation";
            return {};
        }
        // The text starts with '/', so the first element is empty. It stands where the key would
        // be, which ParseKeyPath skips.
        auto deriv_split = util::Split<std::span<const char>>(split[1], "/");
        bool dummy_apostrophe = false;
        deriv_type = ParseWildcard(deriv_split, dummy_apostrophe);
        if (deriv_type == DeriveType::HARDENED_RANGED) {
            error = "musig(): Cannot have hardened child derivation";
            return {};
        }
        bool has_hardened = false;
        if (!ParseKeyPath(deriv_split, derivation_multipaths, dummy_apostrophe, error, /*allow_multipath=*/true,
                          has_hardened)) {
            error = "musig(): " + error;
            return {};
        }
        if (has_hardened) {
            error = "musig(): cannot have hardened derivation steps";
            return {};
        }
    } else {
        // One empty path lets the code below treat a musig() without derivation as a single
        // alternative.
        derivation_multipaths.emplace_back();
    }

    std::vector<std::unique_ptr<PubkeyProvider>> ret;
    // Builds the aggregate for one alternative and moves that alternative out of each
    // participant's list, so an index can be used once. key_exp_index has already passed the
    // participants, and the aggregates of all alternatives get the same one.
    auto make = [&](size_t alt, const std::vector<uint32_t>& path) {
        std::vector<std::unique_ptr<PubkeyProvider>> pubs;
        pubs.reserve(providers.size());
        for (auto& p : providers) pubs.push_back(std::move(p.at(alt)));
        ret.push_back(std::make_unique<MuSigPubkeyProvider>(key_exp_index, std::move(pubs), path, deriv_type));
    };
    if (max_multipath_len > 1 && derivation_multipaths.size() > 1) {
        error = "musig(): Cannot have multipath participant keys if musig() is also multipath";
        return {};
    } else if (max_multipath_len > 1) {
        // musig(K/<0;1>,L) becomes musig(K/0,L) and musig(K/1,L), with L cloned for the second.
        if (!SpreadAlternatives(providers, max_multipath_len)) {
            error = "musig(): Multipath derivation paths have mismatched lengths";
            return {};
        }
        for (size_t i = 0; i < max_multipath_len; ++i) make(i, derivation_multipaths.at(0));
    } else if (derivation_multipaths.size() > 1) {
        if (!SpreadAlternatives(providers, derivation_multipaths.size())) {
            error = "musig(): Multipath derivation path with multipath participants is disallowed";
            return {};
        }
        // The path has the alternatives here, so each participant was a single one and has been
        // cloned once per path.
        for (size_t i = 0; i < derivation_multipaths.size(); ++i) make(i, derivation_multipaths[i]);
    } else {
        make(0, derivation_multipaths.at(0));
    }
    ++key_exp_index;
    return ret;
}

// Parses a key expression with its optional [fingerprint/path] origin. key_exp_index goes up by
// one per expression that parsed, not per multipath alternative; musig() takes one for each
// participant and one for itself. On failure the result is empty and error is set.
std::vector<std::unique_ptr<PubkeyProvider>> ParsePubkey(uint32_t& key_exp_index, std::span<const char> sp,
                                                         ParseScriptContext ctx, FlatSigningProvider& out,
                                                         std::string& error)
{
    std::vector<std::unique_ptr<PubkeyProvider>> ret;
    // Has to come before the split at ']': participants may bring origins of their own, and two of
    // them would look like a misplaced bracket.
    if (script::ConsumeConst("musig(", sp, /*consume=*/false)) return ParseMuSig(key_exp_index, sp, ctx, out, error);
    auto origin_split = util::Split<std::span<const char>>(sp, "]");
    if (origin_split.size() > 2) {
        error = "Multiple ']' characters found for a single pubkey";
        return {};
    }
    bool apostrophe = false;
    if (origin_split.size() == 1) {
        ret = ParsePubkeyInner(key_exp_index, origin_split[0], ctx, out, apostrophe, error);
        if (!ret.empty()) ++key_exp_index;
        return ret;
    }
    if (origin_split[0].empty() || origin_split[0][0] != '[') {
        error = tinyformat::format("Key origin start '[ character expected but not found, got '%c' instead",
                          origin_split[0].empty() ? ']' : origin_split[0][0]);
        return {};
    }
    auto slash_split = util::Split<std::span<const char>>(origin_split[0].subspan(1), "/");
    // Eight hex digits make the four bytes that the fingerprint holds; the length is tested before
    // the digits, so the Assert after decoding holds.
    if (slash_split[0].size() != 8) {
        error = tinyformat::format("Fingerprint is not 4 bytes (%u characters instead of 8 characters)", slash_split[0].size());
        return {};
    }
    const std::string fpr_hex = SpanStr(slash_split[0]);
    if (!IsHex(fpr_hex)) {
        error = tinyformat::format("Fingerprint '%s' is not hex", fpr_hex);
        return {};
    }
    const auto fpr_bytes = ParseHex(fpr_hex);
    KeyOriginInfo info;
    Assert(fpr_bytes.size() == 4);
    std::copy(fpr_bytes.begin(), fpr_bytes.end(), info.fingerprint);
    std::vector<std::vector<uint32_t>> path;
    bool has_hardened = false;
    if (!ParseKeyPath(slash_split, path, apostrophe, error, /*allow_multipath=*/false, has_hardened)) return {};
    info.path = path.at(0);
    // apostrophe runs on from the origin into the key's own path, so the last marker seen decides
    // the spelling of both. With f as fingerprint, [f/1']K/2h is printed with h in both places.
    auto providers = ParsePubkeyInner(key_exp_index, origin_split[1], ctx, out, apostrophe, error);
    if (providers.empty()) return {};
    ret.reserve(providers.size());
    for (auto& prov : providers) {
        ret.push_back(std::make_unique<OriginPubkeyProvider>(key_exp_index, info, std::move(prov), apostrophe));
    }
    ++key_exp_index;
    return ret;
}

// Makes a key expression from a key found in a script, with its origin if the provider knows one.
// nullptr tells the caller to look for another description of the script.
std::unique_ptr<PubkeyProvider> InferPubkey(const CPubKey& pubkey, ParseScriptContext ctx,
                                            const SigningProvider& provider)
{
    // Hybrid and invalid keys are refused everywhere, uncompressed ones
    // outside the legacy contexts.
    if (!pubkey.IsValid()) return nullptr;
    const unsigned char h = pubkey.data()[0];
    const bool compressed = h == 0x02 || h == 0x03;
    const bool uncompressed_ok =
        h == 0x04 && (ctx == ParseScriptContext::TOP_LEVEL || ctx == ParseScriptContext::IN_SH);
    if (!compressed && !uncompressed_ok) return nullptr;
    std::unique_ptr<PubkeyProvider> key_provider = std::make_unique<ConstPubkeyProvider>(0, pubkey, false);
    KeyOriginInfo info;
    if (provider.GetKeyOrigin(pubkey.GetID(), info)) {
        return std::make_unique<OriginPubkeyProvider>(0, std::move(info), std::move(key_provider), false);
    }
    return key_provider;
}

// The script holds no parity, so the origin is looked up under each id that GetKeyIDs lists for
// this key, and the first hit is used. Without one the bare key is returned.
std::unique_ptr<PubkeyProvider> InferXOnlyPubkey(const XOnlyPubKey& xkey, const SigningProvider& provider)
{
    const CPubKey pubkey{xkey.GetEvenCPubKey()};
    std::unique_ptr<PubkeyProvider> key_provider = std::make_unique<ConstPubkeyProvider>(0, pubkey, true);
    KeyOriginInfo info;
    for (const CKeyID& keyid : xkey.GetKeyIDs()) {
        if (provider.GetKeyOrigin(keyid, info)) {
            return std::make_unique<OriginPubkeyProvider>(0, std::move(info), std::move(key_provider), false);
        }
    }
    return key_provider;
}

// The key context of miniscript inside descriptors: keys are indices into
// m_keys, each entry holding one key expression per multipath alternative.
class KeyParser
{
public:
    using Key = uint32_t;

    // Set when parsing text, to receive private keys; m_in is set when inferring from a script, to
    // supply keys and origins. The caller passes null for the other one, and the methods assert
    // the pointer they need.
    FlatSigningProvider* m_out;
    const SigningProvider* m_in;
    // mutable because the key methods are const and still append here. A new key's index is the
    // size of the list before it is added, so entries must not be removed or reordered while a
    // node refers to them.
    mutable std::vector<std::vector<std::unique_ptr<PubkeyProvider>>> m_keys;
    // The node parser reports just that it failed. The reason for a bad key is kept here, and
    // ParseScript looks at it before it looks at the node.
    mutable std::string m_key_parsing_error;

private:
    const miniscript::MiniscriptContext m_script_ctx;
    uint32_t& m_expr_index;

public:
    KeyParser(FlatSigningProvider* out, const SigningProvider* in, miniscript::MiniscriptContext ctx,
              uint32_t& key_exp_index)
        : m_out(out), m_in(in), m_script_ctx(ctx), m_expr_index(key_exp_index)
    {
    }

    // Orders two keys by their public key at position 0, for the first multipath alternative, so
    // that miniscript can detect duplicates. Two different expressions that derive the same key
    // compare as equal.
    bool KeyCompare(const Key& a, const Key& b) const
    {
        // Serves as signing provider and as output at once. It holds no private keys, so
        // expressions with hardened steps give no key here and are ordered by their text further
        // down.
        FlatSigningProvider dummy;
        const auto& pa = m_keys.at(a).at(0);
        const auto& pb = m_keys.at(b).at(0);
        const auto ka = pa->GetPubKey(0, dummy, dummy);
        const auto kb = pb->GetPubKey(0, dummy, dummy);
        if (ka && kb) return *ka < *kb;
        // A key that needs a private key to derive (hardened steps) is told
        // apart by what it is (root key, path, wildcard), so that two
        // different such keys are not taken for duplicates. These order
        // before every derivable key.
        if (ka) return false;
        if (kb) return true;
        return pa->ToString(KeyStringType::COMPAT) < pb->ToString(KeyStringType::COMPAT);
    }

    ParseScriptContext ParseContext() const
    {
        return miniscript::IsTapscript(m_script_ctx) ? ParseScriptContext::IN_TR : ParseScriptContext::IN_WSH;
    }

    // Called by the miniscript parser for each key in the text. The key is appended after it
    // parsed, so a failed one leaves the list as it was.
    std::optional<Key> KeyFromText(std::span<const char> sp) const
    {
        Assert(m_out);
        const Key key = m_keys.size();
        auto pk = ParsePubkey(m_expr_index, sp, ParseContext(), *m_out, m_key_parsing_error);
        if (pk.empty()) return {};
        m_keys.emplace_back(std::move(pk));
        return key;
    }

    std::optional<std::string> ToString(const Key& key) const
    {
        return m_keys.at(key).at(0)->ToString(KeyStringType::PUBLIC);
    }

    std::optional<Key> FromPKBytes(const std::vector<unsigned char>& bytes) const
    {
        Assert(m_in);
        const Key key = m_keys.size();
        // In tapscript just keys of 32 bytes are taken; other lengths fall through to the empty
        // result, which makes the inference fail.
        if (miniscript::IsTapscript(m_script_ctx) && bytes.size() == 32) {
            const XOnlyPubKey pubkey{std::span{bytes}};
            auto prov = InferXOnlyPubkey(pubkey, *m_in);
            std::vector<std::unique_ptr<PubkeyProvider>> v;
            v.push_back(std::move(prov));
            m_keys.emplace_back(std::move(v));
            return key;
        }
        if (!miniscript::IsTapscript(m_script_ctx)) {
            const CPubKey pubkey(bytes);
            if (auto pubkey_provider = InferPubkey(pubkey, ParseContext(), *m_in)) {
                std::vector<std::unique_ptr<PubkeyProvider>> v;
                v.push_back(std::move(pubkey_provider));
                m_keys.emplace_back(std::move(v));
                return key;
            }
        }
        return {};
    }

    // A key hash can be described only if the provider knows the key behind it, as a descriptor
    // has to name the key itself.
    std::optional<Key> FromPKHBytes(const std::vector<unsigned char>& bytes) const
    {
        Assert(bytes.size() == 20);
        Assert(m_in);
        uint160 hash;
        std::copy(bytes.begin(), bytes.end(), hash.begin());
        const CKeyID keyid(hash);
        CPubKey pubkey;
        if (m_in->GetPubKey(keyid, pubkey)) {
            if (auto pubkey_provider = InferPubkey(pubkey, ParseContext(), *m_in)) {
                const Key key = m_keys.size();
                std::vector<std::unique_ptr<PubkeyProvider>> v;
                v.push_back(std::move(pubkey_provider));
                m_keys.emplace_back(std::move(v));
                return key;
            }
        }
        return {};
    }

    miniscript::MiniscriptContext MsContext() const { return m_script_ctx; }
};

// Parses one script expression and takes it off sp; what remains there is for the caller to judge.
// Functions are tried by name, and what matches none goes to the miniscript parser. The result has
// one descriptor per multipath alternative, and an empty vector means failure.
std::vector<std::unique_ptr<DescriptorImpl>> ParseScript(uint32_t& key_exp_index, std::span<const char>& sp,
                                                         ParseScriptContext ctx, FlatSigningProvider& out,
                                                         std::string& error)
{
    using script::ConsumeConst;
    std::vector<std::unique_ptr<DescriptorImpl>> ret;
    auto expr = ConsumeExpr(sp);
    // A working copy: ConsumeFunc cuts the name and the parentheses off when it matches, so func
    // is reset to expr before a new name is tried.
    std::span<const char> func = expr;

    if (ConsumeFunc("pk", func)) {
        auto pubkeys = ParsePubkey(key_exp_index, func, ctx, out, error);
        if (pubkeys.empty()) {
            error = tinyformat::format("pk(): %s", error);
            return {};
        }
        for (auto& pubkey : pubkeys) {
            ret.push_back(std::make_unique<PKDescriptor>(std::move(pubkey), ctx == ParseScriptContext::IN_TR));
        }
        return ret;
    }
    func = expr;
    // The context is tested before the name. In tr() a pkh() is thus not taken here and goes on to
    // miniscript, which hashes the 32-byte key.
    if ((ctx == ParseScriptContext::TOP_LEVEL || ctx == ParseScriptContext::IN_SH ||
         ctx == ParseScriptContext::IN_WSH) &&
        ConsumeFunc("pkh", func)) {
        auto pubkeys = ParsePubkey(key_exp_index, func, ctx, out, error);
        if (pubkeys.empty()) {
            error = tinyformat::format("pkh(): %s", error);
            return {};
        }
        for (auto& pubkey : pubkeys) ret.push_back(std::make_unique<PKHDescriptor>(std::move(pubkey)));
        return ret;
    }
    func = expr;
    if (ConsumeFunc("combo", func)) {
        if (ctx != ParseScriptContext::TOP_LEVEL) {
            error = "Can only have combo() at top level";
            return {};
        }
        auto pubkeys = ParsePubkey(key_exp_index, func, ctx, out, error);
        if (pubkeys.empty()) {
            error = tinyformat::format("combo(): %s", error);
            return {};
        }
        for (auto& pubkey : pubkeys) ret.push_back(std::make_unique<ComboDescriptor>(std::move(pubkey)));
        return ret;
    }
    func = expr;
    // The four names are tried until one matches, so at most one flag is true. The first two build
    // an OP_CHECKMULTISIG script for legacy and P2WSH, the _a forms the counting script for
    // tapscript.
    const bool multi = ConsumeFunc("multi", func);
    bool sorted_multi = false;
    if (!multi) {
        func = expr;
        sorted_multi = ConsumeFunc("sortedmulti", func);
    }
    bool multi_a = false;
    bool sorted_multi_a = false;
    if (!multi && !sorted_multi) {
        func = expr;
        multi_a = ConsumeFunc("multi_a", func);
        if (!multi_a) {
            func = expr;
            sorted_multi_a = ConsumeFunc("sortedmulti_a", func);
        }
    }
    if (multi || sorted_multi || multi_a || sorted_multi_a) {
        if ((multi || sorted_multi) && ctx != ParseScriptContext::TOP_LEVEL && ctx != ParseScriptContext::IN_SH &&
            ctx != ParseScriptContext::IN_WSH) {
            error = "Can only have multi/sortedmulti at top level, in sh(), or in wsh()";
            return {};
        }
        if ((multi_a || sorted_multi_a) && ctx != ParseScriptContext::IN_TR) {
            error = "Can only have multi_a/sortedmulti_a inside tr()";
            return {};
        }
        auto threshold = ConsumeExpr(func);
        // Unsigned, so a minus sign fails right here. The range from 1 to the number of keys can
        // be tested only after the keys are read; it also bounds the later conversion to int.
        const auto thres = ToIntegral<uint32_t>(std::string_view(threshold.data(), threshold.size()));
        if (!thres) {
            error = tinyformat::format("Multi threshold '%s' is not valid", Redacted(SpanStr(threshold)));
            return {};
        }
        std::vector<std::vector<std::unique_ptr<PubkeyProvider>>> providers;
        // Sums the key pushes, 34 bytes for a compressed key, for the P2SH limit below. The
        // alternatives of one key have the same length, so the first is enough.
        size_t script_size = 0;
        size_t max_providers_len = 0;
        while (func.size()) {
            if (!ConsumeConst(",", func)) {
                error = tinyformat::format("Multi: expected ',', got '%c'", func[0]);
                return {};
            }
            auto arg = ConsumeExpr(func);
            auto pks = ParsePubkey(key_exp_index, arg, ctx, out, error);
            if (pks.empty()) {
                error = tinyformat::format("Multi: %s", error);
                return {};
            }
            script_size += pks.at(0)->KeySize() + 1;
            max_providers_len = std::max(max_providers_len, pks.size());
            providers.emplace_back(std::move(pks));
        }
        if ((multi || sorted_multi) && (providers.empty() || providers.size() > MAX_PUBKEYS_PER_MULTISIG_DESC)) {
            error = tinyformat::format("Cannot have %u keys in multisig; must have between 1 and %d keys, inclusive",
                              providers.size(), MAX_PUBKEYS_PER_MULTISIG_DESC);
            return {};
        } else if ((multi_a || sorted_multi_a) && (providers.empty() || providers.size() > MAX_PUBKEYS_PER_MULTI_A_DESC)) {
            error = tinyformat::format("Cannot have %u keys in multi_a; must have between 1 and %d keys, inclusive",
                              providers.size(), MAX_PUBKEYS_PER_MULTI_A_DESC);
            return {};
        } else if (*thres < 1) {
            error = tinyformat::format("Multisig threshold cannot be %d, must be at least 1", *thres);
            return {};
        } else if (*thres > providers.size()) {
            error = tinyformat::format(
                "Multisig threshold cannot be larger than the number of keys; threshold is %d but only %u keys specified",
                *thres, providers.size());
            return {};
        }
        if (ctx == ParseScriptContext::TOP_LEVEL) {
            if (providers.size() > 3) {
                error = tinyformat::format("Cannot have %u pubkeys in bare multisig; only at most 3 pubkeys", providers.size());
                return {};
            }
        }
        if (ctx == ParseScriptContext::IN_SH) {
            // The 3 stands for threshold, key count and OP_CHECKMULTISIG. Fifteen compressed keys
            // make 15 * 34 + 3 = 513 bytes and pass; sixteen make 547, more than the 520 bytes
            // that a stack element such as the redeem script may have.
            if (script_size + 3 > MAX_SCRIPT_ELEMENT_SIZE_DESC) {
                error = tinyformat::format("P2SH script is too large, %d bytes is larger than %d bytes", script_size + 3,
                                  MAX_SCRIPT_ELEMENT_SIZE_DESC);
                return {};
            }
        }
        if (!SpreadAlternatives(providers, max_providers_len)) {
            error = "multi(): Multipath derivation paths have mismatched lengths";
            return {};
        }
        // Descriptor i takes alternative i of each key: multi(2,K/<0;1>,L) becomes multi(2,K/0,L)
        // and multi(2,K/1,L).
        for (size_t i = 0; i < max_providers_len; ++i) {
            std::vector<std::unique_ptr<PubkeyProvider>> pubs;
            pubs.reserve(providers.size());
            for (auto& pub : providers) pubs.emplace_back(std::move(pub.at(i)));
            if (multi || sorted_multi) {
                ret.push_back(std::make_unique<MultisigDescriptor>(*thres, std::move(pubs), sorted_multi));
            } else {
                ret.push_back(std::make_unique<MultiADescriptor>(*thres, std::move(pubs), sorted_multi_a));
            }
        }
        return ret;
    }
    func = expr;
    if (ConsumeFunc("wpkh", func)) {
        if (ctx != ParseScriptContext::TOP_LEVEL && ctx != ParseScriptContext::IN_SH) {
            error = "Can only have wpkh() at top level or inside sh()";
            return {};
        }
        // IN_WPKH is passed even inside sh(), where uncompressed keys would otherwise be accepted.
        auto pubkeys = ParsePubkey(key_exp_index, func, ParseScriptContext::IN_WPKH, out, error);
        if (pubkeys.empty()) {
            error = tinyformat::format("wpkh(): %s", error);
            return {};
        }
        for (auto& pubkey : pubkeys) ret.push_back(std::make_unique<WPKHDescriptor>(std::move(pubkey)));
        return ret;
    }
    func = expr;
    if (ConsumeFunc("sh", func)) {
        if (ctx != ParseScriptContext::TOP_LEVEL) {
            error = "Can only have sh() at top level";
            return {};
        }
        auto descs = ParseScript(key_exp_index, func, ParseScriptContext::IN_SH, out, error);
        if (descs.empty()) return {};
        // The recursive call took one expression off func, so text left in it means that sh() held
        // more than that.
        if (func.size()) {
            error = "sh(): only one script expected";
            return {};
        }
        for (auto& desc : descs) ret.push_back(std::make_unique<SHDescriptor>(std::move(desc)));
        return ret;
    }
    func = expr;
    if (ConsumeFunc("wsh", func)) {
        if (ctx != ParseScriptContext::TOP_LEVEL && ctx != ParseScriptContext::IN_SH) {
            error = "Can only have wsh() at top level or inside sh()";
            return {};
        }
        auto descs = ParseScript(key_exp_index, func, ParseScriptContext::IN_WSH, out, error);
        if (descs.empty()) return {};
        if (func.size()) {
            error = "wsh(): only one script expected";
            return {};
        }
        for (auto& desc : descs) ret.push_back(std::make_unique<WSHDescriptor>(std::move(desc)));
        return ret;
    }
    func = expr;
    if (ConsumeFunc("addr", func)) {
        if (ctx != ParseScriptContext::TOP_LEVEL) {
            error = "Can only have addr() at top level";
            return {};
        }
        CTxDestination dest = DecodeDestination(SpanStr(func));
        if (!IsValidDestination(dest)) {
            error = "Address is not valid";
            return {};
        }
        ret.push_back(std::make_unique<AddressDescriptor>(std::move(dest)));
        return ret;
    }
    func = expr;
    if (ConsumeFunc("tr", func)) {
        if (ctx != ParseScriptContext::TOP_LEVEL) {
            error = "Can only have tr at top level";
            return {};
        }
        auto arg = ConsumeExpr(func);
        auto internal_keys = ParsePubkey(key_exp_index, arg, ParseScriptContext::IN_TR, out, error);
        if (internal_keys.empty()) {
            error = tinyformat::format("tr(): %s", error);
            return {};
        }
        // The number of alternatives of the whole expression. It grows with the leaves, and parts
        // with a single alternative are cloned up to it at the end.
        size_t max_providers_len = internal_keys.size();
        std::vector<std::vector<std::unique_ptr<DescriptorImpl>>> subscripts;
        std::vector<int> depths;
        if (func.size()) {
            if (!ConsumeConst(",", func)) {
                error = tinyformat::format("tr: expected ',', got '%c'", func[0]);
                return {};
            }
            // One flag per open brace, true once its left side has been read. For {A,{B,C}}: '{'
            // gives [false], A is read at depth 1 and the comma makes [true]; the next '{' gives
            // [true, false], B is read at depth 2 and the comma makes [true, true]; C is read at
            // depth 2, then both braces close.
            std::vector<bool> branches;
            do {
                while (ConsumeConst("{", func)) {
                    branches.push_back(false);
                    // A taproot control block has room for at most 128 tree nodes, so a deeper
                    // leaf could not be spent.
                    if (branches.size() > TAPROOT_CONTROL_MAX_NODE_COUNT_DESC) {
                        error = tinyformat::format("tr() supports at most %i nesting levels", TAPROOT_CONTROL_MAX_NODE_COUNT_DESC);
                        return {};
                    }
                }
                auto sarg = ConsumeExpr(func);
                subscripts.emplace_back(ParseScript(key_exp_index, sarg, ParseScriptContext::IN_TR, out, error));
                if (subscripts.back().empty()) return {};
                max_providers_len = std::max(max_providers_len, subscripts.back().size());
                depths.push_back(branches.size());
                // A true flag on top means that the leaf just read ended a right side, so '}' must
                // follow; each one may in turn complete the level above.
                while (branches.size() && branches.back()) {
                    if (!ConsumeConst("}", func)) {
                        error = "tr(): expected '}' after script expression";
                        return {};
                    }
                    branches.pop_back();
                }
                if (branches.size() && !branches.back()) {
                    if (!ConsumeConst(",", func)) {
                        error = "tr(): expected ',' after script expression";
                        return {};
                    }
                    branches.back() = true;
                }
            } while (branches.size());
            // The loop ends when the outermost brace is closed, or right after a single leaf
            // without braces. Nothing may follow in tr() then.
            if (func.size()) {
                error = "tr(): expected ')' after script expression";
                return {};
            }
        }
        Assert(TaprootBuilder::ValidDepths(depths));
        if (!SpreadAlternatives(subscripts, max_providers_len)) {
            error = "tr(): Multipath subscripts have mismatched lengths";
            return {};
        }
        // The leaves have been brought to max_providers_len just before. A multipath internal key
        // must have that number too, while a single one is cloned below.
        if (internal_keys.size() > 1 && internal_keys.size() != max_providers_len) {
            error = "tr(): Multipath internal key mismatches multipath subscripts lengths";
            return {};
        }
        while (internal_keys.size() < max_providers_len) internal_keys.push_back(internal_keys.at(0)->Clone());
        for (size_t i = 0; i < max_providers_len; ++i) {
            std::vector<std::unique_ptr<DescriptorImpl>> this_subs;
            this_subs.reserve(subscripts.size());
            for (auto& subs : subscripts) this_subs.emplace_back(std::move(subs.at(i)));
            ret.push_back(std::make_unique<TRDescriptor>(std::move(internal_keys.at(i)), std::move(this_subs), depths));
        }
        return ret;
    }
    func = expr;
    if (ConsumeFunc("rawtr", func)) {
        if (ctx != ParseScriptContext::TOP_LEVEL) {
            error = "Can only have rawtr at top level";
            return {};
        }
        auto arg = ConsumeExpr(func);
        if (func.size()) {
            error = "rawtr(): only one key expected.";
            return {};
        }
        auto output_keys = ParsePubkey(key_exp_index, arg, ParseScriptContext::IN_TR, out, error);
        if (output_keys.empty()) {
            error = tinyformat::format("rawtr(): %s", error);
            return {};
        }
        for (auto& pubkey : output_keys) ret.push_back(std::make_unique<RawTRDescriptor>(std::move(pubkey)));
        return ret;
    }
    func = expr;
    if (ConsumeFunc("raw", func)) {
        if (ctx != ParseScriptContext::TOP_LEVEL) {
            error = "Can only have raw() at top level";
            return {};
        }
        const std::string str = SpanStr(func);
        if (!IsHex(str)) {
            error = "Raw script is not hex";
            return {};
        }
        const auto bytes = ParseHex(str);
        ret.push_back(std::make_unique<RawDescriptor>(CScript(bytes.begin(), bytes.end())));
        return ret;
    }

    // Miniscript.
    KeyParser parser(&out, nullptr,
                     ctx == ParseScriptContext::IN_WSH ? miniscript::MiniscriptContext::P2WSH
                                                       : miniscript::MiniscriptContext::TAPSCRIPT,
                     key_exp_index);
    // expr is still the whole expression here. Outside wsh() it is parsed as tapscript, so a
    // miniscript at a place where none is allowed is still recognised and gets the specific
    // message below.
    auto node = miniscript::internal::Parse<uint32_t>(expr, parser);
    // A bad key explains the failure better than the general message at the end, so it is reported
    // first and without regard to the node.
    if (!parser.m_key_parsing_error.empty()) {
        error = std::move(parser.m_key_parsing_error);
        return {};
    }
    if (node) {
        if (ctx != ParseScriptContext::IN_WSH && ctx != ParseScriptContext::IN_TR) {
            error = "Miniscript expressions can only be used in wsh or tr.";
            return {};
        }
        if (!node->IsSane() || node->IsNotSatisfiable()) {
            // Looks for the part to blame, so that a long expression is not reported as a whole.
            // There is none when the node is sane but cannot be satisfied; the message then names
            // the full expression.
            const auto* insane_node = node->FindInsaneSub();
            if (!insane_node) insane_node = &*node;
            if (const auto str = insane_node->ToString(parser)) error = *str;
            if (!insane_node->IsValid()) {
                error += " is invalid";
            } else if (node->IsSane()) {
                error += " is not satisfiable";
            } else {
                error += " is not sane";
                // The reasons are tested in turn and the first that applies is named. A missing
                // signature counts against the full expression alone, since a part of it, such as
                // a hash lock, may well do without one.
                if (!insane_node->IsNonMalleable()) {
                    error += ": malleable witnesses exist";
                } else if (insane_node == &*node && !insane_node->NeedsSignature()) {
                    error += ": witnesses without signature exist";
                } else if (!insane_node->CheckTimeLocksMix()) {
                    error += ": contains mixes of timelocks expressed in blocks and seconds";
                } else if (!insane_node->CheckDuplicateKey()) {
                    error += ": contains duplicate public keys";
                } else if (!insane_node->ValidSatisfactions()) {
                    error += ": needs witnesses that may exceed resource limits";
                }
            }
            return {};
        }
        // A sane miniscript requires a signature and so contains a key. num_multipath is therefore
        // at least 1 and the loop below makes a descriptor.
        CHECK_NONFATAL(!parser.m_keys.empty());
        size_t num_multipath = 0;
        for (const auto& k : parser.m_keys) num_multipath = std::max(num_multipath, k.size());
        if (!SpreadAlternatives(parser.m_keys, num_multipath)) {
            error = "Miniscript: Multipath derivation paths have mismatched lengths";
            return {};
        }
        for (size_t i = 0; i < num_multipath; ++i) {
            std::vector<std::unique_ptr<PubkeyProvider>> pubs;
            pubs.reserve(parser.m_keys.size());
            for (auto& pub : parser.m_keys) pubs.emplace_back(std::move(pub.at(i)));
            // The node refers to keys by index, so one structure fits each alternative: it is
            // cloned, and the key list beside it is what changes.
            ret.push_back(std::make_unique<MiniscriptDescriptor>(std::move(pubs), node->Clone()));
        }
        return ret;
    }
    if (ctx == ParseScriptContext::IN_SH) {
        error = "A function is needed within P2SH";
        return {};
    } else if (ctx == ParseScriptContext::IN_WSH) {
        error = "A function is needed within P2WSH";
        return {};
    }
    // Redacted, because a private key typed where a function belongs would otherwise be repeated
    // in the message.
    error = tinyformat::format("'%s' is not a valid descriptor function", Redacted(SpanStr(expr)));
    return {};
}

// The reverse of ParseScript: describes a script as closely as the provider's knowledge allows. A
// hash can be opened only if the provider has the key or script behind it; otherwise the script
// falls through to more general forms. Below top level nullptr means "not understood", and the
// level above then looks for another form. At top level raw() is the last resort.
std::unique_ptr<DescriptorImpl> InferScript(const CScript& script, ParseScriptContext ctx,
                                            const SigningProvider& provider)
{
    // The tapscript form of pk(): the push opcode 32, the key and OP_CHECKSIG, 1 + 32 + 1 = 34
    // bytes.
    if (ctx == ParseScriptContext::IN_TR && script.size() == 34 && script[0] == 32 && script[33] == OP_CHECKSIG) {
        const XOnlyPubKey key{std::span{script}.subspan(1, 32)};
        return std::make_unique<PKDescriptor>(InferXOnlyPubkey(key, provider), true);
    }
    if (ctx == ParseScriptContext::IN_TR) {
        if (const auto match = MatchMultiA(script)) {
            std::vector<std::unique_ptr<PubkeyProvider>> keys;
            keys.reserve(match->second.size());
            bool ok = true;
            for (const auto keyspan : match->second) {
                if (keyspan.size() != 32) {
                    ok = false;
                    break;
                }
                keys.push_back(InferXOnlyPubkey(XOnlyPubKey{keyspan}, provider));
            }
            // The script does not tell whether its keys were sorted, so the plain form is chosen,
            // with the keys in script order. A key of another length drops the match and leaves
            // the script to miniscript below.
            if (ok) return std::make_unique<MultiADescriptor>(match->first, std::move(keys));
        }
    }

    std::vector<std::vector<unsigned char>> data;
    const TxoutType txntype = ClassifyScript(script, data);
    // The forms that use it hold full-length keys or their hashes; tapscript leaves are covered by
    // the two cases above and by miniscript.
    const bool legacy_ctx = ctx == ParseScriptContext::TOP_LEVEL || ctx == ParseScriptContext::IN_SH ||
                            ctx == ParseScriptContext::IN_WSH;

    if (txntype == TxoutType::PUBKEY && legacy_ctx) {
        const CPubKey pubkey(data[0]);
        if (auto pubkey_provider = InferPubkey(pubkey, ctx, provider)) {
            return std::make_unique<PKDescriptor>(std::move(pubkey_provider));
        }
    }
    if (txntype == TxoutType::PUBKEYHASH && legacy_ctx) {
        uint160 hash;
        std::copy(data[0].begin(), data[0].end(), hash.begin());
        const CKeyID keyid(hash);
        CPubKey pubkey;
        if (provider.GetPubKey(keyid, pubkey)) {
            if (auto pubkey_provider = InferPubkey(pubkey, ctx, provider)) {
                return std::make_unique<PKHDescriptor>(std::move(pubkey_provider));
            }
        }
    }
    if (txntype == TxoutType::WITNESS_V0_KEYHASH &&
        (ctx == ParseScriptContext::TOP_LEVEL || ctx == ParseScriptContext::IN_SH)) {
        uint160 hash;
        std::copy(data[0].begin(), data[0].end(), hash.begin());
        const CKeyID keyid(hash);
        CPubKey pubkey;
        if (provider.GetPubKey(keyid, pubkey)) {
            // IN_WPKH makes InferPubkey refuse an uncompressed key, which wpkh() could not be
            // parsed with either.
            if (auto pubkey_provider = InferPubkey(pubkey, ParseScriptContext::IN_WPKH, provider)) {
                return std::make_unique<WPKHDescriptor>(std::move(pubkey_provider));
            }
        }
    }
    if (txntype == TxoutType::MULTISIG && legacy_ctx) {
        bool ok = true;
        std::vector<std::unique_ptr<PubkeyProvider>> providers;
        // data has the threshold first, the key count last and the keys between them: 2-of-3 gives
        // five entries, and i runs from 1 to 3.
        for (size_t i = 1; i + 1 < data.size(); ++i) {
            const CPubKey pubkey(data[i]);
            if (auto pubkey_provider = InferPubkey(pubkey, ctx, provider)) {
                providers.push_back(std::move(pubkey_provider));
            } else {
                ok = false;
                break;
            }
        }
        if (ok) return std::make_unique<MultisigDescriptor>((int)data[0][0], std::move(providers));
    }
    if (txntype == TxoutType::SCRIPTHASH && ctx == ParseScriptContext::TOP_LEVEL) {
        uint160 hash;
        std::copy(data[0].begin(), data[0].end(), hash.begin());
        const CScriptID scriptid(hash);
        CScript subscript;
        if (provider.GetCScript(scriptid, subscript)) {
            // If the provider lacks the redeem script, or the script inside is not understood,
            // nothing is returned here and the output ends up as addr() further down.
            if (auto sub = InferScript(subscript, ParseScriptContext::IN_SH, provider)) {
                return std::make_unique<SHDescriptor>(std::move(sub));
            }
        }
    }
    if (txntype == TxoutType::WITNESS_V0_SCRIPTHASH &&
        (ctx == ParseScriptContext::TOP_LEVEL || ctx == ParseScriptContext::IN_SH)) {
        // The output holds the SHA256 of the script, while the provider files scripts by HASH160,
        // which is RIPEMD160 over that SHA256. One more hash therefore gives the id to look up.
        const CScriptID scriptid{RIPEMD160(data[0])};
        CScript subscript;
        if (provider.GetCScript(scriptid, subscript)) {
            if (auto sub = InferScript(subscript, ParseScriptContext::IN_WSH, provider)) {
                return std::make_unique<WSHDescriptor>(std::move(sub));
            }
        }
    }
    if (txntype == TxoutType::WITNESS_V1_TAPROOT && ctx == ParseScriptContext::TOP_LEVEL) {
        const XOnlyPubKey pubkey{std::span{data[0]}};
        TaprootSpendData tap;
        if (provider.GetTaprootSpendData(pubkey, tap)) {
            // Splits the known spend data back into leaves with their depths. One leaf with
            // another version, or one that cannot be inferred, spoils the whole tree, as tr() has
            // to describe all of it; the output is then described by its key alone.
            if (const auto tree = InferTaprootTree(tap, pubkey)) {
                std::vector<std::unique_ptr<DescriptorImpl>> subscripts;
                std::vector<int> depths;
                bool ok = true;
                for (const auto& [depth, script_bytes, leaf_ver] : *tree) {
                    std::unique_ptr<DescriptorImpl> subdesc;
                    if (leaf_ver == TRDescriptor::TAPROOT_LEAF_TAPSCRIPT_DESC) {
                        subdesc = InferScript(CScript(script_bytes.begin(), script_bytes.end()),
                                              ParseScriptContext::IN_TR, provider);
                    }
                    if (!subdesc) {
                        ok = false;
                        break;
                    }
                    subscripts.push_back(std::move(subdesc));
                    depths.push_back(depth);
                }
                if (ok) {
                    auto key = InferXOnlyPubkey(tap.internal_key, provider);
                    return std::make_unique<TRDescriptor>(std::move(key), std::move(subscripts), std::move(depths));
                }
            }
        }
        // rawtr() names the output key and claims nothing about a tree. A key that is no valid
        // point goes on to addr() instead.
        if (pubkey.IsFullyValid()) {
            return std::make_unique<RawTRDescriptor>(InferXOnlyPubkey(pubkey, provider));
        }
    }

    if (ctx == ParseScriptContext::IN_WSH || ctx == ParseScriptContext::IN_TR) {
        const auto script_ctx = ctx == ParseScriptContext::IN_WSH ? miniscript::MiniscriptContext::P2WSH
                                                                  : miniscript::MiniscriptContext::TAPSCRIPT;
        // KeyParser wants a counter for expression indices. Keys inferred from a script get index
        // 0 and do not advance it.
        uint32_t key_exp_index = 0;
        KeyParser parser(nullptr, &provider, script_ctx, key_exp_index);
        auto node = miniscript::FromScript(script, parser);
        if (node && node->IsSane()) {
            std::vector<std::unique_ptr<PubkeyProvider>> keys;
            keys.reserve(parser.m_keys.size());
            // Keys that come from a script have a single alternative, so the first entry is the
            // whole list.
            for (auto& key : parser.m_keys) keys.emplace_back(std::move(key.at(0)));
            return std::make_unique<MiniscriptDescriptor>(std::move(keys), std::move(*node));
        }
    }

    // addr() and raw() are valid at top level alone, as in ParseScript. Further in, nullptr lets
    // the caller describe the enclosing output instead.
    if (ctx != ParseScriptContext::TOP_LEVEL) return nullptr;

    CTxDestination dest;
    if (ExtractDestination(script, dest)) {
        // The destination is used only if it leads back to the same script. If it does not, an
        // address would describe another output, and raw() keeps the script byte for byte.
        if (GetScriptForDestination(dest) == script) return std::make_unique<AddressDescriptor>(std::move(dest));
    }
    return std::make_unique<RawDescriptor>(script);
}

} // namespace

// Entry point for text. Returns one descriptor per multipath alternative, or none with error set.
// Private keys from the text go to out and not into the descriptors; out may have received some
// even when parsing fails, so the result has to be looked at first.
std::vector<std::unique_ptr<Descriptor>> ParseDescriptor(const std::string& descriptor, FlatSigningProvider& out,
                                                         std::string& error, bool require_checksum)
{
    std::span<const char> sp{descriptor};
    if (!CheckDescriptorChecksum(sp, require_checksum, error)) return {};
    uint32_t key_exp_index = 0;
    error.clear();
    auto ret = ParseScript(key_exp_index, sp, ParseScriptContext::TOP_LEVEL, out, error);
    // Both tests are needed: ParseScript takes a single expression, so for pk(K),pk(L) it succeeds
    // with the first and leaves the rest in sp.
    if (sp.size() == 0 && !ret.empty()) {
        std::vector<std::unique_ptr<Descriptor>> descs;
        descs.reserve(ret.size());
        for (auto& r : ret) descs.emplace_back(std::unique_ptr<Descriptor>(std::move(r)));
        return descs;
    }
    // Text after the expression is a failure with a message of its own.
    if (error.empty()) error = "Unexpected text after the descriptor expression";
    return {};
}

// At top level InferScript ends in raw() for a script that nothing else fits, so the result is not
// null.
std::unique_ptr<Descriptor> InferDescriptor(const CScript& script, const SigningProvider& provider)
{
    return InferScript(script, ParseScriptContext::TOP_LEVEL, provider);
}

// Hashes the compat text with its checksum, so the id does not depend on whether h or ' was typed.
// Changing how a descriptor prints in that form would give existing descriptors new ids.
uint256 DescriptorID(const Descriptor& desc)
{
    const std::string desc_str = desc.ToString(/*compat_format=*/true);
    uint256 id;
    CSHA256().Write((unsigned char*)desc_str.data(), desc_str.size()).Finalize(id.begin());
    return id;
}

std::string RedactPrivateKeyText(std::string_view text) { return Redacted(text); }
