/*
 * Turns the plain text words of an RPC call into typed JSON parameters, using a static table that
 * says which parameters of which method are JSON, plain text or either. Two entry converters share
 * the work: one yields an array for a call by position, the other an object for a call by name.
 * Each finds a table row for a word by position or by name and hands row and text to one parser,
 * which picks the resulting type. There is no mutable shared state and no required call order.
 * Text that must be JSON but does not parse raises an exception that leaves either converter
 * without a result.
 */
#include <rpc/client.h>

#include <tinyformat.h>

#include <stdexcept>

namespace {

// Each row gives a method, a zero-based position, a parameter name and a format. Several rows may
// share a position: for getblock, both "verbosity" and "verbose" sit at 1, and the keys of an
// options object are listed at the position of that object so they can also be given by name.
// Lookups take the first match, so order matters among such rows. At dumptxoutset position 2,
// "options" (Json) precedes "rollback" (JsonOrString), and a lookup by position therefore uses
// Json. A parameter without a row is sent as a string, so a new numeric, boolean, array or object
// parameter needs one.
constexpr RPCArgConversion ROWS[] = {
    {"setmocktime", 0, "timestamp", RPCArgFormat::Json},
    {"mockscheduler", 0, "delta_time", RPCArgFormat::Json},
    {"utxoupdatepsbt", 0, "psbt", RPCArgFormat::String},
    {"utxoupdatepsbt", 1, "descriptors", RPCArgFormat::Json},
    {"generatetoaddress", 0, "nblocks", RPCArgFormat::Json},
    {"generatetoaddress", 2, "maxtries", RPCArgFormat::Json},
    {"generatetodescriptor", 0, "num_blocks", RPCArgFormat::Json},
    {"generatetodescriptor", 2, "maxtries", RPCArgFormat::Json},
    {"generateblock", 1, "transactions", RPCArgFormat::Json},
    {"generateblock", 2, "submit", RPCArgFormat::Json},
    {"getnetworkhashps", 0, "nblocks", RPCArgFormat::Json},
    {"getnetworkhashps", 1, "height", RPCArgFormat::Json},
    {"sendtoaddress", 0, "address", RPCArgFormat::String},
    {"sendtoaddress", 1, "amount", RPCArgFormat::Json},
    {"sendtoaddress", 2, "comment", RPCArgFormat::String},
    {"sendtoaddress", 3, "comment_to", RPCArgFormat::String},
    {"sendtoaddress", 4, "subtractfeefromamount", RPCArgFormat::Json},
    {"sendtoaddress", 5, "replaceable", RPCArgFormat::Json},
    {"sendtoaddress", 6, "conf_target", RPCArgFormat::Json},
    {"sendtoaddress", 7, "estimate_mode", RPCArgFormat::String},
    {"sendtoaddress", 8, "avoid_reuse", RPCArgFormat::Json},
    {"sendtoaddress", 9, "fee_rate", RPCArgFormat::Json},
    {"sendtoaddress", 10, "verbose", RPCArgFormat::Json},
    {"getreceivedbyaddress", 1, "minconf", RPCArgFormat::Json},
    {"getreceivedbyaddress", 2, "include_immature_coinbase", RPCArgFormat::Json},
    {"getreceivedbylabel", 0, "label", RPCArgFormat::String},
    {"getreceivedbylabel", 1, "minconf", RPCArgFormat::Json},
    {"getreceivedbylabel", 2, "include_immature_coinbase", RPCArgFormat::Json},
    {"listreceivedbyaddress", 0, "minconf", RPCArgFormat::Json},
    {"listreceivedbyaddress", 1, "include_empty", RPCArgFormat::Json},
    {"listreceivedbyaddress", 2, "include_watchonly", RPCArgFormat::Json},
    {"listreceivedbyaddress", 4, "include_immature_coinbase", RPCArgFormat::Json},
    {"listreceivedbylabel", 0, "minconf", RPCArgFormat::Json},
    {"listreceivedbylabel", 1, "include_empty", RPCArgFormat::Json},
    {"listreceivedbylabel", 2, "include_watchonly", RPCArgFormat::Json},
    {"listreceivedbylabel", 3, "include_immature_coinbase", RPCArgFormat::Json},
    {"getbalance", 1, "minconf", RPCArgFormat::Json},
    {"getbalance", 2, "include_watchonly", RPCArgFormat::Json},
    {"getbalance", 3, "avoid_reuse", RPCArgFormat::Json},
    {"getblockfrompeer", 1, "peer_id", RPCArgFormat::Json},
    {"getblockhash", 0, "height", RPCArgFormat::Json},
    {"waitforblockheight", 0, "height", RPCArgFormat::Json},
    {"waitforblockheight", 1, "timeout", RPCArgFormat::Json},
    {"waitforblock", 1, "timeout", RPCArgFormat::Json},
    {"waitfornewblock", 0, "timeout", RPCArgFormat::Json},
    {"listtransactions", 0, "label", RPCArgFormat::String},
    {"listtransactions", 1, "count", RPCArgFormat::Json},
    {"listtransactions", 2, "skip", RPCArgFormat::Json},
    {"listtransactions", 3, "include_watchonly", RPCArgFormat::Json},
    {"walletpassphrase", 0, "passphrase", RPCArgFormat::String},
    {"walletpassphrase", 1, "timeout", RPCArgFormat::Json},
    {"getblocktemplate", 0, "template_request", RPCArgFormat::Json},
    {"listsinceblock", 0, "blockhash", RPCArgFormat::String},
    {"listsinceblock", 1, "target_confirmations", RPCArgFormat::Json},
    {"listsinceblock", 2, "include_watchonly", RPCArgFormat::Json},
    {"listsinceblock", 3, "include_removed", RPCArgFormat::Json},
    {"listsinceblock", 4, "include_change", RPCArgFormat::Json},
    {"listsinceblock", 5, "label", RPCArgFormat::String},
    {"sendmany", 0, "dummy", RPCArgFormat::String},
    {"sendmany", 1, "amounts", RPCArgFormat::Json},
    {"sendmany", 2, "minconf", RPCArgFormat::Json},
    {"sendmany", 3, "comment", RPCArgFormat::String},
    {"sendmany", 4, "subtractfeefrom", RPCArgFormat::Json},
    {"sendmany", 5, "replaceable", RPCArgFormat::Json},
    {"sendmany", 6, "conf_target", RPCArgFormat::Json},
    {"sendmany", 7, "estimate_mode", RPCArgFormat::String},
    {"sendmany", 8, "fee_rate", RPCArgFormat::Json},
    {"sendmany", 9, "verbose", RPCArgFormat::Json},
    {"deriveaddresses", 1, "range", RPCArgFormat::Json},
    {"scanblocks", 1, "scanobjects", RPCArgFormat::Json},
    {"scanblocks", 2, "start_height", RPCArgFormat::Json},
    {"scanblocks", 3, "stop_height", RPCArgFormat::Json},
    {"scanblocks", 5, "options", RPCArgFormat::Json},
    {"scanblocks", 5, "filter_false_positives", RPCArgFormat::Json},
    {"getdescriptoractivity", 0, "blockhashes", RPCArgFormat::Json},
    {"getdescriptoractivity", 1, "scanobjects", RPCArgFormat::Json},
    {"getdescriptoractivity", 2, "include_mempool", RPCArgFormat::Json},
    {"scantxoutset", 1, "scanobjects", RPCArgFormat::Json},
    {"createmultisig", 0, "nrequired", RPCArgFormat::Json},
    {"createmultisig", 1, "keys", RPCArgFormat::Json},
    {"listunspent", 0, "minconf", RPCArgFormat::Json},
    {"listunspent", 1, "maxconf", RPCArgFormat::Json},
    {"listunspent", 2, "addresses", RPCArgFormat::Json},
    {"listunspent", 3, "include_unsafe", RPCArgFormat::Json},
    {"listunspent", 4, "query_options", RPCArgFormat::Json},
    {"listunspent", 4, "minimumAmount", RPCArgFormat::Json},
    {"listunspent", 4, "maximumAmount", RPCArgFormat::Json},
    {"listunspent", 4, "maximumCount", RPCArgFormat::Json},
    {"listunspent", 4, "minimumSumAmount", RPCArgFormat::Json},
    {"listunspent", 4, "include_immature_coinbase", RPCArgFormat::Json},
    {"getblock", 1, "verbosity", RPCArgFormat::Json},
    {"getblock", 1, "verbose", RPCArgFormat::Json},
    {"getblockheader", 1, "verbose", RPCArgFormat::Json},
    {"getchaintxstats", 0, "nblocks", RPCArgFormat::Json},
    {"gettransaction", 1, "include_watchonly", RPCArgFormat::Json},
    {"gettransaction", 2, "verbose", RPCArgFormat::Json},
    {"getrawtransaction", 1, "verbosity", RPCArgFormat::Json},
    {"getrawtransaction", 1, "verbose", RPCArgFormat::Json},
    {"createrawtransaction", 0, "inputs", RPCArgFormat::Json},
    {"createrawtransaction", 1, "outputs", RPCArgFormat::Json},
    {"createrawtransaction", 2, "locktime", RPCArgFormat::Json},
    {"createrawtransaction", 3, "replaceable", RPCArgFormat::Json},
    {"createrawtransaction", 4, "version", RPCArgFormat::Json},
    {"decoderawtransaction", 1, "iswitness", RPCArgFormat::Json},
    {"signrawtransactionwithkey", 1, "privkeys", RPCArgFormat::Json},
    {"signrawtransactionwithkey", 2, "prevtxs", RPCArgFormat::Json},
    {"signrawtransactionwithwallet", 1, "prevtxs", RPCArgFormat::Json},
    {"sendrawtransaction", 1, "maxfeerate", RPCArgFormat::Json},
    {"sendrawtransaction", 2, "maxburnamount", RPCArgFormat::Json},
    {"testmempoolaccept", 0, "rawtxs", RPCArgFormat::Json},
    {"testmempoolaccept", 1, "maxfeerate", RPCArgFormat::Json},
    {"submitpackage", 0, "package", RPCArgFormat::Json},
    {"submitpackage", 1, "maxfeerate", RPCArgFormat::Json},
    {"submitpackage", 2, "maxburnamount", RPCArgFormat::Json},
    {"combinerawtransaction", 0, "txs", RPCArgFormat::Json},
    {"fundrawtransaction", 1, "options", RPCArgFormat::Json},
    {"fundrawtransaction", 1, "add_inputs", RPCArgFormat::Json},
    {"fundrawtransaction", 1, "include_unsafe", RPCArgFormat::Json},
    {"fundrawtransaction", 1, "minconf", RPCArgFormat::Json},
    {"fundrawtransaction", 1, "maxconf", RPCArgFormat::Json},
    {"fundrawtransaction", 1, "changePosition", RPCArgFormat::Json},
    {"fundrawtransaction", 1, "includeWatching", RPCArgFormat::Json},
    {"fundrawtransaction", 1, "lockUnspents", RPCArgFormat::Json},
    {"fundrawtransaction", 1, "fee_rate", RPCArgFormat::Json},
    {"fundrawtransaction", 1, "feeRate", RPCArgFormat::Json},
    {"fundrawtransaction", 1, "subtractFeeFromOutputs", RPCArgFormat::Json},
    {"fundrawtransaction", 1, "input_weights", RPCArgFormat::Json},
    {"fundrawtransaction", 1, "conf_target", RPCArgFormat::Json},
    {"fundrawtransaction", 1, "replaceable", RPCArgFormat::Json},
    {"fundrawtransaction", 1, "solving_data", RPCArgFormat::Json},
    {"fundrawtransaction", 1, "max_tx_weight", RPCArgFormat::Json},
    {"fundrawtransaction", 2, "iswitness", RPCArgFormat::Json},
    {"walletcreatefundedpsbt", 0, "inputs", RPCArgFormat::Json},
    {"walletcreatefundedpsbt", 1, "outputs", RPCArgFormat::Json},
    {"walletcreatefundedpsbt", 2, "locktime", RPCArgFormat::Json},
    {"walletcreatefundedpsbt", 3, "options", RPCArgFormat::Json},
    {"walletcreatefundedpsbt", 3, "add_inputs", RPCArgFormat::Json},
    {"walletcreatefundedpsbt", 3, "include_unsafe", RPCArgFormat::Json},
    {"walletcreatefundedpsbt", 3, "minconf", RPCArgFormat::Json},
    {"walletcreatefundedpsbt", 3, "maxconf", RPCArgFormat::Json},
    {"walletcreatefundedpsbt", 3, "changePosition", RPCArgFormat::Json},
    {"walletcreatefundedpsbt", 3, "includeWatching", RPCArgFormat::Json},
    {"walletcreatefundedpsbt", 3, "lockUnspents", RPCArgFormat::Json},
    {"walletcreatefundedpsbt", 3, "fee_rate", RPCArgFormat::Json},
    {"walletcreatefundedpsbt", 3, "feeRate", RPCArgFormat::Json},
    {"walletcreatefundedpsbt", 3, "subtractFeeFromOutputs", RPCArgFormat::Json},
    {"walletcreatefundedpsbt", 3, "conf_target", RPCArgFormat::Json},
    {"walletcreatefundedpsbt", 3, "replaceable", RPCArgFormat::Json},
    {"walletcreatefundedpsbt", 3, "solving_data", RPCArgFormat::Json},
    {"walletcreatefundedpsbt", 3, "max_tx_weight", RPCArgFormat::Json},
    {"walletcreatefundedpsbt", 4, "bip32derivs", RPCArgFormat::Json},
    {"walletcreatefundedpsbt", 5, "version", RPCArgFormat::Json},
    {"walletprocesspsbt", 0, "psbt", RPCArgFormat::String},
    {"walletprocesspsbt", 1, "sign", RPCArgFormat::Json},
    {"walletprocesspsbt", 2, "sighashtype", RPCArgFormat::String},
    {"walletprocesspsbt", 3, "bip32derivs", RPCArgFormat::Json},
    {"walletprocesspsbt", 4, "finalize", RPCArgFormat::Json},
    {"descriptorprocesspsbt", 0, "psbt", RPCArgFormat::String},
    {"descriptorprocesspsbt", 1, "descriptors", RPCArgFormat::Json},
    {"descriptorprocesspsbt", 2, "sighashtype", RPCArgFormat::String},
    {"descriptorprocesspsbt", 3, "bip32derivs", RPCArgFormat::Json},
    {"descriptorprocesspsbt", 4, "finalize", RPCArgFormat::Json},
    {"createpsbt", 0, "inputs", RPCArgFormat::Json},
    {"createpsbt", 1, "outputs", RPCArgFormat::Json},
    {"createpsbt", 2, "locktime", RPCArgFormat::Json},
    {"createpsbt", 3, "replaceable", RPCArgFormat::Json},
    {"createpsbt", 4, "version", RPCArgFormat::Json},
    {"combinepsbt", 0, "txs", RPCArgFormat::Json},
    {"joinpsbts", 0, "txs", RPCArgFormat::Json},
    {"finalizepsbt", 0, "psbt", RPCArgFormat::String},
    {"finalizepsbt", 1, "extract", RPCArgFormat::Json},
    {"converttopsbt", 1, "permitsigdata", RPCArgFormat::Json},
    {"converttopsbt", 2, "iswitness", RPCArgFormat::Json},
    {"gettxout", 1, "n", RPCArgFormat::Json},
    {"gettxout", 2, "include_mempool", RPCArgFormat::Json},
    {"gettxoutproof", 0, "txids", RPCArgFormat::Json},
    {"gettxoutsetinfo", 1, "hash_or_height", RPCArgFormat::JsonOrString},
    {"gettxoutsetinfo", 2, "use_index", RPCArgFormat::Json},
    {"dumptxoutset", 0, "path", RPCArgFormat::String},
    {"dumptxoutset", 1, "type", RPCArgFormat::String},
    {"dumptxoutset", 2, "options", RPCArgFormat::Json},
    {"dumptxoutset", 2, "rollback", RPCArgFormat::JsonOrString},
    {"lockunspent", 0, "unlock", RPCArgFormat::Json},
    {"lockunspent", 1, "transactions", RPCArgFormat::Json},
    {"lockunspent", 2, "persistent", RPCArgFormat::Json},
    {"send", 0, "outputs", RPCArgFormat::Json},
    {"send", 1, "conf_target", RPCArgFormat::Json},
    {"send", 3, "fee_rate", RPCArgFormat::Json},
    {"send", 4, "options", RPCArgFormat::Json},
    {"send", 4, "add_inputs", RPCArgFormat::Json},
    {"send", 4, "include_unsafe", RPCArgFormat::Json},
    {"send", 4, "minconf", RPCArgFormat::Json},
    {"send", 4, "maxconf", RPCArgFormat::Json},
    {"send", 4, "add_to_wallet", RPCArgFormat::Json},
    {"send", 4, "change_position", RPCArgFormat::Json},
    {"send", 4, "fee_rate", RPCArgFormat::Json},
    {"send", 4, "include_watching", RPCArgFormat::Json},
    {"send", 4, "inputs", RPCArgFormat::Json},
    {"send", 4, "locktime", RPCArgFormat::Json},
    {"send", 4, "lock_unspents", RPCArgFormat::Json},
    {"send", 4, "psbt", RPCArgFormat::Json},
    {"send", 4, "subtract_fee_from_outputs", RPCArgFormat::Json},
    {"send", 4, "conf_target", RPCArgFormat::Json},
    {"send", 4, "replaceable", RPCArgFormat::Json},
    {"send", 4, "solving_data", RPCArgFormat::Json},
    {"send", 4, "max_tx_weight", RPCArgFormat::Json},
    {"send", 5, "version", RPCArgFormat::Json},
    {"sendall", 0, "recipients", RPCArgFormat::Json},
    {"sendall", 1, "conf_target", RPCArgFormat::Json},
    {"sendall", 3, "fee_rate", RPCArgFormat::Json},
    {"sendall", 4, "options", RPCArgFormat::Json},
    {"sendall", 4, "add_to_wallet", RPCArgFormat::Json},
    {"sendall", 4, "fee_rate", RPCArgFormat::Json},
    {"sendall", 4, "include_watching", RPCArgFormat::Json},
    {"sendall", 4, "inputs", RPCArgFormat::Json},
    {"sendall", 4, "locktime", RPCArgFormat::Json},
    {"sendall", 4, "lock_unspents", RPCArgFormat::Json},
    {"sendall", 4, "psbt", RPCArgFormat::Json},
    {"sendall", 4, "send_max", RPCArgFormat::Json},
    {"sendall", 4, "minconf", RPCArgFormat::Json},
    {"sendall", 4, "maxconf", RPCArgFormat::Json},
    {"sendall", 4, "conf_target", RPCArgFormat::Json},
    {"sendall", 4, "replaceable", RPCArgFormat::Json},
    {"sendall", 4, "solving_data", RPCArgFormat::Json},
    {"sendall", 4, "version", RPCArgFormat::Json},
    {"simulaterawtransaction", 0, "rawtxs", RPCArgFormat::Json},
    {"simulaterawtransaction", 1, "options", RPCArgFormat::Json},
    {"simulaterawtransaction", 1, "include_watchonly", RPCArgFormat::Json},
    {"importmempool", 0, "filepath", RPCArgFormat::String},
    {"importmempool", 1, "options", RPCArgFormat::Json},
    {"importmempool", 1, "apply_fee_delta_priority", RPCArgFormat::Json},
    {"importmempool", 1, "use_current_time", RPCArgFormat::Json},
    {"importmempool", 1, "apply_unbroadcast_set", RPCArgFormat::Json},
    {"importdescriptors", 0, "requests", RPCArgFormat::Json},
    {"listdescriptors", 0, "private", RPCArgFormat::Json},
    {"verifychain", 0, "checklevel", RPCArgFormat::Json},
    {"verifychain", 1, "nblocks", RPCArgFormat::Json},
    {"getblockstats", 0, "hash_or_height", RPCArgFormat::JsonOrString},
    {"getblockstats", 1, "stats", RPCArgFormat::Json},
    {"pruneblockchain", 0, "height", RPCArgFormat::Json},
    {"keypoolrefill", 0, "newsize", RPCArgFormat::Json},
    {"getrawmempool", 0, "verbose", RPCArgFormat::Json},
    {"getrawmempool", 1, "mempool_sequence", RPCArgFormat::Json},
    {"getorphantxs", 0, "verbosity", RPCArgFormat::Json},
    {"estimatesmartfee", 0, "conf_target", RPCArgFormat::Json},
    {"estimaterawfee", 0, "conf_target", RPCArgFormat::Json},
    {"estimaterawfee", 1, "threshold", RPCArgFormat::Json},
    {"prioritisetransaction", 1, "dummy", RPCArgFormat::Json},
    {"prioritisetransaction", 2, "fee_delta", RPCArgFormat::Json},
    {"setban", 2, "bantime", RPCArgFormat::Json},
    {"setban", 3, "absolute", RPCArgFormat::Json},
    {"setnetworkactive", 0, "state", RPCArgFormat::Json},
    {"setwalletflag", 1, "value", RPCArgFormat::Json},
    {"getmempoolancestors", 1, "verbose", RPCArgFormat::Json},
    {"getmempooldescendants", 1, "verbose", RPCArgFormat::Json},
    {"gettxspendingprevout", 0, "outputs", RPCArgFormat::Json},
    {"gettxspendingprevout", 1, "options", RPCArgFormat::Json},
    {"gettxspendingprevout", 1, "mempool_only", RPCArgFormat::Json},
    {"gettxspendingprevout", 1, "return_spending_tx", RPCArgFormat::Json},
    {"bumpfee", 1, "options", RPCArgFormat::Json},
    {"bumpfee", 1, "conf_target", RPCArgFormat::Json},
    {"bumpfee", 1, "fee_rate", RPCArgFormat::Json},
    {"bumpfee", 1, "replaceable", RPCArgFormat::Json},
    {"bumpfee", 1, "outputs", RPCArgFormat::Json},
    {"bumpfee", 1, "original_change_index", RPCArgFormat::Json},
    {"psbtbumpfee", 1, "options", RPCArgFormat::Json},
    {"psbtbumpfee", 1, "conf_target", RPCArgFormat::Json},
    {"psbtbumpfee", 1, "fee_rate", RPCArgFormat::Json},
    {"psbtbumpfee", 1, "replaceable", RPCArgFormat::Json},
    {"psbtbumpfee", 1, "outputs", RPCArgFormat::Json},
    {"psbtbumpfee", 1, "original_change_index", RPCArgFormat::Json},
    {"logging", 0, "include", RPCArgFormat::Json},
    {"logging", 1, "exclude", RPCArgFormat::Json},
    {"disconnectnode", 1, "nodeid", RPCArgFormat::Json},
    {"gethdkeys", 0, "active_only", RPCArgFormat::Json},
    {"gethdkeys", 0, "options", RPCArgFormat::Json},
    {"gethdkeys", 0, "private", RPCArgFormat::Json},
    {"createwalletdescriptor", 1, "options", RPCArgFormat::Json},
    {"createwalletdescriptor", 1, "internal", RPCArgFormat::Json},
    {"echojson", 0, "arg0", RPCArgFormat::Json},
    {"echojson", 1, "arg1", RPCArgFormat::Json},
    {"echojson", 2, "arg2", RPCArgFormat::Json},
    {"echojson", 3, "arg3", RPCArgFormat::Json},
    {"echojson", 4, "arg4", RPCArgFormat::Json},
    {"echojson", 5, "arg5", RPCArgFormat::Json},
    {"echojson", 6, "arg6", RPCArgFormat::Json},
    {"echojson", 7, "arg7", RPCArgFormat::Json},
    {"echojson", 8, "arg8", RPCArgFormat::Json},
    {"echojson", 9, "arg9", RPCArgFormat::Json},
    {"rescanblockchain", 0, "start_height", RPCArgFormat::Json},
    {"rescanblockchain", 1, "stop_height", RPCArgFormat::Json},
    {"createwallet", 0, "wallet_name", RPCArgFormat::String},
    {"createwallet", 1, "disable_private_keys", RPCArgFormat::Json},
    {"createwallet", 2, "blank", RPCArgFormat::Json},
    {"createwallet", 3, "passphrase", RPCArgFormat::String},
    {"createwallet", 4, "avoid_reuse", RPCArgFormat::Json},
    {"createwallet", 5, "descriptors", RPCArgFormat::Json},
    {"createwallet", 6, "load_on_startup", RPCArgFormat::Json},
    {"createwallet", 7, "external_signer", RPCArgFormat::Json},
    {"restorewallet", 0, "wallet_name", RPCArgFormat::String},
    {"restorewallet", 1, "backup_file", RPCArgFormat::String},
    {"restorewallet", 2, "load_on_startup", RPCArgFormat::Json},
    {"loadwallet", 0, "filename", RPCArgFormat::String},
    {"loadwallet", 1, "load_on_startup", RPCArgFormat::Json},
    {"unloadwallet", 0, "wallet_name", RPCArgFormat::String},
    {"unloadwallet", 1, "load_on_startup", RPCArgFormat::Json},
    {"getnodeaddresses", 0, "count", RPCArgFormat::Json},
    {"addpeeraddress", 1, "port", RPCArgFormat::Json},
    {"addpeeraddress", 2, "tried", RPCArgFormat::Json},
    {"sendmsgtopeer", 0, "peer_id", RPCArgFormat::Json},
    {"stop", 0, "wait", RPCArgFormat::Json},
    {"addnode", 2, "v2transport", RPCArgFormat::Json},
    {"addconnection", 2, "v2transport", RPCArgFormat::Json},
    // Methods whose listed parameters are all strings: listed so that a named
    // conversion keeps a word holding "=" at that position as a positional value.
    {"decodepsbt", 0, "psbt", RPCArgFormat::String},
    {"analyzepsbt", 0, "psbt", RPCArgFormat::String},
    {"verifymessage", 1, "signature", RPCArgFormat::String},
    {"verifymessage", 2, "message", RPCArgFormat::String},
    {"getnewaddress", 0, "label", RPCArgFormat::String},
    {"getnewaddress", 1, "address_type", RPCArgFormat::String},
    {"backupwallet", 0, "destination", RPCArgFormat::String},
    {"echoipc", 0, "arg", RPCArgFormat::String},
    {"encryptwallet", 0, "passphrase", RPCArgFormat::String},
    {"getaddressesbylabel", 0, "label", RPCArgFormat::String},
    {"loadtxoutset", 0, "path", RPCArgFormat::String},
    {"migratewallet", 0, "wallet_name", RPCArgFormat::String},
    {"migratewallet", 1, "passphrase", RPCArgFormat::String},
    {"setlabel", 1, "label", RPCArgFormat::String},
    {"signmessage", 1, "message", RPCArgFormat::String},
    {"signmessagewithprivkey", 1, "message", RPCArgFormat::String},
    {"walletpassphrasechange", 0, "oldpassphrase", RPCArgFormat::String},
    {"walletpassphrasechange", 1, "newpassphrase", RPCArgFormat::String},
};

} // namespace

