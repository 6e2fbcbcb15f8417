// A chain interface whose fee answers the test sets: the estimator's rate
// and reason, the mempool minimum, the relay minimum and the dust rate. It
// records every estimate asked for. Everything else goes to a real chain
// over a bare node context, or to the chain it was given.
#ifndef VELTRIX_TEST_WALLET_FEE_CHAIN_DOUBLE_H
#define VELTRIX_TEST_WALLET_FEE_CHAIN_DOUBLE_H

#include <coins.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <node/context.h>
#include <node/transaction.h>
#include <policy/fees/block_policy_estimator.h>
#include <policy/rbf.h>
#include <primitives/block.h>

#include <memory>
#include <vector>

namespace wallettest {

struct EstimateRequest {
    int target;
    bool conservative;
    bool operator==(const EstimateRequest&) const = default;
};

class FeeChainDouble : public interfaces::Chain
{
public:
    // Zero: no estimate.
    CFeeRate m_estimate{0};
    FeeReason m_estimate_reason{FeeReason::FULL_TARGET};
    unsigned int m_max_blocks{1008};
    CFeeRate m_mempool_min{0};
    CFeeRate m_relay_min{1000};
    CFeeRate m_incremental{1000};
    CFeeRate m_dust{3000};
    std::vector<EstimateRequest> m_requests;

    FeeChainDouble() = default;
    // real must outlive the double.
    explicit FeeChainDouble(interfaces::Chain& real) : m_real{&real} {}

    CFeeRate estimateSmartFee(int num_blocks, bool conservative, SmartFeeDetail* calc) override
    {
        m_requests.push_back({num_blocks, conservative});
        if (calc && m_estimate.GetFeePerVSize().fee != 0) calc->reason = m_estimate_reason;
        return m_estimate;
    }
    unsigned int estimateMaxBlocks() override { return m_max_blocks; }
    CFeeRate mempoolMinFee() override { return m_mempool_min; }
    CFeeRate relayMinFee() override { return m_relay_min; }
    CFeeRate relayIncrementalFee() override { return m_incremental; }
    CFeeRate relayDustFee() override { return m_dust; }

