// Option interactions, option checks and derived settings, host and port
// checks, sanity checks, directory locks and the PID file.
#include <init.h>

#include <chainparams.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/messages.h>
#include <crypto/hex_base.h>
#include <init/common.h>
#include <kernel/context.h>
#include <key.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <netaddress.h>
#include <node/blockmanager_args.h>
#include <node/blockstorage.h>
#include <node/chainstatemanager_args.h>
#include <node/interface_ui.h>
#include <kernel/mempool_options.h>
#include <node/mempool_args.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/moneystr.h>
#include <util/strencodings.h>
#include <util/syserror.h>
#include <util/time.h>
#include <validation.h>
#include <common/system.h>
#include <interfaces/chain.h>
#include <interfaces/mining.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <util/signalinterrupt.h>
#include <walletinitinterface.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <new>
#include <climits>
#include <cstdio>
#include <fstream>
#include <limits>
#include <set>
#include <unistd.h>

// Starts with the two flags set without reference to any option. AppInitParameterInteraction only
// ever adds bits: NODE_P2P_V2 in step 8, NODE_COMPACT_FILTERS in step 9 and NODE_BLOOM in step 21.
ServiceFlags g_local_service_flags{ServiceFlags(NODE_NETWORK_LIMITED | NODE_WITNESS)};
// Filled by step 7 of AppInitParameterInteraction and tested by step 9, so those two steps must
// keep their order.
std::set<BlockFilterType> g_enabled_block_filter_types;
int g_max_peer_connections{0};
// The granted descriptor count after the cap at MAX_USABLE_FDS, so it can be lower than what the
// process may really open.
int g_available_fds{0};
// Holds the full cache capacity until step 13 of AppInitParameterInteraction lowers it to the
// descriptors left over after the peer budget.
int g_kept_block_files{int{node::BlockFileCache::CAPACITY}};
int64_t g_peer_connect_timeout{0};
// Doubles as the default for -bytespersigop in step 18. It keeps a negative option value as given,
// while nBytesPerSigOp receives 0 in that case.
int g_bytes_per_sigop{DEFAULT_BYTES_PER_SIGOP};
std::atomic<bool> g_pid_file_created{false};
// Optional so that the signal object is built by InitContext and not during static initialisation.
// It must stay filled while any NodeContext points at it through shutdown_signal.
std::optional<util::SignalInterrupt> g_shutdown;

// Must run once, before anything reads node.shutdown_signal: the assertion stops a second call,
// which would replace the object that an earlier context points to. The lambda captures node by
// reference, so node has to outlive every copy of shutdown_request.
void InitContext(node::NodeContext& node)
{
    assert(!g_shutdown);
    g_shutdown.emplace();
    node.args = &g_args;
    node.shutdown_signal = &*g_shutdown;
    node.shutdown_request = [&node] {
        assert(node.shutdown_signal);
        const bool raised{(*node.shutdown_signal)()};
        // Waits on the tip (start-up's first tip, mining) test the signal
        // after they wake; without this they would sleep to their timeout.
        if (node.notifications) {
            { std::lock_guard<std::mutex> lock{node.notifications->m_tip_mutex}; }
            // The empty lock scope above closes a gap. A waiter that has tested the signal but is
            // not yet asleep still holds m_tip_mutex, so taking the mutex once delays this notify
            // until that waiter is really waiting. Without the lock the wake-up could fall between
            // its test and its sleep and be lost.
            node.notifications->m_tip_cv.notify_all();
        }
        // The result tells the caller whether raising the signal worked. The waiters are notified
        // in either case.
        return raised;
    };
}

// Only reads the signal and never raises it. InitContext must have set shutdown_signal first, or
// the assertion fails.
bool ShutdownRequested(node::NodeContext& node)
{
    assert(node.shutdown_signal);
    return bool{*node.shutdown_signal};
}

