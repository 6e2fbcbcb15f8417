// The balance, received-amount and coin commands. They only read the wallet,
// except lockunspent, which validates its whole list before it changes any
// lock so that a bad element leaves the set as it was.
#include <wallet/rpc/coins.h>

#include <core_io.h>
#include <crypto/ripemd160.h>
#include <hash.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>
#include <wallet/receive.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/rpc/util.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wallet {

namespace {

// Sum of the outputs paying the addresses of the first parameter (an
// address, or a label when by_label) in transactions deep enough; spent or
// not, in the mempool or not. The caller holds the wallet lock.
CAmount TallyReceived(const CWallet& wallet, const UniValue& params, bool by_label)
{
    // The first parameter becomes a list of destinations. A label may expand to many, with change
    // entries left out. An address gives exactly one, so everything after this block works the
    // same for both RPCs.
    std::vector<CTxDestination> destinations;
    if (by_label) {
        const std::string label{ParseLabel(params[0])};
        destinations = wallet.ListAddrBookAddresses(CWallet::AddrBookFilter{label, /*ignore_change=*/true});
        // An unknown label is an error and not a zero total, so a caller can tell a mistyped label
        // from a label whose addresses have received nothing.
        if (destinations.empty()) throw JSONRPCError(RPC_ERR_WALLET, "Label not found in wallet");
    } else {
        const CTxDestination dest{DecodeDestination(params[0].get_str())};
        if (!IsValidDestination(dest)) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Invalid Veltrix address");
        destinations.push_back(dest);
    }

    // Matching is done on output scripts, because that is what a transaction output carries. As a
    // set, it makes the test in the innermost loop a plain lookup, and an output is added at most
    // once however many destinations were listed.
    std::set<CScript> scripts;
    for (const CTxDestination& dest : destinations) {
        CScript script{GetScriptForDestination(dest)};
        // Scripts the wallet does not own are dropped silently. A label with two addresses of
        // which one is the wallet's own still gives a total for that one; the call fails below
        // only when no script is left, which for a single address means that address is not the
        // wallet's.
        if (wallet.IsMine(script)) scripts.insert(std::move(script));
    }
    if (scripts.empty()) throw JSONRPCError(RPC_ERR_WALLET, "Address not found in wallet");

    // These two fallbacks repeat the defaults declared for the arguments in GetReceived; a change
    // to one has to be made in the other as well.
    const int min_depth{params[1].is_null() ? 1 : params[1].get_int<int>()};
    const bool include_immature{!params[2].is_null() && params[2].get_bool()};

    CAmount amount{0};
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        const int depth{wallet.GetTxChainDepth(wtx)};
        // With the default of 1 a transaction at depth 0 is skipped, and minconf 0 lets it in.
        // With minconf 6 a transaction at depth 5 is skipped and one at depth 6 counts.
        if (depth < min_depth) continue;
        // A coinbase exists only as part of a block, so one at depth 0 or below is not waiting to
        // confirm: its block is not in the active chain. It is left out even when minconf is 0 and
        // immature coinbases are asked for.
        if (wtx.IsCoinBase() && depth < 1) continue;
        if (wallet.IsImmatureCoinbase(wtx) && !include_immature) continue;
        for (const CTxOut& txout : wtx.tx->vout) {
            // Outputs are summed one by one, not per transaction. If a transaction pays 3 and 2 to
            // two addresses of the label and 4 to somebody else, it adds 5.
            if (scripts.contains(txout.scriptPubKey)) amount += txout.nValue;
        }
    }
    return amount;
}

// The script whose id is RIPEMD-160 of a 32-byte witness program.
bool GetWitnessScript(const SigningProvider& provider, const WitnessV0ScriptHash& hash, CScript& script)
{
    // A witness program is the SHA-256 of the script, while a script id is RIPEMD-160 over that
    // same SHA-256. Hashing the program once more therefore gives the id under which the provider
    // can be asked for the script, without having the script first. The result is false when the
    // provider does not have it, and callers then leave the field out.
    uint160 id;
    CRIPEMD160().Write(hash.begin(), hash.size()).Finalize(id.begin());
    return provider.GetCScript(CScriptID{id}, script);
}

// "parent_descs" for many outputs: the normalized text of each descriptor
// manager is built once per call, as outputs share few managers.
class ParentDescriptors
{
public:
    // Only a reference is kept, so the object must not outlive the wallet. listunspent creates it
    // after taking the wallet lock and drops it when the handler returns.
    explicit ParentDescriptors(const CWallet& wallet) : m_wallet{wallet} {}

