// The chain interface and the types the node hands to its chain clients
// (wallets, indexes). Chain is the node's side, owned by the node context;
// a ChainClient is a component started and stopped with the node.
//
// BlockInfo is a flat, non-owning description of one block: whatever it
// points to belongs to the caller or to the block index and must outlive it.
// FoundBlock is a block lookup request: each builder names an output to fill;
// outputs not asked for are neither computed nor written.
// Chain is implemented by node::ChainImpl over a node context; its calls are
// thread-safe and take cs_main themselves (callers must not hold it).
#ifndef VELTRIX_INTERFACES_CHAIN_H
#define VELTRIX_INTERFACES_CHAIN_H

#include <blockfilter.h>
#include <interfaces/handler.h>
#include <kernel/mempool_removal_reason.h>
#include <consensus/amount.h>
#include <json/univalue.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/result.h>
#include <util/translation.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CBlock;
class CBlockUndo;
class Coin;
class CRPCCommand;
class CScheduler;
struct CBlockLocator;
enum class RBFTransactionState;
struct SmartFeeDetail;

namespace kernel {
struct ChainstateRole;
} // namespace kernel
namespace node {
struct NodeContext;
enum class TxBroadcastMethod : uint8_t;
} // namespace node

namespace interfaces {

struct BlockInfo {
    const uint256& hash;
    const uint256* prev_hash = nullptr;
    int height = -1;
    int file_number = -1;
    unsigned data_pos = 0;
    const CBlock* data = nullptr;
    const CBlockUndo* undo_data = nullptr;
    // Largest block time of the chain up to and including this block.
    unsigned max_time = 0;

    explicit BlockInfo(const uint256& hash) : hash(hash) {}
};

// What the unconfirmed ancestors of some outputs lack at a fee rate: per
// output (absent for an output whose cluster is too big to gather), and for
// all of them together with shared ancestors counted once (none when one
// output's cluster is too big).
struct BumpFees {
    std::map<COutPoint, CAmount> individual;
    std::optional<CAmount> combined;
};

// A block named by hash and height.
struct BlockRef {
    uint256 hash;
    int height = -1;
};

class FoundBlock
{
public:
    FoundBlock& hash(uint256& hash) { m_hash = &hash; return *this; }
    FoundBlock& height(int& height) { m_height = &height; return *this; }
    FoundBlock& time(int64_t& time) { m_time = &time; return *this; }
    FoundBlock& maxTime(int64_t& max_time) { m_max_time = &max_time; return *this; }
    FoundBlock& mtpTime(int64_t& mtp_time) { m_mtp_time = &mtp_time; return *this; }
    FoundBlock& inActiveChain(bool& in_active_chain) { m_in_active_chain = &in_active_chain; return *this; }
    FoundBlock& locator(CBlockLocator& locator) { m_locator = &locator; return *this; }
    FoundBlock& nextBlock(const FoundBlock& next_block) { m_next_block = &next_block; return *this; }
    FoundBlock& data(CBlock& data) { m_data = &data; return *this; }

    uint256* m_hash = nullptr;
    int* m_height = nullptr;
    int64_t* m_time = nullptr;
    int64_t* m_max_time = nullptr;
    int64_t* m_mtp_time = nullptr;
    bool* m_in_active_chain = nullptr;
    CBlockLocator* m_locator = nullptr;
    const FoundBlock* m_next_block = nullptr;
    CBlock* m_data = nullptr;
    mutable bool found = false;
};

// What follows a read-write setting's update: write settings.json or not.
enum class SettingsAction { WRITE, SKIP_WRITE };
// Changes the value in place (null: absent); an empty result means no action.
using SettingsUpdate = std::function<std::optional<SettingsAction>(UniValue&)>;

class Chain
{
public:
    virtual ~Chain() = default;

    // A chain client's listener of validation events; every call does
    // nothing unless overridden. Calls come one at a time, in event order.
    class Notifications
    {
    public:
        virtual ~Notifications() = default;
        virtual void transactionAddedToMempool(const CTransactionRef& /*tx*/) {}
        virtual void transactionRemovedFromMempool(const CTransactionRef& /*tx*/, MemPoolRemovalReason /*reason*/) {}
        virtual void blockConnected(const kernel::ChainstateRole& /*role*/, const BlockInfo& /*block*/) {}
        virtual void blockDisconnected(const BlockInfo& /*block*/) {}
        virtual void updatedBlockTip() {}
        virtual void chainStateFlushed(const kernel::ChainstateRole& /*role*/, const CBlockLocator& /*locator*/) {}
    };

