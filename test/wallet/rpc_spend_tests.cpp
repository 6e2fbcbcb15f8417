// The option readers shared by the send and funding commands, in-process:
// fee rate units, the fee argument conflicts, the merge of positional fee
// arguments, outdated names, input weights and subtract-fee instructions.
#include <addresstype.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <primitives/transaction.h>
#include <tinyformat.h>
#include <uint256.h>
#include <wallet/coincontrol.h>
#include <wallet/spend.h>
#include <wallet/rpc/spend.h>
#include <wallet/wallet.h>

#include "node_wallet_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallettest;

namespace {

// Runs the option parsers directly on small JSON values and compares both the error they throw and
// the state they leave behind. ErrorOf turns a thrown UniValue into a code and message, with {0,
// ""} for a call that returns, so accepted and refused inputs can share one table. Results come
// back through a coin control or an options object that the caller passes in, which is why most
// cases start with a fresh one. Tests that need a wallet use the fixture, while the parsers that
// only transform JSON run as plain tests.
std::pair<int, std::string> ErrorOf(const std::function<void()>& fn)
{
    // Only UniValue errors are translated. Any other exception passes through, so a conversion
    // error inside a parser cannot be mistaken for a refusal with a code.
    try {
        fn();
    } catch (const UniValue& e) {
        return {e["code"].get_int<int>(), e["message"].get_str()};
    }
    return {0, ""};
}

// Takes bare scalars as well as objects and arrays, so a table can hold 6, "25" with its quotes,
// or null exactly as a caller would send them. A malformed literal fails the test but does not
// stop it.
UniValue Json(const std::string& text)
{
    UniValue value;
    EXPECT_TRUE(value.read(text)) << text;
    return value;
}

// A default-constructed UniValue is null, which is how an argument that was not given reaches the
// parsers.
const UniValue NUL;

class RpcSpendTest : public NodeWalletTest
{
};

TEST_F(RpcSpendTest, FeeOptionsUnitsAndConflicts)
{
    const auto wallet = Create("fees", WALLET_FLAG_BLANK);
    ASSERT_TRUE(wallet);
    const std::string CONF_AND_RATE{"Cannot specify both conf_target and fee_rate. Please provide either a "
                                    "confirmation target in blocks for automatic fee estimation, or an explicit fee "
                                    "rate."};
    // A nullptr argument is passed as JSON null. The other strings are JSON text, so a mode
    // carries its own quotes and a fee rate may be a number or a quoted number.
    struct Case {
        const char* conf_target;
        const char* estimate_mode;
        const char* fee_rate;
        int code;
        std::string message;
        std::optional<CAmount> per_kvb;
    };
    // Rates are given per vbyte and stored per 1000 vbytes: 1.5 becomes 1500 and 0.001 becomes 1,
    // while 1.0005 would need 1000.5 and is refused. Next to a rate only the exact lower-case
    // "unset" is accepted as a mode. When target, mode and rate are all present, the target
    // conflict is the one reported.
    const Case cases[]{
        {nullptr, nullptr, "1.5", 0, "", 1500},
        {nullptr, nullptr, "0.001", 0, "", 1},
        {nullptr, nullptr, "0", 0, "", 0},
        {nullptr, nullptr, "\"25\"", 0, "", 25000},
        {nullptr, nullptr, "1.0005", -3, "Invalid amount", std::nullopt},
        {nullptr, nullptr, "-1", -3, "Amount out of range", std::nullopt},
        {nullptr, "\"unset\"", "2", 0, "", 2000},
        {nullptr, "\"UNSET\"", "2", -8, "Cannot specify both estimate_mode and fee_rate", std::nullopt},
        {nullptr, "\"Unset\"", "2", -8, "Cannot specify both estimate_mode and fee_rate", std::nullopt},
        {"6", nullptr, "2", -8, CONF_AND_RATE, std::nullopt},
        {"6", "\"economical\"", "2", -8, CONF_AND_RATE, std::nullopt},
        // The estimate mode is not parsed next to a fee rate.
        {nullptr, "\"bogus\"", "2", -8, "Cannot specify both estimate_mode and fee_rate", std::nullopt},
        {nullptr, "\"bogus\"", nullptr, -8,
         "Invalid estimate_mode parameter, must be one of: \"unset\", \"economical\", \"conservative\"", std::nullopt},
    };
    for (const Case& c : cases) {
        // Each row gets a new coin control, so a rate stored by an earlier row cannot satisfy the
        // check of a later one.
        CCoinControl cc;
        const UniValue conf = c.conf_target ? Json(c.conf_target) : UniValue{};
        const UniValue mode = c.estimate_mode ? Json(c.estimate_mode) : UniValue{};
        const UniValue rate = c.fee_rate ? Json(c.fee_rate) : UniValue{};
        const auto [code, message] = ErrorOf([&] { ApplyFeeOptions(*wallet, cc, conf, mode, rate, false); });
        SCOPED_TRACE(std::string{c.fee_rate ? c.fee_rate : "-"} + " " + (c.estimate_mode ? c.estimate_mode : "-"));
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(message, c.message);
        // Rows without an expected rate check the error alone and claim nothing about what a
        // refused call left in the coin control.
        if (c.per_kvb) {
            ASSERT_TRUE(cc.m_fee_rate);
            EXPECT_EQ(cc.m_fee_rate->GetFeePerKvB(), *c.per_kvb);
            EXPECT_FALSE(cc.m_override_fee_rate);
        }
    }

    // Without a fee rate the mode is read case-insensitively.
    CCoinControl cc;
    // The upper-case spelling that is refused beside a fee rate is accepted here. Both calls share
    // one coin control, so the second also shows that a later mode replaces the earlier one. The
    // override argument is true, yet the flag stays false because no rate comes with it.
    ApplyFeeOptions(*wallet, cc, NUL, UniValue{"UNSET"}, NUL, true);
    EXPECT_EQ(cc.m_estimate_mode, FeeMode::Unset);
    EXPECT_FALSE(cc.m_override_fee_rate);
    ApplyFeeOptions(*wallet, cc, NUL, UniValue{"ECONOMICAL"}, NUL, true);
    EXPECT_EQ(cc.m_estimate_mode, FeeMode::Economical);
    EXPECT_FALSE(cc.m_fee_rate);
}

TEST_F(RpcSpendTest, FeeRateReplaceabilityOverrideAndTargets)
{
    const auto wallet = Create("flags", WALLET_FLAG_BLANK);
    ASSERT_TRUE(wallet);
    CCoinControl unset;
    // An explicit rate turns replaceability on when the caller left it open, and the last argument
    // is what ends up in the override flag.
    ApplyFeeOptions(*wallet, unset, NUL, NUL, UniValue{UniValue::VType::Number, "3"}, true);
    EXPECT_EQ(unset.m_replaceable, std::optional<bool>{true});
    EXPECT_TRUE(unset.m_override_fee_rate);

    CCoinControl kept;
    // A choice made before the call wins: the rate fills in replaceability only where it is unset,
    // so this false survives.
    kept.m_replaceable = false;
    ApplyFeeOptions(*wallet, kept, NUL, NUL, UniValue{UniValue::VType::Number, "3"}, false);
    EXPECT_EQ(kept.m_replaceable, std::optional<bool>{false});
    EXPECT_FALSE(kept.m_override_fee_rate);

    // No fee rate: neither replaceability nor the override changes.
    CCoinControl none;
    ApplyFeeOptions(*wallet, none, NUL, NUL, NUL, true);
    EXPECT_FALSE(none.m_replaceable);
    EXPECT_FALSE(none.m_override_fee_rate);

    // The fixture's node has no fee estimator: every target is refused.
    const unsigned int max_target = wallet->chain().estimateMaxBlocks();
    for (const char* target : {"0", "1", "6", "1009"}) {
        CCoinControl cc;
        const auto [code, message] =
            ErrorOf([&] { ApplyFeeOptions(*wallet, cc, Json(target), NUL, NUL, false); });
        // With a maximum of 0 the allowed range is empty, so even a target of 1 is refused. The
        // other branch keeps the test valid for a node that does estimate: with a maximum of 6,
        // targets 1 and 6 would pass while 0 and 1009 would give -8.
        if (max_target == 0) {
            EXPECT_EQ(code, -8) << target;
            EXPECT_EQ(message, "Invalid conf_target, must be between 1 and 0") << target;
        } else {
            const int t = std::stoi(target);
            EXPECT_EQ(code, (t >= 1 && static_cast<unsigned>(t) <= max_target) ? 0 : -8) << target;
        }
    }
}

// What the funding step writes into the caller's coin control, read where
// an empty recipient list stops it after every option was taken.
TEST_F(RpcSpendTest, FundingStepCoinControl)
{
    const auto wallet = Create("fund", WALLET_FLAG_BLANK);
    ASSERT_TRUE(wallet);
    const std::pair<int, std::string> NO_OUTPUT{-8, "TX must have at least one output"};
    const auto fund = [&](const CMutableTransaction& tx, const char* options, CCoinControl& cc) {
        // The recipient list is always empty, so NO_OUTPUT is the sign that the options were
        // accepted; a different error means that one of them was refused. The coin control is held
        // by reference and can still be inspected after the throw.
        return ErrorOf([&] { FundTransaction(*wallet, tx, {}, Json(options), cc, /*override_min_fee=*/false); });
    };
    CMutableTransaction v3;
    v3.version = 3;
    // For version 3 the limit is the smaller of 40000 and the requested weight: no request gives
    // 40000, 100000 is cut to 40000, and 30000 is kept.
    for (const auto& [options, limit] : std::vector<std::pair<const char*, std::optional<int>>>{
             {"{}", 40000}, {R"({"max_tx_weight": 100000})", 40000}, {R"({"max_tx_weight": 30000})", 30000}}) {
        CCoinControl cc;
        EXPECT_EQ(fund(v3, options, cc), NO_OUTPUT) << options;
        EXPECT_EQ(cc.m_max_tx_weight, limit) << options;
    }
    // A transaction not set to version 3 gets no weight limit by itself. The options here are a
    // bare boolean, which is accepted in place of an object.
    CMutableTransaction v2;
    CCoinControl plain;
    EXPECT_EQ(fund(v2, "true", plain), NO_OUTPUT);
    EXPECT_FALSE(plain.m_max_tx_weight);

    // feeRate is VTR/kvB and always overrides the wallet minimum.
    CCoinControl legacy_rate;
    EXPECT_EQ(fund(v2, R"({"feeRate": 0.0001, "replaceable": false, "minconf": 2, "maxconf": 7})", legacy_rate),
              NO_OUTPUT);
    ASSERT_TRUE(legacy_rate.m_fee_rate);
    EXPECT_EQ(legacy_rate.m_fee_rate->GetFeePerKvB(), 10000);
    // The helper passes override_min_fee as false, so this flag can only have been set by the
    // feeRate option.
    EXPECT_TRUE(legacy_rate.m_override_fee_rate);
    EXPECT_EQ(legacy_rate.m_replaceable, std::optional<bool>{false});
    EXPECT_EQ(legacy_rate.m_min_depth, 2);
    EXPECT_EQ(legacy_rate.m_max_depth, 7);

    // A weight is recorded only for an input of the transaction: one for
    // another outpoint would add a coin nobody named.
    CMutableTransaction with_input;
    const Txid named = Txid::FromUint256(*uint256::FromHex(std::string(63, '0') + "1"));
    with_input.vin.emplace_back(COutPoint{named, 1});
    // Builds the options for a weight on the same transaction id with a chosen output index. The
    // transaction spends index 1, so entry(1) matches its input and entry(0) differs in the index
    // alone.
    const auto entry = [&](int vout) {
        return R"({"input_weights": [{"txid": ")" + named.GetHex() + R"(", "vout": )" + std::to_string(vout) +
               R"(, "weight": 300}]})";
    };
    CCoinControl other;
    const auto refused = fund(with_input, entry(0).c_str(), other);
    EXPECT_EQ(refused.first, -8);
    EXPECT_EQ(refused.second, "Invalid parameter, input_weights entry " + named.GetHex() +
                                  ":0 is not an input of the transaction");
    // The refusal comes before the coin is selected, so the coin control is left without a stray
    // input.
    EXPECT_FALSE(other.HasSelected());
    CCoinControl own;
    EXPECT_EQ(fund(with_input, entry(1).c_str(), own), NO_OUTPUT);
    EXPECT_EQ(own.GetInputWeight(COutPoint{named, 1}), std::optional<int64_t>{300});
}

TEST(RpcSpendOptions, MergeFeeArguments)
{
    const std::string BOTH_TARGET{"Pass conf_target and estimate_mode either as arguments or in the options "
                                  "object, but not both"};
    const std::string BOTH_RATE{"Pass the fee_rate either as an argument, or in the options object, but not both"};
    struct Case {
        // The positional arguments, to be merged into the options object. A target from either
        // source needs a mode other than "unset", so a target of 6 alone is refused just like
        // conf_target 3 inside the options.
        UniValue conf, mode, rate;
        const char* options;
        int code;
        std::string message;
    };
    const UniValue six{UniValue::VType::Number, "6"};
    const Case cases[]{
        {NUL, NUL, NUL, "{}", 0, ""},
        {six, UniValue{"economical"}, NUL, "{}", 0, ""},
        // Presence counts, not the value.
        {six, NUL, NUL, R"({"conf_target": null})", -8, BOTH_TARGET},
        {NUL, UniValue{"unset"}, NUL, R"({"estimate_mode": null})", -8, BOTH_TARGET},
        {NUL, NUL, six, R"({"fee_rate": null})", -8, BOTH_RATE},
        {six, NUL, NUL, "{}", -8, "Specify estimate_mode"},
        {six, UniValue{"unset"}, NUL, "{}", -8, "Specify estimate_mode"},
        {NUL, NUL, NUL, R"({"conf_target": 3})", -8, "Specify estimate_mode"},
        {NUL, NUL, NUL, R"({"conf_target": 3, "estimate_mode": "conservative"})", 0, ""},
    };
    for (const Case& c : cases) {
        // The merge writes into the object it is given, so every row parses its own copy.
        UniValue options = Json(c.options);
        const auto [code, message] = ErrorOf([&] { MergeFeeArguments(c.conf, c.mode, c.rate, options); });
        EXPECT_EQ(code, c.code) << c.options;
        EXPECT_EQ(message, c.message) << c.options;
        if (code == 0) {
            // After a successful merge all three keys exist, holding null where nothing was given,
            // so later code can read them without checking for presence. The index is only an
            // output that find_key requires.
            for (const char* key : {"conf_target", "estimate_mode", "fee_rate"}) {
                size_t index;
                EXPECT_TRUE(options.find_key(key, index)) << key << " " << c.options;
            }
        }
    }
    UniValue options{UniValue::VType::Object};
    MergeFeeArguments(NUL, NUL, NUL, options);
    EXPECT_EQ(options.write(), R"({"conf_target":null,"estimate_mode":null,"fee_rate":null})");
}

TEST(RpcSpendOptions, OldNamesAndInputWeights)
{
    // Old names are looked up in a fixed order, not in the order of the object: feeRate is
    // reported although changeAddress comes first, and lockUnspents before subtractFeeFromOutputs.
    // Presence is enough, as the null feeRate shows.
    const auto old = [](const char* options) { return ErrorOf([&] { RejectOldOptionNames(Json(options)); }); };
    EXPECT_EQ(old(R"({"changeAddress": 1, "feeRate": null})"),
              (std::pair<int, std::string>{-8, "Use fee_rate (tov/vB) instead of feeRate"}));
    EXPECT_EQ(old(R"({"subtractFeeFromOutputs": [], "lockUnspents": true})"),
              (std::pair<int, std::string>{-8, "Use lock_unspents instead of lockUnspents"}));
    EXPECT_EQ(old(R"({"changePosition": 0})"),
              (std::pair<int, std::string>{-8, "Use change_position instead of changePosition"}));
    EXPECT_EQ(old(R"({"change_address": "x", "fee_rate": 1})").first, 0);

    // The key itself is refused, even with an empty list, because weights belong to the individual
    // inputs.
    UniValue with_key = Json(R"({"input_weights": []})");
    EXPECT_EQ(ErrorOf([&] { CollectInputWeights(UniValue{UniValue::VType::Array}, with_key); }),
              (std::pair<int, std::string>{-8, "Input weights should be specified in inputs rather than in options."}));
    // Without inputs the options stay untouched. With at least one input the key is added even if
    // no input has a weight, which gives an empty array in the next case. The element 5 is not an
    // object and is skipped there without an error.
    UniValue empty{UniValue::VType::Object};
    CollectInputWeights(UniValue{UniValue::VType::Array}, empty);
    EXPECT_EQ(empty.write(), "{}");
    UniValue unweighted{UniValue::VType::Object};
    CollectInputWeights(Json(R"([{"txid": "a", "vout": 0}, 5])"), unweighted);
    EXPECT_EQ(unweighted.write(), R"({"input_weights":[]})");
    UniValue weighted{UniValue::VType::Object};
    CollectInputWeights(Json(R"([{"txid": "a", "vout": 0}, {"txid": "b", "vout": 1, "weight": 300}])"), weighted);
    EXPECT_EQ(weighted.write(), R"({"input_weights":[{"txid":"b","vout":1,"weight":300}]})");
}

TEST(RpcSpendOptions, SubtractFeeInstructionsAndRecipients)
{
    // The destination "a" appears at positions 0 and 2. Given as text it resolves to the first, so
    // ["b", "a"] yields {0, 1}, and [0, "a"] names position 0 twice and is refused. Position 2 can
    // only be reached by number.
    const std::vector<std::string> dests{"a", "b", "a"};
    const std::string P{"Invalid parameter 'subtract fee from output', "};
    struct Case {
        const char* instructions;
        std::set<int> positions;
        std::string message;
    };
    const Case cases[]{
        {"null", {}, ""},
        {"[]", {}, ""},
        {"[0, 2]", {0, 2}, ""},
        {R"(["b", "a"])", {0, 1}, ""},
        {"[0, 0]", {}, P + "duplicated position: 0"},
        {R"([0, "a"])", {}, P + "duplicated position: 0"},
        {"[-1]", {}, P + "negative position: -1"},
        {"[3]", {}, P + "position too large: 3"},
        {"[true]", {}, P + "invalid value type: bool"},
        {"[null]", {}, P + "invalid value type: null"},
        {"[{}]", {}, P + "invalid value type: object"},
        {"[[]]", {}, P + "invalid value type: array"},
        // A quoted number is a destination text.
        {R"(["0"])", {}, P + "destination 0 not found in tx outputs"},
    };
    for (const Case& c : cases) {
        std::set<int> got;
        // The assignment happens inside the callable, so a throwing parse leaves the set empty and
        // the error goes to the comparison below.
        const auto [code, message] = ErrorOf([&] { got = ParseSubtractFeeOutputs(Json(c.instructions), dests); });
        EXPECT_EQ(message, c.message) << c.instructions;
        EXPECT_EQ(code, c.message.empty() ? 0 : -8) << c.instructions;
        if (c.message.empty()) {
            EXPECT_EQ(got, c.positions) << c.instructions;
        }
    }
    // A fraction is a JSON number, so it passes the type check and fails in the integer conversion
    // instead. That raises std::runtime_error rather than a UniValue, which ErrorOf would not
    // catch.
    EXPECT_THROW(ParseSubtractFeeOutputs(Json("[1.5]"), dests), std::runtime_error);

    const CTxDestination d1{PKHash{uint160{}}}, d2{WitnessV0KeyHash{uint160{}}};
    // The fee flag follows the position, not the destination: d1 is listed twice and stays two
    // recipients, with the fee taken from the 30 at position 2 but not from the 10 at position 0.
    const auto recipients = MakeRecipients({{d1, 10}, {d2, 20}, {d1, 30}}, {1, 2});
    ASSERT_EQ(recipients.size(), 3u);
    EXPECT_EQ(recipients[0].dest, d1);
    EXPECT_EQ(recipients[1].nAmount, 20);
    EXPECT_EQ((std::vector<bool>{recipients[0].fSubtractFeeFromAmount, recipients[1].fSubtractFeeFromAmount,
                                 recipients[2].fSubtractFeeFromAmount}),
              (std::vector<bool>{false, true, true}));
}

} // namespace
