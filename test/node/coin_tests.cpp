#include <kernel/chain_fixture.h>
#include <kernel/mempool_fixture.h>

#include <coins.h>
#include <node/coin.h>
#include <node/context.h>
#include <txmempool.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <map>

namespace {

TEST(FindCoinsTests, MempoolOutputsChainCoinsAndMissingOnes)
{
    testlib::ChainSetup chain;
    testlib::PoolFixture pool;
    node::NodeContext node;

    // A confirmed coin both in the chain tip's cache and in the pool's own
    // view (which prices the spend), spent by a pool transaction.
    const COutPoint confirmed{pool.Confirmed(50'000)};
    {
        LOCK(cs_main);
        chain.Active().CoinsTip().AddCoin(confirmed, Coin(CTxOut(50'000, testlib::kTrue), 1, false), false);
    }
    const CTransactionRef tx{testlib::PoolFixture::Tx({confirmed}, {20'000, 29'000})};
    pool.Add(tx);
    node.chainman = std::move(chain.chainman);
    node.mempool = std::move(pool.pool);

    std::map<COutPoint, Coin> coins{
        {COutPoint{tx->GetHash(), 1}, Coin{}},
        {confirmed, Coin{}},
        {COutPoint{tx->GetHash(), 2}, Coin(CTxOut(1, testlib::kTrue), 5, true)},
    };
    node::FindCoins(node, coins);

    const Coin& unconfirmed{coins.at(COutPoint{tx->GetHash(), 1})};
    EXPECT_EQ(unconfirmed.out.nValue, 29'000);
    EXPECT_EQ(unconfirmed.nHeight, uint32_t(MEMPOOL_COIN_HEIGHT));
    EXPECT_EQ(coins.at(confirmed).out.nValue, 50'000);
    EXPECT_EQ(coins.at(confirmed).nHeight, 1U);
    // No such output: cleared, whatever the entry held before.
    const Coin& missing{coins.at(COutPoint{tx->GetHash(), 2})};
    EXPECT_EQ(missing.out.nValue, -1);
    EXPECT_TRUE(missing.out.scriptPubKey.empty());
    EXPECT_EQ(missing.nHeight, 0U);
    EXPECT_FALSE(missing.IsCoinBase());

    std::map<COutPoint, Coin> none;
    node::FindCoins(node, none);
    EXPECT_TRUE(none.empty());
}

} // namespace
