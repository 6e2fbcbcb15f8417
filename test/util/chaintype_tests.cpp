/*
 * Pins the names of the ChainType values: one table is checked in both directions, near misses
 * must parse to nothing, and a value outside the table must stop the process.
 */
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {
struct NameCase {
    ChainType chain;
    std::string_view name;
};
constexpr NameCase kNames[] = {
    {ChainType::MAIN, "main"},
    {ChainType::TESTNET, "test"},
    {ChainType::SIGNET, "signet"},
    {ChainType::REGTEST, "regtest"},
    {ChainType::TESTNET4, "testnet4"},
};
} // namespace

TEST(ChainTypeTests, NamesBothWays)
{
    for (const auto& c : kNames) {
        EXPECT_EQ(ChainTypeToString(c.chain), c.name);
        EXPECT_EQ(ChainTypeFromString(c.name), c.chain) << c.name;
    }
    EXPECT_EQ(static_cast<int>(ChainType::TESTNET4), 4);
}

TEST(ChainTypeTests, OnlyExactNamesParse)
{
    // "testnet" is refused because TESTNET is called "test".
    for (std::string_view bad : {"Main", "MAIN", "testnet", "", " main", "main ", "test4", "signet\n"}) {
        EXPECT_EQ(ChainTypeFromString(bad), std::nullopt) << bad;
    }
    // An embedded NUL does not end the name.
    EXPECT_EQ(ChainTypeFromString(std::string_view{"main\0", 5}), std::nullopt);
}

TEST(ChainTypeDeathTest, UnknownValueStops)
{
    // 5 is one past TESTNET4, which the first test pins to 4.
    EXPECT_DEATH(ChainTypeToString(static_cast<ChainType>(5)), "Assertion `false' failed");
}
