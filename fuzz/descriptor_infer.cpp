// Script to descriptor: inference never fails and never reaches an
// assertion, and its result expands back to exactly the script it came from;
// its text, when it parses, prints the same again.
#include <chainparams.h>
#include <key.h>
#include <script/descriptor.h>
#include <script/script.h>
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
    // The provider knows the inner script (as a redeem or witness script) and
    // every key pushed anywhere in either script.
    const auto inner_bytes = in.Bytes(in.IntegralInRange<size_t>(0, 200));
    const CScript inner(inner_bytes.begin(), inner_bytes.end());
    const auto outer_bytes = in.RemainingBytes();
    const CScript outer(outer_bytes.begin(), outer_bytes.end());

    FlatSigningProvider provider;
    provider.scripts.emplace(CScriptID(inner), inner);
    for (const CScript* s : {&inner, &outer}) {
        CScript::const_iterator it = s->begin();
        OpcodeType op;
        std::vector<unsigned char> push;
        while (s->GetOp(it, op, push)) {
            if (push.size() == 33 || push.size() == 65) {
                const CPubKey key(push);
                if (key.IsValid()) provider.pubkeys.emplace(key.GetID(), key);
            }
        }
    }

    for (const CScript* s : {&outer, &inner}) {
        auto desc = InferDescriptor(*s, provider);
        Assert(desc);
        const std::string text = desc->ToString();
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        if (desc->Expand(0, provider, scripts, out)) {
            Assert(scripts.size() == 1);
            Assert(scripts[0] == *s);
        } else {
            Assert(false);
        }
        FlatSigningProvider keys;
        std::string error;
        // Keys are taken by their header byte alone, so a text may name a
        // key off the curve that the parser refuses; what parses is the same.
        auto parsed = ParseDescriptor(text, keys, error, /*require_checksum=*/true);
        if (!parsed.empty()) {
            Assert(parsed.size() == 1);
            Assert(parsed[0]->ToString() == text);
        }
    }
    return 0;
}
