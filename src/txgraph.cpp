/*
 * Keeps transactions grouped into clusters of connected dependencies, each with a linearization
 * cut into chunks, and sorts the chunks of the main level by feerate for block building and for
 * finding the worst chunk. Removals and dependencies are only queued; queries first remove, split,
 * group, merge and relinearize as far as they need. An optional staging level overlays main with
 * new clusters and copies of touched ones, until it is applied or discarded as a whole. Entries
 * locate clusters and clusters refer back by entry index, so a changed cluster must be published
 * to its entries.
 */
#include <txgraph.h>

#include <cluster_linearize.h>
#include <random.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <set>
#include <span>
#include <unordered_set>

namespace {

using namespace cluster_linearize;
using GraphIndex = TxGraph::GraphIndex;

class Cluster;
class TxGraphImpl;

// The value is also the index of the ClusterSet list that owns the cluster, so a cluster changes
// quality by moving between lists. Splitting is done before fixing, and fixing before
// relinearizing. The two FIX states mean that the linearization may violate the dependencies.
enum class ClusterQuality : int32_t {
    OVERSIZED_TX = 0,
    MUST_SPLIT_FIX = 1,
    MUST_SPLIT = 2,
    MUST_FIX = 3,
    MUST_RELINEARIZE = 4,
    ADEQUATE = 5,
    PROVEN_OPTIMAL = 6,
    // For a cluster that is in no list, between TakeCluster and PutCluster. It must not be used as
    // a list index: there are 7 lists, numbered 0 to 6.
    UNLISTED = 7,
};
constexpr int NUM_QUALITIES = 7;

// As a chunk count it marks the last chunk of a cluster when that chunk is a single transaction,
// so a reader needs no lookup in the cluster. As a linearization index it marks an entry that was
// taken out of its main cluster.
constexpr LinearizationIndex LIN_NONE = LinearizationIndex(-1);

// Bytes a heap block of n requested bytes is counted as.
constexpr size_t HeapBlock(size_t n) noexcept { return n == 0 ? 0 : (n + 31) & ~size_t{15}; }

// One element of the main chunk index, standing for the chunk that ends at m_last_tx. It has no
// sort key of its own: the order is read from the graph entry behind that index.
struct ChunkData {
    // Rewritten in place by entry compaction, which keeps the order.
    mutable GraphIndex m_last_tx;
    // May be LIN_NONE, which has to be tested for before the count is used in arithmetic.
    LinearizationIndex m_chunk_count;
};

// Sorts through the graph's entries, so the fields it reads must not change the place of an entry
// while the entry is in the set. PublishToEntries therefore drops a cluster's elements first and
// adds them again once the fields are written.
struct ChunkOrder {
    const TxGraphImpl* m_graph;
    bool operator()(const ChunkData& a, const ChunkData& b) const noexcept;
};
using ChunkIndex = std::set<ChunkData, ChunkOrder>;

// Where a transaction is at one level. Missing at the staging level means that main's answer
// holds, while removed hides a transaction that main still has.
struct Locator {
    Cluster* cluster{nullptr};
    // Position inside the cluster when there is one. With a null cluster, 0 means missing and the
    // largest value means removed.
    uint32_t index{0};
    bool IsMissing() const noexcept { return cluster == nullptr && index == 0; }
    bool IsRemoved() const noexcept { return cluster == nullptr && index == uint32_t(-1); }
    bool IsPresent() const noexcept { return cluster != nullptr; }
    void SetMissing() noexcept { cluster = nullptr, index = 0; }
    void SetRemoved() noexcept { cluster = nullptr, index = uint32_t(-1); }
    void SetPresent(Cluster* c, uint32_t i) noexcept { cluster = c, index = i; }
};

// Record of one transaction, addressed by index because the vector may reallocate and
// CompactEntries may renumber it. The m_main_ fields are caches written by PublishToEntries, and
// the main order may rely on them only while the main cluster is adequate.
struct GraphEntry {
    // Null once the handle is destroyed. The entry then waits in m_unlinked_entries until nothing
    // queued can still name its index.
    TxGraph::Ref* m_ref{nullptr};
    // Equals m_main_chunkindex.end() unless this transaction is the last one of an indexed main
    // chunk.
    ChunkIndex::iterator m_main_chunkindex_iterator;
    std::array<Locator, 2> m_locator;
    FeePerWeight m_main_chunk_feerate;
    // Total size of this chunk and of the chunks with equal feerate directly before it in the
    // cluster. It grows along the linearization, which keeps equal chunks of one cluster in their
    // order.
    int32_t m_main_equal_feerate_chunk_prefix_size{0};
    LinearizationIndex m_main_lin_index{0};
    // The transaction of this chunk that comes last in the fallback order; it breaks ties between
    // equal chunks of different clusters. As it is an entry index, compaction has to write it
    // again.
    GraphIndex m_main_chunk_max_fallback{GraphIndex(-1)};
};

// Scratch data for one transaction in TrimToLimits. The offsets and counts select ranges in the
// two sorted dependency arrays, and the m_uf_ fields form a union-find over the transactions
// accepted so far.
struct TrimRecord {
    FeePerWeight m_chunk_feerate;
    GraphIndex m_index{0};
    uint32_t m_tx_size{0};
    // Dependencies on parents that are not accepted yet; at zero the transaction becomes a
    // candidate. The value uint32_t(-1) marks an accepted transaction.
    uint32_t m_deps_left{0};
    uint32_t m_parent_count{0};
    uint32_t m_parent_offset{0};
    uint32_t m_children_count{0};
    uint32_t m_children_offset{0};
    // Null until the record is taken from the heap, so a root may only be looked up for records
    // that were taken before.
    TrimRecord* m_uf_parent{nullptr};
    uint32_t m_uf_count{0};
    uint64_t m_uf_size{0};
};

// Common interface of the two cluster forms. A cluster is owned by one list of a ClusterSet and
// does not store its level; callers pass the level or derive it through GetLevel.
class Cluster
{
    friend class TxGraphImpl;

protected:
    ClusterQuality m_quality{ClusterQuality::UNLISTED};
    // Position in the owning list, which makes taking the cluster out of it a constant-time step.
    uint32_t m_setindex{uint32_t(-1)};
    // Unique across both levels, because one counter hands the numbers out. It gives sorts and
    // tie-breaks an order that does not depend on pointer values.
    uint64_t m_sequence;

public:
    explicit Cluster(uint64_t sequence) noexcept : m_sequence{sequence} {}
    virtual ~Cluster() = default;
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    bool IsOversized() const noexcept { return m_quality == ClusterQuality::OVERSIZED_TX; }
    // Removals may have left such a cluster empty, disconnected or with holes in its positions. It
    // has to pass through SplitComponents before it is linearized again.
    bool MustSplit() const noexcept { return m_quality == ClusterQuality::MUST_SPLIT_FIX || m_quality == ClusterQuality::MUST_SPLIT; }
    // Only adequate clusters get their chunks into the main index.
    bool IsAdequate() const noexcept { return m_quality == ClusterQuality::ADEQUATE || m_quality == ClusterQuality::PROVEN_OPTIMAL; }
    // A child may come before its parent in these states, because AddDependencyPairs adds parents
    // without reordering the linearization.
    bool MayBeNonTopological() const noexcept { return m_quality == ClusterQuality::MUST_SPLIT_FIX || m_quality == ClusterQuality::MUST_FIX; }
    uint64_t GetSequence() const noexcept { return m_sequence; }
    ClusterQuality GetQuality() const noexcept { return m_quality; }

    // A lower bound that CheckLevel waives for clusters that must be split, since removals may
    // leave fewer transactions until then.
    virtual uint32_t GetMinIntendedTxCount() const noexcept = 0;
    virtual uint32_t GetMaxTxCount() const noexcept = 0;
    virtual size_t GetMemoryUsage() const noexcept = 0;
    virtual uint32_t GetPositionRange() const noexcept = 0;
    virtual LinearizationIndex GetTxCount() const noexcept = 0;
    virtual uint64_t GetTotalTxSize() const noexcept = 0;
    virtual GraphIndex GetClusterEntry(TxPosition pos) const noexcept = 0;
    virtual TxPosition AppendTx(GraphIndex index, const FeePerWeight& feerate) noexcept = 0;
    virtual void AddParents(SetType parents, TxPosition child) noexcept = 0;
    // Hands the contents to the callbacks and leaves the cluster empty. All calls of visit_tx come
    // before the first call of visit_parents, so the receiver can translate each parent position.
    virtual void ExtractAll(const std::function<void(TxPosition, GraphIndex, const FeePerWeight&)>& visit_tx,
                            const std::function<void(TxPosition, GraphIndex, SetType)>& visit_parents) noexcept = 0;
    virtual int GetLevel(const TxGraphImpl& graph) const noexcept = 0;
    virtual void SetGraphIndex(TxPosition pos, GraphIndex index) noexcept = 0;
    // With renumbered false, the chunk index elements of a main cluster are dropped and built
    // again. With true, only entry indices have changed, so the elements stay in place and just
    // the entries are rewritten.
    virtual void PublishToEntries(TxGraphImpl& graph, int level, bool renumbered) noexcept = 0;
    virtual void ClearChunkEntries(TxGraphImpl& graph) noexcept = 0;
    virtual Cluster* CloneToStaging(TxGraphImpl& graph) const noexcept = 0;
    virtual void CollectMainClusters(const TxGraphImpl& graph, std::vector<Cluster*>& out) const noexcept = 0;
    virtual void MarkStagingMissing(TxGraphImpl& graph) noexcept = 0;
    virtual void RemoveAll(TxGraphImpl& graph, int level) noexcept = 0;
    virtual void PromoteToMain(TxGraphImpl& graph) noexcept = 0;
    virtual void ShrinkToFit() noexcept = 0;
    // Consumes the entries at the front of to_remove that belong to this cluster, so the caller
    // must have sorted the queue by cluster.
    virtual void RemoveTxs(TxGraphImpl& graph, int level, std::span<const GraphIndex>& to_remove) noexcept = 0;
    // Returns true when the contents have moved to other clusters or are gone, and the caller must
    // then delete this cluster. False means that the cluster stays in use.
    virtual bool SplitComponents(TxGraphImpl& graph, int level) noexcept = 0;
    virtual void Merge(TxGraphImpl& graph, int level, Cluster& other) noexcept = 0;
    // Both ends of each pair must already be in this cluster at this level.
    virtual void AddDependencyPairs(TxGraphImpl& graph, int level, std::span<std::pair<GraphIndex, GraphIndex>> pairs) noexcept = 0;
    // Returns the cost spent and whether the quality rose; a false second value makes
    // ImproveWithin stop.
    virtual std::pair<uint64_t, bool> ImproveLinearization(TxGraphImpl& graph, int level, uint64_t budget) noexcept = 0;
    virtual void CollectChunkFeerates(std::vector<FeeSizePair>& out) const noexcept = 0;
    // Appends one record per transaction and pairs of (parent, child), and returns the summed
    // size.
    virtual uint64_t CollectTrimData(std::vector<TrimRecord>& records, std::vector<std::pair<GraphIndex, GraphIndex>>& deps) const noexcept = 0;
    // Takes all leading requests for this cluster off the span and appends each relative once,
    // even when the requests overlap.
    virtual void CollectAncestorRefs(const TxGraphImpl& graph, std::span<std::pair<Cluster*, TxPosition>>& requests, std::vector<TxGraph::Ref*>& out) const noexcept = 0;
    virtual void CollectDescendantRefs(const TxGraphImpl& graph, std::span<std::pair<Cluster*, TxPosition>>& requests, std::vector<TxGraph::Ref*>& out) const noexcept = 0;
    // Fills the range with the transactions from position start on, and returns whether the range
    // reaches the end of the linearization.
    virtual bool FillLinearizationRefs(const TxGraphImpl& graph, std::span<TxGraph::Ref*> range, LinearizationIndex start) const noexcept = 0;
    virtual FeePerWeight GetTxFeerate(TxPosition pos) const noexcept = 0;
    virtual void ChangeFee(TxGraphImpl& graph, int level, TxPosition pos, int64_t fee) noexcept = 0;
    virtual void CheckConsistency(const TxGraphImpl& graph, int level) const noexcept = 0;
};

// Holds up to 64 transactions, each at a position in the dependency graph. Positions stay fixed
// while the linearization is reordered. Removals may leave holes, which last until SplitComponents
// rebuilds the cluster.
class GenericClusterImpl final : public Cluster
{
    DependencyGraph m_depgraph;
    // Entry index for each position, with GraphIndex(-1) for a hole.
    std::vector<GraphIndex> m_mapping;
    // Positions in the order in which the transactions are to be taken, each used position once.
    std::vector<TxPosition> m_linearization;

