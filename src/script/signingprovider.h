// Signing providers: where signing, solving and describing code finds keys,
// scripts, key origins and taproot trees by identifier, instead of holding
// them itself. Lookups answer a bool and write their out parameter only when
// they answer true; an unknown id is never an error.
//
// Also the taproot tree records the providers hand out: TaprootBuilder
// (leaves in depth-first order -> output key and control blocks),
// TaprootSpendData (what spending needs) and InferTaprootTree (the reverse).
//
// Thread-safety: FillableSigningProvider guards its maps with cs_KeyStore;
// every other type here is a value used by one thread at a time.
#ifndef VELTRIX_SCRIPT_SIGNINGPROVIDER_H
#define VELTRIX_SCRIPT_SIGNINGPROVIDER_H

#include <addresstype.h>
#include <key.h>
#include <musig.h>
#include <outputtype.h>
#include <pubkey.h>
#include <script/script.h>
#include <sync.h>
#include <uint256.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

// Where a key comes from: the master key's fingerprint and the derivation
// path (hardened indexes carry bit 31).
struct KeyOriginInfo {
    unsigned char fingerprint[4]{};
    std::vector<uint32_t> path;

    friend bool operator==(const KeyOriginInfo& a, const KeyOriginInfo& b)
    {
        return std::equal(a.fingerprint, a.fingerprint + 4, b.fingerprint) && a.path == b.path;
    }
    friend bool operator<(const KeyOriginInfo& a, const KeyOriginInfo& b)
    {
        const int c = std::memcmp(a.fingerprint, b.fingerprint, 4);
        if (c != 0) return c < 0;
        return a.path < b.path;
    }
    void clear()
    {
        std::fill(fingerprint, fingerprint + 4, 0);
        path.clear();
    }
};

// What spending a taproot output needs: internal key, merkle root (null
// without a tree or when unknown) and the known leaves with the control
// blocks that prove them (shortest first).
struct ShortestVectorFirstComparator {
    bool operator()(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) const
    {
        if (a.size() != b.size()) return a.size() < b.size();
        return a < b;
    }
};

struct TaprootSpendData {
    XOnlyPubKey internal_key;
    uint256 merkle_root;
    std::map<std::pair<std::vector<unsigned char>, int>,
             std::set<std::vector<unsigned char>, ShortestVectorFirstComparator>>
        scripts;

    // Fills what this record lacks from other; on conflicting keys or roots
    // this record's value stays.
    void Merge(TaprootSpendData other);
};

// Builds a BIP341 script tree from leaves given depth-first with their
// depths. An addition that is not a depth-first walk of one binary tree
// makes the builder invalid for good; callers check IsComplete().
class TaprootBuilder
{
public:
    struct LeafInfo {
        std::vector<unsigned char> script;
        int leaf_version;
        std::vector<uint256> merkle_branch;
    };
    struct NodeInfo {
        uint256 hash;
        std::vector<LeafInfo> leaves;
    };

private:
    bool m_valid = true;
    std::vector<std::optional<NodeInfo>> m_branch;
    XOnlyPubKey m_internal_key;
    XOnlyPubKey m_output_key;
    bool m_parity = false;

    static NodeInfo Combine(NodeInfo&& a, NodeInfo&& b);
    void Insert(NodeInfo&& node, int depth);

public:
    // Whether leaves at these depths, in this order, form a complete tree.
    static bool ValidDepths(const std::vector<int>& depths);

    // leaf_version must be even (fatal assertion otherwise). An untracked
    // leaf is in the tree but gets no control block.
    TaprootBuilder& Add(int depth, std::span<const unsigned char> script, int leaf_version, bool track = true);
    // A subtree known only by its hash.
    TaprootBuilder& AddOmitted(int depth, const uint256& hash);

    bool IsValid() const { return m_valid; }
    bool IsComplete() const { return m_valid && (m_branch.empty() || (m_branch.size() == 1 && m_branch[0].has_value())); }
    // Requires IsComplete() and a valid internal key.
    TaprootBuilder& Finalize(const XOnlyPubKey& internal_key);
    WitnessV1Taproot GetOutput() { return WitnessV1Taproot{m_output_key}; }
    // Requires a finalized, complete builder.
    TaprootSpendData GetSpendData() const;
    // (depth, leaf version, script) of every tracked leaf; requires IsComplete().
    std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> GetTreeTuples() const;
};

