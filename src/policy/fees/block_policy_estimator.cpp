#include <policy/fees/block_policy_estimator.h>

#include <common/args.h>
#include <logging.h>
#include <policy/fees/encoded_double.h>
#include <serialize.h>
#include <streams.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>
#include <tinyformat.h>
#include <util/time.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace {

constexpr const char* FEE_ESTIMATES_FILENAME = "fee_estimates.dat";

// Tovins per 1000 vbytes, floored, as a double.
double FeeRateOf(CAmount fee, int64_t vsize)
{
    // A pool transaction is far below 2^31 vbytes; saturate what is not.
    const int32_t size = static_cast<int32_t>(std::min<int64_t>(vsize, std::numeric_limits<int32_t>::max()));
    return static_cast<double>(CFeeRate(fee, size).GetFeePerKvB());
}

// The answer for a median of the internal estimates; -1 means none. A file
// with absurd (though finite) averages can make the median overflow:
// llround of that is unspecified, so such a median is no estimate either.
CFeeRate RateOfMedian(double median)
{
    if (!(median >= 0 && median <= static_cast<double>(MAX_MONEY))) return CFeeRate(0);
    return CFeeRate(std::llround(median));
}

} // namespace

std::string StringForFeeEstimateHorizon(FeeEstimateHorizon horizon)
{
    switch (horizon) {
    case FeeEstimateHorizon::SHORT: return "short";
    case FeeEstimateHorizon::MEDIUM: return "medium";
    case FeeEstimateHorizon::LONG: return "long";
    }
    Assert(false);
    return {};
}

fs::path FeeEstimatesPath(const ArgsManager& argsman)
{
    return argsman.GetDataDir(/*net_specific=*/true) / FEE_ESTIMATES_FILENAME;
}

CBlockPolicyEstimator::CBlockPolicyEstimator(const fs::path& estimation_filepath, bool read_stale_estimates)
    : estimatesFilePath{estimation_filepath}
{
    size_t bucketIndex = 0;
    for (double bucketBoundary = MIN_BUCKET_FEERATE; bucketBoundary <= MAX_BUCKET_FEERATE; bucketBoundary *= FEE_SPACING, bucketIndex++) {
        buckets.push_back(bucketBoundary);
        bucketMap[bucketBoundary] = static_cast<unsigned int>(bucketIndex);
    }
    buckets.push_back(INF_FEERATE);
    bucketMap[INF_FEERATE] = static_cast<unsigned int>(bucketIndex);
    Assert(bucketMap.size() == buckets.size());

    mediumStats = std::make_unique<TxConfirmStats>(buckets, bucketMap, MED_BLOCK_PERIODS, MED_DECAY, MED_SCALE);
    shortStats = std::make_unique<TxConfirmStats>(buckets, bucketMap, SHORT_BLOCK_PERIODS, SHORT_DECAY, SHORT_SCALE);
    longStats = std::make_unique<TxConfirmStats>(buckets, bucketMap, LONG_BLOCK_PERIODS, LONG_DECAY, LONG_SCALE);

    AutoFile est_file{fsbridge::fopen(estimatesFilePath, "rb")};
    if (est_file.IsNull()) {
        LogInfo("%s is not found. Continue anyway.\n", fs::PathToUtf8(estimatesFilePath));
        return;
    }
    // Against the node clock, so mock time governs it in tests.
    const auto file_age = FeeEstimatesFileAge();
    if (file_age > MAX_FILE_AGE && !read_stale_estimates) {
        LogWarning("Fee estimation file %s too old (age=%lld > %lld hours) and will not be used to avoid serving stale estimates.\n",
                   fs::PathToUtf8(estimatesFilePath), static_cast<long long>(file_age.count()),
                   static_cast<long long>(MAX_FILE_AGE.count()));
        return;
    }
    if (!Read(est_file)) {
        LogWarning("Failed to read fee estimates from %s. Continue anyway.\n", fs::PathToUtf8(estimatesFilePath));
    }
}

CBlockPolicyEstimator::~CBlockPolicyEstimator() = default;

