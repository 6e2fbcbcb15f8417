// Network set-up at start-up: reachable networks, proxies and own addresses.
#include <init_network.h>

#include <node/peerman_args.h>

#include <addrdb.h>
#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/messages.h>
#include <init.h>
#include <logging.h>
#include <net.h>
#include <net_permissions.h>
#include <netaddress.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <policy/fees/block_policy_estimator.h>
#include <random.h>
#include <scheduler.h>
#include <util/asmap.h>
#include <util/result.h>
#include <validationinterface.h>
#include <tinyformat.h>
#include <torcontrol.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/translation.h>

#include <cassert>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

// Written by InitNetworkProxies from the client name, the version and the -uacomment values.
std::string strSubVersion;

// Settles which networks may be used at all. InitNetworkProxies and FillConnectionOptions read
// g_reachable_nets and take further networks out, so this has to run before them.
bool InitReachableNetworks(const ArgsManager& args)
{
    const std::vector<std::string> onlynets{args.GetArgs("-onlynet")};
    if (!onlynets.empty()) {
        // The first -onlynet turns the set from "everything not excluded" into "nothing but what
        // is named": -onlynet=ipv4 -onlynet=onion leaves exactly those two. Without the option the
        // set keeps its initial content.
        g_reachable_nets.RemoveAll();
        for (const std::string& name : onlynets) {
            const Network net{ParseNetwork(name)};
            if (net == NET_UNROUTABLE) {
                return InitError(tinyformat::format(_("Unknown network specified in -onlynet: '%s'"), name));
            }
            g_reachable_nets.Add(net);
        }
    }
    if (!args.IsArgSet("-cjdnsreachable")) {
        // Asking for CJDNS by name without -cjdnsreachable is a contradiction and an error. When
        // no -onlynet was given, nobody asked for it and it is dropped silently.
        if (!onlynets.empty() && g_reachable_nets.Contains(NET_CJDNS)) {
            return InitError(_("Outbound connections restricted to CJDNS (-onlynet=cjdns) but -cjdnsreachable is not "
                               "provided"));
        }
        g_reachable_nets.Remove(NET_CJDNS);
    }
    return true;
}

namespace {

// A -proxy or -onion address: looked up with the SOCKS default port. Invalid
// when it names nothing usable.
Proxy LookupProxy(const std::string& address, bool stream_isolation)
{
    // A socket path has no host or port to look up, so it is stored as it is.
    if (IsUnixSocketPath(address)) {
        Proxy proxy;
        proxy.m_unix_path = address;
        proxy.m_is_unix = true;
        proxy.m_stream_isolation = stream_isolation;
        return proxy;
    }
    // Reads g_allow_name_lookup, which InitNetworkProxies must have set from -dns before calling
    // here; otherwise a host name would be resolved against the user's wish.
    const std::optional<CService> service{Lookup(address, DEFAULT_TOR_SOCKS_PORT, g_allow_name_lookup)};
    if (!service) return {};
    return Proxy{*service, stream_isolation};
}

} // namespace

