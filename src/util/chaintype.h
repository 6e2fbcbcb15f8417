// The networks a program can run on, and their names as the -chain option,
// the configuration file sections and the data sub-directories spell them.
// Pure functions; safe on any thread.
#ifndef VELTRIX_UTIL_CHAINTYPE_H
#define VELTRIX_UTIL_CHAINTYPE_H

#include <optional>
#include <string>
#include <string_view>

enum class ChainType {
    MAIN = 0,
    TESTNET = 1,
    SIGNET = 2,
    REGTEST = 3,
    TESTNET4 = 4,
};

// "main", "test", "signet", "regtest" or "testnet4"; any other value is a
// programming error and stops the process.
std::string ChainTypeToString(ChainType chain);

// The network of exactly one of those names (case matters); nothing for any
// other text.
std::optional<ChainType> ChainTypeFromString(std::string_view chain);

#endif // VELTRIX_UTIL_CHAINTYPE_H
