/*
 * Checks the text the command-line client prints for -getinfo and -netinfo, and which replies its
 * request handlers take. JSON, written inline or read from fixtures, goes to a printer or a
 * handler, and the resulting text is compared as a whole or by telling fragments. Two pieces of
 * process-wide state matter: the -color option in g_args, which the getinfo helper sets on each
 * call, and the mock clock, which the dashboard fixture sets and resets around its tests. A
 * dashboard handler gets its words through BuildRequest, so that call has to come before
 * HandleReply.
 */
#include <cli_handlers.h>

#include <common/args.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string ReadFixture(const std::string& name)
{
    // Binary mode keeps the bytes as stored, because the golden texts are compared byte for byte,
    // line feeds included.
    std::ifstream file{std::string{VELTRIX_TEST_DATA_DIR} + "/cli/" + name, std::ios::binary};
    if (!file) throw std::runtime_error("missing fixture " + name);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Throws rather than asserting, since gtest's fatal assertions need a function that returns void;
// a broken literal then fails the test instead of passing on as a null value.
UniValue ParseJson(const std::string& text)
{
    UniValue value;
    if (!value.read(text)) throw std::runtime_error("bad JSON fixture");
    return value;
}

// ---- -getinfo text ----

std::string GetinfoText(UniValue result, const std::string& color = "never")
{
    // g_args outlives the test, so the colour is set on each call and no value left by an earlier
    // test leaks in. The printer replaces the object it is given with a string; taking result by
    // value lets a caller print the same object several times.
    g_args.ForceSetArg("-color", color);
    PrintGetinfoResult(result);
    return result.get_str();
}

// The %s is a marker that WithProgress replaces, not a printf format. Tests add members with
// push_kv, which overwrites a key that is already there, such as "networks" or "warnings".
constexpr const char* BASE_RESULT{R"({"version": 310001, "blocks": 7, "headers": 8, "verificationprogress": %s,
    "timeoffset": -3, "connections": {"in": 1, "out": 2, "total": 3}, "networks": [], "difficulty": 4.656542373906925e-10,
    "chain": "regtest", "relayfee": 0.00001000, "warnings": ""})"};

std::string WithProgress(const std::string& progress)
{
    std::string json{BASE_RESULT};
    // The text goes in unquoted, so the caller decides the JSON type: 0.5 becomes a number, and
    // "0.5" with its own quotes becomes a string.
    json.replace(json.find("%s"), 2, progress);
    return json;
}

TEST(GetinfoText, ProgressBar)
{
    // Each mark takes several bytes in UTF-8, so a bar is built by repeating strings; the fill
    // constructor of std::string repeats only a single char.
    const std::string medium{"\u2592"}, light{"\u2591"};
    auto repeat = [](const std::string& s, int n) { std::string out; while (n-- > 0) out += s; return out; };
    struct Case {
        const char* progress;
        int medium, light; // -1: no bar and no space
        const char* percent;
    };
    // Counts follow the double quotients: 0.7 / 0.05 is just below 14 and
    // (1 - 0.7) / 0.05 just above 6, so 14 and 7 marks.
    const Case cases[]{
        {"0.5", 10, 10, "50.0000"}, {"0.123", 3, 18, "12.3000"}, {"0.7", 14, 7, "70.0000"},
        {"0.95", 19, 2, "95.0000"}, {"0.995", -1, -1, "99.5000"}, {"1.0", -1, -1, "100.0000"},
        {"0", 0, 20, "0.0000"}, {"-0.5", 0, 0, "-50.0000"},
    };
    for (const Case& c : cases) {
        // The trailing space belongs to the second branch of the conditional. A count of -1
        // therefore expects neither bar nor space, while the 0 and 0 of the -0.5 case still expect
        // the space. The counts round up: 0.123 / 0.05 is 2.46, giving 3 medium marks, and 0.877 /
        // 0.05 is 17.54, giving 18 light ones.
        const std::string bar{c.medium < 0 ? "" : repeat(medium, c.medium) + repeat(light, c.light) + " "};
        // The label in front and the percent sign with its line feed behind pin the whole line, so
        // one mark too many or too few breaks the match.
        EXPECT_NE(GetinfoText(ParseJson(WithProgress(c.progress))).find("\nVerification progress: " + bar + c.percent + "%\n"),
                  std::string::npos)
            << c.progress;
    }
    // The progress must be a JSON number; the same digits as a string are refused.
    EXPECT_THROW(GetinfoText(ParseJson(WithProgress("\"0.5\""))), std::runtime_error);
}

