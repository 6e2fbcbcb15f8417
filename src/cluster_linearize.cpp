/*
 * Orders the transactions of a dependency graph so that parents precede children and groups with a
 * high feerate come early. ComputeLinearization drives one ForestLinearizer through fixed phases:
 * start from single transactions, merge until chunks and dependencies agree, split and merge again
 * to improve, split chunks of even feerate further, then emit. The phases pass their state on
 * through the forest and its queues, and a work counter can cut the improving and refining short.
 * The chunking functions and PostProcessLinearization stand apart and take a finished order.
 */
#include <cluster_linearize.h>

#include <random.h>

#include <algorithm>
#include <array>
#include <limits>

namespace cluster_linearize {

// Keeps a stack of chunks. Each transaction arrives as its own chunk and takes in the chunk before
// it while its feerate is the higher one. With size 1 each and fees 1, 5, 2, the 5 takes in the 1
// (fee 6, size 2) and the 2 stays alone, which gives two chunks.
std::vector<TxSet> ChunkSets(const DependencyGraph& graph, std::span<const TxPosition> linearization)
{
    std::vector<TxSet> ret;
    for (const TxPosition p : linearization) {
        TxSet chunk{SetType::Singleton(p), graph.PositionFeerate(p)};
        while (!ret.empty() && chunk.feerate >> ret.back().feerate) {
            chunk.transactions |= ret.back().transactions;
            chunk.feerate += ret.back().feerate;
            ret.pop_back();
        }
        ret.push_back(chunk);
    }
    return ret;
}

// The same merging as in ChunkSets without the members. The two must stay in step, so that entry i
// here is the feerate of entry i there.
std::vector<FeeSizePair> ChunkFeerates(const DependencyGraph& graph, std::span<const TxPosition> linearization)
{
    std::vector<FeeSizePair> ret;
    for (const TxPosition p : linearization) {
        FeeSizePair chunk = graph.PositionFeerate(p);
        while (!ret.empty() && chunk >> ret.back()) {
            chunk += ret.back();
            ret.pop_back();
        }
        ret.push_back(chunk);
    }
    return ret;
}

// Improves an order in place by two passes of one insertion scheme: each transaction enters as the
// last group, then moves ahead of groups with a lower feerate or merges with those it depends on.
// The first pass reads the order reversed, with negated fees and descendants as dependencies, so
// poor groups move towards the end; the second reads it forward with ancestors. Only independent
// groups change places, so a topological order stays topological.
void PostProcessLinearization(const DependencyGraph& graph, std::vector<TxPosition>& linearization)
{
    if (linearization.empty()) return;
    // Record 0 is the sentinel (an empty group closing the ring of groups);
    // position p uses record p + 1. The group fields are meaningful only in
    // a group's last record.
    struct Record {
        // The record before this one in the same group; 0 ends the chain.
        uint32_t prev_tx{0};
        // Where a merge attaches the group that goes in front.
        uint32_t first_tx{0};
        // The last record of the preceding group; in the sentinel, that of the final group.
        uint32_t prev_group{0};
        SetType group;
        SetType deps;
        FeeSizePair feerate;
    };
    std::vector<Record> rec(graph.PositionRange() + 1);
    std::vector<TxPosition> out(linearization.size());

    for (int pass = 0; pass < 2; ++pass) {
        const bool forward = pass == 1;
        // No link of the first pass may survive, and the sentinel has to point to itself again,
        // which means that there are no groups yet.
        std::fill(rec.begin(), rec.end(), Record{});
        for (size_t i = 0; i < linearization.size(); ++i) {
            const TxPosition pos = forward ? linearization[i] : linearization[linearization.size() - 1 - i];
            const uint32_t cur = pos + 1;
            const FeeSizePair own = graph.PositionFeerate(pos);
            rec[cur].prev_tx = 0;
            rec[cur].first_tx = cur;
            rec[cur].group = SetType::Singleton(pos);
            rec[cur].deps = forward ? graph.Ancestors(pos) : graph.Descendants(pos);
            // A prioritised fee may sit at the 64-bit minimum, whose negation
            // does not exist: the maximum stands in for it.
            const int64_t negated{own.fee == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -own.fee};
            rec[cur].feerate = forward ? own : FeeSizePair{negated, own.size};
            rec[cur].prev_group = rec[0].prev_group;
            rec[0].prev_group = cur;
            // The group following cur (0: cur is the last group).
            uint32_t after = 0;
            while (true) {
                const uint32_t prev = rec[cur].prev_group;
                // Relies on no feerate comparing above the sentinel's default one; that ends the
                // walk at the front of the list.
                if (!(rec[cur].feerate >> rec[prev].feerate)) break;
                if (rec[cur].deps.Overlaps(rec[prev].group)) {
                    rec[cur].group |= rec[prev].group;
                    rec[cur].deps |= rec[prev].deps;
                    rec[cur].feerate += rec[prev].feerate;
                    // The preceding group goes in front as a block: the first transaction of cur
                    // links to that group's last one. The merged group keeps the record cur, so
                    // the link from the group after it stays valid.
                    rec[rec[cur].first_tx].prev_tx = prev;
                    rec[cur].first_tx = rec[prev].first_tx;
                    rec[cur].prev_group = rec[prev].prev_group;
                } else {
                    // Turns the order before, prev, cur, after into before, cur, prev, after. With
                    // after = 0 this also makes prev the final group.
                    const uint32_t before = rec[prev].prev_group;
                    rec[after].prev_group = prev;
                    rec[prev].prev_group = cur;
                    rec[cur].prev_group = before;
                    after = prev;
                }
            }
        }
        // Walk the groups from last to first, each from its last record.
        size_t n = 0;
        for (uint32_t g = rec[0].prev_group; g != 0; g = rec[g].prev_group) {
            for (uint32_t t = g; t != 0; t = rec[t].prev_tx) {
                // The walk runs backwards, so the forward pass fills the output from its end. The
                // first pass had read its input reversed, and walking that backwards already gives
                // the normal direction.
                if (forward) {
                    out[out.size() - 1 - n] = t - 1;
                } else {
                    out[n] = t - 1;
                }
                ++n;
            }
        }
        Assume(n == linearization.size());
        linearization.swap(out);
    }
}

namespace {

constexpr uint8_t NO_SET = 255;

// Holds the transactions as a forest: each chunk is a tree whose edges are active dependencies.
// Chunk sets and the top sets of active dependencies share the pool m_sets. A chunk of n
// transactions uses n - 1 top sets and one chunk set, so the pool needs no more entries than there
// are transactions. A join turns a chunk set into a top set, and a cut turns it back. Seeding or
// repair comes first, then improvement, then refinement; the chunks can be emitted between any two
// steps of the last two.
class ForestLinearizer
{
    struct ForestTx {
        // By child position: the m_sets index of the part that stays with this parent when the
        // dependency is cut. Meaningful only for children in tree_children.
        std::array<uint8_t, 64> tree_top;
        SetType direct_parents;
        SetType direct_children;
        SetType tree_children;
        uint8_t chunk{NO_SET};
    };
    struct Outside {
        SetType parents;
        SetType children;
    };
    struct RefineItem {
        // Bit 0 is the side wanted for the pivot: clear for the top part, set for the bottom part.
        // Bit 1 is set once the other side has been tried.
        uint32_t direction;
        TxPosition pivot;
        uint8_t chunk;
    };

