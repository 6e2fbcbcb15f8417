#include <crypto/muhash.h>

#include <crypto/chacha20.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <util/check.h>

#include <array>
#include <bit>
#include <cstring>

namespace {

using limb_t = uint64_t;
using double_limb_t = unsigned __int128;
using signed_double_limb_t = __int128;

// 2^3072 - p: anything at or above 2^3072 folds back multiplied by this.
constexpr limb_t MAX_PRIME_DIFF = 1103717;

// A 192-bit accumulator of three limbs, least significant first.
struct Acc192 {
    limb_t c0{0}, c1{0}, c2{0};

    // += a * b
    void MulAdd(limb_t a, limb_t b)
    {
        const double_limb_t t = double_limb_t{a} * b;
        const limb_t lo = static_cast<limb_t>(t);
        const limb_t hi = static_cast<limb_t>(t >> 64);
        c0 += lo;
        const limb_t carry0 = c0 < lo;
        const double_limb_t mid = double_limb_t{c1} + hi + carry0;
        c1 = static_cast<limb_t>(mid);
        c2 += static_cast<limb_t>(mid >> 64);
    }

    // += d * n, d a 192-bit value whose product with n fits 192 bits.
    void MulAddScaled(const Acc192& d, limb_t n)
    {
        double_limb_t t = double_limb_t{d.c0} * n + c0;
        c0 = static_cast<limb_t>(t);
        t >>= 64;
        t += double_limb_t{d.c1} * n + c1;
        c1 = static_cast<limb_t>(t);
        t >>= 64;
        c2 += static_cast<limb_t>(t) + d.c2 * n;
    }

