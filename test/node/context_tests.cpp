#include <common/args.h>
#include <json/univalue.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <rpc/server_util.h>
#include <util/signalinterrupt.h>

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <string>

namespace {

// The error object the call throws, or null when it did not throw one.
UniValue ThrownError(const std::function<void()>& call)
{
    try {
        call();
    } catch (const UniValue& error) {
        return error;
    }
    return {};
}

void ExpectError(const std::function<void()>& call, int code, const std::string& message, const std::string& name)
{
    const UniValue error{ThrownError(call)};
    ASSERT_TRUE(error.is_object()) << name;
    EXPECT_EQ(error.find_value("code").get_int<int>(), code) << name;
    EXPECT_EQ(error.find_value("message").get_str(), message) << name;
}

TEST(NodeContextTests, EveryAccessorOnAnEmptyContextThrowsItsError)
{
    node::NodeContext node;
    const std::any context{&node};
    struct Case {
        const char* name;
        std::function<void()> call;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"EnsureArgs", [&] { EnsureArgs(node); }, -32603, "Node args not found"},
        {"EnsureMemPool", [&] { EnsureMemPool(node); }, -33, "Mempool disabled or instance not found"},
        {"EnsureBanman", [&] { EnsureBanman(node); }, -20, "Error: Ban database not loaded"},
        {"EnsureChainman", [&] { EnsureChainman(node); }, -32603, "Node chainman not found"},
        {"EnsureFeeEstimator", [&] { EnsureFeeEstimator(node); }, -32603, "Fee estimation disabled"},
        {"EnsureConnman", [&] { EnsureConnman(node); }, -31, "Error: Peer-to-peer functionality missing or disabled"},
        {"EnsurePeerman", [&] { EnsurePeerman(node); }, -31, "Error: Peer-to-peer functionality missing or disabled"},
        {"EnsureAddrman", [&] { EnsureAddrman(node); }, -31, "Error: Address manager functionality missing or disabled"},
        {"EnsureMining", [&] { EnsureMining(node); }, -32603, "Node miner not found"},
        {"EnsureAnyArgs", [&] { EnsureAnyArgs(context); }, -32603, "Node args not found"},
        {"EnsureAnyMemPool", [&] { EnsureAnyMemPool(context); }, -33, "Mempool disabled or instance not found"},
        {"EnsureAnyBanman", [&] { EnsureAnyBanman(context); }, -20, "Error: Ban database not loaded"},
        {"EnsureAnyChainman", [&] { EnsureAnyChainman(context); }, -32603, "Node chainman not found"},
        {"EnsureAnyFeeEstimator", [&] { EnsureAnyFeeEstimator(context); }, -32603, "Fee estimation disabled"},
        {"EnsureAnyAddrman", [&] { EnsureAnyAddrman(context); }, -31,
         "Error: Address manager functionality missing or disabled"},
    };
    for (const auto& c : cases) ExpectError(c.call, c.code, c.message, c.name);

    ArgsManager args;
    node.args = &args;
    EXPECT_EQ(&EnsureAnyArgs(context), &args);
    EXPECT_EQ(&EnsureAnyNodeContext(context), &node);
}

TEST(NodeContextTests, RequestContextMustHoldANodeContextPointer)
{
    node::NodeContext* null_node{nullptr};
    const std::any contexts[] = {std::any{}, std::any{std::in_place_type<std::string>, "node"}, std::any{null_node},
                                 std::any{std::make_shared<int>(1)}};
    for (const auto& context : contexts) {
        ExpectError([&] { EnsureAnyNodeContext(context); }, -32603, "Node context not found", context.type().name());
        // The context check comes before the component's own.
        ExpectError([&] { EnsureAnyMemPool(context); }, -32603, "Node context not found", context.type().name());
    }
    // NodeContext cannot be copied, so "held by value" means a pointer to a
    // const context or a reference wrapper: neither is accepted either.
    node::NodeContext node;
    const node::NodeContext* const_node{&node};
    ExpectError([&] { EnsureAnyNodeContext(std::any{const_node}); }, -32603, "Node context not found", "const");
    ExpectError([&] { EnsureAnyNodeContext(std::any{std::ref(node)}); }, -32603, "Node context not found", "ref");
}

TEST(NodeContextTests, FreshContextIsEmptyAndFreesNoBorrowedObject)
{
    ArgsManager args;
    util::SignalInterrupt signal;
    {
        node::NodeContext node;
        EXPECT_FALSE(node.shutdown_request);
        EXPECT_EQ(node.exit_code, 0);
        EXPECT_FALSE(node.init_load_thread.joinable());
        EXPECT_TRUE(node.enabled_indexes.empty() && node.chain_client_list.empty());
        node.rpc_interruption_point(); // set, does nothing
        node.args = &args;
        node.shutdown_signal = &signal;
        node.warnings = std::make_unique<node::Warnings>();
        node.notifications =
            std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_code, *node.warnings);
    }
    // Borrowed objects are still alive and usable.
    args.ForceSetArg("-x", "1");
    EXPECT_TRUE(args.IsArgSet("-x"));
    EXPECT_FALSE(static_cast<bool>(signal));
}

} // namespace
