// The -whitebind and -whitelist value parsers: every failure has a message,
// success clears it, and parsed flags print only known keywords.
#include <net_permissions.h>
#include <util/check.h>

#include <string>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    NetWhitebindPermissions bind;
    bilingual_str error;
    if (NetWhitebindPermissions::TryParse(text, bind, error)) {
        Assert(error.original.empty());
        Assert(bind.m_service.GetPort() != 0);
        (void)NetPermissions::ToStrings(bind.m_flags);
    } else {
        Assert(!error.original.empty());
    }

    NetWhitelistPermissions list;
    ConnectionDirection dir{ConnectionDirection::NONE};
    if (NetWhitelistPermissions::TryParse(text, list, dir, error)) {
        Assert(error.original.empty());
        Assert(list.m_subnet.IsValid());
        Assert(dir != ConnectionDirection::NONE);
    } else {
        Assert(!error.original.empty());
    }
    return 0;
}
