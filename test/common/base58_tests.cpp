/*
 * Checks base58 in both directions, its checksummed form, and the search for checksummed strings
 * inside longer text. Plain base58 is held against fixed pairs, while the checksum tests build
 * their input with EncodeBase58Check and so check that encoder and decoder agree. Much of the rest
 * concerns failure: which inputs are refused, how the length limit counts, and what the output
 * vector holds afterwards.
 */
#include <base58.h>

#include <lib/hex.h>

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <utility>
#include <string>
#include <vector>

using testlib::FromHex;

namespace {

// Pairs computed with Python's big integers, independent of the code under
// test (leading zero bytes as '1').
struct Pair {
    const char* hex;
    const char* b58;
};
// For example, 0x61 is 97 = 1 * 58 + 39, and the digits 1 and 39 are '2' and 'g'. In 000001 the
// two zero bytes give "11" and the value 1 gives '2'.
constexpr Pair kPairs[] = {
    {"", ""},
    {"61", "2g"},
    {"000001", "112"},
    {"0000000000", "11111"},
    {"ff", "5Q"},
    {"00ff00", "1LQX"},
    {"0102030405060708090a0b0c0d0e0f", "2drXXUifSrRnXLGbXg8E"},
    {"4c2d711642b726b04401627ca9fbac32f5c8530fb1", "5ggtxxSPy82eY5P2uyrjf4J8knsNG"},
    {"f01bf90f0f7c40b6f001b64a3f225d2453d17dd1b00270d8bf6205fd9de402da66fef2bc6b74b66e3211afdae9a8cc4ebbeef91edeed63eb0d9330e919631c6e",
     "5oS4ZmcKY1XtQ4gTAompyrCHExVcxuSo36wdpkVtLtHT4Jafxc8zNBCwWsQGP8tbwF3PJYjzPwk5yPsHioDMe8T7"},
};

} // namespace

TEST(Base58Tests, KnownPairsBothWays)
{
    for (const auto& p : kPairs) {
        const auto bytes = FromHex(p.hex);
        EXPECT_EQ(EncodeBase58(bytes), p.b58) << p.hex;
        std::vector<unsigned char> out;
        ASSERT_TRUE(DecodeBase58(std::string{p.b58}, out, 256)) << p.b58;
        EXPECT_EQ(out, bytes) << p.b58;
    }
}

TEST(Base58Tests, DecodeWhitespaceAndAlphabet)
{
    struct Case {
        std::string in;
        std::optional<std::string> hex;
    };
    const Case cases[] = {
        {"  112\n", "000001"},
        {"\t\v\f\r112 \t", "000001"},
        {"11 2", std::nullopt},
        {"10", std::nullopt},
        {"1O", std::nullopt},
        {"1I", std::nullopt},
        {"1l", std::nullopt},
        {"1\x80", std::nullopt},
        {"1\xff", std::nullopt},
        {std::string("11\0" "2", 4), std::nullopt},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& c : cases) {
        // The marker byte shows two things: a refused text leaves the output untouched, and an
        // accepted one replaces it, even with nothing.
        std::vector<unsigned char> out{0xaa};
        const bool ok = DecodeBase58(c.in, out, 100);
        EXPECT_EQ(ok, c.hex.has_value()) << c.in;
        if (c.hex) {
            EXPECT_EQ(out, FromHex(*c.hex)) << c.in;
        } else {
            EXPECT_EQ(out, std::vector<unsigned char>{0xaa}) << "output written on failure: " << c.in;
        }
    }
}

TEST(Base58Tests, DecodeLengthLimit)
{
    std::vector<unsigned char> out;
    // The limit counts decoded bytes, and each leading '1' is one of them: "111" is three zero
    // bytes and "112" is 00 00 01, so both need a limit of 3.
    EXPECT_FALSE(DecodeBase58(std::string{"111"}, out, 2));
    EXPECT_FALSE(DecodeBase58(std::string{"112"}, out, 2));
    EXPECT_TRUE(DecodeBase58(std::string{"112"}, out, 3));
    EXPECT_TRUE(DecodeBase58(std::string{"11"}, out, 2));
    // 0xffff needs 2 bytes.
    EXPECT_FALSE(DecodeBase58(EncodeBase58(FromHex("ffff")), out, 1));
    EXPECT_TRUE(DecodeBase58(EncodeBase58(FromHex("ffff")), out, 2));
}

