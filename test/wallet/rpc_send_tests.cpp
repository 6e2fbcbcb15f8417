// sendtoaddress and sendmany through their handlers on a funded wallet that
// follows the chain: what the wallet stores with the transaction. The split
// of a sweep's remainder, and where named parameters of send, sendall and
// walletcreatefundedpsbt land.
#include <core_io.h>
#include <key_io.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <util/moneystr.h>
#include <wallet/rpc/spend.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include "forwarding_chain.h"
#include "wallet_rig.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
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
        if (m_wallet) Fund();
    }
    // Two mature coinbases.
    void Fund()
    {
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
        try {
            return Handle(command, params);
        } catch (const UniValue& error) {
            ADD_FAILURE() << params << " -> " << error.write();
        }
        return {};
    }
    // The message of the error the call answers; empty when it succeeds.
    std::string Refusal(const RPCHelpMan& command, const std::string& params)
    {
        try {
            Handle(command, params);
        } catch (const UniValue& error) {
            return error["message"].get_str();
        }
        return "";
    }

private:
    UniValue Handle(const RPCHelpMan& command, const std::string& params)
    {
        JSONRPCRequest req;
        req.context = &m_context;
        req.uri = std::string{"/wallet/"} + WALLET_NAME;
        req.method = command.m_name;
        EXPECT_TRUE(req.params.read(params)) << params;
        return command.HandleRequest(req);
    }
};

// A node that prices no unconfirmed coin, as it answers for a cluster too
// large to gather.
class NoBumpFeeChain : public ForwardingChain
{
public:
    using ForwardingChain::ForwardingChain;
    std::map<COutPoint, CAmount> calculateIndividualBumpFees(const std::vector<COutPoint>&, const CFeeRate&) override
    {
        return {};
    }
};

class RpcSendUnpricedTest : public RpcSendTest
{
protected:
    bool CreateOnSetUp() const override { return false; }
    void SetUp() override
    {
        RpcSendTest::SetUp();
        m_double = std::make_unique<NoBumpFeeChain>(*m_chain);
        m_context.chain = m_double.get();
        m_wallet = Follow(Create(WALLET_NAME));
        ASSERT_TRUE(m_wallet);
        Fund();
    }
    std::unique_ptr<NoBumpFeeChain> m_double;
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

// A sweep of the wallet's own unconfirmed coins: the tips of eight chains of
// 63 and change alone in its cluster, more transactions than the mempool
// gathers at once. Every coin is spent, and the fee adds what all their
// ancestors lack together.
TEST_F(RpcSendTest, SendallPastTheGatheringLimit)
{
    const CScript to{Script(NewDest())};
    const CAmount funds{Block(AtHeight(1)).vtx[0]->vout[0].nValue + Block(AtHeight(2)).vtx[0]->vout[0].nValue};
    const CAmount part{(funds - 100000) / 9};
    const CTransactionRef fan{Spend({Coinbase(1), Coinbase(2)}, std::vector<CTxOut>(9, CTxOut{part, to}))};
    ASSERT_TRUE(ToMempool(fan));
    Mine(testlib::kTrue, {fan});
    std::set<COutPoint> coins;
    for (uint32_t n = 0; n < 9; ++n) coins.insert(UnconfirmedChain({fan->GetHash(), n}, n < 8 ? 63 : 1, to));
    ASSERT_FALSE(coins.contains(COutPoint{}));
    // Each paid 1000 tovins, below 20 per vbyte: none is mined at that rate,
    // so together they lack its fee for all of them less what they paid.
    const CFeeRate rate{CAmount{20000}};
    int64_t vsize{0};
    CAmount ancestors_paid{0};
    for (const TxMempoolInfo& info : m_pool->GetSortedTxInfos()) {
        vsize += info.m_vsize;
        ancestors_paid += info.m_fee;
    }
    ASSERT_EQ(m_pool->size(), 8U * 63 + 1);
    const CAmount bump{rate.GetFee(static_cast<int32_t>(vsize)) - ancestors_paid};

    const UniValue result{Call(sendall(), "[[\"" + EncodeDestination(NewDest()) + "\"], null, null, 20, "
                                          "{\"add_to_wallet\": false}]")};
    ASSERT_TRUE(result.is_object());
    CMutableTransaction tx;
    ASSERT_TRUE(DecodeHexTx(tx, result["hex"].get_str()));
    std::set<COutPoint> spent;
    CAmount in{0};
    for (const CTxIn& txin : tx.vin) {
        spent.insert(txin.prevout);
        LOCK(W().m_wallet_mutex);
        in += W().GetWalletTx(txin.prevout.hash)->tx->vout.at(txin.prevout.n).nValue;
    }
    EXPECT_EQ(spent, coins);
    ASSERT_EQ(tx.vout.size(), 1U);
    const TxSize size{WITH_LOCK(W().m_wallet_mutex, return EstimateSignedTxSize(CTransaction{tx}, W()))};
    EXPECT_EQ(in - tx.vout[0].nValue, rate.GetFee(static_cast<int32_t>(size.vsize)) + bump);
}

// A sweep short of funds after the node could not price an unconfirmed coin
// says so after the usual words.
TEST_F(RpcSendUnpricedTest, SendallShortOfFundsNamesTheLeftOutCoins)
{
    const CAmount coinbase{Block(AtHeight(2)).vtx[0]->vout[0].nValue};
    const CTransactionRef pending{Spend({Coinbase(1)}, {CTxOut{coinbase - 10000, Script(NewDest())}})};
    ASSERT_TRUE(ToMempool(pending));
    // More than the confirmed coinbase, less than both coins.
    const std::string params{"[[{\"" + EncodeDestination(NewDest()) + "\": " + FormatMoney(coinbase + COIN) + "}, \"" +
                             EncodeDestination(NewDest()) + "\"], null, null, 20, {\"add_to_wallet\": false}]"};
    EXPECT_EQ(Refusal(sendall(), params), "Assigned more value to outputs than available funds. Unconfirmed coins "
                                          "left out because their mempool cluster is too large: 1.");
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
