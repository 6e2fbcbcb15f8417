// veltrix-cli: the JSON-RPC command-line client. It parses its options and
// the configuration file, builds one request (or a batch) from the command
// line, posts it to a running node over HTTP with cookie or user
// credentials, and prints the result on standard output or the error on
// standard error. The exit status is 0 on success, 1 for a failure of the
// client itself, and the server's error code reduced to what POSIX keeps.
// Single-threaded: the event loop runs on the main thread.
#include <chainparamsbase.h>
#include <cli_handlers.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/system.h>
#include <rpc/client.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <tinyformat.h>
#include <util/chaintype.h>
#include <util/exception.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/translation.h>

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <ctime>
#include <tuple>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <termios.h>
#include <unistd.h>

namespace {
using util::ToString;

constexpr int DEFAULT_HTTP_CLIENT_TIMEOUT{900};
constexpr int DEFAULT_WAIT_CLIENT_TIMEOUT{0};
constexpr const char* DEFAULT_RPCCONNECT{"127.0.0.1"};
constexpr const char* DEFAULT_NBLOCKS{"1"};
constexpr int DEFAULT_MAX_TRIES{1000000};
// Five years of 365.2425 days: no time-out, in the library's terms.
constexpr int NO_TIMEOUT_SECONDS{157784760};
// A reply's status line and headers: the server's own limit for a request's.
// The node sends a few hundred bytes.
constexpr size_t MAX_REPLY_HEADERS_SIZE{8192};
// A reply's body. The largest real ones stay far below it: getblock at
// verbosity 2 or 3 of a block of the maximal weight is some tens of MB even
// with every input's previous output, and getrawmempool with its details on
// a full mempool of the default 300 MB a few hundred MB. A body this large
// already takes several GiB to parse and print.
constexpr size_t MAX_REPLY_BODY_SIZE{size_t{1} << 30};

// Marks a server that cannot be reached: the only failure -rpcwait retries.
class CConnectionFailed : public std::runtime_error
{
public:
    explicit CConnectionFailed(const std::string& msg) : std::runtime_error{msg} {}
};

// ---- The library's log callback ----

// An exception must never unwind through libevent's C frames: the callback
// only records the first error, and the caller raises it once the library
// call has returned.
std::string g_library_error;
bool g_library_failed{false};

void cli_library_log_cb(int severity, const char* msg)
{
    if (severity < EVENT_LOG_ERR || g_library_failed) return;
    g_library_failed = true;
    g_library_error = msg ? msg : "";
}

void ThrowLibraryError()
{
    if (g_library_failed) throw std::runtime_error(tinyformat::format("libevent error: %s", g_library_error));
}

// ---- Terminal echo ----

// The mode to put back while echo is off, for the signal handlers.
struct termios g_saved_mode;
volatile sig_atomic_t g_echo_off{0};
constexpr int GUARDED_SIGNALS[]{SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous_actions[3];

// Async-signal-safe only: put the terminal back, then end as the signal would.
extern "C" void RestoreEchoOnSignal(int sig)
{
    if (g_echo_off) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
    signal(sig, SIG_DFL);
    raise(sig);
}

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

// Piped input is always ready; a terminal gets a prompt.
bool StdinHasInput() { return !StdinIsTerminal(); }

// Echo off for its lifetime, and back on however the scope is left,
// including SIGINT, SIGTERM and SIGHUP while it waits for a line.
class EchoOffGuard
{
public:
    EchoOffGuard()
    {
        if (!StdinIsTerminal()) return;
        struct termios mode;
        if (tcgetattr(STDIN_FILENO, &mode) != 0) {
            std::fputs("tcgetattr failed\n", stderr);
            return;
        }
        g_saved_mode = mode;
        struct sigaction action{};
        action.sa_handler = RestoreEchoOnSignal;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(GUARDED_SIGNALS); ++i) sigaction(GUARDED_SIGNALS[i], &action, &g_previous_actions[i]);
        mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        g_echo_off = 1;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0) {
            g_echo_off = 0;
            std::fputs("tcsetattr failed\n", stderr);
            RestoreHandlers();
            return;
        }
        m_active = true;
    }
    ~EchoOffGuard()
    {
        if (!m_active) return;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode) != 0) std::fputs("tcsetattr failed\n", stderr);
        g_echo_off = 0;
        RestoreHandlers();
    }
    EchoOffGuard(const EchoOffGuard&) = delete;
    EchoOffGuard& operator=(const EchoOffGuard&) = delete;

