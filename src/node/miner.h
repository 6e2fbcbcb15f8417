// Block templates: node::BlockAssembler turns the active tip and the mempool
// into a block that lacks only its merkle root and nonce, taking whole chunks
// from the pool's transaction graph in mining order under the weight,
// signature-operation and fee-rate limits. Beside it: the header-time rules,
// the commitment and solution helpers, and the waits of mining clients on a
// new tip or a better template.
//
// Thread-safety: CreateNewBlock takes cs_main, then the pool lock, itself.
// The waits sleep on the kernel notifications' tip mutex and never hold it
// while they take cs_main; interrupt flags are read and written only under
// that mutex. AddMerkleRootAndCoinbase works on a caller-owned block.
#ifndef VELTRIX_NODE_MINER_H
#define VELTRIX_NODE_MINER_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class ArgsManager;
class CBlockHeader;
class CBlockIndex;
class CChainParams;
class Chainstate;
class ChainstateManager;
class CTxMemPool;
class CTxMemPoolEntry;
namespace Consensus {
struct Params;
} // namespace Consensus
namespace interfaces {
struct BlockRef;
} // namespace interfaces

namespace node {
class KernelNotifications;

inline constexpr size_t DEFAULT_BLOCK_MAX_WEIGHT{4'000'000};
inline constexpr size_t DEFAULT_BLOCK_RESERVED_WEIGHT{8'000};
// Room for the header, the transaction count and a minimal coinbase.
inline constexpr size_t MINIMUM_BLOCK_RESERVED_WEIGHT{2'000};
inline constexpr size_t DEFAULT_COINBASE_OUTPUT_MAX_ADDITIONAL_SIGOPS{400};
inline constexpr CAmount DEFAULT_BLOCK_MIN_TX_FEE{1};
inline constexpr bool DEFAULT_PRINT_MODIFIED_FEE{false};

struct BlockCreateOptions {
    bool use_mempool{true};
    // Unset: 8000.
    std::optional<size_t> block_reserved_weight{};
    size_t coinbase_output_max_additional_sigops{DEFAULT_COINBASE_OUTPUT_MAX_ADDITIONAL_SIGOPS};
    CScript coinbase_output_script{CScript() << OP_1};
    bool include_dummy_extranonce{false};
};

struct BlockWaitOptions {
    // Milliseconds.
    double timeout{std::numeric_limits<double>::max()};
    // At or above MAX_MONEY the fee test is off.
    CAmount fee_threshold{MAX_MONEY};
};

struct BlockCheckOptions {
    bool check_merkle_root{true};
    bool check_pow{true};
};

// The coinbase as assembled, for miners that build their own.
struct CoinbaseTx {
    uint32_t version{0};
    uint32_t sequence{0};
    CScript script_sig_prefix;
    std::optional<uint256> witness;
    CAmount value_remaining{0};
    std::vector<CTxOut> required_outputs;
    uint32_t lock_time{0};
};

struct CBlockTemplate {
    CBlock block;
    // Per non-coinbase transaction, in block order: real fee, sigop cost.
    std::vector<CAmount> tx_fees;
    std::vector<int64_t> tx_sigops_costs;
    // Per chunk taken: fee and virtual size.
    std::vector<std::pair<int64_t, int32_t>> package_feerates;
    CoinbaseTx coinbase_tx;
};

// Assembles templates on one chainstate; one assembler may build several in
// turn. The mempool may be null (coinbase-only templates).
class BlockAssembler
{
public:
    struct Options : BlockCreateOptions {
        size_t block_max_weight{DEFAULT_BLOCK_MAX_WEIGHT};
        CFeeRate block_min_fee_rate{DEFAULT_BLOCK_MIN_TX_FEE};
        bool test_block_validity{true};
        bool print_modified_fee{DEFAULT_PRINT_MODIFIED_FEE};
    };

    BlockAssembler(Chainstate& chainstate, CTxMemPool* mempool, const Options& options);

    // Throws std::runtime_error when the finished block fails validation.
    std::unique_ptr<CBlockTemplate> CreateNewBlock();

    const Options& GetOptions() const { return m_options; }

    // Figures of the process's last template; unset before the first.
    inline static std::optional<int64_t> m_last_block_tx_count{};
    inline static std::optional<int64_t> m_last_block_weight{};

private:
    void resetBlock();
    void AddChunks();
    bool TestChunkBlockLimits(int64_t chunk_weight, int64_t chunk_sigops_cost) const;
    bool TestChunkTransactions(const std::vector<std::reference_wrapper<const CTxMemPoolEntry>>& txs) const;
    void AddToBlock(const CTxMemPoolEntry& entry);

    std::unique_ptr<CBlockTemplate> m_template;

    uint64_t m_block_weight{0};
    uint64_t m_block_tx{0};
    uint64_t m_block_sigops_cost{0};
    CAmount m_fees{0};
    int m_height{0};
    int64_t m_lock_time_cutoff{0};

    const Options m_options;
    const CChainParams& m_chainparams;
    Chainstate& m_chainstate;
    // Non-const only for the pool's one block builder.
    CTxMemPool* const m_mempool;
};

// Reads -blockmaxweight, -blockmintxfee, -printpriority and, when the
// reserved weight is unset, -blockreservedweight; each only when given.
void ApplyArgsManOptions(const ArgsManager& args, BlockAssembler::Options& options);

// Median time past of prev plus one; on a retarget boundary also at least
// prev's own time minus 600 s, so the first block of a period cannot pull
// the timestamp far back.
int64_t GetMinimumTime(const CBlockIndex* prev, int64_t difficulty_adjustment_interval);

// Raises the header's time to the larger of that minimum and the clock
// (never lowers it); on networks with minimum-difficulty blocks the bits
// follow the new time. Returns new time minus old time.
int64_t UpdateTime(CBlockHeader* header, const Consensus::Params& consensus_params, const CBlockIndex* prev);

// Rebuilds the witness commitment and merkle root after the block's
// transactions changed. Takes cs_main for the parent lookup.
void RegenerateCommitments(CBlock& block, ChainstateManager& chainman);

// Installs a miner's coinbase and solution fields; validation then checks
// the block in full.
void AddMerkleRootAndCoinbase(CBlock& block, CTransactionRef coinbase, uint32_t version, uint32_t timestamp,
                              uint32_t nonce);

// The active tip, or nothing for an empty chain. Takes cs_main.
std::optional<interfaces::BlockRef> GetTip(ChainstateManager& chainman);

// Waits (after any first tip is known) until the tip differs from
// current_tip or timeout_ms passes; the clamped timeout is written back.
// Nothing when the node shuts down or interrupt is set (which it clears).
std::optional<interfaces::BlockRef> WaitTipChanged(ChainstateManager& chainman, KernelNotifications& notifications,
                                                   const uint256& current_tip, double& timeout_ms, bool& interrupt);

// While the best header is ahead of the tip, waits 3 to 20 s per round for
// the tip to catch up. False when interrupted.
bool WaitWhileHeadersAhead(ChainstateManager& chainman, KernelNotifications& notifications, uint256 last_tip,
                           bool& interrupt);

// How long one round of WaitWhileHeadersAhead waits: 3 to 20 s.
std::chrono::seconds HeadersAheadWait(int blocks_ahead);

// Sets interrupt under the tip mutex and wakes every waiter.
void InterruptWait(KernelNotifications& notifications, bool& interrupt);

// A template better than previous: on a new tip, or paying at least
// fee_threshold more; null on timeout, shutdown or interrupt.
std::unique_ptr<CBlockTemplate> WaitAndCreateNewBlock(ChainstateManager& chainman, KernelNotifications& notifications,
                                                      CTxMemPool* mempool,
                                                      const std::unique_ptr<CBlockTemplate>& previous,
                                                      const BlockWaitOptions& options,
                                                      const BlockAssembler::Options& assemble_options, bool& interrupt);

} // namespace node

#endif // VELTRIX_NODE_MINER_H
