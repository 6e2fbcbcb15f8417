// Default descriptors, the wallet directory, and the set-up of a new
// wallet's eight default managers, read back from the SQLite file.
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <chainparams.h>
#include <common/args.h>
#include <key.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <util/strencodings.h>

#include <lib/logcapture.h>
#include <lib/signing.h>
#include <lib/tempdir.h>

#include "mockdb.h"
#include "sqlite_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

using namespace wallet;
using namespace wallettest;

namespace {

// The wallet takes over the database, and ReleaseWallet runs on it when the last shared pointer
// goes. Tests that inspect a mock database therefore keep a raw pointer to it before passing it
// in.
std::shared_ptr<CWallet> MakeWallet(const std::string& name, std::unique_ptr<WalletDatabase> db,
                                    interfaces::Chain* chain = nullptr)
{
    return std::shared_ptr<CWallet>(new CWallet(chain, name, std::move(db)), ReleaseWallet);
}

// Uses EXPECT because gtest's ASSERT needs a function returning void. A file that cannot be opened
// gives an empty text, which fails to parse and is reported under its relative name.
UniValue ReadJson(const std::string& relative)
{
    std::ifstream f(std::string(VELTRIX_TEST_DATA_DIR) + "/" + relative, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    UniValue v;
    EXPECT_TRUE(v.read(ss.str())) << relative;
    return v;
}

// The master key of BIP32 test vector 1.
CExtKey Vector1Master()
{
    const UniValue v{ReadJson("common/bip32.json")};
    const UniValue& first{v["derivations"][0]};
    const auto seed{ParseHex(first["seed"].get_str())};
    CExtKey master;
    master.SetSeed(std::as_bytes(std::span{seed}));
    // Confirms that the entry's first chain is the master itself, to which the seed leads without
    // any derivation step.
    EXPECT_EQ(first["chains"][0]["path"].get_str(), "m");
    return master;
}

// The chain parameters are global to the process. TearDown puts regtest back because a test may
// leave another chain selected, as the loop over the descriptor texts switches between main and
// regtest.
class SetupTest : public testlib::SigningContextTest
{
protected:
    void SetUp() override { SelectParams(ChainType::REGTEST); }
    void TearDown() override { SelectParams(ChainType::REGTEST); }
    testlib::TempDir m_dir;
};

// Covers four output types, two sides and two chains, 16 cases in all. The path's second step is
// 0h on main and 1h on regtest, and the step before the wildcard is 0 for receiving and 1 for
// change.
TEST_F(SetupTest, DefaultDescriptorTexts)
{
    const CExtKey master{Vector1Master()};
    const CExtPubKey xpub{master.Neuter()};
    struct Case {
        OutputType type;
        bool internal;
        ChainType chain;
        std::string shape; // X stands for the xpub
    };
    const Case cases[]{
        {OutputType::LEGACY, false, ChainType::MAIN, "pkh(X/44h/0h/0h/0/*)"},
        {OutputType::LEGACY, true, ChainType::MAIN, "pkh(X/44h/0h/0h/1/*)"},
        {OutputType::P2SH_SEGWIT, false, ChainType::MAIN, "sh(wpkh(X/49h/0h/0h/0/*))"},
        {OutputType::P2SH_SEGWIT, true, ChainType::MAIN, "sh(wpkh(X/49h/0h/0h/1/*))"},
        {OutputType::BECH32, false, ChainType::MAIN, "wpkh(X/84h/0h/0h/0/*)"},
        {OutputType::BECH32, true, ChainType::MAIN, "wpkh(X/84h/0h/0h/1/*)"},
        {OutputType::BECH32M, false, ChainType::MAIN, "tr(X/86h/0h/0h/0/*)"},
        {OutputType::BECH32M, true, ChainType::MAIN, "tr(X/86h/0h/0h/1/*)"},
        {OutputType::LEGACY, false, ChainType::REGTEST, "pkh(X/44h/1h/0h/0/*)"},
        {OutputType::LEGACY, true, ChainType::REGTEST, "pkh(X/44h/1h/0h/1/*)"},
        {OutputType::P2SH_SEGWIT, false, ChainType::REGTEST, "sh(wpkh(X/49h/1h/0h/0/*))"},
        {OutputType::P2SH_SEGWIT, true, ChainType::REGTEST, "sh(wpkh(X/49h/1h/0h/1/*))"},
        {OutputType::BECH32, false, ChainType::REGTEST, "wpkh(X/84h/1h/0h/0/*)"},
        {OutputType::BECH32, true, ChainType::REGTEST, "wpkh(X/84h/1h/0h/1/*)"},
        {OutputType::BECH32M, false, ChainType::REGTEST, "tr(X/86h/1h/0h/0/*)"},
        {OutputType::BECH32M, true, ChainType::REGTEST, "tr(X/86h/1h/0h/1/*)"},
    };
    for (const auto& c : cases) {
        // Must precede both the encoding of the xpub and the building of the descriptor: the
        // prefix of the encoded key and the coin step of the path depend on the selected chain.
        SelectParams(c.chain);
        std::string expected{c.shape};
        expected.replace(expected.find('X'), 1, EncodeExtPubKey(xpub));
        const WalletDescriptor a{MakeDefaultDescriptor(xpub, c.type, c.internal)};
        // Built a second time from the same inputs to show that the id is a function of them and
        // does not vary between calls.
        const WalletDescriptor b{MakeDefaultDescriptor(xpub, c.type, c.internal)};
        const std::string text{a.descriptor->ToString()};
        // ToString ends with '#' and a checksum, which the expected text lacks, so the comparison
        // stops before it.
        EXPECT_EQ(text.substr(0, text.find('#')), expected);
        EXPECT_EQ(a.id, b.id) << expected;
        // A new default descriptor starts with an empty range, 0 to 0; topping up the manager is
        // what extends it.
        EXPECT_EQ(a.range_start, 0);
        EXPECT_EQ(a.range_end, 0);
        EXPECT_EQ(a.next_index, 0);
    }
}

TEST_F(SetupTest, ResolveWalletDir)
{
    const fs::path datadir{m_dir.path() / "data"};
    fs::create_directories(datadir / "regtest");
    std::ofstream{fs::PathToUtf8(m_dir.path() / "afile")} << "x";
    // Builds a fresh ArgsManager for each call, so a -walletdir from one case cannot leak into the
    // next. An empty optional leaves the option unset, which is different from setting it to an
    // empty path.
    auto resolve = [&](std::optional<fs::path> walletdir) {
        ArgsManager args;
        args.ForceSetArg("-datadir", fs::PathToUtf8(datadir));
        args.SelectConfigNetwork("regtest");
        if (walletdir) args.ForceSetArg("-walletdir", fs::PathToUtf8(*walletdir));
        return ResolveWalletDir(args);
    };
    // A regular file and a missing path give the same answer, an empty path. An explicit directory
    // is returned as it is, without a network subdirectory.
    EXPECT_EQ(resolve(m_dir.path() / "afile"), fs::path{});
    EXPECT_EQ(resolve(m_dir.path() / "missing"), fs::path{});
    EXPECT_EQ(resolve(m_dir.path()), m_dir.path());
    // Has to run before the "wallets" directory is created: without it the network directory
    // itself is the default, and once it exists the same call returns the subdirectory.
    EXPECT_EQ(resolve(std::nullopt), datadir / "regtest");
    fs::create_directories(datadir / "regtest" / "wallets");
    EXPECT_EQ(resolve(std::nullopt), datadir / "regtest" / "wallets");
}

// --- set-up on a real file ------------------------------------------------------

struct FileCounts {
    std::map<std::string, int> by_type;
    // Descriptor id to its public text including the checksum, ready to be parsed again.
    std::map<uint256, std::string> descriptors;
    // desc id -> parsed cache
    std::map<uint256, DescriptorCache> caches;
    uint64_t flags{0};
};

// Decodes the records straight from the file, without loading a wallet, so the checks see what was
// stored and not what a wallet holds in memory. Each key is a length byte, the type name and the
// rest; for descriptor and cache records the rest starts with the 32-byte descriptor id.
FileCounts ReadBack(const fs::path& file)
{
    FileCounts counts;
    for (const auto& [key, value] : BareRecords(file)) {
        const size_t len{static_cast<unsigned char>(key[0])};
        const std::string type{key.substr(1, len)};
        ++counts.by_type[type];
        const std::string rest{key.substr(1 + len)};
        if (type == "walletdescriptor") {
            uint256 id;
            std::copy(rest.begin(), rest.begin() + 32, reinterpret_cast<char*>(id.data()));
            DataStream s{Bytes(value)};
            WalletDescriptor desc;
            s >> desc;
            counts.descriptors[id] = desc.descriptor->ToString();
        } else if (type == "walletdescriptorcache" || type == "walletdescriptorlhcache") {
            uint256 id;
            std::copy(rest.begin(), rest.begin() + 32, reinterpret_cast<char*>(id.data()));
            DataStream ks{Bytes(rest.substr(32))};
            uint32_t key_exp{0}, der{0};
            ks >> key_exp;
            // The key expression index takes 4 bytes after the id, and a derived xpub adds 4 more
            // for its child index. A rest of 36 bytes is thus a parent xpub and one of 40 bytes a
            // derived one.
            const bool derived{!ks.empty()};
            if (derived) ks >> der;
            DataStream vs{Bytes(value)};
            std::vector<unsigned char> code;
            // The xpub is stored as a vector with its own length prefix, so it is read as a vector
            // first and its size compared with the fixed encoding that Decode takes.
            vs >> code;
            EXPECT_EQ(code.size(), BIP32_EXTKEY_SIZE);
            CExtPubKey xpub;
            xpub.Decode(code.data());
            auto& cache{counts.caches[id]};
            // Tested before the key's shape, because a last hardened xpub has no child index
            // either and would otherwise be filed as a parent xpub.
            if (type == "walletdescriptorlhcache") {
                cache.CacheLastHardenedExtPubKey(key_exp, xpub);
            } else if (derived) {
                cache.CacheDerivedExtPubKey(key_exp, der, xpub);
            } else {
                cache.CacheParentExtPubKey(key_exp, xpub);
            }
        } else if (type == "flags") {
            DataStream s{Bytes(value)};
            s >> counts.flags;
        }
    }
    return counts;
}

TEST_F(SetupTest, SeedGivesEightActiveManagersInOneTransaction)
{
    const fs::path dir{m_dir.path() / "w"};
    {
        auto w{MakeWallet("w", OpenWallet(dir))};
        LOCK(w->m_wallet_mutex);
        w->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
        // Started after the flags are set, so the captured text begins with the set-up itself.
        testlib::LogCapture log;
        w->SetupDescriptorScriptPubKeyMans();
        // Receiving managers first, each side in type order.
        std::string order;
        std::istringstream lines{log.Take()};
        for (std::string line; std::getline(lines, line);) {
            const auto at{line.find("type = ")};
            if (line.find("Setting spkMan to active") == std::string::npos || at == std::string::npos) continue;
            // Skips the 7 characters of "type = " and keeps the rest of the line, for example
            // "legacy, internal = false", so that one string shows both which managers were
            // activated and in which order.
            order += line.substr(at + 7) + ";";
        }
        EXPECT_EQ(order,
                  "legacy, internal = false;p2sh-segwit, internal = false;bech32, internal = false;"
                  "bech32m, internal = false;legacy, internal = true;p2sh-segwit, internal = true;"
                  "bech32, internal = true;bech32m, internal = true;");
        const std::vector<OutputType> types{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32,
                                            OutputType::BECH32M};
        // Collects the pointers to prove that the eight lookups give eight different managers, not
        // one manager answering for several types.
        std::set<ScriptPubKeyMan*> seen;
        for (const bool internal : {false, true}) {
            for (const OutputType type : types) {
                auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(w->FindActiveScriptPubKeyMan(type, internal))};
                ASSERT_NE(spkm, nullptr);
                seen.insert(spkm);
                // GetWalletDescriptor is read under the manager's own mutex, taken here after the
                // wallet lock.
                LOCK(spkm->m_desc_mutex);
                EXPECT_EQ(spkm->GetWalletDescriptor().descriptor->GetOutputType(), type);
                EXPECT_EQ(w->IsInternalScriptPubKeyMan(spkm), internal);
                // No key pool target was set in this test, so this is the default size: indexes 0
                // to 999 are cached.
                EXPECT_EQ(spkm->GetCachedRangeEnd(), 1000);
            }
        }
        EXPECT_EQ(seen.size(), 8u);
        EXPECT_EQ(w->m_spk_managers.size(), 8u);
        // The blank flag was set before the set-up, which has to clear it. The same is checked
        // further down in the stored flags.
        EXPECT_FALSE(w->IsWalletFlagSet(WALLET_FLAG_BLANK));
    }
    // The wallet was released at the end of the block above, so the file is read with no wallet
    // still open on it.
    const FileCounts counts{ReadBack(dir / "wallet.dat")};
    EXPECT_EQ(counts.by_type.at("walletdescriptor"), 8);
    EXPECT_EQ(counts.by_type.at("activeexternalspk"), 4);
    EXPECT_EQ(counts.by_type.at("activeinternalspk"), 4);
    EXPECT_EQ(counts.by_type.at("walletdescriptorkey"), 8);
    // The wallet has no master key, so its private keys are stored in the plain record type and
    // none in the encrypted one.
    EXPECT_EQ(counts.by_type.count("walletdescriptorckey"), 0u);
    EXPECT_EQ(counts.flags & WALLET_FLAG_BLANK, 0u);
    EXPECT_EQ(counts.flags & WALLET_FLAG_DESCRIPTORS, WALLET_FLAG_DESCRIPTORS);
    ASSERT_EQ(counts.caches.size(), 8u);
    for (const auto& [id, text] : counts.descriptors) {
        FlatSigningProvider keys;
        std::string error;
        // The last argument demands a checksum, which the stored text has because it came from
        // ToString.
        auto parsed{ParseDescriptor(text, keys, error, true)};
        ASSERT_EQ(parsed.size(), 1u) << error;
        for (int i = 0; i < 1000; ++i) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            // The default paths have hardened steps, which cannot be derived from a public key.
            // Expanding all 1000 indexes from the public text thus works only if the stored cache
            // holds the xpub after the last hardened step.
            ASSERT_TRUE(parsed[0]->ExpandFromCache(i, counts.caches.at(id), scripts, out)) << text << " " << i;
            ASSERT_FALSE(scripts.empty());
            EXPECT_TRUE(out.keys.empty());
        }
    }
}

