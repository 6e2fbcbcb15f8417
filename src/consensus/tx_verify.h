// The consensus checks of a transaction that need context: its lock time
// against a block, the BIP68 relative lock times of its inputs against the
// block index, its signature-operation counts and weighted cost, and its
// inputs against the unspent coins (existence, coinbase maturity, value
// ranges, fee). Block connection and mempool acceptance call them after the
// context-free CheckTransaction.
//
// Expected failures are a false result (and a TxValidationState); the
// assertions guard what the caller must ensure (prevHeights sized to the
// inputs, a block with a parent, coins that exist).
//
// Thread-safety: pure functions; the caller holds whatever lock guards the
// coins view and the block index (cs_main).
#ifndef VELTRIX_CONSENSUS_TX_VERIFY_H
#define VELTRIX_CONSENSUS_TX_VERIFY_H

#include <consensus/amount.h>
#include <script/verify_flags.h>

#include <cstdint>
#include <utility>
#include <vector>

class CBlockIndex;
class CCoinsViewCache;
class CTransaction;
class TxValidationState;

// Coinbase outputs may be spent only this many blocks after their own.
static constexpr int COINBASE_MATURITY = 100;

// Legacy and P2SH signature operations weigh this much more than witness
// ones, as witness bytes weigh less than others.
static constexpr int WITNESS_SCALE_FACTOR = 4;

// Lock-time flags: enforce BIP68 relative lock times.
static constexpr unsigned int LOCKTIME_VERIFY_SEQUENCE = (1 << 0);

namespace Consensus {
// Checks the inputs against the coins of inputs (all present and unspent,
// coinbases mature, values in range, not less than the outputs). On success
// writes the fee to txfee; on failure leaves it untouched.
[[nodiscard]] bool CheckTxInputs(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs,
                                 int nSpendHeight, CAmount& txfee);
} // namespace Consensus

// Whether tx may be included in a block of this height and time.
bool IsFinalTx(const CTransaction& tx, int nBlockHeight, int64_t nBlockTime);

// The BIP68 lock pair (minimum height, minimum time; -1 means none: the last
// values at which tx is still invalid). prevHeights holds the height of each
// input's coin; entries of inputs without a relative lock are set to 0.
std::pair<int, int64_t> CalculateSequenceLocks(const CTransaction& tx, int flags, std::vector<int>& prevHeights,
                                               const CBlockIndex& block);

// Whether block (which must have a parent) satisfies the lock pair.
bool EvaluateSequenceLocks(const CBlockIndex& block, std::pair<int, int64_t> lockPair);

// Both of the above for block.
bool SequenceLocks(const CTransaction& tx, int flags, std::vector<int>& prevHeights, const CBlockIndex& block);

// Signature operations of the scriptSigs and output scripts, counted the
// legacy (inaccurate) way.
unsigned int GetLegacySigOpCount(const CTransaction& tx);

// Signature operations of the redeem scripts of the inputs that spend P2SH
// outputs; every coin must be in inputs.
unsigned int GetP2SHSigOpCount(const CTransaction& tx, const CCoinsViewCache& inputs);

// The weighted signature-operation cost: legacy and P2SH operations count
// WITNESS_SCALE_FACTOR times, witness operations once.
int64_t GetTransactionSigOpCost(const CTransaction& tx, const CCoinsViewCache& inputs, script_verify_flags flags);

#endif // VELTRIX_CONSENSUS_TX_VERIFY_H
