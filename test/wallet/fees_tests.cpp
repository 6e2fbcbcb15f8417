// The wallet's fee rules: the floors and the reasons ChooseFeeRate records,
// the estimate it asks for, the discard rate and the required fee; on a
// chain double that sets every fee answer, and through the real chain
// interface over a node context with a mempool and a fee estimator.
#include <wallet/coincontrol.h>
#include <wallet/fees.h>
#include <wallet/wallet.h>

#include <common/messages.h>
#include <kernel/mempool_options.h>
#include <node/context.h>
#include <policy/fees/block_policy_estimator.h>
#include <txmempool.h>

#include <lib/tempdir.h>

#include "fee_chain_double.h"
#include "mockdb.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallettest;

namespace {

// The checks here run the wallet's fee functions against two kinds of chain. With FeeChainDouble a
// test sets the estimate and the minimums directly and reads back the recorded requests.
// NodeFeeRules builds a node context instead, so the numbers have to travel through an estimator
// and the mempool options. RATE_CASES feeds both: ChooseForRow turns a row into a wallet, a coin
// control and a reason record, and its callers compare the outcome. Table amounts are per kvB. The
// wallet is given a pointer to its chain, so the chain must be created first and outlive it.
std::shared_ptr<CWallet> MakeWallet(interfaces::Chain& chain)
{
    return std::shared_ptr<CWallet>(new CWallet(&chain, "fees", std::make_unique<MockableDatabase>()), ReleaseWallet);
}

// Left in the record when ChooseFeeRate records nothing.
constexpr FeeReason UNTOUCHED{FeeReason::HALF_TARGET};

// Rows are filled by position, so a new field needs a value at the same place in each row of
// RATE_CASES.
struct RateCase {
    const char* what;
    // Wallet
    CAmount min_tx_fee;
    // Zero means no fallback. Without an estimate the result is then 0 with reason FALLBACK, and
    // no floor lifts it: the first row stays at 0 despite 4000, 5000 and 2000.
    CAmount fallback;
    // Chain (0: no estimate)
    CAmount estimate;
    // Raises an estimate or a fallback but not an explicit rate: an explicit 2000 stays 2000 under
    // a minimum of 3000.
    CAmount mempool_min;
    // The required rate is the larger of this and min_tx_fee. A fallback of 2000 with a mempool
    // minimum of 3000 and a min_tx_fee of 4000 ends at 4000, reason MIN_REQUIRED.
    CAmount relay_min;
    // Coin control
    std::optional<CAmount> fixed;
    // Lets an explicit rate stay below the required one: 500 against 1000 remains 500 when this is
    // set and becomes 1000 when it is not.
    bool override_min;
    // Result
    CAmount rate;
    FeeReason reason;
    // False for explicit rates: no estimate may be requested, even though those rows offer one of
    // 9000.
    bool estimated;
};

const RateCase RATE_CASES[]{
    {"no estimate, no fallback, higher floors", 4000, 0, 0, 5000, 2000, {}, false, 0, FeeReason::FALLBACK, true},
    {"fallback below the mempool minimum", 1000, 2000, 0, 3000, 1000, {}, false, 3000, FeeReason::MEMPOOL_MIN, true},
    {"fallback, required above the mempool minimum", 4000, 2000, 0, 3000, 1000, {}, false, 4000, FeeReason::MIN_REQUIRED, true},
    {"fallback above the floors", 1000, 6000, 0, 3000, 1000, {}, false, 6000, FeeReason::FALLBACK, true},
    {"estimate below the mempool minimum", 1000, 0, 2500, 3000, 1000, {}, false, 3000, FeeReason::MEMPOOL_MIN, true},
    {"estimate equal to the mempool minimum", 1000, 0, 3000, 3000, 1000, {}, false, 3000, FeeReason::FULL_TARGET, true},
    {"estimate above the floors", 1000, 0, 5000, 3000, 1000, {}, false, 5000, FeeReason::FULL_TARGET, true},
    {"estimate below the relay minimum", 1000, 0, 1500, 0, 2000, {}, false, 2000, FeeReason::MIN_REQUIRED, true},
    {"explicit below required", 1000, 0, 9000, 0, 1000, 500, false, 1000, FeeReason::MIN_REQUIRED, false},
    {"explicit equal to required", 1000, 0, 9000, 0, 1000, 1000, false, 1000, UNTOUCHED, false},
    {"explicit below required, overridden", 1000, 0, 9000, 0, 1000, 500, true, 500, UNTOUCHED, false},
    {"explicit below the mempool minimum, above required", 1000, 0, 9000, 3000, 1000, 2000, false, 2000, UNTOUCHED, false},
    {"explicit zero, overridden", 1000, 5000, 9000, 3000, 2000, 0, true, 0, UNTOUCHED, false},
    {"explicit zero raised to required", 1000, 0, 9000, 3000, 2000, 0, false, 2000, FeeReason::MIN_REQUIRED, false},
};

// Runs the row's ChooseFeeRate on a fresh wallet over chain; the reason as
// the record holds it afterwards.
std::pair<CFeeRate, FeeReason> ChooseForRow(const RateCase& c, interfaces::Chain& chain)
{
    auto w{MakeWallet(chain)};
    w->m_min_tx_fee = CFeeRate{c.min_tx_fee};
    w->m_fallback_fee_rate = CFeeRate{c.fallback};
    CCoinControl cc;
    // Tests for presence, not value, so an explicit 0 still counts as a chosen rate and does not
    // fall through to estimation.
    if (c.fixed) cc.m_fee_rate = CFeeRate{*c.fixed};
    cc.m_override_fee_rate = c.override_min;
    SmartFeeDetail detail;
    // Has to be set before the call, or a row expecting UNTOUCHED could not tell an unwritten
    // record from a written one.
    detail.reason = UNTOUCHED;
    const CFeeRate rate{ChooseFeeRate(*w, cc, &detail)};
    // Without a record the rate is the same.
    EXPECT_EQ(ChooseFeeRate(*w, cc), rate) << c.what;
    return {rate, detail.reason};
}

TEST(FeeRules, ChooseFeeRateFloorsAndReasons)
{
    for (const RateCase& c : RATE_CASES) {
        // A new double for each row starts with no recorded requests, which the count below
        // depends on.
        FeeChainDouble chain;
        chain.m_estimate = CFeeRate{c.estimate};
        chain.m_mempool_min = CFeeRate{c.mempool_min};
        chain.m_relay_min = CFeeRate{c.relay_min};
        const auto [rate, reason]{ChooseForRow(c, chain)};
        EXPECT_EQ(rate.GetFeePerKvB(), c.rate) << c.what;
        // Looks at the underlying fee as well, since a tiny nonzero rate could round to 0 per kvB.
        EXPECT_EQ(rate.GetFeePerVSize().fee == 0, c.rate == 0) << c.what;
        EXPECT_EQ(common::StringForFeeReason(reason), common::StringForFeeReason(c.reason)) << c.what;
        // Two requests, because ChooseForRow calls ChooseFeeRate once with a record and once
        // without.
        EXPECT_EQ(chain.m_requests.size(), c.estimated ? 2u : 0u) << c.what;
    }
}

TEST(FeeRules, EstimateModeReplaceabilityAndTarget)
{
    struct Case {
        FeeMode mode;
        // When set, it wins over the wallet's own flag, and then only matters while the mode is
        // Unset: replaceable asks for an economical estimate, not replaceable for a conservative
        // one.
        std::optional<bool> cc_replaceable;
        bool wallet_replaceable;
        std::optional<unsigned int> cc_target;
        EstimateRequest asked;
    };
    const Case cases[]{
        {FeeMode::Unset, {}, true, {}, {6, false}},
        {FeeMode::Unset, {}, false, {}, {6, true}},
        {FeeMode::Unset, false, true, {}, {6, true}},
        {FeeMode::Unset, true, false, {}, {6, false}},
        {FeeMode::Conservative, true, true, {}, {6, true}},
        {FeeMode::Economical, false, false, {}, {6, false}},
        {FeeMode::Unset, {}, true, 2, {2, false}},
    };
    for (const Case& c : cases) {
        FeeChainDouble chain;
        // High enough that no floor changes it, so the returned rate is the estimate itself.
        chain.m_estimate = CFeeRate{5000};
        auto w{MakeWallet(chain)};
        w->m_signal_replaceable = c.wallet_replaceable;
        // The rows without a target expect 6, the wallet's default, so a changed default stops the
        // test here.
        ASSERT_EQ(w->m_tx_confirm_target, 6u);
        CCoinControl cc;
        cc.m_estimate_mode = c.mode;
        cc.m_replaceable = c.cc_replaceable;
        cc.m_conf_target = c.cc_target;
        EXPECT_EQ(ChooseFeeRate(*w, cc), CFeeRate{5000});
        // Must stop on failure, because the next line indexes the first request.
        ASSERT_EQ(chain.m_requests.size(), 1u);
        EXPECT_EQ(chain.m_requests[0], c.asked) << static_cast<int>(c.mode) << " target " << c.asked.target;
    }
}

TEST(FeeRules, DiscardRate)
{
    struct Case {
        // The estimate is capped at discard, then raised to dust: 12000 becomes 10000, and 2000
        // becomes 3000. A zero estimate means none, so discard is used, and 1000 still rises to
        // 3000.
        CAmount estimate, discard, dust, rate;
    };
    const Case cases[]{
        {5000, 10000, 3000, 5000},
        {0, 10000, 3000, 10000},
        {10000, 10000, 3000, 10000},
        {12000, 10000, 3000, 10000},
        {2000, 10000, 3000, 3000},
        {0, 1000, 3000, 3000},
    };
    for (const Case& c : cases) {
        FeeChainDouble chain;
        chain.m_estimate = CFeeRate{c.estimate};
        chain.m_dust = CFeeRate{c.dust};
        chain.m_max_blocks = 504;
        auto w{MakeWallet(chain)};
        w->m_discard_fee_rate = CFeeRate{c.discard};
        EXPECT_EQ(DiscardRate(*w), CFeeRate{c.rate}) << c.estimate << " " << c.discard;
        // The economical estimate at the longest target.
        EXPECT_EQ(chain.m_requests, (std::vector<EstimateRequest>{{504, false}}));
    }
}

TEST(FeeRules, RequiredFeeAndMinimumFee)
{
    FeeChainDouble chain;
    auto w{MakeWallet(chain)};
    // Set after the wallet exists and still seen below, so the minimum is read at each call, not
    // when the wallet is made.
    chain.m_relay_min = CFeeRate{2000};
    w->m_min_tx_fee = CFeeRate{1000};
    EXPECT_EQ(RequiredFeeRate(*w), CFeeRate{2000});
    w->m_min_tx_fee = CFeeRate{3000};
    EXPECT_EQ(RequiredFeeRate(*w), CFeeRate{3000});

    chain.m_relay_min = CFeeRate{1000};
    w->m_min_tx_fee = CFeeRate{1000};
    EXPECT_EQ(ComputeRequiredFee(*w, 141), 141);
    w->m_min_tx_fee = CFeeRate{1001};
    // Fees round up: 141 * 1001 / 1000 is 141.141, which gives 142.
    EXPECT_EQ(ComputeRequiredFee(*w, 141), 142);
    EXPECT_EQ(ComputeRequiredFee(*w, 0), 0);

    CCoinControl cc;
    chain.m_estimate = CFeeRate{1001};
    w->m_min_tx_fee = CFeeRate{1000};
    SmartFeeDetail detail;
    // The estimate of 1001 beats the required 1000, so the same rounding applies and the reason
    // stays that of the estimate.
    EXPECT_EQ(ComputeMinimumFee(*w, 141, cc, &detail), 142);
    EXPECT_EQ(detail.reason, FeeReason::FULL_TARGET);
}

// --- through the node's chain interface ----------------------------------------

// The node's estimator with a chosen answer.
class FixedEstimator : public CBlockPolicyEstimator
{
public:
    explicit FixedEstimator(const fs::path& path) : CBlockPolicyEstimator{path, false} {}
    CFeeRate estimateSmartFee(int target, SmartFeeDetail* detail, bool conservative) const override
    {
        m_asked.push_back({target, conservative});
        // A zero rate stands for no estimate, and the record is then left alone.
        if (detail && m_rate.GetFeePerVSize().fee != 0) {
            detail->reason = m_reason;
            detail->desiredTarget = target;
        }
        return m_rate;
    }
    // Ignores the horizon. The value comes back as the target in the DiscardRate check of the last
    // test.
    unsigned int MaxTrackedTarget(FeeEstimateHorizon) const override { return 1008; }

