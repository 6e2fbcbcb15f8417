// The external-signer key manager against the test signer in replay mode,
// which answers from files the test writes and records every call: finding
// the one signer, setting up a wallet from its descriptors, signing a spend
// through it, the refusals of signing, and the display-address replies.
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/feebumper.h>
#include <wallet/wallet.h>

#include <chainparams.h>
#include <common/args.h>
#include <interfaces/chain.h>
#include <key.h>
#include <key_io.h>
#include <node/context.h>
#include <policy/policy.h>
#include <psbt.h>
#include <random.h>
#include <script/descriptor.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <util/rbf.h>
#include <util/strencodings.h>

#include <lib/logcapture.h>
#include <lib/signing.h>
#include <lib/tempdir.h>

#include "mockdb.h"
#include "spkm_fixture.h"
#include "sqlite_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallettest;

namespace {

// Runs the external-signer key manager from end to end against a Python signer that answers from
// reply files in a temporary directory. SetUp derives the enumerate and getdescriptors replies
// from one fixed master key, SignerWallet builds a wallet from them over a mock database, and
// UnsignedSpend and SignedReply produce a signing request and the matching device answer. The
// tests check the values returned to the wallet as well as the calls the signer recorded. Reply
// files and the -signer setting stay in force until changed, so a reply has to be written before
// the call that reads it.
constexpr CAmount kCoin{100'000};
const std::string SIGNER_PY{std::string(VELTRIX_TEST_DATA_DIR) + "/external_signer/signer.py"};

// Compares and transports PSBTs as text: the base64 of the full serialization, so a change to any
// serialized field shows up as a different string.
std::string Base64(const PartiallySignedTransaction& psbt)
{
    DataStream ss;
    psbt.Serialize(ss);
    return EncodeBase64(std::span{reinterpret_cast<const unsigned char*>(ss.data()), ss.size()});
}

// The random txid makes each built transaction spend a different coin, so two PSBTs from this
// helper never describe the same transaction by accident.
COutPoint RandomOutPoint() { return COutPoint{Txid::FromUint256(FastRandomContext{}.Rand256()), 0}; }

// gtest builds a new fixture for each test, so the directory, its reply files and the call record
// are not carried from one test to the next.
class SignerSpkmTest : public testlib::SigningContextTest
{
protected:
    void SetUp() override
    {
        // Comes before the descriptors are built, because extended keys are encoded with the
        // prefix of the selected chain. The signing tests also expect "regtest" among the signer's
        // arguments.
        SelectParams(ChainType::REGTEST);
        m_node.args = &m_args;
        m_chain = interfaces::MakeChain(m_node);
        m_args.ForceSetArg("-signer", "python3 " + SIGNER_PY + " replay " + fs::PathToUtf8(m_dir.path()));
        // A BIP32 fingerprint is the first four bytes of the key's hash, so eight hex digits here.
        // The same value goes into the enumerate reply and into each key origin, which ties the
        // descriptors to the listed device.
        const CKeyID master_id{m_master.key.GetPubKey().GetID()};
        m_fingerprint = HexStr(std::span{master_id.begin(), 4});
        WriteReply("enumerate", R"([{"fingerprint": ")" + m_fingerprint + R"(", "model": "mock"}])");
        UniValue receive{UniValue::VType::Array}, internal{UniValue::VType::Array};
        for (const auto& [shape, purpose] : {std::pair{"pkh(%s)", 44u}, {"sh(wpkh(%s))", 49u}, {"wpkh(%s)", 84u},
                                             {"tr(%s)", 86u}}) {
            // Hardened steps need the private key, so the account key is derived first and only
            // then reduced to its public half. The path here must agree with the origin text built
            // on the next line, since SignedReply derives its signing key from the same path.
            const std::string xpub{EncodeExtPubKey(DerivePath(m_master, {purpose | H, 1 | H, 0 | H}).Neuter())};
            const std::string key{tinyformat::format("[%s/%uh/1h/0h]%s", m_fingerprint, purpose, xpub)};
            receive.push_back(tinyformat::format(shape, key + "/0/*"));
            internal.push_back(tinyformat::format(shape, key + "/1/*"));
        }
        UniValue reply{UniValue::VType::Object};
        reply.push_kv("receive", receive);
        reply.push_kv("internal", internal);
        WriteReply("getdescriptors", reply.write());
    }

    fs::path File(const std::string& name) const { return m_dir.path() / fs::PathFromUtf8(name); }

    // Replaces the former reply to this request. Both streams are temporaries that close at the
    // end of their statement, so the text is on disk before a later call can start the signer.
    void WriteReply(const std::string& request, const std::string& text, std::optional<int> exit = {})
    {
        std::ofstream{File(request)} << text;
        if (exit) std::ofstream{File(request + ".exit")} << *exit;
    }

    // Every call the signer program got, oldest first.
    std::vector<UniValue> Calls() const
    {
        std::vector<UniValue> calls;
        // Without a calls file the stream fails to open, the loop ends at once and the result is
        // empty. That is how a test can tell that the signer program was not run.
        std::ifstream in{File("calls")};
        for (std::string line; std::getline(in, line);) {
            calls.emplace_back();
            EXPECT_TRUE(calls.back().read(line)) << line;
        }
        return calls;
    }
    // Removing a file that does not exist is no error for fs::remove, so this may be called before
    // the signer has run.
    void ClearCalls() { fs::remove(File("calls")); }

    std::shared_ptr<CWallet> SignerWallet()
    {
        auto db{std::make_unique<MockableDatabase>()};
        // Taken before the move hands ownership to the wallet. The pointer lets tests read records
        // and refuse writes, and holds good only while this wallet lives.
        m_db = db.get();
        auto w{std::shared_ptr<CWallet>(new CWallet(m_chain.get(), "signer", std::move(db)), ReleaseWallet)};
        LOCK(w->m_wallet_mutex);
        w->m_key_pool_target = 3;
        // The wallet starts out flagged blank so that a test can see the setup clear the flag,
        // both in memory and in the stored record.
        w->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER | WALLET_FLAG_DISABLE_PRIVATE_KEYS |
                           WALLET_FLAG_BLANK);
        w->SetupDescriptorScriptPubKeyMans();
        // The setup itself asks the signer for its descriptors. Dropping those entries lets each
        // test count only the calls it causes.
        ClearCalls();
        return w;
    }

    // The cast doubles as a check that the active manager is of the external-signer kind. The
    // wallet owns the manager, so the reference must not outlive it.
    static ExternalSignerScriptPubKeyMan& Manager(const CWallet& w, OutputType type, bool internal = false)
    {
        auto* spkm{dynamic_cast<ExternalSignerScriptPubKeyMan*>(w.FindActiveScriptPubKeyMan(type, internal))};
        EXPECT_NE(spkm, nullptr);
        return *spkm;
    }

    // A PSBT spending a coin of the wallet's first bech32 address, with the
    // manager's derivation paths, and that coin.
    std::pair<PartiallySignedTransaction, CTxOut> UnsignedSpend(CWallet& w)
    {
        LOCK(w.m_wallet_mutex);
        auto& spkm{Manager(w, OutputType::BECH32)};
        // On a fresh wallet this is index 0, the key at m/84h/1h/0h/0/0 that SignedReply signs
        // with. Handing out another bech32 receive address first would make the two disagree.
        const auto dest{spkm.GetNewDestination(OutputType::BECH32)};
        EXPECT_TRUE(dest);
        const CTxOut coin{kCoin, GetScriptForDestination(*dest)};
        EXPECT_TRUE(w.IsMine(coin));
        CMutableTransaction tx;
        tx.vin.emplace_back(RandomOutPoint());
        // Spends 100000 and pays out 99000, leaving a fee of 1000.
        tx.vout.emplace_back(kCoin - 1000, CScript{} << OP_1);
        PartiallySignedTransaction psbt{tx};
        // A segwit signature commits to the amount and script of the coin spent, and the bare
        // transaction carries neither, so the PSBT has to supply them.
        psbt.inputs[0].witness_utxo = coin;
        int n_signed{0};
        // With signing off, this call only adds what the wallet knows about the input, here its
        // one derivation path. The result is still unsigned.
        EXPECT_EQ(spkm.FillPSBT(psbt, PrecomputePSBTData(psbt), std::nullopt, /*sign=*/false, /*bip32derivs=*/true,
                                &n_signed, /*finalize=*/false),
                  std::nullopt);
        EXPECT_EQ(psbt.inputs[0].bip32_derivs.size(), 1u);
        return {psbt, coin};
    }

    // What the device answers: psbt signed with the key at m/84h/1h/0h/0/0.
    std::string SignedReply(PartiallySignedTransaction psbt) const
    {
        // Derived straight from the master key, independently of the wallet, which has no private
        // keys. The parameter is a copy, so the caller's PSBT stays unsigned.
        const CKey key{DerivePath(m_master, {84 | H, 1 | H, 0 | H, 0, 0}).key};
        FlatSigningProvider keys;
        keys.keys.emplace(key.GetPubKey().GetID(), key);
        keys.pubkeys.emplace(key.GetPubKey().GetID(), key.GetPubKey());
        const PrecomputedTransactionData txdata{PrecomputePSBTData(psbt)};
        // Left unfinalized so that the reply carries one partial signature, and merging and
        // finalizing remain the work of the manager under test.
        EXPECT_EQ(SignPSBTInput(keys, psbt, 0, &txdata, std::nullopt, nullptr, /*finalize=*/false),
                  common::PSBTError::Ok);
        EXPECT_EQ(psbt.inputs[0].partial_signatures.size(), 1u);
        UniValue reply{UniValue::VType::Object};
        reply.push_kv("psbt", Base64(psbt));
        return reply.write();
    }

    static std::optional<common::PSBTError> Sign(const ExternalSignerScriptPubKeyMan& spkm,
                                                 PartiallySignedTransaction& psbt, bool sign = true)
    {
        // A count can't be negative, so any write to it by the signer path would replace the -7
        // and be noticed.
        int n_signed{-7};
        auto r{spkm.FillPSBT(psbt, PrecomputePSBTData(psbt), std::nullopt, sign, false, &n_signed, true)};
        // The signer path leaves the count alone.
        if (sign) {
            EXPECT_EQ(n_signed, -7);
        }
        return r;
    }

    testlib::TempDir m_dir;
    // The node context points at this object, so changing -signer in the middle of a test takes
    // effect on the next lookup. Members are destroyed in reverse order, so the chain interface
    // goes before the context and the arguments it was built on.
    ArgsManager m_args;
    node::NodeContext m_node;
    std::unique_ptr<interfaces::Chain> m_chain;
    const CExtKey m_master{Bip32Vector1Master()};
    std::string m_fingerprint;
    // Borrowed from the wallet that SignerWallet built last, and null until then.
    MockableDatabase* m_db{nullptr};
};

TEST_F(SignerSpkmTest, FindsExactlyOneSigner)
{
    struct Case {
        std::string enumerate;
        std::string result; // the fingerprint, or the error
    };
    const Case cases[]{
        {R"([])", "No external signers found"},
        {R"([{"fingerprint": "00000001"}, {"fingerprint": "00000002"}])",
         "More than one external signer found. Please connect only one at a time."},
        // A device listed twice is one device.
        {R"([{"fingerprint": "00000001"}, {"fingerprint": "00000001"}])", "00000001"},
        {R"([{"fingerprint": "0000000a", "model": "m"}])", "0000000a"},
    };
    // The result holds either a fingerprint or an error text, so one expected string serves both
    // outcomes.
    for (const Case& c : cases) {
        WriteReply("enumerate", c.enumerate);
        const auto signer{ExternalSignerScriptPubKeyMan::GetExternalSigner(*m_chain)};
        EXPECT_EQ(signer ? signer->m_fingerprint : util::ErrorString(signer).original, c.result) << c.enumerate;
    }
    const auto calls{Calls()};
    // One enumerate run for each of the four cases, whether it succeeded or not.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0]["args"].write(), R"(["enumerate"])");

    m_args.ForceSetArg("-signer", "");
    const auto none{ExternalSignerScriptPubKeyMan::GetExternalSigner(*m_chain)};
    EXPECT_EQ(util::ErrorString(none).original, "restart veltrixd with -signer=<cmd>");
    // Still four: with an empty -signer the lookup fails before any program is started.
    EXPECT_EQ(Calls().size(), 4u);
}

TEST_F(SignerSpkmTest, SetupFromTheSignersDescriptors)
{
    auto w{SignerWallet()};
    LOCK(w->m_wallet_mutex);
    // Four output types, each with a receive and an internal manager.
    EXPECT_EQ(w->m_spk_managers.size(), 8u);
    EXPECT_FALSE(w->IsWalletFlagSet(WALLET_FLAG_BLANK));
    for (const bool internal : {false, true}) {
        for (const OutputType type : SELECTABLE_OUTPUT_TYPES) {
            auto& spkm{Manager(*w, type, internal)};
            LOCK(spkm.m_desc_mutex);
            const WalletDescriptor desc{spkm.GetWalletDescriptor()};
            EXPECT_EQ(desc.descriptor->GetOutputType(), type);
            EXPECT_EQ(desc.range_start, 0);
            EXPECT_EQ(desc.next_index, 0);
            // Topped up from the empty range to the key pool target.
            EXPECT_EQ(desc.range_end, 3);
            EXPECT_EQ(spkm.GetScriptPubKeys().size(), 3u);
            EXPECT_FALSE(spkm.HavePrivateKeys());
        }
    }
    // The flags record no longer says blank.
    const std::string flags_key{TypePrefix("flags")};
    // The lookup is exact, so the type name alone makes up the whole key of this record.
    const auto it{m_db->m_records.find(SerializeData{reinterpret_cast<const std::byte*>(flags_key.data()),
                                                     reinterpret_cast<const std::byte*>(flags_key.data()) + flags_key.size()})};
    ASSERT_NE(it, m_db->m_records.end());
    // Checked with ASSERT because the loop below reads exactly eight bytes.
    ASSERT_EQ(it->second.size(), 8u);
    uint64_t stored{0};
    // Rebuilds the stored little-endian number: byte i is shifted left by 8 * i, so leading bytes
    // 01 02 followed by zeros would give 1 + 2 * 256 = 513.
    for (size_t i = 0; i < 8; ++i) stored |= uint64_t{std::to_integer<uint8_t>(it->second[i])} << (8 * i);
    EXPECT_EQ(stored & WALLET_FLAG_BLANK, 0u);
    EXPECT_NE(stored & WALLET_FLAG_EXTERNAL_SIGNER, 0u);
}

TEST_F(SignerSpkmTest, SetupDescriptorFailedWriteThrowsAfterReplacing)
{
    auto w{SignerWallet()};
    LOCK(w->m_wallet_mutex);
    auto spkm{std::make_unique<ExternalSignerScriptPubKeyMan>(*w, 3)};
    const std::string prefix{TypePrefix("walletdescriptor")};
    // Set only after SignerWallet has stored its own descriptors, so that the refusal hits the
    // write made by the SetupDescriptor call below and not the wallet's setup.
    m_db->Refuse(MockCall::WRITE, std::vector<std::byte>{reinterpret_cast<const std::byte*>(prefix.data()),
                                                          reinterpret_cast<const std::byte*>(prefix.data()) + prefix.size()});
    WalletBatch batch{w->GetDatabase()};
    try {
        FlatSigningProvider keys;
        std::string error;
        // The parser returns a list, since one multipath text can expand to several descriptors.
        // This text has a single path, hence exactly one.
        auto descs{ParseDescriptor("wpkh(" + EncodeExtPubKey(m_master.Neuter()) + "/0/*)", keys, error, false)};
        ASSERT_EQ(descs.size(), 1u) << error;
        spkm->SetupDescriptor(batch, std::move(descs.front()));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SetupDescriptor: writing descriptor failed");
    }
    LOCK(spkm->m_desc_mutex);
    // The new descriptor is in memory although its record was refused. A caller that catches the
    // exception therefore holds a manager that differs from the database.
    EXPECT_EQ(spkm->GetWalletDescriptor().descriptor->GetOutputType(), OutputType::BECH32);
}

TEST_F(SignerSpkmTest, SpendSignedByTheSigner)
{
    auto w{SignerWallet()};
    auto [psbt, coin]{UnsignedSpend(*w)};
    // Copied before signing, because Sign changes the PSBT in place and the request must be
    // compared with what it was beforehand.
    const std::string sent{Base64(psbt)};
    WriteReply("signtx", SignedReply(psbt));

    auto& spkm{Manager(*w, OutputType::BECH32)};
    ASSERT_EQ(Sign(spkm, psbt), std::nullopt);
    const auto calls{Calls()};
    // One run finds the device and a second signs. The PSBT travels over standard input, so the
    // argument list holds only the fingerprint and the chain.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["args"].write(), R"(["enumerate"])");
    EXPECT_EQ(calls[1]["args"].write(), R"(["--stdin","--fingerprint",")" + m_fingerprint + R"(","--chain","regtest"])");
    EXPECT_EQ(calls[1]["stdin"].get_str(), "signtx " + sent);

    // Merged and finalized: a valid spend.
    CMutableTransaction tx;
    ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, tx));
    PrecomputedTransactionData txdata;
    // The spent coin is supplied because the signature hash covers its amount. With
    // MissingDataBehavior::FAIL, the checker below fails rather than guesses if such data is
    // absent.
    txdata.Init(tx, {coin}, true);
    EXPECT_TRUE(VerifyScript(tx.vin[0].scriptSig, coin.scriptPubKey, &tx.vin[0].scriptWitness,
                             STANDARD_SCRIPT_VERIFY_FLAGS,
                             MutableTransactionSignatureChecker(&tx, 0, coin.nValue, txdata, MissingDataBehavior::FAIL)));
}

