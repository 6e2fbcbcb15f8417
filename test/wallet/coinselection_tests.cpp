#include <lib/coin_pool.h>
#include <lib/logcapture.h>
#include <interfaces/chain.h>
#include <logging.h>
#include <random.h>
#include <uint256.h>
#include <util/moneystr.h>
#include <wallet/coinselection.h>
#include <wallet/spend.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace wallet;

namespace {

constexpr int kNoWeightLimit{std::numeric_limits<int>::max()};

uint256 Seed(int n)
{
    std::array<unsigned char, 32> bytes{};
    bytes[0] = static_cast<unsigned char>(n);
    return uint256{bytes};
}

// Coins at 10 sat/vB with a long-term rate of 5 sat/vB unless a test sets
// other rates: a 68-vbyte input costs 680 now and 340 later.
class Pool
{
public:
    FastRandomContext rng{true};
    SelectionParams params{rng};

    explicit Pool(CFeeRate effective = CFeeRate{10000}, CFeeRate long_term = CFeeRate{5000})
    {
        params.m_effective_rate = effective;
        params.m_long_term_rate = long_term;
    }

    // A coin of the given value with its own outpoint.
    std::shared_ptr<COutput> Coin(CAmount value, int vsize = 68, int depth = 6, bool from_me = true)
    {
        std::array<unsigned char, 32> txid{};
        txid[0] = 0xc0;
        txid[1] = static_cast<unsigned char>(m_next >> 8);
        txid[2] = static_cast<unsigned char>(m_next);
        ++m_next;
        return std::make_shared<COutput>(COutPoint{Txid::FromUint256(uint256{txid}), 0}, CTxOut{value, CScript{}}, depth,
                                         vsize, true, true, 0, from_me, params.m_effective_rate);
    }
    OutputGroup Group(const std::vector<std::shared_ptr<COutput>>& coins) const
    {
        OutputGroup g{params};
        for (const auto& c : coins) g.AddOutput(c, 0, 0);
        return g;
    }
    // A coin paid to script, as the grouping gets it.
    PreparedOutput Prepared(CAmount value, const CScript& script, OutputType type = OutputType::BECH32, int depth = 6,
                            bool from_me = true, uint64_t ancestors = 0)
    {
        auto coin{Coin(value, 68, depth, from_me)};
        coin->txout.scriptPubKey = script;
        return {coin, type, ancestors, ancestors};
    }
    // A one-coin group whose selection amount is `amount` (the fee is added to
    // the value).
    OutputGroup Amount(CAmount amount, int vsize = 68)
    {
        const CAmount fee{vsize < 0 ? 0 : params.m_effective_rate.GetFee(vsize)};
        return Group({Coin(amount + fee, vsize)});
    }
    std::vector<OutputGroup> Amounts(std::initializer_list<CAmount> amounts, int vsize = 68)
    {
        std::vector<OutputGroup> out;
        for (const CAmount a : amounts) out.push_back(Amount(a, vsize));
        return out;
    }

private:
    uint32_t m_next{0};
};

// The selection amounts of a result's inputs, largest first.
std::vector<CAmount> Effective(const SelectionResult& r)
{
    std::vector<CAmount> out;
    for (const auto& c : r.GetInputs()) out.push_back(c->GetEffectiveValue());
    std::sort(out.rbegin(), out.rend());
    return out;
}

bool IsPlainFailure(const util::Result<SelectionResult>& r)
{
    return !r && util::ErrorString(r).original.empty() && util::ErrorString(r).translated.empty();
}

bool IsWeightFailure(const util::Result<SelectionResult>& r)
{
    return !r && util::ErrorString(r).original == util::ErrorString(MaxWeightExceededError()).original;
}

// ---- Data model ----

TEST(CoinSelectionModelTests, CoinFeesAndGroupSums)
{
    Pool pool;
    const auto unsized{pool.Coin(50000, -1)};
    EXPECT_EQ(unsized->GetFee(), 0);
    EXPECT_EQ(unsized->GetEffectiveValue(), 50000);
    const auto sized{pool.Coin(20000, 68, 3, false)};
    EXPECT_EQ(sized->GetFee(), 680);
    EXPECT_EQ(sized->GetEffectiveValue(), 19320);
    const COutput no_rate{COutPoint{}, CTxOut{1000, CScript{}}, 1, 68, true, true, 0, true};
    EXPECT_FALSE(no_rate.fee || no_rate.effective_value);

    OutputGroup g{pool.Group({unsized, sized})};
    EXPECT_EQ(unsized->long_term_fee, 0);
    EXPECT_EQ(sized->long_term_fee, 340);
    EXPECT_EQ(g.m_input_weight, 272);
    EXPECT_EQ(g.m_total_value, 70000);
    EXPECT_EQ(g.m_effective_total, 69320);
    EXPECT_EQ(g.m_fee_total, 680);
    EXPECT_EQ(g.m_long_term_fee_total, 340);
    EXPECT_EQ(g.m_min_depth, 3);
    EXPECT_FALSE(g.m_all_from_me);

    // The bump fee is charged to the coin.
    sized->AddBumpFee(120);
    EXPECT_EQ(sized->ancestor_bump_fee, 120);
    EXPECT_EQ(sized->GetFee(), 800);
    EXPECT_EQ(sized->GetEffectiveValue(), 19200);
}

TEST(CoinSelectionModelTests, Eligibility)
{
    Pool pool;
    const EligibilityFilter own1_foreign6{1, 6, 2, 2};
    struct Case {
        int depth;
        bool all_from_me;
        uint64_t ancestors, descendants;
        bool eligible;
    };
    constexpr Case kCases[] = {
        {1, true, 0, 0, true},   {1, false, 0, 0, false}, {6, false, 0, 0, true}, {0, true, 0, 0, false},
        {6, true, 2, 2, true},   {6, true, 3, 0, false},  {6, true, 0, 3, false},
    };
    for (const auto& c : kCases) {
        OutputGroup g{pool.params};
        g.AddOutput(pool.Coin(10000, 68, c.depth, true), c.ancestors, c.descendants);
        // One foreign coin makes the whole group foreign.
        if (!c.all_from_me) g.AddOutput(pool.Coin(10000, 68, 99, false), 0, 0);
        EXPECT_EQ(g.IsEligible(own1_foreign6), c.eligible) << c.depth << " " << c.all_from_me;
    }
    OutputGroup summed{pool.params};
    summed.AddOutput(pool.Coin(1000), 1, 2);
    summed.AddOutput(pool.Coin(1000), 2, 1);
    EXPECT_EQ(summed.m_ancestor_count, 3u);
    EXPECT_EQ(summed.m_descendant_count, 2u);

    const OutputGroup empty{pool.params};
    EXPECT_EQ(empty.m_min_depth, 999);
    EXPECT_EQ(pool.Group({pool.Coin(1000, 68, 0)}).m_min_depth, 0);
}

TEST(CoinSelectionModelTests, FilingGroups)
{
    Pool pool;
    pool.params.m_fees_from_outputs = true;
    // Worth less than its fee, but the plain value counts.
    const OutputGroup dust{pool.Group({pool.Coin(500, 148)})};
    EXPECT_LT(dust.m_effective_total, 0);
    EXPECT_EQ(dust.GetSelectionAmount(), 500);

    GroupsByType by_type;
    by_type.AddGroup(OutputGroup{pool.params}, OutputType::BECH32, true, true);
    EXPECT_TRUE(by_type.m_by_type.empty());
    EXPECT_TRUE(by_type.m_all.m_positive.empty() && by_type.m_all.m_mixed.empty());

    by_type.AddGroup(dust, OutputType::BECH32, true, false);
    by_type.AddGroup(dust, OutputType::LEGACY, false, true);
    EXPECT_EQ(by_type.m_by_type[OutputType::BECH32].m_positive.size(), 1u);
    EXPECT_TRUE(by_type.m_by_type[OutputType::BECH32].m_mixed.empty());
    EXPECT_TRUE(by_type.m_by_type[OutputType::LEGACY].m_positive.empty());
    EXPECT_EQ(by_type.m_all.m_positive.size(), 1u);
    EXPECT_EQ(by_type.m_all.m_mixed.size(), 1u);

    pool.params.m_fees_from_outputs = false;
    GroupsByType effective;
    effective.AddGroup(pool.Group({pool.Coin(500, 148)}), OutputType::BECH32, true, true);
    EXPECT_TRUE(effective.m_all.m_positive.empty());
    EXPECT_EQ(effective.m_all.m_mixed.size(), 1u);
}

TEST(CoinSelectionModelTests, SharedCoinsAndMerging)
{
    Pool pool;
    const auto a{pool.Coin(10000)}, b{pool.Coin(20000)}, c{pool.Coin(30000)};
    SelectionResult first{5000, SelectionMethod::BNB};
    first.AddGroup(pool.Group({a, b}));
    SelectionResult second{7000, SelectionMethod::KNAPSACK};
    second.AddGroup(pool.Group({b, c}));
    try {
        first.MergeFrom(second);
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string{e.what()}.find("Shared UTXOs among selection results"), std::string::npos) << e.what();
    }
    EXPECT_EQ(first.GetInputs().size(), 3u);
    EXPECT_EQ(first.GetTarget(), 5000);
    EXPECT_EQ(first.GetMethod(), SelectionMethod::BNB);
    EXPECT_EQ(first.GetWeight(), 544);

