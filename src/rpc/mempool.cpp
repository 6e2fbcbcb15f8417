/*
 * Provides the commands that submit, test, list, save and import unconfirmed transactions, and
 * registers them from one static table. A handler checks its JSON parameters, fetches the node
 * parts it needs from the request's context, holds m_pool_mutex while it walks pool entries, and
 * builds the reply; a refusal leaves as an exception. The package handlers hold cs_main just for
 * validation and release it before they build their reply. MempoolEntryToJSON writes one pool
 * entry for several commands and relies on its caller's lock, while MempoolInfoToJSON and
 * MempoolToJSON lock the pool themselves.
 */
#include <rpc/mempool.h>

#include <chain.h>
#include <common/messages.h>
#include <index/txospenderindex.h>
#include <net_processing.h>
#include <netbase.h>
#include <node/transaction.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <tinyformat.h>
#include <util/time.h>
#include <core_io.h>
#include <common/args.h>
#include <node/context.h>
#include <node/mempool_persist.h>
#include <policy/rbf.h>
#include <policy/settings.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <sync.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/moneystr.h>
#include <util/strencodings.h>
#include <validation.h>

#include <set>
#include <string>

namespace {

// Set during static initialization. The help builders below read it, so they must not be run from
// another file's static initializer, where it might still be empty.
const std::string CUR{CURRENCY_TICKER};

// Shared by the three commands that take a fee limit, which keeps name, default and wording the
// same. Their handlers fetch the value by the name "maxfeerate", so a rename here has to be
// repeated in those lookups.
RPCArg MaxFeeRateArg()
{
    // The default text is derived from the constant, so the help and the value used for an omitted
    // argument change together.
    return {"maxfeerate", RPCArg::Type::AMOUNT, RPCArg::Default{FormatMoney(DEFAULT_RAW_TX_MAX_FEE_RATE.GetFeePerKvB())},
            "Reject transactions whose fee rate is higher than the specified value, expressed in " + CUR +
                "/kvB.\nFee rates larger than 1" + CUR + "/kvB are rejected.\nSet to 0 to accept any fee rate."};
}

// The first steps of the examples for sendrawtransaction and testmempoolaccept. Each of them
// appends its own final step to this text.
std::string CreateSignExamples()
{
    return "\nCreate a transaction\n" +
           HelpExampleCli("createrawtransaction",
                          "\"[{\\\"txid\\\" : \\\"mytxid\\\",\\\"vout\\\":0}]\" \"{\\\"myaddress\\\":0.01}\"") +
           "Sign the transaction, and get back the hex\n" + HelpExampleCli("signrawtransactionwithwallet", "\"myhex\"");
}

// Provably unspendable outputs worth more than `max_burn` make the whole
// submission fail before anything reaches the node.
void CheckBurn(const CTransaction& tx, CAmount max_burn)
{
    // Outputs are judged one at a time and not added up. With a limit of 50, two unspendable
    // outputs of 40 each pass, while a single one of 51 throws; an output worth exactly the limit
    // also passes.
    for (const CTxOut& out : tx.vout) {
        const CScript& s = out.scriptPubKey;
        // A script counts as unspendable if it starts with OP_RETURN, is longer than the script
        // size limit, or does not parse into valid opcodes. The test for emptiness must stay in
        // front of s[0], because an empty script has no first byte to read.
        const bool unspendable = (!s.empty() && s[0] == OP_RETURN) || s.size() > MAX_SCRIPT_SIZE || !s.HasValidOps();
        if (unspendable && out.nValue > max_burn) {
            throw JSONRPCTransactionError(common::TransactionError::BURN_EXCEEDS_MAXIMUM);
        }
    }
}

// An omitted argument means a limit of zero. Under it a data output that carries no value still
// passes, and an unspendable output with a value of even one unit is refused.
CAmount MaxBurnFromParam(const UniValue& param)
{
    return param.is_null() ? CAmount{0} : AmountFromValue(param);
}

// Both commands that use this argument declare it third, and their handlers read it as params[2].
// Adding an argument in front of it means changing those indexes too.
RPCArg MaxBurnArg()
{
    return {"maxburnamount", RPCArg::Type::AMOUNT, RPCArg::Default{FormatMoney(0)},
            "Reject transactions with provably unspendable outputs (e.g. 'datacarrier' outputs that use the OP_RETURN opcode) greater than the specified value, expressed in " +
                CUR +
                ".\nIf burning funds through unspendable outputs is desired, increase this value.\nThis check is based on heuristics and does not guarantee spendability of outputs.\n"};
}

const char* const PRIVATE_PACKAGE_TEXT{
    "submitpackage is disabled while -privatebroadcast is enabled: it would announce the transactions to all peers"};

const char* const NO_PRIVATE_NET_TEXT{
    "-privatebroadcast is enabled, but none of the Tor or I2P networks is reachable. Maybe the location of the Tor "
    "proxy couldn't be retrieved from the Tor daemon at startup. Check whether the Tor daemon is running and that "
    "-torcontrol, -torpassword and -i2psam are configured properly."};

// Decodes one transaction, applies the caller's burn and fee limits, and hands it to
// BroadcastTransaction by one of two routes. Parameters are parsed before the node is touched, so
// a malformed request changes neither the pool nor the broadcast queue.
RPCHelpMan sendrawtransaction()
{
    return RPCHelpMan{
        "sendrawtransaction",
        "Submit a raw transaction (serialized, hex-encoded) to the network.\n\n"
        "If -privatebroadcast is disabled, then the transaction will be put into the\n"
        "local mempool of the node and will be sent unconditionally to all currently\n"
        "connected peers, so using sendrawtransaction for manual rebroadcast will degrade\n"
        "privacy by leaking the transaction's origin, as nodes will normally not\n"
        "rebroadcast non-wallet transactions already in their mempool.\n\n"
        "If -privatebroadcast is enabled, then the transaction will be sent only via\n"
        "dedicated, short-lived connections to Tor or I2P peers or IPv4/IPv6 peers\n"
        "via the Tor network. This conceals the transaction's origin. The transaction\n"
        "will only enter the local mempool when it is received back from the network.\n\n"
        "A specific exception, RPC_TRANSACTION_ALREADY_IN_UTXO_SET, may throw if the transaction cannot be added to the mempool.\n\n"
        "Related RPCs: createrawtransaction, signrawtransactionwithkey\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The hex string of the raw transaction"},
            MaxFeeRateArg(),
            MaxBurnArg(),
        },
        RPCResult{RPCResult::Type::STR_HEX, "", "The transaction hash in hex"},
        RPCExamples{CreateSignExamples() + "\nSend the transaction (signed hex)\n" +
                    HelpExampleCli("sendrawtransaction", "\"signedhex\"") + "\nAs a JSON-RPC call\n" +
                    HelpExampleRpc("sendrawtransaction", "\"signedhex\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const CAmount max_burn = MaxBurnFromParam(request.params[2]);
            CMutableTransaction mtx;
            // The hint about inputs is there because a serialized transaction with zero inputs can
            // be mistaken for the witness format: its input count of 00 stands where the witness
            // marker would be.
            if (!DecodeHexTx(mtx, request.params[0].get_str())) {
                throw JSONRPCError(RPC_ERR_DECODE, "TX decode failed. Make sure the tx has at least one input.");
            }
            // The check needs a CTransaction, so a temporary one is built from mtx. This must come
            // before the next statement, which moves mtx away and leaves it unusable.
            CheckBurn(CTransaction(mtx), max_burn);
            const CTransactionRef tx{std::make_shared<const CTransaction>(std::move(mtx))};

            // The raw parameter is passed as a UniValue because it can be a number or a string,
            // and ParseFeeRate deals with both and with the upper bound named in the help text.
            const CFeeRate max_raw_tx_fee_rate{ParseFeeRate(self.ArgValue<const UniValue&>("maxfeerate"))};
            // The plain size: the sigop cost is not known before acceptance.
            const int64_t virtual_size = GetVirtualTransactionSize(*tx, 0, 0);
            // The caller gives a rate but the broadcast takes a total fee, so the rate is
            // multiplied by the size. A rate of 10000 per 1000 vbytes and a size of 250 give a
            // limit of 2500. A rate of 0 gives a limit of 0, which stands for no limit.
            const CAmount max_raw_tx_fee = max_raw_tx_fee_rate.GetFee(static_cast<int32_t>(virtual_size));

            std::string err_string;
            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            // The ordinary route is the starting value; it is replaced below just when private
            // broadcast is switched on.
            node::TxBroadcastMethod method{node::TxBroadcastMethod::MEMPOOL_AND_RELAY_TO_ALL};
            if (EnsureArgs(node).GetBoolArg("-privatebroadcast", false)) {
                // One reachable network of the two is enough. The test comes before the broadcast
                // so that the client learns of the configuration problem at once, instead of
                // having a transaction queued with no way out.
                if (!g_reachable_nets.Contains(NET_ONION) && !g_reachable_nets.Contains(NET_I2P)) {
                    throw JSONRPCError(RPC_ERR_GENERAL, NO_PRIVATE_NET_TEXT);
                }
                // On this route the transaction stays out of the local pool, so a pool query
                // directly after a successful call may not find it.
                method = node::TxBroadcastMethod::PRIVATE_NO_MEMPOOL;
            }
            const common::TransactionError err =
                node::BroadcastTransaction(node, tx, err_string, max_raw_tx_fee, method, /*wait_for_listeners=*/true);
            // err_string is filled by the broadcast and passed on with the code, so the client
            // sees the detailed reason for a rejection as well as its category.
            if (err != common::TransactionError::OK) throw JSONRPCTransactionError(err, err_string);
            // This is the txid, which leaves out witness data. Two versions of a transaction that
            // differ just in their witnesses return the same value here.
            return tx->GetHash().GetHex();
        },
    };
}

