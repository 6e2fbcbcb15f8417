// Serving "getdata" and announcing new tips, against real nodes on loopback
// sockets: the answer forms and their order, the refusals, and headers or
// inv announcements by what the peer asked for and already knows.
#include "p2p_rig.h"

#include <blockencodings.h>

#include <lib/signing.h>

#include <chainparams.h>
#include <flatfile.h>
#include <net_processing.h>

#include <gtest/gtest.h>

#include <cstdio>

using namespace p2ptest;

namespace {

class BlockServingTest : public testlib::SigningContextTest
{
protected:
    static void SetUpTestSuite()
    {
        testlib::SigningContextTest::SetUpTestSuite();
        SelectParams(ChainType::REGTEST);
    }
    void TearDown() override { SetMockTime(0); }

    // Heights 1..200 of one deterministic chain; tests take prefixes.
    static const std::vector<std::shared_ptr<CBlock>>& Chain()
    {
        static const auto chain{MineChain(200)};
        return chain;
    }
    static std::vector<std::shared_ptr<CBlock>> Prefix(size_t n) { return {Chain().begin(), Chain().begin() + n}; }

    // A node at the tip of the given blocks, with the clock just past it.
    static void Load(TestP2PNode& node, const std::vector<std::shared_ptr<CBlock>>& blocks)
    {
        SetMockTime(blocks.back()->nTime + 60);
        for (const auto& b : blocks) ASSERT_TRUE(node.chainman->ProcessNewBlock(b, true, true, nullptr));
        node.signals.SyncWithValidationInterfaceQueue();
    }
};

std::vector<CInv> Invs(const std::vector<unsigned char>& payload)
{
    DataStream s{payload};
    std::vector<CInv> invs;
    s >> invs;
    return invs;
}

std::vector<uint256> HeaderHashes(const std::vector<unsigned char>& payload)
{
    DataStream s{payload};
    std::vector<uint256> out;
    for (uint64_t n{ReadCompactSize(s)}; n > 0; --n) {
        CBlockHeader h;
        s >> h;
        EXPECT_EQ(ReadCompactSize(s), 0u);
        out.push_back(h.GetHash());
    }
    return out;
}

void Settle(TestPeer& peer, NodeId id) { peer.Settle(id); }

const std::set<std::string> kAnswers{NetMsgType::BLOCK, NetMsgType::NOTFOUND, NetMsgType::INV, NetMsgType::HEADERS,
                                     NetMsgType::TX, NetMsgType::CMPCTBLOCK};

std::vector<unsigned char> NoWitness(const CBlock& b) { return Ser(TX_SER_NO_WITNESS(b)); }
std::vector<unsigned char> Witness(const CBlock& b) { return Ser(TX_SER_WITH_WITNESS(b)); }

// A connected peer of the node, with the handshake done.
struct Connected {
    TestPeer peer;
    NodeId id;
    Connected(TestP2PNode& node, uint64_t seed, bool relay = true) : peer{seed}
    {
        peer.proc.version.relay = relay;
        id = peer.Dial(node);
        EXPECT_TRUE(peer.WaitHandshake(id));
        Settle(peer, id);
        peer.proc.Clear(id);
    }
    void GetData(const std::vector<CInv>& invs) { peer.Send(id, NetMsgType::GETDATA, Ser(invs)); }
};

} // namespace

