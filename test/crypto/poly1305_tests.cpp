/*
 * Checks Poly1305 tags against fixed answers, then checks that the key is wiped and that wrong
 * sizes stop the process. Hex and text helpers turn the vectors into std::byte data, and Tag runs
 * one message through a new object and returns hex for comparison. Tests that split a message
 * drive the object themselves: construct it with the key, call Update as often as needed, then
 * Finalize once. The long-message test also flips a switch for the block code that lives outside
 * any object, so it has to set it back before later tests run.
 */
#include <crypto/poly1305.h>

#include <lib/hex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

namespace {

// The input is hex, so a 32-byte key is written as 64 digits. The bytes are copied, because the
// decoded vector ends with this function.
std::vector<std::byte> Bytes(std::string_view hex)
{
    const std::vector<unsigned char> v = testlib::FromHex(hex);
    return {reinterpret_cast<const std::byte*>(v.data()), reinterpret_cast<const std::byte*>(v.data()) + v.size()};
}

std::vector<std::byte> Text(std::string_view s)
{
    return {reinterpret_cast<const std::byte*>(s.data()), reinterpret_cast<const std::byte*>(s.data()) + s.size()};
}

std::string Tag(std::span<const std::byte> key, std::span<const std::byte> msg)
{
    // Finalize insists on a span of exactly TAGLEN bytes, so the vector gets its size first.
    std::vector<std::byte> tag(Poly1305::TAGLEN);
    Poly1305{key}.Update(msg).Finalize(tag);
    return testlib::ToHex(tag);
}

constexpr std::string_view IETF{
    "Any submission to the IETF intended by the Contributor for publication as all or part of an IETF Internet-Draft "
    "or RFC and any statement made within the context of an IETF activity is considered an \"IETF Contribution\". "
    "Such statements include oral statements in IETF sessions, as well as written and electronic communications made "
    "at any time or place, which are addressed to"};

// key and tag are hex and are decoded or compared as such; msg already holds raw bytes.
struct Case {
    const char* name;
    std::string_view key;
    std::vector<std::byte> msg;
    std::string_view tag;
};

// RFC 8439 section 2.5.2 and appendix A.3; #5 to #11 drive the accumulator
// to and past 2^130 - 5 to check the carries and the final reduction.
std::vector<Case> RfcCases()
{
    // The first 16 key bytes are r, little-endian, and the last 16 are s, which is added at the
    // end. R1 and R2 make r equal to 1 and 2 with s = 0, so the tag shows the reduced accumulator
    // directly; R10 makes r = 4 * 2^64 + 1.
    const std::string_view R1{"0100000000000000000000000000000000000000000000000000000000000000"};
    const std::string_view R2{"0200000000000000000000000000000000000000000000000000000000000000"};
    const std::string_view R10{"0100000000000000040000000000000000000000000000000000000000000000"};
    const std::string_view m10{
        "e33594d7505e43b900000000000000003394d7505e4379cd01000000000000000000000000000000000000000000000001000000000000"
        "000000000000000000"};
    // A full block gets 2^128 added before the multiplication. In #5 that gives (2^129 - 1) * 2 =
    // 2^130 - 2, which is 3 modulo 2^130 - 5. In #9 it gives 2^130 - 6, one below the modulus, so
    // nothing may be subtracted and the low 128 bits are 2^128 - 6, hence the leading fa. In #6
    // the sum with s passes 2^128 and the carry is dropped, leaving 3. #11 is the first three
    // blocks of #10.
    return {
        {"2.5.2", "85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b",
         Text("Cryptographic Forum Research Group"), "a8061dc1305136c6c22b8baf0c0127a9"},
        {"A.3 #1", "0000000000000000000000000000000000000000000000000000000000000000", std::vector<std::byte>(64),
         "00000000000000000000000000000000"},
        {"A.3 #2", "0000000000000000000000000000000036e5f6b5c5e06070f0efca96227a863e", Text(IETF),
         "36e5f6b5c5e06070f0efca96227a863e"},
        {"A.3 #3", "36e5f6b5c5e06070f0efca96227a863e00000000000000000000000000000000", Text(IETF),
         "f3477e7cd95417af89a6b8794c310cf0"},
        {"A.3 #4", "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0",
         Text("'Twas brillig, and the slithy toves\nDid gyre and gimble in the wabe:\nAll mimsy were the borogoves,\n"
              "And the mome raths outgrabe."),
         "4541669a7eaaee61e708dc7cbcc5eb62"},
        {"A.3 #5", R2, Bytes("ffffffffffffffffffffffffffffffff"), "03000000000000000000000000000000"},
        {"A.3 #6", "02000000000000000000000000000000ffffffffffffffffffffffffffffffff",
         Bytes("02000000000000000000000000000000"), "03000000000000000000000000000000"},
        {"A.3 #7", R1,
         Bytes("fffffffffffffffffffffffffffffffff0ffffffffffffffffffffffffffffff"
               "11000000000000000000000000000000"),
         "05000000000000000000000000000000"},
        {"A.3 #8", R1,
         Bytes("fffffffffffffffffffffffffffffffffbfefefefefefefefefefefefefefefe"
               "01010101010101010101010101010101"),
         "00000000000000000000000000000000"},
        {"A.3 #9", R2, Bytes("fdffffffffffffffffffffffffffffff"), "faffffffffffffffffffffffffffffff"},
        {"A.3 #10", R10, Bytes(m10), "14000000000000005500000000000000"},
        {"A.3 #11", R10, Bytes(m10.substr(0, 96)), "13000000000000000000000000000000"},
    };
}

TEST(Poly1305Tests, Rfc8439Vectors)
{
    for (const Case& c : RfcCases()) EXPECT_EQ(Tag(Bytes(c.key), c.msg), c.tag) << c.name;
}

// Long messages go through the four-block code where the processor has it;
// both it and the portable code must give these tags (from
// pyca/cryptography). The all-ones cases keep every limb at its largest.
TEST(Poly1305Tests, LongMessages)
{
    struct Long {
        size_t len;
        bool ones; // key and message all 0xff, else the patterns below
        std::string_view tag;
    };
    // 256 is 16 whole blocks, so four groups of four with nothing left over. 257 and 4097 leave
    // one byte, 271 and 1039 leave 15, and 1000 leaves 8, so the final short block is tested at
    // several sizes.
    const Long cases[] = {
        {256, false, "f00d4438368c98f842a979f6b729dd5f"},  {257, false, "bdba497e563724f21567d69eea6cafa3"},
        {271, false, "71c2301c2eed85ad3fbee625be3a133a"},  {1000, false, "06bbe7492502a27645d5e822d440a841"},
        {1039, false, "02413f24d1565a0f87dddbfbd16bd16e"}, {4097, false, "9c5ff80dac9545f134fcf1744ab5ee50"},
        {256, true, "c30c8c6a3af35fc6645a7e3a51df3f04"},   {1039, true, "dc336d506a592df80aa7cecf030ced10"},
        {4097, true, "f97f46e706dd5c90f92e7ee201a5c43c"},
    };
    const std::vector<std::byte> pattern_key =
        Bytes("0b2845627f9cb9d6f3102d4a6784a1bedbf815324f6c89a6c3e0fd1a3754718e");
    for (bool portable : {false, true}) {
        // Set before any object of this round is built, so a whole message is processed under one
        // setting.
        poly1305_internal::UsePortableBlocksForTesting(portable);
        for (const Long& c : cases) {
            SCOPED_TRACE(testing::Message() << c.len << (c.ones ? " ones" : " pattern") << (portable ? ", portable" : ""));
            std::vector<std::byte> msg(c.len, std::byte{0xff});
            if (!c.ones) {
                for (size_t i = 0; i < c.len; ++i) msg[i] = std::byte(static_cast<unsigned char>(i * 17 + 5));
            }
            const std::vector<std::byte> key = c.ones ? std::vector<std::byte>(32, std::byte{0xff}) : pattern_key;
            EXPECT_EQ(Tag(key, msg), c.tag);
            // Entering the long run with a partly filled buffer and a
            // non-zero accumulator.
            Poly1305 poly{key};
            // 23 bytes are one block and 7 buffered bytes. The second call must first take 9 bytes
            // to fill that block; for length 256 this leaves 224 bytes, or 14 blocks, which is not
            // a multiple of four.
            poly.Update(std::span{msg}.first(23)).Update(std::span{msg}.subspan(23));
            std::vector<std::byte> tag(Poly1305::TAGLEN);
            poly.Finalize(tag);
            EXPECT_EQ(testlib::ToHex(tag), c.tag);
        }
    }
    // Left on, the switch would keep later tests in this process on the portable code only.
    poly1305_internal::UsePortableBlocksForTesting(false);
}

TEST(Poly1305Tests, PiecesMatchOneCall)
{
    const std::vector<std::byte> key = Bytes("36e5f6b5c5e06070f0efca96227a863e00000000000000000000000000000000");
    const std::vector<std::byte> msg = Text(IETF);
    // Each pattern is repeated until the message is used up, so it needs at least one non-zero
    // size or the loop would not end.
    const std::vector<std::vector<size_t>> patterns = {{1}, {15}, {16}, {17}, {0, 3, 0, 29, 16, 1, 200}, {374, 1}};
    for (const auto& pattern : patterns) {
        Poly1305 poly{key};
        for (size_t pos = 0, i = 0; pos < msg.size(); ++i) {
            // Cuts the last piece to what is left: with pattern 17 the 375-byte text takes 22 full
            // pieces, 374 bytes, and then one byte.
            const size_t n = std::min(pattern[i % pattern.size()], msg.size() - pos);
            poly.Update(std::span{msg}.subspan(pos, n));
            pos += n;
        }
        std::vector<std::byte> tag(Poly1305::TAGLEN);
        poly.Finalize(tag);
        // Same key and text as A.3 #3, so the tag is the published one.
        EXPECT_EQ(testlib::ToHex(tag), "f3477e7cd95417af89a6b8794c310cf0") << "first piece " << pattern[0];
    }
}

TEST(Poly1305Tests, FinalizeWipesKey)
{
    const std::vector<std::byte> key = Bytes("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
    // r after clamping, then s: no 4-byte piece of either may stay behind.
    const std::vector<std::byte> secret = Bytes("85d870dfc72e2ddb1bea7746d3bb20881728e0dd7134bd840f732500c92a53fd");
    Poly1305 poly{key};
    // One full block and 4 more bytes, so Finalize still has a partial block to work through
    // before it wipes.
    poly.Update(std::vector<std::byte>(20));
    std::vector<std::byte> tag(Poly1305::TAGLEN);
    poly.Finalize(tag);
    // The object is still alive here: the wipe has to come from Finalize, not from the destructor.
    const auto* obj = reinterpret_cast<const std::byte*>(&poly);
    for (size_t i = 0; i + 4 <= secret.size(); i += 4) {
        // std::search returns the end of the range when the piece is not found, so equality means
        // it is absent from every offset in the object.
        EXPECT_EQ(std::search(obj, obj + sizeof(poly), secret.begin() + i, secret.begin() + i + 4), obj + sizeof(poly))
            << "key bytes " << i << " to " << i + 3 << " still held";
    }
}

TEST(Poly1305DeathTest, SizeChecksAreFatal)
{
    // One byte short of the 32-byte key.
    EXPECT_DEATH(Poly1305{std::vector<std::byte>(31)}, "key.size\\(\\) == KEYLEN");
    // The key has the right size here, so only the 15-byte output, one short of the tag length,
    // can stop the process.
    EXPECT_DEATH(
        {
            Poly1305 poly{std::vector<std::byte>(32)};
            std::vector<std::byte> tag(15);
            poly.Finalize(tag);
        },
        "out.size\\(\\) == TAGLEN");
}

} // namespace