TEST_F(SetupTest, RefusedCommitPersistsNoManager)
{
    auto db{std::make_unique<MockableDatabase>()};
    auto* mock{db.get()};
    auto w{MakeWallet("", std::move(db))};
    LOCK(w->m_wallet_mutex);
    w->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    // Copied after the flags are written, so the comparison at the end covers just what the set-up
    // would have added.
    const MockableData before{mock->m_records};
    // Every write inside the transaction may succeed; it is the commit that fails. The set-up must
    // report that by throwing, as returning normally would leave managers in memory that are not
    // in the database.
    mock->Refuse(MockCall::TXN_COMMIT);
    try {
        w->SetupDescriptorScriptPubKeyMans();
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error: cannot process db transaction for descriptors setup");
    }
    EXPECT_EQ(mock->m_records, before);
}

// A write that fails inside the set-up's transaction, wherever it comes,
// leaves a file that loads: with the eight managers when the set-up went
// through, else with nothing of it.
TEST_F(SetupTest, FailedWriteInsideTheSetUpLeavesAFileThatLoads)
{
    // Makes a wallet that is ready for the set-up but has not run it. The small key pool of 3
    // keeps the many runs short, and it must be set before the set-up fills the managers.
    const auto fresh{[](const fs::path& dir) {
        auto w{MakeWallet("w", OpenWallet(dir))};
        w->m_key_pool_target = 3;
        w->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        return w;
    }};
    // The records of a wallet that never ran the set-up, as the yardstick for each failed run.
    std::map<std::string, std::string> without_setup;
    {
        testlib::TempDir dir;
        fresh(dir.path()).reset();
        without_setup = BareRecords(dir.path() / "wallet.dat");
    }
    struct Fault {
        std::string name;
        std::function<void(WalletDatabase&)> inject;
        // Set for a fault the set-up always meets.
        std::string cleanup;
    };
    // The key pool's rewrite of the first descriptor record fails, and
    // either the transaction goes on or SQLite ends it itself, as after an
    // I/O error.
    const auto at_rewrite{[](const std::string& how) {
        const std::string prefix{TypePrefix("walletdescriptor")};
        return [=](WalletDatabase& db) {
            // The trigger fires for a descriptor key that is already in the table. The first
            // insert of a descriptor therefore passes, and the second write of the same key fails.
            // The key prefix is given as a hex literal because keys are binary.
            ExecOnConnection(db, "CREATE TRIGGER at_rewrite BEFORE INSERT ON main WHEN substr(NEW.key, 1, " +
                                     std::to_string(prefix.size()) + ") = X'" + testlib::ToHex(prefix) +
                                     "' AND EXISTS (SELECT 1 FROM main WHERE key = NEW.key) BEGIN SELECT RAISE(" +
                                     how + ", 'failed'); END");
        };
    }};
    std::vector<Fault> faults{
        {"descriptor rewrite refused", at_rewrite("ABORT"), "DROP TRIGGER at_rewrite"},
        {"transaction ended at the descriptor rewrite", at_rewrite("ROLLBACK"), "DROP TRIGGER at_rewrite"},
    };
    // A file that cannot grow past each page count in turn moves the failed
    // write through the set-up.
    for (int pages = 0; pages < 64; ++pages) {
        // The page count is captured by value, since the lambda runs after this loop has ended.
        // The empty cleanup marks a fault that the set-up may survive, given enough room.
        faults.push_back({"room for " + std::to_string(pages) + " pages",
                          [pages](WalletDatabase& db) { LimitFileGrowth(db, pages); }, ""});
    }
    int failed_runs{0};
    for (const Fault& f : faults) {
        testlib::TempDir dir;
        const fs::path file{dir.path() / "wallet.dat"};
        bool failed{false};
        {
            auto w{fresh(dir.path())};
            LOCK(w->m_wallet_mutex);
            // Injected after the wallet has stored its flags, so the fault meets the set-up's
            // writes and not those of creating the wallet.
            f.inject(w->GetDatabase());
            try {
                w->SetupDescriptorScriptPubKeyMans();
            } catch (const std::runtime_error&) {
                failed = true;
            }
        }
        if (!f.cleanup.empty()) {
            // The trigger is part of the file's schema and outlives the connection. It is dropped
            // before the file is loaded below, so that it cannot interfere with the load.
            BareRows(file, f.cleanup);
            EXPECT_TRUE(failed) << f.name;
        }
        if (failed) {
            EXPECT_EQ(BareRecords(file), without_setup) << f.name;
        }
        // A new wallet object on the same file, so the manager count comes from the stored records
        // alone.
        auto loaded{MakeWallet("w", OpenWallet(dir.path()))};
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        EXPECT_EQ(loaded->PopulateWalletFromDB(error, warnings), DBErrors::LOADED) << f.name << ": " << error.original;
        EXPECT_EQ(WITH_LOCK(loaded->m_wallet_mutex, return loaded->m_spk_managers.size()), failed ? 0u : 8u) << f.name;
        failed_runs += failed;
        // More room changes nothing once the set-up fits.
        if (!failed && f.cleanup.empty()) break;
    }
    // At least one page limit failed the set-up, and the last let it through.
    EXPECT_GE(failed_runs, 3);
    // The list has 66 entries, 2 triggers and 64 page limits. A count of 66 would mean that no
    // limit was large enough for the set-up to finish.
    EXPECT_LT(failed_runs, static_cast<int>(faults.size()));
}