    // One group carrying the same coin twice is refused as well.
    SelectionResult twice{1, SelectionMethod::SRD};
    EXPECT_THROW(twice.AddGroup(pool.Group({c, c})), std::runtime_error);

    struct Case {
        SelectionMethod into, from, merged;
    };
    constexpr Case kCases[] = {
        {SelectionMethod::MANUAL, SelectionMethod::KNAPSACK, SelectionMethod::KNAPSACK},
        {SelectionMethod::BNB, SelectionMethod::MANUAL, SelectionMethod::BNB},
        {SelectionMethod::BNB, SelectionMethod::SRD, SelectionMethod::BNB},
    };
    for (const auto& k : kCases) {
        SelectionResult into{1000, k.into}, from{2000, k.from};
        into.AddPreselected(CoinSet{pool.Coin(5000, 91)}, false);
        from.AddGroup(pool.Amount(3000));
        into.MergeFrom(from);
        EXPECT_EQ(into.GetMethod(), k.merged);
        EXPECT_EQ(into.GetTarget(), 3000);
        EXPECT_EQ(into.GetWeight(), 4 * 91 + 272);
        EXPECT_EQ(into.GetInputs().size(), 2u);
    }

    SelectionResult reset{9000, SelectionMethod::KNAPSACK};
    reset.AddGroup(pool.Amount(9000));
    reset.ComputeWaste(0, 0, 0);
    reset.Reset();
    EXPECT_TRUE(reset.GetInputs().empty());
    EXPECT_EQ(reset.GetWeight(), 0);
    EXPECT_EQ(reset.GetTarget(), 9000);
}

// Two inputs of effective value 100000 and 50000, each 680 now and 340 later.
TEST(CoinSelectionModelTests, ChangeAndWaste)
{
    struct Case {
        CAmount target;
        CAmount discount;
        bool fees_from_outputs;
        CAmount change;
        CAmount waste;
    };
    // min viable change 2000, change cost 900, change fee 300.
    constexpr Case kCases[] = {
        // 150000 - 149000 - 300 = 700 is below 2000: no change, the excess
        // 1000 is wasted beside the 2 x 340 of spending now.
        {149000, 0, false, 0, 680 + 1000},
        // 150000 - 100000 - 300 = 49700 change: the change cost instead.
        {100000, 0, false, 49700, 680 + 900},
        // The discount lowers the waste and raises the effective total.
        {100000, 200, false, 49900, 680 - 200 + 900},
        {149000, 200, false, 0, 680 - 200 + 1200},
        // Exactly the minimum viable change is kept: 150000 - 147700 - 300.
        {147700, 0, false, 2000, 680 + 900},
        // Plain values 151360: 151360 - 149000 = 2360 change, fee ignored.
        {149000, 0, true, 2360, 680 + 900},
    };
    for (const auto& c : kCases) {
        Pool pool;
        pool.params.m_fees_from_outputs = c.fees_from_outputs;
        SelectionResult r{c.target, SelectionMethod::KNAPSACK};
        r.AddGroup(pool.Group({pool.Coin(100680), pool.Coin(50680)}));
        if (c.discount) r.SetAncestorDiscount(c.discount);
        EXPECT_EQ(r.GetChangeAmount(2000, 300), c.change) << c.target << " " << c.discount;
        r.ComputeWaste(2000, 900, 300);
        EXPECT_EQ(r.GetWaste(), c.waste) << c.target << " " << c.discount;
        EXPECT_EQ(r.GetBumpFeeTotal(), -c.discount);
    }
}

