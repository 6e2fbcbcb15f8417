// The read side of the context's wallet list, the load callbacks, and the
// wait for a removed wallet's last holder.
#include <wallet/wallet.h>

#include <interfaces/handler.h>
#include <interfaces/wallet.h>

#include <mutex>

namespace wallet {

std::vector<std::shared_ptr<CWallet>> ListLoadedWallets(WalletContext& context)
{
    LOCK(context.wallets_lock);
    return context.wallets;
}

std::shared_ptr<CWallet> GetSoleLoadedWallet(WalletContext& context, size_t& count)
{
    LOCK(context.wallets_lock);
    count = context.wallets.size();
    return count == 1 ? context.wallets[0] : nullptr;
}

std::shared_ptr<CWallet> FindLoadedWallet(WalletContext& context, const std::string& name)
{
    LOCK(context.wallets_lock);
    for (const std::shared_ptr<CWallet>& wallet : context.wallets) {
        if (wallet->GetName() == name) return wallet;
    }
    return nullptr;
}

namespace {
void RunLoadWalletCallbacksLocked(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    for (const LoadWalletFn& callback : context.load_wallet_callbacks) {
        callback(interfaces::MakeWallet(context, wallet));
    }
}
} // namespace

void RunLoadWalletCallbacks(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    LOCK(context.wallets_lock);
    RunLoadWalletCallbacksLocked(context, wallet);
}

void AnnounceAndAddWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    LOCK(context.wallets_lock);
    RunLoadWalletCallbacksLocked(context, wallet);
    AddWalletLocked(context, wallet);
}

std::unique_ptr<interfaces::Handler> HandleLoadWallet(WalletContext& context, LoadWalletFn load_wallet)
{
    LOCK(context.wallets_lock);
    auto it{context.load_wallet_callbacks.emplace(context.load_wallet_callbacks.end(), std::move(load_wallet))};
    return interfaces::MakeCleanupHandler([&context, it] {
        LOCK(context.wallets_lock);
        context.load_wallet_callbacks.erase(it);
    });
}

void WaitForWalletRelease(std::shared_ptr<CWallet>&& wallet)
{
    const std::string name{wallet->GetName()};
    {
        LOCK(g_releasing_wallets_mutex);
        g_releasing_wallets.insert(name);
    }
    // The deleter may run right here, on this thread; it erases the name
    // before the wait below looks at the set.
    wallet.reset();
    std::unique_lock lock{g_releasing_wallets_mutex};
    g_wallet_released_cv.wait(lock, [&] { return !g_releasing_wallets.contains(name); });
}

} // namespace wallet
