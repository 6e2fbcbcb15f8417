// Definitions of the balance, received-amount and coin commands.
#ifndef VELTRIX_WALLET_RPC_COINS_H
#define VELTRIX_WALLET_RPC_COINS_H

class RPCHelpMan;

namespace wallet {

RPCHelpMan getbalance();
RPCHelpMan getbalances();
RPCHelpMan getreceivedbyaddress();
RPCHelpMan getreceivedbylabel();
RPCHelpMan lockunspent();
RPCHelpMan listlockunspent();
RPCHelpMan listunspent();

} // namespace wallet

#endif // VELTRIX_WALLET_RPC_COINS_H