    // A fixed-capacity ring buffer; never holds more than 64 items.
    template <typename T>
    class Ring
    {
        // The capacity is a power of two, so masking with 127 wraps an index.
        std::array<T, 128> m_buf;
        uint32_t m_begin{0};
        uint32_t m_size{0};

    public:
        bool empty() const { return m_size == 0; }
        uint32_t size() const { return m_size; }
        T& operator[](uint32_t i) { return m_buf[(m_begin + i) & 127]; }
        void push_back(const T& v)
        {
            Assume(m_size < 128);
            m_buf[(m_begin + m_size) & 127] = v;
            ++m_size;
        }
        T pop_front()
        {
            T ret = m_buf[m_begin];
            m_begin = (m_begin + 1) & 127;
            --m_size;
            return ret;
        }
    };

    XoroshiroRandomContext m_rng;
    SetType m_all;
    // Indices into m_sets, not positions: those that are chunks at the moment. The other indices
    // in use are top sets.
    SetType m_chunks;
    SetType m_split_queued;
    std::array<ForestTx, 64> m_txs;
    std::array<TxSet, 64> m_sets;
    // By chunk index. The entry of an index that serves as a top set is stale until CutAt
    // recomputes it.
    std::array<Outside, 64> m_outside;
    Ring<uint8_t> m_split_queue;
    Ring<RefineItem> m_refine_queue;
    const DependencyGraph& m_graph;
    // Counted in abstract units, so a budget does not depend on the speed of the machine.
    uint64_t m_work{0};

