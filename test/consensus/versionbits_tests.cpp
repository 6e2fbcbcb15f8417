/*
 * Exercises the version bits state machine, from a single deployment's states up to block
 * versions, template status and warnings about unknown bits. Tests mine artificial blocks in whole
 * periods, choosing time and version so that a given transition happens at a known height, and
 * then query the state at chosen blocks. A state query takes the parent of the block in question,
 * so asking at the last block of a period already gives the state of the next one. Caches are
 * keyed by block pointer and are therefore created together with the chain they describe.
 */
#include <versionbits.h>

#include <chain.h>
#include <consensus/params.h>
#include <deploymentinfo.h>
#include <kernel/chainparams.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// The top three bits 001 mark a version as carrying signals. PLAIN has that prefix alone, the
// other two add one signal bit each.
constexpr int32_t PLAIN = VERSIONBITS_TOP_BITS;
constexpr int32_t BIT28 = VERSIONBITS_TOP_BITS | (1 << 28);
constexpr int32_t BIT5 = VERSIONBITS_TOP_BITS | (1 << 5);

// A linear block tree whose entries live as long as the chain.
class TestChain
{
    // Entries are held by pointer so that their addresses survive growth of the vector. The pprev
    // links, the pointers handed out by Tip and At, and the cache keys all rely on this.
    std::vector<std::unique_ptr<CBlockIndex>> m_blocks;

public:
    // Null for an empty chain, which the checker takes as the parent of the genesis block.
    const CBlockIndex* Tip() const { return m_blocks.empty() ? nullptr : m_blocks.back().get(); }
    const CBlockIndex* At(int height) const { return m_blocks.at(height).get(); }
    int Height() const { return static_cast<int>(m_blocks.size()) - 1; }

    // Appends n blocks, all with the given time and version, so that the
    // median time past at a period boundary is the time of its period.
    TestChain& Mine(int n, uint32_t time, int32_t version)
    {
        // A count of 0 adds nothing, so callers can split a period into signalling and plain
        // blocks even when one part is empty.
        for (int i = 0; i < n; ++i) {
            auto block = std::make_unique<CBlockIndex>();
            block->pprev = m_blocks.empty() ? nullptr : m_blocks.back().get();
            block->nHeight = block->pprev ? block->pprev->nHeight + 1 : 0;
            block->nTime = time;
            block->nVersion = version;
            block->BuildSkip();
            m_blocks.push_back(std::move(block));
        }
        return *this;
    }
};

Consensus::BIP9Deployment Deployment(int64_t start, int64_t timeout, int min_height = 0, int period = 2016, int threshold = 1815)
{
    return {.bit = 28, .nStartTime = start, .nTimeout = timeout, .min_activation_height = min_height, .period = period, .threshold = threshold};
}

// One stretch of blocks to mine, followed by the state expected for the block after it and the
// height at which that state began.
struct Step {
    int count;
    uint32_t time;
    int signalling; // how many of the count blocks carry bit 28 (the first ones)
    ThresholdState next;
    int since;
};

