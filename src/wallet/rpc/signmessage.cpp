// Signing a message with the key of one of the wallet's legacy addresses.
#include <wallet/rpc/signmessage.h>

#include <common/signmessage.h>
#include <key_io.h>
#include <rpc/protocol.h>
#include <rpc/util.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <string>
#include <variant>

namespace wallet {

namespace {

// The compressed P2PKH address of the secret 1 on the main network.
const std::string EXAMPLE_ADDRESS{"XmN7PQYWKn5MJFna5fRYgP6mxT2F7xpekE"};

} // namespace

// Signs with the key behind a pay-to-pubkey-hash address. The address is narrowed step by step,
// from text to destination to key hash, with a separate error code for text that is no address and
// for an address of another kind, before the wallet is asked to sign.
RPCHelpMan signmessage()
{
    return RPCHelpMan{
        "signmessage",
        "Sign a message with the private key of an address" + PassphraseHelpNote,
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The veltrix address to use for the private key."},
            {"message", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The message to create a signature of."},
        },
        RPCResult{RPCResult::Type::STR, "signature", "The signature of the message encoded in base 64"},
        RPCExamples{"\nUnlock the wallet for 30 seconds\n" + HelpExampleCli("walletpassphrase", "\"mypassphrase\" 30") +
                    "\nCreate the signature\n" +
                    HelpExampleCli("signmessage", "\"" + EXAMPLE_ADDRESS + "\" \"my message\"") +
                    "\nVerify the signature\n" +
                    HelpExampleCli("verifymessage", "\"" + EXAMPLE_ADDRESS + "\" \"signature\" \"my message\"") +
                    "\nAs a JSON-RPC call\n" +
                    HelpExampleRpc("signmessage", "\"" + EXAMPLE_ADDRESS + "\", \"my message\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            // Held from the lock check to the signature so that no relock
            // can come between them.
            LOCK(pwallet->m_wallet_mutex);
            RequireUnlockedWallet(*pwallet);

            const std::string address{request.params[0].get_str()};
            const std::string message{request.params[1].get_str()};

            // Undecodable text gives an invalid destination and not an exception, so it has to be
            // tested before use.
            const CTxDestination dest{DecodeDestination(address)};
            if (!IsValidDestination(dest)) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Invalid address");
            // get_if gives null when the variant holds another kind of destination. A script hash
            // or witness address is thus valid above but refused here, because only a PKHash is
            // accepted for signing.
            const PKHash* pkhash{std::get_if<PKHash>(&dest)};
            if (!pkhash) throw JSONRPCError(RPC_ERR_TYPE, "Address does not refer to key");

            std::string signature;
            // The outcome is in the return value and the text in signature, which is returned only
            // after both checks below have passed.
            const SigningResult result{pwallet->SignMessage(message, *pkhash, signature)};
            // A failed signing gets its own code, the one also used for an invalid address; the
            // remaining failures share the general wallet error.
            if (result == SigningResult::SIGN_FAILED) {
                throw JSONRPCError(RPC_ERR_NOT_FOUND, SigningResultString(result));
            }
            if (result != SigningResult::OK) throw JSONRPCError(RPC_ERR_WALLET, SigningResultString(result));
            return signature;
        },
    };
}

} // namespace wallet
