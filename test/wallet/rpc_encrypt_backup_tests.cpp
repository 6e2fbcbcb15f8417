// The encryption and backup commands in-process: the relock task on the
// node's scheduler while another thread holds the key-material mutex, and
// the refusals that need a request without a wallet context.
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <scheduler.h>
#include <wallet/rpc/wallet.h>

#include "node_wallet_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

using namespace wallet;
using namespace wallettest;
using namespace std::chrono_literals;

namespace {

const CRPCCommand& Entry(std::string_view name)
{
    for (const CRPCCommand& c : WalletRpcCommands()) {
        if (c.name == name) return c;
    }
    throw std::runtime_error("no entry " + std::string{name});
}

UniValue Call(std::string_view name, std::any context, const std::string& uri, UniValue params)
{
    JSONRPCRequest request;
    request.context = std::move(context);
    request.uri = uri;
    request.params = std::move(params);
    UniValue result;
    Entry(name).actor(request, result, true);
    return result;
}

UniValue Params(std::initializer_list<UniValue> values)
{
    UniValue params{UniValue::VType::Array};
    for (const UniValue& v : values) params.push_back(v);
    return params;
}

// Polls cond until it holds or the bound passes.
bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds bound = 30s)
{
    const auto end{std::chrono::steady_clock::now() + bound};
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class WalletEncryptRpcTest : public NodeWalletTest
{
protected:
    void SetUp() override
    {
        NodeWalletTest::SetUp();
        m_context.scheduler = &scheduler;
    }
};

// The scheduler thread also delivers the validation signals: a relock that
// waited there for a rescan's mutex would stall block processing.
TEST_F(WalletEncryptRpcTest, RelockNeverWaitsOnTheSchedulerThread)
{
    const auto wallet{Create("enc", 0, "pass")};
    ASSERT_TRUE(wallet);
    ASSERT_TRUE(wallet->IsLocked());

    std::mutex m;
    std::condition_variable cv;
    bool held{false};
    bool release{false};
    std::thread holder{[&] {
        LOCK(wallet->m_key_material_mutex);
        std::unique_lock lock{m};
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    }};
    const auto let_go{[&] {
        {
            std::lock_guard lock{m};
            release = true;
        }
        cv.notify_all();
    }};
    {
        std::unique_lock lock{m};
        cv.wait(lock, [&] { return held; });
    }

    // Due at once; the probe is queued after it.
    Call("walletpassphrase", &m_context, "/wallet/enc", Params({"pass", 0}));
    std::promise<void> probe;
    scheduler.schedule([&] { probe.set_value(); }, std::chrono::steady_clock::now());
    const bool probe_ran{probe.get_future().wait_for(30s) == std::future_status::ready};
    EXPECT_TRUE(probe_ran);
    EXPECT_FALSE(wallet->IsLocked());

    let_go();
    holder.join();
    // The task came back within a second; two cover it whatever the load.
    scheduler.MockForward(2s);
    EXPECT_TRUE(WaitFor([&] { return wallet->IsLocked(); }));
    EXPECT_EQ(WITH_LOCK(wallet->m_wallet_mutex, return wallet->m_relock_time), 0);
}

// A retried task still acts only for its own unlock: a later
// walletpassphrase voids it while it waits.
TEST_F(WalletEncryptRpcTest, RetriedRelockHonoursANewerUnlock)
{
    const auto wallet{Create("enc", 0, "pass")};
    ASSERT_TRUE(wallet);
    std::promise<void> go;
    std::shared_future<void> released{go.get_future().share()};
    std::promise<void> locked_promise;
    std::thread holder{[&] {
        LOCK(wallet->m_key_material_mutex);
        locked_promise.set_value();
        released.wait();
    }};
    locked_promise.get_future().wait();

    Call("walletpassphrase", &m_context, "/wallet/enc", Params({"pass", 0}));
    // Let the first task run, fail to get the mutex and queue itself again.
    std::promise<void> probe;
    scheduler.schedule([&] { probe.set_value(); }, std::chrono::steady_clock::now());
    ASSERT_EQ(probe.get_future().wait_for(30s), std::future_status::ready);
    Call("walletpassphrase", &m_context, "/wallet/enc", Params({"pass", 3000}));
    go.set_value();
    holder.join();

    scheduler.MockForward(2s);
    std::promise<void> after;
    scheduler.schedule([&] { after.set_value(); }, std::chrono::steady_clock::now());
    ASSERT_EQ(after.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(wallet->IsLocked());
    EXPECT_GT(WITH_LOCK(wallet->m_wallet_mutex, return wallet->m_relock_time), 0);
}

TEST_F(WalletEncryptRpcTest, MissingContextComesFirst)
{
    ASSERT_TRUE(Create("w1", 0, "pass"));
    const fs::path backup{WalletDir() / "w1" / "wallet.dat"};
    struct Case {
        const char* command;
        const char* uri;
        UniValue params;
    };
    const Case cases[]{
        {"encryptwallet", "/wallet/w1", Params({"x"})},
        {"walletpassphrase", "/wallet/w1", Params({"pass", 10})},
        {"walletpassphrasechange", "/wallet/w1", Params({"pass", "new"})},
        {"walletlock", "/wallet/w1", Params({})},
        {"backupwallet", "/wallet/w1", Params({fs::PathToUtf8(WalletDir() / "copy.dat")})},
        {"restorewallet", "/", Params({"w2", fs::PathToUtf8(backup)})},
    };
    for (const Case& c : cases) {
        try {
            Call(c.command, std::any{}, c.uri, c.params);
            ADD_FAILURE() << c.command << " did not fail";
        } catch (const UniValue& e) {
            EXPECT_EQ(e["code"].get_int<int>(), RPC_ERR_INTERNAL) << c.command;
            EXPECT_EQ(e["message"].get_str(), "Wallet context not found") << c.command;
        }
    }
    EXPECT_FALSE(fs::exists(WalletDir() / "copy.dat"));
    EXPECT_FALSE(fs::exists(WalletDir() / "w2"));
}

// No JSON text decodes to bytes that are not UTF-8, so only an in-process
// caller reaches this check; it comes before anything is touched.
TEST_F(WalletEncryptRpcTest, RestoreRefusesABackupPathThatIsNotUtf8)
{
    auto wallet{Create("w1")};
    ASSERT_TRUE(wallet);
    Unload(std::move(wallet));
    const std::string backup{fs::PathToUtf8(WalletDir() / "w1" / "wallet.dat")};
    for (const std::string& bad : {backup + "\xff", backup + "\xed\xb3\xbf", std::string{"\xc3"}}) {
        EXPECT_THROW(Call("restorewallet", &m_context, "/", Params({"w2", bad})), std::runtime_error);
    }
    EXPECT_FALSE(fs::exists(WalletDir() / "w2"));
    EXPECT_EQ(Call("restorewallet", &m_context, "/", Params({"w2", backup}))["name"].get_str(), "w2");
}

} // namespace
