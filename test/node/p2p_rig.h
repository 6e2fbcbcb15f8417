// The message layer's test rig: a regtest node assembled from the library
// objects (LevelDB chain state in a temporary directory, validation signals
// on a scheduler thread, address and ban managers, the peer manager and a
// connection manager listening on 127.0.0.1 and ::1) and a scripted test peer
// on a connection manager of its own that reaches it over a real socket.
//
// The test peer records everything it receives, answers the handshake and
// pings when told to, and serves headers and blocks of a chain it is given.
// Every wait is on a condition; mock time drives the node's timers.
#ifndef VELTRIX_TEST_NODE_P2P_RIG_H
#define VELTRIX_TEST_NODE_P2P_RIG_H

#include <kernel/chain_fixture.h>
#include <lib/signing.h>
#include <net/connman_test_util.h>

#include <chain.h>
#include <logging.h>
#include <net_processing.h>
#include <node/timeoffsets.h>
#include <node/warnings.h>
#include <kernel/mempool_options.h>
#include <txmempool.h>
#include <scheduler.h>
#include <streams.h>
#include <util/fs.h>
#include <validationinterface.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

namespace p2ptest {

// How long a wait for the nodes gives up after: only a guard against a hang.
// A sync that takes seconds alone can take minutes under a sanitizer beside
// a build that keeps the disk busy.
inline constexpr std::chrono::seconds WAIT_LIMIT{180};

using nettest::Msg;

inline CService Loopback4(uint16_t port = 0)
{
    in_addr a{};
    a.s_addr = htonl(INADDR_LOOPBACK);
    return CService{a, port};
}
inline CService Loopback6(uint16_t port = 0) { return CService{in6addr_loopback, port}; }
inline CService ListenAddr(const CConnman& c, bool v6 = false)
{
    for (const CService& s : c.GetListenAddresses()) {
        if (s.IsIPv6() == v6) return s;
    }
    return {};
}

template <typename... Args>
std::vector<unsigned char> Ser(const Args&... args)
{
    DataStream s;
    ((s << args), ...);
    return {UCharCast(s.data()), UCharCast(s.data()) + s.size()};
}

struct VersionFields {
    int32_t version{70016};
    uint64_t services{NODE_NETWORK | NODE_WITNESS};
    int64_t time{0}; // 0: the current node time
    uint64_t nonce{0x1122334455667788};
    std::string user_agent{"/testpeer:1.0/"};
    int32_t height{0};
    bool relay{true};
    size_t cut{SIZE_MAX}; // payload bytes kept
};

inline std::vector<unsigned char> VersionPayload(const VersionFields& f)
{
    constexpr CNetAddr::SerParams v1{CNetAddr::Encoding::V1};
    DataStream s;
    s << f.version << f.services << (f.time ? f.time : GetTime()) << uint64_t{0} << v1(CService{}) << f.services
      << v1(CService{}) << f.nonce << f.user_agent << f.height << f.relay;
    std::vector<unsigned char> out{UCharCast(s.data()), UCharCast(s.data()) + s.size()};
    if (out.size() > f.cut) out.resize(f.cut);
    return out;
}

inline std::vector<unsigned char> HeadersPayload(const std::vector<CBlockHeader>& headers)
{
    DataStream s;
    WriteCompactSize(s, headers.size());
    for (const CBlockHeader& h : headers) {
        s << h;
        WriteCompactSize(s, 0);
    }
    return {UCharCast(s.data()), UCharCast(s.data()) + s.size()};
}

struct Received {
    std::string type;
    std::vector<unsigned char> payload;
};

// The test peer's message processor.
class ScriptedPeer final : public NetEventsInterface
{
public:
    CConnman* connman{nullptr};
    std::atomic<bool> auto_handshake{true};
    std::atomic<bool> answer_pings{true};
    std::atomic<bool> serve_headers{false};
    std::atomic<bool> serve_blocks{false};
    std::atomic<size_t> headers_per_answer{2000};
    // Stops taking messages off the queue, so that the connection manager
    // stops reading once the queue is full.
    std::atomic<bool> hold{false};
    VersionFields version;

    void SetChain(std::vector<std::shared_ptr<CBlock>> chain)
    {
        std::lock_guard<std::recursive_mutex> l{m_mutex};
        m_chain = std::move(chain);
        m_pos.clear();
        for (size_t i = 0; i < m_chain.size(); ++i) m_pos[m_chain[i]->GetHash()] = i;
    }
    void Withhold(const uint256& hash)
    {
        std::lock_guard<std::recursive_mutex> l{m_mutex};
        m_withheld.insert(hash);
    }

