// The wallet side of the node: the loader that creates, loads and lists
// wallets. It is one of the node's chain clients; the node context points to
// it and its chain client list owns it.
#ifndef VELTRIX_INTERFACES_WALLET_H
#define VELTRIX_INTERFACES_WALLET_H

#include <interfaces/chain.h>

namespace interfaces {

class WalletLoader : public ChainClient
{
public:
    ~WalletLoader() override = default;
};

} // namespace interfaces

#endif // VELTRIX_INTERFACES_WALLET_H
