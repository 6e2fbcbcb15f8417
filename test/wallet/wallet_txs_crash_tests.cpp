// The transaction store killed by SIGKILL at many steps, in a fresh image of
// this binary: a stream of blocks and commits, removals, and abandoning a
// long chain. After every kill the file passes SQLite's integrity check,
// every "tx" record reads back whole under its own id, the wallet loads, and
// each removal happened all or not at all.
#include "wallet_rig.h"

#include "killed_runs.h"

#include <streams.h>
#include <wallet/walletdb.h>

#include <lib/tempdir.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

using namespace wallet;
using namespace wallettest;

namespace {

constexpr int CHAIN_LENGTH{40};
constexpr int REMOVAL_GROUPS{10};
constexpr int GROUP_SIZE{3};

uint256 Tag(uint32_t n)
{
    uint256 h;
    std::memcpy(h.begin(), &n, sizeof(n));
    *(h.end() - 1) = 0x5a;
    return h;
}

// A transaction paying to, spending prev.
CTransactionRef PayFrom(const COutPoint& prev, const CScript& to, CAmount value)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(prev);
    mtx.vout.emplace_back(value, to);
    return std::make_shared<const CTransaction>(std::move(mtx));
}

// The records of the file, by txid: each must read whole under its key.
std::map<Txid, CWalletTx> ReadTxRecords(const fs::path& file)
{
    std::map<Txid, CWalletTx> out;
    const std::string prefix{TypePrefix("tx")};
    for (const auto& [key, value] : BareRecords(file)) {
        if (!key.starts_with(prefix)) continue;
        DataStream k{Bytes(key.substr(prefix.size()))};
        Txid txid;
        k >> txid;
        DataStream v{Bytes(value)};
        CWalletTx wtx{nullptr, TxStateInactive{}};
        v >> wtx;
        EXPECT_TRUE(v.empty());
        EXPECT_EQ(wtx.GetHash(), txid);
        out.emplace(txid, std::move(wtx));
    }
    return out;
}

class WalletTxsCrashTest : public KilledRunTest
{
protected:
    // The checks after a kill, and the loaded wallet's records.
    std::map<Txid, CWalletTx> Check(const fs::path& dir)
    {
        auto records{ReadTxRecords(dir / WALLET_NAME / "wallet.dat")};
        const auto wallet{LoadKilledRun(m_chain.get(), dir, WALLET_NAME)};
        EXPECT_EQ(WITH_LOCK(wallet->m_wallet_mutex, return wallet->mapWallet.size()), records.size());
        return records;
    }
};

// --- the child ------------------------------------------------------------------------

TEST_F(WalletTxsCrashTest, DISABLED_Child)
{
    const std::string body{LoadInChild()};
    ASSERT_TRUE(m_wallet);
    const CScript to{Script(NewDest())};
    // The record that spends the made-up outpoint numbered n.
    const auto spender{[&](uint32_t n) {
        LOCK(W().m_wallet_mutex);
        for (const auto& [txid, wtx] : W().mapWallet) {
            if (wtx.tx->vin[0].prevout.hash.ToUint256() == Tag(n)) return txid;
        }
        ADD_FAILURE() << "no spender of " << n;
        return Txid{};
    }};
    if (body == "commit") {
        std::vector<COutPoint> coins;
        for (int i = 0; i < 20; ++i) {
            CBlockIndex* tip{Mine(to)};
            ApplyBlock(tip);
            coins.emplace_back(Block(tip).vtx[0]->GetHash(), 0);
            ChildStep();
        }
        for (const COutPoint& coin : coins) {
            W().CommitTransaction(Spend({coin}, {CTxOut{COIN, to}}), {{"comment", "c"}}, {});
            ChildStep();
        }
    } else if (body == "remove") {
        LOCK(W().m_wallet_mutex);
        for (int g = 0; g < REMOVAL_GROUPS; ++g) {
            std::vector<Txid> group;
            for (int i = 0; i < GROUP_SIZE; ++i) {
                group.push_back(spender(g * GROUP_SIZE + i));
            }
            ASSERT_TRUE(W().RemoveWalletTxs(group));
            ChildStep();
        }
    } else if (body == "abandon") {
        // One step per record the walk writes and notifies.
        boost::signals2::scoped_connection steps{
            W().NotifyWalletTxChanged.connect([](const Txid&, ChangeType) { ChildStep(); })};
        const Txid root{spender(1000)};
        ASSERT_TRUE(W().AbandonTransaction(root));
    }
    ChildStep('d');
}

