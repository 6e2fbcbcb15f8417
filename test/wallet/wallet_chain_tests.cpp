// The wallet against the real chain interface of a regtest node: removal
// from the context, the load-on-start-up list in settings.json, and an
// external signer's descriptors.
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <chainparams.h>
#include <common/args.h>
#include <script/descriptor.h>

#include <lib/signing.h>
#include <lib/tempdir.h>
#include <node/index_fixture.h>

#include "mockdb.h"
#include "sqlite_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

using namespace wallet;
using namespace wallettest;
using namespace std::chrono_literals;

namespace {

// These tests drive wallets wired to the chain interface of the fixture's node and check both what
// the wallet keeps in memory and what reaches disk. The fixture selects regtest and finds the
// settings file in SetUp; MakeWallet then builds a wallet on a given database, and Stored and
// Store read and replace the settings file behind the node's arguments. Wallet records are checked
// through a raw pointer into a mock database or straight from a closed wallet file. SignerTest
// adds a scripted signer command whose mode, set before the wallet asks for descriptors, decides
// the reply.
const std::string SIGNER{std::string("python3 ") + VELTRIX_TEST_DATA_DIR + "/external_signer/signer.py"};

// Stream buffer iterators take the bytes as they are, white space included, so two results can be
// compared for an exact change. A path that cannot be opened gives an empty string, which is why
// callers test for existence first.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in{path};
    return {std::istreambuf_iterator<char>{in}, {}};
}

// First base: the chain parameters before the node fixture.
struct RegtestParamsFirst {
    RegtestParamsFirst() { SelectParams(ChainType::REGTEST); }
};

// Bases are constructed in the order listed here, not in the order of the constructor's
// initialisers. RegtestParamsFirst has to stay ahead of IndexFixture, or the node would be built
// before SelectParams has run.
class WalletChainTest : public testlib::SigningContextTest, public RegtestParamsFirst, public indextest::IndexFixture
{
protected:
    void SetUp() override
    {
        m_chain = Chain();
        ArgsManager& args{*Node().args};
        // The network is selected before the settings path is asked for, because the path lies in
        // the data directory of the selected network.
        args.SelectConfigNetwork("regtest");
        ASSERT_TRUE(args.GetSettingsPath(&m_settings));
        // An output stream creates a file but not its parent directories, so Store would fail
        // without this.
        fs::create_directories(m_settings.parent_path());
    }

    // The wallet belongs to no context yet; a test that needs one calls AddWallet. The database
    // moves into the wallet, so a test that wants to inspect its mock must take the raw pointer
    // before this call.
    std::shared_ptr<CWallet> MakeWallet(const std::string& name, std::unique_ptr<WalletDatabase> db)
    {
        return std::shared_ptr<CWallet>(new CWallet(m_chain.get(), name, std::move(db)), ReleaseWallet);
    }

    // The "wallet" setting as the file holds it.
    std::string Stored()
    {
        // The states are kept apart by markers in angle brackets, which no JSON value starts with.
        // A present value is written without spaces, so a file holding ["w1", "w2"] reads back
        // here as ["w1","w2"].
        if (!fs::exists(m_settings)) return "<no file>";
        UniValue file;
        if (!file.read(ReadFile(m_settings))) return "<bad file>";
        const UniValue& value{file.find_value("wallet")};
        return value.is_null() ? "<absent>" : value.write();
    }

    void Store(const std::string& json)
    {
        // The stream is a temporary and is closed at the end of this statement, so the text is on
        // file before the next line reads it into the node's settings.
        std::ofstream{fs::PathToUtf8(m_settings)} << json;
        ASSERT_TRUE(Node().args->ReadSettingsFile());
    }

    std::unique_ptr<interfaces::Chain> m_chain;
    fs::path m_settings;
    testlib::TempDir m_dir;
};