std::chrono::hours CBlockPolicyEstimator::FeeEstimatesFileAge() const
{
    std::error_code ec;
    const auto file_time = fs::last_write_time(estimatesFilePath, ec);
    if (ec) return std::chrono::hours{0};
    const auto written = std::chrono::file_clock::to_sys(file_time);
    const auto now = NodeClock::now();
    return std::chrono::floor<std::chrono::hours>(now.time_since_epoch() - written.time_since_epoch());
}

void CBlockPolicyEstimator::TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t /*mempool_sequence*/)
{
    processTransaction(tx);
}

void CBlockPolicyEstimator::TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason /*reason*/,
                                                          uint64_t /*mempool_sequence*/)
{
    removeTx(tx->GetHash());
}

void CBlockPolicyEstimator::MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block,
                                                               unsigned int nBlockHeight)
{
    processBlock(txs_removed_for_block, nBlockHeight);
}

bool CBlockPolicyEstimator::removeTx(const Txid& hash)
{
    LOCK(estimatorMutex);
    return removeTrackedTx(hash, /*inBlock=*/false);
}

bool CBlockPolicyEstimator::removeTrackedTx(const Txid& hash, bool inBlock)
{
    const auto pos = trackedMempoolTxs.find(hash);
    if (pos == trackedMempoolTxs.end()) return false;
    const TrackedTxInfo info = pos->second;
    mediumStats->removeTx(info.blockHeight, nBestSeenHeight, info.bucketIndex, inBlock);
    shortStats->removeTx(info.blockHeight, nBestSeenHeight, info.bucketIndex, inBlock);
    longStats->removeTx(info.blockHeight, nBestSeenHeight, info.bucketIndex, inBlock);
    trackedMempoolTxs.erase(pos);
    return true;
}

void CBlockPolicyEstimator::processTransaction(const NewMempoolTransactionInfo& tx)
{
    LOCK(estimatorMutex);
    const unsigned int txHeight = tx.m_height;
    const Txid& hash = tx.m_tx->GetHash();
    if (trackedMempoolTxs.count(hash)) {
        LogDebug(VeltrixLog::ESTIMATEFEE, "Blockpolicy error mempool tx %s already being tracked\n", hash.ToString());
        return;
    }
    // Only transactions entering at the height last seen give a clean count
    // of the blocks they wait.
    if (txHeight != nBestSeenHeight) return;
    if (tx.m_limits_bypassed || tx.m_submitted_in_package || !tx.m_chainstate_current || !tx.m_no_pool_parents) {
        untrackedTxCount++;
        return;
    }
    trackedTxCount++;
    const double rate = FeeRateOf(tx.m_fee, tx.m_vsize);
    TrackedTxInfo& info = trackedMempoolTxs[hash];
    info.blockHeight = txHeight;
    const unsigned int bucketIndex = mediumStats->AddUnconfirmedTx(txHeight, rate);
    info.bucketIndex = bucketIndex;
    const unsigned int bucketIndex2 = shortStats->AddUnconfirmedTx(txHeight, rate);
    Assert(bucketIndex == bucketIndex2);
    const unsigned int bucketIndex3 = longStats->AddUnconfirmedTx(txHeight, rate);
    Assert(bucketIndex == bucketIndex3);
}

bool CBlockPolicyEstimator::processBlockTx(unsigned int nBlockHeight, const RemovedMempoolTransactionInfo& tx)
{
    if (!removeTrackedTx(tx.m_tx->GetHash(), /*inBlock=*/true)) return false;
    const int blocksToConfirm = static_cast<int>(nBlockHeight - tx.m_height);
    if (blocksToConfirm <= 0) {
        LogDebug(VeltrixLog::ESTIMATEFEE, "Blockpolicy error Transaction had negative blocksToConfirm\n");
        return false;
    }
    const double rate = FeeRateOf(tx.m_fee, tx.m_vsize);
    mediumStats->RecordConfirmation(blocksToConfirm, rate);
    shortStats->RecordConfirmation(blocksToConfirm, rate);
    longStats->RecordConfirmation(blocksToConfirm, rate);
    return true;
}

