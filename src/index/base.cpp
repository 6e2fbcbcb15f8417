/*
 * Keeps a block index in step with the chain, leaving the index's own records to the Custom hooks
 * of derived classes. Init loads the saved position and registers for notifications, then
 * StartBackgroundSync runs Sync, which walks from that position to the tip. Once m_synced is set
 * the walk ends and BlockConnected takes over, so at any time one of the two advances the index.
 * Both go through AppendBlock and Rewind and publish progress in m_best_block, which Commit saves
 * as a locator. To shut down, call Interrupt first and then Stop.
 */
#include <index/base.h>

#include <chain.h>
#include <common/args.h>
#include <kernel/chain.h>
#include <logging.h>
#include <node/abort.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/database_args.h>
#include <node/interface_ui.h>
#include <sync.h>
#include <undo.h>
#include <util/check.h>
#include <util/thread.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <chrono>
#include <pthread.h>
#include <stdexcept>

// The locator shares the database with the index's own records, so derived classes must not use
// this key.
constexpr uint8_t DB_INDEX_BEST_BLOCK{'B'};

constexpr auto SYNC_LOG_INTERVAL{30s};
// Bounds the work lost in a crash during the first sync to roughly the last 30 seconds of blocks.
constexpr auto SYNC_LOCATOR_WRITE_INTERVAL{30s};

// The chain state indexes follow: the current one when fully validated,
// otherwise the historical one validating towards a snapshot's base.
static Chainstate& IndexingChainstate(ChainstateManager& chainman)
{
    Chainstate& current = chainman.CurrentChainstate();
    if (current.m_assumeutxo == Assumeutxo::VALIDATED) return current;
    for (const auto& cs : chainman.m_chainstates) {
        // A target block hash marks a chain state that validates towards a fixed block; one
        // already found invalid is passed over.
        if (cs && cs.get() != &current && cs->m_target_blockhash && cs->m_assumeutxo != Assumeutxo::INVALID) return *cs;
    }
    // Without a validated or validating chain there is nothing an index could follow, so this
    // counts as a broken invariant and not as an error to return.
    std::abort();
}

BaseIndex::IndexDB::IndexDB(const fs::path& path, size_t n_cache_size, bool f_memory, bool f_wipe,
                            const DBUserOptions& db_options)
    : CDBWrapper{DBParams{
          .path = path,
          .cache_bytes = n_cache_size,
          .in_memory = f_memory,
          .wipe_existing = f_wipe,
          .obfuscate_values = false,
          .db_options = db_options}}
{
}

// A failed read gives a null locator, which Init takes as a new index that starts from genesis.
CBlockLocator BaseIndex::IndexDB::ReadBestBlockLocator() const
{
    CBlockLocator locator;
    if (!Read(DB_INDEX_BEST_BLOCK, locator)) locator = CBlockLocator{};
    return locator;
}

// Only adds the record to the batch; nothing is stored until Commit writes the batch.
void BaseIndex::IndexDB::WriteBestBlockLocator(CDBBatch& batch, const CBlockLocator& locator)
{
    batch.Write(DB_INDEX_BEST_BLOCK, locator);
}

BaseIndex::BaseIndex(std::unique_ptr<interfaces::Chain> chain, std::string name)
    : m_chain{std::move(chain)}, m_name{std::move(name)}
{
}

// Interrupt has to come first: Stop joins the sync thread, which would otherwise walk on to the
// tip. The derived part is already destroyed here, so an index whose thread or callbacks may still
// call Custom hooks must be stopped before its destruction begins.
BaseIndex::~BaseIndex()
{
    Interrupt();
    Stop();
}

fs::path BaseIndex::DataDir() const
{
    node::NodeContext* node = Assert(m_chain->context());
    return Assert(node->args)->GetDataDirNet();
}

DBUserOptions BaseIndex::DatabaseOptions() const
{
    DBUserOptions options;
    node::NodeContext* node = Assert(m_chain->context());
    if (node->args) node::ApplyDatabaseArgs(*node->args, options);
    return options;
}

// Requests a node shutdown and then returns, so the caller must still leave its own work. The
// result is the constant false.
bool BaseIndex::FatalErrorMessage(const std::string& message)
{
    node::NodeContext* node = Assert(m_chain->context());
    node::AbortNode(node->shutdown_request, node->exit_code, Untranslated(message), node->warnings.get());
    return false;
}

