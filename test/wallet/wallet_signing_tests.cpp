// Signing through the wallet over a regtest node: transactions of every
// default type on both chains, accepted by the mempool, against their size
// estimates; the wallet's choice of managers and its coins; PSBT filling;
// MuSig2 between two wallets; messages, metadata and the descriptor
// lookups; and what an encrypted wallet leaves behind once locked.
#include "wallet_rig.h"

#include <common/signmessage.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <policy/policy.h>
#include <psbt.h>
#include <random.h>
#include <script/descriptor.h>
#include <script/sign.h>
#include <util/strencodings.h>
#include <wallet/interfaces.h>
#include <wallet/spend.h>

#include <lib/logcapture.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

using namespace wallet;
using namespace wallettest;

namespace {

// Satoshis left as fee: the spends meant for the mempool pay out their input value less this. The
// child in SignsOnlyWhenEveryInputIsTheWallets is the exception, since its second input pays the
// fee there.
constexpr CAmount kFee{100'000};

// An id with one chosen byte and zeros elsewhere. It serves as the map key of a spy manager and as
// the txid of an outpoint that no transaction in the wallet has.
uint256 Tag(uint8_t tag)
{
    // A default uint256 is all zero, so two tags give two ids that differ in their first byte
    // alone.
    uint256 h;
    *h.begin() = tag;
    return h;
}

// Takes its argument by value, so a caller that passes an lvalue keeps its own mtx and can go on
// reading the signed inputs from it. The txid is computed when the CTransaction is built, so sign
// first and wrap afterwards.
CTransactionRef MakeTx(CMutableTransaction mtx) { return std::make_shared<const CTransaction>(std::move(mtx)); }

// Records what the wallet hands it and answers as told.
class SpySpkm : public ScriptPubKeyMan
{
public:
    // The complete flag fixes every answer of this spy in advance: true means it signed the
    // transaction or filled the PSBT, false means it could not.
    SpySpkm(WalletStorage& storage, bool complete) : ScriptPubKeyMan{storage}, m_complete{complete} {}
    bool SignTransaction(CMutableTransaction& /*tx*/, const std::map<COutPoint, Coin>& coins, int /*sighash*/,
                         std::map<int, bilingual_str>& input_errors) const override
    {
        // The overrides are const, so the counters and the recorded coins have to be mutable.
        ++m_calls;
        m_coins = coins;
        // None of the transactions here has an input 99, so a message at that key can only come
        // from a spy. Each spy overwrites it, so the text tells which kind of manager was asked
        // last.
        input_errors[99] = Untranslated(m_complete ? "spy complete" : "spy incomplete");
        return m_complete;
    }
    std::optional<common::PSBTError> FillPSBT(PartiallySignedTransaction&, const PrecomputedTransactionData&,
                                              std::optional<int>, bool, bool, int* n_signed, bool) const override
    {
        // Counted before the answer is chosen, so a fill that ends in an error shows up in m_fills
        // as well.
        ++m_fills;
        // The count is written even when the answer is an error. That lets a test see whether the
        // wallet adds the count of a failing manager to its total.
        if (n_signed) *n_signed = m_fill_count;
        return m_complete ? std::nullopt : std::optional{common::PSBTError::Unsupported};
    }
    const bool m_complete;
    // What FillPSBT reports through n_signed. A test sets it after WithSpies has built the spy.
    int m_fill_count{0};
    mutable int m_calls{0};
    mutable int m_fills{0};
    // The coins of the latest SignTransaction call, copied so that they can be examined after the
    // wallet's own map is gone.
    mutable std::map<COutPoint, Coin> m_coins;
};

// Reads a descriptor manager's provider cache.
struct CacheView : DescriptorScriptPubKeyMan {
    // m_provider_cache is not public. Naming it through the derived struct satisfies the access
    // check, and the resulting member pointer still applies to a plain DescriptorScriptPubKeyMan,
    // so no CacheView object is ever made. The map is returned by value, so the caller holds a
    // snapshot and not the guarded map itself.
    static std::map<int32_t, FlatSigningProvider> Of(const DescriptorScriptPubKeyMan& spkm)
    {
        // Held while the map is copied, so the caller must not already hold this manager's
        // m_desc_mutex.
        LOCK(spkm.m_desc_mutex);
        return spkm.*(&CacheView::m_provider_cache);
    }
};

std::string FileBytes(const fs::path& file)
{
    // Binary mode keeps the bytes as they are on disk. A file that cannot be opened yields an
    // empty string and no error.
    std::ifstream in{file, std::ios::binary};
    // The stream buffer iterator skips no whitespace, unlike istream_iterator, and a default-made
    // one marks the end of the stream.
    return {std::istreambuf_iterator<char>{in}, {}};
}

// Every file of the wallet's directory, the journal included, when present.
std::string DirBytes(const fs::path& dir)
{
    std::string all;
    // Not recursive. A directory that does not exist makes the iterator throw, so a mistyped path
    // fails the test and cannot pass as an empty string in which nothing is found.
    for (const auto& entry : fs::directory_iterator(dir)) all += FileBytes(entry.path());
    return all;
}

// Runs the script interpreter over the inputs under the standard flags, without a mempool or a
// chain, so it also works for outpoints that exist nowhere. spent must hold the output spent by
// each input, in the order of tx.vin.
bool VerifiesAll(const CTransaction& tx, const std::vector<CTxOut>& spent)
{
    PrecomputedTransactionData txdata;
    // Init takes the spent outputs by rvalue, hence the explicit copy. They have to be given
    // because a taproot signature hash commits to the amounts and scripts of all inputs. The last
    // argument forces the hashes to be computed even for inputs that carry no witness yet.
    txdata.Init(tx, std::vector<CTxOut>(spent), true);
    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        // With FAIL, data missing for a signature hash makes the check return false where the
        // other setting would assert.
        if (!VerifyScript(tx.vin[i].scriptSig, spent[i].scriptPubKey, &tx.vin[i].scriptWitness,
                          STANDARD_SCRIPT_VERIFY_FLAGS,
                          TransactionSignatureChecker(&tx, i, spent[i].nValue, txdata, MissingDataBehavior::FAIL))) {
            return false;
        }
    }
    return true;
}

// The weight an input adds to its transaction, its witness counted only
// when it has one.
int64_t InputWeight(const CTxIn& in)
{
    // The 40 bytes are the txid (32), the output index (4) and the sequence (4). An empty
    // scriptSig still costs its length byte, so a native segwit input has a base of 41.
    const int64_t base{40 + static_cast<int64_t>(GetSizeOfCompactSize(in.scriptSig.size()) + in.scriptSig.size())};
    int64_t witness{0};
    if (!in.scriptWitness.IsNull()) {
        // The number of stack items comes first, then each item behind its own length. A key-path
        // spend with a 64-byte signature gives 1 + 1 + 64 = 66.
        witness = static_cast<int64_t>(GetSizeOfCompactSize(in.scriptWitness.stack.size()));
        for (const auto& item : in.scriptWitness.stack) {
            witness += static_cast<int64_t>(GetSizeOfCompactSize(item.size()) + item.size());
        }
    }
    // Base bytes weigh four units and witness bytes one. A wpkh input with a 71-byte signature and
    // a 33-byte key has a witness of 1 + 72 + 34 = 107, so it weighs 4 * 41 + 107 = 271.
    return 4 * base + witness;
}

// A coinbase output paid to the wallet, with what a test needs in order to spend it, verify the
// spend and find the coin again.
struct OwnCoin {
    std::string name;
    OutputType type;
    // True for an address of the change chain, false for one of the receive chain.
    bool internal;
    COutPoint outpoint;
    CTxOut txout;
    // Height of the block that paid it, compared later with the height the wallet puts into its
    // Coin.
    int height;
};

// Adds funding, spending and manager-swapping helpers to the rig. Most tests call FundEveryType
// first, build a transaction with Unsigned from the outpoints it returns, then sign it either with
// Sign or through a PSBT.
class WalletSigningTest : public WalletRig
{
protected:
    // The order fixes the indexes into FundEveryType's result: legacy 0 and 1, P2SH-segwit 2 and
    // 3, bech32 4 and 5, bech32m 6 and 7. Even is receive, odd is change. The tests use these
    // numbers directly, so a reordering here changes what they spend.
    static constexpr OutputType kTypes[]{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32,
                                         OutputType::BECH32M};

