// Chain state and validation: the global chain lock, the synchronisation
// phase passed with tip notifications, the outcome records of mempool
// acceptance, FatalError, which turns a storage failure into an error
// state and a node abort, and the script verification that block connection
// and mempool acceptance share:
//
// - CScriptCheck: one deferred check of one input, run by the check queue's
//   workers or inline.
// - ValidationCache: the script-execution cache (transactions whose scripts
//   passed with given flags) and the signature cache, salted per process.
// - CheckInputScripts: verifies every input of a transaction now, or turns
//   them into CScriptChecks for a queue.
//
// - Chainstate and ChainstateManager: one UTXO set with its chain and
//   candidate tips, and the manager that owns the chain states, the block
//   index, the script check queue and the caches. Headers and blocks enter
//   through ProcessNewBlockHeaders and ProcessNewBlock; ActivateBestChain
//   moves the tip to the valid candidate with most work, one block at a
//   time, connecting on a scratch view so a failure leaves nothing behind.
//   No mempool is attached yet: the mempool hooks of a reorganisation are
//   skipped while m_mempool is null.
//
// cs_main guards the block index, the chains and the coins caches; it is
// recursive because its holders call operations that take it again. Lock
// order: a chain state's own mutex, then cs_main, then the mempool's lock,
// then the block manager's cs_LastBlockFile.
//
// CScriptCheck only reads its transaction, its precomputed data (both filled
// before it runs and outliving it) and the thread-safe signature cache. The
// script-execution cache has no lock of its own: CheckInputScripts runs
// under cs_main.
#ifndef VELTRIX_VALIDATION_H
#define VELTRIX_VALIDATION_H

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <crypto/sha256.h>
#include <checkqueue.h>
#include <chain.h>
#include <coins.h>
#include <cuckoocache.h>
#include <kernel/chain.h>
#include <node/blockstorage.h>
#include <node/utxo_snapshot.h>
#include <txdb.h>
#include <util/fs.h>
#include <kernel/disconnected_transactions.h>
#include <util/result.h>
#include <util/time.h>
#include <versionbits.h>
#include <arith_uint256.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script_error.h>
#include <script/sigcache.h>
#include <sync.h>
#include <uint256.h>
#include <util/check.h>
#include <util/translation.h>

#include <cstddef>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CCoinsViewCache;

namespace kernel {
class Notifications;
} // namespace kernel

extern RecursiveMutex cs_main;

// The node's synchronisation phase, passed with every tip notification.
enum class SynchronizationState {
    INIT_REINDEX = 0,
    INIT_DOWNLOAD = 1,
    POST_INIT = 2,
};

// The outcome of one transaction's mempool acceptance.
struct MempoolAcceptResult {
    enum class ResultType {
        VALID = 0,             // newly added to the pool
        INVALID = 1,           // refused
        MEMPOOL_ENTRY = 2,     // already in the pool
        DIFFERENT_WITNESS = 3, // the same txid with another witness is in the pool
    };

    const ResultType m_result_type;
    // Why it failed; valid for the other types.
    const TxValidationState m_state;
    // Pool transactions this one evicted.
    const std::list<CTransactionRef> m_replaced_transactions;
    const std::optional<int64_t> m_vsize;
    const std::optional<CAmount> m_base_fees;
    // The fee rate the policy checks used, and the transactions it is made of.
    const std::optional<CFeeRate> m_effective_feerate;
    const std::optional<std::vector<Wtxid>> m_wtxids_fee_calculations;
    // The pool's transaction with the same txid and another witness.
    const std::optional<Wtxid> m_other_wtxid;

    static MempoolAcceptResult Failure(TxValidationState state)
    {
        return MempoolAcceptResult(std::move(state));
    }

    static MempoolAcceptResult FeeFailure(TxValidationState state, CFeeRate effective_feerate, const std::vector<Wtxid>& wtxids_fee_calculations)
    {
        return MempoolAcceptResult(std::move(state), effective_feerate, wtxids_fee_calculations);
    }

    static MempoolAcceptResult Success(std::list<CTransactionRef>&& replaced_txns, int64_t vsize, CAmount fees,
                                       CFeeRate effective_feerate, const std::vector<Wtxid>& wtxids_fee_calculations)
    {
        return MempoolAcceptResult(std::move(replaced_txns), vsize, fees, effective_feerate, wtxids_fee_calculations);
    }

