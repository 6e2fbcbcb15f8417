// The GUI program's init object: what it answers about the process, the
// refusals it inherits, and the assertions that guard its one-per-process
// life.
#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/init.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <node/context.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

TEST(GuiInitTests, AnswersForTheGuiProgram)
{
    const auto init{interfaces::MakeGuiInit(0, nullptr)};
    EXPECT_STREQ(init->exeName(), "veltrix-qt");
    EXPECT_FALSE(init->canListenIpc());
    EXPECT_EQ(init->ipc(), nullptr);
    try {
        init->makeMiningOld2();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Old mining interface (@2) not supported. Please update your client!");
    }
    // The node it makes runs over the context it owns, which points back.
    const auto node{init->makeNode()};
    node::NodeContext* context{node->context()};
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->init_interface, init.get());
    EXPECT_EQ(context->args, &g_args);
    EXPECT_NE(context->shutdown_signal, nullptr);
    EXPECT_FALSE(node->shutdownRequested());
    node->startShutdown();
    EXPECT_TRUE(node->shutdownRequested());
}

TEST(GuiInitDeathTest, OncePerProcessAndNeedsTheOptionManager)
{
    EXPECT_DEATH(
        {
            const auto first{interfaces::MakeGuiInit(0, nullptr)};
            const auto second{interfaces::MakeGuiInit(0, nullptr)};
        },
        "g_shutdown");
    EXPECT_DEATH(
        {
            const auto init{interfaces::MakeGuiInit(0, nullptr)};
            const auto node{init->makeNode()};
            const auto chain{init->makeChain()};
            node->context()->args = nullptr;
            init->makeWalletLoader(*chain);
        },
        "m_node.args");
}

} // namespace
