// SHA-256 block routine for processors with SSSE3 and SSE4.1 (built with
// -msse4.1; only reached through the routine table after the processor check).
// The rounds run on scalar registers while the message schedule for the next
// four rounds is computed four words at a time in a vector register.

#include <crypto/sha256_transforms.h>

#include <immintrin.h>

namespace sha256 {
namespace {

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t Ch(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t Maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }
inline uint32_t Sigma0(uint32_t x) { return Rotr(x, 2) ^ Rotr(x, 13) ^ Rotr(x, 22); }
inline uint32_t Sigma1(uint32_t x) { return Rotr(x, 6) ^ Rotr(x, 11) ^ Rotr(x, 25); }

inline void Round(uint32_t a, uint32_t b, uint32_t c, uint32_t& d, uint32_t e, uint32_t f, uint32_t g, uint32_t& h, uint32_t k)
{
    const uint32_t t1 = h + Sigma1(e) + Ch(e, f, g) + k;
    const uint32_t t2 = Sigma0(a) + Maj(a, b, c);
    d += t1;
    h = t1 + t2;
}

// Shuffle masks: reverse the bytes of each 32-bit lane (message words are
// big-endian); move lanes 0 and 2 to lanes 0 and 1 and zero the upper half;
// move lanes 0 and 2 to lanes 2 and 3 and zero the lower half.
inline __m128i ByteSwapMask() { return _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3); }
inline __m128i LowPairMask() { return _mm_set_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 11, 10, 9, 8, 3, 2, 1, 0); }
inline __m128i HighPairMask() { return _mm_set_epi8(11, 10, 9, 8, 3, 2, 1, 0, -1, -1, -1, -1, -1, -1, -1, -1); }

inline __m128i SmallSigma0x4(__m128i x)
{
    const __m128i r7 = _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
    const __m128i r18 = _mm_or_si128(_mm_srli_epi32(x, 18), _mm_slli_epi32(x, 14));
    return _mm_xor_si128(_mm_xor_si128(r7, r18), _mm_srli_epi32(x, 3));
}

// sigma1 of lanes 0 and 2 of x, taken as the low words of 64-bit lanes whose
// high word is a copy of the low one, so 64-bit shifts rotate. The other lanes
// hold garbage.
inline __m128i SmallSigma1x2(__m128i x)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_srli_epi64(x, 17), _mm_srli_epi64(x, 19)), _mm_srli_epi32(x, 10));
}

// Given x0..x3 = W[t..t+15], returns W[t+16..t+19].
inline __m128i NextWords(__m128i x0, __m128i x1, __m128i x2, __m128i x3)
{
    const __m128i w1 = _mm_alignr_epi8(x1, x0, 4); // W[t+1..t+4]
    const __m128i w9 = _mm_alignr_epi8(x3, x2, 4); // W[t+9..t+12]
    __m128i sum = _mm_add_epi32(_mm_add_epi32(x0, w9), SmallSigma0x4(w1));
    // Words t+16 and t+17 need sigma1 of W[t+14] and W[t+15]; words t+18 and
    // t+19 need sigma1 of the two words just made.
    const __m128i low = SmallSigma1x2(_mm_shuffle_epi32(x3, 0xfa));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi8(low, LowPairMask()));
    const __m128i high = SmallSigma1x2(_mm_shuffle_epi32(sum, 0x50));
    return _mm_add_epi32(sum, _mm_shuffle_epi8(high, HighPairMask()));
}

// Four rounds on x0 = W[t..t+3]; meanwhile x0 becomes W[t+16..t+19].
inline void RoundsWithSchedule(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t& f, uint32_t& g,
    uint32_t& h, __m128i& x0, __m128i x1, __m128i x2, __m128i x3, const uint32_t* k)
{
    alignas(16) uint32_t wk[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(wk), _mm_add_epi32(x0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(k))));
    x0 = NextWords(x0, x1, x2, x3);
    Round(a, b, c, d, e, f, g, h, wk[0]);
    Round(h, a, b, c, d, e, f, g, wk[1]);
    Round(g, h, a, b, c, d, e, f, wk[2]);
    Round(f, g, h, a, b, c, d, e, wk[3]);
}

inline void Rounds(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t& f, uint32_t& g, uint32_t& h,
    __m128i x, const uint32_t* k)
{
    alignas(16) uint32_t wk[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(wk), _mm_add_epi32(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(k))));
    Round(a, b, c, d, e, f, g, h, wk[0]);
    Round(h, a, b, c, d, e, f, g, wk[1]);
    Round(g, h, a, b, c, d, e, f, wk[2]);
    Round(f, g, h, a, b, c, d, e, wk[3]);
}

} // namespace

void TransformBlocks_sse4(uint32_t* s, const unsigned char* chunk, size_t blocks)
{
    const __m128i bswap = ByteSwapMask();
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    while (blocks--) {
        __m128i x0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk)), bswap);
        __m128i x1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + 16)), bswap);
        __m128i x2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + 32)), bswap);
        __m128i x3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + 48)), bswap);
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e, f0 = f, g0 = g, h0 = h;

        // Rounds 0-47, scheduling words 16-63 on the way. Sixteen rounds bring
        // the variables back to their starting roles.
        for (int pass = 0; pass < 3; ++pass) {
            const uint32_t* k = ROUND_CONSTANTS + 16 * pass;
            RoundsWithSchedule(a, b, c, d, e, f, g, h, x0, x1, x2, x3, k);
            RoundsWithSchedule(e, f, g, h, a, b, c, d, x1, x2, x3, x0, k + 4);
            RoundsWithSchedule(a, b, c, d, e, f, g, h, x2, x3, x0, x1, k + 8);
            RoundsWithSchedule(e, f, g, h, a, b, c, d, x3, x0, x1, x2, k + 12);
        }
        // Rounds 48-63 use the last sixteen words.
        for (int pass = 0; pass < 2; ++pass) {
            const uint32_t* k = ROUND_CONSTANTS + 48 + 8 * pass;
            Rounds(a, b, c, d, e, f, g, h, x0, k);
            Rounds(e, f, g, h, a, b, c, d, x1, k + 4);
            x0 = x2;
            x1 = x3;
        }

        a += a0;
        b += b0;
        c += c0;
        d += d0;
        e += e0;
        f += f0;
        g += g0;
        h += h0;
        chunk += 64;
    }
    s[0] = a;
    s[1] = b;
    s[2] = c;
    s[3] = d;
    s[4] = e;
    s[5] = f;
    s[6] = g;
    s[7] = h;
}

} // namespace sha256
