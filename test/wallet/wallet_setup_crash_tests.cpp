// The default managers' set-up under SIGKILL (a child process on a real
// file), and the wallet lock against the database's write permit with
// top-ups, transactions and lock-free readers on several threads.
#include <wallet/wallet.h>

#include <chainparams.h>
#include <random.h>

#include <lib/child.h>
#include <lib/signing.h>
#include <lib/tempdir.h>

#include "sqlite_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

using namespace wallet;
using namespace wallettest;
using namespace std::chrono_literals;

namespace {

// ReleaseWallet is the deleter of the shared pointer, so letting go of the last reference runs it
// on the wallet. The chain argument is null, so the wallet is built without a chain interface.
std::shared_ptr<CWallet> MakeWallet(const std::string& name, std::unique_ptr<WalletDatabase> db)
{
    return std::shared_ptr<CWallet>(new CWallet(nullptr, name, std::move(db)), ReleaseWallet);
}

class SetupCrashTest : public testlib::SigningContextTest
{
protected:
    void SetUp() override { SelectParams(ChainType::REGTEST); }
    testlib::TempDir m_dir;
};

// Runs in the child process and reports progress to the parent as single bytes: 'r' when the
// set-up is about to start, 'd' when it has returned. The return value becomes the child's result:
// 0 for a full run, 2 or 3 when a byte could not be sent, 4 when anything derived from
// std::exception was thrown.
int RunSetup(const fs::path& path, int out_fd)
{
    try {
        auto w{MakeWallet("w", OpenWallet(path))};
        LOCK(w->m_wallet_mutex);
        w->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
        // Sent after the file is opened and the flags are stored, so the parent's clock and its
        // kills start at the set-up and not at process start.
        if (!testlib::Put(out_fd, 'r')) return 2;
        w->SetupDescriptorScriptPubKeyMans();
        if (!testlib::Put(out_fd, 'd')) return 3;
    } catch (const std::exception&) {
        return 4;
    }
    return 0;
}

// A record's key starts with one length byte, then the type name. For a descriptor record the byte
// is 16 and substr(1, 16) gives "walletdescriptor", which keeps it apart from
// "walletdescriptorkey" with its length of 19.
std::map<std::string, int> CountTypes(const fs::path& file)
{
    std::map<std::string, int> counts;
    for (const auto& [key, value] : BareRecords(file)) {
        const size_t len{static_cast<unsigned char>(key[0])};
        ++counts[key.substr(1, len)];
    }
    return counts;
}

TEST_F(SetupCrashTest, KilledSetupLeavesNoManagerOrAllEight)
{
    // How long one set-up takes here, to spread the kills over it.
    auto timed{std::chrono::steady_clock::now()};
    {
        testlib::Child child{[&](int, int out) { return RunSetup(m_dir.path() / "timing", out); }};
        ASSERT_EQ(child.Receive(), 'r');
        // Restarts the clock at 'r', dropping the time spent on starting the child and opening its
        // wallet.
        timed = std::chrono::steady_clock::now();
        ASSERT_EQ(child.Receive(), 'd');
        EXPECT_EQ(child.Wait(), 0);
    }
    // Taken after Wait, so the span also covers the child's release of its wallet. A span of 10000
    // us gives 10000 * 11 / 10 + 1 = 11001 as the bound below, hence delays from 0 to 11000 us.
    const auto setup_us{std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - timed)};

