// The signer command group: listing the devices of the -signer program.
#ifndef VELTRIX_RPC_EXTERNAL_SIGNER_H
#define VELTRIX_RPC_EXTERNAL_SIGNER_H

class CRPCTable;

void RegisterSignerRPCCommands(CRPCTable& t);

#endif // VELTRIX_RPC_EXTERNAL_SIGNER_H