    // Keyed uniform choice among tied candidates.
    struct Choice {
        bool have{false};
        uint64_t key{0};
    };

    void RecomputeOutside(uint8_t s)
    {
        Outside o;
        for (auto t : m_sets[s].transactions) {
            o.parents |= m_txs[t].direct_parents;
            o.children |= m_txs[t].direct_children;
        }
        o.parents -= m_sets[s].transactions;
        o.children -= m_sets[s].transactions;
        m_outside[s] = o;
    }

    // Calls fn(parent, child, top set index) for every active dependency
    // inside the positions of set.
    template <typename F>
    void ForEachActive(const SetType& set, F fn)
    {
        for (auto p : set) {
            for (auto c : m_txs[p].tree_children) fn(TxPosition(p), TxPosition(c), m_txs[p].tree_top[c]);
        }
    }

    // Makes the dependency of c on p active and merges their chunks, which must differ. A top set
    // that contains p now also reaches the bottom chunk, and one that contains c also reaches the
    // top chunk. The bottom's index carries on as the merged chunk; the top's index keeps its
    // content and becomes the top set of the new dependency.
    uint8_t JoinAlong(TxPosition p, TxPosition c)
    {
        const uint8_t top = m_txs[p].chunk, bottom = m_txs[c].chunk;
        const TxSet t_set = m_sets[top], b_set = m_sets[bottom];
        for (auto t : t_set.transactions) m_txs[t].chunk = bottom;
        ForEachActive(t_set.transactions, [&](TxPosition, TxPosition, uint8_t s) {
            if (m_sets[s].transactions[p]) {
                m_sets[s].transactions |= b_set.transactions;
                m_sets[s].feerate += b_set.feerate;
            }
        });
        ForEachActive(b_set.transactions, [&](TxPosition, TxPosition, uint8_t s) {
            if (m_sets[s].transactions[c]) {
                m_sets[s].transactions |= t_set.transactions;
                m_sets[s].feerate += t_set.feerate;
            }
        });
        m_sets[bottom].transactions |= t_set.transactions;
        m_sets[bottom].feerate += t_set.feerate;
        const SetType merged = m_sets[bottom].transactions;
        m_outside[bottom].parents = (m_outside[bottom].parents | m_outside[top].parents) - merged;
        m_outside[bottom].children = (m_outside[bottom].children | m_outside[top].children) - merged;
        // Entered only after the walks above, which would otherwise visit the new dependency too
        // and add the bottom chunk to its top set.
        m_txs[p].tree_top[c] = top;
        m_txs[p].tree_children.Set(c);
        m_chunks.Reset(top);
        m_work += 10 * uint64_t{merged.Count()} - 9;
        return bottom;
    }

    // The reverse of JoinAlong: the top set of the dependency becomes a chunk again, and the old
    // chunk index keeps the bottom part. The result is {top, bottom}.
    std::pair<uint8_t, uint8_t> CutAt(TxPosition p, TxPosition c)
    {
        const uint8_t chunk = m_txs[p].chunk;
        m_work += 11 * uint64_t{m_sets[chunk].transactions.Count()} - 3;
        // Has to come before the walks, or the one over the top part would visit this dependency
        // and subtract the bottom's feerate from the new top chunk.
        m_txs[p].tree_children.Reset(c);
        const uint8_t top = m_txs[p].tree_top[c];
        m_chunks.Set(top);
        m_sets[chunk].transactions -= m_sets[top].transactions;
        m_sets[chunk].feerate -= m_sets[top].feerate;
        // Copied after the subtraction, so c_set is the bottom part alone.
        const TxSet t_set = m_sets[top], c_set = m_sets[chunk];
        for (auto t : t_set.transactions) m_txs[t].chunk = top;
        ForEachActive(t_set.transactions, [&](TxPosition, TxPosition, uint8_t s) {
            if (m_sets[s].transactions[p]) {
                m_sets[s].transactions -= c_set.transactions;
                m_sets[s].feerate -= c_set.feerate;
            }
        });
        ForEachActive(c_set.transactions, [&](TxPosition, TxPosition, uint8_t s) {
            if (m_sets[s].transactions[c]) {
                m_sets[s].transactions -= t_set.transactions;
                m_sets[s].feerate -= t_set.feerate;
            }
        });
        RecomputeOutside(top);
        RecomputeOutside(chunk);
        return {top, chunk};
    }

