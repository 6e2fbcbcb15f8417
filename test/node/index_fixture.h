// A regtest node for the index tests: a chain state from the kernel test
// fixture (blocks in real files, coins and block tree in memory), validation
// signals on a running "scheduler" thread, and a node context that the
// indexes reach through the real chain adapter. ExtraDataDir() gives a second
// context over the same chain with its own data directory, for clean builds
// to compare against.
#ifndef VELTRIX_TEST_NODE_INDEX_FIXTURE_H
#define VELTRIX_TEST_NODE_INDEX_FIXTURE_H

#include <kernel/chain_fixture.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <interfaces/chain.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/warnings.h>
#include <scheduler.h>
#include <script/script.h>
#include <util/threadnames.h>
#include <util/translation.h>
#include <validationinterface.h>

#include <boost/signals2/connection.hpp>

#include <lib/tempdir.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace indextest {

// One node context over a shared chain state manager and validation signals.
struct TestNode {
    testlib::TempDir datadir;
    ArgsManager args;
    node::NodeContext node;
    std::atomic<int> shutdown_requests{0};

    TestNode(ChainstateManager& chainman, std::unique_ptr<ValidationSignals>& signals)
    {
        args.ForceSetArg("-datadir", fs::PathToUtf8(datadir.path()));
        node.args = &args;
        node.chainman.reset(&chainman);
        node.validation_signals.reset(signals.get());
        node.warnings = std::make_unique<node::Warnings>();
        node.shutdown_request = [this] {
            ++shutdown_requests;
            return true;
        };
    }
    ~TestNode()
    {
        // Borrowed from the fixture.
        (void)node.chainman.release();
        (void)node.validation_signals.release();
    }
    std::unique_ptr<interfaces::Chain> Chain() { return interfaces::MakeChain(node); }
};

class IndexFixture
{
public:
    CScheduler scheduler;
    std::unique_ptr<ValidationSignals> signals;
    std::optional<testlib::ChainSetup> chain;
    std::optional<TestNode> test_node;

    IndexFixture()
    {
        SelectBaseParams(ChainType::REGTEST);
        signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));
        scheduler.m_service_thread = std::thread([this] {
            util::ThreadRename("scheduler");
            scheduler.serviceQueue();
        });
        chain.emplace(0, signals.get());
        test_node.emplace(*chain->chainman, signals);
    }
    ~IndexFixture()
    {
        signals->SyncWithValidationInterfaceQueue();
        test_node.reset();
        chain.reset();
        scheduler.stop();
        signals->FlushBackgroundCallbacks();
    }

    node::NodeContext& Node() { return test_node->node; }
    std::unique_ptr<interfaces::Chain> Chain() { return test_node->Chain(); }
    fs::path NetDir() { return test_node->args.GetDataDirNet(); }

    std::unique_ptr<TestNode> ExtraDataDir() { return std::make_unique<TestNode>(*chain->chainman, signals); }

    void Sync() { signals->SyncWithValidationInterfaceQueue(); }

    void Reconsider(CBlockIndex* index)
    {
        {
            LOCK(cs_main);
            chain->Active().ResetBlockFailureFlags(index);
            chain->chainman->RecalculateBestHeader();
        }
        BlockValidationState state;
        ASSERT_TRUE(chain->Active().ActivateBestChain(state));
    }
    void Invalidate(CBlockIndex* index)
    {
        BlockValidationState state;
        ASSERT_TRUE(chain->Active().InvalidateBlock(state, index));
        ASSERT_TRUE(chain->Active().ActivateBestChain(state));
    }
};

// Collects the messages shown to the user (init errors, fatal errors).
struct MessageCapture {
    std::string text;
    boost::signals2::scoped_connection connection;
    MessageCapture()
        : connection{g_ui_interface.ThreadSafeMessageBox_connect([this](const bilingual_str& message, unsigned int) {
              text += message.original + "\n";
              return false;
          })}
    {
    }
};

// Waits for the sync thread to latch: the walk ends on its own, so this is
// a wait for an event, not for time.
template <typename Index>
void WaitSynced(Index& index)
{
    while (!index.BlockUntilSyncedToCurrentChain()) std::this_thread::yield();
}

} // namespace indextest

#endif // VELTRIX_TEST_NODE_INDEX_FIXTURE_H