bool BaseIndex::Init()
{
    // Clears an earlier Interrupt, so that a stopped index can be initialized and started again.
    m_interrupt.reset();
    node::NodeContext& node = *Assert(m_chain->context());
    {
        LOCK(cs_main);
        m_chainstate = &IndexingChainstate(*Assert(node.chainman));
    }
    // Registered before m_synced is computed, so no block connected after the
    // flag turns true can be missed; earlier ones are the sync thread's.
    Assert(node.validation_signals)->RegisterValidationInterface(this);

    const CBlockLocator locator{GetDB().ReadBestBlockLocator()};
    // Held to the end of the function, so the tip cannot move between the comparison that sets
    // m_synced and the moment the flag is visible.
    LOCK(cs_main);
    CChain& index_chain = m_chainstate->m_chain;
    if (locator.IsNull()) {
        SetBestBlock(nullptr);
    } else {
        // The first hash of a locator is its best block. Only that one is tried, without falling
        // back to older entries, because the index's records belong to exactly this block.
        const CBlockIndex* locator_index = m_chainstate->m_blockman.LookupBlockIndex(locator.vHave.at(0));
        if (!locator_index) {
            return InitError(Untranslated(tinyformat::format("best block of %s not found. Please rebuild the index.", GetName())));
        }
        SetBestBlock(locator_index);
    }

    const CBlockIndex* best = m_best_block.load();
    std::optional<interfaces::BlockRef> block_ref;
    if (best) block_ref = interfaces::BlockRef{best->GetBlockHash(), best->nHeight};
    // A new index passes an empty block_ref. The hook runs before m_synced is set, so no block is
    // appended to an index that has not loaded its state.
    if (!CustomInit(block_ref)) return false;

    // On an empty chain with a new index both sides are null and the index counts as synced;
    // genesis then arrives through BlockConnected. A saved block that is behind the tip or on
    // another branch leaves the work to Sync.
    m_synced = best == index_chain.Tip();
    m_initialized = true;
    return true;
}

// Call with cs_main held. Null means that there is nothing to append. If prev is a stale block 4
// on a chain that now runs 1, 2, 3, 4', the fork is 3 and the result is 4'; its parent differs
// from prev, which tells Sync to rewind first.
const CBlockIndex* BaseIndex::NextBlockToSync(const CBlockIndex* prev) const
{
    const CChain& chain = m_chainstate->m_chain;
    if (!prev) return chain.Genesis();
    if (chain.Contains(prev)) return chain.Next(prev);
    const CBlockIndex* fork = chain.FindFork(prev);
    return chain.Next(fork);
}

// During the walk pindex is the true position, while m_best_block is updated only before a commit.
// A return after an error leaves m_synced false, so later notifications are ignored as well.
void BaseIndex::Sync()
{
    const CBlockIndex* pindex = m_best_block.load();
    if (!m_synced) {
        auto last_log_time{NodeClock::now()};
        auto last_locator_write_time{last_log_time};
        while (true) {
            if (m_interrupt) {
                LogInfo("%s: m_interrupt set; exiting ThreadSync", GetName());
                // Publishes the walk's position first, since Commit saves m_best_block and not
                // pindex. AppendBlock has finished with this block, so the next start can continue
                // after it.
                SetBestBlock(pindex);
                // Its result does not matter: a failed commit leaves the
                // previous consistent locator.
                Commit();
                return;
            }

            // cs_main covers only this lookup; reading and indexing the block happen without it,
            // so that validation is not held up.
            const CBlockIndex* pindex_next = WITH_LOCK(cs_main, return NextBlockToSync(pindex));
            if (!pindex_next) {
                SetBestBlock(pindex);
                // The possibly slow commit is done before taking cs_main, which means the chain
                // may have grown by the time it finishes.
                Commit();
                LOCK(cs_main);
                // Asks again, now under the lock. If there is still no next block, m_synced is set
                // before the lock is released, so a block connected afterwards is handled by
                // BlockConnected. If there is one, the lock ends with this scope and the walk goes
                // on.
                pindex_next = NextBlockToSync(pindex);
                if (!pindex_next) {
                    m_synced = true;
                    break;
                }
            }
            // At the very start pindex is null and so is the parent of genesis, so no rewind is
            // tried. After a reorganization the parent is the fork block, and the stale blocks
            // above it are removed.
            if (pindex_next->pprev != pindex && !Rewind(pindex, pindex_next->pprev)) {
                FatalError("Failed to rewind %s to a previous chain tip", GetName());
                return;
            }
            pindex = pindex_next;

            if (!AppendBlock(*pindex, nullptr)) return;

            const auto current_time{NodeClock::now()};
            if (current_time - last_log_time >= SYNC_LOG_INTERVAL) {
                LogInfo("Syncing %s with block chain from height %d", GetName(), pindex->nHeight);
                last_log_time = current_time;
            }
            if (current_time - last_locator_write_time >= SYNC_LOCATOR_WRITE_INTERVAL) {
                // Comes after AppendBlock has succeeded, so the saved locator does not name a
                // block whose records are missing.
                SetBestBlock(pindex);
                last_locator_write_time = current_time;
                Commit();
            }
        }
    }

    if (pindex) {
        LogInfo("%s is enabled at height %d", GetName(), pindex->nHeight);
    } else {
        LogInfo("%s is enabled", GetName());
    }
}

