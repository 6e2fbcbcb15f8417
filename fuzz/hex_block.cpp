// Block headers and blocks in hex: decoding never throws, a decoded header
// serializes to the first 80 bytes it was read from, and a decoded block's
// transactions render as JSON.
#include <chainparams.h>
#include <core_io.h>
#include <json/univalue.h>
#include <primitives/block.h>
#include <streams.h>
#include <uint256.h>
#include <util/check.h>
#include <crypto/hex_base.h>
#include <util/strencodings.h>

#include <string>

#include "fuzz.h"

// Output scripts print their addresses for the selected network.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SelectParams(ChainType::MAIN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    const bool raw = in.Bool();
    const auto rest = in.RemainingBytes();
    const std::string hex = raw ? std::string(rest.begin(), rest.end()) : HexStr(rest);

    CBlockHeader header;
    if (DecodeHexBlockHeader(header, hex)) {
        DataStream ss;
        ss << header;
        Assert(ss.size() == 80);
        Assert(HexStr(MakeUCharSpan(ss)) == ToLower(hex.substr(0, 160)));
    }
    CBlock block;
    if (DecodeHexBlk(block, hex)) {
        for (const auto& tx : block.vtx) {
            UniValue entry{UniValue::VType::Object};
            TxToUniv(*tx, block.GetHash(), entry, false);
        }
    }
    return 0;
}
