/*
 * Answers the lookups that signing makes by hash or key: scripts, public and secret keys, origins
 * and Taproot trees. The answers come from plain maps, a locked store, a filter around another
 * provider, or a list of providers tried in order. The Taproot builder takes leaves depth-first,
 * must be complete before Finalize fixes the output key, and only then yields spend data;
 * InferTaprootTree goes the other way, from spend data back to leaves. MuSig2 secret nonces sit in
 * a store reached through a pointer, so const providers can add and erase them.
 * FillableSigningProvider guards its maps with cs_KeyStore; the other providers here take no lock.
 */
#include <script/signingprovider.h>

#include <logging.h>
#include <script/interpreter.h>
#include <util/check.h>

#include <algorithm>

namespace {
const SigningProvider g_empty_provider{};

// Copies the mapped value out on a hit. On a miss value is left untouched, so callers must test
// the result before using it.
template <typename M, typename K, typename V>
bool LookupHelper(const M& map, const K& key, V& value)
{
    auto it = map.find(key);
    if (it == map.end()) return false;
    value = it->second;
    return true;
}

// Moves the entries of src whose keys dst lacks; the rest stay in src.
template <typename M>
void MergeMap(M& dst, M& src)
{
    for (auto it = src.begin(); it != src.end();) {
        // Taken before extract, which unlinks the node and would leave no way to step on from it.
        auto next = std::next(it);
        if (!dst.contains(it->first)) dst.insert(src.extract(it));
        it = next;
    }
}
} // namespace

const SigningProvider& EMPTY_PROVIDER = g_empty_provider;

// An x-only key has lost the parity of its y coordinate, so the full key may be filed under more
// than one id. Each candidate is tried in turn and the first hit wins; the two lookups below work
// the same way.
bool SigningProvider::GetKeyByXOnly(const XOnlyPubKey& pubkey, CKey& key) const
{
    for (const auto& id : pubkey.GetKeyIDs()) {
        if (GetKey(id, key)) return true;
    }
    return false;
}

bool SigningProvider::GetPubKeyByXOnly(const XOnlyPubKey& pubkey, CPubKey& out) const
{
    for (const auto& id : pubkey.GetKeyIDs()) {
        if (GetPubKey(id, out)) return true;
    }
    return false;
}

bool SigningProvider::GetKeyOriginByXOnly(const XOnlyPubKey& pubkey, KeyOriginInfo& info) const
{
    for (const auto& id : pubkey.GetKeyIDs()) {
        if (GetKeyOrigin(id, info)) return true;
    }
    return false;
}

// FlatSigningProvider

bool FlatSigningProvider::GetCScript(const CScriptID& scriptid, CScript& script) const
{
    return LookupHelper(scripts, scriptid, script);
}
bool FlatSigningProvider::GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const
{
    return LookupHelper(pubkeys, keyid, pubkey);
}
bool FlatSigningProvider::GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const
{
    auto it = origins.find(keyid);
    if (it == origins.end()) return false;
    // The map value is a pair, and only its second half is the origin.
    info = it->second.second;
    return true;
}
bool FlatSigningProvider::HaveKey(const CKeyID& keyid) const { return keys.contains(keyid); }
bool FlatSigningProvider::GetKey(const CKeyID& keyid, CKey& key) const { return LookupHelper(keys, keyid, key); }

// The stored builder must already be finalized, because GetSpendData asserts on an incomplete tree
// or an unset output key.
bool FlatSigningProvider::GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const
{
    auto it = taproot_trees.find(output_key);
    if (it == taproot_trees.end()) return false;
    TaprootBuilder builder = it->second;
    spenddata = builder.GetSpendData();
    return true;
}
bool FlatSigningProvider::GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const
{
    return LookupHelper(taproot_trees, output_key, builder);
}
// An unknown aggregate gives an empty list, not an error.
std::vector<CPubKey> FlatSigningProvider::GetMuSig2ParticipantPubkeys(const CPubKey& pubkey) const
{
    auto it = musig2_participants.find(pubkey);
    if (it == musig2_participants.end()) return {};
    return it->second;
}
std::map<CPubKey, std::vector<CPubKey>> FlatSigningProvider::GetAllMuSig2ParticipantPubkeys() const
{
    return musig2_participants;
}

