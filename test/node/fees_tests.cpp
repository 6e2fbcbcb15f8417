// Fee estimation fed with synthetic mempool and block events, the estimates
// file and its corrupt forms, and fee filter rounding.
#include <common/messages.h>
#include <policy/fees/block_policy_estimator.h>
#include <policy/fees/fee_filter_rounder.h>
#include <primitives/transaction.h>
#include <random.h>
#include <streams.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/serfloat.h>
#include <util/task_runner.h>
#include <util/time.h>
#include <validationinterface.h>

#include <lib/logcapture.h>
#include <lib/tempdir.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <limits>
#include <string>
#include <vector>

namespace {

CTransactionRef MakeTx(uint32_t n)
{
    CMutableTransaction mtx;
    mtx.nLockTime = n;
    mtx.vout.resize(1);
    mtx.vout[0].nValue = n;
    return std::make_shared<const CTransaction>(mtx);
}

NewMempoolTransactionInfo Added(const CTransactionRef& tx, CAmount fee, int64_t vsize, uint32_t height)
{
    return NewMempoolTransactionInfo{tx, fee, vsize, height, false, false, true, true};
}

// Drives an estimator: each block confirms what was queued for it, then new
// transactions enter at the new height.
struct Feeder {
    explicit Feeder(CBlockPolicyEstimator& e) : est{e} {}
    CBlockPolicyEstimator& est;
    uint32_t height{0};
    uint32_t next_id{1};
    std::map<uint32_t, std::vector<RemovedMempoolTransactionInfo>> due;

    // count transactions at fee/vsize that confirm wait blocks after entry.
    void Add(int count, CAmount fee, int64_t vsize, uint32_t wait)
    {
        for (int i = 0; i < count; ++i) {
            auto tx = MakeTx(next_id++);
            est.TransactionAddedToMempool(Added(tx, fee, vsize, height), 0);
            due[height + wait].push_back({tx, fee, vsize, height});
        }
    }
    void Block()
    {
        ++height;
        est.MempoolTransactionsRemovedForBlock(due[height], height);
        due.erase(height);
    }
};

fs::path Missing(const testlib::TempDir& dir) { return dir.path() / "absent.dat"; }

} // namespace

TEST(FeeEstimatorTests, EmptyGivesNoEstimate)
{
    testlib::TempDir dir;
    CBlockPolicyEstimator est{Missing(dir), false};
    for (int target : {-1, 0, 1, 2, 25, 1008, 1009}) {
        SmartFeeDetail calc;
        EXPECT_EQ(est.estimateSmartFee(target, &calc, false), CFeeRate(0)) << target;
        EXPECT_EQ(calc.desiredTarget, target);
        // No usable span yet: 0 for the targets in range.
        EXPECT_EQ(calc.returnedTarget, target <= 0 || target > 1008 ? target : 0) << target;
    }
    EXPECT_EQ(est.MaxTrackedTarget(FeeEstimateHorizon::SHORT), 12u);
    EXPECT_EQ(est.MaxTrackedTarget(FeeEstimateHorizon::MEDIUM), 48u);
    EXPECT_EQ(est.MaxTrackedTarget(FeeEstimateHorizon::LONG), 1008u);
    EXPECT_EQ(est.Buckets().size(), 237u);
    EXPECT_EQ(est.Buckets().front(), 100);
    EXPECT_EQ(est.Buckets().back(), 1e99);
    EXPECT_EQ(StringForFeeEstimateHorizon(FeeEstimateHorizon::MEDIUM), "medium");
    EXPECT_EQ(common::StringForFeeReason(FeeReason::CONSERVATIVE_DOUBLE), "Conservative Double Target longer horizon");
}

