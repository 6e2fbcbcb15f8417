/*
 * Checks the path of an RPC call from its parameters to its reply: named parameters become
 * positions, the table finds a handler, and failures turn into error objects. Small command
 * definitions serve as handlers, with results that show which body ran. Each fixture test has its
 * own command table, but warm-up, arguments and the running state are process-wide, so tests set
 * what they need or restore it. The start, interrupt and stop sequence is checked in child
 * processes, where it cannot disturb the other tests.
 */
#include <rpc/server.h>

#include <lib/logcapture.h>
#include <logging.h>
#include <rpc/fixture.h>
#include <rpc/protocol.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

using rpctest::Json;
using Type = RPCArg::Type;
using RType = RPCResult::Type;

namespace {

using ArgNames = std::vector<std::pair<std::string, bool>>;

// The converted params, or the -8 message.
std::string Convert(const ArgNames& names, const std::string& params)
{
    // Each pair in names holds an argument name, with "|" between aliases, and a flag. The flag is
    // true for a name that is collected into the options object instead of getting a position.
    JSONRPCRequest req;
    req.params = Json(params);
    try {
        return NamedParamsToPositions(req, names).params.write();
    } catch (const UniValue& e) {
        // The code is checked here so that a row of the table needs to give just the message.
        EXPECT_EQ(e["code"].get_int<int>(), RPC_ERR_PARAMETER) << params;
        return e["message"].get_str();
    }
}

RPCHelpMan HelpDef()
{
    return RPCHelpMan{"help", "List commands.", {{"command", Type::STR, RPCArg::Optional::OMITTABLE, "The command"}},
                      RPCResult{RType::STR, "", ""}, RPCExamples{""},
                      [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { return "h"; }};
}
RPCHelpMan StopDef()
{
    return RPCHelpMan{"stop", "Stop.", {}, RPCResult{RType::NONE, "", ""}, RPCExamples{""},
                      [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { return {}; }};
}
RPCHelpMan CountDef()
{
    return RPCHelpMan{"getblockcount", "Count.", {}, RPCResult{RType::NUM, "", ""}, RPCExamples{""},
                      [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { return 7; }};
}
// Returns its params, except that the first argument selects a failure: 3 throws a type error, 4
// fails an internal check and 5 throws an RPC error. This gives one handler for all the error
// paths of the dispatcher.
RPCHelpMan EchoDef()
{
    return RPCHelpMan{"echo", "Echo.",
                      {{"a", Type::NUM, RPCArg::Optional::REQUIRED, ""},
                       {"opts", Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "", {{"k", Type::STR, RPCArg::Optional::OMITTABLE, ""}}}},
                      RPCResult{RType::ANY, "", ""}, RPCExamples{""},
                      [](const RPCHelpMan& self, const JSONRPCRequest& req) -> UniValue {
                          if (self.ArgValue<int>(0) == 3) throw UniValue::type_error{"JSON value of type string is not of expected type number"};
                          if (self.ArgValue<int>(0) == 4) CHECK_NONFATAL(false);
                          if (self.ArgValue<int>(0) == 5) throw JSONRPCError(RPC_ERR_DATABASE, "db");
                          return req.params;
                      }};
}
// Built without a handler body, to reach the dispatcher's answer for a command that cannot run.
RPCHelpMan NoImplDef()
{
    return RPCHelpMan{"noimpl", "No body.", {}, RPCResult{RType::ANY, "", ""}, RPCExamples{""}};
}

JSONRPCRequest Request(const std::string& method, const std::string& params = "[]")
{
    JSONRPCRequest req;
    req.method = method;
    req.params = Json(params);
    return req;
}

// Returns the thrown error object, or a null value when the call succeeds, so an unexpected
// success shows up as a mismatch in the caller.
UniValue ErrorOf(const CRPCTable& table, const JSONRPCRequest& req)
{
    try {
        table.execute(req);
    } catch (const UniValue& e) {
        return e;
    }
    return {};
}

class RpcTable : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Warm-up is on when the process starts and execute() refuses calls during it. An earlier
        // test may have ended it already, hence the condition.
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    }
    // Separate from the global table, so names added by one test are unknown to the next.
    CRPCTable m_table;
};

} // namespace

TEST(RpcNamedParams, ConversionTable)
{
    const ArgNames abc{{"a", false}, {"b", false}, {"c", false}};
    // An argument with two accepted names. The error for giving it twice shows the full "a|x".
    const ArgNames alt{{"a|x", false}, {"b", false}, {"c", false}};
    // The two flagged names fold into the object at the "options" position, which directly follows
    // "addr".
    const ArgNames opts{{"addr", false}, {"conf_target", true}, {"estimate_mode", true}, {"options", false}};
    struct Case {
        // A reference, which the last row binds to a temporary. Brace initialization of an
        // aggregate extends that temporary's life to the life of the array.
        const ArgNames& names;
        const char* params;
        const char* expected;
    };
    // Gaps are filled with null up to the last argument given: {"b":2} becomes [null,2], with
    // nothing for c. "args" supplies leading positions, so [1,2] with c=3 gives [1,2,3]. A surplus
    // of positions passes through here, as [1,2,3,4] does against three names. Folded options come
    // out in the order of the name list, not of the request. When both "a" and its alias are sent,
    // the first match takes the argument and "x" is left over as unknown.
    const Case cases[]{
        {abc, R"({"a":1})", "[1]"},
        {abc, R"({"b":2})", "[null,2]"},
        {abc, R"({"c":3})", "[null,null,3]"},
        {abc, R"({})", "[]"},
        {abc, R"({"a":1,"d":4})", "Unknown named parameter d"},
        {abc, R"({"a":1,"a":2})", "Parameter a specified multiple times"},
        {alt, R"({"x":1})", "[1]"},
        {alt, R"({"a":1,"x":2})", "Unknown named parameter x"},
        {abc, R"({"args":[1,2],"c":3})", "[1,2,3]"},
        {abc, R"({"args":[1,2],"a":5})", "Parameter a specified twice both as positional and named argument"},
        {alt, R"({"args":[1],"x":5})", "Parameter a|x specified twice both as positional and named argument"},
        {abc, R"({"args":[1,2,3,4]})", "[1,2,3,4]"},
        {abc, R"({"args":"x"})", "[]"},
        {abc, R"({"args":[9],"b":2})", "[9,2]"},
        {opts, R"({"addr":"z","conf_target":2})", R"(["z",{"conf_target":2}])"},
        {opts, R"({"estimate_mode":"economical","conf_target":2})", R"([null,{"conf_target":2,"estimate_mode":"economical"}])"},
        {opts, R"({"options":{},"conf_target":2})", "Parameter options conflicts with parameter conf_target"},
        // A command's own "args" argument is taken before the positional form.
        {ArgNames{{"args", false}}, R"({"args":[1]})", "[[1]]"},
    };
    for (const auto& c : cases) EXPECT_EQ(Convert(c.names, c.params), c.expected) << c.params;
}

TEST_F(RpcTable, DispatchErrorsAndPositionalParams)
{
    // The table receives a pointer, so the command has to outlive its registration.
    static const CRPCCommand echo{"test", &EchoDef};
    static const CRPCCommand noimpl{"test", &NoImplDef};
    m_table.appendCommand("echo", &echo);
    m_table.appendCommand("noimpl", &noimpl);

    // Positional params reach the body untouched; named ones are converted.
    EXPECT_EQ(m_table.execute(Request("echo", R"([1,{"k":"v"}])")).write(), R"([1,{"k":"v"}])");
    // "a" goes to position 0 and "k" is folded into the object at position 1, which gives the same
    // params as the positional call above.
    EXPECT_EQ(m_table.execute(Request("echo", R"({"k":"v","a":1})")).write(), R"([1,{"k":"v"}])");
    EXPECT_EQ(ErrorOf(m_table, Request("echo", R"({"a":1,"z":2})")).write(),
              R"({"code":-8,"message":"Unknown named parameter z"})");

    EXPECT_EQ(ErrorOf(m_table, Request("nothere")).write(), R"({"code":-32601,"message":"Method not found"})");
    EXPECT_EQ(ErrorOf(m_table, Request("echo", "[3]")).write(),
              R"({"code":-3,"message":"JSON value of type string is not of expected type number"})");
    // An RPC error object thrown by the body keeps its own code and message.
    EXPECT_EQ(ErrorOf(m_table, Request("echo", "[5]")).write(), R"({"code":-20,"message":"db"})");
    const UniValue bug{ErrorOf(m_table, Request("echo", "[4]"))};
    EXPECT_EQ(bug["code"].get_int<int>(), RPC_ERR_GENERAL);
    // Only the start of the text is compared, as what follows the failed condition is not fixed by
    // the test.
    EXPECT_EQ(bug["message"].get_str().rfind("Internal bug detected: false\n", 0), 0u) << bug.write();
    // Three values for two arguments: the error message is then the command's whole help text.
    const UniValue count{ErrorOf(m_table, Request("echo", "[1,{},2]"))};
    EXPECT_EQ(count["code"].get_int<int>(), RPC_ERR_GENERAL);
    EXPECT_EQ(count["message"].get_str(), EchoDef().ToString());
    EXPECT_EQ(ErrorOf(m_table, Request("noimpl"))["code"].get_int<int>(), RPC_ERR_GENERAL);
    // The calls above ended by returning and by throwing, and each must have taken its entry off
    // the list of active commands.
    EXPECT_TRUE(g_active_commands.list.empty());

    // Removal keeps the name listed, and it is then not found.
    EXPECT_TRUE(m_table.removeCommand("echo", &echo));
    // The handler is already gone, so removing it again reports false, as does a name that was not
    // registered.
    EXPECT_FALSE(m_table.removeCommand("echo", &echo));
    EXPECT_FALSE(m_table.removeCommand("missing", &echo));
    EXPECT_EQ(m_table.listCommands(), (std::vector<std::string>{"echo", "noimpl"}));
    EXPECT_EQ(ErrorOf(m_table, Request("echo", "[1]"))["code"].get_int<int>(), RPC_ERR_NO_METHOD);
}

TEST_F(RpcTable, TwoHandlersOfOneName)
{
    // Records which handler ran and the "last" flag it was given, in order of the calls.
    std::vector<std::pair<char, bool>> calls;
    bool a_throws_wallet_error{false};
    // The chain interface's wrapper: passes on for -18 unless last.
    const CRPCCommand a{"wallet", "w",
                        [&](const JSONRPCRequest&, UniValue&, bool last) {
                            calls.emplace_back('A', last);
                            // Returning false passes the call on to the next handler of the same
                            // name.
                            if (!a_throws_wallet_error) return false;
                            try {
                                throw JSONRPCError(RPC_ERR_WALLET_NOT_FOUND, "no wallet");
                            } catch (const UniValue& e) {
                                // The error is swallowed only while another handler remains; from
                                // the last one it has to reach the caller.
                                if (e["code"].get_int<int>() == RPC_ERR_WALLET_NOT_FOUND && !last) return false;
                                throw;
                            }
                        },
                        {}, 1};
    // Captured by reference, so the test can change the handler's answer after it has been
    // registered.
    bool b_handles{true};
    const CRPCCommand b{"wallet", "w",
                        [&](const JSONRPCRequest&, UniValue& result, bool last) {
                            calls.emplace_back('B', last);
                            result = "B";
                            return b_handles;
                        },
                        {}, 2};
    m_table.appendCommand("w", &a);
    m_table.appendCommand("w", &b);
    EXPECT_EQ(m_table.execute(Request("w")).get_str(), "B");
    // Handlers run in the order they were appended, and "last" is true for the final one alone.
    EXPECT_EQ(calls, (std::vector<std::pair<char, bool>>{{'A', false}, {'B', true}}));
    a_throws_wallet_error = true;
    calls.clear();
    EXPECT_EQ(m_table.execute(Request("w")).get_str(), "B");
    EXPECT_EQ(calls.size(), 2u);
    b_handles = false;
    // Both handlers now decline. The result that B wrote is dropped, and the caller sees the same
    // error as for an unknown name.
    EXPECT_EQ(ErrorOf(m_table, Request("w"))["message"].get_str(), "Method not found");
}

TEST_F(RpcTable, WarmupRefusesEveryCall)
{
    static const CRPCCommand help{"control", &HelpDef};
    m_table.appendCommand("help", &help);
    // Puts the process back into warm-up, which SetUp() had ended.
    SetRPCWarmupStarting();
    SetRPCWarmupStatus("Loading block index…");
    std::string status;
    EXPECT_TRUE(RPCIsInWarmup(&status));
    EXPECT_EQ(status, "Loading block index…");
    EXPECT_EQ(ErrorOf(m_table, Request("help")).write(), R"({"code":-28,"message":"Loading block index…"})");
    // An unknown name gets the warm-up code as well, so this check comes before the lookup of the
    // command.
    EXPECT_EQ(ErrorOf(m_table, Request("nothere"))["code"].get_int<int>(), RPC_ERR_WARMUP);
    // Warm-up has to end again, both for the call below and for tests that run later in this
    // process.
    SetRPCWarmupFinished();
    EXPECT_FALSE(RPCIsInWarmup(nullptr));
    EXPECT_EQ(m_table.execute(Request("help")).get_str(), "h");
}

TEST_F(RpcTable, HelpListingAndArgMap)
{
    static const CRPCCommand help{"control", &HelpDef};
    static const CRPCCommand stop{"control", &StopDef};
    static const CRPCCommand count{"blockchain", &CountDef};
    static const CRPCCommand echo{"hidden", &EchoDef};
    // Its category would sort ahead of the others, so a removed command that was still listed
    // would change the start of the help text.
    static const CRPCCommand gone{"aaa", &StopDef};
    m_table.appendCommand("stop", &stop);
    m_table.appendCommand("help", &help);
    m_table.appendCommand("getblockcount", &count);
    // The same command object under a second name; the listing below shows it once, as
    // "getblockcount".
    m_table.appendCommand("getcount", &count);
    m_table.appendCommand("echo", &echo);
    m_table.appendCommand("zzz", &gone);
    m_table.removeCommand("zzz", &gone);

    JSONRPCRequest req;
    // Categories and commands are sorted, so "help" comes before "stop" although it was added
    // later. The hidden category is left out of the listing, yet asking for "echo" by name still
    // gives its help.
    EXPECT_EQ(m_table.help("", req), "== Blockchain ==\ngetblockcount\n\n== Control ==\nhelp ( \"command\" )\nstop");
    EXPECT_EQ(m_table.help("help", req), HelpDef().ToString());
    EXPECT_EQ(m_table.help("echo", req), EchoDef().ToString());
    EXPECT_EQ(m_table.help("nope", req), "help: unknown command: nope");
    EXPECT_EQ(m_table.help("zzz", req), "help: unknown command: zzz");

    // A row holds the method, the position, the argument name and a flag that is true here for the
    // string arguments. "k" shares position 1 with "opts", the object it belongs to. Commands
    // without arguments add no row.
    EXPECT_EQ(m_table.dumpArgMap(req).write(),
              R"([["echo",0,"a",false],["echo",1,"opts",false],["echo",1,"k",true],)"
              R"(["help",0,"command",true]])");
}

TEST(RpcExec, CatchErrorsTurnsFailuresIntoReplies)
{
    // There is no fixture here, so the test ends warm-up itself; otherwise the error would be the
    // warm-up one.
    if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    JSONRPCRequest req{Request("nothere")};
    req.id = UniValue{1};
    EXPECT_EQ(JSONRPCExec(req, true).write(), R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":1})");
    // The same failure in the other dialect: the null result disappears and "jsonrpc" is added.
    req.json_version = JSONRPCDialect::V2_0;
    EXPECT_EQ(JSONRPCExec(req, true).write(), R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1})");
    // Without error catching the error object itself reaches the caller as an exception.
    EXPECT_THROW(JSONRPCExec(req, false), UniValue);
}

