/*
 * Keeps decaying per-bucket averages of confirmations and failures, plus a ring of plain counts of
 * waiting transactions indexed by block height modulo its length. A transaction enters the ring on
 * arrival, and leaves it through removeTx with the same height and bucket; confirmations are
 * recorded separately. For each new height the slot must be cleared before arrivals are added, or
 * two heights would share one slot. Estimates combine the averages with the ring. Only the
 * averages, decay and scale are saved, so a loaded table sizes its ring anew.
 */
#include <policy/fees/tx_confirm_stats.h>

#include <logging.h>
#include <policy/fees/encoded_double.h>
#include <serialize.h>
#include <streams.h>
#include <util/check.h>

#include <cmath>
#include <stdexcept>

namespace {

// Loaded averages feed every later estimate: a NaN or negative count would
// poison the comparisons silently.
bool AveragesSane(const std::vector<double>& v)
{
    for (const double d : v) {
        if (!std::isfinite(d) || d < 0) return false;
    }
    return true;
}

} // namespace

TxConfirmStats::TxConfirmStats(const std::vector<double>& defaultBuckets, const std::map<double, unsigned int>& defaultBucketMap,
                               unsigned int periods, double _decay, uint32_t _scale)
    : buckets(defaultBuckets), bucketMap(defaultBucketMap), decay(_decay), scale(_scale)
{
    Assert(_scale != 0 && "_scale must be non-zero");
    // Row i counts transactions confirmed within (i + 1) * scale blocks, so rows are cumulative
    // and a later row is never smaller than an earlier one in the same bucket.
    confAvg.assign(periods, std::vector<double>(buckets.size(), 0.0));
    failAvg.assign(periods, std::vector<double>(buckets.size(), 0.0));
    txCountAvg.assign(buckets.size(), 0.0);
    feerateAvg.assign(buckets.size(), 0.0);
    // Must follow the sizing of confAvg, because the ring length comes from MaxConfirms.
    resizeUnconfirmedCounters(buckets.size());
}

// Boundaries are inclusive upper limits: a rate equal to a boundary falls in that boundary's
// bucket, and anything above it in the next.
unsigned int TxConfirmStats::BucketOf(double rate) const
{
    auto it = bucketMap.lower_bound(rate);
    // The last boundary is 1e99 (the loader insists), so only a NaN or an
    // infinite rate can miss; neither comes from integer fees.
    if (it == bucketMap.end()) return static_cast<unsigned int>(buckets.size() - 1);
    return it->second;
}

// Gives the ring one slot per block up to MaxConfirms. Counts in slots and buckets that remain are
// kept, not zeroed.
void TxConfirmStats::resizeUnconfirmedCounters(size_t newBuckets)
{
    unconfirmedTxs.resize(MaxConfirms());
    for (auto& slot : unconfirmedTxs) slot.resize(newBuckets);
    oldUnconfirmedTxs.resize(newBuckets);
}

// Returns the bucket so that the caller can hand it back to removeTx, which does not look up the
// rate again.
unsigned int TxConfirmStats::AddUnconfirmedTx(unsigned int height, double rate)
{
    const unsigned int b = BucketOf(rate);
    unconfirmedTxs[height % unconfirmedTxs.size()][b]++;
    return b;
}

// Rounds the wait up to whole periods and adds one to that row and every longer one. With scale 2,
// a wait of 3 blocks gives period 2, so rows 1 and up are raised but row 0 is not. A wait beyond
// the last row still raises txCountAvg, which lowers the success rate of all targets.
void TxConfirmStats::RecordConfirmation(int blocksToConfirm, double rate)
{
    if (blocksToConfirm < 1) return;
    const unsigned int periodsToConfirm = (static_cast<unsigned int>(blocksToConfirm) + scale - 1) / scale;
    const unsigned int b = BucketOf(rate);
    for (size_t i = periodsToConfirm; i <= confAvg.size(); ++i) confAvg[i - 1][b]++;
    txCountAvg[b]++;
    feerateAvg[b] += rate;
}