TEST(FeeEstimatorTests, SteadyRateAtEveryHorizon)
{
    testlib::TempDir dir;
    CBlockPolicyEstimator est{Missing(dir), false};
    Feeder f{est};
    // 12345 tovins per 1000 vbytes (2469 / 200 vbytes, exactly), next block.
    for (int b = 0; b < 200; ++b) {
        f.Add(5, 2469, 200, 1);
        f.Block();
    }
    EXPECT_EQ(est.BestSeenHeight(), 200u);
    // First confirmation at height 1: span 199, usable target 99.
    const CFeeRate want{12345};
    struct Case { int target; int returned; };
    constexpr Case kCases[] = {{1, 2}, {2, 2}, {3, 3}, {12, 12}, {13, 13}, {48, 48}, {49, 49}, {99, 99}, {100, 99}, {1008, 99}};
    for (const auto& c : kCases) {
        for (bool conservative : {false, true}) {
            SmartFeeDetail calc;
            EXPECT_EQ(est.estimateSmartFee(c.target, &calc, conservative), want) << c.target;
            EXPECT_EQ(calc.desiredTarget, c.target);
            EXPECT_EQ(calc.returnedTarget, c.returned) << c.target;
            EXPECT_EQ(calc.bestHeight, 200u);
            EXPECT_EQ(calc.reason, FeeReason::HALF_TARGET) << c.target;
            EXPECT_LT(calc.est.pass.start, 12345);
            EXPECT_GE(calc.est.pass.end, 12345);
        }
    }
    struct Raw { FeeEstimateHorizon h; int max; double decay; uint32_t scale; };
    constexpr Raw kRaw[] = {{FeeEstimateHorizon::SHORT, 12, 0.962, 1}, {FeeEstimateHorizon::MEDIUM, 48, 0.9952, 2},
                            {FeeEstimateHorizon::LONG, 1008, 0.99931, 24}};
    for (const auto& r : kRaw) {
        for (int target : {1, r.max / 2, r.max}) {
            EstimationResult res;
            EXPECT_EQ(est.estimateRawFee(target, 0.95, r.h, &res), want) << target;
            EXPECT_EQ(res.decay, r.decay);
            EXPECT_EQ(res.scale, r.scale);
            // The empty buckets below never gather enough data: they are the
            // leftover fail range.
            EXPECT_EQ(res.fail.start, 0);
            EXPECT_EQ(res.fail.end, res.pass.start);
            EXPECT_EQ(res.fail.totalConfirmed, 0);
            EXPECT_GT(res.pass.withinTarget, 0);
        }
        EXPECT_EQ(est.estimateRawFee(r.max + 1, 0.95, r.h), CFeeRate(0));
        EXPECT_EQ(est.estimateRawFee(0, 0.95, r.h), CFeeRate(0));
        EXPECT_EQ(est.estimateRawFee(2, 1.0, r.h), want);
        EXPECT_EQ(est.estimateRawFee(2, 1.0000001, r.h), CFeeRate(0));
    }
    EXPECT_EQ(est.estimateMediumHorizonFee(1), CFeeRate(0));
    EXPECT_EQ(est.estimateMediumHorizonFee(10), want);
}

TEST(FeeEstimatorTests, FastAndSlowRates)
{
    testlib::TempDir dir;
    CBlockPolicyEstimator est{Missing(dir), false};
    Feeder f{est};
    // 50000/kvB confirms next block; 2000/kvB waits 6 blocks.
    for (int b = 0; b < 300; ++b) {
        f.Add(4, 10000, 200, 1);
        f.Add(4, 400, 200, 6);
        f.Block();
    }
    // Within 2 blocks only the high rate makes it.
    EXPECT_EQ(est.estimateSmartFee(2, nullptr, false), CFeeRate(50000));
    EXPECT_EQ(est.estimateRawFee(2, 0.85, FeeEstimateHorizon::SHORT), CFeeRate(50000));
    // Within 12 and more both do; the median of the passing range then is
    // the low rate.
    EXPECT_EQ(est.estimateRawFee(12, 0.85, FeeEstimateHorizon::SHORT), CFeeRate(2000));
    SmartFeeDetail calc;
    EXPECT_EQ(est.estimateSmartFee(30, &calc, false), CFeeRate(2000));
    EXPECT_EQ(calc.returnedTarget, 30);
    // Half the target (6 blocks at 60%) passes the slow rate already at 6 blocks.
    EXPECT_EQ(est.estimateSmartFee(12, &calc, false), CFeeRate(2000));
    EXPECT_EQ(calc.reason, FeeReason::HALF_TARGET);
    // At target 8 half the target (4 blocks) fails the slow rate, and the
    // highest candidate wins: the fast rate.
    EXPECT_EQ(est.estimateSmartFee(8, &calc, false), CFeeRate(50000));
    EXPECT_EQ(calc.reason, FeeReason::HALF_TARGET);
}

