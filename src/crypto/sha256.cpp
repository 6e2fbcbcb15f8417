// SHA-256 hasher, batch double hash, routine table and its selection.

#include <crypto/block_buffer.h>
// The portable routines here are written out round by round; the
// processor-specific ones sit in sha256_sse4.cpp, sha256_sse41.cpp,
// sha256_avx2.cpp and sha256_x86_shani.cpp.

#include <crypto/sha256.h>

#include <crypto/common.h>
#include <crypto/sha256_transforms.h>
#include <util/check.h>

#include <cpuid.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sha256 {
namespace {

// Bitwise choice: where x has a 1 the result is z ^ y ^ z = y, where x has a 0 it is z. This form
// needs three operations and no complement.
constexpr uint32_t Ch(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// Bitwise majority: where x and y agree their common bit wins, and where they differ z decides.
constexpr uint32_t Maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }
constexpr uint32_t Sigma0(uint32_t x) { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
constexpr uint32_t Sigma1(uint32_t x) { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }
// The lower-case pair expands the message schedule and ends in a plain shift, while the upper-case
// pair above works on the state and only rotates. Swapping one for the other still compiles but
// gives wrong digests.
constexpr uint32_t sigma0(uint32_t x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
constexpr uint32_t sigma1(uint32_t x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }

// One round; k is the round constant plus the schedule word. The callers
// rotate the roles of the eight variables instead of moving values.
inline void Round(uint32_t a, uint32_t b, uint32_t c, uint32_t& d, uint32_t e, uint32_t f, uint32_t g, uint32_t& h, uint32_t k)
{
    // Only d and h are references, since they are the only two variables a round changes. The old
    // h has to be consumed here, before the last line replaces it with the value that plays the
    // role of a in the next round.
    const uint32_t t1 = h + Sigma1(e) + Ch(e, f, g) + k;
    const uint32_t t2 = Sigma0(a) + Maj(a, b, c);
    d += t1;
    h = t1 + t2;
}

} // namespace

// Runs the compression function over consecutive 64-byte blocks, carrying s from one to the next.
// It adds no padding; CSHA256::Finalize does that through the same path. With blocks == 0 the loop
// body does not run and s keeps its value, which SelfTest checks with its n = 0 entry.
void TransformBlocks_standard(uint32_t* s, const unsigned char* chunk, size_t blocks)
{
    while (blocks--) {
        uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
        // Words load big-endian, whatever the byte order of the host. The sixteen variables then
        // act as a ring: from round 16 on, each is replaced by the schedule word sixteen places
        // later, so no 64-word array is needed.
        uint32_t w0 = ReadBE32(chunk + 0), w1 = ReadBE32(chunk + 4), w2 = ReadBE32(chunk + 8), w3 = ReadBE32(chunk + 12);
        uint32_t w4 = ReadBE32(chunk + 16), w5 = ReadBE32(chunk + 20), w6 = ReadBE32(chunk + 24), w7 = ReadBE32(chunk + 28);
        uint32_t w8 = ReadBE32(chunk + 32), w9 = ReadBE32(chunk + 36), w10 = ReadBE32(chunk + 40), w11 = ReadBE32(chunk + 44);
        uint32_t w12 = ReadBE32(chunk + 48), w13 = ReadBE32(chunk + 52), w14 = ReadBE32(chunk + 56), w15 = ReadBE32(chunk + 60);

        Round(a, b, c, d, e, f, g, h, 0x428a2f98ul + w0);
        // The argument list moves one place to the right per round: the variable written as h in
        // the previous round is passed as a here, and the one written as d is passed as e.
        Round(h, a, b, c, d, e, f, g, 0x71374491ul + w1);
        Round(g, h, a, b, c, d, e, f, 0xb5c0fbcful + w2);
        Round(f, g, h, a, b, c, d, e, 0xe9b5dba5ul + w3);
        Round(e, f, g, h, a, b, c, d, 0x3956c25bul + w4);
        Round(d, e, f, g, h, a, b, c, 0x59f111f1ul + w5);
        Round(c, d, e, f, g, h, a, b, 0x923f82a4ul + w6);
        Round(b, c, d, e, f, g, h, a, 0xab1c5ed5ul + w7);
        // After eight rounds the names are back in their first positions, so the argument pattern
        // repeats with a period of eight.
        Round(a, b, c, d, e, f, g, h, 0xd807aa98ul + w8);
        Round(h, a, b, c, d, e, f, g, 0x12835b01ul + w9);
        Round(g, h, a, b, c, d, e, f, 0x243185beul + w10);
        Round(f, g, h, a, b, c, d, e, 0x550c7dc3ul + w11);
        Round(e, f, g, h, a, b, c, d, 0x72be5d74ul + w12);
        Round(d, e, f, g, h, a, b, c, 0x80deb1feul + w13);
        Round(c, d, e, f, g, h, a, b, 0x9bdc06a7ul + w14);
        Round(b, c, d, e, f, g, h, a, 0xc19bf174ul + w15);
        // From here each round first advances the schedule: word t is sigma1(word t - 2) + word t
        // - 7 + sigma0(word t - 15) + word t - 16. For t = 16 these are w14, w9, w1 and the old
        // w0, which += supplies.
        Round(a, b, c, d, e, f, g, h, 0xe49b69c1ul + (w0 += sigma1(w14) + w9 + sigma0(w1)));
        Round(h, a, b, c, d, e, f, g, 0xefbe4786ul + (w1 += sigma1(w15) + w10 + sigma0(w2)));
        Round(g, h, a, b, c, d, e, f, 0x0fc19dc6ul + (w2 += sigma1(w0) + w11 + sigma0(w3)));
        Round(f, g, h, a, b, c, d, e, 0x240ca1ccul + (w3 += sigma1(w1) + w12 + sigma0(w4)));
        Round(e, f, g, h, a, b, c, d, 0x2de92c6ful + (w4 += sigma1(w2) + w13 + sigma0(w5)));
        Round(d, e, f, g, h, a, b, c, 0x4a7484aaul + (w5 += sigma1(w3) + w14 + sigma0(w6)));
        Round(c, d, e, f, g, h, a, b, 0x5cb0a9dcul + (w6 += sigma1(w4) + w15 + sigma0(w7)));
        // Round 23 is the first whose t - 7 term is itself an expanded word: w0 already holds word
        // 16 here. The rounds must therefore stay in this order.
        Round(b, c, d, e, f, g, h, a, 0x76f988daul + (w7 += sigma1(w5) + w0 + sigma0(w8)));
        Round(a, b, c, d, e, f, g, h, 0x983e5152ul + (w8 += sigma1(w6) + w1 + sigma0(w9)));
        Round(h, a, b, c, d, e, f, g, 0xa831c66dul + (w9 += sigma1(w7) + w2 + sigma0(w10)));
        Round(g, h, a, b, c, d, e, f, 0xb00327c8ul + (w10 += sigma1(w8) + w3 + sigma0(w11)));
        Round(f, g, h, a, b, c, d, e, 0xbf597fc7ul + (w11 += sigma1(w9) + w4 + sigma0(w12)));
        Round(e, f, g, h, a, b, c, d, 0xc6e00bf3ul + (w12 += sigma1(w10) + w5 + sigma0(w13)));
        Round(d, e, f, g, h, a, b, c, 0xd5a79147ul + (w13 += sigma1(w11) + w6 + sigma0(w14)));
        Round(c, d, e, f, g, h, a, b, 0x06ca6351ul + (w14 += sigma1(w12) + w7 + sigma0(w15)));
        // Word 31 takes word 16 through sigma0(w0), so from the next round on, all inputs of the
        // schedule are expanded words and the same sixteen update formulas repeat.
        Round(b, c, d, e, f, g, h, a, 0x14292967ul + (w15 += sigma1(w13) + w8 + sigma0(w0)));
        Round(a, b, c, d, e, f, g, h, 0x27b70a85ul + (w0 += sigma1(w14) + w9 + sigma0(w1)));
        Round(h, a, b, c, d, e, f, g, 0x2e1b2138ul + (w1 += sigma1(w15) + w10 + sigma0(w2)));
        Round(g, h, a, b, c, d, e, f, 0x4d2c6dfcul + (w2 += sigma1(w0) + w11 + sigma0(w3)));
        Round(f, g, h, a, b, c, d, e, 0x53380d13ul + (w3 += sigma1(w1) + w12 + sigma0(w4)));
        Round(e, f, g, h, a, b, c, d, 0x650a7354ul + (w4 += sigma1(w2) + w13 + sigma0(w5)));
        Round(d, e, f, g, h, a, b, c, 0x766a0abbul + (w5 += sigma1(w3) + w14 + sigma0(w6)));
        Round(c, d, e, f, g, h, a, b, 0x81c2c92eul + (w6 += sigma1(w4) + w15 + sigma0(w7)));
        Round(b, c, d, e, f, g, h, a, 0x92722c85ul + (w7 += sigma1(w5) + w0 + sigma0(w8)));
        Round(a, b, c, d, e, f, g, h, 0xa2bfe8a1ul + (w8 += sigma1(w6) + w1 + sigma0(w9)));
        Round(h, a, b, c, d, e, f, g, 0xa81a664bul + (w9 += sigma1(w7) + w2 + sigma0(w10)));
        Round(g, h, a, b, c, d, e, f, 0xc24b8b70ul + (w10 += sigma1(w8) + w3 + sigma0(w11)));
        Round(f, g, h, a, b, c, d, e, 0xc76c51a3ul + (w11 += sigma1(w9) + w4 + sigma0(w12)));
        Round(e, f, g, h, a, b, c, d, 0xd192e819ul + (w12 += sigma1(w10) + w5 + sigma0(w13)));
        Round(d, e, f, g, h, a, b, c, 0xd6990624ul + (w13 += sigma1(w11) + w6 + sigma0(w14)));
        Round(c, d, e, f, g, h, a, b, 0xf40e3585ul + (w14 += sigma1(w12) + w7 + sigma0(w15)));
        Round(b, c, d, e, f, g, h, a, 0x106aa070ul + (w15 += sigma1(w13) + w8 + sigma0(w0)));
        Round(a, b, c, d, e, f, g, h, 0x19a4c116ul + (w0 += sigma1(w14) + w9 + sigma0(w1)));
        Round(h, a, b, c, d, e, f, g, 0x1e376c08ul + (w1 += sigma1(w15) + w10 + sigma0(w2)));
        Round(g, h, a, b, c, d, e, f, 0x2748774cul + (w2 += sigma1(w0) + w11 + sigma0(w3)));
        Round(f, g, h, a, b, c, d, e, 0x34b0bcb5ul + (w3 += sigma1(w1) + w12 + sigma0(w4)));
        Round(e, f, g, h, a, b, c, d, 0x391c0cb3ul + (w4 += sigma1(w2) + w13 + sigma0(w5)));
        Round(d, e, f, g, h, a, b, c, 0x4ed8aa4aul + (w5 += sigma1(w3) + w14 + sigma0(w6)));
        Round(c, d, e, f, g, h, a, b, 0x5b9cca4ful + (w6 += sigma1(w4) + w15 + sigma0(w7)));
        Round(b, c, d, e, f, g, h, a, 0x682e6ff3ul + (w7 += sigma1(w5) + w0 + sigma0(w8)));
        Round(a, b, c, d, e, f, g, h, 0x748f82eeul + (w8 += sigma1(w6) + w1 + sigma0(w9)));
        Round(h, a, b, c, d, e, f, g, 0x78a5636ful + (w9 += sigma1(w7) + w2 + sigma0(w10)));
        Round(g, h, a, b, c, d, e, f, 0x84c87814ul + (w10 += sigma1(w8) + w3 + sigma0(w11)));
        Round(f, g, h, a, b, c, d, e, 0x8cc70208ul + (w11 += sigma1(w9) + w4 + sigma0(w12)));
        Round(e, f, g, h, a, b, c, d, 0x90befffaul + (w12 += sigma1(w10) + w5 + sigma0(w13)));
        Round(d, e, f, g, h, a, b, c, 0xa4506cebul + (w13 += sigma1(w11) + w6 + sigma0(w14)));
        Round(c, d, e, f, g, h, a, b, 0xbef9a3f7ul + (w14 += sigma1(w12) + w7 + sigma0(w15)));
        Round(b, c, d, e, f, g, h, a, 0xc67178f2ul + (w15 += sigma1(w13) + w8 + sigma0(w0)));

        // Sixty-four rounds are eight full turns of the roles, so a to h line up with s[0] to s[7]
        // again. Adding the old state is what chains one block to the next.
        s[0] += a;
        s[1] += b;
        s[2] += c;
        s[3] += d;
        s[4] += e;
        s[5] += f;
        s[6] += g;
        s[7] += h;
        chunk += 64;
    }
}

// The double hash of one 64-byte input. Only the first compression reads the
// input; the second runs over the constant padding block, so its round values
// are precomputed; the third hashes the 32-byte digest, whose padding words
// are constants folded into its schedule. In the first and the third, round 0
// starts from the initial state and is reduced to two additions.
void TransformD64_standard(unsigned char* out, const unsigned char* in)
{
    // d and h stay unset here because round 0 is written out below and assigns both. Their initial
    // values are already folded into its two constants.
    uint32_t a = INITIAL_STATE[0], b = INITIAL_STATE[1], c = INITIAL_STATE[2], d;
    uint32_t e = INITIAL_STATE[4], f = INITIAL_STATE[5], g = INITIAL_STATE[6], h;
    uint32_t w0 = ReadBE32(in + 0), w1 = ReadBE32(in + 4), w2 = ReadBE32(in + 8), w3 = ReadBE32(in + 12);
    uint32_t w4 = ReadBE32(in + 16), w5 = ReadBE32(in + 20), w6 = ReadBE32(in + 24), w7 = ReadBE32(in + 28);
    uint32_t w8 = ReadBE32(in + 32), w9 = ReadBE32(in + 36), w10 = ReadBE32(in + 40), w11 = ReadBE32(in + 44);
    // All 64 input bytes are in local variables after this line and out is written only at the
    // very end, so out may overlap in.
    uint32_t w12 = ReadBE32(in + 48), w13 = ReadBE32(in + 52), w14 = ReadBE32(in + 56), w15 = ReadBE32(in + 60);

    // First compression: the input block.
    d = 0x98c7e2a2ul + w0;
    // With a fixed starting state, everything in round 0 except w0 is constant. The first sum is
    // 0xf377ed68 + w0; adding the initial d, 0xa54ff53a, gives 0x98c7e2a2 + w0, and adding the
    // constant second sum, 0x08909ae5, gives 0xfc08884d + w0. Both constants are valid only for
    // INITIAL_STATE.
    h = 0xfc08884dul + w0;
    // Round 1 follows directly, with the roles already moved one place as if round 0 had gone
    // through Round.
    Round(h, a, b, c, d, e, f, g, 0x71374491ul + w1);
    Round(g, h, a, b, c, d, e, f, 0xb5c0fbcful + w2);
    Round(f, g, h, a, b, c, d, e, 0xe9b5dba5ul + w3);
    Round(e, f, g, h, a, b, c, d, 0x3956c25bul + w4);
    Round(d, e, f, g, h, a, b, c, 0x59f111f1ul + w5);
    Round(c, d, e, f, g, h, a, b, 0x923f82a4ul + w6);
    Round(b, c, d, e, f, g, h, a, 0xab1c5ed5ul + w7);
    Round(a, b, c, d, e, f, g, h, 0xd807aa98ul + w8);
    Round(h, a, b, c, d, e, f, g, 0x12835b01ul + w9);
    Round(g, h, a, b, c, d, e, f, 0x243185beul + w10);
    Round(f, g, h, a, b, c, d, e, 0x550c7dc3ul + w11);
    Round(e, f, g, h, a, b, c, d, 0x72be5d74ul + w12);
    Round(d, e, f, g, h, a, b, c, 0x80deb1feul + w13);
    Round(c, d, e, f, g, h, a, b, 0x9bdc06a7ul + w14);
    Round(b, c, d, e, f, g, h, a, 0xc19bf174ul + w15);
    Round(a, b, c, d, e, f, g, h, 0xe49b69c1ul + (w0 += sigma1(w14) + w9 + sigma0(w1)));
    Round(h, a, b, c, d, e, f, g, 0xefbe4786ul + (w1 += sigma1(w15) + w10 + sigma0(w2)));
    Round(g, h, a, b, c, d, e, f, 0x0fc19dc6ul + (w2 += sigma1(w0) + w11 + sigma0(w3)));
    Round(f, g, h, a, b, c, d, e, 0x240ca1ccul + (w3 += sigma1(w1) + w12 + sigma0(w4)));
    Round(e, f, g, h, a, b, c, d, 0x2de92c6ful + (w4 += sigma1(w2) + w13 + sigma0(w5)));
    Round(d, e, f, g, h, a, b, c, 0x4a7484aaul + (w5 += sigma1(w3) + w14 + sigma0(w6)));
    Round(c, d, e, f, g, h, a, b, 0x5cb0a9dcul + (w6 += sigma1(w4) + w15 + sigma0(w7)));
    Round(b, c, d, e, f, g, h, a, 0x76f988daul + (w7 += sigma1(w5) + w0 + sigma0(w8)));
    Round(a, b, c, d, e, f, g, h, 0x983e5152ul + (w8 += sigma1(w6) + w1 + sigma0(w9)));
    Round(h, a, b, c, d, e, f, g, 0xa831c66dul + (w9 += sigma1(w7) + w2 + sigma0(w10)));
    Round(g, h, a, b, c, d, e, f, 0xb00327c8ul + (w10 += sigma1(w8) + w3 + sigma0(w11)));
    Round(f, g, h, a, b, c, d, e, 0xbf597fc7ul + (w11 += sigma1(w9) + w4 + sigma0(w12)));
    Round(e, f, g, h, a, b, c, d, 0xc6e00bf3ul + (w12 += sigma1(w10) + w5 + sigma0(w13)));
    Round(d, e, f, g, h, a, b, c, 0xd5a79147ul + (w13 += sigma1(w11) + w6 + sigma0(w14)));
    Round(c, d, e, f, g, h, a, b, 0x06ca6351ul + (w14 += sigma1(w12) + w7 + sigma0(w15)));
    Round(b, c, d, e, f, g, h, a, 0x14292967ul + (w15 += sigma1(w13) + w8 + sigma0(w0)));
    Round(a, b, c, d, e, f, g, h, 0x27b70a85ul + (w0 += sigma1(w14) + w9 + sigma0(w1)));
    Round(h, a, b, c, d, e, f, g, 0x2e1b2138ul + (w1 += sigma1(w15) + w10 + sigma0(w2)));
    Round(g, h, a, b, c, d, e, f, 0x4d2c6dfcul + (w2 += sigma1(w0) + w11 + sigma0(w3)));
    Round(f, g, h, a, b, c, d, e, 0x53380d13ul + (w3 += sigma1(w1) + w12 + sigma0(w4)));
    Round(e, f, g, h, a, b, c, d, 0x650a7354ul + (w4 += sigma1(w2) + w13 + sigma0(w5)));
    Round(d, e, f, g, h, a, b, c, 0x766a0abbul + (w5 += sigma1(w3) + w14 + sigma0(w6)));
    Round(c, d, e, f, g, h, a, b, 0x81c2c92eul + (w6 += sigma1(w4) + w15 + sigma0(w7)));
    Round(b, c, d, e, f, g, h, a, 0x92722c85ul + (w7 += sigma1(w5) + w0 + sigma0(w8)));
    Round(a, b, c, d, e, f, g, h, 0xa2bfe8a1ul + (w8 += sigma1(w6) + w1 + sigma0(w9)));
    Round(h, a, b, c, d, e, f, g, 0xa81a664bul + (w9 += sigma1(w7) + w2 + sigma0(w10)));
    Round(g, h, a, b, c, d, e, f, 0xc24b8b70ul + (w10 += sigma1(w8) + w3 + sigma0(w11)));
    Round(f, g, h, a, b, c, d, e, 0xc76c51a3ul + (w11 += sigma1(w9) + w4 + sigma0(w12)));
    Round(e, f, g, h, a, b, c, d, 0xd192e819ul + (w12 += sigma1(w10) + w5 + sigma0(w13)));
    Round(d, e, f, g, h, a, b, c, 0xd6990624ul + (w13 += sigma1(w11) + w6 + sigma0(w14)));
    Round(c, d, e, f, g, h, a, b, 0xf40e3585ul + (w14 += sigma1(w12) + w7 + sigma0(w15)));
    Round(b, c, d, e, f, g, h, a, 0x106aa070ul + (w15 += sigma1(w13) + w8 + sigma0(w0)));
    Round(a, b, c, d, e, f, g, h, 0x19a4c116ul + (w0 += sigma1(w14) + w9 + sigma0(w1)));
    Round(h, a, b, c, d, e, f, g, 0x1e376c08ul + (w1 += sigma1(w15) + w10 + sigma0(w2)));
    Round(g, h, a, b, c, d, e, f, 0x2748774cul + (w2 += sigma1(w0) + w11 + sigma0(w3)));
    Round(f, g, h, a, b, c, d, e, 0x34b0bcb5ul + (w3 += sigma1(w1) + w12 + sigma0(w4)));
    Round(e, f, g, h, a, b, c, d, 0x391c0cb3ul + (w4 += sigma1(w2) + w13 + sigma0(w5)));
    Round(d, e, f, g, h, a, b, c, 0x4ed8aa4aul + (w5 += sigma1(w3) + w14 + sigma0(w6)));
    Round(c, d, e, f, g, h, a, b, 0x5b9cca4ful + (w6 += sigma1(w4) + w15 + sigma0(w7)));
    Round(b, c, d, e, f, g, h, a, 0x682e6ff3ul + (w7 += sigma1(w5) + w0 + sigma0(w8)));
    Round(a, b, c, d, e, f, g, h, 0x748f82eeul + (w8 += sigma1(w6) + w1 + sigma0(w9)));
    Round(h, a, b, c, d, e, f, g, 0x78a5636ful + (w9 += sigma1(w7) + w2 + sigma0(w10)));
    Round(g, h, a, b, c, d, e, f, 0x84c87814ul + (w10 += sigma1(w8) + w3 + sigma0(w11)));
    Round(f, g, h, a, b, c, d, e, 0x8cc70208ul + (w11 += sigma1(w9) + w4 + sigma0(w12)));
    Round(e, f, g, h, a, b, c, d, 0x90befffaul + (w12 += sigma1(w10) + w5 + sigma0(w13)));
    Round(d, e, f, g, h, a, b, c, 0xa4506cebul + (w13 += sigma1(w11) + w6 + sigma0(w14)));
    Round(c, d, e, f, g, h, a, b, 0xbef9a3f7ul + (w14 += sigma1(w12) + w7 + sigma0(w15)));
    Round(b, c, d, e, f, g, h, a, 0xc67178f2ul + (w15 += sigma1(w13) + w8 + sigma0(w0)));

    // This completes the first compression by adding the state it started from, which was
    // INITIAL_STATE and not a caller's state.
    a += INITIAL_STATE[0];
    b += INITIAL_STATE[1];
    c += INITIAL_STATE[2];
    d += INITIAL_STATE[3];
    e += INITIAL_STATE[4];
    f += INITIAL_STATE[5];
    g += INITIAL_STATE[6];
    h += INITIAL_STATE[7];
    // Keeps the chaining value between the two blocks of the first hash. The second compression
    // works on a to h in place and needs these copies for its own final addition.
    const uint32_t t0 = a, t1 = b, t2 = c, t3 = d, t4 = e, t5 = f, t6 = g, t7 = h;

    // Second compression: the padding block of a 64-byte message.
    Round(a, b, c, d, e, f, g, h, 0xc28a2f98ul);
    // Words 1 to 14 of the padding block are zero, so these rounds use the bare round constants.
    // Only round 0 above differs: 0x428a2f98 + 0x80000000 = 0xc28a2f98, for the 0x80 byte that
    // starts the padding.
    Round(h, a, b, c, d, e, f, g, 0x71374491ul);
    Round(g, h, a, b, c, d, e, f, 0xb5c0fbcful);
    Round(f, g, h, a, b, c, d, e, 0xe9b5dba5ul);
    Round(e, f, g, h, a, b, c, d, 0x3956c25bul);
    Round(d, e, f, g, h, a, b, c, 0x59f111f1ul);
    Round(c, d, e, f, g, h, a, b, 0x923f82a4ul);
    Round(b, c, d, e, f, g, h, a, 0xab1c5ed5ul);
    Round(a, b, c, d, e, f, g, h, 0xd807aa98ul);
    Round(h, a, b, c, d, e, f, g, 0x12835b01ul);
    Round(g, h, a, b, c, d, e, f, 0x243185beul);
    Round(f, g, h, a, b, c, d, e, 0x550c7dc3ul);
    Round(e, f, g, h, a, b, c, d, 0x72be5d74ul);
    Round(d, e, f, g, h, a, b, c, 0x80deb1feul);
    Round(c, d, e, f, g, h, a, b, 0x9bdc06a7ul);
    // Word 15 holds the length of 512 bits, so the constant is 0xc19bf174 + 0x200 = 0xc19bf374.
    Round(b, c, d, e, f, g, h, a, 0xc19bf374ul);
    // From here the constants include the expanded schedule of the padding block. Word 16 is word
    // 0 plus terms that are zero, that is 0x80000000, and 0xe49b69c1 + 0x80000000 wraps to
    // 0x649b69c1.
    Round(a, b, c, d, e, f, g, h, 0x649b69c1ul);
    // Word 17 is sigma1(0x200) = 0x01400000, and 0xefbe4786 + 0x01400000 = 0xf0fe4786. The
    // remaining constants of this compression follow the same recurrence and depend on nothing in
    // the input.
    Round(h, a, b, c, d, e, f, g, 0xf0fe4786ul);
    Round(g, h, a, b, c, d, e, f, 0x0fe1edc6ul);
    Round(f, g, h, a, b, c, d, e, 0x240cf254ul);
    Round(e, f, g, h, a, b, c, d, 0x4fe9346ful);
    Round(d, e, f, g, h, a, b, c, 0x6cc984beul);
    Round(c, d, e, f, g, h, a, b, 0x61b9411eul);
    Round(b, c, d, e, f, g, h, a, 0x16f988faul);
    Round(a, b, c, d, e, f, g, h, 0xf2c65152ul);
    Round(h, a, b, c, d, e, f, g, 0xa88e5a6dul);
    Round(g, h, a, b, c, d, e, f, 0xb019fc65ul);
    Round(f, g, h, a, b, c, d, e, 0xb9d99ec7ul);
    Round(e, f, g, h, a, b, c, d, 0x9a1231c3ul);
    Round(d, e, f, g, h, a, b, c, 0xe70eeaa0ul);
    Round(c, d, e, f, g, h, a, b, 0xfdb1232bul);
    Round(b, c, d, e, f, g, h, a, 0xc7353eb0ul);
    Round(a, b, c, d, e, f, g, h, 0x3069bad5ul);
    Round(h, a, b, c, d, e, f, g, 0xcb976d5ful);
    Round(g, h, a, b, c, d, e, f, 0x5a0f118ful);
    Round(f, g, h, a, b, c, d, e, 0xdc1eeefdul);
    Round(e, f, g, h, a, b, c, d, 0x0a35b689ul);
    Round(d, e, f, g, h, a, b, c, 0xde0b7a04ul);
    Round(c, d, e, f, g, h, a, b, 0x58f4ca9dul);
    Round(b, c, d, e, f, g, h, a, 0xe15d5b16ul);
    Round(a, b, c, d, e, f, g, h, 0x007f3e86ul);
    Round(h, a, b, c, d, e, f, g, 0x37088980ul);
    Round(g, h, a, b, c, d, e, f, 0xa507ea32ul);
    Round(f, g, h, a, b, c, d, e, 0x6fab9537ul);
    Round(e, f, g, h, a, b, c, d, 0x17406110ul);
    Round(d, e, f, g, h, a, b, c, 0x0d8cd6f1ul);
    Round(c, d, e, f, g, h, a, b, 0xcdaa3b6dul);
    Round(b, c, d, e, f, g, h, a, 0xc0bbbe37ul);
    Round(a, b, c, d, e, f, g, h, 0x83613bdaul);
    Round(h, a, b, c, d, e, f, g, 0xdb48a363ul);
    Round(g, h, a, b, c, d, e, f, 0x0b02e931ul);
    Round(f, g, h, a, b, c, d, e, 0x6fd15ca7ul);
    Round(e, f, g, h, a, b, c, d, 0x521afacaul);
    Round(d, e, f, g, h, a, b, c, 0x31338431ul);
    Round(c, d, e, f, g, h, a, b, 0x6ed41a95ul);
    Round(b, c, d, e, f, g, h, a, 0x6d437890ul);
    Round(a, b, c, d, e, f, g, h, 0xc39c91f2ul);
    Round(h, a, b, c, d, e, f, g, 0x9eccabbdul);
    Round(g, h, a, b, c, d, e, f, 0xb5c9a0e6ul);
    Round(f, g, h, a, b, c, d, e, 0x532fb63cul);
    Round(e, f, g, h, a, b, c, d, 0xd2c741c6ul);
    Round(d, e, f, g, h, a, b, c, 0x07237ea3ul);
    Round(c, d, e, f, g, h, a, b, 0xa4954b68ul);
    Round(b, c, d, e, f, g, h, a, 0x4c191d76ul);

    // The final addition of the second compression gives the first digest. Its eight words go
    // straight into w0 to w7 as the message of the third compression, with no trip through bytes.
    // The copies t0 to t7 are needed because a to h have been overwritten.
    w0 = t0 + a;
    w1 = t1 + b;
    w2 = t2 + c;
    w3 = t3 + d;
    w4 = t4 + e;
    w5 = t5 + f;
    w6 = t6 + g;
    w7 = t7 + h;

    // Third compression: the first digest and the padding of a 32-byte message.
    a = INITIAL_STATE[0];
    // The second hash is a new message, so the state starts over from INITIAL_STATE. As before, d
    // and h come out of the written-out round 0 and need no reset of their own.
    b = INITIAL_STATE[1];
    c = INITIAL_STATE[2];
    e = INITIAL_STATE[4];
    f = INITIAL_STATE[5];
    g = INITIAL_STATE[6];
    // w0 is now the first digest word and no longer input data, but the starting state is the
    // same, so the two round 0 constants from the first compression apply again.
    d = 0x98c7e2a2ul + w0;
    h = 0xfc08884dul + w0;
    Round(h, a, b, c, d, e, f, g, 0x71374491ul + w1);
    Round(g, h, a, b, c, d, e, f, 0xb5c0fbcful + w2);
    Round(f, g, h, a, b, c, d, e, 0xe9b5dba5ul + w3);
    Round(e, f, g, h, a, b, c, d, 0x3956c25bul + w4);
    Round(d, e, f, g, h, a, b, c, 0x59f111f1ul + w5);
    Round(c, d, e, f, g, h, a, b, 0x923f82a4ul + w6);
    Round(b, c, d, e, f, g, h, a, 0xab1c5ed5ul + w7);
    // Word 8 is the padding word 0x80000000, and 0xd807aa98 + 0x80000000 wraps to 0x5807aa98. The
    // variable w8 still holds a leftover from the first compression and must not be read before it
    // is assigned below.
    Round(a, b, c, d, e, f, g, h, 0x5807aa98ul);
    // Words 9 to 14 are zero, so the bare round constants are used up to the length word.
    Round(h, a, b, c, d, e, f, g, 0x12835b01ul);
    Round(g, h, a, b, c, d, e, f, 0x243185beul);
    Round(f, g, h, a, b, c, d, e, 0x550c7dc3ul);
    Round(e, f, g, h, a, b, c, d, 0x72be5d74ul);
    Round(d, e, f, g, h, a, b, c, 0x80deb1feul);
    Round(c, d, e, f, g, h, a, b, 0x9bdc06a7ul);
    // Word 15 is the length of a 32-byte message, 256 bits: 0xc19bf174 + 0x100 = 0xc19bf274.
    Round(b, c, d, e, f, g, h, a, 0xc19bf274ul);
    // The schedule starts here with the terms for words 8 to 15 left out where they are zero. For
    // word 16, both sigma1(word 14) and word 9 vanish, leaving the old w0 and sigma0(w1).
    Round(a, b, c, d, e, f, g, h, 0xe49b69c1ul + (w0 += sigma0(w1)));
    // The added constant is sigma1 of word 15: 0x100 rotated right by 17 and by 19 sets bits 23
    // and 21, and the shift by 10 drops it, giving 0x00a00000.
    Round(h, a, b, c, d, e, f, g, 0xefbe4786ul + (w1 += sigma0(w2) + 0x00a00000ul));
    Round(g, h, a, b, c, d, e, f, 0x0fc19dc6ul + (w2 += sigma1(w0) + sigma0(w3)));
    Round(f, g, h, a, b, c, d, e, 0x240ca1ccul + (w3 += sigma1(w1) + sigma0(w4)));
    Round(e, f, g, h, a, b, c, d, 0x2de92c6ful + (w4 += sigma1(w2) + sigma0(w5)));
    Round(d, e, f, g, h, a, b, c, 0x4a7484aaul + (w5 += sigma1(w3) + sigma0(w6)));
    // The 0x100 is word 15 itself, entering as the t - 7 term of word 22.
    Round(c, d, e, f, g, h, a, b, 0x5cb0a9dcul + (w6 += sigma1(w4) + sigma0(w7) + 0x00000100ul));
    // Here w0 is word 16, and the constant is sigma0 of word 8: 0x80000000 rotated by 7 and 18 and
    // shifted by 3 sets bits 24, 13 and 28, which makes 0x11002000.
    Round(b, c, d, e, f, g, h, a, 0x76f988daul + (w7 += sigma1(w5) + w0 + 0x11002000ul));
    // w8 to w15 are assigned with = and not +=, because their variables hold stale words of the
    // first compression. The real old value, 0x80000000 for word 8, is added as a constant.
    Round(a, b, c, d, e, f, g, h, 0x983e5152ul + (w8 = sigma1(w6) + w1 + 0x80000000ul));
    // For words 25 to 29 the t - 15 and t - 16 terms are both zero padding words, so only two
    // terms remain.
    Round(h, a, b, c, d, e, f, g, 0xa831c66dul + (w9 = sigma1(w7) + w2));
    Round(g, h, a, b, c, d, e, f, 0xb00327c8ul + (w10 = sigma1(w8) + w3));
    Round(f, g, h, a, b, c, d, e, 0xbf597fc7ul + (w11 = sigma1(w9) + w4));
    Round(e, f, g, h, a, b, c, d, 0xc6e00bf3ul + (w12 = sigma1(w10) + w5));
    Round(d, e, f, g, h, a, b, c, 0xd5a79147ul + (w13 = sigma1(w11) + w6));
    // The constant is sigma0 of word 15: 0x100 rotated by 7 and 18 and shifted by 3 sets bits 1,
    // 22 and 5, giving 0x00400022.
    Round(c, d, e, f, g, h, a, b, 0x06ca6351ul + (w14 = sigma1(w12) + w7 + 0x00400022ul));
    // The trailing 0x100 is the old word 15, the t - 16 term, which = would otherwise lose. After
    // this line all sixteen variables hold real schedule words.
    Round(b, c, d, e, f, g, h, a, 0x14292967ul + (w15 = sigma1(w13) + w8 + sigma0(w0) + 0x00000100ul));
    // From round 32 on no input of the schedule is a padding constant any more, so the general
    // update with += applies again.
    Round(a, b, c, d, e, f, g, h, 0x27b70a85ul + (w0 += sigma1(w14) + w9 + sigma0(w1)));
    Round(h, a, b, c, d, e, f, g, 0x2e1b2138ul + (w1 += sigma1(w15) + w10 + sigma0(w2)));
    Round(g, h, a, b, c, d, e, f, 0x4d2c6dfcul + (w2 += sigma1(w0) + w11 + sigma0(w3)));
    Round(f, g, h, a, b, c, d, e, 0x53380d13ul + (w3 += sigma1(w1) + w12 + sigma0(w4)));
    Round(e, f, g, h, a, b, c, d, 0x650a7354ul + (w4 += sigma1(w2) + w13 + sigma0(w5)));
    Round(d, e, f, g, h, a, b, c, 0x766a0abbul + (w5 += sigma1(w3) + w14 + sigma0(w6)));
    Round(c, d, e, f, g, h, a, b, 0x81c2c92eul + (w6 += sigma1(w4) + w15 + sigma0(w7)));
    Round(b, c, d, e, f, g, h, a, 0x92722c85ul + (w7 += sigma1(w5) + w0 + sigma0(w8)));
    Round(a, b, c, d, e, f, g, h, 0xa2bfe8a1ul + (w8 += sigma1(w6) + w1 + sigma0(w9)));
    Round(h, a, b, c, d, e, f, g, 0xa81a664bul + (w9 += sigma1(w7) + w2 + sigma0(w10)));
    Round(g, h, a, b, c, d, e, f, 0xc24b8b70ul + (w10 += sigma1(w8) + w3 + sigma0(w11)));
    Round(f, g, h, a, b, c, d, e, 0xc76c51a3ul + (w11 += sigma1(w9) + w4 + sigma0(w12)));
    Round(e, f, g, h, a, b, c, d, 0xd192e819ul + (w12 += sigma1(w10) + w5 + sigma0(w13)));
    Round(d, e, f, g, h, a, b, c, 0xd6990624ul + (w13 += sigma1(w11) + w6 + sigma0(w14)));
    Round(c, d, e, f, g, h, a, b, 0xf40e3585ul + (w14 += sigma1(w12) + w7 + sigma0(w15)));
    Round(b, c, d, e, f, g, h, a, 0x106aa070ul + (w15 += sigma1(w13) + w8 + sigma0(w0)));
    Round(a, b, c, d, e, f, g, h, 0x19a4c116ul + (w0 += sigma1(w14) + w9 + sigma0(w1)));
    Round(h, a, b, c, d, e, f, g, 0x1e376c08ul + (w1 += sigma1(w15) + w10 + sigma0(w2)));
    Round(g, h, a, b, c, d, e, f, 0x2748774cul + (w2 += sigma1(w0) + w11 + sigma0(w3)));
    Round(f, g, h, a, b, c, d, e, 0x34b0bcb5ul + (w3 += sigma1(w1) + w12 + sigma0(w4)));
    Round(e, f, g, h, a, b, c, d, 0x391c0cb3ul + (w4 += sigma1(w2) + w13 + sigma0(w5)));
    Round(d, e, f, g, h, a, b, c, 0x4ed8aa4aul + (w5 += sigma1(w3) + w14 + sigma0(w6)));
    Round(c, d, e, f, g, h, a, b, 0x5b9cca4ful + (w6 += sigma1(w4) + w15 + sigma0(w7)));
    Round(b, c, d, e, f, g, h, a, 0x682e6ff3ul + (w7 += sigma1(w5) + w0 + sigma0(w8)));
    Round(a, b, c, d, e, f, g, h, 0x748f82eeul + (w8 += sigma1(w6) + w1 + sigma0(w9)));
    Round(h, a, b, c, d, e, f, g, 0x78a5636ful + (w9 += sigma1(w7) + w2 + sigma0(w10)));
    Round(g, h, a, b, c, d, e, f, 0x84c87814ul + (w10 += sigma1(w8) + w3 + sigma0(w11)));
    Round(f, g, h, a, b, c, d, e, 0x8cc70208ul + (w11 += sigma1(w9) + w4 + sigma0(w12)));
    Round(e, f, g, h, a, b, c, d, 0x90befffaul + (w12 += sigma1(w10) + w5 + sigma0(w13)));
    Round(d, e, f, g, h, a, b, c, 0xa4506cebul + (w13 += sigma1(w11) + w6 + sigma0(w14)));
    Round(c, d, e, f, g, h, a, b, 0xbef9a3f7ul + (w14 += sigma1(w12) + w7 + sigma0(w15)));
    Round(b, c, d, e, f, g, h, a, 0xc67178f2ul + (w15 += sigma1(w13) + w8 + sigma0(w0)));

    // Adds the starting state and stores the digest big-endian. These are the first writes to out.
    WriteBE32(out + 0, a + INITIAL_STATE[0]);
    WriteBE32(out + 4, b + INITIAL_STATE[1]);
    WriteBE32(out + 8, c + INITIAL_STATE[2]);
    WriteBE32(out + 12, d + INITIAL_STATE[3]);
    WriteBE32(out + 16, e + INITIAL_STATE[4]);
    WriteBE32(out + 20, f + INITIAL_STATE[5]);
    WriteBE32(out + 24, g + INITIAL_STATE[6]);
    WriteBE32(out + 28, h + INITIAL_STATE[7]);
}

namespace {

// The one-input double hash over any block routine, with no precomputation:
// used with the processor-specific block routines.
template <TransformBlocksFn Blocks>
void TransformD64OverBlocks(unsigned char* out, const unsigned char* in)
{
    // Padding of a 64-byte message: 0x80, zeros, bit length 512.
    static constexpr std::array<unsigned char, 64> PADDING64 = [] {
        // The length field is the big-endian number in bytes 56 to 63. 512 is 0x0200, so byte 62
        // gets 0x02 and byte 63 stays zero. Being constexpr, the block is built at compile time.
        std::array<unsigned char, 64> p{};
        p[0] = 0x80;
        p[62] = 0x02;
        return p;
    }();

    uint32_t state[8];
    std::memcpy(state, INITIAL_STATE, sizeof(state));
    // First hash: the input block and then its padding block run through the same state. Two calls
    // are needed because the two blocks are not adjacent in memory.
    Blocks(state, in, 1);
    Blocks(state, PADDING64.data(), 1);

    // The 32-byte digest followed by its padding: 0x80, zeros, bit length 256.
    unsigned char block[64] = {};
    // The digest must be copied out of state before state is reset for the second hash. It is
    // stored big-endian because Blocks takes message bytes, not words.
    for (int i = 0; i < 8; ++i) WriteBE32(block + 4 * i, state[i]);
    block[32] = 0x80;
    // 256 is 0x0100, so again only byte 62 of the length field is set.
    block[62] = 0x01;
    std::memcpy(state, INITIAL_STATE, sizeof(state));
    Blocks(state, block, 1);
    // out is written only after in has been fully read, so the two may overlap here as in
    // TransformD64_standard.
    for (int i = 0; i < 8; ++i) WriteBE32(out + 4 * i, state[i]);
}

// 512 bytes, eight blocks. The leading '-' is skipped so that every routine
// is tested on data at an odd address.
constexpr char SELF_TEST_DATA[] =
    "-"
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore magna "
    "aliqua. Et molestie ac feugiat sed lectus vestibulum mattis ullamcorper. Morbi blandit cursus risus at ultrices mi "
    "tempus imperdiet nulla. Nunc congue nisi vita suscipit tellus mauris. Imperdiet proin fermentum leo vel orci. Massa "
    "tempor nec feugiat nisl pretium fusce id velit. Telus in metus vulputate eu scelerisque felis. Mi tempus imperdiet "
    "nulla malesuada pellentesque. Tristique magna sit.";
// One skipped character, 512 data bytes and the terminating zero. Editing the text so that its
// length changes stops the build instead of making SelfTest read past the data.
static_assert(sizeof(SELF_TEST_DATA) == 1 + 512 + 1);

// Entry n: the compression of the first n blocks from the initial state,
// without padding.
constexpr uint32_t SELF_TEST_STATES[9][8] = {
    {0x6a09e667ul, 0xbb67ae85ul, 0x3c6ef372ul, 0xa54ff53aul, 0x510e527ful, 0x9b05688cul, 0x1f83d9abul, 0x5be0cd19ul},
    {0x91f8ec6bul, 0x4da10fe3ul, 0x1c9c292cul, 0x45e18185ul, 0x435cc111ul, 0x3ca26f09ul, 0xeb954caeul, 0x402a7069ul},
    {0xcabea5acul, 0x374fb97cul, 0x182ad996ul, 0x7bd69cbful, 0x450ff900ul, 0xc1d2be8aul, 0x6a41d505ul, 0xe6212dc3ul},
    {0xbcff09d6ul, 0x3e76f36eul, 0x3ecb2501ul, 0x78866e97ul, 0xe1c1e2fdul, 0x32f4eafful, 0x8aa6c4e5ul, 0xdfc024bcul},
    {0xa08c5d94ul, 0x0a862f93ul, 0x6b7f2f40ul, 0x8f9fae76ul, 0x6d40439ful, 0x79dcee0cul, 0x3e39ff3aul, 0xdc3bdbb1ul},
    {0x216a0895ul, 0x9f1a3662ul, 0xe99946f9ul, 0x87ba4364ul, 0x0fb5db2cul, 0x12bed3d3ul, 0x6689c0c7ul, 0x292f1b04ul},
    {0xca3067f8ul, 0xbc8c2656ul, 0x37cb7e0dul, 0x9b6b8b0ful, 0x46dc380bul, 0xf1287f57ul, 0xc42e4b23ul, 0x3fefe94dul},
    {0x3e4c4039ul, 0xbb6fca8cul, 0x6f27d2f7ul, 0x301e44a4ul, 0x8352ba14ul, 0x5769ce37ul, 0x48a1155ful, 0xc0e1c4c6ul},
    {0xfe2fa9ddul, 0x69d0862bul, 0x1ae0db23ul, 0x471f9244ul, 0xf55c0145ul, 0xc30f9c3bul, 0x40a84ea0ul, 0x5b8a266cul},
};

// Double SHA-256 of each block.
constexpr unsigned char SELF_TEST_D64[8 * 32] = {
    0x09, 0x3a, 0xc4, 0xd0, 0x0f, 0xf7, 0x57, 0xe1, 0x72, 0x85, 0x79, 0x42, 0xfe, 0xe7, 0xe0, 0xa0,
    0xfc, 0x52, 0xd7, 0xdb, 0x07, 0x63, 0x45, 0xfb, 0x53, 0x14, 0x7d, 0x17, 0x22, 0x86, 0xf0, 0x52,
    0x48, 0xb6, 0x11, 0x9e, 0x6e, 0x48, 0x81, 0x6d, 0xcc, 0x57, 0x1f, 0xb2, 0x97, 0xa8, 0xd5, 0x25,
    0x9b, 0x82, 0xaa, 0x89, 0xe2, 0xfd, 0x2d, 0x56, 0xe8, 0x28, 0x83, 0x0b, 0xe2, 0xfa, 0x53, 0xb7,
    0xd6, 0x6b, 0x07, 0x85, 0x83, 0xb0, 0x10, 0xa2, 0xf5, 0x51, 0x3c, 0xf9, 0x60, 0x03, 0xab, 0x45,
    0x6c, 0x15, 0x6e, 0xef, 0xb5, 0xac, 0x3e, 0x6c, 0xdf, 0xb4, 0x92, 0x22, 0x2d, 0xce, 0xbf, 0x3e,
    0xe9, 0xe5, 0xf6, 0x29, 0x0e, 0x01, 0x4f, 0xd2, 0xd4, 0x45, 0x65, 0xb3, 0xbb, 0xf2, 0x4c, 0x16,
    0x37, 0x50, 0x3c, 0x6e, 0x49, 0x8c, 0x5a, 0x89, 0x2b, 0x1b, 0xab, 0xc4, 0x37, 0xd1, 0x46, 0xe9,
    0x3d, 0x0e, 0x85, 0xa2, 0x50, 0x73, 0xa1, 0x5e, 0x54, 0x37, 0xd7, 0x94, 0x17, 0x56, 0xc2, 0xd8,
    0xe5, 0x9f, 0xed, 0x4e, 0xae, 0x15, 0x42, 0x06, 0x0d, 0x74, 0x74, 0x5e, 0x24, 0x30, 0xce, 0xd1,
    0x9e, 0x50, 0xa3, 0x9a, 0xb8, 0xf0, 0x4a, 0x57, 0x69, 0x78, 0x67, 0x12, 0x84, 0x58, 0xbe, 0xc7,
    0x36, 0xaa, 0xee, 0x7c, 0x64, 0xa3, 0x76, 0xec, 0xff, 0x55, 0x41, 0x00, 0x2a, 0x44, 0x68, 0x4d,
    0xb6, 0x53, 0x9e, 0x1c, 0x95, 0xb7, 0xca, 0xdc, 0x7f, 0x7d, 0x74, 0x27, 0x5c, 0x8e, 0xa6, 0x84,
    0xb5, 0xac, 0x87, 0xa9, 0xf3, 0xff, 0x75, 0xf2, 0x34, 0xcd, 0x1a, 0x3b, 0x82, 0x2c, 0x2b, 0x4e,
    0x6a, 0x46, 0x30, 0xa6, 0x89, 0x86, 0x23, 0xac, 0xf8, 0xa5, 0x15, 0xe9, 0x0a, 0xaa, 0x1e, 0x9a,
    0xd7, 0x93, 0x6b, 0x28, 0xe4, 0x3b, 0xfd, 0x59, 0xc6, 0xed, 0x7c, 0x5f, 0xa5, 0x41, 0xcb, 0x51,
};

} // namespace

// The routine table. The portable entries are plain function addresses, so hashing works before
// SHA256AutoDetect has run. The pointers carry no synchronisation: change them only while no other
// thread is hashing.
TransformBlocksFn TransformBlocks = TransformBlocks_standard;
TransformD64Fn TransformD64 = TransformD64_standard;
// In this and the following entries null means that no routine of that width is in use. Callers
// test for null and fall back to a narrower one, so any combination of widths gives the same
// digests.
TransformD64Fn TransformD64x2 = nullptr;
TransformD64Fn TransformD64x4 = nullptr;
TransformD64Fn TransformD64x8 = nullptr;
// Unlike the D64 entries, this one takes two 80-byte inputs, so its input advances by 160 bytes
// per call.
TransformD80Fn TransformD80x2 = nullptr;

// Checks whatever routines the table currently points to against fixed answers and returns false
// at the first mismatch. It changes neither the table nor any other shared state. Null entries are
// skipped, so only the routines of the current selection are covered.
bool SelfTest()
{
    // Steps over the leading '-' of the test text.
    const auto* data = reinterpret_cast<const unsigned char*>(SELF_TEST_DATA) + 1;

    // Runs 0 to 8 blocks in a single call each, so the routine's own loop over blocks and its
    // zero-block case are tested, not just one compression.
    for (size_t n = 0; n <= 8; ++n) {
        uint32_t state[8];
        // Each length starts afresh, because entry n of the table counts from the initial state
        // and not from entry n - 1.
        std::memcpy(state, INITIAL_STATE, sizeof(state));
        TransformBlocks(state, data, n);
        if (std::memcmp(state, SELF_TEST_STATES[n], sizeof(state)) != 0) return false;
    }

    // Sized for the widest D64 routine, which writes eight digests of 32 bytes.
    unsigned char out[8 * 32];
    // Only the first 64 bytes of data are read, so only the first digest is compared.
    TransformD64(out, data);
    if (std::memcmp(out, SELF_TEST_D64, 32) != 0) return false;
    // Each wider routine recomputes the same leading digests from the same data. A routine that
    // mixed up its lanes would put a correct digest in the wrong place and fail the comparison.
    if (TransformD64x2) {
        TransformD64x2(out, data);
        if (std::memcmp(out, SELF_TEST_D64, 2 * 32) != 0) return false;
    }
    if (TransformD64x4) {
        TransformD64x4(out, data);
        if (std::memcmp(out, SELF_TEST_D64, 4 * 32) != 0) return false;
    }
    // The eight-way routine consumes all 512 bytes of test data and overwrites all of out.
    if (TransformD64x8) {
        TransformD64x8(out, data);
        if (std::memcmp(out, SELF_TEST_D64, 8 * 32) != 0) return false;
    }
    if (TransformD80x2) {
        // Checked against the block routine, which passed above.
        unsigned char expected[2 * 32];
        // There is no stored table for 80-byte inputs, so the expected values come from hashing
        // bytes 0 to 79 and 80 to 159 with CSHA256, which runs on TransformBlocks.
        for (int i = 0; i < 2; ++i) {
            unsigned char first[32];
            CSHA256().Write(data + 80 * i, 80).Finalize(first);
            // The 32-byte digest is hashed once more, making the double hash that TransformD80x2
            // has to match.
            CSHA256().Write(first, 32).Finalize(expected + 32 * i);
        }
        TransformD80x2(out, data);
        if (std::memcmp(out, expected, 2 * 32) != 0) return false;
    }
    return true;
}

} // namespace sha256

// Selects the fastest permitted routines for this processor, stores them in the table, checks them
// and returns a description of the choice, such as "sse4(1way);sse41(4way);avx2(8way)". The allow
// flags can only narrow the choice: a routine also needs its processor bit. Call it while no other
// thread is hashing.
std::string SHA256AutoDetect(SHA256Allow allow)
{
    using namespace sha256;
    std::string ret = "standard";
    // Start from the portable table, so that a second call with fewer flags does not keep pointers
    // from an earlier choice.
    TransformBlocks = TransformBlocks_standard;
    TransformD64 = TransformD64_standard;
    TransformD64x2 = nullptr;
    TransformD64x4 = nullptr;
    TransformD64x8 = nullptr;
    TransformD80x2 = nullptr;

    // Leaf 0 reports the highest leaf; leaves beyond it must not be read.
    const unsigned max_leaf = __get_cpuid_max(0, nullptr);
    // The registers start at zero so that, if leaf 1 is unavailable, every feature test below
    // fails and the portable routines stay.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (max_leaf >= 1) __cpuid_count(1, 0, eax, ebx, ecx, edx);

    // This flag guards the whole selection: without SHA256_ALLOW_SSE4 the AVX2 and SHANI flags
    // have no effect.
    if (allow & SHA256_ALLOW_SSE4) {
        // AVX needs the operating system to save the vector registers: only
        // then may XGETBV be executed, and XCR0 must enable SSE and AVX state.
        bool have_avx = false;
        // In leaf 1, ECX bit 27 says the operating system has enabled XGETBV and bit 28 says the
        // processor has AVX.
        if ((ecx >> 27 & 1) && (ecx >> 28 & 1)) {
            uint32_t xcr0_lo, xcr0_hi;
            __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
            // Mask 0x6 is XCR0 bit 1 for SSE state and bit 2 for AVX state. Both must be set, so a
            // value of 0x2 is not enough.
            have_avx = (xcr0_lo & 0x6) == 0x6;
        }
        // ECX bit 19 of leaf 1 is SSE4.1. It is tested, like the AVX bits above, before the leaf 7
        // query below overwrites ecx.
        if (ecx >> 19 & 1) {
            bool have_avx2 = false;
            bool have_shani = false;
            // If leaf 7 does not exist both flags stay false and the SSE4 routines are chosen.
            if (max_leaf >= 7) {
                __cpuid_count(7, 0, eax, ebx, ecx, edx);
                // Leaf 7 reports AVX2 in EBX bit 5 and the SHA extensions in EBX bit 29. Each
                // counts only if its allow flag is also set.
                have_avx2 = (allow & SHA256_ALLOW_AVX2) && (ebx >> 5 & 1);
                have_shani = (allow & SHA256_ALLOW_SHANI) && (ebx >> 29 & 1);
            }
            // The SHA extensions win over AVX2 when both are present. The four-way and eight-way
            // entries then stay null, so SHA256D64 works in pairs and finishes an odd block with
            // TransformD64.
            if (have_shani) {
                TransformBlocks = TransformBlocks_x86_shani;
                TransformD64 = TransformD64OverBlocks<TransformBlocks_x86_shani>;
                TransformD64x2 = TransformD64x2_x86_shani;
                TransformD80x2 = TransformD80x2_x86_shani;
                ret = "x86_shani(1way;2way)";
            } else {
                // Without the SHA extensions there are no two-way routines: TransformD64x2 and
                // TransformD80x2 stay null, and leftovers after the four-way loop are hashed one
                // by one.
                TransformBlocks = TransformBlocks_sse4;
                TransformD64 = TransformD64OverBlocks<TransformBlocks_sse4>;
                ret = "sse4(1way)";
                TransformD64x4 = TransformD64x4_sse41;
                ret += ";sse41(4way)";
                // Both conditions matter: have_avx2 covers the processor and the allow flag,
                // have_avx covers the operating system's saving of the wide registers.
                if (have_avx2 && have_avx) {
                    TransformD64x8 = TransformD64x8_avx2;
                    ret += ";avx2(8way)";
                }
            }
        }
    }

    // The check comes after the last assignment, so it exercises the final table before the caller
    // hashes anything with it.
    Assert(SelfTest());
    return ret;
}

CSHA256::CSHA256()
{
    std::memcpy(s, sha256::INITIAL_STATE, sizeof(s));
}

CSHA256& CSHA256::Write(const unsigned char* data, size_t len)
{
    // A run of n whole blocks goes to the routine in one call, which keeps the indirect call
    // outside the loop over blocks. The table pointer is read at each call, so an object takes up
    // a new selection on its next block.
    WriteToBlocks<64>(buf, bytes, data, len, [this](const unsigned char* blocks, size_t n) { sha256::TransformBlocks(s, blocks, n); });
    return *this;
}

// Appends the padding and the length through Write and stores the state as the digest. This leaves
// s and bytes describing the padded message, so call Reset before reusing the object.
void CSHA256::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    static constexpr unsigned char PADDING[64] = {0x80};
    unsigned char length[8];
    // The bit length must be taken first, because both Write calls below add to bytes.
    WriteBE64(length, bytes << 3);
    // The count takes the message to 56 bytes modulo 64. A 3-byte message gets 1 + 116 % 64 = 53
    // bytes, reaching 56. At 55 it gets 1 byte and at 56 a full 64, which spills into an extra
    // block. The subtraction ranges from 56 to 119, so it cannot wrap.
    Write(PADDING, 1 + ((119 - (bytes % 64)) % 64));
    // These eight bytes complete the block exactly, so the last compression has run before s is
    // read below.
    Write(length, 8);
    for (int i = 0; i < 8; ++i) WriteBE32(hash + 4 * i, s[i]);
}

