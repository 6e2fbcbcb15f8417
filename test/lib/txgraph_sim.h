// A reference model of TxGraph (plain sets, and union-find for the cluster
// limits) driven by random operation sequences, checking the real graph
// against it. Shared by the graph's property test and its fuzz target; the
// source of choices and the failure report are the caller's.
#ifndef VELTRIX_TEST_LIB_TXGRAPH_SIM_H
#define VELTRIX_TEST_LIB_TXGRAPH_SIM_H

#include <txgraph.h>
#include <util/feefrac.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace testlib {

// Step applies a change to the real graph and the same change to the model, and CheckAll then
// compares the graph's answers with what the model works out by walking its sets. The model knows
// a transaction by its id and the graph knows it by its SimTx handle; m_refs ties the two
// together. Inserts, dependencies, erasures and trims go to Top(), while fee changes and released
// handles reach both levels.
class TxGraphSim
{
public:
    using Fail = std::function<void(const char* what, int line)>;

private:
    // Derives from the graph's handle so that a Ref pointer the graph hands back can be cast to
    // SimTx to read its id. The casts are unchecked, so the handles given to m_graph must be SimTx
    // objects.
    struct SimTx : public TxGraph::Ref {
        uint32_t id;
        explicit SimTx(uint32_t i) : id{i} {}
    };
    // Both ends of a dependency are in txs: Step checks that before adding one, and RemoveTx drops
    // the edges along with the transaction. Oversized relies on this when it looks up sizes with
    // at(), which throws on a missing id.
    struct Level {
        std::map<uint32_t, FeePerWeight> txs;
        std::set<std::pair<uint32_t, uint32_t>> deps; // (parent, child)
    };

    unsigned m_max_count;
    uint64_t m_max_size;
    std::unique_ptr<TxGraph> m_graph;
    // A handle stays here after op 7 erased its transaction, so later operations and queries also
    // meet handles that no level contains. Declared after m_graph, so the handles are destroyed
    // before the graph.
    std::map<uint32_t, std::unique_ptr<SimTx>> m_refs;
    uint32_t m_next_id{0};
    Level m_main;
    // A full copy of main plus the changes made since, not a list of differences. Without a value
    // no staging is open.
    std::optional<Level> m_staging;
    // Called for a failed check; if it returns, the run goes on with the next statement.
    Fail m_fail;
    // Set when the variable exists, whatever its value.
    bool m_trace{std::getenv("TXSIM_TRACE") != nullptr};
    // Main was oversized when handles were released during staging: the
    // graph keeps main's flag until staging ends, so it may still say so.
    bool m_main_flag_stale{false};

    // Orders handles by id, a stand-in for the pool's txid order.
    static std::strong_ordering ById(const TxGraph::Ref& a, const TxGraph::Ref& b)
    {
        // Ids are unique within a simulation, so two different handles never compare equal.
        return static_cast<const SimTx&>(a).id <=> static_cast<const SimTx&>(b).id;
    }

    Level& Top() { return m_staging ? *m_staging : m_main; }
    // With no staging open, TOPMOST and MAIN both give m_main.
    Level& At(TxGraph::Level l) { return l == TxGraph::Level::MAIN ? m_main : Top(); }

    void Check(bool ok, const char* what, int line) const
    {
        if (!ok) m_fail(what, line);
    }
#define SIM_CHECK(cond) Check((cond), #cond, __LINE__)

