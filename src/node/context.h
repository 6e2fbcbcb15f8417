// node::NodeContext is the one record through which the node's parts find
// each other. It owns the long-lived components of a running node and points
// to the process-wide objects it does not own (args, shutdown_signal,
// init_interface, wallet_loader, enabled_indexes). The program's entry
// creates one empty context first and destroys it last; start-up fills it
// member by member, shutdown empties it in its own order, and whatever is
// left is destroyed in the reverse of the declaration order below.
//
// RPC and REST reach it through a std::any holding a NodeContext pointer
// and the Ensure accessors of rpc/server_util.h.
//
// Thread-safety: no lock. Members are set before the threads that use them
// start and cleared after those threads stop; while the node runs, they are
// only read. exit_code is atomic.
#ifndef VELTRIX_NODE_CONTEXT_H
#define VELTRIX_NODE_CONTEXT_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class AddrMan;
class ArgsManager;
class BanMan;
class BaseIndex;
class CBlockPolicyEstimator;
class CConnman;
class CScheduler;
class CTxMemPool;
class ChainstateManager;
class NetGroupManager;
class PeerManager;
class SigningContextHolder;
class ValidationSignals;
namespace interfaces {
class Chain;
class ChainClient;
class Init;
class Mining;
class WalletLoader;
} // namespace interfaces
namespace kernel {
struct Context;
} // namespace kernel
namespace util {
class SignalInterrupt;
} // namespace util

namespace node {
class KernelNotifications;
class Warnings;

struct NodeContext {
    std::unique_ptr<kernel::Context> kernel_context;
    std::unique_ptr<SigningContextHolder> signing_context;
    interfaces::Init* init_interface{nullptr};
    // Raises the shutdown signal; answers whether it was delivered.
    std::function<bool()> shutdown_request;
    util::SignalInterrupt* shutdown_signal{nullptr};
    std::unique_ptr<AddrMan> addrman;
    std::unique_ptr<CConnman> connman;
    std::unique_ptr<CTxMemPool> mempool;
    std::unique_ptr<const NetGroupManager> netgroupman;
    std::unique_ptr<CBlockPolicyEstimator> fee_estimator;
    std::unique_ptr<PeerManager> peerman;
    std::unique_ptr<ChainstateManager> chainman;
    std::unique_ptr<BanMan> banman;
    ArgsManager* args{nullptr};
    std::vector<BaseIndex*> enabled_indexes;
    std::unique_ptr<interfaces::Chain> chain;
    std::vector<std::unique_ptr<interfaces::ChainClient>> chain_client_list;
    std::unique_ptr<interfaces::Mining> mining_interface;
    // Owned by chain_client_list.
    interfaces::WalletLoader* wallet_loader{nullptr};
    std::unique_ptr<CScheduler> scheduler;
    std::function<void()> rpc_interruption_point = [] {};
    std::unique_ptr<KernelNotifications> notifications;
    std::unique_ptr<ValidationSignals> validation_signals;
    std::atomic<int> exit_code{0};
    std::unique_ptr<Warnings> warnings;
    // Joined by shutdown before the context goes.
    std::thread init_load_thread;

    NodeContext();
    ~NodeContext();
    NodeContext(const NodeContext&) = delete;
    NodeContext& operator=(const NodeContext&) = delete;
};

} // namespace node

#endif // VELTRIX_NODE_CONTEXT_H
