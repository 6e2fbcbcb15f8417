// TxGraph: the mempool's transactions with their fees, sizes and
// dependencies, partitioned into clusters (connected groups of at most 64
// transactions, within a count and a size limit), each with a linearization
// whose chunks give the mining order of the whole pool.
//
// Users name transactions through TxGraph::Ref handles (the pool entry
// derives from it). Mutations only queue work; queries, and the pool's
// explicit ImproveWithin budget, carry it out. An optional staging level
// holds a copy-on-write proposal over main that can be inspected and then
// applied or discarded.
//
// Preconditions (the pool keeps them): handles are empty or linked to this
// graph; dependencies go from an existing transaction to one that spends it;
// the cluster, ancestor, descendant, chunk and mining-order queries are asked
// only of levels that are not oversized; while a block builder exists main
// is not changed. Nothing throws.
//
// Not thread-safe: the pool's lock guards every call.
#ifndef VELTRIX_TXGRAPH_H
#define VELTRIX_TXGRAPH_H

#include <policy/feerate.h>
#include <util/feefrac.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class TxGraph
{
public:
    // Index into the graph's entry table; -1 is none.
    using GraphIndex = uint32_t;

    // TOPMOST: staging when it exists, else main. MAIN: always main.
    enum class Level {
        TOPMOST = 0,
        MAIN = 1,
    };

    // A handle naming one transaction of a graph. Not copyable; moving it
    // carries the link along. A handle may outlive its graph (it is then
    // emptied) and its transaction (it stays linked until destroyed).
    class Ref
    {
        TxGraph* m_graph{nullptr};
        GraphIndex m_index{GraphIndex(-1)};
        friend class TxGraph;

    public:
        Ref() noexcept = default;
        virtual ~Ref();
        Ref(Ref&& other) noexcept;
        Ref& operator=(Ref&&) = delete;
        Ref(const Ref&) = delete;
        Ref& operator=(const Ref&) = delete;
    };

    // Walks the main chunks best first. The graph must not change while a
    // builder exists.
    class BlockBuilder
    {
    public:
        virtual ~BlockBuilder() = default;
        // The current chunk (parents before children) and its feerate, or
        // nothing at the end.
        virtual std::optional<std::pair<std::vector<Ref*>, FeePerWeight>> GetCurrentChunk() noexcept = 0;
        // Takes the current chunk and moves on.
        virtual void Include() noexcept = 0;
        // Leaves the current chunk and everything of its cluster after it.
        virtual void Skip() noexcept = 0;
    };

    virtual ~TxGraph() = default;

    // Adds a transaction at the top level and links the (empty) handle.
    virtual void InsertTx(Ref& ref, const FeePerWeight& feerate) noexcept = 0;
    // Queues the removal of the transaction at the top level.
    virtual void EraseTx(const Ref& ref) noexcept = 0;
    // Queues a dependency of child on parent at the top level.
    virtual void DeclareDependency(const Ref& parent, const Ref& child) noexcept = 0;
    // Sets the fee at every level where the transaction is present.
    virtual void ChangeTxFee(const Ref& ref, int64_t fee) noexcept = 0;
    // Spends up to budget work units on relinearizing; true when nothing
    // is left to improve at the levels visited.
    virtual bool ImproveWithin(uint64_t budget) noexcept = 0;

    virtual void BeginStaging() noexcept = 0;
    virtual void DiscardStaging() noexcept = 0;
    virtual void ApplyStaging() noexcept = 0;
    virtual bool StagingActive() const noexcept = 0;

    // Whether a cluster at the level would exceed a limit.
    virtual bool IsOversized(Level level) noexcept = 0;
    virtual bool ContainsTx(const Ref& ref, Level level) noexcept = 0;
    virtual FeePerWeight TxFeerate(const Ref& ref) noexcept = 0;
    virtual FeePerWeight MainChunkFeerate(const Ref& ref) noexcept = 0;
    // The transaction's cluster in linearization order.
    virtual std::vector<Ref*> ClusterTxs(const Ref& ref, Level level) noexcept = 0;
    // Ancestors / descendants, the transaction itself included.
    virtual std::vector<Ref*> AncestorsOf(const Ref& ref, Level level) noexcept = 0;
    virtual std::vector<Ref*> DescendantsOf(const Ref& ref, Level level) noexcept = 0;
    virtual std::vector<Ref*> AncestorsOfAll(const std::vector<const Ref*>& refs, Level level) noexcept = 0;
    virtual std::vector<Ref*> DescendantsOfAll(const std::vector<const Ref*>& refs, Level level) noexcept = 0;
    virtual GraphIndex TxCount(Level level) noexcept = 0;
    // The mining order of two main transactions: negative when a first.
    virtual std::strong_ordering CompareInMainOrder(const Ref& a, const Ref& b) noexcept = 0;
    virtual GraphIndex CountClustersOf(const std::vector<const Ref*>& refs, Level level) noexcept = 0;
    // Chunk feerates of the main clusters staging replaces and of the
    // staging clusters, each best first.
    virtual std::pair<std::vector<FeeSizePair>, std::vector<FeeSizePair>> ReplacementDiagrams() noexcept = 0;
    // Queues removal of the worst transactions until the top level fits
    // the limits; returns them (unordered).
    virtual std::vector<Ref*> TrimToLimits() noexcept = 0;
    virtual std::unique_ptr<BlockBuilder> MakeBlockBuilder() noexcept = 0;
    // The last chunk of the mining order (children first) and its feerate.
    virtual std::pair<std::vector<Ref*>, FeePerWeight> WorstMainChunk() noexcept = 0;
    // Approximate bytes used by the main level.
    virtual size_t MainMemoryUsage() noexcept = 0;
    // Asserts every invariant.
    virtual void CheckConsistency() noexcept = 0;

protected:
    static TxGraph*& GetRefGraph(Ref& ref) noexcept { return ref.m_graph; }
    static TxGraph* GetRefGraph(const Ref& ref) noexcept { return ref.m_graph; }
    static GraphIndex& GetRefIndex(Ref& ref) noexcept { return ref.m_index; }
    static GraphIndex GetRefIndex(const Ref& ref) noexcept { return ref.m_index; }
    // A handle moved to a new address / was destroyed.
    virtual void MoveRef(GraphIndex index, Ref& ref) noexcept = 0;
    virtual void ReleaseRef(GraphIndex index) noexcept = 0;
};

// The tie-break of the mining order: a total three-way order of handles.
using TxGraphFallbackOrder = std::function<std::strong_ordering(const TxGraph::Ref&, const TxGraph::Ref&)>;

std::unique_ptr<TxGraph> MakeTxGraph(unsigned max_cluster_count, uint64_t max_cluster_size, uint64_t acceptable_cost,
                                     TxGraphFallbackOrder fallback_order) noexcept;

#endif // VELTRIX_TXGRAPH_H
