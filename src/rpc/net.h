// Shared pieces of the network commands.
#ifndef VELTRIX_RPC_NET_H
#define VELTRIX_RPC_NET_H

#include <json/univalue.h>

#include <cstdint>

// The names of the set bits of a service-flags word, lowest bit first.
UniValue ServiceNamesAsJson(uint64_t services);

#endif // VELTRIX_RPC_NET_H