    template <bool ANCESTORS>
    void CollectRefs(const TxGraphImpl& graph, std::span<std::pair<Cluster*, TxPosition>>& requests, std::vector<TxGraph::Ref*>& out) const noexcept;

public:
    using Cluster::Cluster;
    uint32_t GetMinIntendedTxCount() const noexcept override { return 2; }
    uint32_t GetMaxTxCount() const noexcept override { return 64; }
    size_t GetMemoryUsage() const noexcept override
    {
        // Counts capacity and not size. Code that grows or shrinks the vectors therefore takes the
        // old usage off m_cluster_usage before the change and adds the new one after it.
        return 136 + HeapBlock(m_mapping.capacity() * sizeof(GraphIndex)) +
               HeapBlock(m_linearization.capacity() * sizeof(TxPosition)) + HeapBlock(m_depgraph.SlotCapacityBytes());
    }
    uint32_t GetPositionRange() const noexcept override { return m_depgraph.PositionRange(); }
    LinearizationIndex GetTxCount() const noexcept override { return m_linearization.size(); }
    uint64_t GetTotalTxSize() const noexcept override
    {
        uint64_t ret = 0;
        for (auto p : m_linearization) ret += m_depgraph.PositionFeerate(p).size;
        return ret;
    }
    GraphIndex GetClusterEntry(TxPosition pos) const noexcept override { return m_mapping[pos]; }
    TxPosition AppendTx(GraphIndex index, const FeePerWeight& feerate) noexcept override
    {
        const TxPosition pos = m_depgraph.PlaceTx(feerate);
        // Appending relies on a graph without holes, so that the position and the new mapping slot
        // agree. Merge does not rely on this and sizes the mapping itself.
        Assume(pos == m_mapping.size());
        m_mapping.push_back(index);
        m_linearization.push_back(pos);
        return pos;
    }
    void AddParents(SetType parents, TxPosition child) noexcept override { m_depgraph.AddParentSet(parents, child); }
    void ExtractAll(const std::function<void(TxPosition, GraphIndex, const FeePerWeight&)>& visit_tx,
                    const std::function<void(TxPosition, GraphIndex, SetType)>& visit_parents) noexcept override
    {
        for (auto p : m_linearization) visit_tx(p, m_mapping[p], FeePerWeight(m_depgraph.PositionFeerate(p)));
        // A second pass, because a linearization that is still to be fixed may list a child before
        // its parent.
        for (auto p : m_linearization) visit_parents(p, m_mapping[p], m_depgraph.DirectParents(p));
        m_depgraph.Clear();
        m_mapping = {};
        m_linearization = {};
    }
    int GetLevel(const TxGraphImpl& graph) const noexcept override;
    void SetGraphIndex(TxPosition pos, GraphIndex index) noexcept override { m_mapping[pos] = index; }
    void PublishToEntries(TxGraphImpl& graph, int level, bool renumbered) noexcept override;
    void ClearChunkEntries(TxGraphImpl& graph) noexcept override;
    Cluster* CloneToStaging(TxGraphImpl& graph) const noexcept override;
    void CollectMainClusters(const TxGraphImpl& graph, std::vector<Cluster*>& out) const noexcept override;
    void MarkStagingMissing(TxGraphImpl& graph) noexcept override;
    void RemoveAll(TxGraphImpl& graph, int level) noexcept override;
    void PromoteToMain(TxGraphImpl& graph) noexcept override;
    void ShrinkToFit() noexcept override
    {
        m_depgraph.ShrinkToFit();
        m_mapping.shrink_to_fit();
        m_linearization.shrink_to_fit();
    }
    void RemoveTxs(TxGraphImpl& graph, int level, std::span<const GraphIndex>& to_remove) noexcept override;
    bool SplitComponents(TxGraphImpl& graph, int level) noexcept override;
    void Merge(TxGraphImpl& graph, int level, Cluster& other) noexcept override;
    void AddDependencyPairs(TxGraphImpl& graph, int level, std::span<std::pair<GraphIndex, GraphIndex>> pairs) noexcept override;
    std::pair<uint64_t, bool> ImproveLinearization(TxGraphImpl& graph, int level, uint64_t budget) noexcept override;
    void CollectChunkFeerates(std::vector<FeeSizePair>& out) const noexcept override
    {
        for (const auto& f : ChunkFeerates(m_depgraph, m_linearization)) out.push_back(f);
    }
    uint64_t CollectTrimData(std::vector<TrimRecord>& records, std::vector<std::pair<GraphIndex, GraphIndex>>& deps) const noexcept override;
    void CollectAncestorRefs(const TxGraphImpl& graph, std::span<std::pair<Cluster*, TxPosition>>& requests, std::vector<TxGraph::Ref*>& out) const noexcept override
    {
        CollectRefs<true>(graph, requests, out);
    }
    void CollectDescendantRefs(const TxGraphImpl& graph, std::span<std::pair<Cluster*, TxPosition>>& requests, std::vector<TxGraph::Ref*>& out) const noexcept override
    {
        CollectRefs<false>(graph, requests, out);
    }
    bool FillLinearizationRefs(const TxGraphImpl& graph, std::span<TxGraph::Ref*> range, LinearizationIndex start) const noexcept override;
    FeePerWeight GetTxFeerate(TxPosition pos) const noexcept override { return FeePerWeight(m_depgraph.PositionFeerate(pos)); }
    void ChangeFee(TxGraphImpl& graph, int level, TxPosition pos, int64_t fee) noexcept override;
    void CheckConsistency(const TxGraphImpl& graph, int level) const noexcept override;
};

// Compact form for a transaction without relatives in its cluster, including one that exceeds the
// size limit by itself. Its only position is 0.
class SingletonClusterImpl final : public Cluster
{
    FeePerWeight m_feerate;
    // GraphIndex(-1) means that the transaction was removed or extracted, and the cluster only
    // waits for its deletion.
    GraphIndex m_entry_index{GraphIndex(-1)};

    bool Holds() const noexcept { return m_entry_index != GraphIndex(-1); }

public:
    using Cluster::Cluster;
    uint32_t GetMinIntendedTxCount() const noexcept override { return 1; }
    uint32_t GetMaxTxCount() const noexcept override { return 1; }
    size_t GetMemoryUsage() const noexcept override { return 72; }
    uint32_t GetPositionRange() const noexcept override { return Holds() ? 1 : 0; }
    LinearizationIndex GetTxCount() const noexcept override { return Holds() ? 1 : 0; }
    uint64_t GetTotalTxSize() const noexcept override { return Holds() ? uint64_t(m_feerate.size) : 0; }
    GraphIndex GetClusterEntry(TxPosition) const noexcept override { return m_entry_index; }
    TxPosition AppendTx(GraphIndex index, const FeePerWeight& feerate) noexcept override
    {
        Assume(!Holds());
        m_entry_index = index;
        m_feerate = feerate;
        return 0;
    }
    // Nothing to store: SplitComponents passes an empty set here, since a component of one
    // transaction contains no parent.
    void AddParents(SetType, TxPosition) noexcept override {}
    void ExtractAll(const std::function<void(TxPosition, GraphIndex, const FeePerWeight&)>& visit_tx,
                    const std::function<void(TxPosition, GraphIndex, SetType)>& visit_parents) noexcept override
    {
        if (!Holds()) return;
        visit_tx(0, m_entry_index, m_feerate);
        visit_parents(0, m_entry_index, SetType{});
        m_entry_index = GraphIndex(-1);
    }
    int GetLevel(const TxGraphImpl& graph) const noexcept override;
    void SetGraphIndex(TxPosition, GraphIndex index) noexcept override { m_entry_index = index; }
    void PublishToEntries(TxGraphImpl& graph, int level, bool renumbered) noexcept override;
    void ClearChunkEntries(TxGraphImpl& graph) noexcept override;
    Cluster* CloneToStaging(TxGraphImpl& graph) const noexcept override;
    void CollectMainClusters(const TxGraphImpl& graph, std::vector<Cluster*>& out) const noexcept override;
    void MarkStagingMissing(TxGraphImpl& graph) noexcept override;
    void RemoveAll(TxGraphImpl& graph, int level) noexcept override;
    void PromoteToMain(TxGraphImpl& graph) noexcept override;
    void ShrinkToFit() noexcept override {}
    void RemoveTxs(TxGraphImpl& graph, int level, std::span<const GraphIndex>& to_remove) noexcept override;
    bool SplitComponents(TxGraphImpl& graph, int level) noexcept override;
    // Not used as a merge target. Two transactions already exceed GetMaxTxCount, so MergeClusters
    // creates a generic cluster first.
    void Merge(TxGraphImpl&, int, Cluster&) noexcept override {}
    void AddDependencyPairs(TxGraphImpl&, int, std::span<std::pair<GraphIndex, GraphIndex>>) noexcept override {}
    std::pair<uint64_t, bool> ImproveLinearization(TxGraphImpl&, int, uint64_t) noexcept override
    {
        // A singleton is listed only as OVERSIZED_TX, PROVEN_OPTIMAL or MUST_SPLIT, and
        // linearization is not run on any of these lists.
        Assert(false);
        return {0, false};
    }
    void CollectChunkFeerates(std::vector<FeeSizePair>& out) const noexcept override
    {
        if (Holds()) out.push_back(m_feerate);
    }
    uint64_t CollectTrimData(std::vector<TrimRecord>& records, std::vector<std::pair<GraphIndex, GraphIndex>>&) const noexcept override
    {
        if (!Holds()) return 0;
        // A lone transaction is its own chunk and needs no ordering pairs.
        TrimRecord& r = records.emplace_back();
        r.m_chunk_feerate = m_feerate;
        r.m_index = m_entry_index;
        r.m_tx_size = m_feerate.size;
        return m_feerate.size;
    }
    void CollectAncestorRefs(const TxGraphImpl& graph, std::span<std::pair<Cluster*, TxPosition>>& requests, std::vector<TxGraph::Ref*>& out) const noexcept override;
    void CollectDescendantRefs(const TxGraphImpl& graph, std::span<std::pair<Cluster*, TxPosition>>& requests, std::vector<TxGraph::Ref*>& out) const noexcept override
    {
        // With one transaction, ancestors and descendants are the same set.
        CollectAncestorRefs(graph, requests, out);
    }
    bool FillLinearizationRefs(const TxGraphImpl& graph, std::span<TxGraph::Ref*> range, LinearizationIndex start) const noexcept override;
    FeePerWeight GetTxFeerate(TxPosition) const noexcept override { return m_feerate; }
    void ChangeFee(TxGraphImpl& graph, int level, TxPosition pos, int64_t fee) noexcept override;
    void CheckConsistency(const TxGraphImpl& graph, int level) const noexcept override;
};

// Clusters that pending dependencies connect, given as ranges into group_clusters and
// m_pending_dependencies. ComputeGrouping reorders both arrays so that each group is contiguous.
struct MergeGroup {
    uint32_t m_cluster_offset;
    uint32_t m_cluster_count;
    uint32_t m_deps_offset;
    uint32_t m_deps_count;
};

// Cached result of ComputeGrouping. The cluster pointers go stale when a cluster is removed, split
// or merged, so queued edits reset the cache.
struct Grouping {
    std::vector<MergeGroup> groups;
    std::vector<Cluster*> group_clusters;
};

// State of one level. Staging keeps only its own clusters here, while its transaction counts cover
// all that is visible through it, including what it inherits from main.
struct ClusterSet {
    std::array<std::vector<std::unique_ptr<Cluster>>, NUM_QUALITIES> m_clusters;
    // Entries still to be taken out of their clusters. An index may be queued more than once.
    std::vector<GraphIndex> m_pending_removals;
    // Entry indices of parent and child. A pair may name a transaction that has been removed
    // since; ComputeGrouping drops such pairs.
    std::vector<std::pair<GraphIndex, GraphIndex>> m_pending_dependencies;
    // No value means that the grouping is stale, while an empty Grouping means that there is
    // nothing to merge.
    std::optional<Grouping> m_grouping{Grouping{}};
    // Used by staging for entries that main has and staging removed. The list names entries by
    // index, so compaction waits while it is not empty.
    std::vector<GraphIndex> m_removed_entries;
    GraphIndex m_tx_count{0};
    // Transactions that exceed the size limit alone. One of them makes the level oversized without
    // a look at the groups.
    GraphIndex m_oversized_tx_count{0};
    // No value means unknown. A removal can cure an oversized level but not cause one, so it only
    // makes a true answer unknown; a dependency can cause one but not cure it, so it only makes a
    // false answer unknown.
    std::optional<bool> m_oversized{false};
    size_t m_cluster_usage{0};
};

// Level 0 is main and level 1 is staging. Flushing queued work may renumber the entries, and the
// new index is then written into the handle.
class TxGraphImpl final : public TxGraph
{
    friend class Cluster;
    friend class GenericClusterImpl;
    friend class SingletonClusterImpl;
    friend class BlockBuilderImpl;
    friend struct ChunkOrder;

    FastRandomContext m_random;
    const uint32_t m_max_cluster_count;
    const uint64_t m_max_cluster_size;
    // Cost budget from which on a linearization counts as adequate even when it is not proven
    // optimal.
    const uint64_t m_acceptable_cost;
    const TxGraphFallbackOrder m_tx_fallback_order;
    ClusterSet m_main_level;
    std::optional<ClusterSet> m_staging_level;
    uint64_t m_next_sequence_counter{0};
    ChunkIndex m_main_chunkindex;
    // Number of live block builders, which hold iterators into the chunk index. While it is not
    // zero, ImproveWithin skips main and ApplyStaging must not be called.
    size_t m_chunkindex_observers{0};
    // Nodes of dropped index elements, kept so that publishing a cluster again does not free and
    // allocate them. CompactEntries lets them go.
    std::vector<ChunkIndex::node_type> m_spare_chunk_nodes;
    std::vector<GraphEntry> m_entries;
    // Entries whose handle is destroyed, waiting for CompactEntries.
    std::vector<GraphIndex> m_unlinked_entries;

    int GetTopLevel() const noexcept { return m_staging_level ? 1 : 0; }
    int GetSpecifiedLevel(Level level) const noexcept { return level == Level::TOPMOST ? GetTopLevel() : 0; }
    ClusterSet& GetClusterSet(int level) noexcept { return level == 0 ? m_main_level : *m_staging_level; }
    const ClusterSet& GetClusterSet(int level) const noexcept { return level == 0 ? m_main_level : *m_staging_level; }

    static std::strong_ordering CompareClusterSeq(const Cluster* a, const Cluster* b) noexcept
    {
        // Null sorts first, so FlushRemovals meets the queued entries without a cluster before the
        // others.
        if (a == nullptr || b == nullptr) return (b == nullptr) <=> (a == nullptr);
        return a->m_sequence <=> b->m_sequence;
    }
    static bool ClusterSeqLess(const Cluster* a, const Cluster* b) noexcept { return CompareClusterSeq(a, b) < 0; }

    int FallbackCompare(GraphIndex a, GraphIndex b) const noexcept
    {
        const TxGraph::Ref* ra = m_entries[a].m_ref;
        const TxGraph::Ref* rb = m_entries[b].m_ref;
        // Released handles only occur in clusters whose chunks are not
        // indexed; order them first so nothing dereferences them.
        if (ra == nullptr || rb == nullptr) return int(rb == nullptr) - int(ra == nullptr);
        const auto cmp = m_tx_fallback_order(*ra, *rb);
        return cmp < 0 ? -1 : cmp > 0 ? 1 : 0;
    }

public:
    uint64_t NextSequence() noexcept { return m_next_sequence_counter++; }

    // Searches from the given level downwards and returns the cluster with the level where it was
    // found, or {nullptr, -1}. A main transaction that staging has not touched is missing at level
    // 1, so a lookup at 1 returns its main cluster and level 0.
    std::pair<Cluster*, int> LocateTx(GraphIndex idx, int level) const noexcept
    {
        for (int l = level; l >= 0; --l) {
            const Locator& loc = m_entries[idx].m_locator[l];
            if (loc.IsPresent()) return {loc.cluster, l};
            // Going on would find the copy in main, which staging has removed.
            if (loc.IsRemoved()) break;
        }
        return {nullptr, -1};
    }

