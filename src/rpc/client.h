// Client-side conversion of the words typed after an RPC method name into
// JSON parameters, by the constant table g_rpc_arg_conversions: a listed
// parameter is parsed as JSON (Json), kept as a string (String) or parsed with
// a string fallback (JsonOrString); an unlisted one is sent as a string.
// veltrix-cli and the GUI console share this code and this table.
// Thread-safe: the table is constant and nothing else is shared.
#ifndef VELTRIX_RPC_CLIENT_H
#define VELTRIX_RPC_CLIENT_H

#include <json/univalue.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class RPCArgFormat : int32_t {
    Json = 0,
    String = 1,
    JsonOrString = 2,
};

struct RPCArgConversion {
    std::string_view method_name;
    int32_t param_index;
    std::string_view param_name;
    RPCArgFormat format;
};

// The table, in its fixed order: lookups return the first matching row.
extern const std::span<const RPCArgConversion> g_rpc_arg_conversions;

// First row of the method at that position, or nullptr.
const RPCArgConversion* FindArgConversionByPosition(std::string_view method, int32_t position);
// First row of the method with that parameter name, or nullptr.
const RPCArgConversion* FindArgConversionByName(std::string_view method, std::string_view name);

// Converts one word; throws std::runtime_error "Error parsing JSON: <text>"
// when a Json parameter's text is not one JSON value.
UniValue ParseArgValue(const RPCArgConversion* row, std::string_view text);

// The words as a JSON array, one element per word.
UniValue ConvertPositionalArgs(const std::string& method, const std::vector<std::string>& args);
// name=value words as object members; the other words as the last member "args".
UniValue ConvertNamedArgs(const std::string& method, const std::vector<std::string>& args);

#endif // VELTRIX_RPC_CLIENT_H
