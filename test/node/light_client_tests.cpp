// Light clients against a real node on loopback sockets: BIP37 filters and
// filtered blocks, the "mempool" request rules, and BIP157 block filters
// served from the node's filter index.
#include "p2p_rig.h"

#include <arith_uint256.h>
#include <blockfilter.h>
#include <common/args.h>
#include <common/bloom.h>
#include <crypto/sha256.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <merkleblock.h>
#include <node/context.h>
#include <script/script.h>

#include <gtest/gtest.h>

using namespace p2ptest;

namespace {

// A connected client of the node, handshake done. By default a BIP37 light
// client: no services, no transaction relay until it loads a filter.
struct Client {
    TestPeer peer;
    NodeId id;
    explicit Client(TestP2PNode& node, uint64_t seed, bool relay = false) : peer{seed}
    {
        peer.proc.version.relay = relay;
        peer.proc.version.services = NODE_NONE;
        id = peer.Dial(node);
        EXPECT_TRUE(peer.WaitHandshake(id));
        peer.Settle(id);
        peer.proc.Clear(id);
    }
    void Send(std::string type, std::vector<unsigned char> payload = {}) { peer.Send(id, std::move(type), std::move(payload)); }
    void Settle() { peer.Settle(id); }
    std::vector<Received> Got(const std::set<std::string>& types) { return peer.proc.OfTypes(id, types); }
    bool Live() { return peer.proc.Live(id); }
    bool Gone() { return peer.proc.WaitGone(id); }
};

// The node-side id of the newest connection.
NodeId NewestPeer(TestP2PNode& node)
{
    const auto ids{node.Peers()};
    return ids.empty() ? -1 : *std::max_element(ids.begin(), ids.end());
}

bool RelayTxs(TestP2PNode& node, NodeId id)
{
    CNodeStateStats stats;
    EXPECT_TRUE(node.peerman->GetNodeStateStats(id, stats));
    return stats.m_relay_txs;
}

bool BloomLoaded(TestP2PNode& node, NodeId id)
{
    bool loaded{false};
    node.ForAll([&](CNode& n) {
        if (n.GetId() == id) loaded = n.m_bloom_filter;
    });
    return loaded;
}

void Load(TestP2PNode& node, const std::vector<std::shared_ptr<CBlock>>& blocks)
{
    for (const auto& b : blocks) ASSERT_TRUE(node.chainman->ProcessNewBlock(b, true, true, nullptr));
    node.signals.SyncWithValidationInterfaceQueue();
}

const CScript kWitnessScript{CScript() << OP_1};

uint256 WitnessProgram()
{
    uint256 program;
    CSHA256().Write(kWitnessScript.data(), kWitnessScript.size()).Finalize(program.begin());
    return program;
}

// Heights 1..103: at 102, a pays to a P2WSH output and b is unrelated; at
// 103, c spends a's output with a witness. Each output's only data push is
// the witness program of a.
struct SpendChain {
    std::vector<std::shared_ptr<CBlock>> blocks;
    CTransactionRef a, b, c;
};

const SpendChain& Spends()
{
    static const SpendChain chain{[] {
        SpendChain out;
        testlib::ChainSetup miner;
        out.blocks = miner.Extend(miner.Tip(), 101);
        const CAmount value_a{out.blocks[0]->vtx[0]->vout[0].nValue};
        const CAmount value_b{out.blocks[1]->vtx[0]->vout[0].nValue};
        CMutableTransaction a;
        a.vin.emplace_back(COutPoint{out.blocks[0]->vtx[0]->GetHash(), 0});
        const uint256 program{WitnessProgram()};
        a.vout.emplace_back(value_a - 1000, CScript() << OP_0 << std::vector<unsigned char>(program.begin(), program.end()));
        out.a = std::make_shared<const CTransaction>(std::move(a));
        out.b = testlib::SpendTrue(COutPoint{out.blocks[1]->vtx[0]->GetHash(), 0}, value_b - 1000);
        auto b102{miner.Mine(miner.Tip(), {out.a, out.b}, 2000)};
        EXPECT_TRUE(miner.chainman->ProcessNewBlock(b102, true, true, nullptr));
        out.blocks.push_back(b102);
        CMutableTransaction c;
        c.vin.emplace_back(COutPoint{out.a->GetHash(), 0});
        c.vin[0].scriptWitness.stack = {std::vector<unsigned char>(kWitnessScript.begin(), kWitnessScript.end())};
        c.vout.emplace_back(value_a - 2000, testlib::kTrue);
        out.c = std::make_shared<const CTransaction>(std::move(c));
        auto b103{miner.Mine(miner.Tip(), {out.c}, 1000)};
        EXPECT_TRUE(miner.chainman->ProcessNewBlock(b103, true, true, nullptr));
        EXPECT_EQ(miner.Height(), 103);
        out.blocks.push_back(b103);
        return out;
    }()};
    return chain;
}

NodeOptions BloomNode(NetPermissionFlags whitelist = NetPermissionFlags::None, uint64_t max_upload = 0)
{
    NodeOptions o;
    o.services = ServiceFlags(NODE_NETWORK | NODE_WITNESS | NODE_BLOOM);
    o.whitelist = whitelist;
    o.max_upload = max_upload;
    return o;
}

std::vector<unsigned char> FilterPayload(size_t bytes, uint32_t funcs, uint8_t flags = 0)
{
    CBloomFilter f;
    f.m_data.assign(bytes, 0);
    f.m_hash_funcs = funcs;
    f.m_tweak = 7;
    f.m_flags = flags;
    return Ser(f);
}

class LightClientTest : public RegtestP2PTest
{
protected:
    void SetUp() override
    {
        const auto& chain{Spends()};
        SetMockTime(chain.blocks.back()->nTime + 60);
    }
};

} // namespace

