/*
 * Turns wallet transactions into the JSON entries of the history commands, and also abandons stuck
 * transactions and runs or stops a rescan. CollectTxEntries makes one entry for each sent or
 * received output and WalletTxToJSON adds the members that belong to the transaction as a whole;
 * listings repeat those in every entry, while a single lookup puts them once at the top. The
 * history and abandon handlers resolve the wallet, wait for the chain, and only then take the
 * wallet mutex, which the chain's notifications need too. A rescan nests three holds, the
 * reservation, the key material mutex and the wallet mutex, and drops the last before the long
 * scan. The abort command shares only atomic-style flags with that scan and takes none of these
 * locks.
 */
#include <wallet/rpc/transactions.h>

#include <core_io.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <policy/rbf.h>
#include <primitives/block.h>
#include <rpc/protocol.h>
#include <rpc/util.h>
#include <util/check.h>
#include <wallet/receive.h>
#include <wallet/rpc/util.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wallet {

using interfaces::FoundBlock;

namespace {

// Members the history commands compute. A stored note with one of these
// names is not shown: the computed value keeps its value and its place.
const std::set<std::string, std::less<>> COMPUTED_MEMBERS{
    "confirmations", "generated", "trusted", "blockhash", "blockheight", "blockindex", "blocktime",
    "txid", "wtxid", "walletconflicts", "mempoolconflicts", "time", "timereceived", "bip125-replaceable",
    "parent_descs", "address", "category", "amount", "label", "vout", "fee", "abandoned", "details", "hex",
    "decoded", "lastprocessedblock"};

// A coinbase has exactly one input, and that input refers to no previous output. The size test
// comes first, so a transaction without inputs gives false instead of reading vin[0].
bool IsCoinbaseTx(const CWalletTx& wtx)
{
    return wtx.tx->vin.size() == 1 && wtx.tx->vin[0].prevout.IsNull();
}

// The ids come out in the set's own order and without duplicates. An empty set gives an empty
// array, not null, so the member that holds it is present in every reply.
UniValue TxidArray(const std::set<Txid>& txids)
{
    UniValue arr(UniValue::VType::Array);
    for (const Txid& txid : txids) arr.push_back(txid.GetHex());
    return arr;
}

} // namespace

// Appends to whatever the caller has already put into entry, and the callers in this file do so
// while holding the wallet mutex. Which members appear depends on the state: a confirmed
// transaction gets the block members, any other gets "trusted" instead. The stored notes go last,
// so that they can be checked against what is there by then.
void WalletTxToJSON(const CWallet& wallet, const CWalletTx& wtx, UniValue& entry)
{
    interfaces::Chain& chain = wallet.chain();
    // Zero means unconfirmed and a negative depth means conflicted by a block that deep, so the
    // value is pushed signed. It is used again below to decide whether replaceability is worth
    // asking about.
    const int confirms = wallet.GetTxChainDepth(wtx);
    entry.push_kv("confirmations", confirms);
    if (IsCoinbaseTx(wtx)) entry.push_kv("generated", true);
    // get_if gives a null pointer for every state but the confirmed one. Conflicted and abandoned
    // transactions therefore take the else branch together with the merely unconfirmed ones.
    if (const auto* conf = std::get_if<TxStateConfirmed>(&wtx.m_state)) {
        int64_t block_time{0};
        entry.push_kv("blockhash", conf->confirmed_block_hash.GetHex());
        entry.push_kv("blockheight", conf->confirmed_block_height);
        entry.push_kv("blockindex", conf->position_in_block);
        // The lookup writes the time through the reference given to FoundBlock, so block_time must
        // not be pushed before this call. If the chain does not know the block, the check raises
        // an internal error instead of letting a time of 0 into the reply.
        CHECK_NONFATAL(chain.findBlock(conf->confirmed_block_hash, FoundBlock().time(block_time)));
        entry.push_kv("blocktime", block_time);
    } else {
        entry.push_kv("trusted", IsTxTrusted(wallet, wtx));
    }
    entry.push_kv("txid", wtx.GetHash().GetHex());
    entry.push_kv("wtxid", wtx.tx->GetWitnessHash().GetHex());
    // Two different sources: the first set is worked out by the wallet at this moment, the second
    // is read from the transaction record, where it is kept.
    entry.push_kv("walletconflicts", TxidArray(wallet.FindTxConflicts(wtx)));
    entry.push_kv("mempoolconflicts", TxidArray(wtx.m_mempool_conflicts));
    entry.push_kv("time", wtx.GetDisplayTime());
    entry.push_kv("timereceived", uint64_t{wtx.nTimeReceived});

    // Only a transaction without confirmations can still be replaced, so with a depth of 1 or more
    // the answer stays "no" and the chain is not asked. Depth 0 and negative depths are both
    // looked up, and a lookup that finds neither of the two states below also leaves "no".
    std::string rbf_status = "no";
    if (confirms <= 0) {
        const RBFTransactionState rbf_state = chain.isRBFOptIn(*wtx.tx);
        if (rbf_state == RBFTransactionState::UNKNOWN) {
            rbf_status = "unknown";
        } else if (rbf_state == RBFTransactionState::REPLACEABLE) {
            rbf_status = "yes";
        }
    }
    entry.push_kv("bip125-replaceable", rbf_status);

    for (const auto& [key, value] : wtx.mapValue) {
        // Two tests, because some computed members are added only after this function returns:
        // "abandoned" on a send entry, or "details" and "hex" in gettransaction. The name list
        // keeps notes off those, and the lookup keeps them off members already present. For
        // example, a note called "comment" is shown, while a note called "fee" is dropped even on
        // a receive entry that has no fee of its own.
        if (COMPUTED_MEMBERS.contains(key) || !entry.find_value(key).is_null()) continue;
        entry.push_kv_end(key, value);
    }
}

