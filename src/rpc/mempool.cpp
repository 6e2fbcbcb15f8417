#include <rpc/mempool.h>

#include <chain.h>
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

const std::string CUR{CURRENCY_TICKER};

RPCArg MaxFeeRateArg()
{
    return {"maxfeerate", RPCArg::Type::AMOUNT, RPCArg::Default{FormatMoney(DEFAULT_RAW_TX_MAX_FEE_RATE.GetFeePerKvB())},
            "Reject transactions whose fee rate is higher than the specified value, expressed in " + CUR +
                "/kvB.\nFee rates larger than 1" + CUR + "/kvB are rejected.\nSet to 0 to accept any fee rate."};
}

std::string CreateSignExamples()
{
    return "\nCreate a transaction\n" +
           HelpExampleCli("createrawtransaction",
                          "\"[{\\\"txid\\\" : \\\"mytxid\\\",\\\"vout\\\":0}]\" \"{\\\"myaddress\\\":0.01}\"") +
           "Sign the transaction, and get back the hex\n" + HelpExampleCli("signrawtransactionwithwallet", "\"myhex\"");
}

RPCHelpMan testmempoolaccept()
{
    return RPCHelpMan{
        "testmempoolaccept",
        "Returns result of mempool acceptance tests indicating if raw transaction(s) (serialized, hex-encoded) would be accepted by mempool.\n"
        "\nIf multiple transactions are passed in, parents must come before children and package policies apply: the transactions cannot conflict with any mempool transactions or each other.\n"
        "\nIf one transaction fails, other transactions may not be fully validated (the 'allowed' key will be blank).\n"
        "\nThe maximum number of transactions allowed is " + util::ToString(MAX_PACKAGE_TX_COUNT) + ".\n"
        "\nThis checks if transactions violate the consensus or policy rules.\n"
        "\nSee sendrawtransaction call.\n",
        {
            {"rawtxs", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED, "An array of hex strings of raw transactions.",
             {{"rawtx", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, ""}}},
            MaxFeeRateArg(),
        },
        RPCResult{RPCResult::Type::ARR, "",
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
                    }}}},
        RPCExamples{CreateSignExamples() + "\nTest acceptance of the transaction (signed hex)\n" +
                    HelpExampleCli("testmempoolaccept", "'[\"signedhex\"]'") + "\nAs a JSON-RPC call\n" +
                    HelpExampleRpc("testmempoolaccept", "[\"signedhex\"]")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const UniValue& raw_transactions = request.params[0].get_array();
            if (raw_transactions.size() < 1 || raw_transactions.size() > MAX_PACKAGE_TX_COUNT) {
                throw JSONRPCError(RPC_ERR_PARAMETER,
                                   "Array must contain between 1 and " + util::ToString(MAX_PACKAGE_TX_COUNT) + " transactions.");
            }
            const CFeeRate max_raw_tx_fee_rate{ParseFeeRate(self.ArgValue<const UniValue&>("maxfeerate"))};

            std::vector<CTransactionRef> txns;
            txns.reserve(raw_transactions.size());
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
                if (txns.size() > 1) return ProcessNewPackage(chainstate, mempool, txns, /*test_accept=*/true, /*client_maxfeerate=*/{});
                return PackageMempoolAcceptResult(txns[0]->GetWitnessHash(),
                                                  chainman.ProcessTransaction(txns[0], /*test_accept=*/true));
            }();

            UniValue rpc_result(UniValue::VType::Array);
            // Once one transaction fails the rest may not have been fully
            // validated: they carry only their ids.
            bool exit_early{false};
            for (const auto& tx : txns) {
                UniValue result_inner(UniValue::VType::Object);
                result_inner.push_kv("txid", tx->GetHash().GetHex());
                result_inner.push_kv("wtxid", tx->GetWitnessHash().GetHex());
                if (package_result.m_state.GetResult() == PackageValidationResult::PCKG_POLICY) {
                    result_inner.push_kv("package-error", package_result.m_state.ToString());
                }
                auto it = package_result.m_tx_results.find(tx->GetWitnessHash());
                if (exit_early || it == package_result.m_tx_results.end()) {
                    rpc_result.push_back(std::move(result_inner));
                    continue;
                }
                const auto& tx_result = it->second;
                CHECK_NONFATAL(tx_result.m_result_type != MempoolAcceptResult::ResultType::MEMPOOL_ENTRY);
                if (tx_result.m_result_type == MempoolAcceptResult::ResultType::VALID) {
                    const CAmount fee = tx_result.m_base_fees.value();
                    const int64_t virtual_size = tx_result.m_vsize.value();
                    const CAmount max_raw_tx_fee = max_raw_tx_fee_rate.GetFee(static_cast<int32_t>(virtual_size));
                    if (max_raw_tx_fee && fee > max_raw_tx_fee) {
                        result_inner.push_kv("allowed", false);
                        result_inner.push_kv("reject-reason", "max-fee-exceeded");
                        exit_early = true;
                    } else {
                        result_inner.push_kv("allowed", true);
                        result_inner.push_kv("vsize", virtual_size);
                        UniValue fees(UniValue::VType::Object);
                        fees.push_kv("base", ValueFromAmount(fee));
                        fees.push_kv("effective-feerate", ValueFromAmount(tx_result.m_effective_feerate.value().GetFeePerKvB()));
                        UniValue effective_includes_res(UniValue::VType::Array);
                        for (const auto& wtxid : tx_result.m_wtxids_fee_calculations.value()) {
                            effective_includes_res.push_back(wtxid.ToString());
                        }
                        fees.push_kv("effective-includes", std::move(effective_includes_res));
                        result_inner.push_kv("fees", std::move(fees));
                    }
                } else {
                    result_inner.push_kv("allowed", false);
                    const TxValidationState state = tx_result.m_state;
                    if (state.GetResult() == TxValidationResult::TX_MISSING_INPUTS) {
                        result_inner.push_kv("reject-reason", "missing-inputs");
                    } else {
                        result_inner.push_kv("reject-reason", state.GetRejectReason());
                        result_inner.push_kv("reject-details", state.ToString());
                    }
                }
                rpc_result.push_back(std::move(result_inner));
            }
            return rpc_result;
        },
    };
}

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
            const bool verbose = !request.params[0].is_null() && request.params[0].get_bool();
            const bool include_mempool_sequence = !request.params[1].is_null() && request.params[1].get_bool();
            return MempoolToJSON(EnsureAnyMemPool(request.context), verbose, include_mempool_sequence);
        },
    };
}

