// Transactions in hex under every combination of the two forms: a failed
// decode leaves the target alone, a decoded transaction re-encodes to the
// same (lower-case) hex, and its JSON never fails.
#include <chainparams.h>
#include <core_io.h>
#include <json/univalue.h>
#include <primitives/transaction.h>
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
    const bool try_no_witness = in.Bool();
    const bool try_witness = in.Bool();
    const bool raw = in.Bool();
    const auto rest = in.RemainingBytes();
    const std::string hex = raw ? std::string(rest.begin(), rest.end()) : HexStr(rest);

    CMutableTransaction mtx;
    mtx.version = 12345;
    if (!DecodeHexTx(mtx, hex, try_no_witness, try_witness)) {
        Assert(mtx.version == 12345 && mtx.vin.empty() && mtx.vout.empty());
        return 0;
    }
    const CTransaction tx{mtx};
    Assert(EncodeHexTx(tx) == ToLower(hex));
    UniValue entry{UniValue::VType::Object};
    TxToUniv(tx, uint256(), entry, true);
    return 0;
}