    static MempoolAcceptResult AlreadyInPool(int64_t vsize, CAmount fees)
    {
        return MempoolAcceptResult(vsize, fees);
    }

    static MempoolAcceptResult MempoolTxDifferentWitness(const Wtxid& other_wtxid)
    {
        return MempoolAcceptResult(other_wtxid);
    }

private:
    explicit MempoolAcceptResult(TxValidationState state)
        : m_result_type(ResultType::INVALID), m_state(std::move(state))
    {
        Assume(!m_state.IsValid());
    }

    MempoolAcceptResult(TxValidationState state, CFeeRate effective_feerate, const std::vector<Wtxid>& wtxids_fee_calculations)
        : m_result_type(ResultType::INVALID), m_state(std::move(state)),
          m_effective_feerate(effective_feerate), m_wtxids_fee_calculations(wtxids_fee_calculations) {}

    MempoolAcceptResult(std::list<CTransactionRef>&& replaced_txns, int64_t vsize, CAmount fees,
                        CFeeRate effective_feerate, const std::vector<Wtxid>& wtxids_fee_calculations)
        : m_result_type(ResultType::VALID), m_replaced_transactions(std::move(replaced_txns)),
          m_vsize{vsize}, m_base_fees(fees), m_effective_feerate(effective_feerate),
          m_wtxids_fee_calculations(wtxids_fee_calculations) {}

    MempoolAcceptResult(int64_t vsize, CAmount fees)
        : m_result_type(ResultType::MEMPOOL_ENTRY), m_vsize{vsize}, m_base_fees(fees) {}

    explicit MempoolAcceptResult(const Wtxid& other_wtxid)
        : m_result_type(ResultType::DIFFERENT_WITNESS), m_other_wtxid(other_wtxid) {}
};

// The outcome of a package's acceptance: the package state and a result per
// transaction looked at (none when the package was refused up front).
struct PackageMempoolAcceptResult {
    PackageValidationState m_state;
    std::map<Wtxid, MempoolAcceptResult> m_tx_results;

    explicit PackageMempoolAcceptResult(PackageValidationState state, std::map<Wtxid, MempoolAcceptResult>&& results)
        : m_state{std::move(state)}, m_tx_results(std::move(results)) {}

    // A single transaction's result as a package result.
    explicit PackageMempoolAcceptResult(const Wtxid& wtxid, const MempoolAcceptResult& result)
        : m_tx_results{{wtxid, result}} {}
};

// Reports a storage failure: notifies fatalError (the node aborts in order)
// and puts the state in error mode with the untranslated message. Returns
// false, so callers can return its result.
bool FatalError(kernel::Notifications& notifications, BlockValidationState& state, const bilingual_str& message);

// The flags that are relay policy only (standardness), not consensus rules:
// a failure with any of them set is "mempool-script-verify-flag-failed".
inline constexpr script_verify_flags POLICY_ONLY_SCRIPT_VERIFY_FLAGS{0x1df1ca};

// Script checks leave the queue in batches of at most this many.
inline constexpr unsigned int SCRIPT_CHECK_BATCH_SIZE{128};

using ScriptFailureResult = std::pair<ScriptError_t, std::string>;

// One input's script verification, moved into and out of the check queue.
class CScriptCheck
{
private:
    CTxOut m_tx_out;
    const CTransaction* ptxTo;
    unsigned int nIn;
    script_verify_flags m_flags;
    bool cacheStore;
    PrecomputedTransactionData* txdata;
    SignatureCache* m_signature_cache;

public:
    // tx and txdata_in must outlive the check; txdata_in is complete.
    CScriptCheck(const CTxOut& out_in, const CTransaction& tx, SignatureCache& signature_cache, unsigned int n_in,
                 script_verify_flags flags, bool cache_in, PrecomputedTransactionData* txdata_in)
        : m_tx_out(out_in), ptxTo(&tx), nIn(n_in), m_flags(flags), cacheStore(cache_in), txdata(txdata_in),
          m_signature_cache(&signature_cache)
    {
    }

    CScriptCheck(const CScriptCheck&) = delete;
    CScriptCheck& operator=(const CScriptCheck&) = delete;
    CScriptCheck(CScriptCheck&&) = default;
    CScriptCheck& operator=(CScriptCheck&&) = default;

