/*
 * Supplies weak fallback definitions: a strong definition of the same function linked into the
 * program wins over the one here without a duplicate-symbol error.
 */
#include <netpending.h>

#include <chainparams.h>

__attribute__((weak)) bool AddLocal(const CService&, int) { return false; }
__attribute__((weak)) void RemoveLocal(const CService&) {}
__attribute__((weak)) uint16_t GetListenPort() { return Params().GetDefaultP2PPort(); }
__attribute__((weak)) bool SetProxy(enum Network, const Proxy&) { return false; }
__attribute__((weak)) std::optional<CNetAddr> QueryDefaultGateway(Network) { return std::nullopt; }
__attribute__((weak)) std::vector<CNetAddr> GetLocalAddresses() { return {}; }
