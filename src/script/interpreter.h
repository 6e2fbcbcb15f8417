// The script engine: EvalScript runs one script on a stack; VerifyScript
// decides whether an input may spend an output (P2SH, witness v0, Taproot
// key and script paths). Signature checks go through a BaseSignatureChecker;
// GenericTransactionSignatureChecker binds one to a transaction input and
// computes the signature hashes (legacy, BIP143, BIP341/342) defined here.
//
// Everything here is consensus: checks, their order and their limits decide
// which chain is valid. Failures are a false result plus a ScriptError_t;
// nothing throws to the caller. Caller errors (bad input index, TAPROOT
// passed to EvalScript, missing execution data, flag sets without their
// prerequisites) are fatal assertions, never reachable from script content.
//
// Thread-safety: all free functions are reentrant. A PrecomputedTransactionData
// is filled once by one thread and then shared read-only by the script-check
// workers; a checker (and its SigHashCache) belongs to one thread at a time.
#ifndef VELTRIX_SCRIPT_INTERPRETER_H
#define VELTRIX_SCRIPT_INTERPRETER_H

#include <consensus/amount.h>
#include <hash.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/script_error.h>
#include <script/verify_flags.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

class CPubKey;
class XOnlyPubKey;

// Hash types: the last byte of an ECDSA signature, the optional 65th byte of
// a Schnorr signature.
enum {
    SIGHASH_ALL = 1,
    SIGHASH_NONE = 2,
    SIGHASH_SINGLE = 3,
    SIGHASH_ANYONECANPAY = 0x80,

    // Taproot only: ALL, without a hash-type byte on the signature.
    SIGHASH_DEFAULT = 0,
    SIGHASH_OUTPUT_MASK = 3,
    SIGHASH_INPUT_MASK = 0x80,
};

static constexpr size_t WITNESS_V0_SCRIPTHASH_SIZE = 32;
static constexpr size_t WITNESS_V0_KEYHASH_SIZE = 20;
static constexpr size_t WITNESS_V1_TAPROOT_SIZE = 32;

static constexpr uint8_t TAPROOT_LEAF_MASK = 0xfe;
static constexpr uint8_t TAPROOT_LEAF_TAPSCRIPT = 0xc0;
static constexpr size_t TAPROOT_CONTROL_BASE_SIZE = 33;
static constexpr size_t TAPROOT_CONTROL_NODE_SIZE = 32;
static constexpr size_t TAPROOT_CONTROL_MAX_NODE_COUNT = 128;
static constexpr size_t TAPROOT_CONTROL_MAX_SIZE =
    TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * TAPROOT_CONTROL_MAX_NODE_COUNT;

static constexpr uint8_t ANNEX_TAG = 0x50;

// Tapscript signature budget: the witness size plus the offset; each
// executed non-empty signature costs the per-sigop amount.
static constexpr int64_t VALIDATION_WEIGHT_PER_SIGOP_PASSED = 50;
static constexpr int64_t VALIDATION_WEIGHT_OFFSET = 50;

// What a signature hash does when the data it needs is missing.
enum class MissingDataBehavior {
    ASSERT_FAIL = 0, // stop the process (validation: the caller promised the data)
    FAIL = 1,        // report failure (signing and policy code)
};

// Applies the rule: stops under ASSERT_FAIL, returns false under FAIL.
bool HandleMissingData(MissingDataBehavior mdb);

// Per-transaction hashes that every input's signature hash reuses, so the
// hashing work stays linear in the transaction size. Filled once by Init.
struct PrecomputedTransactionData {
    // BIP341 single SHA-256 aggregates.
    uint256 m_prevouts_sha256;
    uint256 m_sequences_sha256;
    uint256 m_outputs_sha256;
    uint256 m_spent_amounts_sha256;
    uint256 m_spent_scripts_sha256;
    bool m_taproot_ready = false;

    // BIP143 double SHA-256 aggregates.
    uint256 m_v0_hash_prevouts;
    uint256 m_v0_hash_sequence;
    uint256 m_v0_hash_outputs;
    bool m_v0_ready = false;

    std::vector<CTxOut> m_spent_outputs;
    bool m_spent_outputs_ready = false;

    PrecomputedTransactionData() = default;

    template <class T>
    explicit PrecomputedTransactionData(const T& tx);

    // Computes only what the transaction's witness inputs need, unless force.
    // spent_outputs is empty or holds one output per input. Once per record.
    template <class T>
    void Init(const T& tx, std::vector<CTxOut>&& spent_outputs, bool force = false);
};

template <class T>
uint256 GetPrevoutsSHA256(const T& tx);
template <class T>
uint256 GetSequencesSHA256(const T& tx);
template <class T>
uint256 GetOutputsSHA256(const T& tx);
uint256 GetSpentAmountsSHA256(const std::vector<CTxOut>& outputs_spent);
uint256 GetSpentScriptsSHA256(const std::vector<CTxOut>& outputs_spent);

