// node::NodeImpl, node::ChainImpl and node::MinerImpl: the node, chain and
// mining interfaces over a node context.
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>

#include <banman.h>
#include <chain.h>
#include <chainparams.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <coins.h>
#include <common/args.h>
#include <external_signer.h>
#include <init.h>
#include <kernel/context.h>
#include <key.h>
#include <logging.h>
#include <mapport.h>
#include <net.h>
#include <net_processing.h>
#include <netbase.h>
#include <node/transaction.h>
#include <node/warnings.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <util/chaintype.h>
#include <index/blockfilterindex.h>
#include <kernel/chain.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/kernel_notifications.h>
#include <node/miner.h>
#include <node/mini_miner.h>
#include <node/transaction.h>
#include <util/signalinterrupt.h>
#include <policy/fees/block_policy_estimator.h>
#include <kernel/mempool_options.h>
#include <policy/policy.h>
#include <policy/rbf.h>
#include <rpc/server.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/overflow.h>
#include <validationinterface.h>
#include <validation.h>

#include <boost/signals2/connection.hpp>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace node {
namespace {

// Copies out only the fields whose pointers the caller has set. A null index returns false and
// leaves the request as it was, found included. The caller holds cs_main through the given lock,
// which must be a UniqueLock because reading block data releases it for a while.
bool FillBlock(const CBlockIndex* index, const interfaces::FoundBlock& block, UniqueLock<RecursiveMutex>& lock,
               const CChain& active, const BlockManager& blockman)
{
    if (!index) return false;
    if (block.m_hash) *block.m_hash = index->GetBlockHash();
    if (block.m_height) *block.m_height = index->nHeight;
    if (block.m_time) *block.m_time = int64_t{index->nTime};
    if (block.m_max_time) *block.m_max_time = int64_t{index->nTimeMax};
    if (block.m_mtp_time) *block.m_mtp_time = index->GetMedianTimePast();
    // A block is on the active chain only if it is the one there at its height. A stale block at
    // height 100 compares unequal to the active block 100.
    if (block.m_in_active_chain) *block.m_in_active_chain = active[index->nHeight] == index;
    if (block.m_locator) *block.m_locator = GetLocator(index);
    if (block.m_next_block) {
        // Only a block on the active chain has a next one here. For the tip or a stale block, next
        // is null, the nested request stays not found, and the outer result is still true.
        const CBlockIndex* next = active[index->nHeight] == index ? active[index->nHeight + 1] : nullptr;
        FillBlock(next, *block.m_next_block, lock, active, blockman);
    }
    // Comes last, since cs_main is released during the disk read and the chain may move on
    // meanwhile. The chain-dependent fields above were taken before that. A failed read yields an
    // empty block while the block still counts as found, so callers must check the data itself.
    if (block.m_data) {
        reverse_lock<RecursiveMutex> unlocked{lock, ::cs_main};
        if (!blockman.ReadBlock(*block.m_data, *index)) *block.m_data = CBlock{};
    }
    block.found = true;
    return true;
}

// The outpoints in batches that the mempool gathers at once, each of whole
// clusters: an outpoint's unconfirmed ancestors all lie in its own cluster,
// so no two batches share one. A cluster too large on its own makes a batch
// of its own, which the calculator refuses. Outpoints the mempool does not
// hold go into the first batch. The caller holds the pool's lock.
std::vector<std::vector<COutPoint>> BatchByCluster(const CTxMemPool& pool, const std::vector<COutPoint>& outpoints)
{
    // Starts with one batch, so the result is never empty: no outpoints at all give a single empty
    // batch, and outpoints unknown to the mempool have a place to go.
    std::vector<std::vector<COutPoint>> batches(1);
    size_t gathered{0};
    // Remembers the batch of each transaction, so several outputs of one transaction need only one
    // cluster lookup.
    std::map<Txid, size_t> batch_of_tx;
    std::map<const CTxMemPoolEntry*, size_t> batch_of_cluster;
    for (const COutPoint& outpoint : outpoints) {
        auto tx{batch_of_tx.find(outpoint.hash)};
        if (tx == batch_of_tx.end()) {
            const std::vector<const CTxMemPoolEntry*> cluster{pool.GetCluster(outpoint.hash)};
            size_t batch{0};
            if (!cluster.empty()) {
                // Every member of a cluster lists it in the same order.
                auto [known, added] = batch_of_cluster.try_emplace(cluster.front(), batches.size() - 1);
                // A new cluster was entered under the current last batch. If it does not fit
                // there, its entry must be moved to the new batch, or later members of the cluster
                // would be put in the wrong one.
                if (added) {
                    // If the limit were 500, clusters of 300, 150 and 100 in this order would give
                    // one batch of 450 and one of 100. Earlier batches are not reopened. The test
                    // for gathered > 0 lets an oversized first cluster use the empty batch instead
                    // of leaving it behind.
                    if (gathered > 0 && gathered + cluster.size() > MAX_GATHERED_TRANSACTIONS) {
                        batches.emplace_back();
                        gathered = 0;
                        known->second = batches.size() - 1;
                    }
                    gathered += cluster.size();
                }
                batch = known->second;
            }
            tx = batch_of_tx.emplace(outpoint.hash, batch).first;
        }
        batches[tx->second].push_back(outpoint);
    }
    return batches;
}

// The answer when there is no mempool: without unconfirmed ancestors nothing needs bumping.
// Repeated outpoints share one entry.
std::map<COutPoint, CAmount> NoBumpFees(const std::vector<COutPoint>& outpoints)
{
    std::map<COutPoint, CAmount> zeros;
    for (const COutPoint& outpoint : outpoints) zeros.emplace(outpoint, 0);
    return zeros;
}

// The bump fees of the chain interface, from a pool whose lock the caller
// holds. Asked together, clusters past the gathering limit would leave every
// output unpriced; by batches, only those of a cluster too large.
std::map<COutPoint, CAmount> IndividualBumpFees(const CTxMemPool& pool, const std::vector<COutPoint>& outpoints,
                                                const CFeeRate& target_feerate)
{
    std::map<COutPoint, CAmount> fees;
    for (const std::vector<COutPoint>& batch : BatchByCluster(pool, outpoints)) {
        // Outputs of one transaction share a batch, so no outpoint appears in two results and
        // merge has no duplicate key to leave behind.
        fees.merge(MiniMiner{pool, batch}.CalculateBumpFees(target_feerate));
    }
    return fees;
}

// Sums size and fees over all batches and derives the bump fee once, from the whole. A single
// batch without totals makes the result empty, as a partial sum would understate the cost.
std::optional<CAmount> CombinedBumpFee(const CTxMemPool& pool, const std::vector<COutPoint>& outpoints,
                                       const CFeeRate& target_feerate)
{
    // The batches share no ancestor, so their totals add up to the whole.
    MiniMiner::UnminedTotals totals;
    for (const std::vector<COutPoint>& batch : BatchByCluster(pool, outpoints)) {
        const auto part{MiniMiner{pool, batch}.CalculateUnminedTotals(target_feerate)};
        if (!part) return std::nullopt;
        totals.vsize += part->vsize;
        // Clamps at the limits of the amount type, where a plain signed addition would overflow.
        totals.fees = SaturatingAdd(totals.fees, part->fees);
    }
    return totals.BumpFee(target_feerate);
}

// No value before the chain has a first block. The tip must not move between the two reads, so the
// callers hold cs_main.
std::optional<interfaces::BlockRef> TipRef(const CChain& chain)
{
    const CBlockIndex* tip{chain.Tip()};
    if (!tip) return std::nullopt;
    return interfaces::BlockRef{tip->GetBlockHash(), tip->nHeight};
}

// Translates validation events into the narrower notifications of the chain interface. While not
// live it drops events; they are not kept for later. The signals hold it by shared pointer, so it
// can outlive the handler that made it.
class NotificationsProxy final : public CValidationInterface
{
public:
    NotificationsProxy(std::shared_ptr<interfaces::Chain::Notifications> notifications, bool live)
        : m_notifications{std::move(notifications)}, m_live{live}
    {
    }