// Entries already present win over those of b. Afterwards b still holds the entries whose keys
// were duplicates, so it should not be taken for empty.
FlatSigningProvider& FlatSigningProvider::Merge(FlatSigningProvider&& b)
{
    MergeMap(scripts, b.scripts);
    MergeMap(pubkeys, b.pubkeys);
    MergeMap(keys, b.keys);
    MergeMap(origins, b.origins);
    MergeMap(taproot_trees, b.taproot_trees);
    MergeMap(musig2_participants, b.musig2_participants);
    // The pointer is copied, not the nonces: both providers then share one store. If this provider
    // already has a store, the nonces of b are not brought over.
    if (!musig2_secnonces) musig2_secnonces = b.musig2_secnonces;
    return *this;
}

// FillableSigningProvider

void FillableSigningProvider::LearnRelatedScripts(const CPubKey& pubkey)
{
    // Version 0 witness programs are meant for compressed keys only. Storing the P2WPKH script
    // under its script id lets a P2SH output that wraps it be resolved from the key alone. Takes
    // no lock itself; AddKeyPubKey already holds it.
    if (pubkey.IsCompressed()) {
        CScript script = GetScriptForDestination(WitnessV0KeyHash(pubkey));
        mapScripts[CScriptID(script)] = script;
    }
}

// Derives the public key from the stored secret, so it succeeds just for ids whose secret is held.
// The lock is taken inside GetKey.
bool FillableSigningProvider::GetPubKey(const CKeyID& address, CPubKey& vchPubKeyOut) const
{
    CKey key;
    if (!GetKey(address, key)) return false;
    vchPubKeyOut = key.GetPubKey();
    return true;
}

// The key must be the secret behind pubkey: the entry is filed under the id of pubkey, while
// GetPubKey later derives its answer from the key. Adding the same id again overwrites the entry.
bool FillableSigningProvider::AddKeyPubKey(const CKey& key, const CPubKey& pubkey)
{
    LOCK(cs_KeyStore);
    mapKeys[pubkey.GetID()] = key;
    LearnRelatedScripts(pubkey);
    return true;
}

bool FillableSigningProvider::HaveKey(const CKeyID& address) const
{
    LOCK(cs_KeyStore);
    return mapKeys.contains(address);
}

// Returns a copy made under the lock, so the caller can walk it while other threads add keys.
std::set<CKeyID> FillableSigningProvider::GetKeys() const
{
    LOCK(cs_KeyStore);
    std::set<CKeyID> set_address;
    for (const auto& [id, _] : mapKeys) set_address.insert(id);
    return set_address;
}

bool FillableSigningProvider::GetKey(const CKeyID& address, CKey& keyOut) const
{
    LOCK(cs_KeyStore);
    return LookupHelper(mapKeys, address, keyOut);
}

bool FillableSigningProvider::AddCScript(const CScript& redeemScript)
{
    // A redeem script is pushed as a single stack element when spent, so one above the element
    // limit could never be spent. A script of exactly the limit is accepted.
    if (redeemScript.size() > MAX_SCRIPT_ELEMENT_SIZE) {
        LogError("FillableSigningProvider::AddCScript(): redeemScripts > %i bytes are invalid\n",
                 MAX_SCRIPT_ELEMENT_SIZE);
        return false;
    }
    LOCK(cs_KeyStore);
    mapScripts[CScriptID(redeemScript)] = redeemScript;
    return true;
}

bool FillableSigningProvider::HaveCScript(const CScriptID& hash) const
{
    LOCK(cs_KeyStore);
    return mapScripts.contains(hash);
}

std::set<CScriptID> FillableSigningProvider::GetCScripts() const
{
    LOCK(cs_KeyStore);
    std::set<CScriptID> set_script;
    for (const auto& [id, _] : mapScripts) set_script.insert(id);
    return set_script;
}

bool FillableSigningProvider::GetCScript(const CScriptID& hash, CScript& redeemScriptOut) const
{
    LOCK(cs_KeyStore);
    return LookupHelper(mapScripts, hash, redeemScriptOut);
}

// HidingSigningProvider

