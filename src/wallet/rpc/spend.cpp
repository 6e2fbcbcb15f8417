/*
 * Turns JSON-RPC requests into wallet transactions along three routes. The simple sends build a
 * recipient list and hand it to SendToRecipients, which creates, signs and commits. The funding
 * calls move the outputs into recipients, clear them from a skeleton transaction and let
 * FundSyncedTransaction choose coins, while the sweep assembles inputs and amounts itself.
 * CCoinControl carries the caller's choices through all of them, and CompleteCreatedTransaction
 * ends both send and sendall. Where the wallet mutex is taken here, WaitForChainSync runs before
 * it, and the mutex is then held through coin choice and commit.
 */
#include <wallet/rpc/spend.h>

#include <common/messages.h>
#include <consensus/validation.h>
#include <core_io.h>
#include <key_io.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <policy/fees/block_policy_estimator.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <random.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/rbf.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/fees.h>
#include <wallet/rpc/util.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wallet {

namespace {

const std::string ESTIMATE_MODE_DEFAULT_INFO{
    "economical mode is used if the transaction is replaceable;\notherwise, conservative mode is used"};

// Smallest input: outpoint, sequence and empty scriptSig, scaled, plus the
// empty witness.
constexpr int64_t MIN_INPUT_WEIGHT{41 * 4 + 1};
// Weight cap for version 3 transactions, equal to 10,000 virtual bytes at four weight units each.
// FundSyncedTransaction lowers a caller's larger limit to it, and sendall starts from it when
// version 3 is asked for.
constexpr int TRUC_MAX_WEIGHT{40000};

// Presence of a key, whatever its value; never true for a non-object.
bool Has(const UniValue& obj, std::string_view key)
{
    size_t index;
    // Indexing a UniValue object with a missing key gives null, just as a stored null does, so
    // callers use this test when the mere presence of a key must matter.
    return obj.is_object() && obj.find_key(key, index);
}

// Gives the rejections of ParseSubtractFeeOutputs one common opening, so that only the specific
// reason has to be spelled out at each throw.
std::string SubtractFeeError(const std::string& what)
{
    return "Invalid parameter 'subtract fee from output', " + what;
}

} // namespace

// Fills cc with either an explicit fee rate or an estimation target and mode, and refuses a mix.
// Null stands for "not given" in all three values; if all three are null, cc is left as it came
// in. Callers set m_replaceable beforehand, because the explicit-rate path fills it only while it
// is still empty.
void ApplyFeeOptions(const CWallet& wallet, CCoinControl& cc, const UniValue& conf_target,
                     const UniValue& estimate_mode, const UniValue& fee_rate, bool override_min_fee)
{
    if (fee_rate.is_null()) {
        // The parsed mode is written straight into cc by the helper, so a false return has to end
        // the call. A mode may be given without a target here; the stricter pairing rule for send
        // and sendall lives in MergeFeeArguments.
        if (!estimate_mode.is_null() && !common::FeeModeFromString(estimate_mode.get_str(), cc.m_estimate_mode)) {
            throw JSONRPCError(RPC_ERR_PARAMETER, common::InvalidEstimateModeErrorMessage());
        }
        if (!conf_target.is_null()) {
            // The accepted range depends on how far ahead the node's estimator can look, hence the
            // call into the chain interface for the upper bound.
            cc.m_conf_target = ParseConfirmTarget(conf_target, wallet.chain().estimateMaxBlocks());
        }
        return;
    }
    if (!conf_target.is_null()) {
        throw JSONRPCError(RPC_ERR_PARAMETER,
                           "Cannot specify both conf_target and fee_rate. Please provide either a confirmation "
                           "target in blocks for automatic fee estimation, or an explicit fee rate.");
    }
    // The word "unset" is let through next to a fee rate so that positional callers can fill the
    // slot, as in the help example that passes null, "unset", null and then 1.1. The string test
    // comes first so that a value of another type gets this error too, not one from get_str.
    if (!estimate_mode.is_null() && !(estimate_mode.is_str() && estimate_mode.get_str() == "unset")) {
        throw JSONRPCError(RPC_ERR_PARAMETER, "Cannot specify both estimate_mode and fee_rate");
    }
    // Reading the value with three decimals turns a rate per virtual byte into the per-kilobyte
    // figure that CFeeRate takes: 1.1 is read as 1100 per 1000 vB, which is again 1.1 per vB.
    // Changing the decimals would rescale the fee by powers of ten.
    cc.m_fee_rate = CFeeRate{AmountFromValue(fee_rate, /*decimals=*/3)};
    if (override_min_fee) cc.m_override_fee_rate = true;
    // An explicit rate makes the transaction replaceable unless the caller has already decided. A
    // false set earlier is kept, since only an empty optional is filled.
    if (!cc.m_replaceable.has_value()) cc.m_replaceable = true;
}

// Folds the three positional fee arguments of send and sendall into options, so later steps read
// them from one place. Each setting may come from one side only. Keys are pushed even when the
// argument is null, so afterwards Has can be true for a key with no usable value.
void MergeFeeArguments(const UniValue& conf_target, const UniValue& estimate_mode, const UniValue& fee_rate,
                       UniValue& options)
{
    // The target and the mode are treated as a pair: if options holds either, neither may come as
    // an argument. Options with estimate_mode plus a positional conf_target of 6 is therefore
    // refused, though the two do not overlap.
    if (Has(options, "conf_target") || Has(options, "estimate_mode")) {
        if (!conf_target.is_null() || !estimate_mode.is_null()) {
            throw JSONRPCError(RPC_ERR_PARAMETER, "Pass conf_target and estimate_mode either as arguments or in "
                                                  "the options object, but not both");
        }
    } else {
        options.push_kv("conf_target", conf_target);
        options.push_kv("estimate_mode", estimate_mode);
    }
    if (Has(options, "fee_rate")) {
        if (!fee_rate.is_null()) {
            throw JSONRPCError(RPC_ERR_PARAMETER,
                               "Pass the fee_rate either as an argument, or in the options object, but not both");
        }
    } else {
        options.push_kv("fee_rate", fee_rate);
    }
    // A target must come with a mode on this path. A target of 6 with "economical" passes, while a
    // target of 6 with null or "unset" is refused. Calls that go directly to ApplyFeeOptions, such
    // as sendtoaddress, do not have this rule.
    if (!options["conf_target"].is_null()) {
        const UniValue& mode = options["estimate_mode"];
        if (mode.is_null() || mode.get_str() == "unset") {
            throw JSONRPCError(RPC_ERR_PARAMETER, "Specify estimate_mode");
        }
    }
}

// Copies the inputs that carry a weight into options under input_weights, where
// FundSyncedTransaction looks for them. Whole input objects are copied; the reader picks out txid,
// vout and weight and ignores the rest. A caller's own input_weights key is refused even when
// inputs is empty.
void CollectInputWeights(const UniValue& inputs, UniValue& options)
{
    if (Has(options, "input_weights")) {
        throw JSONRPCError(RPC_ERR_PARAMETER, "Input weights should be specified in inputs rather than in options.");
    }
    // Null and an empty array both have size zero, so in either case options stays without the
    // key.
    if (inputs.size() == 0) return;
    UniValue weights(UniValue::VType::Array);
    for (const UniValue& input : inputs.get_values()) {
        if (Has(input, "weight")) weights.push_back(input);
    }
    // The inputs argument can be an element of options itself, as send passes options["inputs"].
    // Growing the object may move its stored values, so nothing may read inputs after this push;
    // the weights are gathered in a separate array for that reason.
    options.push_kv("input_weights", std::move(weights));
}

// Stops send and sendall from taking the camelCase spellings and names the replacement in the
// error. It cannot be applied to fundrawtransaction or walletcreatefundedpsbt, which document
// those spellings as their own options.
void RejectOldOptionNames(const UniValue& options)
{
    static const std::pair<const char*, std::string> OLD_NAMES[]{
        {"feeRate", std::string{"Use fee_rate ("} + CURRENCY_SUBUNIT + "/vB) instead of feeRate"},
        {"changeAddress", "Use change_address instead of changeAddress"},
        {"changePosition", "Use change_position instead of changePosition"},
        {"lockUnspents", "Use lock_unspents instead of lockUnspents"},
        {"subtractFeeFromOutputs", "Use subtract_fee_from_outputs instead of subtractFeeFromOutputs"},
    };
    for (const auto& [key, message] : OLD_NAMES) {
        if (Has(options, key)) throw JSONRPCError(RPC_ERR_PARAMETER, message);
    }
}

// Translates subtract-fee instructions into output positions. A string is looked up among
// destinations and a number is taken as a zero-based index, and both kinds may be mixed in one
// list. The result holds only unique positions in the range 0 to destinations.size() - 1; null
// gives an empty set, meaning that the sender pays the fee.
std::set<int> ParseSubtractFeeOutputs(const UniValue& instructions, const std::vector<std::string>& destinations)
{
    std::set<int> positions;
    if (instructions.is_null()) return positions;
    for (const UniValue& entry : instructions.get_values()) {
        int pos;
        if (entry.is_str()) {
            // The index found here is the position in destinations, so the caller must pass the
            // names in the same order as the outputs that it later hands to MakeRecipients.
            const auto it = std::find(destinations.begin(), destinations.end(), entry.get_str());
            if (it == destinations.end()) {
                throw JSONRPCError(RPC_ERR_PARAMETER,
                                   SubtractFeeError(tinyformat::format("destination %s not found in tx outputs",
                                                                       entry.get_str())));
            }
            pos = static_cast<int>(it - destinations.begin());
        } else if (entry.is_num()) {
            pos = entry.get_int<int>();
        } else {
            throw JSONRPCError(RPC_ERR_PARAMETER,
                               SubtractFeeError(std::string{"invalid value type: "} + UniValueTypeName(entry.get_type())));
        }
        // Duplicates are compared after translation, so naming one output in two ways is caught as
        // well. With destinations A and B, the list "B", 1 yields position 1 twice and fails on
        // the second entry.
        if (positions.contains(pos)) {
            throw JSONRPCError(RPC_ERR_PARAMETER, SubtractFeeError(tinyformat::format("duplicated position: %d", pos)));
        }
        // This must precede the unsigned comparison below: cast to size_t, -1 becomes a huge
        // number and would be reported as too large, not as negative.
        if (pos < 0) {
            throw JSONRPCError(RPC_ERR_PARAMETER, SubtractFeeError(tinyformat::format("negative position: %d", pos)));
        }
        // The highest valid position is one less than the count: with three destinations, 2 passes
        // and 3 is refused.
        if (static_cast<size_t>(pos) >= destinations.size()) {
            throw JSONRPCError(RPC_ERR_PARAMETER, SubtractFeeError(tinyformat::format("position too large: %d", pos)));
        }
        positions.insert(pos);
    }
    return positions;
}

// Pairs each output with a flag saying whether it bears part of the fee, matching by index. The
// order of outputs is kept, and positions must have been computed against that same order, or the
// wrong recipient would pay.
std::vector<CRecipient> MakeRecipients(const std::vector<std::pair<CTxDestination, CAmount>>& outputs,
                                       const std::set<int>& subtract_fee_positions)
{
    std::vector<CRecipient> recipients;
    recipients.reserve(outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
        const auto& [dest, amount] = outputs[i];
        recipients.push_back(CRecipient{dest, amount, subtract_fee_positions.contains(static_cast<int>(i))});
    }
    return recipients;
}

