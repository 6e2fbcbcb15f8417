#include "index_fixture.h"

#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <json/univalue.h>
#include <kernel/chain.h>
#include <kernel/mempool_entry.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using indextest::IndexFixture;

// Records the events the proxy forwards, as short texts.
struct Recorder : interfaces::Chain::Notifications {
    std::mutex mutex;
    std::vector<std::string> events;
    void Add(std::string event)
    {
        std::lock_guard lock{mutex};
        events.push_back(std::move(event));
    }
    std::vector<std::string> Events()
    {
        std::lock_guard lock{mutex};
        return events;
    }
    void transactionAddedToMempool(const CTransactionRef& tx) override { Add("add " + tx->GetHash().ToString().substr(0, 8)); }
    void transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason) override
    {
        Add("remove " + tx->GetHash().ToString().substr(0, 8));
    }
    void blockConnected(const kernel::ChainstateRole&, const interfaces::BlockInfo& block) override
    {
        Add("connect " + std::to_string(block.height));
    }
    void blockDisconnected(const interfaces::BlockInfo& block) override { Add("disconnect " + std::to_string(block.height)); }
};

CTransactionRef SomeTx(uint32_t n)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid{}, n});
    tx.vout.emplace_back(1000, testlib::kTrue);
    return std::make_shared<const CTransaction>(std::move(tx));
}

NewMempoolTransactionInfo Info(const CTransactionRef& tx)
{
    return {tx, 0, 100, 1, false, false, true, true};
}

class ChainNotificationsTest : public ::testing::Test, public IndexFixture
{
protected:
    std::unique_ptr<interfaces::Chain> iface{Chain()};
};

TEST_F(ChainNotificationsTest, ListenerSeesEventsInOrderUntilDisconnected)
{
    // The genesis block's event is still queued from the fixture.
    iface->waitForNotifications();
    auto recorder{std::make_shared<Recorder>()};
    auto handler{iface->handleNotifications(recorder)};
    const auto tx{SomeTx(1)};
    const std::string short_id{tx->GetHash().ToString().substr(0, 8)};

    chain->Extend(chain->Tip(), 1);
    Invalidate(chain->Tip());
    signals->TransactionAddedToMempool(Info(tx), 1);
    signals->TransactionRemovedFromMempool(tx, MemPoolRemovalReason::EXPIRY, 2);
    iface->waitForNotifications();
    EXPECT_EQ(recorder->Events(),
              (std::vector<std::string>{"connect 1", "disconnect 1", "add " + short_id, "remove " + short_id}));

    handler->disconnect();
    handler->disconnect();
    signals->TransactionAddedToMempool(Info(SomeTx(2)), 3);
    chain->Extend(chain->Tip(), 1);
    iface->waitForNotifications();
    EXPECT_EQ(recorder->Events().size(), 4u);
}

// Blocks its first mempool event until released.
struct Gate : interfaces::Chain::Notifications {
    std::promise<void> entered;
    std::atomic<bool> seen{false};
    std::shared_future<void> release;
    std::atomic<bool>& finished;
    std::atomic<bool>& destroyed;
    Gate(std::shared_future<void> release, std::atomic<bool>& finished, std::atomic<bool>& destroyed)
        : release{std::move(release)}, finished{finished}, destroyed{destroyed}
    {
    }
    ~Gate() override { destroyed = true; }
    void transactionAddedToMempool(const CTransactionRef&) override
    {
        if (!seen.exchange(true)) entered.set_value();
        release.wait();
        // A freed listener would be written here.
        finished = !destroyed;
    }
};

// A Gate listening and stuck in its first delivery, the queue behind it.
struct StuckGate {
    std::promise<void> release;
    std::atomic<bool> finished{false}, destroyed{false};
    std::shared_ptr<Gate> gate{std::make_shared<Gate>(release.get_future().share(), finished, destroyed)};
    std::unique_ptr<interfaces::Handler> handler;
    StuckGate(interfaces::Chain& iface, ValidationSignals& signals)
    {
        auto entered{gate->entered.get_future()};
        handler = iface.handleNotifications(gate);
        signals.TransactionAddedToMempool(Info(SomeTx(1)), 1);
        entered.wait();
    }
};

