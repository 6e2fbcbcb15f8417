// The machinery every cluster of the transaction graph carries: the position
// set type, the cluster's dependency graph, linearizations and their chunks,
// the post-processing pass, and the spanning-forest linearizer that finds a
// good (often provably optimal) linearization within a budget of work units.
//
// Nothing here knows about the pool or transactions: positions (0..63), fees
// and sizes are all it sees. Callers keep the preconditions (at most 64
// positions, no cycles, linearizations listing every occupied position
// once); nothing here throws.
//
// Not thread-safe; every object belongs to its cluster, under the pool lock.
#ifndef VELTRIX_CLUSTER_LINEARIZE_H
#define VELTRIX_CLUSTER_LINEARIZE_H

#include <util/bitset.h>
#include <util/check.h>
#include <util/feefrac.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace cluster_linearize {

using SetType = bitset_detail::IntBitSet<unsigned long long>;
// Index of a transaction inside one dependency graph.
using TxPosition = uint32_t;
// Index into a linearization; -1 is reserved as a marker.
using LinearizationIndex = uint32_t;

// A set of positions with its total fee fraction.
struct TxSet {
    SetType transactions;
    FeeSizePair feerate;
    friend bool operator==(const TxSet&, const TxSet&) = default;
};

// A cluster's transactions (fee and size per position) and their ancestor
// and descendant sets, both including the position itself and kept closed.
class DependencyGraph
{
    struct PositionInfo {
        FeeSizePair feerate;
        SetType ancestors;
        SetType descendants;
    };
    std::vector<PositionInfo> m_slots;
    SetType m_occupied;

public:
    const SetType& Positions() const noexcept { return m_occupied; }
    TxPosition PositionRange() const noexcept { return static_cast<TxPosition>(m_slots.size()); }
    TxPosition TxCount() const noexcept { return m_occupied.Count(); }
    const SetType& Ancestors(TxPosition p) const noexcept { return m_slots[p].ancestors; }
    const SetType& Descendants(TxPosition p) const noexcept { return m_slots[p].descendants; }
    const FeeSizePair& PositionFeerate(TxPosition p) const noexcept { return m_slots[p].feerate; }
    FeeSizePair& PositionFeerate(TxPosition p) noexcept { return m_slots[p].feerate; }
    // Heap bytes the slot array has reserved.
    size_t SlotCapacityBytes() const noexcept { return m_slots.capacity() * sizeof(PositionInfo); }
    void ShrinkToFit() { m_slots.shrink_to_fit(); }
    void Clear()
    {
        m_slots = {};
        m_occupied = {};
    }

    // Takes the lowest free position; the caller never inserts a 65th.
    TxPosition PlaceTx(const FeeSizePair& feerate)
    {
        const TxPosition p = (SetType::Fill(PositionRange()) - m_occupied).Any() ? (SetType::Fill(PositionRange()) - m_occupied).First() : PositionRange();
        Assert(p < SetType::Size());
        if (p == m_slots.size()) m_slots.emplace_back();
        m_slots[p] = PositionInfo{feerate, SetType::Singleton(p), SetType::Singleton(p)};
        m_occupied.Set(p);
        return p;
    }

    // Makes child depend on every member of parents; the caller guarantees
    // that no cycle results.
    void AddParentSet(SetType parents, TxPosition child)
    {
        parents -= Ancestors(child);
        if (parents.None()) return;
        SetType all;
        for (auto a : parents) all |= Ancestors(a);
        const SetType added = all - Ancestors(child);
        const SetType desc = Descendants(child);
        for (auto a : added) m_slots[a].descendants |= desc;
        for (auto d : desc) m_slots[d].ancestors |= added;
    }

    // Removes positions; the remaining sets only lose the removed members.
    void RemoveSet(const SetType& del)
    {
        m_occupied -= del;
        while (!m_slots.empty() && !m_occupied[m_slots.size() - 1]) m_slots.pop_back();
        for (auto& slot : m_slots) {
            slot.ancestors &= m_occupied;
            slot.descendants &= m_occupied;
        }
    }

    // The parents of p in the transitive reduction.
    SetType DirectParents(TxPosition p) const noexcept
    {
        const SetType start = Ancestors(p) - SetType::Singleton(p);
        SetType ret = start;
        for (auto a : start) {
            if (ret[a]) {
                ret -= Ancestors(a);
                ret.Set(a);
            }
        }
        return ret;
    }

    // The connected component, within rest, of rest's lowest member.
    SetType ComponentOf(const SetType& rest) const noexcept
    {
        SetType found, frontier = SetType::Singleton(rest.First());
        while (frontier.Any()) {
            SetType next = found;
            for (auto p : frontier) next |= Ancestors(p) | Descendants(p);
            next &= rest;
            frontier = next - found;
            found = next;
        }
        return found;
    }
    bool IsConnected(const SetType& set) const noexcept { return ComponentOf(set) == set; }
    bool IsAcyclic() const noexcept
    {
        for (auto p : m_occupied) {
            if ((Ancestors(p) & Descendants(p)) != SetType::Singleton(p)) return false;
        }
        return true;
    }
};

// The chunks of a linearization, in order: non-increasing feerates; equal
// neighbours stay separate.
std::vector<TxSet> ChunkSets(const DependencyGraph& graph, std::span<const TxPosition> linearization);
std::vector<FeeSizePair> ChunkFeerates(const DependencyGraph& graph, std::span<const TxPosition> linearization);

// Improves a topological linearization in place (never worse anywhere) and
// makes each of its chunks connected.
void PostProcessLinearization(const DependencyGraph& graph, std::vector<TxPosition>& linearization);

// A three-way order on positions that never calls two positions equal:
// negative, 0 or positive. Refers to a caller's callable for one call.
class FallbackOrderRef
{
    const void* m_ctx;
    int (*m_fn)(const void*, TxPosition, TxPosition);

public:
    template <typename F>
    FallbackOrderRef(const F& f) noexcept
        : m_ctx{&f}, m_fn{[](const void* ctx, TxPosition a, TxPosition b) { return int((*static_cast<const F*>(ctx))(a, b)); }} {}
    int operator()(TxPosition a, TxPosition b) const { return m_fn(m_ctx, a, b); }
};

struct LinearizationResult {
    std::vector<TxPosition> linearization;
    // Known optimal: every phase finished within the budget.
    bool optimal{false};
    // Work units spent; may pass max_cost by the last step.
    uint64_t cost{0};
};

// Finds a topological linearization within max_cost work units, starting
// from old_linearization when not empty. Random tie-breaks come from seed;
// the fallback order makes the order among equals deterministic.
LinearizationResult ComputeLinearization(const DependencyGraph& graph, uint64_t max_cost, uint64_t seed,
                                         FallbackOrderRef fallback, std::span<const TxPosition> old_linearization,
                                         bool old_may_be_nontopological);

} // namespace cluster_linearize

#endif // VELTRIX_CLUSTER_LINEARIZE_H
