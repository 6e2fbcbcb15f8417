// SHA-256 with the x86 SHA extensions: a block routine and double hashes of
// two 64-byte or two 80-byte inputs side by side. Built with -msse4.1 -msha; only reached
// through the routine table after the processor check.
//
// The round instruction works on the state split into (A, B, E, F) and
// (C, D, G, H), highest lane first, and does two rounds per call with the
// round values taken from the low half of its third operand.

#include <crypto/sha256_transforms.h>

#include <immintrin.h>

// The same instruction sets as the build flags of this file, stated again so
// the code cannot silently lose them; placed after the includes so it covers
// this file's own code only. Clang has no such pragma and takes them from
// the build flags alone.
#if !defined(__clang__)
#pragma GCC target("sse4.1,sha")
#endif

namespace sha256 {
namespace {

inline __m128i ByteSwapMask() { return _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3); }

// Four big-endian message words.
inline __m128i LoadWords(const unsigned char* p)
{
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), ByteSwapMask());
}

inline __m128i Load4(const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load2(const uint32_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

// Rounds 4i to 4i+3 with message words m = W[4i..4i+3].
inline void QuadRound(__m128i& abef, __m128i& cdgh, __m128i m, int i)
{
    const __m128i wk = _mm_add_epi32(m, Load4(ROUND_CONSTANTS + 4 * i));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0e));
}

// Rounds 4i to 4i+3 with precomputed round values (constant plus word).
inline void QuadRound(__m128i& abef, __m128i& cdgh, const uint32_t* values)
{
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, Load2(values));
    abef = _mm_sha256rnds2_epu32(abef, cdgh, Load2(values + 2));
}

// The schedule of W[t..t+3] in two steps. First x = W[t-16..t-13] becomes
// those words plus sigma0 of W[t-15..t-12], the first of which is in `next`.
inline void StartWords(__m128i& x, __m128i next) { x = _mm_sha256msg1_epu32(x, next); }

// Then adds W[t-7..t-4] (across prev = W[t-8..t-5] and cur = W[t-4..t-1])
// and the sigma1 terms, which need cur.
inline void FinishWords(__m128i& x, __m128i prev, __m128i cur)
{
    x = _mm_sha256msg2_epu32(_mm_add_epi32(x, _mm_alignr_epi8(cur, prev, 4)), cur);
}

// State words H0..H7 (as two vectors A..D and E..F) to the round layout and back.
inline void ToRoundLayout(__m128i abcd, __m128i efgh, __m128i& abef, __m128i& cdgh)
{
    abcd = _mm_shuffle_epi32(abcd, 0xb1); // B A D C
    efgh = _mm_shuffle_epi32(efgh, 0x1b); // H G F E
    abef = _mm_alignr_epi8(abcd, efgh, 8); // F E B A
    cdgh = _mm_blend_epi16(efgh, abcd, 0xf0); // H G D C
}

inline void FromRoundLayout(__m128i abef, __m128i cdgh, __m128i& abcd, __m128i& efgh)
{
    abef = _mm_shuffle_epi32(abef, 0x1b); // A B E F
    cdgh = _mm_shuffle_epi32(cdgh, 0xb1); // G H C D
    abcd = _mm_blend_epi16(abef, cdgh, 0xf0); // A B C D
    efgh = _mm_alignr_epi8(cdgh, abef, 8); // E F G H
}

inline __m128i InitialAbef()
{
    return _mm_set_epi32(static_cast<int>(INITIAL_STATE[0]), static_cast<int>(INITIAL_STATE[1]),
        static_cast<int>(INITIAL_STATE[4]), static_cast<int>(INITIAL_STATE[5]));
}

inline __m128i InitialCdgh()
{
    return _mm_set_epi32(static_cast<int>(INITIAL_STATE[2]), static_cast<int>(INITIAL_STATE[3]),
        static_cast<int>(INITIAL_STATE[6]), static_cast<int>(INITIAL_STATE[7]));
}

