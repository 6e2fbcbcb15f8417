/*
 * Checks the small value types that carry a validation outcome: the modes and text of a state, the
 * results built for accepted and refused transactions, and the rounding and printing of fee rates.
 * A fatal error passes through a notification object and into the state, so one call both alerts
 * the listener and hands the caller its failure. The tests build their own objects and need no
 * running chain.
 */
#include <chain.h>
#include <kernel/notifications_interface.h>
#include <policy/feerate.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(ValidationResultTests, StateTextAndModes)
{
    BlockValidationState state;
    EXPECT_EQ(state.ToString(), "Valid");
    // Invalid() returns false, so a caller can record the failure and return it in one statement.
    // ToString() joins reason and debug text with a comma.
    EXPECT_FALSE(state.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, "high-hash", "proof of work failed"));
    EXPECT_EQ(state.ToString(), "high-hash, proof of work failed");
    // An error keeps the invalid reason.
    EXPECT_FALSE(state.Error("disk"));
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetRejectReason(), "high-hash");
    // And is never downgraded.
    state.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-txnmrklroot");
    EXPECT_TRUE(state.IsError());
    // The second Invalid() replaced result, reason and debug text, though the mode stayed at
    // error. With the debug text now empty, the reason is printed alone.
    EXPECT_EQ(state.ToString(), "bad-txnmrklroot");
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_MUTATED);
}

struct FatalRecorder : kernel::Notifications {
    std::optional<std::string> fatal;
    void OnFatalError(const bilingual_str& message) override { fatal = message.original; }
};

TEST(ValidationResultTests, FatalErrorNotifiesAndSetsTheState)
{
    FatalRecorder notifications;
    BlockValidationState state;
    EXPECT_FALSE(FatalError(notifications, state, Untranslated("Disk space is too low!")));
    EXPECT_EQ(notifications.fatal, "Disk space is too low!");
    EXPECT_TRUE(state.IsError());
    // The state was still valid before this error, so the error's own text becomes the reason.
    EXPECT_EQ(state.ToString(), "Disk space is too low!");
    // The default notifications do nothing and are not interrupted.
    kernel::Notifications quiet;
    quiet.fatalError(Untranslated("x"));
    CBlockIndex tip;
    EXPECT_FALSE(kernel::IsInterrupted(quiet.blockTip(SynchronizationState::POST_INIT, tip, 1.0)));
}

TEST(ValidationResultTests, MempoolAcceptResultFields)
{
    TxValidationState invalid;
    invalid.Invalid(TxValidationResult::TX_RECONSIDERABLE, "min relay fee not met", "1 < 2");
    const auto failure{MempoolAcceptResult::Failure(invalid)};
    EXPECT_EQ(failure.m_result_type, MempoolAcceptResult::ResultType::INVALID);
    // This tests presence, not value: an optional holding a zero fee would count as set and fail
    // here.
    EXPECT_FALSE(failure.m_vsize || failure.m_base_fees || failure.m_effective_feerate || failure.m_wtxids_fee_calculations);

    const Wtxid wtxid{Wtxid::FromUint256(uint256{std::vector<unsigned char>(32, 7)})};
    const auto fee_failure{MempoolAcceptResult::FeeFailure(invalid, CFeeRate{5, 10}, {wtxid})};
    EXPECT_EQ(fee_failure.m_result_type, MempoolAcceptResult::ResultType::INVALID);
    EXPECT_FALSE(fee_failure.m_vsize);
    // 5 for 10 vbytes is 500 per 1000 vbytes.
    EXPECT_EQ(fee_failure.m_effective_feerate, CFeeRate(500));
    EXPECT_EQ(fee_failure.m_wtxids_fee_calculations->size(), 1u);

    const auto success{MempoolAcceptResult::Success({}, 150, 300, CFeeRate{300, 150}, {wtxid})};
    EXPECT_EQ(success.m_result_type, MempoolAcceptResult::ResultType::VALID);
    EXPECT_TRUE(success.m_state.IsValid());
    EXPECT_EQ(*success.m_vsize, 150);
    EXPECT_FALSE(success.m_other_wtxid);

    EXPECT_EQ(MempoolAcceptResult::AlreadyInPool(10, 20).m_result_type, MempoolAcceptResult::ResultType::MEMPOOL_ENTRY);
    EXPECT_EQ(*MempoolAcceptResult::MempoolTxDifferentWitness(wtxid).m_other_wtxid, wtxid);

    const PackageMempoolAcceptResult package{wtxid, success};
    EXPECT_EQ(package.m_tx_results.size(), 1u);
    EXPECT_TRUE(package.m_state.IsValid());
}

TEST(FeeRateTests, RoundingAndText)
{
    // A zero or negative size gives a rate that charges nothing, instead of a division by it.
    EXPECT_EQ(CFeeRate(500, 0).GetFee(100), 0);
    EXPECT_EQ(CFeeRate(500, -7).GetFee(100), 0);
    // A fee rounds up, 1/3 to 1, while the figure per 1000 vbytes rounds down, 1000/3 to 333.
    EXPECT_EQ(CFeeRate(1, 3).GetFee(1), 1);
    EXPECT_EQ(CFeeRate(1, 3).GetFeePerKvB(), 333);
    // -1/3 becomes -1, so a negative rate does not vanish for a nonzero size.
    EXPECT_EQ(CFeeRate(-1, 3).GetFee(1), -1);
    EXPECT_EQ(CFeeRate(-5, 3).GetFee(3), -5);
    EXPECT_EQ(CFeeRate(-5, 3).GetFee(0), 0);
    EXPECT_EQ(CFeeRate(1000).GetFee(250), 250);
    EXPECT_EQ(CFeeRate(1000), CFeeRate(1, 1));
    EXPECT_EQ(CFeeRate(1000), CFeeRate(300, 300));
    // Adding 2 before dividing by 3 rounds up in integer arithmetic.
    EXPECT_EQ(CFeeRate(int64_t{1} << 40, 3).GetFee(7), ((int64_t{7} << 40) + 2) / 3);
    EXPECT_EQ(CFeeRate(100000000).ToString(), "1.00000000 VTR/kvB");
    EXPECT_EQ(CFeeRate(100000000).ToString(FeeRateUnit::TOVIN_PER_VB), "100000.000 tov/vB");
    EXPECT_EQ(CFeeRate(1234).ToString(), "0.00001234 VTR/kvB");
    EXPECT_EQ(CFeeRate(1234).ToString(FeeRateUnit::TOVIN_PER_VB), "1.234 tov/vB");
    EXPECT_EQ(CFeeRate(0).ToString(), "0.00000000 VTR/kvB");
    EXPECT_LT(CFeeRate(999), CFeeRate(1, 1));
}

} // namespace
