// Wallet-wide key lookups, the one-time descriptor cache upgrade, and backups
// of a real wallet file against the chain interface of a regtest node.
#include <wallet/wallet.h>

#include <chainparams.h>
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

// Regtest is selected in SetUp, before a test body makes its first key or wallet. The temporary
// directory belongs to the fixture, so the wallet files of one test never meet those of another.
class KeysTest : public testlib::SigningContextTest
{
protected:
    void SetUp() override { SelectParams(ChainType::REGTEST); }
    testlib::TempDir m_dir;
};

// The seed is 32 copies of one byte, so the same fill gives the same master key on every run and
// two fills, such as 0x01 and 0x02, give two unrelated keys.
CExtKey MasterFromSeed(unsigned char fill)
{
    const std::vector<std::byte> seed(32, std::byte{fill});
    CExtKey master;
    master.SetSeed(seed);
    return master;
}

// Yields the start of a record key as the database holds it: a length byte and then the
// characters. "flags" becomes 6 bytes, 0x05 followed by the five letters.
std::vector<std::byte> Prefix(const std::string& type)
{
    DataStream s;
    s << type;
    return {s.begin(), s.end()};
}

// Reads the flags out of the raw records instead of asking the wallet, so a test can tell a bit
// that reached the database from one set only in memory. Without a flags record the result is 0,
// which looks like a record with every bit clear.
uint64_t StoredFlags(const MockableData& records)
{
    for (const auto& [key, value] : records) {
        // The whole key is compared, not only its start, because the flags key is the type string
        // and nothing more.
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
    // The descriptors share this one master key, which is why GetActiveHDPubKeys later gives a set
    // of one element for this wallet.
    w->SetupDescriptorsFromMasterKey(batch, master);
    return w;
}

// An encrypted wallet file as one written before the last-hardened keys
// were cached: those cache records and the flag bit removed with the bare
// sqlite3 API. Its records go to the test database.
struct OldEncryptedWallet {
    MockableData records;
    // The cache records that were removed.
    std::map<std::string, std::string> removed;
    // The decrypted key itself, so that a test can put it into a loaded wallet without calling
    // Unlock, which would also run the cache upgrade.
    CKeyingMaterial master_key;
};

// Holds the length byte as well as the text. The length differs between record types, so this
// prefix cannot match keys of the shorter type "walletdescriptorcache".
const std::string LH_PREFIX{TypePrefix("walletdescriptorlhcache")};

// rfind with position 0 can match only at the very start of the key, which makes it a "starts
// with" test that does not search the rest.
std::map<std::string, std::string> LastHardenedRecords(const std::map<std::string, std::string>& records)
{
    std::map<std::string, std::string> found;
    for (const auto& [k, v] : records) {
        if (k.rfind(LH_PREFIX, 0) == 0) found.emplace(k, v);
    }
    return found;
}

// Turns the byte keys and values of the mock database into strings, so that its records can be
// compared with == against those read from a file.
std::map<std::string, std::string> LastHardenedRecords(const MockableData& records)
{
    std::map<std::string, std::string> all;
    for (const auto& [k, v] : records) {
        all.emplace(std::string(reinterpret_cast<const char*>(k.data()), k.size()),
                    std::string(reinterpret_cast<const char*>(v.data()), v.size()));
    }
    return LastHardenedRecords(all);
}

// Writes the bytes as a hex blob literal. Zero bytes and quotes pass through unharmed, and the
// comparison with a blob column works, since SQLite never treats text and a blob as equal.
std::string SqlBlob(const std::string& bytes)
{
    return "x'" + HexStr(std::span{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}) + "'";
}

// Creates and encrypts a real wallet, closes it, then edits the closed file in two steps: the
// cache records go, then the flag bit. The order matters: the removed records are collected before
// the delete, and the result is read only after both edits.
OldEncryptedWallet WriteOldEncryptedWallet(const fs::path& dir)
{
    {
        // The inner scope ends the wallet's life before the file is opened through the bare API.
        auto w{MakeWallet("w", OpenWallet(dir))};
        SeedWallet(*w);
        EXPECT_TRUE(w->EncryptWallet(Pass("pass")));
    }
    const fs::path file{dir / "wallet.dat"};
    OldEncryptedWallet old;
    old.removed = LastHardenedRecords(BareRecords(file));
    // substr counts from 1 and, on a blob, counts bytes, so the delete compares exactly as many
    // leading bytes as the prefix has.
    BareRows(file, "DELETE FROM main WHERE substr(key, 1, " + std::to_string(LH_PREFIX.size()) + ") = " + SqlBlob(LH_PREFIX));
    const std::string flags_key{TypePrefix("flags")};
    uint64_t flags;
    DataStream{Bytes(BareRecords(file).at(flags_key))} >> flags;
    DataStream value;
    // Clears this one bit and keeps the others, so the file still loads as a descriptor wallet.
    value << (flags & ~WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
    BareRows(file, "UPDATE main SET value = " + SqlBlob(value.str()) + " WHERE key = " + SqlBlob(flags_key));
    old.records = AsMockData(BareRecords(file));
    old.master_key = OpenMasterKey(ReadRawKeys(file), "pass");
    return old;
}

TEST_F(KeysTest, GetKey)
{
    const CExtKey master{MasterFromSeed(0x01)};
    auto w{KnownWallet(master)};
    const CKeyID known{master.key.GetPubKey().GetID()};
    // The wallet keeps the master private key itself, so the key's own id finds it; no child key
    // is derived for this.
    EXPECT_EQ(w->GetKey(known), master.key);
    EXPECT_EQ(w->GetKey(CKeyID{uint160{std::vector<unsigned char>(20, 0xab)}}), std::nullopt);

    // Encrypted: nothing while locked, the key once unlocked.
    w->SetWalletFlag(WALLET_FLAG_BLANK); // keeps the managers as they are
    ASSERT_TRUE(w->EncryptWallet(Pass("pass")));
    EXPECT_EQ(w->GetKey(known), std::nullopt);
    ASSERT_TRUE(w->Unlock(Pass("pass")));
    EXPECT_EQ(w->GetKey(known), master.key);

    // Eight managers hold each key; the first one visited cannot decrypt
    // its copy, so the answer comes from another.
    const OldEncryptedWallet old{WriteOldEncryptedWallet(m_dir.path() / "old")};
    auto loaded{Reload(std::make_unique<MockableDatabase>(old.records))};
    LOCK(loaded->m_wallet_mutex);
    // Set directly and not through Unlock, so the keys can be decrypted while the old records stay
    // as they are.
    loaded->m_master_key_material = old.master_key;
    auto* first{dynamic_cast<DescriptorScriptPubKeyMan*>(*loaded->CollectAllScriptPubKeyMans().begin())};
    LOCK(first->m_desc_mutex);
    // Taken by value and before the next step, so the right key is still at hand after the
    // manager's own copy has been replaced.
    const auto first_keys{first->GetKeys()};
    ASSERT_EQ(first_keys.size(), 1u);
    const auto& [key_id, key] = *first_keys.begin();
    // 48 bytes is the length a 32-byte key has after AES-CBC padding (32 + 16), so the entry has a
    // normal size and fails only when it is decrypted.
    ASSERT_TRUE(first->AddCryptedKey(key_id, key.GetPubKey(), std::vector<unsigned char>(48, 0x33)));
    EXPECT_EQ(first->GetKey(key_id), std::nullopt);
    EXPECT_EQ(loaded->GetKey(key_id), key);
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
    // Only the external BECH32M slot moves here. Seven slots still use the first key, so both keys
    // are reported.
    w->SetupDescriptorScriptPubKeyMan(batch, other, OutputType::BECH32M, false);
    EXPECT_EQ(w->GetActiveHDPubKeys(), (std::set<CExtPubKey>{master.Neuter(), other.Neuter()}));
    w->SetupDescriptorScriptPubKeyMan(batch, other, OutputType::BECH32M, true);
    // Together with the two BECH32M calls above, these three types in both directions make 2 + 6 =
    // 8 slots, so no active manager is left on the first key.
    for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32}) {
        for (const bool internal : {false, true}) w->SetupDescriptorScriptPubKeyMan(batch, other, type, internal);
    }
    EXPECT_EQ(w->GetActiveHDPubKeys(), std::set<CExtPubKey>{other.Neuter()});
}

