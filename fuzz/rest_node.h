// A small regtest node served over REST for the fuzz targets: five blocks in
// real block files, an empty mempool, the transaction and basic filter
// indexes synced, and the HTTP server on a loopback port with only the REST
// handlers. Built once per process; Fetch sends one request on a fresh
// connection and returns the whole answer. In a request target, "@G", "@1"
// and "@T" stand for the genesis, first and tip block hashes, so seeds can
// reach past the hash checks.
#ifndef VELTRIX_FUZZ_REST_NODE_H
#define VELTRIX_FUZZ_REST_NODE_H

#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <httpserver.h>
#include <index/blockfilterindex.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <node/context.h>
#include <pow.h>
#include <rest.h>
#include <rpc/server.h>
#include <script/script.h>
#include <txmempool.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/task_runner.h>
#include <util/translation.h>
#include <validation.h>
#include <validationinterface.h>

#include "loopback.h"
#include "temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace restfuzz {

// Builds a regtest node once per process, serves it over real HTTP, and gives fuzz targets one
// call that turns a request into a checked answer. Get constructs the node on first use: it mines
// the chain, waits for both indexes, registers the REST handlers and then starts the server. Fetch
// opens a socket, writes the request and reads until the server closes; Parse splits those bytes
// into an Answer, which CheckAnswerRules tests, trapping on a breach. The node is shared by all
// runs and is read over REST only, so its chain stays as the constructor left it.
struct QuietNotifications : kernel::Notifications {
};

// Runs each callback inside insert, on the caller's thread. Nothing is ever queued, so flush has
// no work and size is 0, and validation callbacks are done by the time the call that raised them
// returns.
class ImmediateRunner : public util::TaskRunnerInterface
{
public:
    void insert(std::function<void()> func) override { func(); }
    void flush() override {}
    size_t size() override { return 0; }
};

struct Answer {
    int status{0};
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    // 0 when no complete HTTP/1.1 head came back, 1 for a single response, 2 when bytes follow the
    // body that Content-Length announced.
    size_t responses{0};
};

class RestNode
{
public:
    static RestNode& Get()
    {
        // The static holds a pointer, so no destructor runs at exit while server threads may still
        // use the node; the atexit hook joins them instead.
        static RestNode* node = new RestNode; // never destroyed: see Shutdown
        return *node;
    }

    // Replaces the hash markers, sends method + target + body, reads to the
    // close.
    Answer Fetch(const std::string& method, std::string target, const std::string& body) const
    {
        for (const auto& [marker, hash] : m_markers) {
            // The search resumes behind the inserted hash. A marker at position 11 is replaced by
            // 64 hex digits and the next search starts at 75, so several markers in one target are
            // all replaced.
            for (size_t pos = target.find(marker); pos != std::string::npos; pos = target.find(marker, pos + hash.size())) {
                target.replace(pos, marker.size(), hash);
            }
        }
        const int fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(m_port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed socket call ends here too, since connect refuses a negative descriptor.
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) __builtin_trap();
        // "Connection: close" is what ends the read loop below: without it the server would keep
        // the connection open after its answer. Content-Length is sent even for an empty body, as
        // 0.
        const std::string request{method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body};
        size_t done{0};
        while (done < request.size()) {
            const ssize_t n{send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL)};
            // The server may answer and close before it has taken the whole body. Sending then
            // stops, but the answer is still read; MSG_NOSIGNAL turns the broken pipe into an
            // error return instead of a signal.
            if (n <= 0) break;
            done += size_t(n);
        }
        std::string in;
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) in.append(buf, size_t(n));
        close(fd);
        return Parse(in);
    }