// Describes what WalletTxToJSON writes, and must be kept in step with it. Four members here, "to",
// "comment", "replaces_txid" and "replaced_by_txid", have no push of their own there: they can
// only come from the stored notes, which is why they are optional. "parent_descs" is put in by
// CollectTxEntries, on received outputs.
std::vector<RPCResult> WalletTxResultFields()
{
    return {
        {RPCResult::Type::NUM, "confirmations",
         "The number of confirmations for the transaction. Negative confirmations means the\n"
         "transaction conflicted that many blocks ago."},
        {RPCResult::Type::BOOL, "generated", /*optional=*/true,
         "Only present if the transaction's only input is a coinbase one."},
        {RPCResult::Type::BOOL, "trusted", /*optional=*/true,
         "Whether we consider the transaction to be trusted and safe to spend from.\n"
         "Only present when the transaction is not confirmed."},
        {RPCResult::Type::STR_HEX, "blockhash", /*optional=*/true, "The block hash containing the transaction."},
        {RPCResult::Type::NUM, "blockheight", /*optional=*/true, "The block height containing the transaction."},
        {RPCResult::Type::NUM, "blockindex", /*optional=*/true,
         "The index of the transaction in the block that includes it."},
        {RPCResult::Type::NUM_TIME, "blocktime", /*optional=*/true,
         "The block time expressed in " + EPOCH_TIME_TEXT + "."},
        {RPCResult::Type::STR_HEX, "txid", "The transaction id."},
        {RPCResult::Type::STR_HEX, "wtxid", "The hash of serialized transaction, including witness data."},
        {RPCResult::Type::ARR, "walletconflicts", "Conflicting transaction ids.",
         {{RPCResult::Type::STR_HEX, "txid", "The transaction id."}}},
        {RPCResult::Type::STR_HEX, "replaced_by_txid", /*optional=*/true,
         "Only if 'category' is 'send'. The txid if this tx was replaced."},
        {RPCResult::Type::STR_HEX, "replaces_txid", /*optional=*/true,
         "Only if 'category' is 'send'. The txid if this tx replaces another."},
        {RPCResult::Type::ARR, "mempoolconflicts",
         "Transactions in the mempool that directly conflict with either this transaction or an ancestor transaction",
         {{RPCResult::Type::STR_HEX, "txid", "The transaction id."}}},
        {RPCResult::Type::STR, "to", /*optional=*/true, "If a comment to is associated with the transaction."},
        {RPCResult::Type::NUM_TIME, "time", "The transaction time expressed in " + EPOCH_TIME_TEXT + "."},
        {RPCResult::Type::NUM_TIME, "timereceived", "The time received expressed in " + EPOCH_TIME_TEXT + "."},
        {RPCResult::Type::STR, "comment", /*optional=*/true,
         "If a comment is associated with the transaction, only present if not empty."},
        {RPCResult::Type::STR, "bip125-replaceable",
         "(\"yes|no|unknown\") Whether this transaction signals BIP125 replaceability or has an unconfirmed ancestor "
         "signaling BIP125 replaceability.\n"
         "May be unknown for unconfirmed transactions not in the mempool because their unconfirmed ancestors are "
         "unknown."},
        {RPCResult::Type::ARR, "parent_descs", /*optional=*/true,
         "Only if 'category' is 'received'. List of parent descriptors for the output script of this coin.",
         {{RPCResult::Type::STR, "desc", "The descriptor string."}}},
    };
}

// Leaves the member out altogether when the output has no address, as with OP_RETURN data, so a
// client has to test for its presence instead of for an empty text.
void PushAddressIfValid(UniValue& entry, const CTxDestination& dest)
{
    if (IsValidDestination(dest)) entry.push_kv("address", EncodeDestination(dest));
}

namespace {

// The entries of one transaction, appended to out as PushTxEntries says.
void CollectTxEntries(const CWallet& wallet, const CWalletTx& wtx, int min_depth, bool with_tx_fields,
                      std::vector<UniValue>& out, const std::optional<std::string>& label_filter,
                      bool include_change)
{
    std::vector<OutputEntry> received;
    std::vector<OutputEntry> sent;
    CAmount fee{0};
    // Fills both lists and the fee by reference. An output of this wallet that this wallet also
    // paid can be in both lists, and then yields a send entry and a receive entry.
    wtx.GetAmounts(wallet, received, sent, fee, include_change);
    const bool abandoned = wtx.isAbandoned();

    // A label filter asks for incoming payments only, so every send entry is skipped, even one
    // whose destination carries that very label.
    if (!label_filter) {
        for (const OutputEntry& s : sent) {
            UniValue entry(UniValue::VType::Object);
            PushAddressIfValid(entry, s.destination);
            entry.push_kv("category", "send");
            entry.push_kv("amount", ValueFromAmount(-s.amount));
            // The label member depends on the address book having an entry, not on the label being
            // set: an entry without a label shows "", and an unknown address shows no member.
            if (const AddressBookEntry* book = wallet.LookupAddressBookEntry(s.destination)) {
                entry.push_kv("label", book->m_label.value_or(""));
            }
            entry.push_kv("vout", s.vout);
            // The fee belongs to the whole transaction but is repeated on each send entry. With a
            // fee of 500 and two sent outputs both entries say -500 in base units, so adding them
            // up would count the fee twice. It is negated like the amount, as money that left the
            // wallet.
            entry.push_kv("fee", ValueFromAmount(-fee));
            if (with_tx_fields) WalletTxToJSON(wallet, wtx, entry);
            entry.push_kv("abandoned", abandoned);
            out.push_back(std::move(entry));
        }
    }

    // The depth limit concerns received outputs alone, since the send entries are already in out
    // by now. With a limit of 0 a conflicted transaction, whose depth is negative, still lists its
    // sends but none of its receipts.
    if (received.empty() || wallet.GetTxChainDepth(wtx) < min_depth) return;
    for (const OutputEntry& r : received) {
        const AddressBookEntry* book = wallet.LookupAddressBookEntry(r.destination);
        // An unknown address and a known one without a label both compare as the empty text, so an
        // empty filter matches the two alike. Whether the member is shown further down still
        // depends on book, not on this text.
        const std::string label = book ? book->m_label.value_or("") : std::string{};
        if (label_filter && label != *label_filter) continue;
        UniValue entry(UniValue::VType::Object);
        PushAddressIfValid(entry, r.destination);
        // Looks up the script by the output index. at() throws if the index lies outside the
        // transaction's outputs, where plain indexing would read past the end.
        PushParentDescriptors(wallet, wtx.tx->vout.at(r.vout).scriptPubKey, entry);
        if (IsCoinbaseTx(wtx)) {
            // The depth is tested before maturity, so a coinbase outside the chain is an "orphan"
            // and never reaches the maturity question. With a minimum depth of 0 only depth 0 gets
            // here as an orphan; negative depths need a lower minimum, such as the one
            // listsinceblock uses for removed blocks.
            if (wallet.GetTxChainDepth(wtx) < 1) {
                entry.push_kv("category", "orphan");
            } else if (wallet.IsImmatureCoinbase(wtx)) {
                entry.push_kv("category", "immature");
            } else {
                entry.push_kv("category", "generate");
            }
        } else {
            entry.push_kv("category", "receive");
        }
        entry.push_kv("amount", ValueFromAmount(r.amount));
        if (book) entry.push_kv("label", label);
        entry.push_kv("vout", r.vout);
        entry.push_kv("abandoned", abandoned);
        if (with_tx_fields) WalletTxToJSON(wallet, wtx, entry);
        out.push_back(std::move(entry));
    }
}

} // namespace

