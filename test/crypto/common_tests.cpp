/*
 * Checks that WriteBE16 stores the high byte first and that ReadBE16 gets the same value back from
 * that spot.
 */
#include <crypto/common.h>

#include <gtest/gtest.h>

#include <array>

TEST(CommonTests, WriteBE16)
{
    struct Case {
        uint16_t value;
        uint8_t hi, lo;
    };
    // 0x00FF and 0xFF00 tell the two byte orders apart; 0x0000 and 0xFFFF can't.
    constexpr Case cases[] = {{0x1234, 0x12, 0x34}, {0x0000, 0x00, 0x00}, {0xFFFF, 0xFF, 0xFF}, {0x00FF, 0x00, 0xFF}, {0xFF00, 0xFF, 0x00}};
    for (const auto& c : cases) {
        // At an odd offset (no alignment), leaving the neighbours alone.
        std::array<uint8_t, 5> buf{0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        WriteBE16(buf.data() + 1, c.value);
        EXPECT_EQ(buf, (std::array<uint8_t, 5>{0xAA, c.hi, c.lo, 0xAA, 0xAA})) << std::hex << c.value;
        EXPECT_EQ(ReadBE16(buf.data() + 1), c.value);
    }
}