namespace {

// Async-signal-safe: raising the signal is an atomic store and an eventfd
// write; a failed raise has nowhere safe to be reported from here.
extern "C" void HandleShutdownSignal(int)
{
    // The test covers a signal that arrives while g_shutdown is empty: it is then ignored instead
    // of reaching an object that does not exist.
    if (g_shutdown) (void)(*g_shutdown)();
}

// Only sets an atomic flag, because opening or closing a file through stdio is not allowed inside
// a signal handler. The reopening itself is left to the logger.
extern "C" void HandleReopenSignal(int) { LogInstance().m_reopen_file.store(true); }

void InstallSignal(int sig, void (*handler)(int))
{
    struct sigaction sa{};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // With SA_RESTART many interrupted system calls resume instead of failing with EINTR. Code
    // blocked in such a call is therefore not woken by the signal itself and has to learn of a
    // shutdown through g_shutdown.
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

// operator new calls its handler again and again until memory is found or the handler does not
// return, so this function must never return. Ending the process here also means that a failed
// allocation does not surface as std::bad_alloc in code that might catch it and carry on.
[[noreturn]] void new_handler_terminate()
{
    // A failing allocation inside the log call must not come back here.
    std::set_new_handler(std::terminate);
    LogError("Out of memory. Terminating.\n");
    std::terminate();
}

} // namespace

bool AppInitBasicSetup(const ArgsManager&, std::atomic<int>&)
{
    if (!SetupNetworking()) {
        InitError(Untranslated("Initializing networking failed."));
        return false;
    }
    // Make the logger exist now: the SIGHUP handler must not construct it.
    (void)LogInstance();
    // SIGTERM and SIGINT share one handler and lead to the same orderly shutdown request. That
    // request takes effect only once InitContext has filled g_shutdown.
    InstallSignal(SIGTERM, HandleShutdownSignal);
    InstallSignal(SIGINT, HandleShutdownSignal);
    InstallSignal(SIGHUP, HandleReopenSignal);
    std::set_new_handler(new_handler_terminate);
    return true;
}

void InitLogging(const ArgsManager& args)
{
    // The options come first so that the version line is already logged under the settings the
    // user chose.
    init::SetLoggingOptions(args);
    init::LogPackageVersion();
}

bool AppInitInterfaces(node::NodeContext& node)
{
    node.chain = interfaces::MakeChain(node);
    node.mining_interface = interfaces::MakeMining(node, /*wait_loaded=*/false);
    return true;
}

namespace {

// The descriptors kept for everything but peers (files, RPC, listening).
constexpr int MIN_CORE_FDS{9};
// Added to the descriptor request and to the budget of step 13 only when -privatebroadcast is on.
// It is not part of the minimum below which start-up fails.
constexpr int NUM_FDS_PRIVATE_BROADCAST{64};
// What one select()-style wait can watch; the worked limits assume it.
constexpr int MAX_USABLE_FDS{1024};
constexpr int64_t MAX_BLOCK_WEIGHT{4000000};
constexpr int64_t DEFAULT_BLOCK_MAX_WEIGHT{4000000};
constexpr int64_t DEFAULT_BLOCK_RESERVED_WEIGHT{8000};
constexpr int64_t MINIMUM_BLOCK_RESERVED_WEIGHT{2000};

// A soft set takes effect only when the option has no value yet, so a user's explicit choice wins
// and the line is logged only for a real change. It also means that the first of two conflicting
// rules wins, which makes the order of the calls in InitParameterInteraction significant.
void SoftSetBoolLogged(ArgsManager& args, const std::string& name, bool value, const char* line)
{
    if (args.SoftSetBoolArg(name, value)) LogInfo("%s", line);
}

} // namespace

// Derives defaults from other options and must run before AppInitParameterInteraction, which
// checks the results for conflicts. The rules are ordered: with both -bind and -proxy, the first
// rule has already set -listen=1, so the later -listen=0 has no effect.
void InitParameterInteraction(ArgsManager& args)
{
    if (!args.GetArgs("-bind").empty()) {
        SoftSetBoolLogged(args, "-listen", true, "parameter interaction: -bind set -> setting -listen=1\n");
    }
    if (!args.GetArgs("-whitebind").empty()) {
        SoftSetBoolLogged(args, "-listen", true, "parameter interaction: -whitebind set -> setting -listen=1\n");
    }
    // A negated -connect carries no value for GetArgs to return, so it is tested separately. A
    // negative -maxconnections also matches here and is refused later, in step 13.
    if (!args.GetArgs("-connect").empty() || args.IsArgNegated("-connect") ||
        args.GetIntArg("-maxconnections", DEFAULT_MAX_PEER_CONNECTIONS) <= 0) {
        SoftSetBoolLogged(args, "-dnsseed", false,
                          "parameter interaction: -connect or -maxconnections=0 set -> setting -dnsseed=0\n");
        SoftSetBoolLogged(args, "-listen", false,
                          "parameter interaction: -connect or -maxconnections=0 set -> setting -listen=0\n");
    }
    const std::string proxy{args.GetArg("-proxy", "")};
    // The value "0" counts as no proxy, just like an empty one.
    if (!proxy.empty() && proxy != "0") {
        SoftSetBoolLogged(args, "-listen", false, "parameter interaction: -proxy set -> setting -listen=0\n");
        SoftSetBoolLogged(args, "-natpmp", false, "parameter interaction: -proxy set -> setting -natpmp=0\n");
        SoftSetBoolLogged(args, "-discover", false, "parameter interaction: -proxy set -> setting -discover=0\n");
    }
    // Reads -listen after the rules that may have changed it, so their effect carries on. For
    // example -proxy alone sets -listen=0 above, and this block then also turns off -listenonion
    // and -i2pacceptincoming. Moved further up, it would miss that case.
    if (!args.GetBoolArg("-listen", true)) {
        SoftSetBoolLogged(args, "-natpmp", false, "parameter interaction: -listen=0 -> setting -natpmp=0\n");
        SoftSetBoolLogged(args, "-discover", false, "parameter interaction: -listen=0 -> setting -discover=0\n");
        SoftSetBoolLogged(args, "-listenonion", false, "parameter interaction: -listen=0 -> setting -listenonion=0\n");
        SoftSetBoolLogged(args, "-i2pacceptincoming", false,
                          "parameter interaction: -listen=0 -> setting -i2pacceptincoming=0\n");
    }
    if (!args.GetArgs("-externalip").empty()) {
        SoftSetBoolLogged(args, "-discover", false, "parameter interaction: -externalip set -> setting -discover=0\n");
    }
    if (args.GetBoolArg("-blocksonly", false)) {
        SoftSetBoolLogged(args, "-whitelistrelay", false,
                          "parameter interaction: -blocksonly=1 -> setting -whitelistrelay=0\n");
        constexpr int blocksonly_mempool_mb{5};
        // An explicit -maxmempool is kept; otherwise the limit becomes 5.
        if (args.SoftSetArg("-maxmempool", util::ToString(blocksonly_mempool_mb))) {
            LogInfo("parameter interaction: -blocksonly=1 -> setting -maxmempool=%d\n", blocksonly_mempool_mb);
        }
    }
    // Comes after the -blocksonly rule, so with both options set and no explicit -whitelistrelay
    // the value 0 from that rule stands.
    if (args.GetBoolArg("-whitelistforcerelay", false)) {
        SoftSetBoolLogged(args, "-whitelistrelay", true,
                          "parameter interaction: -whitelistforcerelay=1 -> setting -whitelistrelay=1\n");
    }
    const std::vector<std::string> onlynets{args.GetArgs("-onlynet")};
    if (!onlynets.empty()) {
        bool clearnet{false};
        for (const auto& name : onlynets) {
            const Network net{ParseNetwork(name)};
            // One IPv4 or IPv6 entry is enough to keep DNS seeding. A name that parses to anything
            // else simply does not count as clearnet here and raises no error.
            if (net == NET_IPV4 || net == NET_IPV6) clearnet = true;
        }
        if (!clearnet) {
            SoftSetBoolLogged(args, "-dnsseed", false,
                              "parameter interaction: -onlynet excludes IPv4 and IPv6 -> setting -dnsseed=0\n");
        }
    }
}

namespace {

// An integer option the node stores in a narrower type than the option
// manager reads, or that must not be negative. A value outside the range
// stops start-up instead of wrapping or being clamped silently.
struct IntOptionRange {
    const char* name;
    // Both bounds are inclusive.
    int64_t min;
    int64_t max;
};

constexpr int64_t I32_MIN{std::numeric_limits<int32_t>::min()};
constexpr int64_t I32_MAX{std::numeric_limits<int32_t>::max()};
constexpr int64_t I64_MIN{std::numeric_limits<int64_t>::min()};
constexpr int64_t I64_MAX{std::numeric_limits<int64_t>::max()};
// The buffers are stored as 1000 * value in 32 unsigned bits.
constexpr int64_t MAX_BUFFER_OPTION{std::numeric_limits<uint32_t>::max() / 1000};

// A range here is only what the storage can hold, so a value may pass and still be refused or
// replaced later: -maxconnections=-1 passes and fails in step 13, -timeout=-1 passes and becomes
// the default in step 15. For the two buffers the upper bound is 4294967295 / 1000 = 4294967,
// since 4294968 * 1000 would no longer fit in 32 bits.
constexpr IntOptionRange INT_OPTION_RANGES[]{
    {"-maxconnections", I32_MIN, I32_MAX},
    {"-timeout", I32_MIN, I32_MAX},
    {"-peertimeout", I64_MIN, I64_MAX},
    {"-bytespersigop", I32_MIN, I32_MAX},
    {"-stopatheight", I32_MIN, I32_MAX},
    {"-maxsendbuffer", 0, MAX_BUFFER_OPTION},
    {"-maxreceivebuffer", 0, MAX_BUFFER_OPTION},
    {"-bantime", I64_MIN, I64_MAX},
    {"-mocktime", 0, I64_MAX},
    {"-checkmempool", I32_MIN, I32_MAX},
    {"-limitclustercount", 0, std::numeric_limits<uint32_t>::max()},
};

// Has to pass before the static_cast<int> conversions in AppInitParameterInteraction. Without it
// -maxconnections=4294967297 would wrap to 1 there. Options that are not set are skipped, and the
// first bad one ends the check.
bool CheckIntOptionRanges(const ArgsManager& args)
{
    for (const auto& [name, min, max] : INT_OPTION_RANGES) {
        const std::optional<int64_t> value{args.GetIntArg<int64_t>(name)};
        if (!value) continue;
        // The reader saturates at the 64-bit limits; a text beyond them is out of range too.
        bool in_range{*value >= min && *value <= max};
        // Only a value sitting exactly on a 64-bit limit is ambiguous, so the text is parsed again
        // strictly. "9223372036854775807" yields the same number and passes; "9223372036854775808"
        // was saturated to that number by the reader, but the strict parse yields nothing, so it
        // is refused.
        if (in_range && (*value == I64_MIN || *value == I64_MAX)) {
            const std::optional<std::string> text{args.GetArg(name)};
            in_range = !text || ToIntegral<int64_t>(*text) == value;
        }
        if (!in_range) {
            return InitError(tinyformat::format(_("Invalid value for %s: it must be an integer from %d to %d."), name,
                                                min, max));
        }
    }
    return true;
}

} // namespace

// Checks the options and fills the globals at the top of the file. Steps build on earlier ones, so
// their order matters, and a false return can leave some globals already changed. request_fds
// replaces the call that raises the descriptor limit; when it is empty, RequestFileDescriptorLimit
// is used.
bool AppInitParameterInteraction(const ArgsManager& args, const FdLimitFn& request_fds)
{
    // 1. Removed options.
    if (args.IsArgSet("-checkpoints")) {
        InitWarning(_("Option '-checkpoints' is set but checkpoints were removed. This option has no effect."));
    }
    if (args.IsArgSet("-limitancestorsize")) {
        InitWarning(_("Option '-limitancestorsize' is given but ancestor size limits have been replaced with cluster "
                      "size limits (see -limitclustersize). This option has no effect."));
    }
    if (args.IsArgSet("-limitdescendantsize")) {
        InitWarning(_("Option '-limitdescendantsize' is given but descendant size limits have been replaced with "
                      "cluster size limits (see -limitclustersize). This option has no effect."));
    }

    // 2. Network.
    const ChainType chain{args.GetChainType()};
    if (chain == ChainType::SIGNET) {
        LogInfo("Signet derived magic (message start): %s", HexStr(Params().GetMessageStart()));
    }

    // 3. Options that only count inside a network section.
    bilingual_str errors;
    // All misplaced options are gathered into one message, so the user sees the full list before
    // start-up stops.
    for (const auto& arg : args.GetUnsuitableSectionOnlyArgs()) {
        errors += tinyformat::format(_("Config setting for %s only applied on %s network when in [%s] section."), arg,
                                     ChainTypeToString(chain), ChainTypeToString(chain)) +
                  Untranslated("\n");
    }
    if (!errors.original.empty()) return InitError(errors);

    // 4.
    if (chain == ChainType::TESTNET) {
        LogInfo("Warning: Support for testnet3 is deprecated and will be removed in an upcoming release. Consider "
                "switching to testnet4.\n");
    }

    // 5. Unrecognised sections.
    bilingual_str warnings;
    for (const auto& section : args.GetUnrecognizedSections()) {
        warnings += Untranslated(tinyformat::format("%s:%i ", section.file, section.line)) +
                    tinyformat::format(_("Section [%s] is not recognized."), section.name) + Untranslated("\n");
    }
    if (!warnings.original.empty()) InitWarning(warnings);

    // 6. Blocks directory.
    if (!fs::is_directory(args.GetBlocksDirPath())) {
        return InitError(tinyformat::format(_("Specified blocks directory \"%s\" does not exist."),
                                            args.GetArg("-blocksdir", "")));
    }

    // 7. Block filter index types.
    const std::string blockfilterindex{args.GetArg("-blockfilterindex", "0")};
    if (blockfilterindex.empty() || blockfilterindex == "1") {
        g_enabled_block_filter_types = AllBlockFilterTypes();
    } else if (blockfilterindex != "0") {
        // The option can be given several times, one filter name each. Types collect in a set, so
        // a repeated name is harmless, while one unknown name stops start-up.
        for (const std::string& name : args.GetArgs("-blockfilterindex")) {
            BlockFilterType filter_type;
            if (!BlockFilterTypeByName(name, filter_type)) {
                return InitError(tinyformat::format(_("Unknown -blockfilterindex value %s."), name));
            }
            g_enabled_block_filter_types.insert(filter_type);
        }
    }

    // 8.
    if (args.GetBoolArg("-v2transport", true)) {
        g_local_service_flags = ServiceFlags(g_local_service_flags | NODE_P2P_V2);
    }

    // 9.
    if (args.GetBoolArg("-peerblockfilters", false)) {
        // Tests the BASIC type itself, so an index enabled only for some other type does not
        // satisfy -peerblockfilters.
        if (!g_enabled_block_filter_types.contains(BlockFilterType::BASIC)) {
            return InitError(_("Cannot set -peerblockfilters without -blockfilterindex."));
        }
        g_local_service_flags = ServiceFlags(g_local_service_flags | NODE_COMPACT_FILTERS);
    }

    // 10. Pruning.
    if (args.GetIntArg("-prune", 0)) {
        if (args.GetBoolArg("-txindex", false)) return InitError(_("Prune mode is incompatible with -txindex."));
        // TxoSpenderIndex stores only positions and reads each candidate transaction from the
        // block files, so deleted block files would leave records that cannot be resolved. Its
        // AllowPrune returns false for the same reason.
        if (args.GetBoolArg("-txospenderindex", false)) {
            return InitError(_("Prune mode is incompatible with -txospenderindex."));
        }
        if (args.GetBoolArg("-reindex-chainstate", false)) {
            return InitError(_("Prune mode is incompatible with -reindex-chainstate. Use full -reindex instead."));
        }
    }

    // 11.
    if (args.GetBoolArg("-forcednsseed", false) && !args.GetBoolArg("-dnsseed", true)) {
        return InitError(_("Cannot set -forcednsseed to true when setting -dnsseed to false."));
    }

    // 12. Listening.
    const size_t bind_count{args.GetArgs("-bind").size() + args.GetArgs("-whitebind").size()};
    // InitParameterInteraction soft-sets -listen=1 for both bind options, so after it has run this
    // conflict remains only if the user asked for -listen=0 explicitly.
    if (bind_count > 0 && !args.GetBoolArg("-listen", true)) {
        return InitError(Untranslated("Cannot set -bind or -whitebind together with -listen=0"));
    }
    // -listenonion counts as on when unset, so this check relies on InitParameterInteraction
    // having turned it off for -listen=0. Without that earlier step a plain -listen=0 would fail
    // here.
    if (!args.GetBoolArg("-listen", true) && args.GetBoolArg("-listenonion", true)) {
        return InitError(Untranslated("Cannot set -listen=0 together with -listenonion=1"));
    }

    // Integer options stored in narrower types, before any of them is read.
    if (!CheckIntOptionRanges(args)) return false;

    // 13. Connections and file descriptors.
    const int user_max_connections{static_cast<int>(args.GetIntArg("-maxconnections", DEFAULT_MAX_PEER_CONNECTIONS))};
    if (user_max_connections < 0) {
        return InitError(Untranslated("-maxconnections must be greater or equal than zero"));
    }
    const bool private_broadcast{args.GetBoolArg("-privatebroadcast", false)};
    const int min_required_fds{static_cast<int>(std::max<size_t>(bind_count, 1) + MIN_CORE_FDS)};
    // Summed in 64 bits because -maxconnections may be as large as 2147483647, and adding even the
    // minimum of 10 to that overflows an int. The next line caps the sum at INT_MAX for the
    // request.
    const int64_t wanted{int64_t{user_max_connections} + min_required_fds +
                         (private_broadcast ? NUM_FDS_PRIVATE_BROADCAST : 0)};
    const int wanted_fds{static_cast<int>(std::min<int64_t>(wanted, INT_MAX))};
    const int granted{request_fds ? request_fds(wanted_fds) : RequestFileDescriptorLimit(wanted_fds)};
    g_available_fds = std::min(granted, MAX_USABLE_FDS);
    // Must come before the subtraction below: it guarantees that g_available_fds -
    // min_required_fds is not negative, and so neither is the peer count.
    if (g_available_fds < min_required_fds) {
        return InitError(tinyformat::format(_("Not enough file descriptors available. %d available, %d required."),
                                            g_available_fds, min_required_fds));
    }
    // With -maxconnections=2000, no bind option and 2010 descriptors granted, the minimum is 1 + 9
    // = 10 and the usable count is 1024, so 1014 peers remain and the warning below is shown.
    g_max_peer_connections = std::min(g_available_fds - min_required_fds, user_max_connections);
    // The kept block file descriptors come only from what the process may
    // open beyond the budget, so that a full set of peers never makes a
    // block read fail.
    const int64_t budget{int64_t{min_required_fds} + g_max_peer_connections +
                         (private_broadcast ? NUM_FDS_PRIVATE_BROADCAST : 0)};
    // Uses granted and not the capped g_available_fds, since descriptors above 1024 can still
    // serve files. With 2010 granted, a minimum of 10 and 1014 peers, 2010 - 1024 = 986 are spare,
    // cut to the cache capacity if that is lower. With 60 granted and 100 peers wanted, 50 peers
    // use up the budget and no block file is kept open.
    g_kept_block_files = static_cast<int>(std::clamp<int64_t>(granted - budget, 0, node::BlockFileCache::CAPACITY));
    if (g_max_peer_connections < user_max_connections) {
        InitWarning(tinyformat::format(_("Reducing -maxconnections from %d to %d, because of system limitations."),
                                       user_max_connections, g_max_peer_connections));
    }

    // 14. Logging.
    if (auto result{init::SetLoggingCategories(args)}; !result) return InitError(util::ErrorString(result));
    if (auto result{init::SetLoggingLevel(args)}; !result) return InitError(util::ErrorString(result));

    // 15. Time-outs.
    g_connect_timeout_ms = static_cast<int>(args.GetIntArg("-timeout", DEFAULT_CONNECT_TIMEOUT));
    // Zero or a negative -timeout silently falls back to the default, unlike -peertimeout below,
    // where such a value stops start-up.
    if (g_connect_timeout_ms <= 0) g_connect_timeout_ms = DEFAULT_CONNECT_TIMEOUT;
    g_peer_connect_timeout = args.GetIntArg("-peertimeout", DEFAULT_PEER_CONNECT_TIMEOUT);
    if (g_peer_connect_timeout <= 0) return InitError(Untranslated("peertimeout must be a positive integer."));

    // 16.
    if (const auto fee{args.GetArg("-blockmintxfee")}) {
        // Parsed only to reject a malformed amount early; the parsed fee is not kept here.
        if (!ParseMoney(*fee)) return InitError(common::AmountErrorMessage("blockmintxfee", *fee));
    }

    // 17. Block weights; the miner reads the values itself.
    const int64_t max_weight{args.GetIntArg("-blockmaxweight", DEFAULT_BLOCK_MAX_WEIGHT)};
    if (max_weight > MAX_BLOCK_WEIGHT) {
        return InitError(tinyformat::format(_("Specified -blockmaxweight (%d) exceeds consensus maximum block weight (%d)"),
                                            max_weight, MAX_BLOCK_WEIGHT));
    }
    const int64_t reserved_weight{args.GetIntArg("-blockreservedweight", DEFAULT_BLOCK_RESERVED_WEIGHT)};
    if (reserved_weight > MAX_BLOCK_WEIGHT) {
        return InitError(tinyformat::format(
            _("Specified -blockreservedweight (%d) exceeds consensus maximum block weight (%d)"), reserved_weight,
            MAX_BLOCK_WEIGHT));
    }
    // Together with the check above, this accepts a reserved weight from 2000 to 4000000, both
    // ends included.
    if (reserved_weight < MINIMUM_BLOCK_RESERVED_WEIGHT) {
        return InitError(tinyformat::format(
            _("Specified -blockreservedweight (%d) is lower than minimum safety value of (%d)"), reserved_weight,
            MINIMUM_BLOCK_RESERVED_WEIGHT));
    }

    // 18.
    g_bytes_per_sigop = static_cast<int>(args.GetIntArg("-bytespersigop", g_bytes_per_sigop));
    // The relay and mining code reads the value unsigned; a negative one
    // counts as 0 there, so only the weight decides.
    nBytesPerSigOp = static_cast<unsigned int>(std::max(g_bytes_per_sigop, 0));

    // 19.
    if (!g_wallet_init_interface.ParameterInteraction()) return false;

    // 20. The range check above keeps the value non-negative.
    if (const auto mocktime{args.GetIntArg<int64_t>("-mocktime")}) SetMockTime(*mocktime);

    // 21.
    if (args.GetBoolArg("-peerbloomfilters", false)) {
        g_local_service_flags = ServiceFlags(g_local_service_flags | NODE_BLOOM);
    }

    // 22. Test-only options.
    if (const std::vector<std::string> tests{args.GetArgs("-test")}; !tests.empty()) {
        // Any -test option on another network is an error, whereas an unknown name on regtest only
        // gives a warning and start-up goes on.
        if (Params().GetNetworkType() != ChainType::REGTEST) {
            return InitError(Untranslated("-test=<option> can only be used with regtest"));
        }
        for (const auto& option : tests) {
            bool known{false};
            for (const auto& doc : TEST_OPTION_TEXTS) {
                // Each entry is expected to read "name (description)". Only the part before the
                // first " (" is compared, and it must match the whole option value; an entry
                // without " (" can match nothing.
                const size_t pos{doc.find(" (")};
                if (pos != std::string::npos && doc.substr(0, pos) == option) known = true;
            }
            if (!known) {
                InitWarning(tinyformat::format(_("Unrecognised option \"%s\" provided in -test=<option>."), option));
            }
        }
    }

    // 23. The component option readers, on throwaway records, so that their
    // errors surface before anything is built.
    kernel::Notifications notifications{};
    // Built first because the block manager record below takes its chain parameters and
    // notifications from here, and the mempool reader its chain parameters.
    ChainstateManager::Options chainman_opts{
        .chainparams = Params(),
        .datadir = args.GetDataDirNet(),
        .notifications = notifications,
    };
    if (auto result{node::ApplyArgsManOptions(args, chainman_opts)}; !result) {
        return InitError(util::ErrorString(result));
    }
    node::BlockManager::Options blockman_opts{node::BlockManagerOptionsFor(
        args, chainman_opts.chainparams, chainman_opts.notifications, /*block_tree_cache_bytes=*/0,
        /*wipe_block_tree=*/false)};
    if (auto result{node::ApplyArgsManOptions(args, blockman_opts)}; !result) {
        return InitError(util::ErrorString(result));
    }
    kernel::MemPoolOptions mempool_opts{};
    if (auto result{node::ApplyArgsManOptions(args, chainman_opts.chainparams, mempool_opts)}; !result) {
        return InitError(util::ErrorString(result));
    }

    return true;
}

// Checks only the form of the values. The parsed hosts and ports are dropped, and the first bad
// value ends the check with an error.
bool CheckHostPortOptions(const ArgsManager& args)
{
    for (const char* option : {"-port", "-rpcport"}) {
        const std::optional<std::string> value{args.GetArg(option)};
        if (!value) continue;
        // Requires plain digits, so signs, blanks and an empty value are refused before the number
        // is parsed. The 16-bit parse then rejects a value such as 70000, and port 0 is refused
        // separately.
        const bool digits{!value->empty() &&
                          std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })};
        const std::optional<uint16_t> port{digits ? ToIntegral<uint16_t>(*value) : std::nullopt};
        if (!port || *port == 0) return InitError(common::InvalidPortErrorMessage(option, *value));
    }

    struct AddressOption {
        const char* name;
        // True for options whose value may end in "=something", which must be removed before the
        // host and port are split.
        bool cut_suffix;
    };
    static constexpr AddressOption ADDRESS_OPTIONS[]{
        {"-i2psam", false},          {"-onion", false},         {"-proxy", true},
        {"-bind", true},             {"-rpcbind", false},       {"-torcontrol", false},
        {"-whitebind", false},       {"-zmqpubhashblock", false}, {"-zmqpubhashtx", false},
        {"-zmqpubrawblock", false},  {"-zmqpubrawtx", false},   {"-zmqpubsequence", false},
    };
    for (const auto& [name, cut_suffix] : ADDRESS_OPTIONS) {
        for (const std::string& value : args.GetArgs(name)) {
            std::string_view text{value};
            // Cuts at the last '=', so "host:8334=onion" becomes "host:8334". Without an '=',
            // rfind returns npos and substr keeps the whole text.
            if (cut_suffix) text = text.substr(0, text.rfind('='));
            uint16_t port{0};
            std::string host;
            if (!SplitHostPort(text, port, host)) return InitError(common::InvalidPortErrorMessage(name, value));
        }
    }
    return true;
}

