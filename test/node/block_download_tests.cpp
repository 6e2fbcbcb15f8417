// Block download against a real node under mock time: the peer rules
// (witness, limited peers), mutated blocks, the per-block timeout, and on the
// 2100-block fixture the 2000-header batches, the 1024-block window and the
// stalling timeout's growth and decay.
#include "p2p_rig.h"

#include <lib/signing.h>

#include <chainparams.h>
#include <net_processing.h>

#include <gtest/gtest.h>

#include <memory>

using namespace p2ptest;
using namespace std::chrono_literals;

namespace {

class DownloadTest : public testlib::SigningContextTest
{
protected:
    static void SetUpTestSuite()
    {
        testlib::SigningContextTest::SetUpTestSuite();
        SelectParams(ChainType::REGTEST);
    }
    void TearDown() override { SetMockTime(0); }

    static const std::vector<std::shared_ptr<CBlock>>& Chain60()
    {
        static const auto chain{MineChain(60)};
        return chain;
    }
};

std::vector<CBlockHeader> Headers(const std::vector<std::shared_ptr<CBlock>>& chain, size_t from, size_t to)
{
    std::vector<CBlockHeader> out;
    for (size_t i = from; i < to; ++i) out.push_back(*chain[i]);
    return out;
}

std::vector<CInv> Requested(TestPeer& peer, NodeId id)
{
    std::vector<CInv> out;
    for (const auto& batch : GetdataBatches(peer.proc, id)) out.insert(out.end(), batch.begin(), batch.end());
    return out;
}

bool WasRequested(TestPeer& peer, NodeId id, const uint256& hash)
{
    for (const CInv& inv : Requested(peer, id)) {
        if (inv.hash == hash) return true;
    }
    return false;
}

// Two pings answered: the send cycle that followed the first one has run.
void Settle(TestPeer& peer, NodeId id)
{
    const size_t pongs{peer.proc.Count(id, NetMsgType::PONG)};
    peer.Send(id, NetMsgType::PING, Ser(uint64_t{pongs + 1}));
    peer.Send(id, NetMsgType::PING, Ser(uint64_t{pongs + 2}));
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::PONG, pongs + 2));
}

} // namespace

TEST_F(DownloadTest, OnlyWitnessPeersAreAskedForBlocks)
{
    const auto& chain{Chain60()};
    SetMockTime(chain.back()->nTime + 60);
    TestP2PNode node;
    TestPeer old{70};
    old.proc.version.services = NODE_NETWORK;
    const NodeId id_old{old.Dial(node)};
    ASSERT_TRUE(old.WaitHandshake(id_old));
    old.Send(id_old, NetMsgType::HEADERS, HeadersPayload(Headers(chain, 0, 30)));
    Settle(old, id_old);
    EXPECT_TRUE(Requested(old, id_old).empty());
    EXPECT_TRUE(old.proc.Live(id_old));

    TestPeer good{71};
    const NodeId id_good{good.Dial(node, /*v6=*/true)};
    ASSERT_TRUE(good.WaitHandshake(id_good));
    good.Send(id_good, NetMsgType::HEADERS, HeadersPayload(Headers(chain, 0, 30)));
    ASSERT_TRUE(good.proc.WaitCount(id_good, NetMsgType::GETDATA, 1));
    const auto invs{Requested(good, id_good)};
    ASSERT_EQ(invs.size(), 16u);
    EXPECT_EQ(invs[0].type, uint32_t{MSG_WITNESS_BLOCK});
    EXPECT_EQ(invs[0].hash, chain[0]->GetHash());
    node.peerman->CheckInvariants();
}

