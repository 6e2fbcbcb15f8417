// Test-only unsigned transactions of a chosen shape: given inputs, a number
// of outputs, and optionally an exact weight. Nothing here is valid to spend;
// it is for code that only looks at a transaction's structure (ids, inputs,
// outputs, weight).
#ifndef VELTRIX_TEST_LIB_RAWTX_H
#define VELTRIX_TEST_LIB_RAWTX_H

#include <crypto/common.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace testlib {

// A txid no real transaction has, distinct per n.
inline Txid FakeTxid(uint64_t n)
{
    uint256 u;
    WriteLE64(u.data(), n);
    u.data()[31] = 0xee;
    return Txid::FromUint256(u);
}

inline CMutableTransaction ShapedTx(const std::vector<COutPoint>& prevouts, uint32_t n_outputs)
{
    CMutableTransaction mtx;
    for (const COutPoint& prevout : prevouts) mtx.vin.emplace_back(prevout);
    for (uint32_t i = 0; i < n_outputs; ++i) mtx.vout.emplace_back(1000, CScript{});
    return mtx;
}

inline CTransactionRef ToRef(CMutableTransaction mtx) { return std::make_shared<const CTransaction>(std::move(mtx)); }

inline CTransactionRef MakeTx(const std::vector<COutPoint>& prevouts, uint32_t n_outputs = 1)
{
    return ToRef(ShapedTx(prevouts, n_outputs));
}

// mtx (at least one input and one output) grown to exactly `weight` by the
// first output's script and, where the weight is not a multiple of four, a
// witness item on the first input. nullopt when weight is below what the
// shape already weighs.
inline std::optional<CTransactionRef> WithWeight(CMutableTransaction mtx, int64_t weight)
{
    for (int witness_len = -1; witness_len < 4; ++witness_len) {
        mtx.vin[0].scriptWitness.stack.clear();
        if (witness_len >= 0) mtx.vin[0].scriptWitness.stack.emplace_back(witness_len, 0x51);
        mtx.vout[0].scriptPubKey = CScript{};
        const int64_t need{weight - GetTransactionWeight(CTransaction{mtx})};
        if (need < 0 || need % 4 != 0) continue;
        // Each script byte weighs 4, and so does each byte its length
        // prefix grows by.
        for (const uint64_t prefix_growth : {0, 2, 4}) {
            const uint64_t n{static_cast<uint64_t>(need / 4)};
            if (n < prefix_growth) continue;
            const uint64_t len{n - prefix_growth};
            if (GetSizeOfCompactSize(len) - 1 != prefix_growth) continue;
            const std::vector<unsigned char> script(len, 0x6a);
            mtx.vout[0].scriptPubKey = CScript(script.begin(), script.end());
            return ToRef(std::move(mtx));
        }
    }
    return std::nullopt;
}

} // namespace testlib

#endif // VELTRIX_TEST_LIB_RAWTX_H
