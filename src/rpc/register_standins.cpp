// Command groups whose commands are not built yet append nothing; each
// group's own source replaces its line here when it lands. The
// raw-transaction group has only its PSBT commands so far.
#include <rpc/rawtransaction_psbt.h>
#include <rpc/register.h>

void RegisterMiningRPCCommands(CRPCTable&) {}
void RegisterNodeRPCCommands(CRPCTable&) {}
void RegisterNetRPCCommands(CRPCTable&) {}
void RegisterOutputScriptRPCCommands(CRPCTable&) {}
void RegisterRawTransactionRPCCommands(CRPCTable& t) { RegisterPSBTRPCCommands(t); }
void RegisterSignerRPCCommands(CRPCTable&) {}
void RegisterTxoutProofRPCCommands(CRPCTable&) {}