    // Asks the active change-chain manager of the type for the address, where NewDest supplies the
    // receive side.
    CTxDestination ChangeDest(OutputType type)
    {
        LOCK(W().m_wallet_mutex);
        auto dest{W().FindActiveScriptPubKeyMan(type, /*internal=*/true)->GetNewDestination(type)};
        EXPECT_TRUE(dest);
        return *dest;
    }

    // One mature coinbase per default type on each chain.
    std::vector<OwnCoin> FundEveryType()
    {
        std::vector<OwnCoin> coins;
        for (const OutputType type : kTypes) {
            for (const bool internal : {false, true}) {
                const CScript script{Script(internal ? ChangeDest(type) : NewDest(type))};
                // A block of its own for each address, so the eight coins have eight different
                // heights.
                const CBlockIndex* block{Mine(script)};
                const CTransactionRef& cb{Block(block).vtx[0]};
                // The payout is output 0 of the coinbase, so the outpoint and the copied output
                // both use that index.
                coins.push_back({FormatOutputType(type) + (internal ? " change" : " receive"), type, internal,
                                 COutPoint{cb->GetHash(), 0}, cb->vout[0], block->nHeight});
            }
        }
        // A coinbase needs 100 confirmations before it can be spent. These blocks pay a script
        // outside the wallet, and the last coin mined has 100 of them on top of it.
        MineTo(testlib::kTrue, 100);
        // The wallet learns of the blocks only here, from height 1 to the tip. Without this step
        // it would have no previous transactions from which to look up the coins it is asked to
        // sign for.
        ApplyBlocks(1, WITH_LOCK(cs_main, return chain->Active().m_chain.Height()));
        return coins;
    }

    // Spends the given outpoints into one output at a fresh receive address of the wallet. Every
    // call therefore uses up an address, and the output belongs to the wallet, which the PSBT test
    // relies on for its output paths.
    CMutableTransaction Unsigned(const std::vector<COutPoint>& ins, CAmount out_value)
    {
        CMutableTransaction mtx;
        // 0xfffffffd, the highest sequence that still signals replaceability.
        for (const COutPoint& in : ins) mtx.vin.emplace_back(in, CScript(), CTxIn::SEQUENCE_FINAL - 2);
        mtx.vout.emplace_back(out_value, Script(NewDest()));
        return mtx;
    }

    // Signs in place through the wallet's own coin lookup. True means that every input ended up
    // signed.
    bool Sign(CMutableTransaction& mtx)
    {
        LOCK(W().m_wallet_mutex);
        return W().SignTransaction(mtx);
    }

    // Runs body with spies in place of the wallet's managers, which come
    // back afterwards.
    template <typename Body>
    void WithSpies(const std::vector<bool>& completes, Body body)
    {
        // Holds the real managers while body runs, then the spies once the maps are swapped back.
        // It outlives the lock taken at the end, so the spies are destroyed with the mutex
        // released.
        std::map<uint256, std::unique_ptr<ScriptPubKeyMan>> real;
        std::vector<SpySpkm*> spies;
        {
            LOCK(W().m_wallet_mutex);
            // Swapped and not cleared, so the managers stay alive and pointers to them held
            // elsewhere in the wallet remain valid while the spies stand in.
            real.swap(W().m_spk_managers);
            for (const bool complete : completes) {
                auto spy{std::make_unique<SpySpkm>(W(), complete)};
                // The raw pointers stay good for the whole of body, since the wallet owns the
                // spies until the swap back.
                spies.push_back(spy.get());
                // The vector has grown already at this point, so the tags run from 1. The map key
                // only has to be distinct.
                W().m_spk_managers.emplace(Tag(static_cast<uint8_t>(spies.size())), std::move(spy));
            }
        }
        // Called without the wallet mutex, because some bodies call Sign or Unsigned, which take
        // it themselves. A failed ASSERT inside body returns from the lambda alone, so the swap
        // below still happens.
        body(spies);
        LOCK(W().m_wallet_mutex);
        W().m_spk_managers.swap(real);
    }

