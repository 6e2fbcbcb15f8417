#include <wallet/spend.h>

#include <common/args.h>
#include <consensus/tx_verify.h>
#include <interfaces/chain.h>
#include <policy/truc_policy.h>
#include <policy/feerate.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <serialize.h>
#include <util/check.h>
#include <tinyformat.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/receive.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletutil.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <unordered_map>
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

std::optional<GroupsByType> GroupFilingPlan::Lists(const EligibilityFilter& filter) const
{
    const auto it{std::find(filters.begin(), filters.end(), filter)};
    if (it == filters.end()) return std::nullopt;
    const uint32_t bit{uint32_t{1} << (it - filters.begin())};
    std::optional<GroupsByType> lists;
    for (const Filing& filing : filings) {
        if (!(filing.filters & bit)) continue;
        if (!lists) lists.emplace();
        lists->AddGroup(groups[filing.group], filing.type, filing.insert_positive, filing.insert_mixed);
    }
    return lists;
}

GroupFilingPlan PlanGroupFiling(const std::vector<PreparedOutput>& outputs, const SelectionParams& params,
                                const std::vector<FilterStep>& steps, std::vector<OutputGroup>& discarded)
{
    GroupFilingPlan plan;
    plan.filters = DistinctFilters(steps);
    // Which filters take the group; partial groups only those that allow them.
    const auto accepting = [&](const OutputGroup& group, bool partial) {
        uint32_t mask{0};
        for (size_t i = 0; i < plan.filters.size(); ++i) {
            if (!group.IsEligible(plan.filters[i])) continue;
            if (partial && !plan.filters[i].m_allow_partial_groups) continue;
            mask |= uint32_t{1} << i;
        }
        return mask;
    };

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
            plan.filings.push_back({plan.groups.size(), out.type, /*insert_positive=*/true, /*insert_mixed=*/true, mask});
            plan.groups.push_back(std::move(group));
        }
        return plan;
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

    const auto file = [&](std::map<Key, std::vector<OutputGroup>>& map, bool positive, bool count_discarded) {
        for (auto& [key, groups] : map) {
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

// --- spendable coins ---

void CoinsResult::Add(OutputType type, COutput out)
{
    total_amount += out.txout.nValue;
    if (out.effective_value) total_effective_amount = total_effective_amount.value_or(0) + *out.effective_value;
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

void CoinsResult::Erase(const std::unordered_set<COutPoint, SaltedOutpointHasher>& coins_to_remove)
{
    for (auto& [type, coins] : coins_by_type) {
        std::erase_if(coins, [&](const COutput& coin) {
            if (!coins_to_remove.contains(coin.outpoint)) return false;
            total_amount -= coin.txout.nValue;
            if (coin.effective_value && total_effective_amount) *total_effective_amount -= *coin.effective_value;
            return true;
        });
    }
}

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
    if (type == TxoutType::SCRIPTHASH && solvable) {
        CScript redeem;
        if (!provider->GetCScript(CScriptID{uint160{solutions[0]}}, redeem)) return std::nullopt;
        type = ClassifyScript(redeem, solutions);
        wrapped = true;
    }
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
    struct Sized {
        int input_vsize;
        std::optional<OutputType> type;
    };

    OutputSizer(const CWallet& wallet, const CCoinControl* coin_control)
        : m_wallet{wallet}, m_coin_control{coin_control}, m_can_grind_r{wallet.CanGrindLowR()}
    {
    }

    Sized Size(const CTxOut& txout)
    {
        const auto managers{m_wallet.m_spkm_script_cache.find(txout.scriptPubKey)};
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

CoinsResult FindSpendableCoins(const CWallet& wallet, const CCoinControl* coin_control, std::optional<CFeeRate> feerate,
                               const SpendableCoinFilter& filter)
{
    const bool allow_used_addresses{!wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE) ||
                                    (coin_control && !coin_control->m_avoid_reuse)};
    const int min_depth{coin_control ? coin_control->m_min_depth : 0};
    const int max_depth{coin_control ? coin_control->m_max_depth : 9999999};
    const bool only_safe{coin_control ? !coin_control->m_include_unsafe : true};
    OutputSizer sizer{wallet, coin_control};
    const bool want_truc{RequestedVersion(coin_control) == TRUC_VERSION};
    const bool has_selected{coin_control && coin_control->HasSelected()};

    CoinsResult result;
    std::vector<COutPoint> outpoints;
    outpoints.reserve(wallet.m_owned_outputs.size());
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
                if (want_truc) {
                    if (wtx.tx->version != TRUC_VERSION) return std::nullopt;
                    if (wtx.m_truc_child_in_mempool) return std::nullopt;
                    size_t ancestors, cluster_count;
                    wallet.chain().getTransactionAncestry(wtx.GetHash(), ancestors, cluster_count);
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
    // The checks' answers per transaction, keyed by the record, which stands
    // for its txid and hashes faster. A failing transaction is then skipped
    // at once for its other outputs; one of a single output needs no memo.
    std::unordered_map<const CWalletTx*, std::optional<bool>> tx_checks;
    std::vector<std::pair<OutputType, COutput>> held_back;
    std::unordered_map<Txid, CAmount, SaltedTxidHasher> held_back_totals;

    for (const auto& [outpoint, owned] : wallet.m_owned_outputs) {
        const CWalletTx& wtx{owned.wtx};
        const CTxOut& txout{owned.txout};
        const Txid& txid{outpoint.hash};
        const bool memo{wtx.tx->vout.size() > 1};
        const auto memoed{memo ? tx_checks.find(&wtx) : tx_checks.end()};
        if (memoed != tx_checks.end() && !memoed->second) continue;

        const int depth{wallet.GetTxChainDepth(wtx)};
        std::optional<bool> safe;
        if (memoed != tx_checks.end()) {
            safe = memoed->second;
        } else {
            safe = check_tx(wtx, depth);
            if (memo) tx_checks.emplace(&wtx, safe);
            if (!safe) continue;
        }

        if (txout.nValue < filter.min_amount || txout.nValue > filter.max_amount) continue;
        // Preselected inputs are collected apart.
        if (has_selected && coin_control->IsSelected(outpoint)) continue;
        if (filter.skip_locked && wallet.IsOutputLocked(outpoint)) continue;
        if (wallet.IsOutpointSpent(outpoint)) continue;
        if (!allow_used_addresses && wallet.IsDestinationReused(txout.scriptPubKey)) continue;

        const bool from_me{TxSpendsFromWalletCached(wallet, wtx)};
        const OutputSizer::Sized sized{sizer.Size(txout)};
        if (!sized.type) continue;

        COutput coin{outpoint, txout, depth, sized.input_vsize, /*solvable=*/sized.input_vsize >= 0,
                     *safe, wtx.GetDisplayTime(), from_me, feerate};
        if (wtx.tx->version == TRUC_VERSION && depth == 0 && filter.match_truc_version) {
            held_back_totals[txid] += txout.nValue;
            held_back.emplace_back(*sized.type, std::move(coin));
        } else {
            result.Add(*sized.type, std::move(coin));
        }
        outpoints.push_back(outpoint);

        if (filter.min_sum_amount != MAX_MONEY && result.total_amount >= filter.min_sum_amount) return result;
        if (filter.max_count > 0 && result.Size() >= filter.max_count) return result;
    }

    if (filter.match_truc_version && !held_back.empty()) {
        // Unconfirmed version-3 outputs of one transaction at most: a
        // version-3 child may have only one unconfirmed parent.
        const Txid* best{nullptr};
        CAmount best_total{0};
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

    if (feerate) {
        const std::map<COutPoint, CAmount> bump_fees{wallet.chain().calculateIndividualBumpFees(outpoints, *feerate)};
        // Most coins lack nothing; only the others are looked up.
        if (bump_fees.size() != outpoints.size()) throw std::out_of_range("map::at");
        std::unordered_map<COutPoint, CAmount, SaltedOutpointHasher> owed;
        for (const auto& [outpoint, fee] : bump_fees) {
            if (fee != 0) owed.emplace(outpoint, fee);
        }
        for (auto& [type, coins] : result.coins_by_type) {
            for (COutput& coin : coins) {
                const auto it{owed.empty() ? owed.end() : owed.find(coin.outpoint)};
                coin.AddBumpFee(it == owed.end() ? 0 : it->second);
            }
        }
    }
    return result;
}

const CTxOut& FindNonChangeParentOutput(const CWallet& wallet, const COutPoint& outpoint)
{
    const CTransaction* ptx{Assert(wallet.GetWalletTx(outpoint.hash))->tx.get()};
    uint32_t n{outpoint.n};
    while (wallet.IsChange(ptx->vout[n]) && !ptx->vin.empty()) {
        const COutPoint& prevout{ptx->vin[0].prevout};
        const CWalletTx* parent{wallet.GetWalletTx(prevout.hash)};
        if (!parent || prevout.n >= parent->tx->vout.size() || !wallet.IsMine(parent->tx->vout[prevout.n])) break;
        ptx = parent->tx.get();
        n = prevout.n;
    }
    return ptx->vout[n];
}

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
    const std::vector<COutPoint> selected{coin_control.ListSelected()};
    const std::map<COutPoint, CAmount> bump_fees{chain.calculateIndividualBumpFees(selected, params.m_effective_rate)};

    CoinsResult result;
    for (const COutPoint& outpoint : selected) {
        int input_vsize{-1};
        if (const std::optional<int64_t> weight{coin_control.GetInputWeight(outpoint)}; weight && *weight != -1) {
            input_vsize = static_cast<int>(GetVirtualTransactionSize(*weight, 0, 0));
        }
        CTxOut txout;
        if (const std::optional<OwnedOutput> owned{wallet.FindOwnedOutput(outpoint)}) {
            txout = owned->txout;
            if (input_vsize == -1) input_vsize = EstimateSignedInputSize(txout, wallet, &coin_control);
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
        COutput coin{outpoint, txout, /*depth=*/0, input_vsize, /*solvable=*/true, /*safe=*/true, /*time=*/0,
                     /*from_me=*/false, params.m_effective_rate};
        coin.AddBumpFee(bump_fees.at(outpoint));
        result.Add(OutputType::UNKNOWN, coin);
    }
    return result;
}

util::Result<SelectionResult> SelectInputsForTarget(const CWallet& wallet, CoinsResult& available_coins,
                                                    const CoinsResult& preset_inputs, const CAmount& target,
                                                    const CCoinControl& coin_control, const SelectionParams& params)
{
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
    if (!available || selection_target > *available) return util::Error{};

    auto result{SelectWithRelaxingFilters(wallet, available_coins, selection_target, params)};
    if (!result) return result;

    if (!preset_coins.empty()) {
        const std::optional<CAmount> preset_total{params.m_fees_from_outputs ? preset_inputs.total_amount
                                                                              : preset_inputs.total_effective_amount};
        Assert(preset_total.has_value());
        SelectionResult preselected{*preset_total, SelectionMethod::MANUAL};
        preselected.AddPreselected(preset_coins, params.m_fees_from_outputs);
        result->MergeFrom(preselected);
        result->ComputeWaste(params.m_min_viable_change, params.m_cost_of_change, params.m_change_fee);
        if (result->GetWeight() > params.m_max_tx_weight.value_or(DEFAULT_MAX_TX_WEIGHT) - 4 * params.m_base_size) {
            return util::Error{_("The combination of the pre-selected inputs and the wallet automatic inputs "
                                 "selection exceeds the transaction maximum weight. Please try sending a smaller "
                                 "amount or manually consolidating your wallet's UTXOs")};
        }
    }
    return result;
}

util::Result<SelectionResult> SelectWithRelaxingFilters(const CWallet& wallet, CoinsResult& available_coins,
                                                        const CAmount& value_to_select, const SelectionParams& params)
{
    interfaces::Chain& chain{wallet.chain()};
    unsigned int limit_ancestors{0}, limit_descendants{0};
    chain.getPackageLimits(limit_ancestors, limit_descendants);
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

util::Result<SelectionResult> SelectWithFilterSteps(const CombinedBumpFeeFn& combined_bump_fee,
                                                    const CAmount& value_to_select, CAmount total_amount,
                                                    const GroupFilingPlan& plan,
                                                    const std::vector<OutputGroup>& discarded,
                                                    const std::vector<FilterStep>& steps, uint64_t max_ancestors,
                                                    uint64_t max_descendants, const SelectionParams& params)
{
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

    SelectionParams step_params{params};
    std::optional<util::Result<SelectionResult>> first_error;
    // Equal steps share one set of lists, in the order the first left them.
    std::map<EligibilityFilter, std::optional<GroupsByType>> built;
    for (const FilterStep& step : steps) {
        auto it{built.find(step.filter)};
        if (it == built.end()) it = built.emplace(step.filter, plan.Lists(step.filter)).first;
        if (!it->second) continue;
        // A version-3 child of unconfirmed parents must stay small.
        if (step_params.m_tx_version == TRUC_VERSION &&
            (step.filter.m_min_conf_own == 0 || step.filter.m_min_conf_foreign == 0) &&
            step_params.m_max_tx_weight && *step_params.m_max_tx_weight > TRUC_CHILD_MAX_WEIGHT) {
            step_params.m_max_tx_weight = TRUC_CHILD_MAX_WEIGHT;
        }
        auto result{SelectPerOutputType(combined_bump_fee, value_to_select, *it->second, step_params,
                                        step.allow_mixed_types)};
        if (result) return result;
        if (HasDetailedError(result) && !first_error) first_error = std::move(result);
    }
    if (first_error) return std::move(*first_error);
    return util::Error{};
}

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

bool IsSegwitDescriptor(const Descriptor& desc)
{
    const std::optional<OutputType> type{desc.GetOutputType()};
    return type && *type != OutputType::LEGACY;
}

std::optional<int64_t> MaxSignedInputWeight(const Descriptor& desc, const std::optional<CTxIn>& txin,
                                            const CCoinControl* coin_control, bool tx_is_segwit, bool can_grind_r)
{
    const bool use_max_sig{!can_grind_r || (coin_control && txin && coin_control->IsExternalSelected(txin->prevout))};
    const std::optional<int64_t> sat_weight{desc.MaxSatisfactionWeight(use_max_sig)};
    const std::optional<int64_t> elems{desc.MaxSatisfactionElems()};
    if (!sat_weight || !elems) return std::nullopt;
    // Outpoint, sequence and an empty scriptSig length: 41 bytes of 4 units.
    if (IsSegwitDescriptor(desc)) return *sat_weight + 164 + GetSizeOfCompactSize(static_cast<uint64_t>(*elems));
    const int64_t script_len{*sat_weight / 4};
    // Every input of a segwit transaction carries a witness count byte.
    return *sat_weight + 4 * (40 + GetSizeOfCompactSize(static_cast<uint64_t>(script_len))) + (tx_is_segwit ? 1 : 0);
}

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

TxSize EstimateSignedTxSizeFromOutputs(const CTransaction& tx, const CWallet& wallet, const std::vector<CTxOut>& spent,
                                       const CCoinControl* coin_control)
{
    // Version, lock time and both counts, all outside the witness.
    int64_t weight{4 * (4 + 4 + GetSizeOfCompactSize(tx.vin.size()) + GetSizeOfCompactSize(tx.vout.size()))};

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
    return TxSize{GetVirtualTransactionSize(weight, 0, 0), weight};
}

namespace feebumper {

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
