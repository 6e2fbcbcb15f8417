// Server answers as veltrix-cli reads them: every handler's HandleReply, the
// batch ordering, the -getinfo text and the text of an error. An answer of
// the wrong shape may only raise a runtime error; nothing may crash or hang.
#include <cli_handlers.h>
#include <rpc/request.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    const int which{in.IntegralInRange<int>(0, 4)};
    const int level{in.IntegralInRange<int>(0, 5)};
    const std::string text{in.RemainingString()};
    UniValue answer;
    if (!answer.read(text)) return 0;

    try {
        JSONRPCProcessBatchReply(answer);
    } catch (const std::runtime_error&) {
    }

    // Whatever the server's error holds, its text reaches the terminal with
    // no control character but the line feed, and never empty.
    const std::string error_text{RpcErrorText(answer)};
    if (error_text.empty()) std::abort();
    for (const char c : error_text) {
        const auto byte{static_cast<unsigned char>(c)};
        if ((byte < 0x20 && c != '\n') || byte == 0x7f) std::abort();
    }

    std::unique_ptr<BaseRequestHandler> handler;
    std::vector<std::string> words;
    switch (which) {
    case 0: handler = MakeDefaultRequestHandler(); break;
    case 1: handler = MakeGetinfoRequestHandler(); break;
    case 2: handler = MakeAddrinfoRequestHandler(); break;
    case 3:
        handler = MakeGenerateToAddressRequestHandler();
        words = {"1", "bcrt1qaddress"};
        break;
    default:
        handler = MakeNetinfoRequestHandler();
        words = {std::to_string(level), "outonly"};
        if (level == 0) words.pop_back();
        break;
    }
    try {
        handler->BuildRequest(which == 0 ? "getblockcount" : "", words);
        UniValue reply{handler->HandleReply(answer)};
        if (which == 1 && reply["error"].is_null()) {
            UniValue result{reply["result"]};
            PrintGetinfoResult(result);
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