TEST_F(WalletChainTest, RemoveWalletPersistsDetachesAndUnloadsWithoutTheLock)
{
    WalletContext context;
    auto db{std::make_unique<MockableDatabase>()};
    // Taken before the move below; it stays valid for as long as the wallet owns the database.
    auto* mock{db.get()};
    auto w{MakeWallet("w1", std::move(db))};
    // Looks for a record whose key is the type and nothing more, and counts it only if its value
    // is longer than one byte. A record holding an empty value is therefore reported as missing.
    const auto has = [&](const std::string& type) {
        for (const auto& [key, value] : mock->m_records) {
            const std::string k(reinterpret_cast<const char*>(key.data()), key.size());
            if (k == TypePrefix(type)) return value.size() > 1;
        }
        return false;
    };
    w->UpdateLastBlockProcessed(m_chain->getBlockHash(0), 0);
    EXPECT_TRUE(has("bestblock_nomerkle"));
    // The write just checked is dropped, so a later hit can only come from the removal.
    mock->m_records.clear();
    ASSERT_TRUE(AddWallet(context, w));
    // The shared pointer has a deleter that does nothing, so the registration neither keeps the
    // wallet alive nor deletes it; w remains the owner.
    w->m_chain_notifications = m_chain->handleNotifications(std::shared_ptr<CWallet>{w.get(), [](CWallet*) {}});

    // A subscriber that takes the wallet lock on another thread.
    std::future_status other_thread{std::future_status::timeout};
    // The lock is tried on a second thread because a try on the notifying thread would prove
    // nothing if the mutex is recursive. The future returned by std::async also waits for its task
    // when destroyed, so the callback returns once the other thread has had the lock and let it
    // go.
    boost::signals2::scoped_connection unload{w->NotifyUnload.connect([&] {
        auto taker{std::async(std::launch::async, [&] { LOCK(w->m_wallet_mutex); })};
        other_thread = taker.wait_for(60s);
    })};
    const std::string before{Stored()};
    std::vector<bilingual_str> warnings;
    EXPECT_TRUE(RemoveWallet(context, w, std::nullopt, warnings));
    EXPECT_EQ(other_thread, std::future_status::ready);
    EXPECT_TRUE(context.wallets.empty());
    EXPECT_EQ(w->m_chain_notifications, nullptr);
    EXPECT_TRUE(warnings.empty());
    // With std::nullopt as the load-on-start choice the setting is left alone, whether or not a
    // file existed.
    EXPECT_EQ(Stored(), before);
    // bestblock (empty) and bestblock_nomerkle with the locator.
    EXPECT_TRUE(has("bestblock_nomerkle"));
    unload.disconnect();

    // Not in the list: false, but the best block was still written.
    mock->m_records.clear();
    EXPECT_FALSE(RemoveWalletNoWarnings(context, w, std::nullopt));
    EXPECT_TRUE(has("bestblock_nomerkle"));
}

TEST_F(WalletChainTest, NoBlockProcessedWritesNoBestBlock)
{
    WalletContext context;
    auto db{std::make_unique<MockableDatabase>()};
    auto* mock{db.get()};
    auto w{MakeWallet("w1", std::move(db))};
    // Unlike the test above, no block is reported to the wallet before it is added and removed, so
    // there is no position to store and the mock must stay empty.
    ASSERT_TRUE(AddWallet(context, w));
    EXPECT_TRUE(RemoveWalletNoWarnings(context, w, std::nullopt));
    EXPECT_TRUE(mock->m_records.empty());
}