TEST(CoinSelectionModelTests, ResultOrdering)
{
    // Inputs that cost as much now as later: the waste is the excess alone.
    Pool pool{CFeeRate{1000}, CFeeRate{1000}};
    const auto make = [&](int inputs, CAmount waste) {
        SelectionResult r{10000, SelectionMethod::SRD};
        r.AddGroup(pool.Amount(10000 + waste - 1000 * (inputs - 1)));
        for (int i = 1; i < inputs; ++i) r.AddGroup(pool.Amount(1000));
        r.ComputeWaste(1000000, 0, 0);
        EXPECT_EQ(r.GetWaste(), waste);
        return r;
    };
    auto w100_3{make(3, 100)}, w100_2{make(2, 100)}, w99_3{make(3, 99)}, w100_1{make(1, 100)};
    EXPECT_TRUE(w100_3 < w100_2);
    EXPECT_FALSE(w100_2 < w100_3);
    EXPECT_TRUE(w99_3 < w100_1);
    EXPECT_FALSE(w100_1 < w99_3);
    EXPECT_FALSE(w100_1 < w100_1);
}

TEST(CoinSelectionModelTests, DrawChangeTarget)
{
    constexpr CAmount f{1234};
    FastRandomContext rng{true};
    EXPECT_EQ(DrawChangeTarget(25000, f, rng), f + 50000);
    EXPECT_EQ(DrawChangeTarget(1, f, rng), f + 50000);

    std::set<CAmount> seen;
    for (int seed = 0; seed < 64; ++seed) {
        FastRandomContext seeded{Seed(seed)};
        seen.insert(DrawChangeTarget(25001, f, seeded));
    }
    EXPECT_EQ(seen, (std::set<CAmount>{f + 50000, f + 50001}));

    CAmount lowest{MAX_MONEY}, highest{0};
    for (const CAmount payment : {CAmount{500000}, CAmount{10'000'000}, MAX_MONEY}) {
        for (int i = 0; i < 2000; ++i) {
            const CAmount t{DrawChangeTarget(payment, f, rng)};
            lowest = std::min(lowest, t);
            highest = std::max(highest, t);
        }
    }
    EXPECT_GE(lowest, f + 50000);
    EXPECT_LE(highest, f + 999999);
    // The range is used, not just its bottom.
    EXPECT_GT(highest, f + 900000);

    // Below 500000 the cap is twice the payment.
    for (int i = 0; i < 2000; ++i) EXPECT_LT(DrawChangeTarget(30000, f, rng), f + 60000);
}

TEST(CoinSelectionModelTests, Texts)
{
    struct Case {
        SelectionMethod method;
        const char* name;
    };
    constexpr Case kCases[] = {{SelectionMethod::BNB, "bnb"}, {SelectionMethod::KNAPSACK, "knapsack"},
                               {SelectionMethod::SRD, "srd"}, {SelectionMethod::CG, "cg"},
                               {SelectionMethod::MANUAL, "manual"}};
    for (const auto& c : kCases) EXPECT_EQ(SelectionMethodName(c.method), c.name);
    EXPECT_EQ(util::ErrorString(MaxWeightExceededError()).original,
              "The inputs size exceeds the maximum weight. Please try sending a smaller amount or manually "
              "consolidating your wallet's UTXOs");

    std::array<unsigned char, 32> txid{};
    txid[31] = 0xab;
    const COutput coin{COutPoint{Txid::FromUint256(uint256{txid}), 3}, CTxOut{123456789, CScript{}}, 7, 68, true, true, 0, true};
    EXPECT_EQ(coin.ToString(), "COutput(ab00000000000000000000000000000000000000000000000000000000000000, 3, 7) [1.23456789]");
}

TEST(CoinSelectionModelDeathTest, Invariants)
{
    Pool pool;
    const COutput no_rate{COutPoint{}, CTxOut{1000, CScript{}}, 1, 68, true, true, 0, true};
    EXPECT_DEATH((void)no_rate.GetFee(), "fee.has_value\\(\\)");
    EXPECT_DEATH(pool.Coin(1000)->AddBumpFee(-1), "bump_fee >= 0");
    SelectionResult empty{1, SelectionMethod::BNB};
    EXPECT_DEATH(empty.ComputeWaste(0, 0, 0), "!m_selected_inputs.empty\\(\\)");
    EXPECT_DEATH(empty.SetAncestorDiscount(-1), "discount >= 0");
}

// ---- Branch and bound ----

TEST(BranchAndBoundTests, EdgeCases)
{
    {
        // A total below the target fails before sorting.
        Pool pool;
        auto groups{pool.Amounts({1000, 3000, 2000})};
        EXPECT_TRUE(IsPlainFailure(SelectCoinsBranchAndBound(groups, 7000, 0, kNoWeightLimit)));
        EXPECT_EQ(groups[1].GetSelectionAmount(), 3000);
    }
    {
        // One exact group: waste is what spending it now costs extra.
        Pool pool;
        auto groups{pool.Amounts({100000, 30000})};
        const auto r{SelectCoinsBranchAndBound(groups, 100000, 0, kNoWeightLimit)};
        ASSERT_TRUE(r);
        EXPECT_EQ(Effective(*r), std::vector<CAmount>{100000});
        EXPECT_EQ(r->GetWaste(), 680 - 340);
        EXPECT_EQ(r->GetMethod(), SelectionMethod::BNB);
        EXPECT_EQ(r->GetTarget(), 100000);
    }
    {
        // Twins are both tried as the first input; the later one wins.
        Pool pool;
        auto groups{pool.Amounts({10, 10})};
        const auto r{SelectCoinsBranchAndBound(groups, 10, 0, kNoWeightLimit)};
        ASSERT_TRUE(r);
        ASSERT_EQ(r->GetInputs().size(), 1u);
        EXPECT_EQ(*r->GetInputs().begin(), groups[1].m_coins[0]);
    }
    {
        // Equal waste (inputs cost the same later): the later solution.
        // {7,3} is found first, {5,3,2} afterwards.
        Pool pool{CFeeRate{1000}, CFeeRate{1000}};
        auto groups{pool.Amounts({7000, 3000, 5000, 2000})};
        const auto r{SelectCoinsBranchAndBound(groups, 10000, 0, kNoWeightLimit)};
        ASSERT_TRUE(r);
        EXPECT_EQ(Effective(*r), (std::vector<CAmount>{5000, 3000, 2000}));
    }
    {
        // Cheap fees: more inputs lower the waste, so a branch whose waste
        // is above the best must still be explored to find {4,3,3}.
        Pool pool{CFeeRate{1000}, CFeeRate{10000}};
        auto groups{pool.Amounts({7000, 4000, 3000, 3000})};
        const auto r{SelectCoinsBranchAndBound(groups, 10000, 0, kNoWeightLimit)};
        ASSERT_TRUE(r);
        EXPECT_EQ(Effective(*r), (std::vector<CAmount>{4000, 3000, 3000}));
        EXPECT_EQ(r->GetWaste(), 3 * (68 - 680));
    }
    {
        // The only changeless solution is too heavy.
        Pool pool;
        auto groups{pool.Amounts({10000, 5000, 5000})};
        EXPECT_TRUE(IsWeightFailure(SelectCoinsBranchAndBound(groups, 10000, 0, 271)));
        // Groups that overshoot are dropped before their weight matters.
        auto over{pool.Amounts({20000, 30000})};
        EXPECT_TRUE(IsPlainFailure(SelectCoinsBranchAndBound(over, 10000, 100, 1)));
        auto none{pool.Amounts({})};
        EXPECT_TRUE(IsPlainFailure(SelectCoinsBranchAndBound(none, 0, 0, kNoWeightLimit)));
    }
}