TEST_F(ChainNotificationsTest, DeliveryInFlightAtDisconnectCompletesAgainstLiveListener)
{
    StuckGate stuck{*iface, *signals};
    stuck.handler.reset();
    stuck.gate.reset();
    EXPECT_FALSE(stuck.destroyed);
    stuck.release.set_value();
    iface->waitForNotifications();
    EXPECT_TRUE(stuck.finished);
    EXPECT_TRUE(stuck.destroyed);
}

TEST_F(ChainNotificationsTest, WaitIfTipChangedWaitsOnlyForANewTip)
{
    StuckGate stuck{*iface, *signals};
    // The queue is stuck in the listener: waiting on it here would hang.
    iface->waitForNotificationsIfTipChanged(chain->Tip()->GetBlockHash());
    EXPECT_FALSE(stuck.finished);

    auto waiter{std::async(std::launch::async, [&] {
        iface->waitForNotificationsIfTipChanged(uint256{});
        return stuck.finished.load();
    })};
    stuck.release.set_value();
    EXPECT_TRUE(waiter.get());
}

TEST_F(ChainNotificationsTest, ListenerFromTipGetsTheChangesAfterItsTipOnly)
{
    iface->waitForNotifications();
    StuckGate stuck{*iface, *signals};
    // Queued behind the gate: the changes that led to the tip read below.
    chain->Extend(chain->Tip(), 2);
    signals->TransactionAddedToMempool(Info(SomeTx(2)), 2);

    auto recorder{std::make_shared<Recorder>()};
    std::optional<interfaces::BlockRef> tip;
    auto handler{iface->handleNotificationsFromTip(recorder, tip)};
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->height, 2);
    EXPECT_EQ(tip->hash, chain->Tip()->GetBlockHash());
    chain->Extend(chain->Tip(), 1);
    Invalidate(chain->Tip());
    stuck.release.set_value();
    iface->waitForNotifications();
    EXPECT_EQ(recorder->Events(), (std::vector<std::string>{"connect 3", "disconnect 3"}));
}

class RpcForwardingTest : public ChainNotificationsTest
{
protected:
    static CRPCCommand Command(std::function<bool(const JSONRPCRequest&, UniValue&, bool)> actor)
    {
        return CRPCCommand{"test", "forwardedcall", std::move(actor), {}, 0};
    }
    static UniValue Call()
    {
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
        JSONRPCRequest request;
        request.method = "forwardedcall";
        request.params = UniValue{UniValue::VType::Array};
        return g_rpc_table.execute(request);
    }
    static int ThrownCode()
    {
        try {
            Call();
        } catch (const UniValue& error) {
            return error.find_value("code").get_int<int>();
        }
        return 0;
    }
    static bool Listed()
    {
        const auto names{g_rpc_table.listCommands()};
        return std::find(names.begin(), names.end(), "forwardedcall") != names.end();
    }
};

TEST_F(RpcForwardingTest, WalletNotFoundPassesToTheNextClient)
{
    const CRPCCommand unknown_wallet{Command([](const JSONRPCRequest&, UniValue&, bool) -> bool {
        throw JSONRPCError(-18, "Requested wallet does not exist or is not loaded");
    })};
    const CRPCCommand answering{Command([](const JSONRPCRequest&, UniValue& result, bool) {
        result = UniValue{"second"};
        return true;
    })};
    {
        auto first{iface->handleRpc(unknown_wallet)};
        // Alone, the first is the last handler: the caller gets the -18.
        EXPECT_EQ(ThrownCode(), -18);
        auto second{iface->handleRpc(answering)};
        EXPECT_EQ(Call().get_str(), "second");

        // A disconnected handler passes every request on.
        first->disconnect();
        EXPECT_EQ(Call().get_str(), "second");
        EXPECT_TRUE(Listed());
    }
    // Both handlers gone: the method no longer answers.
    EXPECT_EQ(ThrownCode(), -32601);
}

} // namespace
