#include <crypto/poly1305.h>

#include <crypto/common.h>
#include <support/cleanse.h>
#include <util/check.h>

#include <immintrin.h>

#include <algorithm>
#include <cstring>


namespace {

using u128 = unsigned __int128;

constexpr uint64_t M26 = (uint64_t{1} << 26) - 1;

const unsigned char* UC(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }

// Sum with carry out, written so that the compiler emits add/adc.
inline uint64_t Add(uint64_t a, uint64_t b, uint64_t& carry)
{
    const uint64_t s = a + b;
    carry = s < a;
    return s;
}

// 64x64 -> 128-bit product as (low, high).
inline void Mul(uint64_t a, uint64_t b, uint64_t& lo, uint64_t& hi)
{
    const u128 p = u128{a} * b;
    lo = static_cast<uint64_t>(p);
    hi = static_cast<uint64_t>(p >> 64);
}

// Radix 2^26 helpers for the four-block code, whose vector multiplier takes
// 32-bit operands: five limbs, the value l0 + l1 * 2^26 + ... + l4 * 2^104.

// One carry pass, folding bits 130 and up back in as times 5. Leaves every
// limb below 2^26 except l1, which may exceed it by a few bits.
void Carry26(uint64_t l[5])
{
    for (int i = 0; i < 4; ++i) {
        l[i + 1] += l[i] >> 26;
        l[i] &= M26;
    }
    l[0] += (l[4] >> 26) * 5;
    l[4] &= M26;
    l[1] += l[0] >> 26;
    l[0] &= M26;
}

// a * b modulo 2^130 - 5, partially reduced, for limbs below 2^27.
void Mul26(const uint64_t a[5], const uint64_t b[5], uint64_t out[5])
{
    uint64_t d[5]{};
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j) {
            const uint64_t p = a[i] * b[j];
            // Limb i + j >= 5 stands for 2^130 * 2^(26 (i + j - 5)) = 5 * ...
            if (i + j < 5) {
                d[i + j] += p;
            } else {
                d[i + j - 5] += 5 * p;
            }
        }
    }
    Carry26(d);
    std::copy(d, d + 5, out);
}

void To26(uint64_t h0, uint64_t h1, uint64_t h2, uint64_t l[5])
{
    l[0] = h0 & M26;
    l[1] = (h0 >> 26) & M26;
    l[2] = ((h0 >> 52) | (h1 << 12)) & M26;
    l[3] = (h1 >> 14) & M26;
    l[4] = (h1 >> 40) | (h2 << 24);
}

void From26(uint64_t l[5], uint64_t& h0, uint64_t& h1, uint64_t& h2)
{
    Carry26(l);
    // Settle l1's excess so that l0 to l3 all fit in 26 bits.
    for (int i = 1; i < 4; ++i) {
        l[i + 1] += l[i] >> 26;
        l[i] &= M26;
    }
    const u128 v = u128{l[0]} | u128{l[1]} << 26 | u128{l[2]} << 52 | u128{l[3]} << 78 |
                   u128{l[4] & ((uint64_t{1} << 24) - 1)} << 104;
    h0 = static_cast<uint64_t>(v);
    h1 = static_cast<uint64_t>(v >> 64);
    h2 = l[4] >> 24;
}

typedef uint64_t U4 __attribute__((vector_size(32)));

__attribute__((target("avx2"), always_inline)) inline U4 Mul32(const U4& a, const U4& b)
{
    return reinterpret_cast<U4>(_mm256_mul_epu32(reinterpret_cast<__m256i>(a), reinterpret_cast<__m256i>(b)));
}

