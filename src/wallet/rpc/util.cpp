/*
 * Reads what wallet commands have in common out of a request, as a value or a thrown JSONRPCError,
 * and adds the members their results share. GetEndpointWalletName decides whether the URI names a
 * wallet, and both GetWalletForJSONRPCRequest and ResolveWalletName branch on its answer. The
 * context comes out of the request through RequireWalletContext, on which the wallet lookup and
 * the test pause depend. Nothing here keeps state between calls.
 */
#include <wallet/rpc/util.h>

#include <common/testhold.h>
#include <common/url.h>
#include <rpc/protocol.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <tinyformat.h>
#include <util/check.h>
#include <wallet/context.h>
#include <wallet/wallet.h>

#include <array>
#include <string_view>

namespace wallet {

namespace {

constexpr std::string_view WALLET_ENDPOINT_PREFIX{"/wallet/"};

// The distance from BAD_FORMAT picks the code, so the rows must keep the enum's order:
// ALREADY_LOADED, two places after BAD_FORMAT, reads CODES[2]. A status put into the middle of the
// enum needs a row at the same place here.
int WalletLoadErrorCode(DatabaseStatus status)
{
    // Indexed by the status less BAD_FORMAT; everything else is a plain
    // wallet failure.
    static constexpr std::array<int, 11> CODES{
        RPC_ERR_WALLET_NOT_FOUND,      // BAD_FORMAT
        RPC_ERR_WALLET_NOT_FOUND,      // LEGACY_NOT_SUPPORTED
        RPC_ERR_WALLET_ALREADY_LOADED, // ALREADY_LOADED
        RPC_ERR_WALLET_ALREADY_EXISTS, // ALREADY_EXISTS
        RPC_ERR_WALLET_NOT_FOUND,      // NOT_FOUND
        RPC_ERR_WALLET,                // CREATE_FAILED
        RPC_ERR_WALLET,                // LOAD_FAILED
        RPC_ERR_WALLET,                // VERIFY_FAILED
        RPC_ERR_WALLET_ENCRYPTION_FAILED, // ENCRYPT_FAILED
        RPC_ERR_PARAMETER,             // BACKUP_NOT_FOUND
        RPC_ERR_PARAMETER,             // EMPTY_NAME
    };
    const int value = static_cast<int>(status);
    const int first = static_cast<int>(DatabaseStatus::BAD_FORMAT);
    // Checked before the array is read, so a status below BAD_FORMAT or past the last row cannot
    // index outside it.
    if (value < first || value - first >= static_cast<int>(CODES.size())) return RPC_ERR_WALLET;
    return CODES[value - first];
}

} // namespace

const std::string PassphraseHelpNote{
    "\nRequires wallet passphrase to be set with walletpassphrase call if wallet is encrypted.\n"};

const RPCResult LastProcessedBlockResult{
    RPCResult::Type::OBJ, "lastprocessedblock", "hash and height of the block this information was generated on",
    {
        {RPCResult::Type::STR_HEX, "hash", "hash of the block this information was generated on"},
        {RPCResult::Type::NUM, "height", "height of the block this information was generated on"},
    }};

bool GetEndpointWalletName(const JSONRPCRequest& request, std::string& name)
{
    // The closing slash counts: "/wallet" names no wallet, while "/wallet/" alone gives the empty
    // name, which is then looked up like another. "/wallet/my%20coins" gives "my coins".
    if (!request.uri.starts_with(WALLET_ENDPOINT_PREFIX)) return false;
    name = PercentDecode(std::string_view{request.uri}.substr(WALLET_ENDPOINT_PREFIX.size()));
    return true;
}

std::shared_ptr<CWallet> GetWalletForJSONRPCRequest(const JSONRPCRequest& request)
{
    CHECK_NONFATAL(request.mode == JSONRPCRequest::EXECUTE);
    WalletContext& context = RequireWalletContext(request.context);

    std::string name;
    // A name in the URI is final. If it is not loaded the request fails, even when one other
    // wallet is, so a command cannot act on a wallet the caller did not mean.
    if (GetEndpointWalletName(request, name)) {
        std::shared_ptr<CWallet> wallet = FindLoadedWallet(context, name);
        if (!wallet) throw JSONRPCError(RPC_ERR_WALLET_NOT_FOUND, "Requested wallet does not exist or is not loaded");
        return wallet;
    }

    size_t count{0};
    std::shared_ptr<CWallet> wallet = GetSoleLoadedWallet(context, count);
    if (count == 1 && wallet) return wallet;
    if (count == 0) {
        throw JSONRPCError(RPC_ERR_WALLET_NOT_FOUND,
                           "No wallet is loaded. Load a wallet using loadwallet or create a new one with createwallet. "
                           "(Note: A default wallet is no longer automatically created)");
    }
    throw JSONRPCError(RPC_ERR_WALLET_NOT_SPECIFIED,
                       "Multiple wallets are loaded. Please select which wallet to use by requesting the RPC through "
                       "the /wallet/<walletname> URI path.");
}

std::string ResolveWalletName(const JSONRPCRequest& request, const std::optional<std::string>& wallet_name)
{
    std::string endpoint_name;
    if (GetEndpointWalletName(request, endpoint_name)) {
        if (wallet_name && *wallet_name != endpoint_name) {
            throw JSONRPCError(RPC_ERR_PARAMETER,
                               "The RPC endpoint wallet and the wallet name parameter specify different wallets");
        }
        return endpoint_name;
    }
    if (!wallet_name) {
        throw JSONRPCError(RPC_ERR_PARAMETER,
                           "Either the RPC endpoint wallet or the wallet name parameter must be provided");
    }
    return *wallet_name;
}

WalletContext& RequireWalletContext(const std::any& context)
{
    // Called with a pointer, any_cast returns null and does not throw when the any is empty or
    // holds another type. That case and a stored null pointer end in the same error.
    auto* const* ptr = std::any_cast<WalletContext*>(&context);
    if (!ptr || !*ptr) throw JSONRPCError(RPC_ERR_INTERNAL, "Wallet context not found");
    return **ptr;
}

std::string ParseLabel(const UniValue& value)
{
    if (value.is_null()) return "";
    const std::string& label = value.get_str();
    if (label == "*") throw JSONRPCError(RPC_ERR_WALLET_INVALID_LABEL, "Invalid label name");
    return label;
}

bool ResolveAvoidReuse(const CWallet& wallet, const UniValue& param)
{
    const bool enabled = wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE);
    if (param.is_null()) return enabled;
    const bool wanted = param.get_bool();
    // Only asking for the feature can fail: false is accepted with the flag on, which lets one
    // call opt out.
    if (wanted && !enabled) {
        throw JSONRPCError(RPC_ERR_WALLET, "wallet does not have the \"avoid reuse\" feature enabled");
    }
    return wanted;
}

