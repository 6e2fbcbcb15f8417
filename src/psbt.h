// Partially signed transactions (BIP 174 version 0, with the BIP 371 Taproot
// fields and the MuSig2 fields): the records, their byte format and the
// transfers to and from signing data.
//
// Readers throw std::ios_base::failure with a fixed message on every
// malformed record; DecodeRawPSBT/DecodeBase64PSBT turn that into an error
// text. Writers emit each map's records in ascending key order in a fixed
// field order, so the bytes depend only on the content.
#ifndef VELTRIX_PSBT_H
#define VELTRIX_PSBT_H

#include <common/messages.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <pubkey.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <uint256.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// "psbt" followed by 0xff.
inline constexpr uint8_t PSBT_MAGIC_BYTES[5] = {'p', 's', 'b', 't', 0xff};

inline constexpr uint8_t PSBT_GLOBAL_UNSIGNED_TX = 0x00;
inline constexpr uint8_t PSBT_GLOBAL_XPUB = 0x01;
inline constexpr uint8_t PSBT_GLOBAL_VERSION = 0xFB;
inline constexpr uint8_t PSBT_GLOBAL_PROPRIETARY = 0xFC;

inline constexpr uint8_t PSBT_IN_NON_WITNESS_UTXO = 0x00;
inline constexpr uint8_t PSBT_IN_WITNESS_UTXO = 0x01;
inline constexpr uint8_t PSBT_IN_PARTIAL_SIG = 0x02;
inline constexpr uint8_t PSBT_IN_SIGHASH = 0x03;
inline constexpr uint8_t PSBT_IN_REDEEMSCRIPT = 0x04;
inline constexpr uint8_t PSBT_IN_WITNESSSCRIPT = 0x05;
inline constexpr uint8_t PSBT_IN_BIP32_DERIVATION = 0x06;
inline constexpr uint8_t PSBT_IN_SCRIPTSIG = 0x07;
inline constexpr uint8_t PSBT_IN_SCRIPTWITNESS = 0x08;
inline constexpr uint8_t PSBT_IN_RIPEMD160 = 0x0A;
inline constexpr uint8_t PSBT_IN_SHA256 = 0x0B;
inline constexpr uint8_t PSBT_IN_HASH160 = 0x0C;
inline constexpr uint8_t PSBT_IN_HASH256 = 0x0D;
inline constexpr uint8_t PSBT_IN_TAP_KEY_SIG = 0x13;
inline constexpr uint8_t PSBT_IN_TAP_SCRIPT_SIG = 0x14;
inline constexpr uint8_t PSBT_IN_TAP_LEAF_SCRIPT = 0x15;
inline constexpr uint8_t PSBT_IN_TAP_BIP32_DERIVATION = 0x16;
inline constexpr uint8_t PSBT_IN_TAP_INTERNAL_KEY = 0x17;
inline constexpr uint8_t PSBT_IN_TAP_MERKLE_ROOT = 0x18;
inline constexpr uint8_t PSBT_IN_MUSIG2_PARTICIPANT_PUBKEYS = 0x1A;
inline constexpr uint8_t PSBT_IN_MUSIG2_PUB_NONCE = 0x1B;
inline constexpr uint8_t PSBT_IN_MUSIG2_PARTIAL_SIG = 0x1C;
inline constexpr uint8_t PSBT_IN_PROPRIETARY = 0xFC;

inline constexpr uint8_t PSBT_OUT_REDEEMSCRIPT = 0x00;
inline constexpr uint8_t PSBT_OUT_WITNESSSCRIPT = 0x01;
inline constexpr uint8_t PSBT_OUT_BIP32_DERIVATION = 0x02;
inline constexpr uint8_t PSBT_OUT_TAP_INTERNAL_KEY = 0x05;
inline constexpr uint8_t PSBT_OUT_TAP_TREE = 0x06;
inline constexpr uint8_t PSBT_OUT_TAP_BIP32_DERIVATION = 0x07;
inline constexpr uint8_t PSBT_OUT_MUSIG2_PARTICIPANT_PUBKEYS = 0x08;
inline constexpr uint8_t PSBT_OUT_PROPRIETARY = 0xFC;

inline constexpr uint8_t PSBT_SEPARATOR = 0x00;

inline constexpr uint32_t PSBT_HIGHEST_VERSION = 0;

