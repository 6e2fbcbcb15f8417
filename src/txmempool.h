// The mempool: the unconfirmed transactions that passed acceptance, one
// CTxMemPoolEntry each, indexed by txid, wtxid and entry time, with the
// spender of every outpoint they spend, running totals, prioritisation
// deltas, the unbroadcast set and the rolling minimum fee.
//
// Dependencies between pool transactions (ancestors, descendants, clusters,
// the mining order) live only in the pool's transaction graph; every entry is
// linked to it through its TxGraph::Ref base.
//
// Membership changes only through a ChangeSet (staged additions with the
// removals they cause, tried on the graph's staging level and applied at
// once or discarded) and through removeUnchecked, which every removal path
// calls. Every removal consumes one sequence number and, except for a block,
// sends TransactionRemovedFromMempool; the acceptance code sends the added
// event itself.
//
// m_pool_mutex (recursive) guards everything except m_transactions_updated,
// an atomic counter. Operations marked "takes the lock" acquire it; all
// others require the caller to hold it.
#ifndef VELTRIX_TXMEMPOOL_H
#define VELTRIX_TXMEMPOOL_H

#include <coins.h>
#include <consensus/amount.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_options.h>
#include <kernel/mempool_removal_reason.h>
#include <policy/feerate.h>
#include <policy/settings.h>
#include <primitives/transaction.h>
#include <sync.h>
#include <txgraph.h>
#include <util/feefrac.h>
#include <util/hasher.h>
#include <util/result.h>
#include <util/translation.h>
#include <validation.h>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/identity.hpp>
#include <boost/multi_index_container.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class CChain;
class ValidationSignals;

// Coins created by pool (or package) transactions carry this height.
inline constexpr int MEMPOOL_COIN_HEIGHT{0x7FFFFFFF};

