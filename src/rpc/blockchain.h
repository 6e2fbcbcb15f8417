// Blockchain commands of the JSON-RPC server and the renderers that REST and
// the mining commands share with them.
#ifndef VELTRIX_RPC_BLOCKCHAIN_H
#define VELTRIX_RPC_BLOCKCHAIN_H

#include <core_io.h>
#include <json/univalue.h>
#include <uint256.h>
#include <util/vector.h>

#include <cstddef>
#include <optional>
#include <vector>

class CBlock;
class CBlockIndex;
class CBlockUndo;
class CChain;
class CRPCTable;
class RPCHelpMan;
class CTransaction;
class ChainstateManager;
namespace node {
class BlockManager;
} // namespace node

// Difficulty of the entry's nBits relative to 0x1d00ffff.
double GetDifficulty(const CBlockIndex& blockindex);

// A height on the active chain or any known block hash; throws the RPC error
// otherwise. Takes cs_main itself.
const CBlockIndex* ParseHashOrHeight(const UniValue& param, ChainstateManager& chainman);

// tip is the active tip as the caller read it; cs_main not needed.
UniValue blockheaderToJSON(const CBlockIndex& tip, const CBlockIndex& blockindex, const uint256& pow_limit);

UniValue coinbaseTxToJSON(const CTransaction& coinbase_tx);
// Called without cs_main; takes it briefly for the undo status.
UniValue blockToJSON(node::BlockManager& blockman, const CBlock& block, const CBlockIndex& tip,
                     const CBlockIndex& blockindex, TxVerbosity verbosity, const uint256& pow_limit);

// Throws -1 when the block's data (or undo data) is not stored. The caller
// holds cs_main.
void CheckBlockDataAvailability(const node::BlockManager& blockman, const CBlockIndex& blockindex, bool check_for_undo);
// These take cs_main only for the status test; the file is read without it.
CBlock GetBlockChecked(node::BlockManager& blockman, const CBlockIndex& blockindex);
UninitializedBytes GetRawBlockChecked(node::BlockManager& blockman, const CBlockIndex& blockindex);
CBlockUndo GetUndoChecked(node::BlockManager& blockman, const CBlockIndex& blockindex);

// Highest block above genesis lacking data or undo; none when all have both.
// The caller holds cs_main.
std::optional<int> GetPruneHeight(const node::BlockManager& blockman, const CChain& chain);

// Throw -5 for an unknown hash and -20 when the chain state refuses.
void InvalidateBlockByHash(ChainstateManager& chainman, const uint256& block_hash);
void ReconsiderBlockByHash(ChainstateManager& chainman, const uint256& block_hash);

void RegisterBlockchainRPCCommands(CRPCTable& t);

// The definitions that REST runs for "/rest/chaininfo" and
// "/rest/deploymentinfo".
RPCHelpMan getblockchaininfo();
RPCHelpMan getdeploymentinfo();

#endif // VELTRIX_RPC_BLOCKCHAIN_H
