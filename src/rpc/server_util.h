// Accessors through which command bodies reach the node's components. Each
// returns the component or throws the JSON-RPC error of a missing one, so a
// command never dereferences an empty member. The EnsureAny forms take the
// request context, which must hold a node::NodeContext pointer.
//
// No locking and no check that a component is started.
#ifndef VELTRIX_RPC_SERVER_UTIL_H
#define VELTRIX_RPC_SERVER_UTIL_H

#include <any>

class AddrMan;
class ArgsManager;
class BanMan;
class CBlockPolicyEstimator;
class CConnman;
class CTxMemPool;
class ChainstateManager;
class PeerManager;
namespace interfaces {
class Mining;
} // namespace interfaces
namespace node {
struct NodeContext;
} // namespace node

node::NodeContext& EnsureAnyNodeContext(const std::any& context);
ArgsManager& EnsureArgs(const node::NodeContext& node);
CTxMemPool& EnsureMemPool(const node::NodeContext& node);
BanMan& EnsureBanman(const node::NodeContext& node);
ChainstateManager& EnsureChainman(const node::NodeContext& node);
CBlockPolicyEstimator& EnsureFeeEstimator(const node::NodeContext& node);
CConnman& EnsureConnman(const node::NodeContext& node);
PeerManager& EnsurePeerman(const node::NodeContext& node);
AddrMan& EnsureAddrman(const node::NodeContext& node);
interfaces::Mining& EnsureMining(const node::NodeContext& node);

ArgsManager& EnsureAnyArgs(const std::any& context);
CTxMemPool& EnsureAnyMemPool(const std::any& context);
BanMan& EnsureAnyBanman(const std::any& context);
ChainstateManager& EnsureAnyChainman(const std::any& context);
CBlockPolicyEstimator& EnsureAnyFeeEstimator(const std::any& context);
AddrMan& EnsureAnyAddrman(const std::any& context);

#endif // VELTRIX_RPC_SERVER_UTIL_H
