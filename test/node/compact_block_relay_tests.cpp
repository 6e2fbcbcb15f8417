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
    // Mines the blocks and validates each one itself, so a block is known to be valid before a
    // node under test sees it.
    std::unique_ptr<testlib::ChainSetup> miner;
    // The block of height h is at index h - 1: blocks[0] is height 1 and blocks[161] is height
    // 162.
    std::vector<std::shared_ptr<CBlock>> blocks; // heights 1..162
    // spare[i] spends the coinbase of height 37 + i, so spare[0] belongs to height 37 and
    // spare[23] to height 60.
    std::vector<CTransactionRef> spare;

    // Mines on any block the miner already knows, not just its tip, so tests can build siblings.
    // The block goes through the miner's own validation at once, which is what lets a later call
    // look it up as prev. The result is not appended to blocks; callers keep it.
    std::shared_ptr<CBlock> MineOn(const std::shared_ptr<CBlock>& prev, std::vector<CTransactionRef> txs)
    {
        const CBlockIndex* index{miner->Lookup(prev->GetHash())};
        auto block{miner->Mine(index, std::move(txs))};
        EXPECT_TRUE(miner->chainman->ProcessNewBlock(block, true, true, nullptr));
        return block;
    }
};

// Built on the first call and shared by the tests that run in this process. Tests may grow the
// miner's block tree through MineOn, but blocks and spare must stay as built, since the indexes
// used below rely on them.
TxChain& Chain()
{
    static TxChain chain{[] {
        TxChain c;
        c.miner = std::make_unique<testlib::ChainSetup>();
        c.blocks = c.miner->Extend(c.miner->Tip(), 150);
        // Takes a height, hence the height - 1 for the index. It reads c.blocks when called, so
        // the block of that height must be there already.
        auto spend = [&](int height) {
            return testlib::SpendTrue(COutPoint{c.blocks[height - 1]->vtx[0]->GetHash(), 0}, 10 * COIN, 2);
        };
        for (int h = 151; h <= 162; ++h) {
            // Gives each block three coinbases of its own: h = 151 spends heights 1, 2, 3 and h =
            // 162 spends 34, 35, 36. No output is spent twice, and the spares can start at 37.
            const int first{(h - 151) * 3 + 1};
            c.blocks.push_back(c.MineOn(c.blocks.back(), {spend(first), spend(first + 1), spend(first + 2)}));
        }
        // The youngest of these coinbases, height 60, is 103 blocks below height 163, the first
        // height a test mines, which leaves room for coinbase maturity.
        for (int h = 37; h <= 60; ++h) c.spare.push_back(spend(h));
        return c;
    }()};
    return chain;
}

// Copies the pointers, not the blocks. n must not exceed 162; the last element is then the block
// of height n.
std::vector<std::shared_ptr<CBlock>> Prefix(size_t n) { return {Chain().blocks.begin(), Chain().blocks.begin() + n}; }

class CompactBlockRelayTest : public RegtestP2PTest
{
protected:
    // Feeds the blocks in the given order, so parents must come first. Draining the validation
    // queue at the end means the notifications for these blocks have run before a peer connects. A
    // failed ASSERT leaves this function, not the calling test.
    static void Load(TestP2PNode& node, const std::vector<std::shared_ptr<CBlock>>& blocks)
    {
        for (const auto& b : blocks) ASSERT_TRUE(node.chainman->ProcessNewBlock(b, true, true, nullptr));
        node.signals.SyncWithValidationInterfaceQueue();
    }
    void SetUp() override
    {
        RegtestP2PTest::SetUp();
        // Puts the clock a minute past the shared tip, so that a node loaded with the whole chain
        // sees a recent tip. The first test to get here also pays for building the chain.
        SetMockTime(Chain().blocks.back()->nTime + 60);
    }
};

// Direct entry into a node's pool: acceptance is not what is tested here.
void AddToPool(TestP2PNode& node, const CTransactionRef& tx)
{
    // Dereferenced unchecked, so the node has to be created with WithPool().
    CTxMemPool& pool{*node.mempool};
    LOCK(pool.m_pool_mutex);
    // A staged entry enters the pool at Commit(). The fee, height and cost are plain fillers:
    // rebuilding a block matches transactions by short id and does not look at them.
    auto changeset{pool.OpenChangeSet()};
    changeset->StageNewEntry(tx, 1000, GetTime(), 1, pool.GetSequenceNumber(), false, 4, LockPoints{});
    changeset->Commit();
}