    // Nothing on success; the error and "input %i of %s (wtxid %s), spending
    // %s:%i" otherwise.
    std::optional<ScriptFailureResult> operator()();
};

// The two caches of verified scripts and signatures of one chainstate
// manager. Salts are new at every start; nothing is written to disk.
class ValidationCache
{
private:
    // Has absorbed 64 bytes of salt: one full block.
    CSHA256 m_script_execution_cache_hasher;

public:
    CuckooCache::cache<uint256, SignatureCacheHasher> m_script_execution_cache;
    SignatureCache m_signature_cache;

    ValidationCache(size_t script_execution_cache_bytes, size_t signature_cache_bytes);

    ValidationCache(const ValidationCache&) = delete;
    ValidationCache& operator=(const ValidationCache&) = delete;

    // A copy of the salted hasher, ready for a key's 40 bytes.
    CSHA256 ScriptExecutionCacheHasher() const { return m_script_execution_cache_hasher; }
};

// Verifies the input scripts of tx against the coins it spends in `inputs`.
// With pvChecks the checks are appended there instead of run (nothing is
// then added to the script-execution cache). A transaction found in the
// script-execution cache for exactly these flags passes at once; a lookup
// with cacheFullScriptStore clear (block connection) marks the entry
// collectable. On a failure sets state (TX_NOT_STANDARD or TX_CONSENSUS)
// and returns false without verifying later inputs.
bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs,
                       script_verify_flags flags, bool cacheSigStore, bool cacheFullScriptStore,
                       PrecomputedTransactionData& txdata, ValidationCache& validation_cache,
                       std::vector<CScriptCheck>* pvChecks = nullptr);


// ---------------------------------------------------------------------------
// Chain state and block validation.

class CBlockIndex;
class CBlockUndo;
class CChainParams;
class CTxMemPool;
class CTxUndo;
class ValidationSignals;
class ChainstateManager;
namespace util {
class SignalInterrupt;
} // namespace util

// The furthest an unrequested block may lie above the tip and still be stored.
inline constexpr int MIN_BLOCKS_TO_KEEP{288};
// How many of the newest blocks start-up and verifychain check, and how well.
inline constexpr int DEFAULT_CHECKBLOCKS{6};
inline constexpr int DEFAULT_CHECKLEVEL{3};
// Pruning stops this many blocks below the lowest height a prune lock needs.
inline constexpr int PRUNE_LOCK_BUFFER{11};
// The furthest ahead of the node clock a block time may lie.
inline constexpr int64_t MAX_FUTURE_BLOCK_TIME{2 * 60 * 60};
// Limit of the disconnected-transactions pool of one activation step.
inline constexpr int64_t DEFAULT_MAX_TIP_AGE{24 * 60 * 60};

enum class DisconnectResult {
    OK = 0,      // every output matched and every spent coin came back cleanly
    UNCLEAN = 1, // undone, but something did not match or was overwritten
    FAILED = 2,  // undo data missing or inconsistent; throw the view away
};

enum class FlushStateMode {
    NONE,
    IF_NEEDED,
    PERIODIC,
    FORCE_FLUSH,
    FORCE_SYNC,
};
std::string FlushStateModeToString(FlushStateMode mode);

enum class CoinsCacheSizeState {
    OK = 0,
    LARGE = 1,
    CRITICAL = 2,
};

enum class SnapshotCompletionResult {
    COMPLETED,
    NOT_APPLICABLE,
    NO_ASSUMEUTXO_DATA,
    STATS_UNAVAILABLE,
    HASH_DIFFERS,
};

// Destroys the LevelDB database in path (with a snapshot directory's
// base_blockhash first); true when the directory is gone.
bool DeleteCoinsDBFromDisk(const fs::path& db_path, bool is_snapshot);

enum class Assumeutxo : uint32_t {
    VALIDATED = 0,
    UNVALIDATED = 1,
    INVALID = 2,
};

// Candidate order: less work first; at equal work the later-received
// (larger sequence id) first; then the higher address. The last element is
// the preferred tip.
struct CBlockIndexWorkComparator {
    bool operator()(const CBlockIndex* pa, const CBlockIndex* pb) const;
};

CAmount GetBlockSubsidy(int nHeight, const Consensus::Params& consensusParams);

