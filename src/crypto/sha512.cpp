/*
 * Hashes a message in 128-byte blocks, each folded by Transform into the eight chaining words in
 * s. Write passes buf and the running count in bytes to WriteToBlocks, whose callback runs
 * Transform over whole blocks in message order. Finalize sends the padding and the length field
 * through the same Write, so the last block takes the ordinary path, and then serialises s.
 */
#include <crypto/sha512.h>

#include <crypto/block_buffer.h>

#include <crypto/common.h>

#include <bit>
#include <cstring>

namespace {

// FIPS 180-4 4.2.3: first 64 bits of the fractional parts of the cube roots
// of the first 80 primes.
constexpr uint64_t K[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

// Each 1 bit of x selects the bit of y, each 0 bit that of z. For x = 1100, y = 1010, z = 0110 the
// result is 1010.
constexpr uint64_t Ch(uint64_t x, uint64_t y, uint64_t z) { return z ^ (x & (y ^ z)); }
// A result bit is 1 when at least two of the three inputs have it set.
constexpr uint64_t Maj(uint64_t x, uint64_t y, uint64_t z) { return (x & y) | (z & (x | y)); }
constexpr uint64_t Sigma0(uint64_t x) { return std::rotr(x, 28) ^ std::rotr(x, 34) ^ std::rotr(x, 39); }
constexpr uint64_t Sigma1(uint64_t x) { return std::rotr(x, 14) ^ std::rotr(x, 18) ^ std::rotr(x, 41); }
// The lower-case pair expands the message schedule and ends in a shift, which drops bits; the
// upper-case pair serves the rounds and only rotates.
constexpr uint64_t sigma0(uint64_t x) { return std::rotr(x, 1) ^ std::rotr(x, 8) ^ (x >> 7); }
constexpr uint64_t sigma1(uint64_t x) { return std::rotr(x, 19) ^ std::rotr(x, 61) ^ (x >> 6); }

// One round; k is the round constant plus the schedule word. Callers rotate
// the roles of the eight variables instead of moving values.
inline void Round(uint64_t a, uint64_t b, uint64_t c, uint64_t& d, uint64_t e, uint64_t f, uint64_t g, uint64_t& h, uint64_t k)
{
    // Both sums are taken before d and h are overwritten, because t1 needs the old h. These two
    // are the only variables a round changes.
    const uint64_t t1 = h + Sigma1(e) + Ch(e, f, g) + k;
    const uint64_t t2 = Sigma0(a) + Maj(a, b, c);
    d += t1;
    h = t1 + t2;
}

// chunk must hold 128 readable bytes. s is both the input state and the result.
void Transform(uint64_t* s, const unsigned char* chunk)
{
    uint64_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    // The schedule lives in a 16-word ring: word t replaces word t - 16,
    // computed just before the round that needs it.
    uint64_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = ReadBE64(chunk + 8 * i);
    for (int j = 0; j < 80; j += 16) {
        const auto W = [&](int i) {
            // The first pass uses the message words as loaded. Later, w[i] still holds word t -
            // 16, so += supplies that term, and the other indices are t - 2, t - 7 and t - 15. For
            // t = 16 these are slots 14, 9 and 1; for t = 31 they are 13, 8 and 0, already
            // replaced by words 29, 24 and 16. W therefore has to run once per slot, in rising
            // order.
            if (j) w[i] += sigma1(w[(i + 14) & 15]) + w[(i + 9) & 15] + sigma0(w[(i + 1) & 15]);
            return w[i];
        };
        // Each call shifts the names by one place: the h just written is the next round's a, and
        // the d its e. After eight calls the names line up again, so every pass of 16 starts with
        // the same assignment.
        Round(a, b, c, d, e, f, g, h, K[j + 0] + W(0));
        Round(h, a, b, c, d, e, f, g, K[j + 1] + W(1));
        Round(g, h, a, b, c, d, e, f, K[j + 2] + W(2));
        Round(f, g, h, a, b, c, d, e, K[j + 3] + W(3));
        Round(e, f, g, h, a, b, c, d, K[j + 4] + W(4));
        Round(d, e, f, g, h, a, b, c, K[j + 5] + W(5));
        Round(c, d, e, f, g, h, a, b, K[j + 6] + W(6));
        Round(b, c, d, e, f, g, h, a, K[j + 7] + W(7));
        Round(a, b, c, d, e, f, g, h, K[j + 8] + W(8));
        Round(h, a, b, c, d, e, f, g, K[j + 9] + W(9));
        Round(g, h, a, b, c, d, e, f, K[j + 10] + W(10));
        Round(f, g, h, a, b, c, d, e, K[j + 11] + W(11));
        Round(e, f, g, h, a, b, c, d, K[j + 12] + W(12));
        Round(d, e, f, g, h, a, b, c, K[j + 13] + W(13));
        Round(c, d, e, f, g, h, a, b, K[j + 14] + W(14));
        Round(b, c, d, e, f, g, h, a, K[j + 15] + W(15));
    }
    // s has kept the incoming state until now; adding it makes the block step hard to run
    // backwards.
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
    s[5] += f;
    s[6] += g;
    s[7] += h;
}

// FIPS 180-4 5.3.5.
void Initialize(uint64_t* s)
{
    s[0] = 0x6a09e667f3bcc908ULL;
    s[1] = 0xbb67ae8584caa73bULL;
    s[2] = 0x3c6ef372fe94f82bULL;
    s[3] = 0xa54ff53a5f1d36f1ULL;
    s[4] = 0x510e527fade682d1ULL;
    s[5] = 0x9b05688c2b3e6c1fULL;
    s[6] = 0x1f83d9abfb41bd6bULL;
    s[7] = 0x5be0cd19137e2179ULL;
}

// The 0x80 marker followed by zeros, long enough for the longest padding, 128 bytes.
constexpr unsigned char PAD[128] = {0x80};

} // namespace

CSHA512::CSHA512() { Initialize(s); }

CSHA512& CSHA512::Write(const unsigned char* data, size_t len)
{
    WriteToBlocks<128>(buf, bytes, data, len, [this](const unsigned char* blocks, size_t n) {
        for (size_t i = 0; i < n; ++i) Transform(s, blocks + 128 * i);
    });
    return *this;
}

void CSHA512::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    unsigned char sizedesc[16] = {0};
    // The message length in bits, big-endian. It is taken before the padding is written, since
    // that write moves bytes on.
    WriteBE64(sizedesc + 8, bytes << 3);
    // Pads to 112 bytes modulo 128, leaving room for the 16-byte length. A remainder of 3 gives
    // 109 bytes, 111 gives just 1, and 112 gives 128, which spills into an extra block.
    Write(PAD, 1 + ((239 - (bytes % 128)) % 128));
    Write(sizedesc, 16);
    for (int i = 0; i < 8; ++i) WriteBE64(hash + 8 * i, s[i]);
}

CSHA512& CSHA512::Reset()
{
    // buf can keep its old contents, as WriteToBlocks is told the position only through bytes.
    bytes = 0;
    Initialize(s);
    return *this;
}
