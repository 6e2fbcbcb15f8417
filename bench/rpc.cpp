// One call of a command with ten declared arguments, given positionally and
// by name: the request text is read, parsed as a JSON-RPC request, run
// through the command table (the definition is built, the arguments checked
// and, for the named form, converted to positions) and the reply written.
// ref_ rows do only the bare part: read the same request text as JSON and
// write the same reply.
#include <json/univalue.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;

// The table holds this function's address, so the whole definition is built again whenever the
// command needs it, and that cost belongs to the measured call.
RPCHelpMan TenArgs()
{
    return RPCHelpMan{
        "tenargs",
        "A command with ten arguments.",
        {
            {"address", Type::STR, RPCArg::Optional::REQUIRED, "An address"},
            {"amount", Type::AMOUNT, RPCArg::Optional::REQUIRED, "An amount"},
            {"comment", Type::STR, RPCArg::Optional::OMITTABLE, "A comment"},
            {"comment_to", Type::STR, RPCArg::Optional::OMITTABLE, "Another comment"},
            {"subtractfeefromamount", Type::BOOL, RPCArg::Default{false}, "Subtract"},
            {"replaceable", Type::BOOL, RPCArg::DefaultHint{"wallet default"}, "Replaceable"},
            {"conf_target", Type::NUM, RPCArg::DefaultHint{"wallet -txconfirmtarget"}, "Target"},
            {"estimate_mode", Type::STR, RPCArg::Default{"unset"}, "Mode"},
            {"avoid_reuse", Type::BOOL, RPCArg::Default{true}, "Avoid reuse"},
            {"fee_rate", Type::AMOUNT, RPCArg::DefaultHint{"not set"}, "Fee rate"},
        },
        RPCResult{RType::STR_HEX, "txid", "The transaction id"},
        RPCExamples{HelpExampleCli("tenargs", "\"addr\" 0.1")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const CAmount amount{AmountFromValue(request.params[1])};
            const bool subtract{self.ArgValue<bool>(4)};
            // conf_target has only a hint and no default value, so this is empty when the argument
            // is left out, while the read of position 4 falls back to false.
            const auto target{self.MaybeArg<int64_t>(6)};
            // The whole || chain is the condition of the ?: operator. Both request texts pass a
            // target of 6, so the answer is 64 times 'a', the string RefCall uses.
            return std::string(64, subtract || amount < 0 || target ? 'a' : 'b');
        },
    };
}

// Holds the same ten values as NAMED, in declared order, so the two rows differ only in how the
// arguments are matched.
const std::string POSITIONAL{
    R"({"jsonrpc":"2.0","id":7,"method":"tenargs","params":["vtr1q5d8c858dx8uqtdq3c72mkewrw5xlmx3zr8lz62",0.1,"donation","seans outpost",false,true,6,"economical",true,25]})"};
const std::string NAMED{
    R"({"jsonrpc":"2.0","id":7,"method":"tenargs","params":{"address":"vtr1q5d8c858dx8uqtdq3c72mkewrw5xlmx3zr8lz62","amount":0.1,"comment":"donation","comment_to":"seans outpost","subtractfeefromamount":false,"replaceable":true,"conf_target":6,"estimate_mode":"economical","avoid_reuse":true,"fee_rate":25}})"};

// Both statics are set up on the first call, which Call makes ahead of its loop. The command is
// static too because the table is given its address.
CRPCTable& Table()
{
    static const CRPCCommand command{"wallet", &TenArgs};
    static CRPCTable table{[] {
        CRPCTable t;
        t.appendCommand("tenargs", &command);
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
        return t;
    }()};
    return table;
}

void Call(benchmark::State& state, const std::string& text)
{
    const CRPCTable& table{Table()};
    for (auto _ : state) {
        UniValue value;
        value.read(text);
        JSONRPCRequest request;
        request.parse(value);
        // The reply takes its id and version from the request, here 7 and 2.0.
        const UniValue reply{JSONRPCReplyObj(table.execute(request), UniValue{}, request.id, request.json_version)};
        benchmark::DoNotOptimize(reply.write());
    }
}

// The reply is built once outside the loop, so only its writing is timed. Its id, version and
// result match what Call produces, which keeps the written text the same.
void RefCall(benchmark::State& state, const std::string& text)
{
    const UniValue reply{JSONRPCReplyObj(std::string(64, 'a'), UniValue{}, UniValue{7}, JSONRPCDialect::V2_0)};
    for (auto _ : state) {
        UniValue value;
        value.read(text);
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(reply.write());
    }
}

void rpc_call_positional(benchmark::State& state) { Call(state, POSITIONAL); }
void rpc_call_named(benchmark::State& state) { Call(state, NAMED); }
void ref_rpc_call_positional(benchmark::State& state) { RefCall(state, POSITIONAL); }
void ref_rpc_call_named(benchmark::State& state) { RefCall(state, NAMED); }

} // namespace

// Each row is registered next to its reference, so the pairs appear together in the output.
BENCHMARK(rpc_call_positional);
BENCHMARK(ref_rpc_call_positional);
BENCHMARK(rpc_call_named);
BENCHMARK(ref_rpc_call_named);
