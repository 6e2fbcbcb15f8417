// Signing what others built with the wallet's keys: a PSBT (update, sign,
// finalize) and a raw transaction with its per-input errors.
#include <wallet/rpc/spend.h>

#include <coins.h>
#include <core_io.h>
#include <interfaces/chain.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/util.h>
#include <streams.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <map>
#include <span>
#include <optional>
#include <string>

namespace wallet {

namespace {

// Shared by the help of both commands. It starts with a line break because it is appended directly
// to "Must be one of".
const std::string SIGHASH_NAMES{"\n"
                                "       \"DEFAULT\"\n"
                                "       \"ALL\"\n"
                                "       \"NONE\"\n"
                                "       \"SINGLE\"\n"
                                "       \"ALL|ANYONECANPAY\"\n"
                                "       \"NONE|ANYONECANPAY\"\n"
                                "       \"SINGLE|ANYONECANPAY\""};

// Reads an optional flag whose default is true: null, meaning omitted, gives true, and otherwise
// the boolean itself decides. A value of another type makes get_bool throw, so a string such as
// "false" is an error and does not count as false.
bool TrueUnlessFalse(const UniValue& value)
{
    return value.is_null() || value.get_bool();
}

} // namespace

// Serializes the PSBT into a byte stream and encodes those bytes as base64, the text form that
// walletprocesspsbt also takes as input. The cast only views the stream's bytes as unsigned char
// for the encoder, so the span must not outlive the stream.
std::string EncodePSBT(const PartiallySignedTransaction& psbtx)
{
    DataStream ss;
    psbtx.Serialize(ss);
    return EncodeBase64(std::span{reinterpret_cast<const unsigned char*>(ss.data()), ss.size()});
}

// Decodes the PSBT into a local object, lets FillPSBT work on it in place under the wallet lock,
// then encodes that same object for the reply. The network transaction is added only when FillPSBT
// leaves the PSBT complete; an incomplete one is a normal result, not an error, so it can be
// passed on to another signer.
RPCHelpMan walletprocesspsbt()
{
    return RPCHelpMan{
        "walletprocesspsbt",
        "Update a PSBT with input information from our wallet and then sign inputs\n"
        "that we can sign for." +
            PassphraseHelpNote,
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The transaction base64 string"},
            {"sign", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Also sign the transaction when updating (requires wallet to be unlocked)"},
            // The body reads the raw value (null when omitted): the default
            // shown is a hint, not a sighash name.
            {"sighashtype", RPCArg::Type::STR, RPCArg::Default{"DEFAULT for Taproot, ALL otherwise"},
             "The signature hash type to sign with if not specified by the PSBT. Must be one of" + SIGHASH_NAMES},
            {"bip32derivs", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Include BIP 32 derivation paths for public keys if we know them"},
            {"finalize", RPCArg::Type::BOOL, RPCArg::Default{true}, "Also finalize inputs if possible"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "psbt", "The base64-encoded partially signed transaction"},
                      {RPCResult::Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
                      {RPCResult::Type::STR_HEX, "hex", /*optional=*/true,
                       "The hex-encoded network transaction if complete"},
                  }},
        RPCExamples{HelpExampleCli("walletprocesspsbt", "\"psbt\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The shared pointer keeps the wallet alive until the handler returns; the reference
            // below depends on it.
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            const CWallet& wallet{*pwallet};
            // Sign against the wallet's view of the current tip.
            pwallet->WaitForChainSync();

            PartiallySignedTransaction psbtx;
            std::string error;
            if (!DecodeBase64PSBT(psbtx, request.params[0].get_str(), error)) {
                throw JSONRPCError(RPC_ERR_DECODE, "TX decode failed " + error);
            }
            // After the decoding, so that a bad PSBT is reported first.
            const std::optional<int> sighash_type{ParseSighashString(request.params[2])};
            // These three flags default to true, so a call with the PSBT alone updates, signs,
            // adds derivation paths and finalizes where it can.
            const bool sign{TrueUnlessFalse(request.params[1])};
            const bool bip32derivs{TrueUnlessFalse(request.params[3])};
            const bool finalize{TrueUnlessFalse(request.params[4])};
            bool complete{true};
            {
                TestHold(request, "walletprocesspsbt");
                // The inner scope keeps the lock to the part that needs the wallet. Waiting for
                // the chain and decoding come before it, and encoding and extraction after it, as
                // they work on local data.
                LOCK(wallet.m_wallet_mutex);
                // Only signing asks for an unlocked wallet; with sign set to false a locked one
                // can still update the PSBT. The check shares the lock with FillPSBT, so the
                // wallet cannot be relocked between the two.
                if (sign) RequireUnlockedWallet(wallet);
                // A returned value is an error and an empty optional means success. The sighash
                // type is passed on as an optional, so an omitted argument remains distinct from a
                // chosen type.
                if (const auto err{wallet.FillPSBT(psbtx, complete, sighash_type, sign, bip32derivs, nullptr, finalize)}) {
                    throw JSONRPCPSBTError(*err);
                }
            }

            UniValue result{UniValue::VType::Object};
            // Encoded before psbtx is handed to FinalizeAndExtractPSBT below, so the text shows
            // the state FillPSBT left. With finalize set to false the reply can therefore hold a
            // PSBT that is not finalized next to the finished hex.
            result.push_kv("psbt", EncodePSBT(psbtx));
            result.push_kv("complete", complete);
            if (complete) {
                CMutableTransaction mtx;
                // A complete PSBT is expected to finalize. If it does not, CHECK_NONFATAL throws
                // an internal error to the client instead of ending the process, and no hex is
                // returned from a half-filled mtx.
                CHECK_NONFATAL(FinalizeAndExtractPSBT(psbtx, mtx));
                result.push_kv("hex", EncodeHexTx(CTransaction{mtx}));
            }
            return result;
        },
    };
}

// Collects the coins that the inputs spend, from the chain and from the caller's prevtxs, and
// signs the decoded transaction against them. Inputs that cannot be signed do not throw here:
// their errors are gathered and reported beside the transaction with its completeness flag.
RPCHelpMan signrawtransactionwithwallet()
{
    return RPCHelpMan{
        "signrawtransactionwithwallet",
        "Sign inputs for raw transaction (serialized, hex-encoded).\n"
        "The second optional argument (may be null) is an array of previous transaction outputs that\n"
        "this transaction depends on but may not yet be in the block chain." +
            PassphraseHelpNote,
        {
            {"hexstring", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The transaction hex string"},
            {"prevtxs", RPCArg::Type::ARR, RPCArg::Optional::OMITTABLE, "The previous dependent transaction outputs",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTABLE, "",
                  {
                      {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
                      {"vout", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The output number"},
                      {"scriptPubKey", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The output script"},
                      {"redeemScript", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE,
                       "(required for P2SH) redeem script"},
                      {"witnessScript", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE,
                       "(required for P2WSH or P2SH-P2WSH) witness script"},
                      {"amount", RPCArg::Type::AMOUNT, RPCArg::Optional::OMITTABLE,
                       "(required for Segwit inputs) the amount spent"},
                  }},
             }},
            // The body reads the raw value (null when omitted): the default
            // shown is a hint, not a sighash name.
            {"sighashtype", RPCArg::Type::STR, RPCArg::Default{"DEFAULT for Taproot, ALL otherwise"},
             "The signature hash type. Must be one of" + SIGHASH_NAMES},
        },
        SignedRawTransactionResultDoc(),
        RPCExamples{HelpExampleCli("signrawtransactionwithwallet", "\"myhex\"") +
                    HelpExampleRpc("signrawtransactionwithwallet", "\"myhex\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            if (!pwallet) return UniValue{};

            CMutableTransaction mtx;
            // Only the witness-aware format is tried. There a zero input count reads as the segwit
            // marker, so a transaction without inputs can fail to decode, which is why the message
            // mentions inputs.
            if (!DecodeHexTx(mtx, request.params[0].get_str(), /*try_no_witness=*/false, /*try_witness=*/true)) {
                throw JSONRPCError(RPC_ERR_DECODE, "TX decode failed. Make sure the tx has at least one input.");
            }

            // Held from the unlock check through the signing, so that the keys stay available in
            // between.
            LOCK(pwallet->m_wallet_mutex);
            RequireUnlockedWallet(*pwallet);

            // One entry per distinct outpoint, however often it is spent.
            std::map<COutPoint, Coin> coins;
            // Indexing creates an empty coin per outpoint, and these keys tell findCoins what to
            // look up. An outpoint that is not found keeps its empty coin, which counts as spent.
            for (const CTxIn& txin : mtx.vin) coins[txin.prevout];
            pwallet->chain().findCoins(coins);
            // Runs after the chain lookup, on the same map, so the caller can supply outputs that
            // the chain does not know yet.
            ParsePrevouts(request.params[1], nullptr, coins);

            // Here an omitted type collapses to 0, unlike in walletprocesspsbt, which passes the
            // empty optional on.
            const int sighash{ParseSighashString(request.params[2]).value_or(0)};

            std::map<int, bilingual_str> input_errors;
            const bool complete{pwallet->SignTransactionWithCoins(mtx, coins, sighash, input_errors)};
            UniValue result{UniValue::VType::Object};
            SignTransactionResultToJSON(mtx, complete, coins, input_errors, result);
            return result;
        },
    };
}

} // namespace wallet
