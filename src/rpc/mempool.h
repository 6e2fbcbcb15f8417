// The mempool command group: registration, and the listing and information
// renderers that the REST interface shares with the commands.
#ifndef VELTRIX_RPC_MEMPOOL_H
#define VELTRIX_RPC_MEMPOOL_H

#include <json/univalue.h>
#include <policy/feerate.h>

#include <vector>

class CRPCTable;
class CTxMemPool;
class CTxMemPoolEntry;
struct RPCResult;

// 0.1 VTR per 1000 vbytes: the default of every maxfeerate argument.
inline const CFeeRate DEFAULT_RAW_TX_MAX_FEE_RATE{CAmount{10000000}, 1000};
// The most transactions testmempoolaccept and submitpackage take at once.
inline constexpr unsigned int MAX_PACKAGE_TX_COUNT{25};

void RegisterMempoolRPCCommands(CRPCTable& table);

std::vector<RPCResult> MempoolEntryResultFields();
// The caller holds the pool lock.
void MempoolEntryToJSON(const CTxMemPool& pool, UniValue& info, const CTxMemPoolEntry& e);
// Takes the pool lock itself; -8 when both flags are set.
UniValue MempoolToJSON(const CTxMemPool& pool, bool verbose = false, bool include_mempool_sequence = false);

// Takes the pool lock itself.
UniValue MempoolInfoToJSON(const CTxMemPool& pool);

#endif // VELTRIX_RPC_MEMPOOL_H
