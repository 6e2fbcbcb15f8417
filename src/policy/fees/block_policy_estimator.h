// CBlockPolicyEstimator learns from the node's mempool and connected blocks
// how long transactions of each fee rate take to confirm, and answers fee
// rate estimates for a target in blocks (a zero rate: no estimate). It keeps
// three TxConfirmStats tables (short, medium and long horizon) over one set of
// buckets and persists them in "fee_estimates.dat", loaded at construction.
// Fed by the validation signals (on the "scheduler" thread); estimates are
// asked from RPC workers and wallets. Thread-safe: one plain mutex guards all
// state; the public operations take it, the internal ones never do.
#ifndef VELTRIX_POLICY_FEES_BLOCK_POLICY_ESTIMATOR_H
#define VELTRIX_POLICY_FEES_BLOCK_POLICY_ESTIMATOR_H

#include <kernel/mempool_entry.h>
#include <policy/feerate.h>
#include <policy/fees/tx_confirm_stats.h>
#include <sync.h>
#include <util/fs.h>
#include <util/transaction_identifier.h>
#include <validationinterface.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class AutoFile;
class ArgsManager;

enum class FeeEstimateHorizon : int32_t {
    SHORT = 0,
    MEDIUM = 1,
    LONG = 2,
};

// "short", "medium", "long".
std::string StringForFeeEstimateHorizon(FeeEstimateHorizon horizon);

// Texts in common::StringForFeeReason.
enum class FeeReason : int32_t {
    NONE = 0,
    HALF_TARGET = 1,
    FULL_TARGET = 2,
    DOUBLE_TARGET = 3,
    CONSERVATIVE_DOUBLE = 4,
    MEMPOOL_MIN = 5,
    FALLBACK = 6,
    MIN_REQUIRED = 7,
};

// What estimateSmartFee based its answer on.
struct SmartFeeDetail {
    EstimationResult est;
    FeeReason reason{FeeReason::NONE};
    int desiredTarget{0};
    int returnedTarget{0};
    unsigned int bestHeight{0};
};

// The network-specific data directory joined with "fee_estimates.dat".
fs::path FeeEstimatesPath(const ArgsManager& argsman);

// Files last written longer ago than this are not loaded (unless told to).
inline constexpr std::chrono::hours MAX_FILE_AGE{60};

class CBlockPolicyEstimator : public CValidationInterface
{
public:
    static constexpr unsigned int SHORT_BLOCK_PERIODS = 12;
    static constexpr unsigned int SHORT_SCALE = 1;
    static constexpr unsigned int MED_BLOCK_PERIODS = 24;
    static constexpr unsigned int MED_SCALE = 2;
    static constexpr unsigned int LONG_BLOCK_PERIODS = 42;
    static constexpr unsigned int LONG_SCALE = 24;
    static constexpr unsigned int OLDEST_ESTIMATE_HISTORY = 6 * 1008;
    static constexpr double SHORT_DECAY = .962;
    static constexpr double MED_DECAY = .9952;
    static constexpr double LONG_DECAY = .99931;
    static constexpr double HALF_SUCCESS_PCT = .6;
    static constexpr double SUCCESS_PCT = .85;
    static constexpr double DOUBLE_SUCCESS_PCT = .95;
    static constexpr double SUFFICIENT_FEETXS = 0.1;
    static constexpr double SUFFICIENT_TXS_SHORT = 0.5;
    static constexpr double MIN_BUCKET_FEERATE = 100;
    static constexpr double MAX_BUCKET_FEERATE = 1e7;
    static constexpr double INF_FEERATE = 1e99;
    static constexpr double FEE_SPACING = 1.05;
    static constexpr int32_t CURRENT_FEES_FILE_VERSION = 309900;

    // Loads the file at path when it is at most MAX_FILE_AGE old, or at any
    // age with read_stale_estimates. Never fails because of the file.
    CBlockPolicyEstimator(const fs::path& estimation_filepath, bool read_stale_estimates);
    virtual ~CBlockPolicyEstimator();
    CBlockPolicyEstimator(const CBlockPolicyEstimator&) = delete;
    CBlockPolicyEstimator& operator=(const CBlockPolicyEstimator&) = delete;

    virtual CFeeRate estimateSmartFee(int confTarget, SmartFeeDetail* feeCalc, bool conservative) const;
    virtual unsigned int MaxTrackedTarget(FeeEstimateHorizon horizon) const;

    void processTransaction(const NewMempoolTransactionInfo& tx);
    // True when the transaction was tracked.
    bool removeTx(const Txid& hash);
    void processBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block, unsigned int nBlockHeight);

    CFeeRate estimateRawFee(int confTarget, double successThreshold, FeeEstimateHorizon horizon,
                            EstimationResult* result = nullptr) const;
    CFeeRate estimateMediumHorizonFee(int confTarget) const;

    // Counts every tracked transaction as not confirmed and forgets it.
    void FlushUnconfirmed();
    // FlushUnconfirmed, then FlushFeeEstimates (shutdown).
    void Flush();
    // Writes "<path>.new", commits it and renames it over the file.
    void FlushFeeEstimates();
    bool Write(AutoFile& fileout) const;
    // True when loaded, or skipped as an older version; on false the
    // estimator is as it was.
    bool Read(AutoFile& filein);
    // Whole hours since the file was last written.
    std::chrono::hours FeeEstimatesFileAge() const;

    // For tests and the fuzz targets.
    unsigned int BestSeenHeight() const;
    size_t TrackedCount() const;
    std::vector<double> Buckets() const;

    // The validation events it listens to.
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence) override;
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t mempool_sequence) override;
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block,
                                            unsigned int nBlockHeight) override;

private:
    struct TrackedTxInfo {
        unsigned int blockHeight{0};
        unsigned int bucketIndex{0};
    };

    bool removeTrackedTx(const Txid& hash, bool inBlock);
    bool processBlockTx(unsigned int nBlockHeight, const RemovedMempoolTransactionInfo& tx);
    unsigned int CurrentBlockSpan() const;
    unsigned int HistoryBlockSpan() const;
    unsigned int MaxUsableTarget() const;
    double estimateAcrossHorizons(unsigned int confTarget, double successThreshold, bool checkShorterHorizon,
                                  EstimationResult* result) const;
    double estimateLongerHorizonFee(unsigned int doubleTarget, EstimationResult* result) const;
    const TxConfirmStats& StatsFor(FeeEstimateHorizon horizon) const;

    const fs::path estimatesFilePath;
    mutable Mutex estimatorMutex;
    unsigned int nBestSeenHeight{0};
    unsigned int firstRecordedHeight{0};
    unsigned int historicalFirst{0};
    unsigned int historicalBest{0};
    std::map<Txid, TrackedTxInfo> trackedMempoolTxs;
    std::unique_ptr<TxConfirmStats> mediumStats;
    std::unique_ptr<TxConfirmStats> shortStats;
    std::unique_ptr<TxConfirmStats> longStats;
    unsigned int trackedTxCount{0};
    unsigned int untrackedTxCount{0};
    std::vector<double> buckets;
    std::map<double, unsigned int> bucketMap;
};

#endif // VELTRIX_POLICY_FEES_BLOCK_POLICY_ESTIMATOR_H
