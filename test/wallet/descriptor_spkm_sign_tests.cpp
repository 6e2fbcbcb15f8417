// Signing through the descriptor key manager, over a fake wallet on real
// SQLite files: transactions of every default type checked with the script
// interpreter, messages, key metadata, and PSBT filling with derivation
// paths, sighash types, foreign scripts named by their keys, encryption and
// MuSig2.
#include <chainparams.h>
#include <coins.h>
#include <common/signmessage.h>
#include <key.h>
#include <key_io.h>
#include <lib/logcapture.h>
#include <lib/signing.h>
#include <lib/tempdir.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <random.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <util/fs.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletdb.h>

#include "spkm_fixture.h"
#include "sqlite_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallettest;

namespace {

// A transaction with one such input pays out 50'000 and leaves the other half as fee.
constexpr CAmount kCoin{100'000};

// Shows the provider cache, which must never hold a private key.
class PeekSpkm : public DescriptorScriptPubKeyMan
{
public:
    using DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan;
    // Returns a copy made under the lock, so a test can inspect it without holding the mutex.
    std::map<int32_t, FlatSigningProvider> ProviderCache() const
    {
        LOCK(m_desc_mutex);
        return m_provider_cache;
    }
};

// A new generator is seeded on each call, so values differ from run to run and no test may rely on
// a fixed transaction id.
uint256 RandomHash() { return FastRandomContext{}.Rand256(); }

COutPoint RandomOutPoint(uint32_t n = 0) { return COutPoint{Txid::FromUint256(RandomHash()), n}; }

// The private key is dropped when the function returns, so no manager in these tests can sign for
// the script.
CScript ForeignScript() { return GetScriptForDestination(WitnessV0KeyHash{GenerateRandomKey().GetPubKey()}); }

// One input per spent output, one output to an anyone-can-spend script.
CMutableTransaction Spending(const std::vector<CTxOut>& spent)
{
    CMutableTransaction tx;
    // Inputs follow the order of `spent`. The tests rely on index i meaning the same coin in the
    // transaction, in `spent` and in the PSBT records.
    for (size_t i = 0; i < spent.size(); ++i) tx.vin.emplace_back(RandomOutPoint(static_cast<uint32_t>(i)));
    tx.vout.emplace_back(kCoin / 2, CScript{} << OP_1);
    return tx;
}

bool Verifies(const CMutableTransaction& tx, const std::vector<CTxOut>& spent, unsigned int i)
{
    PrecomputedTransactionData txdata;
    // All spent outputs are needed even to check one input, because a taproot signature commits to
    // the amounts and scripts of all inputs. `spent` must therefore have one entry per input. The
    // copy is handed over to Init, and the last argument forces the precomputation whatever the
    // inputs look like.
    txdata.Init(tx, std::vector<CTxOut>(spent), true);
    // With FAIL, missing transaction data makes the check return false instead of aborting the
    // test program.
    return VerifyScript(tx.vin[i].scriptSig, spent[i].scriptPubKey, &tx.vin[i].scriptWitness,
                        STANDARD_SCRIPT_VERIFY_FLAGS,
                        MutableTransactionSignatureChecker(&tx, i, spent[i].nValue, txdata, MissingDataBehavior::FAIL));
}

// A PSBT spending `spent`, each input with its witness UTXO.
PartiallySignedTransaction PsbtSpending(const std::vector<CTxOut>& spent)
{
    PartiallySignedTransaction psbt{Spending(spent)};
    for (size_t i = 0; i < spent.size(); ++i) psbt.inputs[i].witness_utxo = spent[i];
    return psbt;
}

std::optional<common::PSBTError> Fill(const DescriptorScriptPubKeyMan& spkm, PartiallySignedTransaction& psbt,
                                      bool sign, bool bip32derivs, int& n_signed,
                                      std::optional<int> sighash = std::nullopt)
{
    // The precomputed data is taken from the PSBT as it is at this call, so UTXOs changed by a
    // test beforehand are included. Because finalize is set, a complete signature ends up in the
    // final script fields; the tests therefore look at PSBTInputSigned and not at the partial
    // signatures.
    return spkm.FillPSBT(psbt, PrecomputePSBTData(psbt), sighash, sign, bip32derivs, &n_signed, /*finalize=*/true);
}

// Every file in dir with its bytes.
std::map<std::string, std::string> FileBytes(const fs::path& dir)
{
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        // Binary mode keeps the bytes exact, which both the search for key material and the
        // before-and-after comparison need.
        std::ifstream in{entry.path(), std::ios::binary};
        out[entry.path().filename().string()] = {std::istreambuf_iterator<char>{in}, {}};
    }
    return out;
}

// Each test starts with a new directory, database and storage, while the master key is a fixed
// BIP32 test vector. Addresses and keys are thus the same in every run, and only outpoints and
// foreign scripts vary.
class SignSpkmTest : public testlib::SigningContextTest
{
protected:
    void SetUp() override
    {
        // The chain comes first, since the wallet file, the address and key encodings and the coin
        // type in the default paths all depend on it. The storage keeps using the database, so
        // that has to be open before the storage is built.
        SelectParams(ChainType::REGTEST);
        m_db = OpenWallet(m_dir.path());
        m_storage = std::make_unique<FakeStorage>(*m_db);
    }