TEST_F(BlockServingTest, GetdataAnswersEachBlockForm)
{
    const auto chain{Prefix(190)};
    TestP2PNode node;
    Load(node, chain);
    Connected c{node, 40};
    const CBlock& mid{*chain[9]};
    // Blocks carry a witness commitment: the two forms differ.
    ASSERT_NE(NoWitness(mid), Witness(mid));
    c.GetData({{MSG_BLOCK, mid.GetHash()},
               {MSG_WITNESS_BLOCK, mid.GetHash()},
               {MSG_CMPCT_BLOCK, chain.back()->GetHash()},
               {MSG_CMPCT_BLOCK, chain[99]->GetHash()}});
    Settle(c.peer, c.id);
    const auto got{c.peer.proc.OfTypes(c.id, kAnswers)};
    ASSERT_EQ(got.size(), 4u);
    for (size_t i : {0, 1, 3}) EXPECT_EQ(got[i].type, NetMsgType::BLOCK) << i;
    EXPECT_EQ(got[2].type, NetMsgType::CMPCTBLOCK);
    EXPECT_EQ(got[0].payload, NoWitness(mid));
    // The stored bytes, copied unchanged.
    FlatFilePos pos;
    {
        LOCK(cs_main);
        const CBlockIndex* index{node.chainman->m_blockman.LookupBlockIndex(mid.GetHash())};
        pos = FlatFilePos{index->nFile, index->nDataPos};
    }
    const auto raw{node.chainman->m_blockman.ReadRawBlock(pos)};
    ASSERT_TRUE(raw);
    EXPECT_EQ(got[1].payload, std::vector<unsigned char>(UCharCast(raw->data()), UCharCast(raw->data()) + raw->size()));
    EXPECT_EQ(got[1].payload, Witness(mid));
    // The tip in compact form (the coinbase prefilled); 90 deep, the block
    // with witnesses.
    CBlockHeaderAndShortTxIDs cmpct;
    DataStream{got[2].payload} >> cmpct;
    EXPECT_EQ(cmpct.m_header.GetHash(), chain.back()->GetHash());
    ASSERT_EQ(cmpct.m_prefilled.size(), 1u);
    EXPECT_EQ(cmpct.m_prefilled[0].m_tx->GetHash(), chain.back()->vtx[0]->GetHash());
    EXPECT_EQ(got[3].payload, Witness(*chain[99]));
    EXPECT_TRUE(c.peer.proc.Live(c.id));
}

TEST_F(BlockServingTest, QueueOrderAndItemsWithoutAnswer)
{
    const auto chain{Prefix(190)};
    TestP2PNode node;
    Load(node, chain);
    const uint256 a{ArithToUint256(arith_uint256{0xa1})}, b{ArithToUint256(arith_uint256{0xb2})},
        t{ArithToUint256(arith_uint256{0xc3})};
    const std::vector<CInv> request{
        {MSG_TX, a}, {MSG_WTX, b}, {MSG_WITNESS_TX, t},  // not announced to the peer: "notfound"
        {MSG_BLOCK, chain[4]->GetHash()},                 // served after the three
        {7, chain[5]->GetHash()},                         // unknown type: dropped
        {MSG_BLOCK, ArithToUint256(arith_uint256{0xd4})}, // unknown block: ignored
        {MSG_BLOCK, chain[5]->GetHash()},
        {MSG_FILTERED_BLOCK, chain[6]->GetHash()},        // no filter loaded: nothing
    };
    struct Row {
        const char* name;
        bool relay; // without transaction relay, transaction items get no answer at all
        std::vector<std::string> types;
    };
    const Row rows[]{
        {"relay", true, {NetMsgType::BLOCK, NetMsgType::NOTFOUND, NetMsgType::BLOCK}},
        {"no relay", false, {NetMsgType::BLOCK, NetMsgType::BLOCK}},
    };
    uint64_t seed{41};
    for (const Row& r : rows) {
        LogLines log;
        Connected c{node, seed++, r.relay};
        c.GetData(request);
        Settle(c.peer, c.id);
        const auto got{c.peer.proc.OfTypes(c.id, kAnswers)};
        std::vector<std::string> types;
        for (const auto& m : got) types.push_back(m.type);
        ASSERT_EQ(types, r.types) << r.name;
        EXPECT_EQ(got.front().payload, NoWitness(*chain[4])) << r.name;
        EXPECT_EQ(got.back().payload, NoWitness(*chain[5])) << r.name;
        if (r.relay) {
            const std::vector<CInv> expected{request.begin(), request.begin() + 3};
            const auto notfound{Invs(got[1].payload)};
            ASSERT_EQ(notfound.size(), 3u);
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(notfound[i].type, expected[i].type);
                EXPECT_EQ(notfound[i].hash, expected[i].hash);
            }
        }
        EXPECT_TRUE(log.Has("received getdata (8 invsz) peer="));
        EXPECT_FALSE(log.Has("Misbehaving"));
        EXPECT_TRUE(c.peer.proc.Live(c.id)) << r.name;
    }
}