// A replacement is signed the way a fee bump signs it: on an external-signer
// wallet through the device, never by the wallet's own keys.
TEST_F(SignerSpkmTest, BumpSignedThroughTheSigner)
{
    auto w{SignerWallet()};
    // Called here for the coin, which pays to the wallet's first bech32 address. The replacement
    // below spends it through a funding transaction of its own.
    auto [psbt, coin]{UnsignedSpend(*w)};
    CMutableTransaction funding;
    funding.vin.emplace_back(RandomOutPoint());
    funding.vout.push_back(coin);
    // Made final before its hash is used, since the input of the replacement must name exactly
    // this txid.
    const CTransactionRef funding_tx{std::make_shared<const CTransaction>(std::move(funding))};
    CMutableTransaction mtx;
    // This is the highest sequence number that still signals replaceability under BIP125.
    mtx.vin.emplace_back(COutPoint{funding_tx->GetHash(), 0}, CScript{}, MAX_BIP125_RBF_SEQUENCE);
    mtx.vout.emplace_back(kCoin - 2000, CScript{} << OP_1);
    {
        LOCK(w->m_wallet_mutex);
        // The wallet must know the funding transaction, because the bare replacement carries no
        // amount or script for the coin it spends.
        ASSERT_TRUE(w->AddToWallet(funding_tx, TxStateInactive{}));
    }
    // The signature is made over the same inputs and outputs as mtx, so the reply fits the request
    // the wallet will build. It has to be prepared first, as signing alters mtx.
    PartiallySignedTransaction expected{mtx};
    expected.inputs[0].witness_utxo = coin;
    WriteReply("signtx", SignedReply(expected));

    ASSERT_TRUE(feebumper::SignTransaction(*w, mtx));
    const auto calls{Calls()};
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back()["args"].write(), R"(["--stdin","--fingerprint",")" + m_fingerprint + R"(","--chain","regtest"])");
    // A search from position 0 backwards can match only at the start, so this tests for a prefix.
    // The PSBT text after it is built inside the wallet and is not compared.
    EXPECT_EQ(calls.back()["stdin"].get_str().rfind("signtx ", 0), 0u);
    PrecomputedTransactionData txdata;
    txdata.Init(mtx, {coin}, true);
    EXPECT_TRUE(VerifyScript(mtx.vin[0].scriptSig, coin.scriptPubKey, &mtx.vin[0].scriptWitness,
                             STANDARD_SCRIPT_VERIFY_FLAGS,
                             MutableTransactionSignatureChecker(&mtx, 0, coin.nValue, txdata, MissingDataBehavior::FAIL)));

    // A further bump gets the device's answer for the last one: refused,
    // and the replacement stays unsigned.
    CMutableTransaction other{mtx};
    // The copy comes with the witness of the signed replacement. Clearing it makes the final
    // IsNull check speak for this call alone.
    other.vin[0].scriptWitness.stack.clear();
    // Lowering the output from 98000 to 97000 changes the txid, while the signtx reply on disk
    // still answers the former transaction.
    other.vout[0].nValue -= 1000;
    EXPECT_FALSE(feebumper::SignTransaction(*w, other));
    EXPECT_TRUE(other.vin[0].scriptWitness.IsNull());
}

