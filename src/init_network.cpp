// Network set-up at start-up: reachable networks, proxies and own addresses.
#include <init_network.h>

#include <clientversion.h>
#include <common/args.h>
#include <common/messages.h>
#include <net.h>
#include <netaddress.h>
#include <netbase.h>
#include <node/interface_ui.h>
#include <tinyformat.h>
#include <torcontrol.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/translation.h>

#include <string>
#include <vector>

std::string strSubVersion;

bool InitReachableNetworks(const ArgsManager& args)
{
    const std::vector<std::string> onlynets{args.GetArgs("-onlynet")};
    if (!onlynets.empty()) {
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
    if (IsUnixSocketPath(address)) {
        Proxy proxy;
        proxy.m_unix_path = address;
        proxy.m_is_unix = true;
        proxy.m_stream_isolation = stream_isolation;
        return proxy;
    }
    const std::optional<CService> service{Lookup(address, DEFAULT_TOR_SOCKS_PORT, g_allow_name_lookup)};
    if (!service) return {};
    return Proxy{*service, stream_isolation};
}

} // namespace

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
        if (comment != SanitizeString(comment, SAFE_CHARS_UA_COMMENT)) {
            return InitError(tinyformat::format(_("User Agent comment (%s) contains unsafe characters."), comment));
        }
        comments.push_back(comment);
    }
    strSubVersion = FormatSubVersion(CLIENT_NAME, CLIENT_VERSION, comments);
    if (strSubVersion.size() > MAX_SUBVERSION_LENGTH) {
        return InitError(tinyformat::format(_("Total length of network version string (%i) exceeds maximum length (%i). "
                                              "Reduce the number or size of uacomments."),
                                            strSubVersion.size(), MAX_SUBVERSION_LENGTH));
    }

    if (args.GetBoolArg("-dnsseed", false) && !g_reachable_nets.Contains(NET_IPV4) &&
        !g_reachable_nets.Contains(NET_IPV6)) {
        return InitError(Untranslated("Incompatible options: -dnsseed=1 was explicitly specified, but -onlynet forbids "
                                      "connections to IPv4/IPv6"));
    }

    g_allow_name_lookup = args.GetBoolArg("-dns", true);
    const bool stream_isolation{args.GetBoolArg("-proxyrandomize", true)};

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
            default:
                return InitError(
                    tinyformat::format(_("Unrecognized network in -proxy='%s': '%s'"), value, net_name));
            }
        }
    }
    if (ipv4_proxy.IsValid()) SetProxy(NET_IPV4, ipv4_proxy);
    if (ipv6_proxy.IsValid()) SetProxy(NET_IPV6, ipv6_proxy);
    if (name_proxy.IsValid()) SetNameProxy(name_proxy);
    if (cjdns_proxy.IsValid()) SetProxy(NET_CJDNS, cjdns_proxy);

    const bool onlynet_used{!args.GetArgs("-onlynet").empty()};
    const bool onion_only{onlynet_used && g_reachable_nets.Contains(NET_ONION)};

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

    if (onion_proxy.IsValid()) {
        SetProxy(NET_ONION, onion_proxy);
    } else if (!args.GetBoolArg("-listenonion", DEFAULT_LISTEN_ONION) && onion_only) {
        return InitError(_("Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor "
                           "network is not provided: none of -proxy, -onion or -listenonion is given"));
    } else {
        // Tor control adds it back once it learns the proxy.
        g_reachable_nets.Remove(NET_ONION);
    }

    for (const std::string& value : args.GetArgs("-externalip")) {
        const std::optional<CService> addr{Lookup(value, GetListenPort(), g_allow_name_lookup)};
        if (!addr || !addr->IsValid()) return InitError(common::ResolveErrorMessage("externalip", value));
        AddLocal(*addr, LOCAL_SCORE_MANUAL);
    }
    return true;
}
