#include <rpc/mining.h>

#include <primitives/block.h>

void submitblock_StateCatcher::BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state)
{
    if (block->GetHash() != m_awaited_hash) return;
    LOCK(m_mutex);
    m_found = true;
    m_caught_state = state;
}

bool submitblock_StateCatcher::found() const
{
    LOCK(m_mutex);
    return m_found;
}

BlockValidationState submitblock_StateCatcher::caught_state() const
{
    LOCK(m_mutex);
    return m_caught_state;
}
