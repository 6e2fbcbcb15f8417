/*
 * Builds small RPCHelpMan definitions and checks what they yield: the help text, the argument
 * counts and types they accept, the names they publish and the checks on returned values. Define
 * wraps an argument list in a minimal command, Call makes the request, and HandleRequest runs the
 * checks before the body. Failures arrive by different routes: HelpResult for help or a wrong
 * count, a UniValue error object for wrong types, and NonFatalCheckError for a faulty definition.
 * The result check depends on the process-wide -rpcdoccheck option, so the test that sets it also
 * clears it.
 */
#include <rpc/util.h>

#include <rpc/fixture.h>
#include <rpc/protocol.h>
#include <rpc/request.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using rpctest::Json;
using Type = RPCArg::Type;
using RType = RPCResult::Type;

namespace {

// A Fallback says what happens when an argument is absent. Besides these two it can hold a Default
// value or a DefaultHint text, and both of those make the argument optional as well.
const RPCArg::Fallback REQ{RPCArg::Optional::REQUIRED};
const RPCArg::Fallback OMIT{RPCArg::Optional::OMITTABLE};

UniValue Echo(const RPCHelpMan&, const JSONRPCRequest& req) { return req.params; }

// The empty ANY result and the empty examples print no section, so the help of a command without
// arguments is just "name", a blank line and "d". Echo returns the parameters unchanged, which
// fits a result of type ANY.
RPCHelpMan Define(std::vector<RPCArg> args, RPCMethodImpl impl = Echo, RPCResults results = RPCResult{RType::ANY, "", ""})
{
    return RPCHelpMan{"name", "d", std::move(args), std::move(results), RPCExamples{""}, std::move(impl)};
}

RPCHelpMan ExampleCmd()
{
    return RPCHelpMan{
        "examplecmd",
        "Returns an example.",
        {
            {"inputs", Type::ARR, REQ, "The inputs",
             {
                 {"", Type::OBJ, REQ, "",
                  {
                      {"txid", Type::STR_HEX, REQ, "The transaction id"},
                      {"vout", Type::NUM, REQ, "The output number"},
                  }},
             }},
            {"verbose|v", Type::BOOL, RPCArg::Default{false}, "Show details"},
            {"options", Type::OBJ_NAMED_PARAMS, OMIT, "",
             {
                 {"count", Type::NUM, RPCArg::Default{10}, "How many"},
             }},
        },
        RPCResult{RType::OBJ, "", "",
                  {
                      {RType::STR_HEX, "hash", "The hash"},
                      {RType::ARR, "values", "The values", {{RType::NUM, "", "A value"}}},
                      {RType::NUM_TIME, "time", /*optional=*/true, "The time"},
                  }},
        RPCExamples{""},
    };
}

JSONRPCRequest Call(const std::string& params, JSONRPCRequest::Mode mode = JSONRPCRequest::EXECUTE)
{
    JSONRPCRequest req;
    req.params = Json(params);
    req.mode = mode;
    return req;
}

// The first line of the help text.
std::string Signature(const RPCHelpMan& def)
{
    const std::string text{def.ToString()};
    // Without a newline find returns npos, and substr then gives the whole text.
    return text.substr(0, text.find('\n'));
}

} // namespace

TEST(RpcHelp, WorkedExampleMatchesGoldenFile)
{
    // The comparison is exact and the file is read in binary mode, so spaces and line endings
    // count. A change to ExampleCmd or to the layout needs a matching change in the golden file.
    EXPECT_EQ(ExampleCmd().ToString(), rpctest::ReadDataFile("rpc/examplecmd_help.txt"));
}

