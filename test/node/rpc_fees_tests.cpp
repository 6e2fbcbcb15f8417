/*
 * Checks estimatesmartfee and estimaterawfee on a command table of their own, with an estimator
 * that has seen no blocks. The fixture builds signals, pool and estimator into a node context,
 * which Call lends to the request; Error reduces a thrown error to its code and message. With no
 * data to estimate from, the tests pin down argument ranges, the shape of the answers and the
 * failure without an estimator. The rounding of bucket figures is tested directly on BucketToJSON.
 */
#include <kernel/mempool_fixture.h>

#include <common/messages.h>
#include <node/context.h>
#include <policy/fees/block_policy_estimator.h>
#include <rpc/fees.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <policy/fees/tx_confirm_stats.h>

#include <lib/tempdir.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Filled at load time: commands are only appended while the server is not
// marked running, which other suites leave behind.
CRPCTable& Table()
{
    // Being local to the function, the table is built on first use, so it exists by the time the
    // registration below needs it during static initialisation.
    static CRPCTable t;
    return t;
}
const bool g_registered = [] {
    RegisterFeeRPCCommands(Table());
    return true;
}();

class RpcFeesTests : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
        // The signals come first because the pool options take a raw pointer to them.
        node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<testlib::ImmediateTaskRunner>());
        kernel::MemPoolOptions opts;
        opts.signals = node.validation_signals.get();
        bilingual_str error;
        node.mempool = std::make_unique<CTxMemPool>(opts, error);
        node.fee_estimator = std::make_unique<CBlockPolicyEstimator>(dir.path() / "fee_estimates.dat", false);
    }

    UniValue Call(const std::string& method, const std::string& params)
    {
        JSONRPCRequest req;
        req.method = method;
        EXPECT_TRUE(req.params.read(params)) << params;
        req.context = &node;
        return Table().execute(req);
    }
    std::pair<int, std::string> Error(const std::string& method, const std::string& params)
    {
        try {
            Call(method, params);
        } catch (const UniValue& e) {
            return {e.find_value("code").get_int<int>(), e.find_value("message").get_str()};
        }
        // Code 0 stands for success; the failures expected in these tests have negative codes.
        return {0, ""};
    }

    // Declared before node and so destroyed after it: the directory outlasts the estimator whose
    // file path lies in it.
    testlib::TempDir dir;
    node::NodeContext node;
};

TEST_F(RpcFeesTests, FreshEstimatorAnswersErrorsAndTargetChecks)
{
    // Lack of data is reported inside a normal result, so the accepted arguments below count as
    // code 0 although no feerate is found.
    EXPECT_EQ(Call("estimatesmartfee", "[6]").write(), "{\"errors\":[\"Insufficient data or no feerate found\"],\"blocks\":0}");
    for (const std::string ok : {"[1]", "[1008]", "[6, \"ECONOMICAL\"]", "[6, \"Conservative\"]", "[6, \"unset\"]"}) {
        EXPECT_EQ(Error("estimatesmartfee", ok).first, 0) << ok;
    }
    const std::string bad_target = "Invalid conf_target, must be between 1 and 1008";
    // Both values lie one step outside the range 1 to 1008, whose ends are accepted above.
    for (const std::string target : {"0", "1009"}) {
        EXPECT_EQ(Error("estimatesmartfee", "[" + target + "]"), std::make_pair(-8, bad_target));
        EXPECT_EQ(Error("estimaterawfee", "[" + target + "]"), std::make_pair(-8, bad_target));
    }
    EXPECT_EQ(Error("estimatesmartfee", "[6, \"fast\"]"), std::make_pair(-8, common::InvalidEstimateModeErrorMessage()));

    node.fee_estimator.reset();
    EXPECT_EQ(Error("estimatesmartfee", "[6]"), std::make_pair(-32603, std::string("Fee estimation disabled")));
    EXPECT_EQ(Error("estimaterawfee", "[6]"), std::make_pair(-32603, std::string("Fee estimation disabled")));
}

TEST_F(RpcFeesTests, RawEstimateHorizonsAndThreshold)
{
    // A horizon is listed only if it reaches the target: 20 is already past the short one, and 100
    // is past the medium one as well.
    const struct {
        int target;
        std::vector<std::string> horizons;
    } cases[]{{6, {"short", "medium", "long"}}, {20, {"medium", "long"}}, {100, {"long"}}};
    for (const auto& c : cases) {
        EXPECT_EQ(Call("estimaterawfee", "[" + std::to_string(c.target) + "]").get_keys(), c.horizons) << c.target;
    }
    // A horizon without an answer shows its statistics and the error only.
    const UniValue failed = Call("estimaterawfee", "[6]")["short"];
    EXPECT_EQ(failed.get_keys(), (std::vector<std::string>{"decay", "scale", "fail", "errors"}));
    EXPECT_EQ(failed["fail"].get_keys(), (std::vector<std::string>{"startrange", "endrange", "withintarget",
                                                                  "totalconfirmed", "inmempool", "leftmempool"}));
    EXPECT_EQ(failed["errors"].write(), "[\"Insufficient data or no feerate found which meets threshold\"]");

    // The threshold range includes both of its ends, 0 and 1.
    for (const std::string ok : {"0", "1", "0.5"}) EXPECT_EQ(Error("estimaterawfee", "[6, " + ok + "]").first, 0) << ok;
    for (const std::string bad : {"1.01", "-0.1"}) {
        EXPECT_EQ(Error("estimaterawfee", "[6, " + bad + "]"), std::make_pair(-8, std::string("Invalid threshold"))) << bad;
    }
}

// Halves go away from zero: a round-to-even would give 1234, -1234 and 0.12.
TEST(RpcFeesBucket, RangesAndCountsRoundHalvesAwayFromZero)
{
    // 1234.5 and 0.125 are exact in binary, so they are true halves. Counts keep two decimals:
    // 12.3456 gives 12.35, and 0.004 drops to 0.
    BucketRangeTally b;
    b.start = 1234.5;
    b.end = -1234.5;
    b.withinTarget = 12.3456;
    b.totalConfirmed = 0.125;
    b.inMempool = 7;
    b.leftMempool = 0.004;
    EXPECT_EQ(BucketToJSON(b).write(),
              R"({"startrange":1235,"endrange":-1235,"withintarget":12.35,"totalconfirmed":0.13,"inmempool":7,"leftmempool":0})");
}

} // namespace
