/*
 * Fans chain and mempool events out to registered listeners. Some events are delivered
 * synchronously on the caller's thread; the others become tasks on a runner, so the caller goes on
 * without waiting for the listeners. Both routes end in the same loop over the listener list,
 * which gives up its mutex around each callback. Queued tasks look up the listeners when they run,
 * so one registered after an event was queued can still receive it, and one removed in between
 * does not.
 */
#include <validationinterface.h>

#include <chain.h>
#include <consensus/validation.h>
#include <logging.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/task_runner.h>

#include <future>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

// Listeners in registration order. An element stays while its use_count is
// above zero: one for the registration, one per delivery calling it now, so
// a listener removed mid-delivery finishes its call and leaves afterwards.
class ValidationSignalsImpl
{
private:
    // Guards m_list, m_map and the counts inside the entries. It is not held while a listener
    // runs.
    Mutex m_mutex;
    struct ListEntry {
        std::shared_ptr<CValidationInterface> callbacks;
        int count = 1;
    };
    std::list<ListEntry> m_list;
    // Finds an entry by listener address. Storing iterators works because std::list keeps them
    // valid when other elements are added or erased.
    std::unordered_map<CValidationInterface*, std::list<ListEntry>::iterator> m_map;

public:
    std::unique_ptr<util::TaskRunnerInterface> m_task_runner;

    explicit ValidationSignalsImpl(std::unique_ptr<util::TaskRunnerInterface> task_runner)
        : m_task_runner{std::move(Assert(task_runner))}
    {
    }

    ~ValidationSignalsImpl()
    {
        // Tasks still queued hold copies of events: drop them first.
        m_task_runner.reset();
    }

    // The end() iterator is only a placeholder until the list entry exists. Registering an address
    // that is already present adds no second entry: its place and count stay, and only the shared
    // pointer is replaced.
    void Register(std::shared_ptr<CValidationInterface> callbacks)
    {
        LOCK(m_mutex);
        auto inserted = m_map.emplace(callbacks.get(), m_list.end());
        if (inserted.second) inserted.first->second = m_list.emplace(m_list.end());
        inserted.first->second->callbacks = std::move(callbacks);
    }

    // Gives up the registration's share of the count; an unknown pointer is ignored. It does not
    // wait for a call in progress. If one delivery is inside the listener, count goes from 2 to 1
    // here and the entry stays in the list, though no longer in the map; Iterate then takes it to
    // 0 and erases it.
    void Unregister(CValidationInterface* callbacks)
    {
        LOCK(m_mutex);
        auto it = m_map.find(callbacks);
        if (it != m_map.end()) {
            if (!--it->second->count) m_list.erase(it->second);
            m_map.erase(it);
        }
    }

    void Clear()
    {
        LOCK(m_mutex);
        for (const auto& entry : m_map) {
            if (!--entry.second->count) m_list.erase(entry.second);
        }
        m_map.clear();
    }

    // Calls f for the listeners in list order. A listener registered during the pass is appended
    // at the end, so the same pass still reaches it.
    template <typename F>
    void Iterate(F&& f)
    {
        UniqueLock lock(m_mutex);
        for (auto it = m_list.begin(); it != m_list.end();) {
            // Counted before the mutex is released, so that an Unregister or Clear during the call
            // cannot erase the element that `it` points to.
            ++it->count;
            {
                // Opens the mutex for this scope only, which lets a callback register or
                // unregister listeners without deadlocking. It is locked again before the count is
                // touched.
                reverse_lock unlocked(lock, m_mutex);
                f(*it->callbacks);
            }
            // The successor is read only now, under the lock, because neighbours may have been
            // added or erased during the call.
            it = --it->count ? std::next(it) : m_list.erase(it);
        }
    }
};

ValidationSignals::ValidationSignals(std::unique_ptr<util::TaskRunnerInterface> task_runner)
    : m_internals{std::make_unique<ValidationSignalsImpl>(std::move(task_runner))}
{
}

// Defined here, where ValidationSignalsImpl is a complete type, as the unique_ptr needs that to
// delete it.
ValidationSignals::~ValidationSignals() = default;

void ValidationSignals::FlushBackgroundCallbacks() { m_internals->m_task_runner->flush(); }

size_t ValidationSignals::CallbacksPending() { return m_internals->m_task_runner->size(); }

void ValidationSignals::RegisterSharedValidationInterface(std::shared_ptr<CValidationInterface> callbacks)
{
    m_internals->Register(std::move(callbacks));
}

