// Coin selection: the candidate coins, the groups of coins that are always
// spent together, the parameters of one selection run, and the searches that
// pick a set of groups for a target amount:
//   - branch and bound ("bnb"): a changeless set of least waste;
//   - lowest weight ("cg"): the lightest set that leaves change;
//   - single random draw ("srd"): random groups until change is affordable;
//   - knapsack: an exact match, or a near subset sum leaving minimum change.
// Every search returns a SelectionResult or an error; an error with an empty
// message means "no solution", any other message is a real failure.
//
// Coins are shared: groups and results hold pointers to one copy of each
// coin, so copying a group copies pointers and sums only. A coin's fields are
// written while the run builds its groups, never during a search.
//
// Nothing here locks. One run belongs to one thread, and so does the random
// source in its parameters.
#ifndef VELTRIX_WALLET_COINSELECTION_H
#define VELTRIX_WALLET_COINSELECTION_H

#include <consensus/amount.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <random.h>
#include <util/result.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wallet {

// The minimum change target is drawn from [CHANGE_LOWER, CHANGE_UPPER) above
// the change fee.
static constexpr CAmount CHANGE_LOWER{50000};
static constexpr CAmount CHANGE_UPPER{1000000};

// One spendable output as a selection candidate.
struct COutput {
    // Value minus fee; unset when made without a fee rate.
    std::optional<CAmount> effective_value;
    // Fee to spend it at the target rate, plus any ancestor bump fee.
    std::optional<CAmount> fee;
    COutPoint outpoint;
    CTxOut txout;
    int depth;
    // -1 when the input's size cannot be estimated.
    int input_vsize;
    bool solvable;
    bool safe;
    int64_t time;
    bool from_me;
    // Written by OutputGroup::AddOutput only.
    CAmount long_term_fee{0};
    CAmount ancestor_bump_fee{0};

    COutput(const COutPoint& outpoint, const CTxOut& txout, int depth, int input_vsize, bool solvable, bool safe,
            int64_t time, bool from_me, const std::optional<CFeeRate>& feerate = std::nullopt);

    CAmount GetFee() const;
    CAmount GetEffectiveValue() const;
    // Records the fee the coin's unconfirmed ancestors lack and charges it
    // to the coin.
    void AddBumpFee(CAmount bump_fee);
    std::string ToString() const;

    bool operator<(const COutput& other) const { return outpoint < other.outpoint; }
};

// Orders shared coins by outpoint: two pointers to equal outpoints are one
// input.
struct OutputPtrComparator {
    bool operator()(const std::shared_ptr<COutput>& a, const std::shared_ptr<COutput>& b) const { return *a < *b; }
};

using CoinSet = std::set<std::shared_ptr<COutput>, OutputPtrComparator>;

// The parameters of one selection run, filled by transaction creation.
struct SelectionParams {
    explicit SelectionParams(FastRandomContext& rng) : m_rng{rng} {}

    FastRandomContext& m_rng;
    int m_change_output_size{0};
    int m_change_input_size{0};
    CAmount m_min_change_target{0};
    CAmount m_min_viable_change{0};
    CAmount m_change_fee{0};
    // m_change_fee plus the fee to spend the change later.
    CAmount m_cost_of_change{0};
    CFeeRate m_effective_rate{};
    CFeeRate m_long_term_rate{};
    CFeeRate m_discard_rate{};
    int m_base_size{0};
    bool m_fees_from_outputs{false};
    bool m_avoid_partial_spends{false};
    bool m_include_unsafe{false};
    uint32_t m_tx_version{2};
    std::optional<int> m_max_tx_weight{};
};

// What a group must satisfy to take part in one selection attempt. Ordered
// field by field so it can key a map.
struct EligibilityFilter {
    int m_min_conf_own;
    int m_min_conf_foreign;
    uint64_t m_max_ancestors;
    uint64_t m_max_descendants;
    bool m_allow_partial_groups{false};

    friend bool operator==(const EligibilityFilter&, const EligibilityFilter&) = default;
    friend auto operator<=>(const EligibilityFilter&, const EligibilityFilter&) = default;
};

// Coins selected together: one coin, or the coins paid to one destination.
struct OutputGroup {
    std::vector<std::shared_ptr<COutput>> m_coins;
    bool m_all_from_me{true};
    CAmount m_total_value{0};
    int m_min_depth{999};
    // Sum of the ancestor counts given with the coins.
    uint64_t m_ancestor_count{0};
    // Largest descendant count given with a coin.
    uint64_t m_descendant_count{0};
    CAmount m_effective_total{0};
    CAmount m_fee_total{0};
    CAmount m_long_term_fee_total{0};
    CFeeRate m_long_term_rate;
    bool m_fees_from_outputs;
    // 4 x input_vsize over the coins whose size is known.
    int m_input_weight{0};

    explicit OutputGroup(const SelectionParams& params)
        : m_long_term_rate{params.m_long_term_rate}, m_fees_from_outputs{params.m_fees_from_outputs} {}

    // Writes the coin's long-term fee; the coin must have a fee.
    void AddOutput(const std::shared_ptr<COutput>& coin, uint64_t ancestors, uint64_t descendants);
    bool IsEligible(const EligibilityFilter& filter) const;
    // The plain value when fees come from the outputs, else the effective one.
    CAmount GetSelectionAmount() const { return m_fees_from_outputs ? m_total_value : m_effective_total; }
};