    // Joins along one dependency, drawn evenly from those that lead from top to bottom; NO_SET
    // when there is none.
    uint8_t JoinChunks(uint8_t top, uint8_t bottom)
    {
        const SetType& t_txs = m_sets[top].transactions;
        const SetType& b_txs = m_sets[bottom].transactions;
        m_work += 2 * uint64_t{t_txs.Count()} + 5;
        uint64_t count = 0;
        for (auto p : t_txs) count += (m_txs[p].direct_children & b_txs).Count();
        if (count == 0) return NO_SET;
        uint64_t pick = m_rng.RandRange(count);
        for (auto p : t_txs) {
            m_work += 3;
            const SetType children = m_txs[p].direct_children & b_txs;
            // pick counts down across the parents. With 2, 0 and 3 children in the bottom chunk
            // and pick = 3, the first parent leaves 1, the second changes nothing and the third
            // yields its second child.
            if (pick < children.Count()) {
                for (auto c : children) {
                    // JoinAlong changes the set behind b_txs, so the loop must end with it.
                    if (pick-- == 0) return JoinAlong(p, c);
                }
            }
            pick -= children.Count();
        }
        Assume(false);
        return NO_SET;
    }

    // Merges X with its lowest-feerate parent chunk (upward) or its
    // highest-feerate child chunk (downward) that X's feerate does not
    // beat the wrong way; NO_SET when none.
    template <bool UPWARD>
    uint8_t Absorb(uint8_t x)
    {
        SetType rest = UPWARD ? m_outside[x].parents : m_outside[x].children;
        const FeeSizePair x_rate = m_sets[x].feerate;
        uint8_t best = NO_SET;
        Choice choice;
        while (rest.Any()) {
            const uint8_t s = m_txs[rest.First()].chunk;
            // Drops the whole chunk, so a neighbour reached through several dependencies is
            // weighed once.
            rest -= m_sets[s].transactions;
            m_work += 8;
            const FeeSizePair& rate = m_sets[s].feerate;
            // Upward, a parent chunk with a higher feerate already belongs in front and is left
            // alone, while an equal one may be merged. For x at 5 with parent chunks at 7, 3 and
            // 2, the 7 is passed over and the 2 is chosen.
            if (UPWARD ? (rate >> x_rate) : (rate << x_rate)) continue;
            if (best == NO_SET) {
                best = s;
                choice = {true, m_rng.Rand64()};
                continue;
            }
            const auto cmp = FeeRateCompare(rate, m_sets[best].feerate);
            const bool better = UPWARD ? cmp < 0 : cmp > 0;
            if (better) {
                best = s;
                choice.key = m_rng.Rand64();
            } else if (cmp == 0) {
                // Each tied candidate draws a key and the highest stays, which chooses evenly
                // without knowing their number beforehand.
                const uint64_t key = m_rng.Rand64();
                if (key >= choice.key) {
                    best = s;
                    choice.key = key;
                }
            }
        }
        if (best == NO_SET) return NO_SET;
        return UPWARD ? JoinChunks(best, x) : JoinChunks(x, best);
    }

    void QueueSplit(uint8_t s)
    {
        if (m_split_queued[s]) return;
        m_split_queued.Set(s);
        m_split_queue.push_back(s);
    }

    // Appends every chunk in random order.
    void QueueAllShuffled(uint64_t work_each)
    {
        for (auto s : m_chunks) {
            // Swapping each new entry with a random one, possibly itself, shuffles the queue as it
            // grows. An index already waiting would be queued twice, so callers start with an
            // empty queue.
            m_split_queue.push_back(uint8_t(s));
            const uint32_t j = m_rng.RandRange(m_split_queue.size());
            std::swap(m_split_queue[m_split_queue.size() - 1], m_split_queue[j]);
            m_split_queued.Set(s);
            m_work += work_each;
        }
    }

public:
    ForestLinearizer(const DependencyGraph& graph, uint64_t seed) : m_rng{seed}, m_graph{graph}
    {
        m_all = graph.Positions();
        uint8_t s = 0;
        // Every transaction starts as its own chunk without active dependencies. Sets are numbered
        // separately from positions, so gaps among the positions leave none among the sets.
        for (auto p : m_all) {
            m_txs[p].direct_parents = graph.DirectParents(p);
            m_txs[p].chunk = s;
            m_sets[s] = TxSet{SetType::Singleton(p), graph.PositionFeerate(p)};
            m_work += 87;
            ++s;
        }
        for (auto p : m_all) {
            for (auto par : m_txs[p].direct_parents) {
                m_txs[par].direct_children.Set(p);
                m_work += 4;
            }
        }
        for (auto p : m_all) {
            m_outside[m_txs[p].chunk] = Outside{m_txs[p].direct_parents, m_txs[p].direct_children};
        }
        m_chunks = SetType::Fill(s);
    }

