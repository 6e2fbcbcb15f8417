// Stand-ins for the getblockchaininfo and getdeploymentinfo definitions
// until their command bodies land: each fails with an internal error that
// names it, which REST answers with 500.
#include <rpc/blockchain.h>

#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>

// Calling this function only builds the help object; the lambda inside it is what runs when the
// command is invoked.
RPCHelpMan getblockchaininfo()
{
    // The empty argument list declares a command without parameters.
    return RPCHelpMan{
        "getblockchaininfo",
        "Returns an object containing various state info regarding blockchain processing.\n",
        {},
        RPCResult{RPCResult::Type::ANY, "", ""},
        RPCExamples{HelpExampleCli("getblockchaininfo", "") + HelpExampleRpc("getblockchaininfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            // The return type of the lambda is spelled out because a body that only throws would
            // be deduced as void.
            throw JSONRPCError(RPC_ERR_INTERNAL, "getblockchaininfo");
        }};
}

// Unlike getblockchaininfo this declares an optional block hash, but the lambda never reads it, so
// the value has no effect on the error.
RPCHelpMan getdeploymentinfo()
{
    return RPCHelpMan{
        "getdeploymentinfo",
        "Returns an object containing various state info regarding deployments of consensus changes.\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::DefaultHint{"hash of current chain tip"},
             "The block hash at which to query deployment state"},
        },
        RPCResult{RPCResult::Type::ANY, "", ""},
        RPCExamples{HelpExampleCli("getdeploymentinfo", "") + HelpExampleRpc("getdeploymentinfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            throw JSONRPCError(RPC_ERR_INTERNAL, "getdeploymentinfo");
        }};
}
