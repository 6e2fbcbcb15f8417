// Two connection managers over loopback. ConnmanTransfer moves 1 MB messages
// from one to the other (v1 and v2); its ref_ row moves the same bytes over a
// bare loopback TCP connection between two threads. ConnmanRoundTrip sends a
// 32-byte message that the other side's processor answers at once; ref_ is
// the same bytes bounced over bare TCP with poll(). ConnmanSocketHandler is
// one socket-handler pass over 125 peers that each have one byte waiting;
// ref_ is a bare poll() of the same descriptors and a one-byte read of each.
#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <common/args.h>
#include <key.h>
#include <net.h>
#include <netgroup.h>
#include <random.h>
#include <scheduler.h>
#include <util/fs.h>

#include "bench_globals.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Called first by each row here, since the managers read the selected chain parameters and the
// data directory when they are built.
void Setup()
{
    static const bool done = [] {
        if (secp256k1_context_sign == nullptr) InitSigningContext();
        RandAddEvent(0);
        return true;
    }();
    (void)done;
    // Other rows select their own chain and data directory.
    SelectParams(ChainType::MAIN);
    benchutil::UseDataDir();
}

CSerializedNetMsg Msg(const std::string& type, size_t size)
{
    CSerializedNetMsg m;
    m.m_type = type;
    m.m_data.assign(size, 0x42);
    return m;
}

// Completes the handshake, answers pings at once and counts what arrives.
class BenchProc final : public NetEventsInterface
{
public:
    // Not owned. It is set once the manager exists, before any peer is added, because the replies
    // go out through it.
    CConnman* connman{nullptr};
    void InitializeNode(const CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode&) override {}
    bool HasAllDesirableServiceFlags(ServiceFlags) const override { return true; }
    // Handles one message per call and returns whether more are waiting. The handshake is cut down
    // to one message each way: the outbound side sends an empty version, the inbound side answers
    // with a verack, and each marks its peer as connected on receipt. No payload is parsed, so
    // block messages are merely counted.
    bool ProcessMessages(CNode* node, std::atomic<bool>&) override
    {
        auto polled = node->PollMessage();
        if (!polled) return false;
        const std::string& type = polled->first.m_type;
        if (type == NetMsgType::VERSION) {
            CSerializedNetMsg m;
            m.m_type = NetMsgType::VERACK;
            connman->PushMessage(node, std::move(m));
            node->m_fully_connected = true;
        } else if (type == NetMsgType::VERACK) {
            node->m_fully_connected = true;
        } else if (type == NetMsgType::PING) {
            // The pong is as long as the ping, so a round trip carries the same number of bytes
            // both ways.
            connman->PushMessage(node, Msg(NetMsgType::PONG, polled->first.m_payload.size()));
        }
        {
            // The count changes under the mutex, so a waiter cannot miss the change between
            // testing it and going to sleep.
            std::lock_guard l{m_mutex};
            ++m_received;
        }
        m_cv.notify_all();
        return polled->second;
    }
    bool SendMessages(CNode* node) override
    {
        // Only the outbound side opens the handshake. insert reports true just the first time an
        // id is added, so the version goes out once per peer although this is called again and
        // again.
        if (!node->IsInboundConn() && m_version_sent.insert(node->GetId()).second) {
            CSerializedNetMsg m;
            m.m_type = NetMsgType::VERSION;
            connman->PushMessage(node, std::move(m));
        }
        m_cv.notify_all();
        return true;
    }
    // n is a total since the processor was made, not a number of further messages, so callers keep
    // a running target. There is no timeout.
    void WaitReceived(uint64_t n)
    {
        std::unique_lock l{m_mutex};
        m_cv.wait(l, [&] { return m_received >= n; });
    }
    uint64_t Received()
    {
        std::lock_guard l{m_mutex};
        return m_received;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_received{0};
    std::set<NodeId> m_version_sent;
};

// A complete node with its own threads. connman is declared last and so destroyed first, while the
// address manager, ban list, processor and scheduler it was given still exist.
struct Manager {
    NetGroupManager netgroup{NetGroupManager::NoAsmap()};
    AddrMan addrman{netgroup, true, 0};
    BanMan banman{g_args.GetDataDirNet() / "bench_banlist", nullptr, 86400};
    BenchProc proc;
    CScheduler scheduler;
    std::unique_ptr<CConnman> connman;
    explicit Manager(uint64_t seed, bool v2, bool listen)
    {
        connman = std::make_unique<CConnman>(seed, seed + 1, addrman, netgroup, Params());
        proc.connman = connman.get();
        CConnman::Options o;
        o.local_services = v2 ? ServiceFlags(NODE_NETWORK | NODE_P2P_V2) : NODE_NETWORK;
        o.max_automatic_connections = 125;
        o.msgproc = &proc;
        o.banman = &banman;
        o.send_buffer_max_size = 5000 * 1000;
        o.receive_flood_size = 5000 * 1000;
        // With address manager and DNS seeds both off, the manager does not look for peers itself,
        // and the connection that Pair opens is its only outbound one.
        o.use_addrman_outgoing = false;
        o.dns_seed = false;
        o.listen = listen;
        if (listen) {
            in_addr a{};
            a.s_addr = htonl(INADDR_LOOPBACK);
            // Port 0 lets the system pick a free port, which Pair reads back from the listen
            // addresses.
            o.binds = {CService{a, 0}};
        }
        connman->Start(scheduler, o);
    }
    // The threads are told to stop and joined before the nodes are deleted, since they work on
    // those nodes.
    ~Manager()
    {
        connman->Interrupt();
        connman->StopThreads();
        connman->StopNodes();
    }
};

// a's outbound peer to b, handshake done.
struct Pair {
    // Members are destroyed in reverse order: the snapshot gives up its node references first,
    // then the dialing side stops, then the listener.
    Manager b;
    Manager a;
    CNode* out{nullptr};
    std::unique_ptr<CConnman::NodesSnapshot> snap;
    explicit Pair(bool v2) : b{2, v2, true}, a{1, v2, false}
    {
        const std::string dest = b.connman->GetListenAddresses().at(0).ToStringAddrPort();
        // The target is given as a string, so the address argument stays empty.
        a.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), ConnectionType::MANUAL, v2);
        a.proc.WaitReceived(1); // the verack
        // The snapshot holds a reference to the node, which keeps out valid for the life of the
        // pair. The node is the only one a has.
        snap = std::make_unique<CConnman::NodesSnapshot>(*a.connman, false);
        out = snap->Nodes().at(0);
    }
};

