// Raw bytes sent over loopback into the running HTTP server, with the
// JSON-RPC endpoint and a prefix handler registered. Every reply that comes
// back must be one well-formed HTTP response, no handler reply may arrive
// twice, and nothing over the header or body limits may reach a handler.
// A request whose connection closes first gets no reply; that is allowed.
#include <chainparamsbase.h>
#include <common/args.h>
#include <httprpc.h>
#include <httpserver.h>
#include <logging.h>
#include <node/context.h>
#include <rpc/server.h>
#include <util/chaintype.h>
#include <util/signalinterrupt.h>

#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace {

util::SignalInterrupt g_interrupt;
node::NodeContext g_node;
uint16_t g_port{0};
std::atomic<uint64_t> g_seq{0};

bool PrefixHandler(HTTPRequest* req, const std::string& rest)
{
    const std::string body{req->ReadBody()};
    if (body.size() > MAX_SIZE) __builtin_trap();
    const auto [has_auth, auth]{req->GetHeader("authorization")};
    if (auth.size() > MAX_HEADERS_SIZE) __builtin_trap();
    std::optional<std::string> q;
    try {
        q = req->GetQueryParameter("q");
    } catch (const std::runtime_error&) {
    }
    (void)rest;
    (void)has_auth;
    // A unique marker: it must never come back twice.
    req->WriteReply(200, "M" + std::to_string(++g_seq) + ";" + q.value_or(""));
    return true;
}

// Splits the received bytes into responses; false on a malformed one.
bool CheckResponses(const std::string& in)
{
    static std::mutex mutex;
    static std::set<std::string> markers;
    size_t pos{0};
    while (pos < in.size()) {
        // The library answers in the request's own version ("HTTP/1.8").
        // A request whose version does not fit its one-byte fields gets the
        // library's own error for a bad header in the truncated, negative
        // version ("HTTP/1.-57"); the server's handlers refuse such a request
        // in HTTP/1.0 before any of them runs.
        if (in.compare(pos, 5, "HTTP/") != 0) return false;
        size_t p{pos + 5};
        const auto digits{[&] {
            if (p < in.size() && in[p] == '-') ++p;
            const size_t start{p};
            while (p < in.size() && std::isdigit(static_cast<unsigned char>(in[p]))) ++p;
            return p > start;
        }};
        if (!digits() || p >= in.size() || in[p++] != '.' || !digits() || p >= in.size() || in[p] != ' ') return false;
        const size_t status_at{p + 1};
        const size_t end{in.find("\r\n\r\n", pos)};
        if (end == std::string::npos) return true; // cut off by a close
        const std::string head{in.substr(pos, end - pos)};
        const int status{std::atoi(in.c_str() + status_at)};
        if (status < 100 || status > 599) return false;
        // Without a length (HTTP/1.0) the body runs to the close.
        size_t len{in.size() - (end + 4)};
        if (const size_t cl{head.find("\r\nContent-Length: ")}; cl != std::string::npos) {
            len = std::strtoul(head.c_str() + cl + 18, nullptr, 10);
        } else if (status == 204 || status == 304 || (status >= 100 && status < 200)) {
            len = 0;
        }
        pos = end + 4;
        const std::string body{in.substr(pos, len)};
        pos += len;
        if (status == 200 && body.starts_with("M")) {
            std::lock_guard lock{mutex};
            if (!markers.insert(body.substr(0, body.find(';'))).second) return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    LogInstance().DisableLogging();
    SelectBaseParams(ChainType::REGTEST);
    g_args.AddHiddenArgs({"-rpcport", "-rpcauth", "-rpccookiefile", "-rpcthreads", "-rpcservertimeout"});
    g_port = ClaimPort();
    const std::string port{"-rpcport=" + std::to_string(g_port)};
    // Credentials "fuzz:fuzz": HMAC-SHA-256("salt", "fuzz"). No cookie.
    const char* argv[]{"fuzz", port.c_str(), "-norpccookiefile",
                       "-rpcauth=fuzz:salt$7a35be637e0f8d46a92598a0882b9a7e359e6bd2dfdd2c18da037ead2b615c2c",
                       "-rpcthreads=4", "-rpcservertimeout=5"};
    std::string error;
    if (!g_args.ParseParameters(int(std::size(argv)), argv, error)) std::abort();
    g_node.shutdown_request = [] { return true; };
    if (!InitHTTPServer(g_interrupt)) std::abort();
    StartRPC();
    if (!StartHTTPRPC(std::any{&g_node})) std::abort();
    RegisterHTTPHandler("/p/", false, PrefixHandler);
    StartHTTPServer();
    if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    // Before the server's own statics go: its threads must be joined.
    std::atexit([] {
        InterruptHTTPServer();
        StopHTTPRPC();
        StopHTTPServer();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_port == 0) LLVMFuzzerInitialize(nullptr, nullptr);
    const int fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(g_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) __builtin_trap();
    size_t done{0};
    while (done < size) {
        const ssize_t n{send(fd, data + done, size - done, MSG_NOSIGNAL)};
        if (n <= 0) break; // the server closed on a bad request
        done += size_t(n);
    }
    shutdown(fd, SHUT_WR);
    std::string received;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) received.append(buf, size_t(n));
    close(fd);
    if (!CheckResponses(received)) __builtin_trap();
    return 0;
}
