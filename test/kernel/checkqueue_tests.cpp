/*
 * Drives a check queue with 0, 1, 4 and 15 worker threads and compares the outcome of a run with
 * the failures planted in it. The first tests use a check that bumps a counter under its own id,
 * so lost or repeated work shows up in the counts. A CheckQueueScope opens a run, chunks of checks
 * are added, and Complete() ends it with nullopt or the value of one failed check. The last part
 * queues real signature checks and expects the same error and message whatever the thread count.
 */
#include <checkqueue.h>

#include <coins.h>
#include <crypto/sha256.h>
#include <random.h>
#include <script/script_error.h>
#include <tinyformat.h>
#include <validation.h>

#include <lib/logcapture.h>
#include <lib/signing.h>
#include <lib/spends.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// With 0 workers only the calling thread is left to do the work.
constexpr int kThreadCounts[] = {0, 1, 4, 15};

// Records that it ran, after a little real work (so workers are still busy
// when the queue runs dry); fails with its id when told to.
struct CountingCheck {
    int id{0};
    bool fail{false};
    // Borrowed from the test: it must outlive the run and have more elements than the largest id,
    // since operator() indexes it without a bounds check.
    std::vector<std::atomic<int>>* runs{nullptr};

    std::optional<int> operator()()
    {
        unsigned char buf[CSHA256::OUTPUT_SIZE]{};
        for (int i = 0; i < 4; ++i) CSHA256().Write(buf, sizeof(buf)).Finalize(buf);
        // The volatile store keeps the compiler from dropping the hashing, whose result is
        // otherwise unused.
        [[maybe_unused]] volatile unsigned char sink = buf[0];
        (*runs)[id].fetch_add(1, std::memory_order_relaxed);
        if (fail) return id;
        return std::nullopt;
    }
};

using CountingQueue = CCheckQueue<CountingCheck>;

// Hands `total` checks to the queue in chunks of 1 to 300; `failing` ids fail.
void AddChecks(CountingQueue& queue, int total, const std::set<int>& failing, std::vector<std::atomic<int>>& runs,
               FastRandomContext& rng)
{
    int next = 0;
    while (next < total) {
        // RandRange(300) gives 0 to 299, so a chunk has 1 to 300 checks, and the minimum trims the
        // last one: with 120 left and a draw of 249, n is 120 and not 250.
        const int n = std::min<int>(total - next, 1 + static_cast<int>(rng.RandRange(300)));
        std::vector<CountingCheck> checks;
        for (int i = 0; i < n; ++i, ++next) checks.push_back({next, failing.contains(next), &runs});
        queue.Add(std::move(checks));
    }
}

TEST(CheckQueue, EveryCheckRunsOnceAtEveryThreadCount)
{
    constexpr int kChecks = 5000;
    // The fixed seed makes the chunk sizes repeat from one execution to the next, while runs
    // within the test are split differently.
    FastRandomContext rng{true};
    for (const int threads : kThreadCounts) {
        SCOPED_TRACE(threads);
        CountingQueue queue{SCRIPT_CHECK_BATCH_SIZE, threads};
        EXPECT_EQ(queue.HasThreads(), threads > 0);
        // A run without checks completes at once.
        EXPECT_EQ(queue.Complete(), std::nullopt);
        for (int run = 0; run < 3; ++run) {
            // Declared before the scope, so it is destroyed after it and no check can write to
            // freed counters, even when an assertion returns early.
            std::vector<std::atomic<int>> runs(kChecks);
            CheckQueueScope scope{queue};
            AddChecks(queue, kChecks, {}, runs, rng);
            EXPECT_EQ(scope.Complete(), std::nullopt);
            for (int i = 0; i < kChecks; ++i) ASSERT_EQ(runs[i].load(), 1) << "check " << i;
        }
    }
}

TEST(CheckQueue, OneFailureAnywhereFailsTheRun)
{
    constexpr int kChecks = 3000;
    FastRandomContext rng{true};
    for (const int threads : kThreadCounts) {
        CountingQueue queue{SCRIPT_CHECK_BATCH_SIZE, threads};
        for (const int bad : {0, 1, kChecks / 2, kChecks - 1}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, bad " << bad);
            std::vector<std::atomic<int>> runs(kChecks);
            {
                CheckQueueScope scope{queue};
                AddChecks(queue, kChecks, {bad}, runs, rng);
                EXPECT_EQ(scope.Complete(), std::optional<int>{bad});
            }
            // Checks after a failure may be skipped, never run twice.
            for (int i = 0; i < kChecks; ++i) ASSERT_LE(runs[i].load(), 1);
            EXPECT_EQ(runs[bad].load(), 1);
            // The next run starts clean.
            std::vector<std::atomic<int>> again(kChecks);
            CheckQueueScope scope{queue};
            AddChecks(queue, kChecks, {}, again, rng);
            EXPECT_EQ(scope.Complete(), std::nullopt);
        }
    }
}

