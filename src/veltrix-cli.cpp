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
#include <thread>
#include <vector>

#include <termios.h>
#include <unistd.h>

namespace {
using util::ToString;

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

// The client's seven network names, the one table behind -addrinfo, -netinfo
// and NetworkNameToIndex.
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

// ---- -netinfo ----

constexpr std::string_view NETWORK_LABELS[]{"npr", "ipv4", "ipv6", "onion", "i2p", "cjdns", "int"};
constexpr int UNLISTED_NETWORK_IDS[]{0, 6};
constexpr uint8_t NETINFO_MAX_LEVEL{MAX_DETAIL_LEVEL};
constexpr int NETINFO_MIN_SERVER_VERSION{209900};

std::string ServiceFlagLetters(const UniValue& names)
{
    std::string letters;
    for (const UniValue& name : names.get_values()) {
        const std::string& text{name.get_str()};
        if (text == "NETWORK_LIMITED") {
            letters += 'l';
        } else if (text == "P2P_V2") {
            letters += '2';
        } else if (!text.empty()) {
            letters += (text[0] >= 'A' && text[0] <= 'Z') ? static_cast<char>(text[0] - 'A' + 'a') : text[0];
        }
    }
    return letters;
}

struct NetinfoPeer {
    std::string address;
    std::string subversion;
    std::string connection_type;
    std::string network;
    std::string age;
    std::string services;
    std::string transport;
    double min_ping;
    double ping;
    int64_t addr_processed;
    int64_t addr_rate_limited;
    int64_t last_block;
    int64_t last_recv;
    int64_t last_send;
    int64_t last_transaction;
    int32_t id;
    uint32_t mapped_as;
    int32_t version;
    bool addr_relay_enabled;
    bool hb_from;
    bool hb_to;
    bool outbound;
    bool tx_relay;
};

void SortNetinfoPeers(std::vector<NetinfoPeer>& peers)
{
    std::sort(peers.begin(), peers.end(), [](const NetinfoPeer& a, const NetinfoPeer& b) {
        return std::tie(a.outbound, a.min_ping) < std::tie(b.outbound, b.min_ping);
    });
}

class NetinfoRequestHandler : public BaseRequestHandler
{
public:
    static std::string HelpText()
    {
        const int m{NETINFO_MAX_LEVEL};
        return tinyformat::format(
        "-netinfo (level [outonly]) | help\n"
        "\n"
        "Returns a network peer connections dashboard with information from the remote server.\n"
        "This human-readable interface will change regularly and is not intended to be a stable API.\n"
        "Under the hood, -netinfo fetches the data by calling getpeerinfo and getnetworkinfo.\n"
        "An optional argument from 0 to %d can be passed for different peers listings; values above %d up to 255 are parsed as %d.\n"
        "If that argument is passed, an optional additional \"outonly\" argument may be passed to obtain the listing with outbound peers only.\n"
        "Pass \"help\" or \"h\" to see this detailed help documentation.\n"
        "If more than two arguments are passed, only the first two are read and parsed.\n"
        "Suggestion: use -netinfo with the Linux watch(1) command for a live dashboard; see example below.\n"
        "\n"
        "Arguments:\n"
        "1. level (integer 0-%d, optional)  Specify the info level of the peers dashboard (default 0):\n"
        "                                  0 - Peer counts for each reachable network as well as for block relay peers\n"
        "                                      and manual peers, and the list of local addresses and ports\n"
        "                                  1 - Like 0 but preceded by a peers listing (without address and version columns)\n"
        "                                  2 - Like 1 but with an address column\n"
        "                                  3 - Like 1 but with a version column\n"
        "                                  4 - Like 1 but with both address and version columns\n"
        "2. outonly (\"outonly\" or \"o\", optional) Return the peers listing with outbound peers only, i.e. to save screen space\n"
        "                                        when a node has many inbound peers. Only valid if a level is passed.\n"
        "\n"
        "help (\"help\" or \"h\", optional) Print this help documentation instead of the dashboard.\n"
        "\n"
        "Result:\n"
        "\n"
        "* The peers listing in levels 1-%d displays all of the peers sorted by direction and minimum ping time:\n"
        "\n"
        "  Column   Description\n"
        "  ------   -----------\n"
        "  <->      Direction\n"
        "           \"in\"  - inbound connections are those initiated by the peer\n"
        "           \"out\" - outbound connections are those initiated by us\n"
        "  type     Type of peer connection\n"
        "           \"full\"   - full relay, the default\n"
        "           \"block\"  - block relay; like full relay but does not relay transactions or addresses\n"
        "           \"manual\" - peer we manually added using RPC addnode or the -addnode/-connect config options\n"
        "           \"feeler\" - short-lived connection for testing addresses\n"
        "           \"addr\"   - address fetch; short-lived connection for requesting addresses\n"
        "           \"priv\"   - private broadcast; short-lived connection for broadcasting our transactions\n"
        "  net      Network the peer connected through (\"ipv4\", \"ipv6\", \"onion\", \"i2p\", \"cjdns\", or \"npr\" (not publicly routable))\n"
        "  serv     Services offered by the peer\n"
        "           \"n\" - NETWORK: peer can serve the full block chain\n"
        "           \"b\" - BLOOM: peer can handle bloom-filtered connections (see BIP 111)\n"
        "           \"w\" - WITNESS: peer can be asked for blocks and transactions with witness data (SegWit)\n"
        "           \"c\" - COMPACT_FILTERS: peer can handle basic block filter requests (see BIPs 157 and 158)\n"
        "           \"l\" - NETWORK_LIMITED: peer limited to serving only the last 288 blocks (~2 days)\n"
        "           \"2\" - P2P_V2: peer supports version 2 P2P transport protocol, as defined in BIP 324\n"
        "           \"u\" - UNKNOWN: unrecognized bit flag\n"
        "  v        Version of transport protocol used for the connection\n"
        "  mping    Minimum observed ping time, in milliseconds (ms)\n"
        "  ping     Last observed ping time, in milliseconds (ms)\n"
        "  send     Time since last message sent to the peer, in seconds\n"
        "  recv     Time since last message received from the peer, in seconds\n"
        "  txn      Time since last novel transaction received from the peer and accepted into our mempool, in minutes\n"
        "           \"*\" - we do not relay transactions to this peer (getpeerinfo \"relaytxes\" is false)\n"
        "  blk      Time since last novel block passing initial validity checks received from the peer, in minutes\n"
        "  hb       High-bandwidth BIP152 compact block relay\n"
        "           \".\" (to)   - we selected the peer as a high-bandwidth peer\n"
        "           \"*\" (from) - the peer selected us as a high-bandwidth peer\n"
        "  addrp    Total number of addresses processed, excluding those dropped due to rate limiting\n"
        "           \".\" - we do not relay addresses to this peer (getpeerinfo \"addr_relay_enabled\" is false)\n"
        "  addrl    Total number of addresses dropped due to rate limiting\n"
        "  age      Duration of connection to the peer, in minutes\n"
        "  asmap    Mapped AS (Autonomous System) number at the end of the BGP route to the peer, used for diversifying\n"
        "           peer selection (only displayed if the -asmap config option is set)\n"
        "  id       Peer index, in increasing order of peer connections since node startup\n"
        "  address  IP address and port of the peer\n"
        "  version  Peer version and subversion concatenated, e.g. \"70016/Tovin:21.0.0/\"\n"
        "\n"
        "* The peer counts table displays the number of peers for each reachable network as well as\n"
        "  the number of block relay peers and manual peers.\n"
        "\n"
        "* The local addresses table lists each local address broadcast by the node, the port, and the score.\n"
        "\n"
        "Examples:\n"
        "\n"
        "Peer counts table of reachable networks and list of local addresses\n"
        "> veltrix-cli -netinfo\n"
        "\n"
        "The same, preceded by a peers listing without address and version columns\n"
        "> veltrix-cli -netinfo 1\n"
        "\n"
        "Full dashboard\n"
        "> veltrix-cli -netinfo %d\n"
        "\n"
        "Full dashboard, but with outbound peers only\n"
        "> veltrix-cli -netinfo %d outonly\n"
        "\n"
        "Full live dashboard, adjust --interval or --no-title as needed (Linux)\n"
        "> watch --interval 1 --no-title veltrix-cli -netinfo %d\n"
        "\n"
        "See this help\n"
        "> veltrix-cli -netinfo help\n"
        , m, m, m, m, m, m, m, m);
    }

