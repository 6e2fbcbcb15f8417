// The selection driver's steps that work on coins already prepared: the
// sequence of eligibility filters, the grouping of coins into groups per
// filter, and the run of every search over one set of groups that keeps the
// result of least waste. On top of them the wallet-side steps: listing the
// spendable coins, sizing the preselected inputs, asking the chain for
// mempool ancestry and package limits, and relaxing the filters until a
// selection succeeds. Beside them, the size a transaction or input will have
// once signed, which prices coins, new transactions and fee bumps.
//
// Everything runs on the caller's thread, under the wallet lock when the
// wallet calls it; the random source in the parameters belongs to the caller.
#ifndef VELTRIX_WALLET_SPEND_H
#define VELTRIX_WALLET_SPEND_H

#include <addresstype.h>
#include <consensus/amount.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <policy/fees/block_policy_estimator.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <util/hasher.h>
#include <uint256.h>
#include <util/result.h>
#include <wallet/coinselection.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

class CScript;
class SigningProvider;
struct Descriptor;

namespace interfaces {
class Chain;
struct BumpFees;
} // namespace interfaces

namespace wallet {

class CCoinControl;
class CWallet;
struct CRecipient;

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

// The same grouping held once: every group, and in filing order the filters
// that take it. The lists of one filter are built from it on demand, so a
// selection copies groups only for the steps it reaches.
struct GroupFilingPlan {
    struct Filing {
        size_t group;
        OutputType type;
        bool insert_positive;
        bool insert_mixed;
        // Bit i: filters[i] takes the group.
        uint32_t filters;
    };
    // The steps' distinct filters, in the order they first appear.
    std::vector<EligibilityFilter> filters;
    std::vector<OutputGroup> groups;
    std::vector<Filing> filings;

    // The filter's lists as GroupPreparedOutputs files them; none when no
    // group passed it.
    std::optional<GroupsByType> Lists(const EligibilityFilter& filter) const;
};
GroupFilingPlan PlanGroupFiling(const std::vector<PreparedOutput>& outputs, const SelectionParams& params,
                                const std::vector<FilterStep>& steps, std::vector<OutputGroup>& discarded);

// The fee the unconfirmed ancestors of the given outputs lack at the rate,
// per output and together, read from one state of the mempool.
using BumpFeesFn = std::function<interfaces::BumpFees(const std::vector<COutPoint>&, const CFeeRate&)>;

// Runs branch and bound, knapsack, the lowest-weight search (at fee rates
// above three times the long-term rate) and the random draw under the
// weight limit, corrects each result for shared ancestors, and returns the
// one of least waste (the earlier search on a tie). An empty error means no
// search found a solution. A result whose coins the mempool now prices
// otherwise than the listing did is marked stale (see SelectionResult).
util::Result<SelectionResult> ChooseSelectionResult(const BumpFeesFn& bump_fees, const CAmount& target,
                                                    GroupLists& groups, const SelectionParams& params);
util::Result<SelectionResult> RunSelectionAlgorithms(interfaces::Chain& chain, const CAmount& target, GroupLists& groups,
                                                     const SelectionParams& params);

// The best result over the groups of any single output type (the lowest
// type on a tie); failing that, with allow_mixed_types and more than one
// type, a selection over all groups.
util::Result<SelectionResult> SelectPerOutputType(const BumpFeesFn& bump_fees, const CAmount& target,
                                                  GroupsByType& groups, const SelectionParams& params,
                                                  bool allow_mixed_types);
util::Result<SelectionResult> SelectPerOutputType(interfaces::Chain& chain, const CAmount& target, GroupsByType& groups,
                                                  const SelectionParams& params, bool allow_mixed_types);

// A failure with a message, as opposed to the plain "no solution".
bool HasDetailedError(const util::Result<SelectionResult>& result);

// --- spendable coins ---
// Which of the wallet's outputs may fund a new transaction, and what each
// costs to spend. The caller holds the wallet lock for the whole call; a fee
// rate or a version-3 request needs the wallet attached to a chain.

struct SpendableCoinFilter {
    // Both bounds are inclusive.
    CAmount min_amount{1};
    CAmount max_amount{MAX_MONEY};
    // The walk stops once the listed total reaches it; MAX_MONEY never stops.
    CAmount min_sum_amount{MAX_MONEY};
    // The walk stops once this many coins are listed; 0 is no limit.
    uint64_t max_count{0};
    bool include_immature_coinbase{false};
    bool skip_locked{true};
    // Unconfirmed outputs must match the coin control's version 3 or not.
    bool match_truc_version{true};
};

// Spendable coins per output type, with their totals.
struct CoinsResult {
    std::map<OutputType, std::vector<COutput>> coins_by_type;
    CAmount total_amount{0};
    // Absent until a coin with an effective value was added.
    std::optional<CAmount> total_effective_amount;
    // Unconfirmed coins the listing left out because the mempool could not
    // price them: their clusters are too large.
    size_t unpriced_left_out{0};