    void InitializeNode(const CNode& node, ServiceFlags) override
    {
        std::lock_guard<std::recursive_mutex> l{m_mutex};
        m_live.insert(node.GetId());
        m_order.push_back(node.GetId());
        m_cv.notify_all();
    }
    void FinalizeNode(const CNode& node) override
    {
        std::lock_guard<std::recursive_mutex> l{m_mutex};
        m_live.erase(node.GetId());
        m_cv.notify_all();
    }
    bool HasAllDesirableServiceFlags(ServiceFlags) const override { return true; }
    bool ProcessMessages(CNode* node, std::atomic<bool>&) override
    {
        if (hold) return false;
        auto polled = node->PollMessage();
        if (!polled) return false;
        CNetMessage& msg = polled->first;
        std::vector<unsigned char> payload(msg.m_payload.size());
        if (!payload.empty()) msg.m_payload.read(std::as_writable_bytes(std::span{payload}));
        if (auto_handshake && msg.m_type == NetMsgType::VERSION) {
            if (node->IsInboundConn()) connman->PushMessage(node, Msg(NetMsgType::VERSION, VersionPayload(version)));
            connman->PushMessage(node, Msg(NetMsgType::VERACK));
        } else if (msg.m_type == NetMsgType::VERACK) {
            node->m_fully_connected = true;
            std::lock_guard<std::recursive_mutex> l{m_mutex};
            m_handshaken.insert(node->GetId());
        } else if (msg.m_type == NetMsgType::PING && answer_pings && payload.size() == 8) {
            connman->PushMessage(node, Msg(NetMsgType::PONG, payload));
        } else if (msg.m_type == NetMsgType::GETHEADERS && serve_headers) {
            AnswerGetHeaders(node, payload);
        } else if (msg.m_type == NetMsgType::GETDATA && serve_blocks) {
            AnswerGetData(node, payload);
        }
        std::lock_guard<std::recursive_mutex> l{m_mutex};
        m_received[node->GetId()].push_back({msg.m_type, std::move(payload)});
        m_cv.notify_all();
        return polled->second;
    }
    bool SendMessages(CNode* node) override
    {
        if (auto_handshake && !node->IsInboundConn() && !m_version_sent.count(node->GetId())) {
            m_version_sent.insert(node->GetId());
            connman->PushMessage(node, Msg(NetMsgType::VERSION, VersionPayload(version)));
        }
        return true;
    }