TEST(RpcHelp, Signatures)
{
    const RPCArg a{"a", Type::NUM, OMIT, ""};
    const RPCArg b{"b", Type::STR, OMIT, ""};
    const RPCArg ra{"a", Type::NUM, REQ, ""};
    const RPCArg rb{"b", Type::NUM, REQ, ""};
    const RPCArg rc{"c", Type::NUM, REQ, ""};
    RPCArgOptions hidden;
    hidden.hidden = true;
    const RPCArg ha{"a", Type::NUM, REQ, "", hidden};
    // Neighbouring optional arguments share one pair of parentheses, and a required one closes it.
    // With a optional and b required the line reads ( a ) b; an optional b between two required
    // ones gets its own pair. String arguments are shown in quotes.
    EXPECT_EQ(Signature(Define({a, b})), "name ( a \"b\" )");
    EXPECT_EQ(Signature(Define({a, rb})), "name ( a ) b");
    EXPECT_EQ(Signature(Define({ra, b, rc})), "name a ( \"b\" ) c");
    EXPECT_EQ(Define({}).ToString(), "name\n\nd\n");
    // Hidden: no signature words and no Arguments block, but still counted.
    EXPECT_EQ(Define({ha, b}).ToString(), "name\n\nd\n");
    // The hidden argument is required, so leaving it out is still a wrong count.
    EXPECT_FALSE(Define({ha}).IsValidArgCount(0));
}

TEST(RpcHelp, LayoutRules)
{
    RPCArgOptions words;
    // The first entry replaces the sample value in the argument list and the second the type name.
    // The signature line ignores both and still prints "w":"str".
    words.type_words = {"\"label\"", "string or array"};
    const RPCHelpMan def{
        "cmd",
        "Two\n  lines \n",
        {
            {"s", Type::STR, RPCArg::Default{"x"}, "a\n\nb"},
            {"h", Type::NUM, RPCArg::DefaultHint{"the tip"}, "one\n   two\n three"},
            {"keys", Type::OBJ_USER_KEYS, OMIT, "",
             {
                 {"k", Type::AMOUNT, REQ, ""},
                 {"w", Type::STR, OMIT, "", words},
             }},
            {"arr", Type::ARR, OMIT, "", {{"e", Type::STR, OMIT, ""}}},
        },
        {
            RPCResult{"verbose", RType::ARR, "", "", {{RType::OBJ, "", "", std::vector<RPCResult>{}}, {RType::ELISION, "", "more"}}},
            RPCResult{RType::ANY, "", ""},
            RPCResult{RType::ARR_FIXED, "", "", {{RType::BOOL, "", ""}, {RType::NONE, "", ""}}},
        },
        RPCExamples{HelpExampleCli("cmd", "")},
    };
    // The text column lies four spaces past the widest left cell of its block. In the arguments
    // that is the line for w: 7 spaces plus 13 characters make 20, so text starts at column 24.
    // Continuation lines are padded to the same column and keep their own leading spaces, while a
    // blank line gets no padding. Each result block has its own column, and the ANY result between
    // the two arrays prints nothing.
    const std::string expected{
        "cmd ( \"s\" h {\"k\":amount,\"w\":\"str\",...} [\"e\",...] )\n"
        "\n"
        "Two\n  lines \n"
        "\n"
        "Arguments:\n"
        "1. s                    (string, optional, default=\"x\") a\n"
        "\n"
        "                        b\n"
        "2. h                    (numeric, optional, default=the tip) one\n"
        "                           two\n"
        "                         three\n"
        "3. keys                 (json object, optional)\n"
        "     {\n"
        "       \"k\": amount,     (numeric or string, required)\n"
        "       \"w\": \"label\",    (string or array, optional)\n"
        "       ...\n"
        "     }\n"
        "4. arr                  (json array, optional)\n"
        "     [\n"
        "       \"e\",             (string)\n"
        "       ...\n"
        "     ]\n"
        "\n"
        "Result (verbose):\n"
        "[         (json array)\n"
        "  {}      (empty JSON object)\n"
        "  ...     more\n"
        "]\n"
        "\n"
        "Result:\n"
        "[                (json array)\n"
        "  true|false,    (boolean)\n"
        "  null           (json null)\n"
        "]\n"
        "\n"
        "Examples:\n"
        "> veltrix-cli cmd \n"};
    EXPECT_EQ(def.ToString(), expected);
}

