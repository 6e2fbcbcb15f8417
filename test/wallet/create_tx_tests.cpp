// Building transactions from a wallet over a regtest node: validity against
// the node's mempool, fees against the size estimate, change placement,
// fees taken from recipients, lock time and sequences, every refusal with
// the change reservation given back, the log lines, the grouped second
// candidate, and funding a caller's partial transaction.
#include "wallet_rig.h"

#include "forwarding_chain.h"

#include <common/args.h>
#include <key.h>
#include <policy/policy.h>
#include <policy/truc_policy.h>
#include <random.h>
#include <script/descriptor.h>
#include <util/moneystr.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>
#include <wallet/spend.h>

#include <lib/logcapture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

using namespace wallet;
using namespace wallettest;

namespace {

// Wallet address types covered by these tests. FundMixed mines two coinbases for each entry, so
// adding a type changes the coin count and the balance that later tests rely on.
constexpr OutputType kTypes[]{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32,
                              OutputType::BECH32M};

// Sorts a script by the destination it decodes to. Whatever is not one of the first three kinds
// falls through to BECH32M, a script without a destination included, so the answer means something
// only for scripts of the four types above.
OutputType TypeOf(const CScript& script)
{
    CTxDestination dest;
    ExtractDestination(script, dest);
    if (std::holds_alternative<PKHash>(dest)) return OutputType::LEGACY;
    if (std::holds_alternative<ScriptHash>(dest)) return OutputType::P2SH_SEGWIT;
    if (std::holds_alternative<WitnessV0KeyHash>(dest)) return OutputType::BECH32;
    return OutputType::BECH32M;
}

// Copies a transaction without its signatures. Estimate sizes this copy, so its figure comes from
// what the wallet knows about the inputs and can be compared with the size of the signed original.
CMutableTransaction Stripped(const CTransaction& tx)
{
    CMutableTransaction mtx{tx};
    for (CTxIn& in : mtx.vin) {
        in.scriptSig.clear();
        in.scriptWitness.stack.clear();
    }
    return mtx;
}

// Shared fixture: FundMixed supplies coins, Make builds a transaction, and Accepts and Estimate
// judge the result. Builds are not committed to the wallet, so one test can spend the same coins
// in build after build.
class CreateTxTest : public WalletRig
{
protected:
    void SetUp() override
    {
        WalletRig::SetUp();
        // Fixtures that override CreateOnSetUp to return false arrive here without a wallet. They
        // create one later and must then call Configure themselves.
        if (m_wallet) Configure();
    }
    void Configure()
    {
        // With no fee estimates on the test node, builds pay this fallback of 10000 per kvB, or 10
        // per vbyte, and the expected fees below are worked out from the same number. The -1 turns
        // off the second, grouped candidate, which one test switches on for itself.
        W().m_fallback_fee_rate = CFeeRate{10000};
        W().m_fallback_fee_enabled = true;
        W().m_max_partial_spend_fee = -1;
    }

    // Ten mature coins: a coinbase per type on each chain, one of them split
    // into three smaller coins of other types.
    std::vector<COutput> FundMixed()
    {
        // Eight coinbases of 20 COIN, one per type on the receiving and on the change chain. The
        // first is then split in three, which leaves 7 + 3 = 10 coins worth 160 COIN less the
        // split's fee of 10000.
        for (const OutputType type : kTypes) {
            for (const bool internal : {false, true}) Mine(Script(internal ? *W().GetNewChangeDestination(type) : NewDest(type)));
        }
        // A coinbase can be spent only after 100 further blocks. These go to a script outside the
        // wallet, so they age the eight coins without adding to the balance.
        MineTo(testlib::kTrue, 100);
        ApplyBlocks(1, Height());
        // The outputs of 1, 2 and 17 COIN less 10000 use up the 20 COIN coinbase at height 1,
        // leaving 10000 as the fee. They give the wallet coins of unequal value to choose from.
        const CTransactionRef split{Spend({Coinbase(1)}, {CTxOut{1 * COIN, Script(NewDest(OutputType::BECH32))},
                                                          CTxOut{2 * COIN, Script(NewDest(OutputType::BECH32M))},
                                                          CTxOut{17 * COIN - 10000, Script(NewDest(OutputType::LEGACY))}})};
        EXPECT_TRUE(ToMempool(split));
        // The split is mined and applied to the wallet before the coins are listed, so its three
        // outputs are returned as confirmed coins.
        ApplyBlock(Mine(testlib::kTrue, {split}));
        LOCK(W().m_wallet_mutex);
        return FindSpendableCoins(W(), nullptr, std::nullopt, SpendableCoinFilter{.match_truc_version = false}).AllOutputs();
    }
    int Height() { return WITH_LOCK(cs_main, return chain->Active().m_chain.Height()); }

    // Short form of CreateTransaction on the test wallet. Coin control comes before the change
    // position here, the reverse of the wrapped call, and signing is on unless the caller passes
    // false.
    util::Result<CreatedTransactionResult> Make(const std::vector<CRecipient>& recipients, const CCoinControl& cc = {},
                                                std::optional<unsigned int> change_pos = std::nullopt, bool sign = true)
    {
        return CreateTransaction(W(), recipients, change_pos, cc, sign);
    }

    // Asks the node whether it would take the transaction. A refusal is recorded as a test failure
    // with the node's reason, and the answer is also returned.
    bool Accepts(const CTransactionRef& tx)
    {
        // With test_accept the mempool checks the transaction but does not keep it, so a later
        // case may spend the same coins without a conflict.
        const MempoolAcceptResult result{
            WITH_LOCK(cs_main, return chain->chainman->ProcessTransaction(tx, /*test_accept=*/true))};
        EXPECT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::VALID) << result.m_state.ToString();
        return result.m_result_type == MempoolAcceptResult::ResultType::VALID;
    }

    // The size the wallet predicts for the signed transaction. Without a coin control, input sizes
    // rest on the wallet's solving data alone, and weights a caller has set for its inputs are not
    // seen.
    TxSize Estimate(const CTransaction& tx, const CCoinControl* cc = nullptr)
    {
        LOCK(W().m_wallet_mutex);
        return EstimateSignedTxSize(CTransaction{Stripped(tx)}, W(), cc);
    }

    // The change destination the next build would reserve, given back.
    CScript NextChangeScript(OutputType type = OutputType::BECH32)
    {
        // The reservation is declared after the lock, so it is destroyed first, while the mutex is
        // still held. It is not marked as kept, so its destructor returns the address and the next
        // build gets the same one.
        LOCK(W().m_wallet_mutex);
        ReservedAddress reserved{W(), type};
        auto dest{reserved.GetReservedDestination(/*internal=*/true)};
        EXPECT_TRUE(dest);
        return Script(*dest);
    }

    // Each call asks NewDest for a destination, so two payments of the same amount still go to
    // different scripts.
    CRecipient Pay(CAmount amount, bool sffo = false, OutputType type = OutputType::BECH32)
    {
        return CRecipient{NewDest(type), amount, sffo};
    }

    // Adds a descriptor that holds no private keys.
    static void Import(CWallet& wallet, const std::string& text)
    {
        // Collects private keys found in the descriptor text. The callers pass addr() or a bare
        // public key, so it stays empty. A failed ASSERT here returns from this helper only, and
        // the calling test runs on.
        FlatSigningProvider keys;
        std::string error;
        auto parsed{ParseDescriptor(text, keys, error, /*require_checksum=*/false)};
        ASSERT_EQ(parsed.size(), 1U) << error;
        WalletDescriptor desc{std::move(parsed.at(0)), 0, 0, 0, 0};
        LOCK(wallet.m_wallet_mutex);
        ASSERT_TRUE(wallet.AddWalletDescriptor(desc, keys, "", /*internal=*/false));
    }

    // A coin control that spends only the given coin.
    static CCoinControl Only(const COutPoint& outpoint, std::optional<CFeeRate> rate = std::nullopt)
    {
        // Turning off added inputs makes the chosen coin the whole input side, which keeps sizes
        // and fees repeatable. The override makes the wallet use the given rate even below its
        // minimum; without it a rate of 500 per kvB is refused, as a row in the refusals test
        // shows.
        CCoinControl cc;
        cc.Select(outpoint);
        cc.m_add_inputs = false;
        if (rate) {
            cc.m_fee_rate = rate;
            cc.m_override_fee_rate = true;
        }
        return cc;
    }
};

