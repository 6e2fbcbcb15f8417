/*
 * Serves the RPC commands that fetch, build, decode and sign raw transactions and decode scripts,
 * and registers them together with the PSBT commands. A handler turns its JSON parameters into
 * core types, does its work through the node context or pure helpers, and reports failure by
 * throwing a JSONRPCError. getrawtransaction feeds TxToJSON, which adds block context to a decoded
 * transaction; decodescript relies on two small predicates to decide which wrapped forms to show.
 * The handlers keep no state of their own between calls: what they share is the node's block
 * index, guarded by cs_main, and the optional transaction index.
 */
#include <rpc/rawtransaction.h>

#include <chain.h>
#include <coins.h>
#include <core_io.h>
#include <index/txindex.h>
#include <key_io.h>
#include <node/blockstorage.h>
#include <node/coin.h>
#include <node/context.h>
#include <node/transaction.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction_psbt.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <sync.h>
#include <txmempool.h>
#include <undo.h>
#include <util/check.h>
#include <validation.h>

#include <json/univalue.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using node::GetTransaction;

// Decodes the transaction first and then appends block fields to the same object, so the entry
// grows in two steps. With undo data and a matching verbosity the writer can add the fee and the
// spent outputs; callers at verbosity 1 leave both arguments at their defaults.
void TxToJSON(const CTransaction& tx, const uint256& hashBlock, UniValue& entry, Chainstate& active_chainstate,
              const CTxUndo* txundo, TxVerbosity verbosity)
{
    // The block context is written below, under cs_main, not by the writer.
    TxToUniv(tx, uint256(), entry, true, txundo, verbosity);
    // A null hash means the transaction has no block, as with a mempool hit. The entry then ends
    // with the decoded transaction and carries no confirmations or times.
    if (hashBlock.IsNull()) return;
    LOCK(cs_main);
    // The hash is written before the lookup, so a block absent from the index still leaves its
    // hash in the entry, with no confirmations beside it.
    entry.push_kv("blockhash", hashBlock.GetHex());
    const CBlockIndex* pindex = active_chainstate.m_blockman.LookupBlockIndex(hashBlock);
    if (!pindex) return;
    if (active_chainstate.m_chain.Contains(pindex)) {
        // The block itself counts as the first confirmation, hence the added 1: with the tip at
        // height 100 and the block at height 98, the result is 1 + 100 - 98 = 3, and a transaction
        // in the tip block has 1.
        entry.push_kv("confirmations", 1 + active_chainstate.m_chain.Height() - pindex->nHeight);
        entry.push_kv("time", int64_t{pindex->nTime});
        entry.push_kv("blocktime", int64_t{pindex->nTime});
    } else {
        // A block that is known but off the active chain reports 0 confirmations and gets neither
        // time field, so clients must treat those two as optional.
        entry.push_kv("confirmations", 0);
    }
}

