// Migrating a legacy wallet file into descriptor wallets on a regtest node:
// legacy files packed by db_load from records written here, migrated through
// MigrateWalletByName into the node's wallet context, then read back from the
// reloaded wallets and, after an unload, from disk. Failures must leave the
// legacy file byte for byte under the wallet's name and nothing else.
#include <interfaces/wallet.h>
#include <key_io.h>
#include <lib/logcapture.h>
#include <lib/tempdir.h>
#include <random.h>
#include <script/solver.h>
#include <util/strencodings.h>
#include <wallet/crypter.h>
#include <wallet/migrate_wallet.h>
#include <wallet/receive.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include "bdb_fixture.h"
#include "legacy_wallet_fixture.h"
#include "sqlite_files.h"
#include "wallet_load_fixture.h"
#include "wallet_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallettest;

namespace {

constexpr uint32_t H{0x80000000};

CKey MakeKey(unsigned char fill)
{
    std::vector<unsigned char> secret(32, fill);
    CKey key;
    key.Set(std::span{secret}, true);
    return key;
}

CScript P2PKH(const CPubKey& key) { return GetScriptForDestination(PKHash{key}); }
CScript P2WPKH(const CPubKey& key) { return GetScriptForDestination(WitnessV0KeyHash{key}); }

// A transaction out of nowhere paying the scripts, never on the chain.
CTransactionRef Unconfirmed(const std::vector<CScript>& to, unsigned char seed)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(HashOf(seed)), 0});
    for (const CScript& script : to) mtx.vout.emplace_back(COIN, script);
    return std::make_shared<const CTransaction>(std::move(mtx));
}

std::vector<std::string> FilesUnder(const fs::path& dir)
{
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        files.push_back(fs::PathToUtf8(entry.path().lexically_relative(dir)));
    }
    std::sort(files.begin(), files.end());
    return files;
}

size_t TxCount(const CWallet& wallet) { return WITH_LOCK(wallet.m_wallet_mutex, return wallet.mapWallet.size()); }
bool HasTx(const CWallet& wallet, const CTransactionRef& tx)
{
    return WITH_LOCK(wallet.m_wallet_mutex, return wallet.GetWalletTx(tx->GetHash()) != nullptr);
}
std::optional<std::string> Label(const CWallet& wallet, const CTxDestination& dest)
{
    LOCK(wallet.m_wallet_mutex);
    const AddressBookEntry* entry{wallet.LookupAddressBookEntry(dest)};
    if (!entry) return std::nullopt;
    return entry->m_label;
}

class MigrationTest : public WalletRig
{
protected:
    void SetUp() override
    {
        WalletRig::SetUp();
        fs::create_directories(WalletDir());
    }
    void TearDown() override
    {
        SetMigrationRemoveFn(nullptr);
        WalletRig::TearDown();
    }

    // The keys of the full fixture: a plain key, an HD seed, a foreign key
    // the wallet watches, and a foreign key of a multisig it only knows.
    const CKey m_plain{MakeKey(1)};
    const CKey m_seed{MakeKey(20)};
    const CKey m_watched{MakeKey(4)};
    const CKey m_foreign{MakeKey(5)};
    const CKey m_shop{MakeKey(9)};
    CExtKey m_master;
    CTransactionRef m_tx_plain, m_tx_hd, m_tx_watched, m_tx_both;

    CPubKey HdKey(uint32_t i) const { return DeriveHardened(m_master, {H | 0, H | 0, H | i}).key.GetPubKey(); }
    CScript Multisig() const { return GetScriptForMultisig(1, {m_plain.GetPubKey(), m_foreign.GetPubKey()}); }

    // Mines coinbases to the plain key, the first HD key and the watched key,
    // matures them, and writes a legacy wallet that holds all of it.
    Records FullWallet()
    {
        LegacyRecords r;
        r.Key(m_plain);
        m_master = r.Seed(m_seed, 2, 1);
        r.Watch(P2PKH(m_watched.GetPubKey()));
        r.RedeemScript(Multisig());
        const std::vector<CScript> payees{P2PKH(m_plain.GetPubKey()), P2WPKH(HdKey(0)), P2PKH(m_watched.GetPubKey())};
        std::vector<CTransactionRef*> txs{&m_tx_plain, &m_tx_hd, &m_tx_watched};
        for (size_t i = 0; i < payees.size(); ++i) {
            const CBlockIndex* index{Mine(payees[i])};
            *txs[i] = Block(index).vtx[0];
            r.Tx(*txs[i], TxStateConfirmed{index->GetBlockHash(), index->nHeight, 0});
        }
        MineTo(testlib::kTrue, 100);
        m_tx_both = Unconfirmed({P2PKH(m_plain.GetPubKey()), P2PKH(m_watched.GetPubKey())}, 7);
        r.Tx(m_tx_both, TxStateInactive{});
        r.Entry(PKHash{m_plain.GetPubKey()}, "mine", "receive");
        r.Entry(PKHash{m_watched.GetPubKey()}, "watched", "receive");
        r.Entry(PKHash{m_shop.GetPubKey()}, "shop", "send");
        r.BestBlock(TipLocator());
        return r.Take();
    }

    CBlockLocator TipLocator()
    {
        LOCK(cs_main);
        return ::GetLocator(chain->Tip());
    }

