// Unsigned fixed-width integers for proof-of-work targets, block proofs and
// accumulated chain work. base_uint<BITS> holds BITS / 32 limbs, limb 0 the
// least significant; every operation wraps modulo 2^BITS (carries, products
// and borrows past the top are dropped silently). Only division fails: a zero
// divisor throws uint_error.
//
// On a little-endian host the limbs in memory are exactly the bytes of the
// matching uint256, least significant byte first.
// Plain values: no shared state, any thread.
#ifndef VELTRIX_ARITH_UINT256_H
#define VELTRIX_ARITH_UINT256_H

#include <compare>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

class uint_error : public std::runtime_error
{
public:
    explicit uint_error(const std::string& str) : std::runtime_error{str} {}
};

template <unsigned int BITS>
class base_uint
{
    static_assert(BITS % 32 == 0, "base_uint holds whole 32-bit limbs");

protected:
    static constexpr int WIDTH = BITS / 32;
    uint32_t pn[WIDTH];

public:
    base_uint()
    {
        for (int i = 0; i < WIDTH; i++) pn[i] = 0;
    }

    base_uint(uint64_t b)
    {
        pn[0] = static_cast<uint32_t>(b);
        pn[1] = static_cast<uint32_t>(b >> 32);
        for (int i = 2; i < WIDTH; i++) pn[i] = 0;
    }

    base_uint(const base_uint&) = default;
    base_uint& operator=(const base_uint&) = default;

    base_uint& operator=(uint64_t b)
    {
        *this = base_uint(b);
        return *this;
    }

    base_uint operator~() const
    {
        base_uint ret;
        for (int i = 0; i < WIDTH; i++) ret.pn[i] = ~pn[i];
        return ret;
    }

    base_uint operator-() const
    {
        base_uint ret = ~*this;
        ++ret;
        return ret;
    }

    base_uint& operator^=(const base_uint& b)
    {
        for (int i = 0; i < WIDTH; i++) pn[i] ^= b.pn[i];
        return *this;
    }

    base_uint& operator&=(const base_uint& b)
    {
        for (int i = 0; i < WIDTH; i++) pn[i] &= b.pn[i];
        return *this;
    }

    base_uint& operator|=(const base_uint& b)
    {
        for (int i = 0; i < WIDTH; i++) pn[i] |= b.pn[i];
        return *this;
    }

    // The 64-bit forms touch only limbs 0 and 1.
    base_uint& operator^=(uint64_t b)
    {
        pn[0] ^= static_cast<uint32_t>(b);
        pn[1] ^= static_cast<uint32_t>(b >> 32);
        return *this;
    }

    base_uint& operator|=(uint64_t b)
    {
        pn[0] |= static_cast<uint32_t>(b);
        pn[1] |= static_cast<uint32_t>(b >> 32);
        return *this;
    }

    // Counts of BITS or more give zero.
    base_uint& operator<<=(unsigned int shift);
    base_uint& operator>>=(unsigned int shift);

    base_uint& operator+=(const base_uint& b)
    {
        uint64_t carry = 0;
        for (int i = 0; i < WIDTH; i++) {
            const uint64_t n = carry + pn[i] + b.pn[i];
            pn[i] = static_cast<uint32_t>(n);
            carry = n >> 32;
        }
        return *this;
    }

    base_uint& operator-=(const base_uint& b)
    {
        *this += -b;
        return *this;
    }

    base_uint& operator+=(uint64_t b64) { return *this += base_uint(b64); }
    base_uint& operator-=(uint64_t b64) { return *this -= base_uint(b64); }

    base_uint& operator*=(uint32_t b32);
    base_uint& operator*=(const base_uint& b);
    // Throws uint_error("Division by zero"); *this is zero by then.
    base_uint& operator/=(const base_uint& b);

    base_uint& operator++()
    {
        int i = 0;
        while (i < WIDTH && ++pn[i] == 0) i++;
        return *this;
    }

    base_uint operator++(int)
    {
        const base_uint ret = *this;
        ++(*this);
        return ret;
    }

    base_uint& operator--()
    {
        int i = 0;
        while (i < WIDTH && --pn[i] == std::numeric_limits<uint32_t>::max()) i++;
        return *this;
    }

