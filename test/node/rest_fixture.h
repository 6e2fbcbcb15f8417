// A regtest node served over REST for the tests and the fuzz target: a
// chain of P2WPKH spends in real block files (a stale fork block, then a
// block holding a one-in two-out spend), a mempool of two transactions (one
// spending a confirmed output, its child), the transaction index and the
// basic block filter index synced over it, and the real HTTP server on a
// loopback port with the REST handlers registered.
#ifndef VELTRIX_TEST_NODE_REST_FIXTURE_H
#define VELTRIX_TEST_NODE_REST_FIXTURE_H

#include <kernel/mempool_accept_fixture.h>
#include <node/http_fixture.h>

#include <blockfilter.h>
#include <chainparams.h>
#include <index/blockfilterindex.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <node/blockstorage.h>
#include <node/warnings.h>
#include <rest.h>
#include <streams.h>
#include <txmempool.h>
#include <validation.h>

#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace resttest {

// Selected before the chain is built.
inline bool SelectRegtest()
{
    SelectParams(ChainType::REGTEST);
    return true;
}

struct RestEnv {
    bool params_selected{SelectRegtest()};
    testlib::AcceptSetup s{testlib::CheckedOptions(), 110};
    testlib::TempDir datadir;
    ArgsManager args;
    node::NodeContext node;
    httptest::Server server;

    const CBlockIndex* stale{nullptr}; // connected once, then reorganised away
    std::shared_ptr<CBlock> block;      // holds spend and other
    const CBlockIndex* block_index{nullptr};
    CTransactionRef spend;  // coinbase 2 to two outputs
    CTransactionRef other;  // coinbase 3 to one output
    CTransactionRef pooled; // spends spend:0
    CTransactionRef child;  // spends pooled:0

    RestEnv()
    {
        // A fork block that is connected and then loses to a longer branch.
        const CBlockIndex* base = s.Tip();
        stale = s.MineBlock();
        const CBlockIndex* fork = base;
        for (int i = 0; i < 2; ++i) {
            auto next = s.Build(fork, {}, 0, s.p2wpkh);
            s.Finish(*next);
            EXPECT_TRUE(s.chainman->ProcessNewBlock(next, true, true, nullptr));
            fork = s.Lookup(next->GetHash());
        }
        EXPECT_EQ(s.Tip(), fork);

        const CAmount half = s.coinbases[2].out.nValue / 2;
        spend = s.Spend({s.coinbases[2]}, {s.P2W(half), s.P2W(half - 10'000)});
        other = s.Pay(s.coinbases[3], 10'000);
        block = s.Build(s.Tip(), {spend, other}, 0, s.p2wpkh);
        s.Finish(*block);
        EXPECT_TRUE(s.chainman->ProcessNewBlock(block, true, true, nullptr));
        block_index = s.Lookup(block->GetHash());
        s.MineBlock();

        pooled = s.Pay(testlib::AcceptSetup::Out(spend, 0), 10'000);
        child = s.Pay(testlib::AcceptSetup::Out(pooled, 0), 10'000);
        EXPECT_EQ(s.Submit(pooled).m_result_type, MempoolAcceptResult::ResultType::VALID);
        EXPECT_EQ(s.Submit(child).m_result_type, MempoolAcceptResult::ResultType::VALID);

        args.ForceSetArg("-datadir", fs::PathToUtf8(datadir.path()));
        node.args = &args;
        node.chainman.reset(s.chainman.get());
        node.mempool.reset(s.pool.get());
        node.validation_signals.reset(&s.signals);
        node.warnings = std::make_unique<node::Warnings>();

        g_transaction_index = std::make_unique<TxIndex>(interfaces::MakeChain(node), 1 << 20, /*f_memory=*/true);
        EXPECT_TRUE(g_transaction_index->Init());
        EXPECT_TRUE(g_transaction_index->StartBackgroundSync());
        StartFilterIndex(/*sync=*/true);
        while (!g_transaction_index->BlockUntilSyncedToCurrentChain()) std::this_thread::yield();

        EXPECT_TRUE(server.Start());
        StartREST(std::any{&node});
    }
    ~RestEnv()
    {
        StopREST();
        server.Stop();
        g_transaction_index->Stop();
        g_transaction_index.reset();
        StopFilterIndex();
        (void)node.chainman.release();
        (void)node.mempool.release();
        (void)node.validation_signals.release();
    }

    // A fresh basic filter index; without sync it stays behind the chain.
    void StartFilterIndex(bool sync)
    {
        EXPECT_TRUE(InitBlockFilterIndex([this] { return interfaces::MakeChain(node); }, BlockFilterType::BASIC,
                                         1 << 20, /*f_memory=*/true));
        BlockFilterIndex* index = GetBlockFilterIndex(BlockFilterType::BASIC);
        EXPECT_TRUE(index->Init());
        if (!sync) return;
        EXPECT_TRUE(index->StartBackgroundSync());
        while (!index->BlockUntilSyncedToCurrentChain()) std::this_thread::yield();
    }
    void StopFilterIndex()
    {
        ForEachBlockFilterIndex([](BlockFilterIndex& index) { index.Stop(); });
        DestroyAllBlockFilterIndexes();
    }

    httptest::Reply Get(const std::string& target, const std::string& body = "")
    {
        httptest::Client client{server.port};
        return client.Request(body.empty() ? "GET" : "POST", target, body);
    }
};

} // namespace resttest

#endif // VELTRIX_TEST_NODE_REST_FIXTURE_H