    void Add(OutputType type, COutput out);
    size_t Size() const;
    // Bucket after bucket, in output-type order.
    std::vector<COutput> AllOutputs() const;
    // The totals keep their values.
    void Clear();
    // Removes the coins and takes them off the totals.
    void Erase(const std::unordered_set<COutPoint, SaltedOutpointHasher>& coins_to_remove);
    void Shuffle(FastRandomContext& rng);
    CAmount GetTotalAmount() const { return total_amount; }
    std::optional<CAmount> GetEffectiveTotalAmount() const { return total_effective_amount; }
};

// Without a fee rate the coins carry no fee or effective value; with one,
// unconfirmed coins also carry what their ancestors lack at that rate. An
// early stop (min_sum_amount, max_count) skips the version-3 choice and the
// bump fees. Preselected outpoints are never listed. Without coin control
// the settings of a new one hold (version 2, safe coins, any depth).
CoinsResult FindSpendableCoins(const CWallet& wallet, const CCoinControl* coin_control = nullptr,
                               std::optional<CFeeRate> feerate = std::nullopt, const SpendableCoinFilter& filter = {});
// A failure for lack of funds, followed by how many unconfirmed coins were
// left out for their too large mempool cluster, when any were.
bilingual_str LackOfFundsError(const bilingual_str& error, size_t unpriced_left_out);
// Spendable coins, locked ones too, by the destination that paid them;
// change is listed under the payment that funded its chain.
std::map<CTxDestination, std::vector<COutput>> ListCoinsByAddress(const CWallet& wallet);
// Follows change back through first inputs to an output that is not change.
// The wallet must hold the outpoint's transaction.
const CTxOut& FindNonChangeParentOutput(const CWallet& wallet, const COutPoint& outpoint);

// --- the selection driver over the wallet ---
// The caller holds the wallet lock; the wallet must be attached to a chain.

// One coin per preselected outpoint (type UNKNOWN), owned or external, sized,
// priced at the effective rate and charged its ancestors' bump fee.
util::Result<CoinsResult> CollectPreselectedInputs(const CWallet& wallet, const CCoinControl& coin_control,
                                                   const SelectionParams& params);
// The preselected coins alone when they cover target, else an automatic
// selection for the rest merged with them. May reorder available_coins.
util::Result<SelectionResult> SelectInputsForTarget(const CWallet& wallet, CoinsResult& available_coins,
                                                    const CoinsResult& preset_inputs, const CAmount& target,
                                                    const CCoinControl& coin_control, const SelectionParams& params);
// Adds the preselected coins, worth preset_total by the selection's measure,
// to an automatic selection, and refuses the merged transaction, change
// included, when it passes the weight limit.
util::Result<SelectionResult> MergePreselected(SelectionResult automatic, const CoinSet& preset_coins,
                                               CAmount preset_total, const SelectionParams& params);
// The weight limit of a transaction built under params: the caller's, and
// at most TRUC_CHILD_MAX_WEIGHT for a version-3 one with unconfirmed parents.
int MaxTxWeight(const SelectionParams& params, bool spends_unconfirmed);
// Tries the filter steps from strict to permissive and returns the first
// selection found. May reorder available_coins.
util::Result<SelectionResult> SelectWithRelaxingFilters(const CWallet& wallet, CoinsResult& available_coins,
                                                        const CAmount& value_to_select, const SelectionParams& params);
// The chain-free rest of SelectWithRelaxingFilters, on coins already grouped:
// the check that what the steps discard leaves enough, then the steps in
// order. total_amount is the plain value of every coin that was grouped.
util::Result<SelectionResult> SelectWithFilterSteps(const BumpFeesFn& bump_fees,
                                                    const CAmount& value_to_select, CAmount total_amount,
                                                    const GroupFilingPlan& plan,
                                                    const std::vector<OutputGroup>& discarded,
                                                    const std::vector<FilterStep>& steps, uint64_t max_ancestors,
                                                    uint64_t max_descendants, const SelectionParams& params);
// Each coin shared, with its type and its transaction's mempool ancestry,
// in output-type order.
std::vector<PreparedOutput> PrepareSpendableOutputs(const CWallet& wallet, const CoinsResult& coins);
// GroupPreparedOutputs over the prepared coins.
GroupsByFilter GroupSpendableOutputs(const CWallet& wallet, const CoinsResult& coins, const SelectionParams& params,
                                     const std::vector<FilterStep>& steps, std::vector<OutputGroup>& discarded);
GroupsByFilter GroupSpendableOutputs(const CWallet& wallet, const CoinsResult& coins, const SelectionParams& params,
                                     const std::vector<FilterStep>& steps);

// --- size of signed inputs and transactions ---
// Upper bounds of what an input or a transaction will weigh once every
// input carries its signatures, from the descriptors the wallet's managers
// and the coin control's solving data infer for the spent outputs. The
// caller holds the wallet lock.

// {-1, -1}: some spent output or its solving data is missing.
struct TxSize {
    int64_t vsize{-1};
    int64_t weight{-1};
};

// The descriptor has an output type other than LEGACY.
bool IsSegwitDescriptor(const Descriptor& desc);

// Absent when the descriptor cannot say how large its satisfaction is. Only
// txin's outpoint is read: an external preselected input may be signed
// without low-R grinding, so it is sized with the largest signature.
std::optional<int64_t> MaxSignedInputWeight(const Descriptor& desc, const std::optional<CTxIn>& txin,
                                            const CCoinControl* coin_control, bool tx_is_segwit, bool can_grind_r);
// Virtual bytes of the signed input spending txout, or -1.
int EstimateSignedInputSize(const CTxOut& txout, const SigningProvider* provider, bool can_grind_r,
                            const CCoinControl* coin_control);
int EstimateSignedInputSize(const CTxOut& txout, const CWallet& wallet, const CCoinControl* coin_control);

// From the solving providers of the managers that know script, and the
// coin control's solving data; may be an addr() or raw() descriptor.
std::unique_ptr<Descriptor> InferInputDescriptor(const CWallet& wallet, const CCoinControl* coin_control,
                                                 const CScript& script);

// The spent outputs come from the wallet's transactions, else from the
// coin control's external inputs.
TxSize EstimateSignedTxSize(const CTransaction& tx, const CWallet& wallet, const CCoinControl* coin_control = nullptr);
// spent holds one output per input, in input order.
TxSize EstimateSignedTxSizeFromOutputs(const CTransaction& tx, const CWallet& wallet, const std::vector<CTxOut>& spent,
                                       const CCoinControl* coin_control = nullptr);

namespace feebumper {

// ECDSA signatures seen by SignatureWeightChecker; scriptSig signatures
// count 4 times in both sums, as their bytes weigh 4 times.
struct SignatureWeights {
    int32_t m_signature_count{0};
    int64_t m_signature_weight{0};
};

// Passes every check to the wrapped checker and tallies the ECDSA
// signatures it accepts, so fee bumping can size foreign inputs as if each
// signature had the largest length.
class SignatureWeightChecker : public DeferringSignatureChecker
{
    SignatureWeights& m_weights;

public:
    SignatureWeightChecker(SignatureWeights& weights, const BaseSignatureChecker& checker)
        : DeferringSignatureChecker{checker}, m_weights{weights}
    {
    }
    bool CheckECDSASignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey,
                             const CScript& script_code, SigVersion sigversion) const override;
};

} // namespace feebumper

