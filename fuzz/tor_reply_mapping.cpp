// Tor control reply text: KEY=VALUE mappings and the split of a reply line.
// Keys never hold '=' or a space; the split always rebuilds the line.
#include <torcontrol.h>
#include <util/check.h>

#include <string>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& [key, value] : ParseReplyMapping(text)) {
        Assert(key.find_first_of("= ") == std::string::npos);
        Assert(value.size() <= text.size());
    }
    const auto [first, rest] = SplitReplyLine(text);
    Assert(first.find(' ') == std::string::npos);
    Assert(first == text || first + " " + rest == text);
    return 0;
}