// Builds the argument list for commands that create a transaction. The order is part of the
// contract: createrawtransaction below reads inputs, outputs, locktime and replaceable by position
// 0 to 3, so moving an entry here means changing those indices too.
std::vector<RPCArg> CreateTxDoc()
{
    // The outputs entry turns off the type check because it accepts both an array and a plain
    // dictionary; with a strict ARR check the dictionary form would be refused before the handler
    // saw it.
    return {
        {"inputs", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED, "The inputs",
         {
             {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTABLE, "",
              {
                  {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
                  {"vout", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The output number"},
                  {"sequence", RPCArg::Type::NUM, RPCArg::DefaultHint{"depends on the value of the 'replaceable' and 'locktime' arguments"}, "The sequence number"},
              }},
         }},
        {"outputs", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED,
         "The outputs specified as key-value pairs.\n"
         "Each key may only appear once, i.e. there can only be one 'data' output, and no address may be duplicated.\n"
         "At least one output of either type must be specified.\n"
         "For compatibility reasons, a dictionary, which holds the key-value pairs directly, is also\n"
         "                             accepted as second parameter.",
         {
             {"", RPCArg::Type::OBJ_USER_KEYS, RPCArg::Optional::OMITTABLE, "",
              {
                  {"address", RPCArg::Type::AMOUNT, RPCArg::Optional::REQUIRED,
                   "A key-value pair. The key (string) is the veltrix address, the value (float or string) is the amount in VTR"},
              }},
             {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTABLE, "",
              {
                  {"data", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED,
                   "A key-value pair. The key must be \"data\", the value is hex-encoded data that becomes a part of an OP_RETURN output"},
              }},
         },
         RPCArgOptions{.no_type_check = true}},
        {"locktime", RPCArg::Type::NUM, RPCArg::Default{0}, "Raw locktime. Non-0 value also locktime-activates inputs"},
        {"replaceable", RPCArg::Type::BOOL, RPCArg::Default{true},
         "Marks this transaction as BIP125-replaceable.\n"
         "Allows this transaction to be replaced by a transaction with higher fees. If provided, it is an error if explicit sequence numbers are incompatible."},
        {"version", RPCArg::Type::NUM, RPCArg::Default{2}, "Transaction version"},
    };
}

namespace {

// Appended to whichever not-found message getrawtransaction picks. It begins with the full stop
// that ends that message, so the messages themselves must not end with one.
constexpr const char* kNotFoundSuffix{". Use gettransaction for wallet transactions."};

// Finds one transaction in the mempool, the transaction index or a named block, then answers in
// growing detail. The work runs in stages: parse the arguments, resolve the block, find the
// transaction, explain a miss, and finally format by verbosity. Only the last stage at verbosity 2
// or more needs block and undo data from disk.
RPCHelpMan getrawtransaction()
{
    return RPCHelpMan{
        "getrawtransaction",
        "By default, this call only returns a transaction if it is in the mempool. If -txindex is enabled\n"
        "and no blockhash argument is passed, it will return the transaction if it is in the mempool or any block.\n"
        "If a blockhash argument is passed, it will return the transaction if\n"
        "the specified block is available and the transaction is in that block.\n\n"
        "Hint: Use gettransaction for wallet transactions.\n\n"
        "If verbosity is 0 or omitted, returns the serialized transaction as a hex-encoded string.\n"
        "If verbosity is 1, returns a JSON Object with information about the transaction.\n"
        "If verbosity is 2, returns a JSON Object with information about the transaction, including fee and prevout information.",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
            {"verbosity|verbose", RPCArg::Type::NUM, RPCArg::Default{0},
             "0 for hex-encoded data, 1 for a JSON object, and 2 for JSON object with fee and prevout",
             RPCArgOptions{.no_type_check = true}},
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, "The block in which to look for the transaction"},
        },
        {
            RPCResult{"if verbosity is not set or set to 0", RPCResult::Type::STR, "data", false,
                      "The serialized transaction as a hex-encoded string for 'txid'"},
            RPCResult{"if verbosity is set to 1", RPCResult::Type::OBJ, "", "",
                      ConcatRPCResults(
                          {
                              {RPCResult::Type::BOOL, "in_active_chain", true,
                               "Whether specified block is in the active chain or not (only present with explicit \"blockhash\" argument)"},
                              {RPCResult::Type::STR_HEX, "blockhash", true, "the block hash"},
                              {RPCResult::Type::NUM, "confirmations", true, "The confirmations"},
                              {RPCResult::Type::NUM_TIME, "blocktime", true, "The block time expressed in UNIX epoch time"},
                              {RPCResult::Type::NUM, "time", true, "Same as \"blocktime\""},
                              {RPCResult::Type::STR_HEX, "hex", "The serialized, hex-encoded data for 'txid'"},
                          },
                          DecodedTxDoc("The transaction id (same as provided)", false))},
            RPCResult{"for verbosity = 2", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::ELISION, "", "Same output as verbosity = 1"},
                          {RPCResult::Type::NUM, "fee", true, "transaction fee in VTR, omitted if block undo data is not available"},
                          {RPCResult::Type::ARR, "vin", "",
                           {
                               {RPCResult::Type::OBJ, "", true, "utxo being spent",
                                {
                                    {RPCResult::Type::ELISION, "", "Same output as verbosity = 1"},
                                    {RPCResult::Type::OBJ, "prevout", true, "The previous output, omitted if block undo data is not available",
                                     {
                                         {RPCResult::Type::BOOL, "generated", "Coinbase or not"},
                                         {RPCResult::Type::NUM, "height", "The height of the prevout"},
                                         {RPCResult::Type::STR_AMOUNT, "value", "The value in VTR"},
                                         {RPCResult::Type::OBJ, "scriptPubKey", "", ScriptPubKeyDoc()},
                                     }},
                                }},
                           }},
                      }},
        },
        RPCExamples{HelpExampleCli("getrawtransaction", "\"mytxid\"") + HelpExampleCli("getrawtransaction", "\"mytxid\" 1") +
                    HelpExampleRpc("getrawtransaction", "\"mytxid\", 1") +
                    HelpExampleCli("getrawtransaction", "\"mytxid\" 0 \"myblockhash\"") +
                    HelpExampleCli("getrawtransaction", "\"mytxid\" 1 \"myblockhash\"") +
                    HelpExampleCli("getrawtransaction", "\"mytxid\" 2 \"myblockhash\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node = EnsureAnyNodeContext(request.context);
            ChainstateManager& chainman = EnsureChainman(node);

            const Txid hash = Txid::FromUint256(ParseHashValue(request.params[0], "parameter 1"));
            // The Merkle root of a block holding a single transaction equals that transaction's
            // id, so comparing with the genesis root recognises the genesis coinbase without
            // reading the block.
            if (hash.ToUint256() == chainman.GetParams().GetGenesisBlock().hashMerkleRoot) {
                throw JSONRPCError(RPC_ERR_NOT_FOUND,
                                   "The genesis block coinbase is not considered an ordinary transaction and cannot be retrieved");
            }
            // Booleans are accepted beside numbers for the older "verbose" form of this argument,
            // which is why its declaration above switches off the type check.
            const int verbosity = ParseVerbosity(request.params[1], /*default_verbosity=*/0, /*allow_bool=*/true);

            // Stays null unless the caller names a block. Until it is reassigned further down, a
            // non-null value therefore means "the caller asked for this block", and the error
            // messages and in_active_chain depend on that.
            const CBlockIndex* blockindex = nullptr;
            if (!request.params[2].is_null()) {
                // The block index may be read only under cs_main. The lock ends with this scope,
                // so it is not held during the wait for the transaction index that follows.
                LOCK(cs_main);
                const uint256 blockhash = ParseHashValue(request.params[2], "parameter 3");
                blockindex = chainman.m_blockman.LookupBlockIndex(blockhash);
                if (!blockindex) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Block hash not found");
            }

            bool f_txindex_ready = false;
            // The wait applies only to a search without a block, where the index has to cover the
            // current chain. The result does not stop the lookup; it only selects the error text
            // if nothing is found.
            if (g_transaction_index && !blockindex) {
                f_txindex_ready = g_transaction_index->BlockUntilSyncedToCurrentChain();
            }

            // Output of the lookup: the hash of the block that holds the transaction. The
            // formatting stage derives the block context from it.
            uint256 hash_block;
            CTransactionRef tx;
            // Verbosity 2 needs the given block anyway: without the index the
            // lookup would read it from disk once more, so search it here.
            std::optional<CBlock> given_block;
            if (blockindex && verbosity >= 2 && !g_transaction_index) {
                given_block.emplace();
                // If the read fails, tx stays null and the code below reports the miss: "Block not
                // available" when the block's data flag is unset, otherwise that the block has no
                // such transaction.
                if (chainman.m_blockman.ReadBlock(*given_block, *blockindex)) {
                    for (const auto& block_tx : given_block->vtx) {
                        if (block_tx->GetHash() == hash) {
                            // A CTransactionRef is a shared pointer, so the transaction stays
                            // valid on its own even after the block is moved out of given_block
                            // later.
                            tx = block_tx;
                            hash_block = blockindex->GetBlockHash();
                            break;
                        }
                    }
                } else {
                    // Keeps the rule that an engaged given_block holds a block that was read
                    // successfully, which the reuse at verbosity 2 relies on.
                    given_block.reset();
                }
            } else {
                // Covers the remaining cases: no block given, verbosity below 2, or an index
                // present. The mempool goes in as a raw pointer that may be null, since this
                // handler does not demand a mempool.
                tx = GetTransaction(blockindex, node.mempool.get(), hash, chainman.m_blockman, hash_block);
            }
            if (!tx) {
                std::string errmsg;
                if (blockindex) {
                    // Separates a block known only by its header, or whose data has been pruned,
                    // from one that is stored but lacks the transaction. The status flags can
                    // change while the node runs, so they are read under cs_main.
                    const bool have_data = WITH_LOCK(cs_main, return (blockindex->nStatus & BLOCK_HAVE_DATA) != 0);
                    if (!have_data) throw JSONRPCError(RPC_ERR_GENERAL, "Block not available");
                    errmsg = "No such transaction found in the provided block";
                } else if (!g_transaction_index) {
                    // The order of these branches matters: f_txindex_ready is also false when
                    // there is no index at all, so the missing index must be tested first or the
                    // caller would be told to wait for indexing that never happens.
                    errmsg = "No such mempool transaction. Use -txindex or provide a block hash to enable blockchain transaction queries";
                } else if (!f_txindex_ready) {
                    errmsg = "No such mempool transaction. Blockchain transactions are still in the process of being indexed";
                } else {
                    errmsg = "No such mempool or blockchain transaction";
                }
                throw JSONRPCError(RPC_ERR_NOT_FOUND, errmsg + kNotFoundSuffix);
            }

            // Negative values are treated like 0 and give plain hex. Returning here avoids the
            // block lookups below, which hex output does not need.
            if (verbosity <= 0) return EncodeHexTx(*tx);

            UniValue result(UniValue::VType::Object);
            // Must come before the reassignment below: here blockindex is still the block the
            // caller named, so in_active_chain appears only for an explicit blockhash.
            if (blockindex) {
                LOCK(cs_main);
                result.push_kv("in_active_chain", chainman.ActiveChain().Contains(blockindex));
            }
            // A mempool hit leaves hash_block null, which no entry has.
            if (request.params[2].is_null()) {
                LOCK(cs_main);
                // From here on blockindex means the block containing the transaction, however it
                // was found. It is null for a mempool transaction, and the undo check below tests
                // for that.
                blockindex = chainman.m_blockman.LookupBlockIndex(hash_block);
            }
            // Only exactly 1 stops here. Larger values, such as 3, continue and are handled like
            // 2.
            if (verbosity == 1) {
                TxToJSON(*tx, hash_block, result, chainman.ActiveChainstate());
                return result;
            }

            // A block stored but never connected has no undo data: answer as
            // at verbosity 1 rather than fail.
            const bool have_undo = blockindex && WITH_LOCK(cs_main, return (blockindex->nStatus & BLOCK_HAVE_UNDO) != 0);
            // A coinbase spends no earlier output, so it has no undo entry and neither a fee nor
            // prevouts to show. It takes the plain form even when its block has undo data.
            if (tx->IsCoinBase() || !have_undo) {
                TxToJSON(*tx, hash_block, result, chainman.ActiveChainstate());
                return result;
            }

            CBlockUndo blockUndo;
            // The status flag promised undo data, so failing to read it is an error rather than a
            // reason to answer with less. The flag was read under a lock since released, so
            // pruning may have removed the file in between.
            if (!chainman.m_blockman.ReadBlockUndo(blockUndo, *blockindex)) {
                throw JSONRPCError(RPC_ERR_INTERNAL,
                                   "Undo data expected but can't be read. This could be due to disk corruption or a conflict with a pruning event.");
            }
            CBlock block;
            if (given_block) {
                // Reuses the block already read during the search, saving a second disk read.
                // given_block must not be used after this move.
                block = std::move(*given_block);
            } else if (!chainman.m_blockman.ReadBlock(block, *blockindex)) {
                throw JSONRPCError(RPC_ERR_INTERNAL,
                                   "Block data expected but can't be read. This could be due to disk corruption or a conflict with a pruning event.");
            }

            // Remains null if the loop finds no match; the entry is then written without undo
            // data.
            const CTxUndo* undoTX = nullptr;
            // Undo data has no entry for the coinbase at position 0, so its list is shifted by
            // one: the transaction at vtx[3] pairs with vtxundo[2]. Starting at 1 also keeps i - 1
            // from wrapping below zero.
            for (size_t i = 1; i < block.vtx.size(); ++i) {
                if (block.vtx[i]->GetWitnessHash() == tx->GetWitnessHash()) {
                    // Guards the pairing when the undo list is shorter than the block requires.
                    // With 4 transactions and only 2 undo entries, position 3 needs index 2 and
                    // ends in this error instead of an exception from at().
                    if (i - 1 >= blockUndo.vtxundo.size()) {
                        throw JSONRPCError(RPC_ERR_INTERNAL,
                                           "Undo data expected but can't be read. This could be due to disk corruption or a conflict with a pruning event.");
                    }
                    // Points into blockUndo, which must therefore outlive the TxToJSON call below.
                    undoTX = &blockUndo.vtxundo.at(i - 1);
                    break;
                }
            }
            TxToJSON(*tx, hash_block, result, chainman.ActiveChainstate(), undoTX, TxVerbosity::SHOW_DETAILS_WITH_PREVOUT);
            return result;
        },
    };
}

