// The main start-up sequence: servers, chain-state loading with the rebuild
// offer, the indexes, the "initload" thread and the network.
#include <init.h>

#include <banman.h>
#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <common/system.h>
#include <httprpc.h>
#include <httpserver.h>
#include <index/base.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <index/txospenderindex.h>
#include <init/common.h>
#include <init_network.h>
#include <interfaces/chain.h>
#include <interfaces/tipinfo.h>
#include <kernel/mempool_options.h>
#include <logging.h>
#include <mapport.h>
#include <net.h>
#include <net_processing.h>
#include <node/blockmanager_args.h>
#include <node/blockstorage.h>
#include <node/caches.h>
#include <node/chainstate.h>
#include <node/chainstatemanager_args.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/kernel_notifications.h>
#include <node/mempool_args.h>
#include <node/mempool_persist.h>
#include <node/timeoffsets.h>
#include <node/warnings.h>
#include <random.h>
#include <rpc/blockchain_snapshot.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <scheduler.h>
#include <txdb.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/thread.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>
#include <validationinterface.h>
#include <walletinitinterface.h>

#include <boost/signals2/connection.hpp>

#include <rest.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <deque>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A path as the disk-space messages show it.
std::string QuotedPath(const fs::path& path)
{
    // The escape character is the ampersand, not the backslash, so Windows separators are not
    // doubled. A path a"b&c is shown as "a&"b&&c".
    std::ostringstream out;
    out << std::quoted(fs::PathToUtf8(path), '"', '&');
    return out.str();
}

// Works in floating point to keep the fraction that integer division would drop: 1572864 bytes
// give 1.5.
double ToMiB(size_t bytes) { return static_cast<double>(bytes) * (1.0 / 1024 / 1024); }

void LogCacheConfiguration(const ArgsManager& args, const node::CacheSizes& sizes)
{
    LogInfo("Cache configuration:\n");
    LogInfo("* Using %.1f MiB for block index database\n", ToMiB(sizes.kernel.block_tree_db));
    if (args.GetBoolArg("-txindex", DEFAULT_TXINDEX)) {
        LogInfo("* Using %.1f MiB for transaction index database\n", ToMiB(sizes.index.tx_index));
    }
    if (args.GetBoolArg("-txospenderindex", DEFAULT_TXOSPENDERINDEX)) {
        LogInfo("* Using %.1f MiB for transaction output spender index database\n",
                ToMiB(sizes.index.txospender_index));
    }
    for (const BlockFilterType type : g_enabled_block_filter_types) {
        LogInfo("* Using %.1f MiB for %s block filter index database\n", ToMiB(sizes.index.filter_index),
                BlockFilterTypeName(type));
    }
    LogInfo("* Using %.1f MiB for chain state database\n", ToMiB(sizes.kernel.coins_db));
}

// Publishes the load state to threads sleeping on the tip condition variable. Fields change under
// the mutex, and the notify comes after its release so that woken threads need not block on it
// again.
void WakeTipWaiters(node::KernelNotifications& notifications, bool loaded, bool forget_tip)
{
    {
        std::lock_guard lock{notifications.m_tip_mutex};
        notifications.m_chainstate_loaded = loaded;
        if (forget_tip) notifications.m_tip_hash.reset();
    }
    notifications.m_tip_cv.notify_all();
}

// The peer manager keeps a pointer to the outbound clock offsets; they
// outlive every peer manager of the process.
TimeOffsets& NewTimeOffsets(node::Warnings& warnings)
{
    // Entries are added and never removed, so an address handed out stays valid even after the
    // peer manager using it is gone. The callback also keeps a reference to the warnings object,
    // which must live as long as it can be called.
    static std::deque<std::unique_ptr<TimeOffsets>> all;
    all.push_back(std::make_unique<TimeOffsets>([&warnings](const std::optional<bilingual_str>& message) {
        if (message) {
            warnings.Set(node::Warning::CLOCK_OUT_OF_SYNC, *message);
        } else {
            warnings.Unset(node::Warning::CLOCK_OUT_OF_SYNC);
        }
    }));
    return *all.back();
}

// Runs as the chain manager's snapshot_download_completed callback. The indexes have to start over
// because the chain state they should follow may have changed. A failed restart is logged and the
// loop goes on to the next index.
void RestartIndexesAfterSnapshot(node::NodeContext& node)
{
    ChainstateManager& chainman{*Assert(node.chainman)};
    // A pruned node does not hold all blocks, so it must not advertise the full service.
    // AppInitMain withheld the flag while the snapshot's background sync was running.
    if (!chainman.m_blockman.IsPruneMode() && node.connman) {
        LogInfo("[snapshot] re-enabling NODE_NETWORK services\n");
        node.connman->AddLocalServices(NODE_NETWORK);
    }
    LogInfo("[snapshot] restarting indexes\n");
    // Events already queued are delivered first, so that an index does not meet them after its
    // restart.
    Assert(node.validation_signals)->SyncWithValidationInterfaceQueue();
    for (BaseIndex* index : node.enabled_indexes) {
        // Interrupt asks the sync thread to end and Stop waits for it; only then can Init set the
        // index up again.
        index->Interrupt();
        index->Stop();
        if (!(index->Init() && index->StartBackgroundSync())) {
            LogWarning("[snapshot] Failed to restart index %s on snapshot chain\n", index->GetName());
        }
    }
}