// A view over the table, not a copy. Its length is taken from the array, so adding a row needs no
// count to be updated, and pointers to rows stay valid for the life of the program because the
// array has static storage.
const std::span<const RPCArgConversion> g_rpc_arg_conversions{ROWS};

// Scans the table from the start and returns the first row with this exact method name and
// position, or null when there is none. Null is an ordinary answer, not an error: gettxout has no
// row for position 0, so its first word is kept as text. The pointer refers into the static table
// and the caller must not free it.
const RPCArgConversion* FindArgConversionByPosition(std::string_view method, int32_t position)
{
    for (const auto& row : g_rpc_arg_conversions) {
        // Where rows share a position, the earliest decides the format for a positional word. For
        // bumpfee at position 1 that is "options", and the rows after it, such as "fee_rate", are
        // reached by name.
        if (row.method_name == method && row.param_index == position) return &row;
    }
    // Also the result for a position past the last listed one. The highest index in the table is
    // 10, so further words of a long call find no row and become strings.
    return nullptr;
}

// The counterpart of the lookup by position, used for words of the form name=value. The match is
// exact and case-sensitive, so "Verbose" does not find "verbose". ConvertNamedArgs relies on a
// null result to tell that the text before "=" may not be a parameter name at all.
const RPCArgConversion* FindArgConversionByName(std::string_view method, std::string_view name)
{
    for (const auto& row : g_rpc_arg_conversions) {
        // A name can occur twice for one method: send lists "conf_target" at position 1 and again
        // at 4 as an option. The first row wins, which makes no difference while both carry the
        // same format; giving them different formats would leave the later one without effect
        // here.
        if (row.method_name == method && row.param_name == name) return &row;
    }
    return nullptr;
}