TEST(RpcHelp, ArgumentCountsAndTypeChecks)
{
    const RPCHelpMan abc{Define({{"a", Type::NUM, REQ, ""}, {"b", Type::NUM, OMIT, ""}, {"c", Type::NUM, REQ, ""}})};
    // The minimum is the position of the last required argument, not the number of required ones.
    // Here c is third, so two values are too few even though only two arguments are required.
    EXPECT_FALSE(abc.IsValidArgCount(2));
    EXPECT_TRUE(abc.IsValidArgCount(3));
    EXPECT_FALSE(abc.IsValidArgCount(4));
    const RPCHelpMan ab{Define({{"a", Type::NUM, REQ, ""}, {"b", Type::NUM, OMIT, ""}})};
    for (size_t n : {0, 3}) EXPECT_FALSE(ab.IsValidArgCount(n)) << n;
    for (size_t n : {1, 2}) EXPECT_TRUE(ab.IsValidArgCount(n)) << n;
    EXPECT_TRUE(Define({}).IsValidArgCount(0));
    EXPECT_FALSE(Define({}).IsValidArgCount(1));
    // A wrong count throws the help text instead of an error object. HELP mode does the same even
    // when the count is right.
    EXPECT_THROW(ab.HandleRequest(Call("[]")), HelpResult);
    try {
        ab.HandleRequest(Call("[1]", JSONRPCRequest::HELP));
        ADD_FAILURE();
    } catch (const HelpResult& e) {
        EXPECT_EQ(std::string{e.what()}, ab.ToString());
    }
    // Argument-map mode returns rows and never runs the body.
    const RPCHelpMan never{Define({{"a|x", Type::STR, REQ, ""}}, [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
        throw std::runtime_error{"ran"};
    })};
    // Three parameters for a one-argument command raise no error, so the count is not checked in
    // this mode. A row holds the command, the position, one name and whether the argument is a
    // string; the alias a|x gives two rows for position 0.
    EXPECT_EQ(never.HandleRequest(Call("[1,2,3]", JSONRPCRequest::ARG_MAP)).write(),
              R"([["name",0,"a",true],["name",0,"x",true]])");

    struct TypeCase {
        std::vector<RPCArg> args;
        const char* params;
        const char* mismatch; // nullptr: passes
    };
    RPCArgOptions no_check;
    no_check.no_type_check = true;
    // Null passes for an optional argument but not for a required NUM. AMOUNT and RANGE accept
    // more than one JSON type and are not checked here, so even null or true gets through to the
    // body. All mismatches are gathered into one object, keyed by position counted from 1 and by
    // the full name with its aliases.
    const TypeCase cases[]{
        {{{"a", Type::NUM, OMIT, ""}}, "[null]", nullptr},
        {{{"a", Type::NUM, REQ, ""}}, "[null]",
         "{\n    \"Position 1 (a)\": \"JSON value of type null is not of expected type number\"\n}"},
        {{{"a|b", Type::STR, REQ, ""}, {"c", Type::BOOL, REQ, ""}, {"d", Type::OBJ, OMIT, "", std::vector<RPCArg>{}}}, R"([1,"x",[]])",
         "{\n    \"Position 1 (a|b)\": \"JSON value of type number is not of expected type string\",\n"
         "    \"Position 2 (c)\": \"JSON value of type string is not of expected type bool\",\n"
         "    \"Position 3 (d)\": \"JSON value of type array is not of expected type object\"\n}"},
        {{{"a", Type::AMOUNT, REQ, ""}, {"b", Type::RANGE, REQ, ""}}, R"([true,{}])", nullptr},
        {{{"a", Type::AMOUNT, REQ, ""}}, "[null]", nullptr},
        {{{"a", Type::NUM, REQ, "", no_check}}, R"(["x"])", nullptr},
        {{{"a", Type::STR_HEX, REQ, ""}, {"b", Type::ARR, REQ, "", std::vector<RPCArg>{}}}, R"(["00",{}])",
         "{\n    \"Position 2 (b)\": \"JSON value of type object is not of expected type array\"\n}"},
    };
    for (const auto& c : cases) {
        const RPCHelpMan def{Define(c.args)};
        try {
            def.HandleRequest(Call(c.params));
            EXPECT_EQ(c.mismatch, nullptr) << c.params;
        } catch (const UniValue& error) {
            // This must stop the test: adding a null mismatch to the string below would be
            // undefined behaviour.
            ASSERT_NE(c.mismatch, nullptr) << c.params << error.write();
            EXPECT_EQ(error["code"].get_int<int>(), RPC_ERR_TYPE);
            EXPECT_EQ(error["message"].get_str(), std::string{"Wrong type passed:\n"} + c.mismatch);
        }
    }
}