    std::unique_ptr<PeekSpkm> MakeSpkm(OutputType type, bool internal = false)
    {
        auto spkm{std::make_unique<PeekSpkm>(*m_storage, /*keypool_size=*/3)};
        WalletBatch batch{*m_db};
        // Descriptor, keys and cache are written in one transaction, which must be committed
        // before the manager is used, as the batch ends with this function.
        EXPECT_TRUE(batch.TxnBegin());
        EXPECT_TRUE(spkm->SetupDescriptorGeneration(batch, m_master, type, internal));
        EXPECT_TRUE(batch.TxnCommit());
        return spkm;
    }

    static CTxOut CoinOf(DescriptorScriptPubKeyMan& spkm, OutputType type)
    {
        // Each call hands out the next address, the first at index 0 and the second at index 1.
        // Tests pair these coins with Bip84Key(0) and Bip84Key(1), so the order of calls matters.
        // The type must be the one the manager was made for.
        const auto dest{spkm.GetNewDestination(type)};
        EXPECT_TRUE(dest);
        return CTxOut{kCoin, GetScriptForDestination(*dest)};
    }

    // The key at m/84h/1h/0h/0/i, with its origin.
    std::pair<CPubKey, KeyOriginInfo> Bip84Key(uint32_t i) const
    {
        KeyOriginInfo origin;
        const CKeyID master_id{m_master.key.GetPubKey().GetID()};
        // In BIP32 the fingerprint is the first four bytes of the master key's hash. The origin
        // path starts at that master, so the same path serves to derive the key.
        std::copy(master_id.begin(), master_id.begin() + 4, origin.fingerprint);
        origin.path = {84 | H, 1 | H, 0 | H, 0, i};
        return {DerivePath(m_master, origin.path).key.GetPubKey(), origin};
    }

