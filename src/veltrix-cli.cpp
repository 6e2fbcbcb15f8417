// veltrix-cli: the JSON-RPC command-line client. It parses its options and
// the configuration file, builds one request (or a batch) from the command
// line, posts it to a running node over HTTP with cookie or user
// credentials, and prints the result on standard output or the error on
// standard error. The exit status is 0 on success, 1 for a failure of the
// client itself, and the server's error code reduced to what POSIX keeps.
// Single-threaded: the event loop runs on the main thread.
#include <chainparamsbase.h>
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
#include <util/translation.h>

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include <algorithm>
#include <cassert>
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
#include <thread>
#include <vector>

#include <termios.h>
#include <unistd.h>

namespace {

constexpr int DEFAULT_HTTP_CLIENT_TIMEOUT{900};
constexpr int DEFAULT_WAIT_CLIENT_TIMEOUT{0};
constexpr bool DEFAULT_NAMED{false};
constexpr const char* DEFAULT_RPCCONNECT{"127.0.0.1"};
constexpr const char* DEFAULT_NBLOCKS{"1"};
constexpr const char* DEFAULT_COLOR_SETTING{"auto"};
constexpr int DEFAULT_MAX_TRIES{1000000};
constexpr const char* CURRENCY_UNIT{"VTR"};
constexpr int MAX_DETAIL_LEVEL{4};
// Five years of 365.2425 days: no time-out, in the library's terms.
constexpr int NO_TIMEOUT_SECONDS{157784760};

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
bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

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

std::string JoinTexts(const std::vector<std::string>& texts, const std::string& separator)
{
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) out += (i ? separator : "") + texts[i];
    return out;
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
    args.AddArg("-named", tinyformat::format("Pass named instead of positional arguments (default: %s)", DEFAULT_NAMED ? "true" : "false"), F::ANY_VALUE, OPT);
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

// ---- Request handlers ----

class BaseRequestHandler
{
public:
    virtual ~BaseRequestHandler() = default;
    virtual UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) = 0;
    virtual UniValue HandleReply(const UniValue& reply) = 0;
};

class DefaultRequestHandler : public BaseRequestHandler
{
public:
    UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) override
    {
        UniValue params{g_args.GetBoolArg("-named", DEFAULT_NAMED) ? ConvertNamedArgs(method, args) : ConvertPositionalArgs(method, args)};
        return JSONRPCRequestObj(method, params, 1);
    }
    UniValue HandleReply(const UniValue& reply) override { return reply.get_obj(); }
};

// The client's seven network names; index 0 stands for "ipv4" only by
// accident of order, so look names up through NetworkNameToIndex.
constexpr std::string_view NETWORK_NAMES[]{"not_publicly_routable", "ipv4", "ipv6", "onion", "i2p", "cjdns", "internal"};

int NetworkNameToIndex(std::string_view name)
{
    for (size_t i = 0; i < std::size(NETWORK_NAMES); ++i) {
        if (NETWORK_NAMES[i] == name) return static_cast<int>(i);
    }
    return -1;
}

UniValue ReplyWithResult(UniValue result)
{
    return JSONRPCReplyObj(std::move(result), NullUniValue, UniValue{1}, JSONRPCDialect::V2_0);
}

class GetinfoRequestHandler : public BaseRequestHandler
{
public:
    static constexpr int ID_NETWORKINFO{0};
    static constexpr int ID_BLOCKCHAININFO{1};
    static constexpr int ID_WALLETINFO{2};
    static constexpr int ID_BALANCES{3};