// Which candidate decides: flows of fast (50000/kvB, next block) and slow
// (2000/kvB) transactions; the reason names the candidate that was highest.
TEST(FeeEstimatorTests, ReasonsOfSmartEstimates)
{
    struct Flow { int count; CAmount fee; uint32_t wait; };
    struct Phase { int blocks; std::vector<Flow> flows; };
    struct Case {
        const char* name;
        std::vector<Phase> phases;
        int target;
        bool conservative;
        CAmount rate;
        FeeReason reason;
    };
    const std::vector<Case> cases{
        // 90% of the slow rate within a block: enough for 60% and 85%, not
        // for 95% at twice the target.
        {"double", {{200, {{4, 10000, 1}, {18, 400, 1}, {2, 400, 10}}}}, 2, false, 50000, FeeReason::DOUBLE_TARGET},
        // 70%: passes half the target at 60%, fails the target at 85%, and
        // everything has confirmed by twice the target.
        {"full", {{200, {{4, 10000, 1}, {14, 400, 1}, {6, 400, 5}}}}, 4, false, 50000, FeeReason::FULL_TARGET},
        // The slow rate was slow long ago and is fast lately: the short
        // horizon forgot, the longer ones did not.
        {"conservative", {{400, {{4, 10000, 1}, {4, 400, 30}}}, {200, {{4, 10000, 1}, {4, 400, 1}}}}, 2, true, 50000,
         FeeReason::CONSERVATIVE_DOUBLE},
        {"economical", {{400, {{4, 10000, 1}, {4, 400, 30}}}, {200, {{4, 10000, 1}, {4, 400, 1}}}}, 2, false, 2000,
         FeeReason::HALF_TARGET},
    };
    for (const auto& c : cases) {
        testlib::TempDir dir;
        CBlockPolicyEstimator est{Missing(dir), false};
        Feeder f{est};
        for (const auto& phase : c.phases) {
            for (int b = 0; b < phase.blocks; ++b) {
                for (const auto& flow : phase.flows) f.Add(flow.count, flow.fee, 200, flow.wait);
                f.Block();
            }
        }
        SmartFeeDetail calc;
        EXPECT_EQ(est.estimateSmartFee(c.target, &calc, c.conservative), CFeeRate(c.rate)) << c.name;
        EXPECT_EQ(calc.reason, c.reason) << c.name;
        EXPECT_EQ(calc.returnedTarget, c.target) << c.name;
        EXPECT_LT(calc.est.pass.start, c.rate * 1.0) << c.name;
        EXPECT_GE(calc.est.pass.end, c.rate * 1.0) << c.name;
    }
}

namespace {

// Events wait until the test flushes them, as on the scheduler thread.
class QueuedRunner : public util::TaskRunnerInterface
{
public:
    void insert(std::function<void()> func) override { m_queue.push_back(std::move(func)); }
    void flush() override
    {
        while (!m_queue.empty()) {
            auto f = std::move(m_queue.front());
            m_queue.erase(m_queue.begin());
            f();
        }
    }
    size_t size() override { return m_queue.size(); }

private:
    std::vector<std::function<void()>> m_queue;
};

} // namespace

