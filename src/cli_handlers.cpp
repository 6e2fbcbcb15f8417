/*
 * Builds the JSON-RPC requests behind several command-line modes and turns the replies into the
 * shape or text shown to the user. A handler works in two steps: BuildRequest checks the arguments
 * and makes one request or a batch, and HandleReply checks the answer and may merge it into a new
 * reply. Some handlers store values in the first step that the second needs, so one object must
 * see both, in that order. Server errors are passed on as the reply, whereas bad arguments and
 * malformed replies throw. PrintGetinfoResult and RpcErrorText then make readable text from
 * results and errors.
 */
#include <cli_handlers.h>

#include <clientversion.h>
#include <common/args.h>
#include <rpc/client.h>
#include <rpc/request.h>
#include <tinyformat.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <util/string.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <unistd.h>

using util::ToString;

namespace {

constexpr bool DEFAULT_NAMED{false};
constexpr const char* CURRENCY_UNIT{"VTR"};

// Decides the colors when -color is "auto": output sent to a pipe or a file is no terminal, so it
// gets no escape codes.
bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

// Puts the separator before each text but the first, so {"a", "b"} with ", " gives "a, b". An
// empty list gives an empty string and a single text comes back unchanged.
std::string JoinTexts(const std::vector<std::string>& texts, const std::string& separator)
{
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) out += (i ? separator : "") + texts[i];
    return out;
}



// Every single request goes out with this id.
constexpr int REQUEST_ID{1};

// Server text shown in a message, escaped and cut.
std::string Shown(std::string_view text) { return EscapeForTerminal(text, MAX_SHOWN_SERVER_TEXT, /*keep_line_feeds=*/true); }

// The answer to a single request: an object with a result or an error that
// carries the request's id. An error may come with a null id, which a server
// sends when it could not read the request's. An empty object is left to
// the caller's message.
const UniValue& CheckedReply(const UniValue& reply)
{
    // get_obj throws if the reply is not a JSON object. The reference points into the caller's
    // reply, and so does the one returned, so neither may outlive it.
    const UniValue& object{reply.get_obj()};
    if (object.empty()) return object;
    size_t index;
    const bool has_error{!object["error"].is_null()};
    // find_key tells a result that is present but null from one that is absent. A call that
    // returns nothing answers with "result": null and must pass, while a reply with no result key
    // and no error is refused.
    if (!object.find_key("result", index) && !has_error) {
        throw std::runtime_error("The server's reply has neither a result nor an error");
    }
    const UniValue& id{object["id"]};
    // The id must be a number written exactly like the request's: 1 matches, while the string "1"
    // or the number 1.0 does not. The one exception below is a null id, and that passes only
    // together with an error.
    const bool id_matches{id.is_num() && id.get_val_str() == ToString(REQUEST_ID)};
    if (!id_matches && !(has_error && id.is_null())) {
        throw std::runtime_error(tinyformat::format("The server's reply has the id %s, not the request's id %d",
                                                    Shown(id.write()), REQUEST_ID));
    }
    return object;
}

// Sends the user's own method and arguments as a single request and hands the checked reply back
// unchanged, with the server's error left inside it for the caller to show.
class DefaultRequestHandler : public BaseRequestHandler
{
public:
    UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) override
    {
        // Both conversions need the method name as well as the arguments, because the JSON type of
        // a parameter depends on the method it belongs to. The -named option decides whether
        // arguments are read as name=value pairs or by position.
        UniValue params{g_args.GetBoolArg("-named", DEFAULT_NAMED) ? ConvertNamedArgs(method, args) : ConvertPositionalArgs(method, args)};
        return JSONRPCRequestObj(method, params, REQUEST_ID);
    }
    UniValue HandleReply(const UniValue& reply) override { return CheckedReply(reply); }
};

// The client's seven network names, the one table behind -addrinfo, -netinfo
// and NetworkNameToIndex.
constexpr std::string_view NETWORK_NAMES[]{"not_publicly_routable", "ipv4", "ipv6", "onion", "i2p", "cjdns", "internal"};

} // namespace