bool HidingSigningProvider::GetCScript(const CScriptID& scriptid, CScript& script) const
{
    return m_provider->GetCScript(scriptid, script);
}
bool HidingSigningProvider::GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const
{
    return m_provider->GetPubKey(keyid, pubkey);
}
bool HidingSigningProvider::GetKey(const CKeyID& keyid, CKey& key) const
{
    // A hidden secret looks just like an unknown key to the caller, while scripts and public keys
    // still come through.
    if (m_hide_secret) return false;
    return m_provider->GetKey(keyid, key);
}
bool HidingSigningProvider::GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const
{
    if (m_hide_origin) return false;
    return m_provider->GetKeyOrigin(keyid, info);
}
bool HidingSigningProvider::GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const
{
    return m_provider->GetTaprootSpendData(output_key, spenddata);
}
bool HidingSigningProvider::GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const
{
    return m_provider->GetTaprootBuilder(output_key, builder);
}
std::vector<CPubKey> HidingSigningProvider::GetMuSig2ParticipantPubkeys(const CPubKey& pubkey) const
{
    // Participant lists are withheld together with key origins, under the same flag.
    if (m_hide_origin) return {};
    return m_provider->GetMuSig2ParticipantPubkeys(pubkey);
}
std::map<CPubKey, std::vector<CPubKey>> HidingSigningProvider::GetAllMuSig2ParticipantPubkeys() const
{
    return m_provider->GetAllMuSig2ParticipantPubkeys();
}

// MultiSigningProvider

void MultiSigningProvider::AddProvider(std::unique_ptr<SigningProvider> provider)
{
    // Insertion order is lookup priority. The pointer must not be null, since the lookups
    // dereference it without a test.
    m_providers.push_back(std::move(provider));
}

// Expands to a whole function body: the call is pasted after each provider in turn, the first
// success returns, and running out of providers, or having none, gives false. It ends without a
// semicolon, which the place of use supplies.
#define VELTRIX_MULTI_LOOKUP(call)                            \
    for (const auto& provider : m_providers) {                \
        if (provider->call) return true;                      \
    }                                                         \
    return false

bool MultiSigningProvider::GetCScript(const CScriptID& scriptid, CScript& script) const
{
    VELTRIX_MULTI_LOOKUP(GetCScript(scriptid, script));
}
bool MultiSigningProvider::GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const
{
    VELTRIX_MULTI_LOOKUP(GetPubKey(keyid, pubkey));
}
bool MultiSigningProvider::GetKey(const CKeyID& keyid, CKey& key) const
{
    VELTRIX_MULTI_LOOKUP(GetKey(keyid, key));
}
bool MultiSigningProvider::GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const
{
    VELTRIX_MULTI_LOOKUP(GetKeyOrigin(keyid, info));
}
bool MultiSigningProvider::GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const
{
    VELTRIX_MULTI_LOOKUP(GetTaprootSpendData(output_key, spenddata));
}
bool MultiSigningProvider::GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const
{
    VELTRIX_MULTI_LOOKUP(GetTaprootBuilder(output_key, builder));
}
#undef VELTRIX_MULTI_LOOKUP

// Free functions

CKeyID GetKeyForDestination(const SigningProvider& store, const CTxDestination& dest)
{
    // Finds the one key that controls dest. Destinations governed by a general script, and those
    // the store cannot resolve, fall through to the null id at the end, which callers must read as
    // not found.
    if (const auto* id = std::get_if<PKHash>(&dest)) return ToKeyID(*id);
    if (const auto* witness_id = std::get_if<WitnessV0KeyHash>(&dest)) return ToKeyID(*witness_id);
    if (const auto* script_hash = std::get_if<ScriptHash>(&dest)) {
        CScript script;
        CTxDestination inner_dest;
        // Only P2SH around P2WPKH names a single key, and the hash alone does not reveal it, so
        // the inner script has to come from the store.
        if (store.GetCScript(ToScriptID(*script_hash), script) && ExtractDestination(script, inner_dest)) {
            if (const auto* inner_witness_id = std::get_if<WitnessV0KeyHash>(&inner_dest)) {
                return ToKeyID(*inner_witness_id);
            }
        }
    }
    if (const auto* output_key = std::get_if<WitnessV1Taproot>(&dest)) {
        TaprootSpendData spenddata;
        CPubKey pub;
        // A Taproot output counts as single-key only when it has no script tree, that is a null
        // merkle root. The id returned is that of the internal key, not of the tweaked output key.
        if (store.GetTaprootSpendData(*output_key, spenddata) && !spenddata.internal_key.IsNull() &&
            spenddata.merkle_root.IsNull() && store.GetPubKeyByXOnly(spenddata.internal_key, pub)) {
            return pub.GetID();
        }
    }
    return CKeyID();
}