    // The last cluster of the list fills the gap, so its m_setindex has to follow. A loop that may
    // call this must not rely on fixed list positions.
    std::unique_ptr<Cluster> TakeCluster(int level, ClusterQuality quality, uint32_t setindex) noexcept
    {
        auto& list = GetClusterSet(level).m_clusters[int(quality)];
        Assert(setindex < list.size());
        std::unique_ptr<Cluster> ret = std::move(list[setindex]);
        if (setindex + 1 != list.size()) {
            list[setindex] = std::move(list.back());
            list[setindex]->m_setindex = setindex;
        }
        list.pop_back();
        ret->m_quality = ClusterQuality::UNLISTED;
        ret->m_setindex = uint32_t(-1);
        return ret;
    }
    Cluster* PutCluster(int level, std::unique_ptr<Cluster> cluster, ClusterQuality quality) noexcept
    {
        auto& list = GetClusterSet(level).m_clusters[int(quality)];
        cluster->m_quality = quality;
        cluster->m_setindex = list.size();
        // Stays valid when the list grows or is reordered, as only the owning unique_ptr moves.
        Cluster* ret = cluster.get();
        list.push_back(std::move(cluster));
        return ret;
    }
    void SetClusterQuality(int level, Cluster& cluster, ClusterQuality quality) noexcept
    {
        if (cluster.m_quality == quality) return;
        // The loops that drain a list by quality end because this moves the cluster to another
        // list.
        PutCluster(level, TakeCluster(level, cluster.m_quality, cluster.m_setindex), quality);
    }
    void DeleteCluster(int level, Cluster& cluster) noexcept { TakeCluster(level, cluster.m_quality, cluster.m_setindex); }

    void ForgetLocator(int level, GraphIndex idx, bool oversized) noexcept;
    // Extracting by iterator compares nothing, so this works even when the sort fields of the
    // entry have already changed. The set node is kept for AddChunkEntry.
    void DropChunkEntry(GraphEntry& entry) noexcept
    {
        if (entry.m_main_chunkindex_iterator == m_main_chunkindex.end()) return;
        m_spare_chunk_nodes.push_back(m_main_chunkindex.extract(entry.m_main_chunkindex_iterator));
        entry.m_main_chunkindex_iterator = m_main_chunkindex.end();
    }
    // The main-chunk fields and the main locator of the entry must be final before this call,
    // because the insertion compares through them.
    void AddChunkEntry(GraphIndex idx, LinearizationIndex count) noexcept
    {
        ChunkIndex::iterator it;
        if (!m_spare_chunk_nodes.empty()) {
            auto node = std::move(m_spare_chunk_nodes.back());
            m_spare_chunk_nodes.pop_back();
            // The key may be overwritten here because the node is outside the set.
            node.value() = ChunkData{idx, count};
            auto res = m_main_chunkindex.insert(std::move(node));
            Assume(res.inserted);
            it = res.position;
        } else {
            auto res = m_main_chunkindex.emplace(ChunkData{idx, count});
            Assume(res.second);
            it = res.first;
        }
        m_entries[idx].m_main_chunkindex_iterator = it;
    }
    int CompareMainEntries(GraphIndex a, GraphIndex b) const noexcept;

    // Deferred work.
    void FlushRemovals(int up_to) noexcept;
    void SplitPending(int up_to) noexcept;
    void ComputeGrouping(int level) noexcept;
    void FlushDependencies(int level) noexcept;
    void MergeClusters(int level, std::span<Cluster*> clusters) noexcept;
    // Leaves clusters alone that must be split, are oversized or are adequate already. For the
    // others the budget of m_acceptable_cost gives at least ADEQUATE.
    void EnsureAdequate(Cluster& cluster, int level) noexcept
    {
        if (cluster.m_quality == ClusterQuality::MUST_FIX || cluster.m_quality == ClusterQuality::MUST_RELINEARIZE) {
            cluster.ImproveLinearization(*this, level, m_acceptable_cost);
        }
    }
    void EnsureAllAdequate(int level) noexcept;
    void CompactEntries() noexcept;
    std::vector<Cluster*> CollectReplacedMainClusters() noexcept;

    TxGraphImpl(uint32_t max_cluster_count, uint64_t max_cluster_size, uint64_t acceptable_cost, TxGraphFallbackOrder fallback) noexcept
        : m_max_cluster_count{max_cluster_count}, m_max_cluster_size{max_cluster_size}, m_acceptable_cost{acceptable_cost},
          m_tx_fallback_order{std::move(fallback)}, m_main_chunkindex(ChunkOrder{this})
    {
        // The upper bound matches the 64 transactions that a generic cluster takes and the size of
        // the remap array in SplitComponents.
        Assume(max_cluster_count >= 1 && max_cluster_count <= 64);
    }
    ~TxGraphImpl() noexcept override;

    void InsertTx(Ref& ref, const FeePerWeight& feerate) noexcept override;
    void EraseTx(const Ref& ref) noexcept override;
    void DeclareDependency(const Ref& parent, const Ref& child) noexcept override;
    void ChangeTxFee(const Ref& ref, int64_t fee) noexcept override;
    bool ImproveWithin(uint64_t budget) noexcept override;
    void BeginStaging() noexcept override;
    void DiscardStaging() noexcept override;
    void ApplyStaging() noexcept override;
    bool StagingActive() const noexcept override { return m_staging_level.has_value(); }
    bool IsOversized(Level level) noexcept override;
    bool ContainsTx(const Ref& ref, Level level) noexcept override;
    FeePerWeight TxFeerate(const Ref& ref) noexcept override;
    FeePerWeight MainChunkFeerate(const Ref& ref) noexcept override;
    std::vector<Ref*> ClusterTxs(const Ref& ref, Level level) noexcept override;
    std::vector<Ref*> AncestorsOf(const Ref& ref, Level level) noexcept override;
    std::vector<Ref*> DescendantsOf(const Ref& ref, Level level) noexcept override;
    std::vector<Ref*> AncestorsOfAll(const std::vector<const Ref*>& refs, Level level) noexcept override;
    std::vector<Ref*> DescendantsOfAll(const std::vector<const Ref*>& refs, Level level) noexcept override;
    GraphIndex TxCount(Level level) noexcept override;
    std::strong_ordering CompareInMainOrder(const Ref& a, const Ref& b) noexcept override;
    GraphIndex CountClustersOf(const std::vector<const Ref*>& refs, Level level) noexcept override;
    std::pair<std::vector<FeeSizePair>, std::vector<FeeSizePair>> ReplacementDiagrams() noexcept override;
    std::vector<Ref*> TrimToLimits() noexcept override;
    std::unique_ptr<BlockBuilder> MakeBlockBuilder() noexcept override;
    std::pair<std::vector<Ref*>, FeePerWeight> WorstMainChunk() noexcept override;
    size_t MainMemoryUsage() noexcept override;
    void CheckConsistency() noexcept override;
    void MoveRef(GraphIndex index, Ref& ref) noexcept override { m_entries[index].m_ref = &ref; }
    void ReleaseRef(GraphIndex index) noexcept override;

private:
    template <bool ANCESTORS>
    std::vector<Ref*> RelativesOfAll(const std::vector<const Ref*>& refs, Level level) noexcept;
    void CheckLevel(int level, std::vector<uint64_t>& sequences) const noexcept;
};

bool ChunkOrder::operator()(const ChunkData& a, const ChunkData& b) const noexcept
{
    return m_graph->CompareMainEntries(a.m_last_tx, b.m_last_tx) < 0;
}

// Walks the main chunk index from the best chunk down. Later chunks of a cluster may depend on a
// skipped one, so skipping excludes the rest of that cluster by its sequence number. The graph
// must outlive the builder, whose destructor lowers the observer count.
class BlockBuilderImpl final : public TxGraph::BlockBuilder
{
    TxGraphImpl* const m_graph;
    std::unordered_set<uint64_t> m_excluded_clusters;
    ChunkIndex::iterator m_cur_chunk;
    Cluster* m_cur_cluster{nullptr};
    // Set by GetCurrentChunk. While it is false, Skip excludes the cluster, which does no harm
    // when no further chunk follows.
    bool m_cur_is_cluster_end{false};

    void Advance() noexcept
    {
        while (true) {
            // Steps before it tests, so this must not be called at the end of the index; Include
            // and Skip check for that.
            ++m_cur_chunk;
            m_cur_cluster = nullptr;
            if (m_cur_chunk == m_graph->m_main_chunkindex.end()) return;
            m_cur_cluster = m_graph->m_entries[m_cur_chunk->m_last_tx].m_locator[0].cluster;
            m_cur_is_cluster_end = false;
            if (!m_excluded_clusters.contains(m_cur_cluster->GetSequence())) return;
        }
    }

public:
    explicit BlockBuilderImpl(TxGraphImpl& graph) noexcept : m_graph{&graph}
    {
        m_cur_chunk = graph.m_main_chunkindex.begin();
        if (m_cur_chunk != graph.m_main_chunkindex.end()) {
            m_cur_cluster = graph.m_entries[m_cur_chunk->m_last_tx].m_locator[0].cluster;
        }
        ++graph.m_chunkindex_observers;
    }
    ~BlockBuilderImpl() override { --m_graph->m_chunkindex_observers; }