// The form for callers that want a JSON array. CollectTxEntries fills a plain vector because
// listtransactions has to count, cut and reverse the entries; here they are moved over in the
// order collected, behind anything out already holds.
void PushTxEntries(const CWallet& wallet, const CWalletTx& wtx, int min_depth, bool with_tx_fields, UniValue& out,
                   const std::optional<std::string>& label_filter, bool include_change)
{
    std::vector<UniValue> entries;
    CollectTxEntries(wallet, wtx, min_depth, with_tx_fields, entries, label_filter, include_change);
    for (UniValue& entry : entries) out.push_back(std::move(entry));
}

namespace {

// The documented members of one history entry, the shared ones spliced in
// after the entry's own.
std::vector<RPCResult> EntryResultFields(std::vector<RPCResult> own, std::vector<RPCResult> tail)
{
    // Both lists are taken by value, so their fields can be moved instead of copied. The shared
    // fields come from a fresh temporary that lives until its loop ends, which makes moving out of
    // it harmless.
    std::vector<RPCResult> fields{std::move(own)};
    for (RPCResult& field : WalletTxResultFields()) fields.push_back(std::move(field));
    for (RPCResult& field : tail) fields.push_back(std::move(field));
    return fields;
}

// Shared by the two listing commands, while gettransaction spells out the same categories in its
// "details". A new category has to be added in CollectTxEntries and in both texts.
const std::string CATEGORY_HELP{
    "The transaction category.\n"
    "\"send\"                  Transactions sent.\n"
    "\"receive\"               Non-coinbase transactions received.\n"
    "\"generate\"              Coinbase transactions received with more than 100 confirmations.\n"
    "\"immature\"              Coinbase transactions received with 100 or fewer confirmations.\n"
    "\"orphan\"                Orphaned coinbase transactions received."};
const std::string AMOUNT_HELP{
    "The amount in " + std::string{CURRENCY_TICKER} + ". This is negative for the 'send' category, and is positive\n"
    "for all other categories"};
const std::string FEE_HELP{
    "The amount of the fee in " + std::string{CURRENCY_TICKER} + ". This is negative and only available for the\n"
    "'send' category of transactions."};

// A txid argument: 64 hex digits, else -8 naming "txid".
Txid ParseTxidParam(const UniValue& value)
{
    return Txid::FromUint256(ParseHashValue(value, "txid"));
}

} // namespace

