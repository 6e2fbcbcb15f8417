/*
 * Checks that VectorWriter overwrites a byte vector from a start position and grows it once writes
 * run past the end. A table compares raw writes as hex, one case streams serialized values, and a
 * death test shrinks the vector under a live writer.
 */
#include <vectorwriter.h>

#include <lib/hex.h>

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

TEST(VectorWriterTests, OverwritesThenAppends)
{
    struct Case {
        std::string_view initial;
        size_t pos;
        std::vector<std::string_view> writes;
        std::string_view result;
    };
    const Case cases[] = {
        {"", 0, {"aabb"}, "aabb"},
        {"010203", 0, {"aa"}, "aa0203"},
        {"010203", 1, {"aabbcc"}, "01aabbcc"},
        {"010203", 3, {"aa"}, "010203aa"},
        // A start past the end first pads with zeros.
        {"0102", 5, {"aa"}, "0102000000aa"},
        {"", 2, {}, "0000"},
        // Each write continues where the last stopped.
        {"0102030405", 1, {"aa", "bb", "ccddee"}, "01aabbccddee"},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> v = testlib::FromHex(c.initial);
        VectorWriter w{v, c.pos};
        for (std::string_view hex : c.writes) {
            const auto bytes = testlib::FromHex(hex);
            w.write(MakeByteSpan(bytes));
        }
        EXPECT_EQ(testlib::ToHex(v), c.result) << c.initial << " @" << c.pos;
    }

    // Serialized values go in at the position.
    std::vector<unsigned char> msg = testlib::FromHex("ffffffffff");
    // The number goes in as 01 02, the vector as its length 02 and then 07 08: five bytes from
    // position 1 replace four and append one.
    VectorWriter{msg, 1} << uint16_t{0x0201} << std::vector<unsigned char>{7, 8};
    EXPECT_EQ(testlib::ToHex(msg), "ff0102020708");
}

TEST(VectorWriterTests, PositionPastTheEndIsFatal)
{
    auto shrink_under_writer = [] {
        std::vector<unsigned char> v(4);
        VectorWriter w{v, 3};
        // The writer still holds position 3 while the size is now 0, so 3 <= 0 fails on the next
        // write.
        v.clear();
        w << uint8_t{1};
    };
    EXPECT_DEATH(shrink_under_writer(), "Assertion `nPos <= vchData.size\\(\\)' failed");
}
