// WalletContext: what everything that loads or lists wallets shares — the
// node's chain interface, its scheduler and options, the loaded wallets in
// the order they were added, and the callbacks told of every wallet loaded
// later. wallets and load_wallet_callbacks are read and changed only under
// wallets_lock; the pointers to chain, scheduler and args are set once
// before any wallet is loaded and are not owned.
#ifndef VELTRIX_WALLET_CONTEXT_H
#define VELTRIX_WALLET_CONTEXT_H

#include <sync.h>

#include <functional>
#include <list>
#include <memory>
#include <vector>

class ArgsManager;
class CScheduler;
namespace interfaces {
class Chain;
class Wallet;
} // namespace interfaces

namespace wallet {

class CWallet;
using LoadWalletFn = std::function<void(std::unique_ptr<interfaces::Wallet> wallet)>;

struct WalletContext {
    interfaces::Chain* chain{nullptr};
    CScheduler* scheduler{nullptr};
    ArgsManager* args{nullptr};
    Mutex wallets_lock;
    std::vector<std::shared_ptr<CWallet>> wallets;
    // A list, so a handler can erase exactly its own entry.
    std::list<LoadWalletFn> load_wallet_callbacks;
};

} // namespace wallet

#endif // VELTRIX_WALLET_CONTEXT_H
