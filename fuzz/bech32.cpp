// Bech32 and bech32m text: Decode accepts exactly what FindErrors finds no
// fault in, a decoded text re-encodes to its lower-case form, every error
// position lies inside the text, and any hrp and values round-trip.
#include <bech32.h>
#include <util/check.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    const bool build = in.Bool();
    if (build) {
        // hrp of printable lower-case-free ASCII, 5-bit values.
        const auto hrp_bytes = in.Bytes(20);
        std::string hrp(std::max<size_t>(hrp_bytes.size(), 1), 'a');
        for (size_t i = 0; i < hrp_bytes.size(); ++i) {
            const char c = static_cast<char>(33 + hrp_bytes[i] % 94);
            hrp[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        std::vector<uint8_t> values;
        for (const uint8_t b : in.Bytes(90)) values.push_back(b & 31);
        const auto encoding = in.Bool() ? bech32::Encoding::BECH32 : bech32::Encoding::BECH32M;
        const std::string text = bech32::Encode(encoding, hrp, values);
        const auto dec = bech32::Decode(text, text.size());
        Assert(dec.encoding == encoding);
        Assert(dec.hrp == hrp);
        Assert(dec.data == values);
        return 0;
    }

    const std::string text = in.RemainingString();
    const auto dec = bech32::Decode(text);
    const auto [error, positions] = bech32::FindErrors(text);
    Assert((dec.encoding == bech32::Encoding::INVALID) == !error.empty());
    for (const int p : positions) Assert(p >= 0 && static_cast<size_t>(p) < text.size());
    if (dec.encoding != bech32::Encoding::INVALID) {
        std::string lower = text;
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        Assert(bech32::Encode(dec.encoding, dec.hrp, dec.data) == lower);
    } else {
        Assert(dec.hrp.empty() && dec.data.empty());
    }
    return 0;
}
