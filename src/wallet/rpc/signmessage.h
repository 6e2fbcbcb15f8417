// Definition of the command that signs a message with a wallet key.
#ifndef VELTRIX_WALLET_RPC_SIGNMESSAGE_H
#define VELTRIX_WALLET_RPC_SIGNMESSAGE_H

class RPCHelpMan;

namespace wallet {

RPCHelpMan signmessage();

} // namespace wallet

#endif // VELTRIX_WALLET_RPC_SIGNMESSAGE_H