TEST(BranchAndBoundTests, OutOfTriesKeepsTheBestSoFar)
{
    // The exact group is found at once; the even small groups can never hit
    // the odd target, and there are far too many subsets to walk them all.
    Pool pool{CFeeRate{1000}, CFeeRate{1000}};
    std::vector<OutputGroup> groups{pool.Amount(100001)};
    for (int i = 0; i < 40; ++i) groups.push_back(pool.Amount(2 * (2000 + 37 * i)));
    const auto r{SelectCoinsBranchAndBound(groups, 100001, 0, kNoWeightLimit)};
    ASSERT_TRUE(r);
    EXPECT_EQ(Effective(*r), std::vector<CAmount>{100001});
    EXPECT_TRUE(r->IsCompleted());
}

// ---- Lowest weight ----

TEST(LowestWeightTests, EdgeCases)
{
    {
        // The lighter cover wins, however large.
        Pool pool;
        std::vector<OutputGroup> groups{pool.Amount(100000, 148), pool.Amount(150000, 68)};
        const auto r{SelectCoinsLowestWeight(groups, 50000, 40000, kNoWeightLimit)};
        ASSERT_TRUE(r);
        EXPECT_EQ(Effective(*r), std::vector<CAmount>{150000});
        EXPECT_EQ(r->GetMethod(), SelectionMethod::CG);
        EXPECT_EQ(r->GetTarget(), 50000);
    }
    {
        // Equal weight: the smaller amount.
        Pool pool;
        auto groups{pool.Amounts({120000, 110000, 130000})};
        const auto r{SelectCoinsLowestWeight(groups, 60000, 40000, kNoWeightLimit)};
        ASSERT_TRUE(r);
        EXPECT_EQ(Effective(*r), std::vector<CAmount>{110000});
    }
    {
        // Exactly the weight limit is allowed; one unit less is not.
        Pool pool;
        auto groups{pool.Amounts({100000})};
        EXPECT_TRUE(SelectCoinsLowestWeight(groups, 50000, 50000, 272));
        EXPECT_TRUE(IsWeightFailure(SelectCoinsLowestWeight(groups, 50000, 50000, 271)));
        EXPECT_TRUE(IsPlainFailure(SelectCoinsLowestWeight(groups, 50000, 50001, 272)));
    }
    {
        // Two groups worked by hand: A, A+B (the solution), then B alone.
        Pool pool;
        auto groups{pool.Amounts({50000, 60000})};
        const auto r{SelectCoinsLowestWeight(groups, 60000, 40000, kNoWeightLimit)};
        ASSERT_TRUE(r);
        EXPECT_EQ(Effective(*r), (std::vector<CAmount>{60000, 50000}));
        EXPECT_TRUE(r->IsCompleted());
        EXPECT_EQ(r->GetTriesUsed(), 3u);
        EXPECT_EQ(groups[0].GetSelectionAmount(), 60000);
    }
}

TEST(LowestWeightTests, OutOfTries)
{
    // Distinct amounts and weights and a target that needs many inputs.
    Pool pool;
    std::vector<OutputGroup> groups;
    for (int i = 0; i < 200; ++i) groups.push_back(pool.Amount(10000 + 97 * i, 40 + (i * 37) % 150));
    const auto r{SelectCoinsLowestWeight(groups, 600000, 50000, kNoWeightLimit)};
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->IsCompleted());
    EXPECT_EQ(r->GetTriesUsed(), 100000u);
    EXPECT_GE(r->GetInputTotal(), 650000);
}

// ---- Single random draw ----

TEST(RandomDrawTests, EdgeCases)
{
    struct Case {
        CAmount target, change_fee;
        int max_weight;
        std::optional<size_t> inputs;  // none: the weight failure
    };
    constexpr Case kCases[] = {
        // 8 x 10000 is the first total to reach 20000 + 1000 + 50000.
        {20000, 1000, kNoWeightLimit, 8},
        // Exactly the threshold, with the last group.
        {20000, 0, kNoWeightLimit, 7},
        {50000, 0, kNoWeightLimit, 10},
        // Every group alone is too heavy.
        {20000, 0, 271, std::nullopt},
        // Room for 7 at a time: the smallest go to make room, and never
        // enough stays.
        {30000, 0, 7 * 272, std::nullopt},
    };
    for (const auto& c : kCases) {
        Pool pool;
        const auto groups{pool.Amounts({10000, 10000, 10000, 10000, 10000, 10000, 10000, 10000, 10000, 10000})};
        const auto r{SelectCoinsRandomDraw(groups, c.target, c.change_fee, pool.rng, c.max_weight)};
        if (!c.inputs) {
            EXPECT_TRUE(IsWeightFailure(r)) << c.target;
            continue;
        }
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->GetInputs().size(), *c.inputs);
        EXPECT_EQ(r->GetTarget(), c.target);
        EXPECT_EQ(r->GetMethod(), SelectionMethod::SRD);
    }
    Pool pool;
    const auto small{pool.Amounts({10000})};
    EXPECT_TRUE(IsPlainFailure(SelectCoinsRandomDraw(small, 20000, 0, pool.rng, kNoWeightLimit)));
}

TEST(RandomDrawTests, HeavyDrawsEvictTheSmallest)
{
    // Room for two groups: the small ones are thrown out until the two
    // large ones remain together.
    Pool pool;
    const auto groups{pool.Amounts({1000, 2000, 3000, 60000, 70000})};
    const auto r{SelectCoinsRandomDraw(groups, 70000, 0, pool.rng, 2 * 272)};
    ASSERT_TRUE(r);
    EXPECT_EQ(Effective(*r), (std::vector<CAmount>{70000, 60000}));
}

// ---- Knapsack ----

