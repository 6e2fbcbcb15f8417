/*
 * Builds the commands that create, load, unload, list and describe wallets and change their flags,
 * and keeps the table that offers the wallet commands to the RPC server. A builder returns an
 * RPCHelpMan, which ties the help text and argument list to the lambda that runs for a request.
 * The lambdas check their arguments before they change anything, and report failure by throwing.
 * What they share is the wallet context with its list of loaded wallets, which creating, loading
 * and unloading go through. BuildLiveCommands turns the table's rows into commands once, and
 * WalletRpcCommands hands out that one list.
 */
#include <wallet/rpc/wallet.h>

#include <common/args.h>
#include <logging.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <support/allocators/secure.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/subprocess.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/rpc/addresses.h>
#include <wallet/rpc/backup.h>
#include <wallet/rpc/coins.h>
#include <wallet/rpc/encrypt.h>
#include <wallet/rpc/signmessage.h>
#include <wallet/rpc/spend.h>
#include <wallet/rpc/transactions.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wallet {

namespace {

// The warning that goes with switching a flag on.
const std::map<uint64_t, std::string> WalletFlagWarnings{
    {WALLET_FLAG_AVOID_REUSE,
     "You need to rescan the blockchain in order to correctly mark used destinations in the past. Until this is "
     "done, some destinations may be considered unused, even if the opposite is the case."},
};

// Shared by the commands that create, load and unload a wallet. The three cases it describes are
// the three values OptionalBool can return.
const std::string LOAD_ON_STARTUP_HELP{
    "Save wallet name to persistent settings and load on startup. True to add wallet to startup list, false to "
    "remove, null to leave unchanged."};

// Keeps "not given" apart from "false". If null became false, a caller who left the argument out
// would be asking to have the wallet taken off the startup list. A value that is neither null nor
// a boolean makes get_bool throw.
std::optional<bool> OptionalBool(const UniValue& value)
{
    if (value.is_null()) return std::nullopt;
    return value.get_bool();
}

// The operating system ends a path at its first zero byte: such a name would
// reach another file than the one named.
void RequireNoNullByte(const std::string& name)
{
    // A std::string carries its own length, so a zero byte sent in the JSON text arrives as an
    // ordinary character. A name made of "main", a zero byte and "x" has six characters here, but
    // as a C path it would be just "main".
    if (name.find('\0') != std::string::npos) {
        throw JSONRPCError(RPC_ERR_PARAMETER, "Wallet name must not contain a null character");
    }
}

} // namespace

