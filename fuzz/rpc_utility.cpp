// The stateless raw-transaction, script, address and proof commands behind
// a command table, with fuzzed params: every failure comes back as a
// JSON-RPC error object (never another exception, never an internal bug).
// The node context is empty, so a command that needs the chain stops with
// its -32603 error.
#include <chainparams.h>
#include <json/univalue.h>
#include <node/context.h>
#include <rpc/output_script.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/txoutproof.h>
#include <rpc/util.h>

#include <string>

#include "fuzz.h"

namespace {
CRPCTable g_table;
node::NodeContext g_node;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static const bool done = [] {
        SelectParams(ChainType::REGTEST);
        RegisterOutputScriptRPCCommands(g_table);
        RegisterRawTransactionRPCCommands(g_table);
        RegisterTxoutProofRPCCommands(g_table);
        SetRPCWarmupFinished();
        return true;
    }();
    (void)done;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LLVMFuzzerInitialize(nullptr, nullptr);
    FuzzInput in{data, size};
    static const char* const methods[]{"createrawtransaction", "decoderawtransaction", "decodescript",
                                       "signrawtransactionwithkey", "getdescriptorinfo", "deriveaddresses",
                                       "validateaddress", "createmultisig", "verifytxoutproof"};
    JSONRPCRequest req;
    req.method = in.Pick(methods);
    req.context = &g_node;
    if (!req.params.read(in.RemainingString())) return 0;
    if (!req.params.is_array()) return 0;
    // Keep derivations small: a million positions is a valid but slow call.
    if (req.method == "deriveaddresses" && req.params.size() > 1 && !req.params[1].is_null()) {
        try {
            const auto [begin, end] = ParseDescriptorRange(req.params[1]);
            if (end - begin > 100) return 0;
        } catch (const UniValue&) {
        }
    }
    try {
        g_table.execute(req);
    } catch (const UniValue& error) {
        const int code{error["code"].get_int<int>()};
        if (code >= 0) __builtin_trap();
        if (error["message"].get_str().starts_with("Internal bug detected")) __builtin_trap();
    }
    return 0;
}