// Runs payments of different shapes through the same checks: the node accepts the result, the fee
// matches the estimate, inputs less outputs equal the reported fee, and payments that do not bear
// the fee arrive whole.
TEST_F(CreateTxTest, PaymentsAreValidAndPayTheEstimatedFee)
{
    const std::vector<COutput> coins{FundMixed()};
    ASSERT_EQ(coins.size(), 10U);
    std::set<OutputType> spent_types;

    // Each payment is an amount and whether the fee is taken from it. The type applies to the
    // recipients' addresses, not to the coins spent.
    struct Case {
        const char* name;
        std::vector<std::pair<CAmount, bool>> payments;
        OutputType type;
        bool one_coin_of_each_type{false};
    };
    // The 155 COIN case needs at least eight coins: seven of 20 make 140 and the one of 17 brings
    // 157, while dropping any of these eight leaves too little. The last case fixes one coin of
    // each type, so the type count at the end does not depend on what the selection happens to
    // pick.
    const std::vector<Case> cases{
        {"one small payment", {{COIN / 10, false}}, OutputType::BECH32},
        {"to legacy", {{3 * COIN, false}}, OutputType::LEGACY},
        {"three outputs", {{COIN, false}, {2 * COIN, false}, {COIN / 2, false}}, OutputType::BECH32M},
        {"nearly every coin", {{155 * COIN, false}}, OutputType::P2SH_SEGWIT},
        {"fee from the payment", {{COIN, true}}, OutputType::BECH32},
        {"fee shared by two", {{COIN, true}, {COIN, false}, {COIN, true}}, OutputType::BECH32M},
        {"a coin of every type", {{10 * COIN, false}}, OutputType::BECH32, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CRecipient> recipients;
        for (const auto& [amount, sffo] : c.payments) recipients.push_back(Pay(amount, sffo, c.type));
        CCoinControl cc;
        if (c.one_coin_of_each_type) {
            std::set<OutputType> picked;
            for (const COutput& coin : coins) {
                // insert reports true only the first time a type turns up, so exactly one coin per
                // type is selected, four in all.
                if (picked.insert(TypeOf(coin.txout.scriptPubKey)).second) cc.Select(coin.outpoint);
            }
        }
        auto res{Make(recipients, cc)};
        ASSERT_TRUE(res) << util::ErrorString(res).original;
        const CTransaction& tx{*res->tx};
        EXPECT_TRUE(Accepts(res->tx));

        // Fee from size: at 10000 per kvB an estimate of 141 vbytes gives 1410. With a change
        // output the remainder goes back to the wallet, so the fee must equal this figure exactly.
        const TxSize estimate{Estimate(tx)};
        const CAmount estimated_fee{CFeeRate{10000}.GetFee(static_cast<int32_t>(estimate.vsize))};
        if (res->change_pos) {
            EXPECT_EQ(res->fee, estimated_fee);
        } else {
            // Without change, whatever is left over goes to the fee, so the estimate is only a
            // lower bound.
            EXPECT_GE(res->fee, estimated_fee);
        }
        // At most one vbyte per signature above the signed size.
        const int64_t real{GetVirtualTransactionSize(tx, 0, 0)};
        // An estimate below the real size would make the transaction pay less than the requested
        // rate. The upper bound grows with the inputs, since each may come out a little smaller
        // than assumed.
        EXPECT_GE(estimate.vsize, real);
        EXPECT_LE(estimate.vsize - real, static_cast<int64_t>(tx.vin.size()));

        // Input values are looked up in the list from FundMixed, because an input names only its
        // outpoint. An input from elsewhere would add nothing to the sum and make the comparison
        // with the fee fail.
        CAmount out{0};
        for (const CTxOut& txout : tx.vout) out += txout.nValue;
        CAmount in{0};
        for (const CTxIn& txin : tx.vin) {
            for (const COutput& coin : coins) {
                if (coin.outpoint == txin.prevout) {
                    in += coin.txout.nValue;
                    spent_types.insert(TypeOf(coin.txout.scriptPubKey));
                }
            }
        }
        EXPECT_EQ(in - out, res->fee);
        // Payments without the fee taken out arrive whole.
        size_t i{0};
        for (const auto& [amount, sffo] : c.payments) {
            // Payments keep their order around the change output. With change at 1 and three
            // payments, i runs 0, then 1 is skipped to 2, then 3, so the payments are read from
            // outputs 0, 2 and 3.
            if (res->change_pos && i == *res->change_pos) ++i;
            if (!sffo) {
                EXPECT_EQ(tx.vout[i].nValue, amount);
            }
            ++i;
        }
    }
    EXPECT_EQ(spent_types.size(), 4U);
}

// Covers where change is put: at random when no position is given, at the requested index when it
// is in range, and nowhere when the remainder is too small.
TEST_F(CreateTxTest, ChangePosition)
{
    const std::vector<COutput> coins{FundMixed()};
    const std::vector<CRecipient> two{Pay(COIN), Pay(COIN)};
    std::set<unsigned int> seen;
    // Two payments leave three places for change. The loop stops once all three were seen; if they
    // are equally likely, the chance of missing one in 40 builds is about 3 * (2/3)^40, below one
    // in a million.
    for (int i = 0; i < 40 && seen.size() < 3; ++i) {
        auto res{Make(two, {}, std::nullopt, /*sign=*/false)};
        ASSERT_TRUE(res);
        ASSERT_TRUE(res->change_pos);
        seen.insert(*res->change_pos);
    }
    EXPECT_EQ(seen, (std::set<unsigned int>{0, 1, 2}));

    // With two payments the valid positions are 0 to 2. Position 2 puts change after both, and 3
    // would leave a gap, so it is refused.
    auto appended{Make(two, {}, 2, /*sign=*/false)};
    ASSERT_TRUE(appended);
    EXPECT_EQ(appended->change_pos, 2U);
    EXPECT_EQ(appended->tx->vout.size(), 3U);
    auto beyond{Make(two, {}, 3, /*sign=*/false)};
    ASSERT_FALSE(beyond);
    EXPECT_EQ(util::ErrorString(beyond).original, "Transaction change output index out of range");

    // Leftover below the least change worth making goes to the fee, and no
    // position is reported even when one was asked for.
    const COutput& coin{coins.front()};
    // Paying out the coin's full value with the fee taken from it leaves no change, so this build
    // gives the fee of a transaction with one input and one output.
    auto sweep{Make({Pay(coin.txout.nValue, /*sffo=*/true)}, Only(coin.outpoint), std::nullopt, false)};
    ASSERT_TRUE(sweep);
    ASSERT_FALSE(sweep->change_pos);
    const CAmount no_change_fee{sweep->fee};
    // The payment is the coin less that fee less 100, so 100 remains. The shape is the same as the
    // sweep's, and the expected fee is therefore the sweep's plus 100.
    auto dust_change{Make({Pay(coin.txout.nValue - no_change_fee - 100)}, Only(coin.outpoint), 0, false)};
    ASSERT_TRUE(dust_change) << util::ErrorString(dust_change).original;
    EXPECT_FALSE(dust_change->change_pos);
    EXPECT_EQ(dust_change->tx->vout.size(), 1U);
    EXPECT_EQ(dust_change->fee, no_change_fee + 100);
}

// Checks how a fee, or a surplus, is divided among recipients who bear it, and the two refusals
// when a recipient's share is too big for its payment.
TEST_F(CreateTxTest, FeeFromRecipientsIsSharedAndChecked)
{
    const std::vector<COutput> coins{FundMixed()};
    const COutput& coin{coins.front()};
    const CAmount v{coin.txout.nValue};
    // The third amount takes up the rounding of the two divisions, so the three add up to the
    // coin's value exactly and nothing is left for change.
    const CAmount a{v / 3}, b{v / 3}, c{v - a - b};
    // The size of the three-output sweep, to set a rate whose fee is 1000.
    auto probe{Make({Pay(a, true), Pay(b, true), Pay(c, true)}, Only(coin.outpoint, CFeeRate{1000}), std::nullopt, false)};
    ASSERT_TRUE(probe);
    // CFeeRate{1000, vsize} means 1000 for this many vbytes, so a transaction of the same size
    // pays exactly 1000. The builds below keep the same input and output types, so the size holds
    // for them.
    const auto vsize{static_cast<int32_t>(Estimate(*probe->tx).vsize)};

    const std::vector<CRecipient> three{Pay(a, true), Pay(b, true), Pay(c, true)};
    auto shortfall{Make(three, Only(coin.outpoint, CFeeRate{1000, vsize}), std::nullopt, false)};
    ASSERT_TRUE(shortfall);
    ASSERT_FALSE(shortfall->change_pos);
    EXPECT_EQ(shortfall->fee, 1000);
    // 1000 / 3 is 333 with 1 left over, and the first recipient bears the remainder: 334 + 333 +
    // 333.
    EXPECT_EQ(shortfall->tx->vout[0].nValue, a - 334);
    EXPECT_EQ(shortfall->tx->vout[1].nValue, b - 333);
    EXPECT_EQ(shortfall->tx->vout[2].nValue, c - 333);

    // Inputs 801 above the payments, too little for change, and a fee of
    // 500: the surplus goes to the recipients the same way.
    const std::vector<CRecipient> under{Pay(a, true), Pay(b, true), Pay(c - 801, true)};
    auto surplus{Make(under, Only(coin.outpoint, CFeeRate{500, vsize}), std::nullopt, false)};
    ASSERT_TRUE(surplus);
    ASSERT_FALSE(surplus->change_pos);
    EXPECT_EQ(surplus->fee, 500);
    // Of the 801 over, 500 pays the fee and 301 goes back: 100 to each recipient and the odd 1 to
    // the first. The outputs then add up to v - 500.
    EXPECT_EQ(surplus->tx->vout[0].nValue, a + 101);
    EXPECT_EQ(surplus->tx->vout[1].nValue, b + 100);
    EXPECT_EQ(surplus->tx->vout[2].nValue, c - 801 + 100);

    // The fee taken from a small payment beside a whole one leaves 100,
    // then less than nothing.
    const CCoinControl ten{Only(coin.outpoint, CFeeRate{10000})};
    // Learns the fee of this shape, here called f. A fee-bearing payment of f + 100 is then left
    // with 100, which is dust, and one of f - 100 with -100. The two have separate messages, so
    // both sides are tested.
    auto fee_probe{Make({Pay(COIN), Pay(COIN, true)}, ten, std::nullopt, false)};
    ASSERT_TRUE(fee_probe);
    const CAmount f{fee_probe->fee};
    auto dust{Make({Pay(COIN), Pay(f + 100, true)}, ten, std::nullopt, false)};
    ASSERT_FALSE(dust);
    EXPECT_EQ(util::ErrorString(dust).original, "The transaction amount is too small to send after the fee has been deducted");
    auto negative{Make({Pay(COIN), Pay(f - 100, true)}, ten, std::nullopt, false)};
    ASSERT_FALSE(negative);
    EXPECT_EQ(util::ErrorString(negative).original, "The transaction amount is too small to pay the fee");
}

// The wallet normally locks a transaction to the tip's height and now and then to a somewhat lower
// one. The test samples the draw, then goes through the cases where it does not apply.
TEST_F(CreateTxTest, LockTimeFollowsTheTip)
{
    FundMixed();
    const int tip{Height()};
    const int64_t tip_time{WITH_LOCK(cs_main, return int64_t{chain->Active().m_chain.Tip()->nTime})};
    // Ten minutes after the tip's time, so the tip counts as recent. The time is set from the tip
    // because its age decides whether a lock time is used at all.
    SetMockTime(tip_time + 600);
    // A node in initial download gets no lock time, so the cached flag is forced to false for the
    // draws and put back at the end of the test.
    const bool was_ibd{chain->chainman->m_cached_is_ibd};
    chain->chainman->m_cached_is_ibd = false;
    std::set<uint32_t> lowered;
    int at_tip{0};
    for (int i = 0; i < 200; ++i) {
        auto res{Make({Pay(COIN)}, {}, std::nullopt, false)};
        ASSERT_TRUE(res);
        const uint32_t lock{res->tx->nLockTime};
        ASSERT_LT(lock, LOCKTIME_THRESHOLD);
        ASSERT_LE(lock, static_cast<uint32_t>(tip));
        // The draw is below 100, so the largest reduction is 99.
        ASSERT_GE(lock, static_cast<uint32_t>(tip - 99));
        if (lock == static_cast<uint32_t>(tip)) {
            ++at_tip;
        } else {
            lowered.insert(lock);
        }
    }
    // About one in ten is lowered, by a draw below 100.
    EXPECT_GT(at_tip, 150);
    // A tenth of the builds draw, and one draw in a hundred is 0, so about 180 of 200 should stay
    // at the tip. A full 200 would mean that nothing was lowered; by chance that is about one in a
    // billion (0.901^200).
    EXPECT_LT(at_tip, 200);
    EXPECT_GT(lowered.size(), 1U);

    // A lock time given by the caller is used as it stands, without the draw.
    CCoinControl given;
    given.m_locktime = 1234;
    EXPECT_EQ(Make({Pay(COIN)}, given, std::nullopt, false).value().tx->nLockTime, 1234U);

    CCoinControl sequenced;
    const COutPoint some{WITH_LOCK(W().m_wallet_mutex, return FindSpendableCoins(W(), nullptr, std::nullopt, {.match_truc_version = false}).AllOutputs().front().outpoint)};
    // A sequence chosen by the caller for one input is enough to turn the automatic lock time off,
    // and the result is 0.
    sequenced.Select(some).SetSequence(0xFFFFFFF0);
    auto seq{Make({Pay(COIN)}, sequenced, std::nullopt, false)};
    ASSERT_TRUE(seq);
    EXPECT_EQ(seq->tx->nLockTime, 0U);

    // A tip older than 8 hours, or a node still downloading: no lock time.
    SetMockTime(tip_time + 8 * 60 * 60);
    // The age limit includes its end: at exactly 28800 seconds the tip still counts as recent, and
    // one second later the lock time is 0.
    EXPECT_GE(Make({Pay(COIN)}, {}, std::nullopt, false).value().tx->nLockTime, static_cast<uint32_t>(tip - 99));
    SetMockTime(tip_time + 8 * 60 * 60 + 1);
    EXPECT_EQ(Make({Pay(COIN)}, {}, std::nullopt, false).value().tx->nLockTime, 0U);
    SetMockTime(tip_time);
    // The clock is back at the tip's time, so only the download flag can be the cause of the 0
    // expected next.
    chain->chainman->m_cached_is_ibd = true;
    EXPECT_EQ(Make({Pay(COIN)}, {}, std::nullopt, false).value().tx->nLockTime, 0U);
    chain->chainman->m_cached_is_ibd = was_ibd;
}

// First checks which sequence the inputs carry, then that coins chosen by the caller keep the
// order in which they were chosen.
TEST_F(CreateTxTest, SequencesAndPreselectedOrder)
{
    const std::vector<COutput> coins{FundMixed()};
    struct Case {
        std::optional<bool> replaceable;
        bool wallet_rbf;
        uint32_t sequence;
    };
    // The coin control's choice wins over the wallet setting, and the setting counts only when the
    // choice is empty. 0xFFFFFFFD signals replaceability; 0xFFFFFFFE does not, yet still lets the
    // lock time take effect, which 0xFFFFFFFF on every input would prevent.
    for (const Case& c : {Case{true, false, 0xFFFFFFFD}, Case{false, true, 0xFFFFFFFE},
                          Case{std::nullopt, true, 0xFFFFFFFD}, Case{std::nullopt, false, 0xFFFFFFFE}}) {
        W().m_signal_replaceable = c.wallet_rbf;
        CCoinControl cc;
        cc.m_replaceable = c.replaceable;
        // No coin is worth more than 20 COIN, and five of them make 100 with nothing for the fee,
        // so at least six inputs are needed and the sequence is checked on several.
        auto res{Make({Pay(100 * COIN)}, cc, std::nullopt, false)};
        ASSERT_TRUE(res);
        ASSERT_GT(res->tx->vin.size(), 1U);
        for (const CTxIn& in : res->tx->vin) EXPECT_EQ(in.nSequence, c.sequence);
    }

    // C, A, B chosen in that order come first in that order; the selection
    // adds more after them.
    const COutPoint a{coins[0].outpoint}, b{coins[1].outpoint}, c{coins[2].outpoint};
    CAmount preset{0};
    for (size_t i : {0, 1, 2}) preset += coins[i].txout.nValue;
    CCoinControl cc;
    // Chosen in an order that differs from the wallet's listing, so a build that used the listing
    // order would fail the checks below.
    cc.Select(c);
    cc.Select(a);
    cc.Select(b);
    // 30 COIN more than the three chosen coins hold. With 20 COIN the largest coin, the selection
    // must add at least two.
    auto res{Make({Pay(preset + 30 * COIN)}, cc)};
    ASSERT_TRUE(res) << util::ErrorString(res).original;
    ASSERT_GT(res->tx->vin.size(), 3U);
    EXPECT_EQ(res->tx->vin[0].prevout, c);
    EXPECT_EQ(res->tx->vin[1].prevout, a);
    EXPECT_EQ(res->tx->vin[2].prevout, b);
    EXPECT_TRUE(Accepts(res->tx));
}

// Runs a table of builds that must fail, each with its exact message, then checks limits from the
// allowed side.
TEST_F(CreateTxTest, RefusalsGiveTheChangeAddressBack)
{
    const std::vector<COutput> coins{FundMixed()};
    const COutput& coin{coins.front()};
    // The address the next build would use for change. The probe below succeeds and so keeps it,
    // and the last check relies on that.
    const CScript next_change{NextChangeScript()};

    // A zero-value output that is never dust.
    const CRecipient data{CNoDestination{CScript{} << OP_RETURN}, 0, false};
    // The size of one coin paying one output with change, for -maxtxfee.
    auto probe{Make({Pay(COIN)}, Only(coin.outpoint, CFeeRate{10000}), std::nullopt, false)};
    ASSERT_TRUE(probe);
    const CAmount probe_fee{probe->fee};
    CAmount balance{0};
    for (const COutput& c : coins) balance += c.txout.nValue;
    // Data that leaves the selection room for the one input but none for
    // the change output.
    const size_t data_size{(400000 - 40) / 4 - 24 - static_cast<size_t>(coin.input_vsize)};
    // The 6 bytes taken off are the script's own: one for OP_RETURN and five for a push of more
    // than 65535 bytes, an opcode and a four-byte length. The script is then exactly data_size
    // long; for an input of 68 vbytes that is 99990 - 24 - 68 = 99898, holding 99892 bytes of
    // data.
    const CRecipient big{CNoDestination{CScript{} << OP_RETURN << std::vector<unsigned char>(data_size - 6, 0)}, COIN,
                         false};

    // A row holds a function rather than a result, so its build runs in the loop, in table order,
    // and can change a wallet setting just for itself.
    struct Row {
        const char* name;
        std::function<util::Result<CreatedTransactionResult>()> run;
        std::string error;
    };
    auto weight = [&](int w) {
        CCoinControl cc;
        cc.m_max_tx_weight = w;
        return Make({Pay(COIN)}, cc, std::nullopt, false);
    };
    const std::string weight_error{"Maximum transaction weight must be between 260 and 400000"};
    // The order matters: the row that adds a watched coin doubles the wallet's balance, so the two
    // rows that exceed the balance must run before it. The expected fee in the second of them is
    // for 10 + 1 + 31 = 42 vbytes at 10 each, which is 420.
    const std::vector<Row> rows{
        {"weight 259", [&] { return weight(259); }, weight_error},
        {"weight 400001", [&] { return weight(400001); }, weight_error},
        {"dust", [&] { return Make({Pay(100)}); }, "Transaction amount too small"},
        {"rate below minimum",
         [&] {
             // 500 per kvB is the 0.500 per vbyte in the message. The override is left unset,
             // since with it the minimum would not be applied.
             CCoinControl cc;
             cc.m_fee_rate = CFeeRate{500};
             return Make({Pay(COIN)}, cc);
         },
         "Fee rate (0.500 tov/vB) is lower than the minimum fee rate setting (1.000 tov/vB)"},
        {"fallback disabled",
         [&] {
             // Switched back on before returning, because later rows depend on the fallback rate.
             W().m_fallback_fee_enabled = false;
             auto res{Make({Pay(COIN)})};
             W().m_fallback_fee_enabled = true;
             return res;
         },
         "Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable -fallbackfee."},
        {"nothing to pay",
         [&] {
             // A zero rate and an output of value 0 leave the selection with nothing to collect,
             // so no input would be picked. Either a fee or a value above 0 would avoid this
             // refusal.
             CCoinControl cc;
             cc.m_fee_rate = CFeeRate{0};
             cc.m_override_fee_rate = true;
             return Make({data}, cc);
         },
         "Transaction requires one destination of non-zero value, a non-zero feerate, or a pre-selected input"},
        {"more than the balance", [&] { return Make({Pay(161 * COIN)}); }, "Insufficient funds"},
        {"balance without the fee", [&] { return Make({Pay(balance - 10)}); },
         tinyformat::format("The total exceeds your balance when the %s transaction fee is included.",
                   FormatMoney(CFeeRate{10000}.GetFee(10 + 1 + 31)))},
        {"spending addr() coins",
         [&] {
             // A watched output without solving data, worth more than all
             // other coins: selection takes it, sizing cannot.
             const CTxDestination watched{WitnessV0KeyHash{GenerateRandomKey().GetPubKey()}};
             // An addr() descriptor lets the wallet recognise the output but says nothing about
             // the key, so the size of a spending input cannot be worked out.
             Import(W(), "addr(" + EncodeDestination(watched) + ")");
             // Paid from a made-up outpoint.
             uint256 made_up;
             made_up.begin()[0] = 0xad;
             CMutableTransaction payment;
             payment.vin.emplace_back(COutPoint{Txid::FromUint256(made_up), 0});
             payment.vout.emplace_back(balance, Script(watched));
             // Recorded straight into the wallet as confirmed at the tip, without a block that
             // contains it. It is worth the whole earlier balance, so a payment of balance + COIN
             // cannot be made without it.
             EXPECT_TRUE(W().AddToWallet(std::make_shared<const CTransaction>(std::move(payment)),
                                         TxStateConfirmed{AtHeight(Height())->GetBlockHash(), Height(), 1}));
             return Make({Pay(balance + COIN)});
         },
         "Missing solving data for estimating transaction size"},
        {"too large", [&] { return Make({big}, Only(coin.outpoint), std::nullopt, false); }, "Transaction too large"},
        {"fee one above -maxtxfee",
         [&] {
             // The same build as the probe, so its fee is known, and a limit one below it is the
             // tightest that must refuse. The usual limit is restored before returning.
             W().m_max_tx_fee = probe_fee - 1;
             auto res{Make({Pay(COIN)}, Only(coin.outpoint, CFeeRate{10000}), std::nullopt, false)};
             W().m_max_tx_fee = 10000000;
             return res;
         },
         "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"},
        {"no recipient", [&] { return Make({}); }, "Transaction must have at least one recipient"},
        {"negative", [&] { return Make({Pay(COIN), Pay(-1)}); }, "Transaction amounts must not be negative"},
        {"above the money supply", [&] { return Make({Pay(MAX_MONEY + 1)}); }, "Amount out of range"},
        {"sum above the money supply", [&] { return Make({Pay(MAX_MONEY), Pay(1)}); }, "Amount out of range"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto res{row.run()};
        ASSERT_FALSE(res);
        EXPECT_EQ(util::ErrorString(res).original, row.error);
    }

    // The two ends of the range are valid. A build at 260 may still fail because nothing fits, so
    // only the range message is ruled out.
    for (int w : {260, 400000}) {
        auto res{weight(w)};
        if (!res) {
            EXPECT_NE(util::ErrorString(res).original, weight_error);
        }
    }
    // A fee equal to the limit is allowed, which together with the row above places the boundary
    // exactly.
    W().m_max_tx_fee = probe_fee;
    auto at_max{Make({Pay(COIN)}, Only(coin.outpoint, CFeeRate{10000}), std::nullopt, false)};
    ASSERT_TRUE(at_max);
    EXPECT_EQ(at_max->fee, probe_fee);
    // Every refusal gave the reserved change back; the first successes
    // only reserved and kept the ones before.
    W().m_max_tx_fee = 10000000;
    EXPECT_NE(at_max->tx->vout[*at_max->change_pos].scriptPubKey, next_change);
}

// Failed builds must not use up change addresses; otherwise repeated failures would move the
// wallet's index on without any transaction using it.
TEST_F(CreateTxTest, FailedBuildsKeepTheChangeIndex)
{
    FundMixed();
    const CScript next_change{NextChangeScript()};
    // The wallet holds just under 160 COIN, so 161 fails for lack of funds. The payment of 100
    // after it fails as dust, a different reason.
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(Make({Pay(161 * COIN)}));
    ASSERT_FALSE(Make({Pay(100)}));
    auto res{Make({Pay(COIN)})};
    ASSERT_TRUE(res);
    ASSERT_TRUE(res->change_pos);
    // Four failures later, the first success still uses the address seen at the start.
    EXPECT_EQ(res->tx->vout[*res->change_pos].scriptPubKey, next_change);
    // Kept now: the next build takes the one after.
    EXPECT_NE(NextChangeScript(), next_change);
}

// Bad recipient lists must be refused before the wallet mutex is needed. One thread holds the
// mutex while another makes the calls, and the calls have to finish all the same.
TEST_F(CreateTxTest, RecipientChecksDoNotWaitForTheWalletLock)
{
    std::promise<void> locked, release;
    std::thread holder{[&] {
        LOCK(W().m_wallet_mutex);
        locked.set_value();
        release.get_future().wait();
    }};
    // Without this wait the checks could run before the holder has the mutex, and the test would
    // prove nothing.
    locked.get_future().wait();
    const CTxDestination dest{PKHash{uint160{}}};
    auto checks{std::async(std::launch::async, [&] {
        std::vector<std::string> errors;
        // No recipient, a negative amount, and two amounts that are each in range but exceed
        // MAX_MONEY together. The expected messages follow in the same order.
        for (const std::vector<CRecipient>& recipients :
             {std::vector<CRecipient>{}, std::vector<CRecipient>{{dest, -1, false}},
              std::vector<CRecipient>{{dest, MAX_MONEY, false}, {dest, MAX_MONEY, false}}}) {
            errors.push_back(util::ErrorString(CreateTransaction(W(), recipients, std::nullopt, {})).original);
        }
        return errors;
    })};
    // The result is stored and the holder released and joined before anything is asserted. An
    // ASSERT that returned earlier would destroy a joinable thread, which ends the process, and
    // the future's destructor would wait for calls still blocked on the mutex.
    const bool ready{checks.wait_for(std::chrono::seconds{30}) == std::future_status::ready};
    release.set_value();
    holder.join();
    ASSERT_TRUE(ready);
    EXPECT_EQ(checks.get(), (std::vector<std::string>{"Transaction must have at least one recipient",
                                                      "Transaction amounts must not be negative",
                                                      "Amount out of range"}));
}

// A locked wallet can choose coins and build, which needs no private keys, but it cannot sign. The
// same payment therefore fails with signing and succeeds without.
TEST_F(CreateTxTest, SigningFailsOnALockedWallet)
{
    FundMixed();
    ASSERT_TRUE(W().EncryptWallet(SecureString{"pass"}));
    ASSERT_TRUE(W().IsLocked());
    auto res{Make({Pay(COIN)})};
    ASSERT_FALSE(res);
    EXPECT_EQ(util::ErrorString(res).original, "Signing transaction failed");
    auto unsigned_res{Make({Pay(COIN)}, {}, std::nullopt, /*sign=*/false)};
    EXPECT_TRUE(unsigned_res);
}

// Compares the log with the result the caller gets: the fee, the size and the targets in the line
// must be those of the returned transaction.
TEST_F(CreateTxTest, FallbackFeeLogLines)
{
    FundMixed();
    // Starts after the funding, so the captured text comes from the build alone.
    testlib::LogCapture log;
    auto res{Make({Pay(COIN)})};
    ASSERT_TRUE(res);
    const std::string lines{log.Take()};
    const TxSize size{Estimate(*res->tx)};
    EXPECT_NE(lines.find("[rig] Coin Selection: Algorithm:"), std::string::npos) << lines;
    EXPECT_NE(lines.find(", Waste Metric Score:"), std::string::npos);
    // The fallback rate uses no estimator data, so the statistics keep their starting values: -1
    // for the range ends and 0 for the rest.
    const std::string fee_line{tinyformat::format("[rig] Fee Calculation: Fee:%d Bytes:%u Tgt:%d (requested %d) Reason:\"Fallback fee\" "
                                         "Decay %.5f: Estimation: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out) "
                                         "Fail: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out)",
                                         res->fee, size.vsize, res->fee_calc.returnedTarget,
                                         res->fee_calc.desiredTarget, 0.0, -1.0, -1.0, 0.0, 0.0, 0.0, 0.0, 0.0,
                                         -1.0, -1.0, 0.0, 0.0, 0.0, 0.0, 0.0)};
    EXPECT_NE(lines.find(fee_line), std::string::npos) << lines;
    EXPECT_EQ(res->fee_calc.reason, FeeReason::FALLBACK);
}

// The wallet can build a second candidate that spends all coins of a destination together. The
// test goes through the settings that skip it, build it but reject it, and build and use it.
TEST_F(CreateTxTest, SecondCandidateSpendsWholeDestinations)
{
    (void)FundMixed();
    // Two coins on one destination: the grouped candidate must take both.
    const CTxDestination shared{NewDest()};
    const std::vector<COutput> coins{WITH_LOCK(W().m_wallet_mutex, return FindSpendableCoins(W(), nullptr, std::nullopt, {.match_truc_version = false}).AllOutputs())};
    // Finds an unsplit coinbase of 20 COIN to spend in the next step, large enough for the outputs
    // of 5, 5 and 10 COIN less the fee.
    const auto fifty{std::find_if(coins.begin(), coins.end(), [](const COutput& c) { return c.txout.nValue == 20 * COIN; })};
    ASSERT_NE(fifty, coins.end());
    // Outputs 0 and 1 pay the same destination and form the group. Output 2 takes the rest and is
    // locked below so that it cannot be selected.
    const CTransactionRef pair{Spend({fifty->outpoint}, {CTxOut{5 * COIN, Script(shared)}, CTxOut{5 * COIN, Script(shared)},
                                                     CTxOut{10 * COIN - 10000, Script(NewDest())}})};
    ASSERT_TRUE(ToMempool(pair));
    ApplyBlock(Mine(testlib::kTrue, {pair}));
    // Only those two may be selected, so the plain selection takes one.
    {
        LOCK(W().m_wallet_mutex);
        for (const COutput& c : coins) W().LockOutput(c.outpoint, /*persist=*/false);
        W().LockOutput(COutPoint{pair->GetHash(), 2}, /*persist=*/false);
    }
    const CCoinControl cc;
    const CRecipient pay{Pay(COIN)};

    testlib::LogCapture log;
    // At -1 no second candidate is built, so the comparison line is absent from the log.
    W().m_max_partial_spend_fee = -1;
    ASSERT_TRUE(Make({pay}, cc));
    EXPECT_EQ(log.Take().find("Fee non-grouped"), std::string::npos);

    // At 0 the second candidate is built but may not cost more. It spends one coin more than the
    // first, so it is dearer and the first is used.
    W().m_max_partial_spend_fee = 0;
    auto dearer{Make({pay}, cc)};
    ASSERT_TRUE(dearer);
    std::string lines{log.Take()};
    const size_t at{lines.find("Fee non-grouped = ")};
    ASSERT_NE(at, std::string::npos) << lines;
    long long first{0}, second{0};
    char choice[16]{};
    // Reads both fees and the choice back from the log. %15s leaves room for the terminator in the
    // 16 bytes, and a return of 3 means that every field was found.
    ASSERT_EQ(std::sscanf(lines.c_str() + at, "Fee non-grouped = %lld, grouped = %lld, using %15s", &first, &second,
                          choice),
              3);
    EXPECT_GT(second, first);
    EXPECT_EQ(std::string{choice}, "non-grouped");
    EXPECT_EQ(dearer->fee, first);

    const CScript next_change{NextChangeScript()};
    // An allowance of a whole COIN is far above the price of one more input, so the grouped
    // candidate wins.
    W().m_max_partial_spend_fee = COIN;
    auto grouped{Make({pay}, cc)};
    ASSERT_TRUE(grouped);
    lines = log.Take();
    EXPECT_NE(lines.find("using grouped"), std::string::npos) << lines;
    EXPECT_GT(grouped->tx->vin.size(), dearer->tx->vin.size());
    // The second candidate paid change where the first did; no second key.
    ASSERT_TRUE(grouped->change_pos);
    EXPECT_EQ(grouped->tx->vout[*grouped->change_pos].scriptPubKey, next_change);

    // With partial spends avoided from the start the first build is already grouped, and at a zero
    // rate there is no fee to compare. Neither writes the comparison line, and the log check at
    // the end covers both builds.
    CCoinControl avoiding{cc};
    avoiding.m_avoid_partial_spends = true;
    ASSERT_TRUE(Make({pay}, avoiding));
    CCoinControl free_rate{cc};
    free_rate.m_fee_rate = CFeeRate{0};
    free_rate.m_override_fee_rate = true;
    auto free_res{Make({pay}, free_rate)};
    ASSERT_TRUE(free_res);
    EXPECT_EQ(free_res->fee, 0);
    EXPECT_EQ(log.Take().find("Fee non-grouped"), std::string::npos);
}

// Funds a transaction the caller has begun. Its version, lock time and inputs must come through
// unchanged, with the wallet's inputs added after them.
TEST_F(CreateTxTest, FundingKeepsTheCallersInputs)
{
    const std::vector<COutput> coins{FundMixed()};
    // A coin of nobody's wallet in the UTXO set.
    const CBlockIndex* foreign_block{Mine(testlib::kTrue)};
    MineTo(testlib::kTrue, 100);
    ApplyBlocks(foreign_block->nHeight, Height());
    const COutPoint foreign{Block(foreign_block).vtx[0]->GetHash(), 0};

    // Each field differs from what the wallet would choose, and each input has its own sequence.
    // One carries a scriptSig and one a witness, so a lost or swapped field shows up.
    CMutableTransaction partial;
    partial.version = 1;
    partial.nLockTime = 4321;
    partial.vin.emplace_back(coins[2].outpoint, CScript{} << OP_1, 0xFFFFFFF1);
    partial.vin.emplace_back(foreign, CScript{}, 0xFFFFFFF2);
    partial.vin.emplace_back(coins[0].outpoint, CScript{}, 0xFFFFFFF3);
    partial.vin[2].scriptWitness.stack = {{1, 2, 3}};

    CCoinControl cc;
    // An input with an empty scriptSig takes 36 bytes of outpoint, 1 of length and 4 of sequence:
    // 41, or 164 weight units. The wallet cannot size this foreign coin itself, so the caller has
    // to say it.
    cc.SetInputWeight(foreign, 4 * 41);
    auto res{FundTransactionWithCoinControl(W(), partial, {Pay(100 * COIN)}, std::nullopt, /*lock_inputs=*/true, cc)};
    ASSERT_TRUE(res) << util::ErrorString(res).original;
    const CTransaction& tx{*res->tx};
    EXPECT_EQ(tx.version, 1);
    EXPECT_EQ(tx.nLockTime, 4321U);
    ASSERT_GT(tx.vin.size(), 3U);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(tx.vin[i].prevout, partial.vin[i].prevout);
        EXPECT_EQ(tx.vin[i].nSequence, partial.vin[i].nSequence);
        EXPECT_EQ(tx.vin[i].scriptSig, partial.vin[i].scriptSig);
        EXPECT_EQ(tx.vin[i].scriptWitness.stack, partial.vin[i].scriptWitness.stack);
    }
    {
        LOCK(W().m_wallet_mutex);
        // lock_inputs covers the caller's inputs, the foreign one among them, as well as those the
        // selection added.
        for (const CTxIn& in : tx.vin) EXPECT_TRUE(W().IsOutputLocked(in.prevout));
    }
    // In memory only: a reload holds none of them.
    Reload();
    ASSERT_TRUE(m_wallet);
    // The reloaded wallet is a new object, so the fee settings made in SetUp have to be made
    // again.
    W().m_fallback_fee_rate = CFeeRate{10000};
    W().m_fallback_fee_enabled = true;
    {
        LOCK(W().m_wallet_mutex);
        std::vector<COutPoint> locked;
        W().ListLockedOutputs(locked);
        EXPECT_TRUE(locked.empty());
    }

    // Without a weight or solving data the foreign input cannot be sized;
    // one found nowhere fails before anything is built.
    auto unsized{FundTransactionWithCoinControl(W(), partial, {Pay(COIN)}, std::nullopt, false, {})};
    // This call passes an empty coin control, so the weight given earlier for the foreign input is
    // missing.
    ASSERT_FALSE(unsized);
    EXPECT_EQ(util::ErrorString(unsized).original, "Not solvable pre-selected input " + foreign.ToString());
    CMutableTransaction missing{partial};
    // Only the foreign outpoint is replaced, by one that neither the wallet nor the node knows.
    // The failure is then about finding the coin, not about its size.
    missing.vin[1].prevout = COutPoint{UnknownTxid(), 7};
    auto nowhere{FundTransactionWithCoinControl(W(), missing, {Pay(COIN)}, std::nullopt, false, cc)};
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(util::ErrorString(nowhere).original, "Unable to find UTXO for external input");
}

} // namespace

