// Standardness of transactions and of what they spend, dust thresholds, and
// the ephemeral dust rules.
#include <coins.h>
#include <consensus/validation.h>
#include <policy/ephemeral_policy.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <crypto/hex_base.h>
#include <script/interpreter.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Shared txid for the made-up outpoints below. Outpoints that must differ do so by output index,
// as in SpentCoins::Add and Parent.
const uint256 kOne{uint256::FromHex("0000000000000000000000000000000000000000000000000000000000000001").value()};

// Parentheses matter here: Bytes{n, b} would build a two-element list instead of n copies of b.
// The content is arbitrary, since these tests depend on lengths and a few leading bytes rather
// than on valid keys, hashes or signatures.
Bytes Filled(size_t n, unsigned char b = 0x11) { return Bytes(n, b); }

CScript P2PKH() { return CScript() << OP_DUP << OP_HASH160 << Filled(20) << OP_EQUALVERIFY << OP_CHECKSIG; }
// The hash in the output is a fixed filler, so every redeem script gives the same scriptPubKey.
// That is enough here because the policy checks take the redeem script from the scriptSig push and
// do not compare it with the hash. The parameter just documents at the call site which script is
// meant to be wrapped.
CScript P2SH(const CScript& redeem)
{
    (void)redeem;
    return CScript() << OP_HASH160 << Filled(20, 0x22) << OP_EQUAL;
}
CScript P2WPKH() { return CScript() << OP_0 << Filled(20); }
CScript P2WSH() { return CScript() << OP_0 << Filled(32); }
CScript P2TR() { return CScript() << OP_1 << Filled(32); }
// Pay-to-anchor is witness version 1 with exactly these two program bytes, four script bytes in
// all. Other bytes or another length would make it an ordinary or unknown witness output, and the
// anchor rows would test something else.
CScript Anchor() { return CScript() << OP_1 << Bytes{0x4e, 0x73}; }
// Builds m, then n keys, then n and OP_CHECKMULTISIG. Nothing stops m from exceeding n or n from
// exceeding three, because the tests need such scripts too. Both numbers should stay within 1 to
// 16, where PushInt64 emits a single small-integer opcode.
CScript Multisig(int m, int n)
{
    CScript s;
    s.PushInt64(m);
    for (int i = 0; i < n; ++i) {
        // The fill byte varies with i so that the keys differ. The 0x02 prefix marks a compressed
        // key, which has to be 33 bytes long for the script to be recognised as multisig; the
        // point need not be on the curve.
        Bytes key = Filled(33, static_cast<unsigned char>(0x30 + i));
        key[0] = 0x02;
        s << key;
    }
    s.PushInt64(n);
    s << OP_CHECKMULTISIG;
    return s;
}
// OP_RETURN and one push, len bytes in all (2 <= len <= 77).
CScript DataCarrier(size_t len) { return CScript() << OP_RETURN << Filled(len - 2, 0x33); }

// Used to straddle the 10,000 byte script size limit: a script longer than that can't be spent, so
// its output has no dust threshold.
CScript BigScript(size_t n)
{
    const Bytes b(n, OP_NOP);
    return CScript(b.begin(), b.end());
}

// 3000 satoshis per 1000 vbytes, so a threshold at this rate is three times the vbytes counted for
// an output and its later spend.
const CFeeRate kDustRate{DUST_RELAY_TX_FEE};