TEST_F(DownloadTest, MutatedBlockIsPunishedAndLeavesTheHashFetchable)
{
    const auto& chain{Chain60()};
    SetMockTime(chain.back()->nTime + 60);
    TestP2PNode node;
    LogLines log;
    TestPeer bad{72};
    const NodeId id_bad{bad.Dial(node)};
    ASSERT_TRUE(bad.WaitHandshake(id_bad));
    bad.Send(id_bad, NetMsgType::HEADERS, HeadersPayload(Headers(chain, 0, 1)));
    ASSERT_TRUE(bad.proc.WaitCount(id_bad, NetMsgType::GETDATA, 1));
    // The same header over a transaction list with a duplicated last entry:
    // the merkle root still matches.
    CBlock mutated{*chain[0]};
    mutated.vtx.push_back(mutated.vtx.back());
    ASSERT_EQ(mutated.GetHash(), chain[0]->GetHash());
    bad.Send(id_bad, NetMsgType::BLOCK, Ser(TX_SER_WITH_WITNESS(mutated)));
    EXPECT_TRUE(bad.proc.WaitGone(id_bad));
    EXPECT_TRUE(log.WaitFor("Received mutated block from peer="));
    EXPECT_TRUE(log.Has("mutated block"));
    EXPECT_EQ(node.Height(), 0);

    TestPeer good{73};
    good.proc.SetChain({chain.begin(), chain.begin() + 1});
    good.proc.serve_blocks = true;
    const NodeId id_good{good.Dial(node)};
    ASSERT_TRUE(good.WaitHandshake(id_good));
    good.Send(id_good, NetMsgType::HEADERS, HeadersPayload(Headers(chain, 0, 1)));
    EXPECT_TRUE(good.proc.WaitFor([&] { return node.Height() == 1; }));
    node.peerman->CheckInvariants();
}

TEST_F(DownloadTest, HeadBlockTimesOutAfter1200sWithThreePeers)
{
    const auto& chain{Chain60()};
    SetMockTime(chain.back()->nTime + 60);
    const int64_t start{GetTime()};
    TestP2PNode node;
    LogLines log;
    std::vector<std::unique_ptr<TestPeer>> peers;
    std::vector<NodeId> ids;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<TestPeer>(74 + i));
        TestPeer& p{*peers.back()};
        ids.push_back(p.Dial(node, /*v6=*/i == 1));
        ASSERT_TRUE(p.WaitHandshake(ids.back()));
        p.Send(ids.back(), NetMsgType::HEADERS, HeadersPayload(Headers(chain, 0, 60)));
        ASSERT_TRUE(p.proc.WaitCount(ids.back(), NetMsgType::GETDATA, 1));
    }
    // 600 s spacing times 1 + 0.5 per other downloading peer.
    SetMockTime(start + 1199);
    for (int i = 0; i < 3; ++i) Settle(*peers[i], ids[i]);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(peers[i]->proc.Live(ids[i])) << i;
    EXPECT_FALSE(log.Has("Timeout downloading block"));
    SetMockTime(start + 1201);
    node.Wake();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(peers[i]->proc.WaitGone(ids[i])) << i;
    EXPECT_TRUE(log.Has("Timeout downloading block"));
    node.peerman->CheckInvariants();
}

TEST_F(DownloadTest, FullBatchesOf2000FromTheFixture)
{
    const auto& chain{Fixture2100()};
    ASSERT_EQ(chain.size(), size_t(kFixtureHeight));
    SetMockTime(chain.back()->nTime + 60);
    TestP2PNode node;
    TestPeer peer{80};
    peer.proc.SetChain(chain);
    peer.proc.serve_headers = true;
    peer.proc.serve_blocks = true;
    const NodeId id{peer.Dial(node)};
    // 2000 then 100: the full batch is followed at once by the next request.
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::GETHEADERS, 2));
    // Checking 2100 blocks under a sanitizer on a loaded machine can take
    // longer than one wait: fail only when a whole wait brings no block.
    for (int last{-1}; !peer.proc.WaitFor([&] { return node.Height() == kFixtureHeight; });) {
        const int height{node.Height()};
        ASSERT_GT(height, last) << "the download stalled";
        last = height;
    }
    const auto getheaders{peer.proc.Of(id, NetMsgType::GETHEADERS)};
    DataStream s{getheaders[1].payload};
    CBlockLocator locator;
    s >> locator;
    ASSERT_FALSE(locator.vHave.empty());
    EXPECT_EQ(locator.vHave[0], chain[1999]->GetHash());
    EXPECT_LE(LargestGetdata(peer.proc, id), 16u);
    node.peerman->CheckInvariants();
}