// Builds the message from whichever parts of the error are there. Code -8 with message "x" gives
// "error code: -8", then "error message:" and "x" on lines of their own. An error that is not an
// object, or that has neither part, is shown as raw JSON, so the user does not get an empty
// message. Text from the server passes through Shown first.
std::string RpcErrorText(const UniValue& error)
{
    if (!error.is_object()) return "error: " + Shown(error.write());
    std::string text;
    const UniValue& code{error["code"]};
    const UniValue& message{error["message"]};
    // get_val_str gives the text of a number or a string, so a code sent as a string is printed as
    // well.
    if (!code.is_null()) text = "error code: " + Shown(code.get_val_str()) + "\n";
    if (message.is_str()) text += "error message:\n" + Shown(message.get_str());
    // Compares the number as it was written, which avoids a conversion that could throw on a
    // fraction or an oversized value. The hint is added to the text even when the error brought no
    // message.
    if (code.is_num() && code.get_val_str() == "-19") {
        text += " Or for the CLI, specify the \"-rpcwallet=<walletname>\" option before the command";
        text += " (run \"veltrix-cli -h\" for help or \"veltrix-cli listwallets\" to see which wallets are currently loaded).";
    }
    if (text.empty()) text = "error: The server's error has neither a code nor a message: " + Shown(error.write());
    return text;
}

// Gives the position of a name in NETWORK_NAMES, for instance 2 for "ipv6", or -1 for a name not
// in the table. Callers use the result as an array index, so they must test for -1 first. The
// match is exact, including case.
int NetworkNameToIndex(std::string_view name)
{
    for (size_t i = 0; i < std::size(NETWORK_NAMES); ++i) {
        if (NETWORK_NAMES[i] == name) return static_cast<int>(i);
    }
    return -1;
}

namespace {

// A server may answer a batch with fewer replies than were asked for: a
// missing reply reads as null, like a missing member.
const UniValue& BatchEntry(const std::vector<UniValue>& batch, size_t index)
{
    // The reference points into the given vector or to the shared null value, so the vector must
    // stay alive while the result is in use.
    return index < batch.size() ? batch[index] : NullUniValue;
}

// Wraps a value computed here as a JSON-RPC 2.0 reply without an error and with the common request
// id, so that merged results leave HandleReply in the same form as a server's answer to a single
// request.
UniValue ReplyWithResult(UniValue result)
{
    return JSONRPCReplyObj(std::move(result), NullUniValue, UniValue{REQUEST_ID}, JSONRPCDialect::V2_0);
}

// Collects the node's summary from four calls sent as one batch and merges them into a single flat
// object. The network and blockchain calls are required; the two wallet calls are optional, so the
// summary also works on a node that cannot answer them.
class GetinfoRequestHandler : public BaseRequestHandler
{
public:
    // These ids serve twice: as the request ids in BuildRequest and as the positions at which
    // HandleReply looks up the answers. They must therefore stay distinct and count up from zero
    // without gaps.
    static constexpr int ID_NETWORKINFO{0};
    static constexpr int ID_BLOCKCHAININFO{1};
    static constexpr int ID_WALLETINFO{2};
    static constexpr int ID_BALANCES{3};

