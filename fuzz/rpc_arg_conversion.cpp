// The client's argument conversion: methods from the table or made up, any
// words, through the positional and the named conversion. The only failure
// allowed out is the JSON parse error; a positional result has one element
// per word, and a named one ends with "args" exactly when a word stayed
// positional.
#include <rpc/client.h>
#include <util/check.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    std::string method;
    if (in.Bool()) {
        const size_t row{in.IntegralInRange<size_t>(0, g_rpc_arg_conversions.size() - 1)};
        method = std::string{g_rpc_arg_conversions[row].method_name};
    } else {
        method = in.String(32);
    }
    std::vector<std::string> words;
    const int count{in.IntegralInRange<int>(0, 12)};
    for (int i = 0; i < count && !in.empty(); ++i) words.push_back(in.String(64));

    try {
        const UniValue positional{ConvertPositionalArgs(method, words)};
        Assert(positional.is_array() && positional.size() == words.size());
    } catch (const std::runtime_error& e) {
        Assert(std::string{e.what()}.starts_with("Error parsing JSON: "));
    }
    try {
        const UniValue named{ConvertNamedArgs(method, words)};
        Assert(named.is_object());
        const auto& keys{named.get_keys()};
        bool any_positional{false};
        for (const auto& w : words) any_positional |= w.find('=') == std::string::npos;
        if (any_positional) Assert(!keys.empty() && keys.back() == "args" && named.get_values().back().is_array());
    } catch (const std::runtime_error& e) {
        Assert(std::string{e.what()}.starts_with("Error parsing JSON: "));
    }
    return 0;
}
