// The console's line evaluator over a fake executor that records every call:
// plain and nested calls, quoting, syntax faults, result queries, the wallet
// address of the calls, and the copy of the line that hides every argument
// of a sensitive call.
#include "fakenode.h"

#include <qt/rpcconsole.h>

#include <json/univalue.h>

#include <QString>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Answers: getblockhash a hash text, getblock an object, empty an empty
// text, str a text, num a number, anything else the array of its params.
struct Recorder : guitest::FakeNode {
    std::vector<std::string> calls;
    std::vector<std::string> uris;
    Recorder()
    {
        rpc = [this](const std::string& method, const UniValue& params, const std::string& uri) {
            calls.push_back(method + " " + params.write());
            uris.push_back(uri);
            if (method == "getblockhash") return UniValue{"h" + params.write()};
            if (method == "getblock") {
                UniValue tx{UniValue::VType::Array};
                tx.push_back(UniValue{"tx0"});
                tx.push_back(UniValue{"tx1"});
                UniValue block{UniValue::VType::Object};
                block.push_kv("hash", params[0]);
                block.push_kv("tx", tx);
                return block;
            }
            if (method == "empty") return UniValue{""};
            if (method == "str") return UniValue{"text"};
            if (method == "num") return UniValue{5};
            return params;
        };
    }
};

struct EvalCase {
    const char* line;
    std::vector<std::string> calls;
    std::optional<std::string> result; // nullopt: left unchanged
    bool complete{true};
};

const std::vector<EvalCase> EVAL_CASES{
    // One call, three spellings.
    {"getblockhash 0", {"getblockhash [0]"}, "h[0]"},
    {"getblockhash,0", {"getblockhash [0]"}, "h[0]"},
    {"getblockhash(0)", {"getblockhash [0]"}, "h[0]"},
    {"getblockhash (0)", {"getblockhash [0]"}, "h[0]"},
    // Nested calls run inside out; a string result goes in without quotes.
    {"getblock(getblockhash(0) 1)[tx][0]", {"getblockhash [0]", R"(getblock ["h[0]",1])"}, "tx0"},
    {"getblock(getblockhash(0),1)[tx]", {"getblockhash [0]", R"(getblock ["h[0]",1])"}, "[\n  \"tx0\",\n  \"tx1\"\n]"},
    // An empty nested result adds no argument.
    {"echo(empty() a)", {"empty []", R"(echo ["a"])"}, "[\n  \"a\"\n]"},
    // A name, a blank and "(" inside a call are plain arguments.
    {"echo(b (c d))", {R"(echo ["b","c","d"])"}, "[\n  \"b\",\n  \"c\",\n  \"d\"\n]"},
    // A later outermost call replaces the line's result.
    {"str() num 1", {"str []", "num [\"1\"]"}, "5"},
    // Separators: a comma, a blank and a comma are one; a comma after a
    // nested call's ")" may be followed by another or by ")".
    {"echo a, ,b", {R"(echo ["a","b"])"}, "[\n  \"a\",\n  \"b\"\n]"},
    {"echo(str(),)", {"str []", R"(echo ["text"])"}, "[\n  \"text\"\n]"},
    {"echo(str(),,x)", {"str []", R"(echo ["text","x"])"}, "[\n  \"text\",\n  \"x\"\n]"},
    // Quoting and escapes.
    {R"(echo 'a b,(c)\"' "x\"y\\z\q" a\ b "" q"u"'o'te)",
     {R"(echo ["a b,(c)\\\"","x\"y\\z\\q","a b","","quote"])"},
     "[\n  \"a b,(c)\\\\\\\"\",\n  \"x\\\"y\\\\z\\\\q\",\n  \"a b\",\n  \"\",\n  \"quote\"\n]"},
    // A "[" that follows no call is part of a word.
    {"echo a[0]", {R"(echo ["a[0]"])"}, "[\n  \"a[0]\"\n]"},
    // Result queries.
    {"getblock(x)[nokey]", {R"(getblock ["x"])"}, "null"},
    {"echo(a)[5]", {R"(echo ["a"])"}, "null"},
    {"echo(a)[]", {R"(echo ["a"])"}, "[\n  \"a\"\n]"},
    {"echo(a b)[1]", {R"(echo ["a","b"])"}, "b"},
    // A backslash at the end takes the newline: nothing runs.
    {"echo a\\", {}, std::nullopt},
    // Unfinished quotes and queries.
    {"echo 'a", {}, std::nullopt, false},
    {"echo \"a", {}, std::nullopt, false},
    {"echo(a)[0", {R"(echo ["a"])"}, std::nullopt, false},
};

TEST(ConsoleParseTests, EvaluatesPlainAndNestedCalls)
{
    for (const EvalCase& c : EVAL_CASES) {
        SCOPED_TRACE(c.line);
        Recorder node;
        std::string result{"unchanged"};
        bool complete{false};
        ASSERT_NO_THROW(complete = RPCConsole::evaluateCommandLine(&node, result, c.line, true));
        EXPECT_EQ(complete, c.complete);
        EXPECT_EQ(node.calls, c.calls);
        if (c.result) EXPECT_EQ(result, *c.result);
        else EXPECT_EQ(result, "unchanged");
        for (const std::string& uri : node.uris) EXPECT_EQ(uri, "");
        // The check alone needs no node and runs nothing.
        std::string ignored;
        EXPECT_EQ(RPCConsole::evaluateCommandLine(nullptr, ignored, c.line, false), c.complete);
    }
}