// Options for a node with a mempool. The tests leave it out where a node must have nothing to
// rebuild a block from.
NodeOptions WithPool()
{
    NodeOptions o;
    o.mempool = kernel::MemPoolOptions{};
    return o;
}

// An inbound scripted peer with the handshake done.
struct Inbound {
    TestPeer peer;
    NodeId id;
    Inbound(TestP2PNode& node, uint64_t seed, int32_t version = 70016) : peer{seed}
    {
        // Has to be set before Dial(), because the handshake announces it.
        peer.proc.version.version = version;
        id = peer.Dial(node);
        // EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(peer.WaitHandshake(id));
        // Lets the messages that follow the handshake arrive, so a test starts from a quiet
        // connection and the node's first "sendcmpct" is already recorded.
        peer.Settle(id);
    }
    void Send(std::string type, std::vector<unsigned char> payload = {}) { peer.Send(id, std::move(type), std::move(payload)); }
    void Settle() { peer.Settle(id); }
    size_t Count(const std::string& type) { return peer.proc.Count(id, type); }
    // The high-bandwidth flag of every "sendcmpct" we sent it.
    std::vector<bool> SendCmpctFlags()
    {
        // The flag is the first byte of the payload. Flags come out in order of arrival, starting
        // with the one sent after the handshake.
        std::vector<bool> out;
        for (const auto& r : peer.proc.Of(id, NetMsgType::SENDCMPCT)) out.push_back(r.payload.at(0) != 0);
        return out;
    }
};

// A scripted peer our node dialled (an outbound connection).
struct Outbound {
    TestPeer peer{0, false, /*listen=*/true};
    // The scripted peer's own number for the connection, not the one our node uses for it.
    NodeId id{-1};
    Outbound(TestP2PNode& node, uint64_t seed) : peer{seed, false, true}
    {
        // The direction is reversed here: the scripted peer listens and the node is told to dial
        // it, which makes the connection outbound from the node's side.
        const std::string dest{ListenAddr(*peer.net.connman).ToStringAddrPort()};
        EXPECT_TRUE(node.net.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), ConnectionType::MANUAL, false));
        EXPECT_TRUE(peer.proc.WaitConnections(1));
        // The peer has just this one connection, so the first entry is the node.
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

// One byte for the flag and eight for the version, the 9 bytes that show up in the log. With true
// the sender asks to have new blocks pushed to it; with false it just says that it understands
// compact blocks.
std::vector<unsigned char> SendCmpct(bool high_bandwidth, uint64_t version = 2) { return Ser(high_bandwidth, version); }

// The fixed second argument makes the result repeatable: the same block gives the same short ids
// and the same bytes on each call.
CBlockHeaderAndShortTxIDs Compact(const CBlock& block) { return CBlockHeaderAndShortTxIDs{block, 0x5eed}; }

bool WaitHeight(TestP2PNode& node, int height)
{
    // Used for its WaitFor() loop alone; it is never connected. The height may already be passed
    // when the wait starts, as the test is >= and not ==.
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

    // Created before the nodes so that it catches their handshake. Both nodes run in this process
    // and write to the same log, so the counts below add up what a and b received.
    LogLines log;
    LogInstance().EnableCategory(VeltrixLog::CMPCTBLOCK);
    TestP2PNode a;
    Load(a, base);
    TestP2PNode b{WithPool()};
    Load(b, base);
    // Spend 4 is left out. It is the second of x2's three, so b can rebuild x1 completely but
    // lacks one transaction of x2.
    for (size_t i : {0, 1, 2, 3, 5}) AddToPool(b, chain.spare[i]);
    const std::string dest{ListenAddr(*a.net.connman).ToStringAddrPort()};
    ASSERT_TRUE(b.net.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), ConnectionType::MANUAL, false));
    ASSERT_TRUE(log.WaitFor("received: sendcmpct"));
    ScriptedPeer clock;
    // One line per direction: both nodes have then told each other that they understand compact
    // blocks, before x1 gives them something to announce.
    ASSERT_TRUE(clock.WaitFor([&] { return log.CountOf("received: sendcmpct") >= 2; }));

    // Announced by headers, fetched as a compact block, complete at once.
    ASSERT_TRUE(a.chainman->ProcessNewBlock(x1, true, true, nullptr));
    ASSERT_TRUE(WaitHeight(b, 163));
    EXPECT_EQ(log.CountOf("received: cmpctblock"), 1u);
    EXPECT_EQ(log.CountOf("received: getblocktxn"), 0u);
    // The trailing space matters: without it the text would also match "received: blocktxn".
    EXPECT_EQ(log.CountOf("received: block "), 0u);
    // x1 has four transactions: the coinbase, sent along in full, and spends 0, 1 and 2 found in
    // b's pool.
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