struct KnapsackCase {
    const char* name;
    std::vector<CAmount> groups;
    CAmount target;
    CAmount change_target;
    int max_weight;
    std::optional<std::vector<CAmount>> chosen;
    // Without a choice: the plain failure, else the weight failure.
    bool plain_failure{false};
};

TEST(KnapsackTests, EdgeCases)
{
    const std::vector<KnapsackCase> cases{
        {"exact group alone", {5000, 10000, 3000, 2000, 20000}, 10000, 50000, kNoWeightLimit, {{10000}}},
        {"small groups total the target", {3000, 3000, 4000}, 10000, 50000, kNoWeightLimit, {{4000, 3000, 3000}}},
        {"too heavy together, larger group", {3000, 3000, 4000, 100000}, 10000, 50000, 600, {{100000}}},
        {"too heavy together, nothing larger", {3000, 3000, 4000}, 10000, 50000, 600, std::nullopt},
        {"lowest of the larger groups", {300000, 200000}, 10000, 50000, kNoWeightLimit, {{200000}}},
        {"subset short of target + change", {6000, 6000, 100000}, 10000, 50000, kNoWeightLimit, {{100000}}},
        {"larger at most the subset", {40000, 30000, 20000, 60000}, 10000, 50000, kNoWeightLimit, {{60000}}},
        {"larger above the subset", {40000, 30000, 20000, 70000}, 10000, 50000, kNoWeightLimit, {{40000, 20000}}},
        {"subset hits the target", {7000, 5000, 3000, 200000}, 10000, 50000, kNoWeightLimit, {{7000, 3000}}},
        {"nothing reaches", {3000, 3000}, 10000, 50000, kNoWeightLimit, std::nullopt, true},
    };
    for (const auto& c : cases) {
        Pool pool;
        std::vector<OutputGroup> groups;
        for (const CAmount a : c.groups) groups.push_back(pool.Amount(a));
        const auto r{KnapsackSolver(groups, c.target, c.change_target, pool.rng, c.max_weight)};
        if (!c.chosen) {
            EXPECT_TRUE(c.plain_failure ? IsPlainFailure(r) : IsWeightFailure(r)) << c.name;
            continue;
        }
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(Effective(*r), *c.chosen) << c.name;
        EXPECT_EQ(r->GetTarget(), c.target);
        EXPECT_EQ(r->GetMethod(), SelectionMethod::KNAPSACK);
    }
}

TEST(KnapsackTests, HeavyGroupsNeverEnter)
{
    Pool pool;
    // An exact match and a larger group, both too heavy.
    std::vector<OutputGroup> groups{pool.Amount(10000, 400), pool.Amount(100000, 400), pool.Amount(3000),
                                    pool.Amount(3000)};
    EXPECT_TRUE(IsWeightFailure(KnapsackSolver(groups, 10000, 50000, pool.rng, 1200)));
    groups.push_back(pool.Amount(5000));
    const auto r{KnapsackSolver(groups, 10000, 50000, pool.rng, 1200)};
    // 3000 + 3000 + 5000 is the only way; the heavy exact match is not used.
    ASSERT_TRUE(r);
    EXPECT_EQ(Effective(*r), (std::vector<CAmount>{5000, 3000, 3000}));
}

TEST(KnapsackTests, BestSubsetIsLoggedOnlyWithTheCategory)
{
    testlib::LogCapture capture;
    const auto run = [] {
        Pool pool;
        std::vector<OutputGroup> groups;
        for (const CAmount a : {40000, 30000, 20000, 70000}) groups.push_back(pool.Amount(a));
        ASSERT_TRUE(KnapsackSolver(groups, 10000, 50000, pool.rng, kNoWeightLimit));
    };
    run();
    EXPECT_EQ(capture.Take().find("Coin selection best subset"), std::string::npos);
    LogInstance().EnableCategory(VeltrixLog::SELECTCOINS);
    run();
    LogInstance().DisableCategory(VeltrixLog::SELECTCOINS);
    const std::string logged{capture.Take()};
    // Plain values: the fee (680 each) is part of them.
    const std::string line{"Coin selection best subset: " + FormatMoney(40680) + " " + FormatMoney(20680) +
                           " total " + FormatMoney(60000) + "\n"};
    EXPECT_NE(logged.find(line), std::string::npos) << logged;
}

// The mempool's answer when no coin owes anything.
interfaces::BumpFees NoBumpFee(const std::vector<COutPoint>& outpoints, const CFeeRate&)
{
    interfaces::BumpFees fees{{}, 0};
    for (const COutPoint& outpoint : outpoints) fees.individual.emplace(outpoint, 0);
    return fees;
}

TEST(RandomSearchTests, SameSeedSameResult)
{
    enum class Run { RANDOM_DRAW, KNAPSACK, DRIVER };
    const auto inputs = [](int seed, Run run) {
        Pool pool;
        pool.rng.Reseed(Seed(seed));
        pool.params.m_change_output_size = 31;
        pool.params.m_min_change_target = 20000;
        std::vector<OutputGroup> groups;
        for (int i = 0; i < 40; ++i) groups.push_back(pool.Amount(1000 + 1000 * (i % 13)));
        GroupLists lists{groups, groups};
        // An odd target: no changeless set, so the driver's choice is random.
        const auto r{run == Run::KNAPSACK      ? KnapsackSolver(groups, 23501, 20000, pool.rng, kNoWeightLimit)
                     : run == Run::RANDOM_DRAW ? SelectCoinsRandomDraw(groups, 23501, 0, pool.rng, kNoWeightLimit)
                                               : ChooseSelectionResult(NoBumpFee, 23501, lists, pool.params)};
        std::set<COutPoint> out;
        for (const auto& c : r->GetInputs()) out.insert(c->outpoint);
        return out;
    };
    for (const Run run : {Run::RANDOM_DRAW, Run::KNAPSACK, Run::DRIVER}) {
        std::set<std::set<COutPoint>> distinct;
        for (int seed = 0; seed < 8; ++seed) {
            EXPECT_EQ(inputs(seed, run), inputs(seed, run));
            distinct.insert(inputs(seed, run));
        }
        EXPECT_GT(distinct.size(), 1u) << static_cast<int>(run);
    }
}

// ---- The searches against a brute-force oracle ----

// Random problems of up to 14 groups from small value sets; no weight limit.
std::vector<uint8_t> OracleBytes(uint64_t seed)
{
    XoroshiroRandomContext rng{seed};
    std::vector<uint8_t> bytes(11 + 14 * 3);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng.Rand64());
    // Single-coin groups; rates drawn independently, so about half of the
    // problems pay less now than later.
    bytes[0] &= ~uint8_t{7};
    bytes[10] = static_cast<uint8_t>(rng.RandRange(15));
    return bytes;
}

