// Output descriptors: texts naming a family of output scripts with the keys
// and derivation paths behind them. ParseDescriptor reads them (with an
// optional checksum and multipath keys), Expand turns them into scripts at a
// derivation position, the text forms print them back, and InferDescriptor
// explains a script through what a signing provider knows.
//
// Descriptors are immutable after construction; any thread may use one at
// once. Parsing and inference are pure functions of their arguments.
#ifndef VELTRIX_SCRIPT_DESCRIPTOR_H
#define VELTRIX_SCRIPT_DESCRIPTOR_H

#include <outputtype.h>
#include <pubkey.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <uint256.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

using ExtPubKeyMap = std::unordered_map<uint32_t, CExtPubKey>;

// Extended public keys reached while deriving, per key-expression index, so
// that a later expansion needs no private key.
class DescriptorCache
{
public:
    using XpubByIndexMap = std::unordered_map<uint32_t, CExtPubKey>;

    void CacheParentExtPubKey(uint32_t key_exp_pos, const CExtPubKey& xpub);
    bool GetCachedParentExtPubKey(uint32_t key_exp_pos, CExtPubKey& xpub) const;
    void CacheDerivedExtPubKey(uint32_t key_exp_pos, uint32_t der_index, const CExtPubKey& xpub);
    bool GetCachedDerivedExtPubKey(uint32_t key_exp_pos, uint32_t der_index, CExtPubKey& xpub) const;
    void CacheLastHardenedExtPubKey(uint32_t key_exp_pos, const CExtPubKey& xpub);
    bool GetCachedLastHardenedExtPubKey(uint32_t key_exp_pos, CExtPubKey& xpub) const;

    XpubByIndexMap GetCachedParentExtPubKeys() const { return m_parent_xpub_map; }
    std::unordered_map<uint32_t, XpubByIndexMap> GetCachedDerivedExtPubKeys() const { return m_derived_xpubs; }
    XpubByIndexMap GetCachedLastHardenedExtPubKeys() const { return m_last_hardened_xpub_map; }

    // Adds other's entries; returns exactly the ones that were new here.
    // Throws std::runtime_error on an entry that differs from a stored one.
    DescriptorCache MergeAndDiff(const DescriptorCache& other);

    ~DescriptorCache() = default;

private:
    std::unordered_map<uint32_t, XpubByIndexMap> m_derived_xpubs;
    XpubByIndexMap m_parent_xpub_map;
    XpubByIndexMap m_last_hardened_xpub_map;
};

// The private key and chain code at the end of each extended key's fixed
// path, filled while expanding private keys of many positions in one call,
// so the path is derived once instead of once per position. Use it with one
// provider of private keys only, and keep it no longer than the call: it
// holds secrets.
class PrivatePathCache
{
public:
    struct PathEnd {
        bool ok{false};
        CKey key;
        ChainCode chaincode;
        // Set when the ranged step after the path is unhardened.
        CPubKey pubkey;
    };
    std::map<const void*, PathEnd> m_ends;
};

struct Descriptor {
    virtual ~Descriptor() = default;

    virtual bool IsRange() const = 0;
    virtual bool IsSolvable() const = 0;
    // The public text (compat: hardened steps always with an apostrophe),
    // with checksum.
    virtual std::string ToString(bool compat_format = false) const = 0;
    virtual bool IsSingleType() const = 0;
    virtual bool HavePrivateKeys(const SigningProvider& provider) const = 0;
    // True when some key's private key was written; out is complete anyway.
    virtual bool ToPrivateString(const SigningProvider& provider, std::string& out) const = 0;
    virtual bool ToNormalizedString(const SigningProvider& provider, std::string& out,
                                    const DescriptorCache* cache = nullptr) const = 0;
    virtual bool Expand(int pos, const SigningProvider& provider, std::vector<CScript>& output_scripts,
                        FlatSigningProvider& out, DescriptorCache* write_cache = nullptr) const = 0;
    virtual bool ExpandFromCache(int pos, const DescriptorCache& read_cache, std::vector<CScript>& output_scripts,
                                 FlatSigningProvider& out) const = 0;
    virtual void ExpandPrivate(int pos, const SigningProvider& provider, FlatSigningProvider& out) const = 0;
    // The same, sharing the derived paths of cache across calls.
    virtual void ExpandPrivateWithPaths(int pos, const SigningProvider& provider, FlatSigningProvider& out,
                                        PrivatePathCache&) const
    {
        ExpandPrivate(pos, provider, out);
    }
    virtual std::optional<OutputType> GetOutputType() const = 0;
    virtual std::optional<int64_t> ScriptSize() const = 0;
    virtual std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const = 0;
    virtual std::optional<int64_t> MaxSatisfactionElems() const = 0;
    virtual void GetPubKeys(std::set<CPubKey>& pubkeys, std::set<CExtPubKey>& ext_pubs) const = 0;
    virtual std::vector<std::string> Warnings() const = 0;
    virtual uint32_t GetMaxKeyExpr() const = 0;
    virtual size_t GetKeyCount() const = 0;
};

// Orders extended keys for the sets of GetPubKeys.
bool operator<(const CExtPubKey& a, const CExtPubKey& b);

// One descriptor per multipath alternative; empty with a message in error on
// failure. Private keys found in the text go to out.
std::vector<std::unique_ptr<Descriptor>> ParseDescriptor(const std::string& descriptor, FlatSigningProvider& out,
                                                         std::string& error, bool require_checksum = false);

// The text with every run that decodes as a private key (WIF or extended,
// under any network's prefix) replaced by "<private key>": for error
// messages that quote what a user typed.
std::string RedactPrivateKeyText(std::string_view text);

// The checksum of the part before '#', or "" when it has an invalid
// character or a wrong checksum.
std::string GetDescriptorChecksum(const std::string& descriptor);

// The most specific descriptor of script that provider allows; never null.
std::unique_ptr<Descriptor> InferDescriptor(const CScript& script, const SigningProvider& provider);

// SHA-256 of the compat text with checksum.
uint256 DescriptorID(const Descriptor& desc);

// Checksum primitives (BIP 380).
std::string DescriptorChecksum(std::span<const char> span);
bool CheckDescriptorChecksum(std::span<const char>& sp, bool require_checksum, std::string& error,
                             std::string* out_checksum = nullptr);
std::string AddChecksum(const std::string& str);

#endif // VELTRIX_SCRIPT_DESCRIPTOR_H
