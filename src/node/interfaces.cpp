// node::ChainImpl: the chain interface over a node context.
#include <interfaces/chain.h>

#include <chain.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <sync.h>
#include <util/check.h>
#include <validation.h>

#include <algorithm>
#include <vector>

namespace node {
namespace {

bool FillBlock(const CBlockIndex* index, const interfaces::FoundBlock& block, UniqueLock<RecursiveMutex>& lock,
               const CChain& active, const BlockManager& blockman)
{
    if (!index) return false;
    if (block.m_hash) *block.m_hash = index->GetBlockHash();
    if (block.m_height) *block.m_height = index->nHeight;
    if (block.m_time) *block.m_time = int64_t{index->nTime};
    if (block.m_max_time) *block.m_max_time = int64_t{index->nTimeMax};
    if (block.m_mtp_time) *block.m_mtp_time = index->GetMedianTimePast();
    if (block.m_in_active_chain) *block.m_in_active_chain = active[index->nHeight] == index;
    if (block.m_locator) *block.m_locator = GetLocator(index);
    if (block.m_next_block) {
        const CBlockIndex* next = active[index->nHeight] == index ? active[index->nHeight + 1] : nullptr;
        FillBlock(next, *block.m_next_block, lock, active, blockman);
    }
    if (block.m_data) {
        reverse_lock<RecursiveMutex> unlocked{lock, ::cs_main};
        if (!blockman.ReadBlock(*block.m_data, *index)) *block.m_data = CBlock{};
    }
    block.found = true;
    return true;
}

class ChainImpl : public interfaces::Chain
{
public:
    explicit ChainImpl(NodeContext& node) : m_node(node) {}

    ChainstateManager& chainman() { return *Assert(m_node.chainman); }

    uint256 getBlockHash(int height) override
    {
        LOCK(::cs_main);
        return Assert(chainman().ActiveChain()[height])->GetBlockHash();
    }

    bool findBlock(const uint256& hash, const interfaces::FoundBlock& block) override
    {
        UniqueLock lock(::cs_main);
        return FillBlock(chainman().m_blockman.LookupBlockIndex(hash), block, lock, chainman().ActiveChain(),
                         chainman().m_blockman);
    }

    NodeContext* context() override { return &m_node; }

    NodeContext& m_node;
};

} // namespace
} // namespace node

std::unique_ptr<interfaces::Chain> interfaces::MakeChain(node::NodeContext& node)
{
    return std::make_unique<node::ChainImpl>(node);
}