TEST_F(SetupTest, LockedWalletCannotSetUp)
{
    auto w{MakeWallet("", std::make_unique<MockableDatabase>())};
    LOCK(w->m_wallet_mutex);
    w->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    // A master key record without key material in memory makes the wallet encrypted and locked.
    // The set-up must refuse then, as it could not encrypt the new private keys.
    w->LoadMasterKey(1, CMasterKey{});
    try {
        w->SetupDescriptorScriptPubKeyMans();
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SetupDescriptorScriptPubKeyMan: Wallet is locked, cannot setup new descriptors");
    }
    // The refusal comes before any manager is added, so nothing is left over in memory either.
    EXPECT_TRUE(w->m_spk_managers.empty());
}

TEST_F(SetupTest, UnlockedWalletGetsEncryptedKeys)
{
    auto db{std::make_unique<MockableDatabase>()};
    auto* mock{db.get()};
    auto w{MakeWallet("", std::move(db))};
    LOCK(w->m_wallet_mutex);
    w->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    w->LoadMasterKey(1, CMasterKey{});
    // Fills in the key material directly, with no passphrase involved. Together with the master
    // key record this makes the wallet encrypted but unlocked, the one difference from the locked
    // case.
    w->m_master_key_material.assign(32, 0x21);
    w->SetupDescriptorScriptPubKeyMans();
    EXPECT_EQ(w->m_spk_managers.size(), 8u);
    EXPECT_TRUE(w->HaveCryptedKeys());
    int plain{0}, crypted{0};
    for (const auto& [key, value] : mock->m_records) {
        const std::string k(reinterpret_cast<const char*>(key.data()), key.size());
        // rfind with position 0 matches at the start of the key or not at all, so it serves as a
        // prefix test.
        if (k.rfind(TypePrefix("walletdescriptorkey"), 0) == 0) ++plain;
        if (k.rfind(TypePrefix("walletdescriptorckey"), 0) == 0) ++crypted;
    }
    EXPECT_EQ(plain, 0);
    EXPECT_EQ(crypted, 8);
}

