// A set of small integers held in one machine word: bit i stands for member
// i. Every operation is a handful of word instructions and never allocates;
// the cluster code keeps positions 0..63 of a cluster in one 64-bit set.
//
// Plain value: safe on any thread.
#ifndef VELTRIX_UTIL_BITSET_H
#define VELTRIX_UTIL_BITSET_H

#include <util/check.h>

#include <bit>
#include <concepts>
#include <cstdint>
#include <limits>

namespace bitset_detail {

template <std::unsigned_integral I>
class IntBitSet
{
    I m_val{0};
    constexpr explicit IntBitSet(I val, int) noexcept : m_val{val} {}
    static constexpr unsigned BITS = std::numeric_limits<I>::digits;

public:
    // Iterates the members in increasing order.
    class Iterator
    {
        I m_val;
        friend class IntBitSet;
        constexpr explicit Iterator(I val) noexcept : m_val{val} {}

    public:
        constexpr unsigned operator*() const noexcept { return std::countr_zero(m_val); }
        constexpr Iterator& operator++() noexcept
        {
            m_val &= m_val - 1;
            return *this;
        }
        friend constexpr bool operator==(const Iterator& a, const Iterator& b) noexcept = default;
    };

    constexpr IntBitSet() noexcept = default;

    static constexpr unsigned Size() noexcept { return BITS; }
    // {i}.
    static constexpr IntBitSet Singleton(unsigned i) noexcept { return IntBitSet(I{1} << i, 0); }
    // {0, ..., n-1}.
    static constexpr IntBitSet Fill(unsigned n) noexcept
    {
        return IntBitSet(n >= BITS ? ~I{0} : (I{1} << n) - 1, 0);
    }
    // The raw word, bit i for member i.
    constexpr I Word() const noexcept { return m_val; }
    static constexpr IntBitSet FromWord(I w) noexcept { return IntBitSet(w, 0); }

    constexpr void Set(unsigned i) noexcept { m_val |= I{1} << i; }
    constexpr void Reset(unsigned i) noexcept { m_val &= ~(I{1} << i); }
    constexpr bool operator[](unsigned i) const noexcept { return (m_val >> i) & 1; }
    constexpr unsigned Count() const noexcept { return std::popcount(m_val); }
    constexpr bool None() const noexcept { return m_val == 0; }
    constexpr bool Any() const noexcept { return m_val != 0; }
    // Lowest / highest member; the set must not be empty.
    constexpr unsigned First() const noexcept { return std::countr_zero(m_val); }
    constexpr unsigned Last() const noexcept { return BITS - 1 - std::countl_zero(m_val); }

    constexpr Iterator begin() const noexcept { return Iterator(m_val); }
    constexpr Iterator end() const noexcept { return Iterator(0); }

    constexpr IntBitSet& operator|=(const IntBitSet& o) noexcept { m_val |= o.m_val; return *this; }
    constexpr IntBitSet& operator&=(const IntBitSet& o) noexcept { m_val &= o.m_val; return *this; }
    constexpr IntBitSet& operator-=(const IntBitSet& o) noexcept { m_val &= ~o.m_val; return *this; }
    constexpr IntBitSet& operator^=(const IntBitSet& o) noexcept { m_val ^= o.m_val; return *this; }
    friend constexpr IntBitSet operator|(IntBitSet a, const IntBitSet& b) noexcept { return a |= b; }
    friend constexpr IntBitSet operator&(IntBitSet a, const IntBitSet& b) noexcept { return a &= b; }
    friend constexpr IntBitSet operator-(IntBitSet a, const IntBitSet& b) noexcept { return a -= b; }
    friend constexpr IntBitSet operator^(IntBitSet a, const IntBitSet& b) noexcept { return a ^= b; }
    friend constexpr bool operator==(const IntBitSet&, const IntBitSet&) noexcept = default;

    constexpr bool IsSupersetOf(const IntBitSet& o) const noexcept { return (o.m_val & ~m_val) == 0; }
    constexpr bool IsSubsetOf(const IntBitSet& o) const noexcept { return (m_val & ~o.m_val) == 0; }
    constexpr bool Overlaps(const IntBitSet& o) const noexcept { return (m_val & o.m_val) != 0; }
};

} // namespace bitset_detail

#endif // VELTRIX_UTIL_BITSET_H
