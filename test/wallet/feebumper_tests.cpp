// Fee bumping over a regtest node that the wallet follows: a bump created,
// signed and committed replaces its original in the mempool and in the
// balance; the default rate; every refusal with its code and text; a
// transaction of change only; commits that must not happen; a wallet
// whose coins cannot be sized; and the weight a foreign input is sized at.
#include "wallet_rig.h"

#include "mockdb.h"

#include <key.h>
#include <policy/policy.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/descriptor.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <util/strencodings.h>
#include <util/moneystr.h>
#include <util/rbf.h>
#include <wallet/coincontrol.h>
#include <wallet/feebumper.h>
#include <wallet/receive.h>
#include <wallet/rpc/wallet.h>
#include <wallet/spend.h>

#include <gtest/gtest.h>

using namespace wallet;
using namespace wallet::feebumper;
using namespace wallettest;

namespace {

// Anyone can spend outputs to it with the script as the witness.
const CScript kAnyone{CScript{} << OP_1};
// A P2WSH output over a script that just pushes 1, so a spender needs no signature: a witness
// stack holding the script itself satisfies it. The tests use it for coins foreign to the rig's
// wallet that they must still be able to spend.
CScript AnyoneScript() { return GetScriptForDestination(WitnessV0ScriptHash{kAnyone}); }

// Fixture for bumps against a wallet that tracks the node. Pay puts an original in the mempool,
// Create builds a replacement without signing or committing it, and the tests carry on from there
// with SignTransaction and CommitTransaction when the replacement should really go out.
class FeeBumperTest : public WalletRig
{
protected:
    bool FollowChain() const override { return true; }
    // Pins the node's increment at 1000 per kvB. The expected texts in Refusals and the lower
    // bound in the smaller-replacement test are computed from that same figure, so changing it
    // here alone breaks them.
    void AdjustMempoolOptions(kernel::MemPoolOptions& opts) const override
    {
        opts.incremental_feerate = CFeeRate{1000};
    }

    // The base set-up has to come first, since the lines after it already use the wallet. The
    // fallback rate of 10000 per kvB is what originals are priced at when the node has no
    // estimate.
    void SetUp() override
    {
        WalletRig::SetUp();
        W().m_fallback_fee_rate = CFeeRate{10000};
        W().m_fallback_fee_enabled = true;
        W().m_max_partial_spend_fee = -1;
        // The rig's blocks carry old times; the wallet must not skip them.
        W().m_wallet_birth_time = 0;
        // Four mature coins.
        for (int i = 0; i < 4; ++i) Mine(Script(NewDest()));
        // A coinbase can be spent in the block after its 100th confirmation. With 100 blocks on
        // top, even the last of the four has 101 confirmations and is spendable.
        MineTo(testlib::kTrue, 100);
    }

    // A payment committed through the wallet, in the mempool.
    Txid Pay(CAmount amount, const CScript& to = AnyoneScript(), const CCoinControl& cc = {},
             const std::vector<CRecipient>& extra = {})
    {
        CTxDestination dest;
        // A script with no address form is wrapped as it stands, so Pay accepts arbitrary output
        // scripts.
        if (!ExtractDestination(to, dest)) dest = CNoDestination{to};
        std::vector<CRecipient> recipients{{dest, amount, false}};
        recipients.insert(recipients.end(), extra.begin(), extra.end());
        auto res{CreateTransaction(W(), recipients, std::nullopt, cc)};
        // An EXPECT and not an ASSERT, because gtest's ASSERT macros return without a value and
        // this helper has to return a txid.
        EXPECT_TRUE(res) << util::ErrorString(res).original;
        W().CommitTransaction(res->tx, {}, {});
        Sync();
        EXPECT_TRUE(m_pool->exists(res->tx->GetHash()));
        return res->tx->GetHash();
    }

