// The mining interface and its block templates over a real regtest chain,
// mempool and kernel notifications.
#include "mining_fixture.h"

#include <chainparams.h>
#include <consensus/merkle.h>
#include <hash.h>
#include <interfaces/mining.h>
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace {

using miningtest::CoinbaseFrom;
using miningtest::MiningSetup;

// Drives the node's mining interface from template to accepted block and checks the waits around
// it. The fixture's chain, mempool and notifications sit in one node context, so a block mined by
// the test reaches the interface's waits as a new tip. Tests of blocking calls run them on a
// second thread while the main thread mines or interrupts. The last two tests build their own
// contexts, one per chain type and one whose loaded flag is cleared by hand.
class MiningInterfaceTest : public ::testing::Test, public MiningSetup
{
protected:
    MiningInterfaceTest() : MiningSetup(105) { mining = Mining(); }
    // Destroyed before the fixture base takes its borrowed chain state and mempool back out of the
    // node context.
    std::unique_ptr<interfaces::Mining> mining;

    // Grinds the nonce for the template's block completed with coinbase.
    uint32_t Grind(interfaces::BlockTemplate& t, const CTransactionRef& coinbase, uint32_t version, uint32_t time)
    {
        // Works on a copy, so grinding leaves the template untouched until a solution is
        // submitted.
        CBlock block{t.getBlock()};
        // The nonce holds only for this coinbase, version and time, since all three feed the
        // header hash; the caller must submit the same values.
        node::AddMerkleRootAndCoinbase(block, coinbase, version, time, 0);
        testlib::Solve(block, chainman->GetConsensus());
        return block.nNonce;
    }
};

TEST_F(MiningInterfaceTest, TemplateSolvedAndSubmittedExtendsTheChain)
{
    const auto tx{PayFrom(1, 4000)};
    ASSERT_EQ(Submit(tx).m_result_type, MempoolAcceptResult::ResultType::VALID);
    const int height{Height()};
    auto t{mining->createNewBlock({}, /*cooldown=*/false)};
    ASSERT_TRUE(t);
    // One entry for two transactions: the coinbase is left out of both lists.
    EXPECT_EQ(t->getTxFees(), std::vector<CAmount>{4000});
    EXPECT_EQ(t->getTxSigops(), std::vector<int64_t>{1});
    const CBlockHeader header{t->getBlockHeader()};
    EXPECT_EQ(header.hashPrevBlock, Tip()->GetBlockHash());

    // A coinbase of the miner's own from the description, with its path.
    const node::CoinbaseTx desc{t->getCoinbaseTx()};
    const auto coinbase{CoinbaseFrom(desc, p2wpkh)};
    // The coinbase is the leftmost leaf, so the running hash stays the left operand at each level.
    // With one other transaction the path is a single sibling and the root is Hash(coinbase,
    // sibling).
    uint256 root{coinbase->GetHash().ToUint256()};
    for (const uint256& sibling : t->getCoinbaseMerklePath()) root = Hash(root, sibling);
    CBlock completed{t->getBlock()};
    completed.vtx[0] = coinbase;
    EXPECT_EQ(root, BlockMerkleRoot(completed));

    const uint32_t version{static_cast<uint32_t>(header.nVersion)};
    // One second past the template's time, so the later checks tell the submitted time from the
    // original one.
    const uint32_t time{header.nTime + 1};
    const uint32_t nonce{Grind(*t, coinbase, version, time)};
    EXPECT_TRUE(t->submitSolution(version, time, nonce, coinbase));
    EXPECT_EQ(Height(), height + 1);
    // A submission is written back into the template, so its block now hashes to the new tip.
    EXPECT_EQ(Tip()->GetBlockHash(), t->getBlock().GetHash());
    const CBlock block{t->getBlock()};
    EXPECT_EQ(block.vtx[0]->GetHash(), coinbase->GetHash());
    EXPECT_EQ(block.vtx[1]->GetHash(), tx->GetHash());
    EXPECT_EQ(static_cast<uint32_t>(block.nVersion), version);
    EXPECT_EQ(block.nTime, time);
    EXPECT_EQ(block.nNonce, nonce);
    EXPECT_EQ(block.hashMerkleRoot, root);
    EXPECT_FALSE(InPool(tx));
}

TEST_F(MiningInterfaceTest, ReservedWeight)
{
    node::BlockCreateOptions options;
    // One below the minimum of 2000, which itself is accepted further down.
    options.block_reserved_weight = 1999;
    try {
        (void)mining->createNewBlock(options, false);
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "block_reserved_weight (1999) must be at least 2000 weight units");
    }
    options.block_reserved_weight = 2000;
    EXPECT_TRUE(mining->createNewBlock(options, false));
    // The mempool is empty, so the block weighs exactly its reserve.
    EXPECT_EQ(node::BlockAssembler::m_last_block_weight, 2000);
    // Unset: the node's option.
    args.ForceSetArg("-blockreservedweight", "5000");
    // The argument is set after the interface was made and still counts, so it is read when a
    // template is created.
    EXPECT_TRUE(mining->createNewBlock({}, false));
    EXPECT_EQ(node::BlockAssembler::m_last_block_weight, 5000);
}

