// CCoinControl: the options of one request to build a wallet transaction
// (which inputs the caller insists on, where change goes, fee rate or
// confirmation target, which coins may be considered, version, lock time and
// weight limit). Coin listing, selection, size estimation and transaction
// creation read it; RPC commands, the GUI and fee bumping fill it in.
//
// The preselected inputs are kept by outpoint (txid bytes, then index); each
// Select stamps its entry with a position from a counter that never goes
// back, so callers can restore the order in which inputs were chosen.
//
// A plain copyable value owned by one request; no lock of its own.
#ifndef VELTRIX_WALLET_COINCONTROL_H
#define VELTRIX_WALLET_COINCONTROL_H

#include <addresstype.h>
#include <common/messages.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/signingprovider.h>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace wallet {

static constexpr bool DEFAULT_AVOIDPARTIALSPENDS{false};

// What the caller knows about one preselected input. Every field starts unset.
class PreselectedInput
{
    std::optional<CTxOut> m_txout;
    std::optional<int64_t> m_weight;
    std::optional<uint32_t> m_sequence;
    std::optional<CScript> m_script_sig;
    std::optional<CScriptWitness> m_script_witness;
    std::optional<uint32_t> m_position;

public:
    // The previous output of an input the wallet does not own.
    void SetTxOut(const CTxOut& txout) { m_txout = txout; }
    // Precondition: HasTxOut().
    CTxOut GetTxOut() const;
    bool HasTxOut() const { return m_txout.has_value(); }

    // Replaces every size estimate for this input.
    void SetInputWeight(int64_t weight) { m_weight = weight; }
    std::optional<int64_t> GetInputWeight() const { return m_weight; }

    void SetSequence(uint32_t sequence) { m_sequence = sequence; }
    std::optional<uint32_t> GetSequence() const { return m_sequence; }

    void SetScriptSig(const CScript& script) { m_script_sig = script; }
    void SetScriptWitness(const CScriptWitness& witness) { m_script_witness = witness; }
    bool HasScripts() const { return m_script_sig.has_value() || m_script_witness.has_value(); }
    std::pair<std::optional<CScript>, std::optional<CScriptWitness>> GetScripts() const
    {
        return {m_script_sig, m_script_witness};
    }

    void SetPosition(uint32_t pos) { m_position = pos; }
    std::optional<uint32_t> GetPosition() const { return m_position; }
};

class CCoinControl
{
public:
    // No destination: a fresh change destination is reserved.
    CTxDestination m_change_destination{CNoDestination{}};
    // Ignored when m_change_destination is set; unset is the wallet's choice.
    std::optional<OutputType> m_change_type;
    bool m_include_unsafe{false};
    // False: only the preselected inputs are spent.
    bool m_add_inputs{true};
    // With m_fee_rate set, that rate is used as it is.
    bool m_override_fee_rate{false};
    std::optional<CFeeRate> m_fee_rate;
    // Unset: the wallet's -txconfirmtarget.
    std::optional<unsigned int> m_conf_target;
    // Unset: the wallet's -walletrbf.
    std::optional<bool> m_replaceable;
    // Read from -avoidpartialspends by the constructor.
    bool m_avoid_partial_spends;
    bool m_avoid_reuse{false};
    FeeMode m_estimate_mode{FeeMode::Unset};
    int m_min_depth{0};
    int m_max_depth{9999999};
    // Lets inputs the wallet cannot solve be sized.
    FlatSigningProvider m_solving_data;
    uint32_t m_version{2};
    // When set, used as it is (no anti-fee-sniping lock time).
    std::optional<uint32_t> m_locktime;
    // Unset: 400000; a set value must lie in 260..400000.
    std::optional<int> m_max_tx_weight;

    CCoinControl();

    bool HasSelected() const { return !m_selected_inputs.empty(); }
    bool IsSelected(const COutPoint& outpoint) const { return m_selected_inputs.contains(outpoint); }
    // Selected and given with its previous output.
    bool IsExternalSelected(const COutPoint& outpoint) const;
    std::optional<CTxOut> GetExternalOutput(const COutPoint& outpoint) const;
    // Inserts the entry when absent; either way it gets the next position.
    PreselectedInput& Select(const COutPoint& outpoint);
    void Unselect(const COutPoint& outpoint) { m_selected_inputs.erase(outpoint); }
    // The position counter keeps its value.
    void UnselectAll() { m_selected_inputs.clear(); }
    // In outpoint order, not selection order.
    std::vector<COutPoint> ListSelected() const;
    // Inserts an entry without a position when absent.
    void SetInputWeight(const COutPoint& outpoint, int64_t weight);
    std::optional<int64_t> GetInputWeight(const COutPoint& outpoint) const;
    std::optional<uint32_t> GetSequence(const COutPoint& outpoint) const;
    std::pair<std::optional<CScript>, std::optional<CScriptWitness>> GetScripts(const COutPoint& outpoint) const;
    // Whether Select was ever called on this object.
    bool HasSelectedOrder() const { return m_next_position > 0; }
    std::optional<uint32_t> GetSelectionPos(const COutPoint& outpoint) const;

private:
    std::map<COutPoint, PreselectedInput> m_selected_inputs;
    uint32_t m_next_position{0};

    const PreselectedInput* Find(const COutPoint& outpoint) const;
};

} // namespace wallet

#endif // VELTRIX_WALLET_COINCONTROL_H