    // Gives one text for each descriptor manager that the wallet returns for the script. Managers
    // of another kind are passed over, so the array can be empty, but the caller always gets an
    // array and can store it unconditionally.
    UniValue For(const CScript& script)
    {
        UniValue descs(UniValue::VType::Array);
        for (ScriptPubKeyMan* spkm : m_wallet.GetScriptPubKeyMansForScript(script)) {
            const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm)};
            if (!desc_spkm) continue;
            // The manager's address is the cache key. If 500 outputs belong to one manager, its
            // text is built for the first of them and looked up for the other 499.
            auto it{m_texts.find(desc_spkm)};
            if (it == m_texts.end()) {
                // The descriptor is taken into a local object under the manager's own mutex, which
                // is released again before the text is built from it.
                const WalletDescriptor desc{WITH_LOCK(desc_spkm->m_desc_mutex, return desc_spkm->GetWalletDescriptor())};
                std::string text;
                // The provider is empty and so offers no keys. Whatever the normalized form needs
                // beyond the descriptor itself has to come from the descriptor's cache, which is
                // passed along for that reason.
                FlatSigningProvider dummy_provider;
                // A descriptor whose text cannot be built counts as an internal error: the check
                // throws and ends the RPC call, and nothing is stored in the map for that manager.
                CHECK_NONFATAL(desc.descriptor->ToNormalizedString(dummy_provider, text, &desc.cache));
                it = m_texts.emplace(desc_spkm, std::move(text)).first;
            }
            descs.push_back(it->second);
        }
        return descs;
    }

private:
    const CWallet& m_wallet;
    // Entries are never refreshed or removed, so the map fits the span of a single call. Keeping
    // it longer could return old text, or text for a manager whose address has since been reused.
    std::map<const DescriptorScriptPubKeyMan*, std::string> m_texts;
};

// Builds both received-amount commands from one definition. by_label picks the name, the help
// texts and the type of the first argument; the other two arguments and the handler are shared, so
// TallyReceived can read the parameters by the same positions in either case.
RPCHelpMan GetReceived(bool by_label)
{
    const std::string name{by_label ? "getreceivedbylabel" : "getreceivedbyaddress"};
    const std::string example_arg{by_label ? "\"tabby\"" : "\"" + HELP_EXAMPLE_ADDRESSES[0] + "\""};
    RPCArg first{by_label ? RPCArg{"label", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
                                   "The selected label, may be the default label using \"\"."}
                          : RPCArg{"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
                                   "The veltrix address for transactions."}};
    // The lambda at the end takes by_label by value because it runs when a request arrives, long
    // after this function has returned.
    return RPCHelpMan{
        name,
        by_label ? "Returns the total amount received by addresses with <label> in transactions with at least [minconf] "
                   "confirmations.\n"
                 : "Returns the total amount received by the given address in transactions with at least minconf "
                   "confirmations.\n",
        {
            std::move(first),
            {"minconf", RPCArg::Type::NUM, RPCArg::Default{1},
             "Only include transactions confirmed at least this many times."},
            {"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Include immature coinbase transactions."},
        },
        RPCResult{RPCResult::Type::STR_AMOUNT, "amount",
                  std::string{"The total amount in "} + CURRENCY_TICKER + " received " +
                      (by_label ? "for this wallet." : "at this address.")},
        RPCExamples{(by_label ? "\nAmount received by the default label with at least 1 confirmation\n"
                              : "\nThe amount from transactions with at least 1 confirmation\n") +
                    HelpExampleCli(name, by_label ? "\"\"" : example_arg) +
                    "\nThe amount including unconfirmed transactions, zero confirmations\n" +
                    HelpExampleCli(name, example_arg + " 0") +
                    "\nThe amount with at least 6 confirmations\n" + HelpExampleCli(name, example_arg + " 6") +
                    "\nThe amount with at least 6 confirmations including immature coinbase outputs\n" +
                    HelpExampleCli(name, example_arg + " 6 true") + "\nAs a JSON-RPC call\n" +
                    HelpExampleRpc(name, example_arg + ", 6")},
        [by_label](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The shared pointer keeps the wallet object alive until the handler ends, even if the
            // wallet is unloaded meanwhile.
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // The wait comes before the lock, so the wallet mutex is not held while the wallet
            // catches up with the chain. The balance and received-amount handlers, lockunspent and
            // listunspent keep this order.
            wallet->WaitForChainSync();
            // TallyReceived walks the transaction map without locking anything itself, so the lock
            // has to cover the whole call.
            LOCK(wallet->m_wallet_mutex);
            return ValueFromAmount(TallyReceived(*wallet, request.params, by_label));
        },
    };
}

} // namespace