    // What one bump attempt left behind. Both fees start at -1, which no computed fee equals, so a
    // test can tell that a refusal returned before setting them. Error gives the first message
    // alone; tests that care about the number of messages check errors.size() themselves.
    struct Bump {
        BumpResult result;
        std::vector<bilingual_str> errors;
        CAmount old_fee{-1};
        CAmount new_fee{-1};
        CMutableTransaction mtx;
        std::string Error() const { return errors.empty() ? "" : errors.front().original; }
    };
    // Runs CreateBumpTransaction and gathers its out-parameters. Nothing is signed or committed,
    // so calling it repeatedly on one original leaves that original open to further bumps. A null
    // wallet means the rig's own.
    Bump Create(const Txid& txid, const CCoinControl& cc = {}, bool require_owned = true,
                const std::vector<CTxOut>& outputs = {}, std::optional<uint32_t> change_index = std::nullopt,
                CWallet* wallet = nullptr)
    {
        Bump b;
        b.result = CreateBumpTransaction(wallet ? *wallet : W(), txid, cc, b.errors, b.old_fee, b.new_fee, b.mtx,
                                         require_owned, outputs, change_index);
        return b;
    }
    // Coin control with an explicit rate per 1000 vbytes. It sends the bumper through its checks
    // on a caller's rate, where the default path would work out a rate of its own.
    static CCoinControl Fixed(CAmount per_kvb)
    {
        CCoinControl cc;
        cc.m_fee_rate = CFeeRate{per_kvb};
        return cc;
    }
    // The lookup is dereferenced unchecked, so the txid must already be in the wallet. The lock is
    // released on return, and the reference stays usable only while the record remains in the
    // wallet's map.
    const CWalletTx& Wtx(const Txid& txid) { return *WITH_LOCK(W().m_wallet_mutex, return W().GetWalletTx(txid)); }
    // Depth 0 lets unconfirmed change count, so the sum is meaningful straight after a payment or
    // a bump. Immature coinbases are left out.
    CAmount Total()
    {
        const Balance balance{ComputeBalance(W(), 0, false)};
        return balance.m_trusted + balance.m_untrusted_pending;
    }
    // The signed size bound of a transaction, as the fixed-rate checks use it.
    int64_t MaxSize(const CTransaction& tx)
    {
        // Signatures are stripped first so the estimate rests on what the wallet would sign at
        // most, not on the lengths these particular signatures happen to have.
        CMutableTransaction sizing{tx};
        for (CTxIn& in : sizing.vin) {
            in.scriptSig.clear();
            in.scriptWitness.stack.clear();
        }
        LOCK(W().m_wallet_mutex);
        return EstimateSignedTxSize(CTransaction{sizing}, W()).vsize;
    }
};

// Walks the whole sequence: pay, create, sign, commit, then check the mempool, the links between
// the two records and the balance, and finally that a second bump of the same original is refused.
TEST_F(FeeBumperTest, CommittedBumpReplacesTheOriginal)
{
    const CAmount before{Total()};
    const Txid original{Pay(COIN)};
    ASSERT_TRUE(CanBumpTransaction(W(), original));

    Bump b{Create(original)};
    ASSERT_EQ(b.result, BumpResult::OK) << b.Error();
    EXPECT_GT(b.new_fee, b.old_fee);
    ASSERT_TRUE(SignTransaction(W(), b.mtx));
    Txid bumped;
    std::vector<bilingual_str> errors;
    // The transaction is moved into the commit, while b.new_fee is a separate member and stays
    // valid for the balance check below.
    ASSERT_EQ(CommitTransaction(W(), original, std::move(b.mtx), errors, bumped), BumpResult::OK);
    EXPECT_TRUE(errors.empty());
    Sync();

    EXPECT_TRUE(m_pool->exists(bumped));
    EXPECT_FALSE(m_pool->exists(original));
    // The two records point at each other. The mark on the original is what makes the second
    // attempt below fail, and its value is the txid quoted in that message.
    EXPECT_EQ(Wtx(original).mapValue.at("replaced_by_txid"), bumped.GetHex());
    EXPECT_EQ(Wtx(bumped).mapValue.at("replaces_txid"), original.GetHex());
    // Just one payment and one fee have left the wallet. The original conflicts with its
    // replacement, so its own fee must not be counted on top.
    EXPECT_EQ(Total(), before - COIN - b.new_fee);

    // Once bumped, never again, and both txids say why.
    Bump again{Create(original)};
    EXPECT_EQ(again.result, BumpResult::WALLET_FAILURE);
    EXPECT_EQ(again.Error(), tinyformat::format("Cannot bump transaction %s which was already bumped by transaction %s",
                                       original.GetHex(), bumped.GetHex()));
}

// Calls the rate estimate directly with a transaction of known size, so the resulting rate can be
// checked to the last unit.
TEST_F(FeeBumperTest, DefaultRateAddsTheWalletIncrement)
{
    // 200 vbytes for 1000 tovins.
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{UnknownTxid(), 0});
    // The padding makes the size exact: version 4, input count 1, input 41, output count 1, amount
    // 8, script length 1, script 140 and locktime 4 add up to 200. There is no witness, so bytes
    // and vbytes agree.
    const std::vector<unsigned char> pad(140, OP_RETURN);
    mtx.vout.emplace_back(0, CScript(pad.begin(), pad.end()));
    const CWalletTx wtx{std::make_shared<const CTransaction>(mtx), TxStateInactive{}};
    ASSERT_EQ(GetVirtualTransactionSize(*wtx.tx, 0, 0), 200);
    // The node's increment must be below the wallet's own 5000 per kvB, since the larger of the
    // two is used and the figure below is meant to show the wallet's.
    ASSERT_EQ(m_chain->relayIncrementalFee(), CFeeRate{1000});

    W().m_fallback_fee_rate = CFeeRate{0};
    // 1000 for 200 vbytes is 5000 per kvB; one more unit guards against rounding and the wallet's
    // increment adds 5000, giving 10001. With the fallback at zero, the wallet's ordinary minimum
    // rate does not exceed that. In the second call the fallback of 20000 does, and it wins.
    EXPECT_EQ(EstimateBumpFeeRate(W(), wtx, 1000, {}), CFeeRate{10001});
    W().m_fallback_fee_rate = CFeeRate{20000};
    EXPECT_EQ(EstimateBumpFeeRate(W(), wtx, 1000, {}), CFeeRate{20000});
}