// Origins order by fingerprint bytes, then shorter path first, then elements.
struct KeyOriginLess {
    bool operator()(const KeyOriginInfo& a, const KeyOriginInfo& b) const;
};

// Extended keys are one set member when public key and chain code agree.
struct ExtPubKeyLess {
    bool operator()(const CExtPubKey& a, const CExtPubKey& b) const;
};

struct PSBTProprietary {
    uint64_t subtype{0};
    std::vector<unsigned char> identifier;
    std::vector<unsigned char> key;
    std::vector<unsigned char> value;

    friend bool operator<(const PSBTProprietary& a, const PSBTProprietary& b) { return a.key < b.key; }
    friend bool operator==(const PSBTProprietary& a, const PSBTProprietary& b) { return a.key == b.key; }
};

using MuSig2Context = std::pair<CPubKey, uint256>; // aggregate key, leaf hash (zero: key path)
using TaprootLeafSet = std::set<std::vector<unsigned char>, ShortestVectorFirstComparator>;

struct PSBTInput {
    CTransactionRef non_witness_utxo;
    CTxOut witness_utxo;
    CScript redeem_script;
    CScript witness_script;
    CScript final_scriptSig;
    CScriptWitness final_scriptwitness;
    std::map<CPubKey, KeyOriginInfo> bip32_derivs;
    std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>> partial_signatures;
    std::map<uint160, std::vector<unsigned char>> ripemd160_preimages;
    std::map<uint256, std::vector<unsigned char>> sha256_preimages;
    std::map<uint160, std::vector<unsigned char>> hash160_preimages;
    std::map<uint256, std::vector<unsigned char>> hash256_preimages;
    std::vector<unsigned char> taproot_key_path_sig;
    std::map<std::pair<XOnlyPubKey, uint256>, std::vector<unsigned char>> taproot_script_path_sigs;
    std::map<std::pair<std::vector<unsigned char>, int>, TaprootLeafSet> taproot_scripts;
    std::map<XOnlyPubKey, std::pair<std::set<uint256>, KeyOriginInfo>> taproot_bip32_derivs;
    XOnlyPubKey taproot_internal_key;
    uint256 taproot_merkle_root;
    std::map<CPubKey, std::vector<CPubKey>> musig2_participant_pubkeys;
    std::map<MuSig2Context, std::map<CPubKey, std::vector<unsigned char>>> musig2_pubnonces;
    std::map<MuSig2Context, std::map<CPubKey, uint256>> musig2_partial_sigs;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> unknown;
    std::set<PSBTProprietary> proprietary;
    std::optional<int> sighash;

    PSBTInput() = default;
    PSBTInput(const PSBTInput&) = default;
    PSBTInput(PSBTInput&&) noexcept = default;
    PSBTInput& operator=(const PSBTInput&) = default;
    PSBTInput& operator=(PSBTInput&&) noexcept = default;

    void Serialize(DataStream& s) const;
    void Unserialize(SpanReader& s);

    void ExportSignatureData(SignatureData& sigdata) const;
    void ImportSignatureData(const SignatureData& sigdata);
    // Fills what this record lacks from other; values held here stay.
    void Merge(const PSBTInput& other);
    bool IsNull() const;
};

struct PSBTOutput {
    CScript redeem_script;
    CScript witness_script;
    std::map<CPubKey, KeyOriginInfo> bip32_derivs;
    XOnlyPubKey taproot_internal_key;
    std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> taproot_tree;
    std::map<XOnlyPubKey, std::pair<std::set<uint256>, KeyOriginInfo>> taproot_bip32_derivs;
    std::map<CPubKey, std::vector<CPubKey>> musig2_participant_pubkeys;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> unknown;
    std::set<PSBTProprietary> proprietary;

    void Serialize(DataStream& s) const;
    void Unserialize(SpanReader& s);

    void ExportSignatureData(SignatureData& sigdata) const;
    void ImportSignatureData(const SignatureData& sigdata);
    void Merge(const PSBTOutput& other);
    bool IsNull() const;
};

struct PartiallySignedTransaction {
    std::optional<CMutableTransaction> tx;
    std::map<KeyOriginInfo, std::set<CExtPubKey, ExtPubKeyLess>, KeyOriginLess> global_xpubs;
    std::vector<PSBTInput> inputs;
    std::vector<PSBTOutput> outputs;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> unknown;
    std::optional<uint32_t> psbt_version;
    std::set<PSBTProprietary> proprietary;

