// SHA-512, SHA-1, RIPEMD-160 and SHA3-256: published known answers, padding
// boundaries, split writes and the Finalize/Reset contract.
#include <crypto/ripemd160.h>
#include <crypto/sha1.h>
#include <crypto/sha3.h>
#include <crypto/sha512.h>

#include <lib/hex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// SHA3_256 takes a span, while the others take a pointer and a length. if constexpr drops the
// branch that doesn't fit H, so the tests can feed each hasher alike; n may be 0.
template <typename H>
void Feed(H& h, const unsigned char* p, size_t n)
{
    if constexpr (std::is_same_v<H, SHA3_256>) {
        h.Write(std::span{p, n});
    } else {
        h.Write(p, n);
    }
}

// Finalizes h as it stands and doesn't reset it, so a second call on the same object gives a
// different string. The array is exactly OUTPUT_SIZE long, which SHA3_256 insists on.
template <typename H>
std::string Final(H& h)
{
    unsigned char out[H::OUTPUT_SIZE];
    h.Finalize(out);
    return testlib::ToHex(out, sizeof(out));
}

template <typename H>
std::string Digest(std::span<const unsigned char> m)
{
    H h;
    Feed(h, m.data(), m.size());
    return Final(h);
}

std::span<const unsigned char> Text(std::string_view s) { return {reinterpret_cast<const unsigned char*>(s.data()), s.size()}; }

// Byte i is (7i + 3) mod 256; the boundary and split answers below hash its
// prefixes (computed with Python's hashlib).
Bytes Pattern()
{
    Bytes m(1000);
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<unsigned char>(i * 7 + 3);
    return m;
}