TEST_F(BlockServingTest, OversizedGetdataIsPunishedAndQueuesNothing)
{
    const auto chain{Prefix(10)};
    TestP2PNode node;
    Load(node, chain);
    for (size_t n : {size_t{50001}, size_t{50000}}) {
        LogLines log;
        Connected c{node, 43 + n};
        std::vector<CInv> invs(n, CInv{7, uint256{}});
        invs.front() = CInv{MSG_BLOCK, chain[2]->GetHash()};
        c.GetData(invs);
        if (n > MAX_INV_SZ) {
            EXPECT_TRUE(c.peer.proc.WaitGone(c.id));
            EXPECT_TRUE(log.Has("getdata message size = 50001"));
            EXPECT_EQ(c.peer.proc.Count(c.id, NetMsgType::BLOCK), 0u);
            continue;
        }
        Settle(c.peer, c.id);
        EXPECT_EQ(c.peer.proc.Count(c.id, NetMsgType::BLOCK), 1u);
        EXPECT_FALSE(log.Has("Misbehaving"));
        EXPECT_TRUE(c.peer.proc.Live(c.id));
    }
}

TEST_F(BlockServingTest, UnreadableBlockDisconnectsAndTheNodeGoesOn)
{
    const auto chain{Prefix(60)};
    // Damage to block 49's record that neither the raw nor the decoding read
    // gets past; "good" is a block the damage leaves whole.
    struct Damage {
        const char* name;
        size_t good;
        void (*apply)(const fs::path& file, const FlatFilePos& pos);
    };
    const Damage damages[]{
        {"start marker", 50,
         [](const fs::path& file, const FlatFilePos& pos) {
             FILE* f{fsbridge::fopen(file, "r+b")};
             ASSERT_NE(f, nullptr);
             ASSERT_EQ(std::fseek(f, pos.nPos - 8, SEEK_SET), 0);
             const unsigned char junk[8]{};
             ASSERT_EQ(std::fwrite(junk, 1, sizeof(junk), f), sizeof(junk));
             ASSERT_EQ(std::fclose(f), 0);
         }},
        // The stored length promises more than the file holds: the raw read
        // must not send the part it got.
        {"file cut inside the block", 48,
         [](const fs::path& file, const FlatFilePos& pos) { fs::resize_file(file, pos.nPos + 40); }},
    };
    uint64_t seed{50};
    for (const Damage& d : damages) {
        TestP2PNode node;
        Load(node, chain);
        fs::path file;
        FlatFilePos pos;
        {
            LOCK(cs_main);
            BlockValidationState state;
            ASSERT_TRUE(node.chainman->ActiveChainstate().FlushStateToDisk(state, FlushStateMode::FORCE_SYNC));
            const CBlockIndex* index{node.chainman->m_blockman.LookupBlockIndex(chain[49]->GetHash())};
            pos = FlatFilePos{index->nFile, index->nDataPos};
            file = node.chainman->m_blockman.GetBlockPosFilename(pos);
        }
        d.apply(file, pos);
        for (uint32_t type : {uint32_t{MSG_BLOCK}, uint32_t{MSG_WITNESS_BLOCK}}) {
            LogLines log;
            Connected bad{node, seed++};
            bad.GetData({{type, chain[49]->GetHash()}});
            EXPECT_TRUE(bad.peer.proc.WaitGone(bad.id)) << d.name << " " << type;
            EXPECT_TRUE(log.Has("Cannot load block from disk, disconnecting peer=")) << d.name << " " << type;
            EXPECT_EQ(bad.peer.proc.Count(bad.id, NetMsgType::BLOCK), 0u) << d.name << " " << type;
            // Other blocks are still served, to another peer.
            Connected good{node, seed++};
            good.GetData({{type, chain[d.good]->GetHash()}});
            Settle(good.peer, good.id);
            const auto served{good.peer.proc.Of(good.id, NetMsgType::BLOCK)};
            ASSERT_EQ(served.size(), 1u) << d.name << " " << type;
            const CBlock& whole{*chain[d.good]};
            EXPECT_EQ(served[0].payload, type == MSG_BLOCK ? NoWitness(whole) : Witness(whole)) << d.name << " " << type;
            EXPECT_TRUE(good.peer.proc.Live(good.id));
        }
    }
}