// Validates a child together with its parents, then announces whatever ended up in the pool. A
// rejected package is not an RPC error as a rule: the reply says for each transaction how it
// fared, since some may have been accepted while others failed.
RPCHelpMan submitpackage()
{
    return RPCHelpMan{
        "submitpackage",
        "Submit a package of raw transactions (serialized, hex-encoded) to local node.\n"
        "The package will be validated according to consensus and mempool policy rules. If any transaction passes, it will be accepted to mempool.\n"
        "This RPC is experimental and the interface may be unstable. Refer to doc/policy/packages.md for documentation on package policies.\n"
        "Warning: successful submission does not mean the transactions will propagate throughout the network.\n",
        {
            {"package", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED,
             "An array of raw transactions.\n"
             "The package must consist of a transaction with (some, all, or none of) its unconfirmed parents. A single transaction is permitted.\n"
             "None of the parents may depend on each other. Parents that are already in mempool do not need to be present in the package.\n"
             "The package must be topologically sorted, with the child being the last element in the array if there are multiple elements.",
             {{"rawtx", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, ""}}},
            MaxFeeRateArg(),
            MaxBurnArg(),
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "package_msg",
                       "The transaction package result message. \"success\" indicates all transactions were accepted into or are already in the mempool."},
                      {RPCResult::Type::OBJ_DYN, "tx-results", "The transaction results keyed by wtxid. An entry is returned for every submitted wtxid.",
                       {{RPCResult::Type::OBJ, "wtxid", "transaction wtxid",
                         {
                             {RPCResult::Type::STR_HEX, "txid", "The transaction hash in hex"},
                             {RPCResult::Type::STR_HEX, "other-wtxid", /*optional=*/true,
                              "The wtxid of a different transaction with the same txid but different witness found in the mempool. This means the submitted transaction was ignored."},
                             {RPCResult::Type::NUM, "vsize", /*optional=*/true, "Sigops-adjusted virtual transaction size."},
                             {RPCResult::Type::OBJ, "fees", /*optional=*/true, "Transaction fees",
                              {
                                  {RPCResult::Type::STR_AMOUNT, "base", "transaction fee in " + CUR},
                                  {RPCResult::Type::STR_AMOUNT, "effective-feerate", /*optional=*/true,
                                   "if the transaction was not already in the mempool, the effective feerate in " + CUR +
                                       " per KvB. For example, the package feerate and/or feerate with modified fees from prioritisetransaction."},
                                  {RPCResult::Type::ARR, "effective-includes", /*optional=*/true,
                                   "if effective-feerate is provided, the wtxids of the transactions whose fees and vsizes are included in effective-feerate.",
                                   {{RPCResult::Type::STR_HEX, "", "transaction wtxid in hex"}}},
                              }},
                             {RPCResult::Type::STR, "error", /*optional=*/true,
                              "Error string if rejected from mempool, or \"package-not-validated\" when the package aborts before any per-tx processing."},
                         }}}},
                      {RPCResult::Type::ARR, "replaced-transactions", /*optional=*/true, "List of txids of replaced transactions",
                       {{RPCResult::Type::STR_HEX, "", "The transaction id"}}},
                  }},
        RPCExamples{HelpExampleRpc("submitpackage", R"(["raw-parent-tx-1", "raw-parent-tx-2", "raw-child-tx"])") +
                    HelpExampleCli("submitpackage", R"('["raw-tx-without-unconfirmed-parents"]')")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const UniValue raw_transactions = request.params[0].get_array();
            // Both limits are inclusive. An empty array is refused here, so the code below can
            // rely on at least one transaction.
            if (raw_transactions.empty() || raw_transactions.size() > MAX_PACKAGE_TX_COUNT) {
                throw JSONRPCError(RPC_ERR_PARAMETER,
                                   "Array must contain between 1 and " + util::ToString(MAX_PACKAGE_TX_COUNT) + " transactions.");
            }
            const CFeeRate max_fee_rate{ParseFeeRate(self.ArgValue<const UniValue&>("maxfeerate"))};
            std::optional<CFeeRate> client_maxfeerate;
            // A rate of zero means "accept any fee rate" to the client, while as a real limit it
            // would refuse anything that pays a fee. It is therefore translated into an empty
            // optional.
            if (max_fee_rate != CFeeRate(0)) client_maxfeerate = max_fee_rate;
            const CAmount max_burn = MaxBurnFromParam(request.params[2]);

            std::vector<CTransactionRef> txns;
            txns.reserve(raw_transactions.size());
            // The whole array is decoded and checked for burns before any validation starts. One
            // bad element thus fails the call while the pool is still unchanged, even if the
            // elements before it were fine.
            for (const auto& rawtx : raw_transactions.get_values()) {
                CMutableTransaction mtx;
                if (!DecodeHexTx(mtx, rawtx.get_str())) {
                    // The offending hex is repeated in the message because the client needs to
                    // know which element of the array failed.
                    throw JSONRPCError(RPC_ERR_DECODE,
                                       "TX decode failed: " + rawtx.get_str() + " Make sure the tx has at least one input.");
                }
                CheckBurn(CTransaction(mtx), max_burn);
                txns.emplace_back(std::make_shared<const CTransaction>(std::move(mtx)));
            }
            CHECK_NONFATAL(!txns.empty());
            // A lone transaction has no topology to check. For more, the last must be a child and
            // the others its direct, mutually independent parents: two parents followed by their
            // child pass, while a chain of parent, child and grandchild is refused.
            if (txns.size() > 1 && !IsChildWithParentsTree(txns)) {
                throw JSONRPCTransactionError(common::TransactionError::INVALID_PACKAGE,
                                              "package topology disallowed. not child-with-parents or parents depend on each other.");
            }

            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            CTxMemPool& mempool = EnsureMemPool(node);
            Chainstate& chainstate = EnsureChainman(node).ActiveChainstate();
            // Announcing a package to all peers would reveal its origin.
            if (EnsureArgs(node).GetBoolArg("-privatebroadcast", false)) {
                throw JSONRPCError(RPC_ERR_GENERAL, PRIVATE_PACKAGE_TEXT);
            }
            // The lambda limits the scope of cs_main to the validation and still lets the result
            // be const. The broadcasts and the building of the reply then run without this lock,
            // so block processing is not held up by them.
            const PackageMempoolAcceptResult package_result = [&] {
                LOCK(::cs_main);
                // With test_accept false, accepted transactions really enter the pool. The
                // client's rate limit is enforced in here, before acceptance, and not afterwards
                // on the results.
                return ProcessNewPackage(chainstate, mempool, txns, /*test_accept=*/false, client_maxfeerate);
            }();

            std::string package_msg = "success";
            // Sorts the package outcome into three groups: no package failure, an internal pool
            // error that ends the call, and a policy or transaction failure that is reported in
            // the reply.
            switch (package_result.m_state.GetResult()) {
            // An unset result means that no failure was recorded for the package. There must then
            // be a result for every transaction, and the pool must hold every txid. A broken
            // expectation raises an error for this call and does not stop the node.
            case PackageValidationResult::PCKG_RESULT_UNSET: {
                CHECK_NONFATAL(package_result.m_tx_results.size() == txns.size());
                for (const auto& tx : txns) CHECK_NONFATAL(mempool.exists(tx->GetHash()));
                break;
            }
            // After an internal error the individual results are of no use to the client, so the
            // call ends here and nothing is broadcast.
            case PackageValidationResult::PCKG_MEMPOOL_ERROR:
                throw JSONRPCTransactionError(common::TransactionError::MEMPOOL_INTERNAL_ERROR,
                                              package_result.m_state.GetRejectReason());
            case PackageValidationResult::PCKG_POLICY:
            case PackageValidationResult::PCKG_TX:
                // Results come complete or not at all. The empty case arises when the package is
                // turned down before a single transaction was looked at, and the reply loop below
                // depends on this distinction.
                CHECK_NONFATAL(package_result.m_tx_results.size() == txns.size() || package_result.m_tx_results.empty());
                package_msg = package_result.m_state.ToString();
                break;
            }

            // Counts finished broadcasts for the error message alone; it is not part of a
            // successful reply.
            size_t num_broadcast{0};
            for (const auto& tx : txns) {
                // The pool decides what is announced, not the package result. If a parent was
                // accepted and its child rejected, the parent is broadcast and the child is
                // skipped here.
                if (!mempool.exists(tx->GetHash())) continue;
                std::string err_string;
                // A fee limit of 0 switches off the check inside the broadcast. The client's limit
                // has already been applied during validation, and a transaction that passed as
                // part of a package should not be judged again on its own.
                const common::TransactionError err = node::BroadcastTransaction(
                    node, tx, err_string, /*max_tx_fee=*/0, node::TxBroadcastMethod::MEMPOOL_AND_RELAY_TO_ALL,
                    /*wait_for_listeners=*/true);
                if (err != common::TransactionError::OK) {
                    // A failure at the third transaction leaves the first two broadcast, as
                    // nothing is taken back. The count of 2 in the message tells the client how
                    // far the loop came.
                    throw JSONRPCTransactionError(
                        err, tinyformat::format("transaction broadcast failed: %s (%d transactions were broadcast successfully)",
                                       err_string, num_broadcast));
                }
                ++num_broadcast;
            }

            UniValue rpc_result{UniValue::VType::Object};
            rpc_result.push_kv("package_msg", package_msg);
            UniValue tx_result_map{UniValue::VType::Object};
            // A set, because several transactions of the package can report the same replaced one.
            // It also means that the list comes out in txid order and not in the order of
            // replacement.
            std::set<Txid> replaced_txids;
            for (const auto& tx : txns) {
                UniValue result_inner{UniValue::VType::Object};
                result_inner.push_kv("txid", tx->GetHash().GetHex());
                // Results are keyed by wtxid. A txid would not do, since it cannot tell the
                // submitted transaction from another with the same txid and a different witness.
                const auto it = package_result.m_tx_results.find(tx->GetWitnessHash());
                // A missing result is acceptable just when there are no results at all; a gap in
                // an otherwise filled map would be an internal inconsistency and raises an error.
                if (it == package_result.m_tx_results.end()) {
                    CHECK_NONFATAL(package_result.m_tx_results.empty());
                    result_inner.push_kv("error", "package-not-validated");
                    tx_result_map.push_kv(tx->GetWitnessHash().GetHex(), std::move(result_inner));
                    continue;
                }
                const auto& tx_result = it->second;
                switch (tx_result.m_result_type) {
                // The pool already holds this txid with another witness. The submitted version was
                // ignored, and its reply entry names the version that is kept.
                case MempoolAcceptResult::ResultType::DIFFERENT_WITNESS:
                    result_inner.push_kv("other-wtxid", tx_result.m_other_wtxid.value().GetHex());
                    break;
                case MempoolAcceptResult::ResultType::INVALID:
                    result_inner.push_kv("error", tx_result.m_state.ToString());
                    break;
                case MempoolAcceptResult::ResultType::VALID:
                // Accepted now and already present share this branch because size and base fee are
                // known for both. The two are told apart again below, for the fields that exist
                // just after a fresh acceptance.
                case MempoolAcceptResult::ResultType::MEMPOOL_ENTRY: {
                    result_inner.push_kv("vsize", int64_t{tx_result.m_vsize.value()});
                    UniValue fees{UniValue::VType::Object};
                    fees.push_kv("base", ValueFromAmount(tx_result.m_base_fees.value()));
                    // For a transaction that was already in the pool the effective rate is not
                    // read: value() on an empty optional throws and would lose the whole reply.
                    if (tx_result.m_result_type == MempoolAcceptResult::ResultType::VALID) {
                        fees.push_kv("effective-feerate",
                                     ValueFromAmount(tx_result.m_effective_feerate.value().GetFeePerKvB()));
                        UniValue effective_includes{UniValue::VType::Array};
                        // Transactions judged together share one rate, and this list names them. A
                        // parent of 100 vbytes paying 0 and a child of 100 vbytes paying 1000 make
                        // 1000 per 200 vbytes, so both entries show 5000 per 1000 vbytes and list
                        // both wtxids.
                        for (const auto& wtxid : tx_result.m_wtxids_fee_calculations.value()) {
                            effective_includes.push_back(wtxid.ToString());
                        }
                        fees.push_kv("effective-includes", std::move(effective_includes));
                    }
                    result_inner.push_kv("fees", std::move(fees));
                    // Collected across the package and reported once at the top level, not per
                    // transaction.
                    for (const auto& ptx : tx_result.m_replaced_transactions) replaced_txids.insert(ptx->GetHash());
                    break;
                }
                }
                tx_result_map.push_kv(tx->GetWitnessHash().GetHex(), std::move(result_inner));
            }
            rpc_result.push_kv("tx-results", std::move(tx_result_map));
            UniValue replaced_list{UniValue::VType::Array};
            for (const Txid& hash : replaced_txids) replaced_list.push_back(hash.ToString());
            // Written even when nothing was replaced, in which case the client gets an empty
            // array.
            rpc_result.push_kv("replaced-transactions", std::move(replaced_list));
            return rpc_result;
        },
    };
}