TEST_F(WalletChainTest, LoadOnStartList)
{
    struct Case {
        const char* what;
        std::optional<std::string> file; // whole settings file before
        bool add;
        std::string name;
        std::string after; // the stored "wallet" value after
        bool written;
    };
    // Adding appends unless the exact name is listed, and a value that is not a list is replaced:
    // "w0" becomes ["w1"]. Removing drops each match, so ["w1","w2","w1"] without w1 is ["w2"],
    // but a plain string is left as it is. Names differing in case are different names.
    const Case cases[]{
        {"add to absent", std::nullopt, true, "w1", R"(["w1"])", true},
        {"add listed", R"({"wallet": ["w1", "w2"]})", true, "w1", R"(["w1","w2"])", false},
        {"add replaces a string", R"({"wallet": "w0"})", true, "w1", R"(["w1"])", true},
        {"remove twice listed", R"({"wallet": ["w1", "w2", "w1"]})", false, "w1", R"(["w2"])", true},
        {"remove absent name", R"({"wallet": ["w2"]})", false, "w1", R"(["w2"])", false},
        {"remove from absent", R"({})", false, "w1", "<absent>", false},
        {"remove from a string", R"({"wallet": "w1"})", false, "w1", R"("w1")", false},
        {"case matters", R"({"wallet": ["W1"]})", false, "w1", R"(["W1"])", false},
        {"case matters on add", R"({"wallet": ["W1"]})", true, "w1", R"(["W1","w1"])", true},
    };
    for (const auto& c : cases) {
        fs::remove(m_settings);
        if (c.file) std::ofstream{fs::PathToUtf8(m_settings)} << *c.file;
        // Reading replaces the settings held in memory, so a case starts from its own file and not
        // from what the previous case left. A missing file is a valid start and reads
        // successfully.
        ASSERT_TRUE(Node().args->ReadSettingsFile()) << c.what;
        // Holds the contents of the file, not a time. A rewrite giving the same bytes would count
        // as not written.
        const auto mtime_before{fs::exists(m_settings) ? ReadFile(m_settings) : std::string{"<none>"}};
        std::vector<bilingual_str> warnings;
        UpdateLoadOnStartSetting(*m_chain, c.name, c.add, warnings);
        EXPECT_TRUE(warnings.empty()) << c.what;
        EXPECT_EQ(Stored(), c.after) << c.what;
        const auto after{fs::exists(m_settings) ? ReadFile(m_settings) : std::string{"<none>"}};
        EXPECT_EQ(after != mtime_before, c.written) << c.what << ": " << after;
    }
}

TEST_F(WalletChainTest, UnwritableSettingsGiveTheWarnings)
{
    Store(R"({"wallet": ["w1"]})");
    fs::path tmp;
    ASSERT_TRUE(Node().args->GetSettingsPath(&tmp, /*temp=*/true));
    // A directory with an entry in it now stands where the temporary settings file would go, so
    // that file cannot be opened for writing and the update fails.
    fs::create_directories(tmp / "blocker");
    std::vector<bilingual_str> warnings;
    UpdateLoadOnStartSetting(*m_chain, "w2", true, warnings);
    UpdateLoadOnStartSetting(*m_chain, "w1", false, warnings);
    // No choice means no update is tried, so this call adds no warning and the count below is two,
    // not three.
    UpdateLoadOnStartSetting(*m_chain, "w1", std::nullopt, warnings);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].original,
              "Wallet load on startup setting could not be updated, so wallet may not be loaded next node startup.");
    EXPECT_EQ(warnings[1].original,
              "Wallet load on startup setting could not be updated, so wallet may still be loaded next node startup.");
    fs::remove_all(tmp);
}

// --- the external signer -----------------------------------------------------------

class SignerTest : public WalletChainTest
{
protected:
    std::shared_ptr<CWallet> SignerWallet(const std::string& mode, std::unique_ptr<WalletDatabase> db)
    {
        // Forcing the argument replaces an earlier value, so tests can run several signer modes in
        // turn. It has to be set before descriptors are requested from the signer.
        Node().args->ForceSetArg("-signer", SIGNER + " " + mode);
        auto w{MakeWallet("s", std::move(db))};
        LOCK(w->m_wallet_mutex);
        w->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER | WALLET_FLAG_DISABLE_PRIVATE_KEYS);
        return w;
    }
};

