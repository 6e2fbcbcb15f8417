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

#include "bench_skip.h"
#include "bench_globals.h"
#include "http_load.h"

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

// Compares a full JSON-RPC server with a bare libevent server under the same load. Both rows claim
// a port, start their server, hand RunLoad a request built by HttpPost and then shut down in a
// fixed order. The first reads its credentials from the cookie file written at start-up; the
// second needs none and runs its event loop on a thread of its own. Set-up and shutdown lie
// outside the timed loop, which is inside RunLoad.
constexpr int REQUESTS_PER_CLIENT{50};
const std::string BODY{R"({"jsonrpc":"2.0","id":1,"method":"uptime"})"};

// Takes the plain "user:password" text and encodes it for the Basic scheme. Content-Length is
// computed from BODY, so changing BODY keeps the request well formed.
std::string HttpPost(const std::string& auth)
{
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + EncodeBase64(auth) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(BODY.size()) + "\r\n\r\n" + BODY;
}

void HttpRpcUptime(benchmark::State& state)
{
    RegisterBenchServerArgs();
    const testlib::TempDir dir;
    const uint16_t port{testlib::ClaimPort()};
    const std::string port_arg{"-rpcport=" + std::to_string(port)};
    const std::string cookie_arg{"-rpccookiefile=" + fs::PathToUtf8(dir.path() / "cookie")};
    // These pointers borrow the buffers of port_arg and cookie_arg, so both strings must stay
    // alive and unchanged while argv is in use.
    const char* argv[]{"bench", port_arg.c_str(), cookie_arg.c_str()};
    std::string error;
    const benchutil::CommandLineScope command_line{3, argv, error};
    if (!command_line.ok()) {
        benchutil::SkipRow(state, error.c_str());
        return;
    }
    util::SignalInterrupt interrupt;
    node::NodeContext node;
    if (!InitHTTPServer(interrupt)) {
        benchutil::SkipRow(state, "InitHTTPServer failed");
        return;
    }
    StartRPC();
    if (!StartHTTPRPC(std::any{&node})) {
        benchutil::SkipRow(state, "StartHTTPRPC failed");
        InterruptRPC();
        StopRPC();
        StopHTTPServer();
        return;
    }
    StartHTTPServer();
    // Warmup is state of the process, not of this call. On a later entry it may already be over,
    // hence the check.
    if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    // Read only after StartHTTPRPC has succeeded, from the path passed as -rpccookiefile. The
    // whole content becomes the credentials.
    std::ifstream cookie_file{dir.path() / "cookie"};
    std::stringstream cookie;
    cookie << cookie_file.rdbuf();

    RunLoad(state, port, HttpPost(cookie.str()), REQUESTS_PER_CLIENT);

    // The three interrupts come before the first stop, so the parts are told to wind down before
    // any of them is waited for.
    InterruptHTTPServer();
    InterruptHTTPRPC();
    InterruptRPC();
    StopHTTPRPC();
    StopHTTPServer();
    StopRPC();
}

void ref_HttpRpcUptime(benchmark::State& state)
{
    // Must precede event_base_new: libevent gives locks only to bases created afterwards, and this
    // base is used from two threads.
    evthread_use_pthreads();
    event_base* base{event_base_new()};
    evhttp* http{evhttp_new(base)};
    const uint16_t port{testlib::ClaimPort()};
    evhttp_bound_socket* sock{evhttp_bind_socket_with_handle(http, "127.0.0.1", port)};
    if (!sock) {
        benchutil::SkipRow(state, "bind failed");
        return;
    }
    evhttp_set_gencb(
        http,
        [](evhttp_request* req, void*) {
            // Built once, on the first request, so later requests pay only for copying it into the
            // output buffer.
            static const std::string reply{"{\"jsonrpc\":\"2.0\",\"result\":1,\"id\":1}\n"};
            evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "application/json");
            evbuffer_add(evhttp_request_get_output_buffer(req), reply.data(), reply.size());
            evhttp_send_reply(req, 200, nullptr, nullptr);
        },
        nullptr);
    std::thread loop{[base] { event_base_dispatch(base); }};

    RunLoad(state, port, HttpPost("__cookie__:x"), REQUESTS_PER_CLIENT);

    evhttp_del_accept_socket(http, sock);
    // Runs evhttp_free on the loop's own thread, where no request callback can be active at the
    // same time. Once the listener and connections are gone the loop has no events left,
    // event_base_dispatch returns, and the join can finish. The base is freed last.
    event_base_once(
        base, -1, EV_TIMEOUT, [](evutil_socket_t, short, void* arg) { evhttp_free(static_cast<evhttp*>(arg)); }, http,
        nullptr);
    loop.join();
    event_base_free(base);
}

} // namespace

// The work happens in client and server threads, so wall time is the meaningful measure, not the
// CPU time of the benchmark thread.
BENCHMARK(HttpRpcUptime)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ref_HttpRpcUptime)->UseRealTime()->Unit(benchmark::kMillisecond);