// Baseline that passes the standardness checks, so a row that changes one thing fails for that
// thing alone. The 10,000 satoshi output is far above the 294 satoshi P2WPKH threshold and adds no
// dust of its own.
CMutableTransaction BaseTx()
{
    CMutableTransaction mtx;
    mtx.version = 2;
    mtx.vin.emplace_back(COutPoint(Txid::FromUint256(kOne), 0));
    mtx.vout.emplace_back(10'000, P2WPKH());
    return mtx;
}

// Pads the first input's witness so the transaction weighs exactly target.
void PadToWeight(CMutableTransaction& mtx, int32_t target)
{
    // A trial witness item is measured first, then resized by the difference, which works because
    // a witness byte weighs one unit. Both lengths must stay above 65,535 so that the length
    // prefix keeps its five bytes. For a BaseTx and a target of 400,000, the trial weighs 70,336
    // and the final item is 70,000 + 400,000 - 70,336 = 399,664 bytes.
    mtx.vin[0].scriptWitness.stack = {Filled(70'000)};
    const int32_t w = GetTransactionWeight(CTransaction{mtx});
    mtx.vin[0].scriptWitness.stack = {Filled(static_cast<size_t>(70'000 + target - w))};
    // ASSERT_EQ needs a function returning void, and a failure leaves this helper but not the
    // calling test, which goes on with the mistaken weight.
    ASSERT_EQ(GetTransactionWeight(CTransaction{mtx}), target);
}

struct StdCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture anything; they change
    // the BaseTx made for their row.
    void (*mutate)(CMutableTransaction&);
    // Budget in script bytes shared by the OP_RETURN outputs of a transaction. With nullopt such
    // outputs are refused, even a bare one-byte OP_RETURN.
    std::optional<unsigned> datacarrier{MAX_OP_RETURN_RELAY};
    bool permit_bare_multisig{true};
    const char* reason; // nullptr: standard
};

// In the order IsStandardTx checks; each row breaks one rule, the last rows
// break two and must report the first.
const StdCase kStdCases[] = {
    {"plain", [](CMutableTransaction&) {}, MAX_OP_RETURN_RELAY, true, nullptr},
    {"version 0", [](CMutableTransaction& m) { m.version = 0; }, MAX_OP_RETURN_RELAY, true, "version"},
    {"version 4", [](CMutableTransaction& m) { m.version = 4; }, MAX_OP_RETURN_RELAY, true, "version"},
    {"version -1 is large unsigned", [](CMutableTransaction& m) { m.version = -1; }, MAX_OP_RETURN_RELAY, true, "version"},
    {"version 1", [](CMutableTransaction& m) { m.version = 1; }, MAX_OP_RETURN_RELAY, true, nullptr},
    {"version 3", [](CMutableTransaction& m) { m.version = 3; }, MAX_OP_RETURN_RELAY, true, nullptr},
    {"weight at limit", [](CMutableTransaction& m) { PadToWeight(m, MAX_STANDARD_TX_WEIGHT); }, MAX_OP_RETURN_RELAY, true, nullptr},
    {"weight above limit", [](CMutableTransaction& m) { PadToWeight(m, MAX_STANDARD_TX_WEIGHT + 1); }, MAX_OP_RETURN_RELAY, true, "tx-size"},
    {"scriptSig at limit", [](CMutableTransaction& m) { m.vin[0].scriptSig = CScript() << Filled(1650 - 3); }, MAX_OP_RETURN_RELAY, true, nullptr},
    {"scriptSig above limit", [](CMutableTransaction& m) { m.vin[0].scriptSig = CScript() << Filled(1651 - 3); }, MAX_OP_RETURN_RELAY, true, "scriptsig-size"},
    {"scriptSig not push-only", [](CMutableTransaction& m) { m.vin[0].scriptSig = CScript() << OP_1 << OP_NOP; }, MAX_OP_RETURN_RELAY, true, "scriptsig-not-pushonly"},
    {"second input not push-only", [](CMutableTransaction& m) {
         // The first input stays valid with its empty scriptSig, so the row passes only if the
         // check goes on to later inputs.
         m.vin.emplace_back(COutPoint(Txid::FromUint256(kOne), 1));
         m.vin[1].scriptSig = CScript() << OP_DUP; }, MAX_OP_RETURN_RELAY, true, "scriptsig-not-pushonly"},
    {"nonstandard output", [](CMutableTransaction& m) { m.vout[0].scriptPubKey = CScript() << OP_1; }, MAX_OP_RETURN_RELAY, true, "scriptpubkey"},
    {"1-of-4 bare multisig", [](CMutableTransaction& m) { m.vout[0].scriptPubKey = Multisig(1, 4); }, MAX_OP_RETURN_RELAY, true, "scriptpubkey"},
    {"3-of-2 multisig", [](CMutableTransaction& m) { m.vout[0].scriptPubKey = Multisig(3, 2); }, MAX_OP_RETURN_RELAY, true, "scriptpubkey"},
    {"data carrier disabled", [](CMutableTransaction& m) { m.vout.emplace_back(0, DataCarrier(10)); }, std::nullopt, true, "datacarrier"},
    {"bare OP_RETURN, disabled", [](CMutableTransaction& m) { m.vout.emplace_back(0, CScript() << OP_RETURN); }, std::nullopt, true, "datacarrier"},
    {"data carriers share the budget", [](CMutableTransaction& m) {
         // 40 + 43 = 83 script bytes, exactly the budget given to this row, so using it up in full
         // is still accepted.
         m.vout.emplace_back(0, DataCarrier(40));
         m.vout.emplace_back(0, DataCarrier(43)); }, 83, true, nullptr},
    {"data carriers over the budget", [](CMutableTransaction& m) {
         m.vout.emplace_back(0, DataCarrier(40));
         m.vout.emplace_back(0, DataCarrier(43));
         // The single byte of this output takes the total from 83 to 84, which shows that a data
         // carrier without a payload still counts.
         m.vout.emplace_back(0, CScript() << OP_RETURN); }, 83, true, "datacarrier"},
    {"2-of-3 bare multisig permitted", [](CMutableTransaction& m) { m.vout[0].scriptPubKey = Multisig(2, 3); }, MAX_OP_RETURN_RELAY, true, nullptr},
    {"2-of-3 bare multisig refused", [](CMutableTransaction& m) { m.vout[0].scriptPubKey = Multisig(2, 3); }, MAX_OP_RETURN_RELAY, false, "bare-multisig"},
    {"one dust output", [](CMutableTransaction& m) { m.vout.emplace_back(293, P2WPKH()); }, MAX_OP_RETURN_RELAY, true, nullptr},
    {"two dust outputs", [](CMutableTransaction& m) {
         // One satoshi below the 294 satoshi P2WPKH threshold. The row before shows that a single
         // dust output is tolerated here, so it is the second one that gets this transaction
         // refused.
         m.vout.emplace_back(293, P2WPKH());
         m.vout.emplace_back(0, P2TR()); }, MAX_OP_RETURN_RELAY, true, "dust"},
    // Two rules broken: the first checked decides.
    {"version and weight", [](CMutableTransaction& m) { PadToWeight(m, 500'000); m.version = 4; }, MAX_OP_RETURN_RELAY, true, "version"},
    {"weight and scriptSig", [](CMutableTransaction& m) { PadToWeight(m, 500'000); m.vin[0].scriptSig = CScript() << OP_NOP; }, MAX_OP_RETURN_RELAY, true, "tx-size"},
    {"scriptSig and output", [](CMutableTransaction& m) { m.vin[0].scriptSig = CScript() << OP_NOP; m.vout[0].scriptPubKey = CScript() << OP_1; }, MAX_OP_RETURN_RELAY, true, "scriptsig-not-pushonly"},
    {"bare multisig before a later nonstandard output", [](CMutableTransaction& m) {
         // Outputs are examined in order, so the refused multisig at index 0 is reported before
         // the unknown script at index 1 is reached.
         m.vout[0].scriptPubKey = Multisig(1, 1);
         m.vout.emplace_back(10'000, CScript() << OP_1); }, MAX_OP_RETURN_RELAY, false, "bare-multisig"},
    {"output and dust", [](CMutableTransaction& m) {
         // These two outputs exceed the dust allowance, yet the script of the third one is
         // reported, since dust is counted after the scripts have been checked.
         m.vout.emplace_back(1, P2WPKH());
         m.vout.emplace_back(1, P2WPKH());
         m.vout.emplace_back(10'000, CScript() << OP_1); }, MAX_OP_RETURN_RELAY, true, "scriptpubkey"},
};

TEST(PolicyTests, IsStandardTxReasonsInOrder)
{
    for (const auto& c : kStdCases) {
        CMutableTransaction mtx = BaseTx();
        c.mutate(mtx);
        std::string reason;
        // Converting to CTransaction fixes the contents and computes the hashes, so it has to
        // follow the mutation.
        const bool ok = IsStandardTx(CTransaction{mtx}, c.datacarrier, c.permit_bare_multisig, kDustRate, reason);
        if (c.reason == nullptr) {
            EXPECT_TRUE(ok) << c.name << ": " << reason;
        } else {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(reason, c.reason) << c.name;
        }
    }
}

TEST(PolicyTests, IsStandardTemplates)
{
    // The type is checked as well as the verdict, because a refused script can still be
    // recognised: 1-of-4 is reported as MULTISIG though it is not standard, while a lone OP_1
    // matches no template.
    struct Case { CScript spk; TxoutType type; bool standard; };
    const Case cases[] = {
        {P2PKH(), TxoutType::PUBKEYHASH, true},
        {P2WSH(), TxoutType::WITNESS_V0_SCRIPTHASH, true},
        {Anchor(), TxoutType::ANCHOR, true},
        {CScript() << OP_2 << Filled(32), TxoutType::WITNESS_UNKNOWN, true},
        {DataCarrier(77), TxoutType::NULL_DATA, true},
        {Multisig(1, 3), TxoutType::MULTISIG, true},
        {Multisig(3, 3), TxoutType::MULTISIG, true},
        {Multisig(1, 4), TxoutType::MULTISIG, false},
        {CScript() << OP_1, TxoutType::NONSTANDARD, false},
        {CScript(), TxoutType::NONSTANDARD, false},
    };
    for (const auto& c : cases) {
        // Seeded with a type that no row but the data carrier expects, so a call that left the
        // output argument unset would show up in the others.
        TxoutType t = TxoutType::NULL_DATA;
        EXPECT_EQ(IsStandard(c.spk, t), c.standard) << HexStr(c.spk);
        EXPECT_EQ(t, c.type) << HexStr(c.spk);
    }
}

// A coins cache over an empty view, holding the coins the tests spend.
class SpentCoins
{
    // Must be declared before view, which is built with its address and falls back to it for coins
    // it does not hold.
    CCoinsView m_base;

public:
    CCoinsViewCache view{&m_base};
    uint32_t m_next{0};

    // A new outpoint whose coin has script spk.
    COutPoint Add(const CScript& spk, CAmount value = 10'000)
    {
        const COutPoint out{Txid::FromUint256(kOne), m_next++};
        view.AddCoin(out, Coin(CTxOut(value, spk), 1, false), false);
        return out;
    }
};

// Each OP_CHECKSIG counts as one signature operation, so n is also the sigop count of the script.
// It is counted, not run.
CScript Checksigs(int n)
{
    CScript s;
    for (int i = 0; i < n; ++i) s << OP_CHECKSIG;
    return s;
}

// scriptSig of a P2SH spend of redeem.
CScript PushRedeem(const CScript& redeem) { return CScript() << Bytes(redeem.begin(), redeem.end()); }

TEST(PolicyTests, AreInputsStandard)
{
    struct Case {
        const char* name;
        std::vector<std::pair<CScript, CScript>> inputs; // spent script, scriptSig
        bool standard;
    };
    // Fifteen sigops is the most a P2SH redeem script may have to be standard, so these two lie on
    // either side of the limit.
    const CScript redeem15 = Checksigs(15);
    const CScript redeem16 = Checksigs(16);
    // The sigop limit for a whole transaction is 2500. With 15 per input, 166 inputs give 2490 and
    // 167 give 2505, the nearest totals on either side, while no single input breaks its own
    // limit.
    std::vector<std::pair<CScript, CScript>> sigops_2490(166, {P2SH(redeem15), PushRedeem(redeem15)});
    std::vector<std::pair<CScript, CScript>> sigops_2505(167, {P2SH(redeem15), PushRedeem(redeem15)});
    // For the P2SH 3-of-3 row, the key count is read from the script, giving 3 sigops; the flat 20
    // used for a bare CHECKMULTISIG would go over 15. In the failing scriptSig row, OP_VERIFY
    // consumes a false value, so no redeem script can be obtained. An unknown witness version is
    // refused when spent, although IsStandard lets it be created.
    const Case cases[] = {
        {"p2pkh and p2wpkh", {{P2PKH(), CScript()}, {P2WPKH(), CScript()}}, true},
        {"bare multisig and anchor", {{Multisig(1, 2), CScript()}, {Anchor(), CScript()}}, true},
        {"nonstandard spent", {{P2PKH(), CScript()}, {CScript() << OP_1, CScript()}}, false},
        {"unknown witness version spent", {{CScript() << OP_3 << Filled(20), CScript()}}, false},
        {"p2sh 15 sigops", {{P2SH(redeem15), PushRedeem(redeem15)}}, true},
        {"p2sh 16 sigops", {{P2SH(redeem16), PushRedeem(redeem16)}}, false},
        {"p2sh multisig counts its keys", {{P2SH(Multisig(3, 3)), PushRedeem(Multisig(3, 3))}}, true},
        {"p2sh empty scriptSig", {{P2SH(redeem15), CScript()}}, false},
        {"p2sh failing scriptSig", {{P2SH(redeem15), CScript() << OP_0 << OP_VERIFY}}, false},
        {"2490 legacy sigops", sigops_2490, true},
        {"2505 legacy sigops", sigops_2505, false},
    };
    for (const auto& c : cases) {
        // A new view per row restarts the outpoint indexes and keeps coins from one row out of the
        // next.
        SpentCoins coins;
        CMutableTransaction mtx;
        for (const auto& [spk, sig] : c.inputs) {
            mtx.vin.emplace_back(coins.Add(spk));
            mtx.vin.back().scriptSig = sig;
        }
        mtx.vout.emplace_back(1000, P2WPKH());
        EXPECT_EQ(AreInputsStandard(CTransaction{mtx}, coins.view), c.standard) << c.name;
    }

    // A coinbase spends nothing.
    SpentCoins coins;
    CMutableTransaction cb;
    // One input with a null outpoint is what marks a coinbase. No coin was added for it, so the
    // result has to come before any lookup of the spent output.
    cb.vin.emplace_back(COutPoint());
    cb.vin[0].scriptSig = CScript() << OP_NOP;
    cb.vout.emplace_back(1000, P2WPKH());
    EXPECT_TRUE(AreInputsStandard(CTransaction{cb}, coins.view));
}

TEST(PolicyTests, IsWitnessStandard)
{
    struct Case {
        const char* name;
        CScript spent;
        CScript script_sig;
        std::vector<Bytes> witness;
        bool standard;
    };
    const CScript wsh_in_p2sh = CScript() << OP_0 << Filled(32);
    const CScript tr_in_p2sh = CScript() << OP_1 << Filled(32);
    // The lowest bit of a control block's first byte holds the parity of the output key and is
    // masked off to get the leaf version. So 0xc0 and 0xc1 both mean tapscript, whereas 0xc2 is
    // another version, to which the 80 byte item limit does not apply.
    const Bytes leaf_c0 = [] { Bytes b = Filled(33); b[0] = 0xc0; return b; }();
    const Bytes leaf_c1 = [] { Bytes b = Filled(33); b[0] = 0xc1; return b; }(); // tapscript, odd parity
    const Bytes leaf_c2 = [] { Bytes b = Filled(33); b[0] = 0xc2; return b; }();
    // A last stack item starting with ANNEX_TAG counts as an annex only if the stack has at least
    // two items, so the rows using it put another item in front.
    const Bytes annex = {ANNEX_TAG, 0x01};
    const std::vector<Bytes> items100(100, Filled(80));
    // The last item of a P2WSH stack is the witness script and is left out of the item count and
    // item size limits. Here 100 items of 80 bytes sit exactly on both limits, with the script as
    // item 101.
    std::vector<Bytes> wsh_100 = items100;
    wsh_100.push_back(Filled(10));
    // One-byte items keep the size limit out of play, so the row can fail on the count of 101
    // alone.
    std::vector<Bytes> wsh_101(101, Filled(1));
    wsh_101.push_back(Filled(10));
    // The tapscript rows hold arguments, then the script, then the control block. The script may
    // be large, as the 5000 byte row shows, since the size limit covers just the arguments.
    // Wrapped in P2SH, a version 1 program is not taproot, so the annex that is refused on a
    // native output is accepted there.
    const Case cases[] = {
        {"p2wpkh", P2WPKH(), {}, {Filled(72), Filled(33)}, true},
        {"no witness is skipped", P2PKH(), {}, {}, true},
        {"anchor without witness", Anchor(), {}, {}, true},
        {"anchor with witness", Anchor(), {}, {Filled(1)}, false},
        {"witness on a legacy output", P2PKH(), {}, {Filled(1)}, false},
        {"p2wsh script at limit", P2WSH(), {}, {Filled(3600)}, true},
        {"p2wsh script above limit", P2WSH(), {}, {Filled(3601)}, false},
        {"p2wsh 100 items of 80", P2WSH(), {}, wsh_100, true},
        {"p2wsh 101 items", P2WSH(), {}, wsh_101, false},
        {"p2wsh item of 81", P2WSH(), {}, {Filled(81), Filled(10)}, false},
        {"p2wsh large script item is the script", P2WSH(), {}, {Filled(80), Filled(3000)}, true},
        {"p2sh-p2wsh item of 81", P2SH(wsh_in_p2sh), PushRedeem(wsh_in_p2sh), {Filled(81), Filled(10)}, false},
        {"p2sh-p2wsh fine", P2SH(wsh_in_p2sh), PushRedeem(wsh_in_p2sh), {Filled(80), Filled(10)}, true},
        {"p2sh with witness, bad scriptSig", P2SH(wsh_in_p2sh), CScript() << OP_0 << OP_VERIFY, {Filled(1)}, false},
        {"p2sh with witness, not a program", P2SH(P2PKH()), PushRedeem(P2PKH()), {Filled(1)}, false},
        {"taproot key path", P2TR(), {}, {Filled(64)}, true},
        {"taproot annex", P2TR(), {}, {Filled(64), annex}, false},
        {"taproot empty control block", P2TR(), {}, {Filled(1), Bytes{}}, false},
        {"tapscript item of 80", P2TR(), {}, {Filled(80), Filled(5), leaf_c0}, true},
        {"tapscript item of 81", P2TR(), {}, {Filled(81), Filled(5), leaf_c0}, false},
        {"tapscript odd parity item of 81", P2TR(), {}, {Filled(81), Filled(5), leaf_c1}, false},
        {"tapscript large script", P2TR(), {}, {Filled(80), Filled(5000), leaf_c0}, true},
        {"unknown leaf version item of 81", P2TR(), {}, {Filled(81), Filled(5), leaf_c2}, true},
        {"p2sh-wrapped v1 is not taproot", P2SH(tr_in_p2sh), PushRedeem(tr_in_p2sh), {Filled(64), annex}, true},
        {"unknown witness version", CScript() << OP_2 << Filled(32), {}, {Filled(500)}, true},
    };
    for (const auto& c : cases) {
        SpentCoins coins;
        CMutableTransaction mtx;
        // A standard P2WPKH spend comes first and the spend under test second, so a check that
        // stopped after the first witness input would fail the refused rows.
        mtx.vin.emplace_back(coins.Add(P2WPKH()));
        mtx.vin[0].scriptWitness.stack = {Filled(72), Filled(33)};
        mtx.vin.emplace_back(coins.Add(c.spent));
        mtx.vin[1].scriptSig = c.script_sig;
        mtx.vin[1].scriptWitness.stack = c.witness;
        mtx.vout.emplace_back(1000, P2WPKH());
        EXPECT_EQ(IsWitnessStandard(CTransaction{mtx}, coins.view), c.standard) << c.name;
    }
}

TEST(PolicyTests, SpendsNonAnchorWitnessOutput)
{
    struct Case { const char* name; CScript spent; CScript script_sig; bool expected; };
    const CScript wpkh = P2WPKH();
    // The anchor exemption covers the bare output only. Wrapped in P2SH, the same four bytes count
    // as an ordinary witness program, so that row expects true.
    const Case cases[] = {
        {"p2pkh", P2PKH(), {}, false},
        {"anchor", Anchor(), {}, false},
        {"p2wpkh", P2WPKH(), {}, true},
        {"p2tr", P2TR(), {}, true},
        {"p2sh-p2wpkh", P2SH(wpkh), PushRedeem(wpkh), true},
        {"p2sh-anchor pattern", P2SH(Anchor()), PushRedeem(Anchor()), true},
        {"p2sh legacy", P2SH(Checksigs(1)), PushRedeem(Checksigs(1)), false},
    };
    for (const auto& c : cases) {
        SpentCoins coins;
        CMutableTransaction mtx;
        mtx.vin.emplace_back(coins.Add(c.spent));
        mtx.vin[0].scriptSig = c.script_sig;
        mtx.vout.emplace_back(1000, P2WPKH());
        EXPECT_EQ(SpendsNonAnchorWitnessOutput(CTransaction{mtx}, coins.view), c.expected) << c.name;
    }
}

TEST(PolicyTests, DustThresholds)
{
    struct Case { const char* name; CScript spk; CAmount at_3000; CAmount at_1000; };
    // The threshold prices the serialized output plus an input to spend it: 148 vbytes, or 67 for
    // witness programs. P2PKH gives 8 + 1 + 25 + 148 = 182, times 3 = 546. P2WPKH gives 8 + 1 + 22
    // + 67 = 98, or 294. At 1000 per kvB the result equals the vbytes. The 10,000 byte script
    // needs a three-byte length prefix, and unspendable scripts yield 0.
    const Case cases[] = {
        {"p2pkh", P2PKH(), 546, 182},
        {"p2sh", P2SH(CScript()), 540, 180},
        {"p2wpkh", P2WPKH(), 294, 98},
        {"p2wsh", P2WSH(), 330, 110},
        {"p2tr", P2TR(), 330, 110},
        {"anchor", Anchor(), 240, 80},
        {"v16 40-byte program", CScript() << OP_16 << Filled(40), 354, 118},
        {"empty script", CScript(), 471, 157},
        {"op_return", DataCarrier(40), 0, 0},
        {"script of 10000 bytes", BigScript(10'000), 3 * (8 + 3 + 10'000 + 148), 8 + 3 + 10'000 + 148},
        {"script above 10000 bytes", BigScript(10'001), 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetDustThreshold(CTxOut(0, c.spk), kDustRate), c.at_3000) << c.name;
        EXPECT_EQ(GetDustThreshold(CTxOut(0, c.spk), CFeeRate{1000}), c.at_1000) << c.name;
        EXPECT_EQ(GetDustThreshold(CTxOut(0, c.spk), CFeeRate{0}), 0) << c.name;
        // Dust is strictly below the threshold.
        EXPECT_FALSE(IsDust(CTxOut(c.at_3000, c.spk), kDustRate)) << c.name;
        // Outputs with a zero threshold are skipped, as one less would be a negative amount.
        if (c.at_3000 > 0) { EXPECT_TRUE(IsDust(CTxOut(c.at_3000 - 1, c.spk), kDustRate)) << c.name; }
    }
    // Thresholds round up: 3001 per kvB over 182 vbytes is 546.182.
    EXPECT_EQ(GetDustThreshold(CTxOut(0, P2PKH()), CFeeRate{3001}), 547);

    CMutableTransaction mtx = BaseTx();
    // Indexes 0 and 3 are below their thresholds of 330 and 294. Index 1 is exactly at its
    // threshold and the OP_RETURN at index 2 has a threshold of 0, so neither is dust despite the
    // zero value of the latter.
    mtx.vout = {CTxOut(0, P2TR()), CTxOut(330, P2TR()), CTxOut(0, DataCarrier(10)), CTxOut(293, P2WPKH())};
    EXPECT_EQ(GetDust(CTransaction{mtx}, kDustRate), (std::vector<uint32_t>{0, 3}));
}

TEST(EphemeralPolicyTests, PreCheckEphemeralTx)
{
    CMutableTransaction with_dust = BaseTx();
    // A zero-value anchor is below its 240 satoshi threshold and is the one dust output of this
    // transaction.
    with_dust.vout.emplace_back(0, Anchor());
    const CTransaction dusty{with_dust};
    const CTransaction clean{BaseTx()};

    // base is the fee the transaction pays and mod the fee after prioritisation. With dust both
    // must be zero, so a change in either direction between them is refused; without dust neither
    // matters.
    struct Case { const CTransaction* tx; CAmount base; CAmount mod; bool ok; };
    const Case cases[] = {
        {&dusty, 0, 0, true},
        {&dusty, 1, 1, false},
        {&dusty, 0, -1, false},   // prioritised away from zero
        {&dusty, 5, 0, false},    // prioritised down to zero
        {&clean, 1000, 1000, true},
        {&clean, 0, 0, true},
    };
    for (const auto& c : cases) {
        TxValidationState state;
        EXPECT_EQ(PreCheckEphemeralTx(*c.tx, kDustRate, c.base, c.mod, state), c.ok) << c.base << "/" << c.mod;
        if (!c.ok) {
            EXPECT_EQ(state.GetResult(), TxValidationResult::TX_NOT_STANDARD);
            EXPECT_EQ(state.GetRejectReason(), "dust");
            EXPECT_EQ(state.GetDebugMessage(), "tx with dust output must be 0-fee");
        } else {
            EXPECT_TRUE(state.IsValid());
        }
    }
}

// Stands in for the pool: transactions by txid, counting lookups.
struct FakePool {
    std::map<Txid, CTransactionRef> txs;
    // Mutable so that get can stay const, as a lookup should be, and still count. Misses are
    // counted too, because the increment comes before the search.
    mutable std::map<Txid, int> lookups;
    CTransactionRef get(const Txid& txid) const
    {
        ++lookups[txid];
        const auto it = txs.find(txid);
        return it == txs.end() ? nullptr : it->second;
    }
};

// salt becomes the index of the spent outpoint and so changes the txid. Without it, parents with
// the same outputs, such as dusty and pkg_parent below, would be one and the same transaction.
CTransactionRef Parent(uint32_t salt, std::vector<CTxOut> outs)
{
    CMutableTransaction mtx;
    mtx.version = 3;
    mtx.vin.emplace_back(COutPoint(Txid::FromUint256(kOne), salt));
    mtx.vout = std::move(outs);
    return std::make_shared<const CTransaction>(std::move(mtx));
}

// Spends the given outpoints in order. Its own output is well above the dust threshold, so a
// refusal can come only from how it spends its parents.
CTransactionRef Child(std::vector<COutPoint> spends)
{
    CMutableTransaction mtx;
    mtx.version = 3;
    for (const auto& o : spends) mtx.vin.emplace_back(o);
    mtx.vout.emplace_back(10'000, P2WPKH());
    return std::make_shared<const CTransaction>(std::move(mtx));
}

TEST(EphemeralPolicyTests, CheckEphemeralSpends)
{
    // Output 0 normal, output 1 dust; output 1 of at_threshold is exactly at
    // its threshold.
    const auto dusty = Parent(1, {CTxOut(10'000, P2WPKH()), CTxOut(0, Anchor())});
    const auto at_threshold = Parent(2, {CTxOut(10'000, P2WPKH()), CTxOut(240, Anchor())});
    const auto other = Parent(3, {CTxOut(10'000, P2WPKH())});
    const Txid d = dusty->GetHash();
    FakePool pool;
    // other is left out on purpose: one row needs a parent found nowhere, and another needs one
    // found in the package alone.
    pool.txs = {{d, dusty}, {at_threshold->GetHash(), at_threshold}};

    // failing is the package index of the child expected to be blamed. It is read only when ok is
    // false, so accepted rows just hold 0.
    struct Case { const char* name; Package package; bool ok; size_t failing; };
    // In the last row the first child spends the dust and passes, and the next two leave it
    // unspent. The one at index 1 must be named, since checking stops at the first failure. The
    // extra input of the third child gives it a different txid from the second.
    const Case cases[] = {
        {"pool parent, dust unspent", {Child({COutPoint(d, 0)})}, false, 0},
        {"pool parent, both spent", {Child({COutPoint(d, 0), COutPoint(d, 1)})}, true, 0},
        {"pool parent, only dust spent", {Child({COutPoint(d, 1)})}, true, 0},
        {"at threshold is not dust", {Child({COutPoint(at_threshold->GetHash(), 0)})}, true, 0},
        {"unknown parent adds no dust", {Child({COutPoint(other->GetHash(), 0)})}, true, 0},
        {"package parent before the pool", {other, Child({COutPoint(other->GetHash(), 0)})}, true, 0},
        {"first failing child reported",
         {Child({COutPoint(d, 1), COutPoint(other->GetHash(), 0)}), Child({COutPoint(d, 0)}), Child({COutPoint(d, 0), COutPoint(other->GetHash(), 1)})},
         false, 1},
    };
    for (const auto& c : cases) {
        TxValidationState state;
        Wtxid failing;
        EXPECT_EQ(CheckEphemeralSpends(c.package, kDustRate, pool, state, failing), c.ok) << c.name;
        if (!c.ok) {
            const auto& tx = c.package[c.failing];
            // The failing child is identified by its wtxid rather than its position, so the
            // expected value is taken from the package entry.
            EXPECT_EQ(failing, tx->GetWitnessHash()) << c.name;
            EXPECT_EQ(state.GetResult(), TxValidationResult::TX_MEMPOOL_POLICY);
            EXPECT_EQ(state.GetRejectReason(), "missing-ephemeral-spends");
            EXPECT_EQ(state.GetDebugMessage(), "tx " + tx->GetHash().ToString() + " (wtxid=" + tx->GetWitnessHash().ToString() +
                                                   ") did not spend parent's ephemeral dust");
        }
    }

    // A dust parent in the package, not yet in the pool.
    const auto pkg_parent = Parent(4, {CTxOut(10'000, P2WPKH()), CTxOut(0, Anchor())});
    const Txid p = pkg_parent->GetHash();
    // state and failing are shared by the calls below without a reset, so just the return values
    // are checked from here on.
    TxValidationState state;
    Wtxid failing;
    EXPECT_FALSE(CheckEphemeralSpends({pkg_parent, Child({COutPoint(p, 0)})}, kDustRate, pool, state, failing));
    EXPECT_TRUE(CheckEphemeralSpends({pkg_parent, Child({COutPoint(p, 0), COutPoint(p, 1)})}, kDustRate, pool, state, failing));
    // The parent must be found in the package without asking the pool. count is used because
    // operator[] would insert an entry for p.
    EXPECT_EQ(pool.lookups.count(p), 0u);

    // Two inputs from one parent look it up once.
    pool.lookups.clear();
    EXPECT_TRUE(CheckEphemeralSpends({Child({COutPoint(d, 0), COutPoint(d, 1)})}, kDustRate, pool, state, failing));
    EXPECT_EQ(pool.lookups[d], 1);
}

} // namespace