// The lambda reads most arguments by position, so the order of the argument list is part of the
// code: 0 is the name, 3 the passphrase, 6 load_on_startup and 7 external_signer. An argument
// inserted in the middle shifts the indexes after it. The steps are to gather the flags, take the
// passphrase, fill the database options and then call CreateWallet once.
RPCHelpMan createwallet()
{
    return RPCHelpMan{
        "createwallet",
        "Creates and loads a new wallet.\n",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "The name for the new wallet. If this is a path, the wallet will be created at the path location."},
            {"disable_private_keys", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Disable the possibility of private keys (only watchonlys are possible in this mode)."},
            {"blank", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Create a blank wallet. A blank wallet has no keys."},
            {"passphrase", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "Encrypt the wallet with this passphrase."},
            {"avoid_reuse", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Keep track of coin reuse, and treat dirty and clean coins differently with privacy considerations in "
             "mind."},
            {"descriptors", RPCArg::Type::BOOL, RPCArg::Default{true}, "If set, must be \"true\""},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Optional::OMITTABLE, LOAD_ON_STARTUP_HELP},
            {"external_signer", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Use an external signer such as a hardware wallet. Requires -signer to be configured. Wallet creation "
             "will fail if keys cannot be fetched. Requires disable_private_keys and descriptors set to true."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "name",
                       "The wallet name if created successfully. If the wallet was created using a full path, the "
                       "wallet_name will be the full path."},
                      {RPCResult::Type::ARR, "warnings", /*optional=*/true,
                       "Warning messages, if any, related to creating and loading the wallet.",
                       {{RPCResult::Type::STR, "", ""}}},
                  }},
        RPCExamples{HelpExampleCli("createwallet", "\"testwallet\"") + HelpExampleRpc("createwallet", "\"testwallet\"") +
                    HelpExampleCliNamed("createwallet", {{"wallet_name", "descriptors"},
                                                         {"avoid_reuse", true},
                                                         {"load_on_startup", true}}) +
                    HelpExampleRpcNamed("createwallet", {{"wallet_name", "descriptors"},
                                                         {"avoid_reuse", true},
                                                         {"load_on_startup", true}})},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context = RequireWalletContext(request.context);
            uint64_t flags{0};
            // An omitted argument is null, and get_bool throws on null, so the null test has to
            // come first. Each option that is true adds its own bit to flags; one that is false or
            // omitted leaves the bits as they are.
            if (!request.params[1].is_null() && request.params[1].get_bool()) flags |= WALLET_FLAG_DISABLE_PRIVATE_KEYS;
            if (!request.params[2].is_null() && request.params[2].get_bool()) flags |= WALLET_FLAG_BLANK;

            SecureString passphrase;
            // SecureString wipes its memory when it is freed. Room for 100 characters is set aside
            // before the text goes in, so a passphrase of up to that length is written once and
            // does not move through smaller buffers as the string grows.
            passphrase.reserve(100);
            std::vector<bilingual_str> warnings;
            if (!request.params[3].is_null()) {
                // SecureString has another allocator than std::string and cannot be assigned from
                // one directly; the view bridges the two and passes the length along, so the text
                // is not cut at a zero byte.
                passphrase = std::string_view{request.params[3].get_str()};
                // An empty passphrase is not an error. The wallet is still created, without
                // encryption, and the reply says so, while an omitted passphrase leads to the same
                // wallet with no warning.
                if (passphrase.empty()) {
                    warnings.emplace_back(
                        Untranslated("Empty string given as passphrase, wallet will not be encrypted."));
                }
            }
            if (!request.params[4].is_null() && request.params[4].get_bool()) flags |= WALLET_FLAG_AVOID_REUSE;
            // ArgValue applies the default declared above, so an omitted argument reads as true
            // and only an explicit false is refused. Reading params[5] directly would need a null
            // test of its own.
            if (!self.ArgValue<bool>("descriptors")) {
                throw JSONRPCError(RPC_ERR_WALLET, "descriptors argument must be set to \"true\"; it is no longer "
                                                   "possible to create a legacy wallet.");
            }
            // Set without a condition, as a request for anything else has already been refused.
            flags |= WALLET_FLAG_DESCRIPTORS;
            if (!request.params[7].is_null() && request.params[7].get_bool()) flags |= WALLET_FLAG_EXTERNAL_SIGNER;

            const std::string& name = request.params[0].get_str();
            // Done before the name is given to CreateWallet, so a refused name creates nothing.
            RequireNoNullByte(name);

            DatabaseOptions options;
            // The configured settings go in first and the fields of this request after them, so
            // that whatever the call writes, the values set below are the ones that stand.
            ApplyDatabaseArgs(*context.args, options);
            // The counterpart of must_exist in loadwallet: a create request is not to open a
            // wallet that is already there, and a load request is not to make a new one.
            options.must_create = true;
            options.creation_flags = flags;
            // Empty both when no passphrase was given and when an empty one was, the two cases in
            // which the wallet stays unencrypted.
            options.creation_passphrase = passphrase;

            DatabaseStatus status{DatabaseStatus::OK};
            bilingual_str error;
            // Converted before CreateWallet runs, so an argument of the wrong type fails the
            // request while there is still nothing on disk to undo.
            const std::optional<bool> load_on_start = OptionalBool(request.params[6]);
            // The call reports through its last three arguments as well as its result: status and
            // error explain a null wallet, and warnings may already hold the note on the empty
            // passphrase when it is passed in.
            std::shared_ptr<CWallet> wallet =
                CreateWallet(context, name, load_on_start, options, status, error, warnings);
            // Has to stand before the first use of wallet, which is null after a failure. Past
            // this line it is set.
            ThrowWalletLoadError(wallet, status, error);

            UniValue obj(UniValue::VType::Object);
            obj.push_kv("name", wallet->GetName());
            PushWarnings(warnings, obj);
            return obj;
        },
    };
}

