// Definitions of the descriptor import and listing, backup, restore and
// pruned-funds commands.
#ifndef VELTRIX_WALLET_RPC_BACKUP_H
#define VELTRIX_WALLET_RPC_BACKUP_H

class RPCHelpMan;

namespace wallet {

RPCHelpMan importdescriptors();
RPCHelpMan listdescriptors();
RPCHelpMan backupwallet();
RPCHelpMan restorewallet();
RPCHelpMan importprunedfunds();
RPCHelpMan removeprunedfunds();

} // namespace wallet

#endif // VELTRIX_WALLET_RPC_BACKUP_H