private:
    RestNode()
    {
        LogInstance().DisableLogging();
        SelectParams(ChainType::REGTEST);
        m_dir = FuzzTempDir("veltrix_fuzz_rest");
        const std::string templ{fs::PathToUtf8(m_dir)};
        m_args.ForceSetArg("-datadir", templ);

        // Made before the chainstate manager, whose options keep a plain pointer to it.
        m_node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<ImmediateRunner>());
        m_node.chainman = std::make_unique<ChainstateManager>(
            m_interrupt,
            ChainstateManager::Options{.chainparams = Params(), .datadir = m_dir, .notifications = m_notifications,
                                       .signals = m_node.validation_signals.get()},
            node::BlockManager::Options{.chainparams = Params(),
                                        .blocks_dir = m_dir / "blocks",
                                        .notifications = m_notifications,
                                        .block_tree_db_params = DBParams{.path = m_dir / "bt", .cache_bytes = 1 << 20, .in_memory = true}});
        ChainstateManager& chainman = *m_node.chainman;
        {
            LOCK(cs_main);
            // There is no mempool yet, hence the null; it is attached to the chainstate further
            // down, once it exists.
            Chainstate& cs = chainman.InitializeChainstate(nullptr);
            cs.InitCoinsDB(1 << 20, true, false);
            cs.InitCoinsCache(1 << 20);
            if (!cs.LoadGenesisBlock()) std::abort();
        }
        BlockValidationState state;
        // Connects genesis, so that the mining loop finds a tip to build on at height 1.
        if (!chainman.ActiveChainstate().ActivateBestChain(state)) std::abort();
        kernel::MemPoolOptions pool_opts;
        pool_opts.signals = m_node.validation_signals.get();
        bilingual_str error;
        m_node.mempool = std::make_unique<CTxMemPool>(pool_opts, error);
        WITH_LOCK(cs_main, chainman.ActiveChainstate().m_mempool = m_node.mempool.get());

        for (int height = 1; height <= 5; ++height) {
            const CBlockIndex* tip{WITH_LOCK(cs_main, return chainman.ActiveTip())};
            auto block = std::make_shared<CBlock>();
            block->nVersion = 4;
            block->hashPrevBlock = tip->GetBlockHash();
            // One second past the parent keeps block times strictly rising, as the median-time
            // rule needs.
            block->nTime = tip->nTime + 1;
            CMutableTransaction cb;
            cb.vin.resize(1);
            // Heights 1 to 5 push as a single byte, and a coinbase script must have at least two;
            // OP_0 supplies the second.
            cb.vin[0].scriptSig = CScript().PushInt64(height) << OP_0;
            cb.vout.emplace_back(GetBlockSubsidy(height, chainman.GetConsensus()), CScript() << OP_1);
            block->vtx.push_back(std::make_shared<const CTransaction>(std::move(cb)));
            // The order matters from here on: the commitment changes the coinbase, the merkle root
            // covers the coinbase, and the proof of work covers the root. A change made after the
            // nonce search would undo it.
            chainman.GenerateCoinbaseCommitment(*block, tip);
            block->nBits = GetNextWorkRequired(tip, *block, chainman.GetConsensus());
            block->hashMerkleRoot = BlockMerkleRoot(*block);
            while (!CheckProofOfWork(block->GetHash(), block->nBits, chainman.GetConsensus())) ++block->nNonce;
            if (!chainman.ProcessNewBlock(block, true, true, nullptr)) std::abort();
            if (height == 1) m_markers["@1"] = block->GetHash().GetHex();
        }
        m_markers["@G"] = Params().GetGenesisBlock().GetHash().GetHex();
        m_markers["@T"] = WITH_LOCK(cs_main, return chainman.ActiveTip()->GetBlockHash().GetHex());

        m_node.args = &m_args;
        g_transaction_index = std::make_unique<TxIndex>(interfaces::MakeChain(m_node), 1 << 20, true);
        if (!g_transaction_index->Init() || !g_transaction_index->StartBackgroundSync()) std::abort();
        if (!InitBlockFilterIndex([this] { return interfaces::MakeChain(m_node); }, BlockFilterType::BASIC, 1 << 20, true)) {
            std::abort();
        }
        BlockFilterIndex& filter_index = *GetBlockFilterIndex(BlockFilterType::BASIC);
        if (!filter_index.Init() || !filter_index.StartBackgroundSync()) std::abort();
        // Both indexes sync on background threads. Waiting here keeps the first request from
        // seeing a half-built index.
        while (!g_transaction_index->BlockUntilSyncedToCurrentChain() || !filter_index.BlockUntilSyncedToCurrentChain()) {
            std::this_thread::yield();
        }

        SelectBaseParams(ChainType::REGTEST);
        // The names must be registered before ParseParameters, which refuses options it does not
        // know.
        g_args.AddHiddenArgs({"-rpcport", "-rpcthreads", "-rpcservertimeout"});
        m_port = ClaimPort();
        const std::string port{"-rpcport=" + std::to_string(m_port)};
        const char* argv[]{"fuzz", port.c_str(), "-rpcthreads=4", "-rpcservertimeout=5"};
        if (!g_args.ParseParameters(int(std::size(argv)), argv, error.original)) std::abort();
        if (!InitHTTPServer(m_interrupt)) std::abort();
        // Handlers go in after the server is set up and before it starts, so no request can arrive
        // without them. They get a pointer to m_node, which therefore must not move or go away.
        StartREST(std::any{&m_node});
        StartHTTPServer();
        // REST refuses requests while the RPC warmup flag is set.
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
        std::atexit(Shutdown);
    }

    // Joins every thread before the statics they use go.
    static void Shutdown()
    {
        // Interrupt first, so that no new work is taken, then stop, which joins the workers. The
        // indexes stop last because running handlers may still read them.
        InterruptHTTPServer();
        InterruptREST();
        StopREST();
        StopHTTPServer();
        g_transaction_index->Stop();
        ForEachBlockFilterIndex([](BlockFilterIndex& index) { index.Stop(); });
    }

    // One response with a Content-Length; responses counts what came.
    static Answer Parse(const std::string& in)
    {
        Answer answer;
        const size_t end{in.find("\r\n\r\n")};
        if (end == std::string::npos || in.compare(0, 9, "HTTP/1.1 ") != 0) return answer;
        answer.responses = 1;
        answer.status = std::atoi(in.c_str() + 9);
        const std::string head{in.substr(0, end)};
        // pos sits on the CRLF before a header line, which skips the status line. In "HTTP/1.1 200
        // OK" plus CRLF plus "A: b", pos is 15 and the line starts at 17; with no further CRLF it
        // runs to the end of the head and the loop stops.
        for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
            const size_t next{head.find("\r\n", pos + 2)};
            const std::string line{head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2)};
            const size_t colon{line.find(':')};
            if (colon != std::string::npos) {
                std::string name{line.substr(0, colon)};
                for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
                answer.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
            }
            pos = next;
        }
        // A missing header reads as an empty string and gives 0, so any body bytes then count as a
        // second response.
        const size_t len{std::strtoul(answer.headers["content-length"].c_str(), nullptr, 10)};
        answer.body = in.substr(end + 4, len);
        if (in.size() > end + 4 + len) answer.responses = 2;
        return answer;
    }

    fs::path m_dir;
    ArgsManager m_args;
    QuietNotifications m_notifications;
    util::SignalInterrupt m_interrupt;
    node::NodeContext m_node;
    std::map<std::string, std::string> m_markers;
    uint16_t m_port{0};
};

// The answer rules every REST reply keeps, whatever the request.
inline void CheckAnswerRules(const Answer& a)
{
    if (a.responses != 1) __builtin_trap();
    const auto it = a.headers.find("content-type");
    // A missing content type becomes an empty string, which matches none of the allowed types and
    // so traps for the statuses that check it.
    const std::string type = it == a.headers.end() ? "" : it->second;
    switch (a.status) {
    case 200:
        if (type == "text/plain" || type == "application/json") {
            if (a.body.empty() || a.body.back() != '\n') __builtin_trap();
        } else if (type != "application/octet-stream") {
            __builtin_trap();
        }
        return;
    case 400:
    case 404:
    case 503:
        if (type != "text/plain" || !a.body.ends_with("\r\n")) __builtin_trap();
        return;
    case 500:
        // REST's own, or the server's for a reused command's failure.
        return;
    default:
        __builtin_trap();
    }
}

} // namespace restfuzz

#endif // VELTRIX_FUZZ_REST_NODE_H
