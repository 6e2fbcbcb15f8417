// What every wallet command shares: finding the wallet context and the
// wallet a request addresses ("/" or "/wallet/<percent-encoded name>"),
// reading labels and the avoid-reuse argument, refusing a locked wallet,
// turning a failed load into its error object, the "parent_descs" and
// "lastprocessedblock" members of results, and the test-only pauses.
//
// Every failure is a thrown JSONRPCError object. The functions run on the
// RPC worker threads, several at once; a wallet lookup holds the context's
// list lock only while it searches, and the shared pointer it returns keeps
// the wallet alive while the command runs, unloaded or not.
#ifndef VELTRIX_WALLET_RPC_UTIL_H
#define VELTRIX_WALLET_RPC_UTIL_H

#include <json/univalue.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/script.h>
#include <util/translation.h>
#include <wallet/db.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wallet {

class CWallet;
struct WalletContext;

// Appended last to the help of commands that need the private keys.
extern const std::string PassphraseHelpNote;
// Documents the member that AppendLastProcessedBlock adds.
extern const RPCResult LastProcessedBlockResult;

// True, with name set to the percent-decoded rest, for a URI that begins
// with "/wallet/"; false, name untouched, otherwise.
bool GetEndpointWalletName(const JSONRPCRequest& request, std::string& name);
// The endpoint's wallet, else the only loaded one; never null.
std::shared_ptr<CWallet> GetWalletForJSONRPCRequest(const JSONRPCRequest& request);
// For commands that take a wallet name: the endpoint's name, which an
// argument given beside it must equal, else the argument. Does not check
// that such a wallet is loaded.
std::string ResolveWalletName(const JSONRPCRequest& request, const std::optional<std::string>& wallet_name);
WalletContext& RequireWalletContext(const std::any& context);

// Null is the empty label; "*" alone is refused (-11).
std::string ParseLabel(const UniValue& value);
// Null follows the wallet's flag; true without the flag is refused (-4).
bool ResolveAvoidReuse(const CWallet& wallet, const UniValue& param);
// The caller holds the wallet lock from this check until it is done with
// the keys: released in between, a relock could come first.
void RequireUnlockedWallet(const CWallet& wallet);
// Throws the error of a load that returned no wallet, coded by status.
void ThrowWalletLoadError(const std::shared_ptr<CWallet>& wallet, DatabaseStatus status, const bilingual_str& error);

// Sets "parent_descs" of entry: the descriptors owning script, normalized.
void PushParentDescriptors(const CWallet& wallet, const CScript& script, UniValue& entry);
// Sets "lastprocessedblock" of entry; the caller holds the wallet lock.
void AppendLastProcessedBlock(UniValue& entry, const CWallet& wallet);
// The message of a scan that threw: its reason, what the caller says of
// the wallet, and the block the wallet scans again from when next loaded.
std::string RescanIncomplete(const CWallet& wallet, const std::string& reason, const std::string& what);

// The test-only pause of common/testhold.h, with the options of the
// request's wallet context.
void TestHold(const JSONRPCRequest& request, std::string_view point);

} // namespace wallet

#endif // VELTRIX_WALLET_RPC_UTIL_H