struct Subset {
    CAmount amount{0}, waste{0}, smallest{MAX_MONEY};
    int64_t weight{0};
};

std::vector<Subset> AllSubsets(const std::vector<OutputGroup>& pool)
{
    std::vector<Subset> out(size_t{1} << pool.size());
    for (size_t mask = 1; mask < out.size(); ++mask) {
        for (size_t j = 0; j < pool.size(); ++j) {
            if (!(mask >> j & 1)) continue;
            out[mask].amount += pool[j].GetSelectionAmount();
            out[mask].waste += pool[j].m_fee_total - pool[j].m_long_term_fee_total;
            out[mask].weight += pool[j].m_input_weight;
            out[mask].smallest = std::min(out[mask].smallest, pool[j].GetSelectionAmount());
        }
    }
    out.erase(out.begin());
    return out;
}

TEST(CoinSelectionOracleTests, SearchesAgainstEverySubset)
{
    int bnb_found{0}, cg_found{0};
    for (uint64_t seed = 0; seed < 300; ++seed) {
        const auto problem{testlib::DecodeCoinPool(OracleBytes(seed))};
        FastRandomContext rng{true};
        SelectionParams params{rng};
        params.m_effective_rate = problem.effective_rate;
        params.m_long_term_rate = problem.long_term_rate;
        const auto all{testlib::BuildGroups(problem, params)};
        const auto positive{testlib::PositiveGroups(all)};
        const auto subsets{AllSubsets(positive)};
        const CAmount target{problem.target}, coc{problem.cost_of_change};

        // Branch and bound stops adding groups once the target is reached,
        // so it sees only the changeless sets that fall below the target
        // without their smallest group. When spending now costs at least as
        // much as later, every other changeless set wastes more than one of
        // those; below that rate a larger set can waste less and is not
        // looked for.
        std::optional<CAmount> least_waste, least_waste_any;
        for (const auto& s : subsets) {
            if (s.amount < target || s.amount > target + coc) continue;
            const CAmount waste{s.waste + s.amount - target};
            if (!least_waste_any || waste < *least_waste_any) least_waste_any = waste;
            if (s.amount - s.smallest >= target) continue;
            if (!least_waste || waste < *least_waste) least_waste = waste;
        }
        if (problem.effective_rate >= problem.long_term_rate) {
            EXPECT_EQ(least_waste, least_waste_any) << seed;
        }
        auto pool{positive};
        const auto bnb{SelectCoinsBranchAndBound(pool, target, coc, kNoWeightLimit)};
        ASSERT_EQ(bnb.has_value(), least_waste.has_value()) << seed;
        if (bnb) {
            ++bnb_found;
            EXPECT_EQ(bnb->GetWaste(), *least_waste) << seed;
        }

        const CAmount total_target{target + problem.change_target};
        std::optional<std::pair<int64_t, CAmount>> lightest;
        for (const auto& s : subsets) {
            if (s.amount < total_target) continue;
            const std::pair<int64_t, CAmount> key{s.weight, s.amount};
            if (!lightest || key < *lightest) lightest = key;
        }
        pool = positive;
        const auto cg{SelectCoinsLowestWeight(pool, target, problem.change_target, kNoWeightLimit)};
        ASSERT_EQ(cg.has_value(), lightest.has_value()) << seed;
        if (cg) {
            ++cg_found;
            EXPECT_EQ(cg->GetWeight(), lightest->first) << seed;
            EXPECT_EQ(cg->GetInputEffectiveTotal(), lightest->second) << seed;
            EXPECT_TRUE(cg->IsCompleted());
        }

        CAmount sum{0};
        for (const auto& g : positive) sum += g.GetSelectionAmount();
        const auto srd{SelectCoinsRandomDraw(positive, target, problem.change_fee, rng, kNoWeightLimit)};
        ASSERT_EQ(srd.has_value(), sum >= target + problem.change_fee + CHANGE_LOWER) << seed;
        if (srd) {
            EXPECT_GE(srd->GetInputEffectiveTotal(), target + problem.change_fee + CHANGE_LOWER) << seed;
        }

        pool = positive;
        const auto knapsack{KnapsackSolver(pool, target, problem.change_target, rng, kNoWeightLimit)};
        ASSERT_EQ(knapsack.has_value(), sum >= target) << seed;
        if (knapsack) {
            EXPECT_GE(knapsack->GetInputEffectiveTotal(), target) << seed;
        }
    }
    // The table is not trivially one-sided.
    EXPECT_GT(bnb_found, 20);
    EXPECT_LT(bnb_found, 280);
    EXPECT_GT(cg_found, 20);
    EXPECT_LT(cg_found, 280);
}

// ---- The driver over prepared coins ----

// Driver parameters: 10 sat/vB now, 5 later, a 31-byte change output.
void SetDriverParams(SelectionParams& params)
{
    params.m_change_output_size = 31;
    params.m_change_input_size = 68;
    params.m_change_fee = 310;
    params.m_cost_of_change = 310 + 340;
    params.m_min_change_target = 50000;
    params.m_min_viable_change = 340;
    params.m_base_size = 11;
}


TEST(SelectionDriverTests, FilterSteps)
{
    struct Case {
        uint64_t ancestors, descendants;
        bool unconfirmed_change, unsafe, reject_long;
        std::vector<EligibilityFilter> filters;
    };
    constexpr uint64_t kMax{std::numeric_limits<uint64_t>::max()};
    const std::vector<Case> cases{
        {25, 25, false, true, false, {{1, 6, 0, 0}, {1, 1, 0, 0}}},
        {25, 25, true, false, true,
         {{1, 6, 0, 0}, {1, 1, 0, 0}, {0, 1, 2, 2}, {0, 1, 4, 4}, {0, 1, 12, 12}, {0, 1, 24, 24, true}}},
        // Limits of 0 are read as 1 by the caller: 1 / 3, 1 / 2 and 1 - 1.
        {1, 1, true, true, false,
         {{1, 6, 0, 0}, {1, 1, 0, 0}, {0, 1, 2, 2}, {0, 1, 0, 0}, {0, 1, 0, 0}, {0, 1, 0, 0, true},
          {0, 0, 0, 0, true}, {0, 1, kMax, kMax, true}}},
        {10, 7, true, false, true,
         {{1, 6, 0, 0}, {1, 1, 0, 0}, {0, 1, 2, 2}, {0, 1, 3, 2}, {0, 1, 5, 3}, {0, 1, 9, 6, true}}},
    };
    for (const auto& c : cases) {
        const auto steps{MakeFilterSteps(c.ancestors, c.descendants, c.unconfirmed_change, c.unsafe, c.reject_long)};
        ASSERT_EQ(steps.size(), c.filters.size()) << c.ancestors;
        for (size_t i = 0; i < steps.size(); ++i) {
            EXPECT_EQ(steps[i].filter, c.filters[i]) << c.ancestors << " step " << i + 1;
            // Only the first step keeps to one output type.
            EXPECT_EQ(steps[i].allow_mixed_types, i != 0);
        }
    }
}

