// A node interface that answers from fields the test sets, for the unit
// cases that need figures no real peer can be made to show. Subscriptions
// keep their callbacks so the test can raise each notification itself.
#ifndef VELTRIX_TEST_QT_FAKENODE_H
#define VELTRIX_TEST_QT_FAKENODE_H

#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <validation.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace guitest {

// Stands in for a node by answering from public fields and by recording the requests it gets. A
// test fills the fields, hands the object to the code it checks, then reads the recorded calls or
// raises a notification through one of the kept callbacks. Operations without a field give a fixed
// neutral answer, except the wallet loader, which aborts. Peer statistics and ban data are read
// under the mutex, while the byte and call counters are atomic, so these can be used from more
// than one thread. The object has to outlive the handlers it returns for the kept callbacks.
class FakeNode : public interfaces::Node
{
public:
    // Covers stats, stats_ok, bans, has_banman and unbanned inside getNodesStats, getBanned and
    // unban. A test that changes these while another thread may ask has to hold it too, but must
    // release it before calling one of those methods on the same thread, since std::mutex cannot
    // be locked twice.
    std::mutex mutex;
    NodesStats stats;
    // When false, getNodesStats fails and leaves the caller's list as it was.
    bool stats_ok{true};
    banmap_t bans;
    // When false, getBanned and unban fail as if there were no ban list; ban does not look at it.
    bool has_banman{true};
    // Holds the requests and not the successes: a subnet that was not in bans is listed here as
    // well.
    std::vector<CSubNet> unbanned;
    // Calls to ban are only noted with their time offset. They do not add to bans, so a test that
    // wants the entry to show has to put it there.
    std::vector<std::pair<CNetAddr, int64_t>> ban_calls;
    std::vector<CNetAddr> disconnected_addresses;
    std::vector<NodeId> disconnected_ids;
    std::atomic<int64_t> bytes_in{0};
    std::atomic<int64_t> bytes_out{0};
    std::atomic<int> best_block_hash_calls{0};
    uint256 best_block_hash;
    // Runs on the thread that asks for the hash, before the hash is read, so a test can hold that
    // thread up or change best_block_hash in time for the same call.
    std::function<void()> on_best_block_hash;
    // Left empty, executeRpc answers a null UniValue to every command.
    std::function<UniValue(const std::string&, const UniValue&, const std::string&)> rpc;
    std::vector<std::string> rpc_commands;

    // This and the three callbacks below are empty until the checked code subscribes, and again
    // after its handler is gone, so a test may call them only in between.
    NotifyBlockTipFn block_tip;
    NotifyHeaderTipFn header_tip;
    BannedListChangedFn banned_list_changed;
    NotifyAlertChangedFn alert_changed;