// Sets up one transaction for each kind of refusal, runs a table of cases, and then covers the
// limits that depend on state: the exact maximum fee, a mempool with a raised minimum, and an
// original that has been mined. The mined case comes last because it ends the usefulness of the
// plain payment.
TEST_F(FeeBumperTest, Refusals)
{
    // A payment with a wallet child, one with a foreign child in the
    // mempool, one with a foreign input, and a plain one.
    const Txid parent{Pay(COIN)};
    CCoinControl from_parent;
    size_t change_n{0};
    {
        LOCK(W().m_wallet_mutex);
        const CTransaction& tx{*W().GetWalletTx(parent)->tx};
        while (!W().IsChange(tx.vout[change_n])) ++change_n;
    }
    // The child is tied to the parent's change, and automatic input selection is switched off, so
    // it is certain to be a descendant and brings in no other coin.
    from_parent.Select(COutPoint{parent, static_cast<uint32_t>(change_n)});
    from_parent.m_add_inputs = false;
    Pay(COIN, AnyoneScript(), from_parent);

    const Txid watched{Pay(COIN)};
    const CTransaction& watched_tx{*Wtx(watched).tx};
    uint32_t anyone_n{0};
    while (watched_tx.vout[anyone_n].scriptPubKey != AnyoneScript()) ++anyone_n;
    // This child spends the anyone-can-spend output and pays back to the same script. Neither side
    // belongs to the wallet, so the wallet does not record it and just the mempool knows of the
    // descendant. The 10000 it leaves as fee gets it accepted.
    CMutableTransaction child;
    child.vin.emplace_back(COutPoint{watched, anyone_n});
    child.vin[0].scriptWitness.stack = {{kAnyone.begin(), kAnyone.end()}};
    child.vout.emplace_back(COIN - 10000, AnyoneScript());
    ASSERT_TRUE(ToMempool(std::make_shared<const CTransaction>(child)));

    const Txid plain{Pay(COIN)};
    const CTransaction& plain_tx{*Wtx(plain).tx};

    // Each case is a callable rather than a stored result, so a row can change a wallet setting,
    // try the bump and put the setting back when its turn comes.
    struct Row {
        const char* name;
        std::function<Bump()> run;
        BumpResult result;
        std::string error;
    };
    const Txid unknown{UnknownTxid()};
    // The expected amounts below are computed from this bound, because the fixed-rate checks price
    // the replacement at its largest signed size and not at the size of the original as signed.
    const int64_t size{MaxSize(plain_tx)};
    // A successful build that is thrown away, made just to learn the original's fee.
    const CAmount old_fee{Create(plain).old_fee};
    ASSERT_GT(old_fee, 0);
    // Worked numbers for the row at rate 1000: if the bound were 150 vbytes and the old fee 1500,
    // the new fee would be 150, while the least accepted is 1500 + 150 = 1650.
    const std::vector<Row> rows{
        {"wallet descendants", [&] { return Create(parent); }, BumpResult::BAD_PARAMETER,
         "Transaction has descendants in the wallet"},
        {"mempool descendants", [&] { return Create(watched); }, BumpResult::BAD_PARAMETER,
         "Transaction has descendants in the mempool"},
        {"unknown", [&] { return Create(unknown); }, BumpResult::UNKNOWN_TRANSACTION,
         "Invalid or non-wallet transaction id"},
        {"outputs and change index",
         [&] {
             Bump b;
             b.errors.push_back(Untranslated("earlier"));
             // The txid is deliberately unknown. Getting the complaint about the options, and not
             // the one about the id, shows that the options are checked before the wallet is
             // searched.
             b.result = CreateBumpTransaction(W(), unknown, {}, b.errors, b.old_fee, b.new_fee, b.mtx, true,
                                              {CTxOut{COIN, AnyoneScript()}}, 0);
             // This refusal appends to the caller's errors without clearing them. The earlier
             // entry is then dropped, so the shared check for exactly one error also holds for
             // this row.
             EXPECT_EQ(b.errors.size(), 2U);
             b.errors.erase(b.errors.begin());
             return b;
         },
         BumpResult::BAD_PARAMETER,
         "The options 'outputs' and 'original_change_index' are incompatible. You can only either specify a new set "
         "of outputs, or designate a change output to be recycled."},
        {"change index past the outputs",
         [&] { return Create(plain, {}, true, {}, static_cast<uint32_t>(plain_tx.vout.size())); },
         BumpResult::BAD_PARAMETER, "Change position is out of range"},
        {"total below old fee plus increment", [&] { return Create(plain, Fixed(1000)); }, BumpResult::BAD_PARAMETER,
         tinyformat::format("Insufficient total fee %s, must be at least %s (oldFee %s + incrementalFee %s)",
                   FormatMoney(CFeeRate{1000}.GetFee(size)), FormatMoney(old_fee + CFeeRate{1000}.GetFee(size)),
                   FormatMoney(old_fee), FormatMoney(CFeeRate{1000}.GetFee(size)))},
        {"total below the required fee",
         [&] {
             // 30000 per kvB clears the old fee plus increment, as the original paid about 10000,
             // so the raised minimum is what refuses it. The setting goes back to 1000 before the
             // next row runs.
             W().m_min_tx_fee = CFeeRate{100000};
             Bump b{Create(plain, Fixed(30000))};
             W().m_min_tx_fee = CFeeRate{1000};
             return b;
         },
         BumpResult::BAD_PARAMETER,
         tinyformat::format("Insufficient total fee (cannot be less than required fee %s)",
                   FormatMoney(CFeeRate{100000}.GetFee(size)))},
        {"above -maxtxfee",
         [&] {
             // The limit sits one unit below the fee that 30000 per kvB gives at this size. The
             // same fee is accepted further down, once the limit equals it.
             W().m_max_tx_fee = CFeeRate{30000}.GetFee(size) - 1;
             Bump b{Create(plain, Fixed(30000))};
             W().m_max_tx_fee = 10000000;
             return b;
         },
         BumpResult::WALLET_FAILURE,
         tinyformat::format("Specified or calculated fee %s is too high (cannot be higher than -maxtxfee %s)",
                   FormatMoney(CFeeRate{30000}.GetFee(size)), FormatMoney(CFeeRate{30000}.GetFee(size) - 1))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bump b{row.run()};
        EXPECT_EQ(b.result, row.result);
        ASSERT_EQ(b.errors.size(), 1U);
        EXPECT_EQ(b.Error(), row.error);
        // A refused bump must not report a new fee. The old fee is not checked, since some
        // refusals come after it has been worked out.
        EXPECT_EQ(b.new_fee, -1);
    }
    EXPECT_FALSE(CanBumpTransaction(W(), parent));
    EXPECT_FALSE(CanBumpTransaction(W(), watched));
    EXPECT_FALSE(CanBumpTransaction(W(), unknown));
    // The plain payment is still bumpable after all those refusals, so a failed attempt leaves no
    // mark on the original.
    EXPECT_TRUE(CanBumpTransaction(W(), plain));

    // -maxtxfee itself is allowed.
    W().m_max_tx_fee = CFeeRate{30000}.GetFee(size);
    Bump at_max{Create(plain, Fixed(30000))};
    EXPECT_EQ(at_max.result, BumpResult::OK) << at_max.Error();
    W().m_max_tx_fee = 10000000;

    // A pool that evicted something has a minimum of its own: a rate at it
    // passes that check, one below fails.
    m_pool->TrimToSize(0);
    // Trimming to zero evicted the payments from the mempool, but their wallet records remain, so
    // a bump of the plain one can still be attempted.
    Sync();
    const CAmount pool_min{m_chain->mempoolMinFee().GetFeePerKvB()};
    ASSERT_GT(pool_min, 1000);
    Bump below{Create(plain, Fixed(pool_min - 1))};
    EXPECT_EQ(below.result, BumpResult::WALLET_FAILURE);
    EXPECT_EQ(below.Error(),
              tinyformat::format("New fee rate (%s) is lower than the minimum fee rate (%s) to get into the mempool -- ",
                        FormatMoney(pool_min - 1), FormatMoney(pool_min)));
    Bump at_min{Create(plain, Fixed(pool_min))};
    // Just the absence of the mempool message is asserted. A rate at the minimum may still be
    // turned down by a later check, such as the one on the total fee.
    EXPECT_EQ(at_min.Error().find("to get into the mempool"), std::string::npos) << at_min.Error();

    // Mined: the inputs are gone before the state is looked at.
    Mine(testlib::kTrue, {Wtx(plain).tx});
    Bump mined{Create(plain)};
    EXPECT_EQ(mined.result, BumpResult::OTHER_FAILURE);
    EXPECT_EQ(mined.Error(), tinyformat::format("%s:%u is already spent", plain_tx.vin[0].prevout.hash.GetHex(),
                                       plain_tx.vin[0].prevout.n));
    std::vector<bilingual_str> errors;
    // Create stops at the spent input, so the precondition check is called directly to reach the
    // refusal for a mined transaction.
    EXPECT_EQ(WITH_LOCK(W().m_wallet_mutex, return CheckBumpPreconditions(W(), Wtx(plain), true, errors)),
              BumpResult::WALLET_FAILURE);
    EXPECT_EQ(errors.at(0).original, "Transaction has been mined, or is conflicted with a mined transaction");
}

// Builds a transaction with one foreign and at least one wallet input, and bumps it twice: refused
// when ownership of the inputs is required, built when it is not.
TEST_F(FeeBumperTest, ForeignInputsOnlyWhenOwnedInputsAreNotRequired)
{
    // A coin anyone can spend, then a payment spending it beside a wallet coin.
    const Txid funding{Pay(2 * COIN)};
    Mine(testlib::kTrue, {Wtx(funding).tx});
    const CTransaction& ftx{*Wtx(funding).tx};
    uint32_t n{0};
    while (ftx.vout[n].scriptPubKey != AnyoneScript()) ++n;
    const COutPoint foreign{funding, n};

    CMutableTransaction partial;
    partial.vin.emplace_back(foreign);
    partial.vin[0].scriptWitness.stack = {{kAnyone.begin(), kAnyone.end()}};
    CCoinControl cc;
    // The wallet has no descriptor for this script, so the input's weight is supplied: 41 bytes
    // outside the witness count four times, and the witness takes 3 (stack count, item length and
    // the one-byte script), 167 in total.
    cc.SetInputWeight(foreign, 4 * 41 + 3);
    // The payment of 3 coins exceeds the 2 the foreign input brings, which forces the funding to
    // add a wallet coin.
    auto funded{FundTransactionWithCoinControl(W(), partial, {CRecipient{NewDest(), 3 * COIN, false}}, std::nullopt,
                                               false, cc)};
    ASSERT_TRUE(funded) << util::ErrorString(funded).original;
    CMutableTransaction mtx{*funded->tx};
    std::map<COutPoint, Coin> coins;
    {
        LOCK(W().m_wallet_mutex);
        // Only outputs the wallet owns go into the map, so the signers pass over the foreign input
        // and its witness stays as set. The height of 1 is a filler, as signing needs just the
        // output's script and amount.
        for (const CTxIn& in : mtx.vin) {
            if (const CWalletTx* wtx{W().GetWalletTx(in.prevout.hash)}; wtx && W().IsMine(in.prevout)) {
                coins.emplace(in.prevout, Coin{wtx->tx->vout[in.prevout.n], 1, wtx->IsCoinBase()});
            }
        }
        std::map<int, bilingual_str> input_errors;
        for (ScriptPubKeyMan* spkm : W().CollectAllScriptPubKeyMans()) {
            // Each manager signs what it has keys for, so a single call need not complete the
            // transaction and its result is ignored. Acceptance by the mempool below is the proof
            // that the inputs are satisfied.
            spkm->SignTransaction(mtx, coins, SIGHASH_DEFAULT, input_errors);
        }
    }
    const CTransactionRef tx{std::make_shared<const CTransaction>(mtx)};
    W().CommitTransaction(tx, {}, {});
    Sync();
    ASSERT_TRUE(m_pool->exists(tx->GetHash()));

    Bump owned{Create(tx->GetHash())};
    EXPECT_EQ(owned.result, BumpResult::WALLET_FAILURE);
    EXPECT_EQ(owned.Error(), "Transaction contains inputs that don't belong to this wallet");
    Bump any{Create(tx->GetHash(), {}, /*require_owned=*/false)};
    ASSERT_EQ(any.result, BumpResult::OK) << any.Error();
    EXPECT_GT(any.new_fee, any.old_fee);
    // The replacement keeps every old input, the foreign one first.
    ASSERT_GE(any.mtx.vin.size(), tx->vin.size());
    for (size_t i = 0; i < tx->vin.size(); ++i) EXPECT_EQ(any.mtx.vin[i].prevout, tx->vin[i].prevout);
}

// Covers an original whose outputs are all change. Setting change aside, as a bump normally does,
// would leave nobody to pay, so the last change destination becomes the recipient and bears the
// fee.
TEST_F(FeeBumperTest, ChangeOnlyTransactionPaysItsFeeFromTheChange)
{
    const CTxDestination change{*W().GetNewChangeDestination(OutputType::BECH32)};
    const Txid original{Pay(COIN, GetScriptForDestination(change))};
    const CTransaction& tx{*Wtx(original).tx};
    CAmount total{0};
    for (const CTxOut& out : tx.vout) total += out.nValue;

    Bump b{Create(original)};
    ASSERT_EQ(b.result, BumpResult::OK) << b.Error();
    // The fee came out of the one recipient, the last change destination;
    // whatever the build adds is change too.
    const CScript last_change{tx.vout.back().scriptPubKey};
    CAmount paid{0};
    bool to_last{false};
    for (const CTxOut& out : b.mtx.vout) {
        EXPECT_TRUE(WITH_LOCK(W().m_wallet_mutex, return W().IsChange(out)));
        to_last |= out.scriptPubKey == last_change;
        paid += out.nValue;
    }
    EXPECT_TRUE(to_last);
    // The inputs are worth the old outputs plus the old fee, and no new coin is added. For
    // example, outputs of 1000000 with an old fee of 1400 and a new one of 2100 leave 999300.
    EXPECT_EQ(paid, total + b.old_fee - b.new_fee);
}

// New outputs shrink the replacement: the default rate alone, priced from
// the old size, would pay less than the original.
TEST_F(FeeBumperTest, SmallerReplacementAtTheDefaultRatePaysTheRelayMinimum)
{
    std::vector<CRecipient> extra;
    // Nine more recipients make the original large. At 10000 per kvB, 450 vbytes would pay 4500,
    // while a one-output replacement of 140 vbytes at 15001 would pay about 2100, below the fee it
    // has to beat.
    for (int i = 0; i < 9; ++i) extra.push_back({NewDest(), COIN, false});
    const Txid original{Pay(COIN, AnyoneScript(), {}, extra)};
    ASSERT_GE(Wtx(original).tx->vout.size(), 10U);

    Bump b{Create(original, {}, true, {CTxOut{COIN, AnyoneScript()}})};
    // Either outcome is accepted, each with its own conditions. A replacement that gets built must
    // pay enough to displace the original in the real mempool; a refusal must leave the original
    // in place, unmarked and still bumpable.
    if (b.result == BumpResult::OK) {
        const CTransaction built{b.mtx};
        EXPECT_GE(b.new_fee, b.old_fee + CFeeRate{1000}.GetFee(static_cast<int32_t>(MaxSize(built))));
        ASSERT_TRUE(SignTransaction(W(), b.mtx));
        Txid bumped;
        std::vector<bilingual_str> errors;
        ASSERT_EQ(CommitTransaction(W(), original, std::move(b.mtx), errors, bumped), BumpResult::OK);
        Sync();
        EXPECT_TRUE(m_pool->exists(bumped));
        EXPECT_FALSE(m_pool->exists(original));
    } else {
        EXPECT_EQ(b.result, BumpResult::BAD_PARAMETER);
        // Just the start of the message is compared, because the amounts in it depend on the size
        // of the replacement that was tried.
        EXPECT_TRUE(b.Error().starts_with("Insufficient total fee ")) << b.Error();
        EXPECT_TRUE(m_pool->exists(original));
        EXPECT_FALSE(Wtx(original).mapValue.contains("replaced_by_txid"));
        EXPECT_TRUE(CanBumpTransaction(W(), original));
    }
}

// Three commits that must be refused, each followed or closed by evidence that nothing was
// recorded: the number of wallet records stays what it was before the first attempt.
TEST_F(FeeBumperTest, CommitsThatMustNotHappen)
{
    const Txid original{Pay(COIN)};
    Bump b{Create(original)};
    ASSERT_EQ(b.result, BumpResult::OK);
    ASSERT_TRUE(SignTransaction(W(), b.mtx));
    const size_t records{WITH_LOCK(W().m_wallet_mutex, return W().mapWallet.size())};

    // An error left in the list is enough for the commit to refuse, and it adds none of its own.
    // Callers have to pass an empty list.
    std::vector<bilingual_str> errors{Untranslated("from before")};
    Txid bumped;
    // Committing consumes its argument, so the first two attempts use copies and the signed
    // transaction is kept for the last one.
    CMutableTransaction copy{b.mtx};
    EXPECT_EQ(CommitTransaction(W(), original, std::move(copy), errors, bumped), BumpResult::OTHER_FAILURE);
    EXPECT_EQ(errors.size(), 1U);
    EXPECT_EQ(WITH_LOCK(W().m_wallet_mutex, return W().mapWallet.size()), records);

    errors.clear();
    copy = b.mtx;
    EXPECT_EQ(CommitTransaction(W(), Txid{}, std::move(copy), errors, bumped), BumpResult::OTHER_FAILURE);
    EXPECT_EQ(errors.at(0).original, "Invalid or non-wallet transaction id");

    // Mined between create and commit.
    Mine(testlib::kTrue, {Wtx(original).tx});
    errors.clear();
    // The commit checks the preconditions again, so a replacement that was valid when created is
    // refused once the original has confirmed.
    EXPECT_EQ(CommitTransaction(W(), original, std::move(b.mtx), errors, bumped), BumpResult::WALLET_FAILURE);
    EXPECT_EQ(errors.at(0).original, "Transaction has been mined, or is conflicted with a mined transaction");
    // The block changed the state of the original's record but added none, and the refused
    // replacement was not stored either.
    EXPECT_EQ(WITH_LOCK(W().m_wallet_mutex, return W().mapWallet.size()), records);
}

// A coin the wallet owns through a descriptor without its private key: the
// fee bumper builds the replacement, which bumpfee then cannot sign; the
// original stays alone in the mempool, and psbtbumpfee still answers.
TEST_F(FeeBumperTest, UnsignableReplacementThroughTheCommand)
{
    const CKey key{GenerateRandomKey()};
    {
        FlatSigningProvider keys;
        std::string error;
        auto descs{ParseDescriptor("wpkh(" + HexStr(key.GetPubKey()) + ")", keys, error, /*require_checksum=*/false)};
        ASSERT_EQ(descs.size(), 1U) << error;
        // Built from the public key alone, so the wallet recognises and can size the coin but
        // cannot sign for it. The descriptor has no range, hence the zeros.
        WalletDescriptor w_desc{std::move(descs[0]), 0, 0, 0, 0};
        LOCK(W().m_wallet_mutex);
        ASSERT_TRUE(W().AddWalletDescriptor(w_desc, keys, "", /*internal=*/false));
    }
    const CScript script{GetScriptForDestination(WitnessV0KeyHash{key.GetPubKey()})};
    const CBlockIndex* index{Mine(script)};
    MineTo(testlib::kTrue, 100);
    const CTransactionRef coinbase{Block(index).vtx[0]};
    ASSERT_EQ(coinbase->vout[0].scriptPubKey, script);

    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{coinbase->GetHash(), 0}, CScript{}, MAX_BIP125_RBF_SEQUENCE);
    mtx.vout.emplace_back(COIN, AnyoneScript());
    // The remainder, less a fee of 10000, returns to the same script, which gives the bumper a
    // wallet-owned output to take the higher fee from.
    mtx.vout.emplace_back(coinbase->vout[0].nValue - COIN - 10000, script);
    FlatSigningProvider signer;
    // Signed outside the wallet with the key held by the test, so the private key never enters the
    // wallet.
    signer.keys.emplace(key.GetPubKey().GetID(), key);
    signer.pubkeys.emplace(key.GetPubKey().GetID(), key.GetPubKey());
    std::map<COutPoint, Coin> coins{{mtx.vin[0].prevout, Coin{coinbase->vout[0], index->nHeight, true}}};
    std::map<int, bilingual_str> input_errors;
    ASSERT_TRUE(::SignTransaction(mtx, &signer, coins, SIGHASH_ALL, input_errors))
        << (input_errors.empty() ? "" : input_errors.begin()->second.original);
    const CTransactionRef original{std::make_shared<const CTransaction>(std::move(mtx))};
    ASSERT_TRUE(ToMempool(original));
    // The transaction went straight to the mempool. The wallet must have picked it up by itself,
    // because the commands look the original up among its records.
    ASSERT_TRUE(WITH_LOCK(W().m_wallet_mutex, return W().GetWalletTx(original->GetHash()) != nullptr));
    const size_t records{WITH_LOCK(W().m_wallet_mutex, return W().mapWallet.size())};

    // Calls a wallet command's handler directly, with the wallet named in the request path as an
    // RPC client would. The handler's errors come out as thrown UniValue objects, which the caller
    // below catches.
    const auto run{[&](std::string_view command) {
        JSONRPCRequest request;
        request.context = &m_context;
        request.uri = std::string{"/wallet/"} + WALLET_NAME;
        request.params = UniValue{UniValue::VType::Array};
        request.params.push_back(original->GetHash().GetHex());
        for (const CRPCCommand& c : WalletRpcCommands()) {
            if (c.name != command) continue;
            UniValue result;
            c.actor(request, result, true);
            return result;
        }
        // A different exception type from the one caught below, so a wrong command name fails the
        // test instead of passing for the expected refusal.
        throw std::runtime_error("no command " + std::string{command});
    }};
    try {
        run("bumpfee");
        ADD_FAILURE() << "bumpfee signed what the wallet has no key for";
    } catch (const UniValue& e) {
        EXPECT_EQ(e["code"].get_int<int>(), RPC_ERR_WALLET);
        EXPECT_EQ(e["message"].get_str(), "Can't sign transaction.");
    }
    EXPECT_TRUE(m_pool->exists(original->GetHash()));
    EXPECT_EQ(m_pool->size(), 1U);
    EXPECT_EQ(WITH_LOCK(W().m_wallet_mutex, return W().mapWallet.size()), records);
    EXPECT_FALSE(Wtx(original->GetHash()).mapValue.contains("replaced_by_txid"));
    // This command returns the replacement as a PSBT for someone else to sign, so the lack of a
    // private key does not stop it, and the mempool is unchanged afterwards.
    const UniValue psbt{run("psbtbumpfee")};
    EXPECT_TRUE(psbt["psbt"].is_str());
    EXPECT_EQ(m_pool->size(), 1U);
}