    uint64_t Work() const { return m_work; }

    // Merges until no chunk has a parent chunk of equal or lower feerate. For chunks not yet
    // merged, looking in one direction is enough, as each dependency is then seen from the same
    // end. A merge changes the feerate, so a merged chunk has to look both ways.
    void RepairTopology()
    {
        const bool down_only = m_rng.RandBool();
        QueueAllShuffled(20);
        SetType merged_here;
        while (!m_split_queue.empty()) {
            const uint8_t x = m_split_queue.pop_front();
            m_split_queued.Reset(x);
            m_work += 28;
            // The chunk may have become a top set in a join after it was queued.
            if (!m_chunks[x]) continue;
            const bool both = merged_here[x];
            bool up_first = !down_only;
            if (both) up_first = m_rng.RandBool();
            uint8_t r = up_first ? Absorb<true>(x) : Absorb<false>(x);
            if (r == NO_SET && both) r = up_first ? Absorb<false>(x) : Absorb<true>(x);
            if (r != NO_SET) {
                QueueSplit(r);
                merged_here.Set(r);
            }
        }
    }

    // Takes the transactions in the old order and merges each upward as far as it goes. If a child
    // may come before its parent, this is not enough: a child at 5 passes over its parent at 6,
    // which later takes in its own parent at 2 and falls to 8 / 2 = 4. RepairTopology then settles
    // such pairs.
    void SeedFromLinearization(std::span<const TxPosition> old, bool may_be_nontopological)
    {
        for (const TxPosition p : old) {
            uint8_t x = m_txs[p].chunk;
            while (true) {
                const uint8_t r = Absorb<true>(x);
                if (r == NO_SET) break;
                x = r;
            }
        }
        if (may_be_nontopological) RepairTopology();
    }

    void BeginImprove() { QueueAllShuffled(13); }

    // One improvement step; false when the phase is complete.
    bool ImproveStep()
    {
        uint64_t skipped = 0;
        uint8_t x = NO_SET;
        while (!m_split_queue.empty()) {
            const uint8_t s = m_split_queue.pop_front();
            m_split_queued.Reset(s);
            if (m_chunks[s]) {
                x = s;
                break;
            }
            ++skipped;
        }
        if (x == NO_SET) {
            m_work += 4 + skipped;
            return false;
        }
        m_work += 5 + skipped;
        const TxSet x_set = m_sets[x];
        m_work += 8 * uint64_t{x_set.transactions.Count()} + 9;
        TxPosition cut_p = 0, cut_c = 0;
        bool found = false;
        uint64_t key = 0;
        ForEachActive(x_set.transactions, [&](TxPosition p, TxPosition c, uint8_t s) {
            // A top part that beats its chunk deserves an earlier place: fee 5, size 1 in a chunk
            // of fee 6, size 2 is 5 against 3.
            if (!(m_sets[s].feerate >> x_set.feerate)) return;
            const uint64_t k = m_rng.Rand64();
            if (!found || k >= key) {
                found = true;
                key = k;
                cut_p = p;
                cut_c = c;
            }
        });
        // A chunk without such a cut is not queued again; the phase is over if it was the last one
        // waiting.
        if (!found) return !m_split_queue.empty();
        auto [top, bottom] = CutAt(cut_p, cut_c);
        // The top part may itself depend on the bottom part through another dependency and then
        // cannot go first. Joining along such a dependency restores the same chunk with a
        // different tree, which is queued for another look.
        if (m_outside[top].parents.Overlaps(m_sets[bottom].transactions)) {
            QueueSplit(JoinChunks(bottom, top));
            return true;
        }
        uint8_t t = top;
        // The top part now has a higher feerate than the old chunk, so only its parents can be out
        // of order. The bottom part has a lower one, so only its children can.
        while (true) {
            const uint8_t r = Absorb<true>(t);
            if (r == NO_SET) break;
            t = r;
        }
        QueueSplit(t);
        uint8_t b = bottom;
        while (true) {
            const uint8_t r = Absorb<false>(b);
            if (r == NO_SET) break;
            // A downward join carries on under the child chunk's index, so b has to follow it.
            b = r;
        }
        QueueSplit(b);
        return true;
    }

