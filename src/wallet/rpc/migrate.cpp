// Bringing a legacy wallet file forward: the command around the wallet
// core's migration.
#include <wallet/rpc/wallet.h>

#include <rpc/protocol.h>
#include <rpc/util.h>
#include <support/allocators/secure.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/migrate_wallet.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <optional>
#include <string>

namespace wallet {

// Turns the two optional arguments into a wallet name and a passphrase, hands both to
// MigrateWalletByName and maps its outcome to JSON. A refused name or a failed migration leaves by
// an exception before the result object is built, so a caller never gets a partial answer.
RPCHelpMan migratewallet()
{
    return RPCHelpMan{
        "migratewallet",
        "Migrate the wallet to a descriptor wallet.\n"
        "A new wallet backup will need to be made.\n"
        "\nThe migration process will create a backup of the wallet before migrating. This backup\n"
        "file will be named <wallet name>_<timestamp>.legacy.bak and can be found in the wallet\n"
        "directory. In the event of an incorrect migration, the backup can be restored using restorewallet.\n"
        "\nEncrypted wallets must have the passphrase provided as an argument to this call.\n"
        "\nThis RPC may take a long time to complete. Increasing the RPC client timeout is recommended.",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::DefaultHint{"the wallet name from the RPC endpoint"},
             "The name of the wallet to migrate. If provided both here and in the RPC endpoint, the two must be "
             "identical."},
            {"passphrase", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "The wallet passphrase"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "wallet_name", "The name of the primary migrated wallet"},
                      {RPCResult::Type::STR, "watchonly_name", /*optional=*/true,
                       "The name of the migrated wallet containing the watchonly scripts"},
                      {RPCResult::Type::STR, "solvables_name", /*optional=*/true,
                       "The name of the migrated wallet containing solvable but not watched scripts"},
                      {RPCResult::Type::STR, "backup_path", "The location of the backup of the original wallet"},
                  }},
        RPCExamples{HelpExampleCli("migratewallet", "") + HelpExampleRpc("migratewallet", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // An omitted argument becomes nullopt while an empty string stays a value, so
            // ResolveWalletName can tell "not given" from "given as empty".
            const std::optional<std::string> given{request.params[0].is_null()
                                                       ? std::nullopt
                                                       : std::optional<std::string>{request.params[0].get_str()}};
            // Both sources of the name, argument and endpoint, end in this one string, so the
            // check below covers either.
            const std::string wallet_name{ResolveWalletName(request, given)};
            // A path ends at its first zero byte: refused before any file is touched.
            if (wallet_name.find('\0') != std::string::npos) {
                throw JSONRPCError(RPC_ERR_PARAMETER, "Wallet name must not contain a null character");
            }

            SecureString passphrase;
            // Reserving before the assignment means that a passphrase of up to 100 characters is
            // written into one buffer, with no regrowth that would copy it to another.
            passphrase.reserve(100);
            // Without the argument the passphrase stays empty, so omitting it and passing "" look
            // the same to the migration.
            if (!request.params[1].is_null()) {
                // Bound by reference so that no further plain std::string copy of the passphrase
                // is made here. Passing pointer and length keeps zero bytes inside the text, where
                // a C string would end at the first.
                const std::string& text{request.params[1].get_str()};
                passphrase.assign(text.data(), text.size());
            }

            WalletContext& context{RequireWalletContext(request.context)};
            const util::Result<MigrationResult> res{MigrateWalletByName(wallet_name, passphrase, context)};
            // Must come before the first use of res->, since a failed Result holds no value. The
            // untranslated text of the error is what goes to the client.
            if (!res) throw JSONRPCError(RPC_ERR_WALLET, util::ErrorString(res).original);

            UniValue result{UniValue::VType::Object};
            result.push_kv("wallet_name", res->wallet_name);
            // The two extra wallets are optional: a null pointer leaves the key out of the object
            // instead of giving an empty name, as the optional marks in the result description
            // promise.
            if (res->watchonly_wallet) result.push_kv("watchonly_name", res->watchonly_wallet->GetName());
            if (res->solvables_wallet) result.push_kv("solvables_name", res->solvables_wallet->GetName());
            result.push_kv("backup_path", fs::PathToUtf8(res->backup_path));
            return result;
        },
    };
}

} // namespace wallet
