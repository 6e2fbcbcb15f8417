/*
 * Finds the state of a deployment by walking back over period boundaries to one whose state is
 * known, then replaying the transitions forward and storing each result. The abstract checker
 * holds that walk and asks its subclass for the schedule and for whether a block signals.
 * VersionBitsCache builds a checker for each query, hands it the matching map and holds m_mutex
 * meanwhile. The unknown-bit checker nests a second run of the machine, because its Condition
 * works out which bits the known deployments expect. That inner run fills the per-deployment maps,
 * so the helpers must not lock again.
 */
#include <versionbits.h>

#include <deploymentinfo.h>
#include <kernel/chainparams.h>
#include <util/check.h>

#include <limits>

std::string ThresholdStateName(ThresholdState state)
{
    // There is no default label, so a compiler can warn when a new enumerator has no name here; a
    // value outside the enumerators drops to the last return.
    switch (state) {
    case ThresholdState::DEFINED:
        return "defined";
    case ThresholdState::STARTED:
        return "started";
    case ThresholdState::LOCKED_IN:
        return "locked_in";
    case ThresholdState::ACTIVE:
        return "active";
    case ThresholdState::FAILED:
        return "failed";
    }
    return "invalid";
}

ThresholdState AbstractThresholdConditionChecker::GetStateFor(const CBlockIndex* pindexPrev, ThresholdConditionCache& cache) const
{
    const int nPeriod = Period();
    const int nThreshold = Threshold();
    const int min_activation_height = MinActivationHeight();
    const int64_t nTimeStart = BeginTime();
    const int64_t nTimeTimeout = EndTime();

    // Special start times skip the machine and leave no cache entries.
    if (nTimeStart == Consensus::BIP9Deployment::START_ALWAYS_ACTIVE) return ThresholdState::ACTIVE;
    // FAILED is not a signalling state, so such a deployment never sets its bit in a new block's
    // version.
    if (nTimeStart == Consensus::BIP9Deployment::START_NEVER_ACTIVE) return ThresholdState::FAILED;

    // All blocks of a period share the state decided by the last block of
    // the period before.
    if (pindexPrev != nullptr) {
        // Moves back to the last block of a finished period. With a period of 2016, height 5000
        // gives 5001 % 2016 = 969 and so 4031, while 4031 itself stays put. Height 100 gives -1,
        // which has no block, and the null key takes over.
        pindexPrev = pindexPrev->GetAncestor(pindexPrev->nHeight - ((pindexPrev->nHeight + 1) % nPeriod));
    }

    // Walk back to a period boundary whose state is known.
    std::vector<const CBlockIndex*> vToCompute;
    // Each pass steps back one whole period, so the walk ends at a cached boundary, at one before
    // the start time, or at null.
    while (!cache.contains(pindexPrev)) {
        if (pindexPrev == nullptr) {
            cache[pindexPrev] = ThresholdState::DEFINED;
            break;
        }
        if (pindexPrev->GetMedianTimePast() < nTimeStart) {
            // Every earlier period is before the start as well.
            cache[pindexPrev] = ThresholdState::DEFINED;
            break;
        }
        // The newest boundary goes in first, so taking from the back later replays them oldest
        // first, as each state depends on the one before.
        vToCompute.push_back(pindexPrev);
        pindexPrev = pindexPrev->GetAncestor(pindexPrev->nHeight - nPeriod);
    }

    Assert(cache.contains(pindexPrev));
    ThresholdState state = cache[pindexPrev];

    // And forward again, one transition per period.
    while (!vToCompute.empty()) {
        ThresholdState stateNext = state;
        pindexPrev = vToCompute.back();
        vToCompute.pop_back();

        // Here state applies to the period that ends with pindexPrev, and stateNext to the one
        // after it. Only one transition is made per boundary, so a deployment whose start and
        // timeout have both passed still spends a period in STARTED and has its signals counted.
        switch (state) {
        case ThresholdState::DEFINED:
            if (pindexPrev->GetMedianTimePast() >= nTimeStart) stateNext = ThresholdState::STARTED;
            break;
        case ThresholdState::STARTED: {
            // Lock-in is tested before the timeout: a period that reaches
            // the threshold locks in even when it also times out.
            const CBlockIndex* pindexCount = pindexPrev;
            int count = 0;
            // A boundary sits at a multiple of nPeriod minus one, so at least nPeriod blocks end
            // there and pprev cannot run out before the count is done.
            for (int i = 0; i < nPeriod; ++i) {
                if (Condition(pindexCount)) ++count;
                pindexCount = pindexCount->pprev;
            }
            if (count >= nThreshold) {
                stateNext = ThresholdState::LOCKED_IN;
            } else if (pindexPrev->GetMedianTimePast() >= nTimeTimeout) {
                stateNext = ThresholdState::FAILED;
            }
            break;
        }
        case ThresholdState::LOCKED_IN:
            // The height tested is that of the next period's first block. With a minimum of 7000
            // and a period of 2016, boundary 6047 gives 6048 and stays LOCKED_IN; boundary 8063
            // gives 8064, and the deployment is active from there.
            if (pindexPrev->nHeight + 1 >= min_activation_height) stateNext = ThresholdState::ACTIVE;
            break;
        case ThresholdState::ACTIVE:
        case ThresholdState::FAILED:
            break;
        }
        // Storing every boundary on the way lets later queries on the same chain stop at the first
        // one they share with this walk.
        cache[pindexPrev] = state = stateNext;
    }

    return state;
}

