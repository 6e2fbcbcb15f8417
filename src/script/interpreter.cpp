/*
 * Decides whether a transaction input may spend an output by running its scripts, and computes the
 * digests that signatures in those scripts commit to. VerifyScript drives it: scriptSig and
 * scriptPubKey run on one shared stack through EvalScript, then a P2SH redeem script or a witness
 * program follows. Signature opcodes leave the interpreter through a BaseSignatureChecker, whose
 * transaction version builds a digest with SignatureHash or SignatureHashSchnorr and verifies it
 * against the key. PrecomputedTransactionData holds transaction-wide hashes and must be
 * initialised with the spent outputs before a Schnorr digest can be made. SigHashCache and
 * ScriptExecutionData carry state between the signature checks of one input.
 */
#include <script/interpreter.h>

#include <crypto/ripemd160.h>
#include <crypto/sha1.h>
#include <crypto/sha256.h>
#include <pubkey.h>
#include <serialize.h>
#include <tinyformat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

using valtype = std::vector<unsigned char>;

bool set_success(ScriptError_t* ret)
{
    // A null ret means the caller wants no error code, so the boolean alone carries the outcome.
    // The fixed return value lets a caller record the code and leave in one statement.
    if (ret) *ret = SCRIPT_ERROR_NONE;
    return true;
}

bool set_error(ScriptError_t* ret, const ScriptError_t serror)
{
    if (ret) *ret = serror;
    return false;
}

void WriteBytes(HashWriter& w, std::span<const unsigned char> bytes) { w.write(std::as_bytes(bytes)); }

} // namespace

// ---------------------------------------------------------------------------
// Flag names

const std::map<std::string, uint8_t>& g_script_flag_names()
{
    // The map is allocated once and never freed, so the returned reference stays valid even while
    // other static objects are being destroyed. The numbers are bit positions, not masks;
    // GetScriptFlagNames shifts 1 by them.
    static const auto* const names = new std::map<std::string, uint8_t>{
        {"P2SH", 0},
        {"STRICTENC", 1},
        {"DERSIG", 2},
        {"LOW_S", 3},
        {"NULLDUMMY", 4},
        {"SIGPUSHONLY", 5},
        {"MINIMALDATA", 6},
        {"DISCOURAGE_UPGRADABLE_NOPS", 7},
        {"CLEANSTACK", 8},
        {"CHECKLOCKTIMEVERIFY", 9},
        {"CHECKSEQUENCEVERIFY", 10},
        {"WITNESS", 11},
        {"DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM", 12},
        {"MINIMALIF", 13},
        {"NULLFAIL", 14},
        {"WITNESS_PUBKEYTYPE", 15},
        {"CONST_SCRIPTCODE", 16},
        {"TAPROOT", 17},
        {"DISCOURAGE_UPGRADABLE_TAPROOT_VERSION", 18},
        {"DISCOURAGE_OP_SUCCESS", 19},
        {"DISCOURAGE_UPGRADABLE_PUBKEYTYPE", 20},
    };
    return *names;
}

std::vector<std::string> GetScriptFlagNames(script_verify_flags flags)
{
    std::vector<std::string> res;
    if (flags == 0) return res;
    // Each recognised bit is cleared from leftover, so what remains at the end is the set of bits
    // without a name. These are reported together as one hexadecimal entry instead of being
    // dropped.
    script_verify_flags leftover = flags;
    // The map iterates in name order, so the result is alphabetical and not in bit order. Flags
    // 0x5, bits 0 and 2, give DERSIG before P2SH.
    for (const auto& [name, bit] : g_script_flag_names()) {
        const script_verify_flags mask = script_verify_flags{1} << bit;
        if (flags & mask) {
            res.push_back(name);
            leftover &= ~mask;
        }
    }
    if (leftover != 0) res.push_back(tinyformat::format("0x%08x", leftover));
    return res;
}

// ---------------------------------------------------------------------------
// Signature hashes

bool HandleMissingData(MissingDataBehavior mdb)
{
    switch (mdb) {
    case MissingDataBehavior::ASSERT_FAIL:
        // A string literal is a non-null pointer, so its negation is false and the assertion fails
        // with the text visible in its message.
        Assert(!"Missing data");
        break;
    case MissingDataBehavior::FAIL:
        // The false becomes the result of the signature check that lacked data, so a caller that
        // chose FAIL sees a failed check instead of an abort.
        return false;
    }
    Assert(!"Unknown MissingDataBehavior value");
    return false;
}

template <class T>
uint256 GetPrevoutsSHA256(const T& txTo)
{
    // This and the two functions below hash once only. Taproot digests use the single hash
    // directly, while version 0 digests hash it a second time, so one pass over the transaction
    // can serve both.
    HashWriter ss{};
    for (const auto& txin : txTo.vin) ss << txin.prevout;
    return ss.GetSHA256();
}

template <class T>
uint256 GetSequencesSHA256(const T& txTo)
{
    HashWriter ss{};
    for (const auto& txin : txTo.vin) ss << txin.nSequence;
    return ss.GetSHA256();
}

template <class T>
uint256 GetOutputsSHA256(const T& txTo)
{
    HashWriter ss{};
    for (const auto& txout : txTo.vout) ss << txout;
    return ss.GetSHA256();
}

uint256 GetSpentAmountsSHA256(const std::vector<CTxOut>& outputs_spent)
{
    // The amounts go in by vector order with no index beside them, so outputs_spent must follow
    // the order of the transaction's inputs. The same holds for the scripts below.
    HashWriter ss{};
    for (const auto& txout : outputs_spent) ss << txout.nValue;
    return ss.GetSHA256();
}

uint256 GetSpentScriptsSHA256(const std::vector<CTxOut>& outputs_spent)
{
    HashWriter ss{};
    for (const auto& txout : outputs_spent) ss << txout.scriptPubKey;
    return ss.GetSHA256();
}

template <class T>
PrecomputedTransactionData::PrecomputedTransactionData(const T& txTo)
{
    // With no spent outputs given, m_taproot_ready cannot become true. Data built this way serves
    // version 0 digests, and SignatureHashSchnorr treats it as missing data.
    Init(txTo, {});
}

template <class T>
void PrecomputedTransactionData::Init(const T& txTo, std::vector<CTxOut>&& spent_outputs, bool force)
{
    // Once spent outputs have been stored, a second call is refused: the hashes derived from them
    // would otherwise be mixed with those of another transaction.
    Assert(!m_spent_outputs_ready);

    m_spent_outputs = std::move(spent_outputs);
    if (!m_spent_outputs.empty()) {
        // Outputs and inputs are matched by index from here on, so a partial list cannot be used.
        // An empty list is accepted and means that the outputs are unknown.
        Assert(m_spent_outputs.size() == txTo.vin.size());
        m_spent_outputs_ready = true;
    }

    // Hashing every input and output is only worth it when a digest will ask for it, so the loop
    // below looks for the spend kinds present. Setting force skips the search, because the loop
    // condition is false at once.
    bool uses_bip143_segwit = force;
    bool uses_bip341_taproot = force;
    for (size_t inpos = 0; inpos < txTo.vin.size() && !(uses_bip143_segwit && uses_bip341_taproot); ++inpos) {
        // An input without a witness is a legacy spend, whose digest serializes the transaction
        // itself and uses none of these hashes.
        if (txTo.vin[inpos].scriptWitness.IsNull()) continue;
        // The size is the version opcode, the push length byte and the 32-byte program, 34 in all.
        // When the spent outputs are unknown this test cannot match, and any input with a witness
        // is counted as version 0.
        if (m_spent_outputs_ready && m_spent_outputs[inpos].scriptPubKey.size() == 2 + WITNESS_V1_TAPROOT_SIZE &&
            m_spent_outputs[inpos].scriptPubKey[0] == OP_1) {
            uses_bip341_taproot = true;
        } else {
            // Other witness versions and P2SH-wrapped spends count as v0.
            uses_bip143_segwit = true;
        }
    }

    // These three single hashes are the common base of both schemes, so they are computed when
    // either is in use and must be ready before the version 0 block below reads them.
    if (uses_bip143_segwit || uses_bip341_taproot) {
        m_prevouts_sha256 = GetPrevoutsSHA256(txTo);
        m_sequences_sha256 = GetSequencesSHA256(txTo);
        m_outputs_sha256 = GetOutputsSHA256(txTo);
    }
    if (uses_bip143_segwit) {
        // Hashing the 32-byte result again gives the same value as a double hash over the whole
        // serialization, without walking the transaction twice.
        m_v0_hash_prevouts = SHA256Uint256(m_prevouts_sha256);
        m_v0_hash_sequence = SHA256Uint256(m_sequences_sha256);
        m_v0_hash_outputs = SHA256Uint256(m_outputs_sha256);
        m_v0_ready = true;
    }
    // Even with force set, the amounts and scripts can only be hashed when the spent outputs were
    // supplied. Otherwise m_taproot_ready stays unset, and that is what SignatureHashSchnorr
    // tests.
    if (uses_bip341_taproot && m_spent_outputs_ready) {
        m_spent_amounts_sha256 = GetSpentAmountsSHA256(m_spent_outputs);
        m_spent_scripts_sha256 = GetSpentScriptsSHA256(m_spent_outputs);
        m_taproot_ready = true;
    }
}

int SigHashCache::CacheIndex(int32_t hash_type) noexcept
{
    // Maps a hash type to one of six slots, 0 to 5. Types in one slot serialize the same parts of
    // the transaction: 0x01 gives 0, 0x02 gives 1, 0x03 gives 2, and 0x83 gives 3 + 2 = 5. Unusual
    // types such as 0x00 or 0x04 fall in slot 0 because they are handled like SIGHASH_ALL.
    const int base = hash_type & 0x1f;
    return 3 * !!(hash_type & SIGHASH_ANYONECANPAY) + 2 * (base == SIGHASH_SINGLE) + (base == SIGHASH_NONE);
}

bool SigHashCache::Load(int32_t hash_type, const CScript& script_code, HashWriter& writer) const noexcept
{
    // The key is only the slot and the exact script code. The transaction, input index, amount and
    // signature version are not compared, so one cache must serve a single input and must not be
    // carried over to another.
    const auto& entry = m_cache_entries[CacheIndex(hash_type)];
    if (entry.has_value() && entry->first == script_code) {
        writer = entry->second;
        return true;
    }
    return false;
}

void SigHashCache::Store(int32_t hash_type, const CScript& script_code, const HashWriter& writer) noexcept
{
    // Each slot holds one script code, and emplace replaces what was there, so the latest script
    // wins. The slot is written without a lock, so a cache is for one thread at a time.
    m_cache_entries[CacheIndex(hash_type)].emplace(script_code, writer);
}

namespace {

// Built on first use and never destroyed (see TaggedWriterRef).
const HashWriter& TapSighashWriter()
{
    // Keeps the hasher state after the tag has been absorbed. Every digest starts from a copy of
    // it, which saves hashing the tag again each time; the shared object is const and must not be
    // written to.
    static const HashWriter* const writer{new HashWriter{TaggedHash("TapSighash")}};
    return *writer;
}
const HashWriter& TapLeafWriter()
{
    static const HashWriter* const writer{new HashWriter{TaggedHash("TapLeaf")}};
    return *writer;
}
const HashWriter& TapBranchWriter()
{
    static const HashWriter* const writer{new HashWriter{TaggedHash("TapBranch")}};
    return *writer;
}

} // namespace

// The references hold only a function pointer and are constant-initialised, so they can be used
// during static initialisation of other units. The tagged hasher behind each one is built when it
// is first needed.
constinit const TaggedWriterRef HASHER_TAPSIGHASH{TapSighashWriter};
constinit const TaggedWriterRef HASHER_TAPLEAF{TapLeafWriter};
constinit const TaggedWriterRef HASHER_TAPBRANCH{TapBranchWriter};

