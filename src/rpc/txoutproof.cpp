/*
 * Builds and checks proofs that transactions are part of a block. The first command settles on one
 * block, from a given hash, an unspent output or a transaction lookup, reads it from disk and
 * serializes a merkle proof for the requested txids as hex. The second parses that hex, recomputes
 * the merkle root and accepts the txids only if the block is on the active chain. Both take
 * cs_main for chain and index lookups; the first releases it between steps, so the block is read
 * from disk without the lock.
 */
#include <rpc/txoutproof.h>

#include <chain.h>
#include <coins.h>
#include <crypto/hex_base.h>
#include <index/txindex.h>
#include <merkleblock.h>
#include <node/blockstorage.h>
#include <node/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <streams.h>
#include <sync.h>
#include <validation.h>

#include <json/univalue.h>

#include <set>
#include <string>
#include <vector>

namespace {

RPCHelpMan gettxoutproof()
{
    return RPCHelpMan{
        "gettxoutproof",
        "Returns a hex-encoded proof that \"txid\" was included in a block.\n"
        "\nNOTE: By default this function only works sometimes. This is when there is an\n"
        "unspent output in the utxo for this transaction. To make it always work,\n"
        "you need to maintain a transaction index, using the -txindex command line option or\n"
        "specify the block in which the transaction is included manually (by blockhash).\n",
        {
            {"txids", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED, "The txids to filter",
             {
                 {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, "A transaction hash"},
             }},
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, "If specified, looks for txid in the block with this hash"},
        },
        RPCResult{RPCResult::Type::STR, "data", "A string that is a serialized, hex-encoded data for the proof."},
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            std::set<Txid> txids;
            const UniValue& txids_arg = request.params[0].get_array();
            if (txids_arg.empty()) throw JSONRPCError(RPC_ERR_PARAMETER, "Parameter 'txids' cannot be empty");
            for (const UniValue& t : txids_arg.get_values()) {
                const Txid txid = Txid::FromUint256(ParseHashValue(t, "txid"));
                // insert reports false for a txid already present, so a list of A, B, A is refused
                // at its third entry. The set sorts its entries, so "first" below means first in
                // set order, not in the request.
                if (!txids.insert(txid).second) {
                    throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid parameter, duplicated txid: " + t.get_str());
                }
            }

            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            // A given blockhash either sets this or throws. It can stay null only when the block
            // has to be found from the txids, and the transaction lookup below then takes over.
            const CBlockIndex* pblockindex = nullptr;
            if (!request.params[1].is_null()) {
                LOCK(cs_main);
                const uint256 hash_block = ParseHashValue(request.params[1], "blockhash");
                pblockindex = chainman.m_blockman.LookupBlockIndex(hash_block);
                if (!pblockindex) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Block not found");
            } else {
                LOCK(cs_main);
                Chainstate& active = chainman.ActiveChainstate();
                // The first txid with an unspent output names the block.
                for (const Txid& txid : txids) {
                    // The coin records the height of the block that created it, so a coin with
                    // nHeight 120 selects block 120 of the active chain. Coin and chain are read
                    // under one lock, or a reorganisation in between could pair the height with
                    // another block.
                    const Coin& coin = AccessByTxid(active.CoinsTip(), txid);
                    if (!coin.IsSpent()) {
                        pblockindex = active.m_chain[coin.nHeight];
                        break;
                    }
                }
            }

            if (!pblockindex) {
                // The locks above ended with their scopes, so cs_main is not held by this handler
                // during the wait.
                if (g_transaction_index) g_transaction_index->BlockUntilSyncedToCurrentChain();
                uint256 hash_block;
                // One txid is enough to name a block; the others are checked against that block
                // further down. A transaction found without a block hash counts as not yet in a
                // block.
                const CTransactionRef tx =
                    node::GetTransaction(nullptr, nullptr, *txids.begin(), chainman.m_blockman, hash_block);
                if (!tx || hash_block.IsNull()) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Transaction not yet in block");
                LOCK(cs_main);
                pblockindex = chainman.m_blockman.LookupBlockIndex(hash_block);
                if (!pblockindex) throw JSONRPCError(RPC_ERR_INTERNAL, "Transaction index corrupt");
            }

            {
                // Checked before the read, so unavailable block data is reported apart from a
                // general read failure.
                LOCK(cs_main);
                CheckBlockDataAvailability(chainman.m_blockman, *pblockindex, /*check_for_undo=*/false);
            }
            CBlock block;
            if (!chainman.m_blockman.ReadBlock(block, *pblockindex)) {
                throw JSONRPCError(RPC_ERR_INTERNAL, "Can't read block from disk");
            }

            // Since txids holds no duplicates, a full count means each one is in this block. With
            // three requested and two present, 2 differs from 3 and the call fails. This also
            // rejects txids spread over several blocks.
            size_t found = 0;
            for (const auto& tx : block.vtx) {
                if (txids.contains(tx->GetHash())) ++found;
            }
            if (found != txids.size()) {
                throw JSONRPCError(RPC_ERR_NOT_FOUND, "Not all transactions found in specified or retrieved block");
            }

            DataStream ssMB{};
            // Holds the block header and a partial merkle tree that marks the requested txids, the
            // same form verifytxoutproof reads back.
            const CMerkleBlock mb(block, txids);
            ssMB << mb;
            return HexStr(std::span{reinterpret_cast<const uint8_t*>(ssMB.data()), ssMB.size()});
        },
    };
}