    fs::path Place(const std::string& relative_file, const Records& records)
    {
        const fs::path file{WalletDir() / fs::PathFromUtf8(relative_file)};
        fs::create_directories(file.parent_path());
        const fs::path made{DbLoad(m_scratch.path(), "packed.dat", records, 4096, false)};
        fs::rename(made, file);
        return file;
    }

    util::Result<MigrationResult> Migrate(const std::string& name, const std::string& passphrase = "")
    {
        return MigrateWalletByName(name, SecureString{passphrase.begin(), passphrase.end()}, m_context);
    }

    std::vector<std::string> StartupNames()
    {
        std::vector<std::string> names;
        const UniValue setting{m_chain->getRwSetting("wallet")};
        if (setting.is_array()) {
            for (size_t i = 0; i < setting.size(); ++i) names.push_back(setting[i].get_str());
        }
        return names;
    }

    void UnloadResult(MigrationResult& res)
    {
        for (auto* w : {&res.wallet, &res.watchonly_wallet, &res.solvables_wallet}) {
            if (*w) Unload(std::move(*w));
        }
    }

    testlib::TempDir m_scratch;
};

} // namespace

// The whole wallet: spendable keys to the migrated wallet, the watched
// script and its payments to "_watchonly", the known multisig to
// "_solvables"; the address book split as the entries' purposes say; all of
// it still there after an unload and a load from disk.
TEST_F(MigrationTest, FullWalletSplitsIntoThreeWallets)
{
    const std::string name{"old wallet"};
    const fs::path legacy{Place(name + "/wallet.dat", FullWallet())};
    const std::string legacy_bytes{testlib::ReadText(legacy)};

    testlib::LogCapture log;
    auto res{Migrate(name)};
    ASSERT_TRUE(res) << util::ErrorString(res).original;
    const std::string lines{log.Take()};
    for (const char* line : {"Migrating wallet storage database from BerkeleyDB to SQLite.",
                             "Making a new watchonly wallet containing the watched scripts",
                             "Making a new watchonly wallet containing the unwatched solvable scripts",
                             "Wallet migration complete.", "Loading new wallets after migration..."}) {
        EXPECT_NE(lines.find(line), std::string::npos) << line;
    }

    EXPECT_EQ(res->wallet_name, name);
    ASSERT_TRUE(res->wallet && res->watchonly_wallet && res->solvables_wallet);
    EXPECT_EQ(res->watchonly_wallet->GetName(), name + "_watchonly");
    EXPECT_EQ(res->solvables_wallet->GetName(), name + "_solvables");
    EXPECT_TRUE(res->warnings.empty());
    EXPECT_EQ(res->backup_path.parent_path(), WalletDir());
    const std::string backup_name{fs::PathToUtf8(res->backup_path.filename())};
    EXPECT_TRUE(backup_name.starts_with(name + "_") && backup_name.ends_with(".legacy.bak")) << backup_name;
    EXPECT_EQ(testlib::ReadText(res->backup_path), legacy_bytes);
    EXPECT_EQ(StartupNames(), (std::vector<std::string>{name + "_watchonly", name + "_solvables"}));

    const auto check{[&](CWallet& main, CWallet& watchonly, CWallet& solvables) {
        EXPECT_TRUE(main.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
        EXPECT_EQ(main.GetDatabase().Format(), "sqlite");
        {
            LOCK(main.m_wallet_mutex);
            EXPECT_TRUE(main.IsMine(P2PKH(m_plain.GetPubKey())));
            EXPECT_TRUE(main.IsMine(P2WPKH(HdKey(0))));
            EXPECT_TRUE(main.IsMine(P2WPKH(HdKey(1))));
            EXPECT_FALSE(main.IsMine(P2PKH(m_watched.GetPubKey())));
            EXPECT_EQ(main.FindLegacyDataSPKM(), nullptr);
            // Eight active managers from the seed.
            EXPECT_EQ(main.CollectActiveScriptPubKeyMans().size(), 8U);
        }
        EXPECT_TRUE(HasTx(main, m_tx_plain) && HasTx(main, m_tx_hd) && HasTx(main, m_tx_both));
        EXPECT_EQ(TxCount(main), 3U);
        EXPECT_EQ(ComputeBalance(main, 0, false).m_trusted, m_tx_plain->GetValueOut() + m_tx_hd->GetValueOut());

        EXPECT_TRUE(watchonly.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
        EXPECT_TRUE(WITH_LOCK(watchonly.m_wallet_mutex, return watchonly.IsMine(P2PKH(m_watched.GetPubKey()))));
        EXPECT_TRUE(HasTx(watchonly, m_tx_watched) && HasTx(watchonly, m_tx_both));
        EXPECT_EQ(TxCount(watchonly), 2U);
        EXPECT_EQ(ComputeBalance(watchonly, 0, false).m_trusted, m_tx_watched->GetValueOut());

        const CScript multisig_p2sh{GetScriptForDestination(ScriptHash{Multisig()})};
        EXPECT_TRUE(WITH_LOCK(solvables.m_wallet_mutex, return solvables.IsMine(multisig_p2sh)));
        EXPECT_EQ(TxCount(solvables), 0U);

        // The watched receive entry moved; the send entry is everywhere.
        EXPECT_EQ(Label(main, PKHash{m_plain.GetPubKey()}), "mine");
        EXPECT_EQ(Label(main, PKHash{m_watched.GetPubKey()}), std::nullopt);
        EXPECT_EQ(Label(watchonly, PKHash{m_watched.GetPubKey()}), "watched");
        EXPECT_EQ(Label(solvables, PKHash{m_watched.GetPubKey()}), std::nullopt);
        for (CWallet* w : {&main, &watchonly, &solvables}) EXPECT_EQ(Label(*w, PKHash{m_shop.GetPubKey()}), "shop");
    }};
    check(*res->wallet, *res->watchonly_wallet, *res->solvables_wallet);

    UnloadResult(*res);
    auto main{Load(name)};
    auto watchonly{Load(name + "_watchonly")};
    auto solvables{Load(name + "_solvables")};
    ASSERT_TRUE(main && watchonly && solvables);
    check(*main, *watchonly, *solvables);
    // New addresses come from the seed's descriptors.
    const auto dest{main->GetNewDestination(OutputType::BECH32, "")};
    ASSERT_TRUE(dest);
    EXPECT_EQ(main->GetDescriptorsForScript(GetScriptForDestination(*dest)).size(), 1U);
    // The migrated keys sign: the plain key's and the first HD key's coins
    // go to that address, and the node takes the payment.
    std::swap(m_wallet, main);
    const CTransactionRef pay{Spend({COutPoint{m_tx_plain->GetHash(), 0}, COutPoint{m_tx_hd->GetHash(), 0}},
                                    {CTxOut{m_tx_plain->GetValueOut(), GetScriptForDestination(*dest)}})};
    std::swap(m_wallet, main);
    EXPECT_TRUE(ToMempool(pay));
    const CBlockIndex* confirmed{Mine(testlib::kTrue, {pay})};
    EXPECT_EQ(WITH_LOCK(cs_main, return chain->Tip()), confirmed);
    for (auto* w : {&main, &watchonly, &solvables}) Unload(std::move(*w));
}

// The wallet layouts a legacy file can have; the legacy file stays in place
// until the new database is complete (checked where the storage move is).
TEST_F(MigrationTest, Layouts)
{
    const Records records{FullWallet()};
    struct Case {
        std::string name;
        std::string legacy_file;
        std::string prefix;
    };
    for (const Case& c : std::vector<Case>{{"", "wallet.dat", "default_wallet"},
                                           {"sub/named", "sub/named/wallet.dat", "named"},
                                           {"bare.dat", "bare.dat", "bare.dat"}}) {
        SCOPED_TRACE(c.legacy_file);
        Place(c.legacy_file, records);
        auto res{Migrate(c.name)};
        ASSERT_TRUE(res) << util::ErrorString(res).original;
        const std::string companion{c.name.empty() ? "default_wallet" : c.name};
        EXPECT_EQ(res->wallet_name, c.name);
        EXPECT_EQ(res->watchonly_wallet->GetName(), companion + "_watchonly");
        EXPECT_EQ(res->solvables_wallet->GetName(), companion + "_solvables");
        EXPECT_EQ(res->backup_path.parent_path(), WalletDir());
        EXPECT_TRUE(fs::PathToUtf8(res->backup_path.filename()).starts_with(c.prefix + "_"));
        EXPECT_TRUE(WITH_LOCK(res->wallet->m_wallet_mutex, return res->wallet->IsMine(P2PKH(m_plain.GetPubKey()))));
        UnloadResult(*res);
        auto reloaded{Load(c.name)};
        ASSERT_TRUE(reloaded);
        EXPECT_EQ(TxCount(*reloaded), 3U);
        Unload(std::move(reloaded));
    }
}

// Names that are not legacy wallets are refused before anything is written.
TEST_F(MigrationTest, RefusedNames)
{
    auto sqlite{Create("sqlite")};
    Unload(std::move(sqlite));
    const std::vector<std::string> before{FilesUnder(WalletDir())};
    for (const auto& [name, message] : std::vector<std::pair<std::string, std::string>>{
             {WALLET_NAME, "Error: This wallet is already a descriptor wallet"},
             {"sqlite", "Error: This wallet is already a descriptor wallet"},
             {"missing", "Error: Wallet does not exist"}}) {
        SCOPED_TRACE(name);
        auto res{Migrate(name)};
        ASSERT_FALSE(res);
        EXPECT_EQ(util::ErrorString(res).original, message);
    }
    EXPECT_EQ(FilesUnder(WalletDir()), before);
}

// A legacy file the loader refuses ends the migration before the backup.
TEST_F(MigrationTest, UnloadableLegacyFile)
{
    LegacyRecords r;
    r.Key(m_plain);
    r.BestBlock(TipLocator());
    Records records{r.Take()};
    records.emplace(Ser(std::string{"wkey"}, m_plain.GetPubKey()), std::string(40, '\0'));
    const fs::path legacy{Place("old/wallet.dat", records)};
    const std::string legacy_bytes{testlib::ReadText(legacy)};
    const std::vector<std::string> before{FilesUnder(WalletDir())};

    testlib::LogCapture log;
    auto res{Migrate("old")};
    ASSERT_FALSE(res);
    const std::string error{util::ErrorString(res).original};
    EXPECT_TRUE(error.starts_with("Wallet loading failed. Error loading ")) << error;
    EXPECT_NE(log.Take().find("Found unsupported 'wkey' record, try loading with version 0.18"), std::string::npos);
    EXPECT_EQ(FilesUnder(WalletDir()), before);
    EXPECT_EQ(testlib::ReadText(legacy), legacy_bytes);
}

// Without keys the migrated wallet ends empty: its file goes, and the
// watch-only wallet is the result.
TEST_F(MigrationTest, WatchOnlyWalletBecomesTheResult)
{
    LegacyRecords r;
    const CScript watched{P2PKH(m_watched.GetPubKey())};
    r.Watch(watched);
    const CBlockIndex* index{Mine(watched)};
    r.Tx(Block(index).vtx[0], TxStateConfirmed{index->GetBlockHash(), index->nHeight, 0});
    r.Entry(PKHash{m_watched.GetPubKey()}, "watched", "receive");
    r.BestBlock(TipLocator());
    Place("w/wallet.dat", r.Take());

    auto res{Migrate("w")};
    ASSERT_TRUE(res) << util::ErrorString(res).original;
    EXPECT_EQ(res->wallet_name, "w_watchonly");
    ASSERT_TRUE(res->wallet);
    EXPECT_EQ(res->wallet->GetName(), "w_watchonly");
    EXPECT_FALSE(res->watchonly_wallet);
    EXPECT_FALSE(res->solvables_wallet);
    EXPECT_EQ(TxCount(*res->wallet), 1U);
    EXPECT_EQ(Label(*res->wallet, PKHash{m_watched.GetPubKey()}), "watched");
    EXPECT_FALSE(fs::exists(WalletDir() / "w" / "wallet.dat"));
    EXPECT_EQ(FindLoadedWallet(m_context, "w"), nullptr);
    UnloadResult(*res);
}

// A legacy file without legacy records only becomes a descriptor wallet.
TEST_F(MigrationTest, FileWithoutLegacyRecordsGetsTheDescriptorFlag)
{
    LegacyRecords r;
    r.Flags(0);
    r.BestBlock(TipLocator());
    Place("plain/wallet.dat", r.Take());
    auto res{Migrate("plain")};
    ASSERT_TRUE(res) << util::ErrorString(res).original;
    EXPECT_TRUE(res->wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    EXPECT_FALSE(res->watchonly_wallet);
    EXPECT_FALSE(res->solvables_wallet);
    EXPECT_TRUE(fs::exists(WalletDir() / "plain" / "wallet.dat"));
    EXPECT_FALSE(fs::exists(WalletDir() / "plain_watchonly"));
    UnloadResult(*res);
    auto reloaded{Load("plain")};
    ASSERT_TRUE(reloaded);
    Unload(std::move(reloaded));
}

// A Berkeley DB file of descriptor records (a descriptor wallet's own, its
// descriptor flag and active-manager records left out) gets the flag and
// keeps its descriptors.
TEST_F(MigrationTest, FileOfDescriptorRecordsKeepsItsDescriptors)
{
    auto source{Create("desc")};
    const auto dest{source->GetNewDestination(OutputType::BECH32, "")};
    ASSERT_TRUE(dest);
    const size_t managers{WITH_LOCK(source->m_wallet_mutex, return source->m_spk_managers.size())};
    Unload(std::move(source));
    Records records{BareRecords(WalletDir() / "desc" / "wallet.dat")};
    std::erase_if(records, [](const auto& record) {
        return record.first.starts_with(TypePrefix("activeexternalspk")) ||
               record.first.starts_with(TypePrefix("activeinternalspk"));
    });
    records[TypePrefix("flags")] = Ser(uint64_t{WALLET_FLAG_LAST_HARDENED_XPUB_CACHED});
    fs::remove_all(WalletDir() / "desc");
    Place("desc/wallet.dat", records);

    auto res{Migrate("desc")};
    ASSERT_TRUE(res) << util::ErrorString(res).original;
    EXPECT_FALSE(res->watchonly_wallet || res->solvables_wallet);
    UnloadResult(*res);
    auto reloaded{Load("desc")};
    ASSERT_TRUE(reloaded);
    EXPECT_TRUE(reloaded->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    EXPECT_EQ(WITH_LOCK(reloaded->m_wallet_mutex, return reloaded->m_spk_managers.size()), managers);
    EXPECT_TRUE(WITH_LOCK(reloaded->m_wallet_mutex, return reloaded->IsMine(GetScriptForDestination(*dest))));
    Unload(std::move(reloaded));
}

// An encrypted wallet: the passphrase errors, then a migration that keeps
// the keys encrypted under the same passphrase and nothing secret in the
// clear on disk.
TEST_F(MigrationTest, EncryptedWallet)
{
    const std::string passphrase{"correct horse"};
    CKeyingMaterial material(32, 0x5a);
    CMasterKey mkey;
    mkey.vchKeySalt.assign(8, 0x11);
    ASSERT_TRUE(EncryptMasterKey(SecureString{passphrase.begin(), passphrase.end()}, material, mkey));
    LegacyRecords r;
    r.MasterKey(mkey);
    r.CryptedKey(material, m_plain);
    const CBlockIndex* index{Mine(P2PKH(m_plain.GetPubKey()))};
    r.Tx(Block(index).vtx[0], TxStateConfirmed{index->GetBlockHash(), index->nHeight, 0});
    r.BestBlock(TipLocator());
    const fs::path legacy{Place("enc/wallet.dat", r.Take())};
    const std::string legacy_bytes{testlib::ReadText(legacy)};

    const std::string short_msg{"Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect."};
    for (const auto& [wrong, expected_start] :
         std::vector<std::pair<std::string, std::string>>{{"wrong", short_msg},
                                                          {"", short_msg},
                                                          {std::string{"correct\0horse", 13},
                                                           "Error: Wallet decryption failed, the wallet passphrase entered was incorrect. The passphrase contains a null character"}}) {
        auto res{Migrate("enc", wrong)};
        ASSERT_FALSE(res);
        EXPECT_TRUE(util::ErrorString(res).original.starts_with(expected_start)) << util::ErrorString(res).original;
        // Nothing but the backup was written.
        EXPECT_EQ(testlib::ReadText(legacy), legacy_bytes);
    }

    auto res{Migrate("enc", passphrase)};
    ASSERT_TRUE(res) << util::ErrorString(res).original;
    CWallet& w{*res->wallet};
    EXPECT_TRUE(w.HasMasterKeys());
    EXPECT_TRUE(w.IsLocked());
    EXPECT_TRUE(WITH_LOCK(w.m_wallet_mutex, return w.IsMine(P2PKH(m_plain.GetPubKey()))));
    ASSERT_TRUE(w.Unlock(SecureString{passphrase.begin(), passphrase.end()}));
    ASSERT_TRUE(w.GetKey(m_plain.GetPubKey().GetID()));
    const fs::path backup{res->backup_path};
    UnloadResult(*res);

    // The key is in none of the files, raw, in hex or as WIF.
    const std::string secret{reinterpret_cast<const char*>(m_plain.begin()), m_plain.size()};
    for (const fs::path& file : {WalletDir() / "enc" / "wallet.dat", WalletDir() / "enc" / "wallet.dat-journal", backup}) {
        if (!fs::exists(file)) continue;
        SCOPED_TRACE(fs::PathToUtf8(file));
        const std::string bytes{testlib::ReadText(file)};
        EXPECT_EQ(bytes.find(secret), std::string::npos);
        EXPECT_EQ(bytes.find(HexStr(std::span{m_plain.begin(), m_plain.size()})), std::string::npos);
        EXPECT_EQ(bytes.find(EncodeSecret(m_plain)), std::string::npos);
    }
}

// A companion name already taken fails the creation; the legacy file comes
// back byte for byte, and nothing of the migration is left.
TEST_F(MigrationTest, TakenCompanionNameRestoresTheBackup)
{
    const std::string name{"taken"};
    const fs::path legacy{Place(name + "/wallet.dat", FullWallet())};
    const std::string legacy_bytes{testlib::ReadText(legacy)};
    for (const std::string suffix : {"_watchonly", "_solvables"}) {
        SCOPED_TRACE(suffix);
        auto blocker{Create(name + suffix)};
        Unload(std::move(blocker));
        // Besides backups.
        const auto files{[&] {
            std::vector<std::string> files{FilesUnder(WalletDir())};
            std::erase_if(files, [](const std::string& f) { return f.ends_with(".legacy.bak"); });
            return files;
        }};
        const std::vector<std::string> before{files()};

        auto res{Migrate(name)};
        ASSERT_FALSE(res);
        EXPECT_TRUE(util::ErrorString(res).original.starts_with("Wallet file creation failed: "))
            << util::ErrorString(res).original;
        EXPECT_EQ(testlib::ReadText(legacy), legacy_bytes);
        EXPECT_EQ(files(), before);
        EXPECT_TRUE(StartupNames().empty());
        EXPECT_EQ(FindLoadedWallet(m_context, name), nullptr);
        fs::remove_all(WalletDir() / fs::PathFromUtf8(name + suffix));
    }
    // With the names free again the same file migrates.
    auto res{Migrate(name)};
    ASSERT_TRUE(res) << util::ErrorString(res).original;
    UnloadResult(*res);
}

// A run killed after the companions took their names but before the legacy
// file went leaves them marked as unfinished: the retry replaces them. A
// wallet of the same name that is not so marked, or holds more than a
// companion would, is the user's and blocks the migration.
TEST_F(MigrationTest, MarkedCompanionsOfAnUnfinishedRunGiveWay)
{
    const std::string name{"retried"};
    const fs::path legacy{Place(name + "/wallet.dat", FullWallet())};
    const auto leave{[&](const std::string& suffix, const std::vector<std::string>& extra) {
        auto left{Create(name + suffix)};
        Unload(std::move(left));
        for (const std::string& file : extra) testlib::WriteText(WalletDir() / fs::PathFromUtf8(name + suffix) / fs::PathFromUtf8(file), "");
    }};
    const struct {
        std::vector<std::string> extra;
        bool gives_way;
    } cases[]{
        {{}, false},
        {{"migration.unfinished", "notes.txt"}, false},
        // Last: it migrates the legacy file.
        {{"migration.unfinished"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.size());
        leave("_watchonly", c.extra);
        leave("_solvables", c.extra);
        auto res{Migrate(name)};
        ASSERT_EQ(bool{res}, c.gives_way) << (res ? "" : util::ErrorString(res).original);
        if (!res) {
            EXPECT_TRUE(fs::exists(WalletDir() / fs::PathFromUtf8(name + "_watchonly") / "wallet.dat"));
            for (const std::string suffix : {"_watchonly", "_solvables"}) {
                fs::remove_all(WalletDir() / fs::PathFromUtf8(name + suffix));
            }
            continue;
        }
        // Fresh companions, no longer marked.
        ASSERT_NE(res->watchonly_wallet, nullptr);
        EXPECT_TRUE(res->watchonly_wallet->IsMine(P2PKH(m_watched.GetPubKey())));
        for (const std::string suffix : {"_watchonly", "_solvables"}) {
            EXPECT_FALSE(fs::exists(WalletDir() / fs::PathFromUtf8(name + suffix) / "migration.unfinished"));
        }
        UnloadResult(*res);
    }
}

// A clean-up removal that fails still restores the backup, and the error
// names both the failure and the file left behind.
TEST_F(MigrationTest, FailedRemovalStillRestores)
{
    const std::string name{"stuck"};
    const fs::path legacy{Place(name + "/wallet.dat", FullWallet())};
    const std::string legacy_bytes{testlib::ReadText(legacy)};
    auto blocker{Create(name + "_solvables")};
    Unload(std::move(blocker));
    SetMigrationRemoveFn([](const fs::path& path, std::error_code& ec) {
        if (fs::PathToUtf8(path).find("_watchonly") != std::string::npos &&
            fs::PathToUtf8(path.filename()) == "wallet.dat") {
            ec = std::make_error_code(std::errc::permission_denied);
            return false;
        }
        return fs::remove(path, ec);
    });
    auto res{Migrate(name)};
    ASSERT_FALSE(res);
    const std::string error{util::ErrorString(res).original};
    EXPECT_TRUE(error.starts_with("Wallet file creation failed: ")) << error;
    EXPECT_NE(error.find("\nUnable to cleanup failed migration\nUnable to remove "), std::string::npos) << error;
    EXPECT_NE(error.find("stuck_watchonly"), std::string::npos) << error;
    EXPECT_EQ(error.find("Unable to restore backup"), std::string::npos) << error;
    EXPECT_EQ(testlib::ReadText(legacy), legacy_bytes);
}

// A reload the node refuses (the best block of another chain) ends in the
// failure path: the migrated file and both companions go, the legacy file
// comes back, and no companion is left in the start-up setting.
TEST_F(MigrationTest, RefusedReloadRestoresTheBackup)
{
    LegacyRecords r;
    r.Key(m_plain);
    r.Watch(P2PKH(m_watched.GetPubKey()));
    r.RedeemScript(Multisig());
    r.Tx(Unconfirmed({P2PKH(m_plain.GetPubKey())}, 3), TxStateInactive{});
    CBlockLocator elsewhere;
    elsewhere.vHave = {HashOf(7), HashOf(8)};
    r.BestBlock(elsewhere);
    const fs::path legacy{Place("other chain/wallet.dat", r.Take())};
    const std::string legacy_bytes{testlib::ReadText(legacy)};

    testlib::LogCapture log;
    auto res{Migrate("other chain")};
    ASSERT_FALSE(res);
    EXPECT_NE(util::ErrorString(res).original.find("Wallet files should not be reused across chains"), std::string::npos)
        << util::ErrorString(res).original;
    EXPECT_NE(log.Take().find("Failed to load wallet 'other chain' after migration. Rolling back migration to preserve "
                              "consistency. Error cause: "),
              std::string::npos);
    EXPECT_EQ(testlib::ReadText(legacy), legacy_bytes);
    EXPECT_FALSE(fs::exists(WalletDir() / "other chain_watchonly"));
    EXPECT_FALSE(fs::exists(WalletDir() / "other chain_solvables"));
    EXPECT_TRUE(StartupNames().empty());
    EXPECT_EQ(ListLoadedWallets(m_context).size(), 1U);
}

// A watched script the conversion cannot express is named in a warning and
// the migration goes on; a receive entry of a watched script the legacy
// rules reject is dropped without an error.
TEST_F(MigrationTest, UnconvertibleAndRejectedWatchedScripts)
{
    std::vector<unsigned char> off_curve(33, 0);
    off_curve[0] = 0x02;
    off_curve[32] = 0x05;
    const CPubKey bad{off_curve};
    ASSERT_FALSE(bad.IsFullyValid());
    const CScript bad_p2pk{GetScriptForRawPubKey(bad)};
    CKey uncompressed;
    uncompressed.Set(std::vector<unsigned char>(32, 6), false);
    // A witness program of an uncompressed key, which the legacy rules refuse.
    const WitnessV0KeyHash rejected{uncompressed.GetPubKey()};

    LegacyRecords r;
    r.Key(m_plain);
    r.Watch(bad_p2pk);
    r.Watch(P2PKH(m_watched.GetPubKey()));
    // The key held and the program stored: invalid, not just unknown.
    r.Key(uncompressed);
    r.RedeemScript(GetScriptForDestination(rejected));
    r.Watch(GetScriptForDestination(rejected));
    r.Entry(rejected, "rejected", "receive");
    r.BestBlock(TipLocator());
    Place("odd/wallet.dat", r.Take());

    auto res{Migrate("odd")};
    ASSERT_TRUE(res) << util::ErrorString(res).original;
    ASSERT_EQ(res->warnings.size(), 1U);
    EXPECT_EQ(res->warnings[0].original, "The output script " + HexStr(bad_p2pk) + " (descriptor pk(" +
                                             HexStr(off_curve) +
                                             ")) could not be converted into a descriptor and is not part of the "
                                             "migrated wallets.");
    ASSERT_TRUE(res->watchonly_wallet);
    EXPECT_TRUE(WITH_LOCK(res->watchonly_wallet->m_wallet_mutex,
                          return res->watchonly_wallet->IsMine(P2PKH(m_watched.GetPubKey()))));
    EXPECT_EQ(Label(*res->wallet, rejected), std::nullopt);
    EXPECT_EQ(Label(*res->watchonly_wallet, rejected), std::nullopt);
    UnloadResult(*res);
}

// The GUI's way in: the loader interface hands on the result and the error.
TEST_F(MigrationTest, ThroughTheWalletLoader)
{
    Place("gui/wallet.dat", FullWallet());
    auto loader{interfaces::MakeWalletLoader(*m_chain, *m_args)};
    const auto refused{loader->migrateWallet("missing", "")};
    ASSERT_FALSE(refused);
    EXPECT_EQ(util::ErrorString(refused).original, "Error: Wallet does not exist");

    auto res{loader->migrateWallet("gui", "")};
    ASSERT_TRUE(res) << util::ErrorString(res).original;
    ASSERT_TRUE(res->wallet);
    EXPECT_EQ(res->wallet->getWalletName(), "gui");
    EXPECT_EQ(res->watchonly_wallet_name, "gui_watchonly");
    EXPECT_EQ(res->solvables_wallet_name, "gui_solvables");
    EXPECT_TRUE(fs::exists(res->backup_path));
    EXPECT_EQ(loader->getWallets().size(), 3U);
    for (auto& w : loader->getWallets()) w->remove();
    res->wallet.reset();
}

// --- killed migrations ------------------------------------------------------

namespace {

constexpr const char* KILL_NAME{"killed"};
constexpr const char* KILL_DIR_ENV{"VELTRIX_MIGRATION_WALLETDIR"};
// Set: the child reports every log line of the migration, not only KILL_LINES.
constexpr const char* EVERY_LINE_ENV{"VELTRIX_MIGRATION_EVERY_LINE"};

// The log lines a kill follows, in the order a migration writes them.
const std::vector<std::string> KILL_LINES{"Migrating wallet storage database from BerkeleyDB to SQLite.",
                                          "Making a new watchonly wallet containing the watched scripts",
                                          "Wallet migration complete.", "Loading new wallets after migration..."};

class MigrationKillTest : public MigrationTest
{
protected:
    bool CreateOnSetUp() const override { return false; }

    void UseWalletDir(const fs::path& dir) { m_args->ForceSetArg("-walletdir", fs::PathToUtf8(dir)); }

    // Keys, an HD seed, a watched script, a payment to both and the address
    // book, on the regtest genesis block only.
    Records KillWallet()
    {
        LegacyRecords r;
        r.Key(m_plain);
        m_master = r.Seed(m_seed, 3, 2);
        r.Watch(P2PKH(m_watched.GetPubKey()));
        m_tx_both = Unconfirmed({P2PKH(m_plain.GetPubKey()), P2PKH(m_watched.GetPubKey())}, 9);
        r.Tx(m_tx_both, TxStateInactive{});
        m_tx_plain = Unconfirmed({P2WPKH(HdKey(1))}, 10);
        r.Tx(m_tx_plain, TxStateInactive{});
        r.Entry(PKHash{m_plain.GetPubKey()}, "mine", "receive");
        r.Entry(PKHash{m_watched.GetPubKey()}, "watched", "receive");
        r.Entry(PKHash{m_shop.GetPubKey()}, "shop", "send");
        CBlockLocator genesis;
        genesis.vHave = {Params().GetGenesisBlock().GetHash()};
        r.BestBlock(genesis);
        return r.Take();
    }

    struct KilledState {
        bool untouched;
        bool complete;
    };
    // What a killed run left: the legacy file untouched or the complete
    // migrated wallet; never a wallet that loads with data missing or one
    // that loading refuses. Unless complete, the legacy file migrates again
    // once companions made before the kill are removed; the backup, restored
    // under a new name, always does.
    KilledState CheckKilledState(const fs::path& wallet_dir, const fs::path& legacy, const std::string& legacy_bytes)
    {
        std::vector<fs::path> backups;
        for (const auto& entry : fs::directory_iterator(wallet_dir)) {
            if (fs::PathToUtf8(entry.path().filename()).ends_with(".legacy.bak")) backups.push_back(entry.path());
        }
        EXPECT_LE(backups.size(), 1U);
        KilledState state{fs::exists(legacy) && testlib::ReadText(legacy) == legacy_bytes, false};
        // The storage move comes after the backup.
        if (!state.untouched) {
            EXPECT_EQ(backups.size(), 1U);
        }
        // A backup stands under its name only once it is whole, also when
        // the kill came in the middle of the copy.
        if (backups.size() == 1) {
            EXPECT_EQ(testlib::ReadText(backups[0]), legacy_bytes);
        }
        if (backups.size() == 1) ExpectBackupMigratesAgain(backups[0]);
        bilingual_str error;
        auto loaded{Load(KILL_NAME, &error)};
        if (loaded) {
            ExpectComplete(*loaded);
            state.complete = true;
            Unload(std::move(loaded));
            return state;
        }
        EXPECT_FALSE(error.original.empty());
        EXPECT_TRUE(state.untouched) << "a killed run left a wallet that loading refuses: " << error.original;
        if (!state.untouched) return state;
        // Companions commit before the migrated wallet replaces the legacy
        // file; made before the kill, they would block the new run's.
        for (const std::string suffix : {"_watchonly", "_solvables"}) {
            fs::remove_all(wallet_dir / fs::PathFromUtf8(std::string{KILL_NAME} + suffix));
        }
        auto res{Migrate(KILL_NAME)};
        EXPECT_TRUE(res) << util::ErrorString(res).original;
        if (res) {
            ExpectComplete(*res->wallet);
            UnloadResult(*res);
        }
        return state;
    }

    // The backup restored under a new name, without loading (a legacy file
    // does not load), then migrated: the wallet comes back whole.
    void ExpectBackupMigratesAgain(const fs::path& backup)
    {
        const std::string name{"restored" + std::to_string(++m_restores)};
        DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        EXPECT_FALSE(RestoreWallet(m_context, backup, name, std::nullopt, status, error, warnings,
                                   /*load_after_restore=*/false));
        EXPECT_TRUE(error.original.empty()) << error.original;
        auto res{Migrate(name)};
        EXPECT_TRUE(res) << util::ErrorString(res).original;
        if (!res) return;
        ExpectComplete(*res->wallet);
        UnloadResult(*res);
    }
    int m_restores{0};

    // A loaded migrated wallet holds everything the legacy file held.
    void ExpectComplete(CWallet& main)
    {
        LOCK(main.m_wallet_mutex);
        EXPECT_TRUE(main.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
        EXPECT_TRUE(main.IsMine(P2PKH(m_plain.GetPubKey())));
        EXPECT_TRUE(main.IsMine(P2WPKH(HdKey(2))));
        EXPECT_EQ(main.mapWallet.size(), 2U);
        EXPECT_NE(main.LookupAddressBookEntry(PKHash{m_plain.GetPubKey()}), nullptr);
        EXPECT_NE(main.LookupAddressBookEntry(PKHash{m_shop.GetPubKey()}), nullptr);
    }
};

} // namespace

// The child: migrates the wallet in the directory the parent names, one
// progress byte after each log line a kill follows.
TEST_F(MigrationKillTest, DISABLED_Child)
{
    const char* dir{std::getenv(KILL_DIR_ENV)};
    ASSERT_NE(dir, nullptr);
    UseWalletDir(fs::PathFromUtf8(dir));
    testlib::LogCapture log;
    const bool every_line{std::getenv(EVERY_LINE_ENV) != nullptr};
    [[maybe_unused]] const auto handle{LogInstance().PushBackCallback([every_line](const std::string& line) {
        if (every_line) return ChildStep();
        for (const std::string& kill_line : KILL_LINES) {
            if (line.find(kill_line) != std::string::npos) ChildStep();
        }
    })};
    auto res{Migrate(KILL_NAME)};
    ASSERT_TRUE(res) << util::ErrorString(res).original;
    UnloadResult(*res);
    ChildStep('d');
}

// Killed right after each log line (and not at all): from the backup on the
// backup is the legacy file byte for byte, and the wallet's name holds the
// untouched legacy file, which migrates again, or the complete migrated
// wallet.
TEST_F(MigrationKillTest, KilledMigrationLeavesARecoverableWallet)
{
    const Records records{KillWallet()};
    std::string outcomes;
    for (size_t kill_after = 0; kill_after <= KILL_LINES.size(); ++kill_after) {
        SCOPED_TRACE(kill_after);
        testlib::TempDir wallet_dir;
        UseWalletDir(wallet_dir.path());
        const fs::path legacy{Place(std::string{KILL_NAME} + "/wallet.dat", records)};
        const std::string legacy_bytes{testlib::ReadText(legacy)};

        const KilledRun run{RunKilledChild("MigrationKillTest.DISABLED_Child",
                                           {{KILL_DIR_ENV, fs::PathToUtf8(wallet_dir.path())}},
                                           static_cast<int>(kill_after))};
        EXPECT_EQ(run.killed, kill_after > 0);
        EXPECT_EQ(run.finished, kill_after == 0);

        const KilledState state{CheckKilledState(wallet_dir.path(), legacy, legacy_bytes)};
        outcomes += tinyformat::format(" %d:%s", kill_after,
                                       state.untouched ? "legacy" : state.complete ? "migrated" : "refused");
        if (kill_after == 0 || kill_after == 4) {
            EXPECT_TRUE(state.complete);
            EXPECT_TRUE(fs::exists(wallet_dir.path() / fs::PathFromUtf8(std::string{KILL_NAME} + "_watchonly")));
        }
    }
    std::cout << "killed after log lines:" << outcomes << "\n";
}

// Killed after a random line of everything the migration logs: the same
// states, and the same way back.
TEST_F(MigrationKillTest, KilledAtRandomLines)
{
    const Records records{KillWallet()};
    FastRandomContext rng;
    int total_lines{0};
    std::string outcomes;
    for (int run_no = 0; run_no < 7; ++run_no) {
        testlib::TempDir wallet_dir;
        UseWalletDir(wallet_dir.path());
        const fs::path legacy{Place(std::string{KILL_NAME} + "/wallet.dat", records)};
        const std::string legacy_bytes{testlib::ReadText(legacy)};
        const int kill_after{run_no == 0 ? 0 : 1 + static_cast<int>(rng.RandRange(total_lines - 1))};
        SCOPED_TRACE(kill_after);
        const KilledRun run{RunKilledChild("MigrationKillTest.DISABLED_Child",
                                           {{KILL_DIR_ENV, fs::PathToUtf8(wallet_dir.path())}, {EVERY_LINE_ENV, "1"}},
                                           kill_after)};
        if (run_no == 0) {
            ASSERT_TRUE(run.finished);
            total_lines = run.steps;
            ASSERT_GT(total_lines, 10);
        }
        const KilledState state{CheckKilledState(wallet_dir.path(), legacy, legacy_bytes)};
        outcomes += tinyformat::format(" %d/%d:%s", kill_after, total_lines,
                                       state.untouched ? "legacy" : state.complete ? "migrated" : "refused");
    }
    std::cout << "killed at lines:" << outcomes << "\n";
}
