// Network commands: manual connections, the address book and the test-only
// connection commands. Bodies reach the connection manager and the address
// book through the request's node context and hold no lock of their own.
#include <addrman.h>
#include <addrman_impl.h>
#include <chainparams.h>
#include <net.h>
#include <netaddress.h>
#include <netbase.h>
#include <node/connection_types.h>
#include <node/context.h>
#include <protocol.h>
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The added-node connection limit the addnode help states; the connection
// manager applies its own.
constexpr unsigned int ADDNODE_HELP_LIMIT{8};
constexpr size_t SENDMSG_MAX_TYPE_SIZE{CMessageHeader::MESSAGE_TYPE_SIZE};

// "ipv4, ipv6, onion, i2p, cjdns": the user-facing networks in help texts.
std::string NetRpcNetworkList()
{
    std::string out;
    for (const std::string& name : GetNetworkNames()) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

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
            const std::string command{self.ArgValue<std::string_view>("command")};
            if (command != "add" && command != "remove" && command != "onetry") {
                throw std::runtime_error(self.ToString());
            }
            CConnman& connman{EnsureConnman(EnsureAnyNodeContext(request.context))};
            const std::string node_arg{self.ArgValue<std::string_view>("node")};
            const bool node_v2{NetRpcOffersV2(connman)};
            const bool use_v2transport{self.MaybeArg<bool>("v2transport").value_or(node_v2)};
            if (use_v2transport && !node_v2) {
                throw JSONRPCError(RPC_ERR_PARAMETER, "Error: v2transport requested but not enabled (see -v2transport)");
            }
            if (command == "onetry") {
                CAddress addr;
                connman.OpenNetworkConnection(addr, /*fCountFailure=*/false, SemaphoreGrant{}, node_arg.c_str(),
                                              ConnectionType::MANUAL, use_v2transport);
                return UniValue{};
            }
            if (command == "remove") {
                if (!connman.RemoveAddedNode(node_arg)) {
                    throw JSONRPCError(RPC_ERR_NODE_NOT_ADDED,
                                       "Error: Node could not be removed. It has not been added previously.");
                }
                return UniValue{};
            }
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
            const std::optional<std::string_view> address{self.MaybeArg<std::string_view>("address")};
            const std::optional<int64_t> nodeid{self.MaybeArg<int64_t>("nodeid")};
            bool success;
            if (address && !nodeid) {
                success = connman.DisconnectNode(std::string{*address});
            } else if (nodeid && (!address || address->empty())) {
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
            std::vector<CConnman::AddedNodeStatus> info{connman.GetAddedNodeInfo(/*include_connected=*/true)};
            if (const std::optional<std::string_view> node{self.MaybeArg<std::string_view>("node")}) {
                auto it{std::find_if(info.begin(), info.end(), [&](const CConnman::AddedNodeStatus& s) {
                    return s.m_params.m_added_node == *node;
                })};
                if (it == info.end()) throw JSONRPCError(RPC_ERR_NODE_NOT_ADDED, "Error: Node has not been added.");
                info = {*it};
            }
            UniValue ret{UniValue::VType::Array};
            for (const CConnman::AddedNodeStatus& status : info) {
                UniValue obj{UniValue::VType::Object};
                obj.push_kv_end("addednode", status.m_params.m_added_node);
                obj.push_kv_end("connected", status.connected);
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
            const int count{request.params[0].is_null() ? 1 : request.params[0].get_int<int>()};
            if (count < 0) throw JSONRPCError(RPC_ERR_PARAMETER, "Address count out of range");
            std::optional<Network> network;
            if (!request.params[1].is_null()) {
                const std::string& text{request.params[1].get_str()};
                network = ParseNetwork(text);
                if (*network == NET_UNROUTABLE) {
                    throw JSONRPCError(RPC_ERR_PARAMETER, tinyformat::format("Network not recognized: %s", text));
                }
            }
            const std::vector<CAddress> addresses{
                connman.GetAddresses(size_t(count), /*max_pct=*/0, network, /*filtered=*/true)};
            UniValue ret{UniValue::VType::Array};
            ret.reserve(addresses.size());
            for (const CAddress& addr : addresses) {
                UniValue obj{UniValue::VType::Object};
                obj.push_kv_end("time", int64_t{addr.nTime.time_since_epoch().count()});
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
            const uint16_t port{request.params[1].get_int<uint16_t>()};
            const bool tried{!request.params[2].is_null() && request.params[2].get_bool()};

            const std::optional<CNetAddr> net_addr{LookupHost(addr_string, /*fAllowLookup=*/false)};
            if (!net_addr) throw JSONRPCError(RPC_ERR_INVALID_IP, "Invalid IP address");

            UniValue obj{UniValue::VType::Object};
            bool success{false};
            const CService service{ReinterpretIPv6AsCJDNS(CService{*net_addr, port})};
            const NodeSeconds now{NodeSecondsNow()};
            CAddress address{service, ServiceFlags{NODE_NETWORK | NODE_WITNESS}, now};
            if (addrman.Add({address}, address)) {
                success = true;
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
            ret.push_kv_end("all_networks", counts(std::nullopt));
            return ret;
        }};
}

UniValue AddrInfoToJSON(const AddrInfo& info, const CConnman& connman)
{
    UniValue ret{UniValue::VType::Object};
    ret.reserve(9);
    ret.push_kv_end("address", info.ToStringAddr());
    if (const uint32_t as{connman.GetMappedAS(info)}) ret.push_kv_end("mapped_as", uint64_t{as});
    ret.push_kv_end("port", info.GetPort());
    ret.push_kv_end("services", uint64_t{info.nServices});
    ret.push_kv_end("time", int64_t{info.nTime.time_since_epoch().count()});
    ret.push_kv_end("network", GetNetworkName(info.GetNetClass()));
    ret.push_kv_end("source", info.source.ToStringAddr());
    ret.push_kv_end("source_network", GetNetworkName(info.source.GetNetClass()));
    if (const uint32_t as{connman.GetMappedAS(info.source)}) ret.push_kv_end("source_mapped_as", uint64_t{as});
    return ret;
}

UniValue AddrTableEntriesToJSON(const std::vector<std::pair<AddrInfo, AddressPosition>>& entries,
                                const CConnman& connman)
{
    UniValue ret{UniValue::VType::Object};
    ret.reserve(entries.size());
    for (const auto& [info, pos] : entries) {
        std::string key{std::to_string(pos.bucket)};
        key += '/';
        key += std::to_string(pos.position);
        ret.push_kv_end(std::move(key), AddrInfoToJSON(info, connman));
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
            const CConnman& connman{EnsureConnman(EnsureAnyNodeContext(request.context))};
            UniValue ret{UniValue::VType::Object};
            ret.push_kv_end("new", AddrTableEntriesToJSON(addrman.GetEntries(/*from_tried=*/false), connman));
            ret.push_kv_end("tried", AddrTableEntriesToJSON(addrman.GetEntries(/*from_tried=*/true), connman));
            return ret;
        }};
}

// Whether a refused AddConnection was a capacity refusal: no outbound unit
// free, or the type's own limit reached.
bool NetRpcAtConnectionCapacity(const CConnman& connman, ConnectionType type)
{
    if (connman.OutboundSemaphoreUnits() <= 0) return true;
    int limit;
    switch (type) {
    case ConnectionType::OUTBOUND_FULL_RELAY: limit = connman.MaxOutboundFullRelay(); break;
    case ConnectionType::BLOCK_RELAY: limit = connman.MaxOutboundBlockRelay(); break;
    default: return false;
    }
    std::vector<CNodeStats> stats;
    connman.GetNodeStats(stats);
    int existing{0};
    for (const CNodeStats& s : stats) existing += s.m_conn_type == type;
    return existing >= limit;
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
            if (Params().GetNetworkType() != ChainType::REGTEST) {
                throw std::runtime_error("addconnection is for regression testing (-regtest mode) only.");
            }
            const std::string address{self.ArgValue<std::string_view>("address")};
            const std::string conn_type_in{util::TrimString(self.ArgValue<std::string_view>("connection_type"))};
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
            if (use_v2transport && !NetRpcOffersV2(connman)) {
                throw JSONRPCError(RPC_ERR_PARAMETER,
                                   "Error: Adding v2transport connections requires -v2transport init flag to be set.");
            }
            if (!connman.AddConnection(address, conn_type, use_v2transport)) {
                if (NetRpcAtConnectionCapacity(connman, conn_type)) {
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
            const NodeId peer_id{request.params[0].get_int<int64_t>()};
            const std::string msg_type{self.ArgValue<std::string_view>("msg_type")};
            if (msg_type.size() > SENDMSG_MAX_TYPE_SIZE) {
                throw JSONRPCError(RPC_ERR_PARAMETER,
                                   tinyformat::format("Error: msg_type too long, max length is %i", SENDMSG_MAX_TYPE_SIZE));
            }
            std::optional<std::vector<unsigned char>> msg{TryParseHex<unsigned char>(self.ArgValue<std::string_view>("msg"))};
            if (!msg) throw JSONRPCError(RPC_ERR_PARAMETER, "Error parsing input for msg");

            CConnman& connman{EnsureConnman(EnsureAnyNodeContext(request.context))};
            CSerializedNetMsg msg_ser;
            msg_ser.m_data = std::move(*msg);
            msg_ser.m_type = msg_type;
            const bool sent{connman.ForNode(peer_id, [&](CNode* node) {
                connman.PushMessage(node, std::move(msg_ser));
                return true;
            })};
            if (!sent) throw JSONRPCError(RPC_ERR_GENERAL, "Error: Could not send message to peer");
            return UniValue{UniValue::VType::Object};
        }};
}

} // namespace

void RegisterNetRPCCommands(CRPCTable& t)
{
    static const CRPCCommand commands[]{
        {"network", &addnode},
        {"network", &disconnectnode},
        {"network", &getaddednodeinfo},
        {"network", &getnodeaddresses},
        {"network", &getaddrmaninfo},
        {"hidden", &addconnection},
        {"hidden", &addpeeraddress},
        {"hidden", &sendmsgtopeer},
        {"hidden", &getrawaddrman},
    };
    for (const CRPCCommand& c : commands) t.appendCommand(c.name, &c);
}