TEST_F(SignerSpkmTest, SigningRefusalsLeaveThePsbtAlone)
{
    // Built before the cases overwrite the enumerate reply, because the wallet's setup needs the
    // one device from SetUp.
    auto w{SignerWallet()};
    const auto [unsigned_psbt, coin]{UnsignedSpend(*w)};
    auto& spkm{Manager(*w, OutputType::BECH32)};

    CMutableTransaction other_tx;
    other_tx.vin.emplace_back(RandomOutPoint());
    other_tx.vout.emplace_back(kCoin - 1000, CScript{} << OP_1);
    // Same output as the wallet's spend but a different random input, which is enough to make it
    // another transaction.
    const PartiallySignedTransaction other{other_tx};

    struct Case {
        std::string what;
        std::string enumerate;
        std::string signtx;
        std::optional<common::PSBTError> code;
        std::string logged;
    };
    // Lists the fingerprint that the wallet's descriptors carry, so the first two cases get past
    // finding the device and fail on its signing reply.
    const std::string one_device{R"([{"fingerprint": ")" + m_fingerprint + R"("}])"};
    const Case cases[]{
        {"signer error", one_device, R"({"error": "device refused"})", common::PSBTError::ExternalSignerFailed,
         "Failed to sign: device refused"},
        {"another transaction", one_device, R"({"psbt": ")" + Base64(other) + R"("})",
         common::PSBTError::ExternalSignerFailed, "Failed to sign: Signer returned a PSBT of another transaction"},
        {"no signer", "[]", "", common::PSBTError::ExternalSignerNotFound, "No external signers found"},
        {"two signers", R"([{"fingerprint": "00000001"}, {"fingerprint": "00000002"}])", "",
         common::PSBTError::ExternalSignerNotFound,
         "More than one external signer found. Please connect only one at a time."},
    };
    for (const Case& c : cases) {
        WriteReply("enumerate", c.enumerate);
        WriteReply("signtx", c.signtx);
        // Together with the PSBT comparison, this snapshot shows that a refused signature leaves
        // no trace in the caller's data or in the wallet's database.
        const MockableData records{m_db->m_records};
        PartiallySignedTransaction psbt{unsigned_psbt};
        // A new capture for each case keeps the message of one refusal from satisfying the check
        // of the next.
        testlib::LogCapture log;
        EXPECT_EQ(Sign(spkm, psbt), c.code) << c.what;
        EXPECT_NE(log.Take().find(c.logged), std::string::npos) << c.what;
        EXPECT_EQ(Base64(psbt), Base64(unsigned_psbt)) << c.what;
        EXPECT_EQ(m_db->m_records, records) << c.what;
    }

    // A reply that is not JSON ends the call with the client's error.
    WriteReply("enumerate", one_device);
    // Unlike the refusals above, this one leaves FillPSBT as an exception instead of an error
    // code, so a caller must be ready for both.
    WriteReply("signtx", "this is not json");
    PartiallySignedTransaction psbt{unsigned_psbt};
    const MockableData records{m_db->m_records};
    try {
        (void)Sign(spkm, psbt);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // Only the start of the message is compared, so text following the unparsed reply does not
        // matter.
        EXPECT_EQ(std::string{e.what()}.rfind("Unable to parse JSON: this is not json", 0), 0u) << e.what();
    }
    EXPECT_EQ(Base64(psbt), Base64(unsigned_psbt));
    EXPECT_EQ(m_db->m_records, records);

    // Without -signer.
    m_args.ForceSetArg("-signer", "");
    testlib::LogCapture log;
    // The PSBT can be used again because the failed call was just shown to have left it unchanged.
    EXPECT_EQ(Sign(spkm, psbt), common::PSBTError::ExternalSignerNotFound);
    EXPECT_NE(log.Take().find("restart veltrixd with -signer=<cmd>"), std::string::npos);
}

