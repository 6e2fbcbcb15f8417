// Wallet files under real faults: writers and backups killed with SIGKILL in
// child processes, secrets looked for in the bytes left on disk, and a
// backup racing another thread's transaction. Never with unsafe_sync.
#include "sqlite_files.h"

#include <chainparams.h>
#include <lib/child.h>
#include <lib/tempdir.h>
#include <random.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace wallet {
namespace {

using namespace wallettest;

constexpr int kPayloadRecords{8};

std::string PayloadKey(int64_t counter, int j) { return "payload_" + std::to_string(counter) + "_" + std::to_string(j); }
std::string PayloadValue(int64_t counter, int j) { return std::string(700 + j * 50, static_cast<char>('a' + (counter + j) % 26)) + std::to_string(counter); }

// The records right after the transaction that wrote counter.
std::map<std::string, std::string> StateAfter(int64_t counter)
{
    std::map<std::string, std::string> records{{"counter", std::to_string(counter)}};
    for (int j{0}; j < kPayloadRecords; ++j) records.emplace(PayloadKey(counter, j), PayloadValue(counter, j));
    return records;
}

class WalletCrashTest : public ::testing::Test
{
protected:
    void SetUp() override { SelectParams(ChainType::MAIN); }

    fs::path WalletPath() const { return m_dir.path() / "w"; }
    fs::path DataFile() const { return WalletPath() / "wallet.dat"; }