bool IsBackgroundSnapshotValidation(const Chainstate& cs)
{
    // True for a chain state that still works towards a fixed target block. One without a target,
    // one that has reached it and an invalid one all give false.
    return cs.m_assumeutxo != Assumeutxo::INVALID && cs.m_target_blockhash && !cs.ReachedTarget();
}

// The body of the "initload" thread.
void InitialLoad(ChainstateManager& chainman, const ArgsManager& args, node::NodeContext& node,
                 const std::vector<fs::path>& import_paths)
{
    // The order matters: block import comes first, then the repair of an interrupted rollback,
    // then the index sync and the mempool, which both build on the resulting chain.
    node::ImportBlocks(chainman, import_paths);
    UndoInterruptedSnapshotRollback(chainman, args.GetDataDirNet());
    {
        LOCK(cs_main);
        chainman.UpdateIBDStatus();
    }
    // Returning here skips the index sync and the mempool load. SetLoadTried is not reached, so
    // this path does not mark the pool as ready to be dumped by Shutdown.
    if (args.GetBoolArg("-stopafterblockimport", false)) {
        LogInfo("Stopping after block import\n");
        if (!Assert(node.shutdown_request)()) {
            LogError("Failed to send shutdown signal after finishing block import\n");
        }
        return;
    }
    // This thread has no caller to return an error to, so a failure is reported as a fatal error
    // through the notifications.
    if (!StartIndexBackgroundSync(node)) {
        chainman.GetNotifications().fatalError(_("Failed to start indexes, shutting down…"));
        return;
    }
    Chainstate& active{chainman.ActiveChainstate()};
    if (CTxMemPool* pool{active.GetMempool()}) {
        // With persistence off the path is empty and nothing is read from disk, yet the call and
        // the flag below still follow the same route.
        const fs::path path{node::ShouldPersistMempool(args) ? node::MempoolPath(args) : fs::path{}};
        node::LoadMempool(*pool, path, active,
                          {.fopen_function = fsbridge::fopen,
                           .use_current_time = false,
                           .apply_fee_delta_priority = true,
                           .apply_unbroadcast_set = true});
        // An interrupted load leaves the flag false. Shutdown then keeps the existing mempool file
        // rather than overwriting it with the part read so far.
        pool->SetLoadTried(!chainman.m_interrupt);
    }
}

} // namespace

// The HTTP server is set up first because handlers are registered with it, and is started last so
// that the first request accepted finds the RPC and REST handlers in place.
bool AppInitServers(node::NodeContext& node)
{
    const ArgsManager& args{*Assert(node.args)};
    assert(node.shutdown_signal && "node.shutdown_signal");
    if (!InitHTTPServer(*node.shutdown_signal)) return false;
    StartRPC();
    // Set before StartHTTPRPC, so that no RPC call can run without an interruption point.
    node.rpc_interruption_point = RpcInterruptionPoint;
    if (!StartHTTPRPC(&node)) return false;
    if (args.GetBoolArg("-rest", false)) StartREST(&node);
    StartHTTPServer();
    return true;
}

void StartupNotify(const ArgsManager& args)
{
    const std::string command{args.GetArg("-startupnotify", "")};
    // Detached, so start-up does not wait for the command and its result is not looked at. An
    // empty command starts no thread.
    if (!command.empty()) std::thread{runCommand, command}.detach();
}

