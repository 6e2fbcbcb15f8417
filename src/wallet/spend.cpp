#include <wallet/spend.h>

#include <interfaces/chain.h>
#include <script/script.h>
#include <util/check.h>
#include <util/translation.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace wallet {
namespace {

// The steps' filters, each once, in the order they first appear. Equal
// steps share one entry of the map, and filing a group once per step would
// put it there twice, letting a search pick the same coin twice.
std::vector<EligibilityFilter> DistinctFilters(const std::vector<FilterStep>& steps)
{
    std::vector<EligibilityFilter> out;
    for (const FilterStep& step : steps) {
        if (std::find(out.begin(), out.end(), step.filter) == out.end()) out.push_back(step.filter);
    }
    return out;
}

CombinedBumpFeeFn FromChain(interfaces::Chain& chain)
{
    return [&chain](const std::vector<COutPoint>& outpoints, const CFeeRate& rate) {
        return chain.calculateCombinedBumpFee(outpoints, rate);
    };
}

} // namespace

std::vector<FilterStep> MakeFilterSteps(uint64_t max_ancestors, uint64_t max_descendants, bool spend_unconfirmed_change,
                                        bool include_unsafe, bool reject_long_chains)
{
    std::vector<FilterStep> steps{
        {{1, 6, 0, 0, false}, false},
        {{1, 1, 0, 0, false}, true},
    };
    if (spend_unconfirmed_change) {
        steps.push_back({{0, 1, 2, 2, false}, true});
        steps.push_back({{0, 1, std::min<uint64_t>(4, max_ancestors / 3), std::min<uint64_t>(4, max_descendants / 3), false}, true});
        steps.push_back({{0, 1, max_ancestors / 2, max_descendants / 2, false}, true});
        steps.push_back({{0, 1, max_ancestors - 1, max_descendants - 1, true}, true});
        if (include_unsafe) steps.push_back({{0, 0, max_ancestors - 1, max_descendants - 1, true}, true});
        if (!reject_long_chains) {
            steps.push_back({{0, 1, std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max(), true}, true});
        }
    }
    return steps;
}

GroupsByFilter GroupPreparedOutputs(const std::vector<PreparedOutput>& outputs, const SelectionParams& params,
                                    const std::vector<FilterStep>& steps, std::vector<OutputGroup>& discarded)
{
    const std::vector<EligibilityFilter> filters{DistinctFilters(steps)};
    GroupsByFilter filtered;

    if (!params.m_avoid_partial_spends) {
        for (const PreparedOutput& out : outputs) {
            OutputGroup group{params};
            group.AddOutput(out.coin, out.ancestors, out.descendants);
            bool accepted{false};
            for (const EligibilityFilter& filter : filters) {
                if (!group.IsEligible(filter)) continue;
                filtered[filter].AddGroup(group, out.type, /*insert_positive=*/true, /*insert_mixed=*/true);
                accepted = true;
            }
            if (!accepted) discarded.push_back(group);
        }
        return filtered;
    }

    using Key = std::pair<CScript, OutputType>;
    std::map<Key, std::vector<OutputGroup>> all_coins, positive_coins;
    const auto add_to = [&](std::map<Key, std::vector<OutputGroup>>& map, const PreparedOutput& out) {
        auto& groups{map[Key{out.coin->txout.scriptPubKey, out.type}]};
        if (groups.empty() || groups.back().m_coins.size() >= OUTPUT_GROUP_MAX_ENTRIES) groups.emplace_back(params);
        groups.back().AddOutput(out.coin, out.ancestors, out.descendants);
    };
    for (const PreparedOutput& out : outputs) {
        Assert(out.coin->effective_value.has_value());
        if (*out.coin->effective_value > 0) add_to(positive_coins, out);
        add_to(all_coins, out);
    }

    const auto file = [&](const std::map<Key, std::vector<OutputGroup>>& map, bool positive, bool count_discarded) {
        for (const auto& [key, groups] : map) {
            for (size_t j = groups.size(); j-- > 0;) {
                const OutputGroup& group{groups[j]};
                // The last group of a destination is the one cut short.
                const bool partial{j == groups.size() - 1 && groups.size() > 1};
                bool accepted{false};
                for (const EligibilityFilter& filter : filters) {
                    if (!group.IsEligible(filter)) continue;
                    if (partial && !filter.m_allow_partial_groups) continue;
                    filtered[filter].AddGroup(group, key.second, positive, /*insert_mixed=*/!positive);
                    accepted = true;
                }
                if (!accepted && count_discarded) discarded.push_back(group);
            }
        }
    };
    // The positive groups hold coins the all-coins groups already count.
    file(all_coins, /*positive=*/false, /*count_discarded=*/true);
    file(positive_coins, /*positive=*/true, /*count_discarded=*/false);
    return filtered;
}