struct GroupLists {
    // Groups of positive selection amount.
    std::vector<OutputGroup> m_positive;
    // Every group.
    std::vector<OutputGroup> m_mixed;
};

struct GroupsByType {
    std::map<OutputType, GroupLists> m_by_type;
    // The groups of every type together.
    GroupLists m_all;

    // Files copies of a non-empty group under its type and in m_all.
    void AddGroup(const OutputGroup& group, OutputType type, bool insert_positive, bool insert_mixed);
};

enum class SelectionMethod : uint8_t {
    BNB = 0,
    KNAPSACK = 1,
    SRD = 2,
    CG = 3,
    MANUAL = 4,
};

std::string SelectionMethodName(SelectionMethod method);

class SelectionResult
{
    CoinSet m_selected_inputs;
    CAmount m_target;
    SelectionMethod m_method;
    bool m_use_effective_value{false};
    std::optional<CAmount> m_waste;
    bool m_completed{true};
    uint64_t m_tries_used{0};
    int m_input_weight{0};
    CAmount m_ancestor_discount{0};
    bool m_bump_fees_stale{false};

    // Throws when a coin is already selected; the ones inserted stay.
    template <typename Coins>
    void InsertInputs(const Coins& coins);

public:
    SelectionResult(CAmount target, SelectionMethod method) : m_target{target}, m_method{method} {}

    void AddGroup(const OutputGroup& group);
    void AddPreselected(const CoinSet& coins, bool fees_from_outputs);
    // Adds another result's inputs, target, weight and staleness; a
    // "manual" result takes the other's method. Throws on a shared coin
    // before changing anything but the input set.
    void MergeFrom(const SelectionResult& other);
    // Empties the selection; target, method and flags stay.
    void Reset();

    const CoinSet& GetInputs() const { return m_selected_inputs; }
    // The inputs in a fresh, unpredictable order.
    std::vector<std::shared_ptr<COutput>> GetInputsShuffled() const;
    CAmount GetInputTotal() const;
    // Includes the ancestor discount.
    CAmount GetInputEffectiveTotal() const;
    CAmount GetBumpFeeTotal() const;
    void SetAncestorDiscount(CAmount discount);
    // The mempool priced some input's ancestors otherwise at the end of the
    // selection than when the coins were listed: the fee planned for them
    // no longer holds, and the caller lists and selects again.
    void MarkBumpFeesStale() { m_bump_fees_stale = true; }
    bool BumpFeesStale() const { return m_bump_fees_stale; }
    // The change left, or 0 when it is below min_viable_change.
    CAmount GetChangeAmount(CAmount min_viable_change, CAmount change_fee) const;
    void ComputeWaste(CAmount min_viable_change, CAmount change_cost, CAmount change_fee);
    CAmount GetWaste() const;

    // Lower waste first; on equal waste, more inputs first.
    bool operator<(SelectionResult other) const;

    void SetCompleted(bool completed) { m_completed = completed; }
    bool IsCompleted() const { return m_completed; }
    void SetTriesUsed(uint64_t tries) { m_tries_used = tries; }
    uint64_t GetTriesUsed() const { return m_tries_used; }
    SelectionMethod GetMethod() const { return m_method; }
    CAmount GetTarget() const { return m_target; }
    int GetWeight() const { return m_input_weight; }
};

// The error of an input set that is too heavy for the transaction.
util::Result<SelectionResult> MaxWeightExceededError();

// Minimum change to aim for: change_fee + 50000 for small payments, else up
// to change_fee + min(2 x payment, 1000000) - 1, drawn uniformly.
CAmount DrawChangeTarget(CAmount payment_value, CAmount change_fee, FastRandomContext& rng);

// Both searches sort the pool (amount descending) and leave it so; every
// group must have a positive selection amount. At most 100000 tries.
util::Result<SelectionResult> SelectCoinsBranchAndBound(std::vector<OutputGroup>& pool, const CAmount& selection_target,
                                                        const CAmount& cost_of_change, int max_weight);
util::Result<SelectionResult> SelectCoinsLowestWeight(std::vector<OutputGroup>& pool, const CAmount& selection_target,
                                                      CAmount change_target, int max_weight);

util::Result<SelectionResult> SelectCoinsRandomDraw(const std::vector<OutputGroup>& pool, CAmount target,
                                                    CAmount change_fee, FastRandomContext& rng, int max_weight);
// Shuffles groups in place.
util::Result<SelectionResult> KnapsackSolver(std::vector<OutputGroup>& groups, const CAmount& target,
                                             CAmount change_target, FastRandomContext& rng, int max_weight);
// Stochastic subset sum over groups sorted for the knapsack: the subset of
// least total at or above goal within max_weight, from 1000 random tries.
void ApproximateSubsetSum(FastRandomContext& rng, const std::vector<OutputGroup>& groups, const CAmount& lower_total,
                          const CAmount& goal, std::vector<char>& best_subset, CAmount& best_total, int max_weight);

} // namespace wallet

#endif // VELTRIX_WALLET_COINSELECTION_H
