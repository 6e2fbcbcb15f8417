/*
 * Computes how a list of raw transactions would change the wallet's balance, without signing or
 * sending them. The transactions are taken in the given order: inputs subtract what the wallet
 * loses, outputs add what it gains. Two collections live across the whole list, the outputs
 * created so far and the outpoints already spent, so a later transaction can spend an earlier
 * one's output and a double spend is noticed. A parent must therefore come before its child.
 */
#include <wallet/rpc/wallet.h>

#include <coins.h>
#include <core_io.h>
#include <interfaces/chain.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <rpc/util.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <map>
#include <set>
#include <string>

namespace wallet {

// Keeps one signed running total. Say the first transaction spends an own coin of 10, pays 6 away
// and returns 3: the total is -10 + 3 = -7. A second one spends that 3 and returns 2, giving -7 -
// 3 + 2 = -8.
RPCHelpMan simulaterawtransaction()
{
    return RPCHelpMan{
        "simulaterawtransaction",
        "Calculate the balance change resulting in the signing and broadcasting of the given transaction(s).\n",
        {
            {"rawtxs",
             RPCArg::Type::ARR,
             RPCArg::Optional::OMITTABLE,
             "An array of hex strings of raw transactions.\n",
             {
                 {"rawtx", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, ""},
             }},
            {"options",
             RPCArg::Type::OBJ_NAMED_PARAMS,
             RPCArg::Optional::OMITTABLE,
             "",
             {
                 {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, "(DEPRECATED) No longer used"},
             }},
        },
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::STR_AMOUNT, "balance_change",
                       "The wallet balance change (negative means decrease)."},
                  }},
        RPCExamples{HelpExampleCli("simulaterawtransaction", "[\"myhex\"]") +
                    HelpExampleRpc("simulaterawtransaction", "[\"myhex\"]")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue{};
            const CWallet& wallet = *pwallet;
            LOCK(wallet.m_wallet_mutex);

            const UniValue& txs = request.params[0].get_array();
            CAmount changes{0};
            // Maps outputs created by the list to the amount that belongs to the wallet, which is
            // 0 for foreign ones.
            std::map<COutPoint, CAmount> new_utxos;
            std::set<COutPoint> spent;
            for (const UniValue& entry : txs.get_values()) {
                CMutableTransaction mtx;
                if (!DecodeHexTx(mtx, entry.get_str(), /*try_no_witness=*/true, /*try_witness=*/true)) {
                    throw JSONRPCError(RPC_ERR_DECODE, "Transaction hex string decoding failure.");
                }
                std::map<COutPoint, Coin> coins;
                for (const CTxIn& in : mtx.vin) coins[in.prevout];
                wallet.chain().findCoins(coins);

                for (const CTxIn& in : mtx.vin) {
                    const COutPoint& prev = in.prevout;
                    // Tested first because a spent output has left new_utxos and would otherwise
                    // be reported as missing, while a chain coin would be subtracted twice. It
                    // also catches two equal inputs within one transaction.
                    if (spent.contains(prev)) {
                        throw JSONRPCError(RPC_ERR_PARAMETER,
                                           "Transaction(s) are spending the same output more than once");
                    }
                    // Tried before the chain's answer, since an output made by this list is
                    // normally unknown to the chain.
                    if (const auto it = new_utxos.find(prev); it != new_utxos.end()) {
                        changes -= it->second;
                        new_utxos.erase(it);
                    } else {
                        // at() finds its key because the loop above inserted one per input; a coin
                        // the lookup did not find is still empty and reads as spent.
                        if (coins.at(prev).IsSpent()) {
                            throw JSONRPCError(RPC_ERR_PARAMETER,
                                               "One or more transaction inputs are missing or have been spent already");
                        }
                        changes -= wallet.GetInputDebit(in);
                    }
                    spent.insert(prev);
                }

                const Txid txid = mtx.GetHash();
                for (size_t i = 0; i < mtx.vout.size(); ++i) {
                    const CTxOut& out = mtx.vout[i];
                    const CAmount own = wallet.IsMine(out) ? out.nValue : 0;
                    // Foreign outputs are stored as well: a later input spending one is then
                    // recognised and subtracts 0 instead of failing as missing.
                    new_utxos[COutPoint{txid, static_cast<uint32_t>(i)}] = own;
                    changes += own;
                }
            }

            UniValue result(UniValue::VType::Object);
            result.push_kv("balance_change", ValueFromAmount(changes));
            return result;
        },
    };
}

} // namespace wallet