TEST_F(FeeBumperTest, UnsizableCoinsFailInsteadOfReachingTheFee)
{
    // A watch-only wallet whose only coin is an addr() output: no size.
    auto watch{Follow(NodeWalletTest::Create("watch", WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK))};
    ASSERT_TRUE(watch);
    watch->m_fallback_fee_rate = CFeeRate{10000};
    watch->m_fallback_fee_enabled = true;
    watch->m_wallet_birth_time = 0;
    {
        LOCK(watch->m_wallet_mutex);
        FlatSigningProvider keys;
        std::string error;
        auto parsed{ParseDescriptor("addr(" + EncodeDestination(WitnessV0ScriptHash{kAnyone}) + ")", keys, error,
                                    /*require_checksum=*/false)};
        ASSERT_EQ(parsed.size(), 1U) << error;
        WalletDescriptor desc{std::move(parsed.at(0)), 0, 0, 0, 0};
        // The descriptor identifies the output by its address but does not reveal the script
        // behind the hash, and without that the size of a spending input cannot be worked out.
        ASSERT_TRUE(watch->AddWalletDescriptor(desc, keys, "", false));
    }
    const Txid funding{Pay(2 * COIN)};
    Mine(testlib::kTrue, {Wtx(funding).tx});
    const CTransaction& ftx{*Wtx(funding).tx};
    uint32_t n{0};
    while (ftx.vout[n].scriptPubKey != AnyoneScript()) ++n;

    CMutableTransaction spend;
    spend.vin.emplace_back(COutPoint{funding, n}, CScript{}, MAX_BIP125_RBF_SEQUENCE);
    spend.vin[0].scriptWitness.stack = {{kAnyone.begin(), kAnyone.end()}};
    // The output pays the rig's wallet, so the watching wallet is involved through the input
    // alone. 20000 is left as fee.
    spend.vout.emplace_back(2 * COIN - 20000, Script(NewDest()));
    const CTransactionRef tx{std::make_shared<const CTransaction>(spend)};
    ASSERT_TRUE(ToMempool(tx));
    ASSERT_TRUE(WITH_LOCK(watch->m_wallet_mutex, return watch->GetWalletTx(tx->GetHash()) != nullptr));

    // Ownership is required and satisfied, since the watching wallet does own the input. With a
    // fixed rate the fee would come from the signed size, so the failed size estimate has to be
    // reported before a fee is computed from it.
    Bump b{Create(tx->GetHash(), Fixed(30000), /*require_owned=*/true, {}, std::nullopt, watch.get())};
    EXPECT_EQ(b.result, BumpResult::WALLET_FAILURE);
    EXPECT_EQ(b.Error(), "Missing solving data for estimating transaction size");
    Unload(std::move(watch));
}

} // namespace

