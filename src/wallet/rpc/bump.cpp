// Replacing one of the wallet's unconfirmed transactions by one paying a
// higher fee: signed and committed (bumpfee) or as an unsigned PSBT
// (psbtbumpfee). One definition serves both.
#include <wallet/rpc/spend.h>

#include <common/messages.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <interfaces/chain.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/util.h>
#include <streams.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/feebumper.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wallet {

namespace {

using feebumper::BumpResult;

// The two shapes an element of the "outputs" argument may take: an address mapped to an amount, or
// "data" mapped to hex. This serves the help text only. The argument is declared with
// no_type_check, so the values are actually parsed by AddOutputs in the handler, and a new output
// kind has to be dealt with in both places.
std::vector<RPCArg> BumpOutputsDoc()
{
    return {
        {"", RPCArg::Type::OBJ_USER_KEYS, RPCArg::Optional::OMITTABLE, "",
         {
             {"address", RPCArg::Type::AMOUNT, RPCArg::Optional::REQUIRED,
              std::string{"A key-value pair. The key (string) is the veltrix address,\nthe value (float or string) is "
                          "the amount in "} +
                  CURRENCY_TICKER},
         }},
        {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTABLE, "",
         {
             {"data", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED,
              "A key-value pair. The key must be \"data\", the value is hex-encoded data that becomes a part of an "
              "OP_RETURN output"},
         }},
    };
}

} // namespace

// Maps a failed bump to the RPC error code the caller sees. BumpResult::OK has no case of its own
// and would land in the default as RPC_ERR_GENERAL, so call this only after testing for failure,
// as bumpfee_helper does. An enumerator added later also becomes a general error until it gets a
// case here.
int BumpResultRpcCode(feebumper::BumpResult result)
{
    switch (result) {
    case BumpResult::UNKNOWN_TRANSACTION: return RPC_ERR_NOT_FOUND;
    case BumpResult::BAD_REQUEST: return RPC_ERR_INVALID_REQUEST;
    case BumpResult::BAD_PARAMETER: return RPC_ERR_PARAMETER;
    case BumpResult::WALLET_FAILURE: return RPC_ERR_WALLET;
    default: return RPC_ERR_GENERAL;
    }
}


