// The request handlers of veltrix-cli: each turns the command line into one
// request or a batch, and the parsed answer into the reply object to print
// (members "result", "error" and "id"). Also the -getinfo summary text.
// A handler serves one call: BuildRequest once, then HandleReply once, on
// one thread. HandleReply throws std::runtime_error (or UniValue::type_error)
// on an answer of the wrong shape, a single reply without a result or an
// error, or with another id than the request's; it never crashes on one.
#ifndef VELTRIX_CLI_HANDLERS_H
#define VELTRIX_CLI_HANDLERS_H

#include <json/univalue.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* DEFAULT_COLOR_SETTING{"auto"};
inline constexpr int MAX_DETAIL_LEVEL{4};
// A server's text in a message (an error's code and message, a 503 body) is
// escaped and cut after this many bytes. The longest real one, the help text
// the node sends for a wrong number of arguments (decodepsbt's, 13.5 kB), is
// shown whole.
inline constexpr size_t MAX_SHOWN_SERVER_TEXT{32 << 10};

class BaseRequestHandler
{
public:
    virtual ~BaseRequestHandler() = default;
    virtual UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) = 0;
    virtual UniValue HandleReply(const UniValue& reply) = 0;
};

// An ordinary call, positional or (with -named) named.
std::unique_ptr<BaseRequestHandler> MakeDefaultRequestHandler();
std::unique_ptr<BaseRequestHandler> MakeGetinfoRequestHandler();
std::unique_ptr<BaseRequestHandler> MakeAddrinfoRequestHandler();
// Takes [blocks, address] or [blocks, address, tries].
std::unique_ptr<BaseRequestHandler> MakeGenerateToAddressRequestHandler();
std::unique_ptr<BaseRequestHandler> MakeNetinfoRequestHandler();
std::string NetinfoHelpText();

// One peer of the -netinfo listing, read from a getpeerinfo entry.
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

// Inbound peers first, each group by minimum ping (none, -1, first). Peers
// equal in both keys keep no defined order.
void SortNetinfoPeers(std::vector<NetinfoPeer>& peers);
// One letter per service-flag name: "nwl2" for NETWORK, WITNESS,
// NETWORK_LIMITED, P2P_V2.
std::string ServiceFlagLetters(const UniValue& names);
// Index of a network name in the client's table, or -1 (exact match).
int NetworkNameToIndex(std::string_view name);

// Replaces a merged -getinfo result by its text (colours by -color); an
// object with an "error" stays as it is.
void PrintGetinfoResult(UniValue& result);

// The text printed for a server's error value: its code and message, or the
// value itself when it has neither; never empty.
std::string RpcErrorText(const UniValue& error);

#endif // VELTRIX_CLI_HANDLERS_H
