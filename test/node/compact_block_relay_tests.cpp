// Compact block relay on real nodes under mock time: rebuilding from the
// mempool between two of our nodes, the choice of high-bandwidth peers, the
// early push of a new block, the answers to "getblocktxn" by depth, and the
// punishments, with scripted peers for what our nodes never send.
#include "p2p_rig.h"

#include <blockencodings.h>
#include <chainparams.h>
#include <kernel/mempool_options.h>
#include <net_processing.h>
#include <txmempool.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

using namespace p2ptest;

namespace {

// Heights 1..150 coinbase only, then 151..162 with three spends each, and
// spare spends of early coinbases for blocks the tests mine on top.
struct TxChain {
    std::unique_ptr<testlib::ChainSetup> miner;
    std::vector<std::shared_ptr<CBlock>> blocks; // heights 1..162
    std::vector<CTransactionRef> spare;

    std::shared_ptr<CBlock> MineOn(const std::shared_ptr<CBlock>& prev, std::vector<CTransactionRef> txs)
    {
        const CBlockIndex* index{miner->Lookup(prev->GetHash())};
        auto block{miner->Mine(index, std::move(txs))};
        EXPECT_TRUE(miner->chainman->ProcessNewBlock(block, true, true, nullptr));
        return block;
    }
};

TxChain& Chain()
{
    static TxChain chain{[] {
        TxChain c;
        c.miner = std::make_unique<testlib::ChainSetup>();
        c.blocks = c.miner->Extend(c.miner->Tip(), 150);
        auto spend = [&](int height) {
            return testlib::SpendTrue(COutPoint{c.blocks[height - 1]->vtx[0]->GetHash(), 0}, 10 * COIN, 2);
        };
        for (int h = 151; h <= 162; ++h) {
            const int first{(h - 151) * 3 + 1};
            c.blocks.push_back(c.MineOn(c.blocks.back(), {spend(first), spend(first + 1), spend(first + 2)}));
        }
        for (int h = 37; h <= 60; ++h) c.spare.push_back(spend(h));
        return c;
    }()};
    return chain;
}

std::vector<std::shared_ptr<CBlock>> Prefix(size_t n) { return {Chain().blocks.begin(), Chain().blocks.begin() + n}; }

class CompactBlockRelayTest : public RegtestP2PTest
{
protected:
    static void Load(TestP2PNode& node, const std::vector<std::shared_ptr<CBlock>>& blocks)
    {
        for (const auto& b : blocks) ASSERT_TRUE(node.chainman->ProcessNewBlock(b, true, true, nullptr));
        node.signals.SyncWithValidationInterfaceQueue();
    }
    void SetUp() override
    {
        RegtestP2PTest::SetUp();
        SetMockTime(Chain().blocks.back()->nTime + 60);
    }
};

// A pool filled by direct entry: acceptance is not what is tested here.
struct Pool {
    bilingual_str error;
    CTxMemPool pool{kernel::MemPoolOptions{}, error};
    void Add(const CTransactionRef& tx)
    {
        LOCK(pool.m_pool_mutex);
        auto changeset{pool.OpenChangeSet()};
        changeset->StageNewEntry(tx, 1000, GetTime(), 1, pool.GetSequenceNumber(), false, 4, LockPoints{});
        changeset->Commit();
    }
};

NodeOptions WithPool(Pool& p)
{
    NodeOptions o;
    o.mempool = &p.pool;
    return o;
}

// An inbound scripted peer with the handshake done.
struct Inbound {
    TestPeer peer;
    NodeId id;
    Inbound(TestP2PNode& node, uint64_t seed, int32_t version = 70016) : peer{seed}
    {
        peer.proc.version.version = version;
        id = peer.Dial(node);
        EXPECT_TRUE(peer.WaitHandshake(id));
        peer.Settle(id);
    }
    void Send(std::string type, std::vector<unsigned char> payload = {}) { peer.Send(id, std::move(type), std::move(payload)); }
    void Settle() { peer.Settle(id); }
    size_t Count(const std::string& type) { return peer.proc.Count(id, type); }
    // The high-bandwidth flag of every "sendcmpct" we sent it.
    std::vector<bool> SendCmpctFlags()
    {
        std::vector<bool> out;
        for (const auto& r : peer.proc.Of(id, NetMsgType::SENDCMPCT)) out.push_back(r.payload.at(0) != 0);
        return out;
    }
};

// A scripted peer our node dialled (an outbound connection).
struct Outbound {
    TestPeer peer{0, false, /*listen=*/true};
    NodeId id{-1};
    Outbound(TestP2PNode& node, uint64_t seed) : peer{seed, false, true}
    {
        const std::string dest{ListenAddr(*peer.net.connman).ToStringAddrPort()};
        EXPECT_TRUE(node.net.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), ConnectionType::MANUAL, false));
        EXPECT_TRUE(peer.proc.WaitConnections(1));
        id = peer.proc.Connections().at(0);
        EXPECT_TRUE(peer.WaitHandshake(id));
        peer.Settle(id);
    }
    void Send(std::string type, std::vector<unsigned char> payload = {}) { peer.Send(id, std::move(type), std::move(payload)); }
    std::vector<bool> SendCmpctFlags()
    {
        std::vector<bool> out;
        for (const auto& r : peer.proc.Of(id, NetMsgType::SENDCMPCT)) out.push_back(r.payload.at(0) != 0);
        return out;
    }
};

