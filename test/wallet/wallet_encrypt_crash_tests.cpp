// Encryption and passphrase changes killed with SIGKILL in child processes
// on real files, and encryption racing other writers of the same wallet
// under a watchdog.
#include <wallet/wallet.h>

#include <chainparams.h>
#include <random.h>

#include <lib/child.h>
#include <lib/signing.h>
#include <lib/tempdir.h>

#include "encrypt_fixture.h"
#include "sqlite_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

using namespace wallet;
using namespace wallettest;
using namespace std::chrono_literals;

namespace {

constexpr const char* OLD_PASS{"old passphrase"};
constexpr const char* NEW_PASS{"new passphrase"};

class EncryptCrashTest : public testlib::SigningContextTest
{
protected:
    void SetUp() override { SelectParams(ChainType::REGTEST); }
    testlib::TempDir m_dir;
};

// Sends the plain keys as hex lines, then 'r', encrypts, and sends 'd'. With
// pause_at set, the lock signal of that number (1: the lock right after the
// commit, 3: the lock right before the rewrite) sends 'p' and waits there.
int RunEncryption(const fs::path& dir, int in_fd, int out_fd, int pause_at)
{
    try {
        auto w{MakeWallet("w", OpenWallet(dir))};
        SeedWallet(*w);
        for (const CKey& key : ManagerKeys(*w)) {
            if (!testlib::PutAll(out_fd, HexStr(std::span{key.begin(), key.end()}) + "\n")) return 2;
        }
        int signals{0};
        w->NotifyLockStatusChanged.connect([&](CWallet*) {
            if (++signals != pause_at) return;
            testlib::Put(out_fd, 'p');
            testlib::Get(in_fd);
        });
        if (!testlib::Put(out_fd, 'r')) return 3;
        if (!w->EncryptWallet(Pass(OLD_PASS))) return 4;
        if (!testlib::Put(out_fd, 'd')) return 5;
        testlib::Get(in_fd);
    } catch (const std::exception&) {
        return 6;
    }
    return 0;
}

TEST_F(EncryptCrashTest, KilledEncryptionLeavesThePlainWalletOrAnEncryptedOneWithNoPlainSecret)
{
    // How long an encryption takes here, to spread the kills over it.
    std::chrono::microseconds encrypt_us;
    {
        testlib::Child child{[&](int in, int out) { return RunEncryption(m_dir.path() / "timing", in, out, 0); }};
        while (child.Receive() != 'r') {
        }
        const auto start{std::chrono::steady_clock::now()};
        ASSERT_EQ(child.Receive(), 'd');
        encrypt_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        child.Signal(SIGKILL);
        child.Wait();
    }

    FastRandomContext rng;
    constexpr int kKills{14};
    int plain{0}, encrypted{0};
    std::string outcomes;
    for (int kill{0}; kill < kKills; ++kill) {
        // The first four stop it at fixed points after the commit: right
        // after it, and right before the rewrite. The rest land anywhere.
        const int pause_at{kill < 2 ? 1 : kill < 4 ? 3 : 0};
        const fs::path dir{m_dir.path() / fs::PathFromUtf8("k" + std::to_string(kill))};
        std::map<std::string, std::string> secrets{{"passphrase", OLD_PASS}};
        {
            testlib::Child child{[&](int in, int out) { return RunEncryption(dir, in, out, pause_at); }};
            std::string line;
            std::vector<CKey> old_keys;
            for (char c; (c = child.Receive()) != 'r';) {
                ASSERT_NE(c, 0) << "kill " << kill;
                if (c != '\n') {
                    line += c;
                    continue;
                }
                const auto bytes{ParseHex(line)};
                CKey key;
                key.Set(bytes.begin(), bytes.end(), true);
                old_keys.push_back(key);
                line.clear();
            }
            ASSERT_EQ(old_keys.size(), 8u);
            AddKeySecrets(secrets, old_keys, "old");
            if (pause_at) {
                ASSERT_EQ(child.Receive(), 'p') << "kill " << kill;
            } else {
                // Places the kill; it waits for nothing.
                std::this_thread::sleep_for(std::chrono::microseconds{rng.RandRange(encrypt_us.count() * 11 / 10 + 1)});
            }
            child.Signal(SIGKILL);
            EXPECT_EQ(child.Wait(), -1);
        }
        // Opening rolls a transaction cut short back.
        OpenWallet(dir).reset();
        EXPECT_EQ(BareValue(dir / "wallet.dat", "PRAGMA integrity_check"), "ok");
        const RawKeys raw{ReadRawKeys(dir / "wallet.dat")};
        if (raw.master_keys.empty()) {
            ++plain;
            outcomes += " plain";
            EXPECT_LT(pause_at, 1) << "kill " << kill << ": the commit was lost";
            EXPECT_EQ(raw.plain.size(), 8u) << "kill " << kill;
            EXPECT_TRUE(raw.crypted.empty()) << "kill " << kill;
        } else {
            ++encrypted;
            outcomes += " encrypted";
            EXPECT_TRUE(raw.plain.empty()) << "kill " << kill;
            // The old managers' keys, and the new managers' once their set-up
            // committed.
            EXPECT_TRUE(raw.crypted.size() == 8 || raw.crypted.size() == 16) << "kill " << kill << ": " << raw.crypted.size();
            const CKeyingMaterial master{OpenMasterKey(raw, OLD_PASS)};
            ASSERT_EQ(master.size(), 32u) << "kill " << kill;
            const std::vector<CKey> keys{DecryptAll(raw, master)};
            EXPECT_EQ(keys.size(), raw.crypted.size()) << "kill " << kill;
            AddKeySecrets(secrets, keys, "stored");
            secrets["master key"] = AsText(master);
            EXPECT_EQ(FindSecrets(dir, secrets), std::vector<std::string>{}) << "kill " << kill;
        }
        {
            auto w{Reload(dir)};
            EXPECT_EQ(w->HasMasterKeys(), !raw.master_keys.empty()) << "kill " << kill;
            EXPECT_EQ(w->IsLocked(), !raw.master_keys.empty()) << "kill " << kill;
            EXPECT_EQ(ManagerKeys(*w).size(), raw.master_keys.empty() ? 8u : 0u) << "kill " << kill;
            EXPECT_EQ(w->CollectActiveScriptPubKeyMans().size(), 8u) << "kill " << kill;
        }
        fs::remove_all(dir);
    }
    EXPECT_EQ(plain + encrypted, kKills);
    EXPECT_GE(encrypted, 4);
    RecordProperty("kills", kKills);
    RecordProperty("outcomes", outcomes);
    std::printf("%d kills over a %lld us encryption: %d plain, %d encrypted:%s\n", kKills,
                static_cast<long long>(encrypt_us.count()), plain, encrypted, outcomes.c_str());
}

// Encrypts with the old passphrase, sends 'r', changes it and sends 'd'.
int RunPassphraseChange(const fs::path& dir, int in_fd, int out_fd)
{
    try {
        auto w{MakeWallet("w", OpenWallet(dir))};
        SeedWallet(*w);
        if (!w->EncryptWallet(Pass(OLD_PASS))) return 2;
        if (!testlib::Put(out_fd, 'r')) return 3;
        if (!w->ChangePassphrase(Pass(OLD_PASS), Pass(NEW_PASS))) return 4;
        if (!testlib::Put(out_fd, 'd')) return 5;
        testlib::Get(in_fd);
    } catch (const std::exception&) {
        return 6;
    }
    return 0;
}

TEST_F(EncryptCrashTest, KilledPassphraseChangeLeavesExactlyOnePassphraseThatUnlocks)
{
    std::chrono::microseconds change_us;
    {
        testlib::Child child{[&](int in, int out) { return RunPassphraseChange(m_dir.path() / "timing", in, out); }};
        ASSERT_EQ(child.Receive(), 'r');
        const auto start{std::chrono::steady_clock::now()};
        ASSERT_EQ(child.Receive(), 'd');
        change_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    }

    FastRandomContext rng;
    constexpr int kKills{12};
    int old_ones{0}, new_ones{0};
    std::string outcomes;
    for (int kill{0}; kill < kKills; ++kill) {
        const fs::path dir{m_dir.path() / fs::PathFromUtf8("k" + std::to_string(kill))};
        {
            testlib::Child child{[&](int in, int out) { return RunPassphraseChange(dir, in, out); }};
            ASSERT_EQ(child.Receive(), 'r') << "kill " << kill;
            // The last kill comes after the change returned.
            if (kill == kKills - 1) {
                ASSERT_EQ(child.Receive(), 'd');
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds{rng.RandRange(change_us.count() * 12 / 10 + 1)});
            }
            child.Signal(SIGKILL);
            EXPECT_EQ(child.Wait(), -1);
        }
        OpenWallet(dir).reset();
        const RawKeys raw{ReadRawKeys(dir / "wallet.dat")};
        ASSERT_EQ(raw.master_keys.size(), 1u) << "kill " << kill;
        const CKeyingMaterial by_old{OpenMasterKey(raw, OLD_PASS)};
        const CKeyingMaterial by_new{OpenMasterKey(raw, NEW_PASS)};
        EXPECT_NE(by_old.empty(), by_new.empty()) << "kill " << kill;
        const CKeyingMaterial& master{by_old.empty() ? by_new : by_old};
        ASSERT_EQ(master.size(), 32u) << "kill " << kill;
        EXPECT_EQ(DecryptAll(raw, master).size(), 16u) << "kill " << kill;
        {
            auto w{Reload(dir)};
            EXPECT_NE(w->Unlock(Pass(OLD_PASS)), w->Unlock(Pass(NEW_PASS))) << "kill " << kill;
        }
        (by_old.empty() ? new_ones : old_ones)++;
        outcomes += by_old.empty() ? " new" : " old";
        fs::remove_all(dir);
    }
    EXPECT_GE(new_ones, 1);
    RecordProperty("kills", kKills);
    RecordProperty("outcomes", outcomes);
    std::printf("%d kills over a %lld us passphrase change: %d old, %d new:%s\n", kKills,
                static_cast<long long>(change_us.count()), old_ones, new_ones, outcomes.c_str());
}

