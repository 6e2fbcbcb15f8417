/*
 * Checks how the outcome of validating a submitted block becomes an RPC answer. One part records
 * the state reported for a single block hash, and the other turns a state into null, a reason
 * string or a thrown error. The helpers supply blocks that differ only in nonce, and so in hash,
 * and consensus failures with a chosen reason. States reach the recorder by direct calls in one
 * test and through ValidationSignals from a second thread in another.
 */
#include <kernel/mempool_fixture.h>

#include <consensus/validation.h>
#include <primitives/block.h>
#include <rpc/mining.h>
#include <rpc/protocol.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

std::shared_ptr<const CBlock> BlockWithNonce(uint32_t nonce)
{
    auto block = std::make_shared<CBlock>();
    block->nNonce = nonce;
    return block;
}

BlockValidationState Rejected(const std::string& reason, const std::string& debug = "")
{
    BlockValidationState state;
    state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, reason, debug);
    return state;
}

TEST(SubmitblockCatcher, KeepsTheLastReportOfItsOwnBlockOnly)
{
    const auto ours = BlockWithNonce(1);
    const auto other = BlockWithNonce(2);
    submitblock_StateCatcher catcher{ours->GetHash()};

    catcher.BlockChecked(other, Rejected("bad-other"));
    EXPECT_FALSE(catcher.found()); // never reported: the command answers "inconclusive"
    EXPECT_TRUE(catcher.caught_state().IsValid());

    catcher.BlockChecked(ours, Rejected("high-hash", "first"));
    // A second report for our hash replaces the first, and the valid state of the other block
    // after it must leave that result alone.
    catcher.BlockChecked(ours, Rejected("bad-diffbits", "second"));
    catcher.BlockChecked(other, BlockValidationState{});
    EXPECT_TRUE(catcher.found());
    const BlockValidationState caught = catcher.caught_state();
    EXPECT_TRUE(caught.IsInvalid());
    EXPECT_EQ(caught.GetResult(), BlockValidationResult::BLOCK_CONSENSUS);
    EXPECT_EQ(caught.ToString(), "bad-diffbits, second");
}

TEST(SubmitblockCatcher, UnregisteringDuringADeliveryIsClean)
{
    ValidationSignals signals{std::make_unique<testlib::ImmediateTaskRunner>()};
    const auto ours = BlockWithNonce(7);
    auto catcher = std::make_shared<submitblock_StateCatcher>(ours->GetHash());
    signals.RegisterSharedValidationInterface(catcher);

    std::atomic<bool> delivered_once{false};
    std::thread validator([&] {
        for (int i = 0; i < 2000; ++i) {
            // Odd rounds deliver our block and even rounds a foreign one, so the first delivery, i
            // = 0, does not yet set found.
            signals.BlockChecked(i % 2 ? ours : BlockWithNonce(8), Rejected("bad-txns", std::to_string(i)));
            delivered_once = true;
        }
    });
    while (!delivered_once) std::this_thread::yield();
    signals.UnregisterSharedValidationInterface(catcher);
    // Reads race with a delivery that may still run; the state stays whole.
    const bool found = catcher->found();
    const std::string text = catcher->caught_state().ToString();
    validator.join();
    if (found) { EXPECT_EQ(text.substr(0, 10), "bad-txns, "); }
    // With the validator joined, any reference held for a running delivery is gone and this
    // pointer is the last owner.
    EXPECT_EQ(catcher.use_count(), 1);
}

TEST(BlockStateToBIP22, NullReasonRejectedOrError)
{
    EXPECT_TRUE(BlockStateToBIP22Result(BlockValidationState{}).is_null());
    EXPECT_EQ(BlockStateToBIP22Result(Rejected("high-hash", "proof of work failed")).get_str(), "high-hash");
    // An empty reason still has to yield a non-null answer, because null means the block was
    // accepted.
    EXPECT_EQ(BlockStateToBIP22Result(Rejected("")).get_str(), "rejected");
    BlockValidationState failed;
    failed.Error("disk full");
    try {
        BlockStateToBIP22Result(failed);
        ADD_FAILURE() << "an error state must throw";
    } catch (const UniValue& e) {
        EXPECT_EQ(e.find_value("code").get_int<int>(), RPC_ERR_TX_FAILED);
        EXPECT_EQ(e.find_value("message").get_str(), failed.ToString());
    }
}

} // namespace
