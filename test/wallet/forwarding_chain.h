// A chain interface that passes every call to another one. Tests derive from
// it and override the few answers they need to change.
#ifndef VELTRIX_TEST_WALLET_FORWARDING_CHAIN_H
#define VELTRIX_TEST_WALLET_FORWARDING_CHAIN_H

#include <coins.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <node/transaction.h>
#include <policy/fees/block_policy_estimator.h>
#include <policy/rbf.h>
#include <primitives/block.h>

#include <map>
#include <memory>
#include <vector>

namespace wallettest {

// Hands each call with its arguments to m_base and returns that answer unchanged; nothing is
// cached or checked on the way. A derived class changes an answer by overriding its method, and
// the rest still come from the base. The base knows nothing of the wrapper, so calls it makes on
// itself do not reach such overrides. A test that fakes one answer must therefore also override
// the related ones that have to agree with it. A new pure virtual method in interfaces::Chain
// needs a forward here, or the class can no longer be instantiated.
class ForwardingChain : public interfaces::Chain
{
public:
    // base must outlive this.
    explicit ForwardingChain(interfaces::Chain& base) : m_base{base} {}

    // Independent of getTip: overriding only the height leaves the tip, the block hashes and the
    // ancestor searches describing the base's chain.
    std::optional<int> getHeight() override { return m_base.getHeight(); }
    std::optional<interfaces::BlockRef> getTip() override { return m_base.getTip(); }
    uint256 getBlockHash(int height) override { return m_base.getBlockHash(height); }
    bool haveBlockOnDisk(int height) override { return m_base.haveBlockOnDisk(height); }
    std::optional<int> findLocatorFork(const CBlockLocator& locator) override { return m_base.findLocatorFork(locator); }
    bool hasBlockFilterIndex(BlockFilterType filter_type) override { return m_base.hasBlockFilterIndex(filter_type); }
    // The optional is returned as it is, so an empty answer stays distinct from a plain false.
    std::optional<bool> blockFilterMatchesAny(BlockFilterType filter_type, const uint256& block_hash,
                                              const GCSFilter::ElementSet& filter_set) override
    {
        return m_base.blockFilterMatchesAny(filter_type, block_hash, filter_set);
    }
    // The FoundBlock is passed on by reference, so whatever the base reports through it lands in
    // the caller's own object.
    bool findBlock(const uint256& hash, const interfaces::FoundBlock& block) override { return m_base.findBlock(hash, block); }
    bool findFirstBlockWithTimeAndHeight(int64_t min_time, int min_height, const interfaces::FoundBlock& block) override
    {
        return m_base.findFirstBlockWithTimeAndHeight(min_time, min_height, block);
    }
    bool findAncestorByHeight(const uint256& block_hash, int ancestor_height,
                              const interfaces::FoundBlock& ancestor_out) override
    {
        return m_base.findAncestorByHeight(block_hash, ancestor_height, ancestor_out);
    }
    bool findAncestorByHash(const uint256& block_hash, const uint256& ancestor_hash,
                            const interfaces::FoundBlock& ancestor_out) override
    {
        return m_base.findAncestorByHash(block_hash, ancestor_hash, ancestor_out);
    }
    // Three result objects go through in a fixed order: ancestor, first block, second block. They
    // share one type, so the compiler would not notice a swap.
    bool findCommonAncestor(const uint256& block_hash1, const uint256& block_hash2,
                            const interfaces::FoundBlock& ancestor_out, const interfaces::FoundBlock& block1_out,
                            const interfaces::FoundBlock& block2_out) override
    {
        return m_base.findCommonAncestor(block_hash1, block_hash2, ancestor_out, block1_out, block2_out);
    }
    // The map is both input and output. The base works on the caller's map, and no copy is made
    // here.
    void findCoins(std::map<COutPoint, Coin>& coins) override { m_base.findCoins(coins); }
    double guessVerificationProgress(const uint256& block_hash) override { return m_base.guessVerificationProgress(block_hash); }
    // An empty max_height is forwarded as empty, not replaced by a height, so its meaning is left
    // to the base.
    bool hasBlocks(const uint256& block_hash, int min_height, std::optional<int> max_height) override
    {
        return m_base.hasBlocks(block_hash, min_height, max_height);
    }
    bool havePruned() override { return m_base.havePruned(); }
    std::optional<int> getPruneHeight() override { return m_base.getPruneHeight(); }
    bool isChainstateFromSnapshot() override { return m_base.isChainstateFromSnapshot(); }
    RBFTransactionState isRBFOptIn(const CTransaction& tx) override { return m_base.isRBFOptIn(tx); }
    bool isInMempool(const Txid& txid) override { return m_base.isInMempool(txid); }
    bool hasDescendantsInMempool(const Txid& txid) override { return m_base.hasDescendantsInMempool(txid); }
    // The return value and err_string belong together. An override that fails the broadcast should
    // also set the string, since the base is then not called to fill it.
    bool broadcastTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee, node::TxBroadcastMethod method,
                              std::string& err_string) override
    {
        return m_base.broadcastTransaction(tx, max_tx_fee, method, err_string);
    }
    // The two pointers are forwarded without being read, null included. This override declares no
    // default arguments, so a call made through a ForwardingChain has to name all five.
    void getTransactionAncestry(const Txid& txid, size_t& ancestors, size_t& cluster_count, size_t* ancestor_size,
                                CAmount* ancestor_fees) override
    {
        m_base.getTransactionAncestry(txid, ancestors, cluster_count, ancestor_size, ancestor_fees);
    }
    // Both limits are written through the references. An override must assign both, or the caller
    // keeps whatever values it had before.
    void getPackageLimits(unsigned int& limit_ancestor_count, unsigned int& limit_descendant_count) override
    {
        m_base.getPackageLimits(limit_ancestor_count, limit_descendant_count);
    }
    util::Result<void> checkChainLimits(const CTransactionRef& tx) override { return m_base.checkChainLimits(tx); }
    // The three bump fee methods are forwarded separately. Faking one does not change the other
    // two, so a test that needs consistent bump fees overrides each one its code path uses.
    std::map<COutPoint, CAmount> calculateIndividualBumpFees(const std::vector<COutPoint>& outpoints,
                                                             const CFeeRate& target_feerate) override
    {
        return m_base.calculateIndividualBumpFees(outpoints, target_feerate);
    }
    std::optional<CAmount> calculateCombinedBumpFee(const std::vector<COutPoint>& outpoints,
                                                    const CFeeRate& target_feerate) override
    {
        return m_base.calculateCombinedBumpFee(outpoints, target_feerate);
    }
    interfaces::BumpFees calculateBumpFees(const std::vector<COutPoint>& outpoints,
                                           const CFeeRate& target_feerate) override
    {
        return m_base.calculateBumpFees(outpoints, target_feerate);
    }
    // The calc record is filled by the base, if at all, and may be passed as null. An override
    // returning its own rate has to write the record itself when the caller looks at the reason.
    CFeeRate estimateSmartFee(int num_blocks, bool conservative, SmartFeeDetail* calc) override
    {
        return m_base.estimateSmartFee(num_blocks, conservative, calc);
    }
    unsigned int estimateMaxBlocks() override { return m_base.estimateMaxBlocks(); }
    // This and the other fee rates are asked for anew on each call, so a change in the base shows
    // at once. No rate is raised to another here.
    CFeeRate mempoolMinFee() override { return m_base.mempoolMinFee(); }
    CFeeRate relayMinFee() override { return m_base.relayMinFee(); }
    CFeeRate relayIncrementalFee() override { return m_base.relayIncrementalFee(); }
    CFeeRate relayDustFee() override { return m_base.relayDustFee(); }
    bool isReadyToBroadcast() override { return m_base.isReadyToBroadcast(); }
    bool isInitialBlockDownload() override { return m_base.isInitialBlockDownload(); }
    bool shutdownRequested() override { return m_base.shutdownRequested(); }
    void initMessage(const std::string& message) override { m_base.initMessage(message); }
    void initWarning(const bilingual_str& message) override { m_base.initWarning(message); }
    void initError(const bilingual_str& message) override { m_base.initError(message); }
    void showProgress(const std::string& title, int progress, bool resume_possible) override
    {
        m_base.showProgress(title, progress, resume_possible);
    }
    bool rpcEnableDeprecated(const std::string& method) override { return m_base.rpcEnableDeprecated(method); }
    // The pointer is taken by value and moved on, so this layer keeps no share in the subscriber's
    // lifetime. Notifications go from the base straight to the subscriber and do not pass through
    // this class.
    std::unique_ptr<interfaces::Handler> handleNotifications(std::shared_ptr<Notifications> notifications) override
    {
        return m_base.handleNotifications(std::move(notifications));
    }
    // The tip is an output reference, set by the same base call that registers the subscriber.
    // Splitting the two in an override could let the tip change in between.
    std::unique_ptr<interfaces::Handler> handleNotificationsFromTip(std::shared_ptr<Notifications> notifications,
                                                                    std::optional<interfaces::BlockRef>& tip) override
    {
        return m_base.handleNotificationsFromTip(std::move(notifications), tip);
    }
    // Any waiting happens inside the base, and this returns when the base does.
    void waitForNotificationsIfTipChanged(const uint256& old_tip) override { m_base.waitForNotificationsIfTipChanged(old_tip); }
    void waitForNotifications() override { m_base.waitForNotifications(); }
    // The command is passed by reference and not copied here, so any lifetime the base requires of
    // it falls on the caller.
    std::unique_ptr<interfaces::Handler> handleRpc(const CRPCCommand& command) override { return m_base.handleRpc(command); }
    void requestMempoolTransactions(Notifications& notifications) override { m_base.requestMempoolTransactions(notifications); }
    UniValue getSetting(const std::string& arg) override { return m_base.getSetting(arg); }
    std::vector<UniValue> getSettingsList(const std::string& arg) override { return m_base.getSettingsList(arg); }
    UniValue getRwSetting(const std::string& name) override { return m_base.getRwSetting(name); }
    // The update function is handed over without being run here. Whether and when it runs is up to
    // the base.
    bool updateRwSetting(const std::string& name, const interfaces::SettingsUpdate& update_function) override
    {
        return m_base.updateRwSetting(name, update_function);
    }
    // The value is a by-value parameter used once, so it can be moved into the base without a
    // second copy.
    bool overwriteRwSetting(const std::string& name, UniValue value, interfaces::SettingsAction action) override
    {
        return m_base.overwriteRwSetting(name, std::move(value), action);
    }
    bool deleteRwSettings(const std::string& name, interfaces::SettingsAction action) override
    {
        return m_base.deleteRwSettings(name, action);
    }
    // Gives out the base's own node context. Code that works through it bypasses this class and
    // the overrides of derived classes.
    node::NodeContext* context() override { return m_base.context(); }

protected:
    // Not owned. Protected so that an override can fetch the real answer first and then alter it.
    // As a reference it cannot be pointed at another chain later.
    interfaces::Chain& m_base;
};

} // namespace wallettest

#endif // VELTRIX_TEST_WALLET_FORWARDING_CHAIN_H