TEST_F(KeysTest, CacheUpgradeWaitsForTheUnlockAndRunsOnce)
{
    const OldEncryptedWallet old{WriteOldEncryptedWallet(m_dir.path() / "w")};
    // One last-hardened record for each of the 16 managers that the reload below finds.
    ASSERT_EQ(old.removed.size(), 16u);
    auto db{std::make_unique<MockableDatabase>(old.records)};
    // The wallet takes ownership of the database in the next step; this pointer stays usable for
    // as long as the wallet lives.
    auto* mock{db.get()};
    auto w{Reload(std::move(db))};
    ASSERT_EQ(w->m_spk_managers.size(), 16u);

    EXPECT_TRUE(w->IsLocked());
    // On a locked wallet the call returns without an error and without writing, because deriving
    // the hardened keys needs the private keys.
    w->UpgradeDescriptorCache();
    EXPECT_FALSE(w->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    EXPECT_TRUE(LastHardenedRecords(mock->m_records).empty());

    ASSERT_TRUE(w->Unlock(Pass("pass")));
    EXPECT_TRUE(w->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    EXPECT_TRUE(StoredFlags(mock->m_records) & WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
    // Exactly the records the wallet wrote when it was set up.
    EXPECT_EQ(LastHardenedRecords(mock->m_records), old.removed);

    // With the flag set, neither a direct call nor another lock and unlock may change a single
    // record.
    const MockableData after{mock->m_records};
    w->UpgradeDescriptorCache();
    w->LockWallet();
    ASSERT_TRUE(w->Unlock(Pass("pass")));
    EXPECT_EQ(mock->m_records, after);
}

TEST_F(KeysTest, RefusedCacheWriteThrowsAndLeavesTheFlagClear)
{
    const OldEncryptedWallet old{WriteOldEncryptedWallet(m_dir.path() / "w")};
    auto db{std::make_unique<MockableDatabase>(old.records)};
    auto* mock{db.get()};
    auto w{Reload(std::move(db))};
    // Only writes of this record type are refused. The flags record could still be written, so a
    // clear flag afterwards shows that it is not set when a cache write fails.
    mock->Refuse(MockCall::WRITE, Prefix("walletdescriptorlhcache"));
    try {
        w->Unlock(Pass("pass"));
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "UpgradeDescriptorCache: writing cache items failed");
    }
    EXPECT_FALSE(w->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    EXPECT_FALSE(StoredFlags(mock->m_records) & WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
    // Tried again once the database takes it, for every descriptor.
    mock->Allow(MockCall::WRITE);
    // This direct call does its work, though a locked wallet would skip it: the throw came after
    // the wallet had been unlocked, and it stayed so.
    w->UpgradeDescriptorCache();
    EXPECT_TRUE(w->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    EXPECT_EQ(LastHardenedRecords(mock->m_records), old.removed);
}

// Exists for its constructor alone. Base classes are constructed in the order they are listed, so
// the chain is selected before IndexFixture is built; SetUp would run too late for that.
struct RegtestParamsFirst {
    RegtestParamsFirst() { SelectParams(ChainType::REGTEST); }
};

class BackupTest : public testlib::SigningContextTest, public RegtestParamsFirst, public indextest::IndexFixture
{
protected:
    void SetUp() override { m_chain = Chain(); }
    // The wallets get this as a raw pointer. They are locals of the test bodies, so the fixture
    // member outlives them.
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
    // Equality covers the best block record too, so the backup must have written it to the source
    // before copying.
    EXPECT_EQ(BareRecords(copy), source);
    CBlockLocator locator;
    DataStream{Bytes(source.at(TypePrefix("bestblock_nomerkle")))} >> locator;
    EXPECT_EQ(locator.vHave, std::vector<uint256>{m_chain->getBlockHash(0)});
    EXPECT_EQ(OpenMasterKey(ReadRawKeys(copy), "pass").size(), 32u);

    // Loaded, the copy is the same wallet: same managers, same next addresses.
    auto original{Reload(m_dir.path() / "w")};
    auto restored{Reload(copy.parent_path())};
    EXPECT_TRUE(restored->IsLocked());
    LOCK(original->m_wallet_mutex);
    LOCK(restored->m_wallet_mutex);
    ASSERT_EQ(restored->m_spk_managers.size(), original->m_spk_managers.size());
    for (const auto& [id, _] : original->m_spk_managers) EXPECT_TRUE(restored->m_spk_managers.contains(id));
    for (const bool internal : {false, true}) {
        for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32, OutputType::BECH32M}) {
            ScriptPubKeyMan* a{original->FindActiveScriptPubKeyMan(type, internal)};
            ScriptPubKeyMan* b{restored->FindActiveScriptPubKeyMan(type, internal)};
            ASSERT_TRUE(a && b);
            EXPECT_EQ(a->GetID(), b->GetID());
            // Two draws for each slot: the first compares the stored next index, the second shows
            // that both wallets move on from it alike.
            for (int i{0}; i < 2; ++i) {
                const auto da{a->GetNewDestination(type)};
                const auto db{b->GetNewDestination(type)};
                ASSERT_TRUE(da && db);
                EXPECT_EQ(*da, *db);
            }
        }
    }
}

TEST_F(BackupTest, UnwritableDestinationsFail)
{
    auto w{MakeWallet("w", OpenWallet(m_dir.path() / "w"), m_chain.get())};
    SeedWallet(*w);
    fs::create_directories(m_dir.path() / "a_directory" / "inside");
    // The first path lacks its parent directory; the second is a directory with something in it.
    // The checks below make sure that the backup neither creates the one nor removes the other.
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
        // launch::async forces a separate thread. With the default policy the call might be put
        // off until get(), and nothing would wait beside the open transaction.
        backup = std::async(std::launch::async, [&] {
            // The kernel's thread id, which std::thread::id does not give, is passed out so that
            // the main thread can watch whether this one is asleep.
            tid.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
            return w->BackupWallet(fs::PathToUtf8(copy));
        });
        // Its locator write and its copy wait for the write permit.
        EXPECT_TRUE(WaitUntilSleeping(tid.get_future().get(), backup)) << "the backup did not wait";
        // Written while the backup waits. A copy holding 41 would have been taken inside the
        // transaction; only one taken after the commit can hold 42.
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
