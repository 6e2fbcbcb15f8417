// Size estimation of signed transactions: known weights for the default
// single-key types, the bound against the real signatures the descriptor
// managers make, what makes an estimate impossible, coin-control weights and
// solving data, the count bytes, and the signature-weight checker.
#include <wallet/coincontrol.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <chainparams.h>
#include <coins.h>
#include <key.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/descriptor.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/signingprovider.h>

#include <lib/signing.h>

#include "mockdb.h"
#include "spkm_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

using namespace wallet;
using namespace wallettest;

namespace {

// The value of the coins made by Receive, and also the amount handed to the signature checkers.
// Segwit signatures commit to the amount, so the two must agree or verification fails.
constexpr CAmount kCoin{100'000};
// Every test output: 8 value bytes, a length byte and OP_1.
const CTxOut kPayment{kCoin / 2, CScript{} << OP_1};
// The 10 bytes of kPayment at 4 units each, the rate for bytes outside the witness.
constexpr int64_t kPaymentWeight{4 * 10};
// Version, lock time and two one-byte counts.
constexpr int64_t kHeaderWeight{4 * 10};

// Largest signed inputs with low-R signatures: the outpoint, sequence and
// scriptSig length (41 bytes of 4 units) plus what each type adds.
constexpr int64_t kWpkhInput{164 + 1 + (1 + 71) + (1 + 33)};
// The 22-byte redeem script and its push opcode sit in the scriptSig, so these 23 bytes count four
// times: 271 + 92 = 363.
constexpr int64_t kShWpkhInput{kWpkhInput + 4 * (1 + 22)};
// Leaves room for a 64-byte Schnorr signature plus a hash type byte, 231 in total. Signing with
// SIGHASH_DEFAULT omits that byte, so such an input comes out one unit smaller.
constexpr int64_t kTrInput{164 + 1 + (1 + 65)};
// There is no witness to discount, so the signature and key pushes count four times as well: 4 *
// 147 = 588.
constexpr int64_t kPkhInput{4 * (41 + 1 + 71 + 1 + 33)};

// A fresh random hash keeps the outpoints of different calls apart, and with them the hashes of
// the funding transactions built on them.
COutPoint RandomOutPoint() { return COutPoint{Txid::FromUint256(FastRandomContext{}.Rand256()), 0}; }

// Holds a wallet without a chain, backed by the mock database, whose keys come from a fixed master
// key. Coins are put straight into mapWallet, so sizes can be estimated without blocks or a node.
class TxSizeTest : public testlib::SigningContextTest
{
protected:
    void SetUp() override
    {
        SelectParams(ChainType::REGTEST);
        m_wallet = std::shared_ptr<CWallet>(new CWallet(nullptr, "size", std::make_unique<MockableDatabase>()),
                                            ReleaseWallet);
        LOCK(m_wallet->m_wallet_mutex);
        // Set before the descriptors are created below, so that the small target is already in
        // place when they are set up.
        m_wallet->m_key_pool_target = 5;
        m_wallet->InitWalletFlags(FLAG_DESCRIPTORS);
        // The callback returns true to have the transaction committed. A fatal failure here keeps
        // the test body from running on a half-made wallet.
        ASSERT_TRUE(RunWithinTxn(m_wallet->GetDatabase(), "setup", [&](WalletBatch& batch) {
            m_wallet->SetupDescriptorsFromMasterKey(batch, Bip32Vector1Master());
            return true;
        }));
    }

    // A wallet output of type, in a transaction the wallet holds.
    COutPoint Receive(OutputType type)
    {
        // The destination comes from the active manager of the type, the same one the tests later
        // ask to sign.
        LOCK(m_wallet->m_wallet_mutex);
        const auto dest{m_wallet->FindActiveScriptPubKeyMan(type, false)->GetNewDestination(type)};
        EXPECT_TRUE(dest);
        CMutableTransaction funding;
        // The random input makes the funding transaction's hash unique, which matters because
        // mapWallet is keyed by it and emplace would keep an older entry.
        funding.vin.emplace_back(RandomOutPoint());
        funding.vout.emplace_back(kCoin, GetScriptForDestination(*dest));
        const CTransactionRef tx{std::make_shared<const CTransaction>(funding)};
        m_wallet->mapWallet.emplace(tx->GetHash(), CWalletTx{tx, TxStateInactive{}});
        return COutPoint{tx->GetHash(), 0};
    }

    const CTxOut& Spent(const COutPoint& outpoint) const
    {
        // The reference points into the transaction held by mapWallet. An outpoint that did not
        // come from Receive makes at() throw.
        return m_wallet->mapWallet.at(outpoint.hash).tx->vout[outpoint.n];
    }

    TxSize Estimate(const CMutableTransaction& tx, const CCoinControl* cc = nullptr)
    {
        // Takes the wallet mutex for the call, so tests can use this helper without locking first.
        LOCK(m_wallet->m_wallet_mutex);
        return EstimateSignedTxSize(CTransaction{tx}, *m_wallet, cc);
    }

    static CMutableTransaction Spending(const std::vector<COutPoint>& inputs, size_t outputs = 1)
    {
        CMutableTransaction tx;
        for (const COutPoint& in : inputs) tx.vin.emplace_back(in);
        // Identical outputs make the expected weight linear in their number: kPaymentWeight for
        // each one, plus whatever the count itself takes.
        tx.vout.assign(outputs, kPayment);
        return tx;
    }

    std::shared_ptr<CWallet> m_wallet;
};

TEST_F(TxSizeTest, DefaultTypesBoundTheRealSignedSize)
{
    struct Case {
        OutputType type;
        int64_t weight; // estimate of a one-input, one-output spend
    };
    // The 2 units on the segwit rows are the marker and flag bytes, which sit at the witness rate.
    // For BECH32 this gives 40 + 2 + 40 + 271 = 353.
    const Case cases[]{
        {OutputType::LEGACY, kHeaderWeight + kPaymentWeight + kPkhInput},
        {OutputType::P2SH_SEGWIT, kHeaderWeight + 2 + kPaymentWeight + kShWpkhInput},
        {OutputType::BECH32, kHeaderWeight + 2 + kPaymentWeight + kWpkhInput},
        {OutputType::BECH32M, kHeaderWeight + 2 + kPaymentWeight + kTrInput},
    };
    for (const Case& c : cases) {
        const std::string type{FormatOutputType(c.type)};
        const COutPoint coin{Receive(c.type)};
        CMutableTransaction tx{Spending({coin})};
        const TxSize est{Estimate(tx)};
        EXPECT_EQ(est.weight, c.weight) << type;
        // Virtual size is the weight divided by four and rounded up: 353 becomes 89, while the
        // legacy 668 is exactly 167.
        EXPECT_EQ(est.vsize, (c.weight + 3) / 4) << type;

        // Signed by the manager that owns the coin.
        const auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(m_wallet->FindActiveScriptPubKeyMan(c.type, false))};
        ASSERT_NE(spkm, nullptr);
        // The manager signs from this map and not from the wallet's transactions, so it needs the
        // spent output itself, here at height 1 and not from a coinbase.
        const std::map<COutPoint, Coin> coins{{coin, Coin{Spent(coin), 1, false}}};
        std::map<int, bilingual_str> errors;
        ASSERT_TRUE(spkm->SignTransaction(tx, coins, SIGHASH_DEFAULT, errors)) << type;
        PrecomputedTransactionData txdata;
        // Taproot signature hashes cover the spent outputs, so they are given here, and the last
        // argument forces the precomputation whatever the inputs look like.
        txdata.Init(tx, {Spent(coin)}, true);
        // Comparing sizes means something only for a complete signature, so the spend has to pass
        // the standard script rules first.
        ASSERT_TRUE(VerifyScript(tx.vin[0].scriptSig, Spent(coin).scriptPubKey, &tx.vin[0].scriptWitness,
                                 STANDARD_SCRIPT_VERIFY_FLAGS,
                                 MutableTransactionSignatureChecker(&tx, 0, kCoin, txdata, MissingDataBehavior::FAIL)))
            << type;
        // Built after signing, so that it carries the scriptSig and witness that are about to be
        // measured.
        const CTransaction signed_tx{tx};
        const int64_t real_weight{GetTransactionWeight(signed_tx)};
        // Zero sigop cost and zero bytes per sigop leave the plain rounded-up weight.
        const int64_t real_vsize{GetVirtualTransactionSize(signed_tx, 0, 0)};
        // One signature each: at most one vbyte above the real size.
        EXPECT_GE(est.weight, real_weight) << type;
        // The one-vbyte gap does occur: a taproot spend is estimated at 313 units, or 79 vbytes,
        // but its 64-byte signature makes it 312 units, or 78.
        EXPECT_GE(est.vsize, real_vsize) << type;
        EXPECT_LE(est.vsize - real_vsize, 1) << type;

        LOCK(m_wallet->m_wallet_mutex);
        // The same bound for the input alone, where neither the header nor the marker bytes are
        // counted.
        const int input_est{EstimateSignedInputSize(Spent(coin), *m_wallet, nullptr)};
        const int64_t real_input{GetVirtualTransactionSize(signed_tx.vin[0], 0, 0)};
        EXPECT_GE(input_est, real_input) << type;
        EXPECT_LE(input_est - real_input, 1) << type;
        RecordProperty(type + "_vsize", std::to_string(est.vsize) + " estimated, " + std::to_string(real_vsize) + " signed");
        RecordProperty(type + "_input_vsize",
                       std::to_string(input_est) + " estimated, " + std::to_string(real_input) + " signed");
    }
}

TEST_F(TxSizeTest, MarkerBytesFollowTheInputTypes)
{
    const COutPoint w1{Receive(OutputType::BECH32)}, w2{Receive(OutputType::BECH32)};
    const COutPoint sh{Receive(OutputType::P2SH_SEGWIT)};
    const COutPoint p1{Receive(OutputType::LEGACY)}, p2{Receive(OutputType::LEGACY)};
    struct Case {
        const char* what;
        std::vector<COutPoint> inputs;
        // When set, it is given through coin control as the weight of the last input. When absent,
        // that input is estimated like the others.
        std::optional<int64_t> cc_weight_of_last;
        int64_t weight;
    };
    // The marker is paid once however many segwit inputs there are: the first row is 40 + 2 + 40 +
    // 542 + 363 = 987. In the fourth row the given 700 replaces the whole second input, and two
    // legacy coins still bring no marker.
    const Case cases[]{
        {"v0 single-key", {w1, w2, sh}, {}, kHeaderWeight + 2 + kPaymentWeight + 2 * kWpkhInput + kShWpkhInput},
        // A legacy input in a segwit transaction carries an empty witness.
        {"legacy and v0", {p1, w1}, {}, kHeaderWeight + 2 + kPaymentWeight + kPkhInput + 1 + kWpkhInput},
        {"all legacy", {p1, p2}, {}, kHeaderWeight + kPaymentWeight + 2 * kPkhInput},
        {"all legacy, one weight given", {p1, p2}, 700, kHeaderWeight + kPaymentWeight + kPkhInput + 700},
        {"a given weight beats the estimate", {w1}, 1000, kHeaderWeight + 2 + kPaymentWeight + 1000},
    };
    for (const Case& c : cases) {
        CCoinControl cc;
        if (c.cc_weight_of_last) cc.SetInputWeight(c.inputs.back(), *c.cc_weight_of_last);
        const TxSize est{Estimate(Spending(c.inputs), &cc)};
        EXPECT_EQ(est.weight, c.weight) << c.what;
        EXPECT_EQ(est.vsize, (c.weight + 3) / 4) << c.what;
    }
}

TEST_F(TxSizeTest, MissingOutputsAndSolvingData)
{
    const COutPoint mine{Receive(OutputType::BECH32)};
    const COutPoint foreign{RandomOutPoint()};
    const CKey key{GenerateRandomKey()};
    const CTxOut foreign_out{kCoin, GetScriptForDestination(WitnessV0KeyHash{key.GetPubKey()})};
    const CMutableTransaction tx{Spending({mine, foreign})};
    // Both fields must be -1, so an estimate that fails halfway and leaves one of them filled in
    // does not pass.
    const auto unknown = [](const TxSize& s) { return s.vsize == -1 && s.weight == -1; };

    // One input whose output cannot be found spoils the estimate for the whole transaction,
    // although the other input is the wallet's own.
    EXPECT_TRUE(unknown(Estimate(tx)));
    CCoinControl other;
    // The output is known to coin control, but under a different outpoint, so it must not be used
    // for the foreign input.
    other.Select(RandomOutPoint()).SetTxOut(foreign_out);
    EXPECT_TRUE(unknown(Estimate(tx, &other)));
    // Known output, but only an address descriptor: no satisfaction size.
    CCoinControl addr_only;
    addr_only.Select(foreign).SetTxOut(foreign_out);
    EXPECT_TRUE(unknown(Estimate(tx, &addr_only)));

    // A given weight needs no descriptor; a raw script has none that can sign.
    CCoinControl weighted;
    weighted.Select(foreign).SetTxOut(CTxOut{kCoin, CScript{} << OP_2});
    weighted.SetInputWeight(foreign, 400);
    // The given 400 stands for the complete foreign input, outpoint included: 40 + 2 + 40 + 271 +
    // 400 = 753.
    EXPECT_EQ(Estimate(tx, &weighted).weight, kHeaderWeight + 2 + kPaymentWeight + kWpkhInput + 400);

    // Solving data makes the foreign key sizeable; an external input may be
    // signed without low-R grinding, so it gets the largest signature.
    CCoinControl solvable;
    solvable.Select(foreign).SetTxOut(foreign_out);
    // The key is stored under its hash, which is what the output script contains, so the script
    // can be matched to a full public key.
    solvable.m_solving_data.pubkeys.emplace(key.GetPubKey().GetID(), key.GetPubKey());
    // The foreign input takes a 72-byte signature, 272 units instead of 271, for a total of 625.
    EXPECT_EQ(Estimate(tx, &solvable).weight, kHeaderWeight + 2 + kPaymentWeight + kWpkhInput + kWpkhInput + 1);

    // Without any previous output: the transaction without inputs.
    LOCK(m_wallet->m_wallet_mutex);
    // No inputs and an empty list of outputs is a valid request, not a failure: the result is 80
    // units, without marker bytes since nothing spends a segwit output.
    const TxSize bare{EstimateSignedTxSizeFromOutputs(CTransaction{Spending({})}, *m_wallet, {})};
    EXPECT_EQ(bare.weight, kHeaderWeight + kPaymentWeight);
}

TEST_F(TxSizeTest, CountBytesAndNonSegwitScriptLengths)
{
    const COutPoint coin{Receive(OutputType::BECH32)};
    // 253 outputs need a 3-byte count.
    EXPECT_EQ(Estimate(Spending({coin}, 253)).weight, 4 * (4 + 4 + 1 + 3) + 2 + 253 * kPaymentWeight + kWpkhInput);
    // The last count that still fits in one byte. One more output costs 48 units, 40 for itself
    // and 8 for the two extra count bytes.
    EXPECT_EQ(Estimate(Spending({coin}, 252)).weight, kHeaderWeight + 2 + 252 * kPaymentWeight + kWpkhInput);

    // A scriptSig of 253 bytes or more has a 3-byte length.
    struct Case {
        std::string desc;
        int64_t overhead; // beyond the satisfaction weight, in a segwit transaction
    };
    // In the multisig row the scriptSig holds OP_0, three 72-byte signature pushes and a 175-byte
    // push of the redeem script, 392 bytes in all. Its length takes 3 bytes, so the fixed part is
    // 43 * 4 = 172. The final 1 is the witness count, which is zero for the two non-segwit rows.
    const Case cases[]{
        {"pkh(02f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9)", 164 + 1},
        {"sh(multi(3,02f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9,"
         "03dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659,"
         "023e4740d0ba639e28963f3476157b7cf2fb7c6fdf4254f97099cf8670b505ea59,"
         "03a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd,"
         "02e493dbf1c10d80f3581e4904930b1404cc6c13900ee0758474fa94abe8c4cd13))",
         172 + 1},
        {"wpkh(02f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9)", 165},
    };
    for (const Case& c : cases) {
        const auto desc{Parse(c.desc)};
        // False asks for signatures at their low-R size. The expected values are built on this
        // result, so the loop checks only what is added around it.
        const int64_t sat{*desc->MaxSatisfactionWeight(false)};
        EXPECT_EQ(MaxSignedInputWeight(*desc, std::nullopt, nullptr, true, true), sat + c.overhead) << c.desc;
        // In a transaction without segwit inputs the empty witness count is not written, so one
        // unit goes. A segwit descriptor cannot be in such a transaction, hence the condition.
        if (!IsSegwitDescriptor(*desc)) {
            EXPECT_EQ(MaxSignedInputWeight(*desc, std::nullopt, nullptr, false, true), sat + c.overhead - 1) << c.desc;
        }
        // Without grinding every signature is sized at its largest.
        EXPECT_EQ(MaxSignedInputWeight(*desc, std::nullopt, nullptr, true, false),
                  *desc->MaxSatisfactionWeight(true) + c.overhead)
            << c.desc;
    }
    const std::string addr{EncodeDestination(WitnessV0KeyHash{GenerateRandomKey().GetPubKey()})};
    // An address descriptor does not say how to satisfy its script, so the answer is an empty
    // optional and not a weight of zero.
    EXPECT_FALSE(MaxSignedInputWeight(*Parse("addr(" + addr + ")"), std::nullopt, nullptr, true, true));
}

// Answers every ECDSA check with a fixed verdict.
class FixedChecker : public BaseSignatureChecker
{
public:
    // The test changes this between calls. The wrapping checker works on this object by reference,
    // so it sees the new verdict.
    bool m_verdict{true};
    bool CheckECDSASignature(const std::vector<unsigned char>&, const std::vector<unsigned char>&, const CScript&,
                             SigVersion) const override
    {
        return m_verdict;
    }
};

TEST(SignatureWeightChecker, TalliesAcceptedSignaturesOnly)
{
    FixedChecker inner;
    feebumper::SignatureWeights weights;
    const feebumper::SignatureWeightChecker checker{weights, inner};
    // Only the sizes matter here. The inner checker ignores its arguments, so these bytes need not
    // form a real signature or key.
    const std::vector<unsigned char> sig71(71, 0x30), sig72(72, 0x30), pubkey(33, 0x02);

    inner.m_verdict = false;
    EXPECT_FALSE(checker.CheckECDSASignature(sig71, pubkey, CScript{}, SigVersion::BASE));
    EXPECT_FALSE(checker.CheckECDSASignature(sig71, pubkey, CScript{}, SigVersion::WITNESS_V0));
    // A signature the inner checker rejects must leave both tallies alone, whichever script
    // version it came from.
    EXPECT_EQ(weights.m_signature_count, 0);
    EXPECT_EQ(weights.m_signature_weight, 0);

    inner.m_verdict = true;
    EXPECT_TRUE(checker.CheckECDSASignature(sig71, pubkey, CScript{}, SigVersion::BASE));
    // The count is scaled like the bytes: a legacy signature adds 4 and a witness one adds 1.
    // After both calls that makes 5 and 4 * 71 + 72 = 356.
    EXPECT_EQ(weights.m_signature_count, 4);
    EXPECT_EQ(weights.m_signature_weight, 4 * 71);
    EXPECT_TRUE(checker.CheckECDSASignature(sig72, pubkey, CScript{}, SigVersion::WITNESS_V0));
    EXPECT_EQ(weights.m_signature_count, 5);
    EXPECT_EQ(weights.m_signature_weight, 4 * 71 + 72);
}

TEST_F(TxSizeTest, SignatureWeightCheckerUnderTheInterpreter)
{
    // A signed legacy and a signed v0 input, verified through the checker.
    for (const OutputType type : {OutputType::LEGACY, OutputType::BECH32}) {
        const COutPoint coin{Receive(type)};
        CMutableTransaction tx{Spending({coin})};
        const auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(m_wallet->FindActiveScriptPubKeyMan(type, false))};
        std::map<int, bilingual_str> errors;
        ASSERT_TRUE(spkm->SignTransaction(tx, {{coin, Coin{Spent(coin), 1, false}}}, SIGHASH_DEFAULT, errors));
        // In the legacy scriptSig the first byte is the push opcode, which for pushes this short
        // equals the signature's length. In the witness the signature is the first stack element.
        // Both sizes include the hash type byte.
        const size_t sig_size{type == OutputType::LEGACY ? tx.vin[0].scriptSig[0] : tx.vin[0].scriptWitness.stack[0].size()};
        PrecomputedTransactionData txdata;
        txdata.Init(tx, {Spent(coin)}, true);
        feebumper::SignatureWeights weights;
        const MutableTransactionSignatureChecker real(&tx, 0, kCoin, txdata, MissingDataBehavior::FAIL);
        // The wrapper passes checks on to the real checker, so verification succeeds only with a
        // valid signature, and the tallies come from what the interpreter actually checked.
        ASSERT_TRUE(VerifyScript(tx.vin[0].scriptSig, Spent(coin).scriptPubKey, &tx.vin[0].scriptWitness,
                                 STANDARD_SCRIPT_VERIFY_FLAGS, feebumper::SignatureWeightChecker{weights, real}));
        const int scale{type == OutputType::LEGACY ? 4 : 1};
        // Equality also shows that the one signature was tallied exactly once.
        EXPECT_EQ(weights.m_signature_count, scale) << FormatOutputType(type);
        EXPECT_EQ(weights.m_signature_weight, scale * static_cast<int64_t>(sig_size)) << FormatOutputType(type);
    }
}

} // namespace
