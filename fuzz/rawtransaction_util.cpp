// The raw-transaction helpers on any JSON: ConstructTransaction, ParseOutputs
// and ParsePrevouts either throw a JSON-RPC error object (or a JSON type
// error) or succeed; nothing else escapes. A built transaction keeps the
// version and lock time it was given.
#include <chainparams.h>
#include <coins.h>
#include <json/univalue.h>
#include <primitives/transaction.h>
#include <rpc/rawtransaction_util.h>
#include <script/signingprovider.h>
#include <util/check.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SelectParams(ChainType::REGTEST);
    return 0;
}

namespace {

UniValue ReadOrNull(const std::string& text)
{
    UniValue v;
    if (!v.read(text)) v.set_null();
    return v;
}

template <typename F>
void Guarded(F&& f)
{
    try {
        f();
    } catch (const UniValue& e) {
        Assert(e.is_object());
        Assert(e.find_value("code").is_num());
        Assert(e.find_value("message").is_str());
    } catch (const std::runtime_error&) {
        // Type and range errors of UniValue, reported by the command table.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    const int which = in.IntegralInRange<int>(0, 2);
    const UniValue a = ReadOrNull(in.String(2048));
    const UniValue b = ReadOrNull(in.String(2048));
    const UniValue c = ReadOrNull(in.RemainingString());
    switch (which) {
    case 0: {
        std::optional<bool> rbf;
        if (c.is_bool()) rbf = c.get_bool();
        const uint32_t version = c.is_num() ? 2 : 3;
        Guarded([&] {
            const CMutableTransaction tx = ConstructTransaction(a, b, c.is_num() ? c : UniValue{}, rbf, version);
            Assert(tx.version == version);
            if (c.is_num()) Assert(int64_t{tx.nLockTime} == c.get_int<int64_t>());
        });
        break;
    }
    case 1:
        Guarded([&] {
            if (!a.is_object()) return;
            const auto outputs = ParseOutputs(a);
            Assert(outputs.size() <= a.size());
        });
        break;
    case 2:
        Guarded([&] {
            std::map<COutPoint, Coin> coins;
            FlatSigningProvider provider;
            ParsePrevouts(a, b.is_null() ? nullptr : &provider, coins);
            Assert(coins.size() <= a.size());
        });
        break;
    }
    return 0;
}