// One set is shared by all three lists, so a binding repeated across lists is found as well as one
// repeated within a list. Returns the first repeated entry, in the order white binds, binds, onion
// binds, or nothing when all differ.
std::optional<CService> FindDuplicateBinding(const CConnman::Options& options)
{
    std::set<CService> seen;
    for (const auto& white_bind : options.white_binds) {
        if (!seen.insert(white_bind.m_service).second) return white_bind.m_service;
    }
    for (const auto& bind : options.binds) {
        if (!seen.insert(bind).second) return bind;
    }
    for (const auto& bind : options.onion_binds) {
        if (!seen.insert(bind).second) return bind;
    }
    return std::nullopt;
}

// Only builds the text; deciding whether the port deserves the warning is up to the caller.
bilingual_str BadListenPortWarning(const std::string& option, uint16_t port)
{
    return tinyformat::format(_("%s request to listen on port %u. This port is considered \"bad\" and thus it is "
                                "unlikely that any peer will connect to it. See doc/p2p-bad-ports.md for details and a "
                                "full list."),
                              option, port);
}

bool AppInitSanityChecks(const kernel::Context& kernel)
{
    if (auto result{kernel::SanityChecks(kernel)}; !result) {
        // Reports the specific cause first; the line below adds the general message and supplies
        // the return value.
        InitError(util::ErrorString(result));
        return InitError(tinyformat::format(_("Initialization sanity check failed. %s is shutting down."), CLIENT_NAME));
    }
    if (!KeySanityCheck()) {
        return InitError(tinyformat::format(_("Elliptic curve cryptography sanity check failure. %s is shutting down."),
                                            CLIENT_NAME));
    }
    // Only probes whether the locks could be taken. AppInitLockDirectories has to be called later
    // to take them for the rest of the run.
    return LockDirectories(/*probe_only=*/true);
}

