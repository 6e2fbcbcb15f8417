// The unspent-output query's binary and hex bodies: any body is answered 200
// with at most 15 outpoints checked, or 400 with one of the parser's
// messages; a count above the limit is refused on its own.
#include "rest_node.h"

#include <crypto/hex_base.h>
#include <util/strencodings.h>
#include <serialize.h>
#include <span.h>
#include <streams.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    restfuzz::RestNode& node = restfuzz::RestNode::Get();
    if (size == 0) return 0;
    const bool hex = data[0] & 1;
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (hex && (data[0] & 2)) body = HexStr(MakeUCharSpan(body));
    const restfuzz::Answer a = node.Fetch("POST", hex ? "/rest/getutxos.hex" : "/rest/getutxos.bin", body);
    restfuzz::CheckAnswerRules(a);
    if (a.status == 400) {
        if (a.body != "Parse error\r\n" && a.body != "Error: empty request\r\n" &&
            !a.body.starts_with("Error: max outpoints exceeded (max: 15, tried: ")) {
            __builtin_trap();
        }
        return 0;
    }
    if (a.status != 200) __builtin_trap();
    std::vector<unsigned char> raw;
    if (hex) {
        raw = ParseHex(a.body.substr(0, a.body.size() - 1));
    } else {
        raw.assign(a.body.begin(), a.body.end());
    }
    SpanReader reader{std::as_bytes(std::span{raw})};
    int32_t height;
    uint256 tip;
    std::vector<unsigned char> bitmap;
    reader >> height >> tip >> bitmap;
    if (bitmap.size() > 2) __builtin_trap();
    if (ReadCompactSize(reader) > 15) __builtin_trap();
    return 0;
}