// The filter decides which transactions follow the merkle block; with
// update mode 1 a matched output's outpoint joins the filter, so its later
// spend matches too. Transactions go out without their witness.
TEST_F(LightClientTest, FilteredBlocksCarryTheMatchingTransactions)
{
    const auto& chain{Spends()};
    TestP2PNode node{BloomNode()};
    Load(node, chain.blocks);
    ASSERT_EQ(node.Height(), 103);
    const CBlock& b102{*chain.blocks[101]};
    const CBlock& b103{*chain.blocks[102]};
    ASSERT_NE(Ser(TX_SER_NO_WITNESS(*chain.c)), Ser(TX_SER_WITH_WITNESS(*chain.c)));

    const struct {
        BloomUpdateMode mode;
        std::vector<CTransactionRef> in_103; // what follows the second merkle block
    } rows[]{
        {BloomUpdateMode::All, {chain.c}},
        {BloomUpdateMode::None, {}},
    };
    uint64_t seed{300};
    for (const auto& row : rows) {
        Client client{node, seed++};
        // A filter that matches nothing, then the program added to it.
        client.Send(NetMsgType::FILTERLOAD, FilterPayload(64, 5, static_cast<uint8_t>(row.mode)));
        const uint256 program{WitnessProgram()};
        client.Send(NetMsgType::FILTERADD, Ser(std::vector<unsigned char>(program.begin(), program.end())));
        client.Send(NetMsgType::GETDATA, Ser(std::vector<CInv>{{MSG_FILTERED_BLOCK, b102.GetHash()},
                                                                {MSG_FILTERED_BLOCK, b103.GetHash()}}));
        client.Settle();
        const auto got{client.Got({NetMsgType::MERKLEBLOCK, NetMsgType::TX, NetMsgType::BLOCK})};
        std::vector<std::pair<std::string, std::vector<unsigned char>>> expected{
            {NetMsgType::MERKLEBLOCK, Ser(CMerkleBlock{b102, std::set<Txid>{chain.a->GetHash()}})},
            {NetMsgType::TX, Ser(TX_SER_NO_WITNESS(*chain.a))},
        };
        std::set<Txid> matched_103;
        for (const auto& tx : row.in_103) matched_103.insert(tx->GetHash());
        expected.emplace_back(NetMsgType::MERKLEBLOCK, Ser(CMerkleBlock{b103, matched_103}));
        for (const auto& tx : row.in_103) expected.emplace_back(NetMsgType::TX, Ser(TX_SER_NO_WITNESS(*tx)));
        ASSERT_EQ(got.size(), expected.size()) << int(row.mode);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].type, expected[i].first) << i;
            EXPECT_EQ(got[i].payload, expected[i].second) << i;
        }
        // The proof checks out against the header it carries.
        DataStream s{got[0].payload};
        CMerkleBlock mb;
        s >> mb;
        std::vector<Txid> matches;
        std::vector<unsigned int> positions;
        EXPECT_EQ(mb.m_txn.ExtractMatches(matches, positions), b102.hashMerkleRoot);
        EXPECT_EQ(matches, std::vector<Txid>{chain.a->GetHash()});
        EXPECT_EQ(positions, std::vector<unsigned int>{1});
        EXPECT_TRUE(client.Live());
    }
}

