// Chain state and validation: the global chain lock, the synchronisation
// phase passed with tip notifications, the outcome records of mempool
// acceptance, FatalError, which turns a storage failure into an error
// state and a node abort, and the script verification that block connection
// and mempool acceptance share:
//
// - CScriptCheck: one deferred check of one input, run by the check queue's
//   workers or inline.
// - ValidationCache: the script-execution cache (transactions whose scripts
//   passed with given flags) and the signature cache, salted per process.
// - CheckInputScripts: verifies every input of a transaction now, or turns
//   them into CScriptChecks for a queue.
//
// cs_main guards the block index, the chains and the coins caches; it is
// recursive because its holders call operations that take it again. Lock
// order: a chain state's own mutex, then cs_main, then the mempool's lock,
// then the block manager's cs_LastBlockFile.
//
// CScriptCheck only reads its transaction, its precomputed data (both filled
// before it runs and outliving it) and the thread-safe signature cache. The
// script-execution cache has no lock of its own: CheckInputScripts runs
// under cs_main.
#ifndef VELTRIX_VALIDATION_H
#define VELTRIX_VALIDATION_H

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <crypto/sha256.h>
#include <cuckoocache.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script_error.h>
#include <script/sigcache.h>
#include <sync.h>
#include <uint256.h>
#include <util/check.h>
#include <util/translation.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CCoinsViewCache;

namespace kernel {
class Notifications;
} // namespace kernel

extern RecursiveMutex cs_main;

// The node's synchronisation phase, passed with every tip notification.
enum class SynchronizationState {
    INIT_REINDEX = 0,
    INIT_DOWNLOAD = 1,
    POST_INIT = 2,
};

// The outcome of one transaction's mempool acceptance.
struct MempoolAcceptResult {
    enum class ResultType {
        VALID = 0,             // newly added to the pool
        INVALID = 1,           // refused
        MEMPOOL_ENTRY = 2,     // already in the pool
        DIFFERENT_WITNESS = 3, // the same txid with another witness is in the pool
    };

    const ResultType m_result_type;
    // Why it failed; valid for the other types.
    const TxValidationState m_state;
    // Pool transactions this one evicted.
    const std::list<CTransactionRef> m_replaced_transactions;
    const std::optional<int64_t> m_vsize;
    const std::optional<CAmount> m_base_fees;
    // The fee rate the policy checks used, and the transactions it is made of.
    const std::optional<CFeeRate> m_effective_feerate;
    const std::optional<std::vector<Wtxid>> m_wtxids_fee_calculations;
    // The pool's transaction with the same txid and another witness.
    const std::optional<Wtxid> m_other_wtxid;

    static MempoolAcceptResult Failure(TxValidationState state)
    {
        return MempoolAcceptResult(std::move(state));
    }

    static MempoolAcceptResult FeeFailure(TxValidationState state, CFeeRate effective_feerate, const std::vector<Wtxid>& wtxids_fee_calculations)
    {
        return MempoolAcceptResult(std::move(state), effective_feerate, wtxids_fee_calculations);
    }

    static MempoolAcceptResult Success(std::list<CTransactionRef>&& replaced_txns, int64_t vsize, CAmount fees,
                                       CFeeRate effective_feerate, const std::vector<Wtxid>& wtxids_fee_calculations)
    {
        return MempoolAcceptResult(std::move(replaced_txns), vsize, fees, effective_feerate, wtxids_fee_calculations);
    }

    static MempoolAcceptResult AlreadyInPool(int64_t vsize, CAmount fees)
    {
        return MempoolAcceptResult(vsize, fees);
    }

    static MempoolAcceptResult MempoolTxDifferentWitness(const Wtxid& other_wtxid)
    {
        return MempoolAcceptResult(other_wtxid);
    }

private:
    explicit MempoolAcceptResult(TxValidationState state)
        : m_result_type(ResultType::INVALID), m_state(std::move(state))
    {
        Assume(!m_state.IsValid());
    }

    MempoolAcceptResult(TxValidationState state, CFeeRate effective_feerate, const std::vector<Wtxid>& wtxids_fee_calculations)
        : m_result_type(ResultType::INVALID), m_state(std::move(state)),
          m_effective_feerate(effective_feerate), m_wtxids_fee_calculations(wtxids_fee_calculations) {}

    MempoolAcceptResult(std::list<CTransactionRef>&& replaced_txns, int64_t vsize, CAmount fees,
                        CFeeRate effective_feerate, const std::vector<Wtxid>& wtxids_fee_calculations)
        : m_result_type(ResultType::VALID), m_replaced_transactions(std::move(replaced_txns)),
          m_vsize{vsize}, m_base_fees(fees), m_effective_feerate(effective_feerate),
          m_wtxids_fee_calculations(wtxids_fee_calculations) {}