// 64 rounds over message words m0..m3 = W[0..15], scheduling the rest.
inline void Compress(__m128i& abef, __m128i& cdgh, __m128i m0, __m128i m1, __m128i m2, __m128i m3)
{
    QuadRound(abef, cdgh, m0, 0);
    QuadRound(abef, cdgh, m1, 1);
    StartWords(m0, m1);
    QuadRound(abef, cdgh, m2, 2);
    StartWords(m1, m2);
    QuadRound(abef, cdgh, m3, 3);
    FinishWords(m0, m2, m3);
    StartWords(m2, m3);
    QuadRound(abef, cdgh, m0, 4);
    FinishWords(m1, m3, m0);
    StartWords(m3, m0);
    QuadRound(abef, cdgh, m1, 5);
    FinishWords(m2, m0, m1);
    StartWords(m0, m1);
    QuadRound(abef, cdgh, m2, 6);
    FinishWords(m3, m1, m2);
    StartWords(m1, m2);
    QuadRound(abef, cdgh, m3, 7);
    FinishWords(m0, m2, m3);
    StartWords(m2, m3);
    QuadRound(abef, cdgh, m0, 8);
    FinishWords(m1, m3, m0);
    StartWords(m3, m0);
    QuadRound(abef, cdgh, m1, 9);
    FinishWords(m2, m0, m1);
    StartWords(m0, m1);
    QuadRound(abef, cdgh, m2, 10);
    FinishWords(m3, m1, m2);
    StartWords(m1, m2);
    QuadRound(abef, cdgh, m3, 11);
    FinishWords(m0, m2, m3);
    StartWords(m2, m3);
    QuadRound(abef, cdgh, m0, 12);
    FinishWords(m1, m3, m0);
    StartWords(m3, m0);
    QuadRound(abef, cdgh, m1, 13);
    FinishWords(m2, m0, m1);
    QuadRound(abef, cdgh, m2, 14);
    FinishWords(m3, m1, m2);
    QuadRound(abef, cdgh, m3, 15);
}

// Compress for two states and blocks at once, instruction by instruction
// interleaved, so that each hides the other's round latency. The states are
// in round layout and get their feed-forward added.
// Always inlined: called as a function, its states go through memory.
__attribute__((always_inline)) inline void Compress2(__m128i& aabef, __m128i& acdgh, __m128i am0, __m128i am1, __m128i am2, __m128i am3,
                      __m128i& babef, __m128i& bcdgh, __m128i bm0, __m128i bm1, __m128i bm2, __m128i bm3)
{
    const __m128i aabef_save = aabef, acdgh_save = acdgh, babef_save = babef, bcdgh_save = bcdgh;
    QuadRound(aabef, acdgh, am0, 0);
    QuadRound(babef, bcdgh, bm0, 0);
    QuadRound(aabef, acdgh, am1, 1);
    QuadRound(babef, bcdgh, bm1, 1);
    StartWords(am0, am1);
    StartWords(bm0, bm1);
    QuadRound(aabef, acdgh, am2, 2);
    QuadRound(babef, bcdgh, bm2, 2);
    StartWords(am1, am2);
    StartWords(bm1, bm2);
    QuadRound(aabef, acdgh, am3, 3);
    QuadRound(babef, bcdgh, bm3, 3);
    FinishWords(am0, am2, am3);
    FinishWords(bm0, bm2, bm3);
    StartWords(am2, am3);
    StartWords(bm2, bm3);
    // Rounds 16 to 47: the same four steps twice over.
#pragma GCC unroll 2
    for (int i = 4; i < 12; i += 4) {
        QuadRound(aabef, acdgh, am0, i);
        QuadRound(babef, bcdgh, bm0, i);
        FinishWords(am1, am3, am0);
        FinishWords(bm1, bm3, bm0);
        StartWords(am3, am0);
        StartWords(bm3, bm0);
        QuadRound(aabef, acdgh, am1, i + 1);
        QuadRound(babef, bcdgh, bm1, i + 1);
        FinishWords(am2, am0, am1);
        FinishWords(bm2, bm0, bm1);
        StartWords(am0, am1);
        StartWords(bm0, bm1);
        QuadRound(aabef, acdgh, am2, i + 2);
        QuadRound(babef, bcdgh, bm2, i + 2);
        FinishWords(am3, am1, am2);
        FinishWords(bm3, bm1, bm2);
        StartWords(am1, am2);
        StartWords(bm1, bm2);
        QuadRound(aabef, acdgh, am3, i + 3);
        QuadRound(babef, bcdgh, bm3, i + 3);
        FinishWords(am0, am2, am3);
        FinishWords(bm0, bm2, bm3);
        StartWords(am2, am3);
        StartWords(bm2, bm3);
    }
    // Rounds 48 to 63: the last words need no schedule steps after them.
    QuadRound(aabef, acdgh, am0, 12);
    QuadRound(babef, bcdgh, bm0, 12);
    FinishWords(am1, am3, am0);
    FinishWords(bm1, bm3, bm0);
    StartWords(am3, am0);
    StartWords(bm3, bm0);
    QuadRound(aabef, acdgh, am1, 13);
    QuadRound(babef, bcdgh, bm1, 13);
    FinishWords(am2, am0, am1);
    FinishWords(bm2, bm0, bm1);
    QuadRound(aabef, acdgh, am2, 14);
    QuadRound(babef, bcdgh, bm2, 14);
    FinishWords(am3, am1, am2);
    FinishWords(bm3, bm1, bm2);
    QuadRound(aabef, acdgh, am3, 15);
    QuadRound(babef, bcdgh, bm3, 15);
    aabef = _mm_add_epi32(aabef, aabef_save);
    acdgh = _mm_add_epi32(acdgh, acdgh_save);
    babef = _mm_add_epi32(babef, babef_save);
    bcdgh = _mm_add_epi32(bcdgh, bcdgh_save);
}