    std::optional<std::pair<std::vector<TxGraph::Ref*>, FeePerWeight>> GetCurrentChunk() noexcept override
    {
        if (m_cur_chunk == m_graph->m_main_chunkindex.end()) return std::nullopt;
        const GraphEntry& last = m_graph->m_entries[m_cur_chunk->m_last_tx];
        std::vector<TxGraph::Ref*> txs;
        if (m_cur_chunk->m_chunk_count == LIN_NONE) {
            // LIN_NONE says that this lone transaction ends its cluster, so both results are known
            // without asking the cluster.
            txs.push_back(last.m_ref);
            m_cur_is_cluster_end = true;
        } else {
            txs.resize(m_cur_chunk->m_chunk_count);
            // The chunk is found backwards from its last transaction: with 3 transactions and a
            // last linearization index of 4 it starts at 4 + 1 - 3 = 2.
            m_cur_is_cluster_end = m_cur_cluster->FillLinearizationRefs(*m_graph, txs, last.m_main_lin_index + 1 - m_cur_chunk->m_chunk_count);
        }
        return std::make_pair(std::move(txs), last.m_main_chunk_feerate);
    }
    void Include() noexcept override
    {
        if (m_cur_chunk != m_graph->m_main_chunkindex.end()) Advance();
    }
    void Skip() noexcept override
    {
        // Once the last chunk of a cluster has been shown, there is nothing left to exclude.
        if (m_cur_cluster != nullptr && !m_cur_is_cluster_end) m_excluded_clusters.insert(m_cur_cluster->GetSequence());
        if (m_cur_chunk != m_graph->m_main_chunkindex.end()) Advance();
    }
};

// ---------------------------------------------------------------------------
// Generic clusters.

int GenericClusterImpl::GetLevel(const TxGraphImpl& graph) const noexcept
{
    // All transactions of a cluster refer to it at the same level, so one entry is enough to find
    // out. An emptied cluster has no entry to ask.
    if (m_linearization.empty()) return -1;
    const GraphEntry& entry = graph.m_entries[m_mapping[m_linearization.front()]];
    if (entry.m_locator[0].cluster == this) return 0;
    if (entry.m_locator[1].cluster == this) return 1;
    Assert(false);
    return -1;
}

// Rewrites what the entries know about this cluster, and has to follow each change of membership,
// positions, linearization, fees or quality. In main the chunks go back into the index only when
// the cluster is adequate; otherwise they stay out of it.
void GenericClusterImpl::PublishToEntries(TxGraphImpl& graph, int level, bool renumbered) noexcept
{
    for (auto pos : m_linearization) {
        GraphEntry& entry = graph.m_entries[m_mapping[pos]];
        // The old elements go first, because the fields written below are what the index is sorted
        // by.
        if (level == 0 && !renumbered) graph.DropChunkEntry(entry);
        entry.m_locator[level].SetPresent(this, pos);
    }
    // After renumbering, the cached fields are written even for a cluster that is not adequate,
    // since m_main_chunk_max_fallback holds an entry index.
    if (level != 0 || !(renumbered || IsAdequate())) return;
    const auto chunks = ChunkSets(m_depgraph, m_linearization);
    FeeSizePair prefix;
    LinearizationIndex lin_idx = 0;
    for (size_t c = 0; c < chunks.size(); ++c) {
        const TxSet& chunk = chunks[c];
        // A lower feerate starts a new run, otherwise the run grows. Chunks of size 100 and 50 at
        // one feerate, followed by a worse one of size 30, get 100, 150 and 30.
        if (chunk.feerate << prefix) {
            prefix = chunk.feerate;
        } else {
            prefix += chunk.feerate;
        }
        TxPosition max = chunk.transactions.First();
        for (auto p : chunk.transactions) {
            if (graph.FallbackCompare(m_mapping[p], m_mapping[max]) > 0) max = p;
        }
        const LinearizationIndex count = chunk.transactions.Count();
        for (LinearizationIndex j = lin_idx; j < lin_idx + count; ++j) {
            GraphEntry& entry = graph.m_entries[m_mapping[m_linearization[j]]];
            entry.m_main_lin_index = j;
            entry.m_main_chunk_feerate = FeePerWeight(chunk.feerate);
            entry.m_main_equal_feerate_chunk_prefix_size = prefix.size;
            entry.m_main_chunk_max_fallback = m_mapping[max];
        }
        lin_idx += count;
        if (!renumbered) {
            // Only the last chunk may be marked with LIN_NONE, because the block builder takes the
            // mark to mean that the cluster ends there.
            const bool last_single = count == 1 && c + 1 == chunks.size();
            graph.AddChunkEntry(m_mapping[m_linearization[lin_idx - 1]], last_single ? LIN_NONE : count);
        }
    }
}

void GenericClusterImpl::ClearChunkEntries(TxGraphImpl& graph) noexcept
{
    for (auto pos : m_linearization) graph.DropChunkEntry(graph.m_entries[m_mapping[pos]]);
}

// The copy gets a sequence number of its own and the quality of the original, so unfinished work
// is inherited too. Main keeps its cluster; staging finds the copy through the level 1 locators.
Cluster* GenericClusterImpl::CloneToStaging(TxGraphImpl& graph) const noexcept
{
    auto copy = std::make_unique<GenericClusterImpl>(graph.NextSequence());
    copy->m_depgraph = m_depgraph;
    copy->m_mapping = m_mapping;
    copy->m_linearization = m_linearization;
    Cluster* ret = graph.PutCluster(1, std::move(copy), m_quality);
    ret->PublishToEntries(graph, 1, false);
    // Measured on the copy, whose vectors may have another capacity than those of the original.
    graph.GetClusterSet(1).m_cluster_usage += ret->GetMemoryUsage();
    return ret;
}

// Adds one pointer for each transaction that main has as well, so duplicates are normal here;
// CollectReplacedMainClusters removes them.
void GenericClusterImpl::CollectMainClusters(const TxGraphImpl& graph, std::vector<Cluster*>& out) const noexcept
{
    for (auto pos : m_linearization) {
        Cluster* c = graph.m_entries[m_mapping[pos]].m_locator[0].cluster;
        if (c != nullptr) out.push_back(c);
    }
}

// Run before the staging level is dropped, as the level 1 locators would otherwise point to
// destroyed clusters.
void GenericClusterImpl::MarkStagingMissing(TxGraphImpl& graph) noexcept
{
    for (auto pos : m_linearization) graph.m_entries[m_mapping[pos]].m_locator[1].SetMissing();
}

// The usage is taken off while the vectors still have their capacity. The emptied cluster stays in
// its list until the caller deletes it.
void GenericClusterImpl::RemoveAll(TxGraphImpl& graph, int level) noexcept
{
    graph.GetClusterSet(level).m_cluster_usage -= GetMemoryUsage();
    for (auto pos : m_linearization) graph.ForgetLocator(level, m_mapping[pos], IsOversized());
    m_depgraph.Clear();
    m_mapping = {};
    m_linearization = {};
}

// Main's own version of these transactions must be gone before, as ApplyStaging arranges. The
// cluster object itself moves to the main lists and is published there, which puts its chunks into
// the index if it is adequate.
void GenericClusterImpl::PromoteToMain(TxGraphImpl& graph) noexcept
{
    for (auto pos : m_linearization) graph.m_entries[m_mapping[pos]].m_locator[1].SetMissing();
    const size_t usage = GetMemoryUsage();
    graph.GetClusterSet(1).m_cluster_usage -= usage;
    graph.GetClusterSet(0).m_cluster_usage += usage;
    // Saved first, because TakeCluster sets m_quality to UNLISTED.
    const ClusterQuality q = m_quality;
    graph.PutCluster(0, graph.TakeCluster(1, q, m_setindex), q);
    PublishToEntries(graph, 0, false);
}

// Takes out the leading queue entries that this cluster owns. ForgetLocator clears the locator, so
// a second copy of an index ends the loop here; FlushRemovals then skips that copy and may call
// this method again for the rest.
void GenericClusterImpl::RemoveTxs(TxGraphImpl& graph, int level, std::span<const GraphIndex>& to_remove) noexcept
{
    auto& cs = graph.GetClusterSet(level);
    cs.m_cluster_usage -= GetMemoryUsage();
    SetType removed;
    while (!to_remove.empty() && graph.m_entries[to_remove.front()].m_locator[level].cluster == this) {
        const GraphIndex idx = to_remove.front();
        GraphEntry& entry = graph.m_entries[idx];
        const TxPosition p = entry.m_locator[level].index;
        m_mapping[p] = GraphIndex(-1);
        if (level == 0) entry.m_main_lin_index = LIN_NONE;
        graph.ForgetLocator(level, idx, IsOversized());
        to_remove = to_remove.subspan(1);
        removed.Set(p);
    }
    m_depgraph.RemoveSet(removed);
    // The mapping must be as long as the position range of the graph. Holes below that length stay
    // marked with GraphIndex(-1).
    m_mapping.resize(m_depgraph.PositionRange());
    std::erase_if(m_linearization, [&](TxPosition p) { return removed[p]; });
    ShrinkToFit();
    cs.m_cluster_usage += GetMemoryUsage();
    // Removing transactions does not repair an order that breaks dependencies, so the FIX variant
    // has to be kept.
    const bool fix = m_quality == ClusterQuality::MUST_SPLIT_FIX || m_quality == ClusterQuality::MUST_FIX;
    graph.SetClusterQuality(level, *this, fix ? ClusterQuality::MUST_SPLIT_FIX : ClusterQuality::MUST_SPLIT);
    // The cluster is no longer adequate, so in main this takes all of its chunks out of the index.
    PublishToEntries(graph, level, false);
}

// Gives each connected component a cluster of its own. A cluster that is still connected and has
// no holes only changes its quality and stays. An empty one creates nothing and is reported for
// deletion.
bool GenericClusterImpl::SplitComponents(TxGraphImpl& graph, int level) noexcept
{
    const bool fix = m_quality == ClusterQuality::MUST_SPLIT_FIX || m_quality == ClusterQuality::MUST_FIX;
    const ClusterQuality q = fix ? ClusterQuality::MUST_FIX : ClusterQuality::MUST_RELINEARIZE;
    std::array<std::pair<Cluster*, TxPosition>, 64> remap{};
    std::vector<Cluster*> created;
    SetType rest = m_depgraph.Positions();
    bool first = true;
    while (rest.Any()) {
        const SetType comp = m_depgraph.ComponentOf(rest);
        // Fill stands for the positions from 0 to count - 1. A connected cluster that uses
        // positions 0, 1 and 3 fails this test and is rebuilt, which closes the hole.
        if (first && comp == rest && comp.Count() >= 2 && comp == SetType::Fill(m_depgraph.TxCount())) {
            graph.SetClusterQuality(level, *this, q);
            PublishToEntries(graph, level, false);
            return false;
        }
        first = false;
        Cluster* c;
        if (comp.Count() == 1) {
            // A lone transaction has only one possible order, so no linearization work is left for
            // it.
            c = graph.PutCluster(level, std::make_unique<SingletonClusterImpl>(graph.NextSequence()), ClusterQuality::PROVEN_OPTIMAL);
        } else {
            Assert(comp.Count() >= 2 && comp.Count() <= 64);
            c = graph.PutCluster(level, std::make_unique<GenericClusterImpl>(graph.NextSequence()), q);
        }
        created.push_back(c);
        for (auto p : comp) remap[p].first = c;
        rest -= comp;
    }
    graph.GetClusterSet(level).m_cluster_usage -= GetMemoryUsage();
    // Following the linearization keeps the relative order of the transactions within each new
    // cluster.
    for (auto p : m_linearization) {
        remap[p].second = remap[p].first->AppendTx(m_mapping[p], FeePerWeight(m_depgraph.PositionFeerate(p)));
    }
    // Needs the finished remap table, because in an order that is still to be fixed a parent may
    // come after its child.
    for (auto p : m_linearization) {
        SetType parents;
        // A parent belongs to the same component, so its new position lies in the same new
        // cluster.
        for (auto par : m_depgraph.DirectParents(p)) parents.Set(remap[par].second);
        remap[p].first->AddParents(parents, remap[p].second);
    }
    for (Cluster* c : created) {
        c->PublishToEntries(graph, level, false);
        c->ShrinkToFit();
        // Counted after ShrinkToFit, as the usage depends on the capacity.
        graph.GetClusterSet(level).m_cluster_usage += c->GetMemoryUsage();
    }
    m_depgraph.Clear();
    m_mapping = {};
    m_linearization = {};
    return true;
}

// Appends the transactions of other behind this cluster's own linearization and keeps their
// relative order. The usage is settled by MergeClusters, and the quality and the entries of the
// transactions that were here before by AddDependencyPairs.
void GenericClusterImpl::Merge(TxGraphImpl& graph, int level, Cluster& other) noexcept
{
    // Sized before the extraction, which empties other.
    std::vector<TxPosition> remap(other.GetPositionRange());
    other.ExtractAll(
        [&](TxPosition pos, GraphIndex idx, const FeePerWeight& feerate) {
            const TxPosition np = m_depgraph.PlaceTx(feerate);
            remap[pos] = np;
            if (m_mapping.size() <= np) m_mapping.resize(np + 1, GraphIndex(-1));
            m_mapping[np] = idx;
            m_linearization.push_back(np);
        },
        [&](TxPosition pos, GraphIndex idx, SetType parents) {
            SetType translated;
            for (auto par : parents) translated.Set(remap[par]);
            m_depgraph.AddParentSet(translated, remap[pos]);
            GraphEntry& entry = graph.m_entries[idx];
            // The locator is part of the sort order, so the index element goes before the locator
            // changes.
            if (level == 0) graph.DropChunkEntry(entry);
            entry.m_locator[level].SetPresent(this, remap[pos]);
        });
}

// Sorting by child lets all new parents of one child be added in a single call. The linearization
// is not adapted, which is why the quality becomes MUST_FIX.
void GenericClusterImpl::AddDependencyPairs(TxGraphImpl& graph, int level, std::span<std::pair<GraphIndex, GraphIndex>> pairs) noexcept
{
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    size_t i = 0;
    while (i < pairs.size()) {
        const GraphIndex child = pairs[i].second;
        SetType parents;
        while (i < pairs.size() && pairs[i].second == child) {
            parents.Set(graph.m_entries[pairs[i].first].m_locator[level].index);
            ++i;
        }
        m_depgraph.AddParentSet(parents, graph.m_entries[child].m_locator[level].index);
    }
    graph.SetClusterQuality(level, *this, ClusterQuality::MUST_FIX);
    PublishToEntries(graph, level, false);
}

// Starts from the current linearization and raises the quality as far as the budget allows: to
// PROVEN_OPTIMAL when the search finished, to ADEQUATE when the budget was at least
// m_acceptable_cost, and to MUST_RELINEARIZE when a smaller budget only repaired the order.
std::pair<uint64_t, bool> GenericClusterImpl::ImproveLinearization(TxGraphImpl& graph, int level, uint64_t budget) noexcept
{
    if (m_quality == ClusterQuality::PROVEN_OPTIMAL) return {0, false};
    const uint64_t seed = graph.m_random.Rand64();
    const auto fallback = [&](TxPosition a, TxPosition b) { return graph.FallbackCompare(m_mapping[a], m_mapping[b]); };
    // The last argument tells whether the given linearization may break dependencies.
    auto result = ComputeLinearization(m_depgraph, budget, seed, fallback, m_linearization, MayBeNonTopological());
    PostProcessLinearization(m_depgraph, result.linearization);
    m_linearization = std::move(result.linearization);
    bool improved = false;
    if (result.optimal) {
        graph.SetClusterQuality(level, *this, ClusterQuality::PROVEN_OPTIMAL);
        improved = true;
    } else if (budget >= graph.m_acceptable_cost) {
        // A cluster that was ADEQUATE before and is still not proven optimal reports no
        // improvement.
        if (!IsAdequate()) {
            graph.SetClusterQuality(level, *this, ClusterQuality::ADEQUATE);
            improved = true;
        }
    } else if (MayBeNonTopological()) {
        graph.SetClusterQuality(level, *this, ClusterQuality::MUST_RELINEARIZE);
        improved = true;
    }
    // Needed even when the quality stays the same, because the linearization and with it the
    // chunks may be different now.
    PublishToEntries(graph, level, false);
    return {result.cost, improved};
}

// Describes the linearization as a chain and not by its real dependencies: the order a, b, c gives
// the pairs (a, b) and (b, c). Trimming therefore keeps a prefix of this order, which contains all
// ancestors of its members if the order respects the dependencies.
uint64_t GenericClusterImpl::CollectTrimData(std::vector<TrimRecord>& records, std::vector<std::pair<GraphIndex, GraphIndex>>& deps) const noexcept
{
    uint64_t total = 0;
    size_t lin_idx = 0;
    for (const auto& chunk : ChunkSets(m_depgraph, m_linearization)) {
        for (size_t j = 0; j < chunk.transactions.Count(); ++j, ++lin_idx) {
            const TxPosition p = m_linearization[lin_idx];
            TrimRecord& r = records.emplace_back();
            // The feerate of the chunk is used and not the transaction's own, so a cheap parent
            // ranks together with the child that pays for it.
            r.m_chunk_feerate = FeePerWeight(chunk.feerate);
            r.m_index = m_mapping[p];
            r.m_tx_size = m_depgraph.PositionFeerate(p).size;
            total += r.m_tx_size;
            if (lin_idx > 0) deps.emplace_back(m_mapping[m_linearization[lin_idx - 1]], m_mapping[p]);
        }
    }
    return total;
}

template <bool ANCESTORS>
void GenericClusterImpl::CollectRefs(const TxGraphImpl& graph, std::span<std::pair<Cluster*, TxPosition>>& requests, std::vector<TxGraph::Ref*>& out) const noexcept
{
    SetType all;
    while (!requests.empty() && requests.front().first == this) {
        all |= ANCESTORS ? m_depgraph.Ancestors(requests.front().second) : m_depgraph.Descendants(requests.front().second);
        requests = requests.subspan(1);
    }
    for (auto p : all) out.push_back(graph.m_entries[m_mapping[p]].m_ref);
}

bool GenericClusterImpl::FillLinearizationRefs(const TxGraphImpl& graph, std::span<TxGraph::Ref*> range, LinearizationIndex start) const noexcept
{
    for (size_t i = 0; i < range.size(); ++i) range[i] = graph.m_entries[m_mapping[m_linearization[start + i]]].m_ref;
    return start + range.size() == m_linearization.size();
}

void GenericClusterImpl::ChangeFee(TxGraphImpl& graph, int level, TxPosition pos, int64_t fee) noexcept
{
    // Returning early keeps the quality, so setting the same fee again causes no relinearization.
    if (m_depgraph.PositionFeerate(pos).fee == fee) return;
    m_depgraph.PositionFeerate(pos).fee = fee;
    // Other states already ask for at least this much work and must not be weakened.
    if (IsAdequate()) graph.SetClusterQuality(level, *this, ClusterQuality::MUST_RELINEARIZE);
    PublishToEntries(graph, level, false);
}

void GenericClusterImpl::CheckConsistency(const TxGraphImpl& graph, int level) const noexcept
{
    Assert(m_depgraph.PositionRange() == m_mapping.size());
    Assert(m_depgraph.TxCount() == m_linearization.size());
    // Holes in the positions are allowed only while a split is outstanding.
    if (!MustSplit()) Assert(m_depgraph.Positions() == SetType::Fill(m_depgraph.TxCount()));
    Assert(m_depgraph.IsAcyclic());
    const bool check_chunks = level == 0 && IsAdequate();
    // Releasing a handle takes its cluster out of the index while the removal is still queued. The
    // index is therefore compared only when main has no queued removals.
    const bool check_index = check_chunks && graph.m_main_level.m_pending_removals.empty();
    std::vector<TxSet> chunks;
    if (check_chunks) chunks = ChunkSets(m_depgraph, m_linearization);
    SetType done;
    size_t chunk_num = 0, chunk_pos = 0;
    FeeSizePair prefix;
    if (check_chunks && !chunks.empty()) prefix = chunks[0].feerate;
    for (LinearizationIndex linindex = 0; linindex < m_linearization.size(); ++linindex) {
        const TxPosition lin_pos = m_linearization[linindex];
        Assert(lin_pos < m_mapping.size());
        // Each transaction must come after all of its other ancestors, unless the order is still
        // to be fixed.
        if (!MayBeNonTopological()) Assert(done.IsSupersetOf(m_depgraph.Ancestors(lin_pos) - SetType::Singleton(lin_pos)));
        done.Set(lin_pos);
        const GraphEntry& entry = graph.m_entries[m_mapping[lin_pos]];
        Assert(entry.m_locator[level].cluster == this);
        Assert(entry.m_locator[level].index == lin_pos);
        if (!check_chunks) continue;
        Assert(entry.m_main_lin_index == linindex);
        Assert(chunk_num < chunks.size());
        ++chunk_pos;
        const bool is_chunk_end = chunk_pos == chunks[chunk_num].transactions.Count();
        // The prefix is the sum of a run of chunks with equal feerate, so no chunk may be better
        // than it.
        Assert(!(chunks[chunk_num].feerate >> prefix));
        Assert(entry.m_main_chunk_feerate == FeePerWeight(chunks[chunk_num].feerate));
        Assert(entry.m_main_equal_feerate_chunk_prefix_size == prefix.size);
        if (check_index) {
            Assert((entry.m_main_chunkindex_iterator != graph.m_main_chunkindex.end()) == is_chunk_end);
            if (is_chunk_end) {
                const auto& chunk_data = *entry.m_main_chunkindex_iterator;
                if (chunk_num + 1 == chunks.size() && chunk_pos == 1) {
                    Assert(chunk_data.m_chunk_count == LIN_NONE);
                } else {
                    Assert(chunk_data.m_chunk_count == chunk_pos);
                }
            }
        }
        Assert(m_depgraph.IsConnected(chunks[chunk_num].transactions));
        if (is_chunk_end) {
            ++chunk_num;
            chunk_pos = 0;
            if (chunk_num < chunks.size()) {
                if (chunks[chunk_num].feerate << prefix) {
                    prefix = chunks[chunk_num].feerate;
                } else {
                    prefix += chunks[chunk_num].feerate;
                }
            }
        }
    }
    Assert(done == m_depgraph.Positions());
}

// ---------------------------------------------------------------------------
// Singleton clusters.

int SingletonClusterImpl::GetLevel(const TxGraphImpl& graph) const noexcept
{
    if (!Holds()) return -1;
    const GraphEntry& entry = graph.m_entries[m_entry_index];
    if (entry.m_locator[0].cluster == this) return 0;
    if (entry.m_locator[1].cluster == this) return 1;
    Assert(false);
    return -1;
}

// The transaction is its own chunk, so the cached fields follow directly from m_feerate. One that
// is oversized is not adequate and so does not enter the chunk index.
void SingletonClusterImpl::PublishToEntries(TxGraphImpl& graph, int level, bool renumbered) noexcept
{
    if (!Holds()) return;
    GraphEntry& entry = graph.m_entries[m_entry_index];
    if (level == 0 && !renumbered) graph.DropChunkEntry(entry);
    entry.m_locator[level].SetPresent(this, 0);
    if (level != 0 || !(renumbered || IsAdequate())) return;
    entry.m_main_lin_index = 0;
    entry.m_main_chunk_feerate = m_feerate;
    entry.m_main_equal_feerate_chunk_prefix_size = m_feerate.size;
    entry.m_main_chunk_max_fallback = m_entry_index;
    if (!renumbered) graph.AddChunkEntry(m_entry_index, LIN_NONE);
}

void SingletonClusterImpl::ClearChunkEntries(TxGraphImpl& graph) noexcept
{
    if (Holds()) graph.DropChunkEntry(graph.m_entries[m_entry_index]);
}

Cluster* SingletonClusterImpl::CloneToStaging(TxGraphImpl& graph) const noexcept
{
    auto copy = std::make_unique<SingletonClusterImpl>(graph.NextSequence());
    copy->m_feerate = m_feerate;
    copy->m_entry_index = m_entry_index;
    // The quality is passed on, so the copy of an oversized transaction is listed as oversized in
    // staging too.
    Cluster* ret = graph.PutCluster(1, std::move(copy), m_quality);
    ret->PublishToEntries(graph, 1, false);
    graph.GetClusterSet(1).m_cluster_usage += ret->GetMemoryUsage();
    return ret;
}

void SingletonClusterImpl::CollectMainClusters(const TxGraphImpl& graph, std::vector<Cluster*>& out) const noexcept
{
    if (!Holds()) return;
    Cluster* c = graph.m_entries[m_entry_index].m_locator[0].cluster;
    if (c != nullptr) out.push_back(c);
}

void SingletonClusterImpl::MarkStagingMissing(TxGraphImpl& graph) noexcept
{
    if (Holds()) graph.m_entries[m_entry_index].m_locator[1].SetMissing();
}

void SingletonClusterImpl::RemoveAll(TxGraphImpl& graph, int level) noexcept
{
    graph.GetClusterSet(level).m_cluster_usage -= GetMemoryUsage();
    if (Holds()) graph.ForgetLocator(level, m_entry_index, IsOversized());
    m_entry_index = GraphIndex(-1);
}

void SingletonClusterImpl::PromoteToMain(TxGraphImpl& graph) noexcept
{
    if (Holds()) graph.m_entries[m_entry_index].m_locator[1].SetMissing();
    graph.GetClusterSet(1).m_cluster_usage -= GetMemoryUsage();
    graph.GetClusterSet(0).m_cluster_usage += GetMemoryUsage();
    const ClusterQuality q = m_quality;
    graph.PutCluster(0, graph.TakeCluster(1, q, m_setindex), q);
    PublishToEntries(graph, 0, false);
}

void SingletonClusterImpl::RemoveTxs(TxGraphImpl& graph, int level, std::span<const GraphIndex>& to_remove) noexcept
{
    // The caller located the front entry in this cluster, so it must be the one held here.
    // Repeated copies of the index are taken off as well.
    Assume(!to_remove.empty() && to_remove.front() == m_entry_index);
    while (!to_remove.empty() && to_remove.front() == m_entry_index) to_remove = to_remove.subspan(1);
    // IsOversized has to be read before the quality changes below, or the oversized count would
    // not go down.
    graph.ForgetLocator(level, m_entry_index, IsOversized());
    m_entry_index = GraphIndex(-1);
    // Here MUST_SPLIT only queues the empty cluster for deletion, which SplitPending carries out.
    graph.SetClusterQuality(level, *this, ClusterQuality::MUST_SPLIT);
}

bool SingletonClusterImpl::SplitComponents(TxGraphImpl& graph, int level) noexcept
{
    // Only emptied singletons arrive here, so there is nothing to move. The usage is lowered now,
    // because DeleteCluster does not touch it.
    graph.GetClusterSet(level).m_cluster_usage -= GetMemoryUsage();
    return true;
}

void SingletonClusterImpl::CollectAncestorRefs(const TxGraphImpl& graph, std::span<std::pair<Cluster*, TxPosition>>& requests, std::vector<TxGraph::Ref*>& out) const noexcept
{
    while (!requests.empty() && requests.front().first == this) requests = requests.subspan(1);
    if (Holds()) out.push_back(graph.m_entries[m_entry_index].m_ref);
}

bool SingletonClusterImpl::FillLinearizationRefs(const TxGraphImpl& graph, std::span<TxGraph::Ref*> range, LinearizationIndex start) const noexcept
{
    Assume(start == 0 && range.size() <= 1);
    if (!range.empty()) range[0] = graph.m_entries[m_entry_index].m_ref;
    return true;
}

void SingletonClusterImpl::ChangeFee(TxGraphImpl& graph, int level, TxPosition, int64_t fee) noexcept
{
    // A lone transaction stays optimally ordered at any fee, so the quality is kept and only the
    // cached feerate and the place in the index change.
    m_feerate.fee = fee;
    PublishToEntries(graph, level, false);
}

void SingletonClusterImpl::CheckConsistency(const TxGraphImpl& graph, int level) const noexcept
{
    // An emptied singleton has no entry to compare with.
    if (!Holds()) return;
    const GraphEntry& entry = graph.m_entries[m_entry_index];
    Assert(entry.m_locator[level].cluster == this);
    Assert(entry.m_locator[level].index == 0);
    if (level == 0 && IsAdequate()) {
        Assert(entry.m_main_lin_index == 0);
        Assert(entry.m_main_chunk_feerate == m_feerate);
        Assert(entry.m_main_equal_feerate_chunk_prefix_size == m_feerate.size);
        if (graph.m_main_level.m_pending_removals.empty()) {
            Assert(entry.m_main_chunkindex_iterator != graph.m_main_chunkindex.end());
            Assert(entry.m_main_chunkindex_iterator->m_chunk_count == LIN_NONE);
        }
    }
}

// ---------------------------------------------------------------------------
// The graph.

TxGraphImpl::~TxGraphImpl() noexcept
{
    // Handles may outlive the graph. Clearing their graph pointer turns their later destruction
    // into a no-op instead of a call into a destroyed object.
    for (auto& entry : m_entries) {
        if (entry.m_ref != nullptr) {
            GetRefGraph(*entry.m_ref) = nullptr;
        }
    }
}

// Does the bookkeeping for one transaction that leaves a level; the caller changes the cluster
// itself. When staging removes a transaction that main has, a removed mark must stay behind, or
// LocateTx would fall through to main.
void TxGraphImpl::ForgetLocator(int level, GraphIndex idx, bool oversized) noexcept
{
    GraphEntry& entry = m_entries[idx];
    auto& cs = GetClusterSet(level);
    if (level == 0 || !entry.m_locator[0].IsPresent()) {
        entry.m_locator[level].SetMissing();
    } else {
        entry.m_locator[level].SetRemoved();
        m_staging_level->m_removed_entries.push_back(idx);
    }
    --cs.m_tx_count;
    if (oversized) --cs.m_oversized_tx_count;
    // Staging's counts include what it inherits. A transaction that staging only sees through main
    // is lost there too, so the counts go down. If staging removed it before, it was already
    // subtracted and only the mark goes. A copy in a staging cluster stays.
    if (level == 0 && m_staging_level) {
        Locator& staged = entry.m_locator[1];
        if (staged.IsRemoved()) {
            staged.SetMissing();
        } else if (!staged.IsPresent()) {
            --m_staging_level->m_tx_count;
            if (oversized) --m_staging_level->m_oversized_tx_count;
        }
    }
    if (level == 0) DropChunkEntry(entry);
}

// Order of the main level; returns -1 when a comes first. Higher chunk feerate goes first, then
// the smaller equal-feerate prefix. Within a cluster the linearization decides next, between
// clusters the fallback order and at last the sequence number. Both entries need valid cached
// chunk fields.
int TxGraphImpl::CompareMainEntries(GraphIndex a, GraphIndex b) const noexcept
{
    if (a == b) return 0;
    const GraphEntry& ea = m_entries[a];
    const GraphEntry& eb = m_entries[b];
    // A chunk with fee 300 and size 100 comes before one with fee 400 and size 200, as 3 per unit
    // of size beats 2.
    const auto by_rate = FeeRateCompare(ea.m_main_chunk_feerate, eb.m_main_chunk_feerate);
    if (by_rate != 0) return by_rate > 0 ? -1 : 1;
    // This interleaves equal-feerate chunks of different clusters. Prefix sizes 100 and 300 in one
    // cluster and 200 in another are taken in the order 100, 200, 300.
    if (ea.m_main_equal_feerate_chunk_prefix_size != eb.m_main_equal_feerate_chunk_prefix_size) {
        return ea.m_main_equal_feerate_chunk_prefix_size < eb.m_main_equal_feerate_chunk_prefix_size ? -1 : 1;
    }
    const Cluster* ca = ea.m_locator[0].cluster;
    const Cluster* cb = eb.m_locator[0].cluster;
    if (ca == cb) {
        // Transactions of the same chunk share feerate and prefix size and are told apart here.
        if (ea.m_main_lin_index != eb.m_main_lin_index) return ea.m_main_lin_index < eb.m_main_lin_index ? -1 : 1;
        return 0;
    }
    const int fb = FallbackCompare(ea.m_main_chunk_max_fallback, eb.m_main_chunk_max_fallback);
    if (fb != 0) return fb;
    const auto seq = CompareClusterSeq(ca, cb);
    return seq < 0 ? -1 : seq > 0 ? 1 : 0;
}

void TxGraphImpl::InsertTx(Ref& ref, const FeePerWeight& feerate) noexcept
{
    // The handle must not be attached to a graph, since its graph and index are overwritten below.
    Assume(GetRefGraph(ref) == nullptr);
    const GraphIndex idx = m_entries.size();
    GraphEntry& entry = m_entries.emplace_back();
    entry.m_ref = &ref;
    entry.m_main_chunkindex_iterator = m_main_chunkindex.end();
    GetRefGraph(ref) = this;
    GetRefIndex(ref) = idx;
    auto cluster = std::make_unique<SingletonClusterImpl>(NextSequence());
    cluster->AppendTx(idx, feerate);
    const int level = GetTopLevel();
    auto& cs = GetClusterSet(level);
    // A negative size counts as zero, because the conversion to unsigned would otherwise turn it
    // into a huge one.
    const bool oversized = uint64_t(std::max<int32_t>(feerate.size, 0)) > m_max_cluster_size;
    // A new transaction has no relatives yet, so apart from an oversized one it starts out as
    // optimal.
    Cluster* c = PutCluster(level, std::move(cluster), oversized ? ClusterQuality::OVERSIZED_TX : ClusterQuality::PROVEN_OPTIMAL);
    c->PublishToEntries(*this, level, false);
    cs.m_cluster_usage += c->GetMemoryUsage();
    ++cs.m_tx_count;
    if (oversized) {
        ++cs.m_oversized_tx_count;
        // One oversized transaction settles the answer. The cached grouping is dropped because it
        // does not list the new cluster.
        cs.m_oversized = true;
        cs.m_grouping.reset();
    }
}

// Only queues the removal, and only at the topmost level, so main is unchanged while staging is
// active. The handle stays attached to its entry. An unattached handle or a transaction that is
// not visible at that level is ignored.
void TxGraphImpl::EraseTx(const Ref& ref) noexcept
{
    if (GetRefGraph(ref) == nullptr) return;
    Assume(GetRefGraph(ref) == this);
    const GraphIndex idx = GetRefIndex(ref);
    const int level = GetTopLevel();
    if (LocateTx(idx, level).first == nullptr) return;
    auto& cs = GetClusterSet(level);
    cs.m_pending_removals.push_back(idx);
    cs.m_grouping.reset();
    if (cs.m_oversized == true) cs.m_oversized.reset();
}

void TxGraphImpl::DeclareDependency(const Ref& parent, const Ref& child) noexcept
{
    if (GetRefGraph(parent) == nullptr || GetRefGraph(child) == nullptr) return;
    Assume(GetRefGraph(parent) == this && GetRefGraph(child) == this);
    const GraphIndex p = GetRefIndex(parent), c = GetRefIndex(child);
    // A transaction cannot be its own parent, and CheckLevel asserts that the ends of each queued
    // pair differ.
    if (p == c) return;
    const int level = GetTopLevel();
    if (LocateTx(p, level).first == nullptr || LocateTx(c, level).first == nullptr) return;
    auto& cs = GetClusterSet(level);
    cs.m_pending_dependencies.emplace_back(p, c);
    cs.m_grouping.reset();
    if (cs.m_oversized == false) cs.m_oversized.reset();
}

void TxGraphImpl::ChangeTxFee(const Ref& ref, int64_t fee) noexcept
{
    if (GetRefGraph(ref) == nullptr) return;
    Assume(GetRefGraph(ref) == this);
    const GraphIndex idx = GetRefIndex(ref);
    // A staging copy holds a feerate of its own, so both versions are updated; otherwise the
    // levels would disagree about the fee.
    for (int level = 0; level <= GetTopLevel(); ++level) {
        const Locator& loc = m_entries[idx].m_locator[level];
        if (loc.IsPresent()) loc.cluster->ChangeFee(*this, level, loc.index, fee);
    }
}

// Applies the queued removals from main up to the given level. Main goes first, because a removal
// there also changes what staging inherits.
void TxGraphImpl::FlushRemovals(int up_to) noexcept
{
    for (int level = 0; level <= up_to; ++level) {
        auto& cs = GetClusterSet(level);
        if (cs.m_pending_removals.empty()) continue;
        // Staging must not change main's clusters, so a cluster that is found in main is copied
        // first. For a further queued entry of that cluster LocateTx already finds the copy.
        if (level == 1) {
            for (const GraphIndex idx : cs.m_pending_removals) {
                auto [cluster, found] = LocateTx(idx, 1);
                if (found == 0) {
                    // Improving the cluster before it is copied lets both versions share the work.
                    EnsureAdequate(*cluster, 0);
                    cluster->CloneToStaging(*this);
                }
            }
        }
        auto& queue = cs.m_pending_removals;
        // Puts the entries of one cluster next to each other, so that RemoveTxs can take them in
        // one call.
        std::sort(queue.begin(), queue.end(), [&](GraphIndex a, GraphIndex b) {
            return ClusterSeqLess(m_entries[a].m_locator[level].cluster, m_entries[b].m_locator[level].cluster);
        });
        std::span<const GraphIndex> rest{queue};
        while (!rest.empty()) {
            Cluster* c = m_entries[rest.front()].m_locator[level].cluster;
            // The transaction is already gone from this level, for example because its index was
            // queued twice.
            if (c == nullptr) {
                rest = rest.subspan(1);
            } else {
                // Takes at least the front entry off rest, which is what ends the loop.
                c->RemoveTxs(*this, level, rest);
            }
        }
        queue.clear();
    }
    CompactEntries();
}

// Applies the removals and then splits what they left behind. SplitComponents reports the clusters
// whose contents have moved or vanished, and these are deleted here.
void TxGraphImpl::SplitPending(int up_to) noexcept
{
    FlushRemovals(up_to);
    for (int level = 0; level <= up_to; ++level) {
        auto& cs = GetClusterSet(level);
        for (ClusterQuality q : {ClusterQuality::MUST_SPLIT_FIX, ClusterQuality::MUST_SPLIT}) {
            auto& list = cs.m_clusters[int(q)];
            // New clusters never go into the two lists drained here, and a cluster that is kept
            // moves to another list, so each round shortens the list.
            while (!list.empty()) {
                Cluster* c = list.back().get();
                if (c->SplitComponents(*this, level)) DeleteCluster(level, *c);
            }
        }
    }
}

// Works out which clusters the pending dependencies would join, without joining them, and learns
// from the group totals whether the level is oversized. The clusters are nodes of a union-find
// keyed by sequence number. FlushDependencies then merges by this result, and TrimToLimits cuts
// groups down by it.
void TxGraphImpl::ComputeGrouping(int level) noexcept
{
    auto& cs = GetClusterSet(level);
    if (cs.m_grouping) return;
    SplitPending(level);

    std::vector<std::pair<Cluster*, uint64_t>> candidates;
    std::vector<std::pair<std::pair<GraphIndex, GraphIndex>, uint64_t>> deps;
    // An oversized transaction needs a group even without dependencies, or TrimToLimits would not
    // see it. The lookup at the requested level leaves out those of main that staging has removed.
    for (int l = 0; l <= level; ++l) {
        for (const auto& c : GetClusterSet(l).m_clusters[int(ClusterQuality::OVERSIZED_TX)]) {
            Cluster* found = LocateTx(c->GetClusterEntry(0), level).first;
            if (found != nullptr) candidates.emplace_back(found, found->m_sequence);
        }
    }
    for (const auto& [par, chl] : cs.m_pending_dependencies) {
        Cluster* pc = LocateTx(par, level).first;
        Cluster* cc = LocateTx(chl, level).first;
        // One end was removed after the dependency was declared, so the pair is dropped.
        if (pc == nullptr || cc == nullptr) continue;
        candidates.emplace_back(pc, pc->m_sequence);
        if (cc != pc) candidates.emplace_back(cc, cc->m_sequence);
        deps.emplace_back(std::make_pair(par, chl), cc->m_sequence);
    }
    // The order by sequence is needed for unique, for the binary search in locate and for the
    // joint pass over candidates and deps below.
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::stable_sort(deps.begin(), deps.end(), [](const auto& a, const auto& b) { return a.second < b.second; });

    struct Partition {
        uint64_t sequence;
        Partition* parent;
        uint32_t rank;
    };
    std::vector<Partition> parts;
    // The parts point at each other, so the vector must not reallocate once the parent pointers
    // are set.
    parts.reserve(candidates.size());
    for (const auto& [c, seq] : candidates) parts.push_back({seq, nullptr, 0});
    for (auto& p : parts) p.parent = &p;
    auto locate = [&](uint64_t seq) -> Partition* {
        auto it = std::lower_bound(parts.begin(), parts.end(), seq, [](const Partition& p, uint64_t s) { return p.sequence < s; });
        Assume(it != parts.end() && it->sequence == seq);
        return &*it;
    };
    auto find_root = [](Partition* p) {
        while (p->parent != p) {
            // Path halving: each visited node is linked to its grandparent, which shortens later
            // searches.
            p->parent = p->parent->parent;
            p = p->parent;
        }
        return p;
    };
    auto unite = [&](Partition* a, Partition* b) {
        Partition* ra = find_root(a);
        Partition* rb = find_root(b);
        if (ra == rb) return ra;
        // The tree with the higher rank stays the root, which keeps the trees flat.
        if (ra->rank < rb->rank) {
            ra->parent = rb;
            return rb;
        }
        if (rb->rank < ra->rank) {
            rb->parent = ra;
            return ra;
        }
        rb->parent = ra;
        ++ra->rank;
        return ra;
    };
    Cluster* prev_child = nullptr;
    Partition* prev_result = nullptr;
    for (const auto& [dep, seq] : deps) {
        Cluster* pc = LocateTx(dep.first, level).first;
        Cluster* cc = LocateTx(dep.second, level).first;
        if (pc == cc) continue;
        // The dependencies are sorted by child cluster, so the root from the previous step can
        // stand for the same child again.
        if (cc == prev_child) {
            prev_result = unite(locate(pc->m_sequence), prev_result);
        } else {
            prev_result = unite(locate(pc->m_sequence), locate(cc->m_sequence));
        }
        prev_child = cc;
    }
    // Both lists are sorted by the clusters' own numbers, so one pass can label each dependency
    // with the root of its group. With clusters 3, 5 and 8 and a dependency of a child in 5 on a
    // parent in 3, the roots are 3, 3 and 8, and the dependency gets 3.
    size_t dep_pos = 0;
    for (auto& cand : candidates) {
        const uint64_t own = cand.second;
        const uint64_t rep = find_root(locate(own))->sequence;
        while (dep_pos < deps.size() && deps[dep_pos].second <= own) {
            deps[dep_pos].second = rep;
            ++dep_pos;
        }
    }
    // Done only now, because the pass above still needs the clusters' own numbers.
    for (auto& cand : candidates) cand.second = find_root(locate(cand.second))->sequence;
    // After both sorts the members of a group are contiguous, and the groups stand in the same
    // order in the two lists, which the loop below relies on.
    std::stable_sort(deps.begin(), deps.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.second < b.second; });

