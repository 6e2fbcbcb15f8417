// Address text: host and port splitting, numeric lookups (lookups are off,
// so nothing leaves the process), onion and I2P names, and subnets. A parsed
// address prints to text that parses back to it.
#include <netaddress.h>
#include <netbase.h>
#include <util/check.h>

#include <string>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    CNetAddr special;
    if (special.SetSpecial(text)) {
        CNetAddr again;
        Assert(again.SetSpecial(special.ToStringAddr()));
        Assert(again == special);
    }
    for (const CNetAddr& a : LookupHost(text, 4, /*fAllowLookup=*/false)) {
        Assert(!a.IsInternal());
        const auto back = LookupHost(a.ToStringAddr(), /*fAllowLookup=*/false);
        Assert(back.has_value() && *back == a);
    }
    for (const CService& s : Lookup(text, 8333, /*fAllowLookup=*/false, 4)) {
        const CService back = LookupNumeric(s.ToStringAddrPort(), 1);
        Assert(back == s);
    }
    const CSubNet subnet = LookupSubNet(text);
    if (subnet.IsValid()) {
        const CSubNet again = LookupSubNet(subnet.ToString());
        Assert(again.IsValid() && again == subnet);
    }
    return 0;
}