// Writes two states in round layout as two big-endian digests.
inline void StoreDigests2(unsigned char* out, __m128i aabef, __m128i acdgh, __m128i babef, __m128i bcdgh)
{
    __m128i a_abcd, a_efgh, b_abcd, b_efgh;
    FromRoundLayout(aabef, acdgh, a_abcd, a_efgh);
    FromRoundLayout(babef, bcdgh, b_abcd, b_efgh);
    const __m128i bswap = ByteSwapMask();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(a_abcd, bswap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(a_efgh, bswap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_shuffle_epi8(b_abcd, bswap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_shuffle_epi8(b_efgh, bswap));
}

} // namespace

void TransformBlocks_x86_shani(uint32_t* s, const unsigned char* chunk, size_t blocks)
{
    __m128i abef, cdgh;
    ToRoundLayout(Load4(s), Load4(s + 4), abef, cdgh);
    while (blocks--) {
        const __m128i abef_save = abef, cdgh_save = cdgh;
        Compress(abef, cdgh, LoadWords(chunk), LoadWords(chunk + 16), LoadWords(chunk + 32), LoadWords(chunk + 48));
        abef = _mm_add_epi32(abef, abef_save);
        cdgh = _mm_add_epi32(cdgh, cdgh_save);
        chunk += 64;
    }
    __m128i abcd, efgh;
    FromRoundLayout(abef, cdgh, abcd, efgh);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s), abcd);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s + 4), efgh);
}

