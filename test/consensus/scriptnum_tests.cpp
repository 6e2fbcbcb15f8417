/*
 * Checks how script stack bytes turn into integers and back, how they cast to bool, and how script
 * verification flags are listed by name. Reading is driven by a table that pairs each encoding
 * with its rules and either a value or an expected throw. Writing is compared with fixed hex, then
 * fed back through the reader. The tests share no mutable state, so they can run in any order.
 */
#include <script/verify_flags.h>

#include <lib/hex.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using testlib::FromHex;

// Encodings in stack byte order; nullopt means the read throws.
struct ReadCase {
    const char* hex;
    bool minimal;
    // Longest input accepted, in bytes: "0000008000" throws at 4 but reads as 2147483648 at 5.
    size_t max_size;
    std::optional<int64_t> value;
};
// The low byte comes first and the top bit of the last byte is the sign. So "ff00" is 255: its
// last byte exists only to keep the sign bit clear, since "ff" alone would read as -127.
constexpr ReadCase kReads[] = {
    {"", true, 4, 0},
    {"00", true, 4, std::nullopt},      // zero padded
    {"80", true, 4, std::nullopt},      // negative zero
    {"7f00", true, 4, std::nullopt},    // 127 padded
    {"0080", true, 4, std::nullopt},    // padded negative zero
    {"ff00", true, 4, 255},
    {"8080", true, 4, -128},
    {"80", false, 4, 0},
    {"0080", false, 4, 0},
    {"7f00", false, 4, 127},
    {"81", true, 4, -1},
    {"ffffff7f", true, 4, 2147483647},
    {"ffffffff", true, 4, -2147483647},
    {"0000008000", true, 4, std::nullopt}, // five bytes over a four-byte limit
    {"0000008000", true, 5, 2147483648},
    {"ffffffff80", true, 5, -4294967295},
};

TEST(ScriptNumTests, ReadFromBytes)
{
    for (const auto& c : kReads) {
        // Decoded outside EXPECT_THROW, so only the constructor can supply the expected exception.
        const auto bytes = FromHex(c.hex);
        if (c.value) {
            EXPECT_EQ(CScriptNum(bytes, c.minimal, c.max_size).GetInt64(), *c.value) << c.hex;
        } else {
            EXPECT_THROW(CScriptNum(bytes, c.minimal, c.max_size), scriptnum_error) << c.hex;
        }
    }
}

TEST(ScriptNumTests, ErrorTexts)
{
    try {
        // No size is passed, so the default limit of four bytes applies and the fifth byte
        // overflows it.
        CScriptNum(FromHex("0102030405"), false);
        FAIL();
    } catch (const scriptnum_error& e) {
        EXPECT_STREQ(e.what(), "script number overflow");
    }
    try {
        CScriptNum(FromHex("00"), true);
        FAIL();
    } catch (const scriptnum_error& e) {
        EXPECT_STREQ(e.what(), "non-minimally encoded script number");
    }
}

TEST(ScriptNumTests, SerializeIsMinimalAndRoundTrips)
{
    // INT64_MIN has magnitude 2^63, whose top byte is already 80, so a ninth byte is needed for
    // the sign.
    const std::pair<int64_t, const char*> cases[] = {
        {0, ""}, {1, "01"}, {-1, "81"}, {127, "7f"}, {128, "8000"}, {-128, "8080"}, {255, "ff00"}, {256, "0001"},
        {-255, "ff80"}, {2147483647, "ffffff7f"}, {2147483648, "0000008000"}, {-2147483648, "0000008080"},
        {INT64_MIN, "000000000000008080"}, {INT64_MAX, "ffffffffffffff7f"},
    };
    for (const auto& [value, hex] : cases) {
        EXPECT_EQ(CScriptNum::serialize(value), FromHex(hex)) << value;
    }
    // Every number of up to four bytes reads back from its own encoding under
    // the minimal rule.
    for (int64_t v : {0LL, 1LL, -1LL, 127LL, 128LL, -129LL, 32767LL, 32768LL, 8388608LL, -2147483647LL}) {
        // Values stay within four bytes because the default limit applies; 2147483648 would
        // serialize to five and throw.
        EXPECT_EQ(CScriptNum(CScriptNum::serialize(v), true).GetInt64(), v);
    }
}

TEST(ScriptNumTests, GetIntClampsAndArithmetic)
{
    EXPECT_EQ(CScriptNum(int64_t{1} << 40).getint(), 2147483647);
    EXPECT_EQ(CScriptNum(-(int64_t{1} << 40)).getint(), -2147483647 - 1);
    const CScriptNum a(2147483647);
    // Operands fit in four bytes but results need not: 2147483648 takes five.
    EXPECT_EQ((a + 1).getvch(), FromHex("0000008000"));
    EXPECT_EQ((-a - 1).GetInt64(), -2147483648LL);
    EXPECT_TRUE(CScriptNum(5) > CScriptNum(4));
    EXPECT_TRUE(CScriptNum(0) == 0);
}

TEST(ScriptNumTests, CastToBool)
{
    // Zero of any length is false, and 80 is ignored only as the last byte, where it is a bare
    // sign. In "8000" it is an ordinary digit, so the value is true.
    const std::pair<const char*, bool> cases[] = {
        {"", false}, {"00", false}, {"0000", false}, {"80", false}, {"000080", false},
        {"01", true}, {"0001", true}, {"8000", true}, {"0080ff", true}, {"000081", true},
    };
    for (const auto& [hex, expected] : cases) EXPECT_EQ(CastToBool(FromHex(hex)), expected) << hex;
}

TEST(ScriptFlagNamesTests, NamesInOrderWithLeftover)
{
    EXPECT_TRUE(GetScriptFlagNames(0).empty());
    EXPECT_EQ(GetScriptFlagNames(SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS),
              (std::vector<std::string>{"P2SH", "WITNESS"}));
    // Bits 20 and 0 are set, yet bit 20 comes first: the order is by name, not by bit.
    EXPECT_EQ(GetScriptFlagNames(0x100001), (std::vector<std::string>{"DISCOURAGE_UPGRADABLE_PUBKEYTYPE", "P2SH"}));
    EXPECT_EQ(GetScriptFlagNames(0x200000), (std::vector<std::string>{"0x00200000"}));
    // Unnamed bits go last as one hex entry, padded to eight digits but free to grow to nine here.
    EXPECT_EQ(GetScriptFlagNames(0x1'0000'0004ULL), (std::vector<std::string>{"DERSIG", "0x100000000"}));

    const auto& table = g_script_flag_names();
    ASSERT_EQ(table.size(), 21u);
    script_verify_flags all = 0;
    // With 21 entries, the OR can equal 0x1fffff only if bits 0 to 20 are each used exactly once.
    for (const auto& [name, bit] : table) all |= script_verify_flags{1} << bit;
    EXPECT_EQ(all, 0x1fffffu);
    EXPECT_EQ(table.at("CONST_SCRIPTCODE"), 16);
    EXPECT_EQ(GetScriptFlagNames(all).size(), 21u);
}

} // namespace
