// Chain-state validation. So far this holds the global chain lock and the
// script-verification pieces block connection and mempool acceptance share:
//
// - CScriptCheck: one deferred check of one input, run by the check queue's
//   workers or inline.
// - ValidationCache: the script-execution cache (transactions whose scripts
//   passed with given flags) and the signature cache, salted per process.
// - CheckInputScripts: verifies every input of a transaction now, or turns
//   them into CScriptChecks for a queue.
//
// Thread-safety: CScriptCheck only reads its transaction, its precomputed
// data (both filled before it runs and outliving it) and the thread-safe
// signature cache. The script-execution cache has no lock of its own:
// CheckInputScripts runs under cs_main.
#ifndef VELTRIX_VALIDATION_H
#define VELTRIX_VALIDATION_H

#include <consensus/validation.h>
#include <crypto/sha256.h>
#include <cuckoocache.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script_error.h>
#include <script/sigcache.h>
#include <sync.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CCoinsViewCache;

// The global lock of the block index, the active chain and the chain-state
// manager. Recursive: its holders call operations that take it again.
extern RecursiveMutex cs_main;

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
