/*
 * Hashes a byte stream to a 20-byte RIPEMD-160 digest in 64-byte blocks. Write passes input
 * through WriteToBlocks, whose callback runs Transform on each block. Transform reads the block as
 * sixteen little-endian words, runs two independent lines of five rounds from the same starting
 * state, and crosses both results back into s. Finalize sends the padding and the bit length down
 * the same Write path, so it changes s and bytes, and Reset must come before the next message.
 */
#include <crypto/ripemd160.h>

#include <crypto/block_buffer.h>

#include <crypto/common.h>

#include <bit>
#include <cstring>

namespace {

// Message word order and rotation amounts of the left and the right line,
// 16 steps per round.
constexpr int RL[80] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
    7, 4, 13, 1, 10, 6, 15, 3, 12, 0, 9, 5, 2, 14, 11, 8,
    3, 10, 14, 4, 9, 15, 8, 1, 2, 7, 0, 6, 13, 11, 5, 12,
    1, 9, 11, 10, 0, 8, 12, 4, 13, 3, 7, 15, 14, 5, 6, 2,
    4, 0, 5, 9, 7, 12, 2, 10, 14, 1, 3, 8, 11, 6, 15, 13};
constexpr int RR[80] = {
    5, 14, 7, 0, 9, 2, 11, 4, 13, 6, 15, 8, 1, 10, 3, 12,
    6, 11, 3, 7, 0, 13, 5, 10, 14, 15, 8, 12, 4, 9, 1, 2,
    15, 5, 1, 3, 7, 14, 6, 9, 11, 8, 12, 2, 10, 0, 4, 13,
    8, 6, 4, 1, 3, 11, 15, 0, 5, 12, 2, 13, 9, 7, 10, 14,
    12, 15, 10, 4, 1, 5, 8, 7, 6, 2, 13, 14, 0, 3, 9, 11};
constexpr int SL[80] = {
    11, 14, 15, 12, 5, 8, 7, 9, 11, 13, 14, 15, 6, 7, 9, 8,
    7, 6, 8, 13, 11, 9, 7, 15, 7, 12, 15, 9, 11, 7, 13, 12,
    11, 13, 6, 7, 14, 9, 13, 15, 14, 8, 13, 6, 5, 12, 7, 5,
    11, 12, 14, 15, 14, 15, 9, 8, 9, 14, 5, 6, 8, 6, 5, 12,
    9, 15, 5, 11, 6, 8, 13, 12, 5, 12, 13, 14, 11, 8, 5, 6};
constexpr int SR[80] = {
    8, 9, 9, 11, 13, 15, 15, 5, 7, 7, 8, 11, 14, 14, 12, 6,
    9, 13, 15, 7, 12, 8, 9, 11, 7, 7, 12, 7, 6, 15, 13, 11,
    9, 7, 15, 11, 8, 6, 6, 14, 12, 13, 5, 14, 13, 13, 7, 5,
    15, 5, 8, 11, 14, 14, 6, 14, 6, 9, 12, 9, 12, 5, 15, 8,
    8, 5, 12, 9, 12, 5, 14, 6, 8, 13, 6, 5, 15, 13, 11, 11};
constexpr uint32_t KL[5] = {0x00000000ul, 0x5a827999ul, 0x6ed9eba1ul, 0x8f1bbcdcul, 0xa953fd4eul};
constexpr uint32_t KR[5] = {0x50a28be6ul, 0x5c4dd124ul, 0x6d703ef3ul, 0x7a6d76e9ul, 0x00000000ul};

// The five boolean functions; the left line uses them in order, the right
// line in reverse.
template <int N>
constexpr uint32_t F(uint32_t x, uint32_t y, uint32_t z)
{
    if constexpr (N == 0) return x ^ y ^ z;
    if constexpr (N == 1) return (x & y) | (~x & z);
    if constexpr (N == 2) return (x | ~y) ^ z;
    if constexpr (N == 3) return (x & z) | (y & ~z);
    if constexpr (N == 4) return x ^ (y | ~z);
}

struct Line {
    uint32_t a, b, c, d, e;
};

// One round (16 steps) of both lines. The unrolled loop leaves only
// constant indices and rotation counts.
template <int G>
inline void Round(Line& l, Line& r, const uint32_t* x)
{
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) {
        const int i = 16 * G + j;
        // The new b is built in t because l.a and l.e are both inputs here and are overwritten by
        // the shifts below. The two lines share only the message words x, so their steps can be
        // interleaved freely.
        uint32_t t = std::rotl(l.a + F<G>(l.b, l.c, l.d) + x[RL[i]] + KL[G], SL[i]) + l.e;
        l.a = l.e;
        l.e = l.d;
        l.d = std::rotl(l.c, 10);
        l.c = l.b;
        l.b = t;
        t = std::rotl(r.a + F<4 - G>(r.b, r.c, r.d) + x[RR[i]] + KR[G], SR[i]) + r.e;
        r.a = r.e;
        r.e = r.d;
        r.d = std::rotl(r.c, 10);
        r.c = r.b;
        r.b = t;
    }
}

void Transform(uint32_t* s, const unsigned char* chunk)
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = ReadLE32(chunk + 4 * i);
    Line l{s[0], s[1], s[2], s[3], s[4]};
    Line r = l;
    Round<0>(l, r, x);
    Round<1>(l, r, x);
    Round<2>(l, r, x);
    Round<3>(l, r, x);
    Round<4>(l, r, x);
    // Each output word adds a different word from each line to a rotated position of the old
    // state. The new s[0] waits in t because the old s[0] is still needed for s[4].
    const uint32_t t = s[1] + l.c + r.d;
    s[1] = s[2] + l.d + r.e;
    s[2] = s[3] + l.e + r.a;
    s[3] = s[4] + l.a + r.b;
    s[4] = s[0] + l.b + r.c;
    s[0] = t;
}

void Initialize(uint32_t* s)
{
    s[0] = 0x67452301ul;
    s[1] = 0xefcdab89ul;
    s[2] = 0x98badcfeul;
    s[3] = 0x10325476ul;
    s[4] = 0xc3d2e1f0ul;
}

constexpr unsigned char PAD[64] = {0x80};

} // namespace

CRIPEMD160::CRIPEMD160() { Initialize(s); }

CRIPEMD160& CRIPEMD160::Write(const unsigned char* data, size_t len)
{
    WriteToBlocks<64>(buf, bytes, data, len, [this](const unsigned char* blocks, size_t n) {
        for (size_t i = 0; i < n; ++i) Transform(s, blocks + 64 * i);
    });
    return *this;
}

void CRIPEMD160::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    unsigned char sizedesc[8];
    // Take the bit length before padding, because the Write calls below advance bytes.
    WriteLE64(sizedesc, bytes << 3);
    // Pads to 56 bytes modulo 64, leaving room for the length. With bytes % 64 at 55 this writes 1
    // byte, at 56 it writes 64, which is the whole of PAD.
    Write(PAD, 1 + ((119 - (bytes % 64)) % 64));
    Write(sizedesc, 8);
    for (int i = 0; i < 5; ++i) WriteLE32(hash + 4 * i, s[i]);
}

CRIPEMD160& CRIPEMD160::Reset()
{
    bytes = 0;
    Initialize(s);
    return *this;
}