    void initLogging() override {}
    void initParameterInteraction() override {}
    bilingual_str getWarnings() override { return {}; }
    int getExitStatus() override { return 0; }
    uint64_t getLogCategories() override { return 0; }
    bool baseInitialize() override { return true; }
    bool appInitMain(interfaces::BlockAndHeaderTipInfo*) override { return true; }
    void appShutdown() override {}
    void startShutdown() override {}
    bool shutdownRequested() override { return false; }
    bool isSettingOverriddenByCommandLine(const std::string&) override { return false; }
    UniValue getPersistentSetting(const std::string&) override { return {}; }
    bool updateRwSetting(const std::string&, const UniValue&) override { return true; }
    void forceSetting(const std::string&, const UniValue&) override {}
    void resetSettings() override {}
    void mapPort(bool) override {}
    bool getProxy(Network, Proxy&) override { return false; }
    size_t getNodeCount(ConnectionDirection) override { return 0; }
    bool getNodesStats(NodesStats& out) override
    {
        std::lock_guard lock{mutex};
        if (!stats_ok) return false;
        // The copy is made under the lock, so the caller gets a consistent list that later changes
        // to stats do not touch.
        out = stats;
        return true;
    }
    bool getBanned(banmap_t& out) override
    {
        std::lock_guard lock{mutex};
        if (!has_banman) return false;
        out = bans;
        return true;
    }
    bool ban(const CNetAddr& addr, int64_t offset) override
    {
        ban_calls.emplace_back(addr, offset);
        return true;
    }
    bool unban(const CSubNet& ip) override
    {
        std::lock_guard lock{mutex};
        if (!has_banman) return false;
        unbanned.push_back(ip);
        // erase returns the number of entries removed, 1 for a banned subnet and 0 for an unknown
        // one, so unban reports true only when there was something to lift.
        return bans.erase(ip) > 0;
    }
    bool disconnectByAddress(const CNetAddr& addr) override
    {
        disconnected_addresses.push_back(addr);
        return true;
    }
    bool disconnectById(NodeId id) override
    {
        disconnected_ids.push_back(id);
        return true;
    }
    std::vector<std::unique_ptr<interfaces::ExternalSigner>> listExternalSigners() override { return {}; }
    int64_t getTotalBytesRecv() override { return bytes_in; }
    int64_t getTotalBytesSent() override { return bytes_out; }
    size_t getMempoolSize() override { return 0; }
    size_t getMempoolDynamicUsage() override { return 0; }
    int64_t getMempoolMaxUsage() override { return 0; }
    bool getHeaderTip(int&, int64_t&) override { return false; }
    int getNumBlocks() override { return 0; }
    LocalAddressTable getNetLocalAddresses() override { return {}; }
    uint256 getBestBlockHash() override
    {
        // The count goes up before the hook runs, so a hook that blocks already sees its own call
        // counted.
        ++best_block_hash_calls;
        if (on_best_block_hash) on_best_block_hash();
        return best_block_hash;
    }
    int64_t getLastBlockTime() override { return 0; }
    double getVerificationProgress() override { return 0; }
    bool isInitialBlockDownload() override { return false; }
    bool isLoadingBlocks() override { return false; }
    void setNetworkActive(bool) override {}
    bool getNetworkActive() override { return true; }
    CFeeRate getDustRelayFee() override { return {}; }
    UniValue executeRpc(const std::string& command, const UniValue& params, const std::string& uri) override
    {
        if (rpc) return rpc(command, params, uri);
        return {};
    }
    std::vector<std::string> listRpcCommands() override { return rpc_commands; }
    std::optional<Coin> getUnspentOutput(const COutPoint&) override { return {}; }
    common::TransactionError broadcastTransaction(CTransactionRef, CAmount, std::string&) override
    {
        return common::TransactionError::OK;
    }
    // The return type is a reference, so there is no neutral value to give, and a call ends the
    // test program.
    interfaces::WalletLoader& walletLoader() override { std::abort(); }
    std::unique_ptr<interfaces::Handler> handleInitMessage(InitMessageFn) override { return Nothing(); }
    std::unique_ptr<interfaces::Handler> handleMessageBox(MessageBoxFn) override { return Nothing(); }
    std::unique_ptr<interfaces::Handler> handleQuestion(QuestionFn) override { return Nothing(); }
    std::unique_ptr<interfaces::Handler> handleShowProgress(ShowProgressFn) override { return Nothing(); }
    std::unique_ptr<interfaces::Handler> handleInitWallet(InitWalletFn) override { return Nothing(); }
    std::unique_ptr<interfaces::Handler> handleNotifyNumConnectionsChanged(NotifyNumConnectionsChangedFn) override
    {
        return Nothing();
    }
    std::unique_ptr<interfaces::Handler> handleNotifyNetworkActiveChanged(NotifyNetworkActiveChangedFn) override
    {
        return Nothing();
    }
    std::unique_ptr<interfaces::Handler> handleNotifyAlertChanged(NotifyAlertChangedFn fn) override
    {
        return Keep(alert_changed, std::move(fn));
    }
    std::unique_ptr<interfaces::Handler> handleBannedListChanged(BannedListChangedFn fn) override
    {
        return Keep(banned_list_changed, std::move(fn));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyBlockTip(NotifyBlockTipFn fn) override
    {
        return Keep(block_tip, std::move(fn));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyHeaderTip(NotifyHeaderTipFn fn) override
    {
        return Keep(header_tip, std::move(fn));
    }

private:
    // For subscriptions the tests do not raise: the callback is dropped, but the caller still gets
    // a real handler that it can hold and release as usual.
    static std::unique_ptr<interfaces::Handler> Nothing()
    {
        return interfaces::MakeCleanupHandler([] {});
    }
    // Puts the callback in its field and ties it to the returned handler, whose release empties
    // the field again. Each field has room for one callback, so a second subscription replaces the
    // first.
    template <typename Fn>
    static std::unique_ptr<interfaces::Handler> Keep(Fn& slot, Fn fn)
    {
        slot = std::move(fn);
        // The cleanup refers to the field itself and not to a copy, which is why the node must
        // still exist when the handler is released.
        return interfaces::MakeCleanupHandler([&slot] { slot = nullptr; });
    }
};

} // namespace guitest

#endif // VELTRIX_TEST_QT_FAKENODE_H