// Looks through the loaded wallets first, so that the common mistake of loading one twice gets an
// error with the wallet's name in it, and only then opens the files through LoadWallet. A failure
// after that point is turned into an error by ThrowWalletLoadError from the status.
RPCHelpMan loadwallet()
{
    return RPCHelpMan{
        "loadwallet",
        "Loads a wallet from a wallet file or directory.\n"
        "Note that all wallet command-line options used when starting veltrixd will be\n"
        "applied to the new wallet.\n",
        {
            {"filename", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "The path to the directory of the wallet to be loaded, either absolute or relative to the \"wallets\" "
             "directory. The \"wallets\" directory is set by the -walletdir option and defaults to the \"wallets\" "
             "folder within the data directory."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Optional::OMITTABLE, LOAD_ON_STARTUP_HELP},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "name", "The wallet name if loaded successfully."},
                      {RPCResult::Type::ARR, "warnings", /*optional=*/true,
                       "Warning messages, if any, related to loading the wallet.",
                       {{RPCResult::Type::STR, "", ""}}},
                  }},
        RPCExamples{"\nLoad wallet from the wallet dir:\n" + HelpExampleCli("loadwallet", "\"walletname\"") +
                    HelpExampleRpc("loadwallet", "\"walletname\"") + "\nLoad wallet using absolute path (Unix):\n" +
                    HelpExampleCli("loadwallet", "\"/path/to/walletname/\"") +
                    HelpExampleRpc("loadwallet", "\"/path/to/walletname/\"") +
                    "\nLoad wallet using absolute path (Windows):\n" +
                    HelpExampleCli("loadwallet", "\"DriveLetter:\\path\\to\\walletname\\\"") +
                    HelpExampleRpc("loadwallet", "\"DriveLetter:\\path\\to\\walletname\\\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context = RequireWalletContext(request.context);
            const std::string name{request.params[0].get_str()};
            RequireNoNullByte(name);

            DatabaseOptions options;
            ApplyDatabaseArgs(*context.args, options);
            options.must_exist = true;
            // Read ahead of the load for the same reason as in createwallet: a wrong type must not
            // fail the request after the wallet is open.
            const std::optional<bool> load_on_start = OptionalBool(request.params[1]);
            {
                // The block around the loop ends the lock before LoadWallet is called, so this
                // handler does not hold the list for the length of a load. The search therefore
                // speaks only for the moment it ran; a wallet that another request adds afterwards
                // is left for LoadWallet to deal with.
                LOCK(context.wallets_lock);
                for (const std::shared_ptr<CWallet>& loaded : context.wallets) {
                    // The names are compared as text, not as paths: with "main" loaded, "main" is
                    // refused here, while "./main" passes on to LoadWallet.
                    if (loaded->GetName() == name) {
                        throw JSONRPCError(RPC_ERR_WALLET_ALREADY_LOADED, "Wallet \"" + name + "\" is already loaded.");
                    }
                }
            }

            // Filled in by LoadWallet and read only when no wallet comes back, so the starting
            // value does not show in a successful reply.
            DatabaseStatus status{DatabaseStatus::OK};
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            std::shared_ptr<CWallet> wallet = LoadWallet(context, name, load_on_start, options, status, error, warnings);
            ThrowWalletLoadError(wallet, status, error);

            UniValue obj(UniValue::VType::Object);
            obj.push_kv("name", wallet->GetName());
            PushWarnings(warnings, obj);
            return obj;
        },
    };
}