TEST_F(MiningInterfaceTest, WaitTipChangedAndInterrupt)
{
    const auto tip{mining->getTip()};
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->hash, Tip()->GetBlockHash());
    EXPECT_EQ(tip->height, Height());

    // The waiter compares against the old hash, so it returns whether the block arrives before or
    // after it starts waiting.
    auto waiter{std::async(std::launch::async, [&] { return mining->waitTipChanged(tip->hash); })};
    MineBlock();
    const auto changed{waiter.get()};
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->height, tip->height + 1);

    // The interrupt ends the next wait at once, and only that one.
    mining->interrupt();
    EXPECT_FALSE(mining->waitTipChanged(changed->hash));
    // With a negative timeout the wait expires at once and gives the unchanged tip, whereas an
    // interrupted wait gives nothing.
    const auto again{mining->waitTipChanged(changed->hash, -1)};
    ASSERT_TRUE(again);
    EXPECT_EQ(again->hash, changed->hash);
}

TEST_F(MiningInterfaceTest, WaitNext)
{
    ASSERT_EQ(Submit(PayFrom(1, 2000)).m_result_type, MempoolAcceptResult::ResultType::VALID);
    auto t{mining->createNewBlock({}, false)};
    ASSERT_TRUE(t);
    // Fee test off: only a tip change gives a new template.
    EXPECT_FALSE(t->waitNext({.timeout = 0, .fee_threshold = MAX_MONEY}));
    // Threshold 0: a fresh template with as much in fees.
    auto same_fees{t->waitNext({.timeout = 0, .fee_threshold = 0})};
    ASSERT_TRUE(same_fees);
    EXPECT_EQ(same_fees->getTxFees(), t->getTxFees());

    // Raised before the wait begins and remembered until then; without it the next call would
    // practically never time out.
    t->interruptWait();
    EXPECT_FALSE(t->waitNext({.timeout = 1e300, .fee_threshold = 0}));

    // The earlier interrupt is already used up, and the fee test is off, so only the mined block
    // can end this wait with a template.
    auto waiter{std::async(std::launch::async, [&] { return t->waitNext({.timeout = 1e300, .fee_threshold = MAX_MONEY}); })};
    MineBlock();
    const auto next{waiter.get()};
    ASSERT_TRUE(next);
    EXPECT_EQ(next->getBlockHeader().hashPrevBlock, Tip()->GetBlockHash());
    // The old template is left as it was.
    EXPECT_NE(t->getBlockHeader().hashPrevBlock, Tip()->GetBlockHash());
}

TEST_F(MiningInterfaceTest, CheckBlockGivesTheStatesReason)
{
    std::string reason, debug;
    auto t{mining->createNewBlock({}, false)};
    CBlock block{t->getBlock()};
    // A template is not solved yet, so the proof of work and merkle root checks are turned off.
    EXPECT_TRUE(mining->checkBlock(block, {.check_merkle_root = false, .check_pow = false}, reason, debug));
    EXPECT_EQ(reason, "");
    MineBlock();
    // Its parent is no longer the tip.
    EXPECT_FALSE(mining->checkBlock(block, {.check_merkle_root = false, .check_pow = false}, reason, debug));
    // The block itself is the one accepted above; only the tip has moved.
    EXPECT_EQ(reason, "inconclusive-not-best-prevblk");
}

TEST_F(MiningInterfaceTest, CooldownDuringInitialDownloadEndsOnInterrupt)
{
    ASSERT_TRUE(mining->isInitialBlockDownload());
    // No template may be built while the node is still downloading.
    node::BlockAssembler::m_last_block_tx_count = -1;
    auto waiter{std::async(std::launch::async, [&] { return mining->createNewBlock({}, /*cooldown=*/true); })};
    // Interrupts until the waiter has seen one (an early one may go to the
    // first wait for a tip, which returns at once).
    while (waiter.wait_for(std::chrono::seconds{0}) != std::future_status::ready) {
        mining->interrupt();
        std::this_thread::yield();
    }
    EXPECT_FALSE(waiter.get());
    // The marker set before the call survives, which shows that no block was assembled.
    EXPECT_EQ(node::BlockAssembler::m_last_block_tx_count, -1);
}

TEST(MiningInterface, IsTestChainOnlyOffMain)
{
    struct Case {
        ChainType type;
        bool test;
    };
    for (const Case c : {Case{ChainType::MAIN, false}, Case{ChainType::TESTNET, true}, Case{ChainType::REGTEST, true},
                         Case{ChainType::SIGNET, true}}) {
        const auto params{CreateChainParams(ArgsManager{}, c.type)};
        testlib::ChainSetup chain{0, nullptr, *params};
        node::NodeContext context;
        // The context only borrows the chain state, which the chain setup still owns; it must be
        // released before the context dies or it would be deleted twice.
        context.chainman.reset(chain.chainman.get());
        EXPECT_EQ(interfaces::MakeMining(context, false)->isTestChain(), c.test) << ChainTypeToString(c.type);
        (void)context.chainman.release();
    }
}

TEST(MiningInterface, MakeMiningWaitsForTheLoadedChainState)
{
    MiningSetup f{1};
    util::SignalInterrupt shutdown;
    f.node.shutdown_signal = &shutdown;
    // The fixture has already marked the chain state as loaded, so this returns without waiting.
    EXPECT_TRUE(interfaces::MakeMining(f.node, /*wait_loaded=*/true));
    {
        std::lock_guard lock{f.node.notifications->m_tip_mutex};
        f.node.notifications->m_chainstate_loaded = false;
    }
    // Shutdown comes before the call: with the loaded flag cleared, nothing else here would end
    // the wait, and the result is then null.
    ASSERT_TRUE(shutdown());
    EXPECT_FALSE(interfaces::MakeMining(f.node, /*wait_loaded=*/true));
}

} // namespace