TEST_F(BlockServingTest, UploadTargetRefusesHistoricalBlocks)
{
    // 190 blocks 4000 s apart: the first is more than a week older than the
    // tip, the 100th less.
    testlib::ChainSetup miner;
    miner.time_step = 4000;
    SetMockTime(Params().GetGenesisBlock().nTime + 191 * 4000);
    const auto chain{miner.Extend(miner.Tip(), 190)};
    ASSERT_GT(chain.back()->nTime - chain[0]->nTime, 604800u);
    ASSERT_LT(chain.back()->nTime - chain[99]->nTime, 604800u);
    struct Row {
        const char* name;
        NetPermissionFlags perms;
        CInv inv;
        bool served;
    };
    const Row rows[]{
        {"old block", NetPermissionFlags::None, {MSG_BLOCK, chain[0]->GetHash()}, false},
        {"recent block", NetPermissionFlags::None, {MSG_BLOCK, chain[99]->GetHash()}, true},
        {"filtered block", NetPermissionFlags::None, {MSG_FILTERED_BLOCK, chain[99]->GetHash()}, false},
        {"old block, download permission", NetPermissionFlags::Download, {MSG_WITNESS_BLOCK, chain[0]->GetHash()}, true},
    };
    for (const Row& r : rows) {
        TestP2PNode node{{.whitelist = r.perms, .max_upload = 1}};
        for (const auto& b : chain) ASSERT_TRUE(node.chainman->ProcessNewBlock(b, true, true, nullptr));
        // The new tips reach the peer manager through the queue: let them pass,
        // or a late one is announced to the peer dialled next.
        node.signals.SyncWithValidationInterfaceQueue();
        LogLines log;
        Connected c{node, 60};
        c.GetData({r.inv});
        if (!r.served) {
            EXPECT_TRUE(c.peer.proc.WaitGone(c.id)) << r.name;
            EXPECT_TRUE(log.Has("historical block serving limit reached, disconnecting peer=")) << r.name;
            EXPECT_EQ(c.peer.proc.Count(c.id, NetMsgType::BLOCK), 0u) << r.name;
            continue;
        }
        Settle(c.peer, c.id);
        EXPECT_EQ(c.peer.proc.Count(c.id, NetMsgType::BLOCK), 1u) << r.name;
    }
}

TEST_F(BlockServingTest, StaleForkBlocksAreNotServed)
{
    const auto chain{Prefix(190)};
    testlib::ChainSetup miner;
    SetMockTime(chain.back()->nTime + 60);
    for (const auto& b : chain) ASSERT_TRUE(miner.chainman->ProcessNewBlock(b, true, true, nullptr));
    // A one-block side branch at height 100, never connected.
    const auto side{miner.Mine(miner.Lookup(chain[98]->GetHash()))};
    TestP2PNode node;
    Load(node, chain);
    ASSERT_TRUE(node.chainman->ProcessNewBlock(side, true, true, nullptr));
    LogLines log;
    Connected c{node, 61};
    c.GetData({{MSG_BLOCK, side->GetHash()}, {MSG_BLOCK, chain[99]->GetHash()}});
    Settle(c.peer, c.id);
    const auto got{c.peer.proc.OfTypes(c.id, kAnswers)};
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, NoWitness(*chain[99]));
    EXPECT_TRUE(log.Has("ProcessGetBlockData: ignoring request from peer="));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELTRIX_SLOW_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELTRIX_SLOW_UNDER_SANITIZER 1
