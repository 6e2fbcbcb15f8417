// Descriptor text: parsing never reaches an assertion; whatever parses
// prints to a public text that parses back to the same text, and expands
// at a position from the input without failing differently from a cache.
#include <chainparams.h>
#include <key.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <util/check.h>

#include <string>
#include <vector>

#include "fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SelectParams(ChainType::MAIN);
    if (secp256k1_context_sign == nullptr) InitSigningContext();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (secp256k1_context_sign == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
    FuzzInput in{data, size};
    const int pos = in.IntegralInRange<int>(0, 3);
    const bool require_checksum = in.Bool();
    const std::string text = in.RemainingString();
    // Long texts only repeat what short ones find, slower.
    if (text.size() > 4000) return 0;

    FlatSigningProvider keys;
    std::string error;
    auto descs = ParseDescriptor(text, keys, error, require_checksum);
    if (descs.empty()) {
        Assert(!error.empty());
        return 0;
    }
    for (const auto& desc : descs) {
        const std::string pub = desc->ToString();
        FlatSigningProvider keys2;
        std::string error2;
        auto again = ParseDescriptor(pub, keys2, error2, /*require_checksum=*/true);
        Assert(again.size() == 1);
        Assert(again[0]->ToString() == pub);
        Assert(desc->ToString(true) == again[0]->ToString(true));

        std::string priv;
        (void)desc->ToPrivateString(keys, priv);
        std::string norm;
        (void)desc->ToNormalizedString(keys, norm);

        DescriptorCache cache;
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        if (desc->Expand(pos, keys, scripts, out, &cache)) {
            std::vector<CScript> cached;
            FlatSigningProvider out2;
            Assert(desc->ExpandFromCache(pos, cache, cached, out2));
            Assert(cached == scripts);
            // Every single-script expansion is explained again by inference.
            if (scripts.size() == 1) (void)InferDescriptor(scripts[0], out)->ToString();
        }
        (void)desc->ScriptSize();
        (void)desc->MaxSatisfactionWeight(true);
        (void)desc->MaxSatisfactionElems();
        (void)desc->GetOutputType();
    }
    return 0;
}