private:
    static void RestoreHandlers()
    {
        for (size_t i = 0; i < std::size(GUARDED_SIGNALS); ++i) sigaction(GUARDED_SIGNALS[i], &g_previous_actions[i], nullptr);
    }
    bool m_active{false};
};

// One line of standard input, read with echo off and a prompt on a terminal.
std::optional<std::string> ReadSecretLine(const char* prompt)
{
    EchoOffGuard guard;
    const bool terminal{!StdinHasInput()};
    if (terminal) {
        std::fputs(prompt, stderr);
        std::fflush(stderr);
    }
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    if (terminal) std::fputs("\n", stdout);
    return line;
}

// ---- Options ----

void SetupCliArgs(ArgsManager& args)
{
    SetupHelpOptions(args);
    const auto main_base{CreateBaseChainParams(ChainType::MAIN)};
    const auto test_base{CreateBaseChainParams(ChainType::TESTNET)};
    const auto test4_base{CreateBaseChainParams(ChainType::TESTNET4)};
    const auto signet_base{CreateBaseChainParams(ChainType::SIGNET)};
    const auto regtest_base{CreateBaseChainParams(ChainType::REGTEST)};

    using F = ArgsManager::Flags;
    const auto OPT{OptionsCategory::GENERAL};
    const auto CLI{OptionsCategory::CLI_COMMANDS};
    args.AddArg("-version", "Print version and exit", F::ANY_VALUE, OPT);
    args.AddArg("-conf=<file>", tinyformat::format("Specify configuration file. Relative paths will be prefixed by datadir location. (default: %s)", CONFIG_FILE_NAME), F::ANY_VALUE, OPT);
    args.AddArg("-datadir=<dir>", "Specify data directory", F::ANY_VALUE | F::NO_NEGATION, OPT);
    args.AddArg("-generate",
                tinyformat::format("Generate blocks, equivalent to RPC getnewaddress followed by RPC generatetoaddress. Optional positional integer arguments are number of blocks to generate (default: %s) and maximum iterations to try (default: %s), equivalent to RPC generatetoaddress nblocks and maxtries arguments. Example: veltrix-cli -generate 4 1000",
                                   DEFAULT_NBLOCKS, DEFAULT_MAX_TRIES),
                F::ANY_VALUE, CLI);
    args.AddArg("-addrinfo", "Get the number of addresses known to the node, per network and total, after filtering for quality and recency. The total number of addresses known to the node may be higher.", F::ANY_VALUE, CLI);
    args.AddArg("-getinfo", "Get general information from the remote server. Note that unlike server-side RPC calls, the output of -getinfo is the result of multiple non-atomic requests. Some entries in the output may represent results from different states (e.g. wallet balance may be as of a different block from the chain state reported)", F::ANY_VALUE, CLI);
    args.AddArg("-netinfo",
                tinyformat::format("Get network peer connection information from the remote server. An optional argument from 0 to %d can be passed for different peers listings (default: 0). If a non-zero value is passed, an additional \"outonly\" (or \"o\") argument can be passed to see outbound peers only. Pass \"help\" (or \"h\") for detailed help documentation.", MAX_DETAIL_LEVEL),
                F::ANY_VALUE, CLI);
    SetupChainParamsBaseOptions(args);
    args.AddArg("-color=<when>", tinyformat::format("Color setting for CLI output (default: %s). Valid values: always, auto (add color codes when standard output is connected to a terminal and OS is not WIN32), never. Only applies to the output of -getinfo.", DEFAULT_COLOR_SETTING), F::ANY_VALUE | F::NO_NEGATION, OPT);
    args.AddArg("-named", tinyformat::format("Pass named instead of positional arguments (default: %s)", "false"), F::ANY_VALUE, OPT);
    args.AddArg("-rpcclienttimeout=<n>", tinyformat::format("Timeout in seconds during HTTP requests, or 0 for no timeout. (default: %d)", DEFAULT_HTTP_CLIENT_TIMEOUT), F::ANY_VALUE, OPT);
    args.AddArg("-rpcconnect=<ip>", tinyformat::format("Send commands to node running on <ip> (default: %s)", DEFAULT_RPCCONNECT), F::ANY_VALUE, OPT);
    args.AddArg("-rpccookiefile=<loc>", "Location of the auth cookie. Relative paths will be prefixed by a net-specific datadir location. (default: data dir)", F::ANY_VALUE, OPT);
    args.AddArg("-rpcpassword=<pw>", "Password for JSON-RPC connections", F::ANY_VALUE, OPT);
    args.AddArg("-rpcport=<port>",
                tinyformat::format("Connect to JSON-RPC on <port> (default: %u, testnet: %u, testnet4: %u, signet: %u, regtest: %u)",
                                   main_base->GetRpcPort(), test_base->GetRpcPort(), test4_base->GetRpcPort(), signet_base->GetRpcPort(), regtest_base->GetRpcPort()),
                F::ANY_VALUE | F::SECTION_ONLY, OPT);
    args.AddArg("-rpcuser=<user>", "Username for JSON-RPC connections", F::ANY_VALUE, OPT);
    args.AddArg("-rpcwait", "Wait for RPC server to start", F::ANY_VALUE, OPT);
    args.AddArg("-rpcwaittimeout=<n>", tinyformat::format("Timeout in seconds to wait for the RPC server to start, or 0 for no timeout. (default: %d)", DEFAULT_WAIT_CLIENT_TIMEOUT), F::ANY_VALUE | F::NO_NEGATION, OPT);
    args.AddArg("-rpcwallet=<walletname>",
                tinyformat::format("Send RPC for non-default wallet on RPC server (needs to exactly match corresponding -wallet option passed to veltrixd). This changes the RPC endpoint used, e.g. http://127.0.0.1:%u/wallet/<walletname>", main_base->GetRpcPort()),
                F::ANY_VALUE, OPT);
    args.AddArg("-stdin", "Read extra arguments from standard input, one per line until EOF/Ctrl-D (recommended for sensitive information such as passphrases). When combined with -stdinrpcpass, the first line from standard input is used for the RPC password.", F::ANY_VALUE, OPT);
    args.AddArg("-stdinrpcpass", "Read RPC password from standard input as a single line. When combined with -stdin, the first line from standard input is used for the RPC password. When combined with -stdinwalletpassphrase, -stdinrpcpass consumes the first line, and -stdinwalletpassphrase consumes the second.", F::ANY_VALUE, OPT);
    args.AddArg("-stdinwalletpassphrase", "Read wallet passphrase from standard input as a single line. When combined with -stdin, the first line from standard input is used for the wallet passphrase.", F::ANY_VALUE, OPT);
}

