// CFeeRate is the fee rate type of every interface: a fee in tovins over the
// virtual size (vbytes) it was paid for, held unreduced as an exact fraction
// (300/150 stays 300/150) so later fee computations stay exact. Rates
// compare by feerate alone, by 128-bit cross multiplication. FeePerUnit tags
// a fee fraction with its size unit so weight-unit and vbyte fractions
// cannot be mixed by accident.
//
// Plain values: safe on any thread.
#ifndef VELTRIX_POLICY_FEERATE_H
#define VELTRIX_POLICY_FEERATE_H

#include <consensus/amount.h>
#include <util/feefrac.h>

#include <compare>
#include <cstdint>
#include <string>

inline const std::string CURRENCY_TICKER{"VTR"};
inline const std::string CURRENCY_SUBUNIT{"tov"};

struct WeightTag {
};
struct VirtualSizeTag {
};

// A FeeSizePair whose size unit is part of the type.
template <typename Tag>
struct FeePerUnit : public FeeSizePair {
    using FeeSizePair::FeeSizePair;
    constexpr FeePerUnit(const FeeSizePair& pair) noexcept : FeeSizePair{pair} {}
};
using FeePerWeight = FeePerUnit<WeightTag>;
using FeePerVSize = FeePerUnit<VirtualSizeTag>;

enum class FeeRateUnit {
    COIN_PER_KVB = 0,
    TOVIN_PER_VB = 1,
};

class CFeeRate
{
private:
    FeePerVSize m_feerate;

public:
    // The empty rate 0/0.
    CFeeRate() = default;
    // amount tovins per 1000 vbytes.
    template <std::integral I>
    explicit CFeeRate(const I amount_per_kvb) : m_feerate{int64_t(amount_per_kvb), 1000} {}
    // fee over virtual_bytes; a size of 0 or less gives the empty rate.
    CFeeRate(const CAmount& fee_paid, int32_t virtual_bytes);

    // The fee for virtual_bytes, rounded up; never 0 for a negative rate
    // and a non-zero size; 0 for the empty rate.
    CAmount GetFee(int32_t virtual_bytes) const;
    // The fee for 1000 vbytes, rounded down (0 for the empty rate).
    CAmount GetFeePerKvB() const;

    friend std::weak_ordering operator<=>(const CFeeRate& a, const CFeeRate& b) noexcept
    {
        return FeeRateCompare(a.m_feerate, b.m_feerate);
    }
    friend bool operator==(const CFeeRate& a, const CFeeRate& b) noexcept
    {
        return FeeRateCompare(a.m_feerate, b.m_feerate) == std::weak_ordering::equivalent;
    }

    // "%d.%08d VTR/kvB" or "%d.%03d tov/vB".
    std::string ToString(FeeRateUnit fee_rate_unit = FeeRateUnit::COIN_PER_KVB) const;
    const FeePerVSize& GetFeePerVSize() const { return m_feerate; }
};

#endif // VELTRIX_POLICY_FEERATE_H
