#include <crypto/sha1.h>

#include <crypto/block_buffer.h>

#include <crypto/common.h>

#include <bit>
#include <cstring>

namespace {

constexpr uint32_t K1 = 0x5a827999ul;
constexpr uint32_t K2 = 0x6ed9eba1ul;
constexpr uint32_t K3 = 0x8f1bbcdcul;
constexpr uint32_t K4 = 0xca62c1d6ul;

constexpr uint32_t f1(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
constexpr uint32_t f2(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
constexpr uint32_t f3(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (d & (b | c)); }

// One round: e becomes the new a and b is rotated in place; callers then
// rotate the roles of the five variables instead of moving values.
inline void Round(uint32_t a, uint32_t& b, uint32_t& e, uint32_t f, uint32_t k, uint32_t w)
{
    e += std::rotl(a, 5) + f + k + w;
    b = std::rotl(b, 30);
}

void Transform(uint32_t* s, const unsigned char* chunk)
{
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4];
    // 16-word ring: word t replaces word t - 16 just before round t.
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = ReadBE32(chunk + 4 * i);
    // Round t's schedule word; t is a literal, so the choice folds away.
    const auto W = [&w](int t) {
        if (t >= 16) w[t & 15] = std::rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
        return w[t & 15];
    };
    // Five rounds from round t, after which the variables are back in place.
#define VELTRIX_SHA1_FIVE(F, K, t)               \
    Round(a, b, e, F(b, c, d), K, W(t));         \
    Round(e, a, d, F(a, b, c), K, W((t) + 1));   \
    Round(d, e, c, F(e, a, b), K, W((t) + 2));   \
    Round(c, d, b, F(d, e, a), K, W((t) + 3));   \
    Round(b, c, a, F(c, d, e), K, W((t) + 4))

    VELTRIX_SHA1_FIVE(f1, K1, 0);
    VELTRIX_SHA1_FIVE(f1, K1, 5);
    VELTRIX_SHA1_FIVE(f1, K1, 10);
    VELTRIX_SHA1_FIVE(f1, K1, 15);
    VELTRIX_SHA1_FIVE(f2, K2, 20);
    VELTRIX_SHA1_FIVE(f2, K2, 25);
    VELTRIX_SHA1_FIVE(f2, K2, 30);
    VELTRIX_SHA1_FIVE(f2, K2, 35);
    VELTRIX_SHA1_FIVE(f3, K3, 40);
    VELTRIX_SHA1_FIVE(f3, K3, 45);
    VELTRIX_SHA1_FIVE(f3, K3, 50);
    VELTRIX_SHA1_FIVE(f3, K3, 55);
    VELTRIX_SHA1_FIVE(f2, K4, 60);
    VELTRIX_SHA1_FIVE(f2, K4, 65);
    VELTRIX_SHA1_FIVE(f2, K4, 70);
    VELTRIX_SHA1_FIVE(f2, K4, 75);
#undef VELTRIX_SHA1_FIVE

    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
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

CSHA1::CSHA1() { Initialize(s); }

CSHA1& CSHA1::Write(const unsigned char* data, size_t len)
{
    WriteToBlocks<64>(buf, bytes, data, len, [this](const unsigned char* blocks, size_t n) {
        for (size_t i = 0; i < n; ++i) Transform(s, blocks + 64 * i);
    });
    return *this;
}

void CSHA1::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    unsigned char sizedesc[8];
    WriteBE64(sizedesc, bytes << 3);
    Write(PAD, 1 + ((119 - (bytes % 64)) % 64));
    Write(sizedesc, 8);
    for (int i = 0; i < 5; ++i) WriteBE32(hash + 4 * i, s[i]);
}

CSHA1& CSHA1::Reset()
{
    bytes = 0;
    Initialize(s);
    return *this;
}
