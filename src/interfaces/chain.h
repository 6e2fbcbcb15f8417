// The chain interface and the types the node hands to its chain clients
// (wallets, indexes). Chain is the node's side, owned by the node context;
// a ChainClient is a component started and stopped with the node.
//
// BlockInfo is a flat, non-owning description of one block: whatever it
// points to belongs to the caller or to the block index and must outlive it.
// FoundBlock is a block lookup request: each builder names an output to fill;
// outputs not asked for are neither computed nor written.
// Chain is implemented by node::ChainImpl over a node context; its calls are
// thread-safe and take cs_main themselves (callers must not hold it).
#ifndef VELTRIX_INTERFACES_CHAIN_H
#define VELTRIX_INTERFACES_CHAIN_H

#include <uint256.h>

#include <cstdint>
#include <memory>

class CBlock;
class CBlockUndo;
struct CBlockLocator;

namespace node {
struct NodeContext;
} // namespace node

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

// A block named by hash and height.
struct BlockRef {
    uint256 hash;
    int height = -1;
};

class FoundBlock
{
public:
    FoundBlock& hash(uint256& hash) { m_hash = &hash; return *this; }
    FoundBlock& height(int& height) { m_height = &height; return *this; }
    FoundBlock& time(int64_t& time) { m_time = &time; return *this; }
    FoundBlock& maxTime(int64_t& max_time) { m_max_time = &max_time; return *this; }
    FoundBlock& mtpTime(int64_t& mtp_time) { m_mtp_time = &mtp_time; return *this; }
    FoundBlock& inActiveChain(bool& in_active_chain) { m_in_active_chain = &in_active_chain; return *this; }
    FoundBlock& locator(CBlockLocator& locator) { m_locator = &locator; return *this; }
    FoundBlock& nextBlock(const FoundBlock& next_block) { m_next_block = &next_block; return *this; }
    FoundBlock& data(CBlock& data) { m_data = &data; return *this; }

    uint256* m_hash = nullptr;
    int* m_height = nullptr;
    int64_t* m_time = nullptr;
    int64_t* m_max_time = nullptr;
    int64_t* m_mtp_time = nullptr;
    bool* m_in_active_chain = nullptr;
    CBlockLocator* m_locator = nullptr;
    const FoundBlock* m_next_block = nullptr;
    CBlock* m_data = nullptr;
    mutable bool found = false;
};

class Chain
{
public:
    virtual ~Chain() = default;

    // Hash of the active chain's block at height, which must exist.
    virtual uint256 getBlockHash(int height) = 0;
    // Fills block with what it asks for; false when hash is unknown.
    virtual bool findBlock(const uint256& hash, const FoundBlock& block) = 0;
    // The node context behind this interface, or null.
    virtual node::NodeContext* context() { return nullptr; }
};

// A chain interface over node; node must outlive it.
std::unique_ptr<Chain> MakeChain(node::NodeContext& node);

class ChainClient
{
public:
    virtual ~ChainClient() = default;
};

} // namespace interfaces

#endif // VELTRIX_INTERFACES_CHAIN_H