bool AppInitLockDirectories() { return LockDirectories(/*probe_only=*/false); }

bool LockDirectories(bool probe_only)
{
    // The blocks directory is tried only after the data directory succeeded, so a failure there
    // gives one error message and not two.
    return LockDataDirectory(g_args.GetDataDirNet(), probe_only) &&
           LockDataDirectory(g_args.GetBlocksDirPath(), probe_only);
}

bool LockDataDirectory(const fs::path& datadir, bool probe_only)
{
    switch (util::LockDirectory(datadir, ".lock", probe_only)) {
    case util::LockResult::Success:
        return true;
    case util::LockResult::ErrorWrite:
        return InitError(tinyformat::format(_("Cannot write to directory '%s'; check permissions."),
                                            fs::PathToUtf8(datadir)));
    case util::LockResult::ErrorLock:
        return InitError(tinyformat::format(_("Cannot obtain a lock on directory %s. %s is probably already running."),
                                            fs::PathToUtf8(datadir), CLIENT_NAME));
    }
    // Each lock result handled above returns, so this point is reached only if a new LockResult
    // value is added without a case for it.
    assert(false);
    return false;
}

fs::path GetPidFile(const ArgsManager& args)
{
    return AbsolutePathForConfigValue(args, args.GetPathArg("-pid", VELTRIX_PID_FILENAME));
}

