// TxConfirmStats: one statistics table of the block-policy fee estimator.
// Over the estimator's fee-rate buckets it keeps exponentially decaying
// counts of how many blocks transactions needed to confirm, how many left the
// mempool unconfirmed, and plain counts of those still waiting, and answers
// which cheapest bucket range confirmed within a target often enough.
// Rates are doubles in tovins per 1000 vbytes. Knows nothing of the mempool.
// Not thread-safe: the estimator calls it under its own mutex.
#ifndef VELTRIX_POLICY_FEES_TX_CONFIRM_STATS_H
#define VELTRIX_POLICY_FEES_TX_CONFIRM_STATS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

class AutoFile;

// One bucket range of an estimate and its counts.
struct BucketRangeTally {
    double start{-1};
    double end{-1};
    double withinTarget{0};
    double totalConfirmed{0};
    double inMempool{0};
    double leftMempool{0};
};

struct EstimationResult {
    BucketRangeTally pass;
    BucketRangeTally fail;
    double decay{0};
    uint32_t scale{0};
};

class TxConfirmStats
{
public:
    // The boundaries are the estimator's and must outlive the table.
    TxConfirmStats(const std::vector<double>& buckets, const std::map<double, unsigned int>& bucketMap,
                   unsigned int periods, double decay, uint32_t scale);

    uint32_t MaxConfirms() const { return scale * static_cast<uint32_t>(confAvg.size()); }

    unsigned int AddUnconfirmedTx(unsigned int height, double rate);
    void RecordConfirmation(int blocksToConfirm, double rate);
    void removeTx(unsigned int entryHeight, unsigned int bestSeenHeight, unsigned int bucketIndex, bool inBlock);
    void ClearCurrentSlot(unsigned int height);
    void DecayAverages();
    void resizeUnconfirmedCounters(size_t newBuckets);

    // -1 when no range meets the threshold. 1 <= confTarget <= MaxConfirms().
    double EstimateMedianVal(int confTarget, double sufficientTxVal, double successBreakPoint,
                             unsigned int nBlockHeight, EstimationResult* result = nullptr) const;

    // Errors of the file propagate.
    void Write(AutoFile& fileout) const;
    // Replaces this table's averages, decay and scale with a block of
    // numBuckets buckets; throws std::runtime_error (or a stream error) and
    // leaves a half-read table that the caller must discard.
    void Read(AutoFile& filein, size_t numBuckets);

    // For tests and the fuzz targets.
    double GetDecay() const { return decay; }
    uint32_t GetScale() const { return scale; }
    const std::vector<double>& GetTxCountAvg() const { return txCountAvg; }
    const std::vector<double>& GetFeerateAvg() const { return feerateAvg; }
    const std::vector<std::vector<double>>& GetConfAvg() const { return confAvg; }
    const std::vector<std::vector<double>>& GetFailAvg() const { return failAvg; }

private:
    unsigned int BucketOf(double rate) const;

    const std::vector<double>& buckets;
    const std::map<double, unsigned int>& bucketMap;
    std::vector<double> txCountAvg;
    std::vector<std::vector<double>> confAvg;
    std::vector<std::vector<double>> failAvg;
    std::vector<double> feerateAvg;
    double decay;
    uint32_t scale;
    std::vector<std::vector<int>> unconfirmedTxs;
    std::vector<int> oldUnconfirmedTxs;
};

#endif // VELTRIX_POLICY_FEES_TX_CONFIRM_STATS_H
