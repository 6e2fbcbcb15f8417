/*
 * Judges each input of a partially signed transaction by trying to finish it with an empty signing
 * provider, and reads the next role from what that attempt reports missing. The whole takes the
 * least advanced role among its inputs. When the spent output of every input is known, the fee
 * follows from the amounts, and a second signing pass fills in a copy of the transaction to
 * measure it. A bad amount or output reference discards all partial results and leaves an error
 * text.
 */
#include <node/psbt.h>

#include <coins.h>
#include <consensus/tx_verify.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <tinyformat.h>
#include <util/check.h>

#include <algorithm>

namespace node {

std::string PSBTRoleName(PSBTRole role)
{
    switch (role) {
    case PSBTRole::CREATOR: return "creator";
    case PSBTRole::UPDATER: return "updater";
    case PSBTRole::SIGNER: return "signer";
    case PSBTRole::FINALIZER: return "finalizer";
    case PSBTRole::EXTRACTOR: return "extractor";
    }
    // Reached only with a value outside the enum. Without a default label, a compiler can warn
    // when a new role has no case.
    Assert(false);
    return {};
}

// psbtx.tx must be set, and psbtx.inputs needs an entry for each transaction input, since the same
// index is used for both.
PSBTAnalysis AnalyzePSBT(PartiallySignedTransaction psbtx, unsigned int bytes_per_sigop)
{
    PSBTAnalysis result;
    const CMutableTransaction& tx = *psbtx.tx;
    result.inputs.resize(tx.vin.size());
    const PrecomputedTransactionData txdata = PrecomputePSBTData(psbtx);
    bool calc_fee = true;
    CAmount in_amt = 0;

    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        PSBTInput& input = psbtx.inputs[i];
        PSBTInputAnalysis& input_analysis = result.inputs[i];
        // The most advanced role is the starting point; it stays only if the input has its output
        // and verifies as signed.
        input_analysis.next = PSBTRole::EXTRACTOR;

        CTxOut utxo;
        if (psbtx.GetInputUTXO(utxo, i)) {
            // The sum is tested before it is stored, so in_amt never leaves the money range.
            if (!MoneyRange(utxo.nValue) || !MoneyRange(in_amt + utxo.nValue)) {
                result.SetInvalid(tinyformat::format("PSBT is not valid. Input %u has invalid value", i));
                return result;
            }
            in_amt += utxo.nValue;
            input_analysis.has_utxo = true;
        } else {
            // The full previous transaction is present but has no such output: with 2 outputs,
            // index 2 is already out of range. Adding data cannot cure this, unlike an output that
            // is merely absent.
            if (input.non_witness_utxo && tx.vin[i].prevout.n >= input.non_witness_utxo->vout.size()) {
                result.SetInvalid(tinyformat::format("PSBT is not valid. Input %u specifies invalid prevout", i));
                return result;
            }
            input_analysis.has_utxo = false;
            input_analysis.is_final = false;
            input_analysis.next = PSBTRole::UPDATER;
            calc_fee = false;
        }

        if (!utxo.IsNull() && utxo.scriptPubKey.IsUnspendable()) {
            result.SetInvalid(tinyformat::format("PSBT is not valid. Input %u spends unspendable output", i));
            return result;
        }

        if (PSBTInputSignedAndVerified(psbtx, i, &txdata)) {
            // Without its output the input keeps the UPDATER role set above and is not called
            // final.
            if (input_analysis.has_utxo) input_analysis.is_final = true;
        } else {
            input_analysis.is_final = false;
            SignatureData outdata;
            // The empty provider contributes no keys or scripts, so success means the PSBT already
            // carries everything and only finalizing is left. On failure outdata lists the gaps.
            const common::PSBTError ret = SignPSBTInput(EMPTY_PROVIDER, psbtx, i, &txdata, std::nullopt, &outdata, true);
            if (ret == common::PSBTError::Ok) {
                input_analysis.next = PSBTRole::FINALIZER;
            } else {
                input_analysis.missing_pubkeys = outdata.missing_pubkey_ids;
                input_analysis.missing_redeemscript = outdata.missing_redeem_script_id;
                input_analysis.missing_witnessscript = outdata.missing_witness_script_hash;
                input_analysis.missing_signatures = outdata.missing_signature_ids;
                // With signatures alone missing, a signer can act. If anything else is missing, or
                // the attempt failed without naming a signature, more data has to come first.
                if (outdata.missing_pubkey_ids.empty() && outdata.missing_redeem_script_id.IsNull() &&
                    outdata.missing_witness_script_hash.IsNull() && !outdata.missing_signature_ids.empty()) {
                    input_analysis.next = PSBTRole::SIGNER;
                } else {
                    input_analysis.next = PSBTRole::UPDATER;
                }
            }
        }
    }

    if (tx.vin.empty()) {
        result.next = PSBTRole::EXTRACTOR;
    } else {
        // Inputs at EXTRACTOR, SIGNER and FINALIZER give SIGNER. The empty case is split off above
        // because min_element would return end(), which must not be dereferenced.
        result.next = std::min_element(result.inputs.begin(), result.inputs.end(),
                                       [](const auto& a, const auto& b) { return a.next < b.next; })
                          ->next;
        Assert(result.next > PSBTRole::CREATOR);
    }

    if (!calc_fee) return result;

    CAmount out_amt = 0;
    for (const CTxOut& out : tx.vout) {
        // -1 is outside the money range, so once set it fails this test for each later output and
        // survives until the check after the loop.
        if (!MoneyRange(out_amt) || !MoneyRange(out.nValue) || !MoneyRange(out_amt + out.nValue)) {
            out_amt = -1;
        } else {
            out_amt += out.nValue;
        }
    }
    if (!MoneyRange(out_amt)) {
        result.SetInvalid("PSBT is not valid. Output amount invalid");
        return result;
    }
    // Inputs of 50000 and 30000 with outputs of 79000 leave a fee of 1000; at 200 virtual bytes
    // that is a rate of 5 per byte.
    const CAmount fee = in_amt - out_amt;
    result.fee = fee;

    // Size of the finished transaction: placeholder signatures where none yet.
    CMutableTransaction mtx(tx);
    CCoinsView view_dummy;
    CCoinsViewCache view(&view_dummy);
    bool success = true;
    for (unsigned int i = 0; i < tx.vin.size() && success; ++i) {
        PSBTInput& input = psbtx.inputs[i];
        CTxOut newutxo;
        // One input that cannot be completed even this way drops the size and the rate; the fee
        // set above remains.
        if (SignPSBTInput(EMPTY_PROVIDER, psbtx, i, nullptr, std::nullopt, nullptr, true) != common::PSBTError::Ok ||
            !psbtx.GetInputUTXO(newutxo, i)) {
            success = false;
            break;
        }
        mtx.vin[i].scriptSig = input.final_scriptSig;
        mtx.vin[i].scriptWitness = input.final_scriptwitness;
        // Counting signature operations looks up the spent scripts in this view, so the coins must
        // be in it first.
        view.AddCoin(tx.vin[i].prevout, Coin(newutxo, 1, false), true);
    }
    if (success) {
        const CTransaction ctx{mtx};
        const int64_t sigop_cost = GetTransactionSigOpCost(ctx, view, SIGNING_VERIFY_FLAGS);
        const size_t size = GetVirtualTransactionSize(ctx, sigop_cost, bytes_per_sigop);
        result.estimated_vsize = size;
        result.estimated_feerate = CFeeRate(fee, static_cast<int32_t>(size));
    }
    return result;
}

} // namespace node