// The first receive and change scripts of the default managers, against the
// key layer's own derivation along the default paths.
TEST_F(SetupTest, KnownAnswerFromBip32Vector1OnRegtest)
{
    const CExtKey master{Vector1Master()};
    auto w{MakeWallet("", std::make_unique<MockableDatabase>())};
    LOCK(w->m_wallet_mutex);
    w->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    WalletBatch batch{w->GetDatabase()};
    // Takes the master key from the caller, unlike SetupDescriptorScriptPubKeyMans, which is given
    // none. That makes the resulting scripts predictable.
    w->SetupDescriptorsFromMasterKey(batch, master);

    // Walks the path one step at a time from the master. Each child is derived into a separate
    // object and then copied over the parent, so Derive never reads and writes the same key.
    auto derive = [&](std::vector<uint32_t> path) {
        CExtKey key{master};
        for (const uint32_t step : path) {
            CExtKey child;
            EXPECT_TRUE(key.Derive(child, step));
            key = child;
        }
        return key.key.GetPubKey();
    };
    // The bit that marks a hardened step in BIP32: 44 | H is 0x8000002C, written 44h in a
    // descriptor. The last two steps of each path stay without it, matching the unhardened end of
    // the default descriptors.
    constexpr uint32_t H{0x80000000};
    for (const bool internal : {false, true}) {
        const uint32_t chain{internal ? 1u : 0u};
        const CPubKey p44{derive({44 | H, 1 | H, 0 | H, chain, 0})};
        const CPubKey p49{derive({49 | H, 1 | H, 0 | H, chain, 0})};
        const CPubKey p84{derive({84 | H, 1 | H, 0 | H, chain, 0})};
        const CPubKey p86{derive({86 | H, 1 | H, 0 | H, chain, 0})};
        // The null merkle root stands for an output without scripts, spendable by key alone. The
        // pair's first member is the tweaked key that goes into the output script; the untweaked
        // p86 would not match.
        const auto tweaked{XOnlyPubKey{p86}.CreateTapTweak(nullptr)};
        ASSERT_TRUE(tweaked);
        const std::map<OutputType, CScript> expected{
            {OutputType::LEGACY, GetScriptForDestination(PKHash{p44})},
            {OutputType::P2SH_SEGWIT,
             GetScriptForDestination(ScriptHash{GetScriptForDestination(WitnessV0KeyHash{p49})})},
            {OutputType::BECH32, GetScriptForDestination(WitnessV0KeyHash{p84})},
            {OutputType::BECH32M, GetScriptForDestination(WitnessV1Taproot{tweaked->first})},
        };
        for (const auto& [type, script] : expected) {
            auto* spkm{w->FindActiveScriptPubKeyMan(type, internal)};
            ASSERT_NE(spkm, nullptr);
            // The first address asked of a new manager is index 0, the last step of the paths
            // derived above.
            const auto dest{spkm->GetNewDestination(type)};
            ASSERT_TRUE(dest) << util::ErrorString(dest).original;
            EXPECT_EQ(HexStr(GetScriptForDestination(*dest)), HexStr(script)) << FormatOutputType(type) << internal;
            EXPECT_TRUE(w->IsMine(script));
        }
    }
}