// Builds the help, argument list and handler for either command. The choice rests on one exact
// string comparison: "psbtbumpfee" selects the unsigned PSBT, while any other name selects signing
// and committing. The handler captures just that bool, by value, because it runs after this
// function's local strings are gone.
RPCHelpMan bumpfee_helper(const std::string& method_name)
{
    const bool want_psbt{method_name == "psbtbumpfee"};
    // Goes into the help text for fee_rate and nowhere else. It is built from constants, so it
    // does not follow the node's configuration, and changing it does not alter which rates the
    // handler accepts.
    const std::string incremental_fee{CFeeRate{100, 1000}.ToString(FeeRateUnit::TOVIN_PER_VB)};
    const std::string ticker{CURRENCY_TICKER};
    const std::string subunit{CURRENCY_SUBUNIT};

    // The one result field that differs between the commands. It is listed ahead of the common
    // ones because the handler also pushes it first; keep the documented fields and the pushed
    // ones in step.
    const std::vector<RPCResult> first{
        want_psbt ? RPCResult{RPCResult::Type::STR, "psbt", "The base64-encoded unsigned PSBT of the new transaction."}
                  : RPCResult{RPCResult::Type::STR_HEX, "txid", "The id of the new transaction."}};
    const std::vector<RPCResult> common{
        {RPCResult::Type::STR_AMOUNT, "origfee", "The fee of the replaced transaction."},
        {RPCResult::Type::STR_AMOUNT, "fee", "The fee of the new transaction."},
        {RPCResult::Type::ARR, "errors", "Errors encountered during processing (may be empty).",
         {
             {RPCResult::Type::STR, "", ""},
         }},
    };

    return RPCHelpMan{
        method_name,
        "Bumps the fee of a transaction T, replacing it with a new transaction B.\n" +
            std::string{want_psbt ? "Returns a PSBT instead of creating and signing a new transaction.\n" : ""} +
            "A transaction with the given txid must be in the wallet.\n"
            "The command will pay the additional fee by reducing change outputs or adding inputs when necessary.\n"
            "It may add a new change output if one does not already exist.\n"
            "All inputs in the original transaction will be included in the replacement transaction.\n"
            "The command will fail if the wallet or mempool contains a transaction that spends one of T's outputs.\n"
            "By default, the new fee will be calculated automatically using the estimatesmartfee RPC.\n"
            "The user can specify a confirmation target for estimatesmartfee.\n"
            "Alternatively, the user can specify a fee rate in " +
            subunit +
            "/vB for the new transaction.\n"
            "At a minimum, the new fee rate must be high enough to pay an additional new relay fee (incrementalfee\n"
            "returned by getnetworkinfo) to enter the node's mempool.\n"
            "* WARNING: before version 0.21, fee_rate was in " +
            ticker + "/kvB. As of 0.21, fee_rate is in " + subunit + "/vB. *\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The txid to be bumped"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
             {
                 {"conf_target", RPCArg::Type::NUM, RPCArg::DefaultHint{"wallet -txconfirmtarget"},
                  "Confirmation target in blocks\n"},
                 {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultHint{"not set, fall back to wallet fee estimation"},
                  "\nSpecify a fee rate in " + subunit +
                      "/vB instead of relying on the built-in fee estimator.\nMust be at least " + incremental_fee +
                      " higher than the current transaction fee rate.\nWARNING: before version 0.21, fee_rate was in " +
                      ticker + "/kvB. As of 0.21, fee_rate is in " + subunit + "/vB.\n"},
                 {"replaceable", RPCArg::Type::BOOL, RPCArg::Default{true},
                  "Whether the new transaction should be\nmarked bip-125 replaceable. If true, the sequence numbers in "
                  "the transaction will\nbe set to 0xfffffffd. If false, any input sequence numbers in the\n"
                  "transaction will be set to 0xfffffffe\nso the new transaction will not be explicitly bip-125 "
                  "replaceable (though it may\nstill be replaceable in practice, for example if it has unconfirmed "
                  "ancestors which\nare replaceable).\n"},
                 {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{"unset"},
                  "The fee estimate mode, must be one of (case insensitive):\n" +
                      common::FeeModesDetail("economical mode is used if the transaction is replaceable;\notherwise, "
                                             "conservative mode is used")},
                 {"outputs", RPCArg::Type::ARR, RPCArg::Default{UniValue::VType::Array},
                  "The outputs specified as key-value pairs.\nEach key may only appear once, i.e. there can only be "
                  "one 'data' output, and no address may be duplicated.\nAt least one output of either type must be "
                  "specified.\nCannot be provided if 'original_change_index' is specified.",
                  BumpOutputsDoc(), RPCArgOptions{.no_type_check = true}},
                 {"original_change_index", RPCArg::Type::NUM,
                  RPCArg::DefaultHint{"not set, detect change automatically"},
                  "The 0-based index of the change output on the original transaction. The indicated output will be "
                  "recycled into the new change output on the bumped transaction. The remainder after paying the "
                  "recipients and fees will be sent to the output script of the original change output. The change "
                  "output\u2019s amount can increase if bumping the transaction adds new inputs, otherwise it will "
                  "decrease. Cannot be used in combination with the 'outputs' option."},
             },
             RPCArgOptions{.oneline_description = "options"}},
        },
        RPCResult{RPCResult::Type::OBJ, "", "", ConcatRPCResults(first, common)},
        RPCExamples{"\nBump the fee, get the new transaction's " + std::string{want_psbt ? "psbt" : "txid"} + "\n" +
                    HelpExampleCli(method_name, "<txid>")},
        [want_psbt](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            // Without private keys the wallet cannot sign by itself, so bumpfee goes on only if an
            // external signer is configured. psbtbumpfee passes in every case, since it asks for
            // no signature.
            if (pwallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) &&
                !pwallet->IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER) && !want_psbt) {
                throw JSONRPCError(RPC_ERR_WALLET, "bumpfee is not available with wallets that have private keys "
                                                   "disabled. Use psbtbumpfee instead.");
            }
            const Txid hash{Txid::FromUint256(ParseHashValue(request.params[0], "txid"))};

            CCoinControl coin_control;
            // Matches the documented default of true. It is set before the options are read, so
            // leaving out "replaceable", or the whole options object, keeps it.
            coin_control.m_replaceable = true;
            std::vector<CTxOut> outputs;
            // Index 0 is a valid choice, so "not given" needs a state of its own; with nullopt the
            // change output is detected automatically, as the help says.
            std::optional<uint32_t> original_change_index;

            const UniValue& options{request.params[1]};
            if (!options.is_null()) {
                // Tests for the key, not for a usable value: a key given as null counts as
                // present. That is why "outputs" below is tested for null as well.
                const auto has{[&options](std::string_view key) {
                    size_t index;
                    return options.find_key(key, index);
                }};
                using VT = UniValue::VType;
                // Strict mode turns away unknown keys, so each accepted spelling must be listed,
                // including confTarget, which the help does not document. fee_rate and outputs are
                // marked as any type: a rate may be a number or a string, and both are interpreted
                // further down.
                CheckObjectFieldTypes(options,
                                      {
                                          {"confTarget", {false, VT::Number}},
                                          {"conf_target", {false, VT::Number}},
                                          {"fee_rate", {true, VT::Null}},
                                          {"replaceable", {false, VT::Bool}},
                                          {"estimate_mode", {false, VT::String}},
                                          {"outputs", {true, VT::Null}},
                                          {"original_change_index", {false, VT::Number}},
                                      },
                                      /*allow_null=*/true, /*strict=*/true);
                // Two spellings of one setting could carry different values, so the call fails
                // rather than silently preferring one.
                if (has("confTarget") && has("conf_target")) {
                    throw JSONRPCError(RPC_ERR_PARAMETER, "confTarget and conf_target options should not both be "
                                                          "set. Use conf_target (confTarget is deprecated).");
                }
                // If neither spelling is given, the lookup yields a null value, which is passed on
                // as "no target".
                const UniValue& conf_target{has("confTarget") ? options["confTarget"] : options["conf_target"]};
                if (has("replaceable")) coin_control.m_replaceable = options["replaceable"].get_bool();
                // The fee bumper checks an explicit rate against the wallet's minimum itself.
                ApplyFeeOptions(*pwallet, coin_control, conf_target, options["estimate_mode"], options["fee_rate"],
                                /*override_min_fee=*/false);
                if (has("outputs") && !options["outputs"].is_null()) {
                    const UniValue& given{options["outputs"]};
                    // Further on, an empty outputs vector means that no replacement outputs were
                    // requested. An empty array would look just like an omitted option, so it is
                    // refused here.
                    if (given.is_array() && given.empty()) {
                        throw JSONRPCError(RPC_ERR_PARAMETER,
                                           "Invalid parameter, output argument cannot be an empty array");
                    }
                    // AddOutputs fills a transaction, so a throwaway one is used to turn the JSON
                    // into CTxOut values; only its vout is kept.
                    CMutableTransaction scratch;
                    AddOutputs(scratch, given);
                    outputs = scratch.vout;
                }
                if (has("original_change_index")) {
                    original_change_index = options["original_change_index"].get_int<uint32_t>();
                }
            }

            // Wait first, lock second: the wallet catches up with the blocks the caller may
            // already have seen, so a transaction confirmed in one of them is not judged on stale
            // state. Waiting with the mutex held could keep the wallet from processing those very
            // blocks.
            pwallet->WaitForChainSync();
            // Held until the handler returns, so creating, signing and committing all work on the
            // same wallet state and no other thread can change it between the steps.
            LOCK(pwallet->m_wallet_mutex);
            // Applies to psbtbumpfee too, although that path does not sign.
            RequireUnlockedWallet(*pwallet);

            std::vector<bilingual_str> errors;
            CAmount old_fee{0};
            CAmount new_fee{0};
            CMutableTransaction mtx;
            // On success this fills mtx and both fees, which the rest of the handler relies on.
            // bumpfee insists that the inputs belong to the wallet, as it has to sign them;
            // psbtbumpfee lifts that, because other parties can add their signatures to the PSBT.
            const BumpResult res{feebumper::CreateBumpTransaction(*pwallet, hash, coin_control, errors, old_fee,
                                                                  new_fee, mtx, /*require_owned_inputs=*/!want_psbt,
                                                                  outputs, original_change_index)};
            if (res != BumpResult::OK) {
                // Only the first message is reported, in its untranslated form, and an empty list
                // gives an empty text. For example, BAD_PARAMETER with two errors becomes
                // RPC_ERR_PARAMETER carrying the first one.
                throw JSONRPCError(BumpResultRpcCode(res), errors.empty() ? "" : errors[0].original);
            }

            UniValue result{UniValue::VType::Object};
            if (!want_psbt) {
                // Signs mtx in place, so this must come before the commit below, which moves mtx
                // away.
                if (!feebumper::SignTransaction(*pwallet, mtx)) {
                    if (pwallet->IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
                        throw JSONRPCError(RPC_ERR_WALLET, "Transaction incomplete. Try psbtbumpfee instead.");
                    }
                    throw JSONRPCError(RPC_ERR_WALLET, "Can't sign transaction.");
                }
                Txid txid;
                // Any failure here is reported as a wallet error, without going through
                // BumpResultRpcCode. mtx must not be read after this call, so the id for the
                // result comes from txid.
                if (feebumper::CommitTransaction(*pwallet, hash, std::move(mtx), errors, txid) != BumpResult::OK) {
                    throw JSONRPCError(RPC_ERR_WALLET, errors.empty() ? "" : errors[0].original);
                }
                result.push_kv("txid", txid.GetHex());
            } else {
                // Nothing is committed on this path: the caller gets the proposal and has to have
                // it signed and sent.
                PartiallySignedTransaction psbtx{mtx};
                bool complete{false};
                // Adds what signers need, including key derivation paths, but no signatures. The
                // result therefore cannot be complete, and the two checks below treat an error or
                // a complete PSBT as an internal bug, raised as an exception instead of ending the
                // process.
                const auto err{pwallet->FillPSBT(psbtx, complete, std::nullopt, /*sign=*/false, /*bip32derivs=*/true)};
                CHECK_NONFATAL(!err);
                CHECK_NONFATAL(!complete);
                result.push_kv("psbt", EncodePSBT(psbtx));
            }
            result.push_kv("origfee", ValueFromAmount(old_fee));
            result.push_kv("fee", ValueFromAmount(new_fee));
            UniValue result_errors{UniValue::VType::Array};
            // Messages gathered during a successful bump are returned and not thrown. The array is
            // pushed even when empty, as the result documentation promises the field.
            for (const bilingual_str& error : errors) result_errors.push_back(error.original);
            result.push_kv("errors", std::move(result_errors));
            return result;
        },
    };
}

// The names here must stay exactly as bumpfee_helper compares them: a misspelt "psbtbumpfee" would
// yield a command that signs and commits.
RPCHelpMan bumpfee() { return bumpfee_helper("bumpfee"); }
RPCHelpMan psbtbumpfee() { return bumpfee_helper("psbtbumpfee"); }

} // namespace wallet
