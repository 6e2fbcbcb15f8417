// The JSON reader: any text is either refused or read into a value whose
// written form reads back to the same written form, in every layout.
#include <json/univalue.h>
#include <util/check.h>

#include <string_view>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text{reinterpret_cast<const char*>(data), size};
    UniValue v;
    if (!v.read(text)) {
        Assert(v.is_null());
        return 0;
    }
    const std::string compact = v.write();
    for (unsigned int indent : {0U, 1U, 4U}) {
        UniValue again;
        Assert(again.read(v.write(indent)));
        Assert(again.write() == compact);
    }
    return 0;
}