// -1 to go on, else the exit status.
int AppInitRPC(int argc, char* argv[])
{
    SetupCliArgs(g_args);
    std::string error;
    if (!g_args.ParseParameters(argc, argv, error)) {
        std::cerr << tinyformat::format("Error parsing command line arguments: %s\n", error);
        return 1;
    }
    if (argc < 2 || HelpRequested(g_args) || g_args.GetBoolArg("-version", false)) {
        std::string text{"Veltrix RPC client version " + FormatFullVersion() + "\n"};
        if (g_args.GetBoolArg("-version", false)) {
            text += FormatParagraph(LicenseInfo(), 79, 0);
        } else {
            text += "\n"
                    "The veltrix-cli utility provides a command line interface to interact with a Veltrix RPC server.\n\n"
                    "It can be used to query network information, manage wallets, create or broadcast transactions, and control the Veltrix server.\n\n"
                    "Use the \"help\" command to list all commands. Use \"help <command>\" to show help for that command.\n"
                    "The -named option allows you to specify parameters using the key=value format, eliminating the need to pass unused positional parameters.\n\n"
                    "Usage: veltrix-cli [options] <command> [params]\n"
                    "or:    veltrix-cli [options] -named <command> [name=value]...\n"
                    "or:    veltrix-cli [options] help\n"
                    "or:    veltrix-cli [options] help <command>\n\n";
            text += "\n" + g_args.GetHelpMessage();
        }
        std::fputs(text.c_str(), stdout);
        if (argc < 2) {
            std::fputs("Error: too few parameters\n", stderr);
            return 1;
        }
        return 0;
    }
    if (!CheckDataDirOption(g_args)) {
        std::cerr << tinyformat::format("Error: Specified data directory \"%s\" does not exist.\n", g_args.GetArg("-datadir", ""));
        return 1;
    }
    if (!g_args.ReadConfigFiles(error, /*ignore_invalid_keys=*/true)) {
        std::cerr << tinyformat::format("Error reading configuration file: %s\n", error);
        return 1;
    }
    try {
        SelectBaseParams(g_args.GetChainType());
    } catch (const std::exception& e) {
        std::cerr << tinyformat::format("Error: %s\n", e.what());
        return 1;
    }
    return -1;
}

