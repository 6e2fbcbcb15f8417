// The network command table in-process: the answers of a node that lacks a
// component, and the ban list without a connection manager.
#include <banman.h>
#include <chainparams.h>
#include <kernel/mempool_options.h>
#include <netbase.h>
#include <node/context.h>
#include <node/warnings.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <txmempool.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <lib/tempdir.h>
#include <node/rpc_call.h>

#include <any>
#include <memory>
#include <string>
#include <vector>

namespace {

using rpctest::Error;

// Tests here differ mainly in which components the node context holds. Each test gets its own
// command table, filled in SetUp, and passes a context per call as a std::any, so nothing global
// stands in for the context under test.
class NetRpcTest : public ::testing::Test
{
protected:
    // The chosen chain and the RPC warm-up flag belong to the whole process, so warm-up is ended
    // only if an earlier suite in the same binary has not done it already.
    static void SetUpTestSuite()
    {
        SelectParams(ChainType::REGTEST);
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    }
    void SetUp() override { RegisterNetRPCCommands(table); }

    // The null pointer means no user interface hears of ban changes. 86400 seconds, one day, is
    // the ban time used when a command gives none.
    std::unique_ptr<BanMan> MakeBanman()
    {
        return std::make_unique<BanMan>(dir.path() / "banlist", nullptr, /*default_ban_time=*/86400);
    }

    CRPCTable table;
    // A context built in a test body is destroyed before the fixture, so its BanMan is gone by the
    // time this directory is removed.
    testlib::TempDir dir;
};

// The optional is dereferenced unchecked, so text must be a literal IP address; with lookups off,
// a host name yields nothing.
CNetAddr Addr(const std::string& text) { return *LookupHost(text, /*fAllowLookup=*/false); }

TEST_F(NetRpcTest, MissingComponents)
{
    const std::string p2p{"Error: Peer-to-peer functionality missing or disabled"};
    const std::string no_bans{"Error: Ban database not loaded"};
    // The row that removes "not an address" still expects -20: the ban database is looked for
    // before the address is parsed.
    struct Row {
        std::string method, params;
        int code;
        std::string message;
    };
    // A node context holding nothing.
    const std::vector<Row> rows{
        {"getpeerinfo", "[]", -31, p2p},
        {"getnettotals", "[]", -31, p2p},
        {"getconnectioncount", "[]", -31, p2p},
        {"setnetworkactive", "[true]", -31, p2p},
        {"ping", "[]", -31, p2p},
        {"setban", "[\"1.2.3.4\", \"add\"]", -20, no_bans},
        {"setban", "[\"not an address\", \"remove\"]", -20, no_bans},
        {"listbanned", "[]", -20, no_bans},
        {"clearbanned", "[]", -20, no_bans},
    };
    node::NodeContext bare;
    for (const Row& row : rows) {
        EXPECT_EQ(Error(table, row.method, row.params, &bare), std::make_pair(row.code, row.message)) << row.method;
        // An empty std::any holds no context pointer, so the same command fails one step earlier,
        // before any component is considered.
        EXPECT_EQ(Error(table, row.method, row.params, std::any{}),
                  std::make_pair(-32603, std::string{"Node context not found"}))
            << row.method;
    }
    EXPECT_EQ(Error(table, "getnetworkinfo", "[]", std::any{}).first, -32603);

    // The command word is checked before any component is looked for.
    for (const std::any& context : {std::any{&bare}, std::any{}}) {
        // The command word is matched by case, so "ADD" is a usage error whose text starts with
        // the command's own help.
        const auto [code, message]{Error(table, "setban", "[\"1.2.3.4\", \"ADD\"]", context)};
        EXPECT_EQ(code, -1);
        EXPECT_TRUE(message.starts_with("setban \"subnet\" \"command\"")) << message;
    }
}

TEST_F(NetRpcTest, NetworkInfoWithoutNetworking)
{
    // getnetworkinfo answers without a connection manager but does need a mempool, so that is put
    // in first and the warnings are left out until later.
    node::NodeContext node;
    bilingual_str error;
    node.mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
    ASSERT_TRUE(error.original.empty());

    // Without a warnings component the internal check names it.
    const auto [code, message]{Error(table, "getnetworkinfo", "[]", &node)};
    EXPECT_EQ(code, -1);
    EXPECT_TRUE(message.starts_with("Internal bug detected: ")) << message;
    EXPECT_NE(message.find("node.warnings"), std::string::npos) << message;

    node.warnings = std::make_unique<node::Warnings>();
    const UniValue info{rpctest::Call(table, "getnetworkinfo", "[]", &node)};
    // get_keys follows insertion order and the vectors are compared whole, so an added, dropped or
    // moved key fails here.
    EXPECT_EQ(info.get_keys(), (std::vector<std::string>{"version", "subversion", "protocolversion", "networks",
                                                        "relayfee", "incrementalfee", "localaddresses", "warnings"}));
    EXPECT_EQ(info["networks"].size(), 5U);
    EXPECT_TRUE(info["warnings"].is_array());
}

TEST_F(NetRpcTest, BansWithoutAConnectionManager)
{
    node::NodeContext node;
    node.banman = MakeBanman();
    // With the clock fixed at 1790000000, a ban of 600 seconds must end at exactly 1790000600.
    SetMockTime(1790000000);
    EXPECT_TRUE(rpctest::Call(table, "setban", "[\"1.2.3.0/24\", \"add\", 600]", &node).is_null());
    EXPECT_TRUE(node.banman->IsBanned(Addr("1.2.3.77")));
    const UniValue list{rpctest::Call(table, "listbanned", "[]", &node)};
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0]["address"].get_str(), "1.2.3.0/24");
    EXPECT_EQ(list[0]["banned_until"].get_int<int64_t>(), 1790000600);

    // An end time past the 64-bit range is refused and stores nothing.
    EXPECT_EQ(Error(table, "setban", "[\"5.5.5.5\", \"add\", 9223372036854775807]", &node).first, -8);
    EXPECT_FALSE(node.banman->IsBanned(Addr("5.5.5.5")));

    // clearbanned leaves the discouragement of misbehaving peers alone.
    node.banman->Discourage(Addr("6.6.6.6"));
    EXPECT_TRUE(rpctest::Call(table, "clearbanned", "[]", &node).is_null());
    EXPECT_FALSE(node.banman->IsBanned(Addr("1.2.3.77")));
    EXPECT_TRUE(node.banman->IsDiscouraged(Addr("6.6.6.6")));
    // The mock clock is shared by the process; zero returns later tests to real time.
    SetMockTime(0);
}

} // namespace