BIP9Stats AbstractThresholdConditionChecker::GetStateStatisticsFor(const CBlockIndex* pindex, std::vector<bool>* signalling_blocks) const
{
    BIP9Stats stats{};
    stats.period = Period();
    stats.threshold = Threshold();
    if (pindex == nullptr) return stats;

    // Blocks of the current period up to and including pindex.
    const int blocks_in_period = 1 + (pindex->nHeight % stats.period);
    // Old contents are replaced, and the size set here keeps the index used below in range.
    if (signalling_blocks) signalling_blocks->assign(blocks_in_period, false);

    int count = 0;
    const CBlockIndex* currentIndex = pindex;
    for (int i = 0; i < blocks_in_period; ++i) {
        if (Condition(currentIndex)) {
            ++count;
            // The walk runs from the newest block to the oldest, but the flags are stored oldest
            // first: with three blocks, i = 0 writes index 2 and i = 2 writes index 0.
            if (signalling_blocks) signalling_blocks->at(blocks_in_period - i - 1) = true;
        }
        currentIndex = currentIndex->pprev;
    }

    stats.elapsed = blocks_in_period;
    stats.count = count;
    // Blocks that did not signal may not outnumber the spare ones. With 1815 needed out of 2016
    // there are 201 to spare, so 201 misses still leave it possible and 202 do not.
    stats.possible = (stats.period - stats.threshold) >= (stats.elapsed - count);
    return stats;
}

int AbstractThresholdConditionChecker::GetStateSinceHeightFor(const CBlockIndex* pindexPrev, ThresholdConditionCache& cache) const
{
    const int64_t start_time = BeginTime();
    if (start_time == Consensus::BIP9Deployment::START_ALWAYS_ACTIVE || start_time == Consensus::BIP9Deployment::START_NEVER_ACTIVE) {
        return 0;
    }

    // A null pindexPrev, or one inside the first period, yields DEFINED and returns just below, so
    // the code after that has a finished period to go back to.
    const ThresholdState initialState = GetStateFor(pindexPrev, cache);
    // Genesis is DEFINED, and so is everything before the start.
    if (initialState == ThresholdState::DEFINED) return 0;

    const int nPeriod = Period();

    // The state was decided by the last block of the previous period.
    pindexPrev = Assert(pindexPrev->GetAncestor(pindexPrev->nHeight - ((pindexPrev->nHeight + 1) % nPeriod)));

    const CBlockIndex* previousPeriodParent = pindexPrev->GetAncestor(pindexPrev->nHeight - nPeriod);
    // Compares whole periods and stops at the first with another state. The call above has already
    // cached these boundaries, so each step is a lookup.
    while (previousPeriodParent != nullptr && GetStateFor(previousPeriodParent, cache) == initialState) {
        pindexPrev = previousPeriodParent;
        previousPeriodParent = pindexPrev->GetAncestor(pindexPrev->nHeight - nPeriod);
    }

    return pindexPrev->nHeight + 1;
}