TEST(FeeEstimatorTests, FedThroughValidationSignals)
{
    testlib::TempDir dir;
    CBlockPolicyEstimator est{Missing(dir), false};
    ValidationSignals signals{std::make_unique<QueuedRunner>()};
    signals.RegisterValidationInterface(&est);
    uint32_t id = 1;
    std::vector<RemovedMempoolTransactionInfo> last;
    for (uint32_t height = 0; height < 60; ++height) {
        std::vector<RemovedMempoolTransactionInfo> entered;
        for (int i = 0; i < 5; ++i) {
            auto tx = MakeTx(id++);
            signals.TransactionAddedToMempool(Added(tx, 2469, 200, height), id);
            entered.push_back({tx, 2469, 200, height});
        }
        // One leaves unconfirmed and is forgotten.
        signals.TransactionRemovedFromMempool(entered.back().m_tx, MemPoolRemovalReason::REPLACED, id);
        entered.pop_back();
        signals.MempoolTransactionsRemovedForBlock(entered, height + 1);
    }
    EXPECT_EQ(est.BestSeenHeight(), 0u); // nothing delivered yet
    signals.FlushBackgroundCallbacks();
    EXPECT_EQ(est.BestSeenHeight(), 60u);
    EXPECT_EQ(est.TrackedCount(), 0u);
    EXPECT_EQ(est.estimateSmartFee(2, nullptr, false), CFeeRate(12345));
    signals.UnregisterValidationInterface(&est);
}

TEST(FeeEstimatorTests, TrackingRules)
{
    testlib::TempDir dir;
    CBlockPolicyEstimator est{Missing(dir), false};
    auto tx = MakeTx(1);
    // Entry height other than the best seen: ignored.
    est.processTransaction(Added(tx, 1000, 100, 5));
    EXPECT_EQ(est.TrackedCount(), 0u);
    auto flagged = Added(MakeTx(2), 1000, 100, 0);
    flagged.m_submitted_in_package = true;
    est.processTransaction(flagged);
    EXPECT_EQ(est.TrackedCount(), 0u);
    est.processTransaction(Added(tx, 1000, 100, 0));
    est.processTransaction(Added(tx, 9000, 100, 0));
    EXPECT_EQ(est.TrackedCount(), 1u);
    EXPECT_FALSE(est.removeTx(MakeTx(3)->GetHash()));
    est.TransactionRemovedFromMempool(tx, MemPoolRemovalReason::EXPIRY, 0);
    EXPECT_EQ(est.TrackedCount(), 0u);
    est.processBlock({}, 3);
    est.processBlock({}, 3);
    est.processBlock({}, 2);
    EXPECT_EQ(est.BestSeenHeight(), 3u);
    est.processTransaction(Added(tx, 1000, 100, 3));
    est.FlushUnconfirmed();
    EXPECT_EQ(est.TrackedCount(), 0u);
}

// The estimates file.

namespace {

struct Bytes {
    std::string s;
    Bytes& u32(uint32_t v) { for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i))); return *this; }
    Bytes& u64(uint64_t v) { for (int i = 0; i < 8; ++i) s.push_back(char(v >> (8 * i))); return *this; }
    Bytes& d(double v) { return u64(EncodeDouble(v)); }
    Bytes& count(uint64_t n) { s.push_back(char(n)); return *this; } // below 253 only
    Bytes& vec(const std::vector<double>& v) { count(v.size()); for (double x : v) d(x); return *this; }
};

struct Table {
    double decay{0.5};
    uint32_t scale{1};
    std::vector<double> feerate{0, 2000}, txcount{0, 1};
    std::vector<std::vector<double>> conf{{0, 1}, {0, 1}}, fail{{0, 0}, {0, 0}};
};

struct File {
    int32_t version{309900};
    uint32_t best{100}, first{50}, last{100};
    std::vector<double> buckets{1000, 1e99};
    Table tables[3];
    std::string Serialize() const
    {
        Bytes b;
        b.u32(uint32_t(version)).u32(best).u32(first).u32(last).vec(buckets);
        for (const auto& t : tables) {
            b.d(t.decay).u32(t.scale).vec(t.feerate).vec(t.txcount);
            b.count(t.conf.size());
            for (const auto& r : t.conf) b.vec(r);
            b.count(t.fail.size());
            for (const auto& r : t.fail) b.vec(r);
        }
        return b.s;
    }
};