// filterload turns announcements on and marks the connection; filterclear
// drops the filter (filtered blocks get no answer) and leaves announcements
// on, also for a client that never loaded a filter.
TEST_F(LightClientTest, FilterLoadAndClearSwitchRelay)
{
    const auto& chain{Spends()};
    TestP2PNode node{BloomNode()};
    Load(node, chain.blocks);
    const CInv filtered{MSG_FILTERED_BLOCK, chain.blocks[101]->GetHash()};
    {
        Client client{node, 310};
        const NodeId id{NewestPeer(node)};
        EXPECT_FALSE(RelayTxs(node, id));
        EXPECT_FALSE(BloomLoaded(node, id));
        // Without a filter, a filtered block request gets nothing.
        client.Send(NetMsgType::GETDATA, Ser(std::vector<CInv>{filtered}));
        client.Settle();
        EXPECT_TRUE(client.Got({NetMsgType::MERKLEBLOCK, NetMsgType::TX}).empty());

        client.Send(NetMsgType::FILTERLOAD, FilterPayload(16, 3));
        client.Settle();
        EXPECT_TRUE(RelayTxs(node, id));
        EXPECT_TRUE(BloomLoaded(node, id));
        client.Send(NetMsgType::GETDATA, Ser(std::vector<CInv>{filtered}));
        client.Settle();
        EXPECT_EQ(client.Got({NetMsgType::MERKLEBLOCK}).size(), 1u);

        client.Send(NetMsgType::FILTERCLEAR);
        client.Send(NetMsgType::GETDATA, Ser(std::vector<CInv>{filtered}));
        client.Settle();
        EXPECT_TRUE(RelayTxs(node, id));
        EXPECT_FALSE(BloomLoaded(node, id));
        EXPECT_EQ(client.Got({NetMsgType::MERKLEBLOCK}).size(), 1u);
        // A filteradd has nothing to add to now.
        LogLines log;
        client.Send(NetMsgType::FILTERADD, Ser(std::vector<unsigned char>(8, 1)));
        EXPECT_TRUE(log.WaitFor("bad filteradd message"));
        EXPECT_TRUE(client.Gone());
    }
    {
        Client client{node, 311};
        const NodeId id{NewestPeer(node)};
        EXPECT_FALSE(RelayTxs(node, id));
        client.Send(NetMsgType::FILTERCLEAR);
        client.Settle();
        EXPECT_TRUE(RelayTxs(node, id));
        EXPECT_TRUE(client.Live());
    }
}