// The two inputs go through the same three compressions with their
// instructions interleaved, so each hides the other's round latency.
void TransformD64x2_x86_shani(unsigned char* out, const unsigned char* in)
{
    // Both inputs are read before anything is written: out may equal in.
    __m128i am0 = LoadWords(in), am1 = LoadWords(in + 16), am2 = LoadWords(in + 32), am3 = LoadWords(in + 48);
    __m128i bm0 = LoadWords(in + 64), bm1 = LoadWords(in + 80), bm2 = LoadWords(in + 96), bm3 = LoadWords(in + 112);

    // First compression: the input blocks.
    const __m128i init_abef = InitialAbef(), init_cdgh = InitialCdgh();
    __m128i aabef = init_abef, acdgh = init_cdgh, babef = init_abef, bcdgh = init_cdgh;
    Compress2(aabef, acdgh, am0, am1, am2, am3, babef, bcdgh, bm0, bm1, bm2, bm3);

    // Second compression: the padding block of a 64-byte message, whose round
    // values are all precomputed.
    const __m128i aabef_save = aabef, acdgh_save = acdgh, babef_save = babef, bcdgh_save = bcdgh;
    QuadRound(aabef, acdgh, PADDING64_ROUND_VALUES);
    QuadRound(babef, bcdgh, PADDING64_ROUND_VALUES);
    QuadRound(aabef, acdgh, PADDING64_ROUND_VALUES + 4);
    QuadRound(babef, bcdgh, PADDING64_ROUND_VALUES + 4);
    QuadRound(aabef, acdgh, PADDING64_ROUND_VALUES + 8);
    QuadRound(babef, bcdgh, PADDING64_ROUND_VALUES + 8);
    QuadRound(aabef, acdgh, PADDING64_ROUND_VALUES + 12);
    QuadRound(babef, bcdgh, PADDING64_ROUND_VALUES + 12);
    QuadRound(aabef, acdgh, PADDING64_ROUND_VALUES + 16);
    QuadRound(babef, bcdgh, PADDING64_ROUND_VALUES + 16);
    QuadRound(aabef, acdgh, PADDING64_ROUND_VALUES + 20);
    QuadRound(babef, bcdgh, PADDING64_ROUND_VALUES + 20);
    QuadRound(aabef, acdgh, PADDING64_ROUND_VALUES + 24);
    QuadRound(babef, bcdgh, PADDING64_ROUND_VALUES + 24);
    QuadRound(aabef, acdgh, PADDING64_ROUND_VALUES + 28);
    QuadRound(babef, bcdgh, PADDING64_ROUND_VALUES + 28);
    QuadRound(aabef, acdgh, PADDING64_ROUND_VALUES + 32);
    QuadRound(babef, bcdgh, PADDING64_ROUND_VALUES + 32);
    QuadRound(aabef, acdgh, PADDING64_ROUND_VALUES + 36);
    QuadRound(babef, bcdgh, PADDING64_ROUND_VALUES + 36);
    QuadRound(aabef, acdgh, PADDING64_ROUND_VALUES + 40);
    QuadRound(babef, bcdgh, PADDING64_ROUND_VALUES + 40);
    QuadRound(aabef, acdgh, PADDING64_ROUND_VALUES + 44);
    QuadRound(babef, bcdgh, PADDING64_ROUND_VALUES + 44);
    QuadRound(aabef, acdgh, PADDING64_ROUND_VALUES + 48);
    QuadRound(babef, bcdgh, PADDING64_ROUND_VALUES + 48);
    QuadRound(aabef, acdgh, PADDING64_ROUND_VALUES + 52);
    QuadRound(babef, bcdgh, PADDING64_ROUND_VALUES + 52);
    QuadRound(aabef, acdgh, PADDING64_ROUND_VALUES + 56);
    QuadRound(babef, bcdgh, PADDING64_ROUND_VALUES + 56);
    QuadRound(aabef, acdgh, PADDING64_ROUND_VALUES + 60);
    QuadRound(babef, bcdgh, PADDING64_ROUND_VALUES + 60);
    aabef = _mm_add_epi32(aabef, aabef_save);
    acdgh = _mm_add_epi32(acdgh, acdgh_save);
    babef = _mm_add_epi32(babef, babef_save);
    bcdgh = _mm_add_epi32(bcdgh, bcdgh_save);

    // Third compression: the digest as words 0-7, then the padding of a
    // 32-byte message: 0x80000000, six zero words, 256. Rounds 8-15 use
    // precomputed values. Words 9 to 12 are zero, so the first schedule step
    // on words 8-11 would leave them as they are, and words 16-19 get nothing
    // from words 9-12: both steps are left out.
    FromRoundLayout(aabef, acdgh, am0, am1);
    FromRoundLayout(babef, bcdgh, bm0, bm1);
    static constexpr uint32_t PADDING32_ROUND_VALUES[8] = {
        uint32_t(ROUND_CONSTANTS[8] + 0x80000000ul), ROUND_CONSTANTS[9], ROUND_CONSTANTS[10], ROUND_CONSTANTS[11],
        ROUND_CONSTANTS[12], ROUND_CONSTANTS[13], ROUND_CONSTANTS[14], uint32_t(ROUND_CONSTANTS[15] + 256),
    };
    am2 = bm2 = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000ul));
    am3 = bm3 = _mm_set_epi32(256, 0, 0, 0);
    aabef = babef = init_abef;
    acdgh = bcdgh = init_cdgh;
    QuadRound(aabef, acdgh, am0, 0);
    QuadRound(babef, bcdgh, bm0, 0);
    QuadRound(aabef, acdgh, am1, 1);
    QuadRound(babef, bcdgh, bm1, 1);
    StartWords(am0, am1);
    StartWords(bm0, bm1);
    QuadRound(aabef, acdgh, PADDING32_ROUND_VALUES);
    QuadRound(babef, bcdgh, PADDING32_ROUND_VALUES);
    StartWords(am1, am2);
    StartWords(bm1, bm2);
    QuadRound(aabef, acdgh, PADDING32_ROUND_VALUES + 4);
    QuadRound(babef, bcdgh, PADDING32_ROUND_VALUES + 4);
    am0 = _mm_sha256msg2_epu32(am0, am3);
    bm0 = _mm_sha256msg2_epu32(bm0, bm3);
    QuadRound(aabef, acdgh, am0, 4);
    QuadRound(babef, bcdgh, bm0, 4);
    FinishWords(am1, am3, am0);
    FinishWords(bm1, bm3, bm0);
    StartWords(am3, am0);
    StartWords(bm3, bm0);
    QuadRound(aabef, acdgh, am1, 5);
    QuadRound(babef, bcdgh, bm1, 5);
    FinishWords(am2, am0, am1);
    FinishWords(bm2, bm0, bm1);
    StartWords(am0, am1);
    StartWords(bm0, bm1);
    QuadRound(aabef, acdgh, am2, 6);
    QuadRound(babef, bcdgh, bm2, 6);
    FinishWords(am3, am1, am2);
    FinishWords(bm3, bm1, bm2);
    StartWords(am1, am2);
    StartWords(bm1, bm2);
    QuadRound(aabef, acdgh, am3, 7);
    QuadRound(babef, bcdgh, bm3, 7);
    FinishWords(am0, am2, am3);
    FinishWords(bm0, bm2, bm3);
    StartWords(am2, am3);
    StartWords(bm2, bm3);
    QuadRound(aabef, acdgh, am0, 8);
    QuadRound(babef, bcdgh, bm0, 8);
    FinishWords(am1, am3, am0);
    FinishWords(bm1, bm3, bm0);
    StartWords(am3, am0);
    StartWords(bm3, bm0);
    QuadRound(aabef, acdgh, am1, 9);
    QuadRound(babef, bcdgh, bm1, 9);
    FinishWords(am2, am0, am1);
    FinishWords(bm2, bm0, bm1);
    StartWords(am0, am1);
    StartWords(bm0, bm1);
    QuadRound(aabef, acdgh, am2, 10);
    QuadRound(babef, bcdgh, bm2, 10);
    FinishWords(am3, am1, am2);
    FinishWords(bm3, bm1, bm2);
    StartWords(am1, am2);
    StartWords(bm1, bm2);
    QuadRound(aabef, acdgh, am3, 11);
    QuadRound(babef, bcdgh, bm3, 11);
    FinishWords(am0, am2, am3);
    FinishWords(bm0, bm2, bm3);
    StartWords(am2, am3);
    StartWords(bm2, bm3);
    QuadRound(aabef, acdgh, am0, 12);
    QuadRound(babef, bcdgh, bm0, 12);
    FinishWords(am1, am3, am0);
    FinishWords(bm1, bm3, bm0);
    StartWords(am3, am0);
    StartWords(bm3, bm0);
    QuadRound(aabef, acdgh, am1, 13);
    QuadRound(babef, bcdgh, bm1, 13);
    FinishWords(am2, am0, am1);
    FinishWords(bm2, bm0, bm1);
    QuadRound(aabef, acdgh, am2, 14);
    QuadRound(babef, bcdgh, bm2, 14);
    FinishWords(am3, am1, am2);
    FinishWords(bm3, bm1, bm2);
    QuadRound(aabef, acdgh, am3, 15);
    QuadRound(babef, bcdgh, bm3, 15);
    aabef = _mm_add_epi32(aabef, init_abef);
    acdgh = _mm_add_epi32(acdgh, init_cdgh);
    babef = _mm_add_epi32(babef, init_abef);
    bcdgh = _mm_add_epi32(bcdgh, init_cdgh);

    StoreDigests2(out, aabef, acdgh, babef, bcdgh);
}

