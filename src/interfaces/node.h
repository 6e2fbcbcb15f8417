// The node as a front end (the GUI) sees it: run the start-up steps and the
// shutdown, read and change settings, control the network and the ban list,
// run RPC commands, read the chain and mempool state for status displays, and
// subscribe to the node's UI signals. It never hands out node objects.
//
// The implementation is an adapter over a node context that it does not
// own. Optional components (connection manager, ban manager, mempool) that
// are missing give neutral answers; a missing required one (the option
// manager, the chain-state manager, the warnings, the wallet loader) is a
// failed assertion.
//
// Thread-safety: every operation may be called from any thread and takes the
// locks it needs; getNodesStats only tries cs_main and never waits for it.
// Subscription callbacks run on the node thread that emits the signal.
#ifndef VELTRIX_INTERFACES_NODE_H
#define VELTRIX_INTERFACES_NODE_H

#include <addrdb.h>
#include <coins.h>
#include <common/messages.h>
#include <consensus/amount.h>
#include <json/univalue.h>
#include <net.h>
#include <net_permissions.h>
#include <net_processing.h>
#include <netaddress.h>
#include <netbase.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

enum class SynchronizationState;
namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {
class Handler;
class WalletLoader;
struct BlockAndHeaderTipInfo;

// One external signing device found through -signer.
class ExternalSigner
{
public:
    virtual ~ExternalSigner() = default;
    virtual std::string getName() = 0;
};

// A tip as subscribers see it; the hash is all zero for header tips.
struct BlockTip {
    int block_height;
    int64_t block_time;
    uint256 block_hash;
};

class Node
{
public:
    virtual ~Node() = default;

    // --- Start-up, shutdown and logging, in the order a front end calls them.
    virtual void initLogging() = 0;
    virtual void initParameterInteraction() = 0;
    // The current warnings joined by "<hr />".
    virtual bilingual_str getWarnings() = 0;
    virtual int getExitStatus() = 0;
    virtual uint64_t getLogCategories() = 0;
    // Process set-up, option checks, contexts, sanity checks, directory
    // locks and the chain and mining interfaces. Once per process.
    virtual bool baseInitialize() = 0;
    // The main start-up sequence; a failure sets the exit status to 1.
    virtual bool appInitMain(BlockAndHeaderTipInfo* tip_info = nullptr) = 0;
    virtual void appShutdown() = 0;
    // Raises the shutdown signal and interrupts the node's threads.
    virtual void startShutdown() = 0;
    virtual bool shutdownRequested() = 0;

    // --- Settings. Names carry no leading "-".
    virtual bool isSettingOverriddenByCommandLine(const std::string& name) = 0;
    // The settings-file or configuration-file value, ignoring forced and
    // command-line values.
    virtual UniValue getPersistentSetting(const std::string& name) = 0;
    // A null value erases the setting. False when the file cannot be written;
    // the new value is kept in memory either way.
    virtual bool updateRwSetting(const std::string& name, const UniValue& value) = 0;
    // In memory only; a null value removes the forced setting.
    virtual void forceSetting(const std::string& name, const UniValue& value) = 0;
    // Moves the read-write settings to the backup file and empties them.
    virtual void resetSettings() = 0;

    // --- Network, bans and peers.
    virtual void mapPort(bool enable) = 0;
    virtual bool getProxy(Network net, Proxy& proxy_info) = 0;
    virtual size_t getNodeCount(ConnectionDirection flags) = 0;
    // Per peer: the connection statistics, whether the processing statistics
    // were filled (only when cs_main was free), and those statistics.
    using NodesStats = std::vector<std::tuple<CNodeStats, bool, CNodeStateStats>>;
    virtual bool getNodesStats(NodesStats& stats) = 0;
    virtual bool getBanned(banmap_t& banmap) = 0;
    // Bans the single address for ban_time_offset seconds from now (the
    // default ban time when not positive).
    virtual bool ban(const CNetAddr& net_addr, int64_t ban_time_offset) = 0;
    virtual bool unban(const CSubNet& ip) = 0;
    virtual bool disconnectByAddress(const CNetAddr& net_addr) = 0;
    virtual bool disconnectById(NodeId id) = 0;
    // Throws the signer program's failures.
    virtual std::vector<std::unique_ptr<ExternalSigner>> listExternalSigners() = 0;
    virtual int64_t getTotalBytesRecv() = 0;
    virtual int64_t getTotalBytesSent() = 0;

    // --- Mempool.
    virtual size_t getMempoolSize() = 0;
    virtual size_t getMempoolDynamicUsage() = 0;
    virtual int64_t getMempoolMaxUsage() = 0;

    // --- Chain state. Before any block is loaded the tip answers are the
    // genesis block's and the height is -1.
    virtual bool getHeaderTip(int& height, int64_t& block_time) = 0;
    virtual int getNumBlocks() = 0;
    virtual LocalAddressTable getNetLocalAddresses() = 0;
    virtual uint256 getBestBlockHash() = 0;
    virtual int64_t getLastBlockTime() = 0;
    virtual double getVerificationProgress() = 0;
    virtual bool isInitialBlockDownload() = 0;
    virtual bool isLoadingBlocks() = 0;
    virtual void setNetworkActive(bool active) = 0;
    virtual bool getNetworkActive() = 0;
    virtual CFeeRate getDustRelayFee() = 0;

    // --- RPC, transactions, wallet and context.
    // Command errors arrive as thrown JSON error objects.
    virtual UniValue executeRpc(const std::string& command, const UniValue& params, const std::string& uri) = 0;
    virtual std::vector<std::string> listRpcCommands() = 0;
    virtual std::optional<Coin> getUnspentOutput(const COutPoint& output) = 0;
    virtual common::TransactionError broadcastTransaction(CTransactionRef tx, CAmount max_tx_fee,
                                                          std::string& err_string) = 0;
    virtual WalletLoader& walletLoader() = 0;

    // --- Subscriptions to the UI signals; the handler ends one.
    using InitMessageFn = std::function<void(const std::string& message)>;
    virtual std::unique_ptr<Handler> handleInitMessage(InitMessageFn fn) = 0;
    using MessageBoxFn = std::function<bool(const bilingual_str& message, unsigned int style)>;
    virtual std::unique_ptr<Handler> handleMessageBox(MessageBoxFn fn) = 0;
    using QuestionFn = std::function<bool(const bilingual_str& message, const std::string& non_interactive_message,
                                          unsigned int style)>;
    virtual std::unique_ptr<Handler> handleQuestion(QuestionFn fn) = 0;
    using ShowProgressFn = std::function<void(const std::string& title, int progress, bool resume_possible)>;
    virtual std::unique_ptr<Handler> handleShowProgress(ShowProgressFn fn) = 0;
    using InitWalletFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleInitWallet(InitWalletFn fn) = 0;
    using NotifyNumConnectionsChangedFn = std::function<void(int new_num_connections)>;
    virtual std::unique_ptr<Handler> handleNotifyNumConnectionsChanged(NotifyNumConnectionsChangedFn fn) = 0;
    using NotifyNetworkActiveChangedFn = std::function<void(bool network_active)>;
    virtual std::unique_ptr<Handler> handleNotifyNetworkActiveChanged(NotifyNetworkActiveChangedFn fn) = 0;
    using NotifyAlertChangedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleNotifyAlertChanged(NotifyAlertChangedFn fn) = 0;
    using BannedListChangedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleBannedListChanged(BannedListChangedFn fn) = 0;
    using NotifyBlockTipFn = std::function<void(SynchronizationState, BlockTip tip, double verification_progress)>;
    virtual std::unique_ptr<Handler> handleNotifyBlockTip(NotifyBlockTipFn fn) = 0;
    using NotifyHeaderTipFn = std::function<void(SynchronizationState, BlockTip tip, bool presync)>;
    virtual std::unique_ptr<Handler> handleNotifyHeaderTip(NotifyHeaderTipFn fn) = 0;

    virtual node::NodeContext* context() { return nullptr; }
    virtual void setContext(node::NodeContext*) {}
};

// A new adapter over context (which it does not own).
std::unique_ptr<Node> MakeNode(node::NodeContext& context);

} // namespace interfaces

#endif // VELTRIX_INTERFACES_NODE_H