// ---- The HTTP call ----

constexpr int STATUS_BAD_REQUEST{400};
constexpr int STATUS_UNAUTHORIZED{401};
constexpr int STATUS_NOT_FOUND{404};
constexpr int STATUS_INTERNAL_ERROR{500};
constexpr int STATUS_UNAVAILABLE{503};

// A reply body, grown with realloc: the C library moves a large block by
// remapping it, so the old and the new copy are never both in memory.
class ReplyBody
{
public:
    ReplyBody() = default;
    ~ReplyBody() { std::free(m_data); }
    ReplyBody(const ReplyBody&) = delete;
    ReplyBody& operator=(const ReplyBody&) = delete;

    // Moves everything buf holds to the end; false when memory ran out.
    bool Take(struct evbuffer* buf)
    {
        const size_t size{evbuffer_get_length(buf)};
        if (m_size + size > m_capacity) {
            // Doubling, but never past the limit, which the library keeps.
            const size_t capacity{std::max(m_size + size, std::min(2 * m_capacity, MAX_REPLY_BODY_SIZE))};
            char* const grown{static_cast<char*>(std::realloc(m_data, capacity))};
            if (!grown) return false;
            m_data = grown;
            m_capacity = capacity;
        }
        evbuffer_remove(buf, m_data + m_size, size);
        m_size += size;
        return true;
    }
    std::string_view View() const { return {m_data, m_size}; }

private:
    char* m_data{nullptr};
    size_t m_size{0};
    size_t m_capacity{0};
};

struct ClientHttpReply {
    int status{0};
    int error{-1};
    ReplyBody body;
    // Memory ran out for the body; the event loop was stopped.
    bool out_of_memory{false};
    event_base* base{nullptr};
    // The request went out on a connection; before, a failure is the connection's.
    bool sent{false};
    // The status line and headers were read: a later failure is the body's.
    bool headers_done{false};
    // The whole request's time-out, taken off once the request is done so the
    // event loop can end.
    event* deadline{nullptr};
};

std::string RequestErrorText(int code)
{
    switch (code) {
    case 0: return "timeout reached";
    case 1: return "EOF reached";
    case 2: return "error while reading header, or invalid header";
    case 3: return "error encountered while reading or writing";
    case 4: return "request was canceled";
    case 5: return "response body is larger than allowed";
    default: return "unknown";
    }
}

void TakeBody(struct evhttp_request* req, ClientHttpReply& reply)
{
    struct evbuffer* buf{evhttp_request_get_input_buffer(req)};
    if (!buf || reply.out_of_memory || reply.body.Take(buf)) return;
    reply.out_of_memory = true;
    event_base_loopbreak(reply.base);
}

// The body is taken as it comes: the library's buffers would otherwise hold
// it in chunks of about twice its size.
extern "C" void cli_reply_chunk_cb(struct evhttp_request* req, void* ctx)
{
    TakeBody(req, *static_cast<ClientHttpReply*>(ctx));
}

extern "C" void cli_reply_done_cb(struct evhttp_request* req, void* ctx)
{
    auto* reply{static_cast<ClientHttpReply*>(ctx)};
    if (reply->deadline) evtimer_del(reply->deadline);
    if (req == nullptr) {
        reply->status = 0;
        return;
    }
    reply->status = evhttp_request_get_response_code(req);
    TakeBody(req, *reply);
}

extern "C" void cli_request_error_cb(enum evhttp_request_error err, void* ctx)
{
    static_cast<ClientHttpReply*>(ctx)->error = static_cast<int>(err);
}

// The library moves the request out of its output buffer once connected.
extern "C" void cli_request_sent_cb(struct evbuffer*, const struct evbuffer_cb_info* info, void* ctx)
{
    if (info->n_deleted > 0) static_cast<ClientHttpReply*>(ctx)->sent = true;
}

extern "C" int cli_reply_headers_cb(struct evhttp_request*, void* ctx)
{
    static_cast<ClientHttpReply*>(ctx)->headers_done = true;
    return 0;
}

