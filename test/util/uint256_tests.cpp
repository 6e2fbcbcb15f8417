/*
 * Checks how uint256 and uint160 store bytes, turn them into hex text and back, and compare. Hex
 * text runs from the last stored byte to the first, while ordering starts at byte 0, and the tests
 * pin both directions so that neither can flip unnoticed. Strict parsing and lenient user parsing
 * each run over a table of accepted and rejected input. Constructing from bytes of the wrong
 * length must abort the process.
 */
#include <uint256.h>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::string kZeros(64, '0');
// Byte 31 (the first two digits) is 0x01, byte 0 (the last two) is 0xef.
const std::string kSample = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Needs an index from 0 to 31, since the write goes straight through data(). The other bytes stay
// zero because a default-constructed value is null.
uint256 WithByte(int index, uint8_t value)
{
    uint256 v;
    v.data()[index] = value;
    return v;
}

} // namespace

TEST(Uint256Tests, HexTextIsLastByteFirst)
{
    EXPECT_EQ(uint256().GetHex(), kZeros);
    EXPECT_TRUE(uint256().IsNull());
    EXPECT_EQ(uint160().GetHex(), std::string(40, '0'));

    EXPECT_EQ(WithByte(0, 0x01).GetHex(), std::string(63, '0') + "1");
    EXPECT_EQ(WithByte(31, 0xAB).GetHex(), "ab" + std::string(62, '0'));
    EXPECT_EQ(WithByte(31, 0xAB).ToString(), WithByte(31, 0xAB).GetHex());
    // With one nonzero byte at each index in turn, a null check that skipped a byte would fail
    // here.
    for (int i = 0; i < 32; ++i) EXPECT_FALSE(WithByte(i, 0x80).IsNull()) << i;

    std::array<unsigned char, 20> bytes20{};
    bytes20[0] = 0x12;
    bytes20[19] = 0xfe;
    const uint160 h160{bytes20};
    EXPECT_EQ(h160.GetHex(), "fe" + std::string(36, '0') + "12");
    EXPECT_EQ(h160.ToString(), h160.GetHex());
    EXPECT_FALSE(h160.IsNull());
}

TEST(Uint256Tests, FromHex)
{
    struct Case {
        std::string in;
        bool ok;
    };
    const Case cases[] = {
        {kSample, true},
        {"0123456789ABCDEF0123456789abcdef0123456789AbCdEf0123456789abcdef", true},
        {kZeros, true},
        {std::string(64, 'f'), true},
        {kSample.substr(1), false},             // 63 digits
        {kSample + "0", false},                 // 65 digits
        {"0x" + kSample.substr(2), false},      // a prefix is not a digit
        {"g" + kSample.substr(1), false},
        {kSample.substr(0, 63) + " ", false},
        {" " + kSample.substr(1), false},
        {kSample.substr(0, 32) + std::string(1, '\0') + kSample.substr(33), false},
        {kSample.substr(0, 10) + "\xe9" + kSample.substr(11), false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto parsed = uint256::FromHex(c.in);
        // Stops the test on a mismatch, so parsed is never dereferenced below while empty.
        ASSERT_EQ(parsed.has_value(), c.ok) << '"' << c.in << '"';
        if (c.ok) {
            std::string lower = c.in;
            // GetHex prints lower case, so the input is folded before comparing; the cast is
            // needed because std::tolower is undefined for negative char values.
            for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(parsed->GetHex(), lower);
        }
    }

    // The last two digits make byte 0, the first two byte 31.
    const auto v = uint256::FromHex(kSample);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->data()[0], 0xef);
    EXPECT_EQ(v->data()[1], 0xcd);
    EXPECT_EQ(v->data()[31], 0x01);
}

TEST(Uint256Tests, FromUserHex)
{
    const std::string digits64 = kSample;
    struct Case {
        std::string in;
        std::optional<std::string> hex; // GetHex of the result
    };
    // Short input is filled with zeros on the left: 0x0abc has four digits, so 60 zeros precede
    // 0abc. The prefix does not count towards the 64-digit limit.
    const Case cases[] = {
        {"", kZeros},
        {"0x", kZeros},
        {"1", std::string(63, '0') + "1"},
        {"0x1", std::string(63, '0') + "1"},
        {"abc", std::string(61, '0') + "abc"},
        {"ABC", std::string(61, '0') + "abc"},
        {"0x0abc", std::string(61, '0') + "abc"},
        {digits64, digits64},
        {"0x" + digits64, digits64},
        {digits64 + "0", std::nullopt},
        {"0x" + digits64 + "0", std::nullopt},
        {"0X1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x 1", std::nullopt},
        {"0x0x1", std::nullopt},
        {"-1", std::nullopt},
        {"xyz", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = uint256::FromUserHex(c.in);
        ASSERT_EQ(parsed.has_value(), c.hex.has_value()) << '"' << c.in << '"';
        if (parsed) {
            EXPECT_EQ(parsed->GetHex(), *c.hex) << '"' << c.in << '"';
        }
    }
}

TEST(Uint256Tests, OrderIsByteWiseFromByteZero)
{
    const uint256 low_byte = WithByte(0, 0x01);   // prints as ...01
    const uint256 high_byte = WithByte(31, 0x01); // prints as 01...
    // Byte 0 is compared first, 0x01 against 0x00, so the value whose text reads as the smaller
    // number is the greater one.
    EXPECT_GT(low_byte, high_byte);
    EXPECT_LT(high_byte, low_byte);
    EXPECT_LT(uint256(), high_byte);
    EXPECT_LT(WithByte(0, 0x7f), WithByte(0, 0x80)); // unsigned bytes
    EXPECT_EQ(WithByte(5, 9), WithByte(5, 9));
    EXPECT_NE(WithByte(5, 9), WithByte(6, 9));
}

TEST(Uint256Tests, BytesAreKeptInGivenOrder)
{
    std::vector<unsigned char> bytes(32);
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<unsigned char>(i + 1);
    const uint256 v{bytes};
    EXPECT_TRUE(std::equal(v.begin(), v.end(), bytes.begin(), bytes.end()));
    EXPECT_EQ(v.size(), 32u);
    // An empty optional never equals a value, so a failed parse fails here too.
    EXPECT_EQ(uint256::FromHex(v.GetHex()), v);
}

TEST(Uint256DeathTest, WrongLengthStops)
{
    const std::vector<unsigned char> short_bytes(31);
    // One byte over the 20 of uint160; the vector above is one short of the 32 of uint256.
    const std::vector<unsigned char> long_bytes(21);
    EXPECT_DEATH(uint256{short_bytes}, "Assertion `vch.size\\(\\) == WIDTH' failed");
    EXPECT_DEATH(uint160{long_bytes}, "Assertion `vch.size\\(\\) == WIDTH' failed");
}
