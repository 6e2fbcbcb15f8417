// Base58 and base58check text: whatever decodes re-encodes to text that
// decodes to the same bytes, and any bytes encode to text that decodes back.
#include <base58.h>
#include <util/check.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    const int max_len = in.IntegralInRange<int>(0, 200);
    const bool check = in.Bool();
    const std::string text = in.RemainingString();

    std::vector<unsigned char> decoded;
    if (check) {
        if (DecodeBase58Check(text, decoded, max_len)) {
            Assert(decoded.size() <= static_cast<size_t>(max_len));
            std::vector<unsigned char> again;
            Assert(DecodeBase58Check(EncodeBase58Check(decoded), again, max_len));
            Assert(again == decoded);
        } else {
            Assert(decoded.empty() || text.find('\0') != std::string::npos);
        }
    } else if (DecodeBase58(text, decoded, max_len)) {
        Assert(decoded.size() <= static_cast<size_t>(max_len));
        std::vector<unsigned char> again;
        Assert(DecodeBase58(EncodeBase58(decoded), again, max_len));
        Assert(again == decoded);
    }

    // The input as bytes (a prefix: both conversions are quadratic).
    const std::vector<unsigned char> bytes(text.begin(), text.begin() + std::min<size_t>(text.size(), 128));
    std::vector<unsigned char> back;
    Assert(DecodeBase58(EncodeBase58(bytes), back, static_cast<int>(bytes.size())));
    Assert(back == bytes);
    Assert(DecodeBase58Check(EncodeBase58Check(bytes), back, static_cast<int>(bytes.size())));
    Assert(back == bytes);
    return 0;
}