    // The blank flag keeps the wallet from making descriptors of its own, so one added afterwards
    // is its only manager.
    std::shared_ptr<CWallet> BlankWallet(const std::string& name) { return Create(name, WALLET_FLAG_BLANK); }
};

TEST_F(WalletSigningTest, EveryDefaultTypeSignsAndStaysWithinItsEstimate)
{
    const std::vector<OwnCoin> coins{FundEveryType()};
    std::printf("%-22s %9s %9s\n", "coin", "estimate", "signed");
    for (const OwnCoin& coin : coins) {
        SCOPED_TRACE(coin.name);
        // One input and one output, so the weight of vin[0] can be compared with the estimate for
        // that single coin.
        CMutableTransaction mtx{Unsigned({coin.outpoint}, coin.txout.nValue - kFee)};
        ASSERT_TRUE(Sign(mtx));
        const CTransactionRef tx{MakeTx(mtx)};
        EXPECT_TRUE(VerifiesAll(*tx, {coin.txout}));
        // The mempool repeats the script check against the node's own coins, which also proves
        // that the coinbase is mature and the fee high enough.
        ASSERT_TRUE(ToMempool(tx));

        const int estimate{EstimateSignedInputSize(coin.txout, W(), nullptr)};
        // Weight rounded up to vbytes: the 271 units of a wpkh input give (271 + 3) / 4 = 68.
        const int64_t real{(InputWeight(mtx.vin[0]) + 3) / 4};
        std::printf("%-22s %9d %9lld\n", coin.name.c_str(), estimate, static_cast<long long>(real));
        // An estimate below the real size would make the wallet pay a lower fee rate than it was
        // asked for.
        EXPECT_GE(estimate, real);
        // One vbyte per signature, plus what a DER signature that came out
        // shorter than the ground 71 bytes saves in a scriptSig.
        int64_t slack{1};
        // The first scriptSig byte is the push opcode of the signature, which for up to 75 bytes
        // equals its length. A 70-byte signature gives a slack of 1 + 71 - 70 = 2. Other types
        // need no such term, because a witness byte weighs a quarter of a vbyte.
        if (coin.type == OutputType::LEGACY) slack += 71 - static_cast<int64_t>(mtx.vin[0].scriptSig[0]);
        // With a 71-byte signature the legacy scriptSig is 72 + 34 = 106 bytes and the input 40 +
        // 1 + 106 = 147 vbytes, so the estimate may be 147 or 148.
        EXPECT_LE(estimate - real, slack);
    }
}

TEST_F(WalletSigningTest, SignsOnlyWhenEveryInputIsTheWallets)
{
    const std::vector<OwnCoin> coins{FundEveryType()};
    const OwnCoin& own{coins[4]}; // wpkh, receive

    // One foreign input, or an index past the outputs: nothing signed.
    for (const COutPoint& other : {COutPoint{Txid::FromUint256(FastRandomContext{}.Rand256()), 0},
                                   COutPoint{own.outpoint.hash, 9}}) {
        // The first input is one the wallet could sign by itself. Both inputs are checked below,
        // so a partly signed transaction would fail too.
        CMutableTransaction mtx{Unsigned({own.outpoint, other}, own.txout.nValue - kFee)};
        EXPECT_FALSE(Sign(mtx));
        for (const CTxIn& in : mtx.vin) {
            EXPECT_TRUE(in.scriptSig.empty());
            EXPECT_TRUE(in.scriptWitness.IsNull());
        }
    }

    // A parent in the mempool: its coin has height 0; a confirmed coinbase
    // its block's height and the coinbase flag.
    CMutableTransaction parent_mtx{Unsigned({coins[2].outpoint}, coins[2].txout.nValue - kFee)};
    ASSERT_TRUE(Sign(parent_mtx));
    const CTransactionRef parent{MakeTx(parent_mtx)};
    // Both steps are needed: the node must hold the parent for the child to be accepted, and the
    // wallet must record it to find the child's first coin.
    ASSERT_TRUE(ToMempool(parent));
    ASSERT_TRUE(ApplyMempoolTx(parent));

    const COutPoint unconfirmed{parent->GetHash(), 0};
    // Pays out the value of the second input, so the whole parent output goes to the fee.
    CMutableTransaction child_mtx{Unsigned({unconfirmed, own.outpoint}, own.txout.nValue)};
    WithSpies({false}, [&](const std::vector<SpySpkm*>& spies) {
        // The spy fails the signing, so it gets a copy. child_mtx stays unsigned for the real
        // managers below.
        CMutableTransaction copy{child_mtx};
        EXPECT_FALSE(Sign(copy));
        // What the wallet looked up for itself and handed to its manager: one Coin for each of the
        // two inputs.
        const auto& seen{spies[0]->m_coins};
        ASSERT_EQ(seen.size(), 2U);
        EXPECT_EQ(seen.at(unconfirmed).nHeight, 0U);
        EXPECT_FALSE(seen.at(unconfirmed).IsCoinBase());
        EXPECT_EQ(seen.at(unconfirmed).out, parent->vout[0]);
        EXPECT_EQ(seen.at(own.outpoint).nHeight, static_cast<uint32_t>(own.height));
        EXPECT_TRUE(seen.at(own.outpoint).IsCoinBase());
    });
    // The real managers are back, and the same transaction now signs, with one coin unconfirmed
    // and one confirmed.
    ASSERT_TRUE(Sign(child_mtx));
    EXPECT_TRUE(ToMempool(MakeTx(child_mtx)));
}

TEST_F(WalletSigningTest, WithCoinsStopsAtTheFirstCompleteManager)
{
    CMutableTransaction mtx;
    // The wallet has no such transaction. This entry point takes its coins from the caller, so
    // none is needed.
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(Tag(1)), 0});
    // Height 7 is an arbitrary mark that is looked for in what the spies receive.
    const std::map<COutPoint, Coin> coins{{mtx.vin[0].prevout, Coin{CTxOut{1, testlib::kTrue}, 7, false}}};
    WithSpies({false, true, false, true}, [&](const std::vector<SpySpkm*>&) {
        std::map<int, bilingual_str> errors;
        LOCK(W().m_wallet_mutex);
        EXPECT_TRUE(W().SignTransactionWithCoins(mtx, coins, SIGHASH_ALL, errors));
        // Asked in the wallet's own order, up to the first complete one.
        bool seen_complete{false};
        // The loop follows the wallet's collection and does not assume that the spies come in the
        // order they were made. Were it false, true, false, true, the calls would be 1, 1, 0, 0.
        for (ScriptPubKeyMan* spkm : W().CollectAllScriptPubKeyMans()) {
            const auto* spy{static_cast<SpySpkm*>(spkm)};
            EXPECT_EQ(spy->m_calls, seen_complete ? 0 : 1);
            if (spy->m_calls) {
                ASSERT_EQ(spy->m_coins.size(), 1U);
                EXPECT_EQ(spy->m_coins.begin()->second.nHeight, 7U);
            }
            // Updated after the check, so the first complete spy is itself still expected to have
            // been asked.
            seen_complete |= spy->m_complete;
        }
        // An incomplete spy may have written to this key earlier. The complete one was asked last,
        // so its text remains.
        EXPECT_EQ(errors.at(99).original, "spy complete");
    });
    WithSpies({false, false}, [&](const std::vector<SpySpkm*>& spies) {
        std::map<int, bilingual_str> errors;
        // An entry the caller already had must survive a failed signing.
        errors[3] = Untranslated("earlier");
        LOCK(W().m_wallet_mutex);
        EXPECT_FALSE(W().SignTransactionWithCoins(mtx, coins, SIGHASH_ALL, errors));
        EXPECT_EQ(spies[0]->m_calls + spies[1]->m_calls, 2);
        EXPECT_EQ(errors.at(99).original, "spy incomplete");
        EXPECT_EQ(errors.at(3).original, "earlier");
    });
}