// --- the parent --------------------------------------------------------------------------

TEST_F(WalletTxsCrashTest, KilledCommitStream)
{
    Prepare();
    testlib::TempDir runs;
    KillTally tally;
    const int kill_points[] = {1, 3, 7, 12, 19, 20, 21, 24, 28, 33, 38, 0};
    int run{0};
    for (const int kill_after : kill_points) {
        const fs::path dir{Copy(runs, ++run)};
        const KilledRun result{RunChild("WalletTxsCrashTest.DISABLED_Child", dir, "commit", kill_after, tally)};
        const auto records{Check(dir)};
        // Blocks first, then commits: at least what the child reported.
        EXPECT_GE(records.size(), static_cast<size_t>(result.steps)) << kill_after;
        if (result.finished) {
            EXPECT_EQ(records.size(), 40U);
        }
    }
    EXPECT_EQ(tally.kills, 11);
    EXPECT_EQ(tally.finished, 1);
    std::cout << "commit stream: " << tally.kills << " kills, " << tally.finished << " finished\n";
}

TEST_F(WalletTxsCrashTest, KilledRemovals)
{
    for (int i = 0; i < REMOVAL_GROUPS * GROUP_SIZE; ++i) {
        ASSERT_TRUE(W().AddToWallet(PayFrom({Txid::FromUint256(Tag(i)), 0}, Script(NewDest()), COIN),
                                    TxStateInactive{}));
    }
    Prepare();
    testlib::TempDir runs;
    KillTally tally;
    int run{0};
    for (const int kill_after : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0}) {
        const fs::path dir{Copy(runs, ++run)};
        const KilledRun result{RunChild("WalletTxsCrashTest.DISABLED_Child", dir, "remove", kill_after, tally)};
        const auto records{Check(dir)};
        int removed_groups{0};
        for (int g = 0; g < REMOVAL_GROUPS; ++g) {
            int present{0};
            for (const auto& [_, wtx] : records) {
                const uint256& prev{wtx.tx->vin[0].prevout.hash.ToUint256()};
                for (int i = 0; i < GROUP_SIZE; ++i) present += prev == Tag(g * GROUP_SIZE + i);
            }
            EXPECT_TRUE(present == 0 || present == GROUP_SIZE) << "group " << g << ": " << present;
            removed_groups += present == 0;
        }
        // Groups go in order, and every reported one is gone.
        EXPECT_GE(removed_groups, result.steps);
        if (result.finished) {
            EXPECT_EQ(removed_groups, REMOVAL_GROUPS);
        }
    }
    EXPECT_EQ(tally.kills, 10);
    std::cout << "removals: " << tally.kills << " kills, " << tally.finished << " finished\n";
}

TEST_F(WalletTxsCrashTest, KilledAbandoningALongChain)
{
    const CScript to{Script(NewDest())};
    std::vector<Txid> chain_txids;
    COutPoint prev{Txid::FromUint256(Tag(1000)), 0};
    for (int i = 0; i < CHAIN_LENGTH; ++i) {
        const CTransactionRef tx{PayFrom(prev, to, COIN - i)};
        ASSERT_TRUE(W().AddToWallet(tx, TxStateInactive{}));
        chain_txids.push_back(tx->GetHash());
        prev = COutPoint{tx->GetHash(), 0};
    }
    Prepare();
    testlib::TempDir runs;
    KillTally tally;
    int run{0};
    for (const int kill_after : {1, 2, 5, 11, 17, 23, 29, 35, 39, 40, 0}) {
        const fs::path dir{Copy(runs, ++run)};
        const KilledRun result{RunChild("WalletTxsCrashTest.DISABLED_Child", dir, "abandon", kill_after, tally)};
        const auto records{Check(dir)};
        ASSERT_EQ(records.size(), static_cast<size_t>(CHAIN_LENGTH));
        // The walk goes down the chain: the abandoned records are a prefix
        // of it, at least as long as the reported steps.
        int abandoned{0};
        bool gap{false};
        for (const Txid& txid : chain_txids) {
            const bool is{records.at(txid).isAbandoned()};
            if (is && gap) ADD_FAILURE() << "abandoned after a gap, run " << run;
            gap |= !is;
            abandoned += is;
        }
        EXPECT_GE(abandoned, result.steps);
        if (result.finished) {
            EXPECT_EQ(abandoned, CHAIN_LENGTH);
        }
    }
    EXPECT_EQ(tally.kills, 10);
    std::cout << "abandoning: " << tally.kills << " kills, " << tally.finished << " finished\n";
}

} // namespace
