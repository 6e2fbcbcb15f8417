// The coins of the UTXO-set rows: two outputs per made-up transaction,
// P2WPKH-shaped scripts, heights and coinbase flags that vary with the index.
#ifndef VELTRIX_BENCH_COIN_FIXTURE_H
#define VELTRIX_BENCH_COIN_FIXTURE_H

#include <coins.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace benchcoins {

inline COutPoint NthOutpoint(uint32_t i)
{
    uint256 h;
    const uint32_t tx{i / 2};
    std::memcpy(h.data(), &tx, sizeof(tx));
    h.data()[31] = 0x5a;
    return COutPoint{Txid::FromUint256(h), i % 2};
}

inline Coin NthCoin(uint32_t i)
{
    CScript script;
    script << OP_0 << std::vector<unsigned char>(20, static_cast<unsigned char>(i));
    return Coin{CTxOut{546 + i, script}, static_cast<int>(i % 800000), i % 10 == 0};
}

} // namespace benchcoins

#endif // VELTRIX_BENCH_COIN_FIXTURE_H