// -rpcclienttimeout bounds the whole request: the library's own time-out
// starts again with every byte read, so a server's drip would never end it.
struct RequestDeadline {
    event_base* base;
    bool passed{false};
};

extern "C" void cli_deadline_cb(evutil_socket_t, short, void* ctx)
{
    auto* deadline{static_cast<RequestDeadline*>(ctx)};
    deadline->passed = true;
    event_base_loopbreak(deadline->base);
}

struct EventBaseDeleter {
    void operator()(event_base* b) const { event_base_free(b); }
};
struct ConnectionDeleter {
    void operator()(evhttp_connection* c) const { evhttp_connection_free(c); }
};
struct RequestDeleter {
    void operator()(evhttp_request* r) const { evhttp_request_free(r); }
};
struct EventDeleter {
    void operator()(event* e) const { event_free(e); }
};
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

UniValue CallOnce(BaseRequestHandler& handler, const std::string& method, const std::vector<std::string>& args,
                  const std::optional<std::string>& wallet)
{
    uint16_t port{BaseParams().GetRpcPort()};
    std::string host;
    const std::string connect{g_args.GetArg("-rpcconnect", DEFAULT_RPCCONNECT)};
    uint16_t connect_port{0};
    if (!SplitHostPort(connect, connect_port, host)) {
        throw std::runtime_error(tinyformat::format("Invalid port provided in -rpcconnect: %s", connect));
    }
    if (connect_port != 0) port = connect_port;
    if (const auto rpcport{g_args.GetArg("-rpcport")}) {
        const auto parsed{ToIntegral<uint16_t>(*rpcport)};
        if (!parsed || *parsed == 0) throw std::runtime_error(tinyformat::format("Invalid port provided in -rpcport: %s", *rpcport));
        port = *parsed;
        if (connect_port != 0) std::cerr << tinyformat::format("Warning: Port specified in both -rpcconnect and -rpcport. Using -rpcport %u\n", port);
    }

    // Outlives the connection, which may still hold the request.
    ClientHttpReply reply;
    std::unique_ptr<event_base, EventBaseDeleter> base{event_base_new()};
    ThrowLibraryError();
    if (!base) throw std::runtime_error("cannot create event_base");
    reply.base = base.get();
    std::unique_ptr<evhttp_connection, ConnectionDeleter> conn{evhttp_connection_base_new(base.get(), nullptr, host.c_str(), port)};
    ThrowLibraryError();
    if (!conn) throw std::runtime_error("create connection failed");
    const int timeout{g_args.GetIntArg<int32_t>("-rpcclienttimeout").value_or(DEFAULT_HTTP_CLIENT_TIMEOUT)};
    evhttp_connection_set_timeout(conn.get(), timeout > 0 ? timeout : NO_TIMEOUT_SECONDS);
    evhttp_connection_set_max_headers_size(conn.get(), MAX_REPLY_HEADERS_SIZE);
    evhttp_connection_set_max_body_size(conn.get(), MAX_REPLY_BODY_SIZE);

    // Owned by the connection once made; freed by us only if never made.
    std::unique_ptr<evhttp_request, RequestDeleter> req{evhttp_request_new(cli_reply_done_cb, &reply)};
    if (!req) throw std::runtime_error("create http request failed");
    evhttp_request_set_error_cb(req.get(), cli_request_error_cb);
    evhttp_request_set_header_cb(req.get(), cli_reply_headers_cb);
    evhttp_request_set_chunked_cb(req.get(), cli_reply_chunk_cb);

    std::string credentials;
    bool cookie_failed{false};
    const std::string password{g_args.GetArg("-rpcpassword", "")};
    if (password.empty()) {
        cookie_failed = !ReadAuthCookie(&credentials);
        if (cookie_failed) credentials.clear();
    } else {
        credentials = g_args.GetArg("-rpcuser", "") + ":" + password;
    }

    struct evkeyvalq* headers{evhttp_request_get_output_headers(req.get())};
    assert(headers);
    evhttp_add_header(headers, "Host", host.c_str());
    evhttp_add_header(headers, "Connection", "close");
    evhttp_add_header(headers, "Content-Type", "application/json");
    evhttp_add_header(headers, "Authorization", ("Basic " + EncodeBase64(credentials)).c_str());

    const std::string body{handler.BuildRequest(method, args).write() + "\n"};
    struct evbuffer* out{evhttp_request_get_output_buffer(req.get())};
    assert(out);
    evbuffer_add(out, body.data(), body.size());
    evbuffer_add_cb(out, cli_request_sent_cb, &reply);

    std::string path{"/"};
    if (wallet) {
        std::unique_ptr<char, FreeDeleter> encoded{evhttp_uriencode(wallet->data(), static_cast<ev_ssize_t>(wallet->size()), false)};
        if (!encoded) throw CConnectionFailed("uri-encode failed");
        path = "/wallet/" + std::string{encoded.get()};
    }

    RequestDeadline deadline{base.get()};
    std::unique_ptr<event, EventDeleter> timer{evtimer_new(base.get(), cli_deadline_cb, &deadline)};
    if (!timer) throw std::runtime_error("cannot create timer event");
    if (timeout > 0) {
        const timeval tv{timeout, 0};
        evtimer_add(timer.get(), &tv);
        reply.deadline = timer.get();
    }
    const int sent{evhttp_make_request(conn.get(), req.get(), EVHTTP_REQ_POST, path.c_str())};
    // The connection owns the request from here on, even when refused.
    req.release();
    ThrowLibraryError();
    if (sent != 0) throw CConnectionFailed("send http request failed");
    event_base_dispatch(base.get());
    reply.deadline = nullptr;
    ThrowLibraryError();

    const std::string server{tinyformat::format("%s:%d", host, port)};
    if (reply.out_of_memory) throw std::runtime_error(tinyformat::format("Out of memory for the reply of the server %s", server));
    const bool timed_out{deadline.passed || (reply.status == 0 && reply.error == EVREQ_HTTP_TIMEOUT)};
    if (timed_out && reply.sent) {
        throw CConnectionFailed(tinyformat::format("The server %s sent no complete reply in %d s (-rpcclienttimeout)", server, timeout));
    }
    if (reply.status == 0 && (!reply.sent || reply.error == -1)) {
        // The library reports no error when the connection itself failed.
        const std::string detail{timed_out ? tinyformat::format(" in %d s (-rpcclienttimeout)", timeout) : ""};
        throw CConnectionFailed(tinyformat::format("Could not connect to the server %s%s\n\nMake sure the veltrixd server is running and that you are connecting to the correct RPC port.\nUse \"veltrix-cli -help\" for more info.", server, detail));
    }
    if (reply.status == 0) {
        switch (reply.error) {
        case EVREQ_HTTP_DATA_TOO_LONG:
            // A reply that large comes again the same way: not transient.
            throw std::runtime_error(tinyformat::format("The server %s sent a reply body larger than the client's limit of %u bytes", server, MAX_REPLY_BODY_SIZE));
        case EVREQ_HTTP_EOF:
            throw CConnectionFailed(reply.headers_done ? tinyformat::format("The server %s closed the connection before the end of its reply", server)
                                                       : tinyformat::format("The server %s closed the connection without a reply", server));
        case EVREQ_HTTP_INVALID_HEADER:
            // The library reports headers past the limit the same way.
            throw CConnectionFailed(tinyformat::format("The server %s sent a status line or headers that are not HTTP or longer than the client's limit of %u bytes", server, MAX_REPLY_HEADERS_SIZE));
        default:
            throw CConnectionFailed(tinyformat::format("The request to the server %s failed (error code %d - \"%s\")", server, reply.error, RequestErrorText(reply.error)));
        }
    }
    if (reply.status == STATUS_UNAUTHORIZED) {
        if (cookie_failed) {
            throw std::runtime_error(tinyformat::format("Could not locate RPC credentials. No authentication cookie could be found, and RPC password is not set.  See -rpcpassword and -stdinrpcpass.  Configuration file: (%s)", fs::PathToUtf8(g_args.GetConfigFilePath())));
        }
        throw std::runtime_error("Authorization failed: Incorrect rpcuser or rpcpassword");
    }
    if (reply.status == STATUS_UNAVAILABLE) throw std::runtime_error(tinyformat::format("Server response: %s", EscapeForTerminal(reply.body.View(), MAX_SHOWN_SERVER_TEXT, /*keep_line_feeds=*/true)));
    if (reply.status >= 400 && reply.status != STATUS_BAD_REQUEST && reply.status != STATUS_NOT_FOUND && reply.status != STATUS_INTERNAL_ERROR) {
        throw std::runtime_error(tinyformat::format("server returned HTTP error %d", reply.status));
    }
    if (reply.body.View().empty()) throw std::runtime_error("no response from server");
    UniValue parsed;
    if (!parsed.read(reply.body.View())) throw std::runtime_error("couldn't parse reply from server");
    UniValue result{handler.HandleReply(parsed)};
    if (result.empty()) throw std::runtime_error("expected reply to have result, error and id properties");
    return result;
}

