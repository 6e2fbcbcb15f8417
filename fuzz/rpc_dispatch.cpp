// A few representative command definitions behind a command table, called
// with fuzzed positional or named params in every mode: every failure must
// come back as an error object of the framework's codes, never as another
// exception, and never as an internal bug.
#include <fuzz.h>

#include <common/args.h>
#include <json/univalue.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <rpc/util.h>

#include <string>

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;
const RPCArg::Fallback REQ{RPCArg::Optional::REQUIRED};
const RPCArg::Fallback OMIT{RPCArg::Optional::OMITTABLE};

// The handler's object has to carry the three fields that the RPCResult declares, since
// initialization forces -rpcdoccheck on. One input with a valid txid and vout, and no other
// argument, gives n 1, verbose false and count 10.
RPCHelpMan InputsCmd()
{
    return RPCHelpMan{
        "inputs",
        "Inputs and options.",
        {
            {"inputs", Type::ARR, REQ, "", {{"", Type::OBJ, REQ, "", {{"txid", Type::STR_HEX, REQ, ""}, {"vout", Type::NUM, REQ, ""}}}}},
            {"verbose|v", Type::BOOL, RPCArg::Default{false}, ""},
            {"options", Type::OBJ_NAMED_PARAMS, OMIT, "", {{"count", Type::NUM, RPCArg::Default{10}, ""}, {"label|l", Type::STR, OMIT, ""}}},
        },
        RPCResult{RType::OBJ, "", "", {{RType::NUM, "n", ""}, {RType::BOOL, "verbose", ""}, {RType::NUM, "count", ""}}},
        RPCExamples{""},
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
            const UniValue& inputs{self.ArgValue<const UniValue&>(0)};
            for (const UniValue& input : inputs.get_values()) {
                // The field types are checked first, so the two reads below meet a string txid and
                // a numeric vout.
                CheckObjectFieldTypes(input, {{"txid", {false, UniValue::VType::String}}, {"vout", {false, UniValue::VType::Number}}});
                ParseHashField(input, "txid");
                // The value is dropped; the read is there for its range failure, as 4294967296 is
                // a number but does not fit an int.
                input["vout"].get_int<int>();
            }
            UniValue ret{UniValue::VType::Object};
            ret.push_kv("n", inputs.size());
            ret.push_kv("verbose", self.ArgValue<bool>(1));
            const UniValue* options{self.MaybeArg<const UniValue*>(2)};
            // Two cases fall back to 10, the default declared for count: no options at all, and
            // options without it, such as {"label": "x"}. {"count": 3} gives 3.
            ret.push_kv("count", options ? options->find_value("count").is_null() ? 10 : options->find_value("count").get_int<int>() : 10);
            return ret;
        },
    };
}

RPCHelpMan AmountCmd()
{
    return RPCHelpMan{
        "amount",
        "Amounts and ranges.",
        {
            {"amount", Type::AMOUNT, REQ, ""},
            {"range", Type::RANGE, RPCArg::Default{5}, ""},
            {"conf_target", Type::NUM, RPCArg::DefaultHint{"6"}, ""},
            {"data", Type::STR_HEX, OMIT, ""},
        },
        RPCResult{RType::ARR_FIXED, "", "", {{RType::STR_AMOUNT, "", ""}, {RType::NUM, "", ""}, {RType::NUM, "", ""}}},
        RPCExamples{HelpExampleCli("amount", "0.1")},
        [](const RPCHelpMan& self, const JSONRPCRequest& req) -> UniValue {
            UniValue ret{UniValue::VType::Array};
            ret.push_back(AmountFromValue(req.params[0]));
            // ArgValue supplies the declared default 5 when the range is left out; the second half
            // of the pair is the range's end.
            ret.push_back(ParseDescriptorRange(self.ArgValue<const UniValue&>(1)).second);
            // A DefaultHint is help text and not a value, so an omitted target arrives as null and
            // the handler must supply the 6 itself.
            const UniValue* target{self.MaybeArg<const UniValue*>(2)};
            ret.push_back(target ? ParseConfirmTarget(*target, 1008) : 6);
            // Parsed for its failure alone: bad hex fails the whole call even though the result
            // array is already filled.
            if (const UniValue* data{self.MaybeArg<const UniValue*>(3)}) ParseHexValue(*data, "data");
            return ret;
        },
    };
}

RPCHelpMan PlainCmd()
{
    return RPCHelpMan{"plain", "No arguments.", {}, RPCResult{RType::NONE, "", ""}, RPCExamples{""},
                      [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { return {}; }};
}

// The table is given the address of each element, so the array needs static storage to keep those
// addresses valid for the whole run.
const CRPCCommand g_commands[]{
    {"test", &InputsCmd},
    {"test", &AmountCmd},
    {"hidden", &PlainCmd},
};
CRPCTable g_table;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Each input calls this function again, so the flag keeps the commands from being appended
    // more than once.
    static bool done{false};
    if (done) return 0;
    done = true;
    g_args.ForceSetArg("-rpcdoccheck", "1");
    if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    for (const auto& cmd : g_commands) g_table.appendCommand(cmd.name, &cmd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LLVMFuzzerInitialize(nullptr, nullptr);
    FuzzInput in{data, size};
    static const char* const methods[]{"inputs", "amount", "plain", "missing"};
    JSONRPCRequest req;
    req.method = in.Pick(methods);
    const uint8_t mode{in.IntegralInRange<uint8_t>(0, 7)};
    // Mode 1 asks for help and 2 for the argument map; 0 and 3 to 7 execute, so six of the eight
    // values reach a handler.
    req.mode = mode == 1 ? JSONRPCRequest::HELP : mode == 2 ? JSONRPCRequest::ARG_MAP : JSONRPCRequest::EXECUTE;
    if (!req.params.read(in.RemainingString())) return 0;
    if (!req.params.is_array() && !req.params.is_object()) return 0;
    // Only error objects are caught. Any other exception type leaves the function and stops the
    // fuzzer, which is how a stray runtime error from a handler would show up.
    try {
        g_table.execute(req);
    } catch (const UniValue& error) {
        const int code{error["code"].get_int<int>()};
        const std::string& message{error["message"].get_str()};
        if (code != RPC_ERR_GENERAL && code != RPC_ERR_TYPE && code != RPC_ERR_PARAMETER && code != RPC_ERR_NO_METHOD) {
            __builtin_trap();
        }
        // Error texts may quote the caller's own names, so only a message
        // that starts with the text is a real internal error.
        if (message.starts_with("Internal bug detected")) __builtin_trap();
    }
    // The help listing and the argument map never fail. The help command
    // hands the argument map its own request, whose params are positional
    // by then.
    if (size % 7 == 0) {
        // This runs outside the try, so even an error object thrown here counts as a failure. The
        // input's length decides: 14 bytes gets here, 15 does not.
        g_table.help("", req);
        req.params = UniValue{UniValue::VType::Array};
        g_table.dumpArgMap(req);
    }
    return 0;
}