    // Adds id itself and whatever can be reached from it to out, going to parents if up is set and
    // to children otherwise. With edges 1->2 and 2->3, going up from 3 gives {1, 2, 3}. Start with
    // an empty out: an id already in it is not walked any further.
    static void Relatives(const Level& lvl, uint32_t id, bool up, std::set<uint32_t>& out)
    {
        std::vector<uint32_t> todo{id};
        out.insert(id);
        while (!todo.empty()) {
            const uint32_t t = todo.back();
            todo.pop_back();
            for (const auto& [p, c] : lvl.deps) {
                const uint32_t from = up ? c : p, to = up ? p : c;
                if (from == t && out.insert(to).second) todo.push_back(to);
            }
        }
    }
    // Ignores the direction of the edges, so two parents that share only a child land in one
    // component. A transaction without dependencies is a component of one.
    static std::set<uint32_t> Component(const Level& lvl, uint32_t id)
    {
        std::set<uint32_t> out{id};
        std::vector<uint32_t> todo{id};
        while (!todo.empty()) {
            const uint32_t t = todo.back();
            todo.pop_back();
            for (const auto& [p, c] : lvl.deps) {
                if (p == t && out.insert(c).second) todo.push_back(c);
                if (c == t && out.insert(p).second) todo.push_back(p);
            }
        }
        return out;
    }
    // A level is oversized once a single component breaks either limit; reaching a limit exactly
    // is still allowed. With a maximum count of 3, a chain of three passes and a fourth link makes
    // the level oversized. The seen set makes each component be measured once.
    bool Oversized(const Level& lvl) const
    {
        std::set<uint32_t> seen;
        for (const auto& [id, fr] : lvl.txs) {
            if (seen.contains(id)) continue;
            const auto comp = Component(lvl, id);
            uint64_t size = 0;
            for (auto t : comp) size += uint64_t(lvl.txs.at(t).size);
            if (comp.size() > m_max_count || size > m_max_size) return true;
            seen.insert(comp.begin(), comp.end());
        }
        return false;
    }
    // Removal keeps the ancestry of the rest: a parent of the removed
    // transaction stays an ancestor of its children.
    static void RemoveTx(Level& lvl, uint32_t id)
    {
        lvl.txs.erase(id);
        // Both lists are gathered before any edge is added, so the loop does not run over its own
        // additions. Removing 2 from 1->2 and 2->3 leaves 1->3. An id that is not in the level has
        // no edges, so the whole call changes nothing.
        std::vector<uint32_t> parents, children;
        for (const auto& [p, c] : lvl.deps) {
            if (c == id) parents.push_back(p);
            if (p == id) children.push_back(c);
        }
        for (auto p : parents) {
            for (auto c : children) lvl.deps.emplace(p, c);
        }
        std::erase_if(lvl.deps, [&](const auto& d) { return d.first == id || d.second == id; });
    }
    // Besides converting handles to ids, this checks that the graph returned no null and no handle
    // twice, which a plain set comparison would hide.
    std::set<uint32_t> Ids(const std::vector<TxGraph::Ref*>& refs) const
    {
        std::set<uint32_t> ret;
        for (auto* r : refs) {
            SIM_CHECK(r != nullptr);
            if (r) SIM_CHECK(ret.insert(static_cast<SimTx*>(r)->id).second);
        }
        return ret;
    }

public:
    TxGraphSim(unsigned max_count, uint64_t max_size, Fail fail)
        : m_max_count{max_count}, m_max_size{max_size}, m_graph{MakeTxGraph(max_count, max_size, 75000, ById)}, m_fail{std::move(fail)} {}

    TxGraph& Graph() { return *m_graph; }
    size_t RefCount() const { return m_refs.size(); }

