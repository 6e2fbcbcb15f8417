// CheckInputScripts: the script-execution cache's hit and miss rules and the
// reject reasons of a failing input.
#include <validation.h>

#include <coins.h>
#include <script/script_error.h>
#include <tinyformat.h>

#include <lib/signing.h>
#include <lib/spends.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr script_verify_flags kPolicyFlags = testlib::kBlockFlags | SCRIPT_VERIFY_STRICTENC;

class CheckInputs : public testlib::SigningContextTest
{
protected:
    void SetUp() override
    {
        // Same outpoints, but every coin's script fails: a check that
        // really runs against this view cannot pass.
        for (const auto& tx : m_spends.txs) {
            for (const auto& in : tx->vin) {
                m_broken.AddCoin(in.prevout, Coin(CTxOut(testlib::kSpentAmount, CScript() << OP_0), 1, false), false);
            }
        }
    }

    // A fresh precomputed record each time, so the view is consulted.
    bool Check(const CTransaction& tx, const CCoinsViewCache& view, script_verify_flags flags, bool store_script,
               std::vector<CScriptCheck>* checks = nullptr, TxValidationState* state_out = nullptr)
    {
        TxValidationState state;
        PrecomputedTransactionData txdata;
        const bool ok = CheckInputScripts(tx, state, view, flags, /*cacheSigStore=*/false, store_script, txdata,
                                          m_cache, checks);
        if (checks) {
            for (auto& check : *checks) EXPECT_EQ(check(), std::nullopt);
        }
        if (state_out) *state_out = state;
        return ok;
    }

    CCoinsView m_base;
    CCoinsViewCache m_coins{&m_base};
    CCoinsViewCache m_broken{&m_base};
    testlib::SignedSpends m_spends{4, 2, m_coins};
    ValidationCache m_cache{1 << 20, 1 << 20};
};

TEST_F(CheckInputs, CoinbasePassesWithoutLookingAtCoins)
{
    CMutableTransaction cb;
    cb.vin.emplace_back(COutPoint());
    cb.vin[0].scriptSig = CScript() << OP_1 << OP_1;
    cb.vout.emplace_back(1, CScript() << OP_0);
    CCoinsViewCache empty{&m_base};
    EXPECT_TRUE(Check(CTransaction{cb}, empty, testlib::kBlockFlags, true));
}

TEST_F(CheckInputs, ScriptExecutionCacheHitsOnlyForTheSameFlags)
{
    const CTransaction& tx = *m_spends.txs[0];
    ASSERT_FALSE(Check(tx, m_broken, testlib::kBlockFlags, false));

    // Verified without storing (first mempool pass): nothing cached.
    ASSERT_TRUE(Check(tx, m_coins, kPolicyFlags, /*store_script=*/false));
    EXPECT_FALSE(Check(tx, m_broken, kPolicyFlags, false));

    // Verified and stored: the same flags now pass without running a check,
    // from a mempool lookup (kept) and from a block lookup.
    ASSERT_TRUE(Check(tx, m_coins, testlib::kBlockFlags, /*store_script=*/true));
    EXPECT_TRUE(Check(tx, m_broken, testlib::kBlockFlags, /*store_script=*/true));
    EXPECT_TRUE(Check(tx, m_broken, testlib::kBlockFlags, /*store_script=*/false));
    // Lazy deletion: the collectable entry still answers until overwritten.
    EXPECT_TRUE(Check(tx, m_broken, testlib::kBlockFlags, false));

    // Other flags, or another transaction: verified again.
    EXPECT_FALSE(Check(tx, m_broken, kPolicyFlags, false));
    EXPECT_FALSE(Check(tx, m_broken, testlib::kBlockFlags & ~SCRIPT_VERIFY_TAPROOT, false));
    EXPECT_FALSE(Check(*m_spends.txs[1], m_broken, testlib::kBlockFlags, false));
}

TEST_F(CheckInputs, DeferredOrFailedChecksAreNeverCached)
{
    // Handed out as checks: they pass, but nothing vouches for the whole
    // transaction yet.
    const CTransaction& tx = *m_spends.txs[2];
    std::vector<CScriptCheck> checks;
    ASSERT_TRUE(Check(tx, m_coins, testlib::kBlockFlags, /*store_script=*/true, &checks));
    EXPECT_EQ(checks.size(), tx.vin.size());
    EXPECT_FALSE(Check(tx, m_broken, testlib::kBlockFlags, false));

    // A failing input is reported every time.
    const auto bad = testlib::SignedSpends::Corrupt(*m_spends.txs[3], 0);
    EXPECT_FALSE(Check(*bad, m_coins, testlib::kBlockFlags, true));
    EXPECT_FALSE(Check(*bad, m_coins, testlib::kBlockFlags, true));
}

TEST_F(CheckInputs, FailureReasonsNameTheFlagsKindAndTheInput)
{
    // Input 1 spends a P2TR coin; the first input is fine.
    const auto bad = testlib::SignedSpends::Corrupt(*m_spends.txs[1], 1);
    ASSERT_TRUE(m_spends.IsTaproot(m_coins.AccessCoin(bad->vin[1].prevout).out));
    const std::string debug = tinyformat::format("input 1 of %s (wtxid %s), spending %s:%i", bad->GetHash().ToString(),
                                                 bad->GetWitnessHash().ToString(),
                                                 bad->vin[1].prevout.hash.ToString(), bad->vin[1].prevout.n);
    const std::string error = ScriptErrorString(SCRIPT_ERROR_SCHNORR_INVALID);
    struct Case {
        script_verify_flags flags;
        TxValidationResult result;
        std::string reason;
    };
    const Case cases[] = {
        {kPolicyFlags, TxValidationResult::TX_NOT_STANDARD, "mempool-script-verify-flag-failed (" + error + ")"},
        {testlib::kBlockFlags | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE, TxValidationResult::TX_NOT_STANDARD,
         "mempool-script-verify-flag-failed (" + error + ")"},
        {testlib::kBlockFlags, TxValidationResult::TX_CONSENSUS, "block-script-verify-flag-failed (" + error + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        TxValidationState state;
        EXPECT_FALSE(Check(*bad, m_coins, c.flags, true, nullptr, &state));
        EXPECT_TRUE(state.IsInvalid());
        EXPECT_EQ(state.GetResult(), c.result);
        EXPECT_EQ(state.GetRejectReason(), c.reason);
        EXPECT_EQ(state.GetDebugMessage(), debug);
    }
}

} // namespace