// Help entries for the funding options shared by the calls that append this list. The two
// estimation options are marked also_positional because send and sendall take the same names as
// positional arguments, with MergeFeeArguments settling which one counts.
std::vector<RPCArg> FundingOptionsDoc()
{
    return {
        {"conf_target", RPCArg::Type::NUM, RPCArg::DefaultHint{"wallet -txconfirmtarget"},
         "Confirmation target in blocks", RPCArgOptions{.also_positional = true}},
        {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{"unset"},
         "The fee estimate mode, must be one of (case insensitive):\n" +
             common::FeeModesDetail(ESTIMATE_MODE_DEFAULT_INFO),
         RPCArgOptions{.also_positional = true}},
        {"replaceable", RPCArg::Type::BOOL, RPCArg::DefaultHint{"wallet default"},
         "Marks this transaction as BIP125-replaceable.\nAllows this transaction to be replaced by a transaction "
         "with higher fees"},
        {"solving_data",
         RPCArg::Type::OBJ,
         RPCArg::Optional::OMITTABLE,
         "Keys and scripts needed for producing a final transaction with a dummy signature.\nUsed for fee "
         "estimation during coin selection.",
         {
             {"pubkeys",
              RPCArg::Type::ARR,
              RPCArg::Default{UniValue::VType::Array},
              "Public keys involved in this transaction.",
              {
                  {"pubkey", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, "A public key"},
              }},
             {"scripts",
              RPCArg::Type::ARR,
              RPCArg::Default{UniValue::VType::Array},
              "Scripts involved in this transaction.",
              {
                  {"script", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, "A script"},
              }},
             {"descriptors",
              RPCArg::Type::ARR,
              RPCArg::Default{UniValue::VType::Array},
              "Descriptors that provide solving data for this transaction.",
              {
                  {"descriptor", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "A descriptor"},
              }},
         }},
    };
}

std::vector<RPCArg> OutputsArgDoc()
{
    return {
        {"",
         RPCArg::Type::OBJ_USER_KEYS,
         RPCArg::Optional::OMITTABLE,
         "",
         {
             {"address", RPCArg::Type::AMOUNT, RPCArg::Optional::REQUIRED,
              std::string{"A key-value pair. The key (string) is the veltrix address,\nthe value (float or string) is "
                          "the amount in "} +
                  CURRENCY_TICKER},
         }},
        {"",
         RPCArg::Type::OBJ,
         RPCArg::Optional::OMITTABLE,
         "",
         {
             {"data", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED,
              "A key-value pair. The key must be \"data\", the value is hex-encoded data that becomes a part of an "
              "OP_RETURN output"},
         }},
    };
}

// Entry for callers that do not hold the wallet mutex: it waits for the wallet to catch up with
// the chain and then delegates. Code that already holds the mutex must wait before locking and
// call FundSyncedTransaction itself, as send does.
CreatedTransactionResult FundTransaction(CWallet& wallet, const CMutableTransaction& tx,
                                         const std::vector<CRecipient>& recipients, const UniValue& options,
                                         CCoinControl& coin_control, bool override_min_fee)
{
    // Outputs travel in recipients, so the skeleton has to arrive without any; leftovers would
    // mean that the same payments were described twice. Callers clear vout after copying it.
    CHECK_NONFATAL(tx.vout.empty());
    wallet.WaitForChainSync();
    return FundSyncedTransaction(wallet, tx, recipients, options, coin_control, override_min_fee);
}

// Reads options into coin_control, adds solving data and input weights, applies the weight cap and
// then asks the wallet to choose coins. It does not wait for chain sync, so that must have
// happened already. Values that the caller put in coin_control act as defaults, such as
// m_add_inputs, which is overwritten only if the option is present. Every rejection is thrown as a
// JSON-RPC error before funding starts, except for a failure of the funding itself.
CreatedTransactionResult FundSyncedTransaction(CWallet& wallet, const CMutableTransaction& tx,
                                               const std::vector<CRecipient>& recipients, const UniValue& options,
                                               CCoinControl& coin_control, bool override_min_fee)
{
    CHECK_NONFATAL(tx.vout.empty());

    std::optional<unsigned int> change_position;
    bool lock_unspents{false};
    // A bare boolean is tolerated in place of an options object and has no effect: this block is
    // skipped, and the later blocks ask for an object. Null behaves the same way, leaving
    // coin_control with the caller's defaults.
    if (!options.is_null() && !options.is_bool()) {
        // The two fee-rate keys are exempt from the type table, as an amount may come as a number
        // or as a string; AmountFromValue judges them later.
        const ExpectedFieldType ANY{.any_type = true};
        const auto T = [](UniValue::VType type) { return ExpectedFieldType{.any_type = false, .type = type}; };
        // The check is strict, so a new option has to be added to this table or it will be
        // refused. Keys that are not read in this method, such as psbt, add_to_wallet and
        // locktime, are listed because send passes its whole options object. Nulls are allowed
        // since MergeFeeArguments stores null for fee settings that were not given.
        CheckObjectFieldTypes(options,
                              {
                                  {"add_inputs", T(UniValue::VType::Bool)},
                                  {"include_unsafe", T(UniValue::VType::Bool)},
                                  {"add_to_wallet", T(UniValue::VType::Bool)},
                                  {"changeAddress", T(UniValue::VType::String)},
                                  {"change_address", T(UniValue::VType::String)},
                                  {"changePosition", T(UniValue::VType::Number)},
                                  {"change_position", T(UniValue::VType::Number)},
                                  {"change_type", T(UniValue::VType::String)},
                                  {"includeWatching", T(UniValue::VType::Bool)},
                                  {"include_watching", T(UniValue::VType::Bool)},
                                  {"inputs", T(UniValue::VType::Array)},
                                  {"lockUnspents", T(UniValue::VType::Bool)},
                                  {"lock_unspents", T(UniValue::VType::Bool)},
                                  {"locktime", T(UniValue::VType::Number)},
                                  {"fee_rate", ANY},
                                  {"feeRate", ANY},
                                  {"psbt", T(UniValue::VType::Bool)},
                                  {"solving_data", T(UniValue::VType::Object)},
                                  {"subtractFeeFromOutputs", T(UniValue::VType::Array)},
                                  {"subtract_fee_from_outputs", T(UniValue::VType::Array)},
                                  {"replaceable", T(UniValue::VType::Bool)},
                                  {"conf_target", T(UniValue::VType::Number)},
                                  {"estimate_mode", T(UniValue::VType::String)},
                                  {"minconf", T(UniValue::VType::Number)},
                                  {"maxconf", T(UniValue::VType::Number)},
                                  {"input_weights", T(UniValue::VType::Array)},
                                  {"max_tx_weight", T(UniValue::VType::Number)},
                              },
                              /*allow_null=*/true, /*strict=*/true);

        if (Has(options, "add_inputs")) coin_control.m_add_inputs = options["add_inputs"].get_bool();

        if (Has(options, "changeAddress") || Has(options, "change_address")) {
            // With both spellings present, the snake_case one wins and the other is ignored
            // without an error.
            const std::string text =
                (Has(options, "change_address") ? options["change_address"] : options["changeAddress"]).get_str();
            const CTxDestination dest = DecodeDestination(text);
            if (!IsValidDestination(dest)) {
                throw JSONRPCError(RPC_ERR_NOT_FOUND, "Change address must be a valid veltrix address");
            }
            coin_control.m_change_destination = dest;
        }

        if (Has(options, "changePosition") || Has(options, "change_position")) {
            const int pos = (Has(options, "change_position") ? options["change_position"]
                                                               : options["changePosition"])
                                .get_int<int>();
            // The position may equal the number of recipients, which puts the change last. With
            // two recipients, 0, 1 and 2 are accepted and 3 is refused. The sign test runs first
            // so that the cast to size_t never sees a negative number.
            if (pos < 0 || static_cast<size_t>(pos) > recipients.size()) {
                throw JSONRPCError(RPC_ERR_PARAMETER, "changePosition out of bounds");
            }
            change_position = static_cast<unsigned int>(pos);
        }

        if (Has(options, "change_type")) {
            // A change address already fixes the kind of output script, so a type next to it could
            // only repeat or contradict it.
            if (Has(options, "changeAddress") || Has(options, "change_address")) {
                throw JSONRPCError(RPC_ERR_PARAMETER, "Cannot specify both change address and address type options");
            }
            const std::string& text = options["change_type"].get_str();
            const std::optional<OutputType> type = ParseOutputType(text);
            if (!type) throw JSONRPCError(RPC_ERR_NOT_FOUND, tinyformat::format("Unknown change type '%s'", text));
            coin_control.m_change_type = *type;
        }

        if (Has(options, "lockUnspents") || Has(options, "lock_unspents")) {
            lock_unspents =
                (Has(options, "lock_unspents") ? options["lock_unspents"] : options["lockUnspents"]).get_bool();
        }

        if (Has(options, "include_unsafe")) coin_control.m_include_unsafe = options["include_unsafe"].get_bool();

        // This is the older key, given per kvB in the main currency unit, while fee_rate is per vB
        // in the small unit. The checks below make it exclusive with the other three fee settings.
        // As a result, the ApplyFeeOptions call further down sees only nulls and leaves the rate
        // that is set here in place.
        if (Has(options, "feeRate")) {
            if (Has(options, "fee_rate")) {
                throw JSONRPCError(RPC_ERR_PARAMETER, tinyformat::format("Cannot specify both fee_rate (%s/vB) and "
                                                                         "feeRate (%s/kvB)",
                                                                         CURRENCY_SUBUNIT, CURRENCY_TICKER));
            }
            if (Has(options, "conf_target")) {
                throw JSONRPCError(RPC_ERR_PARAMETER,
                                   "Cannot specify both conf_target and feeRate. Please provide either a "
                                   "confirmation target in blocks for automatic fee estimation, or an explicit fee "
                                   "rate.");
            }
            if (Has(options, "estimate_mode")) {
                throw JSONRPCError(RPC_ERR_PARAMETER, "Cannot specify both estimate_mode and feeRate");
            }
            coin_control.m_fee_rate = CFeeRate{AmountFromValue(options["feeRate"])};
            // Set without looking at override_min_fee, unlike the fee_rate path. This key also
            // does not switch m_replaceable on, which fee_rate does when the choice is open.
            coin_control.m_override_fee_rate = true;
        }

        // Has to come before ApplyFeeOptions, which turns an undecided m_replaceable into true
        // when fee_rate is given. Read afterwards, the result would be the same for the final
        // value, but the helper could no longer tell that the caller had chosen.
        if (Has(options, "replaceable")) coin_control.m_replaceable = options["replaceable"].get_bool();

        // Read before maxconf because the range check there compares against m_min_depth. If only
        // maxconf is given, it is compared with the depth that coin_control already holds.
        if (Has(options, "minconf")) {
            coin_control.m_min_depth = options["minconf"].get_int<int>();
            if (coin_control.m_min_depth < 0) throw JSONRPCError(RPC_ERR_PARAMETER, "Negative minconf");
        }
        if (Has(options, "maxconf")) {
            coin_control.m_max_depth = options["maxconf"].get_int<int>();
            if (coin_control.m_max_depth < coin_control.m_min_depth) {
                throw JSONRPCError(RPC_ERR_PARAMETER,
                                   tinyformat::format("maxconf can't be lower than minconf: %d < %d",
                                                      coin_control.m_max_depth, coin_control.m_min_depth));
            }
        }

        // Missing keys index to null, which ApplyFeeOptions reads as "not given", so no presence
        // tests are needed here.
        ApplyFeeOptions(wallet, coin_control, options["conf_target"], options["estimate_mode"], options["fee_rate"],
                        override_min_fee);
    }

    // Solving data lets the wallet work out the signed size of inputs that it does not know
    // itself. The three sources below all add to the same m_solving_data, and entries accumulate
    // across them.
    if (options.is_object() && Has(options, "solving_data")) {
        const UniValue& solving_data = options["solving_data"].get_obj();
        if (Has(solving_data, "pubkeys")) {
            for (const UniValue& entry : solving_data["pubkeys"].get_array().get_values()) {
                const CPubKey pubkey = HexToPubKey(entry.get_str());
                coin_control.m_solving_data.pubkeys.emplace(pubkey.GetID(), pubkey);
                // Each key also brings its P2WPKH script, stored under its script ID. That script
                // is the redeem script of a P2SH-wrapped P2WPKH output, so such an input can be
                // sized from the public key alone, without listing the script separately.
                const CScript script = GetScriptForDestination(WitnessV0KeyHash{pubkey});
                coin_control.m_solving_data.scripts.emplace(CScriptID{script}, script);
            }
        }
        if (Has(solving_data, "scripts")) {
            for (const UniValue& entry : solving_data["scripts"].get_array().get_values()) {
                const std::string& text = entry.get_str();
                // The text is checked before decoding so that bad input is quoted back to the
                // caller instead of being turned into a script.
                if (!IsHex(text)) throw JSONRPCError(RPC_ERR_NOT_FOUND, tinyformat::format("'%s' is not hex", text));
                const std::vector<unsigned char> bytes = ParseHex(text);
                const CScript script(bytes.begin(), bytes.end());
                coin_control.m_solving_data.scripts.emplace(CScriptID{script}, script);
            }
        }
        if (Has(solving_data, "descriptors")) {
            for (const UniValue& entry : solving_data["descriptors"].get_array().get_values()) {
                const std::string& text = entry.get_str();
                // Every descriptor gets its own provider, which collects what parsing and
                // expansion yield and is then merged as a whole. A descriptor that fails to parse
                // thus leaves nothing half-added.
                FlatSigningProvider provider;
                std::string error;
                const auto descs = ParseDescriptor(text, provider, error, /*require_checksum=*/true);
                if (descs.empty()) {
                    // A descriptor can contain private keys, and this error goes back to the
                    // caller, so the text is passed through RedactPrivateKeyText before it is
                    // quoted.
                    throw JSONRPCError(RPC_ERR_PARAMETER, tinyformat::format("Unable to parse descriptor '%s': %s",
                                                                             RedactPrivateKeyText(text), error));
                }
                // One text can parse into several descriptors, and each is expanded at index 0
                // only. The scripts vector is a required output that is thrown away; what counts
                // are the keys and scripts that Expand writes back into provider.
                for (const auto& desc : descs) {
                    std::vector<CScript> scripts;
                    desc->Expand(0, provider, scripts, provider);
                }
                coin_control.m_solving_data.Merge(std::move(provider));
            }
        }
    }

    // Weights arrive here either directly from fundrawtransaction's options or through
    // CollectInputWeights for the calls that take them on their inputs. An empty array is
    // harmless, as the loop then does nothing.
    if (options.is_object() && Has(options, "input_weights")) {
        for (const UniValue& entry : options["input_weights"].get_array().get_values()) {
            const Txid txid = Txid::FromUint256(ParseHashField(entry, "txid"));
            const UniValue& vout_value = entry.find_value("vout");
            if (!vout_value.is_num()) throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid parameter, missing vout key");
            const int vout = vout_value.get_int<int>();
            // Checked while the value is still signed; the cast to uint32_t below would turn -1
            // into the largest possible output index.
            if (vout < 0) throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid parameter, vout cannot be negative");
            const UniValue& weight_value = entry.find_value("weight");
            if (!weight_value.is_num()) throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid parameter, missing weight key");
            const int64_t weight = weight_value.get_int<int64_t>();
            // The floor is 41 * 4 + 1 = 165. For comparison, a P2WPKH input has 164 for its base
            // part plus a witness of 1 count byte, 1 + 73 bytes for the signature and 1 + 33 for
            // the key, 109 in all, giving 273.
            if (weight < MIN_INPUT_WEIGHT) {
                throw JSONRPCError(RPC_ERR_PARAMETER,
                                   "Invalid parameter, weight cannot be less than 165 (41 bytes (size of outpoint + "
                                   "sequence + empty scriptSig) * 4 (witness scaling factor)) + 1 (empty witness)");
            }
            // One input may not claim more than a whole standard transaction could weigh; a value
            // equal to that maximum still passes.
            if (weight > MAX_STANDARD_TX_WEIGHT) {
                throw JSONRPCError(RPC_ERR_PARAMETER,
                                   tinyformat::format("Invalid parameter, weight cannot be greater than the maximum "
                                                      "standard tx weight of %d",
                                                      MAX_STANDARD_TX_WEIGHT));
            }
            const COutPoint outpoint{txid, static_cast<uint32_t>(vout)};
            // A weight for a coin the caller did not name would select it.
            const bool is_input = std::any_of(tx.vin.begin(), tx.vin.end(),
                                              [&](const CTxIn& in) { return in.prevout == outpoint; });
            if (!is_input) {
                throw JSONRPCError(RPC_ERR_PARAMETER,
                                   tinyformat::format("Invalid parameter, input_weights entry %s:%d is not an input "
                                                      "of the transaction",
                                                      txid.GetHex(), vout));
            }
            coin_control.SetInputWeight(outpoint, weight);
        }
    }

    if (options.is_object() && Has(options, "max_tx_weight")) {
        coin_control.m_max_tx_weight = options["max_tx_weight"].get_int<int>();
    }
    // Version 3 takes the smaller of the caller's limit and the cap. With no limit or with 100000
    // the result is 40000, while 30000 stays as it is.
    if (tx.version == 3 && (!coin_control.m_max_tx_weight || *coin_control.m_max_tx_weight > TRUC_MAX_WEIGHT)) {
        coin_control.m_max_tx_weight = TRUC_MAX_WEIGHT;
    }

    // Placed after the option checks, so a request with both a bad option and no outputs is told
    // about the option first.
    if (recipients.empty()) throw JSONRPCError(RPC_ERR_PARAMETER, "TX must have at least one output");

    auto result = FundTransactionWithCoinControl(wallet, tx, recipients, change_position, lock_unspents, coin_control);
    // The original member is the untranslated text, so the message that RPC callers see does not
    // vary with the node's language.
    if (!result) throw JSONRPCError(RPC_ERR_WALLET, util::ErrorString(result).original);
    return std::move(*result);
}