// The size limits of filterload and filteradd: a filter over either limit
// is refused and the one loaded before stays.
TEST_F(LightClientTest, FilterLimits)
{
    const auto& chain{Spends()};
    TestP2PNode node{BloomNode()};
    Load(node, chain.blocks);
    const std::vector<unsigned char> program_key{[] {
        const uint256 p{WitnessProgram()};
        return std::vector<unsigned char>(p.begin(), p.end());
    }()};
    using Message = std::pair<std::string, std::vector<unsigned char>>;
    const struct {
        const char* name;
        std::vector<Message> messages;
        const char* refusal; // nullptr: accepted
    } rows[]{
        {"filterload at both limits", {{NetMsgType::FILTERLOAD, FilterPayload(36000, 50)}}, nullptr},
        {"filterload 36001 bytes", {{NetMsgType::FILTERLOAD, FilterPayload(36001, 50)}}, "too-large bloom filter"},
        {"filterload 51 functions", {{NetMsgType::FILTERLOAD, FilterPayload(36000, 51)}}, "too-large bloom filter"},
        {"filteradd 520 bytes",
         {{NetMsgType::FILTERLOAD, FilterPayload(64, 5)}, {NetMsgType::FILTERADD, Ser(std::vector<unsigned char>(520, 3))}},
         nullptr},
        {"filteradd 521 bytes",
         {{NetMsgType::FILTERLOAD, FilterPayload(64, 5)}, {NetMsgType::FILTERADD, Ser(std::vector<unsigned char>(521, 3))}},
         "bad filteradd message"},
        {"filteradd without a filter", {{NetMsgType::FILTERADD, Ser(std::vector<unsigned char>(20, 3))}}, "bad filteradd message"},
    };
    uint64_t seed{320};
    for (const auto& row : rows) {
        LogLines log;
        Client client{node, seed++};
        const NodeId id{NewestPeer(node)};
        for (const auto& [type, payload] : row.messages) client.Send(type, payload);
        if (row.refusal) {
            EXPECT_TRUE(log.WaitFor("Misbehaving: peer=" + std::to_string(id) + ": " + row.refusal)) << row.name;
            EXPECT_TRUE(client.Gone()) << row.name;
        } else {
            client.Settle();
            EXPECT_FALSE(log.Has("Misbehaving")) << row.name;
            EXPECT_TRUE(client.Live()) << row.name;
        }
    }
    // A refused filter leaves the loaded one in place: it still matches a.
    // NoBan keeps the misbehaving client connected to see that.
    TestP2PNode noban{BloomNode(NetPermissionFlags::NoBan)};
    Load(noban, chain.blocks);
    LogLines log;
    Client client{noban, seed++};
    client.Send(NetMsgType::FILTERLOAD, FilterPayload(64, 5));
    client.Send(NetMsgType::FILTERADD, Ser(program_key));
    client.Send(NetMsgType::FILTERLOAD, FilterPayload(36001, 1));
    client.Send(NetMsgType::GETDATA, Ser(std::vector<CInv>{{MSG_FILTERED_BLOCK, chain.blocks[101]->GetHash()}}));
    client.Settle();
    EXPECT_TRUE(log.Has("too-large bloom filter"));
    const auto txs{client.Got({NetMsgType::TX})};
    ASSERT_EQ(txs.size(), 1u);
    EXPECT_EQ(txs[0].payload, Ser(TX_SER_NO_WITNESS(*chain.a)));
}