    UniValue BuildRequest(const std::string&, const std::vector<std::string>& args) override
    {
        if (!args.empty()) throw std::runtime_error("-getinfo takes no arguments");
        UniValue batch{UniValue::VType::Array};
        batch.push_back(JSONRPCRequestObj("getnetworkinfo", NullUniValue, ID_NETWORKINFO));
        batch.push_back(JSONRPCRequestObj("getblockchaininfo", NullUniValue, ID_BLOCKCHAININFO));
        batch.push_back(JSONRPCRequestObj("getwalletinfo", NullUniValue, ID_WALLETINFO));
        batch.push_back(JSONRPCRequestObj("getbalances", NullUniValue, ID_BALANCES));
        return batch;
    }
    UniValue HandleReply(const UniValue& batch_in) override
    {
        const std::vector<UniValue> batch{JSONRPCProcessBatchReply(batch_in)};
        if (!batch[ID_NETWORKINFO]["error"].is_null()) return batch[ID_NETWORKINFO];
        if (!batch[ID_BLOCKCHAININFO]["error"].is_null()) return batch[ID_BLOCKCHAININFO];
        const UniValue& network{batch[ID_NETWORKINFO]["result"]};
        const UniValue& chain{batch[ID_BLOCKCHAININFO]["result"]};
        const UniValue& wallet{batch[ID_WALLETINFO]["result"]};
        const UniValue& balances{batch[ID_BALANCES]["result"]};
        UniValue result{UniValue::VType::Object};
        result.push_kv("version", network["version"]);
        result.push_kv("blocks", chain["blocks"]);
        result.push_kv("headers", chain["headers"]);
        result.push_kv("verificationprogress", chain["verificationprogress"]);
        result.push_kv("timeoffset", network["timeoffset"]);
        UniValue connections{UniValue::VType::Object};
        connections.push_kv("in", network["connections_in"]);
        connections.push_kv("out", network["connections_out"]);
        connections.push_kv("total", network["connections"]);
        result.push_kv("connections", std::move(connections));
        result.push_kv("networks", network["networks"]);
        result.push_kv("difficulty", chain["difficulty"]);
        result.push_kv("chain", chain["chain"]);
        if (!wallet.is_null()) {
            result.push_kv("has_wallet", true);
            result.push_kv("keypoolsize", wallet["keypoolsize"]);
            result.push_kv("walletname", wallet["walletname"]);
            if (!wallet["unlocked_until"].is_null()) result.push_kv("unlocked_until", wallet["unlocked_until"]);
        }
        if (!balances.is_null()) result.push_kv("balance", balances["mine"]["trusted"]);
        result.push_kv("relayfee", network["relayfee"]);
        result.push_kv("warnings", network["warnings"]);
        return ReplyWithResult(std::move(result));
    }
};

class AddrinfoRequestHandler : public BaseRequestHandler
{
public:
    UniValue BuildRequest(const std::string&, const std::vector<std::string>& args) override
    {
        if (!args.empty()) throw std::runtime_error("-addrinfo takes no arguments");
        return JSONRPCRequestObj("getnodeaddresses", ConvertPositionalArgs("getnodeaddresses", {"0"}), 1);
    }
    UniValue HandleReply(const UniValue& reply) override
    {
        if (!reply["error"].is_null()) return reply;
        const std::vector<UniValue>& nodes{reply["result"].get_values()};
        if (!nodes.empty() && nodes.at(0)["network"].is_null()) {
            throw std::runtime_error("-addrinfo requires veltrixd server to be running v22.0 and up");
        }
        std::array<uint64_t, std::size(NETWORK_NAMES)> counts{};
        for (const UniValue& node : nodes) {
            const UniValue& network{node["network"]};
            const int index{network.is_str() ? NetworkNameToIndex(network.get_str()) : -1};
            if (index >= 0) ++counts[index];
        }
        UniValue known{UniValue::VType::Object};
        uint64_t total{0};
        for (size_t i = 1; i <= 5; ++i) {
            known.push_kv(std::string{NETWORK_NAMES[i]}, counts[i]);
            total += counts[i];
        }
        known.push_kv("total", total);
        UniValue result{UniValue::VType::Object};
        result.push_kv("addresses_known", std::move(known));
        return ReplyWithResult(std::move(result));
    }
};