// Collects entries from the newest transaction backwards until count plus skip are at hand, then
// cuts out the wanted window and reverses it, so the reply runs from oldest to newest. The cost
// thus grows with how far back the window lies, not with the size of the whole history, unless a
// label filter matches too rarely to stop the walk early.
RPCHelpMan listtransactions()
{
    return RPCHelpMan{
        "listtransactions",
        "If a label name is provided, this will return only incoming transactions paying to addresses with the "
        "specified label.\n"
        "\nReturns up to 'count' most recent transactions ordered from oldest to newest while skipping the first "
        "number of transactions specified in the 'skip' argument. A transaction can have multiple entries in this "
        "RPC response. For instance, a wallet transaction that pays three addresses -- one wallet-owned and two "
        "external -- will have four entries. The payment to the wallet-owned address appears both as a send entry "
        "and as a receive entry. As a result, the RPC response will contain one entry in the receive category and "
        "three entries in the send category.\n",
        {
            {"label", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE,
             "If set, should be a valid label name to return only incoming transactions\n"
             "with the specified label, or \"*\" to disable filtering and return all transactions."},
            {"count", RPCArg::Type::NUM, RPCArg::Default{10}, "The number of transactions to return"},
            {"skip", RPCArg::Type::NUM, RPCArg::Default{0}, "The number of transactions to skip"},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, "(DEPRECATED) No longer used"},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       EntryResultFields(
                           {
                               {RPCResult::Type::STR, "address", /*optional=*/true,
                                "The address of the transaction (not returned if the output does not have an "
                                "address, e.g. OP_RETURN null data)."},
                               {RPCResult::Type::STR, "category", CATEGORY_HELP},
                               {RPCResult::Type::STR_AMOUNT, "amount", AMOUNT_HELP},
                               {RPCResult::Type::STR, "label", /*optional=*/true,
                                "A comment for the address/transaction, if any"},
                               {RPCResult::Type::NUM, "vout", "the vout value"},
                               {RPCResult::Type::STR_AMOUNT, "fee", /*optional=*/true, FEE_HELP},
                           },
                           {
                               {RPCResult::Type::BOOL, "abandoned",
                                "'true' if the transaction has been abandoned (inputs are respendable)."},
                           })},
                  }},
        RPCExamples{"\nList the most recent 10 transactions in the systems\n" +
                    HelpExampleCli("listtransactions", "") +
                    "\nList transactions 100 to 120\n" + HelpExampleCli("listtransactions", "\"*\" 20 100") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("listtransactions", "\"*\", 20, 100")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            // Without a wallet the reply is JSON null. The same guard opens every handler in this
            // file.
            if (!pwallet) return UniValue{};
            // Has to come before the lock below: the chain's notifications need the wallet mutex,
            // so waiting for them while holding it could wait forever.
            pwallet->WaitForChainSync();

            std::optional<std::string> filter_label;
            // "*" and an omitted label both leave the filter unset, which is what lets send
            // entries through. An empty label is refused instead of being taken as "no filter".
            if (!request.params[0].is_null() && request.params[0].get_str() != "*") {
                filter_label.emplace(ParseLabel(request.params[0]));
                if (filter_label->empty()) {
                    throw JSONRPCError(RPC_ERR_PARAMETER, "Label argument must be a valid label name or \"*\".");
                }
            }
            const int count = request.params[1].is_null() ? 10 : request.params[1].get_int<int>();
            const int skip = request.params[2].is_null() ? 0 : request.params[2].get_int<int>();
            if (count < 0) throw JSONRPCError(RPC_ERR_PARAMETER, "Negative count");
            if (skip < 0) throw JSONRPCError(RPC_ERR_PARAMETER, "Negative from");

            std::vector<UniValue> collected;
            // Added in 64 bits, because both values may be as large as an int allows: a count of
            // 2147483647 with a skip of 1 would overflow a 32-bit sum. Both are known to be
            // non-negative here.
            const int64_t wanted = int64_t{count} + skip;
            {
                // Needed only while wallet records are read. The collected entries are complete
                // JSON values of their own, so the window is cut and reversed after the mutex is
                // released.
                LOCK(pwallet->m_wallet_mutex);
                for (auto it = pwallet->m_tx_order.rbegin(); it != pwallet->m_tx_order.rend(); ++it) {
                    CollectTxEntries(*pwallet, *it->second, 0, true, collected, filter_label, false);
                    // Checked after a whole transaction, so collected may end up longer than
                    // wanted; the bounds below cut off the surplus. The comparison is made in
                    // signed 64 bits to match wanted.
                    if (static_cast<int64_t>(collected.size()) >= wanted) break;
                }
            }

            // Clamping the skip first keeps the subtraction in the next line from wrapping below
            // zero. With 25 entries, a skip of 20 and a count of 10, from is 20 and n is min(10,
            // 5) = 5. A skip beyond the end gives n = 0 and an empty array.
            const size_t from = std::min<size_t>(skip, collected.size());
            const size_t n = std::min<size_t>(count, collected.size() - from);
            UniValue result(UniValue::VType::Array);
            // Walks down from the oldest wanted entry to the newest; in the example above it moves
            // out indexes 24 to 20. Using i - 1 as the index lets the unsigned counter stop at
            // from, even when that is 0. The reversal also applies inside a transaction, so its
            // receive entries come before its send entries.
            for (size_t i = from + n; i > from; --i) result.push_back(std::move(collected[i - 1]));
            return result;
        },
    };
}