namespace {

// The legacy script code: code separators cut out, the length prefix
// reduced by their count. Reading stops at a malformed push, whose trailing
// bytes are counted in the prefix but never written: consensus keeps that.
void SerializeScriptCode(HashWriter& s, const CScript& script_code)
{
    const unsigned char* const begin = script_code.begin();
    const unsigned char* const end = script_code.end();
    const unsigned char* it = begin;
    OpcodeType opcode;
    unsigned int separators = 0;
    // This first pass only counts, because the length prefix has to be written before the first
    // byte of code. Walking by opcodes keeps a separator byte inside pushed data from being
    // counted.
    while (GetScriptOp(it, end, opcode, nullptr)) {
        if (opcode == OP_CODESEPARATOR) ++separators;
    }
    WriteCompactSize(s, script_code.size() - separators);
    // The second pass copies the pieces between separators. After reading a separator, it points
    // just past it, so it - 1 ends the piece before that byte. For the bytes A, separator, B the
    // output is length 2, then A and B.
    it = begin;
    const unsigned char* segment = begin;
    while (GetScriptOp(it, end, opcode, nullptr)) {
        if (opcode == OP_CODESEPARATOR) {
            WriteBytes(s, std::span<const unsigned char>(segment, it - 1));
            segment = it;
        }
    }
    // Writes the piece after the last separator. It ends at it and not at end, which is where the
    // two differ when the walk stopped early at a malformed push.
    if (segment != end) WriteBytes(s, std::span<const unsigned char>(segment, it));
}

template <class T>
void SerializeLegacyTransaction(HashWriter& s, const CScript& script_code, const T& tx, unsigned int nIn,
                                int32_t hash_type)
{
    const bool anyone_can_pay = hash_type & SIGHASH_ANYONECANPAY;
    const bool hash_single = (hash_type & 0x1f) == SIGHASH_SINGLE;
    const bool hash_none = (hash_type & 0x1f) == SIGHASH_NONE;

    s << tx.version;
    // With ANYONECANPAY the transaction is serialized as if it had just the signed input, so
    // others may add inputs later without breaking the signature.
    const unsigned int n_inputs = anyone_can_pay ? 1 : tx.vin.size();
    WriteCompactSize(s, n_inputs);
    for (unsigned int i = 0; i < n_inputs; ++i) {
        const unsigned int input = anyone_can_pay ? nIn : i;
        s << tx.vin[input].prevout;
        // Inputs other than the signed one get an empty script, and only the signed input carries
        // the script code. That marks which input the signature is for.
        if (input != nIn) {
            s << CScript();
        } else {
            SerializeScriptCode(s, script_code);
        }
        // For SINGLE and NONE the sequence numbers of the other inputs are written as zero, so
        // their owners can still change them.
        if (input != nIn && (hash_single || hash_none)) {
            s << uint32_t{0};
        } else {
            s << tx.vin[input].nSequence;
        }
    }
    // SINGLE keeps outputs up to the signed index and blanks the earlier ones, so the output's
    // position is committed but not the others' contents. For nIn 2 this writes two default CTxOut
    // objects and then vout[2]. The caller must have ruled out nIn beyond the outputs, since
    // tx.vout[j] is not checked.
    const unsigned int n_outputs = hash_none ? 0 : (hash_single ? nIn + 1 : tx.vout.size());
    WriteCompactSize(s, n_outputs);
    for (unsigned int j = 0; j < n_outputs; ++j) {
        if (hash_single && j != nIn) {
            s << CTxOut();
        } else {
            s << tx.vout[j];
        }
    }
    s << tx.nLockTime;
}

} // namespace

template <class T>
uint256 SignatureHash(const CScript& scriptCode, const T& txTo, unsigned int nIn, int32_t nHashType,
                      const CAmount& amount, SigVersion sigversion, const PrecomputedTransactionData* cache,
                      SigHashCache* sighash_cache)
{
    Assert(nIn < txTo.vin.size());
    // The low five bits select the output rule and ANYONECANPAY is tested apart. Values other than
    // SINGLE and NONE get the ALL treatment, yet the full nHashType is still hashed at the end, so
    // 0x01 and 0x04 give different digests.
    const int base_type = nHashType & 0x1f;
    const bool anyone_can_pay = nHashType & SIGHASH_ANYONECANPAY;

    if (sigversion == SigVersion::WITNESS_V0) {
        HashWriter ss{};
        // On a hit ss already holds everything up to the hash type. That is why the hash type is
        // appended after this block, and why Store runs before it: types sharing a slot can then
        // share the state.
        if (!sighash_cache || !sighash_cache->Load(nHashType, scriptCode, ss)) {
            // These stay all zero unless a branch below fills them, and the zero value is itself
            // what gets hashed when the hash type leaves a part uncommitted.
            uint256 hashPrevouts;
            uint256 hashSequence;
            uint256 hashOutputs;
            // The precomputed hashes only save time. Without them the same values are derived from
            // the transaction, so the digest does not depend on whether a cache was passed.
            const bool cacheready = cache && cache->m_v0_ready;

            if (!anyone_can_pay) {
                hashPrevouts = cacheready ? cache->m_v0_hash_prevouts : SHA256Uint256(GetPrevoutsSHA256(txTo));
            }
            // Sequences are committed only for the plain ALL case. ANYONECANPAY, SINGLE and NONE
            // each leave other inputs free to change theirs.
            if (!anyone_can_pay && base_type != SIGHASH_SINGLE && base_type != SIGHASH_NONE) {
                hashSequence = cacheready ? cache->m_v0_hash_sequence : SHA256Uint256(GetSequencesSHA256(txTo));
            }
            if (base_type != SIGHASH_SINGLE && base_type != SIGHASH_NONE) {
                // SINGLE hashes the one output at the signed index. If there is no such output the
                // hash stays zero, unlike the legacy path below, which returns the number one
                // instead of a digest.
                hashOutputs = cacheready ? cache->m_v0_hash_outputs : SHA256Uint256(GetOutputsSHA256(txTo));
            } else if (base_type == SIGHASH_SINGLE && nIn < txTo.vout.size()) {
                HashWriter ss_out{};
                ss_out << txTo.vout[nIn];
                hashOutputs = ss_out.GetHash();
            }

            ss << txTo.version;
            ss << hashPrevouts;
            ss << hashSequence;
            ss << txTo.vin[nIn].prevout;
            ss << scriptCode;
            // The amount being spent is part of the digest, so a signer given a wrong amount
            // produces a signature that does not verify.
            ss << amount;
            ss << txTo.vin[nIn].nSequence;
            ss << hashOutputs;
            ss << txTo.nLockTime;
            if (sighash_cache) sighash_cache->Store(nHashType, scriptCode, ss);
        }
        ss << nHashType;
        return ss.GetHash();
    }

    // The historical answer for SIGHASH_SINGLE without a matching output:
    // the number one, signed as if it were a digest.
    if (base_type == SIGHASH_SINGLE && nIn >= txTo.vout.size()) {
        uint256 one;
        one.data()[0] = 1;
        return one;
    }

    // The out-of-range SINGLE case has already returned, which is what lets
    // SerializeLegacyTransaction index the outputs without checking.
    HashWriter ss{};
    if (!sighash_cache || !sighash_cache->Load(nHashType, scriptCode, ss)) {
        SerializeLegacyTransaction(ss, scriptCode, txTo, nIn, nHashType);
        if (sighash_cache) sighash_cache->Store(nHashType, scriptCode, ss);
    }
    ss << nHashType;
    return ss.GetHash();
}

template <class T>
bool SignatureHashSchnorr(uint256& hash_out, ScriptExecutionData& execdata, const T& tx_to, uint32_t in_pos,
                          uint8_t hash_type, SigVersion sigversion, const PrecomputedTransactionData& cache,
                          MissingDataBehavior mdb)
{
    // Tells key path digests from script path ones. It ends up in spend_type, so a signature made
    // for one kind of spend cannot be used for the other.
    uint8_t ext_flag;
    switch (sigversion) {
    case SigVersion::TAPROOT:
        ext_flag = 0;
        break;
    case SigVersion::TAPSCRIPT:
        ext_flag = 1;
        break;
    default:
        Assert(false);
        return false;
    }
    Assert(in_pos < tx_to.vin.size());
    // Schnorr digests have no slow path: the amounts and scripts of the spent outputs are not in
    // the transaction, so they have to come from the cache.
    if (!(cache.m_taproot_ready && cache.m_spent_outputs_ready)) {
        return HandleMissingData(mdb);
    }

    HashWriter ss{HASHER_TAPSIGHASH};
    ss << uint8_t{0}; // epoch

    // The default type selects the same fields as ALL. The hash_type byte itself is written below,
    // so 0x00 and 0x01 still give different digests.
    const uint8_t output_type = (hash_type == SIGHASH_DEFAULT) ? SIGHASH_ALL : (hash_type & SIGHASH_OUTPUT_MASK);
    const uint8_t input_type = hash_type & SIGHASH_INPUT_MASK;
    // Unlike SignatureHash, unknown types are refused and not treated as ALL. 0x00 to 0x03 and
    // 0x81 to 0x83 pass; 0x04 and 0x80 fail. On this or any other false return hash_out is left
    // unwritten.
    if (!(hash_type <= 0x03 || (hash_type >= 0x81 && hash_type <= 0x83))) return false;

    ss << hash_type;
    ss << tx_to.version;
    ss << tx_to.nLockTime;
    // These cover all inputs at once. With ANYONECANPAY they are left out and the signed input's
    // own data is written further down in their place.
    if (input_type != SIGHASH_ANYONECANPAY) {
        ss << cache.m_prevouts_sha256;
        ss << cache.m_spent_amounts_sha256;
        ss << cache.m_spent_scripts_sha256;
        ss << cache.m_sequences_sha256;
    }
    // Committed whenever the output type is ALL, ANYONECANPAY or not.
    if (output_type == SIGHASH_ALL) {
        ss << cache.m_outputs_sha256;
    }

    // The flag proves that the caller has looked for an annex. Without it, an absent annex could
    // not be told from one that was never looked for.
    Assert(execdata.m_annex_init);
    // The path kind sits above the annex bit: a tapscript spend with an annex gives (1 << 1) + 1 =
    // 3, and a key path spend without one gives 0.
    const uint8_t spend_type = (ext_flag << 1) + (execdata.m_annex_present ? 1 : 0);
    ss << spend_type;
    if (input_type == SIGHASH_ANYONECANPAY) {
        ss << tx_to.vin[in_pos].prevout;
        ss << cache.m_spent_outputs[in_pos];
        ss << tx_to.vin[in_pos].nSequence;
    } else {
        // The index is enough here because the outpoints, amounts, scripts and sequences of all
        // inputs were committed above.
        ss << in_pos;
    }
    if (execdata.m_annex_present) {
        ss << execdata.m_annex_hash;
    }

    if (output_type == SIGHASH_SINGLE) {
        // A missing matching output is an error here; neither the legacy number one nor the zero
        // hash of version 0 applies.
        if (in_pos >= tx_to.vout.size()) return false;
        // The hash depends only on the output at in_pos, so it is kept in execdata for later
        // signature checks of the same input. For that reason execdata must not be reused for
        // another input.
        if (!execdata.m_output_hash) {
            HashWriter sha_single_output{};
            sha_single_output << tx_to.vout[in_pos];
            execdata.m_output_hash = sha_single_output.GetSHA256();
        }
        ss << execdata.m_output_hash.value();
    }

    if (sigversion == SigVersion::TAPSCRIPT) {
        // Both values must have been set by earlier steps: the leaf hash by VerifyWitnessProgram
        // and the separator position by EvalScriptInner. They tie the signature to this leaf and
        // to the last executed OP_CODESEPARATOR.
        Assert(execdata.m_tapleaf_hash_init);
        ss << execdata.m_tapleaf_hash;
        ss << uint8_t{0}; // key version
        Assert(execdata.m_codeseparator_pos_init);
        ss << execdata.m_codeseparator_pos;
    }

    hash_out = ss.GetSHA256();
    return true;
}

