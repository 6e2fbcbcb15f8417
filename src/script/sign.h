// Transaction signing: signature creators (how a signature over one input
// is made), SignatureData (everything learned about one input while it is
// signed), and the steps that turn an output script into the scriptSig and
// witness that spend it (ProduceSignature, SignTransaction).
//
// Every stack produced is checked with the script interpreter before it is
// called complete. Nothing here locks; a creator and a SignatureData are used
// by one thread at a time. The dummy creators and DUMMY_CHECKER are constant
// and may be shared by all threads.
#ifndef VELTRIX_SCRIPT_SIGN_H
#define VELTRIX_SCRIPT_SIGN_H

#include <coins.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <util/translation.h>

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

// The signing state of one input.
struct SignatureData {
    bool complete = false;
    bool witness = false;
    CScript scriptSig;
    CScript redeem_script;
    CScript witness_script;
    CScriptWitness scriptWitness;
    TaprootSpendData taproot_spend_data;
    std::optional<TaprootBuilder> taproot_builder;
    std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>> partial_signatures;
    std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>> bip32_derivs;
    std::vector<unsigned char> taproot_key_path_sig;
    std::map<std::pair<XOnlyPubKey, uint256>, std::vector<unsigned char>> taproot_script_path_sigs;
    std::map<XOnlyPubKey, std::pair<std::set<uint256>, KeyOriginInfo>> taproot_bip32_derivs;
    std::map<CKeyID, XOnlyPubKey> taproot_key_ids;
    std::vector<CKeyID> missing_pubkey_ids;
    std::vector<CKeyID> missing_signature_ids;
    uint160 missing_redeem_script_id;
    uint256 missing_witness_script_hash;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> sha256_preimages;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> hash256_preimages;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> ripemd160_preimages;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> hash160_preimages;
    std::map<CPubKey, std::vector<CPubKey>> musig2_participant_pubkeys;
    // MuSig2 rounds by (signing key, leaf hash or zero for the key path):
    // each participant's public nonce, then its partial signature.
    std::map<std::pair<CPubKey, uint256>, std::map<CPubKey, std::vector<uint8_t>>> musig2_pubnonces;
    std::map<std::pair<CPubKey, uint256>, std::map<CPubKey, uint256>> musig2_partial_sigs;

    SignatureData() = default;
    explicit SignatureData(const CScript& script) : scriptSig(script) {}
    // A complete record never changes; a complete other replaces this one;
    // otherwise missing scripts and signatures of new key ids are taken.
    void Merge(SignatureData sigdata);
};

// Makes signatures over one input.
class BaseSignatureCreator
{
public:
    virtual ~BaseSignatureCreator() = default;
    virtual const BaseSignatureChecker& Checker() const = 0;
    // ECDSA for keyid over scriptCode; sigversion is BASE or WITNESS_V0.
    virtual bool CreateSig(const SigningProvider& provider, std::vector<unsigned char>& vchSig, const CKeyID& keyid,
                           const CScript& scriptCode, SigVersion sigversion) const = 0;
    // BIP340 for pubkey; leaf_hash for tapscript, merkle_root (may be null)
    // tweaks the key for a key-path spend.
    virtual bool CreateSchnorrSig(const SigningProvider& provider, std::vector<unsigned char>& sig,
                                  const XOnlyPubKey& pubkey, const uint256* leaf_hash, const uint256* merkle_root,
                                  SigVersion sigversion) const = 0;
    // MuSig2 for one local participant of aggregate_pubkey signing as
    // script_pubkey (the aggregate, a child or the tweaked output key).
    virtual std::vector<uint8_t> CreateMuSig2Nonce(const SigningProvider&, const CPubKey& /*aggregate_pubkey*/,
                                                   const CPubKey& /*script_pubkey*/, const CPubKey& /*part_pubkey*/,
                                                   const uint256* /*leaf_hash*/, const uint256* /*merkle_root*/,
                                                   SigVersion, const SignatureData&) const
    {
        return {};
    }
    virtual bool CreateMuSig2PartialSig(const SigningProvider&, uint256& /*partial_sig*/,
                                        const CPubKey& /*aggregate_pubkey*/, const CPubKey& /*script_pubkey*/,
                                        const CPubKey& /*part_pubkey*/, const uint256* /*leaf_hash*/,
                                        const std::vector<std::pair<uint256, bool>>& /*tweaks*/, SigVersion,
                                        const SignatureData&) const
    {
        return false;
    }
    virtual bool CreateMuSig2AggregateSig(const std::vector<CPubKey>& /*participants*/,
                                          std::vector<uint8_t>& /*sig*/, const CPubKey& /*aggregate_pubkey*/,
                                          const CPubKey& /*script_pubkey*/, const uint256* /*leaf_hash*/,
                                          const std::vector<std::pair<uint256, bool>>& /*tweaks*/, SigVersion,
                                          const SignatureData&) const
    {
        return false;
    }
};