TEST(GetinfoText, WholeTextWithWalletBalancesAndProxies)
{
    UniValue result{ParseJson(WithProgress("1"))};
    // Proxies are grouped by address in order of first appearance, so onion joins ipv4 although
    // ipv6 stands between them. A network with an empty proxy, or with no proxy member, is left
    // out.
    result.push_kv("networks", ParseJson(R"([{"name": "ipv4", "proxy": "127.0.0.1:9050"}, {"name": "ipv6", "proxy": ""},
        {"name": "onion", "proxy": "127.0.0.1:9050"}, {"name": "i2p", "proxy": "127.0.0.1:7656"}, {"name": "cjdns"}])"));
    result.push_kv("has_wallet", true);
    result.push_kv("walletname", "");
    result.push_kv("keypoolsize", 1000);
    // The line depends on the member being present, not on its value: 0 is still printed.
    result.push_kv("unlocked_until", 0);
    // Parsed from text so that the number keeps its digits; the trailing zeros of 12.50000000
    // would be lost on the way through a double.
    result.push_kv("balance", ParseJson("[12.50000000]")[0]);
    // The widest balance sets the column: 12345.67890000 has 14 characters, so 1.00000000 with its
    // 10 gets four spaces in front. The empty wallet name shows as a pair of quotes.
    result.push_kv("balances", ParseJson(R"({"": 1.00000000, "big": 12345.67890000})"));
    result.push_kv("warnings", "Unknown new rules activated");
    // Comparing the whole text also fixes the order of the blocks, the blank lines between them
    // and the absence of a line feed at the end.
    EXPECT_EQ(GetinfoText(result),
              "Chain: regtest\n"
              "Blocks: 7\n"
              "Headers: 8\n"
              "Verification progress: 100.0000%\n"
              "Difficulty: 4.656542373906925e-10\n"
              "\n"
              "Network: in 1, out 2, total 3\n"
              "Version: 310001\n"
              "Time offset (s): -3\n"
              "Proxies: 127.0.0.1:9050 (ipv4, onion), 127.0.0.1:7656 (i2p)\n"
              "Min tx relay fee rate (VTR/kvB): 0.00001000\n"
              "\n"
              "Wallet: \"\"\n"
              "Keypool size: 1000\n"
              "Unlocked until: 0\n"
              "Balance: 12.50000000\n"
              "\n"
              "Balances\n"
              "    1.00000000 \"\"\n"
              "12345.67890000 big\n"
              "\n"
              "Warnings: Unknown new rules activated");
}

TEST(GetinfoText, BalancesColumnAndOptionalLines)
{
    struct Case {
        const char* balances;
        const char* lines;
    };
    // The expected lines carry the padding: 1.5 has three characters and gets seven spaces to
    // reach the minimum width. An empty object still prints the heading, with no rows under it.
    const Case cases[]{
        // Ten-character balances keep the minimum width of 10.
        {R"({"w1": 0.00000000, "": 5.00000000})", "0.00000000 w1\n5.00000000 \"\"\n"},
        {R"({"a": 1.5})", "       1.5 a\n"},
        {R"({"": 1.00000000, "w": 12345.67890000})", "    1.00000000 \"\"\n12345.67890000 w\n"},
        {R"({})", ""},
    };
    for (const Case& c : cases) {
        UniValue result{ParseJson(WithProgress("1"))};
        result.push_kv("balances", ParseJson(c.balances));
        EXPECT_NE(GetinfoText(result).find("\n\nBalances\n" + std::string{c.lines} + "\nWarnings: (none)"), std::string::npos) << c.balances;
    }
    // Without a wallet: no wallet, balance or balances lines, and no proxies.
    const std::string bare{GetinfoText(ParseJson(WithProgress("1")))};
    EXPECT_NE(bare.find("\nProxies: n/a\nMin tx relay fee rate (VTR/kvB): 0.00001000\n\nWarnings: (none)"), std::string::npos) << bare;
    EXPECT_EQ(bare.find("Wallet"), std::string::npos);
    // "Balance" is also the start of "Balances", so this one search rules out both.
    EXPECT_EQ(bare.find("Balance"), std::string::npos);
    // A named wallet, without unlocked_until.
    UniValue named{ParseJson(WithProgress("1"))};
    named.push_kv("has_wallet", true);
    named.push_kv("walletname", "hot");
    named.push_kv("keypoolsize", 3);
    // The fragment runs straight from the keypool size to the warnings, so it fails if an
    // "Unlocked until" line appears between them. No blank line is expected there, unlike in the
    // text without a wallet above.
    EXPECT_NE(GetinfoText(named).find("\n\nWallet: hot\nKeypool size: 3\nWarnings: (none)"), std::string::npos);
}