// ---------------------------------------------------------------------------
// Signature checkers

template <class T>
bool GenericTransactionSignatureChecker<T>::VerifyECDSASignature(const std::vector<unsigned char>& vchSig,
                                                                 const CPubKey& pubkey, const uint256& sighash) const
{
    // Kept apart from CheckECDSASignature so that the final verification takes only the signature,
    // key and digest. The hash type byte has already been removed from vchSig here.
    return pubkey.Verify(sighash, vchSig);
}

template <class T>
bool GenericTransactionSignatureChecker<T>::VerifySchnorrSignature(std::span<const unsigned char> sig,
                                                                   const XOnlyPubKey& pubkey,
                                                                   const uint256& sighash) const
{
    return pubkey.VerifySchnorr(sighash, sig);
}

template <class T>
bool GenericTransactionSignatureChecker<T>::CheckECDSASignature(const std::vector<unsigned char>& vchSigIn,
                                                                const std::vector<unsigned char>& vchPubKey,
                                                                const CScript& scriptCode, SigVersion sigversion) const
{
    CPubKey pubkey(vchPubKey);
    // An unusable key makes the check return false and does not abort the script. Whether it is an
    // error in its own right is decided earlier by CheckPubKeyEncoding and the flags.
    if (!pubkey.IsValid()) return false;

    std::vector<unsigned char> vchSig(vchSigIn);
    if (vchSig.empty()) return false;
    // The last byte is the hash type and the rest is the DER signature. The byte is unsigned, so
    // nHashType lies between 0 and 255, and all of those values are accepted here.
    const int nHashType = vchSig.back();
    vchSig.pop_back();

    // BIP143 signs the amount; an unknown one cannot be hashed.
    if (sigversion == SigVersion::WITNESS_V0 && amount < 0) return HandleMissingData(m_mdb);

    // The checker passes its own cache, which fits SigHashCache's key: txTo, nIn and amount are
    // the checker's own for each of these calls.
    const uint256 sighash = SignatureHash(scriptCode, *txTo, nIn, nHashType, amount, sigversion, txdata,
                                          &m_sighash_cache);
    return VerifyECDSASignature(vchSig, pubkey, sighash);
}

template <class T>
bool GenericTransactionSignatureChecker<T>::CheckSchnorrSignature(std::span<const unsigned char> sig,
                                                                  std::span<const unsigned char> pubkey_in,
                                                                  SigVersion sigversion,
                                                                  ScriptExecutionData& execdata,
                                                                  ScriptError_t* serror) const
{
    // The sizes asserted here are for the caller to guarantee: EvalChecksigTapscript calls only
    // with 32-byte keys, and the key path passes a program of WITNESS_V1_TAPROOT_SIZE. The
    // signature comes from the spender, so its size is an ordinary error.
    Assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);
    Assert(pubkey_in.size() == 32);
    if (sig.size() != 64 && sig.size() != 65) return set_error(serror, SCRIPT_ERROR_SCHNORR_BAD_SIZE);

    XOnlyPubKey pubkey{pubkey_in};
    uint8_t hashtype = SIGHASH_DEFAULT;
    if (sig.size() == 65) {
        hashtype = sig.back();
        // The default type is written by leaving the byte out, never as 0x00.
        if (hashtype == SIGHASH_DEFAULT) return set_error(serror, SCRIPT_ERROR_SCHNORR_BAD_HASHTYPE);
        // Drops the hash type byte, because the signature proper is 64 bytes in both forms.
        sig = sig.first(64);
    }
    if (!txdata) return HandleMissingData(m_mdb);
    uint256 sighash;
    if (!SignatureHashSchnorr(sighash, execdata, *txTo, nIn, hashtype, sigversion, *txdata, m_mdb)) {
        return set_error(serror, SCRIPT_ERROR_SCHNORR_BAD_HASHTYPE);
    }
    if (!VerifySchnorrSignature(sig, pubkey, sighash)) return set_error(serror, SCRIPT_ERROR_SCHNORR_INVALID);
    return true;
}

template <class T>
bool GenericTransactionSignatureChecker<T>::CheckLockTime(const CScriptNum& nLockTime) const
{
    const int64_t tx_lock_time = txTo->nLockTime;
    // Heights and times are not comparable.
    if (!((tx_lock_time < LOCKTIME_THRESHOLD && nLockTime < LOCKTIME_THRESHOLD) ||
          (tx_lock_time >= LOCKTIME_THRESHOLD && nLockTime >= LOCKTIME_THRESHOLD))) {
        return false;
    }
    // The transaction's lock time must be at least what the script asks. With a transaction locked
    // to height 800, a script asking for 700 passes and one asking for 801 fails.
    if (nLockTime > tx_lock_time) return false;
    // A final input would let the transaction ignore its lock time.
    if (CTxIn::SEQUENCE_FINAL == txTo->vin[nIn].nSequence) return false;
    return true;
}