// Last step of sendtoaddress and sendmany: creates a signed transaction for the recipients and
// commits it to the wallet. Both callers hold the wallet mutex around this call, which keeps the
// chosen coins from being picked by another locked call before the commit. The result is the bare
// txid, or an object with the fee reason when verbose is set.
UniValue SendToRecipients(CWallet& wallet, const CCoinControl& coin_control, std::vector<CRecipient> recipients,
                          mapValue_t map_value, bool verbose)
{
    RequireUnlockedWallet(wallet);
    // Signing happens inside CreateTransaction below, so a wallet without private keys is turned
    // away before any coins are chosen. Such wallets can still use the calls that return a PSBT.
    if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        throw JSONRPCError(RPC_ERR_WALLET, "Error: Private keys are disabled for this wallet");
    }
    FastRandomContext rng;
    // The output order does not follow the order of the arguments. This is why recipients is taken
    // by value, and why the subtract-fee flag sits inside each recipient: the flag moves with its
    // payment, whereas a list of positions would be wrong after the shuffle.
    std::shuffle(recipients.begin(), recipients.end(), rng);

    // With no position given for change, its place is left to CreateTransaction. Any failure is
    // reported as insufficient funds, whatever the cause, with the detail in the message.
    auto created = CreateTransaction(wallet, recipients, /*change_pos=*/std::nullopt, coin_control, /*sign=*/true);
    if (!created) throw JSONRPCError(RPC_ERR_WALLET_INSUFFICIENT_FUNDS, util::ErrorString(created).original);
    const CTransactionRef tx = created->tx;
    // From here on the wallet has recorded the transaction, so nothing after this line should be
    // able to fail the call for a reason the user would answer by sending again.
    wallet.CommitTransaction(tx, std::move(map_value), /*order_form=*/{});
    if (!verbose) return tx->GetHash().GetHex();
    UniValue entry(UniValue::VType::Object);
    entry.push_kv("txid", tx->GetHash().GetHex());
    entry.push_kv("fee_reason", common::StringForFeeReason(created->fee_calc.reason));
    return entry;
}

namespace {

RPCArg ReplaceableArg()
{
    return {"replaceable", RPCArg::Type::BOOL, RPCArg::DefaultHint{"wallet default"},
            "Signal that this transaction can be replaced by a transaction (BIP 125)"};
}
RPCArg ConfTargetArg()
{
    return {"conf_target", RPCArg::Type::NUM, RPCArg::DefaultHint{"wallet -txconfirmtarget"},
            "Confirmation target in blocks"};
}
RPCArg EstimateModeArg()
{
    return {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{"unset"},
            "The fee estimate mode, must be one of (case insensitive):\n" +
                common::FeeModesDetail(ESTIMATE_MODE_DEFAULT_INFO)};
}
RPCArg FeeRateArg()
{
    return {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultHint{"not set, fall back to wallet fee estimation"},
            std::string{"Specify a fee rate in "} + CURRENCY_SUBUNIT + "/vB."};
}
RPCArg VerboseArg()
{
    return {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false},
            "If true, return extra information about the transaction."};
}

// Two result shapes, chosen by the verbose argument; they have to stay in step with the two
// returns of SendToRecipients.
RPCResults SendResults(const std::string& txid_description)
{
    return {
        RPCResult{"if verbose is not set or set to false", RPCResult::Type::STR_HEX, "txid", /*optional=*/false,
                  txid_description},
        RPCResult{"if verbose is set to true",
                  RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::STR_HEX, "txid", txid_description},
                      {RPCResult::Type::STR, "fee_reason", "The transaction fee reason."},
                  }},
    };
}

} // namespace

// Sends to one address by reducing the request to the same recipient list that sendmany uses.
// Arguments are read by position, from address at 0 to verbose at 10, so inserting an argument in
// the list means renumbering every index in the handler.
RPCHelpMan sendtoaddress()
{
    const std::string addr = "\"" + HELP_EXAMPLE_ADDRESSES[0] + "\"";
    return RPCHelpMan{
        "sendtoaddress",
        "Send an amount to a given address." + PassphraseHelpNote,
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The veltrix address to send to."},
            {"amount", RPCArg::Type::AMOUNT, RPCArg::Optional::REQUIRED,
             std::string{"The amount in "} + CURRENCY_TICKER + " to send. eg 0.1"},
            {"comment", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE,
             "A comment used to store what the transaction is for.\nThis is not part of the transaction, just kept "
             "in your wallet."},
            {"comment_to", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE,
             "A comment to store the name of the person or organization\nto which you're sending the transaction. "
             "This is not part of the \ntransaction, just kept in your wallet."},
            {"subtractfeefromamount", RPCArg::Type::BOOL, RPCArg::Default{false},
             "The fee will be deducted from the amount being sent.\nThe recipient will receive less veltrixs than "
             "you enter in the amount field."},
            ReplaceableArg(),
            ConfTargetArg(),
            EstimateModeArg(),
            {"avoid_reuse", RPCArg::Type::BOOL, RPCArg::Default{true},
             "(only available if avoid_reuse wallet flag is set) Avoid spending from dirty addresses; addresses are "
             "considered\ndirty if they have previously been used in a transaction. If true, this also activates "
             "avoidpartialspends, grouping outputs by their addresses."},
            FeeRateArg(),
            VerboseArg(),
        },
        SendResults("The transaction id."),
        RPCExamples{
            std::string{"\nSend 0.1 "} + CURRENCY_TICKER + "\n" + HelpExampleCli("sendtoaddress", addr + " 0.1") +
            "\nSend 0.1 " + CURRENCY_TICKER +
            " with a confirmation target of 6 blocks in economical fee estimate mode using positional arguments\n" +
            HelpExampleCli("sendtoaddress", addr + " 0.1 \"donation\" \"sean's outpost\" false true 6 economical") +
            "\nSend 0.1 " + CURRENCY_TICKER + " with a fee rate of 1.1 " + CURRENCY_SUBUNIT +
            "/vB, subtract fee from amount, BIP125-replaceable, using positional arguments\n" +
            HelpExampleCli("sendtoaddress", addr + " 0.1 \"drinks\" \"room77\" true true null \"unset\" null 1.1") +
            "\nSend 0.2 " + CURRENCY_TICKER +
            " with a confirmation target of 6 blocks in economical fee estimate mode using named arguments\n" +
            HelpExampleCli("-named sendtoaddress", "address=" + addr + " amount=0.2 conf_target=6 "
                                                                       "estimate_mode=\"economical\"") +
            "\nSend 0.5 " + CURRENCY_TICKER + " with a fee rate of 25 " + CURRENCY_SUBUNIT +
            "/vB using named arguments\n" +
            HelpExampleCli("-named sendtoaddress", "address=" + addr + " amount=0.5 fee_rate=25") +
            HelpExampleCli("-named sendtoaddress", "address=" + addr +
                                                       " amount=0.5 fee_rate=25 subtractfeefromamount=false "
                                                       "replaceable=true avoid_reuse=true comment=\"2 pizzas\" "
                                                       "comment_to=\"jeremy\" verbose=true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue{};
            CWallet& wallet = *pwallet;
            wallet.WaitForChainSync();
            // Held until the handler returns, and so across coin selection, signing and commit in
            // SendToRecipients. The wait for chain sync has to stay above this line.
            LOCK(wallet.m_wallet_mutex);

            mapValue_t map_value;
            // An empty string counts as no comment, so positional callers can skip the slot with
            // "" and the wallet stores no empty entry.
            if (!request.params[2].is_null() && !request.params[2].get_str().empty()) {
                map_value["comment"] = request.params[2].get_str();
            }
            if (!request.params[3].is_null() && !request.params[3].get_str().empty()) {
                map_value["to"] = request.params[3].get_str();
            }

            CCoinControl coin_control;
            // Set before ApplyFeeOptions so that an explicit false survives when a fee rate is
            // also given.
            if (!request.params[5].is_null()) coin_control.m_replaceable = request.params[5].get_bool();
            // Null is passed on as it is, leaving the default to the helper, which also knows the
            // wallet and so can weigh its flag.
            coin_control.m_avoid_reuse = ResolveAvoidReuse(wallet, request.params[8]);
            // Avoiding reuse implies spending by address group: leaving part of an address's coins
            // behind after a spend would leave them on an address that is now used.
            if (coin_control.m_avoid_reuse) coin_control.m_avoid_partial_spends = true;

            ApplyFeeOptions(wallet, coin_control, request.params[6], request.params[7], request.params[9],
                            /*override_min_fee=*/false);

            // SendToRecipients repeats this check. Having it here as well means a locked wallet is
            // reported before any error in the address or amount.
            RequireUnlockedWallet(wallet);

            // Wraps the pair in a one-entry object so that ParseOutputs applies the same address
            // and amount rules as it does for sendmany.
            UniValue address_amounts(UniValue::VType::Object);
            address_amounts.push_kv(request.params[0].get_str(), request.params[1]);
            const auto outputs = ParseOutputs(address_amounts);

            std::set<int> subtract;
            // There is exactly one output, so the boolean argument becomes position 0. Change is
            // not part of this numbering.
            if (!request.params[4].is_null() && request.params[4].get_bool()) subtract.insert(0);
            std::vector<CRecipient> recipients = MakeRecipients(outputs, subtract);
            const bool verbose = !request.params[10].is_null() && request.params[10].get_bool();
            return SendToRecipients(wallet, coin_control, std::move(recipients), map_value, verbose);
        },
    };
}