// Turns the outcome into text, so that a call that does not throw fails the comparison with a
// readable value. Exceptions not derived from std::exception pass through.
std::string Thrown(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

TEST_F(SignerTest, OneManagerPerSingleTypeDescriptor)
{
    auto w{SignerWallet("descriptors", OpenWallet(m_dir.path() / "s"))};
    LOCK(w->m_wallet_mutex);
    w->SetupDescriptorScriptPubKeyMans();
    // Four receive (combo skipped) and four change managers.
    EXPECT_EQ(w->m_spk_managers.size(), 8u);
    for (const bool internal : {false, true}) {
        for (const OutputType type : SELECTABLE_OUTPUT_TYPES) {
            // The cast gives null both when no manager is active for the pair and when the active
            // one is of another class, so one check covers both.
            auto* spkm{dynamic_cast<ExternalSignerScriptPubKeyMan*>(w->FindActiveScriptPubKeyMan(type, internal))};
            ASSERT_NE(spkm, nullptr) << FormatOutputType(type) << internal;
            LOCK(spkm->m_desc_mutex);
            EXPECT_EQ(spkm->GetWalletDescriptor().descriptor->GetOutputType(), type);
        }
    }
    w.reset();
    const auto records{BareRecords(m_dir.path() / "s" / "wallet.dat")};
    int descriptors{0}, active{0};
    for (const auto& [key, value] : records) {
        // The type prefix is a length byte and the 16 letters of the name, 17 bytes, and the
        // descriptor id adds 32. The leading length byte also keeps longer type names with the
        // same beginning from matching.
        descriptors += key.rfind(TypePrefix("walletdescriptor"), 0) == 0 && key.size() == 17 + 32;
        active += key.rfind(TypePrefix("activeexternalspk"), 0) == 0 || key.rfind(TypePrefix("activeinternalspk"), 0) == 0;
    }
    EXPECT_EQ(descriptors, 8);
    EXPECT_EQ(active, 8);
}

TEST_F(SignerTest, BadRepliesCommitNothing)
{
    struct Case {
        std::string mode;
        std::string error;
        size_t managers_in_memory;
    };
    // The first two modes fail after four managers have been built, and those stay in memory; the
    // last two fail before the first one. In all four the database must be untouched.
    const Case cases[]{
        {"nointernal", "SetupDescriptorScriptPubKeyMans: Unexpected result", 4},
        {"baddesc",
         "SetupDescriptorScriptPubKeyMans: Invalid descriptor \"wpkh(nonsense)\" (" +
             [] {
                 // The parser's own message is fetched at run time, so the expected text follows
                 // the parser's wording.
                 FlatSigningProvider keys;
                 std::string error;
                 (void)ParseDescriptor("wpkh(nonsense)", keys, error, false);
                 return error;
             }() +
             ")",
         4},
        {"none", "No external signers found", 0},
        {"ok", "More than one external signer found. Please connect only one at a time.", 0},
    };
    for (const auto& c : cases) {
        auto db{std::make_unique<MockableDatabase>()};
        auto* mock{db.get()};
        auto w{SignerWallet(c.mode, std::move(db))};
        // The snapshot comes after the flags were set, so the comparison below covers the
        // descriptor setup alone.
        const MockableData before{mock->m_records};
        LOCK(w->m_wallet_mutex);
        EXPECT_EQ(Thrown([&] { w->SetupDescriptorScriptPubKeyMans(); }), c.error) << c.mode;
        EXPECT_EQ(w->m_spk_managers.size(), c.managers_in_memory) << c.mode;
        EXPECT_EQ(mock->m_records, before) << c.mode;
    }
    Node().args->ForceSetArg("-signer", "");
    // Built by hand because SignerWallet would set the signer command again.
    auto w{MakeWallet("n", std::make_unique<MockableDatabase>())};
    LOCK(w->m_wallet_mutex);
    w->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER | WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    EXPECT_EQ(Thrown([&] { w->SetupDescriptorScriptPubKeyMans(); }), "restart veltrixd with -signer=<cmd>");
}

} // namespace
