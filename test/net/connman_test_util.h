// A connection manager harness for the network tests: its own address book,
// ban manager and network groups, a tiny message processor that completes a
// handshake and answers pings, and waits on its condition (never on time).
#ifndef VELTRIX_TEST_NET_CONNMAN_TEST_UTIL_H
#define VELTRIX_TEST_NET_CONNMAN_TEST_UTIL_H

#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <common/args.h>
#include <net.h>
#include <netgroup.h>
#include <protocol.h>
#include <scheduler.h>

#include <lib/tempdir.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <span>
#include <mutex>
#include <string>
#include <vector>

namespace nettest {

inline CSerializedNetMsg Msg(std::string type, std::vector<unsigned char> payload = {})
{
    CSerializedNetMsg m;
    m.m_type = std::move(type);
    m.m_data = std::move(payload);
    return m;
}

// The v1 wire form of one message on the selected chain.
inline std::vector<uint8_t> V1Wire(const std::string& type, std::vector<uint8_t> payload = {})
{
    V1Transport t{0};
    CSerializedNetMsg m = Msg(type, std::move(payload));
    t.SetMessageToSend(m);
    std::vector<uint8_t> out;
    for (;;) {
        const auto& [bytes, more, _] = t.GetBytesToSend(false);
        if (bytes.empty()) break;
        out.insert(out.end(), bytes.begin(), bytes.end());
        t.MarkBytesSent(bytes.size());
    }
    return out;
}

// Outbound peers send "version" first; the answer "verack" completes the
// handshake on both ends. "ping" is answered with "pong" of the same payload.
class TestMsgProc final : public NetEventsInterface
{
public:
    CConnman* connman{nullptr};

    void InitializeNode(const CNode&, ServiceFlags) override
    {
        std::lock_guard l{m_mutex};
        ++m_initialized;
        m_cv.notify_all();
    }
    void FinalizeNode(const CNode& node) override
    {
        std::lock_guard l{m_mutex};
        ++m_finalized;
        m_finalized_bytes_sent += node.m_bytes_sent;
        m_finalized_bytes_received += node.m_bytes_received;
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
        if (msg.m_type == NetMsgType::VERSION) {
            connman->PushMessage(node, Msg(NetMsgType::VERACK));
            node->m_fully_connected = true;
        } else if (msg.m_type == NetMsgType::VERACK) {
            node->m_fully_connected = true;
            // What message processing does once an outbound handshake is done.
            if (mark_good && !node->IsInboundConn() && !node->IsFeelerConn()) mark_good->Good(node->m_address);
            if (disconnect_feelers && node->IsFeelerConn()) node->m_disconnect = true;
        } else if (msg.m_type == NetMsgType::PING && answer_pings) {
            connman->PushMessage(node, Msg(NetMsgType::PONG, payload));
        }
        {
            std::lock_guard l{m_mutex};
            m_received[node->GetId()].emplace_back(msg.m_type, std::move(payload));
            m_cv.notify_all();
        }
        return polled->second;
    }
    bool SendMessages(CNode* node) override
    {
        if (!node->IsInboundConn() && !m_version_sent.count(node->GetId())) {
            m_version_sent[node->GetId()] = true;
            connman->PushMessage(node, Msg(NetMsgType::VERSION));
        }
        // The handler passes here at least every 100 ms while peers exist:
        // waiters re-check state that changes outside this processor.
        m_cv.notify_all();
        return true;
    }

