#include <netbase.h>

#include <logging.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>
#include <random.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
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

std::unique_ptr<Sock> Proxy::Connect() const
{
    if (!IsValid() || m_is_unix) return nullptr;
    return ConnectDirectly(m_service, /*manual_connection=*/true);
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

// ---- Proxies and the SOCKS5 client ----

int g_connect_timeout_ms{5000};
CThreadInterrupt g_socks5_abort;

namespace {
Mutex g_proxy_mutex;
std::array<Proxy, NET_MAX> g_network_proxies;
Proxy g_name_proxy;

// The SOCKS5 protocol's numbers (RFC 1928, RFC 1929).
constexpr uint8_t SOCKS5_VERSION{0x05};
constexpr uint8_t SOCKS5_CMD_CONNECT{0x01};
constexpr uint8_t SOCKS5_ATYP_IPV4{0x01};
constexpr uint8_t SOCKS5_ATYP_DOMAINNAME{0x03};
constexpr uint8_t SOCKS5_ATYP_IPV6{0x04};
constexpr uint8_t SOCKS5_METHOD_NOAUTH{0x00};
constexpr uint8_t SOCKS5_METHOD_USER_PASSWORD{0x02};
constexpr uint8_t SOCKS5_USER_PASSWORD_VERSION{0x01};
constexpr uint8_t SOCKS5_REPLY_SUCCEEDED{0x00};

template <typename... Args>
void LogConnectFailure(bool manual_connection, util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args)
{
    const std::string msg{tinyformat::format(fmt, args...)};
    if (manual_connection) {
        LogInfo("%s\n", msg);
    } else {
        LogDebug(VeltrixLog::NET, "%s\n", msg);
    }
}

bool IsConnectInProgress(int err) { return err == EINPROGRESS; }

bool IsRecvTransient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == EINTR; }

bool ConnectToSocket(const Sock& sock, const sockaddr* sockaddr, socklen_t len, const std::string& dest_str,
                     bool manual_connection)
{
    if (sock.Connect(sockaddr, len) == 0) return true;
    const int err{WSAGetLastError()};
    if (IsConnectInProgress(err)) {
        Sock::Event occurred;
        if (!sock.Wait(std::chrono::milliseconds{g_connect_timeout_ms}, Sock::RECV | Sock::SEND, &occurred)) {
            LogInfo("wait for connect to %s failed: %s\n", dest_str, NetworkErrorString(WSAGetLastError()));
            return false;
        }
        if (occurred == 0) {
            LogDebug(VeltrixLog::NET, "connection attempt to %s timed out\n", dest_str);
            return false;
        }
        int sockerr;
        socklen_t sockerr_len = sizeof(sockerr);
        if (sock.GetSockOpt(SOL_SOCKET, SO_ERROR, &sockerr, &sockerr_len) == SOCKET_ERROR) {
            LogInfo("getsockopt() for %s failed: %s\n", dest_str, NetworkErrorString(WSAGetLastError()));
            return false;
        }
        if (sockerr != 0) {
            LogConnectFailure(manual_connection, "connect() to %s failed after wait: %s", dest_str,
                              NetworkErrorString(sockerr));
            return false;
        }
        return true;
    }
    if (err == EISCONN) return true;
    LogConnectFailure(manual_connection, "connect() to %s failed: %s", dest_str, NetworkErrorString(err));
    return false;
}

// Made once per process; every isolated connection shares it.
const std::string& IsolationPrefix()
{
    static const std::string prefix{[] {
        std::array<unsigned char, 8> bytes;
        GetRandBytes(bytes);
        return HexStr(bytes) + "-";
    }()};
    return prefix;
}
std::atomic<uint64_t> g_isolation_counter{0};
} // namespace

bool SetProxy(enum Network net, const Proxy& proxy)
{
    assert(net >= 0 && net < NET_MAX);
    if (!proxy.IsValid()) return false;
    LOCK(g_proxy_mutex);
    g_network_proxies[net] = proxy;
    return true;
}

bool GetProxy(enum Network net, Proxy& proxy_out)
{
    assert(net >= 0 && net < NET_MAX);
    LOCK(g_proxy_mutex);
    if (!g_network_proxies[net].IsValid()) return false;
    proxy_out = g_network_proxies[net];
    return true;
}

bool IsProxy(const CNetAddr& addr)
{
    LOCK(g_proxy_mutex);
    for (const Proxy& proxy : g_network_proxies) {
        if (addr == static_cast<const CNetAddr&>(proxy.m_service)) return true;
    }
    return false;
}

bool SetNameProxy(const Proxy& proxy)
{
    if (!proxy.IsValid()) return false;
    LOCK(g_proxy_mutex);
    g_name_proxy = proxy;
    return true;
}