    void UpdatedBlockTip(const CBlockIndex*, const CBlockIndex*, bool) override
    {
        // The block pointers are left out: the listener learns only that the tip moved and must
        // ask for the new one.
        if (m_live) m_notifications->updatedBlockTip();
    }
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t) override
    {
        if (m_live) m_notifications->transactionAddedToMempool(tx.m_tx);
    }
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t) override
    {
        if (m_live) m_notifications->transactionRemovedFromMempool(tx, reason);
    }
    void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block,
                        const CBlockIndex* index) override
    {
        if (m_live) m_notifications->blockConnected(role, kernel::MakeBlockInfo(index, block.get()));
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override
    {
        if (m_live) m_notifications->blockDisconnected(kernel::MakeBlockInfo(index, block.get()));
    }
    void ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator) override
    {
        if (m_live) m_notifications->chainStateFlushed(role, locator);
    }

    // Keeps the listener alive for as long as the proxy, and so through callbacks that still hold
    // the proxy after a disconnect.
    const std::shared_ptr<interfaces::Chain::Notifications> m_notifications;
    // Set on the event thread once the events queued before the listener's
    // starting tip have gone by.
    std::atomic<bool> m_live;
};

// Ties a listener's registration to the life of this object: the constructor registers the proxy
// and the destructor unregisters it.
class NotificationsHandlerImpl : public interfaces::Handler
{
public:
    NotificationsHandlerImpl(ValidationSignals& signals, std::shared_ptr<interfaces::Chain::Notifications> notifications,
                             bool live = true)
        : m_signals{signals}, m_proxy{std::make_shared<NotificationsProxy>(std::move(notifications), live)}
    {
        // Registered even when not live, so that no event falls into a gap between registration
        // and going live.
        m_signals.RegisterSharedValidationInterface(m_proxy);
    }
    ~NotificationsHandlerImpl() override { disconnect(); }
    void disconnect() override
    {
        // The proxy pointer doubles as the connected mark. A second call, such as the destructor's
        // after an explicit disconnect, does nothing.
        if (m_proxy) {
            m_signals.UnregisterSharedValidationInterface(m_proxy);
            m_proxy.reset();
        }
    }
    // Events queue in chain order under cs_main: with the caller holding it,
    // those queued before this call led to the tip of now, the later ones
    // start from it.
    void GoLiveAfterQueued()
    {
        // The callback captures the proxy, not this object, as the handler may be destroyed before
        // the queue reaches the callback. In that case it only sets a flag on a proxy nobody uses.
        m_signals.CallFunctionInValidationInterfaceQueue([proxy = m_proxy] { proxy->m_live = true; });
    }

    // A reference, so the signals must outlive every handler that is still connected.
    ValidationSignals& m_signals;
    std::shared_ptr<NotificationsProxy> m_proxy;
};

// Registers a copy of a command whose actor forwards to the original. The caller's command is kept
// by pointer and must stay valid until disconnect. Several handlers can share one command name; an
// actor that returns false leaves the request to the next.
class RpcHandlerImpl : public interfaces::Handler
{
public:
    explicit RpcHandlerImpl(const CRPCCommand& command) : m_command{command}, m_wrapped_command{&command}
    {
        // The actor captures this object's address, and the RPC table is given the address of
        // m_command. Both would point to the wrong object after a copy, which is why copying is
        // deleted.
        m_command.actor = [this](const JSONRPCRequest& request, UniValue& result, bool last_handler) {
            if (!m_wrapped_command) return false;
            try {
                return m_wrapped_command->actor(request, result, last_handler);
            } catch (const UniValue& e) {
                // Another client may hold the wallet this one does not know.
                const UniValue& code{e.find_value("code")};
                // Code -18 from any handler but the last counts as not handled. The last handler's
                // error is thrown on, so that the client gets a reason when no handler knew the
                // wallet. Other errors end the search at once.
                if (!last_handler && code.is_num() && code.get_int<int>() == -18) return false;
                throw;
            }
        };
    }
    RpcHandlerImpl(const RpcHandlerImpl&) = delete;
    RpcHandlerImpl& operator=(const RpcHandlerImpl&) = delete;
    ~RpcHandlerImpl() override { disconnect(); }

    void disconnect() final
    {
        if (m_wrapped_command) {
            // Cleared before the removal, so a call that arrives in between returns false and does
            // not use the original command.
            m_wrapped_command = nullptr;
            // The name alone is not enough to identify the entry, as others may be registered
            // under it; the address picks this one.
            g_rpc_table.removeCommand(m_command.name, &m_command);
        }
    }

    CRPCCommand m_command;
    const CRPCCommand* m_wrapped_command;
};

// Owns one signer found by the enumeration and exposes its name.
class ExternalSignerImpl : public interfaces::ExternalSigner
{
public:
    explicit ExternalSignerImpl(::ExternalSigner signer) : m_signer(std::move(signer)) {}
    std::string getName() override { return m_signer.m_name; }

    ::ExternalSigner m_signer;
};

// Gives a front end control of the node and a view of its state. The expected order is
// baseInitialize, then appInitMain, and appShutdown at the end. Parts of the context exist only
// between those steps, so queries check for the connection manager, ban list and mempool and
// answer with zero, false or empty when they are missing. Calls that need the chain assert that it
// exists.
class NodeImpl : public interfaces::Node
{
public:
    explicit NodeImpl(NodeContext& context) { setContext(&context); }

    void initLogging() override { InitLogging(args()); }
    void initParameterInteraction() override { InitParameterInteraction(args()); }

    // Joins all warnings with an HTML rule between them, in both languages: "a" and "b" give "a<hr
    // />b", and no warnings give an empty string. The warnings object is made in baseInitialize,
    // so calling this earlier fails the assertion.
    bilingual_str getWarnings() override
    {
        bilingual_str joined;
        bool first{true};
        for (const bilingual_str& message : Assert(m_context->warnings)->GetMessages()) {
            if (!first) {
                joined.original += "<hr />";
                joined.translated += "<hr />";
            }
            joined.original += message.original;
            joined.translated += message.translated;
            first = false;
        }
        return joined;
    }

    int getExitStatus() override { return Assert(m_context)->exit_code.load(); }
    uint64_t getLogCategories() override { return LogInstance().GetCategoryMask(); }

