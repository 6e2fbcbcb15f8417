/*
 * Builds the scriptSig and witness that spend an output, and verifies the result before calling it
 * complete. SignTransaction prepares the hash data and, for each input, recovers existing
 * signatures, runs ProduceSignature and stores the outcome. ProduceSignature peels script layers
 * one at a time through SignStep, which gets its signatures from a BaseSignatureCreator, either a
 * real one or a dummy for size estimates. SignatureData is the state they share: signatures,
 * scripts and MuSig2 data collect there, so a later call with more keys can continue, and what was
 * lacking is noted there too.
 */
#include <script/sign.h>

#include <consensus/amount.h>
#include <hash.h>
#include <key.h>
#include <musig.h>
#include <script/miniscript.h>
#include <script/script.h>
#include <util/check.h>

#include <algorithm>

using valtype = std::vector<unsigned char>;

// Creators

MutableTransactionSignatureCreator::MutableTransactionSignatureCreator(const CMutableTransaction& tx,
                                                                       unsigned int input_idx, const CAmount& amount_in,
                                                                       int hash_type)
    : m_txto{tx}, nIn{input_idx}, nHashType{hash_type}, amount{amount_in},
      checker{&m_txto, nIn, amount, MissingDataBehavior::FAIL}, m_txdata(nullptr)
{
}

// The pointer is kept, not the data, so txdata must outlive the creator. With a null txdata ECDSA
// signing still works, but ComputeTaprootSighash returns nothing and taproot signing fails.
MutableTransactionSignatureCreator::MutableTransactionSignatureCreator(const CMutableTransaction& tx,
                                                                       unsigned int input_idx, const CAmount& amount_in,
                                                                       const PrecomputedTransactionData* txdata,
                                                                       int hash_type)
    : m_txto{tx}, nIn{input_idx}, nHashType{hash_type}, amount{amount_in},
      checker{txdata ? MutableTransactionSignatureChecker{&m_txto, nIn, amount, *txdata, MissingDataBehavior::FAIL}
                     : MutableTransactionSignatureChecker{&m_txto, nIn, amount, MissingDataBehavior::FAIL}},
      m_txdata(txdata)
{
}

// Fetches the key by its id, applies the witness rules, hashes the input and appends the hash type
// byte to the DER signature. False means that the key is absent or unsuitable, or that signing
// failed; CreateOrReuseSig then lists the key id as missing.
bool MutableTransactionSignatureCreator::CreateSig(const SigningProvider& provider, std::vector<unsigned char>& vchSig,
                                                   const CKeyID& address, const CScript& scriptCode,
                                                   SigVersion sigversion) const
{
    Assert(sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0);

    CKey key;
    if (!provider.GetKey(address, key)) return false;

    // Witness v0 signatures commit to the amount and need compressed keys.
    if (sigversion == SigVersion::WITNESS_V0 && !key.IsCompressed()) return false;
    // The amount is part of the signed message, so a signature over a value outside the money
    // range could not match a real output.
    if (sigversion == SigVersion::WITNESS_V0 && !MoneyRange(amount)) return false;

    // Under the default type ECDSA signs ALL.
    const int hashtype = nHashType == SIGHASH_DEFAULT ? SIGHASH_ALL : nHashType;

    // The type hashed here must equal the byte appended below, because the verifier reads that
    // byte to rebuild the hash. With SIGHASH_DEFAULT (0) both become SIGHASH_ALL (1).
    const uint256 hash = SignatureHash(scriptCode, m_txto, nIn, hashtype, amount, sigversion, m_txdata);
    if (!key.Sign(hash, vchSig)) return false;
    vchSig.push_back(static_cast<unsigned char>(hashtype));
    return true;
}

// Computes the message for Schnorr and MuSig2 signing alike, so the rounds of a MuSig2 session
// agree on it as long as the transaction, input and hash type stay the same. An empty result means
// that the spent outputs are not known, the leaf hash is missing, or the hash type is not usable
// for this input.
std::optional<uint256> MutableTransactionSignatureCreator::ComputeTaprootSighash(const uint256* leaf_hash,
                                                                                 SigVersion sigversion) const
{
    Assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);
    // The taproot hash can cover the amounts and scripts of all inputs, not just this one.
    // SignTransaction leaves the spent outputs out when one coin is missing, and that ends here.
    if (!m_txdata || !m_txdata->m_taproot_ready || !m_txdata->m_spent_outputs_ready) return std::nullopt;

    ScriptExecutionData execdata;
    // The init flags tell the hasher that these fields were set on purpose. They have to be set
    // along with the values, for the hasher relies on both.
    execdata.m_annex_init = true;
    execdata.m_annex_present = false; // signing never adds an annex
    // Only a script path spend commits to a leaf and a code separator position. A key path call
    // passes a null leaf_hash and skips this block.
    if (sigversion == SigVersion::TAPSCRIPT) {
        execdata.m_codeseparator_pos_init = true;
        execdata.m_codeseparator_pos = 0xFFFFFFFF; // no OP_CODESEPARATOR support
        if (!leaf_hash) return std::nullopt;
        execdata.m_tapleaf_hash_init = true;
        execdata.m_tapleaf_hash = *leaf_hash;
    }
    uint256 hash;
    // Unlike in CreateSig, the default type stays 0 here: taproot gives it a hash of its own,
    // different from that of an explicit SIGHASH_ALL.
    if (!SignatureHashSchnorr(hash, execdata, m_txto, nIn, static_cast<uint8_t>(nHashType), sigversion, *m_txdata,
                              MissingDataBehavior::FAIL)) {
        return std::nullopt;
    }
    return hash;
}

// The merkle_root pointer has three meanings. Null signs with the key as it is, as for a tapscript
// key; a pointer to a zero hash applies the taproot tweak for an output without scripts; a pointer
// to a real root applies the tweak with that root.
bool MutableTransactionSignatureCreator::CreateSchnorrSig(const SigningProvider& provider, std::vector<unsigned char>& sig,
                                                          const XOnlyPubKey& pubkey, const uint256* leaf_hash,
                                                          const uint256* merkle_root, SigVersion sigversion) const
{
    CKey key;
    if (!provider.GetKeyByXOnly(pubkey, key)) return false;

    const std::optional<uint256> sighash = ComputeTaprootSighash(leaf_hash, sigversion);
    if (!sighash) return false;

    // SignSchnorr writes into the existing bytes and cannot grow the vector, so the room must be
    // there before the call.
    sig.resize(64);
    // Deterministic signatures: all-zero auxiliary randomness.
    const uint256 aux;
    if (!key.SignSchnorr(*sighash, sig, merkle_root, aux)) return false;
    // The default type is shown by leaving the byte out: 64 bytes for type 0, 65 for any other. A
    // trailing zero byte would make the signature invalid.
    if (nHashType) sig.push_back(static_cast<unsigned char>(nHashType));
    return true;
}

