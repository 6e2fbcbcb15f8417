// The chain interface and the types the node hands to its chain clients
// (wallets, indexes). Chain is the node's side, owned by the node context;
// a ChainClient is a component started and stopped with the node.
//
// BlockInfo is a flat, non-owning description of one block: whatever it
// points to belongs to the caller or to the block index and must outlive it.
#ifndef VELTRIX_INTERFACES_CHAIN_H
#define VELTRIX_INTERFACES_CHAIN_H

#include <cstdint>

class CBlock;
class CBlockUndo;
class uint256;

namespace interfaces {

struct BlockInfo {
    const uint256& hash;
    const uint256* prev_hash = nullptr;
    int height = -1;
    int file_number = -1;
    unsigned data_pos = 0;
    const CBlock* data = nullptr;
    const CBlockUndo* undo_data = nullptr;
    // Largest block time of the chain up to and including this block.
    unsigned max_time = 0;

    explicit BlockInfo(const uint256& hash) : hash(hash) {}
};

class Chain
{
public:
    virtual ~Chain() = default;
};

class ChainClient
{
public:
    virtual ~ChainClient() = default;
};

} // namespace interfaces

#endif // VELTRIX_INTERFACES_CHAIN_H
