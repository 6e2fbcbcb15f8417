// PSBT decoding: arbitrary bytes either fail with a text or decode to a
// record whose encoding decodes again to the same bytes.
#include <psbt.h>
#include <streams.h>
#include <util/check.h>

#include <string>
#include <vector>

#include "fuzz.h"

namespace {
std::vector<unsigned char> Encode(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    psbt.Serialize(s);
    std::vector<unsigned char> out;
    for (auto b : s) out.push_back(static_cast<unsigned char>(b));
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PartiallySignedTransaction psbt;
    std::string error;
    if (!DecodeRawPSBT(psbt, std::span<const unsigned char>{data, size}, error)) {
        Assert(!error.empty());
        return 0;
    }
    Assert(psbt.tx && psbt.inputs.size() == psbt.tx->vin.size() && psbt.outputs.size() == psbt.tx->vout.size());
    const auto bytes = Encode(psbt);
    PartiallySignedTransaction again;
    Assert(DecodeRawPSBT(again, std::span<const unsigned char>{bytes}, error));
    Assert(Encode(again) == bytes);
    return 0;
}