TEST(Base58Tests, CheckRoundTripAndCorruption)
{
    // 21 bytes: one in front and twenty after it. The limits of 21 and 20 below sit exactly at and
    // just under that size.
    const auto payload = FromHex("4c0102030405060708090a0b0c0d0e0f1011121314");
    const std::string text = EncodeBase58Check(payload);
    std::vector<unsigned char> out;
    ASSERT_TRUE(DecodeBase58Check(text, out, 21));
    EXPECT_EQ(out, payload);
    EXPECT_FALSE(DecodeBase58Check(text, out, 20)) << "payload limit excludes the checksum";
    EXPECT_TRUE(out.empty());

    static const std::string alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    for (size_t i = 0; i < text.size(); ++i) {
        std::string bad = text;
        // Moves to the next character of the alphabet, with 'z' wrapping to '1'. The text stays
        // valid base58, so a bad character cannot be the reason for the refusal.
        bad[i] = alphabet[(alphabet.find(bad[i]) + 1) % alphabet.size()];
        // Filled again in each round, because the decoder is expected to clear it on failure.
        out = {1, 2, 3};
        EXPECT_FALSE(DecodeBase58Check(bad, out, 21)) << i;
        EXPECT_TRUE(out.empty()) << i;
    }

    // Valid base58 of 3 bytes or fewer has no room for a checksum.
    EXPECT_FALSE(DecodeBase58Check(EncodeBase58(FromHex("010203")), out, 100));
    // A NUL anywhere fails and leaves the output alone.
    out = {7};
    // The NUL is added as a counted string; as a C literal it would end the text and add nothing.
    EXPECT_FALSE(DecodeBase58Check(text + std::string(1, '\0'), out, 21));
    EXPECT_EQ(out, std::vector<unsigned char>{7});
    // The largest limits do not overflow the allowance.
    EXPECT_TRUE(DecodeBase58Check(text, out, 2147483647));
    EXPECT_EQ(out, payload);
}

TEST(Base58Tests, FindCheckSubstringsAtAnyOffset)
{
    const auto p21 = FromHex("4c0102030405060708090a0b0c0d0e0f1011121314");
    const auto p5 = FromHex("0000aabbcc"); // leading zero bytes become leading '1's
    const std::string a = EncodeBase58Check(p21);
    const std::string b = EncodeBase58Check(p5);
    ASSERT_TRUE(b.starts_with("11"));
    // Payload sizes in bytes, without the checksum, matching p5 and p21.
    const size_t sizes[]{5, 21};
    const auto all = [](std::span<const unsigned char>) { return true; };
    using Found = std::vector<std::pair<size_t, size_t>>;

    EXPECT_EQ(FindBase58CheckSubstrings(a, sizes, all), (Found{{0, a.size()}}));
    // Inside runs of base58 characters ('z' and 'x' are in the alphabet), and
    // on both sides of a character outside it.
    const std::string text = "zz" + a + "x" + b + "-" + a;
    // Each hit is an offset and a length. The first a follows "zz" at 2, b follows a and the "x"
    // at 3 + a.size(), and the second a comes after b and the "-".
    EXPECT_EQ(FindBase58CheckSubstrings(text, sizes, all),
              (Found{{2, a.size()}, {3 + a.size(), b.size()}, {4 + a.size() + b.size(), a.size()}}));
    // Only the sizes asked for, and only what keep accepts.
    const size_t only21[]{21};
    EXPECT_EQ(FindBase58CheckSubstrings(text, only21, all), (Found{{2, a.size()}, {4 + a.size() + b.size(), a.size()}}));
    // p21 starts with 0x4c and p5 with 0x00, so only b passes. Reading p[0] needs a payload that
    // is not empty, which the sizes 5 and 21 guarantee.
    const auto first_byte_zero = [](std::span<const unsigned char> p) { return p[0] == 0; };
    EXPECT_EQ(FindBase58CheckSubstrings(text, sizes, first_byte_zero), (Found{{3 + a.size(), b.size()}}));
    // A changed character breaks the checksum.
    std::string bad = a;
    // Picks a replacement that differs from the old character whatever that was.
    bad[5] = bad[5] == 'z' ? 'y' : 'z';
    EXPECT_TRUE(FindBase58CheckSubstrings(bad, sizes, all).empty());
    EXPECT_TRUE(FindBase58CheckSubstrings("", sizes, all).empty());
}
