// Transactions from the wire, with and without witness data: a decoded
// transaction re-encodes to bytes that decode to the same ids, and the
// context-free checks and size helpers never fail on it.
#include <consensus/tx_check.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <util/check.h>

#include <span>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes{data, size};
    for (const auto& params : {TX_SER_WITH_WITNESS, TX_SER_NO_WITNESS}) {
        CMutableTransaction mtx;
        try {
            SpanReader{bytes} >> params(mtx);
        } catch (const std::ios_base::failure&) {
            continue;
        }
        const CTransaction tx{mtx};
        DataStream again;
        again << params(tx);
        CMutableTransaction mtx2;
        SpanReader{again} >> params(mtx2);
        const CTransaction tx2{mtx2};
        Assert(tx2.GetHash() == tx.GetHash());
        Assert(tx2.GetWitnessHash() == tx.GetWitnessHash());
        TxValidationState state;
        (void)CheckTransaction(tx, state);
        (void)tx.IsCoinBase();
        (void)tx.GetTotalSize();
        try {
            (void)tx.GetValueOut();
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
