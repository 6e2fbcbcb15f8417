#include <common/netif.h>

#include <logging.h>
#include <util/sock.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Closes the netlink socket on every path.
class NetlinkSocket
{
public:
    NetlinkSocket() : m_fd{socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE)} {}
    ~NetlinkSocket()
    {
        if (m_fd >= 0) close(m_fd);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

struct DefaultRoute {
    std::optional<CNetAddr> gateway; // none: on-link
    uint32_t priority{0};
};

// One default route of a RTM_NEWROUTE message, or nothing when the message
// is another kind of route.
std::optional<DefaultRoute> ParseDefaultRoute(const nlmsghdr* hdr, sa_family_t family)
{
    const auto* rt{static_cast<const rtmsg*>(NLMSG_DATA(hdr))};
    if (hdr->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return std::nullopt;
    if (rt->rtm_family != family || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return std::nullopt;
    uint32_t table{rt->rtm_table};
    DefaultRoute route;
    const unsigned char* gateway{nullptr};
    size_t gateway_len{0};
    uint32_t oif{0};
    int len{static_cast<int>(RTM_PAYLOAD(hdr))};
    for (const rtattr* attr{RTM_RTA(rt)}; RTA_OK(attr, len); attr = RTA_NEXT(attr, len)) {
        const size_t payload{RTA_PAYLOAD(attr)};
        switch (attr->rta_type) {
        case RTA_GATEWAY:
            gateway = static_cast<const unsigned char*>(RTA_DATA(attr));
            gateway_len = payload;
            break;
        case RTA_OIF:
            if (payload >= sizeof(uint32_t)) std::memcpy(&oif, RTA_DATA(attr), sizeof(oif));
            break;
        case RTA_PRIORITY:
            if (payload >= sizeof(uint32_t)) std::memcpy(&route.priority, RTA_DATA(attr), sizeof(uint32_t));
            break;
        case RTA_TABLE:
            if (payload >= sizeof(uint32_t)) std::memcpy(&table, RTA_DATA(attr), sizeof(table));
            break;
        }
    }
    if (table != RT_TABLE_MAIN) return std::nullopt;
    if (family == AF_INET && gateway && gateway_len == sizeof(in_addr)) {
        in_addr a;
        std::memcpy(&a, gateway, sizeof(a));
        route.gateway = CNetAddr{a};
    } else if (family == AF_INET6 && gateway && gateway_len == sizeof(in6_addr)) {
        in6_addr a;
        std::memcpy(&a, gateway, sizeof(a));
        route.gateway = CNetAddr{a, oif};
    }
    if (route.gateway && route.gateway->IsBindAny()) route.gateway.reset();
    return route;
}

// NLMSG_OK without the mixed-sign comparison the macro makes of an int length.
bool MessageFits(const nlmsghdr* hdr, int len)
{
    return len >= static_cast<int>(sizeof(nlmsghdr)) && hdr->nlmsg_len >= sizeof(nlmsghdr) &&
           hdr->nlmsg_len <= static_cast<unsigned>(len);
}

} // namespace

std::optional<CNetAddr> QueryDefaultGatewayImpl(sa_family_t family)
{
    NetlinkSocket sock;
    if (sock.Get() < 0) {
        LogError("Could not open a netlink socket for the default route: %s\n", NetworkErrorString(errno));
        return std::nullopt;
    }
    struct {
        nlmsghdr hdr;
        rtmsg rt;
    } request{};
    request.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.hdr.nlmsg_type = RTM_GETROUTE;
    request.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.hdr.nlmsg_seq = 1;
    request.rt.rtm_family = family;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(sock.Get(), &request, request.hdr.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
        LogError("Could not query the default route: %s\n", NetworkErrorString(errno));
        return std::nullopt;
    }

    // The route with the lowest metric wins, as it does for the kernel.
    std::optional<DefaultRoute> best;
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
        sockaddr_nl from{};
        socklen_t from_len = sizeof(from);
        const ssize_t n{recvfrom(sock.Get(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len)};
        if (n < 0) {
            if (errno == EINTR) continue;
            LogError("Could not read the default route: %s\n", NetworkErrorString(errno));
            return std::nullopt;
        }
        if (n == 0 || from.nl_pid != 0) continue;
        int len{static_cast<int>(n)};
        for (auto* hdr{reinterpret_cast<nlmsghdr*>(buf)}; MessageFits(hdr, len); hdr = NLMSG_NEXT(hdr, len)) {
            if (hdr->nlmsg_seq != request.hdr.nlmsg_seq) continue;
            if (hdr->nlmsg_type == NLMSG_DONE) {
                return best ? best->gateway : std::nullopt;
            }
            if (hdr->nlmsg_type == NLMSG_ERROR) {
                const auto* err{static_cast<const nlmsgerr*>(NLMSG_DATA(hdr))};
                LogError("Could not query the default route: %s\n", NetworkErrorString(-err->error));
                return std::nullopt;
            }
            if (hdr->nlmsg_type != RTM_NEWROUTE) continue;
            if (auto route{ParseDefaultRoute(hdr, family)}; route && (!best || route->priority < best->priority)) {
                best = std::move(route);
            }
        }
    }
}

std::optional<CNetAddr> QueryDefaultGateway(Network network)
{
    if (network == NET_IPV4) return QueryDefaultGatewayImpl(AF_INET);
    if (network == NET_IPV6) return QueryDefaultGatewayImpl(AF_INET6);
    return std::nullopt;
}

std::vector<CNetAddr> GetLocalAddresses()
{
    std::vector<CNetAddr> addresses;
    ifaddrs* list{nullptr};
    if (getifaddrs(&list) != 0) {
        LogError("Could not get local interface addresses: %s\n", NetworkErrorString(errno));
        return addresses;
    }
    for (const ifaddrs* ifa{list}; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || !(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
        socklen_t len;
        if (ifa->ifa_addr->sa_family == AF_INET) {
            len = sizeof(sockaddr_in);
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            len = sizeof(sockaddr_in6);
        } else {
            continue;
        }
        CService service;
        if (service.SetSockAddr(ifa->ifa_addr, len)) addresses.emplace_back(static_cast<const CNetAddr&>(service));
    }
    freeifaddrs(list);
    return addresses;
}