// Stores what a signer needs to spend the destination as well as computing it. For P2SH_SEGWIT
// there are two steps to resolve, from the P2SH hash to the witness program and from there to
// script, so both are stored. Any other output type stops at the Assert.
CTxDestination AddAndGetDestinationForScript(FlatSigningProvider& keystore, const CScript& script, OutputType type)
{
    keystore.scripts.emplace(CScriptID(script), script);
    switch (type) {
    case OutputType::LEGACY:
        return ScriptHash(script);
    case OutputType::P2SH_SEGWIT:
    case OutputType::BECH32: {
        CTxDestination witdest = WitnessV0ScriptHash(script);
        CScript witprog = GetScriptForDestination(witdest);
        keystore.scripts.emplace(CScriptID(witprog), witprog);
        if (type == OutputType::BECH32) return witdest;
        return ScriptHash(witprog);
    }
    default:
        break;
    }
    Assert(false);
    return CNoDestination();
}

// Taproot trees

void TaprootSpendData::Merge(TaprootSpendData other)
{
    // Fields already known are kept, so a differing key or root in other is ignored without an
    // error.
    if (internal_key.IsNull() && !other.internal_key.IsNull()) internal_key = other.internal_key;
    if (merkle_root.IsNull() && !other.merkle_root.IsNull()) merkle_root = other.merkle_root;
    for (auto& [key, control_blocks] : other.scripts) {
        // Control blocks are joined per script and leaf version, because one leaf script can sit
        // at several places in the tree.
        scripts[key].merge(std::move(control_blocks));
    }
}

// Joins two siblings under a new parent. Each leaf gains the hash of the opposite side, so its
// branch grows from the leaf towards the root and its length equals the leaf's depth. The leaves
// of a come first, and Insert passes the newer node as a. Swapping sides would not change the
// parent hash, as the tapbranch hash sorts its two inputs.
TaprootBuilder::NodeInfo TaprootBuilder::Combine(NodeInfo&& a, NodeInfo&& b)
{
    NodeInfo ret;
    ret.leaves.reserve(a.leaves.size() + b.leaves.size());
    for (auto& leaf : a.leaves) {
        leaf.merkle_branch.push_back(b.hash);
        ret.leaves.emplace_back(std::move(leaf));
    }
    for (auto& leaf : b.leaves) {
        leaf.merkle_branch.push_back(a.hash);
        ret.leaves.emplace_back(std::move(leaf));
    }
    ret.hash = ComputeTapbranchHash(a.hash, b.hash);
    return ret;
}

// m_branch[d] holds a finished subtree at depth d that waits for its sibling. Adding A, B, C at
// depths 1, 2, 2 first leaves A and B waiting at 1 and 2; C joins B, the result moves up to depth
// 1 and joins A, and the root lands in m_branch[0].
void TaprootBuilder::Insert(NodeInfo&& node, int depth)
{
    Assert(depth >= 0 && (size_t)depth <= TAPROOT_CONTROL_MAX_NODE_COUNT);
    // A deeper subtree still waits for its sibling: not a depth-first walk.
    if ((size_t)depth + 1 < m_branch.size()) {
        m_valid = false;
        return;
    }
    while (m_valid && m_branch.size() > (size_t)depth && m_branch[depth].has_value()) {
        node = Combine(std::move(node), std::move(*m_branch[depth]));
        // The check above leaves at most depth + 1 slots, so the slot just used is the last one
        // and can be popped.
        m_branch.pop_back();
        if (depth == 0) m_valid = false; // a second root
        --depth;
    }
    if (m_valid) {
        if (m_branch.size() <= (size_t)depth) m_branch.resize((size_t)depth + 1);
        Assert(!m_branch[depth].has_value());
        m_branch[depth] = std::move(node);
    }
}

// Runs the walk of Insert with flags in place of hashes. {1, 2, 2} and {2, 2, 1} end with just
// slot 0 set and pass; {1, 2, 1} leaves a deeper node waiting, {0, 0} makes a second root, and {1}
// lacks a sibling, so these fail. An empty list passes and means no script tree.
bool TaprootBuilder::ValidDepths(const std::vector<int>& depths)
{
    std::vector<bool> branch;
    for (int depth : depths) {
        if (depth < 0 || (size_t)depth > TAPROOT_CONTROL_MAX_NODE_COUNT) return false;
        if ((size_t)depth + 1 < branch.size()) return false;
        while (branch.size() > (size_t)depth && branch[depth]) {
            branch.pop_back();
            if (depth == 0) return false;
            --depth;
        }
        if (branch.size() <= (size_t)depth) branch.resize((size_t)depth + 1);
        Assert(!branch[depth]);
        branch[depth] = true;
    }
    return branch.empty() || (branch.size() == 1 && branch[0]);
}

