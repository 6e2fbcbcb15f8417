// The registry of loaded wallets: lookups, load callbacks and their
// handlers, and the wait for a removed wallet's last holder.
#include <interfaces/wallet.h>
#include <wallet/wallet.h>

#include <lib/logcapture.h>

#include "mockdb.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace wallet;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<CWallet> NewWallet(const std::string& name)
{
    return std::shared_ptr<CWallet>(new CWallet(nullptr, name, std::make_unique<MockableDatabase>()),
                                    ReleaseWallet);
}

// Adds without AddWallet's notifier set-up: the registry only reads the list.
void Add(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    LOCK(context.wallets_lock);
    context.wallets.push_back(wallet);
}

TEST(WalletRegistry, SoleAndFindFollowTheList)
{
    WalletContext context;
    size_t count{99};
    EXPECT_EQ(GetSoleLoadedWallet(context, count), nullptr);
    EXPECT_EQ(count, 0U);

    const auto unnamed{NewWallet("")};
    Add(context, unnamed);
    EXPECT_EQ(GetSoleLoadedWallet(context, count), unnamed);
    EXPECT_EQ(count, 1U);
    EXPECT_EQ(FindLoadedWallet(context, ""), unnamed);

    const auto w1{NewWallet("w1")};
    Add(context, w1);
    EXPECT_EQ(GetSoleLoadedWallet(context, count), nullptr);
    EXPECT_EQ(count, 2U);
    EXPECT_EQ(FindLoadedWallet(context, "w1"), w1);
    EXPECT_EQ(FindLoadedWallet(context, "W1"), nullptr);
    EXPECT_EQ(ListLoadedWallets(context), (std::vector<std::shared_ptr<CWallet>>{unnamed, w1}));
}

TEST(WalletRegistry, DestroyedHandlerStopsOnlyItsCallback)
{
    WalletContext context;
    std::vector<std::string> first, second;
    auto h1{HandleLoadWallet(context, [&](std::unique_ptr<interfaces::Wallet> w) { first.push_back(w->getWalletName()); })};
    auto h2{HandleLoadWallet(context, [&](std::unique_ptr<interfaces::Wallet> w) { second.push_back(w->getWalletName()); })};
    RunLoadWalletCallbacks(context, NewWallet("a"));
    h1.reset();
    RunLoadWalletCallbacks(context, NewWallet("b"));
    h2->disconnect();
    RunLoadWalletCallbacks(context, NewWallet("c"));
    EXPECT_EQ(first, (std::vector<std::string>{"a"}));
    EXPECT_EQ(second, (std::vector<std::string>{"a", "b"}));
    h2.reset(); // a disconnected handler's cleanup runs once
    LOCK(context.wallets_lock);
    EXPECT_TRUE(context.load_wallet_callbacks.empty());
}

TEST(WalletRegistry, WaitReturnsWhenTheLastHolderLetsGoOnAnotherThread)
{
    auto wallet{NewWallet("held")};
    std::shared_ptr<CWallet> holder{wallet};
    std::promise<void> release;
    std::thread other{[&holder, fut = release.get_future()]() mutable {
        fut.wait();
        holder.reset();
    }};
    auto waited{std::async(std::launch::async, [&] { WaitForWalletRelease(std::move(wallet)); })};
    // The name enters the set before the waiter drops its reference; let
    // the holder go at any point after that, even before the wait begins.
    while (WITH_LOCK(g_releasing_wallets_mutex, return !g_releasing_wallets.contains("held"))) std::this_thread::yield();
    release.set_value();
    ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
    other.join();
    EXPECT_FALSE(WITH_LOCK(g_releasing_wallets_mutex, return g_releasing_wallets.contains("held")));
}

TEST(WalletRegistry, WaitReturnsAtOnceForTheLastReference)
{
    testlib::LogCapture log;
    WaitForWalletRelease(NewWallet("alone"));
    EXPECT_NE(log.Take().find("[alone] Releasing wallet alone.."), std::string::npos);
}

TEST(WalletRegistry, TwoWaitersOnOneNameBothReturn)
{
    std::shared_ptr<CWallet> holder{NewWallet("same")};
    std::shared_ptr<CWallet> ref_a{holder}, ref_b{holder};
    auto wait_a{std::async(std::launch::async, [&] { WaitForWalletRelease(std::move(ref_a)); })};
    auto wait_b{std::async(std::launch::async, [&] { WaitForWalletRelease(std::move(ref_b)); })};
    // Both waiters have dropped their references: the holder's is the last.
    while (holder.use_count() > 1) std::this_thread::yield();
    holder.reset();
    EXPECT_EQ(wait_a.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(wait_b.wait_for(30s), std::future_status::ready);
}

} // namespace