namespace {

// Serialized with witnesses. It serves both as a payload to send and as the exact bytes expected
// back from a node.
std::vector<unsigned char> FullBlock(const CBlock& block) { return Ser(TX_SER_WITH_WITNESS(block)); }

// Blocks on top of prev, each delivered whole, unasked, by the next sender;
// the node's tip follows.
template <typename Sender>
void Deliver(TestP2PNode& node, std::shared_ptr<CBlock>& prev, Sender& sender)
{
    // prev is replaced by the new block, so repeated calls build a chain. It must be the node's
    // tip on entry, or the height would not rise by one.
    prev = Chain().MineOn(prev, {});
    const int height{node.Height()};
    sender.Send(NetMsgType::BLOCK, FullBlock(*prev));
    ASSERT_TRUE(WaitHeight(node, height + 1));
    // The choice of high-bandwidth peers follows from a block being accepted, so the notifications
    // are drained before the caller looks at its effects.
    node.signals.SyncWithValidationInterfaceQueue();
}

} // namespace

TEST_F(CompactBlockRelayTest, HighBandwidthPeersRotateKeepAnOutboundOneAndNeverInBlocksOnlyMode)
{
    const auto base{Prefix(162)};
    struct Row {
        const char* name;
        bool first_outbound;
        bool blocks_only;
        // Flags of the sendcmpct messages each of the four got after the
        // handshake's own (false) one.
        std::vector<std::vector<bool>> flags;
    };
    // At most three peers hold the high-bandwidth role. In the first row D is the fourth to
    // deliver, so A, the oldest, gets a false after its true. In the second A is the one outbound
    // peer and B is dropped in its place. In blocks-only mode nobody is asked.
    const Row rows[]{
        {"A, B, C then D", false, false, {{true, false}, {true}, {true}, {true}}},
        {"outbound A kept", true, false, {{true}, {true, false}, {true}, {true}}},
        {"blocks only", false, true, {{}, {}, {}, {}}},
    };
    uint64_t seed{300};
    for (const Row& r : rows) {
        NodeOptions o;
        o.peerman.ignore_incoming_txs = r.blocks_only;
        TestP2PNode node{o};
        Load(node, base);
        std::unique_ptr<Outbound> out;
        std::vector<std::unique_ptr<Inbound>> in;
        // Connected first and counted as peer 0, which shifts the inbound ones: peer i is then
        // in[i - 1]. Seeds keep counting up across rows, so no two peers share one.
        if (r.first_outbound) out = std::make_unique<Outbound>(node, seed++);
        while (in.size() + (out ? 1 : 0) < 4) in.push_back(std::make_unique<Inbound>(node, seed++));
        auto flags = [&](size_t i) {
            auto f{out ? (i == 0 ? out->SendCmpctFlags() : in[i - 1]->SendCmpctFlags()) : in[i]->SendCmpctFlags()};
            EXPECT_FALSE(f.empty() || f.front()) << r.name << " " << i;
            // Drops the handshake's flag. The min() keeps the range valid when nothing was
            // received; the EXPECT above has then already reported it.
            return std::vector<bool>(f.begin() + std::min<size_t>(1, f.size()), f.end());
        };
        std::shared_ptr<CBlock> tip{base.back()};
        for (size_t i = 0; i < 4; ++i) {
            if (out && i == 0) {
                // Sent before the block, because a peer is picked as it delivers one and must by
                // then have said that it understands compact blocks.
                out->Send(NetMsgType::SENDCMPCT, SendCmpct(false));
                Deliver(node, tip, *out);
            } else {
                Inbound& peer{*in[i - (out ? 1 : 0)]};
                peer.Send(NetMsgType::SENDCMPCT, SendCmpct(false));
                Deliver(node, tip, peer);
            }
        }
        // A flag change can reach a peer other than the one that just delivered, so all are
        // settled before comparing.
        for (auto& p : in) p->Settle();
        if (out) out->peer.Settle(out->id);
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(flags(i), r.flags[i]) << r.name << " peer " << i;

        if (!r.first_outbound && !r.blocks_only) {
            // Choosing one of the three again only moves it to the back.
            Deliver(node, tip, *in[2]);
            for (auto& p : in) p->Settle();
            // The holders are B, C and D by now, and in[2] is C. It has the role already, so
            // nobody gets a new message and the row's flags still hold.
            for (size_t i = 0; i < 4; ++i) EXPECT_EQ(flags(i), r.flags[i]) << "again, peer " << i;
        }
        node.peerman->CheckInvariants();
    }
}

