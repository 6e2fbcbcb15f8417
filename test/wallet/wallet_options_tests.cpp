// The node's wallet options applied to a wallet, against the real chain
// interface of a regtest node (its minimum relay rate is 100 tovins per
// 1000 vbytes).
#include <wallet/wallet.h>

#include <chainparams.h>
#include <common/args.h>

#include <lib/signing.h>
#include <node/index_fixture.h>

#include "mockdb.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

using namespace wallet;

namespace {

struct RegtestParamsFirst {
    RegtestParamsFirst() { SelectParams(ChainType::REGTEST); }
};

class WalletOptionsTest : public testlib::SigningContextTest, public RegtestParamsFirst, public indextest::IndexFixture
{
};

struct OptionCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> options;
    bool with_chain;
    bool accepted;
    std::string error;
    std::vector<std::string> warnings;
    std::function<void(const CWallet&)> check;
};

const std::string HIGH{" is set very high! "};

TEST_F(WalletOptionsTest, OptionSets)
{
    const std::vector<OptionCase> cases{
        {"no_options", {}, true, true, "", {},
         [](const CWallet& w) {
             EXPECT_EQ(w.m_address_type, OutputType::BECH32);
             EXPECT_FALSE(w.m_change_type.has_value());
             EXPECT_FALSE(w.m_fallback_fee_enabled);
             EXPECT_EQ(w.m_key_pool_target, 1000);
             EXPECT_EQ(w.m_max_tx_fee, 10000000);
             EXPECT_EQ(w.m_tx_confirm_target, 6u);
             EXPECT_TRUE(w.m_spend_unconfirmed_change);
             EXPECT_TRUE(w.m_signal_replaceable);
             EXPECT_TRUE(w.m_broadcast_transactions);
             EXPECT_EQ(w.m_wallet_notify_command, "");
         }},
        {"addresstype_bech32m", {{"-addresstype", "bech32m"}}, true, true, "", {},
         [](const CWallet& w) { EXPECT_EQ(w.m_address_type, OutputType::BECH32M); }},
        {"addresstype_foo", {{"-addresstype", "foo"}}, true, false, "Unknown address type 'foo'", {}, nullptr},
        {"addresstype_empty", {{"-addresstype", ""}}, true, true, "", {},
         [](const CWallet& w) { EXPECT_EQ(w.m_address_type, OutputType::BECH32); }},
        {"changetype_foo", {{"-changetype", "foo"}}, true, false, "Unknown change type 'foo'", {}, nullptr},
        {"changetype_legacy", {{"-changetype", "legacy"}}, true, true, "", {},
         [](const CWallet& w) { EXPECT_EQ(w.m_change_type, OutputType::LEGACY); }},
        {"maxapsfee_minus_1", {{"-maxapsfee", "-1"}}, true, true, "", {},
         [](const CWallet& w) { EXPECT_EQ(w.m_max_partial_spend_fee, -1); }},
        {"maxapsfee_minus_2", {{"-maxapsfee", "-2"}}, true, false, "Invalid amount for -maxapsfee=<amount>: '-2'", {},
         nullptr},
        {"fallbackfee_0", {{"-fallbackfee", "0"}}, true, true, "", {},
         [](const CWallet& w) { EXPECT_FALSE(w.m_fallback_fee_enabled); }},
        {"fallbackfee_above_0", {{"-fallbackfee", "0.00000001"}}, true, true, "", {},
         [](const CWallet& w) {
             EXPECT_TRUE(w.m_fallback_fee_enabled);
             EXPECT_EQ(w.m_fallback_fee_rate, CFeeRate{1});
         }},
        {"fallbackfee_bad", {{"-fallbackfee", "x"}}, true, false, "Invalid amount for -fallbackfee=<amount>: 'x'", {},
         nullptr},
        {"discardfee_bad", {{"-discardfee", "x"}}, true, false, "Invalid amount for -discardfee=<amount>: 'x'", {},
         nullptr},
        {"maxtxfee_at_relay_minimum", {{"-maxtxfee", "0.000001"}}, true, true, "", {},
         [](const CWallet& w) { EXPECT_EQ(w.m_max_tx_fee, 100); }},
        {"maxtxfee_below_relay_minimum", {{"-maxtxfee", "0.00000099"}}, true, false,
         "Invalid amount for -maxtxfee=<amount>: '0.00000099' (must be at least the minrelay fee of 0.00000100 VTR/kvB "
         "to prevent stuck transactions)",
         {}, nullptr},
        {"maxtxfee_below_relay_minimum_without_chain", {{"-maxtxfee", "0.00000099"}}, false, true, "", {},
         [](const CWallet& w) { EXPECT_EQ(w.m_max_tx_fee, 99); }},
        {"keypool_0", {{"-keypool", "0"}}, true, true, "", {},
         [](const CWallet& w) { EXPECT_EQ(w.m_key_pool_target, 1); }},
        {"keypool_minus_5", {{"-keypool", "-5"}}, true, true, "", {},
         [](const CWallet& w) { EXPECT_EQ(w.m_key_pool_target, 1); }},
        // Capped at what keypoolrefill takes, so a load never refuses the pool.
        {"keypool_at_the_cap", {{"-keypool", "1000000"}}, true, true, "", {},
         [](const CWallet& w) { EXPECT_EQ(w.m_key_pool_target, 1000000); }},
        {"keypool_past_the_cap", {{"-keypool", "1000001"}}, true, true, "", {},
         [](const CWallet& w) { EXPECT_EQ(w.m_key_pool_target, 1000000); }},
        {"keypool_past_32_bits", {{"-keypool", "4294967297"}}, true, true, "", {},
         [](const CWallet& w) { EXPECT_EQ(w.m_key_pool_target, 1000000); }},
        {"thresholds_exactly",
         {{"-mintxfee", "0.01"}, {"-fallbackfee", "0.01"}, {"-discardfee", "0.01"}, {"-maxapsfee", "0.0001"},
          {"-maxtxfee", "1"}},
         true, true, "", {},
         [](const CWallet& w) {
             EXPECT_EQ(w.m_min_tx_fee, CFeeRate{1000000});
             EXPECT_EQ(w.m_fallback_fee_rate, CFeeRate{1000000});
             EXPECT_EQ(w.m_discard_fee_rate, CFeeRate{1000000});
             EXPECT_EQ(w.m_max_partial_spend_fee, 10000);
             EXPECT_EQ(w.m_max_tx_fee, 100000000);
         }},
        {"thresholds_one_tovin_more",
         {{"-mintxfee", "0.01000001"}, {"-fallbackfee", "0.01000001"}, {"-discardfee", "0.01000001"},
          {"-maxapsfee", "0.00010001"}, {"-maxtxfee", "1.00000001"}},
         true, true, "",
         {"-mintxfee" + HIGH + "This is the minimum transaction fee you pay on every transaction.",
          "-maxapsfee" + HIGH +
              "This is the maximum transaction fee you pay (in addition to the normal fee) to prioritize partial spend "
              "avoidance over regular coin selection.",
          "-fallbackfee" + HIGH + "This is the transaction fee you may pay when fee estimates are not available.",
          "-discardfee" + HIGH + "This is the transaction fee you may discard if change is smaller than dust at this level",
          "-maxtxfee is set very high! Fees this large could be paid on a single transaction."},
         nullptr},
        {"mintxfee_and_maxtxfee_both_bad", {{"-mintxfee", "x"}, {"-maxtxfee", "y"}}, true, false,
         "Invalid amount for -mintxfee=<amount>: 'x'", {},
         [](const CWallet& w) { EXPECT_EQ(w.m_max_tx_fee, 10000000); }},
        {"later_options_untouched_after_an_error", {{"-changetype", "foo"}, {"-keypool", "7"}, {"-walletbroadcast", "0"}},
         true, false, "Unknown change type 'foo'", {},
         [](const CWallet& w) {
             EXPECT_EQ(w.m_key_pool_target, 1000);
             EXPECT_FALSE(w.m_broadcast_transactions);
         }},
        {"plain_settings",
         {{"-txconfirmtarget", "12"}, {"-spendzeroconfchange", "0"}, {"-walletrbf", "0"}, {"-walletnotify", "cmd %s"},
          {"-walletbroadcast", "0"}, {"-consolidatefeerate", "0.0002"}},
         true, true, "", {},
         [](const CWallet& w) {
             EXPECT_EQ(w.m_tx_confirm_target, 12u);
             EXPECT_FALSE(w.m_spend_unconfirmed_change);
             EXPECT_FALSE(w.m_signal_replaceable);
             EXPECT_EQ(w.m_wallet_notify_command, "cmd %s");
             EXPECT_FALSE(w.m_broadcast_transactions);
             EXPECT_EQ(w.m_consolidate_fee_rate, CFeeRate{20000});
         }},
    };
    std::unique_ptr<interfaces::Chain> chain{Chain()};
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        ArgsManager args;
        for (const auto& [name, value] : c.options) args.ForceSetArg(name, value);
        WalletContext context;
        context.args = &args;
        context.chain = c.with_chain ? chain.get() : nullptr;
        std::shared_ptr<CWallet> w(new CWallet(context.chain, "", std::make_unique<MockableDatabase>()), ReleaseWallet);
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        EXPECT_EQ(CWallet::LoadWalletArgs(w, context, error, warnings), c.accepted);
        EXPECT_EQ(error.original, c.error);
        std::vector<std::string> got;
        for (const auto& warning : warnings) got.push_back(warning.original);
        EXPECT_EQ(got, c.warnings);
        if (c.check) c.check(*w);
    }
}

} // namespace
