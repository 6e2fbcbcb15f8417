// Fee rates at the node's interfaces, the unit-tagged fee fractions of the
// transaction graph, and the virtual-size rule.
//
// FeePerUnit<Tag> is a FeeSizePair whose size unit is part of the type:
// FeePerWeight (weight units, the chunk feerate of the transaction graph)
// and FeePerVSize (virtual bytes, the inside of CFeeRate) cannot be mixed by
// accident. CFeeRate keeps the fee and virtual size it was built from
// unreduced, so later fee computations stay exact; every rounding rule is
// integer arithmetic.
//
// The transaction forms of GetVirtualTransactionSize live with the
// transaction types (veltrix_consensus); the rest is in veltrix_util.
//
// Plain values and pure functions: safe on any thread.
#ifndef VELTRIX_POLICY_FEERATE_H
#define VELTRIX_POLICY_FEERATE_H

#include <consensus/amount.h>
#include <util/feefrac.h>

#include <compare>
#include <cstdint>
#include <string>
#include <type_traits>

inline constexpr const char* CURRENCY_TICKER = "VTR";
inline constexpr const char* CURRENCY_SUBUNIT = "tov";

struct WeightTag {};
struct VirtualSizeTag {};

template <typename Tag>
struct FeePerUnit : public FeeSizePair {
    constexpr FeePerUnit() noexcept = default;
    constexpr FeePerUnit(int64_t f, int32_t s) noexcept : FeeSizePair{f, s} {}
    // From an untagged fraction, explicitly only.
    constexpr explicit FeePerUnit(const FeeSizePair& f) noexcept : FeeSizePair{f} {}

    constexpr FeePerUnit& operator+=(const FeePerUnit& o) noexcept
    {
        FeeSizePair::operator+=(o);
        return *this;
    }
    constexpr FeePerUnit& operator-=(const FeePerUnit& o) noexcept
    {
        FeeSizePair::operator-=(o);
        return *this;
    }
    friend constexpr FeePerUnit operator+(FeePerUnit a, const FeePerUnit& b) noexcept { return a += b; }
    friend constexpr FeePerUnit operator-(FeePerUnit a, const FeePerUnit& b) noexcept { return a -= b; }

    friend constexpr bool operator==(const FeePerUnit& a, const FeePerUnit& b) noexcept
    {
        return static_cast<const FeeSizePair&>(a) == static_cast<const FeeSizePair&>(b);
    }
    friend constexpr std::weak_ordering FeeRateCompare(const FeePerUnit& a, const FeePerUnit& b) noexcept
    {
        return FeeRateCompare(static_cast<const FeeSizePair&>(a), static_cast<const FeeSizePair&>(b));
    }
    friend constexpr bool operator<<(const FeePerUnit& a, const FeePerUnit& b) noexcept { return FeeRateCompare(a, b) < 0; }
    friend constexpr bool operator>>(const FeePerUnit& a, const FeePerUnit& b) noexcept { return FeeRateCompare(a, b) > 0; }
    friend constexpr std::weak_ordering operator<=>(const FeePerUnit& a, const FeePerUnit& b) noexcept
    {
        return static_cast<const FeeSizePair&>(a) <=> static_cast<const FeeSizePair&>(b);
    }

    // Fractions of another unit do not mix.
    template <typename Other>
        requires(!std::is_same_v<Other, Tag>)
    friend bool operator==(const FeePerUnit&, const FeePerUnit<Other>&) = delete;
    template <typename Other>
        requires(!std::is_same_v<Other, Tag>)
    friend std::weak_ordering operator<=>(const FeePerUnit&, const FeePerUnit<Other>&) = delete;
    template <typename Other>
        requires(!std::is_same_v<Other, Tag>)
    friend FeePerUnit operator+(const FeePerUnit&, const FeePerUnit<Other>&) = delete;
    template <typename Other>
        requires(!std::is_same_v<Other, Tag>)
    friend FeePerUnit operator-(const FeePerUnit&, const FeePerUnit<Other>&) = delete;
};

using FeePerWeight = FeePerUnit<WeightTag>;
using FeePerVSize = FeePerUnit<VirtualSizeTag>;

// Display unit of CFeeRate::ToString.
enum class FeeRateUnit {
    COIN_PER_KVB = 0, // "0.00001234 VTR/kvB"
    TOVIN_PER_VB = 1, // "1.234 tov/vB"
};

// A fee rate in tovins per virtual byte, compared by rate only (1000 per
// 1000 vbytes equals 1 per vbyte).
class CFeeRate
{
    FeePerVSize m_feerate;

public:
    // The empty rate 0/0.
    constexpr CFeeRate() noexcept = default;
    // A rate given per 1000 vbytes.
    template <std::integral I>
    constexpr explicit CFeeRate(const I fee_per_kvb) noexcept : m_feerate{static_cast<int64_t>(fee_per_kvb), 1000} {}
    // fee over virtual_size, unreduced; a size of 0 or below gives the empty
    // rate (the fee is dropped).
    constexpr CFeeRate(const CAmount& fee_paid, int32_t virtual_size) noexcept
        : m_feerate{virtual_size > 0 ? FeePerVSize{fee_paid, virtual_size} : FeePerVSize{}} {}

    // The fee for virtual_size (>= 0) vbytes, rounded up; a negative rate
    // never rounds to a free transaction (-1 instead of 0). The empty rate
    // gives 0.
    CAmount GetFee(int32_t virtual_size) const;
    // The fee for 1000 vbytes, rounded down. Defined for rates with a
    // positive size; the empty rate gives 0.
    CAmount GetFeePerKvB() const;
    std::string ToString(FeeRateUnit unit = FeeRateUnit::COIN_PER_KVB) const;

    FeePerVSize GetFeePerVSize() const noexcept { return m_feerate; }

    friend bool operator==(const CFeeRate& a, const CFeeRate& b) noexcept { return FeeRateCompare(a.m_feerate, b.m_feerate) == 0; }
    friend std::weak_ordering operator<=>(const CFeeRate& a, const CFeeRate& b) noexcept { return FeeRateCompare(a.m_feerate, b.m_feerate); }
};

// max(weight, sigop_cost * bytes_per_sigop).
int64_t GetSigOpsAdjustedWeight(int64_t weight, int64_t sigop_cost, unsigned int bytes_per_sigop);
// The sigop-adjusted weight divided by 4, rounded up.
int64_t GetVirtualTransactionSize(int64_t weight, int64_t sigop_cost, unsigned int bytes_per_sigop);

class CTransaction;
class CTxIn;
// BIP141 weight: 3 x the size without witness + the size with witness.
int32_t GetTransactionWeight(const CTransaction& tx);
// 4 x the input without witness + its witness stack.
int32_t GetTransactionInputWeight(const CTxIn& txin);
int64_t GetVirtualTransactionSize(const CTransaction& tx, int64_t sigop_cost, unsigned int bytes_per_sigop);
int64_t GetVirtualTransactionSize(const CTxIn& txin, int64_t sigop_cost, unsigned int bytes_per_sigop);

#endif // VELTRIX_POLICY_FEERATE_H