TEST(SelectionDriverTests, EqualStepsFileAGroupOnce)
{
    // Limits of 3 make steps 4 and 5 equal.
    const auto steps{MakeFilterSteps(3, 3, true, false, true)};
    ASSERT_EQ(steps[3].filter, steps[4].filter);
    for (const bool per_destination : {false, true}) {
        Pool pool;
        SetDriverParams(pool.params);
        pool.params.m_avoid_partial_spends = per_destination;
        const std::vector<PreparedOutput> coins{pool.Prepared(60000, CScript() << OP_1, OutputType::BECH32, 0, true, 1),
                                                pool.Prepared(50000, CScript() << OP_2, OutputType::BECH32, 0, true, 1)};
        std::vector<OutputGroup> discarded;
        auto filtered{GroupPreparedOutputs(coins, pool.params, steps, discarded)};
        EXPECT_TRUE(discarded.empty());
        GroupsByType& shared{filtered.at(steps[3].filter)};
        EXPECT_EQ(shared.m_all.m_mixed.size(), 2u) << per_destination;
        EXPECT_EQ(shared.m_all.m_positive.size(), 2u) << per_destination;
        // Only both coins together pay; with duplicates a search could take
        // one coin twice.
        const auto r{SelectPerOutputType(NoBumpFee, 100000, shared, pool.params, true)};
        ASSERT_TRUE(r) << per_destination;
        EXPECT_EQ(r->GetInputs().size(), 2u);
    }
}

TEST(SelectionDriverTests, PerDestinationGroups)
{
    const auto steps{MakeFilterSteps(25, 25, true, false, true)};
    struct Case {
        int coins;
        std::vector<size_t> strict_sizes, partial_sizes;
    };
    const std::vector<Case> cases{
        // The last group of an address is cut short and waits for step 6.
        {250, {100, 100}, {100, 100, 50}},
        {50, {50}, {50}},
        {100, {100}, {100}},
        {101, {100}, {100, 1}},
    };
    for (const auto& c : cases) {
        Pool pool;
        SetDriverParams(pool.params);
        pool.params.m_avoid_partial_spends = true;
        std::vector<PreparedOutput> coins;
        for (int i = 0; i < c.coins; ++i) coins.push_back(pool.Prepared(10000, CScript() << OP_1));
        std::vector<OutputGroup> discarded;
        const auto filtered{GroupPreparedOutputs(coins, pool.params, steps, discarded)};
        const auto sizes = [&](const EligibilityFilter& f) {
            std::vector<size_t> out;
            for (const auto& g : filtered.at(f).m_all.m_mixed) out.push_back(g.m_coins.size());
            std::sort(out.rbegin(), out.rend());
            return out;
        };
        EXPECT_EQ(sizes(steps[0].filter), c.strict_sizes) << c.coins;
        EXPECT_EQ(sizes(steps[4].filter), c.strict_sizes) << c.coins;
        EXPECT_EQ(sizes(steps[5].filter), c.partial_sizes) << c.coins;
        EXPECT_EQ(filtered.at(steps[5].filter).m_all.m_positive.size(), c.partial_sizes.size());
        EXPECT_TRUE(discarded.empty());
    }
}

TEST(SelectionDriverTests, DiscardedGroupsCountEachCoinOnce)
{
    // Foreign unconfirmed coins pass no step.
    const auto steps{MakeFilterSteps(25, 25, true, false, true)};
    for (const bool per_destination : {false, true}) {
        Pool pool;
        SetDriverParams(pool.params);
        pool.params.m_avoid_partial_spends = per_destination;
        const std::vector<PreparedOutput> coins{pool.Prepared(40000, CScript() << OP_1, OutputType::BECH32, 0, false),
                                                pool.Prepared(30000, CScript() << OP_1, OutputType::BECH32, 0, false),
                                                pool.Prepared(20000, CScript() << OP_2, OutputType::BECH32, 6, false)};
        std::vector<OutputGroup> discarded;
        const auto filtered{GroupPreparedOutputs(coins, pool.params, steps, discarded)};
        CAmount total{0};
        for (const auto& g : discarded) total += g.m_total_value;
        EXPECT_EQ(total, 70000) << per_destination;
        EXPECT_EQ(filtered.at(steps[0].filter).m_all.m_mixed.size(), 1u);
    }
}

TEST(SelectionDriverTests, MixingOutputTypes)
{
    Pool pool;
    SetDriverParams(pool.params);
    const auto steps{MakeFilterSteps(25, 25, true, false, true)};
    const std::vector<PreparedOutput> coins{pool.Prepared(60000, CScript() << OP_1, OutputType::LEGACY),
                                            pool.Prepared(50000, CScript() << OP_2, OutputType::BECH32)};
    std::vector<OutputGroup> discarded;
    auto filtered{GroupPreparedOutputs(coins, pool.params, steps, discarded)};
    EXPECT_TRUE(IsPlainFailure(SelectPerOutputType(NoBumpFee, 100000, filtered.at(steps[0].filter), pool.params,
                                                   steps[0].allow_mixed_types)));
    const auto mixed{SelectPerOutputType(NoBumpFee, 100000, filtered.at(steps[1].filter), pool.params,
                                         steps[1].allow_mixed_types)};
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->GetInputs().size(), 2u);
    // One type suffices for each: equal waste, and the lower type wins.
    const auto single{SelectPerOutputType(NoBumpFee, 20000, filtered.at(steps[1].filter), pool.params, true)};
    ASSERT_TRUE(single);
    ASSERT_EQ(single->GetInputs().size(), 1u);
    EXPECT_EQ((*single->GetInputs().begin())->txout.nValue, 60000);
}