    PartiallySignedTransaction() = default;
    // One empty record per input and output; tx is taken as given.
    explicit PartiallySignedTransaction(const CMutableTransaction& tx);

    bool IsNull() const;
    // False, changing nothing, when tx already spends txin's outpoint.
    // Otherwise the caller's record loses its signatures and final scripts
    // and a copy is appended.
    bool AddInput(const CTxIn& txin, PSBTInput& psbtin);
    bool AddOutput(const CTxOut& txout, const PSBTOutput& psbtout);
    // The output input_index spends, when known (index must be in range).
    bool GetInputUTXO(CTxOut& utxo, int input_index) const;
    // False, changing nothing, when the transactions differ.
    bool Merge(const PartiallySignedTransaction& psbt);

    uint32_t GetVersion() const { return psbt_version.value_or(0); }

    // Requires tx.
    void Serialize(DataStream& s) const;
    // Call on a default-constructed record; further bytes stay in s.
    void Unserialize(SpanReader& s);
};

// Record helpers shared by the input and output maps.
KeyOriginInfo DeserializeKeyOrigin(SpanReader& s, uint64_t length);
KeyOriginInfo ReadKeyOriginValue(SpanReader& s);
void WriteKeyOriginValue(DataStream& s, const KeyOriginInfo& origin);
void ReadHDKeyPathRecord(SpanReader& s, std::span<const unsigned char> key,
                         std::map<CPubKey, KeyOriginInfo>& hd_keypaths);
void WriteHDKeyPathRecords(DataStream& s, const std::map<CPubKey, KeyOriginInfo>& hd_keypaths, uint8_t type);
void ReadMuSig2ParticipantPubkeys(SpanReader& s, SpanReader& skey,
                                  std::map<CPubKey, std::vector<CPubKey>>& out, const std::string& context);
// (aggregate key, participant key, leaf hash or zero).
std::tuple<CPubKey, CPubKey, uint256> ReadMuSig2KeyIdentifier(SpanReader& skey);

// Copies the first PSBT of psbtxs (which must not be empty) and merges the
// rest in order; false at the first one of another transaction.
bool CombinePSBTs(PartiallySignedTransaction& out, const std::vector<PartiallySignedTransaction>& psbtxs);

// Signing, updating and finalization. A signer works in one order:
// PrecomputePSBTData, SignPSBTInput for each input not yet signed,
// UpdatePSBTOutput for each output, then DropNonWitnessUtxos.
bool PSBTInputSigned(const PSBTInput& input);
bool PSBTInputSignedAndVerified(const PartiallySignedTransaction& psbt, unsigned int input_index,
                                const PrecomputedTransactionData* txdata);
size_t CountUnsignedPSBTInputs(const PartiallySignedTransaction& psbt);
// Without txdata the dummy creator makes placeholder signatures: enough to
// tell whether the input can be completed, no private key needed.
common::PSBTError SignPSBTInput(const SigningProvider& provider, PartiallySignedTransaction& psbt, int index,
                                const PrecomputedTransactionData* txdata, std::optional<int> sighash = std::nullopt,
                                SignatureData* out_sigdata = nullptr, bool finalize = true);
// Fills the output record with what provider knows; never makes a signature.
void UpdatePSBTOutput(const SigningProvider& provider, PartiallySignedTransaction& psbt, int index);
PrecomputedTransactionData PrecomputePSBTData(const PartiallySignedTransaction& psbt);
// Drops every previous transaction when all inputs are witness v1+ spends
// known from their witness UTXO and none signs with ANYONECANPAY.
void DropNonWitnessUtxos(PartiallySignedTransaction& psbt);
bool FinalizePSBT(PartiallySignedTransaction& psbtx);
// result is written only on success.
bool FinalizeAndExtractPSBT(PartiallySignedTransaction& psbtx, CMutableTransaction& result);

// True when data holds exactly one valid PSBT; otherwise error is set.
bool DecodeRawPSBT(PartiallySignedTransaction& psbt, std::span<const std::byte> data, std::string& error);
bool DecodeRawPSBT(PartiallySignedTransaction& psbt, std::span<const unsigned char> data, std::string& error);
bool DecodeBase64PSBT(PartiallySignedTransaction& psbt, const std::string& base64_tx, std::string& error);

#endif // VELTRIX_PSBT_H