util::Result<SelectionResult> ChooseSelectionResult(const CombinedBumpFeeFn& combined_bump_fee, const CAmount& target,
                                                    GroupLists& groups, const SelectionParams& params)
{
    int weight_budget{params.m_max_tx_weight.value_or(DEFAULT_MAX_TX_WEIGHT) - 4 * params.m_base_size};
    if (weight_budget <= 0) {
        return util::Error{_("Maximum transaction weight is less than transaction weight without inputs")};
    }

    std::vector<SelectionResult> results;
    std::vector<util::Result<SelectionResult>> errors;
    const auto keep = [&](util::Result<SelectionResult> r) {
        if (r) {
            results.push_back(std::move(*r));
        } else if (HasDetailedError(r)) {
            errors.push_back(std::move(r));
        }
    };

    if (!params.m_fees_from_outputs) {
        keep(SelectCoinsBranchAndBound(groups.m_positive, target, params.m_cost_of_change, weight_budget));
    }
    // The other searches leave room for a change output.
    weight_budget -= 4 * params.m_change_output_size;
    if (weight_budget < 0 && results.empty()) {
        return util::Error{_("Maximum transaction weight is too low, can not accommodate change output")};
    }
    keep(KnapsackSolver(groups.m_mixed, target, params.m_min_change_target, params.m_rng, weight_budget));
    const auto lt{params.m_long_term_rate.GetFeePerVSize()};
    if (params.m_effective_rate > CFeeRate{3 * lt.fee, lt.size}) {
        auto cg{SelectCoinsLowestWeight(groups.m_positive, target, params.m_min_change_target, weight_budget)};
        if (cg) cg->ComputeWaste(params.m_min_viable_change, params.m_cost_of_change, params.m_change_fee);
        keep(std::move(cg));
    }
    keep(SelectCoinsRandomDraw(groups.m_positive, target, params.m_change_fee, params.m_rng, weight_budget));

    if (results.empty()) {
        if (errors.empty()) return util::Error{};
        return std::move(errors.front());
    }

    for (SelectionResult& result : results) {
        std::vector<COutPoint> unconfirmed;
        CAmount summed_bump_fees{0};
        for (const auto& coin : result.GetInputs()) {
            if (coin->depth > 0) continue;
            unconfirmed.push_back(coin->outpoint);
            summed_bump_fees += coin->ancestor_bump_fee;
        }
        const std::optional<CAmount> combined{combined_bump_fee(unconfirmed, params.m_effective_rate)};
        if (!combined) {
            return util::Error{_("Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous cluster of unconfirmed transactions.")};
        }
        if (summed_bump_fees != *combined) result.SetAncestorDiscount(summed_bump_fees - *combined);
        result.ComputeWaste(params.m_min_viable_change, params.m_cost_of_change, params.m_change_fee);
    }
    return std::move(*std::min_element(results.begin(), results.end()));
}

util::Result<SelectionResult> RunSelectionAlgorithms(interfaces::Chain& chain, const CAmount& target, GroupLists& groups,
                                                     const SelectionParams& params)
{
    return ChooseSelectionResult(FromChain(chain), target, groups, params);
}

util::Result<SelectionResult> SelectPerOutputType(const CombinedBumpFeeFn& combined_bump_fee, const CAmount& target,
                                                  GroupsByType& groups, const SelectionParams& params,
                                                  bool allow_mixed_types)
{
    std::vector<SelectionResult> results;
    for (auto& [type, lists] : groups.m_by_type) {
        auto r{ChooseSelectionResult(combined_bump_fee, target, lists, params)};
        if (HasDetailedError(r)) return r;
        if (r) results.push_back(std::move(*r));
    }
    if (!results.empty()) return std::move(*std::min_element(results.begin(), results.end()));
    if (allow_mixed_types && groups.m_by_type.size() > 1) {
        return ChooseSelectionResult(combined_bump_fee, target, groups.m_all, params);
    }
    return util::Error{};
}

util::Result<SelectionResult> SelectPerOutputType(interfaces::Chain& chain, const CAmount& target, GroupsByType& groups,
                                                  const SelectionParams& params, bool allow_mixed_types)
{
    return SelectPerOutputType(FromChain(chain), target, groups, params, allow_mixed_types);
}

bool HasDetailedError(const util::Result<SelectionResult>& result)
{
    return !result && !util::ErrorString(result).original.empty();
}

} // namespace wallet
