// Descriptor import and listing, and the pruned-funds commands.
#include <wallet/rpc/backup.h>

#include <core_io.h>
#include <interfaces/chain.h>
#include <merkleblock.h>
#include <node/transaction.h>
#include <rpc/protocol.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/check.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wallet {

namespace {

// Seconds, so 7200 is the two hours before the earliest timestamp that the importdescriptors help
// text says are scanned too. Here it serves only to turn the scanned time back into a block time
// for the error text. RescanFromTime is not given it, so changing it here does not move the start
// of a scan.
constexpr int64_t TIMESTAMP_WINDOW{7200};

// Turns the timestamp field into seconds since the epoch, with the caller's `now` standing in for
// the string "now". Numbers come back as given, so 0 and negative values reach the callers, which
// raise them to 1 where a scan start is worked out. It is called several times per request and
// must be given the same `now` each time, or the checked, owed and scanned times would differ.
int64_t ReadImportTimestamp(const UniValue& data, int64_t now)
{
    const UniValue& timestamp{data.find_value("timestamp")};
    if (timestamp.is_null()) throw JSONRPCError(RPC_ERR_TYPE, "Missing required timestamp field for key");
    if (timestamp.is_num()) return timestamp.get_int<int64_t>();
    if (timestamp.is_str() && timestamp.get_str() == "now") return now;
    throw JSONRPCError(RPC_ERR_TYPE, tinyformat::format("Expected number or \"now\" timestamp value for key. got type %s",
                                                        UniValueTypeName(timestamp.get_type())));
}

// Every request is checked before the first is imported, so that a refused
// call leaves the wallet as it was.
void CheckImportRequest(const UniValue& data, int64_t now)
{
    if (!data.is_object()) throw JSONRPCError(RPC_ERR_TYPE, "Expected an object for each import request");
    // Called for its exceptions; the value is read again once the whole batch has passed.
    ReadImportTimestamp(data, now);
    // Field types that would otherwise come to light halfway through a batch. The range field is
    // left out because it has no single type in this table and is parsed during the import itself.
    static const std::map<std::string, UniValue::VType> TYPES{
        {"desc", UniValue::VType::String},   {"active", UniValue::VType::Bool},
        {"next_index", UniValue::VType::Number}, {"internal", UniValue::VType::Bool},
        {"label", UniValue::VType::String},
    };
    for (const auto& [key, type] : TYPES) {
        const UniValue& value{data.find_value(key)};
        // A field that is not there reads as null and passes. A request without desc therefore
        // gets through here and fails later with its own entry in the reply, while a desc of the
        // wrong type refuses the whole call.
        if (value.is_null() || value.get_type() == type) continue;
        throw JSONRPCError(RPC_ERR_TYPE, tinyformat::format("JSON value of type %s for field %s is not of expected type %s",
                                                            UniValueTypeName(value.get_type()), key,
                                                            UniValueTypeName(type)));
    }
    // The value is dropped; the conversion is made so that a number that is no 64-bit integer is
    // refused now. Later it would throw something other than a UniValue, which
    // ProcessDescriptorImport does not catch, and end the call with part of the batch stored.
    if (const UniValue& next{data.find_value("next_index")}; next.is_num()) next.get_int<int64_t>();
}

// Tells whether the key is there at all, whatever its value: a key that holds null still counts as
// present. The index is an output that find_key demands and nobody reads.
bool Has(const UniValue& obj, std::string_view key)
{
    size_t index;
    return obj.find_key(key, index);
}

bool HasPrivateKey(const FlatSigningProvider& provider) { return !provider.keys.empty(); }

// Imports one request and turns a refusal into a result object instead of an exception, so that
// one bad descriptor does not stop the rest of the batch. It takes no wallet lock itself: the
// caller holds m_wallet_mutex and has run CheckImportRequest on the data. Checks that concern the
// request as a whole come before the loop that stores, because nothing stored there is rolled
// back.
UniValue ProcessDescriptorImport(CWallet& wallet, const UniValue& data, int64_t timestamp)
{
    UniValue warnings(UniValue::VType::Array);
    UniValue result(UniValue::VType::Object);
    try {
        if (!Has(data, "desc")) throw JSONRPCError(RPC_ERR_PARAMETER, "Descriptor not found.");
        const std::string& desc{data.find_value("desc").get_str()};
        const bool active{Has(data, "active") ? data.find_value("active").get_bool() : false};
        const std::string label{ParseLabel(data.find_value("label"))};

        FlatSigningProvider keys;
        std::string error;
        // One string can yield several descriptors: a multipath element such as <0;1> gives two,
        // in the order written. Private keys found in the text land in `keys`, which the later
        // private-key checks and AddWalletDescriptor rely on. An empty result means a parse
        // failure, with the reason in `error`.
        std::vector<std::unique_ptr<Descriptor>> parsed{ParseDescriptor(desc, keys, error, /*require_checksum=*/true)};
        if (parsed.empty()) throw JSONRPCError(RPC_ERR_NOT_FOUND, error);

        // Stays empty when the request does not say, which is the only form a multipath descriptor
        // accepts, since there the position in the list decides which side a descriptor serves.
        std::optional<bool> internal;
        if (Has(data, "internal")) {
            if (parsed.size() > 1) {
                throw JSONRPCError(RPC_ERR_NOT_FOUND, "Cannot have multipath descriptor while also specifying 'internal'");
            }
            internal = data.find_value("internal").get_bool();
        }

        // Half-open range. The defaults cover index 0 alone, which is what a descriptor without a
        // wildcard has.
        int64_t range_start{0};
        int64_t range_end{1};
        int64_t next_index{0};
        // Asking the first is enough: descriptors from one multipath string differ in a path step,
        // not in whether they have a wildcard.
        const bool ranged{parsed.front()->IsRange()};
        if (!ranged) {
            if (Has(data, "range")) {
                throw JSONRPCError(RPC_ERR_PARAMETER, "Range should not be specified for an un-ranged descriptor");
            }
        } else {
            if (Has(data, "range")) {
                const auto [begin, end]{ParseDescriptorRange(data.find_value("range"))};
                // The stored end is exclusive and 32 bits wide.
                if (end + 1 > std::numeric_limits<int32_t>::max()) {
                    throw JSONRPCError(RPC_ERR_PARAMETER, "End of range is too high");
                }
                range_start = begin;
                // The request gives an inclusive end. [0,100] becomes start 0 and end 101, which
                // is 101 indexes; listdescriptors subtracts the 1 again.
                range_end = end + 1;
            } else {
                warnings.push_back("Range not given, using default keypool range");
                range_start = 0;
                range_end = wallet.m_key_pool_target;
            }
            next_index = range_start;
            if (Has(data, "next_index")) {
                next_index = data.find_value("next_index").get_int<int64_t>();
                // With a range of [0,100] the values 0 to 100 are accepted and 101 is refused,
                // because range_end is already the exclusive 101. The check must therefore follow
                // the conversion above.
                if (next_index < range_start || next_index >= range_end) {
                    throw JSONRPCError(RPC_ERR_PARAMETER, "next_index is out of range");
                }
            }
        }

        // An active descriptor has to hand out new addresses, and one without a wildcard has no
        // next index to give.
        if (active && !ranged) throw JSONRPCError(RPC_ERR_PARAMETER, "Active descriptors must be ranged");
        if (parsed.size() > 1 && Has(data, "label")) {
            throw JSONRPCError(RPC_ERR_PARAMETER, "Multipath descriptors should not have a label");
        }
        if (ranged && Has(data, "label")) {
            throw JSONRPCError(RPC_ERR_PARAMETER, "Ranged descriptors should not have a label");
        }
        // For a multipath descriptor this is false at this point, since 'internal' was refused
        // above. The loop below then sets it for each half of a pair.
        bool desc_internal{internal.value_or(false)};
        if (desc_internal && Has(data, "label")) {
            throw JSONRPCError(RPC_ERR_PARAMETER, "Internal addresses should not have a label");
        }
        if (active && !parsed.front()->IsSingleType()) {
            throw JSONRPCError(RPC_ERR_WALLET, "Combo descriptors cannot be set to active");
        }
        // Looks at the keys found in the request's text, so a watch-only wallet refuses before
        // anything is stored. The opposite case, a wallet with private keys given none, is checked
        // inside the loop.
        if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) && HasPrivateKey(keys)) {
            throw JSONRPCError(RPC_ERR_WALLET, "Cannot import private keys to a wallet with private keys disabled");
        }