    // One operation chosen by pick(n) in [0, n).
    template <typename Pick>
    void Step(Pick&& pick)
    {
        // The handle may belong to a transaction that is missing from the top level or from both.
        // Null comes back only when there are no handles, and then Step can choose nothing but an
        // insert.
        auto any_ref = [&]() -> SimTx* {
            if (m_refs.empty()) return nullptr;
            auto it = m_refs.begin();
            std::advance(it, pick(m_refs.size()));
            return it->second.get();
        };
        // With fewer than three handles the choice is 0 to 2, which are all inserts. From three on
        // it is 0 to 15, where 14 and 15 fall through to the queries.
        const unsigned op = pick(m_refs.size() < 3 ? 3 : 16);
        if (m_trace) std::fprintf(stderr, "op %u staging=%d refs=%zu\n", op, int(m_staging.has_value()), m_refs.size());
        if (op <= 2) { // insert
            const uint32_t id = m_next_id++;
            auto tx = std::make_unique<SimTx>(id);
            const int64_t fee = int64_t(pick(1000)) - 100;
            // When pick(8) gives 0 the size may exceed the limit, so that one transaction alone
            // makes its level oversized. For a limit of 100 that range is 1 to 120, and otherwise
            // it is 1 to 51.
            const int32_t size = 1 + int32_t(pick(pick(8) == 0 ? m_max_size + 20 : m_max_size / 2 + 1));
            if (m_trace) std::fprintf(stderr, "insert %u size %d\n", id, size);
            // The graph sees the handle before m_refs owns it. Moving the unique_ptr later leaves
            // the object at the same address.
            m_graph->InsertTx(*tx, FeePerWeight{fee, size});
            Top().txs[id] = FeePerWeight{fee, size};
            m_refs[id] = std::move(tx);
        } else if (op <= 6) { // dependency
            SimTx* p = any_ref();
            SimTx* c = any_ref();
            Level& lvl = Top();
            if (p == c || !lvl.txs.contains(p->id) || !lvl.txs.contains(c->id)) {
                // The graph ignores these; declaring them checks that.
                if (p != c && (!lvl.txs.contains(p->id) || !lvl.txs.contains(c->id))) m_graph->DeclareDependency(*p, *c);
                return;
            }
            // Adding p->c closes a loop when c is already an ancestor of p. With 1->2 and 2->3,
            // choosing p=3 and c=1 finds 1 among the ancestors {1, 2, 3} and is dropped. The model
            // has to filter this itself, before the graph is told.
            std::set<uint32_t> anc;
            Relatives(lvl, p->id, true, anc);
            if (anc.contains(c->id)) return; // would make a cycle
            if (m_trace) std::fprintf(stderr, "dep %u -> %u\n", p->id, c->id);
            m_graph->DeclareDependency(*p, *c);
            // A repeated pair is declared to the graph again but changes nothing in this set, so a
            // duplicate dependency must leave the graph's answers as they were.
            lvl.deps.emplace(p->id, c->id);
        } else if (op == 7) { // erase, with the descendants (as the pool does)
            SimTx* t = any_ref();
            std::set<uint32_t> desc;
            Relatives(Top(), t->id, false, desc);
            if (!Top().txs.contains(t->id)) desc = {t->id};
            // The bridging edges RemoveTx adds along the way do not outlast the loop, because the
            // children they lead to are in desc as well. The handles stay in m_refs.
            for (auto d : desc) {
                if (m_trace) std::fprintf(stderr, "erase %u\n", d);
                m_graph->EraseTx(*m_refs.at(d));
                RemoveTx(Top(), d);
            }
        } else if (op == 8) { // fee change
            SimTx* t = any_ref();
            const int64_t fee = int64_t(pick(1000)) - 100;
            m_graph->ChangeTxFee(*t, fee);
            // A fee belongs to the transaction rather than to a level, so a change made during
            // staging also shows in main. Discarding the staging does not bring the old fee back.
            for (Level* lvl : {&m_main, m_staging ? &*m_staging : nullptr}) {
                if (lvl && lvl->txs.contains(t->id)) lvl->txs[t->id].fee = fee;
            }
        } else if (op == 9) { // staging
            if (!m_staging) {
                m_graph->BeginStaging();
                m_staging = m_main;
            } else if (pick(2) == 0) {
                if (m_trace) std::fprintf(stderr, "apply\n");
                m_graph->ApplyStaging();
                m_main_flag_stale = false;
                // The staged copy replaces main as a whole, so transactions erased during staging
                // are now gone from main too.
                m_main = std::move(*m_staging);
                m_staging.reset();
            } else {
                if (m_trace) std::fprintf(stderr, "discard\n");
                m_graph->DiscardStaging();
                m_main_flag_stale = false;
                m_staging.reset();
            }
        } else if (op == 10) { // improve
            // The model is left alone here: whatever the graph reorders, the sets and relations
            // CheckAll compares must stay the same.
            m_graph->ImproveWithin(pick(4) == 0 ? 0 : pick(100000));
        } else if (op == 11) { // handles destroyed, with the descendants at every level
            SimTx* t = any_ref();
            // Has to be read before the removals below, which may bring main back within its
            // limits. Once set it stays until the staging is applied or discarded.
            if (m_staging && (Oversized(m_main) || m_main_flag_stale)) m_main_flag_stale = true;
            std::set<uint32_t> gone{t->id};
            // Repeats until a pass adds nothing, since edges are visited in set order and a child
            // found in one level may have children in the other. With edges (2,3) and (5,2) and
            // gone={5}, the first pass adds 2, the second adds 3 and the third ends the loop.
            for (bool grew = true; grew;) {
                grew = false;
                for (Level* lvl : {&m_main, m_staging ? &*m_staging : nullptr}) {
                    if (!lvl) continue;
                    for (const auto& [p, c] : lvl->deps) {
                        if (gone.contains(p) && gone.insert(c).second) grew = true;
                    }
                }
            }
            for (auto id : gone) {
                if (m_trace) std::fprintf(stderr, "release %u\n", id);
                RemoveTx(m_main, id);
                if (m_staging) RemoveTx(*m_staging, id);
                // Destroying the handle is the operation itself; the graph gets no other call for
                // it. From here t may dangle, which is why the loop works on copied ids.
                m_refs.erase(id);
            }
        } else if (op == 12) { // trim
            const bool was_oversized = Oversized(Top());
            const auto removed = Ids(m_graph->TrimToLimits());
            if (!was_oversized) SIM_CHECK(removed.empty());
            Level& lvl = Top();
            // This loop finishes before any removal, because RemoveTx would delete the edges
            // Relatives needs. Whatever is trimmed must take its descendants with it.
            for (auto id : removed) {
                SIM_CHECK(lvl.txs.contains(id));
                std::set<uint32_t> desc;
                Relatives(lvl, id, false, desc);
                for (auto d : desc) SIM_CHECK(removed.contains(d));
            }
            for (auto id : removed) RemoveTx(lvl, id);
            SIM_CHECK(!Oversized(lvl));
            SIM_CHECK(!m_graph->IsOversized(TxGraph::Level::TOPMOST));
        } else if (op == 13) { // handle moved to a new address
            SimTx* t = any_ref();
            auto moved = std::make_unique<SimTx>(std::move(*t));
            moved->id = t->id;
            // The assignment destroys the old, moved-from handle. The graph must by then follow
            // the new address and must not take this destruction for a release; later checks on
            // the same id would show either.
            m_refs[t->id] = std::move(moved);
        } else { // queries between batches
            CheckLevelQueries(pick);
        }
    }

