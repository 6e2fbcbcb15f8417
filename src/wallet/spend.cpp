/*
 * Chooses the wallet coins that pay for a transaction and builds the transaction around them.
 * Listing filters, sizes and prices the coins into a CoinsResult. Grouping then files them under
 * eligibility filters, and the searches try those filters from strict to loose until one yields a
 * SelectionResult. SelectionParams is the shared state: BuildWithReservation must set sizes, rates
 * and change costs in it before coins are priced or a target is computed. A failure without text
 * means "no solution here, try further", while one with text carries a message for the user.
 * CreateTransaction takes the wallet lock, runs the build once or twice and keeps one candidate.
 */
#include <wallet/spend.h>

#include <addresstype.h>
#include <coins.h>
#include <common/args.h>
#include <common/messages.h>
#include <common/testhold.h>
#include <consensus/tx_verify.h>
#include <interfaces/chain.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <policy/truc_policy.h>
#include <random.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <serialize.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/rbf.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/fees.h>
#include <wallet/receive.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <source_location>
#include <unordered_map>
#include <utility>

namespace wallet {
namespace {

// The steps' filters, each once, in the order they first appear. Equal
// steps share one entry of the map, and filing a group once per step would
// put it there twice, letting a search pick the same coin twice.
std::vector<EligibilityFilter> DistinctFilters(const std::vector<FilterStep>& steps)
{
    // The position of a filter in this list becomes its bit number in the filing masks. Steps do
    // coincide: with both package limits at 6, min(4, 6 / 3) is 2, so the fourth step of
    // MakeFilterSteps has the same filter as the third and adds nothing here.
    std::vector<EligibilityFilter> out;
    for (const FilterStep& step : steps) {
        if (std::find(out.begin(), out.end(), step.filter) == out.end()) out.push_back(step.filter);
    }
    return out;
}

// The node answers no bump fee when the clusters of the asked coins hold too
// many transactions together.
bilingual_str EnormousClusterError()
{
    return _("Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous cluster of "
             "unconfirmed transactions.");
}

// The returned function holds the chain by reference, so it must not outlive it. Calling the
// searches through such a function, and not through the chain itself, leaves bump fees as the one
// thing they ask the node for.
BumpFeesFn FromChain(interfaces::Chain& chain)
{
    return [&chain](const std::vector<COutPoint>& outpoints, const CFeeRate& rate) {
        return chain.calculateBumpFees(outpoints, rate);
    };
}

} // namespace

// Lists the filters from strict to loose, and the caller stops at the first that works, so order
// decides which coins are risked. The flag beside a filter allows mixing output types; the first
// step alone forbids it. With both limits at 25 the ancestor bounds of the unconfirmed steps run
// 2, 4, 12, 24 and then unlimited. Both limits must be at least 1, because limit - 1 is unsigned
// and would wrap at 0.
std::vector<FilterStep> MakeFilterSteps(uint64_t max_ancestors, uint64_t max_descendants, bool spend_unconfirmed_change,
                                        bool include_unsafe, bool reject_long_chains)
{
    std::vector<FilterStep> steps{
        {{1, 6, 0, 0, false}, false},
        {{1, 1, 0, 0, false}, true},
    };
    if (spend_unconfirmed_change) {
        steps.push_back({{0, 1, 2, 2, false}, true});
        // The bound follows the limit but stops at 4: a limit of 9 gives 3, while 25 gives min(4,
        // 8) = 4.
        steps.push_back({{0, 1, std::min<uint64_t>(4, max_ancestors / 3), std::min<uint64_t>(4, max_descendants / 3), false}, true});
        steps.push_back({{0, 1, max_ancestors / 2, max_descendants / 2, false}, true});
        // One below the limit leaves a place in the chain for the transaction being built. From
        // here on partial groups are accepted too, so a destination with more coins than one group
        // holds can give its remainder.
        steps.push_back({{0, 1, max_ancestors - 1, max_descendants - 1, true}, true});
        // This sits inside the unconfirmed-change branch, so include_unsafe by itself adds no
        // step.
        if (include_unsafe) steps.push_back({{0, 0, max_ancestors - 1, max_descendants - 1, true}, true});
        if (!reject_long_chains) {
            steps.push_back({{0, 1, std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max(), true}, true});
        }
    }
    return steps;
}

// Rebuilds the lists of one filter from the shared groups. The plan is not changed, so it can be
// asked again for the same or another filter. The answer is empty both for a filter the plan does
// not know and for one that took no group, so callers need just one test.
std::optional<GroupsByType> GroupFilingPlan::Lists(const EligibilityFilter& filter) const
{
    const auto it{std::find(filters.begin(), filters.end(), filter)};
    if (it == filters.end()) return std::nullopt;
    // The third filter has index 2 and so bit 4. A 32-bit mask has room for 32 distinct filters;
    // MakeFilterSteps produces at most 8 steps.
    const uint32_t bit{uint32_t{1} << (it - filters.begin())};
    std::optional<GroupsByType> lists;
    for (const Filing& filing : filings) {
        if (!(filing.filters & bit)) continue;
        // Created on the first match, so that "no groups at all" stays distinct from a set of
        // lists and the step can be skipped without running a search.
        if (!lists) lists.emplace();
        lists->AddGroup(groups[filing.group], filing.type, filing.insert_positive, filing.insert_mixed);
    }
    return lists;
}

// Turns coins into groups and records, per group, which filters accept it and whether it goes into
// the positive list, the mixed list or both. Groups are stored once and named by index, since
// references into the growing vector would not survive its reallocation. Rejected groups go to
// discarded, which the caller uses to tell a lack of funds from chains that are too long.
GroupFilingPlan PlanGroupFiling(const std::vector<PreparedOutput>& outputs, const SelectionParams& params,
                                const std::vector<FilterStep>& steps, std::vector<OutputGroup>& discarded)
{
    GroupFilingPlan plan;
    plan.filters = DistinctFilters(steps);
    // Which filters take the group; partial groups only those that allow them.
    const auto accepting = [&](const OutputGroup& group, bool partial) {
        // One bit per accepting filter: if filters 0 and 2 accept the group, the mask is 1 + 4 =
        // 5. A mask of 0 means no step could ever use the group.
        uint32_t mask{0};
        for (size_t i = 0; i < plan.filters.size(); ++i) {
            if (!group.IsEligible(plan.filters[i])) continue;
            if (partial && !plan.filters[i].m_allow_partial_groups) continue;
            mask |= uint32_t{1} << i;
        }
        return mask;
    };

    // Without grouping by destination, a coin forms a group of its own. One filing then serves
    // both the positive and the mixed lists, and no group counts as partial.
    if (!params.m_avoid_partial_spends) {
        plan.groups.reserve(outputs.size());
        plan.filings.reserve(outputs.size());
        for (const PreparedOutput& out : outputs) {
            OutputGroup group{params};
            group.AddOutput(out.coin, out.ancestors, out.descendants);
            const uint32_t mask{accepting(group, /*partial=*/false)};
            if (!mask) {
                discarded.push_back(std::move(group));
                continue;
            }
            // The size is read before the group is appended, so it is the index the group is about
            // to get. Swapping these two pushes would make the filing point one past its group.
            plan.filings.push_back({plan.groups.size(), out.type, /*insert_positive=*/true, /*insert_mixed=*/true, mask});
            plan.groups.push_back(std::move(group));
        }
        return plan;
    }

    using Key = std::pair<CScript, OutputType>;
    // Two sets of groups are kept because a group's members depend on its use: all_coins has the
    // whole destination, positive_coins just the coins worth more than their input fee. The type
    // is part of the key because the filing needs it later.
    std::map<Key, std::vector<OutputGroup>> all_coins, positive_coins;
    const auto add_to = [&](std::map<Key, std::vector<OutputGroup>>& map, const PreparedOutput& out) {
        auto& groups{map[Key{out.coin->txout.scriptPubKey, out.type}]};
        // A new group starts when the last one is full. With room for 100 coins, 250 coins of one
        // script become groups of 100, 100 and 50.
        if (groups.empty() || groups.back().m_coins.size() >= OUTPUT_GROUP_MAX_ENTRIES) groups.emplace_back(params);
        groups.back().AddOutput(out.coin, out.ancestors, out.descendants);
    };
    for (const PreparedOutput& out : outputs) {
        // Coins listed without a fee rate have no effective value and cannot be grouped by
        // destination, so the listing must have been given a rate.
        Assert(out.coin->effective_value.has_value());
        // A coin with zero or negative effective value goes into all_coins alone. A positive one
        // goes into both maps through the same shared pointer.
        if (*out.coin->effective_value > 0) add_to(positive_coins, out);
        add_to(all_coins, out);
    }

    // Moves the groups out of the map into the plan or into discarded, so a map can be filed once
    // only. Moved-from entries stay in their vector, which keeps groups.size() and the test for
    // the last group valid throughout the loop.
    const auto file = [&](std::map<Key, std::vector<OutputGroup>>& map, bool positive, bool count_discarded) {
        for (auto& [key, groups] : map) {
            // Counts down with an unsigned index: the test reads j before lowering it, so the body
            // sees size - 1 down to 0 and an empty vector is skipped. For groups of 100, 100 and
            // 50 the group of 50 comes first and is the partial one; a lone group of 50 is not
            // partial.
            for (size_t j = groups.size(); j-- > 0;) {
                // The last group of a destination is the one cut short.
                const bool partial{j == groups.size() - 1 && groups.size() > 1};
                const uint32_t mask{accepting(groups[j], partial)};
                if (!mask) {
                    if (count_discarded) discarded.push_back(std::move(groups[j]));
                    continue;
                }
                plan.filings.push_back({plan.groups.size(), key.second, positive, /*insert_mixed=*/!positive, mask});
                plan.groups.push_back(std::move(groups[j]));
            }
        }
    };
    // The positive groups hold coins the all-coins groups already count.
    file(all_coins, /*positive=*/false, /*count_discarded=*/true);
    file(positive_coins, /*positive=*/true, /*count_discarded=*/false);
    return plan;
}

// Builds the lists of all filters at once, where SelectWithFilterSteps builds them step by step
// from the plan. A filter that took no group has no entry in the map.
GroupsByFilter GroupPreparedOutputs(const std::vector<PreparedOutput>& outputs, const SelectionParams& params,
                                    const std::vector<FilterStep>& steps, std::vector<OutputGroup>& discarded)
{
    const GroupFilingPlan plan{PlanGroupFiling(outputs, params, steps, discarded)};
    GroupsByFilter filtered;
    for (const EligibilityFilter& filter : plan.filters) {
        if (auto lists{plan.Lists(filter)}) filtered.emplace(filter, std::move(*lists));
    }
    return filtered;
}

// Runs up to four searches over one set of groups, corrects the bump fees of what they found and
// returns the least of the results by their own ordering. Coins may be counted in two ways: the
// mixed list goes to the knapsack search, and the positive list to the others. The error has no
// text when the searches simply found no set.
util::Result<SelectionResult> ChooseSelectionResult(const BumpFeesFn& bump_fees, const CAmount& target,
                                                    GroupLists& groups, const SelectionParams& params)
{
    // The base size is counted in bytes outside the witness, which weigh 4 units. A maximum of
    // 1000 with a base of 42 bytes leaves 1000 - 168 = 832 units for inputs.
    int weight_budget{params.m_max_tx_weight.value_or(DEFAULT_MAX_TX_WEIGHT) - 4 * params.m_base_size};
    if (weight_budget <= 0) {
        return util::Error{_("Maximum transaction weight is less than transaction weight without inputs")};
    }

    std::vector<SelectionResult> results;
    std::vector<util::Result<SelectionResult>> errors;
    // Failures without text are dropped here, because they just say that this search found
    // nothing. Those with text are kept in search order, and the first is reported if no search
    // succeeds.
    const auto keep = [&](util::Result<SelectionResult> r) {
        if (r) {
            results.push_back(std::move(*r));
        } else if (HasDetailedError(r)) {
            errors.push_back(std::move(r));
        }
    };

    // Branch and bound looks for a set that needs no change and may overshoot the target by up to
    // the cost of change. It therefore gets the whole weight budget, before the change output is
    // taken off. It is left out when the recipients pay the fee.
    if (!params.m_fees_from_outputs) {
        keep(SelectCoinsBranchAndBound(groups.m_positive, target, params.m_cost_of_change, weight_budget));
    }
    // The other searches leave room for a change output.
    weight_budget -= 4 * params.m_change_output_size;
    // A limit too small for change is no error if the changeless search has already found a
    // result.
    if (weight_budget < 0 && results.empty()) {
        return util::Error{_("Maximum transaction weight is too low, can not accommodate change output")};
    }
    // Results are stored in the order of the searches, and min_element returns the first of equal
    // ones, so moving a search can change which coins win a tie.
    keep(KnapsackSolver(groups.m_mixed, target, params.m_min_change_target, params.m_rng, weight_budget));
    const auto lt{params.m_long_term_rate.GetFeePerVSize()};
    // Scaling the fee part by 3 compares against three times the long-term rate without rounding a
    // rate first. At a long-term rate of 10 per vbyte the lowest-weight search runs above 30, and
    // not at exactly 30.
    if (params.m_effective_rate > CFeeRate{3 * lt.fee, lt.size}) {
        auto cg{SelectCoinsLowestWeight(groups.m_positive, target, params.m_min_change_target, weight_budget)};
        if (cg) cg->ComputeWaste(params.m_min_viable_change, params.m_cost_of_change, params.m_change_fee);
        keep(std::move(cg));
    }
    keep(SelectCoinsRandomDraw(groups.m_positive, target, params.m_change_fee, params.m_rng, weight_budget));

    // No result means one of two things to the callers. An error without text lets them try other
    // types or looser filters; the first detailed error tells the user what went wrong.
    if (results.empty()) {
        if (errors.empty()) return util::Error{};
        return std::move(errors.front());
    }

    for (SelectionResult& result : results) {
        std::vector<COutPoint> unconfirmed;
        // The sum of the bump fees the coins were priced with when listed. It caps the discount
        // below, so the correction can never give back more than was charged.
        CAmount charged{0};
        for (const auto& coin : result.GetInputs()) {
            if (coin->depth > 0) continue;
            unconfirmed.push_back(coin->outpoint);
            charged += coin->ancestor_bump_fee;
        }
        // The coins were priced when they were listed; the chain may have
        // moved since, so the parts are read again beside the whole.
        const interfaces::BumpFees fees{bump_fees(unconfirmed, params.m_effective_rate)};
        // A missing answer for one candidate ends the whole call, even if other candidates could
        // still be priced.
        if (!fees.combined) return util::Error{EnormousClusterError()};
        // Coins that share an unconfirmed ancestor each carry its full shortfall. If two coins
        // hang on one parent lacking 300, the parts come to 600 and the combined fee to 300, so
        // 300 is given back. If the combined fee came out as 700, the difference of -100 would be
        // clamped to 0.
        CAmount parts{0};
        for (const auto& coin : result.GetInputs()) {
            if (coin->depth > 0) continue;
            const auto fee{fees.individual.find(coin->outpoint)};
            if (fee == fees.individual.end()) return util::Error{EnormousClusterError()};
            parts += fee->second;
            // The result is marked and still finished. BuildWithReservation reads the mark and
            // lists the coins again at the current fees.
            if (fee->second != coin->ancestor_bump_fee) result.MarkBumpFeesStale();
        }
        // What the parts count twice. Even from one state the whole is not
        // bound to stay within its parts or above zero, so the discount is
        // kept between nothing and what the coins were charged.
        result.SetAncestorDiscount(std::clamp<CAmount>(parts - std::max<CAmount>(*fees.combined, 0), 0, charged));
        result.ComputeWaste(params.m_min_viable_change, params.m_cost_of_change, params.m_change_fee);
    }
    return std::move(*std::min_element(results.begin(), results.end()));
}

util::Result<SelectionResult> RunSelectionAlgorithms(interfaces::Chain& chain, const CAmount& target, GroupLists& groups,
                                                     const SelectionParams& params)
{
    return ChooseSelectionResult(FromChain(chain), target, groups, params);
}

// Tries the output types one at a time and keeps the best result, so coins of different types are
// joined only when no single type reaches the target and the step allows mixing.
util::Result<SelectionResult> SelectPerOutputType(const BumpFeesFn& bump_fees, const CAmount& target,
                                                  GroupsByType& groups, const SelectionParams& params,
                                                  bool allow_mixed_types)
{
    std::vector<SelectionResult> results;
    for (auto& [type, lists] : groups.m_by_type) {
        auto r{ChooseSelectionResult(bump_fees, target, lists, params)};
        // An error with text is returned at once, even when an earlier type has already given a
        // result. An error without text just moves on to the next type.
        if (HasDetailedError(r)) return r;
        if (r) results.push_back(std::move(*r));
    }
    if (!results.empty()) return std::move(*std::min_element(results.begin(), results.end()));
    // With a single type the mixed search would go over the same coins again, so it needs at least
    // two.
    if (allow_mixed_types && groups.m_by_type.size() > 1) {
        return ChooseSelectionResult(bump_fees, target, groups.m_all, params);
    }
    return util::Error{};
}

util::Result<SelectionResult> SelectPerOutputType(interfaces::Chain& chain, const CAmount& target, GroupsByType& groups,
                                                  const SelectionParams& params, bool allow_mixed_types)
{
    return SelectPerOutputType(FromChain(chain), target, groups, params, allow_mixed_types);
}

// Separates the two kinds of failure used throughout the selection. An empty text means that no
// solution was found under the present filter, and the caller may go on; any other text is meant
// to reach the user.
bool HasDetailedError(const util::Result<SelectionResult>& result)
{
    return !result && !util::ErrorString(result).original.empty();
}

// --- spendable coins ---

void CoinsResult::Add(OutputType type, COutput out)
{
    total_amount += out.txout.nValue;
    // The effective total stays empty until a coin with an effective value arrives. That lets
    // callers tell "listed without a fee rate" from a total of 0.
    if (out.effective_value) total_effective_amount = total_effective_amount.value_or(0) + *out.effective_value;
    // The move comes last because both totals above still read the coin.
    coins_by_type[type].push_back(std::move(out));
}

size_t CoinsResult::Size() const
{
    size_t size{0};
    for (const auto& [type, coins] : coins_by_type) size += coins.size();
    return size;
}

std::vector<COutput> CoinsResult::AllOutputs() const
{
    std::vector<COutput> all;
    all.reserve(Size());
    for (const auto& [type, coins] : coins_by_type) all.insert(all.end(), coins.begin(), coins.end());
    return all;
}

void CoinsResult::Clear() { coins_by_type.clear(); }

// Removes the given outpoints from all buckets and keeps both totals in step. Outpoints that are
// not listed are ignored.
void CoinsResult::Erase(const std::unordered_set<COutPoint, SaltedOutpointHasher>& coins_to_remove)
{
    for (auto& [type, coins] : coins_by_type) {
        std::erase_if(coins, [&](const COutput& coin) {
            if (!coins_to_remove.contains(coin.outpoint)) return false;
            // The predicate also does the bookkeeping. That works because erase_if applies it
            // exactly once per element, so a removed coin is subtracted once.
            total_amount -= coin.txout.nValue;
            if (coin.effective_value && total_effective_amount) *total_effective_amount -= *coin.effective_value;
            return true;
        });
    }
}

// A Fisher-Yates shuffle within each bucket, so coins do not change type. With three coins, index
// 2 swaps with one of 0 to 2, then index 1 with 0 or 1. Buckets of zero or one coin draw no random
// number.
void CoinsResult::Shuffle(FastRandomContext& rng)
{
    for (auto& [type, coins] : coins_by_type) {
        for (size_t i = coins.size(); i > 1; --i) std::swap(coins[i - 1], coins[rng.RandRange(i)]);
    }
}

namespace {

// The bucket of an output; none when a script hash the wallet cannot open
// leaves no input to size.
std::optional<OutputType> TypeOfOutput(const CScript& script, const SigningProvider* provider, bool solvable)
{
    std::vector<std::vector<unsigned char>> solutions;
    TxoutType type{ClassifyScript(script, solutions)};
    bool wrapped{false};
    // A script hash shows nothing about what it pays to, so the script behind it is classified
    // instead. The provider can be used here without a null test because solvable is true only if
    // sizing succeeded, and EstimateSignedInputSize fails for a null provider.
    if (type == TxoutType::SCRIPTHASH && solvable) {
        CScript redeem;
        if (!provider->GetCScript(CScriptID{uint160{solutions[0]}}, redeem)) return std::nullopt;
        type = ClassifyScript(redeem, solutions);
        wrapped = true;
    }
    // The wrapped flag separates native from nested segwit: a witness key hash behind a script
    // hash becomes P2SH_SEGWIT, the same program used directly BECH32. A script hash that could
    // not be solved was not opened and stays LEGACY.
    switch (type) {
    case TxoutType::WITNESS_V1_TAPROOT: return OutputType::BECH32M;
    case TxoutType::WITNESS_V0_KEYHASH:
    case TxoutType::WITNESS_V0_SCRIPTHASH: return wrapped ? OutputType::P2SH_SEGWIT : OutputType::BECH32;
    case TxoutType::PUBKEYHASH:
    case TxoutType::SCRIPTHASH: return OutputType::LEGACY;
    default: return OutputType::UNKNOWN;
    }
}

// Sizes and buckets the outputs of one listing. The estimate and the bucket
// follow from the descriptor that solves the script, and every script of one
// descriptor manager and one script type has a descriptor of the same shape,
// so those answers are remembered per manager and type. Legacy key data can
// solve one script and not the next, and is asked every time.
class OutputSizer
{
public:
    // An input_vsize of -1 marks a coin that can be listed but not sized, and it makes the coin
    // unsolvable. An empty type makes the listing drop the coin.
    struct Sized {
        int input_vsize;
        std::optional<OutputType> type;
    };

