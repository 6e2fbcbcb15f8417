// Encrypting, unlocking, locking and re-keying a wallet: on real SQLite files
// read back with the bare sqlite3 API and scanned for plain secrets, and
// with refused database calls on the test database.
#include <wallet/wallet.h>

#include <chainparams.h>
#include <logging.h>
#include <script/descriptor.h>

#include <lib/logcapture.h>
#include <lib/signing.h>
#include <lib/tempdir.h>

#include "encrypt_fixture.h"
#include "mockdb.h"
#include "sqlite_files.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include <sys/syscall.h>
#include <unistd.h>

using namespace wallet;
using namespace wallettest;

namespace {

// Googletest builds a new fixture object for each test, so each gets its own m_dir and the fixed
// directory name "w" never meets files of another test in this class.
class EncryptTest : public testlib::SigningContextTest
{
protected:
    void SetUp() override { SelectParams(ChainType::REGTEST); }
    fs::path Dir() const { return m_dir.path() / "w"; }
    fs::path File() const { return Dir() / "wallet.dat"; }
    testlib::TempDir m_dir;
};

// Returns ids, not pointers, so that the sets can be compared between two wallet objects, as
// before the close and after Reload. It takes m_wallet_mutex itself.
std::set<uint256> ActiveIds(const CWallet& w)
{
    std::set<uint256> ids;
    LOCK(w.m_wallet_mutex);
    for (ScriptPubKeyMan* spkm : w.CollectActiveScriptPubKeyMans()) ids.insert(spkm->GetID());
    return ids;
}

// The callback copies the key out so that it can be compared later, even after the wallet has
// locked. If the callback is not run, the result is empty.
wallet::CKeyingMaterial MasterKeyOf(const CWallet& w)
{
    CKeyingMaterial copy;
    w.WithEncryptionKey([&](const CKeyingMaterial& key) {
        copy = key;
        return true;
    });
    return copy;
}

int CountType(const MockableData& records, const std::string& type)
{
    const std::string prefix{TypePrefix(type)};
    int n{0};
    for (const auto& [key, _] : records) {
        // rfind with position 0 can match only at the start of the key, so this is a starts-with
        // test; the comparison adds 0 or 1 to the count.
        n += std::string(reinterpret_cast<const char*>(key.data()), key.size()).rfind(prefix, 0) == 0;
    }
    return n;
}

// Checks the same encryption three times: through the live wallet, through the raw file once that
// wallet is closed, and through a reloaded wallet. The inner block exists to destroy the first
// wallet before the file is read.
TEST_F(EncryptTest, SeededWalletEndsEncryptedLockedWithEightNewManagersAndNoPlainSecretOnDisk)
{
    // Maps a printable name to the secret's plain bytes. It is declared outside the block because
    // the files are scanned again after the wallet is closed.
    std::map<std::string, std::string> secrets{{"passphrase", "correct horse battery"}};
    std::set<uint256> old_ids, new_ids;
    {
        auto w{MakeWallet("w", OpenWallet(Dir()))};
        SeedWallet(*w);
        // The old keys are collected before encryption, while the wallet still gives them out
        // without a passphrase.
        AddKeySecrets(secrets, ManagerKeys(*w), "old");
        // The scan sees plain keys where they are.
        EXPECT_FALSE(FindSecrets(Dir(), secrets).empty());
        old_ids = ActiveIds(*w);
        int signals{0};
        w->NotifyLockStatusChanged.connect([&](CWallet*) { ++signals; });
        testlib::LogCapture log;
        ASSERT_TRUE(w->EncryptWallet(Pass("correct horse battery")));
        const std::string lines{log.Take()};
        std::smatch m;
        ASSERT_TRUE(std::regex_search(lines, m, std::regex{R"(\[w\] Encrypting Wallet with an nDeriveIterations of (\d+)\n)"})) << lines;
        EXPECT_GE(std::stoul(m[1]), 25000u);
        EXPECT_EQ(lines.find("remnants"), std::string::npos) << lines;
        // The number of signals during encryption is left open; at least one must come.
        EXPECT_GT(signals, 0);

        EXPECT_TRUE(w->HasMasterKeys());
        EXPECT_TRUE(w->IsLocked());
        new_ids = ActiveIds(*w);
        EXPECT_EQ(new_ids.size(), 8u);
        for (const uint256& id : new_ids) EXPECT_FALSE(old_ids.contains(id));
        // The 8 old managers are kept beside the 8 new ones: 8 + 8 = 16. Only the new ones are
        // active.
        EXPECT_EQ(w->m_spk_managers.size(), 16u);
        // The wallet is locked here, so no manager gives up a key; the same call returns 16 keys
        // after the unlock below.
        EXPECT_TRUE(ManagerKeys(*w).empty());

        // The files as they are the moment the call returns.
        ASSERT_TRUE(w->Unlock(Pass("correct horse battery")));
        // The new managers' keys exist only since the encryption and can be read only while
        // unlocked, so they join the search list here, before the wallet is locked again.
        AddKeySecrets(secrets, ManagerKeys(*w), "new");
        const CKeyingMaterial master{MasterKeyOf(*w)};
        secrets["master key"] = AsText(master);
        EXPECT_EQ(ManagerKeys(*w).size(), 16u);
        EXPECT_TRUE(w->LockWallet());
        // The passphrase; the first seed's key; both seeds' keys, since the
        // old managers stay; the master key. Each key twice, plain and DER.
        EXPECT_EQ(secrets.size(), 1u + 2 + 4 + 1);
        // Comparing with an empty vector, rather than calling empty(), makes a failure print what
        // was found.
        EXPECT_EQ(FindSecrets(Dir(), secrets), std::vector<std::string>{});

        // Once is all.
        EXPECT_FALSE(w->EncryptWallet(Pass("another")));
        // The refused second encryption must not have changed anything: its passphrase opens
        // nothing, and the first one still yields the same master key.
        EXPECT_FALSE(w->Unlock(Pass("another")));
        EXPECT_TRUE(w->Unlock(Pass("correct horse battery")));
        EXPECT_EQ(MasterKeyOf(*w), master);
    }
    // The same scan again with the wallet object gone, so that what the close leaves in the
    // directory is covered too.
    EXPECT_EQ(FindSecrets(Dir(), secrets), std::vector<std::string>{});
    const RawKeys raw{ReadRawKeys(File())};
    ASSERT_EQ(raw.master_keys.size(), 1u);
    EXPECT_EQ(raw.master_keys.begin()->first, 1u);
    EXPECT_GE(raw.master_keys.begin()->second.nDeriveIterations, 25000u);
    EXPECT_EQ(raw.master_keys.begin()->second.vchKeySalt.size(), 8u);
    EXPECT_TRUE(raw.plain.empty());
    EXPECT_EQ(raw.crypted.size(), 16u);
    // Derives the master key from the file's record and the passphrase alone, without a wallet.
    // The length is asserted before DecryptAll uses the key; with a wrong passphrase OpenMasterKey
    // returns an empty key.
    const CKeyingMaterial master{OpenMasterKey(raw, "correct horse battery")};
    ASSERT_EQ(master.size(), 32u);
    EXPECT_EQ(DecryptAll(raw, master).size(), 16u);
    EXPECT_TRUE(OpenMasterKey(raw, "another").empty());

    auto w{Reload(Dir())};
    EXPECT_TRUE(w->IsLocked());
    // The switch to the new managers must have been stored, not just made in memory: the reloaded
    // wallet has the same active ids.
    EXPECT_EQ(ActiveIds(*w), new_ids);
    EXPECT_EQ(w->m_spk_managers.size(), 16u);
    EXPECT_FALSE(w->Unlock(Pass("another")));
    ASSERT_TRUE(w->Unlock(Pass("correct horse battery")));
    EXPECT_EQ(MasterKeyOf(*w), master);
    EXPECT_EQ(ManagerKeys(*w).size(), 16u);
}

TEST_F(EncryptTest, BlankWalletGetsNoManagers)
{
    auto w{MakeWallet("", std::make_unique<MockableDatabase>())};
    SeedWallet(*w, 5, WALLET_FLAG_BLANK);
    ASSERT_TRUE(w->EncryptWallet(Pass("pass")));
    EXPECT_TRUE(w->m_spk_managers.empty());
    EXPECT_TRUE(w->IsLocked());
    // Encryption gives a seeded wallet new managers, but a blank one stays blank: the flag
    // survives and no manager appears.
    EXPECT_TRUE(w->IsWalletFlagSet(WALLET_FLAG_BLANK));
    EXPECT_TRUE(w->Unlock(Pass("pass")));
}

TEST_F(EncryptTest, UnlockAndLock)
{
    auto w{MakeWallet("", std::make_unique<MockableDatabase>())};
    SeedWallet(*w);
    int signals{0};
    w->NotifyLockStatusChanged.connect([&](CWallet*) { ++signals; });
    // Unencrypted: nothing to lock, nothing emitted.
    EXPECT_FALSE(w->LockWallet());
    EXPECT_EQ(signals, 0);
    EXPECT_FALSE(w->Unlock(Pass("any")));

    ASSERT_TRUE(w->EncryptWallet(Pass("right")));
    // Encryption emits signals of its own, so the count starts afresh. From here failed unlocks
    // add nothing, while lock, unlock and lock bring it to 1, 2 and 3.
    signals = 0;
    EXPECT_FALSE(w->Unlock(Pass("wrong")));
    EXPECT_FALSE(w->Unlock(Pass("")));
    EXPECT_TRUE(w->IsLocked());
    EXPECT_EQ(signals, 0);

    EXPECT_TRUE(w->LockWallet()); // already locked: still true, still emits
    EXPECT_EQ(signals, 1);
    EXPECT_TRUE(w->Unlock(Pass("right")));
    EXPECT_FALSE(w->IsLocked());
    EXPECT_EQ(signals, 2);
    EXPECT_FALSE(ManagerKeys(*w).empty());
    EXPECT_TRUE(w->LockWallet());
    EXPECT_TRUE(w->IsLocked());
    EXPECT_EQ(signals, 3);
    EXPECT_TRUE(ManagerKeys(*w).empty());
}

TEST_F(EncryptTest, MasterKeyOfTheWrongLengthNeverUnlocks)
{
    // A record of one round, so that wrong passphrases are cheap to try:
    // about one in 256 passes the padding check and decrypts to 47 bytes.
    auto w{MakeWallet("", std::make_unique<MockableDatabase>())};
    SeedWallet(*w, 5, WALLET_FLAG_BLANK);
    // 32 bytes are padded to 48 when encrypted. A wrong key whose decrypted last byte happens to
    // be 0x01 passes as one byte of padding, which leaves 48 - 1 = 47 bytes.
    const CKeyingMaterial master(32, 0x5a);
    CMasterKey record;
    record.vchKeySalt.assign(8, 0x01);
    record.nDeriveIterations = 1;
    KeyCrypter crypter;
    // The salt and the single round must equal those in the record, or "right" would derive
    // another key at the unlock.
    ASSERT_TRUE(crypter.SetKeyFromPassphrase(Pass("right"), record.vchKeySalt, 1, 0));
    ASSERT_TRUE(crypter.Encrypt(master, record.vchEncryptedKey));
    // Puts the handmade record straight into the wallet, which makes it encrypted without running
    // EncryptWallet and its much higher round count.
    w->LoadMasterKey(1, record);

    std::optional<std::string> lucky;
    // At about one hit in 256 tries, 100000 tries would give some 390 hits, so finding none is
    // practically impossible. Salt, key and candidates are fixed, so each run finds the same one.
    for (int i{0}; i < 100000 && !lucky; ++i) {
        CKeyingMaterial out;
        if (DecryptMasterKey(Pass("wrong" + std::to_string(i)), record, out)) lucky = "wrong" + std::to_string(i);
    }
    ASSERT_TRUE(lucky);
    // DecryptMasterKey has just accepted this passphrase, so its success alone cannot be what
    // unlocks the wallet; the 47-byte result has to be refused.
    EXPECT_FALSE(w->Unlock(Pass(*lucky)));
    EXPECT_TRUE(w->IsLocked());
    EXPECT_TRUE(w->Unlock(Pass("right")));
    EXPECT_EQ(MasterKeyOf(*w), master);
}

TEST_F(EncryptTest, ChangePassphrase)
{
    {
        auto w{MakeWallet("w", OpenWallet(Dir()))};
        SeedWallet(*w);
        ASSERT_TRUE(w->EncryptWallet(Pass("one")));
        // Unlocks only to copy the master key, then locks again, because the next steps need a
        // locked wallet. The lambda uses EXPECT_TRUE since ASSERT_TRUE returns without a value and
        // would not compile in it.
        const CKeyingMaterial master{[&] {
            EXPECT_TRUE(w->Unlock(Pass("one")));
            const CKeyingMaterial key{MasterKeyOf(*w)};
            w->LockWallet();
            return key;
        }()};

        // Wrong old passphrase: false, still locked, and no failed write.
        bool write_failed{true};
        // write_failed starts as true, so finding it false afterwards proves that the call set it.
        EXPECT_FALSE(w->ChangePassphrase(Pass("none"), Pass("two"), &write_failed));
        EXPECT_FALSE(write_failed);
        EXPECT_TRUE(w->IsLocked());
        // Locked before, locked after.
        EXPECT_TRUE(w->ChangePassphrase(Pass("one"), Pass("two")));
        EXPECT_TRUE(w->IsLocked());
        // Unlocked before, unlocked after, with the new passphrase only.
        ASSERT_TRUE(w->Unlock(Pass("two")));
        testlib::LogCapture log;
        EXPECT_TRUE(w->ChangePassphrase(Pass("two"), Pass("three")));
        std::smatch m;
        const std::string lines{log.Take()};
        ASSERT_TRUE(std::regex_search(lines, m, std::regex{R"(\[w\] Wallet passphrase changed to an nDeriveIterations of (\d+)\n)"})) << lines;
        EXPECT_GE(std::stoul(m[1]), 25000u);
        EXPECT_FALSE(w->IsLocked());
        // A new passphrase only wraps the same master key again. The encrypted keys depend on the
        // master key, so they remain readable without being rewritten.
        EXPECT_EQ(MasterKeyOf(*w), master);
        w->LockWallet();
        EXPECT_FALSE(w->Unlock(Pass("one")));
        EXPECT_FALSE(w->Unlock(Pass("two")));
        EXPECT_TRUE(w->Unlock(Pass("three")));
        EXPECT_EQ(MasterKeyOf(*w), master);
    }
    // The file holds the last record, under the same master key.
    const RawKeys raw{ReadRawKeys(File())};
    EXPECT_TRUE(OpenMasterKey(raw, "two").empty());
    const CKeyingMaterial master{OpenMasterKey(raw, "three")};
    ASSERT_EQ(master.size(), 32u);
    // All 16 keys in the file still open with the master key recovered through the last
    // passphrase.
    EXPECT_EQ(DecryptAll(raw, master).size(), 16u);
    auto w{Reload(Dir())};
    EXPECT_TRUE(w->IsLocked());
    EXPECT_FALSE(w->Unlock(Pass("two")));
    EXPECT_TRUE(w->Unlock(Pass("three")));
}

// The lock state a passphrase change keeps is the one it finds holding its
// locks: another thread's lock or unlock just before it stands afterwards.
TEST_F(EncryptTest, ChangePassphraseKeepsALockOrUnlockJustBeforeIt)
{
    auto w{MakeWallet("w", OpenWallet(Dir()))};
    SeedWallet(*w);
    ASSERT_TRUE(w->EncryptWallet(Pass("p0")));
    // Numbers the passphrases across both rounds: the first changes p0 to p1, the second p1 to p2.
    int n{0};
    for (const bool relock : {true, false}) {
        const SecureString old_pass{Pass("p" + std::to_string(n))};
        // The increment must come after old_pass has been built from n, as it does here; the next
        // round then starts from the passphrase just set.
        const SecureString new_pass{Pass("p" + std::to_string(++n))};
        if (relock) {
            ASSERT_TRUE(w->Unlock(old_pass));
        } else {
            // The first round ended locked, so the wallet is normally locked already; LockWallet
            // returns true then as well.
            ASSERT_TRUE(w->LockWallet());
        }
        // Declared outside the lock's scope on purpose. The destructor of a future from std::async
        // waits for its thread, so destroying it while the lock is held would wait for a thread
        // that needs that lock.
        std::future<bool> change;
        {
            // Held here, the key-material lock stops the change at its
            // first lock, where the other thread's call comes in.
            LOCK(w->m_key_material_mutex);
            std::promise<pid_t> tid;
            change = std::async(std::launch::async, [&] {
                // The kernel's thread id, not the std::thread one, is passed out so that the main
                // thread can watch this thread go to sleep.
                tid.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
                return w->ChangePassphrase(old_pass, new_pass);
            });
            // Without this wait the lock or unlock below could run before the change had started,
            // and the test would not cover the interleaving it is about.
            ASSERT_TRUE(WaitUntilSleeping(tid.get_future().get(), change)) << "the change did not wait";
            if (relock) {
                ASSERT_TRUE(w->LockWallet());
            } else {
                ASSERT_TRUE(w->Unlock(old_pass));
            }
        }
        ASSERT_EQ(change.wait_for(std::chrono::seconds{60}), std::future_status::ready);
        EXPECT_TRUE(change.get());
        // The state set while the change was waiting wins: locked when relock is true, unlocked
        // otherwise, the opposite of the state the round began with.
        EXPECT_EQ(w->IsLocked(), relock) << (relock ? "relocked" : "unlocked");
    }
}

TEST_F(EncryptTest, RefusedTransactionBeginOrMasterKeyWriteLeavesThePlainWalletUsable)
{
    const MockCall refused[]{MockCall::TXN_BEGIN, MockCall::WRITE};
    for (const MockCall call : refused) {
        auto db{std::make_unique<MockableDatabase>()};
        // The wallet takes ownership of the database, so this pointer is usable only while w
        // lives.
        auto* mock{db.get()};
        auto w{MakeWallet("", std::move(db))};
        SeedWallet(*w);
        const MockableData before{mock->m_records};
        if (call == MockCall::WRITE) {
            DataStream prefix;
            // A string is serialized with its length first, so the prefix is five bytes: 4, then
            // "mkey". Only writes of master key records are refused, and the failure comes after
            // the transaction has begun.
            prefix << std::string{"mkey"};
            mock->Refuse(call, std::vector<std::byte>(prefix.begin(), prefix.end()));
        } else {
            mock->Refuse(call);
        }
        EXPECT_FALSE(w->EncryptWallet(Pass("pass")));
        EXPECT_FALSE(w->HasMasterKeys());
        EXPECT_FALSE(w->IsLocked());
        EXPECT_EQ(mock->m_records, before);
        // No snapshot means that no transaction was left open, which would otherwise get in the
        // way of the next attempt.
        EXPECT_FALSE(mock->m_txn_snapshot);
        EXPECT_EQ(ManagerKeys(*w).size(), 8u);
        {
            // Loads a second wallet from a copy of the records, to show that the stored state is
            // intact and not just the one in memory.
            auto reloaded{Reload(std::make_unique<MockableDatabase>(mock->m_records))};
            EXPECT_FALSE(reloaded->HasMasterKeys());
            EXPECT_EQ(ManagerKeys(*reloaded).size(), 8u);
        }
        {
            LOCK(w->m_wallet_mutex);
            EXPECT_TRUE(w->FindActiveScriptPubKeyMan(OutputType::BECH32, false)->GetNewDestination(OutputType::BECH32));
        }
        // Once the database works again, the record gets the first id.
        mock->Allow(call);
        ASSERT_TRUE(w->EncryptWallet(Pass("pass")));
        EXPECT_EQ(CountType(mock->m_records, "mkey"), 1);
        // The failed attempt must not use up an id: the successful one still gets 1.
        EXPECT_EQ(w->m_master_key_max_id, 1u);
        EXPECT_EQ(CountType(mock->m_records, "walletdescriptorkey"), 0);
    }
}

TEST_F(EncryptTest, RefusedPassphraseWriteKeepsTheOldRecord)
{
    for (const bool unlocked : {false, true}) {
        auto db{std::make_unique<MockableDatabase>()};
        auto* mock{db.get()};
        auto w{MakeWallet("", std::move(db))};
        SeedWallet(*w);
        ASSERT_TRUE(w->EncryptWallet(Pass("old")));
        if (unlocked) {
            ASSERT_TRUE(w->Unlock(Pass("old")));
        }
        // Taken after the optional unlock, right before writes are refused, so any difference
        // afterwards comes from the passphrase change.
        const MockableData before{mock->m_records};
        mock->Refuse(MockCall::WRITE);
        // Told apart from a wrong passphrase.
        bool write_failed{false};
        // Here write_failed starts as false, the reverse of the wrong-passphrase check in
        // ChangePassphrase, so that true must come from the call.
        EXPECT_FALSE(w->ChangePassphrase(Pass("old"), Pass("new"), &write_failed));
        EXPECT_TRUE(write_failed);
        mock->Allow(MockCall::WRITE);
        EXPECT_EQ(w->IsLocked(), !unlocked);
        EXPECT_EQ(mock->m_records, before);
        w->LockWallet();
        // Memory is checked first, then the stored record through a reloaded copy; both must still
        // hold the old passphrase's record.
        EXPECT_FALSE(w->Unlock(Pass("new")));
        EXPECT_TRUE(w->Unlock(Pass("old")));
        auto reloaded{Reload(std::make_unique<MockableDatabase>(mock->m_records))};
        EXPECT_FALSE(reloaded->Unlock(Pass("new")));
        EXPECT_TRUE(reloaded->Unlock(Pass("old")));
    }
}

// The rewrite that drops the plain keys' old pages fails.
class NoRewriteDatabase : public MockableDatabase
{
public:
    bool Rewrite() override { return false; }
};

TEST_F(EncryptTest, FailedRewriteStillEncryptsAndWarns)
{
    auto db{std::make_unique<NoRewriteDatabase>()};
    auto* mock{db.get()};
    auto w{MakeWallet("w", std::move(db))};
    SeedWallet(*w);
    testlib::LogCapture log;
    // The keys are already encrypted by the time the rewrite fails, so the call reports success
    // and the failure shows only in the log.
    EXPECT_TRUE(w->EncryptWallet(Pass("pass")));
    EXPECT_NE(log.Take().find("[warning] [w] Wallet encrypted, but its database could not be rewritten; plain key "
                              "remnants may remain in the wallet file\n"),
              std::string::npos);
    EXPECT_TRUE(w->IsLocked());
    EXPECT_EQ(CountType(mock->m_records, "mkey"), 1);
    EXPECT_EQ(CountType(mock->m_records, "walletdescriptorkey"), 0);
    EXPECT_EQ(CountType(mock->m_records, "walletdescriptorckey"), 16);
    auto reloaded{Reload(std::make_unique<MockableDatabase>(mock->m_records))};
    EXPECT_TRUE(reloaded->IsLocked());
    EXPECT_TRUE(reloaded->Unlock(Pass("pass")));
}

// Encryption that a key manager cannot finish stops the process before
// anything is committed.
TEST_F(EncryptTest, ManagerThatCannotEncryptStopsTheProcessAndTheFileStaysPlain)
{
    // A path the child finds too when the death test runs it afresh.
    const fs::path dir{testlib::ProcessTempRoot() / "encrypt_death"};
    // Clears what an earlier run may have left. A child that runs the test afresh passes here too,
    // before it plants its record.
    fs::remove_all(dir);
    const auto plant_and_encrypt{[&] {
        auto w{MakeWallet("w", OpenWallet(dir))};
        SeedWallet(*w);
        {
            // An encrypted record for one key already exists, so its
            // manager's write of it fails.
            LOCK(w->m_wallet_mutex);
            auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(w->FindActiveScriptPubKeyMan(OutputType::BECH32, false))};
            // Any manager's key serves: the managers of one seed share a key, so the front one
            // belongs to spkm too.
            const CKey key{ManagerKeys(*w).front()};
            DataStream k, v;
            // The record key is the type, then the pair of manager id and public key. It must
            // equal what the manager will write, or the two would not collide.
            k << std::make_pair(std::string{"walletdescriptorckey"}, std::make_pair(spkm->GetID(), key.GetPubKey()));
            v << std::vector<unsigned char>(48, 0x77);
            w->GetDatabase().MakeBatch()->WriteKey(std::move(k), std::move(v));
        }
        w->EncryptWallet(Pass("pass"));
    }};
    // The lambda runs only in the child process. The parent sees its exit and its error output,
    // and then inspects the files it left.
    EXPECT_DEATH(plant_and_encrypt(), "Assertion `false' failed");
    ASSERT_TRUE(fs::exists(dir / "wallet.dat"));
    // Opening and closing the database once lets SQLite roll back a transaction the dead child
    // left unfinished, before the file is read raw.
    OpenWallet(dir).reset();
    const RawKeys raw{ReadRawKeys(dir / "wallet.dat")};
    EXPECT_TRUE(raw.master_keys.empty());
    EXPECT_EQ(raw.plain.size(), 8u);
    // Only the planted record.
    ASSERT_EQ(raw.crypted.size(), 1u);
    EXPECT_EQ(raw.crypted.begin()->second, std::vector<unsigned char>(48, 0x77));
    fs::remove_all(dir);
}

