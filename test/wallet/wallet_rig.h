// The wallet test rig: a regtest node in-process (chain state on real block
// files, validation signals on a running "scheduler" thread, a mempool, the
// real chain adapter) and one wallet made through the real creation path on
// an SQLite file in a temporary wallet directory.
//
//   class MyTest : public wallettest::WalletRig {};
//   TEST_F(MyTest, Pays) {
//       const CScript to{Script(NewDest())};
//       CBlockIndex* tip{MineTo(to, 101)};        // coinbases to the wallet
//       ApplyBlocks(1, tip->nHeight);              // as the chain would tell it
//       CTransactionRef tx{Spend({Coinbase(1)}, {CTxOut{COIN, to}})};
//       ASSERT_TRUE(ToMempool(tx));
//   }
//
// Unless a fixture follows the chain (FollowChain), the rig's wallets are
// detached after creation and loading, and ApplyBlock and ApplyMempoolTx
// hand blocks and transactions to ApplyChainTransaction with explicit
// states. A fixture that follows the chain gets the node's notifications;
// Mine and ToMempool then return once they were delivered. RunKilledChild runs a DISABLED_ test of this binary in a
// fresh image, counts its progress bytes and kills it by SIGKILL.
#ifndef VELTRIX_TEST_WALLET_WALLET_RIG_H
#define VELTRIX_TEST_WALLET_WALLET_RIG_H

#include "node_wallet_fixture.h"

#include <consensus/amount.h>
#include <key_io.h>
#include <kernel/mempool_options.h>
#include <script/interpreter.h>
#include <txmempool.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>
#include <wallet/wallet.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wallettest {

class WalletRig : public NodeWalletTest
{
protected:
    static constexpr const char* WALLET_NAME{"rig"};

    void SetUp() override
    {
        NodeWalletTest::SetUp();
        Node().shutdown_signal = &m_interrupt;
        kernel::MemPoolOptions opts;
        opts.check_frequency = 1;
        opts.signals = signals.get();
        AdjustMempoolOptions(opts);
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(opts, error);
        {
            LOCK(cs_main);
            chain->Active().m_mempool = m_pool.get();
        }
        Node().mempool.reset(m_pool.get());
        if (CreateOnSetUp()) {
            m_wallet = Follow(Create(WALLET_NAME, ExtraCreationFlags()));
            ASSERT_TRUE(m_wallet);
        }
    }
    void TearDown() override
    {
        if (m_wallet) Unload(std::move(m_wallet));
        NodeWalletTest::TearDown();
        Sync();
        {
            LOCK(cs_main);
            chain->Active().m_mempool = nullptr;
        }
        (void)Node().mempool.release();
        m_pool.reset();
    }
    // Overridden by fixtures that want another wallet or none.
    virtual bool CreateOnSetUp() const { return true; }
    virtual uint64_t ExtraCreationFlags() const { return 0; }
    virtual bool FollowChain() const { return false; }
    virtual void AdjustMempoolOptions(kernel::MemPoolOptions& /*opts*/) const {}
    std::shared_ptr<wallet::CWallet> Follow(std::shared_ptr<wallet::CWallet> wallet)
    {
        if (wallet && !FollowChain()) wallet->DetachChainNotifications();
        return wallet;
    }

    wallet::CWallet& W() { return *m_wallet; }
    fs::path WalletFile() { return WalletDir() / WALLET_NAME / "wallet.dat"; }

    CTxDestination NewDest(OutputType type = OutputType::BECH32)
    {
        auto dest{m_wallet->GetNewDestination(type, "")};
        EXPECT_TRUE(dest) << util::ErrorString(dest).original;
        return *dest;
    }
    static CScript Script(const CTxDestination& dest) { return GetScriptForDestination(dest); }

