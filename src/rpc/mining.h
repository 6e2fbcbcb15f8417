// The submitblock command's listener for the validation outcome of the one
// block it submits. The command registers it (shared) for the length of
// ProcessNewBlock and reads it after unregistering.
//
// Thread-safety: BlockChecked runs on whichever thread validates a block,
// possibly while the command unregisters and reads; a mutex guards the
// state, so a delivery still running then is clean.
#ifndef VELTRIX_RPC_MINING_H
#define VELTRIX_RPC_MINING_H

#include <consensus/validation.h>
#include <json/univalue.h>
#include <sync.h>
#include <uint256.h>
#include <validationinterface.h>

#include <cstdint>
#include <memory>

class CBlock;
class RPCHelpMan;
class ChainstateManager;

class submitblock_StateCatcher final : public CValidationInterface
{
public:
    explicit submitblock_StateCatcher(const uint256& hash) : m_awaited_hash{hash} {}

    // Reports of other blocks are ignored; the last report of ours wins.
    void BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state) override;

    bool found() const;
    BlockValidationState caught_state() const;

private:
    const uint256 m_awaited_hash;
    mutable Mutex m_mutex;
    // Guarded by m_mutex.
    bool m_found{false};
    BlockValidationState m_caught_state;
};

// The BIP 22 reply for a block: null when valid, the reject reason (or
// "rejected") when invalid; an error state throws -25 with the state's text.
// Shared by submitblock and getblocktemplate's proposal mode.
UniValue BlockStateToBIP22Result(const BlockValidationState& state);

// Block templates for external miners, proposals, and the long poll.
RPCHelpMan getblocktemplate();

// How long a long-polling getblocktemplate waits before it first looks at
// the mempool, and between later looks. Tests shorten them.
struct LongPollWaits {
    double first_ms{60000};
    double next_ms{10000};
};
void SetLongPollWaitsForTesting(const LongPollWaits& waits);
// Forgets the cached template; for tests that build a new chain in the
// same process.
void ResetBlockTemplateCacheForTesting();

// Searches nonces from the block's own upward, one failed check off
// max_tries each. True with block_out set: found (and accepted when
// submitted). True with block_out empty: this header's nonce space ran out.
// False: the budget ran out or the node was interrupted. A submitted block
// that validation refuses throws -32603.
bool GrindBlock(ChainstateManager& chainman, CBlock&& block, uint64_t& max_tries,
                std::shared_ptr<const CBlock>& block_out, bool process_new_block);

#endif // VELTRIX_RPC_MINING_H