TEST_F(CompactBlockRelayTest, NewBlockIsPushedOncePerHeightToUpToDatePeersAndAnnouncedAsOneCompactBlock)
{
    TxChain& chain{Chain()};
    const auto base{Prefix(162)};
    LogLines log;
    TestP2PNode node;
    Load(node, base);
    Inbound v15{node, 400, 70015};
    Inbound v14{node, 401, 70014};
    for (Inbound* p : {&v15, &v14}) {
        p->Send(NetMsgType::SENDCMPCT, SendCmpct(true, 1)); // another version: ignored
        p->Send(NetMsgType::SENDCMPCT, SendCmpct(true));
        // Tells the node that this peer has the tip. A compact block is of use to a peer that
        // knows its parent, so without this the node would have no ground to push the next one.
        p->Send(NetMsgType::HEADERS, HeadersPayload({*base.back()}));
        p->Settle();
    }
    // The log names peers by the node's own ids, which need not match v15.id, so the connection is
    // found by its protocol version.
    NodeId node_v15{-1};
    node.ForAll([&](CNode& n) {
        if (n.m_common_version == 70015) node_v15 = n.GetId();
    });

    // The 70015 peer gets the early push, the 70014 one the send cycle's
    // compact announcement: one cmpctblock each.
    const auto x{chain.MineOn(base.back(), {chain.spare[10]})};
    ASSERT_TRUE(node.chainman->ProcessNewBlock(x, true, true, nullptr));
    node.signals.SyncWithValidationInterfaceQueue();
    for (Inbound* p : {&v15, &v14}) p->Settle();
    EXPECT_EQ(v15.Count(NetMsgType::CMPCTBLOCK), 1u);
    EXPECT_EQ(v14.Count(NetMsgType::CMPCTBLOCK), 1u);
    EXPECT_TRUE(log.Has("PeerManager::NewPoWValidBlock sending header-and-ids " + x->GetHash().ToString() + " to peer=" +
                        std::to_string(node_v15)));
    // Exactly one push, and the line above ties it to v15, so v14 was not pushed to. The single
    // SendMessages line below is then v14's, and v15 was not told a second time.
    EXPECT_EQ(log.CountOf("PeerManager::NewPoWValidBlock sending header-and-ids"), 1u);
    EXPECT_EQ(log.CountOf("SendMessages sending header-and-ids " + x->GetHash().ToString()), 1u);
    CBlockHeaderAndShortTxIDs got;
    DataStream{v14.peer.proc.Of(v14.id, NetMsgType::CMPCTBLOCK).at(0).payload} >> got;
    EXPECT_EQ(got.m_header.GetHash(), x->GetHash());
    // x holds the coinbase, sent in full, and one spend, so one short id is left. Short ids are
    // keyed by the message itself, which is why the received object computes the expected value.
    EXPECT_EQ(got.m_short_ids, std::vector<uint64_t>{got.GetShortID(x->vtx[1]->GetWitnessHash())});

    // Its transactions are served from memory: by txid without witness, by
    // wtxid with it (the coinbase carries the witness reserved value).
    const CTransaction& cb{*x->vtx[0]};
    ASSERT_TRUE(cb.HasWitness());
    // A coinbase never enters a mempool, so an answer can only come from the block the node has
    // kept.
    v15.Send(NetMsgType::GETDATA, Ser(std::vector<CInv>{{MSG_TX, cb.GetHash().ToUint256()}, {MSG_WTX, cb.GetWitnessHash().ToUint256()}}));
    v15.Settle();
    const auto served{v15.peer.proc.Of(v15.id, NetMsgType::TX)};
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(served[0].payload, Ser(TX_SER_NO_WITNESS(cb)));
    EXPECT_EQ(served[1].payload, Ser(TX_SER_WITH_WITNESS(cb)));

    // The same height again, also as a sibling: no second push.
    const auto sibling{chain.MineOn(base.back(), {chain.spare[11]})};
    const CBlockIndex* x_index{WITH_LOCK(cs_main, return node.chainman->m_blockman.LookupBlockIndex(x->GetHash()))};
    node.signals.NewPoWValidBlock(x_index, x);
    // Pairs x's index, height 163, with a different block: the height alone is enough to suppress
    // the push.
    node.signals.NewPoWValidBlock(x_index, sibling);
    v15.Settle();
    EXPECT_EQ(v15.Count(NetMsgType::CMPCTBLOCK), 1u);

    // Two tip changes before the send cycle: an inv of the newer. The
    // message handlers are held while both are connected and notified.
    const auto y1{chain.MineOn(x, {})};
    const auto y2{chain.MineOn(y1, {})};
    {
        // Keeps the send cycle from running between the two blocks, which could announce y1 by
        // itself. The queue is drained while the lock is still held, so both tip changes are known
        // when sending resumes.
        LOCK(NetEventsInterface::g_processing_mutex);
        ASSERT_TRUE(node.chainman->ProcessNewBlock(y1, true, true, nullptr));
        ASSERT_TRUE(node.chainman->ProcessNewBlock(y2, true, true, nullptr));
        node.signals.SyncWithValidationInterfaceQueue();
    }
    // 162 loaded, then x, y1 and y2.
    ASSERT_EQ(node.Height(), 165);
    v14.Settle();
    EXPECT_EQ(v14.Count(NetMsgType::CMPCTBLOCK), 1u);
    const auto invs{v14.peer.proc.Of(v14.id, NetMsgType::INV)};
    ASSERT_FALSE(invs.empty());
    DataStream s{invs.back().payload};
    std::vector<CInv> items;
    s >> items;
    // The announcement names y2 alone; y1 is not listed although the peer was never told of it.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].hash, y2->GetHash());
}