TEST(VersionBitsTests, LifecycleWithMainThreshold)
{
    // 1815 of 2016, the main network's test deployment threshold.
    const auto dep = Deployment(10000, 20000);
    const VersionBitsConditionChecker checker(dep);
    ThresholdConditionCache cache;
    TestChain chain;
    EXPECT_EQ(checker.GetStateFor(nullptr, cache), ThresholdState::DEFINED);

    // The heights follow from the period length: the third step ends at block 4031, whose median
    // time 10000 reaches the start, so STARTED begins at 4032. The period from 4032 misses the
    // threshold by one and the state stays. The period from 6048 reaches it, which gives LOCKED_IN
    // from 8064 and ACTIVE one period later, from 10080.
    const Step steps[] = {
        {1000, 1, 1000, ThresholdState::DEFINED, 0},         // genesis period
        {1016, 1, 1016, ThresholdState::DEFINED, 0},         // ends before the start
        {2016, 10000, 2016, ThresholdState::STARTED, 4032},  // signals before STARTED do not count
        {2016, 10000, 1814, ThresholdState::STARTED, 4032},  // one short
        {2016, 10000, 1815, ThresholdState::LOCKED_IN, 8064},
        {2016, 30000, 0, ThresholdState::ACTIVE, 10080},     // past the timeout makes no difference now
        {2016, 30000, 0, ThresholdState::ACTIVE, 10080},
    };
    for (const Step& s : steps) {
        chain.Mine(s.signalling, s.time, BIT28).Mine(s.count - s.signalling, s.time, PLAIN);
        SCOPED_TRACE(chain.Height());
        EXPECT_EQ(checker.GetStateFor(chain.Tip(), cache), s.next);
        EXPECT_EQ(checker.GetStateSinceHeightFor(chain.Tip(), cache), s.since);
    }
    // A block inside a period has the state of its whole period.
    EXPECT_EQ(checker.GetStateFor(chain.At(5000), cache), ThresholdState::STARTED);
    // Block 8063 ends a period, so the answer is for 8064 and the new state shows. Asked at 8062,
    // the answer is for 8063, still in the old period.
    EXPECT_EQ(checker.GetStateFor(chain.At(8063), cache), ThresholdState::LOCKED_IN);
    EXPECT_EQ(checker.GetStateFor(chain.At(8062), cache), ThresholdState::STARTED);
    // Only period boundaries (and null) are ever cached.
    for (const auto& [block, state] : cache) {
        if (block) {
            // A query first steps back to the last block of the previous period: for 5000, 5001 %
            // 2016 = 969, and 5000 - 969 = 4031. Such heights leave the remainder 2015.
            EXPECT_EQ(block->nHeight % 2016, 2015) << block->nHeight;
        }
    }

    // A cold cache walks to the same answers.
    ThresholdConditionCache cold;
    // With nothing cached the checker walks back from 8063 by whole periods until 2015, whose
    // median time is before the start, and then applies the transitions forward from DEFINED.
    EXPECT_EQ(checker.GetStateFor(chain.At(9000), cold), ThresholdState::LOCKED_IN);
    EXPECT_EQ(checker.GetStateSinceHeightFor(chain.Tip(), cold), 10080);
}

TEST(VersionBitsTests, LockInWinsOverTimeout)
{
    struct Case {
        int signalling;
        ThresholdState after;
    };
    // In the same period the median time reaches the timeout, so both exits from STARTED are open.
    // The count is tested first, and the timeout decides only when the threshold is missed.
    const Case cases[] = {{1815, ThresholdState::LOCKED_IN}, {1814, ThresholdState::FAILED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signalling);
        const auto dep = Deployment(10000, 20000);
        const VersionBitsConditionChecker checker(dep);
        ThresholdConditionCache cache;
        TestChain chain;
        chain.Mine(2016, 1, PLAIN).Mine(2016, 10000, PLAIN);
        ASSERT_EQ(checker.GetStateFor(chain.Tip(), cache), ThresholdState::STARTED);
        // The period ends with a median time past at the timeout.
        chain.Mine(c.signalling, 20000, BIT28).Mine(2016 - c.signalling, 20000, PLAIN);
        EXPECT_EQ(checker.GetStateFor(chain.Tip(), cache), c.after);
        // Failed is final, whatever follows.
        chain.Mine(2016, 20000, BIT28);
        // The locked-in case needs this further period to become active. In the failed case all
        // 2016 blocks signal and still change nothing.
        EXPECT_EQ(checker.GetStateFor(chain.Tip(), cache), c.after == ThresholdState::FAILED ? ThresholdState::FAILED : ThresholdState::ACTIVE);
    }
}