        const size_t count{parsed.size()};
        // Each pass moves its descriptor out of `parsed` and leaves a null pointer behind, so
        // checks through parsed.front() must stay above this loop. An exception in the second pass
        // does not undo what the first one stored.
        for (size_t j = 0; j < count; ++j) {
            std::shared_ptr<Descriptor> descriptor{std::move(parsed[j])};
            // In a pair the first descriptor receives and the second is for change: j = 0 gives
            // false, j = 1 gives true. With three or more there is no such convention, and all are
            // imported as external.
            if (count == 2) {
                desc_internal = j == 1;
            } else if (count > 2) {
                CHECK_NONFATAL(!desc_internal);
            }

            FlatSigningProvider expanded;
            std::vector<CScript> scripts;
            // Index 0 is expanded as a trial. A hardened step cannot be derived from a public key,
            // so if the private key is missing the failure shows here and not when the wallet
            // first needs an address. The scripts themselves are not used.
            if (!descriptor->Expand(0, keys, scripts, expanded)) {
                throw JSONRPCError(RPC_ERR_WALLET, "Cannot expand descriptor. Probably because of hardened derivations "
                                                   "without private keys provided");
            }
            // Must follow Expand: that call fills in the public side and the origins, this one
            // adds the private keys that can be derived for the same index. The loop below
            // compares the two.
            descriptor->ExpandPrivate(0, keys, expanded);
            for (const std::string& warning : descriptor->Warnings()) warnings.push_back(warning);

            // Starting from "some key is there" matters when `origins` is empty: the loop then has
            // nothing to disprove, and a descriptor without any private key must not count as
            // complete.
            bool all_keys_present{HasPrivateKey(expanded)};
            for (const auto& [key_id, origin] : expanded.origins) {
                CKey key;
                if (!expanded.GetKey(key_id, key)) {
                    all_keys_present = false;
                    break;
                }
            }
            if (!wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                // No private key at all is an error, while some but not all is a warning. A 2-of-3
                // multisig with one private key is therefore imported, with a note that the others
                // are missing.
                if (!HasPrivateKey(keys)) {
                    throw JSONRPCError(RPC_ERR_WALLET, "Cannot import descriptor without private keys to a wallet with "
                                                       "private keys enabled");
                }
                if (!all_keys_present) {
                    warnings.push_back("Not all private keys provided. Some wallet functionality may return unexpected "
                                       "errors");
                }
            }

            // For a range given in the request the casts lose nothing: its end was capped at the
            // 32-bit maximum above, and next_index was checked to lie below that end.
            WalletDescriptor w_desc{descriptor, timestamp, static_cast<int32_t>(range_start),
                                    static_cast<int32_t>(range_end), static_cast<int32_t>(next_index)};
            const auto spkm{wallet.AddWalletDescriptor(w_desc, keys, label, desc_internal)};
            if (!spkm) {
                // The public form only: the request's text may hold private keys.
                throw JSONRPCError(RPC_ERR_WALLET, tinyformat::format("Could not add descriptor '%s': %s",
                                                                      descriptor->ToString(),
                                                                      util::ErrorString(spkm).original));
            }
            // Empty for a descriptor that maps to no single address type. There is then no slot to
            // activate or vacate, so an active request is stored with a warning and an inactive
            // one needs nothing more.
            const std::optional<OutputType> type{descriptor->GetOutputType()};
            const uint256 id{spkm->get().GetID()};
            if (active) {
                if (type) {
                    wallet.AddActiveScriptPubKeyMan(id, *type, desc_internal);
                } else {
                    warnings.push_back("Unknown output type, cannot set descriptor to active.");
                }
            } else if (type) {
                // Leaving out 'active' counts as false, so importing a descriptor again without it
                // asks the wallet to take that descriptor out of its active slot.
                wallet.DeactivateScriptPubKeyMan(id, *type, desc_internal);
            }
        }
        result.push_kv("success", true);
    } catch (const UniValue& e) {
        result.push_kv("success", false);
        result.push_kv("error", e);
    }
    PushWarnings(warnings, result);
    return result;
}