    // Waits for the predicate, re-checked on every event of this peer and
    // every few milliseconds for state of the node. The predicate runs under
    // this peer's lock: it must not call into a connection manager (message
    // handlers of all of them share one processing lock).
    template <typename Pred>
    bool WaitFor(Pred pred)
    {
        std::unique_lock<std::recursive_mutex> l{m_mutex};
        const auto deadline{std::chrono::steady_clock::now() + WAIT_LIMIT};
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            m_cv.wait_for(l, std::chrono::milliseconds{5});
        }
        return true;
    }
    // Connections in the order the connection manager made them.
    std::vector<NodeId> Connections()
    {
        std::lock_guard<std::recursive_mutex> l{m_mutex};
        return m_order;
    }
    bool WaitConnections(size_t n)
    {
        return WaitFor([&] { return m_order.size() >= n; });
    }
    bool Handshaken(NodeId id) { return m_handshaken.contains(id); }
    // Every message of this type received on the connection so far.
    std::vector<Received> Of(NodeId id, const std::string& type)
    {
        std::lock_guard<std::recursive_mutex> l{m_mutex};
        std::vector<Received> out;
        for (const auto& r : m_received[id]) {
            if (r.type == type) out.push_back(r);
        }
        return out;
    }
    std::vector<std::string> Types(NodeId id)
    {
        std::lock_guard<std::recursive_mutex> l{m_mutex};
        std::vector<std::string> out;
        for (const auto& r : m_received[id]) out.push_back(r.type);
        return out;
    }
    // Every message of these types, in arrival order.
    std::vector<Received> OfTypes(NodeId id, const std::set<std::string>& types)
    {
        std::lock_guard<std::recursive_mutex> l{m_mutex};
        std::vector<Received> out;
        for (const auto& r : m_received[id]) {
            if (types.contains(r.type)) out.push_back(r);
        }
        return out;
    }
    size_t Count(NodeId id, const std::string& type) { return Of(id, type).size(); }
    bool WaitCount(NodeId id, const std::string& type, size_t n)
    {
        return WaitFor([&] {
            size_t c{0};
            for (const auto& r : m_received[id]) c += r.type == type;
            return c >= n;
        });
    }
    bool Live(NodeId id)
    {
        std::lock_guard<std::recursive_mutex> l{m_mutex};
        return m_live.contains(id);
    }
    bool WaitGone(NodeId id)
    {
        return WaitFor([&] { return !m_live.contains(id); });
    }
    void Clear(NodeId id)
    {
        std::lock_guard<std::recursive_mutex> l{m_mutex};
        m_received[id].clear();
    }
    // Blocks served so far, by hash.
    size_t Served(const uint256& hash)
    {
        std::lock_guard<std::recursive_mutex> l{m_mutex};
        return m_served.count(hash);
    }

private:
    void AnswerGetHeaders(CNode* node, const std::vector<unsigned char>& payload)
    {
        DataStream s{payload};
        CBlockLocator locator;
        uint256 stop;
        s >> locator >> stop;
        std::vector<CBlockHeader> headers;
        {
            std::lock_guard<std::recursive_mutex> l{m_mutex};
            size_t start{0};
            for (const uint256& h : locator.vHave) {
                if (auto it = m_pos.find(h); it != m_pos.end()) {
                    start = it->second + 1;
                    break;
                }
            }
            for (size_t i = start; i < m_chain.size() && headers.size() < headers_per_answer; ++i) {
                headers.push_back(*m_chain[i]);
                if (m_chain[i]->GetHash() == stop) break;
            }
        }
        connman->PushMessage(node, Msg(NetMsgType::HEADERS, HeadersPayload(headers)));
    }
    void AnswerGetData(CNode* node, const std::vector<unsigned char>& payload)
    {
        DataStream s{payload};
        std::vector<CInv> invs;
        s >> invs;
        for (const CInv& inv : invs) {
            std::shared_ptr<CBlock> block;
            {
                std::lock_guard<std::recursive_mutex> l{m_mutex};
                auto it = m_pos.find(inv.hash);
                if (it == m_pos.end() || m_withheld.contains(inv.hash)) continue;
                block = m_chain[it->second];
                m_served.insert(inv.hash);
            }
            connman->PushMessage(node, Msg(NetMsgType::BLOCK, Ser(TX_SER_WITH_WITNESS(*block))));
        }
    }

    // Recursive: wait predicates use the public queries.
    std::recursive_mutex m_mutex;
    std::condition_variable_any m_cv;
    std::map<NodeId, std::vector<Received>> m_received;
    std::set<NodeId> m_live;
    std::vector<NodeId> m_order;
    std::set<NodeId> m_handshaken;
    std::vector<std::shared_ptr<CBlock>> m_chain;
    std::map<uint256, size_t> m_pos;
    std::set<uint256> m_withheld;
    std::multiset<uint256> m_served;
    std::set<NodeId> m_version_sent; // msghand thread only
};

// The inventory of every "getdata" received on the connection, one list a
// message.
inline std::vector<std::vector<CInv>> GetdataBatches(ScriptedPeer& proc, NodeId id)
{
    std::vector<std::vector<CInv>> out;
    for (const auto& r : proc.Of(id, NetMsgType::GETDATA)) {
        DataStream s{r.payload};
        s >> out.emplace_back();
    }
    return out;
}

inline size_t LargestGetdata(ScriptedPeer& proc, NodeId id)
{
    size_t n{0};
    for (const auto& batch : GetdataBatches(proc, id)) n = std::max(n, batch.size());
    return n;
}