    template <typename Pick>
    void CheckLevelQueries(Pick&& pick)
    {
        for (TxGraph::Level sel : {TxGraph::Level::MAIN, TxGraph::Level::TOPMOST}) {
            const Level& lvl = At(sel);
            // The count is asked for only some of the time, so the membership queries do not
            // always follow it.
            if (pick(2) == 0) SIM_CHECK(m_graph->TxCount(sel) == lvl.txs.size());
            for (const auto& [id, ref] : m_refs) SIM_CHECK(m_graph->ContainsTx(*ref, sel) == lvl.txs.contains(id));
        }
    }

    // The full comparison against the model.
    void CheckAll()
    {
        m_graph->CheckConsistency();
        SIM_CHECK(m_graph->StagingActive() == m_staging.has_value());
        for (TxGraph::Level sel : {TxGraph::Level::MAIN, TxGraph::Level::TOPMOST}) {
            const Level& lvl = At(sel);
            SIM_CHECK(m_graph->TxCount(sel) == lvl.txs.size());
            bool oversized = Oversized(lvl);
            // Accepts the graph's lingering flag in one direction only: main may be reported
            // oversized when the model says it fits. A graph that calls an oversized main fine
            // still fails below.
            if (m_main_flag_stale && &lvl == &m_main && !oversized && m_graph->IsOversized(sel)) oversized = true;
            if (m_trace) {
                std::fprintf(stderr, "level %d model oversized %d limits %u/%llu\n", int(sel), int(oversized), m_max_count, (unsigned long long)m_max_size);
                for (const auto& [id, fr] : lvl.txs) std::fprintf(stderr, "  tx %u size %d\n", id, fr.size);
                for (const auto& [p, c] : lvl.deps) std::fprintf(stderr, "  dep %u->%u\n", p, c);
            }
            SIM_CHECK(m_graph->IsOversized(sel) == oversized);
            for (const auto& [id, ref] : m_refs) {
                SIM_CHECK(m_graph->ContainsTx(*ref, sel) == lvl.txs.contains(id));
                // Relations and clusters are compared only for transactions in this level, and
                // only while it is within its limits.
                if (!lvl.txs.contains(id) || oversized) continue;
                std::set<uint32_t> anc, desc;
                Relatives(lvl, id, true, anc);
                Relatives(lvl, id, false, desc);
                SIM_CHECK(Ids(m_graph->AncestorsOf(*ref, sel)) == anc);
                SIM_CHECK(Ids(m_graph->DescendantsOf(*ref, sel)) == desc);
                const auto cluster = m_graph->ClusterTxs(*ref, sel);
                SIM_CHECK(Ids(cluster) == Component(lvl, id));
                // The cluster's linearization is topological.
                std::set<uint32_t> done;
                for (auto* r : cluster) {
                    const uint32_t t = static_cast<SimTx*>(r)->id;
                    for (const auto& [p, c] : lvl.deps) {
                        if (c == t) SIM_CHECK(done.contains(p));
                    }
                    done.insert(t);
                }
                SIM_CHECK(m_graph->CountClustersOf({ref.get()}, sel) == 1);
            }
            if (!oversized) {
                std::vector<const TxGraph::Ref*> all;
                // Includes handles whose transactions are not in this level. The expected results
                // leave those out, so the graph has to skip them rather than count them.
                for (const auto& [id, ref] : m_refs) all.push_back(ref.get());
                std::set<uint32_t> comps;
                std::set<uint32_t> seen;
                for (const auto& [id, fr] : lvl.txs) {
                    if (seen.contains(id)) continue;
                    auto comp = Component(lvl, id);
                    seen.insert(comp.begin(), comp.end());
                    // One id stands for a whole component: the lowest, as the map is walked in
                    // ascending order.
                    comps.insert(id);
                }
                SIM_CHECK(m_graph->CountClustersOf(all, sel) == comps.size());
                std::set<uint32_t> ids;
                for (const auto& [id, fr] : lvl.txs) ids.insert(id);
                SIM_CHECK(Ids(m_graph->AncestorsOfAll(all, sel)) == ids);
                SIM_CHECK(Ids(m_graph->DescendantsOfAll(all, sel)) == ids);
            }
        }
        for (const auto& [id, ref] : m_refs) {
            // Either level would do for a transaction in both, since op 8 keeps the fees equal and
            // sizes do not change. A handle in neither level must report an empty feerate.
            const Level* where = m_main.txs.contains(id) ? &m_main : (m_staging && m_staging->txs.contains(id)) ? &*m_staging : nullptr;
            const FeePerWeight expected = where ? where->txs.at(id) : FeePerWeight{};
            SIM_CHECK(m_graph->TxFeerate(*ref) == expected);
        }
        // Both are asked because the graph's flag for main may outlast the condition in the model.
        const bool main_usable = !Oversized(m_main) && !m_graph->IsOversized(TxGraph::Level::MAIN);
        if (main_usable) CheckMiningOrder();
        if (m_staging && main_usable && !Oversized(*m_staging)) {
            const auto [main_dia, staged_dia] = m_graph->ReplacementDiagrams();
            FeeSizePair main_sum, staged_sum, main_total, staged_total;
            for (const auto& f : main_dia) main_sum += f;
            for (const auto& f : staged_dia) staged_sum += f;
            for (const auto& [id, fr] : m_main.txs) main_total += fr;
            for (const auto& [id, fr] : m_staging->txs) staged_total += fr;
            // The diagrams may leave out chunks the two levels share, but must leave out the same
            // total on both sides. If main totals fee 14, size 7 and staging 23, 10, diagrams
            // summing to 10, 5 and 19, 8 both omit 4, 2.
            SIM_CHECK(main_total - main_sum == staged_total - staged_sum);
            SIM_CHECK(std::is_sorted(main_dia.begin(), main_dia.end(), std::greater<>()));
            SIM_CHECK(std::is_sorted(staged_dia.begin(), staged_dia.end(), std::greater<>()));
        }
        m_graph->CheckConsistency();
    }