TaprootBuilder& TaprootBuilder::Add(int depth, std::span<const unsigned char> script, int leaf_version, bool track)
{
    // The bit outside the mask is where the control block keeps the output key's parity, so a leaf
    // version must leave it clear.
    Assert((leaf_version & ~TAPROOT_LEAF_MASK) == 0);
    if (!IsValid()) return *this;
    NodeInfo node;
    node.hash = ComputeTapleafHash(static_cast<uint8_t>(leaf_version), script);
    // An untracked leaf still counts towards the root but gets no control block from GetSpendData
    // and no entry in GetTreeTuples.
    if (track) node.leaves.emplace_back(LeafInfo{std::vector<unsigned char>(script.begin(), script.end()), leaf_version, {}});
    Insert(std::move(node), depth);
    return *this;
}

// Stands for a leaf or a whole subtree of which only the hash is known. It carries no leaves, so
// nothing beneath it can be spent or listed later.
TaprootBuilder& TaprootBuilder::AddOmitted(int depth, const uint256& hash)
{
    if (!IsValid()) return *this;
    NodeInfo node;
    node.hash = hash;
    Insert(std::move(node), depth);
    return *this;
}

TaprootBuilder& TaprootBuilder::Finalize(const XOnlyPubKey& internal_key)
{
    Assert(IsComplete());
    m_internal_key = internal_key;
    // With no tree the tweak commits to the internal key alone, which is told apart from a tree by
    // passing null instead of a hash. The parity is kept because each control block has to state
    // it.
    auto ret = m_internal_key.CreateTapTweak(m_branch.empty() ? nullptr : &m_branch[0]->hash);
    Assert(ret.has_value());
    std::tie(m_output_key, m_parity) = *ret;
    return *this;
}

TaprootSpendData TaprootBuilder::GetSpendData() const
{
    Assert(IsComplete());
    Assert(m_output_key.IsFullyValid());
    TaprootSpendData spd;
    spd.merkle_root = m_branch.empty() ? uint256() : m_branch[0]->hash;
    spd.internal_key = m_internal_key;
    if (!m_branch.empty()) {
        for (const auto& leaf : m_branch[0]->leaves) {
            std::vector<unsigned char> control_block;
            // One base part, then one node per level. A leaf at depth 2 needs 33 + 2 * 32 = 97
            // bytes.
            control_block.resize(TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * leaf.merkle_branch.size());
            // The first byte packs the leaf version and the parity bit: version 0xc0 with an odd
            // output key gives 0xc1.
            control_block[0] = static_cast<unsigned char>(leaf.leaf_version | (m_parity ? 1 : 0));
            std::copy(m_internal_key.begin(), m_internal_key.end(), control_block.begin() + 1);
            for (size_t i = 0; i < leaf.merkle_branch.size(); ++i) {
                std::copy(leaf.merkle_branch[i].begin(), leaf.merkle_branch[i].end(),
                          control_block.begin() + TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * i);
            }
            // Identical leaves share one map entry and add a control block each, unless the blocks
            // are equal too.
            spd.scripts[{leaf.script, leaf.leaf_version}].insert(std::move(control_block));
        }
    }
    return spd;
}

// Gives depth, leaf version and script for each tracked leaf. Combine puts newer leaves first, so
// the order is the reverse of adding: depths 1, 2, 2 come back as 2, 2, 1, which is still a
// depth-first walk.
std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> TaprootBuilder::GetTreeTuples() const
{
    Assert(IsComplete());
    std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> tuples;
    if (m_branch.size()) {
        for (const auto& leaf : m_branch[0]->leaves) {
            Assert(leaf.merkle_branch.size() <= TAPROOT_CONTROL_MAX_NODE_COUNT);
            tuples.emplace_back(static_cast<uint8_t>(leaf.merkle_branch.size()), static_cast<uint8_t>(leaf.leaf_version),
                                leaf.script);
        }
    }
    return tuples;
}