TEST(CheckQueue, TwoFailuresGiveExactlyOne)
{
    FastRandomContext rng{true};
    for (const int threads : kThreadCounts) {
        SCOPED_TRACE(threads);
        CountingQueue queue{SCRIPT_CHECK_BATCH_SIZE, threads};
        std::vector<std::atomic<int>> runs(2000);
        {
            CheckQueueScope scope{queue};
            // Ids 17 and 1500 land in different chunks, as a chunk holds at most 300 checks.
            AddChecks(queue, 2000, {17, 1500}, runs, rng);
            const auto result = scope.Complete();
            ASSERT_TRUE(result.has_value());
            EXPECT_TRUE(*result == 17 || *result == 1500) << *result;
        }
        // A scope left without Complete() still finishes its run and drops
        // the failure; the run after it is clean.
        {
            CheckQueueScope scope{queue};
            // Reuses the counters of the first run, so ids below 500 may count higher than one;
            // they are not read again.
            AddChecks(queue, 500, {3}, runs, rng);
        }
        std::vector<std::atomic<int>> again(100);
        CheckQueueScope scope{queue};
        AddChecks(queue, 100, {}, again, rng);
        EXPECT_EQ(scope.Complete(), std::nullopt);
    }
}

TEST(CheckQueue, LogsTheWorkerCountAndCacheSizes)
{
    testlib::LogCapture capture;
    {
        CountingQueue none{SCRIPT_CHECK_BATCH_SIZE, 0};
        CountingQueue three{SCRIPT_CHECK_BATCH_SIZE, 3};
        // Both caches are sized in bytes: 4 << 20 is 4194304, and the 131072 elements expected
        // below come to 32 bytes each.
        ValidationCache cache{size_t{4} << 20, size_t{2} << 20};
    }
    const std::string log = capture.Take();
    EXPECT_THAT(log, testing::HasSubstr("Script verification uses 0 additional threads\n"));
    EXPECT_THAT(log, testing::HasSubstr("Script verification uses 3 additional threads\n"));
    EXPECT_THAT(log, testing::HasSubstr("Using 4 MiB out of 4 MiB requested for script execution cache, able to store "
                                        "131072 elements\n"));
    // The signature cache is built (and logs) first.
    EXPECT_LT(log.find("for signature cache"), log.find("for script execution cache"));
}

// Real signatures through CheckInputScripts and CScriptCheck.
class ScriptCheckQueue : public testlib::SigningContextTest
{
protected:
    static constexpr size_t kTxs = 200;
    static constexpr size_t kInputs = 10;

    // Queues every input of txs and returns the run's result.
    std::optional<ScriptFailureResult> RunBlock(CCheckQueue<CScriptCheck>& queue,
                                                const std::vector<CTransactionRef>& txs)
    {
        // Sized once and declared before the scope: the checks refer to elements by address, so
        // the vector must not grow and must outlive the run.
        std::vector<PrecomputedTransactionData> txdata(txs.size());
        CheckQueueScope scope{queue};
        for (size_t t = 0; t < txs.size(); ++t) {
            std::vector<CScriptCheck> checks;
            TxValidationState state;
            // With a vector passed in, the scripts are not run here but returned as checks, so
            // this is true for a corrupted transaction too; the failure appears only in
            // Complete().
            EXPECT_TRUE(CheckInputScripts(*txs[t], state, m_coins, testlib::kBlockFlags, /*cacheSigStore=*/false,
                                          /*cacheFullScriptStore=*/false, txdata[t], m_cache, &checks));
            // One check per input shows that no transaction was skipped through a cache hit.
            EXPECT_EQ(checks.size(), txs[t]->vin.size());
            scope.Add(std::move(checks));
        }
        return scope.Complete();
    }

    CCoinsView m_base;
    CCoinsViewCache m_coins{&m_base};
    testlib::SignedSpends m_spends{kTxs, kInputs, m_coins};
    // Nothing is stored, so every run verifies every signature.
    ValidationCache m_cache{1 << 16, 1 << 16};
};

TEST_F(ScriptCheckQueue, SameResultAtEveryThreadCount)
{
    struct Bad {
        size_t tx, input;
    };
    // First input (ECDSA), one in the middle (Schnorr), the very last one.
    constexpr Bad kBad[] = {{0, 0}, {kTxs / 2, 3}, {kTxs - 1, kInputs - 1}};
    for (const int threads : kThreadCounts) {
        SCOPED_TRACE(threads);
        CCheckQueue<CScriptCheck> queue{SCRIPT_CHECK_BATCH_SIZE, threads};
        EXPECT_EQ(RunBlock(queue, m_spends.txs), std::nullopt);
        for (const auto& bad : kBad) {
            SCOPED_TRACE(testing::Message() << "tx " << bad.tx << " input " << bad.input);
            // Copies the list of shared pointers; replacing one entry leaves m_spends intact for
            // the next case.
            auto txs = m_spends.txs;
            txs[bad.tx] = testlib::SignedSpends::Corrupt(*txs[bad.tx], bad.input);
            const auto result = RunBlock(queue, txs);
            ASSERT_TRUE(result.has_value());
            const CTransaction& tx = *txs[bad.tx];
            // The spent output decides which error is due: a bad Schnorr signature has its own
            // error code, while a bad ECDSA one only makes the script end false.
            const bool schnorr = m_spends.IsTaproot(m_coins.AccessCoin(tx.vin[bad.input].prevout).out);
            EXPECT_EQ(result->first, schnorr ? SCRIPT_ERROR_SCHNORR_INVALID : SCRIPT_ERROR_FALSE_RESULT);
            EXPECT_EQ(result->second, tinyformat::format("input %i of %s (wtxid %s), spending %s:%i", bad.input,
                                                         tx.GetHash().ToString(), tx.GetWitnessHash().ToString(),
                                                         tx.vin[bad.input].prevout.hash.ToString(),
                                                         tx.vin[bad.input].prevout.n));
        }
    }
}

} // namespace
