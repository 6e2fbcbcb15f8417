// Context-free block checks on blocks from the wire: no input reaches an
// assertion, and a repeated check (memo flags set) answers as the first.
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <primitives/block.h>
#include <streams.h>
#include <util/check.h>
#include <validation.h>

#include <span>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const auto params{CChainParams::RegTest({})};
    const Consensus::Params& consensus = params->GetConsensus();
    CBlock block;
    try {
        SpanReader{std::span<const uint8_t>{data, size}} >> TX_SER_WITH_WITNESS(block);
    } catch (const std::ios_base::failure&) {
        return 0;
    }
    (void)IsBlockMutated(block, true);
    (void)IsBlockMutated(block, false);
    (void)GetWitnessCommitmentIndex(block);
    block.m_checked = block.m_checked_merkle_root = block.m_checked_witness_commitment = false;
    BlockValidationState first;
    const bool ok = CheckBlock(block, first, consensus, /*fCheckPOW=*/false, /*fCheckMerkleRoot=*/true);
    Assert(ok == first.IsValid());
    BlockValidationState again;
    Assert(CheckBlock(block, again, consensus, false, true) == ok);
    Assert(again.GetRejectReason() == first.GetRejectReason());
    BlockValidationState witness_state;
    const bool witness_ok = CheckWitnessMalleation(block, true, witness_state);
    Assert(witness_ok == witness_state.IsValid());
    return 0;
}
