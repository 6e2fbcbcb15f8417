#include <wallet/rpc/backup.h>

#include <logging.h>
#include <rpc/protocol.h>
#include <rpc/util.h>
#include <util/fs.h>
#include <util/strencodings.h>
#include <util/subprocess.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace wallet {

namespace {

// The operating system ends a path at its first zero byte: such a path would
// reach another file than the one named.
void RequireNoNullBytePath(const std::string& path)
{
    if (path.find('\0') != std::string::npos) {
        throw JSONRPCError(RPC_ERR_PARAMETER, "Path must not contain a null character");
    }
}

// The file a backup into a directory gets: the last component of the
// wallet's name, never a path; the unnamed wallet's is "default_wallet".
std::string BackupFileName(const std::string& wallet_name)
{
    fs::path name{fs::PathFromUtf8(wallet_name)};
    // "a/b/" names the wallet "b", as its directory does.
    if (!name.has_filename() && name.has_parent_path() && name != name.root_path()) name = name.parent_path();
    const fs::path last{name.filename()};
    if (last.empty() || last == "." || last == "..") return "default_wallet";
    return fs::PathToUtf8(last);
}

// The path dest would have once it exists, with the links of its directory
// followed; dest itself may be a link, which the backup replaces.
fs::path Resolved(const fs::path& dest)
{
    std::error_code ec;
    const fs::path absolute{std::filesystem::absolute(dest, ec)};
    if (ec) return dest;
    const fs::path parent{std::filesystem::weakly_canonical(absolute.parent_path(), ec)};
    if (ec) return fs::path{absolute.lexically_normal()};
    return parent / fs::path{absolute.filename()};
}

// Whether dest is one of the files of a loaded wallet's database. The copy
// is renamed over its destination: over a live database file it would
// leave that wallet writing to a file that no longer has a name.
bool IsLoadedWalletFile(WalletContext& context, const fs::path& dest)
{
    const fs::path resolved{Resolved(dest)};
    std::error_code ec;
    const bool follow{fs::exists(fs::symlink_status(dest, ec)) && !fs::is_symlink(fs::symlink_status(dest, ec))};
    for (const std::shared_ptr<CWallet>& wallet : ListLoadedWallets(context)) {
        for (const fs::path& file : wallet->GetDatabase().Files()) {
            if (Resolved(file) == resolved) return true;
            if (follow && fs::equivalent(file, dest, ec)) return true;
        }
    }
    return false;
}

} // namespace

RPCHelpMan backupwallet()
{
    return RPCHelpMan{
        "backupwallet",
        "Safely copies the current wallet file to the specified destination, which can either be a directory or a "
        "path with a filename.\n",
        {
            {"destination", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The destination directory or file"},
        },
        RPCResult{RPCResult::Type::NONE, "", ""},
        RPCExamples{HelpExampleCli("backupwallet", "\"backup.dat\"") + HelpExampleRpc("backupwallet", "\"backup.dat\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            WalletContext& context{RequireWalletContext(request.context)};
            std::string destination{request.params[0].get_str()};
            RequireNoNullBytePath(destination);

            std::error_code ec;
            fs::path dest{fs::PathFromUtf8(destination)};
            if (fs::is_directory(dest, ec)) {
                dest /= fs::PathFromUtf8(BackupFileName(wallet->GetName()));
                destination = fs::PathToUtf8(dest);
            }
            // Before the wallet lock: the list lock is never taken inside it.
            const bool refused{IsLoadedWalletFile(context, dest)};

            // The copy then holds every block a caller could have seen.
            wallet->WaitForChainSync();
            LOCK(wallet->m_wallet_mutex);
            if (refused || !wallet->BackupWallet(destination)) {
                wallet->WalletLogPrintf("Backup to %s failed\n", SanitizeString(destination));
                throw JSONRPCError(RPC_ERR_WALLET, "Error: Wallet backup failed!");
            }
            wallet->WalletLogPrintf("Backed up to %s\n", SanitizeString(destination));
            return UniValue{};
        },
    };
}

RPCHelpMan restorewallet()
{
    return RPCHelpMan{
        "restorewallet",
        "Restores and loads a wallet from backup.\n"
        "\n"
        "The rescan is significantly faster if a descriptor wallet is restored\n"
        "and block filters are available (using startup option \"-blockfilterindex=1\").\n",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "The name that will be applied to the restored wallet"},
            {"backup_file", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "The backup file that will be used to restore the wallet."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Optional::OMITTABLE,
             "Save wallet name to persistent settings and load on startup. True to add wallet to startup list, "
             "false to remove, null to leave unchanged."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "name", "The wallet name if restored successfully."},
                      {RPCResult::Type::ARR, "warnings", /*optional=*/true,
                       "Warning messages, if any, related to restoring and loading the wallet.",
                       {{RPCResult::Type::STR, "", ""}}},
                  }},
        RPCExamples{HelpExampleCli("restorewallet", "\"testwallet\" \"home\\backups\\backup-file.bak\"") +
                    HelpExampleRpc("restorewallet", "\"testwallet\", \"home\\backups\\backup-file.bak\"") +
                    HelpExampleCliNamed("restorewallet", {{"wallet_name", "testwallet"},
                                                          {"backup_file", "home\\backups\\backup-file.bak"},
                                                          {"load_on_startup", true}}) +
                    HelpExampleRpcNamed("restorewallet", {{"wallet_name", "testwallet"},
                                                          {"backup_file", "home\\backups\\backup-file.bak"},
                                                          {"load_on_startup", true}})},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context{RequireWalletContext(request.context)};
            const std::string& backup_text{request.params[1].get_str()};
            if (!subprocess::detail::IsValidUtf8(backup_text)) {
                throw std::runtime_error("The backup file path is not valid UTF-8");
            }
            const std::string& wallet_name{request.params[0].get_str()};
            if (wallet_name.find('\0') != std::string::npos) {
                throw JSONRPCError(RPC_ERR_PARAMETER, "Wallet name must not contain a null character");
            }
            RequireNoNullBytePath(backup_text);
            const fs::path backup_file{fs::PathFromUtf8(backup_text)};
            std::optional<bool> load_on_start;
            if (!request.params[2].is_null()) load_on_start = request.params[2].get_bool();

            DatabaseStatus status{DatabaseStatus::OK};
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            const std::shared_ptr<CWallet> wallet{RestoreWallet(context, backup_file, wallet_name, load_on_start,
                                                                status, error, warnings)};
            ThrowWalletLoadError(wallet, status, error);

            UniValue result{UniValue::VType::Object};
            result.push_kv("name", wallet->GetName());
            if (!warnings.empty()) result.push_kv("warnings", BilingualStringsToUniValue(warnings));
            return result;
        },
    };
}

} // namespace wallet
