// An external signer's "displayaddress" reply, arbitrary JSON, through the
// check the wallet applies to it. It never throws; it succeeds only for an
// echo of the address without an error string, and every failure carries
// one of the three texts.
#include <json/univalue.h>
#include <util/check.h>
#include <util/result.h>
#include <wallet/external_signer_scriptpubkeyman.h>

#include <string>

#include "fuzz.h"

namespace {
const std::string ADDRESS{"bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080"};

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    UniValue reply;
    if (!reply.read(std::string(reinterpret_cast<const char*>(data), size))) return 0;
    const util::Result<void> result{wallet::CheckDisplayAddressReply(reply, ADDRESS)};
    const UniValue& error{reply.find_value("error")};
    const UniValue& address{reply.find_value("address")};
    const bool echoed{!error.is_str() && address.is_str() && address.get_str() == ADDRESS};
    Assert(bool{result} == echoed);
    if (!result) {
        const std::string text{util::ErrorString(result).original};
        Assert(StartsWith(text, "Signer returned error: ") || text == "Signer did not echo address" ||
               StartsWith(text, "Signer echoed unexpected address "));
    }
    return 0;
}