    base_uint operator--(int)
    {
        const base_uint ret = *this;
        --(*this);
        return ret;
    }

    // -1, 0 or 1, limbs compared from the most significant down.
    int CompareTo(const base_uint& b) const;
    bool EqualTo(uint64_t b) const;

    friend base_uint operator+(const base_uint& a, const base_uint& b) { return base_uint(a) += b; }
    friend base_uint operator-(const base_uint& a, const base_uint& b) { return base_uint(a) -= b; }
    friend base_uint operator*(const base_uint& a, const base_uint& b) { return base_uint(a) *= b; }
    friend base_uint operator/(const base_uint& a, const base_uint& b) { return base_uint(a) /= b; }
    friend base_uint operator|(const base_uint& a, const base_uint& b) { return base_uint(a) |= b; }
    friend base_uint operator&(const base_uint& a, const base_uint& b) { return base_uint(a) &= b; }
    friend base_uint operator^(const base_uint& a, const base_uint& b) { return base_uint(a) ^= b; }
    friend base_uint operator+(const base_uint& a, uint64_t b) { return base_uint(a) += b; }
    friend base_uint operator-(const base_uint& a, uint64_t b) { return base_uint(a) -= b; }
    friend base_uint operator*(const base_uint& a, uint32_t b) { return base_uint(a) *= b; }
    friend base_uint operator|(const base_uint& a, uint64_t b) { return base_uint(a) |= b; }
    friend base_uint operator^(const base_uint& a, uint64_t b) { return base_uint(a) ^= b; }
    friend base_uint operator>>(const base_uint& a, unsigned int shift) { return base_uint(a) >>= shift; }
    friend base_uint operator<<(const base_uint& a, unsigned int shift) { return base_uint(a) <<= shift; }
    friend bool operator==(const base_uint& a, const base_uint& b) { return a.CompareTo(b) == 0; }
    friend std::strong_ordering operator<=>(const base_uint& a, const base_uint& b) { return a.CompareTo(b) <=> 0; }
    friend bool operator==(const base_uint& a, uint64_t b) { return a.EqualTo(b); }

    // Significant bits: 0 for zero, BITS when the top bit is set.
    unsigned int bits() const;
    // Limbs summed least significant first in double arithmetic; the order
    // fixes the rounding, so results agree bit for bit everywhere.
    double getdouble() const;

    uint64_t GetLow64() const { return pn[0] | static_cast<uint64_t>(pn[1]) << 32; }
    static constexpr unsigned int size() { return sizeof(pn); }

    // Most significant digit first, always 2 * size() digits.
    std::string GetHex() const;
    std::string ToString() const;
};

class uint256;

// Adds the compact form ("nBits") in which headers carry proof-of-work
// targets: bits 24-31 the byte size, bit 23 a sign flag, bits 0-22 the most
// significant bytes of the value.
class arith_uint256 : public base_uint<256>
{
public:
    arith_uint256() = default;
    arith_uint256(const base_uint<256>& b) : base_uint<256>(b) {}
    arith_uint256(uint64_t b) : base_uint<256>(b) {}

    // The value ignores the sign bit: a negative encoding gives its positive
    // magnitude, and only *pfNegative tells. An overflowing encoding leaves
    // whatever bits fit; callers must consult *pfOverflow. Either out-flag
    // may be null. A zero mantissa is never negative and never overflows.
    arith_uint256& SetCompact(uint32_t nCompact, bool* pfNegative = nullptr, bool* pfOverflow = nullptr);
    // The shortest encoding whose mantissa has bit 23 clear; the sign bit is
    // set only when fNegative is asked for and the mantissa is non-zero.
    // Exact for values of at most three significant bytes, else truncated
    // to the top three.
    uint32_t GetCompact(bool fNegative = false) const;

    friend uint256 ArithToUint256(const arith_uint256&);
    friend arith_uint256 UintToArith256(const uint256&);
};

// Reinterpretation only: byte i of the blob is byte i of the number (byte 0
// least significant), so both types print the same hex text.
uint256 ArithToUint256(const arith_uint256& a);
arith_uint256 UintToArith256(const uint256& a);

#endif // VELTRIX_ARITH_UINT256_H