    // Runs the early start-up steps in order and stops at the first that fails. The objects made
    // here stay in the context even then.
    bool baseInitialize() override
    {
        NodeContext& ctx{*Assert(context())};
        if (!AppInitBasicSetup(args(), ctx.exit_code)) return false;
        if (!AppInitParameterInteraction(args())) return false;
        ctx.warnings = std::make_unique<Warnings>();
        // Must exist before the sanity checks below, which receive it.
        ctx.kernel_context = std::make_unique<kernel::Context>();
        // The old signing context goes before the new one is made: only one
        // may exist at a time.
        ctx.signing_context.reset();
        ctx.signing_context = std::make_unique<SigningContextHolder>();
        if (!AppInitSanityChecks(*ctx.kernel_context)) return false;
        if (!AppInitLockDirectories()) return false;
        return AppInitInterfaces(ctx);
    }

    // A failure also sets the process exit code, so that the process can report it after the front
    // end has shut down.
    bool appInitMain(interfaces::BlockAndHeaderTipInfo* tip_info) override
    {
        if (AppInitMain(*m_context, tip_info)) return true;
        m_context->exit_code.store(EXIT_FAILURE);
        return false;
    }

    void appShutdown() override { Shutdown(*m_context); }

    void startShutdown() override
    {
        NodeContext& ctx{*Assert(m_context)};
        // The request is sent before the interruption, so that threads woken by Interrupt find the
        // shutdown already requested. If sending fails, this is logged and the interruption still
        // goes ahead.
        if (!Assert(ctx.shutdown_request)()) LogError("Failed to send shutdown signal\n");
        Interrupt(ctx);
    }

    bool shutdownRequested() override { return ShutdownRequested(*Assert(m_context)); }

    // A name that is present with an empty list of values does not count as overridden.
    bool isSettingOverriddenByCommandLine(const std::string& name) override
    {
        bool overridden{false};
        args().LockSettings([&](const common::Settings& settings) {
            const auto it{settings.command_line_options.find(name)};
            overridden = it != settings.command_line_options.end() && !it->second.empty();
        });
        return overridden;
    }

    UniValue getPersistentSetting(const std::string& name) override { return args().GetPersistentSetting(name); }

    // Null deletes the setting, anything else replaces it. The file is written after the settings
    // lock has been released. False means that the write failed; the value in memory has changed
    // by then.
    bool updateRwSetting(const std::string& name, const UniValue& value) override
    {
        args().LockSettings([&](common::Settings& settings) {
            if (value.is_null()) {
                settings.rw_settings.erase(name);
            } else {
                settings.rw_settings[name] = value;
            }
        });
        return args().WriteSettingsFile();
    }

    // Changes memory only, so a forced value is gone after a restart. Null lifts the force.
    void forceSetting(const std::string& name, const UniValue& value) override
    {
        args().LockSettings([&](common::Settings& settings) {
            if (value.is_null()) {
                settings.forced_settings.erase(name);
            } else {
                settings.forced_settings[name] = value;
            }
        });
    }

    void resetSettings() override
    {
        // The backup must be written first, while the old values are still in memory. After the
        // clear it would contain nothing to restore. The last write then puts the emptied settings
        // in the regular file.
        args().WriteSettingsFile(/*errors=*/nullptr, /*backup=*/true);
        args().LockSettings([](common::Settings& settings) { settings.rw_settings.clear(); });
        args().WriteSettingsFile();
    }

    void mapPort(bool enable) override { StartMapPort(enable); }
    bool getProxy(Network net, Proxy& proxy_info) override { return GetProxy(net, proxy_info); }

    size_t getNodeCount(ConnectionDirection flags) override
    {
        return m_context->connman ? m_context->connman->GetNodeCount(flags) : 0;
    }

    // Collects connection figures for all peers first, then adds validation-related ones if
    // cs_main is free at this moment. Returns true even if it is not; false means only that there
    // is no connection manager, and the list is then empty.
    bool getNodesStats(NodesStats& stats) override
    {
        stats.clear();
        if (!m_context->connman) return false;
        std::vector<CNodeStats> stats_temp;
        m_context->connman->GetNodeStats(stats_temp);
        stats.reserve(stats_temp.size());
        // Each entry starts with its flag false and default state figures, which is how it stays
        // when the lock is not obtained. Readers must check the flag before using the state part.
        for (CNodeStats& node_stats : stats_temp) stats.emplace_back(std::move(node_stats), false, CNodeStateStats{});
        if (m_context->peerman) {
            // A status display must not stall behind block validation.
            UniqueLock main_lock{::cs_main, /*try_lock=*/true};
            if (main_lock.owns_lock()) {
                for (auto& [node_stats, filled, state_stats] : stats) {
                    filled = m_context->peerman->GetNodeStateStats(node_stats.m_id, state_stats);
                }
            }
        }
        return true;
    }

    bool getBanned(banmap_t& banmap) override
    {
        if (!m_context->banman) return false;
        m_context->banman->GetBanned(banmap);
        return true;
    }

    bool ban(const CNetAddr& net_addr, int64_t ban_time_offset) override
    {
        if (!m_context->banman) return false;
        m_context->banman->Ban(net_addr, ban_time_offset);
        return true;
    }

    bool unban(const CSubNet& ip) override
    {
        if (!m_context->banman) return false;
        m_context->banman->Unban(ip);
        return true;
    }

    bool disconnectByAddress(const CNetAddr& net_addr) override
    {
        return m_context->connman && m_context->connman->DisconnectNode(net_addr);
    }

    bool disconnectById(NodeId id) override { return m_context->connman && m_context->connman->DisconnectNode(id); }

    std::vector<std::unique_ptr<interfaces::ExternalSigner>> listExternalSigners() override
    {
        const std::string command{args().GetArg("-signer", "")};
        // Without a configured signer command nothing is enumerated.
        if (command.empty()) return {};
        std::vector<::ExternalSigner> signers;
        ::ExternalSigner::Enumerate(command, signers, Params().GetChainTypeString());
        std::vector<std::unique_ptr<interfaces::ExternalSigner>> result;
        result.reserve(signers.size());
        for (::ExternalSigner& signer : signers) result.push_back(std::make_unique<ExternalSignerImpl>(std::move(signer)));
        return result;
    }

    int64_t getTotalBytesRecv() override
    {
        return m_context->connman ? static_cast<int64_t>(m_context->connman->GetTotalBytesRecv()) : 0;
    }
    int64_t getTotalBytesSent() override
    {
        return m_context->connman ? static_cast<int64_t>(m_context->connman->GetTotalBytesSent()) : 0;
    }

    size_t getMempoolSize() override { return m_context->mempool ? m_context->mempool->size() : 0; }
    size_t getMempoolDynamicUsage() override
    {
        return m_context->mempool ? m_context->mempool->DynamicMemoryUsage() : 0;
    }
    int64_t getMempoolMaxUsage() override
    {
        return m_context->mempool ? m_context->mempool->Options().max_pool_bytes : 0;
    }

    // Reports the best known header, which can be ahead of the active chain. The outputs are left
    // alone when there is none.
    bool getHeaderTip(int& height, int64_t& block_time) override
    {
        LOCK(::cs_main);
        const CBlockIndex* best_header{chainman().m_best_header};
        if (!best_header) return false;
        height = best_header->nHeight;
        block_time = int64_t{best_header->nTime};
        return true;
    }

    // Passes the chain's height through unchanged, including the negative value of an empty chain,
    // which ChainImpl::getHeight turns into no value.
    int getNumBlocks() override
    {
        LOCK(::cs_main);
        return chainman().ActiveChain().Height();
    }