    // Members are destroyed in reverse order: the storage goes before the database it uses, and
    // the database is closed before its directory is removed.
    testlib::TempDir m_dir;
    std::unique_ptr<SQLiteDatabase> m_db;
    std::unique_ptr<FakeStorage> m_storage;
    const CExtKey m_master{Bip32Vector1Master()};
};

TEST_F(SignSpkmTest, EachDefaultTypeSignsItsOwnInputOnly)
{
    const std::vector<OutputType> types{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32,
                                        OutputType::BECH32M};
    std::vector<std::unique_ptr<PeekSpkm>> spkms;
    std::vector<CTxOut> spent;
    for (const OutputType type : types) {
        spkms.push_back(MakeSpkm(type));
        spent.push_back(CoinOf(*spkms.back(), type));
    }
    // This fifth input belongs to nobody, so SignTransaction returns false in each round, even
    // after the last manager has signed.
    spent.emplace_back(kCoin, ForeignScript());
    CMutableTransaction tx{Spending(spent)};
    std::map<COutPoint, Coin> coins;
    for (size_t i = 0; i < spent.size(); ++i) coins.emplace(tx.vin[i].prevout, Coin{spent[i], 1, false});

    for (size_t k = 0; k < spkms.size(); ++k) {
        SCOPED_TRACE(FormatOutputType(types[k]));
        std::map<int, bilingual_str> errors;
        // The same transaction passes through all the managers, so signatures add up. After round
        // k = 1, inputs 0 and 1 verify and 2, 3 and 4 carry errors. An input signed in an earlier
        // round must neither be damaged nor reported, although the current manager has no key for
        // it.
        EXPECT_FALSE(spkms[k]->SignTransaction(tx, coins, SIGHASH_DEFAULT, errors));
        for (unsigned int j = 0; j < spent.size(); ++j) {
            EXPECT_EQ(Verifies(tx, spent, j), j <= k) << "input " << j;
            EXPECT_EQ(errors.contains(static_cast<int>(j)), j > k) << "input " << j;
        }
    }
}

TEST_F(SignSpkmTest, SignMessageOfOwnAndForeignKeyHashes)
{
    auto pkh{MakeSpkm(OutputType::LEGACY)};
    const auto own{std::get<PKHash>(*pkh->GetNewDestination(OutputType::LEGACY))};
    const PKHash foreign{GenerateRandomKey().GetPubKey()};
    const std::string message{"Veltrix message"};

    std::string sig;
    ASSERT_EQ(pkh->SignMessage(message, own, sig), SigningResult::OK);
    EXPECT_EQ(MessageVerify(EncodeDestination(own), sig, message), MessageVerifyResult::OK);

    // The marker shows that a refused request leaves the output string alone.
    sig = "untouched";
    EXPECT_EQ(pkh->SignMessage(message, foreign, sig), SigningResult::NO_PRIVATE_KEY);
    EXPECT_EQ(sig, "untouched");
    // The key of a P2WPKH manager, asked for as a key hash: not its script.
    auto wpkh{MakeSpkm(OutputType::BECH32)};
    // This is the key behind the manager's first address, so the private key is there. The request
    // still fails, because the pay-to-pubkey-hash script for that hash is not one the manager
    // produces.
    const PKHash wpkh_key{Bip84Key(0).first};
    ASSERT_TRUE(wpkh->GetNewDestination(OutputType::BECH32));
    EXPECT_EQ(wpkh->SignMessage(message, wpkh_key, sig), SigningResult::NO_PRIVATE_KEY);
    EXPECT_EQ(sig, "untouched");
}

TEST_F(SignSpkmTest, MetadataCarriesCreationTimeAndOrigin)
{
    auto spkm{MakeSpkm(OutputType::BECH32)};
    const auto dest{*spkm->GetNewDestination(OutputType::BECH32)};
    const auto meta{spkm->GetMetadata(dest)};
    ASSERT_NE(meta, nullptr);
    const auto [pubkey, origin] = Bip84Key(0);
    EXPECT_EQ(meta->version, 12);
    EXPECT_EQ(meta->create_time, spkm->GetTimeFirstKey());
    // Without this check, two unset times of zero would satisfy the comparison above.
    EXPECT_NE(meta->create_time, 0);
    EXPECT_TRUE(meta->has_key_origin);
    EXPECT_EQ(meta->key_origin.path, origin.path);
    // The fingerprint is a plain array, so its four bytes are compared one by one; comparing the
    // names would compare addresses.
    EXPECT_TRUE(std::equal(origin.fingerprint, origin.fingerprint + 4, meta->key_origin.fingerprint));
    // The origin is carried by key_origin alone; the text path and the seed id stay unset for a
    // descriptor key.
    EXPECT_TRUE(meta->hd_keypath.empty());
    EXPECT_TRUE(meta->hd_seed_id.IsNull());

    EXPECT_EQ(spkm->GetMetadata(WitnessV0KeyHash{GenerateRandomKey().GetPubKey()}), nullptr);
}

TEST_F(SignSpkmTest, FillWithoutSigningAddsPathsAndCountsInputsWithUtxos)
{
    auto spkm{MakeSpkm(OutputType::BECH32)};
    const CTxOut own{CoinOf(*spkm, OutputType::BECH32)};
    // The second address of the manager, at index 1, hence the check against key1 for the first
    // output.
    const CScript own_change{CoinOf(*spkm, OutputType::BECH32).scriptPubKey};
    const auto make{[&] {
        PartiallySignedTransaction psbt{PsbtSpending({own, CTxOut{kCoin, ForeignScript()}, own, own})};
        // Input 2 has lost its UTXO, and input 3 already has a final witness. The single byte
        // there is no real signature: its presence is enough for the input to be passed over.
        psbt.inputs[2].witness_utxo.SetNull();
        psbt.inputs[3].final_scriptwitness.stack = {{0x01}};
        psbt.tx->vout = {CTxOut{kCoin / 4, own_change}, CTxOut{kCoin / 4, ForeignScript()}};
        // The PSBT was built with one output. Replacing the outputs of the transaction does not
        // touch the PSBT's own records, so they are brought to two by hand.
        psbt.outputs.resize(2);
        return psbt;
    }};
    const auto [key0, origin0] = Bip84Key(0);
    const auto [key1, origin1] = Bip84Key(1);

    for (const bool bip32derivs : {true, false}) {
        SCOPED_TRACE(bip32derivs);
        // Each round needs a new PSBT, as paths added in the first would still be present in the
        // second.
        auto psbt{make()};
        // The count starts at a value no call can return, so a count that was never written shows
        // up.
        int n_signed{-1};
        EXPECT_EQ(Fill(*spkm, psbt, /*sign=*/false, bip32derivs, n_signed), std::nullopt);
        // The own and the foreign input; not the one without UTXO, nor the
        // final one.
        EXPECT_EQ(n_signed, 2);
        for (const PSBTInput& input : psbt.inputs) {
            EXPECT_TRUE(input.partial_signatures.empty());
            // Input 3 is exempt because its witness was put there by the setup and not by the
            // fill.
            EXPECT_TRUE(input.final_scriptwitness.IsNull() || &input == &psbt.inputs[3]);
        }
        EXPECT_TRUE(psbt.inputs[1].bip32_derivs.empty());
        EXPECT_TRUE(psbt.outputs[1].bip32_derivs.empty());
        if (bip32derivs) {
            ASSERT_EQ(psbt.inputs[0].bip32_derivs.size(), 1U);
            EXPECT_EQ(psbt.inputs[0].bip32_derivs.at(key0).path, origin0.path);
            ASSERT_EQ(psbt.outputs[0].bip32_derivs.size(), 1U);
            EXPECT_EQ(psbt.outputs[0].bip32_derivs.at(key1).path, origin1.path);
        } else {
            EXPECT_TRUE(psbt.inputs[0].bip32_derivs.empty());
            EXPECT_TRUE(psbt.outputs[0].bip32_derivs.empty());
        }
    }
}

// Outputs are filled from public data only, even by a manager that holds
// the private keys and is asked to sign.
TEST_F(SignSpkmTest, OutputOnlyPsbtGetsTaprootDataAndNoSignature)
{
    auto spkm{MakeSpkm(OutputType::BECH32M)};
    const CTxOut own{CoinOf(*spkm, OutputType::BECH32M)};
    PartiallySignedTransaction psbt{CMutableTransaction{}};
    // The PSBT was made from an empty transaction, so it has no inputs to count and its output
    // record has to be added along with the output.
    psbt.tx->vout = {own};
    psbt.outputs.resize(1);
    int n_signed{-1};
    EXPECT_EQ(Fill(*spkm, psbt, /*sign=*/true, /*bip32derivs=*/true, n_signed), std::nullopt);
    EXPECT_EQ(n_signed, 0);
    // First address of the default taproot path. The field must hold this untweaked key, which
    // differs from the tweaked key in the output script.
    const XOnlyPubKey internal{DerivePath(m_master, {86 | H, 1 | H, 0 | H, 0, 0}).key.GetPubKey()};
    EXPECT_EQ(psbt.outputs[0].taproot_internal_key, internal);
    ASSERT_EQ(psbt.outputs[0].taproot_bip32_derivs.size(), 1U);
    EXPECT_EQ(psbt.outputs[0].taproot_bip32_derivs.begin()->first, internal);
}

TEST_F(SignSpkmTest, FillSignsWhatItOwnsAndLeavesTheRest)
{
    auto wpkh{MakeSpkm(OutputType::BECH32)};
    auto tr{MakeSpkm(OutputType::BECH32M)};
    const std::vector<CTxOut> spent{CoinOf(*wpkh, OutputType::BECH32), CoinOf(*tr, OutputType::BECH32M),
                                    CTxOut{kCoin, ForeignScript()}};
    auto psbt{PsbtSpending(spent)};

    int n_signed{-1};
    EXPECT_EQ(Fill(*wpkh, psbt, /*sign=*/true, /*bip32derivs=*/true, n_signed), std::nullopt);
    // When signing, only the inputs completed by this manager count. The same call without signing
    // would also count the foreign input, as the test above shows.
    EXPECT_EQ(n_signed, 1);
    EXPECT_TRUE(PSBTInputSigned(psbt.inputs[0]));
    EXPECT_FALSE(PSBTInputSigned(psbt.inputs[1]));
    // The signed input is skipped, and so not counted again.
    EXPECT_EQ(Fill(*tr, psbt, /*sign=*/true, /*bip32derivs=*/true, n_signed), std::nullopt);
    // The count belongs to one call and does not accumulate: the second manager reports 1, not 2.
    EXPECT_EQ(n_signed, 1);
    EXPECT_TRUE(PSBTInputSigned(psbt.inputs[1]));
    EXPECT_FALSE(PSBTInputSigned(psbt.inputs[2]));
    EXPECT_EQ(CountUnsignedPSBTInputs(psbt), 1U);

    // Without the foreign input the two managers complete it, and it is
    // valid.
    const std::vector<CTxOut> own_spent{spent[0], spent[1]};
    // A new PSBT has new random outpoints and fewer inputs, so none of the signatures made above
    // would be valid in it. Both managers have to sign again.
    auto own_psbt{PsbtSpending(own_spent)};
    EXPECT_EQ(Fill(*wpkh, own_psbt, true, false, n_signed), std::nullopt);
    EXPECT_EQ(Fill(*tr, own_psbt, true, false, n_signed), std::nullopt);
    EXPECT_EQ(CountUnsignedPSBTInputs(own_psbt), 0U);
    CMutableTransaction final_tx;
    // Extraction succeeds only if every input is complete, which is why the foreign input had to
    // go.
    ASSERT_TRUE(FinalizeAndExtractPSBT(own_psbt, final_tx));
    EXPECT_TRUE(Verifies(final_tx, own_spent, 0));
    EXPECT_TRUE(Verifies(final_tx, own_spent, 1));
}

TEST_F(SignSpkmTest, FillStopsAtTheFirstHardError)
{
    auto spkm{MakeSpkm(OutputType::BECH32)};
    const CTxOut a{CoinOf(*spkm, OutputType::BECH32)};
    const CTxOut b{CoinOf(*spkm, OutputType::BECH32)};

    // A sighash type other than the stored one: code 1 at that input, and
    // the input before it keeps its signature.
    auto psbt{PsbtSpending({a, b, a})};
    psbt.inputs[1].sighash = SIGHASH_SINGLE;
    int n_signed{-1};
    EXPECT_EQ(Fill(*spkm, psbt, true, false, n_signed, SIGHASH_ALL), common::PSBTError::SighashMismatch);
    EXPECT_TRUE(PSBTInputSigned(psbt.inputs[0]));
    EXPECT_FALSE(PSBTInputSigned(psbt.inputs[1]));
    EXPECT_FALSE(PSBTInputSigned(psbt.inputs[2]));

    // A previous transaction too short for the outpoint: code 0. The same
    // transaction with the outpoint it has is signed through it.
    CMutableTransaction prev;
    // The previous transaction has one output, at index 0. Outpoint index 1 is thus one past the
    // end and gives MissingInputs, while index 0 finds the coin.
    prev.vout = {b};
    const CTransactionRef prev_ref{std::make_shared<const CTransaction>(prev)};
    for (const uint32_t n : {1U, 0U}) {
        PartiallySignedTransaction p{Spending({b})};
        // The random outpoint is replaced by one with the hash of the previous transaction, as the
        // two must match. No witness UTXO is set, so the coin can be found only through that
        // transaction.
        p.tx->vin[0].prevout = COutPoint{prev_ref->GetHash(), n};
        p.inputs[0].non_witness_utxo = prev_ref;
        const auto res{Fill(*spkm, p, true, false, n_signed)};
        if (n == 1) {
            EXPECT_EQ(res, common::PSBTError::MissingInputs);
        } else {
            EXPECT_EQ(res, std::nullopt);
            EXPECT_TRUE(PSBTInputSigned(p.inputs[0]));
        }
    }

    // Fewer input records than inputs.
    auto short_psbt{PsbtSpending({a, b})};
    short_psbt.inputs.pop_back();
    PrecomputedTransactionData txdata;
    // FillPSBT is called directly with empty precomputed data, because Fill would first walk the
    // inputs to compute it. The null pointer shows that the count is optional.
    EXPECT_THROW(spkm->FillPSBT(short_psbt, txdata, std::nullopt, true, false, nullptr, true), std::out_of_range);
}

TEST_F(SignSpkmTest, ForeignScriptIsSignedThroughTheKeyThePsbtNames)
{
    auto spkm{MakeSpkm(OutputType::BECH32)};
    ASSERT_TRUE(spkm->GetNewDestination(OutputType::BECH32));
    const auto [pubkey, origin] = Bip84Key(0);
    const XOnlyPubKey xonly{pubkey};

    // A script of one of our keys that the manager does not produce.
    const CScript witness_script{CScript{} << std::vector<unsigned char>(pubkey.begin(), pubkey.end()) << OP_CHECKSIG};
    const CScript p2wsh{GetScriptForDestination(WitnessV0ScriptHash{witness_script})};
    // A key-path taproot output of our key, signed only when the tweak of
    // the named internal key gives the output key.
    const CScript p2tr{GetScriptForDestination(WitnessV1Taproot{xonly.CreateTapTweak(nullptr)->first})};
    // A random Merkle root gives another tweak of the same internal key. The PSBT does not mention
    // the root, so the tweak computed from the named key leads to a different output key and
    // nothing is signed.
    const uint256 other_root{RandomHash()};
    const CScript p2tr_other_root{GetScriptForDestination(WitnessV1Taproot{xonly.CreateTapTweak(&other_root)->first})};

    struct Case {
        const char* name;
        CScript script;
        bool name_key;
        bool signed_after;
    };
    const std::vector<Case> cases{
        {"p2wsh, key named", p2wsh, true, true},
        {"p2wsh, key not named", p2wsh, false, false},
        {"p2tr, key named", p2tr, true, true},
        {"p2tr, key not named", p2tr, false, false},
        {"p2tr of another tweak, key named", p2tr_other_root, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<CTxOut> spent{CTxOut{kCoin, c.script}};
        auto psbt{PsbtSpending(spent)};
        // A reference into the PSBT, so after Fill it shows the result of the call. It would
        // dangle if the inputs were resized in between.
        PSBTInput& input{psbt.inputs[0]};
        const bool taproot{c.script != p2wsh};
        if (taproot) {
            // The internal key, like the witness script below, is present whether or not the key
            // is named. The derivation entry alone makes the difference between the paired cases.
            input.taproot_internal_key = xonly;
            // The empty set of leaf hashes says that the key is used for the key path and in no
            // script leaf.
            if (c.name_key) input.taproot_bip32_derivs[xonly] = {{}, origin};
        } else {
            input.witness_script = witness_script;
            if (c.name_key) input.bip32_derivs[pubkey] = origin;
        }
        int n_signed{-1};
        EXPECT_EQ(Fill(*spkm, psbt, true, true, n_signed), std::nullopt);
        ASSERT_EQ(PSBTInputSigned(input), c.signed_after);
        EXPECT_EQ(n_signed, c.signed_after ? 1 : 0);
        // An unsigned input cannot be extracted into a transaction, so the validity check applies
        // only to the signed cases.
        if (!c.signed_after) continue;
        CMutableTransaction tx;
        ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, tx));
        EXPECT_TRUE(Verifies(tx, spent, 0));
    }
}