// The leaves (depth, script, leaf version) of the tree that spend data
// reveals for output, depth first; no value unless it is complete and
// consistent with output.
std::optional<std::vector<std::tuple<int, std::vector<unsigned char>, int>>>
InferTaprootTree(const TaprootSpendData& spenddata, const XOnlyPubKey& output);

// The lookup interface. The defaults answer false, empty or nothing.
class SigningProvider
{
public:
    virtual ~SigningProvider() = default;
    virtual bool GetCScript(const CScriptID& /*scriptid*/, CScript& /*script*/) const { return false; }
    virtual bool HaveCScript(const CScriptID& /*scriptid*/) const { return false; }
    virtual bool GetPubKey(const CKeyID& /*address*/, CPubKey& /*pubkey*/) const { return false; }
    virtual bool GetKey(const CKeyID& /*address*/, CKey& /*key*/) const { return false; }
    virtual bool HaveKey(const CKeyID& /*address*/) const { return false; }
    virtual bool GetKeyOrigin(const CKeyID& /*keyid*/, KeyOriginInfo& /*info*/) const { return false; }
    virtual bool GetTaprootSpendData(const XOnlyPubKey& /*output_key*/, TaprootSpendData& /*spenddata*/) const { return false; }
    virtual bool GetTaprootBuilder(const XOnlyPubKey& /*output_key*/, TaprootBuilder& /*builder*/) const { return false; }
    virtual std::vector<CPubKey> GetMuSig2ParticipantPubkeys(const CPubKey& /*pubkey*/) const { return {}; }
    virtual std::map<CPubKey, std::vector<CPubKey>> GetAllMuSig2ParticipantPubkeys() const { return {}; }
    // MuSig2 secret nonces by session id; a provider without a store keeps
    // nothing (the nonce passed in is then destroyed and wiped).
    virtual void SetMuSig2SecNonce(const uint256& /*session_id*/, MuSig2SecNonce&& /*nonce*/) const {}
    virtual std::optional<std::reference_wrapper<MuSig2SecNonce>> GetMuSig2SecNonce(const uint256& /*session_id*/) const
    {
        return std::nullopt;
    }
    virtual void DeleteMuSig2Session(const uint256& /*session_id*/) const {}

    // Through the two key ids of the x-only key, even Y first.
    bool GetKeyByXOnly(const XOnlyPubKey& pubkey, CKey& key) const;
    bool GetPubKeyByXOnly(const XOnlyPubKey& pubkey, CPubKey& out) const;
    bool GetKeyOriginByXOnly(const XOnlyPubKey& pubkey, KeyOriginInfo& info) const;
};

// A provider that knows nothing.
extern const SigningProvider& EMPTY_PROVIDER;

// A plain bundle of ordered maps, filled by descriptor expansion and merged.
struct FlatSigningProvider final : public SigningProvider {
    std::map<CScriptID, CScript> scripts;
    std::map<CKeyID, CPubKey> pubkeys;
    std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>> origins;
    std::map<CKeyID, CKey> keys;
    std::map<XOnlyPubKey, TaprootBuilder> taproot_trees;
    std::map<CPubKey, std::vector<CPubKey>> musig2_participants;
    // Not owned: the nonce store of whoever set it, which outlives this
    // provider and its copies. Null: no store.
    std::map<uint256, MuSig2SecNonce>* musig2_secnonces{nullptr};

    bool GetCScript(const CScriptID& scriptid, CScript& script) const override;
    bool GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const override;
    bool HaveKey(const CKeyID& keyid) const override;
    bool GetKey(const CKeyID& keyid, CKey& key) const override;
    bool GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const override;
    bool GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const override;
    std::vector<CPubKey> GetMuSig2ParticipantPubkeys(const CPubKey& pubkey) const override;
    std::map<CPubKey, std::vector<CPubKey>> GetAllMuSig2ParticipantPubkeys() const override;
    void SetMuSig2SecNonce(const uint256& session_id, MuSig2SecNonce&& nonce) const override;
    std::optional<std::reference_wrapper<MuSig2SecNonce>> GetMuSig2SecNonce(const uint256& session_id) const override;
    void DeleteMuSig2Session(const uint256& session_id) const override;