namespace {

// Placeholder signatures of a fixed size for solving without signing.
class DummySignatureCreator final : public BaseSignatureCreator
{
    // Byte lengths of the two integers. A DER integer with its top bit set needs a leading zero,
    // which is why R can take 33 bytes. Lengths 32 and 32 give a 71-byte signature including the
    // hash type, 33 and 32 give 72.
    char m_r_len = 32;
    char m_s_len = 32;

public:
    DummySignatureCreator(char r_len, char s_len) : m_r_len(r_len), m_s_len(s_len) {}
    const BaseSignatureChecker& Checker() const override { return DUMMY_CHECKER; }
    bool CreateSig(const SigningProvider&, std::vector<unsigned char>& vchSig, const CKeyID&, const CScript&,
                   SigVersion) const override
    {
        // A DER-shaped signature with R and S of 0x01 followed by zeros.
        vchSig.assign(m_r_len + m_s_len + 7, 0x00);
        // With both lengths 32 the vector has 71 bytes: the length byte is 68, the second
        // integer's tag sits at index 36, its first value byte at 38, and the hash type at 70. The
        // offsets move with m_r_len, so a longer R keeps the layout valid.
        vchSig[0] = 0x30;
        vchSig[1] = static_cast<unsigned char>(m_r_len + m_s_len + 4);
        vchSig[2] = 0x02;
        vchSig[3] = static_cast<unsigned char>(m_r_len);
        vchSig[4] = 0x01;
        vchSig[4 + m_r_len] = 0x02;
        vchSig[5 + m_r_len] = static_cast<unsigned char>(m_s_len);
        vchSig[6 + m_r_len] = 0x01;
        vchSig[6 + m_r_len + m_s_len] = SIGHASH_ALL;
        return true;
    }
    bool CreateSchnorrSig(const SigningProvider&, std::vector<unsigned char>& sig, const XOnlyPubKey&, const uint256*,
                          const uint256*, SigVersion) const override
    {
        // The size of a signature under the default hash type, which carries no type byte.
        sig.assign(64, 0x00);
        return true;
    }
    std::vector<uint8_t> CreateMuSig2Nonce(const SigningProvider&, const CPubKey&, const CPubKey&, const CPubKey&,
                                           const uint256*, const uint256*, SigVersion,
                                           const SignatureData&) const override
    {
        return std::vector<uint8_t>(MUSIG2_PUBNONCE_SIZE, 0);
    }
    bool CreateMuSig2PartialSig(const SigningProvider&, uint256& partial_sig, const CPubKey&, const CPubKey&,
                                const CPubKey&, const uint256*, const std::vector<std::pair<uint256, bool>>&,
                                SigVersion, const SignatureData&) const override
    {
        partial_sig = uint256();
        // Made nonzero because SignMuSig2 discards a partial signature that is null.
        partial_sig.data()[0] = 1;
        return true;
    }
    bool CreateMuSig2AggregateSig(const std::vector<CPubKey>&, std::vector<uint8_t>& sig, const CPubKey&,
                                  const CPubKey&, const uint256*, const std::vector<std::pair<uint256, bool>>&,
                                  SigVersion, const SignatureData&) const override
    {
        sig.assign(64, 0);
        return true;
    }
};

const DummySignatureChecker g_dummy_checker;
const DummySignatureCreator g_standard_dummy_creator{32, 32};
// Allows for the 33-byte R, so sizes measured with it also cover signatures made without searching
// for a short R.
const DummySignatureCreator g_maximum_dummy_creator{33, 32};

// Records the ECDSA signatures that verify into sig_data.
class SignatureExtractorChecker final : public DeferringSignatureChecker
{
    // A reference, so the const check method below can still record into the caller's object,
    // which must outlive this checker.
    SignatureData& sigdata;

public:
    SignatureExtractorChecker(SignatureData& sigdata_in, const BaseSignatureChecker& checker)
        : DeferringSignatureChecker(checker), sigdata(sigdata_in) {}

    // Passes the check on to the wrapped checker and notes the signature, hash type byte included,
    // under the key's id. The first signature recorded for a key stays, since emplace does not
    // replace an entry.
    bool CheckECDSASignature(const std::vector<unsigned char>& scriptSig, const std::vector<unsigned char>& vchPubKey,
                             const CScript& scriptCode, SigVersion sigversion) const override
    {
        if (m_checker.CheckECDSASignature(scriptSig, vchPubKey, scriptCode, sigversion)) {
            CPubKey pubkey(vchPubKey);
            sigdata.partial_signatures.emplace(pubkey.GetID(), std::make_pair(pubkey, scriptSig));
            return true;
        }
        return false;
    }
};

// Encodes each stack element with the shortest push there is, because script verification can
// reject longer forms. An empty list gives an empty script, which is what native witness inputs
// need.
CScript PushAll(const std::vector<valtype>& values)
{
    CScript result;
    for (const valtype& v : values) {
        if (v.size() == 0) {
            result << OP_0;
        } else if (v.size() == 1 && v[0] >= 1 && v[0] <= 16) {
            // The byte 0x05 becomes OP_1 + 5 - 1, which is OP_5. A single zero byte fails the
            // range test and is pushed as data, since OP_0 would push an empty element instead.
            result << static_cast<OpcodeType>(OP_1 + v[0] - 1);
        } else if (v.size() == 1 && v[0] == 0x81) {
            // 0x81 is the script number -1: magnitude 1 with the sign bit set.
            result << OP_1NEGATE;
        } else {
            result.AppendPushLength(v.size());
            result.insert(result.end(), v.begin(), v.end());
        }
    }
    return result;
}

// Serialized size of a witness stack.
size_t StackSerializedSize(const std::vector<valtype>& stack)
{
    // Counts the element count, then a length prefix and the bytes of each element. A stack of 64,
    // 34 and 33 bytes takes 1 + 65 + 35 + 34 = 135 bytes.
    size_t size = GetSizeOfCompactSize(stack.size());
    for (const auto& elem : stack) size += GetSizeOfCompactSize(elem.size()) + elem.size();
    return size;
}

// The key context of miniscript over the signing state of one input: the
// decoder asks it to read keys, the satisfier to sign and to look up locks
// and preimages. Lives on the stack of one signing call.
struct Satisfier {
    using Key = CPubKey;

    // These references are not owned. Although the satisfier is used as const, m_sig_data is still
    // written through: new signatures and missing keys land in the caller's object.
    const SigningProvider& m_provider;
    SignatureData& m_sig_data;
    const BaseSignatureCreator& m_creator;
    const CScript& m_witness_script;
    const miniscript::MiniscriptContext m_script_ctx;

    Satisfier(const SigningProvider& provider, SignatureData& sig_data, const BaseSignatureCreator& creator,
              const CScript& witscript, miniscript::MiniscriptContext script_ctx)
        : m_provider(provider), m_sig_data(sig_data), m_creator(creator), m_witness_script(witscript),
          m_script_ctx(script_ctx) {}

    static bool KeyCompare(const CPubKey& a, const CPubKey& b) { return a < b; }

    // Key hashes are looked up like the P2PKH template does; a miss is
    // recorded so the caller can report which key it lacked.
    std::optional<CPubKey> CPubFromPKHBytes(const std::vector<unsigned char>& bytes) const
    {
        // The miniscript decoder must hand over a 20-byte key hash; another length is a
        // programming error, not bad input.
        Assert(bytes.size() == 20);
        const CKeyID keyid{uint160(bytes)};
        CPubKey pubkey;
        if (LookupPubKeyForSigning(m_provider, m_sig_data, keyid, pubkey)) return pubkey;
        m_sig_data.missing_pubkey_ids.push_back(keyid);
        return {};
    }

    // Asks the creator's checker whether the transaction being signed meets the lock now, so a
    // branch whose time has not come is not chosen. A dummy creator answers through its dummy
    // checker.
    bool CheckAfter(uint32_t value) const { return m_creator.Checker().CheckLockTime(CScriptNum(value)); }
    bool CheckOlder(uint32_t value) const { return m_creator.Checker().CheckSequence(CScriptNum(value)); }

    // A miss leaves preimage untouched. The four callers below differ only in which map they
    // search, so a preimage stored under the wrong hash function is not found.
    static miniscript::Availability Lookup(const std::map<valtype, valtype>& map, const valtype& hash, valtype& preimage)
    {
        auto it = map.find(hash);
        if (it == map.end()) return miniscript::Availability::NO;
        preimage = it->second;
        return miniscript::Availability::YES;
    }
    miniscript::Availability LookupSHA256Preimage(const valtype& hash, valtype& preimage) const
    {
        return Lookup(m_sig_data.sha256_preimages, hash, preimage);
    }
    miniscript::Availability LookupRIPEMD160Preimage(const valtype& hash, valtype& preimage) const
    {
        return Lookup(m_sig_data.ripemd160_preimages, hash, preimage);
    }
    miniscript::Availability LookupHASH256Preimage(const valtype& hash, valtype& preimage) const
    {
        return Lookup(m_sig_data.hash256_preimages, hash, preimage);
    }
    miniscript::Availability LookupHASH160Preimage(const valtype& hash, valtype& preimage) const
    {
        return Lookup(m_sig_data.hash160_preimages, hash, preimage);
    }
    bool CheckRelativeLock(uint32_t k) const { return CheckOlder(k); }
    bool CheckAbsoluteLock(uint32_t k) const { return CheckAfter(k); }
    miniscript::MiniscriptContext MsContext() const { return m_script_ctx; }
};

// P2WSH witness scripts.
struct WshSatisfier : Satisfier {
    WshSatisfier(const SigningProvider& provider, SignatureData& sig_data, const BaseSignatureCreator& creator,
                 const CScript& witscript)
        : Satisfier(provider, sig_data, creator, witscript, miniscript::MiniscriptContext::P2WSH) {}