TEST_F(EncryptTest, TraceLogHoldsNoSecret)
{
    LogInstance().EnableCategory(VeltrixLog::WALLETDB);
    // Enabling the category is not enough: its level must also be trace for the statements to be
    // logged.
    ASSERT_TRUE(LogInstance().SetCategoryLogLevel("walletdb", "trace"));
    std::map<std::string, std::string> secrets{{"old passphrase", "first secret words"}, {"new passphrase", "second secret words"}};
    std::string lines;
    {
        testlib::LogCapture log;
        auto w{MakeWallet("w", OpenWallet(Dir()))};
        SeedWallet(*w);
        AddKeySecrets(secrets, ManagerKeys(*w), "old");
        ASSERT_TRUE(w->EncryptWallet(Pass("first secret words")));
        ASSERT_TRUE(w->Unlock(Pass("first secret words")));
        ASSERT_TRUE(w->ChangePassphrase(Pass("first secret words"), Pass("second secret words")));
        AddKeySecrets(secrets, ManagerKeys(*w), "new");
        secrets["master key"] = AsText(MasterKeyOf(*w));
        {
            LOCK(w->m_wallet_mutex);
            // Handing out addresses and fetching a private key add ordinary wallet use to the log
            // that is searched.
            for (OutputType type : {OutputType::BECH32, OutputType::LEGACY}) {
                EXPECT_TRUE(w->FindActiveScriptPubKeyMan(type, false)->GetNewDestination(type));
            }
            EXPECT_TRUE(w->GetKey(ManagerKeys(*w).front().GetPubKey().GetID()));
        }
        w->LockWallet();
        // The wallet is destroyed before the log is taken, so statements made while closing are
        // searched as well.
        w.reset();
        lines = log.Take();
    }
    LogInstance().DisableCategory(VeltrixLog::WALLETDB);
    // Without this check the test would pass on an empty log.
    ASSERT_NE(lines.find("SQLite Statement"), std::string::npos) << "no trace captured";
    std::map<std::string, std::string> forms;
    for (const auto& [name, secret] : secrets) {
        const std::span bytes{reinterpret_cast<const unsigned char*>(secret.data()), secret.size()};
        forms[name] = secret;
        // A log may print bytes as hex in either case, so each secret is sought in three forms:
        // "words" also as 776f726473 and 776F726473.
        forms[name + " (hex)"] = HexStr(bytes);
        forms[name + " (HEX)"] = ToUpper(HexStr(bytes));
    }
    // A failure prints only the secret's name, not its value.
    for (const auto& [name, form] : forms) EXPECT_EQ(lines.find(form), std::string::npos) << name;
}

} // namespace
