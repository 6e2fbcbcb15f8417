// OutputType: the address kind a user chooses ("legacy", "p2sh-segwit",
// "bech32", "bech32m"), its names, and the kind of a destination.
// Pure functions over constant tables; any thread.
#ifndef VELTRIX_OUTPUTTYPE_H
#define VELTRIX_OUTPUTTYPE_H

#include <addresstype.h>

#include <array>
#include <optional>
#include <string>

enum class OutputType {
    LEGACY,
    P2SH_SEGWIT,
    BECH32,
    BECH32M,
    UNKNOWN,
};

static constexpr auto SELECTABLE_OUTPUT_TYPES = std::array{
    OutputType::LEGACY,
    OutputType::P2SH_SEGWIT,
    OutputType::BECH32,
    OutputType::BECH32M,
};

// Exact, case-sensitive; "unknown" is not selectable and gives nothing.
std::optional<OutputType> ParseOutputType(const std::string& str);
const std::string& FormatOutputType(OutputType type);
// "\"legacy\", \"p2sh-segwit\", \"bech32\", \"bech32m\"" for help texts.
std::string FormatAllOutputTypes();

// PKHash and ScriptHash are LEGACY, v0 witness BECH32, v1+ BECH32M; none for
// destinations without an address and for PayToAnchor.
std::optional<OutputType> OutputTypeFromDestination(const CTxDestination& dest);

#endif // VELTRIX_OUTPUTTYPE_H
