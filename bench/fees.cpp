// The fee estimator's per-block cost (a block confirming 3000 tracked
// transactions: decay of the three tables plus the bookkeeping) and one
// estimateSmartFee on a warm estimator. The ref_ row is the bare floor of
// the block's bookkeeping: finding and erasing 3000 txids in an ordered map.
#include <policy/fees/block_policy_estimator.h>
#include <primitives/transaction.h>

#include <benchmark/benchmark.h>

#include <map>
#include <vector>

namespace {

constexpr int kBlockTxs = 3000;

// Makes n transactions without inputs or outputs whose txids all differ: the lock time separates
// them within a batch and the salt, stored as the version, separates batches. MakeTxs(3000, 7)
// gives lock times 0 to 2999, all with version 7.
std::vector<CTransactionRef> MakeTxs(int n, uint32_t salt)
{
    std::vector<CTransactionRef> txs;
    for (int i = 0; i < n; ++i) {
        CMutableTransaction mtx;
        mtx.nLockTime = uint32_t(i);
        mtx.version = salt;
        txs.push_back(std::make_shared<const CTransaction>(mtx));
    }
    return txs;
}

void FeeEstimatorProcessBlock3000(benchmark::State& state)
{
    CBlockPolicyEstimator est{"/nonexistent/veltrix-bench/fee_estimates.dat", false};
    uint32_t height = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto txs = MakeTxs(kBlockTxs, height);
        std::vector<RemovedMempoolTransactionInfo> removed;
        removed.reserve(kBlockTxs);
        for (int i = 0; i < kBlockTxs; ++i) {
            // Fees run from 200 to 14963 over a size of 200, about 1 to 75 per unit of size, so
            // the entries spread over many fee buckets.
            const CAmount fee = 200 + 37 * (i % 400);
            // The estimator tracks an entry only if its height equals the last block it processed.
            // Entries at height 0 are confirmed by block 1, the next round enters at 1, and so on.
            est.processTransaction(NewMempoolTransactionInfo{txs[i], fee, 200, height, false, false, true, true});
            removed.push_back({txs[i], fee, 200, height});
        }
        state.ResumeTiming();
        est.processBlock(removed, ++height);
    }
    state.SetItemsProcessed(state.iterations() * kBlockTxs);
}

void ref_FeeEstimatorProcessBlock3000(benchmark::State& state)
{
    std::map<Txid, std::pair<unsigned, unsigned>> tracked;
    uint32_t height = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto txs = MakeTxs(kBlockTxs, height++);
        for (const auto& tx : txs) tracked[tx->GetHash()] = {height, 1};
        state.ResumeTiming();
        for (const auto& tx : txs) {
            auto it = tracked.find(tx->GetHash());
            // Every txid was inserted just before, so find always hits, and the map is empty again
            // when the iteration ends.
            benchmark::DoNotOptimize(it->second);
            tracked.erase(it);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBlockTxs);
}

void FeeEstimatorSmartFee(benchmark::State& state)
{
    CBlockPolicyEstimator est{"/nonexistent/veltrix-bench/fee_estimates.dat", false};
    // Transactions waiting for their block, keyed by the height that will confirm them.
    std::map<uint32_t, std::vector<RemovedMempoolTransactionInfo>> due;
    for (uint32_t height = 0; height < 300; ++height) {
        const auto txs = MakeTxs(100, height);
        for (int i = 0; i < 100; ++i) {
            const CAmount fee = 200 + 137 * (i % 50);
            est.processTransaction(NewMempoolTransactionInfo{txs[i], fee, 200, height, false, false, true, true});
            // Higher fees confirm sooner. For i % 50 = 0 the delay term is 50 / 5 = 10, so the
            // entry confirms 11 blocks after it came in; for 49 it is 1 / 5 = 0, the very next
            // block.
            due[height + 1 + uint32_t(50 - i % 50) / 5].push_back({txs[i], fee, 200, height});
        }
        est.processBlock(due[height + 1], height + 1);
        // This height is done, so its list is dropped. Entries due after block 300 stay
        // unconfirmed in the estimator.
        due.erase(height + 1);
    }
    SmartFeeDetail calc;
    for (auto _ : state) {
        benchmark::DoNotOptimize(est.estimateSmartFee(int(state.range(0)), &calc, false));
    }
}

} // namespace

BENCHMARK(FeeEstimatorProcessBlock3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ref_FeeEstimatorProcessBlock3000)->Unit(benchmark::kMicrosecond);
// A near target stays in the short table; a far one walks the long table.
BENCHMARK(FeeEstimatorSmartFee)->Arg(6)->Arg(120)->Unit(benchmark::kMicrosecond);