    OutputSizer(const CWallet& wallet, const CCoinControl* coin_control)
        : m_wallet{wallet}, m_coin_control{coin_control}, m_can_grind_r{wallet.CanGrindLowR()}
    {
    }

    // Looks for a remembered answer first and builds a signing provider and descriptor only on a
    // miss. The lookup compares the manager and the script type, not the script itself.
    Sized Size(const CTxOut& txout)
    {
        const auto managers{m_wallet.m_spkm_script_cache.find(txout.scriptPubKey)};
        // The first cached manager stands for the script. With no cached manager the pointer is
        // null, and a null key cannot match because null is never remembered below.
        const ScriptPubKeyMan* spkm{
            managers == m_wallet.m_spkm_script_cache.end() || managers->second.empty() ? nullptr
                                                                                       : managers->second.front()};
        const TxoutType script_type{ClassifyScript(txout.scriptPubKey, m_solutions)};
        for (const Known& known : m_known) {
            if (known.spkm == spkm && known.script_type == script_type) return known.sized;
        }
        const std::unique_ptr<SigningProvider> provider{m_wallet.GetSolvingProvider(txout.scriptPubKey)};
        const int input_vsize{EstimateSignedInputSize(txout, provider.get(), m_can_grind_r, m_coin_control)};
        const Sized sized{input_vsize, TypeOfOutput(txout.scriptPubKey, provider.get(), input_vsize >= 0)};
        // The cast also fails for a null pointer, so answers are stored for descriptor managers
        // alone. Storing others would hand the size of one script to another that may not be
        // solvable.
        if (dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm)) m_known.push_back({spkm, script_type, sized});
        return sized;
    }

private:
    struct Known {
        const ScriptPubKeyMan* spkm;
        TxoutType script_type;
        Sized sized;
    };
    const CWallet& m_wallet;
    const CCoinControl* m_coin_control;
    const bool m_can_grind_r;
    std::vector<Known> m_known;
    std::vector<std::vector<unsigned char>> m_solutions;
};

// The version a request asks for; a caller without coin control asks for
// the default one.
uint32_t RequestedVersion(const CCoinControl* coin_control)
{
    return coin_control ? coin_control->m_version : CCoinControl{}.m_version;
}

} // namespace