    std::optional<CPubKey> FromPKBytes(const valtype& bytes) const
    {
        // The empty test must come first because the header byte is read next. The header fixes
        // the length: one of 0x02 calls for 33 bytes, so 65 bytes behind it are refused.
        if (bytes.empty() || CPubKey::SizeFromHeader(bytes[0]) == 0 ||
            CPubKey::SizeFromHeader(bytes[0]) != bytes.size()) {
            return {};
        }
        return CPubKey(bytes);
    }
    std::optional<CPubKey> FromPKHBytes(const valtype& bytes) const { return CPubFromPKHBytes(bytes); }
    valtype KeyPushBytes(const CPubKey& key) const { return valtype(key.begin(), key.end()); }

    miniscript::Availability SignWithKey(const CPubKey& key, valtype& sig) const
    {
        // Goes through CreateOrReuseSig, so a signature already collected for this key is reused
        // and a new one is stored for later calls.
        if (CreateOrReuseSig(m_creator, m_sig_data, m_provider, sig, key, m_witness_script, SigVersion::WITNESS_V0)) {
            return miniscript::Availability::YES;
        }
        return miniscript::Availability::NO;
    }
};

// Tapscript leaves.
struct TapSatisfier : Satisfier {
    using Key = XOnlyPubKey;
    // Refers to the hash held by SignTaproot, so the satisfier must not outlive that loop
    // iteration.
    const uint256& m_leaf_hash;

    TapSatisfier(const SigningProvider& provider, SignatureData& sig_data, const BaseSignatureCreator& creator,
                 const CScript& script, const uint256& leaf_hash)
        : Satisfier(provider, sig_data, creator, script, miniscript::MiniscriptContext::TAPSCRIPT),
          m_leaf_hash(leaf_hash) {}

    static bool KeyCompare(const XOnlyPubKey& a, const XOnlyPubKey& b) { return a < b; }
    std::optional<XOnlyPubKey> FromPKBytes(const valtype& bytes) const
    {
        // Tapscript keys are bare X coordinates without a header byte, so the length is the only
        // thing to test here.
        if (bytes.size() != 32) return {};
        return XOnlyPubKey(bytes);
    }
    std::optional<XOnlyPubKey> FromPKHBytes(const valtype& bytes) const
    {
        // The lookup yields a full public key, and the conversion drops its parity byte because
        // tapscript does not use it.
        if (auto pubkey = CPubFromPKHBytes(bytes)) return XOnlyPubKey(*pubkey);
        return {};
    }
    valtype KeyPushBytes(const XOnlyPubKey& key) const { return valtype(key.begin(), key.end()); }