// A manager's error ends the fill: later managers are not asked, the count
// holds the managers before, and complete is left alone.
TEST_F(WalletSigningTest, FillPsbtStopsAtAManagersError)
{
    WithSpies({true, true, false, true}, [&](const std::vector<SpySpkm*>& spies) {
        // Counts of 1, 2, 4 and 8: every subset has a sum of its own, so the total shows exactly
        // which managers were added.
        for (size_t i = 0; i < spies.size(); ++i) spies[i]->m_fill_count = 1 << i;
        PartiallySignedTransaction psbt{Unsigned({COutPoint{Txid::FromUint256(Tag(3)), 0}}, COIN)};
        // Starts as true although nothing is signed, so a wallet that computed the flag after the
        // error would change it.
        bool complete{true};
        int n_signed{-1};
        EXPECT_EQ(W().FillPSBT(psbt, complete, std::nullopt, true, false, &n_signed), common::PSBTError::Unsupported);
        EXPECT_TRUE(complete);
        int expected{0};
        bool failed{false};
        for (ScriptPubKeyMan* spkm : WITH_LOCK(W().m_wallet_mutex, return W().CollectAllScriptPubKeyMans())) {
            const auto* spy{static_cast<SpySpkm*>(spkm)};
            EXPECT_EQ(spy->m_fills, failed ? 0 : 1);
            if (failed) continue;
            // If the spies came in the order made, the first two would give 1 + 2 = 3, the third
            // would end the fill and the fourth would not be asked. The 4 that the failing spy
            // reported is left out.
            if (spy->m_complete) expected += spy->m_fill_count;
            failed |= !spy->m_complete;
        }
        EXPECT_EQ(n_signed, expected);
    });
}