// May run twice in one process, the second time as a rebuild, so it first discards whatever an
// earlier attempt left. FAILURE means a rebuild may help and leads to the question in
// RebuildAfterFailedLoad; FAILURE_FATAL goes straight to an error message.
node::ChainstateLoadResult InitAndLoadChainstate(node::NodeContext& node, bool do_reindex,
                                                 bool do_reindex_chainstate, const kernel::CacheSizes& cache_sizes,
                                                 const ArgsManager& args)
{
    using node::ChainstateLoadStatus;
    node::KernelNotifications& notifications{*Assert(node.notifications)};
    // Forgetting the tip keeps WaitForInitialTip from being satisfied by a block that a failed
    // earlier attempt had announced.
    WakeTipWaiters(notifications, /*loaded=*/false, /*forget_tip=*/true);

    // Both must be empty before new ones are made, as the asserts below demand. Resetting the
    // chain manager also closes its databases, which the next attempt has to open again.
    node.mempool.reset();
    node.chainman.reset();

    const CChainParams& chainparams{Params()};
    kernel::MemPoolOptions mempool_opts{
        .check_frequency = chainparams.GetConsistencyChecksByDefault() ? 1 : 0,
        .signals = node.validation_signals.get(),
    };
    // The call is kept outside the assert: in a build with asserts disabled, an expression inside
    // it would not be evaluated and the options would not be applied.
    const bool mempool_opts_ok{bool{node::ApplyArgsManOptions(args, chainparams, mempool_opts)}};
    assert(mempool_opts_ok && "ApplyArgsManOptions(args, chainparams, mempool_opts)");
    assert(!node.mempool && "!node.mempool");
    bilingual_str mempool_error;
    node.mempool = std::make_unique<CTxMemPool>(mempool_opts, mempool_error);
    if (!mempool_error.original.empty()) return {ChainstateLoadStatus::FAILURE_FATAL, mempool_error};
    LogInfo("* Using %.1f MiB for in-memory UTXO set (plus up to %.1f MiB of unused mempool space)\n",
            ToMiB(cache_sizes.coins), static_cast<double>(mempool_opts.max_pool_bytes) * (1.0 / 1024 / 1024));

    ChainstateManager::Options chainman_opts{
        .chainparams = chainparams,
        .datadir = args.GetDataDirNet(),
        .notifications = notifications,
        .signals = node.validation_signals.get(),
    };
    const bool chainman_opts_ok{bool{node::ApplyArgsManOptions(args, chainman_opts)}};
    assert(chainman_opts_ok && "ApplyArgsManOptions(args, chainman_opts)");
    node::BlockManager::Options blockman_opts{node::BlockManagerOptionsFor(
        args, chainman_opts.chainparams, chainman_opts.notifications, cache_sizes.block_tree_db, do_reindex)};
    const bool blockman_opts_ok{bool{node::ApplyArgsManOptions(args, blockman_opts)}};
    // Assigned after ApplyArgsManOptions, so the value taken from the global is the one that
    // stands.
    blockman_opts.kept_block_files = static_cast<size_t>(g_kept_block_files);
    assert(blockman_opts_ok && "ApplyArgsManOptions(args, blockman_opts)");

    assert(!node.chainman && "!node.chainman");
    assert(node.shutdown_signal && "node.shutdown_signal");
    try {
        node.chainman = std::make_unique<ChainstateManager>(*node.shutdown_signal, chainman_opts, blockman_opts);
    } catch (const dbwrapper_error& e) {
        LogError("%s", e.what());
        return {ChainstateLoadStatus::FAILURE, _("Error opening block database")};
    } catch (const std::exception& e) {
        return {ChainstateLoadStatus::FAILURE_FATAL,
                Untranslated(tinyformat::format("Failed to initialize ChainstateManager: %s", e.what()))};
    }
    ChainstateManager& chainman{*node.chainman};
    // A stop request during construction is reported as INTERRUPTED rather than as a failure, so
    // that no rebuild is offered for it.
    if (chainman.m_interrupt) return {ChainstateLoadStatus::INTERRUPTED, {}};

    // Captures node by reference, so node must outlive the chain manager that stores this
    // callback.
    chainman.snapshot_download_completed = [&node] { RestartIndexesAfterSnapshot(node); };

    node::ChainstateLoadOptions options;
    options.mempool = Assert(node.mempool.get());
    // Either option empties the chain state database. Only do_reindex also goes to the block
    // manager options above, so -reindex-chainstate keeps the block index.
    options.wipe_chainstate_db = do_reindex || do_reindex_chainstate;
    options.prune = chainman.m_blockman.IsPruneMode();
    // Naming either option, even with its default value, counts as a request for full
    // verification. The values themselves are read separately below.
    options.require_full_verification = args.IsArgSet("-checkblocks") || args.IsArgSet("-checklevel");
    options.check_blocks = args.GetIntArg("-checkblocks", DEFAULT_CHECKBLOCKS);
    options.check_level = args.GetIntArg("-checklevel", DEFAULT_CHECKLEVEL);
    options.coins_error_cb = [] {
        g_ui_interface.ThreadSafeMessageBox(_("Error reading from database, shutting down."),
                                            UIInterface::MSG_ERROR);
    };

    g_ui_interface.InitMessage(_("Loading block index…").Translate());
    // Turns an exception from loading or verifying into FAILURE. The details go to the log only,
    // and the user sees the general text followed by the rebuild question.
    const auto catch_exceptions = [](auto&& f) -> node::ChainstateLoadResult {
        try {
            return f();
        } catch (const std::exception& e) {
            LogError("%s\n", e.what());
            return {ChainstateLoadStatus::FAILURE, _("Error loading databases")};
        }
    };
    auto result{catch_exceptions([&] { return node::LoadChainstate(chainman, cache_sizes, options); })};
    if (std::get<0>(result) == ChainstateLoadStatus::SUCCESS) {
        g_ui_interface.InitMessage(_("Verifying blocks…").Translate());
        // Only a warning: a pruned node may lack older blocks, so asking for more than it keeps
        // checks fewer than requested.
        if (chainman.m_blockman.m_have_pruned && options.check_blocks > MIN_BLOCKS_TO_KEEP) {
            LogWarning("pruned datadir may not have more than %d blocks; only checking available blocks\n",
                       MIN_BLOCKS_TO_KEEP);
        }
        result = catch_exceptions([&] { return node::VerifyLoadedChainstate(chainman, options); });
        if (std::get<0>(result) == ChainstateLoadStatus::SUCCESS) {
            LogInfo("Block index and chainstate loaded\n");
            // The loaded flag is set only after verification has passed. The tip is kept this
            // time, because loading may already have announced one.
            WakeTipWaiters(notifications, /*loaded=*/true, /*forget_tip=*/false);
        }
    }
    return result;
}