    template <typename Pred>
    bool WaitFor(Pred pred)
    {
        std::unique_lock l{m_mutex};
        return m_cv.wait_for(l, std::chrono::seconds{60}, [&] { return pred(); });
    }
    size_t CountOf(NodeId id, const std::string& type)
    {
        size_t n{0};
        for (const auto& [t, _] : m_received[id]) n += t == type;
        return n;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<NodeId, std::vector<std::pair<std::string, std::vector<unsigned char>>>> m_received;
    int m_initialized{0};
    int m_finalized{0};
    uint64_t m_finalized_bytes_sent{0};
    uint64_t m_finalized_bytes_received{0};
    std::atomic<bool> answer_pings{true};
    // Leaves received messages queued, as a busy processor would.
    std::atomic<bool> hold{false};
    AddrMan* mark_good{nullptr};
    bool disconnect_feelers{false};

private:
    std::map<NodeId, bool> m_version_sent; // msghand thread only
};

// A bare TCP client of a connection manager: no transport, no handshake.
class RawPeer
{
public:
    // rcvbuf: a receive buffer size to set before connecting (0: default).
    explicit RawPeer(const CService& dest, const char* source_ip = nullptr, int rcvbuf = 0)
    {
        sockaddr_storage sa{};
        socklen_t len = sizeof(sa);
        dest.GetSockAddr(reinterpret_cast<sockaddr*>(&sa), &len);
        m_fd = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf) setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        if (source_ip) {
            sockaddr_in src{};
            src.sin_family = AF_INET;
            inet_pton(AF_INET, source_ip, &src.sin_addr);
            bind(m_fd, reinterpret_cast<sockaddr*>(&src), sizeof(src));
        }
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&sa), len) == 0;
    }
    ~RawPeer()
    {
        if (m_fd >= 0) close(m_fd);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    int fd() const { return m_fd; }
    bool connected() const { return m_connected; }
    bool Send(std::span<const uint8_t> bytes) const
    {
        while (!bytes.empty()) {
            const ssize_t n = send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes = bytes.subspan(n);
        }
        return true;
    }
    // Exactly n bytes, or fewer when the connection ends first.
    std::vector<uint8_t> Read(size_t n) const
    {
        std::vector<uint8_t> out(n);
        size_t got{0};
        while (got < n) {
            const ssize_t r = recv(m_fd, out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += r;
        }
        out.resize(got);
        return out;
    }
    // Ends the connection with a reset instead of an orderly close.
    void Reset()
    {
        linger l{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        close(m_fd);
        m_fd = -1;
    }
    // Reads until the peer closes or fails; the bytes read.
    size_t ReadUntilClosed() const
    {
        size_t total{0};
        uint8_t buf[65536];
        for (;;) {
            const ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
            if (n <= 0) return total;
            total += n;
        }
    }

private:
    int m_fd{-1};
    bool m_connected{false};
};

struct TestNode {
    testlib::TempDir dir;
    NetGroupManager netgroup{NetGroupManager::NoAsmap()};
    AddrMan addrman{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    BanMan banman{dir.path() / "banlist", nullptr, 86400};
    TestMsgProc msgproc;
    CScheduler scheduler;
    std::unique_ptr<CConnman> connman;

    // The network data directory (peers.dat, anchors.dat, captures) is the
    // process's; the newest node's directory holds it. Stopping the
    // connection manager raises the process-wide SOCKS5 abort, so a test
    // that makes one runs in a child (RunTestInChild).
    explicit TestNode(uint64_t seed = 1)
    {
        g_args.ForceSetArg("-datadir", fs::PathToUtf8(dir.path()));
        g_args.ClearCachedPaths();
        fs::create_directories(dir.path() / "regtest");
        connman = std::make_unique<CConnman>(seed, seed + 1, addrman, netgroup, Params());
        msgproc.connman = connman.get();
    }
    CConnman::Options Opts(bool v2 = false, int max_conn = 125)
    {
        CConnman::Options o;
        o.local_services = v2 ? ServiceFlags(NODE_NETWORK | NODE_P2P_V2) : NODE_NETWORK;
        o.max_automatic_connections = max_conn;
        o.msgproc = &msgproc;
        o.banman = &banman;
        o.send_buffer_max_size = 1000 * 1000;
        o.receive_flood_size = 5000 * 1000;
        o.use_addrman_outgoing = false;
        o.dns_seed = false;
        return o;
    }
    // A node made later may have taken (and removed) the process's
    // directory: stopping writes this node's files into its own.
    void UseOwnDataDir()
    {
        g_args.ForceSetArg("-datadir", fs::PathToUtf8(dir.path()));
        g_args.ClearCachedPaths();
    }
    ~TestNode()
    {
        UseOwnDataDir();
        if (connman) {
            connman->Interrupt();
            connman->StopThreads();
            connman->StopNodes();
        }
    }
};

} // namespace nettest

#endif // VELTRIX_TEST_NET_CONNMAN_TEST_UTIL_H
