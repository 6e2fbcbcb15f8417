// Chain state and validation: the global chain lock, the synchronisation
// phase passed with tip notifications, the outcome records of mempool
// acceptance, and FatalError, which turns a storage failure into an error
// state and a node abort.
//
// cs_main guards the block index, the chains and the coins caches; it is
// recursive because its holders call operations that take it again. Lock
// order: a chain state's own mutex, then cs_main, then the mempool's lock,
// then the block manager's cs_LastBlockFile.
#ifndef VELTRIX_VALIDATION_H
#define VELTRIX_VALIDATION_H

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <sync.h>
#include <util/check.h>
#include <util/translation.h>

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <vector>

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

#endif // VELTRIX_VALIDATION_H
