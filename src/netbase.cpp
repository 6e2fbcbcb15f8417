#include <netbase.h>

#include <logging.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

ReachableNets g_reachable_nets;
bool g_allow_name_lookup{true};

bool Proxy::IsValid() const
{
    if (m_is_unix) return IsUnixSocketPath(m_unix_path);
    return m_service.IsValid();
}

std::string Proxy::ToString() const
{
    if (m_is_unix) return m_unix_path;
    return m_service.ToStringAddrPort();
}

void ReachableNets::Add(Network net)
{
    LOCK(m_mutex);
    m_reachable.insert(net);
}

void ReachableNets::Remove(Network net)
{
    LOCK(m_mutex);
    m_reachable.erase(net);
}

void ReachableNets::RemoveAll()
{
    LOCK(m_mutex);
    m_reachable.clear();
}

bool ReachableNets::Contains(Network net) const
{
    LOCK(m_mutex);
    return m_reachable.contains(net);
}

std::vector<CNetAddr> ResolveWithGetAddrInfo(const std::string& name, bool allow_lookup)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = allow_lookup ? AI_ADDRCONFIG : AI_NUMERICHOST;

    addrinfo* ai_res{nullptr};
    int n_err = getaddrinfo(name.c_str(), nullptr, &hints, &ai_res);
    if (n_err != 0 && (hints.ai_flags & AI_ADDRCONFIG)) {
        // Without a configured address of a family (no interface yet) retry unfiltered.
        hints.ai_flags &= ~AI_ADDRCONFIG;
        n_err = getaddrinfo(name.c_str(), nullptr, &hints, &ai_res);
    }
    if (n_err != 0) return {};

    std::vector<CNetAddr> resolved;
    for (const addrinfo* ai = ai_res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            resolved.emplace_back(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
        } else if (ai->ai_family == AF_INET6) {
            const auto* s6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            resolved.emplace_back(s6->sin6_addr, s6->sin6_scope_id);
        }
    }
    freeaddrinfo(ai_res);
    return resolved;
}

DnsLookupFunction g_dns_lookup{ResolveWithGetAddrInfo};

namespace {
bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

std::vector<CNetAddr> LookupIntern(const std::string& name, unsigned int nMaxSolutions, bool fAllowLookup,
                                   const DnsLookupFunction& dns_lookup_function)
{
    if (HasNul(name)) return {};
    {
        CNetAddr addr;
        // Onion and I2P names never reach a resolver.
        if (addr.SetSpecial(name)) return {addr};
    }
    std::vector<CNetAddr> addresses;
    for (const CNetAddr& resolved : dns_lookup_function(name, fAllowLookup)) {
        if (nMaxSolutions > 0 && addresses.size() >= nMaxSolutions) break;
        if (!resolved.IsInternal()) addresses.push_back(resolved);
    }
    return addresses;
}
} // namespace

std::vector<CNetAddr> LookupHost(const std::string& name, unsigned int nMaxSolutions, bool fAllowLookup,
                                 DnsLookupFunction dns_lookup_function)
{
    if (name.empty() || HasNul(name)) return {};
    std::string strHost = name;
    if (strHost.size() >= 2 && strHost.front() == '[' && strHost.back() == ']') {
        strHost = strHost.substr(1, strHost.size() - 2);
    }
    return LookupIntern(strHost, nMaxSolutions, fAllowLookup, dns_lookup_function);
}

std::optional<CNetAddr> LookupHost(const std::string& name, bool fAllowLookup, DnsLookupFunction dns_lookup_function)
{
    const auto addresses = LookupHost(name, 1, fAllowLookup, std::move(dns_lookup_function));
    if (addresses.empty()) return std::nullopt;
    return addresses.front();
}

std::vector<CService> Lookup(const std::string& name, uint16_t portDefault, bool fAllowLookup,
                             unsigned int nMaxSolutions, DnsLookupFunction dns_lookup_function)
{
    if (name.empty() || HasNul(name)) return {};
    uint16_t port{portDefault};
    std::string hostname;
    (void)SplitHostPort(name, port, hostname);

    std::vector<CService> services;
    for (const auto& ip : LookupIntern(hostname, nMaxSolutions, fAllowLookup, dns_lookup_function)) {
        services.emplace_back(ip, port);
    }
    return services;
}

std::optional<CService> Lookup(const std::string& name, uint16_t portDefault, bool fAllowLookup,
                               DnsLookupFunction dns_lookup_function)
{
    const auto services = Lookup(name, portDefault, fAllowLookup, 1, std::move(dns_lookup_function));
    if (services.empty()) return std::nullopt;
    return services.front();
}

CService LookupNumeric(const std::string& name, uint16_t portDefault, DnsLookupFunction dns_lookup_function)
{
    if (HasNul(name)) return {};
    return Lookup(name, portDefault, /*fAllowLookup=*/false, std::move(dns_lookup_function)).value_or(CService{});
}

