// Validation signals: chain-state validation and the mempool report what they
// did through one ValidationSignals dispatcher to every registered
// CValidationInterface listener.
//
// Seven events are queued on a serial task runner (in the node: the
// "scheduler" thread) and reach the listeners later, in the order they were
// raised: UpdatedBlockTip, TransactionAddedToMempool,
// TransactionRemovedFromMempool, MempoolTransactionsRemovedForBlock,
// BlockConnected, BlockDisconnected, ChainStateFlushed. Three reach them at
// once on the raising thread, inside its locks (cs_main): ActiveTipChange,
// BlockChecked, NewPoWValidBlock. A synchronous event can therefore overtake
// queued ones, and one listener can be called from two threads at a time;
// each listener guards its own state.
//
// Thread-safety: everything may be called from any thread. The dispatcher's
// mutex guards only its listener list and is never held while a listener
// runs, so listeners may (un)register listeners, themselves included, from
// inside a callback. SyncWithValidationInterfaceQueue must not be called on
// the runner's thread, nor while holding cs_main or any lock a queued
// listener takes: it would wait for itself. Listeners must not throw.
#ifndef VELTRIX_VALIDATIONINTERFACE_H
#define VELTRIX_VALIDATIONINTERFACE_H

#include <kernel/chain.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_removal_reason.h>
#include <primitives/block.h>
#include <primitives/transaction.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace util {
class TaskRunnerInterface;
} // namespace util

class BlockValidationState;
class CBlockIndex;
class ValidationSignalsImpl;

// A listener. The dispatcher never destroys one through this base: whoever
// owns a concrete listener destroys it (after unregistering it).
class CValidationInterface
{
protected:
    // Not virtual: never deleted through this base.
    ~CValidationInterface() = default;

    // The active chain state's tip moved (queued).
    virtual void UpdatedBlockTip(const CBlockIndex* /*pindexNew*/, const CBlockIndex* /*pindexFork*/, bool /*fInitialDownload*/) {}
    // A new active tip, on the raising thread under cs_main (synchronous).
    virtual void ActiveTipChange(const CBlockIndex& /*new_tip*/, bool /*is_ibd*/) {}
    virtual void TransactionAddedToMempool(const NewMempoolTransactionInfo& /*tx*/, uint64_t /*mempool_sequence*/) {}
    // Every reason but BLOCK; a block's removals come in one batch below.
    virtual void TransactionRemovedFromMempool(const CTransactionRef& /*tx*/, MemPoolRemovalReason /*reason*/,
                                               uint64_t /*mempool_sequence*/)
    {
    }
    virtual void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& /*txs_removed_for_block*/,
                                                    unsigned int /*nBlockHeight*/)
    {
    }
    virtual void BlockConnected(const kernel::ChainstateRole& /*role*/, const std::shared_ptr<const CBlock>& /*block*/,
                                const CBlockIndex* /*pindex*/)
    {
    }
    virtual void BlockDisconnected(const std::shared_ptr<const CBlock>& /*block*/, const CBlockIndex* /*pindex*/) {}
    virtual void ChainStateFlushed(const kernel::ChainstateRole& /*role*/, const CBlockLocator& /*locator*/) {}
    // The outcome of a block's validation, synchronously under cs_main.
    virtual void BlockChecked(const std::shared_ptr<const CBlock>& /*block*/, const BlockValidationState& /*state*/) {}
    // A block whose header and proof of work are valid, synchronously.
    virtual void NewPoWValidBlock(const CBlockIndex* /*pindex*/, const std::shared_ptr<const CBlock>& /*block*/) {}

    friend class ValidationSignals;
    friend class ValidationSignalsImpl;
};

class ValidationSignals
{
private:
    std::unique_ptr<ValidationSignalsImpl> m_internals;

public:
    // Takes the runner (never null). Destruction discards queued tasks.
    explicit ValidationSignals(std::unique_ptr<util::TaskRunnerInterface> task_runner);
    ~ValidationSignals();

    ValidationSignals(const ValidationSignals&) = delete;
    ValidationSignals& operator=(const ValidationSignals&) = delete;

    // Runs every queued event now, on the calling thread (only once the
    // runner's own thread has stopped).
    void FlushBackgroundCallbacks();
    // Queued events that have not started yet.
    size_t CallbacksPending();

    // A listener the dispatcher does not own; it must outlive its
    // registration. Registering again keeps its place.
    void RegisterValidationInterface(CValidationInterface* callbacks);
    // A listener kept alive at least until it leaves the list, also while a
    // delivery still calls it after its unregistration.
    void RegisterSharedValidationInterface(std::shared_ptr<CValidationInterface> callbacks);
    // An address that is not registered is ignored.
    void UnregisterValidationInterface(CValidationInterface* callbacks);
    void UnregisterSharedValidationInterface(std::shared_ptr<CValidationInterface> callbacks);
    void UnregisterAllValidationInterfaces();

    // Returns once every event queued before the call has been delivered.
    void SyncWithValidationInterfaceQueue();
    // Runs func on the event thread once every event queued before the call
    // has been delivered.
    void CallFunctionInValidationInterfaceQueue(std::function<void()> func);

    void UpdatedBlockTip(const CBlockIndex* pindexNew, const CBlockIndex* pindexFork, bool fInitialDownload);
    void ActiveTipChange(const CBlockIndex& new_tip, bool is_ibd);
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence);
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t mempool_sequence);
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block,
                                            unsigned int nBlockHeight);
    void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block,
                        const CBlockIndex* pindex);
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* pindex);
    void ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator);
    void BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state);
    void NewPoWValidBlock(const CBlockIndex* pindex, const std::shared_ptr<const CBlock>& block);
};

#endif // VELTRIX_VALIDATIONINTERFACE_H