    miniscript::Availability SignWithKey(const XOnlyPubKey& key, valtype& sig) const
    {
        // The leaf hash is part of the signed message, so signatures of one key in two leaves are
        // made and stored separately.
        if (CreateTaprootScriptSig(m_creator, m_sig_data, m_provider, sig, key, m_leaf_hash)) {
            return miniscript::Availability::YES;
        }
        return miniscript::Availability::NO;
    }
};

// Satisfies a tapscript leaf through miniscript; false for scripts that
// are not miniscript or cannot be satisfied without malleability.
bool SatisfyTapLeaf(const SigningProvider& provider, const BaseSignatureCreator& creator, SignatureData& sigdata,
                    const CScript& script, const uint256& leaf_hash, std::vector<valtype>& stack)
{
    // SignTaproot tries several leaves, and leftovers from one attempt must not end up in another
    // leaf's witness.
    stack.clear();
    const TapSatisfier ms_satisfier{provider, sigdata, creator, script, leaf_hash};
    const auto ms = miniscript::NodeFromScript(script, ms_satisfier);
    if (!ms) return false;
    // Only a definite YES counts. A result that merely may be possible is not a usable witness.
    // Signatures made on the way stay in sigdata even when this returns false.
    return ms->SatisfyNonMalleable(ms_satisfier, stack) == miniscript::Availability::YES;
}

// Whether control proves script in output (and, when known, the expected
// merkle root).
bool ControlBlockCommits(const XOnlyPubKey& output, const valtype& control, const uint256& leaf_hash,
                         const uint256& expected_root)
{
    // A valid block is a 33-byte base followed by 32-byte merkle nodes: 33, 65 and 97 bytes pass,
    // 64 does not. This has to precede the root computation and the slice below, which rely on the
    // size.
    if (control.size() < TAPROOT_CONTROL_BASE_SIZE || control.size() > TAPROOT_CONTROL_MAX_SIZE ||
        (control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE != 0) {
        return false;
    }
    const uint256 root = ComputeTaprootMerkleRoot(control, leaf_hash);
    // A zero expected root means that none is known. The tweak check below then decides alone.
    if (!expected_root.IsNull() && root != expected_root) return false;
    const XOnlyPubKey internal{std::span{control}.subspan(1, 32)};
    // The low bit of the first byte holds the parity of the output key, and bytes 1 to 32 hold the
    // internal key. The check succeeds only if that key, tweaked with the root, gives the output.
    return output.CheckTapTweak(internal, root, control[0] & 1);
}

// Tries key path spending first: an existing signature, the internal key, the output key, then
// MuSig2. Only if these give no signature does it compare script leaves. On false, the nonces,
// partial signatures and script signatures gathered on the way remain in sigdata for a later call.
bool SignTaproot(const SigningProvider& provider, const BaseSignatureCreator& creator, const WitnessV1Taproot& output,
                 SignatureData& sigdata, std::vector<valtype>& result)
{
    TaprootSpendData spenddata;
    TaprootBuilder builder;

    // Merging comes before the signing attempts because they read the internal key, merkle root
    // and scripts from sigdata, not from the provider.
    if (provider.GetTaprootSpendData(output, spenddata)) sigdata.taproot_spend_data.Merge(spenddata);
    if (provider.GetTaprootBuilder(output, builder)) sigdata.taproot_builder = builder;
    for (const auto& [agg, parts] : provider.GetAllMuSig2ParticipantPubkeys()) {
        // Emplace keeps a participant list that is already present, so the provider cannot replace
        // one that arrived with sigdata.
        sigdata.musig2_participant_pubkeys.emplace(agg, parts);
    }

    for (const XOnlyPubKey& pk : {sigdata.taproot_spend_data.internal_key, XOnlyPubKey(output)}) {
        KeyOriginInfo info;
        if (provider.GetKeyOriginByXOnly(pk, info)) {
            // The leaf hash set stays empty because these keys are recorded for the key path.
            // CreateTaprootScriptSig adds hashes when a key is used in a leaf.
            sigdata.taproot_bip32_derivs.emplace(pk, std::make_pair(std::set<uint256>(), info));
        }
    }

    // Key path through the internal key, only when it really commits to this
    // output: spend data may come from outside.
    if (sigdata.taproot_key_path_sig.empty()) {
        const XOnlyPubKey& internal = sigdata.taproot_spend_data.internal_key;
        const uint256& root = sigdata.taproot_spend_data.merkle_root;
        auto tweaked = internal.CreateTapTweak(root.IsNull() ? nullptr : &root);
        std::vector<unsigned char> sig;
        // The root is passed by pointer even when it is zero, since a null pointer would skip the
        // tweak and the signature would be for the internal key instead of the output.
        if (tweaked && tweaked->first == XOnlyPubKey(output) &&
            creator.CreateSchnorrSig(provider, sig, internal, nullptr, &root, SigVersion::TAPROOT)) {
            sigdata.taproot_key_path_sig = sig;
        }
    }
    if (sigdata.taproot_key_path_sig.empty()) {
        std::vector<unsigned char> sig;
        // Covers a provider that holds the output's own private key. Both pointers are null
        // because that key needs no further tweak.
        if (creator.CreateSchnorrSig(provider, sig, output, nullptr, nullptr, SigVersion::TAPROOT)) {
            sigdata.taproot_key_path_sig = sig;
        }
    }
    // The internal key (or the output key itself) may be a MuSig2 aggregate.
    if (sigdata.taproot_key_path_sig.empty()) {
        const XOnlyPubKey& internal = sigdata.taproot_spend_data.internal_key;
        const uint256& root = sigdata.taproot_spend_data.merkle_root;
        auto tweaked = internal.CreateTapTweak(root.IsNull() ? nullptr : &root);
        std::vector<unsigned char> sig;
        if (tweaked && tweaked->first == XOnlyPubKey(output)) {
            // The return value is ignored on purpose: true does not mean that a signature exists.
            // SignMuSig2 puts a finished one into taproot_key_path_sig, which is tested next.
            SignMuSig2(creator, sigdata, provider, sig, internal, &root, nullptr, SigVersion::TAPROOT);
        }
        if (sigdata.taproot_key_path_sig.empty()) {
            SignMuSig2(creator, sigdata, provider, sig, output, nullptr, nullptr, SigVersion::TAPROOT);
        }
    }
    if (!sigdata.taproot_key_path_sig.empty()) {
        // A key path witness is a single element, so script leaves are not even looked at once
        // this signature exists.
        result = {sigdata.taproot_key_path_sig};
        return true;
    }

    // Script path: the smallest witness among the leaves that can be
    // satisfied and whose control block commits to this output.
    std::vector<valtype> smallest_result_stack;
    for (const auto& [key, control_blocks] : sigdata.taproot_spend_data.scripts) {
        const auto& [script_bytes, leaf_ver] = key;
        // Other leaf versions have no rules known here, so no witness can be built for them.
        if (leaf_ver != TAPROOT_LEAF_TAPSCRIPT) continue;
        const uint256 leaf_hash = ComputeTapleafHash(TAPROOT_LEAF_TAPSCRIPT, script_bytes);
        // Points into the spend data in sigdata, which satisfying a leaf does not change, so it is
        // still valid when the block is copied below.
        const valtype* control = nullptr;
        for (const auto& cb : control_blocks) {
            // One script can sit at several places in the tree. The first block that proves it is
            // taken.
            if (ControlBlockCommits(output, cb, leaf_hash, sigdata.taproot_spend_data.merkle_root)) {
                control = &cb;
                break;
            }
        }
        if (!control) continue;
        const CScript script(script_bytes.begin(), script_bytes.end());
        std::vector<valtype> stack;
        if (!SatisfyTapLeaf(provider, creator, sigdata, script, leaf_hash, stack)) continue;
        // The order is fixed by taproot: script inputs first, then the script, and the control
        // block last.
        stack.push_back(script_bytes);
        stack.push_back(*control);
        // The comparison is strict, so among equally small witnesses the first leaf in map order
        // stays. The script and control block are already included, so a short script deep in the
        // tree can lose to a longer one near the root.
        if (smallest_result_stack.empty() || StackSerializedSize(stack) < StackSerializedSize(smallest_result_stack)) {
            smallest_result_stack = std::move(stack);
        }
    }
    if (!smallest_result_stack.empty()) {
        result = std::move(smallest_result_stack);
        return true;
    }
    return false;
}

// Solves one level of script: classifies it and produces its stack, or
// records in sigdata what is missing.
bool SignStep(const SigningProvider& provider, const BaseSignatureCreator& creator, const CScript& scriptPubKey,
              std::vector<valtype>& ret, TxoutType& whichTypeRet, SigVersion sigversion, SignatureData& sigdata)
{
    CScript scriptRet;
    ret.clear();
    std::vector<unsigned char> sig;

    std::vector<valtype> vSolutions;
    // Fills vSolutions with the parts of the matched template. The cases below index it without
    // size checks because the returned type fixes its layout.
    whichTypeRet = ClassifyScript(scriptPubKey, vSolutions);

    switch (whichTypeRet) {
    case TxoutType::NONSTANDARD:
    case TxoutType::NULL_DATA:
    case TxoutType::WITNESS_UNKNOWN:
        return false;
    case TxoutType::ANCHOR:
        // An anchor output needs no signature, so an empty stack is a complete solution.
        return true;
    case TxoutType::PUBKEY:
        if (!CreateOrReuseSig(creator, sigdata, provider, sig, CPubKey(vSolutions[0]), scriptPubKey, sigversion)) {
            return false;
        }
        ret.push_back(std::move(sig));
        return true;
    case TxoutType::PUBKEYHASH: {
        const CKeyID keyID{uint160(vSolutions[0])};
        CPubKey pubkey;
        if (!LookupPubKeyForSigning(provider, sigdata, keyID, pubkey)) {
            // Tells the caller which key to supply. Without the full key neither the signature nor
            // the key push below can be made.
            sigdata.missing_pubkey_ids.push_back(keyID);
            return false;
        }
        if (!CreateOrReuseSig(creator, sigdata, provider, sig, pubkey, scriptPubKey, sigversion)) return false;
        // The signature goes below the key, because the script duplicates and hashes the top
        // element first.
        ret.push_back(std::move(sig));
        ret.emplace_back(pubkey.begin(), pubkey.end());
        return true;
    }
    case TxoutType::SCRIPTHASH: {
        const uint160 h160{vSolutions[0]};
        if (LookupScriptForSigning(provider, sigdata, CScriptID{h160}, scriptRet)) {
            // Returns the script itself as the only element. ProduceSignature takes it from there
            // and solves it as the next level.
            ret.emplace_back(scriptRet.begin(), scriptRet.end());
            return true;
        }
        sigdata.missing_redeem_script_id = h160;
        return false;
    }
    case TxoutType::MULTISIG: {
        // The template places the required count first and the key count last, with the keys in
        // between. For 2-of-3 there are five entries, and the loop below visits indexes 1 to 3.
        const size_t required = vSolutions.front()[0];
        ret.emplace_back(); // the extra element OP_CHECKMULTISIG consumes
        for (size_t i = 1; i < vSolutions.size() - 1; ++i) {
            // Keys are visited in script order, and OP_CHECKMULTISIG needs the signatures in that
            // same order.
            const CPubKey pubkey(vSolutions[i]);
            // Every signature that can be made is recorded, even past the
            // threshold.
            const bool ok = CreateOrReuseSig(creator, sigdata, provider, sig, pubkey, scriptPubKey, sigversion);
            if (ok && ret.size() < required + 1) ret.push_back(std::move(sig));
        }
        // Taken before the padding below, which could bring the stack to full size without enough
        // signatures. For 2-of-3 success means three elements: the extra one and two signatures.
        const bool ok = ret.size() == required + 1;
        for (size_t i = 0; i + ret.size() < required + 1; ++i) ret.emplace_back();
        return ok;
    }
    case TxoutType::WITNESS_V0_KEYHASH:
        // Only the key hash is returned. ProduceSignature wraps it into the P2PKH script that the
        // signature commits to.
        ret.push_back(vSolutions[0]);
        return true;
    case TxoutType::WITNESS_V0_SCRIPTHASH: {
        uint160 h160;
        // The program is the SHA-256 of the script, while scripts are looked up by RIPEMD-160 of
        // SHA-256. Applying RIPEMD-160 once more turns the program into that id.
        CRIPEMD160().Write(vSolutions[0].data(), vSolutions[0].size()).Finalize(h160.begin());
        if (LookupScriptForSigning(provider, sigdata, CScriptID{h160}, scriptRet)) {
            ret.emplace_back(scriptRet.begin(), scriptRet.end());
            return true;
        }
        sigdata.missing_witness_script_hash = uint256(vSolutions[0]);
        return false;
    }
    case TxoutType::WITNESS_V1_TAPROOT:
        return SignTaproot(provider, creator, WitnessV1Taproot(XOnlyPubKey{vSolutions[0]}), sigdata, ret);
    }
    // Each script type returns in its case, so only a new type that was not handled above gets
    // here.
    Assert(false);
    return false;
}

} // namespace

// The concrete classes are private to this file, so other code reaches them through these base
// class references.
const BaseSignatureChecker& DUMMY_CHECKER = g_dummy_checker;
const BaseSignatureCreator& STANDARD_DUMMY_CREATOR = g_standard_dummy_creator;
const BaseSignatureCreator& MAXIMUM_DUMMY_CREATOR = g_maximum_dummy_creator;

// Lookups shared by the signing steps

bool LookupPubKeyForSigning(const SigningProvider& provider, const SignatureData& sigdata, const CKeyID& keyid,
                            CPubKey& pubkey)
{
    // Data gathered in sigdata is searched before the provider, so a key that came with a partial
    // signature or a derivation path is found even if the provider does not know it.
    if (auto it = sigdata.partial_signatures.find(keyid); it != sigdata.partial_signatures.end()) {
        pubkey = it->second.first;
        return true;
    }
    if (auto it = sigdata.bip32_derivs.find(keyid); it != sigdata.bip32_derivs.end()) {
        pubkey = it->second.first;
        return true;
    }
    if (auto it = sigdata.taproot_key_ids.find(keyid); it != sigdata.taproot_key_ids.end()) {
        // An X-only key has lost its parity, so the even form is used. Callers that sign for
        // tapscript drop the parity again.
        pubkey = it->second.GetEvenCPubKey();
        return true;
    }
    return provider.GetPubKey(keyid, pubkey);
}

bool LookupScriptForSigning(const SigningProvider& provider, const SignatureData& sigdata, const CScriptID& scriptid,
                            CScript& script)
{
    if (provider.GetCScript(scriptid, script)) return true;
    // Lets a script recovered from an earlier signing attempt serve even if the provider lacks it.
    // It is compared by hash, so a script that does not belong to this output is not picked up.
    if (CScriptID(sigdata.redeem_script) == scriptid) {
        script = sigdata.redeem_script;
        return true;
    }
    if (CScriptID(sigdata.witness_script) == scriptid) {
        script = sigdata.witness_script;
        return true;
    }
    return false;
}

// Single entry point for ECDSA signatures. It returns the stored one if there is one, else makes
// and stores it, else lists the key as missing. As storage is by key id alone, sigdata must belong
// to one input.
bool CreateOrReuseSig(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider,
                      std::vector<unsigned char>& sig_out, const CPubKey& pubkey, const CScript& scriptcode,
                      SigVersion sigversion)
{
    const CKeyID keyid = pubkey.GetID();
    if (auto it = sigdata.partial_signatures.find(keyid); it != sigdata.partial_signatures.end()) {
        sig_out = it->second.second;
        return true;
    }
    KeyOriginInfo info;
    // The origin is recorded before signing is tried, so a later signer can find the key by its
    // path even when no private key is available here.
    if (provider.GetKeyOrigin(keyid, info)) sigdata.bip32_derivs.emplace(keyid, std::make_pair(pubkey, std::move(info)));
    if (creator.CreateSig(provider, sig_out, keyid, scriptcode, sigversion)) {
        auto i = sigdata.partial_signatures.emplace(keyid, std::make_pair(pubkey, sig_out));
        // The lookup above found no entry and signing gets no access to sigdata, so the insertion
        // cannot collide.
        Assert(i.second);
        return true;
    }
    sigdata.missing_signature_ids.push_back(keyid);
    return false;
}


namespace {

// Copies out the participants of an aggregate key, but only if part_pubkey is one of them. This
// keeps a local key from taking part in an aggregate it does not belong to.
bool ListsParticipant(const SignatureData& sigdata, const CPubKey& aggregate_pubkey, const CPubKey& part_pubkey,
                      std::vector<CPubKey>& participants)
{
    const auto it = sigdata.musig2_participant_pubkeys.find(aggregate_pubkey);
    if (it == sigdata.musig2_participant_pubkeys.end()) return false;
    if (std::find(it->second.begin(), it->second.end(), part_pubkey) == it->second.end()) return false;
    participants = it->second;
    return true;
}

std::pair<CPubKey, uint256> MuSig2Slot(const CPubKey& script_pubkey, const uint256* leaf_hash)
{
    // Key path signing has no leaf, so a zero hash fills its place. Nonces and partial signatures
    // for the same key in different leaves thus stay apart.
    return {script_pubkey, leaf_hash ? *leaf_hash : uint256()};
}

} // namespace

std::vector<uint8_t> MutableTransactionSignatureCreator::CreateMuSig2Nonce(
    const SigningProvider& provider, const CPubKey& aggregate_pubkey, const CPubKey& script_pubkey,
    const CPubKey& part_pubkey, const uint256* leaf_hash, const uint256* /*merkle_root*/, SigVersion sigversion,
    const SignatureData& sigdata) const
{
    Assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);
    CKey key;
    // Most participants are usually remote, so a missing key is normal and gives an empty result,
    // not an error.
    if (!provider.GetKey(part_pubkey.GetID(), key)) return {};
    std::vector<CPubKey> participants;
    if (!ListsParticipant(sigdata, aggregate_pubkey, part_pubkey, participants)) return {};
    const auto sighash = ComputeTaprootSighash(leaf_hash, sigversion);
    if (!sighash) return {};
    MuSig2SecNonce secnonce;
    std::vector<uint8_t> out = key.CreateMuSig2Nonce(secnonce, *sighash, aggregate_pubkey, participants);
    if (out.empty()) return {};
    // Without a store the nonce is dropped (and wiped), and no public
    // nonce is handed out that could never be answered.
    const uint256 session_id = MuSig2SessionID(script_pubkey, part_pubkey, *sighash);
    provider.SetMuSig2SecNonce(session_id, std::move(secnonce));
    // Reads the nonce back to learn whether the provider really stored it.
    if (!provider.GetMuSig2SecNonce(session_id)) return {};
    return out;
}