// Checks option syntax first and then installs the proxies. Proxies are collected in local
// variables and installed after the whole -proxy list was read, so a bad later value fails before
// any of them takes effect.
bool InitNetworkProxies(const ArgsManager& args)
{
    for (const std::string& value : args.GetArgs("-bind")) {
        uint16_t port{0};
        std::string host;
        if (!SplitHostPort(std::string_view{value}.substr(0, value.rfind('=')), port, host)) {
            return InitError(common::InvalidPortErrorMessage("-bind", value));
        }
    }

    std::vector<std::string> comments;
    for (const std::string& comment : args.GetArgs("-uacomment")) {
        // A comment is refused and not silently altered: it has to equal its own sanitized form.
        if (comment != SanitizeString(comment, SAFE_CHARS_UA_COMMENT)) {
            return InitError(tinyformat::format(_("User Agent comment (%s) contains unsafe characters."), comment));
        }
        comments.push_back(comment);
    }
    strSubVersion = FormatSubVersion(CLIENT_NAME, CLIENT_VERSION, comments);
    // The limit applies to the complete string with name and version, so the room left for
    // comments is smaller than the maximum.
    if (strSubVersion.size() > MAX_SUBVERSION_LENGTH) {
        return InitError(tinyformat::format(_("Total length of network version string (%i) exceeds maximum length (%i). "
                                              "Reduce the number or size of uacomments."),
                                            strSubVersion.size(), MAX_SUBVERSION_LENGTH));
    }

    // The fallback is false here although FillConnectionOptions uses true. This way the error is
    // raised when -dnsseed was set to true, and not for a node that merely runs with the default.
    if (args.GetBoolArg("-dnsseed", false) && !g_reachable_nets.Contains(NET_IPV4) &&
        !g_reachable_nets.Contains(NET_IPV6)) {
        return InitError(Untranslated("Incompatible options: -dnsseed=1 was explicitly specified, but -onlynet forbids "
                                      "connections to IPv4/IPv6"));
    }

    // Must precede the proxy and -externalip lookups below, which all consult it.
    g_allow_name_lookup = args.GetBoolArg("-dns", true);
    const bool stream_isolation{args.GetBoolArg("-proxyrandomize", true)};

    // All five start out invalid, which stands for "no proxy".
    Proxy ipv4_proxy, ipv6_proxy, name_proxy, onion_proxy, cjdns_proxy;
    for (const std::string& value : args.GetArgs("-proxy")) {
        const size_t eq{value.rfind('=')};
        if (eq != std::string::npos && eq + 1 == value.size()) {
            return InitError(
                tinyformat::format(_("Invalid -proxy address or hostname, ends with '=': '%s'"), value));
        }
        const std::string address{value.substr(0, eq)};
        const std::string net_name{eq == std::string::npos ? "" : ToLower(value.substr(eq + 1))};
        Proxy proxy;
        // An empty address or "0" skips the lookup and leaves the proxy invalid, which below
        // removes what an earlier value had set.
        if (!address.empty() && address != "0") {
            proxy = LookupProxy(address, stream_isolation);
            if (!proxy.IsValid()) {
                return InitError(tinyformat::format(_("Invalid -proxy address or hostname: '%s'"), value));
            }
        }
        if (net_name.empty()) {
            onion_proxy = cjdns_proxy = name_proxy = ipv6_proxy = ipv4_proxy = proxy;
        } else {
            // The help names the onion network "tor".
            switch (net_name == "tor" ? NET_ONION : ParseNetwork(net_name)) {
            // Name lookups share the proxy of IPv4 or IPv6. If both are given separately, the
            // later one on the list serves names.
            case NET_IPV4:
                name_proxy = ipv4_proxy = proxy;
                break;
            case NET_IPV6:
                name_proxy = ipv6_proxy = proxy;
                break;
            case NET_ONION:
                onion_proxy = proxy;
                break;
            case NET_CJDNS:
                cjdns_proxy = proxy;
                break;
            // Reached by unknown names and also by known networks that take no -proxy, such as
            // I2P, which has -i2psam.
            default:
                return InitError(
                    tinyformat::format(_("Unrecognized network in -proxy='%s': '%s'"), value, net_name));
            }
        }
    }
    // The onion proxy is missing from this group because -onion may still replace or clear it.
    if (ipv4_proxy.IsValid()) SetProxy(NET_IPV4, ipv4_proxy);
    if (ipv6_proxy.IsValid()) SetProxy(NET_IPV6, ipv6_proxy);
    if (name_proxy.IsValid()) SetNameProxy(name_proxy);
    if (cjdns_proxy.IsValid()) SetProxy(NET_CJDNS, cjdns_proxy);

    const bool onlynet_used{!args.GetArgs("-onlynet").empty()};
    // True as soon as onion is among the -onlynet networks, even if others are named as well:
    // -onlynet=ipv4 -onlynet=onion sets it too.
    const bool onion_only{onlynet_used && g_reachable_nets.Contains(NET_ONION)};

    // Takes precedence over what -proxy gave for onion; when empty, that proxy stays.
    const std::string onion_arg{args.GetArg("-onion", "")};
    if (!onion_arg.empty()) {
        if (onion_arg == "0") {
            onion_proxy = Proxy{};
            if (onion_only) {
                return InitError(_("Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching "
                                   "the Tor network is explicitly forbidden: -onion=0"));
            }
        } else {
            onion_proxy = LookupProxy(onion_arg, stream_isolation);
            if (!onion_proxy.IsValid()) {
                return InitError(tinyformat::format(_("Invalid -onion address or hostname: '%s'"), onion_arg));
            }
        }
    }

    // Three outcomes. A valid proxy is installed. Without one, and with -listenonion off, nothing
    // could ever supply a proxy, so an -onlynet that names onion is an error. In the remaining
    // cases onion is taken out of the reachable set.
    if (onion_proxy.IsValid()) {
        SetProxy(NET_ONION, onion_proxy);
    } else if (!args.GetBoolArg("-listenonion", DEFAULT_LISTEN_ONION) && onion_only) {
        return InitError(_("Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor "
                           "network is not provided: none of -proxy, -onion or -listenonion is given"));
    } else {
        // Tor control adds it back once it learns the proxy.
        g_reachable_nets.Remove(NET_ONION);
    }

    // An address without a port gets the node's listening port. Unlike -bind, a host name is
    // accepted here as long as -dns allows lookups.
    for (const std::string& value : args.GetArgs("-externalip")) {
        const std::optional<CService> addr{Lookup(value, GetListenPort(), g_allow_name_lookup)};
        if (!addr || !addr->IsValid()) return InitError(common::ResolveErrorMessage("externalip", value));
        AddLocal(*addr, LOCAL_SCORE_MANUAL);
    }
    return true;
}