TEST_F(SignSpkmTest, LockedManagerSignsNothingAndCachesNoPrivateKey)
{
    // Capture starts before the manager exists, so anything logged while its keys are created is
    // searched as well.
    testlib::LogCapture log;
    auto spkm{MakeSpkm(OutputType::BECH32)};
    const CTxOut own{CoinOf(*spkm, OutputType::BECH32)};
    const PKHash own_hash{Bip84Key(0).first};
    const CKeyingMaterial master_key{RandomMasterKey()};
    // Searches whole files and not database rows, so key bytes left behind in pages freed by the
    // encryption would be found too.
    const auto joined{[&] {
        std::string all{log.Take()};
        for (const auto& [name, bytes] : FileBytes(m_dir.path())) all += bytes;
        return all;
    }};
    const std::string raw_master{reinterpret_cast<const char*>(m_master.key.data()), m_master.key.size()};
    // The scan below sees a key where there is one.
    ASSERT_NE(joined().find(raw_master), std::string::npos);
    {
        WalletBatch batch{*m_db};
        ASSERT_TRUE(batch.TxnBegin());
        // Storage and manager get the same master key. The manager takes it from the storage when
        // it signs, so locking the storage later is enough to stop the manager.
        m_storage->Encrypt(master_key);
        ASSERT_TRUE(spkm->Encrypt(master_key, &batch));
        ASSERT_TRUE(batch.TxnCommit());
    }

    // Unlocked: signs, twice from one cache entry.
    for (int round = 0; round < 2; ++round) {
        // A new PSBT each time, since a finished input would be skipped and the second round would
        // sign nothing.
        auto psbt{PsbtSpending({own})};
        int n_signed{-1};
        EXPECT_EQ(Fill(*spkm, psbt, true, false, n_signed), std::nullopt);
        EXPECT_EQ(n_signed, 1);
    }

    m_storage->Lock();
    auto psbt{PsbtSpending({own})};
    int n_signed{-1};
    // A locked manager is not an error for filling: the call succeeds and just signs nothing.
    // SignTransaction below does report the same situation, as a failure at input 0.
    EXPECT_EQ(Fill(*spkm, psbt, true, true, n_signed), std::nullopt);
    EXPECT_EQ(n_signed, 0);
    EXPECT_TRUE(psbt.inputs[0].partial_signatures.empty());
    EXPECT_FALSE(PSBTInputSigned(psbt.inputs[0]));

    CMutableTransaction tx{Spending({own})};
    std::map<COutPoint, Coin> coins{{tx.vin[0].prevout, Coin{own, 1, false}}};
    std::map<int, bilingual_str> errors;
    EXPECT_FALSE(spkm->SignTransaction(tx, coins, SIGHASH_DEFAULT, errors));
    EXPECT_TRUE(errors.contains(0));
    EXPECT_FALSE(Verifies(tx, {own}, 0));
    std::string sig;
    EXPECT_EQ(spkm->SignMessage("m", own_hash, sig), SigningResult::NO_PRIVATE_KEY);

    // No private key is left in the files or the log, in any form.
    const CKey child{DerivePath(m_master, Bip84Key(0).second.path).key};
    const std::string written{joined()};
    for (const CKey& key : {m_master.key, child}) {
        const std::string raw{reinterpret_cast<const char*>(key.data()), key.size()};
        // Three forms are searched: the raw bytes, hexadecimal text and the encoded secret as a
        // user would export it.
        for (const std::string& form : {raw, HexStr(std::span{key.begin(), key.size()}), EncodeSecret(key)}) {
            EXPECT_EQ(written.find(form), std::string::npos);
        }
    }
    EXPECT_EQ(written.find(EncodeExtKey(m_master)), std::string::npos);
    // Extended private keys on this chain are written with this prefix, so the search also catches
    // keys derived at other levels, not just the master.
    EXPECT_EQ(written.find("tprv"), std::string::npos);

    const auto cache{spkm->ProviderCache()};
    // All the signing above used the address at index 0, so there is one entry. It holds the
    // public keys alone, although private keys were used with it while unlocked.
    ASSERT_EQ(cache.size(), 1U);
    EXPECT_TRUE(cache.at(0).keys.empty());
    EXPECT_FALSE(cache.at(0).pubkeys.empty());
    EXPECT_EQ(cache.at(0).musig2_secnonces, nullptr);

    // A watch-only manager asked for private keys gives the public data.
    const WalletDescriptor watch{Parse("wpkh(" + EncodeExtPubKey(m_master.Neuter()) + "/0/*)"), 0, 0, 0, 0};
    DescriptorScriptPubKeyMan watch_only{*m_storage, watch, 2};
    ASSERT_TRUE(watch_only.TopUp());
    const CScript watched{*watch_only.GetScriptPubKeys().begin()};
    // Asking for private keys where none exist must yield a usable provider with an empty key map,
    // not a null pointer.
    const auto provider{watch_only.GetScriptSigningProvider(watched, /*include_private=*/true)};
    ASSERT_NE(provider, nullptr);
    EXPECT_TRUE(provider->keys.empty());
    EXPECT_EQ(provider->pubkeys.size(), 1U);
}