// Builds an unsigned transaction purely from its arguments. The handler consults neither the chain
// nor the mempool, so it does not check that the inputs exist or are unspent.
RPCHelpMan createrawtransaction()
{
    return RPCHelpMan{
        "createrawtransaction",
        "Create a transaction spending the given inputs and creating new outputs.\n"
        "Outputs can be addresses or data.\n"
        "Returns hex-encoded raw transaction.\n"
        "Note that the transaction's inputs are not signed, and\n"
        "it is not stored in the wallet or transmitted to the network.\n",
        CreateTxDoc(),
        RPCResult{RPCResult::Type::STR_HEX, "transaction", "hex string of the transaction"},
        RPCExamples{
            HelpExampleCli("createrawtransaction", "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" \"[{\\\"address\\\":0.01}]\"") +
            HelpExampleCli("createrawtransaction", "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" \"[{\\\"data\\\":\\\"00010203\\\"}]\"") +
            HelpExampleRpc("createrawtransaction", "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\", \"[{\\\"address\\\":0.01}]\"") +
            HelpExampleRpc("createrawtransaction", "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\", \"[{\\\"data\\\":\\\"00010203\\\"}]\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            // Three states are kept apart: unset, true and false. Passing an empty optional lets
            // ConstructTransaction tell a caller who said nothing from one who chose explicitly,
            // which matters when sequence numbers conflict with the choice.
            std::optional<bool> rbf;
            if (!request.params[3].is_null()) rbf = request.params[3].get_bool();
            // Found by name rather than position, unlike the other parameters. No null check is
            // made here, so an omitted version relies on the default of 2 declared in CreateTxDoc.
            const uint32_t version = self.ArgValue<unsigned int>(self.GetParamIndex("version"));
            const CMutableTransaction rawTx =
                ConstructTransaction(request.params[0], request.params[1], request.params[2], rbf, version);
            return EncodeHexTx(CTransaction(rawTx));
        },
    };
}

// Decodes a transaction from hex alone, without the node context, so it works for transactions the
// node has never seen and can show no block fields.
RPCHelpMan decoderawtransaction()
{
    return RPCHelpMan{
        "decoderawtransaction",
        "Return a JSON object representing the serialized, hex-encoded transaction.",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction hex string"},
            {"iswitness", RPCArg::Type::BOOL, RPCArg::DefaultHint{"depends on heuristic tests"},
             "Whether the transaction hex is a serialized witness transaction.\n"
             "If iswitness is not present, heuristic tests will be used in decoding.\n"
             "If true, only witness deserialization will be tried.\n"
             "If false, only non-witness deserialization will be tried.\n"
             "This boolean should reflect whether the transaction has inputs\n"
             "(e.g. fully valid, or on-chain transactions), if known by the caller."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "", DecodedTxDoc("The transaction id", false)},
        RPCExamples{HelpExampleCli("decoderawtransaction", "\"hexstring\"") +
                    HelpExampleRpc("decoderawtransaction", "\"hexstring\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CMutableTransaction mtx;
            // An omitted flag allows both formats, true only the witness one, false only the older
            // one. The choice exists because a transaction without inputs starts its input list
            // with a zero count, the same byte that marks the witness format, so some hex can be
            // read either way.
            const bool try_witness = request.params[1].is_null() ? true : request.params[1].get_bool();
            const bool try_no_witness = request.params[1].is_null() ? true : !request.params[1].get_bool();
            if (!DecodeHexTx(mtx, request.params[0].get_str(), try_no_witness, try_witness)) {
                throw JSONRPCError(RPC_ERR_DECODE, "TX decode failed");
            }
            UniValue result(UniValue::VType::Object);
            // The null hash means no block context, and the hex is left out because the caller
            // supplied it. mtx is moved from and must not be used afterwards.
            TxToUniv(CTransaction(std::move(mtx)), uint256(), result, /*include_hex=*/false);
            return result;
        },
    };
}

// Whether a script may stand as a P2SH redeem script.
bool MayWrapInP2SH(const CScript& script, TxoutType type)
{
    // These types are refused whatever their content. For instance, Taproot rules do not apply to
    // a version 1 program nested in P2SH, so such an address would not give Taproot spending. The
    // version 0 witness types are not listed, because wrapping them in P2SH is a defined form.
    switch (type) {
    case TxoutType::ANCHOR:
    case TxoutType::SCRIPTHASH:
    case TxoutType::NULL_DATA:
    case TxoutType::WITNESS_V1_TAPROOT:
    case TxoutType::WITNESS_UNKNOWN:
        return false;
    default:
        break;
    }
    // Rejects scripts that do not parse or can never be spent, such as those starting with
    // OP_RETURN. Checking this first is also what allows the loop below to treat a failing GetOp
    // as an internal error.
    if (!script.HasValidOps() || script.IsUnspendable()) return false;
    // Steps by whole operations instead of bytes, so data inside a push is skipped: a byte within
    // a pushed key that happens to equal an opcode is not mistaken for one.
    for (CScript::const_iterator it{script.begin()}; it != script.end();) {
        OpcodeType op;
        CHECK_NONFATAL(script.GetOp(it, op));
        // These opcodes have their meaning only in tapscript. A script using them is presumably
        // meant for a Taproot leaf, so offering a P2SH address for it would mislead.
        if (op == OP_CHECKSIGADD || IsOpSuccess(op)) return false;
    }
    // An empty script also ends up here, since it has no operations to reject.
    return true;
}

// Whether every key among the solutions is compressed; the one-byte counts
// of a multisig script are skipped.
bool AllKeysCompressed(const std::vector<std::vector<unsigned char>>& solutions)
{
    // For a 2-of-3 multisig the solutions are the count 2, three keys and the count 3; the two
    // counts are one byte each and are passed over. A pay-to-pubkey script yields just its key.
    for (const auto& s : solutions) {
        if (s.size() == 1) continue;
        // A compressed key is 33 bytes and begins with 02 or 03. A 65-byte uncompressed key fails
        // on size, and a single such key makes the whole script unsuitable for witness wrapping.
        if (s.size() != CPubKey::COMPRESSED_SIZE || (s[0] != 0x02 && s[0] != 0x03)) return false;
    }
    return true;
}

// Describes a script, then adds the addresses it would have when wrapped. The result is built in
// layers, the script itself, its P2SH form, then its witness form, and the handler returns early
// with what it has once a layer does not apply.
RPCHelpMan decodescript()
{
    return RPCHelpMan{
        "decodescript",
        "Decode a hex-encoded script.\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "the hex-encoded script"},
        },
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR, "asm", "Disassembly of the script"},
                {RPCResult::Type::STR, "desc", "Inferred descriptor for the script"},
                {RPCResult::Type::STR, "type", "The output type (e.g. " + GetAllOutputTypes() + ")"},
                {RPCResult::Type::STR, "address", true, "The Veltrix address (only if a well-defined address exists)"},
                {RPCResult::Type::STR, "p2sh", true,
                 "address of P2SH script wrapping this redeem script (not returned for types that should not be wrapped)"},
                {RPCResult::Type::OBJ, "segwit", true,
                 "Result of a witness output script wrapping this redeem script (not returned for types that should not be wrapped)",
                 {
                     {RPCResult::Type::STR, "asm", "Disassembly of the output script"},
                     {RPCResult::Type::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
                     {RPCResult::Type::STR, "type", "The type of the output script (e.g. witness_v0_keyhash or witness_v0_scripthash)"},
                     {RPCResult::Type::STR, "address", true, "The Veltrix address (only if a well-defined address exists)"},
                     {RPCResult::Type::STR, "desc", "Inferred descriptor for the script"},
                     {RPCResult::Type::STR, "p2sh-segwit", "address of the P2SH script wrapping this witness redeem script"},
                 }},
            }},
        RPCExamples{HelpExampleCli("decodescript", "\"hexstring\"") + HelpExampleRpc("decodescript", "\"hexstring\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            UniValue r(UniValue::VType::Object);
            CScript script;
            // An empty argument skips the hex parser and is decoded as the empty script instead of
            // being reported as an error.
            if (!request.params[0].get_str().empty()) {
                const std::vector<unsigned char> bytes = ParseHexValue(request.params[0], "argument");
                script = CScript(bytes.begin(), bytes.end());
            }
            ScriptToUniv(script, r, /*include_hex=*/false, /*include_address=*/true);

            std::vector<std::vector<unsigned char>> solutions;
            const TxoutType type = ClassifyScript(script, solutions);
            // Both wrapped forms are dropped together here: a script refused for P2SH gets no
            // segwit section either.
            if (!MayWrapInP2SH(script, type)) return r;

            r.push_kv("p2sh", EncodeDestination(ScriptHash(CScriptID(script))));

            bool segwit_ok = false;
            switch (type) {
            // A pay-to-pubkey-hash script reveals only the hash of its key, so whether the key is
            // compressed cannot be checked; it is offered the witness form regardless.
            case TxoutType::NONSTANDARD:
            case TxoutType::PUBKEYHASH:
                segwit_ok = true;
                break;
            case TxoutType::PUBKEY:
            case TxoutType::MULTISIG:
                segwit_ok = AllKeysCompressed(solutions);
                break;
            // Already a witness program, which can be nested in P2SH but not in another witness
            // program. segwit_ok stays false and the answer ends with the p2sh field.
            case TxoutType::WITNESS_V0_KEYHASH:
            case TxoutType::WITNESS_V0_SCRIPTHASH:
                break;
            default:
                // The types not named above were turned away by MayWrapInP2SH. A newly added
                // output type must be placed in both switches, or it would reach this point.
                NONFATAL_UNREACHABLE();
            }
            if (!segwit_ok) return r;

            FlatSigningProvider provider;
            CScript segwit_script;
            if (type == TxoutType::PUBKEY) {
                // The full key is available here, so it is hashed to form the 20-byte program of a
                // P2WPKH output.
                segwit_script = GetScriptForDestination(WitnessV0KeyHash(Hash160(solutions[0])));
            } else if (type == TxoutType::PUBKEYHASH) {
                // The solution already is the key hash and is used as it stands; hashing it again
                // would produce an address that the key cannot spend from.
                segwit_script = GetScriptForDestination(WitnessV0KeyHash(uint160{solutions[0]}));
            } else {
                // Any other script becomes a P2WSH output, which commits to the script only by
                // hash. Placing the script in the provider lets the inferred descriptor show what
                // lies behind that hash; in the two key cases the provider stays empty.
                provider.scripts[CScriptID(script)] = script;
                segwit_script = GetScriptForDestination(WitnessV0ScriptHash(script));
            }
            UniValue sr(UniValue::VType::Object);
            ScriptToUniv(segwit_script, sr, /*include_hex=*/true, /*include_address=*/true, &provider);
            // Hashes the witness output script, not the original one. This address therefore
            // differs from the p2sh field above, which wraps the original script directly.
            sr.push_kv("p2sh-segwit", EncodeDestination(ScriptHash(CScriptID(segwit_script))));
            r.push_kv("segwit", std::move(sr));
            return r;
        },
    };
}