    UniValue BuildRequest(const std::string&, const std::vector<std::string>& args) override
    {
        if (!args.empty()) {
            const auto level{ToIntegral<uint8_t>(args[0])};
            if (!level) throw std::runtime_error(tinyformat::format("invalid -netinfo level argument: %s\nFor more information, run: veltrix-cli -netinfo help", args[0]));
            m_level = std::min(*level, NETINFO_MAX_LEVEL);
            if (args.size() > 1) {
                if (*level == 0) {
                    throw std::runtime_error(tinyformat::format("invalid -netinfo outonly argument: %s\nThe outonly argument is only valid for a level greater than 0 (the first argument). For more information, run: veltrix-cli -netinfo help", args[1]));
                }
                if (args[1] != "o" && args[1] != "outonly") {
                    throw std::runtime_error(tinyformat::format("invalid -netinfo outonly argument: %s\nFor more information, run: veltrix-cli -netinfo help", args[1]));
                }
                m_outbound_only = true;
            }
        }
        UniValue batch{UniValue::VType::Array};
        batch.push_back(JSONRPCRequestObj("getpeerinfo", NullUniValue, 0));
        batch.push_back(JSONRPCRequestObj("getnetworkinfo", NullUniValue, 1));
        return batch;
    }

    UniValue HandleReply(const UniValue& batch_in) override
    {
        const std::vector<UniValue> batch{JSONRPCProcessBatchReply(batch_in)};
        if (!batch[0]["error"].is_null()) return batch[0];
        if (!batch[1]["error"].is_null()) return batch[1];
        const UniValue& peers{batch[0]["result"]};
        const UniValue& network{batch[1]["result"]};
        if (network["version"].get_int<int32_t>() < NETINFO_MIN_SERVER_VERSION) {
            throw std::runtime_error("-netinfo requires veltrixd server to be running v0.21.0 and up");
        }
        const int64_t now{static_cast<int64_t>(std::time(nullptr))};
        for (const UniValue& peer : peers.get_values()) {
            const int index{NetworkNameToIndex(peer["network"].get_str())};
            if (index == -1) continue;
            const bool inbound{peer["inbound"].get_bool()};
            const bool tx_relay{peer["relaytxes"].is_null() ? true : peer["relaytxes"].get_bool()};
            const std::string connection_type{peer["connection_type"].get_str()};
            const int row{inbound ? 0 : 1};
            ++m_counts[row][index];
            ++m_counts[row][7];
            ++m_counts[2][index];
            ++m_counts[2][7];
            if (connection_type == "block-relay-only") ++m_block_relay_count;
            if (connection_type == "manual") ++m_manual_count;
            if ((m_outbound_only && inbound) || m_level == 0) continue;

            const int64_t conntime{peer["conntime"].get_int<int64_t>()};
            NetinfoPeer p{
                .address = peer["addr"].get_str(),
                .subversion = peer["subver"].get_str(),
                .connection_type = connection_type,
                .network = std::string{NETWORK_LABELS[index]},
                .age = conntime == 0 ? "" : ToString((now - conntime) / 60),
                .services = ServiceFlagLetters(peer["servicesnames"]),
                .transport = peer["transport_protocol_type"].is_null() ? "v1" : peer["transport_protocol_type"].get_str(),
                .min_ping = peer["minping"].is_null() ? -1 : peer["minping"].get_real(),
                .ping = peer["pingtime"].is_null() ? -1 : peer["pingtime"].get_real(),
                .addr_processed = peer["addr_processed"].is_null() ? 0 : peer["addr_processed"].get_int<int64_t>(),
                .addr_rate_limited = peer["addr_rate_limited"].is_null() ? 0 : peer["addr_rate_limited"].get_int<int64_t>(),
                .last_block = peer["last_block"].get_int<int64_t>(),
                .last_recv = peer["lastrecv"].get_int<int64_t>(),
                .last_send = peer["lastsend"].get_int<int64_t>(),
                .last_transaction = peer["last_transaction"].get_int<int64_t>(),
                .id = peer["id"].get_int<int32_t>(),
                // AS numbers are unsigned 32-bit: one above 2^31 must print.
                .mapped_as = peer["mapped_as"].is_null() ? 0 : peer["mapped_as"].get_int<uint32_t>(),
                .version = peer["version"].get_int<int32_t>(),
                .addr_relay_enabled = peer["addr_relay_enabled"].is_null() ? false : peer["addr_relay_enabled"].get_bool(),
                .hb_from = peer["bip152_hb_from"].get_bool(),
                .hb_to = peer["bip152_hb_to"].get_bool(),
                .outbound = !inbound,
                .tx_relay = tx_relay,
            };
            m_width_address = std::max(m_width_address, p.address.size() + 1);
            m_width_addr_processed = std::max(m_width_addr_processed, ToString(p.addr_processed).size());
            m_width_addr_rate_limited = std::max(m_width_addr_rate_limited, ToString(p.addr_rate_limited).size());
            m_width_age = std::max(m_width_age, p.age.size());
            m_width_id = std::max(m_width_id, ToString(p.id).size());
            m_width_services = std::max(m_width_services, p.services.size());
            if (p.mapped_as != 0) m_asmap_seen = true;
            m_peers.push_back(std::move(p));
        }

        const std::string services{m_level != 0 ? tinyformat::format(" - services %s", ServiceFlagLetters(network["localservicesnames"])) : ""};
        std::string text{tinyformat::format("%s client %s%s - server %i%s%s\n\n", "Veltrix", FormatFullVersion(), ChainSuffix(),
                                            network["protocolversion"].get_int<int32_t>(), network["subversion"].get_str(), services)};
        if (m_level != 0 && !m_peers.empty()) text += PeersTable(now);
        text += CountsTable(network);
        if (m_level == 0) text += tinyformat::format("\n\nLocal services: %s", LocalServicesText(network["localservicesnames"]));
        text += "\n\nLocal addresses";
        const UniValue& local{network["localaddresses"]};
        if (local.empty()) {
            text += ": n/a\n";
        } else {
            size_t width{0};
            for (const UniValue& addr : local.get_values()) width = std::max(width, addr["address"].get_str().size() + 1);
            for (const UniValue& addr : local.get_values()) {
                text += tinyformat::format("\n%-*s    port %6i    score %6i", static_cast<int>(width), addr["address"].get_str(),
                                           addr["port"].get_int<int32_t>(), addr["score"].get_int<int32_t>());
            }
        }
        return ReplyWithResult(UniValue{text});
    }

private:
    static std::string ChainSuffix()
    {
        switch (g_args.GetChainType()) {
        case ChainType::MAIN: return "";
        case ChainType::TESTNET: return " testnet";
        case ChainType::TESTNET4: return " testnet4";
        case ChainType::SIGNET: return " signet";
        case ChainType::REGTEST: return " regtest";
        }
        return "";
    }