TEST_F(CompactBlockRelayTest, GetBlockTxnIsAnsweredByDepthAndBadRequestsArePunished)
{
    const auto base{Prefix(162)};
    LogLines log;
    TestP2PNode node;
    Load(node, base);
    auto request = [](const CBlock& block, std::vector<uint16_t> indexes) {
        BlockTransactionsRequest req;
        req.m_block_hash = block.GetHash();
        req.m_indexes = std::move(indexes);
        return Ser(req);
    };
    // Decodes the latest answer. back() needs at least one, so the tests check the count first.
    auto answer = [](Inbound& p) {
        BlockTransactions txn;
        DataStream{p.peer.proc.Of(p.id, NetMsgType::BLOCKTXN).back().payload} >> txn;
        return txn;
    };

    // Damage the record of the block 5 deep; the tip stays in memory.
    const CBlock& damaged{*base[156]};
    {
        LOCK(cs_main);
        BlockValidationState state;
        // Writes the block files out first, so that the damage below lands on the finished record
        // and is not overwritten by a later flush.
        ASSERT_TRUE(node.chainman->ActiveChainstate().FlushStateToDisk(state, FlushStateMode::FORCE_SYNC));
        const CBlockIndex* index{node.chainman->m_blockman.LookupBlockIndex(damaged.GetHash())};
        const FlatFilePos pos{index->nFile, index->nDataPos};
        FILE* f{fsbridge::fopen(node.chainman->m_blockman.GetBlockPosFilename(pos), "r+b")};
        ASSERT_NE(f, nullptr);
        // nDataPos points at the block's data; the eight bytes before it are the record's header.
        // Zeroing them makes the read fail while the block index still lists the block as stored.
        ASSERT_EQ(std::fseek(f, pos.nPos - 8, SEEK_SET), 0);
        const unsigned char junk[8]{};
        ASSERT_EQ(std::fwrite(junk, 1, sizeof(junk), f), sizeof(junk));
        ASSERT_EQ(std::fclose(f), 0);
    }

    Inbound p{node, 500};
    p.Send(NetMsgType::GETBLOCKTXN, request(*base[161], {1, 3}));
    p.Settle();
    ASSERT_EQ(p.Count(NetMsgType::BLOCKTXN), 1u);
    BlockTransactions txn{answer(p)};
    EXPECT_EQ(txn.m_block_hash, base[161]->GetHash());
    ASSERT_EQ(txn.m_txs.size(), 2u);
    EXPECT_EQ(txn.m_txs[0]->GetWitnessHash(), base[161]->vtx[1]->GetWitnessHash());
    EXPECT_EQ(txn.m_txs[1]->GetWitnessHash(), base[161]->vtx[3]->GetWitnessHash());

    // 10 deep from disk, 11 deep the whole block.
    p.Send(NetMsgType::GETBLOCKTXN, request(*base[151], {0}));
    p.Settle();
    ASSERT_EQ(p.Count(NetMsgType::BLOCKTXN), 2u);
    EXPECT_EQ(answer(p).m_txs.at(0)->GetHash(), base[151]->vtx[0]->GetHash());
    p.Send(NetMsgType::GETBLOCKTXN, request(*base[150], {0}));
    p.Settle();
    EXPECT_EQ(p.Count(NetMsgType::BLOCKTXN), 2u);
    ASSERT_EQ(p.Count(NetMsgType::BLOCK), 1u);
    EXPECT_EQ(p.peer.proc.Of(p.id, NetMsgType::BLOCK)[0].payload, FullBlock(*base[150]));
    EXPECT_TRUE(log.Has("sent us a getblocktxn for a block > 10 deep"));
    // An empty block's hash is unknown to the node. The request is logged and dropped, and p stays
    // connected for the requests that follow.
    p.Send(NetMsgType::GETBLOCKTXN, request(CBlock{}, {0}));
    p.Settle();
    EXPECT_TRUE(log.Has("sent us a getblocktxn for a block we don't have"));

    // An unreadable block: the requester goes, nothing is asserted, and the
    // next one is served.
    Inbound q{node, 501};
    // A second peer takes this request because it loses its connection over it, while p must live
    // on to show that the node still serves others.
    q.Send(NetMsgType::GETBLOCKTXN, request(damaged, {1}));
    ASSERT_TRUE(q.peer.proc.WaitGone(q.id));
    EXPECT_TRUE(log.Has("Cannot load block from disk, disconnecting peer="));
    EXPECT_FALSE(log.Has("Misbehaving"));
    p.Send(NetMsgType::GETBLOCKTXN, request(*base[160], {2}));
    p.Settle();
    EXPECT_EQ(p.Count(NetMsgType::BLOCKTXN), 3u);

    // Index 4 of a block of four: no answer, and punished.
    p.Send(NetMsgType::GETBLOCKTXN, request(*base[160], {1, 4}));
    ASSERT_TRUE(p.peer.proc.WaitGone(p.id));
    EXPECT_TRUE(log.Has("getblocktxn with out-of-bounds tx indices"));
    EXPECT_EQ(p.Count(NetMsgType::BLOCKTXN), 3u);
    EXPECT_EQ(node.Height(), 162);
}