bool MutableTransactionSignatureCreator::CreateMuSig2PartialSig(
    const SigningProvider& provider, uint256& partial_sig, const CPubKey& aggregate_pubkey,
    const CPubKey& script_pubkey, const CPubKey& part_pubkey, const uint256* leaf_hash,
    const std::vector<std::pair<uint256, bool>>& tweaks, SigVersion sigversion, const SignatureData& sigdata) const
{
    Assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);
    CKey key;
    if (!provider.GetKey(part_pubkey.GetID(), key)) return false;
    std::vector<CPubKey> participants;
    if (!ListsParticipant(sigdata, aggregate_pubkey, part_pubkey, participants)) return false;
    const auto nonces = sigdata.musig2_pubnonces.find(MuSig2Slot(script_pubkey, leaf_hash));
    // The nonces of all participants enter the aggregate nonce, so a partial signature has to wait
    // until the last one has arrived.
    if (nonces == sigdata.musig2_pubnonces.end() || nonces->second.size() != participants.size()) return false;
    const auto sighash = ComputeTaprootSighash(leaf_hash, sigversion);
    if (!sighash) return false;
    const uint256 session_id = MuSig2SessionID(script_pubkey, part_pubkey, *sighash);
    auto secnonce = provider.GetMuSig2SecNonce(session_id);
    // A nonce that was already spent is invalid, and signing twice with one would reveal the
    // private key.
    if (!secnonce || !secnonce->get().IsValid()) return false;
    const auto sig = key.CreateMuSig2PartialSig(*sighash, aggregate_pubkey, participants, nonces->second,
                                                secnonce->get(), tweaks);
    if (!sig) return false;
    partial_sig = *sig;
    // Signing must have consumed the secret nonce. Carrying on with a live one would risk its
    // reuse, so this stops the program instead.
    Assert(!secnonce->get().IsValid());
    // Removes the spent session, so a repeated call finds no nonce and returns false.
    provider.DeleteMuSig2Session(session_id);
    return true;
}

