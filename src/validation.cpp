#include <validation.h>

#include <coins.h>
#include <crypto/common.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <random.h>
#include <tinyformat.h>
#include <util/check.h>

#include <array>

RecursiveMutex cs_main;

bool FatalError(kernel::Notifications& notifications, BlockValidationState& state, const bilingual_str& message)
{
    notifications.fatalError(message);
    return state.Error(message.original);
}

std::optional<ScriptFailureResult> CScriptCheck::operator()()
{
    const CScript& scriptSig = ptxTo->vin[nIn].scriptSig;
    const CScriptWitness* witness = &ptxTo->vin[nIn].scriptWitness;
    ScriptError_t error{SCRIPT_ERROR_UNKNOWN};
    const CachingTransactionSignatureChecker checker(ptxTo, nIn, m_tx_out.nValue, cacheStore, *m_signature_cache,
                                                     *txdata);
    if (VerifyScript(scriptSig, m_tx_out.scriptPubKey, witness, m_flags, checker, &error)) {
        return std::nullopt;
    }
    const COutPoint& prevout = ptxTo->vin[nIn].prevout;
    return std::make_pair(error, tinyformat::format("input %i of %s (wtxid %s), spending %s:%i", nIn,
                                           ptxTo->GetHash().ToString(), ptxTo->GetWitnessHash().ToString(),
                                           prevout.hash.ToString(), prevout.n));
}

ValidationCache::ValidationCache(const size_t script_execution_cache_bytes, const size_t signature_cache_bytes)
    : m_signature_cache{signature_cache_bytes}
{
    // The same 32 random bytes twice: one full SHA-256 block, so each key
    // hashes only its own 40 bytes on top of the prepared state.
    std::array<unsigned char, 32> nonce;
    GetRandBytes(nonce);
    m_script_execution_cache_hasher.Write(nonce.data(), nonce.size());
    m_script_execution_cache_hasher.Write(nonce.data(), nonce.size());

    const auto [num_elems, approx_size_bytes] =
        m_script_execution_cache.setup_for_bytes(script_execution_cache_bytes);
    LogInfo("Using %zu MiB out of %zu MiB requested for script execution cache, able to store %zu elements\n",
            approx_size_bytes >> 20, script_execution_cache_bytes >> 20, size_t{num_elems});
}

bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs,
                       const script_verify_flags flags, const bool cacheSigStore, const bool cacheFullScriptStore,
                       PrecomputedTransactionData& txdata, ValidationCache& validation_cache,
                       std::vector<CScriptCheck>* pvChecks)
{
    if (tx.IsCoinBase()) return true;

    if (pvChecks) pvChecks->reserve(tx.vin.size());

    // Key: salted SHA-256 of the witness hash and the flags. The witness hash
    // covers everything the scripts see, so a hit means exactly these
    // scripts passed with exactly these flags.
    uint256 hashCacheEntry;
    {
        CSHA256 hasher = validation_cache.ScriptExecutionCacheHasher();
        unsigned char flag_bytes[8];
        WriteLE64(flag_bytes, flags);
        hasher.Write(tx.GetWitnessHash().begin(), 32).Write(flag_bytes, sizeof(flag_bytes));
        hasher.Finalize(hashCacheEntry.begin());
    }
    if (validation_cache.m_script_execution_cache.contains(hashCacheEntry, !cacheFullScriptStore)) {
        return true;
    }

    if (!txdata.m_spent_outputs_ready) {
        std::vector<CTxOut> spent_outputs;
        spent_outputs.reserve(tx.vin.size());
        for (const auto& txin : tx.vin) {
            const Coin& coin = inputs.AccessCoin(txin.prevout);
            Assert(!coin.IsSpent());
            spent_outputs.emplace_back(coin.out);
        }
        txdata.Init(tx, std::move(spent_outputs));
    }
    Assert(txdata.m_spent_outputs.size() == tx.vin.size());

    for (unsigned int i = 0; i < tx.vin.size(); i++) {
        CScriptCheck check(txdata.m_spent_outputs[i], tx, validation_cache.m_signature_cache, i, flags,
                           cacheSigStore, &txdata);
        if (pvChecks) {
            pvChecks->emplace_back(std::move(check));
        } else if (auto result = check(); result.has_value()) {
            const auto& [error, debug] = *result;
            if (flags & POLICY_ONLY_SCRIPT_VERIFY_FLAGS) {
                return state.Invalid(TxValidationResult::TX_NOT_STANDARD,
                                     tinyformat::format("mempool-script-verify-flag-failed (%s)", ScriptErrorString(error)),
                                     debug);
            }
            return state.Invalid(TxValidationResult::TX_CONSENSUS,
                                 tinyformat::format("block-script-verify-flag-failed (%s)", ScriptErrorString(error)), debug);
        }
    }

    // Only a transaction whose every input was verified here is cached.
    if (cacheFullScriptStore && !pvChecks) {
        validation_cache.m_script_execution_cache.insert(hashCacheEntry);
    }
    return true;
}
