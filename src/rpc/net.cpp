// Network commands: peers and their statistics, the node's network state and
// traffic, manual connections, the ban list, the address book and the
// test-only connection commands. Bodies reach the connection and peer
// managers, the ban list and the address book through the request's node
// context and hold no lock of their own.
#include <rpc/net.h>

#include <addrdb.h>
#include <addrman.h>
#include <addrman_impl.h>
#include <banman.h>
#include <chainparams.h>
#include <clientversion.h>
#include <core_io.h>
#include <init_network.h>
#include <net.h>
#include <net_permissions.h>
#include <net_processing.h>
#include <netaddress.h>
#include <netbase.h>
#include <node/connection_types.h>
#include <node/context.h>
#include <node/warnings.h>
#include <policy/feerate.h>
#include <protocol.h>
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Answers the network RPC commands. A command is a function that returns an RPCHelpMan, which
// bundles the help text, the argument and result descriptions and a lambda that does the work. The
// lambda reads its arguments, asks the managers it needs, and builds a UniValue reply or throws a
// JSONRPCError. The result descriptions and the replies are written separately, so a key added to
// one has to be added to the other. Small helpers before the commands turn flags, durations and
// lists into reply or help text, and RegisterNetRPCCommands at the end enters the command
// functions into the RPC table.
UniValue ServiceNamesAsJson(uint64_t services)
{
    UniValue names{UniValue::VType::Array};
    for (const std::string& name : serviceFlagsToStr(services)) names.push_back(name);
    return names;
}

