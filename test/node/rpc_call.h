// Calling commands of a table in-process, as the JSON-RPC server would:
// params as JSON text, the node context as the request's context, and a
// failure read back as {code, message}.
#ifndef VELTRIX_TEST_NODE_RPC_CALL_H
#define VELTRIX_TEST_NODE_RPC_CALL_H

#include <json/univalue.h>
#include <rpc/request.h>
#include <rpc/server.h>

#include <gtest/gtest.h>

#include <any>
#include <string>
#include <utility>

namespace rpctest {

inline JSONRPCRequest Request(const std::string& method, const std::string& params, std::any context)
{
    JSONRPCRequest req;
    req.method = method;
    EXPECT_TRUE(req.params.read(params)) << params;
    req.context = std::move(context);
    return req;
}

// A failure is reported as a test failure with the error, then rethrown.
inline UniValue Call(const CRPCTable& table, const std::string& method, const std::string& params, std::any context)
{
    try {
        return table.execute(Request(method, params, std::move(context)));
    } catch (const UniValue& e) {
        ADD_FAILURE() << method << " " << params << ": " << e.write();
        throw;
    }
}

// {code, message} of a failing call; {0, ""} when it succeeds.
inline std::pair<int, std::string> Error(const CRPCTable& table, const std::string& method, const std::string& params,
                                         std::any context)
{
    try {
        table.execute(Request(method, params, std::move(context)));
    } catch (const UniValue& e) {
        return {e.find_value("code").get_int<int>(), e.find_value("message").get_str()};
    }
    return {0, ""};
}

inline std::string Q(const std::string& s) { return "\"" + s + "\""; }
inline bool Has(const UniValue& o, const std::string& key) { return !o.find_value(key).is_null(); }

} // namespace rpctest

#endif // VELTRIX_TEST_NODE_RPC_CALL_H
