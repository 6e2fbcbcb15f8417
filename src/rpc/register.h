// The node's command groups, registered once before the RPC server starts.
#ifndef VELTRIX_RPC_REGISTER_H
#define VELTRIX_RPC_REGISTER_H

#include <rpc/blockchain.h>
#include <rpc/external_signer.h>
#include <rpc/output_script.h>
#include <rpc/rawtransaction.h>
#include <rpc/txoutproof.h>

class CRPCTable;

inline void RegisterAllCoreRPCCommands(CRPCTable& t)
{
    // Blockchain first; the merkle proof commands last.
    RegisterBlockchainRPCCommands(t);
    RegisterOutputScriptRPCCommands(t);
    RegisterRawTransactionRPCCommands(t);
    RegisterSignerRPCCommands(t);
    RegisterTxoutProofRPCCommands(t);
}

#endif // VELTRIX_RPC_REGISTER_H
