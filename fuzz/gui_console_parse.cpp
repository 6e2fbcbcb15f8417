// The console's line evaluator on arbitrary lines, checked alone and run
// against a fake executor whose answers are built from the input: it never
// crashes, and the filtered copy of a line that calls a sensitive method
// never shows that call's arguments.
#include <json/univalue.h>
#include <qt/rpcconsole.h>

#include <cassert>
#include <stdexcept>
#include <string>

#include "../test/qt/fakenode.h"
#include "fuzz.h"

namespace {

const char* const SENSITIVE[]{"createwallet",       "createwalletdescriptor", "migratewallet",
                              "signmessagewithprivkey", "signrawtransactionwithkey", "walletpassphrase",
                              "walletpassphrasechange", "encryptwallet"};

// Checks the line, then runs it; true when the check raised nothing.
bool Evaluate(guitest::FakeNode& node, const std::string& line, std::string& filtered)
{
    std::string result;
    try {
        RPCConsole::evaluateCommandLine(nullptr, result, line, false, &filtered);
    } catch (const std::runtime_error&) {
        return false;
    }
    try {
        std::string executed_filtered;
        RPCConsole::evaluateCommandLine(&node, result, line, true, &executed_filtered);
    } catch (const std::exception&) {
    } catch (const UniValue&) {
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    const uint8_t mode{in.Integral<uint8_t>()};
    const char* const name{SENSITIVE[in.Integral<uint8_t>() % 8]};
    const std::string answer_text{in.String(64)};
    std::string tail{in.RemainingString()};
    if (tail.size() > 4096) tail.resize(4096);

    guitest::FakeNode node;
    int calls{0};
    node.rpc = [&](const std::string&, const UniValue& params, const std::string&) -> UniValue {
        switch (calls++ % 4) {
        case 0: return UniValue{answer_text};
        case 1: return params;
        case 2: {
            UniValue obj{UniValue::VType::Object};
            obj.push_kv(answer_text, params);
            return obj;
        }
        default: return UniValue{static_cast<int64_t>(answer_text.size())};
        }
    };

    std::string filtered;
    switch (mode % 3) {
    case 0:
        if (!tail.empty()) Evaluate(node, tail, filtered);
        break;
    case 1: {
        // A sensitive name, a blank and plain words: only the name stays.
        std::string line{std::string{name} + " "};
        for (const char c : tail) line += "abcdefghijklmnopqrstuvwxyz0123456789 "[static_cast<unsigned char>(c) % 37];
        const bool ok{Evaluate(node, line, filtered)};
        assert(ok);
        assert(filtered == std::string{name} + "(\xE2\x80\xA6)");
        break;
    }
    default: {
        // A marker argument hides whatever follows it.
        const std::string marker{"Zq8secretMarker"};
        if (tail.find(marker) != std::string::npos) break;
        if (Evaluate(node, std::string{name} + " " + marker + tail, filtered)) {
            assert(filtered.find(marker) == std::string::npos);
        }
        break;
    }
    }
    return 0;
}
