// Mempool acceptance on a regtest chain with real signatures: every reject
// reason of the single-transaction path in the order it is checked, fee
// floors, replacements, version-3 and ephemeral dust rules, packages
// (CPFP, package replacement), and the pool's upkeep across reorganisations.
// The pool checks its own consistency after every submission and block.
#include "mempool_accept_fixture.h"

#include <lib/signing.h>
#include <lib/spends.h>

#include <consensus/tx_verify.h>
#include <crypto/sha256.h>
#include <policy/policy.h>
#include <policy/rbf.h>
#include <policy/truc_policy.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace testlib;

namespace {

using RT = MempoolAcceptResult::ResultType;
using TVR = TxValidationResult;

constexpr CAmount COIN_VALUE{100'000'000};

// A fixture whose first mature coinbase was split into many confirmed
// outputs, with a few odd ones for the input standardness rows.
class MempoolAcceptTest : public SigningContextTest
{
protected:
    std::unique_ptr<AcceptSetup> s;
    std::vector<Utxo> coins;  // 1 VTR each, confirmed
    Utxo nonstandard_coin;    // pays to OP_1
    Utxo big_p2wsh_coin;      // P2WSH of a 3601-byte witness script
    std::vector<unsigned char> big_witness_script;

    void SetUp() override { Start(CheckedOptions()); }

    void Start(kernel::MemPoolOptions opts)
    {
        s = std::make_unique<AcceptSetup>(opts);
        big_witness_script.assign(3601, OP_NOP);
        uint256 script_hash;
        CSHA256().Write(big_witness_script.data(), big_witness_script.size()).Finalize(script_hash.begin());
        std::vector<CTxOut> outs;
        for (int i = 0; i < 40; ++i) outs.push_back(s->P2W(COIN_VALUE));
        outs.emplace_back(COIN_VALUE, CScript() << OP_0 << std::vector<unsigned char>(script_hash.begin(), script_hash.end()));
        const auto fan = s->Spend({s->coinbases[0]}, outs);
        s->MineBlock({fan});
        for (uint32_t i = 0; i < 39; ++i) coins.push_back(AcceptSetup::Out(fan, i));
        big_p2wsh_coin = AcceptSetup::Out(fan, 40);
        fan_tx = fan;
        // A block of its own for the output no standard spend can use.
        odd_tx = s->Spend({AcceptSetup::Out(fan, 39)}, {CTxOut(COIN_VALUE - 1000, CScript() << OP_1)});
        s->MineBlock({odd_tx});
        nonstandard_coin = AcceptSetup::Out(odd_tx, 0);
    }

    Utxo Coin() { return coins.at(next_coin++); }

    void ExpectRejected(const MempoolAcceptResult& r, TVR code, const std::string& reason)
    {
        EXPECT_EQ(r.m_result_type, RT::INVALID);
        EXPECT_EQ(r.m_state.GetResult(), code) << r.m_state.ToString();
        EXPECT_EQ(r.m_state.GetRejectReason(), reason) << r.m_state.ToString();
    }