namespace {

// A node that prices no unconfirmed coin, as it answers when the asked
// coins' clusters are too large together.
class NoBumpFeeChain : public ForwardingChain
{
public:
    using ForwardingChain::ForwardingChain;
    // The empty map means that no price is known, which differs from a price of 0. The wallet has
    // to notice the missing entries.
    std::map<COutPoint, CAmount> calculateIndividualBumpFees(const std::vector<COutPoint>&, const CFeeRate&) override
    {
        return {};
    }
};

// Runs the wallet on the chain double above. The wallet must be created after the double is in
// place, so the base SetUp is told not to create one.
class CreateTxNoBumpFeeTest : public CreateTxTest
{
protected:
    bool CreateOnSetUp() const override { return false; }
    void SetUp() override
    {
        CreateTxTest::SetUp();
        // Calls that the double does not override go on to the real chain, so mining and the
        // mempool work as usual. The fixture owns the double, and the context holds only a plain
        // pointer to it.
        m_double = std::make_unique<NoBumpFeeChain>(*m_chain);
        m_context.chain = m_double.get();
        m_wallet = Follow(Create(WALLET_NAME));
        ASSERT_TRUE(m_wallet);
        Configure();
    }
    std::unique_ptr<NoBumpFeeChain> m_double;
};

constexpr const char* kEnormousCluster{"Failed to calculate bump fees, because unconfirmed UTXOs depend on an "
                                       "enormous cluster of unconfirmed transactions."};

// A coin without a known price must be passed over when others can pay, refused when the caller
// insists on it, and mentioned when its absence leaves the payment short.
TEST_F(CreateTxNoBumpFeeTest, UnpricedCoinsAreLeftOut)
{
    const std::vector<COutput> coins{FundMixed()};
    const COutput& parent{coins.front()};
    const CTransactionRef pending{Spend({parent.outpoint}, {CTxOut{parent.txout.nValue - 10000, Script(NewDest())}})};
    ASSERT_TRUE(ToMempool(pending));
    ASSERT_TRUE(ApplyMempoolTx(pending));
    const COutPoint unconfirmed{pending->GetHash(), 0};

    testlib::LogCapture log;
    // Starts as an error, so if the build throws, the check after it fails instead of reading a
    // result that was not set.
    util::Result<CreatedTransactionResult> paid{util::Error{}};
    EXPECT_NO_THROW(paid = Make({Pay(COIN)}));
    ASSERT_TRUE(paid) << util::ErrorString(paid).original;
    EXPECT_TRUE(Accepts(paid->tx));
    for (const CTxIn& in : paid->tx->vin) EXPECT_NE(in.prevout, unconfirmed);
    EXPECT_NE(log.Take().find("unconfirmed coins whose bump fee the mempool could not calculate"), std::string::npos);

    util::Result<CreatedTransactionResult> refused{util::Error{}};
    // A preselected coin cannot be passed over, so the missing price is reported as a failure
    // here.
    EXPECT_NO_THROW(refused = Make({Pay(COIN)}, Only(unconfirmed)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(util::ErrorString(refused).original, kEnormousCluster);

    // A payment that only the left-out coin could cover says so after the
    // usual words.
    CAmount confirmed{0};
    // The parent of the pending transaction is already spent, so the confirmed balance is that of
    // the other nine coins.
    for (const COutput& coin : coins) {
        if (coin.outpoint != parent.outpoint) confirmed += coin.txout.nValue;
    }
    const std::string note{" Unconfirmed coins left out because their mempool cluster is too large: 1."};
    struct Case {
        CAmount amount;
        std::string start;
    };
    // The first amount is more than the confirmed coins hold. The second fits by 100, which is
    // less than the fee at 10 per vbyte, so it fails only once the fee is added.
    const Case cases[]{
        {confirmed + COIN, "Insufficient funds"},
        {confirmed - 100, "The total exceeds your balance when the "},
    };
    for (const Case& c : cases) {
        const auto short_of{Make({Pay(c.amount)})};
        ASSERT_FALSE(short_of);
        const std::string error{util::ErrorString(short_of).original};
        EXPECT_TRUE(error.starts_with(c.start) && error.ends_with(note)) << error;
    }
}

// A wallet whose database does not wait for the disk, for hundreds of
// transactions written one at a time.
class CreateTxBusyMempoolTest : public CreateTxTest
{
protected:
    bool CreateOnSetUp() const override { return false; }
    void SetUp() override
    {
        CreateTxTest::SetUp();
        // Set before the wallet is created, so that its database is opened with the option. That
        // is why this fixture also postpones creation.
        m_args->ForceSetArg("-unsafesqlitesync", "1");
        m_wallet = Follow(Create(WALLET_NAME));
        ASSERT_TRUE(m_wallet);
        Configure();
    }
};

// More unconfirmed payments of the wallet than the mempool gathers at once.
TEST_F(CreateTxBusyMempoolTest, ManyUnconfirmedCoinsDoNotStopSpending)
{
    // One more than the gathering limit, so asking about all the pending coins in one request
    // exceeds it.
    constexpr int kPending{static_cast<int>(MAX_GATHERED_TRANSACTIONS) + 1};
    const CScript to{Script(NewDest())};
    MineTo(to, 101);
    ApplyBlocks(1, Height());
    std::vector<CTxOut> split(kPending, CTxOut{COIN / 100, to});
    const CAmount subsidy{Block(AtHeight(1)).vtx[0]->vout[0].nValue};
    // The last output returns what the small ones do not use, less 100000 for the fee of this
    // large transaction.
    split.emplace_back(subsidy - kPending * (COIN / 100) - 100000, to);
    const CTransactionRef fan{Spend({Coinbase(1)}, split)};
    ASSERT_TRUE(ToMempool(fan));
    ApplyBlock(Mine(testlib::kTrue, {fan}));
    // The fan-out is already confirmed, so each pending payment forms a cluster of its own. The
    // number of transactions is what exceeds the limit, not the size of a cluster.
    for (uint32_t n = 0; n < kPending; ++n) {
        const CTransactionRef pending{Spend({COutPoint{fan->GetHash(), n}}, {CTxOut{COIN / 100 - 1000, to}})};
        ASSERT_TRUE(ToMempool(pending));
        ASSERT_TRUE(ApplyMempoolTx(pending));
    }

    util::Result<CreatedTransactionResult> paid{util::Error{}};
    EXPECT_NO_THROW(paid = Make({Pay(COIN)}));
    ASSERT_TRUE(paid) << util::ErrorString(paid).original;
    EXPECT_TRUE(Accepts(paid->tx));
}

// A standard output of nobody's key.
const CScript kAway{GetScriptForDestination(WitnessV0KeyHash{uint160{}})};

// The wallet's own unconfirmed transactions in eight clusters of 63, more
// than the mempool gathers at once, and unconfirmed change alone in its
// cluster: the change pays what it covers, and only what needs the long
// chains is refused.
TEST_F(CreateTxBusyMempoolTest, ChangeBesideLargeClustersStillPays)
{
    const CScript to{Script(NewDest())};
    Mine(to);
    MineTo(testlib::kTrue, 100);
    ApplyBlocks(1, Height());
    // A ninth of the 20 COIN coinbase after a fee of 100000: 222211111, or about 2.22 COIN.
    const CAmount part{(Block(AtHeight(1)).vtx[0]->vout[0].nValue - 100000) / 9};
    const CTransactionRef fan{Spend({Coinbase(1)}, std::vector<CTxOut>(9, CTxOut{part, to}))};
    ASSERT_TRUE(ToMempool(fan));
    ApplyBlock(Mine(testlib::kTrue, {fan}));
    // Outputs 0 to 7 each start a chain of 63 transactions, 504 in all. Output 8 stays free for
    // the payment below.
    for (uint32_t n = 0; n < 8; ++n) ASSERT_FALSE(UnconfirmedChain({fan->GetHash(), n}, 63, to).IsNull());
    const CScript change_script{Script(*W().GetNewChangeDestination(OutputType::BECH32))};
    // Sends 1 COIN away and returns 222211111 - 100000000 - 10000 = 122201111 as change. That
    // covers a payment of 1 COIN with its fee, but not one of a whole part.
    const CTransactionRef payment{
        Spend({{fan->GetHash(), 8}}, {CTxOut{COIN, kAway}, CTxOut{part - COIN - 10000, change_script}})};
    ASSERT_TRUE(ToMempool(payment));
    ASSERT_TRUE(ApplyMempoolTx(payment));

    const auto paid{Make({Pay(COIN)})};
    ASSERT_TRUE(paid) << util::ErrorString(paid).original;
    ASSERT_EQ(paid->tx->vin.size(), 1U);
    EXPECT_EQ(paid->tx->vin[0].prevout, (COutPoint{payment->GetHash(), 1}));
    EXPECT_TRUE(Accepts(paid->tx));

    // A whole part is more than the change holds, so coins at the ends of the long chains would be
    // needed, and the build is refused.
    const auto refused{Make({Pay(part)})};
    ASSERT_FALSE(refused);
    EXPECT_EQ(util::ErrorString(refused).original, "Unconfirmed UTXOs are available, but spending them creates a chain "
                                                   "of transactions that will be rejected by the mempool");
}

// Count prefixes grow from one byte to three at 253 outputs or inputs.
TEST_F(CreateTxTest, CountPrefixesThatGrowArePaidFor)
{
    const CScript mine{Script(NewDest())};
    // Coinbase 1 pays for the cases with many recipients, and coinbase 2 is split into the many
    // inputs.
    MineTo(mine, 2);
    MineTo(testlib::kTrue, 100);
    ApplyBlocks(1, Height());
    // Legacy inputs at the weights the caller gives: whole vbytes, which
    // leave the plan no rounding slack.
    constexpr CAmount kSmall{1000000};
    const std::vector<CTxOut> split(253, CTxOut{kSmall, Script(NewDest(OutputType::LEGACY))});
    const CTransactionRef fan{Spend({Coinbase(2)}, split)};
    // The split uses 2.53 of 20 COIN and leaves the rest as the fee. It goes straight into a
    // block, without passing through the mempool.
    ApplyBlock(Mine(testlib::kTrue, {fan}));
    const CTxDestination to{NewDest()};

    struct Case {
        size_t recipients;
        bool many_inputs;
    };
    // Change adds an output: 251 recipients make 252 outputs, the last count that fits in one
    // byte, and 252 make 253. In that case it is the change output itself that makes the prefix
    // grow. The last entry crosses the same limit with inputs.
    constexpr Case kCases[]{{250, false}, {251, false}, {252, false}, {253, false}, {1, true}};
    for (const Case& c : kCases) {
        // The two extra bytes are 2 vbytes, so leaving them out would underpay by 2 at the first
        // rate and by 20 at the second.
        for (const CAmount rate : {CAmount{1000}, CAmount{10000}}) {
            SCOPED_TRACE(testing::Message() << c.recipients << " recipients, " << (c.many_inputs ? 253 : 1)
                                            << " inputs, " << rate << " per kvB");
            CCoinControl cc;
            if (c.many_inputs) {
                for (uint32_t n = 0; n < split.size(); ++n) cc.Select(COutPoint{fan->GetHash(), n}).SetInputWeight(4 * 147);
            } else {
                cc.Select(Coinbase(1));
            }
            cc.m_add_inputs = false;
            cc.m_fee_rate = CFeeRate{rate};
            // Leaves change in each case. The inputs hold 253000000 against a payment of
            // 200000000, and 253 recipients at 20000 take 5060000 of a 20 COIN coin.
            const CAmount amount{c.many_inputs ? 200 * kSmall : 20000};
            const auto res{Make(std::vector<CRecipient>(c.recipients, CRecipient{to, amount, false}), cc)};
            EXPECT_TRUE(res) << util::ErrorString(res).original;
            if (!res) continue;
            ASSERT_TRUE(res->change_pos);
            EXPECT_EQ(res->tx->vin.size(), c.many_inputs ? 253U : 1U);
            EXPECT_TRUE(Accepts(res->tx));
            // The fee must match the estimate exactly, and the next check makes sure that it also
            // covers the signed transaction at the requested rate.
            EXPECT_EQ(res->fee, CFeeRate{rate}.GetFee(static_cast<int32_t>(Estimate(*res->tx).vsize)));
            EXPECT_GE(res->fee, CFeeRate{rate}.GetFee(static_cast<int32_t>(GetVirtualTransactionSize(*res->tx, 0, 0))));
        }
    }
}

// The caller's limit holds for the transaction as built, preselected inputs
// and change included.
TEST_F(CreateTxTest, PreselectedInputsKeepTheCallersWeightLimit)
{
    const std::vector<COutput> coins{FundMixed()};
    // More than 2 COIN, so a payment of 1 COIN leaves enough for a change output, whose weight has
    // to count against the limit too.
    const auto coin{
        std::find_if(coins.begin(), coins.end(), [](const COutput& c) { return c.txout.nValue > 2 * COIN; })};
    ASSERT_NE(coin, coins.end());
    const auto unlimited{Make({Pay(COIN)}, Only(coin->outpoint), std::nullopt, /*sign=*/false)};
    ASSERT_TRUE(unlimited) << util::ErrorString(unlimited).original;
    ASSERT_TRUE(unlimited->change_pos);
    const int64_t weight{Estimate(*unlimited->tx).weight};
    // The weight of the unlimited build is the smallest limit that must work, and one unit less
    // must be refused.
    for (const int64_t limit : {weight, weight - 1}) {
        SCOPED_TRACE(limit);
        CCoinControl cc{Only(coin->outpoint)};
        cc.m_max_tx_weight = static_cast<int>(limit);
        const auto res{Make({Pay(COIN)}, cc, std::nullopt, /*sign=*/false)};
        if (limit == weight) {
            ASSERT_TRUE(res) << util::ErrorString(res).original;
            EXPECT_EQ(Estimate(*res->tx).weight, weight);
        } else {
            ASSERT_FALSE(res);
            EXPECT_EQ(util::ErrorString(res).original, "Transaction too large");
        }
    }
}

// A version-3 child of an unconfirmed parent stays within the child limit,
// whether the preselected parent pays for it alone or with other coins.
TEST_F(CreateTxTest, UnconfirmedVersionThreeParentLimitsTheWholeChild)
{
    const std::vector<COutput> coins{FundMixed()};
    const auto funding{
        std::find_if(coins.begin(), coins.end(), [](const COutput& c) { return c.txout.nValue > 2 * COIN; })};
    ASSERT_NE(funding, coins.end());
    // The first output, worth 1 COIN, is the coin the child must spend. The version matters
    // because the child limit applies to version-3 transactions with an unconfirmed parent.
    const CTransactionRef parent{Spend({funding->outpoint},
                                       {CTxOut{COIN, Script(NewDest())},
                                        CTxOut{funding->txout.nValue - COIN - 10000, Script(NewDest())}},
                                       TRUC_VERSION)};
    ASSERT_TRUE(ToMempool(parent));
    ASSERT_TRUE(ApplyMempoolTx(parent));

    // The other coin is refused by the search or when merged, depending on
    // which coins it tries first.
    const std::set<std::string> too_heavy_with_another{
        util::ErrorString(MaxWeightExceededError()).original,
        "The combination of the pre-selected inputs and the wallet automatic inputs selection exceeds the "
        "transaction maximum weight. Please try sending a smaller amount or manually consolidating your wallet's "
        "UTXOs"};
    struct Case {
        const char* name;
        size_t recipients;
        CAmount each;
        bool add_inputs;
        std::set<std::string> errors;
    };
    // A successful result has an empty error text, so the entry "" expects success. 30 payments of
    // 0.01 COIN fit in the parent's 1 COIN and fail on weight alone; 28 of 0.05 come to 1.4 COIN
    // and need a second coin, whose input adds to outputs of about 28 * 124 = 3472 units.
    const Case cases[]{
        {"small, parent alone", 2, COIN / 10, false, {""}},
        // 30 outputs alone weigh some 3700 units.
        {"many outputs, parent alone", 30, COIN / 100, false, {"Transaction too large"}},
        {"many outputs, with another coin", 28, COIN / 20, true, too_heavy_with_another},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CCoinControl cc;
        cc.m_version = TRUC_VERSION;
        cc.Select(COutPoint{parent->GetHash(), 0});
        cc.m_add_inputs = c.add_inputs;
        std::vector<CRecipient> recipients;
        for (size_t i = 0; i < c.recipients; ++i) recipients.push_back(Pay(c.each));
        const auto res{Make(recipients, cc)};
        EXPECT_TRUE(c.errors.contains(util::ErrorString(res).original)) << util::ErrorString(res).original;
        if (!res) continue;
        // Checked on the signed transaction, since the mempool applies the limit to the real
        // weight.
        EXPECT_LE(GetTransactionWeight(*res->tx), TRUC_CHILD_MAX_WEIGHT);
        EXPECT_TRUE(Accepts(res->tx));
    }
}

// A mempool that keeps clusters to two transactions.
class CreateTxChainLimitTest : public CreateTxTest
{
protected:
    // Two is the smallest limit that allows a parent and child, so the test reaches it with two
    // transactions instead of a long chain.
    void AdjustMempoolOptions(kernel::MemPoolOptions& opts) const override { opts.cluster_count_limit = 2; }
};

TEST_F(CreateTxChainLimitTest, LongChainsAreRefusedUnlessAllowed)
{
    const std::vector<COutput> coins{FundMixed()};
    // Two unconfirmed generations: a third would leave the cluster limit.
    const CTxDestination mine{NewDest()};
    const CTransactionRef first{Spend({coins.back().outpoint}, {CTxOut{coins.back().txout.nValue - 10000, Script(mine)}})};
    ASSERT_TRUE(ToMempool(first));
    ASSERT_TRUE(ApplyMempoolTx(first));
    // Spends the first, still unconfirmed, transaction. The cluster now holds two, and spending
    // this output would add a third.
    const CTransactionRef second{Spend({COutPoint{first->GetHash(), 0}}, {CTxOut{first->vout[0].nValue - 10000, Script(mine)}})};
    ASSERT_TRUE(ToMempool(second));
    ASSERT_TRUE(ApplyMempoolTx(second));

    CCoinControl cc{Only(COutPoint{second->GetHash(), 0})};
    auto refused{Make({Pay(COIN)}, cc)};
    ASSERT_FALSE(refused);
    EXPECT_EQ(util::ErrorString(refused).original, "too many unconfirmed transactions in cluster");

    // The option is read from the global arguments, which outlive this test. It is set back right
    // after the build and before the check, so a failure does not carry it into other tests.
    g_args.ForceSetArg("-walletrejectlongchains", "0");
    auto allowed{Make({Pay(COIN)}, cc)};
    g_args.ForceSetArg("-walletrejectlongchains", "1");
    EXPECT_TRUE(allowed) << util::ErrorString(allowed).original;
}

// A wallet without private keys and without change managers, watching one
// single-key output.
class CreateTxWatchOnlyTest : public CreateTxTest
{
protected:
    void SetUp() override
    {
        CreateTxTest::SetUp();
        // A second wallet beside the one from the base fixture. Blank and without private keys, it
        // starts with no descriptors, so it has no source of change addresses.
        m_watch = Follow(NodeWalletTest::Create("watch", WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK));
        ASSERT_TRUE(m_watch);
        m_watch->m_fallback_fee_rate = CFeeRate{10000};
        m_watch->m_fallback_fee_enabled = true;
        m_watch->m_max_partial_spend_fee = -1;
        CKey key;
        key.MakeNewKey(true);
        m_single = GetScriptForDestination(WitnessV0KeyHash{key.GetPubKey()});
        // Only the public key is imported; the private key is dropped when SetUp ends. Unlike
        // addr(), wpkh() tells the wallet how the output is spent, so inputs can be sized even
        // though they cannot be signed.
        Import(*m_watch, "wpkh(" + HexStr(key.GetPubKey()) + ")");
    }
    void TearDown() override
    {
        // Unloaded before the base fixture takes down what the wallet runs on. The pointer is
        // empty if SetUp failed early.
        if (m_watch) Unload(std::move(m_watch));
        CreateTxTest::TearDown();
    }
    // The watched output as a mature coinbase.
    void Fund()
    {
        const CBlockIndex* single{Mine(m_single)};
        MineTo(testlib::kTrue, 100);
        // The blocks are applied to the watching wallet, not to the base fixture's, so the coin
        // appears there.
        ApplyBlocks(1, Height(), *m_watch);
        m_single_coin = COutPoint{Block(single).vtx[0]->GetHash(), 0};
        m_coin_value = Block(single).vtx[0]->vout[0].nValue;
    }
    util::Result<CreatedTransactionResult> WatchMake(const std::vector<CRecipient>& recipients, const CCoinControl& cc)
    {
        // Signing is off because this wallet holds no private keys.
        return CreateTransaction(*m_watch, recipients, std::nullopt, cc, /*sign=*/false);
    }

    std::shared_ptr<CWallet> m_watch;
    CScript m_single;
    COutPoint m_single_coin;
    CAmount m_coin_value{0};
};

// A wallet that cannot make change addresses may still spend when no change is needed, so the
// failed reservation must count only if the build ends up with change.
TEST_F(CreateTxWatchOnlyTest, ChangeAddressIsNeededOnlyWhenChangeIs)
{
    Fund();
    const CRecipient pay{PKHash{uint160{}}, COIN, false};
    // Paying 1 of the coin's 20 COIN leaves a large remainder, so a change output and an address
    // for it are required.
    auto with_change{WatchMake({pay}, Only(m_single_coin))};
    ASSERT_FALSE(with_change);
    EXPECT_EQ(util::ErrorString(with_change).original,
              "Transaction needs a change address, but we can't generate it. Error: No bech32 addresses available.");

    // Without change the failed reservation does not matter.
    auto sweep{WatchMake({CRecipient{PKHash{uint160{}}, m_coin_value, true}}, Only(m_single_coin))};
    // The payment is the whole coin with the fee taken from it, so nothing remains that would need
    // an address.
    ASSERT_TRUE(sweep) << util::ErrorString(sweep).original;
    EXPECT_FALSE(sweep->change_pos);
}

} // namespace