// Holds one row of the listing, copied out of its manager so that the rows can be sorted and
// printed after the manager's own lock is released.
struct DescriptorListEntry {
    std::string descriptor;
    uint64_t creation_time;
    bool active;
    // Empty means neither side applies, and the field is then left out of the reply.
    std::optional<bool> internal;
    // First index and exclusive end, as the wallet stores them. Empty for a descriptor without a
    // wildcard, for which next_index is not printed either.
    std::optional<std::pair<int64_t, int64_t>> range;
    int64_t next_index;
};

} // namespace

// The handler works in stages: reserve the rescan, then under the wallet lock check the batch,
// record the owed scan and import, then release the lock and scan, and last correct the results
// for what could not be scanned. The result array keeps the order of the requests throughout,
// because the last stage matches the two by index.
RPCHelpMan importdescriptors()
{
    return RPCHelpMan{
        "importdescriptors",
        "Import descriptors. This will trigger a rescan of the blockchain based on the earliest timestamp of all "
        "descriptors being imported. Requires a new wallet backup.\n"
        "When importing descriptors with multipath key expressions, if the multipath specifier contains exactly two "
        "elements, the descriptor produced from the second element will be imported as an internal descriptor.\n"
        "\nNote: This call can take over an hour to complete if using an early timestamp; during that time, other "
        "rpc calls\nmay report that the imported keys, addresses or scripts exist but related transactions are "
        "still missing.\nThe rescan is significantly faster if block filters are available (using startup option "
        "\"-blockfilterindex=1\").\n",
        {
            {"requests", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED, "Data to be imported",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTABLE, "",
                  {
                      {"desc", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "Descriptor to import."},
                      {"active", RPCArg::Type::BOOL, RPCArg::Default{false},
                       "Set this descriptor to be the active descriptor for the corresponding output type/externality"},
                      {"range", RPCArg::Type::RANGE, RPCArg::Optional::OMITTABLE,
                       "If a ranged descriptor is used, this specifies the end or the range (in the form [begin,end]) "
                       "to import"},
                      {"next_index", RPCArg::Type::NUM, RPCArg::Optional::OMITTABLE,
                       "If a ranged descriptor is set to active, this specifies the next index to generate addresses "
                       "from"},
                      {"timestamp", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED,
                       "Time from which to start rescanning the blockchain for this descriptor, in " + EPOCH_TIME_TEXT +
                           "\nUse the string \"now\" to substitute the current synced blockchain time.\n"
                           "\"now\" can be specified to bypass scanning, for outputs which are known to never have "
                           "been used, and\n0 can be specified to scan the entire blockchain. Blocks up to 2 hours "
                           "before the earliest timestamp\nof all descriptors being imported will be scanned as well "
                           "as the mempool.",
                       RPCArgOptions{.type_words = {"timestamp | \"now\"", "integer / string"}}},
                      {"internal", RPCArg::Type::BOOL, RPCArg::Default{false},
                       "Whether matching outputs should be treated as not incoming payments (e.g. change)"},
                      {"label", RPCArg::Type::STR, RPCArg::Default{""},
                       "Label to assign to the address, only allowed with internal=false. Disabled for ranged "
                       "descriptors"},
                  }},
             },
             RPCArgOptions{.oneline_description = "requests"}},
        },
        RPCResult{RPCResult::Type::ARR, "", "Response is an array with the same size as the input that has the execution result",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::BOOL, "success", ""},
                           {RPCResult::Type::ARR, "warnings", /*optional=*/true, "", {{RPCResult::Type::STR, "", ""}}},
                           {RPCResult::Type::OBJ, "error", /*optional=*/true, "",
                            {{RPCResult::Type::ELISION, "", "JSONRPC error"}}},
                       }},
                  }},
        RPCExamples{
            HelpExampleCli("importdescriptors",
                           "'[{ \"desc\": \"<my descriptor>\", \"timestamp\":1455191478, \"internal\": true }, "
                           "{ \"desc\": \"<my descriptor 2>\", \"label\": \"example 2\", \"timestamp\": 1455191480 }]'") +
            HelpExampleCli("importdescriptors",
                           "'[{ \"desc\": \"<my descriptor>\", \"timestamp\":1455191478, \"active\": true, "
                           "\"range\": [0,100], \"label\": \"<my bech32 wallet>\" }]'")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            // Waits before the wallet lock is taken. The wallet's last block, which supplies both
            // times read below, is then up to date with the chain as it stood at the call.
            wallet->WaitForChainSync();

            // Lives until the handler returns by any path, so one reservation covers both the
            // import and the scan. It comes first so that a busy wallet is turned away before
            // anything is stored.
            WalletRescanReserver reserver(*wallet);
            if (!reserver.reserve(/*with_passphrase=*/true)) {
                throw JSONRPCError(RPC_ERR_WALLET, "Wallet is currently rescanning. Abort existing rescan or wait.");
            }

            const UniValue& requests{request.params[0]};
            UniValue response(UniValue::VType::Array);
            bool rescan{false};
            // Starts as the time of the wallet's last block and only moves down. Timestamps of
            // 1600000000 and "now" give a scan from 1600000000, and one later than the last block
            // cannot push the start beyond that block.
            int64_t lowest_timestamp{0};
            // The median time past of the last block, which is what "now" stands for. Block times
            // may run somewhat ahead of or behind it, so it need not equal lowest_timestamp.
            int64_t now{0};
            std::optional<CWallet::RescanDebt> prior_debt;
            std::optional<int> owed_from;
            bool stored{false};
            {
                LOCK(wallet->m_wallet_mutex);
                RequireUnlockedWallet(*wallet);
                CHECK_NONFATAL(wallet->chain().findBlock(
                    wallet->GetLastBlockHash(), interfaces::FoundBlock().time(lowest_timestamp).mtpTime(now)));

                for (const UniValue& data : requests.get_values()) CheckImportRequest(data, now);

                // The scan the imports need is owed in the wallet file before
                // anything is stored: an import whose scan then fails, is
                // aborted or is killed is scanned again at the next load.
                int64_t owed_time{lowest_timestamp};
                // Works out the same minimum that the import loop later builds in
                // lowest_timestamp, including the raise of 0 or less to 1. The two must stay
                // alike, or the recorded debt would not match the scan.
                for (const UniValue& data : requests.get_values()) {
                    owed_time = std::min(owed_time, std::max<int64_t>(ReadImportTimestamp(data, now), 1));
                }
                // Read before OweRescan changes the record, so that the old state can be put back
                // if nothing comes of the batch.
                prior_debt = wallet->OwedRescan();
                // An empty batch owes nothing: owed_from stays empty, no record is written, and
                // the call returns an empty array without a scan.
                if (!requests.empty()) owed_from = wallet->ScanStartHeight(owed_time);
                // The debt may start later than the scan, past blocks the node
                // lacks: the scan fails on those and says so.
                if (owed_from) {
                    owed_from = wallet->OweRescan(*owed_from);
                    if (!owed_from) {
                        throw JSONRPCError(RPC_ERR_WALLET, "Error: Cannot write the wallet's best block record; "
                                                           "nothing was imported");
                    }
                }

                // Comparing this count afterwards shows whether a manager was added, even by a
                // request that reported failure or ended in an exception.
                const size_t managers{wallet->m_spk_managers.size()};
                try {
                    for (const UniValue& data : requests.get_values()) {
                        const int64_t timestamp{std::max<int64_t>(ReadImportTimestamp(data, now), 1)};
                        UniValue result{ProcessDescriptorImport(*wallet, data, timestamp)};
                        // One success is enough for a scan, and a later failure must not clear the
                        // flag again.
                        if (!rescan) rescan = result.find_value("success").get_bool();
                        response.push_back(std::move(result));
                        lowest_timestamp = std::min(lowest_timestamp, timestamp);
                    }
                } catch (const std::exception& e) {
                    // A failed write ends the call; what earlier requests
                    // stored stays, and its scan stays owed.
                    if (!rescan && wallet->m_spk_managers.size() == managers) throw;
                    throw JSONRPCError(RPC_ERR_GENERAL,
                                       RescanIncomplete(*wallet, e.what(),
                                                        "The descriptors imported before it are stored, but their "
                                                        "rescan did not complete"));
                }
                // The first descriptor of a multipath pair whose second one
                // failed stays, with no scan.
                stored = wallet->m_spk_managers.size() != managers;
                // Done once for the batch while the lock is still held, and also when every
                // request failed, since a failed one can have left a manager behind.
                wallet->ConnectScriptPubKeyManNotifiers();
                wallet->RefreshOwnedOutputs();
                // Owed still for what a failed request kept; the next load
                // scans. Put back under the lock that owed it.
                if (!rescan && !stored && owed_from) wallet->RestoreRescanDebt(prior_debt);
            }

            // The wallet lock has been released here. The scan can take over an hour, and holding
            // the lock for it would block other calls on this wallet.
            if (!rescan) return response;
            CWallet::ScanResult scan;
            int64_t scanned_time;
            try {
                // Returns the time from which the chain was scanned in full. A value at or below
                // lowest_timestamp means that nothing was missed; a higher one means that blocks
                // before it could not be read.
                scanned_time = wallet->RescanFromTime(lowest_timestamp, reserver, /*update=*/true, &scan);
            } catch (const std::exception& e) {
                throw JSONRPCError(RPC_ERR_GENERAL,
                                   RescanIncomplete(*wallet, e.what(),
                                                    "The imported descriptors are stored, but their rescan did not "
                                                    "complete"));
            }
            wallet->SettleRescan();
            constexpr const char* INCOMPLETE{"The imported descriptors are stored, but their rescan did not complete"};
            if (scan.write_error) {
                throw JSONRPCError(RPC_ERR_GENERAL, RescanIncomplete(*wallet, *scan.write_error, INCOMPLETE));
            }
            {
                // The lock is taken again because the scan ran without it. This stands before the
                // check for an abort, so transactions found by a scan that was cut short are
                // offered to the mempool as well.
                LOCK(wallet->m_wallet_mutex);
                wallet->ResubmitWalletTransactions(node::TxBroadcastMethod::MEMPOOL_NO_RELAY, /*force=*/true);
            }
            if (scan.status == CWallet::ScanResult::Aborted) {
                // An aborted scan has two causes that share one status. The wallet's flag marks a
                // request by the user; without it the node is shutting down.
                if (wallet->m_abort_rescan) throw JSONRPCError(RPC_ERR_GENERAL, "Rescan aborted by user.");
                throw JSONRPCError(RPC_ERR_GENERAL,
                                   RescanIncomplete(*wallet, "Rescan interrupted by a shutdown request", INCOMPLETE));
            }
            if (scanned_time <= lowest_timestamp) return response;

            std::string hint;
            // The likeliest cause is named first: pruned blocks, then a snapshot whose history is
            // still being fetched, and damaged data when neither applies.
            if (wallet->chain().havePruned()) {
                hint = " This error could be caused by pruning or data corruption (see veltrixd log for details) and "
                       "could be dealt with by downloading and rescanning the relevant blocks (see -reindex option and "
                       "rescanblockchain RPC).";
            } else if (wallet->chain().isChainstateFromSnapshot()) {
                hint = " This error is likely caused by an in-progress assumeutxo background sync. Check logs or "
                       "getchainstates RPC for assumeutxo background sync progress and try again later.";
            } else {
                hint = " This error could potentially caused by data corruption. If the issue persists you may want to "
                       "reindex (see -reindex option).";
            }
            if (const std::optional<int> owed{wallet->OwedRescanHeight()}) {
                hint += tinyformat::format(" The wallet scans again from block %d when it is next loaded.", *owed);
            }
            std::vector<UniValue> results{response.get_values()};
            UniValue rewritten(UniValue::VType::Array);
            // The import loop pushed exactly one result per request, so index i means the same
            // request in both arrays.
            for (size_t i = 0; i < results.size(); ++i) {
                const int64_t timestamp{ReadImportTimestamp(requests[i], now)};
                // If the scan is complete from 1600000000, a descriptor stamped 1700000000 keeps
                // its result and one stamped 1500000000 is rewritten as failed. A request that
                // already has an error keeps it, since that reason is the more exact one.
                if (scanned_time <= timestamp || Has(results[i], "error")) {
                    rewritten.push_back(results[i]);
                    continue;
                }
                // Replaces the whole result, so warnings from the import are dropped with it. The
                // descriptor itself stays in the wallet although success is now false.
                UniValue failed(UniValue::VType::Object);
                failed.push_kv("success", false);
                failed.push_kv(
                    "error",
                    JSONRPCError(RPC_ERR_GENERAL,
                                 tinyformat::format("Rescan failed for descriptor with timestamp %d. There was an error "
                                                    "reading a block from time %d, which is after or within %d seconds "
                                                    "of key creation, and could contain transactions pertaining to the "
                                                    "desc. As a result, transactions and coins using this desc may not "
                                                    "appear in the wallet.",
                                                    timestamp, scanned_time - TIMESTAMP_WINDOW - 1, TIMESTAMP_WINDOW) +
                                     hint));
                rewritten.push_back(std::move(failed));
            }
            return rewritten;
        },
    };
}

