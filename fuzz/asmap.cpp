// AS map bytes: the check never fails hard, and every map that passes it
// interprets any address without reaching the interpreter's assertions.
#include <util/asmap.h>
#include <util/check.h>

#include <cstddef>
#include <vector>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    std::vector<std::byte> ip(16);
    for (auto& b : ip) b = std::byte{in.Integral<uint8_t>()};
    const auto map_bytes = in.RemainingBytes();
    std::vector<std::byte> map(map_bytes.size());
    for (size_t i = 0; i < map.size(); ++i) map[i] = std::byte{map_bytes[i]};
    if (!SanityCheckAsmap(map, 128)) return 0;
    (void)InterpretAsmap(map, ip);
    // The all-zero and all-one addresses walk the two outermost paths.
    (void)InterpretAsmap(map, std::vector<std::byte>(16, std::byte{0}));
    (void)InterpretAsmap(map, std::vector<std::byte>(16, std::byte{0xff}));
    Assert(!AsmapVersion(map).IsNull());
    return 0;
}
