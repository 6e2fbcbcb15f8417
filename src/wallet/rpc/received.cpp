// The received lists: totals of the wallet's transactions per own destination,
// reported through the labelled entries of the address book, by address or
// summed per label. Read only.
#include <wallet/rpc/transactions.h>

#include <core_io.h>
#include <key_io.h>
#include <rpc/protocol.h>
#include <rpc/util.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wallet {

namespace {

// Running totals for one destination or, when summing, for one label. Default construction gives
// the neutral start for both: amount 0 for adding and the largest depth for taking minimums.
struct ReceivedTally {
    CAmount amount{0};
    // The smallest depth counted; the largest value while nothing is.
    int conf{std::numeric_limits<int>::max()};
    // Gets one entry per counted output, so a transaction that pays the same address twice appears
    // twice. Filled per destination only; the sums per label leave it empty.
    std::vector<uint256> txids;
};

// Turns the "nothing counted" mark into 0 for output, so an address listed through include_empty
// shows 0 confirmations and not the largest int.
int ReportedDepth(int conf) { return conf == std::numeric_limits<int>::max() ? 0 : conf; }

// The caller holds the wallet lock.
UniValue ListReceived(const CWallet& wallet, const UniValue& params, bool by_label, bool include_immature_coinbase)
{
    // The first two parameters have the same position and meaning in both commands, so they are
    // read here for either. A minimum depth of 0 lets unconfirmed transactions in.
    const int min_depth{params[0].is_null() ? 1 : params[0].get_int<int>()};
    const bool include_empty{!params[1].is_null() && params[1].get_bool()};

    std::optional<CTxDestination> filter;
    // by_label has to be tested first: in the label command position 3 holds the coinbase boolean,
    // and get_str would throw on it. An empty string means no filter, which lets a caller skip
    // this argument and still set the one after it.
    if (!by_label && !params[3].is_null() && !params[3].get_str().empty()) {
        if (!IsValidDestinationString(params[3].get_str())) {
            throw JSONRPCError(RPC_ERR_WALLET, "address_filter parameter was invalid");
        }
        filter = DecodeDestination(params[3].get_str());
    }

    // First pass: totals per destination over the wallet's transactions, without regard to the
    // address book. The second pass below decides what is reported.
    std::map<CTxDestination, ReceivedTally> by_dest;
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        const int depth{wallet.GetTxChainDepth(wtx)};
        if (depth < min_depth) continue;
        // Stricter than the minimum depth: with minconf 0 an ordinary transaction at depth 0
        // counts, but a coinbase at depth 0 does not, even when immature coinbases are asked for.
        if (wtx.IsCoinBase() && depth < 1) continue;
        if (wallet.IsImmatureCoinbase(wtx) && !include_immature_coinbase) continue;
        for (const CTxOut& txout : wtx.tx->vout) {
            CTxDestination dest;
            // Outputs whose script does not yield a single destination have no address to be
            // listed under and are passed over.
            if (!ExtractDestination(txout.scriptPubKey, dest)) continue;
            if (filter && dest != *filter) continue;
            // A filter does not replace the ownership test: filtering on a foreign address tallies
            // nothing.
            if (!wallet.IsMine(dest)) continue;
            // The entry is created only after the tests above have passed, so being in the map
            // means that at least one output was counted. Outputs of 3 and 5 to one address, at
            // depths 10 and 2, give amount 8 and conf 2, the depth of the most recent one.
            ReceivedTally& tally{by_dest[dest]};
            tally.amount += txout.nValue;
            tally.conf = std::min(tally.conf, depth);
            tally.txids.push_back(txid.ToUint256());
        }
    }

    UniValue result(UniValue::VType::Array);
    std::map<std::string, ReceivedTally> by_label_tally;
    // Second pass, run per address book entry: it either appends a JSON object to result or adds
    // to the label's sum, depending on by_label. Change entries are dropped in both modes.
    const auto report = [&](const CTxDestination& dest, const std::string& label, bool is_change) {
        if (is_change) return;
        const auto it{by_dest.find(dest)};
        if (it == by_dest.end() && !include_empty) return;
        // Stands in for a destination without a tally. It is a named object so that the reference
        // below can bind to it without copying a tally and stays valid to the end of the call.
        const ReceivedTally empty;
        const ReceivedTally& tally{it == by_dest.end() ? empty : it->second};
        if (by_label) {
            // Addresses sharing a label meet in one sum. An empty tally changes neither figure: 8
            // at depth 2 plus an empty one stays 8 at depth 2. With include_empty a label whose
            // addresses received nothing still gets its entry here.
            ReceivedTally& sum{by_label_tally[label]};
            sum.amount += tally.amount;
            sum.conf = std::min(sum.conf, tally.conf);
            return;
        }
        UniValue entry(UniValue::VType::Object);
        entry.push_kv("address", EncodeDestination(dest));
        entry.push_kv("amount", ValueFromAmount(tally.amount));
        entry.push_kv("confirmations", ReportedDepth(tally.conf));
        entry.push_kv("label", label);
        UniValue txids(UniValue::VType::Array);
        for (const uint256& txid : tally.txids) txids.push_back(txid.GetHex());
        entry.push_kv("txids", std::move(txids));
        result.push_back(std::move(entry));
    };

