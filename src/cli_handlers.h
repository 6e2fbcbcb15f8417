// The request handlers of veltrix-cli: each turns the command line into one
// request or a batch, and the parsed answer into the reply object to print
// (members "result", "error" and "id"). Also the -getinfo summary text.
// A handler serves one call: BuildRequest once, then HandleReply once, on
// one thread. HandleReply throws std::runtime_error (or UniValue::type_error)
// on an answer of the wrong shape; it never crashes on one.
#ifndef VELTRIX_CLI_HANDLERS_H
#define VELTRIX_CLI_HANDLERS_H

#include <json/univalue.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* DEFAULT_COLOR_SETTING{"auto"};
inline constexpr int MAX_DETAIL_LEVEL{4};

class BaseRequestHandler
{
public:
    virtual ~BaseRequestHandler() = default;
    virtual UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) = 0;
    virtual UniValue HandleReply(const UniValue& reply) = 0;
};

// An ordinary call, positional or (with -named) named.
std::unique_ptr<BaseRequestHandler> MakeDefaultRequestHandler();
std::unique_ptr<BaseRequestHandler> MakeGetinfoRequestHandler();
std::unique_ptr<BaseRequestHandler> MakeAddrinfoRequestHandler();
// Takes [blocks, address] or [blocks, address, tries].
std::unique_ptr<BaseRequestHandler> MakeGenerateToAddressRequestHandler();
std::unique_ptr<BaseRequestHandler> MakeNetinfoRequestHandler();
std::string NetinfoHelpText();

// Replaces a merged -getinfo result by its text (colours by -color); an
// object with an "error" stays as it is.
void PrintGetinfoResult(UniValue& result);

#endif // VELTRIX_CLI_HANDLERS_H
