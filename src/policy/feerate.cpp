#include <policy/feerate.h>

#include <tinyformat.h>

CFeeRate::CFeeRate(const CAmount& fee_paid, int32_t virtual_bytes)
{
    if (virtual_bytes > 0) m_feerate = FeePerVSize(fee_paid, virtual_bytes);
}

CAmount CFeeRate::GetFee(int32_t virtual_bytes) const
{
    if (m_feerate.IsEmpty()) return 0;
    CAmount fee{m_feerate.FeeAtSizeCeil(virtual_bytes)};
    // A small negative rate never makes a transaction free.
    if (fee == 0 && virtual_bytes != 0 && m_feerate.fee < 0) return CAmount{-1};
    return fee;
}

CAmount CFeeRate::GetFeePerKvB() const
{
    if (m_feerate.IsEmpty()) return 0;
    return m_feerate.FeeAtSizeFloor(1000);
}

std::string CFeeRate::ToString(FeeRateUnit fee_rate_unit) const
{
    const CAmount per_k{GetFeePerKvB()};
    switch (fee_rate_unit) {
    case FeeRateUnit::TOVIN_PER_VB:
        return tinyformat::format("%d.%03d %s/vB", per_k / 1000, per_k % 1000, CURRENCY_SUBUNIT);
    case FeeRateUnit::COIN_PER_KVB:
        break;
    }
    return tinyformat::format("%d.%08d %s/kvB", per_k / COIN, per_k % COIN, CURRENCY_TICKER);
}
