// Merkle trees over transaction ids: the block's transaction-id root, the
// witness root committed in the coinbase, and the branch of one leaf.
//
// A level with an odd count pairs its last hash with itself, so a block
// whose last transactions are repeated has the same root as the honest one.
// ComputeMerkleRoot's mutation flag reports any equal adjacent pair at any
// level; the block check rejects such a block without marking the honest
// block with the same root invalid.
//
// Pure functions; reentrant.
#ifndef VELTRIX_CONSENSUS_MERKLE_H
#define VELTRIX_CONSENSUS_MERKLE_H

#include <primitives/block.h>
#include <uint256.h>

#include <cstdint>
#include <vector>

// The root of hashes (consumed; hashed level by level in place), all zero
// for none. When mutated is given it is set to whether an equal adjacent
// pair appeared at any level.
uint256 ComputeMerkleRoot(std::vector<uint256> hashes, bool* mutated = nullptr);

// The root of the txids of vtx, in order.
uint256 BlockMerkleRoot(const CBlock& block, bool* mutated = nullptr);

// The root of the wtxids of vtx with the coinbase's leaf replaced by zero.
uint256 BlockWitnessMerkleRoot(const CBlock& block);

// Sibling hashes from the leaf level upward of the leaf at position (an
// empty path for a position past the end). Constant space; the root itself
// is not part of the path.
void MerklePathForLeaf(const std::vector<uint256>& leaves, uint32_t position, std::vector<uint256>& path);

// The branch of the transaction at position in the txid tree.
std::vector<uint256> TransactionMerklePath(const CBlock& block, uint32_t position);

#endif // VELTRIX_CONSENSUS_MERKLE_H