TEST(VersionBitsTests, MinActivationHeightDelaysByWholePeriods)
{
    struct Case {
        int min_height;
        int active_from;
    };
    // Locked in for the period starting at 6048.
    const Case cases[] = {{0, 8064}, {8064, 8064}, {10080, 10080}, {10081, 12096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.min_height);
        const auto dep = Deployment(10000, Consensus::BIP9Deployment::TIMEOUT_NEVER, c.min_height);
        const VersionBitsConditionChecker checker(dep);
        ThresholdConditionCache cache;
        TestChain chain;
        // These 14112 blocks reach past the latest activation at 12096, so the rows all end in
        // ACTIVE.
        chain.Mine(2016, 1, PLAIN).Mine(2016, 10000, PLAIN).Mine(2016, 10000, BIT28).Mine(8064, 10000, PLAIN);
        for (int height = 6048; height <= chain.Height(); height += 2016) {
            const ThresholdState want = height < c.active_from ? ThresholdState::LOCKED_IN : ThresholdState::ACTIVE;
            EXPECT_EQ(checker.GetStateFor(chain.At(height - 1), cache), want) << height;
        }
        EXPECT_EQ(checker.GetStateSinceHeightFor(chain.Tip(), cache), c.active_from);
    }
}

TEST(VersionBitsTests, SpecialStartTimesSkipTheMachine)
{
    TestChain chain;
    chain.Mine(5000, 1, PLAIN);
    const struct {
        int64_t start;
        ThresholdState state;
    } cases[] = {{Consensus::BIP9Deployment::START_ALWAYS_ACTIVE, ThresholdState::ACTIVE},
                 {Consensus::BIP9Deployment::START_NEVER_ACTIVE, ThresholdState::FAILED}};
    for (const auto& c : cases) {
        const auto dep = Deployment(c.start, Consensus::BIP9Deployment::TIMEOUT_NEVER);
        const VersionBitsConditionChecker checker(dep);
        ThresholdConditionCache cache;
        // Covers the null parent, a block inside a period, a period's last block and a tip in
        // mid-period. The cast is needed because the list elements must share one type.
        for (const CBlockIndex* block : {static_cast<const CBlockIndex*>(nullptr), chain.At(0), chain.At(2015), chain.Tip()}) {
            EXPECT_EQ(checker.GetStateFor(block, cache), c.state);
            EXPECT_EQ(checker.GetStateSinceHeightFor(block, cache), 0);
        }
        // The special start values are answered before the cache is consulted, so nothing is
        // stored.
        EXPECT_TRUE(cache.empty());
    }
}

TEST(VersionBitsTests, PeriodStatistics)
{
    const auto dep = Deployment(0, Consensus::BIP9Deployment::TIMEOUT_NEVER, 0, 2016, 1916);
    const VersionBitsConditionChecker checker(dep);

    const BIP9Stats none = checker.GetStateStatisticsFor(nullptr);
    EXPECT_EQ(none.period, 2016);
    EXPECT_EQ(none.threshold, 1916);
    EXPECT_EQ(none.elapsed, 0);
    EXPECT_FALSE(none.possible);

    TestChain chain;
    // The full first period must not leak into the result: only the three blocks from 2016 on are
    // counted, two of which signal.
    chain.Mine(2016, 1, BIT28).Mine(1, 1, BIT28).Mine(1, 1, PLAIN).Mine(1, 1, BIT28);
    std::vector<bool> flags{true, true, true, true, true}; // replaced, not appended to
    const BIP9Stats three = checker.GetStateStatisticsFor(chain.Tip(), &flags);
    EXPECT_EQ(three.elapsed, 3);
    EXPECT_EQ(three.count, 2);
    EXPECT_TRUE(three.possible);
    EXPECT_EQ(flags, (std::vector<bool>{true, false, true}));

    // The first block of a period stands alone.
    EXPECT_EQ(checker.GetStateStatisticsFor(chain.At(2016)).elapsed, 1);

    // With 100 misses allowed, the 101st ends the chance.
    chain.Mine(98, 1, PLAIN); // 99 misses so far
    EXPECT_TRUE(checker.GetStateStatisticsFor(chain.Tip()).possible);
    chain.Mine(1, 1, PLAIN);
    // Exactly 100 misses still leave 2016 - 100 = 1916 possible signals, which equals the
    // threshold.
    EXPECT_TRUE(checker.GetStateStatisticsFor(chain.Tip()).possible);
    chain.Mine(1, 1, PLAIN);
    const BIP9Stats over = checker.GetStateStatisticsFor(chain.Tip());
    EXPECT_EQ(over.elapsed - over.count, 101);
    EXPECT_FALSE(over.possible);

    // Top bits other than 001 do not signal, whatever bit 28 says.
    TestChain odd;
    // The first two versions have bit 28 set, but their top three bits are 011 and 000, so only
    // the third block counts.
    odd.Mine(1, 1, static_cast<int32_t>(0x70000000)).Mine(1, 1, 0x10000000).Mine(1, 1, BIT28);
    EXPECT_EQ(checker.GetStateStatisticsFor(odd.Tip()).count, 1);
}