TEST_F(WalletSigningTest, FillPsbtAttachesSignsAndReports)
{
    const std::vector<OwnCoin> coins{FundEveryType()};
    const OwnCoin& wpkh{coins[4]};
    const OwnCoin& wpkh2{coins[5]};
    // Returns the error together with complete, which starts as false here. Cases that check that
    // complete is left alone call FillPSBT directly with true.
    const auto fill{[&](PartiallySignedTransaction& psbt, bool sign, bool derivs, int& n_signed,
                        std::optional<int> sighash = std::nullopt) {
        bool complete{false};
        const auto error{W().FillPSBT(psbt, complete, sighash, sign, derivs, &n_signed, /*finalize=*/true)};
        return std::make_pair(error, complete);
    }};
    const size_t n_spkms{WITH_LOCK(W().m_wallet_mutex, return W().CollectAllScriptPubKeyMans().size())};

    // Sign off, derivations on: previous transactions attached except to a
    // final input, paths on inputs and the wallet's output, every input with
    // UTXO data and no final script counted by every manager.
    {
        // Four inputs, four states: the wallet's own, its own but already final, a foreign one
        // with its UTXO, and one about which nothing is known. The output pays the wallet.
        CMutableTransaction mtx{Unsigned({wpkh.outpoint, wpkh2.outpoint,
                                          COutPoint{Txid::FromUint256(Tag(7)), 0},
                                          COutPoint{Txid::FromUint256(Tag(8)), 0}},
                                         COIN)};
        PartiallySignedTransaction psbt{mtx};
        // The content is of no matter; a witness that is not empty marks the input as final.
        psbt.inputs[1].final_scriptwitness.stack = {{1}};
        psbt.inputs[2].witness_utxo = CTxOut{COIN, Script(WitnessV0KeyHash{GenerateRandomKey().GetPubKey()})};
        int n_signed{-1};
        const auto [error, complete] = fill(psbt, false, true, n_signed);
        EXPECT_EQ(error, std::nullopt);
        EXPECT_FALSE(complete);
        ASSERT_NE(psbt.inputs[0].non_witness_utxo, nullptr);
        EXPECT_EQ(psbt.inputs[0].non_witness_utxo->GetHash(), wpkh.outpoint.hash);
        // This coin is known to the wallet as well, so the missing transaction is due to the final
        // witness alone.
        EXPECT_EQ(psbt.inputs[1].non_witness_utxo, nullptr);
        EXPECT_TRUE(psbt.inputs[0].partial_signatures.empty());
        EXPECT_EQ(psbt.inputs[0].bip32_derivs.size(), 1U);
        EXPECT_EQ(psbt.outputs[0].bip32_derivs.size(), 1U);
        // Inputs 0 and 2 count, once for each manager. Input 1 is final and input 3 has no UTXO
        // data. Eight managers would give 16.
        EXPECT_EQ(n_signed, static_cast<int>(2 * n_spkms));
    }

    // Sign on, every input the wallet's: complete and valid.
    {
        // A legacy, a P2SH-segwit and a taproot coin, so several managers must each add their part
        // to the same PSBT. The blocks further down that name their coins by index use others, as
        // these are spent in the mempool afterwards.
        CMutableTransaction mtx{Unsigned({coins[0].outpoint, coins[3].outpoint, coins[6].outpoint},
                                         coins[0].txout.nValue + coins[3].txout.nValue + coins[6].txout.nValue - kFee)};
        PartiallySignedTransaction psbt{mtx};
        int n_signed{-1};
        const auto [error, complete] = fill(psbt, true, false, n_signed);
        EXPECT_EQ(error, std::nullopt);
        EXPECT_TRUE(complete);
        EXPECT_TRUE(psbt.inputs[0].bip32_derivs.empty());
        CMutableTransaction signed_tx;
        ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, signed_tx));
        EXPECT_TRUE(ToMempool(MakeTx(signed_tx)));
    }

    // A foreign script named through one of the wallet's keys is signed.
    {
        CPubKey pubkey;
        const CScript own_script{wpkh2.txout.scriptPubKey};
        {
            // The provider for solving is enough here, since only the public key and its origin
            // are wanted.
            auto provider{W().GetSolvingProvider(own_script)};
            ASSERT_TRUE(provider);
            CTxDestination dest;
            ASSERT_TRUE(ExtractDestination(own_script, dest));
            ASSERT_TRUE(provider->GetPubKey(ToKeyID(std::get<WitnessV0KeyHash>(dest)), pubkey));
        }
        KeyOriginInfo origin;
        ASSERT_TRUE(W().GetSolvingProvider(own_script)->GetKeyOrigin(pubkey.GetID(), origin));
        // A script that the wallet has no descriptor for, built around one of its own public keys.
        const CScript witness_script{CScript{} << std::vector<unsigned char>(pubkey.begin(), pubkey.end()) << OP_CHECKSIG};
        const CTxOut spent{COIN, Script(WitnessV0ScriptHash{witness_script})};
        CMutableTransaction mtx{Unsigned({COutPoint{Txid::FromUint256(Tag(9)), 0}}, COIN / 2)};
        PartiallySignedTransaction psbt{mtx};
        psbt.inputs[0].witness_utxo = spent;
        psbt.inputs[0].witness_script = witness_script;
        // This entry is the link to the wallet. The script does not lead to any manager, but the
        // key named here does.
        psbt.inputs[0].bip32_derivs[pubkey] = origin;
        int n_signed{-1};
        const auto [error, complete] = fill(psbt, true, false, n_signed);
        EXPECT_EQ(error, std::nullopt);
        EXPECT_TRUE(complete);
        CMutableTransaction signed_tx;
        ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, signed_tx));
        // Checked with the interpreter alone, because the outpoint does not exist and no mempool
        // would take it.
        EXPECT_TRUE(VerifiesAll(CTransaction{signed_tx}, {spent}));
    }

    // A stored sighash other than the one asked for: code 1 at that input,
    // the input before it, of the first manager asked, keeps its signature.
    {
        // Input 0 has to belong to the manager that is asked first. The error comes as soon as a
        // manager meets input 1, so an owner further back in the order would not get to sign input
        // 0.
        ScriptPubKeyMan* first{WITH_LOCK(W().m_wallet_mutex, ScriptPubKeyMan* spkm{*W().CollectAllScriptPubKeyMans().begin()}; return spkm)};
        const OwnCoin* first_coin{nullptr};
        for (const OwnCoin& coin : coins) {
            if (W().GetScriptPubKeyMansForScript(coin.txout.scriptPubKey).contains(first)) first_coin = &coin;
        }
        ASSERT_NE(first_coin, nullptr);
        // Any other coin will do, as long as the two inputs do not spend the same outpoint.
        const OwnCoin& other{first_coin == &coins[7] ? coins[6] : coins[7]};
        CMutableTransaction mtx{Unsigned({first_coin->outpoint, other.outpoint}, COIN)};
        PartiallySignedTransaction psbt{mtx};
        psbt.inputs[1].sighash = SIGHASH_SINGLE;
        int n_signed{-1};
        bool complete{true};
        EXPECT_EQ(W().FillPSBT(psbt, complete, SIGHASH_ALL, true, false, &n_signed),
                  common::PSBTError::SighashMismatch);
        // The numeric codes are pinned too, here and for MissingInputs below, so reordering the
        // enum fails this test.
        EXPECT_EQ(static_cast<int>(common::PSBTError::SighashMismatch), 1);
        EXPECT_TRUE(complete);
        EXPECT_TRUE(PSBTInputSigned(psbt.inputs[0]));
        EXPECT_FALSE(PSBTInputSigned(psbt.inputs[1]));
    }

    // A previous transaction too short for the outpoint: code 0.
    {
        // The hash is that of a transaction the wallet has, but the index lies past its outputs.
        CMutableTransaction mtx{Unsigned({COutPoint{wpkh2.outpoint.hash, 5}}, COIN)};
        PartiallySignedTransaction psbt{mtx};
        psbt.inputs[0].non_witness_utxo = WITH_LOCK(W().m_wallet_mutex, return W().GetWalletTx(wpkh2.outpoint.hash)->tx);
        int n_signed{-1};
        const auto [error, complete] = fill(psbt, true, false, n_signed);
        EXPECT_EQ(error, common::PSBTError::MissingInputs);
        EXPECT_EQ(static_cast<int>(common::PSBTError::MissingInputs), 0);
    }
}

