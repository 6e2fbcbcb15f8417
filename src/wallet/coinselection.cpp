/*
 * Chooses the coins that fund a payment. Coins are priced as COutput, bundled into OutputGroup
 * totals and filed by output type; a search then turns a pool of groups into a SelectionResult or
 * an error. Branch and bound wants a match without change, the lowest-weight search and the random
 * draw leave room for change, and the knapsack solver approximates a subset sum. Groups copy the
 * sums of their coins, so bump fees must be applied before grouping. Results can be compared once
 * ComputeWaste has run, which among the searches only branch and bound does itself.
 */
#include <wallet/coinselection.h>

#include <logging.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/translation.h>

#include <algorithm>
#include <limits>
#include <source_location>
#include <span>
#include <stdexcept>
#include <utility>

namespace wallet {
namespace {

// Both depth-first searches stop after this many tries.
constexpr size_t TOTAL_TRIES{100000};

// Fisher-Yates on the run's random source, so a seed fixes the order.
template <typename T>
void ShuffleWith(std::vector<T>& v, FastRandomContext& rng)
{
    // Each step fills the last open slot with a uniform pick from slots 0 to i - 1, that slot
    // included. Empty and one-element vectors skip the loop.
    for (size_t i = v.size(); i > 1; --i) {
        std::swap(v[i - 1], v[rng.RandRange(i)]);
    }
}

// Ordering B: amount descending; on equal amounts the cheaper waste first.
bool BeforeForWaste(const OutputGroup& a, const OutputGroup& b)
{
    const CAmount amount_a{a.GetSelectionAmount()}, amount_b{b.GetSelectionAmount()};
    if (amount_a != amount_b) return amount_a > amount_b;
    return a.m_fee_total - a.m_long_term_fee_total < b.m_fee_total - b.m_long_term_fee_total;
}

// Ordering W: amount descending; on equal amounts the lighter first.
bool BeforeForWeight(const OutputGroup& a, const OutputGroup& b)
{
    const CAmount amount_a{a.GetSelectionAmount()}, amount_b{b.GetSelectionAmount()};
    if (amount_a != amount_b) return amount_a > amount_b;
    return a.m_input_weight < b.m_input_weight;
}

util::Result<SelectionResult> NoSolution() { return util::Error{}; }

// Callers often hand in a pool a search already sorted; the check is far
// cheaper than sorting again.
template <typename Cmp>
void SortPool(std::vector<OutputGroup>& pool, Cmp cmp)
{
    if (!std::is_sorted(pool.begin(), pool.end(), cmp)) std::sort(pool.begin(), pool.end(), cmp);
}

// The subset sum over plain arrays: amounts and weights of the groups in
// their sorted order.
void SubsetSum(FastRandomContext& rng, std::span<const CAmount> amounts, std::span<const int> weights,
               CAmount lower_total, CAmount goal, std::vector<char>& best_subset, CAmount& best_total, int max_weight)
{
    const size_t n{amounts.size()};
    // The full set is the starting answer, so lower_total must be the sum of all amounts. It is
    // not tested against max_weight; if no better subset turns up, the caller still has to check
    // the weight.
    best_subset.assign(n, 1);
    best_total = lower_total;
    std::vector<char> included(n);
    for (int rep = 0; rep < 1000 && best_total != goal; ++rep) {
        std::fill(included.begin(), included.end(), 0);
        CAmount total{0};
        int64_t weight{0};
        bool reached{false};
        for (int pass = 0; pass < 2 && !reached; ++pass) {
            for (size_t i = 0; i < n; ++i) {
                // The first pass flips a coin per group; the second takes
                // every group the first left out.
                if (pass == 0 ? !rng.RandBool() : included[i]) continue;
                total += amounts[i];
                weight += weights[i];
                included[i] = 1;
                if (total >= goal && weight <= max_weight) {
                    reached = true;
                    if (total < best_total) {
                        best_total = total;
                        best_subset = included;
                    }
                    // Take the group out again and go on, as a later one may land closer. With
                    // amounts 60, 50, 30, a goal of 80 and every coin flip a yes, 60 + 50 gives
                    // 110, then 60 + 30 gives the better 90.
                    total -= amounts[i];
                    weight -= weights[i];
                    included[i] = 0;
                }
            }
        }
    }
}

} // namespace

COutput::COutput(const COutPoint& outpoint_in, const CTxOut& txout_in, int depth_in, int input_vsize_in,
                 bool solvable_in, bool safe_in, int64_t time_in, bool from_me_in,
                 const std::optional<CFeeRate>& feerate)
    : outpoint{outpoint_in}, txout{txout_in}, depth{depth_in}, input_vsize{input_vsize_in}, solvable{solvable_in},
      safe{safe_in}, time{time_in}, from_me{from_me_in}
{
    // Without a fee rate nothing is priced here, and GetFee and GetEffectiveValue need a priced
    // coin. A negative size is charged no fee. A value of 10000 with a fee of 680 has an effective
    // value of 9320.
    if (feerate) {
        fee = input_vsize < 0 ? 0 : feerate->GetFee(input_vsize);
        effective_value = txout.nValue - *fee;
    }
}

CAmount COutput::GetFee() const
{
    Assert(fee.has_value());
    return *fee;
}

CAmount COutput::GetEffectiveValue() const
{
    Assert(effective_value.has_value());
    return *effective_value;
}

// The fee grows by bump_fee while ancestor_bump_fee is replaced, so apply this at most once per
// coin, and before AddOutput, because group totals do not follow later changes.
void COutput::AddBumpFee(CAmount bump_fee)
{
    Assert(bump_fee >= 0);
    Assert(fee);
    ancestor_bump_fee = bump_fee;
    fee = *fee + bump_fee;
    effective_value = txout.nValue - *fee;
}

std::string COutput::ToString() const
{
    return tinyformat::format("COutput(%s, %d, %d) [%s]", outpoint.hash.ToString(), outpoint.n, depth, FormatMoney(txout.nValue));
}

// Keeps running totals so that the searches need not walk the coins. The coin must be priced, or
// GetFee asserts. Its long_term_fee is written into the shared object, where ComputeWaste reads it
// later.
void OutputGroup::AddOutput(const std::shared_ptr<COutput>& coin, uint64_t ancestors, uint64_t descendants)
{
    m_coins.push_back(coin);
    m_fee_total += coin->GetFee();
    coin->long_term_fee = coin->input_vsize < 0 ? 0 : m_long_term_rate.GetFee(coin->input_vsize);
    m_long_term_fee_total += coin->long_term_fee;
    m_effective_total += coin->GetEffectiveValue();
    m_all_from_me &= coin->from_me;
    m_total_value += coin->txout.nValue;
    m_min_depth = std::min(m_min_depth, coin->depth);
    // Ancestors are summed, which counts a shared ancestor twice and so errs on the high side,
    // while descendants take the maximum: counts of 3 and 4 give 7 ancestors but 4 descendants.
    m_ancestor_count += ancestors;
    m_descendant_count = std::max(m_descendant_count, descendants);
    if (coin->input_vsize > 0) m_input_weight += 4 * coin->input_vsize;
}

bool OutputGroup::IsEligible(const EligibilityFilter& filter) const
{
    // A single foreign coin clears m_all_from_me and puts the whole group under the foreign depth
    // limit.
    const int required{m_all_from_me ? filter.m_min_conf_own : filter.m_min_conf_foreign};
    return m_min_depth >= required && m_ancestor_count <= filter.m_max_ancestors &&
           m_descendant_count <= filter.m_max_descendants;
}

void GroupsByType::AddGroup(const OutputGroup& group, OutputType type, bool insert_positive, bool insert_mixed)
{
    if (group.m_coins.empty()) return;
    GroupLists& lists{m_by_type[type]};
    // Groups worth nothing after fees stay out of the positive lists. Branch and bound and the
    // lowest-weight search assert amounts above zero, so a mixed list may trip them.
    if (insert_positive && group.GetSelectionAmount() > 0) {
        lists.m_positive.push_back(group);
        m_all.m_positive.push_back(group);
    }
    if (insert_mixed) {
        lists.m_mixed.push_back(group);
        m_all.m_mixed.push_back(group);
    }
}

std::string SelectionMethodName(SelectionMethod method)
{
    switch (method) {
    case SelectionMethod::BNB: return "bnb";
    case SelectionMethod::KNAPSACK: return "knapsack";
    case SelectionMethod::SRD: return "srd";
    case SelectionMethod::CG: return "cg";
    case SelectionMethod::MANUAL: return "manual";
    }
    Assert(false);
    return {};
}

template <typename Coins>
void SelectionResult::InsertInputs(const Coins& coins)
{
    // The set drops a coin it already holds, so a size short of the sum reveals an overlap. The
    // other coins are already in when this throws, so the result must not be used afterwards.
    const size_t before{m_selected_inputs.size()};
    m_selected_inputs.insert(coins.begin(), coins.end());
    if (m_selected_inputs.size() != before + coins.size()) {
        throw std::runtime_error(StrFormatInternalBug("Shared UTXOs among selection results", std::source_location::current()));
    }
}

void SelectionResult::AddGroup(const OutputGroup& group)
{
    InsertInputs(group.m_coins);
    // The last group added decides, so all groups of one result must agree on whether the outputs
    // pay the fees.
    m_use_effective_value = !group.m_fees_from_outputs;
    m_input_weight += group.m_input_weight;
}

void SelectionResult::AddPreselected(const CoinSet& coins, bool fees_from_outputs)
{
    InsertInputs(coins);
    m_use_effective_value = !fees_from_outputs;
    // Clamping at zero keeps a coin of negative size from lowering the weight.
    for (const auto& coin : coins) m_input_weight += 4 * std::max(coin->input_vsize, 0);
}

// Targets and weights add up: 3000 covered by hand and 7000 by a search make a target of 10000. A
// manual result takes over the other's method. Waste and ancestor discount are not merged, so both
// must be set anew for the combined inputs.
void SelectionResult::MergeFrom(const SelectionResult& other)
{
    InsertInputs(other.m_selected_inputs);
    m_target += other.m_target;
    m_use_effective_value |= other.m_use_effective_value;
    if (m_method == SelectionMethod::MANUAL) m_method = other.m_method;
    m_input_weight += other.m_input_weight;
    m_bump_fees_stale |= other.m_bump_fees_stale;
}

void SelectionResult::Reset()
{
    // Target and method stay, so the result can be refilled with a fallback. The weight has to go
    // back to zero with the inputs because AddGroup only adds to it.
    m_selected_inputs.clear();
    m_waste.reset();
    m_input_weight = 0;
}

std::vector<std::shared_ptr<COutput>> SelectionResult::GetInputsShuffled() const
{
    std::vector<std::shared_ptr<COutput>> coins(m_selected_inputs.begin(), m_selected_inputs.end());
    FastRandomContext rng;
    ShuffleWith(coins, rng);
    return coins;
}

CAmount SelectionResult::GetInputTotal() const
{
    CAmount total{0};
    for (const auto& coin : m_selected_inputs) total += coin->txout.nValue;
    return total;
}

CAmount SelectionResult::GetInputEffectiveTotal() const
{
    CAmount total{0};
    for (const auto& coin : m_selected_inputs) total += coin->GetEffectiveValue();
    // Bump fees are charged per coin, so a shared ancestor can be paid for more than once, and the
    // discount gives the surplus back. Two coins charged 500 each with a discount of 500 leave a
    // bump fee total of 500 and raise this total by 500.
    return total + m_ancestor_discount;
}

CAmount SelectionResult::GetBumpFeeTotal() const
{
    CAmount total{0};
    for (const auto& coin : m_selected_inputs) total += coin->ancestor_bump_fee;
    return total - m_ancestor_discount;
}

void SelectionResult::SetAncestorDiscount(CAmount discount)
{
    Assert(discount >= 0);
    m_ancestor_discount = discount;
}

CAmount SelectionResult::GetChangeAmount(CAmount min_viable_change, CAmount change_fee) const
{
    // Effective values already have the input fees taken off, so only the fee of the change output
    // is still due: 10000 - 8000 - 100 leaves 1900. When the outputs pay the fees, raw values are
    // compared and change_fee is not deducted.
    const CAmount change{m_use_effective_value ? GetInputEffectiveTotal() - m_target - change_fee
                                               : GetInputTotal() - m_target};
    return change < min_viable_change ? 0 : change;
}

// Waste is the extra cost of spending these coins now instead of at the long-term rate, plus
// either the cost of change or the excess left to fees. Fees of 700 against 500 long term and an
// excess of 300 without change give 500; with change at a cost of 400 they give 600.
void SelectionResult::ComputeWaste(CAmount min_viable_change, CAmount change_cost, CAmount change_fee)
{
    Assert(!m_selected_inputs.empty());
    CAmount waste{0};
    for (const auto& coin : m_selected_inputs) waste += coin->GetFee() - coin->long_term_fee;
    waste -= m_ancestor_discount;
    if (GetChangeAmount(min_viable_change, change_fee) != 0) {
        waste += change_cost;
    } else {
        const CAmount selected_effective_value{m_use_effective_value ? GetInputEffectiveTotal() : GetInputTotal()};
        // A shortfall would count as negative waste and make a selection that cannot pay look like
        // the best one.
        Assert(selected_effective_value >= m_target);
        waste += selected_effective_value - m_target;
    }
    m_waste = waste;
}

CAmount SelectionResult::GetWaste() const
{
    Assert(m_waste);
    return *m_waste;
}

bool SelectionResult::operator<(SelectionResult other) const
{
    Assert(m_waste.has_value());
    Assert(other.m_waste.has_value());
    // Less means preferred. On equal waste the result with more inputs comes first, so taking the
    // minimum spends more coins at the same cost.
    if (*m_waste != *other.m_waste) return *m_waste < *other.m_waste;
    return m_selected_inputs.size() > other.m_selected_inputs.size();
}

util::Result<SelectionResult> MaxWeightExceededError()
{
    return util::Error{_("The inputs size exceeds the maximum weight. Please try sending a smaller amount or manually consolidating your wallet's UTXOs")};
}

CAmount DrawChangeTarget(CAmount payment_value, CAmount change_fee, FastRandomContext& rng)
{
    // The draw below needs an upper bound above CHANGE_LOWER, which small payments would not give.
    // For a payment of 30000 the target, change_fee aside, runs from CHANGE_LOWER to just below
    // 60000 or CHANGE_UPPER, whichever is less.
    if (payment_value <= 25000) return change_fee + CHANGE_LOWER;
    const CAmount upper{std::min<CAmount>(payment_value * 2, CHANGE_UPPER)};
    return change_fee + CHANGE_LOWER + static_cast<CAmount>(rng.RandRange(static_cast<uint64_t>(upper - CHANGE_LOWER)));
}

// Depth-first search, largest group first, for a total from the target up to the target plus
// cost_of_change; it may reorder the caller's pool. With amounts 5, 4, 3, target 7 and no slack, 5
// + 4 and 5 + 3 overshoot and 5 alone falls short, so 5 is left out and 4 + 3 matches.
util::Result<SelectionResult> SelectCoinsBranchAndBound(std::vector<OutputGroup>& pool, const CAmount& selection_target,
                                                        const CAmount& cost_of_change, int max_weight)
{
    // The walk reads a compact copy of what it needs from each group, made
    // in the same pass that sums the amounts.
    struct Entry {
        CAmount amount;
        CAmount fee;
        CAmount waste;
        int64_t weight;
    };
    const size_t n{pool.size()};
    std::vector<Entry> e(n);
    const auto extract = [&] {
        CAmount sum{0};
        for (size_t j = 0; j < n; ++j) {
            const OutputGroup& utxo{pool[j]};
            Assert(utxo.GetSelectionAmount() > 0);
            e[j] = {utxo.GetSelectionAmount(), utxo.m_fee_total, utxo.m_fee_total - utxo.m_long_term_fee_total,
                    utxo.m_input_weight};
            sum += e[j].amount;
        }
        return sum;
    };
    CAmount available{extract()};
    if (available < selection_target) return NoSolution();
    // Still needed after the sum check: a target of zero or less passes that one with an empty
    // pool, and pool[0] is read below.
    if (pool.empty()) return NoSolution();

    // Ordering B read from the copies; the pool is sorted only when it is
    // not in that order already.
    const auto before = [](const Entry& a, const Entry& b) {
        return a.amount != b.amount ? a.amount > b.amount : a.waste < b.waste;
    };
    if (!std::is_sorted(e.begin(), e.end(), before)) {
        std::sort(pool.begin(), pool.end(), BeforeForWaste);
        // The copies must follow the new order, since the indices found by the walk are applied to
        // the pool at the end. The sum does not change.
        extract();
    }

    const CAmount upper_bound{selection_target + cost_of_change};
    CAmount curr_value{0}, curr_waste{0}, best_waste{MAX_MONEY};
    int64_t curr_weight{0};
    std::vector<size_t> curr_selection, best_selection;
    curr_selection.reserve(n);
    bool weight_exceeded{false};
    // Pruning on waste is only sound while adding an input costs more now
    // than later.
    const bool fee_is_high{pool[0].m_fee_total > pool[0].m_long_term_fee_total};
    size_t i{0};

    for (size_t tries = 0; tries < TOTAL_TRIES; ++tries) {
        bool backtrack{false};
        // The available sum covers the groups from i on. At the end of the pool it is zero, so a
        // value short of the target backtracks here before e[i] could be read out of range.
        if (curr_value + available < selection_target || curr_value > upper_bound ||
            (fee_is_high && curr_waste > best_waste)) {
            backtrack = true;
        } else if (curr_weight > max_weight) {
            weight_exceeded = true;
            backtrack = true;
        } else if (curr_value >= selection_target) {
            const CAmount waste{curr_waste + (curr_value - selection_target)};
            // A later solution of equal waste replaces the earlier one.
            if (waste <= best_waste) {
                best_selection = curr_selection;
                best_waste = waste;
            }
            backtrack = true;
        }

        if (backtrack) {
            if (curr_selection.empty()) break;
            const size_t last{curr_selection.back()};
            // Groups passed over since the last included one become available again. The included
            // one does not: the walk goes on in the branch without it, right behind its index.
            for (--i; i > last; --i) available += e[i].amount;
            Assert(i == curr_selection.back());
            curr_value -= e[i].amount;
            curr_waste -= e[i].waste;
            curr_weight -= e[i].weight;
            curr_selection.pop_back();
            ++i;
        } else {
            available -= e[i].amount;
            // A twin of a group just passed over would only repeat that
            // branch.
            const bool twin{!curr_selection.empty() && curr_selection.back() != i - 1 &&
                            e[i - 1].amount == e[i].amount && e[i - 1].fee == e[i].fee};
            // If the group before i is itself selected, an equal one is a real addition and not a
            // twin. A non-empty selection also guarantees that i - 1 exists.
            if (!twin) {
                curr_selection.push_back(i);
                curr_value += e[i].amount;
                curr_waste += e[i].waste;
                curr_weight += e[i].weight;
            }
            ++i;
        }
    }

    if (best_selection.empty()) return weight_exceeded ? MaxWeightExceededError() : NoSolution();

    SelectionResult result(selection_target, SelectionMethod::BNB);
    for (const size_t j : best_selection) result.AddGroup(pool[j]);
    // These arguments mirror the walk: an excess below cost_of_change counts as it is, and one
    // equal to it counts as change at the same price, so the result agrees with best_waste.
    result.ComputeWaste(cost_of_change, cost_of_change, 0);
    Assert(best_waste == result.GetWaste());
    return result;
}

// Finds the lightest set that reaches the target plus change_target, the smaller amount winning
// ties. EXPLORE adds the next group, SHIFT replaces the last one by a later one, and CUT drops the
// last one and shifts the one before it. The waste is left for the caller to compute.
util::Result<SelectionResult> SelectCoinsLowestWeight(std::vector<OutputGroup>& pool, const CAmount& selection_target,
                                                      CAmount change_target, int max_weight)
{
    SortPool(pool, BeforeForWeight);

    const size_t n{pool.size()};
    std::vector<CAmount> amount(n), lookahead(n);
    std::vector<int> weight(n), tail_weight(n);
    CAmount available{0};
    int min_weight_after{std::numeric_limits<int>::max()};
    for (size_t j = n; j-- > 0;) {
        amount[j] = pool[j].GetSelectionAmount();
        weight[j] = pool[j].m_input_weight;
        Assert(amount[j] > 0);
        // Stored before this group is added, so both arrays describe only the groups after j:
        // amounts 5, 3, 2 give a lookahead of 5, 2, 0.
        lookahead[j] = available;
        tail_weight[j] = min_weight_after;
        available += amount[j];
        min_weight_after = std::min(min_weight_after, weight[j]);
    }

    const CAmount total_target{selection_target + change_target};
    if (available < total_target) return NoSolution();
    if (pool.empty()) return NoSolution();

    std::vector<size_t> curr_selection, best_selection;
    curr_selection.reserve(n);
    CAmount curr_amount{0}, best_amount{MAX_MONEY};
    // Starting at max_weight lets the comparison with best_weight enforce the limit before there
    // is a solution.
    int64_t curr_weight{0}, best_weight{max_weight};
    bool weight_exceeded{false};
    bool completed{true};
    size_t next{0};
    uint64_t tries{0};
    SelectionResult result(selection_target, SelectionMethod::CG);

    auto deselect_last = [&] {
        const size_t last{curr_selection.back()};
        curr_amount -= amount[last];
        curr_weight -= weight[last];
        curr_selection.pop_back();
    };
    // Moves past the last selected group and its equal-amount clones;
    // false when the search space is used up.
    auto shift = [&] {
        while (true) {
            if (curr_selection.empty()) return false;
            next = curr_selection.back() + 1;
            deselect_last();
            bool again{false};
            // Equal amounts are sorted lighter first, so a skipped clone cannot beat the group
            // just left out. The index stays in range because a selection ending at the last group
            // is cut before shifting.
            while (amount[next - 1] == amount[next]) {
                if (next >= n - 1) {
                    again = true;
                    break;
                }
                ++next;
            }
            if (!again) return true;
        }
    };

    while (true) {
        const size_t t{next};
        curr_amount += amount[t];
        curr_weight += weight[t];
        curr_selection.push_back(t);
        next = t + 1;
        ++tries;

        enum class Step { EXPLORE, SHIFT, CUT } step{Step::EXPLORE};
        // A heavier tail than every group after it cannot lead to a lighter
        // solution by swapping it; only then is the whole subtree cut.
        const Step cut_or_shift{weight[t] <= tail_weight[t] ? Step::CUT : Step::SHIFT};
        if (curr_amount + lookahead[t] < total_target) {
            step = Step::CUT;
        } else if (curr_weight > best_weight) {
            if (curr_weight > max_weight) weight_exceeded = true;
            // CUT applies when the last group is no heavier than the lightest one after it, as no
            // swap could then save weight. Otherwise a lighter group further on may still help, so
            // only SHIFT.
            step = cut_or_shift;
        } else if (curr_amount >= total_target) {
            if (curr_weight < best_weight || (curr_weight == best_weight && curr_amount < best_amount)) {
                best_selection = curr_selection;
                best_weight = curr_weight;
                best_amount = curr_amount;
            }
            step = Step::SHIFT;
        } else if (!best_selection.empty()) {
            const CAmount missing{total_target - curr_amount};
            // No later group exceeds amount[t], so this division, rounded up, is the least number
            // of inputs still needed. Missing 7000 at 3000 each takes 3; with a lightest tail of
            // 272 that adds at least 816.
            const int64_t inputs_needed{(missing + amount[t] - 1) / amount[t]};
            // Beyond 64 bits the bound is certainly above best_weight.
            const int64_t tail{tail_weight[t]};
            const bool too_heavy{tail > 0 && inputs_needed > (std::numeric_limits<int64_t>::max() - curr_weight) / tail
                                     ? true
                                     : curr_weight + tail * inputs_needed > best_weight};
            if (too_heavy) step = cut_or_shift;
        }

        // Tested after the evaluation, so a solution found on the last try still counts. An
        // incomplete search may have missed a lighter set.
        if (tries == TOTAL_TRIES) {
            completed = false;
            break;
        }
        if (next == n) step = Step::CUT;
        if (step == Step::CUT) {
            deselect_last();
            step = Step::SHIFT;
        }
        if (step == Step::SHIFT && !shift()) break;
    }

    result.SetCompleted(completed);
    result.SetTriesUsed(tries);
    if (best_selection.empty()) return weight_exceeded ? MaxWeightExceededError() : NoSolution();
    for (const size_t j : best_selection) result.AddGroup(pool[j]);
    return result;
}

util::Result<SelectionResult> SelectCoinsRandomDraw(const std::vector<OutputGroup>& pool, CAmount target,
                                                    CAmount change_fee, FastRandomContext& rng, int max_weight)
{
    // The margin for change goes into the threshold only. The result keeps the plain target, so
    // the margin is left over as change.
    const CAmount threshold{target + change_fee + CHANGE_LOWER};
    std::vector<size_t> order(pool.size());
    for (size_t j = 0; j < order.size(); ++j) order[j] = j;

    // A heap of pool indices with the smallest amount on top.
    const auto larger_amount = [&](size_t a, size_t b) {
        return pool[a].GetSelectionAmount() > pool[b].GetSelectionAmount();
    };
    std::vector<size_t> heap;
    CAmount selected{0};
    int64_t weight{0};
    bool weight_exceeded{false};
    const size_t n{order.size()};
    for (size_t pos = 0; pos < n; ++pos) {
        // A forward Fisher-Yates drawn as the draw goes: the order so far is
        // a uniform prefix, and a draw that stops early shuffles no further.
        std::swap(order[pos], order[pos + rng.RandRange(n - pos)]);
        const size_t j{order[pos]};
        heap.push_back(j);
        std::push_heap(heap.begin(), heap.end(), larger_amount);
        selected += pool[j].GetSelectionAmount();
        weight += pool[j].m_input_weight;
        if (weight > max_weight) {
            weight_exceeded = true;
            // Over the limit the smallest amounts go first, possibly the group just drawn, and
            // drawing continues. If 5, 9 and then 7 are one group too heavy, 5 is dropped and 9
            // and 7 stay.
            while (!heap.empty() && weight > max_weight) {
                std::pop_heap(heap.begin(), heap.end(), larger_amount);
                const OutputGroup& smallest{pool[heap.back()]};
                selected -= smallest.GetSelectionAmount();
                weight -= smallest.m_input_weight;
                heap.pop_back();
            }
        }
        if (selected >= threshold) {
            SelectionResult result(target, SelectionMethod::SRD);
            for (const size_t k : heap) result.AddGroup(pool[k]);
            return result;
        }
    }
    return weight_exceeded ? MaxWeightExceededError() : NoSolution();
}

// Entry k of best_subset belongs to groups[k], and lower_total must be the sum of all the group
// amounts.
void ApproximateSubsetSum(FastRandomContext& rng, const std::vector<OutputGroup>& groups, const CAmount& lower_total,
                          const CAmount& goal, std::vector<char>& best_subset, CAmount& best_total, int max_weight)
{
    std::vector<CAmount> amounts;
    std::vector<int> weights;
    amounts.reserve(groups.size());
    weights.reserve(groups.size());
    for (const OutputGroup& g : groups) {
        amounts.push_back(g.GetSelectionAmount());
        weights.push_back(g.m_input_weight);
    }
    SubsetSum(rng, amounts, weights, lower_total, goal, best_subset, best_total, max_weight);
}

util::Result<SelectionResult> KnapsackSolver(std::vector<OutputGroup>& groups, const CAmount& target,
                                             CAmount change_target, FastRandomContext& rng, int max_weight)
{
    SelectionResult result(target, SelectionMethod::KNAPSACK);
    bool weight_exceeded{false};
    // The random order decides which of several equal groups is met first. The indices gathered
    // below rely on groups keeping this order from here on.
    ShuffleWith(groups, rng);

    // The small groups, as indices into groups; the lowest larger group.
    std::vector<size_t> applicable;
    CAmount lower_total{0};
    std::optional<size_t> lowest_larger;
    for (size_t j = 0; j < groups.size(); ++j) {
        const OutputGroup& group{groups[j]};
        if (group.m_input_weight > max_weight) {
            weight_exceeded = true;
            continue;
        }
        const CAmount amount{group.GetSelectionAmount()};
        if (amount == target) {
            result.AddGroup(group);
            return result;
        }
        // With a target of 100 and a change_target of 20, a group of 110 counts as small, while
        // 130 competes to be the lowest larger one.
        if (amount < target + change_target) {
            applicable.push_back(j);
            lower_total += amount;
        } else if (!lowest_larger || amount < groups[*lowest_larger].GetSelectionAmount()) {
            lowest_larger = j;
        }
    }

    if (lower_total == target) {
        for (const size_t j : applicable) result.AddGroup(groups[j]);
        // If this set is too heavy, the code below falls through: SubsetSum starts with its goal
        // already met and keeps the full set, and the last weight check picks the larger group or
        // the error.
        if (result.GetWeight() <= max_weight) return result;
        result.Reset();
    }

    if (lower_total < target) {
        if (!lowest_larger) return weight_exceeded ? MaxWeightExceededError() : NoSolution();
        result.AddGroup(groups[*lowest_larger]);
        return result;
    }

    std::sort(applicable.begin(), applicable.end(),
              [&](size_t a, size_t b) { return BeforeForWaste(groups[a], groups[b]); });
    std::vector<CAmount> amounts;
    std::vector<int> weights;
    amounts.reserve(applicable.size());
    weights.reserve(applicable.size());
    for (const size_t j : applicable) {
        amounts.push_back(groups[j].GetSelectionAmount());
        weights.push_back(groups[j].m_input_weight);
    }

    std::vector<char> best_subset;
    CAmount best_total;
    SubsetSum(rng, amounts, weights, lower_total, target, best_subset, best_total, max_weight);
    // Once the exact target is missed there will be change, so aim for a useful amount of it. With
    // target 100, change_target 20 and a best total of 104, the second run aims at 120.
    if (best_total != target && lower_total >= target + change_target) {
        SubsetSum(rng, amounts, weights, lower_total, target + change_target, best_subset, best_total, max_weight);
    }

    // The single larger group wins if the subset would leave too little change or is no smaller.
    // With target 100 and change_target 20, a subset of 110 loses to a group of 130, while one of
    // 125 beats it.
    if (lowest_larger && ((best_total != target && best_total < target + change_target) ||
                          groups[*lowest_larger].GetSelectionAmount() <= best_total)) {
        result.AddGroup(groups[*lowest_larger]);
        return result;
    }

    for (size_t k = 0; k < applicable.size(); ++k) {
        if (best_subset[k]) result.AddGroup(groups[applicable[k]]);
    }
    // The subset can still be the full set SubsetSum began with, whose weight was not tested.
    // Groups over the limit were skipped at the start, so the larger one fits by itself.
    if (result.GetWeight() > max_weight) {
        if (!lowest_larger) return MaxWeightExceededError();
        result.Reset();
        result.AddGroup(groups[*lowest_larger]);
    }

    if (LogAcceptCategory(VeltrixLog::SELECTCOINS, VeltrixLog::Level::Debug)) {
        std::string subset{"Coin selection best subset: "};
        for (size_t k = 0; k < applicable.size(); ++k) {
            if (best_subset[k]) subset += tinyformat::format("%s ", FormatMoney(groups[applicable[k]].m_total_value));
        }
        LogDebug(VeltrixLog::SELECTCOINS, "%stotal %s\n", subset, FormatMoney(best_total));
    }
    return result;
}

} // namespace wallet