// Walks the wallet's outputs once, then settles which version-3 coins may stay, then prices the
// unconfirmed coins together. The pricing is one request to the chain and not one per coin.
// Without a fee rate the coins get neither effective values nor bump fees.
CoinsResult FindSpendableCoins(const CWallet& wallet, const CCoinControl* coin_control, std::optional<CFeeRate> feerate,
                               const SpendableCoinFilter& filter)
{
    // Coins on reused addresses are held back only if the wallet has the flag and the request does
    // not lift it. A caller without coin control cannot lift it.
    const bool allow_used_addresses{!wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE) ||
                                    (coin_control && !coin_control->m_avoid_reuse)};
    const int min_depth{coin_control ? coin_control->m_min_depth : 0};
    const int max_depth{coin_control ? coin_control->m_max_depth : 9999999};
    const bool only_safe{coin_control ? !coin_control->m_include_unsafe : true};
    OutputSizer sizer{wallet, coin_control};
    const bool want_truc{RequestedVersion(coin_control) == TRUC_VERSION};
    const bool has_selected{coin_control && coin_control->HasSelected()};

    CoinsResult result;
    // Only unconfirmed outputs can owe a bump fee: the chain answers 0 for
    // the others, and asking for thousands of them costs more than the walk.
    std::vector<COutPoint> unconfirmed;
    std::set<Txid> trusted_parents;
    // The transaction-level checks: none when the transaction fails them,
    // else whether it is safe.
    const auto check_tx = [&](const CWalletTx& wtx, int depth) -> std::optional<bool> {
        // A conflicted transaction first: the maturity of a coinbase is only
        // defined at a depth of 0 or more. Deeper coinbases have matured, so
        // their inputs need not be read.
        if (depth < 0) return std::nullopt;
        if (!filter.include_immature_coinbase && depth <= COINBASE_MATURITY && wallet.IsImmatureCoinbase(wtx)) {
            return std::nullopt;
        }
        if (depth == 0 && !wtx.InMempool()) return std::nullopt;
        bool safe{IsTxTrustedWithParents(wallet, wtx, trusted_parents)};
        if (depth == 0) {
            // Either side of a replacement may vanish.
            if (wtx.mapValue.contains("replaces_txid")) safe = false;
            if (wtx.mapValue.contains("replaced_by_txid")) safe = false;
            if (filter.match_truc_version) {
                // Unconfirmed parents and their child must agree on version 3, in both directions.
                // A version-3 request therefore drops other parents, and any other request drops
                // version-3 ones. Confirmed coins do not come through here, so their version does
                // not matter.
                if (want_truc) {
                    if (wtx.tx->version != TRUC_VERSION) return std::nullopt;
                    if (wtx.m_truc_child_in_mempool) return std::nullopt;
                    size_t ancestors, cluster_count;
                    wallet.chain().getTransactionAncestry(wtx.GetHash(), ancestors, cluster_count);
                    // The count includes the transaction itself, so 1 means it has no unconfirmed
                    // parent. With 2, the new spend would be third in a chain, and version-3 rules
                    // allow a chain of two.
                    if (ancestors > 1) return std::nullopt;
                } else if (wtx.tx->version == TRUC_VERSION) {
                    return std::nullopt;
                }
            }
        }
        if (only_safe && !safe) return std::nullopt;
        if (depth < min_depth || depth > max_depth) return std::nullopt;
        return safe;
    };
    // The checks' answers per unconfirmed transaction, keyed by the record,
    // which stands for its txid and hashes faster. Only those checks cost
    // much (trust through the parents, the ancestry); the others take a few
    // reads, and a memo would cost a lookup per coin and a read of the
    // transaction itself.
    std::unordered_map<const CWalletTx*, std::optional<bool>> tx_checks;
    std::vector<std::pair<OutputType, COutput>> held_back;
    std::unordered_map<Txid, CAmount, SaltedTxidHasher> held_back_totals;

    size_t unwalked{wallet.m_owned_outputs.size()};
    for (const auto& [outpoint, owned] : wallet.m_owned_outputs) {
        // Lowered before any continue, so it counts the outputs still ahead whatever happens to
        // this one. The reserve below adds 1 for the current coin.
        --unwalked;
        const CWalletTx& wtx{owned.wtx};
        const CTxOut& txout{owned.txout};
        const Txid& txid{outpoint.hash};
        const int depth{wallet.GetTxChainDepth(wtx)};
        std::optional<bool> safe;
        if (depth != 0) {
            safe = check_tx(wtx, depth);
        } else if (const auto memoed{tx_checks.find(&wtx)}; memoed != tx_checks.end()) {
            safe = memoed->second;
        } else {
            safe = check_tx(wtx, depth);
            // Rejections are stored as well as acceptances, so a failing transaction with many
            // outputs runs the costly checks just once.
            tx_checks.emplace(&wtx, safe);
        }
        // This tests for presence, not for the value: empty means the transaction was rejected,
        // while a stored false means it was accepted but is unsafe. Writing *safe here would drop
        // the unsafe coins that the caller asked to include.
        if (!safe) continue;

        // Both bounds are inclusive.
        if (txout.nValue < filter.min_amount || txout.nValue > filter.max_amount) continue;
        // Preselected inputs are collected apart.
        if (has_selected && coin_control->IsSelected(outpoint)) continue;
        if (filter.skip_locked && wallet.IsOutputLocked(outpoint)) continue;
        // With no recorded spender the lookup is skipped. A recorded spender does not settle the
        // matter, so IsOutpointSpent decides.
        if (owned.spenders != 0 && wallet.IsOutpointSpent(outpoint)) continue;
        if (!allow_used_addresses && wallet.IsDestinationReused(txout.scriptPubKey)) continue;

        const bool from_me{TxSpendsFromWalletCached(wallet, wtx)};
        const OutputSizer::Sized sized{sizer.Size(txout)};
        if (!sized.type) continue;

        COutput coin{outpoint, txout, depth, sized.input_vsize, /*solvable=*/sized.input_vsize >= 0,
                     *safe, wtx.GetDisplayTime(), from_me, feerate};
        // These coins wait until the walk is over, because which parent offers the most is known
        // only then. They are not yet part of the totals or the size tested below.
        if (wtx.tx->version == TRUC_VERSION && depth == 0 && filter.match_truc_version) {
            held_back_totals[txid] += txout.nValue;
            held_back.emplace_back(*sized.type, std::move(coin));
        } else {
            // Room for every output still to come: growing a bucket of
            // thousands of coins moved them all several times over.
            if (auto& bucket{result.coins_by_type[*sized.type]}; bucket.capacity() == 0) bucket.reserve(unwalked + 1);
            result.Add(*sized.type, std::move(coin));
        }
        // Held-back coins are included, so the pricing request may name coins that do not end up
        // in the result.
        if (depth == 0) unconfirmed.push_back(outpoint);

        // Reaching either limit returns at once, before held-back coins are added and before bump
        // fees are charged. MAX_MONEY as the sum and 0 as the count mean that there is no limit.
        if (filter.min_sum_amount != MAX_MONEY && result.total_amount >= filter.min_sum_amount) return result;
        if (filter.max_count > 0 && result.Size() >= filter.max_count) return result;
    }

    if (filter.match_truc_version && !held_back.empty()) {
        // Unconfirmed version-3 outputs of one transaction at most: a
        // version-3 child may have only one unconfirmed parent.
        const Txid* best{nullptr};
        CAmount best_total{0};
        // The parent with the largest total wins, and on equal totals the one met first. A
        // transaction offering outputs of 3 and 4 beats one with a single output of 6, although
        // its coins are smaller.
        for (const auto& [txid, total] : held_back_totals) {
            if (!best || total > best_total) {
                best = &txid;
                best_total = total;
            }
        }
        for (const auto& [type, coin] : held_back) {
            if (coin.outpoint.hash == *best) result.Add(type, coin);
        }
    }

    if (feerate && !unconfirmed.empty()) {
        const std::map<COutPoint, CAmount> bump_fees{wallet.chain().calculateIndividualBumpFees(unconfirmed, *feerate)};
        // The node gives no answer when the asked coins' clusters are too
        // large together; those coins cannot be priced, so they are left out
        // rather than stopping every spend until blocks confirm.
        if (bump_fees.size() != unconfirmed.size()) {
            std::unordered_set<COutPoint, SaltedOutpointHasher> unpriced;
            for (const COutPoint& outpoint : unconfirmed) {
                if (!bump_fees.contains(outpoint)) unpriced.insert(outpoint);
            }
            // Held-back coins of another transaction are not listed.
            const size_t listed{result.Size()};
            // Erase also lowers the totals, so a later comparison with the target does not count
            // coins that cannot be used.
            result.Erase(unpriced);
            result.unpriced_left_out = listed - result.Size();
            wallet.WalletLogPrintf("Left out %u unconfirmed coins whose bump fee the mempool could not calculate\n",
                                   result.unpriced_left_out);
        }
        // Most coins lack nothing; only the others are looked up.
        std::unordered_map<COutPoint, CAmount, SaltedOutpointHasher> owed;
        for (const auto& [outpoint, fee] : bump_fees) {
            if (fee != 0) owed.emplace(outpoint, fee);
        }
        // All listed coins get a value, confirmed ones included. One that is missing from owed
        // gets 0, which is right because the unpriced coins have already been removed.
        for (auto& [type, coins] : result.coins_by_type) {
            for (COutput& coin : coins) {
                const auto it{owed.empty() ? owed.end() : owed.find(coin.outpoint)};
                coin.AddBumpFee(it == owed.end() ? 0 : it->second);
            }
        }
    }
    return result;
}