    // Moves in b's entries whose ids are new here; on a conflict this
    // provider's entry stays and b keeps its own.
    FlatSigningProvider& Merge(FlatSigningProvider&& b);
};

// A locked store of keys and redeem scripts that only grows.
class FillableSigningProvider : public SigningProvider
{
protected:
    using KeyMap = std::map<CKeyID, CKey>;
    using ScriptMap = std::map<CScriptID, CScript>;

    KeyMap mapKeys;
    ScriptMap mapScripts;

    // Records the P2WPKH script of a compressed key; cs_KeyStore is held.
    void LearnRelatedScripts(const CPubKey& pubkey);

public:
    mutable RecursiveMutex cs_KeyStore;

    virtual bool AddKeyPubKey(const CKey& key, const CPubKey& pubkey);
    virtual bool AddKey(const CKey& key) { return AddKeyPubKey(key, key.GetPubKey()); }
    virtual std::set<CKeyID> GetKeys() const;
    // Refuses scripts above 520 bytes.
    virtual bool AddCScript(const CScript& redeemScript);
    virtual std::set<CScriptID> GetCScripts() const;

    bool GetPubKey(const CKeyID& address, CPubKey& vchPubKeyOut) const override;
    bool HaveKey(const CKeyID& address) const override;
    bool GetKey(const CKeyID& address, CKey& keyOut) const override;
    bool HaveCScript(const CScriptID& hash) const override;
    bool GetCScript(const CScriptID& hash, CScript& redeemScriptOut) const override;
};

// Forwards to another provider (which must outlive it), hiding its private
// keys and/or key origins.
class HidingSigningProvider : public SigningProvider
{
    const bool m_hide_secret;
    const bool m_hide_origin;
    const SigningProvider* m_provider;

public:
    HidingSigningProvider(const SigningProvider* provider, bool hide_secret, bool hide_origin)
        : m_hide_secret(hide_secret), m_hide_origin(hide_origin), m_provider(provider) {}

    bool GetCScript(const CScriptID& scriptid, CScript& script) const override;
    bool GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool GetKey(const CKeyID& keyid, CKey& key) const override;
    bool GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const override;
    bool GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const override;
    bool GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const override;
    std::vector<CPubKey> GetMuSig2ParticipantPubkeys(const CPubKey& pubkey) const override;
    std::map<CPubKey, std::vector<CPubKey>> GetAllMuSig2ParticipantPubkeys() const override;
    void SetMuSig2SecNonce(const uint256& session_id, MuSig2SecNonce&& nonce) const override;
    std::optional<std::reference_wrapper<MuSig2SecNonce>> GetMuSig2SecNonce(const uint256& session_id) const override;
    void DeleteMuSig2Session(const uint256& session_id) const override;
};

// Owns several providers and asks them in turn; the first true answer wins.
class MultiSigningProvider : public SigningProvider
{
    std::vector<std::unique_ptr<SigningProvider>> m_providers;

public:
    void AddProvider(std::unique_ptr<SigningProvider> provider);

    bool GetCScript(const CScriptID& scriptid, CScript& script) const override;
    bool GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool GetKey(const CKeyID& keyid, CKey& key) const override;
    bool GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const override;
    bool GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const override;
    bool GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const override;
};

// The key that controls dest, or the all-zero id when none does.
CKeyID GetKeyForDestination(const SigningProvider& store, const CTxDestination& dest);

// Records script (and for the segwit types its witness program script) and
// returns the destination paying to it. type must be LEGACY, P2SH_SEGWIT or
// BECH32 (fatal assertion otherwise).
CTxDestination AddAndGetDestinationForScript(FlatSigningProvider& keystore, const CScript& script, OutputType type);

#endif // VELTRIX_SCRIPT_SIGNINGPROVIDER_H