// Captures log lines from every thread.
class LogLines
{
public:
    LogLines()
    {
        auto& logger{LogInstance()};
        logger.m_print_to_console = false;
        logger.m_print_to_file = false;
        logger.StartLogging();
        logger.EnableCategory(VeltrixLog::NET);
        m_handle = logger.PushBackCallback([this](const std::string& line) {
            std::lock_guard l{m_mutex};
            m_text += line;
            m_cv.notify_all();
        });
    }
    ~LogLines() { LogInstance().Disconnect(); }
    bool Has(const std::string& needle)
    {
        std::lock_guard l{m_mutex};
        return m_text.find(needle) != std::string::npos;
    }
    bool WaitFor(const std::string& needle)
    {
        std::unique_lock l{m_mutex};
        return m_cv.wait_for(l, WAIT_LIMIT, [&] { return m_text.find(needle) != std::string::npos; });
    }
    std::string Text()
    {
        std::lock_guard l{m_mutex};
        return m_text;
    }
    size_t CountOf(const std::string& needle)
    {
        std::lock_guard l{m_mutex};
        size_t n{0};
        for (size_t p = m_text.find(needle); p != std::string::npos; p = m_text.find(needle, p + 1)) ++n;
        return n;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_text;
    VeltrixLog::Logger::CallbackHandle m_handle;
};

// Blocks of a regtest chain mined once: heights 1..n on genesis.
// The miner moves the clock; the caller's mock time is put back after it.
inline std::vector<std::shared_ptr<CBlock>> MineChain(int n, uint32_t spacing = 1)
{
    const std::chrono::seconds mock{GetMockTime()};
    std::vector<std::shared_ptr<CBlock>> blocks;
    {
        testlib::ChainSetup miner;
        miner.time_step = spacing;
        blocks = miner.Extend(miner.Tip(), n);
    }
    SetMockTime(mock);
    return blocks;
}

// The committed fixture: blocks 1..2100 on regtest genesis, coinbase-only,
// 600 s apart, as MineFixture wrote them (each serialized with witness).
inline const char* const kFixturePath{VELTRIX_TEST_DATA_DIR "/node/chain2100.bin"};
inline constexpr int kFixtureHeight{2100};

inline const std::vector<std::shared_ptr<CBlock>>& Fixture2100()
{
    static const std::vector<std::shared_ptr<CBlock>> chain{[] {
        std::vector<std::shared_ptr<CBlock>> out;
        AutoFile file{fsbridge::fopen(kFixturePath, "rb")};
        if (file.IsNull()) return out;
        try {
            while (!file.feof()) {
                auto block{std::make_shared<CBlock>()};
                file >> TX_SER_WITH_WITNESS(*block);
                out.push_back(std::move(block));
            }
        } catch (const std::ios_base::failure&) {
        }
        return out;
    }()};
    return chain;
}

struct NodeOptions {
    std::optional<arith_uint256> minimum_chain_work{};
    PeerManager::Options peerman{};
    bool v2{false};
    NetPermissionFlags whitelist{NetPermissionFlags::None};
    // Listening addresses; loopback when empty.
    std::vector<CService> binds{};
    // Benchmarks turn the block index self-check off.
    int check_block_index{1};
    std::optional<ServiceFlags> services{}; // what the node offers
    uint64_t max_upload{0};               // -maxuploadtarget in bytes, 0: none
    int max_connections{125};             // sets the outbound budget too
    // "opencon" picks peers from the address book (keep the book empty).
    bool addrman_outgoing{false};
    // A mempool for the chain state and the peer manager; none when absent.
    std::optional<kernel::MemPoolOptions> mempool{};
};

// Regtest and a signing context for the suite; mock time a little after
// the genesis block for each case.
class RegtestP2PTest : public testlib::SigningContextTest
{
protected:
    static void SetUpTestSuite()
    {
        testlib::SigningContextTest::SetUpTestSuite();
        SelectParams(ChainType::REGTEST);
    }
    void SetUp() override { SetMockTime(Params().GetGenesisBlock().nTime + 1000); }
    void TearDown() override { SetMockTime(0); }
};

inline uint64_t NextNodeSeed()
{
    static std::atomic<uint64_t> next{101};
    return next.fetch_add(2);
}

// The node under test.
struct TestP2PNode {
    CScheduler scheduler;
    std::thread scheduler_thread;
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    testlib::RecordingNotifications notifications;
    util::SignalInterrupt interrupt;
    // Seeds of its own: the connection nonces come from them, and two of our
    // nodes with the same first nonce would each take the other's connection
    // for one to itself while the first is still in its handshake.
    nettest::TestNode net{NextNodeSeed()};
    std::unique_ptr<CTxMemPool> mempool;
    std::unique_ptr<ChainstateManager> chainman;
    node::Warnings warnings;
    TimeOffsets time_offsets{warnings};
    std::unique_ptr<PeerManager> peerman;