// The original message stays in front and the count follows it, so callers that match the opening
// words still do. With nothing left out, the message is returned unchanged.
bilingual_str LackOfFundsError(const bilingual_str& error, size_t unpriced_left_out)
{
    if (unpriced_left_out == 0) return error;
    return error + Untranslated(" ") +
           tinyformat::format(_("Unconfirmed coins left out because their mempool cluster is too large: %u."),
                              unpriced_left_out);
}

// Follows change back to the payment it came from, through the first input of each transaction. If
// a payment to address A is spent and leaves change, and that change is spent and leaves change
// again, the result is the output paying A. The outpoint must belong to a wallet transaction and
// be in range. The returned reference points into the stored transaction.
const CTxOut& FindNonChangeParentOutput(const CWallet& wallet, const COutPoint& outpoint)
{
    const CTransaction* ptx{Assert(wallet.GetWalletTx(outpoint.hash))->tx.get()};
    uint32_t n{outpoint.n};
    while (wallet.IsChange(ptx->vout[n]) && !ptx->vin.empty()) {
        const COutPoint& prevout{ptx->vin[0].prevout};
        const CWalletTx* parent{wallet.GetWalletTx(prevout.hash)};
        // The walk stops where the parent is unknown or its output is not the wallet's. The last
        // output reached is then the answer, even if it is change itself.
        if (!parent || prevout.n >= parent->tx->vout.size() || !wallet.IsMine(parent->tx->vout[prevout.n])) break;
        ptx = parent->tx.get();
        n = prevout.n;
    }
    return ptx->vout[n];
}

// Lists the coins under the address of their first non-change ancestor output, so change appears
// beside the coins it came from. Locked coins are included, and no fee rate is given, so the coins
// have no effective value.
std::map<CTxDestination, std::vector<COutput>> ListCoinsByAddress(const CWallet& wallet)
{
    std::map<CTxDestination, std::vector<COutput>> result;
    const CCoinControl coin_control;
    SpendableCoinFilter filter;
    filter.skip_locked = false;
    for (const COutput& coin : FindSpendableCoins(wallet, &coin_control, std::nullopt, filter).AllOutputs()) {
        CTxDestination address;
        if (!ExtractDestination(FindNonChangeParentOutput(wallet, coin.outpoint).scriptPubKey, address)) {
            // A bare key is shown as the address of its hash.
            const auto* pubkey{std::get_if<PubKeyDestination>(&address)};
            // Extraction also fails for scripts with no destination at all; such coins are left
            // out of the list.
            if (!pubkey) continue;
            address = PKHash{pubkey->GetPubKey()};
        }
        result[address].push_back(coin);
    }
    return result;
}

// --- the selection driver over the wallet ---

util::Result<CoinsResult> CollectPreselectedInputs(const CWallet& wallet, const CCoinControl& coin_control,
                                                   const SelectionParams& params)
{
    interfaces::Chain& chain{wallet.chain()};
    const bool can_grind_r{wallet.CanGrindLowR()};
    // The caller's coins do not pass the listing's checks or the eligibility filters. They are
    // priced in one request, and a coin that cannot be found, sized or priced is an error and is
    // not skipped, since leaving it out would change what was asked for.
    const std::vector<COutPoint> selected{coin_control.ListSelected()};
    const std::map<COutPoint, CAmount> bump_fees{chain.calculateIndividualBumpFees(selected, params.m_effective_rate)};

    CoinsResult result;
    for (const COutPoint& outpoint : selected) {
        // The size comes from the first source that has one: a weight set by the caller, the
        // wallet's own keys, then the solving data in the coin control. -1 stands for "not known
        // yet", so a wallet estimate that fails falls through to the last source.
        int input_vsize{-1};
        if (const std::optional<int64_t> weight{coin_control.GetInputWeight(outpoint)}; weight && *weight != -1) {
            // Rounded up to whole vbytes: a weight of 271 or 272 gives 68.
            input_vsize = static_cast<int>(GetVirtualTransactionSize(*weight, 0, 0));
        }
        CTxOut txout;
        if (const std::optional<OwnedOutput> owned{wallet.FindOwnedOutput(outpoint)}) {
            txout = owned->txout;
            if (input_vsize == -1) input_vsize = EstimateSignedInputSize(txout, wallet, &coin_control);
            // The version rule concerns unconfirmed parents only, and it can be tested here just
            // for outputs whose transaction the wallet holds.
            if (wallet.GetTxChainDepth(owned->wtx) == 0) {
                const uint32_t version{owned->wtx.tx->version};
                if (version == TRUC_VERSION && coin_control.m_version != TRUC_VERSION) {
                    return util::Error{tinyformat::format(
                        _("Can't spend unconfirmed version 3 pre-selected input with a version %d tx"),
                        coin_control.m_version)};
                }
                if (coin_control.m_version == TRUC_VERSION && version != TRUC_VERSION) {
                    return util::Error{tinyformat::format(
                        _("Can't spend unconfirmed version %d pre-selected input with a version 3 tx"), version)};
                }
            }
        } else {
            const std::optional<CTxOut> external{coin_control.GetExternalOutput(outpoint)};
            if (!external) {
                return util::Error{tinyformat::format(_("Not found pre-selected input %s"), outpoint.ToString())};
            }
            txout = *external;
        }
        if (input_vsize == -1) {
            input_vsize = EstimateSignedInputSize(txout, &coin_control.m_solving_data, can_grind_r, &coin_control);
            if (input_vsize == -1) {
                return util::Error{tinyformat::format(_("Not solvable pre-selected input %s"), outpoint.ToString())};
            }
        }
        // Depth 0, time 0 and from_me false are fixed values, not facts about the coin: a
        // confirmed input gets depth 0 too. MergePreselected has to allow for that.
        COutput coin{outpoint, txout, /*depth=*/0, input_vsize, /*solvable=*/true, /*safe=*/true, /*time=*/0,
                     /*from_me=*/false, params.m_effective_rate};
        const auto bump_fee{bump_fees.find(outpoint)};
        if (bump_fee == bump_fees.end()) return util::Error{EnormousClusterError()};
        // Charged before Add, because Add stores a copy and a later change to this coin would not
        // reach it.
        coin.AddBumpFee(bump_fee->second);
        result.Add(OutputType::UNKNOWN, coin);
    }
    return result;
}

// Takes the preselected coins off the target and selects automatically for the rest. With a target
// of 100 and preselected coins worth 30, the searches aim at 70; with coins worth 100 or more, no
// search runs and the result is MANUAL.
util::Result<SelectionResult> SelectInputsForTarget(const CWallet& wallet, CoinsResult& available_coins,
                                                    const CoinsResult& preset_inputs, const CAmount& target,
                                                    const CCoinControl& coin_control, const SelectionParams& params)
{
    // Raw amounts are used when the recipients pay the fee. Otherwise effective values count,
    // since those coins must also cover their own input fees. The same choice is made again for
    // the available and preselected totals below.
    CAmount selection_target{target};
    if (params.m_fees_from_outputs) {
        selection_target -= preset_inputs.total_amount;
    } else if (preset_inputs.total_effective_amount) {
        selection_target -= *preset_inputs.total_effective_amount;
    }
    if (selection_target > 0 && !coin_control.m_add_inputs) {
        return util::Error{_("The preselected coins total amount does not cover the transaction target. "
                             "Please allow other inputs to be automatically selected or include more coins manually")};
    }

    CoinSet preset_coins;
    for (const COutput& coin : preset_inputs.AllOutputs()) preset_coins.insert(std::make_shared<COutput>(coin));

    if (selection_target <= 0) {
        SelectionResult result{target, SelectionMethod::MANUAL};
        result.AddPreselected(preset_coins, params.m_fees_from_outputs);
        result.ComputeWaste(params.m_min_viable_change, params.m_cost_of_change, params.m_change_fee);
        return result;
    }

    const std::optional<CAmount> available{params.m_fees_from_outputs ? available_coins.total_amount
                                                                       : available_coins.total_effective_amount};
    // An early exit for when even all coins together fall short. The error has no text, so
    // BuildWithReservation works out which message fits.
    if (!available || selection_target > *available) return util::Error{};

    auto result{SelectWithRelaxingFilters(wallet, available_coins, selection_target, params)};
    if (!result || preset_coins.empty()) return result;

    const std::optional<CAmount> preset_total{params.m_fees_from_outputs ? preset_inputs.total_amount
                                                                          : preset_inputs.total_effective_amount};
    Assert(preset_total.has_value());
    return MergePreselected(std::move(*result), preset_coins, *preset_total, params);
}

// Joins the two selections and tests the weight of the whole. The preselected part gets its own
// total as target: with 100 wanted and 30 preselected, the automatic part aimed at 70, and 70 + 30
// is 100 again.
util::Result<SelectionResult> MergePreselected(SelectionResult automatic, const CoinSet& preset_coins,
                                               CAmount preset_total, const SelectionParams& params)
{
    // The automatic selection kept its unconfirmed coins under the version-3
    // limit, but only counting its own inputs.
    const bool unconfirmed{std::any_of(automatic.GetInputs().begin(), automatic.GetInputs().end(),
                                       [](const auto& coin) { return coin->depth == 0; })};
    SelectionResult preselected{preset_total, SelectionMethod::MANUAL};
    preselected.AddPreselected(preset_coins, params.m_fees_from_outputs);
    // The merge must follow the depth test above. Preselected coins have depth 0 even when
    // confirmed, so after the merge they would wrongly count as unconfirmed and tighten the limit
    // for a version-3 transaction.
    automatic.MergeFrom(preselected);
    // Waste and change are worked out again here, because the figures of the automatic part do not
    // cover the inputs just added.
    automatic.ComputeWaste(params.m_min_viable_change, params.m_cost_of_change, params.m_change_fee);
    const bool change{automatic.GetChangeAmount(params.m_min_viable_change, params.m_change_fee) > 0};
    if (automatic.GetWeight() + (change ? 4 * params.m_change_output_size : 0) >
        MaxTxWeight(params, unconfirmed) - 4 * params.m_base_size) {
        return util::Error{_("The combination of the pre-selected inputs and the wallet automatic inputs "
                             "selection exceeds the transaction maximum weight. Please try sending a smaller "
                             "amount or manually consolidating your wallet's UTXOs")};
    }
    return automatic;
}

// The small child limit applies only to version 3 with an unconfirmed parent. A caller's limit
// below it still holds, because the smaller of the two is returned.
int MaxTxWeight(const SelectionParams& params, bool spends_unconfirmed)
{
    const int limit{params.m_max_tx_weight.value_or(DEFAULT_MAX_TX_WEIGHT)};
    if (params.m_tx_version != TRUC_VERSION || !spends_unconfirmed) return limit;
    return std::min(limit, TRUC_CHILD_MAX_WEIGHT);
}

