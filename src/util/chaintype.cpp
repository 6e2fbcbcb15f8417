/*
 * Converts networks to their names and back through two hand-kept lists, which must agree so that
 * a name survives the round trip.
 */
#include <util/chaintype.h>

#include <util/check.h>

std::string ChainTypeToString(ChainType chain)
{
    switch (chain) {
    case ChainType::MAIN:
        return "main";
    case ChainType::TESTNET:
        return "test";
    case ChainType::SIGNET:
        return "signet";
    case ChainType::REGTEST:
        return "regtest";
    case ChainType::TESTNET4:
        return "testnet4";
    }
    // The switch has no default, so only a value outside the enumerators gets here, such as a cast
    // integer 7.
    Assert(false);
    return {};
}

std::optional<ChainType> ChainTypeFromString(std::string_view chain)
{
    if (chain == "main") return ChainType::MAIN;
    if (chain == "test") return ChainType::TESTNET;
    if (chain == "signet") return ChainType::SIGNET;
    if (chain == "regtest") return ChainType::REGTEST;
    if (chain == "testnet4") return ChainType::TESTNET4;
    return std::nullopt;
}