// The code as a 64-bit integer, when it is one.
std::optional<int64_t> ErrorCode(const UniValue& error)
{
    const UniValue& code{error["code"]};
    if (!code.is_num()) return std::nullopt;
    return ToIntegral<int64_t>(code.get_val_str());
}

UniValue CallRpcServer(BaseRequestHandler& handler, const std::string& method, const std::vector<std::string>& args,
                       const std::optional<std::string>& wallet)
{
    const bool wait{g_args.GetBoolArg("-rpcwait", false)};
    const int timeout{g_args.GetIntArg<int32_t>("-rpcwaittimeout").value_or(DEFAULT_WAIT_CLIENT_TIMEOUT)};
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{timeout}};
    while (true) {
        try {
            UniValue reply{CallOnce(handler, method, args, wallet)};
            if (wait) {
                const UniValue& error{reply.find_value("error")};
                if (!error.is_null() && ErrorCode(error) == RPC_ERR_WARMUP) throw CConnectionFailed("server in warmup");
            }
            return reply;
        } catch (const CConnectionFailed& e) {
            if (wait && (timeout <= 0 || std::chrono::steady_clock::now() < deadline)) {
                std::this_thread::sleep_for(std::chrono::seconds{1});
                continue;
            }
            // Without -rpcwait there was no wait to time out.
            if (!wait) throw;
            throw CConnectionFailed(tinyformat::format("timeout on transient error: %s", e.what()));
        }
    }
}