// Returns the first result when no rebuild applies, an empty optional when the user declines, and
// otherwise the result of one reload. That second result is passed on without another question, so
// a rebuild that fails cannot loop.
std::optional<node::ChainstateLoadResult> RebuildAfterFailedLoad(
    node::NodeContext& node, const ArgsManager& args, node::ChainstateLoadResult result, bool& do_reindex,
    const std::function<node::ChainstateLoadResult()>& reload)
{
    const auto& [status, error]{result};
    // A rebuild is offered only for FAILURE. A run that was already reindexing is not asked, since
    // the same rebuild has just failed, and neither is one that is being shut down.
    if (status != node::ChainstateLoadStatus::FAILURE || do_reindex || ShutdownRequested(node)) return result;
    const bool rebuild{
        args.HasTestOption("reindex_after_failure_noninteractive_yes") ||
        g_ui_interface.ThreadSafeQuestion(
            error + Untranslated(".\n\n") + _("Do you want to rebuild the databases now?"),
            error.original + ".\nPlease restart with -reindex or -reindex-chainstate to recover.",
            UIInterface::MSG_ERROR | UIInterface::BTN_ABORT)};
    if (!rebuild) return std::nullopt;
    // The caller's variable is changed through the reference. The reload lambda captured the same
    // variable, so it now runs as a reindex, and AppInitMain later passes the flag to the indexes
    // so that they are rebuilt too.
    do_reindex = true;
    // A Ctrl-C given while the question was shown would be lost by the reset.
    if (ShutdownRequested(node)) return node::ChainstateLoadResult{node::ChainstateLoadStatus::INTERRUPTED, {}};
    if (!Assert(node.shutdown_signal)->reset()) LogError("Internal error: failed to reset shutdown signal.\n");
    return reload();
}