#endif
#endif

TEST_F(BlockServingTest, PeerThatStopsReadingPausesOnlyItsOwnServing)
{
#ifdef VELTRIX_SLOW_UNDER_SANITIZER
    GTEST_SKIP() << "moves 200000 blocks through one connection: too slow under a sanitizer";
#endif
    const auto chain{Prefix(10)};
    TestP2PNode node;
    Load(node, chain);
    Connected slow{node, 62};
    Connected other{node, 63};
    slow.peer.SetReceiveBuffer(slow.id, 64 * 1024);
    slow.peer.proc.hold = true;
    // Far more than the send buffer, the socket buffers and the peer's
    // receive queue together hold.
    constexpr size_t kBatches{4};
    const std::vector<CInv> batch(MAX_INV_SZ, CInv{MSG_WITNESS_BLOCK, chain[3]->GetHash()});
    for (size_t i = 0; i < kBatches; ++i) slow.GetData(batch);
    slow.peer.Send(slow.id, NetMsgType::PING, Ser(uint64_t{99}));
    ScriptedPeer clock;
    const auto paused{[&] {
        bool p{false};
        node.ForAll([&](CNode& n) { p |= n.m_pause_send.load(); });
        return p;
    }};
    ASSERT_TRUE(clock.WaitFor(paused));
    const auto queued{[&] {
        size_t q{0};
        node.ForAll([&](CNode& n) { q = std::max(q, WITH_LOCK(n.m_send_lock, return n.m_send_memusage)); });
        return q;
    }};
    const size_t at_pause{queued()};
    // The other peer is served while the first one's queue waits.
    other.GetData({{MSG_BLOCK, chain[4]->GetHash()}});
    Settle(other.peer, other.id);
    EXPECT_EQ(other.peer.proc.Count(other.id, NetMsgType::BLOCK), 1u);
    EXPECT_TRUE(paused());
    // Serving stopped at the full buffer: nothing was queued since.
    EXPECT_EQ(queued(), at_pause);
    // Reading again, the first peer gets every block, and only then the
    // answer to its later ping.
    slow.peer.proc.hold = false;
    ASSERT_TRUE(slow.peer.proc.WaitCount(slow.id, NetMsgType::PONG, 1));
    EXPECT_EQ(slow.peer.proc.Count(slow.id, NetMsgType::BLOCK), kBatches * MAX_INV_SZ);
    EXPECT_TRUE(slow.peer.proc.Live(slow.id));
}

TEST_F(BlockServingTest, GetdataOnPrivateBroadcastConnectionWithNothingPendingDisconnects)
{
    const auto chain{Prefix(10)};
    TestP2PNode node;
    Load(node, chain);
    LogLines log;
    LogInstance().EnableCategory(VeltrixLog::PRIVATEBROADCAST);
    CMutableTransaction m;
    m.vin.emplace_back(COutPoint(chain[0]->vtx[0]->GetHash(), 0));
    m.vout.emplace_back(1000, CScript() << OP_1);
    const CTransactionRef tx{std::make_shared<const CTransaction>(std::move(m))};
    node.peerman->InitiateTxBroadcastPrivate(tx);
    TestPeer peer{64, false, /*listen=*/true};
    const std::string dest{ListenAddr(*peer.net.connman).ToStringAddrPort()};
    ASSERT_TRUE(node.net.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), ConnectionType::PRIVATE_BROADCAST, false));
    ASSERT_TRUE(peer.proc.WaitConnections(1));
    const NodeId id{peer.proc.Connections()[0]};
    ASSERT_TRUE(peer.WaitHandshake(id));
    ASSERT_TRUE(peer.proc.WaitCount(id, NetMsgType::INV, 1));
    // Aborted after it was announced: nothing is pending for the connection.
    ASSERT_EQ(node.peerman->AbortPrivateBroadcast(tx->GetHash().ToUint256()).size(), 1u);
    peer.Send(id, NetMsgType::GETDATA, Ser(std::vector<CInv>{{MSG_TX, tx->GetHash().ToUint256()}}));
    EXPECT_TRUE(peer.proc.WaitGone(id));
    EXPECT_TRUE(log.Has("Disconnecting: got GETDATA without sending an INV, peer="));
    EXPECT_EQ(peer.proc.Count(id, NetMsgType::TX), 0u);
}