    cs.m_grouping = Grouping{};
    // Filled again below from deps, in group order and without the dropped pairs.
    cs.m_pending_dependencies.clear();
    cs.m_oversized = false;
    size_t ci = 0, di = 0;
    while (ci < candidates.size()) {
        const uint64_t rep = candidates[ci].second;
        MergeGroup group{uint32_t(cs.m_grouping->group_clusters.size()), 0, uint32_t(cs.m_pending_dependencies.size()), 0};
        uint64_t count = 0, size = 0;
        while (ci < candidates.size() && candidates[ci].second == rep) {
            cs.m_grouping->group_clusters.push_back(candidates[ci].first);
            count += candidates[ci].first->GetTxCount();
            size += candidates[ci].first->GetTotalTxSize();
            ++group.m_cluster_count;
            ++ci;
        }
        while (di < deps.size() && deps[di].second < rep) ++di;
        while (di < deps.size() && deps[di].second == rep) {
            cs.m_pending_dependencies.push_back(deps[di].first);
            ++group.m_deps_count;
            ++di;
        }
        // The limits apply to the merged cluster. With a limit of 64, clusters of 40 and 30
        // transactions in one group make 70, and the level is oversized although each cluster fits
        // alone.
        if (count > m_max_cluster_count || size > m_max_cluster_size) cs.m_oversized = true;
        cs.m_grouping->groups.push_back(group);
    }
    // Dropping pairs may have emptied the queue that held compaction back.
    CompactEntries();
}

