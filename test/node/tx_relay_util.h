// Transactions for the message layer's tests: a miner whose coinbases pay a
// P2WPKH key, so that spends carry real signatures, and our nodes with a
// mempool loaded with its chain.
#ifndef VELTRIX_TEST_NODE_TX_RELAY_UTIL_H
#define VELTRIX_TEST_NODE_TX_RELAY_UTIL_H

#include "p2p_rig.h"

#include <kernel/mempool_accept_fixture.h>

#include <memory>
#include <vector>

namespace p2ptest {

// A miner with a P2WPKH key: its blocks are loaded into our nodes and its
// outputs spent by signed transactions.
struct Wallet : testlib::AcceptSetup {
    std::vector<std::shared_ptr<CBlock>> blocks;

    explicit Wallet(int n = 101) : AcceptSetup(kernel::MemPoolOptions{}, 0)
    {
        for (int i = 0; i < n; ++i) Mine();
        // The rig's clock: a little after the tip, so nodes leave initial
        // download with it.
        SetMockTime(int64_t{Tip()->nTime} + 1000);
    }
    std::shared_ptr<CBlock> Mine(std::vector<CTransactionRef> txs = {}, uint32_t time = 0)
    {
        auto block = Build(Tip(), std::move(txs), 0, p2wpkh);
        if (time) block->nTime = time;
        Finish(*block);
        EXPECT_TRUE(chainman->ProcessNewBlock(block, true, true, nullptr));
        blocks.push_back(block);
        coinbases.resize(Height());
        coinbases.back() = testlib::Utxo{COutPoint{block->vtx[0]->GetHash(), 0}, block->vtx[0]->vout[0]};
        return block;
    }
    // A confirmed transaction with n outputs of value each, mined.
    CTransactionRef FanOut(size_t n, CAmount value, size_t coinbase)
    {
        auto tx{Spend({coinbases.at(coinbase)}, std::vector<CTxOut>(n, P2W(value)))};
        Mine({tx});
        return tx;
    }
};

inline NodeOptions RelayNode(PeerManager::Options pm = {})
{
    NodeOptions o;
    o.mempool = kernel::MemPoolOptions{};
    o.peerman = pm;
    return o;
}

inline bool Load(TestP2PNode& node, const Wallet& w)
{
    for (const auto& b : w.blocks) {
        if (!node.chainman->ProcessNewBlock(b, true, true, nullptr)) return false;
    }
    return true;
}

inline bool InPool(TestP2PNode& node, const CTransactionRef& tx) { return node.mempool->exists(tx->GetHash()); }

inline MempoolAcceptResult Submit(TestP2PNode& node, const CTransactionRef& tx)
{
    LOCK(cs_main);
    return node.chainman->ProcessTransaction(tx);
}

// Moves mock time on one second at a time until pred holds; the message
// handlers of the given nodes are woken after each step.
template <typename Pred>
inline bool Drive(std::vector<TestP2PNode*> nodes, Pred pred, int max_seconds = 300)
{
    for (int i = 0; i <= max_seconds; ++i) {
        for (int poll = 0; poll < 20; ++poll) {
            if (pred()) return true;
            std::mutex m;
            std::condition_variable cv;
            std::unique_lock l{m};
            cv.wait_for(l, std::chrono::milliseconds{2});
        }
        SetMockTime(GetTime() + 1);
        for (TestP2PNode* n : nodes) n->Wake();
    }
    return pred();
}

// Every entry the peer was asked for, in order.
inline std::vector<CInv> Requested(ScriptedPeer& proc, NodeId id)
{
    std::vector<CInv> out;
    for (const auto& batch : GetdataBatches(proc, id)) out.insert(out.end(), batch.begin(), batch.end());
    return out;
}

inline std::vector<unsigned char> InvPayload(const std::vector<CInv>& invs) { return Ser(invs); }
inline std::vector<unsigned char> TxPayload(const CTransactionRef& tx) { return Ser(TX_SER_WITH_WITNESS(*tx)); }

} // namespace p2ptest

#endif // VELTRIX_TEST_NODE_TX_RELAY_UTIL_H