// Takes the given block as the point a client last saw. Entries newer than its fork from the
// wallet's chain go into "transactions", wallet transactions of the blocks that were left behind
// go into "removed", and "lastblock" is the hash to pass in next time.
RPCHelpMan listsinceblock()
{
    return RPCHelpMan{
        "listsinceblock",
        "Get all transactions in blocks since block [blockhash], or all transactions if omitted.\n"
        "If \"blockhash\" is no longer a part of the main chain, transactions from the fork point onward are "
        "included.\n"
        "Additionally, if include_removed is set, transactions affecting the wallet which were removed are returned "
        "in the \"removed\" array.\n",
        {
            {"blockhash", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE,
             "If set, the block hash to list transactions since, otherwise list all transactions."},
            {"target_confirmations", RPCArg::Type::NUM, RPCArg::Default{1},
             "Return the nth block hash from the main chain. e.g. 1 would mean the best block hash. Note: this is "
             "not used as a filter, but only affects [lastblock] in the return value"},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, "(DEPRECATED) No longer used"},
            {"include_removed", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Show transactions that were removed due to a reorg in the \"removed\" array\n"
             "(not guaranteed to work on pruned nodes)"},
            {"include_change", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Also add entries for change outputs.\n"},
            {"label", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE,
             "Return only incoming transactions paying to addresses with the specified label.\n"},
        },
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::ARR, "transactions", "",
                 {
                     {RPCResult::Type::OBJ, "", "",
                      EntryResultFields(
                          {
                              {RPCResult::Type::STR, "address", /*optional=*/true,
                               "The address of the transaction (not returned if the output does not have an "
                               "address, e.g. OP_RETURN null data)."},
                              {RPCResult::Type::STR, "category", CATEGORY_HELP},
                              {RPCResult::Type::STR_AMOUNT, "amount", AMOUNT_HELP},
                              {RPCResult::Type::NUM, "vout", "the vout value"},
                              {RPCResult::Type::STR_AMOUNT, "fee", /*optional=*/true, FEE_HELP},
                          },
                          {
                              {RPCResult::Type::BOOL, "abandoned",
                               "'true' if the transaction has been abandoned (inputs are respendable)."},
                              {RPCResult::Type::STR, "label", /*optional=*/true,
                               "A comment for the address/transaction, if any"},
                          })},
                 }},
                {RPCResult::Type::ARR, "removed", /*optional=*/true,
                 "<structure is the same as \"transactions\" above, only present if include_removed=true>\n"
                 "Note: transactions that were re-added in the active chain will appear as-is in this array, and "
                 "may thus have a positive confirmation count.",
                 {{RPCResult::Type::ELISION, "", ""}}},
                {RPCResult::Type::STR_HEX, "lastblock",
                 "The hash of the block (target_confirmations-1) from the best block on the main chain, or the "
                 "genesis hash if the referenced block does not exist yet. This is typically used to feed back into "
                 "listsinceblock the next time you call it. So you would generally use a target_confirmations of "
                 "say 6, so you will be continually re-notified of transactions until they've reached 6 "
                 "confirmations plus any new ones"},
            }},
        RPCExamples{HelpExampleCli("listsinceblock", "") +
                    HelpExampleCli("listsinceblock",
                                   "\"000000000000000bacf66f7497b7dc45ef753ee9a7d38571037cdb1a57f663ad\" 6") +
                    HelpExampleRpc("listsinceblock",
                                   "\"000000000000000bacf66f7497b7dc45ef753ee9a7d38571037cdb1a57f663ad\", 6")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue{};
            CWallet& wallet = *pwallet;
            wallet.WaitForChainSync();
            // Held to the end, so that the cutoff, the depths and "lastblock" all refer to the
            // same last block. If the wallet moved on in between, a client feeding "lastblock"
            // back could miss transactions.
            LOCK(wallet.m_wallet_mutex);

            std::optional<int> height;
            std::optional<int> altheight;
            uint256 blockId;
            // An empty text counts as no block at all, and then both heights stay unset and
            // everything is listed.
            if (!request.params[0].is_null() && !request.params[0].get_str().empty()) {
                blockId = ParseHashValue(request.params[0], "blockhash");
                // Both optionals get a value before the call because FoundBlock keeps references
                // into them, and dereferencing an empty optional is undefined. Afterwards height
                // is that of the common ancestor and altheight that of the given block; they are
                // equal when the block is still on the wallet's chain.
                height.emplace();
                altheight.emplace();
                if (!wallet.chain().findCommonAncestor(blockId, wallet.GetLastBlockHash(),
                                                       FoundBlock().height(*height), FoundBlock().height(*altheight),
                                                       FoundBlock())) {
                    throw JSONRPCError(RPC_ERR_NOT_FOUND, "Block not found");
                }
            }

            int target_confirms = 1;
            if (!request.params[1].is_null()) {
                target_confirms = request.params[1].get_int<int>();
                if (target_confirms < 1) throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid parameter");
            }
            // The removed list is on unless switched off, whereas change entries are off unless
            // asked for.
            const bool include_removed = request.params[3].is_null() || request.params[3].get_bool();
            const bool include_change = !request.params[4].is_null() && request.params[4].get_bool();
            std::optional<std::string> filter_label;
            if (!request.params[5].is_null()) filter_label.emplace(ParseLabel(request.params[5]));

            const int last_height = wallet.GetLastBlockHeight();
            // The number of blocks from the ancestor to the wallet's last block, both included.
            // With the last block at 110 and the ancestor at 100 this is 11: a transaction in
            // block 101 has depth 10 and is listed, one in block 100 has depth 11 and is not. The
            // ancestor is never above the last block, so a real value is at least 1 and -1 is free
            // to mean "no cutoff".
            const int depth = height ? last_height + 1 - *height : -1;

            UniValue transactions(UniValue::VType::Array);
            for (const auto& [_, wtx] : wallet.mapWallet) {
                // The absolute value brings in transactions that were conflicted by a block after
                // the ancestor, and depth 0 passes every cutoff, so unconfirmed ones are repeated
                // on each call. The map is keyed by transaction id, so the entries are not in
                // order of time.
                if (depth == -1 || std::abs(wallet.GetTxChainDepth(wtx)) < depth) {
                    PushTxEntries(wallet, wtx, 0, true, transactions, filter_label, include_change);
                }
            }

            UniValue removed(UniValue::VType::Array);
            // Goes from the given block back to the fork, one parent at a time. With the block at
            // height 105 and the ancestor at 102 it reads 105, 104 and 103 and stops. For a block
            // still on the chain the heights are equal and the list stays empty; without a block
            // altheight is unset and ends the test before it is dereferenced.
            while (include_removed && altheight && *altheight > *height) {
                CBlock block;
                // A block can be known and still come back without its data, which the null test
                // catches. The whole command then fails, since a shortened list would look
                // complete to the client.
                if (!wallet.chain().findBlock(blockId, FoundBlock().data(block)) || block.IsNull()) {
                    throw JSONRPCError(RPC_ERR_INTERNAL, "Can't read block from disk");
                }
                for (const CTransactionRef& tx : block.vtx) {
                    const auto it = wallet.mapWallet.find(tx->GetHash());
                    if (it != wallet.mapWallet.end()) {
                        // The very low minimum depth switches the depth test off in practice.
                        // Transactions from an abandoned branch may be conflicted by now, and with
                        // a minimum of 0 their received outputs would be missing.
                        PushTxEntries(wallet, it->second, -100000000, true, removed, filter_label, include_change);
                    }
                }
                blockId = block.hashPrevBlock;
                --*altheight;
            }

            // Keeps the height asked for below from going under the genesis block. With the last
            // block at 110, a target of 1 gives height 110 and a target of 6 gives 105; a target
            // of 500 is cut to 111 and gives height 0.
            target_confirms = std::min(target_confirms, last_height + 1);
            uint256 lastblock;
            CHECK_NONFATAL(wallet.chain().findAncestorByHeight(wallet.GetLastBlockHash(),
                                                               wallet.GetLastBlockHeight() + 1 - target_confirms,
                                                               FoundBlock().hash(lastblock)));

            UniValue ret(UniValue::VType::Object);
            ret.push_kv("transactions", std::move(transactions));
            // With include_removed off the member is absent, not empty, as its optional
            // documentation says.
            if (include_removed) ret.push_kv("removed", std::move(removed));
            ret.push_kv("lastblock", lastblock.GetHex());
            return ret;
        },
    };
}