TEST_F(SignerSpkmTest, NoSigningNeededRunsNoProgram)
{
    auto w{SignerWallet()};
    auto& spkm{Manager(*w, OutputType::BECH32)};
    auto [psbt, coin]{UnsignedSpend(*w)};

    // Not asked to sign: the descriptor manager's filling.
    PartiallySignedTransaction fill{psbt};
    // UnsignedSpend had already filled the path in. Clearing it proves that this call puts it
    // back.
    fill.inputs[0].bip32_derivs.clear();
    int n_signed{0};
    EXPECT_EQ(spkm.FillPSBT(fill, PrecomputePSBTData(fill), std::nullopt, false, true, &n_signed, true), std::nullopt);
    EXPECT_EQ(fill.inputs[0].bip32_derivs.size(), 1u);
    // Nothing was signed, yet the count is 1: with signing off, it covers the input the manager
    // could fill in.
    EXPECT_EQ(n_signed, 1);

    PartiallySignedTransaction final_psbt{psbt};
    // Any final witness marks the input as done. The single byte 0x01 is no valid signature, so
    // success here means that the input was skipped and not verified.
    final_psbt.inputs[0].final_scriptwitness.stack = {{0x01}};
    EXPECT_EQ(Sign(spkm, final_psbt), std::nullopt);

    PartiallySignedTransaction empty{CMutableTransaction{}};
    EXPECT_EQ(Sign(spkm, empty), std::nullopt);
    // Covers all three calls above, since SignerWallet cleared the record and UnsignedSpend asks
    // for no signature.
    EXPECT_TRUE(Calls().empty());
}