namespace {

using DeploymentCaches = std::array<ThresholdConditionCache, Consensus::MAX_VERSION_BITS_DEPLOYMENTS>;

bool IsSignalling(ThresholdState state) { return state == ThresholdState::STARTED || state == ThresholdState::LOCKED_IN; }

// The version a block on pindexPrev is expected to have. The caller holds
// the cache's mutex.
int32_t ExpectedVersion(const CBlockIndex* pindexPrev, const Consensus::Params& params, DeploymentCaches& caches)
{
    uint32_t version = VERSIONBITS_TOP_BITS;
    for (int i = 0; i < Consensus::MAX_VERSION_BITS_DEPLOYMENTS; ++i) {
        const auto pos = static_cast<Consensus::DeploymentPosition>(i);
        const ThresholdState state = VersionBitsConditionChecker(params.deployments[pos]).GetStateFor(pindexPrev, caches[pos]);
        // Bits accumulate over the deployments: one STARTED on bit 2 turns 0x20000000 into
        // 0x20000004. LOCKED_IN keeps the bit set although its signals are no longer counted.
        if (IsSignalling(state)) version |= uint32_t{1} << params.deployments[pos].bit;
    }
    return static_cast<int32_t>(version);
}

// Watches one signalling bit that no known deployment expects. Condition
// reads the per-deployment caches without locking: its only caller holds the
// cache's mutex.
class WarningBitsConditionChecker : public AbstractThresholdConditionChecker
{
    const Consensus::Params& m_params;
    DeploymentCaches& m_caches;
    int m_bit;
    // These defaults hold for chains that are not test chains; 1815 of 2016 is just over 90
    // percent.
    int m_period{2016};
    int m_threshold{1815};

public:
    WarningBitsConditionChecker(const CChainParams& chainparams, DeploymentCaches& caches, int bit)
        : m_params{chainparams.GetConsensus()}, m_caches{caches}, m_bit{bit}
    {
        if (chainparams.IsTestChain()) {
            m_period = static_cast<int>(chainparams.GetConsensus().RetargetInterval());
            // The multiplication comes first because 3 / 4 alone is 0 in integers. A period of
            // 2016 gives 1512.
            m_threshold = m_period * 3 / 4;
        }
    }

    // With this start and the end below, a bit leaves DEFINED after the first period and then
    // stays STARTED until it locks in; it does not time out.
    int64_t BeginTime() const override { return 0; }
    int64_t EndTime() const override { return std::numeric_limits<int64_t>::max(); }
    int Period() const override { return m_period; }
    int Threshold() const override { return m_threshold; }

    bool Condition(const CBlockIndex* pindex) const override
    {
        const auto version = static_cast<uint32_t>(pindex->nVersion);
        if (pindex->nHeight < m_params.nMinVersionBitsWarningHeight) return false;
        if ((version & VERSIONBITS_TOP_MASK) != static_cast<uint32_t>(VERSIONBITS_TOP_BITS)) return false;
        // The cheap tests come first, since the expected version below runs the state machine for
        // every deployment. That version is computed from the block's own parent, so a bit is
        // judged by what was expected at that height.
        if (((version >> m_bit) & 1) == 0) return false;
        // A known deployment that expects this bit explains it.
        const auto expected = static_cast<uint32_t>(ExpectedVersion(pindex->pprev, m_params, m_caches));
        return ((expected >> m_bit) & 1) == 0;
    }
};

} // namespace

int32_t VersionBitsCache::ComputeBlockVersion(const CBlockIndex* pindexPrev, const Consensus::Params& params)
{
    LOCK(m_mutex);
    return ExpectedVersion(pindexPrev, params, m_caches);
}

bool VersionBitsCache::IsActiveAfter(const CBlockIndex* pindexPrev, const Consensus::Params& params, Consensus::DeploymentPosition pos)
{
    LOCK(m_mutex);
    return VersionBitsConditionChecker(params.deployments[pos]).GetStateFor(pindexPrev, m_caches[pos]) == ThresholdState::ACTIVE;
}