TEST(GetinfoText, Colours)
{
    UniValue result{ParseJson(WithProgress("1"))};
    result.push_kv("has_wallet", true);
    result.push_kv("walletname", "w");
    result.push_kv("balance", 1);
    result.push_kv("balances", ParseJson(R"({"w": 1})"));
    const std::string text{GetinfoText(result, "always")};
    // The escapes are the standard terminal colour codes, and 0 resets them. The chain, network
    // and wallet lines are expected coloured to their end, while for the balance and the warnings
    // only the label is, with the value after the reset.
    for (const char* line : {"\x1b[34mChain: regtest\x1b[0m\n", "\n\x1b[32mNetwork: in 1, out 2, total 3\x1b[0m\n",
                             "\n\x1b[35mWallet: w\x1b[0m\n", "\n\x1b[36mBalance:\x1b[0m 1\n", "\n\x1b[36mBalances\x1b[0m\n",
                             "\n\x1b[33mWarnings:\x1b[0m (none)"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // A single escape byte anywhere would fail this, so it covers the lines not listed above too.
    EXPECT_EQ(GetinfoText(result, "never").find('\x1b'), std::string::npos);
    // Under the test runner standard output is not a terminal.
    if (!isatty(1)) {
        EXPECT_EQ(GetinfoText(result, "auto").find('\x1b'), std::string::npos);
    }
    try {
        GetinfoText(result, "yes");
        // Without this, a call that does not throw would let the test pass.
        ADD_FAILURE() << "a bad -color value was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid value for -color option. Valid values: always, auto, never.");
    }
}

TEST(GetinfoText, ErrorObjectStaysUnchanged)
{
    // Not even a bad -color value is looked at.
    UniValue result{ParseJson(R"({"result": null, "error": {"code": -1, "message": "m"}, "id": 1})")};
    const std::string before{result.write()};
    g_args.ForceSetArg("-color", "bad");
    // Called directly, not through GetinfoText: the result stays an object here, and reading it as
    // a string would throw.
    PrintGetinfoResult(result);
    EXPECT_EQ(result.write(), before);
}

// ---- -netinfo ----

NetinfoPeer Peer(bool outbound, double min_ping, int32_t id)
{
    // The braces zero the members not set below. The address is derived from the id so that the
    // sort test can tell whether a record moved as a whole.
    NetinfoPeer p{};
    p.address = "peer" + std::to_string(id);
    p.outbound = outbound;
    p.min_ping = min_ping;
    p.id = id;
    return p;
}

TEST(Netinfo, SortPeers)
{
    // Inbound peers come first, and within each direction the smaller minimum ping leads. The ping
    // of -1 takes part as an ordinary number, so peer 3 precedes peer 2 with 0.3; among the
    // outbound ones 0.05 precedes 0.1.
    std::vector<NetinfoPeer> peers{Peer(true, 0.1, 1), Peer(false, 0.3, 2), Peer(false, -1, 3), Peer(true, 0.05, 4)};
    SortNetinfoPeers(peers);
    std::vector<int32_t> ids;
    for (const NetinfoPeer& p : peers) {
        ids.push_back(p.id);
        EXPECT_EQ(p.address, "peer" + std::to_string(p.id)); // whole records move
    }
    EXPECT_EQ(ids, (std::vector<int32_t>{3, 2, 4, 1}));
}

TEST(Netinfo, ServiceLettersAndNetworkIndex)
{
    struct Case {
        const char* names;
        const char* letters;
    };
    // A name gives its first character in lower case, with two exceptions seen here:
    // NETWORK_LIMITED gives l, which keeps it apart from NETWORK, and P2P_V2 gives 2. P2P_V3 has
    // no such exception and gives p.
    for (const Case& c : {Case{R"(["NETWORK", "WITNESS", "NETWORK_LIMITED", "P2P_V2"])", "nwl2"},
                          Case{R"(["BLOOM", "COMPACT_FILTERS", "UNKNOWN[1 << 12]"])", "bcu"},
                          Case{R"(["network", "9X", "P2P_V3"])", "n9p"}, Case{"[]", ""}}) {
        EXPECT_EQ(ServiceFlagLetters(ParseJson(c.names)), c.letters) << c.names;
    }
    EXPECT_THROW(ServiceFlagLetters(ParseJson("[1]")), std::runtime_error);
    EXPECT_EQ(NetworkNameToIndex("not_publicly_routable"), 0);
    EXPECT_EQ(NetworkNameToIndex("cjdns"), 5);
    EXPECT_EQ(NetworkNameToIndex("internal"), 6);
    // The match is exact: a different case, a trailing space or an empty name gives -1, not a near
    // match.
    EXPECT_EQ(NetworkNameToIndex("IPv4"), -1);
    EXPECT_EQ(NetworkNameToIndex("ipv4 "), -1);
    EXPECT_EQ(NetworkNameToIndex(""), -1);
}

// Freezes the clock for the dashboard tests, because the dashboard shows ages counted from the
// current time and the golden texts would otherwise change with every run.
class NetinfoDashboard : public ::testing::Test
{
protected:
    // The peers' times in the fixtures are relative to this second.
    void SetUp() override { SetMockTime(1700000000); }
    // Zero switches the mock off, so that later tests in the same process see the real clock
    // again.
    void TearDown() override { SetMockTime(0); }

    // Runs one full exchange with a new handler and returns the rendered text. The peers answer
    // request 0 and the network answers request 1. Errors thrown by the handler pass through to
    // the caller, which BadAnswers relies on.
    static std::string Dashboard(const UniValue& peers, const UniValue& network, const std::vector<std::string>& words)
    {
        auto handler{MakeNetinfoRequestHandler()};
        handler->BuildRequest("", words);
        // Answered out of order; the handler puts the replies back by id.
        UniValue first{ParseJson(R"({"error": null, "id": 1})")}, second{ParseJson(R"({"error": null, "id": 0})")};
        first.push_kv("result", network);
        second.push_kv("result", peers);
        UniValue answer{UniValue::VType::Array};
        answer.push_back(first);
        answer.push_back(second);
        const UniValue reply{handler->HandleReply(answer)};
        // EXPECT and not ASSERT, because a fatal assertion does not compile in a function that
        // returns a string.
        EXPECT_TRUE(reply["error"].is_null());
        EXPECT_EQ(reply["id"].get_int<int>(), 1);
        return reply["result"].get_str();
    }
};

TEST_F(NetinfoDashboard, GoldenTexts)
{
    // Six peers: one inbound on "internal" without a ping, one inbound on
    // ipv4 with pings of 62.5 and 187.5 ms (rounded away from zero), a
    // manual peer that never pinged and relays nothing, a full-relay peer
    // with AS 4200000000 (above 2^31), a block-relay peer on a loopback
    // address with pings of 1000.5 s and 999.9995 s (both shown as "-"), and
    // one on an unknown network that is neither counted nor listed.
    const UniValue peers{ParseJson(ReadFixture("netinfo_peers.json"))};
    const UniValue network{ParseJson(ReadFixture("netinfo_network.json"))};
    struct Case {
        std::vector<std::string> words;
        const char* golden;
    };
    // No word means level 0, and 255 gives the same text as 4. "o" is short for "outonly", and a
    // word after it changes nothing.
    const Case cases[]{
        {{}, "netinfo_level0.txt"},
        {{"0"}, "netinfo_level0.txt"},
        {{"1"}, "netinfo_level1.txt"},
        {{"2"}, "netinfo_level2.txt"},
        {{"3"}, "netinfo_level3.txt"},
        {{"4"}, "netinfo_level4.txt"},
        {{"255"}, "netinfo_level4.txt"},
        {{"4", "outonly"}, "netinfo_level4_outonly.txt"},
        {{"4", "o", "ignored"}, "netinfo_level4_outonly.txt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Dashboard(peers, network, c.words), ReadFixture(c.golden)) << c.golden;
    }
}

TEST_F(NetinfoDashboard, WithoutAsmapOrLocalAddresses)
{
    // One inbound peer only: no asmap column, no npr, int or manual columns,
    // and the local addresses read "n/a".
    const UniValue peers{ParseJson(ReadFixture("netinfo_peers.json"))};
    UniValue one{UniValue::VType::Array};
    one.push_back(peers[0]);
    UniValue network{ParseJson(ReadFixture("netinfo_network.json"))};
    // Replaces the fixture's list with an empty one; only the local copy changes.
    network.push_kv("localaddresses", UniValue{UniValue::VType::Array});
    EXPECT_EQ(Dashboard(one, network, {"1"}), ReadFixture("netinfo_plain_level1.txt"));
    // Outbound only on a node with only inbound peers: no listing at all,
    // but the counts still hold the inbound peer.
    const std::string outonly{Dashboard(one, network, {"2", "outonly"})};
    EXPECT_EQ(outonly.find("<->"), std::string::npos);
    // The line feeds on both sides pin the full row, so an additional column would break the
    // match.
    EXPECT_NE(outonly.find("\nin          1       0       0       1\n"), std::string::npos) << outonly;
}

TEST(Netinfo, HelpText)
{
    // Its 94 lines, each ended by a line feed.
    EXPECT_EQ(NetinfoHelpText(), ReadFixture("netinfo_help.txt"));
}

TEST_F(NetinfoDashboard, BadAnswers)
{
    const UniValue network{ParseJson(ReadFixture("netinfo_network.json"))};
    struct Case {
        const char* peer;
        const char* error; // prefix
    };
    // The last AS number is 2^32, one more than an unsigned 32-bit value can hold. That peer
    // carries a full set of members, so the refusal comes from the number and not from a gap.
    const Case cases[]{
        // A required member missing or of the wrong type fails the dashboard.
        {R"({"network": "ipv4", "inbound": true})", "JSON value of type null is not of expected type string"},
        {R"({"network": 4})", "JSON value of type number is not of expected type string"},
        // Above the unsigned 32-bit range an AS number is refused.
        {R"({"id": 1, "addr": "a", "subver": "", "version": 1, "connection_type": "inbound", "network": "ipv4",
             "inbound": true, "conntime": 0, "servicesnames": [], "lastsend": 0, "lastrecv": 0, "last_transaction": 0,
             "last_block": 0, "bip152_hb_to": false, "bip152_hb_from": false, "mapped_as": 4294967296})",
         "JSON integer out of range"},
    };
    for (const Case& c : cases) {
        UniValue peers{UniValue::VType::Array};
        peers.push_back(ParseJson(c.peer));
        try {
            Dashboard(peers, network, {"1"});
            ADD_FAILURE() << c.peer;
        } catch (const std::runtime_error& e) {
            // rfind with position 0 looks only at the start of the message, so this is a prefix
            // test that leaves the rest of the wording free.
            EXPECT_EQ(std::string{e.what()}.rfind(c.error, 0), 0U) << e.what();
        }
    }
    UniValue old{network};
    old.push_kv("version", 209899);
    try {
        // The peer list is empty, so nothing but the server version can cause the refusal.
        Dashboard(UniValue{UniValue::VType::Array}, old, {});
        ADD_FAILURE() << "an old server was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "-netinfo requires veltrixd server to be running v0.21.0 and up");
    }
}

