// Start-up's check that every lagging index can be caught up from the block
// and undo data still on disk. Pruning is stood in for by clearing a block's
// status bits, so the check sees exactly the gap a test makes.
#include "index_fixture.h"

#include <chain.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <init.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using indextest::IndexFixture;
using indextest::MessageCapture;

class IndexStartTest : public IndexFixture, public ::testing::Test
{
};

TEST_F(IndexStartTest, LaggingIndexesNeedTheirDataOnDisk)
{
    // The indexes made below are new and start behind the whole chain, so the gap at height 5 lies
    // among the blocks they still need.
    chain->Extend(chain->Tip(), 12);
    CBlockIndex* const gap{WITH_LOCK(cs_main, return chain->chainman->ActiveChain()[5])};
    const std::string beyond{" best block of the index goes beyond pruned data"};
    const std::string advice{". Please disable the index or reindex (which will download the whole blockchain again)\n"};
    struct Case {
        const char* name;
        bool txindex;
        bool coinstats;
        // Status bits taken from the block at height 5 for this case; 0 leaves it whole.
        uint32_t cleared;
        bool ok;
        std::string message;
    };
    const Case cases[]{
        {"nothing pruned", true, true, 0, true, ""},
        {"txindex needs no undo data", true, false, BLOCK_HAVE_UNDO, true, ""},
        {"coinstats needs undo data", false, true, BLOCK_HAVE_UNDO, false, "coinstatsindex" + beyond + " (including undo data)" + advice},
        {"undo check comes first", true, true, BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO, false,
         "coinstatsindex" + beyond + " (including undo data)" + advice},
        {"block data", true, false, BLOCK_HAVE_DATA, false, "txindex" + beyond + advice},
    };
    for (const auto& c : cases) {
        // A fresh directory for each case, so no index finds progress stored by an earlier one. It
        // is declared before the indexes and so outlives them.
        testlib::TempDir datadir;
        auto node_args{std::make_unique<ArgsManager>()};
        node_args->ForceSetArg("-datadir", fs::PathToUtf8(datadir.path()));
        // The node keeps a plain pointer, so it is set back at the end of the loop body, before
        // node_args is destroyed.
        Node().args = node_args.get();
        std::unique_ptr<TxIndex> tx;
        std::unique_ptr<CoinStatsIndex> stats;
        if (c.txindex) tx = std::make_unique<TxIndex>(Chain(), 1 << 20);
        if (c.coinstats) stats = std::make_unique<CoinStatsIndex>(Chain(), 0);
        // An index the case does not use is a null pointer here and is skipped.
        for (BaseIndex* index : std::initializer_list<BaseIndex*>{tx.get(), stats.get()}) {
            if (!index) continue;
            ASSERT_TRUE(index->Init()) << c.name;
            Node().enabled_indexes.push_back(index);
        }
        WITH_LOCK(cs_main, gap->nStatus &= ~c.cleared);
        MessageCapture messages;
        EXPECT_EQ(StartIndexBackgroundSync(Node()), c.ok) << c.name;
        EXPECT_EQ(messages.text, c.message) << c.name;
        // Puts the bits back, as the cases share one chain and the next expects a whole block.
        WITH_LOCK(cs_main, gap->nStatus |= c.cleared);
        for (BaseIndex* index : Node().enabled_indexes) {
            index->Interrupt();
            index->Stop();
        }
        // The list holds plain pointers to tx and stats, which die with this iteration.
        Node().enabled_indexes.clear();
        Node().args = &test_node->args;
    }
}

} // namespace