// Shows one transaction: its net effect on the wallet, the shared members once at the top, and the
// per-output entries under "details". An id the wallet does not hold is an error, even if the node
// knows the transaction.
RPCHelpMan gettransaction()
{
    return RPCHelpMan{
        "gettransaction",
        "Get detailed information about in-wallet transaction <txid>\n",
        {
            {"txid", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The transaction id"},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, "(DEPRECATED) No longer used"},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Whether to include a `decoded` field containing the decoded transaction (equivalent to RPC "
             "decoderawtransaction)"},
        },
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            EntryResultFields(
                {
                    {RPCResult::Type::STR_AMOUNT, "amount", "The amount in " + std::string{CURRENCY_TICKER}},
                    {RPCResult::Type::STR_AMOUNT, "fee", /*optional=*/true,
                     "The amount of the fee in " + std::string{CURRENCY_TICKER} +
                         ". This is negative and only available for the\n"
                         "'send' category of transactions."},
                },
                {
                    {RPCResult::Type::ARR, "details", "",
                     {
                         {RPCResult::Type::OBJ, "", "",
                          {
                              {RPCResult::Type::STR, "address", /*optional=*/true,
                               "The address involved in the transaction."},
                              {RPCResult::Type::STR, "category",
                               "The transaction category.\n"
                               "\"send\"                  Transactions sent.\n"
                               "\"receive\"               Non-coinbase transactions received.\n"
                               "\"generate\"              Coinbase transactions received with more than 100 "
                               "confirmations.\n"
                               "\"immature\"              Coinbase transactions received with 100 or fewer "
                               "confirmations.\n"
                               "\"orphan\"                Orphaned coinbase transactions received."},
                              {RPCResult::Type::STR_AMOUNT, "amount", "The amount in " + std::string{CURRENCY_TICKER}},
                              {RPCResult::Type::STR, "label", /*optional=*/true,
                               "A comment for the address/transaction, if any"},
                              {RPCResult::Type::NUM, "vout", "the vout value"},
                              {RPCResult::Type::STR_AMOUNT, "fee", /*optional=*/true, FEE_HELP},
                              {RPCResult::Type::BOOL, "abandoned",
                               "'true' if the transaction has been abandoned (inputs are respendable)."},
                              {RPCResult::Type::ARR, "parent_descs", /*optional=*/true,
                               "Only if 'category' is 'received'. List of parent descriptors for the output script "
                               "of this coin.",
                               {{RPCResult::Type::STR, "desc", "The descriptor string."}}},
                          }},
                     }},
                    {RPCResult::Type::STR_HEX, "hex", "Raw data for transaction"},
                    {RPCResult::Type::OBJ, "decoded", /*optional=*/true,
                     "The decoded transaction (only present when `verbose` is passed)",
                     {{RPCResult::Type::ELISION, "", "Equivalent to the RPC decoderawtransaction method, or the RPC "
                                                     "getrawtransaction method when `verbose` is passed."}}},
                    LastProcessedBlockResult,
                })},
        RPCExamples{HelpExampleCli("gettransaction",
                                   "\"1075db55d416d3ca199f55b6084e2115b9345e16c5cf302fc80e9d5fbf5d48d\"") +
                    HelpExampleCli("gettransaction",
                                   "\"1075db55d416d3ca199f55b6084e2115b9345e16c5cf302fc80e9d5fbf5d48d\" true") +
                    HelpExampleCli("gettransaction",
                                   "\"1075db55d416d3ca199f55b6084e2115b9345e16c5cf302fc80e9d5fbf5d48d\" false true") +
                    HelpExampleRpc("gettransaction",
                                   "\"1075db55d416d3ca199f55b6084e2115b9345e16c5cf302fc80e9d5fbf5d48d\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue{};
            pwallet->WaitForChainSync();
            LOCK(pwallet->m_wallet_mutex);

            const Txid hash = ParseTxidParam(request.params[0]);
            const bool verbose = !request.params[2].is_null() && request.params[2].get_bool();

            const auto it = pwallet->mapWallet.find(hash);
            if (it == pwallet->mapWallet.end()) {
                throw JSONRPCError(RPC_ERR_NOT_FOUND, "Invalid or non-wallet transaction id");
            }
            const CWalletTx& wtx = it->second;

            const CAmount credit = GetCachedCredit(*pwallet, wtx, /*avoid_reuse=*/false);
            const CAmount debit = GetCachedDebit(*pwallet, wtx, /*avoid_reuse=*/false);
            const bool from_wallet = TxSpendsFromWalletCached(*pwallet, wtx);
            // Outputs minus inputs, so the fee is zero or negative when the wallet supplied the
            // inputs. Spending 100000 to pay 60000 with 39000 in change gives 99000 - 100000 =
            // -1000. Otherwise the fee is unknown to the wallet and counted as 0.
            const CAmount fee = from_wallet ? wtx.tx->GetValueOut() - debit : 0;
            // Taking the negative fee away again leaves what the payment itself moved: in the
            // example above 39000 - 100000 + 1000 = -60000. The fee is reported beside it and is
            // not part of "amount".
            const CAmount net = credit - debit - fee;

            UniValue entry(UniValue::VType::Object);
            entry.push_kv("amount", ValueFromAmount(net));
            if (from_wallet) entry.push_kv("fee", ValueFromAmount(fee));
            // Called after "amount" and "fee", which thereby lead the reply. The members pushed
            // later are protected from stored notes by name, not by being there already.
            WalletTxToJSON(*pwallet, wtx, entry);

            UniValue details(UniValue::VType::Array);
            // Asks for entries without the transaction-wide members, which already stand at the
            // top level. Having no label filter lets the send entries in, and change outputs are
            // left out.
            PushTxEntries(*pwallet, wtx, 0, false, details, std::nullopt, false);
            entry.push_kv("details", std::move(details));
            entry.push_kv("hex", EncodeHexTx(*wtx.tx));
            if (verbose) {
                UniValue decoded(UniValue::VType::Object);
                // The hex is not asked for again because it is already a member of the outer
                // object. The callback lets the decoder ask, output by output, whether this wallet
                // regards it as change.
                TxToUniv(*wtx.tx, uint256{}, decoded, /*include_hex=*/false, /*txundo=*/nullptr,
                         TxVerbosity::SHOW_DETAILS,
                         [&pwallet](const CTxOut& txout) {
                             // Runs here, under the lock taken above.
                             return pwallet->IsChange(txout);
                         });
                entry.push_kv("decoded", std::move(decoded));
            }
            // Appended under the same lock as the confirmation count, so a client can tell which
            // block that count refers to.
            AppendLastProcessedBlock(entry, *pwallet);
            return entry;
        },
    };
}