bool MutableTransactionSignatureCreator::CreateMuSig2AggregateSig(
    const std::vector<CPubKey>& participants, std::vector<uint8_t>& sig, const CPubKey& aggregate_pubkey,
    const CPubKey& script_pubkey, const uint256* leaf_hash, const std::vector<std::pair<uint256, bool>>& tweaks,
    SigVersion sigversion, const SignatureData& sigdata) const
{
    Assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);
    // With no participants the size comparisons below would accept empty maps.
    if (participants.empty()) return false;
    const auto slot = MuSig2Slot(script_pubkey, leaf_hash);
    const auto nonces = sigdata.musig2_pubnonces.find(slot);
    const auto psigs = sigdata.musig2_partial_sigs.find(slot);
    if (nonces == sigdata.musig2_pubnonces.end() || psigs == sigdata.musig2_partial_sigs.end()) return false;
    // Both rounds must be complete. With three participants and two partial signatures this
    // returns false, and SignMuSig2 moves on to the local steps.
    if (nonces->second.size() != participants.size() || psigs->second.size() != participants.size()) return false;
    const auto sighash = ComputeTaprootSighash(leaf_hash, sigversion);
    if (!sighash) return false;
    // The leading colons select the free function; without them the name would resolve to this
    // method.
    const auto res = ::CreateMuSig2AggregateSig(participants, aggregate_pubkey, tweaks, *sighash, nonces->second,
                                             psigs->second);
    if (!res) return false;
    sig = *res;
    if (nHashType) sig.push_back(static_cast<unsigned char>(nHashType));
    return true;
}

// Runs one step of the MuSig2 exchange for each aggregate that yields script_pubkey. The latest
// possible round is tried first: aggregate, then sign partially, then publish nonces. Callers
// repeat the call after merging what the other signers produced. True only says that no key
// derivation failed; a finished signature is in sig_out and in sigdata.
bool SignMuSig2(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider,
                std::vector<unsigned char>& sig_out, const XOnlyPubKey& script_pubkey, const uint256* merkle_root,
                const uint256* leaf_hash, SigVersion sigversion)
{
    KeyOriginInfo agg_info;
    // The origin tells whether script_pubkey was derived from an aggregate. Without an entry the
    // path stays empty, and only an aggregate that equals script_pubkey itself is considered.
    if (const auto it = sigdata.taproot_bip32_derivs.find(script_pubkey); it != sigdata.taproot_bip32_derivs.end()) {
        agg_info = it->second.second;
    }
    const auto participants_map = sigdata.musig2_participant_pubkeys;
    for (const auto& [agg_pub, part_pks] : participants_map) {
        if (part_pks.empty()) continue;
        for (const CPubKey& part : part_pks) {
            KeyOriginInfo info;
            // Participants unknown to the provider get no derivation entry but still take part in
            // the rounds below.
            if (!provider.GetKeyOrigin(part.GetID(), info)) continue;
            const XOnlyPubKey xpart{part};
            auto it = sigdata.taproot_bip32_derivs.find(xpart);
            if (it == sigdata.taproot_bip32_derivs.end()) {
                it = sigdata.taproot_bip32_derivs.emplace(xpart, std::make_pair(std::set<uint256>(), info)).first;
            }
            if (leaf_hash) it->second.first.insert(*leaf_hash);
        }

        std::vector<std::pair<uint256, bool>> tweaks;
        CPubKey signing_pub = agg_pub;
        // The aggregate is not the key in the script, so it has to be proved that the key derives
        // from it. The tweaks of each step are collected because signers must apply the same ones.
        if (XOnlyPubKey{agg_pub} != script_pubkey) {
            const CKeyID agg_id = agg_pub.GetID();
            // A fingerprint is the first four bytes of the parent's key id, which makes this a
            // cheap filter. Four bytes can collide, so the derived key is compared in full below.
            if (agg_info.path.empty() || !std::equal(agg_info.fingerprint, agg_info.fingerprint + 4, agg_id.begin())) {
                continue;
            }
            CExtPubKey extpub = CreateMuSig2SyntheticXpub(agg_pub);
            for (const uint32_t step : agg_info.path) {
                // Steps from 0x80000000 up are hardened and need a private key, which no one holds
                // for an aggregate.
                if (step >> 31) return false;
                CExtPubKey child;
                uint256 tweak;
                if (!extpub.Derive(child, step, &tweak)) return false;
                // False marks a plain tweak, applied to the full point. The taproot tweak below is
                // marked true because it applies to the X-only key.
                tweaks.emplace_back(tweak, false);
                extpub = child;
            }
            if (XOnlyPubKey{extpub.pubkey} != script_pubkey) continue;
            signing_pub = extpub.pubkey;
        }
        // The taproot tweak comes after the derivation tweaks, matching the order in which the
        // output key was built. A null merkle_root means that script_pubkey is used as it stands,
        // as when it is the output key itself.
        if (sigversion == SigVersion::TAPROOT && merkle_root) {
            const uint256* root = merkle_root->IsNull() ? nullptr : merkle_root;
            tweaks.emplace_back(script_pubkey.ComputeTapTweakHash(root), true);
            const auto tweaked = script_pubkey.CreateTapTweak(root);
            if (!tweaked) return false;
            // Picks the full key with the right parity: index 0 is the even form, index 1 the odd
            // one. The slot and session ids contain the full key, so a wrong parity would miss
            // stored nonces.
            signing_pub = tweaked->first.GetCPubKeys().at(tweaked->second ? 1 : 0);
        }

        const auto slot = MuSig2Slot(signing_pub, leaf_hash);
        // Round 3: every partial signature is here.
        std::vector<uint8_t> sig;
        if (creator.CreateMuSig2AggregateSig(part_pks, sig, agg_pub, signing_pub, leaf_hash, tweaks, sigversion,
                                             sigdata)) {
            sig_out = sig;
            // The two kinds are stored apart because SignTaproot and CreateTaprootScriptSig each
            // look in their own place for the result.
            if (sigversion == SigVersion::TAPROOT) {
                sigdata.taproot_key_path_sig = sig;
            } else {
                sigdata.taproot_script_path_sigs[std::make_pair(script_pubkey, leaf_hash ? *leaf_hash : uint256())] = sig;
            }
            continue;
        }
        // Round 2: the local partial signatures.
        for (const CPubKey& part : part_pks) {
            uint256 partial;
            if (creator.CreateMuSig2PartialSig(provider, partial, agg_pub, signing_pub, part, leaf_hash, tweaks,
                                               sigversion, sigdata) &&
                !partial.IsNull()) {
                // Emplace keeps a partial signature that is already there. Participants without a
                // local key or stored nonce simply add none.
                sigdata.musig2_partial_sigs[slot].emplace(part, partial);
            }
        }
        // Once a partial signature exists the nonces are settled. Making new ones now would
        // invalidate the work already done.
        if (const auto it = sigdata.musig2_partial_sigs.find(slot); it != sigdata.musig2_partial_sigs.end() &&
                                                                    !it->second.empty()) {
            continue;
        }
        // Round 1: the local public nonces.
        auto& nonces = sigdata.musig2_pubnonces[slot];
        for (const CPubKey& part : part_pks) {
            // A published nonce must not be replaced: the other signers may already have used it,
            // and its secret half is stored under the same session id.
            if (nonces.contains(part)) continue;
            auto nonce = creator.CreateMuSig2Nonce(provider, agg_pub, signing_pub, part, leaf_hash, merkle_root,
                                                   sigversion, sigdata);
            if (!nonce.empty()) nonces[part] = std::move(nonce);
        }
    }
    return true;
}