    FastRandomContext rng;
    constexpr int kKills{12};
    int none{0}, all{0}, finished{0};
    std::string outcomes;
    for (int kill{0}; kill < kKills; ++kill) {
        const fs::path path{m_dir.path() / fs::PathFromUtf8("k" + std::to_string(kill))};
        {
            testlib::Child child{[&](int, int out) { return RunSetup(path, out); }};
            ASSERT_EQ(child.Receive(), 'r') << "kill " << kill;
            // Places the kill somewhere in the set-up or just after it; it
            // waits for nothing.
            std::this_thread::sleep_for(std::chrono::microseconds{rng.RandRange(setup_us.count() * 11 / 10 + 1)});
            child.Signal(SIGKILL);
            const int status{child.Wait()};
            // A child that had already returned 0 when the signal came counts as finished; a
            // killed one does not report 0.
            if (status == 0) ++finished;
        }
        // Opening the wallet again lets SQLite roll back a journal the killed child may have left,
        // and the reset closes it before the records are counted.
        OpenWallet(path).reset();
        const auto counts{CountTypes(path / "wallet.dat")};
        // A type without records is absent from the map, where at() would throw, so it is counted
        // as 0.
        auto count = [&](const std::string& type) { return counts.contains(type) ? counts.at(type) : 0; };
        const int descriptors{count("walletdescriptor")};
        // The descriptor count picks the branch, and the other types must then agree with it. A
        // torn set-up with 3 descriptors lands in the else branch and fails the check for 8.
        if (descriptors == 0) {
            ++none;
            outcomes += " none";
            EXPECT_EQ(count("activeexternalspk") + count("activeinternalspk"), 0) << "kill " << kill;
            EXPECT_EQ(count("walletdescriptorcache") + count("walletdescriptorlhcache") + count("walletdescriptorkey"), 0)
                << "kill " << kill;
        } else {
            ++all;
            outcomes += " all";
            EXPECT_EQ(descriptors, 8) << "kill " << kill;
            EXPECT_EQ(count("activeexternalspk"), 4) << "kill " << kill;
            EXPECT_EQ(count("activeinternalspk"), 4) << "kill " << kill;
            EXPECT_EQ(count("walletdescriptorkey"), 8) << "kill " << kill;
            // Per descriptor: the chain's xpub, from which every index
            // expands, and the last hardened xpub.
            EXPECT_EQ(count("walletdescriptorcache"), 8) << "kill " << kill;
            EXPECT_EQ(count("walletdescriptorlhcache"), 8) << "kill " << kill;
        }
        fs::remove_all(path);
    }
    // How the kills split between the two outcomes depends on timing, so the split is recorded and
    // printed but not asserted.
    EXPECT_EQ(none + all, kKills);
    RecordProperty("kills", kKills);
    RecordProperty("outcomes", outcomes);
    std::printf("%d kills over a %lld us set-up: %d left no manager, %d all eight (%d had finished):%s\n", kKills,
                static_cast<long long>(setup_us.count()), none, all, finished, outcomes.c_str());
}

// One thread tops up every manager, taking the wallet lock first; another
// holds the wallet lock and writes through a transaction; readers ask the
// lock-free questions meanwhile. A lock taken in the wrong order deadlocks,
// which the watchdog turns into a failure.
TEST_F(SetupCrashTest, TopUpsAndTransactionsUnderTheWalletLockFinish)
{
    auto w{MakeWallet("w", OpenWallet(m_dir.path() / "w"))};
    std::vector<DescriptorScriptPubKeyMan*> spkms;
    {
        LOCK(w->m_wallet_mutex);
        w->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        // Set before the set-up, which fills each manager to this target. Round i then asks for 20
        // + i, so each round extends the range by one index, from 21 up to 60.
        w->m_key_pool_target = 20;
        w->SetupDescriptorScriptPubKeyMans();
        for (auto* spkm : w->CollectAllScriptPubKeyMans()) spkms.push_back(dynamic_cast<DescriptorScriptPubKeyMan*>(spkm));
    }
    std::atomic<bool> stop{false};
    constexpr int kRounds{40};
    auto topups{std::async(std::launch::async, [&] {
        for (int i = 1; i <= kRounds; ++i) {
            // Taken anew in each round, not around the loop, so that the two threads can
            // interleave their rounds.
            LOCK(w->m_wallet_mutex);
            for (auto* spkm : spkms) {
                if (!spkm->TopUp(20 + i)) return false;
            }
        }
        return true;
    })};
    auto writes{std::async(std::launch::async, [&] {
        for (int i = 0; i < kRounds; ++i) {
            LOCK(w->m_wallet_mutex);
            if (!RunWithinTxn(w->GetDatabase(), "test write", [&](WalletBatch& batch) {
                    return batch.WriteOrderPosNext(i) && batch.WriteWalletFlags(w->GetWalletFlags());
                })) {
                return false;
            }
        }
        return true;
    })};
    auto readers{std::async(std::launch::async, [&] {
        // One pass over eight managers adds at least 8 * 20 for the range ends and 1 for the
        // descriptor flag.
        int64_t seen{0};
        while (!stop) {
            for (auto* spkm : spkms) seen += spkm->GetCachedRangeEnd();
            seen += w->HasMasterKeys() + w->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS);
        }
        return seen;
    })};
    // The readers are left out because they loop until stop is set, which happens after both of
    // these have finished.
    for (auto* f : {&topups, &writes}) {
        if (f->wait_for(120s) != std::future_status::ready) {
            std::fprintf(stderr, "deadlock: top-ups and transactions did not finish\n");
            // Returning from the test would not help here: the future of a std::async task blocks
            // in its destructor until the task ends, which a deadlocked one never does.
            std::abort();
        }
    }
    EXPECT_TRUE(topups.get());
    EXPECT_TRUE(writes.get());
    // Must come before readers.get(), which would otherwise wait for a loop that has no other
    // exit.
    stop = true;
    EXPECT_GT(readers.get(), 0);
    LOCK(w->m_wallet_mutex);
    for (auto* spkm : spkms) EXPECT_EQ(spkm->GetCachedRangeEnd(), 20 + kRounds);
}

} // namespace