bool CheckBlockHeader(const CBlockHeader& block, BlockValidationState& state, const Consensus::Params& consensusParams, bool fCheckPOW = true);
// The same with block's hash, which the caller already has.
bool CheckBlockHeader(const CBlockHeader& block, const uint256& hash, BlockValidationState& state, const Consensus::Params& consensusParams,
                      bool fCheckPOW = true);
bool ContextualCheckBlockHeader(const CBlockHeader& block, BlockValidationState& state, const ChainstateManager& chainman, const CBlockIndex* pindexPrev);
bool HasValidProofOfWork(std::span<const CBlockHeader> headers, const Consensus::Params& consensusParams);
arith_uint256 CalculateClaimedHeadersWork(std::span<const CBlockHeader> headers);

bool CheckMerkleRoot(const CBlock& block, BlockValidationState& state);
bool CheckWitnessMalleation(const CBlock& block, bool expect_witness_commitment, BlockValidationState& state);
bool CheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& consensusParams, bool fCheckPOW = true, bool fCheckMerkleRoot = true);
bool ContextualCheckBlock(const CBlock& block, BlockValidationState& state, const ChainstateManager& chainman, const CBlockIndex* pindexPrev);
bool IsBlockMutated(const CBlock& block, bool check_witness_root);
int GetWitnessCommitmentIndex(const CBlock& block);

script_verify_flags GetBlockScriptFlags(const CBlockIndex& block_index, const ChainstateManager& chainman);
bool IsBIP30Repeat(const CBlockIndex& block_index);
bool IsBIP30Unspendable(const uint256& block_hash, int block_height);
void UpdateCoinsWithUndo(const CTransaction& tx, CCoinsViewCache& inputs, CTxUndo& txundo, int nHeight);
DisconnectResult RestoreSpentCoin(Coin&& undo, CCoinsViewCache& view, const COutPoint& out);

// The height a coin carries while a mempool transaction creates it.
inline constexpr int MEMPOOL_HEIGHT{0x7FFFFFFF};
// The tip may be at most this old for the fee estimator to learn.
inline constexpr int64_t MAX_FEE_ESTIMATION_TIP_AGE{3 * 60 * 60};

// What a transaction's relative locks require of the next block, and the
// highest block holding a counted input (the answer changes when it leaves
// the chain).
struct LockPoints {
    int height{0};
    int64_t time{0};
    CBlockIndex* maxInputBlock{nullptr};
};

// Next-block evaluations against the active tip, for the mempool. Callers
// hold cs_main.
bool CheckFinalTxAtTip(const CBlockIndex& active_chain_tip, const CTransaction& tx);
std::optional<LockPoints> CalculateLockPointsAtTip(CBlockIndex* tip, const CCoinsView& coins_view, const CTransaction& tx);
bool CheckSequenceLocksAtTip(CBlockIndex* tip, const LockPoints& lock_points);

class Chainstate;
void PruneBlockFilesManual(Chainstate& active_chainstate, int nManualPruneHeight);
BlockValidationState TestBlockValidity(Chainstate& chainstate, const CBlock& block, bool check_pow, bool check_merkle_root);

// The blocks connected during one activation step, for the signals.
struct PerBlockConnectTrace {
    CBlockIndex* pindex{nullptr};
    std::shared_ptr<const CBlock> pblock;
};
class ConnectTrace
{
    std::vector<PerBlockConnectTrace> blocksConnected;

public:
    ConnectTrace() : blocksConnected(1) {}
    void BlockConnected(CBlockIndex* pindex, std::shared_ptr<const CBlock> pblock);
    std::vector<PerBlockConnectTrace>& GetBlocksConnected();
};

class DisconnectedBlockTransactions;

// The layered coins views of one chainstate.
class CoinsViews
{
public:
    CCoinsViewDB m_dbview;
    CCoinsViewErrorCatcher m_catcherview;
    std::unique_ptr<CCoinsViewCache> m_cacheview;
    std::unique_ptr<CoinsViewOverlay> m_connect_block_view;

    CoinsViews(DBParams db_params, CoinsDBOptions options);
    // A new tip cache over the error catcher and a new overlay over it.
    void InitCache();
};