// Tries in turn a stored signature, a plain key and the MuSig2 exchange. False may still mean
// progress, because SignMuSig2 can have added nonces or partial signatures to sigdata.
bool CreateTaprootScriptSig(const BaseSignatureCreator& creator, SignatureData& sigdata,
                            const SigningProvider& provider, std::vector<unsigned char>& sig_out,
                            const XOnlyPubKey& pubkey, const uint256& leaf_hash)
{
    KeyOriginInfo info;
    if (provider.GetKeyOriginByXOnly(pubkey, info)) {
        auto it = sigdata.taproot_bip32_derivs.find(pubkey);
        if (it == sigdata.taproot_bip32_derivs.end()) {
            sigdata.taproot_bip32_derivs.emplace(pubkey, std::make_pair(std::set<uint256>{leaf_hash}, info));
        } else {
            // A key used in several leaves keeps one entry with a growing set of leaf hashes.
            it->second.first.insert(leaf_hash);
        }
    }
    const auto lookup_key = std::make_pair(pubkey, leaf_hash);
    if (auto it = sigdata.taproot_script_path_sigs.find(lookup_key); it != sigdata.taproot_script_path_sigs.end()) {
        sig_out = it->second;
        return true;
    }
    // The null merkle_root leaves the key untweaked: script keys are checked as written in the
    // leaf.
    if (creator.CreateSchnorrSig(provider, sig_out, pubkey, &leaf_hash, nullptr, SigVersion::TAPSCRIPT)) {
        sigdata.taproot_script_path_sigs[lookup_key] = sig_out;
        return true;
    }
    // An aggregate key: one more MuSig2 round.
    if (SignMuSig2(creator, sigdata, provider, sig_out, pubkey, nullptr, &leaf_hash, SigVersion::TAPSCRIPT)) {
        // SignMuSig2 also returns true after an earlier round, so only the stored entry proves
        // that there is a signature to hand out.
        if (auto it = sigdata.taproot_script_path_sigs.find(lookup_key); it != sigdata.taproot_script_path_sigs.end()) {
            sig_out = it->second;
            return true;
        }
    }
    return false;
}

// Solves up to three levels: the output script, a P2SH redeem script and a witness script. Even
// when it fails, the partial scriptSig and witness are written to sigdata, so callers must go by
// the return value or sigdata.complete.
bool ProduceSignature(const SigningProvider& provider, const BaseSignatureCreator& creator, const CScript& fromPubKey,
                      SignatureData& sigdata)
{
    // Finished data is left alone; solving again could replace a valid result with a worse one.
    if (sigdata.complete) return true;

    std::vector<valtype> result;
    TxoutType whichType;
    bool solved = SignStep(provider, creator, fromPubKey, result, whichType, SigVersion::BASE, sigdata);
    bool P2SH = false;
    CScript subscript;

    if (solved && whichType == TxoutType::SCRIPTHASH) {
        // The redeem script is solved in its place; it must not be P2SH again.
        subscript = CScript(result[0].begin(), result[0].end());
        // Stored even if the next step fails, so that another signer receives the script.
        sigdata.redeem_script = subscript;
        // SignStep clears result before filling it, so the redeem script had to be copied out
        // first. It also sets whichType to the inner type, which the witness branches below depend
        // on.
        solved = solved && SignStep(provider, creator, subscript, result, whichType, SigVersion::BASE, sigdata) &&
                 whichType != TxoutType::SCRIPTHASH;
        P2SH = true;
    }

    if (solved && whichType == TxoutType::WITNESS_V0_KEYHASH) {
        CScript witnessscript;
        // A key hash program is executed as this implied P2PKH script, and the signature commits
        // to it. The script itself does not go into the witness.
        witnessscript << OP_DUP << OP_HASH160 << std::span<const unsigned char>(result[0]) << OP_EQUALVERIFY << OP_CHECKSIG;
        TxoutType subType;
        solved = solved && SignStep(provider, creator, witnessscript, result, subType, SigVersion::WITNESS_V0, sigdata);
        // Stored whether or not signing succeeded, then cleared so that these elements do not end
        // up in scriptSig as well.
        sigdata.scriptWitness.stack = result;
        sigdata.witness = true;
        result.clear();
    } else if (solved && whichType == TxoutType::WITNESS_V0_SCRIPTHASH) {
        CScript witnessscript(result[0].begin(), result[0].end());
        sigdata.witness_script = witnessscript;

        TxoutType subType{TxoutType::NONSTANDARD};
        // A witness script is the last level. A hash or witness program inside it would count as
        // solved by SignStep, though nothing would go on to solve it.
        solved = solved && SignStep(provider, creator, witnessscript, result, subType, SigVersion::WITNESS_V0, sigdata) &&
                 subType != TxoutType::SCRIPTHASH && subType != TxoutType::WITNESS_V0_SCRIPTHASH &&
                 subType != TxoutType::WITNESS_V0_KEYHASH;

        // Scripts no template solves may still be miniscript. A partial
        // multisig leaves its placeholders and is not retried.
        if (!solved && result.empty()) {
            const WshSatisfier ms_satisfier{provider, sigdata, creator, witnessscript};
            const auto ms = miniscript::NodeFromScript(witnessscript, ms_satisfier);
            solved = ms && ms->SatisfyNonMalleable(ms_satisfier, result) == miniscript::Availability::YES;
        }
        // The witness script must be the last element, where the verifier looks for it to compare
        // its hash with the program.
        result.emplace_back(witnessscript.begin(), witnessscript.end());
        sigdata.scriptWitness.stack = result;
        sigdata.witness = true;
        result.clear();
    } else if (whichType == TxoutType::WITNESS_V1_TAPROOT && !P2SH) {
        // Taproot nested in P2SH is not treated as a witness spend, so it is excluded here. An
        // unsolved input keeps the witness stack it already had.
        sigdata.witness = true;
        if (solved) sigdata.scriptWitness.stack = std::move(result);
        result.clear();
    }

    if (!sigdata.witness) sigdata.scriptWitness.stack.clear();
    // The redeem script goes last, on top of the stack, where P2SH expects it. For a nested
    // witness program it is the only push, since result was cleared above.
    if (P2SH) result.emplace_back(subscript.begin(), subscript.end());
    sigdata.scriptSig = PushAll(result);

    // Being solved is not enough: the result must pass the full verification against the original
    // output script. A dummy creator supplies a checker of its own for this.
    sigdata.complete = solved && VerifyScript(sigdata.scriptSig, fromPubKey, &sigdata.scriptWitness,
                                              SIGNING_VERIFY_FLAGS, creator.Checker());
    return sigdata.complete;
}