// Without BLOOM offered, any filter message ends the connection without
// punishment; the bloomfilter permission offers BLOOM to its holder.
TEST_F(LightClientTest, FilterMessagesNeedBloomOffered)
{
    TestP2PNode node;
    const struct {
        const char* type;
        std::vector<unsigned char> payload;
    } rows[]{
        {NetMsgType::FILTERLOAD, FilterPayload(16, 3)},
        {NetMsgType::FILTERADD, Ser(std::vector<unsigned char>(8, 1))},
        {NetMsgType::FILTERCLEAR, {}},
    };
    uint64_t seed{340};
    for (const auto& row : rows) {
        LogLines log;
        Client client{node, seed++};
        client.Send(row.type, row.payload);
        EXPECT_TRUE(client.Gone()) << row.type;
        EXPECT_TRUE(log.Has(std::string{row.type} + " received despite not offering bloom services, disconnecting peer="))
            << row.type;
        EXPECT_FALSE(log.Has("Misbehaving")) << row.type;
    }
    NodeOptions o;
    o.whitelist = NetPermissionFlags::BloomFilter;
    TestP2PNode permitted{o};
    Client client{permitted, seed++};
    client.Send(NetMsgType::FILTERLOAD, FilterPayload(16, 3));
    client.Settle();
    EXPECT_TRUE(client.Live());
    EXPECT_TRUE(BloomLoaded(permitted, NewestPeer(permitted)));
}

// A block-relay-only connection has no transaction relay: its filter
// messages are taken and change nothing, and a filteradd is not an offence.
TEST_F(LightClientTest, BlockRelayOnlyConnectionIgnoresFilters)
{
    TestP2PNode node{BloomNode()};
    LogLines log;
    TestPeer peer{360, false, /*listen=*/true};
    const std::string dest{ListenAddr(*peer.net.connman).ToStringAddrPort()};
    ASSERT_TRUE(node.net.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), ConnectionType::BLOCK_RELAY, false));
    ASSERT_TRUE(peer.proc.WaitConnections(1));
    const NodeId id{peer.proc.Connections()[0]};
    ASSERT_TRUE(peer.WaitHandshake(id));
    peer.Settle(id);
    const NodeId node_id{NewestPeer(node)};
    peer.Send(id, NetMsgType::FILTERLOAD, FilterPayload(16, 3));
    peer.Send(id, NetMsgType::FILTERADD, Ser(std::vector<unsigned char>(8, 1)));
    peer.Settle(id);
    EXPECT_FALSE(BloomLoaded(node, node_id));
    EXPECT_FALSE(RelayTxs(node, node_id));
    peer.Send(id, NetMsgType::FILTERCLEAR);
    peer.Settle(id);
    EXPECT_FALSE(RelayTxs(node, node_id));
    EXPECT_TRUE(peer.proc.Live(id));
    EXPECT_FALSE(log.Has("Misbehaving"));
}

// "mempool" is taken from a peer offered BLOOM or holding the mempool
// permission, and not once the upload target is reached unless the peer
// holds that permission; a noban peer's refused request is only dropped.
TEST_F(LightClientTest, MempoolRequestRules)
{
    const struct {
        const char* name;
        bool bloom;
        bool upload_reached;
        NetPermissionFlags whitelist;
        const char* refusal; // the disconnect text, nullptr: stays
    } rows[]{
        {"plain", false, false, NetPermissionFlags::None, "mempool request with bloom filters disabled, disconnecting peer="},
        {"noban", false, false, NetPermissionFlags::NoBan, nullptr},
        {"mempool permission", false, false, NetPermissionFlags::Mempool, nullptr},
        {"bloom", true, false, NetPermissionFlags::None, nullptr},
        {"bloom, target reached", true, true, NetPermissionFlags::None,
         "mempool request with bandwidth limit reached, disconnecting peer="},
        {"bloom, target reached, noban", true, true, NetPermissionFlags::NoBan, nullptr},
        {"target reached, mempool permission", false, true, NetPermissionFlags::Mempool, nullptr},
    };
    uint64_t seed{350};
    for (const auto& row : rows) {
        NodeOptions o{row.bloom ? BloomNode(row.whitelist) : NodeOptions{}};
        o.whitelist = row.whitelist;
        // One byte of budget: the handshake alone uses it up.
        if (row.upload_reached) o.max_upload = 1;
        TestP2PNode node{o};
        LogLines log;
        Client client{node, seed++};
        client.Send(NetMsgType::MEMPOOL);
        if (row.refusal) {
            EXPECT_TRUE(client.Gone()) << row.name;
            EXPECT_TRUE(log.Has(row.refusal)) << row.name;
        } else {
            client.Settle();
            EXPECT_TRUE(client.Live()) << row.name;
            EXPECT_FALSE(log.Has("mempool request with")) << row.name;
        }
        // Nothing exists to announce from an empty pool.
        EXPECT_TRUE(client.Got({NetMsgType::INV}).empty()) << row.name;
    }
}