namespace {
// One node of the tree that InferTaprootTree rebuilds. Children live in the
// flat node list, referred to by index, so nothing recurses.
struct InferNode {
    // Null until a control block reveals it, either as a partner hash on the path or as the hash
    // of a leaf.
    uint256 hash;
    std::optional<std::array<size_t, 2>> sub;
    // Points at a key inside spenddata.scripts, so it is valid only while that map lives
    // unchanged.
    const std::pair<std::vector<unsigned char>, int>* leaf = nullptr;
    // Set once a path has passed through or ended here; inner then tells a branch from a leaf. A
    // node known only as a partner hash stays unexplored.
    bool explored = false;
    bool inner = false;
    // Used by the output walk alone, and cleared again by the parent once both children are out.
    bool done = false;
};
} // namespace

std::optional<std::vector<std::tuple<int, std::vector<unsigned char>, int>>>
InferTaprootTree(const TaprootSpendData& spenddata, const XOnlyPubKey& output)
{
    // The commitment first.
    auto tweak = spenddata.internal_key.CreateTapTweak(spenddata.merkle_root.IsNull() ? nullptr : &spenddata.merkle_root);
    // Returns nothing when the data does not commit to output or leaves part of the tree unknown.
    // An empty list, by contrast, is a success: the output has no scripts.
    if (!tweak) return std::nullopt;
    if (tweak->first != output) return std::nullopt;
    std::vector<std::tuple<int, std::vector<unsigned char>, int>> ret;
    if (spenddata.merkle_root.IsNull()) return ret;

    std::vector<InferNode> nodes;
    nodes.reserve(16);
    nodes.emplace_back();
    nodes[0].hash = spenddata.merkle_root;

    for (const auto& [key, control_blocks] : spenddata.scripts) {
        const auto& [script, leaf_ver] = key;
        for (const auto& control : control_blocks) {
            // Entries that are malformed, or do not hash up to the root, are skipped rather than
            // failing the whole call. If a skipped one was needed, its place stays unexplored and
            // the output walk fails there.
            if (leaf_ver < 0 || leaf_ver >= 0x100 || leaf_ver & 1) continue;
            if (control.size() < TAPROOT_CONTROL_BASE_SIZE || control.size() > TAPROOT_CONTROL_MAX_SIZE ||
                (control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE != 0) {
                continue;
            }
            if ((control[0] & TAPROOT_LEAF_MASK) != leaf_ver) continue;
            const uint256 leaf_hash = ComputeTapleafHash(static_cast<uint8_t>(leaf_ver), script);
            if (ComputeTaprootMerkleRoot(control, leaf_hash) != spenddata.merkle_root) continue;
            const size_t levels = (control.size() - TAPROOT_CONTROL_BASE_SIZE) / TAPROOT_CONTROL_NODE_SIZE;
            size_t cur = 0;
            for (size_t depth = 0; depth < levels; ++depth) {
                // An earlier path ended here in a leaf, but this one goes deeper.
                if (nodes[cur].explored && !nodes[cur].inner) return std::nullopt;
                // Control blocks list partners from the leaf upwards, while this walk starts at
                // the root, so they are read backwards. With 3 levels, depth 0 reads the last
                // hash, at offset 33 + 2 * 32 = 97.
                const size_t pos = TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * (levels - 1 - depth);
                const uint256 partner{std::span{control}.subspan(pos, TAPROOT_CONTROL_NODE_SIZE)};
                if (nodes[cur].sub) {
                    const auto sub = *nodes[cur].sub;
                    bool descended = false;
                    for (int i = 0; i < 2; ++i) {
                        const size_t here = sub[i], other = sub[1 - i];
                        // The child matching the partner is the one not to enter, so the path goes
                        // on in the other. A child of unknown hash may take the partner's hash,
                        // but not if its sibling already has that hash; otherwise a second leaf on
                        // the same side would be sent down the wrong branch.
                        if (nodes[here].hash == partner ||
                            (nodes[here].hash.IsNull() && nodes[other].hash != partner)) {
                            nodes[here].hash = partner;
                            cur = other;
                            descended = true;
                            break;
                        }
                    }
                    if (!descended) return std::nullopt;
                } else {
                    nodes[cur].explored = true;
                    nodes[cur].inner = true;
                    // Adding nodes can move the vector's storage, so nodes are reached by index
                    // here and no reference is held across the two insertions.
                    const size_t c0 = nodes.size();
                    nodes.emplace_back();
                    nodes.emplace_back();
                    nodes[cur].sub = std::array<size_t, 2>{c0, c0 + 1};
                    nodes[c0 + 1].hash = partner;
                    // The first path goes to the left child, whatever side it had when the tree
                    // was built. The root is unaffected, because sibling hashes are sorted before
                    // hashing.
                    cur = c0;
                }
            }
            // This path ends where an earlier one went on, so one node would be both leaf and
            // branch.
            if (nodes[cur].sub) return std::nullopt;
            nodes[cur].explored = true;
            nodes[cur].inner = false;
            nodes[cur].leaf = &key;
            nodes[cur].hash = leaf_hash;
        }
    }

    // Depth-first output with an explicit stack: trees may be 128 deep.
    std::vector<size_t> stack{0};
    while (!stack.empty()) {
        InferNode& node = nodes[stack.back()];
        // Only the hash of this subtree is known, so the tree cannot be given in full.
        if (!node.explored) return std::nullopt;
        if (!node.inner) {
            // The stack holds the path from the root to this node, so its size less one is the
            // leaf's depth; a lone root leaf gets 0.
            ret.emplace_back(static_cast<int>(stack.size() - 1), node.leaf->first, node.leaf->second);
            node.done = true;
            stack.pop_back();
        } else if (nodes[(*node.sub)[0]].done && !nodes[(*node.sub)[1]].done && !nodes[(*node.sub)[1]].explored &&
                   !nodes[(*node.sub)[1]].hash.IsNull() &&
                   ComputeTapbranchHash(nodes[(*node.sub)[1]].hash, nodes[(*node.sub)[1]].hash) == node.hash) {
            // Two identical subtrees: output the left one again in place of
            // the right, which no control block led into.
            nodes[(*node.sub)[0]].done = false;
            // Stops this case from matching again: once the left subtree has been output a second
            // time, both children are done and the parent closes.
            nodes[(*node.sub)[1]].done = true;
        } else if (nodes[(*node.sub)[0]].done && nodes[(*node.sub)[1]].done) {
            // Clearing the children lets this subtree be walked again if it turns out to be the
            // left half of an identical pair higher up.
            nodes[(*node.sub)[0]].done = false;
            nodes[(*node.sub)[1]].done = false;
            node.done = true;
            stack.pop_back();
        } else if (!nodes[(*node.sub)[0]].done) {
            stack.push_back((*node.sub)[0]);
        } else {
            stack.push_back((*node.sub)[1]);
        }
    }
    return ret;
}

void FlatSigningProvider::SetMuSig2SecNonce(const uint256& session_id, MuSig2SecNonce&& nonce) const
{
    // Without a store the nonce is dropped, and a later lookup finds nothing. An id already in the
    // store keeps its first nonce, as emplace does not overwrite.
    if (!musig2_secnonces) return;
    musig2_secnonces->emplace(session_id, std::move(nonce));
}

// The result refers to the nonce inside the store, not to a copy, and must not be used after
// DeleteMuSig2Session for the same id.
std::optional<std::reference_wrapper<MuSig2SecNonce>> FlatSigningProvider::GetMuSig2SecNonce(const uint256& session_id) const
{
    if (!musig2_secnonces) return std::nullopt;
    const auto it = musig2_secnonces->find(session_id);
    if (it == musig2_secnonces->end()) return std::nullopt;
    return std::ref(it->second);
}

void FlatSigningProvider::DeleteMuSig2Session(const uint256& session_id) const
{
    // Signing twice with one MuSig2 nonce can reveal the secret key, so a session's nonce has to
    // be gone once used. Erasing an unknown id does nothing.
    if (musig2_secnonces) musig2_secnonces->erase(session_id);
}

void HidingSigningProvider::SetMuSig2SecNonce(const uint256& session_id, MuSig2SecNonce&& nonce) const
{
    // Session calls are passed on, so a nonce stored through the wrapper is found through the
    // wrapped provider and the other way round.
    m_provider->SetMuSig2SecNonce(session_id, std::move(nonce));
}

std::optional<std::reference_wrapper<MuSig2SecNonce>> HidingSigningProvider::GetMuSig2SecNonce(const uint256& session_id) const
{
    return m_provider->GetMuSig2SecNonce(session_id);
}

void HidingSigningProvider::DeleteMuSig2Session(const uint256& session_id) const
{
    m_provider->DeleteMuSig2Session(session_id);
}