// h = (h + four blocks, one per lane) * r lane by lane, where s = 5 * r; one
// carry pass, in an order that keeps two independent chains.
__attribute__((target("avx2"), always_inline)) inline void Step4(U4 (&h)[5], const U4 (&r)[5], const U4 (&s)[5],
                                                                  const unsigned char* p)
{
    const U4 m26 = U4{} + M26;
    const U4 t0{ReadLE64(p), ReadLE64(p + 16), ReadLE64(p + 32), ReadLE64(p + 48)};
    const U4 t1{ReadLE64(p + 8), ReadLE64(p + 24), ReadLE64(p + 40), ReadLE64(p + 56)};
    const U4 a0 = h[0] + (t0 & m26);
    const U4 a1 = h[1] + ((t0 >> 26) & m26);
    const U4 a2 = h[2] + (((t0 >> 52) | (t1 << 12)) & m26);
    const U4 a3 = h[3] + ((t1 >> 14) & m26);
    const U4 a4 = h[4] + ((t1 >> 40) | (uint64_t{1} << 24));

    U4 d0 = Mul32(a0, r[0]) + Mul32(a1, s[4]) + Mul32(a2, s[3]) + Mul32(a3, s[2]) + Mul32(a4, s[1]);
    U4 d1 = Mul32(a0, r[1]) + Mul32(a1, r[0]) + Mul32(a2, s[4]) + Mul32(a3, s[3]) + Mul32(a4, s[2]);
    U4 d2 = Mul32(a0, r[2]) + Mul32(a1, r[1]) + Mul32(a2, r[0]) + Mul32(a3, s[4]) + Mul32(a4, s[3]);
    U4 d3 = Mul32(a0, r[3]) + Mul32(a1, r[2]) + Mul32(a2, r[1]) + Mul32(a3, r[0]) + Mul32(a4, s[4]);
    U4 d4 = Mul32(a0, r[4]) + Mul32(a1, r[3]) + Mul32(a2, r[2]) + Mul32(a3, r[1]) + Mul32(a4, r[0]);

    U4 c;
    c = d0 >> 26; d0 &= m26; d1 += c;
    c = d3 >> 26; d3 &= m26; d4 += c;
    c = d1 >> 26; d1 &= m26; d2 += c;
    c = d4 >> 26; d4 &= m26; d0 += c + (c << 2);
    c = d2 >> 26; d2 &= m26; d3 += c;
    c = d0 >> 26; d0 &= m26; d1 += c;
    c = d3 >> 26; d3 &= m26; d4 += c;
    h[0] = d0;
    h[1] = d1;
    h[2] = d2;
    h[3] = d3;
    h[4] = d4;
}

// `groups` runs of four blocks, lane j taking blocks j, j + 4, j + 8, ...:
// each lane is multiplied by r^4 per run except the last, where lane j is
// multiplied by r^(4 - j), so that the lanes add up to the serial result.
// h (radix 2^64) enters in lane 0 and leaves as the sum of the lanes.
// Limbs stay below 2^28 and the multipliers below 2^29, so each column of
// products stays below 2^62.
__attribute__((target("avx2"))) void BlocksAVX2(uint64_t& h0, uint64_t& h1, uint64_t& h2,
                                                const uint32_t powers[4][5], const std::byte* data, size_t groups)
{
    U4 r[5], s[5], r_last[5], s_last[5];
    for (int i = 0; i < 5; ++i) {
        r[i] = U4{} + powers[3][i];
        r_last[i] = U4{powers[3][i], powers[2][i], powers[1][i], powers[0][i]};
        s[i] = r[i] * 5;
        s_last[i] = r_last[i] * 5;
    }
    uint64_t start[5];
    To26(h0, h1, h2, start);
    U4 h[5];
    for (int i = 0; i < 5; ++i) h[i] = U4{start[i], 0, 0, 0};

    for (; groups > 1; --groups, data += 64) Step4(h, r, s, UC(data));
    Step4(h, r_last, s_last, UC(data));

    uint64_t sum[5];
    for (int i = 0; i < 5; ++i) sum[i] = h[i][0] + h[i][1] + h[i][2] + h[i][3];
    From26(sum, h0, h1, h2);
}

bool UseAVX2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// Chosen on first use; the function-local static is initialised
// thread-safely.
bool& AVX2Enabled()
{
    static bool enabled = UseAVX2();
    return enabled;
}

// Below this many blocks the set-up of the four-block code costs more than
// it saves.
constexpr size_t MIN_AVX2_BLOCKS = 16;

} // namespace

void poly1305_internal::UsePortableBlocksForTesting(bool portable)
{
    AVX2Enabled() = !portable && UseAVX2();
}

Poly1305::Poly1305(std::span<const std::byte> key) noexcept
{
    Assert(key.size() == KEYLEN);
    const unsigned char* k = UC(key.data());
    Secrets& s = m_secrets;
    s.r0 = ReadLE64(k) & 0x0ffffffc0fffffffULL;
    s.r1 = ReadLE64(k + 8) & 0x0ffffffc0ffffffcULL;
    s.s1 = s.r1 + (s.r1 >> 2);
    s.h0 = s.h1 = s.h2 = 0;
    s.pad0 = ReadLE64(k + 16);
    s.pad1 = ReadLE64(k + 24);
    s.powers_ready = false;
}