bool CreatePidFile(const ArgsManager& args)
{
    // A negated -pid counts as success: no file is written and g_pid_file_created stays false.
    if (args.IsArgNegated("-pid")) return true;
    const fs::path path{GetPidFile(args)};
    FILE* file{fsbridge::fopen(path, "w")};
    if (!file) {
        // Copied at once, because the translation, path and formatting calls below may change
        // errno.
        const int err{errno};
        return InitError(tinyformat::format(_("Unable to create the PID file '%s': %s"), fs::PathToUtf8(GetPidFile(args)),
                                            SysErrorString(err)));
    }
    const std::string text{tinyformat::format("%d\n", getpid())};
    const bool written{std::fwrite(text.data(), 1, text.size(), file) == text.size()};
    // Closing runs even after a short write, so the handle is not leaked. Its result matters too:
    // stdio buffers the text, so a full disk may show up only when fclose flushes it.
    const bool closed{std::fclose(file) == 0};
    if (!written || !closed) {
        const int err{errno};
        return InitError(tinyformat::format(_("Unable to create the PID file '%s': %s"), fs::PathToUtf8(path),
                                            SysErrorString(err)));
    }
    // Set last, so it is true only after the whole text was written and the file was closed
    // without error.
    g_pid_file_created = true;
    return true;
}