    // The main mining order, as ids in order.
    std::vector<uint32_t> MiningOrder()
    {
        std::vector<uint32_t> ret;
        auto builder = m_graph->MakeBlockBuilder();
        while (auto chunk = builder->GetCurrentChunk()) {
            for (auto* r : chunk->first) ret.push_back(static_cast<SimTx*>(r)->id);
            builder->Include();
        }
        return ret;
    }

    // CheckAll calls this only when neither the model nor the graph says main is oversized. It
    // walks a block builder to the end, then holds the pairwise comparisons and the worst chunk
    // against the order it saw.
    void CheckMiningOrder()
    {
        std::vector<uint32_t> order;
        std::vector<TxGraph::Ref*> order_refs;
        std::optional<FeePerWeight> last;
        {
            auto builder = m_graph->MakeBlockBuilder();
            while (auto chunk = builder->GetCurrentChunk()) {
                FeePerWeight sum;
                for (auto* r : chunk->first) {
                    const uint32_t id = static_cast<SimTx*>(r)->id;
                    SIM_CHECK(m_main.txs.contains(id));
                    sum += m_main.txs.at(id);
                    order.push_back(id);
                    order_refs.push_back(r);
                }
                // The chunk's feerate must be the sum of the model's fees and sizes for its
                // transactions, and must not compare better than the chunk before it.
                SIM_CHECK(sum == chunk->second);
                if (last) SIM_CHECK(!(chunk->second >> *last));
                last = chunk->second;
                builder->Include();
            }
            SIM_CHECK(!builder->GetCurrentChunk().has_value());
        }
        // With the membership check above and the duplicate check below, equal counts prove that
        // the order holds exactly main's transactions.
        SIM_CHECK(order.size() == m_main.txs.size());
        std::set<uint32_t> done;
        for (auto t : order) {
            for (const auto& [p, c] : m_main.deps) {
                if (c == t) SIM_CHECK(done.contains(p));
            }
            SIM_CHECK(done.insert(t).second);
        }
        // Neighbours are compared both ways round. The bound is written as i + 1 because size() -
        // 1 would wrap for an empty order.
        for (size_t i = 0; i + 1 < order_refs.size(); ++i) {
            SIM_CHECK(m_graph->CompareInMainOrder(*order_refs[i], *order_refs[i + 1]) < 0);
            SIM_CHECK(m_graph->CompareInMainOrder(*order_refs[i + 1], *order_refs[i]) > 0);
        }
        for (auto* r : order_refs) {
            SIM_CHECK(m_graph->CompareInMainOrder(*r, *r) == 0);
            SIM_CHECK(m_graph->MainChunkFeerate(*r).size > 0);
        }
        const auto [worst, worst_rate] = m_graph->WorstMainChunk();
        if (order.empty()) {
            SIM_CHECK(worst.empty());
        } else {
            // Children first: the reverse of the order's tail.
            SIM_CHECK(worst.size() <= order.size());
            // For the order 4, 7, 2, 9 and a worst chunk of two, worst[0] must be 9 and worst[1]
            // must be 2.
            for (size_t i = 0; i < worst.size(); ++i) SIM_CHECK(static_cast<SimTx*>(worst[i])->id == order[order.size() - 1 - i]);
            SIM_CHECK(worst_rate == *last);
        }
    }

