// Wallet-wide key lookups, the one-time descriptor cache upgrade, and backups
// of a real wallet file against the chain interface of a regtest node.
#include <wallet/wallet.h>

#include <chainparams.h>
#include <hash.h>
#include <key.h>
#include <script/descriptor.h>

#include <lib/signing.h>
#include <lib/tempdir.h>
#include <node/index_fixture.h>

#include "encrypt_fixture.h"
#include "mockdb.h"
#include "sqlite_files.h"

#include <gtest/gtest.h>

#include <future>
#include <sys/syscall.h>
#include <unistd.h>

using namespace wallet;
using namespace wallettest;
using namespace std::chrono_literals;

namespace {

class KeysTest : public testlib::SigningContextTest
{
protected:
    void SetUp() override { SelectParams(ChainType::REGTEST); }
    testlib::TempDir m_dir;
};

CExtKey MasterFromSeed(unsigned char fill)
{
    const std::vector<std::byte> seed(32, std::byte{fill});
    CExtKey master;
    master.SetSeed(seed);
    return master;
}

std::vector<std::byte> Prefix(const std::string& type)
{
    DataStream s;
    s << type;
    return {s.begin(), s.end()};
}

int CountType(const MockableData& records, const std::string& type)
{
    const auto prefix{Prefix(type)};
    int n{0};
    for (const auto& [key, _] : records) n += key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
    return n;
}

uint64_t StoredFlags(const MockableData& records)
{
    for (const auto& [key, value] : records) {
        if (std::vector<std::byte>(key.begin(), key.end()) != Prefix("flags")) continue;
        DataStream s{value};
        uint64_t flags;
        s >> flags;
        return flags;
    }
    return 0;
}

// A wallet whose descriptors come from one known master key, keys plain.
std::shared_ptr<CWallet> KnownWallet(const CExtKey& master, std::unique_ptr<WalletDatabase> db = std::make_unique<MockableDatabase>())
{
    auto w{MakeWallet("", std::move(db))};
    LOCK(w->m_wallet_mutex);
    w->m_key_pool_target = 5;
    w->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
    WalletBatch batch{w->GetDatabase()};
    w->SetupDescriptorsFromMasterKey(batch, master);
    return w;
}

// The managers of source rebuilt in a wallet that is encrypted under
// master_key and locked, as a file written before the last-hardened keys
// were cached loads: the caches without those keys, the flag clear.
// spoil_first: the first manager visited holds a wrong encrypted secret.
std::shared_ptr<CWallet> LoadedWithoutLastHardened(CWallet& source, const CKeyingMaterial& master_key,
                                                   std::unique_ptr<MockableDatabase> db, bool spoil_first = false)
{
    auto w{MakeWallet("", std::move(db))};
    LOCK(w->m_wallet_mutex);
    w->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    CMasterKey record;
    record.vchKeySalt.assign(8, 0x09);
    EXPECT_TRUE(EncryptMasterKey(Pass("pass"), master_key, record));
    w->LoadMasterKey(1, record);
    LOCK(source.m_wallet_mutex);
    for (const auto& [id, spkm] : source.m_spk_managers) {
        auto* from{dynamic_cast<DescriptorScriptPubKeyMan*>(spkm.get())};
        LOCK(from->m_desc_mutex);
        WalletDescriptor desc{from->GetWalletDescriptor()};
        DescriptorCache cache;
        for (const auto& [i, xpub] : desc.cache.GetCachedParentExtPubKeys()) cache.CacheParentExtPubKey(i, xpub);
        for (const auto& [i, by_der] : desc.cache.GetCachedDerivedExtPubKeys()) {
            for (const auto& [der, xpub] : by_der) cache.CacheDerivedExtPubKey(i, der, xpub);
        }
        EXPECT_FALSE(desc.cache.GetCachedLastHardenedExtPubKeys().empty());
        desc.cache = DescriptorCache{};
        auto& to{w->LoadDescriptorScriptPubKeyMan(id, desc)};
        to.LoadCache(cache);
        for (const auto& [key_id, key] : from->GetKeys()) {
            const CPubKey pubkey{key.GetPubKey()};
            std::vector<unsigned char> crypted;
            EXPECT_TRUE(EncryptSecret(master_key, CKeyingMaterial{key.begin(), key.end()},
                                      Hash(std::span{pubkey.data(), pubkey.size()}), crypted));
            to.AddCryptedKey(key_id, pubkey, crypted);
        }
    }
    if (spoil_first) {
        auto* first{dynamic_cast<DescriptorScriptPubKeyMan*>(*w->CollectAllScriptPubKeyMans().begin())};
        const CPubKey pubkey{ManagerKeys(source).front().GetPubKey()};
        first->AddCryptedKey(pubkey.GetID(), pubkey, std::vector<unsigned char>(48, 0x33));
    }
    return w;
}

TEST_F(KeysTest, GetKey)
{
    const CExtKey master{MasterFromSeed(0x01)};
    auto w{KnownWallet(master)};
    const CKeyID known{master.key.GetPubKey().GetID()};
    EXPECT_EQ(w->GetKey(known), master.key);
    EXPECT_EQ(w->GetKey(CKeyID{uint160{std::vector<unsigned char>(20, 0xab)}}), std::nullopt);

    // Encrypted: nothing while locked, the key once unlocked.
    w->SetWalletFlag(WALLET_FLAG_BLANK); // keeps the managers as they are
    ASSERT_TRUE(w->EncryptWallet(Pass("pass")));
    EXPECT_EQ(w->GetKey(known), std::nullopt);
    ASSERT_TRUE(w->Unlock(Pass("pass")));
    EXPECT_EQ(w->GetKey(known), master.key);

    // Eight managers hold the key; the first one visited cannot decrypt
    // its copy, so the answer comes from the next.
    const CKeyingMaterial master_key(32, 0x24);
    auto spoiled{LoadedWithoutLastHardened(*KnownWallet(master), master_key, std::make_unique<MockableDatabase>(), true)};
    spoiled->m_master_key_material = master_key;
    EXPECT_EQ(spoiled->GetKey(known), master.key);
}

TEST_F(KeysTest, ActiveHDPubKeys)
{
    const CExtKey master{MasterFromSeed(0x01)};
    auto w{KnownWallet(master)};
    LOCK(w->m_wallet_mutex);
    EXPECT_EQ(w->GetActiveHDPubKeys(), std::set<CExtPubKey>{master.Neuter()});

    // One slot moves to another key; the managers no longer active drop out.
    const CExtKey other{MasterFromSeed(0x02)};
    WalletBatch batch{w->GetDatabase()};
    w->SetupDescriptorScriptPubKeyMan(batch, other, OutputType::BECH32M, false);
    EXPECT_EQ(w->GetActiveHDPubKeys(), (std::set<CExtPubKey>{master.Neuter(), other.Neuter()}));
    w->SetupDescriptorScriptPubKeyMan(batch, other, OutputType::BECH32M, true);
    for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32}) {
        for (const bool internal : {false, true}) w->SetupDescriptorScriptPubKeyMan(batch, other, type, internal);
    }
    EXPECT_EQ(w->GetActiveHDPubKeys(), std::set<CExtPubKey>{other.Neuter()});
}