class Chainstate
{
protected:
    std::optional<const char*> m_prev_script_checks_logged;

public:
    Mutex m_chainstate_mutex;
    CTxMemPool* m_mempool;
    std::unique_ptr<CoinsViews> m_coins_views;
    mutable const CBlockIndex* m_cached_snapshot_base{nullptr};
    mutable const CBlockIndex* m_cached_target_block{nullptr};
    node::BlockManager& m_blockman;
    ChainstateManager& m_chainman;
    CChain m_chain;
    Assumeutxo m_assumeutxo;
    const std::optional<uint256> m_from_snapshot_blockhash;
    std::optional<uint256> m_target_blockhash;
    std::optional<uint256> m_target_utxohash;
    std::set<CBlockIndex*, CBlockIndexWorkComparator> setBlockIndexCandidates;
    // Counts the calls of ResetBlockFailureFlags, under cs_main: an
    // invalidation under way sees when blocks it took down came back.
    uint64_t m_failure_resets{0};
    size_t m_coinsdb_cache_size_bytes{0};
    size_t m_coinstip_cache_size_bytes{0};
    NodeClock::time_point m_next_write{NodeClock::time_point::max()};

    explicit Chainstate(CTxMemPool* mempool, node::BlockManager& blockman, ChainstateManager& chainman,
                        std::optional<uint256> from_snapshot_blockhash = std::nullopt);

    void InitCoinsDB(size_t cache_size_bytes, bool in_memory, bool should_wipe);
    void InitCoinsCache(size_t cache_size_bytes);
    bool CanFlushToDisk() const { return m_coins_views && m_coins_views->m_cacheview; }

    CCoinsViewCache& CoinsTip();
    CTxMemPool* GetMempool() { return m_mempool; }
    CCoinsViewDB& CoinsDB() { return Assert(m_coins_views)->m_dbview; }

    const CBlockIndex* SnapshotBase() const;
    const CBlockIndex* TargetBlock() const;
    void SetTargetBlock(CBlockIndex* block);
    void SetTargetBlockHash(uint256 block_hash);
    bool ReachedTarget() const;
    kernel::ChainstateRole GetRole() const;
    std::string ToString();

    bool FlushStateToDisk(BlockValidationState& state, FlushStateMode mode, int nManualPruneHeight = 0);
    // FORCE_FLUSH when wipe_cache, else FORCE_SYNC.
    void ForceFlushStateToDisk(bool wipe_cache = true);
    // Runs pruning that is due, then flushes with NONE.
    void PruneAndFlush();
    // First and last height of this chain state's blocks that pruning may
    // remove, given the highest height the caller may prune.
    std::pair<int, int> GetPruneRange(int last_height_can_prune) const;
    CoinsCacheSizeState GetCoinsCacheSizeState();
    CoinsCacheSizeState GetCoinsCacheSizeState(size_t max_coins_cache_size_bytes, size_t max_mempool_size_bytes);
    bool ResizeCoinsCaches(size_t coinstip_size, size_t coinsdb_size);
    // The directory of this chain state's coins database.
    fs::path StoragePath() const;
    // Closes a snapshot chain state's database and renames its directory
    // with "_INVALID" appended, for diagnosis.
    util::Result<void> InvalidateCoinsDBOnDisk();

    bool ActivateBestChain(BlockValidationState& state, std::shared_ptr<const CBlock> pblock = nullptr);
    bool ConnectBlock(const CBlock& block, BlockValidationState& state, CBlockIndex* pindex, CCoinsViewCache& view, bool fJustCheck = false);
    DisconnectResult DisconnectBlock(const CBlock& block, const CBlockIndex* pindex, CCoinsViewCache& view);
    bool DisconnectTip(BlockValidationState& state, DisconnectedBlockTransactions* disconnectpool);
    // After blocks were disconnected: re-admits their transactions (when
    // fAddToMempool) or drops them with their pool descendants, then drops
    // what can no longer be mined after the new tip and trims the pool.
    // Callers hold cs_main and the pool lock.
    void MaybeUpdateMempoolForReorg(DisconnectedBlockTransactions& disconnectpool, bool fAddToMempool);

    bool PreciousBlock(BlockValidationState& state, CBlockIndex* pindex);
    bool InvalidateBlock(BlockValidationState& state, CBlockIndex* pindex);
    void ResetBlockFailureFlags(CBlockIndex* pindex);