// Four messages with their headers come to about 4,000,100 bytes, below the 5,000,000 byte send
// and receive limits set in Manager, so a whole batch fits without pausing the sender.
constexpr size_t BIG{1000000};
constexpr int BATCH{4};

void ConnmanTransfer(benchmark::State& state)
{
    Setup();
    Pair p{state.range(0) != 0};
    uint64_t want = p.b.proc.Received();
    std::vector<CSerializedNetMsg> batch(BATCH);
    for (auto _ : state) {
        // The payloads are made outside the timer, as the ref_ row's are.
        state.PauseTiming();
        // Pushing moves the payload away, so the batch must be filled again on each pass.
        for (CSerializedNetMsg& m : batch) m = Msg("block", BIG);
        state.ResumeTiming();
        for (CSerializedNetMsg& m : batch) p.a.connman->PushMessage(p.out, std::move(m));
        want += BATCH;
        p.b.proc.WaitReceived(want);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * BATCH * BIG);
}

// A connected loopback TCP pair.
std::pair<int, int> TcpPair()
{
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in sa is 0, so the system chooses one. getsockname then writes the real port into
    // sa for the connect below.
    bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(l, 1);
    socklen_t len = sizeof(sa);
    getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    // A single thread can connect first and accept afterwards, because the kernel completes the
    // connection in the listen queue.
    const int s = accept(l, nullptr, nullptr);
    close(l);
    const int one{1};
    // Without this, small messages could be held back to be merged with later ones, which would
    // distort the round-trip times.
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return {c, s};
}