// Joins the clusters of one group. The largest becomes the target, so that the fewest transactions
// move. The usage of all inputs is subtracted first and that of the result added at the end,
// because it changes on the way.
void TxGraphImpl::MergeClusters(int level, std::span<Cluster*> clusters) noexcept
{
    auto& cs = GetClusterSet(level);
    uint32_t total = 0;
    size_t max_i = 0;
    for (size_t i = 0; i < clusters.size(); ++i) {
        cs.m_cluster_usage -= clusters[i]->GetMemoryUsage();
        total += clusters[i]->GetTxCount();
        if (clusters[i]->GetTxCount() > clusters[max_i]->GetTxCount()) max_i = i;
    }
    std::swap(clusters[0], clusters[max_i]);
    Cluster* target = clusters[0];
    std::span<Cluster*> sources = clusters.subspan(1);
    // A singleton cannot grow, so if even the largest is one, a new generic cluster takes them
    // all. Its quality is provisional: AddDependencyPairs sets MUST_FIX right after the merge.
    if (total > target->GetMaxTxCount()) {
        Assert(total >= 2 && total <= 64);
        target = PutCluster(level, std::make_unique<GenericClusterImpl>(NextSequence()), ClusterQuality::PROVEN_OPTIMAL);
        sources = clusters;
    }
    for (Cluster* src : sources) {
        target->Merge(*this, level, *src);
        // From here on the grouping holds pointers to deleted clusters; FlushDependencies replaces
        // it when it is done.
        DeleteCluster(level, *src);
    }
    target->ShrinkToFit();
    cs.m_cluster_usage += target->GetMemoryUsage();
}

// Applies the removals, splits, merges and dependencies that the level still owes. On an oversized
// level nothing is merged and the dependencies stay queued, as a merged cluster could exceed the
// limits.
void TxGraphImpl::FlushDependencies(int level) noexcept
{
    auto& cs = GetClusterSet(level);
    if (cs.m_oversized == true) return;
    ComputeGrouping(level);
    if (cs.m_pending_dependencies.empty() || cs.m_oversized == true) return;
    for (const MergeGroup& group : cs.m_grouping->groups) {
        std::span<Cluster*> clusters{cs.m_grouping->group_clusters.data() + group.m_cluster_offset, group.m_cluster_count};
        if (level == 1) {
            // Main must not change on behalf of staging, so each main cluster in the group is
            // replaced by its copy.
            for (Cluster*& c : clusters) {
                if (c->GetLevel(*this) == 0) {
                    EnsureAdequate(*c, 0);
                    c = c->CloneToStaging(*this);
                }
            }
        }
        if (clusters.size() >= 2) MergeClusters(level, clusters);
        if (group.m_deps_count == 0) continue;
        std::span<std::pair<GraphIndex, GraphIndex>> deps{cs.m_pending_dependencies.data() + group.m_deps_offset, group.m_deps_count};
        // After the merge all ends of the group's dependencies are in one cluster, so one of them
        // leads to it.
        Cluster* target = m_entries[deps.front().second].m_locator[level].cluster;
        target->AddDependencyPairs(*this, level, deps);
    }
    cs.m_pending_dependencies.clear();
    CompactEntries();
    cs.m_grouping = Grouping{};
}

void TxGraphImpl::EnsureAllAdequate(int level) noexcept
{
    FlushDependencies(level);
    auto& cs = GetClusterSet(level);
    if (cs.m_oversized == true) return;
    // At m_acceptable_cost each call makes the cluster at least ADEQUATE and so moves it out of
    // the list, which ends the loops.
    for (ClusterQuality q : {ClusterQuality::MUST_FIX, ClusterQuality::MUST_RELINEARIZE}) {
        auto& list = cs.m_clusters[int(q)];
        while (!list.empty()) list.back()->ImproveLinearization(*this, level, m_acceptable_cost);
    }
}

// Returns true when no work is left at the levels it could treat, and false when the budget ran
// out or a cluster did not improve. Urgent qualities are handled at each level before adequate
// clusters are improved towards optimal.
bool TxGraphImpl::ImproveWithin(uint64_t budget) noexcept
{
    uint64_t used = 0;
    for (ClusterQuality q : {ClusterQuality::MUST_FIX, ClusterQuality::MUST_RELINEARIZE, ClusterQuality::ADEQUATE}) {
        for (int level = GetTopLevel(); level >= 0; --level) {
            if (level == 0 && m_chunkindex_observers > 0) continue;
            FlushDependencies(level);
            auto& cs = GetClusterSet(level);
            if (cs.m_oversized == true) continue;
            auto& list = cs.m_clusters[int(q)];
            while (!list.empty()) {
                if (used >= budget) return false;
                // The random choice keeps one hard cluster from taking the budget of call after
                // call.
                Cluster* c = list[m_random.RandRange(list.size())].get();
                uint64_t allowance = budget - used;
                // The cap spreads the budget, so that clusters become adequate before one of them
                // gets more. With a budget of 1000, 300 used and an acceptable cost of 500, the
                // allowance is min(700, 500) = 500.
                if (q != ClusterQuality::ADEQUATE) allowance = std::min(allowance, m_acceptable_cost);
                const auto [cost, improved] = c->ImproveLinearization(*this, level, allowance);
                used += cost;
                // The cluster is still in the same list, so going on could pick it again without
                // end.
                if (!improved) return false;
            }
        }
    }
    return true;
}