// A manager the wallet knows as active but that is no descriptor manager.
class OtherSpkm : public ScriptPubKeyMan
{
public:
    using ScriptPubKeyMan::ScriptPubKeyMan;
    // A fixed id with one nonzero byte, so the manager can be stored and made active without a
    // descriptor to take an id from.
    uint256 GetID() const override
    {
        uint256 id;
        id.data()[0] = 0xee;
        return id;
    }
};

TEST_F(SetupTest, IsInternalScriptPubKeyMan)
{
    const CExtKey master{Vector1Master()};
    auto w{MakeWallet("", std::make_unique<MockableDatabase>())};
    LOCK(w->m_wallet_mutex);
    w->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    WalletBatch batch{w->GetDatabase()};
    auto& receive{w->SetupDescriptorScriptPubKeyMan(batch, master, OutputType::BECH32, false)};
    auto& change{w->SetupDescriptorScriptPubKeyMan(batch, master, OutputType::BECH32, true)};
    auto& idle{w->SetupDescriptorScriptPubKeyMan(batch, master, OutputType::LEGACY, false)};
    // Takes the manager out of the active set but leaves it in the wallet, so the question about
    // its side has no answer and gives nullopt.
    w->DeactivateScriptPubKeyMan(idle.GetID(), OutputType::LEGACY, false);
    EXPECT_EQ(w->IsInternalScriptPubKeyMan(&idle), std::nullopt);
    EXPECT_EQ(w->IsInternalScriptPubKeyMan(&change), true);
    EXPECT_EQ(w->IsInternalScriptPubKeyMan(&receive), false);
    EXPECT_EQ(w->FindDescriptorScriptPubKeyMan(WITH_LOCK(receive.m_desc_mutex, return receive.GetWalletDescriptor())),
              &receive);

    auto other{std::make_unique<OtherSpkm>(*w)};
    // The raw pointer and the id are both taken before the move, which leaves the unique pointer
    // empty and the wallet as owner.
    auto* other_ptr{other.get()};
    const uint256 other_id{other->GetID()};
    w->StoreScriptPubKeyMan(other_id, std::move(other));
    // Made active so that the question gets past the check for inactive managers, which would
    // return nullopt, and reaches the check of the manager's type.
    w->LoadActiveScriptPubKeyMan(other_id, OutputType::BECH32M, false);
    try {
        (void)w->IsInternalScriptPubKeyMan(other_ptr);
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "IsInternalScriptPubKeyMan: unexpected ScriptPubKeyMan type.");
    }

    RescanScriptFilter filter;
    // Adds the scripts from index 990 on. With 1000 cached indexes and one script each, that is
    // 990 to 999, or 10 elements.
    filter.AddManagerScripts(receive, 990);
    EXPECT_EQ(filter.m_elements.size(), 10u);
    // Starting at 0 adds the last ten scripts a second time. The elements form a set, so the total
    // is 1000 and not 1010.
    filter.AddManagerScripts(receive, 0);
    EXPECT_EQ(filter.m_elements.size(), 1000u);
    for (const CScript& script : receive.GetScriptPubKeysFrom(0)) {
        EXPECT_EQ(filter.m_elements.count(GCSFilter::Element(script.begin(), script.end())), 1u);
    }
}

} // namespace