namespace {

// A foreign input is sized from the signatures it carries, each grown to
// 72 bytes; one the interpreter rejects is not counted.
TEST(FeeBumperForeignInput, SizedAsIfEverySignatureWereLargest)
{
    // Key operations need this context alive, and a plain TEST has no fixture to provide it, so it
    // is held until the end.
    const SigningContextHolder signing;
    const std::vector<unsigned char> secret(32, 0x2a);
    CKey key;
    key.Set(secret, true);
    const CPubKey pubkey{key.GetPubKey()};
    const CAmount value{50000};

    // Present weight by hand: outpoint 36, scriptSig length 1, sequence 4,
    // all times 4, then the witness.
    //   P2WPKH, sig of L bytes: 4 * (36 + 1 + 4) + (1 + (1 + L) + (1 + 33)) = 200 + L
    //   P2PKH:  4 * (36 + 1 + (1 + L) + (1 + 33) + 4) + 1 (empty stack) = 305 + 4 L
    // Recorded: 272 and 593 for a verified signature, else the present one.
    struct Case {
        bool segwit;
        size_t sig_size; // with the hash-type byte
        bool valid;
        int64_t present;
        int64_t recorded;
    };
    // A missing byte costs 1 in a witness and 4 in a scriptSig. A 70-byte signature thus goes from
    // 270 to 272 for P2WPKH, but from 585 to 593 for P2PKH. The rejected rows keep their present
    // weight.
    const Case cases[]{
        {true, 70, true, 270, 272},  {true, 71, true, 271, 272},  {true, 72, true, 272, 272},
        {true, 71, false, 271, 271}, {false, 70, true, 585, 593}, {false, 71, true, 589, 593},
        {false, 72, true, 593, 593}, {false, 71, false, 589, 589},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.segwit ? "P2WPKH" : "P2PKH") << " sig " << c.sig_size
                                        << (c.valid ? "" : " rejected"));
        const CScript spk{c.segwit ? GetScriptForDestination(WitnessV0KeyHash{pubkey})
                                   : GetScriptForDestination(PKHash{pubkey})};
        const CTxOut spent{value, spk};
        CMutableTransaction mtx;
        mtx.version = 2;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{std::vector<unsigned char>(32, 7)}), 1}, CScript{},
                             MAX_BIP125_RBF_SEQUENCE);
        mtx.vout.emplace_back(value - 1000, spk);

        // The same script code serves both kinds, because the segwit v0 signature hash for P2WPKH
        // uses the P2PKH script of the key hash.
        const CScript script_code{GetScriptForDestination(PKHash{pubkey})};
        uint256 hash{SignatureHash(script_code, mtx, 0, SIGHASH_ALL, value,
                                   c.segwit ? SigVersion::WITNESS_V0 : SigVersion::BASE)};
        // Signing an unrelated hash yields a well-formed signature of the wanted length that fails
        // verification, so validity is the one thing that differs.
        if (!c.valid) hash = uint256{std::vector<unsigned char>(32, 9)};
        std::vector<unsigned char> sig;
        // Tries nonces until the DER signature has the wanted length, one less than in the table
        // because the hash-type byte is appended afterwards. 70 or 71 bytes turn up quickly and 69
        // is rarer; the cap ends the search with a failure instead of looping on.
        for (uint32_t nonce = 0; sig.size() != c.sig_size - 1; ++nonce) {
            ASSERT_LT(nonce, 20000U);
            ASSERT_TRUE(key.Sign(hash, sig, /*grind=*/false, nonce));
        }
        sig.push_back(SIGHASH_ALL);
        if (c.segwit) {
            mtx.vin[0].scriptWitness.stack = {sig, {pubkey.begin(), pubkey.end()}};
        } else {
            mtx.vin[0].scriptSig = CScript{} << sig << std::vector<unsigned char>{pubkey.begin(), pubkey.end()};
        }

        const CTransaction tx{mtx};
        PrecomputedTransactionData txdata;
        txdata.Init(tx, {spent}, /*force=*/true);
        const TransactionSignatureChecker real{&tx, 0, value, txdata, MissingDataBehavior::FAIL};
        // Confirms the premise of the row first: the interpreter accepts the input exactly when
        // the row calls it valid.
        ASSERT_EQ(VerifyScript(tx.vin[0].scriptSig, spk, &tx.vin[0].scriptWitness, STANDARD_SCRIPT_VERIFY_FLAGS, real),
                  c.valid);
        // Serializing an input leaves out its witness, so the stack is added separately at single
        // weight. For P2PKH that adds the one byte of an empty stack.
        EXPECT_EQ(4 * static_cast<int64_t>(GetSerializeSize(tx.vin[0])) +
                      static_cast<int64_t>(GetSerializeSize(tx.vin[0].scriptWitness.stack)),
                  c.present);
        EXPECT_EQ(detail::MaxForeignInputWeight(tx, 0, spent, txdata), c.recorded);
    }
}

} // namespace

