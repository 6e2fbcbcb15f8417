// The raw-transaction command group: lookup, creation, decoding, script
// decoding and signing with keys, and the transaction JSON writer that adds
// the context of the holding block.
#ifndef VELTRIX_RPC_RAWTRANSACTION_H
#define VELTRIX_RPC_RAWTRANSACTION_H

#include <core_io.h>
#include <rpc/util.h>

#include <vector>

class CRPCTable;
class CTransaction;
class CTxUndo;
class Chainstate;
class UniValue;
class uint256;

// hashBlock null: no block context. Takes cs_main itself for the block part.
void TxToJSON(const CTransaction& tx, const uint256& hashBlock, UniValue& entry, Chainstate& active_chainstate,
              const CTxUndo* txundo = nullptr, TxVerbosity verbosity = TxVerbosity::SHOW_DETAILS);

// The arguments createrawtransaction and createpsbt share.
std::vector<RPCArg> CreateTxDoc();

void RegisterRawTransactionRPCCommands(CRPCTable& t);

#endif // VELTRIX_RPC_RAWTRANSACTION_H