TEST_F(SignerSpkmTest, DisplayAddressReplies)
{
    auto w{SignerWallet()};
    auto& spkm{Manager(*w, OutputType::BECH32)};
    LOCK(w->m_wallet_mutex);
    const auto dest{spkm.GetNewDestination(OutputType::BECH32)};
    ASSERT_TRUE(dest);
    const std::string address{EncodeDestination(*dest)};
    // An address of a random key, well formed but not the one requested, so the mismatch is found
    // by comparison and not by a decoding failure.
    const std::string other{EncodeDestination(WitnessV0KeyHash{GenerateRandomKey().GetPubKey()})};
    const auto signer{ExternalSignerScriptPubKeyMan::GetExternalSigner(*m_chain)};
    ASSERT_TRUE(signer);
    // Finding the signer recorded an enumerate call. With it gone, the record should hold one call
    // for each case below.
    ClearCalls();

    struct Case {
        std::string reply;
        std::string error; // empty: success
    };
    // A text error wins even when the right address is echoed beside it, while an error of another
    // type is ignored. An address that is not text counts as missing.
    const Case cases[]{
        {R"({"error": "locked", "address": ")" + address + R"("})", "Signer returned error: locked"},
        {R"({"fine": true})", "Signer did not echo address"},
        {R"({"address": 5})", "Signer did not echo address"},
        {R"({"address": ")" + other + R"("})", "Signer echoed unexpected address " + other},
        {R"({"address": ")" + address + R"("})", ""},
        {R"({"error": 7, "address": ")" + address + R"("})", ""},
    };
    for (const Case& c : cases) {
        WriteReply("displayaddress", c.reply);
        const auto r{spkm.DisplayAddress(*dest, *signer)};
        EXPECT_EQ(r ? std::string{} : util::ErrorString(r).original, c.error) << c.reply;
    }
    // The device is shown the descriptor of exactly that key.
    const auto calls{Calls()};
    // The signer is passed in ready-made, so DisplayAddress does not enumerate again and each
    // reply matches one recorded call.
    ASSERT_EQ(calls.size(), std::size(cases));
    const UniValue& args{calls[0]["args"]};
    ASSERT_EQ(args.size(), 7u);
    EXPECT_EQ(args[4].get_str(), "displayaddress");
    EXPECT_EQ(args[5].get_str(), "--desc");
    const std::string desc{args[6].get_str()};
    // The origin holds the full path down to index 0, not the account path with a wildcard, so the
    // device is given one definite key.
    EXPECT_EQ(desc.rfind("wpkh([" + m_fingerprint + "/84h/1h/0h/0/0]", 0), 0u) << desc;
    // The expected public key is derived from the master key without the wallet's help, which
    // would expose a wrong index or branch.
    EXPECT_NE(desc.find(HexStr(DerivePath(m_master, {84 | H, 1 | H, 0 | H, 0, 0}).key.GetPubKey())), std::string::npos);
}

} // namespace