// Writes the members that both private broadcast commands have in common. The keys must match
// TxIdsResultFields, which documents them; an addition here belongs there as well.
void PushTxIds(UniValue& o, const CTransaction& tx)
{
    o.push_kv("txid", tx.GetHash().ToString());
    o.push_kv("wtxid", tx.GetWitnessHash().ToString());
    o.push_kv("hex", EncodeHexTx(tx));
}

// The documentation counterpart of PushTxIds. It returns a fresh vector on each call, so
// getprivatebroadcastinfo can append its own field without affecting abortprivatebroadcast.
std::vector<RPCResult> TxIdsResultFields()
{
    return {
        {RPCResult::Type::STR_HEX, "txid", "The transaction hash in hex"},
        {RPCResult::Type::STR_HEX, "wtxid", "The transaction witness hash in hex"},
        {RPCResult::Type::STR_HEX, "hex", "The serialized, hex-encoded transaction data"},
    };
}

// Fractions of a second are cut off and not rounded: a time 1700000000.9 seconds after the epoch
// gives 1700000000.
int64_t SecondsSinceEpoch(NodeClock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Lists the transactions waiting in the private broadcast queue with the peers each was sent to.
// It reads from the peer manager and not from the mempool, because these transactions are
// deliberately kept out of the pool.
RPCHelpMan getprivatebroadcastinfo()
{
    std::vector<RPCResult> tx_fields{TxIdsResultFields()};
    tx_fields.push_back({RPCResult::Type::ARR, "peers", "Per-peer send and acknowledgment information for this transaction",
                         {{RPCResult::Type::OBJ, "", "",
                           {
                               {RPCResult::Type::STR, "address", "The address of the peer to which the transaction was sent"},
                               {RPCResult::Type::NUM_TIME, "sent",
                                "The time this transaction was picked for sending to this peer via private broadcast (seconds since epoch)"},
                               {RPCResult::Type::NUM_TIME, "received", /*optional=*/true,
                                "The time this peer acknowledged reception of the transaction (seconds since epoch)"},
                           }}}});
    return RPCHelpMan{
        "getprivatebroadcastinfo",
        "Returns information about transactions that are currently being privately broadcast.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {{RPCResult::Type::ARR, "transactions", "", {{RPCResult::Type::OBJ, "", "", tx_fields}}}}},
        RPCExamples{HelpExampleCli("getprivatebroadcastinfo", "") + HelpExampleRpc("getprivatebroadcastinfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            PeerManager& peerman = EnsurePeerman(EnsureAnyNodeContext(request.context));
            UniValue transactions{UniValue::VType::Array};
            // A transaction for which no peer has been picked yet still appears, with an empty
            // "peers" array.
            for (const auto& info : peerman.GetPrivateBroadcastInfo()) {
                UniValue o{UniValue::VType::Object};
                PushTxIds(o, *info.tx);
                UniValue peers{UniValue::VType::Array};
                for (const auto& peer : info.peers) {
                    UniValue p{UniValue::VType::Object};
                    p.push_kv("address", peer.address.ToStringAddrPort());
                    p.push_kv("sent", SecondsSinceEpoch(peer.sent));
                    // The acknowledgment time is optional. The key is left out until the peer has
                    // confirmed reception, so its absence tells a pending send from a completed
                    // one.
                    if (peer.received) p.push_kv("received", SecondsSinceEpoch(*peer.received));
                    peers.push_back(std::move(p));
                }
                o.push_kv("peers", std::move(peers));
                transactions.push_back(std::move(o));
            }
            UniValue ret{UniValue::VType::Object};
            ret.push_kv("transactions", std::move(transactions));
            return ret;
        },
    };
}

// Takes transactions out of the private broadcast queue and returns what was removed, including
// the full hex, so that the client can submit it again later.
RPCHelpMan abortprivatebroadcast()
{
    return RPCHelpMan{
        "abortprivatebroadcast",
        "Abort private broadcast attempts for a transaction currently being privately broadcast.\n"
        "The transaction will be removed from the private broadcast queue.\n",
        {{"id", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED,
          "A transaction identifier to abort. It will be matched against both txid and wtxid for all transactions in the private broadcast queue.\n"
          "If the provided id matches a txid that corresponds to multiple transactions with different wtxids, multiple transactions will be removed and returned."}},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {{RPCResult::Type::ARR, "removed_transactions", "Transactions removed from the private broadcast queue",
                    {{RPCResult::Type::OBJ, "", "", TxIdsResultFields()}}}}},
        RPCExamples{HelpExampleCli("abortprivatebroadcast", "\"id\"") + HelpExampleRpc("abortprivatebroadcast", "\"id\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Kept as a plain uint256 and not turned into a Txid, because the same value is
            // compared with both kinds of id.
            const uint256 id{ParseHashValue(request.params[0], "id")};
            PeerManager& peerman = EnsurePeerman(EnsureAnyNodeContext(request.context));
            const std::vector<CTransactionRef> removed = peerman.AbortPrivateBroadcast(id);
            // An id that matches nothing is an error and not an empty list, so a mistyped id
            // cannot pass for a successful abort.
            if (removed.empty()) {
                throw JSONRPCError(RPC_ERR_NOT_FOUND, "Transaction not in private broadcast queue. Check getprivatebroadcastinfo.");
            }
            UniValue list{UniValue::VType::Array};
            // One txid can stand for several queued transactions with different witnesses, which
            // is why the reply is a list even though a single id was given.
            for (const auto& tx : removed) {
                UniValue o{UniValue::VType::Object};
                PushTxIds(o, *tx);
                list.push_back(std::move(o));
            }
            UniValue ret{UniValue::VType::Object};
            ret.push_kv("removed_transactions", std::move(list));
            return ret;
        },
    };
}


// Appends one finished chunk to the array. The pointers in entries lead into the pool, so the
// caller must hold its lock. The fee and weight come from the feerate pair and are not summed
// again from the entries.
void ChunkToJSON(UniValue& chunks, const FeePerWeight& feerate, const std::vector<const CTxMemPoolEntry*>& entries)
{
    UniValue chunk{UniValue::VType::Object};
    chunk.push_kv("chunkfee", ValueFromAmount(feerate.fee));
    chunk.push_kv("chunkweight", feerate.size);
    UniValue txs{UniValue::VType::Array};
    for (const CTxMemPoolEntry* e : entries) txs.push_back(e->GetTx().GetHash().ToString());
    chunk.push_kv("txs", std::move(txs));
    chunks.push_back(std::move(chunk));
}

// Shows a group of connected pool transactions, divided into the chunks in which they would be
// mined. The pool returns one flat, ordered list; the handler finds the chunk borders by counting
// down weights.
RPCHelpMan getmempoolcluster()
{
    return RPCHelpMan{
        "getmempoolcluster",
        "Returns mempool data for given cluster\n",
        {{"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The txid of a transaction in the cluster"}},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "clusterweight", "total sigops-adjusted weight (as defined in BIP 141 and modified by '-bytespersigop')"},
                      {RPCResult::Type::NUM, "txcount", "number of transactions"},
                      {RPCResult::Type::ARR, "chunks", "chunks in this cluster (in mining order)",
                       {{RPCResult::Type::OBJ, "chunk", "",
                         {
                             {RPCResult::Type::NUM, "chunkfee", "fees of the transactions in this chunk"},
                             {RPCResult::Type::NUM, "chunkweight", "sigops-adjusted weight of all transactions in this chunk"},
                             {RPCResult::Type::ARR, "txs", "transactions in this chunk in mining order",
                              {{RPCResult::Type::STR_HEX, "txid", "transaction id"}}},
                         }}}},
                  }},
        RPCExamples{HelpExampleCli("getmempoolcluster", "txid") + HelpExampleRpc("getmempoolcluster", "txid")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const Txid txid = Txid::FromUint256(ParseHashValue(request.params[0], "txid"));
            const CTxMemPool& mempool = EnsureAnyMemPool(request.context);
            // Held until the handler returns. The cluster is a vector of raw pointers into the
            // pool, and an entry removed in the meantime would leave one of them dangling.
            LOCK(mempool.m_pool_mutex);
            // Membership is tested first, so that GetCluster is asked just about a transaction the
            // pool really holds.
            if (!mempool.GetEntry(txid)) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Transaction not in mempool");
            const std::vector<const CTxMemPoolEntry*> cluster = mempool.GetCluster(txid);

            int32_t total_weight{0};
            for (const CTxMemPoolEntry* e : cluster) total_weight += e->GetAdjustedWeight();
            UniValue info{UniValue::VType::Object};
            info.push_kv("clusterweight", total_weight);
            info.push_kv("txcount", uint64_t{cluster.size()});

            UniValue chunks{UniValue::VType::Array};
            std::vector<const CTxMemPoolEntry*> current;
            // The weight still to come in the current chunk. Zero means that the chunk is full and
            // the next entry opens a new one, which is also the state before the first entry.
            int32_t remaining{0};
            // The rate of the whole chunk can be asked of any of its members, so the first one
            // serves. Nothing is written while current is empty, which covers the call made before
            // the first entry.
            const auto close_chunk = [&] {
                if (current.empty()) return;
                ChunkToJSON(chunks, mempool.Graph().MainChunkFeerate(*current.front()), current);
                current.clear();
            };
            for (const CTxMemPoolEntry* e : cluster) {
                // For entries of weight 400, 600 and 800 with chunks of 1000 and 800, remaining
                // goes 1000, 600, 0; the third entry then closes the first chunk, sets 800 and
                // brings it to 0 again.
                if (remaining == 0) {
                    close_chunk();
                    remaining = mempool.Graph().MainChunkFeerate(*e).size;
                }
                current.push_back(e);
                // The countdown reaches zero exactly at a border just if the cluster list keeps
                // the members of a chunk together and the chunk size is the sum of these adjusted
                // weights. Using another weight measure here would shift the borders.
                remaining -= e->GetAdjustedWeight();
            }
            // The loop closes a chunk when the next one begins, so the last chunk has to be closed
            // here or it would be missing from the reply.
            close_chunk();
            info.push_kv("chunks", std::move(chunks));
            return info;
        },
    };
}