// Before starting any index, checks that the blocks it still has to read are on disk. A pruned
// node may have deleted them, and the sync would then fail part-way. Called from the "initload"
// thread once block import is done.
bool StartIndexBackgroundSync(node::NodeContext& node)
{
    ChainstateManager& chainman{*Assert(node.chainman)};
    const CBlockIndex* undo_block{nullptr};
    const CBlockIndex* data_block{nullptr};
    std::string undo_name, data_name;
    const CChain* index_chain{nullptr};
    {
        LOCK(cs_main);
        const Chainstate* current{nullptr};
        const Chainstate* background{nullptr};
        for (const auto& cs : chainman.m_chainstates) {
            if (cs->m_assumeutxo == Assumeutxo::INVALID) continue;
            // A chain state without a target block follows the newest tip; one with an unreached
            // target is checking a snapshot's history in the background.
            if (!current && !cs->m_target_blockhash) current = cs.get();
            if (!background && IsBackgroundSnapshotValidation(*cs)) background = cs.get();
        }
        // Indexes follow only validated history. If the current chain state rests on a snapshot
        // not yet validated, the background one is used, as it is built up from the start of the
        // chain.
        if (current && current->m_assumeutxo == Assumeutxo::VALIDATED) {
            index_chain = &current->m_chain;
        } else if (background && background->m_assumeutxo == Assumeutxo::VALIDATED) {
            index_chain = &background->m_chain;
        }
        assert(index_chain && "a validated chain state to index");
    }

    // An empty chain has height -1 and a lone genesis block has height 0. In both cases there is
    // no later block whose data could be missing.
    if (WITH_LOCK(::cs_main, return index_chain->Height()) >= 1) {
        for (BaseIndex* index : node.enabled_indexes) {
            const IndexSummary summary{index->GetSummary()};
            // A synced index has no older blocks left to read, so pruned data cannot hurt it.
            if (summary.synced) continue;
            LOCK(cs_main);
            const CBlockIndex* start{chainman.m_blockman.LookupBlockIndex(summary.best_block_hash)};
            // If the best block of the index is on a stale branch, reading resumes at the fork.
            // With a best block at height 120 on a branch that split off at 115, start becomes
            // block 115. An unknown block, as with a new index, falls back to genesis.
            if (!start || !index_chain->Contains(start)) {
                start = start ? index_chain->FindFork(start) : nullptr;
                if (!start) start = index_chain->Genesis();
            }
            const bool needs_undo{index->CustomOptions().connect_undo_data};
            // The slot refers to one of two running minimums, one for indexes that need undo data
            // and one for the rest. With starts at 900 and 400 in the same group, the block at 400
            // is kept along with its index name, so one range check covers both.
            const CBlockIndex*& slot{needs_undo ? undo_block : data_block};
            if (!slot || start->nHeight < slot->nHeight) {
                slot = start;
                (needs_undo ? undo_name : data_name) = summary.name;
            }
        }
        bool check_data{data_block != nullptr};
        if (undo_block) {
            LOCK(cs_main);
            // The range from the lowest start to the tip must have both block and undo data. The
            // error names the index that reaches furthest back.
            if (!chainman.m_blockman.CheckBlockDataAvailability(*index_chain->Tip(), *undo_block,
                                                                BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO)) {
                return InitError(Untranslated(tinyformat::format(
                    "%s best block of the index goes beyond pruned data (including undo data). Please disable the "
                    "index or reindex (which will download the whole blockchain again)",
                    undo_name)));
            }
            // The undo check has already covered block data from its start upwards. With undo at
            // 500 and data at 300, blocks from 300 must still be checked; with data at 700 there
            // is nothing left to do.
            check_data = data_block && data_block->nHeight < undo_block->nHeight;
        }
        if (check_data) {
            LOCK(cs_main);
            if (!chainman.m_blockman.CheckBlockDataAvailability(*index_chain->Tip(), *data_block, BLOCK_HAVE_DATA)) {
                return InitError(Untranslated(tinyformat::format(
                    "%s best block of the index goes beyond pruned data. Please disable the index or reindex (which "
                    "will download the whole blockchain again)",
                    data_name)));
            }
        }
    }

    // Starting is a separate loop, so that no sync thread runs if a range check fails. If one
    // index fails to start, those before it keep running until Shutdown stops them.
    for (BaseIndex* index : node.enabled_indexes) {
        if (!index->StartBackgroundSync()) return false;
    }
    return true;
}

// Blocks the main start-up thread until the "initload" thread has produced a tip or a stop is
// requested. The caller has to test for shutdown afterwards, because the return does not tell
// which of the two happened.
void WaitForInitialTip(node::NodeContext& node)
{
    node::KernelNotifications& notifications{*Assert(node.notifications)};
    assert(node.shutdown_signal && "node.shutdown_signal");
    std::unique_lock lock{notifications.m_tip_mutex};
    while (!notifications.TipHash() && !ShutdownRequested(node)) {
        // The wait is limited to 100 ms because a shutdown request need not signal this condition
        // variable. The loop tests both conditions again after each wake-up, which also covers
        // spurious ones.
        notifications.m_tip_cv.wait_for(lock, std::chrono::milliseconds{100});
    }
}