// Recovers what an input already holds, so that signing can continue from there. A valid input
// comes back as complete; otherwise the scripts and the multisig signatures that verify are pulled
// out.
SignatureData SignatureDataFromTransaction(const CMutableTransaction& tx, unsigned int nIn, const CTxOut& txout)
{
    Assert(tx.vin.size() > nIn);
    SignatureData data;
    data.scriptSig = tx.vin[nIn].scriptSig;
    data.scriptWitness = tx.vin[nIn].scriptWitness;

    std::vector<valtype> stack;
    // Run only to get the pushed elements of scriptSig onto a stack, so the result is ignored. The
    // base checker is enough because pushes contain no signature check.
    EvalScript(stack, data.scriptSig, SCRIPT_VERIFY_STRICTENC, BaseSignatureChecker(), SigVersion::BASE);
    std::vector<valtype> witness_stack = data.scriptWitness.stack;

    const MutableTransactionSignatureChecker tx_checker(&tx, nIn, txout.nValue, MissingDataBehavior::FAIL);
    const SignatureExtractorChecker extractor_checker(data, tx_checker);
    // The attempt is useful even when it fails: the extractor records each valid signature that
    // the verifier meets on the way.
    if (VerifyScript(data.scriptSig, txout.scriptPubKey, &data.scriptWitness, SIGNING_VERIFY_FLAGS,
                     extractor_checker)) {
        data.complete = true;
        return data;
    }

    std::vector<valtype> solutions;
    TxoutType script_type = ClassifyScript(txout.scriptPubKey, solutions);
    SigVersion sigversion = SigVersion::BASE;
    CScript next_script = txout.scriptPubKey;

    if (script_type == TxoutType::SCRIPTHASH && !stack.empty() && !stack.back().empty()) {
        // The last push of a P2SH spend is the redeem script. It is taken off afterwards, so that
        // the remaining elements are the inputs to that script.
        CScript redeem_script(stack.back().begin(), stack.back().end());
        data.redeem_script = redeem_script;
        next_script = std::move(redeem_script);
        script_type = ClassifyScript(next_script, solutions);
        stack.pop_back();
    }
    if (script_type == TxoutType::WITNESS_V0_SCRIPTHASH && !witness_stack.empty() && !witness_stack.back().empty()) {
        CScript witness_script(witness_stack.back().begin(), witness_stack.back().end());
        data.witness_script = witness_script;
        next_script = std::move(witness_script);
        script_type = ClassifyScript(next_script, solutions);
        witness_stack.pop_back();
        // From here on the witness elements are the ones to match, and they are hashed under the
        // witness rules. For nested P2SH this replaces what was left of scriptSig.
        stack = std::move(witness_stack);
        witness_stack.clear();
        sigversion = SigVersion::WITNESS_V0;
    }
    if (script_type == TxoutType::MULTISIG && !stack.empty()) {
        Assert(solutions.size() > 1);
        // The counts at both ends of solutions are not keys: a 2-of-3 script has five entries and
        // three keys.
        const size_t num_pubkeys = solutions.size() - 2;
        // Signatures follow key order, so after a match the search goes on behind that key. If the
        // second of three keys matches, the next signature is tried against the third only.
        size_t last_success_key = 0;
        for (const valtype& sig : stack) {
            for (size_t i = last_success_key; i < num_pubkeys; ++i) {
                const valtype& pubkey = solutions[i + 1];
                if (data.partial_signatures.contains(CPubKey(pubkey).GetID()) ||
                    extractor_checker.CheckECDSASignature(sig, pubkey, next_script, sigversion)) {
                    last_success_key = i + 1;
                    break;
                }
            }
        }
    }
    return data;
}

void UpdateInput(CTxIn& input, const SignatureData& data)
{
    input.scriptSig = data.scriptSig;
    input.scriptWitness = data.scriptWitness;
}

// Combines the work of two signers on one input. A complete side wins outright, because mixing
// partial data into it could only spoil it.
void SignatureData::Merge(SignatureData sigdata)
{
    if (complete) return;
    if (sigdata.complete) {
        *this = std::move(sigdata);
        return;
    }
    // Scripts already present are kept; only gaps are filled from the other side.
    if (redeem_script.empty() && !sigdata.redeem_script.empty()) redeem_script = sigdata.redeem_script;
    if (witness_script.empty() && !sigdata.witness_script.empty()) witness_script = sigdata.witness_script;
    // Moves over signatures for keys that are not here yet. If both sides signed with one key,
    // this object's signature stays.
    partial_signatures.merge(sigdata.partial_signatures);
}

// Tells whether spending the script uses a witness, looking through one P2SH layer. The provider
// must know the redeem script for that; otherwise a nested program cannot be told from plain P2SH
// and the answer is false.
bool IsSegWitOutput(const SigningProvider& provider, const CScript& script)
{
    int version;
    valtype program;
    if (script.IsWitnessProgram(version, program)) return true;
    if (script.IsPayToScriptHash()) {
        std::vector<valtype> solutions;
        ClassifyScript(script, solutions);
        CScript subscript;
        if (provider.GetCScript(CScriptID{uint160(solutions[0])}, subscript) &&
            subscript.IsWitnessProgram(version, program)) {
            return true;
        }
    }
    return false;
}

// Signs what it can and reports the rest per input, so one failing input does not stop the others.
// Entries in input_errors are replaced or removed as inputs are processed, and true means that
// none remain.
bool SignTransaction(CMutableTransaction& mtx, const SigningProvider* keystore, const std::map<COutPoint, Coin>& coins,
                     int nHashType, std::map<int, bilingual_str>& input_errors)
{
    // The flag bit has to be masked off first: SINGLE with ANYONECANPAY is 0x83, and clearing 0x80
    // leaves 3, which is SIGHASH_SINGLE.
    const bool fHashSingle = ((nHashType & ~SIGHASH_ANYONECANPAY) == SIGHASH_SINGLE);

    // Signing changes the inputs; hashes and the final checks use this copy.
    const CTransaction txConst(mtx);

    PrecomputedTransactionData txdata;
    std::vector<CTxOut> spent_outputs;
    for (unsigned int i = 0; i < mtx.vin.size(); ++i) {
        const CTxIn& txin = mtx.vin[i];
        auto coin = coins.find(txin.prevout);
        if (coin == coins.end() || coin->second.IsSpent()) {
            // Without every spent output taproot signatures cannot be made.
            txdata.Init(txConst, /*spent_outputs=*/{}, /*force=*/true);
            break;
        }
        // The list must stay in input order, because taproot hashing pairs the outputs with the
        // inputs by position.
        spent_outputs.emplace_back(coin->second.out.nValue, coin->second.out.scriptPubKey);
    }
    // The sizes differ only when the loop stopped at a missing coin, and in that case txdata was
    // set up there.
    if (spent_outputs.size() == mtx.vin.size()) txdata.Init(txConst, std::move(spent_outputs), true);

    for (unsigned int i = 0; i < mtx.vin.size(); ++i) {
        CTxIn& txin = mtx.vin[i];
        auto coin = coins.find(txin.prevout);
        if (coin == coins.end() || coin->second.IsSpent()) {
            input_errors[i] = _("Input not found or already spent");
            continue;
        }
        const CScript& prevPubKey = coin->second.out.scriptPubKey;
        const CAmount& amount = coin->second.out.nValue;

        // Starting from the existing signatures keeps what other signers contributed, even when
        // this keystore can add nothing.
        SignatureData sigdata = SignatureDataFromTransaction(mtx, i, coin->second.out);
        // SINGLE signs only inputs with a matching output.
        if (!fHashSingle || (i < mtx.vout.size())) {
            ProduceSignature(*keystore, MutableTransactionSignatureCreator(mtx, i, amount, &txdata, nHashType),
                             prevPubKey, sigdata);
        }

        // Written back even when incomplete, so a partly signed transaction can be passed to the
        // next signer.
        UpdateInput(txin, sigdata);

        // That amount stands for one the caller did not know; a witness
        // signature commits to the real one.
        if (amount == MAX_MONEY && !txin.scriptWitness.IsNull()) {
            input_errors[i] = _("Missing amount");
            continue;
        }

        ScriptError_t serror = SCRIPT_ERROR_NONE;
        // Complete data was already verified by ProduceSignature or during recovery. Only the rest
        // is verified again, mainly to learn why it fails.
        if (!sigdata.complete &&
            !VerifyScript(txin.scriptSig, prevPubKey, &txin.scriptWitness, SIGNING_VERIFY_FLAGS,
                          TransactionSignatureChecker(&txConst, i, amount, txdata, MissingDataBehavior::FAIL),
                          &serror)) {
            // An unsolved input leaves too few elements on the stack, so the verifier's own words
            // would hide the likely cause.
            if (serror == SCRIPT_ERROR_STACK_UNDERFLOW) {
                input_errors[i] = Untranslated("Unable to sign input, invalid stack size (possibly missing key)");
            } else if (serror == SCRIPT_ERROR_FAILED_SIG_NOT_EMPTY) {
                input_errors[i] = Untranslated("CHECK(MULTI)SIG failing with non-zero signature (possibly need more signatures)");
            } else {
                input_errors[i] = Untranslated(ScriptErrorString(serror));
            }
        } else {
            // Clears a message left from an earlier attempt, so that callers can pass the same map
            // again after adding keys.
            input_errors.erase(i);
        }
    }
    return input_errors.empty();
}