// Midstates of the legacy and v0 signature hashes of one input, just before
// the final hash type, one per hash-type class (ALL/NONE/SINGLE, each with
// and without ANYONECANPAY), keyed by script code.
class SigHashCache
{
    std::optional<std::pair<CScript, HashWriter>> m_cache_entries[6];

    static int CacheIndex(int32_t hash_type) noexcept;

public:
    bool Load(int32_t hash_type, const CScript& script_code, HashWriter& writer) const noexcept;
    void Store(int32_t hash_type, const CScript& script_code, const HashWriter& writer) noexcept;
};

// A tagged hash midstate, only ever copied: HashWriter w{HASHER_TAPLEAF};
// The handle is constant-initialised and the writer behind it is built on
// first use and never destroyed, so no order of static initialisation or
// destruction can see it unbuilt.
class TaggedWriterRef
{
public:
    constexpr explicit TaggedWriterRef(const HashWriter& (*get)()) : m_get{get} {}
    operator const HashWriter&() const { return m_get(); }

private:
    const HashWriter& (*m_get)();
};
extern const TaggedWriterRef HASHER_TAPSIGHASH; // "TapSighash"
extern const TaggedWriterRef HASHER_TAPLEAF;    // "TapLeaf"
extern const TaggedWriterRef HASHER_TAPBRANCH;  // "TapBranch"

// Legacy (BASE) and BIP143 (WITNESS_V0) digests. Never fail; nIn must be an
// input of txTo.
template <class T>
uint256 SignatureHash(const CScript& scriptCode, const T& txTo, unsigned int nIn, int32_t nHashType,
                      const CAmount& amount, SigVersion sigversion, const PrecomputedTransactionData* cache = nullptr,
                      SigHashCache* sighash_cache = nullptr);

// BIP341 digest (TAPROOT) and its BIP342 extension (TAPSCRIPT). False for an
// invalid hash type, SIGHASH_SINGLE without a matching output, or missing
// data under MissingDataBehavior::FAIL.
template <class T>
bool SignatureHashSchnorr(uint256& hash_out, ScriptExecutionData& execdata, const T& tx_to, uint32_t in_pos,
                          uint8_t hash_type, SigVersion sigversion, const PrecomputedTransactionData& cache,
                          MissingDataBehavior mdb);

// What the interpreter asks of its environment. The defaults refuse.
class BaseSignatureChecker
{
public:
    virtual bool CheckECDSASignature(const std::vector<unsigned char>& /*scriptSig*/,
                                     const std::vector<unsigned char>& /*vchPubKey*/, const CScript& /*scriptCode*/,
                                     SigVersion /*sigversion*/) const
    {
        return false;
    }
    virtual bool CheckSchnorrSignature(std::span<const unsigned char> /*sig*/, std::span<const unsigned char> /*pubkey*/,
                                       SigVersion /*sigversion*/, ScriptExecutionData& /*execdata*/,
                                       ScriptError_t* /*serror*/ = nullptr) const
    {
        return false;
    }
    virtual bool CheckLockTime(const CScriptNum& /*nLockTime*/) const { return false; }
    virtual bool CheckSequence(const CScriptNum& /*nSequence*/) const { return false; }
    virtual ~BaseSignatureChecker() = default;
};

// The checker of one input of a transaction (CTransaction or
// CMutableTransaction). The transaction and the precomputed data must
// outlive it. A negative amount marks the amount as unknown.
template <class T>
class GenericTransactionSignatureChecker : public BaseSignatureChecker
{
private:
    const T* txTo;
    const MissingDataBehavior m_mdb;
    unsigned int nIn;
    const CAmount amount;
    const PrecomputedTransactionData* txdata;
    mutable SigHashCache m_sighash_cache;

protected:
    virtual bool VerifyECDSASignature(const std::vector<unsigned char>& vchSig, const CPubKey& vchPubKey,
                                      const uint256& sighash) const;
    virtual bool VerifySchnorrSignature(std::span<const unsigned char> sig, const XOnlyPubKey& pubkey,
                                        const uint256& sighash) const;

public:
    GenericTransactionSignatureChecker(const T* txToIn, unsigned int nInIn, const CAmount& amountIn,
                                       MissingDataBehavior mdb)
        : txTo(txToIn), m_mdb(mdb), nIn(nInIn), amount(amountIn), txdata(nullptr)
    {
    }
    GenericTransactionSignatureChecker(const T* txToIn, unsigned int nInIn, const CAmount& amountIn,
                                       const PrecomputedTransactionData& txdataIn, MissingDataBehavior mdb)
        : txTo(txToIn), m_mdb(mdb), nIn(nInIn), amount(amountIn), txdata(&txdataIn)
    {
    }

