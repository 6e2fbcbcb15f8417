/*
 * Turns a request's context, or a node context already taken from one, into a reference to a
 * single component, with an RPC error when it is absent. The component lookups on a node context
 * share one null check and differ in the member they read, the error code and the text. Those on a
 * request context unwrap it first and then call the matching lookup, so an unusable context is
 * reported before a missing component.
 */
#include <rpc/server_util.h>

#include <node/context.h>
#include <rpc/protocol.h>
#include <rpc/request.h>

namespace {
// Takes a plain pointer and leaves ownership where it was, so the returned reference is good only
// while the component lives.
template <typename T>
T& Require(T* member, int code, const char* message)
{
    if (!member) throw JSONRPCError(code, message);
    return *member;
}
} // namespace

node::NodeContext& EnsureAnyNodeContext(const std::any& context)
{
    // Exactly a pointer: a context held by value or any other type is refused.
    auto* const* node = std::any_cast<node::NodeContext*>(&context);
    // The pointer form of any_cast yields null on a mismatch instead of throwing. The first test
    // thus covers an empty or foreign context, the second a stored null pointer.
    if (!node || !*node) throw JSONRPCError(RPC_ERR_INTERNAL, "Node context not found");
    return **node;
}

ArgsManager& EnsureArgs(const node::NodeContext& node)
{
    return Require(node.args, RPC_ERR_INTERNAL, "Node args not found");
}
CTxMemPool& EnsureMemPool(const node::NodeContext& node)
{
    return Require(node.mempool.get(), RPC_ERR_NO_MEMPOOL, "Mempool disabled or instance not found");
}
BanMan& EnsureBanman(const node::NodeContext& node)
{
    return Require(node.banman.get(), RPC_ERR_DATABASE, "Error: Ban database not loaded");
}
ChainstateManager& EnsureChainman(const node::NodeContext& node)
{
    return Require(node.chainman.get(), RPC_ERR_INTERNAL, "Node chainman not found");
}
CBlockPolicyEstimator& EnsureFeeEstimator(const node::NodeContext& node)
{
    return Require(node.fee_estimator.get(), RPC_ERR_INTERNAL, "Fee estimation disabled");
}
// EnsurePeerman throws this same code and text, so the error does not tell which of the two is
// missing.
CConnman& EnsureConnman(const node::NodeContext& node)
{
    return Require(node.connman.get(), RPC_ERR_P2P_DISABLED, "Error: Peer-to-peer functionality missing or disabled");
}
PeerManager& EnsurePeerman(const node::NodeContext& node)
{
    return Require(node.peerman.get(), RPC_ERR_P2P_DISABLED, "Error: Peer-to-peer functionality missing or disabled");
}
AddrMan& EnsureAddrman(const node::NodeContext& node)
{
    return Require(node.addrman.get(), RPC_ERR_P2P_DISABLED, "Error: Address manager functionality missing or disabled");
}
interfaces::Mining& EnsureMining(const node::NodeContext& node)
{
    return Require(node.mining_interface.get(), RPC_ERR_INTERNAL, "Node miner not found");
}

ArgsManager& EnsureAnyArgs(const std::any& context) { return EnsureArgs(EnsureAnyNodeContext(context)); }
CTxMemPool& EnsureAnyMemPool(const std::any& context) { return EnsureMemPool(EnsureAnyNodeContext(context)); }
BanMan& EnsureAnyBanman(const std::any& context) { return EnsureBanman(EnsureAnyNodeContext(context)); }
ChainstateManager& EnsureAnyChainman(const std::any& context) { return EnsureChainman(EnsureAnyNodeContext(context)); }
CBlockPolicyEstimator& EnsureAnyFeeEstimator(const std::any& context)
{
    return EnsureFeeEstimator(EnsureAnyNodeContext(context));
}
AddrMan& EnsureAnyAddrman(const std::any& context) { return EnsureAddrman(EnsureAnyNodeContext(context)); }