TEST(SelectionDriverTests, WeightAndBumpFeeErrors)
{
    struct Case {
        const char* name;
        int max_tx_weight;
        bool bump_fee_known;
        std::string error;
    };
    const std::vector<Case> cases{
        {"no room for inputs", 4 * 11, true, "Maximum transaction weight is less than transaction weight without inputs"},
        {"no room for change", 4 * 11 + 4 * 31 - 4, true, "Maximum transaction weight is too low, can not accommodate change output"},
        {"cluster too big", 400000, false, "Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous cluster of unconfirmed transactions."},
        {"fits", 400000, true, ""},
    };
    for (const auto& c : cases) {
        Pool pool;
        SetDriverParams(pool.params);
        pool.params.m_max_tx_weight = c.max_tx_weight;
        GroupLists lists;
        // No changeless solution: 30000 overshoots by more than the cost of
        // change.
        lists.m_positive = lists.m_mixed = pool.Amounts({30000, 40000});
        const auto bump = [&](const std::vector<COutPoint>& outpoints, const CFeeRate& rate) {
            interfaces::BumpFees fees{NoBumpFee(outpoints, rate)};
            if (!c.bump_fee_known) fees.combined.reset();
            return fees;
        };
        const auto r{ChooseSelectionResult(bump, 20000, lists, pool.params)};
        EXPECT_EQ(util::ErrorString(r).original, c.error) << c.name;
        EXPECT_EQ(HasDetailedError(r), !c.error.empty()) << c.name;
    }
}

TEST(SelectionDriverTests, SharedAncestorsLowerTheWaste)
{
    Pool pool;
    SetDriverParams(pool.params);
    // Two unconfirmed coins whose parents each lack 500, shared: 600 in all.
    auto a{pool.Coin(60680, 68, 0)}, b{pool.Coin(50680, 68, 0)};
    a->AddBumpFee(500);
    b->AddBumpFee(500);
    GroupLists lists;
    lists.m_positive = lists.m_mixed = {pool.Group({a}), pool.Group({b})};
    std::vector<COutPoint> asked;
    const auto bump = [&](const std::vector<COutPoint>& outpoints, const CFeeRate& rate) {
        EXPECT_EQ(rate, pool.params.m_effective_rate);
        asked = outpoints;
        interfaces::BumpFees fees{{}, outpoints.size() == 2 ? 600 : 500 * CAmount(outpoints.size())};
        for (const COutPoint& outpoint : outpoints) fees.individual.emplace(outpoint, 500);
        return fees;
    };
    // Both coins are needed; the exact sum leaves no change.
    const auto r{ChooseSelectionResult(bump, 60000 + 50000 - 1000, lists, pool.params)};
    ASSERT_TRUE(r);
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_EQ(r->GetBumpFeeTotal(), 600);
    EXPECT_EQ(r->GetInputEffectiveTotal(), 110000 - 1000 + 400);
    // 2 x 340 of spending now, less the 400 counted twice, and change or
    // the excess.
    const CAmount rest{r->GetChangeAmount(340, 310) ? 650 : 110400 - 109000};
    EXPECT_EQ(r->GetWaste(), 2 * 340 - 400 + rest);
}

// The coins were priced when listed; by the end of the selection the
// mempool may price them otherwise (a block came or went), or answer a whole
// that is no discount on its parts. The discount stays between nothing and
// what the coins were charged, and a coin priced otherwise marks the result
// stale, so the caller selects again.
TEST(SelectionDriverTests, BumpFeesReadAgainAtTheEnd)
{
    struct Case {
        const char* name;
        std::optional<CAmount> now_a, now_b, combined;
        CAmount bump_total;
        bool stale;
        std::string error;
    };
    const std::vector<Case> cases{
        {"as listed, shared", 500, 500, 600, 600, false, ""},
        {"whole above its parts", 500, 500, 1200, 1000, false, ""},
        {"whole below zero", 500, 500, -100, 0, false, ""},
        {"an ancestor came back", 900, 500, 1400, 1000, true, ""},
        {"an ancestor confirmed", 0, 500, 500, 1000, true, ""},
        {"cluster grew too big", std::nullopt, 500, 600, 0, false,
         "Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous cluster of unconfirmed transactions."},
    };
    for (const Case& c : cases) {
        Pool pool;
        SetDriverParams(pool.params);
        auto a{pool.Coin(60680, 68, 0)}, b{pool.Coin(50680, 68, 0)};
        a->AddBumpFee(500);
        b->AddBumpFee(500);
        GroupLists lists;
        lists.m_positive = lists.m_mixed = {pool.Group({a}), pool.Group({b})};
        const auto bump = [&](const std::vector<COutPoint>&, const CFeeRate&) {
            interfaces::BumpFees fees{{}, c.combined};
            if (c.now_a) fees.individual.emplace(a->outpoint, *c.now_a);
            if (c.now_b) fees.individual.emplace(b->outpoint, *c.now_b);
            return fees;
        };
        // Both coins are needed.
        const auto r{ChooseSelectionResult(bump, 60000 + 50000 - 1000, lists, pool.params)};
        EXPECT_EQ(util::ErrorString(r).original, c.error) << c.name;
        if (!r) continue;
        ASSERT_EQ(r->GetInputs().size(), 2u) << c.name;
        EXPECT_EQ(r->GetBumpFeeTotal(), c.bump_total) << c.name;
        EXPECT_EQ(r->BumpFeesStale(), c.stale) << c.name;
    }
}

TEST(SelectionDriverTests, ChoiceAmongSearches)
{
    {
        // One exact group: branch and bound and knapsack both take it alone
        // at equal waste; the first search's result is returned.
        Pool pool;
        SetDriverParams(pool.params);
        GroupLists lists;
        lists.m_positive = lists.m_mixed = pool.Amounts({40000, 25000});
        const auto r{ChooseSelectionResult(NoBumpFee, 25000, lists, pool.params)};
        ASSERT_TRUE(r);
        EXPECT_EQ(r->GetMethod(), SelectionMethod::BNB);
    }
    // A light large group and many heavy small ones: only the lowest-weight
    // search is sure to take the large group alone, and it wins on waste.
    // It runs only strictly above three times the long-term rate.
    struct Case {
        CAmount effective_per_kvb;
        bool lowest_weight_runs;
    };
    constexpr Case kCases[] = {{15001, true}, {15000, false}, {30000, true}};
    for (const auto& c : kCases) {
        Pool pool{CFeeRate{c.effective_per_kvb}, CFeeRate{5000}};
        SetDriverParams(pool.params);
        GroupLists lists;
        lists.m_positive.push_back(pool.Amount(200000, 58));
        for (int i = 0; i < 30; ++i) lists.m_positive.push_back(pool.Amount(10000, 148));
        lists.m_mixed = lists.m_positive;
        const auto r{ChooseSelectionResult(NoBumpFee, 50000, lists, pool.params)};
        ASSERT_TRUE(r);
        EXPECT_EQ(r->GetMethod() == SelectionMethod::CG, c.lowest_weight_runs) << c.effective_per_kvb;
    }
}

} // namespace
