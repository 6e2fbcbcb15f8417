// The network command table in-process: the failures of a node that lacks a
// component, and the argument checks that come before the component lookup.
#include <addrman.h>
#include <addrman_impl.h>
#include <chainparams.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <protocol.h>
#include <util/time.h>
#include <node/context.h>
#include <rpc/register.h>
#include <rpc/server.h>

#include <gtest/gtest.h>

#include <node/rpc_call.h>
#include <lib/hex.h>

#include <any>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using rpctest::Error;

const std::string NO_CONTEXT{"Node context not found"};
const std::string NO_P2P{"Error: Peer-to-peer functionality missing or disabled"};
const std::string NO_ADDRMAN{"Error: Address manager functionality missing or disabled"};

class NetRpcConnTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        SelectParams(ChainType::REGTEST);
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    }
    void SetUp() override { RegisterNetRPCCommands(table); }

    CRPCTable table;
    NetGroupManager netgroup{NetGroupManager::NoAsmap()};
};

struct MissingCase {
    const char* method;
    const char* params;
    int code;
    const std::string* message;
};

// Every command without a context, and without the component it needs
// first; the argument checks that run before the lookup win over both.
TEST_F(NetRpcConnTest, MissingComponentsAndTheChecksBeforeThem)
{
    const MissingCase no_context[]{
        {"addnode", R"(["1.2.3.4", "add"])", -32603, &NO_CONTEXT},
        {"disconnectnode", R"(["1.2.3.4"])", -32603, &NO_CONTEXT},
        {"getaddednodeinfo", "[]", -32603, &NO_CONTEXT},
        {"getnodeaddresses", "[]", -32603, &NO_CONTEXT},
        {"getaddrmaninfo", "[]", -32603, &NO_CONTEXT},
        {"getrawaddrman", "[]", -32603, &NO_CONTEXT},
        {"addpeeraddress", R"(["5.6.7.8", 555])", -32603, &NO_CONTEXT},
        {"addconnection", R"(["1.2.3.4:1", "feeler", false])", -32603, &NO_CONTEXT},
        {"sendmsgtopeer", R"([0, "ping", ""])", -32603, &NO_CONTEXT},
    };
    for (const MissingCase& c : no_context) {
        EXPECT_EQ(Error(table, c.method, c.params, std::any{}), std::make_pair(c.code, *c.message)) << c.method;
    }

    node::NodeContext empty;
    const MissingCase no_component[]{
        {"addnode", R"(["1.2.3.4", "onetry"])", -31, &NO_P2P},
        {"disconnectnode", R"(["", 1])", -31, &NO_P2P},
        {"getaddednodeinfo", R"(["x"])", -31, &NO_P2P},
        {"getnodeaddresses", "[-1]", -31, &NO_P2P},
        {"addconnection", R"(["1.2.3.4:1", " feeler ", true])", -31, &NO_P2P},
        {"sendmsgtopeer", R"([0, "ping", ""])", -31, &NO_P2P},
        {"getaddrmaninfo", "[]", -31, &NO_ADDRMAN},
        {"getrawaddrman", "[]", -31, &NO_ADDRMAN},
        {"addpeeraddress", R"(["5.6.7.8", 555])", -31, &NO_ADDRMAN},
    };
    for (const MissingCase& c : no_component) {
        EXPECT_EQ(Error(table, c.method, c.params, &empty), std::make_pair(c.code, *c.message)) << c.method;
    }

    // An address book without a connection manager: getrawaddrman still
    // needs the latter, the other address-book commands do not.
    empty.addrman = std::make_unique<AddrMan>(netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0);
    EXPECT_EQ(Error(table, "getrawaddrman", "[]", &empty), std::make_pair(-31, NO_P2P));
    EXPECT_EQ(Error(table, "getaddrmaninfo", "[]", &empty).first, 0);
    EXPECT_EQ(empty.addrman->Size(), 0u);

    // Checks that come before the lookup, on a context without anything.
    const auto bad_command{Error(table, "addnode", R"(["1.2.3.4", "ADD"])", std::any{})};
    EXPECT_EQ(bad_command.first, -1);
    EXPECT_EQ(bad_command.second.rfind("addnode \"node\" \"command\"", 0), 0u) << bad_command.second;
    const auto bad_type{Error(table, "addconnection", R"(["1.2.3.4:1", "manual", false])", std::any{})};
    EXPECT_EQ(bad_type.first, -8);
    EXPECT_EQ(bad_type.second.rfind("addconnection \"address\"", 0), 0u) << bad_type.second;
    EXPECT_EQ(Error(table, "sendmsgtopeer", R"([0, "abcdefghijklm", ""])", std::any{}),
              std::make_pair(-8, std::string{"Error: msg_type too long, max length is 12"}));
    EXPECT_EQ(Error(table, "sendmsgtopeer", R"([0, "ping", "zz"])", std::any{}),
              std::make_pair(-8, std::string{"Error parsing input for msg"}));
}