// send may take only part of the data, so the rest is offered again. On an error it returns
// without a report, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void WriteAll(int fd, const uint8_t* p, size_t n)
{
    while (n) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return;
        p += w;
        n -= w;
    }
}

void ref_ConnmanTransfer(benchmark::State& state)
{
    Setup();
    const auto [c, s] = TcpPair();
    std::atomic<uint64_t> got{0};
    std::thread reader{[&, s = s] {
        std::vector<uint8_t> buf(64 * 1024);
        for (;;) {
            const ssize_t r = recv(s, buf.data(), buf.size(), 0);
            if (r <= 0) return;
            got.fetch_add(r, std::memory_order_release);
            got.notify_all();
        }
    }};
    // A v1 message has a 24-byte header, so each buffer is as long as the framed message in the v1
    // row.
    const std::vector<uint8_t> msg(BIG + 24, 0x42);
    uint64_t want{0};
    for (auto _ : state) {
        for (int i = 0; i < BATCH; ++i) WriteAll(c, msg.data(), msg.size());
        want += BATCH * msg.size();
        // wait returns at once if got no longer equals g, so bytes added between the load and the
        // wait are not missed. Each wake-up loads the count again until the whole batch is in.
        for (uint64_t g = got.load(std::memory_order_acquire); g < want; g = got.load(std::memory_order_acquire)) got.wait(g);
    }
    // The shutdown makes the reader's recv return 0, which ends its thread. The descriptors are
    // closed only after the join, so none is closed while still in use.
    shutdown(c, SHUT_RDWR);
    reader.join();
    close(c);
    close(s);
    // Only payload is counted, as in the manager row, so the two rates compare directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * BATCH * BIG);
}

void ConnmanRoundTrip(benchmark::State& state)
{
    Setup();
    Pair p{false};
    // The verack has been counted by now, so this is 1, and each ping raises the target by the one
    // pong it brings.
    uint64_t want = p.a.proc.Received();
    for (auto _ : state) {
        p.a.connman->PushMessage(p.out, Msg(NetMsgType::PING, 32));
        p.a.proc.WaitReceived(++want);
    }
}

void ref_ConnmanRoundTrip(benchmark::State& state)
{
    Setup();
    const auto [c, s] = TcpPair();
    // Header plus payload, 56 bytes, the size of the framed ping.
    constexpr size_t N{24 + 32};
    std::thread echo{[s = s] {
        uint8_t buf[N];
        for (;;) {
            size_t got{0};
            // TCP may deliver the message in pieces, so reading goes on until all N bytes are
            // there. Once the other end shuts down, recv returns 0 and the thread ends.
            while (got < N) {
                pollfd pfd{s, POLLIN, 0};
                poll(&pfd, 1, -1);
                const ssize_t r = recv(s, buf + got, N - got, 0);
                if (r <= 0) return;
                got += r;
            }
            WriteAll(s, buf, N);
        }
    }};
    uint8_t msg[N]{};
    for (auto _ : state) {
        WriteAll(c, msg, N);
        size_t got{0};
        while (got < N) {
            pollfd pfd{c, POLLIN, 0};
            poll(&pfd, 1, -1);
            const ssize_t r = recv(c, msg + got, N - got, 0);
            if (r <= 0) break;
            got += r;
        }
    }
    shutdown(c, SHUT_RDWR);
    echo.join();
    close(c);
    close(s);
}

constexpr int PEERS{125};