    // ---- Active chain and block index ----
    // Tip height; empty on an empty chain.
    virtual std::optional<int> getHeight() = 0;
    // The tip, hash and height read together; empty on an empty chain.
    virtual std::optional<BlockRef> getTip() = 0;
    // Hash of the active chain's block at height, which must exist.
    virtual uint256 getBlockHash(int height) = 0;
    virtual bool haveBlockOnDisk(int height) = 0;
    virtual std::optional<int> findLocatorFork(const CBlockLocator& locator) = 0;
    virtual bool hasBlockFilterIndex(BlockFilterType filter_type) = 0;
    // Empty when no such index runs, the block is unknown or its filter
    // cannot be read.
    virtual std::optional<bool> blockFilterMatchesAny(BlockFilterType filter_type, const uint256& block_hash,
                                                      const GCSFilter::ElementSet& filter_set) = 0;
    // Fills block with what it asks for; false when hash is unknown.
    virtual bool findBlock(const uint256& hash, const FoundBlock& block) = 0;
    // First active-chain block with max time >= min_time and height >= min_height.
    virtual bool findFirstBlockWithTimeAndHeight(int64_t min_time, int min_height, const FoundBlock& block) = 0;
    virtual bool findAncestorByHeight(const uint256& block_hash, int ancestor_height, const FoundBlock& ancestor_out) = 0;
    // False when either block is unknown or block does not descend from ancestor.
    virtual bool findAncestorByHash(const uint256& block_hash, const uint256& ancestor_hash,
                                    const FoundBlock& ancestor_out) = 0;
    // Every request is attempted; true only when all three were filled.
    virtual bool findCommonAncestor(const uint256& block_hash1, const uint256& block_hash2,
                                    const FoundBlock& ancestor_out, const FoundBlock& block1_out,
                                    const FoundBlock& block2_out) = 0;
    // Fills the coin of each outpoint from the mempool, then the UTXO set.
    virtual void findCoins(std::map<COutPoint, Coin>& coins) = 0;
    virtual double guessVerificationProgress(const uint256& block_hash) = 0;
    // Whether every block from min_height (or genesis) up to max_height (or
    // block_hash itself) below block_hash has its data.
    virtual bool hasBlocks(const uint256& block_hash, int min_height = 0, std::optional<int> max_height = {}) = 0;
    virtual bool havePruned() = 0;
    // Height of the last pruned active-chain block; empty when none is.
    virtual std::optional<int> getPruneHeight() = 0;
    virtual bool isChainstateFromSnapshot() = 0;

    // ---- Mempool and fees (neutral answers without a mempool or estimator) ----
    virtual RBFTransactionState isRBFOptIn(const CTransaction& tx) = 0;
    virtual bool isInMempool(const Txid& txid) = 0;
    virtual bool hasDescendantsInMempool(const Txid& txid) = 0;
    // True only when the transaction was accepted (and handed to relay as
    // method says); otherwise err_string says why.
    virtual bool broadcastTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee,
                                      node::TxBroadcastMethod method, std::string& err_string) = 0;
    virtual void getTransactionAncestry(const Txid& txid, size_t& ancestors, size_t& cluster_count,
                                        size_t* ancestor_size = nullptr, CAmount* ancestor_fees = nullptr) = 0;
    virtual void getPackageLimits(unsigned int& limit_ancestor_count, unsigned int& limit_descendant_count) = 0;
    virtual util::Result<void> checkChainLimits(const CTransactionRef& tx) = 0;
    // The fee the unconfirmed ancestors of each output still lack at
    // target; 0 for confirmed outputs. An output whose own cluster is too
    // big for the mempool to gather gets no entry.
    virtual std::map<COutPoint, CAmount> calculateIndividualBumpFees(const std::vector<COutPoint>& outpoints,
                                                                     const CFeeRate& target_feerate) = 0;
    // The same for all outputs together, shared ancestors counted once;
    // nothing when one output's own cluster is too big.
    virtual std::optional<CAmount> calculateCombinedBumpFee(const std::vector<COutPoint>& outpoints,
                                                            const CFeeRate& target_feerate) = 0;
    // Both of the above from one state of the chain and the mempool, so
    // that the whole can be set against its parts.
    virtual BumpFees calculateBumpFees(const std::vector<COutPoint>& outpoints, const CFeeRate& target_feerate) = 0;
    virtual CFeeRate estimateSmartFee(int num_blocks, bool conservative, SmartFeeDetail* calc = nullptr) = 0;
    virtual unsigned int estimateMaxBlocks() = 0;
    virtual CFeeRate mempoolMinFee() = 0;
    virtual CFeeRate relayMinFee() = 0;
    virtual CFeeRate relayIncrementalFee() = 0;
    virtual CFeeRate relayDustFee() = 0;

