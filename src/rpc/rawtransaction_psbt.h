// The PSBT commands of the raw-transaction group and the documented
// "inputs" and "outputs" of a decoded PSBT.
#ifndef VELTRIX_RPC_RAWTRANSACTION_PSBT_H
#define VELTRIX_RPC_RAWTRANSACTION_PSBT_H

#include <psbt.h>
#include <rpc/util.h>

#include <any>
#include <optional>
#include <string>

class CRPCTable;
class HidingSigningProvider;

// Built once at start-up; decodepsbt copies them into its result doc.
extern const RPCResult DecodePSBTInputsResult;
extern const RPCResult DecodePSBTOutputsResult;

RPCHelpMan decodepsbt();
RPCHelpMan combinerawtransaction();
RPCHelpMan combinepsbt();
RPCHelpMan finalizepsbt();
RPCHelpMan createpsbt();
RPCHelpMan converttopsbt();
RPCHelpMan utxoupdatepsbt();
RPCHelpMan descriptorprocesspsbt();
RPCHelpMan joinpsbts();
RPCHelpMan analyzepsbt();

// The shared step of utxoupdatepsbt and descriptorprocesspsbt: decodes the
// text, fills each input's spent output from the transaction index, the
// mempool or the UTXO set, signs (and finalizes when asked) every unsigned
// input with provider, updates the outputs and drops full previous
// transactions that are not needed.
PartiallySignedTransaction UpdatePSBTFromNode(const std::string& psbt_text, const std::any& context,
                                              const HidingSigningProvider& provider, std::optional<int> sighash_type,
                                              bool finalize);

// Appends combinerawtransaction and the PSBT commands, in the
// raw-transaction table's order, under "rawtransactions".
void RegisterPSBTRPCCommands(CRPCTable& t);

#endif // VELTRIX_RPC_RAWTRANSACTION_PSBT_H