// tr(musig(A,B)) between two wallets, each holding one key.
TEST_F(WalletSigningTest, MuSig2KeyPathSpendBetweenTwoWallets)
{
    CExtKey a, b;
    // The temporary key lives until the end of the full expression, so the span over its 32 bytes
    // is valid throughout SetSeed.
    a.SetSeed(std::as_bytes(std::span{GenerateRandomKey().begin(), 32}));
    b.SetSeed(std::as_bytes(std::span{GenerateRandomKey().begin(), 32}));
    // Makes a wallet whose one descriptor holds its own key as private and the other party's as
    // public.
    const auto setup{[&](const std::string& name, const CExtKey& mine, const CExtKey& other, bool mine_first) {
        auto wallet{BlankWallet(name)};
        EXPECT_TRUE(wallet);
        const std::string k_mine{EncodeExtKey(mine)};
        const std::string k_other{EncodeExtPubKey(other.Neuter())};
        // Both wallets get the key expressions in the order A, B. For wallet b, mine_first is
        // false, which puts the other key in front.
        const std::string text{"tr(musig(" + (mine_first ? k_mine + "," + k_other : k_other + "," + k_mine) + ")/0/*)"};
        FlatSigningProvider keys;
        std::string error;
        auto parsed{ParseDescriptor(text, keys, error, /*require_checksum=*/false)};
        // No multipath step appears in the text, so it parses to exactly one descriptor.
        EXPECT_EQ(parsed.size(), 1U) << error;
        // Creation time 0, a range from 0 up to but not including 1, and next index 0: a single
        // address is enough.
        WalletDescriptor desc{std::move(parsed.at(0)), 0, 0, 1, 0};
        LOCK(wallet->m_wallet_mutex);
        EXPECT_TRUE(wallet->AddWalletDescriptor(desc, keys, "", /*internal=*/false));
        return wallet;
    }};
    auto wa{setup("musig_a", a, b, true)};
    auto wb{setup("musig_b", b, a, false)};
    // Takes the first address of the wallet's only manager.
    const auto first_script{[](CWallet& w) {
        LOCK(w.m_wallet_mutex);
        auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(*w.CollectAllScriptPubKeyMans().begin())};
        const auto dest{spkm->GetNewDestination(OutputType::BECH32M)};
        EXPECT_TRUE(dest) << util::ErrorString(dest).original;
        return GetScriptForDestination(*dest);
    }};
    const CScript script{first_script(*wa)};
    // Equal scripts show that both wallets derive the same aggregate key, which a joint signature
    // depends on.
    ASSERT_EQ(first_script(*wb), script);
    ASSERT_TRUE(script.IsPayToTaproot());

    // A confirmed coin of theirs, known to wallet a.
    const CBlockIndex* funded{Mine(script)};
    MineTo(testlib::kTrue, 100);
    const CTransactionRef cb{Block(funded).vtx[0]};
    {
        // Wallet a is handed the funding transaction directly. Wallet b is not told of it and has
        // to rely on the UTXO data that a puts into the PSBT.
        LOCK(wa->m_wallet_mutex);
        ASSERT_TRUE(wa->ApplyChainTransaction(cb, TxStateConfirmed{funded->GetBlockHash(), funded->nHeight, 0}, true,
                                              false));
    }
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{cb->GetHash(), 0}, CScript{}, CTxIn::SEQUENCE_FINAL - 2);
    // Pays a key that neither wallet holds.
    mtx.vout.emplace_back(cb->vout[0].nValue - kFee, Script(WitnessV0KeyHash{GenerateRandomKey().GetPubKey()}));
    PartiallySignedTransaction psbt{mtx};

    const auto files{[&] {
        return DirBytes(WalletDir() / "musig_a") + DirBytes(WalletDir() / "musig_b");
    }};
    // Taken after the funding transaction has been recorded, so what remains to be compared is the
    // signing alone.
    const std::string files_before{files()};
    bool complete{true};
    // Round 1: nonces. Wallet a attaches the coin; b works from it.
    EXPECT_EQ(wa->FillPSBT(psbt, complete), std::nullopt);
    EXPECT_FALSE(complete);
    EXPECT_EQ(wb->FillPSBT(psbt, complete), std::nullopt);
    EXPECT_FALSE(complete);
    // One entry, as there is one aggregate key being signed for; inside it is a nonce for each of
    // the two participants.
    ASSERT_EQ(psbt.inputs[0].musig2_pubnonces.size(), 1U);
    EXPECT_EQ(psbt.inputs[0].musig2_pubnonces.begin()->second.size(), 2U);
    // Kept from between the rounds: both nonces are present and no partial signature yet. It is
    // given to wallet a a second time below.
    const PartiallySignedTransaction after_nonces{psbt};
    // Round 2: partial signatures. The aggregate needs no key: any later
    // fill, or the finalizer, makes it.
    EXPECT_EQ(wa->FillPSBT(psbt, complete), std::nullopt);
    // Both partial signatures are now there, but nothing is said about complete until the next
    // fill has combined them.
    EXPECT_EQ(wb->FillPSBT(psbt, complete), std::nullopt);
    ASSERT_EQ(psbt.inputs[0].musig2_partial_sigs.size(), 1U);
    EXPECT_EQ(psbt.inputs[0].musig2_partial_sigs.begin()->second.size(), 2U);
    EXPECT_EQ(wb->FillPSBT(psbt, complete), std::nullopt);
    EXPECT_TRUE(complete);
    CMutableTransaction signed_tx;
    ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, signed_tx));
    ASSERT_EQ(signed_tx.vin[0].scriptWitness.stack.size(), 1U);
    // A Schnorr signature with the default sighash type has 64 bytes. An explicit type would add
    // one.
    EXPECT_EQ(signed_tx.vin[0].scriptWitness.stack[0].size(), 64U);

    // A's secret nonce is gone: the same nonces get no second signature.
    PartiallySignedTransaction again{after_nonces};
    // Two signatures over different challenges with the same secret nonce would reveal the private
    // key, so a nonce has to be dropped once used. The fill reports no error; it just adds
    // nothing.
    EXPECT_EQ(wa->FillPSBT(again, complete), std::nullopt);
    EXPECT_TRUE(again.inputs[0].musig2_partial_sigs.empty());
    // The nonces lived in memory only. Compared before the spend reaches the
    // mempool, whose notification wallet a records.
    EXPECT_EQ(files(), files_before);
    EXPECT_TRUE(ToMempool(MakeTx(signed_tx)));
    Unload(std::move(wa));
    Unload(std::move(wb));
}