void CBlockPolicyEstimator::processBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block,
                                         unsigned int nBlockHeight)
{
    LOCK(estimatorMutex);
    // A reorganisation's blocks at or below the best are ignored.
    if (nBlockHeight <= nBestSeenHeight) return;
    nBestSeenHeight = nBlockHeight;

    mediumStats->ClearCurrentSlot(nBlockHeight);
    shortStats->ClearCurrentSlot(nBlockHeight);
    longStats->ClearCurrentSlot(nBlockHeight);
    mediumStats->DecayAverages();
    shortStats->DecayAverages();
    longStats->DecayAverages();

    unsigned int countedTxs = 0;
    for (const auto& tx : txs_removed_for_block) {
        if (processBlockTx(nBlockHeight, tx)) countedTxs++;
    }
    if (firstRecordedHeight == 0 && countedTxs > 0) {
        firstRecordedHeight = nBestSeenHeight;
        LogDebug(VeltrixLog::ESTIMATEFEE, "Blockpolicy first recorded height %u\n", firstRecordedHeight);
    }
    LogDebug(VeltrixLog::ESTIMATEFEE,
             "Blockpolicy estimates updated by %u of %u block txs, since last block %u of %u tracked, mempool map size %u, max target %u from %s\n",
             countedTxs, static_cast<unsigned int>(txs_removed_for_block.size()), trackedTxCount, trackedTxCount + untrackedTxCount,
             static_cast<unsigned int>(trackedMempoolTxs.size()), MaxUsableTarget(),
             HistoryBlockSpan() > CurrentBlockSpan() ? "historical" : "current");
    trackedTxCount = 0;
    untrackedTxCount = 0;
}

const TxConfirmStats& CBlockPolicyEstimator::StatsFor(FeeEstimateHorizon horizon) const
{
    switch (horizon) {
    case FeeEstimateHorizon::SHORT: return *shortStats;
    case FeeEstimateHorizon::MEDIUM: return *mediumStats;
    case FeeEstimateHorizon::LONG: return *longStats;
    }
    Assert(false);
    return *longStats;
}

CFeeRate CBlockPolicyEstimator::estimateRawFee(int confTarget, double successThreshold, FeeEstimateHorizon horizon,
                                               EstimationResult* result) const
{
    double sufficientTxs = SUFFICIENT_FEETXS;
    switch (horizon) {
    case FeeEstimateHorizon::SHORT: sufficientTxs = SUFFICIENT_TXS_SHORT; break;
    case FeeEstimateHorizon::MEDIUM:
    case FeeEstimateHorizon::LONG: break;
    default: Assert(false && "stats");
    }
    LOCK(estimatorMutex);
    const TxConfirmStats& stats = StatsFor(horizon);
    if (confTarget <= 0 || static_cast<unsigned int>(confTarget) > stats.MaxConfirms()) return CFeeRate(0);
    if (successThreshold > 1) return CFeeRate(0);
    return RateOfMedian(stats.EstimateMedianVal(confTarget, sufficientTxs, successThreshold, nBestSeenHeight, result));
}

CFeeRate CBlockPolicyEstimator::estimateMediumHorizonFee(int confTarget) const
{
    if (confTarget <= 1) return CFeeRate(0);
    return estimateRawFee(confTarget, DOUBLE_SUCCESS_PCT, FeeEstimateHorizon::MEDIUM);
}

unsigned int CBlockPolicyEstimator::MaxTrackedTarget(FeeEstimateHorizon horizon) const
{
    LOCK(estimatorMutex);
    switch (horizon) {
    case FeeEstimateHorizon::SHORT: return shortStats->MaxConfirms();
    case FeeEstimateHorizon::MEDIUM: return mediumStats->MaxConfirms();
    case FeeEstimateHorizon::LONG: return longStats->MaxConfirms();
    }
    Assert(false);
    return 0;
}

unsigned int CBlockPolicyEstimator::CurrentBlockSpan() const
{
    if (firstRecordedHeight == 0) return 0;
    Assert(nBestSeenHeight >= firstRecordedHeight);
    return nBestSeenHeight - firstRecordedHeight;
}