namespace {

// A wallet on the in-memory database that refuses chosen writes, on the
// rig's chain; it does not follow the chain and broadcasts nothing.
class FeeBumperFaultTest : public WalletRig
{
protected:
    // The rig makes no wallet of its own, as the test needs one built on a database it can make
    // fail.
    bool CreateOnSetUp() const override { return false; }
};

TEST_F(FeeBumperFaultTest, FailedReplacedMarkIsAWarning)
{
    auto owned_db{std::make_unique<MockableDatabase>()};
    // Taken before ownership passes to the wallet, so that writes can be refused later. It is
    // valid for as long as the wallet lives.
    MockableDatabase& db{*owned_db};
    std::shared_ptr<CWallet> w(new CWallet(m_chain.get(), "mock", std::move(owned_db)), ReleaseWallet);
    CExtKey master;
    const std::vector<unsigned char> seed(32, 3);
    master.SetSeed(std::as_bytes(std::span{seed}));
    CTxDestination mine;
    {
        LOCK(w->m_wallet_mutex);
        w->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        ASSERT_TRUE(RunWithinTxn(w->GetDatabase(), "setup", [&](WalletBatch& batch) {
            w->SetupDescriptorsFromMasterKey(batch, master);
            return true;
        }));
        mine = *w->GetNewDestination(OutputType::BECH32, "");
    }
    w->m_fallback_fee_rate = CFeeRate{10000};
    w->m_fallback_fee_enabled = true;
    w->m_max_partial_spend_fee = -1;
    Mine(GetScriptForDestination(mine));
    MineTo(testlib::kTrue, 100);
    // This wallet is not told about new blocks, so they are handed to it from height 1 to the tip;
    // otherwise it would have no coin to spend.
    ApplyBlocks(1, WITH_LOCK(cs_main, return chain->Active().m_chain.Height()), *w);

    auto payment{CreateTransaction(*w, {CRecipient{PKHash{uint160{}}, COIN, false}}, std::nullopt, {})};
    ASSERT_TRUE(payment) << util::ErrorString(payment).original;
    w->CommitTransaction(payment->tx, {}, {});
    const Txid original{payment->tx->GetHash()};

    std::vector<bilingual_str> errors;
    CAmount old_fee, new_fee;
    CMutableTransaction mtx;
    ASSERT_EQ(CreateBumpTransaction(*w, original, {}, errors, old_fee, new_fee, mtx, true, {}), BumpResult::OK);
    ASSERT_TRUE(SignTransaction(*w, mtx));
    // Every later write of the original's record fails; the replacement's
    // own record goes through.
    DataStream key;
    // The database key is the serialized pair of record type and txid. It has to match byte for
    // byte, or the refusal would not hit the original's record.
    key << std::make_pair(std::string{"tx"}, original);
    // Placed after the payment is stored and the replacement is signed, so that the write marking
    // the original as replaced is the one that fails.
    db.Refuse(MockCall::WRITE, std::vector<std::byte>(key.begin(), key.end()));
    Txid bumped;
    // By the time the mark fails the replacement is already committed, so the result is still OK
    // and the failure is reported as text. A caller must not read a non-empty error list as a
    // failed bump.
    EXPECT_EQ(CommitTransaction(*w, original, std::move(mtx), errors, bumped), BumpResult::OK);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].original,
              "Created new bumpfee transaction but could not mark the original transaction as replaced");
    LOCK(w->m_wallet_mutex);
    EXPECT_TRUE(w->GetWalletTx(bumped));
}

} // namespace