TEST(ConsoleParseTests, SyntaxAndQueryFaults)
{
    struct Fault {
        const char* line;
        const char* error;
        bool in_check; // raised by the check too (queries are skipped there)
    };
    const Fault faults[]{
        {"echo a,", "Invalid Syntax", true},
        {"echo(a,)", "Invalid Syntax", true},
        {"echo(a,(b))", "Invalid Syntax", true},
        {"echo a,,b", "Invalid Syntax", true},
        {"echo(a) b(", "Invalid Syntax", true},
        {"echo(a) b)", "Invalid Syntax", true},
        {"echo(a) b", "Invalid Syntax", true},
        // A frame without a method name never reaches the executor.
        {",", "Invalid Syntax", true},
        {")", "Invalid Syntax", true},
        {"  ", "Invalid Syntax", true},
        {"echo(a)[-1]", "Invalid result query", false},
        {"echo(a)[+0]", "Invalid result query", false},
        {"echo(a)[ 0]", "Invalid result query", false},
        {"echo(a)[x]", "Invalid result query", false},
        {"echo(a)[18446744073709551616]", "Invalid result query", false},
        {"str()[0]", "Invalid result query", false},
        {"num()[x]", "Invalid result query", false},
        {"getblock(x)[hash][0]", "Invalid result query", false},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.line);
        Recorder node;
        std::string result;
        try {
            RPCConsole::evaluateCommandLine(&node, result, f.line, true);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), f.error);
        }
        if (f.in_check) {
            EXPECT_THROW(RPCConsole::evaluateCommandLine(nullptr, result, f.line, false), std::runtime_error);
        } else {
            EXPECT_NO_THROW(RPCConsole::evaluateCommandLine(nullptr, result, f.line, false));
        }
    }
}

TEST(ConsoleParseTests, CallsGoToThePercentEncodedWallet)
{
    Recorder node;
    std::string result;
    ASSERT_TRUE(RPCConsole::evaluateCommandLine(&node, result, "getbalance", true, nullptr, QString::fromUtf8("my w/é~")));
    ASSERT_EQ(node.uris.size(), 1U);
    EXPECT_EQ(node.uris[0], "/wallet/my%20w%2F%C3%A9~");
}

TEST(ConsoleParseTests, TheFilteredCopyHidesSensitiveArguments)
{
    struct Hide {
        std::string line;
        std::string filtered;
    };
    std::vector<Hide> cases{
        {"getwalletinfo(walletpassphrase(pw3 60))", "getwalletinfo(walletpassphrase(…))"},
        {"walletpassphrase(getblockhash(0) 60)", "walletpassphrase(…)"},
        {"echo(walletpassphrase(a 1)[1]) b c", "echo(walletpassphrase(…)) b c"},
        {"walletpassphrase(secret 60)[0]", "walletpassphrase(…)"},
        {"help walletpassphrase", "help walletpassphrase"},
        {"echo walletpassphrase secret", "echo walletpassphrase secret"},
        {"walletpassphrase", "walletpassphrase(…)"},
        // Open ranges close at the end of the line, whatever the state.
        {"walletpassphrase secret 60\\", "walletpassphrase(…)"},
        {"walletpassphrase \"correct horse", "walletpassphrase(…)"},
        {"walletpassphrase(secret 60)[x", "walletpassphrase(…)"},
        {"getwalletinfo(walletpassphrase(pw3 60", "getwalletinfo(walletpassphrase(…)"},
    };
    for (const char* name : {"createwallet", "createwalletdescriptor", "migratewallet", "signmessagewithprivkey",
                             "signrawtransactionwithkey", "walletpassphrase", "walletpassphrasechange",
                             "encryptwallet"}) {
        std::string upper{name};
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        cases.push_back({std::string{name} + " secret 60", std::string{name} + "(…)"});
        cases.push_back({upper + ",secret", upper + "(…)"});
    }
    for (const Hide& c : cases) {
        SCOPED_TRACE(c.line);
        for (const bool execute : {false, true}) {
            Recorder node;
            std::string result;
            std::string filtered;
            ASSERT_NO_THROW(RPCConsole::evaluateCommandLine(&node, result, c.line, execute, &filtered));
            EXPECT_EQ(filtered, c.filtered);
        }
    }
}

TEST(ConsoleParseTests, EvaluationsOnTwoThreadsAgree)
{
    const std::string line{"getblock(getblockhash(0) 1)[tx][1]"};
    std::string results[2];
    std::string filtered[2];
    std::thread threads[2];
    for (int t{0}; t < 2; ++t) {
        threads[t] = std::thread{[&, t] {
            Recorder node;
            for (int i{0}; i < 500; ++i) {
                RPCConsole::evaluateCommandLine(&node, results[t], line, true);
                RPCConsole::evaluateCommandLine(nullptr, results[t], "walletpassphrase(" + line + ")", false, &filtered[t]);
                if (filtered[t] != "walletpassphrase(…)") return;
            }
            RPCConsole::evaluateCommandLine(&node, results[t], line, true);
        }};
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(results[0], "tx1");
    EXPECT_EQ(results[1], "tx1");
    EXPECT_EQ(filtered[0], "walletpassphrase(…)");
    EXPECT_EQ(filtered[1], "walletpassphrase(…)");
}

} // namespace