    explicit TestP2PNode(const NodeOptions& o = {})
    {
        scheduler_thread = std::thread{[this] { scheduler.serviceQueue(); }};
        const fs::path dir{net.dir.path() / "chain"};
        ChainstateManager::Options opts{
            .chainparams = Params(),
            .datadir = dir,
            .check_block_index = o.check_block_index,
            .minimum_chain_work = o.minimum_chain_work,
            .notifications = notifications,
            .signals = &signals,
        };
        node::BlockManager::Options bm_opts{
            .chainparams = Params(),
            .blocks_dir = dir / "blocks",
            .notifications = notifications,
            .block_tree_db_params = DBParams{.path = dir / "blocks" / "index", .cache_bytes = 1 << 20},
        };
        chainman = std::make_unique<ChainstateManager>(interrupt, std::move(opts), std::move(bm_opts));
        if (o.mempool) {
            kernel::MemPoolOptions pool_opts{*o.mempool};
            pool_opts.signals = &signals;
            bilingual_str error;
            mempool = std::make_unique<CTxMemPool>(pool_opts, error);
        }
        {
            LOCK(cs_main);
            Chainstate& cs = chainman->InitializeChainstate(mempool.get());
            cs.InitCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false);
            cs.InitCoinsCache(1 << 22);
            EXPECT_TRUE(cs.LoadGenesisBlock());
        }
        chainman->m_blockman.m_blockfiles_indexed = true;
        BlockValidationState state;
        EXPECT_TRUE(chainman->ActiveChainstate().ActivateBestChain(state));
        // Genesis's connection is delivered by the queue: let it pass first,
        // or a slow queue hands it to the peer manager late, as a new tip.
        signals.SyncWithValidationInterfaceQueue();
        peerman = PeerManager::make(*net.connman, net.addrman, &net.banman, *chainman, mempool.get(), &time_offsets, o.peerman);
        signals.RegisterValidationInterface(peerman.get());
        auto co = net.Opts(o.v2, o.max_connections);
        co.use_addrman_outgoing = o.addrman_outgoing;
        co.local_services = o.services ? *o.services : ServiceFlags(NODE_NETWORK | NODE_WITNESS | (o.v2 ? NODE_P2P_V2 : NODE_NONE));
        co.max_outbound_limit = o.max_upload;
        co.msgproc = peerman.get();
        co.binds = o.binds.empty() ? std::vector<CService>{Loopback4(), Loopback6()} : o.binds;
        if (o.whitelist != NetPermissionFlags::None) {
            NetWhitelistPermissions w;
            w.m_flags = o.whitelist;
            w.m_subnet = LookupSubNet("127.0.0.0/8");
            co.whitelist_incoming.push_back(w);
            NetWhitelistPermissions w6;
            w6.m_flags = o.whitelist;
            w6.m_subnet = LookupSubNet("::1/128");
            co.whitelist_incoming.push_back(w6);
        }
        EXPECT_TRUE(net.connman->Start(net.scheduler, co));
    }
    ~TestP2PNode()
    {
        net.UseOwnDataDir();
        net.connman->Interrupt();
        net.connman->StopThreads();
        net.connman->StopNodes();
        signals.UnregisterValidationInterface(peerman.get());
        signals.SyncWithValidationInterfaceQueue();
        scheduler.stop();
        if (scheduler_thread.joinable()) scheduler_thread.join();
        peerman.reset();
        chainman.reset();
        mempool.reset();
    }
    int Height() { return WITH_LOCK(cs_main, return chainman->ActiveHeight()); }
    size_t IndexSize() { return WITH_LOCK(cs_main, return chainman->m_blockman.m_block_index.size()); }
    // The node's record of a connection (NodeId on the node's side).
    std::vector<NodeId> Peers()
    {
        std::vector<NodeId> ids;
        net.connman->ForEachNode([&](CNode* n) { ids.push_back(n->GetId()); });
        return ids;
    }
    void Wake() { net.connman->WakeMessageHandler(); }
    // Runs f on every connection, handshake complete or not.
    template <typename F>
    void ForAll(F f)
    {
        CConnman::NodesSnapshot snap{*net.connman, false};
        for (CNode* n : snap.Nodes()) f(*n);
    }
};

// The test peer, on a connection manager of its own.
struct TestPeer {
    nettest::TestNode net;
    ScriptedPeer proc;