    bool LoadGenesisBlock();
    // Sets the chain's tip from the coins cache's best block. False when
    // the block index lacks it. Requires cs_main.
    bool LoadChainTip();
    // Finishes a coins flush that a crash interrupted: rolls the database
    // back from the old tip to the fork and forward to the new tip, then
    // writes it consistent. False (database unchanged) on any failure.
    bool ReplayBlocks();
    // Re-applies a block's coin changes without undo data; applying a block
    // already partly in view gives the same coins as applying it once.
    bool RollforwardBlock(const CBlockIndex* pindex, CCoinsViewCache& inputs);
    CCoinsViewErrorCatcher& CoinsErrorCatcher() { return Assert(m_coins_views)->m_catcherview; }
    void TryAddBlockIndexCandidate(CBlockIndex* pindex);
    void PruneBlockIndexCandidates();
    void PopulateBlockIndexCandidates();
    void ClearBlockIndexCandidates() { setBlockIndexCandidates.clear(); }
    CBlockIndex* FindMostWorkChain();
    bool NeedsRedownload() const;
    bool IsCurrentForFeeEstimation();
    CBlockIndex* FindForkInActiveChain(const CBlockLocator& locator) const;

    void RecordInvalidBlock(CBlockIndex* pindex, const BlockValidationState& state);
    void InvalidChainFound(CBlockIndex* pindexNew);
    void CheckForkWarningConditions();

private:
    bool ActivateBestChainStep(BlockValidationState& state, CBlockIndex* pindexMostWork,
                               const std::shared_ptr<const CBlock>& pblock, bool& fInvalidFound, ConnectTrace& connectTrace);
    bool ConnectTip(BlockValidationState& state, CBlockIndex* pindexNew, std::shared_ptr<const CBlock> block_to_connect,
                    ConnectTrace& connectTrace, DisconnectedBlockTransactions& disconnectpool);
    void UpdateTip(const CBlockIndex* pindexNew);
    void MarkDescendantsFailed(CBlockIndex* pindex);
    // Whether an entry may be a candidate: data checked and chain count known.
    static bool IsCandidateValid(const CBlockIndex* pindex)
    {
        return pindex->IsValid(BLOCK_VALID_TRANSACTIONS) && pindex->HaveNumChainTxs();
    }
    friend ChainstateManager;
};

class ChainstateManager
{
public:
    struct Options {
        const CChainParams& chainparams;
        fs::path datadir;
        std::optional<int32_t> check_block_index{};
        std::optional<arith_uint256> minimum_chain_work{};
        std::optional<uint256> assumed_valid_block{};
        std::chrono::seconds max_tip_age{DEFAULT_MAX_TIP_AGE};
        DBUserOptions coins_db{};
        CoinsDBOptions coins_view{};
        kernel::Notifications& notifications;
        ValidationSignals* signals{nullptr};
        int32_t worker_threads_num{0};
        size_t script_execution_cache_bytes{1 << 20};
        size_t signature_cache_bytes{1 << 20};
    };

    CBlockIndex* m_last_notified_header{nullptr};
    std::chrono::steady_clock::time_point m_last_presync_update{};
    CCheckQueue<CScriptCheck> m_script_check_queue;

    int64_t num_blocks_total{0};
    std::chrono::nanoseconds time_check{}, time_forks{}, time_connect{}, time_verify{}, time_undo{}, time_index{};
    std::chrono::nanoseconds time_total{}, time_connect_total{}, time_flush{}, time_chainstate{}, time_post_connect{};

    CBlockIndex* m_best_invalid{nullptr};
    std::function<void()> snapshot_download_completed{};
    const util::SignalInterrupt& m_interrupt;
    const Options m_options;
    node::BlockManager m_blockman;
    ValidationCache m_validation_cache;
    std::atomic_bool m_cached_is_ibd{true};
    int32_t nBlockSequenceId{2};
    int32_t nBlockReverseSequenceId{-1};
    arith_uint256 nLastPreciousChainwork{0};
    CBlockIndex* m_best_header{nullptr};
    size_t m_total_coinstip_cache{0};
    size_t m_total_coinsdb_cache{0};
    VersionBitsCache m_versionbitscache;
    std::vector<std::unique_ptr<Chainstate>> m_chainstates;

    explicit ChainstateManager(const util::SignalInterrupt& interrupt, Options options, node::BlockManager::Options blockman_options);
    ~ChainstateManager();