// The graph's relinearization budget per cluster, and the improvement step
// the pool runs after each batch of additions, block and reorganisation.
inline constexpr uint64_t POOL_GRAPH_ACCEPTABLE_COST{75'000};
inline constexpr uint64_t POOL_GRAPH_IMPROVE_BUDGET{5 * POOL_GRAPH_ACCEPTABLE_COST};
// Cluster queries gathering more than this many transactions give up.
inline constexpr size_t MAX_GATHERED_TRANSACTIONS{500};
inline constexpr int64_t ROLLING_FEE_HALF_LIFE{60 * 60 * 12};

// Whether lock points computed against some chain still hold on chain:
// the highest block holding an input is still on it.
bool TestLockPointValidity(CChain& chain, const LockPoints& lp);

class CTxMemPoolEntry : public TxGraph::Ref
{
public:
    CTxMemPoolEntry(const CTransactionRef& tx, CAmount fee, int64_t time, unsigned int entry_height,
                    uint64_t entry_sequence, bool spends_coinbase, int64_t sigop_cost, LockPoints lp);
    ~CTxMemPoolEntry() override = default;

    CTxMemPoolEntry(const CTxMemPoolEntry&) = delete;
    CTxMemPoolEntry& operator=(const CTxMemPoolEntry&) = delete;

    const CTransaction& GetTx() const { return *m_tx; }
    CTransactionRef GetSharedTx() const { return m_tx; }
    const CAmount& GetFee() const { return m_fee; }
    int32_t GetTxWeight() const { return m_tx_weight; }
    int64_t GetTime() const { return m_time; }
    uint64_t GetSequence() const { return m_entry_sequence; }
    unsigned int GetHeight() const { return m_entry_height; }
    bool GetSpendsCoinbase() const { return m_spends_coinbase; }
    int64_t GetSigOpCost() const { return m_sigop_cost; }
    CAmount GetModifiedFee() const { return m_modified_fee; }
    size_t DynamicMemoryUsage() const { return m_usage_size; }
    const LockPoints& GetLockPoints() const { return m_lock_points; }
    int32_t GetVirtualSize() const;
    int32_t GetAdjustedWeight() const;

    // Saturating: the sum is clamped to the int64 range.
    void UpdateModifiedFee(CAmount fee_diff) const;
    void UpdateLockPoints(const LockPoints& lp) const { m_lock_points = lp; }

    // Position in the pool's m_wtxid_vector.
    mutable size_t m_wtxid_vector_slot{0};

private:
    const CTransactionRef m_tx;
    const CAmount m_fee;
    const int32_t m_tx_weight;
    const size_t m_usage_size;
    const int64_t m_time;
    const uint64_t m_entry_sequence;
    const unsigned int m_entry_height;
    const bool m_spends_coinbase;
    const int64_t m_sigop_cost;
    // The entry is const inside the pool's indexes; these two change.
    mutable CAmount m_modified_fee;
    mutable LockPoints m_lock_points;
};

// Heap bytes the transaction object holds, as the pool counts them.
size_t TransactionUsage(const CTransaction& tx);

struct TxMempoolInfo {
    CTransactionRef m_tx;
    int64_t m_time{0};
    CAmount m_fee{0};
    int32_t m_vsize{0};
    CAmount m_fee_delta{0};
};

// Key extractors of the pool's indexes.
struct mempoolentry_txid {
    using result_type = Txid;
    result_type operator()(const CTxMemPoolEntry& entry) const { return entry.GetTx().GetHash(); }
};
struct mempoolentry_wtxid {
    using result_type = Wtxid;
    result_type operator()(const CTxMemPoolEntry& entry) const { return entry.GetTx().GetWitnessHash(); }
};
struct mempoolentry_time {
    using result_type = int64_t;
    result_type operator()(const CTxMemPoolEntry& entry) const { return entry.GetTime(); }
};

struct index_by_wtxid {};
struct entry_time {};

using indexed_transaction_set = boost::multi_index_container<
    CTxMemPoolEntry,
    boost::multi_index::indexed_by<
        boost::multi_index::hashed_unique<mempoolentry_txid, SaltedTxidHasher>,
        boost::multi_index::hashed_unique<boost::multi_index::tag<index_by_wtxid>, mempoolentry_wtxid, SaltedWtxidHasher>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<entry_time>, mempoolentry_time>>>;

class CTxMemPool
{
public:
    using txiter = indexed_transaction_set::nth_index<0>::type::const_iterator;

    struct CompareIteratorByHash {
        bool operator()(const txiter& a, const txiter& b) const { return a->GetTx().GetHash() < b->GetTx().GetHash(); }
        bool operator()(const CTxMemPoolEntry* a, const CTxMemPoolEntry* b) const { return a->GetTx().GetHash() < b->GetTx().GetHash(); }
    };
    using EntrySet = std::set<txiter, CompareIteratorByHash>;
    // Orders mapNextTx's keys by the outpoint they point at.
    struct DerefLess {
        bool operator()(const COutPoint* a, const COutPoint* b) const { return *a < *b; }
    };

    struct PrioritisationInfo {
        bool in_mempool;
        CAmount fee_delta;
        std::optional<CAmount> modified_fee;
        Txid txid;
    };

    // Count, total virtual size and total modified fee of a set of relatives.
    struct RelativesData {
        uint64_t count{0};
        uint64_t size{0};
        CAmount fees{0};
    };

    class ChangeSet;

    mutable RecursiveMutex m_pool_mutex;

    // error receives a message when max_pool_bytes cannot hold one full
    // cluster; the pool is usable either way.
    CTxMemPool(kernel::MemPoolOptions opts, bilingual_str& error);
    ~CTxMemPool();

    CTxMemPool(const CTxMemPool&) = delete;
    CTxMemPool& operator=(const CTxMemPool&) = delete;

    const kernel::MemPoolOptions& Options() const { return m_opts; }

    // --- Lookups (caller holds the lock unless noted).
    std::optional<txiter> GetIter(const Txid& txid) const;
    std::optional<txiter> GetIter(const Wtxid& wtxid) const;
    const CTxMemPoolEntry* GetEntry(const Txid& txid) const;
    // Take the lock.
    CTransactionRef get(const Txid& txid) const;
    bool exists(const Txid& txid) const;
    bool exists(const Wtxid& wtxid) const;
    unsigned long size() const;
    uint64_t GetTotalTxSize() const { return totalTxSize; }
    CAmount GetTotalFee() const { return m_total_fee; }

    EntrySet LookupEntrySet(const std::set<Txid>& txids) const;
    // All or nothing: empty as soon as one txid is absent.
    std::vector<txiter> LookupEntries(const std::vector<Txid>& txids) const;
    // Take the lock. Parents work for a staged entry too (they follow inputs).
    std::vector<std::reference_wrapper<const CTxMemPoolEntry>> GetPoolParents(const CTxMemPoolEntry& entry) const;
    std::vector<std::reference_wrapper<const CTxMemPoolEntry>> GetPoolChildren(const CTxMemPoolEntry& entry) const;
    bool SpendsNoPoolOutputs(const CTransaction& tx) const;
    // Empty when the clusters hold more than MAX_GATHERED_TRANSACTIONS.
    std::vector<txiter> CollectClusters(const std::vector<Txid>& txids) const;
    txiter CalculateDescendants(const CTxMemPoolEntry& entry, EntrySet& descendants) const;
    void CalculateDescendants(txiter it, EntrySet& descendants) const { CalculateDescendants(*it, descendants); }
    uint64_t GetSequenceNumber() const { return m_sequence_number; }
    uint64_t TakeSequenceNumber() { return m_sequence_number++; }

    const CTxMemPoolEntry* GetConflictTx(const COutPoint& prevout) const;
    bool isSpent(const COutPoint& outpoint) const;

    // --- Mining order listings and figures.
    std::vector<txiter> GetSortedIterators() const;
    std::vector<std::reference_wrapper<const CTxMemPoolEntry>> GetSortedEntries() const;
    std::vector<TxMempoolInfo> GetSortedTxInfos() const;
    bool CompareMiningScoreWithTopology(const Wtxid& a, const Wtxid& b) const;
    // The same for entries already looked up; the caller holds the lock.
    bool CompareMiningScoreWithTopology(const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) const;
    RelativesData CalculateAncestorData(const CTxMemPoolEntry& entry) const;
    RelativesData CalculateDescendantData(const CTxMemPoolEntry& entry) const;
    size_t CountAncestors(const CTxMemPoolEntry& entry) const;
    size_t CountDescendants(const CTxMemPoolEntry& entry) const;
    bool HasDescendants(const Txid& txid) const;
    // In-pool ancestors, the entry excluded.
    EntrySet GetAncestorEntries(const CTxMemPoolEntry& entry) const;
    void GetTransactionAncestry(const Txid& txid, size_t& ancestors, size_t& cluster_count,
                                size_t* ancestorsize = nullptr, CAmount* ancestorfees = nullptr) const;
    std::vector<const CTxMemPoolEntry*> GetCluster(const Txid& txid) const;
    size_t CountClusters(const EntrySet& entries) const;
    // One point of the whole-pool diagram. Running totals get 64 bits: a
    // large pool passes 2^31 weight units.
    struct DiagramPoint {
        CAmount fee{0};
        int64_t size{0};
    };
    std::vector<DiagramPoint> GetFeerateDiagram() const;
    std::vector<PrioritisationInfo> GetPrioritisedTransactions() const;
    size_t DynamicMemoryUsage() const;

    // The pool's one block builder over the main level.
    void StartBuilder();
    FeePerWeight CurrentBuilderChunk(std::vector<std::reference_wrapper<const CTxMemPoolEntry>>& entries);
    void IncludeBuilderChunk();
    void SkipBuilderChunk();
    void StopBuilder();

    void SetLoadTried(bool load_tried);
    bool GetLoadTried() const;

    // Asserts every invariant against coins (the active tip's cache) at
    // spendheight, sampled by check_frequency.
    void check(const CCoinsViewCache& active_coins_tip, int64_t spendheight) const;

    // --- Changes.
    std::unique_ptr<ChangeSet> OpenChangeSet();
    void removeUnchecked(txiter it, MemPoolRemovalReason reason);
    void RemoveEntrySet(const EntrySet& set, MemPoolRemovalReason reason);
    void removeRecursive(txiter it, MemPoolRemovalReason reason);
    void removeRecursive(const CTransaction& tx, MemPoolRemovalReason reason);
    void RemoveConflictsOf(const CTransaction& tx);
    void removeForBlock(const std::vector<CTransactionRef>& vtx, unsigned int block_height);
    // filter tells which entries became invalid (it may refresh lock points).
    void removeForReorg(CChain& chain, std::function<bool(txiter)> filter);
    void LinkBlockTransactions(const std::vector<Txid>& txids);

    // --- Size limit, minimum fee, prioritisation, unbroadcast set.
    void TrimToSize(size_t sizelimit, std::vector<COutPoint>* pvNoSpendsRemaining = nullptr);
    CFeeRate GetMinFee(size_t sizelimit) const;
    CFeeRate GetMinFee() const { return GetMinFee(static_cast<size_t>(std::max<int64_t>(m_opts.max_pool_bytes, 0))); }
    int Expire(int64_t time) { return ExpireOlderThan(time); }
    int ExpireOlderThan(int64_t time);
    bool CheckPolicyLimits(const CTransactionRef& tx);
    void PrioritiseTransaction(const Txid& hash, const CAmount& nFeeDelta);
    void AddStoredFeeDelta(const Txid& hash, CAmount& nFeeDelta) const;
    void ClearFeeDelta(const Txid& hash);
    void AddUnbroadcastTx(const Txid& txid);
    void RemoveUnbroadcastTx(const Txid& txid, bool unchecked = false);
    std::set<Txid> GetUnbroadcastTxs() const;
    bool IsUnbroadcastTx(const Txid& txid) const { return m_unbroadcast_set.count(txid) != 0; }
    unsigned int GetTransactionsUpdated() const { return m_transactions_updated.load(); }
    void AddTransactionsUpdated(unsigned int n) { m_transactions_updated += n; }

    // Read-only access for the whole-pool walks of the callers.
    const indexed_transaction_set& Entries() const { return mapTx; }
    const std::vector<std::pair<Wtxid, txiter>>& GetWtxidVector() const { return m_wtxid_vector; }

    class ChangeSet
    {
    public:
        explicit ChangeSet(CTxMemPool* pool);
        ~ChangeSet();
        ChangeSet(const ChangeSet&) = delete;
        ChangeSet& operator=(const ChangeSet&) = delete;

        using TxHandle = CTxMemPool::txiter;

        TxHandle StageNewEntry(const CTransactionRef& tx, CAmount fee, int64_t time, unsigned int entry_height,
                               uint64_t entry_sequence, bool spends_coinbase, int64_t sigops_cost, LockPoints lp);
        void MarkForRemoval(TxHandle it);
        void LinkStagedParents();
        bool FitsClusterLimits();
        util::Result<std::pair<std::vector<FeeSizePair>, std::vector<FeeSizePair>>> BuildFeerateDiagrams();
        EntrySet GetStagedAncestors(TxHandle it);
        const EntrySet& GetRemovals() const { return m_removals; }
        size_t GetStagedCount() const { return m_staged_order.size(); }
        TxHandle GetStagedEntry(size_t i) const { return m_staged_order.at(i); }
        void Commit();

    private:
        CTxMemPool* m_target_pool;
        indexed_transaction_set m_staged_entries;
        std::vector<TxHandle> m_staged_order;
        std::map<TxHandle, EntrySet, CompareIteratorByHash> m_ancestor_cache;
        EntrySet m_removals;
        bool m_parents_linked{false};

        friend class CTxMemPool;
    };

private:
    void Apply(ChangeSet* changeset);
    void IndexNewEntry(txiter it);
    void RaiseRollingMinimumFee(const CFeeRate& rate);
    txiter IterOf(const TxGraph::Ref* ref) const;
    std::vector<txiter> IterOf(const std::vector<TxGraph::Ref*>& refs) const;

    std::atomic<uint32_t> m_transactions_updated{0};
    uint64_t totalTxSize{0};
    CAmount m_total_fee{0};
    uint64_t cachedInnerUsage{0};
    mutable int64_t m_last_rolling_fee_update;
    mutable bool m_block_since_last_fee_bump{false};
    mutable double m_rolling_minimum_feerate{0};
    uint64_t m_sequence_number{1};
    bool m_load_tried{false};

    std::unique_ptr<TxGraph> m_txgraph;
    std::unique_ptr<TxGraph::BlockBuilder> m_builder;
    indexed_transaction_set mapTx;
    std::vector<std::pair<Wtxid, txiter>> m_wtxid_vector;
    std::set<Txid> m_unbroadcast_set;
    std::map<const COutPoint*, txiter, DerefLess> mapNextTx;
    std::map<Txid, CAmount> m_fee_deltas;
    kernel::MemPoolOptions m_opts;

    // Random keys drawn once per pool for the mempool coins views: a view
    // lives for one acceptance and seeding its own would cost more than
    // the acceptance's hashing.
    const SaltedOutpointHasher m_outpoint_hasher;

public:
    // For tests and the cluster queries of callers.
    TxGraph& Graph() const { return *m_txgraph; }
    const SaltedOutpointHasher& OutpointHasher() const { return m_outpoint_hasher; }
};

// Shows, over a base view, the outputs of pool transactions and of package
// transactions not yet in the pool (as height MEMPOOL_COIN_HEIGHT, not
// coinbase), and records every outpoint it served that way. Lookup order:
// temporary coins, the pool, the base view. One thread at a time.
class CCoinsViewMemPool : public CCoinsViewBacked
{
    std::unordered_map<COutPoint, Coin, SaltedOutpointHasher> m_temp_coins;
    mutable std::unordered_set<COutPoint, SaltedOutpointHasher> m_fetched_outpoints;
    const CTxMemPool& m_mempool;

public:
    CCoinsViewMemPool(CCoinsView* baseIn, const CTxMemPool& mempoolIn);
    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    void AddTemporaryCoins(const CTransactionRef& tx);
    const std::unordered_set<COutPoint, SaltedOutpointHasher>& GetFetchedOutpoints() const { return m_fetched_outpoints; }
    void Reset();
};

#endif // VELTRIX_TXMEMPOOL_H
