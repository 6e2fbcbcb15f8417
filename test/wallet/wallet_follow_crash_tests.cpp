// The catch-up scan of a loaded wallet killed by SIGKILL, in a fresh image of
// this binary: each child builds the same chain of blocks paying the wallet,
// then loads the wallet, which scans them. After every kill a clean restart
// finds every payment, with the records of a run that was never killed.
#include "wallet_rig.h"

#include <chainparams.h>
#include <wallet/walletdb.h>

#include <lib/logcapture.h>
#include <lib/tempdir.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

using namespace wallet;
using namespace wallettest;

namespace {

constexpr int CHAIN_LENGTH{150};
constexpr int SCRIPTS{10};

class FollowCrashTest : public WalletRig
{
protected:
    void SetUp() override
    {
        // Born before the first block: every block is scanned.
        SetMockTime(int64_t{Params().GetGenesisBlock().nTime});
        WalletRig::SetUp();
    }
    bool CreateOnSetUp() const override { return std::getenv("VELTRIX_RIG_BODY") == nullptr; }
    bool FollowChain() const override { return true; }

    // One child run on the wallet directory dir; its records go to out.
    KilledRun Run(const fs::path& dir, int kill_after)
    {
        return RunKilledChild("FollowCrashTest.DISABLED_Child",
                              {{"VELTRIX_RIG_WALLETDIR", fs::PathToUtf8(dir)},
                               {"VELTRIX_RIG_SCRIPTS", fs::PathToUtf8(m_scratch.path() / "scripts")},
                               {"VELTRIX_RIG_OUT", fs::PathToUtf8(dir / "records")},
                               {"VELTRIX_RIG_BODY", "load"}},
                              kill_after);
    }
    fs::path Copy(int run)
    {
        const fs::path dir{m_scratch.path() / fs::PathFromUtf8("run" + std::to_string(run))};
        fs::create_directories(dir / WALLET_NAME);
        fs::copy_file(m_prepared, dir / WALLET_NAME / "wallet.dat");
        return dir;
    }
    static std::string ReadAll(const fs::path& file)
    {
        std::ifstream in{file};
        return {std::istreambuf_iterator<char>{in}, {}};
    }

    testlib::TempDir m_scratch;
    fs::path m_prepared;
};

TEST_F(FollowCrashTest, DISABLED_Child)
{
    const char* dir{std::getenv("VELTRIX_RIG_WALLETDIR")};
    ASSERT_TRUE(dir);
    m_args->ForceSetArg("-walletdir", dir);
    std::vector<CScript> scripts;
    {
        std::ifstream in{std::getenv("VELTRIX_RIG_SCRIPTS")};
        std::string hex;
        while (in >> hex) {
            const auto bytes{ParseHex(hex)};
            scripts.emplace_back(bytes.begin(), bytes.end());
        }
    }
    ASSERT_EQ(scripts.size(), size_t{SCRIPTS});
    // The same blocks in every child: same payouts, times and nonces.
    for (int h = 1; h <= CHAIN_LENGTH; ++h) Mine(scripts[h % SCRIPTS]);

    // A step per payment the catch-up stores, seen in the log.
    testlib::LogCapture log;
    LogInstance().PushBackCallback([](const std::string& line) {
        if (line.find("AddToWallet ") != std::string::npos && line.find(" new") != std::string::npos) ChildStep();
    });
    m_wallet = Load(WALLET_NAME);
    ASSERT_TRUE(m_wallet);
    std::ofstream out{std::getenv("VELTRIX_RIG_OUT")};
    {
        LOCK(W().m_wallet_mutex);
        std::map<Txid, std::string> records;
        for (const auto& [txid, wtx] : W().mapWallet) {
            const auto* conf{std::get_if<TxStateConfirmed>(&wtx.m_state)};
            records[txid] = conf ? tinyformat::format("%d/%d", conf->confirmed_block_height, conf->position_in_block)
                                 : "unconfirmed";
        }
        CAmount total{0};
        for (const auto& [txid, where] : records) {
            out << txid.ToString() << " " << where << "\n";
            total += W().mapWallet.at(txid).tx->vout[0].nValue;
        }
        out << "tip " << chain->Tip()->GetBlockHash().ToString() << " total " << total << "\n";
    }
    out.close();
    ChildStep('d');
}

TEST_F(FollowCrashTest, KilledCatchUpFindsEveryPayment)
{
    {
        std::ofstream scripts{m_scratch.path() / "scripts"};
        for (int i = 0; i < SCRIPTS; ++i) scripts << HexStr(Script(NewDest())) << "\n";
    }
    Unload(std::move(m_wallet));
    m_prepared = m_scratch.path() / "prepared.dat";
    fs::copy_file(WalletFile(), m_prepared);

    // The run never killed.
    const fs::path clean{Copy(0)};
    ASSERT_TRUE(Run(clean, 0).finished);
    const std::string expected{ReadAll(clean / "records")};
    ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), CHAIN_LENGTH + 1);

    int kills{0};
    int run{0};
    for (const int kill_after : {1, 2, 10, 40, 75, 120, 149}) {
        const fs::path dir{Copy(++run)};
        const KilledRun killed{Run(dir, kill_after)};
        kills += killed.killed;
        const KilledRun restart{Run(dir, 0)};
        ASSERT_TRUE(restart.finished) << kill_after;
        EXPECT_EQ(ReadAll(dir / "records"), expected) << "killed after " << kill_after;
    }
    EXPECT_EQ(kills, 7);
    std::cout << "catch-up scan: " << kills << " kills, every restart found all " << CHAIN_LENGTH << " payments\n";
}

} // namespace