    LocalAddressTable getNetLocalAddresses() override
    {
        return m_context->connman ? CopyLocalAddressTable() : LocalAddressTable{};
    }

    uint256 getBestBlockHash() override
    {
        // The lock covers only the read of the tip pointer; the hash of a block index entry does
        // not change afterwards. Before the first block is connected, the genesis hash from the
        // chain parameters stands in.
        const CBlockIndex* tip{WITH_LOCK(::cs_main, return chainman().ActiveChain().Tip())};
        return tip ? tip->GetBlockHash() : chainman().GetParams().GetGenesisBlock().GetHash();
    }

    int64_t getLastBlockTime() override
    {
        LOCK(::cs_main);
        const CBlockIndex* tip{chainman().ActiveChain().Tip()};
        return tip ? int64_t{tip->nTime} : int64_t{chainman().GetParams().GetGenesisBlock().nTime};
    }

    double getVerificationProgress() override
    {
        LOCK(::cs_main);
        const CBlockIndex* tip{chainman().ActiveChain().Tip()};
        return tip ? chainman().GuessVerificationProgress(tip) : 0.0;
    }

    bool isInitialBlockDownload() override { return chainman().IsInitialBlockDownload(); }
    bool isLoadingBlocks() override { return chainman().m_blockman.IsLoadingBlocks(); }

    void setNetworkActive(bool active) override
    {
        if (m_context->connman) m_context->connman->SetNetworkActive(active);
    }
    bool getNetworkActive() override { return m_context->connman && m_context->connman->GetNetworkActive(); }

    CFeeRate getDustRelayFee() override
    {
        // Without a mempool there are no configured options to read, so the built-in default
        // applies.
        return m_context->mempool ? m_context->mempool->Options().dust_feerate : CFeeRate{CAmount{DUST_RELAY_TX_FEE}};
    }

    UniValue executeRpc(const std::string& command, const UniValue& params, const std::string& uri) override
    {
        JSONRPCRequest req;
        // RPC methods find the node through this pointer, so a command acts on whatever context
        // was set last.
        req.context = m_context;
        req.params = params;
        req.method = command;
        req.uri = uri;
        return ::g_rpc_table.execute(req);
    }

    std::vector<std::string> listRpcCommands() override { return ::g_rpc_table.listCommands(); }

    // Looks only at the chain's coins. Outputs of unconfirmed transactions are not found, and an
    // output spent by a mempool transaction is still returned as unspent.
    std::optional<Coin> getUnspentOutput(const COutPoint& output) override
    {
        LOCK(::cs_main);
        return chainman().ActiveChainstate().CoinsTip().GetCoin(output);
    }

    common::TransactionError broadcastTransaction(CTransactionRef tx, CAmount max_tx_fee,
                                                  std::string& err_string) override
    {
        // Does not wait for the validation listeners, so a wallet may hear of the transaction only
        // after this has returned.
        return BroadcastTransaction(*m_context, std::move(tx), err_string, max_tx_fee,
                                    TxBroadcastMethod::MEMPOOL_AND_RELAY_TO_ALL, /*wait_for_listeners=*/false);
    }

    interfaces::WalletLoader& walletLoader() override { return *Assert(m_context->wallet_loader); }

