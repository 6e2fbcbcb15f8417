#include <wallet/rpc/wallet.h>

#include <rpc/server.h>

namespace wallet {

// No wallet command exists yet.
std::span<const CRPCCommand> WalletRpcCommands() { return {}; }

} // namespace wallet
