// The merkle proof commands: build a proof that transactions are in a
// block, and check one against the active chain.
#ifndef VELTRIX_RPC_TXOUTPROOF_H
#define VELTRIX_RPC_TXOUTPROOF_H

class CRPCTable;

void RegisterTxoutProofRPCCommands(CRPCTable& t);

#endif // VELTRIX_RPC_TXOUTPROOF_H