// Returns the pool's running totals of weight and fee as points of a curve, which lets a client
// compare the value of two pools or find the rate at a given depth.
RPCHelpMan getmempoolfeeratediagram()
{
    return RPCHelpMan{
        "getmempoolfeeratediagram",
        "Returns the feerate diagram for the whole mempool.",
        {},
        {RPCResult{"mempool chunks", RPCResult::Type::ARR, "", "",
                   {{RPCResult::Type::OBJ, "", "",
                     {
                         {RPCResult::Type::NUM, "weight", "cumulative sigops-adjusted weight"},
                         {RPCResult::Type::NUM, "fee", "cumulative fee"},
                     }}}}},
        RPCExamples{HelpExampleCli("getmempoolfeeratediagram", "") + HelpExampleRpc("getmempoolfeeratediagram", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const CTxMemPool& mempool = EnsureAnyMemPool(request.context);
            LOCK(mempool.m_pool_mutex);
            UniValue result{UniValue::VType::Array};
            // The points are cumulative. A chunk is the difference between neighbours: a point
            // with weight 100 and fee 5 followed by one with weight 300 and fee 9 describes a
            // chunk of weight 200 paying 4.
            for (const auto& point : mempool.GetFeerateDiagram()) {
                UniValue o{UniValue::VType::Object};
                o.push_kv("weight", point.size);
                o.push_kv("fee", ValueFromAmount(point.fee));
                result.push_back(std::move(o));
            }
            return result;
        },
    };
}

// Looks for the spender of each given output in two passes: first in the pool under its lock,
// then, for the outputs still open, in the spender index. Replies keep the order of the request.
RPCHelpMan gettxspendingprevout()
{
    return RPCHelpMan{
        "gettxspendingprevout",
        "Scans the mempool (and the txospenderindex, if available) to find transactions spending any of the given outputs",
        {
            {"outputs", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED,
             "The transaction outputs that we want to check, and within each, the txid (string) vout (numeric).",
             {{"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTABLE, "",
               {
                   {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
                   {"vout", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The output number"},
               }}}},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
             {
                 {"mempool_only", RPCArg::Type::BOOL, RPCArg::DefaultHint{"true if txospenderindex unavailable, otherwise false"},
                  "If false and mempool lacks a relevant spend, use txospenderindex (throws an exception if not available)."},
                 {"return_spending_tx", RPCArg::Type::BOOL, RPCArg::DefaultHint{"false"}, "If true, return the full spending tx."},
             }},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
                  {{RPCResult::Type::OBJ, "", "",
                    {
                        {RPCResult::Type::STR_HEX, "txid", "the transaction id of the checked output"},
                        {RPCResult::Type::NUM, "vout", "the vout value of the checked output"},
                        {RPCResult::Type::STR_HEX, "spendingtxid", /*optional=*/true,
                         "the transaction id of the mempool transaction spending this output (omitted if unspent)"},
                        {RPCResult::Type::STR_HEX, "spendingtx", /*optional=*/true,
                         "the transaction spending this output (only if return_spending_tx is set, omitted if unspent)"},
                        {RPCResult::Type::STR_HEX, "blockhash", /*optional=*/true,
                         "the hash of the spending block (omitted if unspent or the spending tx is not confirmed)"},
                    }}}},
        RPCExamples{
            HelpExampleCli("gettxspendingprevout", "\"[{\\\"txid\\\":\\\"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0\\\",\\\"vout\\\":3}]\"") +
            HelpExampleRpc("gettxspendingprevout", "\"[{\\\"txid\\\":\\\"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0\\\",\\\"vout\\\":3}]\"") +
            HelpExampleCliNamed("gettxspendingprevout", {{"outputs", "[{\"txid\":\"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0\",\"vout\":3}]"},
                                                         {"return_spending_tx", true}})},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& output_params = request.params[0].get_array();
            if (output_params.empty()) throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid parameter, outputs are missing");
            // A missing options argument becomes an empty object, so that the lookups below find
            // no member and fall back to their defaults without a separate case.
            const UniValue options = request.params[1].is_null() ? UniValue(UniValue::VType::Object) : request.params[1];
            // Strict checking refuses unknown member names, so a misspelled option is reported and
            // not silently ignored.
            CheckObjectFieldTypes(options,
                                  {
                                      {"mempool_only", ExpectedFieldType{false, UniValue::VType::Bool}},
                                      {"return_spending_tx", ExpectedFieldType{false, UniValue::VType::Bool}},
                                  },
                                  /*allow_null=*/true, /*strict=*/true);
            // find_key demands a place for the position of the key. Here just its return value
            // counts: whether the member was given at all.
            size_t idx;
            // A member given as null is refused here, not taken as absent.
            const bool mempool_only{options.find_key("mempool_only", idx) ? options["mempool_only"].get_bool() : !g_spender_index};
            const bool return_spending_tx{options.find_key("return_spending_tx", idx) ? options["return_spending_tx"].get_bool() : false};

            // Carries one request from the first pass to the second. input refers into the
            // request's parameters, which outlive the handler; a null output marks an outpoint for
            // which no spender has been found yet.
            struct Entry {
                COutPoint outpoint;
                const UniValue& input;
                UniValue output;
            };
            std::vector<Entry> entries;
            entries.reserve(output_params.size());
            for (const UniValue& o : output_params.get_values()) {
                const UniValue& obj = o.get_obj();
                // Unlike the options, these members may not be null: an outpoint without its txid
                // or its output number cannot be looked up.
                CheckObjectFieldTypes(obj,
                                      {
                                          {"txid", ExpectedFieldType{false, UniValue::VType::String}},
                                          {"vout", ExpectedFieldType{false, UniValue::VType::Number}},
                                      },
                                      /*allow_null=*/false, /*strict=*/true);
                const Txid txid = Txid::FromUint256(ParseHashField(obj, "txid"));
                const int nOutput{obj.find_value("vout").get_int<int>()};
                // The number is read as a signed int so that a negative one can be refused. Cast
                // without this test, -1 would turn into output 4294967295.
                if (nOutput < 0) throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid parameter, vout cannot be negative");
                entries.push_back({COutPoint{txid, static_cast<uint32_t>(nOutput)}, obj, UniValue{}});
            }

            // Starts from a copy of the client's own object, so the answer repeats txid and vout
            // and can be matched to the question.
            const auto with_spender = [&](const UniValue& input, const CTransaction& spender) {
                UniValue o{input};
                o.push_kv("spendingtxid", spender.GetHash().ToString());
                return o;
            };
            // Means "nothing is left to look up". It starts as true and is cleared by the first
            // output that has no spender in the pool.
            bool done{true};
            {
                const CTxMemPool& mempool = EnsureAnyMemPool(request.context);
                // One lock spans all lookups, so the answers from the pool describe a single
                // moment. The scope ends before the wait for the index, which could otherwise hold
                // up the pool.
                LOCK(mempool.m_pool_mutex);
                for (Entry& entry : entries) {
                    const CTxMemPoolEntry* spender = mempool.GetConflictTx(entry.outpoint);
                    if (!spender) {
                        done = false;
                        continue;
                    }
                    entry.output = with_spender(entry.input, spender->GetTx());
                    // The hex is made while the lock is held, as the spender pointer must not be
                    // used after the block ends.
                    if (return_spending_tx) entry.output.push_kv("spendingtx", EncodeHexTx(spender->GetTx()));
                }
            }
            // A request limited to the pool is complete after the first pass, even with outputs
            // still open. The index is then neither waited for nor asked.
            done = done || mempool_only;
            // The index is brought up to date after the pool was read. A spender that had moved
            // from the pool into a block before the first pass is thus in the index by the time it
            // is searched.
            if (!done && g_spender_index) done = g_spender_index->BlockUntilSyncedToCurrentChain();

            UniValue result{UniValue::VType::Array};
            for (Entry& entry : entries) {
                // Output taken from the pool needs no index lookup and carries no "blockhash",
                // which tells the client that the spend is unconfirmed.
                if (!entry.output.is_null()) {
                    result.push_back(std::move(entry.output));
                } else if (mempool_only) {
                    // The object goes back without a spender. In this mode that says just that the
                    // pool holds no spend, not that the output is unspent on the chain.
                    result.push_back(entry.input);
                } else if (!done) {
                    // Without a usable index an open output cannot be called unspent, so the whole
                    // request fails, including the outputs that were already answered from the
                    // pool.
                    throw JSONRPCError(RPC_ERR_GENERAL,
                                       tinyformat::format("No spending tx for the outpoint %s:%d in mempool, and txospenderindex is unavailable.",
                                                 entry.outpoint.hash.GetHex(), entry.outpoint.n));
                } else {
                    // The index pointer cannot be null here. This output cleared done in the first
                    // pass, and outside the pool-only mode just a successful index sync can have
                    // set it again.
                    const auto spender = g_spender_index->FindSpender(entry.outpoint);
                    // Two layers are unwrapped: the outer one holds an error if the lookup itself
                    // failed, the inner one is empty if the lookup worked and found no spender.
                    if (!spender) throw JSONRPCError(RPC_ERR_GENERAL, spender.error());
                    if (!spender->has_value()) {
                        result.push_back(entry.input);
                        continue;
                    }
                    UniValue o = with_spender(entry.input, *(*spender)->tx);
                    o.push_kv("blockhash", (*spender)->block_hash.GetHex());
                    if (return_spending_tx) o.push_kv("spendingtx", EncodeHexTx(*(*spender)->tx));
                    result.push_back(std::move(o));
                }
            }
            return result;
        },
    };
}

// Checks whether transactions would be accepted, without changing the pool. One transaction and
// several take different validation paths, whose results are brought into the same shape and then
// reported by one loop.
RPCHelpMan testmempoolaccept()
{
    // Built once: each calling thread builds its definition from these.
    static const std::string description{
        "Returns result of mempool acceptance tests indicating if raw transaction(s) (serialized, hex-encoded) would be accepted by mempool.\n"
        "\nIf multiple transactions are passed in, parents must come before children and package policies apply: the transactions cannot conflict with any mempool transactions or each other.\n"
        "\nIf one transaction fails, other transactions may not be fully validated (the 'allowed' key will be blank).\n"
        "\nThe maximum number of transactions allowed is " + util::ToString(MAX_PACKAGE_TX_COUNT) + ".\n"
        "\nThis checks if transactions violate the consensus or policy rules.\n"
        "\nSee sendrawtransaction call.\n"};
    static const std::vector<RPCArg> args{
            {"rawtxs", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED, "An array of hex strings of raw transactions.",
             {{"rawtx", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, ""}}},
            MaxFeeRateArg(),
        };
    static const RPCResult result{RPCResult::Type::ARR, "",
                  "The result of the mempool acceptance test for each raw transaction in the input array.\n"
                  "Returns results for each transaction in the same order they were passed in.\n"
                  "Transactions that cannot be fully validated due to failures in other transactions will not contain an 'allowed' result.\n",
                  {{RPCResult::Type::OBJ, "", "",
                    {
                        {RPCResult::Type::STR_HEX, "txid", "The transaction hash in hex"},
                        {RPCResult::Type::STR_HEX, "wtxid", "The transaction witness hash in hex"},
                        {RPCResult::Type::STR, "package-error", /*optional=*/true,
                         "Package validation error, if any (only possible if rawtxs had more than 1 transaction)."},
                        {RPCResult::Type::BOOL, "allowed", /*optional=*/true,
                         "Whether this tx would be accepted to the mempool and pass client-specified maxfeerate. If not present, the tx was not fully validated due to a failure in another tx in the list."},
                        {RPCResult::Type::NUM, "vsize", /*optional=*/true,
                         "Virtual transaction size as defined in BIP 141. This is different from actual serialized size for witness transactions as witness data is discounted (only present when 'allowed' is true)"},
                        {RPCResult::Type::OBJ, "fees", /*optional=*/true, "Transaction fees (only present if 'allowed' is true)",
                         {
                             {RPCResult::Type::STR_AMOUNT, "base", "transaction fee in " + CUR},
                             {RPCResult::Type::STR_AMOUNT, "effective-feerate", /*optional=*/false,
                              "the effective feerate in " + CUR +
                                  " per KvB. May differ from the base feerate if, for example, there are modified fees from prioritisetransaction or a package feerate was used."},
                             {RPCResult::Type::ARR, "effective-includes", /*optional=*/false,
                              "transactions whose fees and vsizes are included in effective-feerate.",
                              {{RPCResult::Type::STR_HEX, "", "transaction wtxid in hex"}}},
                         }},
                        {RPCResult::Type::STR, "reject-reason", /*optional=*/true, "Rejection reason (only present when 'allowed' is false)"},
                        {RPCResult::Type::STR, "reject-details", /*optional=*/true,
                         "Rejection details (only present when 'allowed' is false and rejection details exist)"},
                    }}}};
    static const std::string examples{CreateSignExamples() + "\nTest acceptance of the transaction (signed hex)\n" +
                    HelpExampleCli("testmempoolaccept", "'[\"signedhex\"]'") + "\nAs a JSON-RPC call\n" +
                    HelpExampleRpc("testmempoolaccept", "[\"signedhex\"]")};
    return RPCHelpMan{
        "testmempoolaccept",
        description,
        args,
        result,
        RPCExamples{examples},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const UniValue& raw_transactions = request.params[0].get_array();
            // The upper limit is inclusive, and at least one element is required because the
            // single-transaction path below reads txns[0].
            if (raw_transactions.size() < 1 || raw_transactions.size() > MAX_PACKAGE_TX_COUNT) {
                throw JSONRPCError(RPC_ERR_PARAMETER,
                                   "Array must contain between 1 and " + util::ToString(MAX_PACKAGE_TX_COUNT) + " transactions.");
            }
            const CFeeRate max_raw_tx_fee_rate{ParseFeeRate(self.ArgValue<const UniValue&>("maxfeerate"))};

            std::vector<CTransactionRef> txns;
            txns.reserve(raw_transactions.size());
            // Decoding finishes for the whole array before cs_main is taken, so malformed hex
            // costs no time under that lock.
            for (const auto& rawtx : raw_transactions.get_values()) {
                CMutableTransaction mtx;
                if (!DecodeHexTx(mtx, rawtx.get_str())) {
                    throw JSONRPCError(RPC_ERR_DECODE,
                                       "TX decode failed: " + rawtx.get_str() + " Make sure the tx has at least one input.");
                }
                txns.emplace_back(std::make_shared<const CTransaction>(std::move(mtx)));
            }

            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            CTxMemPool& mempool = EnsureMemPool(node);
            ChainstateManager& chainman = EnsureChainman(node);
            Chainstate& chainstate = chainman.ActiveChainstate();
            const PackageMempoolAcceptResult package_result = [&] {
                LOCK(::cs_main);
                // Both paths pass test_accept as true, which keeps the pool unchanged. No rate
                // limit is given to the package check, because the client's limit is applied to
                // the finished results below.
                if (txns.size() > 1) return ProcessNewPackage(chainstate, mempool, txns, /*test_accept=*/true, /*client_maxfeerate=*/{});
                // A single result is wrapped under its wtxid, so the loop below can look it up
                // just as it does with package results.
                return PackageMempoolAcceptResult(txns[0]->GetWitnessHash(),
                                                  chainman.ProcessTransaction(txns[0], /*test_accept=*/true));
            }();

            UniValue rpc_result(UniValue::VType::Array);
            rpc_result.reserve(txns.size());
            // Once one transaction fails the rest may not have been fully
            // validated: they carry only their ids. Every key is written at
            // most once, so members are appended without a search.
            bool exit_early{false};
            for (const auto& tx : txns) {
                UniValue result_inner(UniValue::VType::Object);
                // Six is the most an entry can hold: txid, wtxid, package-error and allowed,
                // followed by either vsize and fees or reject-reason and reject-details.
                result_inner.reserve(6);
                result_inner.push_kv_end("txid", tx->GetHash().GetHex());
                result_inner.push_kv_end("wtxid", tx->GetWitnessHash().GetHex());
                // The error concerns the package as a whole and is repeated in every entry, since
                // the reply is a plain array with no place of its own for it.
                if (package_result.m_state.GetResult() == PackageValidationResult::PCKG_POLICY) {
                    result_inner.push_kv_end("package-error", package_result.m_state.ToString());
                }
                auto it = package_result.m_tx_results.find(tx->GetWitnessHash());
                // Without a result, or after an earlier one broke the fee limit, the "allowed" key
                // is left out. Its absence means "not determined", which is different from false.
                if (exit_early || it == package_result.m_tx_results.end()) {
                    rpc_result.push_back(std::move(result_inner));
                    continue;
                }
                const auto& tx_result = it->second;
                // A test run is not expected to report a transaction as already present in this
                // way; such a result would have no branch of its own below and is raised as an
                // internal error.
                CHECK_NONFATAL(tx_result.m_result_type != MempoolAcceptResult::ResultType::MEMPOOL_ENTRY);
                if (tx_result.m_result_type == MempoolAcceptResult::ResultType::VALID) {
                    const CAmount fee = tx_result.m_base_fees.value();
                    const int64_t virtual_size = tx_result.m_vsize.value();
                    const CAmount max_raw_tx_fee = max_raw_tx_fee_rate.GetFee(static_cast<int32_t>(virtual_size));
                    // A limit of zero switches the check off. With a rate of 10000 per 1000 vbytes
                    // and a size of 300 the limit is 3000: a fee of 3000 passes and 3001 is
                    // refused.
                    if (max_raw_tx_fee && fee > max_raw_tx_fee) {
                        result_inner.push_kv_end("allowed", false);
                        result_inner.push_kv_end("reject-reason", "max-fee-exceeded");
                        // Set just for a broken fee limit. The validator did not know of this
                        // limit, so the results it gave for later transactions may build on one
                        // that is now refused.
                        exit_early = true;
                    } else {
                        result_inner.push_kv_end("allowed", true);
                        result_inner.push_kv_end("vsize", virtual_size);
                        UniValue fees(UniValue::VType::Object);
                        fees.reserve(3);
                        fees.push_kv_end("base", ValueFromAmount(fee));
                        // These optionals are filled for a valid result, so value() is used
                        // without a test inside this branch.
                        fees.push_kv_end("effective-feerate", ValueFromAmount(tx_result.m_effective_feerate.value().GetFeePerKvB()));
                        UniValue effective_includes_res(UniValue::VType::Array);
                        for (const auto& wtxid : tx_result.m_wtxids_fee_calculations.value()) {
                            effective_includes_res.push_back(wtxid.ToString());
                        }
                        fees.push_kv_end("effective-includes", std::move(effective_includes_res));
                        result_inner.push_kv_end("fees", std::move(fees));
                    }
                } else {
                    result_inner.push_kv_end("allowed", false);
                    const TxValidationState state = tx_result.m_state;
                    // Missing inputs get a fixed word of their own and no details, so that a
                    // client can recognise this common case without parsing the validator's text.
                    if (state.GetResult() == TxValidationResult::TX_MISSING_INPUTS) {
                        result_inner.push_kv_end("reject-reason", "missing-inputs");
                    } else {
                        result_inner.push_kv_end("reject-reason", state.GetRejectReason());
                        result_inner.push_kv_end("reject-details", state.ToString());
                    }
                }
                rpc_result.push_back(std::move(result_inner));
            }
            return rpc_result;
        },
    };
}