    // Connects the function to the process-wide signal and wraps the connection in a handler. The
    // other handle methods here do the same. The signals do not belong to a context, so setContext
    // has no effect on existing handlers.
    std::unique_ptr<interfaces::Handler> handleInitMessage(InitMessageFn fn) override
    {
        return interfaces::MakeSignalHandler(::g_ui_interface.InitMessage_connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleMessageBox(MessageBoxFn fn) override
    {
        return interfaces::MakeSignalHandler(::g_ui_interface.ThreadSafeMessageBox_connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleQuestion(QuestionFn fn) override
    {
        return interfaces::MakeSignalHandler(::g_ui_interface.ThreadSafeQuestion_connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleShowProgress(ShowProgressFn fn) override
    {
        return interfaces::MakeSignalHandler(::g_ui_interface.ShowProgress_connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleInitWallet(InitWalletFn fn) override
    {
        return interfaces::MakeSignalHandler(::g_ui_interface.InitWallet_connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyNumConnectionsChanged(NotifyNumConnectionsChangedFn fn) override
    {
        return interfaces::MakeSignalHandler(::g_ui_interface.NotifyNumConnectionsChanged_connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyNetworkActiveChanged(NotifyNetworkActiveChangedFn fn) override
    {
        return interfaces::MakeSignalHandler(::g_ui_interface.NotifyNetworkActiveChanged_connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyAlertChanged(NotifyAlertChangedFn fn) override
    {
        return interfaces::MakeSignalHandler(::g_ui_interface.NotifyAlertChanged_connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleBannedListChanged(BannedListChangedFn fn) override
    {
        return interfaces::MakeSignalHandler(::g_ui_interface.BannedListChanged_connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyBlockTip(NotifyBlockTipFn fn) override
    {
        // Copies height, time and hash into a small value, so the listener needs neither the block
        // index type nor cs_main to read them.
        return interfaces::MakeSignalHandler(::g_ui_interface.NotifyBlockTip_connect(
            [fn = std::move(fn)](SynchronizationState sync_state, const CBlockIndex& block, double progress) {
                fn(sync_state, interfaces::BlockTip{block.nHeight, int64_t{block.nTime}, block.GetBlockHash()},
                   progress);
            }));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyHeaderTip(NotifyHeaderTipFn fn) override
    {
        return interfaces::MakeSignalHandler(::g_ui_interface.NotifyHeaderTip_connect(
            [fn = std::move(fn)](SynchronizationState sync_state, int64_t height, int64_t timestamp, bool presync) {
                // The signal carries no hash, so the tip is passed with a null one. Listeners can
                // use only the height and time.
                fn(sync_state, interfaces::BlockTip{static_cast<int>(height), timestamp, uint256{}}, presync);
            }));
    }

    NodeContext* context() override { return m_context; }
    // The context is borrowed, not owned. It can be exchanged, and callers keep it alive while
    // this object uses it.
    void setContext(NodeContext* context) override { m_context = context; }

private:
    ArgsManager& args() { return *Assert(Assert(m_context)->args); }
    ChainstateManager& chainman() { return *Assert(m_context->chainman); }

    NodeContext* m_context{nullptr};
};

// The chain as seen by wallets and other clients. Chain queries take cs_main themselves, and where
// the pool mutex is needed as well it is taken second; keeping that order avoids a deadlock. The
// mempool and the fee estimator are optional, and most calls that use them have a neutral answer
// for when they are absent.
class ChainImpl : public interfaces::Chain
{
public:
    explicit ChainImpl(NodeContext& node) : m_node(node) {}

    ChainstateManager& chainman() { return *Assert(m_node.chainman); }
    ArgsManager& args() { return *Assert(m_node.args); }

    std::optional<int> getHeight() override
    {
        LOCK(::cs_main);
        const int height{chainman().ActiveChain().Height()};
        if (height < 0) return std::nullopt;
        return height;
    }

    std::optional<interfaces::BlockRef> getTip() override
    {
        LOCK(::cs_main);
        return TipRef(chainman().ActiveChain());
    }

    // The height must be on the active chain: an unknown one fails the assertion and does not
    // return a null hash.
    uint256 getBlockHash(int height) override
    {
        LOCK(::cs_main);
        return Assert(chainman().ActiveChain()[height])->GetBlockHash();
    }

    bool haveBlockOnDisk(int height) override
    {
        LOCK(::cs_main);
        const CBlockIndex* block{chainman().ActiveChain()[height]};
        // A header alone is not enough: the block's data must still be stored and its transactions
        // counted. A height without a block gives false.
        return block && (block->nStatus & BLOCK_HAVE_DATA) && block->nTx > 0;
    }

    // The height of the last block the locator shares with the active chain. A client resumes from
    // there after a reorganisation.
    std::optional<int> findLocatorFork(const CBlockLocator& locator) override
    {
        LOCK(::cs_main);
        if (const CBlockIndex* fork{chainman().ActiveChainstate().FindForkInActiveChain(locator)}) {
            return fork->nHeight;
        }
        return std::nullopt;
    }

    bool hasBlockFilterIndex(BlockFilterType filter_type) override { return GetBlockFilterIndex(filter_type) != nullptr; }

    // No value means the question could not be answered, because the index, the block or its
    // filter is missing. That differs from false, which rules the block out. True can be a false
    // positive, since these filters are probabilistic, so the block itself must be checked.
    std::optional<bool> blockFilterMatchesAny(BlockFilterType filter_type, const uint256& block_hash,
                                              const GCSFilter::ElementSet& filter_set) override
    {
        const BlockFilterIndex* index{GetBlockFilterIndex(filter_type)};
        if (!index) return std::nullopt;
        // Only the block lookup needs cs_main; the filter is read and matched without holding up
        // validation.
        const CBlockIndex* block_index{
            WITH_LOCK(::cs_main, return chainman().m_blockman.LookupBlockIndex(block_hash))};
        BlockFilter filter;
        if (!block_index || !index->LookupFilter(block_index, filter)) return std::nullopt;
        return filter.GetFilter().MatchAny(filter_set);
    }

    // Finds any known block, stale ones included. The request can ask whether it is on the active
    // chain.
    bool findBlock(const uint256& hash, const interfaces::FoundBlock& block) override
    {
        UniqueLock lock(::cs_main);
        return Fill(chainman().m_blockman.LookupBlockIndex(hash), block, lock);
    }

    // Searches the active chain only, for the first block that meets both limits.
    bool findFirstBlockWithTimeAndHeight(int64_t min_time, int min_height, const interfaces::FoundBlock& block) override
    {
        UniqueLock lock(::cs_main);
        return Fill(chainman().ActiveChain().FindEarliestAtLeast(min_time, min_height), block, lock);
    }

    bool findAncestorByHeight(const uint256& block_hash, int ancestor_height,
                              const interfaces::FoundBlock& ancestor_out) override
    {
        UniqueLock lock(::cs_main);
        const CBlockIndex* block{chainman().m_blockman.LookupBlockIndex(block_hash)};
        // A block at height 100 accepts 0 to 100, where 100 is the block itself. Anything outside
        // is reported as not found.
        if (!block || ancestor_height < 0 || ancestor_height > block->nHeight) return false;
        return Fill(block->GetAncestor(ancestor_height), ancestor_out, lock);
    }

    // Succeeds only if the second block lies on the first one's own branch, which need not be the
    // active chain. With a block at 100 and a candidate at 90, the block's ancestor at 90 must be
    // that same candidate; a different one there means the candidate is on another fork.
    bool findAncestorByHash(const uint256& block_hash, const uint256& ancestor_hash,
                            const interfaces::FoundBlock& ancestor_out) override
    {
        UniqueLock lock(::cs_main);
        const CBlockIndex* block{chainman().m_blockman.LookupBlockIndex(block_hash)};
        const CBlockIndex* ancestor{chainman().m_blockman.LookupBlockIndex(ancestor_hash)};
        // An unknown block descends from nothing: reporting its "ancestor"
        // found would tell a wallet a fork point that was never checked.
        if (!block || (ancestor && block->GetAncestor(ancestor->nHeight) != ancestor)) ancestor = nullptr;
        return Fill(ancestor, ancestor_out, lock);
    }

    // True only if both blocks are known and all three requests were filled. On false, some
    // outputs may still be filled, and their found marks tell which.
    bool findCommonAncestor(const uint256& block_hash1, const uint256& block_hash2,
                            const interfaces::FoundBlock& ancestor_out, const interfaces::FoundBlock& block1_out,
                            const interfaces::FoundBlock& block2_out) override
    {
        UniqueLock lock(::cs_main);
        const CBlockIndex* block1{chainman().m_blockman.LookupBlockIndex(block_hash1)};
        const CBlockIndex* block2{chainman().m_blockman.LookupBlockIndex(block_hash2)};
        const CBlockIndex* ancestor{block1 && block2 ? LastCommonAncestor(block1, block2) : nullptr};
        // Each request is filled even when an earlier one failed.
        const bool found_ancestor{Fill(ancestor, ancestor_out, lock)};
        const bool found1{Fill(block1, block1_out, lock)};
        const bool found2{Fill(block2, block2_out, lock)};
        return found_ancestor && found1 && found2;
    }

    // Looks up each outpoint among the mempool's outputs as well as the chain's coins. An outpoint
    // found in neither keeps the coin the caller put in, so callers should start with empty coins
    // to recognise a miss.
    void findCoins(std::map<COutPoint, Coin>& coins) override
    {
        CTxMemPool& mempool{*Assert(m_node.mempool)};
        LOCK(::cs_main);
        // The combined view reads the mempool while it searches, so both locks stay held for the
        // whole loop and all answers come from one state.
        LOCK(mempool.m_pool_mutex);
        CCoinsViewCache& chain_view{chainman().ActiveChainstate().CoinsTip()};
        CCoinsViewMemPool mempool_view{&chain_view, mempool};
        for (auto& [outpoint, coin] : coins) {
            if (auto found{mempool_view.GetCoin(outpoint)}) coin = std::move(*found);
        }
    }

    double guessVerificationProgress(const uint256& block_hash) override
    {
        LOCK(::cs_main);
        const CBlockIndex* block{chainman().m_blockman.LookupBlockIndex(block_hash)};
        return block ? chainman().GuessVerificationProgress(block) : 0.0;
    }

    // Tells whether every block from the upper limit down to min_height still has its data. For a
    // block at 120 with limits 100 and 110, the walk starts at the ancestor at 110 and returns
    // true once 100 has passed. It follows the branch of the given block, stale or not, one step
    // at a time under cs_main.
    bool hasBlocks(const uint256& block_hash, int min_height, std::optional<int> max_height) override
    {
        LOCK(::cs_main);
        const CBlockIndex* block{chainman().m_blockman.LookupBlockIndex(block_hash)};
        if (!block) return false;
        if (max_height && block->nHeight >= *max_height) block = block->GetAncestor(*max_height);
        for (; block; block = block->pprev) {
            if (!(block->nStatus & BLOCK_HAVE_DATA)) return false;
            // Also ends at the first block of the chain, which has no parent. A start already
            // below min_height is checked for its own data only.
            if (block->nHeight <= min_height || !block->pprev) return true;
        }
        // Reached only when the walk had no block to start from, such as with a negative upper
        // limit.
        return false;
    }

    bool havePruned() override
    {
        LOCK(::cs_main);
        return chainman().m_blockman.m_have_pruned;
    }

    std::optional<int> getPruneHeight() override
    {
        LOCK(::cs_main);
        return GetPruneHeight(chainman().m_blockman, chainman().ActiveChain());
    }

    bool isChainstateFromSnapshot() override
    {
        LOCK(::cs_main);
        return chainman().CurrentChainstate().m_from_snapshot_blockhash.has_value();
    }

    RBFTransactionState isRBFOptIn(const CTransaction& tx) override
    {
        // Without a mempool only the transaction itself can be judged, as its unconfirmed
        // ancestors are unknown.
        if (!m_node.mempool) return IsRBFOptInEmptyMempool(tx);
        LOCK(m_node.mempool->m_pool_mutex);
        return IsRBFOptIn(tx, *m_node.mempool);
    }

    // Without a mempool no transaction can be in it, so the answer is false.
    bool isInMempool(const Txid& txid) override
    {
        if (!m_node.mempool) return false;
        LOCK(m_node.mempool->m_pool_mutex);
        return m_node.mempool->exists(txid);
    }

    bool hasDescendantsInMempool(const Txid& txid) override
    {
        return m_node.mempool && m_node.mempool->HasDescendants(txid);
    }

    bool broadcastTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee, TxBroadcastMethod method,
                              std::string& err_string) override
    {
        const common::TransactionError error{
            BroadcastTransaction(m_node, tx, err_string, max_tx_fee, method, /*wait_for_listeners=*/false)};
        // Only a clean acceptance counts: a transaction already known or
        // refused is not a broadcast the caller can rely on.
        return error == common::TransactionError::OK;
    }

    void getTransactionAncestry(const Txid& txid, size_t& ancestors, size_t& cluster_count, size_t* ancestor_size,
                                CAmount* ancestor_fees) override
    {
        // Zeroed first, so the counts are defined even without a mempool. The optional size and
        // fee outputs are not touched in that case.
        ancestors = cluster_count = 0;
        if (!m_node.mempool) return;
        m_node.mempool->GetTransactionAncestry(txid, ancestors, cluster_count, ancestor_size, ancestor_fees);
    }

    void getPackageLimits(unsigned int& limit_ancestor_count, unsigned int& limit_descendant_count) override
    {
        // Stands in when there is no mempool, so that callers get the default limits and not zero,
        // which would forbid any chain of unconfirmed transactions.
        const kernel::MemPoolOptions defaults{};
        const kernel::MemPoolOptions& opts{m_node.mempool ? m_node.mempool->Options() : defaults};
        limit_ancestor_count = static_cast<unsigned int>(opts.ancestor_count_limit);
        limit_descendant_count = static_cast<unsigned int>(opts.descendant_count_limit);
    }

    util::Result<void> checkChainLimits(const CTransactionRef& tx) override
    {
        // With no mempool there is nothing to exceed, and the transaction passes.
        if (!m_node.mempool || m_node.mempool->CheckPolicyLimits(tx)) return {};
        return util::Error{Untranslated("too many unconfirmed transactions in cluster")};
    }

    // The extra fee for each output on its own. Outputs with a common unconfirmed ancestor each
    // carry its cost here, so the sum can exceed the combined figure.
    std::map<COutPoint, CAmount> calculateIndividualBumpFees(const std::vector<COutPoint>& outpoints,
                                                             const CFeeRate& target_feerate) override
    {
        if (!m_node.mempool) return NoBumpFees(outpoints);
        LOCK(m_node.mempool->m_pool_mutex);
        return IndividualBumpFees(*m_node.mempool, outpoints, target_feerate);
    }

    // One fee for spending all outputs together, with shared ancestors counted once. Without a
    // mempool it is 0, whereas no value means that the calculation failed.
    std::optional<CAmount> calculateCombinedBumpFee(const std::vector<COutPoint>& outpoints,
                                                    const CFeeRate& target_feerate) override
    {
        if (!m_node.mempool) return 0;
        LOCK(m_node.mempool->m_pool_mutex);
        return CombinedBumpFee(*m_node.mempool, outpoints, target_feerate);
    }

    interfaces::BumpFees calculateBumpFees(const std::vector<COutPoint>& outpoints,
                                           const CFeeRate& target_feerate) override
    {
        if (!m_node.mempool) return {NoBumpFees(outpoints), 0};
        // Both figures from one state of the chain and the mempool: a block
        // (dis)connected between them could make the whole owe more than
        // its parts.
        LOCK(::cs_main);
        LOCK(m_node.mempool->m_pool_mutex);
        return {IndividualBumpFees(*m_node.mempool, outpoints, target_feerate),
                CombinedBumpFee(*m_node.mempool, outpoints, target_feerate)};
    }

    CFeeRate estimateSmartFee(int num_blocks, bool conservative, SmartFeeDetail* calc) override
    {
        // A zero fee rate means that there is no estimate, and callers need a fallback. The detail
        // record is left unfilled.
        if (!m_node.fee_estimator) return {};
        return m_node.fee_estimator->estimateSmartFee(num_blocks, calc, conservative);
    }

    unsigned int estimateMaxBlocks() override
    {
        if (!m_node.fee_estimator) return 0;
        return m_node.fee_estimator->MaxTrackedTarget(FeeEstimateHorizon::LONG);
    }

    CFeeRate mempoolMinFee() override
    {
        if (!m_node.mempool) return {};
        return m_node.mempool->GetMinFee();
    }

    CFeeRate relayMinFee() override
    {
        // Falls back to the built-in default without a mempool, as the two rates below do, so a
        // wallet still builds transactions by the usual policy.
        return m_node.mempool ? m_node.mempool->Options().min_relay_tx_feerate : CFeeRate{CAmount{DEFAULT_MIN_RELAY_TX_FEE}};
    }

    CFeeRate relayIncrementalFee() override
    {
        return m_node.mempool ? m_node.mempool->Options().incremental_feerate : CFeeRate{CAmount{DEFAULT_INCREMENTAL_RELAY_FEE}};
    }

    CFeeRate relayDustFee() override
    {
        return m_node.mempool ? m_node.mempool->Options().dust_feerate : CFeeRate{CAmount{DUST_RELAY_TX_FEE}};
    }

    // While blocks are being loaded or downloaded, the node's view of the chain is too old to
    // judge a transaction by.
    bool isReadyToBroadcast() override
    {
        return !chainman().m_blockman.IsLoadingBlocks() && !chainman().IsInitialBlockDownload();
    }

    bool isInitialBlockDownload() override { return chainman().IsInitialBlockDownload(); }

    // A node without a shutdown signal (a test's) is never asked to stop.
    bool shutdownRequested() override { return m_node.shutdown_signal && bool{*m_node.shutdown_signal}; }

    // These go through the same global signals that NodeImpl's handlers listen to, so a wallet's
    // messages reach the user interface. The false returned by InitError is dropped here.
    void initMessage(const std::string& message) override { g_ui_interface.InitMessage(message); }
    void initWarning(const bilingual_str& message) override { InitWarning(message); }
    void initError(const bilingual_str& message) override { InitError(message); }

    void showProgress(const std::string& title, int progress, bool resume_possible) override
    {
        g_ui_interface.ShowProgress(title, progress, resume_possible);
    }

    bool rpcEnableDeprecated(const std::string& method) override { return IsDeprecatedRPCEnabled(method); }

    // Live from the start, so events queued before the registration but not yet delivered can also
    // reach the listener. A client that needs an exact starting block uses the next method.
    std::unique_ptr<interfaces::Handler> handleNotifications(
        std::shared_ptr<interfaces::Chain::Notifications> notifications) override
    {
        return std::make_unique<NotificationsHandlerImpl>(*Assert(m_node.validation_signals), std::move(notifications));
    }

    // Starts a listener exactly at the returned tip. If the tip is 100 and the events for 99 and
    // 100 are still queued, both are dropped, and 101 is the first one delivered. The handler is
    // registered before the tip is read, so no later event can be missed.
    std::unique_ptr<interfaces::Handler> handleNotificationsFromTip(
        std::shared_ptr<interfaces::Chain::Notifications> notifications,
        std::optional<interfaces::BlockRef>& tip) override
    {
        auto handler{std::make_unique<NotificationsHandlerImpl>(*Assert(m_node.validation_signals),
                                                                std::move(notifications), /*live=*/false)};
        // Held from reading the tip until the switch is queued. If a block were connected in
        // between, its event would run before the switch and be lost, although the returned tip
        // does not include it.
        LOCK(::cs_main);
        tip = TipRef(chainman().ActiveChain());
        handler->GoLiveAfterQueued();
        return handler;
    }

    void waitForNotificationsIfTipChanged(const uint256& old_tip) override
    {
        // A null hash skips the check and always waits. If the tip is still the one the caller has
        // seen, there is no new block to wait for. The lock ends with this block, before the wait,
        // because queued callbacks may need cs_main and the wait would then never finish.
        if (!old_tip.IsNull()) {
            LOCK(::cs_main);
            const CBlockIndex* tip{chainman().ActiveChain().Tip()};
            if (tip && tip->GetBlockHash() == old_tip) return;
        }
        waitForNotifications();
    }

    // Blocks until the events queued so far have been delivered. Called from one of those
    // callbacks, it would wait for itself.
    void waitForNotifications() override { Assert(m_node.validation_signals)->SyncWithValidationInterfaceQueue(); }

    std::unique_ptr<interfaces::Handler> handleRpc(const CRPCCommand& command) override
    {
        // Created first, because the table is given the handler's own copy of the command. That
        // copy lives on the heap with the handler, so its address stays the same when the pointer
        // is returned.
        auto handler{std::make_unique<RpcHandlerImpl>(command)};
        g_rpc_table.appendCommand(handler->m_command.name, &handler->m_command);
        return handler;
    }

    // Calls the listener directly on this thread, not through the event queue, and with both locks
    // held. The listener sees one unchanging state of the mempool, but must not wait for another
    // thread that needs either lock.
    void requestMempoolTransactions(Notifications& notifications) override
    {
        if (!m_node.mempool) return;
        LOCK(::cs_main);
        LOCK(m_node.mempool->m_pool_mutex);
        for (const CTxMemPoolEntry& entry : m_node.mempool->GetSortedEntries()) {
            notifications.transactionAddedToMempool(entry.GetSharedTx());
        }
    }

    UniValue getSetting(const std::string& name) override { return args().GetSetting(name); }

    std::vector<UniValue> getSettingsList(const std::string& name) override { return args().GetSettingsList(name); }

    // Looks only at the settings file's values, not at the command line or the configuration file.
    // A missing setting gives a null value.
    UniValue getRwSetting(const std::string& name) override
    {
        UniValue result;
        args().LockSettings([&](const common::Settings& settings) {
            if (const auto it{settings.rw_settings.find(name)}; it != settings.rw_settings.end()) result = it->second;
        });
        return result;
    }

    // Lets the caller edit a stored value in place while the settings are locked, so no other
    // change can come between reading and writing. If the function returns no action, the result
    // is false and no file is written, but an edit it has already made stays in memory.
    bool updateRwSetting(const std::string& name, const interfaces::SettingsUpdate& update_function) override
    {
        std::optional<interfaces::SettingsAction> action;
        args().LockSettings([&](common::Settings& settings) {
            if (auto it{settings.rw_settings.find(name)}; it != settings.rw_settings.end()) {
                action = update_function(it->second);
                // A value set to null is a request to delete it, so no null entries are stored.
                if (it->second.is_null()) settings.rw_settings.erase(it);
            } else {
                UniValue value;
                action = update_function(value);
                // A missing setting that the function leaves null is not created.
                if (!value.is_null()) settings.rw_settings[name] = std::move(value);
            }
        });
        if (!action) return false;
        // The file is written after the lock is released.
        return *action == interfaces::SettingsAction::WRITE ? args().WriteSettingsFile() : true;
    }

    bool overwriteRwSetting(const std::string& name, UniValue value, interfaces::SettingsAction action) override
    {
        return updateRwSetting(name, [&](UniValue& setting) {
            // Moving is fine because the update function is called once per update, on whichever
            // path applies.
            setting = std::move(value);
            return action;
        });
    }

    // Deleting a setting that does not exist changes nothing and still succeeds, unless the
    // requested file write fails.
    bool deleteRwSettings(const std::string& name, interfaces::SettingsAction action) override
    {
        return updateRwSetting(name, [&](UniValue& setting) {
            setting.set_null();
            return action;
        });
    }

    NodeContext* context() override { return &m_node; }

private:
    // Adds the active chain and block storage to a request. cs_main must already be held through
    // the lock.
    bool Fill(const CBlockIndex* index, const interfaces::FoundBlock& block, UniqueLock<RecursiveMutex>& lock)
    {
        return FillBlock(index, block, lock, chainman().ActiveChain(), chainman().m_blockman);
    }

    NodeContext& m_node;
};

// One block template handed to a mining client, with the options it was built from. The object
// owns the template, and the getters return copies, so a client cannot alter it from outside. Only
// submitSolution changes it.
class BlockTemplateImpl : public interfaces::BlockTemplate
{
public:
    BlockTemplateImpl(BlockAssembler::Options assemble_options, std::unique_ptr<CBlockTemplate> block_template,
                      NodeContext& node)
        : m_assemble_options{std::move(assemble_options)}, m_block_template{std::move(block_template)}, m_node{node}
    {
        assert(m_block_template);
    }

    CBlockHeader getBlockHeader() override { return m_block_template->block; }
    CBlock getBlock() override { return m_block_template->block; }
    std::vector<CAmount> getTxFees() override { return m_block_template->tx_fees; }
    std::vector<int64_t> getTxSigops() override { return m_block_template->tx_sigops_costs; }
    CoinbaseTx getCoinbaseTx() override { return m_block_template->coinbase_tx; }
    // The hashes needed to recompute the Merkle root from the coinbase at position 0. A miner can
    // thus vary the coinbase without having the other transactions.
    std::vector<uint256> getCoinbaseMerklePath() override { return TransactionMerklePath(m_block_template->block, 0); }

    // Writes the solution into the stored template, so the getters return the solved block from
    // then on. A second submission overwrites the fields of the first. The result tells whether
    // the block was processed, which does not mean that it became the tip.
    bool submitSolution(uint32_t version, uint32_t timestamp, uint32_t nonce, CTransactionRef coinbase) override
    {
        CBlock& block{m_block_template->block};
        AddMerkleRootAndCoinbase(block, std::move(coinbase), version, timestamp, nonce);
        // Validation gets its own copy of the block, because it may keep the shared pointer while
        // the template is changed by another submission.
        return chainman().ProcessNewBlock(std::make_shared<const CBlock>(block), /*force_processing=*/true,
                                          /*min_pow_checked=*/true, /*new_block=*/nullptr);
    }

    // Waits for a template that replaces this one and returns it as a new object; this one remains
    // usable. Null means that the wait ended without one.
    std::unique_ptr<interfaces::BlockTemplate> waitNext(BlockWaitOptions options) override
    {
        auto next{WaitAndCreateNewBlock(chainman(), notifications(), m_node.mempool.get(), m_block_template, options,
                                        m_assemble_options, m_interrupt_wait)};
        if (!next) return nullptr;
        return std::make_unique<BlockTemplateImpl>(m_assemble_options, std::move(next), m_node);
    }

    void interruptWait() override { InterruptWait(notifications(), m_interrupt_wait); }

private:
    ChainstateManager& chainman() { return *Assert(m_node.chainman); }
    KernelNotifications& notifications() { return *Assert(m_node.notifications); }

    const BlockAssembler::Options m_assemble_options;
    const std::unique_ptr<CBlockTemplate> m_block_template;
    // Links interruptWait to a waitNext blocked on another thread. Each template has its own flag,
    // so interrupting one does not disturb the others.
    bool m_interrupt_wait{false};
    NodeContext& m_node;
};

// Makes templates and waits for tips on behalf of mining clients. Its waits share one interrupt
// flag and are woken through the kernel notifications.
class MinerImpl : public interfaces::Mining
{
public:
    explicit MinerImpl(NodeContext& node) : m_node(node) {}

    bool isTestChain() override { return chainman().GetParams().GetNetworkType() != ChainType::MAIN; }

    bool isInitialBlockDownload() override { return chainman().IsInitialBlockDownload(); }

    std::optional<interfaces::BlockRef> getTip() override { return GetTip(chainman()); }

    std::optional<interfaces::BlockRef> waitTipChanged(uint256 current_tip, double timeout_ms) override
    {
        return WaitTipChanged(chainman(), notifications(), current_tip, timeout_ms, m_interrupt_mining);
    }

    // Checks the options, waits for a tip, optionally waits for the node to catch up, and only
    // then assembles the block. Null means interrupted or shutting down; bad options throw before
    // any waiting starts.
    std::unique_ptr<interfaces::BlockTemplate> createNewBlock(const BlockCreateOptions& options, bool cooldown) override
    {
        // An unset weight is accepted, and so is one exactly at the minimum.
        if (options.block_reserved_weight && *options.block_reserved_weight < MINIMUM_BLOCK_RESERVED_WEIGHT) {
            throw std::runtime_error(tinyformat::format("block_reserved_weight (%zu) must be at least %u weight units",
                                                        *options.block_reserved_weight,
                                                        MINIMUM_BLOCK_RESERVED_WEIGHT));
        }
        // Every template has a parent block.
        double no_limit{std::numeric_limits<double>::max()};
        // No real block has a null hash, so this returns at once if there is a tip and otherwise
        // waits for the first one, however long that takes.
        std::optional<interfaces::BlockRef> tip{
            WaitTipChanged(chainman(), notifications(), uint256{}, no_limit, m_interrupt_mining)};
        if (!tip) return nullptr;

        if (cooldown) {
            // Waits in steps of one second at most, because the initial download can be declared
            // over without a new tip. Waiting for a tip alone could then go on long after the node
            // is ready.
            while (chainman().IsInitialBlockDownload()) {
                double step{1000};
                tip = WaitTipChanged(chainman(), notifications(), tip->hash, step, m_interrupt_mining);
                if (!tip || chainman().m_interrupt) return nullptr;
                // Taken after the wait and released at the end of each round, since the flag below
                // may only be read under this mutex.
                std::lock_guard lock{notifications().m_tip_mutex};
                if (m_interrupt_mining) return nullptr;
            }
            // The download may be over while headers for newer blocks are already known. A
            // template made now would soon be out of date.
            if (!WaitWhileHeadersAhead(chainman(), notifications(), tip->hash, m_interrupt_mining)) return nullptr;
        }

        BlockAssembler::Options assemble_options;
        // Copies only the part of the options that a client may set; the assembler's further
        // fields keep their defaults. The node's arguments are applied afterwards, when the
        // client's choices are already in place.
        static_cast<BlockCreateOptions&>(assemble_options) = options;
        ApplyArgsManOptions(*Assert(m_node.args), assemble_options);
        // The mempool pointer may be null, as the mempool is optional in the node context.
        auto block_template{BlockAssembler{chainman().ActiveChainstate(), m_node.mempool.get(), assemble_options}
                                .CreateNewBlock()};
        return std::make_unique<BlockTemplateImpl>(assemble_options, std::move(block_template), m_node);
    }

    // Ends waits in waitTipChanged and createNewBlock. Templates already handed out have flags of
    // their own and are not affected.
    void interrupt() override { InterruptWait(notifications(), m_interrupt_mining); }

    bool checkBlock(const CBlock& block, const BlockCheckOptions& options, std::string& reason,
                    std::string& debug) override
    {
        // Held for the whole test, so the tip that the block is checked against cannot change
        // midway.
        LOCK(::cs_main);
        const BlockValidationState state{
            TestBlockValidity(chainman().ActiveChainstate(), block, options.check_pow, options.check_merkle_root)};
        // Both texts are overwritten on success too, so only the return value tells whether the
        // block is valid.
        reason = state.GetRejectReason();
        debug = state.GetDebugMessage();
        return state.IsValid();
    }

    NodeContext* context() override { return &m_node; }

private:
    ChainstateManager& chainman() { return *Assert(m_node.chainman); }
    KernelNotifications& notifications() { return *Assert(m_node.notifications); }

    // Guarded by the notifications' tip mutex.
    bool m_interrupt_mining{false};
    NodeContext& m_node;
};

} // namespace
} // namespace node

// Keeps a pointer to the context, which must outlive the returned object unless setContext
// replaces it.
std::unique_ptr<interfaces::Node> interfaces::MakeNode(node::NodeContext& context)
{
    return std::make_unique<node::NodeImpl>(context);
}

// Keeps a reference for its whole life, so the context has to outlive the returned object.
std::unique_ptr<interfaces::Chain> interfaces::MakeChain(node::NodeContext& node)
{
    return std::make_unique<node::ChainImpl>(node);
}

// With wait_loaded, blocks until the chainstate is loaded and returns null on shutdown. Without it
// the object is returned at once, and the caller must not use chain methods before the chainstate
// manager exists, as they assert it.
std::unique_ptr<interfaces::Mining> interfaces::MakeMining(node::NodeContext& context, bool wait_loaded)
{
    if (wait_loaded) {
        node::KernelNotifications& notifications{*Assert(context.notifications)};
        util::SignalInterrupt& shutdown{*Assert(context.shutdown_signal)};
        std::unique_lock lock{notifications.m_tip_mutex};
        // The condition is rechecked on every wake-up, so a spurious one does no harm. Shutdown is
        // part of it because a load that is broken off would never set the loaded mark.
        notifications.m_tip_cv.wait(lock, [&] { return notifications.m_chainstate_loaded || bool{shutdown}; });
        // Tested again after the wait, as either condition may have ended it. Shutdown wins even
        // if loading has finished too.
        if (shutdown) return nullptr;
    }
    return std::make_unique<node::MinerImpl>(context);
}