    static std::string LocalServicesText(const UniValue& names)
    {
        std::vector<std::string> texts;
        for (const UniValue& name : names.get_values()) texts.push_back(name.get_str());
        std::string out{JoinTexts(texts, ", ")};
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c == '_') c = ' ';
        }
        return out;
    }

    static std::string PingText(double seconds)
    {
        if (seconds < 0) return "";
        const double ms{std::round(seconds * 1000)};
        if (ms > 999999) return "-";
        return ToString(static_cast<int64_t>(ms));
    }

    static std::string TypeLabel(const std::string& type)
    {
        if (type == "outbound-full-relay") return "full";
        if (type == "block-relay-only") return "block";
        if (type == "manual" || type == "feeler") return type;
        if (type == "addr-fetch") return "addr";
        if (type == "private-broadcast") return "priv";
        return "";
    }

    std::string PeersTable(int64_t now)
    {
        SortNetinfoPeers(m_peers);
        const bool with_address{m_level == 2 || m_level == 4};
        const bool with_version{m_level == 3 || m_level == 4};
        const int address_width{with_address ? static_cast<int>(m_width_address) : 0};
        std::string text{tinyformat::format("<->   type   net %*s  v  mping   ping send recv  txn  blk  hb %*s%*s%*s ",
                                            static_cast<int>(m_width_services), "serv", static_cast<int>(m_width_addr_processed), "addrp",
                                            static_cast<int>(m_width_addr_rate_limited), "addrl", static_cast<int>(m_width_age), "age")};
        if (m_asmap_seen) text += " asmap ";
        text += tinyformat::format("%*s %-*s%s\n", static_cast<int>(m_width_id), "id", address_width, with_address ? "address" : "",
                                   with_version ? "version" : "");
        for (const NetinfoPeer& p : m_peers) {
            const std::string version{with_version && p.subversion != "0" ? ToString(p.version) + p.subversion : ""};
            const std::string v{p.transport.size() == 2 && p.transport[0] == 'v' ? std::string{p.transport[1]} : " "};
            text += tinyformat::format(
                "%3s %6s %5s %*s %2s%7s%7s%5s%5s%5s%5s  %2s %*s%*s%*s%*i %*s %-*s%s\n",
                p.outbound ? "out" : "in", TypeLabel(p.connection_type), p.network,
                static_cast<int>(m_width_services), p.services, v, PingText(p.min_ping), PingText(p.ping),
                p.last_send == 0 ? "" : ToString(now - p.last_send),
                p.last_recv == 0 ? "" : ToString(now - p.last_recv),
                p.last_transaction == 0 ? (p.tx_relay ? "" : "*") : ToString((now - p.last_transaction) / 60),
                p.last_block == 0 ? "" : ToString((now - p.last_block) / 60),
                std::string{p.hb_to ? "." : " "} + (p.hb_from ? "*" : " "),
                static_cast<int>(m_width_addr_processed), p.addr_processed == 0 ? (p.addr_relay_enabled ? "" : ".") : ToString(p.addr_processed),
                static_cast<int>(m_width_addr_rate_limited), p.addr_rate_limited == 0 ? "" : ToString(p.addr_rate_limited),
                static_cast<int>(m_width_age), p.age,
                m_asmap_seen ? 7 : 0, m_asmap_seen && p.mapped_as != 0 ? ToString(p.mapped_as) : "",
                static_cast<int>(m_width_id), p.id,
                address_width, with_address ? p.address : "",
                version);
        }
        text += tinyformat::format("                %*s         ms     ms  sec  sec  min  min                %*s\n\n",
                                   static_cast<int>(m_width_services), "", static_cast<int>(m_width_age), "min");
        return text;
    }

    std::string CountsTable(const UniValue& network)
    {
        std::string text{"     "};
        std::vector<int> columns;
        for (const UniValue& net : network["networks"].get_values()) {
            if (!net["reachable"].get_bool()) continue;
            const int index{NetworkNameToIndex(net["name"].get_str())};
            if (index == -1) continue;
            text += tinyformat::format("%8s", net["name"].get_str());
            columns.push_back(index);
        }
        for (const int index : UNLISTED_NETWORK_IDS) {
            if (m_counts[2][index] == 0) continue;
            text += tinyformat::format("%8s", NETWORK_LABELS[index]);
            columns.push_back(index);
        }
        text += "   total   block";
        if (m_manual_count != 0) text += "  manual";
        const char* const rows[]{"in", "out", "total"};
        for (int row = 0; row < 3; ++row) {
            text += tinyformat::format("\n%-5s", rows[row]);
            for (const int column : columns) text += tinyformat::format("%8i", m_counts[row][column]);
            text += tinyformat::format("   %5i", m_counts[row][7]);
            if (row == 1) {
                text += tinyformat::format("   %5i", int{m_block_relay_count});
                if (m_manual_count != 0) text += tinyformat::format("   %5i", int{m_manual_count});
            }
        }
        return text;
    }

    std::array<std::array<uint16_t, 8>, 3> m_counts{};
    uint8_t m_block_relay_count{0};
    uint8_t m_manual_count{0};
    uint8_t m_level{0};
    bool m_outbound_only{false};
    bool m_asmap_seen{false};
    size_t m_width_address{0};
    size_t m_width_addr_processed{5};
    size_t m_width_addr_rate_limited{6};
    size_t m_width_age{5};
    size_t m_width_id{2};
    size_t m_width_services{6};
    std::vector<NetinfoPeer> m_peers;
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
            if (!args.empty() && (args[0] == "h" || args[0] == "help")) {
                std::fputs((NetinfoRequestHandler::HelpText() + "\n").c_str(), stdout);
                return 0;
            }
            handler = std::make_unique<NetinfoRequestHandler>();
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