template <class T>
bool GenericTransactionSignatureChecker<T>::CheckSequence(const CScriptNum& nSequence) const
{
    const int64_t tx_sequence = txTo->vin[nIn].nSequence;
    // Relative lock times have a meaning only from transaction version 2 on, so an older version
    // cannot satisfy the opcode.
    if (txTo->version < 2) return false;
    // An input that sets this bit has switched its relative lock off, so its sequence number
    // proves nothing about the age of the spent output.
    if (tx_sequence & CTxIn::SEQUENCE_LOCKTIME_DISABLE_FLAG) return false;

    // Only the unit bit and the value take part in the comparison; other bits are removed from
    // both sides so they cannot sway it.
    const uint32_t mask = CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG | CTxIn::SEQUENCE_LOCKTIME_MASK;
    const int64_t tx_masked = tx_sequence & mask;
    const CScriptNum n_masked = nSequence & mask;
    // The value bits lie below the type flag, so being less than the flag means that the bit is
    // clear. Both sides must use the same unit, since a count of blocks cannot be compared with a
    // span of time.
    if (!((tx_masked < CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG && n_masked < CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG) ||
          (tx_masked >= CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG && n_masked >= CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG))) {
        return false;
    }
    if (n_masked > tx_masked) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Encoding checks

bool IsValidSignatureEncoding(const std::vector<unsigned char>& sig)
{
    // 0x30 [total] 0x02 [lenR] [R] 0x02 [lenS] [S] [hashtype]
    if (sig.size() < 9) return false;
    // The lower limit is one byte each for R and S plus 7 bytes of framing and hash type; the
    // upper limit is 33 + 33 + 7 = 73.
    if (sig.size() > 73) return false;
    if (sig[0] != 0x30) return false;
    // The total leaves out the 0x30, the length byte itself and the hash type, hence the 3. A
    // 71-byte signature must say 68 here.
    if (sig[1] != sig.size() - 3) return false;
    const unsigned int lenR = sig[3];
    // lenR comes from the signature itself, so this has to be checked before it is used as an
    // index to read lenS.
    if (5 + lenR >= sig.size()) return false;
    const unsigned int lenS = sig[5 + lenR];
    // Requires the two lengths to account for every byte, as 32 + 32 + 7 = 71 does. This also
    // keeps the reads of S below inside the vector once lenS is known to be non-zero.
    if (static_cast<size_t>(lenR + lenS + 7) != sig.size()) return false;

    if (sig[2] != 0x02) return false;
    if (lenR == 0) return false;
    if (sig[4] & 0x80) return false; // negative
    // A leading zero is allowed only where it keeps the number from looking negative: 00 80 is
    // accepted, 00 7f is not. This leaves one encoding for each value.
    if (lenR > 1 && (sig[4] == 0x00) && !(sig[5] & 0x80)) return false;

    if (sig[lenR + 4] != 0x02) return false;
    if (lenS == 0) return false;
    if (sig[lenR + 6] & 0x80) return false;
    if (lenS > 1 && (sig[lenR + 6] == 0x00) && !(sig[lenR + 7] & 0x80)) return false;
    return true;
}

namespace {

bool IsLowDERSignature(const valtype& vchSig, ScriptError_t* serror)
{
    // Removes the hash type byte, which is not part of the DER data. The signature must not be
    // empty; CheckSignatureEncoding has ruled that out and checked the layout before calling.
    const valtype der(vchSig.begin(), vchSig.end() - 1);
    if (!CPubKey::CheckLowS(der)) return set_error(serror, SCRIPT_ERROR_HIGH_S_VALUE);
    return true;
}

bool IsDefinedHashtypeSignature(const valtype& vchSig)
{
    // ANYONECANPAY is removed first since it combines with each base type. So 0x81 becomes 1 and
    // passes, while 0x80 becomes 0 and fails.
    const unsigned char nHashType = vchSig.back() & ~SIGHASH_ANYONECANPAY;
    return nHashType >= SIGHASH_ALL && nHashType <= SIGHASH_SINGLE;
}

bool IsCompressedOrUncompressedPubKey(const valtype& key)
{
    // The size test comes first so that key[0] exists. A prefix other than 02, 03 or 04 ends in
    // the final false, whatever the length.
    if (key.size() < 33) return false;
    if (key[0] == 0x04) return key.size() == 65;
    if (key[0] == 0x02 || key[0] == 0x03) return key.size() == 33;
    return false;
}

bool IsCompressedPubKey(const valtype& key) { return key.size() == 33 && (key[0] == 0x02 || key[0] == 0x03); }

} // namespace

bool CheckSignatureEncoding(const std::vector<unsigned char>& vchSig, script_verify_flags flags,
                            ScriptError_t* serror)
{
    // The empty signature is how scripts make a check fail on purpose.
    if (vchSig.empty()) return true;
    // Any of the three flags demands strict DER, because the low-S and hash type checks that
    // follow take the byte layout for granted.
    if ((flags & (SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_STRICTENC)) != 0 &&
        !IsValidSignatureEncoding(vchSig)) {
        return set_error(serror, SCRIPT_ERROR_NONCANONICAL_DER);
    }
    // IsLowDERSignature has already recorded its own error, so nothing is set here.
    if ((flags & SCRIPT_VERIFY_LOW_S) != 0 && !IsLowDERSignature(vchSig, serror)) return false;
    if ((flags & SCRIPT_VERIFY_STRICTENC) != 0 && !IsDefinedHashtypeSignature(vchSig)) {
        return set_error(serror, SCRIPT_ERROR_BAD_SIGHASH_TYPE);
    }
    return true;
}

bool CheckPubKeyEncoding(const std::vector<unsigned char>& vchPubKey, script_verify_flags flags,
                         SigVersion sigversion, ScriptError_t* serror)
{
    // STRICTENC applies in each signature version that gets here, while the compressed-only rule
    // below is limited to version 0 witness scripts. With both flags set, an uncompressed key
    // passes the first test and fails the second there.
    if ((flags & SCRIPT_VERIFY_STRICTENC) != 0 && !IsCompressedOrUncompressedPubKey(vchPubKey)) {
        return set_error(serror, SCRIPT_ERROR_BAD_PUBKEY_ENCODING);
    }
    if ((flags & SCRIPT_VERIFY_WITNESS_PUBKEYTYPE) != 0 && sigversion == SigVersion::WITNESS_V0 &&
        !IsCompressedPubKey(vchPubKey)) {
        return set_error(serror, SCRIPT_ERROR_WITNESS_UNCOMPRESSED_KEY);
    }
    return true;
}

bool EvalChecksigTapscript(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey,
                           ScriptExecutionData& execdata, script_verify_flags flags,
                           const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError_t* serror,
                           bool& success)
{
    // Two results come back. Returning false ends the script with an error; success only says
    // whether a signature was given. A non-empty signature that fails to verify is therefore an
    // error, and an empty one is the only way to get a false result and carry on.
    success = !sig.empty();
    if (success) {
        // Charged before the key is looked at, whatever its size.
        Assert(execdata.m_validation_weight_left_init);
        execdata.m_validation_weight_left -= VALIDATION_WEIGHT_PER_SIGOP_PASSED;
        // The budget may be used down to exactly zero; only going below it fails. An empty
        // signature costs nothing.
        if (execdata.m_validation_weight_left < 0) {
            return set_error(serror, SCRIPT_ERROR_TAPSCRIPT_VALIDATION_BUDGET);
        }
    }
    // Checked even when the signature is empty, so a zero-length key cannot be used to produce a
    // harmless false.
    if (pubkey.empty()) {
        return set_error(serror, SCRIPT_ERROR_TAPSCRIPT_EMPTY_PUBKEY);
    } else if (pubkey.size() == 32) {
        if (success && !checker.CheckSchnorrSignature(sig, pubkey, sigversion, execdata, serror)) {
            return false; // the checker set the error
        }
    } else {
        // Unknown key types are reserved for upgrades and count as valid.
        if ((flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE) != 0) {
            return set_error(serror, SCRIPT_ERROR_RESERVED_PUBKEY_VERSION);
        }
    }
    return true;
}

void popstack(std::vector<std::vector<unsigned char>>& stack)
{
    // The opcodes check the stack size before popping, so this is a backstop. Inside EvalScript
    // the exception is turned into SCRIPT_ERROR_UNKNOWN.
    if (stack.empty()) throw std::runtime_error("popstack(): stack empty");
    stack.pop_back();
}

int FindAndDelete(CScript& script, const CScript& b)
{
    int nFound = 0;
    // An empty pattern would match everywhere without moving pc, and the inner loop would not end.
    if (b.empty()) return nFound;
    CScript result;
    const unsigned char* pc = script.begin();
    const unsigned char* pc2 = script.begin();
    const unsigned char* const end = script.end();
    OpcodeType opcode;
    // Looks for b only at opcode boundaries, removing repeated matches in a row and then stepping
    // over one opcode. With b as the single byte 51, the script 51 51 52 becomes 52 with two
    // found, while 02 51 51 is unchanged, since there the 51s are pushed data.
    do {
        result.insert(result.end(), pc2, pc);
        while (static_cast<size_t>(end - pc) >= b.size() && std::equal(b.begin(), b.end(), pc)) {
            pc = pc + b.size();
            ++nFound;
        }
        // Marks the start of the next stretch to keep. The opcode that GetScriptOp steps over is
        // copied at the top of the following round, so the matched bytes before it are left out.
        pc2 = pc;
    } while (GetScriptOp(pc, end, opcode, nullptr));

    // Copies the tail, including bytes after a malformed push where the walk stopped. Without a
    // match the script is not touched at all.
    if (nFound > 0) {
        result.insert(result.end(), pc2, end);
        script = std::move(result);
    }
    return nFound;
}

// ---------------------------------------------------------------------------
// The interpreter

namespace {

// Open IF blocks as a depth and the position of the first false one, so
// that every conditional opcode costs constant time at any depth.
class ConditionStack
{
    static constexpr uint32_t NO_FALSE = std::numeric_limits<uint32_t>::max();
    uint32_t m_stack_size = 0;
    // Index of the lowest false block, or NO_FALSE. Blocks above it do not run whatever their own
    // value, so their values need not be stored. After pushing true, false, true the size is 3 and
    // this is 1.
    uint32_t m_first_false_pos = NO_FALSE;

public:
    bool empty() const { return m_stack_size == 0; }
    bool all_true() const { return m_first_false_pos == NO_FALSE; }
    void push_back(bool f)
    {
        if (m_first_false_pos == NO_FALSE && !f) m_first_false_pos = m_stack_size;
        ++m_stack_size;
    }
    void pop_back()
    {
        Assert(m_stack_size > 0);
        --m_stack_size;
        // The position equals the new size exactly when the removed block was the first false one.
        // Everything below it was true, so execution resumes.
        if (m_first_false_pos == m_stack_size) m_first_false_pos = NO_FALSE;
    }
    void toggle_top()
    {
        Assert(m_stack_size > 0);
        // With all blocks true, flipping makes the top the first false one; if the top was the
        // first false one, all become true. If a lower block is false, the flip has no visible
        // effect and nothing is recorded.
        if (m_first_false_pos == NO_FALSE) {
            m_first_false_pos = m_stack_size - 1;
        } else if (m_first_false_pos == m_stack_size - 1) {
            m_first_false_pos = NO_FALSE;
        }
    }
};

// The stack's true and false. Built on first use and never destroyed: a
// script evaluated from another unit's static initialisation, or by a check
// worker still running when exit() is called, must see them whole.
const valtype& VchFalse()
{
    // An empty vector is also how the number zero is encoded, so a false result can be used
    // directly as a number.
    static const valtype* const value{new valtype{}};
    return *value;
}
const valtype& VchTrue()
{
    // The parentheses matter: this makes one byte with the value 1, whereas braces would make a
    // vector of two bytes.
    static const valtype* const value{new valtype(1, 1)};
    return *value;
}

// EvalScriptInner asks this before it looks at the condition stack, so one of these opcodes fails
// the script even inside a branch that is not taken.
bool IsDisabledOpcode(OpcodeType opcode)
{
    switch (opcode) {
    case OP_CAT:
    case OP_SUBSTR:
    case OP_LEFT:
    case OP_RIGHT:
    case OP_INVERT:
    case OP_AND:
    case OP_OR:
    case OP_XOR:
    case OP_2MUL:
    case OP_2DIV:
    case OP_MUL:
    case OP_DIV:
    case OP_MOD:
    case OP_LSHIFT:
    case OP_RSHIFT:
        return true;
    default:
        return false;
    }
}

// The element i places from the top (-1 is the top); callers check sizes.
#define stacktop(i) (stack.at(stack.size() + (i)))
// Both macros index with at(), so a position outside the stack throws, and EvalScript reports that
// as SCRIPT_ERROR_UNKNOWN.
#define altstacktop(i) (altstack.at(altstack.size() + (i)))

// Runs one script in a single pass. Each round decodes an opcode, applies the limits that hold
// even in branches not taken, then either pushes data or executes the opcode. The stack is changed
// in place and left as it stands on failure, so a caller must not use it after a false return. The
// altstack and open conditionals live only for this call and are not handed to the next script.
bool EvalScriptInner(std::vector<valtype>& stack, const CScript& script, script_verify_flags flags,
                     const BaseSignatureChecker& checker, SigVersion sigversion, ScriptExecutionData& execdata,
                     ScriptError_t* serror)
{
    const unsigned char* pc = script.begin();
    const unsigned char* const pend = script.end();
    // Start of the code that ECDSA signatures commit to. It moves forward each time
    // OP_CODESEPARATOR is executed.
    const unsigned char* pbegincodehash = script.begin();
    OpcodeType opcode;
    valtype vchPushValue;
    ConditionStack vfExec;
    std::vector<valtype> altstack;
    int nOpCount = 0;
    const bool fRequireMinimal = (flags & SCRIPT_VERIFY_MINIMALDATA) != 0;
    // Counts opcodes, not bytes, with pushes and opcodes in skipped branches included. Tapscript
    // signatures commit to this count at the last executed separator.
    uint32_t opcode_pos = 0;
    const bool legacy_limits = sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0;
    // This value stands for no separator executed so far. It is set on each run, so a position
    // left from an earlier script cannot leak into a digest.
    execdata.m_codeseparator_pos = 0xFFFFFFFFUL;
    execdata.m_codeseparator_pos_init = true;

    for (; pc < pend; ++opcode_pos) {
        // Taken before the opcode is handled, so an OP_ELSE or OP_ENDIF changes execution only
        // from the next opcode on.
        const bool fExec = vfExec.all_true();

        // Decoding happens in skipped branches as well, so a truncated or oversized push fails the
        // script wherever it stands.
        if (!GetScriptOp(pc, pend, opcode, &vchPushValue)) return set_error(serror, SCRIPT_ERROR_BAD_OPCODE);
        if (vchPushValue.size() > MAX_SCRIPT_ELEMENT_SIZE) return set_error(serror, SCRIPT_ERROR_PUSH_TOO_BIG);

        if (legacy_limits) {
            // Counted whether executed or not; pushes and OP_RESERVED are free.
            if (opcode > OP_16 && ++nOpCount > MAX_OPS_PER_SCRIPT) {
                return set_error(serror, SCRIPT_ERROR_TOO_MANY_OPS);
            }
        }

        if (IsDisabledOpcode(opcode)) return set_error(serror, SCRIPT_ERROR_DISABLED_OPCODE_USED);

        // Tested outside the execution check, so under this flag a separator in a legacy script
        // fails even in a branch that is not taken.
        if (opcode == OP_CODESEPARATOR && sigversion == SigVersion::BASE &&
            (flags & SCRIPT_VERIFY_CONST_SCRIPTCODE)) {
            return set_error(serror, SCRIPT_ERROR_CODESEPARATOR_IN_LEGACY);
        }

        // Only pushes that are executed have to be minimal; one in a skipped branch is decoded and
        // ignored.
        if (fExec && 0 <= opcode && opcode <= OP_PUSHDATA4) {
            if (fRequireMinimal && !CheckMinimalPush(vchPushValue, opcode)) {
                return set_error(serror, SCRIPT_ERROR_NONMINIMAL_PUSH);
            }
            stack.push_back(vchPushValue);
        } else if (fExec || (OP_IF <= opcode && opcode <= OP_ENDIF)) {
            // The range from OP_IF to OP_ENDIF is entered even while skipping, because nesting
            // must be tracked to find the matching end. An opcode in that range without a case of
            // its own reaches the default and fails even when skipped.
            switch (opcode) {
            case OP_1NEGATE:
            case OP_1:
            case OP_2:
            case OP_3:
            case OP_4:
            case OP_5:
            case OP_6:
            case OP_7:
            case OP_8:
            case OP_9:
            case OP_10:
            case OP_11:
            case OP_12:
            case OP_13:
            case OP_14:
            case OP_15:
            case OP_16: {
                // The number is the opcode's distance from the one before OP_1. OP_1 gives 1,
                // OP_16 gives 16, and OP_1NEGATE, two places below OP_1, gives -1.
                const CScriptNum bn(static_cast<int>(opcode) - static_cast<int>(OP_1 - 1));
                stack.push_back(bn.getvch());
                break;
            }

            case OP_NOP:
                break;

            case OP_CHECKLOCKTIMEVERIFY: {
                // Without the flag the opcode does nothing. With it the argument is only read and
                // stays on the stack, so both views of the rules continue with the same stack;
                // scripts drop the argument themselves.
                if (!(flags & SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY)) break;
                if (stack.size() < 1) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                // Five bytes: times up to 2^39 must be expressible.
                const CScriptNum nLockTime(stacktop(-1), fRequireMinimal, 5);
                if (nLockTime < 0) return set_error(serror, SCRIPT_ERROR_NEGATIVE_LOCKTIME_VALUE);
                if (!checker.CheckLockTime(nLockTime)) return set_error(serror, SCRIPT_ERROR_LOCKTIME_NOT_MET);
                break;
            }

            case OP_CHECKSEQUENCEVERIFY: {
                if (!(flags & SCRIPT_VERIFY_CHECKSEQUENCEVERIFY)) break;
                if (stack.size() < 1) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                // Five bytes are needed because the disable flag is bit 31, which a four-byte
                // signed number cannot hold as a positive value.
                const CScriptNum nSequence(stacktop(-1), fRequireMinimal, 5);
                if (nSequence < 0) return set_error(serror, SCRIPT_ERROR_NEGATIVE_LOCKTIME_VALUE);
                // The disable bit leaves the argument for future meanings.
                if ((nSequence & CTxIn::SEQUENCE_LOCKTIME_DISABLE_FLAG) != 0) break;
                if (!checker.CheckSequence(nSequence)) return set_error(serror, SCRIPT_ERROR_LOCKTIME_NOT_MET);
                break;
            }

            case OP_NOP1:
            case OP_NOP4:
            case OP_NOP5:
            case OP_NOP6:
            case OP_NOP7:
            case OP_NOP8:
            case OP_NOP9:
            case OP_NOP10:
                if (flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS) {
                    return set_error(serror, SCRIPT_ERROR_RESERVED_NOP);
                }
                break;

            case OP_IF:
            case OP_NOTIF: {
                // In a skipped region the block is pushed as false without touching the stack. The
                // enclosing false block keeps both it and its OP_ELSE branch from running.
                bool fValue = false;
                if (fExec) {
                    if (stack.size() < 1) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                    const valtype& vch = stacktop(-1);
                    // Minimal means the empty vector or the single byte 01. Tapscript insists on
                    // it, version 0 only under MINIMALIF, and legacy scripts take any value, so 02
                    // counts as true there.
                    const bool minimal = vch.empty() || (vch.size() == 1 && vch[0] == 1);
                    if (sigversion == SigVersion::TAPSCRIPT && !minimal) {
                        return set_error(serror, SCRIPT_ERROR_TAPSCRIPT_NONMINIMAL_IF_ARG);
                    }
                    if (sigversion == SigVersion::WITNESS_V0 && (flags & SCRIPT_VERIFY_MINIMALIF) && !minimal) {
                        return set_error(serror, SCRIPT_ERROR_NONMINIMAL_IF_ARG);
                    }
                    fValue = CastToBool(vch);
                    if (opcode == OP_NOTIF) fValue = !fValue;
                    // vch refers into the stack, so the pop has to come after its last use.
                    popstack(stack);
                }
                vfExec.push_back(fValue);
                break;
            }

            case OP_ELSE:
                if (vfExec.empty()) return set_error(serror, SCRIPT_ERROR_BAD_CONDITIONAL);
                // Nothing limits a block to one OP_ELSE; each further one flips the branch again.
                vfExec.toggle_top();
                break;

            case OP_ENDIF:
                if (vfExec.empty()) return set_error(serror, SCRIPT_ERROR_BAD_CONDITIONAL);
                vfExec.pop_back();
                break;

            case OP_VERIFY: {
                if (stack.size() < 1) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                // On failure the element is left in place, and it is popped only after it has
                // proved true.
                if (!CastToBool(stacktop(-1))) return set_error(serror, SCRIPT_ERROR_VERIFY_FAILED);
                popstack(stack);
                break;
            }

            case OP_RETURN:
                return set_error(serror, SCRIPT_ERROR_OP_RETURN);

            case OP_TOALTSTACK:
                if (stack.size() < 1) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                altstack.push_back(stacktop(-1));
                popstack(stack);
                break;

            case OP_FROMALTSTACK:
                if (altstack.size() < 1) return set_error(serror, SCRIPT_ERROR_ALTSTACK_UNDERFLOW);
                stack.push_back(altstacktop(-1));
                popstack(altstack);
                break;

            case OP_2DROP:
                if (stack.size() < 2) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                popstack(stack);
                popstack(stack);
                break;

            case OP_2DUP: {
                if (stack.size() < 2) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                // Both elements are copied before either is pushed, because stacktop counts from
                // the top and the first push would shift the positions.
                valtype vch1 = stacktop(-2);
                valtype vch2 = stacktop(-1);
                stack.push_back(std::move(vch1));
                stack.push_back(std::move(vch2));
                break;
            }

            case OP_3DUP: {
                if (stack.size() < 3) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                valtype vch1 = stacktop(-3);
                valtype vch2 = stacktop(-2);
                valtype vch3 = stacktop(-1);
                stack.push_back(std::move(vch1));
                stack.push_back(std::move(vch2));
                stack.push_back(std::move(vch3));
                break;
            }

            case OP_2OVER: {
                if (stack.size() < 4) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                valtype vch1 = stacktop(-4);
                valtype vch2 = stacktop(-3);
                stack.push_back(std::move(vch1));
                stack.push_back(std::move(vch2));
                break;
            }

            case OP_2ROT: {
                if (stack.size() < 6) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                valtype vch1 = stacktop(-6);
                valtype vch2 = stacktop(-5);
                // Removes the pair just copied and leaves the four above it. Elements 1 2 3 4 5 6
                // become 3 4 5 6, and the pushes then give 3 4 5 6 1 2.
                stack.erase(stack.end() - 6, stack.end() - 4);
                stack.push_back(std::move(vch1));
                stack.push_back(std::move(vch2));
                break;
            }

            case OP_2SWAP:
                if (stack.size() < 4) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                // Swaps the pairs while keeping the order inside each one: 1 2 3 4 becomes 3 4 1
                // 2.
                swap(stacktop(-4), stacktop(-2));
                swap(stacktop(-3), stacktop(-1));
                break;

            case OP_IFDUP: {
                if (stack.size() < 1) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                if (CastToBool(stacktop(-1))) {
                    valtype vch = stacktop(-1);
                    stack.push_back(std::move(vch));
                }
                break;
            }

            case OP_DEPTH: {
                // The depth is taken before the push, so it does not count the new element.
                const CScriptNum bn(static_cast<int64_t>(stack.size()));
                stack.push_back(bn.getvch());
                break;
            }

            case OP_DROP:
                if (stack.size() < 1) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                popstack(stack);
                break;

            case OP_DUP: {
                if (stack.size() < 1) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                valtype vch = stacktop(-1);
                stack.push_back(std::move(vch));
                break;
            }

            case OP_NIP:
                if (stack.size() < 2) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                stack.erase(stack.end() - 2);
                break;

            case OP_OVER: {
                if (stack.size() < 2) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                valtype vch = stacktop(-2);
                stack.push_back(std::move(vch));
                break;
            }

            case OP_PICK:
            case OP_ROLL: {
                if (stack.size() < 2) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                const int n = CScriptNum(stacktop(-1), fRequireMinimal).getint();
                popstack(stack);
                // The count itself has been popped, so n is compared with what remains. It must
                // name an existing element, with 0 as the top.
                if (n < 0 || n >= static_cast<int>(stack.size())) {
                    return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                }
                // With a b c left and n = 2, stacktop(-3) is a. OP_PICK then gives a b c a, and
                // OP_ROLL, which removes the original first, gives b c a.
                valtype vch = stacktop(-n - 1);
                if (opcode == OP_ROLL) stack.erase(stack.end() - n - 1);
                stack.push_back(std::move(vch));
                break;
            }

            case OP_ROT:
                // (x1 x2 x3) -> (x2 x3 x1)
                if (stack.size() < 3) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                swap(stacktop(-3), stacktop(-2));
                swap(stacktop(-2), stacktop(-1));
                break;

            case OP_SWAP:
                if (stack.size() < 2) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                swap(stacktop(-2), stacktop(-1));
                break;

            case OP_TUCK: {
                if (stack.size() < 2) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                valtype vch = stacktop(-1);
                // Inserts the copy beneath the top two, so x1 x2 becomes x2 x1 x2.
                stack.insert(stack.end() - 2, std::move(vch));
                break;
            }

            case OP_SIZE: {
                if (stack.size() < 1) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                // The measured element stays on the stack and its length is pushed above it.
                const CScriptNum bn(static_cast<int64_t>(stacktop(-1).size()));
                stack.push_back(bn.getvch());
                break;
            }

            case OP_EQUAL:
            case OP_EQUALVERIFY: {
                if (stack.size() < 2) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                const bool fEqual = (stacktop(-2) == stacktop(-1));
                popstack(stack);
                popstack(stack);
                stack.push_back(fEqual ? VchTrue() : VchFalse());
                // The VERIFY form shares the path of the plain one and then removes the true
                // value, so it leaves nothing behind on success.
                if (opcode == OP_EQUALVERIFY) {
                    if (!fEqual) return set_error(serror, SCRIPT_ERROR_EQUALVERIFY_FAILED);
                    popstack(stack);
                }
                break;
            }

            case OP_1ADD:
            case OP_1SUB:
            case OP_NEGATE:
            case OP_ABS:
            case OP_NOT:
            case OP_0NOTEQUAL: {
                if (stack.size() < 1) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                // Reading an operand longer than the default number limit throws scriptnum_error,
                // which EvalScript reports as SCRIPT_ERROR_BAD_NUMBER.
                CScriptNum bn(stacktop(-1), fRequireMinimal);
                switch (opcode) {
                case OP_1ADD: bn = bn + 1; break;
                case OP_1SUB: bn = bn - 1; break;
                case OP_NEGATE: bn = -bn; break;
                case OP_ABS: if (bn < 0) bn = -bn; break;
                case OP_NOT: bn = CScriptNum(bn == 0); break;
                case OP_0NOTEQUAL: bn = CScriptNum(bn != 0); break;
                default: Assert(!"invalid opcode"); break;
                }
                popstack(stack);
                stack.push_back(bn.getvch());
                break;
            }

            case OP_ADD:
            case OP_SUB:
            case OP_BOOLAND:
            case OP_BOOLOR:
            case OP_NUMEQUAL:
            case OP_NUMEQUALVERIFY:
            case OP_NUMNOTEQUAL:
            case OP_LESSTHAN:
            case OP_GREATERTHAN:
            case OP_LESSTHANOREQUAL:
            case OP_GREATERTHANOREQUAL:
            case OP_MIN:
            case OP_MAX: {
                if (stack.size() < 2) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                // The limit applies to operands, not results. A sum may come out a byte longer
                // than an operand may be; it can be stored or compared as bytes, but using it as a
                // number again fails.
                const CScriptNum bn1(stacktop(-2), fRequireMinimal);
                const CScriptNum bn2(stacktop(-1), fRequireMinimal);
                CScriptNum bn(0);
                switch (opcode) {
                case OP_ADD: bn = bn1 + bn2; break;
                case OP_SUB: bn = bn1 - bn2; break;
                case OP_BOOLAND: bn = CScriptNum(bn1 != 0 && bn2 != 0); break;
                case OP_BOOLOR: bn = CScriptNum(bn1 != 0 || bn2 != 0); break;
                case OP_NUMEQUAL: bn = CScriptNum(bn1 == bn2); break;
                case OP_NUMEQUALVERIFY: bn = CScriptNum(bn1 == bn2); break;
                case OP_NUMNOTEQUAL: bn = CScriptNum(bn1 != bn2); break;
                case OP_LESSTHAN: bn = CScriptNum(bn1 < bn2); break;
                case OP_GREATERTHAN: bn = CScriptNum(bn1 > bn2); break;
                case OP_LESSTHANOREQUAL: bn = CScriptNum(bn1 <= bn2); break;
                case OP_GREATERTHANOREQUAL: bn = CScriptNum(bn1 >= bn2); break;
                case OP_MIN: bn = (bn1 < bn2 ? bn1 : bn2); break;
                case OP_MAX: bn = (bn1 > bn2 ? bn1 : bn2); break;
                default: Assert(!"invalid opcode"); break;
                }
                popstack(stack);
                popstack(stack);
                stack.push_back(bn.getvch());
                if (opcode == OP_NUMEQUALVERIFY) {
                    // The result is tested in its pushed form, where zero is the empty vector and
                    // thus false.
                    if (!CastToBool(stacktop(-1))) return set_error(serror, SCRIPT_ERROR_NUMEQUALVERIFY_FAILED);
                    popstack(stack);
                }
                break;
            }

            case OP_WITHIN: {
                if (stack.size() < 3) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                const CScriptNum bn1(stacktop(-3), fRequireMinimal);
                const CScriptNum bn2(stacktop(-2), fRequireMinimal);
                const CScriptNum bn3(stacktop(-1), fRequireMinimal);
                // The lower bound is included and the upper one is not. For bounds 5 and 7, the
                // value 5 is inside and 7 is outside.
                const bool fValue = (bn2 <= bn1 && bn1 < bn3);
                popstack(stack);
                popstack(stack);
                popstack(stack);
                stack.push_back(fValue ? VchTrue() : VchFalse());
                break;
            }

            case OP_RIPEMD160:
            case OP_SHA1:
            case OP_SHA256:
            case OP_HASH160:
            case OP_HASH256: {
                if (stack.size() < 1) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                // A reference, not a copy, so the hash must be finished before the element is
                // popped.
                const valtype& vch = stacktop(-1);
                // Finalize writes into this buffer, so it must already have the digest size of the
                // chosen hash: 20 bytes for the RIPEMD160 based ones and SHA1, 32 for the others.
                valtype vchHash((opcode == OP_RIPEMD160 || opcode == OP_SHA1 || opcode == OP_HASH160) ? 20 : 32);
                if (opcode == OP_RIPEMD160) {
                    CRIPEMD160().Write(vch.data(), vch.size()).Finalize(vchHash.data());
                } else if (opcode == OP_SHA1) {
                    CSHA1().Write(vch.data(), vch.size()).Finalize(vchHash.data());
                } else if (opcode == OP_SHA256) {
                    CSHA256().Write(vch.data(), vch.size()).Finalize(vchHash.data());
                } else if (opcode == OP_HASH160) {
                    CHash160().Write(vch).Finalize(vchHash);
                } else {
                    CHash256().Write(vch).Finalize(vchHash);
                }
                popstack(stack);
                stack.push_back(std::move(vchHash));
                break;
            }

            case OP_CODESEPARATOR:
                // Signatures commit only to the code after the last executed one.
                pbegincodehash = pc;
                // Tapscript digests use this position, while the ECDSA path uses pbegincodehash.
                // In OP_1 OP_CODESEPARATOR OP_CHECKSIG the position is 1.
                execdata.m_codeseparator_pos = opcode_pos;
                break;

            case OP_CHECKSIG:
            case OP_CHECKSIGVERIFY: {
                if (stack.size() < 2) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                const valtype& vchSig = stacktop(-2);
                const valtype& vchPubKey = stacktop(-1);
                bool fSuccess = true;
                if (sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0) {
                    // A fresh copy for this check, so removing the signature from it affects
                    // neither the running script nor later checks.
                    CScript scriptCode(pbegincodehash, pend);
                    if (sigversion == SigVersion::BASE) {
                        // A signature cannot sign itself.
                        const int found = FindAndDelete(scriptCode, CScript() << vchSig);
                        if (found > 0 && (flags & SCRIPT_VERIFY_CONST_SCRIPTCODE)) {
                            return set_error(serror, SCRIPT_ERROR_SIG_FOUND_IN_SCRIPTCODE);
                        }
                    }
                    // A badly encoded signature or key ends the script, whereas a well-formed
                    // signature that does not verify only gives false. The encoding is therefore
                    // checked first.
                    if (!CheckSignatureEncoding(vchSig, flags, serror) ||
                        !CheckPubKeyEncoding(vchPubKey, flags, sigversion, serror)) {
                        return false;
                    }
                    fSuccess = checker.CheckECDSASignature(vchSig, vchPubKey, scriptCode, sigversion);
                    // With this flag a failed check is allowed only for the empty signature, so a
                    // script branch that expects failure cannot be fed arbitrary bytes.
                    if (!fSuccess && (flags & SCRIPT_VERIFY_NULLFAIL) && !vchSig.empty()) {
                        return set_error(serror, SCRIPT_ERROR_FAILED_SIG_NOT_EMPTY);
                    }
                } else {
                    // The tapscript path needs no script code: its digest commits to the whole
                    // leaf and to the separator position held in execdata.
                    if (!EvalChecksigTapscript(vchSig, vchPubKey, execdata, flags, checker, sigversion, serror,
                                               fSuccess)) {
                        return false;
                    }
                }
                popstack(stack);
                popstack(stack);
                stack.push_back(fSuccess ? VchTrue() : VchFalse());
                if (opcode == OP_CHECKSIGVERIFY) {
                    if (!fSuccess) return set_error(serror, SCRIPT_ERROR_CHECKSIGVERIFY_FAILED);
                    popstack(stack);
                }
                break;
            }

            case OP_CHECKSIGADD: {
                // The opcode exists only in tapscript. In the older versions it fails like any
                // unknown opcode, but only when executed.
                if (sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0) {
                    return set_error(serror, SCRIPT_ERROR_BAD_OPCODE);
                }
                if (stack.size() < 3) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                const valtype& sig = stacktop(-3);
                const CScriptNum num(stacktop(-2), fRequireMinimal);
                const valtype& pubkey = stacktop(-1);
                bool success = true;
                if (!EvalChecksigTapscript(sig, pubkey, execdata, flags, checker, sigversion, serror, success)) {
                    return false;
                }
                popstack(stack);
                popstack(stack);
                popstack(stack);
                // Adds 1 for a valid signature and 0 for an empty one, so a chain of these counts
                // signatures: starting from 0, two valid out of three end at 2. sig and pubkey
                // refer to popped elements by now and must not be used.
                stack.push_back((num + (success ? 1 : 0)).getvch());
                break;
            }

            case OP_CHECKMULTISIG:
            case OP_CHECKMULTISIGVERIFY: {
                if (sigversion == SigVersion::TAPSCRIPT) {
                    return set_error(serror, SCRIPT_ERROR_TAPSCRIPT_NO_CHECKMULTISIG);
                }
                // ([dummy] [sig ...] num_of_signatures [pubkey ...] num_of_pubkeys -- bool)
                int i = 1;
                // i is the depth from the top that must exist, and it grows as the counts are
                // read. For a 2-of-3 with the stack dummy s1 s2 2 k1 k2 k3 3, it goes from 1 to 5
                // to reach the signature count and ends at 8, which takes in the dummy.
                if (static_cast<int>(stack.size()) < i) {
                    return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                }
                int nKeysCount = CScriptNum(stacktop(-i), fRequireMinimal).getint();
                if (nKeysCount < 0 || nKeysCount > MAX_PUBKEYS_PER_MULTISIG) {
                    return set_error(serror, SCRIPT_ERROR_BAD_PUBKEY_COUNT);
                }
                // Every listed key counts as an operation, on top of the opcode itself, however
                // few are actually tried. The range check above keeps the addition small.
                nOpCount += nKeysCount;
                if (nOpCount > MAX_OPS_PER_SCRIPT) return set_error(serror, SCRIPT_ERROR_TOO_MANY_OPS);
                // Depth of the first key to try, the one nearest the top. In the 2-of-3 example it
                // is 2, which is k3.
                int ikey = ++i;
                // Pops before this many remaining are the keys and counts, not signatures.
                int ikey2 = nKeysCount + 2;
                i += nKeysCount;
                if (static_cast<int>(stack.size()) < i) {
                    return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                }
                int nSigsCount = CScriptNum(stacktop(-i), fRequireMinimal).getint();
                // Zero signatures are allowed; the matching loop is then skipped and the result is
                // true.
                if (nSigsCount < 0 || nSigsCount > nKeysCount) return set_error(serror, SCRIPT_ERROR_BAD_SIG_COUNT);
                // Depth of the first signature to try, again the one nearest the top: 6, which is
                // s2, in the example.
                int isig = ++i;
                i += nSigsCount;
                if (static_cast<int>(stack.size()) < i) {
                    return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                }

                CScript scriptCode(pbegincodehash, pend);
                // All signatures are removed before any is verified, so every check below uses the
                // same script code.
                for (int k = 0; k < nSigsCount; k++) {
                    const valtype& vchSig = stacktop(-isig - k);
                    if (sigversion == SigVersion::BASE) {
                        const int found = FindAndDelete(scriptCode, CScript() << vchSig);
                        if (found > 0 && (flags & SCRIPT_VERIFY_CONST_SCRIPTCODE)) {
                            return set_error(serror, SCRIPT_ERROR_SIG_FOUND_IN_SCRIPTCODE);
                        }
                    }
                }

                bool fSuccess = true;
                // Walks both lists from the top down. A key is used up whether it matched or not,
                // while a signature moves on only after a match, so signatures must be in the same
                // order as their keys. With s1 for k1 and s2 for k3, s2 matches k3, s1 fails on k2
                // and then matches k1.
                while (fSuccess && nSigsCount > 0) {
                    const valtype& vchSig = stacktop(-isig);
                    const valtype& vchPubKey = stacktop(-ikey);
                    // With strict encoding the order of these two checks is visible.
                    if (!CheckSignatureEncoding(vchSig, flags, serror) ||
                        !CheckPubKeyEncoding(vchPubKey, flags, sigversion, serror)) {
                        return false;
                    }
                    if (checker.CheckECDSASignature(vchSig, vchPubKey, scriptCode, sigversion)) {
                        isig++;
                        nSigsCount--;
                    }
                    ikey++;
                    nKeysCount--;
                    // More signatures left than keys: it can no longer succeed.
                    if (nSigsCount > nKeysCount) fSuccess = false;
                }

                // Removes i - 1 elements, everything but the dummy. In the example ikey2 starts at
                // 5 and covers the key count, three keys and the signature count; once it reaches
                // 0 the elements on top are signatures, and NULLFAIL wants those empty after a
                // failure.
                while (i-- > 1) {
                    if (!fSuccess && (flags & SCRIPT_VERIFY_NULLFAIL) && !ikey2 && !stacktop(-1).empty()) {
                        return set_error(serror, SCRIPT_ERROR_FAILED_SIG_NOT_EMPTY);
                    }
                    if (ikey2 > 0) ikey2--;
                    popstack(stack);
                }

                // An off-by-one in the original consumes one more element.
                if (stack.size() < 1) return set_error(serror, SCRIPT_ERROR_STACK_UNDERFLOW);
                if ((flags & SCRIPT_VERIFY_NULLDUMMY) && !stacktop(-1).empty()) {
                    return set_error(serror, SCRIPT_ERROR_NONZERO_MULTISIG_DUMMY);
                }
                popstack(stack);

                stack.push_back(fSuccess ? VchTrue() : VchFalse());
                if (opcode == OP_CHECKMULTISIGVERIFY) {
                    if (!fSuccess) return set_error(serror, SCRIPT_ERROR_CHECKMULTISIGVERIFY_FAILED);
                    popstack(stack);
                }
                break;
            }

            default:
                return set_error(serror, SCRIPT_ERROR_BAD_OPCODE);
            }
        }

        // Both stacks count towards one limit, tested after each opcode, so a single opcode may
        // exceed it for a moment but no later one runs in that state.
        if (stack.size() + altstack.size() > static_cast<size_t>(MAX_STACK_SIZE)) {
            return set_error(serror, SCRIPT_ERROR_STACK_TOO_BIG);
        }
    }

    // An OP_IF without its OP_ENDIF fails at the end of the script, so conditionals cannot span
    // from one script into the next.
    if (!vfExec.empty()) return set_error(serror, SCRIPT_ERROR_BAD_CONDITIONAL);
    return set_success(serror);
}

#undef stacktop
#undef altstacktop

} // namespace

// Wraps EvalScriptInner with the size limit and turns its exceptions into error codes, so script
// numbers and stack accesses may throw inside without reaching the caller. The key path of taproot
// has no script and is refused by the assertion.
bool EvalScript(std::vector<std::vector<unsigned char>>& stack, const CScript& script, script_verify_flags flags,
                const BaseSignatureChecker& checker, SigVersion sigversion, ScriptExecutionData& execdata,
                ScriptError_t* serror)
{
    Assert(sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0 ||
           sigversion == SigVersion::TAPSCRIPT);
    // Tapscript has no size limit of its own here; its signature checks are bounded by the weight
    // budget instead.
    if ((sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0) &&
        script.size() > static_cast<size_t>(MAX_SCRIPT_SIZE)) {
        return set_error(serror, SCRIPT_ERROR_SCRIPT_TOO_BIG);
    }
    // Only the stored code matters here and the returned false is ignored. It replaces any old
    // value until the run sets its own result.
    set_error(serror, SCRIPT_ERROR_UNKNOWN);
    try {
        return EvalScriptInner(stack, script, flags, checker, sigversion, execdata, serror);
    } catch (const scriptnum_error&) {
        return set_error(serror, SCRIPT_ERROR_BAD_NUMBER);
    } catch (...) {
        return set_error(serror, SCRIPT_ERROR_UNKNOWN);
    }
}

bool EvalScript(std::vector<std::vector<unsigned char>>& stack, const CScript& script, script_verify_flags flags,
                const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError_t* serror)
{
    // The execution data is dropped after the run. It carries no weight budget and no leaf hash,
    // which tapscript signature checks assert, so this form suits legacy and version 0 scripts.
    ScriptExecutionData execdata;
    return EvalScript(stack, script, flags, checker, sigversion, execdata, serror);
}

// ---------------------------------------------------------------------------
// Input verification

uint256 ComputeTapleafHash(uint8_t leaf_version, std::span<const unsigned char> script)
{
    HashWriter w{HASHER_TAPLEAF};
    w << leaf_version;
    // The length prefix separates the script from what precedes it, as the same script is
    // serialized elsewhere.
    WriteCompactSize(w, script.size());
    WriteBytes(w, script);
    return w.GetSHA256();
}

uint256 ComputeTapbranchHash(std::span<const unsigned char> a, std::span<const unsigned char> b)
{
    HashWriter w{HASHER_TAPBRANCH};
    // The smaller hash goes first, so the result is the same whichever side a node was on. A
    // control block can then list sibling hashes without saying left or right.
    if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end())) {
        WriteBytes(w, a);
        WriteBytes(w, b);
    } else {
        WriteBytes(w, b);
        WriteBytes(w, a);
    }
    return w.GetSHA256();
}