bool GetNameProxy(Proxy& proxy_out)
{
    LOCK(g_proxy_mutex);
    if (!g_name_proxy.IsValid()) return false;
    proxy_out = g_name_proxy;
    return true;
}

bool HaveNameProxy()
{
    LOCK(g_proxy_mutex);
    return g_name_proxy.IsValid();
}

std::unique_ptr<Sock> ConnectDirectly(const CService& dest, bool manual_connection)
{
    auto sock{CreateSock(dest.GetSAFamily(), SOCK_STREAM, IPPROTO_TCP)};
    if (!sock) {
        LogError("Cannot create a socket for connecting to %s\n", dest.ToStringAddrPort());
        return nullptr;
    }
    sockaddr_storage sockaddr{};
    socklen_t len = sizeof(sockaddr);
    if (!dest.GetSockAddr(reinterpret_cast<struct sockaddr*>(&sockaddr), &len)) {
        LogInfo("Cannot get sockaddr for %s: unsupported network\n", dest.ToStringAddrPort());
        return nullptr;
    }
    if (!ConnectToSocket(*sock, reinterpret_cast<const struct sockaddr*>(&sockaddr), len, dest.ToStringAddrPort(),
                         manual_connection)) {
        return nullptr;
    }
    return sock;
}

std::unique_ptr<Sock> ConnectThroughProxy(const Proxy& proxy, const std::string& dest, uint16_t port,
                                          bool& proxy_connection_failed)
{
    if (!proxy.IsValid()) {
        proxy_connection_failed = true;
        return nullptr;
    }
    auto sock{proxy.Connect()};
    if (!sock) {
        proxy_connection_failed = true;
        return nullptr;
    }
    bool ok;
    if (proxy.m_stream_isolation) {
        ProxyCredentials creds;
        creds.username = creds.password = IsolationPrefix() + util::ToString(g_isolation_counter.fetch_add(1));
        ok = Socks5(dest, port, &creds, *sock);
    } else {
        ok = Socks5(dest, port, nullptr, *sock);
    }
    if (!ok) return nullptr;
    return sock;
}

std::string Socks5ReplyText(uint8_t code)
{
    switch (code) {
    case 0x01: return "general failure";
    case 0x02: return "connection not allowed";
    case 0x03: return "network unreachable";
    case 0x04: return "host unreachable";
    case 0x05: return "connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "protocol error";
    case 0x08: return "address type not supported";
    case 0xF0: return "onion service descriptor can not be found";
    case 0xF1: return "onion service descriptor is invalid";
    case 0xF2: return "onion service introduction failed";
    case 0xF3: return "onion service rendezvous failed";
    case 0xF4: return "onion service missing client authorization";
    case 0xF5: return "onion service wrong client authorization";
    case 0xF6: return "onion service invalid address";
    case 0xF7: return "onion service introduction timed out";
    default: return tinyformat::format("unknown (0x%02x)", code);
    }
}

ProxyRecvResult InterruptibleRecv(uint8_t* data, size_t len, std::chrono::milliseconds timeout, const Sock& sock)
{
    using Clock = std::chrono::steady_clock;
    auto now{Clock::now()};
    const auto deadline{now + timeout};
    while (len > 0) {
        if (now >= deadline) return ProxyRecvResult::TIMEOUT;
        const ssize_t ret{sock.Recv(data, len, 0)};
        if (ret > 0) {
            len -= static_cast<size_t>(ret);
            data += ret;
            if (g_socks5_abort) return ProxyRecvResult::INTERRUPTED;
            if (len == 0) return ProxyRecvResult::OK;
        } else if (ret == 0) {
            return ProxyRecvResult::DISCONNECTED;
        } else {
            const int err{WSAGetLastError()};
            if (!IsRecvTransient(err)) return ProxyRecvResult::NETWORK_ERROR;
            const auto left{std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())};
            const auto wait{std::clamp(left, std::chrono::milliseconds{0}, std::chrono::milliseconds{1000})};
            if (!sock.Wait(wait, Sock::RECV)) return ProxyRecvResult::NETWORK_ERROR;
            if (g_socks5_abort) return ProxyRecvResult::INTERRUPTED;
        }
        now = Clock::now();
    }
    return ProxyRecvResult::OK;
}