CSHA256& CSHA256::Reset()
{
    std::memcpy(s, sha256::INITIAL_STATE, sizeof(s));
    // bytes must go back to zero together with s: it supplies both the length and the fill
    // position that the padding is computed from.
    bytes = 0;
    return *this;
}

// Double-hashes blocks separate 64-byte inputs to 32-byte digests, in input order. Each loop
// leaves less than its width for the next: 15 blocks go as 8 + 4 + 1 + 1 + 1 with the AVX2
// selection, or as seven pairs and one single with the SHA extensions.
void SHA256D64(unsigned char* out, const unsigned char* in, size_t blocks)
{
    // Widest routine first; each call reads its inputs before writing, and an
    // output never lands behind the inputs of a later call, so in place works.
    if (sha256::TransformD64x8) {
        while (blocks >= 8) {
            sha256::TransformD64x8(out, in);
            // Output advances half as fast as input. Hashing in place, the second eight-way call
            // reads bytes 512 to 1023 and writes 256 to 511, while later inputs start at 1024.
            out += 256;
            in += 512;
            blocks -= 8;
        }
    }
    if (sha256::TransformD64x4) {
        while (blocks >= 4) {
            sha256::TransformD64x4(out, in);
            out += 128;
            in += 256;
            blocks -= 4;
        }
    }
    if (sha256::TransformD64x2) {
        while (blocks >= 2) {
            sha256::TransformD64x2(out, in);
            out += 64;
            in += 128;
            blocks -= 2;
        }
    }
    // Handles what the wider loops left over, or the whole batch when no wide routine is set. With
    // blocks == 0 nothing is read or written.
    while (blocks) {
        sha256::TransformD64(out, in);
        out += 32;
        in += 64;
        --blocks;
    }
}

// Double-hashes count separate 80-byte inputs to 32-byte digests, two at a time where
// TransformD80x2 is set.
void SHA256D80(unsigned char* out, const unsigned char* in, size_t count)
{
    if (sha256::TransformD80x2) {
        while (count >= 2) {
            sha256::TransformD80x2(out, in);
            out += 64;
            in += 160;
            count -= 2;
        }
    }
    // Takes the odd last input, or all of them without a two-way routine. An input of 80 bytes
    // plus padding fills two blocks and its digest one more, so each pass costs three
    // compressions.
    while (count) {
        // The inner digest gets its own buffer, so out is written only once the final digest is
        // known.
        unsigned char first[CSHA256::OUTPUT_SIZE];
        CSHA256().Write(in, 80).Finalize(first);
        CSHA256().Write(first, sizeof(first)).Finalize(out);
        out += 32;
        in += 80;
        --count;
    }
}