// Copies what it needs from each manager under the locks, sorts the copies and then builds the
// reply. Nothing in the wallet is changed.
RPCHelpMan listdescriptors()
{
    return RPCHelpMan{
        "listdescriptors",
        "List all descriptors present in a wallet.\n",
        {
            {"private", RPCArg::Type::BOOL, RPCArg::Default{false}, "Show private descriptors."},
        },
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR, "wallet_name", "Name of wallet this operation was performed on"},
                {RPCResult::Type::ARR, "descriptors", "Array of descriptor objects (sorted by descriptor string representation)",
                 {
                     {RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::STR, "desc", "Descriptor string representation"},
                          {RPCResult::Type::NUM, "timestamp", "The creation time of the descriptor"},
                          {RPCResult::Type::BOOL, "active", "Whether this descriptor is currently used to generate new addresses"},
                          {RPCResult::Type::BOOL, "internal", /*optional=*/true,
                           "True if this descriptor is used to generate change addresses. False if this descriptor is "
                           "used to generate receiving addresses; defined only for active descriptors"},
                          {RPCResult::Type::ARR_FIXED, "range", /*optional=*/true, "Defined only for ranged descriptors",
                           {
                               {RPCResult::Type::NUM, "", "Range start inclusive"},
                               {RPCResult::Type::NUM, "", "Range end inclusive"},
                           }},
                          {RPCResult::Type::NUM, "next", /*optional=*/true, "Same as next_index field. Kept for compatibility reason."},
                          {RPCResult::Type::NUM, "next_index", /*optional=*/true,
                           "The next index to generate addresses from; defined only for ranged descriptors"},
                      }},
                 }},
            }},
        RPCExamples{HelpExampleCli("listdescriptors", "") + HelpExampleRpc("listdescriptors", "") +
                    HelpExampleCli("listdescriptors", "true") + HelpExampleRpc("listdescriptors", "true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            const bool priv{!request.params[0].is_null() && request.params[0].get_bool()};
            // Refused before any lock is taken: such a wallet holds no private keys to print.
            if (priv && wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw JSONRPCError(RPC_ERR_WALLET, "Can't get private descriptor string for watch-only wallets");
            }
            TestHold(request, "listdescriptors");
            LOCK(wallet->m_wallet_mutex);
            // The public form can be listed while the wallet is locked; the private form needs the
            // decrypted keys. The check is made under the wallet lock, so the wallet cannot be
            // locked between it and the reading of the keys.
            if (priv) RequireUnlockedWallet(*wallet);
            const std::set<ScriptPubKeyMan*> active{wallet->CollectActiveScriptPubKeyMans()};
            std::vector<DescriptorListEntry> entries;
            for (ScriptPubKeyMan* spkm : wallet->CollectAllScriptPubKeyMans()) {
                auto* desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(spkm)};
                if (!desc_spkm) throw JSONRPCError(RPC_ERR_WALLET, "Unexpected ScriptPubKey manager type.");
                // Taken inside the wallet lock, and other code that needs both must keep that
                // order to avoid a deadlock. It is released at the end of each pass, before the
                // next manager is locked.
                LOCK(desc_spkm->m_desc_mutex);
                const WalletDescriptor w_desc{desc_spkm->GetWalletDescriptor()};
                std::string descriptor;
                // The call does real work inside the check, since it fills `descriptor`. That is
                // fine with CHECK_NONFATAL, which evaluates its argument in every build and throws
                // on false instead of ending the process.
                CHECK_NONFATAL(desc_spkm->GetDescriptorString(descriptor, priv));
                std::optional<std::pair<int64_t, int64_t>> range;
                if (w_desc.descriptor->IsRange()) range.emplace(w_desc.range_start, w_desc.range_end);
                entries.push_back({std::move(descriptor), static_cast<uint64_t>(w_desc.creation_time),
                                   active.contains(spkm), wallet->IsInternalScriptPubKeyMan(spkm), range,
                                   w_desc.next_index});
            }
            // The managers come in an order that says nothing to the user. Sorting by the printed
            // string gives the same listing for the same descriptors; with private=true the
            // strings differ, and so may the order.
            std::sort(entries.begin(), entries.end(),
                      [](const DescriptorListEntry& a, const DescriptorListEntry& b) { return a.descriptor < b.descriptor; });

            UniValue descriptors(UniValue::VType::Array);
            for (const DescriptorListEntry& entry : entries) {
                UniValue obj(UniValue::VType::Object);
                obj.push_kv("desc", entry.descriptor);
                obj.push_kv("timestamp", entry.creation_time);
                obj.push_kv("active", entry.active);
                if (entry.internal) obj.push_kv("internal", *entry.internal);
                if (entry.range) {
                    UniValue range(UniValue::VType::Array);
                    range.push_back(entry.range->first);
                    // Back to the inclusive end that importdescriptors takes: a stored range of 0
                    // to 1000 is printed as [0,999] and can be passed in again as it stands.
                    range.push_back(entry.range->second - 1);
                    obj.push_kv("range", std::move(range));
                    obj.push_kv("next", entry.next_index);
                    obj.push_kv("next_index", entry.next_index);
                }
                descriptors.push_back(std::move(obj));
            }
            UniValue response(UniValue::VType::Object);
            response.push_kv("wallet_name", wallet->GetName());
            response.push_kv("descriptors", std::move(descriptors));
            return response;
        },
    };
}

} // namespace wallet