TEST(RpcHelp, DefinitionRules)
{
    // The message holds the source text of the failed condition, so rewording a check in the
    // implementation breaks these cases. The added newline marks the end of the condition: without
    // it "!(param_type & POSITIONAL)" would also match the longer condition that continues with
    // "|| inner.m_opts.also_positional".
    const auto fails_with = [](auto build, const std::string& condition) {
        try {
            build();
            ADD_FAILURE() << condition;
        } catch (const NonFatalCheckError& e) {
            EXPECT_NE(std::string{e.what()}.find("Internal bug detected: " + condition + "\n"), std::string::npos)
                << e.what();
        }
    };
    // A Default must suit its argument type: text for STR, STR_HEX or AMOUNT, a number for NUM,
    // AMOUNT or RANGE, and a boolean for BOOL alone.
    fails_with([] { Define({{"n", Type::NUM, RPCArg::Default{"1"}, ""}}); },
               "type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX || type == RPCArg::Type::AMOUNT");
    fails_with([] { Define({{"s", Type::STR, RPCArg::Default{1}, ""}}); },
               "type == RPCArg::Type::NUM || type == RPCArg::Type::AMOUNT || type == RPCArg::Type::RANGE");
    fails_with([] { Define({{"b", Type::NUM, RPCArg::Default{true}, ""}}); }, "type == RPCArg::Type::BOOL");
    fails_with([] { Define({{"a", Type::NUM, REQ, ""}, {"a", Type::NUM, REQ, ""}}); }, "!(param_type & POSITIONAL)");
    // Each alias counts as a name of its own, so a|b clashes with b.
    fails_with([] { Define({{"a|b", Type::NUM, REQ, ""}, {"b", Type::NUM, REQ, ""}}); }, "!(param_type & POSITIONAL)");
    fails_with(
        [] {
            Define({{"fee_rate", Type::AMOUNT, OMIT, ""},
                    {"options", Type::OBJ_NAMED_PARAMS, OMIT, "", {{"fee_rate", Type::AMOUNT, OMIT, ""}}}});
        },
        "!(param_type & POSITIONAL) || inner.m_opts.also_positional");
    // Fields of OBJ_NAMED_PARAMS can be passed by name at the top level, so two such objects must
    // not share a field name: x could mean either.
    fails_with(
        [] {
            Define({{"o1", Type::OBJ_NAMED_PARAMS, OMIT, "", {{"x", Type::NUM, OMIT, ""}}},
                    {"o2", Type::OBJ_NAMED_PARAMS, OMIT, "", {{"x", Type::NUM, OMIT, ""}}}});
        },
        "!(param_type & NAMED_ONLY)");
    // Container types need the constructor that takes inner arguments, and other types must not
    // use it, even with an empty list.
    fails_with([] { RPCArg{"a", Type::ARR, REQ, ""}; },
               "type != Type::ARR && type != Type::OBJ && type != Type::OBJ_NAMED_PARAMS && type != Type::OBJ_USER_KEYS");
    fails_with([] { RPCArg("a", Type::NUM, REQ, "", std::vector<RPCArg>{}); },
               "type == Type::ARR || type == Type::OBJ || type == Type::OBJ_NAMED_PARAMS || type == Type::OBJ_USER_KEYS");
    fails_with([] { RPCResult{RType::ARR, "", ""}; }, "inner_needed != m_inner.empty()");
    fails_with([] { RPCResult{RType::STR, "", "", {{RType::NUM, "", ""}}}; }, "inner_needed != m_inner.empty()");
    fails_with([] { RPCResult("", RType::STR, "", false, ""); }, "!m_cond.empty()");
    fails_with([] { RPCHelpMan{"n", "\nd", {}, RPCResult{RType::ANY, "", ""}, RPCExamples{""}}.ToString(); },
               "!m_description.starts_with('\\n')");

    // also_positional lets the same name be both; AMOUNT takes both defaults.
    RPCArgOptions also;
    // The flag goes on the inner field, not on the positional argument of the same name.
    also.also_positional = true;
    EXPECT_NO_THROW(Define({{"fee_rate", Type::AMOUNT, RPCArg::Default{"0.1"}, ""},
                            {"options", Type::OBJ_NAMED_PARAMS, OMIT, "", {{"fee_rate", Type::AMOUNT, RPCArg::Default{1}, "", also}}}}));
}

