/*
 * Replaces an unconfirmed wallet transaction with one that spends the same inputs and pays a
 * higher fee. The work runs in three calls: CreateBumpTransaction builds an unsigned replacement,
 * SignTransaction signs it, and CommitTransaction records it and links it to the original. Each
 * takes the wallet lock for itself, so the wallet can change between them, and the commit
 * therefore repeats the precondition checks. Failures are told by a BumpResult together with text
 * added to the caller's errors, and the commit refuses to start while that list holds anything.
 */
#include <wallet/feebumper.h>

#include <addresstype.h>
#include <coins.h>
#include <interfaces/chain.h>
#include <policy/policy.h>
#include <psbt.h>
#include <script/interpreter.h>
#include <serialize.h>
#include <util/moneystr.h>
#include <wallet/coincontrol.h>
#include <wallet/fees.h>
#include <wallet/receive.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <map>
#include <utility>

namespace wallet::feebumper {
namespace {

// The largest ECDSA signature with its hash-type byte.
constexpr int64_t MAX_ECDSA_SIGNATURE_SIZE{72};

// Returns the result it was given, so that a caller can record the text and leave in a single
// return statement.
BumpResult Fail(std::vector<bilingual_str>& errors, BumpResult result, std::string text)
{
    errors.push_back(Untranslated(std::move(text)));
    return result;
}

} // namespace

namespace detail {

// The verification's own answer does not matter: it only has to run the
// checks.
int64_t MaxForeignInputWeight(const CTransaction& tx, unsigned int index, const CTxOut& spent,
                              const PrecomputedTransactionData& txdata)
{
    // Weighs the input as signed now, then swaps the weight of the signatures seen for the largest
    // they could have, since a new signature may be longer. For example, a 41-byte input with a
    // 107-byte witness stack weighs 4 * 41 + 107 = 271; with one recorded signature of weight 71
    // the result is 271 + 72 - 71 = 272.
    const CTxIn& txin{tx.vin[index]};
    const int64_t weight{4 * static_cast<int64_t>(GetSerializeSize(txin)) +
                         static_cast<int64_t>(GetSerializeSize(txin.scriptWitness.stack))};
    SignatureWeights weights;
    const GenericTransactionSignatureChecker<CTransaction> tx_checker{&tx, index, spent.nValue, txdata,
                                                                      MissingDataBehavior::FAIL};
    // Wraps the real checker and notes the signatures the script run presents, filling weights as
    // a side effect. The sum below must therefore come after VerifyScript.
    const SignatureWeightChecker checker{weights, tx_checker};
    (void)VerifyScript(txin.scriptSig, spent.scriptPubKey, &txin.scriptWitness, STANDARD_SCRIPT_VERIFY_FLAGS, checker);
    return weight + MAX_ECDSA_SIGNATURE_SIZE * weights.m_signature_count - weights.m_signature_weight;
}

} // namespace detail

// The first failed check decides the result, so at most one message is added. The callers here
// hold m_wallet_mutex, which keeps wtx and the wallet's view of its spends stable during the
// checks.
BumpResult CheckBumpPreconditions(const CWallet& wallet, const CWalletTx& wtx, bool require_owned_inputs,
                                  std::vector<bilingual_str>& errors)
{
    if (wallet.HasSpentOutputs(*wtx.tx)) {
        return Fail(errors, BumpResult::BAD_PARAMETER, "Transaction has descendants in the wallet");
    }
    if (wallet.chain().hasDescendantsInMempool(wtx.GetHash())) {
        return Fail(errors, BumpResult::BAD_PARAMETER, "Transaction has descendants in the mempool");
    }
    // Depth is positive for a mined transaction and negative for one in conflict with a mined one;
    // only 0, unconfirmed, can still be replaced.
    if (wallet.GetTxChainDepth(wtx) != 0) {
        return Fail(errors, BumpResult::WALLET_FAILURE,
                    "Transaction has been mined, or is conflicted with a mined transaction");
    }
    if (const auto it{wtx.mapValue.find("replaced_by_txid")}; it != wtx.mapValue.end()) {
        return Fail(errors, BumpResult::WALLET_FAILURE,
                    tinyformat::format("Cannot bump transaction %s which was already bumped by transaction %s",
                              wtx.GetHash().ToString(), it->second));
    }
    if (require_owned_inputs && !AllInputsOwned(wallet, *wtx.tx)) {
        return Fail(errors, BumpResult::WALLET_FAILURE, "Transaction contains inputs that don't belong to this wallet");
    }
    return BumpResult::OK;
}

// Turns a rate into a total fee and leaves the remaining limits to CheckNewTotalFee. At 5000 per
// 1000 vbytes, a size of 200 and a combined bump fee of 300, the total passed on is 1000 + 300 =
// 1300.
BumpResult CheckNewFeeRate(const CWallet& wallet, const CMutableTransaction& mtx, const CFeeRate& new_feerate,
                           int64_t maxtxsize, CAmount old_fee, std::vector<bilingual_str>& errors)
{
    interfaces::Chain& chain{wallet.chain()};
    const CFeeRate min_mempool_feerate{chain.mempoolMinFee()};
    if (new_feerate.GetFeePerKvB() < min_mempool_feerate.GetFeePerKvB()) {
        return Fail(errors, BumpResult::WALLET_FAILURE,
                    tinyformat::format("New fee rate (%s) is lower than the minimum fee rate (%s) to get into the mempool -- ",
                              FormatMoney(new_feerate.GetFeePerKvB()), FormatMoney(min_mempool_feerate.GetFeePerKvB())));
    }

    std::vector<COutPoint> outpoints;
    outpoints.reserve(mtx.vin.size());
    for (const CTxIn& txin : mtx.vin) outpoints.push_back(txin.prevout);
    // The extra fee needed to lift unconfirmed ancestors of the inputs to the new rate. It is
    // computed for all inputs together, so an ancestor they share is not paid for twice.
    const std::optional<CAmount> combined_bump_fee{chain.calculateCombinedBumpFee(outpoints, new_feerate)};
    if (!combined_bump_fee) {
        return Fail(errors, BumpResult::WALLET_FAILURE,
                    "Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous cluster of "
                    "unconfirmed transactions.");
    }
    return CheckNewTotalFee(wallet, new_feerate.GetFee(static_cast<int32_t>(maxtxsize)) + *combined_bump_fee,
                            maxtxsize, old_fee, errors);
}

// A replacement has to pay the old fee plus the relay increment for its own size. With an old fee
// of 1000, a size of 200 and an increment of 1000 per 1000 vbytes, the minimum is 1000 + 200 =
// 1200, and exactly 1200 passes. The wallet's required fee and m_max_tx_fee are likewise inclusive
// limits.
BumpResult CheckNewTotalFee(const CWallet& wallet, CAmount new_total_fee, int64_t maxtxsize, CAmount old_fee,
                            std::vector<bilingual_str>& errors)
{
    const auto size{static_cast<int32_t>(maxtxsize)};
    const CAmount incremental_fee{wallet.chain().relayIncrementalFee().GetFee(size)};
    const CAmount min_total_fee{old_fee + incremental_fee};
    if (new_total_fee < min_total_fee) {
        return Fail(errors, BumpResult::BAD_PARAMETER,
                    tinyformat::format("Insufficient total fee %s, must be at least %s (oldFee %s + incrementalFee %s)",
                              FormatMoney(new_total_fee), FormatMoney(min_total_fee), FormatMoney(old_fee),
                              FormatMoney(incremental_fee)));
    }
    const CAmount required_fee{ComputeRequiredFee(wallet, static_cast<uint32_t>(maxtxsize))};
    if (new_total_fee < required_fee) {
        return Fail(errors, BumpResult::BAD_PARAMETER,
                    tinyformat::format("Insufficient total fee (cannot be less than required fee %s)", FormatMoney(required_fee)));
    }
    if (new_total_fee > wallet.m_max_tx_fee) {
        return Fail(errors, BumpResult::WALLET_FAILURE,
                    tinyformat::format("Specified or calculated fee %s is too high (cannot be higher than -maxtxfee %s)",
                              FormatMoney(new_total_fee), FormatMoney(wallet.m_max_tx_fee)));
    }
    return BumpResult::OK;
}

CFeeRate EstimateBumpFeeRate(const CWallet& wallet, const CWalletTx& wtx, CAmount old_fee,
                             const CCoinControl& coin_control)
{
    const int64_t size{GetVirtualTransactionSize(*wtx.tx, 0, 0)};
    // Integer division rounds down, so 1 is added to keep the base above the old rate: a fee of
    // 1000 over 141 vbytes gives 7092 + 1 = 7093. The larger of the node's and the wallet's
    // increment goes on top.
    const CAmount base{old_fee * 1000 / size + 1};
    const CFeeRate node_incremental{wallet.chain().relayIncrementalFee()};
    const CFeeRate increment{std::max(node_incremental, WALLET_MIN_INCREMENTAL_FEERATE) == node_incremental
                                 ? node_incremental
                                 : WALLET_MIN_INCREMENTAL_FEERATE};
    const CFeeRate rate{base + increment.GetFeePerKvB()};
    // The rate the wallet would choose for a fresh payment is a lower bound, so a bump made after
    // fees have risen does not stop at the minimum step.
    const CFeeRate floor{ChooseFeeRate(wallet, coin_control)};
    return floor > rate ? floor : rate;
}

// A yes or no for the moment of the call; the reason for a no is dropped. It demands that all
// inputs are the wallet's, so it can refuse a transaction that CreateBumpTransaction accepts with
// require_owned_inputs false.
bool CanBumpTransaction(const CWallet& wallet, const Txid& txid)
{
    LOCK(wallet.m_wallet_mutex);
    const CWalletTx* wtx{wallet.GetWalletTx(txid)};
    if (!wtx) return false;
    std::vector<bilingual_str> errors;
    return CheckBumpPreconditions(wallet, *wtx, /*require_owned_inputs=*/true, errors) == BumpResult::OK;
}

// old_fee is set as soon as it is known, so later failures can leave it filled in. new_fee and mtx
// are written only on success. The caller's coin_control stays unchanged because the work is done
// on a copy.
BumpResult CreateBumpTransaction(CWallet& wallet, const Txid& txid, const CCoinControl& coin_control,
                                 std::vector<bilingual_str>& errors, CAmount& old_fee, CAmount& new_fee,
                                 CMutableTransaction& mtx, bool require_owned_inputs,
                                 const std::vector<CTxOut>& new_outputs, std::optional<uint32_t> original_change_index)
{
    // The index points into the old outputs, so it would have no meaning for a replacement set.
    if (!new_outputs.empty() && original_change_index) {
        return Fail(errors, BumpResult::BAD_PARAMETER,
                    "The options 'outputs' and 'original_change_index' are incompatible. You can only either "
                    "specify a new set of outputs, or designate a change output to be recycled.");
    }
    CCoinControl new_coin_control{coin_control};

    LOCK(wallet.m_wallet_mutex);
    errors.clear();
    const auto it{wallet.mapWallet.find(txid)};
    if (it == wallet.mapWallet.end()) {
        return Fail(errors, BumpResult::UNKNOWN_TRANSACTION, "Invalid or non-wallet transaction id");
    }
    const CWalletTx& wtx{it->second};
    const CTransaction& old_tx{*wtx.tx};
    if (original_change_index && *original_change_index >= old_tx.vout.size()) {
        return Fail(errors, BumpResult::BAD_PARAMETER, "Change position is out of range");
    }

    // Each outpoint is entered with an empty coin for findCoins to fill in. One that is still null
    // afterwards was not found and is reported as spent. This happens before the precondition
    // checks, so a transaction failing both gets that answer.
    std::map<COutPoint, Coin> coins;
    for (const CTxIn& txin : old_tx.vin) coins[txin.prevout];
    wallet.chain().findCoins(coins);

    CAmount input_value{0};
    std::vector<CTxOut> spent_outputs;
    spent_outputs.reserve(old_tx.vin.size());
    for (const CTxIn& txin : old_tx.vin) {
        const Coin& coin{coins.at(txin.prevout)};
        if (coin.out.IsNull()) {
            return Fail(errors, BumpResult::OTHER_FAILURE,
                        tinyformat::format("%s:%u is already spent", txin.prevout.hash.GetHex(), txin.prevout.n));
        }
        PreselectedInput& input{new_coin_control.Select(txin.prevout)};
        // An input the wallet does not own needs its output supplied here, which marks it as
        // external and brings it into the weight loop below.
        if (!wallet.IsMine(txin.prevout)) input.SetTxOut(coin.out);
        input_value += coin.out.nValue;
        spent_outputs.push_back(coin.out);
    }

    PrecomputedTransactionData txdata;
    // The spent outputs must be in the order of old_tx.vin, as the loop above pushed them, because
    // signature hashing matches them to inputs by position.
    txdata.Init(old_tx, std::move(spent_outputs), /*force=*/true);
    for (unsigned int i = 0; i < old_tx.vin.size(); ++i) {
        const COutPoint& outpoint{old_tx.vin[i].prevout};
        if (!new_coin_control.IsExternalSelected(outpoint)) continue;
        new_coin_control.SetInputWeight(outpoint,
                                        detail::MaxForeignInputWeight(old_tx, i, coins.at(outpoint).out, txdata));
    }

    if (const BumpResult result{CheckBumpPreconditions(wallet, wtx, require_owned_inputs, errors)};
        result != BumpResult::OK) {
        return result;
    }

    CAmount output_value{0};
    for (const CTxOut& txout : old_tx.vout) output_value += txout.nValue;
    // Inputs of 100000 against outputs of 60000 and 39000 give an old fee of 1000. The old outputs
    // are used even when new_outputs replaces them.
    old_fee = input_value - output_value;

    std::vector<CRecipient> recipients;
    CAmount new_output_value{0};
    const std::vector<CTxOut>& kept_outputs{new_outputs.empty() ? old_tx.vout : new_outputs};
    for (size_t i = 0; i < kept_outputs.size(); ++i) {
        const CTxOut& txout{kept_outputs[i]};
        CTxDestination dest;
        ExtractDestination(txout.scriptPubKey, dest);
        // A given index overrules the wallet's own judgement: with index 1, output 0 is a
        // recipient even if IsChange would say otherwise. A change output passes on only its
        // destination; its amount is worked out again when the replacement is built.
        const bool is_change{original_change_index ? i == *original_change_index : wallet.IsChange(txout)};
        if (is_change) {
            new_coin_control.m_change_destination = dest;
        } else {
            recipients.push_back(CRecipient{dest, txout.nValue, /*fSubtractFeeFromAmount=*/false});
        }
        new_output_value += txout.nValue;
    }
    // new_output_value counts change as well, so an old transaction with a single change output of
    // 50000 becomes a payment of 50000 to that address, less the fee.
    if (recipients.empty()) {
        if (std::holds_alternative<CNoDestination>(new_coin_control.m_change_destination)) {
            return Fail(errors, BumpResult::BAD_PARAMETER,
                        "Unable to create transaction. Transaction must have at least one recipient");
        }
        // Everything was change: the fee comes out of that one output.
        recipients.push_back(
            CRecipient{new_coin_control.m_change_destination, new_output_value, /*fSubtractFeeFromAmount=*/true});
        // The address is now the payment's target and must not serve as the change address too.
        new_coin_control.m_change_destination = CNoDestination{};
    }

    // A rate chosen by the caller is checked before anything is built. Old signatures are stripped
    // from the sizing copy so that the estimate rests on the signatures still to be made, and
    // external inputs use the weights set above.
    if (new_coin_control.m_fee_rate) {
        CMutableTransaction sizing{old_tx};
        for (CTxIn& txin : sizing.vin) {
            txin.scriptSig.clear();
            txin.scriptWitness.stack.clear();
        }
        sizing.vout = kept_outputs;
        const TxSize size{EstimateSignedTxSize(CTransaction{sizing}, wallet, &new_coin_control)};
        // A size that cannot be estimated must not reach the fee arithmetic.
        if (size.vsize < 0) {
            return Fail(errors, BumpResult::WALLET_FAILURE, "Missing solving data for estimating transaction size");
        }
        if (const BumpResult result{
                CheckNewFeeRate(wallet, sizing, *new_coin_control.m_fee_rate, size.vsize, old_fee, errors)};
            result != BumpResult::OK) {
            return result;
        }
    } else {
        new_coin_control.m_fee_rate = EstimateBumpFeeRate(wallet, wtx, old_fee, new_coin_control);
    }

    // Every old input again, in their order, so the replacement spends them all.
    for (const CTxIn& txin : old_tx.vin) new_coin_control.Select(txin.prevout);
    // The old inputs may not cover the higher fee, so more may be added. The depth of 1 restricts
    // those additions to confirmed coins, since a replacement should not bring in new unconfirmed
    // parents.
    new_coin_control.m_add_inputs = true;
    new_coin_control.m_min_depth = 1;

    auto res{CreateTransaction(wallet, recipients, /*change_pos=*/std::nullopt, new_coin_control, /*sign=*/false)};
    if (!res) {
        errors.push_back(Untranslated("Unable to create transaction.") + Untranslated(" ") + util::ErrorString(res));
        return BumpResult::WALLET_FAILURE;
    }
    // A default rate priced on the old size can leave a smaller replacement
    // below what relay demands, so the built one is checked in both paths.
    const TxSize built{EstimateSignedTxSize(*res->tx, wallet, &new_coin_control)};
    if (built.vsize < 0) {
        return Fail(errors, BumpResult::WALLET_FAILURE, "Missing solving data for estimating transaction size");
    }
    if (const BumpResult result{CheckNewTotalFee(wallet, res->fee, built.vsize, old_fee, errors)};
        result != BumpResult::OK) {
        return result;
    }
    new_fee = res->fee;
    mtx = CMutableTransaction{*res->tx};
    return BumpResult::OK;
}

// An external signer wallet goes through a PSBT: the first FillPSBT adds the data and key paths a
// device needs, the second asks for signatures. The order matters, as the signer works from what
// the first call filled in.
bool SignTransaction(CWallet& wallet, CMutableTransaction& mtx)
{
    LOCK(wallet.m_wallet_mutex);
    if (wallet.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
        PartiallySignedTransaction psbtx{mtx};
        bool complete{false};
        (void)wallet.FillPSBT(psbtx, complete, std::nullopt, /*sign=*/false, /*bip32derivs=*/true, nullptr,
                              /*finalize=*/true);
        // FillPSBT returns an optional error, so a true condition means failure. Whether enough
        // signatures came back is settled by FinalizeAndExtractPSBT, not by complete.
        if (wallet.FillPSBT(psbtx, complete, std::nullopt, /*sign=*/true, /*bip32derivs=*/false, nullptr,
                            /*finalize=*/true)) {
            return false;
        }
        return FinalizeAndExtractPSBT(psbtx, mtx);
    }
    return wallet.SignTransaction(mtx);
}

// Consumes mtx. BumpResult::OK can come with a message in errors, so a caller has to read both.
BumpResult CommitTransaction(CWallet& wallet, const Txid& txid, CMutableTransaction&& mtx,
                             std::vector<bilingual_str>& errors, Txid& bumped_txid)
{
    LOCK(wallet.m_wallet_mutex);
    if (!errors.empty()) return BumpResult::OTHER_FAILURE;
    const auto it{txid.IsNull() ? wallet.mapWallet.end() : wallet.mapWallet.find(txid)};
    if (it == wallet.mapWallet.end()) {
        return Fail(errors, BumpResult::OTHER_FAILURE, "Invalid or non-wallet transaction id");
    }
    const CWalletTx& old_wtx{it->second};
    // The wallet or mempool may have moved on since the replacement was built, for example by
    // mining the original. Ownership is not asked again, as that choice belonged to
    // CreateBumpTransaction.
    if (const BumpResult result{CheckBumpPreconditions(wallet, old_wtx, /*require_owned_inputs=*/false, errors)};
        result != BumpResult::OK) {
        return result;
    }

    CTransactionRef tx{std::make_shared<const CTransaction>(std::move(mtx))};
    // The replacement inherits copies of the original's metadata and order form, plus a link back
    // to it; the original's own map is not altered here.
    mapValue_t map_value{old_wtx.mapValue};
    map_value["replaces_txid"] = old_wtx.GetHash().ToString();
    std::vector<std::pair<std::string, std::string>> order_form{old_wtx.vOrderForm};
    wallet.CommitTransaction(tx, std::move(map_value), std::move(order_form));

    bumped_txid = tx->GetHash();
    // By now the replacement is committed, so a failure to mark the original cannot undo it. It is
    // added as a message and the new id is still returned.
    if (!wallet.MarkReplaced(old_wtx.GetHash(), bumped_txid)) {
        errors.push_back(
            Untranslated("Created new bumpfee transaction but could not mark the original transaction as replaced"));
    }
    return BumpResult::OK;
}

} // namespace wallet::feebumper