// Every peer holds back blocks 1 to 16, so whoever was asked for them stalls
// the window once the rest of it is stored; each new peer sees the stall.
TEST_F(DownloadTest, StallersInTheWindowAndTheStallingTimeout)
{
    const auto& chain{Fixture2100()};
    ASSERT_EQ(chain.size(), size_t(kFixtureHeight));
    constexpr size_t kHeaders{1040};
    SetMockTime(chain[kHeaders - 1]->nTime + 60);
    int64_t now{GetTime()};
    TestP2PNode node;
    LogLines log;
    std::vector<std::unique_ptr<TestPeer>> peers;
    std::vector<NodeId> ids;
    const auto connect{[&](bool withhold) {
        peers.push_back(std::make_unique<TestPeer>(81 + peers.size()));
        TestPeer& p{*peers.back()};
        p.proc.SetChain({chain.begin(), chain.begin() + kHeaders});
        p.proc.serve_blocks = true;
        if (withhold) {
            for (int i = 0; i < 16; ++i) p.proc.Withhold(chain[i]->GetHash());
        }
        ids.push_back(p.Dial(node, peers.size() % 2 == 0));
        ASSERT_TRUE(p.WaitHandshake(ids.back()));
        p.Send(ids.back(), NetMsgType::HEADERS, HeadersPayload(Headers(chain, 0, kHeaders)));
    }};
    connect(true);
    ASSERT_TRUE(peers[0]->proc.WaitCount(ids[0], NetMsgType::GETDATA, 1));
    connect(true);
    // The second peer fills the window up to 1024 and is never asked for
    // block 1025; its idle cycle marks the first as the staller.
    ASSERT_TRUE(log.WaitFor("Stall started peer="));
    ASSERT_TRUE(peers[1]->proc.WaitFor([&] { return peers[1]->proc.Served(chain[1023]->GetHash()) == 1; }));
    EXPECT_FALSE(WasRequested(*peers[1], ids[1], chain[1024]->GetHash()));
    EXPECT_FALSE(WasRequested(*peers[1], ids[1], chain[0]->GetHash()));

    // Seven stall disconnects; the eighth peer holds nothing back.
    const std::vector<int64_t> timeouts{2, 4, 8, 16, 32, 64, 64};
    for (size_t k = 0; k < timeouts.size(); ++k) {
        ASSERT_EQ(node.peerman->GetBlockStallingTimeout().count(), timeouts[k]) << k;
        ASSERT_TRUE(peers[k + 1]->proc.WaitFor([&] { return log.CountOf("Stall started peer=") == k + 1; })) << k;
        // Not before the timeout has passed.
        now += timeouts[k];
        SetMockTime(now);
        Settle(*peers[k], ids[k]);
        EXPECT_TRUE(peers[k]->proc.Live(ids[k])) << k;
        SetMockTime(++now);
        node.Wake();
        ASSERT_TRUE(peers[k]->proc.WaitGone(ids[k])) << k;
        EXPECT_EQ(log.CountOf("Peer is stalling block download"), k + 1);
        // The remaining peer is asked for the held-back blocks.
        ASSERT_TRUE(peers[k + 1]->proc.WaitFor([&] { return WasRequested(*peers[k + 1], ids[k + 1], chain[0]->GetHash()); })) << k;
        if (k + 1 < timeouts.size()) connect(/*withhold=*/k + 2 < timeouts.size());
    }
    ASSERT_TRUE(peers.back()->proc.WaitFor([&] { return node.Height() == int(kHeaders); }));
    // Each connected block shortens it by 15 %, down to 2 s.
    const std::string text{log.Text()};
    size_t at{0};
    for (int s : {54, 45, 38, 32, 27, 22, 18, 15, 12, 10, 8, 6, 5, 4, 3, 2}) {
        at = text.find(tinyformat::format("Decreased stalling timeout to %d seconds", s), at);
        ASSERT_NE(at, std::string::npos) << s;
    }
    EXPECT_EQ(node.peerman->GetBlockStallingTimeout(), 2s);
    node.peerman->CheckInvariants();
}

