/*
 * Answers RPC questions about the block chain and lets an operator steer it: look up blocks and
 * headers, check, prune, invalidate or fetch blocks, report tips and deployments, and wait for a
 * new tip. A handler function only builds a description holding the help text, the schemas and a
 * lambda; the lambda does the work when a request comes in. A typical lambda parses its arguments,
 * gets the ChainstateManager from the request's context, takes cs_main to find a CBlockIndex, and
 * turns it into JSON with the shared helpers. Disk reads, chain activation and tip waits run after
 * that lock is released, so helpers cope with data that vanished in between. The registration
 * function at the end enters the commands in the RPC table.
 */
#include <rpc/blockchain.h>
#include <rpc/blockchain_stats.h>
#include <rpc/blockchain_snapshot.h>
#include <rpc/blockchain_scan.h>

#include <arith_uint256.h>
#include <chain.h>
#include <consensus/params.h>
#include <consensus/tx_verify.h>
#include <deploymentinfo.h>
#include <core_io.h>
#include <policy/feerate.h>
#include <crypto/hex_base.h>
#include <interfaces/mining.h>
#include <logging.h>
#include <net_processing.h>
#include <node/context.h>
#include <pow.h>
#include <primitives/block.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/check.h>
#include <validation.h>
#include <undo.h>
#include <validationinterface.h>
#include <node/blockstorage.h>
#include <node/warnings.h>
#include <script/verify_flags.h>
#include <util/chaintype.h>
#include <versionbits.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <string>

namespace {

const std::string UNIX_EPOCH_TIME{"UNIX epoch time"};

// Compare entries by height, highest first; equal heights by address.
struct CompareBlocksByHeight {
    // The tie-break matters: without it two different blocks at one height would count as
    // equivalent, and their order after the sort would be unspecified. Because it compares memory
    // addresses, the order among equal heights holds within one run but can differ after a
    // restart.
    bool operator()(const CBlockIndex* a, const CBlockIndex* b) const
    {
        if (a->nHeight != b->nHeight) return a->nHeight > b->nHeight;
        return a < b;
    }
};

RPCHelpMan getblockcount()
{
    return RPCHelpMan{
        "getblockcount",
        "Returns the height of the most-work fully-validated chain.\nThe genesis block has height 0.\n",
        {},
        RPCResult{RPCResult::Type::NUM, "", "The current block count"},
        RPCExamples{HelpExampleCli("getblockcount", "") + HelpExampleRpc("getblockcount", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            LOCK(cs_main);
            // The height is the index of the tip and not a number of blocks: a chain holding just
            // the genesis block answers 0, and one with 101 blocks answers 100.
            return chainman.ActiveChain().Height();
        }};
}

RPCHelpMan getbestblockhash()
{
    return RPCHelpMan{
        "getbestblockhash",
        "Returns the hash of the best (tip) block in the most-work fully-validated chain.\n",
        {},
        RPCResult{RPCResult::Type::STR_HEX, "", "the block hash, hex-encoded"},
        RPCExamples{HelpExampleCli("getbestblockhash", "") + HelpExampleRpc("getbestblockhash", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            LOCK(cs_main);
            // Served only after the chain is loaded; no tip would be a bug.
            return CHECK_NONFATAL(chainman.ActiveChain().Tip())->GetBlockHash().GetHex();
        }};
}

RPCHelpMan getblockhash()
{
    return RPCHelpMan{
        "getblockhash",
        "Returns hash of block in best-block-chain at height provided.\n",
        {{"height", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The height index"}},
        RPCResult{RPCResult::Type::STR_HEX, "", "The block hash"},
        RPCExamples{HelpExampleCli("getblockhash", "1000") + HelpExampleRpc("getblockhash", "1000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            // The lock covers both the range check and the index access. If it were dropped
            // between them, a reorganisation could shorten the chain and make a height that had
            // passed the check invalid.
            LOCK(cs_main);
            const CChain& active_chain = chainman.ActiveChain();
            const int height{request.params[0].get_int<int>()};
            // Both ends have to be tested before indexing, because the chain yields a null entry
            // outside its range and the next statement dereferences the entry. With a tip at 100,
            // heights 0 to 100 are served, while -1 and 101 get a parameter error.
            if (height < 0 || height > active_chain.Height()) {
                throw JSONRPCError(RPC_ERR_PARAMETER, "Block height out of range");
            }
            return active_chain[height]->GetBlockHash().GetHex();
        }};
}

RPCHelpMan getdifficulty()
{
    return RPCHelpMan{
        "getdifficulty",
        "Returns the proof-of-work difficulty as a multiple of the minimum difficulty.\n",
        {},
        RPCResult{RPCResult::Type::NUM, "", "the proof-of-work difficulty as a multiple of the minimum difficulty."},
        RPCExamples{HelpExampleCli("getdifficulty", "") + HelpExampleRpc("getdifficulty", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            LOCK(cs_main);
            // The figure comes from the tip's own nBits, so it describes the last block found and
            // not the target the next block will have to meet, which may differ at a retarget.
            return GetDifficulty(*CHECK_NONFATAL(chainman.ActiveChain().Tip()));
        }};
}

RPCHelpMan syncwithvalidationinterfacequeue()
{
    return RPCHelpMan{
        "syncwithvalidationinterfacequeue",
        "Waits for the validation interface queue to catch up on everything that was there when we entered this function.\n",
        {},
        RPCResult{RPCResult::Type::NONE, "", ""},
        RPCExamples{HelpExampleCli("syncwithvalidationinterfacequeue", "") +
                    HelpExampleRpc("syncwithvalidationinterfacequeue", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            // This call blocks until the callbacks queued so far have run, so no lock is taken
            // here: holding cs_main while waiting would stall everything that needs it, possibly
            // including those callbacks. A node without validation signals gets an internal error
            // through CHECK_NONFATAL instead of a null dereference.
            CHECK_NONFATAL(node.validation_signals)->SyncWithValidationInterfaceQueue();
            return UniValue{};
        }};
}

RPCHelpMan getblockheader()
{
    return RPCHelpMan{
        "getblockheader",
        "If verbose is false, returns a string that is serialized, hex-encoded data for blockheader 'hash'.\n"
        "If verbose is true, returns an Object with information about blockheader <hash>.\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The block hash"},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{true}, "true for a json object, false for the hex-encoded data"},
        },
        {
            RPCResult{"for verbose = true",
                      RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::STR_HEX, "hash", "the block hash (same as provided)"},
                          {RPCResult::Type::NUM, "confirmations", "The number of confirmations, or -1 if the block is not on the main chain"},
                          {RPCResult::Type::NUM, "height", "The block height or index"},
                          {RPCResult::Type::NUM, "version", "The block version"},
                          {RPCResult::Type::STR_HEX, "versionHex", "The block version formatted in hexadecimal"},
                          {RPCResult::Type::STR_HEX, "merkleroot", "The merkle root"},
                          {RPCResult::Type::NUM_TIME, "time", "The block time expressed in " + UNIX_EPOCH_TIME},
                          {RPCResult::Type::NUM_TIME, "mediantime", "The median block time expressed in " + UNIX_EPOCH_TIME},
                          {RPCResult::Type::NUM, "nonce", "The nonce"},
                          {RPCResult::Type::STR_HEX, "bits", "nBits: compact representation of the block difficulty target"},
                          {RPCResult::Type::STR_HEX, "target", "The difficulty target"},
                          {RPCResult::Type::NUM, "difficulty", "The difficulty"},
                          {RPCResult::Type::STR_HEX, "chainwork", "Expected number of hashes required to produce the current chain"},
                          {RPCResult::Type::NUM, "nTx", "The number of transactions in the block"},
                          {RPCResult::Type::STR_HEX, "previousblockhash", /*optional=*/true, "The hash of the previous block (if available)"},
                          {RPCResult::Type::STR_HEX, "nextblockhash", /*optional=*/true, "The hash of the next block (if available)"},
                      }},
            RPCResult{"for verbose=false",
                      RPCResult::Type::STR_HEX, "", std::string{"A string that is serialized, hex-encoded data for block 'hash'"}, {}},
        },
        RPCExamples{
            HelpExampleCli("getblockheader", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\"") +
            HelpExampleRpc("getblockheader", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // A malformed hash is rejected here, before the lock is taken, so that "Block not
            // found" is kept for well-formed hashes the index does not know.
            const uint256 hash{ParseHashValue(request.params[0], "hash")};
            bool verbose{true};
            if (!request.params[1].is_null()) verbose = request.params[1].get_bool();

            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            const CBlockIndex* pblockindex;
            const CBlockIndex* tip;
            {
                // The block and the tip are read under one lock so that both belong to the same
                // moment; confirmations are worked out from the pair. The pointers are used after
                // the lock is gone, which relies on block index entries staying in place while the
                // node runs.
                LOCK(cs_main);
                pblockindex = chainman.m_blockman.LookupBlockIndex(hash);
                tip = chainman.ActiveChain().Tip();
            }
            if (!pblockindex) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Block not found");

            if (!verbose) {
                // The header is put together from the index entry and no block file is read, so
                // this answer also works for a block whose data was pruned or never downloaded.
                CBlockHeader header;
                header.nVersion = pblockindex->nVersion;
                // The index stores a pointer to the parent and not its hash. The genesis block has
                // no parent, so its previous-hash field keeps the null value a new header starts
                // with.
                if (pblockindex->pprev) header.hashPrevBlock = pblockindex->pprev->GetBlockHash();
                header.hashMerkleRoot = pblockindex->hashMerkleRoot;
                header.nTime = pblockindex->nTime;
                header.nBits = pblockindex->nBits;
                header.nNonce = pblockindex->nNonce;
                DataStream ss;
                // Serialising gives the standard 80-byte header, which becomes 160 hex digits.
                ss << header;
                return HexStr(std::span{reinterpret_cast<const uint8_t*>(ss.data()), ss.size()});
            }
            return blockheaderToJSON(*CHECK_NONFATAL(tip), *pblockindex, chainman.GetConsensus().powLimit);
        }};
}

RPCHelpMan getblock()
{
    const std::string unit{CURRENCY_TICKER};
    // The input schema for verbosity 3 is built apart from the main description because of its
    // depth. It documents just the prevout object that is added to each input and refers to
    // verbosity 2 for the rest.
    const RPCResult vin_doc{
        RPCResult::Type::ARR, "vin", "",
        {{RPCResult::Type::OBJ, "", "",
          {
              {RPCResult::Type::ELISION, "", "The same output as verbosity = 2"},
              {RPCResult::Type::OBJ, "prevout", "(Only if undo information is available)",
               {
                   {RPCResult::Type::BOOL, "generated", "Coinbase or not"},
                   {RPCResult::Type::NUM, "height", "The height of the prevout"},
                   {RPCResult::Type::STR_AMOUNT, "value", "The value in " + unit},
                   {RPCResult::Type::OBJ, "scriptPubKey", "",
                    {
                        {RPCResult::Type::STR, "asm", "Disassembly of the output script"},
                        {RPCResult::Type::STR, "desc", "Inferred descriptor for the output"},
                        {RPCResult::Type::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
                        {RPCResult::Type::STR, "address", /*optional=*/true, "The Veltrix address (only if a well-defined address exists)"},
                        {RPCResult::Type::STR, "type", "The type (one of: " + GetAllOutputTypes() + ")"},
                    }},
               }},
          }}}};
    return RPCHelpMan{
        "getblock",
        "If verbosity is 0, returns a string that is serialized, hex-encoded data for block 'hash'.\n"
        "If verbosity is 1, returns an Object with information about block <hash>.\n"
        "If verbosity is 2, returns an Object with information about block <hash> and information about each transaction.\n"
        "If verbosity is 3, returns an Object with information about block <hash> and information about each transaction, including prevout information for inputs (only for unpruned blocks in the current best chain).\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The block hash"},
            {"verbosity|verbose", RPCArg::Type::NUM, RPCArg::Default{1},
             "0 for hex-encoded data, 1 for a JSON object, 2 for JSON object with transaction data, and 3 for JSON object with transaction data including prevout information for inputs",
             RPCArgOptions{.no_type_check = true}},
        },
        {
            RPCResult{"for verbosity = 0", RPCResult::Type::STR_HEX, "", std::string{"A string that is serialized, hex-encoded data for block 'hash'"}, {}},
            RPCResult{"for verbosity = 1", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::STR_HEX, "hash", "the block hash (same as provided)"},
                          {RPCResult::Type::NUM, "confirmations", "The number of confirmations, or -1 if the block is not on the main chain"},
                          {RPCResult::Type::NUM, "size", "The block size"},
                          {RPCResult::Type::NUM, "strippedsize", "The block size excluding witness data"},
                          {RPCResult::Type::NUM, "weight", "The block weight as defined in BIP 141"},
                          {RPCResult::Type::OBJ, "coinbase_tx", "Coinbase transaction metadata",
                           {
                               {RPCResult::Type::NUM, "version", "The coinbase transaction version"},
                               {RPCResult::Type::NUM, "locktime", "The coinbase transaction's locktime (nLockTime)"},
                               {RPCResult::Type::NUM, "sequence", "The coinbase input's sequence number (nSequence)"},
                               {RPCResult::Type::STR_HEX, "coinbase", "The coinbase input's script"},
                               {RPCResult::Type::STR_HEX, "witness", /*optional=*/true, "The coinbase input's first (and only) witness stack element, if present"},
                           }},
                          {RPCResult::Type::NUM, "height", "The block height or index"},
                          {RPCResult::Type::NUM, "version", "The block version"},
                          {RPCResult::Type::STR_HEX, "versionHex", "The block version formatted in hexadecimal"},
                          {RPCResult::Type::STR_HEX, "merkleroot", "The merkle root"},
                          {RPCResult::Type::ARR, "tx", "The transaction ids", {{RPCResult::Type::STR_HEX, "", "The transaction id"}}},
                          {RPCResult::Type::NUM_TIME, "time", "The block time expressed in " + UNIX_EPOCH_TIME},
                          {RPCResult::Type::NUM_TIME, "mediantime", "The median block time expressed in " + UNIX_EPOCH_TIME},
                          {RPCResult::Type::NUM, "nonce", "The nonce"},
                          {RPCResult::Type::STR_HEX, "bits", "nBits: compact representation of the block difficulty target"},
                          {RPCResult::Type::STR_HEX, "target", "The difficulty target"},
                          {RPCResult::Type::NUM, "difficulty", "The difficulty"},
                          {RPCResult::Type::STR_HEX, "chainwork", "Expected number of hashes required to produce the chain up to this block (in hex)"},
                          {RPCResult::Type::NUM, "nTx", "The number of transactions in the block"},
                          {RPCResult::Type::STR_HEX, "previousblockhash", /*optional=*/true, "The hash of the previous block (if available)"},
                          {RPCResult::Type::STR_HEX, "nextblockhash", /*optional=*/true, "The hash of the next block (if available)"},
                      }},
            RPCResult{"for verbosity = 2", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::ELISION, "", "Same output as verbosity = 1"},
                          {RPCResult::Type::ARR, "tx", "",
                           {{RPCResult::Type::OBJ, "", "",
                             {
                                 {RPCResult::Type::ELISION, "", "The transactions in the format of the getrawtransaction RPC. Different from verbosity = 1 \"tx\" result"},
                                 {RPCResult::Type::NUM, "fee", /*optional=*/true, "The transaction fee in " + unit + ", omitted if block undo data is not available"},
                             }}}},
                      }},
            RPCResult{"for verbosity = 3", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::ELISION, "", "Same output as verbosity = 2"},
                          {RPCResult::Type::ARR, "tx", "", {{RPCResult::Type::OBJ, "", "", {vin_doc}}}},
                      }},
        },
        RPCExamples{
            HelpExampleCli("getblock", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\"") +
            HelpExampleRpc("getblock", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash{ParseHashValue(request.params[0], "blockhash")};
            // The argument may be a number or, for older callers, a boolean: true reads as 1 and
            // false as 0. That is why the argument's type check is switched off in the description
            // above, leaving this call to do the checking.
            const int verbosity{ParseVerbosity(request.params[1], /*default_verbosity=*/1, /*allow_bool=*/true)};
            ChainstateManager& chainman = EnsureAnyChainman(request.context);

            const CBlockIndex* pblockindex;
            const CBlockIndex* tip;
            {
                // The lock is held for the lookup and not for the disk read that follows.
                // GetRawBlockChecked takes it again to check the block's data flag, so a block
                // pruned in between leads to an error and not to a read at a stale position.
                LOCK(cs_main);
                pblockindex = chainman.m_blockman.LookupBlockIndex(hash);
                tip = chainman.ActiveChain().Tip();
                if (!pblockindex) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Block not found");
            }
            // The block is read once as raw bytes, and both output forms are made from them. The
            // buffer has to outlive the SpanReader below, which only looks into it.
            const UninitializedBytes data{GetRawBlockChecked(chainman.m_blockman, *pblockindex)};
            // Hex output needs no parsing: the stored bytes are encoded as they are, witness data
            // included. Negative verbosities land here too.
            if (verbosity <= 0) return HexStr(std::span{reinterpret_cast<const uint8_t*>(data.data()), data.size()});

            CBlock block;
            SpanReader{data} >> TX_SER_WITH_WITNESS(block);
            // Values above 3 are not refused; anything other than 1 or 2 that gets this far is
            // treated as 3. So 5 gives the same answer as 3, with prevout details where undo data
            // exists.
            const TxVerbosity tx_verbosity{verbosity == 1   ? TxVerbosity::SHOW_IDS
                                           : verbosity == 2 ? TxVerbosity::SHOW_DETAILS
                                                            : TxVerbosity::SHOW_DETAILS_WITH_PREVOUT};
            return blockToJSON(chainman.m_blockman, block, *CHECK_NONFATAL(tip), *pblockindex, tx_verbosity,
                               chainman.GetConsensus().powLimit);
        }};
}