TEST_F(CompactBlockRelayTest, BlockTransactionsAreCheckedAndASecondFillIsPunished)
{
    TxChain& chain{Chain()};
    const auto base{Prefix(162)};
    LogLines log;
    TestP2PNode node; // no mempool: every short id is asked for
    Load(node, base);
    const auto x{chain.MineOn(base.back(), {chain.spare[12], chain.spare[13], chain.spare[14]})};
    // Wraps any list of transactions as an answer for x, right or wrong.
    auto txn = [&](std::vector<CTransactionRef> txs) {
        BlockTransactions t;
        t.m_block_hash = x->GetHash();
        t.m_txs = std::move(txs);
        return Ser(t);
    };

    Inbound bad{node, 600};
    bad.Send(NetMsgType::CMPCTBLOCK, Ser(Compact(*x)));
    bad.Settle();
    ASSERT_EQ(bad.Count(NetMsgType::GETBLOCKTXN), 1u);
    BlockTransactionsRequest req;
    DataStream{bad.peer.proc.Of(bad.id, NetMsgType::GETBLOCKTXN)[0].payload} >> req;
    EXPECT_EQ(req.m_block_hash, x->GetHash());
    EXPECT_EQ(req.m_indexes, (std::vector<uint16_t>{1, 2, 3}));
    // Wrong transactions: the rebuilt block fails its merkle root, the whole
    // block is asked for; sending them again is punished.
    bad.Send(NetMsgType::BLOCKTXN, txn({x->vtx[1], x->vtx[3], x->vtx[2]}));
    bad.Settle();
    const auto getdata{GetdataBatches(bad.peer.proc, bad.id)};
    ASSERT_FALSE(getdata.empty());
    ASSERT_EQ(getdata.back().size(), 1u);
    EXPECT_EQ(getdata.back()[0].type, uint32_t{MSG_WITNESS_BLOCK});
    EXPECT_EQ(getdata.back()[0].hash, x->GetHash());
    // Not punished yet, since an honest peer can run into the same failure when two short ids
    // collide.
    EXPECT_FALSE(log.Has("Misbehaving"));
    // These are in the right order. The punishment is for answering a second time, whatever the
    // content.
    bad.Send(NetMsgType::BLOCKTXN, txn({x->vtx[1], x->vtx[2], x->vtx[3]}));
    ASSERT_TRUE(bad.peer.proc.WaitGone(bad.id));
    EXPECT_TRUE(log.Has("previous compact block reconstruction attempt failed"));
    EXPECT_TRUE(log.Has("sent compact block transactions multiple times"));

    // The right ones complete the block; one more is only unexpected.
    Inbound good{node, 601};
    good.Send(NetMsgType::CMPCTBLOCK, Ser(Compact(*x)));
    good.Settle();
    ASSERT_EQ(good.Count(NetMsgType::GETBLOCKTXN), 1u);
    good.Send(NetMsgType::BLOCKTXN, txn({x->vtx[1], x->vtx[2], x->vtx[3]}));
    ASSERT_TRUE(WaitHeight(node, 163));
    good.Send(NetMsgType::BLOCKTXN, txn({x->vtx[1], x->vtx[2], x->vtx[3]}));
    good.Settle();
    EXPECT_TRUE(log.Has("sent us block transactions for block we weren't expecting"));
    EXPECT_TRUE(good.peer.proc.Live(good.id));

    // A prefilled transaction with neither inputs nor outputs is invalid.
    const auto z{chain.MineOn(x, {})};
    // The header is left as mined and stays valid, so the rejection comes from the prefilled
    // coinbase replaced below.
    CBlockHeaderAndShortTxIDs broken{Compact(*z)};
    broken.m_prefilled[0].m_tx = std::make_shared<const CTransaction>(CMutableTransaction{});
    good.Send(NetMsgType::CMPCTBLOCK, Ser(broken));
    ASSERT_TRUE(good.peer.proc.WaitGone(good.id));
    EXPECT_TRUE(log.Has("Misbehaving: peer=" ) && log.Has("invalid compact block"));
    node.peerman->CheckInvariants();
}