// Sync passes no data and the block is read from disk; BlockConnected passes the block it was
// given. A failure is reported as fatal here, so callers only need to stop. Moving m_best_block is
// left to them.
bool BaseIndex::AppendBlock(const CBlockIndex& block, const CBlock* data)
{
    interfaces::BlockInfo block_info = kernel::MakeBlockInfo(&block, data);
    CBlock read_block;
    if (!data) {
        if (!m_chainstate->m_blockman.ReadBlock(read_block, block)) {
            FatalError("Failed to read block %s from disk", block.GetBlockHash().ToString());
            return false;
        }
        // block_info only points at the data, so read_block and block_undo have to live until
        // CustomAppend has returned.
        block_info.data = &read_block;
    }
    CBlockUndo block_undo;
    if (CustomOptions().connect_undo_data) {
        // Genesis spends nothing and has no undo data on disk; the index gets an empty block_undo
        // for it.
        if (block.nHeight > 0 && !m_chainstate->m_blockman.ReadBlockUndo(block_undo, block)) {
            FatalError("Failed to read undo block data %s from disk", block.GetBlockHash().ToString());
            return false;
        }
        block_info.undo_data = &block_undo;
    }
    if (!CustomAppend(block_info)) {
        FatalError("Failed to write block %s to index database", block.GetBlockHash().ToString());
        return false;
    }
    return true;
}

// Saves the state as of m_best_block, so callers must publish their position first. With no best
// block it fails. A failure is logged but is not fatal: the previous locator stays in place and a
// later commit can catch up.
bool BaseIndex::Commit()
{
    const CBlockIndex* best = m_best_block.load();
    // The batch carries the index state and the locator together, so what
    // reaches the disk is always consistent with itself.
    bool ok = best != nullptr;
    if (ok) {
        CDBBatch batch(GetDB());
        // The hook adds the index's pending state to the batch. WriteBlockTree must succeed before
        // the batch is written, since the locator in it relies on the block tree entries.
        ok = CustomCommit(batch) && WriteBlockTree();
        if (ok) {
            CBlockLocator locator;
            const bool found = m_chain->findBlock(best->GetBlockHash(), interfaces::FoundBlock{}.locator(locator));
            Assert(found);
            Assert(!locator.IsNull());
            GetDB().WriteBestBlockLocator(batch, locator);
            GetDB().WriteBatch(batch);
        }
    }
    if (!ok) {
        LogError("Failed to commit latest %s state", GetName());
        return false;
    }
    return true;
}

bool BaseIndex::WriteBlockTree() const
{
    // A walk behind the tip reaches blocks connected since the last
    // chain-state flush, whose block tree entries are still only in memory.
    // A locator naming one of them would outlive them in a crash, and the
    // next start would not know the index's best block; so they are written
    // first, block files before the entries, as a flush writes them.
    LOCK(cs_main);
    node::BlockManager& blockman{m_chainstate->m_blockman};
    if (!blockman.FlushChainstateBlockFile(m_chainstate->m_chain.Height())) return false;
    try {
        // A database error is turned into false, so Commit leaves the old locator alone and the
        // exception does not end the sync thread or a callback.
        blockman.WriteBlockIndexDB();
    } catch (const std::runtime_error& e) {
        LogError("%s: failed to write the block index: %s", GetName(), e.what());
        return false;
    }
    return true;
}