BIP9Info VersionBitsCache::Info(const CBlockIndex& block_index, const Consensus::Params& params, Consensus::DeploymentPosition id)
{
    BIP9Info result;
    const VersionBitsConditionChecker checker(params.deployments[id]);

    ThresholdState current_state;
    ThresholdState next_state;
    {
        LOCK(m_mutex);
        // The parent decides the state of block_index itself, and block_index decides that of its
        // child. The two differ only when block_index is the last block of a period.
        current_state = checker.GetStateFor(block_index.pprev, m_caches[id]);
        next_state = checker.GetStateFor(&block_index, m_caches[id]);
        result.since = checker.GetStateSinceHeightFor(block_index.pprev, m_caches[id]);
    }

    result.current_state = ThresholdStateName(current_state);
    result.next_state = ThresholdStateName(next_state);

    if (IsSignalling(current_state)) {
        // Needs no lock, as the statistics read blocks and not the caches. In the other states
        // stats stays unset and signalling_blocks empty.
        result.stats = checker.GetStateStatisticsFor(&block_index, &result.signalling_blocks);
        if (current_state == ThresholdState::LOCKED_IN) {
            // Nothing left to reach.
            result.stats->threshold = 0;
            result.stats->possible = false;
        }
    }

    if (current_state == ThresholdState::ACTIVE) {
        result.active_since = result.since;
    } else if (next_state == ThresholdState::ACTIVE) {
        // Activation comes with the very next block: if block_index is at 8063 and ends a
        // LOCKED_IN period, this gives 8064.
        result.active_since = block_index.nHeight + 1;
    }
    return result;
}

BIP9GBTStatus VersionBitsCache::GBTStatus(const CBlockIndex& block_index, const Consensus::Params& params)
{
    BIP9GBTStatus result;
    LOCK(m_mutex);
    for (int i = 0; i < Consensus::MAX_VERSION_BITS_DEPLOYMENTS; ++i) {
        const auto pos = static_cast<Consensus::DeploymentPosition>(i);
        const Consensus::BIP9Deployment& dep = params.deployments[pos];
        const VBDeploymentInfo& info = VersionBitsDeploymentTable[pos];
        const BIP9GBTStatus::Info entry{.bit = dep.bit, .mask = uint32_t{1} << dep.bit, .optional_rule = info.optional_rule};
        // Asks for the state after block_index, which is the state of a block built on top of it.
        switch (VersionBitsConditionChecker(dep).GetStateFor(&block_index, m_caches[pos])) {
        case ThresholdState::STARTED:
            // The mapped type is const, so entries can be inserted but not assigned; a repeated
            // name would keep its first entry.
            result.signalling.try_emplace(info.name, entry);
            break;
        case ThresholdState::LOCKED_IN:
            result.locked_in.try_emplace(info.name, entry);
            break;
        case ThresholdState::ACTIVE:
            result.active.try_emplace(info.name, entry);
            break;
        case ThresholdState::DEFINED:
        case ThresholdState::FAILED:
            break;
        }
    }
    return result;
}

std::vector<std::pair<int, bool>> VersionBitsCache::CheckUnknownActivations(const CBlockIndex* pindex, const CChainParams& chainparams)
{
    // Held over the whole loop because Condition also reads and fills m_caches.
    LOCK(m_mutex);
    std::vector<std::pair<int, bool>> result;
    for (int bit = 0; bit < VERSIONBITS_NUM_BITS; ++bit) {
        const WarningBitsConditionChecker checker(chainparams, m_caches, bit);
        // Each bit needs its own map, since the keys are the same boundary blocks for all of them.
        const ThresholdState state = checker.GetStateFor(pindex, m_warning_caches[bit]);
        if (state == ThresholdState::LOCKED_IN) {
            result.emplace_back(bit, false);
        } else if (state == ThresholdState::ACTIVE) {
            result.emplace_back(bit, true);
        }
    }
    return result;
}

void VersionBitsCache::Clear()
{
    LOCK(m_mutex);
    for (ThresholdConditionCache& cache : m_caches) cache.clear();
}
