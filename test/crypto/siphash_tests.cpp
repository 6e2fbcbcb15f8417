#include <crypto/siphash.h>

#include <crypto/common.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// SipHash-2-4 reference vectors from the SipHash paper (Aumasson and
// Bernstein): key bytes 00..0f, message i is the bytes 00, 01, ..., i-1.
constexpr uint64_t kPaperVectors[64] = {
    0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
    0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
    0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
    0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
    0x3f2acc7f57c29bdbULL, 0x699ae9f52cbe4794ULL, 0x4bc1b3f0968dd39cULL, 0xbb6dc91da77961bdULL,
    0xbed65cf21aa2ee98ULL, 0xd0f2cbb02e3b67c7ULL, 0x93536795e3a33e88ULL, 0xa80c038ccd5ccec8ULL,
    0xb8ad50c6f649af94ULL, 0xbce192de8a85b8eaULL, 0x17d835b85bbb15f3ULL, 0x2f2e6163076bcfadULL,
    0xde4daaaca71dc9a5ULL, 0xa6a2506687956571ULL, 0xad87a3535c49ef28ULL, 0x32d892fad841c342ULL,
    0x7127512f72f27cceULL, 0xa7f32346f95978e3ULL, 0x12e0b01abb051238ULL, 0x15e034d40fa197aeULL,
    0x314dffbe0815a3b4ULL, 0x027990f029623981ULL, 0xcadcd4e59ef40c4dULL, 0x9abfd8766a33735cULL,
    0x0e3ea96b5304a7d0ULL, 0xad0c42d6fc585992ULL, 0x187306c89bc215a9ULL, 0xd4a60abcf3792b95ULL,
    0xf935451de4f21df2ULL, 0xa9538f0419755787ULL, 0xdb9acddff56ca510ULL, 0xd06c98cd5c0975ebULL,
    0xe612a3cb9ecba951ULL, 0xc766e62cfcadaf96ULL, 0xee64435a9752fe72ULL, 0xa192d576b245165aULL,
    0x0a8787bf8ecb74b2ULL, 0x81b3e73d20b49b6fULL, 0x7fa8220ba3b2eceaULL, 0x245731c13ca42499ULL,
    0xb78dbfaf3a8d83bdULL, 0xea1ad565322a1a0bULL, 0x60e61c23a3795013ULL, 0x6606d7e446282b93ULL,
    0x6ca4ecb15c5f91e1ULL, 0x9f626da15c9625f3ULL, 0xe51b38608ef25f57ULL, 0x958a324ceb064572ULL,
};

constexpr uint64_t K0 = 0x0706050403020100ULL;
constexpr uint64_t K1 = 0x0f0e0d0c0b0a0908ULL;

std::vector<unsigned char> Counting(size_t n)
{
    std::vector<unsigned char> m(n);
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(i);
    return m;
}

uint256 CountingBlob()
{
    const auto bytes = Counting(32);
    return uint256{bytes};
}

} // namespace

TEST(SipHashTests, PaperVectorsThroughEveryWriteForm)
{
    for (size_t len = 0; len < 64; ++len) {
        const auto msg = Counting(len);

        EXPECT_EQ(CSipHasher(K0, K1).Write(msg).Finalize(), kPaperVectors[len]) << "span, len " << len;

        CSipHasher bytewise(K0, K1);
        for (unsigned char b : msg) bytewise.Write(std::span(&b, 1));
        EXPECT_EQ(bytewise.Finalize(), kPaperVectors[len]) << "byte by byte, len " << len;

        // Whole words first, then the tail as bytes; a word write must absorb
        // exactly the same as its 8 bytes.
        CSipHasher words(K0, K1);
        size_t i = 0;
        for (; i + 8 <= len; i += 8) words.Write(ReadLE64(msg.data() + i));
        words.Write(std::span(msg).subspan(i));
        EXPECT_EQ(words.Finalize(), kPaperVectors[len]) << "words, len " << len;

        // Bytes first up to a word boundary, then a word: allowed after 8 bytes.
        if (len >= 16) {
            CSipHasher mixed(K0, K1);
            mixed.Write(std::span(msg).first(8)).Write(ReadLE64(msg.data() + 8)).Write(std::span(msg).subspan(16));
            EXPECT_EQ(mixed.Finalize(), kPaperVectors[len]) << "mixed, len " << len;
        }
    }
}

TEST(SipHashTests, FinalizeDoesNotEndTheMessage)
{
    const auto msg = Counting(63);
    CSipHasher h(K0, K1);
    h.Write(std::span(msg).first(20));
    const uint64_t first = h.Finalize();
    EXPECT_EQ(h.Finalize(), first);
    EXPECT_EQ(first, kPaperVectors[20]);
    h.Write(std::span(msg).subspan(20));
    EXPECT_EQ(h.Finalize(), kPaperVectors[63]);
}

TEST(SipHashTests, LengthByteWrapsModulo256)
{
    // Generated with an independent implementation written from the paper:
    // the final word carries the length modulo 256.
    std::vector<unsigned char> msg300(300);
    for (size_t i = 0; i < msg300.size(); ++i) msg300[i] = static_cast<unsigned char>(i * 7 + 3);
    EXPECT_EQ(CSipHasher(K0, K1).Write(msg300).Finalize(), 0x6b980e7bdae1c797ULL);

    const auto msg256 = Counting(256);
    EXPECT_EQ(CSipHasher(K0, K1).Write(msg256).Finalize(), 0x999d0526d2a7bfd7ULL);

    // Words across the wrap: the counter stays on the 8-byte grid as it
    // passes 256, so word writes go on being accepted (248 bytes, 32 zeros).
    CSipHasher h(K0, K1);
    h.Write(std::span(msg256).first(248));
    for (int i = 0; i < 4; ++i) h.Write(uint64_t{0});
    EXPECT_EQ(h.Finalize(), 0x20040b97cf2a473cULL);
}

TEST(SipHashTests, PresaltedEqualsIncremental)
{
    // Known answers: 32 counting bytes is paper vector 32; with the extra word
    // 0x23222120 the message is the 36 counting bytes of vector 36.
    const PresaltedSipHasher presalted(K0, K1);
    EXPECT_EQ(presalted(CountingBlob()), kPaperVectors[32]);
    EXPECT_EQ(presalted(CountingBlob(), 0x23222120U), kPaperVectors[36]);

    std::mt19937_64 rng(42);
    for (int round = 0; round < 200; ++round) {
        const uint64_t k0 = rng(), k1 = rng();
        std::array<unsigned char, 36> bytes;
        for (auto& b : bytes) b = static_cast<unsigned char>(rng());
        const uint256 val{std::span(bytes).first(32)};
        const uint32_t extra = ReadLE32(bytes.data() + 32);
        const PresaltedSipHasher h(k0, k1);
        EXPECT_EQ(h(val), CSipHasher(k0, k1).Write(std::span(bytes).first(32)).Finalize());
        EXPECT_EQ(h(val, extra), CSipHasher(k0, k1).Write(bytes).Finalize());
    }
}

TEST(SipHashDeathTest, WordOffTheEightByteGridStops)
{
    const unsigned char three[3] = {1, 2, 3};
    EXPECT_DEATH(
        {
            CSipHasher h(K0, K1);
            h.Write(three);
            h.Write(uint64_t{0});
        },
        "Assertion `m_count % 8 == 0' failed");
}