// Makes the inputs of a stuck transaction spendable again by marking it, and its descendants in
// the wallet, as abandoned. Eligibility is checked here first, so the two kinds of failure get
// different error codes.
RPCHelpMan abandontransaction()
{
    return RPCHelpMan{
        "abandontransaction",
        "Mark in-wallet transaction <txid> as abandoned\n"
        "This will mark this transaction and all its in-wallet descendants as abandoned which will allow\n"
        "for their inputs to be respent.  It can be used to replace \"stuck\" or evicted transactions.\n"
        "It only works on transactions which are not included in a block and are not currently in the mempool.\n"
        "It has no effect on transactions which are already abandoned.\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
        },
        RPCResult{RPCResult::Type::NONE, "", ""},
        RPCExamples{HelpExampleCli("abandontransaction",
                                   "\"1075db55d416d3ca199f55b6084e2115b9345e16c5cf302fc80e9d5fbf5d48d\"") +
                    HelpExampleRpc("abandontransaction",
                                   "\"1075db55d416d3ca199f55b6084e2115b9345e16c5cf302fc80e9d5fbf5d48d\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue{};
            pwallet->WaitForChainSync();
            // Held from the check through the change, so the wallet cannot record the transaction
            // as confirmed between the two.
            LOCK(pwallet->m_wallet_mutex);

            const Txid hash = ParseTxidParam(request.params[0]);
            const auto it{pwallet->mapWallet.find(hash)};
            if (it == pwallet->mapWallet.end()) {
                throw JSONRPCError(RPC_ERR_NOT_FOUND, "Invalid or non-wallet transaction id");
            }
            // Asked first, so that a false answer below is a failed write.
            if (pwallet->GetTxChainDepth(it->second) != 0 || it->second.InMempool()) {
                // Reached for a confirmed transaction, whose depth is 1 or more, for a conflicted
                // one, whose depth is negative, and for one of depth 0 that is still in the
                // mempool and could be mined at any time.
                throw JSONRPCError(RPC_ERR_NOT_FOUND, "Transaction not eligible for abandonment");
            }
            if (!pwallet->AbandonTransaction(hash)) {
                throw JSONRPCError(RPC_ERR_WALLET, "Error: Cannot write the abandoned transaction to the wallet database");
            }
            return UniValue{};
        },
    };
}