// --- block filters -----------------------------------------------------------------

namespace {

// The node's basic filter index, reached through a node context that
// borrows the rig's chain state and signals.
struct FilterIndex {
    ArgsManager args;
    node::NodeContext context;
    BlockFilterIndex* index{nullptr};

    FilterIndex(TestP2PNode& node, bool sync)
    {
        args.ForceSetArg("-datadir", fs::PathToUtf8(node.net.dir.path()));
        context.args = &args;
        context.chainman.reset(node.chainman.get());
        context.validation_signals.reset(&node.signals);
        EXPECT_TRUE(InitBlockFilterIndex([this] { return interfaces::MakeChain(context); }, BlockFilterType::BASIC, 1 << 20,
                                         /*f_memory=*/true));
        index = GetBlockFilterIndex(BlockFilterType::BASIC);
        EXPECT_TRUE(index->Init());
        if (!sync) return;
        EXPECT_TRUE(index->StartBackgroundSync());
        while (!index->BlockUntilSyncedToCurrentChain()) std::this_thread::yield();
    }
    ~FilterIndex()
    {
        ForEachBlockFilterIndex([](BlockFilterIndex& i) { i.Stop(); });
        DestroyAllBlockFilterIndexes();
        (void)context.chainman.release();
        (void)context.validation_signals.release();
    }
};

NodeOptions FilterNode()
{
    NodeOptions o;
    o.services = ServiceFlags(NODE_NETWORK | NODE_WITNESS | NODE_COMPACT_FILTERS);
    return o;
}

std::vector<unsigned char> RangeRequest(uint8_t type, uint32_t start, const uint256& stop) { return Ser(type, start, stop); }

class BlockFilterServingTest : public RegtestP2PTest
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(Fixture2100().size(), size_t(kFixtureHeight));
        SetMockTime(Fixture2100().back()->nTime + 60);
    }
    static const CBlockIndex* At(TestP2PNode& node, int height)
    {
        return WITH_LOCK(cs_main, return node.chainman->ActiveChain()[height]);
    }
};

} // namespace