// Builds the components in the order of their dependencies: the address manager needs the netgroup
// manager, and the connection manager needs both. Each assertion demands an empty slot, so this
// runs once per context. The scheduler and the validation signals must exist beforehand unless the
// node ignores incoming transactions.
bool InitNetworkComponents(node::NodeContext& node, const ArgsManager& args, PeerManager::Options* peerman_opts)
{
    g_listen = args.GetBoolArg("-listen", true);
    g_discover = args.GetBoolArg("-discover", true);
    PeerManager::Options opts{};
    node::ApplyArgsManOptions(args, opts);
    // Handed out before the first step that can fail, so the caller's copy is filled even when
    // this returns false.
    if (peerman_opts) *peerman_opts = opts;
    // A blocks-only node ignores incoming transactions and keeps no fee estimator.
    const bool ignores_incoming_txs{opts.ignore_incoming_txs};

    assert(!node.netgroupman);
    // -noasmap counts as set as well, hence the second test.
    if (args.IsArgSet("-asmap") && !args.IsArgNegated("-asmap")) {
        uint256 version;
        // A value that reads as true selects the embedded map. Otherwise the value is a file name,
        // and a relative one is placed under the network's data directory.
        if (!args.GetBoolArg("-asmap", false)) {
            fs::path path{args.GetPathArg("-asmap")};
            if (!path.is_absolute()) path = args.GetDataDirNet() / path;
            const std::string path_text{fs::PathToUtf8(path)};
            if (!fs::exists(path)) {
                return InitError(tinyformat::format(_("Could not find asmap file %s"), fs::quoted(path_text)));
            }
            std::vector<std::byte> asmap{DecodeAsmap(path)};
            // An empty result is how DecodeAsmap reports a file it could not use.
            if (asmap.empty()) {
                return InitError(tinyformat::format(_("Could not parse asmap file %s"), fs::quoted(path_text)));
            }
            // Has to be computed before the next line moves the data away.
            version = AsmapVersion(asmap);
            node.netgroupman = std::make_unique<NetGroupManager>(NetGroupManager::WithLoadedAsmap(std::move(asmap)));
        } else {
            const std::span<const std::byte> embedded{EmbeddedAsmap()};
            if (!CheckStandardAsmap(embedded)) return InitError(_("Could not read embedded asmap data"));
            node.netgroupman = std::make_unique<NetGroupManager>(NetGroupManager::WithEmbeddedAsmap(embedded));
            version = AsmapVersion(embedded);
            LogInfo("Opened asmap data (%zu bytes) from embedded byte array\n", embedded.size());
        }
        LogInfo("Using asmap version %s for IP bucketing", version.ToString());
    } else {
        node.netgroupman = std::make_unique<NetGroupManager>(NetGroupManager::NoAsmap());
        LogInfo("Using /16 prefix for IP bucketing");
    }

    assert(!node.addrman);
    g_ui_interface.InitMessage(_("Loading P2P addresses…").Translate());
    auto addrman{LoadAddrman(*node.netgroupman, args)};
    if (!addrman) return InitError(util::ErrorString(addrman));
    node.addrman = std::move(*addrman);

    assert(!node.banman);
    node.banman = std::make_unique<BanMan>(args.GetDataDirNet() / "banlist", &g_ui_interface,
                                           args.GetIntArg("-bantime", DEFAULT_MISBEHAVING_BANTIME));

    assert(!node.connman);
    FastRandomContext rng;
    // Fresh random seeds for each run, so anything the connection manager derives from them
    // differs between nodes and restarts.
    const uint64_t seed0{rng.Rand64()};
    const uint64_t seed1{rng.Rand64()};
    node.connman = std::make_unique<CConnman>(seed0, seed1, *node.addrman, *node.netgroupman, Params(),
                                              args.GetBoolArg("-networkactive", true),
                                              std::make_shared<CThreadInterrupt>());

    assert(!node.fee_estimator);
    // When this is skipped node.fee_estimator stays null, and its users must cope with that.
    if (!ignores_incoming_txs) {
        const bool read_stale{args.GetBoolArg("-acceptstalefeeestimates", false)};
        // Stale estimates are accepted on regtest alone; elsewhere the option stops start-up.
        if (read_stale && Params().GetNetworkType() != ChainType::REGTEST) {
            return InitError(tinyformat::format(_("acceptstalefeeestimates is not supported on %s chain."),
                                                Params().GetChainTypeString()));
        }
        node.fee_estimator = std::make_unique<CBlockPolicyEstimator>(FeeEstimatesPath(args), read_stale);
        // The hourly job and the validation signals both keep this raw pointer while the node owns
        // the object. The scheduler must have stopped and the registration must be gone before the
        // estimator is destroyed.
        CBlockPolicyEstimator* estimator{node.fee_estimator.get()};
        assert(node.scheduler);
        node.scheduler->scheduleEvery([estimator] { estimator->FlushFeeEstimates(); }, std::chrono::hours{1});
        assert(node.validation_signals);
        node.validation_signals->RegisterValidationInterface(estimator);
    }
    return true;
}