// Reports a single figure, the trusted part of what ComputeBalance returns. Pending and immature
// amounts are not in it; getbalances shows those separately. The third argument is accepted so
// that old positional calls still line up, but the handler does not read it.
RPCHelpMan getbalance()
{
    return RPCHelpMan{
        "getbalance",
        "Returns the total available balance.\nThe available balance is what the wallet considers currently "
        "spendable, and is\nthus affected by options which limit spendability such as -spendzeroconfchange.\n",
        {
            {"dummy", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE,
             "Remains for backward compatibility. Must be excluded or set to \"*\"."},
            {"minconf", RPCArg::Type::NUM, RPCArg::Default{0},
             "Only include transactions confirmed at least this many times."},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, "No longer used"},
            {"avoid_reuse", RPCArg::Type::BOOL, RPCArg::Default{true},
             "(only available if avoid_reuse wallet flag is set) Do not include balance in dirty outputs; addresses "
             "are considered dirty if they have previously been used in a transaction."},
        },
        RPCResult{RPCResult::Type::STR_AMOUNT, "amount",
                  std::string{"The total amount in "} + CURRENCY_TICKER + " received for this wallet."},
        RPCExamples{"\nThe total amount in the wallet with 0 or more confirmations\n" + HelpExampleCli("getbalance", "") +
                    "\nThe total amount in the wallet with at least 6 confirmations\n" +
                    HelpExampleCli("getbalance", "\"*\" 6") + "\nAs a JSON-RPC call\n" +
                    HelpExampleRpc("getbalance", "\"*\", 6")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            wallet->WaitForChainSync();
            LOCK(wallet->m_wallet_mutex);

            // The optional is empty when the argument was left out, which passes. When it is
            // present only "*" passes: an empty string is a value too and is refused like any
            // other text.
            const auto dummy{self.MaybeArg<std::string_view>(0)};
            if (dummy && *dummy != "*") {
                throw JSONRPCError(RPC_ERR_METHOD_DEPRECATED, "dummy first argument must be excluded or set to \"*\".");
            }
            // ArgValue falls back to the default declared in the argument list above, here 0, so
            // that default is stated in one place. The index is the position in that list, and
            // reordering the arguments would break it.
            const int min_depth{self.ArgValue<int>(1)};
            // The raw parameter is handed over, null included, together with the wallet, because
            // the option is tied to a wallet flag and its effective value is not decided by the
            // argument alone.
            const bool avoid_reuse{ResolveAvoidReuse(*wallet, request.params[3])};
            return ValueFromAmount(ComputeBalance(*wallet, min_depth, avoid_reuse).m_trusted);
        },
    };
}

// Splits the balance into parts, all taken at minimum depth 0. The first computation leaves out
// coins on reused addresses; a second one, needed only with the avoid-reuse flag, takes them in so
// that the difference can be shown as "used".
RPCHelpMan getbalances()
{
    return RPCHelpMan{
        "getbalances",
        std::string{"Returns an object with all balances in "} + CURRENCY_TICKER + ".\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::OBJ, "mine", "balances from outputs that the wallet can sign",
                       {
                           {RPCResult::Type::STR_AMOUNT, "trusted", "trusted balance (outputs created by the wallet or confirmed outputs)"},
                           {RPCResult::Type::STR_AMOUNT, "untrusted_pending", "untrusted pending balance (outputs created by others that are in the mempool)"},
                           {RPCResult::Type::STR_AMOUNT, "immature", "balance from immature coinbase outputs"},
                           {RPCResult::Type::STR_AMOUNT, "used", /*optional=*/true,
                            "(only present if avoid_reuse is set) balance from coins sent to addresses that were "
                            "previously spent from (potentially privacy violating)"},
                       }},
                      LastProcessedBlockResult,
                  }},
        RPCExamples{HelpExampleCli("getbalances", "") + HelpExampleRpc("getbalances", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            wallet->WaitForChainSync();
            // Held across both computations and the block information at the end, so that the
            // figures and the block they are reported with describe the same wallet state.
            LOCK(wallet->m_wallet_mutex);

            const Balance clean{ComputeBalance(*wallet, /*min_depth=*/0, /*avoid_reuse=*/true)};
            UniValue mine(UniValue::VType::Object);
            mine.push_kv("trusted", ValueFromAmount(clean.m_trusted));
            mine.push_kv("untrusted_pending", ValueFromAmount(clean.m_untrusted_pending));
            mine.push_kv("immature", ValueFromAmount(clean.m_immature));
            if (wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)) {
                // "used" is what the full result has beyond the clean one. With 5 trusted and 1
                // pending in full, against 3 trusted and 1 pending clean, it is 5 + 1 - 3 - 1 = 2.
                // Immature amounts take no part in it. Both calls must use the same depth, or the
                // difference would also contain coins that differ only in depth.
                const Balance all{ComputeBalance(*wallet, /*min_depth=*/0, /*avoid_reuse=*/false)};
                mine.push_kv("used", ValueFromAmount(all.m_trusted + all.m_untrusted_pending - clean.m_trusted -
                                                     clean.m_untrusted_pending));
            }
            UniValue result(UniValue::VType::Object);
            result.push_kv("mine", std::move(mine));
            AppendLastProcessedBlock(result, *wallet);
            return result;
        },
    };
}

RPCHelpMan getreceivedbyaddress() { return GetReceived(/*by_label=*/false); }

RPCHelpMan getreceivedbylabel() { return GetReceived(/*by_label=*/true); }