TEST_F(DownloadTest, LimitedPeerIsNotAskedForBlocks286BelowItsBest)
{
    const auto& chain{Fixture2100()};
    ASSERT_EQ(chain.size(), size_t(kFixtureHeight));
    constexpr int kTip{1800};
    // Connected while recent, so initial download is left for good.
    SetMockTime(chain[kTip - 1]->nTime + 60);
    TestP2PNode node;
    for (int i = 0; i < kTip; ++i) ASSERT_TRUE(node.chainman->ProcessNewBlock(chain[i], true, true, nullptr));
    ASSERT_EQ(node.Height(), kTip);
    ASSERT_FALSE(node.chainman->IsInitialBlockDownload());
    SetMockTime(chain.back()->nTime + 60);

    TestPeer peer{95};
    peer.proc.version.services = NODE_NETWORK_LIMITED | NODE_WITNESS;
    const NodeId id{peer.Dial(node)};
    ASSERT_TRUE(peer.WaitHandshake(id));
    peer.Send(id, NetMsgType::HEADERS, HeadersPayload(Headers(chain, kTip, kFixtureHeight)));
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::GETDATA, 1));
    const auto invs{Requested(peer, id)};
    ASSERT_EQ(invs.size(), 16u);
    // Its best is 2100: 1814 is 286 below it, 1815 the first it is asked for.
    EXPECT_EQ(invs.front().hash, chain[1814]->GetHash());
    for (int h = kTip + 1; h <= 1814; ++h) EXPECT_FALSE(WasRequested(peer, id, chain[h - 1]->GetHash())) << h;
    node.peerman->CheckInvariants();
}

TEST_F(DownloadTest, HeadersSyncTimesOutWhenAnotherPreferredPeerWaits)
{
    // Ten days behind: 15 minutes plus 1 ms for each of 1440 missing
    // spacings, 901.44 s.
    SetMockTime(int64_t{Params().GetGenesisBlock().nTime} + 10 * 24 * 3600);
    const int64_t start{GetTime()};
    TestP2PNode node;
    LogLines log;
    TestPeer syncer{96, false, /*listen=*/true}, waiting{97, false, /*listen=*/true};
    const auto open{[&](TestPeer& p) {
        const std::string dest{ListenAddr(*p.net.connman).ToStringAddrPort()};
        EXPECT_TRUE(node.net.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), ConnectionType::OUTBOUND_FULL_RELAY, false));
        EXPECT_TRUE(p.proc.WaitConnections(1));
        const NodeId id{p.proc.Connections()[0]};
        EXPECT_TRUE(p.WaitHandshake(id));
        return id;
    }};
    const NodeId id_sync{open(syncer)};
    ASSERT_TRUE(syncer.proc.WaitCount(id_sync, NetMsgType::GETHEADERS, 1));
    const NodeId id_wait{open(waiting)};
    Settle(waiting, id_wait);
    EXPECT_EQ(waiting.proc.Count(id_wait, NetMsgType::GETHEADERS), 0u);

    SetMockTime(start + 901);
    Settle(syncer, id_sync);
    EXPECT_TRUE(syncer.proc.Live(id_sync));
    SetMockTime(start + 902);
    node.Wake();
    EXPECT_TRUE(syncer.proc.WaitGone(id_sync));
    EXPECT_TRUE(log.Has("Timeout downloading headers"));
    // The waiting peer takes over the sync.
    EXPECT_TRUE(waiting.proc.WaitCount(id_wait, NetMsgType::GETHEADERS, 1));
    EXPECT_TRUE(waiting.proc.Live(id_wait));
    node.peerman->CheckInvariants();
}