// The order matters: find the wallet, reserve its scan, take it off the loaded list, give the
// reservation back, and last wait for the other holders to let go. Until RemoveWallet is called a
// failure leaves the wallet loaded as it was.
RPCHelpMan unloadwallet()
{
    return RPCHelpMan{
        "unloadwallet",
        "Unloads the wallet referenced by the request endpoint or the wallet_name argument.\n"
        "If both are specified, they must be identical.",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::DefaultHint{"the wallet name from the RPC endpoint"},
             "The name of the wallet to unload. If provided both here and in the RPC endpoint, the two must be "
             "identical."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Optional::OMITTABLE, LOAD_ON_STARTUP_HELP},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::ARR, "warnings", /*optional=*/true,
                       "Warning messages, if any, related to unloading the wallet.",
                       {{RPCResult::Type::STR, "", ""}}},
                  }},
        RPCExamples{HelpExampleCli("unloadwallet", "wallet_name") + HelpExampleRpc("unloadwallet", "wallet_name")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            std::optional<std::string> given;
            // Left unset for null, so that ResolveWalletName can tell an omitted name from an
            // empty one. The empty string is a name like others and has to match the endpoint's if
            // both are given.
            if (!request.params[0].is_null()) given = request.params[0].get_str();
            const std::string name = ResolveWalletName(request, given);

            WalletContext& context = RequireWalletContext(request.context);
            // From here on this shared pointer keeps the wallet alive, even if another request
            // unloads it at the same time. That is why the reserver below can refer to the object
            // itself.
            std::shared_ptr<CWallet> wallet = FindLoadedWallet(context, name);
            if (!wallet) throw JSONRPCError(RPC_ERR_WALLET_NOT_FOUND, "Requested wallet does not exist or is not loaded");

            std::vector<bilingual_str> warnings;
            {
                // Holding the scan reservation means that no other holder is rescanning while the
                // wallet is removed. The reserver refers to *wallet, so the block must end, and
                // the reserver with it, before the pointer is given away below.
                WalletRescanReserver reserver(*wallet);
                // Fails at once when a scan already holds the reservation, and does not wait,
                // since a rescan can take long. The caller can stop it with abortrescan and try
                // again.
                if (!reserver.reserve()) {
                    throw JSONRPCError(RPC_ERR_WALLET, "Wallet is currently rescanning. Abort existing rescan or wait.");
                }
                // Still ahead of RemoveWallet, so a value of the wrong type throws with the wallet
                // loaded and the reservation released by the reserver's destructor.
                const std::optional<bool> load_on_start = OptionalBool(request.params[1]);
                // The lookup and this call are separate steps. If two requests unload the same
                // wallet, both may find it, and the one that comes second gets false here and
                // fails with its own message.
                if (!RemoveWallet(context, wallet, load_on_start, warnings)) {
                    throw JSONRPCError(RPC_ERR_GENERAL, "Requested wallet already unloaded");
                }
            }
            // The pointer is moved and not copied: a reference kept in this function would itself
            // hold the wallet alive while the call waits for it to be released. The variable is
            // empty afterwards, and the reply below needs only the warnings.
            WaitForWalletRelease(std::move(wallet));

            UniValue result(UniValue::VType::Object);
            PushWarnings(warnings, result);
            return result;
        },
    };
}