// testmempoolaccept runs on the path of every wallet submission: its
// definition is built once per thread instead of for every call. A call only
// reads it, apart from the request pointer its argument reads use, which is
// set and cleared within the call on the calling thread.
bool TestMempoolAcceptActor(const JSONRPCRequest& request, UniValue& result, bool /*last_handler*/)
{
    // Built on a thread's first call and kept until the thread ends. As each thread has its own
    // copy, the calls need no lock around it.
    thread_local const RPCHelpMan definition{testmempoolaccept()};
    result = definition.HandleRequest(request);
    // True tells the dispatcher that the request has been answered. The flag for the last handler
    // is not needed, because this actor answers or throws and never passes the request on.
    return true;
}

// Documents the members written by MempoolEntryToJSON and is used by four commands. A key added,
// renamed or made optional there has to be changed here too, or replies and documentation drift
// apart.
std::vector<RPCResult> EntryFieldsImpl()
{
    return {
        RPCResult{RPCResult::Type::NUM, "vsize",
                  "virtual transaction size as defined in BIP 141. This is different from actual serialized size for witness transactions as witness data is discounted."},
        RPCResult{RPCResult::Type::NUM, "weight", "transaction weight as defined in BIP 141."},
        RPCResult{RPCResult::Type::NUM_TIME, "time", "local time transaction entered pool in seconds since 1 Jan 1970 GMT"},
        RPCResult{RPCResult::Type::NUM, "height", "block height when transaction entered pool"},
        RPCResult{RPCResult::Type::NUM, "descendantcount", "number of in-mempool descendant transactions (including this one)"},
        RPCResult{RPCResult::Type::NUM, "descendantsize", "virtual transaction size of in-mempool descendants (including this one)"},
        RPCResult{RPCResult::Type::NUM, "ancestorcount", "number of in-mempool ancestor transactions (including this one)"},
        RPCResult{RPCResult::Type::NUM, "ancestorsize", "virtual transaction size of in-mempool ancestors (including this one)"},
        RPCResult{RPCResult::Type::NUM, "chunkweight",
                  "sigops-adjusted weight (as defined in BIP 141 and modified by '-bytespersigop') of this transaction's chunk"},
        RPCResult{RPCResult::Type::STR_HEX, "wtxid", "hash of serialized transaction, including witness data"},
        RPCResult{RPCResult::Type::OBJ, "fees", "",
                  {
                      RPCResult{RPCResult::Type::STR_AMOUNT, "base", "transaction fee, denominated in " + CUR},
                      RPCResult{RPCResult::Type::STR_AMOUNT, "modified",
                                "transaction fee with fee deltas used for mining priority, denominated in " + CUR},
                      RPCResult{RPCResult::Type::STR_AMOUNT, "ancestor",
                                "transaction fees of in-mempool ancestors (including this one) with fee deltas used for mining priority, denominated in " + CUR},
                      RPCResult{RPCResult::Type::STR_AMOUNT, "descendant",
                                "transaction fees of in-mempool descendants (including this one) with fee deltas used for mining priority, denominated in " + CUR},
                      RPCResult{RPCResult::Type::STR_AMOUNT, "chunk", "transaction fees of chunk, denominated in " + CUR},
                  }},
        RPCResult{RPCResult::Type::ARR, "depends", "unconfirmed transactions used as inputs for this transaction",
                  {RPCResult{RPCResult::Type::STR_HEX, "transactionid", "parent transaction id"}}},
        RPCResult{RPCResult::Type::ARR, "spentby", "unconfirmed transactions spending outputs from this transaction",
                  {RPCResult{RPCResult::Type::STR_HEX, "transactionid", "child transaction id"}}},
        RPCResult{RPCResult::Type::BOOL, "bip125-replaceable",
                  "Whether this transaction signals BIP125 replaceability or has an unconfirmed ancestor signaling BIP125 replaceability. (DEPRECATED)\n"},
        RPCResult{RPCResult::Type::BOOL, "unbroadcast",
                  "Whether this transaction is currently unbroadcast (initial broadcast not yet acknowledged by any peers)"},
    };
}