// Deletes the entries of destroyed handles and moves the last entry into each gap. Queued
// removals, dependencies and staging's list of removed entries name entries by index, so nothing
// is renumbered until all of them are empty.
void TxGraphImpl::CompactEntries() noexcept
{
    if (!m_main_level.m_pending_removals.empty() || !m_main_level.m_pending_dependencies.empty()) return;
    if (m_staging_level && (!m_staging_level->m_pending_removals.empty() || !m_staging_level->m_pending_dependencies.empty() ||
                            !m_staging_level->m_removed_entries.empty())) {
        return;
    }
    m_spare_chunk_nodes.clear();
    if (m_unlinked_entries.empty()) return;
    // Highest index first, so that the last entry is either the one to delete or one still in use.
    // With 5 entries and 1 and 4 to delete, 4 is popped and then 3 moves to 1.
    std::sort(m_unlinked_entries.begin(), m_unlinked_entries.end(), std::greater<>());
    std::vector<Cluster*> touched;
    for (const GraphIndex idx : m_unlinked_entries) {
        const GraphIndex last = m_entries.size() - 1;
        if (idx != last) {
            std::swap(m_entries[idx], m_entries[last]);
            GraphEntry& moved = m_entries[idx];
            // The index of a moved entry is also stored in its handle, in its chunk element and in
            // its cluster at each level; all of them have to follow.
            if (moved.m_ref != nullptr) GetRefIndex(*moved.m_ref) = idx;
            if (moved.m_main_chunkindex_iterator != m_main_chunkindex.end()) moved.m_main_chunkindex_iterator->m_last_tx = idx;
            for (int level = 0; level < 2; ++level) {
                const Locator& loc = moved.m_locator[level];
                if (!loc.IsPresent()) continue;
                loc.cluster->SetGraphIndex(loc.index, idx);
                // Only main clusters cache an entry index in the entries, so only these need to be
                // published again.
                if (level == 0) touched.push_back(loc.cluster);
            }
        }
        m_entries.pop_back();
    }
    std::sort(touched.begin(), touched.end(), ClusterSeqLess);
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (Cluster* c : touched) c->PublishToEntries(*this, 0, true);
    m_unlinked_entries.clear();
}

// Finds the main clusters that staging changes, which are the ones ApplyStaging deletes. Sorting
// by sequence number makes duplicates adjacent for unique.
std::vector<Cluster*> TxGraphImpl::CollectReplacedMainClusters() noexcept
{
    std::vector<Cluster*> ret;
    if (!m_staging_level) return ret;
    // A main cluster whose transactions were all removed has no counterpart left in staging, so it
    // is found only through the removed entries.
    for (const GraphIndex idx : m_staging_level->m_removed_entries) {
        Cluster* c = m_entries[idx].m_locator[0].cluster;
        if (c != nullptr) ret.push_back(c);
    }
    for (const auto& list : m_staging_level->m_clusters) {
        for (const auto& c : list) c->CollectMainClusters(*this, ret);
    }
    std::sort(ret.begin(), ret.end(), ClusterSeqLess);
    ret.erase(std::unique(ret.begin(), ret.end()), ret.end());
    return ret;
}

// Main's removals are settled first, and its dependencies too unless it is oversized, so staging
// starts with an empty removal queue. Dependencies that an oversized main could not apply are
// copied, and removals in staging may make room for them.
void TxGraphImpl::BeginStaging() noexcept
{
    Assume(!m_staging_level);
    SplitPending(0);
    FlushDependencies(0);
    m_staging_level.emplace();
    ClusterSet& s = *m_staging_level;
    s.m_tx_count = m_main_level.m_tx_count;
    s.m_oversized_tx_count = m_main_level.m_oversized_tx_count;
    s.m_pending_dependencies = m_main_level.m_pending_dependencies;
    s.m_grouping = m_main_level.m_grouping;
    s.m_oversized = m_main_level.m_oversized;
}

void TxGraphImpl::DiscardStaging() noexcept
{
    Assume(m_staging_level);
    for (const GraphIndex idx : m_staging_level->m_removed_entries) m_entries[idx].m_locator[1].SetMissing();
    for (auto& list : m_staging_level->m_clusters) {
        for (auto& c : list) c->MarkStagingMissing(*this);
    }
    m_staging_level.reset();
    // Staging's queues and its removed list are gone, so deletions that waited for them may go
    // ahead.
    CompactEntries();
    // A handle destroyed while staging was active reset main's grouping but left its oversized
    // answer alone. That answer may be outdated, so it is settled here if possible and otherwise
    // marked as unknown.
    if (!m_main_level.m_grouping) {
        if (m_main_level.m_pending_removals.empty() && m_main_level.m_oversized_tx_count > 0) {
            m_main_level.m_oversized = true;
        } else {
            m_main_level.m_oversized.reset();
        }
    }
}

// Makes staging the new main level. Requires a staging level and no live block builder, because
// clusters and chunk index elements are replaced.
void TxGraphImpl::ApplyStaging() noexcept
{
    Assume(m_staging_level && m_chunkindex_observers == 0);
    // Main's removal queue is overwritten further down, so its removals must be applied now or
    // they would be lost.
    FlushRemovals(1);
    // The old versions must go before the staging clusters move in, because both use the level 0
    // locators of the same transactions.
    for (Cluster* c : CollectReplacedMainClusters()) {
        c->RemoveAll(*this, 0);
        DeleteCluster(0, *c);
    }
    for (const GraphIndex idx : m_staging_level->m_removed_entries) m_entries[idx].m_locator[1].SetMissing();
    for (auto& list : m_staging_level->m_clusters) {
        while (!list.empty()) list.back()->PromoteToMain(*this);
    }
    ClusterSet& s = *m_staging_level;
    // Staging started from main's state, so its queues and counts replace those of main. The
    // cluster usage is not copied, since RemoveAll and PromoteToMain have already adjusted it.
    m_main_level.m_pending_dependencies = std::move(s.m_pending_dependencies);
    m_main_level.m_pending_removals = std::move(s.m_pending_removals);
    m_main_level.m_grouping = std::move(s.m_grouping);
    m_main_level.m_oversized = s.m_oversized;
    m_main_level.m_tx_count = s.m_tx_count;
    m_main_level.m_oversized_tx_count = s.m_oversized_tx_count;
    m_staging_level.reset();
    CompactEntries();
}

void TxGraphImpl::ReleaseRef(GraphIndex idx) noexcept
{
    GraphEntry& entry = m_entries[idx];
    // The whole cluster leaves the index before the handle is lost, because comparing its chunks
    // with others may read that handle through the fallback order.
    if (entry.m_locator[0].IsPresent()) entry.m_locator[0].cluster->ClearChunkEntries(*this);
    entry.m_ref = nullptr;
    bool exists = false, anywhere = false;
    const int top = GetTopLevel();
    // Follows the visibility upwards: present turns it on, removed turns it off, and missing in
    // staging keeps main's answer. The removal is queued at each level where the transaction is
    // visible.
    for (int level = 0; level <= top; ++level) {
        const Locator& loc = entry.m_locator[level];
        if (loc.IsPresent()) {
            exists = true;
        } else if (loc.IsRemoved()) {
            exists = false;
        }
        if (!exists) continue;
        anywhere = true;
        auto& cs = GetClusterSet(level);
        cs.m_pending_removals.push_back(idx);
        cs.m_grouping.reset();
        // For main below an active staging level the old answer is kept, and DiscardStaging looks
        // at it again.
        if (level == top && cs.m_oversized == true) cs.m_oversized.reset();
    }
    m_unlinked_entries.push_back(idx);
    // With a queued removal, compaction comes with a later flush. Without one the entry may be
    // deletable at once.
    if (!anywhere) CompactEntries();
}

bool TxGraphImpl::IsOversized(Level level_sel) noexcept
{
    const int level = GetSpecifiedLevel(level_sel);
    auto& cs = GetClusterSet(level);
    if (cs.m_oversized.has_value()) return *cs.m_oversized;
    // Goes from cheap to costly: once the removals are applied, a single transaction above the
    // size limit settles the answer, and only without one are the groups worked out.
    FlushRemovals(level);
    if (cs.m_oversized_tx_count > 0) {
        cs.m_oversized = true;
        return true;
    }
    ComputeGrouping(level);
    return *cs.m_oversized;
}

bool TxGraphImpl::ContainsTx(const Ref& ref, Level level_sel) noexcept
{
    if (GetRefGraph(ref) == nullptr) return false;
    const int level = GetSpecifiedLevel(level_sel);
    FlushRemovals(level);
    // The index is read after the flush, because the flush may renumber the entries.
    return LocateTx(GetRefIndex(ref), level).first != nullptr;
}

FeePerWeight TxGraphImpl::TxFeerate(const Ref& ref) noexcept
{
    if (GetRefGraph(ref) == nullptr) return {};
    const GraphIndex idx = GetRefIndex(ref);
    for (int level = 0; level <= GetTopLevel(); ++level) {
        FlushRemovals(level);
        const Locator& loc = m_entries[idx].m_locator[level];
        if (loc.IsPresent()) return loc.cluster->GetTxFeerate(loc.index);
    }
    return {};
}

FeePerWeight TxGraphImpl::MainChunkFeerate(const Ref& ref) noexcept
{
    if (GetRefGraph(ref) == nullptr) return {};
    // A chunk depends on the complete cluster, so merges come first. After that only the cluster
    // asked about is made adequate, which also refreshes the cached feerate returned below.
    FlushDependencies(0);
    const GraphEntry& entry = m_entries[GetRefIndex(ref)];
    if (!entry.m_locator[0].IsPresent()) return {};
    EnsureAdequate(*entry.m_locator[0].cluster, 0);
    return entry.m_main_chunk_feerate;
}

// Returns the transactions in linearization order. A query at the topmost level may find the
// cluster in main, so it is improved at the level where it was found.
std::vector<TxGraph::Ref*> TxGraphImpl::ClusterTxs(const Ref& ref, Level level_sel) noexcept
{
    if (GetRefGraph(ref) == nullptr) return {};
    const int level = GetSpecifiedLevel(level_sel);
    FlushDependencies(level);
    auto [cluster, found] = LocateTx(GetRefIndex(ref), level);
    if (cluster == nullptr) return {};
    EnsureAdequate(*cluster, found);
    std::vector<Ref*> ret(cluster->GetTxCount());
    cluster->FillLinearizationRefs(*this, ret, 0);
    return ret;
}

std::vector<TxGraph::Ref*> TxGraphImpl::AncestorsOf(const Ref& ref, Level level) noexcept
{
    return AncestorsOfAll({&ref}, level);
}

std::vector<TxGraph::Ref*> TxGraphImpl::DescendantsOf(const Ref& ref, Level level) noexcept
{
    return DescendantsOfAll({&ref}, level);
}

template <bool ANCESTORS>
std::vector<TxGraph::Ref*> TxGraphImpl::RelativesOfAll(const std::vector<const Ref*>& refs, Level level_sel) noexcept
{
    const int level = GetSpecifiedLevel(level_sel);
    FlushDependencies(level);
    std::vector<std::pair<Cluster*, TxPosition>> requests;
    for (const Ref* ref : refs) {
        if (ref == nullptr || GetRefGraph(*ref) == nullptr) continue;
        const GraphIndex idx = GetRefIndex(*ref);
        auto [cluster, found] = LocateTx(idx, level);
        if (cluster != nullptr) requests.emplace_back(cluster, m_entries[idx].m_locator[found].index);
    }
    // Groups the requests by cluster, so that each cluster answers all of its own in one call and
    // reports a shared relative once.
    std::sort(requests.begin(), requests.end(), [](const auto& a, const auto& b) { return ClusterSeqLess(a.first, b.first); });
    std::vector<Ref*> ret;
    std::span<std::pair<Cluster*, TxPosition>> rest{requests};
    while (!rest.empty()) {
        Cluster* c = rest.front().first;
        if constexpr (ANCESTORS) {
            c->CollectAncestorRefs(*this, rest, ret);
        } else {
            c->CollectDescendantRefs(*this, rest, ret);
        }
    }
    return ret;
}

std::vector<TxGraph::Ref*> TxGraphImpl::AncestorsOfAll(const std::vector<const Ref*>& refs, Level level) noexcept
{
    return RelativesOfAll<true>(refs, level);
}

std::vector<TxGraph::Ref*> TxGraphImpl::DescendantsOfAll(const std::vector<const Ref*>& refs, Level level) noexcept
{
    return RelativesOfAll<false>(refs, level);
}

GraphIndex TxGraphImpl::TxCount(Level level_sel) noexcept
{
    const int level = GetSpecifiedLevel(level_sel);
    // The count goes down when a removal is applied and not when it is queued, hence the flush.
    FlushRemovals(level);
    return GetClusterSet(level).m_tx_count;
}

std::strong_ordering TxGraphImpl::CompareInMainOrder(const Ref& a, const Ref& b) noexcept
{
    FlushDependencies(0);
    const GraphIndex ia = GetRefIndex(a), ib = GetRefIndex(b);
    Cluster* ca = m_entries[ia].m_locator[0].cluster;
    Cluster* cb = m_entries[ib].m_locator[0].cluster;
    // Both transactions must be in main, as the order is defined only there.
    Assume(ca != nullptr && cb != nullptr);
    // CompareMainEntries reads cached chunk fields, which are up to date only for adequate
    // clusters.
    EnsureAdequate(*ca, 0);
    EnsureAdequate(*cb, 0);
    return CompareMainEntries(ia, ib) <=> 0;
}

GraphIndex TxGraphImpl::CountClustersOf(const std::vector<const Ref*>& refs, Level level_sel) noexcept
{
    const int level = GetSpecifiedLevel(level_sel);
    FlushDependencies(level);
    std::vector<Cluster*> clusters;
    for (const Ref* ref : refs) {
        if (ref == nullptr || GetRefGraph(*ref) == nullptr) continue;
        Cluster* c = LocateTx(GetRefIndex(*ref), level).first;
        if (c != nullptr) clusters.push_back(c);
    }
    std::sort(clusters.begin(), clusters.end(), ClusterSeqLess);
    // After sorting, equal clusters are adjacent and count once: clusters 3, 3 and 7 give 2.
    return std::unique(clusters.begin(), clusters.end()) - clusters.begin();
}

// Returns the chunk feerates of main and of staging, best first, limited to the clusters in which
// the levels differ. Clusters that staging did not touch would add the same to both lists.
// Requires a staging level.
std::pair<std::vector<FeeSizePair>, std::vector<FeeSizePair>> TxGraphImpl::ReplacementDiagrams() noexcept
{
    Assume(m_staging_level);
    EnsureAllAdequate(0);
    EnsureAllAdequate(1);
    std::vector<FeeSizePair> main_rates, staging_rates;
    for (Cluster* c : CollectReplacedMainClusters()) c->CollectChunkFeerates(main_rates);
    for (const auto& list : m_staging_level->m_clusters) {
        for (const auto& c : list) c->CollectChunkFeerates(staging_rates);
    }
    const auto best_first = [](const FeeSizePair& a, const FeeSizePair& b) { return a > b; };
    std::sort(main_rates.begin(), main_rates.end(), best_first);
    std::sort(staging_rates.begin(), staging_rates.end(), best_first);
    return {std::move(main_rates), std::move(staging_rates)};
}

