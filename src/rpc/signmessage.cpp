/*
 * Defines two RPC commands on text messages that use no node state: one checks a base64 signature
 * against an address, the other makes such a signature from a private key given in the request.
 * Registration puts both in the command table, and each call then rebuilds the definition and runs
 * its handler. The handlers read their parameters by position and leave the cryptography to the
 * message helpers, whose outcome they turn into a result or an RPC error.
 */
#include <rpc/signmessage.h>

#include <common/signmessage.h>
#include <key.h>
#include <key_io.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <rpc/util.h>

#include <json/univalue.h>

#include <string>

namespace {

RPCHelpMan verifymessage()
{
    const std::string& addr{HELP_EXAMPLE_ADDRESSES[0]};
    return RPCHelpMan{
        "verifymessage",
        "Verify a signed message.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The veltrix address to use for the signature."},
            {"signature", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "The signature provided by the signer in base 64 encoding (see signmessage)."},
            {"message", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The message that was signed."},
        },
        RPCResult{RPCResult::Type::BOOL, "", "If the signature is verified or not."},
        RPCExamples{"\nUnlock the wallet for 30 seconds\n" + HelpExampleCli("walletpassphrase", "\"mypassphrase\" 30") +
                    "\nCreate the signature\n" + HelpExampleCli("signmessage", "\"" + addr + "\" \"my message\"") +
                    "\nVerify the signature\n" +
                    HelpExampleCli("verifymessage", "\"" + addr + "\" \"signature\" \"my message\"") +
                    "\nAs a JSON-RPC call\n" +
                    HelpExampleRpc("verifymessage", "\"" + addr + "\", \"signature\", \"my message\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::string& address{request.params[0].get_str()};
            const std::string& signature{request.params[1].get_str()};
            const std::string& message{request.params[2].get_str()};
            // Input that cannot be checked at all throws, with a text per cause, while a readable
            // signature that does not fit gives false. A client should therefore read an error as
            // no verdict, not as a failed verification.
            switch (MessageVerify(address, signature, message)) {
            case MessageVerifyResult::BAD_ADDRESS:
                throw JSONRPCError(RPC_ERR_NOT_FOUND, "Invalid address");
            case MessageVerifyResult::ADDRESS_WITHOUT_KEY:
                throw JSONRPCError(RPC_ERR_TYPE, "Address does not refer to key");
            case MessageVerifyResult::BAD_SIGNATURE_ENCODING:
                throw JSONRPCError(RPC_ERR_TYPE, "Malformed base64 encoding");
            // The signature decoded, but it yields either no public key or one that does not match
            // the address. A good signature checked against a message with one letter changed ends
            // here, as false and not as an error.
            case MessageVerifyResult::KEY_NOT_RECOVERED:
            case MessageVerifyResult::NOT_SIGNED_BY_ADDRESS:
                return false;
            case MessageVerifyResult::OK:
                return true;
            }
            // Reached only for a value outside the cases above. With no default label, the
            // compiler can still warn when a new enumerator is left unhandled.
            return false;
        }};
}

RPCHelpMan signmessagewithprivkey()
{
    return RPCHelpMan{
        "signmessagewithprivkey",
        "Sign a message with the private key of an address\n",
        {
            {"privkey", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The private key to sign the message with."},
            {"message", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The message to create a signature of."},
        },
        RPCResult{RPCResult::Type::STR, "signature", "The signature of the message encoded in base 64"},
        RPCExamples{"\nCreate the signature\n" + HelpExampleCli("signmessagewithprivkey", "\"privkey\" \"my message\"") +
                    "\nVerify the signature\n" +
                    HelpExampleCli("verifymessage", "\"" + HELP_EXAMPLE_ADDRESSES[0] + "\" \"signature\" \"my message\"") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("signmessagewithprivkey", "\"privkey\", \"my message\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::string& strPrivkey{request.params[0].get_str()};
            const std::string& strMessage{request.params[1].get_str()};
            const CKey key{DecodeSecret(strPrivkey)};
            // Tested before signing, so text that gives no usable key gets its own error and never
            // reaches MessageSign.
            if (!key.IsValid()) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Invalid private key");
            std::string signature;
            if (!MessageSign(key, strMessage, signature)) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Sign failed");
            return signature;
        }};
}

} // namespace

void RegisterSignMessageRPCCommands(CRPCTable& t)
{
    // Static because the table keeps a pointer to each element; with a local array those pointers
    // would dangle once this function returns.
    static const CRPCCommand commands[]{
        {"util", &verifymessage},
        {"util", &signmessagewithprivkey},
    };
    for (const auto& c : commands) t.appendCommand(c.name, &c);
}