// Ancestors and descendants share everything but the lookup and the words.
RPCHelpMan RelativesCommand(const std::string& name, const std::string& word, bool ancestors)
{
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
            LOCK(mempool.m_pool_mutex);
            CTxMemPool::EntrySet relatives;
            if (ancestors) {
                const CTxMemPoolEntry* entry = mempool.GetEntry(txid);
                if (!entry) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Transaction not in mempool");
                relatives = mempool.GetAncestorEntries(*entry);
            } else {
                const auto it = mempool.GetIter(txid);
                if (!it) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Transaction not in mempool");
                mempool.CalculateDescendants(*it, relatives);
                relatives.erase(*it);
            }
            if (!verbose) {
                UniValue o(UniValue::VType::Array);
                for (const auto& rel : relatives) o.push_back(rel->GetTx().GetHash().ToString());
                return o;
            }
            UniValue o(UniValue::VType::Object);
            for (const auto& rel : relatives) {
                UniValue info(UniValue::VType::Object);
                MempoolEntryToJSON(mempool, info, *rel);
                o.push_kv(rel->GetTx().GetHash().ToString(), std::move(info));
            }
            return o;
        },
    };
}

RPCHelpMan getmempoolancestors() { return RelativesCommand("getmempoolancestors", "ancestor", true); }
RPCHelpMan getmempooldescendants() { return RelativesCommand("getmempooldescendants", "descendant", false); }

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
            LOCK(mempool.m_pool_mutex);
            const CTxMemPoolEntry* entry = mempool.GetEntry(txid);
            if (!entry) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Transaction not in mempool");
            UniValue info(UniValue::VType::Object);
            MempoolEntryToJSON(mempool, info, *entry);
            return info;
        },
    };
}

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
            if (!node::DumpMempool(mempool, dump_path)) {
                throw JSONRPCError(RPC_ERR_GENERAL, "Unable to dump mempool to disk");
            }
            UniValue ret(UniValue::VType::Object);
            ret.push_kv("filename", fs::PathToUtf8(dump_path));
            return ret;
        },
    };
}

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
            if (chainman.IsInitialBlockDownload()) {
                throw JSONRPCError(-10, "Can only import the mempool after the block download and sync is done.");
            }
            fs::path load_path{fs::PathFromUtf8(request.params[0].get_str())};
            // A relative name would otherwise depend on the daemon's working directory.
            if (!load_path.empty() && load_path.is_relative()) {
                load_path = AbsPathJoin(EnsureArgs(node).GetDataDirNet(), load_path);
            }
            const UniValue& use_current_time{request.params[1]["use_current_time"]};
            const UniValue& apply_fee_delta{request.params[1]["apply_fee_delta_priority"]};
            const UniValue& apply_unbroadcast{request.params[1]["apply_unbroadcast_set"]};
            node::ImportMempoolOptions opts{
                .use_current_time = use_current_time.is_null() ? true : use_current_time.get_bool(),
                .apply_fee_delta_priority = apply_fee_delta.is_null() ? false : apply_fee_delta.get_bool(),
                .apply_unbroadcast_set = apply_unbroadcast.is_null() ? false : apply_unbroadcast.get_bool(),
            };
            if (!node::LoadMempool(mempool, load_path, chainstate, std::move(opts))) {
                throw JSONRPCError(RPC_ERR_GENERAL, "Unable to import mempool file, see debug.log for details.");
            }
            return UniValue(UniValue::VType::Object);
        },
    };
}

} // namespace