    // Mines one block on prev (the tip when null) with txs and a coinbase
    // paying payout. From height 200 blocks are 600 s apart, with the clock.
    CBlockIndex* Mine(const CScript& payout, std::vector<CTransactionRef> txs = {}, const CBlockIndex* prev = nullptr)
    {
        if (!prev) prev = chain->Tip();
        if (prev->nHeight + 1 >= 200) {
            chain->time_step = 600;
            SetMockTime(std::max<int64_t>(GetTime(), int64_t{prev->nTime} + 600));
        }
        // The coinbase claims the subsidy only, which leaves the fees unclaimed.
        auto block{chain->Build(prev, std::move(txs), 0, payout)};
        testlib::ChainSetup::Finish(*block);
        EXPECT_TRUE(chain->chainman->ProcessNewBlock(block, true, true, nullptr));
        m_blocks[block->GetHash()] = block;
        if (FollowChain()) Sync();
        return chain->Lookup(block->GetHash());
    }
    // n blocks on the tip paying payout; the new tip.
    CBlockIndex* MineTo(const CScript& payout, int n)
    {
        CBlockIndex* tip{nullptr};
        for (int i = 0; i < n; ++i) tip = Mine(payout);
        return tip;
    }
    // A competing branch of n blocks from fork; it wins once it is longer.
    CBlockIndex* Branch(const CBlockIndex* fork, int n, const CScript& payout = testlib::kTrue)
    {
        CBlockIndex* tip{nullptr};
        for (int i = 0; i < n; ++i) tip = Mine(payout, {}, tip ? tip : fork);
        return tip;
    }
    const CBlock& Block(const CBlockIndex* index) { return *m_blocks.at(index->GetBlockHash()); }
    CBlockIndex* AtHeight(int height) { return WITH_LOCK(cs_main, return chain->Active().m_chain[height]); }
    // The coinbase output of the active block at height.
    COutPoint Coinbase(int height) { return COutPoint{Block(AtHeight(height)).vtx[0]->GetHash(), 0}; }

    // Hands the block's transactions to the wallet as confirmed and makes it
    // the last processed block.
    void ApplyBlock(const CBlockIndex* index) { ApplyBlock(index, *m_wallet); }
    void ApplyBlock(const CBlockIndex* index, wallet::CWallet& wallet)
    {
        const CBlock& block{Block(index)};
        LOCK(wallet.m_wallet_mutex);
        for (size_t i = 0; i < block.vtx.size(); ++i) {
            wallet.ApplyChainTransaction(
                block.vtx[i], wallet::TxStateConfirmed{index->GetBlockHash(), index->nHeight, static_cast<int>(i)},
                /*update_tx=*/true, /*rescanning_old_block=*/false);
        }
        wallet.UpdateLastBlockProcessed(index->GetBlockHash(), index->nHeight);
    }
    void ApplyBlocks(int from_height, int to_height) { ApplyBlocks(from_height, to_height, *m_wallet); }
    void ApplyBlocks(int from_height, int to_height, wallet::CWallet& wallet)
    {
        for (int h = from_height; h <= to_height; ++h) ApplyBlock(AtHeight(h), wallet);
    }
    bool ApplyMempoolTx(const CTransactionRef& tx)
    {
        LOCK(m_wallet->m_wallet_mutex);
        return m_wallet->ApplyChainTransaction(tx, wallet::TxStateInMempool{}, /*update_tx=*/true,
                                               /*rescanning_old_block=*/false);
    }

    // A transaction spending wallet outputs to outs, signed by the wallet's
    // key managers. Outputs the wallet does not hold stay unsigned.
    CTransactionRef Spend(const std::vector<COutPoint>& ins, const std::vector<CTxOut>& outs, int32_t version = 2,
                          uint32_t locktime = 0)
    {
        CMutableTransaction mtx;
        mtx.version = version;
        mtx.nLockTime = locktime;
        std::map<COutPoint, Coin> coins;
        for (const COutPoint& in : ins) {
            mtx.vin.emplace_back(in, CScript(), CTxIn::SEQUENCE_FINAL - 2);
            if (const wallet::CWalletTx* wtx{WITH_LOCK(m_wallet->m_wallet_mutex, return m_wallet->GetWalletTx(in.hash))}) {
                coins.emplace(in, Coin{wtx->tx->vout.at(in.n), 1, wtx->IsCoinBase()});
            }
        }
        mtx.vout = outs;
        {
            LOCK(m_wallet->m_wallet_mutex);
            for (wallet::ScriptPubKeyMan* spkm : m_wallet->CollectAllScriptPubKeyMans()) {
                std::map<int, bilingual_str> errors;
                spkm->SignTransaction(mtx, coins, SIGHASH_DEFAULT, errors);
            }
        }
        return std::make_shared<const CTransaction>(std::move(mtx));
    }
    // Hands tx to the node's mempool; true when it was accepted.
    bool ToMempool(const CTransactionRef& tx)
    {
        const MempoolAcceptResult result{WITH_LOCK(cs_main, return chain->chainman->ProcessTransaction(tx))};
        EXPECT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::VALID) << result.m_state.ToString();
        if (FollowChain()) Sync();
        return result.m_result_type == MempoolAcceptResult::ResultType::VALID;
    }

    // length unconfirmed transactions from the wallet's output root, each
    // paying what it spends less fee to to, in the mempool and the wallet.
    // The last output; a null one when the mempool refused a transaction.
    COutPoint UnconfirmedChain(const COutPoint& root, int length, const CScript& to, CAmount fee = 1000)
    {
        COutPoint prev{root};
        for (int i = 0; i < length; ++i) {
            const CAmount value{WITH_LOCK(m_wallet->m_wallet_mutex,
                                          return m_wallet->GetWalletTx(prev.hash)->tx->vout.at(prev.n).nValue)};
            const CTransactionRef tx{Spend({prev}, {CTxOut{value - fee, to}})};
            if (!ToMempool(tx)) return {};
            if (!FollowChain()) ApplyMempoolTx(tx);
            prev = COutPoint{tx->GetHash(), 0};
        }
        return prev;
    }

    // Unloads the wallet and loads it again from its file.
    void Reload()
    {
        Unload(std::move(m_wallet));
        m_wallet = Load(WALLET_NAME);
    }
    std::shared_ptr<wallet::CWallet> Load(const std::string& name, bilingual_str* error_out = nullptr)
    {
        wallet::DatabaseOptions options;
        options.must_exist = true;
        wallet::DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        auto wallet{wallet::LoadWallet(m_context, name, std::nullopt, options, status, error, warnings)};
        if (error_out) *error_out = error;
        return Follow(std::move(wallet));
    }

    // The node's shutdown request, which scans watch.
    util::SignalInterrupt m_interrupt;
    std::unique_ptr<CTxMemPool> m_pool;
    std::shared_ptr<wallet::CWallet> m_wallet;
    std::map<uint256, std::shared_ptr<CBlock>> m_blocks;
};

