// What the killed-child tests share: a fixture whose parent sets its wallet
// file aside and copies it for every run while the child loads the copy,
// the tally of runs, and the checks every file must pass after a kill.
#ifndef VELTRIX_TEST_WALLET_KILLED_RUNS_H
#define VELTRIX_TEST_WALLET_KILLED_RUNS_H

#include "sqlite_files.h"
#include "wallet_rig.h"

#include <interfaces/chain.h>
#include <lib/tempdir.h>
#include <util/fs.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace wallettest {

// A wallet file set aside once and copied into a fresh wallet directory for
// every killed run.
class PreparedWallet
{
public:
    void Take(const fs::path& file)
    {
        m_file = m_scratch.path() / "prepared.dat";
        fs::copy_file(file, m_file);
    }
    // The wallet directory of run number run, below runs.
    fs::path Copy(const testlib::TempDir& runs, int run, const std::string& wallet_name) const
    {
        const fs::path dir{runs.path() / fs::PathFromUtf8("run" + std::to_string(run))};
        fs::create_directories(dir / fs::PathFromUtf8(wallet_name));
        fs::copy_file(m_file, dir / fs::PathFromUtf8(wallet_name) / "wallet.dat");
        return dir;
    }

private:
    testlib::TempDir m_scratch;
    fs::path m_file;
};

struct KillTally {
    int kills{0}, finished{0};
};

// The file of a run passes SQLite's integrity check and loads as a wallet.
inline std::shared_ptr<wallet::CWallet> LoadKilledRun(interfaces::Chain* chain, const fs::path& dir,
                                                      const std::string& wallet_name)
{
    const fs::path wallet_dir{dir / fs::PathFromUtf8(wallet_name)};
    EXPECT_EQ(BareValue(wallet_dir / "wallet.dat", "PRAGMA integrity_check"), "ok");
    std::shared_ptr<wallet::CWallet> wallet(new wallet::CWallet(chain, "check", OpenWallet(wallet_dir)),
                                            wallet::ReleaseWallet);
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    EXPECT_EQ(wallet->PopulateWalletFromDB(error, warnings), wallet::DBErrors::LOADED) << error.original;
    return wallet;
}

// The parent prepares the wallet and runs the fixture's DISABLED_Child test
// in a child with a body name; the child loads the run's copy.
class KilledRunTest : public WalletRig
{
protected:
    bool CreateOnSetUp() const override { return std::getenv("VELTRIX_RIG_BODY") == nullptr; }

    // Parent: sets the set-up wallet's file aside.
    void Prepare()
    {
        Unload(std::move(m_wallet));
        m_prepared.Take(WalletFile());
    }
    fs::path Copy(const testlib::TempDir& runs, int run) { return m_prepared.Copy(runs, run, WALLET_NAME); }
    KilledRun RunChild(const std::string& child_test, const fs::path& dir, const std::string& body, int kill_after,
                       KillTally& tally)
    {
        const KilledRun result{RunKilledChild(child_test,
                                              {{"VELTRIX_RIG_WALLETDIR", fs::PathToUtf8(dir)}, {"VELTRIX_RIG_BODY", body}},
                                              kill_after)};
        tally.kills += result.killed;
        tally.finished += result.finished;
        return result;
    }

    // Child: loads the run's wallet; the body name.
    std::string LoadInChild()
    {
        const char* dir{std::getenv("VELTRIX_RIG_WALLETDIR")};
        EXPECT_TRUE(dir);
        if (!dir) return {};
        m_args->ForceSetArg("-walletdir", dir);
        m_wallet = Load(WALLET_NAME);
        EXPECT_TRUE(m_wallet);
        return m_wallet ? std::getenv("VELTRIX_RIG_BODY") : "";
    }

    PreparedWallet m_prepared;
};

} // namespace wallettest

#endif // VELTRIX_TEST_WALLET_KILLED_RUNS_H
