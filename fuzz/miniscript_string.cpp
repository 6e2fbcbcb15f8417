// Miniscript text: parsing never fails an internal check, and every tree it
// gives prints back to text that parses to the same tree, encodes to a
// script of its cached size, and (when valid at the top level) decodes back
// to the same script.
#include <script/miniscript.h>

#include "fuzz.h"
#include "miniscript_ctx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    const bool tap = in.Bool();
    const std::string text = in.RemainingString();
    if (tap) {
        const fuzzms::Ctx<XOnlyPubKey> ctx;
        if (auto node = miniscript::FromString(text, ctx)) fuzzms::CheckRoundTrips(*node, ctx);
    } else {
        const fuzzms::Ctx<CPubKey> ctx;
        if (auto node = miniscript::FromString(text, ctx)) fuzzms::CheckRoundTrips(*node, ctx);
    }
    return 0;
}