CSubNet LookupSubNet(const std::string& subnet_str)
{
    CSubNet subnet;
    if (HasNul(subnet_str)) return subnet;

    const size_t slash_pos{subnet_str.find_last_of('/')};
    const std::string str_addr{subnet_str.substr(0, slash_pos)};
    std::optional<CNetAddr> addr{LookupHost(str_addr, /*fAllowLookup=*/false)};
    if (!addr.has_value()) return subnet;

    // CJDNS subnets exist only as single addresses: a prefix or netmask keeps
    // the IPv6 reading, so a masked base such as fc00::/7 stays parseable.
    if (slash_pos == std::string::npos) {
        return CSubNet{static_cast<CNetAddr>(ReinterpretIPv6AsCJDNS(CService{addr.value(), /*port=*/0}))};
    }

    const std::string netmask_str{subnet_str.substr(slash_pos + 1)};
    const bool all_digits = !netmask_str.empty() &&
                            std::all_of(netmask_str.begin(), netmask_str.end(), [](char c) { return IsDigit(c); });
    if (all_digits) {
        if (const auto netmask{ToIntegral<uint8_t>(netmask_str)}) return CSubNet{addr.value(), *netmask};
        return subnet;
    }
    if (const auto full_netmask{LookupHost(netmask_str, /*fAllowLookup=*/false)}) {
        return CSubNet{addr.value(), full_netmask.value()};
    }
    return subnet;
}

CService ReinterpretIPv6AsCJDNS(const CService& service)
{
    CService ret{service};
    if (ret.IsIPv6() && ret.AddrSpan()[0] == 0xfc && g_reachable_nets.Contains(NET_CJDNS)) {
        // Same bytes, other network: rebuild through the BIP155 reader.
        std::vector<unsigned char> bytes{CNetAddr::BIP155Network::CJDNS, ADDR_CJDNS_SIZE};
        bytes.insert(bytes.end(), ret.AddrSpan().begin(), ret.AddrSpan().end());
        CNetAddr cjdns;
        SpanReader{bytes} >> CNetAddr::SerParams{CNetAddr::Encoding::V2}(cjdns);
        ret = CService{cjdns, service.GetPort()};
    }
    return ret;
}

std::string GetNetworkName(enum Network net)
{
    switch (net) {
    case NET_UNROUTABLE: return "not_publicly_routable";
    case NET_IPV4: return "ipv4";
    case NET_IPV6: return "ipv6";
    case NET_ONION: return "onion";
    case NET_I2P: return "i2p";
    case NET_CJDNS: return "cjdns";
    case NET_INTERNAL: return "internal";
    case NET_MAX: break;
    }
    Assert(false);
    return {};
}

std::vector<std::string> GetNetworkNames(bool append_unroutable)
{
    std::vector<std::string> names;
    for (const Network net : {NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS}) names.emplace_back(GetNetworkName(net));
    if (append_unroutable) names.emplace_back(GetNetworkName(NET_UNROUTABLE));
    return names;
}

bool IsBadPort(uint16_t port)
{
    static constexpr std::array<uint16_t, 85> bad_ports{
        1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,   42,   43,   53,
        69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,  115,  117,  119,  123,
        135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,  526,  530,  531,  532,
        540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3306,
        3389, 3659, 4045, 5060, 5061, 5432, 5900, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6697, 10080, 27017,
    };
    return std::binary_search(bad_ports.begin(), bad_ports.end(), port);
}

bool IsUnixSocketPath(const std::string&) { return false; }

std::unique_ptr<Sock> CreateSockOS(int domain, int type, int protocol)
{
    if (domain == AF_UNSPEC) return nullptr;
    // Non-blocking and close-on-exec from the start: no window in which a
    // child process could inherit it.
    const SOCKET s = socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (s == INVALID_SOCKET) return nullptr;
    auto sock = std::make_unique<Sock>(s);
    if (domain != AF_INET && domain != AF_INET6 && domain != AF_UNIX) return sock;

    if (!sock->IsSelectable()) {
        LogInfo("Cannot create connection: non-selectable socket created (fd >= FD_SETSIZE ?)\n");
        return nullptr;
    }
    if (!sock->SetNonBlocking()) {
        LogInfo("Error setting socket to non-blocking: %s\n", NetworkErrorString(WSAGetLastError()));
        return nullptr;
    }
    if (protocol == IPPROTO_TCP) {
        const int on{1};
        if (sock->SetSockOpt(IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == SOCKET_ERROR) {
            LogDebug(VeltrixLog::NET, "Unable to set TCP_NODELAY on a newly created socket, continuing anyway\n");
        }
    }
    return sock;
}

std::function<std::unique_ptr<Sock>(int, int, int)> CreateSock{CreateSockOS};

CService GetBindAddress(const Sock& sock)
{
    CService addr_bind;
    sockaddr_storage sockaddr_bind{};
    socklen_t sockaddr_bind_len = sizeof(sockaddr_bind);
    if (sock.GetSockName(reinterpret_cast<sockaddr*>(&sockaddr_bind), &sockaddr_bind_len) == SOCKET_ERROR) {
        LogWarning("getsockname failed\n");
        return addr_bind;
    }
    (void)addr_bind.SetSockAddr(reinterpret_cast<const sockaddr*>(&sockaddr_bind), sockaddr_bind_len);
    return addr_bind;
}