// tr(musig(A,B)) between two managers, each holding one participant's key.
TEST_F(SignSpkmTest, MuSig2KeyPathSpendBetweenTwoManagers)
{
    const CExtKey a{DerivePath(m_master, {1 | H})};
    const CExtKey b{DerivePath(m_master, {2 | H})};
    // B gets its own directory, database and storage, and A uses those of the fixture. The PSBT is
    // then the only thing that passes between them.
    testlib::TempDir dir_b;
    auto db_b{OpenWallet(dir_b.path())};
    FakeStorage storage_b{*db_b};
    const auto make{[](FakeStorage& storage, const CExtKey& mine, const CExtPubKey& other, bool mine_first) {
        const std::string k_mine{EncodeExtKey(mine)};
        const std::string k_other{EncodeExtPubKey(other)};
        // The flag puts the manager's own key in its place, so both texts list A before B and
        // differ only in which of the two is written as a private key.
        const std::string text{"tr(musig(" + (mine_first ? k_mine + "," + k_other : k_other + "," + k_mine) + ")/0/*)"};
        auto spkm{std::make_unique<DescriptorScriptPubKeyMan>(storage, WalletDescriptor{Parse(text), 1, 0, 0, 0}, 2)};
        // Hands over the private key separately, under its key id. The other participant is known
        // by public key alone, so neither manager can finish a signature by itself.
        spkm->AddKey(mine.key.GetPubKey().GetID(), mine.key);
        EXPECT_TRUE(spkm->TopUp());
        return spkm;
    }};
    auto spkm_a{make(*m_storage, a, b.Neuter(), true)};
    auto spkm_b{make(storage_b, b, a.Neuter(), false)};
    const CTxOut coin{CoinOf(*spkm_a, OutputType::BECH32M)};
    // Both managers must arrive at the same script for index 0, or they would not be signing for
    // the same coin.
    ASSERT_EQ(CoinOf(*spkm_b, OutputType::BECH32M), coin);

    // Taken after the setup and the address requests, which write to the databases, so any later
    // difference must come from signing.
    const auto files_a{FileBytes(m_dir.path())};
    const auto files_b{FileBytes(dir_b.path())};
    auto psbt{PsbtSpending({coin})};
    int n_signed{-1};
    // Round 1: the public nonces.
    EXPECT_EQ(Fill(*spkm_a, psbt, true, true, n_signed), std::nullopt);
    // B adds its nonce but no partial signature in the same call, even though both nonces are then
    // present. The two rounds stay separate.
    EXPECT_EQ(Fill(*spkm_b, psbt, true, true, n_signed), std::nullopt);
    // One entry stands for the aggregate key, and the two inside it for the participants.
    ASSERT_EQ(psbt.inputs[0].musig2_pubnonces.size(), 1U);
    EXPECT_EQ(psbt.inputs[0].musig2_pubnonces.begin()->second.size(), 2U);
    EXPECT_TRUE(psbt.inputs[0].musig2_partial_sigs.empty());
    // Kept to replay round 2 later from the state in which the partial signatures had not been
    // made.
    const PartiallySignedTransaction after_nonces{psbt};

    // Round 2: the partial signatures. Their aggregate needs no key: the
    // finalizer makes it.
    EXPECT_EQ(Fill(*spkm_a, psbt, true, true, n_signed), std::nullopt);
    EXPECT_EQ(Fill(*spkm_b, psbt, true, true, n_signed), std::nullopt);
    ASSERT_EQ(psbt.inputs[0].musig2_partial_sigs.size(), 1U);
    EXPECT_EQ(psbt.inputs[0].musig2_partial_sigs.begin()->second.size(), 2U);
    CMutableTransaction tx;
    ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, tx));
    // One stack element is the mark of a key-path spend. At 64 bytes the signature has no sighash
    // byte appended, which means the default type, and on the chain it looks like that of a single
    // signer.
    ASSERT_EQ(tx.vin[0].scriptWitness.stack.size(), 1U);
    EXPECT_EQ(tx.vin[0].scriptWitness.stack[0].size(), 64U);
    EXPECT_TRUE(Verifies(tx, {coin}, 0));

    // A's secret nonce was used up: given the nonces again, it makes no
    // second partial signature.
    PartiallySignedTransaction again{after_nonces};
    // Signing twice with one secret nonce can reveal the private key, so the nonce must be gone
    // after its first use. The call reports no error, and the public nonces stay as they were
    // instead of being replaced by new ones.
    EXPECT_EQ(Fill(*spkm_a, again, true, true, n_signed), std::nullopt);
    EXPECT_TRUE(again.inputs[0].musig2_partial_sigs.empty());
    EXPECT_EQ(again.inputs[0].musig2_pubnonces, after_nonces.inputs[0].musig2_pubnonces);

    // The nonces lived in memory only: signing wrote nothing.
    EXPECT_EQ(FileBytes(m_dir.path()), files_a);
    EXPECT_EQ(FileBytes(dir_b.path()), files_b);
}

} // namespace