RPCHelpMan verifytxoutproof()
{
    return RPCHelpMan{
        "verifytxoutproof",
        "Verifies that a proof points to a transaction in a block, returning the transaction it commits to\n"
        "and throwing an RPC error if the block is not in our best chain\n",
        {
            {"proof", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The hex-encoded proof generated by gettxoutproof"},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::STR_HEX, "txid",
                       "The txid(s) which the proof commits to, or empty array if the proof cannot be validated."},
                  }},
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::vector<unsigned char> bytes = ParseHexValue(request.params[0], "proof");
            SpanReader ssMB{bytes};
            CMerkleBlock merkleBlock;
            ssMB >> merkleBlock;

            UniValue res(UniValue::VType::Array);
            std::vector<Txid> vMatch;
            std::vector<unsigned int> vIndex;
            // Recomputes the root and fills vMatch on the way. A mismatch returns an empty array
            // rather than an error. A match shows only that tree and header agree; whether the
            // header belongs to the chain is settled below.
            if (merkleBlock.m_txn.ExtractMatches(vMatch, vIndex) != merkleBlock.m_header.hashMerkleRoot) return res;

            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            LOCK(cs_main);
            const CBlockIndex* pindex = chainman.m_blockman.LookupBlockIndex(merkleBlock.m_header.GetHash());
            // Knowing the block is not enough: one that has left the active chain is refused too.
            // A zero nTx means its transaction count is unknown, which would leave the comparison
            // below without a basis.
            if (!pindex || !chainman.ActiveChain().Contains(pindex) || pindex->nTx == 0) {
                throw JSONRPCError(RPC_ERR_NOT_FOUND, "Block not found in chain");
            }
            // The proof states its own transaction count, which the merkle root does not commit
            // to, so it must equal the count in the block index. For a block of 5 transactions, a
            // proof stating 4 returns an empty array.
            if (pindex->nTx == merkleBlock.m_txn.m_transactions) {
                for (const Txid& hash : vMatch) res.push_back(hash.GetHex());
            }
            return res;
        },
    };
}

} // namespace

void RegisterTxoutProofRPCCommands(CRPCTable& t)
{
    // Must outlive the call, as the table stores pointers into it. Registration has to come before
    // the server starts, because appendCommand refuses additions while it runs.
    static const CRPCCommand commands[]{
        {"blockchain", &gettxoutproof},
        {"blockchain", &verifytxoutproof},
    };
    for (const auto& c : commands) t.appendCommand(c.name, &c);
}