void RequireUnlockedWallet(const CWallet& wallet)
{
    if (wallet.IsLocked()) {
        throw JSONRPCError(RPC_ERR_WALLET_UNLOCK_NEEDED,
                           "Error: Please enter the wallet passphrase with walletpassphrase first.");
    }
}

void TestHold(const JSONRPCRequest& request, std::string_view point)
{
    // A context without options makes this do nothing. The leading :: is needed, as lookup would
    // otherwise stop at this function, whose parameters do not fit.
    if (const ArgsManager* args{RequireWalletContext(request.context).args}) ::TestHold(*args, point);
}

void ThrowWalletLoadError(const std::shared_ptr<CWallet>& wallet, DatabaseStatus status, const bilingual_str& error)
{
    // Once this returns the caller can dereference the wallet; status and error are not looked at
    // in that case.
    if (wallet) return;
    throw JSONRPCError(WalletLoadErrorCode(status), error.original);
}

void PushParentDescriptors(const CWallet& wallet, const CScript& script, UniValue& entry)
{
    UniValue parent_descs(UniValue::VType::Array);
    for (const WalletDescriptor& desc : wallet.GetDescriptorsForScript(script)) {
        std::string desc_str;
        FlatSigningProvider dummy_provider;
        // The provider is empty, so whatever normalizing needs beyond the descriptor itself has to
        // come from its cache.
        CHECK_NONFATAL(desc.descriptor->ToNormalizedString(dummy_provider, desc_str, &desc.cache));
        parent_descs.push_back(desc_str);
    }
    entry.push_kv("parent_descs", std::move(parent_descs));
}

void AppendLastProcessedBlock(UniValue& entry, const CWallet& wallet)
{
    UniValue block(UniValue::VType::Object);
    // Hash and height are two reads; they belong to the same block only because the lock spans
    // both.
    block.push_kv("hash", wallet.GetLastBlockHash().GetHex());
    block.push_kv("height", wallet.GetLastBlockHeight());
    entry.push_kv("lastprocessedblock", std::move(block));
}

std::string RescanIncomplete(const CWallet& wallet, const std::string& reason, const std::string& what)
{
    // The arguments come without a final stop: "Aborted" and "Keys were added", with block 500
    // owed, give "Aborted. Keys were added: the wallet scans again from block 500 when it is next
    // loaded."
    std::string text{reason + ". " + what};
    if (const std::optional<int> owed{wallet.OwedRescanHeight()}) {
        text += tinyformat::format(": the wallet scans again from block %d when it is next loaded", *owed);
    }
    return text + ".";
}

} // namespace wallet
