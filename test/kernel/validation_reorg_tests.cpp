// Chain activation across competing branches: reorganisations of 1, 10 and
// 100 blocks, first-seen at equal work, invalidation, reconsideration and
// precious blocks, with the block index check after every step and the
// coins compared by a hash over the whole set.
#include "chain_fixture.h"

#include <lib/logcapture.h>

#include <scheduler.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace testlib;

namespace {

void Reconsider(ChainSetup& setup, CBlockIndex* index)
{
    {
        LOCK(cs_main);
        setup.Active().ResetBlockFailureFlags(index);
        setup.chainman->RecalculateBestHeader();
    }
    BlockValidationState state;
    ASSERT_TRUE(setup.Active().ActivateBestChain(state));
}

class ReorgTest : public ::testing::TestWithParam<int>
{
};

TEST_P(ReorgTest, MoreWorkReplacesTheTipAndEqualWorkKeepsTheFirst)
{
    const int depth = GetParam();
    ChainSetup setup;
    const auto base = setup.Extend(setup.Tip(), 3);
    const CBlockIndex* fork = setup.Tip();
    const uint256 fork_coins = setup.UtxoHash();

    const auto a = setup.Extend(fork, depth);
    const CBlockIndex* a_tip = setup.Tip();
    ASSERT_EQ(a_tip->GetBlockHash(), a.back()->GetHash());
    const uint256 a_coins = setup.UtxoHash();

    // A competing branch of equal work does not move the tip.
    const auto b = setup.Extend(fork, depth);
    EXPECT_EQ(setup.Tip(), a_tip);
    EXPECT_EQ(setup.UtxoHash(), a_coins);

    // One more block on it does, disconnecting the whole first branch.
    auto b_more = setup.Mine(setup.Lookup(b.back()->GetHash()));
    ASSERT_TRUE(setup.chainman->ProcessNewBlock(b_more, true, true, nullptr));
    EXPECT_EQ(setup.Tip()->GetBlockHash(), b_more->GetHash());
    EXPECT_EQ(setup.Height(), fork->nHeight + depth + 1);
    const uint256 b_coins = setup.UtxoHash();
    EXPECT_NE(b_coins, a_coins);

    // Back down to the fork through the undo data: the coins there again.
    BlockValidationState state;
    ASSERT_TRUE(setup.Active().InvalidateBlock(state, setup.Lookup(b.front()->GetHash())));
    // Branch a is a candidate again and wins, having the most work left.
    ASSERT_TRUE(setup.Active().ActivateBestChain(state));
    EXPECT_EQ(setup.Tip(), a_tip);
    EXPECT_EQ(setup.UtxoHash(), a_coins);
    ASSERT_TRUE(setup.Active().InvalidateBlock(state, setup.Lookup(a.front()->GetHash())));
    EXPECT_EQ(setup.Tip(), fork);
    EXPECT_EQ(setup.UtxoHash(), fork_coins);

    Reconsider(setup, setup.Lookup(b.front()->GetHash()));
    EXPECT_EQ(setup.Tip()->GetBlockHash(), b_more->GetHash());
    EXPECT_EQ(setup.UtxoHash(), b_coins);
}

INSTANTIATE_TEST_SUITE_P(Depths, ReorgTest, ::testing::Values(1, 10, 100));

TEST(ValidationInvalidateTest, InvalidateReconsiderAndPrecious)
{
    ChainSetup setup;
    CBlockIndex* genesis = setup.Tip();
    BlockValidationState state;
    // Genesis cannot be invalidated and nothing changes.
    EXPECT_FALSE(setup.Active().InvalidateBlock(state, genesis));
    EXPECT_EQ(state.GetRejectReason(), "Cannot invalidate genesis block");
    EXPECT_EQ(setup.Tip(), genesis);
    EXPECT_FALSE(genesis->nStatus & BLOCK_FAILED_VALID);
    state = {};

    const auto chain = setup.Extend(genesis, 6);
    CBlockIndex* second = setup.Lookup(chain[1]->GetHash());
    // A headers-only child of the tip with more work.
    CBlockHeader header = setup.Mine(setup.Tip())->GetBlockHeader();
    ASSERT_TRUE(setup.chainman->ProcessNewBlockHeaders({&header, 1}, true, state));
    EXPECT_EQ(setup.chainman->m_best_header->GetBlockHash(), header.GetHash());

    // Invalidating block 2 disconnects five blocks and fails every descendant.
    ASSERT_TRUE(setup.Active().InvalidateBlock(state, second));
    EXPECT_EQ(setup.Height(), 1);
    for (const auto& b : chain) {
        const CBlockIndex* e = setup.Lookup(b->GetHash());
        EXPECT_EQ(bool(e->nStatus & BLOCK_FAILED_VALID), e->nHeight >= 2) << e->nHeight;
    }
    EXPECT_TRUE(setup.Lookup(header.GetHash())->nStatus & BLOCK_FAILED_VALID);
    EXPECT_EQ(setup.chainman->m_best_header, setup.Tip());
    EXPECT_EQ(setup.chainman->m_best_invalid, second);

    // A side branch from block 1 with one block becomes the tip; invalidating a
    // block that is not in the chain marks it and disconnects nothing.
    auto side = setup.Extend(setup.Tip(), 2);
    EXPECT_EQ(setup.Height(), 3);
    auto side_child = setup.Mine(setup.Lookup(side[0]->GetHash()));
    ASSERT_TRUE(setup.chainman->ProcessNewBlock(side_child, true, true, nullptr));
    CBlockIndex* side_child_index = setup.Lookup(side_child->GetHash());
    ASSERT_TRUE(setup.Active().InvalidateBlock(state, side_child_index));
    EXPECT_EQ(setup.Height(), 3);
    EXPECT_TRUE(side_child_index->nStatus & BLOCK_FAILED_VALID);

    // Reconsidering block 4 clears it and its ancestors, not the sibling branch.
    Reconsider(setup, setup.Lookup(chain[3]->GetHash()));
    EXPECT_EQ(setup.Tip()->GetBlockHash(), chain.back()->GetHash());
    EXPECT_TRUE(side_child_index->nStatus & BLOCK_FAILED_VALID);
    EXPECT_FALSE(setup.Lookup(chain.back()->GetHash())->nStatus & BLOCK_FAILED_VALID);
    // The failed entry with most work is on the sibling branch and stays;
    // reconsidering that branch clears it.
    EXPECT_EQ(setup.chainman->m_best_invalid, side_child_index);
    Reconsider(setup, side_child_index);
    EXPECT_EQ(setup.chainman->m_best_invalid, nullptr);
    EXPECT_EQ(setup.Tip()->GetBlockHash(), chain.back()->GetHash());

    // Two equal-work tips: precious picks, and picking again switches back.
    CBlockIndex* first_tip = setup.Tip();
    auto rival = setup.Mine(first_tip->pprev);
    ASSERT_TRUE(setup.chainman->ProcessNewBlock(rival, true, true, nullptr));
    CBlockIndex* rival_index = setup.Lookup(rival->GetHash());
    EXPECT_EQ(setup.Tip(), first_tip);
    ASSERT_TRUE(setup.Active().PreciousBlock(state, rival_index));
    EXPECT_EQ(setup.Tip(), rival_index);
    EXPECT_EQ(rival_index->nSequenceId, -1);
    ASSERT_TRUE(setup.Active().PreciousBlock(state, first_tip));
    EXPECT_EQ(setup.Tip(), first_tip);
    EXPECT_EQ(first_tip->nSequenceId, -2);
    // Less work than the tip: nothing happens.
    ASSERT_TRUE(setup.Active().PreciousBlock(state, second->pprev));
    EXPECT_EQ(setup.Tip(), first_tip);
}

// Records the order of the validation events of one activation.
struct EventLog : CValidationInterface {
    std::mutex m;
    std::vector<std::string> sync_events, queued_events;
    void Add(std::vector<std::string>& v, std::string s)
    {
        std::lock_guard lock{m};
        v.push_back(std::move(s));
    }
    void BlockChecked(const std::shared_ptr<const CBlock>&, const BlockValidationState& s) override { Add(sync_events, "checked " + s.ToString()); }
    void ActiveTipChange(const CBlockIndex& tip, bool) override { Add(sync_events, "tip " + std::to_string(tip.nHeight)); }
    void NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>&) override { Add(sync_events, "pow " + std::to_string(index->nHeight)); }
    void BlockConnected(const kernel::ChainstateRole&, const std::shared_ptr<const CBlock>&, const CBlockIndex* index) override
    {
        // Queued events run on the scheduler thread and may take cs_main:
        // activation never waits for them while holding it.
        LOCK(cs_main);
        Add(queued_events, "connected " + std::to_string(index->nHeight));
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>&, const CBlockIndex* index) override
    {
        Add(queued_events, "disconnected " + std::to_string(index->nHeight));
    }
    void UpdatedBlockTip(const CBlockIndex* tip, const CBlockIndex* fork, bool) override
    {
        Add(queued_events, "updated " + std::to_string(tip->nHeight) + " fork " + std::to_string(fork ? fork->nHeight : -1));
    }
};

