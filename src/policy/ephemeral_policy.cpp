#include <policy/ephemeral_policy.h>

#include <policy/policy.h>
#include <tinyformat.h>
#include <util/hasher.h>

#include <map>
#include <set>

bool PreCheckEphemeralTx(const CTransaction& tx, CFeeRate dust_relay_rate, CAmount base_fee, CAmount mod_fee,
                         TxValidationState& state)
{
    // A prioritisation delta counts: the modified fee must be zero as well.
    if (base_fee == 0 && mod_fee == 0) return true;
    if (!GetDust(tx, dust_relay_rate).empty()) {
        return state.Invalid(TxValidationResult::TX_NOT_STANDARD, "dust", "tx with dust output must be 0-fee");
    }
    return true;
}

bool CheckEphemeralSpends(const Package& package, CFeeRate dust_relay_rate, const EphemeralParentLookup& lookup,
                          TxValidationState& out_child_state, Wtxid& out_child_wtxid)
{
    // Ordered containers: a package is small, and salting hash tables would
    // cost a random seeding each, for every transaction accepted.
    std::map<Txid, CTransactionRef> by_txid;
    for (const auto& tx : package) by_txid.emplace(tx->GetHash(), tx);

    for (const auto& tx : package) {
        std::set<Txid> examined;
        std::set<COutPoint> unspent_dust;

        for (const auto& input : tx->vin) {
            const Txid& parent_txid = input.prevout.hash;
            if (!examined.insert(parent_txid).second) continue;

            CTransactionRef parent;
            if (const auto it = by_txid.find(parent_txid); it != by_txid.end()) {
                parent = it->second;
            } else if (lookup) {
                parent = lookup(parent_txid);
            }
            if (!parent) continue;

            for (uint32_t i = 0; i < parent->vout.size(); ++i) {
                if (IsDust(parent->vout[i], dust_relay_rate)) unspent_dust.emplace(parent_txid, i);
            }
        }

        if (unspent_dust.empty()) continue;
        for (const auto& input : tx->vin) unspent_dust.erase(input.prevout);

        if (!unspent_dust.empty()) {
            out_child_wtxid = tx->GetWitnessHash();
            return out_child_state.Invalid(TxValidationResult::TX_MEMPOOL_POLICY, "missing-ephemeral-spends",
                                           tinyformat::format("tx %s (wtxid=%s) did not spend parent's ephemeral dust",
                                                     tx->GetHash().ToString(), tx->GetWitnessHash().ToString()));
        }
    }
    return true;
}