uint256 ComputeTaprootMerkleRoot(std::span<const unsigned char> control, const uint256& tapleaf_hash)
{
    // These conditions are the caller's duty: VerifyWitnessProgram reports a bad control size as
    // an error before it gets here.
    Assert(control.size() >= TAPROOT_CONTROL_BASE_SIZE);
    Assert(control.size() <= TAPROOT_CONTROL_MAX_SIZE);
    Assert((control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE == 0);

    // Each node is one level from the leaf up to the root. A control block of the base size plus
    // two nodes gives path_len 2; the base size alone gives 0, and the leaf hash is then the root.
    const size_t path_len = (control.size() - TAPROOT_CONTROL_BASE_SIZE) / TAPROOT_CONTROL_NODE_SIZE;
    uint256 k = tapleaf_hash;
    for (size_t i = 0; i < path_len; ++i) {
        const auto node = control.subspan(TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * i,
                                          TAPROOT_CONTROL_NODE_SIZE);
        k = ComputeTapbranchHash(k, node);
    }
    return k;
}

namespace {

bool VerifyTaprootCommitment(const valtype& control, const valtype& program, const uint256& tapleaf_hash)
{
    Assert(control.size() >= TAPROOT_CONTROL_BASE_SIZE);
    Assert(program.size() >= uint256::size());
    // The first control byte is skipped, and the rest of the base part is the internal key p. The
    // program is the output key q.
    const XOnlyPubKey p{std::span<const unsigned char>{control}.subspan(1, TAPROOT_CONTROL_BASE_SIZE - 1)};
    const XOnlyPubKey q{std::span<const unsigned char>{program}.first(uint256::size())};
    const uint256 merkle_root = ComputeTaprootMerkleRoot(control, tapleaf_hash);
    // Succeeds when q is p tweaked by the merkle root. The lowest bit of the first control byte
    // gives the parity of q, and the other bits hold the leaf version.
    return q.CheckTapTweak(p, merkle_root, control[0] & 1);
}

bool ExecuteWitnessScript(std::span<const valtype> stack_span, const CScript& exec_script, script_verify_flags flags,
                          SigVersion sigversion, const BaseSignatureChecker& checker, ScriptExecutionData& execdata,
                          ScriptError_t* serror)
{
    if (sigversion == SigVersion::TAPSCRIPT) {
        // OP_SUCCESSx anywhere makes the script succeed before anything runs.
        const unsigned char* pc = exec_script.begin();
        const unsigned char* const end = exec_script.end();
        // The scan decodes every opcode, including those in branches that would not run. A
        // malformed push before the first such opcode is an error, but after it nothing more is
        // read.
        while (pc < end) {
            OpcodeType opcode;
            if (!GetScriptOp(pc, end, opcode, nullptr)) return set_error(serror, SCRIPT_ERROR_BAD_OPCODE);
            if (IsOpSuccess(opcode)) {
                if (flags & SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS) {
                    return set_error(serror, SCRIPT_ERROR_RESERVED_OP_SUCCESS);
                }
                return set_success(serror);
            }
        }
        // Comes after the scan, so a script that succeeds through OP_SUCCESSx is not held to the
        // stack limits. EvalScriptInner tests the size only after an opcode, so the starting stack
        // needs its own test.
        if (stack_span.size() > static_cast<size_t>(MAX_STACK_SIZE)) {
            return set_error(serror, SCRIPT_ERROR_STACK_TOO_BIG);
        }
    }

    // Witness elements do not arrive through push opcodes, so the element size limit is applied to
    // them here.
    for (const valtype& elem : stack_span) {
        if (elem.size() > MAX_SCRIPT_ELEMENT_SIZE) return set_error(serror, SCRIPT_ERROR_PUSH_TOO_BIG);
    }

    // The interpreter changes its stack, so it gets a copy and the witness itself stays as
    // received.
    std::vector<valtype> stack{stack_span.begin(), stack_span.end()};
    if (!EvalScript(stack, exec_script, flags, checker, sigversion, execdata, serror)) return false;

    // A witness script must leave exactly one true element, flag or not.
    if (stack.size() != 1) return set_error(serror, SCRIPT_ERROR_UNCLEAN_STACK);
    if (!CastToBool(stack.back())) return set_error(serror, SCRIPT_ERROR_FALSE_RESULT);
    return true;
}

bool VerifyWitnessProgram(const CScriptWitness& witness, int witversion, const std::vector<unsigned char>& program,
                          script_verify_flags flags, const BaseSignatureChecker& checker, ScriptError_t* serror,
                          bool is_p2sh)
{
    // A view that is shortened step by step as the annex, script and control block are taken off.
    // witness.stack is not changed, so references into it stay valid and its full size can still
    // be measured.
    std::span<const valtype> stack{witness.stack};
    ScriptExecutionData execdata;

    if (witversion == 0) {
        if (program.size() == WITNESS_V0_SCRIPTHASH_SIZE) {
            if (stack.empty()) return set_error(serror, SCRIPT_ERROR_WITNESS_PROGRAM_EMPTY_WITNESS);
            const valtype& script_bytes = stack.back();
            const CScript exec_script(script_bytes.begin(), script_bytes.end());
            // The script is removed, and what is left becomes its starting stack.
            stack = stack.first(stack.size() - 1);
            uint256 hash_exec_script;
            CSHA256().Write(exec_script.data(), exec_script.size()).Finalize(hash_exec_script.begin());
            if (std::memcmp(hash_exec_script.begin(), program.data(), 32) != 0) {
                return set_error(serror, SCRIPT_ERROR_WITNESS_PROGRAM_HASH_MISMATCH);
            }
            return ExecuteWitnessScript(stack, exec_script, flags, SigVersion::WITNESS_V0, checker, execdata, serror);
        } else if (program.size() == WITNESS_V0_KEYHASH_SIZE) {
            // Exactly a signature and a key are expected. Any other number is reported as a hash
            // mismatch.
            if (stack.size() != 2) return set_error(serror, SCRIPT_ERROR_WITNESS_PROGRAM_HASH_MISMATCH);
            // A key hash program stands for the usual pay-to-key-hash script, which is built here
            // and run as the witness script. It is also the script code that the signature commits
            // to.
            const CScript exec_script = CScript() << OP_DUP << OP_HASH160 << program << OP_EQUALVERIFY << OP_CHECKSIG;
            return ExecuteWitnessScript(stack, exec_script, flags, SigVersion::WITNESS_V0, checker, execdata, serror);
        } else {
            return set_error(serror, SCRIPT_ERROR_WITNESS_PROGRAM_BAD_LENGTH);
        }
    } else if (witversion == 1 && program.size() == WITNESS_V1_TAPROOT_SIZE && !is_p2sh) {
        // Without the flag the output can be spent with any witness, as with other undefined
        // witness versions, so the rules can be switched on as a soft fork.
        if (!(flags & SCRIPT_VERIFY_TAPROOT)) return set_success(serror);
        if (stack.empty()) return set_error(serror, SCRIPT_ERROR_WITNESS_PROGRAM_EMPTY_WITNESS);
        // At least two elements are needed, so a lone element is taken as a signature even if it
        // starts with the annex tag.
        if (stack.size() >= 2 && !stack.back().empty() && stack.back()[0] == ANNEX_TAG) {
            const valtype& annex = stack.back();
            // Writing the vector through the stream includes its length prefix, so the hash covers
            // more than the bare annex bytes.
            execdata.m_annex_hash = (HashWriter{} << annex).GetSHA256();
            execdata.m_annex_present = true;
            stack = stack.first(stack.size() - 1);
        } else {
            execdata.m_annex_present = false;
        }
        execdata.m_annex_init = true;
        // Counted after the annex is gone: one remaining element is a key path signature, and more
        // mean a script path with the control block last and the script before it.
        if (stack.size() == 1) {
            // Key path: the program is the output key.
            if (!checker.CheckSchnorrSignature(stack.front(), program, SigVersion::TAPROOT, execdata, serror)) {
                return false;
            }
            return set_success(serror);
        }
        // Script path.
        const valtype& control = stack.back();
        const valtype& script = stack[stack.size() - 2];
        stack = stack.first(stack.size() - 2);
        if (control.size() < TAPROOT_CONTROL_BASE_SIZE || control.size() > TAPROOT_CONTROL_MAX_SIZE ||
            ((control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE) != 0) {
            return set_error(serror, SCRIPT_ERROR_TAPROOT_BAD_CONTROL_SIZE);
        }
        // The masked-off bit of the first control byte is the parity and not part of the leaf
        // version, so it is kept out of the leaf hash.
        execdata.m_tapleaf_hash = ComputeTapleafHash(control[0] & TAPROOT_LEAF_MASK, script);
        if (!VerifyTaprootCommitment(control, program, execdata.m_tapleaf_hash)) {
            return set_error(serror, SCRIPT_ERROR_WITNESS_PROGRAM_HASH_MISMATCH);
        }
        // Marked as ready only after the commitment has been proved, so tapscript digests cannot
        // use the hash of a script that the output does not contain.
        execdata.m_tapleaf_hash_init = true;
        if ((control[0] & TAPROOT_LEAF_MASK) == TAPROOT_LEAF_TAPSCRIPT) {
            const CScript exec_script(script.begin(), script.end());
            // The spender paid for the budget in witness bytes, as received.
            execdata.m_validation_weight_left =
                static_cast<int64_t>(GetSerializeSize(witness.stack)) + VALIDATION_WEIGHT_OFFSET;
            // The size is taken from witness.stack and not from the shortened view, so the annex,
            // script and control block add to the budget. EvalChecksigTapscript then charges it
            // for each non-empty signature.
            execdata.m_validation_weight_left_init = true;
            return ExecuteWitnessScript(stack, exec_script, flags, SigVersion::TAPSCRIPT, checker, execdata, serror);
        }
        // Other leaf versions have been checked against the output key but their script is not
        // run, so they succeed unless the flag discourages them.
        if (flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION) {
            return set_error(serror, SCRIPT_ERROR_RESERVED_TAPROOT_VERSION);
        }
        return set_success(serror);
    } else if (!is_p2sh && CScript::IsPayToAnchor(witversion, program)) {
        // Stands before the branch for unknown programs, so the discouraging flag does not apply
        // to it. The witness content is not looked at, and serror is left for VerifyScript to set.
        return true;
    } else {
        if (flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM) {
            return set_error(serror, SCRIPT_ERROR_RESERVED_WITNESS_VERSION);
        }
        // Future versions: anyone can spend until a soft fork gives them meaning.
        return true;
    }
}

} // namespace

bool VerifyScript(const CScript& scriptSig, const CScript& scriptPubKey, const CScriptWitness* witness,
                  script_verify_flags flags, const BaseSignatureChecker& checker, ScriptError_t* serror)
{
    static const CScriptWitness emptyWitness;
    // A null witness is treated as an empty one, so the code below can use the pointer without
    // testing it.
    if (witness == nullptr) witness = &emptyWitness;
    bool hadWitness = false;

    set_error(serror, SCRIPT_ERROR_UNKNOWN);

    if ((flags & SCRIPT_VERIFY_SIGPUSHONLY) != 0 && !scriptSig.IsPushOnly()) {
        return set_error(serror, SCRIPT_ERROR_SCRIPTSIG_NOT_PUSH_ONLY);
    }

    std::vector<valtype> stack, stackCopy;
    // The scripts run one after the other and share nothing but the stack. Joining them into one
    // script would let the scriptSig affect how the scriptPubKey is read, for example through an
    // open conditional.
    if (!EvalScript(stack, scriptSig, flags, checker, SigVersion::BASE, serror)) return false;
    // The scriptPubKey of a P2SH output consumes the serialized redeem script, so the stack is
    // saved before it runs.
    if (flags & SCRIPT_VERIFY_P2SH) stackCopy = stack;
    if (!EvalScript(stack, scriptPubKey, flags, checker, SigVersion::BASE, serror)) return false;
    if (stack.empty()) return set_error(serror, SCRIPT_ERROR_FALSE_RESULT);
    if (!CastToBool(stack.back())) return set_error(serror, SCRIPT_ERROR_FALSE_RESULT);

    int witnessversion;
    std::vector<unsigned char> witnessprogram;
    if (flags & SCRIPT_VERIFY_WITNESS) {
        if (scriptPubKey.IsWitnessProgram(witnessversion, witnessprogram)) {
            hadWitness = true;
            // A scriptSig would be malleable: the witness carries everything.
            if (!scriptSig.empty()) return set_error(serror, SCRIPT_ERROR_WITNESS_NEEDS_EMPTY_SCRIPTSIG);
            if (!VerifyWitnessProgram(*witness, witnessversion, witnessprogram, flags, checker, serror, false)) {
                return false;
            }
            // The stack still holds what the scriptPubKey pushed, the version and the program. The
            // witness was judged on its own stack, so this one is cut to a single element to let
            // CLEANSTACK pass.
            stack.resize(1);
        }
    }

    if ((flags & SCRIPT_VERIFY_P2SH) && scriptPubKey.IsPayToScriptHash()) {
        // Demanded for P2SH whatever the SIGPUSHONLY flag says, because the redeem script is taken
        // from what the scriptSig pushed.
        if (!scriptSig.IsPushOnly()) return set_error(serror, SCRIPT_ERROR_SCRIPTSIG_NOT_PUSH_ONLY);

        swap(stack, stackCopy);
        // The scriptPubKey succeeded, so the scriptSig pushed at least the redeem script.
        Assert(!stack.empty());

        const valtype& pubKeySerialized = stack.back();
        // Copied into a script before the pop, since pubKeySerialized refers to the element that
        // popstack destroys.
        const CScript pubKey2(pubKeySerialized.begin(), pubKeySerialized.end());
        popstack(stack);

        if (!EvalScript(stack, pubKey2, flags, checker, SigVersion::BASE, serror)) return false;
        if (stack.empty()) return set_error(serror, SCRIPT_ERROR_FALSE_RESULT);
        if (!CastToBool(stack.back())) return set_error(serror, SCRIPT_ERROR_FALSE_RESULT);

        if (flags & SCRIPT_VERIFY_WITNESS) {
            if (pubKey2.IsWitnessProgram(witnessversion, witnessprogram)) {
                hadWitness = true;
                // The scriptSig must be byte for byte the single push of the redeem script. An
                // extra push or another push encoding would not affect the result but would change
                // the transaction's bytes.
                if (scriptSig != CScript() << std::vector<unsigned char>(pubKey2.begin(), pubKey2.end())) {
                    return set_error(serror, SCRIPT_ERROR_WITNESS_NEEDS_REDEEMSCRIPT_ONLY);
                }
                if (!VerifyWitnessProgram(*witness, witnessversion, witnessprogram, flags, checker, serror, true)) {
                    return false;
                }
                stack.resize(1);
            }
        }
    }

    if ((flags & SCRIPT_VERIFY_CLEANSTACK) != 0) {
        // The test waits until P2SH and witness programs have been evaluated. Without those flags
        // their arguments would still lie on the stack and ordinary spends would look unclean, so
        // the flag is only valid together with both.
        Assert((flags & SCRIPT_VERIFY_P2SH) != 0);
        Assert((flags & SCRIPT_VERIFY_WITNESS) != 0);
        if (stack.size() != 1) return set_error(serror, SCRIPT_ERROR_UNCLEAN_STACK);
    }

    if (flags & SCRIPT_VERIFY_WITNESS) {
        Assert((flags & SCRIPT_VERIFY_P2SH) != 0);
        // A witness on an input that uses none is covered by no check here, so anyone could attach
        // one. It is refused instead of ignored.
        if (!hadWitness && !witness->IsNull()) return set_error(serror, SCRIPT_ERROR_WITNESS_NOT_EXPECTED);
    }

    return set_success(serror);
}

namespace {

size_t WitnessSigOps(int witversion, const std::vector<unsigned char>& witprogram, const CScriptWitness& witness)
{
    // Only version 0 counts here: one for a key hash, and the witness script's own count for a
    // script hash. Version 1 returns 0, since tapscript signature checks are limited by the weight
    // budget.
    if (witversion == 0) {
        if (witprogram.size() == WITNESS_V0_KEYHASH_SIZE) return 1;
        if (witprogram.size() == WITNESS_V0_SCRIPTHASH_SIZE && !witness.stack.empty()) {
            const CScript subscript(witness.stack.back().begin(), witness.stack.back().end());
            return subscript.GetSigOpCount(true);
        }
    }
    return 0;
}

} // namespace

size_t CountWitnessSigOps(const CScript& scriptSig, const CScript& scriptPubKey, const CScriptWitness* witness,
                          script_verify_flags flags)
{
    static const CScriptWitness witnessEmpty;
    // Without the flag witness programs are not evaluated, so they cost nothing. The assertion is
    // there because the nested form is recognised through P2SH.
    if ((flags & SCRIPT_VERIFY_WITNESS) == 0) return 0;
    Assert((flags & SCRIPT_VERIFY_P2SH) != 0);

    int witnessversion;
    std::vector<unsigned char> witnessprogram;
    if (scriptPubKey.IsWitnessProgram(witnessversion, witnessprogram)) {
        return WitnessSigOps(witnessversion, witnessprogram, witness ? *witness : witnessEmpty);
    }
    if (scriptPubKey.IsPayToScriptHash() && scriptSig.IsPushOnly()) {
        const unsigned char* pc = scriptSig.begin();
        std::vector<unsigned char> data;
        // Each push overwrites data, so after the loop it holds the last one, the redeem script.
        // The result of GetOp can be ignored because IsPushOnly has already read the whole
        // scriptSig. An empty scriptSig leaves data empty, and that is no witness program.
        while (pc < scriptSig.end()) {
            OpcodeType opcode;
            scriptSig.GetOp(pc, opcode, data);
        }
        const CScript subscript(data.begin(), data.end());
        if (subscript.IsWitnessProgram(witnessversion, witnessprogram)) {
            return WitnessSigOps(witnessversion, witnessprogram, witness ? *witness : witnessEmpty);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The two transaction types

template class GenericTransactionSignatureChecker<CTransaction>;
// The member functions are defined in this source file and not in a header, so other units can
// link only against the transaction types instantiated here. A further type would need its own
// lines in this section.
template class GenericTransactionSignatureChecker<CMutableTransaction>;

// PrecomputedTransactionData is an ordinary class with templated members, so its constructor and
// Init are listed one by one; there is no class template to instantiate as a whole.
template PrecomputedTransactionData::PrecomputedTransactionData(const CTransaction& tx);
template PrecomputedTransactionData::PrecomputedTransactionData(const CMutableTransaction& tx);
template void PrecomputedTransactionData::Init(const CTransaction& tx, std::vector<CTxOut>&& spent_outputs,
                                               bool force);
template void PrecomputedTransactionData::Init(const CMutableTransaction& tx, std::vector<CTxOut>&& spent_outputs,
                                               bool force);

template uint256 GetPrevoutsSHA256(const CTransaction&);
template uint256 GetPrevoutsSHA256(const CMutableTransaction&);
template uint256 GetSequencesSHA256(const CTransaction&);
template uint256 GetSequencesSHA256(const CMutableTransaction&);
template uint256 GetOutputsSHA256(const CTransaction&);
template uint256 GetOutputsSHA256(const CMutableTransaction&);

// Free function templates need the same treatment. The argument lists must match the definitions
// above exactly, so a changed signature has to be changed here for both transaction types too.
template uint256 SignatureHash(const CScript&, const CTransaction&, unsigned int, int32_t, const CAmount&, SigVersion,
                               const PrecomputedTransactionData*, SigHashCache*);
template uint256 SignatureHash(const CScript&, const CMutableTransaction&, unsigned int, int32_t, const CAmount&,
                               SigVersion, const PrecomputedTransactionData*, SigHashCache*);

template bool SignatureHashSchnorr(uint256&, ScriptExecutionData&, const CTransaction&, uint32_t, uint8_t, SigVersion,
                                   const PrecomputedTransactionData&, MissingDataBehavior);
template bool SignatureHashSchnorr(uint256&, ScriptExecutionData&, const CMutableTransaction&, uint32_t, uint8_t,
                                   SigVersion, const PrecomputedTransactionData&, MissingDataBehavior);