// --- announcements ------------------------------------------------------------

namespace {

// A peer that has our headers up to the tip (it asked for them), so new
// blocks connect for it.
void SyncHeaders(Connected& c)
{
    c.peer.Send(c.id, NetMsgType::GETHEADERS, Ser(CBlockLocator{{Params().GetGenesisBlock().GetHash()}}, uint256{}));
    Settle(c.peer, c.id);
    c.peer.proc.Clear(c.id);
}

// A branch of n blocks on the block at fork_height of chain, mined apart.
std::vector<std::shared_ptr<CBlock>> Branch(const std::vector<std::shared_ptr<CBlock>>& chain, int fork_height, int n)
{
    testlib::ChainSetup miner;
    miner.extra_nonce = 1000;
    for (int h = 0; h < fork_height; ++h) EXPECT_TRUE(miner.chainman->ProcessNewBlock(chain[h], true, true, nullptr));
    auto out{miner.Extend(miner.Lookup(chain[fork_height - 1]->GetHash()), n)};
    return out;
}

} // namespace

TEST_F(BlockServingTest, NewTipIsAnnouncedByHeadersOrInv)
{
    const auto chain{Prefix(200)};
    const auto reorg{Branch(chain, 187, 4)};   // replaces 188..190 with four blocks
    const auto deep{Branch(chain, 181, 10)};   // replaces 182..190 with ten blocks, the tip changing once
    const std::vector<std::shared_ptr<CBlock>> base{chain.begin(), chain.begin() + 190};
    SetMockTime(chain.back()->nTime + 60);
    struct Row {
        const char* name;
        std::vector<std::shared_ptr<CBlock>> blocks; // fed to the node at height 190
        std::vector<uint256> headers;                 // to the peer preferring headers
        uint256 inv;                                  // to the other peer
    };
    std::vector<uint256> reorg_hashes;
    for (const auto& b : reorg) reorg_hashes.push_back(b->GetHash());
    const Row rows[]{
        {"one block", {chain[190]}, {chain[190]->GetHash()}, chain[190]->GetHash()},
        {"reorganisation of three", reorg, reorg_hashes, reorg.back()->GetHash()},
        // Only the newest eight are queued; the peer lacks the parent of the
        // oldest of them, so it gets an inv too.
        {"reorganisation of ten", deep, {}, deep.back()->GetHash()},
    };
    uint64_t seed{70};
    for (const Row& r : rows) {
        TestP2PNode node;
        Load(node, base);
        Connected h{node, seed++};
        h.peer.Send(h.id, NetMsgType::SENDHEADERS);
        SyncHeaders(h);
        Connected plain{node, seed++};
        SyncHeaders(plain);
        for (const auto& b : r.blocks) ASSERT_TRUE(node.chainman->ProcessNewBlock(b, true, true, nullptr));
        ASSERT_EQ(WITH_LOCK(cs_main, return node.chainman->ActiveTip()->GetBlockHash()), r.blocks.back()->GetHash()) << r.name;
        node.signals.SyncWithValidationInterfaceQueue();
        for (Connected* c : {&h, &plain}) Settle(c->peer, c->id);

        const auto to_h{h.peer.proc.OfTypes(h.id, kAnswers)};
        ASSERT_EQ(to_h.size(), 1u) << r.name;
        if (r.headers.empty()) {
            ASSERT_EQ(to_h[0].type, NetMsgType::INV) << r.name;
            const auto invs{Invs(to_h[0].payload)};
            ASSERT_EQ(invs.size(), 1u);
            EXPECT_EQ(invs[0].hash, r.inv) << r.name;
        } else {
            ASSERT_EQ(to_h[0].type, NetMsgType::HEADERS) << r.name;
            EXPECT_EQ(HeaderHashes(to_h[0].payload), r.headers) << r.name;
        }
        const auto to_plain{plain.peer.proc.OfTypes(plain.id, kAnswers)};
        ASSERT_EQ(to_plain.size(), 1u) << r.name;
        ASSERT_EQ(to_plain[0].type, NetMsgType::INV) << r.name;
        const auto invs{Invs(to_plain[0].payload)};
        ASSERT_EQ(invs.size(), 1u) << r.name;
        EXPECT_EQ(invs[0].type, uint32_t{MSG_BLOCK});
        EXPECT_EQ(invs[0].hash, r.inv) << r.name;
    }
}