// One deployment on a network of its own, walked through its states.
class VersionBitsCacheTests : public ::testing::Test
{
protected:
    Consensus::Params params;
    VersionBitsCache cache;
    TestChain chain;

    // GoogleTest builds a new fixture object for each test, so the chain and the cache start fresh
    // here. The finished chain has 8074 blocks, with the tip at 8073.
    void SetUp() override
    {
        params.deployments[Consensus::TESTDUMMY] = Deployment(10000, Consensus::BIP9Deployment::TIMEOUT_NEVER);
        // Taproot keeps the defaults: never active, so it never signals.
        chain.Mine(2016, 1, PLAIN);             // DEFINED for 2016..
        chain.Mine(2016, 10000, PLAIN);         // STARTED for 4032..
        chain.Mine(2016, 10000, BIT28);         // LOCKED_IN for 6048..
        chain.Mine(2016, 10000, PLAIN);         // ACTIVE from 8064
        chain.Mine(10, 10000, PLAIN);
    }
};

TEST_F(VersionBitsCacheTests, BlockVersionAndTemplateStatus)
{
    struct Case {
        int parent_height;
        int32_t version;
        const char* bucket; // GBTStatus entry of the next block's parent
        bool active_after;
    };
    // The parent decides the state of the next block: 4031 leads into STARTED and 6047 into
    // LOCKED_IN, and in both states the new version carries the bit. After 8063 the rule is active
    // and the bit is dropped again. A null bucket means that the deployment is listed nowhere, as
    // for DEFINED.
    const Case cases[] = {
        {-1, PLAIN, nullptr, false},
        {3000, PLAIN, nullptr, false},
        {4031, BIT28, "signalling", false},
        {6047, BIT28, "locked_in", false},
        {8062, BIT28, "locked_in", false},
        {8063, PLAIN, "active", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parent_height);
        const CBlockIndex* parent = c.parent_height < 0 ? nullptr : chain.At(c.parent_height);
        EXPECT_EQ(cache.ComputeBlockVersion(parent, params), c.version);
        EXPECT_EQ(cache.IsActiveAfter(parent, params, Consensus::TESTDUMMY), c.active_after);
        EXPECT_FALSE(cache.IsActiveAfter(parent, params, Consensus::TAPROOT));
        // GBTStatus takes a reference, so the row without a parent ends here.
        if (!parent) continue;
        const BIP9GBTStatus status = cache.GBTStatus(*parent, params);
        const std::pair<const char*, const std::map<std::string, const BIP9GBTStatus::Info, std::less<>>*> buckets[] = {
            {"signalling", &status.signalling}, {"locked_in", &status.locked_in}, {"active", &status.active}};
        for (const auto& [name, map] : buckets) {
            // The null test must come first, because a std::string cannot be built from a null
            // pointer. The string makes this a comparison of text, not of addresses.
            const bool want = c.bucket && std::string{c.bucket} == name;
            // The size must match before at() is called below. It also shows that Taproot appears
            // in none of the maps.
            ASSERT_EQ(map->size(), want ? 1U : 0U) << name;
            if (!want) continue;
            const auto& info = map->at("testdummy");
            EXPECT_EQ(info.bit, 28);
            EXPECT_EQ(info.mask, 0x10000000U);
            EXPECT_TRUE(info.optional_rule);
        }
    }
}