// The caller keeps ownership, so the object must outlive its registration and any call still
// running when it is unregistered.
void ValidationSignals::RegisterValidationInterface(CValidationInterface* callbacks)
{
    // Not ours: a deleter that does nothing.
    RegisterSharedValidationInterface(std::shared_ptr<CValidationInterface>{callbacks, [](CValidationInterface*) {}});
}

// Only the address matters for the lookup, so this also removes a listener that was registered
// through a raw pointer.
void ValidationSignals::UnregisterSharedValidationInterface(std::shared_ptr<CValidationInterface> callbacks)
{
    UnregisterValidationInterface(callbacks.get());
}

void ValidationSignals::UnregisterValidationInterface(CValidationInterface* callbacks)
{
    m_internals->Unregister(callbacks);
}

void ValidationSignals::UnregisterAllValidationInterfaces() { m_internals->Clear(); }

void ValidationSignals::CallFunctionInValidationInterfaceQueue(std::function<void()> func)
{
    m_internals->m_task_runner->insert(std::move(func));
}

// Blocks the caller, so it must not be called from a queued task, which would wait for itself, nor
// while holding a lock that a queued callback needs.
void ValidationSignals::SyncWithValidationInterfaceQueue()
{
    // The runner is serial: once this task runs, all earlier ones have.
    std::promise<void> promise;
    // Capturing by reference works because the wait below keeps this stack frame in place until
    // the value is set.
    m_internals->m_task_runner->insert([&promise] { promise.set_value(); });
    promise.get_future().wait();
}

// Queued events log "Enqueuing ..." now and hand the runner a task holding
// copies of the arguments (blocks and transactions shared, index entries by
// pointer); the task logs the delivery line, whose function reads
// "operator()", and calls every listener. Log arguments are evaluated only
// when the category is on.
#define VALIDATION_LOG(...) LogDebug(VeltrixLog::VALIDATION, __VA_ARGS__)

namespace {
const char* BoolText(bool b) { return b ? "true" : "false"; }
// Accepts null because a tip update may come without a fork block.
std::string HashOrNull(const CBlockIndex* index) { return index ? index->GetBlockHash().ToString() : "null"; }
} // namespace

void ValidationSignals::UpdatedBlockTip(const CBlockIndex* pindexNew, const CBlockIndex* pindexFork,
                                        bool fInitialDownload)
{
    VALIDATION_LOG("Enqueuing %s: new block hash=%s fork block hash=%s (in IBD=%s)\n", __func__,
                   pindexNew->GetBlockHash().ToString(), HashOrNull(pindexFork), BoolText(fInitialDownload));
    // The name is captured out here because __func__ inside the lambda body would give
    // "operator()". The index pointers are copied, not what they point to, so the entries must
    // still exist when the task runs.
    m_internals->m_task_runner->insert([name = __func__, pindexNew, pindexFork, fInitialDownload, this] {
        VALIDATION_LOG("%s: new block hash=%s fork block hash=%s (in IBD=%s)\n", name,
                       pindexNew->GetBlockHash().ToString(), HashOrNull(pindexFork), BoolText(fInitialDownload));
        m_internals->Iterate([&](CValidationInterface& callbacks) {
            callbacks.UpdatedBlockTip(pindexNew, pindexFork, fInitialDownload);
        });
    });
}

// Runs the listeners before returning, so this event can overtake ones already queued. It also
// means new_tip can be passed on by reference.
void ValidationSignals::ActiveTipChange(const CBlockIndex& new_tip, bool is_ibd)
{
    VALIDATION_LOG("%s: new block hash=%s block height=%d\n", __func__, new_tip.GetBlockHash().ToString(),
                   new_tip.nHeight);
    m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.ActiveTipChange(new_tip, is_ibd); });
}

void ValidationSignals::TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence)
{
    VALIDATION_LOG("Enqueuing %s: txid=%s wtxid=%s\n", __func__, tx.m_tx->GetHash().ToString(),
                   tx.m_tx->GetWitnessHash().ToString());
    // The sequence number is captured by value, so listeners see the one that belongs to the
    // event, however late the task runs.
    m_internals->m_task_runner->insert([name = __func__, tx, mempool_sequence, this] {
        VALIDATION_LOG("%s: txid=%s wtxid=%s\n", name, tx.m_tx->GetHash().ToString(),
                       tx.m_tx->GetWitnessHash().ToString());
        m_internals->Iterate(
            [&](CValidationInterface& callbacks) { callbacks.TransactionAddedToMempool(tx, mempool_sequence); });
    });
}

