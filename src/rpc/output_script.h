// The output-script command group: address validation, multisig creation
// and the descriptor analysis and derivation commands. Stateless.
#ifndef VELTRIX_RPC_OUTPUT_SCRIPT_H
#define VELTRIX_RPC_OUTPUT_SCRIPT_H

class CRPCTable;

void RegisterOutputScriptRPCCommands(CRPCTable& t);

#endif // VELTRIX_RPC_OUTPUT_SCRIPT_H