TEST_F(VersionBitsCacheTests, Info)
{
    // Signalling, with statistics of the period so far.
    BIP9Info started = cache.Info(*chain.At(4034), params, Consensus::TESTDUMMY);
    // Info describes the given block itself as current and the block after it as next. Here the
    // period began at 4032, so 4032 to 4034 are the three elapsed blocks.
    EXPECT_EQ(started.current_state, "started");
    EXPECT_EQ(started.next_state, "started");
    EXPECT_EQ(started.since, 4032);
    ASSERT_TRUE(started.stats.has_value());
    EXPECT_EQ(started.stats->threshold, 1815);
    EXPECT_EQ(started.stats->elapsed, 3);
    EXPECT_TRUE(started.stats->possible);
    EXPECT_EQ(started.stats->count, 3);
    EXPECT_EQ(started.signalling_blocks, (std::vector<bool>{true, true, true}));
    EXPECT_FALSE(started.active_since.has_value());

    // Locked in: nothing left to reach.
    BIP9Info locked = cache.Info(*chain.At(7000), params, Consensus::TESTDUMMY);
    EXPECT_EQ(locked.current_state, "locked_in");
    ASSERT_TRUE(locked.stats.has_value());
    // The period is still being counted, so the statistics are present, but threshold and possible
    // are cleared.
    EXPECT_EQ(locked.stats->threshold, 0);
    EXPECT_FALSE(locked.stats->possible);
    EXPECT_EQ(locked.stats->period, 2016);
    EXPECT_FALSE(locked.active_since.has_value());

    // The last locked-in block announces the activation height.
    BIP9Info last = cache.Info(*chain.At(8063), params, Consensus::TESTDUMMY);
    EXPECT_EQ(last.current_state, "locked_in");
    EXPECT_EQ(last.next_state, "active");
    EXPECT_EQ(last.since, 6048);
    // Block 8063 is not active itself. The height comes from the next state, as 8063 + 1.
    EXPECT_EQ(last.active_since, 8064);

    BIP9Info active = cache.Info(*chain.At(8070), params, Consensus::TESTDUMMY);
    EXPECT_EQ(active.current_state, "active");
    EXPECT_FALSE(active.stats.has_value());
    EXPECT_TRUE(active.signalling_blocks.empty());
    EXPECT_EQ(active.active_since, 8064);

    BIP9Info genesis = cache.Info(*chain.At(0), params, Consensus::TESTDUMMY);
    EXPECT_EQ(genesis.current_state, "defined");
    EXPECT_EQ(genesis.since, 0);

    // Clearing forgets the states, not the answers.
    cache.Clear();
    // The states are worked out again from the chain.
    EXPECT_EQ(cache.Info(*chain.At(8063), params, Consensus::TESTDUMMY).active_since, 8064);
}

TEST(VersionBitsTests, UnknownBitOnMainUsesFullPeriods)
{
    const auto main = CChainParams::Main();
    struct Case {
        int signalling;
        bool locks_in;
    };
    for (const Case c : {Case{1815, true}, Case{1814, false}}) {
        SCOPED_TRACE(c.signalling);
        VersionBitsCache cache;
        TestChain chain;
        // Signals while the watcher is still DEFINED do not count.
        chain.Mine(2016, 1, BIT5);
        chain.Mine(c.signalling, 1, BIT5).Mine(2016 - c.signalling, 1, PLAIN);
        chain.Mine(2016, 1, PLAIN).Mine(5, 1, PLAIN);
        using Result = std::vector<std::pair<int, bool>>;
        // Each pair holds a bit and whether it is already active: false while locked in, true from
        // activation on.
        const Result locked = c.locks_in ? Result{{5, false}} : Result{};
        const Result active = c.locks_in ? Result{{5, true}} : Result{};
        // Block 4030 is the last one asked about before the second period is complete. At 4031 the
        // count of that period decides, and at 6047 the locked-in period has passed. With 1814
        // signals the list stays empty throughout.
        EXPECT_EQ(cache.CheckUnknownActivations(chain.At(4030), *main), Result{});
        EXPECT_EQ(cache.CheckUnknownActivations(chain.At(4031), *main), locked);
        EXPECT_EQ(cache.CheckUnknownActivations(chain.At(6046), *main), locked);
        EXPECT_EQ(cache.CheckUnknownActivations(chain.At(6047), *main), active);
        EXPECT_EQ(cache.CheckUnknownActivations(chain.Tip(), *main), active);
    }
}