// Two 80-byte messages: each takes its first 64 bytes, then its last 16
// with the padding (0x80000000, ten zero words, 640 bits), then the digest
// with the padding of a 32-byte message (0x80000000, six zero words, 256).
void TransformD80x2_x86_shani(unsigned char* out, const unsigned char* in)
{
    const __m128i init_abef = InitialAbef(), init_cdgh = InitialCdgh();
    __m128i aabef = init_abef, acdgh = init_cdgh, babef = init_abef, bcdgh = init_cdgh;
    Compress2(aabef, acdgh, LoadWords(in), LoadWords(in + 16), LoadWords(in + 32), LoadWords(in + 48),
              babef, bcdgh, LoadWords(in + 80), LoadWords(in + 96), LoadWords(in + 112), LoadWords(in + 128));
    const __m128i pad = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000ul));
    const __m128i zero = _mm_setzero_si128();
    const __m128i length80 = _mm_set_epi32(640, 0, 0, 0);
    Compress2(aabef, acdgh, LoadWords(in + 64), pad, zero, length80, babef, bcdgh, LoadWords(in + 144), pad, zero, length80);

    __m128i am0, am1, bm0, bm1;
    FromRoundLayout(aabef, acdgh, am0, am1);
    FromRoundLayout(babef, bcdgh, bm0, bm1);
    const __m128i length32 = _mm_set_epi32(256, 0, 0, 0);
    aabef = babef = init_abef;
    acdgh = bcdgh = init_cdgh;
    Compress2(aabef, acdgh, am0, am1, pad, length32, babef, bcdgh, bm0, bm1, pad, length32);

    StoreDigests2(out, aabef, acdgh, babef, bcdgh);
}

} // namespace sha256
