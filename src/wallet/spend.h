// The selection driver's steps that work on coins already prepared: the
// sequence of eligibility filters, the grouping of coins into groups per
// filter, and the run of every search over one set of groups that keeps the
// result of least waste. The wallet-side steps (listing spendable coins,
// preselected inputs, asking the chain for mempool ancestry) sit on top.
//
// Everything runs on the caller's thread, under the wallet lock when the
// wallet calls it; the random source in the parameters belongs to the caller.
#ifndef VELTRIX_WALLET_SPEND_H
#define VELTRIX_WALLET_SPEND_H

#include <consensus/amount.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <util/result.h>
#include <wallet/coinselection.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

// At most this many coins of one destination share a group.
static constexpr size_t OUTPUT_GROUP_MAX_ENTRIES{100};
static constexpr int DEFAULT_MAX_TX_WEIGHT{400000};
// A version-3 transaction spending unconfirmed coins stays this light.
static constexpr int TRUC_CHILD_MAX_WEIGHT{4000};
static constexpr bool DEFAULT_WALLET_REJECT_LONG_CHAINS{true};

// One step of the relaxing sequence; without allow_mixed_types the step
// never combines coins of different output types.
struct FilterStep {
    EligibilityFilter filter;
    bool allow_mixed_types{true};
};

// For each filter, the groups that passed it.
using GroupsByFilter = std::map<EligibilityFilter, GroupsByType>;

// The steps from strict to permissive. The limits are the mempool's package
// limits, 0 read as 1.
std::vector<FilterStep> MakeFilterSteps(uint64_t max_ancestors, uint64_t max_descendants, bool spend_unconfirmed_change,
                                        bool include_unsafe, bool reject_long_chains);

// A coin with its type and its transaction's unconfirmed ancestry.
struct PreparedOutput {
    std::shared_ptr<COutput> coin;
    OutputType type;
    uint64_t ancestors{0};
    uint64_t descendants{0};
};

// Groups the coins (one group per coin, or with m_avoid_partial_spends per
// destination and type, at most 100 coins a group) and files every group
// once under each distinct filter of the steps it passes. Groups no step
// accepts are appended to discarded; with per-destination grouping only the
// groups of all coins count there, so no coin is counted twice. The coins
// come in output-type order.
GroupsByFilter GroupPreparedOutputs(const std::vector<PreparedOutput>& outputs, const SelectionParams& params,
                                    const std::vector<FilterStep>& steps, std::vector<OutputGroup>& discarded);

// The fee the unconfirmed ancestors of the given outputs lack at the rate,
// shared ancestors counted once; none when it cannot be computed.
using CombinedBumpFeeFn = std::function<std::optional<CAmount>(const std::vector<COutPoint>&, const CFeeRate&)>;

// Runs branch and bound, knapsack, the lowest-weight search (at fee rates
// above three times the long-term rate) and the random draw under the
// weight limit, corrects each result for shared ancestors, and returns the
// one of least waste (the earlier search on a tie). An empty error means no
// search found a solution.
util::Result<SelectionResult> ChooseSelectionResult(const CombinedBumpFeeFn& combined_bump_fee, const CAmount& target,
                                                    GroupLists& groups, const SelectionParams& params);
util::Result<SelectionResult> RunSelectionAlgorithms(interfaces::Chain& chain, const CAmount& target, GroupLists& groups,
                                                     const SelectionParams& params);

// The best result over the groups of any single output type (the lowest
// type on a tie); failing that, with allow_mixed_types and more than one
// type, a selection over all groups.
util::Result<SelectionResult> SelectPerOutputType(const CombinedBumpFeeFn& combined_bump_fee, const CAmount& target,
                                                  GroupsByType& groups, const SelectionParams& params,
                                                  bool allow_mixed_types);
util::Result<SelectionResult> SelectPerOutputType(interfaces::Chain& chain, const CAmount& target, GroupsByType& groups,
                                                  const SelectionParams& params, bool allow_mixed_types);

// A failure with a message, as opposed to the plain "no solution".
bool HasDetailedError(const util::Result<SelectionResult>& result);

} // namespace wallet

#endif // VELTRIX_WALLET_SPEND_H
