// The node's command groups, appended to the command table once, in this
// order, before the RPC server starts.
#ifndef VELTRIX_RPC_REGISTER_H
#define VELTRIX_RPC_REGISTER_H

class CRPCTable;

void RegisterBlockchainRPCCommands(CRPCTable& t);
void RegisterFeeRPCCommands(CRPCTable& t);
void RegisterMempoolRPCCommands(CRPCTable& t);
void RegisterMiningRPCCommands(CRPCTable& t);
void RegisterNodeRPCCommands(CRPCTable& t);
void RegisterNetRPCCommands(CRPCTable& t);
void RegisterOutputScriptRPCCommands(CRPCTable& t);
void RegisterRawTransactionRPCCommands(CRPCTable& t);
void RegisterSignMessageRPCCommands(CRPCTable& t);
void RegisterSignerRPCCommands(CRPCTable& t);
void RegisterTxoutProofRPCCommands(CRPCTable& t);

inline void RegisterAllCoreRPCCommands(CRPCTable& t)
{
    RegisterBlockchainRPCCommands(t);
    RegisterFeeRPCCommands(t);
    RegisterMempoolRPCCommands(t);
    RegisterMiningRPCCommands(t);
    RegisterNodeRPCCommands(t);
    RegisterNetRPCCommands(t);
    RegisterOutputScriptRPCCommands(t);
    RegisterRawTransactionRPCCommands(t);
    RegisterSignMessageRPCCommands(t);
    RegisterSignerRPCCommands(t);
    RegisterTxoutProofRPCCommands(t);
}

#endif // VELTRIX_RPC_REGISTER_H
