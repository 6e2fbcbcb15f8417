// Address text on every network: a decoded destination has an address and
// no error, every failure has a message, and on the selected network a
// decoded destination encodes to text that decodes to it again.
#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <util/check.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz.h"

namespace {
std::vector<std::unique_ptr<const CChainParams>> g_networks;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SelectParams(ChainType::MAIN);
    g_networks.push_back(CChainParams::Main());
    g_networks.push_back(CChainParams::TestNet());
    g_networks.push_back(CChainParams::TestNet4());
    g_networks.push_back(CChainParams::SigNet({}));
    g_networks.push_back(CChainParams::RegTest({}));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_networks.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& params : g_networks) {
        std::string error;
        std::vector<int> positions;
        const CTxDestination dest = DecodeDestination(text, *params, error, &positions);
        Assert(IsValidDestination(dest) == error.empty());
        Assert(IsValidDestinationString(text, *params) == error.empty());
        for (const int p : positions) Assert(p >= 0 && static_cast<size_t>(p) < text.size());
        if (!error.empty()) Assert(dest == CTxDestination{});
    }
    std::string error;
    const CTxDestination dest = DecodeDestination(text, error);
    if (IsValidDestination(dest)) {
        const std::string again = EncodeDestination(dest);
        Assert(!again.empty());
        Assert(DecodeDestination(again) == dest);
        (void)GetScriptForDestination(dest);
    }
    return 0;
}
