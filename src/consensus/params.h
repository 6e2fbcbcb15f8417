// The consensus rules of one network, as plain data.
//
// Every network-dependent rule that block and transaction validation, proof
// of work and the version-bits state machine apply is a field here; the
// network constructors in kernel/chainparams.cpp fill one Params each, and
// consensus code receives it by reference from its caller. The defaults below
// are what a constructor gets for a field it leaves alone.
//
// Plain values: immutable once the chain parameters are built, so they are
// read from any thread without locking.
#ifndef VELTRIX_CONSENSUS_PARAMS_H
#define VELTRIX_CONSENSUS_PARAMS_H

#include <uint256.h>
#include <util/check.h>

#include <cstdint>
#include <limits>
#include <map>
#include <vector>

namespace Consensus {

// Soft forks that activated long ago and are now enforced from a fixed
// height. The values start at the lowest 16-bit value so that they never
// collide with a DeploymentPosition.
enum BuriedDeployment : int16_t {
    BIP34 = std::numeric_limits<int16_t>::min(),
    CLTV,
    DERSIG,
    CSV,
    SEGWIT,
};
constexpr bool ValidDeployment(BuriedDeployment dep) { return dep <= SEGWIT; }

// Index of a version-bits deployment in Params::deployments.
enum DeploymentPosition : uint16_t {
    TESTDUMMY,
    TAPROOT,
    // Not a deployment: the number of positions.
    MAX_VERSION_BITS_DEPLOYMENTS
};
constexpr bool ValidDeployment(DeploymentPosition dep) { return dep < MAX_VERSION_BITS_DEPLOYMENTS; }

// One deployment switched on by miner signalling (BIP9 with a minimum
// activation height). Times are median times past in seconds.
struct BIP9Deployment {
    // Active from genesis: the state machine is skipped.
    static constexpr int64_t START_ALWAYS_ACTIVE = -1;
    // Failed from genesis: the deployment can never activate.
    static constexpr int64_t START_NEVER_ACTIVE = -2;
    static constexpr int64_t TIMEOUT_NEVER = std::numeric_limits<int64_t>::max();

    int bit{28};
    int64_t nStartTime{START_NEVER_ACTIVE};
    int64_t nTimeout{START_NEVER_ACTIVE};
    int min_activation_height{0};
    int period{2016};
    int threshold{1916};
};

struct Params {
    uint256 hashGenesisBlock;
    int nHalvingInterval{0};
    // Script verification flags used instead of the usual ones for the block
    // with that hash.
    std::map<uint256, uint32_t> scriptFlagExceptions;

    // Buried deployments: the height from which each rule is enforced.
    int nBip34Height{0};
    uint256 hashBip34Block;
    int nBip65Height{0};
    int nBip66Height{0};
    int nCsvHeight{0};
    int nSegwitHeight{0};
    // Blocks below this height never count towards the unknown-rules warning.
    int nMinVersionBitsWarningHeight{0};

    BIP9Deployment deployments[MAX_VERSION_BITS_DEPLOYMENTS];

    // Proof of work.
    uint256 powLimit;
    bool fAllowMinDifficultyBlocks{false};
    // BIP94: retarget from the first block of the period and forbid a time
    // more than 600 s before the parent's at a retarget height.
    bool fEnforceBip94{false};
    bool fNoRetargeting{false};
    int64_t nPowTargetSpacing{0};
    int64_t nRetargetTimespan{0};
    // ASERT from this height on; the largest int means never.
    int nAsertAnchorHeight{std::numeric_limits<int>::max()};
    // nBits the anchor block must have; 0 = its parent's nBits.
    uint32_t nAsertAnchorBits{0};
    int64_t nAsertHalfLife{172800};

    uint256 nMinimumChainWork;
    uint256 hashDefaultAssumeValid;

    // Every block but genesis must carry a solution of signet_challenge.
    bool fSignetBlocks{false};
    std::vector<uint8_t> signet_challenge;

    // Blocks between two legacy retargets.
    int64_t RetargetInterval() const { return nRetargetTimespan / nPowTargetSpacing; }

    int DeploymentHeight(BuriedDeployment dep) const
    {
        switch (dep) {
        case BIP34:
            return nBip34Height;
        case CLTV:
            return nBip65Height;
        case DERSIG:
            return nBip66Height;
        case CSV:
            return nCsvHeight;
        case SEGWIT:
            return nSegwitHeight;
        }
        Assert(false);
        return std::numeric_limits<int>::max();
    }
};

} // namespace Consensus

#endif // VELTRIX_CONSENSUS_PARAMS_H
