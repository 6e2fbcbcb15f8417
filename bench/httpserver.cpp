// JSON-RPC requests per second over keep-alive connections from 16 client
// threads: `uptime` with cookie authentication through the whole server
// (event thread, work queue, pool, credential check, command table). The
// ref_ row is the same libevent server answering a fixed reply straight from
// its request callback: the floor the library itself sets.
#include <chainparamsbase.h>
#include <common/args.h>
#include <httprpc.h>
#include <httpserver.h>
#include <logging.h>
#include <node/context.h>
#include <rpc/server.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>

#include <benchmark/benchmark.h>

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/thread.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int CLIENTS{16};
constexpr int REQUESTS_PER_CLIENT{50};
const std::string BODY{R"({"jsonrpc":"2.0","id":1,"method":"uptime"})"};

uint16_t FreePort()
{
    const int fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len{sizeof(sa)};
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

// One keep-alive connection sending `count` requests, one at a time;
// returns how many came back 200.
int RunClient(uint16_t port, const std::string& request, int count)
{
    const int fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return 0;
    }
    int one{1};
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    int ok{0};
    std::string buf;
    char chunk[16384];
    for (int i = 0; i < count; ++i) {
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) break;
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n{recv(fd, chunk, sizeof(chunk), 0)};
            if (n <= 0) goto done;
            buf.append(chunk, size_t(n));
        }
        const size_t cl{buf.find("Content-Length: ")};
        const size_t len{cl < end ? std::strtoul(buf.c_str() + cl + 16, nullptr, 10) : 0};
        while (buf.size() < end + 4 + len) {
            const ssize_t n{recv(fd, chunk, sizeof(chunk), 0)};
            if (n <= 0) goto done;
            buf.append(chunk, size_t(n));
        }
        if (buf.compare(0, 12, "HTTP/1.1 200") == 0) ++ok;
        buf.erase(0, end + 4 + len);
    }
done:
    close(fd);
    return ok;
}

void RunLoad(benchmark::State& state, uint16_t port, const std::string& request)
{
    int64_t good{0};
    for (auto _ : state) {
        std::atomic<int> ok{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < CLIENTS; ++c) {
            clients.emplace_back([&] { ok += RunClient(port, request, REQUESTS_PER_CLIENT); });
        }
        for (auto& t : clients) t.join();
        good += ok;
    }
    if (good != int64_t(state.iterations()) * CLIENTS * REQUESTS_PER_CLIENT) state.SkipWithError("a request failed");
    state.SetItemsProcessed(good);
    state.counters["req/s"] = benchmark::Counter(double(good), benchmark::Counter::kIsRate);
}

std::string HttpPost(const std::string& auth)
{
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + EncodeBase64(auth) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(BODY.size()) + "\r\n\r\n" + BODY;
}

void HttpRpcUptime(benchmark::State& state)
{
    static std::once_flag once;
    std::call_once(once, [] {
        SelectBaseParams(ChainType::REGTEST);
        g_args.AddHiddenArgs({"-rpcport", "-rpccookiefile", "-rpcthreads"});
    });
    const fs::path dir{fs::temp_directory_path() / ("veltrix_bench_http_" + std::to_string(getpid()))};
    fs::create_directories(dir);
    const uint16_t port{FreePort()};
    const std::string port_arg{"-rpcport=" + std::to_string(port)};
    const std::string cookie_arg{"-rpccookiefile=" + fs::PathToUtf8(dir / "cookie")};
    const char* argv[]{"bench", port_arg.c_str(), cookie_arg.c_str()};
    std::string error;
    if (!g_args.ParseParameters(3, argv, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    util::SignalInterrupt interrupt;
    node::NodeContext node;
    if (!InitHTTPServer(interrupt)) {
        state.SkipWithError("InitHTTPServer failed");
        return;
    }
    StartRPC();
    if (!StartHTTPRPC(std::any{&node})) {
        state.SkipWithError("StartHTTPRPC failed");
        return;
    }
    StartHTTPServer();
    if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    std::ifstream cookie_file{dir / "cookie"};
    std::stringstream cookie;
    cookie << cookie_file.rdbuf();

    RunLoad(state, port, HttpPost(cookie.str()));

    InterruptHTTPServer();
    InterruptHTTPRPC();
    StopHTTPRPC();
    StopHTTPServer();
    fs::remove_all(dir);
}

void ref_HttpRpcUptime(benchmark::State& state)
{
    evthread_use_pthreads();
    event_base* base{event_base_new()};
    evhttp* http{evhttp_new(base)};
    const uint16_t port{FreePort()};
    evhttp_bound_socket* sock{evhttp_bind_socket_with_handle(http, "127.0.0.1", port)};
    if (!sock) {
        state.SkipWithError("bind failed");
        return;
    }
    evhttp_set_gencb(
        http,
        [](evhttp_request* req, void*) {
            static const std::string reply{"{\"jsonrpc\":\"2.0\",\"result\":1,\"id\":1}\n"};
            evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "application/json");
            evbuffer_add(evhttp_request_get_output_buffer(req), reply.data(), reply.size());
            evhttp_send_reply(req, 200, nullptr, nullptr);
        },
        nullptr);
    std::thread loop{[base] { event_base_dispatch(base); }};

    RunLoad(state, port, HttpPost("__cookie__:x"));

    evhttp_del_accept_socket(http, sock);
    event_base_once(
        base, -1, EV_TIMEOUT, [](evutil_socket_t, short, void* arg) { evhttp_free(static_cast<evhttp*>(arg)); }, http,
        nullptr);
    loop.join();
    event_base_free(base);
}

} // namespace

BENCHMARK(HttpRpcUptime)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ref_HttpRpcUptime)->UseRealTime()->Unit(benchmark::kMillisecond);