    testlib::TempDir m_dir;
};

// Commits forever: each transaction writes the next counter and its payload
// and erases the previous payload; acknowledges each commit with 'c'.
int CommitLoop(const fs::path& wallet_path, int out_fd)
{
    try {
        auto db{OpenWallet(wallet_path)};
        auto batch{db->MakeBatch()};
        int64_t counter{0};
        DataStream value;
        if (batch->ReadKey(Stream("counter"), value)) counter = std::stoll(value.str());
        for (;;) {
            const int64_t next{counter + 1};
            if (!batch->TxnBegin()) return 2;
            if (!batch->WriteKey(Stream("counter"), Stream(std::to_string(next)))) return 3;
            for (int j{0}; j < kPayloadRecords; ++j) {
                if (!batch->WriteKey(Stream(PayloadKey(next, j)), Stream(PayloadValue(next, j)))) return 4;
                if (!batch->EraseKey(Stream(PayloadKey(counter, j)))) return 5;
            }
            if (!batch->TxnCommit()) return 6;
            counter = next;
            if (!testlib::Put(out_fd, 'c')) return 7;
        }
    } catch (const std::exception&) {
        return 8;
    }
}

TEST_F(WalletCrashTest, KilledWriterLeavesExactlyOneCompleteTransaction)
{
    WriteRecords(*OpenWallet(WalletPath()), StateAfter(0));
    FastRandomContext rng;
    int64_t acknowledged{0};
    std::string outcomes;
    constexpr int kKills{12};
    for (int kill{0}; kill < kKills; ++kill) {
        // A random number of commits, then the kill lands somewhere in the
        // transactions that follow.
        const int commits{1 + static_cast<int>(rng.RandRange(40))};
        {
            testlib::Child child{[&](int, int out) { return CommitLoop(WalletPath(), out); }};
            for (int i{0}; i < commits; ++i) ASSERT_EQ(child.Receive(), 'c') << "the writer stopped: kill " << kill;
            acknowledged += commits;
            // A random point within the next transactions or their commit
            // (each commit waits for the disk). This places the kill; it
            // waits for nothing.
            std::this_thread::sleep_for(std::chrono::microseconds{rng.RandRange(40000)});
            child.Signal(SIGKILL);
            EXPECT_EQ(child.Wait(), -1);
            // The acknowledgements the child wrote before it died.
            for (const char c : child.ReceiveAll()) acknowledged += c == 'c';
        }
        // Verification runs the integrity check; the bare check confirms it.
        std::map<std::string, std::string> records;
        {
            auto db{OpenWallet(WalletPath())};
        }
        EXPECT_EQ(BareValue(DataFile(), "PRAGMA integrity_check"), "ok") << "kill " << kill;
        records = BareRecords(DataFile());
        ASSERT_TRUE(records.contains("counter")) << "kill " << kill;
        const int64_t counter{std::stoll(records.at("counter"))};
        // Every acknowledged commit survived, and at most one more: one
        // that completed before the kill stopped its acknowledgement.
        EXPECT_GE(counter, acknowledged) << "kill " << kill;
        EXPECT_LE(counter, acknowledged + 1) << "kill " << kill;

        EXPECT_EQ(records, StateAfter(counter)) << "kill " << kill;
        outcomes += " " + std::to_string(counter - acknowledged);
        acknowledged = counter;
    }
    // Per kill: 0 when the transaction in flight was rolled back, 1 when its
    // commit completed just before the kill.
    RecordProperty("kills", kKills);
    RecordProperty("unacknowledged_commits_found", outcomes);
    std::printf("%d kills, %d commits; unacknowledged commits found per kill:%s\n", kKills, static_cast<int>(acknowledged), outcomes.c_str());
}

TEST_F(WalletCrashTest, KillDuringBackupLeavesSourceIntactAndNoHalfCopy)
{
    std::map<std::string, std::string> records;
    for (int i{0}; i < 3000; ++i) records.emplace("rec" + std::to_string(i), std::string(1500, static_cast<char>('A' + i % 26)));
    WriteRecords(*OpenWallet(WalletPath()), records);

    FastRandomContext rng;
    const fs::path backups{m_dir.path() / "backups"};
    fs::create_directories(backups);
    int absent{0}, complete{0}, cut{0};
    for (int kill{0}; kill < 3; ++kill) {
        const int started{1 + static_cast<int>(rng.RandRange(3))};
        const fs::path round{backups / fs::PathFromUtf8(std::to_string(kill))};
        fs::create_directories(round);
        {
            testlib::Child child{[&](int, int out) {
                try {
                    auto db{OpenWallet(WalletPath())};
                    for (int i{0};; ++i) {
                        fs::create_directories(round / fs::PathFromUtf8(std::to_string(i)));
                        if (!testlib::Put(out, 'b')) return 2;
                        if (!db->Backup(fs::PathToUtf8(round / fs::PathFromUtf8(std::to_string(i)) / "wallet.dat"))) return 3;
                    }
                } catch (const std::exception&) {
                    return 4;
                }
            }};
            for (int i{0}; i < started; ++i) ASSERT_EQ(child.Receive(), 'b');
            child.Signal(SIGKILL);
            EXPECT_EQ(child.Wait(), -1);
        }
        OpenWallet(WalletPath()).reset();
        EXPECT_EQ(BareValue(DataFile(), "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(BareRecords(DataFile()), records);
        for (int i{0}; i < started + 1; ++i) {
            const fs::path copy{round / fs::PathFromUtf8(std::to_string(i))};
            if (fs::exists(copy / "wallet.dat.tmp")) ++cut;
            if (!fs::exists(copy / "wallet.dat")) {
                ++absent;
                continue;
            }
            ++complete;
            OpenWallet(copy).reset();
            EXPECT_EQ(BareRecords(copy / "wallet.dat"), records) << copy;
        }
    }
    std::printf("backups found complete: %d, absent: %d (of these, killed while copying: %d)\n", complete, absent, cut);
}

// 32 bytes that appear nowhere else in the file.
const std::string kMarker{"\x9e\x51\x7a\xc3\x10\xf4\x2b\x88\xd6\x07\x6c\xe1\x3f\xa2\x95\x4d"
                          "\x58\xbb\x01\xce\x72\x19\xe6\x8a\x34\xdf\x60\x0b\xa7\x1c\xf9\x45",
                          32};

std::string DescriptorKeyRecordKey(const std::string& type)
{
    // Type, descriptor id, public key (length byte and 33 bytes).
    return TypePrefix(type) + std::string(32, '\x11') + "\x21\x02" + std::string(32, '\x22');
}

// Stores a plain descriptor key holding the marker among other records, then
// replaces it by its encrypted form in one transaction.
void EncryptTheMarkerKey(WalletDatabase& db)
{
    std::map<std::string, std::string> filler;
    for (int i{0}; i < 40; ++i) filler.emplace(TypePrefix("walletdescriptorcache") + std::to_string(i), std::string(74, '\x33'));
    // The private key's DER form with the secret inside, then the checksum.
    filler.emplace(DescriptorKeyRecordKey("walletdescriptorkey"),
                   std::string{"\xd6\x30\x81\xd3\x02\x01\x01\x04\x20", 9} + kMarker + std::string(181, '\x44') + std::string(32, '\x55'));
    WriteRecords(db, filler);
    auto batch{db.MakeBatch()};
    ASSERT_TRUE(batch->TxnBegin());
    ASSERT_TRUE(batch->WriteKey(Stream(DescriptorKeyRecordKey("walletdescriptorckey")), Stream(std::string(1, '\x30') + std::string(48, '\x66'))));
    ASSERT_TRUE(batch->EraseKey(Stream(DescriptorKeyRecordKey("walletdescriptorkey"))));
    ASSERT_TRUE(batch->TxnCommit());
}

void ExpectMarkerGone(const fs::path& data_file)
{
    for (const fs::path& file : {data_file, data_file + "-journal"}) {
        const std::string bytes{fs::exists(file) ? testlib::ReadText(file) : std::string{}};
        EXPECT_EQ(bytes.find(kMarker), std::string::npos) << fs::PathToUtf8(file);
    }
}

TEST_F(WalletCrashTest, EncryptedKeyLeavesNoPlainBytesOnDisk)
{
    {
        auto db{OpenWallet(WalletPath())};
        EncryptTheMarkerKey(*db);
        // While the wallet is still open, as after the commit returned.
        ExpectMarkerGone(DataFile());
    }
    ExpectMarkerGone(DataFile());
    const auto records{BareRecords(DataFile())};
    EXPECT_FALSE(records.contains(DescriptorKeyRecordKey("walletdescriptorkey")));
    EXPECT_TRUE(records.contains(DescriptorKeyRecordKey("walletdescriptorckey")));
}

TEST_F(WalletCrashTest, EncryptedKeyLeavesNoPlainBytesWhenKilledAfterTheCommit)
{
    {
        testlib::Child child{[&](int in, int out) {
            try {
                auto db{OpenWallet(WalletPath())};
                EncryptTheMarkerKey(*db);
                if (::testing::Test::HasFailure()) return 2;
                testlib::Put(out, 'k');
                testlib::Get(in); // killed while it waits
                return 0;
            } catch (const std::exception&) {
                return 3;
            }
        }};
        ASSERT_EQ(child.Receive(), 'k');
        child.Signal(SIGKILL);
        EXPECT_EQ(child.Wait(), -1);
    }
    ExpectMarkerGone(DataFile());
    OpenWallet(WalletPath()).reset();
    ExpectMarkerGone(DataFile());
    EXPECT_TRUE(BareRecords(DataFile()).contains(DescriptorKeyRecordKey("walletdescriptorckey")));
}

TEST_F(WalletCrashTest, BackupWaitsForAnOpenTransaction)
{
    auto db{OpenWallet(WalletPath())};
    WriteRecords(*db, {{"before", "0"}});
    auto batch{db->MakeBatch()};
    ASSERT_TRUE(batch->TxnBegin());
    ASSERT_TRUE(batch->WriteKey(Stream("mkey"), Stream("master key")));

    const fs::path copy_dir{m_dir.path() / "copy"};
    fs::create_directories(copy_dir);
    std::promise<pid_t> tid;
    auto backup{std::async(std::launch::async, [&] {
        tid.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
        return db->Backup(fs::PathToUtf8(copy_dir / "wallet.dat"));
    })};
    EXPECT_TRUE(WaitUntilSleeping(tid.get_future().get(), backup)) << "the backup did not wait";
    ASSERT_TRUE(batch->WriteKey(Stream("ckey"), Stream("encrypted under the master key")));
    ASSERT_TRUE(batch->TxnCommit());
    ASSERT_EQ(backup.wait_for(std::chrono::seconds{30}), std::future_status::ready);
    EXPECT_TRUE(backup.get());
    EXPECT_EQ(BareRecords(copy_dir / "wallet.dat"),
              (std::map<std::string, std::string>{{"before", "0"}, {"mkey", "master key"}, {"ckey", "encrypted under the master key"}}));
}

} // namespace
} // namespace wallet