namespace wallet {

// Adds one confirmed transaction on the strength of a merkle proof instead of a scan. The checks
// build on each other: the proof must match its header, the header must be in the wallet's chain,
// the transaction must be in the proof, and it must concern the wallet. The wallet is changed only
// after the last of them.
RPCHelpMan importprunedfunds()
{
    return RPCHelpMan{
        "importprunedfunds",
        "Imports funds without rescan. Corresponding address or script must previously be included in wallet. Aimed "
        "towards pruned wallets. The end-user is responsible to import additional transactions that subsequently "
        "spend the imported outputs or rescan after the point in the blockchain the transaction is included.\n",
        {
            {"rawtransaction", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED,
             "A raw transaction in hex funding an already-existing address in wallet"},
            {"txoutproof", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED,
             "The hex output from gettxoutproof that contains the transaction"},
        },
        RPCResult{RPCResult::Type::NONE, "", ""},
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);

            CMutableTransaction mtx;
            // Only the format with witness data is tried. There a zero where the input count
            // belongs marks a witness transaction, so one without inputs is misread, which is why
            // the message mentions inputs.
            if (!DecodeHexTx(mtx, request.params[0].get_str(), /*try_no_witness=*/false, /*try_witness=*/true)) {
                throw JSONRPCError(RPC_ERR_DECODE, "TX decode failed. Make sure the tx has at least one input.");
            }
            const std::vector<unsigned char> proof_bytes{ParseHexValue(request.params[1], "proof")};
            SpanReader proof_stream{proof_bytes};
            CMerkleBlock merkle_block;
            proof_stream >> merkle_block;

            std::vector<Txid> matches;
            // Runs parallel to `matches`: indices[k] is the place in the block of the transaction
            // matches[k].
            std::vector<unsigned int> indices;
            // The call fills both vectors and returns the root computed from the proof. Until it
            // has been compared with the header's root, the matches mean nothing.
            if (merkle_block.m_txn.ExtractMatches(matches, indices) != merkle_block.m_header.hashMerkleRoot) {
                throw JSONRPCError(RPC_ERR_NOT_FOUND, "Something wrong with merkleblock");
            }

            LOCK(wallet->m_wallet_mutex);
            const uint256 block_hash{merkle_block.m_header.GetHash()};
            int height{0};
            // The header came with the request, so agreeing with it proves little by itself. What
            // counts is that its hash belongs to a block at or below the wallet's last one; the
            // same lookup supplies the height.
            if (!wallet->chain().findAncestorByHash(wallet->GetLastBlockHash(), block_hash,
                                                    interfaces::FoundBlock().height(height))) {
                throw JSONRPCError(RPC_ERR_NOT_FOUND, "Block not found in chain");
            }
            // Computed before mtx is moved into the shared transaction below, after which its
            // contents are gone.
            const Txid txid{mtx.GetHash()};
            const auto match{std::find(matches.begin(), matches.end(), txid)};
            if (match == matches.end()) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Transaction given doesn't exist in proof");
            // If the proof covers the transactions at places 3 and 7 and the second is the one
            // given, the distance is 1 and the position 7.
            const int position{static_cast<int>(indices[match - matches.begin()])};

            const CTransactionRef tx{std::make_shared<const CTransaction>(std::move(mtx))};
            // Without this check a transaction that pays others would enter the wallet. The
            // address or script must therefore have been imported before this call.
            if (!wallet->IsMine(*tx)) {
                throw JSONRPCError(RPC_ERR_NOT_FOUND, "No addresses in wallet correspond to included transaction");
            }
            // A transaction the wallet could not store would be gone after a
            // restart although the call reported it imported.
            if (!wallet->AddToWallet(tx, TxStateConfirmed{block_hash, height, position})) {
                throw JSONRPCError(RPC_ERR_WALLET, "Error: Cannot write the transaction to the wallet database");
            }
            return UniValue{};
        },
    };
}