TEST_F(WalletSigningTest, MessagesMetadataAndDescriptorLookups)
{
    // A legacy address, because messages are signed for a key hash and checked against the address
    // that carries it.
    const CTxDestination own{NewDest(OutputType::LEGACY)};
    const PKHash own_hash{std::get<PKHash>(own)};
    const std::string message{"pay me"};
    std::string sig;
    EXPECT_EQ(W().SignMessage(message, own_hash, sig), SigningResult::OK);
    EXPECT_EQ(MessageVerify(EncodeDestination(own), sig, message), MessageVerifyResult::OK);
    // The output string must stay as it was when the key is not the wallet's.
    std::string untouched{"as before"};
    EXPECT_EQ(W().SignMessage(message, PKHash{GenerateRandomKey().GetPubKey()}, untouched),
              SigningResult::NO_PRIVATE_KEY);
    EXPECT_EQ(untouched, "as before");

    // Metadata from the manager that owns the address.
    const std::set<ScriptPubKeyMan*> owners{W().GetScriptPubKeyMansForScript(Script(own))};
    ASSERT_EQ(owners.size(), 1U);
    const auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(*owners.begin())};
    ASSERT_NE(spkm, nullptr);
    // Copied under the manager's lock, to compare its creation time and id with what the lookups
    // return.
    const WalletDescriptor wdesc{WITH_LOCK(spkm->m_desc_mutex, return spkm->GetWalletDescriptor())};
    const auto meta{spkm->GetMetadata(own)};
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->version, 12);
    EXPECT_EQ(meta->create_time, wdesc.creation_time);
    EXPECT_TRUE(meta->has_key_origin);
    // The five steps of a BIP44 path: purpose, coin type, account, chain and index.
    EXPECT_EQ(meta->key_origin.path.size(), 5U);
    // The top bit marks a hardened step, so this is 44'.
    EXPECT_EQ(meta->key_origin.path[0], 44U | 0x80000000U);
    EXPECT_EQ(spkm->GetMetadata(PKHash{GenerateRandomKey().GetPubKey()}), nullptr);

    // The descriptors behind a script, and none behind a foreign one.
    const auto descs{W().GetDescriptorsForScript(Script(own))};
    ASSERT_EQ(descs.size(), 1U);
    EXPECT_EQ(descs[0].id, wdesc.id);
    EXPECT_TRUE(W().GetDescriptorsForScript(testlib::kTrue).empty());

    // The wallet has a manager for this address, yet none of them can show it on a device, so the
    // call ends in this error.
    EXPECT_EQ(util::ErrorString(W().DisplayAddress(own)).original, "There is no ScriptPubKeyManager for this address");

    bilingual_str error;
    EXPECT_EQ(W().GetDescriptorsForLegacy(error), std::nullopt);
    EXPECT_TRUE(error.original.starts_with("Internal bug detected: Error: Legacy wallet data missing"))
        << error.original;
    // The text names the source file that raised it, so this check is tied to where the function
    // lives.
    EXPECT_NE(error.original.find("signing.cpp"), std::string::npos);
}

