// The PSBT commands of the raw-transaction group and the documented
// "inputs" and "outputs" of a decoded PSBT.
#ifndef VELTRIX_RPC_RAWTRANSACTION_PSBT_H
#define VELTRIX_RPC_RAWTRANSACTION_PSBT_H

#include <rpc/util.h>

class CRPCTable;

// Built once at start-up; decodepsbt copies them into its result doc.
extern const RPCResult DecodePSBTInputsResult;
extern const RPCResult DecodePSBTOutputsResult;

RPCHelpMan decodepsbt();

// Appends the PSBT commands, in table order, under "rawtransactions".
void RegisterPSBTRPCCommands(CRPCTable& t);

#endif // VELTRIX_RPC_RAWTRANSACTION_PSBT_H