    TxPosition RandomMember(const SetType& set)
    {
        // The set must not be empty, as the draw needs a range of at least one.
        uint64_t pick = m_rng.RandRange(set.Count());
        for (auto p : set) {
            if (pick-- == 0) return p;
        }
        return set.First();
    }

    void BeginRefine()
    {
        for (auto s : m_chunks) {
            // Each chunk gets one item, with a random pivot and a random first side; bit 1 starts
            // clear.
            RefineItem item{uint32_t(m_rng.RandBits(1)), RandomMember(m_sets[s].transactions), uint8_t(s)};
            m_refine_queue.push_back(item);
            const uint32_t j = m_rng.RandRange(m_refine_queue.size());
            std::swap(m_refine_queue[m_refine_queue.size() - 1], m_refine_queue[j]);
            m_work += 18;
        }
    }

    // One refinement step; false when the queue was found empty (optimal).
    bool RefineStep()
    {
        if (m_refine_queue.empty()) return false;
        const RefineItem item = m_refine_queue.pop_front();
        const uint8_t x = item.chunk;
        const TxSet x_set = m_sets[x];
        m_work += 11 * (uint64_t{x_set.transactions.Count()} + 1);
        bool any_equal = false, found = false;
        uint64_t key = 0;
        TxPosition cut_p = 0, cut_c = 0;
        const bool want_pivot_in_top = (item.direction & 1) == 0;
        ForEachActive(x_set.transactions, [&](TxPosition p, TxPosition c, uint8_t s) {
            // Improvement has left no top set above its chunk's feerate, so those that pass here
            // equal it and the chunk can be split without loss.
            if (FeeRateCompare(m_sets[s].feerate, x_set.feerate) < 0) return;
            any_equal = true;
            if (m_sets[s].transactions[item.pivot] != want_pivot_in_top) return;
            // The lowest bit keeps the key above the initial 0, so the first candidate is taken.
            const uint64_t k = m_rng.Rand64() | 1;
            if (k > key) {
                found = true;
                key = k;
                cut_p = p;
                cut_c = c;
            }
        });
        // Without an equal top set the chunk is finished and leaves the queue.
        if (!any_equal) return true;
        if (!found) {
            // The exclusive or flips the wanted side and marks the second try: 0 becomes 3 and 1
            // becomes 2. An item already marked is dropped.
            if ((item.direction & 2) == 0) m_refine_queue.push_back({item.direction ^ 3, item.pivot, x});
            return true;
        }
        auto [top, bottom] = CutAt(cut_p, cut_c);
        if (m_outside[top].parents.Overlaps(m_sets[bottom].transactions)) {
            const uint8_t r = JoinChunks(bottom, top);
            m_work += 7;
            // The same chunk has a new tree now, so the search goes on with the same pivot and
            // side.
            m_refine_queue.push_back({item.direction, item.pivot, r});
            return true;
        }
        m_work += 24;
        // Both parts have the feerate of the old chunk, so no neighbour has to be merged as in
        // ImproveStep.
        const uint8_t with_pivot = m_sets[top].transactions[item.pivot] ? top : bottom;
        const uint8_t other = with_pivot == top ? bottom : top;
        const RefineItem kept{item.direction, item.pivot, with_pivot};
        const bool other_first = (item.direction & 1) != 0;
        // In either case the top part enters before the bottom part; the swap below makes their
        // order random.
        if (!other_first) m_refine_queue.push_back(kept);
        m_refine_queue.push_back({uint32_t(m_rng.RandBits(1)), RandomMember(m_sets[other].transactions), other});
        if (other_first) m_refine_queue.push_back(kept);
        if (m_rng.RandBool()) {
            const uint32_t n = m_refine_queue.size();
            std::swap(m_refine_queue[n - 1], m_refine_queue[n - 2]);
        }
        return true;
    }