TEST_F(CompactBlockRelayTest, OptimisticRebuildBesideThreeDownloadsFailsSilently)
{
    TxChain& chain{Chain()};
    const auto base{Prefix(162)};
    LogLines log;
    TestP2PNode node{WithPool()};
    Load(node, base);
    std::vector<std::unique_ptr<Outbound>> hb;
    std::shared_ptr<CBlock> tip{base.back()};
    for (uint64_t i = 0; i < 3; ++i) {
        hb.push_back(std::make_unique<Outbound>(node, 700 + i));
        hb.back()->Send(NetMsgType::SENDCMPCT, SendCmpct(false));
        // Each delivery makes its sender a high-bandwidth peer and raises the tip, from 162 to 165
        // after the loop.
        Deliver(node, tip, *hb.back());
    }
    const auto w{chain.MineOn(tip, {chain.spare[15], chain.spare[16], chain.spare[17]})};
    // Two of w's three spends are in the pool, so each announcement of w lacks exactly one
    // transaction.
    AddToPool(node, chain.spare[15]);
    AddToPool(node, chain.spare[16]);
    // All three are high-bandwidth and outbound: each gets its own request.
    for (auto& p : hb) {
        p->Send(NetMsgType::CMPCTBLOCK, Ser(Compact(*w)));
        p->peer.Settle(p->id);
        EXPECT_EQ(p->peer.proc.Count(p->id, NetMsgType::GETBLOCKTXN), 1u);
    }
    // A fourth announcer, after the three downloads of w already under way. The node may still try
    // to rebuild w from its pool, but spend 17 is missing, and it gives up without asking this
    // peer for anything.
    Inbound late{node, 710};
    late.Send(NetMsgType::CMPCTBLOCK, Ser(Compact(*w)));
    late.Settle();
    EXPECT_EQ(late.Count(NetMsgType::GETBLOCKTXN), 0u);
    EXPECT_EQ(late.Count(NetMsgType::GETDATA), 0u);
    EXPECT_FALSE(log.Has("Misbehaving"));
    EXPECT_EQ(node.Height(), 165);

    // With the last spend in the pool the same announcement completes it.
    AddToPool(node, chain.spare[17]);
    late.Send(NetMsgType::CMPCTBLOCK, Ser(Compact(*w)));
    ASSERT_TRUE(WaitHeight(node, 166));
    EXPECT_EQ(WITH_LOCK(cs_main, return node.chainman->ActiveTip()->GetBlockHash()), w->GetHash());
    EXPECT_EQ(late.Count(NetMsgType::GETBLOCKTXN), 0u);
    node.peerman->CheckInvariants();
}

