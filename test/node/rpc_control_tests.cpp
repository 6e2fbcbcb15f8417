/*
 * Runs the control commands getrpcinfo, help, stop and uptime through the process-wide g_rpc_table
 * and checks their answers and error codes. The fixture's Call lends its own node context to the
 * request, and Error turns the thrown error object into a return value. The shutdown hook in that
 * context is replaced by a counter with a settable answer, so stop runs its full path while the
 * test process lives on.
 */
#include <common/system.h>
#include <json/univalue.h>
#include <logging.h>
#include <node/context.h>
#include <rpc/request.h>
#include <rpc/server.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

class RpcControlTests : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The warmup state belongs to the process and outlives a test, so it is ended only if it
        // is still on.
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
        node.shutdown_request = [this] {
            ++requests;
            return answer;
        };
    }

    UniValue Call(const std::string& method, const std::string& params = "[]")
    {
        JSONRPCRequest req;
        req.method = method;
        req.params.read(params);
        req.context = &node;
        return g_rpc_table.execute(req);
    }
    // The error object of a failing call.
    UniValue Error(const std::string& method, const std::string& params = "[]")
    {
        // A call that succeeds gives a null value here. Reading a code from it with get_int
        // throws, so an unexpected success can't pass for an error.
        try {
            Call(method, params);
        } catch (const UniValue& e) {
            return e;
        }
        return {};
    }

    node::NodeContext node;
    int requests{0};
    bool answer{true};
};

TEST_F(RpcControlTests, GetRpcInfoListsItselfAndTheLogPath)
{
    const UniValue info{Call("getrpcinfo")};
    // The command is itself running while it builds the list, which is why exactly one entry is
    // expected.
    const auto& active{info.find_value("active_commands")};
    ASSERT_EQ(active.size(), 1U);
    EXPECT_EQ(active[0].find_value("method").get_str(), "getrpcinfo");
    EXPECT_GE(active[0].find_value("duration").get_int<int64_t>(), 0);
    EXPECT_EQ(info.find_value("logpath").get_str(), fs::PathToUtf8(LogInstance().m_file_path));
}

TEST_F(RpcControlTests, HelpForms)
{
    const std::string listing{Call("help").get_str()};
    EXPECT_TRUE(listing.starts_with("== Control ==\n")) << listing;
    for (const char* line : {"\ngetrpcinfo\n", "\nhelp ( \"command\" )\n", "\nstop\n", "\nuptime"}) {
        EXPECT_NE(listing.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(listing.find("dump_all_command_conversions"), std::string::npos);

    // The help text hides the wait argument, yet the conversion table below must still list it.
    const std::string stop_help{Call("help", R"(["stop"])").get_str()};
    EXPECT_TRUE(stop_help.starts_with("stop\n\nRequest a graceful shutdown of Veltrix.")) << stop_help;
    EXPECT_EQ(stop_help.find("wait"), std::string::npos) << stop_help;

    EXPECT_EQ(Call("help", R"(["nosuch"])").get_str(), "help: unknown command: nosuch");

    const UniValue rows{Call("help", R"(["dump_all_command_conversions"])")};
    ASSERT_TRUE(rows.is_array());
    bool stop_wait{false};
    for (const auto& row : rows.get_values()) stop_wait |= row.write() == R"(["stop",0,"wait",false])";
    EXPECT_TRUE(stop_wait) << rows.write();

    EXPECT_EQ(Error("help", "[1]").find_value("code").get_int<int>(), -3);
    EXPECT_EQ(Error("help", R"(["a","b"])").find_value("code").get_int<int>(), -1);
}

TEST_F(RpcControlTests, StopRequestsShutdown)
{
    // A negative wait is accepted too, and both calls reach the hook, hence two requests.
    EXPECT_EQ(Call("stop").get_str(), "Veltrix stopping");
    EXPECT_EQ(Call("stop", "[-5]").get_str(), "Veltrix stopping");
    EXPECT_EQ(requests, 2);

    // A wrong argument type raises no shutdown.
    EXPECT_EQ(Error("stop", R"(["10"])").find_value("code").get_int<int>(), -3);
    EXPECT_EQ(Error("stop", "[99999999999]").find_value("message").get_str(), "JSON integer out of range");
    EXPECT_EQ(requests, 3); // the range is read after the request

    // A hook that returns false and, further down, an empty hook both end in code -1. The message
    // quotes the failed expression, which tells the two apart.
    answer = false;
    const UniValue refused{Error("stop")};
    EXPECT_EQ(refused.find_value("code").get_int<int>(), -1);
    EXPECT_NE(refused.find_value("message").get_str().find("shutdown_request))()"), std::string::npos);

    node.shutdown_request = nullptr;
    const UniValue missing{Error("stop")};
    EXPECT_EQ(missing.find_value("code").get_int<int>(), -1);
    EXPECT_NE(missing.find_value("message").get_str().find("EnsureAnyNodeContext(jsonRequest.context).shutdown_request"),
              std::string::npos);

    JSONRPCRequest no_context;
    no_context.method = "stop";
    no_context.params = UniValue{UniValue::VType::Array};
    try {
        g_rpc_table.execute(no_context);
        FAIL();
    } catch (const UniValue& e) {
        EXPECT_EQ(e.find_value("code").get_int<int>(), -32603);
    }
}

// A running server and no stop: the wait still ends, after its cap.
TEST_F(RpcControlTests, StopWaitIsCapped)
{
    StartRPC();
    // 2000000000 still fits a 32-bit int, so it passes the range check that 99999999999 fails
    // above.
    EXPECT_EQ(Call("stop", "[2000000000]").get_str(), "Veltrix stopping");
}

TEST_F(RpcControlTests, UptimeCountsWholeSeconds)
{
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    // The two readings bracket the command's own. All three truncate to seconds, so the order
    // holds even when a second ticks over in between.
    const auto before{duration_cast<seconds>(GetUptime()).count()};
    const auto uptime{Call("uptime").get_int<int64_t>()};
    const auto after{duration_cast<seconds>(GetUptime()).count()};
    EXPECT_LE(before, uptime);
    EXPECT_LE(uptime, after);
}

} // namespace