// Works in two passes over the list: the first turns each element into an outpoint and throws on
// the first one that does not fit, the second applies the changes. Both run under one hold of the
// wallet lock, so what the first pass found still holds in the second.
RPCHelpMan lockunspent()
{
    return RPCHelpMan{
        "lockunspent",
        "Updates list of temporarily unspendable outputs.\nTemporarily lock (unlock=false) or unlock (unlock=true) "
        "specified transaction outputs.\nIf no transaction outputs are specified when unlocking then all current "
        "locked transaction outputs are unlocked.\nA locked transaction output will not be chosen by automatic coin "
        "selection, when spending veltrixs.\nManually selected coins are automatically unlocked.\nLocks are stored "
        "in memory only, unless persistent=true, in which case they will be written to the\nwallet database and "
        "loaded on node start. Unwritten (persistent=false) locks are always cleared\n(by virtue of process exit) "
        "when a node stops or fails. Unlocking will clear both persistent and not.\nAlso see the listunspent call\n",
        {
            {"unlock", RPCArg::Type::BOOL, RPCArg::Optional::REQUIRED,
             "Whether to unlock (true) or lock (false) the specified transactions"},
            {"transactions", RPCArg::Type::ARR, RPCArg::Default{UniValue::VType::Array},
             "The transaction outputs and within each, the txid (string) vout (numeric).",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTABLE, "",
                  {
                      {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
                      {"vout", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The output number"},
                  }},
             }},
            {"persistent", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Whether to write/erase this lock in the wallet database, or keep the change in memory only. Ignored "
             "for unlocking."},
        },
        RPCResult{RPCResult::Type::BOOL, "", "Whether the command was successful or not"},
        RPCExamples{"\nList the unspent transactions\n" + HelpExampleCli("listunspent", "") +
                    "\nLock an unspent transaction\n" +
                    HelpExampleCli("lockunspent", "false \"[{\\\"txid\\\":\\\"a08e6907dbbd3d809776dbfc5d82e371b764ed"
                                                  "838b5655e72f463568df1aadf0\\\",\\\"vout\\\":1}]\"") +
                    "\nList the locked transactions\n" + HelpExampleCli("listlockunspent", "") +
                    "\nUnlock the transaction again\n" +
                    HelpExampleCli("lockunspent", "true \"[{\\\"txid\\\":\\\"a08e6907dbbd3d809776dbfc5d82e371b764ed"
                                                  "838b5655e72f463568df1aadf0\\\",\\\"vout\\\":1}]\"") +
                    "\nLock the transaction persistently in the wallet database\n" +
                    HelpExampleCli("lockunspent", "false \"[{\\\"txid\\\":\\\"a08e6907dbbd3d809776dbfc5d82e371b764ed"
                                                  "838b5655e72f463568df1aadf0\\\",\\\"vout\\\":1}]\" true") +
                    "\nAs a JSON-RPC call\n" +
                    HelpExampleRpc("lockunspent", "false, \"[{\\\"txid\\\":\\\"a08e6907dbbd3d809776dbfc5d82e371b764ed"
                                                  "838b5655e72f463568df1aadf0\\\",\\\"vout\\\":1}]\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            wallet->WaitForChainSync();
            LOCK(wallet->m_wallet_mutex);

            const bool unlock{request.params[0].get_bool()};
            // Only the locking path passes this value on to the wallet. When unlocking it has no
            // effect on the checks or on the change.
            const bool persistent{!request.params[2].is_null() && request.params[2].get_bool()};

            // With no list given, unlocking releases every lock, while locking has nothing to act
            // on and just reports success. An explicit empty array is not null: it goes through
            // the loops below, changes nothing and also returns true, even with unlock set.
            if (request.params[1].is_null()) {
                if (unlock && !wallet->UnlockAllOutputs()) {
                    throw JSONRPCError(RPC_ERR_WALLET, "Unlocking coins failed");
                }
                return true;
            }

            const UniValue& outputs{request.params[1].get_array()};
            // Every element is checked before any lock changes.
            std::vector<COutPoint> to_change;
            to_change.reserve(outputs.size());
            for (size_t i = 0; i < outputs.size(); ++i) {
                const UniValue& output{outputs[i].get_obj()};
                // The types are checked before the fields are read, so a missing or wrongly typed
                // txid or vout is reported as such by this check.
                CheckObjectFieldTypes(output, {
                                                  {"txid", {false, UniValue::VType::String}},
                                                  {"vout", {false, UniValue::VType::Number}},
                                              });
                const Txid txid{Txid::FromUint256(ParseHashField(output, "txid"))};
                const int vout{output.find_value("vout").get_int<int>()};
                // This has to come before the cast to an unsigned index: -1 would turn into
                // 4294967295 and be reported as out of bounds instead of negative.
                if (vout < 0) throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid parameter, vout cannot be negative");
                // Only outputs of transactions the wallet has recorded can be locked or unlocked.
                // The lookup also supplies the transaction whose output count bounds the index
                // below.
                const auto it{wallet->mapWallet.find(txid)};
                if (it == wallet->mapWallet.end()) {
                    throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid parameter, unknown transaction");
                }
                const COutPoint outpoint{txid, static_cast<uint32_t>(vout)};
                // Valid indexes run from 0 to the output count minus one: for a transaction with
                // two outputs, 0 and 1 pass and 2 is refused.
                if (outpoint.n >= it->second.tx->vout.size()) {
                    throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid parameter, vout index out of bounds");
                }
                // This applies to unlocking as well: naming a spent output is an error in both
                // directions.
                if (wallet->IsOutpointSpent(outpoint)) {
                    throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid parameter, expected unspent output");
                }
                // The lock state decides which requests make sense. Unlocking needs an existing
                // lock. Locking needs a free output, except that persistent=true is accepted on
                // one already locked, so that a lock held in memory can be turned into a stored
                // one without unlocking it first.
                const bool locked{wallet->IsOutputLocked(outpoint)};
                if (unlock && !locked) throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid parameter, expected locked output");
                if (!unlock && locked && !persistent) {
                    throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid parameter, output already locked");
                }
                to_change.push_back(outpoint);
            }

            // The input has passed all checks by now, so a false from the wallet means the change
            // itself failed. The call then ends at that output, and changes made for earlier
            // elements stay in place.
            for (const COutPoint& outpoint : to_change) {
                if (unlock) {
                    if (!wallet->UnlockOutput(outpoint)) throw JSONRPCError(RPC_ERR_WALLET, "Unlocking coin failed");
                } else if (!wallet->LockOutput(outpoint, persistent)) {
                    throw JSONRPCError(RPC_ERR_WALLET, "Locking coin failed");
                }
            }
            return true;
        },
    };
}

// Lists the outpoints that are locked at this moment. It does not wait for the chain as the other
// handlers do; it takes the wallet lock and reads the lock list alone, and with no locks it
// returns an empty array.
RPCHelpMan listlockunspent()
{
    return RPCHelpMan{
        "listlockunspent",
        "Returns list of temporarily unspendable outputs.\nSee the lockunspent call to lock and unlock transactions "
        "for spending.\n",
        {},
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::STR_HEX, "txid", "The transaction id locked"},
                           {RPCResult::Type::NUM, "vout", "The vout value"},
                       }},
                  }},
        RPCExamples{"\nList the unspent transactions\n" + HelpExampleCli("listunspent", "") +
                    "\nLock an unspent transaction\n" +
                    HelpExampleCli("lockunspent", "false \"[{\\\"txid\\\":\\\"a08e6907dbbd3d809776dbfc5d82e371b764ed"
                                                  "838b5655e72f463568df1aadf0\\\",\\\"vout\\\":1}]\"") +
                    "\nList the locked transactions\n" + HelpExampleCli("listlockunspent", "") +
                    "\nUnlock the transaction again\n" +
                    HelpExampleCli("lockunspent", "true \"[{\\\"txid\\\":\\\"a08e6907dbbd3d809776dbfc5d82e371b764ed"
                                                  "838b5655e72f463568df1aadf0\\\",\\\"vout\\\":1}]\"") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("listlockunspent", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            LOCK(wallet->m_wallet_mutex);
            std::vector<COutPoint> outputs;
            wallet->ListLockedOutputs(outputs);
            UniValue result(UniValue::VType::Array);
            for (const COutPoint& outpoint : outputs) {
                UniValue entry(UniValue::VType::Object);
                entry.push_kv("txid", outpoint.hash.GetHex());
                // The index is unsigned in the outpoint and is written as a plain int, the form in
                // which lockunspent reads it back, so an entry from here can be passed to that
                // command as it is.
                entry.push_kv("vout", static_cast<int>(outpoint.n));
                result.push_back(std::move(entry));
            }
            return result;
        },
    };
}