// Undoes blocks from the newest down, stopping before new_tip: from 12 to 10 it removes 12 and
// then 11. On failure m_best_block keeps its old value although some blocks may already be
// removed, which is why callers treat it as fatal.
bool BaseIndex::Rewind(const CBlockIndex* current_tip, const CBlockIndex* new_tip)
{
    // new_tip must be an ancestor of current_tip, or the walk along pprev would never meet it.
    Assert(current_tip->GetAncestor(new_tip->nHeight) == new_tip);
    const IndexOptions options = CustomOptions();
    for (const CBlockIndex* iter_tip = current_tip; iter_tip != new_tip; iter_tip = iter_tip->pprev) {
        interfaces::BlockInfo block_info = kernel::MakeBlockInfo(iter_tip);
        CBlock block;
        // Blocks and undo data are read back from disk only for indexes that ask for them through
        // their options.
        if (options.disconnect_data) {
            if (!m_chainstate->m_blockman.ReadBlock(block, *iter_tip)) {
                LogError("Failed to read block %s from disk", iter_tip->GetBlockHash().ToString());
                return false;
            }
            block_info.data = &block;
        }
        CBlockUndo block_undo;
        if (options.disconnect_undo_data && iter_tip->nHeight > 0) {
            if (!m_chainstate->m_blockman.ReadBlockUndo(block_undo, *iter_tip)) return false;
            block_info.undo_data = &block_undo;
        }
        if (!CustomRemove(block_info)) return false;
    }
    // No commit: the locator on disk keeps the old best block until the next
    // commit, which is consistent with the records written so far.
    SetBestBlock(new_tip);
    return true;
}

// There is no handling of disconnected blocks here: after a reorganization, the first block
// connected on the new branch triggers the rewind to its parent.
void BaseIndex::BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block,
                               const CBlockIndex* pindex)
{
    // Blocks of a chain state that is not validated are not indexed, and until m_synced is set the
    // sync thread picks up connected blocks itself.
    if (!role.validated || !m_synced) return;

    const CBlockIndex* best_block_index = m_best_block.load();
    if (!best_block_index) {
        if (pindex->nHeight != 0) {
            FatalError("First block connected is not the genesis block (height=%d)", pindex->nHeight);
            return;
        }
    } else {
        // Every chain the index holds starts at genesis: a late notification
        // of it (queued before the walk reached the tip) has nothing to add,
        // and there is no parent to rewind to.
        if (!pindex->pprev) return;
        // The parent must lie on the indexed chain. This also lets through a late notification:
        // with the best block at 10, one for block 9 finds parent 8, rewinds 10 and 9 and appends
        // 9 again, and the queued one for 10 follows.
        if (best_block_index->GetAncestor(pindex->nHeight - 1) != pindex->pprev) {
            LogWarning("Block %s does not connect to an ancestor of known best chain (tip=%s); not updating index",
                       pindex->GetBlockHash().ToString(), best_block_index->GetBlockHash().ToString());
            return;
        }
        if (best_block_index != pindex->pprev && !Rewind(best_block_index, pindex->pprev)) {
            FatalError("Failed to rewind %s to a previous chain tip", GetName());
            return;
        }
    }
    // Published only after the append has succeeded. Nothing is committed here; ChainStateFlushed
    // does that.
    if (AppendBlock(*pindex, block.get())) SetBestBlock(pindex);
}