// addconnection refuses every other network before it reads an argument.
TEST_F(NetRpcConnTest, AddConnectionOnlyOnRegtest)
{
    SelectParams(ChainType::SIGNET);
    const auto err{Error(table, "addconnection", R"(["", "nonsense", true])", std::any{})};
    SelectParams(ChainType::REGTEST);
    EXPECT_EQ(err, std::make_pair(-1, std::string{"addconnection is for regression testing (-regtest mode) only."}));
}

// With an asmap, an entry's members are in their fixed order: mapped_as
// right after the address and source_mapped_as last, each only when the
// map gives a number; the written text is checked whole.
TEST_F(NetRpcConnTest, RawAddrmanEntriesWithAsmap)
{
    // 1.2.3.4 maps to 66051, 100.1.1.1 to 64512, 128.0.0.1 to 20000 and
    // 2001:471::1 to nothing.
    std::vector<std::byte> map;
    for (const uint8_t b : testlib::FromHex("dd76d7d369ed81fd01f607d81f607f80fd01f607d81f607f80fd01f6ffdfffbf9ae7fdbf1f"
                                            "707fa0fd811504440e7f0fec0fb83fc8fe0eb0b1b8d20b871f")) {
        map.push_back(std::byte{b});
    }
    const NetGroupManager mapped{NetGroupManager::WithEmbeddedAsmap(map)};
    node::NodeContext node;
    node.addrman = std::make_unique<AddrMan>(mapped, /*deterministic=*/true, /*consistency_check_ratio=*/0);
    node.connman = std::make_unique<CConnman>(1, 2, *node.addrman, mapped, Params());
    const NodeSeconds now{NodeSecondsNow()};
    const auto add{[&](const std::string& addr, const std::string& source) {
        const CAddress a{CService{LookupHost(addr, false).value(), 8333}, ServiceFlags{NODE_NETWORK | NODE_WITNESS}, now};
        return node.addrman->Add({a}, LookupHost(source, false).value());
    }};
    ASSERT_TRUE(add("1.2.3.4", "100.1.1.1"));
    ASSERT_TRUE(add("2001:471::1", "128.0.0.1"));

    const auto entries{node.addrman->GetEntries(/*from_tried=*/false)};
    ASSERT_EQ(entries.size(), 2u);
    const std::string t{std::to_string(now.time_since_epoch().count())};
    std::string want{R"({"new":{)"};
    for (const auto& [info, pos] : entries) {
        if (want.back() != '{') want += ',';
        want += rpctest::Q(std::to_string(pos.bucket) + "/" + std::to_string(pos.position)) + ":";
        if (info.ToStringAddr() == "1.2.3.4") {
            want += R"({"address":"1.2.3.4","mapped_as":66051,"port":8333,"services":9,"time":)" + t +
                    R"(,"network":"ipv4","source":"100.1.1.1","source_network":"ipv4","source_mapped_as":64512})";
        } else {
            want += R"({"address":"2001:471::1","port":8333,"services":9,"time":)" + t +
                    R"(,"network":"ipv6","source":"128.0.0.1","source_network":"ipv4","source_mapped_as":20000})";
        }
    }
    want += R"(},"tried":{}})";
    EXPECT_EQ(rpctest::Call(table, "getrawaddrman", "[]", &node).write(), want);
}

} // namespace