// ---- Printing ----

// POSIX keeps 8 bits of the status: a code that is missing, not an integer
// or 0 modulo 256 must still read as a failure.
int ExitStatusForError(const UniValue& error)
{
    const auto code{ErrorCode(error)};
    if (!code) return 1;
    const uint64_t magnitude{*code < 0 ? uint64_t{0} - static_cast<uint64_t>(*code) : static_cast<uint64_t>(*code)};
    const int status{static_cast<int>(magnitude % 256)};
    return status == 0 ? 1 : status;
}

void ThrowRpcError(const UniValue& error, std::string& print, int& exit_code)
{
    print = RpcErrorText(error);
    exit_code = ExitStatusForError(error);
}

std::optional<std::string> SelectedWalletName(const ArgsManager& args)
{
    if (args.IsArgNegated("-rpcwallet")) return std::nullopt;
    return args.GetArg("-rpcwallet");
}

// Adds "balances": each loaded wallet's trusted balance, when more than one
// wallet is loaded.
void GetWalletBalances(UniValue& result)
{
    const auto handler{MakeDefaultRequestHandler()};
    const UniValue listwallets{CallRpcServer(*handler, "listwallets", {}, std::nullopt)};
    if (!listwallets.find_value("error").is_null()) return;
    const UniValue& wallets{listwallets.find_value("result")};
    if (wallets.size() <= 1) return;
    UniValue balances{UniValue::VType::Object};
    for (const UniValue& wallet : wallets.get_values()) {
        const std::string name{wallet.get_str()};
        const UniValue reply{CallRpcServer(*handler, "getbalances", {}, name)};
        balances.push_kv(name, reply.find_value("result")["mine"]["trusted"]);
    }
    result.push_kv("balances", std::move(balances));
}

