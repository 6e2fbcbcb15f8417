// The fee estimator driven by random mempool and block events: no event
// order reaches an assertion, estimates stay well-formed, and the state
// written at the end reads back.
#include <policy/fees/block_policy_estimator.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <util/check.h>

#include <cstdio>
#include <vector>

#include "fuzz.h"

// Reads the input as up to 400 events on one estimator: additions, removals, blocks and two kinds
// of estimate query. The events draw on a fixed pool of 64 transactions, so later ones often hit a
// transaction added before. The highest block height passed so far is kept here and steers the
// heights of later events. After the last event the state is flushed, written to a temporary file
// and read into a second estimator.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    CBlockPolicyEstimator est{"/nonexistent/veltrix-fuzz/fee_estimates.dat", false};
    std::vector<CTransactionRef> txs;
    for (uint32_t i = 0; i < 64; ++i) {
        CMutableTransaction mtx;
        // The lock time is the only difference between the transactions; without it all 64 would
        // share one hash.
        mtx.nLockTime = i;
        txs.push_back(std::make_shared<const CTransaction>(mtx));
    }
    uint32_t height = 0;
    int steps = 0;
    while (!in.empty() && steps++ < 400) {
        const auto& tx = txs[in.IntegralInRange<uint32_t>(0, 63)];
        switch (in.IntegralInRange<int>(0, 4)) {
        case 0: {
            NewMempoolTransactionInfo info{tx, in.IntegralInRange<CAmount>(0, 100'000'000), in.IntegralInRange<int64_t>(1, 400'000),
                                           in.Bool() ? height : in.Integral<uint32_t>(), in.Bool(), in.Bool(), in.Bool(), in.Bool()};
            est.TransactionAddedToMempool(info, 0);
            break;
        }
        case 1: est.TransactionRemovedFromMempool(tx, MemPoolRemovalReason::EXPIRY, 0); break;
        case 2: {
            std::vector<RemovedMempoolTransactionInfo> removed;
            const int n = in.IntegralInRange<int>(0, 8);
            for (int i = 0; i < n; ++i) {
                removed.push_back({txs[in.IntegralInRange<uint32_t>(0, 63)], in.IntegralInRange<CAmount>(0, 100'000'000),
                                   in.IntegralInRange<int64_t>(1, 400'000), in.IntegralInRange<uint32_t>(0, height + 2)});
            }
            // At height 10 this gives either 11 or anything from 0 to 40, so blocks also repeat,
            // go back and skip ahead.
            const uint32_t h = in.Bool() ? height + 1 : in.IntegralInRange<uint32_t>(0, height + 30);
            est.MempoolTransactionsRemovedForBlock(removed, h);
            height = std::max(height, h);
            break;
        }
        case 3: {
            SmartFeeDetail calc;
            const int target = in.IntegralInRange<int>(-2, 1010);
            const CFeeRate r = est.estimateSmartFee(target, &calc, in.Bool());
            Assert(r.GetFeePerKvB() >= 0);
            // The detail has to report the target as asked, even for -2, 0 or 1010.
            Assert(calc.desiredTarget == target);
            break;
        }
        case 4: (void)est.estimateRawFee(in.IntegralInRange<int>(-2, 1010), 0.85, FeeEstimateHorizon(in.IntegralInRange<int>(0, 2))); break;
        }
    }
    est.FlushUnconfirmed();
    AutoFile out{std::tmpfile()};
    if (out.IsNull()) return 0;
    Assert(est.Write(out));
    // Writing leaves the position at the end of the file, so the read needs it back at the start.
    out.seek(0, SEEK_SET);
    CBlockPolicyEstimator again{"/nonexistent/veltrix-fuzz/fee_estimates.dat", false};
    Assert(again.Read(out));
    Assert(again.BestSeenHeight() == est.BestSeenHeight());
    return 0;
}