unsigned int CBlockPolicyEstimator::HistoryBlockSpan() const
{
    if (historicalFirst == 0) return 0;
    Assert(historicalBest >= historicalFirst);
    if (nBestSeenHeight - historicalBest > OLDEST_ESTIMATE_HISTORY) return 0;
    return historicalBest - historicalFirst;
}

unsigned int CBlockPolicyEstimator::MaxUsableTarget() const
{
    return std::min(longStats->MaxConfirms(), std::max(CurrentBlockSpan(), HistoryBlockSpan()) / 2);
}

double CBlockPolicyEstimator::estimateAcrossHorizons(unsigned int confTarget, double successThreshold, bool checkShorterHorizon,
                                                     EstimationResult* result) const
{
    double estimate = -1;
    if (confTarget < 1 || confTarget > longStats->MaxConfirms()) return estimate;
    const int target = static_cast<int>(confTarget);
    if (confTarget <= shortStats->MaxConfirms()) {
        estimate = shortStats->EstimateMedianVal(target, SUFFICIENT_TXS_SHORT, successThreshold, nBestSeenHeight, result);
    } else if (confTarget <= mediumStats->MaxConfirms()) {
        estimate = mediumStats->EstimateMedianVal(target, SUFFICIENT_FEETXS, successThreshold, nBestSeenHeight, result);
    } else {
        estimate = longStats->EstimateMedianVal(target, SUFFICIENT_FEETXS, successThreshold, nBestSeenHeight, result);
    }
    if (checkShorterHorizon) {
        EstimationResult tempResult;
        if (confTarget > mediumStats->MaxConfirms()) {
            const double medMax = mediumStats->EstimateMedianVal(static_cast<int>(mediumStats->MaxConfirms()), SUFFICIENT_FEETXS,
                                                                 successThreshold, nBestSeenHeight, &tempResult);
            if (medMax > 0 && (estimate == -1 || medMax < estimate)) {
                estimate = medMax;
                if (result) *result = tempResult;
            }
        }
        if (confTarget > shortStats->MaxConfirms()) {
            const double shortMax = shortStats->EstimateMedianVal(static_cast<int>(shortStats->MaxConfirms()), SUFFICIENT_TXS_SHORT,
                                                                  successThreshold, nBestSeenHeight, &tempResult);
            if (shortMax > 0 && (estimate == -1 || shortMax < estimate)) {
                estimate = shortMax;
                if (result) *result = tempResult;
            }
        }
    }
    return estimate;
}

double CBlockPolicyEstimator::estimateLongerHorizonFee(unsigned int doubleTarget, EstimationResult* result) const
{
    double estimate = -1;
    EstimationResult tempResult;
    if (doubleTarget <= shortStats->MaxConfirms()) {
        estimate = mediumStats->EstimateMedianVal(static_cast<int>(doubleTarget), SUFFICIENT_FEETXS, DOUBLE_SUCCESS_PCT,
                                                  nBestSeenHeight, result);
    }
    if (doubleTarget <= mediumStats->MaxConfirms()) {
        const double longEstimate = longStats->EstimateMedianVal(static_cast<int>(doubleTarget), SUFFICIENT_FEETXS,
                                                                 DOUBLE_SUCCESS_PCT, nBestSeenHeight, &tempResult);
        if (longEstimate > estimate) {
            estimate = longEstimate;
            if (result) *result = tempResult;
        }
    }
    return estimate;
}

