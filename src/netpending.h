// Functions of the local address table, the proxy table and the interface
// queries that are still being built elsewhere. The weak definitions in
// netpending.cpp stand in until the real ones land; this header and that
// file go away then.
#ifndef VELTRIX_NETPENDING_H
#define VELTRIX_NETPENDING_H

#include <netaddress.h>
#include <netbase.h>

#include <optional>
#include <vector>

enum {
    LOCAL_SCORE_MAPPED = 3, // the external address from port mapping
    LOCAL_SCORE_MANUAL = 4, // our onion service
};

bool AddLocal(const CService& addr, int score);
void RemoveLocal(const CService& addr);
uint16_t GetListenPort();
bool SetProxy(enum Network net, const Proxy& proxy);
std::optional<CNetAddr> QueryDefaultGateway(Network network);
std::vector<CNetAddr> GetLocalAddresses();

#endif // VELTRIX_NETPENDING_H