// Every single-request handler takes only a reply to its request: a result
// or an error, and the request's id (or, with an error, a null one).
TEST(SingleReplies, ShapeAndId)
{
    struct Case {
        const char* reply;
        const char* error; // empty: taken
    };
    // A missing id counts as null, and an empty error object counts as an error, which is why the
    // fourth reply is taken. An error does not excuse a wrong id: [1] is refused, and the message
    // shows it as JSON.
    const Case cases[]{
        {R"({"result": [], "error": null, "id": 1})", ""},
        {R"({"jsonrpc": "2.0", "result": [], "id": 1})", ""},
        {R"({"jsonrpc": "2.0", "error": {"code": -32700, "message": "Parse error"}, "id": null})", ""},
        {R"({"error": {}})", ""},
        {R"({"id": 1})", "The server's reply has neither a result nor an error"},
        {R"({"result": [], "error": null, "id": 2})", "The server's reply has the id 2, not the request's id 1"},
        {R"({"result": [], "error": null})", "The server's reply has the id null, not the request's id 1"},
        {R"({"result": null, "error": {"code": -1}, "id": [1]})", "The server's reply has the id [1], not the request's id 1"},
    };
    for (int which = 0; which < 3; ++which) {
        for (const Case& c : cases) {
            // A new handler for each reply, so that no state carries over from one case to the
            // next.
            const auto handler{which == 0 ? MakeDefaultRequestHandler()
                               : which == 1 ? MakeAddrinfoRequestHandler()
                                            : MakeGenerateToAddressRequestHandler()};
            // Only this handler is given its arguments first, a block count and an address; the
            // other two are tried without a BuildRequest call.
            if (which == 2) handler->BuildRequest("", {"1", "bcrt1qaddress"});
            try {
                handler->HandleReply(ParseJson(c.reply));
                // Reached when the reply was taken. It fails if the case names an error, just as
                // the comparison below fails if a good reply was refused.
                EXPECT_STREQ("", c.error) << which << " " << c.reply;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.error) << which << " " << c.reply;
            }
        }
    }
}

} // namespace