    const CChainParams& GetParams() const;
    const Consensus::Params& GetConsensus() const;
    bool ShouldCheckBlockIndex() const;
    const arith_uint256& MinimumChainWork() const { return *Assert(m_options.minimum_chain_work); }
    const uint256& AssumedValidBlock() const { return *Assert(m_options.assumed_valid_block); }
    kernel::Notifications& GetNotifications() const { return m_options.notifications; }

    Chainstate& InitializeChainstate(CTxMemPool* mempool);
    Chainstate& CurrentChainstate() const;
    Chainstate& ActiveChainstate() const;
    CChain& ActiveChain() const { return ActiveChainstate().m_chain; }
    int ActiveHeight() const { return ActiveChain().Height(); }
    CBlockIndex* ActiveTip() const { return ActiveChain().Tip(); }
    std::optional<std::pair<const CBlockIndex*, const CBlockIndex*>> GetBackgroundSyncRange() const;
    // Hands the chain state back to the caller; null when it is not ours.
    std::unique_ptr<Chainstate> RemoveChainstate(Chainstate& chainstate);
    void ResetChainstates();

    bool IsInitialBlockDownload() const { return m_cached_is_ibd.load(std::memory_order_relaxed); }
    void UpdateIBDStatus();
    SynchronizationState GetSynchronizationState(bool init, bool blockfiles_indexed) const;

    bool NotifyHeaderTip();
    void RecalculateBestHeader();
    double GuessVerificationProgress(const CBlockIndex* pindex) const;
    std::optional<int> BlocksAheadOfTip() const;
    bool LoadBlockIndex();
    void CheckBlockIndex() const;

    bool AcceptBlockHeader(const CBlockHeader& block, BlockValidationState& state, CBlockIndex** ppindex, bool min_pow_checked);
    // hash is block's own hash, which the caller already has.
    bool AcceptBlockHeader(const CBlockHeader& block, const uint256& hash, BlockValidationState& state, CBlockIndex** ppindex,
                           bool min_pow_checked);
    bool ProcessNewBlockHeaders(std::span<const CBlockHeader> headers, bool min_pow_checked, BlockValidationState& state, const CBlockIndex** ppindex = nullptr);
    // hashes[i] is the hash of headers[i]: a caller that has checked the batch
    // has hashed it already, and need not have it hashed again.
    bool ProcessNewBlockHeaders(std::span<const CBlockHeader> headers, std::span<const uint256> hashes, bool min_pow_checked,
                                BlockValidationState& state, const CBlockIndex** ppindex = nullptr);
    void ReportHeadersPresync(int64_t height, int64_t timestamp);
    bool AcceptBlock(const std::shared_ptr<const CBlock>& pblock, BlockValidationState& state, CBlockIndex** ppindex,
                     bool fRequested, const FlatFilePos* dbp, bool* fNewBlock, bool min_pow_checked);
    bool ProcessNewBlock(const std::shared_ptr<const CBlock>& block, bool force_processing, bool min_pow_checked, bool* new_block);
    void ReceivedBlockTransactions(const CBlock& block, CBlockIndex* pindexNew, const FlatFilePos& pos);
    util::Result<void> ActivateBestChains();
    void MaybeRebalanceCaches();
    // Snapshots. AddChainstate makes a snapshot chain state current; the
    // previous one keeps validating towards the snapshot's base block.
    Chainstate& AddChainstate(std::unique_ptr<Chainstate> chainstate);
    // Loads the coins of a snapshot file (positioned after its header) into
    // a new chain state, checks their count and hash against the chain
    // parameters' entry for the base block and makes it current. Any
    // failure leaves nothing behind. The caller does not hold cs_main.
    util::Result<CBlockIndex*> ActivateSnapshot(AutoFile& coins_file, const node::SnapshotMetadata& metadata, bool in_memory);
    util::Result<void> PopulateAndValidateSnapshot(Chainstate& snapshot_chainstate, AutoFile& coins_file,
                                                   const node::SnapshotMetadata& metadata);
    void FlushSnapshotToDisk(CCoinsViewCache& coins_cache, bool snapshot_loaded);
    // Once the background chain state's tip is its target, compares its
    // UTXO hash with the chain parameters' entry: a match validates the
    // snapshot chain state, anything else (but an interrupt) invalidates it,
    // moves its directory aside and stops the node. Requires cs_main.
    SnapshotCompletionResult MaybeValidateSnapshot(Chainstate& validated_cs, Chainstate& unvalidated_cs);
    // At start-up after a validated snapshot: replaces the old coins
    // database by the snapshot's. Destroys every chain state; the caller
    // creates them again. False (nothing changed) while unvalidated.
    bool ValidatedSnapshotCleanup(Chainstate& validated_cs, Chainstate& unvalidated_cs);
    // Removes a snapshot chain state whose database was never opened, and
    // its directory. False when the directory cannot be removed.
    bool DeleteChainstate(Chainstate& chainstate);
    // The snapshot chain state found on disk at start-up, made current; null
    // when there is none.
    Chainstate* LoadAssumeutxoChainstate();