TEST_F(CompactBlockRelayTest, CompactBlocksAreServedUpToFiveDeep)
{
    const auto base{Prefix(162)};
    TestP2PNode node;
    Load(node, base);
    Inbound p{node, 800};
    // Index 156 is height 157, 5 deep, and comes back compact; index 155 is height 156, 6 deep,
    // and comes back whole. OfTypes() returns both kinds in one list, so the checks also cover the
    // order of the answers.
    p.Send(NetMsgType::GETDATA, Ser(std::vector<CInv>{{MSG_CMPCT_BLOCK, base[156]->GetHash()}, {MSG_CMPCT_BLOCK, base[155]->GetHash()}}));
    p.Settle();
    const auto got{p.peer.proc.OfTypes(p.id, {NetMsgType::CMPCTBLOCK, NetMsgType::BLOCK})};
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(got[0].type, NetMsgType::CMPCTBLOCK);
    CBlockHeaderAndShortTxIDs cmpct;
    DataStream{got[0].payload} >> cmpct;
    EXPECT_EQ(cmpct.m_header.GetHash(), base[156]->GetHash());
    EXPECT_EQ(cmpct.m_short_ids.size(), 3u);
    // Short ids skip the prefilled coinbase, so short id 2 belongs to transaction 3.
    EXPECT_EQ(cmpct.m_short_ids[2], cmpct.GetShortID(base[156]->vtx[3]->GetWitnessHash()));
    EXPECT_EQ(got[1].type, NetMsgType::BLOCK);
    EXPECT_EQ(got[1].payload, FullBlock(*base[155]));
}

TEST_F(CompactBlockRelayTest, NoEarlyPushBelowTheSegwitHeight)
{
    // Segwit from height 4 here; the chain's blocks below it carry no
    // witness commitment.
    g_args.ForceSetArg("-testactivationheight", "segwit@4");
    SelectParams(ChainType::REGTEST);
    // A destructor, so the default parameters return even when an ASSERT leaves the test early. It
    // is declared before the miner and the node and so runs after they are gone.
    struct Restore {
        ~Restore()
        {
            g_args.LockSettings([](common::Settings& s) { s.forced_settings.erase("testactivationheight"); });
            SelectParams(ChainType::REGTEST);
        }
    } restore;
    ASSERT_EQ(Params().GetConsensus().DeploymentHeight(Consensus::SEGWIT), 4);
    // A miner of its own, created after SelectParams() so that it follows the changed activation
    // height; the shared chain was mined under the default one.
    testlib::ChainSetup miner{0, nullptr, Params()};
    std::vector<std::shared_ptr<CBlock>> blocks;
    for (int h = 1; h <= 4; ++h) {
        auto block{miner.Build(miner.Tip())};
        if (h < 4) {
            CMutableTransaction coinbase{*block->vtx[0]};
            // Drops the commitment output and, below, the coinbase witness that goes with it, for
            // heights 1 to 3. Finish() has to come after this, as a changed coinbase changes the
            // merkle root in the header.
            coinbase.vout.resize(1);
            coinbase.vin[0].scriptWitness.stack.clear();
            block->vtx[0] = std::make_shared<const CTransaction>(std::move(coinbase));
        }
        testlib::ChainSetup::Finish(*block);
        ASSERT_TRUE(miner.chainman->ProcessNewBlock(block, true, true, nullptr));
        ASSERT_EQ(miner.Height(), h);
        blocks.push_back(block);
    }
    // SetUp() set the clock by the shared chain, so it is set again to a minute past this one's
    // tip.
    SetMockTime(blocks.back()->nTime + 60);
    LogLines log;
    TestP2PNode node;
    // Heights 1 and 2 are history; 3 and 4 are processed with the peer connected.
    Load(node, {blocks[0], blocks[1]});
    Inbound p{node, 900};
    p.Send(NetMsgType::SENDCMPCT, SendCmpct(true));
    // The peer wants pushes and is known to have height 2, so for block 3 the segwit height is
    // what stands in the way of one.
    p.Send(NetMsgType::HEADERS, HeadersPayload({*blocks[1]}));
    p.Settle();
    for (size_t i : {2, 3}) {
        ASSERT_TRUE(node.chainman->ProcessNewBlock(blocks[i], true, true, nullptr));
        node.signals.SyncWithValidationInterfaceQueue();
        // Settled after each block, so that the peer has been sent height 3 before height 4, its
        // child, is considered for a push.
        p.Settle();
    }
    ASSERT_EQ(node.Height(), 4);
    EXPECT_FALSE(log.Has("PeerManager::NewPoWValidBlock sending header-and-ids " + blocks[2]->GetHash().ToString()));
    EXPECT_TRUE(log.Has("PeerManager::NewPoWValidBlock sending header-and-ids " + blocks[3]->GetHash().ToString()));
    // Height 3 still reached the peer, by the send cycle's announcement.
    EXPECT_TRUE(log.Has("SendMessages sending header-and-ids " + blocks[2]->GetHash().ToString()));
}