// Gathers what the steps need from the chain and the wallet and hands the search to
// SelectWithFilterSteps. The coins may be shuffled in place, so their order is not kept for the
// caller.
util::Result<SelectionResult> SelectWithRelaxingFilters(const CWallet& wallet, CoinsResult& available_coins,
                                                        const CAmount& value_to_select, const SelectionParams& params)
{
    interfaces::Chain& chain{wallet.chain()};
    unsigned int limit_ancestors{0}, limit_descendants{0};
    chain.getPackageLimits(limit_ancestors, limit_descendants);
    // A limit of 0 is raised to 1, so that "limit - 1" in MakeFilterSteps gives 0 and does not
    // wrap to a huge bound.
    const uint64_t max_ancestors{limit_ancestors ? limit_ancestors : 1u};
    const uint64_t max_descendants{limit_descendants ? limit_descendants : 1u};
    const bool reject_long_chains{g_args.GetBoolArg("-walletrejectlongchains", DEFAULT_WALLET_REJECT_LONG_CHAINS)};

    // Which 100 coins of one destination share a group is left to chance.
    if (params.m_avoid_partial_spends && available_coins.Size() > OUTPUT_GROUP_MAX_ENTRIES) {
        available_coins.Shuffle(params.m_rng);
    }
    const std::vector<FilterStep> steps{MakeFilterSteps(max_ancestors, max_descendants,
                                                        wallet.m_spend_unconfirmed_change, params.m_include_unsafe,
                                                        reject_long_chains)};
    std::vector<OutputGroup> discarded;
    const GroupFilingPlan plan{PlanGroupFiling(PrepareSpendableOutputs(wallet, available_coins), params, steps, discarded)};
    return SelectWithFilterSteps(FromChain(chain), value_to_select, available_coins.total_amount, plan, discarded,
                                 steps, max_ancestors, max_descendants, params);
}

// Tries the steps in order and returns the first success, so looser coins are used only when
// stricter ones do not reach the target. Before that it checks whether the groups that passed some
// filter can cover the target at all.
util::Result<SelectionResult> SelectWithFilterSteps(const BumpFeesFn& bump_fees,
                                                    const CAmount& value_to_select, CAmount total_amount,
                                                    const GroupFilingPlan& plan,
                                                    const std::vector<OutputGroup>& discarded,
                                                    const std::vector<FilterStep>& steps, uint64_t max_ancestors,
                                                    uint64_t max_descendants, const SelectionParams& params)
{
    // Suppose there are coins worth 100, 40 of them discarded and 30 of those for long chains. A
    // target of 80 is above the 60 left, but 60 + 30 would exceed it, so the user is told about
    // the chain limit. With just 10 in long chains the plain failure is returned.
    CAmount discarded_total{0}, long_chain{0};
    for (const OutputGroup& group : discarded) {
        const CAmount amount{group.GetSelectionAmount()};
        discarded_total += amount;
        if (group.m_ancestor_count >= max_ancestors || group.m_descendant_count >= max_descendants) {
            long_chain += amount;
        }
    }
    if (total_amount - discarded_total < value_to_select) {
        if (total_amount - discarded_total + long_chain > value_to_select) {
            return util::Error{_("Unconfirmed UTXOs are available, but spending them creates a chain of "
                                 "transactions that will be rejected by the mempool")};
        }
        return util::Error{};
    }

    // A copy, because the weight limit may be lowered between steps while the caller's parameters
    // stay as they are.
    SelectionParams step_params{params};
    std::optional<util::Result<SelectionResult>> first_error;
    // Equal steps share one set of lists, in the order the first left them.
    std::map<EligibilityFilter, std::optional<GroupsByType>> built;
    for (const FilterStep& step : steps) {
        auto it{built.find(step.filter)};
        // Lists are built when a step first needs them, so an early success saves the work for the
        // looser filters. An empty entry is remembered as well, and such a step is skipped.
        if (it == built.end()) it = built.emplace(step.filter, plan.Lists(step.filter)).first;
        if (!it->second) continue;
        // A version-3 child of unconfirmed parents must stay small.
        if (step_params.m_tx_version == TRUC_VERSION &&
            (step.filter.m_min_conf_own == 0 || step.filter.m_min_conf_foreign == 0) &&
            step_params.m_max_tx_weight && *step_params.m_max_tx_weight > TRUC_CHILD_MAX_WEIGHT) {
            // Once lowered, the limit stays low for the steps that follow. With the steps of
            // MakeFilterSteps that fits, since unconfirmed coins remain allowed from the first
            // step that accepts them.
            step_params.m_max_tx_weight = TRUC_CHILD_MAX_WEIGHT;
        }
        auto result{SelectPerOutputType(bump_fees, value_to_select, *it->second, step_params,
                                        step.allow_mixed_types)};
        if (result) return result;
        // A detailed error does not stop the loop, because a looser filter may still succeed. The
        // error of the strictest step that gave one is kept and returned if all steps fail.
        if (HasDetailedError(result) && !first_error) first_error = std::move(result);
    }
    if (first_error) return std::move(*first_error);
    return util::Error{};
}

// Copies each coin once into shared ownership, so the groups that hold it later can share it. The
// ancestry is asked per coin, also for several outputs of one transaction.
std::vector<PreparedOutput> PrepareSpendableOutputs(const CWallet& wallet, const CoinsResult& coins)
{
    interfaces::Chain& chain{wallet.chain()};
    std::vector<PreparedOutput> prepared;
    prepared.reserve(coins.Size());
    for (const auto& [type, bucket] : coins.coins_by_type) {
        for (const COutput& coin : bucket) {
            // The mempool bounds clusters, not descendants; a cluster holds
            // every descendant, so its count is the stricter figure.
            size_t ancestors{0}, cluster_count{0};
            chain.getTransactionAncestry(coin.outpoint.hash, ancestors, cluster_count);
            prepared.push_back({std::make_shared<COutput>(coin), type, ancestors, cluster_count});
        }
    }
    return prepared;
}

GroupsByFilter GroupSpendableOutputs(const CWallet& wallet, const CoinsResult& coins, const SelectionParams& params,
                                     const std::vector<FilterStep>& steps, std::vector<OutputGroup>& discarded)
{
    return GroupPreparedOutputs(PrepareSpendableOutputs(wallet, coins), params, steps, discarded);
}

GroupsByFilter GroupSpendableOutputs(const CWallet& wallet, const CoinsResult& coins, const SelectionParams& params,
                                     const std::vector<FilterStep>& steps)
{
    std::vector<OutputGroup> discarded;
    return GroupSpendableOutputs(wallet, coins, params, steps, discarded);
}

// A descriptor without an output type is treated as non-segwit, so its input is sized with the
// signature in the scriptSig.
bool IsSegwitDescriptor(const Descriptor& desc)
{
    const std::optional<OutputType> type{desc.GetOutputType()};
    return type && *type != OutputType::LEGACY;
}

// The largest weight an input can have once signed, or nothing if the descriptor cannot bound it.
// A P2WPKH input with a 72-byte signature has 107 witness units; with 164 for the fixed part and 1
// for the element count that makes 272, or 68 vbytes.
std::optional<int64_t> MaxSignedInputWeight(const Descriptor& desc, const std::optional<CTxIn>& txin,
                                            const CCoinControl* coin_control, bool tx_is_segwit, bool can_grind_r)
{
    // Low-R grinding makes a signature one byte shorter, but the wallet can promise that only for
    // its own signatures. An input marked external is sized with the longer one.
    const bool use_max_sig{!can_grind_r || (coin_control && txin && coin_control->IsExternalSelected(txin->prevout))};
    const std::optional<int64_t> sat_weight{desc.MaxSatisfactionWeight(use_max_sig)};
    const std::optional<int64_t> elems{desc.MaxSatisfactionElems()};
    if (!sat_weight || !elems) return std::nullopt;
    // Outpoint, sequence and an empty scriptSig length: 41 bytes of 4 units.
    if (IsSegwitDescriptor(desc)) return *sat_weight + 164 + GetSizeOfCompactSize(static_cast<uint64_t>(*elems));
    // Outside segwit the satisfaction sits in the scriptSig, where a byte weighs 4. For P2PKH, 428
    // / 4 is 107 script bytes with a one-byte length, so the input weighs 428 + 4 * 41 = 592, or
    // 593 in a segwit transaction.
    const int64_t script_len{*sat_weight / 4};
    // Every input of a segwit transaction carries a witness count byte.
    return *sat_weight + 4 * (40 + GetSizeOfCompactSize(static_cast<uint64_t>(script_len))) + (tx_is_segwit ? 1 : 0);
}

// Returns -1 if there is no provider, no descriptor or no known bound. At this stage the other
// inputs are unknown, so a segwit transaction is assumed: a P2PKH input of 593 units then rounds
// up to 149 vbytes, where 592 would give 148.
int EstimateSignedInputSize(const CTxOut& txout, const SigningProvider* provider, bool can_grind_r,
                            const CCoinControl* coin_control)
{
    if (!provider) return -1;
    const std::unique_ptr<Descriptor> desc{InferDescriptor(txout.scriptPubKey, *provider)};
    if (!desc) return -1;
    const std::optional<int64_t> weight{
        MaxSignedInputWeight(*desc, std::nullopt, coin_control, /*tx_is_segwit=*/true, can_grind_r)};
    if (!weight) return -1;
    return static_cast<int>(GetVirtualTransactionSize(*weight, 0, 0));
}

int EstimateSignedInputSize(const CTxOut& txout, const CWallet& wallet, const CCoinControl* coin_control)
{
    const std::unique_ptr<SigningProvider> provider{wallet.GetSolvingProvider(txout.scriptPubKey)};
    return EstimateSignedInputSize(txout, provider.get(), wallet.CanGrindLowR(), coin_control);
}

// Joins what all matching managers know with the solving data of the coin control, so a script
// whose parts are spread over several of them can still be described. A copy of the solving data
// is handed over, and the coin control is not changed.
std::unique_ptr<Descriptor> InferInputDescriptor(const CWallet& wallet, const CCoinControl* coin_control,
                                                 const CScript& script)
{
    MultiSigningProvider providers;
    for (const ScriptPubKeyMan* spkm : wallet.GetScriptPubKeyMansForScript(script)) {
        if (auto provider{spkm->GetSolvingProvider(script)}) providers.AddProvider(std::move(provider));
    }
    if (coin_control) providers.AddProvider(std::make_unique<FlatSigningProvider>(coin_control->m_solving_data));
    return InferDescriptor(script, providers);
}

