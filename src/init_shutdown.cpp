// Interrupt and shutdown: ask everything to stop, then stop, join, flush,
// write and destroy it in a fixed order. Both cope with a partly built node.
#include <init.h>

#include <addrman.h>
#include <banman.h>
#include <common/args.h>
#include <common/system.h>
#include <httprpc.h>
#include <httpserver.h>
#include <index/base.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <index/txospenderindex.h>
#include <interfaces/chain.h>
#include <interfaces/init.h>
#include <kernel/context.h>
#include <key.h>
#include <logging.h>
#include <mapport.h>
#include <net.h>
#include <net_processing.h>
#include <netgroup.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/kernel_notifications.h>
#include <node/mempool_persist.h>
#include <policy/fees/block_policy_estimator.h>
#include <rpc/server.h>
#include <scheduler.h>
#include <torcontrol.h>
#include <txmempool.h>
#include <util/threadnames.h>
#include <validation.h>
#include <validationinterface.h>

#include <rest.h>

#include <system_error>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A failed removal only logs a warning, so shutdown still completes. With a clear error code,
// false from fs::remove means the file was already gone, hence the two texts.
void RemovePidFile(const ArgsManager& args)
{
    // Without this guard, a process that failed before creating its own file could delete the one
    // of another running instance.
    if (!g_pid_file_created) return;
    const fs::path path{GetPidFile(args)};
    std::error_code ec;
    if (!fs::remove(path, ec)) {
        LogWarning("Unable to remove PID file (%s): %s\n", fs::PathToUtf8(path),
                   ec ? ec.message() : std::string{"File does not exist"});
    }
}

void Interrupt(node::NodeContext& node)
{
    // The -shutdownnotify commands run in parallel, one thread each, and are all joined before
    // anything is interrupted, so a slow command delays the stop.
    if (node.args) {
        std::vector<std::thread> notifiers;
        for (const std::string& command : node.args->GetArgs("-shutdownnotify")) {
            notifiers.emplace_back(runCommand, command);
        }
        for (auto& t : notifiers) t.join();
    }
    // WaitForInitialTip tests its condition and goes to sleep under this mutex. Passing through
    // the lock once puts the notify either before that test or after the sleep began, so the
    // wake-up is not lost between them.
    if (node.notifications) {
        { std::lock_guard lock{node.notifications->m_tip_mutex}; }
        node.notifications->m_tip_cv.notify_all();
    }
    InterruptHTTPServer();
    InterruptHTTPRPC();
    InterruptRPC();
    InterruptREST();
    InterruptTorControl();
    InterruptMapPort();
    if (node.connman) node.connman->Interrupt();
    for (BaseIndex* index : node.enabled_indexes) index->Interrupt();
}

namespace {

// Shutdown calls this twice: first to write state while the views stay usable, then to write again
// and free them. A chain state that was never fully opened is skipped.
void FlushChainstates(ChainstateManager& chainman, bool destroy_views)
{
    LOCK(cs_main);
    for (const auto& cs : chainman.m_chainstates) {
        if (!cs->CanFlushToDisk()) continue;
        cs->ForceFlushStateToDisk(/*wipe_cache=*/true);
        if (destroy_views) cs->m_coins_views.reset();
    }
}

} // namespace

void Shutdown(node::NodeContext& node)
{
    static std::mutex g_shutdown_mutex;
    // A second thread that arrives while shutdown is running returns at once instead of waiting
    // for it.
    std::unique_lock lock{g_shutdown_mutex, std::try_to_lock};
    if (!lock.owns_lock()) return;

    LogInfo("Shutdown in progress...\n");
    const ArgsManager& args{*Assert(node.args)};
    util::ThreadRename("shutoff");
    if (node.mempool) node.mempool->AddTransactionsUpdated(1);

    StopHTTPRPC();
    StopREST();
    StopRPC();
    StopHTTPServer();
    for (auto& client : node.chain_client_list) {
        if (client) client->stop();
    }
    StopMapPort();

    if (node.peerman && node.validation_signals) {
        node.validation_signals->UnregisterValidationInterface(node.peerman.get());
    }
    if (node.connman) {
        node.connman->StopThreads();
        node.connman->StopNodes();
    }
    StopTorControl();
    // The "initload" thread uses the chain manager, the mempool and the indexes, so it must have
    // ended before any of them is flushed or freed.
    if (node.init_load_thread.joinable()) node.init_load_thread.join();
    // Scheduled jobs hold plain pointers and references, such as the ban list dump, so the
    // scheduler stops before the objects below are reset.
    if (node.scheduler) node.scheduler->stop();

    node.peerman.reset();
    node.connman.reset();
    node.banman.reset();
    node.addrman.reset();
    node.netgroupman.reset();

    // A pool whose load was skipped or interrupted is not dumped, since that would replace the
    // saved file with an incomplete one.
    if (node.mempool && node.mempool->GetLoadTried() && node::ShouldPersistMempool(args)) {
        node::DumpMempool(*node.mempool, node::MempoolPath(args));
    }
    if (node.fee_estimator) {
        node.fee_estimator->Flush();
        if (node.validation_signals) node.validation_signals->UnregisterValidationInterface(node.fee_estimator.get());
    }

    // The first flush can queue validation callbacks. They are drained next, while the indexes
    // still exist to receive them, and the later flush writes whatever changed since.
    if (node.chainman) FlushChainstates(*node.chainman, /*destroy_views=*/false);
    if (node.validation_signals) node.validation_signals->FlushBackgroundCallbacks();
    for (BaseIndex* index : node.enabled_indexes) index->Stop();
    g_transaction_index.reset();
    g_spender_index.reset();
    g_coin_statistics_index.reset();
    DestroyAllBlockFilterIndexes();
    node.enabled_indexes.clear();
    if (node.chainman) FlushChainstates(*node.chainman, /*destroy_views=*/true);

    // The daemon has no inter-process communication object to close.
    if (node.init_interface) (void)node.init_interface->ipc();
    node.chain_client_list.clear();
    node.wallet_loader = nullptr;
    if (node.validation_signals) node.validation_signals->UnregisterAllValidationInterfaces();

    // Users go before what they use: the mempool and chain manager hold the signals pointer, and
    // the signals run their callbacks on the scheduler.
    node.mempool.reset();
    node.fee_estimator.reset();
    node.chainman.reset();
    node.validation_signals.reset();
    node.scheduler.reset();
    node.signing_context.reset();
    node.kernel_context.reset();

    // A full disk needs no rebuild: start-up replays from the block files
    // whatever the chain state could not write.
    if (node.notifications) {
        // The match is on the exact text, so this string must stay equal to the one reported as
        // the fatal error.
        const auto fatal{node.notifications->FirstFatalError()};
        if (fatal && fatal->original == _("Disk space is too low!").literal) {
            InitWarning(_("Disk space is too low! Free disk space, then start veltrixd again: it continues from what it wrote."));
        }
    }

    RemovePidFile(args);
    LogInfo("Shutdown done\n");
}
