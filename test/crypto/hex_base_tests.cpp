/*
 * Checks hex encoding and single-digit decoding over every byte value, working out each expected
 * result separately from the functions under test, and adds a few fixed cases.
 */
#include <crypto/hex_base.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(HexBaseTests, HexStr)
{
    struct Case {
        std::vector<uint8_t> in;
        std::string out;
    };
    const Case cases[] = {
        {{}, ""},
        {{0x00, 0xff, 0x0a}, "00ff0a"},
        {{0xAB}, "ab"},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789abcdef"},
    };
    for (const auto& c : cases) EXPECT_EQ(HexStr(c.in), c.out);

    // Every byte value: two lower-case digits, high nibble first.
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    const std::string hex = HexStr(all);
    ASSERT_EQ(hex.size(), 512u);
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < 256; ++i) {
        // For 0xa7, i is 167, so hex[334] must be digits[10], which is 'a', and hex[335] must be
        // digits[7], which is '7'.
        EXPECT_EQ(hex[2 * i], digits[i >> 4]) << i;
        EXPECT_EQ(hex[2 * i + 1], digits[i & 15]) << i;
    }
}

TEST(HexBaseTests, HexDigitOverEveryCharacter)
{
    for (int c = 0; c < 256; ++c) {
        // -1 stands for a character that isn't a hex digit. Upper and lower case letters both map
        // to 10 through 15.
        int expected = -1;
        if (c >= '0' && c <= '9') expected = c - '0';
        if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
        EXPECT_EQ(HexDigit(static_cast<char>(c)), expected) << "code " << c;
    }
    // Negative signed chars are looked up by their byte value, never out of bounds.
    EXPECT_EQ(HexDigit(static_cast<char>(-1)), -1);
    EXPECT_EQ(HexDigit(static_cast<char>(-128)), -1);
    EXPECT_EQ(HexDigit('\0'), -1);
    EXPECT_EQ(HexDigit('g'), -1);
    EXPECT_EQ(HexDigit('G'), -1);
    EXPECT_EQ(HexDigit(' '), -1);
}
