// Handing out addresses under SIGKILL: a child process loads a seeded wallet
// and hands out receive addresses, reporting each one once it was given; the
// reloaded file never offers a reported address again and loads its whole
// cached range.
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <chainparams.h>
#include <key_io.h>
#include <random.h>

#include <lib/child.h>
#include <lib/signing.h>
#include <lib/tempdir.h>

#include "wallet_load_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

using namespace wallet;
using namespace wallettest;

namespace {

class LoadCrashTest : public testlib::SigningContextTest
{
protected:
    void SetUp() override { SelectParams(ChainType::REGTEST); }
    testlib::TempDir m_dir;
};

DescriptorScriptPubKeyMan& Receiving(CWallet& w)
{
    auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(w.FindActiveScriptPubKeyMan(OutputType::BECH32, false))};
    if (!spkm) throw std::runtime_error("no receiving manager");
    return *spkm;
}

// Loads the wallet, says 'r', then hands out addresses until killed, each
// reported as one line after GetNewDestination returned it.
int HandOut(const fs::path& dir, int out_fd)
{
    try {
        Loaded loaded{LoadWalletDir(dir)};
        if (loaded.result != DBErrors::LOADED) return 2;
        LOCK(loaded.wallet->m_wallet_mutex);
        DescriptorScriptPubKeyMan& spkm{Receiving(*loaded.wallet)};
        if (!testlib::Put(out_fd, 'r')) return 3;
        for (int i = 0; i < 5000; ++i) {
            const auto dest{spkm.GetNewDestination(OutputType::BECH32)};
            if (!dest) return 4;
            if (!testlib::PutAll(out_fd, EncodeDestination(*dest) + "\n")) return 5;
        }
    } catch (const std::exception&) {
        return 6;
    }
    return 0;
}

TEST_F(LoadCrashTest, KilledHandOutNeverRepeatsAnAddress)
{
    const fs::path dir{m_dir.path() / "w"};
    WriteWallet(dir);
    FastRandomContext rng;
    constexpr int kKills{12};
    std::set<std::string> reported;
    std::string outcomes;
    for (int kill{0}; kill < kKills; ++kill) {
        {
            testlib::Child child{[&](int, int out) { return HandOut(dir, out); }};
            ASSERT_EQ(child.Receive(), 'r') << "kill " << kill;
            // Let a random number of addresses through, then kill somewhere
            // inside a later hand-out.
            const uint64_t wait_for{1 + rng.RandRange(30)};
            std::string line;
            auto take = [&](char c) {
                if (c != '\n') {
                    line += c;
                    return false;
                }
                reported.insert(line);
                line.clear();
                return true;
            };
            for (uint64_t n{0}; n < wait_for;) {
                const char c{child.Receive()};
                ASSERT_NE(c, 0) << "kill " << kill;
                if (take(c)) ++n;
            }
            std::this_thread::sleep_for(std::chrono::microseconds{rng.RandRange(3000)});
            child.Signal(SIGKILL);
            // Lines the child finished before it died were handed out too;
            // a cut last line was not reported.
            for (const char c : child.ReceiveAll()) take(c);
            EXPECT_EQ(child.Wait(), -1) << "kill " << kill;
        }
        Loaded loaded{LoadWalletDir(dir)};
        ASSERT_EQ(loaded.result, DBErrors::LOADED) << "kill " << kill << "\n" << loaded.log;
        LOCK(loaded.wallet->m_wallet_mutex);
        DescriptorScriptPubKeyMan& spkm{Receiving(*loaded.wallet)};
        LOCK(spkm.m_desc_mutex);
        const WalletDescriptor desc{spkm.GetWalletDescriptor()};
        EXPECT_EQ(spkm.GetCachedRangeEnd(), desc.range_end) << "kill " << kill;
        EXPECT_GE(desc.range_end, desc.next_index) << "kill " << kill;
        std::vector<CScript> scripts;
        FlatSigningProvider keys;
        ASSERT_TRUE(desc.descriptor->ExpandFromCache(desc.next_index, desc.cache, scripts, keys)) << "kill " << kill;
        CTxDestination next;
        ASSERT_TRUE(ExtractDestination(scripts.at(0), next));
        EXPECT_EQ(reported.count(EncodeDestination(next)), 0u) << "kill " << kill;
        outcomes += " " + std::to_string(desc.next_index) + "/" + std::to_string(desc.range_end);
    }
    std::printf("%d kills, %zu addresses reported; next index / cached range end after each:%s\n", kKills,
                reported.size(), outcomes.c_str());
    RecordProperty("outcomes", outcomes);
}

} // namespace