// Does more than fill a structure: it can start Tor control, run Discover, install the I2P proxy
// and take I2P out of the reachable set. It therefore is not a function to call twice or just to
// inspect the settings. After a false return the options are partly filled and must not be used.
bool FillConnectionOptions(node::NodeContext& node, const ArgsManager& args, uint64_t max_upload_bytes,
                           CConnman::Options& options)
{
    // A copy of the flags as they are now; a flag added to the global later does not reach these
    // options.
    options.local_services = g_local_service_flags;
    options.max_automatic_connections = g_max_peer_connections;
    options.client_interface = &g_ui_interface;
    // The message processor (the peer manager) is StartNetwork's to set.
    options.msgproc = nullptr;
    options.banman = node.banman.get();
    // The option checks keep both products within 32 bits.
    options.send_buffer_max_size = static_cast<unsigned>(1000 * args.GetIntArg("-maxsendbuffer", 1000));
    options.receive_flood_size = static_cast<unsigned>(1000 * args.GetIntArg("-maxreceivebuffer", 5000));
    options.max_outbound_limit = max_upload_bytes;
    options.peer_connect_timeout = g_peer_connect_timeout;
    options.added_nodes = args.GetArgs("-addnode");
    options.whitelist_forcerelay = args.GetBoolArg("-whitelistforcerelay", false);
    options.whitelist_relay = args.GetBoolArg("-whitelistrelay", true);
    options.capture_messages = args.GetBoolArg("-capturemessages", false);
    options.listen = args.GetBoolArg("-listen", true);
    options.dns_seed = args.GetBoolArg("-dnsseed", true);
    options.private_broadcast = args.GetBoolArg("-privatebroadcast", false);

    // The onion port follows the normal one: with -port=9000 an onion bind without a port of its
    // own listens on 9001.
    const uint16_t default_bind_port{args.GetIntArg<uint16_t>("-port", Params().GetDefaultP2PPort())};
    const uint16_t onion_port{static_cast<uint16_t>(default_bind_port + 1)};

    for (const std::string& bind_arg : args.GetArgs("-bind")) {
        const size_t index{bind_arg.rfind('=')};
        if (index == std::string::npos) {
            if (const auto addr{Lookup(bind_arg, default_bind_port, /*fAllowLookup=*/false)}) {
                options.binds.push_back(*addr);
                // An unfavourable port is worth a warning but does not stop start-up.
                if (IsBadPort(addr->GetPort())) InitWarning(BadListenPortWarning("-bind", addr->GetPort()));
                continue;
            }
        } else if (bind_arg.substr(index + 1) == "onion") {
            if (const auto addr{Lookup(bind_arg.substr(0, index), onion_port, /*fAllowLookup=*/false)}) {
                options.onion_binds.push_back(*addr);
                continue;
            }
        }
        return InitError(common::ResolveErrorMessage("bind", bind_arg));
    }

    for (const std::string& value : args.GetArgs("-whitebind")) {
        NetWhitebindPermissions white_bind;
        bilingual_str error;
        if (!NetWhitebindPermissions::TryParse(value, white_bind, error)) return InitError(error);
        options.white_binds.push_back(white_bind);
    }

    // Any explicit bind turns this off, even a lone -bind with the "=onion" suffix.
    options.bind_on_any = args.GetArgs("-bind").empty() && args.GetArgs("-whitebind").empty();
    // The -port value is judged here just for the case without explicit binds; a plain -bind was
    // already checked with its own port.
    if (options.bind_on_any && args.IsArgSet("-port")) {
        const uint16_t port{args.GetIntArg<uint16_t>("-port", 0)};
        if (IsBadPort(port)) InitWarning(BadListenPortWarning("-port", port));
    }

    // Preference order for the address Tor forwards to: the first onion bind, then the first plain
    // bind, then the local default. The default is also added to onion_binds, since otherwise
    // nothing would listen there. A -whitebind is not considered.
    CService onion_service_target;
    if (!options.onion_binds.empty()) {
        onion_service_target = options.onion_binds.front();
    } else if (!options.binds.empty()) {
        onion_service_target = options.binds.front();
    } else {
        onion_service_target = DefaultOnionServiceTarget(onion_port);
        options.onion_binds.push_back(onion_service_target);
    }

    const bool listen_onion{args.GetBoolArg("-listenonion", DEFAULT_LISTEN_ONION)};
    if (listen_onion) {
        if (options.onion_binds.size() > 1) {
            InitWarning(tinyformat::format(_("More than one onion bind address is provided. Using %s for the "
                                             "automatically created Tor onion service."),
                                           onion_service_target.ToStringAddrPort()));
        }
        // Started before the remaining options are checked, so a later error returns with Tor
        // control already started.
        StartTorControl(onion_service_target);
    }

    if (options.bind_on_any) Discover();

    for (const std::string& value : args.GetArgs("-whitelist")) {
        NetWhitelistPermissions subnet;
        ConnectionDirection direction{ConnectionDirection::NONE};
        bilingual_str error;
        if (!NetWhitelistPermissions::TryParse(value, subnet, direction, error)) return InitError(error);
        using Bits = std::underlying_type_t<ConnectionDirection>;
        // The direction is a set of bits. An entry with both bits goes into both lists, and one
        // subnet can so be whitelisted for incoming and outgoing peers at once.
        const Bits bits{static_cast<Bits>(direction)};
        if (bits & static_cast<Bits>(ConnectionDirection::IN)) options.whitelist_incoming.push_back(subnet);
        if (bits & static_cast<Bits>(ConnectionDirection::OUT)) options.whitelist_outgoing.push_back(subnet);
    }

    options.seed_nodes = args.GetArgs("-seednode");

    const std::vector<std::string> connect{args.GetArgs("-connect")};
    // Either form stops the choice of peers from the address manager. -connect=0 on its own names
    // no peer, so specified_outgoing stays empty.
    if (!connect.empty() || args.IsArgNegated("-connect")) {
        options.use_addrman_outgoing = false;
        if (!(connect.size() == 1 && connect.front() == "0")) options.specified_outgoing = connect;
        if (!options.specified_outgoing.empty() && !options.seed_nodes.empty()) {
            LogInfo("-seednode is ignored when -connect is used\n");
        }
        if (args.IsArgSet("-dnsseed") && args.GetBoolArg("-dnsseed", true) && args.IsArgSet("-proxy")) {
            LogInfo("-dnsseed is ignored when -connect is used and -proxy is specified\n");
        }
    }

    const std::vector<std::string> onlynets{args.GetArgs("-onlynet")};
    const std::string i2psam{args.GetArg("-i2psam", "")};
    if (!i2psam.empty()) {
        // 7656 is used when the value has no port.
        const std::optional<CService> addr{Lookup(i2psam, 7656, g_allow_name_lookup)};
        if (!addr || !addr->IsValid()) {
            return InitError(tinyformat::format(_("Invalid -i2psam address or hostname: '%s'"), i2psam));
        }
        SetProxy(NET_I2P, Proxy{*addr, /*stream_isolation=*/false});
    } else {
        // The same rule as for CJDNS: an I2P network asked for by -onlynet without the means to
        // reach it is an error, otherwise it is dropped.
        if (!onlynets.empty() && g_reachable_nets.Contains(NET_I2P)) {
            return InitError(_("Outbound connections restricted to i2p (-onlynet=i2p) but -i2psam is not provided"));
        }
        g_reachable_nets.Remove(NET_I2P);
    }
    options.i2p_accept_incoming = args.GetBoolArg("-i2pacceptincoming", true);

    if (const std::optional<CService> duplicate{FindDuplicateBinding(options)}) {
        return InitError(tinyformat::format(_("Duplicate binding configuration for address %s. Please check your "
                                              "-bind, -bind=...=onion and -whitebind settings."),
                                            duplicate->ToStringAddrPort()));
    }

    // Has to stay below the I2P block, which decides whether I2P remains reachable.
    if (options.private_broadcast) {
        bool onion_only{false};
        for (const std::string& name : onlynets) onion_only |= ParseNetwork(name) == NET_ONION;
        // InitNetworkProxies may have removed onion until Tor control reports a proxy, so the
        // reachable set alone would be too strict at this point. Onion still counts as possible
        // when -listenonion is on and -onlynet does not shut it out.
        const bool tor_may_become_reachable{listen_onion && (onlynets.empty() || onion_only)};
        const bool onion_reachable{g_reachable_nets.Contains(NET_ONION)};
        if (g_reachable_nets.Contains(NET_I2P) || onion_reachable || tor_may_become_reachable) {
            if (!options.use_addrman_outgoing) {
                return InitError(_("Private broadcast of own transactions requested (-privatebroadcast), but -connect "
                                   "is also configured. They are incompatible because the private broadcast needs to "
                                   "open new connections to randomly chosen Tor or I2P peers. Consider using "
                                   "-maxconnections=0 -addnode=... instead"));
            }
            // Concerns Tor alone, so a node that has just I2P gets no warning.
            if (!args.GetBoolArg("-proxyrandomize", true) && (onion_reachable || tor_may_become_reachable)) {
                InitWarning(_("Private broadcast of own transactions requested (-privatebroadcast) and "
                              "-proxyrandomize is disabled. Tor circuits for private broadcast connections may be "
                              "correlated to other connections over Tor. For maximum privacy set -proxyrandomize=1."));
            }
        } else {
            return InitError(_("Private broadcast of own transactions requested (-privatebroadcast), but none of Tor "
                               "or I2P networks is reachable"));
        }
    }
    return true;
}

// Needs the connection manager from InitNetworkComponents and a scheduler. The message processor
// is passed on by pointer and has to outlive the connection manager's use of it.
bool StartNetwork(node::NodeContext& node, const ArgsManager& args, uint64_t max_upload_bytes,
                  NetEventsInterface& msgproc)
{
    CConnman::Options options;
    if (!FillConnectionOptions(node, args, max_upload_bytes, options)) return false;
    // Set after the call above, which resets this field to null.
    options.msgproc = &msgproc;
    assert(node.connman);
    assert(node.scheduler);
    return node.connman->Start(*node.scheduler, options);
}