// Runs in four stages: read and check the arguments, search the wallet for outputs, narrow them to
// the given addresses, and describe each one that remains. The search and the description take the
// wallet lock separately, and the address filter between them works on a local list without it.
RPCHelpMan listunspent()
{
    // Produces a JSON array inside shell quotes, with the inner quotes escaped, so that the same
    // text can be pasted into the command-line examples.
    const std::string addrs{"\"[\\\"" + HELP_EXAMPLE_ADDRESSES[0] + "\\\",\\\"" + HELP_EXAMPLE_ADDRESSES[1] + "\\\"]\""};
    return RPCHelpMan{
        "listunspent",
        "Returns array of unspent transaction outputs\nwith between minconf and maxconf (inclusive) confirmations.\n"
        "Optionally filter to only include txouts paid to specified addresses.\n",
        {
            {"minconf", RPCArg::Type::NUM, RPCArg::Default{1}, "The minimum confirmations to filter"},
            {"maxconf", RPCArg::Type::NUM, RPCArg::Default{9999999}, "The maximum confirmations to filter"},
            {"addresses", RPCArg::Type::ARR, RPCArg::Default{UniValue::VType::Array},
             "The veltrix addresses to filter",
             {
                 {"address", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "veltrix address"},
             }},
            {"include_unsafe", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Include outputs that are not safe to spend\nSee description of \"safe\" attribute below."},
            {"query_options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE,
             "JSON with query options",
             {
                 {"minimumAmount", RPCArg::Type::AMOUNT, RPCArg::Default{FormatMoney(0)},
                  std::string{"Minimum value of each UTXO in "} + CURRENCY_TICKER},
                 {"maximumAmount", RPCArg::Type::AMOUNT, RPCArg::DefaultHint{"unlimited"},
                  std::string{"Maximum value of each UTXO in "} + CURRENCY_TICKER},
                 {"maximumCount", RPCArg::Type::NUM, RPCArg::DefaultHint{"unlimited"}, "Maximum number of UTXOs"},
                 {"minimumSumAmount", RPCArg::Type::AMOUNT, RPCArg::DefaultHint{"unlimited"},
                  std::string{"Minimum sum value of all UTXOs in "} + CURRENCY_TICKER},
                 {"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Include immature coinbase UTXOs"},
             },
             RPCArgOptions{.oneline_description = "query_options"}},
        },
        RPCResult{
            RPCResult::Type::ARR, "", "",
            {
                {RPCResult::Type::OBJ, "", "",
                 {
                     {RPCResult::Type::STR_HEX, "txid", "the transaction id"},
                     {RPCResult::Type::NUM, "vout", "the vout value"},
                     {RPCResult::Type::STR, "address", /*optional=*/true, "the veltrix address"},
                     {RPCResult::Type::STR, "label", /*optional=*/true,
                      "The associated label, or \"\" for the default label"},
                     {RPCResult::Type::STR_HEX, "redeemScript", /*optional=*/true,
                      "The redeem script if the output script is P2SH"},
                     {RPCResult::Type::STR, "witnessScript", /*optional=*/true,
                      "witness script if the output script is P2WSH or P2SH-P2WSH"},
                     {RPCResult::Type::STR, "scriptPubKey", "the output script"},
                     {RPCResult::Type::STR_AMOUNT, "amount", std::string{"the transaction output amount in "} +
                                                                  CURRENCY_TICKER},
                     {RPCResult::Type::NUM, "confirmations", "The number of confirmations"},
                     {RPCResult::Type::NUM, "ancestorcount", /*optional=*/true,
                      "The number of in-mempool ancestor transactions, including this one (if transaction is in the "
                      "mempool)"},
                     {RPCResult::Type::NUM, "ancestorsize", /*optional=*/true,
                      "The virtual transaction size of in-mempool ancestors, including this one (if transaction is "
                      "in the mempool)"},
                     {RPCResult::Type::STR_AMOUNT, "ancestorfees", /*optional=*/true,
                      std::string{"The total fees of in-mempool ancestors (including this one) with fee deltas used "
                                  "for mining priority in "} +
                          CURRENCY_SUBUNIT + " (if transaction is in the mempool)"},
                     {RPCResult::Type::BOOL, "spendable", "(DEPRECATED) Always true"},
                     {RPCResult::Type::BOOL, "solvable",
                      "Whether we know how to spend this output, ignoring the lack of keys"},
                     {RPCResult::Type::STR, "desc", /*optional=*/true,
                      "(only when solvable) A descriptor for spending this output"},
                     {RPCResult::Type::ARR, "parent_descs", /*optional=*/false,
                      "List of parent descriptors for the output script of this coin.",
                      {
                          {RPCResult::Type::STR, "desc", "The descriptor string."},
                      }},
                     {RPCResult::Type::BOOL, "reused", /*optional=*/true,
                      "(only present if avoid_reuse is set) Whether this output is reused/dirty (sent to an address "
                      "that was previously spent from)"},
                     {RPCResult::Type::BOOL, "safe",
                      "Whether this output is considered safe to spend. Unconfirmed transactions\nfrom outside keys "
                      "and unconfirmed replacement transactions are considered unsafe\nand are not eligible for "
                      "spending by fundrawtransaction and sendtoaddress."},
                 }},
            }},
        RPCExamples{HelpExampleCli("listunspent", "") + HelpExampleCli("listunspent", "6 9999999 " + addrs) +
                    HelpExampleRpc("listunspent", "6, 9999999, " + addrs) +
                    HelpExampleCli("listunspent", "6 9999999 '[]' true '{ \"minimumAmount\": 0.005 }'") +
                    HelpExampleRpc("listunspent", "6, 9999999, [] , true, { \"minimumAmount\": 0.005 } ") +
                    HelpExampleCli("-named listunspent", "query_options='{\"minimumAmount\":0.005}'") +
                    HelpExampleCli("-named listunspent", "minimumAmount=0.005")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};

            // The fallbacks here are written out by hand and have to agree with the defaults in
            // the argument list. Both bounds are inclusive, so 1 and 9999999 leave out only
            // outputs that are not yet confirmed.
            const int min_depth{request.params[0].is_null() ? 1 : request.params[0].get_int<int>()};
            const int max_depth{request.params[1].is_null() ? 9999999 : request.params[1].get_int<int>()};

            // An empty set means no address filter, whether the argument was left out or given as
            // an empty array.
            std::set<CTxDestination> destinations;
            if (!request.params[2].is_null()) {
                for (const UniValue& value : request.params[2].get_array().get_values()) {
                    const std::string& text{value.get_str()};
                    const CTxDestination dest{DecodeDestination(text)};
                    if (!IsValidDestination(dest)) {
                        throw JSONRPCError(RPC_ERR_NOT_FOUND, "Invalid Veltrix address: " + text);
                    }
                    // Duplicates are found on the decoded destination, not on the text, so two
                    // spellings that decode to the same destination are refused as well.
                    if (!destinations.insert(dest).second) {
                        throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid parameter, duplicated address: " + text);
                    }
                }
            }

            const bool include_unsafe{request.params[3].is_null() || request.params[3].get_bool()};

            SpendableCoinFilter filter;
            filter.min_amount = 0;
            filter.match_truc_version = false;
            if (!request.params[4].is_null()) {
                const UniValue& options{request.params[4].get_obj()};
                // The amounts accept any type at this point because AmountFromValue does its own
                // checking and takes numbers as well as strings. Strict mode refuses unknown
                // names, so a misspelled option is an error and is not silently ignored.
                CheckObjectFieldTypes(options,
                                      {
                                          {"minimumAmount", {true, UniValue::VType::Null}},
                                          {"maximumAmount", {true, UniValue::VType::Null}},
                                          {"minimumSumAmount", {true, UniValue::VType::Null}},
                                          {"maximumCount", {false, UniValue::VType::Number}},
                                          {"include_immature_coinbase", {false, UniValue::VType::Bool}},
                                      },
                                      /*allow_null=*/true, /*strict=*/true);
                // A null member counts as absent.
                if (const UniValue& v{options["minimumAmount"]}; !v.is_null()) filter.min_amount = AmountFromValue(v);
                if (const UniValue& v{options["maximumAmount"]}; !v.is_null()) filter.max_amount = AmountFromValue(v);
                if (const UniValue& v{options["minimumSumAmount"]}; !v.is_null()) {
                    filter.min_sum_amount = AmountFromValue(v);
                }
                // A count of 0 means no limit, both here and in the loop that applies the address
                // filter, so passing 0 has the same effect as leaving the option out.
                if (const UniValue& v{options["maximumCount"]}; !v.is_null()) {
                    filter.max_count = static_cast<uint64_t>(v.get_int<int64_t>());
                }
                if (const UniValue& v{options["include_immature_coinbase"]}; !v.is_null()) {
                    filter.include_immature_coinbase = v.get_bool();
                }
            }

            // All arguments have been read by now, so a malformed request fails without waiting
            // for the chain and without touching the wallet lock.
            wallet->WaitForChainSync();

            std::vector<COutput> outputs;
            {
                CCoinControl coin_control;
                // Outputs on reused addresses are kept in the listing; where the wallet has the
                // avoid-reuse flag, the "reused" field marks them instead.
                coin_control.m_avoid_reuse = false;
                coin_control.m_min_depth = min_depth;
                coin_control.m_max_depth = max_depth;
                coin_control.m_include_unsafe = include_unsafe;
                // The count and sum limits apply to listed outputs only, so with
                // an address filter the search runs unlimited and the limits
                // follow the filter.
                SpendableCoinFilter search{filter};
                // Suppose maximumCount is 2 and the wallet finds A, B, C, D, of which only B and D
                // match. A limited search would stop at A and B and list just B; the unlimited one
                // lets the loop below pick B and D. The minimum and maximum amounts stay in the
                // search, as they judge each output alone. MAX_MONEY and 0 are the values that
                // stand for "no limit".
                if (!destinations.empty()) {
                    search.min_sum_amount = MAX_MONEY;
                    search.max_count = 0;
                }
                LOCK(wallet->m_wallet_mutex);
                outputs = FindSpendableCoins(*wallet, &coin_control, std::nullopt, search).AllOutputs();
            }
            if (!destinations.empty()) {
                std::vector<COutput> listed;
                CAmount sum{0};
                for (COutput& out : outputs) {
                    CTxDestination dest;
                    // An output whose script has no address form cannot match any filter entry and
                    // is dropped here, though it would be listed when no addresses are given.
                    if (!ExtractDestination(out.txout.scriptPubKey, dest) || !destinations.contains(dest)) continue;
                    sum += out.txout.nValue;
                    listed.push_back(std::move(out));
                    // The limits are tested after the output is added, so the one that reaches the
                    // sum is part of the result. With a minimum sum of 5 and matching outputs of
                    // 2, 2, 3 and 4, the sums run 2, 4, 7 and the listing stops after three. If
                    // the total never reaches the minimum, all matches are returned and no error
                    // is raised.
                    if (filter.min_sum_amount != MAX_MONEY && sum >= filter.min_sum_amount) break;
                    if (filter.max_count != 0 && listed.size() >= filter.max_count) break;
                }
                outputs = std::move(listed);
            }

            // Taken again because the address book, reuse, provider and descriptor lookups below
            // need the wallet. The lock was free since the search, so depth, safe and solvable in
            // the entries are those found by the search, not re-read here.
            LOCK(wallet->m_wallet_mutex);
            const bool avoid_reuse{wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)};
            ParentDescriptors parents{*wallet};
            UniValue result(UniValue::VType::Array);
            for (const COutput& out : outputs) {
                const CScript& script{out.txout.scriptPubKey};
                CTxDestination dest;
                // False for scripts without an address form, such as bare multisig. The entry then
                // has no address, label, redeemScript or witnessScript, but the output is still
                // listed.
                const bool has_dest{ExtractDestination(script, dest)};
                const bool reused{avoid_reuse && wallet->IsDestinationReused(script)};

                UniValue entry(UniValue::VType::Object);
                entry.push_kv("txid", out.outpoint.hash.GetHex());
                entry.push_kv("vout", static_cast<int>(out.outpoint.n));
                // Built once for the scripts and for "desc"; the lock is held
                // throughout, so both would see the same provider.
                std::unique_ptr<SigningProvider> provider;
                // Stays null when the output has neither an address nor a known way to be solved,
                // since nothing below would use it. Each use tests the pointer first, so a null
                // provider only leaves fields out.
                if (has_dest || out.solvable) provider = wallet->GetSolvingProvider(script);
                if (has_dest) {
                    entry.push_kv("address", EncodeDestination(dest));
                    const AddressBookEntry* book{wallet->LookupAddressBookEntry(dest)};
                    // The test is whether a label exists, not whether it has text: the default
                    // label is written as an empty string, while an entry without a label gets no
                    // field at all.
                    if (book && book->m_label) entry.push_kv("label", *book->m_label);
                    if (provider) {
                        if (script.IsPayToScriptHash()) {
                            CScript redeem;
                            // std::get is sound here because a pay-to-script-hash script always
                            // extracts to a ScriptHash. If this branch were entered for another
                            // script type, it would throw.
                            if (provider->GetCScript(ToScriptID(std::get<ScriptHash>(dest)), redeem)) {
                                entry.push_kv("redeemScript", HexStr(redeem));
                                // A redeem script can itself be a witness program. In that nested
                                // case the entry gets both fields: redeemScript with the short
                                // program, and witnessScript with the script that the program
                                // commits to.
                                if (redeem.IsPayToWitnessScriptHash()) {
                                    CTxDestination inner;
                                    // The enclosing test has established the form of the script,
                                    // so extraction cannot fail on valid logic; the check turns a
                                    // broken assumption into an RPC error and guards the std::get
                                    // below.
                                    CHECK_NONFATAL(ExtractDestination(redeem, inner));
                                    CScript witness;
                                    if (GetWitnessScript(*provider, std::get<WitnessV0ScriptHash>(inner), witness)) {
                                        entry.push_kv("witnessScript", HexStr(witness));
                                    }
                                }
                            }
                        } else if (script.IsPayToWitnessScriptHash()) {
                            // In the native form there is no redeem script, and the hash comes
                            // straight from the output's own destination.
                            CScript witness;
                            if (GetWitnessScript(*provider, std::get<WitnessV0ScriptHash>(dest), witness)) {
                                entry.push_kv("witnessScript", HexStr(witness));
                            }
                        }
                    }
                }
                entry.push_kv("scriptPubKey", HexStr(script));
                entry.push_kv("amount", ValueFromAmount(out.txout.nValue));
                entry.push_kv("confirmations", out.depth);
                // Ancestor figures describe the mempool, so they are looked up for unconfirmed
                // outputs only.
                if (out.depth == 0) {
                    size_t ancestors{0};
                    size_t cluster{0};
                    size_t ancestor_size{0};
                    CAmount ancestor_fees{0};
                    wallet->chain().getTransactionAncestry(out.outpoint.hash, ancestors, cluster, &ancestor_size,
                                                           &ancestor_fees);
                    // A count of zero means that the mempool gave no data for the transaction. As
                    // the count includes the transaction itself, it is at least 1 for one that is
                    // there. The fees are written as a raw integer in the smallest unit, unlike
                    // "amount", which goes through ValueFromAmount.
                    if (ancestors) {
                        entry.push_kv("ancestorcount", static_cast<uint64_t>(ancestors));
                        entry.push_kv("ancestorsize", static_cast<uint64_t>(ancestor_size));
                        entry.push_kv("ancestorfees", ancestor_fees);
                    }
                }
                entry.push_kv("spendable", true);
                entry.push_kv("solvable", out.solvable);
                // Needs both conditions: solvable says that the spending conditions are known, and
                // the provider supplies the scripts and public keys from which the descriptor is
                // inferred.
                if (out.solvable && provider) entry.push_kv("desc", InferDescriptor(script, *provider)->ToString());
                entry.push_kv("parent_descs", parents.For(script));
                // Without the wallet flag the reuse lookup was never made, so the field is left
                // out and not reported as false.
                if (avoid_reuse) entry.push_kv("reused", reused);
                entry.push_kv("safe", out.safe);
                result.push_back(std::move(entry));
            }
            return result;
        },
    };
}

} // namespace wallet