    std::optional<int> getHeight() override { return m_real->getHeight(); }
    uint256 getBlockHash(int height) override { return m_real->getBlockHash(height); }
    bool haveBlockOnDisk(int height) override { return m_real->haveBlockOnDisk(height); }
    std::optional<int> findLocatorFork(const CBlockLocator& locator) override { return m_real->findLocatorFork(locator); }
    bool hasBlockFilterIndex(BlockFilterType filter_type) override { return m_real->hasBlockFilterIndex(filter_type); }
    std::optional<bool> blockFilterMatchesAny(BlockFilterType filter_type, const uint256& block_hash,
                                              const GCSFilter::ElementSet& filter_set) override
    {
        return m_real->blockFilterMatchesAny(filter_type, block_hash, filter_set);
    }
    bool findBlock(const uint256& hash, const interfaces::FoundBlock& block) override { return m_real->findBlock(hash, block); }
    bool findFirstBlockWithTimeAndHeight(int64_t min_time, int min_height, const interfaces::FoundBlock& block) override
    {
        return m_real->findFirstBlockWithTimeAndHeight(min_time, min_height, block);
    }
    bool findAncestorByHeight(const uint256& block_hash, int ancestor_height,
                              const interfaces::FoundBlock& ancestor_out) override
    {
        return m_real->findAncestorByHeight(block_hash, ancestor_height, ancestor_out);
    }
    bool findAncestorByHash(const uint256& block_hash, const uint256& ancestor_hash,
                            const interfaces::FoundBlock& ancestor_out) override
    {
        return m_real->findAncestorByHash(block_hash, ancestor_hash, ancestor_out);
    }
    bool findCommonAncestor(const uint256& block_hash1, const uint256& block_hash2,
                            const interfaces::FoundBlock& ancestor_out, const interfaces::FoundBlock& block1_out,
                            const interfaces::FoundBlock& block2_out) override
    {
        return m_real->findCommonAncestor(block_hash1, block_hash2, ancestor_out, block1_out, block2_out);
    }
    void findCoins(std::map<COutPoint, Coin>& coins) override { m_real->findCoins(coins); }
    double guessVerificationProgress(const uint256& block_hash) override { return m_real->guessVerificationProgress(block_hash); }
    bool hasBlocks(const uint256& block_hash, int min_height, std::optional<int> max_height) override
    {
        return m_real->hasBlocks(block_hash, min_height, max_height);
    }
    bool havePruned() override { return m_real->havePruned(); }
    bool isChainstateFromSnapshot() override { return m_real->isChainstateFromSnapshot(); }
    RBFTransactionState isRBFOptIn(const CTransaction& tx) override { return m_real->isRBFOptIn(tx); }
    bool isInMempool(const Txid& txid) override { return m_real->isInMempool(txid); }
    bool hasDescendantsInMempool(const Txid& txid) override { return m_real->hasDescendantsInMempool(txid); }
    bool broadcastTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee, node::TxBroadcastMethod method,
                              std::string& err_string) override
    {
        return m_real->broadcastTransaction(tx, max_tx_fee, method, err_string);
    }
    void getTransactionAncestry(const Txid& txid, size_t& ancestors, size_t& cluster_count, size_t* ancestor_size,
                                CAmount* ancestor_fees) override
    {
        m_real->getTransactionAncestry(txid, ancestors, cluster_count, ancestor_size, ancestor_fees);
    }
    void getPackageLimits(unsigned int& limit_ancestor_count, unsigned int& limit_descendant_count) override
    {
        m_real->getPackageLimits(limit_ancestor_count, limit_descendant_count);
    }
    util::Result<void> checkChainLimits(const CTransactionRef& tx) override { return m_real->checkChainLimits(tx); }
    std::map<COutPoint, CAmount> calculateIndividualBumpFees(const std::vector<COutPoint>& outpoints,
                                                             const CFeeRate& target_feerate) override
    {
        return m_real->calculateIndividualBumpFees(outpoints, target_feerate);
    }
    std::optional<CAmount> calculateCombinedBumpFee(const std::vector<COutPoint>& outpoints,
                                                    const CFeeRate& target_feerate) override
    {
        return m_real->calculateCombinedBumpFee(outpoints, target_feerate);
    }
    bool isReadyToBroadcast() override { return m_real->isReadyToBroadcast(); }
    bool isInitialBlockDownload() override { return m_real->isInitialBlockDownload(); }
    bool shutdownRequested() override { return m_real->shutdownRequested(); }
    void initMessage(const std::string& message) override { m_real->initMessage(message); }
    void initWarning(const bilingual_str& message) override { m_real->initWarning(message); }
    void initError(const bilingual_str& message) override { m_real->initError(message); }
    void showProgress(const std::string& title, int progress, bool resume_possible) override
    {
        m_real->showProgress(title, progress, resume_possible);
    }
    bool rpcEnableDeprecated(const std::string& method) override { return m_real->rpcEnableDeprecated(method); }
    std::unique_ptr<interfaces::Handler> handleNotifications(std::shared_ptr<Notifications> notifications) override
    {
        return m_real->handleNotifications(std::move(notifications));
    }
    void waitForNotificationsIfTipChanged(const uint256& old_tip) override { m_real->waitForNotificationsIfTipChanged(old_tip); }
    void waitForNotifications() override { m_real->waitForNotifications(); }
    std::unique_ptr<interfaces::Handler> handleRpc(const CRPCCommand& command) override { return m_real->handleRpc(command); }
    void requestMempoolTransactions(Notifications& notifications) override { m_real->requestMempoolTransactions(notifications); }
    UniValue getSetting(const std::string& arg) override { return m_real->getSetting(arg); }
    std::vector<UniValue> getSettingsList(const std::string& arg) override { return m_real->getSettingsList(arg); }
    UniValue getRwSetting(const std::string& name) override { return m_real->getRwSetting(name); }
    bool updateRwSetting(const std::string& name, const interfaces::SettingsUpdate& update_function) override
    {
        return m_real->updateRwSetting(name, update_function);
    }
    bool overwriteRwSetting(const std::string& name, UniValue value, interfaces::SettingsAction action) override
    {
        return m_real->overwriteRwSetting(name, std::move(value), action);
    }
    bool deleteRwSettings(const std::string& name, interfaces::SettingsAction action) override
    {
        return m_real->deleteRwSettings(name, action);
    }

private:
    node::NodeContext m_node;
    std::unique_ptr<interfaces::Chain> m_own{interfaces::MakeChain(m_node)};
    interfaces::Chain* m_real{m_own.get()};
};

} // namespace wallettest

#endif // VELTRIX_TEST_WALLET_FEE_CHAIN_DOUBLE_H
