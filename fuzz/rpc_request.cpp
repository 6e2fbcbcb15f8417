// JSON-RPC request objects and batch replies from any JSON value: parse
// either fills the request or throws a -32600 error object; the batch
// reordering puts every reply at its id or fails with a runtime error.
#include <fuzz.h>

#include <json/univalue.h>
#include <rpc/protocol.h>
#include <rpc/request.h>

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    UniValue value;
    if (!value.read(in.RemainingString())) return 0;

    JSONRPCRequest req;
    try {
        req.parse(value);
        if (!req.params.is_array() && !req.params.is_object()) __builtin_trap();
        if (!value["method"].is_str() || value["method"].get_str() != req.method) __builtin_trap();
        const UniValue reply{JSONRPCReplyObj(req.params, UniValue{}, req.id, req.json_version)};
        if (reply.find_value("result").write() != req.params.write()) __builtin_trap();
    } catch (const UniValue& error) {
        if (error["code"].get_int<int>() != RPC_ERR_INVALID_REQUEST) __builtin_trap();
        const UniValue reply{JSONRPCReplyObj(UniValue{}, error, req.id, req.json_version)};
        if (reply.find_value("error").write() != error.write()) __builtin_trap();
    }

    try {
        const std::vector<UniValue> batch{JSONRPCProcessBatchReply(value)};
        if (batch.size() != value.size()) __builtin_trap();
        for (size_t i = 0; i < batch.size(); ++i) {
            if (!batch[i].is_null() && batch[i]["id"].get_int<int>() != int(i)) __builtin_trap();
        }
    } catch (const std::runtime_error&) {
        // Includes UniValue::type_error for an id that is not a number.
    }
    return 0;
}