    CTransactionRef fan_tx; // in block 102
    CTransactionRef odd_tx; // in block 103, the tip
    size_t next_coin{0};
};

TEST_F(MempoolAcceptTest, EveryRejectReasonInCheckOrder)
{
    auto& f = *s;
    const auto in_pool = f.Pay(Coin(), 1000);
    ASSERT_EQ(f.Submit(in_pool).m_result_type, RT::VALID);
    const auto v2_parent = f.Pay(Coin(), 1000);
    ASSERT_EQ(f.Submit(v2_parent).m_result_type, RT::VALID);
    const auto settled = f.Pay(Coin(), 1000);
    f.MineBlock({settled});

    struct Row {
        std::string name;
        std::function<CTransactionRef()> make;
        TVR code;
        std::string reason;
    };
    const std::vector<Row> rows{
        {"no outputs", [&] { return f.Spend({Coin()}, {}); }, TVR::TX_CONSENSUS, "bad-txns-vout-empty"},
        {"coinbase", [&] {
             CMutableTransaction cb;
             cb.vin.emplace_back(COutPoint{});
             cb.vin[0].scriptSig = CScript() << OP_1 << OP_1;
             cb.vout.push_back(f.P2W(1000));
             return std::make_shared<const CTransaction>(cb);
         }, TVR::TX_CONSENSUS, "coinbase"},
        // Breaks standardness and the lock time: the first rule checked wins.
        {"version 4", [&] { return f.Pay(Coin(), 1000, {.version = 4, .sequence = 0, .locktime = 1'000'000}); },
         TVR::TX_NOT_STANDARD, "version"},
        {"64 bytes without witness", [&] {
             return f.Spend({Coin()}, {CTxOut(0, CScript() << OP_RETURN << std::vector<unsigned char>(2, 7))});
         }, TVR::TX_NOT_STANDARD, "tx-size-small"},
        {"lock time ahead", [&] { return f.Pay(Coin(), 1000, {.locktime = uint32_t(f.Height() + 2)}); },
         TVR::TX_PREMATURE_SPEND, "non-final"},
        {"same transaction", [&] { return in_pool; }, TVR::TX_CONFLICT, "txn-already-in-mempool"},
        {"other witness", [&] {
             CMutableTransaction m{*in_pool};
             m.vin[0].scriptWitness.stack[0].back() ^= 0x80; // the sighash byte
             return std::make_shared<const CTransaction>(m);
         }, TVR::TX_CONFLICT, "txn-same-nonwitness-data-in-mempool"},
        {"confirmed already", [&] { return settled; }, TVR::TX_CONFLICT, "txn-already-known"},
        {"unknown input", [&] {
             uint256 h;
             h.begin()[0] = 1;
             Utxo ghost{COutPoint{Txid::FromUint256(h), 0}, f.P2W(COIN_VALUE)};
             return f.Pay(ghost, 1000);
         }, TVR::TX_MISSING_INPUTS, "bad-txns-inputs-missingorspent"},
        {"relative lock", [&] { return f.Pay(Coin(), 1000, {.sequence = 500}); }, TVR::TX_PREMATURE_SPEND, "non-BIP68-final"},
        {"immature coinbase", [&] { return f.Pay(f.coinbases[60], 1000); }, TVR::TX_PREMATURE_SPEND,
         "bad-txns-premature-spend-of-coinbase"},
        {"outputs above inputs", [&] { return f.Spend({Coin()}, {f.P2W(COIN_VALUE + 1)}); }, TVR::TX_CONSENSUS,
         "bad-txns-in-belowout"},
        {"nonstandard input", [&] { return f.Spend({nonstandard_coin}, {f.P2W(COIN_VALUE - 10'000)}); },
         TVR::TX_INPUTS_NOT_STANDARD, "bad-txns-nonstandard-inputs"},
        {"witness script too big", [&] {
             CMutableTransaction m;
             m.vin.emplace_back(big_p2wsh_coin.prevout);
             m.vin[0].scriptWitness.stack = {big_witness_script};
             m.vout.push_back(f.P2W(COIN_VALUE - 10'000));
             return std::make_shared<const CTransaction>(m);
         }, TVR::TX_WITNESS_MUTATED, "bad-witness-nonstandard"},
        {"dust with a fee", [&] { return f.Spend({Coin()}, {f.P2W(COIN_VALUE - 2000), f.P2W(100)}); },
         TVR::TX_NOT_STANDARD, "dust"},
        {"too many sigops", [&] {
             const CPubKey pub = f.key.GetPubKey();
             std::vector<CTxOut> outs;
             const CScript multisig = CScript() << OP_1 << std::vector<unsigned char>(pub.begin(), pub.end()) << OP_1
                                                << OP_CHECKMULTISIG;
             for (int i = 0; i < 201; ++i) outs.emplace_back(1000, multisig);
             return f.Spend({Coin()}, outs);
         }, TVR::TX_NOT_STANDARD, "bad-txns-too-many-sigops"},
        {"no fee", [&] { return f.Pay(Coin(), 0); }, TVR::TX_RECONSIDERABLE, "min relay fee not met"},
        {"version 3 on version 2", [&] { return f.Pay(AcceptSetup::Out(v2_parent, 0), 1000, {.version = 3}); },
         TVR::TX_MEMPOOL_POLICY, "TRUC-violation"},
        {"replacement paying less", [&] { return f.Pay(Utxo{in_pool->vin[0].prevout, f.P2W(COIN_VALUE)}, 999); },
         TVR::TX_RECONSIDERABLE, "insufficient fee"},
        {"bad signature", [&] { return SignedSpends::Corrupt(*f.Pay(Coin(), 1000), 0); }, TVR::TX_NOT_STANDARD,
         "mempool-script-verify-flag-failed (Signature must be zero for failed CHECK(MULTI)SIG operation)"},
        {"stripped witness", [&] {
             CMutableTransaction m{*f.Pay(Coin(), 1000)};
             m.vin[0].scriptWitness.stack.clear();
             return std::make_shared<const CTransaction>(m);
         }, TVR::TX_WITNESS_STRIPPED, "mempool-script-verify-flag-failed (Witness program hash mismatch)"},
    };
    const size_t pool_size = f.pool->size();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto r = f.Submit(row.make());
        ExpectRejected(r, row.code, row.reason);
    }
    EXPECT_EQ(f.pool->size(), pool_size);
}

TEST_F(MempoolAcceptTest, FeeFailuresCarryTheirFeerateAndAnExactRelayFeePasses)
{
    auto& f = *s;
    const auto probe = f.Pay(Coin(), 0);
    const auto r = f.Submit(probe);
    ASSERT_TRUE(r.m_effective_feerate);
    ASSERT_TRUE(r.m_wtxids_fee_calculations);
    EXPECT_EQ(*r.m_wtxids_fee_calculations, std::vector<Wtxid>{probe->GetWitnessHash()});
    // 100 tovins per 1000 vbytes: ceil(vsize / 10). One tovin less fails.
    const int64_t vsize = GetVirtualTransactionSize(*probe, 4, 20);
    const CAmount needed = (vsize * 100 + 999) / 1000;
    const Utxo c1 = Coin(), c2 = Coin();
    ExpectRejected(f.Submit(f.Pay(c1, needed - 1)), TVR::TX_RECONSIDERABLE, "min relay fee not met");
    const auto ok = f.Submit(f.Pay(c2, needed));
    EXPECT_EQ(ok.m_result_type, RT::VALID) << ok.m_state.ToString();
    EXPECT_EQ(ok.m_base_fees, needed);
    EXPECT_EQ(ok.m_vsize, vsize);
}

// Each policy limit admits its own value and refuses the next: the
// smallest size without witness, the largest sigop cost, and the highest fee
// rate a package submission allows, alone and with its parent.
TEST_F(MempoolAcceptTest, LimitsAdmitTheirOwnValue)
{
    auto& f = *s;
    const auto sized{[&](size_t data) {
        return f.Spend({Coin()}, {CTxOut(0, CScript() << OP_RETURN << std::vector<unsigned char>(data, 7))});
    }};
    const auto bytes64{sized(2)}, bytes65{sized(3)};
    ASSERT_EQ(::GetSerializeSize(TX_SER_NO_WITNESS(*bytes64)), 64u);
    ASSERT_EQ(::GetSerializeSize(TX_SER_NO_WITNESS(*bytes65)), 65u);
    ExpectRejected(f.Submit(bytes64), TVR::TX_NOT_STANDARD, "tx-size-small");
    const auto r65{f.Submit(bytes65)};
    EXPECT_EQ(r65.m_result_type, RT::VALID) << r65.m_state.ToString();

    // 199 bare multisig outputs (80 each) and 19 pay-to-pubkey ones (4
    // each) cost 15996; every P2WPKH input adds 1.
    const CPubKey pub = f.key.GetPubKey();
    const std::vector<unsigned char> pub_bytes(pub.begin(), pub.end());
    std::vector<CTxOut> outs;
    for (int i = 0; i < 199; ++i) outs.emplace_back(1000, CScript() << OP_1 << pub_bytes << OP_1 << OP_CHECKMULTISIG);
    for (int i = 0; i < 19; ++i) outs.emplace_back(1000, CScript() << pub_bytes << OP_CHECKSIG);
    const auto spending{[&](int inputs) {
        std::vector<Utxo> ins;
        for (int i = 0; i < inputs; ++i) ins.push_back(Coin());
        return f.Spend(ins, outs);
    }};
    ExpectRejected(f.Submit(spending(5)), TVR::TX_NOT_STANDARD, "bad-txns-too-many-sigops");
    const auto cost16000{f.Submit(spending(4))};
    EXPECT_EQ(cost16000.m_result_type, RT::VALID) << cost16000.m_state.ToString();

    // The fee rate limit, with fees of exactly 100 tovins per vbyte: the
    // rate itself passes, one tovin per 1000 vbytes less does not.
    const CFeeRate limit{100'000}, below{99'999};
    const auto paying_limit{[&](const Utxo& in) {
        return f.Pay(in, 100 * GetVirtualTransactionSize(*f.Pay(in, 1000), 4, 20));
    }};
    const auto alone{paying_limit(Coin())};
    const auto over_alone{f.SubmitPackage({alone}, false, below)};
    EXPECT_EQ(over_alone.m_tx_results.at(alone->GetWitnessHash()).m_state.GetRejectReason(), "max feerate exceeded");
    EXPECT_FALSE(f.InPool(alone));
    const auto ok_alone{f.SubmitPackage({alone}, false, limit)};
    EXPECT_TRUE(ok_alone.m_state.IsValid()) << ok_alone.m_state.ToString();
    EXPECT_TRUE(f.InPool(alone));
    // A free parent makes the two go in together, each checked on its own
    // rate.
    const auto parent{f.Pay(Coin(), 0)};
    const auto child{paying_limit(AcceptSetup::Out(parent, 0))};
    ASSERT_EQ(f.Submit(parent, /*test_only=*/true).m_state.GetRejectReason(), "min relay fee not met");
    const auto over_both{f.SubmitPackage({parent, child}, false, below)};
    EXPECT_EQ(over_both.m_tx_results.at(child->GetWitnessHash()).m_state.GetRejectReason(), "max feerate exceeded");
    EXPECT_FALSE(f.InPool(parent) || f.InPool(child));
    const auto ok_both{f.SubmitPackage({parent, child}, false, limit)};
    EXPECT_TRUE(ok_both.m_state.IsValid()) << ok_both.m_state.ToString();
    EXPECT_TRUE(f.InPool(parent) && f.InPool(child));
}

TEST_F(MempoolAcceptTest, ReplacementsFollowFeesAndTheFeerateDiagram)
{
    auto& f = *s;
    const Utxo shared = Coin();
    const auto original = f.Pay(shared, 10'000);
    ASSERT_EQ(f.Submit(original).m_result_type, RT::VALID);
    const int64_t vsize = GetVirtualTransactionSize(*original, 4, 20);
    const CAmount relay = (vsize * 100 + 999) / 1000;

    // Paying exactly what it evicts but nothing for its own relay, then one
    // tovin short of that relay fee.
    const auto r_less = f.Submit(f.Pay(shared, 9'999));
    ExpectRejected(r_less, TVR::TX_RECONSIDERABLE, "insufficient fee");
    EXPECT_NE(r_less.m_state.GetDebugMessage().find("less fees than conflicting txs"), std::string::npos);
    const auto r_relay = f.Submit(f.Pay(shared, 10'000 + relay - 1));
    ExpectRejected(r_relay, TVR::TX_RECONSIDERABLE, "insufficient fee");
    EXPECT_NE(r_relay.m_state.GetDebugMessage().find("not enough additional fees to relay"), std::string::npos);
    // Enough fee, but bigger at a lower feerate: better at its own size,
    // worse at the original's.
    const auto wide = f.Spend({shared}, {f.P2W(COIN_VALUE / 2), f.P2W(COIN_VALUE / 2 - 10'000 - 3 * relay)});
    const auto r_wide = f.Submit(wide);
    ExpectRejected(r_wide, TVR::TX_RECONSIDERABLE, "replacement-failed");
    EXPECT_EQ(r_wide.m_state.GetDebugMessage(), "insufficient feerate: does not improve feerate diagram");
    // A replacement spending what it replaces.
    const auto self_spend = f.Spend({shared, AcceptSetup::Out(original, 0)}, {f.P2W(COIN_VALUE)});
    ExpectRejected(f.Submit(self_spend), TVR::TX_CONSENSUS, "bad-txns-spends-conflicting-tx");

    // A child makes the replacement pay for both.
    const auto child = f.Pay(AcceptSetup::Out(original, 0), 5'000);
    ASSERT_EQ(f.Submit(child).m_result_type, RT::VALID);
    ExpectRejected(f.Submit(f.Pay(shared, 14'000 + relay)), TVR::TX_RECONSIDERABLE, "insufficient fee");
    const auto good = f.Pay(shared, 15'000 + relay);

    // Test-only: valid, nothing replaced, pool unchanged.
    const auto probe = f.Submit(good, /*test_only=*/true);
    EXPECT_EQ(probe.m_result_type, RT::VALID) << probe.m_state.ToString();
    EXPECT_TRUE(probe.m_replaced_transactions.empty());
    EXPECT_TRUE(f.InPool(original));

    f.recorder.events.clear();
    const auto r = f.Submit(good);
    ASSERT_EQ(r.m_result_type, RT::VALID) << r.m_state.ToString();
    EXPECT_EQ(r.m_replaced_transactions.size(), 2u);
    EXPECT_FALSE(f.InPool(original));
    EXPECT_FALSE(f.InPool(child));
    // Two removals (replaced) then the addition, in sequence order.
    ASSERT_EQ(f.recorder.events.size(), 3u);
    EXPECT_EQ(f.recorder.events[0].reason, MemPoolRemovalReason::REPLACED);
    EXPECT_EQ(f.recorder.events[1].reason, MemPoolRemovalReason::REPLACED);
    EXPECT_EQ(f.recorder.events[2].kind, "added");
    EXPECT_LT(f.recorder.events[1].sequence, f.recorder.events[2].sequence);
}

TEST_F(MempoolAcceptTest, TrucTopologyAndSiblingEviction)
{
    auto& f = *s;
    const TxSpec v3{.version = 3};
    const auto parent = f.Spend({Coin()}, {f.P2W(COIN_VALUE / 2), f.P2W(COIN_VALUE / 2 - 1000)}, v3);
    ASSERT_EQ(f.Submit(parent).m_result_type, RT::VALID);
    // A version-2 spend of a version-3 output.
    const auto r_v2 = f.Submit(f.Pay(AcceptSetup::Out(parent, 0), 1000));
    ExpectRejected(r_v2, TVR::TX_MEMPOOL_POLICY, "TRUC-violation");
    EXPECT_NE(r_v2.m_state.GetDebugMessage().find("non-version=3 tx"), std::string::npos);

    const auto child1 = f.Pay(AcceptSetup::Out(parent, 0), 1000, v3);
    ASSERT_EQ(f.Submit(child1).m_result_type, RT::VALID);
    // A grandchild would have too many ancestors.
    const auto r_grand = f.Submit(f.Pay(AcceptSetup::Out(child1, 0), 1000, v3));
    ExpectRejected(r_grand, TVR::TX_MEMPOOL_POLICY, "TRUC-violation");
    EXPECT_NE(r_grand.m_state.GetDebugMessage().find("would have too many ancestors"), std::string::npos);

    // A second child evicts the first when it pays for it.
    const auto cheap_sibling = f.Pay(AcceptSetup::Out(parent, 1), 1000, v3);
    const auto r_cheap = f.Submit(cheap_sibling);
    ExpectRejected(r_cheap, TVR::TX_RECONSIDERABLE, "insufficient fee (including sibling eviction)");
    const auto sibling = f.Pay(AcceptSetup::Out(parent, 1), 5000, v3);
    const auto r_sib = f.Submit(sibling);
    ASSERT_EQ(r_sib.m_result_type, RT::VALID) << r_sib.m_state.ToString();
    ASSERT_EQ(r_sib.m_replaced_transactions.size(), 1u);
    EXPECT_EQ(r_sib.m_replaced_transactions.front()->GetHash(), child1->GetHash());

    // A version-3 child over 1000 vbytes.
    const auto parent2 = f.Pay(Coin(), 1000, v3);
    ASSERT_EQ(f.Submit(parent2).m_result_type, RT::VALID);
    std::vector<CTxOut> outs(40, f.P2W(COIN_VALUE / 50));
    const auto r_big = f.Submit(f.Spend({AcceptSetup::Out(parent2, 0)}, outs, v3));
    ExpectRejected(r_big, TVR::TX_MEMPOOL_POLICY, "TRUC-violation");
    EXPECT_NE(r_big.m_state.GetDebugMessage().find("child tx"), std::string::npos);
}

TEST_F(MempoolAcceptTest, PackagesPayForParentsAndEphemeralDustMustBeSpent)
{
    auto& f = *s;
    // CPFP: a free parent and a child paying for both.
    const auto parent = f.Pay(Coin(), 0);
    const auto child = f.Pay(AcceptSetup::Out(parent, 0), 20'000);
    const auto r = f.SubmitPackage({parent, child});
    EXPECT_TRUE(r.m_state.IsValid()) << r.m_state.ToString();
    ASSERT_EQ(r.m_tx_results.size(), 2u);
    for (const auto& [wtxid, res] : r.m_tx_results) {
        EXPECT_EQ(res.m_result_type, RT::VALID) << res.m_state.ToString();
        EXPECT_EQ(res.m_wtxids_fee_calculations->size(), 2u);
    }
    EXPECT_TRUE(f.InPool(parent) && f.InPool(child));

    // A parent already in the pool is reported as such.
    const auto child2 = f.Pay(AcceptSetup::Out(child, 0), 2000);
    const auto r2 = f.SubmitPackage({child, child2});
    EXPECT_TRUE(r2.m_state.IsValid());
    EXPECT_EQ(r2.m_tx_results.at(child->GetWitnessHash()).m_result_type, RT::MEMPOOL_ENTRY);

    // Unrelated transactions are no package.
    const auto r3 = f.SubmitPackage({f.Pay(Coin(), 1000), f.Pay(Coin(), 1000)});
    EXPECT_EQ(r3.m_state.GetResult(), PackageValidationResult::PCKG_POLICY);
    EXPECT_EQ(r3.m_state.GetRejectReason(), "package-not-child-with-parents");
    EXPECT_TRUE(r3.m_tx_results.empty());

    // Ephemeral dust: a free parent with one dust output.
    const Utxo base = Coin();
    const auto dusty = f.Spend({base}, {f.P2W(COIN_VALUE), CTxOut(0, CScript() << OP_1 << std::vector<unsigned char>{0x4e, 0x73})}, {.version = 3});
    const auto sweeps_dust = f.Spend({AcceptSetup::Out(dusty, 0), AcceptSetup::Out(dusty, 1)}, {f.P2W(COIN_VALUE - 20'000)}, {.version = 3});
    const auto leaves_dust = f.Spend({AcceptSetup::Out(dusty, 0)}, {f.P2W(COIN_VALUE - 20'000)}, {.version = 3});
    const auto r_left = f.SubmitPackage({dusty, leaves_dust});
    EXPECT_TRUE(r_left.m_state.IsInvalid());
    EXPECT_EQ(r_left.m_state.GetRejectReason(), "unspent-dust");
    EXPECT_FALSE(f.InPool(dusty));
    const auto r_swept = f.SubmitPackage({dusty, sweeps_dust});
    EXPECT_TRUE(r_swept.m_state.IsValid()) << r_swept.m_state.ToString();
    EXPECT_TRUE(f.InPool(dusty) && f.InPool(sweeps_dust));
}

TEST_F(MempoolAcceptTest, PackageRulesOfTheTestAndSubmissionPaths)
{
    auto& f = *s;
    const Utxo shared = Coin();
    const auto original = f.Pay(shared, 2000);
    ASSERT_EQ(f.Submit(original).m_result_type, RT::VALID);

    // Testing forbids replacement.
    const auto rival = f.Pay(shared, 0);
    const auto rival_child = f.Pay(AcceptSetup::Out(rival, 0), 50'000);
    const auto test = f.SubmitPackage({rival, rival_child}, /*test_only=*/true);
    EXPECT_EQ(test.m_state.GetRejectReason(), "transaction failed");
    EXPECT_EQ(test.m_tx_results.at(rival->GetWitnessHash()).m_state.GetRejectReason(), "bip125-replacement-disallowed");

    // A maximum fee rate: over it fails, alone.
    const auto dear = f.Pay(Coin(), 900'000);
    const auto r_max = f.SubmitPackage({dear}, false, CFeeRate(1000));
    EXPECT_EQ(r_max.m_tx_results.at(dear->GetWitnessHash()).m_state.GetRejectReason(), "max feerate exceeded");
    EXPECT_FALSE(f.InPool(dear));

    // Package replacement: a free parent whose child pays for the package.
    const auto r_rbf = f.SubmitPackage({rival, rival_child});
    EXPECT_TRUE(r_rbf.m_state.IsValid()) << r_rbf.m_state.ToString();
    EXPECT_FALSE(f.InPool(original));
    const auto& first = r_rbf.m_tx_results.at(rival->GetWitnessHash());
    const auto& second = r_rbf.m_tx_results.at(rival_child->GetWitnessHash());
    EXPECT_EQ(first.m_replaced_transactions.size() + second.m_replaced_transactions.size(), 1u);

    // A package replacement no better than its parent alone.
    const auto flat_parent = f.Pay(shared, 30'000);
    const auto flat_child = f.Pay(AcceptSetup::Out(flat_parent, 0), 0);
    const auto r_flat = f.SubmitPackage({flat_parent, flat_child});
    EXPECT_TRUE(r_flat.m_state.IsInvalid());
}

// Consensus script checks that fail after the policy checks passed cannot
// happen with real transactions; a test switch makes one fail.
TEST_F(MempoolAcceptTest, PackageConsensusCheckFailureRemovesTheTransactionAndItsDescendants)
{
    auto& f = *s;
    // Two free parents and a child paying for all three: each alone is
    // refused, so the three are submitted together.
    const auto kept = f.Pay(Coin(), 0);
    const auto failing = f.Pay(Coin(), 0);
    const auto child = f.Spend({AcceptSetup::Out(kept, 0), AcceptSetup::Out(failing, 0)}, {f.P2W(2 * COIN_VALUE - 60'000)});
    struct Reset {
        ~Reset() { FailConsensusScriptCheckForTesting(std::nullopt); }
    } reset;
    FailConsensusScriptCheckForTesting(failing->GetHash());
    f.recorder.events.clear();

    const auto r = f.SubmitPackage({kept, failing, child});
    EXPECT_EQ(r.m_state.GetResult(), PackageValidationResult::PCKG_MEMPOOL_ERROR);
    EXPECT_EQ(r.m_state.GetRejectReason(),
              "BUG! PolicyScriptChecks succeeded but ConsensusScriptChecks failed: " + failing->GetHash().ToString());
    ExpectRejected(r.m_tx_results.at(failing->GetWitnessHash()), TVR::TX_CONSENSUS, "bad-txns-inputs-missingorspent");
    ExpectRejected(r.m_tx_results.at(child->GetWitnessHash()), TVR::TX_MISSING_INPUTS, "bad-txns-inputs-missingorspent");
    EXPECT_FALSE(f.InPool(failing));
    EXPECT_FALSE(f.InPool(child));
    // The other parent stays, reported and announced as accepted.
    EXPECT_TRUE(f.InPool(kept));
    const auto& kept_result = r.m_tx_results.at(kept->GetWitnessHash());
    EXPECT_EQ(kept_result.m_result_type, RT::VALID) << kept_result.m_state.ToString();
    EXPECT_EQ(kept_result.m_wtxids_fee_calculations->size(), 3u);

    // The two left as conflicts; only the one kept was added.
    std::map<Txid, MemPoolRemovalReason> removed;
    std::vector<Txid> added;
    for (const auto& e : f.recorder.events) {
        if (e.kind == "added") {
            added.push_back(e.txid);
        } else {
            ASSERT_EQ(e.kind, "removed") << e.txid.ToString();
            removed.emplace(e.txid, e.reason);
        }
    }
    const std::map<Txid, MemPoolRemovalReason> want{{failing->GetHash(), MemPoolRemovalReason::CONFLICT},
                                                    {child->GetHash(), MemPoolRemovalReason::CONFLICT}};
    EXPECT_EQ(removed, want);
    EXPECT_EQ(added, std::vector<Txid>{kept->GetHash()});
    EXPECT_EQ(f.recorder.events.size(), 3u);

    // The switch is off again: the same package is accepted whole.
    FailConsensusScriptCheckForTesting(std::nullopt);
    const auto again = f.SubmitPackage({kept, failing, child});
    EXPECT_TRUE(again.m_state.IsValid()) << again.m_state.ToString();
    EXPECT_TRUE(f.InPool(failing) && f.InPool(child));
}

class MempoolAcceptLimits : public SigningContextTest
{
};

TEST_F(MempoolAcceptLimits, ClusterLimitMempoolFullAndTheRollingFee)
{
    {
        kernel::MemPoolOptions opts = CheckedOptions();
        opts.cluster_count_limit = 2;
        AcceptSetup f(opts);
        const auto a = f.Spend({f.coinbases[0]}, {f.P2W(COIN_VALUE), f.P2W(COIN_VALUE)});
        const auto b = f.Pay(AcceptSetup::Out(a, 0), 1000);
        const auto c = f.Pay(AcceptSetup::Out(a, 1), 1000);
        ASSERT_EQ(f.Submit(a).m_result_type, RT::VALID);
        ASSERT_EQ(f.Submit(b).m_result_type, RT::VALID);
        const auto r = f.Submit(c);
        EXPECT_EQ(r.m_state.GetRejectReason(), "too-large-cluster");
    }
    {
        // A pool too small for anything: every accepted transaction leaves at once.
        kernel::MemPoolOptions opts = CheckedOptions();
        opts.max_pool_bytes = 1;
        AcceptSetup f(opts);
        const auto tx = f.Pay(f.coinbases[0], 5000);
        f.recorder.events.clear();
        const auto r = f.Submit(tx);
        EXPECT_EQ(r.m_state.GetResult(), TVR::TX_RECONSIDERABLE);
        EXPECT_EQ(r.m_state.GetRejectReason(), "mempool full");
        EXPECT_FALSE(f.InPool(tx));
        for (const auto& e : f.recorder.events) EXPECT_NE(e.kind, "added");
        // The eviction raised the floor for the next one.
        const auto low = f.Pay(f.coinbases[1], 1000);
        EXPECT_EQ(f.Submit(low).m_state.GetRejectReason(), "mempool min fee not met");
    }
}

TEST_F(MempoolAcceptTest, ReorganisationReAddsDisconnectedTransactions)
{
    auto& f = *s;
    const CBlockIndex* fork = f.Tip()->pprev->pprev; // 101, below the fan's block
    const auto confirmed = f.Pay(Coin(), 1000);
    f.MineBlock({confirmed});
    const auto child = f.Pay(AcceptSetup::Out(confirmed, 0), 1000);
    ASSERT_EQ(f.Submit(child).m_result_type, RT::VALID);

    // A heavier branch from 101 without them: the standard transactions of
    // the three blocks return (the odd one cannot), and the pool child is
    // linked to its returned ancestors again.
    const CBlockIndex* prev = fork;
    for (int i = 0; i < 4; ++i) {
        auto block = f.Build(prev, {}, 0, kTrue);
        f.Finish(*block);
        EXPECT_TRUE(f.chainman->ProcessNewBlock(block, true, true, nullptr));
        prev = f.Lookup(block->GetHash());
    }
    ASSERT_EQ(f.Tip(), prev);
    EXPECT_TRUE(f.InPool(fan_tx));
    EXPECT_TRUE(f.InPool(confirmed));
    EXPECT_TRUE(f.InPool(child));
    EXPECT_FALSE(f.InPool(odd_tx));
    LOCK(f.pool->m_pool_mutex);
    EXPECT_EQ(f.pool->CountAncestors(*f.pool->GetEntry(child->GetHash())), 3u);
}

TEST_F(MempoolAcceptTest, ReorganisationDropsImmatureAndNonFinalSpends)
{
    auto& f = *s;
    // Tip 103: coinbase 4 is spendable in block 104 (100 confirmations) and
    // a lock time of 103 is final there.
    CBlockIndex* tip = f.Tip();
    const auto cb_spend = f.Pay(f.coinbases[3], 1000);
    const auto dependant = f.Pay(AcceptSetup::Out(cb_spend, 0), 1000);
    const auto timelocked = f.Pay(Coin(), 1000, {.locktime = uint32_t(tip->nHeight)});
    const auto cb_spend_older = f.Pay(f.coinbases[2], 1000);
    for (const auto& tx : {cb_spend, dependant, timelocked, cb_spend_older}) {
        ASSERT_EQ(f.Submit(tx).m_result_type, RT::VALID) << f.Submit(tx).m_state.ToString();
    }
    // Back to 102: the next block is 103, where coinbase 4 has 99
    // confirmations and the lock time is not yet final.
    BlockValidationState state;
    ASSERT_TRUE(f.Active().InvalidateBlock(state, tip));
    EXPECT_FALSE(f.InPool(cb_spend));
    EXPECT_FALSE(f.InPool(dependant));
    EXPECT_FALSE(f.InPool(timelocked));
    EXPECT_TRUE(f.InPool(cb_spend_older)); // coinbase 3: 100 confirmations
    EXPECT_FALSE(f.InPool(odd_tx));        // disconnected, but not standard
    for (const auto& e : f.recorder.events) {
        if (e.kind == "removed" && e.txid == cb_spend->GetHash()) { EXPECT_EQ(e.reason, MemPoolRemovalReason::REORG); }
    }
}

TEST_F(MempoolAcceptTest, ReorganisationDropsTransactionsWhoseInputsTheNewChainSpent)
{
    auto& f = *s;
    const CBlockIndex* fork = f.Tip();
    const Utxo coin = Coin();
    const auto ours = f.Pay(coin, 1000);
    f.MineBlock({ours});
    const auto child = f.Pay(AcceptSetup::Out(ours, 0), 1000);
    ASSERT_EQ(f.Submit(child).m_result_type, RT::VALID);

    // The other branch spends the same coin differently.
    const auto theirs = f.Pay(coin, 2000);
    const CBlockIndex* prev = fork;
    for (const auto& txs : {std::vector<CTransactionRef>{theirs}, std::vector<CTransactionRef>{}}) {
        auto block = f.Build(prev, txs, 0, kTrue);
        f.Finish(*block);
        EXPECT_TRUE(f.chainman->ProcessNewBlock(block, true, true, nullptr));
        prev = f.Lookup(block->GetHash());
    }
    ASSERT_EQ(f.Tip(), prev);
    EXPECT_FALSE(f.InPool(ours));
    EXPECT_FALSE(f.InPool(child));
    EXPECT_FALSE(f.InPool(theirs));
}

TEST_F(MempoolAcceptTest, PackageMembersInThePoolUnderAnotherWitness)
{
    auto& f = *s;
    const auto parent = f.Pay(Coin(), 2000);
    ASSERT_EQ(f.Submit(parent).m_result_type, RT::VALID);
    CMutableTransaction m{*parent};
    m.vin[0].scriptWitness.stack[0].back() ^= 0x80;
    const auto malleated = std::make_shared<const CTransaction>(m);
    const auto child = f.Pay(AcceptSetup::Out(parent, 0), 2000);
    const auto r = f.SubmitPackage({malleated, child});
    EXPECT_TRUE(r.m_state.IsValid()) << r.m_state.ToString();
    const auto& first = r.m_tx_results.at(malleated->GetWitnessHash());
    EXPECT_EQ(first.m_result_type, RT::DIFFERENT_WITNESS);
    EXPECT_EQ(first.m_other_wtxid, parent->GetWitnessHash());
    EXPECT_EQ(r.m_tx_results.at(child->GetWitnessHash()).m_result_type, RT::VALID);
}

TEST_F(MempoolAcceptTest, RefusedTransactionsLeaveNoCoinsInTheCache)
{
    auto& f = *s;
    const Utxo a = Coin(), b = Coin();
    f.Active().ForceFlushStateToDisk(); // empties the coins cache
    auto cached = [&](const Utxo& u) { return WITH_LOCK(cs_main, return f.Active().CoinsTip().HaveCoinInCache(u.prevout)); };
    ASSERT_FALSE(cached(a));
    ExpectRejected(f.Submit(SignedSpends::Corrupt(*f.Pay(a, 1000), 0)), TVR::TX_NOT_STANDARD,
                   "mempool-script-verify-flag-failed (Signature must be zero for failed CHECK(MULTI)SIG operation)");
    EXPECT_FALSE(cached(a));
    ASSERT_EQ(f.Submit(f.Pay(b, 1000)).m_result_type, RT::VALID);
    EXPECT_TRUE(cached(b));
}

TEST(MempoolAcceptNoPool, ProcessTransactionWithoutAPool)
{
    ChainSetup chain;
    LOCK(cs_main);
    const auto r = chain.chainman->ProcessTransaction(SpendTrue(COutPoint{}, 1));
    EXPECT_EQ(r.m_state.GetResult(), TxValidationResult::TX_NO_MEMPOOL);
    EXPECT_EQ(r.m_state.GetRejectReason(), "no-mempool");
}

} // namespace
