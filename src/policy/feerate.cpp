#include <policy/feerate.h>

#include <tinyformat.h>

#include <algorithm>

CAmount CFeeRate::GetFee(int32_t virtual_size) const
{
    Assert(virtual_size >= 0);
    if (m_feerate.IsEmpty()) return 0;
    CAmount fee = m_feerate.FeeAtSizeCeil(virtual_size);
    if (fee == 0 && virtual_size != 0 && m_feerate.fee < 0) return CAmount{-1};
    return fee;
}

CAmount CFeeRate::GetFeePerKvB() const
{
    if (m_feerate.IsEmpty()) return 0;
    return m_feerate.FeeAtSizeFloor(1000);
}

std::string CFeeRate::ToString(FeeRateUnit unit) const
{
    const CAmount per_k = GetFeePerKvB();
    switch (unit) {
    case FeeRateUnit::TOVIN_PER_VB:
        return tinyformat::format("%d.%03d %s/vB", per_k / 1000, per_k % 1000, CURRENCY_SUBUNIT);
    case FeeRateUnit::COIN_PER_KVB:
        break;
    }
    return tinyformat::format("%d.%08d %s/kvB", per_k / COIN, per_k % COIN, CURRENCY_TICKER);
}

int64_t GetSigOpsAdjustedWeight(int64_t weight, int64_t sigop_cost, unsigned int bytes_per_sigop)
{
    return std::max(weight, sigop_cost * bytes_per_sigop);
}

int64_t GetVirtualTransactionSize(int64_t weight, int64_t sigop_cost, unsigned int bytes_per_sigop)
{
    return (GetSigOpsAdjustedWeight(weight, sigop_cost, bytes_per_sigop) + 3) / 4;
}