// Pays several addresses in one transaction, taking them from a JSON object of address and amount.
// The first argument must be empty and the third is never read; both keep their slots so that the
// later positions do not move.
RPCHelpMan sendmany()
{
    const std::string amounts_cli = "\"{\\\"" + HELP_EXAMPLE_ADDRESSES[0] + "\\\":0.01,\\\"" +
                                    HELP_EXAMPLE_ADDRESSES[1] + "\\\":0.02}\"";
    const std::string amounts_rpc =
        "{\"" + HELP_EXAMPLE_ADDRESSES[0] + "\":0.01,\"" + HELP_EXAMPLE_ADDRESSES[1] + "\":0.02}";
    return RPCHelpMan{
        "sendmany",
        "Send multiple times. Amounts are double-precision floating point numbers." + PassphraseHelpNote,
        {
            {"dummy", RPCArg::Type::STR, RPCArg::Default{"\"\""}, "Must be set to \"\" for backwards compatibility.",
             RPCArgOptions{.oneline_description = "\"\""}},
            {"amounts",
             RPCArg::Type::OBJ_USER_KEYS,
             RPCArg::Optional::REQUIRED,
             "The addresses and amounts",
             {
                 {"address", RPCArg::Type::AMOUNT, RPCArg::Optional::REQUIRED,
                  std::string{"The veltrix address is the key, the numeric amount (can be string) in "} +
                      CURRENCY_TICKER + " is the value"},
             }},
            {"minconf", RPCArg::Type::NUM, RPCArg::Optional::OMITTABLE, "Ignored dummy value"},
            {"comment", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "A comment"},
            {"subtractfeefrom",
             RPCArg::Type::ARR,
             RPCArg::Optional::OMITTABLE,
             "The addresses.\nThe fee will be equally deducted from the amount of each selected address.\nThose "
             "recipients will receive less veltrixs than you enter in their corresponding amount field.\nIf no "
             "addresses are specified here, the sender pays the fee.",
             {
                 {"address", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "Subtract fee from this address"},
             }},
            ReplaceableArg(),
            ConfTargetArg(),
            EstimateModeArg(),
            FeeRateArg(),
            VerboseArg(),
        },
        SendResults("The transaction id for the send. Only 1 transaction is created regardless of\nthe number of "
                    "addresses."),
        RPCExamples{"\nSend two amounts to two different addresses:\n" +
                    HelpExampleCli("sendmany", "\"\" " + amounts_cli) +
                    "\nSend two amounts to two different addresses setting the confirmation and comment:\n" +
                    HelpExampleCli("sendmany", "\"\" " + amounts_cli + " 6 \"testing\"") +
                    "\nSend two amounts to two different addresses, subtract fee from amount:\n" +
                    HelpExampleCli("sendmany", "\"\" " + amounts_cli + " 1 \"\" \"[\\\"" + HELP_EXAMPLE_ADDRESSES[0] +
                                                   "\\\",\\\"" + HELP_EXAMPLE_ADDRESSES[1] + "\\\"]\"") +
                    "\nAs a JSON-RPC call\n" +
                    HelpExampleRpc("sendmany", "\"\", " + amounts_rpc + ", 6, \"testing\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue{};
            CWallet& wallet = *pwallet;
            wallet.WaitForChainSync();
            LOCK(wallet.m_wallet_mutex);

            // Null and the empty string both pass. Any other text is refused instead of ignored,
            // so a caller who puts a real value in this slot finds out.
            if (!request.params[0].is_null() && !request.params[0].get_str().empty()) {
                throw JSONRPCError(RPC_ERR_PARAMETER, "Dummy value must be set to \"\"");
            }
            const UniValue& amounts = request.params[1].get_obj();

            mapValue_t map_value;
            if (!request.params[3].is_null() && !request.params[3].get_str().empty()) {
                map_value["comment"] = request.params[3].get_str();
            }

            CCoinControl coin_control;
            // Read ahead of ApplyFeeOptions for the same reason as in sendtoaddress: a fee rate
            // fills this setting only if it is still empty.
            if (!request.params[5].is_null()) coin_control.m_replaceable = request.params[5].get_bool();

            ApplyFeeOptions(wallet, coin_control, request.params[6], request.params[7], request.params[8],
                            /*override_min_fee=*/false);

            // Names are resolved against the object's keys, and the resulting positions are then
            // applied to the parsed outputs. This works because both lists come from the same
            // object; reordering or filtering one of them would move the fee to another recipient.
            const std::set<int> subtract = ParseSubtractFeeOutputs(request.params[4], amounts.get_keys());
            const auto outputs = ParseOutputs(amounts);
            std::vector<CRecipient> recipients = MakeRecipients(outputs, subtract);
            const bool verbose = !request.params[9].is_null() && request.params[9].get_bool();
            return SendToRecipients(wallet, coin_control, std::move(recipients), std::move(map_value), verbose);
        },
    };
}

namespace {

// Sequences under which a lock time counts; any other leaves it alone.
bool AllowsAntiFeeSniping(const CMutableTransaction& tx)
{
    // One input with any other sequence makes the answer false, and a transaction without inputs
    // gives true. Sendall gives the coins it collects SEQUENCE_FINAL when replacement is off, so
    // for those transactions CompleteCreatedTransaction leaves the lock time alone.
    return std::all_of(tx.vin.begin(), tx.vin.end(), [](const CTxIn& in) {
        return in.nSequence == CTxIn::SEQUENCE_FINAL - 1 || in.nSequence == MAX_BIP125_RBF_SEQUENCE;
    });
}

const std::string INCLUDE_UNSAFE_TEXT{
    "Include inputs that are not safe to spend (unconfirmed transactions from outside keys and unconfirmed "
    "replacement transactions).\nWarning: the resulting transaction may become invalid if one of the unsafe inputs "
    "disappears.\nIf that happens, you will need to fund the transaction with different inputs and republish it."};
const std::string INPUT_WEIGHT_TEXT{
    "The maximum weight for this input, including the weight of the outpoint and sequence number. Note that "
    "signature sizes are not guaranteed to be consistent, so the maximum DER signatures size of 73 bytes should be "
    "used when considering ECDSA signatures.Remember to convert serialized sizes to weight units when necessary."};
const std::string SUBTRACT_FEE_TAIL{
    "\nThe fee will be equally deducted from the amount of each specified output.\nThose recipients will receive "
    "less veltrixs than you enter in their corresponding amount field.\nIf no outputs are specified here, the sender "
    "pays the fee."};

RPCArg AddInputsOption()
{
    return {"add_inputs", RPCArg::Type::BOOL, RPCArg::DefaultHint{"false when \"inputs\" are specified, true otherwise"},
            "Automatically include coins from the wallet to cover the target amount.\n"};
}

// Builds the entry for either confirmation limit. The name decides the default: minconf documents
// 0, while any other name is shown as optional without a default.
RPCArg ConfOption(const std::string& name, const std::string& text)
{
    return {name, RPCArg::Type::NUM, name == "minconf" ? RPCArg::Fallback{RPCArg::Default{0}}
                                                       : RPCArg::Fallback{RPCArg::Optional::OMITTABLE},
            text};
}

// Send and sendall take fee_rate both as an argument and as an option, so their option entry
// carries the also_positional mark. The funding calls without such an argument use FeeRateArg
// unmarked.
RPCArg OwnFeeRateOption()
{
    RPCArg arg = FeeRateArg();
    arg.m_opts.also_positional = true;
    return arg;
}

// The weight member is offered only where the handler goes on to call CollectInputWeights. Sendall
// passes false, since it sizes its inputs with EstimateSignedTxSize.
RPCArg InputsElement(const std::string& sequence_hint, bool with_weight)
{
    std::vector<RPCArg> members{
        {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
        {"vout", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The output number"},
        {"sequence", RPCArg::Type::NUM, RPCArg::DefaultHint{sequence_hint}, "The sequence number"},
    };
    if (with_weight) {
        members.push_back({"weight", RPCArg::Type::NUM, RPCArg::DefaultHint{"Calculated from wallet and solving data"},
                           INPUT_WEIGHT_TEXT});
    }
    return {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTABLE, "", std::move(members)};
}

RPCArg LocktimeOption()
{
    return {"locktime", RPCArg::Type::NUM, RPCArg::DefaultHint{"locktime close to block height to prevent fee sniping"},
            "Raw locktime. Non-0 value also locktime-activates inputs"};
}

RPCArg PsbtOption()
{
    return {"psbt", RPCArg::Type::BOOL, RPCArg::DefaultHint{"automatic"},
            "Always return a PSBT, implies add_to_wallet=false."};
}

// The two spellings of this option differ in name and first line only. Indices count the outputs
// as the caller gave them, before change is inserted, which matches how ParseSubtractFeeOutputs
// numbers them.
RPCArg SubtractFeeOption(const std::string& name, const std::string& first_line)
{
    return {name,
            RPCArg::Type::ARR,
            RPCArg::Default{UniValue::VType::Array},
            first_line + SUBTRACT_FEE_TAIL,
            {
                {"vout_index", RPCArg::Type::NUM, RPCArg::Optional::OMITTABLE,
                 "The zero-based output index, before a change output is added."},
            }};
}

RPCArg MaxTxWeightOption()
{
    return {"max_tx_weight", RPCArg::Type::NUM, RPCArg::Default{DEFAULT_MAX_TX_WEIGHT},
            "The maximum acceptable transaction weight.\nTransaction building will fail if this can not be "
            "satisfied."};
}

RPCArg ChangeTypeOption(const std::string& address_name)
{
    return {"change_type", RPCArg::Type::STR, RPCArg::DefaultHint{"set by -changetype"},
            "The output type to use. Only valid if " + address_name + " is not specified. Options are " +
                FormatAllOutputTypes() + "."};
}

RPCArg VersionArg(const std::string& text)
{
    return {"version", RPCArg::Type::NUM, RPCArg::Default{2}, text};
}

// Shared by send and sendall, and written against CompleteCreatedTransaction: which of the
// optional members appear depends on whether signing finished and on the psbt and add_to_wallet
// options.
RPCResult CompletionResultDoc()
{
    return {RPCResult::Type::OBJ,
            "",
            "",
            {
                {RPCResult::Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
                {RPCResult::Type::STR_HEX, "txid", /*optional=*/true,
                 "The transaction id for the send. Only 1 transaction is created regardless of the number of "
                 "addresses."},
                {RPCResult::Type::STR_HEX, "hex", /*optional=*/true,
                 "If add_to_wallet is false, the hex-encoded raw transaction with signature(s)"},
                {RPCResult::Type::STR, "psbt", /*optional=*/true,
                 "If more signatures are needed, or if add_to_wallet is false, the base64-encoded (partially) "
                 "signed transaction"},
            }};
}

// Returns a copy in both cases. The handlers add keys to their options, and the request they come
// from is const, so they need an object of their own; null must become an object before push_kv
// can be used on it.
UniValue OptionsOrEmpty(const UniValue& options)
{
    return options.is_null() ? UniValue{UniValue::VType::Object} : options;
}

// Both paths return a filled optional, and sendall depends on this by dereferencing the result
// without a test. An explicit null counts as absent and gives the wallet's default.
std::optional<bool> ReplaceableOrDefault(const CWallet& wallet, const UniValue& options)
{
    if (Has(options, "replaceable") && !options["replaceable"].is_null()) return options["replaceable"].get_bool();
    return wallet.m_signal_replaceable;
}

// The subtract-fee instructions under key, typed as the funding step types
// them, which runs only after the recipients are built.
const UniValue& SubtractFeeInstructions(const UniValue& options, const std::string& key)
{
    // This refers to a value inside options, or to the shared null if the key is missing. Callers
    // must be done with the result before anything is pushed into options.
    const UniValue& value = options[key];
    if (!value.is_null() && !value.is_array()) {
        throw JSONRPCError(RPC_ERR_TYPE,
                           tinyformat::format("JSON value of type %s for field %s is not of expected type %s",
                                              UniValueTypeName(value.get_type()), key,
                                              UniValueTypeName(UniValue::VType::Array)));
    }
    return value;
}

// The recipients of send and walletcreatefundedpsbt from their outputs
// argument and the subtract-fee instructions.
std::vector<CRecipient> RecipientsFromOutputs(const UniValue& outputs, const UniValue& subtract_instructions)
{
    // The outputs may come as an array of objects or as one dictionary; after this step there is a
    // single object. Positions are taken from its keys and amounts from the same object, so the
    // two numberings agree.
    const UniValue normalized = NormalizeOutputs(outputs);
    const std::set<int> subtract = ParseSubtractFeeOutputs(subtract_instructions, normalized.get_keys());
    return MakeRecipients(ParseOutputs(normalized), subtract);
}

std::string FeeRateText(const CFeeRate& rate) { return rate.ToString(FeeRateUnit::TOVIN_PER_VB); }

// Whether a PSBT is asked for, and whether the transaction may be committed.
std::pair<bool, bool> ReadCompletionOptions(const UniValue& options)
{
    // With neither key present the answer is no PSBT and commit allowed. A value that is not a
    // boolean throws from get_bool, which sendall uses by calling this once early and discarding
    // the result.
    return {Has(options, "psbt") && options["psbt"].get_bool(),
            !Has(options, "add_to_wallet") || options["add_to_wallet"].get_bool()};
}

// The camelCase funding options of fundrawtransaction and
// walletcreatefundedpsbt, from the change address to the subtract-fee list.
std::vector<RPCArg> CamelCaseFundingOptions(const std::string& subtract_first_line)
{
    return {
        {"changeAddress", RPCArg::Type::STR, RPCArg::DefaultHint{"automatic"},
         "The veltrix address to receive the change"},
        {"changePosition", RPCArg::Type::NUM, RPCArg::DefaultHint{"random"}, "The index of the change output"},
        ChangeTypeOption("changeAddress"),
        {"includeWatching", RPCArg::Type::BOOL, RPCArg::Default{false}, "(DEPRECATED) No longer used"},
        {"lockUnspents", RPCArg::Type::BOOL, RPCArg::Default{false}, "Lock selected unspent outputs"},
        FeeRateArg(),
        {"feeRate", RPCArg::Type::AMOUNT, RPCArg::DefaultHint{"not set, fall back to wallet fee estimation"},
         std::string{"Specify a fee rate in "} + CURRENCY_TICKER + "/kvB."},
        SubtractFeeOption("subtractFeeFromOutputs", subtract_first_line),
    };
}

} // namespace

// Adds inputs, and possibly change, to a transaction given as hex, without signing it. The outputs
// are lifted out of the decoded transaction into recipients, and the remaining skeleton goes
// through FundTransaction. Unlike the calls that build their own skeleton, it takes input weights
// directly in options, because its inputs arrive already serialized and have no room for them.
RPCHelpMan fundrawtransaction()
{
    std::vector<RPCArg> own_options{
        {"add_inputs", RPCArg::Type::BOOL, RPCArg::Default{true},
         "For a transaction with existing inputs, automatically include more if they are not enough."},
        {"include_unsafe", RPCArg::Type::BOOL, RPCArg::Default{false}, INCLUDE_UNSAFE_TEXT},
        ConfOption("minconf", "If add_inputs is specified, require inputs with at least this many confirmations."),
        ConfOption("maxconf", "If add_inputs is specified, require inputs with at most this many confirmations."),
    };
    own_options = ConcatRPCArgs(std::move(own_options), CamelCaseFundingOptions("The integers."));
    own_options.insert(own_options.end(), {
        {"input_weights",
         RPCArg::Type::ARR,
         RPCArg::Optional::OMITTABLE,
         "Inputs and their corresponding weights",
         {
             {"",
              RPCArg::Type::OBJ,
              RPCArg::Optional::OMITTABLE,
              "",
              {
                  {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
                  {"vout", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The output index"},
                  {"weight", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED,
                   "The maximum weight for this input, including the weight of the outpoint and sequence number. "
                   "Note that serialized signature sizes are not guaranteed to be consistent, so the maximum DER "
                   "signatures size of 73 bytes should be used when considering ECDSA signatures. Remember to "
                   "convert serialized sizes to weight units when necessary."},
              }},
         }},
        MaxTxWeightOption(),
    });
    return RPCHelpMan{
        "fundrawtransaction",
        "If the transaction has no inputs, they will be automatically selected to meet its out value.\nIt will add "
        "at most one change output to the outputs.\nNo existing outputs will be modified unless "
        "\"subtractFeeFromOutputs\" is specified.\nNote that inputs which were signed may need to be resigned after "
        "completion since in/outputs have been added.\nThe inputs added will not be signed, use "
        "signrawtransactionwithkey\nor signrawtransactionwithwallet for that.\nAll existing inputs must either have "
        "their previous output transaction be in the wallet\nor be in the UTXO set. Solving data must be provided "
        "for non-wallet inputs.\nNote that all inputs selected must be of standard form and P2SH scripts must be\nin "
        "the wallet using importdescriptors (to calculate fees).\nYou can see whether this is the case by checking "
        "the \"solvable\" field in the listunspent output.\nNote that if specifying an exact fee rate, the resulting "
        "transaction may have a higher fee rate\nif the transaction has unconfirmed inputs. This is because the "
        "wallet will attempt to make the\nentire package have the given fee rate, not the resulting transaction.\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The hex string of the raw transaction"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
             ConcatRPCArgs(std::move(own_options), FundingOptionsDoc()),
             RPCArgOptions{.no_type_check = true, .oneline_description = "options"}},
            {"iswitness", RPCArg::Type::BOOL, RPCArg::DefaultHint{"depends on heuristic tests"},
             "Whether the transaction hex is a serialized witness transaction.\nIf iswitness is not present, "
             "heuristic tests will be used in decoding.\nIf true, only witness deserialization will be tried.\nIf "
             "false, only non-witness deserialization will be tried.\nThis boolean should reflect whether the "
             "transaction has inputs\n(e.g. fully valid, or on-chain transactions), if known by the caller."},
        },
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::STR_HEX, "hex", "The resulting raw transaction (hex-encoded string)"},
                      {RPCResult::Type::STR_AMOUNT, "fee",
                       std::string{"Fee in "} + CURRENCY_TICKER + " the resulting transaction pays"},
                      {RPCResult::Type::NUM, "changepos", "The position of the added change output, or -1"},
                  }},
        RPCExamples{"\nCreate a transaction with no inputs\n" +
                    HelpExampleCli("createrawtransaction", "\"[]\" \"{\\\"myaddress\\\":0.01}\"") +
                    "\nAdd sufficient unsigned inputs to meet the output value\n" +
                    HelpExampleCli("fundrawtransaction", "\"rawtransactionhex\"") + "\nSign the transaction\n" +
                    HelpExampleCli("signrawtransactionwithwallet", "\"fundedtransactionhex\"") +
                    "\nSend the transaction\n" + HelpExampleCli("sendrawtransaction", "\"signedtransactionhex\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue{};

            // Null tries both formats, true only the witness one and false only the legacy one.
            // The choice matters for a transaction without inputs: its zero input count in the
            // legacy format sits where the witness format has its zero marker byte, so the same
            // bytes can be read in two ways.
            const bool try_witness = request.params[2].is_null() || request.params[2].get_bool();
            const bool try_no_witness = request.params[2].is_null() || !request.params[2].get_bool();
            CMutableTransaction tx;
            if (!DecodeHexTx(tx, request.params[0].get_str(), try_no_witness, try_witness)) {
                throw JSONRPCError(RPC_ERR_DECODE, "TX decode failed");
            }
            const UniValue options = request.params[1];
            // The options argument is declared without automatic type checking so that a boolean
            // can be accepted, which means that other wrong types have to be refused by hand here.
            if (!options.is_null() && !options.is_bool() && !options.is_object()) {
                throw JSONRPCError(RPC_ERR_TYPE, tinyformat::format("JSON value of type %s is not of expected type "
                                                                    "object",
                                                                    UniValueTypeName(options.get_type())));
            }

            std::vector<std::pair<CTxDestination, CAmount>> outputs;
            // Each output yields exactly one entry, whether or not a destination could be
            // extracted, as the return value is not consulted. Skipping any would shift the
            // positions used for subtracting the fee.
            for (const CTxOut& out : tx.vout) {
                CTxDestination dest;
                ExtractDestination(out.scriptPubKey, dest);
                outputs.emplace_back(dest, out.nValue);
            }
            // The snake_case key wins, as with the other option pairs.
            UniValue instructions;
            // Looked up only for an object, so null and boolean options leave instructions null,
            // and the sender then pays the fee.
            if (options.is_object()) {
                instructions = Has(options, "subtract_fee_from_outputs") ? options["subtract_fee_from_outputs"]
                                                                           : options["subtractFeeFromOutputs"];
            }
            // Decoded outputs have no address strings from the caller, so fillers stand in for
            // them. Only their number matters, as the upper bound for integer positions; an
            // address given as a string is not found among them.
            const std::set<int> subtract =
                ParseSubtractFeeOutputs(instructions, std::vector<std::string>(outputs.size(), "dummy"));
            const std::vector<CRecipient> recipients = MakeRecipients(outputs, subtract);

            CCoinControl coin_control;
            // Existing inputs do not switch off the adding of more here, whereas send and
            // walletcreatefundedpsbt add coins by default only when no inputs were given. The
            // add_inputs option can still override it.
            coin_control.m_add_inputs = true;
            // Safe to drop only because recipients now holds the outputs. FundTransaction refuses
            // a skeleton that still has any.
            tx.vout.clear();
            const CreatedTransactionResult funded =
                FundTransaction(*pwallet, tx, recipients, options, coin_control, /*override_min_fee=*/true);

            UniValue result(UniValue::VType::Object);
            result.push_kv("hex", EncodeHexTx(*funded.tx));
            result.push_kv("fee", ValueFromAmount(funded.fee));
            result.push_kv("changepos", funded.change_pos ? static_cast<int>(*funded.change_pos) : -1);
            return result;
        },
    };
}

} // namespace wallet

namespace wallet {

// Divides an amount into count whole shares whose sum is exactly remainder, with the first share
// taking what does not divide. For 1000 over 3 the shares are 334, 333 and 333. Whatever was left
// out of the sum would silently become extra fee. Sendall rejects a negative remainder before
// calling this.
std::vector<CAmount> SplitRemainder(CAmount remainder, size_t count)
{
    // Guards the division and the access to shares[0] below, both of which need at least one
    // share.
    if (count == 0) return {};
    // Converted to the signed amount type so that the division and the modulo stay signed; mixed
    // with size_t, a negative amount would be converted to a huge unsigned one.
    const CAmount n = static_cast<CAmount>(count);
    std::vector<CAmount> shares(count, remainder / n);
    shares[0] += remainder % n;
    return shares;
}

// Signs a funded transaction and decides what becomes of it. If the signatures are complete and
// the options allow it, the transaction is committed to the wallet; otherwise it is returned as
// data. An incomplete result is no error: the caller gets a PSBT and complete set to false. The tx
// argument may be changed, as its lock time can be set here.
UniValue CompleteCreatedTransaction(CWallet& wallet, const UniValue& options, CMutableTransaction& tx)
{
    // A locktime key from the caller always wins, even with the value 0, since only its presence
    // is tested. This step must come before the PSBT is built, because signatures commit to the
    // lock time.
    if (!Has(options, "locktime") && AllowsAntiFeeSniping(tx)) {
        // Both callers already hold this mutex on the same thread, so it has to be a re-entrant
        // one. The lock keeps the last block's hash and height consistent with each other.
        LOCK(wallet.m_wallet_mutex);
        FastRandomContext rng;
        ApplyAntiFeeSniping(tx, rng, wallet.chain(), wallet.GetLastBlockHash(), wallet.GetLastBlockHeight());
    }

    PartiallySignedTransaction psbtx{tx};
    bool complete{true};
    // Previous outputs and derivations first, then the signatures alone.
    (void)wallet.FillPSBT(psbtx, complete, std::nullopt, /*sign=*/false, /*bip32derivs=*/true, nullptr,
                          /*finalize=*/true);
    // The flag is an output of FillPSBT and was written by the unsigned pass, whose error code is
    // ignored. It is reset so that no result of that pass carries over into the signing pass,
    // where an error does end the call.
    complete = true;
    if (const auto err = wallet.FillPSBT(psbtx, complete, std::nullopt, /*sign=*/true, /*bip32derivs=*/false,
                                         nullptr, /*finalize=*/true)) {
        throw JSONRPCPSBTError(*err);
    }
    CMutableTransaction signed_tx;
    // This answer replaces the one from FillPSBT: the transaction counts as complete only if every
    // input could be finalized and a network transaction extracted into signed_tx.
    complete = FinalizeAndExtractPSBT(psbtx, signed_tx);

    const auto [psbt_wanted, add_to_wallet] = ReadCompletionOptions(options);

    UniValue result(UniValue::VType::Object);
    // With default options and full signatures the result has just txid and complete. With
    // add_to_wallet false it has psbt, txid, hex and complete. If signatures are missing it has
    // psbt and complete, and nothing is committed.
    if (psbt_wanted || !complete || !add_to_wallet) result.push_kv("psbt", EncodePSBT(psbtx));
    if (complete) {
        // Encoded before the next line moves signed_tx away; afterwards its contents can no longer
        // be relied on.
        const std::string hex = EncodeHexTx(CTransaction{signed_tx});
        const CTransactionRef ref = std::make_shared<const CTransaction>(std::move(signed_tx));
        result.push_kv("txid", ref->GetHash().GetHex());
        // Asking for a PSBT blocks the commit even when add_to_wallet is true, as the option's
        // help text promises.
        if (add_to_wallet && !psbt_wanted) {
            wallet.CommitTransaction(ref, /*map_value=*/{}, /*order_form=*/{});
        } else {
            result.push_kv("hex", hex);
        }
    }
    result.push_kv("complete", complete);
    return result;
}

// Builds, funds, signs and normally commits a transaction from a list of outputs. Options pass
// through several steps that modify them in a fixed order: fee arguments are merged in, old names
// refused, recipients read, and weights added last. Then FundSyncedTransaction and
// CompleteCreatedTransaction do the work under one hold of the wallet mutex.
RPCHelpMan send()
{
    const std::string& addr = HELP_EXAMPLE_ADDRESSES[0];
    std::vector<RPCArg> own{
        AddInputsOption(),
        {"include_unsafe", RPCArg::Type::BOOL, RPCArg::Default{false}, INCLUDE_UNSAFE_TEXT},
        ConfOption("minconf", "If add_inputs is specified, require inputs with at least this many confirmations."),
        ConfOption("maxconf", "If add_inputs is specified, require inputs with at most this many confirmations."),
        {"add_to_wallet", RPCArg::Type::BOOL, RPCArg::Default{true},
         "When false, returns a serialized transaction which will not be added to the wallet or broadcast"},
        {"change_address", RPCArg::Type::STR, RPCArg::DefaultHint{"automatic"},
         "The veltrix address to receive the change"},
        {"change_position", RPCArg::Type::NUM, RPCArg::DefaultHint{"random"}, "The index of the change output"},
        ChangeTypeOption("change_address"),
        OwnFeeRateOption(),
        {"include_watching", RPCArg::Type::BOOL, RPCArg::Default{"false"}, "(DEPRECATED) No longer used"},
        {"inputs",
         RPCArg::Type::ARR,
         RPCArg::Default{UniValue::VType::Array},
         "Specify inputs instead of adding them automatically.",
         {InputsElement("depends on the value of the 'replaceable' and 'locktime' arguments", /*with_weight=*/true)}},
        LocktimeOption(),
        {"lock_unspents", RPCArg::Type::BOOL, RPCArg::Default{false}, "Lock selected unspent outputs"},
        PsbtOption(),
        SubtractFeeOption("subtract_fee_from_outputs",
                          "Outputs to subtract the fee from, specified as integer indices."),
        MaxTxWeightOption(),
    };
    return RPCHelpMan{
        "send",
        "EXPERIMENTAL warning: this call may be changed in future releases.\n\nSend a transaction.\n",
        {
            {"outputs", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED,
             "The outputs specified as key-value pairs.\nEach key may only appear once, i.e. there can only be one "
             "'data' output, and no address may be duplicated.\nAt least one output of either type must be "
             "specified.\nFor convenience, a dictionary, which holds the key-value pairs directly, is also accepted.",
             OutputsArgDoc(), RPCArgOptions{.no_type_check = true}},
            ConfTargetArg(),
            EstimateModeArg(),
            FeeRateArg(),
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
             ConcatRPCArgs(std::move(own), FundingOptionsDoc()), RPCArgOptions{.oneline_description = "options"}},
            VersionArg("Transaction version"),
        },
        RPCResults{CompletionResultDoc()},
        RPCExamples{
            std::string{"\nSend 0.1 "} + CURRENCY_TICKER +
            " with a confirmation target of 6 blocks in economical fee estimate mode\n" +
            HelpExampleCli("send", "'{\"" + addr + "\": 0.1}' 6 economical\n") + "Send 0.2 " + CURRENCY_TICKER +
            " with a fee rate of 1.1 " + CURRENCY_SUBUNIT + "/vB using positional arguments\n" +
            HelpExampleCli("send", "'{\"" + addr + "\": 0.2}' null \"unset\" 1.1\n") + "Send 0.2 " +
            CURRENCY_TICKER + " with a fee rate of 1 " + CURRENCY_SUBUNIT + "/vB using the options argument\n" +
            HelpExampleCli("send", "'{\"" + addr + "\": 0.2}' null \"unset\" null '{\"fee_rate\": 1}'\n") +
            "Send 0.3 " + CURRENCY_TICKER + " with a fee rate of 25 " + CURRENCY_SUBUNIT +
            "/vB using named arguments\n" +
            HelpExampleCli("-named send", "outputs='{\"" + addr + "\": 0.3}' fee_rate=25\n") +
            "Create a transaction that should confirm the next block, with a specific input, and return result "
            "without adding to wallet or broadcasting to the network\n" +
            HelpExampleCli("send", "'{\"" + addr +
                                       "\": 0.1}' 1 economical null '{\"add_to_wallet\": false, \"inputs\": "
                                       "[{\"txid\":\"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0\", "
                                       "\"vout\":1}]}'")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue{};
            CWallet& wallet = *pwallet;
            // Wait before the lock: the notifications waited on take it. From
            // funding to commit no other call may pick the funded coins.
            wallet.WaitForChainSync();
            LOCK(wallet.m_wallet_mutex);

            UniValue options = OptionsOrEmpty(request.params[4]);
            MergeFeeArguments(request.params[1], request.params[2], request.params[3], options);
            RejectOldOptionNames(options);
            const std::optional<bool> rbf = ReplaceableOrDefault(wallet, options);
            // Finished before CollectInputWeights adds to options, because SubtractFeeInstructions
            // returns a reference into that object.
            std::vector<CRecipient> recipients = RecipientsFromOutputs(
                request.params[0], SubtractFeeInstructions(options, "subtract_fee_from_outputs"));

            CCoinControl coin_control;
            coin_control.m_version = self.ArgValue<unsigned int>("version");
            // Supplies the inputs with their sequences, the lock time and the version. Its outputs
            // are cleared below, as the funding step gets them through recipients instead.
            CMutableTransaction skeleton = ConstructTransaction(options["inputs"], request.params[0],
                                                                options["locktime"], rbf, coin_control.m_version);
            // Naming inputs means using just those unless add_inputs says otherwise, so this
            // default has to be set before funding reads the options.
            coin_control.m_add_inputs = skeleton.vin.empty();
            // Must follow the last use of options["inputs"], which is the ConstructTransaction
            // call above, since it adds a key to the same object.
            CollectInputWeights(options["inputs"], options);
            skeleton.vout.clear();

            // The variant without the wait is needed because the mutex is already held. Passing
            // false for override_min_fee means an explicit fee_rate does not set
            // m_override_fee_rate, in contrast to fundrawtransaction and walletcreatefundedpsbt.
            const CreatedTransactionResult funded = FundSyncedTransaction(wallet, skeleton, recipients, options,
                                                                          coin_control, /*override_min_fee=*/false);
            CMutableTransaction tx{*funded.tx};
            return CompleteCreatedTransaction(wallet, options, tx);
        },
    };
}

// Spends the wallet's coins, or a given set of them, with no change output. Coin selection is not
// used: inputs are gathered here, the fee is taken from their total, fixed amounts are subtracted,
// and what remains is split among the recipients named without an amount. Since the outputs absorb
// everything, each limit that funding would normally check, such as weight, maximum fee and dust,
// is checked in the handler itself.
RPCHelpMan sendall()
{
    const std::string& first = HELP_EXAMPLE_ADDRESSES[0];
    const std::string& second = HELP_EXAMPLE_ADDRESSES[1];
    std::vector<RPCArg> own{
        {"add_to_wallet", RPCArg::Type::BOOL, RPCArg::Default{true},
         "When false, returns the serialized transaction without broadcasting or adding it to the wallet"},
        OwnFeeRateOption(),
        {"include_watching", RPCArg::Type::BOOL, RPCArg::Default{false}, "(DEPRECATED) No longer used"},
        {"inputs",
         RPCArg::Type::ARR,
         RPCArg::Default{UniValue::VType::Array},
         "Use exactly the specified inputs to build the transaction. Specifying inputs is incompatible with the "
         "send_max, minconf, and maxconf options.",
         {InputsElement("depends on the value of the 'replaceable' and 'locktime' arguments", /*with_weight=*/false)}},
        LocktimeOption(),
        {"lock_unspents", RPCArg::Type::BOOL, RPCArg::Default{false}, "Lock selected unspent outputs"},
        PsbtOption(),
        {"send_max", RPCArg::Type::BOOL, RPCArg::Default{false},
         "When true, only use UTXOs that can pay for their own fees to maximize the output amount. When 'false' "
         "(default), no UTXO is left behind. send_max is incompatible with providing specific inputs."},
        ConfOption("minconf", "Require inputs with at least this many confirmations."),
        ConfOption("maxconf", "Require inputs with at most this many confirmations."),
        VersionArg("Transaction version"),
    };
    return RPCHelpMan{
        "sendall",
        "EXPERIMENTAL warning: this call may be changed in future releases.\n\nSpend the value of all (or specific) "
        "confirmed UTXOs and unconfirmed change in the wallet to one or more recipients.\nUnconfirmed inbound UTXOs "
        "and locked UTXOs will not be spent. Sendall will respect the avoid_reuse wallet flag.\nIf your wallet "
        "contains many small inputs, either because it received tiny payments or as a result of accumulating "
        "change, consider using `send_max` to exclude inputs that are worth less than the fees needed to spend "
        "them.\n",
        {
            {"recipients",
             RPCArg::Type::ARR,
             RPCArg::Optional::REQUIRED,
             "The sendall destinations. Each address may only appear once.\nOptionally some recipients can be "
             "specified with an amount to perform payments, but at least one address must appear without a "
             "specified amount.\n",
             {
                 {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
                  "A veltrix address which receives an equal share of the unspecified amount."},
                 {"",
                  RPCArg::Type::OBJ_USER_KEYS,
                  RPCArg::Optional::OMITTABLE,
                  "",
                  {
                      {"address", RPCArg::Type::AMOUNT, RPCArg::Optional::REQUIRED,
                       std::string{"A key-value pair. The key (string) is the veltrix address, the value (float or "
                                   "string) is the amount in "} +
                           CURRENCY_TICKER},
                  }},
             }},
            ConfTargetArg(),
            EstimateModeArg(),
            FeeRateArg(),
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
             ConcatRPCArgs(std::move(own), FundingOptionsDoc()), RPCArgOptions{.oneline_description = "options"}},
        },
        RPCResults{CompletionResultDoc()},
        RPCExamples{
            // A no-break space (U+00A0) before the unit in the first heading.
            std::string{"\nSpend all UTXOs from the wallet with a fee rate of 1\xC2\xA0"} + CURRENCY_SUBUNIT +
            "/vB using named arguments\n" + HelpExampleCli("-named sendall", "recipients='[\"" + first +
                                                                                 "\"]' fee_rate=1\n") +
            "Spend all UTXOs with a fee rate of 1.1 " + CURRENCY_SUBUNIT + "/vB using positional arguments\n" +
            HelpExampleCli("sendall", "'[\"" + first + "\"]' null \"unset\" 1.1\n") +
            "Spend all UTXOs split into equal amounts to two addresses with a fee rate of 1.5 " + CURRENCY_SUBUNIT +
            "/vB using the options argument\n" +
            HelpExampleCli("sendall", "'[\"" + first + "\", \"" + second +
                                          "\"]' null \"unset\" null '{\"fee_rate\": 1.5}'\n") +
            "Leave dust UTXOs in wallet, spend only UTXOs with positive effective value with a fee rate of 10 " +
            CURRENCY_SUBUNIT + "/vB using the options argument\n" +
            HelpExampleCli("sendall", "'[\"" + first + "\"]' null \"unset\" null '{\"fee_rate\": 10, \"send_max\": "
                                                       "true}'\n") +
            "Spend all UTXOs with a fee rate of 1.3 " + CURRENCY_SUBUNIT + "/vB using named arguments and sending a 0.25 " +
            CURRENCY_TICKER + " to another recipient\n" +
            HelpExampleCli("-named sendall", "recipients='[{\"" + second + "\": 0.25}, \"" + first +
                                                 "\"]' fee_rate=1.3\n")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue{};
            CWallet& wallet = *pwallet;
            wallet.WaitForChainSync();

            UniValue options = OptionsOrEmpty(request.params[4]);
            MergeFeeArguments(request.params[1], request.params[2], request.params[3], options);
            RejectOldOptionNames(options);

            // Open recipients are matched by destination, so any spelling of
            // an address (upper-case bech32) finds its output.
            UniValue recipient_list(UniValue::VType::Array);
            std::set<CTxDestination> open_destinations;
            bool any_open{false};
            for (const UniValue& recipient : request.params[0].get_values()) {
                if (recipient.is_str()) {
                    any_open = true;
                    // An address that does not decode is left out of the set but still goes into
                    // recipient_list, so it is judged together with the others when the
                    // transaction is built.
                    const CTxDestination dest = DecodeDestination(recipient.get_str());
                    if (IsValidDestination(dest)) open_destinations.insert(dest);
                    UniValue open(UniValue::VType::Object);
                    // Zero is a placeholder. It adds nothing to the claimed total further down and
                    // is overwritten by this recipient's share.
                    open.push_kv(recipient.get_str(), 0);
                    recipient_list.push_back(std::move(open));
                } else {
                    recipient_list.push_back(recipient);
                }
            }
            // Without an open recipient there would be no output to take the remainder, and the
            // surplus of the inputs would go to fees.
            if (!any_open) {
                throw JSONRPCError(RPC_ERR_PARAMETER, "Must provide at least one address without a specified amount");
            }

            CCoinControl coin_control;
            // The flag set on the wallet keeps reused addresses out of the sweep.
            coin_control.m_avoid_reuse = wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE);
            ApplyFeeOptions(wallet, coin_control, options["conf_target"], options["estimate_mode"],
                            options["fee_rate"], /*override_min_fee=*/false);
            // Kept ahead of maxconf, whose check compares against the minimum depth stored here.
            if (Has(options, "minconf")) {
                const int minconf = options["minconf"].get_int<int>();
                if (minconf < 0) {
                    throw JSONRPCError(RPC_ERR_PARAMETER,
                                       tinyformat::format("Invalid minconf (minconf cannot be negative): %d", minconf));
                }
                coin_control.m_min_depth = minconf;
            }
            if (Has(options, "maxconf")) {
                coin_control.m_max_depth = options["maxconf"].get_int<int>();
                if (coin_control.m_max_depth < coin_control.m_min_depth) {
                    throw JSONRPCError(RPC_ERR_PARAMETER,
                                       tinyformat::format("maxconf can't be lower than minconf: %d < %d",
                                                          coin_control.m_max_depth, coin_control.m_min_depth));
                }
            }
            if (Has(options, "version")) coin_control.m_version = options["version"].get_int<uint32_t>();
            // Starting limit by version. It can drop further while coins are collected, when a
            // version 3 transaction would spend an unconfirmed one.
            int max_tx_weight = coin_control.m_version == 3 ? TRUC_MAX_WEIGHT : MAX_STANDARD_TX_WEIGHT;
            // The dereference relies on ReplaceableOrDefault returning a value on each of its
            // paths.
            const bool rbf = *ReplaceableOrDefault(wallet, options);

            SmartFeeDetail fee_calc;
            const CFeeRate fee_rate = ChooseFeeRate(wallet, coin_control, &fee_calc);
            // ChooseFeeRate may return more than was asked for if a minimum applies. A request for
            // 1 per vB that comes back as 2 is refused, so the caller never pays a higher rate
            // than the one given without being told.
            if (coin_control.m_fee_rate && fee_rate > *coin_control.m_fee_rate) {
                throw JSONRPCError(RPC_ERR_PARAMETER,
                                   tinyformat::format("Fee rate (%s) is lower than the minimum fee rate setting (%s)",
                                                      FeeRateText(*coin_control.m_fee_rate), FeeRateText(fee_rate)));
            }
            // A fallback rate means that there was no real estimate. It is used only if the wallet
            // has enabled it; otherwise the sweep would go out at a rate that nobody chose.
            if (fee_calc.reason == FeeReason::FALLBACK && !wallet.m_fallback_fee_enabled) {
                throw JSONRPCError(RPC_ERR_WALLET, "Fee estimation failed. Fallbackfee is disabled. Wait a few "
                                                   "blocks or enable -fallbackfee.");
            }

            // Given inputs end up in vin here; without them vin stays empty and is filled from the
            // wallet's listing below. The output amounts are provisional, with zero for each open
            // recipient.
            CMutableTransaction tx = ConstructTransaction(options["inputs"], recipient_list, options["locktime"], rbf,
                                                          coin_control.m_version);

            // Taken once the fee rate is settled and held to the end of the handler, so the coins
            // checked or listed below cannot be spent by another locked call before
            // CompleteCreatedTransaction commits.
            LOCK(wallet.m_wallet_mutex);

            const bool send_max = Has(options, "send_max") && options["send_max"].get_bool();
            CAmount input_total{0};
            size_t unpriced_left_out{0};
            // Presence of the keys is what counts in this branch. Giving send_max as false
            // together with inputs is refused too, as are minconf and maxconf with any value.
            if (Has(options, "inputs")) {
                if (Has(options, "send_max")) {
                    throw JSONRPCError(RPC_ERR_PARAMETER, "Cannot combine send_max with specific inputs.");
                }
                if (Has(options, "minconf") || Has(options, "maxconf")) {
                    throw JSONRPCError(RPC_ERR_PARAMETER, "Cannot combine minconf or maxconf with specific inputs.");
                }
                for (const CTxIn& in : tx.vin) {
                    const COutPoint& prev = in.prevout;
                    if (wallet.IsOutpointSpent(prev)) {
                        throw JSONRPCError(RPC_ERR_PARAMETER,
                                           tinyformat::format("Input not available. UTXO (%s:%d) was already spent.",
                                                              prev.hash.GetHex(), prev.n));
                    }
                    const CWalletTx* wtx = wallet.GetWalletTx(prev.hash);
                    // The tests depend on their order: the transaction must exist before its
                    // outputs are counted, and the index must be in range before it is used to
                    // reach the output for the ownership test.
                    if (!wtx || prev.n >= wtx->tx->vout.size() || !wallet.IsMine(wtx->tx->vout[prev.n])) {
                        throw JSONRPCError(RPC_ERR_PARAMETER,
                                           tinyformat::format("Input not found. UTXO (%s:%d) is not part of wallet.",
                                                              prev.hash.GetHex(), prev.n));
                    }
                    // Under the policy for version 3, an unconfirmed parent and its child must
                    // either both have version 3 or neither. The two checks cover the two
                    // mismatches; confirmed coins can be spent by any version.
                    if (wallet.GetTxChainDepth(*wtx) == 0) {
                        if (wtx->tx->version == 3 && coin_control.m_version != 3) {
                            throw JSONRPCError(RPC_ERR_PARAMETER,
                                               tinyformat::format("Can't spend unconfirmed version 3 pre-selected "
                                                                  "input with a version %d tx",
                                                                  coin_control.m_version));
                        }
                        if (wtx->tx->version != 3 && coin_control.m_version == 3) {
                            throw JSONRPCError(RPC_ERR_PARAMETER,
                                               tinyformat::format("Can't spend unconfirmed version %d pre-selected "
                                                                  "input with a version 3 tx",
                                                                  wtx->tx->version));
                        }
                    }
                    input_total += wtx->tx->vout[prev.n].nValue;
                }
            } else {
                SpendableCoinFilter filter;
                // Lowers the amount floor to zero, so coins are not left out of the sweep by value
                // at this stage. Dropping uneconomic ones is left to send_max below.
                filter.min_amount = 0;
                const CoinsResult coins = FindSpendableCoins(wallet, &coin_control, fee_rate, filter);
                unpriced_left_out = coins.unpriced_left_out;
                for (const COutput& coin : coins.AllOutputs()) {
                    // Leaves out a coin that costs more to spend than it is worth. At 10 per vB,
                    // an input of 68 vB costs 680: a coin of 600 is skipped, and one of exactly
                    // 680 stays, adding nothing to the payout.
                    if (send_max && fee_rate.GetFee(coin.input_vsize) > coin.txout.nValue) continue;
                    // A version 3 child of an unconfirmed transaction has a tighter limit. One
                    // such coin is enough to lower it for the whole transaction, and later coins
                    // do not raise it again.
                    if (coin.depth == 0 && coin_control.m_version == 3) max_tx_weight = TRUC_CHILD_MAX_WEIGHT;
                    tx.vin.emplace_back(coin.outpoint, CScript{},
                                        rbf ? MAX_BIP125_RBF_SEQUENCE : CTxIn::SEQUENCE_FINAL);
                    input_total += coin.txout.nValue;
                }
            }

            std::vector<COutPoint> outpoints;
            outpoints.reserve(tx.vin.size());
            // Collected once and used twice, for the ancestor bump fee and for locking the coins,
            // so both see the same inputs as the final transaction.
            for (const CTxIn& in : tx.vin) outpoints.push_back(in.prevout);

            // The open amounts are still zero at this point, which does not disturb the estimate:
            // an amount takes eight bytes whatever its value. No input or output may be added
            // after this, or the fee would no longer fit the size.
            const TxSize size = EstimateSignedTxSize(CTransaction{tx}, wallet);
            // The size comes back as -1 if some input cannot be sized. Used as a number it would
            // make the fee meaningless, so the call ends here.
            if (size.vsize == -1) {
                throw JSONRPCError(RPC_ERR_WALLET, "Unable to determine the size of the transaction, the wallet "
                                                   "contains unsolvable descriptors");
            }
            const CAmount fee = fee_rate.GetFee(static_cast<int32_t>(size.vsize));
            // Extra amount needed to lift unconfirmed ancestors of the inputs to the chosen rate,
            // worked out for all inputs together so that a shared ancestor is not paid for twice.
            // If no figure is available, zero is used.
            const CAmount bump_fee = wallet.chain().calculateCombinedBumpFee(outpoints, fee_rate).value_or(0);
            // What is left to hand out. Inputs of 100000 at 10 per vB with a size of 141 vB pay
            // 1410, and with a bump fee of 500 this gives 98090.
            const CAmount effective_value = input_total - fee - bump_fee;

            if (fee > wallet.m_max_tx_fee) {
                throw JSONRPCError(RPC_ERR_WALLET,
                                   common::TransactionErrorString(common::TransactionError::FEE_EXCEEDS_MAXIMUM)
                                       .original);
            }
            // What the listing left out follows the words callers match.
            const auto lacking = [&](const char* message) {
                // The count stays zero when the caller named the inputs, because only the wallet
                // listing sets it.
                return JSONRPCError(RPC_ERR_WALLET_INSUFFICIENT_FUNDS,
                                    LackOfFundsError(Untranslated(message), unpriced_left_out).original);
            };
            // Zero is refused as well, since it would leave every open recipient with nothing. The
            // advice in the message depends on send_max, which is worth suggesting only if it was
            // not already used.
            if (effective_value <= 0) {
                throw lacking(send_max ? "Total value of UTXO pool too low to pay for transaction, try using "
                                         "lower feerate."
                                       : "Total value of UTXO pool too low to pay for transaction. Try using "
                                         "lower feerate or excluding uneconomic UTXOs with 'send_max' option.");
            }
            if (size.weight > max_tx_weight) throw JSONRPCError(RPC_ERR_WALLET, "Transaction too large.");

            CAmount claimed{0};
            for (const CTxOut& out : tx.vout) claimed += out.nValue;
            // Separates asking for more than the inputs hold from being short by the fee alone.
            // With inputs of 100000 and 98090 after fees, a claim of 100001 fails here, while
            // 99000 passes and fails below with a remainder of -910.
            if (claimed > input_total) throw lacking("Assigned more value to outputs than available funds.");
            // Continuing the figures, a fixed payment of 25000 leaves 98090 - 25000 = 73090. Split
            // over three open recipients, the shares are 24364, 24363 and 24363.
            const CAmount remainder = effective_value - claimed;
            if (remainder < 0) throw lacking("Insufficient funds for fees after creating specified outputs.");

            const std::vector<CAmount> shares = SplitRemainder(remainder, open_destinations.size());
            const CFeeRate dust_fee = wallet.chain().relayDustFee();
            size_t next_share{0};
            for (CTxOut& out : tx.vout) {
                CTxDestination dest;
                ExtractDestination(out.scriptPubKey, dest);
                // Outputs are recognized by destination, and shares are dealt in output order, so
                // the first open output gets the larger one. The last condition keeps the index
                // within shares even if more outputs match than there are distinct open
                // destinations.
                if (IsValidDestination(dest) && open_destinations.contains(dest) && next_share < shares.size()) {
                    out.nValue = shares[next_share++];
                    // Dust has to be tested after the share is assigned. The error is about funds,
                    // as the amount was computed here; the branch below reports a bad parameter,
                    // because there the caller chose the amount.
                    if (IsDust(out, dust_fee)) {
                        throw JSONRPCError(RPC_ERR_WALLET_INSUFFICIENT_FUNDS,
                                           "Dynamically assigned remainder results in dust output.");
                    }
                } else if (IsDust(out, dust_fee)) {
                    throw JSONRPCError(RPC_ERR_PARAMETER,
                                       tinyformat::format("Specified output amount to %s is below dust threshold.",
                                                          EncodeDestination(dest)));
                }
            }

            // A wrongly typed completion option fails before any coin is locked.
            (void)ReadCompletionOptions(options);
            if (Has(options, "lock_unspents") && options["lock_unspents"].get_bool()) {
                // Happens only after the amount, size and dust checks above have passed, so a
                // request they refuse leaves no coins locked. With persist set to false, the locks
                // are not written to the wallet's storage.
                for (const COutPoint& outpoint : outpoints) wallet.LockOutput(outpoint, /*persist=*/false);
            }
            return CompleteCreatedTransaction(wallet, options, tx);
        },
    };
}

