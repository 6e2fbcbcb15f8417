// Definitions of the commands that encrypt, unlock and lock a wallet.
#ifndef VELTRIX_WALLET_RPC_ENCRYPT_H
#define VELTRIX_WALLET_RPC_ENCRYPT_H

class RPCHelpMan;

namespace wallet {

RPCHelpMan encryptwallet();
RPCHelpMan walletpassphrase();
RPCHelpMan walletpassphrasechange();
RPCHelpMan walletlock();

} // namespace wallet

#endif // VELTRIX_WALLET_RPC_ENCRYPT_H