    explicit TestPeer(uint64_t seed, bool v2 = false, bool listen = false)
        : net{seed}
    {
        proc.connman = net.connman.get();
        auto o = net.Opts(v2);
        o.msgproc = &proc;
        o.listen = listen;
        if (listen) o.binds = {Loopback4(), Loopback6()};
        EXPECT_TRUE(net.connman->Start(net.scheduler, o));
    }
    ~TestPeer()
    {
        net.UseOwnDataDir();
        net.connman->Interrupt();
        net.connman->StopThreads();
        net.connman->StopNodes();
    }
    // Dials the node; returns the peer-side id of the connection.
    NodeId Dial(TestP2PNode& node, bool v6 = false, bool v2 = false)
    {
        return DialTo(ListenAddr(*node.net.connman, v6).ToStringAddrPort(), v2);
    }
    NodeId DialTo(const std::string& dest, bool v2 = false)
    {
        const size_t before{proc.Connections().size()};
        EXPECT_TRUE(net.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), ConnectionType::MANUAL, v2));
        EXPECT_TRUE(proc.WaitConnections(before + 1));
        return proc.Connections().at(before);
    }
    // Fixes a connection's kernel receive buffer: left to itself the kernel
    // may grow it to tens of megabytes, and a peer that stops reading would
    // then take in all a node sends before the node has to hold anything.
    void SetReceiveBuffer(NodeId id, int bytes)
    {
        CConnman::NodesSnapshot snap{*net.connman, false};
        for (CNode* n : snap.Nodes()) {
            if (n->GetId() != id) continue;
            LOCK(n->m_socket_lock);
            if (n->m_socket) {
                EXPECT_EQ(n->m_socket->SetSockOpt(SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)), 0);
            }
        }
    }
    void Send(NodeId id, std::string type, std::vector<unsigned char> payload = {})
    {
        // Before the handshake too: scripted peers break its rules.
        CConnman::NodesSnapshot snap{*net.connman, false};
        for (CNode* n : snap.Nodes()) {
            if (n->GetId() == id) net.connman->PushMessage(n, Msg(std::move(type), std::move(payload)));
        }
    }
    // Writes a message framed beforehand (nettest::V1Wire) straight to a v1
    // connection's socket, so that a benchmark makes the bytes and their
    // checksum outside its timing. Nothing else may be sending on it.
    bool SendWire(NodeId id, std::span<const uint8_t> wire)
    {
        CConnman::NodesSnapshot snap{*net.connman, false};
        for (CNode* n : snap.Nodes()) {
            if (n->GetId() != id) continue;
            LOCK(n->m_socket_lock);
            while (!wire.empty() && n->m_socket) {
                const ssize_t r{n->m_socket->Send(wire.data(), wire.size(), MSG_NOSIGNAL)};
                if (r > 0) {
                    wire = wire.subspan(r);
                } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    n->m_socket->Wait(std::chrono::seconds{60}, Sock::SEND);
                } else {
                    return false;
                }
            }
            return wire.empty();
        }
        return false;
    }
    // Both ends are past the handshake. The node's verack answers our
    // version; that the node took ours shows in the first message it sends
    // once its handshake is done: a ping, or the inv of a private broadcast.
    // Short of that, a clock moved past the handshake's time-out drops us.
    bool WaitHandshake(NodeId id)
    {
        return proc.WaitFor([&] {
            return proc.Handshaken(id) && (proc.Count(id, NetMsgType::PING) > 0 || proc.Count(id, NetMsgType::INV) > 0);
        });
    }
    // Everything the node sends in reply to what came before, and in the
    // send cycle that follows, has arrived once the second pong is in: a
    // peer's new messages wait until its requests are served.
    void Settle(NodeId id)
    {
        static std::atomic<uint64_t> nonce{1};
        const size_t pongs{proc.Count(id, NetMsgType::PONG)};
        Send(id, NetMsgType::PING, Ser(nonce++));
        ASSERT_TRUE(proc.WaitCount(id, NetMsgType::PONG, pongs + 1));
        Send(id, NetMsgType::PING, Ser(nonce++));
        ASSERT_TRUE(proc.WaitCount(id, NetMsgType::PONG, pongs + 2));
    }
};

// Our node opens a connection of this type to a listening test peer; the
// peer's id of it, once our node has taken the peer's verack too.
inline NodeId OpenOutbound(TestP2PNode& node, TestPeer& peer, ConnectionType type)
{
    const std::string dest{ListenAddr(*peer.net.connman).ToStringAddrPort()};
    EXPECT_TRUE(node.net.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), type, false));
    EXPECT_TRUE(peer.proc.WaitConnections(1));
    const NodeId id{peer.proc.Connections().at(0)};
    EXPECT_TRUE(peer.WaitHandshake(id));
    peer.Settle(id);
    return id;
}

} // namespace p2ptest

#endif // VELTRIX_TEST_NODE_P2P_RIG_H