CFeeRate CBlockPolicyEstimator::estimateSmartFee(int confTarget, SmartFeeDetail* feeCalc, bool conservative) const
{
    LOCK(estimatorMutex);
    if (feeCalc) {
        feeCalc->desiredTarget = confTarget;
        feeCalc->returnedTarget = confTarget;
        feeCalc->bestHeight = nBestSeenHeight;
    }
    if (confTarget <= 0 || static_cast<unsigned int>(confTarget) > longStats->MaxConfirms()) return CFeeRate(0);
    // No estimate for the next block alone.
    if (confTarget == 1) confTarget = 2;

    const unsigned int maxUsableEstimate = MaxUsableTarget();
    if (maxUsableEstimate < static_cast<unsigned int>(confTarget)) {
        confTarget = static_cast<int>(maxUsableEstimate);
    }
    if (feeCalc) feeCalc->returnedTarget = confTarget;
    if (confTarget <= 1) return CFeeRate(0);

    const unsigned int target = static_cast<unsigned int>(confTarget);
    EstimationResult tempResult;
    double median = -1;

    const double halfEst = estimateAcrossHorizons(target / 2, HALF_SUCCESS_PCT, true, &tempResult);
    if (feeCalc) {
        feeCalc->est = tempResult;
        feeCalc->reason = FeeReason::HALF_TARGET;
    }
    median = halfEst;
    const double actualEst = estimateAcrossHorizons(target, SUCCESS_PCT, true, &tempResult);
    if (actualEst > median) {
        median = actualEst;
        if (feeCalc) {
            feeCalc->est = tempResult;
            feeCalc->reason = FeeReason::FULL_TARGET;
        }
    }
    const double doubleEst = estimateAcrossHorizons(2 * target, DOUBLE_SUCCESS_PCT, !conservative, &tempResult);
    if (doubleEst > median) {
        median = doubleEst;
        if (feeCalc) {
            feeCalc->est = tempResult;
            feeCalc->reason = FeeReason::DOUBLE_TARGET;
        }
    }
    if (conservative || median == -1) {
        const double consEst = estimateLongerHorizonFee(2 * target, &tempResult);
        if (consEst > median) {
            median = consEst;
            if (feeCalc) {
                feeCalc->est = tempResult;
                feeCalc->reason = FeeReason::CONSERVATIVE_DOUBLE;
            }
        }
    }
    return RateOfMedian(median);
}

void CBlockPolicyEstimator::FlushUnconfirmed()
{
    const auto startclear = std::chrono::steady_clock::now();
    LOCK(estimatorMutex);
    const size_t num_entries = trackedMempoolTxs.size();
    while (!trackedMempoolTxs.empty()) {
        const Txid first = trackedMempoolTxs.begin()->first;
        removeTrackedTx(first, /*inBlock=*/false);
    }
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - startclear);
    LogDebug(VeltrixLog::ESTIMATEFEE, "Recorded %u unconfirmed txs from mempool in %.3fs\n",
             static_cast<unsigned int>(num_entries), elapsed.count());
}

void CBlockPolicyEstimator::Flush()
{
    FlushUnconfirmed();
    FlushFeeEstimates();
}

void CBlockPolicyEstimator::FlushFeeEstimates()
{
    // A crash mid-write must not leave a torn file where the good one was.
    fs::path temp_path = estimatesFilePath;
    temp_path += ".new";
    AutoFile est_file{fsbridge::fopen(temp_path, "wb")};
    if (est_file.IsNull() || !Write(est_file) || !est_file.Commit()) {
        LogWarning("Failed to write fee estimates to %s. Continue anyway.\n", fs::PathToUtf8(temp_path));
        (void)est_file.fclose();
        std::error_code ec;
        fs::remove(temp_path, ec);
        return;
    }
    if (est_file.fclose() != 0) {
        LogWarning("Failed to close fee estimates file %s: %s. Continuing anyway.\n", fs::PathToUtf8(temp_path), SysErrorString(errno));
        std::error_code ec;
        fs::remove(temp_path, ec);
        return;
    }
    if (!RenameOver(temp_path, estimatesFilePath)) {
        LogWarning("Failed to rename fee estimates file %s to %s. Continuing anyway.\n", fs::PathToUtf8(temp_path),
                   fs::PathToUtf8(estimatesFilePath));
        return;
    }
    CommitDirectory(estimatesFilePath.parent_path());
    LogDebug(VeltrixLog::ESTIMATEFEE, "Flushed fee estimates to %s.\n", fs::PathToUtf8(estimatesFilePath));
}

bool CBlockPolicyEstimator::Write(AutoFile& fileout) const
{
    try {
        LOCK(estimatorMutex);
        fileout << CURRENT_FEES_FILE_VERSION;
        fileout << nBestSeenHeight;
        if (CurrentBlockSpan() > HistoryBlockSpan() / 2) {
            fileout << firstRecordedHeight << nBestSeenHeight;
        } else {
            fileout << historicalFirst << historicalBest;
        }
        fileout << Using<DoubleVector>(buckets);
        mediumStats->Write(fileout);
        shortStats->Write(fileout);
        longStats->Write(fileout);
    } catch (const std::exception&) {
        LogWarning("Unable to write policy estimator data (non-fatal)\n");
        return false;
    }
    return true;
}

