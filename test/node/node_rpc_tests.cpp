// The node command table in-process: the clock and scheduler controls with
// chain clients beside the node, and the failures of a node that lacks a
// component.
#include <chainparams.h>
#include <interfaces/chain.h>
#include <interfaces/init.h>
#include <kernel/chain.h>
#include <node/context.h>
#include <primitives/block.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <scheduler.h>
#include <util/time.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <node/rpc_call.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rpctest::Error;

// A chain client that moves the scheduler it was started on, as the wallet
// loader does, and records the mock times it is given.
class ClockClient : public interfaces::ChainClient
{
public:
    void registerRpcs() override {}
    bool verify() override { return true; }
    bool load() override { return true; }
    void start(CScheduler& scheduler) override { m_scheduler = &scheduler; }
    void stop() override {}
    void setMockTime(int64_t time) override { times.push_back(time); }
    void schedulerMockForward(std::chrono::seconds delta) override
    {
        ++forwards;
        m_scheduler->MockForward(delta);
    }
    const CScheduler* scheduler() const override { return m_scheduler; }

    std::vector<int64_t> times;
    int forwards{0};

private:
    CScheduler* m_scheduler{nullptr};
};

class NodeRpcTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        SelectParams(ChainType::REGTEST);
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    }

    void SetUp() override
    {
        RegisterNodeRPCCommands(table);
        node.scheduler = std::make_unique<CScheduler>();
        // The validation queue runs on its own serviced scheduler, so the
        // node's queue keeps its tasks where the test can read them.
        queue_scheduler.m_service_thread = std::thread{[this] { queue_scheduler.serviceQueue(); }};
        node.validation_signals =
            std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(queue_scheduler));
    }
    void TearDown() override
    {
        SetMockTime(0);
        // The queue's thread may still be finishing a run of the signals'
        // task runner: join it before the runner goes.
        queue_scheduler.stop();
        node.validation_signals.reset();
    }

    ClockClient& AddClient(CScheduler* started_on)
    {
        auto client{std::make_unique<ClockClient>()};
        if (started_on) client->start(*started_on);
        ClockClient& ref{*client};
        node.chain_client_list.push_back(std::move(client));
        return ref;
    }

    // How far in the future the node's earliest task is due.
    std::chrono::steady_clock::duration EarliestDue()
    {
        std::chrono::steady_clock::time_point first, last;
        EXPECT_GT(node.scheduler->GetQueueInfo(first, last), 0U);
        return first - std::chrono::steady_clock::now();
    }

    CRPCTable table;
    CScheduler queue_scheduler;
    node::NodeContext node;
};

TEST_F(NodeRpcTest, MockSchedulerMovesASharedSchedulerOnce)
{
    ClockClient& shared{AddClient(node.scheduler.get())};
    CScheduler own;
    ClockClient& separate{AddClient(&own)};
    ClockClient& unstarted{AddClient(nullptr)};

    node.scheduler->schedule([] {}, std::chrono::steady_clock::now() + 61s);
    own.schedule([] {}, std::chrono::steady_clock::now() + 61s);
    EXPECT_TRUE(rpctest::Call(table, "mockscheduler", "[60]", &node).is_null());

    // Moved by 60 s, not twice: still about a second away.
    const auto due{EarliestDue()};
    EXPECT_GT(due, 0s);
    EXPECT_LE(due, 1s);
    EXPECT_EQ(shared.forwards, 0);
    EXPECT_EQ(separate.forwards, 1);
    EXPECT_EQ(unstarted.forwards, 0);
    std::chrono::steady_clock::time_point first, last;
    own.GetQueueInfo(first, last);
    EXPECT_LE(first - std::chrono::steady_clock::now(), 1s);
}

TEST_F(NodeRpcTest, MockSchedulerReturnsAfterTheValidationQueueDrained)
{
    struct Listener : CValidationInterface {
        std::atomic<int> flushed{0};
        void ChainStateFlushed(const kernel::ChainstateRole&, const CBlockLocator&) override { ++flushed; }
    } listener;
    node.validation_signals->RegisterValidationInterface(&listener);
    for (int i{0}; i < 50; ++i) node.validation_signals->ChainStateFlushed({}, CBlockLocator{});
    EXPECT_TRUE(rpctest::Call(table, "mockscheduler", "[1]", &node).is_null());
    EXPECT_EQ(listener.flushed.load(), 50);
    node.validation_signals->UnregisterValidationInterface(&listener);
}

TEST_F(NodeRpcTest, SetMockTimeReachesEveryClient)
{
    ClockClient& a{AddClient(node.scheduler.get())};
    ClockClient& b{AddClient(nullptr)};
    rpctest::Call(table, "setmocktime", "[1700000000]", &node);
    EXPECT_EQ(GetMockTime(), 1700000000s);
    rpctest::Call(table, "setmocktime", "[0]", &node);
    EXPECT_EQ(GetMockTime(), 0s);
    EXPECT_EQ(a.times, (std::vector<int64_t>{1700000000, 0}));
    EXPECT_EQ(b.times, a.times);

    // A refused time reaches nobody.
    EXPECT_EQ(Error(table, "setmocktime", "[-1]", &node).first, -8);
    EXPECT_EQ(a.times.size(), 2U);
}

// Missing components fail the call with -1 and an internal-check report
// naming the component; a context that is no node context with -32603.
TEST_F(NodeRpcTest, MissingComponents)
{
    const std::string bug{"Internal bug detected: "};
    struct Row {
        std::string method, params;
        std::function<void(node::NodeContext&)> strip;
        int code;
        std::string text;
    };
    const std::vector<Row> rows{
        {"mockscheduler", "[1]", [](node::NodeContext& n) { n.scheduler.reset(); }, -1, "node_context.scheduler"},
        {"mockscheduler", "[1]", [](node::NodeContext& n) { n.validation_signals.reset(); }, -1,
         "node_context.validation_signals"},
        {"echoipc", "[\"x\"]", [](node::NodeContext&) {}, -1, "node_context.init_interface"},
    };
    for (const Row& row : rows) {
        node::NodeContext bare;
        bare.scheduler = std::make_unique<CScheduler>();
        bare.validation_signals =
            std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(queue_scheduler));
        row.strip(bare);
        const auto [code, message]{Error(table, row.method, row.params, &bare)};
        EXPECT_EQ(code, row.code) << row.method << " " << row.text;
        EXPECT_TRUE(message.starts_with(bug)) << message;
        EXPECT_NE(message.find(row.text), std::string::npos) << message;
    }
    for (const char* method : {"mockscheduler", "echoipc"}) {
        EXPECT_EQ(Error(table, method, method == std::string{"echoipc"} ? "[\"x\"]" : "[1]", std::any{}).first,
                  -32603)
            << method;
    }
}

} // namespace
