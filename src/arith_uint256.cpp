// Built with -ffp-contract=off: getdouble must round after every step, never
// fuse a multiply and an add, so that its result is the same on every build.
#include <arith_uint256.h>

#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <uint256.h>
#include <util/check.h>

#include <array>

// Implements the wide-integer arithmetic limb by limb, then the compact target encoding and the
// byte conversions built on it. Shifts, products and quotients work from copies or a separate
// result, so an operand may alias the target. Division relies on the shift, comparison and
// bit-length members, and the compact encoder on bit length and right shift. Template bodies live
// here, so only widths instantiated below can be linked from elsewhere.
template <unsigned int BITS>
base_uint<BITS>& base_uint<BITS>::operator<<=(unsigned int shift)
{
    const base_uint a(*this);
    for (int i = 0; i < WIDTH; i++) pn[i] = 0;
    if (shift >= BITS) return *this;
    const int k = shift / 32;
    // Shifting by 40 gives k = 1, s = 8: limb 0 puts its low 24 bits in limb 1 and its top 8 in
    // limb 2.
    const int s = shift % 32;
    for (int i = 0; i < WIDTH; i++) {
        if (i + k < WIDTH) pn[i + k] |= a.pn[i] << s;
        // With s = 0 the complementary shift would be by 32, which is undefined for a 32-bit limb.
        if (s != 0 && i + k + 1 < WIDTH) pn[i + k + 1] |= a.pn[i] >> (32 - s);
    }
    return *this;
}

template <unsigned int BITS>
base_uint<BITS>& base_uint<BITS>::operator>>=(unsigned int shift)
{
    const base_uint a(*this);
    for (int i = 0; i < WIDTH; i++) pn[i] = 0;
    if (shift >= BITS) return *this;
    const int k = shift / 32;
    const int s = shift % 32;
    for (int i = 0; i < WIDTH; i++) {
        // Limbs below k give a negative j and are shifted out entirely.
        const int j = i - k;
        if (j >= 0) pn[j] |= a.pn[i] >> s;
        if (s != 0 && j >= 1) pn[j - 1] |= a.pn[i] << (32 - s);
    }
    return *this;
}

template <unsigned int BITS>
base_uint<BITS>& base_uint<BITS>::operator*=(uint32_t b32)
{
    uint64_t carry = 0;
    for (int i = 0; i < WIDTH; i++) {
        const uint64_t n = carry + static_cast<uint64_t>(b32) * pn[i];
        pn[i] = static_cast<uint32_t>(n);
        carry = n >> 32;
    }
    return *this;
}

template <unsigned int BITS>
base_uint<BITS>& base_uint<BITS>::operator*=(const base_uint& b)
{
    base_uint r;
    for (int i = 0; i < WIDTH; i++) {
        uint64_t carry = 0;
        for (int j = 0; i + j < WIDTH; j++) {
            // Cannot overflow: (2^32 - 1)^2 plus two terms of 2^32 - 1 is exactly 2^64 - 1.
            const uint64_t n = carry + r.pn[i + j] + static_cast<uint64_t>(pn[i]) * b.pn[j];
            r.pn[i + j] = static_cast<uint32_t>(n);
            carry = n >> 32;
        }
    }
    *this = r;
    return *this;
}

template <unsigned int BITS>
base_uint<BITS>& base_uint<BITS>::operator/=(const base_uint& b)
{
    // Both copies come before *this is cleared, so x /= x still sees its divisor.
    base_uint div = b;
    base_uint num = *this;
    *this = 0;
    const int div_bits = div.bits();
    if (div_bits == 0) throw uint_error("Division by zero");
    const int num_bits = num.bits();
    if (num_bits < div_bits) return *this;
    int shift = num_bits - div_bits;
    div <<= shift;
    // Binary long division. For 7 / 2, shift starts at 1: 7 - 4 = 3 sets bit 1, then 3 - 2 = 1
    // sets bit 0, giving 3. The remainder left in num is dropped.
    while (shift >= 0) {
        if (num.CompareTo(div) >= 0) {
            num -= div;
            pn[shift / 32] |= 1U << (shift % 32);
        }
        div >>= 1;
        shift--;
    }
    return *this;
}

template <unsigned int BITS>
int base_uint<BITS>::CompareTo(const base_uint& b) const
{
    for (int i = WIDTH - 1; i >= 0; i--) {
        if (pn[i] < b.pn[i]) return -1;
        if (pn[i] > b.pn[i]) return 1;
    }
    return 0;
}

template <unsigned int BITS>
bool base_uint<BITS>::EqualTo(uint64_t b) const
{
    for (int i = WIDTH - 1; i >= 2; i--) {
        if (pn[i] != 0) return false;
    }
    return pn[1] == static_cast<uint32_t>(b >> 32) && pn[0] == static_cast<uint32_t>(b);
}