// A txid no transaction of a test has.
inline Txid UnknownTxid()
{
    uint256 h;
    h.data()[0] = 1;
    return Txid::FromUint256(h);
}

// --- killed children -------------------------------------------------------------

// The descriptor of the pipe a child reports on, -1 outside a child.
inline int ChildProgressFd()
{
    const char* fd{std::getenv("VELTRIX_RIG_FD")};
    return fd ? std::atoi(fd) : -1;
}
// One progress byte to the parent; 'd' says the body is done.
inline void ChildStep(char c = 's')
{
    const int fd{ChildProgressFd()};
    if (fd >= 0 && write(fd, &c, 1) != 1) _exit(4);
}

struct KilledRun {
    int steps{0};
    bool killed{false};
    bool finished{false};
};

// Runs the test `filter` (a DISABLED_ test) in a fresh image of this binary
// with env set, and kills it by SIGKILL once it reported kill_after steps
// (never when 0). A fresh image, not a fork: the child starts its own
// threads and holds no file of the parent.
inline KilledRun RunKilledChild(const std::string& filter, const std::map<std::string, std::string>& env,
                                int kill_after)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid{fork()};
    if (pid == 0) {
        close(fds[0]);
        // VELTRIX_RIG_VERBOSE keeps the child's output, to debug it.
        if (!std::getenv("VELTRIX_RIG_VERBOSE")) {
            const int devnull{open("/dev/null", O_WRONLY)};
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
        setenv("VELTRIX_RIG_FD", std::to_string(fds[1]).c_str(), 1);
        const std::string arg{"--gtest_filter=" + filter};
        execl("/proc/self/exe", "wallet_tests", arg.c_str(), "--gtest_also_run_disabled_tests",
              static_cast<char*>(nullptr));
        _exit(5);
    }
    close(fds[1]);
    KilledRun run;
    char c;
    // A child silent for two minutes is stuck: it is killed and the test fails.
    constexpr int SILENCE_SECONDS{120};
    for (;;) {
        pollfd pfd{.fd = fds[0], .events = POLLIN, .revents = 0};
        const int ready{poll(&pfd, 1, SILENCE_SECONDS * 1000)};
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            ADD_FAILURE() << filter << " sent nothing for " << SILENCE_SECONDS << " s after " << run.steps
                          << " steps; killed";
            kill(pid, SIGKILL);
            break;
        }
        if (read(fds[0], &c, 1) != 1) break;
        if (c == 'd') {
            run.finished = true;
            continue;
        }
        if (++run.steps == kill_after && !run.finished) {
            kill(pid, SIGKILL);
            run.killed = true;
            break;
        }
    }
    close(fds[0]);
    int status{0};
    waitpid(pid, &status, 0);
    if (!run.killed) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << filter << " status " << status;
    }
    return run;
}

} // namespace wallettest

#endif // VELTRIX_TEST_WALLET_WALLET_RIG_H
