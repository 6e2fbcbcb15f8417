// A coin record value of the coins database, decoded as the database reads
// it. A decoded coin is never spent (the database asserts it), and one with
// an amount in the money range (where amount compression is exact)
// re-encodes to bytes that decode to the same coin.
#include <coins.h>
#include <consensus/amount.h>
#include <streams.h>
#include <util/check.h>

#include <span>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Coin coin;
    try {
        SpanReader{std::span{data, size}} >> coin;
    } catch (const std::ios_base::failure&) {
        return 0;
    }
    Assert(!coin.IsSpent());
    if (!MoneyRange(coin.out.nValue)) return 0;
    DataStream s;
    s << coin;
    Coin again;
    s >> again;
    Assert(again.nHeight == coin.nHeight && again.fCoinBase == coin.fCoinBase && again.out == coin.out);
    return 0;
}