TEST_F(KeysTest, CacheUpgradeWaitsForTheUnlockAndRunsOnce)
{
    auto source{KnownWallet(MasterFromSeed(0x03))};
    const CKeyingMaterial master_key(32, 0x42);
    auto db{std::make_unique<MockableDatabase>()};
    auto* mock{db.get()};
    auto w{LoadedWithoutLastHardened(*source, master_key, std::move(db))};
    ASSERT_EQ(w->m_spk_managers.size(), 8u);

    w->UpgradeDescriptorCache();
    EXPECT_FALSE(w->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    EXPECT_EQ(CountType(mock->m_records, "walletdescriptorlhcache"), 0);

    ASSERT_TRUE(w->Unlock(Pass("pass")));
    EXPECT_TRUE(w->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    EXPECT_TRUE(StoredFlags(mock->m_records) & WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
    // One last-hardened key per descriptor, the one the source had.
    EXPECT_EQ(CountType(mock->m_records, "walletdescriptorlhcache"), 8);
    for (const auto& [id, spkm] : w->m_spk_managers) {
        auto* desc{dynamic_cast<DescriptorScriptPubKeyMan*>(spkm.get())};
        auto* orig{dynamic_cast<DescriptorScriptPubKeyMan*>(source->m_spk_managers.at(id).get())};
        LOCK(desc->m_desc_mutex);
        LOCK(orig->m_desc_mutex);
        EXPECT_EQ(desc->GetWalletDescriptor().cache.GetCachedLastHardenedExtPubKeys(),
                  orig->GetWalletDescriptor().cache.GetCachedLastHardenedExtPubKeys());
    }

    const MockableData after{mock->m_records};
    w->UpgradeDescriptorCache();
    w->LockWallet();
    ASSERT_TRUE(w->Unlock(Pass("pass")));
    EXPECT_EQ(mock->m_records, after);
}

TEST_F(KeysTest, RefusedCacheWriteThrowsAndLeavesTheFlagClear)
{
    auto source{KnownWallet(MasterFromSeed(0x03))};
    const CKeyingMaterial master_key(32, 0x42);
    auto db{std::make_unique<MockableDatabase>()};
    auto* mock{db.get()};
    auto w{LoadedWithoutLastHardened(*source, master_key, std::move(db))};
    mock->Refuse(MockCall::WRITE, Prefix("walletdescriptorlhcache"));
    try {
        w->Unlock(Pass("pass"));
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "UpgradeDescriptorCache: writing cache items failed");
    }
    EXPECT_FALSE(w->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    EXPECT_FALSE(StoredFlags(mock->m_records) & WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
    // Tried again once the database takes it.
    mock->Allow(MockCall::WRITE);
    w->UpgradeDescriptorCache();
    EXPECT_TRUE(w->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    EXPECT_EQ(CountType(mock->m_records, "walletdescriptorlhcache"), 8);
}

struct RegtestParamsFirst {
    RegtestParamsFirst() { SelectParams(ChainType::REGTEST); }
};

class BackupTest : public testlib::SigningContextTest, public RegtestParamsFirst, public indextest::IndexFixture
{
protected:
    void SetUp() override { m_chain = Chain(); }
    std::unique_ptr<interfaces::Chain> m_chain;
    testlib::TempDir m_dir;
};

TEST_F(BackupTest, CopyHoldsTheBestBlockAndEveryRecord)
{
    const fs::path copy{m_dir.path() / "copy" / "wallet.dat"};
    fs::create_directories(copy.parent_path());
    {
        auto w{MakeWallet("w", OpenWallet(m_dir.path() / "w"), m_chain.get())};
        SeedWallet(*w);
        ASSERT_TRUE(w->EncryptWallet(Pass("pass")));
        // In memory only: the backup writes it.
        w->m_last_block_processed_hash = m_chain->getBlockHash(0);
        w->m_last_block_processed_height = 0;
        ASSERT_TRUE(w->BackupWallet(fs::PathToUtf8(copy)));
    }
    const auto source{BareRecords(m_dir.path() / "w" / "wallet.dat")};
    EXPECT_EQ(BareRecords(copy), source);
    CBlockLocator locator;
    DataStream{Bytes(source.at(TypePrefix("bestblock_nomerkle")))} >> locator;
    EXPECT_EQ(locator.vHave, std::vector<uint256>{m_chain->getBlockHash(0)});
    EXPECT_EQ(OpenMasterKey(ReadRawKeys(copy), "pass").size(), 32u);
}

TEST_F(BackupTest, UnwritableDestinationsFail)
{
    auto w{MakeWallet("w", OpenWallet(m_dir.path() / "w"), m_chain.get())};
    SeedWallet(*w);
    fs::create_directories(m_dir.path() / "a_directory" / "inside");
    const std::string destinations[]{
        fs::PathToUtf8(m_dir.path() / "missing" / "wallet.dat"),
        fs::PathToUtf8(m_dir.path() / "a_directory"),
    };
    for (const std::string& dest : destinations) EXPECT_FALSE(w->BackupWallet(dest)) << dest;
    EXPECT_FALSE(fs::exists(m_dir.path() / "missing"));
    EXPECT_TRUE(fs::exists(m_dir.path() / "a_directory" / "inside"));
    // Closed, there is nothing to copy.
    w->Close();
    EXPECT_FALSE(w->BackupWallet(fs::PathToUtf8(m_dir.path() / "closed.dat")));
}

TEST_F(BackupTest, BackupWaitsForAnotherThreadsTransaction)
{
    auto w{MakeWallet("w", OpenWallet(m_dir.path() / "w"), m_chain.get())};
    SeedWallet(*w);
    w->m_last_block_processed_hash = m_chain->getBlockHash(0);
    w->m_last_block_processed_height = 0;
    const fs::path copy{m_dir.path() / "copy.dat"};
    WalletBatch batch{w->GetDatabase()};
    std::future<bool> backup;
    std::promise<pid_t> tid;
    {
        ASSERT_TRUE(batch.TxnBegin());
        ASSERT_TRUE(batch.WriteOrderPosNext(41));
        backup = std::async(std::launch::async, [&] {
            tid.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
            return w->BackupWallet(fs::PathToUtf8(copy));
        });
        // Its locator write and its copy wait for the write permit.
        EXPECT_TRUE(WaitUntilSleeping(tid.get_future().get(), backup)) << "the backup did not wait";
        ASSERT_TRUE(batch.WriteOrderPosNext(42));
        ASSERT_TRUE(batch.TxnCommit());
    }
    ASSERT_EQ(backup.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(backup.get());
    w.reset();
    const auto records{BareRecords(copy)};
    DataStream pos{Bytes(records.at(TypePrefix("orderposnext")))};
    int64_t value;
    pos >> value;
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(records.contains(TypePrefix("bestblock_nomerkle")));
}

} // namespace
