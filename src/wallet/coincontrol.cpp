/*
 * Reads and updates the per-input entries behind one coin control request. The lookups by outpoint
 * go through Find and answer a missing entry with an empty optional, so a caller cannot tell it
 * from an entry whose field is unset. Select and SetInputWeight can create entries, but only
 * Select gives one a position.
 */
#include <wallet/coincontrol.h>

#include <common/args.h>
#include <util/check.h>

namespace wallet {

CTxOut PreselectedInput::GetTxOut() const
{
    Assert(m_txout.has_value());
    return *m_txout;
}

CCoinControl::CCoinControl()
    : m_avoid_partial_spends{g_args.GetBoolArg("-avoidpartialspends", DEFAULT_AVOIDPARTIALSPENDS)}
{
}

// The pointer leads into the map: inserting other entries leaves it valid, erasing this one does
// not.
const PreselectedInput* CCoinControl::Find(const COutPoint& outpoint) const
{
    const auto it{m_selected_inputs.find(outpoint)};
    return it == m_selected_inputs.end() ? nullptr : &it->second;
}

bool CCoinControl::IsExternalSelected(const COutPoint& outpoint) const
{
    const auto* in{Find(outpoint)};
    return in != nullptr && in->HasTxOut();
}

std::optional<CTxOut> CCoinControl::GetExternalOutput(const COutPoint& outpoint) const
{
    const auto* in{Find(outpoint)};
    if (in == nullptr || !in->HasTxOut()) return std::nullopt;
    return in->GetTxOut();
}

PreselectedInput& CCoinControl::Select(const COutPoint& outpoint)
{
    // An existing entry keeps its other fields and only moves to the back: selecting A, B and A
    // again leaves B at 1 and A at 2.
    PreselectedInput& in{m_selected_inputs[outpoint]};
    in.SetPosition(m_next_position++);
    return in;
}

std::vector<COutPoint> CCoinControl::ListSelected() const
{
    std::vector<COutPoint> out;
    out.reserve(m_selected_inputs.size());
    for (const auto& [outpoint, _] : m_selected_inputs) out.push_back(outpoint);
    return out;
}

void CCoinControl::SetInputWeight(const COutPoint& outpoint, int64_t weight)
{
    // An entry created here counts as selected for IsSelected, while GetSelectionPos stays empty
    // until Select is called.
    m_selected_inputs[outpoint].SetInputWeight(weight);
}

std::optional<int64_t> CCoinControl::GetInputWeight(const COutPoint& outpoint) const
{
    const auto* in{Find(outpoint)};
    return in ? in->GetInputWeight() : std::nullopt;
}

std::optional<uint32_t> CCoinControl::GetSequence(const COutPoint& outpoint) const
{
    const auto* in{Find(outpoint)};
    return in ? in->GetSequence() : std::nullopt;
}

std::pair<std::optional<CScript>, std::optional<CScriptWitness>> CCoinControl::GetScripts(const COutPoint& outpoint) const
{
    const auto* in{Find(outpoint)};
    if (in == nullptr) return {std::nullopt, std::nullopt};
    return in->GetScripts();
}

std::optional<uint32_t> CCoinControl::GetSelectionPos(const COutPoint& outpoint) const
{
    const auto* in{Find(outpoint)};
    return in ? in->GetPosition() : std::nullopt;
}

} // namespace wallet
