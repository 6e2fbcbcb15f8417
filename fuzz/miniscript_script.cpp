// Miniscript decoding of arbitrary scripts: a decoded tree encodes back to
// exactly the script it came from, and prints to text that parses to it.
#include <script/miniscript.h>

#include "fuzz.h"
#include "miniscript_ctx.h"

namespace {
template <typename K>
void Run(const CScript& script)
{
    const fuzzms::Ctx<K> ctx;
    const auto node = miniscript::FromScript(script, ctx);
    if (!node) return;
    Assert(node->ToScript(ctx) == script);
    Assert(node->IsValidTopLevel());
    fuzzms::CheckRoundTrips(*node, ctx);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    const bool tap = in.Bool();
    const auto bytes = in.RemainingBytes();
    const CScript script(bytes.begin(), bytes.end());
    if (tap) {
        Run<XOnlyPubKey>(script);
    } else {
        Run<CPubKey>(script);
    }
    return 0;
}