// A small file that loads: two buckets, three tables of 2 periods.
void ExpectLoaded(const CBlockPolicyEstimator& est)
{
    EXPECT_EQ(est.BestSeenHeight(), 100u);
    EXPECT_EQ(est.Buckets(), (std::vector<double>{1000, 1e99}));
    EXPECT_EQ(est.MaxTrackedTarget(FeeEstimateHorizon::LONG), 2u);
}

void ExpectEmpty(const CBlockPolicyEstimator& est)
{
    EXPECT_EQ(est.BestSeenHeight(), 0u);
    EXPECT_EQ(est.Buckets().size(), 237u);
    EXPECT_EQ(est.MaxTrackedTarget(FeeEstimateHorizon::LONG), 1008u);
}

} // namespace

TEST(FeeEstimatesFileTests, WrittenFileRoundTrips)
{
    testlib::TempDir dir;
    const fs::path path = dir.path() / "fee_estimates.dat";
    std::string first_bytes;
    {
        CBlockPolicyEstimator est{path, false};
        Feeder f{est};
        for (int b = 0; b < 120; ++b) {
            f.Add(3, 2469, 200, 2);
            f.Add(2, 600, 300, 9);
            f.Block();
        }
        est.Flush();
        EXPECT_TRUE(fs::exists(path));
        EXPECT_FALSE(fs::exists(dir.path() / "fee_estimates.dat.new"));
        first_bytes = testlib::ReadText(path);
    }
    CBlockPolicyEstimator again{path, false};
    EXPECT_EQ(again.BestSeenHeight(), 120u);
    // Loaded history answers at once: range 3..120 was written.
    EXPECT_EQ(again.estimateRawFee(5, 0.85, FeeEstimateHorizon::SHORT), CFeeRate(12345));
    SmartFeeDetail calc;
    EXPECT_NE(again.estimateSmartFee(10, &calc, false), CFeeRate(0));
    EXPECT_EQ(calc.returnedTarget, 10);
    // Writing the loaded state back gives the same bytes.
    again.FlushFeeEstimates();
    EXPECT_EQ(testlib::ReadText(path), first_bytes);

    testlib::WriteText(path, File{}.Serialize() + "trailing bytes are ignored");
    CBlockPolicyEstimator small{path, false};
    ExpectLoaded(small);
    EXPECT_EQ(small.estimateRawFee(1, 0.85, FeeEstimateHorizon::MEDIUM), CFeeRate(2000));

    // Finite but absurd averages: a median past any amount is no estimate.
    File absurd;
    absurd.tables[0].feerate[1] = 1e300;
    testlib::WriteText(path, absurd.Serialize());
    CBlockPolicyEstimator huge{path, false};
    ExpectLoaded(huge);
    EXPECT_EQ(huge.estimateRawFee(1, 0.85, FeeEstimateHorizon::MEDIUM), CFeeRate(0));
}