    // Feeds every block record of file to block acceptance, skipping
    // garbage, bad lengths and undecodable records. With dbp (a reindex of
    // our own files) blocks are recorded where they lie and children met
    // before their parent wait in blocks_with_unknown_parent, across files.
    // Either both pointers are given or neither. Takes cs_main in short
    // sections.
    void LoadExternalBlockFile(AutoFile& file_in, FlatFilePos* dbp = nullptr,
                               std::multimap<uint256, FlatFilePos>* blocks_with_unknown_parent = nullptr);
    void UpdateUncommittedBlockStructures(CBlock& block, const CBlockIndex* pindexPrev) const;
    // Single-transaction acceptance into the active chain state's pool, then
    // the pool's sampled consistency check. Caller holds cs_main.
    MempoolAcceptResult ProcessTransaction(const CTransactionRef& tx, bool test_accept = false);
    void GenerateCoinbaseCommitment(CBlock& block, const CBlockIndex* pindexPrev) const;
};

// ---------------------------------------------------------------------------
// Mempool acceptance. Callers hold cs_main.

// One transaction into the chain state's pool (which must exist). With
// bypass_limits (re-adding after a reorganisation) the fee floor, the
// version-3 rules, the ephemeral dust spends and the trimming are skipped.
MempoolAcceptResult AcceptToMemoryPool(Chainstate& active_chainstate, const CTransactionRef& tx, int64_t accept_time,
                                       bool bypass_limits, bool test_accept);

// A package tested as a whole, or submitted: each transaction alone first,
// the fee-short rest together at their package fee rate.
PackageMempoolAcceptResult ProcessNewPackage(Chainstate& active_chainstate, CTxMemPool& pool,
                                             const std::vector<CTransactionRef>& package, bool test_accept,
                                             const std::optional<CFeeRate>& client_maxfeerate);

// Tests only: the consensus script check of mempool acceptance fails for
// the transaction with this txid; none lets every check run as usual.
void FailConsensusScriptCheckForTesting(const std::optional<Txid>& txid);

// Expires old entries, trims the pool to its size limit and drops the coins
// no pool transaction spends any more. Callers hold the pool lock.
void LimitMempoolSize(CTxMemPool& pool, CCoinsViewCache& coins_cache);

// Outcome of a block database verification.
enum class VerifyDBResult {
    SUCCESS,
    CORRUPTED_BLOCK_DB,
    INTERRUPTED,
    SKIPPED_L3_CHECKS,
    SKIPPED_MISSING_BLOCKS,
};

// What each -checklevel adds, joined for the help texts.
extern const std::vector<std::string> CHECK_LEVEL_TEXTS;

// Checks the newest blocks of a chain state: 0 reads them, 1 checks them,
// 2 reads their undo data, 3 disconnects them from a scratch copy of the
// coins view, 4 connects them again. The chain state's own caches are left
// as they were. Reports progress from construction to destruction. The
// caller holds cs_main.
class CVerifyDB
{
    kernel::Notifications& m_notifications;

public:
    explicit CVerifyDB(kernel::Notifications& notifications);
    ~CVerifyDB();
    CVerifyDB(const CVerifyDB&) = delete;
    CVerifyDB& operator=(const CVerifyDB&) = delete;
    [[nodiscard]] VerifyDBResult VerifyDB(Chainstate& chainstate, const Consensus::Params& consensus_params,
                                          CCoinsView& coinsview, int nCheckLevel, int nCheckDepth);
};

#endif // VELTRIX_VALIDATION_H