TEST(RpcHelp, ResultChecksWithDocCheck)
{
    const RPCResult obj{RType::OBJ, "", "", {{RType::NUM, "a", ""}, {RType::STR, "s", /*optional=*/true, ""}}};
    // Undocumented keys are listed before missing ones. The optional s is missing too, but is not
    // reported.
    EXPECT_EQ(obj.MatchesType(Json(R"({"z":1})")).write(),
              R"({"z":"key returned that was not in doc","a":"key missing, despite not being optional in doc"})");
    // For a duplicate key the last value is the one checked: "x" would not match NUM, but 2 does.
    EXPECT_EQ(obj.MatchesType(Json(R"({"a":"x","a":2})")).write(), "true");
    EXPECT_EQ(obj.MatchesType(Json("[]")).write(), R"("returned type is array, but declared as object in doc")");
    // The last inner entry covers all further elements, so in ["a",1,2,3] both 2 and 3 are checked
    // as NUM. Errors are keyed by index, and elements that match are left out.
    const RPCResult arr{RType::ARR, "", "", {{RType::STR, "", ""}, {RType::NUM, "", ""}}};
    EXPECT_TRUE(arr.MatchesType(Json(R"(["a",1,2,3])")).is_true());
    EXPECT_EQ(arr.MatchesType(Json(R"([1,2,"x"])")).write(),
              R"({"0":"returned type is number, but declared as string in doc","2":"returned type is string, but declared as number in doc"})");
    EXPECT_TRUE(arr.MatchesType(Json("[]")).is_true());
    // An ELISION entry switches off the complaint about undocumented keys.
    EXPECT_TRUE(RPCResult(RType::OBJ, "", "", {{RType::ELISION, "", ""}}).MatchesType(Json(R"({"q":1})")).is_true());
    // OBJ_DYN has no fixed keys, so its single inner entry applies to every value.
    const RPCResult dyn{RType::OBJ_DYN, "", "", {{RType::NUM, "", ""}}};
    EXPECT_EQ(dyn.MatchesType(Json(R"({"x":1,"y":"s"})")).write(), R"({"y":"returned type is string, but declared as number in doc"})");

    const auto returns = [](UniValue value) {
        return [value](const RPCHelpMan&, const JSONRPCRequest&) { return value; };
    };
    const auto message_of = [](const RPCHelpMan& def) -> std::string {
        try {
            def.HandleRequest(Call("[]"));
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    };
    // The result check runs only with this option. It stays set in g_args until the SetArgs({})
    // below clears it, so checks that need it belong between the two calls.
    rpctest::SetArgs({"-rpcdoccheck"});
    // find returning 0 means the message starts with this text; whatever follows is not compared.
    EXPECT_EQ(message_of(Define({}, returns(Json("{}")), std::vector<RPCResult>{})).find(
                  "Internal bug detected: RPC call \"name\" returned incorrect type:\nno possible results defined\n"),
              0u);
    EXPECT_EQ(message_of(Define({}, returns(Json("1")), RPCResult{RType::STR, "", ""}))
                  .find("Internal bug detected: RPC call \"name\" returned incorrect type:\n"
                        "\"returned type is number, but declared as string in doc\"\n"),
              0u);
    // With several documented results, one match is enough. If none matches, the reasons are
    // listed in an array in the order of the definitions, while a single result gives its reason
    // as a bare string.
    EXPECT_EQ(message_of(Define({}, returns(Json("1")), {RPCResult{RType::STR, "", ""}, RPCResult{RType::BOOL, "", ""}}))
                  .find("Internal bug detected: RPC call \"name\" returned incorrect type:\n[\n"
                        "    \"returned type is number, but declared as string in doc\",\n"
                        "    \"returned type is number, but declared as bool in doc\"\n]\n"),
              0u);
    EXPECT_EQ(message_of(Define({}, returns(Json("true")), {RPCResult{RType::STR, "", ""}, RPCResult{RType::BOOL, "", ""}})), "");
    // A quoted one-line description of a non-string argument is caught too.
    RPCArgOptions quoted;
    quoted.oneline_description = "\"n\"";
    EXPECT_THROW(Define({{"n", Type::NUM, OMIT, "", quoted}}).ToString(), std::runtime_error);
    // With the option off, the same quoted description renders and a wrong result passes
    // unnoticed.
    rpctest::SetArgs({});
    EXPECT_EQ(Signature(Define({{"n", Type::NUM, OMIT, "", quoted}})), "name ( \"n\" )");
    EXPECT_EQ(message_of(Define({}, returns(Json("1")), std::vector<RPCResult>{})), "");
}

TEST(RpcHelp, ArgNamesArgMapAndAccessors)
{
    const RPCHelpMan def{Define({
        {"opts|o", Type::OBJ_NAMED_PARAMS, OMIT, "", {{"x", Type::STR, OMIT, ""}, {"y", Type::NUM, RPCArg::Default{7}, ""}}},
        {"z", Type::STR_HEX, RPCArg::Default{"ab"}, ""},
    })};
    // Named-only fields come before the object that holds them and are flagged true. Aliases stay
    // joined in one entry, unlike in GetArgMap.
    const std::vector<std::pair<std::string, bool>> names{{"x", true}, {"y", true}, {"opts|o", false}, {"z", false}};
    EXPECT_EQ(def.GetArgNames(), names);
    // The fields x and y are repeated after each alias of their object and carry its position, 0,
    // as they have none of their own.
    EXPECT_EQ(def.GetArgMap().write(),
              R"([["name",0,"opts",false],["name",0,"x",true],["name",0,"y",false],)"
              R"(["name",0,"o",false],["name",0,"x",true],["name",0,"y",false],["name",1,"z",true]])");

    // The accessors read the request being handled, so they are tried inside the body, through
    // self. The call passes only n; the other three are absent.
    const RPCHelpMan acc{Define(
        {
            {"n", Type::NUM, REQ, ""},
            {"m", Type::NUM, RPCArg::Default{5}, ""},
            {"s", Type::STR, OMIT, ""},
            {"b", Type::BOOL, RPCArg::DefaultHint{"x"}, ""},
        },
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
            EXPECT_EQ(self.ArgValue<int>(0), -3);
            // An absent argument with a Default yields that value, through ArgValue and MaybeArg
            // alike. Without a Default, MaybeArg gives nullopt, or nullptr for a pointer type. A
            // DefaultHint is only text for the help and supplies no value.
            EXPECT_EQ(self.ArgValue<int>("m"), 5);
            EXPECT_EQ(self.MaybeArg<int64_t>("m"), 5);
            EXPECT_EQ(self.MaybeArg<std::string_view>(2), std::nullopt);
            EXPECT_EQ(self.MaybeArg<const UniValue*>(2), nullptr);
            EXPECT_EQ(self.MaybeArg<bool>(3), std::nullopt);
            // -3 does not fit an unsigned type, so the conversion throws instead of wrapping.
            EXPECT_THROW(self.ArgValue<unsigned int>(0), std::runtime_error);
            // ArgValue is for arguments that are required or have a Default. b has only a hint and
            // s has neither, so they must be read with MaybeArg.
            EXPECT_THROW(self.ArgValue<bool>(3), NonFatalCheckError);
            EXPECT_THROW(self.ArgValue<std::string_view>("s"), NonFatalCheckError);
            EXPECT_THROW(self.ArgValue<int>(4), NonFatalCheckError);
            EXPECT_THROW(self.GetParamIndex("q"), NonFatalCheckError);
            return 1;
        })};
    // The result 1 shows that the body ran; otherwise none of the checks in it would have been
    // made.
    EXPECT_EQ(acc.HandleRequest(Call("[-3]")).write(), "1");
    // Outside a call nothing can be read.
    EXPECT_THROW(acc.ArgValue<int>(0), NonFatalCheckError);
}