// Gives names only, in the order ListLoadedWallets returns them. With no wallet loaded the result
// is an empty array, not an error.
RPCHelpMan listwallets()
{
    return RPCHelpMan{
        "listwallets",
        "Returns a list of currently loaded wallets.\n"
        "For full information on the wallet, use \"getwalletinfo\"\n",
        {},
        RPCResult{RPCResult::Type::ARR, "", "", {{RPCResult::Type::STR, "walletname", "the wallet name"}}},
        RPCExamples{HelpExampleCli("listwallets", "") + HelpExampleRpc("listwallets", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context = RequireWalletContext(request.context);
            UniValue result(UniValue::VType::Array);
            for (const std::shared_ptr<CWallet>& wallet : ListLoadedWallets(context)) {
                // Taken inside the loop, so one wallet's mutex is released before the next is
                // locked. No two are held together, which rules out a deadlock over their order,
                // but a busy wallet does delay the whole reply.
                LOCK(wallet->m_wallet_mutex);
                result.push_back(wallet->GetName());
            }
            return result;
        },
    };
}

// Reports what lies in the wallet directory, loaded or not, and opens none of it as a wallet. It
// can therefore be used before the first wallet is loaded, to find the names that loadwallet
// takes.
RPCHelpMan listwalletdir()
{
    return RPCHelpMan{
        "listwalletdir",
        "Returns a list of wallets in the wallet directory.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::ARR, "wallets", "",
                       {
                           {RPCResult::Type::OBJ, "", "",
                            {
                                {RPCResult::Type::STR, "name", "The wallet name"},
                                {RPCResult::Type::ARR, "warnings", /*optional=*/true,
                                 "Warning messages, if any, related to loading the wallet.",
                                 {{RPCResult::Type::STR, "", ""}}},
                            }},
                       }},
                  }},
        RPCExamples{HelpExampleCli("listwalletdir", "") + HelpExampleRpc("listwalletdir", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Needs no wallet context; the context's options are the
            // process's in the node, and a test's own in-process.
            WalletContext* const* context = std::any_cast<WalletContext*>(&request.context);
            // Three things may be absent: a context of the expected type, the pointer stored in
            // it, and its options. They are tested in that order, as each test dereferences what
            // the one before it found. The result is bound by reference, so the options are not
            // copied.
            const ArgsManager& args = context && *context && (*context)->args ? *(*context)->args : g_args;
            UniValue wallets(UniValue::VType::Array);
            for (const auto& [path, format] : ListDatabases(ResolveWalletDir(args))) {
                const std::string name = fs::PathToUtf8(path);
                // A reply carries only UTF-8 text.
                if (!subprocess::detail::IsValidUtf8(name)) {
                    // The name is cleaned for the log because its raw bytes are known to be unfit
                    // for text. The log is the only place where the entry shows up, as the reply
                    // leaves it out.
                    LogWarning("listwalletdir: skipping the wallet path %s, which is not valid UTF-8",
                               SanitizeString(name));
                    // Skips this entry alone, so one oddly named directory does not cost the
                    // caller the rest of the list.
                    continue;
                }
                UniValue wallet(UniValue::VType::Object);
                wallet.push_kv("name", name);
                UniValue warnings(UniValue::VType::Array);
                // Such a wallet is listed so that the user can find and migrate it. The warning
                // spares them a failed loadwallet call.
                if (format == "bdb") {
                    warnings.push_back("This wallet is a legacy wallet and will need to be migrated with "
                                       "migratewallet before it can be loaded");
                }
                // Set for each listed wallet, so one without warnings carries an empty array and
                // the member is not missing.
                wallet.push_kv("warnings", std::move(warnings));
                wallets.push_back(std::move(wallet));
            }
            UniValue result(UniValue::VType::Object);
            result.push_kv("wallets", std::move(wallets));
            return result;
        },
    };
}

