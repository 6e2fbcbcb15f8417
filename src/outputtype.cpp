#include <outputtype.h>

#include <util/check.h>

namespace {

const std::string OUTPUT_TYPE_STRING_LEGACY = "legacy";
const std::string OUTPUT_TYPE_STRING_P2SH_SEGWIT = "p2sh-segwit";
const std::string OUTPUT_TYPE_STRING_BECH32 = "bech32";
const std::string OUTPUT_TYPE_STRING_BECH32M = "bech32m";
const std::string OUTPUT_TYPE_STRING_UNKNOWN = "unknown";

} // namespace

std::optional<OutputType> ParseOutputType(const std::string& type)
{
    if (type == OUTPUT_TYPE_STRING_LEGACY) return OutputType::LEGACY;
    if (type == OUTPUT_TYPE_STRING_P2SH_SEGWIT) return OutputType::P2SH_SEGWIT;
    if (type == OUTPUT_TYPE_STRING_BECH32) return OutputType::BECH32;
    if (type == OUTPUT_TYPE_STRING_BECH32M) return OutputType::BECH32M;
    return std::nullopt;
}

const std::string& FormatOutputType(OutputType type)
{
    switch (type) {
    case OutputType::LEGACY: return OUTPUT_TYPE_STRING_LEGACY;
    case OutputType::P2SH_SEGWIT: return OUTPUT_TYPE_STRING_P2SH_SEGWIT;
    case OutputType::BECH32: return OUTPUT_TYPE_STRING_BECH32;
    case OutputType::BECH32M: return OUTPUT_TYPE_STRING_BECH32M;
    case OutputType::UNKNOWN: return OUTPUT_TYPE_STRING_UNKNOWN;
    }
    Assert(false);
    return OUTPUT_TYPE_STRING_UNKNOWN;
}

std::string FormatAllOutputTypes()
{
    std::string ret;
    for (const OutputType type : SELECTABLE_OUTPUT_TYPES) {
        if (!ret.empty()) ret += ", ";
        ret += '"' + FormatOutputType(type) + '"';
    }
    return ret;
}

std::optional<OutputType> OutputTypeFromDestination(const CTxDestination& dest)
{
    if (std::holds_alternative<PKHash>(dest) || std::holds_alternative<ScriptHash>(dest)) return OutputType::LEGACY;
    if (std::holds_alternative<WitnessV0KeyHash>(dest) || std::holds_alternative<WitnessV0ScriptHash>(dest)) {
        return OutputType::BECH32;
    }
    if (std::holds_alternative<WitnessV1Taproot>(dest) || std::holds_alternative<WitnessUnknown>(dest)) {
        return OutputType::BECH32M;
    }
    return std::nullopt;
}