// --- creating transactions ---------------------------------------------------
// From payments and a coin control to a complete, optionally signed
// transaction: fee rate, change, coin selection, input order, lock time and
// the final checks. The result is not in the wallet yet; committing it is
// the wallet's.

struct CreatedTransactionResult {
    CTransactionRef tx;
    // Inputs minus outputs.
    CAmount fee;
    SmartFeeDetail fee_calc;
    std::optional<unsigned int> change_pos;

    CreatedTransactionResult(CTransactionRef tx_in, CAmount fee_in, const SmartFeeDetail& fee_calc_in,
                             std::optional<unsigned int> change_pos_in)
        : tx{std::move(tx_in)}, fee{fee_in}, fee_calc{fee_calc_in}, change_pos{change_pos_in}
    {
    }
};

// Serialized size of the output a recipient makes.
size_t RecipientOutputSize(const CRecipient& recipient);
bool IsDustRecipient(const CRecipient& recipient, const CFeeRate& dust_relay_fee);

// False during initial block download or when the block is more than
// 8 hours older than the clock: a lock time at such a tip would stand out.
bool IsCurrentForAntiFeeSniping(interfaces::Chain& chain, const uint256& block_hash);
// The lock time at the tip, now and then a little lower, so the wallet's
// transactions look like those of other wallets; 0 when the tip is stale.
void ApplyAntiFeeSniping(CMutableTransaction& tx, FastRandomContext& rng, interfaces::Chain& chain,
                         const uint256& block_hash, int block_height);

// One build, under the wallet lock; recipients is not empty and holds no
// negative amount. The change destination it reserves is kept only on
// success.
util::Result<CreatedTransactionResult> CreateTransactionInternal(CWallet& wallet,
                                                                 const std::vector<CRecipient>& recipients,
                                                                 std::optional<unsigned int> change_pos,
                                                                 const CCoinControl& coin_control, bool sign);
// The entry point of every send: checks the recipients, takes the wallet
// lock, and may build a second candidate spending whole destinations.
util::Result<CreatedTransactionResult> CreateTransaction(CWallet& wallet, const std::vector<CRecipient>& recipients,
                                                         std::optional<unsigned int> change_pos,
                                                         const CCoinControl& coin_control, bool sign = true);
// Completes tx (which must have no outputs) with the recipients, keeping its
// inputs first and in order, its version and its lock time; unsigned. With
// lock_inputs every input of the result is locked in memory only.
util::Result<CreatedTransactionResult> FundTransactionWithCoinControl(CWallet& wallet, const CMutableTransaction& tx,
                                                                      const std::vector<CRecipient>& recipients,
                                                                      std::optional<unsigned int> change_pos,
                                                                      bool lock_inputs, CCoinControl coin_control);

} // namespace wallet

#endif // VELTRIX_WALLET_SPEND_H