// Undoes AddUnconfirmedTx, finding the count by the transaction's age, and records a failure if it
// left without being mined.
void TxConfirmStats::removeTx(unsigned int entryHeight, unsigned int bestSeenHeight, unsigned int bucketIndex, bool inBlock)
{
    // The unsigned difference wraps when the entry height is above the best height; the cast turns
    // that into a negative age, which is rejected below.
    int blocksAgo = static_cast<int>(bestSeenHeight - entryHeight);
    if (bestSeenHeight == 0) blocksAgo = 0;
    if (blocksAgo < 0) {
        LogDebug(VeltrixLog::ESTIMATEFEE, "Blockpolicy error, blocks ago is negative for mempool tx\n");
        return;
    }
    // At this age the slot has been reused for a newer height, and ClearCurrentSlot has moved the
    // count to oldUnconfirmedTxs.
    if (blocksAgo >= static_cast<int>(unconfirmedTxs.size())) {
        if (oldUnconfirmedTxs[bucketIndex] > 0) {
            oldUnconfirmedTxs[bucketIndex]--;
        } else {
            LogDebug(VeltrixLog::ESTIMATEFEE, "Blockpolicy error, mempool tx removed from >25 blocks,bucketIndex=%u already\n", bucketIndex);
        }
    } else {
        const unsigned int slot = entryHeight % unconfirmedTxs.size();
        if (unconfirmedTxs[slot][bucketIndex] > 0) {
            unconfirmedTxs[slot][bucketIndex]--;
        } else {
            LogDebug(VeltrixLog::ESTIMATEFEE, "Blockpolicy error, mempool tx removed from blockIndex=%u,bucketIndex=%u already\n", slot, bucketIndex);
        }
    }
    // Failures round down where confirmations round up: only periods waited through completely
    // count. With scale 2, leaving after 5 blocks gives 2 periods and raises rows 0 and 1; leaving
    // after 1 block records nothing.
    if (!inBlock && static_cast<unsigned int>(blocksAgo) >= scale) {
        const unsigned int periodsAgo = static_cast<unsigned int>(blocksAgo) / scale;
        for (size_t i = 0; i < periodsAgo && i < failAvg.size(); ++i) failAvg[i][bucketIndex]++;
    }
}

// The slot for this height still holds the counts from one full ring length earlier. They are
// added to the old counters, not dropped, so those transactions still weigh on estimates as
// waiting.
void TxConfirmStats::ClearCurrentSlot(unsigned int height)
{
    auto& slot = unconfirmedTxs[height % unconfirmedTxs.size()];
    for (size_t b = 0; b < slot.size(); ++b) {
        oldUnconfirmedTxs[b] += slot[b];
        slot[b] = 0;
    }
}

// Scales all averages by the same factor, so success rates and average fee rates stay the same
// while older data loses weight against new. The waiting counts are exact and do not decay.
void TxConfirmStats::DecayAverages()
{
    Assert(confAvg.size() == failAvg.size());
    for (size_t b = 0; b < buckets.size(); ++b) {
        for (size_t i = 0; i < confAvg.size(); ++i) {
            confAvg[i][b] *= decay;
            failAvg[i][b] *= decay;
        }
        feerateAvg[b] *= decay;
        txCountAvg[b] *= decay;
    }
}