    // With a filter a single lookup replaces the walk over the address book. Change is excluded by
    // the lookup itself, hence the fixed false. An address without a labelled entry gives an empty
    // array, even if it has received coins.
    if (filter) {
        const AddressBookEntry* entry{wallet.LookupAddressBookEntry(*filter, /*allow_change=*/false)};
        if (entry && entry->m_label) report(*filter, *entry->m_label, /*is_change=*/false);
    } else {
        // The walk is over the address book and not over the tallies, so a destination with
        // receipts but no entry there is not listed.
        wallet.ForEachAddressBookEntry([&](const CTxDestination& dest, const std::string& label, bool is_change,
                                           const std::optional<AddressPurpose>&) { report(dest, label, is_change); });
    }

    // In this mode report has left result empty and filled only the sums. The map yields one
    // object per label, in sorted order.
    if (by_label) {
        for (const auto& [label, tally] : by_label_tally) {
            UniValue entry(UniValue::VType::Object);
            entry.push_kv("amount", ValueFromAmount(tally.amount));
            entry.push_kv("confirmations", ReportedDepth(tally.conf));
            entry.push_kv("label", label);
            result.push_back(std::move(entry));
        }
    }
    return result;
}

// Common body of both commands. The wait for the chain comes before the lock is taken, and the
// lock then covers both passes, so transactions and address book are read in one state.
UniValue RunListReceived(const JSONRPCRequest& request, bool by_label)
{
    const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
    wallet->WaitForChainSync();
    // The address command has the extra address_filter at position 3, which moves this flag to
    // position 4.
    const UniValue& immature{request.params[by_label ? 3 : 4]};
    const bool include_immature_coinbase{!immature.is_null() && immature.get_bool()};
    LOCK(wallet->m_wallet_mutex);
    return ListReceived(*wallet, request.params, by_label, include_immature_coinbase);
}

} // namespace

// Positions matter here: the unused include_watchonly still takes position 2, and RunListReceived
// and ListReceived read the later arguments by index. Adding or removing a parameter means
// changing those indexes too.
RPCHelpMan listreceivedbyaddress()
{
    return RPCHelpMan{
        "listreceivedbyaddress",
        "List balances by receiving address.\n",
        {
            {"minconf", RPCArg::Type::NUM, RPCArg::Default{1},
             "The minimum number of confirmations before payments are included."},
            {"include_empty", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Whether to include addresses that haven't received any payments."},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, "(DEPRECATED) No longer used"},
            {"address_filter", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE,
             "If present and non-empty, only return information on this address."},
            {"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Include immature coinbase transactions."},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::STR, "address", "The receiving address"},
                           {RPCResult::Type::STR_AMOUNT, "amount",
                            std::string{"The total amount in "} + CURRENCY_TICKER + " received by the address"},
                           {RPCResult::Type::NUM, "confirmations",
                            "The number of confirmations of the most recent transaction included"},
                           {RPCResult::Type::STR, "label", "The label of the receiving address. The default label is \"\""},
                           {RPCResult::Type::ARR, "txids", "",
                            {
                                {RPCResult::Type::STR_HEX, "txid", "The ids of transactions received with the address"},
                            }},
                       }},
                  }},
        RPCExamples{HelpExampleCli("listreceivedbyaddress", "") + HelpExampleCli("listreceivedbyaddress", "6 true") +
                    HelpExampleCli("listreceivedbyaddress", "6 true true \"\" true") +
                    HelpExampleRpc("listreceivedbyaddress", "6, true, true") +
                    HelpExampleRpc("listreceivedbyaddress", "6, true, true, \"" + HELP_EXAMPLE_ADDRESSES[0] +
                                                                "\", true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            return RunListReceived(request, /*by_label=*/false);
        },
    };
}

// Has no address_filter, so include_immature_coinbase is at position 3. Reports no txids, as a sum
// per label does not collect them.
RPCHelpMan listreceivedbylabel()
{
    return RPCHelpMan{
        "listreceivedbylabel",
        "List received transactions by label.\n",
        {
            {"minconf", RPCArg::Type::NUM, RPCArg::Default{1},
             "The minimum number of confirmations before payments are included."},
            {"include_empty", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Whether to include labels that haven't received any payments."},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, "(DEPRECATED) No longer used"},
            {"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Include immature coinbase transactions."},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::STR_AMOUNT, "amount",
                            "The total amount received by addresses with this label"},
                           {RPCResult::Type::NUM, "confirmations",
                            "The number of confirmations of the most recent transaction included"},
                           {RPCResult::Type::STR, "label", "The label of the receiving address. The default label is \"\""},
                       }},
                  }},
        RPCExamples{HelpExampleCli("listreceivedbylabel", "") + HelpExampleCli("listreceivedbylabel", "6 true") +
                    HelpExampleRpc("listreceivedbylabel", "6, true, true, true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            return RunListReceived(request, /*by_label=*/true);
        },
    };
}

} // namespace wallet
