// sendtoaddress and sendmany through their handlers on a funded wallet that
// follows the chain: what the wallet stores with the transaction. The split
// of a sweep's remainder, and where named parameters of send, sendall and
// walletcreatefundedpsbt land.
#include <key_io.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <wallet/rpc/spend.h>
#include <wallet/wallet.h>

#include "wallet_rig.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallettest;

namespace {

class RpcSendTest : public WalletRig
{
protected:
    bool FollowChain() const override { return true; }
    void SetUp() override
    {
        WalletRig::SetUp();
        W().m_fallback_fee_rate = CFeeRate{20000};
        W().m_fallback_fee_enabled = true;
        // The rig's blocks carry old times; the wallet must not skip them.
        W().m_wallet_birth_time = 0;
        Mine(Script(NewDest()));
        Mine(Script(NewDest()));
        MineTo(testlib::kTrue, 100);
    }

    UniValue Call(const RPCHelpMan& command, const std::string& params)
    {
        JSONRPCRequest req;
        req.context = &m_context;
        req.uri = std::string{"/wallet/"} + WALLET_NAME;
        req.method = command.m_name;
        EXPECT_TRUE(req.params.read(params)) << params;
        try {
            return command.HandleRequest(req);
        } catch (const UniValue& error) {
            ADD_FAILURE() << params << " -> " << error.write();
        }
        return {};
    }
};

TEST_F(RpcSendTest, CommentsStoredOnlyWhenNotEmpty)
{
    const std::string to = EncodeDestination(NewDest());
    struct Case {
        std::string params;
        bool many;
        std::map<std::string, std::string> stored;
    };
    const Case cases[]{
        {"[\"" + to + "\", 0.1]", false, {}},
        {"[\"" + to + "\", 0.1, \"\", \"\"]", false, {}},
        {"[\"" + to + "\", 0.1, \"\", \"the shop\"]", false, {{"to", "the shop"}}},
        {"[\"" + to + "\", 0.1, \"lunch\", null]", false, {{"comment", "lunch"}}},
        {"[\"\", {\"" + to + "\": 0.1}, 6, \"rent\"]", true, {{"comment", "rent"}}},
        {"[\"\", {\"" + to + "\": 0.1}, null, \"\"]", true, {}},
    };
    for (const Case& c : cases) {
        const UniValue txid = Call(c.many ? sendmany() : sendtoaddress(), c.params);
        ASSERT_TRUE(txid.is_str()) << c.params;
        LOCK(W().m_wallet_mutex);
        const CWalletTx* wtx = W().GetWalletTx(*Txid::FromHex(txid.get_str()));
        ASSERT_NE(wtx, nullptr) << c.params;
        std::map<std::string, std::string> stored;
        for (const char* key : {"comment", "to"}) {
            if (const auto it = wtx->mapValue.find(key); it != wtx->mapValue.end()) stored.emplace(key, it->second);
        }
        EXPECT_EQ(stored, c.stored) << c.params;
    }
}

TEST(SendallSplit, FirstOpenRecipientTakesTheRest)
{
    struct Case {
        CAmount remainder;
        size_t count;
        std::vector<CAmount> shares;
    };
    const Case cases[]{
        {100, 3, {34, 33, 33}}, {100, 1, {100}}, {7, 4, {4, 1, 1, 1}}, {2, 3, {2, 0, 0}}, {0, 2, {0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitRemainder(c.remainder, c.count), c.shares) << c.remainder << "/" << c.count;
    }
}

TEST(SendDefinitions, NamedParametersLandWhereTheBodiesReadThem)
{
    struct Case {
        RPCHelpMan (*builder)();
        std::string named;
        std::string positional;
    };
    // Building a definition checks its name rules: a member sharing a
    // positional name must carry also_positional.
    const Case cases[]{
        {&send, R"({"outputs": {"a": 1}, "fee_rate": 1, "add_to_wallet": false})",
         R"([{"a":1},null,null,1,{"add_to_wallet":false}])"},
        {&send, R"({"outputs": {"a": 1}, "conf_target": 3, "estimate_mode": "economical", "version": 3})",
         R"([{"a":1},3,"economical",null,null,3])"},
        {&sendall, R"({"recipients": ["a"], "fee_rate": 2, "version": 3, "send_max": true})",
         R"([["a"],null,null,2,{"send_max":true,"version":3}])"},
        {&walletcreatefundedpsbt, R"({"outputs": {"a": 1}, "fee_rate": 2, "version": 3, "bip32derivs": false})",
         R"([null,{"a":1},null,{"fee_rate":2},false,3])"},
    };
    for (const Case& c : cases) {
        const CRPCCommand command{"wallet", c.builder};
        JSONRPCRequest in;
        ASSERT_TRUE(in.params.read(c.named));
        EXPECT_EQ(NamedParamsToPositions(in, command.arg_names).params.write(), c.positional) << c.named;
    }
}

} // namespace