// Works in three stages: reserve the scan, check the range and note the rescan as owed under the
// wallet mutex, then scan without that mutex and translate the outcome into a reply or an error.
// The range is checked against the wallet's own last block, not against a newer tip the node may
// have.
RPCHelpMan rescanblockchain()
{
    return RPCHelpMan{
        "rescanblockchain",
        "Rescan the local blockchain for wallet related transactions.\n"
        "Note: Use \"getwalletinfo\" to query the scanning progress.\n"
        "The rescan is significantly faster if block filters are available\n"
        "(using startup option \"-blockfilterindex=1\").\n",
        {
            {"start_height", RPCArg::Type::NUM, RPCArg::Default{0}, "block height where the rescan should start"},
            {"stop_height", RPCArg::Type::NUM, RPCArg::Optional::OMITTABLE,
             "the last block height that should be scanned. If none is provided it will rescan up to the tip at "
             "return time of this call."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "start_height",
                       "The block height where the rescan started (the requested height or 0)"},
                      {RPCResult::Type::NUM, "stop_height",
                       "The height of the last rescanned block. May be null in rare cases if there was a reorg and "
                       "the call didn't scan any blocks because they were already scanned in the background.",
                       {}, /*skip_type_check=*/true},
                  }},
        RPCExamples{HelpExampleCli("rescanblockchain", "100000 120000") +
                    HelpExampleRpc("rescanblockchain", "100000, 120000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue{};
            CWallet& wallet = *pwallet;
            wallet.WaitForChainSync();

            WalletRescanReserver reserver(wallet);
            // Taken before anything else is checked, so a second request is turned away at once
            // while a scan is running. The reserver is handed to the scan itself and stays in
            // scope until the handler returns.
            if (!reserver.reserve(/*with_passphrase=*/true)) {
                throw JSONRPCError(RPC_ERR_WALLET, "Wallet is currently rescanning. Abort existing rescan or wait.");
            }
            // Held through the scan, so the timed relock cannot lock the
            // wallet under it.
            LOCK(wallet.m_key_material_mutex);

            // Declared outside the block below because the scan uses them after the wallet mutex
            // has been released.
            int start_height = 0;
            std::optional<int> stop_height;
            uint256 start_block;
            {
                LOCK(wallet.m_wallet_mutex);
                // The scan needs an unlocked wallet. Since the key material mutex is already held,
                // the answer found here stays true until the scan is over.
                RequireUnlockedWallet(wallet);
                const int tip_height = wallet.GetLastBlockHeight();

                if (!request.params[0].is_null()) {
                    start_height = request.params[0].get_int<int>();
                    // Heights from 0 up to and including the wallet's last block are accepted. The
                    // check also guarantees that the lookup of the start block further down has a
                    // block to find.
                    if (start_height < 0 || start_height > tip_height) {
                        throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid start_height");
                    }
                }
                if (!request.params[1].is_null()) {
                    stop_height = request.params[1].get_int<int>();
                    if (*stop_height < 0 || *stop_height > tip_height) {
                        throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid stop_height");
                    }
                    // Equal heights pass and scan a single block. With no start given the
                    // comparison is against 0, and with no stop given stop_height stays empty, so
                    // the scan has no upper limit.
                    if (*stop_height < start_height) {
                        throw JSONRPCError(RPC_ERR_PARAMETER, "stop_height must be greater than start_height");
                    }
                }

                interfaces::Chain& chain = wallet.chain();
                // Asked before the scan, so that missing block data is refused up front instead of
                // stopping the scan halfway. What follows only picks the explanation, from the
                // most specific cause to the least.
                if (!chain.hasBlocks(wallet.GetLastBlockHash(), start_height, stop_height)) {
                    const std::optional<int> prune_height = chain.havePruned() ? chain.getPruneHeight() : std::nullopt;
                    // Pruning is blamed only if it reaches the requested start. Pruned up to
                    // 50000, a start of 40000 or 50000 gets this message, while a start of 60000
                    // goes on to the causes below.
                    if (prune_height && *prune_height >= start_height) {
                        throw JSONRPCError(RPC_ERR_GENERAL, "Can't rescan beyond pruned data. Use RPC call "
                                                            "getblockchaininfo to determine your pruned height.");
                    }
                    if (chain.isChainstateFromSnapshot()) {
                        throw JSONRPCError(
                            RPC_ERR_GENERAL,
                            "Failed to rescan unavailable blocks likely due to an in-progress assumeutxo background "
                            "sync. Check logs or getchainstates RPC for assumeutxo background sync progress and try "
                            "again later.");
                    }
                    throw JSONRPCError(RPC_ERR_GENERAL,
                                       "Failed to rescan unavailable blocks, potentially caused by data corruption. "
                                       "If the issue persists you may want to reindex (see -reindex option).");
                }
                // Turns the start height into a hash on the chain that ends in the wallet's last
                // block, so the scan begins on the branch the wallet follows. The height has been
                // checked above, so a failure here is an internal error, not a bad argument.
                CHECK_NONFATAL(pwallet->chain().findAncestorByHeight(pwallet->GetLastBlockHash(), start_height,
                                                                     FoundBlock().hash(start_block)));
                // Owed before it starts: a scan that stops midway can leave a
                // coin it found without the spend it did not reach.
                if (!wallet.OweRescan(start_height, stop_height)) {
                    throw JSONRPCError(RPC_ERR_WALLET, "Error: Cannot write the wallet's best block record; nothing "
                                                       "was rescanned");
                }
            }

            CWallet::ScanResult result;
            try {
                // Runs with the wallet mutex released but the reservation and the key material
                // mutex still held. An exception is turned into a JSON-RPC error that says the
                // rescan is incomplete, instead of escaping with only its own text.
                result = wallet.ScanForWalletTransactions(start_block, start_height, stop_height, reserver,
                                                          /*update=*/true, /*save_progress=*/false);
            } catch (const std::exception& e) {
                throw JSONRPCError(RPC_ERR_GENERAL, RescanIncomplete(wallet, e.what(), "The rescan did not complete"));
            }
            wallet.SettleRescan();
            // Looked at before the status, so a failed write is reported as such whatever status
            // the scan ended with.
            if (result.write_error) {
                throw JSONRPCError(RPC_ERR_GENERAL,
                                   RescanIncomplete(wallet, *result.write_error, "The rescan did not complete"));
            }
            if (result.status == CWallet::ScanResult::Failed) {
                throw JSONRPCError(RPC_ERR_GENERAL,
                                   RescanIncomplete(wallet, "Rescan failed", "Potentially corrupted data files"));
            }
            if (result.status == CWallet::ScanResult::Aborted) {
                // Two things can stop a scan: abortrescan, which sets this flag, and a shutdown,
                // which does not. Only the second is described as an incomplete rescan, since in
                // the first case the user asked for it.
                if (wallet.m_abort_rescan) throw JSONRPCError(RPC_ERR_GENERAL, "Rescan aborted.");
                throw JSONRPCError(RPC_ERR_GENERAL, RescanIncomplete(wallet, "Rescan interrupted by a shutdown request",
                                                                     "The rescan did not complete"));
            }
            UniValue response(UniValue::VType::Object);
            response.push_kv("start_height", start_height);
            // Empty when no block was scanned, which becomes null in the reply; this is why the
            // type check is skipped for that member in the documentation above.
            response.push_kv("stop_height", result.last_scanned_height ? UniValue{*result.last_scanned_height}
                                                                       : UniValue{});
            return response;
        },
    };
}

// Only asks the running scan to stop and does not wait until it has. It neither waits for the
// chain nor takes a lock, so it can answer while the scan holds the key material mutex.
RPCHelpMan abortrescan()
{
    return RPCHelpMan{
        "abortrescan",
        "Stops current wallet rescan triggered by an RPC call, e.g. by a rescanblockchain call.\n"
        "Note: Use \"getwalletinfo\" to query the scanning progress.\n",
        {},
        RPCResult{RPCResult::Type::BOOL, "", "Whether the abort was successful"},
        RPCExamples{"\nStart a rescan\n" +
                    HelpExampleCli("rescanblockchain", "") +
                    "\nAbort the running wallet rescan\n" + HelpExampleCli("abortrescan", "") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("abortrescan", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue{};
            CWallet& wallet = *pwallet;
            // With no scan running the answer is false and the flag is left alone, so that a
            // request made too early does not set it for nothing.
            if (!wallet.m_rescanning) return false;
            // Of two concurrent requests only one answers true.
            bool expected = false;
            // Moves the flag from false to true in a single step and reports whether this call was
            // the one that did it. A repeated request finds it already true and answers false,
            // although the abort is under way. rescanblockchain reads the same flag to word its
            // error.
            return wallet.m_abort_rescan.compare_exchange_strong(expected, true);
        },
    };
}

} // namespace wallet