    bool CheckECDSASignature(const std::vector<unsigned char>& scriptSig, const std::vector<unsigned char>& vchPubKey,
                             const CScript& scriptCode, SigVersion sigversion) const override;
    bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                               SigVersion sigversion, ScriptExecutionData& execdata,
                               ScriptError_t* serror = nullptr) const override;
    bool CheckLockTime(const CScriptNum& nLockTime) const override;
    bool CheckSequence(const CScriptNum& nSequence) const override;
};

using TransactionSignatureChecker = GenericTransactionSignatureChecker<CTransaction>;
using MutableTransactionSignatureChecker = GenericTransactionSignatureChecker<CMutableTransaction>;

// Forwards every check to another checker (which must outlive it).
class DeferringSignatureChecker : public BaseSignatureChecker
{
protected:
    const BaseSignatureChecker& m_checker;

public:
    explicit DeferringSignatureChecker(const BaseSignatureChecker& checker) : m_checker(checker) {}

    bool CheckECDSASignature(const std::vector<unsigned char>& scriptSig, const std::vector<unsigned char>& vchPubKey,
                             const CScript& scriptCode, SigVersion sigversion) const override
    {
        return m_checker.CheckECDSASignature(scriptSig, vchPubKey, scriptCode, sigversion);
    }
    bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                               SigVersion sigversion, ScriptExecutionData& execdata,
                               ScriptError_t* serror = nullptr) const override
    {
        return m_checker.CheckSchnorrSignature(sig, pubkey, sigversion, execdata, serror);
    }
    bool CheckLockTime(const CScriptNum& nLockTime) const override { return m_checker.CheckLockTime(nLockTime); }
    bool CheckSequence(const CScriptNum& nSequence) const override { return m_checker.CheckSequence(nSequence); }
};

// Strict DER (BIP66) of a signature including its trailing hash-type byte;
// the hash-type byte itself is not examined.
bool IsValidSignatureEncoding(const std::vector<unsigned char>& sig);

// The encoding rules the flags impose on an ECDSA signature (DER, low S,
// defined hash type). An empty signature always passes.
bool CheckSignatureEncoding(const std::vector<unsigned char>& vchSig, script_verify_flags flags,
                            ScriptError_t* serror);

// The encoding rules the flags impose on a public key.
bool CheckPubKeyEncoding(const std::vector<unsigned char>& vchPubKey, script_verify_flags flags,
                         SigVersion sigversion, ScriptError_t* serror);

// Tapscript's signature step (CHECKSIG, CHECKSIGVERIFY, CHECKSIGADD) with the
// validation weight budget. False: the script fails with *serror. True:
// evaluation goes on and success says whether the signature counts.
bool EvalChecksigTapscript(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey,
                           ScriptExecutionData& execdata, script_verify_flags flags,
                           const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError_t* serror,
                           bool& success);

// Removes the top element; throws std::runtime_error on an empty stack.
void popstack(std::vector<std::vector<unsigned char>>& stack);

// Removes every occurrence of b that starts at an opcode boundary of script;
// returns how many were removed.
int FindAndDelete(CScript& script, const CScript& b);

// Runs script on stack. sigversion is BASE, WITNESS_V0 or TAPSCRIPT.
bool EvalScript(std::vector<std::vector<unsigned char>>& stack, const CScript& script, script_verify_flags flags,
                const BaseSignatureChecker& checker, SigVersion sigversion, ScriptExecutionData& execdata,
                ScriptError_t* error = nullptr);
bool EvalScript(std::vector<std::vector<unsigned char>>& stack, const CScript& script, script_verify_flags flags,
                const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError_t* error = nullptr);

// Whether scriptSig (with witness, which may be null) satisfies scriptPubKey.
bool VerifyScript(const CScript& scriptSig, const CScript& scriptPubKey, const CScriptWitness* witness,
                  script_verify_flags flags, const BaseSignatureChecker& checker, ScriptError_t* serror = nullptr);

// BIP341 tree hashes.
uint256 ComputeTapleafHash(uint8_t leaf_version, std::span<const unsigned char> script);
uint256 ComputeTapbranchHash(std::span<const unsigned char> a, std::span<const unsigned char> b);
// control must have a valid control-block size.
uint256 ComputeTaprootMerkleRoot(std::span<const unsigned char> control, const uint256& tapleaf_hash);

// Signature operations of the witness part of an input.
size_t CountWitnessSigOps(const CScript& scriptSig, const CScript& scriptPubKey, const CScriptWitness* witness,
                          script_verify_flags flags);

#endif // VELTRIX_SCRIPT_INTERPRETER_H
