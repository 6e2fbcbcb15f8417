// The wallet's RPC command table. The loader registers a copy of each entry
// whose actor hands the command the loader's wallet context in the request.
#ifndef VELTRIX_WALLET_RPC_WALLET_H
#define VELTRIX_WALLET_RPC_WALLET_H

#include <span>

class CRPCCommand;

namespace wallet {

std::span<const CRPCCommand> WalletRpcCommands();

} // namespace wallet

#endif // VELTRIX_WALLET_RPC_WALLET_H