// Ties the index's commits to the node's own flushes once the sync is over.
void BaseIndex::ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator)
{
    if (!role.validated || !m_synced) return;
    // Nothing to write for an empty locator or before the first block.
    if (locator.IsNull()) return;
    const CBlockIndex* best_block_index = m_best_block.load();
    if (!best_block_index) return;

    const uint256& locator_tip_hash = locator.vHave.front();
    const CBlockIndex* locator_tip_index = WITH_LOCK(cs_main, return m_chainstate->m_blockman.LookupBlockIndex(locator_tip_hash));
    if (!locator_tip_index) {
        FatalError("First block (hash=%s) in locator was not found", locator_tip_hash.ToString());
        return;
    }
    // The index must have reached the flushed block. With the best block at 100 and a locator for
    // 105, GetAncestor finds nothing and the write is skipped until a later flush.
    if (best_block_index->GetAncestor(locator_tip_index->nHeight) != locator_tip_index) {
        LogWarning("Locator contains block (hash=%s) not on known best chain (tip=%s); not writing index locator",
                   locator_tip_hash.ToString(), best_block_index->GetBlockHash().ToString());
        return;
    }
    // Saves a locator for the index's own best block, which may be ahead of the one passed in.
    Commit();
}

// Returns false at once while the first sync is running, without waiting for it. Do not call it
// with cs_main held: the wait below needs the queued callbacks to run, and they may take that
// lock. For the same reason the lock here ends before the wait.
bool BaseIndex::BlockUntilSyncedToCurrentChain() const
{
    if (!m_synced) return false;
    {
        LOCK(cs_main);
        const CBlockIndex* chain_tip = m_chainstate->m_chain.Tip();
        // Nothing to wait for on an empty chain.
        if (!chain_tip) return true;
        const CBlockIndex* best_block_index = m_best_block.load();
        // Without a best block the genesis notification may still be queued:
        // wait for the queue below.
        if (best_block_index && best_block_index->GetAncestor(chain_tip->nHeight) == chain_tip) return true;
    }
    LogInfo("%s is catching up on block notifications", GetName());
    // Returns once the notifications queued so far have been handled, including those for the tip
    // seen above.
    Assert(Assert(m_chain->context())->validation_signals)->SyncWithValidationInterfaceQueue();
    return true;
}

// Only sets the flag; Sync looks at it between blocks, so the thread may still finish the current
// one. Stop waits for it.
void BaseIndex::Interrupt()
{
    m_interrupt();
}

bool BaseIndex::StartBackgroundSync()
{
    // Sync depends on m_chainstate and the starting block, which Init sets.
    if (!m_initialized) throw std::logic_error("Error: Cannot start a non-initialized index");
    m_sync_thread = std::thread(&util::TraceThread, GetName(), [this] {
        // The system's thread name holds 15 bytes; logs keep the full name.
        pthread_setname_np(pthread_self(), GetName().substr(0, 15).c_str());
        Sync();
    });
    return true;
}

// Unregisters before joining, so that no further notifications are directed at an index that is
// going away. Without a prior Interrupt the join lasts until the sync has finished. A second call
// finds no thread left to join.
void BaseIndex::Stop()
{
    if (node::NodeContext* node = m_chain ? m_chain->context() : nullptr; node && node->validation_signals) {
        node->validation_signals->UnregisterValidationInterface(this);
    }
    if (m_sync_thread.joinable()) m_sync_thread.join();
}

// The flag and the best block are read one after the other, so they may belong to slightly
// different moments.
IndexSummary BaseIndex::GetSummary() const
{
    IndexSummary summary{};
    summary.name = GetName();
    summary.synced = m_synced;
    if (const CBlockIndex* bb = m_best_block.load()) {
        summary.best_block_height = bb->nHeight;
        summary.best_block_hash = bb->GetBlockHash();
    } else {
        // An index without blocks is reported at height 0 with the genesis hash, so its summary
        // looks like that of one that has indexed genesis.
        summary.best_block_height = 0;
        summary.best_block_hash = m_chain->getBlockHash(0);
    }
    return summary;
}

void BaseIndex::SetBestBlock(const CBlockIndex* block)
{
    // An index that cannot cope with missing block files must not run on a pruning node.
    Assert(!m_chainstate->m_blockman.IsPruneMode() || AllowPrune());
    if (AllowPrune() && block) {
        node::PruneLockInfo prune_lock;
        // Moves the prune lock along with the index, so that block files it still needs from this
        // height on are kept. A null block has no height to protect and sets no lock.
        prune_lock.height_first = block->nHeight;
        WITH_LOCK(cs_main, m_chainstate->m_blockman.UpdatePruneLock(GetName(), prune_lock));
    }
    // Published last: whoever sees it may rely on the block being fully
    // processed and the prune lock being in place.
    m_best_block = block;
}
