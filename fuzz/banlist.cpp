// banlist.json contents: the reader drops bad entries or fails with the JSON
// type's runtime error, and what it keeps survives a write and a read.
#include <addrdb.h>
#include <json/univalue.h>
#include <util/check.h>

#include <string>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    UniValue json;
    if (!json.read(text)) return 0;
    banmap_t bans;
    try {
        BanMapFromJson(json, bans);
    } catch (const std::runtime_error&) {
        return 0;
    }
    banmap_t again;
    BanMapFromJson(BanMapToJson(bans), again);
    Assert(again.size() == bans.size());
    for (const auto& [subnet, entry] : bans) {
        const auto it = again.find(subnet);
        Assert(it != again.end());
        Assert(it->second.nBanUntil == entry.nBanUntil && it->second.nCreateTime == entry.nCreateTime);
    }
    return 0;
}