// Walks from the highest fee bucket down, merging buckets until they hold enough transactions to
// judge, and remembers the last range that passed. The result is the average rate of the bucket
// holding that range's median transaction.
double TxConfirmStats::EstimateMedianVal(int confTarget, double sufficientTxVal, double successBreakPoint,
                                         unsigned int nBlockHeight, EstimationResult* result) const
{
    // A loaded file may give the horizons other sizes than the estimator
    // assumes (a medium table shorter than the short one); never index past
    // the table.
    if (confTarget < 1 || static_cast<uint32_t>(confTarget) > MaxConfirms()) {
        if (result) *result = EstimationResult{BucketRangeTally{}, BucketRangeTally{}, decay, scale};
        return -1;
    }
    double nConf = 0, totalNum = 0, failNum = 0, partialNum = 0;
    int extraNum = 0;
    // Rounds up to a whole period: with scale 2, a target of 3 reads row 1, which covers 4 blocks.
    const unsigned int periodTarget = (static_cast<unsigned int>(confTarget) + scale - 1) / scale;
    const unsigned int maxbucketindex = static_cast<unsigned int>(buckets.size() - 1);
    unsigned int curNearBucket = maxbucketindex, bestNearBucket = maxbucketindex;
    unsigned int curFarBucket = maxbucketindex, bestFarBucket = maxbucketindex;
    bool foundAnswer = false, newBucketRange = true, passing = true;
    BucketRangeTally passBucket, failBucket;
    // A steady inflow of x per decay step settles at x / (1 - decay), so the required inflow is
    // converted to a decayed total. For 0.1 and a decay of 0.962 that is about 2.63.
    const double sufficientTxs = sufficientTxVal / (1 - decay);
    const unsigned int slots = static_cast<unsigned int>(unconfirmedTxs.size());
    const uint32_t maxConfirms = MaxConfirms();

    // A bucket begins where the previous boundary ends; the first begins at zero.
    auto range_start = [&](unsigned int lo) { return lo ? buckets[lo - 1] : 0.0; };

    // Per bucket, the transactions that have waited at least confTarget
    // blocks; summed slot by slot, which walks each slot's row in order.
    std::vector<int> waiting(oldUnconfirmedTxs);
    // At height 100 with target 3 and 12 slots, this adds the entries of heights 97 down to 89;
    // anything older is already in the starting values.
    for (unsigned int confct = static_cast<unsigned int>(confTarget); confct < maxConfirms; ++confct) {
        const auto& slot = unconfirmedTxs[(nBlockHeight - confct) % slots];
        for (size_t b = 0; b < waiting.size(); ++b) waiting[b] += slot[b];
    }

    // The index is signed so that the loop can end after bucket 0.
    for (int bucket = static_cast<int>(maxbucketindex); bucket >= 0; --bucket) {
        const unsigned int b = static_cast<unsigned int>(bucket);
        if (newBucketRange) {
            curNearBucket = b;
            newBucketRange = false;
        }
        curFarBucket = b;
        nConf += confAvg[periodTarget - 1][b];
        partialNum += txCountAvg[b];
        totalNum += txCountAvg[b];
        failNum += failAvg[periodTarget - 1][b];
        extraNum += waiting[b];
        // partialNum counts only what was added since the last check, while the other sums cover
        // the whole current range.
        if (partialNum < sufficientTxs) continue;

        partialNum = 0;
        // Transactions that left or are still waiting count against the range. With 90 in time out
        // of 100 confirmed, 5 gone and 5 waiting, the rate is 90 / 110, about 0.82, which misses a
        // threshold of 0.85.
        const double curPct = nConf / (totalNum + failNum + extraNum);
        if (curPct < successBreakPoint) {
            // Only the first failure after a pass is kept. The sums are not reset, so cheaper
            // buckets join the failing range and may still lift it over the threshold.
            if (passing) {
                const unsigned int failMinBucket = std::min(curNearBucket, curFarBucket);
                const unsigned int failMaxBucket = std::max(curNearBucket, curFarBucket);
                failBucket.start = range_start(failMinBucket);
                failBucket.end = buckets[failMaxBucket];
                failBucket.withinTarget = nConf;
                failBucket.totalConfirmed = totalNum;
                failBucket.inMempool = extraNum;
                failBucket.leftMempool = failNum;
                passing = false;
            }
            continue;
        }
        // The wider range passed after all, so the recorded failure no longer applies. A new range
        // starts at the next cheaper bucket.
        failBucket = BucketRangeTally{};
        foundAnswer = true;
        passing = true;
        passBucket.withinTarget = nConf;
        passBucket.totalConfirmed = totalNum;
        passBucket.inMempool = extraNum;
        passBucket.leftMempool = failNum;
        nConf = 0;
        totalNum = 0;
        failNum = 0;
        extraNum = 0;
        bestNearBucket = curNearBucket;
        bestFarBucket = curFarBucket;
        newBucketRange = true;
    }

    double median = -1;
    double txSum = 0;
    const unsigned int minBucket = std::min(bestNearBucket, bestFarBucket);
    const unsigned int maxBucket = std::max(bestNearBucket, bestFarBucket);
    for (unsigned int j = minBucket; j <= maxBucket; ++j) txSum += txCountAvg[j];
    // The zero check also prevents a division of zero by zero when the range holds no
    // transactions.
    if (foundAnswer && txSum != 0) {
        txSum = txSum / 2;
        // Walks up from the cheapest bucket, using up half the count. For counts 4, 10 and 6 the
        // half is 10; the first bucket leaves 6, and the second covers it, so its average rate is
        // the answer.
        for (unsigned int j = minBucket; j <= maxBucket; ++j) {
            if (txCountAvg[j] < txSum) {
                txSum -= txCountAvg[j];
            } else {
                median = feerateAvg[j] / txCountAvg[j];
                break;
            }
        }
        passBucket.start = range_start(minBucket);
        passBucket.end = buckets[maxBucket];
    }

    // The cheapest buckets left over had too few transactions for a check. They are reported as
    // the failing range, unless a real failure was already recorded.
    if (passing && !newBucketRange) {
        const unsigned int failMinBucket = std::min(curNearBucket, curFarBucket);
        const unsigned int failMaxBucket = std::max(curNearBucket, curFarBucket);
        failBucket.start = range_start(failMinBucket);
        failBucket.end = buckets[failMaxBucket];
        failBucket.withinTarget = nConf;
        failBucket.totalConfirmed = totalNum;
        failBucket.inMempool = extraNum;
        failBucket.leftMempool = failNum;
    }

    auto pct = [](const BucketRangeTally& r) {
        const double denom = r.totalConfirmed + r.inMempool + r.leftMempool;
        return denom != 0 ? 100 * r.withinTarget / denom : 0.0;
    };
    LogDebug(VeltrixLog::ESTIMATEFEE,
             "FeeEst: %d > %.0f%% decay %.5f: feerate: %g from (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out) Fail: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out)\n",
             confTarget, 100.0 * successBreakPoint, decay, median, passBucket.start, passBucket.end,
             static_cast<float>(pct(passBucket)), passBucket.withinTarget, passBucket.totalConfirmed, passBucket.inMempool,
             passBucket.leftMempool, failBucket.start, failBucket.end, static_cast<float>(pct(failBucket)),
             failBucket.withinTarget, failBucket.totalConfirmed, failBucket.inMempool, failBucket.leftMempool);

    // Filled in even when no range passed; the pass range then keeps its -1 limits.
    if (result) {
        result->pass = passBucket;
        result->fail = failBucket;
        result->decay = decay;
        result->scale = scale;
    }
    return median;
}