TEST(RpcHelp, ExampleLines)
{
    EXPECT_EQ(HelpExampleCli("getblockcount", ""), "> veltrix-cli getblockcount \n");
    EXPECT_EQ(HelpExampleCli("getblock", "\"00ff\" 2"), "> veltrix-cli getblock \"00ff\" 2\n");
    // The argument text is copied as it stands into the params array, so it needs JSON commas
    // where the command-line form uses spaces.
    EXPECT_EQ(HelpExampleRpc("getblock", "\"00ff\", 2"),
              "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": "
              "\"getblock\", \"params\": [\"00ff\", 2]}' -H 'content-type: application/json' http://127.0.0.1:29347/\n");
    // A repeated name keeps its first place but takes the last value, so a is 2.
    EXPECT_EQ(HelpExampleRpcNamed("m", {{"a", 1}, {"b", "x y"}, {"a", 2}}),
              "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": "
              "\"m\", \"params\": {\"a\":2,\"b\":\"x y\"}}' -H 'content-type: application/json' http://127.0.0.1:29347/\n");
    // Plain words and numbers stay bare; values with spaces or quotes are put in single quotes for
    // the shell. A single quote inside becomes '\'': close, escaped quote, reopen. An object is
    // written as JSON first.
    EXPECT_EQ(HelpExampleCliNamed("m", {{"n", 1.5}, {"s", "bare"}, {"q", "it's two"}, {"o", Json(R"({"k":"v"})")}}),
              "> veltrix-cli -named m n=1.5 s=bare q='it'\\''s two' o='{\"k\":\"v\"}'\n");
}

