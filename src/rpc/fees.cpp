/*
 * Answers fee questions from the node's block policy estimator, once as a single usable rate and
 * once as raw statistics for the separate time horizons. Both handlers follow the same path: fetch
 * the estimator, wait for the pending validation callbacks, parse the target against the longest
 * horizon, then ask the estimator. A rate of zero is the estimator's way of saying that it has no
 * answer, and it is turned into an "errors" array instead of a "feerate". Only the first command
 * raises its answer to the node's own minimum rates.
 */
#include <rpc/fees.h>

#include <common/messages.h>
#include <core_io.h>
#include <node/context.h>
#include <policy/fees/block_policy_estimator.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <txmempool.h>
#include <util/check.h>
#include <validationinterface.h>

#include <cmath>
#include <string>

UniValue BucketToJSON(const BucketRangeTally& b)
{
    UniValue o(UniValue::VType::Object);
    o.push_kv("startrange", std::round(b.start));
    o.push_kv("endrange", std::round(b.end));
    // The counts are scaled by 100, rounded and scaled back, which leaves two decimals: 12.375
    // becomes 1237.5, rounds to 1238 and is reported as 12.38.
    o.push_kv("withintarget", std::round(b.withinTarget * 100.0) / 100.0);
    o.push_kv("totalconfirmed", std::round(b.totalConfirmed * 100.0) / 100.0);
    o.push_kv("inmempool", std::round(b.inMempool * 100.0) / 100.0);
    o.push_kv("leftmempool", std::round(b.leftMempool * 100.0) / 100.0);
    return o;
}

namespace {

// A std::string rather than the bare constant, so that the help texts can join it to string
// literals with the plus operator.
const std::string CUR{CURRENCY_TICKER};

// Gives one rate that a wallet can use directly. The handler reports in "blocks" the target the
// estimator really answered for, because it can differ from the one requested.
RPCHelpMan estimatesmartfee()
{
    return RPCHelpMan{
        "estimatesmartfee",
        "Estimates the approximate fee per kilobyte needed for a transaction to begin\n"
        "confirmation within conf_target blocks if possible and return the number of blocks\n"
        "for which the estimate is valid. Uses virtual transaction size as defined\n"
        "in BIP 141 (witness data is discounted).\n",
        {
            {"conf_target", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "Confirmation target in blocks (1 - 1008)"},
            {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{"economical"},
             "The fee estimate mode.\n" + common::FeeModesDetail("default mode will be used")},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "feerate", /*optional=*/true,
                       "estimate fee rate in " + CUR + "/kvB (only present if no errors were encountered)"},
                      {RPCResult::Type::ARR, "errors", /*optional=*/true, "Errors encountered during processing (if there are any)",
                       {{RPCResult::Type::STR, "", "error"}}},
                      {RPCResult::Type::NUM, "blocks",
                       "block number where estimate was found\n"
                       "The request target will be clamped between 2 and the highest target\n"
                       "fee estimation is able to return based on how long it has been running.\n"
                       "An error is returned if not enough transactions and blocks\n"
                       "have been observed to make an estimate for any number of blocks."},
                  }},
        RPCExamples{HelpExampleCli("estimatesmartfee", "6") + HelpExampleRpc("estimatesmartfee", "6")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            CBlockPolicyEstimator& fee_estimator = EnsureAnyFeeEstimator(request.context);
            const node::NodeContext& node = EnsureAnyNodeContext(request.context);
            const CTxMemPool& mempool = EnsureMemPool(node);
            // The estimator learns of blocks and transactions through queued callbacks. Draining
            // the queue first keeps a call made right after a new block from being answered with
            // the state before it. CHECK_NONFATAL turns a null pointer into an error for the
            // caller instead of a crash.
            CHECK_NONFATAL(mempool.Options().signals)->SyncWithValidationInterfaceQueue();
            const unsigned int max_target = fee_estimator.MaxTrackedTarget(FeeEstimateHorizon::LONG);
            // The longest horizon sets the upper bound for the target, since a target beyond it is
            // tracked by no horizon.
            const unsigned int conf_target = ParseConfirmTarget(request.params[0], max_target);
            FeeMode mode;
            // ArgValue supplies the declared default when the argument is omitted, so no null
            // check is needed. A word that names no mode is refused before an estimate is made.
            if (!common::FeeModeFromString(self.ArgValue<std::string_view>("estimate_mode"), mode)) {
                throw JSONRPCError(RPC_ERR_PARAMETER, common::InvalidEstimateModeErrorMessage());
            }
            UniValue result(UniValue::VType::Object);
            UniValue errors(UniValue::VType::Array);
            SmartFeeDetail fee_calc;
            // Just the conservative mode sets the last argument to true; the other accepted modes
            // get the same estimate as economical. fee_calc is filled by this call and read below
            // for the answered target.
            const CFeeRate fee_rate = fee_estimator.estimateSmartFee(static_cast<int>(conf_target), &fee_calc,
                                                                     mode == FeeMode::Conservative);
            // Zero stands for "no estimate", so it must not be reported as a free rate.
            if (fee_rate != CFeeRate{0}) {
                // Never below what this node's own pool would take.
                CFeeRate best = fee_rate;
                // The largest of three rates wins. With an estimate of 1000, a pool minimum of
                // 1500 and a relay floor of 2000, best goes from 1000 to 1500 to 2000.
                const CFeeRate min_mempool = mempool.GetMinFee();
                if (min_mempool > best) best = min_mempool;
                if (mempool.Options().min_relay_tx_feerate > best) best = mempool.Options().min_relay_tx_feerate;
                result.push_kv("feerate", ValueFromAmount(best.GetFeePerKvB()));
            } else {
                errors.push_back("Insufficient data or no feerate found");
                result.push_kv("errors", std::move(errors));
            }
            // Written on both paths, so a client finds the target even when the reply has errors
            // in place of a rate.
            result.push_kv("blocks", fee_calc.returnedTarget);
            return result;
        },
    };
}

