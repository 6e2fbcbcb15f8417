// Queries of the machine's network configuration: the default gateway per
// address family and the addresses of the interfaces. No state; any thread.
#ifndef VELTRIX_COMMON_NETIF_H
#define VELTRIX_COMMON_NETIF_H

#include <netaddress.h>

#include <optional>
#include <vector>

// The next hop of the default route of NET_IPV4 or NET_IPV6 (an IPv6 one
// scoped to its interface); nothing for an on-link route or other networks.
std::optional<CNetAddr> QueryDefaultGateway(Network network);
std::optional<CNetAddr> QueryDefaultGatewayImpl(sa_family_t family);

// The addresses of the interfaces that are up, loopback left out, in the
// order the system lists them; IPv6 addresses keep their scope id.
std::vector<CNetAddr> GetLocalAddresses();

#endif // VELTRIX_COMMON_NETIF_H