// The real creator over a mutable transaction (which, with txdata, must
// outlive it).
class MutableTransactionSignatureCreator : public BaseSignatureCreator
{
    const CMutableTransaction& m_txto;
    unsigned int nIn;
    int nHashType;
    CAmount amount;
    const MutableTransactionSignatureChecker checker;
    const PrecomputedTransactionData* m_txdata;

public:
    MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int input_idx, const CAmount& amount,
                                       int hash_type);
    MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int input_idx, const CAmount& amount,
                                       const PrecomputedTransactionData* txdata, int hash_type);
    const BaseSignatureChecker& Checker() const override { return checker; }
    bool CreateSig(const SigningProvider& provider, std::vector<unsigned char>& vchSig, const CKeyID& keyid,
                   const CScript& scriptCode, SigVersion sigversion) const override;
    bool CreateSchnorrSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const XOnlyPubKey& pubkey,
                          const uint256* leaf_hash, const uint256* merkle_root, SigVersion sigversion) const override;
    std::vector<uint8_t> CreateMuSig2Nonce(const SigningProvider& provider, const CPubKey& aggregate_pubkey,
                                           const CPubKey& script_pubkey, const CPubKey& part_pubkey,
                                           const uint256* leaf_hash, const uint256* merkle_root, SigVersion sigversion,
                                           const SignatureData& sigdata) const override;
    bool CreateMuSig2PartialSig(const SigningProvider& provider, uint256& partial_sig, const CPubKey& aggregate_pubkey,
                                const CPubKey& script_pubkey, const CPubKey& part_pubkey, const uint256* leaf_hash,
                                const std::vector<std::pair<uint256, bool>>& tweaks, SigVersion sigversion,
                                const SignatureData& sigdata) const override;
    bool CreateMuSig2AggregateSig(const std::vector<CPubKey>& participants, std::vector<uint8_t>& sig,
                                  const CPubKey& aggregate_pubkey, const CPubKey& script_pubkey,
                                  const uint256* leaf_hash, const std::vector<std::pair<uint256, bool>>& tweaks,
                                  SigVersion sigversion, const SignatureData& sigdata) const override;
    // The BIP341/342 digest, or nothing without the precomputed data.
    std::optional<uint256> ComputeTaprootSighash(const uint256* leaf_hash, SigVersion sigversion) const;
};

// Accepts every non-empty signature and every lock.
class DummySignatureChecker final : public BaseSignatureChecker
{
public:
    DummySignatureChecker() = default;
    bool CheckECDSASignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>&, const CScript&,
                             SigVersion) const override
    {
        return !sig.empty();
    }
    bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char>, SigVersion,
                               ScriptExecutionData&, ScriptError_t*) const override
    {
        return !sig.empty();
    }
    bool CheckLockTime(const CScriptNum&) const override { return true; }
    bool CheckSequence(const CScriptNum&) const override { return true; }
};

extern const BaseSignatureChecker& DUMMY_CHECKER;
// Placeholder signatures of fixed size: 71-byte ECDSA, 64-byte Schnorr.
extern const BaseSignatureCreator& STANDARD_DUMMY_CREATOR;
// The largest ECDSA placeholder, 72 bytes.
extern const BaseSignatureCreator& MAXIMUM_DUMMY_CREATOR;

// Standard verification flags used to test produced scripts: bits 0-20
// except SIGPUSHONLY.
inline constexpr script_verify_flags SIGNING_VERIFY_FLAGS = 2097119;

// Produces scriptSig and witness for fromPubKey into sigdata; true when
// they verify.
bool ProduceSignature(const SigningProvider& provider, const BaseSignatureCreator& creator, const CScript& fromPubKey,
                      SignatureData& sigdata);

// A tapscript signature for pubkey in the leaf, reused from sigdata when
// present.
bool CreateTaprootScriptSig(const BaseSignatureCreator& creator, SignatureData& sigdata,
                            const SigningProvider& provider, std::vector<unsigned char>& sig_out,
                            const XOnlyPubKey& pubkey, const uint256& leaf_hash);

// The record of input nIn as the transaction carries it: its scripts, and
// the signatures in it that verify.
SignatureData SignatureDataFromTransaction(const CMutableTransaction& tx, unsigned int nIn, const CTxOut& txout);
void UpdateInput(CTxIn& input, const SignatureData& data);

bool LookupPubKeyForSigning(const SigningProvider& provider, const SignatureData& sigdata, const CKeyID& keyid,
                            CPubKey& pubkey);
bool LookupScriptForSigning(const SigningProvider& provider, const SignatureData& sigdata, const CScriptID& scriptid,
                            CScript& script);
bool CreateOrReuseSig(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider,
                      std::vector<unsigned char>& sig_out, const CPubKey& pubkey, const CScript& scriptcode,
                      SigVersion sigversion);

// Whether script, or the redeem script behind a P2SH script, is a witness
// program.
bool IsSegWitOutput(const SigningProvider& provider, const CScript& script);

// Drives the MuSig2 rounds for script_pubkey (a key-path key with its
// merkle root, or a tapscript key with its leaf hash) over the aggregates
// in sigdata; false only on an impossible derivation. A final signature,
// once made, is in sigdata.
bool SignMuSig2(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider,
                std::vector<unsigned char>& sig_out, const XOnlyPubKey& script_pubkey, const uint256* merkle_root,
                const uint256* leaf_hash, SigVersion sigversion);

// Signs every input whose coin is known; input_errors gets one text per
// input that does not verify. True when input_errors is empty.
bool SignTransaction(CMutableTransaction& mtx, const SigningProvider* provider, const std::map<COutPoint, Coin>& coins,
                     int sighash, std::map<int, bilingual_str>& input_errors);

#endif // VELTRIX_SCRIPT_SIGN_H