namespace {

using RT = RPCResult::Type;

// Help-text lists: the elements with the separator between neighbours only.
std::string NetHelpJoin(const std::vector<std::string>& items, const std::string& separator)
{
    // The list {"a", "b", "c"} with ", " gives "a, b, c". One element comes back without a
    // separator, and an empty list gives an empty string.
    std::string out;
    for (size_t i{0}; i < items.size(); ++i) {
        // The index is tested, not whether out is still empty, so an empty first element keeps its
        // separator: {"", "b"} with ", " gives ", b".
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

// The word before each bracket is meant to be the value a caller finds in connection_type, but
// that value is made by ConnectionTypeAsString and not from this list. A connection type that is
// added or renamed there needs the same change here, or the help of getpeerinfo no longer
// describes its reply.
const std::vector<std::string> NET_CONNECTION_TYPE_DOC{
    "outbound-full-relay (default automatic connections)",
    "block-relay-only (does not relay transactions or addresses)",
    "inbound (initiated by the peer)",
    "manual (added via addnode RPC or -addnode/-connect configuration options)",
    "addr-fetch (short-lived automatic connection for soliciting addresses)",
    "feeler (short-lived automatic connection for testing addresses)",
    "private-broadcast (short-lived automatic connection for broadcasting privacy-sensitive transactions)",
};

// Help text for transport_protocol_type. As with the connection types, the reply takes its words
// from TransportTypeAsString, so the leading words here have to be kept in step with it by hand.
const std::vector<std::string> NET_TRANSPORT_TYPE_DOC{
    "detecting (peer could be v1 or v2)",
    "v1 (plaintext transport protocol)",
    "v2 (BIP324 encrypted transport protocol)",
};

// Pads to 16 digits, the full width of 64 bits, so the text has the same length for any set of
// flags: bits 0 and 3 give 9, written "0000000000000009". Text also keeps the high bits intact for
// JSON readers that hold numbers as doubles.
std::string NetServicesHex(uint64_t services) { return tinyformat::format("%016x", services); }

// Divides as a double because a cast to whole seconds would drop the fraction that matters for
// ping times: 1500000 microseconds become 1.5, and 42000 become 0.042 where a cast would give 0.
double NetSeconds(std::chrono::microseconds us) { return static_cast<double>(us.count()) / 1e6; }

// Per-type byte counts; types never sent or received stay out.
UniValue NetBytesPerType(const std::map<std::string, uint64_t>& counts)
{
    // The map is sorted by key, so the types come out in alphabetical order. An empty map, or one
    // with zero counts alone, gives an empty object, and the help tells callers to read a missing
    // type as zero bytes.
    UniValue out{UniValue::VType::Object};
    for (const auto& [type, bytes] : counts) {
        if (bytes > 0) out.push_kv_end(type, bytes);
    }
    return out;
}

RPCHelpMan getconnectioncount()
{
    return RPCHelpMan{
        "getconnectioncount",
        "Returns the number of connections to other nodes.\n",
        {},
        RPCResult{RT::NUM, "", "The connection count"},
        RPCExamples{HelpExampleCli("getconnectioncount", "") + HelpExampleRpc("getconnectioncount", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CConnman& connman{EnsureConnman(node)};
            // Counts inbound and outbound peers together, the same question that getnetworkinfo
            // asks for its connections member. The braces allow only a conversion that cannot lose
            // value.
            return uint64_t{connman.GetNodeCount(ConnectionDirection::BOTH)};
        }};
}

RPCHelpMan ping()
{
    return RPCHelpMan{
        "ping",
        "Requests that a ping be sent to all other nodes, to measure ping time.\n"
        "Results are provided in getpeerinfo.\n"
        "Ping command is handled in queue with all other commands, so it measures processing backlog, not just "
        "network ping.\n",
        {},
        RPCResult{RT::NONE, "", ""},
        RPCExamples{HelpExampleCli("ping", "") + HelpExampleRpc("ping", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            // No measurement comes back from this call. The results are read later through
            // getpeerinfo: pingwait while a ping is outstanding, then pingtime and minping.
            EnsurePeerman(node).SendPings();
            return UniValue{};
        }};
}

RPCHelpMan getpeerinfo()
{
    // The argument adds the unroutable network to the names, because the reply reports
    // stats.m_network for a peer without filtering it. getnetworkinfo calls the same function
    // without the argument, since its list of networks skips that one. The names are collected
    // anew whenever the help object is built.
    std::vector<std::string> network_names{GetNetworkNames(/*append_unroutable=*/true)};
    return RPCHelpMan{
        "getpeerinfo",
        "Returns data about each connected network peer as a json array of objects.",
        {},
        RPCResult{
            RT::ARR,
            "",
            "",
            {
                {RT::OBJ,
                 "",
                 "",
                 {
                     {RT::NUM, "id", "Peer index"},
                     {RT::STR, "addr", "(host:port) The IP address/hostname optionally followed by :port of the peer"},
                     {RT::STR, "addrbind", /*optional=*/true, "(ip:port) Bind address of the connection to the peer"},
                     {RT::STR, "addrlocal", /*optional=*/true, "(ip:port) Local address as reported by the peer"},
                     {RT::STR, "network", "Network (" + NetHelpJoin(network_names, ", ") + ")"},
                     {RT::NUM, "mapped_as", /*optional=*/true,
                      "Mapped AS (Autonomous System) number at the end of the BGP route to the peer, used for "
                      "diversifying\npeer selection (only displayed if the -asmap config option is set)"},
                     {RT::STR_HEX, "services", "The services offered"},
                     {RT::ARR,
                      "servicesnames",
                      "the services offered, in human-readable form",
                      {{RT::STR, "SERVICE_NAME", "the service name if it is recognised"}}},
                     {RT::BOOL, "relaytxes", "Whether we relay transactions to this peer"},
                     {RT::NUM, "last_inv_sequence", "Mempool sequence number of this peer's last INV"},
                     {RT::NUM, "inv_to_send", "How many txs we have queued to announce to this peer"},
                     {RT::NUM_TIME, "lastsend", "The " + EPOCH_TIME_TEXT + " of the last send"},
                     {RT::NUM_TIME, "lastrecv", "The " + EPOCH_TIME_TEXT + " of the last receive"},
                     {RT::NUM_TIME, "last_transaction",
                      "The " + EPOCH_TIME_TEXT + " of the last valid transaction received from this peer"},
                     {RT::NUM_TIME, "last_block", "The " + EPOCH_TIME_TEXT + " of the last block received from this peer"},
                     {RT::NUM, "bytessent", "The total bytes sent"},
                     {RT::NUM, "bytesrecv", "The total bytes received"},
                     {RT::NUM_TIME, "conntime", "The " + EPOCH_TIME_TEXT + " of the connection"},
                     {RT::NUM, "timeoffset", "The time offset in seconds"},
                     {RT::NUM, "pingtime", /*optional=*/true, "The last ping time in seconds, if any"},
                     {RT::NUM, "minping", /*optional=*/true, "The minimum observed ping time in seconds, if any"},
                     {RT::NUM, "pingwait", /*optional=*/true, "The duration in seconds of an outstanding ping (if non-zero)"},
                     {RT::NUM, "version", "The peer version, such as 70001"},
                     {RT::STR, "subver", "The string version"},
                     {RT::BOOL, "inbound", "Inbound (true) or Outbound (false)"},
                     {RT::BOOL, "bip152_hb_to", "Whether we selected peer as (compact blocks) high-bandwidth peer"},
                     {RT::BOOL, "bip152_hb_from", "Whether peer selected us as (compact blocks) high-bandwidth peer"},
                     {RT::NUM, "startingheight", /*optional=*/true,
                      "(DEPRECATED, returned only if config option -deprecatedrpc=startingheight is passed) The "
                      "starting height (block) of the peer"},
                     {RT::NUM, "presynced_headers",
                      "The current height of header pre-synchronization with this peer, or -1 if no low-work sync is "
                      "in progress"},
                     {RT::NUM, "synced_headers", "The last header we have in common with this peer"},
                     {RT::NUM, "synced_blocks", "The last block we have in common with this peer"},
                     {RT::ARR,
                      "inflight",
                      "",
                      {{RT::NUM, "n", "The heights of blocks we're currently asking from this peer"}}},
                     {RT::BOOL, "addr_relay_enabled", "Whether we participate in address relay with this peer"},
                     {RT::NUM, "addr_processed",
                      "The total number of addresses processed, excluding those dropped due to rate limiting"},
                     {RT::NUM, "addr_rate_limited", "The total number of addresses dropped due to rate limiting"},
                     {RT::ARR,
                      "permissions",
                      "Any special permissions that have been granted to this peer",
                      {{RT::STR, "permission_type", NetHelpJoin(NET_PERMISSION_DESCRIPTIONS, ",\n") + ".\n"}}},
                     {RT::NUM, "minfeefilter", "The minimum fee rate for transactions this peer accepts"},
                     {RT::OBJ_DYN,
                      "bytessent_per_msg",
                      "",
                      {{RT::NUM, "msg",
                        "The total bytes sent aggregated by message type\n"
                        "When a message type is not listed in this json object, the bytes sent are 0.\n"
                        "Only known message types can appear as keys in the object."}}},
                     {RT::OBJ_DYN,
                      "bytesrecv_per_msg",
                      "",
                      {{RT::NUM, "msg",
                        "The total bytes received aggregated by message type\n"
                        "When a message type is not listed in this json object, the bytes received are 0.\n"
                        "Only known message types can appear as keys in the object and all bytes received\n"
                        "of unknown message types are listed under '*other*'."}}},
                     {RT::STR, "connection_type",
                      "Type of connection: \n" + NetHelpJoin(NET_CONNECTION_TYPE_DOC, ",\n") +
                          ".\nPlease note this output is unlikely to be stable in upcoming releases as we iterate to\n"
                          "best capture connection behaviors."},
                     {RT::STR, "transport_protocol_type",
                      "Type of transport protocol: \n" + NetHelpJoin(NET_TRANSPORT_TYPE_DOC, ",\n") + ".\n"},
                     {RT::STR, "session_id",
                      "The session ID for this connection, or \"\" if there is none (\"v2\" transport protocol "
                      "only).\n"},
                 }},
            }},
        RPCExamples{HelpExampleCli("getpeerinfo", "") + HelpExampleRpc("getpeerinfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CConnman& connman{EnsureConnman(node)};
            const PeerManager& peerman{EnsurePeerman(node)};

            // The reply joins two sources by peer id. This vector is filled first with the
            // connection manager's figures, and the loop then asks the peer manager for the
            // protocol state of each id. The two are read at different moments, so byte counts and
            // sync heights of one peer can differ slightly in age.
            std::vector<CNodeStats> all_stats;
            connman.GetNodeStats(all_stats);

            UniValue peers{UniValue::VType::Array};
            for (const CNodeStats& stats : all_stats) {
                // Declared inside the loop so that a peer starts with a fresh state and cannot
                // show values filled in for the one before it.
                CNodeStateStats state;
                // Gone since the connection snapshot: left out.
                if (!peerman.GetNodeStateStats(stats.m_id, state)) continue;

                UniValue obj{UniValue::VType::Object};
                // This is the handle other commands take: disconnectnode accepts it as nodeid and
                // sendmsgtopeer as peer_id.
                obj.push_kv_end("id", int64_t{stats.m_id});
                obj.push_kv_end("addr", stats.m_connection_name);
                // Both of the next two members are left out when there is nothing to show, rather
                // than sent as empty text. That is why the result description marks them optional,
                // and a caller has to test for the key.
                if (stats.m_bind_address.IsValid()) obj.push_kv_end("addrbind", stats.m_bind_address.ToStringAddrPort());
                if (!stats.m_local_address_text.empty()) obj.push_kv_end("addrlocal", stats.m_local_address_text);
                obj.push_kv_end("network", GetNetworkName(stats.m_network));
                // Zero stands for no mapping and is not shown as a number. AddrInfoToJSON treats
                // its two mapped numbers the same way.
                if (stats.m_mapped_as != 0) obj.push_kv_end("mapped_as", uint64_t{stats.m_mapped_as});
                // Read once and used for both members below, so the hex mask and the list of names
                // describe the same set of flags. Note that it comes from the peer manager's state
                // and not from the connection snapshot.
                const uint64_t services{static_cast<uint64_t>(state.their_services)};
                obj.push_kv_end("services", NetServicesHex(services));
                obj.push_kv_end("servicesnames", ServiceNamesAsJson(services));
                obj.push_kv_end("relaytxes", state.m_relay_txs);
                obj.push_kv_end("last_inv_sequence", state.m_last_inv_seq);
                obj.push_kv_end("inv_to_send", uint64_t{state.m_inv_to_send});
                obj.push_kv_end("lastsend", int64_t{stats.m_last_send_time.count()});
                obj.push_kv_end("lastrecv", int64_t{stats.m_last_receive_time.count()});
                obj.push_kv_end("last_transaction", int64_t{stats.m_last_tx_time.count()});
                obj.push_kv_end("last_block", int64_t{stats.m_last_block_time.count()});
                obj.push_kv_end("bytessent", stats.m_bytes_sent);
                obj.push_kv_end("bytesrecv", stats.m_bytes_received);
                obj.push_kv_end("conntime", int64_t{stats.m_connected_time.count()});
                obj.push_kv_end("timeoffset", int64_t{state.time_offset.count()});
                // A last ping time of zero means there is no completed ping to report. Leaving the
                // key out keeps callers from reading it as an instant reply.
                if (stats.m_last_ping_time > std::chrono::microseconds{0}) {
                    obj.push_kv_end("pingtime", NetSeconds(stats.m_last_ping_time));
                }
                // The largest duration is the starting value of a running minimum, so it means
                // that no ping has been measured. Without this test such a peer would show a
                // minimum of about 9.2 million million seconds.
                if (stats.m_min_ping_time < std::chrono::microseconds::max()) {
                    obj.push_kv_end("minping", NetSeconds(stats.m_min_ping_time));
                }
                // Greater than zero only while a ping is waiting for its answer, so a peer can
                // show pingtime from an earlier ping and pingwait for the current one in the same
                // object.
                if (state.m_ping_wait > std::chrono::microseconds{0}) {
                    obj.push_kv_end("pingwait", NetSeconds(state.m_ping_wait));
                }
                obj.push_kv_end("version", int64_t{stats.m_version});
                obj.push_kv_end("subver", stats.m_clean_user_agent);
                obj.push_kv_end("inbound", stats.m_inbound);
                obj.push_kv_end("bip152_hb_to", stats.m_bip152_hb_to);
                obj.push_kv_end("bip152_hb_from", stats.m_bip152_hb_from);
                // Follows the start option named in the help. The description lists the member as
                // optional in both cases, so only this test decides whether it appears.
                if (IsDeprecatedRPCEnabled("startingheight")) {
                    obj.push_kv_end("startingheight", int64_t{state.m_starting_height});
                }
                obj.push_kv_end("presynced_headers", state.presync_height);
                obj.push_kv_end("synced_headers", int64_t{state.nSyncHeight});
                obj.push_kv_end("synced_blocks", int64_t{state.nCommonHeight});
                UniValue heights{UniValue::VType::Array};
                // With no block requested from the peer the loop adds nothing and inflight is an
                // empty array. The key itself is present either way, so callers need not test for
                // it.
                for (const int height : state.vHeightInFlight) heights.push_back(int64_t{height});
                obj.push_kv_end("inflight", std::move(heights));
                obj.push_kv_end("addr_relay_enabled", state.m_addr_relay_enabled);
                obj.push_kv_end("addr_processed", state.m_addr_processed);
                obj.push_kv_end("addr_rate_limited", state.m_addr_rate_limited);
                UniValue permissions{UniValue::VType::Array};
                // Turns the permission flags into one name per element. A peer for which ToStrings
                // returns no names gets an empty array, not a missing key.
                for (const std::string& name : NetPermissions::ToStrings(stats.m_permissions)) {
                    permissions.push_back(name);
                }
                obj.push_kv_end("permissions", std::move(permissions));
                // The filter is kept as an integer amount and goes through ValueFromAmount, as
                // relayfee and incrementalfee do in getnetworkinfo, so the fee rates of the two
                // replies can be compared directly.
                obj.push_kv_end("minfeefilter", ValueFromAmount(state.m_fee_filter_received));
                obj.push_kv_end("bytessent_per_msg", NetBytesPerType(stats.m_bytes_sent_per_type));
                obj.push_kv_end("bytesrecv_per_msg", NetBytesPerType(stats.m_bytes_received_per_type));
                obj.push_kv_end("connection_type", ConnectionTypeAsString(stats.m_conn_type));
                obj.push_kv_end("transport_protocol_type", TransportTypeAsString(stats.m_transport_type));
                obj.push_kv_end("session_id", stats.m_session_id);
                // Moved because the object holds dozens of members and several nested arrays,
                // which a copy would duplicate for each peer. obj must not be used after this, and
                // the loop ends here.
                peers.push_back(std::move(obj));
            }
            return peers;
        }};
}

RPCHelpMan getnettotals()
{
    return RPCHelpMan{
        "getnettotals",
        "Returns information about network traffic, including bytes in, bytes out,\nand current system time.",
        {},
        RPCResult{RT::OBJ,
                  "",
                  "",
                  {
                      {RT::NUM, "totalbytesrecv", "Total bytes received"},
                      {RT::NUM, "totalbytessent", "Total bytes sent"},
                      {RT::NUM_TIME, "timemillis", "Current system " + EPOCH_TIME_TEXT + " in milliseconds"},
                      {RT::OBJ,
                       "uploadtarget",
                       "",
                       {
                           {RT::NUM, "timeframe", "Length of the measuring timeframe in seconds"},
                           {RT::NUM, "target", "Target in bytes"},
                           {RT::BOOL, "target_reached", "True if target is reached"},
                           {RT::BOOL, "serve_historical_blocks", "True if serving historical blocks"},
                           {RT::NUM, "bytes_left_in_cycle", "Bytes left in current time cycle"},
                           {RT::NUM, "time_left_in_cycle", "Seconds left in current time cycle"},
                       }},
                  }},
        RPCExamples{HelpExampleCli("getnettotals", "") + HelpExampleRpc("getnettotals", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CConnman& connman{EnsureConnman(node)};
            UniValue obj{UniValue::VType::Object};
            // The figures in this reply are fetched one call at a time. Traffic that passes
            // between the calls is counted in the later ones alone, so the members are close in
            // time but are not one consistent snapshot.
            obj.push_kv_end("totalbytesrecv", connman.GetTotalBytesRecv());
            obj.push_kv_end("totalbytessent", connman.GetTotalBytesSent());
            // The system clock, never the mockable one.
            const auto now{std::chrono::system_clock::now().time_since_epoch()};
            // The cast to milliseconds cuts off the rest and does not round: 5.1239 seconds since
            // the epoch give 5123. The result is a whole number, unlike the fractional seconds of
            // the ping times in getpeerinfo.
            obj.push_kv_end("timemillis", int64_t{std::chrono::duration_cast<std::chrono::milliseconds>(now).count()});
            UniValue target{UniValue::VType::Object};
            target.push_kv_end("timeframe", int64_t{connman.GetMaxOutboundTimeframe().count()});
            target.push_kv_end("target", connman.GetMaxOutboundTarget());
            // The same question is asked twice with a different flag. With false it is about the
            // upload target as a whole. With true it is about the limit for serving historical
            // blocks, and the answer is negated because the key tells whether serving still goes
            // on. The two can differ, so neither may be derived from the other.
            target.push_kv_end("target_reached", connman.OutboundTargetReached(false));
            target.push_kv_end("serve_historical_blocks", !connman.OutboundTargetReached(true));
            target.push_kv_end("bytes_left_in_cycle", connman.GetOutboundTargetBytesLeft());
            target.push_kv_end("time_left_in_cycle", int64_t{connman.GetMaxOutboundTimeLeftInCycle().count()});
            obj.push_kv_end("uploadtarget", std::move(target));
            return obj;
        }};
}

// Describes the warnings member in the shape the running node will send: one string when the
// deprecated form is enabled, otherwise an array of strings. Both paths return exactly one
// element, so a caller may take front() without a check. getnetworkinfo tests the same option
// again when it builds the reply, and the two tests have to stay the same or the help would
// describe the wrong type.
std::vector<RPCResult> NetWarningsDoc()
{
    if (IsDeprecatedRPCEnabled("warnings")) {
        return {{RT::STR, "warnings", "any network and blockchain warnings (DEPRECATED)"}};
    }
    return {{RT::ARR,
             "warnings",
             "any network and blockchain warnings (run with `-deprecatedrpc=warnings` to return the latest warning as "
             "a single string)",
             {{RT::STR, "", "warning"}}}};
}

UniValue NetNetworksJson()
{
    UniValue networks{UniValue::VType::Array};
    // Walks the enumerators by value from zero up to NET_MAX, which is a bound and not a network.
    // A network added before NET_MAX therefore shows up here and in getaddrmaninfo without a
    // change to either loop.
    for (int n{0}; n < static_cast<int>(NET_MAX); ++n) {
        const Network network{static_cast<Network>(n)};
        // These two are internal classifications and not networks a user can choose or set a proxy
        // for, so they get no entry. getaddrmaninfo skips the same pair.
        if (network == NET_UNROUTABLE || network == NET_INTERNAL) continue;
        // A new object for each round, so one network's proxy cannot show up under the next. The
        // return value of GetProxy is not used: the tests below look at what the object holds and
        // decide whether there is a proxy to print.
        Proxy proxy;
        GetProxy(network, proxy);
        UniValue obj{UniValue::VType::Object};
        obj.push_kv_end("name", GetNetworkName(network));
        // limited and reachable are opposites, taken from the same set. A network that is in the
        // set gives limited false and reachable true. Both keys are part of the reply, so a change
        // to one needs the mirrored change to the other.
        obj.push_kv_end("limited", !g_reachable_nets.Contains(network));
        obj.push_kv_end("reachable", g_reachable_nets.Contains(network));
        // Stays empty unless one of the branches below finds a usable proxy, and the empty text is
        // what the help defines as none. A proxy is either a Unix socket, shown by its path, or an
        // address with a port, so the two forms are kept apart by m_is_unix.
        std::string proxy_text;
        if (proxy.m_is_unix) {
            if (IsUnixSocketPath(proxy.m_unix_path)) proxy_text = proxy.m_unix_path;
        } else if (proxy.m_service.IsValid()) {
            proxy_text = proxy.m_service.ToStringAddrPort();
        }
        obj.push_kv_end("proxy", proxy_text);
        obj.push_kv_end("proxy_randomize_credentials", proxy.m_stream_isolation);
        networks.push_back(std::move(obj));
    }
    return networks;
}

RPCHelpMan getnetworkinfo()
{
    // Built as a vector first, not written inside the RPCHelpMan like the other commands, because
    // the last member depends on a start option and has to be chosen while the program runs.
    std::vector<RPCResult> members{
        {RT::NUM, "version", "the server version"},
        {RT::STR, "subversion", "the server subversion string"},
        {RT::NUM, "protocolversion", "the protocol version"},
        {RT::STR_HEX, "localservices", "the services we offer to the network"},
        {RT::ARR,
         "localservicesnames",
         "the services we offer to the network, in human-readable form",
         {{RT::STR, "SERVICE_NAME", "the service name"}}},
        {RT::BOOL, "localrelay", "true if transaction relay is requested from peers"},
        {RT::NUM, "timeoffset", "the time offset"},
        {RT::NUM, "connections", "the total number of connections"},
        {RT::NUM, "connections_in", "the number of inbound connections"},
        {RT::NUM, "connections_out", "the number of outbound connections"},
        {RT::BOOL, "networkactive", "whether p2p networking is enabled"},
        {RT::ARR,
         "networks",
         "information per network",
         {{RT::OBJ,
           "",
           "",
           {
               {RT::STR, "name", "network (" + NetHelpJoin(GetNetworkNames(), ", ") + ")"},
               {RT::BOOL, "limited", "is the network limited using -onlynet?"},
               {RT::BOOL, "reachable", "is the network reachable?"},
               {RT::STR, "proxy", "(\"host:port\") the proxy that is used for this network, or empty if none"},
               {RT::BOOL, "proxy_randomize_credentials", "Whether randomized credentials are used"},
           }}}},
        {RT::NUM, "relayfee", std::string{"minimum relay fee rate for transactions in "} + CURRENCY_TICKER + "/kvB"},
        {RT::NUM, "incrementalfee",
         std::string{"minimum fee rate increment for mempool limiting or replacement in "} + CURRENCY_TICKER + "/kvB"},
        {RT::ARR,
         "localaddresses",
         "list of local addresses",
         {{RT::OBJ,
           "",
           "",
           {
               {RT::STR, "address", "network address"},
               {RT::NUM, "port", "network port"},
               {RT::NUM, "score", "relative score"},
           }}}},
    };
    // Appended last, which is also where the reply puts warnings, so the help and the output list
    // their members in the same order.
    members.push_back(NetWarningsDoc().front());
    return RPCHelpMan{
        "getnetworkinfo",
        "Returns an object containing various state info regarding P2P networking.\n",
        {},
        RPCResult{RT::OBJ, "", "", std::move(members)},
        RPCExamples{HelpExampleCli("getnetworkinfo", "") + HelpExampleRpc("getnetworkinfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Held until the lambda returns, so the calls into the connection manager, the peer
            // manager and the mempool below all run under cs_main. A call added here that takes
            // another lock has to respect the lock order with cs_main.
            LOCK(cs_main);
            UniValue obj{UniValue::VType::Object};
            obj.push_kv_end("version", int64_t{CLIENT_VERSION});
            obj.push_kv_end("subversion", strSubVersion);
            obj.push_kv_end("protocolversion", int64_t{PROTOCOL_VERSION});
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            // The pointer is tested here, whereas other commands go through EnsureConnman. The
            // reply mixes facts from several parts of the node, so without a connection manager
            // its members are left out and the rest is still returned.
            if (node.connman) {
                const uint64_t services{static_cast<uint64_t>(node.connman->GetLocalServices())};
                obj.push_kv_end("localservices", NetServicesHex(services));
                obj.push_kv_end("localservicesnames", ServiceNamesAsJson(services));
            }
            if (node.peerman) {
                // One info object serves both members below, so the relay setting and the time
                // offset come from the same call.
                const PeerManagerInfo info{node.peerman->GetInfo()};
                // The peer manager stores the negative, that incoming transactions are ignored,
                // while the key states the positive. The value is therefore inverted.
                obj.push_kv_end("localrelay", !info.ignores_incoming_txs);
                obj.push_kv_end("timeoffset", int64_t{info.median_outbound_time_offset.count()});
            }
            if (node.connman) {
                obj.push_kv_end("networkactive", node.connman->GetNetworkActive());
                // Three separate counts. A peer that connects or leaves between the calls can make
                // connections differ from the sum of connections_in and connections_out, so code
                // that reads the reply should not depend on that sum.
                obj.push_kv_end("connections", uint64_t{node.connman->GetNodeCount(ConnectionDirection::BOTH)});
                obj.push_kv_end("connections_in", uint64_t{node.connman->GetNodeCount(ConnectionDirection::IN)});
                obj.push_kv_end("connections_out", uint64_t{node.connman->GetNodeCount(ConnectionDirection::OUT)});
            }
            obj.push_kv_end("networks", NetNetworksJson());
            // Both fee rates are read from the options of the running mempool, expressed per
            // thousand virtual bytes as the help states. With no mempool the two keys are absent.
            if (node.mempool) {
                const kernel::MemPoolOptions& opts{node.mempool->Options()};
                obj.push_kv_end("relayfee", ValueFromAmount(opts.min_relay_tx_feerate.GetFeePerKvB()));
                obj.push_kv_end("incrementalfee", ValueFromAmount(opts.incremental_feerate.GetFeePerKvB()));
            }
            UniValue local{UniValue::VType::Array};
            for (const auto& [addr, info] : CopyLocalAddressTable()) {
                UniValue entry{UniValue::VType::Object};
                entry.push_kv_end("address", addr.ToStringAddr());
                entry.push_kv_end("port", uint64_t{info.port});
                entry.push_kv_end("score", int64_t{info.score});
                local.push_back(std::move(entry));
            }
            obj.push_kv_end("localaddresses", std::move(local));
            // The option picks the shape of warnings, one string or an array, and has to be the
            // same option that NetWarningsDoc tests for the help.
            const bool deprecated_warnings{IsDeprecatedRPCEnabled("warnings")};
            // Unlike the managers above, the warnings object is required. CHECK_NONFATAL makes a
            // null pointer an error of this one call and does not bring the node down with a null
            // dereference.
            obj.push_kv_end("warnings", node::GetWarningsForRpc(*CHECK_NONFATAL(node.warnings), deprecated_warnings));
            return obj;
        }};
}

RPCHelpMan setnetworkactive()
{
    return RPCHelpMan{
        "setnetworkactive",
        "Disable/enable all p2p network activity.\n",
        {
            {"state", RPCArg::Type::BOOL, RPCArg::Optional::REQUIRED, "true to enable networking, false to disable"},
        },
        RPCResult{RT::BOOL, "", "The value that was passed in"},
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CConnman& connman{EnsureConnman(node)};
            connman.SetNetworkActive(request.params[0].get_bool());
            // Read back from the manager and not copied from the argument, so the caller sees the
            // state in force after the call. If another request switches the network in between,
            // the reply shows that later state.
            return connman.GetNetworkActive();
        }};
}

RPCHelpMan setban()
{
    return RPCHelpMan{
        "setban",
        "Attempts to add or remove an IP/Subnet from the banned list.\n",
        {
            {"subnet", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "The IP/Subnet (see getpeerinfo for nodes IP) with an optional netmask (default is /32 = single IP)"},
            {"command", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "'add' to add an IP/Subnet to the list, 'remove' to remove an IP/Subnet from the list"},
            {"bantime", RPCArg::Type::NUM, RPCArg::Default{0},
             "time in seconds how long (or until when if [absolute] is set) the IP is banned (0 or empty means using "
             "the default time of 24h which can also be overwritten by the -bantime startup argument)"},
            {"absolute", RPCArg::Type::BOOL, RPCArg::Default{false},
             "If set, the bantime must be an absolute timestamp expressed in " + EPOCH_TIME_TEXT},
        },
        RPCResult{RT::NONE, "", ""},
        RPCExamples{HelpExampleCli("setban", "\"192.0.2.0\" \"add\" 86400") +
                    HelpExampleCli("setban", "\"192.0.2.0/24\" \"add\"") +
                    HelpExampleRpc("setban", "\"192.0.2.0\", \"add\", 86400")},
        [](const RPCHelpMan& help, const JSONRPCRequest& request) -> UniValue {
            // The command word is checked before anything else is looked up, so a misspelled word
            // leaves the ban list alone. The error carries the whole help text, which names the
            // two accepted words.
            const std::string command{request.params[1].get_str()};
            if (command != "add" && command != "remove") throw std::runtime_error(help.ToString());
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            BanMan& banman{EnsureBanman(node)};

            const std::string& target{request.params[0].get_str()};
            const bool is_subnet{target.find('/') != std::string::npos};
            CSubNet subnet;
            CNetAddr addr;
            if (is_subnet) {
                subnet = LookupSubNet(target);
            } else if (const std::optional<CNetAddr> found{LookupHost(target, /*fAllowLookup=*/false)}) {
                // Lookup runs without name resolution, so a host name yields nothing and addr
                // stays at its default. A numeric address may be written as IPv6 and still belong
                // to CJDNS, and the conversion puts it in the form used for such peers. It works
                // on an address with a port, so a port of zero is attached and then cut off by the
                // cast.
                addr = static_cast<CNetAddr>(ReinterpretIPv6AsCJDNS(CService{*found, 0}));
            }
            // One test covers both failures: a text that could not be read, which leaves the
            // variable at its invalid default, and one that was read but is not a valid address or
            // subnet.
            if (is_subnet ? !subnet.IsValid() : !addr.IsValid()) {
                throw JSONRPCError(RPC_ERR_INVALID_IP, "Error: Invalid IP/Subnet");
            }

            if (command == "add") {
                // A repeated add is refused and does not lengthen or shorten the ban that is
                // there. A caller who wants another end time has to remove the entry and add it
                // again.
                if (is_subnet ? banman.IsBanned(subnet) : banman.IsBanned(addr)) {
                    throw JSONRPCError(RPC_ERR_NODE_ALREADY_ADDED, "Error: IP/Subnet already banned");
                }
                // A missing time becomes zero and goes to the ban list as zero. The default length
                // is not applied here, so a change to it does not belong in this function.
                const int64_t ban_time{request.params[2].is_null() ? 0 : request.params[2].get_int<int64_t>()};
                const bool absolute{!request.params[3].is_null() && request.params[3].get_bool()};
                const int64_t now{GetTime()};
                // Setting absolute without a time is caught here as well, since the missing time
                // is zero and zero lies before now. An end time equal to now still passes.
                if (absolute && ban_time < now) {
                    throw JSONRPCError(RPC_ERR_PARAMETER, "Error: Absolute timestamp is in the past");
                }
                // An end time past the 64-bit range would be stored clamped, not
                // as asked.
                if (!absolute && ban_time > 0 && ban_time > std::numeric_limits<int64_t>::max() - now) {
                    // The test subtracts now from the maximum because adding first could overflow,
                    // which is undefined for signed integers. Were the maximum 100 and now 60, a
                    // ban of 40 would pass and one of 41 would end here. An absolute time needs no
                    // such test, since nothing is added to it.
                    throw JSONRPCError(RPC_ERR_PARAMETER, "Error: Ban time is out of range");
                }
                if (is_subnet) {
                    // The ban is recorded before the peers are dropped. In the other order a peer
                    // could reconnect between the two steps and find no ban against it.
                    banman.Ban(subnet, ban_time, absolute);
                    // The connection manager is optional here, so a ban can be stored without one.
                    // The result is ignored, because it is no error if no connected peer lies in
                    // the subnet.
                    if (node.connman) node.connman->DisconnectNode(subnet);
                } else {
                    banman.Ban(addr, ban_time, absolute);
                    if (node.connman) node.connman->DisconnectNode(addr);
                }
            } else {
                // Unban returns false when it removed nothing, and that is reported as an error so
                // a mistyped address does not look like a success.
                if (!(is_subnet ? banman.Unban(subnet) : banman.Unban(addr))) {
                    throw JSONRPCError(RPC_ERR_INVALID_IP,
                                       "Error: Unban failed. Requested address/subnet was not previously manually "
                                       "banned.");
                }
            }
            return UniValue{};
        }};
}

RPCHelpMan listbanned()
{
    return RPCHelpMan{
        "listbanned",
        "List all manually banned IPs/Subnets.\n",
        {},
        RPCResult{RT::ARR,
                  "",
                  "",
                  {
                      {RT::OBJ,
                       "",
                       "",
                       {
                           {RT::STR, "address", "The IP/Subnet of the banned node"},
                           {RT::NUM_TIME, "ban_created", "The " + EPOCH_TIME_TEXT + " the ban was created"},
                           {RT::NUM_TIME, "banned_until", "The " + EPOCH_TIME_TEXT + " the ban expires"},
                           {RT::NUM_TIME, "ban_duration", "The ban duration, in seconds"},
                           {RT::NUM_TIME, "time_remaining", "The time remaining until the ban expires, in seconds"},
                       }},
                  }},
        RPCExamples{HelpExampleCli("listbanned", "") + HelpExampleRpc("listbanned", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            BanMan& banman{EnsureAnyBanman(request.context)};
            banmap_t bans;
            // Fills a local map, so the loop below works on its own copy of the list and later
            // bans or removals do not disturb it.
            banman.GetBanned(bans);
            // Taken once before the loop, so the remaining times in one reply are all measured
            // from the same moment and can be compared with each other.
            const int64_t now{GetTime()};
            UniValue list{UniValue::VType::Array};
            for (const auto& [subnet, entry] : bans) {
                UniValue obj{UniValue::VType::Object};
                obj.push_kv_end("address", subnet.ToString());
                obj.push_kv_end("ban_created", entry.nCreateTime);
                obj.push_kv_end("banned_until", entry.nBanUntil);
                // Worked from the stored start and end: created at 1000 and banned until 87400
                // gives a duration of 86400. With now at 1600 the next member shows 85800
                // remaining. The duration stays fixed between calls while the remaining time
                // shrinks, and it would be negative for an entry whose end lies before now.
                obj.push_kv_end("ban_duration", entry.nBanUntil - entry.nCreateTime);
                obj.push_kv_end("time_remaining", entry.nBanUntil - now);
                list.push_back(std::move(obj));
            }
            return list;
        }};
}

RPCHelpMan clearbanned()
{
    return RPCHelpMan{
        "clearbanned",
        "Clear all banned IPs.\n",
        {},
        RPCResult{RT::NONE, "", ""},
        RPCExamples{HelpExampleCli("clearbanned", "") + HelpExampleRpc("clearbanned", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The ban list is reached straight from the request context, since nothing else of the
            // node is needed. setban also fetches the node context because it has peers to
            // disconnect.
            EnsureAnyBanman(request.context).ClearBanned();
            return UniValue{};
        }};
}


// The added-node connection limit the addnode help states; the connection
// manager applies its own.
constexpr unsigned int ADDNODE_HELP_LIMIT{8};
// Taken from the width of the type field in the message header, so the help, the length check and
// the error text of sendmsgtopeer cannot drift apart from the format. A longer type would not fit
// in the field.
constexpr size_t SENDMSG_MAX_TYPE_SIZE{CMessageHeader::MESSAGE_TYPE_SIZE};

// "ipv4, ipv6, onion, i2p, cjdns": the user-facing networks in help texts.
std::string NetRpcNetworkList()
{
    // Collects the default name list, without the unroutable network that getpeerinfo adds. The
    // separator depends on out having text already, which gives the same result as an index test
    // as long as no leading name is empty.
    std::string out;
    for (const std::string& name : GetNetworkNames()) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// Tells whether this node announces v2 transport, by testing one bit of its local service flags
// and not the start option itself. addnode uses the answer both as the default for its argument
// and as a limit on it, while addconnection uses it as a limit only.
bool NetRpcOffersV2(const CConnman& connman)
{
    return (connman.GetLocalServices() & NODE_P2P_V2) != 0;
}

RPCHelpMan addnode()
{
    return RPCHelpMan{
        "addnode",
        "Attempts to add or remove a node from the addnode list.\n"
        "Or try a connection to a node once.\n"
        "Nodes added using addnode (or -connect) are protected from DoS disconnection and are not required to be\n"
        "full nodes/support SegWit as other outbound peers are (though such peers will not be synced from).\n" +
            tinyformat::format("Addnode connections are limited to %u at a time", ADDNODE_HELP_LIMIT) +
            " and are counted separately from the -maxconnections limit.\n",
        {
            {"node", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "The IP address/hostname optionally followed by :port of the peer to connect to"},
            {"command", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "'add' to add a node to the list, 'remove' to remove a node from the list, 'onetry' to try a connection "
             "to the node once"},
            {"v2transport", RPCArg::Type::BOOL, RPCArg::DefaultHint{"set by -v2transport"},
             "Attempt to connect using BIP324 v2 transport protocol (ignored for 'remove' command)"},
        },
        RPCResult{RPCResult::Type::NONE, "", ""},
        RPCExamples{HelpExampleCli("addnode", "\"192.168.0.6:48333\" \"onetry\" true") +
                    HelpExampleRpc("addnode", "\"192.168.0.6:48333\", \"onetry\", true")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            // The argument is looked up by the name given in the list above, so renaming it there
            // means renaming it here. The view is copied into a string that the lambda owns.
            const std::string command{self.ArgValue<std::string_view>("command")};
            if (command != "add" && command != "remove" && command != "onetry") {
                throw std::runtime_error(self.ToString());
            }
            CConnman& connman{EnsureConnman(EnsureAnyNodeContext(request.context))};
            const std::string node_arg{self.ArgValue<std::string_view>("node")};
            const bool node_v2{NetRpcOffersV2(connman)};
            // An omitted argument follows what the node offers, so a default can never fail the
            // check below. On a node without v2, leaving it out gives v1, passing false gives v1,
            // and passing true is an error. On a node with v2, leaving it out or passing true
            // gives v2, and false still forces v1.
            const bool use_v2transport{self.MaybeArg<bool>("v2transport").value_or(node_v2)};
            if (use_v2transport && !node_v2) {
                throw JSONRPCError(RPC_ERR_PARAMETER, "Error: v2transport requested but not enabled (see -v2transport)");
            }
            if (command == "onetry") {
                // Left empty on purpose: the target is handed over as text in the next call, so
                // that host names work as well as numeric addresses.
                CAddress addr;
                // A single attempt that does not enter the added-node list. The failure flag is
                // false, so a failed attempt is not counted against an address, and the empty
                // grant means that this caller holds no connection slot to pass on. The command
                // returns null whether or not the connection came up, so getpeerinfo is the place
                // to find out.
                connman.OpenNetworkConnection(addr, /*fCountFailure=*/false, SemaphoreGrant{}, node_arg.c_str(),
                                              ConnectionType::MANUAL, use_v2transport);
                return UniValue{};
            }
            if (command == "remove") {
                // The text is passed on as typed by the caller. A false result means that the list
                // held no such entry, and it becomes an error because nothing was changed.
                if (!connman.RemoveAddedNode(node_arg)) {
                    throw JSONRPCError(RPC_ERR_NODE_NOT_ADDED,
                                       "Error: Node could not be removed. It has not been added previously.");
                }
                return UniValue{};
            }
            // The transport choice is handed over together with the node text, as part of the list
            // entry. A false result means the node is already listed, so changing its transport
            // takes a remove followed by another add.
            if (!connman.AddNode({node_arg, use_v2transport})) {
                throw JSONRPCError(RPC_ERR_NODE_ALREADY_ADDED, "Error: Node already added");
            }
            return UniValue{};
        }};
}

RPCHelpMan disconnectnode()
{
    return RPCHelpMan{
        "disconnectnode",
        "Immediately disconnects from the specified peer node.\n\nStrictly one out of 'address' and 'nodeid' can be "
        "provided to identify the node.\n\nTo disconnect by nodeid, either set 'address' to the empty string, or call "
        "using the named 'nodeid' argument only.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::DefaultHint{"fallback to nodeid"}, "The IP address/port of the node"},
            {"nodeid", RPCArg::Type::NUM, RPCArg::DefaultHint{"fallback to address"},
             "The node ID (see getpeerinfo for node IDs)"},
        },
        RPCResult{RPCResult::Type::NONE, "", ""},
        RPCExamples{HelpExampleCli("disconnectnode", "\"192.168.0.6:48333\"") +
                    HelpExampleCli("disconnectnode", "\"\" 1") +
                    HelpExampleRpc("disconnectnode", "\"192.168.0.6:48333\"") +
                    HelpExampleRpc("disconnectnode", "\"\", 1")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            CConnman& connman{EnsureConnman(EnsureAnyNodeContext(request.context))};
            // The optional keeps an omitted address apart from an empty one. The cases below need
            // that difference, because callers with positional arguments have to pass "" to reach
            // nodeid.
            const std::optional<std::string_view> address{self.MaybeArg<std::string_view>("address")};
            const std::optional<int64_t> nodeid{self.MaybeArg<int64_t>("nodeid")};
            // Has no starting value, so a branch added below has to set it or throw, as the
            // present ones do.
            bool success;
            // An address without an id goes by address. An id goes by id if the address is missing
            // or "", so ("", 1) disconnects peer 1. A filled address together with an id ends in
            // the error, and so does a call with neither, because no single peer is named.
            if (address && !nodeid) {
                success = connman.DisconnectNode(std::string{*address});
            } else if (nodeid && (!address || address->empty())) {
                // The argument types choose the overload: a NodeId here and a std::string in the
                // branch above. Keeping the explicit type avoids a silent switch to another
                // overload.
                success = connman.DisconnectNode(NodeId{*nodeid});
            } else {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMS, "Only one of address and nodeid should be provided.");
            }
            if (!success) throw JSONRPCError(RPC_ERR_NODE_NOT_CONNECTED, "Node not found in connected nodes");
            return UniValue{};
        }};
}

RPCHelpMan getaddednodeinfo()
{
    return RPCHelpMan{
        "getaddednodeinfo",
        "Returns information about the given added node, or all added nodes\n"
        "(note that onetry addnodes are not listed here)\n",
        {
            {"node", RPCArg::Type::STR, RPCArg::DefaultHint{"all nodes"},
             "If provided, return information about this specific node, otherwise all nodes are returned."},
        },
        RPCResult{
            RPCResult::Type::ARR, "", "",
            {
                {RPCResult::Type::OBJ, "", "",
                 {
                     {RPCResult::Type::STR, "addednode", "The node IP address or name (as provided to addnode)"},
                     {RPCResult::Type::BOOL, "connected", "If connected"},
                     {RPCResult::Type::ARR, "addresses", "Only when connected = true",
                      {
                          {RPCResult::Type::OBJ, "", "",
                           {
                               {RPCResult::Type::STR, "address", "The veltrix server IP and port we're connected to"},
                               {RPCResult::Type::STR, "connected", "connection, inbound or outbound"},
                           }},
                      }},
                 }},
            }},
        RPCExamples{HelpExampleCli("getaddednodeinfo", "\"192.168.0.201\"") +
                    HelpExampleRpc("getaddednodeinfo", "\"192.168.0.201\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const CConnman& connman{EnsureConnman(EnsureAnyNodeContext(request.context))};
            // Asks for entries that already have a connection as well as those that do not, since
            // the reply has to report both states.
            std::vector<CConnman::AddedNodeStatus> info{connman.GetAddedNodeInfo(/*include_connected=*/true)};
            if (const std::optional<std::string_view> node{self.MaybeArg<std::string_view>("node")}) {
                // Compares the exact text given to addnode, with no parsing or lookup. A node
                // added as "host:48333" is not found by "host", even though both may lead to the
                // same peer.
                auto it{std::find_if(info.begin(), info.end(), [&](const CConnman::AddedNodeStatus& s) {
                    return s.m_params.m_added_node == *node;
                })};
                if (it == info.end()) throw JSONRPCError(RPC_ERR_NODE_NOT_ADDED, "Error: Node has not been added.");
                // Narrows the list to the one match so the loop below serves both uses of the
                // command. The braces copy the element before the vector is overwritten, which
                // matters because it points into that same vector. The iterator is invalid
                // afterwards.
                info = {*it};
            }
            UniValue ret{UniValue::VType::Array};
            for (const CConnman::AddedNodeStatus& status : info) {
                UniValue obj{UniValue::VType::Object};
                obj.push_kv_end("addednode", status.m_params.m_added_node);
                obj.push_kv_end("connected", status.connected);
                // Holds one element for a connected node and none otherwise. The key is present in
                // both cases, so callers can read the array without first testing connected.
                UniValue addresses{UniValue::VType::Array};
                if (status.connected) {
                    UniValue address{UniValue::VType::Object};
                    address.push_kv_end("address", status.resolved_address.ToStringAddrPort());
                    address.push_kv_end("connected", status.inbound ? "inbound" : "outbound");
                    addresses.push_back(std::move(address));
                }
                obj.push_kv_end("addresses", std::move(addresses));
                ret.push_back(std::move(obj));
            }
            return ret;
        }};
}

RPCHelpMan getnodeaddresses()
{
    const std::string networks{NetRpcNetworkList()};
    return RPCHelpMan{
        "getnodeaddresses",
        "Return known addresses, after filtering for quality and recency.\n"
        "These can potentially be used to find new peers in the network.\n"
        "The total number of addresses known to the node may be higher.",
        {
            {"count", RPCArg::Type::NUM, RPCArg::Default{1},
             "The maximum number of addresses to return. Specify 0 to return all known addresses."},
            {"network", RPCArg::Type::STR, RPCArg::DefaultHint{"all networks"},
             "Return only addresses of the specified network. Can be one of: " + networks + "."},
        },
        RPCResult{
            RPCResult::Type::ARR, "", "",
            {
                {RPCResult::Type::OBJ, "", "",
                 {
                     {RPCResult::Type::NUM_TIME, "time", "The " + EPOCH_TIME_TEXT + " when the node was last seen"},
                     {RPCResult::Type::NUM, "services", "The services offered by the node"},
                     {RPCResult::Type::STR, "address", "The address of the node"},
                     {RPCResult::Type::NUM, "port", "The port number of the node"},
                     {RPCResult::Type::STR, "network", "The network (" + networks + ") the node connected through"},
                 }},
            }},
        RPCExamples{HelpExampleCli("getnodeaddresses", "8") + HelpExampleCli("getnodeaddresses", "4 \"i2p\"") +
                    HelpExampleCliNamed("getnodeaddresses", {{"network", "onion"}, {"count", 12}}) +
                    HelpExampleRpc("getnodeaddresses", "8") + HelpExampleRpc("getnodeaddresses", "4, \"i2p\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const CConnman& connman{EnsureConnman(EnsureAnyNodeContext(request.context))};
            // An omitted count means one address, while an explicit zero asks for all of them. The
            // two must not be merged into one default.
            const int count{request.params[0].is_null() ? 1 : request.params[0].get_int<int>()};
            // Refused before the cast to size_t further down, where -1 would turn into the largest
            // possible count and ask for practically everything.
            if (count < 0) throw JSONRPCError(RPC_ERR_PARAMETER, "Address count out of range");
            std::optional<Network> network;
            if (!request.params[1].is_null()) {
                const std::string& text{request.params[1].get_str()};
                network = ParseNetwork(text);
                // ParseNetwork answers NET_UNROUTABLE for a text it does not know, so that value
                // serves as the error mark here. It also means that a caller cannot ask for
                // unroutable addresses by name.
                if (*network == NET_UNROUTABLE) {
                    throw JSONRPCError(RPC_ERR_PARAMETER, tinyformat::format("Network not recognized: %s", text));
                }
            }
            // A count of zero is passed on unchanged and means no limit, as does the zero
            // percentage. An empty network stands for all networks. The filter is switched on,
            // which is why the help warns that the node may know more addresses than it returns.
            const std::vector<CAddress> addresses{
                connman.GetAddresses(size_t(count), /*max_pct=*/0, network, /*filtered=*/true)};
            UniValue ret{UniValue::VType::Array};
            ret.reserve(addresses.size());
            for (const CAddress& addr : addresses) {
                UniValue obj{UniValue::VType::Object};
                obj.push_kv_end("time", int64_t{addr.nTime.time_since_epoch().count()});
                // A plain number here, while getpeerinfo sends padded hex text. Bits 0 and 3 read
                // 9 in this reply and "0000000000000009" in the other.
                obj.push_kv_end("services", uint64_t{addr.nServices});
                obj.push_kv_end("address", addr.ToStringAddr());
                obj.push_kv_end("port", addr.GetPort());
                obj.push_kv_end("network", GetNetworkName(addr.GetNetClass()));
                ret.push_back(std::move(obj));
            }
            return ret;
        }};
}

RPCHelpMan addpeeraddress()
{
    return RPCHelpMan{
        "addpeeraddress",
        "Add the address of a potential peer to an address manager table. This RPC is for testing only.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The IP address of the peer"},
            {"port", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The port of the peer"},
            {"tried", RPCArg::Type::BOOL, RPCArg::Default{false},
             "If true, attempt to add the peer to the tried addresses table"},
        },
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::BOOL, "success",
                 "whether the peer address was successfully added to the address manager table"},
                {RPCResult::Type::STR, "error", /*optional=*/true, "error description, if the address could not be added"},
            }},
        RPCExamples{HelpExampleCli("addpeeraddress", "\"1.2.3.4\" 48333 true") +
                    HelpExampleRpc("addpeeraddress", "\"1.2.3.4\", 48333, true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            AddrMan& addrman{EnsureAnyAddrman(request.context)};
            const std::string& addr_string{request.params[0].get_str()};
            // Read directly as a 16-bit value, so a port such as 70000 is refused as out of range
            // and is not cut down to 4464.
            const uint16_t port{request.params[1].get_int<uint16_t>()};
            const bool tried{!request.params[2].is_null() && request.params[2].get_bool()};

            const std::optional<CNetAddr> net_addr{LookupHost(addr_string, /*fAllowLookup=*/false)};
            // Name resolution is off, so a host name is refused like any unreadable text. This is
            // thrown as an error, whereas a refusal by the address manager further down is
            // reported inside a normal reply.
            if (!net_addr) throw JSONRPCError(RPC_ERR_INVALID_IP, "Invalid IP address");

            UniValue obj{UniValue::VType::Object};
            bool success{false};
            // The same conversion that setban uses, so a CJDNS address written as IPv6 is stored
            // under its own network and is counted there by getaddrmaninfo.
            const CService service{ReinterpretIPv6AsCJDNS(CService{*net_addr, port})};
            const NodeSeconds now{NodeSecondsNow()};
            // The services and the time are fixed here and cannot be set by the caller: the entry
            // claims to serve blocks with witness data and to have been seen just now.
            CAddress address{service, ServiceFlags{NODE_NETWORK | NODE_WITNESS}, now};
            // The address is also given as its own source, as no other peer reported it. Add has
            // to come first because Good works on an address the manager already holds. If Add
            // returns false, the tried table is not attempted, even when the caller asked for it.
            if (addrman.Add({address}, address)) {
                success = true;
                // Without tried the right side is not evaluated and the address stays in the new
                // table. If the move to tried fails, success is false although the Add before it
                // went through, so the two error texts tell the caller how far the call got.
                if (tried && !addrman.Good(address, now)) {
                    success = false;
                    obj.push_kv_end("error", "failed-adding-to-tried");
                }
            } else {
                obj.push_kv_end("error", "failed-adding-to-new");
            }
            obj.push_kv_end("success", success);
            return obj;
        }};
}

RPCHelpMan getaddrmaninfo()
{
    return RPCHelpMan{
        "getaddrmaninfo",
        "Provides information about the node's address manager by returning the number of addresses in the `new` and "
        "`tried` tables and their sum for all networks.\n",
        {},
        RPCResult{
            RPCResult::Type::OBJ_DYN, "", "json object with network type as keys",
            {
                {RPCResult::Type::OBJ, "network", "the network (" + NetRpcNetworkList() + ", all_networks)",
                 {
                     {RPCResult::Type::NUM, "new",
                      "number of addresses in the new table, which represent potential peers the node has discovered "
                      "but hasn't yet successfully connected to."},
                     {RPCResult::Type::NUM, "tried",
                      "number of addresses in the tried table, which represent peers the node has successfully "
                      "connected to in the past."},
                     {RPCResult::Type::NUM, "total", "total number of addresses in both new/tried tables"},
                 }},
            }},
        RPCExamples{HelpExampleCli("getaddrmaninfo", "") + HelpExampleRpc("getaddrmaninfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const AddrMan& addrman{EnsureAnyAddrman(request.context)};
            // An empty network counts across all networks, so the same lambda serves the
            // individual entries and the overall one. Each member is a separate query, so a change
            // to the book between them can make total differ from new plus tried.
            auto counts{[&](std::optional<Network> net) {
                UniValue obj{UniValue::VType::Object};
                obj.push_kv_end("new", uint64_t{addrman.Size(net, /*in_new=*/true)});
                obj.push_kv_end("tried", uint64_t{addrman.Size(net, /*in_new=*/false)});
                obj.push_kv_end("total", uint64_t{addrman.Size(net)});
                return obj;
            }};
            UniValue ret{UniValue::VType::Object};
            for (int n = 0; n < int{NET_MAX}; ++n) {
                const Network net{static_cast<Network>(n)};
                if (net == NET_UNROUTABLE || net == NET_INTERNAL) continue;
                ret.push_kv_end(GetNetworkName(net), counts(net));
            }
            // Asked of the address manager directly and not summed from the entries above, so it
            // does not depend on which networks the loop skips.
            ret.push_kv_end("all_networks", counts(std::nullopt));
            return ret;
        }};
}

UniValue AddrInfoToJSON(const AddrInfo& info, const CConnman& connman)
{
    // Called once per address book entry, so each value is made with its
    // kind and text at once (the text the typed setters would write), and
    // the keys are literals of known length.
    using namespace std::string_literals;
    using VType = UniValue::VType;
    // Looked up before the object is created, because the results decide how many members it gets.
    // Zero means that no mapping is known.
    const uint32_t as{connman.GetMappedAS(info)};
    const uint32_t source_as{connman.GetMappedAS(info.source)};
    // Sized to the members it gets: the reply of a large book is mostly
    // these objects.
    UniValue ret{VType::Object};
    // Seven members are always written, and each mapped number adds one, since a true comparison
    // counts as 1: neither gives 7, both give 9. The figure has to follow when a member is added
    // or removed. A wrong one would cost memory or a reallocation but not change the reply.
    ret.reserve(7 + (as != 0) + (source_as != 0));
    ret.push_kv_end("address"s, UniValue{VType::String, info.ToStringAddr()});
    if (as != 0) ret.push_kv_end("mapped_as"s, UniValue{VType::Number, std::to_string(as)});
    // The text goes into the value as it stands, so a value marked as a number must be given valid
    // JSON digits. std::to_string on an integer guarantees that. Text from elsewhere would not.
    ret.push_kv_end("port"s, UniValue{VType::Number, std::to_string(info.GetPort())});
    ret.push_kv_end("services"s, UniValue{VType::Number, std::to_string(uint64_t{info.nServices})});
    ret.push_kv_end("time"s, UniValue{VType::Number, std::to_string(int64_t{info.nTime.time_since_epoch().count()})});
    ret.push_kv_end("network"s, UniValue{VType::String, GetNetworkName(info.GetNetClass())});
    ret.push_kv_end("source"s, UniValue{VType::String, info.source.ToStringAddr()});
    ret.push_kv_end("source_network"s, UniValue{VType::String, GetNetworkName(info.source.GetNetClass())});
    if (source_as != 0) ret.push_kv_end("source_mapped_as"s, UniValue{VType::Number, std::to_string(source_as)});
    return ret;
}

UniValue AddrTableEntriesToJSON(const std::vector<std::pair<AddrInfo, AddressPosition>>& entries,
                                const CConnman& connman)
{
    UniValue ret{UniValue::VType::Object};
    ret.reserve(entries.size());
    for (const auto& [info, pos] : entries) {
        // The key is the slot, bucket then position, so bucket 12 and position 5 give "12/5".
        // Keying by slot and not by address keeps entries apart even if one address occupies
        // several slots.
        ret.push_kv_end(std::to_string(pos.bucket) + "/" + std::to_string(pos.position), AddrInfoToJSON(info, connman));
    }
    return ret;
}

RPCHelpMan getrawaddrman()
{
    const std::string networks{NetRpcNetworkList()};
    return RPCHelpMan{
        "getrawaddrman",
        "EXPERIMENTAL warning: this call may be changed in future releases.\n"
        "\nReturns information on all address manager entries for the new and tried tables.\n",
        {},
        RPCResult{
            RPCResult::Type::OBJ_DYN, "", "",
            {
                {RPCResult::Type::OBJ_DYN, "table", "buckets with addresses in the address manager table ( new, tried )",
                 {
                     {RPCResult::Type::OBJ, "bucket/position",
                      "the location in the address manager table (<bucket>/<position>)",
                      {
                          {RPCResult::Type::STR, "address", "The address of the node"},
                          {RPCResult::Type::NUM, "mapped_as", /*optional=*/true,
                           "Mapped AS (Autonomous System) number at the end of the BGP route to the peer, used for "
                           "diversifying peer selection (only displayed if the -asmap config option is set)"},
                          {RPCResult::Type::NUM, "port", "The port number of the node"},
                          {RPCResult::Type::STR, "network", "The network (" + networks + ") of the address"},
                          {RPCResult::Type::NUM, "services", "The services offered by the node"},
                          {RPCResult::Type::NUM_TIME, "time", "The " + EPOCH_TIME_TEXT + " when the node was last seen"},
                          {RPCResult::Type::STR, "source", "The address that relayed the address to us"},
                          {RPCResult::Type::STR, "source_network",
                           "The network (" + networks + ") of the source address"},
                          {RPCResult::Type::NUM, "source_mapped_as", /*optional=*/true,
                           "Mapped AS (Autonomous System) number at the end of the BGP route to the source, used for "
                           "diversifying peer selection (only displayed if the -asmap config option is set)"},
                      }},
                 }},
            }},
        RPCExamples{HelpExampleCli("getrawaddrman", "") + HelpExampleRpc("getrawaddrman", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const AddrMan& addrman{EnsureAnyAddrman(request.context)};
            // Needed only to look up the mapped AS numbers. The entries themselves come from the
            // address manager.
            const CConnman& connman{EnsureConnman(EnsureAnyNodeContext(request.context))};
            UniValue ret{UniValue::VType::Object};
            // The two tables are fetched by separate calls. An address that moves from new to
            // tried between them can appear in both halves of the reply.
            ret.push_kv_end("new", AddrTableEntriesToJSON(addrman.GetEntries(/*from_tried=*/false), connman));
            ret.push_kv_end("tried", AddrTableEntriesToJSON(addrman.GetEntries(/*from_tried=*/true), connman));
            return ret;
        }};
}

RPCHelpMan addconnection()
{
    return RPCHelpMan{
        "addconnection",
        "Open an outbound connection to a specified node. This RPC is for testing only.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "The IP address and port to attempt connecting to."},
            {"connection_type", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "Type of connection to open (\"outbound-full-relay\", \"block-relay-only\", \"addr-fetch\" or "
             "\"feeler\")."},
            {"v2transport", RPCArg::Type::BOOL, RPCArg::Optional::REQUIRED,
             "Attempt to connect using BIP324 v2 transport protocol"},
        },
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR, "address", "Address of newly added connection."},
                {RPCResult::Type::STR, "connection_type", "Type of connection opened."},
            }},
        RPCExamples{HelpExampleCli("addconnection", "\"192.168.0.6:48333\" \"outbound-full-relay\" true") +
                    HelpExampleRpc("addconnection", "\"192.168.0.6:48333\", \"outbound-full-relay\", true")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            // Tested before any argument is read, so on other chains the command ends here and
            // opens no connection.
            if (Params().GetNetworkType() != ChainType::REGTEST) {
                throw std::runtime_error("addconnection is for regression testing (-regtest mode) only.");
            }
            const std::string address{self.ArgValue<std::string_view>("address")};
            // Blanks around the type are dropped, so " feeler " is accepted. The trimmed text is
            // what the comparison uses and what the reply returns.
            const std::string conn_type_in{util::TrimString(self.ArgValue<std::string_view>("connection_type"))};
            // Left without a value until the text has been matched. Each branch has to assign it
            // or throw, and a new type needs a branch of its own. Inbound and manual are not
            // accepted: a peer opens the former, and addnode is the command for the latter.
            ConnectionType conn_type;
            if (conn_type_in == "outbound-full-relay") {
                conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
            } else if (conn_type_in == "block-relay-only") {
                conn_type = ConnectionType::BLOCK_RELAY;
            } else if (conn_type_in == "addr-fetch") {
                conn_type = ConnectionType::ADDR_FETCH;
            } else if (conn_type_in == "feeler") {
                conn_type = ConnectionType::FEELER;
            } else {
                throw JSONRPCError(RPC_ERR_PARAMETER, self.ToString());
            }
            const bool use_v2transport{self.ArgValue<bool>("v2transport")};
            CConnman& connman{EnsureConnman(EnsureAnyNodeContext(request.context))};
            // The same limit as in addnode, but the argument is required here, so there is no
            // default to work out and true has to have come from the caller.
            if (use_v2transport && !NetRpcOffersV2(connman)) {
                throw JSONRPCError(RPC_ERR_PARAMETER,
                                   "Error: Adding v2transport connections requires -v2transport init flag to be set.");
            }
            // Starts as false and is handed to AddConnection to be set, because the returned bool
            // alone cannot say why an attempt failed. It separates having no free slot for this
            // type from a connection that could not be opened, and the two get different error
            // codes.
            bool at_capacity{false};
            if (!connman.AddConnection(address, conn_type, use_v2transport, &at_capacity)) {
                if (at_capacity) {
                    throw JSONRPCError(RPC_ERR_AT_CAPACITY, "Error: Already at capacity for specified connection type.");
                }
                throw JSONRPCError(RPC_ERR_GENERAL, tinyformat::format("Error: Failed to open a connection to %s.", address));
            }
            UniValue info{UniValue::VType::Object};
            info.push_kv_end("address", address);
            info.push_kv_end("connection_type", conn_type_in);
            return info;
        }};
}

RPCHelpMan sendmsgtopeer()
{
    return RPCHelpMan{
        "sendmsgtopeer",
        "Send a p2p message to a peer specified by id.\n"
        "The message type and body must be provided, the message header will be generated.\n"
        "This RPC is for testing only.",
        {
            {"peer_id", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The peer to send the message to."},
            {"msg_type", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             tinyformat::format("The message type (maximum length %i)", SENDMSG_MAX_TYPE_SIZE)},
            {"msg", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED,
             "The serialized message body to send, in hex, without a message header"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "", std::vector<RPCResult>{}},
        RPCExamples{HelpExampleCli("sendmsgtopeer", "0 \"addr\" \"ffffff\"") +
                    HelpExampleRpc("sendmsgtopeer", "0, \"addr\", \"ffffff\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            // The id shown by getpeerinfo. It is not checked here: an id that matches no peer is
            // noticed when the message is about to be sent.
            const NodeId peer_id{request.params[0].get_int<int64_t>()};
            const std::string msg_type{self.ArgValue<std::string_view>("msg_type")};
            // A type of exactly the maximum length is still allowed. Apart from its length the
            // type is not checked against the known messages, so tests can send types the peer
            // does not recognise.
            if (msg_type.size() > SENDMSG_MAX_TYPE_SIZE) {
                throw JSONRPCError(RPC_ERR_PARAMETER,
                                   tinyformat::format("Error: msg_type too long, max length is %i", SENDMSG_MAX_TYPE_SIZE));
            }
            // Decodes the body from hex, two digits to a byte, so "ffffff" becomes three bytes.
            // Text that is not valid hex gives an empty optional and ends in the error below. The
            // content is not checked against the message type.
            std::optional<std::vector<unsigned char>> msg{TryParseHex<unsigned char>(self.ArgValue<std::string_view>("msg"))};
            if (!msg) throw JSONRPCError(RPC_ERR_PARAMETER, "Error parsing input for msg");

            CConnman& connman{EnsureConnman(EnsureAnyNodeContext(request.context))};
            CSerializedNetMsg msg_ser;
            msg_ser.m_data = std::move(*msg);
            msg_ser.m_type = msg_type;
            // The lambda runs while ForNode has hold of the peer, so the pointer must not be kept
            // beyond it. It returns true whenever it runs, so a false result here means that no
            // peer took the message. The message is moved out inside it, which allows one run
            // only. True means handed to the connection manager, not received by the peer.
            const bool sent{connman.ForNode(peer_id, [&](CNode* node) {
                connman.PushMessage(node, std::move(msg_ser));
                return true;
            })};
            if (!sent) throw JSONRPCError(RPC_ERR_GENERAL, "Error: Could not send message to peer");
            return UniValue{UniValue::VType::Object};
        }};
}

} // namespace

// Enters the commands into the given table. An entry holds just a category and the function that
// builds the command, so the command's name is taken from there and is not repeated in this list.
// A new command above stays unreachable until it has a line here.
void RegisterNetRPCCommands(CRPCTable& t)
{
    // Static because the table is given pointers to these elements and keeps using them after this
    // function has returned. The hidden category keeps the testing commands and the raw address
    // dump out of the general help listing, but they can be called like the others.
    static const CRPCCommand commands[]{
        {"network", &getconnectioncount},
        {"network", &ping},
        {"network", &getpeerinfo},
        {"network", &addnode},
        {"network", &disconnectnode},
        {"network", &getaddednodeinfo},
        {"network", &getnettotals},
        {"network", &getnetworkinfo},
        {"network", &setban},
        {"network", &listbanned},
        {"network", &clearbanned},
        {"network", &setnetworkactive},
        {"network", &getnodeaddresses},
        {"network", &getaddrmaninfo},
        {"hidden", &addconnection},
        {"hidden", &addpeeraddress},
        {"hidden", &sendmsgtopeer},
        {"hidden", &getrawaddrman},
    };
    // The reference is essential: the address of a copy would point to a loop variable that is
    // gone after each round, while this one points into the static array.
    for (const auto& c : commands) t.appendCommand(c.name, &c);
}