// h = (h + block + hibit * 2^128) * r mod 2^130 - 5, one carry pass per
// block. Bounds: h2 stays below 8 and r0, r1 below 2^60, so each column of
// products fits in 128 bits and the top column in 64.
void Poly1305::Blocks(const std::byte* data, size_t count, uint64_t hibit) noexcept
{
    Secrets& s = m_secrets;
    const uint64_t r0 = s.r0, r1 = s.r1, s1 = s.s1;
    uint64_t h0 = s.h0, h1 = s.h1, h2 = s.h2;

    // hibit is 1 for every block but a padded last one, which never comes in
    // a long run.
    if (count >= MIN_AVX2_BLOCKS && hibit && AVX2Enabled()) {
        if (!s.powers_ready) {
            uint64_t p[4][5];
            To26(r0, r1, 0, p[0]);
            for (int i = 1; i < 4; ++i) Mul26(p[i - 1], p[0], p[i]);
            for (int i = 0; i < 4; ++i) {
                for (int j = 0; j < 5; ++j) s.powers[i][j] = static_cast<uint32_t>(p[i][j]);
            }
            MemoryCleanse(p, sizeof(p));
            s.powers_ready = true;
        }
        const size_t groups = count / 4;
        BlocksAVX2(h0, h1, h2, s.powers, data, groups);
        data += 64 * groups;
        count -= 4 * groups;
    }

    for (; count; --count, data += 16) {
        uint64_t c0, c1, c2;
        h0 = Add(h0, ReadLE64(UC(data)), c0);
        h1 = Add(h1, ReadLE64(UC(data) + 8), c1);
        h1 = Add(h1, c0, c2);
        h2 += c1 + c2 + hibit;

        uint64_t a_lo, a_hi, b_lo, b_hi;
        Mul(h0, r0, a_lo, a_hi);
        Mul(h1, s1, b_lo, b_hi);
        const uint64_t d0 = Add(a_lo, b_lo, c0);
        const uint64_t d0_hi = a_hi + b_hi + c0;

        Mul(h0, r1, a_lo, a_hi);
        Mul(h1, r0, b_lo, b_hi);
        uint64_t d1 = Add(a_lo, b_lo, c0);
        d1 = Add(d1, h2 * s1, c1);
        d1 = Add(d1, d0_hi, c2);
        const uint64_t d2 = h2 * r0 + a_hi + b_hi + c0 + c1 + c2;

        // Fold bits 130 and up back in: 2^130 = 5 (mod 2^130 - 5).
        h2 = d2 & 3;
        h0 = Add(d0, (d2 >> 2) + (d2 & ~uint64_t{3}), c0);
        h1 = Add(d1, c0, c1);
        h2 += c1;
    }
    s.h0 = h0;
    s.h1 = h1;
    s.h2 = h2;
}

Poly1305& Poly1305::Update(std::span<const std::byte> msg) noexcept
{
    if (m_leftover) {
        const size_t want = std::min(msg.size(), m_buffer.size() - m_leftover);
        std::memcpy(m_buffer.data() + m_leftover, msg.data(), want);
        m_leftover += want;
        msg = msg.subspan(want);
        if (m_leftover < m_buffer.size()) return *this;
        Blocks(m_buffer.data(), 1, 1);
        m_leftover = 0;
    }
    if (msg.size() >= 16) {
        const size_t blocks = msg.size() / 16;
        Blocks(msg.data(), blocks, 1);
        msg = msg.subspan(blocks * 16);
    }
    if (!msg.empty()) {
        std::memcpy(m_buffer.data(), msg.data(), msg.size());
        m_leftover = msg.size();
    }
    return *this;
}

void Poly1305::Finalize(std::span<std::byte> out) noexcept
{
    Assert(out.size() == TAGLEN);
    if (m_leftover) {
        // The padded last block carries its 1 bit itself, not at 2^128.
        m_buffer[m_leftover] = std::byte{1};
        std::fill(m_buffer.begin() + m_leftover + 1, m_buffer.end(), std::byte{0});
        Blocks(m_buffer.data(), 1, 0);
        m_leftover = 0;
    }

    // h is below 2 * (2^130 - 5): subtract the modulus once if h + 5 reaches
    // 2^130, choosing by mask instead of a branch.
    const Secrets& s = m_secrets;
    u128 t = u128{s.h0} + 5;
    const uint64_t g0 = static_cast<uint64_t>(t);
    t = u128{s.h1} + static_cast<uint64_t>(t >> 64);
    const uint64_t g1 = static_cast<uint64_t>(t);
    const uint64_t g2 = s.h2 + static_cast<uint64_t>(t >> 64);
    const uint64_t mask = 0 - (g2 >> 2);
    const uint64_t h0 = (s.h0 & ~mask) | (g0 & mask);
    const uint64_t h1 = (s.h1 & ~mask) | (g1 & mask);

    const u128 tag = (u128{h1} << 64 | h0) + (u128{s.pad1} << 64 | s.pad0);
    WriteLE64(reinterpret_cast<unsigned char*>(out.data()), static_cast<uint64_t>(tag));
    WriteLE64(reinterpret_cast<unsigned char*>(out.data()) + 8, static_cast<uint64_t>(tag >> 64));

    MemoryCleanse(&m_secrets, sizeof(m_secrets));
}