    // Returns the low limb and shifts the accumulator down by one limb.
    limb_t Extract()
    {
        const limb_t out = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
        return out;
    }
};

// The inverse works on 50 signed limbs of 62 bits (limb i holds bits 62i to
// 62i + 61; the top limb carries the sign), leaving room for the signed
// intermediate values of the divsteps.
constexpr int SIGNED_LIMBS = 50;
constexpr int SIGNED_LIMB_BITS = 62;
constexpr int64_t MASK62 = (int64_t{1} << SIGNED_LIMB_BITS) - 1;

struct Signed62 {
    int64_t v[SIGNED_LIMBS];
};

constexpr Signed62 MakeModulus()
{
    Signed62 m{};
    m.v[0] = -static_cast<int64_t>(MAX_PRIME_DIFF);
    m.v[SIGNED_LIMBS - 1] = int64_t{1} << (Num3072::BYTE_SIZE * 8 - (SIGNED_LIMBS - 1) * SIGNED_LIMB_BITS);
    return m;
}
constexpr Signed62 MODULUS = MakeModulus();
// p^-1 mod 2^62.
constexpr uint64_t MODULUS_INV62 = 0x70A1421DA087D93;
static_assert((MODULUS_INV62 * static_cast<uint64_t>(MODULUS.v[0]) & MASK62) == 1);

// NEGINV256[k] = -(2k + 1)^-1 mod 256, for the odd numbers below 256.
constexpr std::array<uint8_t, 128> MakeNegInv256()
{
    std::array<uint8_t, 128> t{};
    for (unsigned k = 0; k < 128; ++k) {
        const unsigned x = 2 * k + 1;
        unsigned inv = x; // correct to 3 bits for odd x; each step doubles that
        for (int i = 0; i < 3; ++i) inv = inv * (2 - x * inv);
        t[k] = static_cast<uint8_t>(0u - inv);
    }
    return t;
}
constexpr std::array<uint8_t, 128> NEGINV256 = MakeNegInv256();
static_assert(NEGINV256[0] == 255 && NEGINV256[1] == 85 && NEGINV256[2] == 51 && NEGINV256[3] == 73);

// The transition matrix of 62 divsteps, scaled by 2^62.
struct Trans2x2 {
    int64_t u, v, q, r;
};

// 62 variable-time divsteps on the low bits of f and g (f odd); returns the
// new eta.
int64_t DivSteps62Var(int64_t eta, uint64_t f0, uint64_t g0, Trans2x2& t)
{
    uint64_t u = 1, v = 0, q = 0, r = 1;
    uint64_t f = f0, g = g0;
    int i = SIGNED_LIMB_BITS;
    while (true) {
        // The sentinel bit at position i bounds the count by the steps left.
        const int zeros = std::countr_zero(g | (UINT64_MAX << i));
        g >>= zeros;
        u <<= zeros;
        v <<= zeros;
        eta -= zeros;
        i -= zeros;
        if (i == 0) break;
        // f and g are odd now.
        if (eta < 0) {
            eta = -eta;
            uint64_t tmp = f;
            f = g;
            g = 0 - tmp;
            tmp = u;
            u = q;
            q = 0 - tmp;
            tmp = v;
            v = r;
            r = 0 - tmp;
        }
        // Clear as many low bits of g as eta and the remaining steps allow,
        // at most 8 with one table look-up.
        const int limit = static_cast<int>(eta) + 1 > i ? i : static_cast<int>(eta) + 1;
        const uint64_t m = (UINT64_MAX >> (64 - limit)) & 255U;
        const uint64_t w = (g * NEGINV256[(f >> 1) & 127]) & m;
        g += f * w;
        q += u * w;
        r += v * w;
    }
    t.u = static_cast<int64_t>(u);
    t.v = static_cast<int64_t>(v);
    t.q = static_cast<int64_t>(q);
    t.r = static_cast<int64_t>(r);
    return eta;
}

// (d, e) <- t * (d, e) / 2^62 mod p, made exact by adding multiples of p.
// Inputs and outputs are in (-2p, p); limbs 0..48 come out in [0, 2^62).
void UpdateDE(Signed62& d, Signed62& e, const Trans2x2& t)
{
    const int64_t u = t.u, v = t.v, q = t.q, r = t.r;
    const int64_t sd = d.v[SIGNED_LIMBS - 1] >> 63;
    const int64_t se = e.v[SIGNED_LIMBS - 1] >> 63;
    // Start the multiples of p so that negative inputs come out positive.
    int64_t md = (u & sd) + (v & se);
    int64_t me = (q & sd) + (r & se);
    int64_t di = d.v[0], ei = e.v[0];
    signed_double_limb_t cd = signed_double_limb_t{u} * di + signed_double_limb_t{v} * ei;
    signed_double_limb_t ce = signed_double_limb_t{q} * di + signed_double_limb_t{r} * ei;
    // Correct md and me so that the low 62 bits of the sums cancel.
    md -= static_cast<int64_t>((MODULUS_INV62 * static_cast<uint64_t>(cd) + static_cast<uint64_t>(md)) & MASK62);
    me -= static_cast<int64_t>((MODULUS_INV62 * static_cast<uint64_t>(ce) + static_cast<uint64_t>(me)) & MASK62);
    cd += signed_double_limb_t{MODULUS.v[0]} * md;
    ce += signed_double_limb_t{MODULUS.v[0]} * me;
    cd >>= SIGNED_LIMB_BITS;
    ce >>= SIGNED_LIMB_BITS;
    for (int i = 1; i < SIGNED_LIMBS; ++i) {
        di = d.v[i];
        ei = e.v[i];
        cd += signed_double_limb_t{u} * di + signed_double_limb_t{v} * ei;
        ce += signed_double_limb_t{q} * di + signed_double_limb_t{r} * ei;
        if (MODULUS.v[i]) {
            cd += signed_double_limb_t{MODULUS.v[i]} * md;
            ce += signed_double_limb_t{MODULUS.v[i]} * me;
        }
        d.v[i - 1] = static_cast<int64_t>(cd) & MASK62;
        e.v[i - 1] = static_cast<int64_t>(ce) & MASK62;
        cd >>= SIGNED_LIMB_BITS;
        ce >>= SIGNED_LIMB_BITS;
    }
    d.v[SIGNED_LIMBS - 1] = static_cast<int64_t>(cd);
    e.v[SIGNED_LIMBS - 1] = static_cast<int64_t>(ce);
}

// (f, g) <- t * (f, g) / 2^62 over the first len limbs; the division is exact.
void UpdateFG(int len, Signed62& f, Signed62& g, const Trans2x2& t)
{
    const int64_t u = t.u, v = t.v, q = t.q, r = t.r;
    int64_t fi = f.v[0], gi = g.v[0];
    signed_double_limb_t cf = signed_double_limb_t{u} * fi + signed_double_limb_t{v} * gi;
    signed_double_limb_t cg = signed_double_limb_t{q} * fi + signed_double_limb_t{r} * gi;
    cf >>= SIGNED_LIMB_BITS;
    cg >>= SIGNED_LIMB_BITS;
    for (int i = 1; i < len; ++i) {
        fi = f.v[i];
        gi = g.v[i];
        cf += signed_double_limb_t{u} * fi + signed_double_limb_t{v} * gi;
        cg += signed_double_limb_t{q} * fi + signed_double_limb_t{r} * gi;
        f.v[i - 1] = static_cast<int64_t>(cf) & MASK62;
        g.v[i - 1] = static_cast<int64_t>(cg) & MASK62;
        cf >>= SIGNED_LIMB_BITS;
        cg >>= SIGNED_LIMB_BITS;
    }
    f.v[len - 1] = static_cast<int64_t>(cf);
    g.v[len - 1] = static_cast<int64_t>(cg);
}

// Brings every limb back into [0, 2^62), carrying into the (signed) top limb.
void Carry62(Signed62& x)
{
    for (int i = 0; i < SIGNED_LIMBS - 1; ++i) {
        x.v[i + 1] += x.v[i] >> SIGNED_LIMB_BITS;
        x.v[i] &= MASK62;
    }
}

void AddModulusIfNegative(Signed62& x)
{
    if (x.v[SIGNED_LIMBS - 1] < 0) {
        for (int i = 0; i < SIGNED_LIMBS; ++i) x.v[i] += MODULUS.v[i];
    }
}

// d in (-2p, p) to [0, p), negated when `negate`.
void Normalize62(Signed62& d, bool negate)
{
    AddModulusIfNegative(d);
    if (negate) {
        for (auto& limb : d.v) limb = -limb;
    }
    Carry62(d);
    AddModulusIfNegative(d);
    Carry62(d);
}

Signed62 ToSigned62(const Num3072& in)
{
    Signed62 out;
    double_limb_t acc = 0;
    int bits = 0;
    int j = 0;
    for (auto& limb : out.v) {
        if (bits < SIGNED_LIMB_BITS && j < Num3072::LIMBS) {
            acc |= double_limb_t{in.limbs[j++]} << bits;
            bits += Num3072::LIMB_SIZE;
        }
        limb = static_cast<int64_t>(static_cast<limb_t>(acc) & MASK62);
        acc >>= SIGNED_LIMB_BITS;
        bits = bits > SIGNED_LIMB_BITS ? bits - SIGNED_LIMB_BITS : 0;
    }
    return out;
}

// x must be normalized: every limb in [0, 2^62), the value below 2^3072.
Num3072 FromSigned62(const Signed62& x)
{
    Num3072 out;
    double_limb_t acc = 0;
    int bits = 0;
    int j = 0;
    for (auto& limb : out.limbs) {
        while (bits < Num3072::LIMB_SIZE && j < SIGNED_LIMBS) {
            acc |= double_limb_t{static_cast<limb_t>(x.v[j++])} << bits;
            bits += SIGNED_LIMB_BITS;
        }
        limb = static_cast<limb_t>(acc);
        acc >>= Num3072::LIMB_SIZE;
        bits -= Num3072::LIMB_SIZE;
    }
    return out;
}

} // namespace