// Creates and funds a transaction like send, but stops at an unsigned PSBT and commits nothing.
// Fee settings come only through options, so there are no positional ones to merge, and the
// camelCase option names are accepted here instead of being refused.
RPCHelpMan walletcreatefundedpsbt()
{
    const std::string& addr = HELP_EXAMPLE_ADDRESSES[0];
    std::vector<RPCArg> own{
        AddInputsOption(),
        {"include_unsafe", RPCArg::Type::BOOL, RPCArg::Default{false}, INCLUDE_UNSAFE_TEXT},
        ConfOption("minconf", "If add_inputs is specified, require inputs with at least this many confirmations."),
        ConfOption("maxconf", "If add_inputs is specified, require inputs with at most this many confirmations."),
    };
    own = ConcatRPCArgs(std::move(own), CamelCaseFundingOptions("The outputs to subtract the fee from."));
    own.push_back(MaxTxWeightOption());
    return RPCHelpMan{
        "walletcreatefundedpsbt",
        "Creates and funds a transaction in the Partially Signed Transaction format.\nImplements the Creator and "
        "Updater roles.\nAll existing inputs must either have their previous output transaction be in the wallet\nor "
        "be in the UTXO set. Solving data must be provided for non-wallet inputs.\n",
        {
            {"inputs",
             RPCArg::Type::ARR,
             RPCArg::Optional::OMITTABLE,
             "Leave empty to add inputs automatically. See add_inputs option.",
             {InputsElement("depends on the value of the 'locktime' and 'options.replaceable' arguments",
                            /*with_weight=*/true)}},
            {"outputs", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED,
             "The outputs specified as key-value pairs.\nEach key may only appear once, i.e. there can only be one "
             "'data' output, and no address may be duplicated.\nAt least one output of either type must be "
             "specified.\nFor compatibility reasons, a dictionary, which holds the key-value pairs directly, is "
             "also\naccepted as second parameter.",
             OutputsArgDoc(), RPCArgOptions{.no_type_check = true}},
            {"locktime", RPCArg::Type::NUM, RPCArg::Default{0},
             "Raw locktime. Non-0 value also locktime-activates inputs"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
             ConcatRPCArgs(std::move(own), FundingOptionsDoc()), RPCArgOptions{.oneline_description = "options"}},
            {"bip32derivs", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Include BIP 32 derivation paths for public keys if we know them"},
            VersionArg("Transaction version"),
        },
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::STR, "psbt", "The resulting raw transaction (base64-encoded string)"},
                      {RPCResult::Type::STR_AMOUNT, "fee",
                       std::string{"Fee in "} + CURRENCY_TICKER + " the resulting transaction pays"},
                      {RPCResult::Type::NUM, "changepos", "The position of the added change output, or -1"},
                  }},
        RPCExamples{"\nCreate a PSBT with automatically picked inputs that sends 0.5 " + std::string{CURRENCY_TICKER} +
                    " to an address and has a fee rate of 2 " + CURRENCY_SUBUNIT + "/vB:\n" +
                    HelpExampleCli("walletcreatefundedpsbt", "\"[]\" \"[{\\\"" + addr +
                                                                 "\\\":0.5}]\" 0 "
                                                                 "\"{\\\"add_inputs\\\":true,\\\"fee_rate\\\":2}\"") +
                    "\nCreate the same PSBT as the above one instead using named arguments:\n" +
                    HelpExampleCli("-named walletcreatefundedpsbt",
                                   "outputs=\"[{\\\"" + addr + "\\\":0.5}]\" add_inputs=true fee_rate=2")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue{};
            CWallet& wallet = *pwallet;
            wallet.WaitForChainSync();

            UniValue options = OptionsOrEmpty(request.params[3]);
            CCoinControl coin_control;
            coin_control.m_version = self.ArgValue<unsigned int>("version");
            const std::optional<bool> rbf = ReplaceableOrDefault(wallet, options);
            CMutableTransaction skeleton = ConstructTransaction(request.params[0], request.params[1],
                                                                request.params[2], rbf, coin_control.m_version);
            // The snake_case key wins, as with the other option pairs.
            const UniValue& instructions =
                SubtractFeeInstructions(options, Has(options, "subtract_fee_from_outputs") ? "subtract_fee_from_outputs"
                                                                                           : "subtractFeeFromOutputs");
            // Has to stay above CollectInputWeights: instructions refers into options, and adding
            // a key there may move the value it points to.
            const std::vector<CRecipient> recipients = RecipientsFromOutputs(request.params[1], instructions);
            // As in send, coins are added by default only if no inputs were named, and add_inputs
            // can change that during funding.
            coin_control.m_add_inputs = skeleton.vin.empty();
            CollectInputWeights(request.params[0], options);
            // Outputs are cleared once recipients has them, since the funding step insists on a
            // skeleton without outputs.
            skeleton.vout.clear();

            // This variant waits for chain sync itself, which is allowed because the handler does
            // not hold the wallet mutex. With override_min_fee true, an explicit fee_rate also
            // sets m_override_fee_rate.
            const CreatedTransactionResult funded =
                FundTransaction(wallet, skeleton, recipients, options, coin_control, /*override_min_fee=*/true);

            PartiallySignedTransaction psbtx{CMutableTransaction{*funded.tx}};
            const bool bip32derivs = request.params[4].is_null() || request.params[4].get_bool();
            bool complete{true};
            // Adds previous outputs and, if asked for, key derivation paths, but no signatures.
            // The complete flag is required by the call and not looked at, since an unsigned
            // result is expected; only an error code ends the request.
            if (const auto err = wallet.FillPSBT(psbtx, complete, std::nullopt, /*sign=*/false, bip32derivs, nullptr,
                                                 /*finalize=*/true)) {
                throw JSONRPCPSBTError(*err);
            }

            UniValue result(UniValue::VType::Object);
            result.push_kv("psbt", EncodePSBT(psbtx));
            result.push_kv("fee", ValueFromAmount(funded.fee));
            result.push_kv("changepos", funded.change_pos ? static_cast<int>(*funded.change_pos) : -1);
            return result;
        },
    };
}

} // namespace wallet