// Lists the pool as ids, as full objects, or as ids with a sequence number. The handler just reads
// its two flags; MempoolToJSON chooses the shape and refuses the combination that has none.
RPCHelpMan getrawmempool()
{
    return RPCHelpMan{
        "getrawmempool",
        "Returns all transaction ids in memory pool as a json array of string transaction ids.\n"
        "\nHint: use getmempoolentry to fetch a specific transaction from the mempool.\n",
        {
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false}, "True for a json object, false for array of transaction ids"},
            {"mempool_sequence", RPCArg::Type::BOOL, RPCArg::Default{false},
             "If verbose=false, returns a json object with transaction list and mempool sequence number attached."},
        },
        {
            RPCResult{"for verbose = false", RPCResult::Type::ARR, "", "",
                      {{RPCResult::Type::STR_HEX, "", "The transaction id"}}},
            RPCResult{"for verbose = true", RPCResult::Type::OBJ_DYN, "", "",
                      {{RPCResult::Type::OBJ, "transactionid", "", MempoolEntryResultFields()}}},
            RPCResult{"for verbose = false and mempool_sequence = true", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::ARR, "txids", "", {{RPCResult::Type::STR_HEX, "", "The transaction id"}}},
                          {RPCResult::Type::NUM, "mempool_sequence", "The mempool sequence value."},
                      }},
        },
        RPCExamples{HelpExampleCli("getrawmempool", "true") + HelpExampleRpc("getrawmempool", "true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // An argument that is omitted or given as null counts as false, and the null test must
            // come first because get_bool throws on a null value.
            const bool verbose = !request.params[0].is_null() && request.params[0].get_bool();
            const bool include_mempool_sequence = !request.params[1].is_null() && request.params[1].get_bool();
            return MempoolToJSON(EnsureAnyMemPool(request.context), verbose, include_mempool_sequence);
        },
    };
}

// Ancestors and descendants share everything but the lookup and the words.
RPCHelpMan RelativesCommand(const std::string& name, const std::string& word, bool ancestors)
{
    // The flag is captured by value. The handler lives on inside the returned object, long after
    // this function's parameters are gone, so a capture by reference would dangle.
    return RPCHelpMan{
        name,
        "If txid is in the mempool, returns all in-mempool " + word + "s.\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id (must be in mempool)"},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false}, "True for a json object, false for array of transaction ids"},
        },
        {
            RPCResult{"for verbose = false", RPCResult::Type::ARR, "", "",
                      {{RPCResult::Type::STR_HEX, "", "The transaction id of an in-mempool " + word + " transaction"}}},
            RPCResult{"for verbose = true", RPCResult::Type::OBJ_DYN, "", "",
                      {{RPCResult::Type::OBJ, "transactionid", "", MempoolEntryResultFields()}}},
        },
        RPCExamples{HelpExampleCli(name, "\"mytxid\"") + HelpExampleRpc(name, "\"mytxid\"")},
        [ancestors](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const bool verbose = !request.params[1].is_null() && request.params[1].get_bool();
            const Txid txid = Txid::FromUint256(ParseHashValue(request.params[0], "txid"));
            const CTxMemPool& mempool = EnsureAnyMemPool(request.context);
            // Covers the lookup, the walk and the writing of the reply. The set refers to pool
            // entries, and MempoolEntryToJSON expects its caller to hold this lock.
            LOCK(mempool.m_pool_mutex);
            CTxMemPool::EntrySet relatives;
            // The two directions use different pool lookups, one by entry and one by iterator, and
            // each has its own test for a transaction that is not in the pool.
            if (ancestors) {
                const CTxMemPoolEntry* entry = mempool.GetEntry(txid);
                if (!entry) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Transaction not in mempool");
                relatives = mempool.GetAncestorEntries(*entry);
            } else {
                const auto it = mempool.GetIter(txid);
                if (!it) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Transaction not in mempool");
                mempool.CalculateDescendants(*it, relatives);
                // The descendant walk includes the starting transaction in its result. It is
                // removed here, so a transaction without children gives an empty reply and not
                // itself.
                relatives.erase(*it);
            }
            if (!verbose) {
                UniValue o(UniValue::VType::Array);
                for (const auto& rel : relatives) o.push_back(rel->GetTx().GetHash().ToString());
                return o;
            }
            UniValue o(UniValue::VType::Object);
            // Each relative gets the same object that getmempoolentry would return for it, keyed
            // by its txid.
            for (const auto& rel : relatives) {
                UniValue info(UniValue::VType::Object);
                MempoolEntryToJSON(mempool, info, *rel);
                o.push_kv(rel->GetTx().GetHash().ToString(), std::move(info));
            }
            return o;
        },
    };
}

// The command table takes the address of a function without parameters, so each direction needs a
// small function that fills in the words and the flag.
RPCHelpMan getmempoolancestors() { return RelativesCommand("getmempoolancestors", "ancestor", true); }
RPCHelpMan getmempooldescendants() { return RelativesCommand("getmempooldescendants", "descendant", false); }