    UniValue BuildRequest(const std::string&, const std::vector<std::string>& args) override
    {
        // Extra arguments are refused instead of being silently dropped, as none of the four calls
        // would receive them.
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
        // An error from either required call ends the merge, and that entry is returned as it came
        // so its error reaches the user. The network error wins if both failed. Errors of the
        // wallet calls are not looked at here; they show up below as null results.
        if (!BatchEntry(batch, ID_NETWORKINFO)["error"].is_null()) return BatchEntry(batch, ID_NETWORKINFO);
        if (!BatchEntry(batch, ID_BLOCKCHAININFO)["error"].is_null()) return BatchEntry(batch, ID_BLOCKCHAININFO);
        // These four references point into batch, which has to live until the merged object is
        // complete. A missing reply gives null here, and reading a member of null gives null
        // again, so the lookups below need no checks of their own.
        const UniValue& network{BatchEntry(batch, ID_NETWORKINFO)["result"]};
        const UniValue& chain{BatchEntry(batch, ID_BLOCKCHAININFO)["result"]};
        const UniValue& wallet{BatchEntry(batch, ID_WALLETINFO)["result"]};
        const UniValue& balances{BatchEntry(batch, ID_BALANCES)["result"]};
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
        // A null result means that getwalletinfo failed or was not answered. The wallet members
        // are then left out altogether, and PrintGetinfoResult skips its wallet section because it
        // finds no "has_wallet".
        if (!wallet.is_null()) {
            result.push_kv("has_wallet", true);
            result.push_kv("keypoolsize", wallet["keypoolsize"]);
            result.push_kv("walletname", wallet["walletname"]);
            // Added only when the server sent it, so that the printed summary has no empty
            // "Unlocked until" line.
            if (!wallet["unlocked_until"].is_null()) result.push_kv("unlocked_until", wallet["unlocked_until"]);
        }
        // Tested apart from the wallet result, since the two calls can fail independently of each
        // other.
        if (!balances.is_null()) result.push_kv("balance", balances["mine"]["trusted"]);
        result.push_kv("relayfee", network["relayfee"]);
        result.push_kv("warnings", network["warnings"]);
        return ReplyWithResult(std::move(result));
    }
};

// Counts the addresses known to the node by network. The server returns a plain list of addresses
// and the counting is done here, so the whole list travels over the connection for a handful of
// numbers.
class AddrinfoRequestHandler : public BaseRequestHandler
{
public:
    UniValue BuildRequest(const std::string&, const std::vector<std::string>& args) override
    {
        if (!args.empty()) throw std::runtime_error("-addrinfo takes no arguments");
        // The argument is given as text and goes through the same conversion as one typed by the
        // user, which turns it into the JSON type the method expects.
        return JSONRPCRequestObj("getnodeaddresses", ConvertPositionalArgs("getnodeaddresses", {"0"}), REQUEST_ID);
    }
    UniValue HandleReply(const UniValue& reply) override
    {
        // On a server error the reply goes back untouched, as there is no result to count.
        if (!CheckedReply(reply)["error"].is_null()) return reply;
        const std::vector<UniValue>& nodes{reply["result"].get_values()};
        // The first entry stands for the whole list: if it has no "network" member, the server
        // does not report networks and nothing could be counted. An empty list skips the test and
        // leads to counts of zero.
        if (!nodes.empty() && nodes.at(0)["network"].is_null()) {
            throw std::runtime_error("-addrinfo requires veltrixd server to be running v22.0 and up");
        }
        // One counter for each name in NETWORK_NAMES, set to zero by the braces and indexed by the
        // result of NetworkNameToIndex.
        std::array<uint64_t, std::size(NETWORK_NAMES)> counts{};
        for (const UniValue& node : nodes) {
            const UniValue& network{node["network"]};
            // A network that is missing, is not a string or is not in the table becomes -1, and
            // its address is left out of the counts instead of failing the command.
            const int index{network.is_str() ? NetworkNameToIndex(network.get_str()) : -1};
            if (index >= 0) ++counts[index];
        }
        UniValue known{UniValue::VType::Object};
        uint64_t total{0};
        // Positions 1 to 5 are "ipv4" to "cjdns". The first and last names are counted but neither
        // listed nor added to the total: counts of 2, 10, 5, 3, 0, 0 and 1 give a total of 18, not
        // 21. Reordering NETWORK_NAMES would change which networks appear here.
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

// Sends generatetoaddress and adds the address to the answer, since the server's result does not
// have to repeat it. The address is kept from BuildRequest to HandleReply, so both calls must be
// made on the same object.
class GenerateToAddressRequestHandler : public BaseRequestHandler
{
public:
    UniValue BuildRequest(const std::string&, const std::vector<std::string>& args) override
    {
        // The address is the second argument. at() throws std::out_of_range when fewer than two
        // were given, so the caller has to supply both before it comes here.
        m_address = args.at(1);
        return JSONRPCRequestObj("generatetoaddress", ConvertPositionalArgs("generatetoaddress", args), REQUEST_ID);
    }
    UniValue HandleReply(const UniValue& reply) override
    {
        if (!CheckedReply(reply)["error"].is_null()) return reply;
        UniValue result{UniValue::VType::Object};
        result.push_kv("address", m_address);
        // The server's result is passed on as it is, under "blocks", next to the address.
        result.push_kv("blocks", reply.get_obj()["result"]);
        return ReplyWithResult(std::move(result));
    }

private:
    // Set by BuildRequest and read by HandleReply; empty until then.
    std::string m_address;
};

// ---- -netinfo ----

constexpr std::string_view NETWORK_LABELS[]{"npr", "ipv4", "ipv6", "onion", "i2p", "cjdns", "int"};
// Positions in NETWORK_NAMES and NETWORK_LABELS, which must keep the same order. These two, "npr"
// and "int", get a column in the counts table only when a peer uses them.
constexpr int UNLISTED_NETWORK_IDS[]{0, 6};
// Higher levels are lowered to this one instead of being refused. The help text prints the same
// constant, so the two agree.
constexpr uint8_t NETINFO_MAX_LEVEL{MAX_DETAIL_LEVEL};
constexpr int NETINFO_MIN_SERVER_VERSION{209900};

} // namespace

// Shortens a list of service names to one letter for each: the first letter in lower case, with
// two exceptions. NETWORK_LIMITED would share its "n" with NETWORK, and P2P_V2 is better known by
// its version, so they become "l" and "2". For example NETWORK, WITNESS, NETWORK_LIMITED, P2P_V2
// gives "nwl2". Empty names add nothing, while a value that is not a string makes get_str throw.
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


// Puts inbound peers before outbound ones, because false sorts before true, and orders each group
// by rising minimum ping. A peer without a measured ping carries -1 and so comes first in its
// group. std::sort is not stable, so peers with equal keys may end up in either order.
void SortNetinfoPeers(std::vector<NetinfoPeer>& peers)
{
    std::sort(peers.begin(), peers.end(), [](const NetinfoPeer& a, const NetinfoPeer& b) {
        return std::tie(a.outbound, a.min_ping) < std::tie(b.outbound, b.min_ping);
    });
}

namespace {

// Makes the text dashboard of peers, counts and local addresses. BuildRequest stores the level and
// the outbound filter; HandleReply then makes one pass over the peers to fill the counters, column
// widths and peer list, and the table methods print from those. The counters and the list are not
// reset, so an object is good for a single reply.
class NetinfoRequestHandler : public BaseRequestHandler
{
public:
    // The text is a format string with eight %d, which the eight arguments at its end fill with
    // the highest level. Adding or removing a %d means changing the arguments too, and a literal
    // percent sign would have to be written as %%.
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
            // ToIntegral gives no value for text that is not a whole number or does not fit into 8
            // bits, so "256", "-1" and "x" end in the error, while "255" is accepted and lowered
            // to the highest level.
            const auto level{ToIntegral<uint8_t>(args[0])};
            if (!level) throw std::runtime_error(tinyformat::format("invalid -netinfo level argument: %s\nFor more information, run: veltrix-cli -netinfo help", args[0]));
            m_level = std::min(*level, NETINFO_MAX_LEVEL);
            if (args.size() > 1) {
                // The filter applies to the peers listing, which level 0 does not print, so the
                // combination is refused. This is tested before the spelling of the second
                // argument, so at level 0 the user is told about the level first.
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
        // The ids 0 and 1 are also the positions HandleReply uses to find the peer list and the
        // network information.
        batch.push_back(JSONRPCRequestObj("getpeerinfo", NullUniValue, 0));
        batch.push_back(JSONRPCRequestObj("getnetworkinfo", NullUniValue, 1));
        return batch;
    }