TEST_F(WalletSigningTest, LockedWalletSignsNothingAndLeavesNoKeyBehind)
{
    // Capturing begins before the wallet is encrypted, unlocked and used, so the log of all those
    // steps is searched at the end.
    testlib::LogCapture log;
    // The coins come before the encryption, so they belong to managers that once held their keys
    // in plain form.
    const std::vector<OwnCoin> coins{FundEveryType()};
    const SecureString pass{"correct horse"};
    ASSERT_TRUE(W().EncryptWallet(pass));
    // Encrypting leaves the wallet locked, and both collecting the keys and the signing below need
    // it open.
    ASSERT_TRUE(W().Unlock(pass));

    // The keys to look for, taken while unlocked.
    std::vector<CKey> keys;
    std::vector<std::string> xprvs;
    {
        LOCK(W().m_wallet_mutex);
        for (ScriptPubKeyMan* base : W().CollectAllScriptPubKeyMans()) {
            auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(base)};
            LOCK(spkm->m_desc_mutex);
            // The keys the manager itself stores. The keys derived from them for single addresses
            // are collected in the next loop.
            for (const auto& [_, key] : spkm->GetKeys()) keys.push_back(key);
            std::string priv;
            ASSERT_TRUE(spkm->GetDescriptorString(priv, /*priv=*/true));
            // Starts at the second letter of the Base58 key, whatever the network letter is. An
            // extended key has 111 characters, so 107 from there stay inside it. If no private key
            // were in the text, substr would throw and the test would not go on to search for
            // nothing.
            xprvs.push_back(priv.substr(priv.find("prv"), 107));
        }
    }
    for (const OwnCoin& coin : coins) {
        for (ScriptPubKeyMan* base : W().GetScriptPubKeyMansForScript(coin.txout.scriptPubKey)) {
            // Includes private keys, so it gives the very child key that signs for this coin.
            const auto provider{dynamic_cast<DescriptorScriptPubKeyMan*>(base)->GetScriptSigningProvider(
                coin.txout.scriptPubKey, /*include_private=*/true)};
            ASSERT_TRUE(provider);
            for (const auto& [_, key] : provider->keys) keys.push_back(key);
        }
    }
    // Guards against a search over too few keys, which would pass without showing much.
    ASSERT_GE(keys.size(), 16U);
    for (const CKey& key : keys) ASSERT_TRUE(key.IsValid());

    // Built afresh for each use, so nothing signed while unlocked carries over into the locked
    // attempt.
    const auto make_psbt{[&] {
        return PartiallySignedTransaction{Unsigned({coins[0].outpoint, coins[4].outpoint, coins[7].outpoint}, COIN)};
    }};
    {
        auto psbt{make_psbt()};
        bool complete{false};
        // Signing once while unlocked puts keys to use, so that whatever a signature could leave
        // in the file, the log or the provider cache has had its chance before the lock.
        EXPECT_EQ(W().FillPSBT(psbt, complete), std::nullopt);
        EXPECT_TRUE(complete);
        CMutableTransaction mtx{Unsigned({coins[1].outpoint}, coins[1].txout.nValue - kFee)};
        ASSERT_TRUE(Sign(mtx));
        EXPECT_TRUE(ToMempool(MakeTx(mtx)));
    }
    ASSERT_TRUE(W().LockWallet());

    auto psbt{make_psbt()};
    bool complete{true};
    int n_signed{-1};
    // A locked wallet is not an error for a fill: the call succeeds, but it signs nothing and
    // reports that.
    EXPECT_EQ(W().FillPSBT(psbt, complete, std::nullopt, true, true, &n_signed), std::nullopt);
    EXPECT_FALSE(complete);
    EXPECT_EQ(n_signed, 0);
    for (const PSBTInput& input : psbt.inputs) {
        EXPECT_FALSE(PSBTInputSigned(input));
        EXPECT_TRUE(input.partial_signatures.empty());
        EXPECT_TRUE(input.taproot_key_path_sig.empty());
    }
    CMutableTransaction mtx{Unsigned({coins[2].outpoint}, coins[2].txout.nValue - kFee)};
    EXPECT_FALSE(Sign(mtx));
    EXPECT_TRUE(mtx.vin[0].scriptWitness.IsNull());
    EXPECT_FALSE(VerifiesAll(CTransaction{mtx}, {coins[2].txout}));
    std::string sig;
    // A new address can still be handed out while locked; signing a message for it cannot be done.
    EXPECT_EQ(W().SignMessage("m", std::get<PKHash>(NewDest(OutputType::LEGACY)), sig), SigningResult::NO_PRIVATE_KEY);

    // The file, any journal beside it, and the log.
    const std::string written{DirBytes(WalletDir() / WALLET_NAME) + log.Take()};
    for (const CKey& key : keys) {
        // Three forms of each key are searched for: the 32 raw bytes, their hex, and the encoded
        // secret. The raw form would also find key bytes from before the encryption, had they
        // stayed behind in unused parts of the file.
        const std::string raw{reinterpret_cast<const char*>(key.data()), key.size()};
        EXPECT_EQ(written.find(raw), std::string::npos);
        EXPECT_EQ(written.find(HexStr(std::span{key.begin(), key.size()})), std::string::npos);
        EXPECT_EQ(written.find(EncodeSecret(key)), std::string::npos);
    }
    for (const std::string& xprv : xprvs) EXPECT_EQ(written.find(xprv), std::string::npos);
    // The prefix of an extended private key on this network. It also catches a key that was not
    // among those collected.
    EXPECT_EQ(written.find("tprv"), std::string::npos);

    LOCK(W().m_wallet_mutex);
    size_t entries{0};
    for (ScriptPubKeyMan* base : W().CollectAllScriptPubKeyMans()) {
        for (const auto& [_, provider] : CacheView::Of(*dynamic_cast<DescriptorScriptPubKeyMan*>(base))) {
            ++entries;
            // The cached providers may keep public data, which is what lets a locked wallet still
            // solve its scripts, but no private keys.
            EXPECT_TRUE(provider.keys.empty());
            EXPECT_EQ(provider.musig2_secnonces, nullptr);
        }
    }
    // Without a single cached entry the checks above would pass without having looked at anything.
    EXPECT_GT(entries, 0U);
}

TEST_F(WalletSigningTest, InterfaceSignsFillsAndDisplays)
{
    const std::vector<OwnCoin> coins{FundEveryType()};
    // Shares ownership of the rig's wallet, so these calls act on the wallet that was just funded.
    const std::unique_ptr<interfaces::Wallet> iface{interfaces::MakeWallet(m_context, m_wallet)};
    const CTxDestination own{NewDest(OutputType::LEGACY)};
    std::string sig;
    EXPECT_EQ(iface->signMessage("hi", std::get<PKHash>(own), sig), SigningResult::OK);
    EXPECT_EQ(MessageVerify(EncodeDestination(own), sig, "hi"), MessageVerifyResult::OK);

    PartiallySignedTransaction psbt{Unsigned({coins[4].outpoint}, coins[4].txout.nValue - kFee)};
    int n_signed{-1};
    bool complete{false};
    EXPECT_EQ(iface->fillPSBT(std::nullopt, /*sign=*/true, /*bip32derivs=*/false, &n_signed, psbt, complete),
              std::nullopt);
    EXPECT_TRUE(complete);
    // When signing, it is the managers that signed the input that count, so the other managers
    // need not add to this.
    EXPECT_GE(n_signed, 1);
    // Finalized already.
    EXPECT_FALSE(psbt.inputs[0].final_scriptwitness.IsNull());

    EXPECT_EQ(util::ErrorString(iface->displayAddress(own)).original,
              "There is no ScriptPubKeyManager for this address");
}

} // namespace