TEST(RpcDeprecated, ExactCaseSensitiveMatch)
{
    rpctest::SetArgs({"-deprecatedrpc=foo", "-deprecatedrpc=Bar"});
    EXPECT_TRUE(IsDeprecatedRPCEnabled("foo"));
    EXPECT_TRUE(IsDeprecatedRPCEnabled("Bar"));
    // Near misses in case, length and trailing space must not match.
    for (const char* name : {"Foo", "bar", "fo", "foo ", ""}) EXPECT_FALSE(IsDeprecatedRPCEnabled(name)) << name;
    // The arguments are process-wide; clearing them also proves that the answer follows the
    // current settings.
    rpctest::SetArgs({});
    EXPECT_FALSE(IsDeprecatedRPCEnabled("foo"));
}

namespace {
// Runs in a child process: exits 0 when every check held.
[[noreturn]] void RunStateChild()
{
    // Failed checks are gathered as text, because the parent process sees the exit code and not
    // the child's test assertions.
    std::string failures;
    const auto check = [&](bool ok, const char* what) {
        if (!ok) failures += std::string{what} + "\n";
    };
    CRPCTable table;
    static const CRPCCommand count{"blockchain", &CountDef};
    table.appendCommand("getblockcount", &count);
    // Has to come before any call that changes the warm-up state, since it checks the status a new
    // process begins with.
    check(ErrorOf(table, Request("getblockcount")).write() == R"({"code":-28,"message":"RPC server started"})",
          "initial warm-up status");
    LogInstance().EnableCategory(VeltrixLog::RPC);
    testlib::LogCapture log;
    StartRPC();
    check(IsRPCRunning(), "running after start");
    try {
        RpcInterruptionPoint();
    } catch (...) {
        check(false, "no interruption while running");
    }
    try {
        table.appendCommand("late", &count);
        // Reached only if the append did not throw. Commands must be registered before the server
        // starts.
        check(false, "append while running throws");
    } catch (const NonFatalCheckError& e) {
        check(std::string{e.what()}.find("!IsRPCRunning()") != std::string::npos, "append check text");
    }
    check(table.listCommands().size() == 1, "table unchanged");
    InterruptRPC();
    // The second call must do nothing and log nothing, which the line counts at the end prove.
    InterruptRPC();
    check(!IsRPCRunning(), "stopped after interrupt");
    try {
        RpcInterruptionPoint();
        check(false, "interruption point throws");
    } catch (const UniValue& e) {
        // Once interrupted, a long-running handler that calls the interruption point leaves with
        // this error.
        check(e.write() == R"({"code":-9,"message":"Shutting down"})", "-9 Shutting down");
    }
    // Allowed now because the interrupt has cleared the running state; stopping without it is
    // fatal, as the last test shows.
    StopRPC();
    StopRPC();
    // A second server in the same process gets its own interrupt and stop.
    StartRPC();
    check(IsRPCRunning(), "running after a second start");
    InterruptRPC();
    check(!IsRPCRunning(), "stopped after the second interrupt");
    StopRPC();
    const std::string lines{log.Take()};
    const auto count_of = [&](const std::string& s) {
        // Counts matches by searching again from one character past the last find.
        size_t n{0};
        for (size_t at = lines.find(s); at != std::string::npos; at = lines.find(s, at + 1)) ++n;
        return n;
    };
    // Two starts are matched by three interrupt calls and three stop calls, so a count of 2 for
    // each line shows that the repeated calls were ignored and that the second start armed both
    // again.
    check(count_of("Starting RPC") == 2, "one start line per start");
    check(count_of("Interrupting RPC") == 2, "one interrupt line per start");
    check(count_of("Stopping RPC") == 2, "one stop line per start");
    check(count_of("RPC stopped.") == 2, "one stopped line per start");
    if (!failures.empty()) {
        fprintf(stderr, "%s%s", failures.c_str(), lines.c_str());
        // Ends the child at once, without running static destructors or exit handlers. The report
        // is already out, since stderr is unbuffered.
        _exit(1);
    }
    _exit(0);
}
} // namespace

// Interrupt and stop act once per start: checked in a child process.
TEST(RpcRunState, InterruptAndStopActOncePerStart)
{
    // A fresh process, not a fork of this one: its start state is checked.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The verdict rests on exit code 0. When a check fails, the child prints its description and
    // the captured log.
    EXPECT_EXIT(RunStateChild(), ::testing::ExitedWithCode(0), "");
}

TEST(RpcRunState, StopWhileRunningIsFatal)
{
    // The block runs in a child process, so the parent's RPC state stays stopped. InterruptRPC()
    // has to come between start and stop; without it the assertion on the running flag ends the
    // process, and its text is what the pattern matches.
    EXPECT_DEATH(
        {
            StartRPC();
            StopRPC();
        },
        "!g_rpc_running");
}