std::unique_ptr<TxGraph::BlockBuilder> TxGraphImpl::MakeBlockBuilder() noexcept
{
    // The builder sees only chunks that are in the index, and those of clusters that are not
    // adequate are missing there.
    EnsureAllAdequate(0);
    return std::make_unique<BlockBuilderImpl>(*this);
}

std::pair<std::vector<TxGraph::Ref*>, FeePerWeight> TxGraphImpl::WorstMainChunk() noexcept
{
    EnsureAllAdequate(0);
    if (m_main_chunkindex.empty()) return {{}, {}};
    // The index runs from best to worst, so the last element is the worst chunk.
    const ChunkData& data = *std::prev(m_main_chunkindex.end());
    const GraphEntry& last = m_entries[data.m_last_tx];
    std::vector<Ref*> ret;
    if (data.m_chunk_count == LIN_NONE || data.m_chunk_count == 1) {
        ret.push_back(last.m_ref);
    } else {
        ret.resize(data.m_chunk_count);
        last.m_locator[0].cluster->FillLinearizationRefs(*this, ret, last.m_main_lin_index + 1 - data.m_chunk_count);
        // Reversed, so that a transaction comes before its ancestors.
        std::reverse(ret.begin(), ret.end());
    }
    return {std::move(ret), last.m_main_chunk_feerate};
}

size_t TxGraphImpl::MainMemoryUsage() noexcept
{
    // Queued work would leave the counters behind the final state, so it is done first. For a main
    // level with one lone transaction the sum is 72 for the cluster, 80 for the transaction and 64
    // for its chunk, 216 in total.
    SplitPending(0);
    FlushDependencies(0);
    return m_main_level.m_cluster_usage + 80 * size_t{m_main_level.m_tx_count} + 64 * m_main_chunkindex.size();
}

// Picks transactions to remove until each group fits the limits, queues their removal and returns
// their handles. Within an oversized group it accepts transactions greedily by chunk feerate,
// ancestors first, while a union-find tracks the count and size of the clusters that would form.
std::vector<TxGraph::Ref*> TxGraphImpl::TrimToLimits() noexcept
{
    const int level = GetTopLevel();
    auto& cs = GetClusterSet(level);
    std::vector<Ref*> ret;
    if (cs.m_oversized == false) return ret;
    ComputeGrouping(level);
    if (cs.m_oversized == false) return ret;

    std::vector<TrimRecord> records;
    std::vector<std::pair<GraphIndex, GraphIndex>> deps_by_child, deps_by_parent;
    for (const MergeGroup& group : cs.m_grouping->groups) {
        records.clear();
        deps_by_child.clear();
        uint64_t size = 0;
        for (uint32_t i = 0; i < group.m_cluster_count; ++i) {
            Cluster* c = cs.m_grouping->group_clusters[group.m_cluster_offset + i];
            EnsureAdequate(*c, c->GetLevel(*this));
            size += c->CollectTrimData(records, deps_by_child);
        }
        if (records.size() <= m_max_cluster_count && size <= m_max_cluster_size) continue;
        // The binary search in find needs this order, and so does the joint walk over the
        // dependency arrays below.
        std::sort(records.begin(), records.end(), [](const TrimRecord& a, const TrimRecord& b) { return a.m_index < b.m_index; });
        // The pending dependencies link the chains that CollectTrimData produced for the separate
        // clusters.
        for (uint32_t i = 0; i < group.m_deps_count; ++i) deps_by_child.push_back(cs.m_pending_dependencies[group.m_deps_offset + i]);
        std::sort(deps_by_child.begin(), deps_by_child.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        deps_by_parent = deps_by_child;
        std::sort(deps_by_parent.begin(), deps_by_parent.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        auto find = [&](GraphIndex idx) -> TrimRecord* {
            auto it = std::lower_bound(records.begin(), records.end(), idx, [](const TrimRecord& r, GraphIndex i) { return r.m_index < i; });
            Assume(it != records.end() && it->m_index == idx);
            return &*it;
        };
        std::vector<TrimRecord*> heap;
        size_t ci = 0, pi = 0;
        for (auto& r : records) {
            // The records and both dependency arrays are sorted by entry index, so a single walk
            // gives each record its range of parents and its range of children.
            r.m_parent_offset = ci;
            while (ci < deps_by_child.size() && deps_by_child[ci].second == r.m_index) ++ci;
            r.m_parent_count = ci - r.m_parent_offset;
            r.m_deps_left = r.m_parent_count;
            r.m_children_offset = pi;
            while (pi < deps_by_parent.size() && deps_by_parent[pi].first == r.m_index) ++pi;
            r.m_children_count = pi - r.m_children_offset;
            // A transaction above the size limit could not be accepted in any case, so it is not
            // even tried.
            if (r.m_deps_left == 0 && r.m_tx_size <= m_max_cluster_size) heap.push_back(&r);
        }
        // Max-heap: higher chunk feerate, then the smaller chunk, first.
        const auto worse = [](const TrimRecord* a, const TrimRecord* b) {
            const auto cmp = FeeRateCompare(a->m_chunk_feerate, b->m_chunk_feerate);
            if (cmp != 0) return cmp < 0;
            return a->m_chunk_feerate.size > b->m_chunk_feerate.size;
        };
        std::make_heap(heap.begin(), heap.end(), worse);
        auto find_root = [](TrimRecord* r) {
            while (r->m_uf_parent != r) {
                r->m_uf_parent = r->m_uf_parent->m_uf_parent;
                r = r->m_uf_parent;
            }
            return r;
        };
        std::vector<TrimRecord*> roots;
        while (!heap.empty()) {
            std::pop_heap(heap.begin(), heap.end(), worse);
            TrimRecord* r = heap.back();
            heap.pop_back();
            r->m_uf_parent = r;
            r->m_uf_count = 1;
            r->m_uf_size = r->m_tx_size;
            roots.clear();
            for (uint32_t i = 0; i < r->m_parent_count; ++i) {
                // All parents were accepted before, so each has a root. Parents in the same set
                // share a root, which must be counted only once.
                TrimRecord* root = find_root(find(deps_by_child[r->m_parent_offset + i].first));
                if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
            }
            uint64_t count = 1, total = r->m_tx_size;
            for (TrimRecord* root : roots) {
                count += root->m_uf_count;
                total += root->m_uf_size;
            }
            // When r is rejected, its children keep a nonzero m_deps_left and are dropped with it.
            // With a limit of 64, parents in sets of 40 and 24 transactions would give 1 + 40 + 24
            // = 65.
            if (count > m_max_cluster_count || total > m_max_cluster_size) continue;
            TrimRecord* cur = r;
            for (TrimRecord* root : roots) {
                TrimRecord* keep = root;
                TrimRecord* attach = cur;
                // The larger set stays the root and takes in the totals of the other, so the final
                // root holds the sums for all of them.
                if (cur->m_uf_count > root->m_uf_count) std::swap(keep, attach);
                attach->m_uf_parent = keep;
                keep->m_uf_count += attach->m_uf_count;
                keep->m_uf_size += attach->m_uf_size;
                cur = keep;
            }
            // Marks r as accepted. Zero would not do, because a rejected candidate stays at zero
            // too.
            r->m_deps_left = uint32_t(-1);
            for (uint32_t i = 0; i < r->m_children_count; ++i) {
                TrimRecord* child = find(deps_by_parent[r->m_children_offset + i].second);
                // A dependency that is listed twice was counted twice in m_parent_count and is
                // subtracted twice here, so the counter still reaches zero.
                if (--child->m_deps_left == 0) {
                    heap.push_back(child);
                    std::push_heap(heap.begin(), heap.end(), worse);
                }
            }
        }
        for (auto& r : records) {
            // The records that remain were rejected, wait for a rejected ancestor or belong to a
            // dependency cycle.
            if (r.m_deps_left == uint32_t(-1)) continue;
            ret.push_back(m_entries[r.m_index].m_ref);
            cs.m_pending_removals.push_back(r.m_index);
        }
    }
    // What is left fits, so the answer is known, but the groups must be computed anew without the
    // removed transactions. Pending dependencies on these are dropped by ComputeGrouping.
    cs.m_grouping.reset();
    cs.m_oversized = false;
    return ret;
}

// Asserts the rules of one level and collects its sequence numbers, so that the caller can test
// that they are unique across both levels.
void TxGraphImpl::CheckLevel(int level, std::vector<uint64_t>& sequences) const noexcept
{
    const ClusterSet& cs = GetClusterSet(level);
    size_t usage = 0;
    for (int q = 0; q < NUM_QUALITIES; ++q) {
        for (size_t i = 0; i < cs.m_clusters[q].size(); ++i) {
            const Cluster& c = *cs.m_clusters[q][i];
            Assert(int(c.m_quality) == q);
            Assert(c.m_setindex == i);
            Assert(c.m_sequence < m_next_sequence_counter);
            sequences.push_back(c.m_sequence);
            usage += c.GetMemoryUsage();
            // An emptied cluster waiting for deletion has no entry through which GetLevel could
            // find its level.
            if (c.GetTxCount() == 0) continue;
            Assert(c.GetLevel(*this) == level);
            Assert(c.GetTxCount() <= m_max_cluster_count);
            Assert(c.GetTxCount() <= c.GetMaxTxCount());
            if (!c.MustSplit()) Assert(c.GetTxCount() >= c.GetMinIntendedTxCount());
            if (c.IsOversized()) {
                Assert(c.GetTxCount() == 1);
            } else {
                Assert(c.GetTotalTxSize() <= m_max_cluster_size);
            }
            for (TxPosition p = 0; p < c.GetPositionRange(); ++p) {
                const GraphIndex idx = c.GetClusterEntry(p);
                // A hole in the positions, as removals leave it until the split.
                if (idx == GraphIndex(-1)) continue;
                Assert(idx < m_entries.size());
            }
            c.CheckConsistency(*this, level);
        }
    }
    // Fails when a change of capacity was not booked in m_cluster_usage.
    Assert(cs.m_cluster_usage == usage);
    for (const GraphIndex idx : cs.m_pending_removals) Assert(idx < m_entries.size());
    for (const auto& [p, c] : cs.m_pending_dependencies) {
        Assert(p < m_entries.size() && c < m_entries.size());
        Assert(p != c);
    }
}

// Asserts the rules without flushing anything, so states with queued work have to pass as well.
void TxGraphImpl::CheckConsistency() noexcept
{
    std::vector<GraphIndex> expected_unlinked;
    size_t chunk_records = 0;
    for (GraphIndex idx = 0; idx < m_entries.size(); ++idx) {
        const GraphEntry& entry = m_entries[idx];
        if (entry.m_ref == nullptr) {
            expected_unlinked.push_back(idx);
        } else {
            Assert(GetRefGraph(*entry.m_ref) == this);
            Assert(GetRefIndex(*entry.m_ref) == idx);
        }
        for (int level = 0; level < 2; ++level) {
            const Locator& locator = entry.m_locator[level];
            Assert(locator.IsMissing() + locator.IsRemoved() + locator.IsPresent() == 1);
            if (locator.IsPresent()) {
                Assert(level <= GetTopLevel());
                Assert(locator.cluster->GetClusterEntry(locator.index) == idx);
            }
            if (locator.IsRemoved()) {
                Assert(level == 1 && m_staging_level);
                // A removed mark has a meaning only over a transaction that main has. When main
                // loses it, ForgetLocator turns the mark into missing.
                Assert(entry.m_locator[0].IsPresent());
                const auto& removed = m_staging_level->m_removed_entries;
                Assert(std::find(removed.begin(), removed.end(), idx) != removed.end());
            }
        }
        if (entry.m_main_chunkindex_iterator != m_main_chunkindex.end()) {
            Assert(entry.m_locator[0].IsPresent());
            Assert(entry.m_main_chunkindex_iterator->m_last_tx == idx);
            ++chunk_records;
        }
    }
    // The entries reach one element each, so equal numbers show that the index holds no element
    // without an entry.
    Assert(chunk_records == m_main_chunkindex.size());
    std::vector<GraphIndex> actual_unlinked = m_unlinked_entries;
    std::sort(actual_unlinked.begin(), actual_unlinked.end());
    Assert(actual_unlinked == expected_unlinked);
    FeePerWeight last_chunk_feerate;
    bool first = true;
    for (const ChunkData& chunk : m_main_chunkindex) {
        const FeePerWeight& chunk_feerate = m_entries[chunk.m_last_tx].m_main_chunk_feerate;
        // Checks the feerates only; equal ones may follow each other.
        if (!first) Assert(FeeRateCompare(last_chunk_feerate, chunk_feerate) >= 0);
        last_chunk_feerate = chunk_feerate;
        first = false;
    }
    std::vector<uint64_t> sequences;
    CheckLevel(0, sequences);
    if (m_staging_level) {
        Assert(m_main_level.m_oversized.has_value());
        CheckLevel(1, sequences);
    }
    std::sort(sequences.begin(), sequences.end());
    Assert(std::adjacent_find(sequences.begin(), sequences.end()) == sequences.end());
    bool queued = !m_main_level.m_pending_removals.empty() || !m_main_level.m_pending_dependencies.empty();
    if (m_staging_level) {
        queued = queued || !m_staging_level->m_pending_removals.empty() || !m_staging_level->m_pending_dependencies.empty() ||
                 !m_staging_level->m_removed_entries.empty();
    }
    // Only queued work may hold compaction back, so without any no entry of a destroyed handle can
    // be left.
    if (!queued) Assert(m_unlinked_entries.empty());
}

} // namespace

// Destroying a handle queues the removal of its transaction at each level where it is visible. A
// handle that was moved from, or whose graph is gone, has a null graph and does nothing.
TxGraph::Ref::~Ref()
{
    if (m_graph != nullptr) m_graph->ReleaseRef(m_index);
}

// The entry has to point to the new object from now on. Clearing other keeps its destructor from
// releasing the transaction.
TxGraph::Ref::Ref(Ref&& other) noexcept
{
    if (other.m_graph != nullptr) {
        other.m_graph->MoveRef(other.m_index, *this);
        m_graph = other.m_graph;
        m_index = other.m_index;
        other.m_graph = nullptr;
        other.m_index = GraphIndex(-1);
    }
}

// The constructor expects max_cluster_count to be from 1 to 64; the value is not clamped here.
std::unique_ptr<TxGraph> MakeTxGraph(unsigned max_cluster_count, uint64_t max_cluster_size, uint64_t acceptable_cost,
                                     TxGraphFallbackOrder fallback_order) noexcept
{
    return std::make_unique<TxGraphImpl>(max_cluster_count, max_cluster_size, acceptable_cost, std::move(fallback_order));
}