class GenerateToAddressRequestHandler : public BaseRequestHandler
{
public:
    UniValue BuildRequest(const std::string&, const std::vector<std::string>& args) override
    {
        m_address = args.at(1);
        return JSONRPCRequestObj("generatetoaddress", ConvertPositionalArgs("generatetoaddress", args), 1);
    }
    UniValue HandleReply(const UniValue& reply) override
    {
        if (!reply["error"].is_null()) return reply;
        UniValue result{UniValue::VType::Object};
        result.push_kv("address", m_address);
        result.push_kv("blocks", reply.get_obj()["result"]);
        return ReplyWithResult(std::move(result));
    }

private:
    std::string m_address;
};

// ---- The HTTP call ----

constexpr int STATUS_BAD_REQUEST{400};
constexpr int STATUS_UNAUTHORIZED{401};
constexpr int STATUS_NOT_FOUND{404};
constexpr int STATUS_INTERNAL_ERROR{500};
constexpr int STATUS_UNAVAILABLE{503};

struct ClientHttpReply {
    int status{0};
    int error{-1};
    std::string body;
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

extern "C" void cli_reply_done_cb(struct evhttp_request* req, void* ctx)
{
    auto* reply{static_cast<ClientHttpReply*>(ctx)};
    if (req == nullptr) {
        reply->status = 0;
        return;
    }
    reply->status = evhttp_request_get_response_code(req);
    struct evbuffer* buf{evhttp_request_get_input_buffer(req)};
    if (buf) {
        const size_t size{evbuffer_get_length(buf)};
        const char* data{reinterpret_cast<const char*>(evbuffer_pullup(buf, static_cast<ev_ssize_t>(size)))};
        if (data) reply->body.assign(data, size);
        evbuffer_drain(buf, size);
    }
}

extern "C" void cli_request_error_cb(enum evhttp_request_error err, void* ctx)
{
    static_cast<ClientHttpReply*>(ctx)->error = static_cast<int>(err);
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

    std::unique_ptr<event_base, EventBaseDeleter> base{event_base_new()};
    ThrowLibraryError();
    if (!base) throw std::runtime_error("cannot create event_base");
    std::unique_ptr<evhttp_connection, ConnectionDeleter> conn{evhttp_connection_base_new(base.get(), nullptr, host.c_str(), port)};
    ThrowLibraryError();
    if (!conn) throw std::runtime_error("create connection failed");
    const int timeout{g_args.GetIntArg<int32_t>("-rpcclienttimeout").value_or(DEFAULT_HTTP_CLIENT_TIMEOUT)};
    evhttp_connection_set_timeout(conn.get(), timeout > 0 ? timeout : NO_TIMEOUT_SECONDS);

    ClientHttpReply reply;
    // Owned by the connection once made; freed by us only if never made.
    std::unique_ptr<evhttp_request, RequestDeleter> req{evhttp_request_new(cli_reply_done_cb, &reply)};
    if (!req) throw std::runtime_error("create http request failed");
    evhttp_request_set_error_cb(req.get(), cli_request_error_cb);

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

    std::string path{"/"};
    if (wallet) {
        std::unique_ptr<char, FreeDeleter> encoded{evhttp_uriencode(wallet->data(), static_cast<ev_ssize_t>(wallet->size()), false)};
        if (!encoded) throw CConnectionFailed("uri-encode failed");
        path = "/wallet/" + std::string{encoded.get()};
    }

    const int sent{evhttp_make_request(conn.get(), req.get(), EVHTTP_REQ_POST, path.c_str())};
    // The connection owns the request from here on, even when refused.
    req.release();
    ThrowLibraryError();
    if (sent != 0) throw CConnectionFailed("send http request failed");
    event_base_dispatch(base.get());
    ThrowLibraryError();

    if (reply.status == 0) {
        const std::string detail{reply.error == -1 ? "" : tinyformat::format(" (error code %d - \"%s\")", reply.error, RequestErrorText(reply.error))};
        throw CConnectionFailed(tinyformat::format("Could not connect to the server %s:%d%s\n\nMake sure the veltrixd server is running and that you are connecting to the correct RPC port.\nUse \"veltrix-cli -help\" for more info.", host, port, detail));
    }
    if (reply.status == STATUS_UNAUTHORIZED) {
        if (cookie_failed) {
            throw std::runtime_error(tinyformat::format("Could not locate RPC credentials. No authentication cookie could be found, and RPC password is not set.  See -rpcpassword and -stdinrpcpass.  Configuration file: (%s)", fs::PathToUtf8(g_args.GetConfigFilePath())));
        }
        throw std::runtime_error("Authorization failed: Incorrect rpcuser or rpcpassword");
    }
    if (reply.status == STATUS_UNAVAILABLE) throw std::runtime_error(tinyformat::format("Server response: %s", reply.body));
    if (reply.status >= 400 && reply.status != STATUS_BAD_REQUEST && reply.status != STATUS_NOT_FOUND && reply.status != STATUS_INTERNAL_ERROR) {
        throw std::runtime_error(tinyformat::format("server returned HTTP error %d", reply.status));
    }
    if (reply.body.empty()) throw std::runtime_error("no response from server");
    UniValue parsed;
    if (!parsed.read(reply.body)) throw std::runtime_error("couldn't parse reply from server");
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
    if (error.is_object()) {
        const UniValue& code{error["code"]};
        const UniValue& message{error["message"]};
        if (!code.is_null()) print = "error code: " + code.get_val_str() + "\n";
        if (message.is_str()) print += "error message:\n" + message.get_str();
        if (code.is_num() && code.get_val_str() == "-19") {
            print += " Or for the CLI, specify the \"-rpcwallet=<walletname>\" option before the command";
            print += " (run \"veltrix-cli -h\" for help or \"veltrix-cli listwallets\" to see which wallets are currently loaded).";
        }
    } else {
        print = "error: " + error.write();
    }
    exit_code = ExitStatusForError(error);
}

// The text of a member as received: strings and numbers as written, true as
// "1", everything else empty.
std::string ValueText(const UniValue& v)
{
    if (v.is_str() || v.is_num()) return v.get_val_str();
    if (v.is_bool()) return v.get_bool() ? "1" : "";
    return "";
}

// Replaces the merged -getinfo result by its text.
void PrintGetinfoResult(UniValue& result)
{
    if (!result["error"].is_null()) return;

    std::string RESET, GREEN, BLUE, YELLOW, MAGENTA, CYAN;
    bool colors{StdoutIsTerminal()};
    const std::string color{g_args.GetArg("-color", DEFAULT_COLOR_SETTING)};
    if (color == "always") {
        colors = true;
    } else if (color == "never") {
        colors = false;
    } else if (color != "auto") {
        throw std::runtime_error("Invalid value for -color option. Valid values: always, auto, never.");
    }
    if (colors) {
        RESET = "\x1B[0m";
        GREEN = "\x1B[32m";
        BLUE = "\x1B[34m";
        YELLOW = "\x1B[33m";
        MAGENTA = "\x1B[35m";
        CYAN = "\x1B[36m";
    }

    std::string text{tinyformat::format("%sChain: %s%s\n", BLUE, ValueText(result["chain"]), RESET)};
    text += tinyformat::format("Blocks: %s\n", ValueText(result["blocks"]));
    text += tinyformat::format("Headers: %s\n", ValueText(result["headers"]));
    const double progress{result["verificationprogress"].get_real()};
    std::string bar;
    if (progress < 0.99) {
        if (progress >= 0) {
            for (int i = 0; i < progress / 0.05; ++i) bar += "\u2592";
            for (int i = 0; i < (1 - progress) / 0.05; ++i) bar += "\u2591";
        }
        bar += " ";
    }
    text += tinyformat::format("Verification progress: %s%.4f%%\n", bar, progress * 100);
    text += tinyformat::format("Difficulty: %s\n\n", ValueText(result["difficulty"]));
    const UniValue& connections{result["connections"]};
    text += tinyformat::format("%sNetwork: in %s, out %s, total %s%s\n", GREEN, ValueText(connections["in"]),
                               ValueText(connections["out"]), ValueText(connections["total"]), RESET);
    text += tinyformat::format("Version: %s\n", ValueText(result["version"]));
    text += tinyformat::format("Time offset (s): %s\n", ValueText(result["timeoffset"]));

    std::vector<std::pair<std::string, std::vector<std::string>>> proxies;
    const UniValue& networks{result["networks"]};
    if (networks.is_array()) {
        for (const UniValue& network : networks.get_values()) {
            const std::string proxy{ValueText(network["proxy"])};
            if (proxy.empty()) continue;
            auto it{std::find_if(proxies.begin(), proxies.end(), [&](const auto& p) { return p.first == proxy; })};
            if (it == proxies.end()) it = proxies.insert(proxies.end(), {proxy, {}});
            it->second.push_back(ValueText(network["name"]));
        }
    }
    std::vector<std::string> entries;
    for (const auto& [proxy, names] : proxies) entries.push_back(tinyformat::format("%s (%s)", proxy, JoinTexts(names, ", ")));
    text += tinyformat::format("Proxies: %s\n", entries.empty() ? "n/a" : JoinTexts(entries, ", "));
    text += tinyformat::format("Min tx relay fee rate (%s/kvB): %s\n\n", CURRENCY_UNIT, ValueText(result["relayfee"]));

    if (!result["has_wallet"].is_null()) {
        const std::string name{ValueText(result["walletname"])};
        text += tinyformat::format("%sWallet: %s%s\n", MAGENTA, name.empty() ? "\"\"" : name, RESET);
        text += tinyformat::format("Keypool size: %s\n", ValueText(result["keypoolsize"]));
        if (!result["unlocked_until"].is_null()) text += tinyformat::format("Unlocked until: %s\n", ValueText(result["unlocked_until"]));
    }
    if (!result["balance"].is_null()) text += tinyformat::format("%sBalance:%s %s\n\n", CYAN, RESET, ValueText(result["balance"]));
    const UniValue& balances{result["balances"]};
    if (!balances.is_null()) {
        text += tinyformat::format("%sBalances%s\n", CYAN, RESET);
        size_t width{10};
        for (const UniValue& b : balances.get_values()) width = std::max(width, ValueText(b).size());
        const auto& names{balances.get_keys()};
        for (size_t i = 0; i < names.size(); ++i) {
            text += tinyformat::format("%*s %s\n", static_cast<int>(width), ValueText(balances.get_values()[i]), names[i].empty() ? "\"\"" : names[i]);
        }
        text += "\n";
    }
    const std::string warnings{ValueText(result["warnings"])};
    text += tinyformat::format("%sWarnings:%s %s", YELLOW, RESET, warnings.empty() ? "(none)" : warnings);
    result.set_str(text);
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
    DefaultRequestHandler handler;
    const UniValue listwallets{CallRpcServer(handler, "listwallets", {}, std::nullopt)};
    if (!listwallets.find_value("error").is_null()) return;
    const UniValue& wallets{listwallets.find_value("result")};
    if (wallets.size() <= 1) return;
    UniValue balances{UniValue::VType::Object};
    for (const UniValue& wallet : wallets.get_values()) {
        const std::string name{wallet.get_str()};
        const UniValue reply{CallRpcServer(handler, "getbalances", {}, name)};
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
            handler = std::make_unique<GetinfoRequestHandler>();
        } else if (g_args.IsArgSet("-netinfo")) {
            throw std::runtime_error("-netinfo is not available in this build yet");
        } else if (g_args.IsArgSet("-generate")) {
            DefaultRequestHandler address_handler;
            const UniValue address_reply{CallRpcServer(address_handler, "getnewaddress", {}, wallet)};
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
                handler = std::make_unique<GenerateToAddressRequestHandler>();
            }
        } else if (g_args.IsArgSet("-addrinfo")) {
            handler = std::make_unique<AddrinfoRequestHandler>();
        } else {
            handler = std::make_unique<DefaultRequestHandler>();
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
        std::fputs((print + "\n").c_str(), exit_code == 0 ? stdout : stderr);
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