// Each answer holds exactly what the index returns for the same range.
TEST_F(BlockFilterServingTest, AnswersEqualTheIndexLookups)
{
    TestP2PNode node{FilterNode()};
    Load(node, Fixture2100());
    ASSERT_EQ(node.Height(), kFixtureHeight);
    FilterIndex fi{node, /*sync=*/true};
    Client client{node, 400, /*relay=*/true};

    // getcfilters: 1000 filters over heights 1000..1999, one for a single
    // height.
    for (const auto& [start, stop] : {std::pair{1000, 1999}, std::pair{7, 7}}) {
        client.peer.proc.Clear(client.id);
        client.Send(NetMsgType::GETCFILTERS, RangeRequest(0, start, At(node, stop)->GetBlockHash()));
        client.Settle();
        std::vector<BlockFilter> filters;
        ASSERT_TRUE(fi.index->LookupFilterRange(start, At(node, stop), filters));
        ASSERT_EQ(filters.size(), size_t(stop - start + 1));
        const auto got{client.Got({NetMsgType::CFILTER})};
        ASSERT_EQ(got.size(), filters.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].payload, Ser(filters[i])) << i;
            ASSERT_EQ(filters[i].GetBlockHash(), At(node, start + int(i))->GetBlockHash());
        }
    }

    // getcfheaders: 2000 hashes; the previous header is zero from height 0.
    for (const auto& [start, stop] : {std::pair{0, 1999}, std::pair{101, 2100}}) {
        client.peer.proc.Clear(client.id);
        const CBlockIndex* stop_index{At(node, stop)};
        client.Send(NetMsgType::GETCFHEADERS, RangeRequest(0, start, stop_index->GetBlockHash()));
        client.Settle();
        uint256 prev;
        if (start > 0) { ASSERT_TRUE(fi.index->LookupFilterHeader(At(node, start - 1), prev)); }
        std::vector<uint256> hashes;
        ASSERT_TRUE(fi.index->LookupFilterHashRange(start, stop_index, hashes));
        ASSERT_EQ(hashes.size(), 2000u);
        const auto got{client.Got({NetMsgType::CFHEADERS})};
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].payload, Ser(uint8_t{0}, stop_index->GetBlockHash(), prev, hashes)) << start;
        EXPECT_EQ(prev.IsNull(), start == 0);
    }

    // getcfcheckpt: the headers at every 1000th height up to the stop block.
    for (const auto& [stop, heights] : {std::pair{999, std::vector<int>{}}, std::pair{1000, std::vector<int>{1000}},
                                        std::pair{2050, std::vector<int>{1000, 2000}}}) {
        client.peer.proc.Clear(client.id);
        client.Send(NetMsgType::GETCFCHECKPT, Ser(uint8_t{0}, At(node, stop)->GetBlockHash()));
        client.Settle();
        std::vector<uint256> headers;
        for (int h : heights) ASSERT_TRUE(fi.index->LookupFilterHeader(At(node, h), headers.emplace_back()));
        const auto got{client.Got({NetMsgType::CFCHECKPT})};
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].payload, Ser(uint8_t{0}, At(node, stop)->GetBlockHash(), headers)) << stop;
    }
    EXPECT_TRUE(client.Live());
}

// Malformed requests end the connection without punishment; the log names
// the reason.
TEST_F(BlockFilterServingTest, MalformedRequestsDisconnect)
{
    TestP2PNode node{FilterNode()};
    Load(node, Fixture2100());
    FilterIndex fi{node, /*sync=*/true};
    // A header on genesis that the node never validated a block for.
    testlib::ChainSetup miner;
    const auto fork{miner.Mine(miner.Tip())};
    SetMockTime(Fixture2100().back()->nTime + 60);
    {
        BlockValidationState state;
        const std::vector<CBlockHeader> headers{fork->GetBlockHeader()};
        ASSERT_TRUE(node.chainman->ProcessNewBlockHeaders(headers, true, state));
    }
    const uint256 unknown{ArithToUint256(arith_uint256{0x77})};
    const uint256 h999{At(node, 999)->GetBlockHash()};
    const uint256 h1000{At(node, 1000)->GetBlockHash()};
    const uint256 h2000{At(node, 2000)->GetBlockHash()};
    const struct {
        const char* name;
        std::string type;
        std::vector<unsigned char> payload;
        std::string log;
    } rows[]{
        {"1001 filters", NetMsgType::GETCFILTERS, RangeRequest(0, 0, h1000), "peer requested too many cfilters/cfheaders: 1001 / 1000"},
        {"2001 headers", NetMsgType::GETCFHEADERS, RangeRequest(0, 0, h2000), "peer requested too many cfilters/cfheaders: 2001 / 2000"},
        {"start above stop", NetMsgType::GETCFILTERS, RangeRequest(0, 1000, h999),
         "peer sent invalid getcfilters/getcfheaders with start height 1000 and stop height 999"},
        {"type 1 filters", NetMsgType::GETCFILTERS, RangeRequest(1, 999, h999), "peer requested unsupported block filter type: 1"},
        {"type 1 headers", NetMsgType::GETCFHEADERS, RangeRequest(1, 999, h999), "peer requested unsupported block filter type: 1"},
        {"type 1 checkpoints", NetMsgType::GETCFCHECKPT, Ser(uint8_t{1}, h999), "peer requested unsupported block filter type: 1"},
        {"unknown stop", NetMsgType::GETCFCHECKPT, Ser(uint8_t{0}, unknown), "peer requested invalid block hash: " + unknown.ToString()},
        {"unvalidated stop", NetMsgType::GETCFHEADERS, RangeRequest(0, 0, fork->GetHash()),
         "peer requested invalid block hash: " + fork->GetHash().ToString()},
    };
    uint64_t seed{410};
    for (const auto& row : rows) {
        LogLines log;
        Client client{node, seed++, /*relay=*/true};
        client.Send(row.type, row.payload);
        EXPECT_TRUE(client.Gone()) << row.name;
        EXPECT_TRUE(log.Has(row.log + ", disconnecting peer=")) << row.name << "\n" << log.Text();
        EXPECT_FALSE(log.Has("Misbehaving")) << row.name;
        EXPECT_TRUE(client.Got({NetMsgType::CFILTER, NetMsgType::CFHEADERS, NetMsgType::CFCHECKPT}).empty()) << row.name;
    }
}