// Gives the details of a single transaction directly as the reply object, without the txid as a
// key around it, since the client supplied that id.
RPCHelpMan getmempoolentry()
{
    return RPCHelpMan{
        "getmempoolentry",
        "Returns mempool data for given transaction\n",
        {{"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id (must be in mempool)"}},
        RPCResult{RPCResult::Type::OBJ, "", "", MempoolEntryResultFields()},
        RPCExamples{HelpExampleCli("getmempoolentry", "\"mytxid\"") + HelpExampleRpc("getmempoolentry", "\"mytxid\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const Txid txid = Txid::FromUint256(ParseHashValue(request.params[0], "txid"));
            const CTxMemPool& mempool = EnsureAnyMemPool(request.context);
            // Taken before the lookup and kept until the reply is built, so the entry cannot be
            // removed between finding it and reading it.
            LOCK(mempool.m_pool_mutex);
            const CTxMemPoolEntry* entry = mempool.GetEntry(txid);
            if (!entry) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Transaction not in mempool");
            UniValue info(UniValue::VType::Object);
            MempoolEntryToJSON(mempool, info, *entry);
            return info;
        },
    };
}

// Documents what OrphanEntryToJSON writes, so the two must be kept in step. The hex member is
// added separately by getorphantxs for its highest level.
std::vector<RPCResult> OrphanResultFields()
{
    return {
        {RPCResult::Type::STR_HEX, "txid", "The transaction hash in hex"},
        {RPCResult::Type::STR_HEX, "wtxid", "The transaction witness hash in hex"},
        {RPCResult::Type::NUM, "bytes", "The serialized transaction size in bytes"},
        {RPCResult::Type::NUM, "vsize",
         "The virtual transaction size as defined in BIP 141. This is different from actual serialized size for witness transactions as witness data is discounted."},
        {RPCResult::Type::NUM, "weight", "The transaction weight as defined in BIP 141."},
        {RPCResult::Type::ARR, "from", "", {{RPCResult::Type::NUM, "peer_id", "Peer ID"}}},
    };
}

// Takes its sizes from the transaction itself, since an orphan has no pool entry to ask. No fee is
// reported: the outputs it spends are not all known, and without them the fee cannot be worked
// out.
UniValue OrphanEntryToJSON(const node::TxOrphanage::OrphanEntry& orphan)
{
    const CTransaction& tx{*orphan.tx};
    UniValue o{UniValue::VType::Object};
    o.push_kv("txid", tx.GetHash().ToString());
    o.push_kv("wtxid", tx.GetWitnessHash().ToString());
    o.push_kv("bytes", uint64_t{tx.GetTotalSize()});
    // With both sigop arguments at zero the size follows from the weight alone, rounded up: a
    // weight of 561 gives 141 vbytes.
    o.push_kv("vsize", GetVirtualTransactionSize(tx, /*sigop_cost=*/0, /*bytes_per_sigop=*/0));
    o.push_kv("weight", GetTransactionWeight(tx));
    UniValue from{UniValue::VType::Array};
    // Several peers may have announced the same orphan, so this is a list of peer ids rather than
    // a single one.
    for (const NodeId peer : orphan.announcers) from.push_back(peer);
    o.push_kv("from", std::move(from));
    return o;
}

// Shows transactions that are held back because their parents are not known. They come from the
// peer manager and are not part of the mempool.
RPCHelpMan getorphantxs()
{
    // The third level is documented as the second plus one field, built by extending the shared
    // list, just as the handler extends the shared object.
    std::vector<RPCResult> with_hex{OrphanResultFields()};
    with_hex.push_back({RPCResult::Type::STR_HEX, "hex", "The serialized, hex-encoded transaction data"});
    return RPCHelpMan{
        "getorphantxs",
        "Shows transactions in the tx orphanage.\n\nEXPERIMENTAL warning: this call may be changed in future releases.\n",
        {
            {"verbosity", RPCArg::Type::NUM, RPCArg::Default{0},
             "0 for an array of txids (may contain duplicates), 1 for an array of objects with tx details, and 2 for details from (1) and tx hex",
             RPCArgOptions{.no_type_check = true}},
        },
        {
            RPCResult{"for verbose = 0", RPCResult::Type::ARR, "", "",
                      {{RPCResult::Type::STR_HEX, "txid", "The transaction hash in hex"}}},
            RPCResult{"for verbose = 1", RPCResult::Type::ARR, "", "",
                      {{RPCResult::Type::OBJ, "", "", OrphanResultFields()}}},
            RPCResult{"for verbose = 2", RPCResult::Type::ARR, "", "",
                      {{RPCResult::Type::OBJ, "", "", with_hex}}},
        },
        RPCExamples{HelpExampleCli("getorphantxs", "2") + HelpExampleRpc("getorphantxs", "2")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            PeerManager& peerman{EnsurePeerman(EnsureAnyNodeContext(request.context))};
            const std::vector<node::TxOrphanage::OrphanEntry> orphans{peerman.GetOrphanTransactions()};
            // The declaration switches off the automatic type check for this argument, so the
            // parser has to do it. True and false are refused here, and an omitted value gives
            // level 0.
            const int verbosity{ParseVerbosity(request.params[0], /*default_verbosity=*/0, /*allow_bool=*/false)};
            UniValue ret{UniValue::VType::Array};
            switch (verbosity) {
            case 0:
                // Two witnesses of one txid are two orphans: a txid may repeat.
                for (const auto& orphan : orphans) ret.push_back(orphan.tx->GetHash().ToString());
                break;
            case 1:
                for (const auto& orphan : orphans) ret.push_back(OrphanEntryToJSON(orphan));
                break;
            case 2:
                for (const auto& orphan : orphans) {
                    UniValue o{OrphanEntryToJSON(orphan)};
                    o.push_kv("hex", EncodeHexTx(*orphan.tx));
                    ret.push_back(std::move(o));
                }
                break;
            default:
                // Reached for numbers such as 3 or -1. An unknown level is an error and is not
                // rounded to the nearest known one.
                throw JSONRPCError(RPC_ERR_PARAMETER, tinyformat::format("Invalid verbosity value %d", verbosity));
            }
            return ret;
        },
    };
}

// Summarises the pool's contents and limits. The work is done in MempoolInfoToJSON, which takes
// the pool lock itself, so the handler does not.
RPCHelpMan getmempoolinfo()
{
    return RPCHelpMan{
        "getmempoolinfo",
        "Returns details on the active state of the TX memory pool.",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::BOOL, "loaded", "True if the initial load attempt of the persisted mempool finished"},
                      {RPCResult::Type::NUM, "size", "Current tx count"},
                      {RPCResult::Type::NUM, "bytes",
                       "Sum of all virtual transaction sizes as defined in BIP 141. Differs from actual serialized size because witness data is discounted"},
                      {RPCResult::Type::NUM, "usage", "Total memory usage for the mempool"},
                      {RPCResult::Type::STR_AMOUNT, "total_fee",
                       "Total fees for the mempool in " + CUR + ", ignoring modified fees through prioritisetransaction"},
                      {RPCResult::Type::NUM, "maxmempool", "Maximum memory usage for the mempool"},
                      {RPCResult::Type::STR_AMOUNT, "mempoolminfee",
                       "Minimum fee rate in " + CUR + "/kvB for tx to be accepted. Is the maximum of minrelaytxfee and minimum mempool fee"},
                      {RPCResult::Type::STR_AMOUNT, "minrelaytxfee", "Current minimum relay fee for transactions"},
                      {RPCResult::Type::NUM, "incrementalrelayfee",
                       "minimum fee rate increment for mempool limiting or replacement in " + CUR + "/kvB"},
                      {RPCResult::Type::NUM, "unbroadcastcount", "Current number of transactions that haven't passed initial broadcast yet"},
                      {RPCResult::Type::BOOL, "fullrbf",
                       "True if the mempool accepts RBF without replaceability signaling inspection (DEPRECATED)"},
                      {RPCResult::Type::BOOL, "permitbaremultisig", "True if the mempool accepts transactions with bare multisig outputs"},
                      {RPCResult::Type::NUM, "maxdatacarriersize",
                       "Maximum number of bytes that can be used by OP_RETURN outputs in the mempool"},
                      {RPCResult::Type::NUM, "limitclustercount",
                       "Maximum number of transactions that can be in a cluster (configured by -limitclustercount)"},
                      {RPCResult::Type::NUM, "limitclustersize",
                       "Maximum size of a cluster in virtual bytes (configured by -limitclustersize)"},
                      {RPCResult::Type::BOOL, "optimal", "If the mempool is in a known-optimal transaction ordering"},
                  }},
        RPCExamples{HelpExampleCli("getmempoolinfo", "") + HelpExampleRpc("getmempoolinfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            return MempoolInfoToJSON(EnsureAnyMemPool(request.context));
        },
    };
}

// Writes the pool to its usual file on request and answers with the file's path, so that a user
// can find or copy it.
RPCHelpMan savemempool()
{
    return RPCHelpMan{
        "savemempool",
        "Dumps the mempool to disk. It will fail until the previous dump is fully loaded.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {{RPCResult::Type::STR, "filename", "the directory and file where the mempool was saved"}}},
        RPCExamples{HelpExampleCli("savemempool", "") + HelpExampleRpc("savemempool", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const ArgsManager& args{EnsureAnyArgs(request.context)};
            const CTxMemPool& mempool = EnsureAnyMemPool(request.context);
            // A dump during the start-up load would overwrite the file being read.
            if (!mempool.GetLoadTried()) throw JSONRPCError(RPC_ERR_GENERAL, "The mempool was not loaded yet");
            const fs::path dump_path{node::MempoolPath(args)};
            // A failed write is reported as an RPC error; the path is returned just after the dump
            // succeeded.
            if (!node::DumpMempool(mempool, dump_path)) {
                throw JSONRPCError(RPC_ERR_GENERAL, "Unable to dump mempool to disk");
            }
            UniValue ret(UniValue::VType::Object);
            ret.push_kv("filename", fs::PathToUtf8(dump_path));
            return ret;
        },
    };
}

// Loads transactions from a file into the running pool. By default the file supplies the
// transactions alone: entry times, fee deltas and the unbroadcast set are taken over just when the
// client asks for them.
RPCHelpMan importmempool()
{
    return RPCHelpMan{
        "importmempool",
        "Import a mempool.dat file and attempt to add its contents to the mempool.\n"
        "Warning: Importing untrusted files is dangerous, especially if metadata from the file is taken over.",
        {
            {"filepath", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The mempool file"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
             {
                 {"use_current_time", RPCArg::Type::BOOL, RPCArg::Default{true},
                  "Whether to use the current system time or use the entry time metadata from the mempool file.\n"
                  "Warning: Importing untrusted metadata may lead to unexpected issues and undesirable behavior."},
                 {"apply_fee_delta_priority", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Whether to apply the fee delta metadata from the mempool file.\n"
                  "It will be added to any existing fee deltas.\n"
                  "The fee delta can be set by the prioritisetransaction RPC.\n"
                  "Warning: Importing untrusted metadata may lead to unexpected issues and undesirable behavior.\n"
                  "Only set this bool if you understand what it does."},
                 {"apply_unbroadcast_set", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Whether to apply the unbroadcast set metadata from the mempool file.\n"
                  "Warning: Importing untrusted metadata may lead to unexpected issues and undesirable behavior."},
             },
             RPCArgOptions{.oneline_description = "options"}},
        },
        RPCResult{RPCResult::Type::OBJ, "", "", std::vector<RPCResult>{}},
        RPCExamples{HelpExampleCli("importmempool", "/path/to/mempool.dat") +
                    HelpExampleRpc("importmempool", "/path/to/mempool.dat")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node = EnsureAnyNodeContext(request.context);
            CTxMemPool& mempool = EnsureMemPool(node);
            ChainstateManager& chainman = EnsureChainman(node);
            Chainstate& chainstate = chainman.ActiveChainstate();
            // The transactions are checked against the active chain. While that chain is still far
            // behind the network, many would spend outputs this node does not know yet and would
            // be turned down.
            if (chainman.IsInitialBlockDownload()) {
                throw JSONRPCError(-10, "Can only import the mempool after the block download and sync is done.");
            }
            fs::path load_path{fs::PathFromUtf8(request.params[0].get_str())};
            // A relative name would otherwise depend on the daemon's working directory.
            if (!load_path.empty() && load_path.is_relative()) {
                // With a data directory of /data/net, the name pool.dat becomes
                // /data/net/pool.dat. Absolute paths and an empty one are used as given.
                load_path = AbsPathJoin(EnsureArgs(node).GetDataDirNet(), load_path);
            }
            // Indexing a null value by name gives null again, so this also works when the options
            // argument is omitted. The references stay valid because they point into the request
            // or to a shared null value.
            const UniValue& use_current_time{request.params[1]["use_current_time"]};
            const UniValue& apply_fee_delta{request.params[1]["apply_fee_delta_priority"]};
            const UniValue& apply_unbroadcast{request.params[1]["apply_unbroadcast_set"]};
            // The three fallback values repeat the defaults declared for the options above, and
            // the two places must be kept the same.
            node::ImportMempoolOptions opts{
                .use_current_time = use_current_time.is_null() ? true : use_current_time.get_bool(),
                .apply_fee_delta_priority = apply_fee_delta.is_null() ? false : apply_fee_delta.get_bool(),
                .apply_unbroadcast_set = apply_unbroadcast.is_null() ? false : apply_unbroadcast.get_bool(),
            };
            // The result just says whether the import as a whole worked. How individual
            // transactions fared is not part of the reply.
            if (!node::LoadMempool(mempool, load_path, chainstate, std::move(opts))) {
                throw JSONRPCError(RPC_ERR_GENERAL, "Unable to import mempool file, see debug.log for details.");
            }
            return UniValue(UniValue::VType::Object);
        },
    };
}

} // namespace

