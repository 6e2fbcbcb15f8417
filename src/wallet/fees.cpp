/*
 * Builds a rate in layers: an explicit or estimated rate first, then the mempool floor for an
 * estimated one, then the required floor. The two amount functions multiply such a rate by a size,
 * so a fee and its rate follow the same rules. The node's figures are asked for again on each
 * call, so two calls can differ as the mempool changes.
 */
#include <wallet/fees.h>

#include <common/messages.h>
#include <interfaces/chain.h>
#include <policy/fees/block_policy_estimator.h>
#include <wallet/coincontrol.h>
#include <wallet/wallet.h>

namespace wallet {
namespace {

bool IsZero(const CFeeRate& rate) { return rate.GetFeePerVSize().fee == 0; }

void Record(SmartFeeDetail* detail, FeeReason reason)
{
    if (detail) detail->reason = reason;
}

} // namespace

CFeeRate RequiredFeeRate(const CWallet& wallet)
{
    const CFeeRate relay{wallet.chain().relayMinFee()};
    return relay > wallet.m_min_tx_fee ? relay : wallet.m_min_tx_fee;
}

CAmount ComputeRequiredFee(const CWallet& wallet, uint32_t virtual_size)
{
    return RequiredFeeRate(wallet).GetFee(static_cast<int32_t>(virtual_size));
}

CFeeRate ChooseFeeRate(const CWallet& wallet, const CCoinControl& coin_control, SmartFeeDetail* detail)
{
    CFeeRate rate;
    if (coin_control.m_fee_rate) {
        rate = *coin_control.m_fee_rate;
        // Returns ahead of the required floor as well, so a rate below it comes back unchanged.
        if (coin_control.m_override_fee_rate) return rate;
        // An explicit rate skips the mempool floor, only the required one holds.
    } else {
        const unsigned int target{coin_control.m_conf_target.value_or(wallet.m_tx_confirm_target)};
        bool conservative;
        switch (coin_control.m_estimate_mode) {
        case FeeMode::Conservative: conservative = true; break;
        case FeeMode::Economical: conservative = false; break;
        default:
            // A replaceable transaction can be bumped later, so it starts cheap.
            conservative = !coin_control.m_replaceable.value_or(wallet.m_signal_replaceable);
            break;
        }
        rate = wallet.chain().estimateSmartFee(static_cast<int>(target), conservative, detail);
        if (IsZero(rate)) {
            rate = wallet.m_fallback_fee_rate;
            Record(detail, FeeReason::FALLBACK);
            // Leaves before the floors, which would lift zero to a usable-looking rate and hide
            // the failure from the caller.
            if (IsZero(rate)) return rate;
        }
        const CFeeRate mempool_min{wallet.chain().mempoolMinFee()};
        // With an estimate of 2000, a mempool minimum of 3000 and a required rate of 1000, the
        // result is 3000 with reason MEMPOOL_MIN.
        if (rate < mempool_min) {
            rate = mempool_min;
            Record(detail, FeeReason::MEMPOOL_MIN);
        }
    }
    const CFeeRate required{RequiredFeeRate(wallet)};
    if (rate < required) {
        rate = required;
        Record(detail, FeeReason::MIN_REQUIRED);
    }
    return rate;
}

CAmount ComputeMinimumFee(const CWallet& wallet, uint32_t virtual_size, const CCoinControl& coin_control,
                          SmartFeeDetail* detail)
{
    return ChooseFeeRate(wallet, coin_control, detail).GetFee(static_cast<int32_t>(virtual_size));
}

CFeeRate DiscardRate(const CWallet& wallet)
{
    interfaces::Chain& chain{wallet.chain()};
    const unsigned int longest{chain.estimateMaxBlocks()};
    const CFeeRate estimate{chain.estimateSmartFee(static_cast<int>(longest), /*conservative=*/false)};
    CFeeRate rate{wallet.m_discard_fee_rate};
    // The estimate can only lower the setting: 10000 set and 4000 estimated gives 4000. A zero
    // estimate leaves the setting alone.
    if (!IsZero(estimate) && estimate <= rate) rate = estimate;
    const CFeeRate dust{chain.relayDustFee()};
    return rate < dust ? dust : rate;
}

} // namespace wallet