TEST(FeeEstimatesFileTests, CorruptFilesLeaveItEmpty)
{
    testlib::TempDir dir;
    const fs::path path = dir.path() / "fee_estimates.dat";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { std::function<void(File&)> mutate; std::string text; };
    const std::vector<Case> cases{
        {[](File& f) { f.version = 309901; }, "File version (309901) too high to be read."},
        {[](File& f) { f.first = 101; f.last = 100; }, "Historical block range for estimates is invalid"},
        {[](File& f) { f.last = 101; f.first = 60; }, "Historical block range for estimates is invalid"},
        {[](File& f) { f.buckets = {1e99}; }, "Must have between 2 and 1000 feerate buckets"},
        {[](File& f) { f.buckets = {2000, 1000, 1e99}; }, "strictly increasing"},
        {[](File& f) { f.buckets = {1000, 1000, 1e99}; }, "strictly increasing"},
        {[&](File& f) { f.buckets = {nan, 1e99}; }, "strictly increasing"},
        {[&](File& f) { f.buckets = {1000, inf}; }, "strictly increasing"},
        {[](File& f) { f.buckets = {1000, 1e98}; }, "Last feerate bucket must be 1e99"},
        {[](File& f) { f.tables[0].decay = 0; }, "Decay must be between 0 and 1 (non-inclusive)"},
        {[](File& f) { f.tables[1].decay = 1; }, "Decay must be between 0 and 1 (non-inclusive)"},
        {[&](File& f) { f.tables[2].decay = nan; }, "Decay must be between 0 and 1 (non-inclusive)"},
        {[](File& f) { f.tables[0].scale = 0; }, "Scale must be non-zero"},
        {[](File& f) { f.tables[0].feerate = {1}; }, "Mismatch in feerate average bucket count"},
        {[](File& f) { f.tables[1].txcount = {1, 2, 3}; }, "Mismatch in tx count bucket count"},
        {[](File& f) { f.tables[2].conf.clear(); f.tables[2].fail.clear(); }, "Must maintain estimates for between 1 and 1008"},
        {[](File& f) { f.tables[2].scale = 505; }, "Must maintain estimates for between 1 and 1008"},
        {[](File& f) { f.tables[0].conf[1] = {1}; }, "Mismatch in feerate conf average bucket count"},
        {[](File& f) { f.tables[1].fail.pop_back(); }, "Mismatch in confirms tracked for failures"},
        {[](File& f) { f.tables[2].fail[0] = {0, 0, 0}; }, "Mismatch in one of failure average bucket counts"},
        {[&](File& f) { f.tables[2].feerate[1] = nan; }, "Averages must be finite and not negative"},
        {[&](File& f) { f.tables[1].conf[0][0] = inf; }, "Averages must be finite and not negative"},
        {[](File& f) { f.tables[0].fail[1][1] = -1; }, "Averages must be finite and not negative"},
    };
    for (const auto& c : cases) {
        File file;
        c.mutate(file);
        testlib::WriteText(path, file.Serialize());
        testlib::LogCapture log;
        CBlockPolicyEstimator est{path, false};
        const std::string lines = log.Take();
        EXPECT_NE(lines.find("Unable to read policy estimator data (non-fatal): "), std::string::npos) << c.text;
        EXPECT_NE(lines.find(c.text), std::string::npos) << c.text << "\n" << lines;
        EXPECT_NE(lines.find("Failed to read fee estimates from"), std::string::npos);
        ExpectEmpty(est);
    }
    // The accepted edges: first = last = best; 1008 confirms.
    {
        File file;
        file.first = file.last = file.best;
        file.tables[2].scale = 504;
        testlib::WriteText(path, file.Serialize());
        CBlockPolicyEstimator est{path, false};
        EXPECT_EQ(est.MaxTrackedTarget(FeeEstimateHorizon::LONG), 1008u);
    }
    // An older version loads nothing and is no failure.
    {
        File file;
        file.version = 309899;
        testlib::WriteText(path, file.Serialize());
        testlib::LogCapture log;
        CBlockPolicyEstimator est{path, false};
        const std::string lines = log.Take();
        EXPECT_NE(lines.find("Incompatible old fee estimation data (non-fatal). Version: 309899"), std::string::npos);
        EXPECT_EQ(lines.find("Failed to read"), std::string::npos);
        ExpectEmpty(est);
    }
}

TEST(FeeEstimatesFileTests, TruncatedAtEveryOffset)
{
    testlib::TempDir dir;
    const fs::path path = dir.path() / "fee_estimates.dat";
    const std::string whole = File{}.Serialize();
    for (size_t n = 0; n < whole.size(); ++n) {
        testlib::WriteText(path, whole.substr(0, n));
        CBlockPolicyEstimator est{dir.path() / "absent", false};
        AutoFile file{fsbridge::fopen(path, "rb")};
        EXPECT_FALSE(est.Read(file)) << n;
        ExpectEmpty(est);
    }
    testlib::WriteText(path, whole.substr(0, whole.size() - 1));
    testlib::LogCapture log;
    CBlockPolicyEstimator est{path, false};
    EXPECT_NE(log.Take().find("AutoFile::read: end of file"), std::string::npos);
}

