// The checks a transaction must pass without any context (no coins, no
// chain): inputs and outputs present, size within a block, output values in
// the money range, no input spent twice, and a coinbase scriptSig of sane
// length or no null prevouts. Everything that accepts a transaction from
// outside (mempool acceptance, block checks) runs it first.
//
// Failures are recorded in the state (TX_CONSENSUS, a reject reason, no
// debug message) and the check stops at the first one; it never throws.
// Pure function; reentrant.
#ifndef VELTRIX_CONSENSUS_TX_CHECK_H
#define VELTRIX_CONSENSUS_TX_CHECK_H

#include <cstdint>

class CTransaction;
class TxValidationState;

// Weight units a block may hold (WITNESS_SCALE_FACTOR, the weight of one
// byte outside the witness, is in consensus/tx_verify.h).
inline constexpr unsigned int MAX_BLOCK_WEIGHT = 4000000;

bool CheckTransaction(const CTransaction& tx, TxValidationState& state);

#endif // VELTRIX_CONSENSUS_TX_CHECK_H