// 56 bytes, or 448 bits. With 64-byte blocks the 0x80 marker and the 8-byte length need 9 more, 65
// in all, so the padding spills into a second block.
constexpr std::string_view ABC448{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"};
// 112 bytes, or 896 bits, does the same for SHA-512: 112 + 1 + 16 is 129, one over its 128-byte
// block.
constexpr std::string_view ABC896{
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"};
// The tables hold views into this string rather than copies, so it must outlive them and stay
// unchanged.
const std::string MILLION_A(1000000, 'a');

struct TextCase {
    std::string_view msg;
    std::string_view digest;
};
struct PrefixCase {
    size_t len;
    std::string_view digest;
};

// Has no general definition, so a hasher listed in Hashers without its own specialization fails to
// compile instead of running with no vectors. Each specialization supplies both text and prefix.
template <typename H>
struct Vectors;

// FIPS 180-4 example messages (NIST CSRC examples) and the one-million-'a'
// message of FIPS 180-2.
template <>
struct Vectors<CSHA1> {
    static inline const std::vector<TextCase> text{
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {ABC448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {ABC896, "a49b2446a02c645bf419f995b67091253a04a259"},
        {MILLION_A, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    // A 64-byte block has room for 55 message bytes plus 9 of padding. So 55 fits one block and 56
    // needs two, 119 (64 + 55) fits two and 120 needs three; 63 to 65 straddle the block end. The
    // row for 1000 must stay last, as the split test takes its answer from the back.
    static inline const std::vector<PrefixCase> prefix{
        {55, "ddf57317ef34bfee3b6df83d359098930eb278bc"},
        {56, "a0d492bb0fc889d0eca3bc137066ab6f4f74f369"},
        {63, "c55856749bef509bdfe6bfebfc7bf4e793e82132"},
        {64, "bede92be29c3874e1b54ddc77988d606fc857a8e"},
        {65, "b05a80522b053d6dc7e0a517d0e70212c7dad11f"},
        {119, "504e27376a6e0f0dba8295b85cb25dc4dfa17d23"},
        {120, "82134b02fb3f702491be9bed581eeab59334acb2"},
        {1000, "4231a8a50a10fa9758db8ec71fdef855b751048a"},
    };
};

template <>
struct Vectors<CSHA512> {
    static inline const std::vector<TextCase> text{
        {"", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {ABC448, "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
        {ABC896, "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
        {MILLION_A, "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    };
    // The same edges for 128-byte blocks and a 16-byte length: 111 + 1 + 16 is exactly 128, so 112
    // needs a second block, and 239 and 240 repeat this one block later.
    static inline const std::vector<PrefixCase> prefix{
        {111, "68cffa6d0d76f309c9ce0d35280939f8e25990c43b7b086ccdf709be35b07d4ddba599541ff2b1c19d34ea49aeafb9659adb7ac3c0b078bb30a22d57fc6687ef"},
        {112, "d0865c524d1dddf7c23b799c413f5adcd7caefd3f66a9b49750ec81066012c25a8bcf94ddea6dc525691673097ca40e0101e897fc97218cfdb0704084e2bef4b"},
        {127, "e0b6a20f1c0c88970a9340152cd5a1c1ecf3d3b8de55102741879438079473540133b812706e5dbec322c8c9523b6fc8c6d16ee626e87ad5fe3d2916afedc369"},
        {128, "99b16f17aa0b969a5b8f08f367719d516e330ccd2660b6f0688ec031dbc783de50a1cd185a2568dba75070a2403d17d4741d163578515dfd2ff756ddfe4d47b1"},
        {129, "a1556e29185778aa5991e34b8884c840d589f0fbb4b8ed590e51e9ac4eb03a008125000db2671f8fe7f485b59a77b518670078ecb41a54b4cd02a7f1d2ca4c6d"},
        {239, "18ee83f30261c3c645d52aee6a209105b25bba39d33845ef48984cc238e4f21661fb7bd7dd4336f71c40fe87d95e5115d6c7be52e0d3e7e7877d24500b5b58df"},
        {240, "9d60ee60d29ec4fa0b9690c04c1c29413bbe3ed345639182d9d53dcc05926b77b04f4fec1562fb85182954c96b7cbb5d5e4410251ff4f352d09a2da90419fb13"},
        {1000, "00e36fccf193e59697a92b5ab24666ce6326d7fa16bf10832d0991ddc591112e9dfa6a636950ed9c4d67344a760654c2ff7785e1d60094d651038735b5dccabd"},
    };
};

// The test vectors of the RIPEMD-160 paper (Dobbertin, Bosselaers, Preneel).
template <>
struct Vectors<CRIPEMD160> {
    // The 62-character message needs a second block for its padding (62 + 9 is 71), and the
    // 80-digit one fills a block and leaves 16 bytes over.
    static inline const std::vector<TextCase> text{
        {"", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
        {"a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
        {"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {"message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
        {"abcdefghijklmnopqrstuvwxyz", "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
        {ABC448, "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "b0e20b6e3116640286ed3a87a5713079b21f5189"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
        {MILLION_A, "52783243c1697bdbe16d37f97f68f08325dc1528"},
    };
    // RIPEMD-160 pads to 64-byte blocks as SHA-1 does, though it stores the length low byte first,
    // so the same prefixes hit its edges.
    static inline const std::vector<PrefixCase> prefix{
        {55, "ced4a416d2eddc4c54a59c57fa299bc86af70de9"},
        {56, "581330764dcfaa5bbe4de58601aa56a838cc58d7"},
        {63, "f946627df85129e38a6142b694aed087f2f85d71"},
        {64, "6049fc18acb2ba0205d12fbf2ebc57628031d28c"},
        {65, "a03bc7711af42632ce8e675adbdc1d690a850f07"},
        {119, "22d9d4f2a6368b58145202e9ffa1479f0a13fd11"},
        {120, "c7ca324844fcb190fb8a9e7d843251391e2556de"},
        {1000, "462fa67a8f19c1df2d98cff47379ba31d681b572"},
    };
};

// FIPS 202 examples (NIST CSRC) for SHA3-256. Prefix 135 puts both padding
// marks in the last byte of the rate (0x86); 136 fills the rate exactly, so
// the padding takes a block of its own.
template <>
struct Vectors<SHA3_256> {
    static inline const std::vector<TextCase> text{
        {"", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
        {"abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
        {ABC448, "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376"},
        {ABC896, "916f6061fe879741ca6469b43971dfdb28b1a32dc36cb3254e812be27aad1d18"},
        {MILLION_A, "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1"},
    };
    // 7 and 8 lie around the end of the first 8-byte lane. 271 and 272 are the 135 and 136 cases
    // one block later, as 2 * 136 is 272.
    static inline const std::vector<PrefixCase> prefix{
        {7, "5a85987e2b471b18e43fc4ec332789a417b5979a1e56c9cdba59ebda022faf6d"},
        {8, "fb5960edfcf342314d52f945e86663b28b211107e69d487b001a7984c6f9a28c"},
        {135, "d9dcf1f98e49a79b0643a9e68fef48079ff8777c5e7e7f93469ded65f192ac71"},
        {136, "743bd32e775ac7387a57d4d574c89ddef5ebcb08bb5cc6b88c55a27b5035cc45"},
        {137, "01d47e8d6dce6e3dcbf1baa6f845b6ace4ef74bd17da8176ecc49bc35dbe5d21"},
        {271, "20bf2d2a8b462cf032927768963867773b04bcfdbf1419d1ac06aa23637e5b19"},
        {272, "ddeb5151c079739970e780e6257d0c4d52d83bf82c6aa8d47d5195530b5d5f4b"},
        {1000, "bd8b4d76041e0135e53fab1aaf425c7b1c129d8878ffb64cc31230ccafd7dc7c"},
    };
};

template <typename H>
class HashTest : public ::testing::Test
{
};
using Hashers = ::testing::Types<CSHA1, CSHA512, CRIPEMD160, SHA3_256>;
// GoogleTest calls GetName for each type to name its suite, as in HashTest/SHA1, where the default
// would be the type's index. A hasher added to Hashers needs a line here too.
class HasherNames
{
public:
    template <typename H>
    static std::string GetName(int)
    {
        if constexpr (std::is_same_v<H, CSHA1>) return "SHA1";
        if constexpr (std::is_same_v<H, CSHA512>) return "SHA512";
        if constexpr (std::is_same_v<H, CRIPEMD160>) return "RIPEMD160";
        if constexpr (std::is_same_v<H, SHA3_256>) return "SHA3_256";
    }
};
TYPED_TEST_SUITE(HashTest, Hashers, HasherNames);

TYPED_TEST(HashTest, PublishedVectors)
{
    for (const auto& c : Vectors<TypeParam>::text) {
        EXPECT_EQ(Digest<TypeParam>(Text(c.msg)), c.digest) << "message of " << c.msg.size() << " bytes";
    }
}

// Lengths around the point where the length field no longer fits the last
// block, and around block (or lane) ends.
TYPED_TEST(HashTest, PaddingBoundaries)
{
    const Bytes m = Pattern();
    for (const auto& c : Vectors<TypeParam>::prefix) {
        EXPECT_EQ(Digest<TypeParam>(std::span{m.data(), c.len}), c.digest) << "prefix " << c.len;
    }
}

TYPED_TEST(HashTest, SplitWritesGiveTheSameDigest)
{
    const Bytes m = Pattern();
    // The last prefix row is taken as the digest of the whole pattern; the assertion below stops
    // the test if a row for a shorter prefix ends up there.
    const std::string_view expected = Vectors<TypeParam>::prefix.back().digest;
    ASSERT_EQ(Vectors<TypeParam>::prefix.back().len, m.size());

    // Every two-way split, with an empty write at the seam.
    for (size_t k = 0; k <= m.size(); ++k) {
        TypeParam h;
        Feed(h, m.data(), k);
        // This write must leave the hasher's state as it is. At k = 1000 the pointer is one past
        // the end, which is valid because nothing is read.
        Feed(h, m.data() + k, 0);
        Feed(h, m.data() + k, m.size() - k);
        ASSERT_EQ(Final(h), expected) << "split at " << k;
    }
    // Pieces of sizes that land on and beside block and lane ends.
    constexpr size_t PIECES[] = {1, 0, 7, 8, 9, 55, 63, 64, 65, 127, 128, 129, 135, 136, 137};
    TypeParam h;
    size_t pos = 0;
    for (size_t i = 0; pos < m.size(); ++i) {
        // The pieces up to 136 sum to 927, so min cuts the next one, 137, to the 73 bytes left and
        // the loop ends. Uncapped, it would read past the pattern. The zero piece makes no
        // progress, but the one after it does, so the loop can't stall.
        const size_t n = std::min(PIECES[i % std::size(PIECES)], m.size() - pos);
        Feed(h, m.data() + pos, n);
        pos += n;
    }
    EXPECT_EQ(Final(h), expected);
}

// Finalize leaves the padded state behind: Reset starts over, while a second
// Finalize continues from the padded state.
TYPED_TEST(HashTest, FinalizeDoesNotReset)
{
    const auto abc = Text("abc");
    TypeParam h;
    Feed(h, abc.data(), abc.size());
    const std::string first = Final(h);
    EXPECT_NE(Final(h), first);

    // Needed before reuse: without it, abc would be added after the padding already taken in, and
    // the first digest wouldn't come back.
    h.Reset();
    Feed(h, abc.data(), abc.size());
    EXPECT_EQ(Final(h), first);
}

TEST(SHA512Test, SizeCountsBytesAndPadding)
{
    const Bytes m = Pattern();
    CSHA512 h;
    // 200 is one block of 128 and 72 bytes over; Size has to include the part that doesn't fill a
    // block.
    h.Write(m.data(), 200);
    EXPECT_EQ(h.Size(), 200u);
    unsigned char out[CSHA512::OUTPUT_SIZE];
    h.Finalize(out);
    // 200 bytes, 40 padding bytes to reach 112 mod 128, 16 length bytes.
    EXPECT_EQ(h.Size(), 256u);
    h.Reset();
    EXPECT_EQ(h.Size(), 0u);
}

// Keccak-f[1600] of the all-zero state, from the Keccak team's published
// intermediate values.
TEST(SHA3Test, KeccakFOfZeroState)
{
    constexpr uint64_t expected[25] = {
        0xf1258f7940e1dde7ULL, 0x84d5ccf933c0478aULL, 0xd598261ea65aa9eeULL, 0xbd1547306f80494dULL,
        0x8b284e056253d057ULL, 0xff97a42d7f8e6fd4ULL, 0x90fee5a0a44647c4ULL, 0x8c5bda0cd6192e76ULL,
        0xad30a6f71b19059cULL, 0x30935ab7d08ffc64ULL, 0xeb5aa93f2317d635ULL, 0xa9a6e6260d712103ULL,
        0x81a57c16dbcf555fULL, 0x43b831cd0347c826ULL, 0x01f22f1a11a5569fULL, 0x05e5635a21d9ae61ULL,
        0x64befef28cc970f2ULL, 0x613670957bc46611ULL, 0xb87c5a554fd00ecbULL, 0x8c3ee88a1ccf32c8ULL,
        0x940c7922ae3a2614ULL, 0x1841f924a2c509e4ULL, 0x16f53526e70465c2ULL, 0x75f644e97f30a13bULL,
        0xeaf1ff7b5ceca249ULL,
    };
    // From a zero state the first set bits come from the round constants, since the other steps
    // turn zeros into zeros, so a wrong constant shows up here.
    uint64_t st[25] = {};
    KeccakF(st);
    // Lanes are compared as 64-bit integers, so the byte order used for hash input and output
    // plays no part.
    for (int i = 0; i < 25; ++i) EXPECT_EQ(st[i], expected[i]) << "lane " << i;
}

TEST(SHA3DeathTest, FinalizeNeedsExactly32Bytes)
{
    // The lengths tried lie one byte either side of 32. The array is 33 long so that the longer
    // span stays in bounds and the size check is what ends the process.
    unsigned char out[33];
    for (size_t n : {31u, 33u}) {
        EXPECT_DEATH(SHA3_256().Finalize(std::span{out, n}), "output.size\\(\\) == OUTPUT_SIZE") << n;
    }
}

} // namespace