// Brings the wallet up to the chain's tip, then reads everything under a single hold of the wallet
// mutex. Members such as txcount, the key counts and lastprocessedblock therefore describe one
// moment. The scan details are the exception, as the scan's state can change while the mutex is
// held.
RPCHelpMan getwalletinfo()
{
    return RPCHelpMan{
        "getwalletinfo",
        "Returns an object containing various wallet state info.\n",
        {},
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR, "walletname", "the wallet name"},
                {RPCResult::Type::NUM, "walletversion",
                 "(DEPRECATED) only related to unsupported legacy wallet, returns the latest version 169900 for "
                 "backwards compatibility"},
                {RPCResult::Type::STR, "format", "the database format (only sqlite)"},
                {RPCResult::Type::NUM, "txcount", "the total number of transactions in the wallet"},
                {RPCResult::Type::NUM, "keypoolsize", "how many new keys are pre-generated (only counts external keys)"},
                {RPCResult::Type::NUM, "keypoolsize_hd_internal", /*optional=*/true,
                 "how many new keys are pre-generated for internal use (used for change outputs, only appears if the "
                 "wallet is using this feature, otherwise external keys are used)"},
                {RPCResult::Type::NUM_TIME, "unlocked_until", /*optional=*/true,
                 "the " + EPOCH_TIME_TEXT +
                     " until which the wallet is unlocked for transfers, or 0 if the wallet is locked (only present "
                     "for passphrase-encrypted wallets)"},
                {RPCResult::Type::BOOL, "private_keys_enabled",
                 "false if privatekeys are disabled for this wallet (enforced watch-only wallet)"},
                {RPCResult::Type::BOOL, "avoid_reuse", "whether this wallet tracks clean/dirty coins in terms of reuse"},
                {RPCResult::Type::OBJ, "scanning", "current scanning details, or false if no scan is in progress",
                 {
                     {RPCResult::Type::NUM, "duration", "elapsed seconds since scan start"},
                     {RPCResult::Type::NUM, "progress", "scanning progress percentage [0.0, 1.0]"},
                 },
                 /*skip_type_check=*/true},
                {RPCResult::Type::BOOL, "descriptors", "whether this wallet uses descriptors for output script management"},
                {RPCResult::Type::BOOL, "external_signer",
                 "whether this wallet is configured to use an external signer such as a hardware wallet"},
                {RPCResult::Type::BOOL, "blank",
                 "Whether this wallet intentionally does not contain any keys, scripts, or descriptors"},
                {RPCResult::Type::NUM_TIME, "birthtime", /*optional=*/true,
                 "The start time for blocks scanning. It could be modified by (re)importing any descriptor with an "
                 "earlier timestamp."},
                {RPCResult::Type::ARR, "flags", "The flags currently set on the wallet",
                 {{RPCResult::Type::STR, "flag", "The name of the flag"}}},
                LastProcessedBlockResult,
            }},
        RPCExamples{HelpExampleCli("getwalletinfo", "") + HelpExampleRpc("getwalletinfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            if (!wallet) return UniValue{};

            // Every notification up to the tip first, so the report is current.
            wallet->WaitForChainSync();
            // Locked after the wait and not before it: a notification that needs this mutex could
            // not finish while this thread held it, and the wait would not end.
            LOCK(wallet->m_wallet_mutex);

            UniValue obj(UniValue::VType::Object);
            const unsigned int external = wallet->GetExternalKeyPoolSize();
            obj.push_kv("walletname", wallet->GetName());
            // A constant kept for callers that still expect the member; nothing is read from the
            // wallet for it.
            obj.push_kv("walletversion", 169900);
            obj.push_kv("format", wallet->GetDatabase().Format());
            obj.push_kv("txcount", static_cast<uint64_t>(wallet->mapWallet.size()));
            obj.push_kv("keypoolsize", static_cast<uint64_t>(external));
            // The pool size is a total, so the internal part is what remains: 2000 keys with 1000
            // external ones give 1000. The subtraction relies on the total including the external
            // keys and on both being read under the same lock.
            obj.push_kv("keypoolsize_hd_internal", static_cast<uint64_t>(wallet->GetKeyPoolSize() - external));
            // Master keys exist only in an encrypted wallet. Leaving the member out for others
            // lets a caller tell a wallet that has no passphrase from one that is locked, which
            // shows 0.
            if (wallet->HasMasterKeys()) obj.push_kv("unlocked_until", wallet->m_relock_time);
            // The flag records that private keys are disabled while the member says they are
            // enabled, hence the negation.
            obj.push_kv("private_keys_enabled", !wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
            obj.push_kv("avoid_reuse", wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE));
            if (wallet->m_rescanning) {
                // The scan may end between the reads: its members then read 0.
                UniValue scanning(UniValue::VType::Object);
                // Counted on the steady clock, so setting the system time during a scan does not
                // distort it. The cast drops the fraction: a scan 2.9 seconds old reports 2.
                const int64_t duration =
                    wallet->m_rescanning
                        ? std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                           wallet->m_rescan_start_time.load())
                              .count()
                        : 0;
                scanning.push_kv("duration", duration);
                scanning.push_kv("progress", wallet->m_rescanning ? wallet->m_rescan_progress.load() : 0.0);
                obj.push_kv("scanning", std::move(scanning));
            } else {
                // Here the member is the boolean false and no object, which does not match the
                // declared result type; skip_type_check in the description above allows for it.
                obj.push_kv("scanning", false);
            }
            obj.push_kv("descriptors", wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
            obj.push_kv("external_signer", wallet->IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER));
            obj.push_kv("blank", wallet->IsWalletFlagSet(WALLET_FLAG_BLANK));
            const int64_t birth_time = wallet->GetBirthTime();
            // The largest int64 value stands for no known birth time. It is left out of the reply,
            // as a caller would take it for a real date.
            if (birth_time != std::numeric_limits<int64_t>::max()) obj.push_kv("birthtime", birth_time);

            UniValue flags(UniValue::VType::Array);
            for (const std::string& flag : ListWalletFlags(wallet->GetWalletFlags())) flags.push_back(flag);
            obj.push_kv("flags", std::move(flags));
            // Must run before the lock goes out of scope, so that the block named here is the one
            // the figures above belong to.
            AppendLastProcessedBlock(obj, *wallet);
            return obj;
        },
    };
}

