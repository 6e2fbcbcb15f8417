// Outcomes of header, block, transaction and package checks.
//
// A check never throws to say "no": it records a mode (valid, invalid, or a
// system error that stopped it), a result code naming the kind of rule that
// was broken, a short reject reason ("bad-txns-vin-empty") and an optional
// debug message, and returns false. The result code drives what callers do
// next (punish a peer, remember a rejection); the reject reason is what RPC
// replies, logs and peers see. An error state means the check did not
// finish, never that the object is bad.
//
// States are plain values owned by the caller and passed down by reference;
// they have no locking.
#ifndef VELTRIX_CONSENSUS_VALIDATION_H
#define VELTRIX_CONSENSUS_VALIDATION_H

#include <string>
#include <utility>

// What kind of rule a block or header broke. The numeric order is fixed.
enum class BlockValidationResult {
    BLOCK_RESULT_UNSET = 0,
    BLOCK_CONSENSUS,       // a consensus rule of the block or one of its transactions
    BLOCK_CACHED_INVALID,  // already known to be invalid
    BLOCK_INVALID_HEADER,  // proof of work or a header field
    BLOCK_MUTATED,         // the data does not match the committed hashes
    BLOCK_MISSING_PREV,    // the parent is unknown
    BLOCK_INVALID_PREV,    // the parent is invalid
    BLOCK_TIME_FUTURE,     // too far ahead of our clock; may become valid later
    BLOCK_HEADER_LOW_WORK, // the chain has too little work
};

// What kind of rule a transaction broke. Value 7 is recognised by the
// transaction download logic, not set by the checks.
enum class TxValidationResult {
    TX_RESULT_UNSET = 0,
    TX_CONSENSUS,           // consensus rules
    TX_INPUTS_NOT_STANDARD, // spends non-standard outputs
    TX_NOT_STANDARD,        // relay policy
    TX_MISSING_INPUTS,      // inputs missing or spent
    TX_PREMATURE_SPEND,     // lock time, relative lock time or coinbase maturity
    TX_WITNESS_MUTATED,     // the witness may have been changed in transit
    TX_WITNESS_STRIPPED,    // arrived without its witness
    TX_CONFLICT,            // conflicts with the pool or is already known
    TX_MEMPOOL_POLICY,      // pool policy (replacement, limits, fee rate caps)
    TX_NO_MEMPOOL,          // this node keeps no pool
    TX_RECONSIDERABLE,      // fee too low alone; may pass in a package
};

// What kind of rule a package broke.
enum class PackageValidationResult {
    PCKG_RESULT_UNSET = 0,
    PCKG_POLICY,        // the package as a whole
    PCKG_TX,            // one of its transactions
    PCKG_MEMPOOL_ERROR, // an internal inconsistency of the pool
};

template <typename Result>
class ValidationState
{
    enum class ModeState {
        M_VALID,
        M_INVALID,
        M_ERROR,
    };

    ModeState m_mode{ModeState::M_VALID};
    Result m_result{};
    std::string m_reject_reason;
    std::string m_debug_message;

public:
    // Records a broken rule. A state already in error stays in error (its
    // fields are replaced), so a later rule failure cannot hide it.
    bool Invalid(Result result, std::string reject_reason, std::string debug_message = "")
    {
        m_result = result;
        m_reject_reason = std::move(reject_reason);
        m_debug_message = std::move(debug_message);
        if (m_mode != ModeState::M_ERROR) m_mode = ModeState::M_INVALID;
        return false;
    }

    // Records that the check could not finish. An earlier invalid reason is
    // kept; only a valid state takes the message as its reason.
    bool Error(std::string reject_reason)
    {
        if (m_mode == ModeState::M_VALID) m_reject_reason = std::move(reject_reason);
        m_mode = ModeState::M_ERROR;
        return false;
    }

    bool IsValid() const { return m_mode == ModeState::M_VALID; }
    bool IsInvalid() const { return m_mode == ModeState::M_INVALID; }
    bool IsError() const { return m_mode == ModeState::M_ERROR; }
    Result GetResult() const { return m_result; }
    std::string GetRejectReason() const { return m_reject_reason; }
    std::string GetDebugMessage() const { return m_debug_message; }

    // "Valid", else the reason and, when there is one, ", " and the message.
    std::string ToString() const
    {
        if (IsValid()) return "Valid";
        if (m_debug_message.empty()) return m_reject_reason;
        return m_reject_reason + ", " + m_debug_message;
    }
};

class TxValidationState : public ValidationState<TxValidationResult>
{
};
class BlockValidationState : public ValidationState<BlockValidationResult>
{
};
class PackageValidationState : public ValidationState<PackageValidationResult>
{
};

#endif // VELTRIX_CONSENSUS_VALIDATION_H