// Returns false when start-up failed, but true when a stop was requested on the way, so true alone
// does not mean that the node is running. The caller is expected to run Interrupt and Shutdown in
// either case, which accept members that were not created yet.
bool AppInitMain(node::NodeContext& node, interfaces::BlockAndHeaderTipInfo* tip_info)
{
    const ArgsManager& args{*Assert(node.args)};
    const CChainParams& chainparams{Params()};

    // A bare number counts in MiB.
    const std::string upload_text{args.GetArg("-maxuploadtarget", "0M")};
    // Parsed before anything is created, so a bad value leaves neither a PID file nor a thread
    // behind. The result is used only when the network starts, near the end.
    const std::optional<uint64_t> max_upload{ParseByteUnits(upload_text, ByteUnit::M)};
    if (!max_upload) {
        return InitError(tinyformat::format(_("Unable to parse -maxuploadtarget: '%s'"),
                                            args.GetArg("-maxuploadtarget", "")));
    }

    if (!CreatePidFile(args)) return false;
    if (!init::StartLogging(args)) return false;

    LogInfo("Using at most %i automatic connections (%i file descriptors available)\n", g_max_peer_connections,
            g_available_fds);
    if (args.IsArgSet("-datadir") && !args.GetPathArg("-datadir").is_absolute()) {
        LogWarning("Relative datadir option '%s' specified, which will be interpreted relative to the current "
                   "working directory '%s'. This is fragile, because if veltrix is started in the future from a "
                   "different location, it will be unable to locate the current data files. There could also be "
                   "data loss if veltrix is started while in a temporary directory.\n",
                   args.GetArg("-datadir", ""), fs::PathToUtf8(fs::current_path()));
    }

    // The scheduler, with entropy refresh and the disk-space guard.
    assert(!node.scheduler && "!node.scheduler");
    node.scheduler = std::make_unique<CScheduler>();
    CScheduler& scheduler{*node.scheduler};
    // The thread refers to the scheduler owned by node, so that object must stay in place until
    // Shutdown has stopped it.
    scheduler.m_service_thread = std::thread(&util::TraceThread, "scheduler", [&scheduler] { scheduler.serviceQueue(); });
    scheduler.scheduleEvery([] { RandAddPeriodic(); }, std::chrono::minutes{1});
    assert(node.shutdown_request && "node.shutdown_request");
    // Repeats every five minutes. The job only requests a shutdown; stopping here directly would
    // make the scheduler thread wait for itself.
    scheduler.scheduleEvery(
        [&args, &node] {
            // This is 50 MiB, from 50 * 1024 * 1024.
            constexpr uint64_t min_disk_space{52428800};
            if (!CheckDiskSpace(args.GetBlocksDirPath(), min_disk_space)) {
                LogError("Shutting down due to lack of disk space!\n");
                if (!node.shutdown_request()) LogError("Failed to send shutdown signal after disk space check\n");
            }
        },
        std::chrono::minutes{5});

    // The limiter gets its periodic work through the scheduler, so this can only come after the
    // scheduler exists.
    if (args.GetBoolArg("-logratelimit", true)) {
        LogInstance().SetRateLimiting(VeltrixLog::LogRateLimiter::Create(
            [&scheduler](std::function<void()> fn, std::chrono::milliseconds every) {
                scheduler.scheduleEvery(std::move(fn), every);
            },
            1048576, std::chrono::seconds{3600}));
    } else {
        LogInfo("Log rate limiting disabled\n");
    }

    assert(!node.validation_signals && "!node.validation_signals");
    // Callbacks run one after another on the scheduler thread. The signals therefore depend on the
    // scheduler and are destroyed before it in Shutdown.
    node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));
    assert(!node.notifications && "!node.notifications");
    node.notifications = std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_code,
                                                                     *Assert(node.warnings));
    node::ApplyNotificationOptions(args, *node.notifications);

    g_wallet_init_interface.Construct(node);
    g_ui_interface.InitWallet();
    // The command table is filled before the servers start, so that no request can arrive while it
    // is still changing.
    RegisterAllCoreRPCCommands(g_rpc_table);
    for (const auto& client : node.chain_client_list) client->registerRpcs();

    if (!CheckHostPortOptions(args)) return false;
    if (!InitReachableNetworks(args)) return false;

    // From here every init message is also the RPC warm-up status.
    if (args.GetBoolArg("-server", false)) {
        // Connected before the servers start, so clients are told about the current step from the
        // first request on. They keep getting this status until SetRPCWarmupFinished.
        g_ui_interface.InitMessage_connect(SetRPCWarmupStatus);
        if (!AppInitServers(node)) return InitError(_("Unable to start HTTP server. See debug log for details."));
    }

    // Clients are verified before the chain state is loaded, so a problem there shows up before
    // the long part of start-up.
    for (const auto& client : node.chain_client_list) {
        if (!client->verify()) return false;
    }

    // Filled in by InitNetworkComponents here and used further down, because the peer manager can
    // be made only once the chain manager and the mempool exist.
    PeerManager::Options peerman_opts{};
    if (!InitNetworkComponents(node, args, &peerman_opts)) return false;
    if (!InitNetworkProxies(args)) return false;

    node::WarnIfDbCacheTooLarge(args);
    const node::CacheSizes cache_sizes{node::CalculateCacheSizes(args, g_enabled_block_filter_types.size())};
    LogCacheConfiguration(args, cache_sizes);

    // The chain state, with one rebuild offer when loading fails.
    assert(!node.mempool && "!node.mempool");
    assert(!node.chainman && "!node.chainman");
    // Not const, because RebuildAfterFailedLoad may turn it on. The lambda below captures it by
    // reference and sees the change on its second call.
    bool do_reindex{args.GetBoolArg("-reindex", false)};
    const bool do_reindex_chainstate{args.GetBoolArg("-reindex-chainstate", false)};
    const auto load = [&] {
        return InitAndLoadChainstate(node, do_reindex, do_reindex_chainstate, cache_sizes.kernel, args);
    };
    // The first load runs while the arguments are evaluated; the lambda is passed as well so that
    // it can be repeated.
    const std::optional<node::ChainstateLoadResult> loaded{
        RebuildAfterFailedLoad(node, args, load(), do_reindex, load)};
    // The user has already seen the error together with the question, so declining needs no
    // further message.
    if (!loaded) return false;
    if (const auto& [status, error]{*loaded};
        status != node::ChainstateLoadStatus::SUCCESS && status != node::ChainstateLoadStatus::INTERRUPTED) {
        return InitError(error);
    }

    if (ShutdownRequested(node)) {
        LogInfo("Shutdown requested. Exiting.\n");
        return true;
    }

    ChainstateManager& chainman{*Assert(node.chainman)};
    assert(node.notifications && "node.notifications");
    assert(!node.peerman && "!node.peerman");
    // The peer manager keeps using the objects passed here, so Shutdown destroys it before them.
    // Registering it for validation events must likewise be undone before it is freed.
    node.peerman = PeerManager::make(*node.connman, *node.addrman, node.banman.get(), chainman, node.mempool.get(),
                                     &NewTimeOffsets(*node.warnings), peerman_opts);
    node.validation_signals->RegisterValidationInterface(node.peerman.get());

    // Indexes, in a fixed order: transactions, spenders, filters, coin statistics.
    const auto make_chain = [&node] { return interfaces::MakeChain(node); };
    if (args.GetBoolArg("-txindex", DEFAULT_TXINDEX)) {
        g_transaction_index = std::make_unique<TxIndex>(make_chain(), cache_sizes.index.tx_index, false, do_reindex);
        // The list holds plain pointers while the globals own the indexes. Shutdown stops them
        // through the list, frees the owners and then clears the list.
        node.enabled_indexes.push_back(g_transaction_index.get());
    }
    if (args.GetBoolArg("-txospenderindex", DEFAULT_TXOSPENDERINDEX)) {
        g_spender_index = std::make_unique<TxoSpenderIndex>(make_chain(), cache_sizes.index.txospender_index, false,
                                                            do_reindex);
        node.enabled_indexes.push_back(g_spender_index.get());
    }
    for (const BlockFilterType type : g_enabled_block_filter_types) {
        InitBlockFilterIndex(make_chain, type, cache_sizes.index.filter_index, false, do_reindex);
        node.enabled_indexes.push_back(GetBlockFilterIndex(type));
    }
    if (args.GetBoolArg("-coinstatsindex", DEFAULT_COINSTATSINDEX)) {
        g_coin_statistics_index = std::make_unique<CoinStatsIndex>(make_chain(), 0, false, do_reindex);
        node.enabled_indexes.push_back(g_coin_statistics_index.get());
    }
    // Init only prepares the indexes. Their sync threads start later, in InitialLoad, when block
    // import can no longer change what they have to read.
    for (BaseIndex* index : node.enabled_indexes) {
        if (!index->Init()) return false;
    }

    for (const auto& client : node.chain_client_list) {
        if (!client->load()) return false;
    }

    // The service flag promises that old blocks can be fetched. It is held back while a snapshot's
    // history is still being filled in, and RestartIndexesAfterSnapshot adds it once that has
    // finished.
    if (!chainman.m_blockman.IsPruneMode()) {
        const bool snapshot_syncing{WITH_LOCK(::cs_main, return std::any_of(
            chainman.m_chainstates.begin(), chainman.m_chainstates.end(),
            [](const auto& cs) { return IsBackgroundSnapshotValidation(*cs); }))};
        if (snapshot_syncing) {
            LogInfo("Running node in NODE_NETWORK_LIMITED mode until snapshot background sync completes\n");
        } else {
            LogInfo("Setting NODE_NETWORK in non-prune mode\n");
            // The network is not running yet, so changing the start-up flags is enough here; a
            // running one needs AddLocalServices.
            g_local_service_flags = ServiceFlags(g_local_service_flags | NODE_NETWORK);
        }
    } else if (chainman.m_blockman.m_blockfiles_indexed) {
        LOCK(cs_main);
        for (const auto& cs : chainman.m_chainstates) {
            g_ui_interface.InitMessage(_("Pruning blockstore…").Translate());
            cs->PruneAndFlush();
        }
    }

    // Both directories are checked, since the blocks may be on a different disk from the rest of
    // the data.
    for (const fs::path& dir : {args.GetDataDirNet(), args.GetBlocksDirPath()}) {
        if (!CheckDiskSpace(dir)) {
            return InitError(tinyformat::format(_("Error: Disk space is low for %s"), QuotedPath(dir)));
        }
    }

    // A first start warns when the blocks may not fit.
    const int chain_height{WITH_LOCK(::cs_main, return chainman.ActiveHeight())};
    // A height of at most 1 is taken as a new chain. A rebuild also starts low, but its block
    // files are already on disk, so it is excluded.
    if (!do_reindex && !do_reindex_chainstate && chain_height <= 1) {
        // The shift turns gigabytes into bytes: 5 becomes 5368709120. A pruned node needs no more
        // than its target, so a target of 576716800 bytes would replace that figure. Too little
        // space only gives a warning here.
        uint64_t needed{chainparams.GetAssumedBlockchainSizeGb() << 30};
        if (chainman.m_blockman.IsPruneMode()) needed = std::min(needed, chainman.m_blockman.GetPruneTarget());
        if (!CheckDiskSpace(args.GetBlocksDirPath(), needed)) {
            InitWarning(tinyformat::format(
                _("Disk space for %s may not accommodate the block files. Approximately %u GB of data will be stored "
                  "in this directory."),
                QuotedPath(args.GetBlocksDirPath()), chainparams.GetAssumedBlockchainSizeGb()));
        }
    }

    if (const std::string command{args.GetArg("-blocknotify", "")}; !command.empty()) {
        // The command is captured by value because the handler outlives this function. Tips
        // reached during the initial download are ignored, which avoids starting one process per
        // block while catching up.
        g_ui_interface.NotifyBlockTip_connect([command](SynchronizationState state, const CBlockIndex& block, double) {
            if (state != SynchronizationState::POST_INIT) return;
            std::string line{command};
            // Each %s in a private copy is replaced by the block hash in hex, so the stored
            // command keeps its placeholder for the next block.
            ReplaceAll(line, "%s", block.GetBlockHash().GetHex());
            std::thread{runCommand, line}.detach();
        });
    }

    std::vector<fs::path> import_paths;
    for (const std::string& file : args.GetArgs("-loadblock")) import_paths.push_back(fs::PathFromUtf8(file));
    // Assigning to a std::thread that is still joinable would terminate the process anyway; the
    // test makes that rule visible.
    if (node.init_load_thread.joinable()) std::terminate();
    node.init_load_thread = std::thread(&util::TraceThread, "initload",
                                        [&chainman, &args, &node, paths = std::move(import_paths)] {
                                            InitialLoad(chainman, args, node, paths);
                                        });

    WaitForInitialTip(node);

    if (ShutdownRequested(node)) return true;

    int tip_height;
    int64_t tip_time;
    {
        // Height, time and header are read under one lock, so the values handed to the interface
        // belong to the same moment.
        LOCK(cs_main);
        const CBlockIndex* tip{chainman.ActiveTip()};
        assert(tip && "chainman.ActiveTip()");
        LogInfo("block tree size = %u\n", chainman.m_blockman.m_block_index.size());
        tip_height = tip->nHeight;
        tip_time = int64_t{tip->nTime};
        if (tip_info) {
            tip_info->block_height = tip_height;
            tip_info->block_time = tip_time;
            tip_info->verification_progress = chainman.GuessVerificationProgress(tip);
            // There may be no best header, in which case the header fields keep what the caller
            // put there.
            if (const CBlockIndex* header{chainman.m_best_header}) {
                tip_info->header_height = header->nHeight;
                tip_info->header_time = int64_t{header->nTime};
            }
        }
    }
    LogInfo("nBestHeight = %d\n", tip_height);
    // The peer manager learns the starting tip before the network opens, so the first peers
    // already meet the right height.
    if (node.peerman) node.peerman->SetBestBlock(tip_height, std::chrono::seconds{tip_time});

    StartMapPort(args.GetBoolArg("-natpmp", true));
    if (!StartNetwork(node, args, *max_upload, *node.peerman)) return false;

    // RPC calls are answered normally from here on, after the chain, the indexes' set-up and the
    // network are in place. An earlier call would let clients use a node that is only partly
    // built.
    SetRPCWarmupFinished();
    g_ui_interface.InitMessage(_("Done loading").Translate());
    // Clients start after loading and networking, and may put their own periodic work on the
    // scheduler.
    for (const auto& client : node.chain_client_list) client->start(scheduler);
    // The job keeps a plain pointer, which stays valid because Shutdown stops the scheduler before
    // it frees the ban manager.
    BanMan* banman{node.banman.get()};
    scheduler.scheduleEvery([banman] { banman->DumpBanlist(); }, std::chrono::minutes{15});
    if (node.peerman) node.peerman->StartScheduledTasks(scheduler);
    // Comes last, so the user's command runs only when start-up has succeeded; the earlier returns
    // skip it.
    StartupNotify(args);
    return true;
}
