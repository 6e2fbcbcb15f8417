#include <rpc/mining.h>

#include <primitives/block.h>
#include <rpc/protocol.h>
#include <rpc/request.h>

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

UniValue BlockStateToBIP22Result(const BlockValidationState& state)
{
    if (state.IsValid()) return UniValue{};
    if (state.IsError()) throw JSONRPCError(RPC_ERR_TX_FAILED, state.ToString());
    const std::string reason = state.GetRejectReason();
    return UniValue{reason.empty() ? std::string{"rejected"} : reason};
}
