// Ephemeral dust: the one dust output standardness tolerates. The
// transaction carrying it must pay no fee at all (so it is never mined
// alone for its own sake), and every child spending any output of it must
// spend all of its dust too.
//
// Pure functions; the caller holds the pool lock when the parent lookup
// reads the pool.
#ifndef VELTRIX_POLICY_EPHEMERAL_POLICY_H
#define VELTRIX_POLICY_EPHEMERAL_POLICY_H

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <primitives/transaction.h>

#include <concepts>
#include <functional>

// A transaction with dust passes only when its base and modified fees are
// both zero; on false the state holds TX_NOT_STANDARD "dust".
bool PreCheckEphemeralTx(const CTransaction& tx, CFeeRate dust_relay_rate, CAmount base_fee, CAmount mod_fee,
                         TxValidationState& state);

// Finds a parent outside the package (in the pool); null when unknown.
using EphemeralParentLookup = std::function<CTransactionRef(const Txid&)>;

// Every transaction of package, in order, spends all dust of the parents it
// spends from (found in the package first, then through lookup). On false,
// out_child_state holds TX_MEMPOOL_POLICY "missing-ephemeral-spends" and
// out_child_wtxid names the first failing child.
bool CheckEphemeralSpends(const Package& package, CFeeRate dust_relay_rate, const EphemeralParentLookup& lookup,
                          TxValidationState& out_child_state, Wtxid& out_child_wtxid);

// The same over any pool whose get(txid) returns the transaction or null.
template <typename Pool>
    requires requires(const Pool& p, const Txid& t) { { p.get(t) } -> std::convertible_to<CTransactionRef>; }
bool CheckEphemeralSpends(const Package& package, CFeeRate dust_relay_rate, const Pool& pool,
                          TxValidationState& out_child_state, Wtxid& out_child_wtxid)
{
    return CheckEphemeralSpends(package, dust_relay_rate,
                                EphemeralParentLookup{[&pool](const Txid& txid) -> CTransactionRef { return pool.get(txid); }},
                                out_child_state, out_child_wtxid);
}

#endif // VELTRIX_POLICY_EPHEMERAL_POLICY_H