// Gives one word its type. With a Json row, "6" becomes a number, "true" a boolean and "abc"
// throws. With a JsonOrString row, "1000" becomes a number, while a block hash such as "00ab..."
// is not valid JSON and stays a string. Without a row, or with a String row, the text is kept
// exactly as given, so a label "123" does not turn into a number.
UniValue ParseArgValue(const RPCArgConversion* row, std::string_view text)
{
    // The null test has to come first, since the second half dereferences the row. A String row
    // and a missing row give the same value here; the difference matters in ConvertNamedArgs,
    // which treats a word holding "=" differently for the two.
    if (row == nullptr || row->format == RPCArgFormat::String) return UniValue{std::string{text}};
    UniValue value;
    // JSON is tried before the string fallback below. In the reverse order a JsonOrString height
    // like "1000" would always reach the server as text.
    if (value.read(text)) return value;
    if (row->format == RPCArgFormat::JsonOrString) return UniValue{std::string{text}};
    // Reached for Json rows alone. Empty text is not valid JSON either, so "verbose=" for getblock
    // ends here, whereas an empty value for a String parameter is accepted as an empty string.
    // Neither converter catches the exception, so one bad word abandons the whole call.
    throw std::runtime_error(tinyformat::format("Error parsing JSON: %s", text));
}