// Encryption takes both key locks and the wallet lock before its
// transaction; the other thread writes by the same rule: flag changes,
// top-ups, and a transaction whose function takes the wallet lock that its
// caller already holds. A lock taken in the wrong order deadlocks, which
// the watchdog turns into a failure. The writer holds the wallet lock for
// nearly all of each round, and a mutex promises no fairness, so it stops
// after a bounded number of rounds beside the encryption (else it could
// starve it), waits for it to end, and writes to the encrypted wallet.
TEST_F(EncryptCrashTest, EncryptionBesideOtherWritersFinishes)
{
    auto w{MakeWallet("w", OpenWallet(m_dir.path() / "w"))};
    SeedWallet(*w, 10);
    std::atomic<bool> stop{false};
    auto writes{std::async(std::launch::async, [&] {
        const auto round{[&](int i) {
            LOCK(w->m_wallet_mutex);
            if (i % 2) {
                w->SetWalletFlag(WALLET_FLAG_AVOID_REUSE);
            } else {
                w->UnsetWalletFlag(WALLET_FLAG_AVOID_REUSE);
            }
            for (ScriptPubKeyMan* spkm : w->CollectActiveScriptPubKeyMans()) {
                // False only while the wallet is locked and a key is missing.
                spkm->TopUp(10 + i % 5);
            }
            return RunWithinTxn(w->GetDatabase(), "test write", [&](WalletBatch& batch) {
                LOCK(w->m_wallet_mutex);
                return batch.WriteOrderPosNext(i);
            });
        }};
        int i{0};
        for (; i < 40 && !stop; ++i) {
            if (!round(i)) return false;
        }
        stop.wait(false);
        for (const int end{i + 20}; i < end; ++i) {
            if (!round(i)) return false;
        }
        return true;
    })};
    auto encrypt{std::async(std::launch::async, [&] {
        const bool ok{w->EncryptWallet(Pass(OLD_PASS))};
        stop = true;
        stop.notify_all();
        return ok;
    })};
    for (auto* f : {&encrypt, &writes}) {
        if (f->wait_for(120s) != std::future_status::ready) {
            std::fprintf(stderr, "deadlock: encryption and writers did not finish\n");
            std::abort();
        }
    }
    EXPECT_TRUE(encrypt.get());
    EXPECT_TRUE(writes.get());
    EXPECT_TRUE(w->IsLocked());
    EXPECT_TRUE(w->Unlock(Pass(OLD_PASS)));
    EXPECT_EQ(ManagerKeys(*w).size(), 16u);
}

} // namespace
