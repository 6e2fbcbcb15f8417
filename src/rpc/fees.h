// The fee estimation command group.
#ifndef VELTRIX_RPC_FEES_H
#define VELTRIX_RPC_FEES_H

class CRPCTable;

void RegisterFeeRPCCommands(CRPCTable& table);

#endif // VELTRIX_RPC_FEES_H
