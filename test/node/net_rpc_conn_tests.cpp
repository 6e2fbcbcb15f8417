// The network command table in-process: the failures of a node that lacks a
// component, and the argument checks that come before the component lookup.
#include <addrman.h>
#include <chainparams.h>
#include <netgroup.h>
#include <node/context.h>
#include <rpc/register.h>
#include <rpc/server.h>

#include <gtest/gtest.h>

#include <node/rpc_call.h>

#include <any>
#include <memory>
#include <string>
#include <utility>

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

} // namespace