// Deletes a single transaction by its id, without asking how it got into the wallet. The lock is
// held from before the id is parsed until the removal is done.
RPCHelpMan removeprunedfunds()
{
    return RPCHelpMan{
        "removeprunedfunds",
        "Deletes the specified transaction from the wallet. Meant for use with pruned wallets and as a companion to "
        "importprunedfunds. This will affect wallet balances.\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED,
             "The hex-encoded id of the transaction you are deleting"},
        },
        RPCResult{RPCResult::Type::NONE, "", ""},
        RPCExamples{HelpExampleCli("removeprunedfunds",
                                   "\"a8d0c0184dde994a09ec054286f1ce581bebf46446a512166eae7628734ea0a5\"") +
                    "\nAs a JSON-RPC call\n" +
                    HelpExampleRpc("removeprunedfunds",
                                   "\"a8d0c0184dde994a09ec054286f1ce581bebf46446a512166eae7628734ea0a5\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            LOCK(wallet->m_wallet_mutex);
            const Txid txid{Txid::FromUint256(ParseHashValue(request.params[0], "txid"))};
            // A failure is reported in the wallet's own words, in the untranslated form, as RPC
            // errors here are.
            if (const util::Result<void> removed{wallet->RemoveWalletTxs({txid})}; !removed) {
                throw JSONRPCError(RPC_ERR_WALLET, util::ErrorString(removed).original);
            }
            return UniValue{};
        },
    };
}

} // namespace wallet