// Remote ends of socketpairs whose near ends are peers of a manager that
// runs no threads, so the benchmark drives its socket handler itself.
struct HandlerFixture {
    NetGroupManager netgroup{NetGroupManager::NoAsmap()};
    AddrMan addrman{netgroup, true, 0};
    BenchProc proc;
    std::unique_ptr<CConnman> connman;
    // The fixture owns these ends and closes them itself, while the near ends belong to the
    // manager's nodes.
    std::vector<int> remote;
    // One long valid message, fed a byte per peer and pass.
    std::vector<uint8_t> stream;
    // Shared by all peers, so each one is always at the same place in the message.
    size_t offset{0};
    HandlerFixture()
    {
        connman = std::make_unique<CConnman>(7, 8, addrman, netgroup, Params());
        proc.connman = connman.get();
        CConnman::Options o;
        o.local_services = NODE_NETWORK;
        o.max_automatic_connections = PEERS + 20;
        o.msgproc = &proc;
        o.send_buffer_max_size = 5000 * 1000;
        o.receive_flood_size = 5000 * 1000;
        // Init applies the options without starting any threads, unlike the Start used by Manager.
        connman->Init(o);
        for (int i = 0; i < PEERS; ++i) {
            int fds[2];
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds);
            in_addr a{};
            // Each peer gets an address of its own, counted up from i. It is only a label, since
            // the connection really is a Unix socket pair.
            a.s_addr = htonl(0x0b000001 + i);
            connman->CreateNodeFromAcceptedSocket(std::make_unique<Sock>(fds[0]), NetPermissionFlags::None, CService{},
                                                  CService{a, 8333});
            remote.push_back(fds[1]);
        }
        // The real transport frames the message, giving 3999024 bytes with the header and staying
        // below the protocol's limit of 4,000,000 for a payload. At one byte a pass, a peer needs
        // that many passes to complete one message.
        V1Transport t{0};
        CSerializedNetMsg m = Msg("block", 3999000);
        t.SetMessageToSend(m);
        for (;;) {
            const auto& [bytes, more, _] = t.GetBytesToSend(false);
            if (bytes.empty()) break;
            // The bytes are a view into the transport, so they are copied before MarkBytesSent
            // moves it on.
            stream.insert(stream.end(), bytes.begin(), bytes.end());
            t.MarkBytesSent(bytes.size());
        }
    }
    ~HandlerFixture()
    {
        connman->StopNodes();
        for (int fd : remote) close(fd);
    }
    void FeedOneByteEach()
    {
        for (int fd : remote) (void)!write(fd, &stream[offset], 1);
        // After the last byte the offset returns to 0, where the next copy of the message begins
        // with its header, so the peers keep seeing a valid stream.
        offset = (offset + 1) % stream.size();
    }
};

void ConnmanSocketHandler(benchmark::State& state)
{
    Setup();
    HandlerFixture f;
    for (auto _ : state) {
        // The bytes are in the socket buffers before the handler runs, so it finds all peers
        // readable. The writes are part of the measured time here and in the reference row.
        f.FeedOneByteEach();
        f.connman->SocketHandler();
    }
}

void ref_ConnmanSocketHandler(benchmark::State& state)
{
    Setup();
    std::vector<int> near, remote;
    for (int i = 0; i < PEERS; ++i) {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds);
        near.push_back(fds[0]);
        remote.push_back(fds[1]);
    }
    std::vector<pollfd> pfds;
    // The set is built once and reused, because poll only rewrites revents.
    for (int fd : near) pfds.push_back(pollfd{fd, POLLIN, 0});
    uint8_t byte{0x42};
    for (auto _ : state) {
        for (int fd : remote) (void)!write(fd, &byte, 1);
        // The timeout of 50 ms is just an upper bound, as the bytes are already waiting.
        poll(pfds.data(), pfds.size(), 50);
        for (const pollfd& p : pfds) {
            if (p.revents & POLLIN) (void)!read(p.fd, &byte, 1);
        }
    }
    for (int fd : near) close(fd);
    for (int fd : remote) close(fd);
}

} // namespace

// The argument selects the transport, 0 for v1 and 1 for v2. Wall time is used because most of the
// work happens in the managers' own threads.
BENCHMARK(ConnmanTransfer)->Name("ConnmanTransfer/v1/1MB")->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ConnmanTransfer)->Name("ConnmanTransfer/v2/1MB")->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ref_ConnmanTransfer)->Name("ref_ConnmanTransfer/1MB")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ConnmanRoundTrip)->Name("ConnmanRoundTrip/32B")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ref_ConnmanRoundTrip)->Name("ref_ConnmanRoundTrip/32B")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ConnmanSocketHandler)->Name("ConnmanSocketHandler/125")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ref_ConnmanSocketHandler)->Name("ref_ConnmanSocketHandler/125")->UseRealTime()->Unit(benchmark::kMicrosecond);
