// The fee-bump calculator over a bare pool: fees and sizes are known, so
// every bump fee is checked against a hand computation.
#include <kernel/mempool_fixture.h>

#include <node/mini_miner.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <txmempool.h>

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <vector>

namespace {

using node::MiniMiner;

class MiniMinerTest : public ::testing::Test, public testlib::PoolFixture
{
protected:
    int64_t VSize(const CTransactionRef& tx)
    {
        LOCK(pool->m_pool_mutex);
        return pool->GetEntry(tx->GetHash())->GetVirtualSize();
    }
    // A transaction of one input and one output paying fee.
    CTransactionRef AddSpend(const COutPoint& in, CAmount in_value, CAmount fee)
    {
        const auto tx{Tx({in}, {in_value - fee})};
        Add(tx);
        return tx;
    }
    const CFeeRate target{CAmount{10'000}}; // 10 tovins per vbyte
};

TEST_F(MiniMinerTest, BumpFeesMatchAHandComputation)
{
    const COutPoint confirmed{Confirmed(100'000)};
    const COutPoint unknown{Txid::FromUint256(*uint256::FromHex(std::string(62, '0') + "ee")), 3};
    // A poor parent and its poor child; a rich transaction on its own.
    const auto parent{Tx({Confirmed(100'000)}, {49'950, 49'950})};
    Add(parent);
    const auto child{AddSpend({parent->GetHash(), 0}, 49'950, 200)};
    const auto rich{AddSpend(Confirmed(100'000), 100'000, 50'000)};
    const int64_t vp{VSize(parent)}, vc{VSize(child)};

    // Output 1 of the parent is unspent (output 0 would name the child as
    // the spender to replace).
    const std::vector<COutPoint> requested{confirmed, unknown, {parent->GetHash(), 1}, {child->GetHash(), 0},
                                           {rich->GetHash(), 0}, {child->GetHash(), 0}};
    MiniMiner miner{*pool, requested};
    ASSERT_TRUE(miner.IsReadyToCalculate());
    const auto fees{miner.CalculateBumpFees(target)};
    const std::map<COutPoint, CAmount> want{
        {confirmed, 0},
        {unknown, 0},
        {{parent->GetHash(), 1}, target.GetFee(vp) - 100},
        // With its parent, which it must pay for.
        {{child->GetHash(), 0}, target.GetFee(vp + vc) - 300},
        {{rich->GetHash(), 0}, 0},
    };
    EXPECT_EQ(fees, want);
    // One calculation per calculator.
    EXPECT_TRUE(miner.CalculateBumpFees(target).empty());
    EXPECT_FALSE(miner.CalculateTotalBumpFees(target));
}

TEST_F(MiniMinerTest, SharedParentCountsOnceInTheTotal)
{
    const auto parent{Tx({Confirmed(100'000)}, {49'950, 49'950})};
    Add(parent);
    const auto a{AddSpend({parent->GetHash(), 0}, 49'950, 100)};
    const auto b{AddSpend({parent->GetHash(), 1}, 49'950, 100)};
    const int64_t vp{VSize(parent)}, va{VSize(a)}, vb{VSize(b)};
    const std::vector<COutPoint> requested{{a->GetHash(), 0}, {b->GetHash(), 0}};

    const auto individual{MiniMiner{*pool, requested}.CalculateBumpFees(target)};
    EXPECT_EQ(individual.at(requested[0]), target.GetFee(vp + va) - 200);
    EXPECT_EQ(individual.at(requested[1]), target.GetFee(vp + vb) - 200);
    const auto total{MiniMiner{*pool, requested}.CalculateTotalBumpFees(target)};
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, target.GetFee(vp + va + vb) - 300);
}

TEST_F(MiniMinerTest, RichAncestorsStillLeaveTheOwnShortfall)
{
    // A fee-less root with two children each just below the target with it,
    // and a child of both just below the target alone: every entry sorts
    // below the target, so nothing is mined, yet the child's ancestors pay
    // for themselves together. Its bump fee is its own shortfall, 1 tovin.
    const auto vsize = [](const CTransactionRef& tx) { return GetVirtualTransactionSize(*tx, 0, 0); };
    const auto root{Tx({Confirmed(100'000)}, {50'000, 50'000})};
    const int64_t vr{vsize(root)};
    const int64_t va{vsize(Tx({{root->GetHash(), 0}}, {1}))};
    const CAmount fa{target.GetFee(vr + va) - 1};
    const auto a1{Tx({{root->GetHash(), 0}}, {50'000 - fa})};
    const auto a2{Tx({{root->GetHash(), 1}}, {50'000 - fa})};
    const int64_t vx{vsize(Tx({{a1->GetHash(), 0}, {a2->GetHash(), 0}}, {1}))};
    const CAmount fx{target.GetFee(vx) - 1};
    const auto x{Tx({{a1->GetHash(), 0}, {a2->GetHash(), 0}}, {2 * (50'000 - fa) - fx})};
    for (const auto& tx : {root, a1, a2, x}) Add(tx);
    ASSERT_EQ(VSize(x), vx);
    ASSERT_EQ(VSize(a1), va);
    ASSERT_GE(2 * fa + fx, target.GetFee(vr + 2 * va + vx)) << "the ancestors must cover the target together";

    const std::vector<COutPoint> requested{{x->GetHash(), 0}};
    const auto fees{MiniMiner{*pool, requested}.CalculateBumpFees(target)};
    EXPECT_EQ(fees.at(requested[0]), 1);
}

TEST_F(MiniMinerTest, ReplacedSpenderIsLeftOut)
{
    const auto parent{Tx({Confirmed(100'000)}, {49'950, 49'950})};
    Add(parent);
    // Spends output 0, which the caller's new transaction replaces; a rich
    // spender would otherwise pay for the parent.
    const auto spender{AddSpend({parent->GetHash(), 0}, 49'950, 40'000)};
    const auto grandchild{AddSpend({spender->GetHash(), 0}, 9'950, 100)};
    const int64_t vp{VSize(parent)};
    const std::vector<COutPoint> requested{{parent->GetHash(), 0}, {grandchild->GetHash(), 0}};
    const auto fees{MiniMiner{*pool, requested}.CalculateBumpFees(target)};
    EXPECT_EQ(fees.at(requested[0]), target.GetFee(vp) - 100);
    // Gone with the replacement.
    EXPECT_EQ(fees.at(requested[1]), 0);
}

TEST_F(MiniMinerTest, TooLargeClustersGiveNothing)
{
    // 501 clusters of one transaction each.
    std::vector<COutPoint> requested{Confirmed()};
    for (int i = 0; i < 501; ++i) requested.emplace_back(AddSpend(Confirmed(1000), 1000, 10)->GetHash(), 0);
    MiniMiner miner{*pool, requested};
    EXPECT_FALSE(miner.IsReadyToCalculate());
    EXPECT_TRUE(miner.CalculateBumpFees(target).empty());
    EXPECT_FALSE(MiniMiner(*pool, requested).CalculateTotalBumpFees(target));
}

TEST_F(MiniMinerTest, TargetZero)
{
    const auto parent{AddSpend(Confirmed(100'000), 100'000, 100)};
    const auto child{AddSpend({parent->GetHash(), 0}, 99'900, 100)};
    const std::vector<COutPoint> requested{{child->GetHash(), 0}};
    const CFeeRate zero{CAmount{0}};
    EXPECT_EQ(MiniMiner(*pool, requested).CalculateBumpFees(zero).at(requested[0]), 0);
    EXPECT_EQ(MiniMiner(*pool, requested).CalculateTotalBumpFees(zero), 0);
    // A negative prioritised fee stops the simulation even at target 0.
    pool->PrioritiseTransaction(parent->GetHash(), -1000);
    EXPECT_EQ(MiniMiner(*pool, requested).CalculateBumpFees(zero).at(requested[0]), 800);
    EXPECT_EQ(MiniMiner(*pool, requested).CalculateTotalBumpFees(zero), 800);
}

// A prioritisation down to the 64-bit minimum: the fee still needed is as
// large as an amount can be, never a wrapped negative figure.
TEST_F(MiniMinerTest, BumpFeesOfAFeeAtTheMinimumSaturate)
{
    const auto parent{AddSpend(Confirmed(100'000), 100'000, 100)};
    const auto child{AddSpend({parent->GetHash(), 0}, 99'900, 100)};
    const std::vector<COutPoint> requested{{child->GetHash(), 0}};
    for (const Txid& txid : {parent->GetHash(), child->GetHash()}) {
        pool->PrioritiseTransaction(txid, std::numeric_limits<CAmount>::min());
    }
    constexpr CAmount MAX{std::numeric_limits<CAmount>::max()};
    EXPECT_EQ(MiniMiner(*pool, requested).CalculateBumpFees(target).at(requested[0]), MAX);
    EXPECT_EQ(MiniMiner(*pool, requested).CalculateTotalBumpFees(target), MAX);
}

TEST_F(MiniMinerTest, ManualEntriesLinearize)
{
    const auto a{Tx({Confirmed()}, {1000})};
    const auto b{Tx({{a->GetHash(), 0}}, {900})};
    const auto c{Tx({Confirmed()}, {1000})};
    // b pays for a; c stands alone at a lower rate than the pair.
    const std::vector<node::MiniMinerEntry> entries{
        {100, 100, 100, 100, a},
        {5000, 5100, 100, 200, b},
        {1000, 1000, 100, 100, c},
    };
    const std::map<Txid, std::set<Txid>> descendants{
        {a->GetHash(), {a->GetHash(), b->GetHash()}},
        {b->GetHash(), {b->GetHash()}},
        {c->GetHash(), {c->GetHash()}},
    };
    const auto order{MiniMiner(entries, descendants).Linearize()};
    const std::map<Txid, uint32_t> want{{a->GetHash(), 0}, {b->GetHash(), 0}, {c->GetHash(), 1}};
    EXPECT_EQ(order, want);

    struct Bad {
        std::string name;
        std::map<Txid, std::set<Txid>> descendants;
    };
    const Bad bad[] = {
        {"missing set", {{a->GetHash(), {a->GetHash()}}, {b->GetHash(), {b->GetHash()}}}},
        {"empty set", {{a->GetHash(), {}}, {b->GetHash(), {b->GetHash()}}, {c->GetHash(), {c->GetHash()}}}},
        {"unknown descendant",
         {{a->GetHash(), {a->GetHash(), Txid{}}}, {b->GetHash(), {b->GetHash()}}, {c->GetHash(), {c->GetHash()}}}},
    };
    for (const auto& c_bad : bad) EXPECT_FALSE(MiniMiner(entries, c_bad.descendants).IsReadyToCalculate()) << c_bad.name;
}

} // namespace
