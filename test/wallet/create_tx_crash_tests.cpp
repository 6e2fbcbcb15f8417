// Creating, committing and bumping transactions killed by SIGKILL at many
// steps, in a fresh image of this binary: a stream of creations and
// commits, and a bump's commit between storing the replacement and marking
// the original. After every kill the file passes SQLite's integrity check
// and the wallet loads every record; a replacement stored without the
// original's mark still conflicts with it.
#include "wallet_rig.h"

#include "killed_runs.h"

#include <wallet/coincontrol.h>
#include <wallet/feebumper.h>
#include <wallet/spend.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

using namespace wallet;
using namespace wallettest;

namespace {

constexpr int COINBASES{5};
constexpr int PAYMENTS{6};

class CreateTxCrashTest : public KilledRunTest
{
protected:
    std::shared_ptr<CWallet> Check(const fs::path& dir) { return LoadKilledRun(m_chain.get(), dir, WALLET_NAME); }
};

TEST_F(CreateTxCrashTest, DISABLED_Child)
{
    const std::string body{LoadInChild()};
    ASSERT_TRUE(m_wallet);
    W().m_fallback_fee_rate = CFeeRate{10000};
    W().m_fallback_fee_enabled = true;
    W().m_max_partial_spend_fee = -1;
    const CScript to{Script(NewDest())};
    for (int i = 0; i < COINBASES; ++i) Mine(to);
    MineTo(testlib::kTrue, 100);
    ApplyBlocks(1, COINBASES + 100);
    ChildStep();
    const CRecipient away{PKHash{uint160{}}, COIN, false};

    if (body == "create") {
        for (int i = 0; i < PAYMENTS; ++i) {
            auto res{CreateTransaction(W(), {away}, std::nullopt, {})};
            ASSERT_TRUE(res) << util::ErrorString(res).original;
            W().CommitTransaction(res->tx, {{"comment", "c"}}, {});
            ChildStep();
        }
    } else if (body == "bump") {
        auto res{CreateTransaction(W(), {away}, std::nullopt, {})};
        ASSERT_TRUE(res);
        W().CommitTransaction(res->tx, {}, {});
        ChildStep();
        std::vector<bilingual_str> errors;
        CAmount old_fee, new_fee;
        CMutableTransaction mtx;
        ASSERT_EQ(feebumper::CreateBumpTransaction(W(), res->tx->GetHash(), {}, errors, old_fee, new_fee, mtx, true, {}),
                  feebumper::BumpResult::OK);
        ASSERT_TRUE(feebumper::SignTransaction(W(), mtx));
        // One step per record written: the replacement, then the original's mark.
        boost::signals2::scoped_connection steps{
            W().NotifyWalletTxChanged.connect([](const Txid&, ChangeType) { ChildStep(); })};
        Txid bumped;
        ASSERT_EQ(feebumper::CommitTransaction(W(), res->tx->GetHash(), std::move(mtx), errors, bumped),
                  feebumper::BumpResult::OK);
    }
    ChildStep('d');
}

TEST_F(CreateTxCrashTest, KilledCreationsAndCommits)
{
    Prepare();
    testlib::TempDir runs;
    KillTally tally;
    int run{0};
    for (const int kill_after : {1, 2, 3, 4, 5, 6, 0}) {
        const fs::path dir{Copy(runs, ++run)};
        const KilledRun result{RunChild("CreateTxCrashTest.DISABLED_Child", dir, "create", kill_after, tally)};
        const auto wallet{Check(dir)};
        size_t payments{0};
        {
            LOCK(wallet->m_wallet_mutex);
            for (const auto& [_, wtx] : wallet->mapWallet) payments += wtx.mapValue.contains("comment");
        }
        // Every reported commit is on disk.
        EXPECT_GE(payments + 1, static_cast<size_t>(result.steps)) << kill_after;
        if (result.finished) {
            EXPECT_EQ(payments, static_cast<size_t>(PAYMENTS));
        }
    }
    EXPECT_EQ(tally.kills, 6);
    EXPECT_EQ(tally.finished, 1);
    std::cout << "creations: " << tally.kills << " kills, " << tally.finished << " finished\n";
}

TEST_F(CreateTxCrashTest, KilledBumpCommit)
{
    Prepare();
    testlib::TempDir runs;
    KillTally tally;
    int unmarked{0};
    int run{0};
    for (const int kill_after : {2, 3, 4, 5, 0}) {
        const fs::path dir{Copy(runs, ++run)};
        const KilledRun result{RunChild("CreateTxCrashTest.DISABLED_Child", dir, "bump", kill_after, tally)};
        const auto wallet{Check(dir)};
        LOCK(wallet->m_wallet_mutex);
        const CWalletTx* original{nullptr};
        const CWalletTx* replacement{nullptr};
        for (const auto& [_, wtx] : wallet->mapWallet) {
            if (wtx.IsCoinBase()) continue;
            if (wtx.mapValue.contains("replaces_txid")) {
                replacement = &wtx;
            } else {
                original = &wtx;
            }
        }
        // The payment was committed before the first reported step.
        ASSERT_TRUE(original) << kill_after;
        if (replacement) {
            EXPECT_EQ(replacement->mapValue.at("replaces_txid"), original->GetHash().GetHex());
            const auto mark{original->mapValue.find("replaced_by_txid")};
            if (mark == original->mapValue.end()) {
                ++unmarked;
            } else {
                EXPECT_EQ(mark->second, replacement->GetHash().GetHex());
            }
        }
        if (result.finished) {
            ASSERT_TRUE(replacement);
            EXPECT_TRUE(original->mapValue.contains("replaced_by_txid"));
        }
        // The two spend the same coin and the reloaded wallet knows them as
        // conflicting, so at most one of them can ever count.
        if (replacement) {
            EXPECT_TRUE(wallet->FindConflicts(original->GetHash()).contains(replacement->GetHash())) << kill_after;
        }
    }
    EXPECT_EQ(tally.kills, 4);
    EXPECT_EQ(tally.finished, 1);
    std::cout << "bump commit: " << tally.kills << " kills, " << unmarked << " replacements stored unmarked, "
              << tally.finished << " finished\n";
}

} // namespace