// Collects the pool's counters and settings into one object. The handler of getmempoolinfo returns
// it unchanged, so the keys must match the ones documented there.
UniValue MempoolInfoToJSON(const CTxMemPool& pool)
{
    // One lock around all the reads makes the numbers fit together; otherwise count, bytes and
    // total fee could come from different moments.
    LOCK(pool.m_pool_mutex);
    const auto& opts = pool.Options();
    UniValue ret(UniValue::VType::Object);
    ret.push_kv("loaded", pool.GetLoadTried());
    ret.push_kv("size", uint64_t{pool.size()});
    ret.push_kv("bytes", pool.GetTotalTxSize());
    ret.push_kv("usage", uint64_t{pool.DynamicMemoryUsage()});
    ret.push_kv("total_fee", ValueFromAmount(pool.GetTotalFee()));
    ret.push_kv("maxmempool", opts.max_pool_bytes);
    // The limit is a signed number and the parameter is unsigned. Raising negatives to 0 first
    // keeps a value of -1 from turning into an enormous limit.
    const CFeeRate rolling = pool.GetMinFee(static_cast<size_t>(std::max<int64_t>(opts.max_pool_bytes, 0)));
    // The rate a newcomer must really pay is the higher of the two. With a rolling minimum of 500
    // and a relay floor of 1000 the reply says 1000; once the rolling one reaches 1500, it says
    // 1500.
    ret.push_kv("mempoolminfee", ValueFromAmount(std::max(rolling, opts.min_relay_tx_feerate).GetFeePerKvB()));
    ret.push_kv("minrelaytxfee", ValueFromAmount(opts.min_relay_tx_feerate.GetFeePerKvB()));
    ret.push_kv("incrementalrelayfee", ValueFromAmount(opts.incremental_feerate.GetFeePerKvB()));
    ret.push_kv("unbroadcastcount", uint64_t{pool.GetUnbroadcastTxs().size()});
    // A constant that no option influences. The key remains in the reply for clients that still
    // read it.
    ret.push_kv("fullrbf", true);
    ret.push_kv("permitbaremultisig", opts.permit_bare_multisig);
    // An unset limit is reported as 0, so the client gets a number in either case.
    ret.push_kv("maxdatacarriersize", uint64_t{opts.datacarrier_size.value_or(0)});
    ret.push_kv("limitclustercount", int64_t{opts.cluster_count_limit});
    ret.push_kv("limitclustersize", opts.cluster_size_limit_vbytes);
    // A zero budget does no work: it only reports whether any is left.
    ret.push_kv("optimal", pool.Graph().ImproveWithin(0));
    return ret;
}

// Makes the field list available outside this file; the list itself sits in the unnamed namespace
// next to the currency text it uses.
std::vector<RPCResult> MempoolEntryResultFields() { return EntryFieldsImpl(); }

// Adds the members of one entry to the object given by the caller, who must hold m_pool_mutex. The
// relatives, the chunk and the entry are read by separate calls, and the lock is what makes them
// agree.
void MempoolEntryToJSON(const CTxMemPool& pool, UniValue& info, const CTxMemPoolEntry& e)
{
    // Both summaries include the entry itself. A transaction with one parent and no children has
    // an ancestor count of 2 and a descendant count of 1.
    const auto ancestors = pool.CalculateAncestorData(e);
    const auto descendants = pool.CalculateDescendantData(e);

    info.push_kv("vsize", e.GetVirtualSize());
    info.push_kv("weight", e.GetTxWeight());
    info.push_kv("time", e.GetTime());
    info.push_kv("height", uint64_t{e.GetHeight()});
    info.push_kv("descendantcount", descendants.count);
    info.push_kv("descendantsize", descendants.size);
    info.push_kv("ancestorcount", ancestors.count);
    info.push_kv("ancestorsize", ancestors.size);
    info.push_kv("wtxid", e.GetTx().GetWitnessHash().ToString());
    // Fetched once and used for both the weight and the fee, so the two always belong to the same
    // chunk.
    const FeePerWeight chunk = pool.Graph().MainChunkFeerate(e);
    info.push_kv("chunkweight", chunk.size);

    UniValue fees(UniValue::VType::Object);
    fees.push_kv("base", ValueFromAmount(e.GetFee()));
    // The modified fee contains the adjustments made by prioritisetransaction, and "base" does
    // not. The two differ just for transactions that were adjusted.
    fees.push_kv("modified", ValueFromAmount(e.GetModifiedFee()));
    fees.push_kv("ancestor", ValueFromAmount(ancestors.fees));
    fees.push_kv("descendant", ValueFromAmount(descendants.fees));
    fees.push_kv("chunk", ValueFromAmount(chunk.fee));
    info.push_kv("fees", std::move(fees));

    const CTransaction& tx = e.GetTx();
    // A transaction can spend several outputs of the same parent. The set reduces these to one
    // mention and puts the ids in sorted order.
    std::set<std::string> depends;
    for (const CTxIn& txin : tx.vin) {
        // Parents that are already confirmed are not in the pool and are left out, so an empty
        // list means that the transaction depends on confirmed outputs alone.
        if (pool.exists(txin.prevout.hash)) depends.insert(txin.prevout.hash.ToString());
    }
    UniValue depends_arr(UniValue::VType::Array);
    for (const std::string& dep : depends) depends_arr.push_back(dep);
    info.push_kv("depends", std::move(depends_arr));

    UniValue spent(UniValue::VType::Array);
    // Asks for direct children; more distant descendants show up in the counts above but not in
    // this list.
    for (const CTxMemPoolEntry& child : pool.GetPoolChildren(e)) spent.push_back(child.GetTx().GetHash().ToString());
    info.push_kv("spentby", std::move(spent));

    const RBFTransactionState rbf_state = IsRBFOptIn(tx, pool);
    // The state is unknown when the pool does not hold the transaction. For an entry read under
    // the caller's lock this is not expected, so it is raised as an error and not reported as
    // false.
    if (rbf_state == RBFTransactionState::UNKNOWN) throw JSONRPCError(RPC_ERR_GENERAL, "Transaction is not in mempool");
    info.push_kv("bip125-replaceable", rbf_state == RBFTransactionState::REPLACEABLE);
    info.push_kv("unbroadcast", pool.IsUnbroadcastTx(tx.GetHash()));
}

// Produces one of three shapes: an object of full entries, an array of ids, or an object with the
// ids and a sequence number.
UniValue MempoolToJSON(const CTxMemPool& pool, bool verbose, bool include_mempool_sequence)
{
    if (verbose) {
        // The combination is refused before the lock is taken, as the object keyed by txid has no
        // place for a sequence number.
        if (include_mempool_sequence) {
            throw JSONRPCError(RPC_ERR_PARAMETER, "Verbose results cannot contain mempool sequence values.");
        }
        // Held for the whole listing, because MempoolEntryToJSON relies on it. On a large pool
        // this is the expensive form of the call.
        LOCK(pool.m_pool_mutex);
        UniValue o(UniValue::VType::Object);
        for (const CTxMemPoolEntry& e : pool.GetSortedEntries()) {
            UniValue info(UniValue::VType::Object);
            MempoolEntryToJSON(pool, info, e);
            // Pool txids are unique: no search for an existing key.
            o.push_kv_end(e.GetTx().GetHash().ToString(), std::move(info));
        }
        return o;
    }
    UniValue a(UniValue::VType::Array);
    uint64_t mempool_sequence;
    {
        LOCK(pool.m_pool_mutex);
        for (const CTxMemPoolEntry& e : pool.GetSortedEntries()) a.push_back(e.GetTx().GetHash().ToString());
        // Read under the same lock as the ids. If the lock were released in between, a change
        // could slip in, and a client following the sequence would miss it or count it twice.
        mempool_sequence = pool.GetSequenceNumber();
    }
    if (!include_mempool_sequence) return a;
    UniValue o(UniValue::VType::Object);
    // The array is moved into the object and must not be used afterwards; the plain form has
    // already returned above.
    o.push_kv("txids", std::move(a));
    o.push_kv("mempool_sequence", mempool_sequence);
    return o;
}

// Connects the handlers above to the command table. A command missing from this list compiles but
// cannot be called.
void RegisterMempoolRPCCommands(CRPCTable& t)
{
    // The array is static because the table receives pointers to its elements. testmempoolaccept
    // is entered with its own actor and argument names, so that calls reach the reused definition;
    // the other entries give just the function that builds theirs.
    static const CRPCCommand commands[]{
        {"rawtransactions", &sendrawtransaction},
        {"rawtransactions", &getprivatebroadcastinfo},
        {"rawtransactions", &abortprivatebroadcast},
        {"rawtransactions", "testmempoolaccept", &TestMempoolAcceptActor, testmempoolaccept().GetArgNames(),
         intptr_t(&testmempoolaccept)},
        {"blockchain", &getmempoolancestors},
        {"blockchain", &getmempooldescendants},
        {"blockchain", &getmempoolentry},
        {"blockchain", &getmempoolcluster},
        {"blockchain", &gettxspendingprevout},
        {"blockchain", &getmempoolinfo},
        {"hidden", &getmempoolfeeratediagram},
        {"hidden", &getorphantxs},
        {"blockchain", &getrawmempool},
        {"blockchain", &importmempool},
        {"blockchain", &savemempool},
        {"rawtransactions", &submitpackage},
    };
    for (const auto& c : commands) t.appendCommand(c.name, &c);
}