TEST(VersionBitsTests, KnownDeploymentBitIsNotUnknown)
{
    // Regtest watches 12-block periods with a threshold of 9; its test
    // deployment starts at once and signals on bit 28 from height 144.
    struct Case {
        const char* name;
        int64_t testdummy_start;
        std::vector<std::pair<int, bool>> expected;
    };
    // A bit is unknown only if the node would not set it itself at that height. With the
    // deployment started, blocks from 144 on are expected to carry bit 28. With it never active,
    // the same signals look foreign and are reported.
    const Case cases[] = {
        {"deployment started", 0, {}},
        {"deployment never active", Consensus::BIP9Deployment::START_NEVER_ACTIVE, {{28, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CChainParams::RegTestOptions opts;
        opts.deployment_overrides[Consensus::TESTDUMMY] = {.start = c.testdummy_start, .timeout = Consensus::BIP9Deployment::TIMEOUT_NEVER, .min_activation_height = 0};
        const auto regtest = CChainParams::RegTest(opts);
        VersionBitsCache cache;
        TestChain chain;
        // The signals fill the two watch periods 144 to 155 and 156 to 167. The first locks the
        // bit in and the second lets it activate at 168, so at block 179 it is reported as active.
        chain.Mine(144, 1, PLAIN).Mine(24, 1, BIT28).Mine(12, 1, PLAIN);
        EXPECT_EQ(cache.CheckUnknownActivations(chain.Tip(), *regtest), c.expected);
    }
}

TEST(VersionBitsTests, Names)
{
    struct Case {
        Consensus::BuriedDeployment dep;
        const char* name;       // as reported
        const char* option;     // as accepted
    };
    const Case cases[] = {
        {Consensus::BIP34, "bip34", "bip34"},
        {Consensus::CLTV, "bip65", "cltv"},
        {Consensus::DERSIG, "bip66", "dersig"},
        {Consensus::CSV, "csv", "csv"},
        {Consensus::SEGWIT, "segwit", "segwit"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DeploymentName(c.dep), c.name);
        EXPECT_EQ(BuriedDeploymentFromName(c.option), c.dep) << c.option;
    }
    // Lookup is exact: it accepts the option names and not the reported ones such as bip65,
    // respects case and spaces, and does not know deployments like taproot that use version bits.
    for (const char* bad : {"bip65", "bip66", "SEGWIT", "", "taproot", "segwit "}) {
        EXPECT_EQ(BuriedDeploymentFromName(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(DeploymentName(Consensus::TESTDUMMY), "testdummy");
    EXPECT_EQ(DeploymentName(Consensus::TAPROOT), "taproot");

    // The value 5 lies just past the five real states and must give the fallback text.
    const std::pair<ThresholdState, const char*> states[] = {
        {ThresholdState::DEFINED, "defined"}, {ThresholdState::STARTED, "started"}, {ThresholdState::LOCKED_IN, "locked_in"},
        {ThresholdState::ACTIVE, "active"}, {ThresholdState::FAILED, "failed"}, {static_cast<ThresholdState>(5), "invalid"}};
    for (const auto& [state, text] : states) EXPECT_EQ(ThresholdStateName(state), text);
}

TEST(VersionBitsDeathTest, NameOfInvalidBuriedDeployment)
{
    // SEGWIT is the last buried deployment, so adding 1 gives the first value outside the valid
    // range.
    const auto bogus = static_cast<Consensus::BuriedDeployment>(Consensus::SEGWIT + 1);
    // The pattern follows the assertion message of glibc, with its backtick and quote around the
    // condition.
    EXPECT_DEATH(DeploymentName(bogus), "Assertion `ValidDeployment\\(dep\\)' failed");
}

} // namespace
