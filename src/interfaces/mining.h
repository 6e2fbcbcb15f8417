// The node's mining interface, through which mining commands and external
// miners build block templates and submit solutions. Owned by the node
// context; made by MakeMining over it.
//
// Calls come from RPC worker threads and may wait at once; all waiting is
// on the kernel notifications' tip condition variable, which every new tip
// and every interrupt wakes. Interrupts and shutdown end waits with an empty
// result, never an error. A BlockTemplate belongs to its caller and stays
// valid on its own.
#ifndef VELTRIX_INTERFACES_MINING_H
#define VELTRIX_INTERFACES_MINING_H

#include <consensus/amount.h>
#include <interfaces/chain.h>
#include <node/miner.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <uint256.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {

class BlockTemplate
{
public:
    virtual ~BlockTemplate() = default;

    virtual CBlockHeader getBlockHeader() = 0;
    virtual CBlock getBlock() = 0;
    // Per non-coinbase transaction, in block order.
    virtual std::vector<CAmount> getTxFees() = 0;
    virtual std::vector<int64_t> getTxSigops() = 0;
    virtual node::CoinbaseTx getCoinbaseTx() = 0;
    // Sibling hashes from the coinbase leaf up to the merkle root.
    virtual std::vector<uint256> getCoinbaseMerklePath() = 0;
    // Completes this template's block in place and submits it; false when
    // the block was not accepted.
    virtual bool submitSolution(uint32_t version, uint32_t timestamp, uint32_t nonce, CTransactionRef coinbase) = 0;
    // A better template (new tip, or enough more fees); null on timeout,
    // shutdown or interruptWait.
    virtual std::unique_ptr<BlockTemplate> waitNext(node::BlockWaitOptions options = {}) = 0;
    // Ends a running waitNext, or the next one.
    virtual void interruptWait() = 0;
};

class Mining
{
public:
    virtual ~Mining() = default;

    // False only on the main network.
    virtual bool isTestChain() = 0;
    virtual bool isInitialBlockDownload() = 0;
    virtual std::optional<BlockRef> getTip() = 0;
    // The tip once it differs from current_tip, the same tip after the
    // timeout (milliseconds), nothing on shutdown or interrupt.
    virtual std::optional<BlockRef> waitTipChanged(uint256 current_tip, double timeout_ms = std::numeric_limits<double>::max()) = 0;
    // Null on shutdown or interrupt. With cooldown, no template is built
    // during initial block download or while headers are far ahead.
    // Throws std::runtime_error for a reserved weight below 2000.
    virtual std::unique_ptr<BlockTemplate> createNewBlock(const node::BlockCreateOptions& options = {},
                                                          bool cooldown = true) = 0;
    // Ends a running wait of this interface, or the next one.
    virtual void interrupt() = 0;
    // Never throws for an invalid block: false with the state's reason.
    virtual bool checkBlock(const CBlock& block, const node::BlockCheckOptions& options, std::string& reason,
                            std::string& debug) = 0;

    // The node context behind this interface, or null.
    virtual node::NodeContext* context() { return nullptr; }
};

// A mining interface over node; node must outlive it. With wait_loaded it
// first waits until the chain state is loaded (null on shutdown).
std::unique_ptr<Mining> MakeMining(node::NodeContext& node, bool wait_loaded = true);

} // namespace interfaces

#endif // VELTRIX_INTERFACES_MINING_H