// Finds the output behind each input, in the wallet first and then among the external outputs. One
// unknown input makes the whole size unknown, which is reported as a default TxSize;
// BuildWithReservation recognises that by a vsize of -1.
TxSize EstimateSignedTxSize(const CTransaction& tx, const CWallet& wallet, const CCoinControl* coin_control)
{
    std::vector<CTxOut> spent;
    spent.reserve(tx.vin.size());
    for (const CTxIn& input : tx.vin) {
        if (const auto mi{wallet.mapWallet.find(input.prevout.hash)}; mi != wallet.mapWallet.end()) {
            CHECK_NONFATAL(input.prevout.n < mi->second.tx->vout.size());
            spent.push_back(mi->second.tx->vout[input.prevout.n]);
        } else if (std::optional<CTxOut> txout{coin_control ? coin_control->GetExternalOutput(input.prevout)
                                                            : std::nullopt}) {
            spent.push_back(std::move(*txout));
        } else {
            return TxSize{};
        }
    }
    return EstimateSignedTxSizeFromOutputs(tx, wallet, spent, coin_control);
}

// The spent outputs must be in the order of the inputs, since index i picks both the descriptor
// and the input's own settings.
TxSize EstimateSignedTxSizeFromOutputs(const CTransaction& tx, const CWallet& wallet, const std::vector<CTxOut>& spent,
                                       const CCoinControl* coin_control)
{
    // Version, lock time and both counts, all outside the witness.
    int64_t weight{4 * (4 + 4 + GetSizeOfCompactSize(tx.vin.size()) + GetSizeOfCompactSize(tx.vout.size()))};

    // All descriptors are inferred before any input is weighed. One segwit input adds the marker
    // and flag and gives even the legacy inputs a witness count byte, so this must be known first.
    std::vector<std::unique_ptr<Descriptor>> descs;
    descs.reserve(spent.size());
    bool is_segwit{false};
    for (const CTxOut& txout : spent) {
        descs.push_back(InferInputDescriptor(wallet, coin_control, txout.scriptPubKey));
        if (descs.back() && IsSegwitDescriptor(*descs.back())) is_segwit = true;
    }
    // Marker and flag.
    if (is_segwit) weight += 2;

    for (const CTxOut& txout : tx.vout) weight += 4 * static_cast<int64_t>(GetSerializeSize(txout));

    for (size_t i = 0; i < spent.size(); ++i) {
        const bool can_grind_r{wallet.CanGrindLowR()};
        std::optional<int64_t> txin_weight;
        // A weight set by the caller takes precedence over the descriptor. The input can then be
        // sized even if the wallet knows nothing about its script.
        if (coin_control && i < tx.vin.size()) txin_weight = coin_control->GetInputWeight(tx.vin[i].prevout);
        if (!txin_weight) {
            if (!descs[i]) return TxSize{};
            const std::optional<CTxIn> txin{i < tx.vin.size() ? std::optional<CTxIn>{tx.vin[i]} : std::nullopt};
            txin_weight = MaxSignedInputWeight(*descs[i], txin, coin_control, is_segwit, can_grind_r);
            if (!txin_weight) return TxSize{};
        }
        CHECK_NONFATAL(*txin_weight > -1);
        weight += *txin_weight;
    }
    // The sum is rounded up once, so it cannot exceed parts that were each rounded up: three
    // inputs of 270 units give 203 vbytes, not 3 * 68 = 204.
    return TxSize{GetVirtualTransactionSize(weight, 0, 0), weight};
}

namespace feebumper {

// Passes the check on to the real checker and adds up the size of the signatures that prove valid.
// A byte weighs 4 in a scriptSig and 1 in a witness, and the count is scaled the same way: a
// 71-byte signature adds 4 and 284 in the first case, 1 and 71 in the second.
bool SignatureWeightChecker::CheckECDSASignature(const std::vector<unsigned char>& sig,
                                                 const std::vector<unsigned char>& pubkey, const CScript& script_code,
                                                 SigVersion sigversion) const
{
    const bool valid{m_checker.CheckECDSASignature(sig, pubkey, script_code, sigversion)};
    if (!valid) return false;
    switch (sigversion) {
    case SigVersion::BASE:
        m_weights.m_signature_count += 4;
        m_weights.m_signature_weight += 4 * static_cast<int64_t>(sig.size());
        break;
    case SigVersion::WITNESS_V0:
        m_weights.m_signature_count += 1;
        m_weights.m_signature_weight += static_cast<int64_t>(sig.size());
        break;
    default:
        CHECK_NONFATAL(false);
    }
    return true;
}

} // namespace feebumper

} // namespace wallet

// --- creating transactions ---------------------------------------------------