TEST(RpcHelp, ObjectFieldTypesAndVerbosity)
{
    using VT = UniValue::VType;
    // true in the first member accepts a value of any type: c passes below as an array and as a
    // number.
    const std::map<std::string, ExpectedFieldType> types{{"b", {false, VT::Number}}, {"a", {false, VT::String}}, {"c", {true, VT::Null}}};
    const auto message = [&](const char* json, bool allow_null, bool strict) -> std::string {
        try {
            CheckObjectFieldTypes(Json(json), types, allow_null, strict);
        } catch (const UniValue& e) {
            EXPECT_EQ(e["code"].get_int<int>(), RPC_ERR_TYPE);
            return e["message"].get_str();
        }
        return "";
    };
    EXPECT_EQ(message(R"({"a":"x","b":1,"c":[]})", false, true), "");
    // Names are visited in byte order: a before b.
    EXPECT_EQ(message(R"({"b":"x","c":1})", false, false), "Missing a");
    // allow_null tolerates absent and null fields, here a and c, but a field that is present must
    // still have its type.
    EXPECT_EQ(message(R"({"b":"x"})", true, false), "JSON value of type string for field b is not of expected type number");
    EXPECT_EQ(message(R"({"a":null})", true, false), "");
    // Only strict mode rejects keys that are not in the map.
    EXPECT_EQ(message(R"({"a":"x","b":1,"c":0,"d":1})", false, true), "Unexpected key d");
    EXPECT_EQ(message(R"({"a":"x","b":1,"c":0,"d":1})", false, false), "");

    // Null takes the default passed in. A boolean becomes 1 or 0 whatever the default is, so false
    // gives 0 and not 3, but only where the last parameter allows booleans.
    EXPECT_EQ(ParseVerbosity(UniValue{}, 2, false), 2);
    EXPECT_EQ(ParseVerbosity(UniValue{true}, 0, true), 1);
    EXPECT_EQ(ParseVerbosity(UniValue{false}, 3, true), 0);
    EXPECT_EQ(ParseVerbosity(UniValue{3}, 0, false), 3);
    try {
        ParseVerbosity(UniValue{true}, 0, false);
        ADD_FAILURE();
    } catch (const UniValue& e) {
        EXPECT_EQ(e.write(), R"({"code":-3,"message":"Verbosity was boolean but only integer allowed"})");
    }
    EXPECT_THROW(ParseVerbosity(UniValue{"1"}, 0, true), UniValue::type_error);
    EXPECT_THROW(ParseVerbosity(Json("1.5"), 0, true), std::runtime_error);
}
