// veltrix-tx's command words on an empty or a decoded transaction: any word,
// registers holding any JSON, and sign. A bad word may only raise a runtime
// error, and no command may leave its signing context behind.
#include <chainparams.h>
#include <core_io.h>
#include <key.h>
#include <primitives/transaction.h>
#include <tx_tool.h>
#include <util/check.h>
#include <util/chaintype.h>
#include <util/string.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SelectParams(ChainType::REGTEST);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool initialized{(LLVMFuzzerInitialize(nullptr, nullptr), true)};
    (void)initialized;
    FuzzInput in{data, size};
    const bool decode{in.Bool()};
    const std::string text{in.RemainingString()};
    if (text.size() > 20000) return 0;
    // The first line is the transaction hex (when decoding), each further
    // line one command word.
    std::vector<std::string> words{util::Split(text, "\n")};
    CMutableTransaction tx;
    size_t first{0};
    if (decode) {
        if (!DecodeHexTx(tx, words[0], true, true)) return 0;
        first = 1;
    }
    ClearTxRegisters();
    for (size_t i = first; i < words.size() && i < first + 24; ++i) {
        // load opens files by name; registers come from set alone.
        if (words[i].starts_with("load")) continue;
        try {
            ApplyTxCommand(tx, words[i]);
        } catch (const std::runtime_error&) {
        }
        Assert(secp256k1_context_sign == nullptr);
    }
    (void)CTransaction{tx}.GetHash();
    return 0;
}