void ValidationSignals::TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                                      uint64_t mempool_sequence)
{
    VALIDATION_LOG("Enqueuing %s: txid=%s wtxid=%s reason=%s\n", __func__, tx->GetHash().ToString(),
                   tx->GetWitnessHash().ToString(), RemovalReasonToString(reason));
    // Copying tx takes a share in the transaction, which stays alive for the listeners after the
    // caller drops its own reference.
    m_internals->m_task_runner->insert([name = __func__, tx, reason, mempool_sequence, this] {
        VALIDATION_LOG("%s: txid=%s wtxid=%s reason=%s\n", name, tx->GetHash().ToString(),
                       tx->GetWitnessHash().ToString(), RemovalReasonToString(reason));
        m_internals->Iterate([&](CValidationInterface& callbacks) {
            callbacks.TransactionRemovedFromMempool(tx, reason, mempool_sequence);
        });
    });
}

void ValidationSignals::MempoolTransactionsRemovedForBlock(
    const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block, unsigned int nBlockHeight)
{
    VALIDATION_LOG("Enqueuing %s: block height=%s txs removed=%s\n", __func__, nBlockHeight,
                   txs_removed_for_block.size());
    // Copies the whole vector, since the caller's may be gone by delivery. Each listener gets the
    // full list in one call, not one call per transaction.
    m_internals->m_task_runner->insert([name = __func__, txs_removed_for_block, nBlockHeight, this] {
        VALIDATION_LOG("%s: block height=%s txs removed=%s\n", name, nBlockHeight, txs_removed_for_block.size());
        m_internals->Iterate([&](CValidationInterface& callbacks) {
            callbacks.MempoolTransactionsRemovedForBlock(txs_removed_for_block, nBlockHeight);
        });
    });
}

void ValidationSignals::BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& pblock,
                                       const CBlockIndex* pindex)
{
    VALIDATION_LOG("Enqueuing %s: block hash=%s block height=%d\n", __func__, pblock->GetHash().ToString(),
                   pindex->nHeight);
    m_internals->m_task_runner->insert([name = __func__, role, pblock, pindex, this] {
        VALIDATION_LOG("%s: block hash=%s block height=%d\n", name, pblock->GetHash().ToString(), pindex->nHeight);
        m_internals->Iterate(
            [&](CValidationInterface& callbacks) { callbacks.BlockConnected(role, pblock, pindex); });
    });
}

void ValidationSignals::BlockDisconnected(const std::shared_ptr<const CBlock>& pblock, const CBlockIndex* pindex)
{
    VALIDATION_LOG("Enqueuing %s: block hash=%s block height=%d\n", __func__, pblock->GetHash().ToString(),
                   pindex->nHeight);
    // Uses the same serial queue as BlockConnected, so listeners see connects and disconnects in
    // the order they were signalled.
    m_internals->m_task_runner->insert([name = __func__, pblock, pindex, this] {
        VALIDATION_LOG("%s: block hash=%s block height=%d\n", name, pblock->GetHash().ToString(), pindex->nHeight);
        m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.BlockDisconnected(pblock, pindex); });
    });
}

void ValidationSignals::ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator)
{
    // Checks for an empty locator first, as front() on an empty vector is undefined. The lambda
    // captures nothing, so the task can carry its own copy.
    auto first_hash = [](const CBlockLocator& l) { return l.IsNull() ? std::string{"null"} : l.vHave.front().ToString(); };
    VALIDATION_LOG("Enqueuing %s: block hash=%s\n", __func__, first_hash(locator));
    m_internals->m_task_runner->insert([name = __func__, role, locator, first_hash, this] {
        VALIDATION_LOG("%s: block hash=%s\n", name, first_hash(locator));
        m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.ChainStateFlushed(role, locator); });
    });
}

// Delivered before returning, with state passed by reference and not copied. A listener that needs
// it after its call must make its own copy.
void ValidationSignals::BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state)
{
    VALIDATION_LOG("%s: block hash=%s state=%s\n", __func__, block->GetHash().ToString(), state.ToString());
    m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.BlockChecked(block, state); });
}

// Also synchronous: the caller waits for every listener in turn, so a slow one delays it.
void ValidationSignals::NewPoWValidBlock(const CBlockIndex* pindex, const std::shared_ptr<const CBlock>& block)
{
    VALIDATION_LOG("%s: block hash=%s\n", __func__, block->GetHash().ToString());
    m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.NewPoWValidBlock(pindex, block); });
}