TEST_F(DownloadTest, FixtureBelowTheMinimumWorkIsNeverStored)
{
    const auto& chain{Fixture2100()};
    ASSERT_EQ(chain.size(), size_t(kFixtureHeight));
    SetMockTime(chain.back()->nTime + 60);
    // The fixture's work is about 2^31.
    TestP2PNode node{{.minimum_chain_work = arith_uint256{1} << 40}};
    LogLines log;
    TestPeer peer{99};
    const NodeId id{peer.Dial(node)};
    ASSERT_TRUE(peer.WaitHandshake(id));
    const NodeId nid{[&] {
        NodeId n{-1};
        node.ForAll([&](CNode& c) { n = c.GetId(); });
        return n;
    }()};
    const size_t index_before{node.IndexSize()};
    const size_t getheaders_before{peer.proc.Count(id, NetMsgType::GETHEADERS)};
    // A full batch starts presync: it is asked for the next batch at once.
    peer.Send(id, NetMsgType::HEADERS, HeadersPayload(Headers(chain, 0, 2000)));
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::GETHEADERS, getheaders_before + 1));
    Settle(peer, id);
    CNodeStateStats stats;
    ASSERT_TRUE(node.peerman->GetNodeStateStats(nid, stats));
    EXPECT_EQ(stats.presync_height, 2000);
    EXPECT_EQ(node.IndexSize(), index_before);
    // The short rest ends it with too little work: nothing stored, nobody
    // punished.
    peer.Send(id, NetMsgType::HEADERS, HeadersPayload(Headers(chain, 2000, kFixtureHeight)));
    Settle(peer, id);
    // Left as the caller set it once presync is over.
    CNodeStateStats after;
    ASSERT_TRUE(node.peerman->GetNodeStateStats(nid, after));
    EXPECT_EQ(after.presync_height, -1);
    EXPECT_TRUE(log.Has("Initial headers sync aborted with peer="));
    EXPECT_EQ(node.IndexSize(), index_before);
    EXPECT_EQ(node.Height(), 0);
    EXPECT_EQ(peer.proc.Count(id, NetMsgType::GETDATA), 0u);
    EXPECT_TRUE(peer.proc.Live(id));
    EXPECT_FALSE(log.Has("Misbehaving"));
    node.peerman->CheckInvariants();
}

TEST_F(DownloadTest, OurTwoNodesSyncTheFixtureThroughOnePresync)
{
    const auto& chain{Fixture2100()};
    ASSERT_EQ(chain.size(), size_t(kFixtureHeight));
    SetMockTime(chain.back()->nTime + 60);
    // Without the block index self-check, which makes 2100 blocks slow
    // under the sanitizers.
    TestP2PNode source{{.check_block_index = 0}};
    for (const auto& b : chain) ASSERT_TRUE(source.chainman->ProcessNewBlock(b, true, true, nullptr));
    ASSERT_EQ(source.Height(), kFixtureHeight);
    // The minimum is reached at block 2050, past the first batch of 2000;
    // the redownload buffer holds a quarter of the fixture.
    const auto proof{[](uint32_t bits) {
        CBlockIndex one;
        one.nBits = bits;
        return GetBlockProof(one);
    }};
    arith_uint256 work2050{proof(Params().GetGenesisBlock().nBits)};
    for (int i = 0; i < 2050; ++i) work2050 += proof(chain[i]->nBits);
    TestP2PNode node{{.minimum_chain_work = work2050,
                      .peerman = {.headers_sync_params = HeadersSyncParams{50, 500}},
                      .check_block_index = 0}};
    LogLines log;
    ASSERT_TRUE(node.net.connman->OpenNetworkConnection(CAddress{}, false, {}, ListenAddr(*source.net.connman).ToStringAddrPort().c_str(),
                                                        ConnectionType::OUTBOUND_FULL_RELAY, false));
    ScriptedPeer clock;
    ASSERT_TRUE(clock.WaitFor([&] { return node.Height() == kFixtureHeight || log.Has("insufficient work"); }));
    EXPECT_EQ(node.Height(), kFixtureHeight);
    EXPECT_FALSE(log.Has("insufficient work"));
    EXPECT_EQ(log.CountOf("Initial headers sync started"), 1u);
    EXPECT_EQ(log.CountOf("Initial headers sync transition"), 1u);
    EXPECT_TRUE(log.Has("Initial headers sync complete"));
    EXPECT_FALSE(log.Has("Initial headers sync aborted"));
    EXPECT_EQ(node.Peers().size(), 1u);
    node.peerman->CheckInvariants();
}