TEST(ValidationSignalsOrderTest, ReorganisationEventsArriveInOrder)
{
    CScheduler scheduler;
    scheduler.m_service_thread = std::thread([&] { scheduler.serviceQueue(); });
    auto signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));
    {
        ChainSetup setup(0, signals.get());
        const CBlockIndex* genesis = setup.Tip();
        auto a = setup.Extend(genesis, 2);
        signals->SyncWithValidationInterfaceQueue();
        EventLog log;
        signals->RegisterValidationInterface(&log);
        // Two blocks on genesis, then one more: a reorganisation of two.
        auto b1 = setup.Mine(genesis);
        ASSERT_TRUE(setup.chainman->ProcessNewBlock(b1, true, true, nullptr));
        auto b2 = setup.Mine(setup.Lookup(b1->GetHash()));
        ASSERT_TRUE(setup.chainman->ProcessNewBlock(b2, true, true, nullptr));
        auto b3 = setup.Mine(setup.Lookup(b2->GetHash()));
        ASSERT_TRUE(setup.chainman->ProcessNewBlock(b3, true, true, nullptr));
        signals->SyncWithValidationInterfaceQueue();
        signals->UnregisterValidationInterface(&log);
        const std::vector<std::string> queued{"disconnected 2", "disconnected 1", "connected 1", "connected 2", "connected 3", "updated 3 fork 0"};
        EXPECT_EQ(log.queued_events, queued);
        const std::vector<std::string> sync{"checked Valid", "checked Valid", "checked Valid", "tip 3"};
        EXPECT_EQ(log.sync_events, sync);
    }
    scheduler.stop();
    signals->FlushBackgroundCallbacks();
}

