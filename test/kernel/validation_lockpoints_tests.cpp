// Next-block lock evaluations against the active tip and the locator search.
#include "chain_fixture.h"

#include <gtest/gtest.h>

using namespace testlib;

namespace {

TEST(ValidationLockPointsTest, NextBlockLocksAndLocatorFork)
{
    ChainSetup setup;
    const auto blocks = setup.Extend(setup.Tip(), 5);
    LOCK(cs_main);
    CBlockIndex* tip = setup.chainman->ActiveTip();

    // Absolute height locks: the tip's height is final for the next block.
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{blocks[0]->vtx[0]->GetHash(), 0});
    mtx.vin[0].nSequence = 0;
    mtx.vout.emplace_back(1, kTrue);
    mtx.nLockTime = tip->nHeight;
    EXPECT_TRUE(CheckFinalTxAtTip(*tip, CTransaction{mtx}));
    mtx.nLockTime = tip->nHeight + 1;
    EXPECT_FALSE(CheckFinalTxAtTip(*tip, CTransaction{mtx}));
    mtx.nLockTime = 0;

    // Version 1: no relative locks, whatever the sequence.
    CCoinsView empty;
    CCoinsViewCache coins{&empty};
    coins.AddCoin(mtx.vin[0].prevout, Coin{CTxOut{1, kTrue}, 1, false}, false);
    mtx.version = 1;
    auto lp = CalculateLockPointsAtTip(tip, coins, CTransaction{mtx});
    ASSERT_TRUE(lp);
    EXPECT_EQ(lp->height, -1);
    EXPECT_EQ(lp->time, -1);
    EXPECT_EQ(lp->maxInputBlock, tip->GetAncestor(1));
    EXPECT_TRUE(CheckSequenceLocksAtTip(tip, *lp));

    // Version 2, a relative lock of 5 blocks on a coin at height 1 is met by
    // the next block (height 6); one of 6 blocks is not.
    mtx.version = 2;
    mtx.vin[0].nSequence = 5;
    lp = CalculateLockPointsAtTip(tip, coins, CTransaction{mtx});
    ASSERT_TRUE(lp);
    EXPECT_EQ(lp->height, 5);
    EXPECT_TRUE(CheckSequenceLocksAtTip(tip, *lp));
    mtx.vin[0].nSequence = 6;
    lp = CalculateLockPointsAtTip(tip, coins, CTransaction{mtx});
    EXPECT_FALSE(CheckSequenceLocksAtTip(tip, *lp));

    // An input made by a mempool transaction counts at the next height and
    // leaves maxInputBlock at genesis.
    CCoinsViewCache mempool_coins{&empty};
    mempool_coins.AddCoin(mtx.vin[0].prevout, Coin{CTxOut{1, kTrue}, MEMPOOL_HEIGHT, false}, false);
    lp = CalculateLockPointsAtTip(tip, mempool_coins, CTransaction{mtx});
    ASSERT_TRUE(lp);
    EXPECT_EQ(lp->maxInputBlock, setup.chainman->ActiveChain().Genesis());
    // A missing input gives no lock points.
    CCoinsViewCache none{&empty};
    EXPECT_FALSE(CalculateLockPointsAtTip(tip, none, CTransaction{mtx}));

    // Locators: unknown hashes are skipped; nothing known gives genesis.
    Chainstate& cs = setup.Active();
    CBlockLocator locator;
    locator.vHave = {uint256{}, blocks[2]->GetHash()};
    EXPECT_EQ(cs.FindForkInActiveChain(locator), tip->GetAncestor(3));
    locator.vHave = {uint256{}};
    EXPECT_EQ(cs.FindForkInActiveChain(locator), setup.chainman->ActiveChain().Genesis());
}

} // namespace