// The flag names in the help are gathered each time the command is built, from the same table and
// mask the lambda checks against. A flag made mutable there appears in the help without a change
// here.
RPCHelpMan setwalletflag()
{
    std::string flags;
    for (const auto& [name, flag] : WalletFlagNames::FLAG_BY_NAME) {
        if (!(flag & MUTABLE_WALLET_FLAGS)) continue;
        // The separator goes in front of each name but the first, so one flag gives "a" and two
        // give "a, b", with no comma left at the end.
        if (!flags.empty()) flags += ", ";
        flags += name;
    }
    return RPCHelpMan{
        "setwalletflag",
        "Change the state of the given wallet flag for a wallet.\n",
        {
            {"flag", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "The name of the flag to change. Current available flags: " + flags},
            {"value", RPCArg::Type::BOOL, RPCArg::Default{true}, "The new state."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "flag_name", "The name of the flag that was modified"},
                      {RPCResult::Type::BOOL, "flag_state", "The new state of the flag"},
                      {RPCResult::Type::STR, "warnings", /*optional=*/true, "Any warnings associated with the change"},
                  }},
        RPCExamples{HelpExampleCli("setwalletflag", "avoid_reuse") + HelpExampleRpc("setwalletflag", "\"avoid_reuse\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            if (!wallet) return UniValue{};

            const std::string& flag_name = request.params[0].get_str();
            // Null counts as true, in step with the default declared for the argument: naming a
            // flag alone switches it on.
            const bool value = request.params[1].is_null() || request.params[1].get_bool();

            const auto it = WalletFlagNames::FLAG_BY_NAME.find(flag_name);
            // Comes before the iterator is used, as end() must not be dereferenced. It also gives
            // a misspelt name another message than a real flag that cannot be changed.
            if (it == WalletFlagNames::FLAG_BY_NAME.end()) {
                throw JSONRPCError(RPC_ERR_PARAMETER, tinyformat::format("Unknown wallet flag: %s", flag_name));
            }
            const uint64_t flag = it->second;
            // Flags are bits and the mask holds those that may change after creation. A flag
            // outside it gives zero and is refused, whether the caller wants it on or off.
            if (!(flag & MUTABLE_WALLET_FLAGS)) {
                throw JSONRPCError(RPC_ERR_PARAMETER, tinyformat::format("Wallet flag is immutable: %s", flag_name));
            }
            // Asking for the state the flag is already in is an error and not a silent success, so
            // a reply without an error means that this request changed something.
            if (wallet->IsWalletFlagSet(flag) == value) {
                throw JSONRPCError(RPC_ERR_PARAMETER, tinyformat::format("Wallet flag is already set to %s: %s",
                                                                  value ? "true" : "false", flag_name));
            }

            UniValue result(UniValue::VType::Object);
            result.push_kv("flag_name", flag_name);
            result.push_kv("flag_state", value);
            if (value) {
                wallet->SetWalletFlag(flag);
            } else {
                wallet->UnsetWalletFlag(flag);
            }
            if (value) {
                // Only switching on looks for a warning: avoid_reuse set to true brings the advice
                // to rescan, and set to false it brings none. A flag that has no entry in the map
                // leaves the member out, which is why the result marks it optional.
                const auto warning = WalletFlagWarnings.find(flag);
                if (warning != WalletFlagWarnings.end()) result.push_kv("warnings", warning->second);
            }
            return result;
        },
    };
}