int CommandLineRPC(int argc, char* argv[])
{
    std::string print;
    int exit_code{0};
    try {
        // A leading "/" is an ordinary word here, never an option.
        while (argc > 1 && argv[1][0] == '-') {
            --argc;
            ++argv;
        }
        if (g_args.GetBoolArg("-stdinrpcpass", false)) {
            const auto line{ReadSecretLine("RPC password> ")};
            if (!line) throw std::runtime_error("-stdinrpcpass specified but failed to read from standard input");
            g_args.ForceSetArg("-rpcpassword", *line);
        }
        std::vector<std::string> args{argv + 1, argv + argc};
        if (g_args.GetBoolArg("-stdinwalletpassphrase", false)) {
            if (args.empty() || !args[0].starts_with("walletpassphrase")) {
                throw std::runtime_error("-stdinwalletpassphrase is only applicable for walletpassphrase(change)");
            }
            const auto line{ReadSecretLine("Wallet passphrase> ")};
            if (!line) throw std::runtime_error("-stdinwalletpassphrase specified but failed to read from standard input");
            args.insert(args.begin() + 1, *line);
        }
        if (g_args.GetBoolArg("-stdin", false)) {
            std::string line;
            while (std::getline(std::cin, line)) args.push_back(line);
            if (StdinIsTerminal()) std::fputs("\n", stdout);
        }
        g_args.CheckSingleCliCommand();

        std::unique_ptr<BaseRequestHandler> handler;
        std::string method;
        const auto wallet{SelectedWalletName(g_args)};
        std::optional<UniValue> early_error;
        if (g_args.IsArgSet("-getinfo")) {
            handler = MakeGetinfoRequestHandler();
        } else if (g_args.IsArgSet("-netinfo")) {
            if (!args.empty() && (args[0] == "h" || args[0] == "help")) {
                std::fputs((NetinfoHelpText() + "\n").c_str(), stdout);
                return 0;
            }
            handler = MakeNetinfoRequestHandler();
        } else if (g_args.IsArgSet("-generate")) {
            const auto address_handler{MakeDefaultRequestHandler()};
            const UniValue address_reply{CallRpcServer(*address_handler, "getnewaddress", {}, wallet)};
            const UniValue& error{address_reply.find_value("error")};
            if (!error.is_null()) {
                early_error = error;
            } else {
                if (args.size() > 2) throw std::runtime_error("too many arguments (maximum 2 for nblocks and maxtries)");
                if (args.empty()) args.emplace_back(DEFAULT_NBLOCKS);
                if (args[0] == "0") {
                    throw std::runtime_error(tinyformat::format("the first argument (number of blocks to generate, default: %s) must be an integer value greater than zero", DEFAULT_NBLOCKS));
                }
                args.insert(args.begin() + 1, address_reply.find_value("result").get_str());
                handler = MakeGenerateToAddressRequestHandler();
            }
        } else if (g_args.IsArgSet("-addrinfo")) {
            handler = MakeAddrinfoRequestHandler();
        } else {
            handler = MakeDefaultRequestHandler();
            if (args.empty()) throw std::runtime_error("too few parameters (need at least command)");
            method = args[0];
            args.erase(args.begin());
        }

        if (early_error) {
            ThrowRpcError(*early_error, print, exit_code);
        } else {
            const UniValue reply{CallRpcServer(*handler, method, args, wallet)};
            UniValue result{reply.find_value("result")};
            const UniValue& error{reply.find_value("error")};
            if (error.is_null()) {
                if (g_args.IsArgSet("-getinfo")) {
                    if (!wallet) GetWalletBalances(result);
                    PrintGetinfoResult(result);
                }
                if (result.is_str()) {
                    print = result.get_str();
                } else if (!result.is_null()) {
                    print = result.write(2);
                }
            } else {
                ThrowRpcError(error, print, exit_code);
            }
        }
    } catch (const std::exception& e) {
        print = std::string{"error: "} + e.what();
        exit_code = 1;
    } catch (...) {
        PrintExceptionContinue(nullptr, "CommandLineRPC()");
        throw;
    }
    if (!print.empty()) {
        // Whole, even past a NUL byte a server's text may hold.
        print += '\n';
        std::fwrite(print.data(), 1, print.size(), exit_code == 0 ? stdout : stderr);
    }
    return exit_code;
}

} // namespace

int main(int argc, char* argv[])
{
    SetupEnvironment();
    if (!SetupNetworking()) {
        std::fputs("Error: Initializing networking failed\n", stderr);
        return 1;
    }
    event_set_log_callback(cli_library_log_cb);
    try {
        const int ret{AppInitRPC(argc, argv)};
        if (ret != -1) return ret;
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "AppInitRPC()");
        return 1;
    } catch (...) {
        PrintExceptionContinue(nullptr, "AppInitRPC()");
        return 1;
    }
    try {
        return CommandLineRPC(argc, argv);
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "CommandLineRPC()");
    } catch (...) {
        PrintExceptionContinue(nullptr, "CommandLineRPC()");
    }
    return 1;
}