    // ---- Node state, user interface, RPC ----
    // Not loading blocks and past initial block download.
    virtual bool isReadyToBroadcast() = 0;
    virtual bool isInitialBlockDownload() = 0;
    virtual bool shutdownRequested() = 0;
    virtual void initMessage(const std::string& message) = 0;
    virtual void initWarning(const bilingual_str& message) = 0;
    virtual void initError(const bilingual_str& message) = 0;
    virtual void showProgress(const std::string& title, int progress, bool resume_possible) = 0;
    virtual bool rpcEnableDeprecated(const std::string& method) = 0;

    // ---- Events and RPC ----
    // Events reach the listener until the handler is disconnected or gone;
    // one being delivered then still completes against a live listener.
    virtual std::unique_ptr<Handler> handleNotifications(std::shared_ptr<Notifications> notifications) = 0;
    // As handleNotifications, and sets tip to the active tip (empty on an
    // empty chain) as of the point from which events reach the listener:
    // every change of the chain after that tip is delivered, in order, and
    // none that led to it, even one still queued.
    virtual std::unique_ptr<Handler> handleNotificationsFromTip(std::shared_ptr<Notifications> notifications,
                                                                std::optional<BlockRef>& tip) = 0;
    // Waits for the event queue unless old_tip is still the tip.
    virtual void waitForNotificationsIfTipChanged(const uint256& old_tip) = 0;
    // Waits until every event queued before the call was delivered; not with
    // cs_main held nor on the delivering thread.
    virtual void waitForNotifications() = 0;
    // Adds command to the RPC table until the handler goes; command must
    // outlive it. A wallet-not-found error (-18) passes on to the next
    // handler of the same name.
    virtual std::unique_ptr<Handler> handleRpc(const CRPCCommand& command) = 0;
    // Reports every mempool transaction, in mining order, on this thread.
    virtual void requestMempoolTransactions(Notifications& notifications) = 0;

    // ---- Settings ----
    virtual UniValue getSetting(const std::string& arg) = 0;
    virtual std::vector<UniValue> getSettingsList(const std::string& arg) = 0;
    // The read-write setting; null when absent.
    virtual UniValue getRwSetting(const std::string& name) = 0;
    // False when update_function gave no action or the write failed; the
    // in-memory change stays either way.
    virtual bool updateRwSetting(const std::string& name, const SettingsUpdate& update_function) = 0;
    virtual bool overwriteRwSetting(const std::string& name, UniValue value,
                                    SettingsAction action = SettingsAction::WRITE) = 0;
    virtual bool deleteRwSettings(const std::string& name, SettingsAction action = SettingsAction::WRITE) = 0;

    // The node context behind this interface, or null.
    virtual node::NodeContext* context() { return nullptr; }
};

// A chain interface over node; node must outlive it.
std::unique_ptr<Chain> MakeChain(node::NodeContext& node);

// A component that lives beside the node and follows its start-up and
// shutdown (the wallet loader). Called on the start-up thread, in this
// order; each false has already been reported.
class ChainClient
{
public:
    virtual ~ChainClient() = default;
    virtual void registerRpcs() = 0;
    virtual bool verify() = 0;
    virtual bool load() = 0;
    virtual void start(CScheduler& scheduler) = 0;
    virtual void stop() = 0;
    // The regression-test clock controls: the new mock time, and moving the
    // scheduler given to start forward by delta.
    virtual void setMockTime(int64_t time) = 0;
    virtual void schedulerMockForward(std::chrono::seconds delta) = 0;
    // The scheduler given to start, or null before start; lets the node move
    // a scheduler it shares with a client only once.
    virtual const CScheduler* scheduler() const = 0;
};

} // namespace interfaces

#endif // VELTRIX_INTERFACES_CHAIN_H