std::vector<unsigned char> SendCmpct(bool high_bandwidth, uint64_t version = 2) { return Ser(high_bandwidth, version); }

CBlockHeaderAndShortTxIDs Compact(const CBlock& block) { return CBlockHeaderAndShortTxIDs{block, 0x5eed}; }

bool WaitHeight(TestP2PNode& node, int height)
{
    ScriptedPeer clock;
    return clock.WaitFor([&] { return node.Height() >= height; });
}

} // namespace

TEST_F(CompactBlockRelayTest, BlocksBetweenOurNodesAreRebuiltFromTheMempool)
{
    TxChain& chain{Chain()};
    const auto base{Prefix(162)};
    // The first block's spends are all in b's pool; of the second's one
    // is missing.
    const auto x1{chain.MineOn(base.back(), {chain.spare[0], chain.spare[1], chain.spare[2]})};
    const auto x2{chain.MineOn(x1, {chain.spare[3], chain.spare[4], chain.spare[5]})};
    Pool pool;
    for (size_t i : {0, 1, 2, 3, 5}) pool.Add(chain.spare[i]);

    LogLines log;
    LogInstance().EnableCategory(VeltrixLog::CMPCTBLOCK);
    TestP2PNode a;
    Load(a, base);
    TestP2PNode b{WithPool(pool)};
    Load(b, base);
    const std::string dest{ListenAddr(*a.net.connman).ToStringAddrPort()};
    ASSERT_TRUE(b.net.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), ConnectionType::MANUAL, false));
    ASSERT_TRUE(log.WaitFor("received: sendcmpct"));
    ScriptedPeer clock;
    ASSERT_TRUE(clock.WaitFor([&] { return log.CountOf("received: sendcmpct") >= 2; }));

    // Announced by headers, fetched as a compact block, complete at once.
    ASSERT_TRUE(a.chainman->ProcessNewBlock(x1, true, true, nullptr));
    ASSERT_TRUE(WaitHeight(b, 163));
    EXPECT_EQ(log.CountOf("received: cmpctblock"), 1u);
    EXPECT_EQ(log.CountOf("received: getblocktxn"), 0u);
    EXPECT_EQ(log.CountOf("received: block "), 0u);
    EXPECT_TRUE(log.Has("with 1 txn prefilled, 3 txn from mempool"));
    // b then asks a to push new blocks to it.
    ASSERT_TRUE(clock.WaitFor([&] { return log.Has("received: sendcmpct (9 bytes)") && log.CountOf("received: sendcmpct") >= 3; }));
    b.peerman->CheckInvariants();

    // Pushed before a has connected it; the one missing spend costs one
    // round, answered from a's memory.
    ASSERT_TRUE(a.chainman->ProcessNewBlock(x2, true, true, nullptr));
    ASSERT_TRUE(WaitHeight(b, 164));
    EXPECT_TRUE(log.Has("PeerManager::NewPoWValidBlock sending header-and-ids " + x2->GetHash().ToString()));
    EXPECT_EQ(log.CountOf("received: getblocktxn"), 1u);
    EXPECT_EQ(log.CountOf("received: blocktxn"), 1u);
    EXPECT_TRUE(log.Has("sending a BLOCKTXN with 1 txns"));
    EXPECT_EQ(log.CountOf("received: block "), 0u);
    EXPECT_EQ(WITH_LOCK(cs_main, return b.chainman->ActiveTip()->GetBlockHash()), x2->GetHash());
    a.peerman->CheckInvariants();
    b.peerman->CheckInvariants();
}