RPCHelpMan verifychain()
{
    return RPCHelpMan{
        "verifychain",
        "Verifies blockchain database.\n",
        {
            {"checklevel", RPCArg::Type::NUM, RPCArg::DefaultHint{tinyformat::format("%d, range=0-4", DEFAULT_CHECKLEVEL)},
             tinyformat::format("How thorough the block verification is:\n%s",
                                "- level 0 reads the blocks from disk\n"
                                "- level 1 verifies block validity\n"
                                "- level 2 verifies undo data\n"
                                "- level 3 checks disconnection of tip blocks\n"
                                "- level 4 tries to reconnect the blocks\n"
                                "- each level includes the checks of the previous levels")},
            {"nblocks", RPCArg::Type::NUM, RPCArg::DefaultHint{tinyformat::format("%d, 0=all", DEFAULT_CHECKBLOCKS)},
             "The number of blocks to check."},
        },
        RPCResult{RPCResult::Type::BOOL, "", "Verification finished successfully. If false, check debug.log for reason."},
        RPCExamples{HelpExampleCli("verifychain", "") + HelpExampleRpc("verifychain", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // An argument left out and an explicit null both select the default, so a caller can
            // set nblocks alone by passing null for checklevel.
            const int check_level{request.params[0].is_null() ? DEFAULT_CHECKLEVEL : request.params[0].get_int<int>()};
            const int check_depth{request.params[1].is_null() ? DEFAULT_CHECKBLOCKS : request.params[1].get_int<int>()};
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            // The lock is held for the whole verification, because the check works on the active
            // chain and its coins view, and neither may change underneath it. A deep or thorough
            // run therefore keeps other users of cs_main waiting until it ends.
            LOCK(cs_main);
            Chainstate& active_chainstate = chainman.ActiveChainstate();
            // The reply is true for SUCCESS alone. Any other result becomes false, whatever its
            // cause, so false does not by itself prove that the database is damaged.
            return CVerifyDB{chainman.GetNotifications()}.VerifyDB(active_chainstate, chainman.GetConsensus(),
                                                                  active_chainstate.CoinsTip(), check_level,
                                                                  check_depth) == VerifyDBResult::SUCCESS;
        }};
}

RPCHelpMan pruneblockchain()
{
    return RPCHelpMan{
        "pruneblockchain",
        "Attempts to delete block and undo data up to a specified height or timestamp, if eligible for pruning.\n"
        "Requires `-prune` to be enabled at startup. While pruned data may be re-fetched in some cases (e.g., via `getblockfrompeer`), local deletion is irreversible.\n",
        {
            {"height", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED,
             "The block height to prune up to. May be set to a discrete height, or to a " + EPOCH_TIME_TEXT +
                 "\n                  to prune blocks whose block time is at least 2 hours older than the provided timestamp."},
        },
        RPCResult{RPCResult::Type::NUM, "", "Height of the last block pruned"},
        RPCExamples{HelpExampleCli("pruneblockchain", "1000") + HelpExampleRpc("pruneblockchain", "1000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            // The mode is checked before anything else, so a node that keeps all its blocks
            // refuses the call whatever height is given.
            if (!chainman.m_blockman.IsPruneMode()) {
                throw JSONRPCError(RPC_ERR_GENERAL, "Cannot prune blocks because node is not in prune mode.");
            }
            LOCK(cs_main);
            Chainstate& active_chainstate = chainman.ActiveChainstate();
            CChain& active_chain = active_chainstate.m_chain;

            int height{request.params[0].get_int<int>()};
            // Negative values have to go before the casts to unsigned below; -1 cast that way
            // would become a huge height.
            if (height < 0) throw JSONRPCError(RPC_ERR_PARAMETER, "Negative block height.");
            // Values above this are timestamps; two hours of slack cover out-of-order block times.
            if (height > 1000000000) {
                // For a timestamp of 1700000000 the search asks for the earliest block at or after
                // 1699992800, two hours before. The value 1000000000 itself still counts as a
                // height, since the comparison above is strict. If the whole chain is older than
                // the moved timestamp, nothing is found and the call fails.
                const CBlockIndex* pindex{active_chain.FindEarliestAtLeast(height - 7200, 0)};
                if (!pindex) throw JSONRPCError(RPC_ERR_PARAMETER, "Could not find block with at least the specified timestamp.");
                // From here on a timestamp request has become an ordinary height and passes
                // through the same limits as one given directly.
                height = pindex->nHeight;
            }

            const unsigned int chain_height{static_cast<unsigned int>(active_chain.Height())};
            if (chain_height < chainman.GetParams().GetPruneStartHeight()) {
                throw JSONRPCError(RPC_ERR_GENERAL, "Blockchain is too short for pruning.");
            }
            // A height past the tip is an error, whereas a height merely close to the tip is
            // lowered further down. With the tip at 1000, a request for 1001 fails and a request
            // for 1000 goes on.
            if (chain_height < static_cast<unsigned int>(height)) {
                throw JSONRPCError(RPC_ERR_PARAMETER, "Blockchain is shorter than the attempted prune height.");
            }
            // The newest blocks are kept so that the node can still undo and replace them in a
            // reorganisation. If the tip is at 1000 and MIN_BLOCKS_TO_KEEP is 288, a request for
            // 900 is lowered to 712, while 712 or less passes unchanged.
            if (static_cast<unsigned int>(height) > chain_height - MIN_BLOCKS_TO_KEEP) {
                LogDebug(VeltrixLog::RPC, "Attempt to prune blocks close to the tip.  Retaining the minimum number of blocks.\n");
                height = static_cast<int>(chain_height - MIN_BLOCKS_TO_KEEP);
            }

            PruneBlockFilesManual(active_chainstate, height);
            // The answer is read back from the block index and is not an echo of the requested
            // height. Block files are removed whole, so the last pruned block can lie below the
            // request. If no block is pruned at all, GetPruneHeight has no value and the reply is
            // -1.
            return GetPruneHeight(chainman.m_blockman, active_chain).value_or(-1);
        }};
}

RPCHelpMan preciousblock()
{
    return RPCHelpMan{
        "preciousblock",
        "Treats a block as if it were received before others with the same work.\n"
        "\nA later preciousblock call can override the effect of an earlier one.\n"
        "\nThe effects of preciousblock are not retained across restarts.\n",
        {{"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "the hash of the block to mark as precious"}},
        RPCResult{RPCResult::Type::NONE, "", ""},
        RPCExamples{HelpExampleCli("preciousblock", "\"blockhash\"") + HelpExampleRpc("preciousblock", "\"blockhash\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash{ParseHashValue(request.params[0], "blockhash")};
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            CBlockIndex* pblockindex;
            {
                // The lock covers just the lookup. PreciousBlock may switch to another chain,
                // which can take long, so it is called after this scope has ended.
                LOCK(cs_main);
                pblockindex = chainman.m_blockman.LookupBlockIndex(hash);
                if (!pblockindex) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Block not found");
            }
            BlockValidationState state;
            // The outcome is reported through the state object, so that is what has to be checked
            // afterwards; a failed activation reaches the caller as a database error with the
            // state's text.
            chainman.ActiveChainstate().PreciousBlock(state, pblockindex);
            if (!state.IsValid()) throw JSONRPCError(RPC_ERR_DATABASE, state.ToString());
            return UniValue{};
        }};
}

RPCHelpMan invalidateblock()
{
    return RPCHelpMan{
        "invalidateblock",
        "Permanently marks a block as invalid, as if it violated a consensus rule.\n",
        {{"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "the hash of the block to mark as invalid"}},
        RPCResult{RPCResult::Type::NONE, "", ""},
        RPCExamples{HelpExampleCli("invalidateblock", "\"blockhash\"") + HelpExampleRpc("invalidateblock", "\"blockhash\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            // The lookup, the invalidation and the move to a replacement chain live in
            // InvalidateBlockByHash, which is also callable from outside this handler. This lambda
            // merely turns the argument into a hash and returns null on success.
            InvalidateBlockByHash(chainman, ParseHashValue(request.params[0], "blockhash"));
            return UniValue{};
        }};
}

RPCHelpMan reconsiderblock()
{
    return RPCHelpMan{
        "reconsiderblock",
        "Removes invalidity status of a block, its ancestors and its descendants, reconsider them for activation.\n"
        "This can be used to undo the effects of invalidateblock.\n",
        {{"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "the hash of the block to reconsider"}},
        RPCResult{RPCResult::Type::NONE, "", ""},
        RPCExamples{HelpExampleCli("reconsiderblock", "\"blockhash\"") + HelpExampleRpc("reconsiderblock", "\"blockhash\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            // The counterpart of invalidateblock: ReconsiderBlockByHash clears the failure marks
            // and then lets the node choose its best chain again. Errors leave it as exceptions,
            // so reaching the return means success.
            ReconsiderBlockByHash(chainman, ParseHashValue(request.params[0], "blockhash"));
            return UniValue{};
        }};
}

RPCHelpMan getchainstates()
{
    return RPCHelpMan{
        "getchainstates",
        "Return information about chainstates.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "headers", "the number of headers seen so far"},
                      {RPCResult::Type::ARR, "chainstates", "list of the chainstates ordered by work, with the most-work (active) chainstate last",
                       {{RPCResult::Type::OBJ, "", "",
                         {
                             {RPCResult::Type::NUM, "blocks", "number of blocks in this chainstate"},
                             {RPCResult::Type::STR_HEX, "bestblockhash", "blockhash of the tip"},
                             {RPCResult::Type::STR_HEX, "bits", "nBits: compact representation of the block difficulty target"},
                             {RPCResult::Type::STR_HEX, "target", "The difficulty target"},
                             {RPCResult::Type::NUM, "difficulty", "difficulty of the tip"},
                             {RPCResult::Type::NUM, "verificationprogress", "progress towards the network tip"},
                             {RPCResult::Type::STR_HEX, "snapshot_blockhash", /*optional=*/true, "the base block of the snapshot this chainstate is based on, if any"},
                             {RPCResult::Type::NUM, "coins_db_cache_bytes", "size of the coinsdb cache"},
                             {RPCResult::Type::NUM, "coins_tip_cache_bytes", "size of the coinstip cache"},
                             {RPCResult::Type::BOOL, "validated", "whether the chainstate is fully validated. True if all blocks in the chainstate were validated, false if the chain is based on a snapshot and the snapshot has not yet been validated."},
                         }}}},
                  }},
        RPCExamples{HelpExampleCli("getchainstates", "") + HelpExampleRpc("getchainstates", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            LOCK(cs_main);
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            // Describes one chainstate. The lambda uses the handler's chainman by reference and
            // relies on the cs_main lock taken above. A chainstate that has no tip yet gives an
            // empty object, since the remaining fields are read from the tip.
            auto make_chain_data = [&](const Chainstate& cs) {
                UniValue data(UniValue::VType::Object);
                const CBlockIndex* tip{cs.m_chain.Tip()};
                if (!tip) return data;
                data.push_kv("blocks", cs.m_chain.Height());
                data.push_kv("bestblockhash", tip->GetBlockHash().GetHex());
                data.push_kv("bits", tinyformat::format("%08x", tip->nBits));
                data.push_kv("target", GetTarget(*tip, chainman.GetConsensus().powLimit).GetHex());
                data.push_kv("difficulty", GetDifficulty(*tip));
                data.push_kv("verificationprogress", chainman.GuessVerificationProgress(tip));
                data.push_kv("coins_db_cache_bytes", uint64_t{cs.m_coinsdb_cache_size_bytes});
                data.push_kv("coins_tip_cache_bytes", uint64_t{cs.m_coinstip_cache_size_bytes});
                // The snapshot key is left out for a chainstate built from the genesis block. Its
                // presence tells where the chainstate came from, while "validated" tells whether
                // that origin has been confirmed.
                if (cs.m_from_snapshot_blockhash) data.push_kv("snapshot_blockhash", cs.m_from_snapshot_blockhash->GetHex());
                data.push_kv("validated", cs.m_assumeutxo == Assumeutxo::VALIDATED);
                return data;
            };
            UniValue obj(UniValue::VType::Object);
            // -1 stands for no best header at all, which keeps it apart from 0, the height of the
            // genesis header.
            obj.push_kv("headers", chainman.m_best_header ? chainman.m_best_header->nHeight : -1);
            UniValue obj_chainstates(UniValue::VType::Array);
            // The two passes fix the order of the result. This one looks for a chainstate that is
            // working towards a set target block and has no target UTXO hash recorded; it goes
            // first because the active chainstate has to come last. The break means one entry at
            // most.
            for (const auto& cs : chainman.m_chainstates) {
                if (cs && cs->m_assumeutxo != Assumeutxo::INVALID && cs->m_target_blockhash && !cs->m_target_utxohash) {
                    obj_chainstates.push_back(make_chain_data(*cs));
                    break;
                }
            }
            // The second pass takes the chainstate without a target block, which follows the chain
            // freely. In the plain case without a snapshot the first pass adds nothing and this is
            // the sole entry. Chainstates marked INVALID are passed over in both.
            for (const auto& cs : chainman.m_chainstates) {
                if (cs && cs->m_assumeutxo != Assumeutxo::INVALID && !cs->m_target_blockhash) {
                    obj_chainstates.push_back(make_chain_data(*cs));
                    break;
                }
            }
            obj.push_kv("chainstates", std::move(obj_chainstates));
            return obj;
        }};
}

RPCHelpMan getchaintips()
{
    return RPCHelpMan{
        "getchaintips",
        "Return information about all known tips in the block tree, including the main chain as well as orphaned branches.\n",
        {},
        RPCResult{RPCResult::Type::ARR, "", "",
                  {{RPCResult::Type::OBJ, "", "",
                    {
                        {RPCResult::Type::NUM, "height", "height of the chain tip"},
                        {RPCResult::Type::STR_HEX, "hash", "block hash of the tip"},
                        {RPCResult::Type::NUM, "branchlen", "zero for main chain, otherwise length of branch connecting the tip to the main chain"},
                        {RPCResult::Type::STR, "status", "status of the chain, \"active\" for the main chain\n"
                                                         "Possible values for status:\n"
                                                         "1.  \"invalid\"               This branch contains at least one invalid block\n"
                                                         "2.  \"headers-only\"          Not all blocks for this branch are available, but the headers are valid\n"
                                                         "3.  \"valid-headers\"         All blocks are available for this branch, but they were never fully validated\n"
                                                         "4.  \"valid-fork\"            This branch is not part of the active chain, but is fully validated\n"
                                                         "5.  \"active\"                This is the tip of the active main chain, which is certainly valid"},
                    }}}},
        RPCExamples{HelpExampleCli("getchaintips", "") + HelpExampleRpc("getchaintips", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            LOCK(cs_main);
            const CChain& active_chain = chainman.ActiveChainstate().m_chain;

            // A tip is a block off the active chain that no other such block
            // builds on, or the active tip itself.
            std::vector<const CBlockIndex*> orphans;
            // Holds the parents of off-chain blocks. A parent shows up more than once when a
            // branch splits, and it may lie on the active chain; neither affects the membership
            // test below.
            std::vector<const CBlockIndex*> predecessors;
            for (const auto& [_, block] : chainman.m_blockman.m_block_index) {
                if (!active_chain.Contains(&block)) {
                    orphans.push_back(&block);
                    predecessors.push_back(block.pprev);
                }
            }
            // Sorting allows the binary search below. Comparing each off-chain block with each
            // parent directly would take quadratic time on an index with many stale blocks.
            std::sort(predecessors.begin(), predecessors.end());
            // Every entry is distinct (the active tip is on the chain, the
            // others off it), so a sorted vector orders them as a set would.
            std::vector<const CBlockIndex*> tips;
            for (const CBlockIndex* orphan : orphans) {
                // Take active block 100 with off-chain block A on top of it and B on top of A. The
                // candidates are A and B and the parents are block 100 and A, so A is dropped as
                // somebody's parent and B remains as the tip.
                if (!std::binary_search(predecessors.begin(), predecessors.end(), orphan)) tips.push_back(orphan);
            }
            // The active tip is added by hand because the loop above looks at off-chain blocks
            // alone. It is listed even when headers or stale blocks build on it.
            tips.push_back(active_chain.Tip());
            std::sort(tips.begin(), tips.end(), CompareBlocksByHeight{});

            UniValue res(UniValue::VType::Array);
            res.reserve(tips.size());
            for (const CBlockIndex* block : tips) {
                // Four distinct keys: appended without a search.
                UniValue obj(UniValue::VType::Object);
                obj.reserve(4);
                obj.push_kv_end("height", block->nHeight);
                obj.push_kv_end("hash", block->GetBlockHash().GetHex());
                // FindFork gives the last block that this branch shares with the active chain. A
                // tip at 105 that split off after block 102 has a branch length of 3; the active
                // tip is its own fork point and gets 0.
                obj.push_kv_end("branchlen", block->nHeight - active_chain.FindFork(block)->nHeight);
                const char* status;
                // The first matching test decides, so the order counts. A failed branch must be
                // recognised before the tests on how far it was checked, and the stronger validity
                // level before the weaker one, since a block valid up to its scripts also passes
                // the test for the tree level.
                if (active_chain.Contains(block)) {
                    status = "active";
                } else if (block->nStatus & BLOCK_FAILED_VALID) {
                    // The flag is read from the tip of the branch and not by walking it, so this
                    // relies on failure having been recorded on the descendants of a bad block as
                    // well.
                    status = "invalid";
                } else if (!block->HaveNumChainTxs()) {
                    // The chain transaction count is known once the transactions of the block and
                    // of its ancestors have been received. Without it at least one block of the
                    // branch is still missing, even if the tip's own data is here.
                    status = "headers-only";
                } else if (block->IsValid(BLOCK_VALID_SCRIPTS)) {
                    status = "valid-fork";
                } else if (block->IsValid(BLOCK_VALID_TREE)) {
                    status = "valid-headers";
                } else {
                    status = "unknown";
                }
                obj.push_kv_end("status", status);
                res.push_back(std::move(obj));
            }
            return res;
        }};
}

} // namespace

// Works out how many times harder the block's target is than the reference target with exponent 29
// and mantissa 0xffff. The compact nBits form holds an exponent in its top byte and a mantissa in
// the lower three, so the result is the ratio of the mantissas, scaled by 256 for each step
// between the exponents. It uses the block index entry alone and takes no lock.
double GetDifficulty(const CBlockIndex& blockindex)
{
    int shift = (blockindex.nBits >> 24) & 0xff;
    // For nBits 0x1d00ffff the ratio is 65535 / 65535 = 1 and the exponent is already 29, so the
    // difficulty is exactly 1. For 0x1b0404cb the ratio is 65535 / 263371, about 0.2488, and two
    // steps up from 27 give roughly 16307.42.
    double d = 65535.0 / double(blockindex.nBits & 0x00ffffff);
    // A smaller exponent means a smaller target and hence a higher difficulty, so each missing
    // step multiplies by 256.
    while (shift < 29) {
        d *= 256.0;
        shift++;
    }
    // A target larger than the reference gives a difficulty below 1. The factor is 1/256, which a
    // double holds exactly, so the scaling itself adds no rounding error.
    while (shift > 29) {
        d *= 0.00390625;
        shift--;
    }
    return d;
}

// Turns an RPC argument that may be a height or a hash into an index entry, never null, since each
// failure throws. A height is resolved on the active chain, whereas a hash may lead to a stale
// block or a bare header. A caller that needs an active block with data has to check that itself.
const CBlockIndex* ParseHashOrHeight(const UniValue& param, ChainstateManager& chainman)
{
    LOCK(cs_main);
    const CChain& active_chain = chainman.ActiveChain();
    // The JSON type decides, not the content: the number 100 is a height, while the string "100"
    // is taken as a hash and fails to parse because it is too short.
    if (param.is_num()) {
        const int height{param.get_int<int>()};
        if (height < 0) throw JSONRPCError(RPC_ERR_PARAMETER, tinyformat::format("Target block height %d is negative", height));
        const int current_tip{active_chain.Height()};
        // Height 0 and the tip's own height are both allowed. The message names the current tip
        // because that may have moved since the caller last asked.
        if (height > current_tip) {
            throw JSONRPCError(RPC_ERR_PARAMETER, tinyformat::format("Target block height %d after current tip %d", height, current_tip));
        }
        return active_chain[height];
    }
    const uint256 hash{ParseHashValue(param, "hash_or_height")};
    const CBlockIndex* pindex = chainman.m_blockman.LookupBlockIndex(hash);
    if (!pindex) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Block not found");
    return pindex;
}

// Builds the fields common to header and block replies from index entries alone. It takes no lock
// and asks for no chain; "on the main chain" means being an ancestor of the given tip, or that tip
// itself. The caller should therefore read the tip together with the block, under one lock.
UniValue blockheaderToJSON(const CBlockIndex& tip, const CBlockIndex& blockindex, const uint256& pow_limit)
{
    UniValue result(UniValue::VType::Object);
    result.push_kv("hash", blockindex.GetBlockHash().GetHex());
    // Asks the tip for its ancestor one above this block. That is null when the block is the tip
    // or lies higher than the tip, which the branch below has to allow for.
    const CBlockIndex* pnext = tip.GetAncestor(blockindex.nHeight + 1);
    int confirmations;
    // The block is on the tip's chain only if the ancestor above it really builds on it. With the
    // tip at 100 and this block at 98, the ancestor at 99 points back to it and the confirmations
    // are 100 - 98 + 1 = 3. For a stale block at 98, block 99 has a different parent.
    if (pnext && pnext->pprev == &blockindex) {
        confirmations = tip.nHeight - blockindex.nHeight + 1;
    } else {
        // Clearing the pointer keeps a stale block from being given a successor on a chain it does
        // not belong to. The tip itself also comes through here and counts as one confirmation;
        // anything else gets -1.
        pnext = nullptr;
        confirmations = &blockindex == &tip ? 1 : -1;
    }
    result.push_kv("confirmations", confirmations);
    result.push_kv("height", blockindex.nHeight);
    result.push_kv("version", blockindex.nVersion);
    // The version is a signed number, so it is cast before printing to give a plain bit pattern:
    // 536870912 prints as 20000000, and -1 as ffffffff.
    result.push_kv("versionHex", tinyformat::format("%08x", uint32_t(blockindex.nVersion)));
    result.push_kv("merkleroot", blockindex.hashMerkleRoot.GetHex());
    result.push_kv("time", int64_t{blockindex.nTime});
    result.push_kv("mediantime", blockindex.GetMedianTimePast());
    result.push_kv("nonce", uint64_t{blockindex.nNonce});
    result.push_kv("bits", tinyformat::format("%08x", blockindex.nBits));
    result.push_kv("target", GetTarget(blockindex, pow_limit).GetHex());
    result.push_kv("difficulty", GetDifficulty(blockindex));
    result.push_kv("chainwork", blockindex.nChainWork.GetHex());
    result.push_kv("nTx", uint64_t{blockindex.nTx});
    // The genesis block has no parent, so the key is left out for it and not filled with a null
    // hash.
    if (blockindex.pprev) result.push_kv("previousblockhash", blockindex.pprev->GetBlockHash().GetHex());
    if (pnext) result.push_kv("nextblockhash", pnext->GetBlockHash().GetHex());
    return result;
}

// Describes a block's coinbase from its single input, whose script and witness hold free-form data
// and not a proof of spending. The caller passes the first transaction of a block; whether it
// really is a coinbase is not tested here.
UniValue coinbaseTxToJSON(const CTransaction& coinbase_tx)
{
    // A transaction without inputs would make the access below undefined behaviour. CHECK_NONFATAL
    // turns that case into an internal error for this one request and leaves the node running.
    CHECK_NONFATAL(!coinbase_tx.vin.empty());
    const CTxIn& vin{coinbase_tx.vin[0]};
    UniValue result(UniValue::VType::Object);
    result.push_kv("version", uint64_t{coinbase_tx.version});
    result.push_kv("locktime", uint64_t{coinbase_tx.nLockTime});
    result.push_kv("sequence", uint64_t{vin.nSequence});
    result.push_kv("coinbase", HexStr(vin.scriptSig));
    const auto& witness_stack{vin.scriptWitness.stack};
    // Blocks without segwit data have an empty witness stack here, and the key is then left out.
    // If a witness is present, consensus allows exactly one element, so any other count points to
    // a broken assumption and is reported as an internal error.
    if (!witness_stack.empty()) {
        CHECK_NONFATAL(witness_stack.size() == 1);
        result.push_kv("witness", HexStr(witness_stack[0]));
    }
    return result;
}

// Extends the header object with sizes, the coinbase summary and the transactions. The block has
// to be the one that blockindex describes, since header fields come from the index and the rest
// from the block. Undo data is read from disk for the two detailed levels alone, so listing ids
// stays cheap.
UniValue blockToJSON(node::BlockManager& blockman, const CBlock& block, const CBlockIndex& tip,
                     const CBlockIndex& blockindex, TxVerbosity verbosity, const uint256& pow_limit)
{
    UniValue result{blockheaderToJSON(tip, blockindex, pow_limit)};
    const size_t stripped{GetSerializeSize(TX_SER_NO_WITNESS(block))};
    const size_t size{GetSerializeSize(TX_SER_WITH_WITNESS(block))};
    result.push_kv("strippedsize", uint64_t{stripped});
    result.push_kv("size", uint64_t{size});
    // By BIP 141 a byte outside the witness weighs four units and a witness byte one. The full
    // size already counts each byte once, so the stripped size is added three more times: 200
    // stripped bytes in a block of 300 give 200 * 3 + 300 = 900.
    result.push_kv("weight", uint64_t{stripped * (WITNESS_SCALE_FACTOR - 1) + size});
    // The check has to come before the first transaction is dereferenced for the coinbase summary.
    CHECK_NONFATAL(!block.vtx.empty());
    result.push_kv("coinbase_tx", coinbaseTxToJSON(*block.vtx[0]));

    UniValue txs(UniValue::VType::Array);
    txs.reserve(block.vtx.size());
    // There is no default branch, so a compiler that checks enum switches can point here when a
    // new verbosity is added.
    switch (verbosity) {
    case TxVerbosity::SHOW_IDS:
        for (const CTransactionRef& tx : block.vtx) txs.push_back(tx->GetHash().GetHex());
        break;
    case TxVerbosity::SHOW_DETAILS:
    case TxVerbosity::SHOW_DETAILS_WITH_PREVOUT: {
        CBlockUndo blockUndo;
        // The index flags are read under cs_main in two brief locks, and the undo file is then
        // read without it. Serialising a large block would otherwise block validation for the
        // whole time.
        const bool is_not_pruned{WITH_LOCK(::cs_main, return !blockman.IsBlockPruned(blockindex))};
        const bool have_undo{is_not_pruned && WITH_LOCK(::cs_main, return blockindex.nStatus & BLOCK_HAVE_UNDO)};
        // Missing undo data is fine and merely leaves out fees and prevouts. Undo data that is
        // marked as present but can't be read is an error instead, so the caller never mistakes a
        // failed read for a block that has none.
        if (have_undo && !blockman.ReadBlockUndo(blockUndo, blockindex)) {
            throw JSONRPCError(RPC_ERR_INTERNAL, "Undo data expected but can't be read. This could be due to disk corruption or a conflict with a pruning event.");
        }
        for (size_t i = 0; i < block.vtx.size(); ++i) {
            const CTransactionRef& tx{block.vtx[i]};
            // The coinbase has no undo record.
            const CTxUndo* txundo{(have_undo && i > 0) ? &blockUndo.vtxundo.at(i - 1) : nullptr};
            UniValue objTx(UniValue::VType::Object);
            TxToUniv(*tx, /*block_hash=*/uint256(), objTx, /*include_hex=*/true, txundo, verbosity);
            txs.push_back(std::move(objTx));
        }
        break;
    }
    }
    result.push_kv("tx", std::move(txs));
    return result;
}

// Gives the height of the last pruned block on the chain, or nothing if blocks are there from
// height 1 up. It reads status flags, so the caller has to hold cs_main. The value is the end of
// the missing range, and code that wants the first block still available adds one.
std::optional<int> GetPruneHeight(const node::BlockManager& blockman, const CChain& chain)
{
    // The count starts at height 1 because the genesis block has no undo data and would otherwise
    // look pruned. A chain with just the genesis block has no entry at 1, and the next check then
    // returns no value.
    const CBlockIndex* first_block{chain[1]};
    const CBlockIndex* chain_tip{chain.Tip()};
    if (!first_block || !chain_tip) return std::nullopt;
    // A tip lacking data or undo counts the whole chain as pruned.
    if (!(chain_tip->nStatus & BLOCK_HAVE_DATA) || !(chain_tip->nStatus & BLOCK_HAVE_UNDO)) return chain_tip->nHeight;
    // Looks back from the tip for the start of the unbroken run of blocks that have both data and
    // undo, and goes no lower than height 1. Both flags are demanded because a block without undo
    // data can't be disconnected. The tip was just seen to have both, so the run holds at least
    // one block.
    const CBlockIndex& first_unpruned{*CHECK_NONFATAL(blockman.GetFirstBlock(*chain_tip, BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO, first_block))};
    if (&first_unpruned == first_block) return std::nullopt;
    // If the run starts at height 501, the parent at 500 is the last pruned block and 500 is
    // returned. The run does not start at height 1 here, so a parent must exist.
    return CHECK_NONFATAL(first_unpruned.pprev)->nHeight;
}

// Marks a block as invalid and moves the node to the best chain that remains. It returns normally
// only if both steps succeeded; otherwise it throws a JSON-RPC error. The caller must not hold
// cs_main, as the two steps run outside the lock taken for the lookup.
void InvalidateBlockByHash(ChainstateManager& chainman, const uint256& block_hash)
{
    CBlockIndex* pblockindex;
    {
        LOCK(cs_main);
        pblockindex = chainman.m_blockman.LookupBlockIndex(block_hash);
        if (!pblockindex) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Block not found");
    }
    BlockValidationState state;
    const bool invalidated{chainman.ActiveChainstate().InvalidateBlock(state, pblockindex)};
    // A replacement chain is activated only if the invalidation left the state valid, so the first
    // error is kept and not overwritten. The one check that follows then covers both steps.
    if (state.IsValid()) chainman.ActiveChainstate().ActivateBestChain(state);
    if (!state.IsValid()) throw JSONRPCError(RPC_ERR_DATABASE, state.ToString());
    // Cut short (shutdown) without a reason: still not done, so not a success.
    if (!invalidated) throw JSONRPCError(RPC_ERR_DATABASE, "Block invalidation did not complete");
}

// Clears failure marks and then has the node choose its best chain again. Clearing alone would
// only change the index: the active chain stays as it was until ActivateBestChain has run.
void ReconsiderBlockByHash(ChainstateManager& chainman, const uint256& block_hash)
{
    {
        LOCK(cs_main);
        CBlockIndex* pblockindex = chainman.m_blockman.LookupBlockIndex(block_hash);
        if (!pblockindex) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Block not found");
        // The flags and the best header are updated under the same lock. A branch that was shut
        // out may now hold the header with the most work, and nobody should see cleared flags
        // together with the old best header.
        chainman.ActiveChainstate().ResetBlockFailureFlags(pblockindex);
        chainman.RecalculateBestHeader();
    }
    BlockValidationState state;
    // Activation can connect many blocks, so it starts after the lock scope has closed. An error
    // here does not bring the failure marks back.
    chainman.ActiveChainstate().ActivateBestChain(state);
    if (!state.IsValid()) throw JSONRPCError(RPC_ERR_DATABASE, state.ToString());
}

// Returns quietly if the wanted data is marked as stored and throws the fitting RPC error if not.
// The flags it reads can change while blocks arrive or are pruned, so the callers here hold
// cs_main around it. The answer covers just that moment and does not promise that a later disk
// read will work.
void CheckBlockDataAvailability(const node::BlockManager& blockman, const CBlockIndex& blockindex, bool check_for_undo)
{
    // Block data and undo data have separate flags because a block can have one without the other:
    // a block that was downloaded but never connected has data and no undo.
    const uint32_t flag{check_for_undo ? uint32_t{BLOCK_HAVE_UNDO} : uint32_t{BLOCK_HAVE_DATA}};
    if (blockindex.nStatus & flag) return;
    // Pruning is tested first because it is the more exact reason. The messages after it are for
    // data that was never there, so the user can tell a deleted block from one not yet downloaded.
    if (blockman.IsBlockPruned(blockindex)) {
        throw JSONRPCError(RPC_ERR_GENERAL, tinyformat::format("%s not available (pruned data)", check_for_undo ? "Undo data" : "Block"));
    }
    if (check_for_undo) throw JSONRPCError(RPC_ERR_GENERAL, "Undo data not available");
    throw JSONRPCError(RPC_ERR_GENERAL, "Block not available (not fully downloaded)");
}

// Returns a parsed block or throws, so callers need no check for an empty result. The flag is
// tested under cs_main and the file is read without it; should pruning remove the file in between,
// ReadBlock fails and the caller gets an ordinary RPC error.
CBlock GetBlockChecked(node::BlockManager& blockman, const CBlockIndex& blockindex)
{
    {
        LOCK(cs_main);
        CheckBlockDataAvailability(blockman, blockindex, /*check_for_undo=*/false);
    }
    CBlock block;
    if (!blockman.ReadBlock(block, blockindex)) throw JSONRPCError(RPC_ERR_GENERAL, "Block not found on disk");
    return block;
}

UninitializedBytes GetRawBlockChecked(node::BlockManager& blockman, const CBlockIndex& blockindex)
{
    // The file position starts out as the null position and is filled in under the lock, because
    // the position fields in the index belong to the state that cs_main protects. The read below
    // then works from this private copy.
    FlatFilePos pos;
    {
        LOCK(cs_main);
        CheckBlockDataAvailability(blockman, blockindex, /*check_for_undo=*/false);
        if (blockindex.nStatus & BLOCK_HAVE_DATA) pos = FlatFilePos{blockindex.nFile, blockindex.nDataPos};
    }
    // The bytes are returned as stored and are not parsed, which spares the cost when the caller
    // just wants hex or binary. A failed read gives an empty result and becomes an error in the
    // next line.
    auto data{blockman.ReadRawBlock(pos)};
    if (!data) throw JSONRPCError(RPC_ERR_GENERAL, "Block not found on disk");
    // The buffer is moved out of the result holder, so a block of several megabytes is not copied
    // on its way to the caller.
    return std::move(*data);
}

CBlockUndo GetUndoChecked(node::BlockManager& blockman, const CBlockIndex& blockindex)
{
    // The genesis block spends nothing.
    if (blockindex.nHeight == 0) return CBlockUndo{};
    {
        LOCK(cs_main);
        // This tests the undo flag and not the data flag, so a block whose data is on disk can
        // still be refused here.
        CheckBlockDataAvailability(blockman, blockindex, /*check_for_undo=*/true);
    }
    CBlockUndo undo;
    if (!blockman.ReadBlockUndo(undo, blockindex)) throw JSONRPCError(RPC_ERR_GENERAL, "Can't read undo data from disk");
    return undo;
}

RPCHelpMan getblockchaininfo()
{
    // The option is read once and then used for both the schema and the reply, through the capture
    // in the lambda. The two can therefore not disagree on whether warnings are a string or an
    // array.
    const bool deprecated_warnings{IsDeprecatedRPCEnabled("warnings")};
    RPCResult warnings{deprecated_warnings
                           ? RPCResult{RPCResult::Type::STR, "warnings", "any network and blockchain warnings (DEPRECATED)"}
                           : RPCResult{RPCResult::Type::ARR, "warnings",
                                       "any network and blockchain warnings (run with `-deprecatedrpc=warnings` to return the latest warning as a single string)",
                                       {{RPCResult::Type::STR, "", "warning"}}}};
    return RPCHelpMan{
        "getblockchaininfo",
        "Returns an object containing various state info regarding blockchain processing.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "chain", "current network name (main, test, testnet4, signet, regtest)"},
                      {RPCResult::Type::NUM, "blocks", "the height of the most-work fully-validated chain. The genesis block has height 0"},
                      {RPCResult::Type::NUM, "headers", "the current number of headers we have validated"},
                      {RPCResult::Type::STR, "bestblockhash", "the hash of the currently best block"},
                      {RPCResult::Type::STR_HEX, "bits", "nBits: compact representation of the block difficulty target"},
                      {RPCResult::Type::STR_HEX, "target", "The difficulty target"},
                      {RPCResult::Type::NUM, "difficulty", "the current difficulty"},
                      {RPCResult::Type::NUM_TIME, "time", "The block time expressed in " + UNIX_EPOCH_TIME},
                      {RPCResult::Type::NUM_TIME, "mediantime", "The median block time expressed in " + UNIX_EPOCH_TIME},
                      {RPCResult::Type::NUM, "verificationprogress", "estimate of verification progress [0..1]"},
                      {RPCResult::Type::BOOL, "initialblockdownload", "(debug information) estimate of whether this node is in Initial Block Download mode"},
                      {RPCResult::Type::STR_HEX, "chainwork", "total amount of work in active chain, in hexadecimal"},
                      {RPCResult::Type::NUM, "size_on_disk", "the estimated size of the block and undo files on disk"},
                      {RPCResult::Type::BOOL, "pruned", "if the blocks are subject to pruning"},
                      {RPCResult::Type::NUM, "pruneheight", /*optional=*/true, "the first block unpruned, all previous blocks were pruned (only present if pruning is enabled)"},
                      {RPCResult::Type::BOOL, "automatic_pruning", /*optional=*/true, "whether automatic pruning is enabled (only present if pruning is enabled)"},
                      {RPCResult::Type::NUM, "prune_target_size", /*optional=*/true, "the target size used by pruning (only present if automatic pruning is enabled)"},
                      {RPCResult::Type::STR_HEX, "signet_challenge", /*optional=*/true, "the block challenge (aka. block script), in hexadecimal (only present if the current network is a signet)"},
                      std::move(warnings),
                  }},
        RPCExamples{HelpExampleCli("getblockchaininfo", "") + HelpExampleRpc("getblockchaininfo", "")},
        [deprecated_warnings](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            // One lock spans the whole reply, so height, hash, difficulty and prune height
            // describe the same tip. Taking it per field could mix values from before and after a
            // new block.
            LOCK(cs_main);
            Chainstate& active_chainstate = chainman.ActiveChainstate();
            const CBlockIndex* tip{CHECK_NONFATAL(active_chainstate.m_chain.Tip())};
            const CChainParams& params{chainman.GetParams()};
            UniValue obj(UniValue::VType::Object);
            obj.push_kv("chain", ChainTypeToString(params.GetNetworkType()));
            obj.push_kv("blocks", tip->nHeight);
            // This may exceed the block height while blocks are still being downloaded, as headers
            // arrive first. -1 means that no best header is known.
            obj.push_kv("headers", chainman.m_best_header ? chainman.m_best_header->nHeight : -1);
            obj.push_kv("bestblockhash", tip->GetBlockHash().GetHex());
            obj.push_kv("bits", tinyformat::format("%08x", tip->nBits));
            obj.push_kv("target", GetTarget(*tip, chainman.GetConsensus().powLimit).GetHex());
            obj.push_kv("difficulty", GetDifficulty(*tip));
            obj.push_kv("time", int64_t{tip->nTime});
            obj.push_kv("mediantime", int64_t{tip->GetMedianTimePast()});
            obj.push_kv("verificationprogress", chainman.GuessVerificationProgress(tip));
            obj.push_kv("initialblockdownload", chainman.IsInitialBlockDownload());
            obj.push_kv("chainwork", tip->nChainWork.GetHex());
            obj.push_kv("size_on_disk", chainman.m_blockman.CalculateCurrentUsage());
            obj.push_kv("pruned", chainman.m_blockman.IsPruneMode());
            if (chainman.m_blockman.IsPruneMode()) {
                // These keys are present on a pruning node alone, which spares other nodes the
                // walk along the chain.
                const std::optional<int> prune_height{GetPruneHeight(chainman.m_blockman, active_chainstate.m_chain)};
                // GetPruneHeight names the last pruned block while this field names the first one
                // kept, hence the one added: 500 becomes 501. If nothing has been pruned, the
                // field is 0, as the genesis block is then the first one available.
                obj.push_kv("pruneheight", prune_height ? *prune_height + 1 : 0);
                const uint64_t target{chainman.m_blockman.GetPruneTarget()};
                // All ones stands for manual pruning only.
                const bool automatic{target != std::numeric_limits<uint64_t>::max()};
                obj.push_kv("automatic_pruning", automatic);
                if (automatic) obj.push_kv("prune_target_size", target);
            }
            if (params.GetNetworkType() == ChainType::SIGNET) {
                obj.push_kv("signet_challenge", HexStr(chainman.GetConsensus().signet_challenge));
            }
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            obj.push_kv("warnings", node::GetWarningsForRpc(*CHECK_NONFATAL(node.warnings), deprecated_warnings));
            return obj;
        }};
}

namespace {

// The deployment object's schema, shared by every deployment.
const std::vector<RPCResult>& DeploymentResults()
{
    // The list is built on the first call and lives until the program ends, so the returned
    // reference stays valid and the order in which source files are initialised plays no part.
    static const std::vector<RPCResult> results{
        {RPCResult::Type::STR, "type", "one of \"buried\", \"bip9\""},
        {RPCResult::Type::NUM, "height", /*optional=*/true, "height of the first block which the rules are or will be enforced (only for \"buried\" type, or \"bip9\" type with \"active\" status)"},
        {RPCResult::Type::BOOL, "active", "true if the rules are enforced for the mempool and the next block"},
        {RPCResult::Type::OBJ, "bip9", /*optional=*/true, "status of bip9 softforks (only for \"bip9\" type)",
         {
             {RPCResult::Type::NUM, "bit", /*optional=*/true, "the bit (0-28) in the block version field used to signal this softfork (only for \"started\" and \"locked_in\" status)"},
             {RPCResult::Type::NUM_TIME, "start_time", "the minimum median time past of a block at which the bit gains its meaning"},
             {RPCResult::Type::NUM_TIME, "timeout", "the median time past of a block at which the deployment is considered failed if not yet locked in"},
             {RPCResult::Type::NUM, "min_activation_height", "minimum height of blocks for which the rules may be enforced"},
             {RPCResult::Type::STR, "status", "status of deployment at specified block (one of \"defined\", \"started\", \"locked_in\", \"active\", \"failed\")"},
             {RPCResult::Type::NUM, "since", "height of the first block to which the status applies"},
             {RPCResult::Type::STR, "status_next", "status of deployment at the next block"},
             {RPCResult::Type::OBJ, "statistics", /*optional=*/true, "numeric statistics about signalling for a softfork (only for \"started\" and \"locked_in\" status)",
              {
                  {RPCResult::Type::NUM, "period", "the length in blocks of the signalling period"},
                  {RPCResult::Type::NUM, "threshold", /*optional=*/true, "the number of blocks with the version bit set required to activate the feature (only for \"started\" status)"},
                  {RPCResult::Type::NUM, "elapsed", "the number of blocks elapsed since the beginning of the current period"},
                  {RPCResult::Type::NUM, "count", "the number of blocks with the version bit set in the current period"},
                  {RPCResult::Type::BOOL, "possible", /*optional=*/true, "returns false if there are not enough blocks left in this period to pass activation threshold (only for \"started\" status)"},
              }},
             {RPCResult::Type::STR, "signalling", /*optional=*/true, "indicates blocks that signalled with a # and blocks that did not with a -"},
         }},
    };
    return results;
}

// Adds a deployment whose activation height is fixed in the chain parameters. Nothing about
// signalling has to be looked up: comparing heights is enough, which also makes the result correct
// for blocks far back in the chain.
void PushBuried(UniValue& deployments, const CBlockIndex& block, const Consensus::Params& params,
                Consensus::BuriedDeployment dep)
{
    const int height{params.DeploymentHeight(dep)};
    // The largest int stands for a deployment without an activation height on this network. It is
    // left out of the reply altogether, not listed as inactive.
    if (height == std::numeric_limits<int>::max()) return;
    UniValue rv(UniValue::VType::Object);
    rv.push_kv("type", "buried");
    // The question is whether the rules hold for the block that comes after this one, so one is
    // added. With an activation height of 100, block 99 already reports true and block 98 reports
    // false.
    rv.push_kv("active", block.nHeight + 1 >= height);
    rv.push_kv("height", height);
    deployments.push_kv(DeploymentName(dep), std::move(rv));
}

// Adds a deployment that is decided by miners' version bits. Its state is not stored in the block
// but derived from the signalling in the periods before it, which the version bits cache does in
// one call. The caller holds cs_main while this runs.
void PushBip9(UniValue& deployments, const CBlockIndex& block, ChainstateManager& chainman,
              Consensus::DeploymentPosition id)
{
    const Consensus::Params& params{chainman.GetConsensus()};
    const Consensus::BIP9Deployment& dep{params.deployments[id]};
    if (dep.nStartTime == Consensus::BIP9Deployment::START_NEVER_ACTIVE) return;
    const BIP9Info info{chainman.m_versionbitscache.Info(block, params, id)};

    UniValue bip9(UniValue::VType::Object);
    // Statistics exist just for the states in which the bit carries a meaning, so their presence
    // also decides whether the bit number is shown. The field would mislead once the bit is free
    // for other uses.
    if (info.stats) bip9.push_kv("bit", dep.bit);
    bip9.push_kv("start_time", dep.nStartTime);
    bip9.push_kv("timeout", dep.nTimeout);
    bip9.push_kv("min_activation_height", dep.min_activation_height);
    bip9.push_kv("status", info.current_state);
    bip9.push_kv("since", info.since);
    bip9.push_kv("status_next", info.next_state);
    if (info.stats) {
        UniValue stats(UniValue::VType::Object);
        stats.push_kv("period", info.stats->period);
        stats.push_kv("elapsed", info.stats->elapsed);
        stats.push_kv("count", info.stats->count);
        // Tells signalling that still counts from signalling that no longer decides anything.
        // After lock-in there is no threshold to report and both fields are dropped. A period that
        // can no longer reach its threshold still has one above zero, so "possible" is then shown
        // as false.
        if (info.stats->threshold > 0 || info.stats->possible) {
            stats.push_kv("threshold", info.stats->threshold);
            stats.push_kv("possible", info.stats->possible);
        }
        bip9.push_kv("statistics", std::move(stats));
        std::string signalling;
        signalling.reserve(info.signalling_blocks.size());
        // One character is added for each block of the period so far: a block that signalled, one
        // that did not and another that did give "#-#". The length thus equals the number of
        // elapsed blocks.
        for (const bool s : info.signalling_blocks) signalling += s ? '#' : '-';
        bip9.push_kv("signalling", std::move(signalling));
    }

    UniValue rv(UniValue::VType::Object);
    rv.push_kv("type", "bip9");
    // An activation height can be known before the rules apply, so having one is not the same as
    // being active. The comparison again asks about the next block: with activation at 2016, block
    // 2015 reports true and block 2014 false, both with the height shown.
    if (info.active_since) {
        rv.push_kv("height", *info.active_since);
        rv.push_kv("active", block.nHeight + 1 >= *info.active_since);
    } else {
        rv.push_kv("active", false);
    }
    rv.push_kv("bip9", std::move(bip9));
    deployments.push_kv(DeploymentName(id), std::move(rv));
}

RPCHelpMan getblockfrompeer()
{
    return RPCHelpMan{
        "getblockfrompeer",
        "Attempt to fetch block from a given peer.\n\n"
        "We must have the header for this block, e.g. using submitheader.\n"
        "The block will not have any undo data which can limit the usage of the block data in a context where the undo data is needed.\n"
        "Subsequent calls for the same block may cause the response from the previous peer to be ignored.\n"
        "Peers generally ignore requests for a stale block that they never fully verified, or one that is more than a month old.\n"
        "When a peer does not respond with a block, we will disconnect.\n"
        "Note: The block could be re-pruned as soon as it is received.\n\n"
        "Returns an empty JSON object if the request was successfully scheduled.",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The block hash to try to fetch"},
            {"peer_id", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The peer to fetch it from (see getpeerinfo for peer IDs)"},
        },
        RPCResult{RPCResult::Type::OBJ, "", /*optional=*/false, "", {}},
        RPCExamples{HelpExampleCli("getblockfrompeer", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\" 0") +
                    HelpExampleRpc("getblockfrompeer", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\", 0")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node = EnsureAnyNodeContext(request.context);
            ChainstateManager& chainman = EnsureChainman(node);
            PeerManager& peerman = EnsurePeerman(node);

            const uint256 block_hash{ParseHashValue(request.params[0], "blockhash")};
            // The id is read as a 64-bit number. Whether such a peer is connected is not checked
            // here; FetchBlock reports that through its error.
            const NodeId peer_id{request.params[1].get_int<int64_t>()};

            // The block can be requested only if its header is already in the index, since the
            // request and the checks below work on that entry. The lock is taken briefly at each
            // step because the handler goes on to call the peer manager, and a result from one
            // step may be out of date by the next.
            const CBlockIndex* const index = WITH_LOCK(cs_main, return chainman.m_blockman.LookupBlockIndex(block_hash););
            if (!index) throw JSONRPCError(RPC_ERR_GENERAL, "Block header missing");

            // A pruning node would throw a block above its tip away again before it could be connected.
            if (chainman.m_blockman.IsPruneMode() &&
                index->nHeight > WITH_LOCK(cs_main, return chainman.ActiveChain().Height())) {
                throw JSONRPCError(RPC_ERR_GENERAL, "In prune mode, only blocks that the node has already synced previously can be fetched from a peer");
            }
            // The flag can change whenever a block arrives, so it is read under the lock. A pruned
            // block has lost this flag, and that makes it possible to fetch it again.
            if (WITH_LOCK(cs_main, return index->nStatus & BLOCK_HAVE_DATA)) {
                throw JSONRPCError(RPC_ERR_GENERAL, "Block already downloaded");
            }
            // Success means that the request was scheduled, not that the block has arrived. A
            // caller has to look later, for instance with getblock, to see whether the peer
            // answered. On failure the peer manager's own text is passed on.
            if (const auto res{peerman.FetchBlock(peer_id, *index)}; !res) {
                throw JSONRPCError(RPC_ERR_GENERAL, res.error());
            }
            return UniValue{UniValue::VType::Object};
        }};
}

// Shared by the wait commands below so that their description of timeouts and shutdown stays the
// same.
const std::string WAIT_HELP_TAIL{
    "\nReturns the current block on timeout or exit.\n"
    "\nMake sure to use no RPC timeout (veltrix-cli -rpcclienttimeout=0)"};

RPCArg WaitTimeoutArg()
{
    return {"timeout", RPCArg::Type::NUM, RPCArg::Default{0}, "Time in milliseconds to wait for a response. 0 indicates no timeout."};
}

RPCResult WaitResult()
{
    return RPCResult{RPCResult::Type::OBJ, "", "",
                     {
                         {RPCResult::Type::STR_HEX, "hash", "The blockhash"},
                         {RPCResult::Type::NUM, "height", "Block height"},
                     }};
}

// Reads the timeout shared by the wait commands, in milliseconds. A missing or null value becomes
// 0, which the callers treat as no limit and not as an immediate return. Negative values are
// refused, because added to the current time they would put the deadline in the past.
int ReadWaitTimeout(const UniValue& param)
{
    const int timeout{param.is_null() ? 0 : param.get_int<int>()};
    if (timeout < 0) throw JSONRPCError(RPC_ERR_GENERAL, "Negative timeout");
    return timeout;
}

UniValue TipToJSON(const interfaces::BlockRef& tip)
{
    UniValue ret(UniValue::VType::Object);
    ret.push_kv("hash", tip.hash.GetHex());
    ret.push_kv("height", tip.height);
    return ret;
}

// Waits until `done` holds for the tip, the deadline fixed on entry passes
// or the node shuts down, and reports the last tip seen.
template <typename Done>
UniValue WaitForTip(const JSONRPCRequest& request, int timeout, Done done)
{
    node::NodeContext& node = EnsureAnyNodeContext(request.context);
    interfaces::Mining& miner = EnsureMining(node);
    // The tip is read before the first test, so a condition that already holds is answered at once
    // without any waiting.
    std::optional<interfaces::BlockRef> tip{miner.getTip()};
    CHECK_NONFATAL(tip);
    // With a timeout of 0 the deadline equals the present moment, but it is then never looked at,
    // since both its uses sit in the branch for a nonzero timeout.
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::milliseconds{timeout}};
    while (!done(*tip)) {
        std::optional<interfaces::BlockRef> next;
        if (timeout) {
            const auto now{std::chrono::steady_clock::now()};
            if (now >= deadline) break;
            // Each wait gets only the time that is left. With a timeout of 1000 ms and a new tip
            // after 400 ms that does not fit, the next wait lasts 600 ms. Passing the full timeout
            // each time would let a steady flow of blocks extend the call without end.
            next = miner.waitTipChanged(tip->hash, std::chrono::duration<double, std::milli>{deadline - now}.count());
        } else {
            next = miner.waitTipChanged(tip->hash);
        }
        // No value means that the wait was ended without a tip to report, so the loop stops with
        // the last one seen. If a wait runs out and hands back an unchanged tip, the loop goes
        // round once more and the deadline check ends it.
        if (!next) break;
        tip = next;
    }
    return TipToJSON(*tip);
}

RPCHelpMan waitfornewblock()
{
    return RPCHelpMan{
        "waitfornewblock",
        "Waits for any new block and returns useful info about it.\n" + WAIT_HELP_TAIL,
        {
            WaitTimeoutArg(),
            {"current_tip", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, "Method waits for the chain tip to differ from this."},
        },
        WaitResult(),
        RPCExamples{HelpExampleCli("waitfornewblock", "1000") + HelpExampleRpc("waitfornewblock", "1000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const int timeout{ReadWaitTimeout(request.params[0])};
            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            interfaces::Mining& miner = EnsureMining(node);
            const std::optional<interfaces::BlockRef> tip{miner.getTip()};
            CHECK_NONFATAL(tip);
            // Without the argument the call waits for a change from the tip as it is now. A client
            // that passes the last hash it saw closes the gap between two calls: if a block
            // arrived in between, the tip already differs and the answer comes immediately.
            const uint256 current{request.params[1].is_null() ? tip->hash : ParseHashValue(request.params[1], "current_tip")};
            // A single wait is enough, because any change of tip counts, so the loop in WaitForTip
            // is not needed. The zero that means "no limit" is replaced by the largest double,
            // since passed on as it is it would mean no waiting time at all.
            const std::optional<interfaces::BlockRef> block{
                miner.waitTipChanged(current, timeout ? double(timeout) : std::numeric_limits<double>::max())};
            // If the wait brings back nothing, the tip read at the start is reported, so the reply
            // has the same form in each case. The caller compares hashes to see whether anything
            // new came.
            return TipToJSON(block ? *block : *tip);
        }};
}

RPCHelpMan waitforblock()
{
    return RPCHelpMan{
        "waitforblock",
        "Waits for a specific new block and returns useful info about it.\n" + WAIT_HELP_TAIL,
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "Block hash to wait for."},
            WaitTimeoutArg(),
        },
        WaitResult(),
        RPCExamples{HelpExampleCli("waitforblock", "\"0000000000079f8ef3d2c688c244eb7a4570b24c9ed7b4a8c619eb02596f8862\" 1000") +
                    HelpExampleRpc("waitforblock", "\"0000000000079f8ef3d2c688c244eb7a4570b24c9ed7b4a8c619eb02596f8862\", 1000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint256 target{ParseHashValue(request.params[0], "blockhash")};
            const int timeout{ReadWaitTimeout(request.params[1])};
            // The condition is that the block is the tip, not merely that it is on the chain. A
            // block that already has others on top of it does not satisfy it, and the call then
            // goes on until the timeout or shutdown.
            return WaitForTip(request, timeout, [&](const interfaces::BlockRef& tip) { return tip.hash == target; });
        }};
}

RPCHelpMan waitforblockheight()
{
    return RPCHelpMan{
        "waitforblockheight",
        "Waits for (at least) block height and returns the height and hash\nof the current tip.\n" + WAIT_HELP_TAIL,
        {
            {"height", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "Block height to wait for."},
            WaitTimeoutArg(),
        },
        WaitResult(),
        RPCExamples{HelpExampleCli("waitforblockheight", "100 1000") + HelpExampleRpc("waitforblockheight", "100, 1000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const int height{request.params[0].get_int<int>()};
            const int timeout{ReadWaitTimeout(request.params[1])};
            // Uses "at least" because the tip can move up by several blocks between two looks, and
            // a test for equality could miss the wanted height. With the tip at 100, a request for
            // 90 returns at once and reports block 100, not block 90.
            return WaitForTip(request, timeout, [&](const interfaces::BlockRef& tip) { return tip.height >= height; });
        }};
}

} // namespace

// Reports the consensus deployments as seen from one block, the tip by default. It is not in the
// unnamed namespace, unlike many of the handlers here, so other source files can link to it. One
// lock covers the lookup and the derivation, as the version bits walk the index backwards.
RPCHelpMan getdeploymentinfo()
{
    return RPCHelpMan{
        "getdeploymentinfo",
        "Returns an object containing various state info regarding deployments of consensus changes.",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Default{"hash of current chain tip"},
             "The block hash at which to query deployment state"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "hash", "requested block hash (or tip)"},
                      {RPCResult::Type::NUM, "height", "requested block height (or tip)"},
                      {RPCResult::Type::ARR, "script_flags", "script verify flags for the block",
                       {{RPCResult::Type::STR, "flag", "a script verify flag"}}},
                      {RPCResult::Type::OBJ_DYN, "deployments", "",
                       {{RPCResult::Type::OBJ, "xxxx", "name of the deployment", DeploymentResults()}}},
                  }},
        RPCExamples{HelpExampleCli("getdeploymentinfo", "") + HelpExampleRpc("getdeploymentinfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            LOCK(cs_main);
            const Chainstate& active_chainstate = chainman.ActiveChainstate();
            const CBlockIndex* blockindex;
            // No parameters and an explicit null both select the tip. A hash may also name a block
            // off the active chain; the state is then worked out along that block's own ancestors.
            if (request.params.empty() || request.params[0].is_null()) {
                blockindex = CHECK_NONFATAL(active_chainstate.m_chain.Tip());
            } else {
                const uint256 hash{ParseHashValue(request.params[0], "blockhash")};
                blockindex = chainman.m_blockman.LookupBlockIndex(hash);
                if (!blockindex) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Block not found");
            }
            UniValue obj(UniValue::VType::Object);
            obj.push_kv("hash", blockindex->GetBlockHash().GetHex());
            obj.push_kv("height", blockindex->nHeight);
            UniValue flags(UniValue::VType::Array);
            // These flags apply to the chosen block itself, while "active" in the deployments
            // looks at the block after it. Just before an activation, a deployment can thus be
            // active although its script flag is not listed yet.
            for (const std::string& name : GetScriptFlagNames(GetBlockScriptFlags(*blockindex, chainman))) flags.push_back(name);
            obj.push_kv("script_flags", std::move(flags));
            const Consensus::Params& params{chainman.GetConsensus()};
            UniValue deployments(UniValue::VType::Object);
            // The deployments are listed by hand here and in the line for version bits below. A
            // new one does not show up in the reply until it is added to the list of its kind, and
            // the order here is the order in the output.
            for (const auto dep : {Consensus::BIP34, Consensus::DERSIG, Consensus::CLTV, Consensus::CSV, Consensus::SEGWIT}) {
                PushBuried(deployments, *blockindex, params, dep);
            }
            for (const auto id : {Consensus::TESTDUMMY, Consensus::TAPROOT}) PushBip9(deployments, *blockindex, chainman, id);
            obj.push_kv("deployments", std::move(deployments));
            return obj;
        }};
}

void RegisterBlockchainRPCCommands(CRPCTable& t)
{
    // The table receives pointers to these entries and not the entries themselves, so the array is
    // static and outlives this call. As a local array it would leave the table with dangling
    // pointers. Commands in the "hidden" category can be called like the others but are kept out
    // of the general help listing.
    static const CRPCCommand commands[]{
        {"blockchain", &getblockchaininfo},
        {"blockchain", &getchaintxstats},
        {"blockchain", &getblockstats},
        {"blockchain", &getbestblockhash},
        {"blockchain", &getblockcount},
        {"blockchain", &getblock},
        {"blockchain", &getblockfrompeer},
        {"blockchain", &getblockhash},
        {"blockchain", &getblockheader},
        {"blockchain", &getchaintips},
        {"blockchain", &getdifficulty},
        {"blockchain", &getdeploymentinfo},
        {"blockchain", &gettxout},
        {"blockchain", &gettxoutsetinfo},
        {"blockchain", &pruneblockchain},
        {"blockchain", &verifychain},
        {"blockchain", &preciousblock},
        {"blockchain", &scantxoutset},
        {"blockchain", &scanblocks},
        {"blockchain", &getdescriptoractivity},
        {"blockchain", &getblockfilter},
        {"blockchain", &dumptxoutset},
        {"blockchain", &loadtxoutset},
        {"blockchain", &getchainstates},
        {"hidden", &invalidateblock},
        {"hidden", &reconsiderblock},
        {"blockchain", &waitfornewblock},
        {"blockchain", &waitforblock},
        {"blockchain", &waitforblockheight},
        {"hidden", &syncwithvalidationinterfacequeue},
    };
    for (const auto& c : commands) t.appendCommand(c.name, &c);
}