TEST(FeeEstimatesFileTests, StaleFileAgeBoundary)
{
    testlib::TempDir dir;
    const fs::path path = dir.path() / "fee_estimates.dat";
    testlib::WriteText(path, File{}.Serialize());
    const int64_t written = 1'700'000'000;
    fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{written}}));
    struct Case { int64_t age_s; bool stale_ok; bool loads; };
    constexpr Case kCases[] = {
        {60 * 3600 + 59 * 60, false, true}, {61 * 3600 - 1, false, true}, {61 * 3600, false, false},
        {61 * 3600, true, true}, {1000 * 3600, true, true}, {0, false, true}};
    for (const auto& c : kCases) {
        SetMockTime(written + c.age_s);
        testlib::LogCapture log;
        CBlockPolicyEstimator est{path, c.stale_ok};
        const std::string lines = log.Take();
        if (c.loads) {
            ExpectLoaded(est);
        } else {
            ExpectEmpty(est);
            EXPECT_NE(lines.find("too old (age=61 > 60 hours) and will not be used to avoid serving stale estimates."), std::string::npos)
                << lines;
        }
    }
    SetMockTime(0);
}

TEST(FeeEstimatesFileTests, FailedWriteKeepsTheOldFile)
{
    testlib::TempDir dir;
    const fs::path path = dir.path() / "fee_estimates.dat";
    const std::string good = File{}.Serialize();
    testlib::WriteText(path, good);
    CBlockPolicyEstimator est{path, false};
    ExpectLoaded(est);
    // The new file cannot be created: the old one stays whole.
    fs::create_directory(dir.path() / "fee_estimates.dat.new");
    testlib::LogCapture log;
    est.FlushFeeEstimates();
    EXPECT_NE(log.Take().find("Failed to write fee estimates to"), std::string::npos);
    EXPECT_EQ(testlib::ReadText(path), good);
    fs::remove(dir.path() / "fee_estimates.dat.new");
    est.FlushFeeEstimates();
    CBlockPolicyEstimator again{path, false};
    ExpectLoaded(again);
}

// Fee filter rounding.

TEST(FeeFilterRounderTests, SetAndRandomRounding)
{
    FastRandomContext rng{*uint256::FromHex("0000000000000000000000000000000000000000000000000000000000000001")};
    FeeFilterRounder rounder{CFeeRate(100), rng};
    const auto& set = rounder.FeeSet();
    ASSERT_EQ(set.size(), 130u);
    auto it = set.begin();
    EXPECT_EQ(*it++, 0);
    EXPECT_EQ(*it++, 50);
    EXPECT_DOUBLE_EQ(*it++, 55);
    EXPECT_DOUBLE_EQ(*it++, 60.5);
    EXPECT_LE(*set.rbegin(), 1e7);
    EXPECT_GT(*set.rbegin() * 1.1, 1e7);
    // A small incremental fee still starts at 1.
    EXPECT_EQ(*std::next(FeeFilterRounder(CFeeRate(3), rng).FeeSet().begin()), 1);

    EXPECT_EQ(rounder.round(0), 0);
    EXPECT_EQ(rounder.round(-5), 0);
    EXPECT_EQ(rounder.round(20'000'000), static_cast<CAmount>(*set.rbegin()));

    // One in three keeps the value at or above, otherwise the one below.
    struct Case { CAmount fee; CAmount up; CAmount down; };
    constexpr Case kCases[] = {{1, 50, 0}, {50, 50, 0}, {51, 55, 50}, {60, 60, 55}, {61, 66, 60}};
    constexpr int kDraws = 30000;
    for (const auto& c : kCases) {
        int up = 0;
        for (int i = 0; i < kDraws; ++i) {
            const CAmount r = rounder.round(c.fee);
            ASSERT_TRUE(r == c.up || r == c.down) << c.fee << " " << r;
            up += r == c.up;
        }
        // Binomial(30000, 1/3): sd about 82; 5 sd either way.
        EXPECT_NEAR(up, kDraws / 3, 410) << c.fee;
    }
}