    // The main level rebuilt from scratch in another insertion order.
    template <typename Pick>
    std::unique_ptr<TxGraphSim> RebuildMain(Pick&& pick) const
    {
        // The copy takes neither the staging nor the handles of transactions outside main.
        auto other = std::make_unique<TxGraphSim>(m_max_count, m_max_size, m_fail);
        std::vector<uint32_t> ids;
        for (const auto& [id, fr] : m_main.txs) ids.push_back(id);
        // A Fisher-Yates shuffle driven by pick; with one id or none it draws nothing.
        for (size_t i = ids.size(); i > 1; --i) std::swap(ids[i - 1], ids[pick(i)]);
        for (auto id : ids) {
            // Fresh handles keep the old ids, so ById breaks ties the same way and MiningOrder()
            // of both simulations can be compared directly.
            auto tx = std::make_unique<SimTx>(id);
            other->m_graph->InsertTx(*tx, m_main.txs.at(id));
            other->m_main.txs[id] = m_main.txs.at(id);
            other->m_refs[id] = std::move(tx);
        }
        std::vector<std::pair<uint32_t, uint32_t>> deps(m_main.deps.begin(), m_main.deps.end());
        for (size_t i = deps.size(); i > 1; --i) std::swap(deps[i - 1], deps[pick(i)]);
        // Runs after all inserts, since both ends must exist. The edges include those RemoveTx
        // added as bridges, so ancestry through removed transactions carries over.
        for (const auto& [p, c] : deps) {
            other->m_graph->DeclareDependency(*other->m_refs.at(p), *other->m_refs.at(c));
            other->m_main.deps.emplace(p, c);
        }
        // Keeps later inserts into the copy from reusing an id it already holds.
        other->m_next_id = m_next_id;
        return other;
    }

    bool MainOversized() const { return Oversized(m_main); }
    bool StagingOpen() const { return m_staging.has_value(); }
#undef SIM_CHECK
};

} // namespace testlib

#endif // VELTRIX_TEST_LIB_TXGRAPH_SIM_H
