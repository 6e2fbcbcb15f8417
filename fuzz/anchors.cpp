// The anchors.dat payload: a list of disk-form address records, BIP155
// allowed. What decodes writes back to bytes that decode to the same list.
#include <protocol.h>
#include <streams.h>
#include <util/check.h>

#include <vector>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<CAddress> anchors;
    try {
        SpanReader{std::span{data, size}} >> CAddress::V2_DISK(anchors);
    } catch (const std::ios_base::failure&) {
        return 0;
    }
    DataStream s;
    s << CAddress::V2_DISK(anchors);
    std::vector<CAddress> back;
    s >> CAddress::V2_DISK(back);
    Assert(s.empty());
    Assert(back == anchors);
    return 0;
}