    // Emits whole chunks, the highest feerate first among those whose outside parents are all out,
    // and orders the transactions within a chunk by the same rule. The fallback order settles
    // ties.
    std::vector<TxPosition> EmitLinearization(FallbackOrderRef fallback)
    {
        std::vector<TxPosition> ret;
        ret.reserve(m_all.Count());
        std::array<uint32_t, 64> tx_missing{};
        std::array<uint32_t, 64> chunk_missing{};
        std::array<TxPosition, 64> representative{};
        for (auto p : m_all) {
            tx_missing[p] = m_txs[p].direct_parents.Count();
            const uint8_t s = m_txs[p].chunk;
            // Counts pairs of a member and an outside parent: two members sharing one such parent
            // count 2, and emitting that parent takes off 1 for each child.
            chunk_missing[s] += (m_txs[p].direct_parents - m_sets[s].transactions).Count();
        }
        SetType ready_chunks;
        auto make_ready = [&](uint8_t s) {
            ready_chunks.Set(s);
            const SetType& txs = m_sets[s].transactions;
            TxPosition best = txs.First();
            for (auto t : txs) {
                // The member that comes last in the fallback order stands for the chunk in ties.
                if (fallback(t, best) > 0) best = t;
            }
            representative[s] = best;
        };
        for (auto s : m_chunks) {
            if (chunk_missing[s] == 0) make_ready(s);
        }
        while (ready_chunks.Any()) {
            uint8_t best = ready_chunks.First();
            for (auto s : ready_chunks) {
                if (s == best) continue;
                const auto cmp = m_sets[s].feerate <=> m_sets[best].feerate;
                if (cmp > 0 || (cmp == 0 && fallback(representative[s], representative[best]) < 0)) best = s;
            }
            ready_chunks.Reset(best);
            const SetType chunk_txs = m_sets[best].transactions;
            SetType ready_txs;
            for (auto t : chunk_txs) {
                if (tx_missing[t] == 0) ready_txs.Set(t);
            }
            while (ready_txs.Any()) {
                TxPosition pick = ready_txs.First();
                for (auto t : ready_txs) {
                    if (t == pick) continue;
                    const auto cmp = m_graph.PositionFeerate(t) <=> m_graph.PositionFeerate(pick);
                    if (cmp > 0 || (cmp == 0 && fallback(t, pick) < 0)) pick = t;
                }
                ready_txs.Reset(pick);
                ret.push_back(pick);
                for (auto c : m_txs[pick].direct_children) {
                    --tx_missing[c];
                    if (chunk_txs[c]) {
                        if (tx_missing[c] == 0) ready_txs.Set(c);
                    } else {
                        const uint8_t cs = m_txs[c].chunk;
                        // A chunk that becomes ready here waits until the current one is fully
                        // emitted, which keeps chunks contiguous.
                        if (--chunk_missing[cs] == 0) make_ready(cs);
                    }
                }
            }
        }
        // Fails if chunks depend on each other in a circle, as they would never become ready.
        Assert(ret.size() == m_all.Count());
        return ret;
    }
};

} // namespace

LinearizationResult ComputeLinearization(const DependencyGraph& graph, uint64_t max_cost, uint64_t seed,
                                         FallbackOrderRef fallback, std::span<const TxPosition> old_linearization,
                                         bool old_may_be_nontopological)
{
    // Construction and the topology phase run whatever the budget, so even max_cost = 0 gives a
    // valid order.
    ForestLinearizer forest(graph, seed);
    if (old_linearization.empty()) {
        forest.RepairTopology();
    } else {
        forest.SeedFromLinearization(old_linearization, old_may_be_nontopological);
    }
    bool optimal = false;
    if (forest.Work() < max_cost) {
        forest.BeginImprove();
        bool improve_done = false;
        while (true) {
            if (!forest.ImproveStep()) {
                improve_done = true;
                break;
            }
            // Checked only between steps, so the reported cost can exceed max_cost.
            if (forest.Work() >= max_cost) break;
        }
        if (improve_done && forest.Work() < max_cost) {
            forest.BeginRefine();
            while (true) {
                if (!forest.RefineStep()) {
                    optimal = true;
                    break;
                }
                // Reaching the budget with the step that empties the queue still leaves optimal
                // false; only a further call finds the queue empty.
                if (forest.Work() >= max_cost) break;
            }
        }
    }
    LinearizationResult ret;
    ret.linearization = forest.EmitLinearization(fallback);
    ret.optimal = optimal;
    ret.cost = forest.Work();
    return ret;
}

} // namespace cluster_linearize