    MempoolAcceptResult(int64_t vsize, CAmount fees)
        : m_result_type(ResultType::MEMPOOL_ENTRY), m_vsize{vsize}, m_base_fees(fees) {}

    explicit MempoolAcceptResult(const Wtxid& other_wtxid)
        : m_result_type(ResultType::DIFFERENT_WITNESS), m_other_wtxid(other_wtxid) {}
};

// The outcome of a package's acceptance: the package state and a result per
// transaction looked at (none when the package was refused up front).
struct PackageMempoolAcceptResult {
    PackageValidationState m_state;
    std::map<Wtxid, MempoolAcceptResult> m_tx_results;

    explicit PackageMempoolAcceptResult(PackageValidationState state, std::map<Wtxid, MempoolAcceptResult>&& results)
        : m_state{std::move(state)}, m_tx_results(std::move(results)) {}

    // A single transaction's result as a package result.
    explicit PackageMempoolAcceptResult(const Wtxid& wtxid, const MempoolAcceptResult& result)
        : m_tx_results{{wtxid, result}} {}
};

// Reports a storage failure: notifies fatalError (the node aborts in order)
// and puts the state in error mode with the untranslated message. Returns
// false, so callers can return its result.
bool FatalError(kernel::Notifications& notifications, BlockValidationState& state, const bilingual_str& message);

// The flags that are relay policy only (standardness), not consensus rules:
// a failure with any of them set is "mempool-script-verify-flag-failed".
inline constexpr script_verify_flags POLICY_ONLY_SCRIPT_VERIFY_FLAGS{0x1df1ca};

// Script checks leave the queue in batches of at most this many.
inline constexpr unsigned int SCRIPT_CHECK_BATCH_SIZE{128};

using ScriptFailureResult = std::pair<ScriptError_t, std::string>;

// One input's script verification, moved into and out of the check queue.
class CScriptCheck
{
private:
    CTxOut m_tx_out;
    const CTransaction* ptxTo;
    unsigned int nIn;
    script_verify_flags m_flags;
    bool cacheStore;
    PrecomputedTransactionData* txdata;
    SignatureCache* m_signature_cache;

public:
    // tx and txdata_in must outlive the check; txdata_in is complete.
    CScriptCheck(const CTxOut& out_in, const CTransaction& tx, SignatureCache& signature_cache, unsigned int n_in,
                 script_verify_flags flags, bool cache_in, PrecomputedTransactionData* txdata_in)
        : m_tx_out(out_in), ptxTo(&tx), nIn(n_in), m_flags(flags), cacheStore(cache_in), txdata(txdata_in),
          m_signature_cache(&signature_cache)
    {
    }

    CScriptCheck(const CScriptCheck&) = delete;
    CScriptCheck& operator=(const CScriptCheck&) = delete;
    CScriptCheck(CScriptCheck&&) = default;
    CScriptCheck& operator=(CScriptCheck&&) = default;

    // Nothing on success; the error and "input %i of %s (wtxid %s), spending
    // %s:%i" otherwise.
    std::optional<ScriptFailureResult> operator()();
};

// The two caches of verified scripts and signatures of one chainstate
// manager. Salts are new at every start; nothing is written to disk.
class ValidationCache
{
private:
    // Has absorbed 64 bytes of salt: one full block.
    CSHA256 m_script_execution_cache_hasher;

public:
    CuckooCache::cache<uint256, SignatureCacheHasher> m_script_execution_cache;
    SignatureCache m_signature_cache;

    ValidationCache(size_t script_execution_cache_bytes, size_t signature_cache_bytes);

    ValidationCache(const ValidationCache&) = delete;
    ValidationCache& operator=(const ValidationCache&) = delete;

    // A copy of the salted hasher, ready for a key's 40 bytes.
    CSHA256 ScriptExecutionCacheHasher() const { return m_script_execution_cache_hasher; }
};

// Verifies the input scripts of tx against the coins it spends in `inputs`.
// With pvChecks the checks are appended there instead of run (nothing is
// then added to the script-execution cache). A transaction found in the
// script-execution cache for exactly these flags passes at once; a lookup
// with cacheFullScriptStore clear (block connection) marks the entry
// collectable. On a failure sets state (TX_NOT_STANDARD or TX_CONSENSUS)
// and returns false without verifying later inputs.
bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs,
                       script_verify_flags flags, bool cacheSigStore, bool cacheFullScriptStore,
                       PrecomputedTransactionData& txdata, ValidationCache& validation_cache,
                       std::vector<CScriptCheck>* pvChecks = nullptr);

#endif // VELTRIX_VALIDATION_H
