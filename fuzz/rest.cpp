// Fuzzed paths, queries and bodies through each REST prefix on a small
// chain: every request gets exactly one answer with one of the interface's
// statuses, errors as text ending in CRLF, hex and JSON ending in a newline.
#include "rest_node.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

constexpr const char* PREFIXES[]{
    "/rest/tx/",          "/rest/block/notxdetails/", "/rest/block/",          "/rest/blockpart/",
    "/rest/blockfilter/", "/rest/blockfilterheaders/", "/rest/chaininfo",      "/rest/mempool/",
    "/rest/headers/",     "/rest/getutxos",            "/rest/deploymentinfo/", "/rest/deploymentinfo",
    "/rest/blockhashbyheight/", "/rest/spenttxouts/",
};

// Characters a request line can carry as they are; the rest percent-encoded.
bool Plain(unsigned char c)
{
    return std::isalnum(c) || std::string_view{"-._~!$&'()*+,;=:@/?%"}.find(char(c)) != std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    restfuzz::RestNode& node = restfuzz::RestNode::Get();
    if (size == 0) return 0;
    // First byte: the prefix; then the rest of the target up to a NUL; the
    // bytes after it are the body.
    std::string target{PREFIXES[data[0] % std::size(PREFIXES)]};
    size_t i = 1;
    for (; i < size && data[i] != 0; ++i) {
        if (Plain(data[i])) {
            target += char(data[i]);
        } else {
            target += tinyformat::format("%%%02X", data[i]);
        }
    }
    const std::string body(reinterpret_cast<const char*>(data) + std::min(size, i + 1), size - std::min(size, i + 1));
    restfuzz::CheckAnswerRules(node.Fetch(body.empty() ? "GET" : "POST", target, body));
    return 0;
}