bool Socks5(const std::string& dest, uint16_t port, const ProxyCredentials* auth, const Sock& sock)
{
    try {
        LogDebug(VeltrixLog::NET, "SOCKS5 connecting %s\n", SanitizeString(dest));
        if (dest.size() > 255) {
            LogError("Hostname too long\n");
            return false;
        }
        std::vector<uint8_t> greeting{SOCKS5_VERSION, 0x01, SOCKS5_METHOD_NOAUTH};
        if (auth) {
            greeting[1] = 0x02;
            greeting.push_back(SOCKS5_METHOD_USER_PASSWORD);
        }
        sock.SendComplete(std::span<const unsigned char>{greeting}, g_socks5_timeout, g_socks5_abort);

        uint8_t method[2];
        if (InterruptibleRecv(method, 2, g_socks5_timeout, sock) != ProxyRecvResult::OK) {
            LogInfo("Socks5() connect to %s:%d failed: InterruptibleRecv() timeout or other failure\n",
                    SanitizeString(dest), port);
            return false;
        }
        if (method[0] != SOCKS5_VERSION) {
            LogError("Proxy failed to initialize\n");
            return false;
        }
        if (method[1] == SOCKS5_METHOD_USER_PASSWORD && auth) {
            if (auth->username.size() > 255 || auth->password.size() > 255) {
                LogError("Proxy username or password too long\n");
                return false;
            }
            std::vector<uint8_t> req;
            req.reserve(3 + auth->username.size() + auth->password.size());
            req.push_back(SOCKS5_USER_PASSWORD_VERSION);
            req.push_back(static_cast<uint8_t>(auth->username.size()));
            req.insert(req.end(), auth->username.begin(), auth->username.end());
            req.push_back(static_cast<uint8_t>(auth->password.size()));
            req.insert(req.end(), auth->password.begin(), auth->password.end());
            sock.SendComplete(std::span<const unsigned char>{req}, g_socks5_timeout, g_socks5_abort);
            LogDebug(VeltrixLog::PROXY, "SOCKS5 sending proxy authentication %s:%s\n", auth->username, auth->password);
            uint8_t status[2];
            if (InterruptibleRecv(status, 2, g_socks5_timeout, sock) != ProxyRecvResult::OK) {
                LogError("Error reading proxy authentication response\n");
                return false;
            }
            if (status[0] != SOCKS5_USER_PASSWORD_VERSION || status[1] != 0x00) {
                LogError("Proxy authentication unsuccessful\n");
                return false;
            }
        } else if (method[1] != SOCKS5_METHOD_NOAUTH) {
            LogError("Proxy requested wrong authentication method %02x\n", method[1]);
            return false;
        }

        std::vector<uint8_t> request{SOCKS5_VERSION, SOCKS5_CMD_CONNECT, 0x00, SOCKS5_ATYP_DOMAINNAME,
                                     static_cast<uint8_t>(dest.size())};
        request.insert(request.end(), dest.begin(), dest.end());
        request.push_back(static_cast<uint8_t>(port >> 8));
        request.push_back(static_cast<uint8_t>(port & 0xff));
        sock.SendComplete(std::span<const unsigned char>{request}, g_socks5_timeout, g_socks5_abort);

        uint8_t reply[4];
        if (const auto res{InterruptibleRecv(reply, 4, g_socks5_timeout, sock)}; res != ProxyRecvResult::OK) {
            if (res != ProxyRecvResult::TIMEOUT) LogError("Error while reading proxy response\n");
            return false;
        }
        if (reply[0] != SOCKS5_VERSION) {
            LogError("Proxy failed to accept request\n");
            return false;
        }
        if (reply[1] != SOCKS5_REPLY_SUCCEEDED) {
            LogDebug(VeltrixLog::NET, "Socks5() connect to %s:%d failed: %s\n", SanitizeString(dest), port,
                     Socks5ReplyText(reply[1]));
            return false;
        }
        if (reply[2] != 0x00) {
            LogError("Error: malformed proxy response\n");
            return false;
        }
        uint8_t discard[256];
        ProxyRecvResult res;
        switch (reply[3]) {
        case SOCKS5_ATYP_IPV4: res = InterruptibleRecv(discard, 4, g_socks5_timeout, sock); break;
        case SOCKS5_ATYP_IPV6: res = InterruptibleRecv(discard, 16, g_socks5_timeout, sock); break;
        case SOCKS5_ATYP_DOMAINNAME: {
            res = InterruptibleRecv(discard, 1, g_socks5_timeout, sock);
            if (res != ProxyRecvResult::OK) {
                LogError("Error reading from proxy\n");
                return false;
            }
            res = InterruptibleRecv(discard, discard[0], g_socks5_timeout, sock);
            break;
        }
        default:
            LogError("Error: malformed proxy response\n");
            return false;
        }
        if (res != ProxyRecvResult::OK) {
            LogError("Error reading from proxy\n");
            return false;
        }
        if (InterruptibleRecv(discard, 2, g_socks5_timeout, sock) != ProxyRecvResult::OK) {
            LogError("Error reading from proxy\n");
            return false;
        }
        LogDebug(VeltrixLog::NET, "SOCKS5 connected %s\n", SanitizeString(dest));
        return true;
    } catch (const std::runtime_error& e) {
        LogError("Error during SOCKS5 proxy handshake: %s\n", e.what());
        return false;
    }
}
