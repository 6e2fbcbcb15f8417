/*
 * Adds one command that runs the program configured by -signer and returns the devices it reports.
 * A call reads the command line and the chain name from the request's context, lets the
 * enumeration fill a list, and copies the fingerprint and name of each device into the reply. A
 * missing setting or an exception during the enumeration leaves as an RPC error, so a reply never
 * holds part of a list.
 */
#include <rpc/external_signer.h>

#include <common/args.h>
#include <external_signer.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>

#include <json/univalue.h>

#include <exception>
#include <string>
#include <vector>

namespace {

RPCHelpMan enumeratesigners()
{
    return RPCHelpMan{
        "enumeratesigners",
        "Returns a list of external signers from -signer.",
        {},
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::ARR, "signers", "",
                 {
                     {RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::STR_HEX, "fingerprint", "Master key fingerprint"},
                          {RPCResult::Type::STR, "name", "Device name"},
                      }},
                 }},
            }},
        RPCExamples{HelpExampleCli("enumeratesigners", "") + HelpExampleRpc("enumeratesigners", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const ArgsManager& args = EnsureAnyArgs(request.context);
            const std::string command = args.GetArg("-signer").value_or("");
            // An absent option and an option set to an empty string both arrive here as an empty
            // command, and both are refused before a program is started.
            if (command.empty()) throw JSONRPCError(RPC_ERR_GENERAL, "Error: restart veltrixd with -signer=<cmd>");
            const std::string chain = args.GetChainTypeString();
            UniValue signers_res(UniValue::VType::Array);
            try {
                std::vector<ExternalSigner> signers;
                ExternalSigner::Enumerate(command, signers, chain);
                for (const ExternalSigner& signer : signers) {
                    UniValue signer_res(UniValue::VType::Object);
                    signer_res.push_kv("fingerprint", signer.m_fingerprint);
                    signer_res.push_kv("name", signer.m_name);
                    signers_res.push_back(std::move(signer_res));
                }
            } catch (const std::exception& e) {
                // The try block also covers the copying loop, so a std::exception from either step
                // reaches the client with its own text.
                throw JSONRPCError(RPC_ERR_GENERAL, e.what());
            }
            UniValue result(UniValue::VType::Object);
            result.push_kv("signers", std::move(signers_res));
            return result;
        },
    };
}

} // namespace

void RegisterSignerRPCCommands(CRPCTable& t)
{
    // Static because appendCommand is given the address of the element, which must stay valid
    // after this function returns.
    static const CRPCCommand commands[]{
        {"signer", &enumeratesigners},
    };
    for (const auto& c : commands) t.appendCommand(c.name, &c);
}
