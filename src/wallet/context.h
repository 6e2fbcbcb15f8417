// WalletContext: what everything that loads or lists wallets shares — the
// node's chain interface, its scheduler and options, and the loaded wallets
// in the order they were added. wallets is read and changed only under
// wallets_lock; the pointers to chain, scheduler and args are set once
// before any wallet is loaded and are not owned.
#ifndef VELTRIX_WALLET_CONTEXT_H
#define VELTRIX_WALLET_CONTEXT_H

#include <sync.h>

#include <memory>
#include <vector>

class ArgsManager;
class CScheduler;
namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

class CWallet;

struct WalletContext {
    interfaces::Chain* chain{nullptr};
    CScheduler* scheduler{nullptr};
    ArgsManager* args{nullptr};
    Mutex wallets_lock;
    std::vector<std::shared_ptr<CWallet>> wallets;
};

} // namespace wallet

#endif // VELTRIX_WALLET_CONTEXT_H