UniValue MempoolInfoToJSON(const CTxMemPool& pool)
{
    LOCK(pool.m_pool_mutex);
    const auto& opts = pool.Options();
    UniValue ret(UniValue::VType::Object);
    ret.push_kv("loaded", pool.GetLoadTried());
    ret.push_kv("size", uint64_t{pool.size()});
    ret.push_kv("bytes", pool.GetTotalTxSize());
    ret.push_kv("usage", uint64_t{pool.DynamicMemoryUsage()});
    ret.push_kv("total_fee", ValueFromAmount(pool.GetTotalFee()));
    ret.push_kv("maxmempool", opts.max_pool_bytes);
    const CFeeRate rolling = pool.GetMinFee(static_cast<size_t>(std::max<int64_t>(opts.max_pool_bytes, 0)));
    ret.push_kv("mempoolminfee", ValueFromAmount(std::max(rolling, opts.min_relay_tx_feerate).GetFeePerKvB()));
    ret.push_kv("minrelaytxfee", ValueFromAmount(opts.min_relay_tx_feerate.GetFeePerKvB()));
    ret.push_kv("incrementalrelayfee", ValueFromAmount(opts.incremental_feerate.GetFeePerKvB()));
    ret.push_kv("unbroadcastcount", uint64_t{pool.GetUnbroadcastTxs().size()});
    ret.push_kv("fullrbf", true);
    ret.push_kv("permitbaremultisig", opts.permit_bare_multisig);
    ret.push_kv("maxdatacarriersize", uint64_t{opts.datacarrier_size.value_or(0)});
    ret.push_kv("limitclustercount", int64_t{opts.cluster_count_limit});
    ret.push_kv("limitclustersize", opts.cluster_size_limit_vbytes);
    // A zero budget does no work: it only reports whether any is left.
    ret.push_kv("optimal", pool.Graph().ImproveWithin(0));
    return ret;
}

std::vector<RPCResult> MempoolEntryResultFields() { return EntryFieldsImpl(); }

void MempoolEntryToJSON(const CTxMemPool& pool, UniValue& info, const CTxMemPoolEntry& e)
{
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
    const FeePerWeight chunk = pool.Graph().MainChunkFeerate(e);
    info.push_kv("chunkweight", chunk.size);

    UniValue fees(UniValue::VType::Object);
    fees.push_kv("base", ValueFromAmount(e.GetFee()));
    fees.push_kv("modified", ValueFromAmount(e.GetModifiedFee()));
    fees.push_kv("ancestor", ValueFromAmount(ancestors.fees));
    fees.push_kv("descendant", ValueFromAmount(descendants.fees));
    fees.push_kv("chunk", ValueFromAmount(chunk.fee));
    info.push_kv("fees", std::move(fees));

    const CTransaction& tx = e.GetTx();
    std::set<std::string> depends;
    for (const CTxIn& txin : tx.vin) {
        if (pool.exists(txin.prevout.hash)) depends.insert(txin.prevout.hash.ToString());
    }
    UniValue depends_arr(UniValue::VType::Array);
    for (const std::string& dep : depends) depends_arr.push_back(dep);
    info.push_kv("depends", std::move(depends_arr));

    UniValue spent(UniValue::VType::Array);
    for (const CTxMemPoolEntry& child : pool.GetPoolChildren(e)) spent.push_back(child.GetTx().GetHash().ToString());
    info.push_kv("spentby", std::move(spent));

    const RBFTransactionState rbf_state = IsRBFOptIn(tx, pool);
    if (rbf_state == RBFTransactionState::UNKNOWN) throw JSONRPCError(RPC_ERR_GENERAL, "Transaction is not in mempool");
    info.push_kv("bip125-replaceable", rbf_state == RBFTransactionState::REPLACEABLE);
    info.push_kv("unbroadcast", pool.IsUnbroadcastTx(tx.GetHash()));
}

UniValue MempoolToJSON(const CTxMemPool& pool, bool verbose, bool include_mempool_sequence)
{
    if (verbose) {
        if (include_mempool_sequence) {
            throw JSONRPCError(RPC_ERR_PARAMETER, "Verbose results cannot contain mempool sequence values.");
        }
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
        mempool_sequence = pool.GetSequenceNumber();
    }
    if (!include_mempool_sequence) return a;
    UniValue o(UniValue::VType::Object);
    o.push_kv("txids", std::move(a));
    o.push_kv("mempool_sequence", mempool_sequence);
    return o;
}

void RegisterMempoolRPCCommands(CRPCTable& t)
{
    static const CRPCCommand commands[]{
        {"rawtransactions", &testmempoolaccept},
        {"blockchain", &getmempoolancestors},
        {"blockchain", &getmempooldescendants},
        {"blockchain", &getmempoolentry},
        {"blockchain", &getmempoolinfo},
        {"blockchain", &getrawmempool},
        {"blockchain", &importmempool},
        {"blockchain", &savemempool},
    };
    for (const auto& c : commands) t.appendCommand(c.name, &c);
}