namespace {

// Every wallet command, in registration order; a null builder is a command
// not built yet.
constexpr std::array<WalletRpcRow, 56> ROWS{{
    {"rawtransactions", "fundrawtransaction", &fundrawtransaction},
    {"wallet", "abandontransaction", &abandontransaction},
    {"wallet", "abortrescan", &abortrescan},
    {"wallet", "backupwallet", &backupwallet},
    {"wallet", "bumpfee", &bumpfee},
    {"wallet", "psbtbumpfee", &psbtbumpfee},
    {"wallet", "createwallet", &createwallet},
    {"wallet", "createwalletdescriptor", &createwalletdescriptor},
    {"wallet", "restorewallet", &restorewallet},
    {"wallet", "encryptwallet", &encryptwallet},
    {"wallet", "getaddressesbylabel", &getaddressesbylabel},
    {"wallet", "getaddressinfo", &getaddressinfo},
    {"wallet", "getbalance", &getbalance},
    {"wallet", "gethdkeys", &gethdkeys},
    {"wallet", "getnewaddress", &getnewaddress},
    {"wallet", "getrawchangeaddress", &getrawchangeaddress},
    {"wallet", "getreceivedbyaddress", &getreceivedbyaddress},
    {"wallet", "getreceivedbylabel", &getreceivedbylabel},
    {"wallet", "gettransaction", &gettransaction},
    {"wallet", "getbalances", &getbalances},
    {"wallet", "getwalletinfo", &getwalletinfo},
    {"wallet", "importdescriptors", &importdescriptors},
    {"wallet", "importprunedfunds", &importprunedfunds},
    {"wallet", "keypoolrefill", &keypoolrefill},
    {"wallet", "listaddressgroupings", &listaddressgroupings},
    {"wallet", "listdescriptors", &listdescriptors},
    {"wallet", "listlabels", &listlabels},
    {"wallet", "listlockunspent", &listlockunspent},
    {"wallet", "listreceivedbyaddress", &listreceivedbyaddress},
    {"wallet", "listreceivedbylabel", &listreceivedbylabel},
    {"wallet", "listsinceblock", &listsinceblock},
    {"wallet", "listtransactions", &listtransactions},
    {"wallet", "listunspent", &listunspent},
    {"wallet", "listwalletdir", &listwalletdir},
    {"wallet", "listwallets", &listwallets},
    {"wallet", "loadwallet", &loadwallet},
    {"wallet", "lockunspent", &lockunspent},
    {"wallet", "migratewallet", &migratewallet},
    {"wallet", "removeprunedfunds", &removeprunedfunds},
    {"wallet", "rescanblockchain", &rescanblockchain},
    {"wallet", "send", &send},
    {"wallet", "sendmany", &sendmany},
    {"wallet", "sendtoaddress", &sendtoaddress},
    {"wallet", "setlabel", &setlabel},
    {"wallet", "setwalletflag", &setwalletflag},
    {"wallet", "signmessage", &signmessage},
    {"wallet", "signrawtransactionwithwallet", &signrawtransactionwithwallet},
    {"wallet", "simulaterawtransaction", &simulaterawtransaction},
    {"wallet", "sendall", &sendall},
    {"wallet", "unloadwallet", &unloadwallet},
    {"wallet", "walletcreatefundedpsbt", &walletcreatefundedpsbt},
    {"wallet", "walletdisplayaddress", &walletdisplayaddress},
    {"wallet", "walletlock", &walletlock},
    {"wallet", "walletpassphrase", &walletpassphrase},
    {"wallet", "walletpassphrasechange", &walletpassphrasechange},
    {"wallet", "walletprocesspsbt", &walletprocesspsbt},
}};

// Keeps the table's order and makes one command for each row that has a builder. A failed name
// check throws out of the function, so a list with a wrong entry is not returned.
std::vector<CRPCCommand> BuildLiveCommands()
{
    std::vector<CRPCCommand> commands;
    for (const WalletRpcRow& row : ROWS) {
        // Such a row stays visible through WalletRpcRows but gets no command, so calling a null
        // pointer is avoided.
        if (!row.builder) continue;
        // The command takes its name from what the builder returns, not from the row. That leaves
        // the row's own name free to serve as the cross-check that follows, which catches a row
        // paired with the wrong builder.
        commands.emplace_back(row.category, row.builder);
        // A builder answering to another name would be registered under it.
        CHECK_NONFATAL(commands.back().name == row.name);
    }
    return commands;
}

} // namespace

// Gives the whole table, rows with a null builder included, where WalletRpcCommands gives only
// what can be called. The span points at a constant with static storage, so it stays valid and
// needs no lock.
std::span<const WalletRpcRow> WalletRpcRows() { return ROWS; }

// The span refers to the static vector, which is not changed once built, so callers may keep it
// and read it from several threads. The language makes sure that threads arriving together build
// it once; if building throws, the next call tries again.
std::span<const CRPCCommand> WalletRpcCommands()
{
    // Built on the first call; the loader's copies refer to the builders,
    // which live as long as the process.
    static const std::vector<CRPCCommand> commands{BuildLiveCommands()};
    return commands;
}

} // namespace wallet