// Builds an array with one element per word, in the same order; no words give an empty array. For
// gettxout with the words abc, 1 and false, position 0 has no row and gives "abc", position 1
// gives the number 1 and position 2 the boolean false. A "=" has no special meaning here.
UniValue ConvertPositionalArgs(const std::string& method, const std::vector<std::string>& args)
{
    UniValue params{UniValue::VType::Array};
    for (const auto& word : args) {
        // The number of values already pushed is the position of the current word, so the lookup
        // must happen before the push. The cast matches the signed index type used by the table.
        const auto* row{FindArgConversionByPosition(method, static_cast<int32_t>(params.size()))};
        params.push_back(ParseArgValue(row, word));
    }
    return params;
}

// Builds an object from a mix of name=value words and bare ones. Bare words collect in their own
// array, which is added under "args" at the end. For sendtoaddress with the words addr, 0.5 and
// replaceable=true, the result holds "replaceable": true and "args": ["addr", 0.5]. A word holding
// "=" is tried as a known name first, then as a positional value, and is otherwise stored under
// its unlisted name as a string.
UniValue ConvertNamedArgs(const std::string& method, const std::vector<std::string>& args)
{
    UniValue params{UniValue::VType::Object};
    // Kept apart from the named values because its size is the position of the next bare word.
    // Named words do not advance it: in the call "x=1 foo", foo can still be at position 0.
    UniValue positional{UniValue::VType::Array};
    for (const auto& word : args) {
        // The split is at the first "=", so a value may contain more of them: "label=a=b" gives
        // the name "label" and the value "a=b".
        const size_t eq{word.find('=')};
        if (eq == std::string::npos) {
            const auto* row{FindArgConversionByPosition(method, static_cast<int32_t>(positional.size()))};
            // A word without "=" cannot be a named argument, so it is parsed strictly for its
            // position. A Json position throws on malformed text here, unlike the attempt further
            // down for words that hold "=".
            positional.push_back(ParseArgValue(row, word));
            continue;
        }
        std::string name{word.substr(0, eq)};
        // A view into the word, not into the name, so it stays valid when the name is moved from
        // below. An "=" at the very end of the word gives an empty view.
        std::string_view value{std::string_view{word}.substr(eq + 1)};
        // A known name must win over the positional reading. For sendtoaddress, "address=abc"
        // arrives while position 0 is a String parameter; if the position were checked first, the
        // whole word would be taken as the address. The other side of this rule is that a
        // positional value starting with a listed name and "=" is read as named.
        if (const auto* row{FindArgConversionByName(method, name)}) {
            params.push_kv(std::move(name), ParseArgValue(row, value));
            continue;
        }
        // Base64 padding, a JSON string or a label may hold "=" and still be
        // a positional value.
        if (const auto* row{FindArgConversionByPosition(method, static_cast<int32_t>(positional.size()))}) {
            // The whole word, including the part before "=", must be JSON to count as positional.
            // For importdescriptors, [{"desc":"a","label":"x=y"}] splits inside the label, matches
            // no name, and is then read in full as the array for position 0. For getblock after a
            // hash, "foo=1" is not JSON, so it raises no error and goes on to be stored as a named
            // string.
            if (row->format == RPCArgFormat::Json) {
                UniValue whole;
                if (whole.read(word)) {
                    positional.push_back(std::move(whole));
                    continue;
                }
            } else if (row->format == RPCArgFormat::String) {
                // Any text is valid for a String parameter, so no test is possible and the full
                // word is taken. With decodepsbt, "abc=" splits into "abc" and an empty value,
                // finds no such name, and is kept as "abc=" at position 0. This is why methods
                // with String rows should list their other parameters too: an unlisted name given
                // at such a position is absorbed as a positional value.
                positional.push_back(ParseArgValue(row, word));
                continue;
            }
        }
        // Reached when the name is unlisted and the position has no row, is JsonOrString, or is
        // Json but the word does not parse. For gettxoutsetinfo, "hash_type=muhash" comes here
        // because neither that name nor position 0 is listed, and is stored as the string
        // "muhash". A number given this way also stays text.
        params.push_kv(std::move(name), UniValue{std::string{value}});
    }
    // Added after the loop, when the array is complete, and left out when there were no positional
    // words, so a purely named call carries no empty "args" entry.
    if (!positional.empty()) params.push_kv_end("args", std::move(positional));
    return params;
}
