// The key-manager base: the answer of every operation a manager does not
// override, its log line, and its signals.
#include <addresstype.h>
#include <coins.h>
#include <lib/logcapture.h>
#include <psbt.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <util/translation.h>
#include <wallet/scriptpubkeyman.h>

#include "mockdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

using namespace wallet;

namespace {

// Bare minimum a manager needs to be constructed: a display name, a mock database, and a fixed no
// to each question about flags, keys, locks and interruption. WithEncryptionKey returns false
// without running the callback it gets, and TopUpCallback does nothing, so what the tests observe
// comes from the manager base and not from wallet state.
class TestStorage : public WalletStorage
{
public:
    explicit TestStorage(std::string name) : m_name{std::move(name)} {}
    std::string GetDisplayName() const override { return m_name; }
    WalletDatabase& GetDatabase() const override { return m_db; }
    bool IsWalletFlagSet(uint64_t) const override { return false; }
    void UnsetBlankWalletFlag(WalletBatch&) override {}
    bool WithEncryptionKey(std::function<bool(const CKeyingMaterial&)>) const override { return false; }
    bool HasMasterKeys() const override { return false; }
    bool IsLocked() const override { return false; }
    void TopUpCallback(const std::set<CScript>&, ScriptPubKeyMan*) override {}
    bool IsInterrupted() const override { return false; }

private:
    std::string m_name;
    // Mutable because GetDatabase is const yet hands out a non-const reference.
    mutable MockableDatabase m_db;
};

} // namespace

TEST(ScriptPubKeyManTests, BaseAnswers)
{
    TestStorage storage{"w"};
    ScriptPubKeyMan spkm{storage};
    const CScript script{CScript{} << OP_1};
    const CKeyingMaterial master(32, 1);

    const auto dest{spkm.GetNewDestination(OutputType::BECH32)};
    ASSERT_FALSE(dest);
    EXPECT_EQ(util::ErrorString(dest).original, "Not supported");
    EXPECT_EQ(util::ErrorString(dest).translated, "Not supported");
    // The value 42 is a marker: the refused reservation must leave the caller's index as it was,
    // so a caller can't mistake a leftover for a reserved one.
    int64_t index{42};
    const auto reserved{spkm.GetReservedDestination(OutputType::LEGACY, true, index)};
    ASSERT_FALSE(reserved);
    EXPECT_EQ(util::ErrorString(reserved).original, "Not supported");
    EXPECT_EQ(index, 42);

    EXPECT_FALSE(spkm.IsMine(script));
    EXPECT_FALSE(spkm.CheckDecryptionKey(master));
    EXPECT_FALSE(spkm.Encrypt(master, nullptr));
    EXPECT_FALSE(spkm.TopUp());
    EXPECT_TRUE(spkm.MarkUnusedAddresses(script).empty());
    EXPECT_FALSE(spkm.IsHDEnabled());
    EXPECT_FALSE(spkm.CanGetAddresses());
    EXPECT_FALSE(spkm.CanGetAddresses(true));
    EXPECT_FALSE(spkm.HavePrivateKeys());
    EXPECT_FALSE(spkm.HaveCryptedKeys());
    EXPECT_EQ(spkm.GetKeyPoolSize(), 0U);
    EXPECT_EQ(spkm.GetTimeFirstKey(), 0);
    EXPECT_EQ(spkm.GetMetadata(CTxDestination{PKHash{}}), nullptr);
    EXPECT_EQ(spkm.GetSolvingProvider(script), nullptr);
    SignatureData sigdata;
    EXPECT_FALSE(spkm.CanProvide(script, sigdata));

    CMutableTransaction mtx;
    std::map<int, bilingual_str> input_errors;
    // A refusal shows in the return value alone. The error map stays empty, so a caller that
    // looked at the per-input errors and ignored the result would take this for success.
    EXPECT_FALSE(spkm.SignTransaction(mtx, {}, 1, input_errors));
    EXPECT_TRUE(input_errors.empty());
    std::string signature{"untouched"};
    EXPECT_EQ(spkm.SignMessage("message", PKHash{}, signature), SigningResult::SIGN_FAILED);
    EXPECT_EQ(signature, "untouched");
    PartiallySignedTransaction psbt;
    const PrecomputedTransactionData txdata;
    int n_signed{5};
    EXPECT_EQ(spkm.FillPSBT(psbt, txdata, std::nullopt, true, false, &n_signed), common::PSBTError::Unsupported);
    // This call leaves the optional arguments at their defaults and pins the number behind the
    // error. Inserting or reordering enumerators before it would break this line even though the
    // named comparison above still passed.
    EXPECT_EQ(static_cast<int>(*spkm.FillPSBT(psbt, txdata)), 4);

    EXPECT_TRUE(spkm.GetID().IsNull());
    EXPECT_TRUE(spkm.GetScriptPubKeys().empty());

    // No effect, no failure.
    spkm.KeepDestination(1, OutputType::BECH32);
    spkm.ReturnDestination(1, false, CTxDestination{PKHash{}});
    spkm.RewriteDB();
}

TEST(ScriptPubKeyManTests, LogLineCarriesTheSanitizedWalletName)
{
    testlib::LogCapture log;
    // Pairs a raw name with the form expected between the brackets. In the second pair the line
    // break and the control byte vanish and the printable text around them is joined, with nothing
    // put in their place.
    for (const auto& [name, shown] : {std::pair{std::string{"my wallet"}, std::string{"my wallet"}},
                                      std::pair{std::string{"evil\n2026-01-01 forged\x01"}, std::string{"evil2026-01-01 forged"}}}) {
        TestStorage storage{name};
        ScriptPubKeyMan spkm{storage};
        spkm.WalletLogPrintf("topped up %d keys", 3);
        const std::string lines{log.Take()};
        EXPECT_NE(lines.find("[" + shown + "] topped up 3 keys"), std::string::npos) << lines;
        // Exactly one line break per round means the name can't begin a log line of its own. The
        // count also depends on Take returning just the text of this round.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    }
}

TEST(ScriptPubKeyManTests, DestructionDisconnectsSubscribers)
{
    TestStorage storage{"w"};
    // Held by pointer so that the manager can be destroyed halfway through while the connection
    // handles live on.
    auto spkm{std::make_unique<ScriptPubKeyMan>(storage)};
    int calls{0};
    // A plain connection handle doesn't disconnect when it goes out of scope, and it can still be
    // queried after its signal is gone. A scoped connection would blur who ended the subscription.
    const boost::signals2::connection available{spkm->NotifyAddressAvailabilityChanged.connect([&] { ++calls; })};
    const boost::signals2::connection birth{
        spkm->NotifyKeyBirthTimeChanged.connect([&](const ScriptPubKeyMan*, int64_t) { ++calls; })};
    spkm->NotifyAddressAvailabilityChanged();
    spkm->NotifyKeyBirthTimeChanged(spkm.get(), 1);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(available.connected());
    // Destroying the manager destroys its signal members, and that is what drops both subscribers.
    // Neither handle is disconnected by hand.
    spkm.reset();
    EXPECT_FALSE(available.connected());
    EXPECT_FALSE(birth.connected());
}
