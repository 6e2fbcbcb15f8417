// The node's options and the start-up checks that run before any component
// exists: the option table, the soft-set interactions between options, the
// whole-set checks that derive the process-wide node settings, the host and
// port syntax checks, the sanity checks with the directory locks, and the
// PID file. The network set-up phases that run inside the main start-up
// sequence are declared in init_network.h.
//
// Everything here runs on the start-up ("init") thread before other node
// threads exist; the settings written here are only read afterwards.
#ifndef VELTRIX_INIT_H
#define VELTRIX_INIT_H

#include <blockfilter.h>
#include <net.h>
#include <netaddress.h>
#include <protocol.h>
#include <node/chainstate.h>
#include <policy/settings.h>
#include <util/fs.h>
#include <util/translation.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

class ArgsManager;
namespace interfaces {
struct BlockAndHeaderTipInfo;
} // namespace interfaces
namespace kernel {
struct CacheSizes;
struct Context;
} // namespace kernel
namespace node {
struct NodeContext;
} // namespace node
namespace util {
class SignalInterrupt;
} // namespace util

// Written by AppInitParameterInteraction; the start-up sequence may still
// add NODE_NETWORK to the service flags.
extern ServiceFlags g_local_service_flags;
extern std::set<BlockFilterType> g_enabled_block_filter_types;
extern int g_max_peer_connections;
extern int g_available_fds;
// Block file descriptors the budget leaves for keeping open between reads.
extern int g_kept_block_files;
extern int64_t g_peer_connect_timeout;
extern int g_bytes_per_sigop;
// Set once the PID file was written; shutdown deletes the file only then.
extern std::atomic<bool> g_pid_file_created;

inline constexpr int DEFAULT_MAX_PEER_CONNECTIONS{125};
inline constexpr int DEFAULT_CONNECT_TIMEOUT{5000};
inline constexpr int64_t DEFAULT_PEER_CONNECT_TIMEOUT{60};
inline constexpr const char* VELTRIX_PID_FILENAME{"veltrixd.pid"};

// The process-wide shutdown signal: empty until InitContext engages it.
extern std::optional<util::SignalInterrupt> g_shutdown;

// Engages g_shutdown and points the context at it and at g_args. Once per
// process: a second call is a failed assertion. The context's
// shutdown_request raises the signal and also wakes every wait on the
// kernel notifications' tip (start-up's wait for the first tip, mining waits).
void InitContext(node::NodeContext& node);
// Whether the context's shutdown signal was raised.
bool ShutdownRequested(node::NodeContext& node);
// Installs the signal handlers (SIGINT and SIGTERM raise g_shutdown, SIGHUP
// asks the logger to reopen its file) and the out-of-memory handler. Neither
// argument is read.
bool AppInitBasicSetup(const ArgsManager& args, std::atomic<int>& exit_status);
// Logging options, then the package version line.
void InitLogging(const ArgsManager& args);
// Makes (or replaces) the node's chain and mining interfaces.
bool AppInitInterfaces(node::NodeContext& node);

// Registers every node option. can_listen_ipc offers -ipcbind.
void SetupServerArgs(ArgsManager& args, bool can_listen_ipc = false);

// Soft-sets options that follow from others; logs each effective change.
void InitParameterInteraction(ArgsManager& args);

// How many descriptors the process may use when it asks for `wanted`.
using FdLimitFn = std::function<int(int wanted)>;

// Checks the option set as a whole and writes the node settings above. The
// first failing check is reported through InitError and gives false.
bool AppInitParameterInteraction(const ArgsManager& args, const FdLimitFn& request_fds = {});

// Port syntax of every option that carries a host and port.
bool CheckHostPortOptions(const ArgsManager& args);
// The first listening address configured twice (white binds, binds, onion binds).
std::optional<CService> FindDuplicateBinding(const CConnman::Options& options);
bilingual_str BadListenPortWarning(const std::string& option, uint16_t port);

// Kernel and key sanity, then a probe of the directory locks.
bool AppInitSanityChecks(const kernel::Context& kernel);
// Takes the lasting locks of the network data and blocks directories.
bool AppInitLockDirectories();
bool LockDirectories(bool probe_only);
bool LockDataDirectory(const fs::path& datadir, bool probe_only);

fs::path GetPidFile(const ArgsManager& args);
[[nodiscard]] bool CreatePidFile(const ArgsManager& args);
// Deletes the PID file, only when this process wrote it; a failure is a
// warning line.
void RemovePidFile(const ArgsManager& args);

// The HTTP server, the RPC layer, the JSON-RPC handlers and (with -rest)
// REST, in that order. False when the server or its authentication cannot
// be set up; what was started stays for Shutdown to stop.
bool AppInitServers(node::NodeContext& node);
// Runs -startupnotify on a detached thread.
void StartupNotify(const ArgsManager& args);

// The main start-up sequence: builds every node component in order, loads
// the chain state, starts the "initload" thread and the network. False after
// one init error; true also when a shutdown was requested while it ran.
// tip_info, when given, receives the tip at the end.
bool AppInitMain(node::NodeContext& node, interfaces::BlockAndHeaderTipInfo* tip_info = nullptr);

// Blocks until the kernel notifications know a tip or a shutdown was
// requested. A shutdown request through the context wakes it at once; the
// signal handlers raise the signal without waking it (they may not lock a
// mutex), so it also looks at the signal every 100 ms.
void WaitForInitialTip(node::NodeContext& node);

// Creates the mempool and the chain-state manager (replacing earlier ones),
// loads and verifies the chain state. Runs twice when a failed load is
// answered with a rebuild.
node::ChainstateLoadResult InitAndLoadChainstate(node::NodeContext& node, bool do_reindex,
                                                 bool do_reindex_chainstate, const kernel::CacheSizes& cache_sizes,
                                                 const ArgsManager& args);
// After a FAILURE without -reindex and without a shutdown request, offers
// to rebuild the databases (the -test option reindex_after_failure_
// noninteractive_yes answers yes); on yes sets do_reindex, resets the
// shutdown signal and returns reload()'s result. Nothing when declined;
// INTERRUPTED when a shutdown was requested while the question was shown.
// Any other result comes back unchanged.
std::optional<node::ChainstateLoadResult> RebuildAfterFailedLoad(
    node::NodeContext& node, const ArgsManager& args, node::ChainstateLoadResult result, bool& do_reindex,
    const std::function<node::ChainstateLoadResult()>& reload);
// Checks that every lagging index can be caught up from the block (and undo)
// data still on disk, then starts the indexes' sync threads. False after an
// init error, or when an index fails to start.
bool StartIndexBackgroundSync(node::NodeContext& node);

// Runs every -shutdownnotify and waits for them, then asks the long-running
// components to stop without waiting for them.
void Interrupt(node::NodeContext& node);
// Stops, joins, flushes and destroys the components in order and removes
// the PID file. Skips what does not exist. A second caller while one runs
// returns at once.
void Shutdown(node::NodeContext& node);

#endif // VELTRIX_INIT_H
