// Coin selection over pools, targets and parameters read from the input: the
// four searches, the grouping of prepared coins under the filter steps, the
// choice among the searches, the whole sequence of filter steps and the merge
// of preselected coins into its result. Every result must spend whole groups,
// each coin once, cover its target by its own measure and stay within its
// weight budget, and its stored waste must match the waste recomputed from its
// inputs. The transaction a selection makes, change included, must keep the
// weight limit and, spending unconfirmed coins as version 3, the child limit.
#include <consensus/amount.h>
#include <random.h>
#include <script/script.h>
#include <uint256.h>
#include <util/check.h>
#include <wallet/coinselection.h>
#include <wallet/spend.h>

#include <lib/coin_pool.h>

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <vector>

using namespace wallet;

namespace {

// The selection amount of the result, after checking that it is made of
// whole groups of pool.
CAmount CheckWholeGroups(const SelectionResult& r, const std::vector<OutputGroup>& pool)
{
    std::map<COutPoint, size_t> group_of;
    for (size_t g = 0; g < pool.size(); ++g) {
        for (const auto& c : pool[g].m_coins) group_of.emplace(c->outpoint, g);
    }
    std::set<size_t> used;
    for (const auto& c : r.GetInputs()) used.insert(group_of.at(c->outpoint));
    size_t coins{0};
    CAmount amount{0};
    for (const size_t g : used) {
        coins += pool[g].m_coins.size();
        amount += pool[g].GetSelectionAmount();
        for (const auto& c : pool[g].m_coins) Assert(r.GetInputs().contains(c));
    }
    Assert(coins == r.GetInputs().size());
    return amount;
}

// The change output a transaction gets from inputs worth value (effective
// after their fees) over target; 0 when it would be below the least viable.
CAmount Change(CAmount value, CAmount effective, CAmount target, CAmount min_viable_change, CAmount change_fee,
               bool fees_from_outputs)
{
    const CAmount change{fees_from_outputs ? value - target : effective - target - change_fee};
    return change < min_viable_change ? 0 : change;
}

// Checks the stored waste and returns the change the result leaves.
CAmount CheckWaste(const SelectionResult& r, CAmount min_viable_change, CAmount change_cost, CAmount change_fee,
                   bool fees_from_outputs)
{
    CAmount waste{0}, value{0}, effective{0}, bump{0};
    for (const auto& c : r.GetInputs()) {
        waste += c->GetFee() - c->long_term_fee;
        value += c->txout.nValue;
        effective += c->GetEffectiveValue();
        bump += c->ancestor_bump_fee;
    }
    const CAmount discount{bump - r.GetBumpFeeTotal()};
    waste -= discount;
    effective += discount;
    const CAmount change{Change(value, effective, r.GetTarget(), min_viable_change, change_fee, fees_from_outputs)};
    waste += change != 0 ? change_cost : (fees_from_outputs ? value : effective) - r.GetTarget();
    Assert(r.GetWaste() == waste);
    return change;
}

// The weight of the transaction a selection makes: outputs and counts,
// inputs, and the change output when there is change.
int CreatedWeight(const SelectionParams& params, int input_weight, CAmount change)
{
    return 4 * params.m_base_size + input_weight + (change > 0 ? 4 * params.m_change_output_size : 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes{data, size};
    auto problem{testlib::DecodeCoinPool(bytes)};
    // Larger pools only slow the knapsack's thousand repetitions down.
    if (problem.groups.size() > 40) problem.groups.resize(40);
    const uint8_t extra{size > 0 ? data[size - 1] : uint8_t{0}};
    FastRandomContext rng{uint256{}};
    SelectionParams params{rng};
    params.m_effective_rate = problem.effective_rate;
    params.m_long_term_rate = problem.long_term_rate;
    params.m_fees_from_outputs = problem.fees_from_outputs;
    params.m_change_output_size = 31;
    params.m_change_fee = problem.change_fee;
    params.m_cost_of_change = problem.cost_of_change;
    params.m_min_change_target = problem.change_target;
    params.m_min_viable_change = problem.cost_of_change / 2;
    params.m_base_size = 11;
    params.m_avoid_partial_spends = extra & 1;
    if (problem.max_weight != 400000) params.m_max_tx_weight = problem.max_weight;

    const auto all{testlib::BuildGroups(problem, params)};
    const auto positive{testlib::PositiveGroups(all)};
    const CAmount target{problem.target};
    const int max_weight{problem.max_weight};

    {
        auto pool{positive};
        const auto r{SelectCoinsBranchAndBound(pool, target, problem.cost_of_change, max_weight)};
        if (r) {
            const CAmount amount{CheckWholeGroups(*r, pool)};
            Assert(amount >= target && amount <= target + problem.cost_of_change);
            Assert(r->GetWeight() <= max_weight);
            CheckWaste(*r, problem.cost_of_change, problem.cost_of_change, 0, problem.fees_from_outputs);
        }
    }
    {
        auto pool{positive};
        const auto r{SelectCoinsLowestWeight(pool, target, problem.change_target, max_weight)};
        if (r) {
            Assert(CheckWholeGroups(*r, pool) >= target + problem.change_target);
            Assert(r->GetWeight() <= max_weight);
            Assert(r->GetTriesUsed() <= 100000);
        }
    }
    {
        const auto r{SelectCoinsRandomDraw(positive, target, problem.change_fee, rng, max_weight)};
        if (r) {
            Assert(CheckWholeGroups(*r, positive) >= target + problem.change_fee + CHANGE_LOWER);
            Assert(r->GetWeight() <= max_weight);
        }
    }
    {
        auto pool{all};
        const auto r{KnapsackSolver(pool, target, problem.change_target, rng, max_weight)};
        if (r) {
            Assert(CheckWholeGroups(*r, pool) >= target);
            Assert(r->GetWeight() <= max_weight);
        }
    }

    // The driver's steps over the same coins, prepared one by one.
    std::vector<PreparedOutput> prepared;
    for (const auto& group : all) {
        for (const auto& coin : group.m_coins) {
            auto copy{std::make_shared<COutput>(*coin)};
            const uint8_t dest{static_cast<uint8_t>(coin->txout.nValue / 5000 % 3)};
            copy->txout.scriptPubKey = CScript() << std::vector<unsigned char>{dest};
            const OutputType type{coin->input_vsize == 148 ? OutputType::LEGACY : OutputType::BECH32};
            const uint64_t unconfirmed{coin->depth == 0 ? uint64_t{1} + (coin->outpoint.hash.data()[0] % 4) : 0};
            prepared.push_back({copy, type, unconfirmed, unconfirmed});
        }
    }
    const uint64_t limit{std::max<uint64_t>(1, extra >> 2)};
    const auto steps{MakeFilterSteps(limit, limit, extra & 2, true, false)};
    std::vector<OutputGroup> discarded;
    auto filtered{GroupPreparedOutputs(prepared, params, steps, discarded)};
    std::vector<OutputGroup> planned_discarded;
    const GroupFilingPlan plan{PlanGroupFiling(prepared, params, steps, planned_discarded)};
    Assert(planned_discarded.size() == discarded.size());
    const auto bump_fee = [](const std::vector<COutPoint>& outpoints, const CFeeRate&) {
        interfaces::BumpFees fees{{}, 0};
        for (const COutPoint& outpoint : outpoints) fees.individual.emplace(outpoint, 0);
        return fees;
    };
    const int budget{params.m_max_tx_weight.value_or(DEFAULT_MAX_TX_WEIGHT) - 4 * params.m_base_size};
    for (const FilterStep& step : steps) {
        auto it{filtered.find(step.filter)};
        if (it == filtered.end()) continue;
        // No coin is filed twice in one list of one filter.
        for (const auto* list : {&it->second.m_all.m_mixed, &it->second.m_all.m_positive}) {
            std::set<COutPoint> seen;
            for (const auto& g : *list) {
                for (const auto& c : g.m_coins) Assert(seen.insert(c->outpoint).second);
            }
        }
        GroupsByType groups{it->second};
        const auto r{SelectPerOutputType(bump_fee, target, groups, params, step.allow_mixed_types)};
        if (r) {
            Assert(r->GetWeight() <= budget);
            Assert((problem.fees_from_outputs ? r->GetInputTotal() : r->GetInputEffectiveTotal()) >= target);
            CheckWaste(*r, params.m_min_viable_change, params.m_cost_of_change, params.m_change_fee,
                       problem.fees_from_outputs);
        }
    }

    // The whole relaxing sequence, as a version-2 or a version-3 transaction
    // whose weight limit is always set.
    SelectionParams driver{params};
    driver.m_max_tx_weight = max_weight;
    driver.m_tx_version = size > 1 && (data[size - 2] & 1) ? 3 : 2;
    CAmount total{0};
    for (const auto& out : prepared) total += out.coin->txout.nValue;
    const auto r{SelectWithFilterSteps(bump_fee, target, total, plan, discarded, steps, limit, limit, driver)};
    if (!r) return 0;
    Assert(r->GetWeight() <= max_weight - 4 * driver.m_base_size);
    Assert((problem.fees_from_outputs ? r->GetInputTotal() : r->GetInputEffectiveTotal()) >= target);
    const CAmount change{CheckWaste(*r, driver.m_min_viable_change, driver.m_cost_of_change, driver.m_change_fee,
                                    problem.fees_from_outputs)};
    // Unconfirmed inputs come only from steps under the version-3 cap.
    bool unconfirmed{false};
    for (const auto& c : r->GetInputs()) unconfirmed |= c->depth == 0;
    const bool truc_child{driver.m_tx_version == 3 && unconfirmed};
    if (truc_child && max_weight > TRUC_CHILD_MAX_WEIGHT) {
        Assert(r->GetWeight() <= TRUC_CHILD_MAX_WEIGHT - 4 * driver.m_base_size);
    }
    // The created transaction, change included, keeps every limit. Branch
    // and bound plans no change output: a creation's least viable change is
    // above the cost of change less the change fee, which its excess is not.
    if (r->GetMethod() != SelectionMethod::BNB ||
        driver.m_min_viable_change > driver.m_cost_of_change - driver.m_change_fee) {
        const int created{CreatedWeight(driver, r->GetWeight(), change)};
        Assert(created <= max_weight);
        if (truc_child) Assert(created <= TRUC_CHILD_MAX_WEIGHT);
    }

    // Some other coins preselected and merged into that selection: refused
    // exactly when the merged transaction, change included, passes a limit.
    // An unconfirmed preselected coin of a version-3 transaction limits the
    // whole transaction, as creation sets it before selecting.
    const size_t n_preset{size > 2 ? data[size - 3] % 4u : 0u};
    CoinSet preset;
    CAmount preset_value{0}, preset_effective{0};
    int preset_weight{0};
    bool preset_unconfirmed{false};
    for (const auto& out : prepared) {
        if (preset.size() == n_preset) break;
        if (r->GetInputs().contains(out.coin)) continue;
        preset.insert(out.coin);
        preset_value += out.coin->txout.nValue;
        preset_effective += out.coin->GetEffectiveValue();
        preset_weight += 4 * std::max(out.coin->input_vsize, 0);
        preset_unconfirmed |= out.coin->depth == 0;
    }
    if (preset.empty()) return 0;
    SelectionParams merging{driver};
    if (driver.m_tx_version == 3 && preset_unconfirmed && max_weight > TRUC_CHILD_MAX_WEIGHT) {
        merging.m_max_tx_weight = TRUC_CHILD_MAX_WEIGHT;
    }
    const bool truc_merged{driver.m_tx_version == 3 && (unconfirmed || preset_unconfirmed)};
    const CAmount preset_total{problem.fees_from_outputs ? preset_value : preset_effective};
    const auto merged{MergePreselected(*r, preset, preset_total, merging)};
    CAmount value{preset_value}, effective{preset_effective};
    for (const auto& c : r->GetInputs()) {
        value += c->txout.nValue;
        effective += c->GetEffectiveValue();
    }
    const CAmount merged_change{Change(value, effective, r->GetTarget() + preset_total, driver.m_min_viable_change,
                                       driver.m_change_fee, problem.fees_from_outputs)};
    const int created{CreatedWeight(driver, r->GetWeight() + preset_weight, merged_change)};
    const bool fits{created <= max_weight && (!truc_merged || created <= TRUC_CHILD_MAX_WEIGHT)};
    Assert(static_cast<bool>(merged) == fits);
    if (merged) Assert(merged->GetWeight() == r->GetWeight() + preset_weight);
    return 0;
}