template <unsigned int BITS>
unsigned int base_uint<BITS>::bits() const
{
    for (int p = WIDTH - 1; p >= 0; p--) {
        // The zero test also guards __builtin_clz, which is undefined for 0. A lone 1 in limb 1
        // gives 32 + 0 + 1 = 33.
        if (pn[p] != 0) return 32 * p + (31 - __builtin_clz(pn[p])) + 1;
    }
    return 0;
}

template <unsigned int BITS>
double base_uint<BITS>::getdouble() const
{
    double sum = 0.0;
    double fact = 1.0;
    for (int i = 0; i < WIDTH; i++) {
        // A 32-bit limb and a power of 2^32 are both exact in a double, so rounding arises in the
        // additions.
        sum += fact * pn[i];
        fact *= 4294967296.0;
    }
    return sum;
}

template <unsigned int BITS>
std::string base_uint<BITS>::GetHex() const
{
    // The bytes of the matching blob, reversed: most significant first.
    std::array<uint8_t, BITS / 8> be;
    for (int i = 0; i < WIDTH; i++) {
        const uint32_t limb = pn[WIDTH - 1 - i];
        be[4 * i] = static_cast<uint8_t>(limb >> 24);
        be[4 * i + 1] = static_cast<uint8_t>(limb >> 16);
        be[4 * i + 2] = static_cast<uint8_t>(limb >> 8);
        be[4 * i + 3] = static_cast<uint8_t>(limb);
    }
    return HexStr(be);
}

template <unsigned int BITS>
std::string base_uint<BITS>::ToString() const
{
    return GetHex();
}

// Must follow the member definitions above; another width needs its own line.
template class base_uint<256>;

// For 0x1d00ffff the size is 29 and the word 0xffff, shifted left by 8 x 26 = 208 bits. For
// 0x01123456 the size is 1, so the word drops two bytes and leaves 0x12.
arith_uint256& arith_uint256::SetCompact(uint32_t nCompact, bool* pfNegative, bool* pfOverflow)
{
    const int nSize = nCompact >> 24;
    uint32_t nWord = nCompact & 0x007fffff;
    if (nSize <= 3) {
        nWord >>= 8 * (3 - nSize);
        *this = nWord;
    } else {
        *this = nWord;
        *this <<= 8 * (nSize - 3); // 256 bits or more leave zero
    }
    // The word tested is the one after the small-size shift: a sign bit on a
    // mantissa shifted away does not count.
    if (pfNegative) *pfNegative = nWord != 0 && (nCompact & 0x00800000) != 0;
    // The limit depends on the word's own length: three bytes overflow from size 33, two from 34,
    // one from 35. 0xff at size 34 just fits, filling bits 248 to 255.
    if (pfOverflow) {
        *pfOverflow = nWord != 0 && (nSize > 34 || (nWord > 0xff && nSize > 33) || (nWord > 0xffff && nSize > 32));
    }
    return *this;
}

uint32_t arith_uint256::GetCompact(bool fNegative) const
{
    int nSize = (bits() + 7) / 8;
    uint32_t nCompact = 0;
    if (nSize <= 3) {
        // Small values move up to the top of the mantissa: 0x12 has size 1 and becomes 0x120000,
        // encoded 0x01120000.
        nCompact = static_cast<uint32_t>(GetLow64() << 8 * (3 - nSize));
    } else {
        const arith_uint256 bn = *this >> 8 * (nSize - 3);
        nCompact = static_cast<uint32_t>(bn.GetLow64());
    }
    // Bit 23 would read as a sign: move one byte down and grow the size.
    if (nCompact & 0x00800000) {
        // 0x80 first gives 0x800000 at size 1, then 0x008000 at size 2, encoded 0x02008000. The
        // byte shifted out is lost.
        nCompact >>= 8;
        nSize++;
    }
    Assert((nCompact & ~0x007fffffU) == 0);
    // At most 33 here: 32 bytes for a full-width value plus one from the step above.
    Assert(nSize < 256);
    nCompact |= static_cast<uint32_t>(nSize) << 24;
    if (fNegative && (nCompact & 0x007fffff) != 0) nCompact |= 0x00800000;
    return nCompact;
}

uint256 ArithToUint256(const arith_uint256& a)
{
    uint256 b;
    // Explicit little-endian writes keep the blob the same on big-endian hosts, where copying the
    // limbs would not.
    for (int x = 0; x < arith_uint256::WIDTH; ++x) WriteLE32(b.data() + x * 4, a.pn[x]);
    return b;
}

arith_uint256 UintToArith256(const uint256& a)
{
    arith_uint256 b;
    for (int x = 0; x < arith_uint256::WIDTH; ++x) b.pn[x] = ReadLE32(a.data() + x * 4);
    return b;
}