namespace wallet {
namespace {

// The result error of a broken invariant, with where it broke.
util::Error InternalBug(std::string_view msg, const std::source_location& loc = std::source_location::current())
{
    // A default argument is evaluated at the call, so loc names the check that failed and not this
    // helper.
    return util::Error{Untranslated(StrFormatInternalBug(msg, loc))};
}

CAmount OutputTotal(const CMutableTransaction& tx)
{
    CAmount total{0};
    for (const CTxOut& txout : tx.vout) total += txout.nValue;
    return total;
}

// A range without any data gives 0 and avoids a division by zero. With 30 of 40 transactions
// within the target the result is 75.
double EstimatePercent(const BucketRangeTally& range)
{
    const double total{range.totalConfirmed + range.inMempool + range.leftMempool};
    return total > 0 ? 100 * range.withinTarget / total : 0.0;
}

// Everything after the change reservation, so the caller can give the
// reserved destination back on any failure in one place.
util::Result<CreatedTransactionResult> BuildWithReservation(CWallet& wallet, const std::vector<CRecipient>& recipients,
                                                            std::optional<unsigned int> change_pos,
                                                            const CCoinControl& coin_control, bool sign,
                                                            FastRandomContext& rng, CMutableTransaction& tx,
                                                            SelectionParams& params, ReservedAddress& reserved)
{
    interfaces::Chain& chain{wallet.chain()};
    const CFeeRate dust_relay_fee{chain.relayDustFee()};
    // Only a version-3 transaction asks the mempool about its parents.
    const auto spends_unconfirmed = [&](const auto& inputs, auto outpoint_of) {
        return params.m_tx_version == TRUC_VERSION &&
               std::ranges::any_of(
                   inputs, [&](const COutPoint& outpoint) { return chain.isInMempool(outpoint.hash); }, outpoint_of);
    };

    CAmount recipients_sum{0};
    unsigned int outputs_to_subtract_fee_from{0};
    for (const CRecipient& recipient : recipients) {
        if (IsDustRecipient(recipient, dust_relay_fee)) return util::Error{_("Transaction amount too small")};
        // The base size grows here by the recipients' outputs, on top of the fixed part set by
        // CreateTransactionInternal. It must be complete before the first target is computed.
        params.m_base_size += static_cast<int>(RecipientOutputSize(recipient));
        recipients_sum += recipient.nAmount;
        if (recipient.fSubtractFeeFromAmount) {
            ++outputs_to_subtract_fee_from;
            // One recipient that pays the fee switches the whole selection to raw amounts, even if
            // the others do not.
            params.m_fees_from_outputs = true;
        }
    }

    CScript change_script;
    bilingual_str change_error;
    if (!std::holds_alternative<CNoDestination>(coin_control.m_change_destination)) {
        change_script = GetScriptForDestination(coin_control.m_change_destination);
    } else {
        // Only an error once a change output turns out to be needed.
        util::Result<CTxDestination> dest{reserved.GetReservedDestination(/*internal=*/true)};
        if (dest) {
            change_script = GetScriptForDestination(*dest);
        } else {
            change_error = _("Transaction needs a change address, but we can't generate it.") + Untranslated(" ") +
                           util::ErrorString(dest);
        }
        // Exactly one of the two must hold: a destination with a script, or an error with an empty
        // script. The later test for a missing change address relies on an empty script meaning an
        // error.
        CHECK_NONFATAL(static_cast<bool>(dest) != change_script.empty());
    }

    // The amount does not matter for sizing, as it is serialized in 8 bytes whatever its value.
    const CTxOut change_prototype{0, change_script};
    // A change output that takes the output count past 252 also widens the
    // count's prefix.
    params.m_change_output_size = static_cast<int>(GetSerializeSize(change_prototype) +
                                                   GetSizeOfCompactSize(recipients.size() + 1) -
                                                   GetSizeOfCompactSize(recipients.size()));
    const int change_spend_size{EstimateSignedInputSize(change_prototype, wallet, /*coin_control=*/nullptr)};
    // A change script nobody can size yet is priced as a P2PKH input.
    params.m_change_input_size = change_spend_size == -1 ? 91 : change_spend_size;
    params.m_discard_rate = DiscardRate(wallet);

    SmartFeeDetail fee_calc;
    params.m_effective_rate = ChooseFeeRate(wallet, coin_control, &fee_calc);
    // ChooseFeeRate may return more than was asked for. A requested rate below it is refused and
    // not silently raised.
    if (coin_control.m_fee_rate && *coin_control.m_fee_rate < params.m_effective_rate) {
        return util::Error{tinyformat::format(_("Fee rate (%s) is lower than the minimum fee rate setting (%s)"),
                                     coin_control.m_fee_rate->ToString(FeeRateUnit::TOVIN_PER_VB),
                                     params.m_effective_rate.ToString(FeeRateUnit::TOVIN_PER_VB))};
    }
    if (fee_calc.reason == FeeReason::FALLBACK && !wallet.m_fallback_fee_enabled) {
        return util::Error{tinyformat::format(_("Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable %s."),
                                     "-fallbackfee")};
    }

    params.m_change_fee = params.m_effective_rate.GetFee(params.m_change_output_size);
    // Change costs its output now and its input later, the latter at the discard rate. With a
    // 31-byte output at 10 and a 68-byte input at 3, that is 310 + 204 = 514.
    params.m_cost_of_change = params.m_discard_rate.GetFee(params.m_change_input_size) + params.m_change_fee;
    // The average payment is passed on, so the list of recipients must not be empty;
    // CreateTransaction checks that.
    params.m_min_change_target = DrawChangeTarget(recipients_sum / static_cast<CAmount>(recipients.size()),
                                                  params.m_change_fee, rng);
    // Change must be worth at least one unit more than spending it will cost, and must reach the
    // dust threshold. With a spending cost of 204 the first bound is 205, and the larger of the
    // two applies. A smaller remainder goes to the fee.
    params.m_min_viable_change = std::max(params.m_discard_rate.GetFee(params.m_change_input_size) + 1,
                                          GetDustThreshold(change_prototype, params.m_discard_rate));

    // A function and not a value, because the base size changes when more room for the input count
    // is planned. A sum of 10000 with 43 base bytes at a rate of 10 gives 10430. Input fees are
    // missing here, since effective values already have them deducted.
    const auto target_for_plan = [&] {
        return recipients_sum + params.m_effective_rate.GetFee(params.m_fees_from_outputs ? 0 : params.m_base_size);
    };
    CAmount selection_target{target_for_plan()};
    if (selection_target == 0 && !coin_control.HasSelected()) {
        return util::Error{
            _("Transaction requires one destination of non-zero value, a non-zero feerate, or a pre-selected input")};
    }

    // An unconfirmed preselected parent limits the whole version-3
    // transaction, so the selection must leave room for it.
    params.m_max_tx_weight = MaxTxWeight(params, spends_unconfirmed(coin_control.ListSelected(), std::identity{}));

    CoinsResult preset_inputs;
    if (coin_control.HasSelected()) {
        auto preset{CollectPreselectedInputs(wallet, coin_control, params)};
        if (!preset) return util::Error{util::ErrorString(preset)};
        preset_inputs = std::move(*preset);
    }
    CoinsResult available_coins;
    // Remembered so that a repeated listing starts again from a one-byte input count and does not
    // pile further bytes onto the last attempt.
    const int base_size{params.m_base_size};
    const auto list_and_select = [&]() -> util::Result<SelectionResult> {
        params.m_base_size = base_size;
        selection_target = target_for_plan();
        if (coin_control.m_add_inputs) {
            available_coins = FindSpendableCoins(wallet, &coin_control, params.m_effective_rate, SpendableCoinFilter{});
        }
        TestHold(g_args, "coins_listed");
        util::Result<SelectionResult> selected{
            SelectInputsForTarget(wallet, available_coins, preset_inputs, selection_target, coin_control, params)};
        // The plan counts the inputs in one byte. 253 inputs or more need a
        // wider count, so the selection is made again with that width
        // planned; without it a selection with no change to spare could not
        // pay its own fee.
        for (unsigned int planned_count_size{1}; selected;) {
            // 253 inputs need a 3-byte count, so 2 bytes are added and the target rises by 20 at a
            // rate of 10. The planned width only grows, so the loop ends. If the next selection
            // uses fewer inputs, the wider plan is kept and the selection pays slightly more than
            // it must.
            const unsigned int count_size{GetSizeOfCompactSize(selected->GetInputs().size())};
            if (count_size <= planned_count_size) break;
            params.m_base_size += static_cast<int>(count_size - planned_count_size);
            planned_count_size = count_size;
            selection_target = target_for_plan();
            selected = SelectInputsForTarget(wallet, available_coins, preset_inputs, selection_target, coin_control,
                                             params);
        }
        return selected;
    };
    // A block (dis)connected while the coins were selected can change what
    // their unconfirmed ancestors lack; the coins are listed again, a few
    // times at most, rather than paying a fee planned for another state.
    constexpr int MAX_SELECTIONS{4};
    util::Result<SelectionResult> selected{list_and_select()};
    // The first selection counts as number 1, so three repeats are possible. If the fourth is
    // stale as well, the build gives up.
    for (int selections{1}; selected && selected->BumpFeesStale(); ++selections) {
        if (selections == MAX_SELECTIONS) {
            return util::Error{_("The unconfirmed inputs' ancestors kept changing in the mempool during coin "
                                 "selection. Please try again.")};
        }
        selected = list_and_select();
    }
    if (!selected) {
        if (HasDetailedError(selected)) return util::Error{util::ErrorString(selected)};
        // Callers match the first words; what was left out follows them.
        const size_t left_out{available_coins.unpriced_left_out};
        // Raw amounts are compared first, so "Insufficient funds" appears here when the payment is
        // out of reach even before fees.
        if (preset_inputs.GetTotalAmount() + available_coins.GetTotalAmount() < recipients_sum) {
            return util::Error{LackOfFundsError(_("Insufficient funds"), left_out)};
        }
        if (preset_inputs.Size() && !preset_inputs.GetEffectiveTotalAmount().has_value()) {
            return InternalBug("!preset_inputs.Size() || preset_inputs.GetEffectiveTotalAmount().has_value()");
        }
        if (available_coins.Size() && !available_coins.GetEffectiveTotalAmount().has_value()) {
            return InternalBug("!available_coins.Size() || available_coins.GetEffectiveTotalAmount().has_value()");
        }
        const CAmount effective_total{preset_inputs.GetEffectiveTotalAmount().value_or(0) +
                                      available_coins.GetEffectiveTotalAmount().value_or(0)};
        // The raw amounts suffice, but not once the fees are taken off. The fee in the message is
        // the part for the transaction without its inputs.
        if (selection_target > effective_total) {
            return util::Error{LackOfFundsError(
                tinyformat::format(_("The total exceeds your balance when the %s transaction fee is included."),
                                   FormatMoney(selection_target - recipients_sum)),
                left_out)};
        }
        return util::Error{LackOfFundsError(_("Insufficient funds"), left_out)};
    }
    const SelectionResult& result{*selected};

    tx.vout.reserve(recipients.size() + 1);
    for (const CRecipient& recipient : recipients) {
        tx.vout.emplace_back(recipient.nAmount, GetScriptForDestination(recipient.dest));
    }

    // A result of 0 means there is no change output, and what is left over stays in the fee.
    const CAmount change_amount{result.GetChangeAmount(params.m_min_viable_change, params.m_change_fee)};
    if (change_amount > 0) {
        const CTxOut change_output{change_amount, change_script};
        // The random range includes the place after the last recipient. A position given by the
        // caller may be that one too, which is why it is compared with the size before change is
        // added.
        if (!change_pos) {
            change_pos = static_cast<unsigned int>(rng.RandRange(tx.vout.size() + 1));
        } else if (*change_pos > tx.vout.size()) {
            return util::Error{_("Transaction change output index out of range")};
        }
        tx.vout.insert(tx.vout.begin() + *change_pos, change_output);
    } else {
        change_pos = std::nullopt;
    }

    std::vector<std::shared_ptr<COutput>> selected_coins{result.GetInputsShuffled()};
    // Inputs with a given position come first, in that order; those without one keep the shuffled
    // order behind them, which needs the sort to be stable.
    if (coin_control.HasSelected() && coin_control.HasSelectedOrder() && !selected_coins.empty()) {
        std::stable_sort(selected_coins.begin(), selected_coins.end(),
                         [&](const std::shared_ptr<COutput>& a, const std::shared_ptr<COutput>& b) {
                             const auto pos_a{coin_control.GetSelectionPos(a->outpoint)};
                             const auto pos_b{coin_control.GetSelectionPos(b->outpoint)};
                             if (pos_a && pos_b) return *pos_a < *pos_b;
                             return pos_a.has_value() && !pos_b.has_value();
                         });
    }
    const bool replaceable{coin_control.m_replaceable.value_or(wallet.m_signal_replaceable)};
    // Both defaults stay below SEQUENCE_FINAL, because the lock time has no effect if all inputs
    // are final.
    const uint32_t default_sequence{replaceable ? MAX_BIP125_RBF_SEQUENCE : CTxIn::SEQUENCE_FINAL - 1};
    bool use_anti_fee_sniping{true};
    for (const auto& coin : selected_coins) {
        std::optional<uint32_t> sequence{coin_control.GetSequence(coin->outpoint)};
        // One sequence chosen by the caller turns the automatic lock time off for the whole
        // transaction. It could be SEQUENCE_FINAL, which ApplyAntiFeeSniping does not accept.
        if (sequence) use_anti_fee_sniping = false;
        tx.vin.emplace_back(coin->outpoint, CScript{}, sequence.value_or(default_sequence));
        auto [script_sig, script_witness]{coin_control.GetScripts(coin->outpoint)};
        if (script_sig) tx.vin.back().scriptSig = std::move(*script_sig);
        if (script_witness) tx.vin.back().scriptWitness = std::move(*script_witness);
    }

    if (coin_control.m_locktime) {
        tx.nLockTime = *coin_control.m_locktime;
    } else if (use_anti_fee_sniping) {
        if (wallet.GetLastBlockHeight() < 0) return InternalBug("m_last_block_processed_height >= 0");
        ApplyAntiFeeSniping(tx, rng, chain, wallet.GetLastBlockHash(), wallet.GetLastBlockHeight());
    }

    // Measured on the finished outputs and inputs, before signing. The fee is settled from this
    // estimate, because changing an output afterwards would invalidate the signatures.
    const TxSize tx_sizes{EstimateSignedTxSize(CTransaction{tx}, wallet, &coin_control)};
    const int nbytes{static_cast<int>(tx_sizes.vsize)};
    if (nbytes == -1) return util::Error{_("Missing solving data for estimating transaction size")};

    const CAmount fee_needed{params.m_effective_rate.GetFee(nbytes) + result.GetBumpFeeTotal()};
    const CAmount input_total{result.GetInputTotal()};
    CAmount fee_paid{input_total - OutputTotal(tx)};
    if (fee_paid < 0) return InternalBug("Fee paid < 0");

    // Returns what was planned but not needed to the change. With 1000 in, 600 paid and 300
    // change, the fee is 100; if 80 is needed, change becomes 320.
    if (change_pos && fee_needed < fee_paid) {
        tx.vout[*change_pos].nValue += fee_paid - fee_needed;
        fee_paid = input_total - OutputTotal(tx);
        if (fee_paid != fee_needed) return InternalBug("Change adjustment: Fee needed != fee paid");
    }

    if (params.m_fees_from_outputs) {
        // For a fee of 100 shared by three, each pays 33 and the first pays 1 more. If more is
        // being paid than needed, the value is negative and the recipients get the surplus.
        // Division and remainder have the same sign, so the sum is exact either way.
        const CAmount to_reduce{fee_needed - fee_paid};
        const auto share_count{static_cast<CAmount>(outputs_to_subtract_fee_from)};
        size_t i{0};
        bool first{true};
        for (const CRecipient& recipient : recipients) {
            // Recipients and outputs have the same order except for the inserted change. With
            // change at position 1, the recipients are found at 0, 2 and 3.
            if (change_pos && i == *change_pos) ++i;
            CTxOut& txout{tx.vout[i]};
            if (recipient.fSubtractFeeFromAmount) {
                txout.nValue -= to_reduce / share_count;
                // The first paying output covers what does not divide.
                if (first) {
                    txout.nValue -= to_reduce % share_count;
                    first = false;
                }
                if (IsDust(txout, dust_relay_fee)) {
                    if (txout.nValue < 0) return util::Error{_("The transaction amount is too small to pay the fee")};
                    return util::Error{_("The transaction amount is too small to send after the fee has been deducted")};
                }
            }
            ++i;
        }
        fee_paid = input_total - OutputTotal(tx);
        if (fee_paid != fee_needed) return InternalBug("SFFO: Fee needed != fee paid");
    }
    if (fee_needed > fee_paid) return InternalBug("Fee needed > fee paid");

    if (change_script.empty() && change_pos) return util::Error{change_error};

    if (sign && !wallet.SignTransaction(tx)) return util::Error{_("Signing transaction failed")};

    CTransactionRef ptx{std::make_shared<const CTransaction>(std::move(tx))};
    // A signed transaction is weighed as it is; an unsigned one by its estimate, since its missing
    // signatures would make it look too light.
    const int64_t weight{sign ? int64_t{GetTransactionWeight(*ptx)} : tx_sizes.weight};
    // The limit is worked out again from the final inputs, because the automatic selection may
    // have added unconfirmed parents to those considered earlier.
    if (weight > MaxTxWeight(params, spends_unconfirmed(ptx->vin, &CTxIn::prevout))) {
        return util::Error{_("Transaction too large")};
    }
    if (fee_paid > wallet.m_max_tx_fee) return util::Error{common::TransactionErrorString(common::TransactionError::FEE_EXCEEDS_MAXIMUM)};
    if (g_args.GetBoolArg("-walletrejectlongchains", DEFAULT_WALLET_REJECT_LONG_CHAINS)) {
        if (util::Result<void> limits{chain.checkChainLimits(ptx)}; !limits) {
            return util::Error{util::ErrorString(limits)};
        }
    }

    // Placed after the last failure exit. Any return before this point leaves the destination
    // unkept, so that it can be given back.
    reserved.KeepDestination();

    wallet.WalletLogPrintf("Coin Selection: Algorithm:%s, Waste Metric Score:%d\n",
                           SelectionMethodName(result.GetMethod()), result.GetWaste());
    const BucketRangeTally& pass{fee_calc.est.pass};
    const BucketRangeTally& fail{fee_calc.est.fail};
    wallet.WalletLogPrintf("Fee Calculation: Fee:%d Bytes:%u Tgt:%d (requested %d) Reason:\"%s\" Decay %.5f: "
                           "Estimation: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out) "
                           "Fail: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out)\n",
                           fee_paid, nbytes, fee_calc.returnedTarget, fee_calc.desiredTarget,
                           common::StringForFeeReason(fee_calc.reason), fee_calc.est.decay, pass.start, pass.end,
                           EstimatePercent(pass), pass.withinTarget, pass.totalConfirmed, pass.inMempool,
                           pass.leftMempool, fail.start, fail.end, EstimatePercent(fail), fail.withinTarget,
                           fail.totalConfirmed, fail.inMempool, fail.leftMempool);
    return CreatedTransactionResult{std::move(ptx), fee_paid, fee_calc, change_pos};
}

} // namespace

size_t RecipientOutputSize(const CRecipient& recipient)
{
    return GetSerializeSize(CTxOut{recipient.nAmount, GetScriptForDestination(recipient.dest)});
}

bool IsDustRecipient(const CRecipient& recipient, const CFeeRate& dust_relay_fee)
{
    return IsDust(CTxOut{recipient.nAmount, GetScriptForDestination(recipient.dest)}, dust_relay_fee);
}

// Requires the node to have finished its initial download and the block to be at most 8 hours
// (28800 seconds) old. The block must be known to the chain, or the check fails.
bool IsCurrentForAntiFeeSniping(interfaces::Chain& chain, const uint256& block_hash)
{
    if (chain.isInitialBlockDownload()) return false;
    constexpr int64_t MAX_ANTI_FEE_SNIPING_TIP_AGE{8 * 60 * 60};
    int64_t block_time;
    CHECK_NONFATAL(chain.findBlock(block_hash, interfaces::FoundBlock().time(block_time)));
    return block_time >= GetTime() - MAX_ANTI_FEE_SNIPING_TIP_AGE;
}

// Sets the lock time to the current height, so the transaction can be mined in the next block but
// not in a replacement for the present one. That takes away some of the gain from rebuilding
// recent blocks for their fees.
void ApplyAntiFeeSniping(CMutableTransaction& tx, FastRandomContext& rng, interfaces::Chain& chain,
                         const uint256& block_hash, int block_height)
{
    CHECK_NONFATAL(!tx.vin.empty());
    if (IsCurrentForAntiFeeSniping(chain, block_hash)) {
        tx.nLockTime = static_cast<uint32_t>(block_height);
        // Now and then further back, for transactions held up on their way.
        if (rng.RandRange(10) == 0) {
            // In one case out of ten, 0 to 99 blocks are taken off. The subtraction is signed and
            // held at 0: a height of 50 with a draw of 80 gives 0 and does not wrap around.
            tx.nLockTime = static_cast<uint32_t>(std::max<int64_t>(0, int64_t{tx.nLockTime} - int64_t(rng.RandRange(100))));
        }
    } else {
        tx.nLockTime = 0;
    }
    // Below the threshold a lock time is read as a height; from there on it would be read as a
    // time.
    CHECK_NONFATAL(tx.nLockTime < LOCKTIME_THRESHOLD);
    CHECK_NONFATAL(tx.nLockTime <= uint64_t(block_height));
    for (const CTxIn& in : tx.vin) {
        CHECK_NONFATAL(in.nSequence != CTxIn::SEQUENCE_FINAL);
    }
}

// Copies the request into fresh SelectionParams and starts the build. Params, random source and
// transaction are new on each call, so the second attempt of CreateTransaction inherits nothing
// from the first.
util::Result<CreatedTransactionResult> CreateTransactionInternal(CWallet& wallet,
                                                                 const std::vector<CRecipient>& recipients,
                                                                 std::optional<unsigned int> change_pos,
                                                                 const CCoinControl& coin_control, bool sign)
{
    FastRandomContext rng;
    CMutableTransaction tx;
    tx.version = static_cast<int32_t>(coin_control.m_version);

    SelectionParams params{rng};
    params.m_avoid_partial_spends = coin_control.m_avoid_partial_spends;
    params.m_include_unsafe = coin_control.m_include_unsafe;
    params.m_tx_version = coin_control.m_version;
    constexpr int MIN_TX_WEIGHT{260};
    if (coin_control.m_max_tx_weight &&
        (*coin_control.m_max_tx_weight < MIN_TX_WEIGHT || *coin_control.m_max_tx_weight > MAX_STANDARD_TX_WEIGHT)) {
        return util::Error{tinyformat::format(_("Maximum transaction weight must be between %d and %d"), MIN_TX_WEIGHT,
                                     MAX_STANDARD_TX_WEIGHT)};
    }
    // The limit is set from here on even if the caller gave none. The version-3 cap in
    // SelectWithFilterSteps depends on that, as it lowers an existing limit only.
    params.m_max_tx_weight = coin_control.m_max_tx_weight.value_or(MAX_STANDARD_TX_WEIGHT);
    params.m_long_term_rate = wallet.m_consolidate_fee_rate;
    // 4 bytes for the version, 4 for the lock time, 1 for the input count and 1 for the witness
    // overhead, plus the output count. The outputs themselves are added in BuildWithReservation.
    params.m_base_size = 10 + static_cast<int>(GetSizeOfCompactSize(recipients.size()));

    const OutputType change_type{
        wallet.ChooseChangeType(coin_control.m_change_type ? coin_control.m_change_type : wallet.m_change_type,
                                recipients)};
    // Gives the reserved destination back unless the build keeps it.
    ReservedAddress reserved{wallet, change_type};
    return BuildWithReservation(wallet, recipients, change_pos, coin_control, sign, rng, tx, params, reserved);
}

// Builds a candidate and, where the settings allow, a second that spends whole destinations
// together. The second is preferred if it costs no more than the permitted extra fee, since
// leaving no coins behind on a used address is better for privacy.
util::Result<CreatedTransactionResult> CreateTransaction(CWallet& wallet, const std::vector<CRecipient>& recipients,
                                                         std::optional<unsigned int> change_pos,
                                                         const CCoinControl& coin_control, bool sign)
{
    if (recipients.empty()) return util::Error{_("Transaction must have at least one recipient")};
    // Checked before the lock, so a wrapped sum never reaches selection.
    CAmount sum{0};
    for (const CRecipient& recipient : recipients) {
        if (recipient.nAmount < 0) return util::Error{_("Transaction amounts must not be negative")};
        // The amount is tested before it is added. Both terms then lie within the money range, so
        // their sum cannot overflow before it is tested itself.
        if (!MoneyRange(recipient.nAmount) || !MoneyRange(sum + recipient.nAmount)) {
            return util::Error{_("Amount out of range")};
        }
        sum += recipient.nAmount;
    }

    // Both attempts run under one lock, so they see the same wallet.
    // FundTransactionWithCoinControl already holds this mutex when it calls here, so it has to be
    // recursive.
    LOCK(wallet.m_wallet_mutex);
    auto first{CreateTransactionInternal(wallet, recipients, change_pos, coin_control, sign)};
    if (!first) return first;
    // A negative allowance turns the second attempt off, while 0 still accepts a grouped result at
    // the same fee. If grouping was requested, the first candidate already has it.
    if (first->fee <= 0 || wallet.m_max_partial_spend_fee < 0 || coin_control.m_avoid_partial_spends) return first;

    CCoinControl grouped_control{coin_control};
    grouped_control.m_avoid_partial_spends = true;
    // Change goes where the first candidate's did, so no second key is used.
    if (first->change_pos) {
        ExtractDestination(first->tx->vout[*first->change_pos].scriptPubKey, grouped_control.m_change_destination);
    }
    auto second{CreateTransactionInternal(wallet, recipients, change_pos, grouped_control, sign)};
    // The second attempt is optional, so its failure is not reported and the first candidate
    // stands.
    if (!second) return first;
    // With a first fee of 500 and an allowance of 100, the grouped candidate is used up to a fee
    // of 600, and that bound is inclusive.
    const bool use_grouped{second->fee <= first->fee + wallet.m_max_partial_spend_fee};
    wallet.WalletLogPrintf("Fee non-grouped = %lld, grouped = %lld, using %s\n", first->fee, second->fee,
                           use_grouped ? "grouped" : "non-grouped");
    return use_grouped ? std::move(second) : std::move(first);
}

// Completes a transaction that has inputs but no outputs yet: its inputs become preselected coins,
// and the outputs come in as recipients. Version and lock time are carried over, so a lock time of
// 0 is kept and no automatic one is chosen.
util::Result<CreatedTransactionResult> FundTransactionWithCoinControl(CWallet& wallet, const CMutableTransaction& tx,
                                                                      const std::vector<CRecipient>& recipients,
                                                                      std::optional<unsigned int> change_pos,
                                                                      bool lock_inputs, CCoinControl coin_control)
{
    CHECK_NONFATAL(tx.vout.empty());
    coin_control.m_locktime = tx.nLockTime;
    coin_control.m_version = static_cast<uint32_t>(tx.version);

    LOCK(wallet.m_wallet_mutex);
    std::map<COutPoint, Coin> coins;
    // The index operator creates an empty entry per input. The entries are the question to
    // findCoins, which fills them in one call.
    for (const CTxIn& txin : tx.vin) coins[txin.prevout];
    wallet.chain().findCoins(coins);

    for (const CTxIn& txin : tx.vin) {
        PreselectedInput& input{coin_control.Select(txin.prevout)};
        if (!wallet.IsMine(txin.prevout)) {
            const Coin& coin{coins.at(txin.prevout)};
            // An output still null after the lookup was not found. Without its amount and script
            // the input could be neither valued nor sized.
            if (coin.out.IsNull()) return util::Error{_("Unable to find UTXO for external input")};
            input.SetTxOut(coin.out);
        }
        // Existing sequence and scripts are kept with the input, and the build copies them into
        // the new transaction.
        input.SetSequence(txin.nSequence);
        input.SetScriptSig(txin.scriptSig);
        input.SetScriptWitness(txin.scriptWitness);
    }

    // Left unsigned, so the weight check in the build works with the estimated size.
    auto result{CreateTransaction(wallet, recipients, change_pos, coin_control, /*sign=*/false)};
    if (!result) return result;
    if (lock_inputs) {
        // Locks the inputs that were added automatically as well as the given ones, and only after
        // success, so a failed attempt leaves no coins locked. The locks are not persisted.
        for (const CTxIn& txin : result->tx->vin) wallet.LockOutput(txin.prevout, /*persist=*/false);
    }
    return result;
}

} // namespace wallet