// Exposes what the estimator found per horizon, without the lower limits that estimatesmartfee
// applies. The rate here can therefore be below what this node's pool accepts.
RPCHelpMan estimaterawfee()
{
    const std::vector<RPCResult> bucket{
        {RPCResult::Type::NUM, "startrange", "start of feerate range"},
        {RPCResult::Type::NUM, "endrange", "end of feerate range"},
        {RPCResult::Type::NUM, "withintarget", "number of txs over history horizon in the feerate range that were confirmed within target"},
        {RPCResult::Type::NUM, "totalconfirmed", "number of txs over history horizon in the feerate range that were confirmed at any point"},
        {RPCResult::Type::NUM, "inmempool", "current number of txs in mempool in the feerate range unconfirmed for at least target blocks"},
        {RPCResult::Type::NUM, "leftmempool", "number of txs over history horizon in the feerate range that left mempool unconfirmed after target"},
    };
    return RPCHelpMan{
        "estimaterawfee",
        "WARNING: This interface is unstable and may disappear or change!\n"
        "\nWARNING: This is an advanced API call that is tightly coupled to the specific\n"
        "implementation of fee estimation. The parameters it can be called with\n"
        "and the results it returns will change if the internal implementation changes.\n"
        "\nEstimates the approximate fee per kilobyte needed for a transaction to begin\n"
        "confirmation within conf_target blocks if possible. Uses virtual transaction size as\n"
        "defined in BIP 141 (witness data is discounted).\n",
        {
            {"conf_target", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "Confirmation target in blocks (1 - 1008)"},
            {"threshold", RPCArg::Type::NUM, RPCArg::Default{0.95},
             "The proportion of transactions in a given feerate range that must have been\n"
             "confirmed within conf_target in order to consider those feerates as high enough and proceed to check\n"
             "lower buckets."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "Results are returned for any horizon which tracks blocks up to the confirmation target",
                  {
                      {RPCResult::Type::OBJ, "short", /*optional=*/true, "estimate for short time horizon",
                       {
                           {RPCResult::Type::NUM, "feerate", /*optional=*/true, "estimate fee rate in " + CUR + "/kvB"},
                           {RPCResult::Type::NUM, "decay", "exponential decay (per block) for historical moving average of confirmation data"},
                           {RPCResult::Type::NUM, "scale", "The resolution of confirmation targets at this time horizon"},
                           {RPCResult::Type::OBJ, "pass", /*optional=*/true,
                            "information about the lowest range of feerates to succeed in meeting the threshold", bucket},
                           {RPCResult::Type::OBJ, "fail", /*optional=*/true,
                            "information about the highest range of feerates to fail to meet the threshold",
                            {{RPCResult::Type::ELISION, "", ""}}},
                           {RPCResult::Type::ARR, "errors", /*optional=*/true, "Errors encountered during processing (if there are any)",
                            {{RPCResult::Type::STR, "error", ""}}},
                       }},
                      {RPCResult::Type::OBJ, "medium", /*optional=*/true, "estimate for medium time horizon",
                       {{RPCResult::Type::ELISION, "", ""}}},
                      {RPCResult::Type::OBJ, "long", /*optional=*/true, "estimate for long time horizon",
                       {{RPCResult::Type::ELISION, "", ""}}},
                  }},
        RPCExamples{HelpExampleCli("estimaterawfee", "6 0.9")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CBlockPolicyEstimator& fee_estimator = EnsureAnyFeeEstimator(request.context);
            const node::NodeContext& node = EnsureAnyNodeContext(request.context);
            // The signals are taken from the node context, not from the pool's options, so this
            // command works without asking for a mempool.
            CHECK_NONFATAL(node.validation_signals)->SyncWithValidationInterfaceQueue();
            const unsigned int max_target = fee_estimator.MaxTrackedTarget(FeeEstimateHorizon::LONG);
            const unsigned int conf_target = ParseConfirmTarget(request.params[0], max_target);
            // This value repeats the default declared for the argument above; the two must be
            // changed together or the help text will mislead.
            double threshold = 0.95;
            if (!request.params[1].is_null()) threshold = request.params[1].get_real();
            // Both ends are allowed: 0 and 1 pass, 1.01 and -0.1 are refused.
            if (threshold < 0 || threshold > 1) throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid threshold");

            UniValue result(UniValue::VType::Object);
            for (const FeeEstimateHorizon horizon : {FeeEstimateHorizon::SHORT, FeeEstimateHorizon::MEDIUM, FeeEstimateHorizon::LONG}) {
                // A horizon that does not reach the target is left out of the reply altogether. If
                // the limits were 10, 50 and 1000, a target of 20 would give "medium" and "long"
                // but no "short".
                if (fee_estimator.MaxTrackedTarget(horizon) < conf_target) continue;
                EstimationResult buckets;
                const CFeeRate feerate = fee_estimator.estimateRawFee(static_cast<int>(conf_target), threshold, horizon, &buckets);
                UniValue horizon_result(UniValue::VType::Object);
                // A rate was found, so there is a passing range to show next to it.
                if (feerate != CFeeRate{0}) {
                    horizon_result.push_kv("feerate", ValueFromAmount(feerate.GetFeePerKvB()));
                    horizon_result.push_kv("decay", buckets.decay);
                    horizon_result.push_kv("scale", uint64_t{buckets.scale});
                    horizon_result.push_kv("pass", BucketToJSON(buckets.pass));
                    // No fail bucket when every bucket passed.
                    if (buckets.fail.start != -1) horizon_result.push_kv("fail", BucketToJSON(buckets.fail));
                } else {
                    // Without a rate there is no passing range; decay and scale are still sent
                    // because they describe the horizon and not the estimate.
                    horizon_result.push_kv("decay", buckets.decay);
                    horizon_result.push_kv("scale", uint64_t{buckets.scale});
                    horizon_result.push_kv("fail", BucketToJSON(buckets.fail));
                    UniValue errors(UniValue::VType::Array);
                    errors.push_back("Insufficient data or no feerate found which meets threshold");
                    horizon_result.push_kv("errors", std::move(errors));
                }
                result.push_kv(StringForFeeEstimateHorizon(horizon), std::move(horizon_result));
            }
            return result;
        },
    };
}

} // namespace

void RegisterFeeRPCCommands(CRPCTable& t)
{
    // Static, since the table is handed pointers to these elements and they must outlive the call.
    static const CRPCCommand commands[]{
        {"util", &estimatesmartfee},
        {"hidden", &estimaterawfee},
    };
    for (const auto& c : commands) t.appendCommand(c.name, &c);
}