Num3072::Num3072(const unsigned char (&data)[BYTE_SIZE]) noexcept
{
    for (int i = 0; i < LIMBS; ++i) {
        limbs[i] = ReadLE64(data + 8 * i);
    }
}

void Num3072::SetToOne() noexcept
{
    limbs[0] = 1;
    for (int i = 1; i < LIMBS; ++i) limbs[i] = 0;
}

void Num3072::ToByteArray(unsigned char (&out)[BYTE_SIZE]) const noexcept
{
    for (int i = 0; i < LIMBS; ++i) {
        WriteLE64(out + 8 * i, limbs[i]);
    }
}

bool Num3072::IsAtLeastModulus() const noexcept
{
    if (limbs[0] < ~limb_t{0} - MAX_PRIME_DIFF + 1) return false;
    for (int i = 1; i < LIMBS; ++i) {
        if (limbs[i] != ~limb_t{0}) return false;
    }
    return true;
}

void Num3072::FullReduce() noexcept
{
    // x - p = x + 1103717 - 2^3072: the carry out of the top limb is dropped.
    limb_t carry = MAX_PRIME_DIFF;
    for (auto& limb : limbs) {
        limb += carry;
        carry = limb < carry;
    }
}

void Num3072::Multiply(const Num3072& a) noexcept
{
    Acc192 acc;
    limb_t tmp[LIMBS];

    // Column j of the product below 2^3072, with column 48 + j above it
    // folded in through 2^3072 = 1103717 (mod p).
    for (int j = 0; j < LIMBS - 1; ++j) {
        Acc192 high;
        for (int i = j + 1; i < LIMBS; ++i) high.MulAdd(limbs[i], a.limbs[LIMBS + j - i]);
        acc.MulAddScaled(high, MAX_PRIME_DIFF);
        for (int i = 0; i <= j; ++i) acc.MulAdd(limbs[i], a.limbs[j - i]);
        tmp[j] = acc.Extract();
    }
    // Column 47 has no part above 2^3072.
    for (int i = 0; i < LIMBS; ++i) acc.MulAdd(limbs[i], a.limbs[LIMBS - 1 - i]);
    tmp[LIMBS - 1] = acc.Extract();

    // What is left of the accumulator sits at 2^3072: fold it once more.
    double_limb_t c = (double_limb_t{acc.c1} << 64 | acc.c0) * MAX_PRIME_DIFF;
    for (int j = 0; j < LIMBS; ++j) {
        c += tmp[j];
        limbs[j] = static_cast<limb_t>(c);
        c >>= 64;
    }
    const limb_t c0 = static_cast<limb_t>(c);
    const limb_t c1 = static_cast<limb_t>(c >> 64);
    Assert(c1 == 0);
    Assert(c0 == 0 || c0 == 1);

    // A carry of 2^3072 (c0 == 1) is still owed: it is worth 1103717, which
    // one more reduction adds.
    if (IsAtLeastModulus()) FullReduce();
    if (c0) FullReduce();
}

