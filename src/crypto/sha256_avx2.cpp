// Eight double SHA-256 hashes of 64-byte inputs at once, one input per 32-bit
// lane of an AVX2 register (input k in lane 7 - k). Built with -mavx -mavx2;
// only reached through the routine table after the processor check, which
// also makes sure the operating system saves the AVX registers.
//
// Straight-line code: the second compression runs over the constant padding
// block, so its round values are constants, and the constant padding words of
// the third compression are folded into its schedule.

#include <crypto/sha256_transforms.h>

#include <immintrin.h>

#include <cstring>

// The same instruction sets as the build flags of this file, stated again so
// the code cannot silently lose them; placed after the includes so it covers
// this file's own code only. Clang has no such pragma and takes them from
// the build flags alone.
#if !defined(__clang__)
#pragma GCC target("avx,avx2")
#endif

namespace sha256 {
namespace {

// Broadcasts one constant to all eight lanes. The cast only changes the type the intrinsic wants:
// 0xc28a2f98 keeps its bit pattern even though it is negative as an int.
inline __m256i K(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
// Each lane wraps modulo 2^32 with no carry into its neighbour, which is exactly the addition
// SHA-256 is defined on. The three- and four-operand overloads rely on that wrap, so the grouping
// of their terms does not affect the result.
inline __m256i Add(__m256i x, __m256i y) { return _mm256_add_epi32(x, y); }
inline __m256i Add(__m256i x, __m256i y, __m256i z) { return Add(Add(x, y), z); }
inline __m256i Add(__m256i x, __m256i y, __m256i z, __m256i w) { return Add(Add(x, y), Add(z, w)); }
inline __m256i Xor(__m256i x, __m256i y) { return _mm256_xor_si256(x, y); }
inline __m256i Xor(__m256i x, __m256i y, __m256i z) { return Xor(Xor(x, y), z); }
inline __m256i Or(__m256i x, __m256i y) { return _mm256_or_si256(x, y); }
inline __m256i And(__m256i x, __m256i y) { return _mm256_and_si256(x, y); }
// The shift is logical, so zeros come in from the top. The rotations below need this, because they
// OR a right shift with the matching left shift and the two halves must not overlap.
inline __m256i Shr(__m256i x, int n) { return _mm256_srli_epi32(x, n); }
inline __m256i Shl(__m256i x, int n) { return _mm256_slli_epi32(x, n); }

// Picks the bit of y where x is 1 and the bit of z where x is 0, without needing a NOT. With x = 1
// it gives z ^ (y ^ z) = y, and with x = 0 the AND drops out and z remains.
inline __m256i Ch(__m256i x, __m256i y, __m256i z) { return Xor(z, And(x, Xor(y, z))); }
// Bitwise majority: a bit is set if x and y both have it, or if z has it together with at least
// one of them.
inline __m256i Maj(__m256i x, __m256i y, __m256i z) { return Or(And(x, y), And(z, Or(x, y))); }
// AVX2 has no 32-bit rotate, so each rotation is a pair of shifts whose counts add up to 32: right
// 2 with left 30, 13 with 19, 22 with 10. When changing one count, change its partner too.
inline __m256i Sigma0(__m256i x) { return Xor(Or(Shr(x, 2), Shl(x, 30)), Or(Shr(x, 13), Shl(x, 19)), Or(Shr(x, 22), Shl(x, 10))); }
inline __m256i Sigma1(__m256i x) { return Xor(Or(Shr(x, 6), Shl(x, 26)), Or(Shr(x, 11), Shl(x, 21)), Or(Shr(x, 25), Shl(x, 7))); }
// The lower-case pair serves the message schedule, the upper-case pair the rounds. Here the last
// term is a plain shift, not a rotation, so the low three bits of x drop out of that term; sigma1
// does the same with ten bits.
inline __m256i sigma0(__m256i x) { return Xor(Or(Shr(x, 7), Shl(x, 25)), Or(Shr(x, 18), Shl(x, 14)), Shr(x, 3)); }
inline __m256i sigma1(__m256i x) { return Xor(Or(Shr(x, 17), Shl(x, 15)), Or(Shr(x, 19), Shl(x, 13)), Shr(x, 10)); }

// One round in all eight lanes. Instead of moving eight registers along, it updates only d and h,
// and the caller shifts the argument names by one place for the next call: after Round(a, ..., h)
// the new first variable is in h and the new fifth in d, so the next call is Round(h, a, ..., g).
// After eight calls the names line up again. k is the round constant with the message word already
// added.
inline void Round(__m256i a, __m256i b, __m256i c, __m256i& d, __m256i e, __m256i f, __m256i g, __m256i& h, __m256i k)
{
    // Both sums are taken before d and h are assigned, since h is an input to t1 as well as an
    // output.
    const __m256i t1 = Add(h, Sigma1(e), Ch(e, f, g), k);
    const __m256i t2 = Add(Sigma0(a), Maj(a, b, c));
    d = Add(d, t1);
    h = Add(t1, t2);
}

inline __m256i ByteSwapMask()
{
    // The arguments run from byte 31 down to byte 0, so the last four, 0, 1, 2, 3, make result
    // byte 0 come from source byte 3, and so on: each 32-bit word is reversed. The byte shuffle
    // works within each 128-bit half, which is why the same sixteen indices appear twice.
    return _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
}

inline int Load32(const unsigned char* p)
{
    // Copying through memcpy permits any alignment of the input and avoids reading bytes through
    // an int pointer. The value is in the processor's little-endian order until Read8 swaps it.
    int x;
    std::memcpy(&x, p, 4);
    return x;
}

inline void Store32(unsigned char* p, int x) { std::memcpy(p, &x, 4); }

// Word `offset / 4` of the eight inputs, input k in lane 7 - k.
inline __m256i Read8(const unsigned char* in, int offset)
{
    // _mm256_set_epi32 takes the highest lane first, so the input at `in` lands in lane 7 and the
    // one at in + 448 in lane 0. The stride is 64 bytes, one block per input. Write8 must undo
    // exactly this order.
    const __m256i v = _mm256_set_epi32(Load32(in + offset), Load32(in + 64 + offset), Load32(in + 128 + offset),
        Load32(in + 192 + offset), Load32(in + 256 + offset), Load32(in + 320 + offset), Load32(in + 384 + offset),
        Load32(in + 448 + offset));
    return _mm256_shuffle_epi8(v, ByteSwapMask());
}

// Stores one digest word of each lane to the eight outputs.
inline void Write8(unsigned char* out, int offset, __m256i v)
{
    // Back to big-endian, the byte order of a digest. The same mask serves both directions because
    // reversing four bytes twice restores them.
    v = _mm256_shuffle_epi8(v, ByteSwapMask());
    // Lane 7 goes to the first output, matching Read8, but the stride is now 32 bytes, one digest
    // per input. The lane number has to be a compile-time constant, so the eight stores are
    // written out rather than looped.
    Store32(out + offset, _mm256_extract_epi32(v, 7));
    Store32(out + 32 + offset, _mm256_extract_epi32(v, 6));
    Store32(out + 64 + offset, _mm256_extract_epi32(v, 5));
    Store32(out + 96 + offset, _mm256_extract_epi32(v, 4));
    Store32(out + 128 + offset, _mm256_extract_epi32(v, 3));
    Store32(out + 160 + offset, _mm256_extract_epi32(v, 2));
    Store32(out + 192 + offset, _mm256_extract_epi32(v, 1));
    Store32(out + 224 + offset, _mm256_extract_epi32(v, 0));
}

} // namespace

// Reads 512 bytes from `in` and writes 256 to `out`, with no alignment requirement on either.
// Three compressions run in a row: the input block, the padding block that completes the first
// hash, and one block holding that 32-byte digest with its own padding. Only the last result is
// stored. Callers must supply exactly eight blocks' worth of data, as there is no count to check.
void TransformD64x8_avx2(unsigned char* out, const unsigned char* in)
{
    // Gather all input before anything is written: out may equal in.
    __m256i w0 = Read8(in, 0), w1 = Read8(in, 4), w2 = Read8(in, 8), w3 = Read8(in, 12);
    __m256i w4 = Read8(in, 16), w5 = Read8(in, 20), w6 = Read8(in, 24), w7 = Read8(in, 28);
    __m256i w8 = Read8(in, 32), w9 = Read8(in, 36), w10 = Read8(in, 40), w11 = Read8(in, 44);
    __m256i w12 = Read8(in, 48), w13 = Read8(in, 52), w14 = Read8(in, 56), w15 = Read8(in, 60);

    // First compression: the input blocks.
    __m256i a = K(0x6a09e667ul), b = K(0xbb67ae85ul), c = K(0x3c6ef372ul), d;
    __m256i e = K(0x510e527ful), f = K(0x9b05688cul), g = K(0x1f83d9abul), h;
    // Round 0 is worked out in advance, since everything but w0 is fixed by the initial state. Its
    // t1 is 0xf377ed68 + w0 and its t2 is 0x08909ae5. So d = 0xa54ff53a + t1 gives 0x98c7e2a2 +
    // w0, and h = t1 + t2 gives 0xfc08884d + w0. That is why d and h are declared without a value,
    // and why the next call is already shifted by one name.
    d = Add(w0, K(0x98c7e2a2ul));
    h = Add(w0, K(0xfc08884dul));
    Round(h, a, b, c, d, e, f, g, Add(w1, K(0x71374491ul)));
    Round(g, h, a, b, c, d, e, f, Add(w2, K(0xb5c0fbcful)));
    Round(f, g, h, a, b, c, d, e, Add(w3, K(0xe9b5dba5ul)));
    Round(e, f, g, h, a, b, c, d, Add(w4, K(0x3956c25bul)));
    Round(d, e, f, g, h, a, b, c, Add(w5, K(0x59f111f1ul)));
    Round(c, d, e, f, g, h, a, b, Add(w6, K(0x923f82a4ul)));
    Round(b, c, d, e, f, g, h, a, Add(w7, K(0xab1c5ed5ul)));
    Round(a, b, c, d, e, f, g, h, Add(w8, K(0xd807aa98ul)));
    Round(h, a, b, c, d, e, f, g, Add(w9, K(0x12835b01ul)));
    Round(g, h, a, b, c, d, e, f, Add(w10, K(0x243185beul)));
    Round(f, g, h, a, b, c, d, e, Add(w11, K(0x550c7dc3ul)));
    Round(e, f, g, h, a, b, c, d, Add(w12, K(0x72be5d74ul)));
    Round(d, e, f, g, h, a, b, c, Add(w13, K(0x80deb1feul)));
    Round(c, d, e, f, g, h, a, b, Add(w14, K(0x9bdc06a7ul)));
    Round(b, c, d, e, f, g, h, a, Add(w15, K(0xc19bf174ul)));
    // From round 16 on the schedule lives in a ring of sixteen variables, with word t in w(t mod
    // 16). Word 16 needs words 14, 9, 1 and 0, and the last of these is the old content of the
    // variable being overwritten. Each update must therefore come just before the round that uses
    // it and stay in this order: a later step reads variables already renewed, such as w0 in the
    // line for w2, next to ones still old, such as w3.
    w0 = Add(w0, sigma1(w14), w9, sigma0(w1));
    Round(a, b, c, d, e, f, g, h, Add(w0, K(0xe49b69c1ul)));
    w1 = Add(w1, sigma1(w15), w10, sigma0(w2));
    Round(h, a, b, c, d, e, f, g, Add(w1, K(0xefbe4786ul)));
    w2 = Add(w2, sigma1(w0), w11, sigma0(w3));
    Round(g, h, a, b, c, d, e, f, Add(w2, K(0x0fc19dc6ul)));
    w3 = Add(w3, sigma1(w1), w12, sigma0(w4));
    Round(f, g, h, a, b, c, d, e, Add(w3, K(0x240ca1ccul)));
    w4 = Add(w4, sigma1(w2), w13, sigma0(w5));
    Round(e, f, g, h, a, b, c, d, Add(w4, K(0x2de92c6ful)));
    w5 = Add(w5, sigma1(w3), w14, sigma0(w6));
    Round(d, e, f, g, h, a, b, c, Add(w5, K(0x4a7484aaul)));
    w6 = Add(w6, sigma1(w4), w15, sigma0(w7));
    Round(c, d, e, f, g, h, a, b, Add(w6, K(0x5cb0a9dcul)));
    w7 = Add(w7, sigma1(w5), w0, sigma0(w8));
    Round(b, c, d, e, f, g, h, a, Add(w7, K(0x76f988daul)));
    w8 = Add(w8, sigma1(w6), w1, sigma0(w9));
    Round(a, b, c, d, e, f, g, h, Add(w8, K(0x983e5152ul)));
    w9 = Add(w9, sigma1(w7), w2, sigma0(w10));
    Round(h, a, b, c, d, e, f, g, Add(w9, K(0xa831c66dul)));
    w10 = Add(w10, sigma1(w8), w3, sigma0(w11));
    Round(g, h, a, b, c, d, e, f, Add(w10, K(0xb00327c8ul)));
    w11 = Add(w11, sigma1(w9), w4, sigma0(w12));
    Round(f, g, h, a, b, c, d, e, Add(w11, K(0xbf597fc7ul)));
    w12 = Add(w12, sigma1(w10), w5, sigma0(w13));
    Round(e, f, g, h, a, b, c, d, Add(w12, K(0xc6e00bf3ul)));
    w13 = Add(w13, sigma1(w11), w6, sigma0(w14));
    Round(d, e, f, g, h, a, b, c, Add(w13, K(0xd5a79147ul)));
    w14 = Add(w14, sigma1(w12), w7, sigma0(w15));
    Round(c, d, e, f, g, h, a, b, Add(w14, K(0x06ca6351ul)));
    w15 = Add(w15, sigma1(w13), w8, sigma0(w0));
    Round(b, c, d, e, f, g, h, a, Add(w15, K(0x14292967ul)));
    w0 = Add(w0, sigma1(w14), w9, sigma0(w1));
    Round(a, b, c, d, e, f, g, h, Add(w0, K(0x27b70a85ul)));
    w1 = Add(w1, sigma1(w15), w10, sigma0(w2));
    Round(h, a, b, c, d, e, f, g, Add(w1, K(0x2e1b2138ul)));
    w2 = Add(w2, sigma1(w0), w11, sigma0(w3));
    Round(g, h, a, b, c, d, e, f, Add(w2, K(0x4d2c6dfcul)));
    w3 = Add(w3, sigma1(w1), w12, sigma0(w4));
    Round(f, g, h, a, b, c, d, e, Add(w3, K(0x53380d13ul)));
    w4 = Add(w4, sigma1(w2), w13, sigma0(w5));
    Round(e, f, g, h, a, b, c, d, Add(w4, K(0x650a7354ul)));
    w5 = Add(w5, sigma1(w3), w14, sigma0(w6));
    Round(d, e, f, g, h, a, b, c, Add(w5, K(0x766a0abbul)));
    w6 = Add(w6, sigma1(w4), w15, sigma0(w7));
    Round(c, d, e, f, g, h, a, b, Add(w6, K(0x81c2c92eul)));
    w7 = Add(w7, sigma1(w5), w0, sigma0(w8));
    Round(b, c, d, e, f, g, h, a, Add(w7, K(0x92722c85ul)));
    w8 = Add(w8, sigma1(w6), w1, sigma0(w9));
    Round(a, b, c, d, e, f, g, h, Add(w8, K(0xa2bfe8a1ul)));
    w9 = Add(w9, sigma1(w7), w2, sigma0(w10));
    Round(h, a, b, c, d, e, f, g, Add(w9, K(0xa81a664bul)));
    w10 = Add(w10, sigma1(w8), w3, sigma0(w11));
    Round(g, h, a, b, c, d, e, f, Add(w10, K(0xc24b8b70ul)));
    w11 = Add(w11, sigma1(w9), w4, sigma0(w12));
    Round(f, g, h, a, b, c, d, e, Add(w11, K(0xc76c51a3ul)));
    w12 = Add(w12, sigma1(w10), w5, sigma0(w13));
    Round(e, f, g, h, a, b, c, d, Add(w12, K(0xd192e819ul)));
    w13 = Add(w13, sigma1(w11), w6, sigma0(w14));
    Round(d, e, f, g, h, a, b, c, Add(w13, K(0xd6990624ul)));
    w14 = Add(w14, sigma1(w12), w7, sigma0(w15));
    Round(c, d, e, f, g, h, a, b, Add(w14, K(0xf40e3585ul)));
    w15 = Add(w15, sigma1(w13), w8, sigma0(w0));
    Round(b, c, d, e, f, g, h, a, Add(w15, K(0x106aa070ul)));
    w0 = Add(w0, sigma1(w14), w9, sigma0(w1));
    Round(a, b, c, d, e, f, g, h, Add(w0, K(0x19a4c116ul)));
    w1 = Add(w1, sigma1(w15), w10, sigma0(w2));
    Round(h, a, b, c, d, e, f, g, Add(w1, K(0x1e376c08ul)));
    w2 = Add(w2, sigma1(w0), w11, sigma0(w3));
    Round(g, h, a, b, c, d, e, f, Add(w2, K(0x2748774cul)));
    w3 = Add(w3, sigma1(w1), w12, sigma0(w4));
    Round(f, g, h, a, b, c, d, e, Add(w3, K(0x34b0bcb5ul)));
    w4 = Add(w4, sigma1(w2), w13, sigma0(w5));
    Round(e, f, g, h, a, b, c, d, Add(w4, K(0x391c0cb3ul)));
    w5 = Add(w5, sigma1(w3), w14, sigma0(w6));
    Round(d, e, f, g, h, a, b, c, Add(w5, K(0x4ed8aa4aul)));
    w6 = Add(w6, sigma1(w4), w15, sigma0(w7));
    Round(c, d, e, f, g, h, a, b, Add(w6, K(0x5b9cca4ful)));
    w7 = Add(w7, sigma1(w5), w0, sigma0(w8));
    Round(b, c, d, e, f, g, h, a, Add(w7, K(0x682e6ff3ul)));
    w8 = Add(w8, sigma1(w6), w1, sigma0(w9));
    Round(a, b, c, d, e, f, g, h, Add(w8, K(0x748f82eeul)));
    w9 = Add(w9, sigma1(w7), w2, sigma0(w10));
    Round(h, a, b, c, d, e, f, g, Add(w9, K(0x78a5636ful)));
    w10 = Add(w10, sigma1(w8), w3, sigma0(w11));
    Round(g, h, a, b, c, d, e, f, Add(w10, K(0x84c87814ul)));
    w11 = Add(w11, sigma1(w9), w4, sigma0(w12));
    Round(f, g, h, a, b, c, d, e, Add(w11, K(0x8cc70208ul)));
    w12 = Add(w12, sigma1(w10), w5, sigma0(w13));
    Round(e, f, g, h, a, b, c, d, Add(w12, K(0x90befffaul)));
    w13 = Add(w13, sigma1(w11), w6, sigma0(w14));
    Round(d, e, f, g, h, a, b, c, Add(w13, K(0xa4506cebul)));
    w14 = Add(w14, sigma1(w12), w7, sigma0(w15));
    Round(c, d, e, f, g, h, a, b, Add(w14, K(0xbef9a3f7ul)));
    w15 = Add(w15, sigma1(w13), w8, sigma0(w0));
    Round(b, c, d, e, f, g, h, a, Add(w15, K(0xc67178f2ul)));

    // 64 rounds are a multiple of eight, so each name again stands for its own state word and the
    // initial state can be added directly. The starting values of d and h, which were folded into
    // round 0, appear here in full.
    a = Add(a, K(0x6a09e667ul));
    b = Add(b, K(0xbb67ae85ul));
    c = Add(c, K(0x3c6ef372ul));
    d = Add(d, K(0xa54ff53aul));
    e = Add(e, K(0x510e527ful));
    f = Add(f, K(0x9b05688cul));
    g = Add(g, K(0x1f83d9abul));
    h = Add(h, K(0x5be0cd19ul));
    // The state after the first block is both the starting point of the second compression and the
    // value added to its result, so a copy is kept while the rounds overwrite a to h.
    const __m256i t0 = a, t1 = b, t2 = c, t3 = d, t4 = e, t5 = f, t6 = g, t7 = h;

    // Second compression: the padding block of a 64-byte message.
    Round(a, b, c, d, e, f, g, h, K(0xc28a2f98ul));
    // Words 1 to 14 of the padding block are zero, so these rounds use the bare round constants.
    // Round 0 above carries the 0x80 marker byte as word 0: 0x428a2f98 + 0x80000000 = 0xc28a2f98.
    // It cannot be folded further as in the other compressions, because the state here differs per
    // lane.
    Round(h, a, b, c, d, e, f, g, K(0x71374491ul));
    Round(g, h, a, b, c, d, e, f, K(0xb5c0fbcful));
    Round(f, g, h, a, b, c, d, e, K(0xe9b5dba5ul));
    Round(e, f, g, h, a, b, c, d, K(0x3956c25bul));
    Round(d, e, f, g, h, a, b, c, K(0x59f111f1ul));
    Round(c, d, e, f, g, h, a, b, K(0x923f82a4ul));
    Round(b, c, d, e, f, g, h, a, K(0xab1c5ed5ul));
    Round(a, b, c, d, e, f, g, h, K(0xd807aa98ul));
    Round(h, a, b, c, d, e, f, g, K(0x12835b01ul));
    Round(g, h, a, b, c, d, e, f, K(0x243185beul));
    Round(f, g, h, a, b, c, d, e, K(0x550c7dc3ul));
    Round(e, f, g, h, a, b, c, d, K(0x72be5d74ul));
    Round(d, e, f, g, h, a, b, c, K(0x80deb1feul));
    Round(c, d, e, f, g, h, a, b, K(0x9bdc06a7ul));
    // Word 15 is the message length in bits, 64 * 8 = 512 = 0x200, so 0xc19bf174 becomes
    // 0xc19bf374.
    Round(b, c, d, e, f, g, h, a, K(0xc19bf374ul));
    // From here each constant is the round constant plus an expanded schedule word, all computed
    // beforehand because the block never varies. Word 16 is just word 0, 0x80000000, giving
    // 0xe49b69c1 + 0x80000000 = 0x649b69c1. Word 17 is sigma1(0x200) = 0x01400000, which turns
    // 0xefbe4786 into 0xf0fe4786 on the next line.
    Round(a, b, c, d, e, f, g, h, K(0x649b69c1ul));
    Round(h, a, b, c, d, e, f, g, K(0xf0fe4786ul));
    Round(g, h, a, b, c, d, e, f, K(0x0fe1edc6ul));
    Round(f, g, h, a, b, c, d, e, K(0x240cf254ul));
    Round(e, f, g, h, a, b, c, d, K(0x4fe9346ful));
    Round(d, e, f, g, h, a, b, c, K(0x6cc984beul));
    Round(c, d, e, f, g, h, a, b, K(0x61b9411eul));
    Round(b, c, d, e, f, g, h, a, K(0x16f988faul));
    Round(a, b, c, d, e, f, g, h, K(0xf2c65152ul));
    Round(h, a, b, c, d, e, f, g, K(0xa88e5a6dul));
    Round(g, h, a, b, c, d, e, f, K(0xb019fc65ul));
    Round(f, g, h, a, b, c, d, e, K(0xb9d99ec7ul));
    Round(e, f, g, h, a, b, c, d, K(0x9a1231c3ul));
    Round(d, e, f, g, h, a, b, c, K(0xe70eeaa0ul));
    Round(c, d, e, f, g, h, a, b, K(0xfdb1232bul));
    Round(b, c, d, e, f, g, h, a, K(0xc7353eb0ul));
    // The pattern holds to round 63: no message variable is read in this compression, so w0 to w15
    // still hold leftovers of the first one when it ends.
    Round(a, b, c, d, e, f, g, h, K(0x3069bad5ul));
    Round(h, a, b, c, d, e, f, g, K(0xcb976d5ful));
    Round(g, h, a, b, c, d, e, f, K(0x5a0f118ful));
    Round(f, g, h, a, b, c, d, e, K(0xdc1eeefdul));
    Round(e, f, g, h, a, b, c, d, K(0x0a35b689ul));
    Round(d, e, f, g, h, a, b, c, K(0xde0b7a04ul));
    Round(c, d, e, f, g, h, a, b, K(0x58f4ca9dul));
    Round(b, c, d, e, f, g, h, a, K(0xe15d5b16ul));
    Round(a, b, c, d, e, f, g, h, K(0x007f3e86ul));
    Round(h, a, b, c, d, e, f, g, K(0x37088980ul));
    Round(g, h, a, b, c, d, e, f, K(0xa507ea32ul));
    Round(f, g, h, a, b, c, d, e, K(0x6fab9537ul));
    Round(e, f, g, h, a, b, c, d, K(0x17406110ul));
    Round(d, e, f, g, h, a, b, c, K(0x0d8cd6f1ul));
    Round(c, d, e, f, g, h, a, b, K(0xcdaa3b6dul));
    Round(b, c, d, e, f, g, h, a, K(0xc0bbbe37ul));
    Round(a, b, c, d, e, f, g, h, K(0x83613bdaul));
    Round(h, a, b, c, d, e, f, g, K(0xdb48a363ul));
    Round(g, h, a, b, c, d, e, f, K(0x0b02e931ul));
    Round(f, g, h, a, b, c, d, e, K(0x6fd15ca7ul));
    Round(e, f, g, h, a, b, c, d, K(0x521afacaul));
    Round(d, e, f, g, h, a, b, c, K(0x31338431ul));
    Round(c, d, e, f, g, h, a, b, K(0x6ed41a95ul));
    Round(b, c, d, e, f, g, h, a, K(0x6d437890ul));
    Round(a, b, c, d, e, f, g, h, K(0xc39c91f2ul));
    Round(h, a, b, c, d, e, f, g, K(0x9eccabbdul));
    Round(g, h, a, b, c, d, e, f, K(0xb5c9a0e6ul));
    Round(f, g, h, a, b, c, d, e, K(0x532fb63cul));
    Round(e, f, g, h, a, b, c, d, K(0xd2c741c6ul));
    Round(d, e, f, g, h, a, b, c, K(0x07237ea3ul));
    Round(c, d, e, f, g, h, a, b, K(0xa4954b68ul));
    Round(b, c, d, e, f, g, h, a, K(0x4c191d76ul));

    // Adding the saved state completes the first hash. The eight digest words go straight into w0
    // to w7 as the next message; they are never turned into bytes, so no byte swap is needed
    // between the two hashes.
    w0 = Add(t0, a);
    w1 = Add(t1, b);
    w2 = Add(t2, c);
    w3 = Add(t3, d);
    w4 = Add(t4, e);
    w5 = Add(t5, f);
    w6 = Add(t6, g);
    w7 = Add(t7, h);

    // Third compression: the first digests and the padding of a 32-byte message.
    a = K(0x6a09e667ul);
    b = K(0xbb67ae85ul);
    c = K(0x3c6ef372ul);
    e = K(0x510e527ful);
    f = K(0x9b05688cul);
    g = K(0x1f83d9abul);
    d = Add(w0, K(0x98c7e2a2ul));
    h = Add(w0, K(0xfc08884dul));
    Round(h, a, b, c, d, e, f, g, Add(w1, K(0x71374491ul)));
    Round(g, h, a, b, c, d, e, f, Add(w2, K(0xb5c0fbcful)));
    Round(f, g, h, a, b, c, d, e, Add(w3, K(0xe9b5dba5ul)));
    Round(e, f, g, h, a, b, c, d, Add(w4, K(0x3956c25bul)));
    Round(d, e, f, g, h, a, b, c, Add(w5, K(0x59f111f1ul)));
    Round(c, d, e, f, g, h, a, b, Add(w6, K(0x923f82a4ul)));
    Round(b, c, d, e, f, g, h, a, Add(w7, K(0xab1c5ed5ul)));
    // Word 8 is the marker 0x80000000 that follows the 32-byte digest: 0xd807aa98 + 0x80000000
    // wraps to 0x5807aa98. Words 9 to 14 are zero, so the next six rounds take plain constants.
    Round(a, b, c, d, e, f, g, h, K(0x5807aa98ul));
    Round(h, a, b, c, d, e, f, g, K(0x12835b01ul));
    Round(g, h, a, b, c, d, e, f, K(0x243185beul));
    Round(f, g, h, a, b, c, d, e, K(0x550c7dc3ul));
    Round(e, f, g, h, a, b, c, d, K(0x72be5d74ul));
    Round(d, e, f, g, h, a, b, c, K(0x80deb1feul));
    Round(c, d, e, f, g, h, a, b, K(0x9bdc06a7ul));
    // Word 15 is the length, 32 * 8 = 256 = 0x100, added to 0xc19bf174.
    Round(b, c, d, e, f, g, h, a, K(0xc19bf274ul));
    // Words 8 to 15 exist only as constants here, while the variables w8 to w15 still hold the
    // first block's schedule. Until each is assigned below it must not be read, so the shortened
    // formulas leave out the zero words and write the others as constants. Word 16 loses both
    // sigma1(w14) and w9, which are zero.
    w0 = Add(w0, sigma0(w1));
    Round(a, b, c, d, e, f, g, h, Add(w0, K(0xe49b69c1ul)));
    // 0x00a00000 is sigma1(0x100), the contribution of the length word; word 10 is zero.
    w1 = Add(w1, sigma0(w2), K(0x00a00000ul));
    Round(h, a, b, c, d, e, f, g, Add(w1, K(0xefbe4786ul)));
    w2 = Add(w2, sigma1(w0), sigma0(w3));
    Round(g, h, a, b, c, d, e, f, Add(w2, K(0x0fc19dc6ul)));
    w3 = Add(w3, sigma1(w1), sigma0(w4));
    Round(f, g, h, a, b, c, d, e, Add(w3, K(0x240ca1ccul)));
    w4 = Add(w4, sigma1(w2), sigma0(w5));
    Round(e, f, g, h, a, b, c, d, Add(w4, K(0x2de92c6ful)));
    w5 = Add(w5, sigma1(w3), sigma0(w6));
    Round(d, e, f, g, h, a, b, c, Add(w5, K(0x4a7484aaul)));
    // The added 0x100 is word 15, the length, in the place where the full formula has w15.
    w6 = Add(w6, sigma1(w4), sigma0(w7), K(0x00000100ul));
    Round(c, d, e, f, g, h, a, b, Add(w6, K(0x5cb0a9dcul)));
    // 0x11002000 is sigma0(0x80000000), from the marker in word 8: the top bit moves to bits 24,
    // 13 and 28.
    w7 = Add(w7, sigma1(w5), w0, K(0x11002000ul));
    Round(b, c, d, e, f, g, h, a, Add(w7, K(0x76f988daul)));
    // First real value for w8. The full formula starts from the old word 8, so the marker
    // 0x80000000 is added as a constant, and sigma0 of word 9 is zero. The next five words start
    // from zero and also have a zero sigma0 term, leaving two terms each.
    w8 = Add(sigma1(w6), w1, K(0x80000000ul));
    Round(a, b, c, d, e, f, g, h, Add(w8, K(0x983e5152ul)));
    w9 = Add(sigma1(w7), w2);
    Round(h, a, b, c, d, e, f, g, Add(w9, K(0xa831c66dul)));
    w10 = Add(sigma1(w8), w3);
    Round(g, h, a, b, c, d, e, f, Add(w10, K(0xb00327c8ul)));
    w11 = Add(sigma1(w9), w4);
    Round(f, g, h, a, b, c, d, e, Add(w11, K(0xbf597fc7ul)));
    w12 = Add(sigma1(w10), w5);
    Round(e, f, g, h, a, b, c, d, Add(w12, K(0xc6e00bf3ul)));
    w13 = Add(sigma1(w11), w6);
    Round(d, e, f, g, h, a, b, c, Add(w13, K(0xd5a79147ul)));
    // 0x00400022 is sigma0(0x100), as word 15 is the one that word 30 looks at: bit 8 moves to
    // bits 1, 22 and 5.
    w14 = Add(sigma1(w12), w7, K(0x00400022ul));
    Round(c, d, e, f, g, h, a, b, Add(w14, K(0x06ca6351ul)));
    // Here 0x100 is the old word 15 itself. After this line all sixteen variables hold genuine
    // schedule words of this block, so the full four-term formula applies again from the next one
    // on.
    w15 = Add(sigma1(w13), w8, sigma0(w0), K(0x00000100ul));
    Round(b, c, d, e, f, g, h, a, Add(w15, K(0x14292967ul)));
    w0 = Add(w0, sigma1(w14), w9, sigma0(w1));
    Round(a, b, c, d, e, f, g, h, Add(w0, K(0x27b70a85ul)));
    w1 = Add(w1, sigma1(w15), w10, sigma0(w2));
    Round(h, a, b, c, d, e, f, g, Add(w1, K(0x2e1b2138ul)));
    w2 = Add(w2, sigma1(w0), w11, sigma0(w3));
    Round(g, h, a, b, c, d, e, f, Add(w2, K(0x4d2c6dfcul)));
    w3 = Add(w3, sigma1(w1), w12, sigma0(w4));
    Round(f, g, h, a, b, c, d, e, Add(w3, K(0x53380d13ul)));
    w4 = Add(w4, sigma1(w2), w13, sigma0(w5));
    Round(e, f, g, h, a, b, c, d, Add(w4, K(0x650a7354ul)));
    w5 = Add(w5, sigma1(w3), w14, sigma0(w6));
    Round(d, e, f, g, h, a, b, c, Add(w5, K(0x766a0abbul)));
    w6 = Add(w6, sigma1(w4), w15, sigma0(w7));
    Round(c, d, e, f, g, h, a, b, Add(w6, K(0x81c2c92eul)));
    w7 = Add(w7, sigma1(w5), w0, sigma0(w8));
    Round(b, c, d, e, f, g, h, a, Add(w7, K(0x92722c85ul)));
    w8 = Add(w8, sigma1(w6), w1, sigma0(w9));
    Round(a, b, c, d, e, f, g, h, Add(w8, K(0xa2bfe8a1ul)));
    w9 = Add(w9, sigma1(w7), w2, sigma0(w10));
    Round(h, a, b, c, d, e, f, g, Add(w9, K(0xa81a664bul)));
    w10 = Add(w10, sigma1(w8), w3, sigma0(w11));
    Round(g, h, a, b, c, d, e, f, Add(w10, K(0xc24b8b70ul)));
    w11 = Add(w11, sigma1(w9), w4, sigma0(w12));
    Round(f, g, h, a, b, c, d, e, Add(w11, K(0xc76c51a3ul)));
    w12 = Add(w12, sigma1(w10), w5, sigma0(w13));
    Round(e, f, g, h, a, b, c, d, Add(w12, K(0xd192e819ul)));
    w13 = Add(w13, sigma1(w11), w6, sigma0(w14));
    Round(d, e, f, g, h, a, b, c, Add(w13, K(0xd6990624ul)));
    w14 = Add(w14, sigma1(w12), w7, sigma0(w15));
    Round(c, d, e, f, g, h, a, b, Add(w14, K(0xf40e3585ul)));
    w15 = Add(w15, sigma1(w13), w8, sigma0(w0));
    Round(b, c, d, e, f, g, h, a, Add(w15, K(0x106aa070ul)));
    w0 = Add(w0, sigma1(w14), w9, sigma0(w1));
    Round(a, b, c, d, e, f, g, h, Add(w0, K(0x19a4c116ul)));
    w1 = Add(w1, sigma1(w15), w10, sigma0(w2));
    Round(h, a, b, c, d, e, f, g, Add(w1, K(0x1e376c08ul)));
    w2 = Add(w2, sigma1(w0), w11, sigma0(w3));
    Round(g, h, a, b, c, d, e, f, Add(w2, K(0x2748774cul)));
    w3 = Add(w3, sigma1(w1), w12, sigma0(w4));
    Round(f, g, h, a, b, c, d, e, Add(w3, K(0x34b0bcb5ul)));
    w4 = Add(w4, sigma1(w2), w13, sigma0(w5));
    Round(e, f, g, h, a, b, c, d, Add(w4, K(0x391c0cb3ul)));
    w5 = Add(w5, sigma1(w3), w14, sigma0(w6));
    Round(d, e, f, g, h, a, b, c, Add(w5, K(0x4ed8aa4aul)));
    w6 = Add(w6, sigma1(w4), w15, sigma0(w7));
    Round(c, d, e, f, g, h, a, b, Add(w6, K(0x5b9cca4ful)));
    w7 = Add(w7, sigma1(w5), w0, sigma0(w8));
    Round(b, c, d, e, f, g, h, a, Add(w7, K(0x682e6ff3ul)));
    w8 = Add(w8, sigma1(w6), w1, sigma0(w9));
    Round(a, b, c, d, e, f, g, h, Add(w8, K(0x748f82eeul)));
    w9 = Add(w9, sigma1(w7), w2, sigma0(w10));
    Round(h, a, b, c, d, e, f, g, Add(w9, K(0x78a5636ful)));
    w10 = Add(w10, sigma1(w8), w3, sigma0(w11));
    Round(g, h, a, b, c, d, e, f, Add(w10, K(0x84c87814ul)));
    w11 = Add(w11, sigma1(w9), w4, sigma0(w12));
    Round(f, g, h, a, b, c, d, e, Add(w11, K(0x8cc70208ul)));
    w12 = Add(w12, sigma1(w10), w5, sigma0(w13));
    Round(e, f, g, h, a, b, c, d, Add(w12, K(0x90befffaul)));
    w13 = Add(w13, sigma1(w11), w6, sigma0(w14));
    Round(d, e, f, g, h, a, b, c, Add(w13, K(0xa4506cebul)));
    w14 = Add(w14, sigma1(w12), w7, sigma0(w15));
    Round(c, d, e, f, g, h, a, b, Add(w14, K(0xbef9a3f7ul)));
    w15 = Add(w15, sigma1(w13), w8, sigma0(w0));
    Round(b, c, d, e, f, g, h, a, Add(w15, K(0xc67178f2ul)));

    // Adds the initial state and stores the final digest, one word position at a time across all
    // eight outputs. These are the first writes to `out`; by now the input is no longer needed,
    // which is what allows hashing in place.
    Write8(out, 0, Add(a, K(0x6a09e667ul)));
    Write8(out, 4, Add(b, K(0xbb67ae85ul)));
    Write8(out, 8, Add(c, K(0x3c6ef372ul)));
    Write8(out, 12, Add(d, K(0xa54ff53aul)));
    Write8(out, 16, Add(e, K(0x510e527ful)));
    Write8(out, 20, Add(f, K(0x9b05688cul)));
    Write8(out, 24, Add(g, K(0x1f83d9abul)));
    Write8(out, 28, Add(h, K(0x5be0cd19ul)));
}

} // namespace sha256
