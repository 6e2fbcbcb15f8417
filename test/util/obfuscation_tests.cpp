#include <util/obfuscation.h>

#include <serialize.h>
#include <streams.h>

#include <lib/expect.h>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <string_view>
#include <vector>

namespace {

using testlib::ExpectIosFailure;

constexpr std::array<std::byte, 8> KEY{std::byte{0x81}, std::byte{0x02}, std::byte{0x43}, std::byte{0x04},
                                       std::byte{0xa5}, std::byte{0x06}, std::byte{0xc7}, std::byte{0xf8}};

// The byte rule spelled out: byte i takes key byte (offset + i) mod 8.
std::vector<std::byte> ReferenceXor(std::vector<std::byte> data, size_t key_offset)
{
    for (size_t i = 0; i < data.size(); ++i) data[i] ^= KEY[(key_offset + i) % 8];
    return data;
}

// Every start alignment, key offset and length up to past two 64-byte passes
// of the word loop, against the byte rule.
TEST(ObfuscationTest, MatchesByteRuleForEveryAlignmentOffsetAndLength)
{
    const Obfuscation obfuscation{KEY};
    alignas(8) std::array<std::byte, 8 + 160> storage;
    for (size_t align = 0; align < 8; ++align) {
        for (size_t key_offset = 0; key_offset < 17; ++key_offset) {
            for (size_t len = 0; len <= 150; ++len) {
                std::vector<std::byte> plain(len);
                for (size_t i = 0; i < len; ++i) plain[i] = std::byte(i * 7 + align + key_offset);
                std::span<std::byte> target{storage.data() + align, len};
                std::copy(plain.begin(), plain.end(), target.begin());
                obfuscation(target, key_offset);
                ASSERT_TRUE(std::equal(target.begin(), target.end(), ReferenceXor(plain, key_offset).begin()))
                    << "align " << align << " key offset " << key_offset << " len " << len;
            }
        }
    }
}

TEST(ObfuscationTest, ZeroKeyIsInactiveAndChangesNothing)
{
    const Obfuscation none;
    EXPECT_FALSE(none);
    EXPECT_FALSE((Obfuscation{std::array<std::byte, 8>{}}));
    EXPECT_TRUE(Obfuscation{KEY});
    // One non-zero byte anywhere is enough to be active.
    std::array<std::byte, 8> last_only{};
    last_only[7] = std::byte{1};
    EXPECT_TRUE(Obfuscation{last_only});

    std::vector<std::byte> data(37, std::byte{0x5a});
    none(data, 3);
    EXPECT_EQ(data, std::vector<std::byte>(37, std::byte{0x5a}));
    EXPECT_EQ(none.HexKey(), "0000000000000000");
}

TEST(ObfuscationTest, SerializesAsEightByteVector)
{
    const Obfuscation obfuscation{KEY};
    EXPECT_EQ(obfuscation.HexKey(), "81024304a506c7f8");

    DataStream ss;
    ss << obfuscation;
    ASSERT_EQ(ss.size(), 9u);
    EXPECT_EQ(ss[0], std::byte{0x08});
    EXPECT_TRUE(std::equal(KEY.begin(), KEY.end(), ss.begin() + 1));

    Obfuscation back;
    ss >> back;
    EXPECT_EQ(back.HexKey(), obfuscation.HexKey());
    std::vector<std::byte> data(20, std::byte{0});
    back(data, 5);
    EXPECT_EQ(data, ReferenceXor(std::vector<std::byte>(20), 5));
}

TEST(ObfuscationTest, RejectsKeysOfOtherLengths)
{
    for (const size_t len : {0, 7, 9}) {
        DataStream ss;
        ss << std::vector<std::byte>(len, std::byte{1});
        Obfuscation obfuscation;
        ExpectIosFailure([&] { ss >> obfuscation; }, "Obfuscation key size should be exactly 8 bytes long");
        EXPECT_FALSE(obfuscation) << len;
    }
}

} // namespace