bool CBlockPolicyEstimator::Read(AutoFile& filein)
{
    try {
        LOCK(estimatorMutex);
        int32_t nVersionThatWrote;
        filein >> nVersionThatWrote;
        if (nVersionThatWrote > CURRENT_FEES_FILE_VERSION) {
            throw std::runtime_error(tinyformat::format("File version (%d) too high to be read.", nVersionThatWrote));
        }
        unsigned int nFileBestSeenHeight;
        filein >> nFileBestSeenHeight;
        if (nVersionThatWrote < CURRENT_FEES_FILE_VERSION) {
            LogWarning("Incompatible old fee estimation data (non-fatal). Version: %d\n", nVersionThatWrote);
            return true;
        }
        unsigned int nFileHistoricalFirst, nFileHistoricalBest;
        filein >> nFileHistoricalFirst >> nFileHistoricalBest;
        if (nFileHistoricalFirst > nFileHistoricalBest || nFileHistoricalBest > nFileBestSeenHeight) {
            throw std::runtime_error("Corrupt estimates file. Historical block range for estimates is invalid");
        }
        std::vector<double> fileBuckets;
        filein >> Using<DoubleVector>(fileBuckets);
        const size_t numBuckets = fileBuckets.size();
        if (numBuckets <= 1 || numBuckets > 1000) {
            throw std::runtime_error("Corrupt estimates file. Must have between 2 and 1000 feerate buckets");
        }
        // Bucket lookup is a lower bound in an ordered map: boundaries out of
        // order or repeated would send rates to the wrong bucket, and a last
        // boundary below 1e99 would leave high rates without one.
        for (size_t i = 0; i < numBuckets; ++i) {
            if (!std::isfinite(fileBuckets[i]) || (i > 0 && !(fileBuckets[i] > fileBuckets[i - 1]))) {
                throw std::runtime_error("Corrupt estimates file. Feerate buckets must be finite and strictly increasing");
            }
        }
        if (fileBuckets.back() != INF_FEERATE) {
            throw std::runtime_error("Corrupt estimates file. Last feerate bucket must be 1e99");
        }

        auto fileMediumStats = std::make_unique<TxConfirmStats>(buckets, bucketMap, MED_BLOCK_PERIODS, MED_DECAY, MED_SCALE);
        auto fileShortStats = std::make_unique<TxConfirmStats>(buckets, bucketMap, SHORT_BLOCK_PERIODS, SHORT_DECAY, SHORT_SCALE);
        auto fileLongStats = std::make_unique<TxConfirmStats>(buckets, bucketMap, LONG_BLOCK_PERIODS, LONG_DECAY, LONG_SCALE);
        fileMediumStats->Read(filein, numBuckets);
        fileShortStats->Read(filein, numBuckets);
        fileLongStats->Read(filein, numBuckets);

        buckets = fileBuckets;
        bucketMap.clear();
        for (unsigned int i = 0; i < buckets.size(); i++) bucketMap[buckets[i]] = i;
        mediumStats = std::move(fileMediumStats);
        shortStats = std::move(fileShortStats);
        longStats = std::move(fileLongStats);
        nBestSeenHeight = nFileBestSeenHeight;
        historicalFirst = nFileHistoricalFirst;
        historicalBest = nFileHistoricalBest;
    } catch (const std::exception& e) {
        LogWarning("Unable to read policy estimator data (non-fatal): %s\n", e.what());
        return false;
    }
    return true;
}

unsigned int CBlockPolicyEstimator::BestSeenHeight() const
{
    LOCK(estimatorMutex);
    return nBestSeenHeight;
}

size_t CBlockPolicyEstimator::TrackedCount() const
{
    LOCK(estimatorMutex);
    return trackedMempoolTxs.size();
}

std::vector<double> CBlockPolicyEstimator::Buckets() const
{
    LOCK(estimatorMutex);
    return buckets;
}