    // Checks both answers and the server's version, gathers the peers, and then joins the parts of
    // the dashboard in printing order: title line, peers listing, counts table, local services at
    // level 0, and local addresses. The peers have to be gathered first because the listing needs
    // the final column widths.
    UniValue HandleReply(const UniValue& batch_in) override
    {
        const std::vector<UniValue> batch{JSONRPCProcessBatchReply(batch_in)};
        // Both answers are needed here, so an error in either one is returned as the reply; the
        // peer list is tested first.
        if (!BatchEntry(batch, 0)["error"].is_null()) return BatchEntry(batch, 0);
        if (!BatchEntry(batch, 1)["error"].is_null()) return BatchEntry(batch, 1);
        const UniValue& peers{BatchEntry(batch, 0)["result"]};
        const UniValue& network{BatchEntry(batch, 1)["result"]};
        if (network["version"].get_int<int32_t>() < NETINFO_MIN_SERVER_VERSION) {
            throw std::runtime_error("-netinfo requires veltrixd server to be running v0.21.0 and up");
        }
        // Read once and handed on to PeersTable, so that the times in all rows are measured from
        // the same moment.
        const int64_t now{GetTime()};
        for (const UniValue& peer : peers.get_values()) {
            const int index{NetworkNameToIndex(peer["network"].get_str())};
            // A peer on a network not in the table has no counter to go to. It is left out of the
            // listing and of the totals as well.
            if (index == -1) continue;
            const bool inbound{peer["inbound"].get_bool()};
            // When the server does not say, the peer is taken to relay transactions, which keeps
            // the "*" mark for those where the answer is a clear no.
            const bool tx_relay{peer["relaytxes"].is_null() ? true : peer["relaytxes"].get_bool()};
            const std::string connection_type{peer["connection_type"].get_str()};
            // Row 0 counts inbound peers, row 1 outbound ones and row 2 both together; column 7
            // adds up the networks within a row. One inbound ipv4 peer therefore raises four
            // counters: [0][1], [0][7], [2][1] and [2][7].
            const int row{inbound ? 0 : 1};
            ++m_counts[row][index];
            ++m_counts[row][7];
            ++m_counts[2][index];
            ++m_counts[2][7];
            if (connection_type == "block-relay-only") ++m_block_relay_count;
            if (connection_type == "manual") ++m_manual_count;
            // Has to come after the counting: the counts table covers inbound peers even when the
            // listing shows outbound ones alone, and at level 0 the peers are counted but not
            // kept.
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
            // Widens the columns to the longest value seen so far. The extra 1 leaves a space
            // between the address and the version. These lines must run before the move into
            // m_peers, which empties the strings of p.
            m_width_address = std::max(m_width_address, p.address.size() + 1);
            m_width_addr_processed = std::max(m_width_addr_processed, ToString(p.addr_processed).size());
            m_width_addr_rate_limited = std::max(m_width_addr_rate_limited, ToString(p.addr_rate_limited).size());
            m_width_age = std::max(m_width_age, p.age.size());
            m_width_id = std::max(m_width_id, ToString(p.id).size());
            m_width_services = std::max(m_width_services, p.services.size());
            // A single peer with a mapped AS number is enough to show the asmap column for the
            // whole listing.
            if (p.mapped_as != 0) m_asmap_seen = true;
            m_peers.push_back(std::move(p));
        }

        // The services stand in the title line as letters when a listing follows, and as full
        // names below the counts table at level 0.
        const std::string services{m_level != 0 ? tinyformat::format(" - services %s", ServiceFlagLetters(network["localservicesnames"])) : ""};
        std::string text{tinyformat::format("%s client %s%s - server %i%s%s\n\n", "Veltrix", FormatFullVersion(), ChainSuffix(),
                                            network["protocolversion"].get_int<int32_t>(), network["subversion"].get_str(), services)};
        // With no peer kept, for instance when the filter removed them all, the listing is left
        // out entirely, header included.
        if (m_level != 0 && !m_peers.empty()) text += PeersTable(now);
        text += CountsTable(network);
        if (m_level == 0) text += tinyformat::format("\n\nLocal services: %s", LocalServicesText(network["localservicesnames"]));
        text += "\n\nLocal addresses";
        const UniValue& local{network["localaddresses"]};
        if (local.empty()) {
            text += ": n/a\n";
        } else {
            // A first pass finds the longest address, plus one for a gap, so that the ports line
            // up in the second.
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
        // Reached only for a value that none of the cases above names; it gives the function a
        // return on every path.
        return "";
    }

    // Gives the services in readable form: NETWORK and COMPACT_FILTERS become "network, compact
    // filters". The names are joined first and the result is changed character by character, which
    // leaves the separators as they are.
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

    // Turns seconds into whole milliseconds, so 0.0126 gives "13". The -1 of an unknown ping gives
    // an empty cell. A value above 999999 ms becomes "-", because more digits would fill the 7
    // characters of the column and run into its neighbor.
    static std::string PingText(double seconds)
    {
        if (seconds < 0) return "";
        const double ms{std::round(seconds * 1000)};
        if (ms > 999999) return "-";
        return ToString(static_cast<int64_t>(ms));
    }

    // Shortens the server's connection types to fit a column of 6 characters. A type not known
    // here gives an empty label, so newer kinds of connections still get a row.
    static std::string TypeLabel(const std::string& type)
    {
        if (type == "outbound-full-relay") return "full";
        if (type == "block-relay-only") return "block";
        if (type == "manual" || type == "feeler") return type;
        if (type == "addr-fetch") return "addr";
        if (type == "private-broadcast") return "priv";
        return "";
    }

    // Prints the header, one row for each kept peer and a last line with the units. It sorts
    // m_peers in place and relies on the widths HandleReply collected. The three formats describe
    // the same columns, so a change to the width or order of one has to be made in the others.
    std::string PeersTable(int64_t now)
    {
        SortNetinfoPeers(m_peers);
        const bool with_address{m_level == 2 || m_level == 4};
        const bool with_version{m_level == 3 || m_level == 4};
        // With a width of 0 and an empty text the address column disappears, so one format serves
        // the levels with and without addresses.
        const int address_width{with_address ? static_cast<int>(m_width_address) : 0};
        std::string text{tinyformat::format("<->   type   net %*s  v  mping   ping send recv  txn  blk  hb %*s%*s%*s ",
                                            static_cast<int>(m_width_services), "serv", static_cast<int>(m_width_addr_processed), "addrp",
                                            static_cast<int>(m_width_addr_rate_limited), "addrl", static_cast<int>(m_width_age), "age")};
        // Seven characters, matching the width of 7 that the rows use for the AS number. Without
        // an AS number in the data both are left out, the rows doing so with width 0.
        if (m_asmap_seen) text += " asmap ";
        text += tinyformat::format("%*s %-*s%s\n", static_cast<int>(m_width_id), "id", address_width, with_address ? "address" : "",
                                   with_version ? "version" : "");
        for (const NetinfoPeer& p : m_peers) {
            const std::string version{with_version && p.subversion != "0" ? ToString(p.version) + p.subversion : ""};
            // Keeps the digit of a two-character transport name, so "v2" is shown as "2". Other
            // values, such as one for a version not settled yet, are shown as a blank.
            const std::string v{p.transport.size() == 2 && p.transport[0] == 'v' ? std::string{p.transport[1]} : " "};
            // Blank cells carry meaning here: a time of 0 prints nothing, except that the
            // transaction cell shows "*" for a peer without transaction relay. Likewise a count of
            // 0 processed addresses shows "." when address relay is off. The send and receive
            // times are in seconds; the transaction and block times are divided by 60 and cut, so
            // 150 seconds show as 2 minutes.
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
        // The units below the columns. The two variable widths, services and age, are repeated
        // here so that the labels stay under their numbers.
        text += tinyformat::format("                %*s         ms     ms  sec  sec  min  min                %*s\n\n",
                                   static_cast<int>(m_width_services), "", static_cast<int>(m_width_age), "min");
        return text;
    }

    // Prints the rows "in", "out" and "total" from m_counts. The columns are chosen first and
    // remembered by index, so the heading and the rows use the same networks in the same order.
    // The totals come from column 7 and include peers whose network has no column, so they can be
    // larger than the sum of the numbers shown.
    std::string CountsTable(const UniValue& network)
    {
        std::string text{"     "};
        std::vector<int> columns;
        for (const UniValue& net : network["networks"].get_values()) {
            // A network the node cannot reach gets no column, and neither does one whose name is
            // not in NETWORK_NAMES, for which there is no counter.
            if (!net["reachable"].get_bool()) continue;
            const int index{NetworkNameToIndex(net["name"].get_str())};
            if (index == -1) continue;
            text += tinyformat::format("%8s", net["name"].get_str());
            columns.push_back(index);
        }
        for (const int index : UNLISTED_NETWORK_IDS) {
            // Row 2 holds both directions, so one peer of either kind is enough to bring up the
            // column.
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
            // The block relay and manual numbers stand in the "out" row alone. The manual one is
            // printed under the same condition as its heading, or the number would have no title
            // above it.
            if (row == 1) {
                text += tinyformat::format("   %5i", int{m_block_relay_count});
                if (m_manual_count != 0) text += tinyformat::format("   %5i", int{m_manual_count});
            }
        }
        return text;
    }

    // First index: in, out, both. Second index: a position in NETWORK_NAMES, with 7 for the sum
    // over the networks. An eighth network name would collide with that sum unless the array grows
    // and the 7 moves.
    std::array<std::array<uint16_t, 8>, 3> m_counts{};
    uint8_t m_block_relay_count{0};
    uint8_t m_manual_count{0};
    // Stays 0 when no argument is given, which shows the counts and local addresses without a
    // listing.
    uint8_t m_level{0};
    bool m_outbound_only{false};
    bool m_asmap_seen{false};
    size_t m_width_address{0};
    // The widths from here on start at values that leave room for the column titles, such as
    // "addrp" with 5 characters and "id" with 2, and HandleReply only ever raises them.
    size_t m_width_addr_processed{5};
    size_t m_width_addr_rate_limited{6};
    size_t m_width_age{5};
    size_t m_width_id{2};
    size_t m_width_services{6};
    // Holds the peers to be listed, after the filter and not the full set; m_counts has the full
    // numbers.
    std::vector<NetinfoPeer> m_peers;
};

} // namespace

// The handler classes are local to this source file, so these functions are the way to create
// them. The caller owns the object it gets and works through the base class.
std::unique_ptr<BaseRequestHandler> MakeDefaultRequestHandler() { return std::make_unique<DefaultRequestHandler>(); }
std::unique_ptr<BaseRequestHandler> MakeGetinfoRequestHandler() { return std::make_unique<GetinfoRequestHandler>(); }
std::unique_ptr<BaseRequestHandler> MakeAddrinfoRequestHandler() { return std::make_unique<AddrinfoRequestHandler>(); }
std::unique_ptr<BaseRequestHandler> MakeGenerateToAddressRequestHandler() { return std::make_unique<GenerateToAddressRequestHandler>(); }
std::unique_ptr<BaseRequestHandler> MakeNetinfoRequestHandler() { return std::make_unique<NetinfoRequestHandler>(); }
std::string NetinfoHelpText() { return NetinfoRequestHandler::HelpText(); }

// The text of a member as received: strings and numbers as written, true as
// "1", everything else empty.
static std::string ValueText(const UniValue& v)
{
    if (v.is_str() || v.is_num()) return v.get_val_str();
    if (v.is_bool()) return v.get_bool() ? "1" : "";
    return "";
}

// Replaces the merged -getinfo result by its text.
void PrintGetinfoResult(UniValue& result)
{
    // A result that carries an error is left unchanged, so the caller can still report it.
    if (!result["error"].is_null()) return;

    // The color strings stay empty unless colors are on, so the format calls below can put them in
    // unconditionally.
    std::string RESET, GREEN, BLUE, YELLOW, MAGENTA, CYAN;
    bool colors{StdoutIsTerminal()};
    // The option has the last word: "always" and "never" override the terminal test, "auto" keeps
    // its outcome, and other values throw before any text is built.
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
    // get_real throws if the progress is missing or is not a number, unlike the members read
    // through ValueText, which turn into empty text.
    const double progress{result["verificationprogress"].get_real()};
    std::string bar;
    // Draws a bar in steps of 5 percent, and both parts round a started step up. Progress 0.5
    // gives 10 dark and 10 light marks; 0.42 gives 9 and 12, as 8.4 and 11.6 are rounded up. From
    // 0.99 on the bar is dropped, and a negative progress gets just the space.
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

    // Groups the networks by proxy in the order the proxies first appear. A vector of pairs is
    // used because a map would sort them. With proxy P for ipv4 and ipv6 and Q for onion, the line
    // reads "P (ipv4, ipv6), Q (onion)".
    std::vector<std::pair<std::string, std::vector<std::string>>> proxies;
    const UniValue& networks{result["networks"]};
    if (networks.is_array()) {
        for (const UniValue& network : networks.get_values()) {
            const std::string proxy{ValueText(network["proxy"])};
            if (proxy.empty()) continue;
            auto it{std::find_if(proxies.begin(), proxies.end(), [&](const auto& p) { return p.first == proxy; })};
            // The iterator is taken anew from insert, since growing the vector may move its
            // elements and would leave the old one invalid.
            if (it == proxies.end()) it = proxies.insert(proxies.end(), {proxy, {}});
            it->second.push_back(ValueText(network["name"]));
        }
    }
    std::vector<std::string> entries;
    for (const auto& [proxy, names] : proxies) entries.push_back(tinyformat::format("%s (%s)", proxy, JoinTexts(names, ", ")));
    text += tinyformat::format("Proxies: %s\n", entries.empty() ? "n/a" : JoinTexts(entries, ", "));
    text += tinyformat::format("Min tx relay fee rate (%s/kvB): %s\n\n", CURRENCY_UNIT, ValueText(result["relayfee"]));

    // The presence of the key is what counts: the merge in HandleReply adds it only when wallet
    // information arrived.
    if (!result["has_wallet"].is_null()) {
        const std::string name{ValueText(result["walletname"])};
        // A wallet may have an empty name, which is shown as a pair of quotes so that the line
        // does not look cut off.
        text += tinyformat::format("%sWallet: %s%s\n", MAGENTA, name.empty() ? "\"\"" : name, RESET);
        text += tinyformat::format("Keypool size: %s\n", ValueText(result["keypoolsize"]));
        if (!result["unlocked_until"].is_null()) text += tinyformat::format("Unlocked until: %s\n", ValueText(result["unlocked_until"]));
    }
    if (!result["balance"].is_null()) text += tinyformat::format("%sBalance:%s %s\n\n", CYAN, RESET, ValueText(result["balance"]));
    const UniValue& balances{result["balances"]};
    if (!balances.is_null()) {
        text += tinyformat::format("%sBalances%s\n", CYAN, RESET);
        // Values are right-aligned to the longest one, with at least 10 characters, and the names
        // follow. Keys and values are parallel lists in an object, so the same index gives a name
        // and its balance.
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
    // Has to be the last step: set_str replaces the object with the text, after which references
    // into it, such as connections and networks, are no longer valid.
    result.set_str(text);
}