// Without COMPACT_FILTERS offered every request is refused; with it but no
// index, or an index still behind, nothing is sent and the peer stays.
TEST_F(BlockFilterServingTest, NotServingOrNotReady)
{
    const auto chain{MineChain(20)};
    SetMockTime(chain.back()->nTime + 60);
    const auto requests{[&](TestP2PNode& node) {
        const uint256 stop{At(node, 20)->GetBlockHash()};
        return std::vector<std::pair<std::string, std::vector<unsigned char>>>{
            {NetMsgType::GETCFILTERS, RangeRequest(0, 5, stop)},
            {NetMsgType::GETCFHEADERS, RangeRequest(0, 5, stop)},
            {NetMsgType::GETCFCHECKPT, Ser(uint8_t{0}, stop)},
        };
    }};
    {
        TestP2PNode node;
        Load(node, chain);
        FilterIndex fi{node, /*sync=*/true};
        uint64_t seed{430};
        for (const auto& [type, payload] : requests(node)) {
            LogLines log;
            Client client{node, seed++, /*relay=*/true};
            client.Send(type, payload);
            EXPECT_TRUE(client.Gone()) << type;
            EXPECT_TRUE(log.Has("peer requested unsupported block filter type: 0, disconnecting peer=")) << type;
        }
    }
    TestP2PNode node{FilterNode()};
    Load(node, chain);
    const struct {
        const char* name;
        bool index;
        std::vector<std::string> logs;
    } rows[]{
        {"no index", false, {"Filter index for supported type basic not found"}},
        {"index behind", true,
         {"Failed to find block filter in index: filter_type=basic, start_height=5, stop_hash=" + At(node, 20)->GetBlockHash().ToString(),
          "Failed to find block filter header in index: filter_type=basic, block_hash=" + At(node, 4)->GetBlockHash().ToString()}},
    };
    uint64_t seed{440};
    for (const auto& row : rows) {
        std::optional<FilterIndex> fi;
        if (row.index) fi.emplace(node, /*sync=*/false);
        LogLines log;
        Client client{node, seed++, /*relay=*/true};
        // With nothing indexed, an empty checkpoint list needs no lookup: the
        // behind index gets only the range requests.
        const auto all{requests(node)};
        for (size_t i = 0; i < (row.index ? 2 : all.size()); ++i) client.Send(all[i].first, all[i].second);
        client.Settle();
        for (const auto& line : row.logs) EXPECT_TRUE(log.Has(line)) << row.name << ": " << line;
        EXPECT_TRUE(client.Got({NetMsgType::CFILTER, NetMsgType::CFHEADERS, NetMsgType::CFCHECKPT}).empty()) << row.name;
        EXPECT_TRUE(client.Live()) << row.name;
    }
}