namespace {

// The wallet finds the signer manager that owns an address and asks the
// device; a signer that cannot be found is thrown, not returned.
TEST_F(SignerSpkmTest, WalletDisplaysThroughItsSignerManager)
{
    auto w{SignerWallet()};
    auto& spkm{Manager(*w, OutputType::BECH32)};
    LOCK(w->m_wallet_mutex);
    const auto dest{spkm.GetNewDestination(OutputType::BECH32)};
    ASSERT_TRUE(dest);
    WriteReply("displayaddress", R"({"address": ")" + EncodeDestination(*dest) + R"("})");
    EXPECT_TRUE(w->DisplayAddress(*dest));
    const auto calls{Calls()};
    // The wallet has to find the device itself, so an enumerate call precedes the display request
    // at index 1.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1]["args"][4].get_str(), "displayaddress");

    // Signer managers count as descriptor managers here.
    const auto descs{w->GetDescriptorsForScript(GetScriptForDestination(*dest))};
    // Exactly one match, as the receive and internal managers of the other output types produce
    // different scripts.
    ASSERT_EQ(descs.size(), 1u);
    EXPECT_EQ(descs[0].id, spkm.GetID());

    m_args.ForceSetArg("-signer", "");
    try {
        (void)w->DisplayAddress(*dest);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "restart veltrixd with -signer=<cmd>");
    }
    // The signer is still unset here, yet the error is returned and not thrown: the owner of the
    // address is looked up first, and without one no signer is sought.
    EXPECT_EQ(util::ErrorString(w->DisplayAddress(WitnessV0KeyHash{GenerateRandomKey().GetPubKey()})).original,
              "There is no ScriptPubKeyManager for this address");
}

} // namespace