TEST_F(BlockServingTest, NoAnnouncementDuringInitialDownloadOrToAPeerThatHasTheBlock)
{
    const auto chain{Prefix(191)};
    const std::vector<std::shared_ptr<CBlock>> base{chain.begin(), chain.begin() + 190};
    for (bool initial_download : {true, false}) {
        TestP2PNode node;
        // A tip a day and more old keeps a fresh node in initial download;
        // a recent one ends it for good.
        SetMockTime(chain.back()->nTime + (initial_download ? 2 * 24 * 60 * 60 : 60));
        for (const auto& b : base) ASSERT_TRUE(node.chainman->ProcessNewBlock(b, true, true, nullptr));
        // The new tips reach the peer manager through the queue: let them pass,
        // or a late one is announced to the peer dialled next.
        node.signals.SyncWithValidationInterfaceQueue();
        ASSERT_EQ(node.chainman->IsInitialBlockDownload(), initial_download);
        Connected c{node, 80};
        c.peer.Send(c.id, NetMsgType::SENDHEADERS);
        SyncHeaders(c);
        if (!initial_download) {
            // The peer announces the block first: it has it.
            c.peer.Send(c.id, NetMsgType::HEADERS, HeadersPayload({*chain.back()}));
            Settle(c.peer, c.id);
            c.peer.proc.Clear(c.id);
        }
        ASSERT_TRUE(node.chainman->ProcessNewBlock(chain.back(), true, true, nullptr));
        node.signals.SyncWithValidationInterfaceQueue();
        Settle(c.peer, c.id);
        EXPECT_EQ(c.peer.proc.Count(c.id, NetMsgType::HEADERS), 0u) << initial_download;
        EXPECT_EQ(c.peer.proc.Count(c.id, NetMsgType::INV), 0u) << initial_download;
    }
}

TEST_F(BlockServingTest, SecondNodeSyncsAndFollowsTheFirst)
{
    const auto chain{Prefix(191)};
    const std::vector<std::shared_ptr<CBlock>> base{chain.begin(), chain.begin() + 190};
    TestP2PNode a;
    Load(a, base);
    TestP2PNode b;
    const std::string dest{ListenAddr(*a.net.connman).ToStringAddrPort()};
    ASSERT_TRUE(b.net.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), ConnectionType::MANUAL, false));
    ScriptedPeer clock;
    ASSERT_TRUE(clock.WaitFor([&] { return b.Height() == 190; }));
    // The new tip reaches b by announcement.
    ASSERT_TRUE(a.chainman->ProcessNewBlock(chain.back(), true, true, nullptr));
    ASSERT_TRUE(clock.WaitFor([&] { return b.Height() == 191; }));
    EXPECT_EQ(WITH_LOCK(cs_main, return b.chainman->ActiveTip()->GetBlockHash()), chain.back()->GetHash());
    a.peerman->CheckInvariants();
    b.peerman->CheckInvariants();
}
