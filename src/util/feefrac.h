// FeeSizePair: a fee and a size held as an exact, never reduced fraction
// (2/4 stays 2/4), the chunk feerate of the transaction graph and the inside
// of the fee rate type. Feerates compare by exact 128-bit cross
// multiplication; nothing here uses floating point.
//
// CompareFeeDiagrams compares two fee/size diagrams (sequences of chunks,
// whose running sums from (0, 0) are the diagram's points), as the
// replacement policy does for the mempool before and after a replacement.
//
// Plain values and pure functions: safe on any thread.
#ifndef VELTRIX_UTIL_FEEFRAC_H
#define VELTRIX_UTIL_FEEFRAC_H

#include <util/check.h>

#include <compare>
#include <cstdint>
#include <span>

struct FeeSizePair {
    // In tovins; may be negative (prioritisation can push a fee below zero).
    int64_t fee;
    // In the unit of the context: weight units or virtual bytes.
    int32_t size;

    // The empty fraction 0/0.
    constexpr FeeSizePair() noexcept : fee{0}, size{0} {}
    constexpr FeeSizePair(int64_t f, int32_t s) noexcept : fee{f}, size{s} {}

    constexpr bool IsEmpty() const noexcept { return size == 0; }

    constexpr FeeSizePair& operator+=(const FeeSizePair& other) noexcept
    {
        fee += other.fee;
        size += other.size;
        return *this;
    }
    constexpr FeeSizePair& operator-=(const FeeSizePair& other) noexcept
    {
        fee -= other.fee;
        size -= other.size;
        return *this;
    }
    friend constexpr FeeSizePair operator+(FeeSizePair a, const FeeSizePair& b) noexcept { return a += b; }
    friend constexpr FeeSizePair operator-(FeeSizePair a, const FeeSizePair& b) noexcept { return a -= b; }

    // Both fee and size equal: 1/2 and 2/4 are different values.
    friend constexpr bool operator==(const FeeSizePair&, const FeeSizePair&) noexcept = default;

    // By feerate only: a.fee * b.size against b.fee * a.size. The empty
    // fraction is equivalent to everything; callers that can meet it test
    // IsEmpty first.
    friend constexpr std::weak_ordering FeeRateCompare(const FeeSizePair& a, const FeeSizePair& b) noexcept
    {
        const __int128 cross_a = static_cast<__int128>(a.fee) * b.size;
        const __int128 cross_b = static_cast<__int128>(b.fee) * a.size;
        return cross_a <=> cross_b;
    }
    // Strictly lower / strictly higher feerate.
    friend constexpr bool operator<<(const FeeSizePair& a, const FeeSizePair& b) noexcept { return FeeRateCompare(a, b) < 0; }
    friend constexpr bool operator>>(const FeeSizePair& a, const FeeSizePair& b) noexcept { return FeeRateCompare(a, b) > 0; }

    // The order chunk feerates are sorted by: feerate first and, among equal
    // feerates, the smaller size ranks higher.
    friend constexpr std::weak_ordering operator<=>(const FeeSizePair& a, const FeeSizePair& b) noexcept
    {
        const auto by_rate = FeeRateCompare(a, b);
        if (by_rate != 0) return by_rate;
        return b.size <=> a.size;
    }

    // floor(fee * at_size / size) and ceil(fee * at_size / size), exact.
    // Require size > 0 and at_size >= 0.
    constexpr int64_t FeeAtSizeFloor(int32_t at_size) const noexcept { return FeeAtSize<false>(at_size); }
    constexpr int64_t FeeAtSizeCeil(int32_t at_size) const noexcept { return FeeAtSize<true>(at_size); }

private:
    template <bool ROUND_UP>
    constexpr int64_t FeeAtSize(int32_t at_size) const noexcept
    {
        Assert(size > 0);
        Assert(at_size >= 0);
        // Below 2^33 tovins the product fits 64 unsigned bits.
        if (fee >= 0 && fee < (int64_t{1} << 33)) {
            const uint64_t product = static_cast<uint64_t>(fee) * static_cast<uint32_t>(at_size);
            const uint32_t divisor = static_cast<uint32_t>(size);
            if constexpr (ROUND_UP) return static_cast<int64_t>((product + divisor - 1) / divisor);
            return static_cast<int64_t>(product / divisor);
        }
        const __int128 product = static_cast<__int128>(fee) * at_size;
        int64_t quot = static_cast<int64_t>(product / size);
        const __int128 rem = product % size;
        if constexpr (ROUND_UP) {
            if (rem > 0) ++quot;
        } else {
            if (rem < 0) --quot;
        }
        return quot;
    }
};

// greater: diagram 0 is better somewhere and nowhere worse; less: the
// opposite; equivalent: neither is better anywhere; unordered: each is better
// somewhere. Where one diagram ends it continues flat.
std::partial_ordering CompareFeeDiagrams(std::span<const FeeSizePair> dia0, std::span<const FeeSizePair> dia1);

#endif // VELTRIX_UTIL_FEEFRAC_H
