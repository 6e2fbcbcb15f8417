// Definitions of the transaction history, rescan and abandon commands.
#ifndef VELTRIX_WALLET_RPC_TRANSACTIONS_H
#define VELTRIX_WALLET_RPC_TRANSACTIONS_H

#include <addresstype.h>
#include <rpc/util.h>

#include <optional>
#include <string>
#include <vector>

class RPCHelpMan;
class UniValue;

namespace wallet {

class CWallet;
class CWalletTx;

// Appends the members every history command shows for a transaction; the
// caller holds the wallet lock. A stored note never replaces a member.
void WalletTxToJSON(const CWallet& wallet, const CWalletTx& wtx, UniValue& entry);
// The descriptions of what WalletTxToJSON writes, in its order.
std::vector<RPCResult> WalletTxResultFields();
// Sets "address" when dest has one.
void PushAddressIfValid(UniValue& entry, const CTxDestination& dest);
// Appends the send and receive entries of wtx to the array out; the caller
// holds the wallet lock. A label filter drops every send entry.
void PushTxEntries(const CWallet& wallet, const CWalletTx& wtx, int min_depth, bool with_tx_fields, UniValue& out,
                   const std::optional<std::string>& label_filter, bool include_change);

RPCHelpMan listtransactions();
RPCHelpMan listsinceblock();
RPCHelpMan listreceivedbyaddress();
RPCHelpMan listreceivedbylabel();
RPCHelpMan gettransaction();
RPCHelpMan rescanblockchain();
RPCHelpMan abortrescan();
RPCHelpMan abandontransaction();

} // namespace wallet

#endif // VELTRIX_WALLET_RPC_TRANSACTIONS_H
