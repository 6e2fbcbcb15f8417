// Name resolution, the reachable-network set, the bad-port list, the socket
// factory and the Proxy value.
//
// Lookups keep no state and may run on any thread at once. g_dns_lookup and
// CreateSock are replaced (tests, substitutes) only before the network
// threads start. ReachableNets locks internally.
#ifndef VELTRIX_NETBASE_H
#define VELTRIX_NETBASE_H

#include <netaddress.h>
#include <sync.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <chrono>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

// A proxy setting: a service, or (never on Linux) a unix-domain socket path.
class Proxy
{
public:
    Proxy() = default;
    explicit Proxy(const CService& service, bool stream_isolation = false)
        : m_service{service}, m_stream_isolation{stream_isolation} {}

    bool IsValid() const;
    std::string ToString() const;
    // Null for an invalid proxy; otherwise a manual direct connection.
    std::unique_ptr<Sock> Connect() const;

    CService m_service;
    std::string m_unix_path;
    bool m_is_unix{false};
    bool m_stream_isolation{false};
};

// The networks the node may reach. Each operation takes the set's lock.
class ReachableNets
{
public:
    void Add(Network net);
    void Remove(Network net);
    void RemoveAll();
    bool Contains(Network net) const;
    bool Contains(const CNetAddr& addr) const { return Contains(addr.GetNetwork()); }

private:
    mutable Mutex m_mutex;
    std::unordered_set<Network> m_reachable{NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_ONION,
                                                               NET_I2P, NET_CJDNS, NET_INTERNAL};
};

extern ReachableNets g_reachable_nets;

// (host, network lookups allowed) -> addresses.
using DnsLookupFunction = std::function<std::vector<CNetAddr>(const std::string&, bool)>;
extern DnsLookupFunction g_dns_lookup;
extern bool g_allow_name_lookup;

std::vector<CNetAddr> ResolveWithGetAddrInfo(const std::string& name, bool allow_lookup);

std::vector<CNetAddr> LookupHost(const std::string& name, unsigned int nMaxSolutions, bool fAllowLookup,
                                 DnsLookupFunction dns_lookup_function = g_dns_lookup);
std::optional<CNetAddr> LookupHost(const std::string& name, bool fAllowLookup,
                                   DnsLookupFunction dns_lookup_function = g_dns_lookup);
std::vector<CService> Lookup(const std::string& name, uint16_t portDefault, bool fAllowLookup,
                             unsigned int nMaxSolutions, DnsLookupFunction dns_lookup_function = g_dns_lookup);
std::optional<CService> Lookup(const std::string& name, uint16_t portDefault, bool fAllowLookup,
                               DnsLookupFunction dns_lookup_function = g_dns_lookup);
// Numeric only; the default (invalid) service on failure.
CService LookupNumeric(const std::string& name, uint16_t portDefault = 0,
                       DnsLookupFunction dns_lookup_function = g_dns_lookup);
// Numeric only, through g_dns_lookup; an invalid subnet on failure.
CSubNet LookupSubNet(const std::string& subnet_str);

// An fc00::/8 IPv6 address becomes CJDNS while CJDNS is reachable.
CService ReinterpretIPv6AsCJDNS(const CService& service);

std::string GetNetworkName(enum Network net);
std::vector<std::string> GetNetworkNames(bool append_unroutable = false);

// Ports of well-known services that automatic connections avoid.
bool IsBadPort(uint16_t port);

// No unix-domain proxies on this platform.
bool IsUnixSocketPath(const std::string& name);

// Non-blocking, close-on-exec; TCP_NODELAY for TCP.
std::unique_ptr<Sock> CreateSockOS(int domain, int type, int protocol);
extern std::function<std::unique_ptr<Sock>(int, int, int)> CreateSock;

// The local end of a socket; the default service on failure.
CService GetBindAddress(const Sock& sock);

// ---- Proxies and the SOCKS5 client ----

// How long a direct connect may take (start-up sets it from -timeout).
extern int g_connect_timeout_ms;
// Every send and receive of a SOCKS5 handshake.
inline constexpr std::chrono::milliseconds g_socks5_timeout{20000};
// Raised once at shutdown to end handshakes in progress; nothing clears it.
extern CThreadInterrupt g_socks5_abort;

struct ProxyCredentials {
    std::string username;
    std::string password;
};

enum class ProxyRecvResult {
    OK = 0,
    TIMEOUT = 1,
    DISCONNECTED = 2,
    NETWORK_ERROR = 3,
    INTERRUPTED = 4,
};

// The proxy table: false (nothing stored / found) for an invalid proxy.
bool SetProxy(enum Network net, const Proxy& proxy);
bool GetProxy(enum Network net, Proxy& proxy_out);
// Whether addr is the address of a per-network proxy (ports ignored).
bool IsProxy(const CNetAddr& addr);
bool SetNameProxy(const Proxy& proxy);
bool GetNameProxy(Proxy& proxy_out);
bool HaveNameProxy();

// A connected socket or null, waiting at most g_connect_timeout_ms.
std::unique_ptr<Sock> ConnectDirectly(const CService& dest, bool manual_connection);
// Through a SOCKS5 proxy that resolves dest itself. proxy_connection_failed
// is set (only ever to true) when the proxy could not be used at all.
std::unique_ptr<Sock> ConnectThroughProxy(const Proxy& proxy, const std::string& dest, uint16_t port,
                                          bool& proxy_connection_failed);
bool Socks5(const std::string& dest, uint16_t port, const ProxyCredentials* auth, const Sock& sock);
ProxyRecvResult InterruptibleRecv(uint8_t* data, size_t len, std::chrono::milliseconds timeout, const Sock& sock);
std::string Socks5ReplyText(uint8_t code);

#endif // VELTRIX_NETBASE_H