TEST(ValidationSignalsOrderTest, RefusedBlocksAndNewBlocksOutsideInitialDownload)
{
    CScheduler scheduler;
    scheduler.m_service_thread = std::thread([&] { scheduler.serviceQueue(); });
    auto signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));
    {
        ChainSetup setup(0, signals.get());
        setup.Extend(setup.Tip(), 1);
        // Leave initial download: the next tip is recent.
        SetMockTime(int64_t{setup.Tip()->nTime} + 10);
        setup.Extend(setup.Tip(), 1);
        ASSERT_FALSE(setup.chainman->IsInitialBlockDownload());
        signals->SyncWithValidationInterfaceQueue();
        EventLog log;
        signals->RegisterValidationInterface(&log);
        // A block with a wrong merkle root is refused before storage.
        auto mutated = setup.Mine(setup.Tip());
        mutated->hashMerkleRoot = uint256{};
        Solve(*mutated, RegtestParams().GetConsensus());
        EXPECT_FALSE(setup.chainman->ProcessNewBlock(mutated, true, true, nullptr));
        // A good block extending the tip is announced before it is connected.
        auto good = setup.Mine(setup.Tip());
        EXPECT_TRUE(setup.chainman->ProcessNewBlock(good, true, true, nullptr));
        signals->SyncWithValidationInterfaceQueue();
        signals->UnregisterValidationInterface(&log);
        const std::vector<std::string> sync{"checked bad-txnmrklroot, hashMerkleRoot mismatch", "pow 3", "checked Valid", "tip 3"};
        EXPECT_EQ(log.sync_events, sync);
    }
    scheduler.stop();
    signals->FlushBackgroundCallbacks();
}


// The lowest block of a batch fails to connect: the whole batch is invalid,
// and its highest block is what the best-invalid entry and the fork warning
// see.
TEST(ValidationActivationTest, FailedBatchReportsItsHighestBlock)
{
    ChainSetup setup;
    setup.Extend(setup.Tip(), 5);
    const CBlockIndex* tip = setup.Tip();
    // The first block claims one tovin too much; ten valid blocks stand on it.
    std::vector<std::shared_ptr<CBlock>> branch;
    const CBlockIndex* prev = tip;
    for (int i = 0; i < 11; ++i) {
        auto block = setup.Build(prev, {}, i == 0 ? 1 : 0);
        ChainSetup::Finish(*block);
        BlockValidationState state;
        ASSERT_TRUE(setup.chainman->ProcessNewBlockHeaders({{block->GetBlockHeader()}}, true, state, &prev)) << state.ToString();
        branch.push_back(block);
    }
    // The blocks above the first arrive before it: nothing can connect yet.
    for (size_t i = 1; i < branch.size(); ++i) ASSERT_TRUE(setup.chainman->ProcessNewBlock(branch[i], true, true, nullptr));
    ASSERT_EQ(setup.Tip(), tip);
    testlib::LogCapture log;
    setup.chainman->ProcessNewBlock(branch[0], true, true, nullptr);
    EXPECT_EQ(setup.Tip(), tip);
    LOCK(cs_main);
    const CBlockIndex* highest{setup.chainman->m_blockman.LookupBlockIndex(branch.back()->GetHash())};
    ASSERT_NE(highest, nullptr);
    EXPECT_EQ(setup.chainman->m_best_invalid, highest);
    for (const auto& b : branch) {
        EXPECT_TRUE(setup.chainman->m_blockman.LookupBlockIndex(b->GetHash())->nStatus & BLOCK_FAILED_VALID);
    }
    EXPECT_NE(log.Take().find("Found invalid chain more than 6 blocks longer than our best chain"), std::string::npos);
}

} // namespace