    CFeeRate m_rate{0};
    FeeReason m_reason{FeeReason::FULL_TARGET};
    // Mutable because the overridden estimateSmartFee is const.
    mutable std::vector<EstimateRequest> m_asked;
};

class NodeFeeRules : public ::testing::Test
{
protected:
    // Replaces any earlier mempool. The chain made from m_node picks up the new one, so rows can
    // change the relay minimum without rebuilding m_chain.
    void AddMempool(CAmount min_relay, CAmount dust)
    {
        kernel::MemPoolOptions opts;
        opts.min_relay_tx_feerate = CFeeRate{min_relay};
        opts.dust_feerate = CFeeRate{dust};
        bilingual_str error;
        m_node.mempool = std::make_unique<CTxMemPool>(opts, error);
    }

    // Members are destroyed in reverse order: the chain goes before the node it refers to, and the
    // directory goes last, after the estimator that was given a path in it.
    testlib::TempDir m_dir;
    node::NodeContext m_node;
    std::unique_ptr<interfaces::Chain> m_chain{interfaces::MakeChain(m_node)};
};

// The rows of the table that need no mempool minimum, through the node.
TEST_F(NodeFeeRules, ChooseFeeRateTableThroughTheNode)
{
    auto estimator{std::make_unique<FixedEstimator>(m_dir.path() / "fee_estimates.dat")};
    // Taken before the move. Moving the unique_ptr does not move the object, so the reference
    // holds as long as m_node keeps this estimator.
    FixedEstimator& est{*estimator};
    m_node.fee_estimator = std::move(estimator);
    int rows{0};
    for (const RateCase& c : RATE_CASES) {
        // A new, empty mempool reports a minimum of zero, as asserted below, so rows needing
        // another value cannot be reproduced here.
        if (c.mempool_min != 0) continue;
        ++rows;
        AddMempool(c.relay_min, 3000);
        ASSERT_EQ(m_chain->mempoolMinFee().GetFeePerVSize().fee, 0);
        est.m_rate = CFeeRate{c.estimate};
        // The estimator is shared by the rows, so old requests would spoil the count.
        est.m_asked.clear();
        const auto [rate, reason]{ChooseForRow(c, *m_chain)};
        EXPECT_EQ(rate.GetFeePerKvB(), c.rate) << c.what;
        EXPECT_EQ(reason, c.reason) << c.what;
        EXPECT_EQ(est.m_asked.size(), c.estimated ? 2u : 0u) << c.what;
    }
    // Exactly four rows have no mempool minimum. This keeps the loop from passing with fewer after
    // an edit to the table.
    EXPECT_GE(rows, 4);
}

TEST_F(NodeFeeRules, WithoutMempoolOrEstimator)
{
    auto w{MakeWallet(*m_chain)};
    // No estimate: the fallback, then the relay default as the required floor.
    w->m_fallback_fee_rate = CFeeRate{500};
    SmartFeeDetail detail;
    EXPECT_EQ(ChooseFeeRate(*w, CCoinControl{}, &detail), CFeeRate{1000});
    EXPECT_EQ(detail.reason, FeeReason::MIN_REQUIRED);
    w->m_fallback_fee_rate = CFeeRate{0};
    // With no fallback the result is 0, although the same wallet was raised to 1000 just above.
    EXPECT_EQ(ChooseFeeRate(*w, CCoinControl{}, &detail).GetFeePerVSize().fee, 0);
    EXPECT_EQ(detail.reason, FeeReason::FALLBACK);
    // The dust relay rate without a mempool is 3000 per kvB.
    w->m_discard_fee_rate = CFeeRate{2000};
    EXPECT_EQ(DiscardRate(*w), CFeeRate{3000});
}

TEST_F(NodeFeeRules, RealEstimatorWithoutDataFallsBack)
{
    // The temporary directory holds no saved estimates, so this estimator has no history to answer
    // from.
    m_node.fee_estimator = std::make_unique<CBlockPolicyEstimator>(m_dir.path() / "fee_estimates.dat", false);
    AddMempool(1000, 3000);
    auto w{MakeWallet(*m_chain)};
    w->m_fallback_fee_rate = CFeeRate{20000};
    SmartFeeDetail detail;
    EXPECT_EQ(ChooseFeeRate(*w, CCoinControl{}, &detail), CFeeRate{20000});
    EXPECT_EQ(common::StringForFeeReason(detail.reason), "Fallback fee");
    // The wallet's default discard rate, used because there is no estimate and above the dust rate
    // of 3000.
    EXPECT_EQ(DiscardRate(*w), CFeeRate{10000});
}

TEST_F(NodeFeeRules, EstimateAndMempoolOptions)
{
    auto estimator{std::make_unique<FixedEstimator>(m_dir.path() / "fee_estimates.dat")};
    FixedEstimator& est{*estimator};
    m_node.fee_estimator = std::move(estimator);
    // Both differ from the 1000 and 3000 seen without a mempool, so the results below can only
    // come from these options.
    AddMempool(/*min_relay=*/2000, /*dust=*/4000);
    auto w{MakeWallet(*m_chain)};

    est.m_rate = CFeeRate{7000};
    est.m_reason = FeeReason::DOUBLE_TARGET;
    CCoinControl cc;
    cc.m_conf_target = 2;
    cc.m_estimate_mode = FeeMode::Conservative;
    SmartFeeDetail detail;
    EXPECT_EQ(ChooseFeeRate(*w, cc, &detail), CFeeRate{7000});
    EXPECT_EQ(detail.reason, FeeReason::DOUBLE_TARGET);
    EXPECT_EQ(detail.desiredTarget, 2);

    // The relay minimum of the mempool is the required floor.
    est.m_rate = CFeeRate{1500};
    EXPECT_EQ(RequiredFeeRate(*w), CFeeRate{2000});
    // A fresh coin control drops the target and mode set above. The estimate of 1500 is raised to
    // 2000, and MIN_REQUIRED replaces the estimator's DOUBLE_TARGET.
    EXPECT_EQ(ChooseFeeRate(*w, CCoinControl{}, &detail), CFeeRate{2000});
    EXPECT_EQ(detail.reason, FeeReason::MIN_REQUIRED);
    EXPECT_EQ(ComputeRequiredFee(*w, 141), 282);

    // Discard: the estimate at the estimator's longest target, raised to
    // the mempool's dust rate.
    est.m_asked.clear();
    est.m_rate = CFeeRate{5000};
    EXPECT_EQ(DiscardRate(*w), CFeeRate{5000});
    est.m_rate = CFeeRate{3500};
    EXPECT_EQ(DiscardRate(*w), CFeeRate{4000});
    EXPECT_EQ(est.m_asked, (std::vector<EstimateRequest>{{1008, false}, {1008, false}}));
}

} // namespace