// The order must match Read. The number of periods is not stored separately, as it follows from
// the row count of confAvg.
void TxConfirmStats::Write(AutoFile& fileout) const
{
    fileout << EncodedDouble(decay);
    fileout << scale;
    fileout << Using<DoubleVector>(feerateAvg);
    fileout << Using<DoubleVector>(txCountAvg);
    fileout << Using<DoubleMatrix>(confAvg);
    fileout << Using<DoubleMatrix>(failAvg);
}

void TxConfirmStats::Read(AutoFile& filein, size_t numBuckets)
{
    filein >> EncodedDouble(decay);
    // Written so that NaN fails too.
    if (!(decay > 0 && decay < 1)) {
        // A decay of 1 would make EstimateMedianVal divide by zero when it computes the
        // transactions it needs.
        throw std::runtime_error("Corrupt estimates file. Decay must be between 0 and 1 (non-inclusive)");
    }
    filein >> scale;
    if (scale == 0) throw std::runtime_error("Corrupt estimates file. Scale must be non-zero");

    filein >> Using<DoubleVector>(feerateAvg);
    if (feerateAvg.size() != numBuckets) {
        throw std::runtime_error("Corrupt estimates file. Mismatch in feerate average bucket count");
    }
    filein >> Using<DoubleVector>(txCountAvg);
    if (txCountAvg.size() != numBuckets) {
        throw std::runtime_error("Corrupt estimates file. Mismatch in tx count bucket count");
    }
    filein >> Using<DoubleMatrix>(confAvg);
    const uint64_t maxPeriods = confAvg.size();
    // Computed in 64 bits so that a huge scale cannot wrap into the accepted range. 42 periods of
    // 24 blocks give exactly 1008, the largest span allowed. A table without periods gives 0 and
    // is refused, since the ring would have no slots.
    const uint64_t maxConfirms = uint64_t{scale} * maxPeriods;
    if (maxConfirms <= 0 || maxConfirms > 6 * 24 * 7) {
        throw std::runtime_error("Corrupt estimates file.  Must maintain estimates for between 1 and 1008 (one week) confirms");
    }
    for (const auto& row : confAvg) {
        if (row.size() != numBuckets) {
            throw std::runtime_error("Corrupt estimates file. Mismatch in feerate conf average bucket count");
        }
    }
    filein >> Using<DoubleMatrix>(failAvg);
    // DecayAverages asserts this equality, and estimates index both tables with the same row.
    if (failAvg.size() != maxPeriods) {
        throw std::runtime_error("Corrupt estimates file. Mismatch in confirms tracked for failures");
    }
    for (const auto& row : failAvg) {
        if (row.size() != numBuckets) {
            throw std::runtime_error("Corrupt estimates file. Mismatch in one of failure average bucket counts");
        }
    }
    bool sane = AveragesSane(feerateAvg) && AveragesSane(txCountAvg);
    for (const auto& row : confAvg) sane = sane && AveragesSane(row);
    for (const auto& row : failAvg) sane = sane && AveragesSane(row);
    if (!sane) throw std::runtime_error("Corrupt estimates file. Averages must be finite and not negative");

    // Comes last because the ring length depends on the scale and periods just loaded.
    resizeUnconfirmedCounters(numBuckets);
    LogDebug(VeltrixLog::ESTIMATEFEE, "Reading estimates: %u buckets counting confirms up to %u blocks\n",
             static_cast<unsigned int>(numBuckets), static_cast<unsigned int>(maxConfirms));
}