Num3072 Num3072::GetInverse() const noexcept
{
    Signed62 d{}, e{}, f = MODULUS, g = ToSigned62(*this);
    e.v[0] = 1;
    int64_t eta = -1;
    int len = SIGNED_LIMBS;
    while (true) {
        Trans2x2 t;
        eta = DivSteps62Var(eta, static_cast<uint64_t>(f.v[0]), static_cast<uint64_t>(g.v[0]), t);
        UpdateDE(d, e, t);
        UpdateFG(len, f, g, t);
        if (g.v[0] == 0) {
            int64_t any = 0;
            for (int j = 1; j < len; ++j) any |= g.v[j];
            if (any == 0) break;
        }
        // Shrink the working length while the top limbs of f and g hold only
        // their sign.
        const int64_t fn = f.v[len - 1], gn = g.v[len - 1];
        if (len > 1 && (fn == 0 || fn == -1) && (gn == 0 || gn == -1)) {
            f.v[len - 2] |= static_cast<int64_t>(static_cast<uint64_t>(fn) << SIGNED_LIMB_BITS);
            g.v[len - 2] |= static_cast<int64_t>(static_cast<uint64_t>(gn) << SIGNED_LIMB_BITS);
            --len;
        }
    }
    // f is now +1 or -1; d holds the inverse up to that sign.
    Normalize62(d, f.v[len - 1] < 0);
    return FromSigned62(d);
}

void Num3072::Divide(const Num3072& a) noexcept
{
    if (IsAtLeastModulus()) FullReduce();
    Num3072 inv;
    if (a.IsAtLeastModulus()) {
        Num3072 reduced{a};
        reduced.FullReduce();
        inv = reduced.GetInverse();
    } else {
        inv = a.GetInverse();
    }
    Multiply(inv);
    if (IsAtLeastModulus()) FullReduce();
}

Num3072 MuHash3072::ToNum3072(std::span<const unsigned char> in) noexcept
{
    unsigned char hashed[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(in.data(), in.size()).Finalize(hashed);
    unsigned char tmp[Num3072::BYTE_SIZE];
    ChaCha20Core(std::as_bytes(std::span{hashed})).Keystream(std::as_writable_bytes(std::span{tmp}));
    return Num3072(tmp);
}

MuHash3072::MuHash3072(std::span<const unsigned char> in) noexcept : numerator{ToNum3072(in)}
{
}

MuHash3072& MuHash3072::Insert(std::span<const unsigned char> in) noexcept
{
    numerator.Multiply(ToNum3072(in));
    return *this;
}

MuHash3072& MuHash3072::Remove(std::span<const unsigned char> in) noexcept
{
    denominator.Multiply(ToNum3072(in));
    return *this;
}

MuHash3072& MuHash3072::operator*=(const MuHash3072& mul) noexcept
{
    numerator.Multiply(mul.numerator);
    denominator.Multiply(mul.denominator);
    return *this;
}

MuHash3072& MuHash3072::operator/=(const MuHash3072& div) noexcept
{
    numerator.Multiply(div.denominator);
    denominator.Multiply(div.numerator);
    return *this;
}

void MuHash3072::Finalize(uint256& out) noexcept
{
    numerator.Divide(denominator);
    denominator.SetToOne();

    unsigned char data[Num3072::BYTE_SIZE];
    numerator.ToByteArray(data);
    CSHA256().Write(data, sizeof(data)).Finalize(out.data());
}
