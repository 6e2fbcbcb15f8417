// Version-bits deployments (BIP9 with a minimum activation height).
//
// A block signals for a deployment by setting the deployment's bit in a
// version whose top three bits are 001. Once per signalling period a state
// machine moves each deployment from DEFINED through STARTED and LOCKED_IN to
// ACTIVE, or to FAILED; all blocks of one period share one state, decided by
// the last block of the period before. States are cached per period boundary
// (keyed by block index entry), so a query with a warm cache costs a few map
// lookups.
//
// The same machine watches the 29 signalling bits for activations that no
// known deployment explains (the unknown-rules warning).
//
// Thread-safety: VersionBitsCache guards its caches with one non-recursive
// mutex, taken by each public operation. The block index entries passed in
// are guarded by the caller's cs_main; cache keys are their addresses, so the
// cache must be cleared before the entries go away.
#ifndef VELTRIX_VERSIONBITS_H
#define VELTRIX_VERSIONBITS_H

#include <chain.h>
#include <consensus/params.h>
#include <sync.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CChainParams;

// A version signals only when (nVersion & VERSIONBITS_TOP_MASK) equals
// VERSIONBITS_TOP_BITS; then bits 0 to 28 are signalling bits.
static constexpr int32_t VERSIONBITS_TOP_BITS = 0x20000000;
static constexpr uint32_t VERSIONBITS_TOP_MASK = 0xE0000000U;
static constexpr int VERSIONBITS_NUM_BITS = 29;

enum class ThresholdState : uint8_t {
    DEFINED,   // before the start time; genesis is DEFINED by definition
    STARTED,   // signalling counts
    LOCKED_IN, // threshold reached; active from the minimum activation height
    ACTIVE,    // final
    FAILED,    // final: timed out before locking in
};

// "defined", "started", "locked_in", "active", "failed"; "invalid" otherwise.
std::string ThresholdStateName(ThresholdState state);

// State of each period's blocks, keyed by the last block of the period
// before; the null key stands for the parent of genesis.
using ThresholdConditionCache = std::map<const CBlockIndex*, ThresholdState>;

// Signalling in the current period, up to and including one block.
struct BIP9Stats {
    int period{0};
    int threshold{0};
    int elapsed{0};
    int count{0};
    // The threshold can still be reached in this period.
    bool possible{false};
};

// One deployment's status at one block, for the deployment-info report.
struct BIP9Info {
    int since{0};
    std::string current_state;
    std::string next_state;
    std::optional<BIP9Stats> stats;
    // One flag per counted block of the current period, first block first.
    std::vector<bool> signalling_blocks;
    std::optional<int> active_since;
};

// Deployments by state for a block template.
struct BIP9GBTStatus {
    struct Info {
        int bit;
        uint32_t mask;
        bool optional_rule;
    };
    std::map<std::string, const Info, std::less<>> signalling, locked_in, active;
};

// The state machine over one condition. Subclasses say which blocks signal
// and give the schedule; the machine itself has no state.
class AbstractThresholdConditionChecker
{
protected:
    virtual bool Condition(const CBlockIndex* pindex) const = 0;
    virtual int64_t BeginTime() const = 0;
    virtual int64_t EndTime() const = 0;
    virtual int MinActivationHeight() const { return 0; }
    virtual int Period() const = 0;
    virtual int Threshold() const = 0;

public:
    virtual ~AbstractThresholdConditionChecker() = default;

    // Signalling of the period of pindex up to and including it. When
    // signalling_blocks is given it receives one flag per counted block.
    BIP9Stats GetStateStatisticsFor(const CBlockIndex* pindex, std::vector<bool>* signalling_blocks = nullptr) const;
    // The state of the block whose parent is pindexPrev (null for genesis).
    ThresholdState GetStateFor(const CBlockIndex* pindexPrev, ThresholdConditionCache& cache) const;
    // The first height of the unbroken run of periods that share the state
    // GetStateFor returns.
    int GetStateSinceHeightFor(const CBlockIndex* pindexPrev, ThresholdConditionCache& cache) const;
};

// The checker of one deployment; cheap, made on the stack for each query.
class VersionBitsConditionChecker : public AbstractThresholdConditionChecker
{
    const Consensus::BIP9Deployment& dep;

protected:
    bool Condition(const CBlockIndex* pindex) const override
    {
        const auto version = static_cast<uint32_t>(pindex->nVersion);
        return (version & VERSIONBITS_TOP_MASK) == static_cast<uint32_t>(VERSIONBITS_TOP_BITS) && ((version >> dep.bit) & 1) != 0;
    }
    int64_t BeginTime() const override { return dep.nStartTime; }
    int64_t EndTime() const override { return dep.nTimeout; }
    int MinActivationHeight() const override { return dep.min_activation_height; }
    int Period() const override { return dep.period; }
    int Threshold() const override { return dep.threshold; }

public:
    explicit VersionBitsConditionChecker(const Consensus::BIP9Deployment& deployment) : dep{deployment} {}
};

// The node's deployment states, owned by the chain-state manager.
class VersionBitsCache
{
    Mutex m_mutex;
    std::array<ThresholdConditionCache, VERSIONBITS_NUM_BITS> m_warning_caches;
    std::array<ThresholdConditionCache, Consensus::MAX_VERSION_BITS_DEPLOYMENTS> m_caches;

public:
    // The version for a new block on pindexPrev: the top bits plus the bit
    // of every deployment that is STARTED or LOCKED_IN.
    int32_t ComputeBlockVersion(const CBlockIndex* pindexPrev, const Consensus::Params& params);

    // The deployment is ACTIVE for the block after pindexPrev.
    bool IsActiveAfter(const CBlockIndex* pindexPrev, const Consensus::Params& params, Consensus::DeploymentPosition pos);

    BIP9Info Info(const CBlockIndex& block_index, const Consensus::Params& params, Consensus::DeploymentPosition id);

    BIP9GBTStatus GBTStatus(const CBlockIndex& block_index, const Consensus::Params& params);

    // (bit, active) for every signalling bit that no known deployment
    // expects and that is LOCKED_IN (false) or ACTIVE (true) after pindex.
    std::vector<std::pair<int, bool>> CheckUnknownActivations(const CBlockIndex* pindex, const CChainParams& chainparams);

    // Empties the per-deployment caches; the unknown-bit caches stay.
    void Clear();
};

#endif // VELTRIX_VERSIONBITS_H