// Signs with the keys given in the call rather than those of a wallet. Keys go into a temporary
// provider, the spent outputs are gathered from the node and then from the caller, and signing
// comes last because it needs both.
RPCHelpMan signrawtransactionwithkey()
{
    return RPCHelpMan{
        "signrawtransactionwithkey",
        "Sign inputs for raw transaction (serialized, hex-encoded).\n"
        "The second argument is an array of base58-encoded private\n"
        "keys that will be the only keys used to sign the transaction.\n"
        "The third optional argument (may be null) is an array of previous transaction outputs that\n"
        "this transaction depends on but may not yet be in the block chain.\n",
        {
            {"hexstring", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The transaction hex string"},
            {"privkeys", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED, "The base58-encoded private keys for signing",
             {
                 {"privatekey", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, "private key in base58-encoding"},
             }},
            {"prevtxs", RPCArg::Type::ARR, RPCArg::Optional::OMITTABLE, "The previous dependent transaction outputs",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTABLE, "",
                  {
                      {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
                      {"vout", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The output number"},
                      {"scriptPubKey", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "output script"},
                      {"redeemScript", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, "(required for P2SH) redeem script"},
                      {"witnessScript", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, "(required for P2WSH or P2SH-P2WSH) witness script"},
                      {"amount", RPCArg::Type::AMOUNT, RPCArg::Optional::OMITTABLE, "(required for Segwit inputs) the amount spent"},
                  }},
             }},
            {"sighashtype", RPCArg::Type::STR, RPCArg::DefaultHint{"DEFAULT for Taproot, ALL otherwise"},
             "The signature hash type. Must be one of:\n"
             "       \"DEFAULT\"\n"
             "       \"ALL\"\n"
             "       \"NONE\"\n"
             "       \"SINGLE\"\n"
             "       \"ALL|ANYONECANPAY\"\n"
             "       \"NONE|ANYONECANPAY\"\n"
             "       \"SINGLE|ANYONECANPAY\"\n"},
        },
        SignedRawTransactionResultDoc(),
        RPCExamples{HelpExampleCli("signrawtransactionwithkey", "\"myhex\" \"[\\\"key1\\\",\\\"key2\\\"]\"") +
                    HelpExampleRpc("signrawtransactionwithkey", "\"myhex\", \"[\\\"key1\\\",\\\"key2\\\"]\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CMutableTransaction mtx;
            // Only the witness-capable format is tried. It also reads transactions that carry no
            // witness data, provided they have an input; a zero input count would be taken for the
            // witness marker, which is why the error text mentions inputs.
            if (!DecodeHexTx(mtx, request.params[0].get_str(), /*try_no_witness=*/false, /*try_witness=*/true)) {
                throw JSONRPCError(RPC_ERR_DECODE, "TX decode failed. Make sure the tx has at least one input.");
            }

            FlatSigningProvider keystore;
            for (const UniValue& k : request.params[1].get_array().get_values()) {
                const CKey key = DecodeSecret(k.get_str());
                // One bad key fails the whole call, before any coin is looked up or any input
                // signed.
                if (!key.IsValid()) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Invalid private key");
                const CPubKey pubkey = key.GetPubKey();
                // The public and private key are filed under the same id, the hash of the public
                // key, so a script naming only that hash can lead to both. Listing a key twice has
                // no further effect, as emplace keeps the first entry.
                const CKeyID key_id = pubkey.GetID();
                keystore.pubkeys.emplace(key_id, pubkey);
                keystore.keys.emplace(key_id, key);
            }

            std::map<COutPoint, Coin> coins;
            // Indexing the map creates an empty Coin for each outpoint spent. The keys thus form
            // the list of outputs to look up, and the lookup fills in the values.
            for (const CTxIn& txin : mtx.vin) coins[txin.prevout];
            // The coin lookup asserts both components; a node without them
            // gets the RPC error instead.
            const node::NodeContext& node = EnsureAnyNodeContext(request.context);
            EnsureMemPool(node);
            EnsureChainman(node);
            node::FindCoins(node, coins);

            // Runs after the node lookup so that the caller's prevtxs can supply outputs the node
            // does not know. The keystore is passed as well, because redeem and witness scripts
            // given there are needed for signing.
            ParsePrevouts(request.params[2], &keystore, coins);

            UniValue result(UniValue::VType::Object);
            SignTransactionForRPC(mtx, &keystore, coins, request.params[3], result);
            return result;
        },
    };
}

} // namespace

// Adds this command group to the RPC table. Handlers not defined above, such as those for PSBTs,
// come from the included headers.
void RegisterRawTransactionRPCCommands(CRPCTable& t)
{
    // The array is static so that the entries, whose addresses are handed to the table below,
    // remain valid after this function returns.
    static const CRPCCommand commands[]{
        {"rawtransactions", &getrawtransaction},
        {"rawtransactions", &createrawtransaction},
        {"rawtransactions", &decoderawtransaction},
        {"rawtransactions", &decodescript},
        {"rawtransactions", &combinerawtransaction},
        {"rawtransactions", &signrawtransactionwithkey},
        {"rawtransactions", &decodepsbt},
        {"rawtransactions", &combinepsbt},
        {"rawtransactions", &finalizepsbt},
        {"rawtransactions", &createpsbt},
        {"rawtransactions", &converttopsbt},
        {"rawtransactions", &utxoupdatepsbt},
        {"rawtransactions", &descriptorprocesspsbt},
        {"rawtransactions", &joinpsbts},
        {"rawtransactions", &analyzepsbt},
    };
    // The entry supplies its own name, so a command is registered under the name its handler
    // declares and the list above does not repeat it.
    for (const auto& c : commands) t.appendCommand(c.name, &c);
}
