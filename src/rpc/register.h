// The node's command groups, registered once before the RPC server starts.
#ifndef VELTRIX_RPC_REGISTER_H
#define VELTRIX_RPC_REGISTER_H

#include <rpc/blockchain.h>

class CRPCTable;

inline void RegisterAllCoreRPCCommands(CRPCTable& t)
{
    // Blockchain first.
    RegisterBlockchainRPCCommands(t);
}

#endif // VELTRIX_RPC_REGISTER_H
