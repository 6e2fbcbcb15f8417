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

// Fixed answers, worked out apart from this code, for odd key offsets, start
// addresses and lengths that end inside each of the wide and narrow loops.
TEST(ObfuscationTest, KnownAnswersAtOddOffsetsAndLengths)
{
    struct Case {
        size_t key_offset, start, len;
        std::string_view hex;
    };
    constexpr Case cases[]{
        {0, 0, 1, "8a"},
        {3, 1, 15, "34f07c583c680c705cd8a400149034"},
        {7, 3, 17, "821ec6aa0a965eba5a46ee5232fe866232"},
        {5, 9, 63, "5eba5a46ee5232fe8662326e167a5a26ae0a0a963e22820ed632e2be66caaa76fedabae68ef2d25e2682920eb69afa864eaa6a36de4222ee7652425e066a4a"},
        {1, 2, 65, "57399b61efc9cbd97fe1c34917f1a301a789ebb13f997b29cfb1139967415351f7593bc18f692b791f016329b71103a147298b11df39dbc96fd1b37907e1b3f197"},
        {6, 33, 97, "170d9b3d278d0bd53fe5c365cfb573fde7bdeb8df7dd5b258f9513b59f05834db76d3bdd472deb755f4563056f55d39d071d8b2d177d3bc52ff5b3553fa563edd7cddb7de7cd4b15ffa503a58ff5b33da77d2bcdb71d9b654f5553f55f45c38d77"},
    };
    const Obfuscation obfuscation{KEY};
    for (const Case& c : cases) {
        alignas(16) std::array<std::byte, 256> buf;
        for (size_t i = 0; i < buf.size(); ++i) buf[i] = std::byte((i * 37 + 11) & 0xff);
        const auto before{buf};
        const std::span<std::byte> target{buf.data() + c.start, c.len};
        obfuscation(target, c.key_offset);
        EXPECT_EQ(HexStr(std::span{reinterpret_cast<const uint8_t*>(target.data()), target.size()}), c.hex)
            << "key offset " << c.key_offset << " start " << c.start << " len " << c.len;
        // Nothing outside the span is touched.
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + c.start, before.begin()));
        EXPECT_TRUE(std::equal(buf.begin() + c.start + c.len, buf.end(), before.begin() + c.start + c.len));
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
